// The method table as the host reads it: FindMethod, GetMethodName, GetNParams, HasRetVal and
// GetParamDefValue, with their answers, memory requests and log lines (GetNMethods stands with
// the set-up answers of the component).
#include <climits>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "LifecycleSupport.h"

namespace lifecycle {
namespace {

using qvhost::Component;
using qvhost::MemoryManager;

// One method as the host should see it: its English name, its Russian name, and the count
// GetNParams must answer. The row's index in kMethods is the method number.
struct Method {
    const char* en;
    const char* ru;
    long params;
};

// The host's view of the fourteen methods, in number order.
const Method kMethods[] = {
    {"GetVersion", "ПолучитьНомерВерсии", 0},
    {"GetDescription", "ПолучитьОписание", 7},
    {"GetLastError", "ПолучитьОшибку", 1},
    {"GetParameters", "ПолучитьПараметры", 1},
    {"SetParameter", "УстановитьПараметр", 2},
    {"Open", "Подключить", 1},
    {"Close", "Отключить", 1},
    {"DeviceTest", "ТестУстройства", 2},
    {"GetAdditionalActions", "ПолучитьДополнительныеДействия", 1},
    {"DoAdditionalAction", "ВыполнитьДополнительноеДействие", 1},
    {"UploadTable", "ВыгрузитьТаблицу", 3},
    {"DownloadTable", "ЗагрузитьТаблицу", 2},
    {"DownloadTableEx", "ЗагрузитьТаблицуРасш", 3},
    {"ClearTable", "ОчиститьТаблицу", 1},
};
// The static_assert ties kCount to the table's real length, so the loops by number over
// 0..kCount-1 cannot read past kMethods.
constexpr long kCount = 14;
static_assert(std::size(kMethods) == kCount);

using LifecycleMethodTable = AddInTest;

// Each number must be found under both its names. Each lookup must leave exactly two log lines:
// the entry line with the name, then the number found. For example, "ПолучитьОписание" gives 1 and
// "method found at:1". log.mark() before the call makes messages() hold only what this lookup
// wrote.
TEST_F(LifecycleMethodTable, FindMethodAnswersTheNumberOfEveryEnglishAndRussianName) {
    Component& c = makeReady();
    for (long num = 0; num < kCount; ++num) {
        for (const char* name : {kMethods[num].en, kMethods[num].ru}) {
            SCOPED_TRACE(name);
            log.mark();
            EXPECT_EQ(c.findMethod(std::string_view(name)), num);
            EXPECT_EQ(log.messages(),
                      (std::vector<std::string>{entry("FindMethod", ": " + std::string(name)),
                                                "method found at:" + std::to_string(num)}));
        }
    }
}

// The lookup is exact and case-sensitive in both languages. A prefix, an extra letter, a leading
// or trailing space, or another case each answer -1 with "method not found". The DownloadTableEx
// row fails if a search stops at the shorter DownloadTable (11) instead of answering 12.
TEST_F(LifecycleMethodTable, FindMethodComparesTheWholeNameExactly) {
    Component& c = makeReady();
    const struct {
        const char* name;
        long expected;
    } cases[] = {
        {"DownloadTableEx", 12},  // not stopped at DownloadTable
        {"DownloadTable", 11},
        {"ЗагрузитьТаблицуРасш", 12},
        {"getversion", -1},
        {"GETVERSION", -1},
        {"GetVersion ", -1},
        {" GetVersion", -1},
        {"GetVersio", -1},
        {"DownloadTableExx", -1},
        {"ПОЛУЧИТЬНОМЕРВЕРСИИ", -1},
        {"получитьномерверсии", -1},
        {"ОчиститьТаблицу ", -1},
        {"QVExchange", -1},
        {"", -1},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        log.mark();
        EXPECT_EQ(c.findMethod(std::string_view(cs.name)), cs.expected);
        const std::string outcome =
            cs.expected < 0 ? "method not found" : "method found at:" + std::to_string(cs.expected);
        EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                      entry("FindMethod", ": " + std::string(cs.name)), outcome}));
    }
}

TEST_F(LifecycleMethodTable, FindMethodAnswersMinusOneForNullAndForInvalidText) {
    Component& c = make();  // no set-up: the lookup needs none
    log.mark();
    // A null name still writes the entry line, with nothing after ": ", before answering -1.
    EXPECT_EQ(c.findMethodRaw(nullptr), -1);
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{entry("FindMethod", ": "), "method not found"}));

    // The lone high surrogate 0xD800 must make the lookup fail. Only the start of the entry line
    // is compared, so whatever the log shows for the broken name is left unchecked.
    const char16_t loneSurrogate[] = {u'O', u'p', u'e', u'n', 0xD800, 0};
    const char16_t embeddedZero[] = {u'O', u'p', u'e', u'n', 0, u'x', 0};
    log.mark();
    EXPECT_EQ(c.findMethodRaw(loneSurrogate), -1);
    std::vector<std::string> messages = log.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].rfind(entry("FindMethod", ": "), 0), 0u);
    EXPECT_EQ(messages[1], "method not found");
    // The name ends at the first zero unit.
    EXPECT_EQ(c.findMethodRaw(embeddedZero), 5);
}

// Alias 0 gives the English name, and each other alias tried (1, -5, 2) gives the Russian one. The
// name comes back in one block from the host's memory manager. That block is (units + 1) * 2
// bytes: the UTF-16 units plus the terminating zero, which must be present.
TEST_F(LifecycleMethodTable, GetMethodNameGivesEitherLanguageInHostMemory) {
    Component& c = makeReady();
    // Sizes are counted in UTF-16 units, not UTF-8 bytes: the 19 Cyrillic letters are 19 units.
    EXPECT_EQ(qvhost::utf16("GetVersion").size(), 10u);
    EXPECT_EQ(qvhost::utf16("ПолучитьНомерВерсии").size(), 19u);
    for (long num = 0; num < kCount; ++num) {
        for (const long alias : {0L, 1L, -5L, 2L}) {
            SCOPED_TRACE(std::to_string(num) + " alias " + std::to_string(alias));
            const std::string name = alias == 0 ? kMethods[num].en : kMethods[num].ru;
            const std::u16string units = qvhost::utf16(name);
            memory.clearRecord();
            log.mark();
            const WCHAR_T* answer = c.methodNameRaw(num, alias);
            ASSERT_NE(answer, nullptr);
            EXPECT_EQ(std::u16string(answer), units);
            const unsigned long bytes = static_cast<unsigned long>((units.size() + 1) * 2);
            EXPECT_EQ(memory.requests(), (std::vector<unsigned long>{bytes}));
            EXPECT_TRUE(memory.owns(answer));
            EXPECT_EQ(memory.blockSize(answer), bytes);
            EXPECT_EQ(answer[units.size()], u'\0');
            EXPECT_EQ(log.messages(),
                      (std::vector<std::string>{
                          entry("GetMethodName", ",lMethodNum: " + std::to_string(num) +
                                                     ",lMethodAlias: " + std::to_string(alias)),
                          entry("GetMethodName", ", name: " + name),
                      }));
        }
    }
    // Worked sizes: "GetVersion" is 10 units, so (10 + 1) * 2 = 22 bytes. "ПолучитьНомерВерсии" is
    // 19 units, so (19 + 1) * 2 = 40 bytes.
    memory.clearRecord();
    c.methodNameRaw(0, 0);
    c.methodNameRaw(0, 1);
    EXPECT_EQ(memory.requests(), (std::vector<unsigned long>{22, 40}));
}

// Numbers outside 0..13, the extremes of long among them, answer null and ask for no memory. They
// log only the entry line, never the ", name:" line.
TEST_F(LifecycleMethodTable, GetMethodNameOutsideTheTableGivesNullWithTheEntryLineOnly) {
    Component& c = makeReady();
    for (const long num : {14L, -1L, 100L, LONG_MAX, LONG_MIN}) {
        for (const long alias : {0L, 1L}) {
            SCOPED_TRACE(std::to_string(num) + " alias " + std::to_string(alias));
            memory.clearRecord();
            log.mark();
            EXPECT_EQ(c.methodNameRaw(num, alias), nullptr);
            EXPECT_TRUE(memory.requests().empty());
            EXPECT_EQ(log.messages(),
                      (std::vector<std::string>{
                          entry("GetMethodName", ",lMethodNum: " + std::to_string(num) +
                                                     ",lMethodAlias: " + std::to_string(alias))}));
        }
    }
}

// With no memory manager, or one refusing every request, the name line is still written before the
// null answer. No manager means nothing is requested. A refusing manager gets exactly one request
// of the full size.
TEST_F(LifecycleMethodTable, GetMethodNameWithoutMemoryGivesNullAfterBothLines) {
    MemoryManager refusing;
    refusing.refuseAll(true);
    for (const bool handManager : {false, true}) {
        SCOPED_TRACE(handManager ? "refusing manager" : "no manager");
        Component& c = make();
        if (handManager) c.setMemManager(static_cast<IMemoryManager*>(&refusing));
        refusing.clearRecord();
        log.mark();
        EXPECT_EQ(c.methodNameRaw(9, 1), nullptr);
        EXPECT_EQ(log.messages(),
                  (std::vector<std::string>{
                      entry("GetMethodName", ",lMethodNum: 9,lMethodAlias: 1"),
                      entry("GetMethodName", ", name: ВыполнитьДополнительноеДействие"),
                  }));
        const unsigned long bytes =
            static_cast<unsigned long>((qvhost::utf16(kMethods[9].ru).size() + 1) * 2);
        EXPECT_EQ(refusing.requests(),
                  handManager ? std::vector<unsigned long>{bytes} : std::vector<unsigned long>{});
        // No error code was stored.
        c.init();
        c.setMemManager();
        EXPECT_EQ(readLastError(c).code, 0);
    }
}

// For 0..13 the counts come from kMethods, and any other number answers 0. This log line spells ",
// lMethodNum: " with a space after the comma, unlike GetMethodName's ",lMethodNum: ".
TEST_F(LifecycleMethodTable, GetNParamsAnswersTheCountInsideTheTableAndZeroOutside) {
    Component& c = make();
    std::vector<std::pair<long, long>> cases;
    for (long num = 0; num < kCount; ++num) cases.emplace_back(num, kMethods[num].params);
    for (const long num : {14L, -1L, 100L, LONG_MAX, LONG_MIN}) cases.emplace_back(num, 0);
    for (const auto& [num, expected] : cases) {
        SCOPED_TRACE(num);
        log.mark();
        EXPECT_EQ(c.nParams(num), expected);
        EXPECT_EQ(log.messages(), (std::vector<std::string>{entry(
                                      "GetNParams", ", lMethodNum: " + std::to_string(num))}));
    }
}

// The answer is true whatever the number, including 14, negatives and the limits of long. Each
// call still logs its number.
TEST_F(LifecycleMethodTable, HasRetValIsTrueForEveryNumber) {
    Component& c = make();
    for (const long num : {0L, 1L, 9L, 13L, 14L, 100L, -1L, LONG_MAX, LONG_MIN}) {
        SCOPED_TRACE(num);
        log.mark();
        EXPECT_TRUE(c.hasRetVal(num));
        EXPECT_EQ(
            log.messages(),
            (std::vector<std::string>{entry("HasRetVal", ", lMethodNum: " + std::to_string(num))}));
    }
}

TEST_F(LifecycleMethodTable, GetParamDefValueIsFalseAndLeavesTheVariant) {
    Component& c = make();
    for (const auto& [method, param] :
         std::vector<std::pair<long, long>>{{0, 0}, {1, 6}, {12, 2}, {13, 0}, {14, 0}, {-1, -1}}) {
        SCOPED_TRACE(std::to_string(method) + "/" + std::to_string(param));
        tVariant value;
        // Filling the variant with 0x5C bytes and comparing every byte afterwards shows
        // GetParamDefValue writes nothing into it. This holds for numbers inside and outside the
        // table. Its log line carries no arguments.
        std::memset(&value, 0x5C, sizeof value);
        tVariant before;
        std::memcpy(&before, &value, sizeof value);
        log.mark();
        EXPECT_FALSE(c.paramDefValue(method, param, value));
        EXPECT_EQ(std::memcmp(&value, &before, sizeof value), 0);
        EXPECT_EQ(log.messages(), (std::vector<std::string>{entry("GetParamDefValue")}));
    }
}

// Round trip: every name GetMethodName hands out below nMethods() must lead FindMethod back to the
// same number. A name one side knows and the other does not would fail here.
TEST_F(LifecycleMethodTable, NamesAndNumbersAgreeBothWays) {
    Component& c = makeReady();
    for (long num = 0; num < c.nMethods(); ++num) {
        for (const long alias : {0L, 1L}) {
            const std::optional<std::u16string> name = c.methodName(num, alias);
            ASSERT_TRUE(name.has_value()) << num;
            EXPECT_EQ(c.findMethod(std::u16string_view(*name)), num);
        }
    }
}

}  // namespace
}  // namespace lifecycle
