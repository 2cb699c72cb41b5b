// Socket calls of the terminal simulator on Windows Sockets.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "SimSocket.h"

namespace termsim::net {

namespace {

SOCKET sock(Handle handle) { return static_cast<SOCKET>(handle); }

// Maps INVALID_SOCKET to kInvalid so that callers test only the one value the interface gives.
Handle handleOf(SOCKET s) { return s == INVALID_SOCKET ? kInvalid : static_cast<Handle>(s); }

bool setNonBlocking(SOCKET s) {
    u_long on = 1;
    return ioctlsocket(s, FIONBIO, &on) == 0;
}

// The simulator starts Windows Sockets once for the process and never ends them: it may run
// beside code that starts and cleans up its own.
bool startWinsock(std::string& error) {
    // The result of the one WSAStartup call is kept. After a failure, every later call reports the
    // same error and does not try again.
    static std::once_flag once;
    static int result = 0;
    std::call_once(once, [] {
        WSADATA data{};
        result = WSAStartup(MAKEWORD(2, 2), &data);
    });
    if (result != 0) {
        error = "WSAStartup: " + std::to_string(result);
        return false;
    }
    return true;
}

bool transient(int error) { return error == WSAEWOULDBLOCK || error == WSAEINTR; }

}  // namespace

Handle listenTcp(const std::string& address, std::uint16_t port, std::uint16_t& boundPort,
                 std::string& error) {
    // Only listenTcp starts Windows Sockets. Every other function works on handles that come from
    // it or from acceptClient.
    if (!startWinsock(error)) {
        return kInvalid;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
        error = "not an IPv4 address: " + address;
        return kInvalid;
    }
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        error = "socket: error " + std::to_string(WSAGetLastError());
        return kInvalid;
    }
    const BOOL on = TRUE;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    const char* step = nullptr;
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        step = "bind";
    } else if (listen(s, 16) != 0) {
        step = "listen";
    } else if (!setNonBlocking(s)) {
        step = "ioctlsocket";
    }
    int len = sizeof sa;
    if (!step && getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        step = "getsockname";
    }
    if (step) {
        // WSAGetLastError is read before closesocket, which could replace the error.
        error = std::string(step) + " " + address + ":" + std::to_string(port) + ": error " +
                std::to_string(WSAGetLastError());
        closesocket(s);
        return kInvalid;
    }
    boundPort = ntohs(sa.sin_port);
    return handleOf(s);
}

Handle acceptClient(Handle listener) {
    const SOCKET s = ::accept(sock(listener), nullptr, nullptr);
    if (s == INVALID_SOCKET) {
        return kInvalid;
    }
    if (!setNonBlocking(s)) {
        closesocket(s);
        return kInvalid;
    }
    return handleOf(s);
}

// Windows Sockets ignore select's first argument. A negative time-out passes no limit at all, so
// the call waits until the socket is ready. A time-out of 1500 ms becomes {1, 500000}.
int waitReady(Handle handle, bool forWrite, int timeoutMs) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(sock(handle), &set);
    // A failed connection shows among the exceptions; it counts as ready, like a hang-up.
    fd_set failed;
    // Putting the same socket in the exception set makes select report a failed connection as
    // ready, instead of letting it run into the time-out.
    FD_ZERO(&failed);
    FD_SET(sock(handle), &failed);
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    return select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, &failed,
                  timeoutMs < 0 ? nullptr : &limit);
}

Io recvSome(Handle handle, std::uint8_t* buffer, std::size_t capacity, std::size_t& got) {
    got = 0;
    // recv takes an int count, so larger buffers are limited to INT_MAX bytes. A read simply
    // returns less, and the caller reads again.
    const int want = capacity > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(capacity);
    const int r = ::recv(sock(handle), reinterpret_cast<char*>(buffer), want, 0);
    if (r > 0) {
        got = static_cast<std::size_t>(r);
        return Io::Ok;
    }
    if (r == 0) {
        return Io::Closed;
    }
    return transient(WSAGetLastError()) ? Io::WouldBlock : Io::Failed;
}

Io sendSome(Handle handle, const std::uint8_t* bytes, std::size_t count, std::size_t& sent) {
    sent = 0;
    const int want = count > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(count);
    // No flag is passed: Windows Sockets raise no SIGPIPE, so a closed peer shows up only as an
    // error.
    const int r = ::send(sock(handle), reinterpret_cast<const char*>(bytes), want, 0);
    if (r >= 0) {
        sent = static_cast<std::size_t>(r);
        return Io::Ok;
    }
    return transient(WSAGetLastError()) ? Io::WouldBlock : Io::Failed;
}

void closeGraceful(Handle handle) {
    ::shutdown(sock(handle), SD_SEND);
    closesocket(sock(handle));
}

void closeReset(Handle handle) {
    // Linger on with a time of zero makes closesocket abort the connection, so the peer gets a
    // reset.
    const linger lg{1, 0};
    setsockopt(sock(handle), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof lg);
    closesocket(sock(handle));
}

void closeHandle(Handle handle) { closesocket(sock(handle)); }

}  // namespace termsim::net
