// The terminal protocol as the driver methods run it: the frames on the wire, every kind of reply,
// every failure step with its log lines, the error code it leaves and the state of the link.
#include <sys/resource.h>

#include <climits>
#include <fstream>
#include <optional>

#include "DriverHarness.h"

#if defined(__SANITIZE_ADDRESS__)
// A reply length for which no buffer can be had must make the allocation fail, not the process.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    // These options make the allocator return null instead of ending the process, and they cap any
    // single allocation at 2048 MB. The 0xFFFFFFFF-byte reply buffer (about 4 GiB) is above that
    // cap, so its allocation fails.
    return "allocator_may_return_null=1:max_allocation_size_mb=2048";
}
#endif

namespace driver_test {
namespace {

class DriverProtocol : public DriverTest {
protected:
    DriverProtocol() : DriverTest(2) {}
};

TEST_F(DriverProtocol, DeviceTestPutsFiveBytesOnTheWireAndClosesTheLink) {
    // The link is opened first, so DeviceTest uses it: there is no socket line, and the terminal
    // counts only one connection. DeviceTest still closes the link afterwards.
    openLink();
    const Call c = passingDeviceTest();
    EXPECT_EQ(hex(terminal().received()), hex({0x20, 0, 0, 0, 0}));
    EXPECT_TRUE(logIs(c.log, join({callStart(kDeviceTest),
                                   {"12CAddInNative->open", sendCommandLine(0, false, false),
                                    "Success command", "12CAddInNative->close",
                                    callEnd(kDeviceTest)}})));
    EXPECT_EQ(terminal().connectionCount(), 1u) << "the open link is used";
    EXPECT_EQ(takeLastError(), 0);
    expectClosed();
}

// The frame is the five-byte header plus the 7 bytes of the table name Default, 12 in all. The
// reply "A\tB\n" is 4 bytes, which gives "expected uint8_ts: 4".
TEST_F(DriverProtocol, DownloadTablePutsTwelveBytesOnTheWire) {
    openLink();
    terminal().setTable("Default", "A\tB\n");
    Params params(2);
    const Call c = call(kDownloadTable, params);
    EXPECT_TRUE(c.answer);
    EXPECT_TRUE(isBool(c.result, true));
    EXPECT_TRUE(isText(params[1], "A\tB\n")) << qvhost::describe(params[1]);
    EXPECT_EQ(hex(terminal().received()),
              hex({0x80, 0, 0, 0, 7, 'D', 'e', 'f', 'a', 'u', 'l', 't'}));
    EXPECT_TRUE(logIs(c.log, join({callStart(kDownloadTable),
                                   {sendCommandLine(7, true, true), "expected uint8_ts: 4",
                                    "Read uint8_ts: 4", "Success command",
                                    callEnd(kDownloadTable)}})));
    EXPECT_TRUE(linkOpen());
}

// One request and the terminal's answer to it.
struct ReplyCase {
    std::string label;
    long method;  // kClearTable or kDownloadTable
    std::vector<Action> script;
    bool answer;
    bool result;
    std::optional<std::string> text;  // the downloaded table, when the call hands one back
    // This is the code that takeLastError must return after the call.
    std::int64_t lastError;
    std::vector<std::string> lines;  // the log after the exchange's entry line
    // This says whether the link must be closed afterwards; when it is false, the same single
    // connection must still be open.
    bool closed;
};

// This lets gtest print a case by its label.
std::ostream& operator<<(std::ostream& out, const ReplyCase& c) { return out << c.label; }

// These are the closing failure lines of ClearTable and DownloadTable, appended to the end of each
// failing case's lines.
const std::string kClearFailed = "ERROR, clear table:";
const std::string kDownloadFailed = "ERROR send command, size:0";

// This builds the line for a reply header cut short: readCmd(2, -10) gives "ERROR Read cmd 2
// uint8_ts instead of 5, socket last error: -10".
std::string readCmd(int count, int socketError) {
    return "ERROR Read cmd " + std::to_string(count) + " uint8_ts instead of 5, socket last error: " +
           std::to_string(socketError);
}

std::string readErrcode(int count, int socketError) {
    return "ERROR Read errcode " + std::to_string(count) +
           " uint8_ts instead of 4, socket last error: " + std::to_string(socketError);
}

std::string expectedCommand(char request, char received) {
    return std::string("expected command: ") + request + ", received: " + received;
}

std::vector<ReplyCase> replyCases() {
    // The expected outcomes follow these rules. Wait replies before the final reply are skipped,
    // whatever length they carry. Data sent with ClearTable's final reply is read and then
    // dropped. A wrong reply code stores 7. A connection closed or reset mid-reply stores 2. Every
    // failure except the empty table reply closes the link.
    std::vector<ReplyCase> cases = {
        {"FinalReply", kClearTable, {Action::normal()}, true, true, {}, 0,
         {"Success command", callEnd(kClearTable)}, false},
        {"OneWaitFirst", kClearTable, {Action::normal().withWaits(1)}, true, true, {}, 0,
         {"Success command", callEnd(kClearTable)}, false},
        {"ManyWaitsWhoseLengthIsIgnored", kClearTable,
         {Action::normal().withWaits(25, 0xFFFFFFFFu)}, true, true, {}, 0,
         {"Success command", callEnd(kClearTable)}, false},
        {"FinalReplyWithUnwantedData", kClearTable, {Action::echo(termsim::toBytes("xyz"))}, true,
         true, {}, 0,
         {"expected uint8_ts: 3", "Read uint8_ts: 3", "Success command", callEnd(kClearTable)},
         false},
        {"ErrorReplyWhoseLengthIsIgnored", kClearTable,
         {Action::error(2, 777).withWaits(3, 9)}, false, false, {}, 6,
         {"Has Error read: 2", doErrorLine(6, 303, 0), kClearFailed}, true},
        {"OtherCode", kClearTable, {Action::reply(0x21)}, false, false, {}, 7,
         {expectedCommand('@', '!'), doErrorLine(7, 328, 0), kClearFailed}, true},
        {"OtherCodeWithDataReadAndDropped", kClearTable,
         {Action::reply(0x21, termsim::toBytes("xyz"))}, false, false, {}, 7,
         {"expected uint8_ts: 3", "Read uint8_ts: 3", expectedCommand('@', '!'),
          doErrorLine(7, 328, 0), kClearFailed},
         true},
        {"OtherCodeAfterWaits", kClearTable,
         {Action::reply(0x80, termsim::toBytes("Default")).withWaits(2)}, false, false, {}, 7,
         {"expected uint8_ts: 7", "Read uint8_ts: 7", expectedCommand('@', '\x80'),
          doErrorLine(7, 328, 0), kClearFailed},
         true},
        {"ReplyOfTheDeviceTest", kClearTable, {Action::reply(0x20)}, false, false, {}, 7,
         {expectedCommand('@', ' '), doErrorLine(7, 328, 0), kClearFailed}, true},
        {"ClosedWithoutReply", kClearTable, {Action::closeNow()}, false, false, {}, 2,
         {readCmd(0, -13), doErrorLine(2, 291, -13), kClearFailed}, true},
        {"ClosedAfterWaits", kClearTable, {Action::closeNow().withWaits(2)}, false, false, {}, 2,
         {readCmd(0, -13), doErrorLine(2, 291, -13), kClearFailed}, true},
        {"DataStopsEarly", kClearTable,
         {Action::truncated(10, termsim::toBytes("abcd"))}, false, false, {}, 2,
         {"expected uint8_ts: 10", "Read uint8_ts: 4", doErrorLine(2, 316, -13), kClearFailed},
         true},

        {"TableReply", kDownloadTable, {Action::echo(termsim::toBytes("Код\tТовар"))}, true, true,
         "Код\tТовар", 0,
         {"expected uint8_ts: 17", "Read uint8_ts: 17", "Success command",
          callEnd(kDownloadTable)},
         false},
        {"TableReplyAfterWaits", kDownloadTable,
         {Action::echo(termsim::toBytes("x")).withWaits(3, 100)}, true, true, "x", 0,
         {"expected uint8_ts: 1", "Read uint8_ts: 1", "Success command", callEnd(kDownloadTable)},
         false},
        {"EmptyTableReply", kDownloadTable, {Action::reply(0x80)}, false, false, {}, 0,
         {"Success command", kDownloadFailed}, false},
        {"TableStopsEarly", kDownloadTable, {Action::truncated(10, termsim::toBytes("abcd"))},
         false, false, {}, 2,
         {"expected uint8_ts: 10", "Read uint8_ts: 4", doErrorLine(2, 316, -13), kDownloadFailed},
         true},
        {"TableStopsBeforeItsData", kDownloadTable, {Action::truncated(10, {})}, false, false, {},
         2, {"expected uint8_ts: 10", "Read uint8_ts: 0", doErrorLine(2, 316, -13), kDownloadFailed},
         true},
        {"ResetMidTable", kDownloadTable,
         {Action::reset(concat({termsim::encodeHeader(0x80, 10), termsim::toBytes("abcd")}))},
         false, false, {}, 2,
         {"expected uint8_ts: 10", "Read uint8_ts: 4", doErrorLine(2, 316, -10), kDownloadFailed},
         true},
        // A request with data: the terminal resets only after the whole request has left.
        {"ResetWithoutReply", kDownloadTable, {Action::reset()}, false, false, {}, 2,
         {readCmd(0, -10), doErrorLine(2, 291, -10), kDownloadFailed}, true},
        {"ResetMidHeader", kDownloadTable, {Action::reset({0x80, 0})}, false, false, {}, 2,
         {readCmd(2, -10), doErrorLine(2, 291, -10), kDownloadFailed}, true},
        {"DownloadErrorReply", kDownloadTable, {Action::error(1)}, false, false, {}, 5,
         {"Has Error read: 1", doErrorLine(5, 303, 0), kDownloadFailed}, true},
        {"DownloadOtherCode", kDownloadTable, {Action::reply(0x40)}, false, false, {}, 7,
         {expectedCommand('\x80', '@'), doErrorLine(7, 328, 0), kDownloadFailed}, true},
    };
    // Error replies: the terminal's code plus 4, in 32 bits; the line shows it unsigned.
    const std::pair<std::uint32_t, std::int64_t> errors[] = {
        {0, 4},          {1, 5},           {2, 6},          {3, 7},          {4, 8},
        {0x7FFFFFFBu, INT32_MAX}, {0x7FFFFFFCu, INT32_MIN}, {0xFFFFFFFBu, -1},
        {0xFFFFFFFCu, 0}, {0xFFFFFFFDu, 1}, {0xFFFFFFFEu, 2}, {0xFFFFFFFFu, 3},
    };
    // Error replies whose stored value wraps: 0xFFFFFFFF + 4 wraps to 3, and the logged line shows
    // that same wrapped value as unsigned.
    for (const auto& [code, stored] : errors) {
        cases.push_back({"ErrorCode" + std::to_string(code), kClearTable, {Action::error(code)},
                         false, false, {}, stored,
                         {"Has Error read: " + std::to_string(code),
                          doErrorLine(static_cast<std::uint32_t>(code + 4u), 303, 0), kClearFailed},
                         true});
    }
    // The header is cut after 1 to 4 of its 5 bytes, and each cut logs its own byte count.
    for (int k = 1; k < 5; ++k) {
        cases.push_back({"HeaderCutAfter" + std::to_string(k), kClearTable,
                         {Action::shortHeader(static_cast<std::size_t>(k))}, false, false, {}, 2,
                         {readCmd(k, -13), doErrorLine(2, 291, -13), kClearFailed}, true});
    }
    // The four-byte error code is cut after 0 to 3 bytes.
    for (int k = 0; k < 4; ++k) {
        cases.push_back({"ErrorCodeCutAfter" + std::to_string(k), kClearTable,
                         {Action::shortError(static_cast<std::size_t>(k), 2)}, false, false, {}, 2,
                         {readErrcode(k, -13), doErrorLine(2, 299, -13), kClearFailed}, true});
    }
    return cases;
}

class DriverReply : public DriverProtocol, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(DriverReply, OutcomeLogAndLink) {
    const ReplyCase& c = GetParam();
    openLink();
    terminal().script(c.script);
    Params params(static_cast<std::size_t>(paramCount(c.method)));
    const Call r = call(c.method, params);

    const bool download = c.method == kDownloadTable;
    // The wire must hold exactly one request frame: 0x80 with the name Default for a download, or
    // 0x40 with no data for ClearTable.
    EXPECT_EQ(hex(terminal().received()),
              hex(download ? frame(0x80, "Default") : frame(0x40)));
    EXPECT_EQ(r.answer, c.answer);
    EXPECT_TRUE(isBool(r.result, c.result)) << qvhost::describe(r.result);
    if (c.text) {
        EXPECT_TRUE(isText(params[1], *c.text)) << qvhost::describe(params[1]);
    } else if (download) {
        EXPECT_TRUE(holdsNoText(params[1])) << qvhost::describe(params[1]);
    }
    EXPECT_TRUE(logIs(r.log, join({callStart(c.method),
                                   {sendCommandLine(download ? 7 : 0, download, download)},
                                   c.lines})));
    // Exactly one block is allocated, and only when a table text is handed back.
    EXPECT_EQ(newBlocks(), c.text ? 1u : 0u);
    EXPECT_EQ(takeLastError(), c.lastError);
    if (c.closed) {
        expectClosed();
    } else {
        EXPECT_TRUE(linkOpen());
        EXPECT_EQ(terminal().connectionCount(), 1u);
    }
}

// Each generated test is named by its case's label, so the labels must be unique.
INSTANTIATE_TEST_SUITE_P(Replies, DriverReply, ::testing::ValuesIn(replyCases()),
                         [](const auto& info) { return info.param.label; });

// A request on a closed link fails at once: nothing is sent and no connection is made.
struct ClosedCase {
    long method;
    bool answer;
    bool result;
    std::vector<std::string> before;  // lines between the method line and the exchange
    // This is the byte count the send line logs: 3 for "abc", 7 for "Default", and 14 for
    // "Остатки", which has 7 Cyrillic letters of 2 bytes each in UTF-8.
    unsigned size;
    bool withData;
    bool withReply;
    std::vector<std::string> after;
};

TEST_F(DriverProtocol, RequestsOnAClosedLinkFailAtOnce) {
    const ClosedCase cases[] = {
        {kClearTable, false, false, {}, 0, false, false, {kClearFailed}},
        {kUploadTable, true, false, {}, 3, true, false, {callEnd(kUploadTable)}},
        {kDownloadTable, false, false, {}, 7, true, true, {kDownloadFailed}},
        {kDownloadTableEx, false, false, {"Param is Остатки"}, 14, true, true, {kDownloadFailed}},
    };
    // The terminal is running, but the link is never opened.
    terminal();
    for (const auto& c : cases) {
        SCOPED_TRACE(methodName(c.method));
        Params params(3);
        params.set(1, Variant::text(std::string_view("abc")));
        // UploadTable gets the mode "regular"; the other methods get Остатки as their third text.
        params.set(2, Variant::text(std::string_view(c.method == kUploadTable ? "regular" : "Остатки")));
        params.resize(static_cast<std::size_t>(paramCount(c.method)));
        const Call r = call(c.method, params);
        EXPECT_EQ(r.answer, c.answer);
        EXPECT_TRUE(isBool(r.result, c.result)) << qvhost::describe(r.result);
        EXPECT_TRUE(logIs(r.log, join({callStart(c.method), c.before,
                                       {sendCommandLine(c.size, c.withData, c.withReply),
                                        doErrorLine(2, 272, 0)},
                                       c.after})));
        EXPECT_EQ(takeLastError(), 2);
    }
    EXPECT_EQ(terminal().connectionCount(), 0u);
    EXPECT_TRUE(terminal().received().empty());
}

TEST_F(DriverProtocol, AFailedExchangeClosesTheLinkUntilTheNextOpen) {
    openLink();
    terminal().script(Action::error(3));
    EXPECT_FALSE(call(kClearTable).answer);
    // The test waits until the terminal sees the connection end, so the next call surely finds the
    // link closed.
    ASSERT_TRUE(terminal().waitEnded(1, kWaitLimit));

    const Call closed = call(kClearTable);
    EXPECT_FALSE(closed.answer);
    EXPECT_TRUE(logHas(closed.log, doErrorLine(2, 272, 0)));
    // The refused ClearTable never reached the terminal.
    EXPECT_EQ(terminal().requestCount(), 1u);

    const Call reopen = call(kOpen);
    EXPECT_TRUE(isBool(reopen.result, true));
    EXPECT_TRUE(logHas(reopen.log, "creating socket at address: " + host()));
    EXPECT_TRUE(terminal().waitConnections(2, kWaitLimit));
    EXPECT_TRUE(call(kClearTable).answer);
    const auto requests = terminal().requests();
    ASSERT_EQ(requests.size(), 2u);
    // The request after the reopen arrives on the terminal's second connection.
    EXPECT_EQ(requests[1].connection, 2u);
}

// Four exchanges of different kinds, one after another, must all travel over one connection that
// is never ended.
TEST_F(DriverProtocol, SuccessfulExchangesKeepOneConnection) {
    openLink();
    EXPECT_TRUE(isBool(upload(u"a", "regular").result, true));
    EXPECT_TRUE(download().answer);
    EXPECT_TRUE(call(kClearTable).answer);
    EXPECT_TRUE(isBool(upload(u"b", "first").result, true));
    const auto requests = terminal().requests();
    ASSERT_EQ(requests.size(), 4u);
    for (const auto& r : requests) EXPECT_EQ(r.connection, 1u);
    EXPECT_EQ(terminal().connectionCount(), 1u);
    EXPECT_EQ(terminal().endedCount(), 0u);
}

// The terminal answered and then reset the connection: the next request's header cannot go out.
TEST_F(DriverProtocol, HeaderThatCannotBeSentFailsTheExchange) {
    openLink();
    // The terminal sends a valid reply to ClearTable and then resets, so the first call succeeds
    // and the second one hits the reset link.
    terminal().script(Action::reset(termsim::encodeHeader(0x40, 0)));
    ASSERT_TRUE(call(kClearTable).answer);
    ASSERT_TRUE(terminal().waitEnded(1, kWaitLimit));

    const Call r = call(kClearTable);
    EXPECT_FALSE(r.answer);
    EXPECT_TRUE(logIs(r.log, join({callStart(kClearTable),
                                   {sendCommandLine(0, false, false), "ERROR Send header: -12",
                                    doErrorLine(2, 279, -12), kClearFailed}})));
    EXPECT_EQ(takeLastError(), 2);
    expectClosed();
}

// The terminal answered and closed its side: the header still goes out, its data no longer does.
TEST_F(DriverProtocol, DataThatCannotBeSentFailsTheExchange) {
    openLink();
    terminal().script(Action::raw(termsim::encodeHeader(0x40, 0), true));
    ASSERT_TRUE(call(kClearTable).answer);
    ASSERT_TRUE(terminal().waitEnded(1, kWaitLimit));

    // As on a closed link, UploadTable answers true and reports the failure only through its false
    // result.
    const Call r = upload(u"abc", "regular");
    EXPECT_TRUE(r.answer);
    EXPECT_TRUE(isBool(r.result, false));
    EXPECT_TRUE(logIs(r.log, join({callStart(kUploadTable),
                                   {sendCommandLine(3, true, false), "ERROR Send data : -12",
                                    doErrorLine(2, 284, -12), callEnd(kUploadTable)}})));
    EXPECT_EQ(takeLastError(), 2);
    expectClosed();
}

// The process may not have that much memory: the allocation fails and the exchange with it.
class AddressSpaceLimit {
public:
    // The constructor reads the current VmSize, in kB, from /proc/self/status and sets the soft
    // RLIMIT_AS to that size plus headroom. The limit counts as active only if VmSize was found
    // and setrlimit succeeded, and the destructor restores the old limit only then. Under
    // AddressSanitizer no limit is set; the options above make the allocation fail instead, so
    // active() reports true.
    explicit AddressSpaceLimit(std::uint64_t headroom) {
#if !defined(__SANITIZE_ADDRESS__)
        getrlimit(RLIMIT_AS, &saved_);
        std::ifstream status("/proc/self/status");
        std::string key;
        std::uint64_t kb = 0;
        while (status >> key) {
            if (key == "VmSize:") {
                status >> kb;
                break;
            }
        }
        rlimit limited = saved_;
        // For example, a VmSize of 200000 kB with 1 GiB of headroom gives 204800000 + 1073741824
        // bytes, which leaves no room for a 4294967295-byte buffer.
        limited.rlim_cur = kb * 1024 + headroom;
        active_ = kb > 0 && setrlimit(RLIMIT_AS, &limited) == 0;
#else
        (void)headroom;
#endif
    }
    ~AddressSpaceLimit() {
        if (active_) setrlimit(RLIMIT_AS, &saved_);
    }
    bool active() const {
#if defined(__SANITIZE_ADDRESS__)
        return true;
#else
        return active_;
#endif
    }

private:
    rlimit saved_{};
    bool active_ = false;
};

TEST_F(DriverProtocol, ReplyTooLargeForAnyBufferFailsTheExchange) {
    openLink();
    // The header announces 0xFFFFFFFF bytes of data but sends none, so the driver must try to
    // allocate the whole buffer before it reads anything.
    terminal().script(Action::raw(termsim::encodeHeader(0x80, 0xFFFFFFFFu)));
    Call r;
    {
        // The inner scope restores the address-space limit before the checks run.
        const AddressSpaceLimit limit(std::uint64_t{1} << 30);
        ASSERT_TRUE(limit.active());
        r = download();
    }
    EXPECT_FALSE(r.answer);
    EXPECT_TRUE(isBool(r.result, false));
    EXPECT_TRUE(logIs(r.log, join({callStart(kDownloadTable),
                                   {sendCommandLine(7, true, true),
                                    "expected uint8_ts: 4294967295",
                                    "ERROR, no memory for a reply of uint8_ts: 4294967295",
                                    doErrorLine(2, 310, 0), kDownloadFailed}})));
    EXPECT_EQ(takeLastError(), 2);
    expectClosed();
}

// The reply is decoded with its length: a zero byte in it is a zero unit of the table text.
TEST_F(DriverProtocol, ReplyIsDecodedWithItsLength) {
    openLink();
    // The table holds a zero byte between "ab" and "cd".
    terminal().setTable("Default", Bytes{'a', 'b', 0, 'c', 'd'});
    Params params(2);
    const Call r = call(kDownloadTable, params);
    EXPECT_TRUE(r.answer);
    ASSERT_EQ(params[1].vt, VTYPE_PWSTR);
    EXPECT_EQ(qvhost::textOf(params[1]), std::u16string(u"ab\0cd", 5));
    // 12 bytes is (5 units + 1 terminator) × 2 bytes per unit, so the zero byte did not end the
    // text early.
    EXPECT_EQ(memory.requests(), std::vector<unsigned long>{12});
}

}  // namespace
}  // namespace driver_test
