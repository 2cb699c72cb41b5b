// The Linux side of the socket class: the system calls behind socksys, the connect retry rule,
// Sleep and GetTickCount.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "SockBase.h"
#include "SockSys.h"

namespace {

const sockaddr* asSockaddr(const sockaddr_in& address) {
    return reinterpret_cast<const sockaddr*>(&address);
}

}  // namespace

namespace socksys {

SockHandle open(int32_t type, int32_t protocol) {
    return ::socket(AF_INET, type, protocol);
}

bool close(SockHandle fd) {
    ::shutdown(fd, SHUT_RDWR);
    return ::close(fd) == 0;
}

bool setNonBlocking(SockHandle fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags != -1 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != -1;
}

bool bind(SockHandle fd, const sockaddr_in& address) {
    return ::bind(fd, asSockaddr(address), sizeof address) == 0;
}

void afterBind(SockHandle /*fd*/, bool& /*nonBlocking*/) {}

bool listen(SockHandle fd, int32_t backlog) {
    return ::listen(fd, backlog) == 0;
}

// A signal that arrives while a call blocks (the host may install handlers without SA_RESTART)
// interrupts the call; it is made again, since the signal says nothing about the socket.

SockHandle accept(SockHandle listening, sockaddr_in& address) {
    for (;;) {
        socklen_t length = sizeof address;
        const SockHandle fd = ::accept(listening, reinterpret_cast<sockaddr*>(&address), &length);
        if (fd != -1 || errno != EINTR) {
            return fd;
        }
    }
}

bool acceptRetryable(int32_t error) {
    return error == EAGAIN;
}

int64_t send(SockHandle fd, const uint8_t* data, uint32_t length) {
    for (;;) {
        const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n != -1 || errno != EINTR) {
            return n;
        }
    }
}

int64_t recv(SockHandle fd, uint8_t* buffer, uint32_t length) {
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, length, 0);
        if (n != -1 || errno != EINTR) {
            return n;
        }
    }
}

Wait waitReady(SockHandle fd, bool forWrite, int32_t limitMs) {
    pollfd entry{};
    entry.fd = fd;
    entry.events = forWrite ? POLLOUT : POLLIN;
    const uint32_t t0 = GetTickCount();
    int ready;
    int32_t left = limitMs;
    while ((ready = ::poll(&entry, 1, left)) == -1 && errno == EINTR) {
        const uint32_t spent = tickElapsed(GetTickCount(), t0);
        left = spent >= static_cast<uint32_t>(limitMs) ? 0
                                                       : limitMs - static_cast<int32_t>(spent);
    }
    if (ready == 0) {
        return Wait::TimedOut;
    }
    // A descriptor that is not open fails the wait, as a readiness query on it would.
    if (ready < 0 || (entry.revents & POLLNVAL) != 0) {
        return Wait::Failed;
    }
    return Wait::Ready;
}

bool setOption(SockHandle fd, int32_t level, int32_t name, const void* value, int32_t length) {
    return ::setsockopt(fd, level, name, value, static_cast<socklen_t>(length)) == 0;
}

bool localAddress(SockHandle fd, sockaddr_in& address) {
    socklen_t length = sizeof address;
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
}

bool hostName(char* buffer, int32_t size) {
    return ::gethostname(buffer, static_cast<size_t>(size)) == 0;
}

int32_t lastError() {
    return errno;
}

}  // namespace socksys

// A blocking connect succeeds or fails with a final code at once; only a connect that is still in
// progress is tried again, every 10 ms, until the connect limit.
bool SockBase::connect_s() {
    if (!created.load()) {
        return false;
    }
    const uint32_t t0 = GetTickCount();
    for (;;) {
        int result = ::connect(socketFd, asSockaddr(sockAddr), sizeof sockAddr);
        if (result == -1 && errno == EINTR) {
            // The connection goes on in the background: wait for its outcome.
            pollfd entry{};
            entry.fd = socketFd;
            entry.events = POLLOUT;
            while (::poll(&entry, 1, -1) == -1 && errno == EINTR) {
            }
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(socketFd, SOL_SOCKET, SO_ERROR, &error, &length);
            result = error == 0 ? 0 : -1;
            errno = error;
        }
        if (result == 0) {
            sockState = STATE_CONNECTED;
            return true;
        }
        if (errno != EINPROGRESS) {
            record(SOCK_ERR_CONNECT);
            break;
        }
        Sleep(10);
        if (tickElapsed(GetTickCount(), t0) >= connectTimeout) {
            record(SOCK_ERR_CONNECT_TIMEOUT);
            break;
        }
    }
    close();
    return false;
}

void Sleep(int32_t ms) {
    if (ms <= 0) {
        return;
    }
    timespec rest{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

uint32_t GetTickCount() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u +
                                 static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}
