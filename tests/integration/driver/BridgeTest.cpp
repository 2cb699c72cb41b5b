// The Android Debug Bridge around the device link: the three commands before a "USB" connect, the
// address forms that run no bridge, the shutdown's "kill-server" once per object, with the
// stand-in program and with the system's own adb.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "DriverHarness.h"

namespace driver_test {
namespace {

const std::string kUsbCommands = "start-server\nforward --remove-all\nforward tcp:9004 tcp:9004\n";

// The bridge tests use the terminal on 127.0.0.1:9004, where "USB" connects.
class DriverBridge : public DriverTest {
protected:
    DriverBridge() : DriverTest(1) {}

    std::vector<std::string> openLines(const std::string& address,
                                       std::vector<std::string> bridge = {}) {
        return join({callStart(kOpen), {"12CAddInNative->open"}, bridge,
                     {"creating socket at address: " + address, callEnd(kOpen)}});
    }

    // SetParameter Address "USB" and an Open that is to connect.
    Call openUsb() {
        terminal();
        setAddress("USB");
        const Call c = call(kOpen);
        EXPECT_TRUE(c.answer);
        EXPECT_TRUE(isBool(c.result, true)) << qvhost::describe(c.result);
        return c;
    }

    std::vector<std::string> doneLog() {
        logReader.mark();
        component->done();
        return logReader.messages();
    }
};

std::string bridgeFailure(const std::string& arguments, int status) {
    return "adb " + arguments + " ERROR exec adb result: " + std::to_string(status) +
           ", commad: adb " + arguments;
}

TEST_F(DriverBridge, UsbRunsTheThreeCommandsThenConnectsToLoopback) {
    const Call c = openUsb();
    EXPECT_TRUE(logIs(c.log, openLines("127.0.0.1")));
    EXPECT_EQ(bridgeRecord(), kUsbCommands);
    EXPECT_TRUE(terminal().waitConnections(1, kWaitLimit));

    // An open link runs no bridge: not for Open, not for the DeviceTest that uses it.
    EXPECT_TRUE(isBool(call(kOpen).result, true));
    passingDeviceTest();
    EXPECT_EQ(bridgeRecord(), kUsbCommands);
    // DeviceTest closed it: the next one sets the forward up again.
    passingDeviceTest();
    EXPECT_EQ(bridgeRecord(), kUsbCommands + kUsbCommands);
    EXPECT_EQ(terminal().connectionCount(), 2u);
}

TEST_F(DriverBridge, FailingBridgeCommandsAreLoggedAndOpenGoesOn) {
    const std::pair<const char*, int> statuses[] = {{"1", 256}, {"3", 768}};
    terminal();
    setAddress("USB");
    for (const auto& [exitCode, status] : statuses) {
        SCOPED_TRACE(exitCode);
        setenv("QVADB_STATUS", exitCode, 1);
        const Call c = call(kOpen);
        EXPECT_TRUE(isBool(c.result, true));
        EXPECT_TRUE(logIs(c.log, openLines("127.0.0.1",
                                           {bridgeFailure("start-server", status),
                                            bridgeFailure("forward --remove-all", status),
                                            bridgeFailure("forward tcp:9004 tcp:9004", status)})));
        ASSERT_TRUE(call(kClose).answer);
    }
    EXPECT_EQ(bridgeRecord(), kUsbCommands + kUsbCommands);
    EXPECT_EQ(terminal().connectionCount(), 2u);
}

TEST_F(DriverBridge, OtherAddressFormsRunNoBridge) {
    const std::string names[] = {"usb", "Usb", "uSB", "USB ", " USB", "U SB", "USB\t", "USB1"};
    for (const std::string& name : names) {
        SCOPED_TRACE("address '" + printable(name) + "'");
        setAddress(name);
        const Call c = call(kOpen);
        EXPECT_TRUE(c.answer);
        EXPECT_TRUE(isBool(c.result, false));
        EXPECT_TRUE(logIs(c.log, join({callStart(kOpen),
                                       {"12CAddInNative->open", "creating socket at address: " + name,
                                        "error create socket: -1, WSA :0", callEnd(kOpen)}})));
    }
    EXPECT_EQ(bridgeRecord(), "");
}

// Before any SetParameter the address is empty: the socket gets the any-address, which on Linux
// reaches the terminal on 127.0.0.1.
TEST_F(DriverBridge, EmptyAddressConnectsToTheAnyAddressWithoutBridge) {
    terminal();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        if (round == 1) setAddress("");
        const Call c = call(kOpen);
        EXPECT_TRUE(isBool(c.result, true));
        EXPECT_TRUE(logIs(c.log, openLines("")));
        ASSERT_TRUE(call(kClose).answer);
    }
    EXPECT_TRUE(terminal().waitConnections(2, kWaitLimit));
    EXPECT_EQ(bridgeRecord(), "");
}

TEST_F(DriverBridge, DottedLoopbackAddressRunsNoBridge) {
    terminal();
    setAddress("127.0.0.1");
    EXPECT_TRUE(logIs(call(kOpen).log, openLines("127.0.0.1")));
    EXPECT_EQ(bridgeRecord(), "");
}

TEST_F(DriverBridge, DoneClosesTheLinkAndStopsTheBridgeOnce) {
    openUsb();

    EXPECT_TRUE(logIs(doneLog(), {"12CAddInNative->Done", "12CAddInNative->close"}));
    EXPECT_EQ(bridgeRecord(), kUsbCommands + "kill-server\n");
    EXPECT_TRUE(terminal().waitEnded(1, kWaitLimit));

    EXPECT_TRUE(logIs(doneLog(), {"12CAddInNative->Done", "already done"}));
    logReader.mark();
    EXPECT_EQ(component->destroy(), 0);
    EXPECT_TRUE(logIs(logReader.messages(),
                      {"DestroyObject*pIntf={ptr}", "12CAddInNative->~CAddInNative",
                       "12CAddInNative->Done", "already done", "start delete sock"}));
    EXPECT_EQ(bridgeRecord(), kUsbCommands + "kill-server\n");
}

TEST_F(DriverBridge, OpenAfterDoneSetsTheForwardUpAgain) {
    openUsb();
    doneLog();
    const Call c = call(kOpen);
    EXPECT_TRUE(isBool(c.result, true));
    EXPECT_TRUE(logIs(c.log, openLines("127.0.0.1")));
    EXPECT_EQ(bridgeRecord(), kUsbCommands + "kill-server\n" + kUsbCommands);
}

// The first Done of an object stops the bridge whatever the address was, also when it never ran.
TEST_F(DriverBridge, DestroyWithoutDoneStopsTheBridge) {
    const struct {
        const char* status;
        std::vector<std::string> bridge;
    } cases[] = {
        {nullptr, {}},
        {"1", {bridgeFailure("kill-server", 256)}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.status ? k.status : "0");
        if (k.status) setenv("QVADB_STATUS", k.status, 1);
        std::remove(recordPath_.c_str());
        qvhost::Component other(library, &memory, &connection);
        ASSERT_TRUE(other.start());
        logReader.mark();
        EXPECT_EQ(other.destroy(), 0);
        EXPECT_TRUE(logIs(logReader.messages(),
                          join({{"DestroyObject*pIntf={ptr}", "12CAddInNative->~CAddInNative",
                                 "12CAddInNative->Done", "12CAddInNative->close"},
                                k.bridge,
                                {"start delete sock"}})));
        EXPECT_EQ(bridgeRecord(), "kill-server\n");
    }
}

// ---- The system's own bridge program.

bool bridgeServerListening() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(5037);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool listening =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return listening;
}

bool bridgeServerGone(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (bridgeServerListening()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

class DriverSystemBridge : public DriverBridge {
protected:
    void SetUp() override {
        ASSERT_EQ(access("/usr/bin/adb", X_OK), 0) << "adb is missing: run scripts/setup";
        if (bridgeServerListening()) GTEST_SKIP() << "a bridge server is already running";
        DriverBridge::SetUp();
        useSystemBridge();
    }
    void TearDown() override {
        DriverBridge::TearDown();
        // Whatever happened above, no bridge server started here outlives the test.
        if (bridgeServerListening() && std::system("adb kill-server") != 0) {
            ADD_FAILURE() << "the bridge server could not be stopped";
        }
    }
};

// Without a device the forward fails; the connect goes on and reaches whatever listens on
// 127.0.0.1:9004.  Done stops the bridge's server.
TEST_F(DriverSystemBridge, UsbRunsTheRealBridgeAndDoneStopsItsServer) {
    const Call c = openUsb();
    ASSERT_GE(c.log.size(), 5u);
    EXPECT_FALSE(logHas(c.log, "adb start-server ERROR{any}")) << "the server did not start";
    EXPECT_TRUE(logHas(c.log, "adb forward tcp:9004 tcp:9004 ERROR exec adb result: {int}, "
                              "commad: adb forward tcp:9004 tcp:9004"));
    EXPECT_FALSE(logHas(c.log, "{any} ERROR exec adb result: 0,{any}"));
    // The lines around the bridge's: entry, open, at most the three failures, the connect.
    const std::vector<std::string> head(c.log.begin(), c.log.begin() + 3);
    EXPECT_TRUE(logIs(head, join({callStart(kOpen), {"12CAddInNative->open"}})));
    const std::vector<std::string> tail(c.log.end() - 2, c.log.end());
    EXPECT_TRUE(logIs(tail, {"creating socket at address: 127.0.0.1", callEnd(kOpen)}));
    for (std::size_t i = 3; i + 2 < c.log.size(); ++i) {
        EXPECT_TRUE(lineMatches("adb forward {any} ERROR exec adb result: {int}, commad: adb forward {any}",
                                c.log[i]))
            << c.log[i];
    }
    EXPECT_TRUE(terminal().waitConnections(1, kWaitLimit));
    EXPECT_TRUE(bridgeServerListening()) << "start-server left no server";

    const std::vector<std::string> done = doneLog();
    EXPECT_TRUE(logIs(done, {"12CAddInNative->Done", "12CAddInNative->close"}));
    EXPECT_TRUE(bridgeServerGone(std::chrono::seconds(20))) << "kill-server left the server running";
}

}  // namespace
}  // namespace driver_test
