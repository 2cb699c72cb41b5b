// What the host hands over that the driver cannot use: too few parameters, a parameter that is not
// a text, host text that is not valid UTF-16, and a reply that is not valid UTF-8.
#include "DriverHarness.h"

namespace driver_test {
namespace {

class DriverHostInput : public DriverTest {
protected:
    DriverHostInput() : DriverTest(5) {}
};

// How many parameters each method reads or writes.
const long kNeeded[14] = {0, 7, 1, 1, 2, 0, 0, 1, 1, 0, 3, 2, 3, 0};

// Each method with a nonzero entry in kNeeded is called with every count from 0 up to one below
// what it needs. For example, entry 7 gives seven calls with 0 to 6 parameters. Methods whose
// entry is 0 are skipped, since no count is too few for them. Every call must fail before doing
// anything: answer false, result boolean false, and a log that holds only the start lines and the
// too-few line.
TEST_F(DriverHostInput, TooFewParametersAreRefusedBeforeAnythingHappens) {
    openLink();
    // The calls made by openLink are cleared here, so the totalCalls() check at the end counts
    // only what the refused methods did.
    connection.clearCalls();
    for (long num = 0; num < 14; ++num) {
        if (kNeeded[num] == 0) continue;
        for (long count = 0; count < kNeeded[num]; ++count) {
            SCOPED_TRACE(std::string(methodName(num)) + " with " + std::to_string(count));
            // Every element starts as VTYPE_EMPTY, and the check below shows that a refused call
            // writes none of them; with count 0 the array is empty.
            Params params(static_cast<std::size_t>(count));
            const Call c = call(num, params.data(), count);
            EXPECT_FALSE(c.answer);
            EXPECT_TRUE(isBool(c.result, false));
            EXPECT_TRUE(logIs(c.log, join({callStart(num),
                                           {"ERROR, too few parameters: " + std::to_string(count) +
                                            ", needed: " + std::to_string(kNeeded[num])}})));
            for (std::size_t i = 0; i < params.size(); ++i) EXPECT_EQ(params[i].vt, VTYPE_EMPTY);
        }
    }
    // Nothing reached the terminal, no memory was asked for, the connection object was not called,
    // the error code is still 0 and the link stayed open, so the refusal comes before any side
    // effect.
    EXPECT_TRUE(terminal().received().empty());
    EXPECT_EQ(memory.requests().size(), 0u);
    EXPECT_EQ(connection.totalCalls(), 0u);
    EXPECT_EQ(takeLastError(), 0);
    EXPECT_TRUE(linkOpen());
}

// Methods that take no parameter run with none, also with a null array.
TEST_F(DriverHostInput, MethodsWithoutParametersRunWithANullArray) {
    openLink();
    // These run in this order on an open link, each with nullptr and count 0, and each must log
    // its end line.
    const long methods[] = {kGetVersion, kOpen, kClose};
    for (long num : methods) {
        SCOPED_TRACE(methodName(num));
        const Call c = call(num, nullptr, 0);
        EXPECT_TRUE(c.answer);
        EXPECT_EQ(c.log.back(), callEnd(num));
    }
    // Close in the loop above left the link closed, and ClearTable on a closed link answers false,
    // so the link is opened again first.
    openLink();
    const Call clear = call(kClearTable, nullptr, 0);
    EXPECT_TRUE(clear.answer);
}

TEST_F(DriverHostInput, AParameterThatIsNotATextIsRefused) {
    struct Case {
        long method;
        std::size_t index;
        Variant value;
    };
    const Case cases[] = {
        {kSetParameter, 0, Variant::int64(4)},
        {kSetParameter, 1, Variant::boolean(true)},
        {kSetParameter, 1, Variant()},
        {kUploadTable, 1, Variant::int64(-1)},
        {kUploadTable, 2, Variant::boolean(false)},
        {kUploadTable, 2, Variant()},
        {kDownloadTableEx, 2, Variant::int64(0x1234)},
    };
    openLink();
    for (const Case& k : cases) {
        const std::uint16_t vt = k.value.type();
        SCOPED_TRACE(std::string(methodName(k.method)) + " [" + std::to_string(k.index) +
                     "] type " + std::to_string(vt));
        // Every slot starts as a text, so the only non-text slot is the one the case sets at
        // k.index.
        Params params{Variant::text("Address"), Variant::text("regular"), Variant::text("regular")};
        // The SetParameter value is an address where no terminal listens. If it were wrongly
        // stored, the reopen at the end would miss the terminal and only one connection would be
        // counted.
        if (k.method == kSetParameter) params.set(1, Variant::text(loopback(kNobody)));
        params.set(k.index, k.value);
        // The three-element array is cut down to the method's own parameter count before the call.
        params.resize(static_cast<std::size_t>(paramCount(k.method)));
        const Call c = call(k.method, params);
        EXPECT_FALSE(c.answer);
        // The refusal line reports the slot index and the numeric type tag read from value.type().
        EXPECT_TRUE(logIs(c.log, join({callStart(k.method),
                                       {"ERROR, parameter is not a string: " +
                                        std::to_string(k.index) + ", type: " + std::to_string(vt)}})));
    }
    EXPECT_TRUE(terminal().received().empty());
    // No address was stored: the link still goes to this terminal.
    ASSERT_TRUE(call(kClose).answer);
    EXPECT_TRUE(isBool(call(kOpen).result, true));
    EXPECT_TRUE(terminal().waitConnections(2, kWaitLimit));
}

// Texts that are not valid UTF-16.  A text read with its length also counts the units after a
// zero unit (the last one); a text read to its terminator does not see them.
const std::u16string kBadUnits[] = {
    u"127.0.0.1\xD800",                  // lone high surrogate at the end
    std::u16string(u"\xDC00") + u"abc",  // lone low surrogate
    std::u16string(u"\xDC00\xD800"),     // a pair in the wrong order
    std::u16string(u"ok\0\xD800", 4),    // after a zero unit
};
// SetParameter reads its texts only up to their terminator, so the address test uses just the
// first three entries. The fourth entry has its bad unit after the zero unit, where such a read
// never looks.
const std::size_t kBadToTerminator = 3;

TEST_F(DriverHostInput, AddressThatIsNotValidUtf16IsNotStored) {
    terminal();
    // A valid address is stored first. If a refused value were stored, it would replace this one
    // and the final Open would log a different address.
    setAddress(host());
    for (std::size_t i = 0; i < kBadToTerminator; ++i) {
        const std::u16string& bad = kBadUnits[i];
        SCOPED_TRACE(qvhost::utf8(bad));
        const Call c = setParameter(Variant::text("Address"),
                                    Variant::units(bad, static_cast<std::uint32_t>(bad.size())));
        EXPECT_FALSE(c.answer);
        // The name line comes before the refusal, so the name is matched before the value is
        // checked; {any} stands for the value as printed.
        EXPECT_TRUE(logIs(c.log, join({callStart(kSetParameter),
                                       {"Set address Address, value: {any}",
                                        "ERROR, address is not valid UTF-16, nothing stored"}})));
    }
    const Call open = call(kOpen);
    EXPECT_TRUE(isBool(open.result, true));
    EXPECT_TRUE(logHas(open.log, "creating socket at address: " + host()));
}

TEST_F(DriverHostInput, TableTextThatIsNotValidUtf16IsNotSent) {
    openLink();
    // All four entries are used, because the table text is read with its length and so the unit
    // after the zero unit counts.
    for (const std::u16string& bad : kBadUnits) {
        SCOPED_TRACE(qvhost::utf8(bad));
        // Slot 0 is left empty, slot 1 holds the bad table text and slot 2 the mode "first".
        Params params{Variant(), Variant::units(bad, static_cast<std::uint32_t>(bad.size())),
                      Variant::text("first")};
        const Call c = call(kUploadTable, params);
        EXPECT_FALSE(c.answer);
        EXPECT_TRUE(isBool(c.result, false));
        EXPECT_TRUE(logIs(c.log, join({callStart(kUploadTable),
                                       {"ERROR, table text is not valid UTF-16, nothing sent"}})));
    }
    EXPECT_TRUE(terminal().received().empty());
    // None of the refused "first" uploads counted.
    EXPECT_TRUE(isBool(upload(u"A", "last").result, true));
    // Exactly one request reached the terminal: the valid upload with mode "last".
    ASSERT_EQ(terminal().requestCount(), 1u);
    EXPECT_EQ(terminal().requests()[0].frame.code, 0x13);
    EXPECT_EQ(takeLastError(), 0);
}

TEST_F(DriverHostInput, SelectorThatIsNotValidUtf16IsNotSent) {
    openLink();
    for (const std::u16string& bad : kBadUnits) {
        SCOPED_TRACE(qvhost::utf8(bad));
        // Slots 0 and 1 stay empty; only the selector in slot 2 is set.
        Params params(3);
        params.set(2, Variant::units(bad, static_cast<std::uint32_t>(bad.size())));
        const Call c = call(kDownloadTableEx, params);
        EXPECT_FALSE(c.answer);
        EXPECT_TRUE(isBool(c.result, false));
        // After a refusal, the output slot 1 must not be holding a text.
        EXPECT_TRUE(holdsNoText(params[1])) << qvhost::describe(params[1]);
        EXPECT_TRUE(logIs(c.log, join({callStart(kDownloadTableEx),
                                       {"ERROR, selector is not valid UTF-16, nothing sent"}})));
    }
    EXPECT_TRUE(terminal().received().empty());
    EXPECT_TRUE(linkOpen());
}

// Each invalid byte sequence is served as the Default table, and both download methods are tried.
// The exchange itself must finish: the command is sent, n bytes are read and "Success command" is
// logged. Only after that is decoding refused, with result false, error code 7, and the link left
// open.
TEST_F(DriverHostInput, ReplyThatIsNotValidUtf8IsProtocolError) {
    const Bytes replies[] = {
        {0xFF},                          // no UTF-8 byte at all
        {'a', 0xC3},                     // cut-off sequence
        {0xC0, 0xAF},                    // overlong form
        {0xED, 0xA0, 0x80},              // encoded surrogate
        {0xF4, 0x90, 0x80, 0x80},        // above U+10FFFF
        {'x', 0x80, 'y'},                // stray continuation byte
    };
    openLink();
    for (long method : {kDownloadTable, kDownloadTableEx}) {
        for (const Bytes& reply : replies) {
            SCOPED_TRACE(std::string(methodName(method)) + " " + hex(reply));
            terminal().setTable("Default", reply);
            Params params(static_cast<std::size_t>(paramCount(method)));
            if (method == kDownloadTableEx) params.set(2, Variant::text("Default"));
            const Call c = call(method, params);
            EXPECT_FALSE(c.answer);
            EXPECT_TRUE(isBool(c.result, false));
            EXPECT_TRUE(holdsNoText(params[1])) << qvhost::describe(params[1]);
            // n is the reply length in bytes. For the four-byte reply, for example, the log must
            // show "expected uint8_ts: 4" and "size:4".
            const std::string n = std::to_string(reply.size());
            EXPECT_TRUE(logIs(c.log,
                              join({callStart(method),
                                    method == kDownloadTableEx ? std::vector<std::string>{"Param is Default"}
                                                               : std::vector<std::string>{},
                                    {sendCommandLine(7, true, true), "expected uint8_ts: " + n,
                                     "Read uint8_ts: " + n, "Success command",
                                     "ERROR, reply is not valid UTF-8, size:" + n}})));
            // The stored code is 7, the same one that kErrorCases gives the text "Protocol error".
            EXPECT_EQ(takeLastError(), 7);
        }
    }
    // Each of the 2 × 6 iterations allocates exactly one block, for the text that takeLastError
    // fetches; no block is allocated for a refused table.
    EXPECT_EQ(newBlocks(), 2u * std::size(replies)) << "only GetLastError's texts";
    EXPECT_TRUE(linkOpen()) << "the exchange itself succeeded";
}

}  // namespace
}  // namespace driver_test
