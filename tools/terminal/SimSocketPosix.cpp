// Socket calls of the terminal simulator on POSIX sockets.
#include "SimSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace termsim::net {

namespace {

int fd(Handle handle) { return static_cast<int>(handle); }

// The current flags are read and ORed with O_NONBLOCK, so the flags already set are kept.
bool setNonBlocking(int s) {
    const int flags = fcntl(s, F_GETFL, 0);
    return flags >= 0 && fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

Handle listenTcp(const std::string& address, std::uint16_t port, std::uint16_t& boundPort,
                 std::string& error) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
        error = "not an IPv4 address: " + address;
        return kInvalid;
    }
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return kInvalid;
    }
    const int on = 1;
    // Its result is ignored. A bind that then fails is reported as the bind step.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // `step` names the call that failed. The message is built from errno before close, which may
    // change errno.
    const char* step = nullptr;
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        step = "bind";
    } else if (listen(s, 16) != 0) {
        step = "listen";
    } else if (!setNonBlocking(s)) {
        step = "fcntl";
    }
    socklen_t len = sizeof sa;
    // With port 0 the system chooses the port, and getsockname is what reveals it for boundPort.
    if (!step && getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        step = "getsockname";
    }
    if (step) {
        error = std::string(step) + " " + address + ":" + std::to_string(port) + ": " +
                std::strerror(errno);
        ::close(s);
        return kInvalid;
    }
    boundPort = ntohs(sa.sin_port);
    return s;
}

Handle acceptClient(Handle listener) {
    const int s = ::accept(fd(listener), nullptr, nullptr);
    if (s < 0) {
        return kInvalid;
    }
    if (!setNonBlocking(s)) {
        ::close(s);
        return kInvalid;
    }
    return s;
}

int waitReady(Handle handle, bool forWrite, int timeoutMs) {
    pollfd p{fd(handle), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    const int r = ::poll(&p, 1, timeoutMs);
    // An interrupted poll is reported as a time-out (0), so callers go on as after any time-out
    // instead of failing.
    if (r < 0 && errno == EINTR) {
        return 0;
    }
    return r;
}

Io recvSome(Handle handle, std::uint8_t* buffer, std::size_t capacity, std::size_t& got) {
    got = 0;
    const ssize_t r = ::recv(fd(handle), buffer, capacity, 0);
    if (r > 0) {
        got = static_cast<std::size_t>(r);
        return Io::Ok;
    }
    if (r == 0) {
        return Io::Closed;
    }
    return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? Io::WouldBlock : Io::Failed;
}

Io sendSome(Handle handle, const std::uint8_t* bytes, std::size_t count, std::size_t& sent) {
    sent = 0;
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error, so the call gives Failed
    // instead of a signal.
    const ssize_t r = ::send(fd(handle), bytes, count, MSG_NOSIGNAL);
    // r is 0 only when count is 0, which gives Ok with nothing sent.
    if (r >= 0) {
        sent = static_cast<std::size_t>(r);
        return Io::Ok;
    }
    return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? Io::WouldBlock : Io::Failed;
}

// SHUT_WR sends the FIN before close releases the descriptor.
void closeGraceful(Handle handle) {
    ::shutdown(fd(handle), SHUT_WR);
    ::close(fd(handle));
}

void closeReset(Handle handle) {
    // Linger on with a time of zero makes close abort the connection, which sends a reset instead
    // of a FIN.
    const linger lg{1, 0};
    setsockopt(fd(handle), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(fd(handle));
}

void closeHandle(Handle handle) { ::close(fd(handle)); }

}  // namespace termsim::net
