// The socket class as a client: create, connect_s, send, recv, recvAny, the waits, close and the
// error code, on real sockets of 127.0.0.1.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "SockBase.h"
#include "SockTestSupport.h"

namespace {

using namespace socktest;

// Asks the system which kind of socket the descriptor is, SOCK_STREAM or SOCK_DGRAM, through
// SO_TYPE. The result of getsockopt is not checked, so the starting -1 comes back if the call
// leaves the value untouched.
int socketType(SockHandle fd) {
    int type = -1;
    socklen_t length = sizeof type;
    ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length);
    return type;
}

// ---- create ------------------------------------------------------------------------------------

struct HostCase {
    const char* host;
    const char* address;  // nullptr: create fails with -1
};

// Texts that are not dotted addresses by the class's rules go to the lookup by name; the resolver
// answers all-numeric texts itself ("1.2.3" is 1.2.0.3 there) and "localhost" from the hosts file,
// so none of these leaves the machine.
const HostCase HOST_CASES[] = {
    {nullptr, "0.0.0.0"},
    {"", "0.0.0.0"},
    {"127.0.0.1", "127.0.0.1"},
    {"1.2.3.4.5", "1.2.3.4"},
    {"1.2.3.", "1.2.3.0"},
    {"1.2.3", "1.2.0.3"},
    {"0.1.2.3", "0.1.2.3"},
    {"localhost", "127.0.0.1"},
    {"256.1.1.1", nullptr},
    {"1.2222.3.4", nullptr},
};

// Each HOST_CASES entry runs as its own test with a fresh SockBase, so no code or descriptor
// carries over from one host to the next.
class SockCreateHost : public ::testing::TestWithParam<HostCase> {};

TEST_P(SockCreateHost, PreparesTheAddressOrFailsWithMinusOne) {
    const HostCase& c = GetParam();
    SockBase sock;
    sock.setError(SOCK_ERR_SEND);  // create clears an earlier code first
    // create only prepares the address and makes the descriptor without connecting, so nothing
    // needs to listen on port 9004; the port is checked afterwards in network byte order.
    const bool made = sock.create(0, 9004, c.host, false, 6, SOCK_STREAM);
    // A host that cannot be read or looked up makes create answer false, record
    // SOCK_ERR_HOST_NOT_FOUND and leave no live socket; returning here keeps the address checks
    // off that object.
    if (c.address == nullptr) {
        EXPECT_FALSE(made);
        EXPECT_EQ(SOCK_ERR_HOST_NOT_FOUND, sock.getError());
        EXPECT_FALSE(sock.isAlive());
        return;
    }
    ASSERT_TRUE(made);
    EXPECT_EQ(0, sock.getError());
    EXPECT_TRUE(sock.isAlive());
    EXPECT_EQ(AF_INET, sock.address().sin_family);
    EXPECT_EQ(htons(9004), sock.address().sin_port);
    EXPECT_EQ(c.address, dotted(sock.address()));
}

INSTANTIATE_TEST_SUITE_P(Hosts, SockCreateHost, ::testing::ValuesIn(HOST_CASES));

// The first loop calls createInternal directly to see which type it picks; the second loop checks
// the descriptor the system actually made through create.
TEST(SockCreate, ProtocolSeventeenSelectsADatagramSocketAndEveryOtherAStream) {
    const struct {
        int32_t protocol;
        int32_t typeGiven;
        int32_t typeSelected;
    } cases[] = {
        {17, SOCK_STREAM, SOCK_DGRAM},
        {17, 0, SOCK_DGRAM},
        {6, SOCK_DGRAM, SOCK_STREAM},
        {0, SOCK_DGRAM, SOCK_STREAM},
        {1, 99, SOCK_STREAM},
    };
    // createInternal takes protocol and type by pointer and rewrites the type, ignoring what was
    // given: {6, SOCK_DGRAM} comes back SOCK_STREAM, {17, 0} comes back SOCK_DGRAM and {1, 99}
    // SOCK_STREAM.
    for (const auto& c : cases) {
        SockBase sock;
        int32_t type = c.typeGiven;
        EXPECT_TRUE(sock.createInternal(0, 1, "127.0.0.1", &c.protocol, &type));
        EXPECT_EQ(c.typeSelected, type) << c.protocol;
    }
    // SOCK_DGRAM is passed each time, so only protocol 17 is expected to keep a datagram socket; 0
    // and 6 get a stream.
    for (const int32_t protocol : {17, 0, 6}) {
        SockBase sock;
        ASSERT_TRUE(sock.create(0, 1, "127.0.0.1", false, protocol, SOCK_DGRAM)) << protocol;
        EXPECT_EQ(protocol == 17 ? SOCK_DGRAM : SOCK_STREAM, socketType(sock.descriptor()));
    }
}

TEST(SockCreate, ASocketTheSystemRefusesRecordsMinusFour) {
    SockBase sock;
    // Protocol 1 is given SOCK_STREAM by the rule above, the system refuses that pair when the
    // socket is made, and create records SOCK_ERR_SOCKET instead of a host code.
    EXPECT_FALSE(sock.create(0, 1, "127.0.0.1", false, 1, SOCK_STREAM));  // ICMP over a stream
    EXPECT_EQ(SOCK_ERR_SOCKET, sock.getError());
    EXPECT_FALSE(sock.isAlive());
}

// Calling create on a connected object first closes the old descriptor, which the peer sees as the
// end of the stream, then clears the code; the new socket is not connected yet.
TEST(SockCreate, ClosesTheOpenSocketAndClearsTheCode) {
    Listener listener;
    SockBase sock;
    Fd peer = connectSock(sock, listener);
    sock.setError(SOCK_ERR_RECV);
    ASSERT_TRUE(sock.create(0, listener.port(), "127.0.0.1", false, 6, SOCK_STREAM));
    EXPECT_TRUE(peerClosed(peer.get()));
    EXPECT_EQ(0, sock.getError());
    EXPECT_FALSE(sock.bonnected());

    ASSERT_TRUE(sock.connect_s());
    peer = listener.accept();
    // The bad host is only found after the close, so the second peer is dropped even though create
    // fails.
    EXPECT_FALSE(sock.create(0, 1, "256.1.1.1", false, 6, SOCK_STREAM));
    EXPECT_TRUE(peerClosed(peer.get())) << "the address step comes after the close";
    EXPECT_EQ(SOCK_ERR_HOST_NOT_FOUND, sock.getError());
    EXPECT_FALSE(sock.isAlive());
}

// ProbeSock exposes the flags kept in the object; both the flag and O_NONBLOCK on the descriptor
// are checked, and a blocking create after close must give a descriptor without O_NONBLOCK.
TEST(SockCreate, NonBlockingModeIsSetOnTheDescriptorAndResetByClose) {
    ProbeSock sock;
    ASSERT_TRUE(sock.create(0, 1, "127.0.0.1", true, 6, SOCK_STREAM));
    EXPECT_TRUE(sock.isNonBlocking());
    EXPECT_TRUE(sock.isCreated());
    EXPECT_NE(0, ::fcntl(sock.descriptor(), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(sock.close());
    EXPECT_FALSE(sock.isNonBlocking());
    EXPECT_FALSE(sock.isCreated());

    ASSERT_TRUE(sock.create(0, 1, "127.0.0.1", false, 6, SOCK_STREAM));
    EXPECT_FALSE(sock.isNonBlocking());
    EXPECT_EQ(0, ::fcntl(sock.descriptor(), F_GETFL) & O_NONBLOCK);
}

// ---- close -------------------------------------------------------------------------------------

TEST(SockClose, EndsTheConnectionAndResetsTheState) {
    ProbeSock sock;
    // close on an object that never made a socket answers true.
    EXPECT_TRUE(sock.close()) << "nothing open";
    Listener listener;
    Fd peer = connectSock(sock, listener);
    ASSERT_TRUE(sock.bonnected());
    EXPECT_TRUE(sock.close());
    EXPECT_TRUE(peerClosed(peer.get()));
    EXPECT_FALSE(sock.isAlive());
    EXPECT_FALSE(sock.bonnected());
    EXPECT_FALSE(sock.isCreated());
    // state is 0 once closed; a successful connect_s sets it to 1, as the connect test checks.
    EXPECT_EQ(0, sock.state());
    EXPECT_EQ(NO_SOCKET, sock.descriptor());
    EXPECT_TRUE(sock.close()) << "a second close";
    EXPECT_EQ(0, sock.getError()) << "close records nothing";
}

// A descriptor number far above any the process holds: the system close of it fails.
constexpr SockHandle NOT_OPEN = 1000000;

// plantDescriptor gives the object a descriptor it never opened, so the system close fails; close
// answers false yet the object still ends up not alive, and no code is recorded.
TEST(SockClose, AFailedSystemCloseAnswersFalseAndStillClosesTheObject) {
    ProbeSock sock;
    sock.plantDescriptor(NOT_OPEN);
    EXPECT_FALSE(sock.close());
    EXPECT_FALSE(sock.isAlive());
    EXPECT_EQ(0, sock.getError());

    // create then answers false at once and the earlier code stays.
    sock.plantDescriptor(NOT_OPEN);
    // The planted code surviving shows that create stops as soon as its own close fails, before
    // the step that clears the code.
    sock.setError(SOCK_ERR_CONNECT);
    EXPECT_FALSE(sock.create(0, 1, "127.0.0.1", false, 6, SOCK_STREAM));
    EXPECT_EQ(SOCK_ERR_CONNECT, sock.getError());
    EXPECT_FALSE(sock.isAlive());
}

// ---- connect_s ---------------------------------------------------------------------------------

TEST(SockConnect, WithoutCreateAnswersFalseAndRecordsNothing) {
    SockBase sock;
    // Without create, connect_s answers false and, unlike send or recv without a socket, records
    // no code.
    EXPECT_FALSE(sock.connect_s());
    EXPECT_EQ(0, sock.getError());
}

class SockConnectMode : public ::testing::TestWithParam<bool> {};  // the parameter: non-blocking

// Run once blocking and once non-blocking; in both modes connect_s is expected to answer true with
// state 1. Reading until the peer sees the close proves "ok" was delivered before close.
TEST_P(SockConnectMode, ConnectsToAListener) {
    Listener listener;
    ProbeSock sock;
    ASSERT_TRUE(sock.create(0, listener.port(), "127.0.0.1", GetParam(), 6, SOCK_STREAM));
    ASSERT_TRUE(sock.connect_s());
    EXPECT_TRUE(sock.bonnected());
    EXPECT_EQ(1, sock.state());
    EXPECT_EQ(0, sock.getError());
    Fd peer = listener.accept();
    const uint8_t data[] = {'o', 'k'};
    EXPECT_EQ(2, sock.send(data, 2, NO_LIMIT));
    EXPECT_TRUE(sock.close());
    EXPECT_EQ("ok", readUntilClose(peer.get()));
}

TEST_P(SockConnectMode, ARefusedConnectFailsAtOnceWithMinusFiveAndCloses) {
    SockBase sock;
    // unusedPort gives a loopback port with no listener, so the connect is refused. The limits set
    // next are far above one second, so finishing in under 1000 ms shows the refusal ends the call
    // without waiting for a limit.
    ASSERT_TRUE(sock.create(0, unusedPort(), "127.0.0.1", GetParam(), 6, SOCK_STREAM));
    sock.setSockTimeout(2000, 3000, 3000);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(sock.connect_s());
    EXPECT_LT(millisSince(start), 1000) << "no waiting for the connect limit";
    EXPECT_EQ(SOCK_ERR_CONNECT, sock.getError());
    EXPECT_FALSE(sock.isAlive());
    // The failed connect closed the socket, so the object is no longer created and a second
    // connect_s answers false.
    EXPECT_FALSE(sock.connect_s()) << "closed, so no longer created";
}

// The name generator turns the bool into Blocking or NonBlocking in the test names.
INSTANTIATE_TEST_SUITE_P(BlockingAndNonBlocking, SockConnectMode, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "NonBlocking" : "Blocking"; });

// ---- send and recv -----------------------------------------------------------------------------

class SockConnected : public ::testing::Test {
protected:
    // connectSock creates and connects sock to the listener and hands back the accepted end;
    // calling open again replaces peer with the new connection.
    void open(bool nonBlocking = false) { peer = connectSock(sock, listener, nonBlocking); }

    Listener listener;
    ProbeSock sock;
    Fd peer;
    // 64 zeroed bytes; several tests pass sizeof buffer as the length, so recv and recvAny may
    // fill up to 64.
    uint8_t buffer[64] = {};
};

// A count of 0 or less, such as a -1 result, gives an empty string instead of building a string
// from a negative size.
std::string text(const uint8_t* bytes, int32_t count) {
    return count > 0 ? std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(count))
                     : std::string();
}

TEST_F(SockConnected, SendsAndReceivesWholeBuffers) {
    open();
    const std::string hello = "hello";
    EXPECT_EQ(5, sock.send(reinterpret_cast<const uint8_t*>(hello.data()), 5, NO_LIMIT));
    char got[5] = {};
    // MSG_WAITALL makes the peer read all five bytes, so a short system read cannot split the
    // check.
    ASSERT_EQ(5, ::recv(peer.get(), got, 5, MSG_WAITALL));
    EXPECT_EQ(hello, std::string(got, 5));

    sendAll(peer.get(), "wor");
    // The second half arrives about 30 ms after recv has started, so recv with NO_LIMIT must keep
    // receiving until all 6 bytes are in.
    std::thread later([this] {
        Sleep(30);
        sendAll(peer.get(), "ld!");
    });
    EXPECT_EQ(6, sock.recv(buffer, 6, NO_LIMIT)) << "waits for the rest";
    later.join();
    EXPECT_EQ("world!", text(buffer, 6));
    EXPECT_EQ(0, sock.getError());
    EXPECT_TRUE(sock.bonnected());
}

TEST_F(SockConnected, RecvWithLimitZeroReceivesNothing) {
    open();
    sendAll(peer.get(), "data");
    // readable confirms the data has arrived, so the 0 returned next comes from the limit of 0,
    // not from an empty socket.
    ASSERT_TRUE(readable(sock.descriptor()));
    // A non-zero length with limit 0 reads nothing, records SOCK_ERR_RECV_SHORT and keeps the
    // socket; the four bytes stay queued for the next recv.
    EXPECT_EQ(0, sock.recv(buffer, 4, 0));
    EXPECT_EQ(SOCK_ERR_RECV_SHORT, sock.getError());
    EXPECT_TRUE(sock.isAlive());

    sock.clearError();
    EXPECT_EQ(4, sock.recv(buffer, 4, NO_LIMIT)) << "the data is still waiting";
    EXPECT_EQ("data", text(buffer, 4));
}

TEST_F(SockConnected, LengthZeroSendAndRecvAnswerZero) {
    open();
    // Length 0 answers 0 with no code even under limit 0, unlike the non-zero length above.
    EXPECT_EQ(0, sock.send(buffer, 0, NO_LIMIT));
    EXPECT_EQ(0, sock.recv(buffer, 0, NO_LIMIT));
    EXPECT_EQ(0, sock.recv(buffer, 0, 0));
    EXPECT_EQ(0, sock.getError());
    EXPECT_TRUE(sock.bonnected());
}

TEST_F(SockConnected, PeerClosingPartWayGivesThePartAndClosesTheSocket) {
    open();
    sendAll(peer.get(), "abc");
    // Closing the peer after three bytes means recv for 10 gets 3, counts the end of the stream as
    // a short receive and closes its own socket.
    peer.reset();
    EXPECT_EQ(3, sock.recv(buffer, 10, NO_LIMIT));
    EXPECT_EQ("abc", text(buffer, 3));
    EXPECT_EQ(SOCK_ERR_RECV_SHORT, sock.getError());
    EXPECT_FALSE(sock.isAlive());
}

TEST_F(SockConnected, RecvStopsWhenTheLimitHasPassedBetweenReceives) {
    open();
    std::atomic<bool> stop{false};
    // One byte every 20 ms, at most 200, stopped early by stop or by a failed send; MSG_NOSIGNAL
    // keeps a closed socket from raising SIGPIPE in this thread.
    std::thread trickle([&] {
        for (int i = 0; i < 200 && !stop.load(); ++i) {
            if (::send(peer.get(), "x", 1, MSG_NOSIGNAL) != 1) {
                break;
            }
            Sleep(20);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    // With a 150 ms limit and 64 bytes asked for, only about 7 or 8 bytes arrive in time. The
    // limit is checked between receives, so recv returns once it has passed. The check of 140
    // allows some clock slack.
    const int32_t got = sock.recv(buffer, sizeof buffer, 150);
    const int64_t took = millisSince(start);
    stop.store(true);
    trickle.join();
    EXPECT_GT(got, 0);
    EXPECT_LT(got, static_cast<int32_t>(sizeof buffer));
    EXPECT_GE(took, 140);
    EXPECT_EQ(SOCK_ERR_RECV_SHORT, sock.getError());
    EXPECT_TRUE(sock.isAlive()) << "a time-out leaves the socket open";
}

TEST_F(SockConnected, NonBlockingRecvWithoutDataRecordsMinusTenAndCloses) {
    // The first pass has nothing waiting and the second has "xy"; open(true) gives each pass a
    // fresh non-blocking connection.
    for (const std::string waiting : {"", "xy"}) {
        open(true);
        if (!waiting.empty()) {
            sendAll(peer.get(), waiting);
            ASSERT_TRUE(readable(sock.descriptor()));
        }
        // recv takes whatever is queued, 0 or 2 bytes, then the system reports nothing more. That
        // is recorded as SOCK_ERR_RECV, not as a short receive, and the socket is closed.
        EXPECT_EQ(static_cast<int32_t>(waiting.size()), sock.recv(buffer, 5, NO_LIMIT));
        EXPECT_EQ(waiting, text(buffer, static_cast<int32_t>(waiting.size())));
        EXPECT_EQ(SOCK_ERR_RECV, sock.getError()) << "the system error comes first";
        EXPECT_FALSE(sock.isAlive());
        sock.clearError();
    }
}

// Written by the SIGPIPE handler and read after the old handler is restored, so any signal raised
// during the sends is counted.
std::atomic<int> brokenPipeSignals{0};

TEST_F(SockConnected, SendOnABrokenConnectionFailsWithoutTheBrokenPipeSignal) {
    // Count the signal instead of dying of it, whatever disposition the test process inherited.
    struct sigaction counting {};
    counting.sa_handler = [](int) { brokenPipeSignals.fetch_add(1); };
    struct sigaction previous {};
    // The previous action is kept and restored after the loop, so later tests get the disposition
    // the process started with.
    ASSERT_EQ(0, ::sigaction(SIGPIPE, &counting, &previous));

    const struct {
        const char* how;
        std::function<void()> breakIt;
    } cases[] = {
        {"own sending side shut down",
         [this] { ::shutdown(sock.descriptor(), SHUT_WR); }},
        {"peer reset the connection",
         [this] {
             // A linger of on with time 0 makes the close send a reset instead of an orderly end.
             const linger abort{1, 0};
             ::setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
             peer.reset();
         }},
    };
    for (const auto& c : cases) {
        open();
        c.breakIt();
        int32_t sent = 0;
        // Up to 100 sends 5 ms apart, stopping at the first negative result; the last result must
        // be -1, the socket closed and SOCK_ERR_SEND recorded.
        for (int i = 0; i < 100 && sent >= 0; ++i) {  // a reset may need a moment to arrive
            sent = sock.send(buffer, sizeof buffer, NO_LIMIT);
            Sleep(5);
        }
        EXPECT_EQ(-1, sent) << c.how;
        EXPECT_EQ(SOCK_ERR_SEND, sock.getError()) << c.how;
        EXPECT_FALSE(sock.isAlive()) << c.how;
        sock.clearError();
    }
    ::sigaction(SIGPIPE, &previous, nullptr);
    // Zero counted signals shows send itself keeps the broken connection from raising SIGPIPE.
    EXPECT_EQ(0, brokenPipeSignals.load());
}

TEST_F(SockConnected, AShortSendRecordsMinusFifteenAndAFullBufferTimesTheWaitOut) {
    open(true);  // the peer reads nothing, so the send buffer fills
    // 64u << 20 is 67,108,864 bytes; the non-blocking send is expected to take only part of it,
    // because the peer never reads.
    std::vector<uint8_t> big(64u << 20, 0x5A);
    const int32_t sent = sock.send(big.data(), static_cast<uint32_t>(big.size()), NO_LIMIT);
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, static_cast<int32_t>(big.size()));
    EXPECT_EQ(SOCK_ERR_SEND_SHORT, sock.getError());
    EXPECT_TRUE(sock.isAlive()) << "a short send is not a failure of the socket";

    sock.clearError();
    // With the buffers full, a 50 ms write wait times out and records SOCK_ERR_WRITE_WAIT.
    EXPECT_FALSE(sock.waitForWriteData(50));
    EXPECT_EQ(SOCK_ERR_WRITE_WAIT, sock.getError());

    // The send is made whatever the wait's outcome; whether the full buffer takes the 10 bytes is
    // the system's affair, and the wait's code stays first either way.
    sock.clearError();
    const int32_t small = sock.send(big.data(), 10, 50);
    EXPECT_TRUE(small == 10 || small == -1) << small;
    EXPECT_EQ(SOCK_ERR_WRITE_WAIT, sock.getError());
    // If the 10 bytes went in, the socket stays alive; if send answered -1 the socket was closed,
    // while the wait's code still stays first.
    EXPECT_EQ(small == 10, sock.isAlive());
}

TEST_F(SockConnected, RecvAnyGivesWhatHasArrivedAndZeroAtThePeersClose) {
    open();
    sendAll(peer.get(), "xy");
    ASSERT_TRUE(readable(sock.descriptor()));
    // recvAny returns the 2 bytes that have arrived without waiting to fill the 64 asked for.
    EXPECT_EQ(2, sock.recvAny(buffer, sizeof buffer));
    EXPECT_EQ("xy", text(buffer, 2));
    EXPECT_EQ(0, sock.getError());

    peer.reset();
    // At the peer's close recvAny answers 0 with SOCK_ERR_RECV_ANY_CLOSED but, unlike recv, keeps
    // the socket open.
    EXPECT_EQ(0, sock.recvAny(buffer, sizeof buffer));
    EXPECT_EQ(SOCK_ERR_RECV_ANY_CLOSED, sock.getError());
    EXPECT_TRUE(sock.isAlive()) << "recvAny leaves the socket open at the peer's close";
}

TEST_F(SockConnected, RecvAnyOnANonBlockingSocketWithoutDataRecordsMinusElevenAndCloses) {
    open(true);
    // With nothing queued on a non-blocking socket, recvAny answers -1, records SOCK_ERR_RECV_ANY
    // and closes.
    EXPECT_EQ(-1, sock.recvAny(buffer, sizeof buffer));
    EXPECT_EQ(SOCK_ERR_RECV_ANY, sock.getError());
    EXPECT_FALSE(sock.isAlive());
}

TEST_F(SockConnected, OneThreadSendsWhileAnotherReceives) {
    open();
    // The echo thread reads once and sends back what it got; only that echo can complete the
    // blocked recv, and it only comes after send delivers "ping".
    std::thread echo([this] {
        char chunk[16];
        const ssize_t n = ::recv(peer.get(), chunk, sizeof chunk, 0);
        if (n > 0) {
            ::send(peer.get(), chunk, static_cast<size_t>(n), MSG_NOSIGNAL);
        }
    });
    auto received = std::async(std::launch::async, [this] { return sock.recv(buffer, 4, NO_LIMIT); });
    Sleep(50);  // the receiver now holds its lock inside the system receive
    auto sent = std::async(std::launch::async, [this] {
        const uint8_t ping[] = {'p', 'i', 'n', 'g'};
        return sock.send(ping, 4, NO_LIMIT);
    });
    // If send were held up by the receiving thread, the two would never finish; the 5 second wait
    // detects that, and shutting the peer lets recv return so the futures can be collected.
    const bool sendFinished = sent.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!sendFinished) {
        ::shutdown(peer.get(), SHUT_RDWR);  // frees the receiver so the test can end
    }
    EXPECT_TRUE(sendFinished) << "send waited for the receiver";
    EXPECT_EQ(4, sent.get());
    EXPECT_EQ(4, received.get());
    echo.join();
    EXPECT_EQ("ping", text(buffer, 4));
}

// ---- operations without a socket ---------------------------------------------------------------

TEST(SockClosedSocket, SendRecvAndRecvAnyAnswerMinusOneWithTheirOwnCodes) {
    uint8_t buffer[8] = {};
    const struct {
        const char* name;
        std::function<int32_t(SockBase&)> call;
        int32_t code;
    } cases[] = {
        {"send", [&](SockBase& s) { return s.send(buffer, 8, NO_LIMIT); }, SOCK_ERR_SEND_NO_SOCKET},
        {"recv", [&](SockBase& s) { return s.recv(buffer, 8, NO_LIMIT); }, SOCK_ERR_RECV_NO_SOCKET},
        {"recvAny", [&](SockBase& s) { return s.recvAny(buffer, 8); }, SOCK_ERR_RECV_ANY_NO_SOCKET},
    };
    // Each call gets a fresh SockBase that never made a socket, and each operation is expected to
    // answer -1 with its own code.
    for (const auto& c : cases) {
        SockBase sock;
        EXPECT_EQ(-1, c.call(sock)) << c.name;
        EXPECT_EQ(c.code, sock.getError()) << c.name;
    }
}

TEST(SockClosedSocket, WaitsAnswerFalseAndRecordNothing) {
    SockBase sock;
    // Waits without a socket answer false and, unlike send or recv, record nothing.
    EXPECT_FALSE(sock.waitForWriteData(10));
    EXPECT_FALSE(sock.waitForRecieveData(10));
    EXPECT_EQ(0, sock.getError());
}

// ---- waits -------------------------------------------------------------------------------------

TEST_F(SockConnected, WaitsWithANegativeLimitAnswerFalseAtOnce) {
    open();
    sendAll(peer.get(), "z");  // readable and writable: only the limit says no
    ASSERT_TRUE(readable(sock.descriptor()));
    const auto start = std::chrono::steady_clock::now();
    // -1, -1000 and INT32_MIN all answer false at once for both waits; the whole loop must take
    // under a second and record no code.
    for (const int32_t limit : {-1, -1000, INT32_MIN}) {
        EXPECT_FALSE(sock.waitForWriteData(limit)) << limit;
        EXPECT_FALSE(sock.waitForRecieveData(limit)) << limit;
    }
    EXPECT_LT(millisSince(start), 1000);
    EXPECT_EQ(0, sock.getError());
}

TEST_F(SockConnected, ReadWaitTimesOutWithMinusTwentyOneAndSeesArrivingData) {
    open();
    const auto start = std::chrono::steady_clock::now();
    // With nothing sent, a 60 ms wait times out; the check of 50 ms leaves room for clock slack.
    EXPECT_FALSE(sock.waitForRecieveData(60));
    EXPECT_GE(millisSince(start), 50);
    EXPECT_EQ(SOCK_ERR_READ_WAIT, sock.getError());

    sock.clearError();
    std::thread later([this] {
        Sleep(30);
        sendAll(peer.get(), "q");
    });
    // Data arrives about 30 ms into a 5000 ms wait, so the wait answers true long before its
    // limit.
    EXPECT_TRUE(sock.waitForRecieveData(5000));
    later.join();
    EXPECT_TRUE(sock.waitForWriteData(0)) << "a limit of 0 only looks";
    EXPECT_EQ(0, sock.getError());
}

TEST(SockWaits, AWaitThatItselfFailsRecordsNothing) {
    ProbeSock sock;
    // The system wait fails on a descriptor the process does not hold; the wait answers false
    // without recording a code.
    sock.plantDescriptor(NOT_OPEN);
    EXPECT_FALSE(sock.waitForWriteData(10));
    EXPECT_FALSE(sock.waitForRecieveData(10));
    EXPECT_EQ(0, sock.getError());
    // Puts the object back to no descriptor before its destructor runs.
    sock.plantDescriptor(NO_SOCKET);
}

// ---- the error code ----------------------------------------------------------------------------

TEST(SockErrorCode, TheFirstCodeSticksUntilCleared) {
    SockBase sock;
    uint8_t byte = 0;
    // Both calls fail without a socket, but only the first code, SOCK_ERR_SEND_NO_SOCKET, is kept;
    // the later setError(SOCK_ERR_CONNECT) is ignored too.
    sock.send(&byte, 1, NO_LIMIT);
    sock.recv(&byte, 1, NO_LIMIT);
    EXPECT_EQ(SOCK_ERR_SEND_NO_SOCKET, sock.getError());
    sock.setError(SOCK_ERR_CONNECT);
    EXPECT_EQ(SOCK_ERR_SEND_NO_SOCKET, sock.getError());
    sock.clearError();
    EXPECT_EQ(0, sock.getError());
    sock.recvAny(&byte, 1);
    EXPECT_EQ(SOCK_ERR_RECV_ANY_NO_SOCKET, sock.getError());
    // setError(0) clears, like clearError, and a non-zero code is only taken once the code is 0.
    sock.setError(0);
    EXPECT_EQ(0, sock.getError());
    sock.setError(SOCK_ERR_CONNECT);
    EXPECT_EQ(SOCK_ERR_CONNECT, sock.getError());
}

TEST_F(SockConnected, SuccessfulOperationsLeaveAnEarlierCodeInPlace) {
    sock.setError(SOCK_ERR_HOSTNAME);
    // create clears the planted code; the code planted again afterwards survives a successful
    // connect_s, send and recv.
    ASSERT_TRUE(sock.create(0, listener.port(), "127.0.0.1", false, 6, SOCK_STREAM));
    EXPECT_EQ(0, sock.getError()) << "create clears";
    sock.setError(SOCK_ERR_HOSTNAME);
    ASSERT_TRUE(sock.connect_s());
    peer = listener.accept();
    EXPECT_EQ(1, sock.send(buffer, 1, NO_LIMIT));
    sendAll(peer.get(), "r");
    EXPECT_EQ(1, sock.recv(buffer, 1, NO_LIMIT));
    EXPECT_EQ(SOCK_ERR_HOSTNAME, sock.getError());
}

// ---- operations that use others of the same object ---------------------------------------------

class CountingSock : public ProbeSock {
public:
    // Each override counts how often the base calls that operation on itself, then forwards to
    // SockBase, so behaviour is unchanged.
    bool close() override {
        ++closes;
        return SockBase::close();
    }
    void setError(int32_t code) override {
        ++setErrors;
        SockBase::setError(code);
    }
    bool isAlive() override {
        ++aliveChecks;
        return SockBase::isAlive();
    }
    bool waitForWriteData(int32_t limitMs) override {
        ++writeWaits;
        lastWriteLimit = limitMs;
        return SockBase::waitForWriteData(limitMs);
    }
    int closes = 0;
    int setErrors = 0;
    int aliveChecks = 0;
    int writeWaits = 0;
    int32_t lastWriteLimit = 0;
};

// The counts show which internal steps go through the virtual calls: create calls close and
// setError, each of the four state queries calls isAlive once, and send calls the write wait with
// its limit.
TEST(SockSelfCalls, GoThroughTheVirtualOperations) {
    Listener listener;
    CountingSock sock;
    sock.clearError();
    EXPECT_EQ(1, sock.setErrors) << "clearError is setError(0)";

    ASSERT_TRUE(sock.create(0, listener.port(), "127.0.0.1", false, 6, SOCK_STREAM));
    EXPECT_EQ(1, sock.closes) << "create closes first";
    EXPECT_EQ(2, sock.setErrors) << "and clears the code";
    ASSERT_TRUE(sock.connect_s());
    Fd peer = listener.accept();

    sock.bonnected();
    sock.binded();
    sock.listened();
    sock.accepted();
    EXPECT_EQ(4, sock.aliveChecks);

    uint8_t buffer[4] = {};
    EXPECT_EQ(4, sock.send(buffer, 4, 1500));
    EXPECT_EQ(1, sock.writeWaits);
    EXPECT_EQ(1500, sock.lastWriteLimit);
    EXPECT_EQ(4, sock.send(buffer, 4, NO_LIMIT));
    // NO_LIMIT reaches the wait as -1, and a negative limit makes the wait answer false at once;
    // send still goes ahead, as the NeverWritable test shows.
    EXPECT_EQ(-1, sock.lastWriteLimit) << "the limit goes to the wait as a signed number";

    peer.reset();
    EXPECT_EQ(0, sock.recv(buffer, 4, NO_LIMIT));
    EXPECT_EQ(2, sock.closes) << "the peer's close closes the socket";
    // The peer's close goes through the overridden close, while the short-receive code is stored
    // without calling setError, so the count stays at 2.
    EXPECT_EQ(2, sock.setErrors) << "failures are recorded without setError";
}

class NeverWritable : public SockBase {
public:
    // The wait always says no and, unlike the base wait, records nothing, so the data still going
    // out with code 0 shows send does not depend on the wait's answer.
    bool waitForWriteData(int32_t) override { return false; }
};

TEST(SockSelfCalls, SendIsMadeWhateverTheWriteWaitAnswers) {
    Listener listener;
    NeverWritable sock;
    Fd peer = connectSock(sock, listener);
    EXPECT_EQ(4, sock.send(reinterpret_cast<const uint8_t*>("sent"), 4, 100));
    sock.close();
    EXPECT_EQ("sent", readUntilClose(peer.get()));
    EXPECT_EQ(0, sock.getError());
}

// ---- destructor --------------------------------------------------------------------------------

std::string lastLogLine() {
    // Keeps only the last line read; a file that is missing or empty gives an empty string.
    std::ifstream file("/tmp/1C_qv.log", std::ios::binary);
    std::string line;
    std::string last;
    while (std::getline(file, line)) {
        last = line;
    }
    return last;
}

bool endsWith(const std::string& text, const std::string& tail) {
    // The size check comes first so that size minus tail size cannot wrap around for a short text.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The destructor is expected to write a log line ending in a tab and "start delete sock", even for
// an object that never opened. For a connected one it also closes the socket, which the peer sees.
TEST(SockDestructor, LogsAndClosesTheSocket) {
    { SockBase neverOpened; }
    EXPECT_TRUE(endsWith(lastLogLine(), "\tstart delete sock")) << lastLogLine();

    Listener listener;
    Fd peer;
    {
        auto sock = std::make_unique<SockBase>();
        peer = connectSock(*sock, listener);
    }
    EXPECT_TRUE(peerClosed(peer.get()));
    EXPECT_TRUE(endsWith(lastLogLine(), "\tstart delete sock")) << lastLogLine();
}

}  // namespace

// A host may install signal handlers without SA_RESTART: a signal that interrupts a blocking
// receive or a wait must not count as a failure of the connection.
namespace {
// Counts SIGUSR1 deliveries; reset before each pass of the test.
std::atomic<int> interruptions{0};
void countInterruption(int) { interruptions.fetch_add(1); }

// Installs the counting handler for SIGUSR1 on construction and restores the previous action on
// destruction, keeping the change within one test.
struct InterruptingSignal {
    InterruptingSignal() {
        struct sigaction action{};
        action.sa_handler = countInterruption;
        action.sa_flags = 0;  // no SA_RESTART: blocking calls return EINTR
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGUSR1, &action, &previous);
    }
    ~InterruptingSignal() { ::sigaction(SIGUSR1, &previous, nullptr); }
    struct sigaction previous{};
};
}  // namespace

TEST_F(SockConnected, SignalsDuringABlockingReceiveOrWaitAreNotFailures) {
    open();
    InterruptingSignal signal;
    // pthread_kill targets this thread, so each signal lands on the thread blocked in recv or the
    // wait and interrupts that call.
    const pthread_t receiver = ::pthread_self();
    for (const bool viaWait : {false, true}) {
        SCOPED_TRACE(viaWait ? "waitForRecieveData" : "recv");
        interruptions = 0;
        // Five signals 20 ms apart, then after another 20 ms the five bytes that let the blocked
        // call finish.
        std::thread interrupter([&] {
            for (int i = 0; i < 5; ++i) {
                Sleep(20);
                ::pthread_kill(receiver, SIGUSR1);
            }
            Sleep(20);
            sendAll(peer.get(), "late!");
        });
        if (viaWait) {
            EXPECT_TRUE(sock.waitForRecieveData(5000));
            EXPECT_EQ(5, sock.recv(buffer, 5, NO_LIMIT));
        } else {
            EXPECT_EQ(5, sock.recv(buffer, 5, NO_LIMIT));
        }
        interrupter.join();
        // All five signals were handled while the call was blocked, yet it still returned the data
        // with no code and the socket still connected.
        EXPECT_EQ(5, interruptions.load());
        EXPECT_EQ("late!", text(buffer, 5));
        EXPECT_EQ(0, sock.getError());
        EXPECT_TRUE(sock.bonnected());
    }
}
