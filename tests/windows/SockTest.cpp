// The socket class on Windows Sockets: start-up and clean-up paired over the objects of the
// process, the saved Windows Sockets error number, the connect retry rules, the return to blocking
// mode, and accept on a non-blocking listener.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "SockBase.h"
#include "qvhost/LogReader.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kRefused = 10061;     // WSAECONNREFUSED
constexpr int kWouldBlock = 10035;  // WSAEWOULDBLOCK
constexpr int kTimedOut = 10060;    // WSAETIMEDOUT

// The test's own use of Windows Sockets, beside the class's: the class's clean-up must not end it.
class Winsock {
public:
    Winsock() {
        WSADATA data{};
        started_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~Winsock() {
        if (started_) ::WSACleanup();
    }
    bool started() const { return started_; }

private:
    bool started_ = false;
};

// A SockBase that shows its handle and mode.
class OpenSock : public SockBase {
public:
    SOCKET handle() const { return socketFd; }
    bool nonBlockingMode() const { return nonBlocking; }
};

// A port of 127.0.0.1 on which nothing listens: bound once by the system's choice, then freed.
uint16_t freePort() {
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
    ::closesocket(s);
    return ntohs(a.sin_port);
}

// A listening socket of 127.0.0.1 made with plain calls.
class Listener {
public:
    Listener() : s_(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof a;
        ::bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(s_, 4);
        ::getsockname(s_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { ::closesocket(s_); }
    uint16_t port() const { return port_; }

private:
    SOCKET s_;
    uint16_t port_ = 0;
};

// Whether a socket is in blocking mode: a receive with a short time-out and no data waits for it
// (and fails with WSAETIMEDOUT) on a blocking socket, and fails at once with WSAEWOULDBLOCK on a
// non-blocking one.
bool blocks(SOCKET s) {
    const DWORD timeout = 200;
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    char byte = 0;
    const int got = ::recv(s, &byte, 1, 0);
    const int error = ::WSAGetLastError();
    EXPECT_EQ(got, -1);
    EXPECT_TRUE(error == kTimedOut || error == kWouldBlock) << error;
    return error == kTimedOut;
}

// Whether a listening socket is in blocking mode: accept waits for a connection that comes 200 ms
// later on a blocking socket, and fails at once with WSAEWOULDBLOCK on a non-blocking one.
bool acceptBlocks(SOCKET listening, uint16_t port) {
    std::thread client([port] {
        std::this_thread::sleep_for(milliseconds(200));
        const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        std::this_thread::sleep_for(milliseconds(100));
        ::closesocket(s);
    });
    const SOCKET accepted = ::accept(listening, nullptr, nullptr);
    const int error = ::WSAGetLastError();
    client.join();
    if (accepted != INVALID_SOCKET) {
        ::closesocket(accepted);
        return true;
    }
    EXPECT_EQ(error, kWouldBlock);
    return false;
}

int countOf(const std::vector<std::string>& messages, const std::string& text) {
    int n = 0;
    for (const std::string& m : messages) n += m == text ? 1 : 0;
    return n;
}

class WinSock : public ::testing::Test {
protected:
    Winsock winsock;
    qvhost::LogReader log;
};

// The component's connect: a blocking socket whose peer refuses is tried again until the limit.
TEST_F(WinSock, ARefusedBlockingConnectIsRetriedUntilTheLimitThenFailsWithMinus25) {
    ASSERT_TRUE(winsock.started());
    for (const uint32_t limit : {3000u, 400u}) {
        SCOPED_TRACE(limit);
        OpenSock sock;
        ASSERT_TRUE(sock.create(0, freePort(), "127.0.0.1", false, 6, 1));
        if (limit != 3000u) sock.setSockTimeout(limit, 3000, 3000);
        const auto t0 = Clock::now();
        EXPECT_FALSE(sock.connect_s());
        const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count();
        EXPECT_GE(elapsed, static_cast<long long>(limit) - 20);  // the clock ticks in steps
        EXPECT_LT(elapsed, static_cast<long long>(limit) + 3000);
        EXPECT_EQ(sock.getError(), SOCK_ERR_CONNECT_TIMEOUT);
        EXPECT_EQ(sock.getWSAError(), kRefused);
        EXPECT_FALSE(sock.isAlive());
    }
}

TEST_F(WinSock, TheFirstErrorNumberSticksUntilClearErrorOrCreate) {
    OpenSock sock;
    EXPECT_EQ(sock.getWSAError(), 0);
    ::WSASetLastError(10022);
    sock.setError(SOCK_ERR_SEND);
    EXPECT_EQ(sock.getError(), SOCK_ERR_SEND);
    EXPECT_EQ(sock.getWSAError(), 10022);
    ::WSASetLastError(10054);
    sock.setError(SOCK_ERR_RECV);
    EXPECT_EQ(sock.getError(), SOCK_ERR_SEND);
    EXPECT_EQ(sock.getWSAError(), 10022);
    sock.clearError();
    EXPECT_EQ(sock.getError(), 0);
    EXPECT_EQ(sock.getWSAError(), 0);

    // A real failure, then one that follows no failed call: the first number stays.
    ASSERT_TRUE(sock.create(0, freePort(), "127.0.0.1", false, 6, 1));
    sock.setSockTimeout(50, 3000, 3000);
    EXPECT_FALSE(sock.connect_s());
    uint8_t byte = 0;
    EXPECT_EQ(sock.recv(&byte, 1, 0xFFFFFFFFu), -1);
    EXPECT_EQ(sock.getError(), SOCK_ERR_CONNECT_TIMEOUT);
    EXPECT_EQ(sock.getWSAError(), kRefused);
    // create clears both.
    ASSERT_TRUE(sock.create(0, 9, "127.0.0.1", false, 6, 1));
    EXPECT_EQ(sock.getError(), 0);
    EXPECT_EQ(sock.getWSAError(), 0);
}

// Windows Sockets are started by the first create of the process and cleaned up by the last user:
// never more often than started, never while another object still uses them, and started again
// for a later create.
TEST_F(WinSock, StartUpAndCleanUpArePairedOverTheObjectsThatUseThem) {
    ASSERT_EQ(SockBase::wsaInited.load(), 0);
    log.mark();
    {
        SockBase never;  // made no socket: its destruction cleans nothing up
    }
    auto a = std::make_unique<SockBase>();
    auto b = std::make_unique<SockBase>();
    ASSERT_TRUE(a->create(0, 9, "127.0.0.1", false, 6, 1));
    EXPECT_EQ(SockBase::wsaInited.load(), 1);
    ASSERT_TRUE(b->create(0, 9, "127.0.0.1", false, 6, 1));
    ASSERT_TRUE(a->create(0, 9, "127.0.0.1", false, 6, 1));  // a create again: still one user
    EXPECT_EQ(countOf(log.messages(), "WSAStartup"), 1);
    a.reset();
    EXPECT_EQ(countOf(log.messages(), "WSACleanup"), 0);
    EXPECT_EQ(SockBase::wsaInited.load(), 1);
    EXPECT_TRUE(b->create(0, 9, "127.0.0.1", false, 6, 1)) << "b's sockets still work";
    b.reset();
    EXPECT_EQ(countOf(log.messages(), "WSACleanup"), 1);
    EXPECT_EQ(SockBase::wsaInited.load(), 0);

    // The test's own start-up is untouched by the class's clean-up.
    const SOCKET own = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_NE(own, INVALID_SOCKET);
    ::closesocket(own);

    // A later create starts them again.
    SockBase c;
    EXPECT_TRUE(c.create(0, 9, "127.0.0.1", false, 6, 1));
    EXPECT_EQ(countOf(log.messages(), "WSAStartup"), 2);
    EXPECT_TRUE(c.wsaCleanup());
    EXPECT_EQ(countOf(log.messages(), "WSACleanup"), 2);
    EXPECT_TRUE(c.wsaCleanup()) << "a second clean-up of the same object is not due";
    EXPECT_EQ(countOf(log.messages(), "WSACleanup"), 2);
}

TEST_F(WinSock, ANonBlockingConnectThatCompletesLeavesTheSocketBlocking) {
    Listener listener;
    OpenSock sock;
    ASSERT_TRUE(sock.create(0, listener.port(), "127.0.0.1", true, 6, 1));
    EXPECT_TRUE(sock.nonBlockingMode());
    ASSERT_TRUE(sock.connect_s());
    EXPECT_TRUE(sock.bonnected());
    EXPECT_FALSE(sock.nonBlockingMode());
    EXPECT_TRUE(blocks(sock.handle()));
}

TEST_F(WinSock, ASuccessfulBindOfANonBlockingSocketLeavesItBlocking) {
    OpenSock sock;
    ASSERT_TRUE(sock.create(0, 0, "127.0.0.1", true, 6, 1));
    ASSERT_TRUE(sock.bind_s());
    EXPECT_TRUE(sock.binded());
    EXPECT_FALSE(sock.nonBlockingMode());
    ASSERT_TRUE(sock.getSockName());
    const uint16_t port = ntohs(sock.address().sin_port);
    ASSERT_TRUE(sock.listen_s(4));
    EXPECT_TRUE(acceptBlocks(sock.handle(), port));
}

TEST_F(WinSock, AcceptOnANonBlockingListenerWithoutAConnectionFailsAtOnce) {
    OpenSock server;
    ASSERT_TRUE(server.create(0, 0, "127.0.0.1", true, 6, 1));
    ASSERT_TRUE(server.bind_s());
    ASSERT_TRUE(server.listen_s(4));
    // bind_s left the socket blocking: switch it to non-blocking for the accept.
    u_long on = 1;
    ASSERT_EQ(::ioctlsocket(server.handle(), FIONBIO, &on), 0);
    OpenSock connection;
    const auto t0 = Clock::now();
    EXPECT_FALSE(connection.accept_s(server.handle()));
    EXPECT_LT(std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count(), 1000);
    EXPECT_EQ(connection.getError(), SOCK_ERR_ACCEPT);
    EXPECT_EQ(connection.getWSAError(), kWouldBlock);
    // The listener was non-blocking indeed: a plain accept fails at once too.
    ASSERT_TRUE(server.getSockName());
    EXPECT_FALSE(acceptBlocks(server.handle(), ntohs(server.address().sin_port)));
}

TEST_F(WinSock, ARefusedNonBlockingConnectEndsWithTheWaitsTimeOut) {
    OpenSock sock;
    ASSERT_TRUE(sock.create(0, freePort(), "127.0.0.1", true, 6, 1));
    sock.setSockTimeout(300, 3000, 3000);
    EXPECT_FALSE(sock.connect_s());
    // The wait does not report the refused connection as writable: its time-out (-20) is the
    // first code, and the connect's -23 does not replace it.
    EXPECT_EQ(sock.getError(), SOCK_ERR_WRITE_WAIT);
    EXPECT_FALSE(sock.isAlive());
}

}  // namespace
