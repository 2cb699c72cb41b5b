// The socket class as a server, and its host-name operations: bind_s, listen_s, accept_s,
// setSockOpt, getSockName, getHostName, getHostInformation and getDomainName.
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "SockBase.h"
#include "SockTestSupport.h"

namespace {

using namespace socktest;

// A listening SockBase on 127.0.0.1 at an ephemeral port.
struct ServerSock {
    // Port 0 in create lets bind_s take an ephemeral port. The port is read back from the
    // descriptor with getsockname, so it does not rely on the object's getSockName. With
    // nonBlocking, the listener's accept does not wait, which the retry tests use.
    explicit ServerSock(bool nonBlocking = false) {
        EXPECT_TRUE(sock.create(0, 0, "127.0.0.1", nonBlocking, 6, SOCK_STREAM));
        EXPECT_TRUE(sock.bind_s());
        EXPECT_TRUE(sock.listen_s(4));
        port = localPort(sock.descriptor());
    }
    ProbeSock sock;
    uint16_t port = 0;
};

// ---- bind_s, listen_s, accept_s ----------------------------------------------------------------

TEST(SockServer, BindListenAndAcceptAConnection) {
    ProbeSock server;
    ASSERT_TRUE(server.create(0, 0, "127.0.0.1", false, 6, SOCK_STREAM));
    ASSERT_TRUE(server.bind_s());
    EXPECT_TRUE(server.binded());
    EXPECT_FALSE(server.listened());
    EXPECT_TRUE(server.getSockName());
    // sin_port is in network byte order, so ntohs turns it into the number that connectTo expects.
    const uint16_t port = ntohs(server.address().sin_port);
    EXPECT_NE(0, port) << "getSockName wrote the bound port";
    EXPECT_EQ("127.0.0.1", dotted(server.address()));

    // After listen_s the object reports listened and no longer binded, so the two flags mark
    // successive states rather than adding up.
    ASSERT_TRUE(server.listen_s(4));
    EXPECT_TRUE(server.listened());
    EXPECT_FALSE(server.binded());
    EXPECT_TRUE(server.isCreated()) << "listen_s leaves created as it was";

    Fd client = connectTo(port);
    ProbeSock conn;
    // accept_s takes the listener's descriptor, not a SockBase. conn never called create, so its
    // created flag stays false although it now holds a connected socket.
    ASSERT_TRUE(conn.accept_s(server.descriptor()));
    EXPECT_TRUE(conn.accepted());
    EXPECT_FALSE(conn.bonnected());
    EXPECT_FALSE(conn.isCreated());
    EXPECT_EQ(4, conn.state());
    EXPECT_EQ("127.0.0.1", dotted(conn.address()));
    // For an accepted object, address() holds the peer's address: its port equals the client's own
    // local port.
    EXPECT_EQ(localPort(client.get()), ntohs(conn.address().sin_port)) << "the peer's address";

    // An accepted object refuses connect_s and bind_s without recording an error or dropping the
    // connection.
    EXPECT_FALSE(conn.connect_s());
    EXPECT_FALSE(conn.bind_s());
    EXPECT_TRUE(conn.accepted()) << "both refuse without touching the connection";
    EXPECT_EQ(0, conn.getError());

    uint8_t buffer[8] = {};
    EXPECT_EQ(3, conn.send(reinterpret_cast<const uint8_t*>("abc"), 3, NO_LIMIT));
    char got[3] = {};
    // MSG_WAITALL makes this plain recv wait for all three bytes even if they arrive in parts.
    ASSERT_EQ(3, ::recv(client.get(), got, 3, MSG_WAITALL));
    EXPECT_EQ("abc", std::string(got, 3));
    sendAll(client.get(), "defg");
    EXPECT_EQ(4, conn.recv(buffer, 4, NO_LIMIT));
    EXPECT_EQ("defg", std::string(reinterpret_cast<char*>(buffer), 4));
    EXPECT_TRUE(server.listened()) << "the listener goes on listening";
}

// conn first holds a connection to a second listener. accept_s must close that socket before
// taking the new one, so the old peer reads end of file.
TEST(SockServer, AcceptClosesTheObjectsOwnSocketFirst) {
    ServerSock server;
    Listener other;
    SockBase conn;
    Fd oldPeer = connectSock(conn, other);
    Fd client = connectTo(server.port);
    ASSERT_TRUE(conn.accept_s(server.sock.descriptor()));
    EXPECT_TRUE(peerClosed(oldPeer.get()));
    EXPECT_TRUE(conn.accepted());
}

// With NO_SOCKET as the listener, accept_s fails before closing anything, so the existing
// connection survives and getError stays 0.
TEST(SockServer, AcceptOfNoDescriptorLeavesTheOwnSocketOpen) {
    Listener listener;
    SockBase conn;
    Fd peer = connectSock(conn, listener);
    EXPECT_FALSE(conn.accept_s(NO_SOCKET));
    EXPECT_TRUE(conn.bonnected());
    EXPECT_EQ(0, conn.getError());
}

// Runs an operation of sock that keeps failing under a limit of 200 ms: it must give up once the
// limit has passed (well before the default 3000 ms), record code and leave the object closed.
void expectGivesUpAtTheLimit(SockBase& sock, const std::function<bool()>& operation, int32_t code) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(operation());
    const int64_t took = millisSince(start);
    // 190 rather than 200 leaves room for timer granularity. The upper bound of 2500 ms stays
    // below the 3000 ms default, so using the wrong limit would fail here.
    EXPECT_GE(took, 190);
    EXPECT_LT(took, 2500);
    EXPECT_EQ(code, sock.getError());
    EXPECT_FALSE(sock.isAlive());
}

TEST(SockServer, AcceptOnANonBlockingListenerRetriesUntilTheLimitThenMinusSeven) {
    ServerSock server(true);
    SockBase conn;
    // The third value is the accept limit. With no client, every non-blocking try finds no
    // connection until 200 ms have passed.
    conn.setSockTimeout(3000, 3000, 200);
    expectGivesUpAtTheLimit(conn, [&] { return conn.accept_s(server.sock.descriptor()); },
                            SOCK_ERR_ACCEPT);
}

TEST(SockServer, AcceptOnANonBlockingListenerTakesAConnectionThatArrivesInTime) {
    ServerSock server(true);
    SockBase conn;
    conn.setSockTimeout(3000, 3000, 2000);
    Fd client;
    // The client arrives 50 ms after accept_s starts, well inside the 2000 ms limit, so the retry
    // loop must pick it up rather than fail on the first empty try.
    std::thread later([&] {
        Sleep(50);
        client = connectTo(server.port);
    });
    EXPECT_TRUE(conn.accept_s(server.sock.descriptor()));
    // The thread is joined after accept_s returns, so the write to client has finished before it
    // is read or destroyed; a joinable std::thread would terminate on destruction.
    later.join();
    EXPECT_TRUE(conn.accepted());
    EXPECT_EQ(0, conn.getError());
}

// The socket was created but never listened, so accept fails in a way that is not retried. The
// call returns far below the 2000 ms limit and still records SOCK_ERR_ACCEPT and closes conn.
TEST(SockServer, AcceptOnASocketThatDoesNotListenFailsAtOnce) {
    SockBase notListening;
    ASSERT_TRUE(notListening.create(0, 0, "127.0.0.1", false, 6, SOCK_STREAM));
    SockBase conn;
    conn.setSockTimeout(3000, 3000, 2000);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(conn.accept_s(notListening.descriptor()));
    EXPECT_LT(millisSince(start), 1500);
    EXPECT_EQ(SOCK_ERR_ACCEPT, conn.getError());
    EXPECT_FALSE(conn.isAlive());
}

TEST(SockServer, BindOnAPortInUseRetriesUntilTheLimitThenMinusSixAndCloses) {
    Listener taken;
    SockBase sock;
    // The port is held by taken, so each bind try fails. The second timeout value, 200 ms, bounds
    // the retries.
    ASSERT_TRUE(sock.create(0, taken.port(), "127.0.0.1", false, 6, SOCK_STREAM));
    sock.setSockTimeout(3000, 200, 3000);
    expectGivesUpAtTheLimit(sock, [&] { return sock.bind_s(); }, SOCK_ERR_BIND);
}

// Without create there is no descriptor: bind_s answers false before anything is recorded.
TEST(SockServer, BindWithoutCreateAnswersFalseAndRecordsNothing) {
    SockBase sock;
    EXPECT_FALSE(sock.bind_s());
    EXPECT_EQ(0, sock.getError());
}

TEST(SockServer, ListenWithoutASocketOrOnADatagramSocket) {
    SockBase sock;
    EXPECT_FALSE(sock.listen_s(4));
    EXPECT_EQ(0, sock.getError());

    // A datagram socket has a descriptor, so listen_s reaches the system call, which refuses it.
    // The error is recorded, but the descriptor stays open.
    ASSERT_TRUE(sock.create(0, 0, "127.0.0.1", false, 17, SOCK_DGRAM));
    EXPECT_FALSE(sock.listen_s(4));
    EXPECT_EQ(SOCK_ERR_LISTEN, sock.getError());
    EXPECT_TRUE(sock.isAlive()) << "a failed listen leaves the socket open";
    EXPECT_FALSE(sock.listened());
}

// ---- setSockOpt, getSockName -------------------------------------------------------------------

TEST(SockOptions, SetSockOptSetsOrRecordsMinusTwo) {
    SockBase sock;
    const int on = 1;
    EXPECT_FALSE(sock.setSockOpt(SOL_SOCKET, SO_REUSEADDR, &on, sizeof on));
    EXPECT_EQ(0, sock.getError()) << "no socket: nothing recorded";

    ASSERT_TRUE(sock.create(0, 0, "127.0.0.1", false, 6, SOCK_STREAM));
    EXPECT_TRUE(sock.setSockOpt(SOL_SOCKET, SO_REUSEADDR, &on, sizeof on));
    int value = 0;
    socklen_t length = sizeof value;
    ASSERT_EQ(0, ::getsockopt(sock.descriptor(), SOL_SOCKET, SO_REUSEADDR, &value, &length));
    EXPECT_NE(0, value);
    EXPECT_EQ(0, sock.getError());

    // An option length of 0 is refused by the system call, which drives the error path while the
    // socket stays open.
    EXPECT_FALSE(sock.setSockOpt(SOL_SOCKET, SO_REUSEADDR, &on, 0));
    EXPECT_EQ(SOCK_ERR_SETSOCKOPT, sock.getError());
    EXPECT_TRUE(sock.isAlive());
}

TEST(SockOptions, GetSockNameAnswersTrueAlsoWhenTheQueryFails) {
    ProbeSock sock;
    EXPECT_FALSE(sock.getSockName());
    EXPECT_EQ(0, sock.getError());

    int pipeEnds[2] = {-1, -1};
    ASSERT_EQ(0, ::pipe(pipeEnds));
    Fd writeEnd(pipeEnds[1]);
    // A pipe's read end is a valid descriptor that is not a socket, so the name query fails.
    // getSockName still answers true and records SOCK_ERR_GETSOCKNAME. writeEnd closes the other
    // end.
    sock.plantDescriptor(pipeEnds[0]);  // not a socket; the object closes it
    EXPECT_TRUE(sock.getSockName());
    EXPECT_EQ(SOCK_ERR_GETSOCKNAME, sock.getError());
    EXPECT_TRUE(sock.isAlive());
}

// ---- host names --------------------------------------------------------------------------------

// Whether the hosts file maps this name, so that looking it up stays on the machine.
bool inHostsFile(const std::string& name) {
    // Each line is cut at '#' to drop comments. The first field is the address, and only the later
    // fields, names and aliases, are compared. A missing file yields no lines and false.
    std::ifstream hosts("/etc/hosts");
    std::string line;
    while (std::getline(hosts, line)) {
        std::istringstream fields(line.substr(0, line.find('#')));
        std::string field;
        fields >> field;  // the address
        while (fields >> field) {
            if (field == name) {
                return true;
            }
        }
    }
    return false;
}

std::string ownHostName() {
    // gethostname need not terminate a truncated name; passing size minus one into a zeroed array
    // keeps a terminator.
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

std::string firstAddress(const hostent* entry) {
    in_addr address{};
    std::memcpy(&address, entry->h_addr_list[0], sizeof address);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

TEST(SockHostNames, GetHostName) {
    SockBase sock;
    EXPECT_FALSE(sock.getHostName(nullptr, 256));
    EXPECT_EQ(0, sock.getError());

    char name[256] = {};
    EXPECT_TRUE(sock.getHostName(name, sizeof name));
    EXPECT_EQ(ownHostName(), std::string(name));
    EXPECT_EQ(0, sock.getError());

    ASSERT_GT(ownHostName().size(), 1u);
    char tooSmall[1] = {};
    EXPECT_FALSE(sock.getHostName(tooSmall, sizeof tooSmall));
    EXPECT_EQ(SOCK_ERR_HOSTNAME, sock.getError());
}

TEST(SockHostNames, GetHostInformationLooksUpNamesAndAddresses) {
    SockBase sock;
    const hostent* entry = sock.getHostInformation("localhost");
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ("127.0.0.1", firstAddress(entry));

    // Not an address for inet_addr, so it goes to the lookup by name, which reads it as numbers.
    entry = sock.getHostInformation("255.255.255.255");
    ASSERT_NE(nullptr, entry);
    EXPECT_STREQ("255.255.255.255", entry->h_name);

    // 256 is out of range for an octet. The test expects both the address parse and the name
    // lookup to refuse it, recording SOCK_ERR_HOST_INFO.
    EXPECT_EQ(nullptr, sock.getHostInformation("256.1.1.1"));
    EXPECT_EQ(SOCK_ERR_HOST_INFO, sock.getError());

    // The reverse lookup gives localhost only where the hosts file maps it, so the test skips
    // rather than depend on outside resolvers.
    if (!inHostsFile("localhost")) {
        GTEST_SKIP() << "the hosts file does not map 127.0.0.1";
    }
    entry = sock.getHostInformation("127.0.0.1");  // by address
    ASSERT_NE(nullptr, entry);
    EXPECT_STREQ("localhost", entry->h_name);
}

TEST(SockHostNames, GetHostInformationOfTheOwnHost) {
    const std::string own = ownHostName();
    if (!inHostsFile(own)) {
        GTEST_SKIP() << "the hosts file does not map " << own;
    }
    SockBase sock;
    // A null name makes getHostInformation look up the own host name. The skip above keeps that
    // lookup on the machine.
    const hostent* entry = sock.getHostInformation(nullptr);
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(0, sock.getError());
    EXPECT_NE(nullptr, sock.getDomainName());
}

// Answers a fixed text for the own host name, and counts the calls of the operations that
// getHostInformation and getDomainName use.
class NamedSock : public SockBase {
public:
    NamedSock(const char* name, bool succeed) : name_(name), succeed_(succeed) {}
    // strncpy copies at most size minus 1 bytes and pads with zeros, so names shorter than the
    // buffer end terminated. succeed_ set to false reports failure even though the buffer now
    // holds the name.
    bool getHostName(char* buffer, int32_t size) override {
        ++hostNameReads;
        std::strncpy(buffer, name_, static_cast<size_t>(size) - 1);
        return succeed_;
    }
    hostent* getHostInformation(const char* name) override {
        ++informationCalls;
        return SockBase::getHostInformation(name);
    }
    int hostNameReads = 0;
    int informationCalls = 0;

private:
    const char* name_;
    bool succeed_;
};

TEST(SockHostNames, TheOwnHostNameIsReadOncePerObjectEvenWhenTheReadFailed) {
    // The first call fails because the read reported failure. The second reuses the text already
    // in the object's buffer, so the lookup succeeds while hostNameReads stays 1.
    NamedSock sock("255.255.255.255", false);
    EXPECT_EQ(nullptr, sock.getHostInformation(nullptr)) << "the read failed";
    const hostent* entry = sock.getHostInformation(nullptr);
    ASSERT_NE(nullptr, entry) << "later calls use the text in the buffer";
    EXPECT_STREQ("255.255.255.255", entry->h_name);
    EXPECT_EQ(1, sock.hostNameReads);
}

TEST(SockHostNames, GetDomainNameIsWorkedOutOncePerObject) {
    // The expected domain is the name with one dotted part fewer. The same pointer on the second
    // call, and both counters at 1, show the work happens only on the first call.
    NamedSock sock("255.255.255.255", true);
    char* domain = sock.getDomainName();
    ASSERT_NE(nullptr, domain);
    EXPECT_STREQ("255.255.255", domain);
    EXPECT_EQ(domain, sock.getDomainName());
    EXPECT_EQ(1, sock.informationCalls);
    EXPECT_EQ(1, sock.hostNameReads);
}

TEST(SockHostNames, GetDomainNameAfterAFailedLookupAnswersNullOnceThenTheEmptyText) {
    // Here the read succeeds but the lookup fails. The first call answers null with
    // SOCK_ERR_HOST_INFO, and later calls answer one stored empty text without a new lookup.
    NamedSock sock("256.1.1.1", true);
    EXPECT_EQ(nullptr, sock.getDomainName());
    EXPECT_EQ(SOCK_ERR_HOST_INFO, sock.getError());
    const char* later = sock.getDomainName();
    ASSERT_NE(nullptr, later);
    EXPECT_STREQ("", later);
    EXPECT_EQ(later, sock.getDomainName());
    EXPECT_EQ(1, sock.informationCalls);
}

}  // namespace
