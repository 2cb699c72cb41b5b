// The library file and its four exported functions: what the dynamic symbol table and the
// dependencies hold, the load and unload lines, and the answers and log lines of GetClassNames,
// GetClassObject, DestroyObject and SetPlatformCapabilities.
#include <climits>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "LifecycleSupport.h"

namespace lifecycle {
namespace {

using qvhost::Component;
using qvhost::Library;
using qvhost::LogReader;

// The lines a command prints on its standard output; fails the test when it cannot run or does
// not end with status 0.
std::vector<std::string> commandLines(const std::string& command) {
    std::vector<std::string> lines;
    // popen runs the command through the shell, which is why paths are passed through quoted(). A
    // null pipe records a failure and answers no lines instead of ending the test.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run: " << command;
        return lines;
    }
    std::string text;
    char buffer[4096];
    // Reads chunks of up to 4096 bytes until fread gives 0, appending each to text. Lines are
    // split only afterwards, so a line cut across two chunks is joined again.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
    // pclose waits for the command and gives its wait status. 0 means a normal exit with status 0;
    // any other value is a non-fatal failure that names the command.
    const int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << command;
    std::istringstream in(text);
    // getline drops each newline, keeps a last line that has none, and gives no lines for empty
    // output.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Single quotes make the shell pass the path as one word, without expanding it.
std::string quoted(const std::string& path) { return "'" + path + "'"; }

// Whether text has the shape of pattern: '9' stands for a digit, '_' for a digit or a blank,
// every other character for itself.
bool hasShape(const std::string& text, const std::string& pattern) {
    // The lengths must match exactly, so a pattern checks the whole text, never a prefix.
    if (text.size() != pattern.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        // Example: with pattern "_9", both " 7" and "17" pass, while "7 " fails because the second
        // place takes only a digit.
        const bool ok = pattern[i] == '9'   ? digit
                        : pattern[i] == '_' ? digit || text[i] == ' '
                                            : text[i] == pattern[i];
        if (!ok) return false;
    }
    return true;
}

// The form of __DATE__ " " __TIME__: "Nov 19 2020 19:05:03" (a day below 10 has a blank ahead).
bool isBuildDate(const std::string& text) {
    static const std::set<std::string> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // 20 characters are the three-letter month plus the 17 characters of the rest. The shape
    // admits any digits, so the ranges are checked below; month and year are checked only by form.
    if (text.size() != 20 || months.count(text.substr(0, 3)) != 1 ||
        !hasShape(text.substr(3), " _9 9999 99:99:99")) {
        return false;
    }
    // The offsets follow "Nov 19 2020 19:05:03": day 4–5, hour 12–13, minute 15–16, second 18–19.
    // For a single-digit day such as " 7", stoi skips the blank and reads 7. A day of 00 is
    // rejected.
    const int day = std::stoi(text.substr(4, 2));
    const int hour = std::stoi(text.substr(12, 2));
    const int minute = std::stoi(text.substr(15, 2));
    const int second = std::stoi(text.substr(18, 2));
    return day >= 1 && day <= 31 && hour < 24 && minute < 60 && second < 60;
}

// ---- the library file

TEST(LifecycleLibraryFile, ExportsExactlyTheFourHostFunctions) {
    std::set<std::string> names;
    // -D with --defined-only lists only the symbols the library defines in its dynamic table, so
    // imports from other libraries are left out. Each line is an address, a type letter and a
    // name.
    const std::string command = "nm -D --defined-only " + quoted(qvtest::addInLibrary());
    for (const std::string& line : commandLines(command)) {
        std::istringstream fields(line);
        std::string address, kind, name;
        // Reads the three blank-separated fields. A line with fewer fields leaves name empty and
        // is skipped.
        fields >> address >> kind >> name;
        if (name.empty()) continue;  // a line without a name (none expected)
        // "T" is a global symbol in the text section, so each export must be code, not data.
        EXPECT_EQ(kind, "T") << line;
        names.insert(name);
    }
    // Comparing sets needs all four names and no others. Repeated names count once.
    EXPECT_EQ(names, (std::set<std::string>{"DestroyObject", "GetClassNames", "GetClassObject",
                                            "SetPlatformCapabilities"}));
}

TEST(LifecycleLibraryFile, CarriesItsCppRuntimeInside) {
#if defined(QV_SANITIZED)
    GTEST_SKIP() << "the sanitizer build links the C++ runtime dynamically";
#else
    std::vector<std::string> needed;
    // readelf -d prints the dynamic section. Each NEEDED entry names a shared library the file
    // needs at load time, so the absence of libstdc++ and libgcc_s means the C++ runtime is linked
    // into the file itself.
    for (const std::string& line : commandLines("readelf -d " + quoted(qvtest::addInLibrary()))) {
        if (line.find("(NEEDED)") != std::string::npos) needed.push_back(line);
    }
    // With no NEEDED lines the loop below would check nothing, so at least one line must be read.
    EXPECT_FALSE(needed.empty()) << "no NEEDED entries read";
    for (const std::string& line : needed) {
        EXPECT_EQ(line.find("libstdc++"), std::string::npos) << line;
        EXPECT_EQ(line.find("libgcc_s"), std::string::npos) << line;
    }
#endif
}

// ---- load and unload hooks

TEST(LifecycleLibraryHooks, LoadAndUnloadWriteExactlyTheirTwoLines) {
    // The reader exists before the load, and the test expects exactly two lines from the load and
    // the unload.
    LogReader log;
    {
        // The inner block destroys the Library before the lines are read, so the count also covers
        // anything written while it is destroyed.
        Library library;
        ASSERT_TRUE(library.load(qvtest::addInLibrary())) << library.error();
        library.unload();
    }
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);

    // Every line: the timestamp, a tab, the text.
    for (const std::string& line : lines) {
        // The first 20 characters are four digits, a dash, two digits, a dash, two digits, a
        // blank, the time with colons, and then a tab.
        EXPECT_TRUE(hasShape(line.substr(0, 20), "9999-99-99 99:99:99\t")) << line;
    }
    const std::string loaded = LogReader::messageOf(lines[0]);
    const std::string head = std::string(14, '>') + "library loaded, ver:2.67, date : ";
    const std::string tail(11, '-');
    // The load message is 14 '>' with the fixed text, then a 20-character build date and 11 '-'.
    // The size is checked first so that the substr cuts below fall in the right places.
    ASSERT_EQ(loaded.size(), head.size() + 20 + tail.size()) << loaded;
    EXPECT_EQ(loaded.substr(0, head.size()), head);
    // The date is checked only by its form, because its value comes from the build.
    EXPECT_TRUE(isBuildDate(loaded.substr(head.size(), 20))) << loaded;
    EXPECT_EQ(loaded.substr(head.size() + 20), tail);
    // The unload message has 13 '<' and the same 11-dash tail.
    EXPECT_EQ(LogReader::messageOf(lines[1]), std::string(13, '<') + "library unloaded" + tail);
}

TEST(LifecycleLibraryHooks, EveryLoadWritesItsOwnPair) {
    LogReader log;
    Library library;
    // The same Library object loads and unloads twice. Each round must add its own pair, giving
    // four messages in the order load, unload, load, unload.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(library.load(qvtest::addInLibrary())) << library.error();
        library.unload();
    }
    const std::vector<std::string> messages = log.messages();
    ASSERT_EQ(messages.size(), 4u) << ::testing::PrintToString(messages);
    for (int i = 0; i < 2; ++i) {
        // rfind(prefix, 0) can match only at position 0, so a result of 0 means the message starts
        // with the prefix. The date tail is not checked again here.
        EXPECT_EQ(messages[2 * i].rfind(">>>>>>>>>>>>>>library loaded, ver:2.67, date : ", 0), 0u);
        EXPECT_EQ(messages[2 * i + 1], "<<<<<<<<<<<<<library unloaded-----------");
    }
}

// ---- the exported functions

using LifecycleExports = AddInTest;

TEST_F(LifecycleExports, GetClassNamesAnswersTheSameStaticNameEveryCall) {
    // The pointer is kept so that later calls are compared by address, not by text.
    const WCHAR_T* first = library.GetClassNames();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::u16string(first), u"QVExchange");
    // Index 10 is just past the ten characters of the name, so the string ends exactly there.
    EXPECT_EQ(first[10], u'\0');
    Component& c = make();  // creating an object changes nothing of it
    EXPECT_TRUE(c.alive());
    // make() writes its own GetClassNames and creation lines, so the mark comes after it and only
    // the three calls of the loop are counted.
    log.mark();
    // Each call must give back the same address, which outlives the creation of an object.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(library.GetClassNames(), first);
    EXPECT_EQ(std::u16string(first), u"QVExchange");
    EXPECT_EQ(log.messages(), (std::vector<std::string>(3, "GetClassNames")));
}

TEST_F(LifecycleExports, GetClassObjectCreatesForAnyNameAndLogsIt) {
    // Each case gives the name passed and the text expected after "wsName:". Null and empty both
    // log nothing there.
    const struct {
        const char* what;
        const char16_t* name;
        std::string logged;
    } cases[] = {
        {"the class name", u"QVExchange", "QVExchange"},
        {"null", nullptr, ""},
        {"empty", u"", ""},
        {"another name", u"OtherClass", "OtherClass"},
        {"lower case", u"qvexchange", "qvexchange"},
        {"Cyrillic", u"Терминал", "Терминал"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log.mark();
        IComponentBase* object = nullptr;
        // 1 means an object was made. The name is not checked, so any name, null included, creates
        // one.
        EXPECT_EQ(library.GetClassObject(c.name, &object), 1);
        ASSERT_NE(object, nullptr);
        // Three lines per call: the call with the variable's address and its still-null content,
        // the constructor entry, and the return with the new object's address.
        EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                      "GetClassObject, wsName:" + c.logged +
                                          ", pInterface=" + ptr(&object) + ", *pInterface=0",
                                      entry("CAddInNative"),
                                      "GetClassObject, return: " + ptr(object),
                                  }));
        // Each object is destroyed at once, and DestroyObject must set the variable back to null.
        EXPECT_EQ(library.DestroyObject(&object), 0);
        EXPECT_EQ(object, nullptr);
    }
}

TEST_F(LifecycleExports, GetClassObjectWithAnInvalidNameStillCreates) {
    // 0xD800 is a high surrogate with no low surrogate after it, so this name is not valid UTF-16.
    const char16_t name[] = {u'Q', 0xD800, u'V', 0};  // a lone surrogate
    IComponentBase* object = nullptr;
    EXPECT_EQ(library.GetClassObject(name, &object), 1);
    ASSERT_NE(object, nullptr);
    const std::vector<std::string> messages = log.messages();
    ASSERT_EQ(messages.size(), 3u);
    // Only the start of the first line is checked, because this test does not fix how an invalid
    // name is written. There must still be three lines, and the last must give the new object.
    EXPECT_EQ(messages[0].rfind("GetClassObject, wsName:", 0), 0u);
    EXPECT_EQ(messages[2], "GetClassObject, return: " + ptr(object));
    EXPECT_EQ(library.DestroyObject(&object), 0);
}

TEST_F(LifecycleExports, GetClassObjectOnAFilledVariableAnswersZeroAndLeavesIt) {
    Component& c = make();
    IComponentBase* const object = c.object();
    ASSERT_NE(object, nullptr);
    for (const char16_t* name : {u"QVExchange", static_cast<const char16_t*>(nullptr)}) {
        log.mark();
        // A non-null *pInterface makes GetClassObject answer 0 without creating. Only its first
        // line appears, showing the filled content, with no constructor line and no return line.
        EXPECT_EQ(library.GetClassObject(name, c.variable()), 0);
        EXPECT_EQ(c.object(), object);
        EXPECT_EQ(log.messages(),
                  (std::vector<std::string>{
                      "GetClassObject, wsName:" + std::string(name ? "QVExchange" : "") +
                      ", pInterface=" + ptr(c.variable()) + ", *pInterface=" + ptr(object)}));
    }
    // The object kept in the variable is the one that still works.
    EXPECT_EQ(c.nMethods(), 14);
}

TEST_F(LifecycleExports, DestroyObjectDeletesOnceThenAnswersMinusOne) {
    Component& c = make();
    IComponentBase* const object = c.object();
    log.mark();
    // A live object gives 0. The variable is cleared, and the destructor, Done, close and the
    // socket line are logged in that order.
    EXPECT_EQ(library.DestroyObject(c.variable()), 0);
    EXPECT_EQ(c.object(), nullptr);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "DestroyObject*pIntf=" + ptr(object),
                                  entry("~CAddInNative"),
                                  entry("Done"),
                                  entry("close"),
                                  "start delete sock",
                              }));
    // Destruction runs the bridge program exactly once, with the argument kill-server.
    EXPECT_EQ(bridge.calls(), (std::vector<std::string>{"kill-server"}));

    log.mark();
    // A second call on the now-null variable gives -1, logs only the null pointer and does not run
    // the bridge program again.
    EXPECT_EQ(library.DestroyObject(c.variable()), -1);
    EXPECT_EQ(c.object(), nullptr);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"DestroyObject*pIntf=0"}));
    EXPECT_EQ(bridge.calls().size(), 1u);
}

TEST_F(LifecycleExports, TheClearedVariableTakesANewObject) {
    Component& c = make();
    EXPECT_EQ(library.DestroyObject(c.variable()), 0);
    // The cleared variable has null content, so GetClassObject creates again and answers 1.
    EXPECT_EQ(library.GetClassObject(u"QVExchange", c.variable()), 1);
    ASSERT_NE(c.object(), nullptr);
    // The new object answers GetInfo with 2000, the same value as after the last test's make().
    EXPECT_EQ(c.getInfo(), 2000);
}

TEST_F(LifecycleExports, SetPlatformCapabilitiesAnswersOneForAnyLevel) {
    // The list holds negatives and both ends of int. The cast passes each value through unchanged,
    // whether or not it is a named enumerator.
    const int levels[] = {-1, 0, 1, 2, 3, 4, 99, INT_MAX, INT_MIN};
    for (const int level : levels) {
        log.mark();
        // Every level gives eAppCapabilities1 and logs the level as a plain integer.
        EXPECT_EQ(library.SetPlatformCapabilities(static_cast<AppCapabilities>(level)),
                  eAppCapabilities1)
            << level;
        EXPECT_EQ(log.messages(),
                  (std::vector<std::string>{"SetPlatformCapabilities, capabilities=" +
                                            std::to_string(level)}));
    }
    // Nothing of the level is kept: a new object and its first answers look the same after it.
    log.mark();
    // The whole log of make() plus one GetInfo call: GetClassNames, the three creation lines and
    // the GetInfo entry. These are the same lines as when no level had been set.
    Component& c = make();
    EXPECT_EQ(c.getInfo(), 2000);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "GetClassNames",
                                  "GetClassObject, wsName:QVExchange, pInterface=" +
                                      ptr(c.variable()) + ", *pInterface=0",
                                  entry("CAddInNative"),
                                  "GetClassObject, return: " + ptr(c.object()),
                                  entry("GetInfo"),
                              }));
}

}  // namespace
}  // namespace lifecycle
