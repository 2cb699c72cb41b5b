// The file log written to files of the test's own: line form, argument kinds, the size limit,
// files that cannot be opened, and concurrent writers.
#include "TestSupport.h"

#include <clocale>
#include <cstdio>
#include <climits>
#include <functional>
#include <locale>
#include <thread>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

using qvtest::bytes;
using qvtest::kEol;
using qvtest::readFile;
using qvtest::writeFile;

namespace fs = std::filesystem;

// A component-like class whose name the entry-line pieces report.
class CProbeComponent {
public:
    // The virtual destructor makes the class polymorphic, so typeid on a reference to it reports
    // the dynamic type, which the entry tests below depend on.
    virtual ~CProbeComponent() = default;
};
class CProbeDerived : public CProbeComponent {};

namespace {

class LogToFileTest : public ::testing::Test {
protected:
    // Each test gets its own fixture and so its own dir, so no test sees another test's lines.
    std::string path() const { return (dir.path() / "qv.log").string(); }

    // The whole file must be one line; its text after the tab.
    std::string onlyLine() const {
        // Only the first tab is searched and only the final kEol is cut, so a file with a second
        // line returns text that still holds the inner line end and fails the caller's comparison.
        const std::string content = readFile(path());
        const size_t tab = content.find('\t');
        EXPECT_NE(tab, std::string::npos) << content;
        if (tab == std::string::npos)
            return std::string();
        EXPECT_TRUE(qvtest::isTimestamp(content.substr(0, tab)));
        EXPECT_GE(content.size(), tab + 1 + kEol.size());
        EXPECT_EQ(content.substr(content.size() - kEol.size()), kEol);
        return content.substr(tab + 1, content.size() - tab - 1 - kEol.size());
    }

    qvtest::TempDir dir;
};

// pointerOf turns an integer into a pointer only so its printed form can be checked; the pointer
// is never dereferenced.
void* pointerOf(uintptr_t value) { return reinterpret_cast<void*>(value); }

TEST_F(LogToFileTest, EachArgumentKindIsWrittenInItsForm) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> write;
        std::string expected;
    };
    // Null char pointers of both constness check that a null text adds nothing instead of being
    // read.
    const char* nullText = nullptr;
    char* nullMutableText = nullptr;
    char mutableText[] = "mutable";
    int number = 7;
    int* numberAddress = &number;
#if defined(_WIN32)
    // Expected pointer forms: on Windows 16 upper-case hex digits padded with zeros, elsewhere 0x
    // and lower-case digits, with a null pointer written as a bare 0.
    const std::string nullPointer = "0000000000000000";
    const std::string somePointer = "000000001234ABCD";
    const std::string highPointer = "FEDCBA9876543210";
#else
    const std::string nullPointer = "0";
    const std::string somePointer = "0x1234abcd";
    const std::string highPointer = "0xfedcba9876543210";
#endif
    // Each case writes one log line to a fresh file; the expected value is the text after the tab,
    // without the line end.
    const std::vector<Case> cases = {
        {"text label and int", [](auto& p) { LogToFile::logTo(p, "label: ", 5); }, "label: 5"},
        {"texts joined with nothing between",
         [](auto& p) { LogToFile::logTo(p, "12CAddInNative", "->", "Init"); },
         "12CAddInNative->Init"},
        {"empty text and string add nothing",
         [](auto& p) { LogToFile::logTo(p, "a", "", std::string(), "b"); }, "ab"},
        {"null text adds nothing",
         [&](auto& p) { LogToFile::logTo(p, "before", nullText, nullMutableText, "after"); },
         "beforeafter"},
        {"mutable text", [&](auto& p) { LogToFile::logTo(p, mutableText); }, "mutable"},
        {"string keeps every byte",
         [](auto& p) { LogToFile::logTo(p, std::string("a\0b", 3)); }, std::string("a\0b", 3)},
        {"string_view", [](auto& p) { LogToFile::logTo(p, std::string_view("view")); }, "view"},
        {"int -1", [](auto& p) { LogToFile::logTo(p, -1); }, "-1"},
        {"int 0", [](auto& p) { LogToFile::logTo(p, 0); }, "0"},
        {"int limits", [](auto& p) { LogToFile::logTo(p, INT_MIN, " ", INT_MAX); },
         "-2147483648 2147483647"},
        {"long limits", [](auto& p) { LogToFile::logTo(p, LONG_MIN, " ", LONG_MAX); },
         std::to_string(LONG_MIN) + " " + std::to_string(LONG_MAX)},
        {"long long limits", [](auto& p) { LogToFile::logTo(p, LLONG_MIN, " ", LLONG_MAX); },
         "-9223372036854775808 9223372036854775807"},
        {"short", [](auto& p) { LogToFile::logTo(p, static_cast<short>(-300)); }, "-300"},
        {"unsigned max", [](auto& p) { LogToFile::logTo(p, 4294967295u); }, "4294967295"},
        {"unsigned long max", [](auto& p) { LogToFile::logTo(p, ULONG_MAX); },
         std::to_string(ULONG_MAX)},
        {"unsigned long long max", [](auto& p) { LogToFile::logTo(p, ULLONG_MAX); },
         "18446744073709551615"},
        {"size_t", [](auto& p) { LogToFile::logTo(p, sizeof(int32_t)); }, "4"},
        {"unsigned char 65 is the letter A",
         [](auto& p) { LogToFile::logTo(p, static_cast<unsigned char>(65)); }, "A"},
        {"unsigned char 0 is a NUL byte",
         [](auto& p) { LogToFile::logTo(p, "x", static_cast<unsigned char>(0), "y"); },
         std::string("x\0y", 3)},
        {"uint8_t blank and high byte",
         [](auto& p) {
             // uint8_t values are written as the raw bytes 0x20 and 0xFF, not as the numbers 32
             // and 255.
             LogToFile::logTo(p, static_cast<uint8_t>(0x20), static_cast<uint8_t>(0xFF));
         },
         bytes({0x20, 0xFF})},
        {"command bytes between labels",
         [](auto& p) {
             // Unsigned chars between text labels are still raw single bytes, so the line carries
             // the byte values themselves.
             LogToFile::logTo(p, "expected: ", static_cast<unsigned char>(0x81), ", got: ",
                              static_cast<unsigned char>(0x82));
         },
         "expected: " + bytes({0x81}) + ", got: " + bytes({0x82})},
        {"char is a raw byte", [](auto& p) { LogToFile::logTo(p, 'q'); }, "q"},
        {"null void pointer",
         [](auto& p) { LogToFile::logTo(p, static_cast<void*>(nullptr)); }, nullPointer},
        {"nullptr", [](auto& p) { LogToFile::logTo(p, nullptr); }, nullPointer},
        {"void pointer", [](auto& p) { LogToFile::logTo(p, pointerOf(0x1234ABCD)); },
         somePointer},
        {"high pointer",
         [](auto& p) { LogToFile::logTo(p, pointerOf(static_cast<uintptr_t>(0xFEDCBA9876543210ull))); },
         highPointer},
        {"byte pointer is a pointer, not text",
         [](auto& p) {
             // Unlike a char pointer, a const uint8_t pointer is printed as an address, so it must
             // not be read as text.
             LogToFile::logTo(p, reinterpret_cast<const uint8_t*>(pointerOf(0x1234ABCD)));
         },
         somePointer},
        {"pointer to pointer",
         [](auto& p) { LogToFile::logTo(p, reinterpret_cast<void**>(pointerOf(0x1234ABCD))); },
         somePointer},
        {"pointer to int",
         [&](auto& p) { LogToFile::logTo(p, numberAddress); },
         [&] {
             std::string s;
#if defined(_WIN32)
             // The expected form is built from the real address: on Windows each nibble is written
             // from the right, so 0x1234ABCD would give 000000001234ABCD.
             static const char kHex[] = "0123456789ABCDEF";
             uintptr_t v = reinterpret_cast<uintptr_t>(numberAddress);
             s.assign(16, '0');
             for (int i = 15; i >= 0; --i, v >>= 4)
                 s[i] = kHex[v & 0xF];
#else
             char printed[32];
             std::snprintf(printed, sizeof printed, "%p", static_cast<void*>(numberAddress));
             s = printed;  // the C library's form: "0x" and lower-case digits
#endif
             return s;
         }()},
        {"capabilities", [](auto& p) { LogToFile::logTo(p, eAppCapabilities3, eAppCapabilitiesInvalid); },
         "3-1"},
        {"host string as UTF-8",
         [](auto& p) { LogToFile::logTo(p, "name: ", U16String(u"\u0410\u0434\u0440\u0435\u0441")); },
         "name: " + bytes({0xD0, 0x90, 0xD0, 0xB4, 0xD1, 0x80, 0xD0, 0xB5, 0xD1, 0x81})},
        {"host string up to its zero unit",
         [](auto& p) { LogToFile::logTo(p, U16String(u"A\0B", 3u), "|"); }, "A|"},
        {"host string that is not UTF-16",
         [](auto& p) {
             // 0xD800 is a high surrogate with nothing after it, so the host string is not valid
             // UTF-16 and the whole argument becomes the marker text between the brackets.
             const char16_t bad[] = {0x0041, 0xD800};
             LogToFile::logTo(p, "[", U16String(bad, 2u), "]");
         },
         "[<invalid UTF-16>]"},
        {"sendCommand entry line",
         [](auto& p) {
             // A full entry line mixes texts, pointers, an unsigned length and a null pointer,
             // each in the form checked singly above.
             LogToFile::logTo(p, "12CAddInNative", "->", "sendCommand", ", buf: ",
                              pointerOf(0x1234ABCD), ", len: ", 12u, ", answer: ",
                              static_cast<void*>(nullptr), ", answerLen: ", pointerOf(0x1234ABCD));
         },
         "12CAddInNative->sendCommand, buf: " + somePointer + ", len: 12, answer: " + nullPointer +
             ", answerLen: " + somePointer},
        {"short read line",
         [](auto& p) { LogToFile::logTo(p, "recv: ", -2, ", need: ", 5ul, ", err: ", 0); },
         "recv: -2, need: 5, err: 0"},
    };
    // Each case removes the file first, so onlyLine sees only that case's line, and SCOPED_TRACE
    // names the case in any failure.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path());
        c.write(path());
        EXPECT_EQ(qvtest::hex(onlyLine()), qvtest::hex(c.expected));
    }
}

// bool and the wide character types are no log arguments.
static_assert(LogArgument<int> && LogArgument<unsigned long> && LogArgument<unsigned char> &&
              LogArgument<const uint8_t*> && LogArgument<U16String> && LogArgument<AppCapabilities> &&
              LogArgument<char[4]> && LogArgument<std::string>);
// double and std::u16string are rejected as well; host text has to come as U16String, which is
// accepted above.
static_assert(!LogArgument<bool> && !LogArgument<char16_t> && !LogArgument<wchar_t> &&
              !LogArgument<double> && !LogArgument<std::u16string>);
// Loggable asks whether a whole argument pack compiles as a log call, so one unsupported type
// anywhere, as in the const char* and bool pack, makes the call ill-formed.
template <class... A>
concept Loggable = requires(const A&... a) { LogToFile::log(a...); };
static_assert(!Loggable<bool> && !Loggable<const char*, bool> && !Loggable<float>);
static_assert(Loggable<const char*, int, unsigned, void*, char[3]>);

TEST_F(LogToFileTest, LineIsTimestampTabArgumentsAndLineEnd) {
    // The date is read before and after the write, so a write that crosses midnight matches either
    // of the two.
    const std::string dateBefore = LogToFile::getCurrentDateTime("date");
    LogToFile::logTo(path(), "one");
    const std::string dateAfter = LogToFile::getCurrentDateTime("date");
    const std::string content = readFile(path());
    // 19 timestamp characters, the tab, the three letters of one and the line end; the first 10
    // characters are the date.
    ASSERT_EQ(content.size(), 19 + 1 + 3 + kEol.size());
    EXPECT_TRUE(qvtest::isTimestamp(content.substr(0, 19)));
    const std::string date = content.substr(0, 10);
    EXPECT_TRUE(date == dateBefore || date == dateAfter) << content;
    EXPECT_EQ(content.substr(19), "\tone" + kEol);
}

TEST_F(LogToFileTest, CreatesTheFileThenAppendsLineAfterLine) {
    // The file must not exist yet, so the first call is the one that creates it.
    ASSERT_FALSE(fs::exists(path()));
    LogToFile::logTo(path(), "first");
    ASSERT_TRUE(fs::exists(path()));
    LogToFile::logTo(path(), "second");
    LogToFile::logTo(path(), "third");
    const std::string content = readFile(path());
    size_t start = 0;
    for (const char* expected : {"first", "second", "third"}) {
        const size_t end = content.find(kEol, start);
        ASSERT_NE(end, std::string::npos);
        const std::string line = content.substr(start, end - start);
        EXPECT_EQ(line.substr(line.find('\t') + 1), expected);
        start = end + kEol.size();
    }
    // start reaching the content size shows that no fourth line or stray bytes follow the three.
    EXPECT_EQ(start, content.size());

    // earlier content of a file is kept
    writeFile(path(), "old content" + kEol);
    LogToFile::logTo(path(), "new");
    const std::string after = readFile(path());
    // 11 is the length of old content; the earlier text stays first and the new line is appended
    // after it.
    EXPECT_EQ(after.substr(0, 11 + kEol.size()), "old content" + kEol);
    EXPECT_EQ(after.substr(after.size() - 3 - kEol.size()), "new" + kEol);
}

TEST_F(LogToFileTest, FileLargerThanTheLimitIsEmptiedFirst) {
    struct Case {
        uintmax_t size;
        bool emptied;
    };
    // Sizes one below, at, one above and ten above the limit: a file of exactly kMaxSize is kept,
    // only a larger one is emptied before the write.
    const Case cases[] = {{10485759, false}, {10485760, false}, {10485761, true}, {10485770, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        writeFile(path(), "head");
        // resize_file pads the four-byte head with zero bytes up to the case's size.
        fs::resize_file(path(), c.size);
        LogToFile::logTo(path(), "after the limit check");
        if (c.emptied) {
            EXPECT_EQ(onlyLine(), "after the limit check");
        } else {
            const std::string line = "\tafter the limit check" + kEol;
            // The check is made before writing, so a kept file grows past the limit: for 10485760
            // the size becomes 10485760 plus 19 timestamp bytes plus the tab, 21 text bytes and
            // kEol.
            EXPECT_EQ(fs::file_size(path()), c.size + 19 + line.size());
            std::ifstream in(path(), std::ios::binary);
            std::string head(4, '\0');
            in.read(head.data(), 4);
            EXPECT_EQ(head, "head");
            std::string tail(line.size(), '\0');
            in.seekg(static_cast<std::streamoff>(c.size + 19));
            in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
            EXPECT_EQ(tail, line);
        }
    }
    // the limit counts every byte of the line ends
    EXPECT_EQ(LogToFile::kMaxSize, 10485760);
}

// Each call must return without throwing, since an exception would fail the test, and must create
// nothing.
TEST_F(LogToFileTest, UnopenableFileDropsTheLineQuietly) {
    const fs::path missingDir = dir.path() / "missing" / "qv.log";
    LogToFile::logTo(missingDir.string(), "lost");
    EXPECT_FALSE(fs::exists(missingDir));
    EXPECT_FALSE(fs::exists(missingDir.parent_path()));

    const fs::path directory = dir.path() / "a-directory";
    fs::create_directory(directory);
    // A directory at the log path cannot be opened as a file, so the directory stays empty.
    LogToFile::logTo(directory.string(), "lost");
    EXPECT_TRUE(fs::is_directory(directory));
    EXPECT_TRUE(fs::is_empty(directory));

    // a path through a regular file fails for every user
    writeFile(dir.path() / "plain", "plain");
    const fs::path throughFile = dir.path() / "plain" / "qv.log";
    LogToFile::logTo(throughFile.string(), "lost");
    EXPECT_EQ(readFile(dir.path() / "plain"), "plain");

    // An empty path is dropped the same way.
    LogToFile::logTo(std::string(), "lost");
}

#if !defined(_WIN32)
TEST_F(LogToFileTest, ReadOnlyFileIsLeftUnchanged) {
    writeFile(path(), "kept" + kEol);
    fs::permissions(path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // A user who may write despite the mode bits, such as the superuser, would defeat the check,
    // so the test is skipped then.
    if (::access(path().c_str(), W_OK) == 0)
        GTEST_SKIP() << "this user may write to a read-only file";
    LogToFile::logTo(path(), "lost");
    EXPECT_EQ(readFile(path()), "kept" + kEol);
}

TEST_F(LogToFileTest, SymbolicLinkAtTheLogNameIsNotFollowed) {
    const fs::path victim = dir.path() / "victim";
    writeFile(victim, "keep");
    fs::create_symlink(victim, path());
    // A symbolic link at the log name must not be followed, so the victim keeps its content and
    // the link itself is left in place.
    LogToFile::logTo(path(), "must not land in the victim");
    EXPECT_EQ(readFile(victim), "keep");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path())));

    // a large target would otherwise be emptied through the link
    fs::resize_file(victim, 10485761);
    // 10485761 is one byte over kMaxSize, the size that empties a log file.
    LogToFile::logTo(path(), "must not empty the victim");
    EXPECT_EQ(fs::file_size(victim), 10485761u);

    // nor does a dangling link create its target
    const fs::path dangling = dir.path() / "dangling.log";
    const fs::path target = dir.path() / "created-through-link";
    // The link points to a target that does not exist; opening through it must not create that
    // file.
    fs::create_symlink(target, dangling);
    LogToFile::logTo(dangling.string(), "lost");
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(LogToFileTest, NewFileGetsTheDefaultPermissions) {
    for (const mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        fs::remove(path());
        // umask is process-wide, so it is set only around the one call and restored before any
        // assertion could return early.
        const mode_t previous = ::umask(mask);
        LogToFile::logTo(path(), "x");
        ::umask(previous);
        struct stat st {};
        ASSERT_EQ(::stat(path().c_str(), &st), 0);
        // The file gets 0666 less the mask: 022 gives 0644, 0 gives 0666 and 077 gives 0600.
        EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
    }
}
#endif

TEST_F(LogToFileTest, LinesOfConcurrentWritersStayWhole) {
    // Six threads of 300 lines each give 1800 lines of over 200 bytes, so an interleaved write
    // would break a line's pattern.
    constexpr int kThreads = 6;
    constexpr int kLines = 300;
    const std::string filler(200, '.');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread captures its own t by value; path and filler are shared and only read.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i)
                LogToFile::logTo(path(), "writer ", t, " line ", i, " ", filler, " end");
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    const std::string content = readFile(path());
    // next holds, for each writer, the line number its next line must carry.
    std::vector<int> next(kThreads, 0);
    size_t start = 0;
    int lines = 0;
    while (start < content.size()) {
        const size_t end = content.find(kEol, start);
        ASSERT_NE(end, std::string::npos);
        const std::string line = content.substr(start, end - start);
        start = end + kEol.size();
        ++lines;
        ASSERT_TRUE(qvtest::isTimestamp(line.substr(0, 19))) << line;
        int t = -1;
        int i = -1;
        // Offset 20 skips the 19 timestamp characters and the tab.
        ASSERT_EQ(std::sscanf(line.c_str() + 20, "writer %d line %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        // each writer's lines arrive in its own order
        EXPECT_EQ(i, next[t]++) << line;
        EXPECT_EQ(line.substr(20), "writer " + std::to_string(t) + " line " + std::to_string(i) +
                                       " " + filler + " end");
    }
    // The total shows that no line was lost or doubled.
    EXPECT_EQ(lines, kThreads * kLines);
}

// Grouping numbers in the C++ global locale, the way a host locale could.
struct GroupingPunct : std::numpunct<char> {
    // A stream using this facet would write 1234567 as 1'234'567, so the plain digits expected
    // below show that the global C++ locale is not used.
    char do_thousands_sep() const override { return '\''; }
    std::string do_grouping() const override { return "\3"; }
};

TEST_F(LogToFileTest, LocaleDoesNotChangeIntegersOrPointers) {
    const std::string oldC = std::setlocale(LC_ALL, nullptr);
    // std::locale takes ownership of the new facet; both the C and C++ global locales are saved so
    // they can be restored.
    const std::locale oldGlobal = std::locale::global(std::locale(std::locale::classic(), new GroupingPunct));
    // a C locale with digit grouping, when one is installed
    std::string chosen;
    // The first installed name is kept; if none is, only the C++ global locale is exercised and
    // the failure message says so.
    for (const char* name : {"en_US.UTF-8", "de_DE.UTF-8", "ru_RU.UTF-8", "uk_UA.UTF-8", "C.UTF-8"}) {
        if (std::setlocale(LC_ALL, name) != nullptr) {
            chosen = name;
            break;
        }
    }
    LogToFile::logTo(path(), 1234567, " ", -7654321L, " ", 4000000000u, " ", 12345678901234ull, " ",
                     pointerOf(0xABCDEF));
    // Both locales are restored before any assertion, so a failing check cannot leave them changed
    // for later tests.
    std::setlocale(LC_ALL, oldC.c_str());
    std::locale::global(oldGlobal);

    const std::string content = readFile(path());
    const size_t tab = content.find('\t');
    ASSERT_NE(tab, std::string::npos);
#if defined(_WIN32)
    const std::string pointer = "0000000000ABCDEF";
#else
    const std::string pointer = "0xabcdef";
#endif
    EXPECT_EQ(content.substr(tab + 1),
              "1234567 -7654321 4000000000 12345678901234 " + pointer + kEol)
        << "C locale: " << (chosen.empty() ? "none besides C" : chosen);
}

TEST(LogToFileDateTime, SelectorsAreExactAndCaseSensitive) {
    EXPECT_TRUE(qvtest::isTimestamp(LogToFile::getCurrentDateTime("now")));
    const std::string date = LogToFile::getCurrentDateTime("date");
    ASSERT_EQ(date.size(), 10u);
    EXPECT_TRUE(qvtest::isTimestamp(date + " 00:00:00"));
    const std::string nowDate = LogToFile::getCurrentDateTime("now").substr(0, 10);
    // The date is read a second time in case the day changed between the two earlier calls.
    EXPECT_TRUE(nowDate == date || nowDate == LogToFile::getCurrentDateTime("date"));
    // Only the exact lower-case selectors now and date give a result; any other text, including
    // case and blank variants, gives an empty string.
    for (const char* other : {"", "Now", "NOW", "Date", "now ", " now", "time", "nowdate"}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(LogToFile::getCurrentDateTime(other), "");
    }
}

TEST(LogToFileEntry, TypeAndFunctionNamesOfTheDynamicType) {
    const CProbeDerived derived;
    // The reference to the base lets typeid report the dynamic type, CProbeDerived.
    const CProbeComponent& asBase = derived;
#if defined(_WIN32)
    EXPECT_EQ(LogToFile::typeName(typeid(asBase)), "class CProbeDerived");
    EXPECT_EQ(LogToFile::typeName(typeid(CProbeComponent)), "class CProbeComponent");
    EXPECT_EQ(LogToFile::functionName(typeid(asBase), "Init"), "CProbeDerived::Init");
#else
    // Outside Windows the type name is the length-prefixed mangled form and the function name is
    // the member alone, without the type.
    EXPECT_EQ(LogToFile::typeName(typeid(asBase)), "13CProbeDerived");
    EXPECT_EQ(LogToFile::typeName(typeid(CProbeComponent)), "15CProbeComponent");
    EXPECT_EQ(LogToFile::functionName(typeid(asBase), "Init"), "Init");
#endif
}

}  // namespace
