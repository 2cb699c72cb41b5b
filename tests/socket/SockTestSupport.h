// Helpers of the socket tests: peers made with plain system calls on 127.0.0.1, and a SockBase that
// shows its inner state.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "SockBase.h"

namespace socktest {

inline constexpr uint32_t LOOPBACK = 0x7F000001;  // 127.0.0.1, host byte order
inline constexpr uint32_t NO_LIMIT = 0xFFFFFFFFu;

// Owns one descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_;
};

inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

inline uint16_t localPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A TCP socket listening on 127.0.0.1 at an ephemeral port.
class Listener {
public:
    Listener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        const sockaddr_in address = loopback(0);
        EXPECT_EQ(0, ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address));
        EXPECT_EQ(0, ::listen(fd_.get(), 8));
        port_ = localPort(fd_.get());
    }
    uint16_t port() const { return port_; }
    int fd() const { return fd_.get(); }
    Fd accept() { return Fd(::accept(fd_.get(), nullptr, nullptr)); }

private:
    Fd fd_;
    uint16_t port_ = 0;
};

// A port of 127.0.0.1 on which nothing listens.
inline uint16_t unusedPort() {
    Fd probe(::socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in address = loopback(0);
    ::bind(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return localPort(probe.get());
}

// A plain TCP client connected to 127.0.0.1:port.
inline Fd connectTo(uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in address = loopback(port);
    EXPECT_EQ(0, ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address));
    return fd;
}

inline void sendAll(int fd, const std::string& data) {
    ASSERT_EQ(static_cast<ssize_t>(data.size()), ::send(fd, data.data(), data.size(), MSG_NOSIGNAL));
}

// Waits up to 2 s until fd is readable (data, or the peer's close).
inline bool readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 2000) == 1;
}

// Whether the peer of fd has closed: the next read, after waiting for it, gives end of file.
inline bool peerClosed(int fd) {
    char byte = 0;
    return readable(fd) && ::recv(fd, &byte, 1, 0) == 0;
}

// Everything readable on fd until the peer closes, or up to 2 s of silence.
inline std::string readUntilClose(int fd) {
    std::string text;
    char chunk[256];
    while (readable(fd)) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            break;
        }
        text.append(chunk, static_cast<size_t>(n));
    }
    return text;
}

inline std::string dotted(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return text;
}

inline int64_t millisSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

// SockBase with its inner state in view, and a way to plant a descriptor.
class ProbeSock : public SockBase {
public:
    bool isCreated() const { return created.load(); }
    bool isNonBlocking() const { return nonBlocking; }
    int32_t state() const { return sockState; }
    void plantDescriptor(SockHandle fd) { socketFd = fd; }
};

// Makes sock a blocking or non-blocking TCP client connected to listener; answers the peer's end.
inline Fd connectSock(SockBase& sock, Listener& listener, bool nonBlocking = false) {
    EXPECT_TRUE(sock.create(0, listener.port(), "127.0.0.1", nonBlocking, 6, SOCK_STREAM));
    EXPECT_TRUE(sock.connect_s());
    return listener.accept();
}

}  // namespace socktest
