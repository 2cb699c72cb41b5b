#include "DriverHarness.h"

#include <nss.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>

#include "AddInLibrary.h"

namespace driver_test {

namespace {

// Indexed by the Method numbers 0..13, so the order must follow the enum in the header.
const char* const kNames[14] = {
    "GetVersion",   "GetDescription", "GetLastError", "GetParameters",        "SetParameter",
    "Open",         "Close",          "DeviceTest",   "GetAdditionalActions", "DoAdditionalAction",
    "UploadTable",  "DownloadTable",  "DownloadTableEx", "ClearTable",
};
// The parameter count for each method, in the same order as kNames; call(num) sizes its empty
// Params from it, e.g. UploadTable gets 3.
const long kParams[14] = {0, 7, 1, 1, 2, 1, 1, 2, 1, 1, 3, 2, 3, 1};

bool inTable(long num) { return num >= 0 && num < 14; }

// Matches the pattern from index p against the line from index l.
bool matchFrom(std::string_view pattern, std::size_t p, std::string_view line, std::size_t l) {
    // Consumes the pattern left to right; the match holds only if the line is used up too.
    while (p < pattern.size()) {
        // "{ptr}" takes either a lone "0" (a '0' not followed by 'x') or "0x" with lower-case hex
        // digits whose first digit is not '0': "0x7f3a" matches, "0x0", "0x" and "0X1" do not.
        if (pattern.compare(p, 5, "{ptr}") == 0) {
            p += 5;
            if (l < line.size() && line[l] == '0' && line.compare(l, 2, "0x") != 0) {
                ++l;
                continue;
            }
            if (line.compare(l, 2, "0x") != 0) return false;
            l += 2;
            const std::size_t start = l;
            while (l < line.size() && std::isxdigit(static_cast<unsigned char>(line[l])) &&
                   !std::isupper(static_cast<unsigned char>(line[l]))) {
                ++l;
            }
            // line[start] is read only when at least one digit was taken, so it is in range.
            if (l == start || line[start] == '0') return false;
            continue;
        }
        // "{int}" takes an optional minus and then every digit that follows; there is no
        // backtracking, so "-" alone fails.
        if (pattern.compare(p, 5, "{int}") == 0) {
            p += 5;
            if (l < line.size() && line[l] == '-') ++l;
            const std::size_t start = l;
            while (l < line.size() && std::isdigit(static_cast<unsigned char>(line[l]))) ++l;
            if (l == start) return false;
            continue;
        }
        // "{any}" tries each split point from here to the end of the line, the empty match
        // included, and recurses on the rest of the pattern.
        if (pattern.compare(p, 5, "{any}") == 0) {
            p += 5;
            for (std::size_t k = l; k <= line.size(); ++k) {
                if (matchFrom(pattern, p, line, k)) return true;
            }
            return false;
        }
        if (l >= line.size() || pattern[p] != line[l]) return false;
        ++p;
        ++l;
    }
    return l == line.size();
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// Numbers outside 0..13 give "?".
const char* methodName(long num) { return inTable(num) ? kNames[num] : "?"; }

// Numbers outside 0..13 give 0 parameters.
long paramCount(long num) { return inTable(num) ? kParams[num] : 0; }

std::string loopback(int n) { return "127.0.0." + std::to_string(n); }

bool lineMatches(std::string_view pattern, std::string_view line) {
    return matchFrom(pattern, 0, line, 0);
}

// Control bytes and DEL become \xNN (a tab prints as "\x09"); bytes of 0x80 and above pass
// through, so UTF-8 text stays readable.
std::string printable(std::string_view line) {
    std::string out;
    for (char c : line) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out;
}

::testing::AssertionResult logIs(const std::vector<std::string>& got,
                                 const std::vector<std::string>& patterns) {
    // The line counts must agree first; after that each line is checked against the pattern at the
    // same index.
    bool same = got.size() == patterns.size();
    for (std::size_t i = 0; same && i < got.size(); ++i) {
        same = lineMatches(patterns[i], got[i]);
    }
    if (same) return ::testing::AssertionSuccess();
    std::ostringstream out;
    out << "log differs\n  expected (" << patterns.size() << " lines):\n";
    // The failure message shows every expected pattern, then every written line, marking with "!"
    // each line that fails its pattern or has none.
    for (const auto& p : patterns) out << "    " << printable(p) << "\n";
    out << "  written (" << got.size() << " lines):\n";
    for (std::size_t i = 0; i < got.size(); ++i) {
        const bool ok = i < patterns.size() && lineMatches(patterns[i], got[i]);
        out << (ok ? "    " : "  ! ") << printable(got[i]) << "\n";
    }
    return ::testing::AssertionFailure() << out.str();
}

bool logHas(const std::vector<std::string>& got, std::string_view pattern) {
    for (const auto& line : got) {
        if (lineMatches(pattern, line)) return true;
    }
    return false;
}

std::vector<std::string> callStart(long num) {
    // A number outside the table puts "{any}" in place of the name, so the line still matches
    // whatever name the library writes; callStart(5) expects "CallAsFunc, name:Open, lMethodNum:
    // 5".
    const std::string name = inTable(num) ? kNames[num] : "{any}";
    return {"12CAddInNative->CallAsFunc start",
            "CallAsFunc, name:" + name + ", lMethodNum: " + std::to_string(num)};
}

std::string callEnd(long num) { return std::string("End CAllAsFunc ") + methodName(num); }

std::string sendCommandLine(unsigned size, bool withData, bool withReply) {
    // The reply pointer and its size share one placeholder: sendCommandLine(3, true, false) gives
    // "…data={ptr}, size=3, reply=0, replySize=0".
    const char* reply = withReply ? "{ptr}" : "0";
    return std::string("12CAddInNative->sendCommand, data=") + (withData ? "{ptr}" : "0") +
           ", size=" + std::to_string(size) + ", reply=" + reply + ", replySize=" + reply;
}

// doErrorLine(2, 272, -1) gives "DO_ERROR: 2, line: 272, socket error: -1, WSA :0".
std::string doErrorLine(long long code, int line, int socketError) {
    return "DO_ERROR: " + std::to_string(code) + ", line: " + std::to_string(line) +
           ", socket error: " + std::to_string(socketError) + ", WSA :0";
}

std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes frame(std::uint8_t code, std::string_view data) {
    return termsim::encodeFrame(code, termsim::toBytes(data));
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

std::string hex(const Bytes& bytes) {
    std::string out;
    char buf[4];
    for (std::uint8_t b : bytes) {
        // Each byte is written as two lower-case digits and a space, so the text ends in a space;
        // the buffer of 4 holds "ff " and its terminator.
        std::snprintf(buf, sizeof buf, "%02x ", b);
        out += buf;
    }
    return out;
}

bool isBool(const tVariant& v, bool value) {
    return v.vt == VTYPE_BOOL && v.bVal == value;
}

bool isText(const tVariant& v, std::string_view utf8) {
    // Besides the type and the content, the text must have a terminating zero at wstrLen.
    return v.vt == VTYPE_PWSTR && v.pwstrVal != nullptr && qvhost::utf8Of(v) == utf8 &&
           v.pwstrVal[v.wstrLen] == 0;
}

bool holdsNoText(const tVariant& v) {
    return v.vt == VTYPE_EMPTY || (v.vt == VTYPE_PWSTR && v.pwstrVal == nullptr);
}

DriverTest::DriverTest(int hostNumber, bool withConnection)
    : hostNumber_(hostNumber), withConnection_(withConnection) {}

DriverTest::~DriverTest() = default;

void DriverTest::SetUp() {
    // Host names are looked up in /etc/hosts only: a name the tests hand over never leaves the
    // machine as a query.
    __nss_configure_lookup("hosts", "files");

    // mkdtemp replaces the X's in this array, so the name is unique for each test.
    char dir[] = "/tmp/qv_driver_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    workDir_ = dir;
    recordPath_ = workDir_ + "/adb.calls";
    // The bridge is the stand-in unless a test asks for the real one: every object's Done runs
    // "adb kill-server".
    const char* path = std::getenv("PATH");
    const std::string fake = std::string(QV_FAKEADB_DIR) + ":";
    systemPath_ = path ? path : "/usr/bin:/bin";
    while (systemPath_.rfind(fake, 0) == 0) systemPath_.erase(0, fake.size());
    setenv("PATH", (fake + systemPath_).c_str(), 1);
    setenv("QVADB_RECORD", recordPath_.c_str(), 1);
    setenv("QVADB_STATUS", "0", 1);

    ASSERT_TRUE(library.load(qvtest::addInLibrary())) << library.error();
    component = std::make_unique<qvhost::Component>(library, &memory,
                                                    withConnection_ ? &connection : nullptr);
    ASSERT_TRUE(component->start());
    // Whatever start() recorded is cleared, and the memory and log baselines are taken, so each
    // test sees only what it caused itself.
    connection.clearCalls();
    memory.clearRecord();
    setUpBlocks_ = memory.outstanding();
    logReader.mark();
}

void DriverTest::TearDown() {
    component.reset();
    library.unload();
    if (sim) sim->stop();
    sim.reset();
    // systemPath_ is empty only when SetUp stopped before setting it, and then PATH is left as it
    // is.
    if (!systemPath_.empty()) setenv("PATH", systemPath_.c_str(), 1);
    unsetenv("QVADB_RECORD");
    unsetenv("QVADB_STATUS");
    if (!workDir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(workDir_, ignored);
    }
}

termsim::Simulator& DriverTest::terminal() {
    if (!sim) {
        // The simulator listens on this fixture's host at kPort; tests call terminal() before Open
        // so that the listener exists.
        sim = std::make_unique<termsim::Simulator>(host(), kPort);
        sim->start();
    }
    return *sim;
}

Call DriverTest::call(long num, tVariant* params, long count) {
    Call out;
    out.result = qvhost::emptyVariant();
    logReader.mark();
    // The worker captures out and params by reference; task.get() below waits even after a
    // timeout, so both stay alive for the whole call.
    auto task = std::async(std::launch::async, [&] {
        return component->callAsFunc(num, out.result, params, count);
    });
    if (task.wait_for(kCallLimit) != std::future_status::ready) {
        ADD_FAILURE() << methodName(num) << " did not return within " << kCallLimit.count()
                      << " s";
        // Stopping the simulator lets a receive that is blocked return, so get() can finish.
        if (sim) sim->stop();
    }
    out.answer = task.get();
    out.log = logReader.messages();
    return out;
}

Call DriverTest::call(long num, Params& params) { return call(num, params.data(), params.count()); }

Call DriverTest::call(long num) {
    // call(kOpen) hands over one empty parameter, for example.
    Params params(static_cast<std::size_t>(paramCount(num)));
    return call(num, params);
}

Call DriverTest::callProc(long num, Params& params, bool* answer) {
    Call out;
    logReader.mark();
    auto task = std::async(std::launch::async, [&] { return component->callAsProc(num, params); });
    if (task.wait_for(kCallLimit) != std::future_status::ready) {
        ADD_FAILURE() << methodName(num) << " did not return within " << kCallLimit.count()
                      << " s";
        if (sim) sim->stop();
    }
    out.answer = task.get();
    if (answer) *answer = out.answer;
    out.log = logReader.messages();
    return out;
}

Call DriverTest::setParameter(Variant name, Variant value) {
    Params params{std::move(name), std::move(value)};
    return call(kSetParameter, params);
}

// A failed ASSERT here only ends this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE when
// the test must stop, as openLink does.
void DriverTest::setAddress(const std::string& address) {
    const Call c = setParameter(Variant::text(std::string_view("Address")),
                                Variant::text(std::string_view(address)));
    ASSERT_TRUE(c.answer);
}

void DriverTest::openLink() {
    terminal();
    ASSERT_NO_FATAL_FAILURE(setAddress(host()));
    const Call c = call(kOpen);
    ASSERT_TRUE(c.answer);
    ASSERT_TRUE(isBool(c.result, true)) << qvhost::describe(c.result);
}

Call DriverTest::upload(std::u16string_view table, std::string_view mode) {
    // The first parameter is an empty variant; the table text and the mode follow it.
    Params params{Variant(), Variant::text(table), Variant::text(mode)};
    return call(kUploadTable, params);
}

Call DriverTest::download() { return call(kDownloadTable); }

Call DriverTest::passingDeviceTest() {
    Params params(2);
    // Two empty parameters: DeviceTest is to put the passed text into [0] and leave [1] empty.
    const Call c = call(kDeviceTest, params);
    EXPECT_TRUE(c.answer);
    EXPECT_TRUE(isBool(c.result, true)) << qvhost::describe(c.result);
    EXPECT_TRUE(isText(params[0], kTestPassed)) << qvhost::describe(params[0]);
    EXPECT_EQ(params[1].vt, VTYPE_EMPTY);
    return c;
}

std::int64_t DriverTest::takeLastError() {
    const Call c = call(kGetLastError);
    EXPECT_TRUE(c.answer);
    // The code is read from llVal, so the result must be VTYPE_I8.
    EXPECT_EQ(c.result.vt, VTYPE_I8);
    return c.result.llVal;
}

bool DriverTest::linkOpen() {
    // On a closed link the probe must send no request, which the simulator's request count before
    // and after shows.
    const std::size_t before = sim ? sim->requestCount() : 0;
    const Call c = call(kClearTable);
    if (c.answer) return true;
    EXPECT_TRUE(logHas(c.log, "DO_ERROR: 2, line: 272, socket error: {int}, WSA :0"))
        << "the probe failed otherwise than on a closed link";
    if (sim) {
        EXPECT_EQ(sim->requestCount(), before) << "a request went out on a closed link";
    }
    return false;
}

void DriverTest::expectClosed() {
    if (sim) {
        // Every connection the simulator accepted has to end within kWaitLimit before the link is
        // probed.
        EXPECT_TRUE(sim->waitEnded(sim->connectionCount(), kWaitLimit))
            << "connections " << sim->connectionCount() << ", ended " << sim->endedCount();
    }
    EXPECT_FALSE(linkOpen()) << "the link is still open";
}

std::string DriverTest::bridgeRecord() const { return readFile(recordPath_); }

void DriverTest::useSystemBridge() { setenv("PATH", systemPath_.c_str(), 1); }

}  // namespace driver_test
