// SetLocale and the error texts that GetLastError hands over: the choice of the table by the
// locale name, every code of both tables, codes without a text, the table shared by all objects,
// and the process locale that SetLocale sets.
#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "TerminalErrors.h"

namespace lifecycle {
namespace {

using qvhost::Component;

// English texts indexed by error code, from 0 to 7.
const char* const kEnglish[] = {
    "No error",
    "Already open",
    "Network error",
    "Not connected",
    "No data",
    "No documents for upload",
    "Select document for upload",
    "Protocol error",
};
// Russian texts in the same code order, so kRussian[i] and kEnglish[i] stand for the same code.
const char* const kRussian[] = {
    "Нет ошибок",
    "Уже подключен",
    "Сетевая ошибка",
    "Нет соединения",
    "Нет данных",
    "Нет документов для выгрузки",
    "Не выбран текущий документ на устройстве",
    "Ошибка протокола",
};

// The process locale as the C library reports it.
std::string processLocale() {
    // A null name only asks, without changing anything. The answer names the current locale for
    // all categories.
    const char* name = std::setlocale(LC_ALL, nullptr);
    // A null answer becomes an empty string, so comparisons never read through a null pointer.
    return name != nullptr ? name : "";
}

class LifecycleLocale : public AddInTest {
protected:
    // The process locale is set to "C" before the load and after the unload. SetLocale calls
    // change it, and the reset keeps one test's locale out of the next.
    void SetUp() override {
        std::setlocale(LC_ALL, "C");
        AddInTest::SetUp();
    }
    void TearDown() override {
        AddInTest::TearDown();
        std::setlocale(LC_ALL, "C");
    }

    // An object set up and pointed at the terminal.
    Component& attached() {
        Component& c = makeReady();
        terminal.attach(c);
        return c;
    }

    void setLocale(Component& c, const std::u16string& name) { c.setLocale(name.c_str()); }

    ErrorTerminal terminal{"127.0.0.40"};
};

TEST_F(LifecycleLocale, EveryCodeReadsItsTextInTheChosenTable) {
    const struct {
        const char16_t* locale;
        const char* const* texts;
    } tables[] = {{u"en_US", kEnglish}, {u"ru_RU", kRussian}};
    Component& c = attached();
    for (const auto& table : tables) {
        c.setLocale(table.locale);
        // Codes 0 to 7 cover both tables in full. Each code is first set through a terminal reply,
        // then read back together with its log line.
        for (int32_t code = 0; code < 8; ++code) {
            SCOPED_TRACE(qvhost::utf8(table.locale) + " code " + std::to_string(code));
            terminal.produce(c, ErrorTerminal::replyFor(code));
            // The mark comes after produce, so the contains check looks only at what GetLastError
            // logged.
            log.mark();
            EXPECT_EQ(readLastError(c), (LastError{code, table.texts[code]}));
            EXPECT_TRUE(
                log.contains("_errno=" + std::to_string(code) + ", desc: " + table.texts[code]));
        }
    }
}

// The cases trace one rule: a name holding lower-case "ru" anywhere picks Russian, and any other
// name picks English. So "xxruyy" is Russian, while "RU_RU", "Ru", "r u" and a Cyrillic word are
// English.
TEST_F(LifecycleLocale, ANameWithLowerCaseRuChoosesRussian) {
    const struct {
        std::u16string name;
        bool russian;
    } cases[] = {
        {u"ru_RU", true},
        {u"ru", true},
        {u"ru_RU.UTF-8", true},
        {u"xxruyy", true},
        {u"Ru_ru", true},
        {u"ВАШru", true},
        {std::u16string(u"ru") + char16_t(0xD800),
         true},  // not valid UTF-16: the table still changes
        {u"en_US", false},
        {u"RU_RU", false},
        {u"Ru", false},
        {u"rU", false},
        {u"r u", false},
        {u"", false},
        {u"C", false},
        {u"de_DE", false},
        {u"русский", false},
        {std::u16string(1, char16_t(0xD800)) + u"en", false},
    };
    Component& c = attached();
    for (const auto& cs : cases) {
        SCOPED_TRACE(qvhost::utf8(cs.name));
        const char* const* texts = cs.russian ? kRussian : kEnglish;
        log.mark();
        setLocale(c, cs.name);
        // Each SetLocale writes only its entry line, whatever the name.
        EXPECT_EQ(log.messages(), (std::vector<std::string>{entry("SetLocale")}));
        // Code 0 shows which table was chosen, and code 2 then checks a second entry of the same
        // table.
        EXPECT_EQ(readLastError(c), (LastError{0, texts[0]}));
        terminal.produce(c, ErrorTerminal::replyFor(2));
        EXPECT_EQ(readLastError(c), (LastError{2, texts[2]}));
    }
}

TEST_F(LifecycleLocale, CodesOutsideTheTableReadAsUnknownError) {
    // The list covers values just past each end of the table, negatives, and both int32 extremes.
    // The minimum is written as -2147483647 - 1 because 2147483648 alone is not an int literal.
    const int32_t codes[] = {8, -1, 9, 100, -12, 2147483647, -2147483647 - 1};
    Component& c = attached();
    for (const char16_t* locale : {u"en_US", u"ru_RU"}) {
        c.setLocale(locale);
        for (const int32_t code : codes) {
            SCOPED_TRACE(qvhost::utf8(locale) + " code " + std::to_string(code));
            terminal.produce(c, ErrorTerminal::replyFor(code));
            EXPECT_EQ(readLastError(c), (LastError{code, "unknown error " + std::to_string(code)}));
        }
    }
    // The two codes named by the terminal codes 4 and 0xFFFFFFFB.
    terminal.produce(c, 4);
    // Terminal code 4 leads to error code 8, and 0xFFFFFFFB to -1. Both lie outside the tables, so
    // they also read as unknown.
    EXPECT_EQ(readLastError(c), (LastError{8, "unknown error 8"}));
    terminal.produce(c, 0xFFFFFFFBu);
    EXPECT_EQ(readLastError(c), (LastError{-1, "unknown error -1"}));
}

TEST_F(LifecycleLocale, GetLastErrorClearsTheCode) {
    Component& c = attached();
    c.setLocale(u"en_US");
    terminal.produce(c, 3);
    log.mark();
    // Terminal code 3 leads to error code 7, and the first read hands it over.
    EXPECT_EQ(readLastError(c), (LastError{7, "Protocol error"}));
    // The read has cleared the code, so the second read gives 0.
    EXPECT_EQ(readLastError(c), (LastError{0, "No error"}));
    EXPECT_TRUE(log.contains("_errno=7, desc: Protocol error"));
    EXPECT_TRUE(log.contains("_errno=0, desc: No error"));
}

TEST_F(LifecycleLocale, OneObjectsSetLocaleSwitchesTheTextsOfEveryObject) {
    Component& first = attached();
    Component& second = attached();
    first.setLocale(u"en_US");
    EXPECT_EQ(readLastError(first).text, "No error");
    // One object's SetLocale sets the texts for the other object as well.
    EXPECT_EQ(readLastError(second).text, "No error");

    // The second object's SetLocale switches the texts that the first one reads.
    second.setLocale(u"ru_RU");
    EXPECT_EQ(readLastError(first).text, "Нет ошибок");
    terminal.produce(first, ErrorTerminal::replyFor(5));
    EXPECT_EQ(readLastError(first), (LastError{5, "Нет документов для выгрузки"}));

    // Destroying the object that chose the table leaves the choice in force.
    second.destroy();
    // The first object's earlier read cleared its code, so it reads 0 in Russian.
    EXPECT_EQ(readLastError(first).text, "Нет ошибок");
    // Each object keeps its own code: only the texts are shared.
    Component& third = attached();
    terminal.produce(third, ErrorTerminal::replyFor(6));
    // SetLocale "C" on the third object switches every object to English. The third still keeps
    // its own code 6, and the first keeps 0.
    third.setLocale(u"C");
    EXPECT_EQ(readLastError(first), (LastError{0, "No error"}));
    EXPECT_EQ(readLastError(third), (LastError{6, "Select document for upload"}));
}

TEST_F(LifecycleLocale, ANullLocaleChangesNothing) {
    Component& c = attached();
    c.setLocale(u"ru_RU");
    // The process locale is changed directly, so the check below shows that a null name leaves it
    // alone.
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    log.mark();
    c.setLocale(nullptr);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{entry("SetLocale")}));
    EXPECT_EQ(processLocale(), "C.UTF-8");
    EXPECT_EQ(readLastError(c).text, "Нет ошибок");
    terminal.produce(c, ErrorTerminal::replyFor(1));
    c.setLocale(nullptr);
    // A null name also leaves the stored code 1 and the Russian table in place.
    EXPECT_EQ(readLastError(c), (LastError{1, "Уже подключен"}));
}

TEST_F(LifecycleLocale, SetLocaleSetsTheProcessLocaleWhenTheLibraryKnowsTheName) {
    const struct {
        const char* before;  // set directly first
        std::u16string name;
        std::string after;
    } cases[] = {
        {"C", u"C.UTF-8", "C.UTF-8"},
        {"C", u"C.utf8", "C.utf8"},
        {"C.UTF-8", u"C", "C"},
        {"C.UTF-8", u"POSIX", "C"},
        {"C.UTF-8", u"xx_NOWHERE.bogus", "C.UTF-8"},  // unknown: unchanged
        {"C.UTF-8", u"ru_RU.KOI8-Z", "C.UTF-8"},
        {"C.UTF-8", std::u16string(u"C") + char16_t(0xDC00), "C.UTF-8"},  // not converted: not set
    };
    Component& c = makeReady();
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.before + std::string(" -> ") + qvhost::utf8(cs.name));
        // Each case sets the process locale directly first. A name the C library cannot use, or
        // one that is not valid UTF-16, leaves it at that starting value, and "POSIX" reads back
        // as "C".
        ASSERT_NE(std::setlocale(LC_ALL, cs.before), nullptr);
        setLocale(c, cs.name);
        EXPECT_EQ(processLocale(), cs.after);
    }
}

TEST_F(LifecycleLocale, AnEmptyNameTakesTheLocaleOfTheEnvironment) {
    const char* old = std::getenv("LC_ALL");
    // The old LC_ALL is kept so the environment can be restored at the end. An empty name makes
    // setlocale take its value from LC_ALL first.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("LC_ALL", "C.UTF-8", 1);
    Component& c = makeReady();
    // Starting from "C" makes the switch to the environment's "C.UTF-8" visible.
    ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
    c.setLocale(u"");
    EXPECT_EQ(processLocale(), "C.UTF-8");
    if (saved) {
        ::setenv("LC_ALL", saved->c_str(), 1);
    } else {
        ::unsetenv("LC_ALL");
    }
}

}  // namespace
}  // namespace lifecycle
