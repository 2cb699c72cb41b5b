// Tables to and from the terminal: the upload modes and the request each one sends, the upload in
// parts, how the table text and the mode are read, downloads with a selector, clearing.
#include "DriverHarness.h"

namespace driver_test {
namespace {

// Fixture for the table tests; it adds `codes()` so a test can check a whole sequence of request
// codes without comparing raw bytes.
class DriverTables : public DriverTest {
protected:
    DriverTables() : DriverTest(4) {}

    // The codes of the requests received so far.
    std::vector<int> codes() const {
        std::vector<int> out;
        // The codes come out in the order the simulator recorded the requests, so the vector can
        // be compared with an expected sequence such as {0x13, 0x11, 0x12}.
        for (const auto& r : sim->requests()) out.push_back(r.frame.code);
        return out;
    }
};

// One upload step, or an Open between them (mode empty).
struct Step {
    // An empty mode marks an Open step, and the text is then ignored.
    std::string mode;
    std::string text;
};

// `codes` has one entry for each step that is not an Open, so an Open step uses up no code.
struct ModesCase {
    std::string label;
    std::vector<Step> steps;
    std::vector<int> codes;  // the request of each upload, in order
};

// Only the label is printed, so a failure message names the case instead of dumping its steps.
std::ostream& operator<<(std::ostream& out, const ModesCase& c) { return out << c.label; }

const Step kOpenStep{"", ""};

class DriverUploadModes : public DriverTables, public ::testing::WithParamInterface<ModesCase> {};

TEST_P(DriverUploadModes, EachModeSendsItsRequest) {
    const ModesCase& c = GetParam();
    openLink();
    Bytes expected;
    // Indexes `c.codes` and advances only on upload steps.
    std::size_t step = 0;
    for (const Step& s : c.steps) {
        SCOPED_TRACE(s.mode.empty() ? std::string("Open") : s.mode);
        if (s.mode.empty()) {
            // Runs on a link that is already open, so it must succeed without connecting again,
            // and it must drop a pending "first" (see OpenForgetsTheFirst).
            EXPECT_TRUE(isBool(call(kOpen).result, true));
            continue;
        }
        const Call r = upload(qvhost::utf16(s.text), s.mode);
        EXPECT_TRUE(r.answer);
        EXPECT_TRUE(isBool(r.result, true));
        // The send line carries the text's byte count; every text here is ASCII, so that equals
        // its length.
        EXPECT_TRUE(logIs(r.log, join({callStart(kUploadTable),
                                       {sendCommandLine(static_cast<unsigned>(s.text.size()), true,
                                                        false),
                                        "Success command", callEnd(kUploadTable)}})));
        // Asserted before indexing, so a case that lists too few codes fails instead of reading
        // past the end of `codes`.
        ASSERT_LT(step, c.codes.size());
        // Each expected frame is appended in order, so the whole byte stream the terminal received
        // is compared at once.
        const Bytes f = frame(static_cast<std::uint8_t>(c.codes[step++]), s.text);
        expected.insert(expected.end(), f.begin(), f.end());
    }
    // Also catches a case that lists more codes than it has uploads.
    EXPECT_EQ(step, c.codes.size());
    EXPECT_EQ(hex(terminal().received()), hex(expected));
    EXPECT_EQ(terminal().connectionCount(), 1u) << "Open on an open link makes no new connection";
    EXPECT_EQ(takeLastError(), 0);
}

// Trace of the rule: "regular" sends 0x10, "first" 0x11, "last" after a pending first 0x12, "last"
// with none pending 0x13. The pending first survives a "regular" and further "last"s, but not an
// Open. RegularLeavesTheFirstStanding therefore gives 0x11, 0x10, 0x12, and OpenForgetsTheFirst
// gives 0x11, then 0x13. Empty texts are still sent.
INSTANTIATE_TEST_SUITE_P(
    Modes, DriverUploadModes,
    ::testing::Values(
        ModesCase{"Regular", {{"regular", "A"}}, {0x10}},
        ModesCase{"First", {{"first", "A"}}, {0x11}},
        ModesCase{"LastWithoutFirst", {{"last", "A"}}, {0x13}},
        ModesCase{"FirstThenLast", {{"first", "A"}, {"last", "B"}}, {0x11, 0x12}},
        ModesCase{"FirstThenTwoLasts", {{"first", "A"}, {"last", "B"}, {"last", "C"}},
                  {0x11, 0x12, 0x12}},
        ModesCase{"OpenForgetsTheFirst", {{"first", "A"}, kOpenStep, {"last", "B"}}, {0x11, 0x13}},
        ModesCase{"LastThenFirstThenLast", {{"last", "A"}, {"first", "B"}, {"last", "C"}},
                  {0x13, 0x11, 0x12}},
        ModesCase{"RegularLeavesTheFirstStanding", {{"first", "A"}, {"regular", "B"}, {"last", "C"}},
                  {0x11, 0x10, 0x12}},
        ModesCase{"RegularAloneStartsNothing", {{"regular", "A"}, {"last", "B"}}, {0x10, 0x13}},
        ModesCase{"EmptyTable", {{"regular", ""}, {"first", ""}, {"last", ""}}, {0x10, 0x11, 0x12}}),
    [](const auto& info) { return info.param.label; });

TEST_F(DriverTables, UnknownModeSendsNothingAndLeavesTheFirstAsItWas) {
    openLink();
    // Modes are matched exactly: case, surrounding spaces and the empty string all fail, and
    // "single" is no mode.
    const std::string modes[] = {"First", "LAST", "Regular", "", "first ", " last", "single"};
    for (const std::string& mode : modes) {
        SCOPED_TRACE("mode '" + mode + "'");
        const Call r = upload(u"A", mode);
        // The call reports no answer, yet its result variant still holds true.
        EXPECT_FALSE(r.answer);
        EXPECT_TRUE(isBool(r.result, true));
        // The log ends at the error line, with no call-end line.
        EXPECT_TRUE(logIs(r.log, join({callStart(kUploadTable),
                                       {"ERROR, unknown command UploadTable:" + mode}})));
    }
    EXPECT_TRUE(terminal().received().empty());
    // No "first" was taken: "last" is a single upload.
    EXPECT_TRUE(isBool(upload(u"A", "last").result, true));
    // Starts a pending first so the next steps can show that a rejected mode leaves it in place.
    EXPECT_TRUE(isBool(upload(u"B", "first").result, true));
    // "Last" with a capital is rejected and must not consume the pending first.
    EXPECT_FALSE(upload(u"C", "Last").answer);
    EXPECT_TRUE(isBool(upload(u"C", "last").result, true));
    // The earlier rejected calls sent nothing, so exactly these three requests arrived.
    EXPECT_EQ(codes(), (std::vector<int>{0x13, 0x11, 0x12}));
}

TEST_F(DriverTables, CyrillicTableInPartsArrivesWhole) {
    // The parts hold two-byte UTF-8 letters, guillemets and a character outside the BMP (a
    // surrogate pair), which tests the conversion across part boundaries.
    const std::u16string parts[] = {
        u"Код\tНаименование\tКоличество\n000001\tМолоко «Домик в деревне» 3,2%\t12\n",
        u"000002\tХлеб Бородинский\t20\n000003\tСыр Российский\t3,5\n",
        u"000004\tЧай чёрный ☕ 𝄞\t10\n",
    };
    openLink();
    std::u16string whole;
    for (std::size_t i = 0; i < std::size(parts); ++i) {
        // Only the first part is sent as "first"; the rest follow as "last".
        const Call r = upload(parts[i], i == 0 ? "first" : "last");
        EXPECT_TRUE(isBool(r.result, true));
        whole += parts[i];
    }
    // The terminal's assembled table must equal the concatenation of the parts in UTF-8.
    const auto table = terminal().table();
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(termsim::toText(*table), qvhost::utf8(whole));
    const auto requests = terminal().requests();
    ASSERT_EQ(requests.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(requests[i].frame.code, i == 0 ? 0x11 : 0x12);
        EXPECT_EQ(termsim::toText(requests[i].frame.data), qvhost::utf8(parts[i]));
    }

    // DownloadTable writes its text into `params[1]`.
    Params params(2);
    const Call d = call(kDownloadTable, params);
    EXPECT_TRUE(d.answer);
    EXPECT_TRUE(isBool(d.result, true));
    ASSERT_EQ(params[1].vt, VTYPE_PWSTR);
    EXPECT_EQ(qvhost::textOf(params[1]), whole);
    // `wstrLen` counts UTF-16 units, so the surrogate pair counts as two, and the text must be
    // followed by a zero unit.
    EXPECT_EQ(params[1].wstrLen, whole.size());
    EXPECT_EQ(params[1].pwstrVal[whole.size()], 0);
}

// The table text and the mode are read with their length fields; the text ends at a zero unit.
TEST_F(DriverTables, UploadReadsTheTableWithItsLength) {
    struct Case {
        const char* label;
        Variant table;
        Variant mode;
        std::string sent;
    };
    // Worked example: "Склад" limited to 3 units sends "Скл", which is 6 UTF-8 bytes, so the send
    // line reports 6. A zero unit inside the length ends the text at "ab". A null text with length
    // 7 sends nothing. A mode read with length 7 is "regular" even when more follows.
    const Case cases[] = {
        {"length shorter than the text", Variant::units(u"Склад", 3), Variant::text("regular"),
         "Скл"},
        {"zero unit within the length", Variant::units(std::u16string(u"ab\0cd", 5), 5),
         Variant::text("regular"), "ab"},
        {"no terminator after the length", Variant::units(u"xyz", 3, false),
         Variant::text("regular"), "xyz"},
        {"empty text", Variant::text(""), Variant::text("regular"), ""},
        {"null text with a length", Variant::nullText(7), Variant::text("regular"), ""},
        {"mode longer than its length", Variant::text("T"), Variant::units(u"regularXYZ", 7),
         "T"},
        {"mode without terminator", Variant::text("U"), Variant::units(u"regular", 7, false), "U"},
    };
    openLink();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        // Clears the record so each case is compared only with its own frame.
        terminal().clearRecord();
        // The table goes at index 1 and the mode at index 2.
        Params params{Variant(), k.table, k.mode};
        const Call r = call(kUploadTable, params);
        EXPECT_TRUE(r.answer);
        EXPECT_TRUE(isBool(r.result, true));
        EXPECT_TRUE(logHas(r.log, sendCommandLine(static_cast<unsigned>(k.sent.size()), true,
                                                  false)));
        // Every case resolves to "regular", so each frame has code 0x10.
        EXPECT_EQ(hex(terminal().received()), hex(frame(0x10, k.sent)));
    }
}

TEST_F(DriverTables, UploadOnAClosedLinkReportsFalseAndErrorCode2) {
    // The terminal exists, but `openLink` is never called, so the link stays closed.
    terminal();
    const Call r = upload(u"A", "first");
    EXPECT_TRUE(r.answer);
    EXPECT_TRUE(isBool(r.result, false));
    EXPECT_EQ(takeLastError(), 2);
    // The upload does not try to connect on its own.
    EXPECT_EQ(terminal().connectionCount(), 0u);
}

TEST_F(DriverTables, DownloadTableExSendsItsSelector) {
    struct Case {
        Variant selector;
        std::string sent;
        std::string table;
    };
    // The second selector is cut to its first 7 units, so the terminal has to hold the table under
    // the cut name for the lookup to succeed.
    const Case cases[] = {
        {Variant::text("Товары"), "Товары", "Код\tЦена\n1\t10,50\n"},
        {Variant::units(u"Остатки склада", 7), "Остатки", "Склад\t5\n"},
        {Variant::text("Default"), "Default", "по умолчанию"},
    };
    openLink();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.sent);
        // The table is stored under the selector as it is sent.
        terminal().setTable(k.sent, k.table);
        terminal().clearRecord();
        Params params(3);
        // The selector goes in slot 2, and the table comes back in slot 1.
        params.set(2, k.selector);
        const Call r = call(kDownloadTableEx, params);
        EXPECT_TRUE(r.answer);
        EXPECT_TRUE(isBool(r.result, true));
        EXPECT_TRUE(isText(params[1], k.table)) << qvhost::describe(params[1]);
        // The request is frame 0x80 carrying the selector text.
        EXPECT_EQ(hex(terminal().received()), hex(frame(0x80, k.sent)));
        // The UTF-8 byte size of the table, which the log reports as both expected and read.
        const std::string size = std::to_string(k.table.size());
        EXPECT_TRUE(logIs(r.log, join({callStart(kDownloadTableEx),
                                       {"Param is " + k.sent,
                                        sendCommandLine(static_cast<unsigned>(k.sent.size()), true,
                                                        true),
                                        "expected uint8_ts: " + size, "Read uint8_ts: " + size,
                                        "Success command", callEnd(kDownloadTableEx)}})));
    }
}

// The terminal answers a selector it has no table for, and a cleared table, with error 0.
TEST_F(DriverTables, MissingOrClearedTableIsErrorCode4) {
    openLink();
    terminal().setTable("Default", "A");
    // ClearTable sends frame 0x40 with no data and leaves the terminal without a table.
    ASSERT_TRUE(call(kClearTable).answer);
    EXPECT_FALSE(terminal().table().has_value());
    EXPECT_EQ(hex(terminal().received()), hex(frame(0x40)));

    // A download after the clear fails: no answer, a false result and error code 4.
    const Call d = download();
    EXPECT_FALSE(d.answer);
    EXPECT_TRUE(isBool(d.result, false));
    EXPECT_TRUE(logHas(d.log, doErrorLine(4, 303, 0)));
    EXPECT_EQ(takeLastError(), 4);

    // Opens the link again before the second request; the `expectClosed` check at the end shows
    // that a failed DownloadTableEx leaves the link closed.
    openLink();
    Params params(3);
    params.set(2, Variant::text("Нет такой"));
    const Call e = call(kDownloadTableEx, params);
    EXPECT_FALSE(e.answer);
    EXPECT_TRUE(isBool(e.result, false));
    // Worked count: "Нет такой" is 8 Cyrillic letters of 2 bytes each plus one space, which gives
    // 17 bytes on the send line.
    EXPECT_TRUE(logIs(e.log, join({callStart(kDownloadTableEx),
                                   {"Param is Нет такой", sendCommandLine(17, true, true),
                                    "Has Error read: 0", doErrorLine(4, 303, 0),
                                    "ERROR send command, size:0"}})));
    EXPECT_EQ(takeLastError(), 4);
    expectClosed();
}

}  // namespace
}  // namespace driver_test
