// The test host checked on its own: conversions, memory manager, connection object and their
// slot layout, variant records, the log reader, and the library / component / command-line
// roads against a fake add-in.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "qvhost/TestHost.h"

namespace {

using namespace qvhost;

// ---- UTF-8 <-> UTF-16

TEST(TestHostUtf, WellFormedTextsRoundTrip) {
    // Each pair is converted both ways. The case with an inner zero shows that both conversions go
    // by length and do not stop at a zero.
    const struct {
        std::string utf8;
        std::u16string utf16;
    } cases[] = {
        {"", u""},
        {"Open", u"Open"},
        {"ПолучитьНомерВерсии", u"ПолучитьНомерВерсии"},
        {"\xC2\xA9 \xE2\x82\xAC", u"\u00A9 \u20AC"},
        {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},  // U+1F600, a surrogate pair
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    // ok starts false, so the assertion shows that success sets it to true.
    for (const auto& c : cases) {
        bool ok = false;
        EXPECT_EQ(utf16(c.utf8, &ok), c.utf16) << c.utf8;
        EXPECT_TRUE(ok) << c.utf8;
        EXPECT_EQ(utf8(c.utf16, &ok), c.utf8) << c.utf8;
        EXPECT_TRUE(ok) << c.utf8;
    }
}

TEST(TestHostUtf, IllFormedUtf8IsReplacedAndReported) {
    const struct {
        std::string bytes;
        std::u16string expected;
    } cases[] = {
        {"a\x80z", u"a\uFFFDz"},              // lone continuation byte
        {"\xC0\x80", u"\uFFFD\uFFFD"},        // C0 is never a lead byte
        {"\xE0\x80\x80z", u"\uFFFDz"},        // overlong three-byte form
        {"\xED\xA0\x80", u"\uFFFD"},          // encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD"},      // above U+10FFFF
        {"\xD0", u"\uFFFD"},                  // cut off at the end
        {"\xD0z", u"\uFFFDz"},                // continuation missing
    };
    for (const auto& c : cases) {
        // ok starts true, so the assertion shows that failure clears it. "\xC0\x80" gives two
        // replacements, one for each bad byte, while the overlong "\xE0\x80\x80" is replaced by
        // one.
        bool ok = true;
        EXPECT_EQ(utf16(c.bytes, &ok), c.expected);
        EXPECT_FALSE(ok);
    }
}

TEST(TestHostUtf, LoneSurrogatesAreReplacedAndReported) {
    for (const std::u16string& text :
         {std::u16string(u"a\xD800"), std::u16string(u"\xDC00z"), std::u16string(u"\xD800\xD800")}) {
        bool ok = true;
        const std::string out = utf8(text, &ok);
        EXPECT_FALSE(ok);
        // "\xEF\xBF\xBD" is U+FFFD in UTF-8.
        EXPECT_NE(out.find("\xEF\xBF\xBD"), std::string::npos);
    }
}

TEST(TestHostUtf, HostTextReadsToTheZeroUnitAndNullAsEmpty) {
    EXPECT_EQ(hostText(nullptr), u"");
    const char16_t text[] = u"ab\0cd";
    EXPECT_EQ(hostText(text), u"ab");
}

// ---- memory manager

TEST(TestHostMemory, HandsOutBlocksOfTheRequestedSizeAndRecordsEveryRequest) {
    // The requests are recorded in order with their sizes. outstanding counts the blocks not yet
    // freed: 2, then 1 after FreeMemory.
    MemoryManager mm;
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_TRUE(mm.AllocMemory(&a, 22));
    ASSERT_TRUE(mm.AllocMemory(&b, 40));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(mm.requests(), (std::vector<unsigned long>{22, 40}));
    EXPECT_EQ(mm.allocations(), 2u);
    EXPECT_EQ(mm.outstanding(), 2u);
    EXPECT_TRUE(mm.owns(a));
    EXPECT_EQ(mm.blockSize(b), 40u);
    // Writing all 40 bytes checks that the block really has the requested size.
    std::memset(b, 0x5A, 40);  // the whole block is usable

    mm.FreeMemory(&a);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(mm.frees(), 1u);
    EXPECT_EQ(mm.outstanding(), 1u);
    // b stays outstanding: the destructor frees it (the sanitizer build reports a leak otherwise).
}

// refuseAfter(n) grants the first n requests and refuses the rest. refuseAll(false) lifts both
// kinds of refusal. Every request is recorded either way.
TEST(TestHostMemory, RefusesAsToldLeavingTheVariableAlone) {
    const struct {
        const char* what;
        std::function<void(MemoryManager&)> configure;
        std::vector<bool> granted;  // for five requests
    } cases[] = {
        {"refuseAll", [](MemoryManager& m) { m.refuseAll(true); }, {false, false, false, false, false}},
        {"refuseAll off", [](MemoryManager& m) { m.refuseAll(true); m.refuseAll(false); },
         {true, true, true, true, true}},
        {"refuseAfter 0", [](MemoryManager& m) { m.refuseAfter(0); }, {false, false, false, false, false}},
        {"refuseAfter 1", [](MemoryManager& m) { m.refuseAfter(1); }, {true, false, false, false, false}},
        {"refuseAfter 3", [](MemoryManager& m) { m.refuseAfter(3); }, {true, true, true, false, false}},
        {"refuseAfter then off", [](MemoryManager& m) { m.refuseAfter(1); m.refuseAll(false); },
         {true, true, true, true, true}},
    };
    for (const auto& c : cases) {
        MemoryManager mm;
        c.configure(mm);
        std::size_t refused = 0;
        for (std::size_t i = 0; i < c.granted.size(); ++i) {
            void* p = nullptr;
            const bool answer = mm.AllocMemory(&p, 8);
            EXPECT_EQ(answer, c.granted[i]) << c.what << " request " << i;
            // p starts null, so a refused request must leave it null.
            EXPECT_EQ(p != nullptr, c.granted[i]) << c.what << " request " << i;
            if (!answer) ++refused;
        }
        EXPECT_EQ(mm.requests().size(), c.granted.size()) << c.what;
        EXPECT_EQ(mm.refusals(), refused) << c.what;
        EXPECT_EQ(mm.allocations(), c.granted.size() - refused) << c.what;
    }
}

// A request whose variable was not null is counted. Freeing a pointer the manager never handed out
// counts as a foreign free, not a free, and the variable is left alone.
TEST(TestHostMemory, CountsVariablesThatWereNotNullAndForeignFrees) {
    MemoryManager mm;
    int local = 0;
    void* p = &local;
    mm.refuseAll(true);
    EXPECT_FALSE(mm.AllocMemory(&p, 4));
    EXPECT_EQ(p, &local);  // a refusal does not touch the variable
    EXPECT_EQ(mm.nonNullRequests(), 1u);
    mm.FreeMemory(&p);
    EXPECT_EQ(mm.foreignFrees(), 1u);
    EXPECT_EQ(mm.frees(), 0u);
    EXPECT_EQ(p, &local);
    mm.clearRecord();
    EXPECT_TRUE(mm.requests().empty());
    EXPECT_EQ(mm.nonNullRequests(), 0u);
}

// The methods are reached by vtable slot number, the way the add-in calls them. FreeMemory sits in
// the slot right after AllocMemory.
TEST(TestHostMemory, HasTheHostsSlotLayout) {
    MemoryManager mm;
    IMemoryManager* iface = &mm;
    void* p = nullptr;
    EXPECT_TRUE(callSlot<bool>(iface, host_slots::kAllocMemory, &p, static_cast<unsigned long>(10)));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(mm.requests(), (std::vector<unsigned long>{10}));
    callSlot<void>(iface, host_slots::kAllocMemory + 1, &p);  // FreeMemory follows
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(mm.frees(), 1u);
}

// ---- connection object

TEST(TestHostConnection, EveryOperationIsCountedAtItsHostSlot) {
    // Each case calls one operation slot, counted from HOST_FIRST_OPERATION_SLOT. Read and Write
    // answer false; the rest answer true. The cases run in order, and GetEventBufferDepth expects
    // the 5 set by the case before it, which shows that clearCalls does not reset the depth.
    Connection conn;
    IAddInDefBase* iface = &conn;
    WCHAR_T text[] = u"x";
    WCHAR_T* textPtr = text;
    tVariant v = emptyVariant();
    long err = 0;
    using Op = Connection::Op;
    const struct {
        Op op;
        std::function<void()> call;
    } cases[] = {
        {Op::AddError, [&] {
             EXPECT_TRUE(callSlot<bool>(iface, HOST_FIRST_OPERATION_SLOT + 0,
                                        static_cast<unsigned short>(1), static_cast<const WCHAR_T*>(text),
                                        static_cast<const WCHAR_T*>(text), 2L));
         }},
        {Op::Read, [&] {
             EXPECT_FALSE(callSlot<bool>(iface, HOST_FIRST_OPERATION_SLOT + 1, textPtr, &v, &err, &textPtr));
         }},
        {Op::Write, [&] { EXPECT_FALSE(callSlot<bool>(iface, HOST_FIRST_OPERATION_SLOT + 2, textPtr, &v)); }},
        {Op::RegisterProfileAs, [&] { EXPECT_TRUE(callSlot<bool>(iface, HOST_FIRST_OPERATION_SLOT + 3, textPtr)); }},
        {Op::SetEventBufferDepth, [&] { EXPECT_TRUE(callSlot<bool>(iface, HOST_FIRST_OPERATION_SLOT + 4, 5L)); }},
        {Op::GetEventBufferDepth, [&] { EXPECT_EQ(callSlot<long>(iface, HOST_FIRST_OPERATION_SLOT + 5), 5L); }},
        {Op::ExternalEvent, [&] {
             EXPECT_TRUE(callSlot<bool>(iface, HOST_FIRST_OPERATION_SLOT + 6, textPtr, textPtr, textPtr));
         }},
        {Op::CleanEventBuffer, [&] { callSlot<void>(iface, HOST_FIRST_OPERATION_SLOT + 7); }},
        {Op::SetStatusLine, [&] { EXPECT_TRUE(callSlot<bool>(iface, HOST_FIRST_OPERATION_SLOT + 8, textPtr)); }},
        {Op::ResetStatusLine, [&] { callSlot<void>(iface, host_slots::kResetStatusLine); }},
    };
    // Needs one case per operation, so an operation added without a case fails here.
    ASSERT_EQ(std::size(cases), Connection::kOpCount);
    for (const auto& c : cases) {
        c.call();
        EXPECT_EQ(conn.calls(c.op), 1u) << opName(c.op);
        EXPECT_EQ(conn.totalCalls(), 1u) << opName(c.op);
        EXPECT_EQ(conn.history(), std::vector<Op>{c.op}) << opName(c.op);
        conn.clearCalls();
    }
    // ResetStatusLine is the tenth operation slot.
    EXPECT_EQ(host_slots::kResetStatusLine, HOST_FIRST_OPERATION_SLOT + 9);
}

// history keeps every operation in order, while resetStatusLineCalls counts only the resets.
TEST(TestHostConnection, ResetStatusLineCallsAreCountedAcrossCalls) {
    Connection conn;
    conn.ResetStatusLine();
    conn.SetStatusLine(nullptr);
    conn.ResetStatusLine();
    EXPECT_EQ(conn.resetStatusLineCalls(), 2u);
    EXPECT_EQ(conn.history(), (std::vector<Connection::Op>{Connection::Op::ResetStatusLine,
                                                           Connection::Op::SetStatusLine,
                                                           Connection::Op::ResetStatusLine}));
}

// ---- variants

TEST(TestHostVariant, TextVariantsOwnTerminatedStorage) {
    // The length field is 4, with a zero unit after the text. A copy gets its own storage, and a
    // moved-from variant becomes empty.
    Variant v = Variant::text(u"2.67");
    EXPECT_EQ(v.type(), VTYPE_PWSTR);
    EXPECT_EQ(v.raw().wstrLen, 4u);
    ASSERT_NE(v.raw().pwstrVal, nullptr);
    EXPECT_EQ(v.raw().pwstrVal[4], u'\0');
    EXPECT_EQ(v.asText(), u"2.67");

    Variant fromUtf8 = Variant::text(std::string_view("Адрес"));
    EXPECT_EQ(fromUtf8.asText(), u"Адрес");
    EXPECT_EQ(fromUtf8.asUtf8(), "Адрес");

    Variant copy = v;
    EXPECT_NE(copy.raw().pwstrVal, v.raw().pwstrVal);  // its own storage
    EXPECT_EQ(copy.asText(), u"2.67");
    Variant moved = std::move(copy);
    EXPECT_EQ(moved.asText(), u"2.67");
    EXPECT_EQ(copy.type(), VTYPE_EMPTY);
}

// The length field and the stored units can disagree: a length field of 3 over "abcdef" reads as
// "abc", while the terminated reader sees all six units. An inner zero shows the opposite.
// nullText keeps type 22 and length 7 with a null pointer, and reads as empty.
TEST(TestHostVariant, LengthFieldAndStorageCanDiffer) {
    Variant shorter = Variant::units(u"abcdef", 3);
    EXPECT_EQ(shorter.asText(), u"abc");
    EXPECT_EQ(terminatedTextOf(shorter.raw()), u"abcdef");

    Variant inner = Variant::units(std::u16string_view(u"ab\0cd", 5), 5);
    EXPECT_EQ(inner.asText(), std::u16string(u"ab\0cd", 5));
    EXPECT_EQ(terminatedTextOf(inner.raw()), u"ab");

    Variant null = Variant::nullText(7);
    EXPECT_EQ(null.type(), VTYPE_PWSTR);
    EXPECT_EQ(null.raw().pwstrVal, nullptr);
    EXPECT_EQ(null.raw().wstrLen, 7u);
    EXPECT_EQ(null.asText(), u"");
}

// set(3) grows the array to four records and leaves the record at index 2 empty. The records are
// packed at sizeof(tVariant) apart, like the host's C array.
TEST(TestHostVariant, ParamsAreOneContiguousArray) {
    Params p = Params::texts({u"Address", u"127.0.0.1"});
    p.set(3, Variant::boolean(true));
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(p.count(), 4L);
    EXPECT_EQ(&p[1], p.data() + 1);
    EXPECT_EQ(reinterpret_cast<char*>(&p[2]) - reinterpret_cast<char*>(&p[0]),
              static_cast<std::ptrdiff_t>(2 * sizeof(tVariant)));
    EXPECT_EQ(textOf(p[0]), u"Address");
    EXPECT_EQ(textOf(p[1]), u"127.0.0.1");
    EXPECT_EQ(typeOf(p[2]), VTYPE_EMPTY);
    EXPECT_TRUE(boolOf(p[3]));

    // Growing the array keeps every text where its record points.
    p.resize(40);
    // resize moves the records, but the texts sit in separate storage, so each pointer is still
    // valid after growing.
    EXPECT_EQ(textOf(p[1]), u"127.0.0.1");
    EXPECT_EQ(Params().data(), nullptr);

    Params list{Variant::int64(2000), Variant::text(u"x")};
    EXPECT_EQ(int64Of(list[0]), 2000);
    EXPECT_EQ(textOf(list[1]), u"x");
}

// The narrow text's length field of 2 limits "abc" to "ab". A type with no readable form is shown
// by its number and name.
TEST(TestHostVariant, DescribeGivesReadableForms) {
    tVariant narrow = emptyVariant();
    char bytes[] = "abc";
    narrow.vt = VTYPE_PSTR;
    narrow.pstrVal = bytes;
    narrow.strLen = 2;
    tVariant date = emptyVariant();
    date.vt = VTYPE_DATE;
    const struct {
        tVariant v;
        std::string expected;
    } cases[] = {
        {emptyVariant(), "empty"},
        {boolVariant(true), "bool true"},
        {boolVariant(false), "bool false"},
        {int64Variant(-2147483648LL), "int64 -2147483648"},
        {narrow, "pstr[2] \"ab\""},
        {date, "type 6 (date)"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(c.v), c.expected);
    // The quote, tab and backslash are escaped, and "a\"b\tc\\" counts 6 units. The multi-line
    // text has 12 units: "\r" is dropped from the display, and the empty line after the last "\n"
    // is not shown.
    for (const auto& [text, expected] :
         std::vector<std::pair<std::u16string, std::string>>{
             {u"2.67", "text[4] \"2.67\""},
             {u"a\"b\tc\\", "text[6] \"a\\\"b\\tc\\\\\""},
             {u"Код\r\nМолоко\n", "text[12]:\n    | Код\n    | Молоко"}}) {
        EXPECT_EQ(Variant::text(text).describe(), expected);
    }
    EXPECT_EQ(Variant::nullText().describe(), "text[0] null");
}

// ---- log reader

class TestHostLog : public ::testing::Test {
protected:
    // The file is named after the test so tests do not share a file. It already holds one old line
    // when each test starts.
    void SetUp() override {
        path_ = ::testing::TempDir() + "qvhost_log_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
        write("2020-11-19 19:05:03\told line\n", std::ios::trunc);
    }
    void TearDown() override { std::remove(path_.c_str()); }
    void write(const std::string& text, std::ios::openmode mode = std::ios::app) {
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before the reader looks.
        std::ofstream(path_, std::ios::binary | mode) << text;
    }
    std::string path_;
};

TEST_F(TestHostLog, GivesTheLinesWrittenSinceTheMark) {
    // Made after the old line is written, so it starts from the current end. Line ends, "\r\n"
    // included, are stripped, and a message is the part after the first tab.
    LogReader log(path_);
    EXPECT_TRUE(log.lines().empty());
    write("2020-11-19 19:05:04\t12CAddInNative->Init\n2020-11-19 19:05:04\tmethod found at:5\r\n");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"2020-11-19 19:05:04\t12CAddInNative->Init",
                                                     "2020-11-19 19:05:04\tmethod found at:5"}));
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"12CAddInNative->Init", "method found at:5"}));
    EXPECT_TRUE(log.contains("found at:5"));
    EXPECT_FALSE(log.contains("old line"));

    // mark moves the start to the current end of the file.
    log.mark();
    EXPECT_TRUE(log.lines().empty());
    // A line without a tab gives the whole line as its message.
    write("no tab here");  // a last line without its line end counts too
    EXPECT_EQ(log.messages(), std::vector<std::string>{"no tab here"});
}

// After the file is truncated and rewritten, the reader starts from the beginning again, whether
// the new content is shorter, exactly as long, or longer than the old line.
TEST_F(TestHostLog, ReadsFromTheStartWhenTheFileWasEmptied) {
    const struct {
        const char* what;
        std::string rewritten;
    } cases[] = {
        {"shorter", "t\tfresh\n"},
        {"as long", "2020-11-19 19:05:09\tnew line\n"},
        {"longer", "2020-11-19 19:05:09\tnew line, longer than the old one\nt\tsecond\n"},
    };
    for (const auto& c : cases) {
        write("2020-11-19 19:05:03\told line\n", std::ios::trunc);
        LogReader log(path_);
        write(c.rewritten, std::ios::trunc);
        std::vector<std::string> expected;
        std::string rest = c.rewritten;
        // Splits the new content at each "\n" and runs messageOf on each line to build the
        // expected messages.
        for (std::size_t nl; (nl = rest.find('\n')) != std::string::npos; rest.erase(0, nl + 1)) {
            expected.push_back(LogReader::messageOf(rest.substr(0, nl)));
        }
        EXPECT_EQ(log.messages(), expected) << c.what;
    }
}

// A missing file starts the reader at zero, so everything written later is read from the start.
TEST_F(TestHostLog, AMissingFileReadsAsEmpty) {
    std::remove(path_.c_str());
    LogReader log(path_);
    EXPECT_TRUE(log.lines().empty());
    write("t\tfirst\n");
    EXPECT_EQ(log.messages(), std::vector<std::string>{"first"});
}

TEST(TestHostLogPath, IsTheLibrarysLogFile) { EXPECT_EQ(logFilePath(), "/tmp/1C_qv.log"); }

// ---- library

TEST(TestHostLibrary, LoadsTheFourExports) {
    // load resolves the four exports to function pointers, and symbol finds any other export.
    // After unload the pointers are null and symbol finds nothing.
    Library lib;
    ASSERT_TRUE(lib.load(QV_FAKE_ADDIN)) << lib.error();
    EXPECT_TRUE(lib.loaded());
    EXPECT_NE(lib.GetClassNames, nullptr);
    EXPECT_NE(lib.GetClassObject, nullptr);
    EXPECT_NE(lib.DestroyObject, nullptr);
    EXPECT_NE(lib.SetPlatformCapabilities, nullptr);
    EXPECT_EQ(hostText(lib.GetClassNames()), u"FakeAddIn|Second");
    EXPECT_NE(lib.symbol("FakeLiveObjects"), nullptr);
    EXPECT_EQ(lib.symbol("NoSuchExport"), nullptr);
    lib.unload();
    EXPECT_FALSE(lib.loaded());
    EXPECT_EQ(lib.GetClassObject, nullptr);
    EXPECT_EQ(lib.symbol("GetClassNames"), nullptr);
}

TEST(TestHostLibrary, FailuresSayWhy) {
    const struct {
        std::string path;
        std::vector<std::string> inError;
        std::vector<std::string> notInError;
    } cases[] = {
        {"/nonexistent/QVExchange.so", {"cannot load /nonexistent/QVExchange.so"}, {}},
        // A bare name is taken from the working directory, not searched for.
        {"libc.so.6", {"cannot load libc.so.6"}, {}},
        {QV_FAKE_ADDIN_PARTIAL, {"does not export: DestroyObject SetPlatformCapabilities"},
         {"GetClassNames", "GetClassObject"}},
    };
    // After a failed load the library is not loaded and its pointers are null. The error for the
    // partial library names only the missing exports.
    for (const auto& c : cases) {
        Library lib;
        EXPECT_FALSE(lib.load(c.path)) << c.path;
        EXPECT_FALSE(lib.loaded()) << c.path;
        EXPECT_EQ(lib.GetClassNames, nullptr) << c.path;
        for (const std::string& s : c.inError) EXPECT_NE(lib.error().find(s), std::string::npos) << lib.error();
        for (const std::string& s : c.notInError) EXPECT_EQ(lib.error().find(s), std::string::npos) << lib.error();
    }
}

// ---- component against the fake add-in

class TestHostComponent : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(lib_.load(QV_FAKE_ADDIN)) << lib_.error();
        // The record lives in the library, which can stay loaded from one test to the next, so it
        // is emptied before each test.
        reinterpret_cast<void (*)()>(lib_.symbol("FakeResetRecord"))();
    }
    int live() { return reinterpret_cast<int (*)()>(lib_.symbol("FakeLiveObjects"))(); }
    // The fake's record of calls since the last one, through its method "Calls".
    std::u16string record(Component& c) {
        // Calls method 3 by number, so no FindMethod is recorded and the record ends with
        // "CallAsFunc:3/1". It needs a memory manager set, or the text cannot be returned.
        Params p(1);
        tVariant result = emptyVariant();
        EXPECT_TRUE(c.callAsFunc(3, result, p));
        return textOf(p[0]);
    }

    Library lib_;  // declared first: outlives the components of a test
    MemoryManager mm_;
    Connection conn_;
};

// start uses the first class name, "FakeAddIn", and the locale ru_RU, and passes capabilities 3.
// The first memory request, 20 bytes, is the name from RegisterExtensionAs. Exactly one object is
// alive.
TEST_F(TestHostComponent, StartRunsThePlatformsSequence) {
    Component c(lib_, &mm_, &conn_);
    ASSERT_TRUE(c.start());
    EXPECT_EQ(c.createAnswer(), 1);
    const SetupAnswers& a = c.answers();
    EXPECT_EQ(a.capabilities, eAppCapabilities1);
    EXPECT_EQ(a.init, true);
    EXPECT_EQ(a.setMemManager, true);
    EXPECT_EQ(a.info, 2000);
    EXPECT_EQ(a.registerExtensionAs, true);
    EXPECT_EQ(a.registeredName, u"FakeAddIn");
    EXPECT_EQ(mm_.requests().at(0), 20u);  // "FakeAddIn" and its zero unit
    EXPECT_EQ(record(c),
              u"SetPlatformCapabilities:3,GetClassObject:FakeAddIn,Init,setMemManager,GetInfo,"
              u"RegisterExtensionAs,SetLocale:ru_RU,CallAsFunc:3/1");
    EXPECT_EQ(live(), 1);
}

TEST_F(TestHostComponent, SetUpFollowsTheGivenSteps) {
    const struct {
        HostSetup setup;
        std::u16string expected;
    } cases[] = {
        {HostSetup{std::nullopt, {Step::SetLocale, Step::GetInfo, Step::SetMemManager}, u"en_US"},
         u"GetClassObject:FakeAddIn,SetLocale:en_US,GetInfo,setMemManager"},
        {HostSetup{eAppCapabilities2, {Step::SetMemManager, Step::Init}, u""},
         u"SetPlatformCapabilities:2,GetClassObject:FakeAddIn,setMemManager,Init"},
        {HostSetup{std::nullopt, {}, u""}, u"GetClassObject:FakeAddIn"},
    };
    for (const auto& cs : cases) {
        Component c(lib_, &mm_, &conn_);
        ASSERT_TRUE(c.start(cs.setup));
        c.setMemManager();  // "Calls" needs memory for its answer
        EXPECT_EQ(record(c), cs.expected + u",setMemManager,CallAsFunc:3/1");
        EXPECT_FALSE(c.answers().registerExtensionAs.has_value());
    }
}

// create(nullptr) passes a null class name. A second create while the variable holds an object
// gets 0 from the fake and keeps the first object, so only one object is alive.
TEST_F(TestHostComponent, CreateUsesTheGivenNameAndLeavesAFilledVariable) {
    Component c(lib_, &mm_, &conn_);
    ASSERT_TRUE(c.create(nullptr));
    IComponentBase* first = c.object();
    EXPECT_FALSE(c.create(u"Other"));  // the variable is filled: nothing new
    EXPECT_EQ(c.createAnswer(), 0);
    EXPECT_EQ(c.object(), first);
    c.setMemManager();
    EXPECT_EQ(record(c), u"GetClassObject:(null),GetClassObject:Other,setMemManager,CallAsFunc:3/1");
    EXPECT_EQ(live(), 1);
}

TEST_F(TestHostComponent, CallsByNameInBothLanguages) {
    Component c(lib_, &mm_, &conn_);
    ASSERT_TRUE(c.start());
    // Both names resolve to method 0. "Привет" has 6 units, so the copy takes (6 + 1) * 2 = 14
    // bytes from the host's manager. Each Echo resets the status line once, two in all.
    for (const std::u16string name : {u"Echo", u"Эхо"}) {
        Params p = Params::texts({u"Привет"});
        p.resize(2);
        tVariant result = emptyVariant();
        ASSERT_TRUE(c.callAsFunc(name, result, p));
        EXPECT_EQ(c.lastLookup(), 0);
        EXPECT_EQ(typeOf(result), VTYPE_I8);
        EXPECT_EQ(int64Of(result), 6);
        EXPECT_EQ(textOf(p[1]), u"Привет");
        EXPECT_TRUE(mm_.owns(p[1].pwstrVal));  // the host's own block
        EXPECT_EQ(mm_.blockSize(p[1].pwstrVal), 14u);
    }
    EXPECT_EQ(conn_.resetStatusLineCalls(), 2u);
}

TEST_F(TestHostComponent, CallsByNumberAndAsProcedure) {
    Component c(lib_, &mm_, &conn_);
    ASSERT_TRUE(c.start());
    // Empties the record after start, so only the calls below appear in it.
    reinterpret_cast<void (*)()>(lib_.symbol("FakeResetRecord"))();

    tVariant result = emptyVariant();
    Params none;
    // An empty Params passes a null array, and the fake records a count of 0.
    EXPECT_FALSE(c.callAsFunc(1, result, none));  // Fail, with no parameter array
    EXPECT_EQ(describe(result), "bool false");

    Params yes = Params::texts({u"yes"});
    // A call by name records FindMethod before CallAsProc; a call by number goes straight to
    // CallAsProc.
    EXPECT_TRUE(c.callAsProc(u"Флаг", yes));
    EXPECT_TRUE(c.callAsProc(4, yes));

    Params p(1);
    // Names that are not found, including the empty one, are looked up but never called, and
    // lastLookup holds -1.
    EXPECT_FALSE(c.callAsFunc(u"Nope", result, p));  // not found: no call is made
    EXPECT_EQ(c.lastLookup(), -1);
    EXPECT_FALSE(c.callAsProc(u"", p));

    EXPECT_EQ(record(c), u"CallAsFunc:1/0,FindMethod:Флаг,CallAsProc:4/1,CallAsProc:4/1,"
                         u"FindMethod:Nope,FindMethod:,CallAsFunc:3/1");
}

TEST_F(TestHostComponent, MethodTable) {
    Component c(lib_, &mm_, &conn_);
    ASSERT_TRUE(c.start());
    // Out-of-range numbers give a null name and 0 parameters, but hasRetVal is true for any
    // number. A null name passed straight to FindMethod finds nothing.
    EXPECT_EQ(c.nMethods(), 5);
    EXPECT_EQ(c.methodName(0, 0), u"Echo");
    EXPECT_EQ(c.methodName(0, 1), u"Эхо");
    EXPECT_EQ(c.methodName(5, 0), std::nullopt);
    EXPECT_EQ(c.nParams(0), 2);
    EXPECT_EQ(c.nParams(-1), 0);
    EXPECT_TRUE(c.hasRetVal(100));
    EXPECT_EQ(c.findMethod(std::string_view("Вызовы")), 3);
    EXPECT_EQ(c.findMethodRaw(nullptr), -1);
    tVariant v = emptyVariant();
    EXPECT_FALSE(c.paramDefValue(0, 0, v));
}

// Only create runs, then each operation is called through its slot on the interface pointer the
// component exposes. The record shows that these reach the same methods as the named calls.
TEST_F(TestHostComponent, RawSlotCallsReachTheSameOperations) {
    Component c(lib_, &mm_, &conn_);
    ASSERT_TRUE(c.create());
    void* connection = static_cast<IAddInDefBase*>(&conn_);
    void* memory = static_cast<IMemoryManager*>(&mm_);
    EXPECT_TRUE(callSlot<bool>(c.initDone(), host_slots::kInit, connection));
    EXPECT_TRUE(callSlot<bool>(c.initDone(), host_slots::kSetMemManager, memory));
    EXPECT_EQ(callSlot<long>(c.initDone(), host_slots::kGetInfo), 2000);
    WCHAR_T* name = nullptr;
    EXPECT_TRUE(callSlot<bool>(c.extender(), host_slots::kRegisterExtensionAs, &name));
    EXPECT_EQ(hostText(name), u"FakeAddIn");
    EXPECT_EQ(callSlot<long>(c.extender(), host_slots::kGetNMethods), 5);
    EXPECT_EQ(callSlot<long>(c.extender(), host_slots::kFindMethod, static_cast<const WCHAR_T*>(u"Flag")), 4);
    Params p = Params::texts({u"yes"});
    tVariant result = emptyVariant();
    EXPECT_TRUE(callSlot<bool>(c.extender(), host_slots::kCallAsFunc, 4L, &result, p.data(), 1L));
    EXPECT_EQ(describe(result), "bool true");
    EXPECT_TRUE(callSlot<bool>(c.extender(), host_slots::kCallAsProc, 4L, p.data(), 1L));
    callSlot<void>(c.locale(), host_slots::kSetLocale, static_cast<const WCHAR_T*>(u"de_DE"));
    callSlot<void>(c.initDone(), host_slots::kDone);
    EXPECT_EQ(record(c), u"GetClassObject:FakeAddIn,Init,setMemManager,GetInfo,RegisterExtensionAs,"
                         u"FindMethod:Flag,CallAsFunc:4/1,CallAsProc:4/1,SetLocale:de_DE,Done,"
                         u"CallAsFunc:3/1");
    // The three interfaces sit at offsets 0, 8 and 16 of the object.
    const auto* base = reinterpret_cast<const char*>(c.object());
    EXPECT_EQ(reinterpret_cast<const char*>(c.initDone()) - base, 0);
    EXPECT_EQ(reinterpret_cast<const char*>(c.extender()) - base, 8);
    EXPECT_EQ(reinterpret_cast<const char*>(c.locale()) - base, 16);
}

// destroy returns DestroyObject's answer: 0, then -1 once the variable is null. A component that
// goes out of scope still alive is destroyed by its destructor.
TEST_F(TestHostComponent, DestroyGoesThroughDestroyObject) {
    {
        Component c(lib_, &mm_, &conn_);
        ASSERT_TRUE(c.start());
        EXPECT_EQ(live(), 1);
        EXPECT_EQ(c.destroy(), 0);
        EXPECT_FALSE(c.alive());
        EXPECT_EQ(live(), 0);
        EXPECT_EQ(c.destroy(), -1);  // the variable holds null now
    }
    {
        Component c(lib_, &mm_, &conn_);
        ASSERT_TRUE(c.start());
        EXPECT_EQ(live(), 1);
    }
    EXPECT_EQ(live(), 0);  // the component's destructor destroyed it
}

// ---- command line

struct CliRun {
    int status;
    std::string output;
};

// Wraps each argument in single quotes for the shell, with an inner quote written as '\'' .
std::string quote(const std::string& arg) {
    std::string out = "'";
    for (char ch : arg) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
}

// Runs the built qvhost with standard error merged into its output. The status is -1 when the
// process could not be started or did not exit normally.
CliRun qvhost(const std::vector<std::string>& args) {
    std::string command = QVHOST_PATH;
    for (const std::string& a : args) command.append(" ").append(quote(a));
    command += " 2>&1";
    CliRun run{-1, {}};
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, n);
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// "--help" exits 0 even without a library. Usage errors, including an unreadable "@FILE", exit 2
// before the library is loaded. A missing library or a library lacking exports exits 3.
TEST(TestHostCli, WrongUseAndMissingLibrariesHaveTheirExitStatus) {
    const std::string fake = QV_FAKE_ADDIN;
    const struct {
        std::vector<std::string> args;
        int status;
        std::string inOutput;
    } cases[] = {
        {{"--help"}, 0, "usage: qvhost <library>"},
        {{}, 2, "a library and a command are needed"},
        {{fake, "frobnicate"}, 2, "unknown command: frobnicate"},
        {{fake, "call"}, 2, "no method named"},
        {{fake, "call", "--bogus", "Echo"}, 2, "unknown option or missing value: --bogus"},
        {{fake, "run", "Echo", "--"}, 2, "no method after --"},
        {{fake, "main-job", "--sample"}, 2, "main-job needs --address"},
        {{fake, "main-job", "--address", "127.0.0.1"}, 2, "main-job needs --table FILE or --sample"},
        {{fake, "call", "Echo", "@/nonexistent/table.txt"}, 2, "cannot read /nonexistent/table.txt"},
        {{"/nonexistent/lib.so", "call", "Echo"}, 3, "cannot load /nonexistent/lib.so"},
        {{QV_FAKE_ADDIN_PARTIAL, "call", "Echo"}, 3, "does not export"},
    };
    for (const auto& c : cases) {
        const CliRun r = qvhost(c.args);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find(c.inOutput), std::string::npos) << r.output;
    }
}

// "привет" has 6 units. Flag "no" exits 1 because its result is bool false. With --proc no result
// line is printed. Too many parameters stop the call before it is made. In run, Fail sets status
// 1, but all three calls still run.
TEST(TestHostCli, CallPrintsResultAndParameters) {
    const std::string fake = QV_FAKE_ADDIN;
    const struct {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> inOutput;
    } cases[] = {
        {{fake, "call", "Echo", "привет"}, 0,
         {"component FakeAddIn|Second: GetInfo 2000, registered as FakeAddIn",
          "Echo (0): CallAsFunc true\n  result: int64 6\n  [0]: text[6] \"привет\"\n"
          "  [1]: text[6] \"привет\"\n"}},
        {{fake, "call", "Эхо"}, 0, {"Echo (0): CallAsFunc true\n  result: int64 0\n  [0]: empty\n"}},
        {{fake, "call", "Fail"}, 1,
         {"Fail (1): CallAsFunc false\n  result: bool false\n"
          "  GetLastError: int64 7, text[10] \"fake error\"\n"}},
        {{fake, "call", "Flag", "no"}, 1, {"result: bool false\n  [0]: text[2] \"no\"\n  GetLastError: int64 7"}},
        {{fake, "call", "--proc", "Flag", "yes"}, 0, {"Flag (4): CallAsProc true\n  [0]: text[3] \"yes\"\n"}},
        {{fake, "call", "Flag", "a", "b"}, 1, {"Flag takes 1 parameter(s), 2 given"}},
        {{fake, "call", "Nope"}, 1, {"Nope: FindMethod answered -1 (no such method)"}},
        {{fake, "call", "Echo", "@@x"}, 0, {"[0]: text[2] \"@x\""}},
        {{fake, "--locale", "de_DE", "call", "Calls"}, 0, {"SetLocale:de_DE"}},
        {{fake, "run", "Flag", "yes", "--", "Эхо", "x", "--", "Fail"}, 1,
         {"Flag (4): CallAsFunc true", "Echo (0): CallAsFunc true", "Fail (1): CallAsFunc false"}},
        {{fake, "methods"}, 0, {"5 methods\n", "  4  Flag / Флаг  params 1, returns a value\n"}},
    };
    for (const auto& c : cases) {
        const CliRun r = qvhost(c.args);
        EXPECT_EQ(r.status, c.status) << r.output;
        for (const std::string& s : c.inOutput) EXPECT_NE(r.output.find(s), std::string::npos) << r.output;
    }
}

// The file holds 17 units in all, and its lines are shown under "    | " in the multi-line form of
// the echoed copy.
TEST(TestHostCli, ParameterFromAFileKeepsItsLines) {
    const std::string path = ::testing::TempDir() + "qvhost_cli_table.txt";
    std::ofstream(path, std::ios::binary) << "Код\tТовар\nМолоко\n";
    const CliRun r = qvhost({QV_FAKE_ADDIN, "call", "Echo", "@" + path});
    std::remove(path.c_str());
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("  [1]: text[17]:\n    | Код\tТовар\n    | Молоко\n"), std::string::npos)
        << r.output;
}

}  // namespace
