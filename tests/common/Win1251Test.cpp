// UTF-8 to Windows-1251 conversion: the documented cases, the table and every two-byte character.
#include "utils.h"

#include "TestSupport.h"

#include <cstring>

using qvtest::bytes;
using qvtest::hex;

namespace {

struct Outcome {
    bool ok;
    std::string output;      // up to and without the terminator when ok
    bool terminated;         // a zero byte follows the output
};

// Runs the converter on input with the given count twice, into areas prefilled with two different
// bytes: where the two outputs part, the converter wrote nothing.  So what it writes, and whether it
// writes a terminator, shows.
Outcome convert(const std::string& input, uint64_t count) {
    std::string in = input;
    in.push_back('\0');  // the input as a terminated text
    std::string first(input.size() + 8, '\x55');
    std::string second(input.size() + 8, '\xAA');
    Outcome result;
    result.ok = convert_utf8_to_windows1251(in.data(), first.data(), count);
    const bool again = convert_utf8_to_windows1251(in.data(), second.data(), count);
    EXPECT_EQ(result.ok, again);
    size_t written = 0;
    while (written < first.size() && first[written] == second[written])
        ++written;
    result.output = first.substr(0, written);
    result.terminated = !result.output.empty() && result.output.back() == '\0';
    if (result.terminated)
        result.output.pop_back();
    return result;
}

TEST(Win1251Convert, DocumentedCases) {
    struct Case {
        const char* name;
        std::string input;
        uint64_t count;
        bool ok;
        std::string output;  // the converted bytes; on failure those before the bad character
    };
    const uint64_t kAll = 1000;
    const Case cases[] = {
        {"count 0", "ABC", 0, true, ""},
        {"empty input", "", 5, true, ""},
        {"count stops", "ABC", 2, true, "AB"},
        {"zero byte stops", "ABC", kAll, true, "ABC"},
        {"largest count", "ABC", 2147483647, true, "ABC"},
        {"count's low 32 bits", "ABC", 0x100000002ull, true, "AB"},
        {"count with zero low 32 bits", "ABC", 0x100000000ull, true, ""},
        {"count negative in its low 32 bits", "ABC", 0x80000000ull, true, ""},
        {"A", bytes({0xD0, 0x90}), kAll, true, bytes({0xC0})},
        {"ya", bytes({0xD1, 0x8F}), kAll, true, bytes({0xFF})},
        {"Yo", bytes({0xD0, 0x81}), kAll, true, bytes({0xA8})},
        {"yo", bytes({0xD1, 0x91}), kAll, true, bytes({0xB8})},
        {"Dje", bytes({0xD0, 0x82}), kAll, true, bytes({0x80})},
        {"Gje", bytes({0xD0, 0x83}), kAll, true, bytes({0x81})},
        {"no-break space", bytes({0xC2, 0xA0}), kAll, true, bytes({0xA0})},
        {"guillemet", bytes({0xC2, 0xAB}), kAll, true, bytes({0xAB})},
        {"phrase", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80!",
         kAll, true, bytes({0xCF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2, 0x2C, 0x20, 0xEC, 0xE8, 0xF0, 0x21})},
        {"letters between ascii", bytes({0x41, 0xD0, 0x90, 0x42}), 4, true, bytes({0x41, 0xC0, 0x42})},
        {"e acute not in the code page", bytes({0xC3, 0xA9}), kAll, false, ""},
        {"en dash is three bytes", bytes({0xE2, 0x80, 0x93}), kAll, false, ""},
        {"four-byte character", bytes({0xF0, 0x9F, 0x98, 0x80}), kAll, false, ""},
        {"overlong zero", bytes({0xC0, 0x80}), kAll, false, ""},
        {"overlong A", bytes({0xC1, 0x81}), kAll, false, ""},
        {"continuation byte first", bytes({0x90, 0x90}), kAll, false, ""},
        {"continuation byte BF first", bytes({0xBF, 0x80}), kAll, false, ""},
        {"continuation byte A0 first", bytes({0xA0, 0x80}), kAll, false, ""},
        {"second byte ascii", bytes({0xD0, 0x41}), kAll, false, ""},
        {"second byte a lead byte", bytes({0xD0, 0xD0, 0x90}), kAll, false, ""},
        {"second byte FF", bytes({0xD0, 0xFF}), kAll, false, ""},
        {"lead byte before the zero byte", bytes({0xD0}), kAll, false, ""},
        {"count cuts the letter", bytes({0xD0, 0x90}), 1, false, ""},
        {"byte FF", bytes({0xFF}), kAll, false, ""},
        {"failure keeps the bytes before it", bytes({0x41, 0x42, 0xC3, 0xA9, 0x43}), kAll, false, "AB"},
        {"failure after a letter", bytes({0xD0, 0x90, 0xE2, 0x80, 0x93}), kAll, false, bytes({0xC0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome got = convert(c.input, c.count);
        EXPECT_EQ(got.ok, c.ok);
        EXPECT_EQ(hex(got.output), hex(c.output));
        EXPECT_EQ(got.terminated, c.ok);  // a failure leaves no terminator
    }
}

TEST(Win1251Convert, WholeAlphabetByArithmetic) {
    std::string input;
    std::string expected;
    for (uint32_t cp = 0x410; cp <= 0x44F; ++cp) {
        input += bytes({static_cast<int>(0xC0 | (cp >> 6)), static_cast<int>(0x80 | (cp & 0x3F))});
        expected.push_back(static_cast<char>(cp - 0x350));
    }
    const Outcome got = convert(input, input.size());
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(hex(got.output), hex(expected));
}

TEST(Win1251Table, SixtyOneAscendingBytesWithout98) {
    ASSERT_EQ(std::size(g_letters), 61u);
    int previous = 0x81;
    for (const Win1251Letter& letter : g_letters) {
        EXPECT_GT(letter.byte, previous);
        EXPECT_LE(letter.byte, 0xBF);
        EXPECT_NE(letter.byte, 0x98);
        previous = letter.byte;
    }
    EXPECT_EQ(g_letters[0].byte, 0x82);
    EXPECT_EQ(g_letters[60].byte, 0xBF);
}

#if !defined(_WIN32)
// The table against the C library's own Windows-1251 tables.
TEST(Win1251Table, CodePointsAgreeWithIconv) {
    if (!qvtest::iconvAvailable("CP1251", "UTF-32LE"))
        GTEST_SKIP() << "iconv has no CP1251";
    for (const Win1251Letter& letter : g_letters) {
        SCOPED_TRACE(hex(bytes({letter.byte})));
        std::string utf32;
        ASSERT_TRUE(qvtest::iconvConvert("CP1251", "UTF-32LE", bytes({letter.byte}), utf32));
        ASSERT_EQ(utf32.size(), 4u);
        int32_t cp = 0;
        std::memcpy(&cp, utf32.data(), 4);
        EXPECT_EQ(letter.codePoint, cp);
    }
}

// Every pair of a first byte C0..DF and a continuation byte: converts exactly when the code page
// has the character and the form is not overlong.
TEST(Win1251Convert, EveryTwoByteCharacterAgreesWithIconv) {
    if (!qvtest::iconvAvailable("UTF-32LE", "CP1251"))
        GTEST_SKIP() << "iconv has no CP1251";
    int converted = 0;
    for (int first = 0xC0; first <= 0xDF; ++first) {
        for (int second = 0x80; second <= 0xBF; ++second) {
            const uint32_t cp = ((first & 0x1F) << 6) | (second & 0x3F);
            std::string reference;
            const bool known = cp >= 0x80 &&
                               qvtest::iconvConvert("UTF-32LE", "CP1251", qvtest::utf32le(cp), reference);
            SCOPED_TRACE(hex(bytes({first, second})));
            const Outcome got = convert(bytes({first, second}), 2);
            EXPECT_EQ(got.ok, known);
            if (known) {
                EXPECT_EQ(hex(got.output), hex(reference));
                ++converted;
            }
        }
    }
    // 64 letters, 0x80, 0x81 and the table entries below U+0800
    int tableBelow800 = 0;
    for (const Win1251Letter& letter : g_letters)
        tableBelow800 += letter.codePoint < 0x800;
    EXPECT_EQ(converted, 64 + 2 + tableBelow800);
}
#endif

}  // namespace
