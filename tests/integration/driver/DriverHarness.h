// Harness of the driver's integration tests: the built library loaded into the test host, one
// component object set up the way the platform sets it up, the terminal simulator on
// 127.0.0.N:9004 and the stand-in bridge program first on the search path.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "TerminalSim.h"
#include "qvhost/TestHost.h"

namespace driver_test {

using termsim::Action;
using termsim::Bytes;
using qvhost::Params;
using qvhost::Variant;

enum Method : long {
    kGetVersion = 0,
    kGetDescription,
    kGetLastError,
    kGetParameters,
    kSetParameter,
    kOpen,
    kClose,
    kDeviceTest,
    kGetAdditionalActions,
    kDoAdditionalAction,
    kUploadTable,
    kDownloadTable,
    kDownloadTableEx,
    kClearTable,
};

// The English name of a method number (0..13), as the log writes it.
const char* methodName(long num);
// The parameter count the host hands over for a method (0..13).
long paramCount(long num);

inline constexpr char kTestPassed[] = "Устройство найдено и получен отклик";
inline constexpr char kTestFailed[] = "Ошибка подключения, устройство не отвечает";
inline constexpr char kEquipmentType[] = "ТерминалСбораДанных";
inline constexpr std::uint16_t kPort = 9004;
// A loopback address on which no terminal listens.
inline constexpr int kNobody = 39;

std::string loopback(int n);

// Log patterns: literal text with three placeholders.  "{ptr}" stands for a pointer as the Linux
// library writes it ("0", or "0x" and lower-case hexadecimal digits), "{int}" for a signed
// decimal number, "{any}" for any text (matched up to the next literal part).
bool lineMatches(std::string_view pattern, std::string_view line);
// The whole list of lines against the whole list of patterns, in order.
::testing::AssertionResult logIs(const std::vector<std::string>& got,
                                 const std::vector<std::string>& patterns);
// Whether some line matches the pattern.
bool logHas(const std::vector<std::string>& got, std::string_view pattern);
std::string printable(std::string_view line);

// Lines that recur in the expected logs.
std::vector<std::string> callStart(long num);
std::string callEnd(long num);
// The entry line of one exchange.
std::string sendCommandLine(unsigned size, bool withData, bool withReply);
std::string doErrorLine(long long code, int line, int socketError);
// Concatenation of pattern lists.
std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts);

// A request frame as it must appear on the wire.
Bytes frame(std::uint8_t code, std::string_view data = {});
Bytes concat(std::initializer_list<Bytes> parts);
std::string hex(const Bytes& bytes);

// What one CallAsFunc did.
struct Call {
    bool answer = false;  // CallAsFunc's own boolean
    tVariant result{};    // the result variant afterwards
    std::vector<std::string> log;  // the log messages written during the call
};

bool isBool(const tVariant& v, bool value);
bool isText(const tVariant& v, std::string_view utf8);
// The variant holds no text block: untouched, or a text without memory.
bool holdsNoText(const tVariant& v);

class DriverTest : public ::testing::Test {
protected:
    // The terminal of this fixture listens on 127.0.0.hostNumber:9004.
    explicit DriverTest(int hostNumber, bool withConnection = true);
    ~DriverTest() override;

    void SetUp() override;
    void TearDown() override;

    std::string host() const { return loopback(hostNumber_); }
    // The simulator, started on first use.
    termsim::Simulator& terminal();

    // CallAsFunc on a worker thread.  A call that has not returned within a generous limit ends
    // the simulator (which lets a blocked receive return) and fails the test.
    Call call(long num, Params& params);
    Call call(long num, tVariant* params, long count);
    // With as many empty records as the method takes.
    Call call(long num);
    Call callProc(long num, Params& params, bool* answer);

    Call setParameter(Variant name, Variant value);
    void setAddress(const std::string& address);
    // SetParameter Address with this fixture's terminal, then Open; asserts the link came up.
    void openLink();
    Call upload(std::u16string_view table, std::string_view mode);
    // DeviceTest that is to pass: answer true, result true, the passed text in [0].
    Call passingDeviceTest();
    Call download();
    // GetLastError's code; the call also clears it.
    std::int64_t takeLastError();

    // The link as the component sees it, probed with ClearTable: a closed link fails at once at
    // line 272 and sends nothing.  Changes the component's error code on a closed link.
    bool linkOpen();
    // The component's link is closed, and the simulator saw every connection end.
    void expectClosed();
    // The bridge stand-in's record: one line per run, its arguments.
    std::string bridgeRecord() const;
    // From now on the shell finds the system's own adb, not the stand-in.
    void useSystemBridge();
    // Blocks of the host's memory manager handed out since the set-up and not given back.
    std::size_t newBlocks() const { return memory.outstanding() - setUpBlocks_; }

    const int hostNumber_;
    const bool withConnection_;
    std::string workDir_;
    std::string recordPath_;
    std::string systemPath_;  // the search path without the stand-in's folder
    std::size_t setUpBlocks_ = 0;
    qvhost::Library library;
    qvhost::MemoryManager memory;
    qvhost::Connection connection;
    std::unique_ptr<qvhost::Component> component;
    std::unique_ptr<termsim::Simulator> sim;
    qvhost::LogReader logReader;
};

inline constexpr std::chrono::seconds kCallLimit{60};
inline constexpr std::chrono::seconds kWaitLimit{10};

}  // namespace driver_test
