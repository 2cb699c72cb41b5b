// The Windows side of the socket class: Windows Sockets 2.2 behind socksys, their start-up and
// clean-up, the connect retry rules and the saved Windows Sockets error number.
#include <mutex>

#include "Common.h"
#include "SockBase.h"
#include "SockSys.h"

namespace {

constexpr int kWouldBlock = 10035;    // WSAEWOULDBLOCK
constexpr int kNetUnreachable = 10051;  // WSAENETUNREACH
constexpr int kConnReset = 10054;     // WSAECONNRESET
constexpr int kNoBuffers = 10055;     // WSAENOBUFS
constexpr int kConnRefused = 10061;   // WSAECONNREFUSED
constexpr int kTooManySockets = 10024;  // WSAEMFILE

// Pairs the start-ups and clean-ups of the class: the objects that use Windows Sockets are
// counted, the first one starts them and the last one to let go cleans them up, so the class never
// cleans up more often than it started and never while another object still needs them.
std::mutex g_wsaLock;
int g_wsaUsers = 0;

const sockaddr* asSockaddr(const sockaddr_in& address) {
    return reinterpret_cast<const sockaddr*>(&address);
}

bool setBlockingMode(SOCKET fd, bool nonBlocking) {
    u_long value = nonBlocking ? 1 : 0;
    return ::ioctlsocket(fd, FIONBIO, &value) == 0;
}

int clampLength(uint32_t length) {
    return length > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(length);
}

}  // namespace

namespace socksys {

SockHandle open(int32_t type, int32_t protocol) {
    return ::socket(AF_INET, type, protocol);
}

bool close(SockHandle fd) {
    ::shutdown(fd, SD_BOTH);
    return ::closesocket(fd) == 0;
}

bool setNonBlocking(SockHandle fd) {
    return setBlockingMode(fd, true);
}

bool bind(SockHandle fd, const sockaddr_in& address) {
    return ::bind(fd, asSockaddr(address), sizeof address) == 0;
}

void afterBind(SockHandle fd, bool& nonBlocking) {
    if (nonBlocking) {
        setBlockingMode(fd, false);
        nonBlocking = false;
    }
}

bool listen(SockHandle fd, int32_t backlog) {
    return ::listen(fd, backlog) == 0;
}

SockHandle accept(SockHandle listening, sockaddr_in& address) {
    int length = sizeof address;
    return ::accept(listening, reinterpret_cast<sockaddr*>(&address), &length);
}

bool acceptRetryable(int32_t error) {
    return error == kConnReset || error == kTooManySockets;
}

int64_t send(SockHandle fd, const uint8_t* data, uint32_t length) {
    return ::send(fd, reinterpret_cast<const char*>(data), clampLength(length), 0);
}

int64_t recv(SockHandle fd, uint8_t* buffer, uint32_t length) {
    return ::recv(fd, reinterpret_cast<char*>(buffer), clampLength(length), 0);
}

// A set of one socket: FD_SETSIZE limits the count of sockets in a set, not the handle's value.
Wait waitReady(SockHandle fd, bool forWrite, int32_t limitMs) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval limit{};
    limit.tv_sec = limitMs / 1000;
    limit.tv_usec = (limitMs % 1000) * 1000;
    const int ready = ::select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, nullptr, &limit);
    if (ready == 0) {
        return Wait::TimedOut;
    }
    return ready < 0 ? Wait::Failed : Wait::Ready;
}

bool setOption(SockHandle fd, int32_t level, int32_t name, const void* value, int32_t length) {
    return ::setsockopt(fd, level, name, static_cast<const char*>(value), length) == 0;
}

bool localAddress(SockHandle fd, sockaddr_in& address) {
    int length = sizeof address;
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
}

bool hostName(char* buffer, int32_t size) {
    return ::gethostname(buffer, size) == 0;
}

int32_t lastError() {
    return ::WSAGetLastError();
}

}  // namespace socksys

int32_t SockBase::getWSAError() {
    return wsaError;
}

bool SockBase::wsaStartup() {
    std::lock_guard<std::mutex> lock(g_wsaLock);
    if (wsaUser) {
        return true;
    }
    if (wsaInited.load() == 0) {
        LogToFile::log("WSAStartup");
        WSADATA data{};
        if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) {
            return false;
        }
        if (LOBYTE(data.wVersion) != 2 || HIBYTE(data.wVersion) != 2) {
            ::WSACleanup();
            return false;
        }
        wsaInited.store(1);
    }
    ++g_wsaUsers;
    wsaUser = true;
    return true;
}

bool SockBase::wsaCleanup() {
    std::lock_guard<std::mutex> lock(g_wsaLock);
    if (!wsaUser) {
        return true;
    }
    wsaUser = false;
    if (--g_wsaUsers > 0) {
        return true;
    }
    wsaInited.store(0);
    LogToFile::log("WSACleanup");
    return ::WSACleanup() == 0;
}

void SockBase::renewSocket() {
    const SOCKET fresh = socksys::open(socketType, socketProtocol);
    if (fresh == INVALID_SOCKET) {
        return;  // the next attempt uses the old socket
    }
    socksys::close(socketFd);
    socketFd = fresh;
}

// A blocking socket whose peer refuses, or whose network is unreachable, is tried again every
// 10 ms until the connect limit. Each new attempt is made on a fresh socket of the same kind: the
// socket of a refused attempt cannot be relied on for a second connect on every implementation of
// Windows Sockets. A non-blocking socket waits for a connect in progress, or retries every 100 ms
// while the system lacks buffers.
bool SockBase::connect_s() {
    if (!created.load()) {
        return false;
    }
    const uint32_t t0 = GetTickCount();
    bool connected = false;
    for (;;) {
        if (::connect(socketFd, asSockaddr(sockAddr), sizeof sockAddr) == 0) {
            connected = true;
            break;
        }
        const int n = ::WSAGetLastError();
        if (nonBlocking) {
            if (n == kWouldBlock) {
                connected = waitForWriteData(static_cast<int32_t>(connectTimeout));
                if (!connected) {
                    record(SOCK_ERR_CONNECT_WAIT);
                }
                break;
            }
            if (n == kNoBuffers) {
                if (tickElapsed(GetTickCount(), t0) >= connectTimeout) {
                    record(SOCK_ERR_CONNECT_NO_BUFFERS);
                    break;
                }
                ::Sleep(100);
                continue;
            }
            record(SOCK_ERR_CONNECT_NONBLOCKING);
            break;
        }
        if (n == kNetUnreachable || n == kConnRefused) {
            ::Sleep(10);
            if (tickElapsed(GetTickCount(), t0) >= connectTimeout) {
                record(SOCK_ERR_CONNECT_TIMEOUT);
                break;
            }
            renewSocket();
            continue;
        }
        record(SOCK_ERR_CONNECT);
        break;
    }
    if (!connected) {
        close();
        return false;
    }
    if (nonBlocking) {
        setBlockingMode(socketFd, false);
        nonBlocking = false;
    }
    sockState = STATE_CONNECTED;
    return true;
}
