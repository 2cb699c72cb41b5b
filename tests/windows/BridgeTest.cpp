// The bridge files of the Windows library: unpacked by every new component into the folder of the
// user's temporary directory, run from there as processes without a window (seen through the
// stand-in bridge's record of its runs), removed by the first Done.
#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "TerminalSim.h"
#include "WinTestSupport.h"

namespace {

using namespace std::chrono_literals;
using wintest::entry;

const std::vector<std::string> kUsbOpenRuns = {"start-server", "forward --remove-all",
                                               "forward tcp:9004 tcp:9004"};

// The files the library carries, in the order of kBridgeFileNames.
std::vector<std::string> embeddedFiles() {
    std::vector<std::string> out;
    for (const char* path : {QV_BRIDGE_ADB, QV_BRIDGE_WINAPI, QV_BRIDGE_WINUSB}) {
        const auto bytes = wintest::readFile(wintest::hostPath(path));
        EXPECT_TRUE(bytes.has_value()) << path;
        out.push_back(bytes.value_or(""));
    }
    return out;
}

std::string inFolder(const std::string& folder, const char* name) { return folder + "\\" + name; }

// The failure line of a bridge command in the folder.
std::string failureLine(const std::string& folder, const std::string& arguments, const std::string& result) {
    const std::string commandLine = "\"" + inFolder(folder, "adb.exe") + "\" " + arguments;
    return commandLine + " ERROR exec adb result: " + result + ", commad: " + commandLine;
}

std::vector<std::string> bridgeFailures(const std::vector<std::string>& messages) {
    std::vector<std::string> out;
    for (const std::string& m : messages) {
        if (m.find(" ERROR exec adb result: ") != std::string::npos) out.push_back(m);
    }
    return out;
}

class WinBridge : public wintest::DllTest {
protected:
    void expectFilesAsEmbedded(const std::string& folder) {
        const std::vector<std::string> embedded = embeddedFiles();
        for (std::size_t i = 0; i < embedded.size(); ++i) {
            const auto unpacked = wintest::readFile(inFolder(folder, wintest::kBridgeFileNames[i]));
            ASSERT_TRUE(unpacked.has_value()) << wintest::kBridgeFileNames[i];
            EXPECT_TRUE(*unpacked == embedded[i])
                << wintest::kBridgeFileNames[i] << " differs: " << unpacked->size() << " bytes, "
                << embedded[i].size() << " embedded";
        }
    }
};

// File names compare without regard to case (the system writes the extension as .TMP or .tmp).
std::string lower(std::string text) {
    for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text;
}

TEST_F(WinBridge, TheFolderIsNamedAfterTheTempDirectoryAndTheNumberOne) {
    EXPECT_EQ(lower(wintest::bridgeFolder()), lower(wintest::tempDir() + "adb1.TMP"));
}

TEST_F(WinBridge, EachNewComponentUnpacksTheThreeFilesSilently) {
    const std::string folder = wintest::bridgeFolder();
    ASSERT_FALSE(wintest::exists(folder));
    make();
    ASSERT_TRUE(wintest::isDirectory(folder));
    expectFilesAsEmbedded(folder);

    // A second object finds the folder in place and writes the files again, over a changed one.
    ASSERT_TRUE(wintest::writeFile(inFolder(folder, "adbWinApi.dll"), "changed"));
    log.mark();
    IComponentBase* second = nullptr;
    ASSERT_EQ(library.GetClassObject(u"QVExchange", &second), 1);
    expectFilesAsEmbedded(folder);
    const std::vector<std::string> messages = log.messages();
    ASSERT_EQ(messages.size(), 3u);  // GetClassObject's two lines and the constructor's entry line
    EXPECT_EQ(messages[1], entry("CAddInNative"));
    EXPECT_EQ(library.DestroyObject(&second), 0);
    EXPECT_TRUE(bridge.lines() == std::vector<std::string>{"kill-server"});
}

TEST_F(WinBridge, UsbOpenRunsThreeBridgeProcessesAndDoneKillsTheServerAndRemovesTheFiles) {
    termsim::Simulator terminal("127.0.0.1", 9004);
    terminal.start();
    qvhost::Component& c = make();
    const std::string folder = wintest::bridgeFolder();
    ASSERT_TRUE(setAddress(c, "USB"));
    log.mark();
    EXPECT_TRUE(callBool(c, "Open"));
    EXPECT_EQ(bridge.lines(), kUsbOpenRuns);
    EXPECT_TRUE(log.contains("creating socket at address: 127.0.0.1"));
    EXPECT_TRUE(bridgeFailures(log.messages()).empty());
    ASSERT_TRUE(terminal.waitConnections(1, 5s));

    c.done();
    std::vector<std::string> runs = kUsbOpenRuns;
    runs.push_back("kill-server");
    EXPECT_EQ(bridge.lines(), runs);
    for (const char* name : wintest::kBridgeFileNames) {
        EXPECT_FALSE(wintest::exists(inFolder(folder, name))) << name;
    }
    // Under Wine the folder that an ended process ran in stays busy for some tens of milliseconds,
    // so Done's removal of the folder may fail there; it must be empty and removable a moment later.
    EXPECT_TRUE(wintest::removedWithin(folder, 2000ms));

    // Done works once: the second call and the destruction run no bridge command.
    log.mark();
    c.done();
    EXPECT_EQ(log.messages(), (std::vector<std::string>{entry("Done"), "already done"}));
    components.clear();
    EXPECT_EQ(bridge.lines(), runs);
}

// When no bridge process ran in the folder just before, Done removes the folder at once.
TEST_F(WinBridge, DoneRemovesTheFolderItself) {
    qvhost::Component& c = make();
    const std::string folder = wintest::bridgeFolder();
    ASSERT_TRUE(::DeleteFileA(inFolder(folder, "adb.exe").c_str()));
    c.done();
    EXPECT_FALSE(wintest::exists(folder));
}

TEST_F(WinBridge, DoneLeavesAFolderThatIsNotEmpty) {
    qvhost::Component& c = make();
    const std::string folder = wintest::bridgeFolder();
    const std::string other = inFolder(folder, "other.txt");
    ASSERT_TRUE(wintest::writeFile(other, "kept"));
    c.done();
    for (const char* name : wintest::kBridgeFileNames) {
        EXPECT_FALSE(wintest::exists(inFolder(folder, name))) << name;
    }
    EXPECT_TRUE(wintest::isDirectory(folder));
    ::DeleteFileA(other.c_str());
}

TEST_F(WinBridge, ANonZeroExitCodeIsLoggedAsASigned32BitNumber) {
    const struct {
        long long status;
        const char* logged;
    } cases[] = {
        {1, "1"},
        {-5, "-5"},
        {3221225477ll, "-1073741819"},  // 0xC0000005: the highest bit set
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.logged);
        qvhost::Component& c = make();
        bridge.exitWith(cs.status);
        log.mark();
        c.done();
        EXPECT_EQ(bridgeFailures(log.messages()),
                  (std::vector<std::string>{failureLine(wintest::bridgeFolder(), "kill-server", cs.logged)}));
        bridge.exitWith(std::nullopt);
    }
}

// The stand-in embedded by default, run as in a host's process: every bridge command fails with
// status 127, and the stand-in leaves nothing in the folder, so Done can remove it.
TEST_F(WinBridge, TheDefaultStandInFailsEveryBridgeCommandAndLeavesTheFolderEmpty) {
    termsim::Simulator terminal("127.0.0.1", 9004);
    terminal.start();
    bridge.untold();
    qvhost::Component& c = make();
    const std::string folder = wintest::bridgeFolder();
    ASSERT_TRUE(setAddress(c, "USB"));
    log.mark();
    EXPECT_TRUE(callBool(c, "Open"));  // the bridge's results are not looked at
    c.done();
    std::vector<std::string> failures;
    for (const char* arguments : {"start-server", "forward --remove-all", "forward tcp:9004 tcp:9004",
                                  "kill-server"}) {
        failures.push_back(failureLine(folder, arguments, "127"));
    }
    EXPECT_EQ(bridgeFailures(log.messages()), failures);
    EXPECT_TRUE(bridge.lines().empty());
    EXPECT_TRUE(wintest::removedWithin(folder, 2000ms));
}

TEST_F(WinBridge, AnExitCodeOfZeroLogsNothing) {
    qvhost::Component& c = make();
    log.mark();
    c.done();
    EXPECT_TRUE(bridgeFailures(log.messages()).empty());
    EXPECT_EQ(bridge.lines(), (std::vector<std::string>{"kill-server"}));
}

// A bridge that cannot start is logged with the negated system error number, and open goes on.
TEST_F(WinBridge, ABridgeThatCannotStartIsLoggedAndOpenGoesOn) {
    termsim::Simulator terminal("127.0.0.1", 9004);
    terminal.start();
    qvhost::Component& c = make();
    const std::string folder = wintest::bridgeFolder();
    ASSERT_TRUE(::DeleteFileA(inFolder(folder, "adb.exe").c_str()));
    ASSERT_TRUE(setAddress(c, "USB"));
    log.mark();
    EXPECT_TRUE(callBool(c, "Open"));
    const std::string notFound = "-" + std::to_string(ERROR_FILE_NOT_FOUND);
    std::vector<std::string> expected;
    for (const std::string& arguments : kUsbOpenRuns) {
        expected.push_back(failureLine(folder, arguments, notFound));
    }
    EXPECT_EQ(bridgeFailures(log.messages()), expected);
    EXPECT_TRUE(bridge.lines().empty());
}

TEST_F(WinBridge, TheFirstDoneRemovesTheFilesThatAnotherObjectStillNeeds) {
    termsim::Simulator terminal("127.0.0.1", 9004);
    terminal.start();
    qvhost::Component& first = make();
    qvhost::Component& second = make();
    first.done();
    bridge.clear();
    ASSERT_TRUE(setAddress(second, "USB"));
    log.mark();
    EXPECT_TRUE(callBool(second, "Open"));
    EXPECT_EQ(bridgeFailures(log.messages()).size(), 3u);
    EXPECT_TRUE(bridge.lines().empty());
}

TEST_F(WinBridge, AFileInPlaceOfTheFolderMakesEveryBridgeCommandFailToStart) {
    const std::string folder = wintest::bridgeFolder();
    ASSERT_TRUE(wintest::writeFile(folder, "not a folder"));
    qvhost::Component& c = make();
    EXPECT_FALSE(wintest::isDirectory(folder));
    log.mark();
    c.done();
    const std::vector<std::string> failures = bridgeFailures(log.messages());
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].rfind("\"" + inFolder(folder, "adb.exe") + "\" kill-server ERROR exec adb result: -", 0), 0u)
        << failures[0];
    EXPECT_TRUE(bridge.lines().empty());
    EXPECT_EQ(wintest::readFile(folder), std::optional<std::string>("not a folder"));
}

// A temporary directory whose path holds blanks: the program's path stands in quotation marks,
// so the bridge starts and receives exactly its arguments.
TEST_F(WinBridge, ATempDirectoryWithBlanksStillRunsTheBridgeWithItsArguments) {
    const std::string spaced = wintest::tempDir() + "qv temp with blanks\\";
    ::CreateDirectoryA(spaced.c_str(), nullptr);
    char saved[MAX_PATH + 1] = {};
    const DWORD savedLength = ::GetEnvironmentVariableA("TMP", saved, sizeof saved);
    ASSERT_TRUE(::SetEnvironmentVariableA("TMP", spaced.c_str()));
    const std::string folder = wintest::bridgeFolder();
    EXPECT_EQ(lower(folder), lower(spaced + "adb1.TMP"));

    termsim::Simulator terminal("127.0.0.1", 9004);
    terminal.start();
    qvhost::Component& c = make();
    expectFilesAsEmbedded(folder);
    ASSERT_TRUE(setAddress(c, "USB"));
    EXPECT_TRUE(callBool(c, "Open"));
    c.done();
    std::vector<std::string> runs = kUsbOpenRuns;
    runs.push_back("kill-server");
    EXPECT_EQ(bridge.lines(), runs);
    EXPECT_TRUE(wintest::removedWithin(folder, 2000ms));

    components.clear();
    ::DeleteFileA((spaced + "1C_qv.log").c_str());
    ::RemoveDirectoryA(spaced.c_str());
    ::SetEnvironmentVariableA("TMP", savedLength > 0 ? saved : nullptr);
}

}  // namespace
