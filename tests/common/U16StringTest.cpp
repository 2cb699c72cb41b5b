// Host strings: construction, UTF-8 conversion both ways, comparison and copies into host memory.
#include "TestSupport.h"

#include <cstring>

using qvtest::bytes;
using qvtest::hex;
using qvtest::TestMemory;

namespace {

// Builds a string from a UTF-8 byte string through each of the four UTF-8 routes.  The
// terminated constructor sees the bytes only up to a zero byte, so it is left out for such input.
struct Route {
    // Shown in each trace, so a failing check names the route that produced it.
    const char* name;
    // True only for the route that reads up to a zero byte; the tests skip such a route for input
    // that holds a zero byte, because it would see a shorter text.
    bool terminated;
    // A plain function pointer that the captureless lambdas below convert to; ok may be null, and
    // the tests call it both ways.
    U16String (*make)(const std::string& in, bool* ok);
};

// Each entry wraps one way of building a U16String from UTF-8, so every case runs through all four
// with the same checks.
const Route kRoutes[] = {
    {"U16String(const char*)", true,
     [](const std::string& in, bool* ok) { return U16String(in.c_str(), ok); }},
    {"U16String(const char*, unsigned)", false,
     [](const std::string& in, bool* ok) {
         // The counted constructor takes an unsigned count; the test inputs are far below its
         // range.
         return U16String(in.data(), static_cast<unsigned>(in.size()), ok);
     }},
    {"fromString(std::string)", false,
     [](const std::string& in, bool* ok) { return U16String::fromString(in, ok); }},
    {"fromString(const char*, size_t)", false,
     [](const std::string& in, bool* ok) {
         return U16String::fromString(in.data(), in.size(), ok);
     }},
};

struct ValidCase {
    const char* name;
    std::string utf8;
    std::u16string units;
};

// The pairs sit on each width's bounds: U+007F/U+0080 (one to two bytes), U+07FF/U+0800 (two to
// three), U+D7FF/U+E000 (around the surrogate gap), U+FFFF/U+10000 (three to four) and U+10FFFF,
// the top. Code points above U+FFFF become surrogate pairs: U+1F600 minus 0x10000 is 0xF600, high
// 0xD800 + (0xF600 >> 10) = 0xD83D, low 0xDC00 + (0xF600 & 0x3FF) = 0xDE00. A byte-order mark is
// kept as U+FEFF wherever it stands.
const ValidCase kValid[] = {
    {"empty", "", u""},
    {"ascii word", "Address", u"Address"},
    {"five Cyrillic letters", bytes({0xD0, 0x90, 0xD0, 0xB4, 0xD1, 0x80, 0xD0, 0xB5, 0xD1, 0x81}),
     u"\u0410\u0434\u0440\u0435\u0441"},
    {"zero byte inside", bytes({0x41, 0x00, 0x42}), std::u16string(u"A\0B", 3)},
    {"U+007F", bytes({0x7F}), u"\u007F"},
    {"U+0080", bytes({0xC2, 0x80}), u"\u0080"},
    {"U+07FF", bytes({0xDF, 0xBF}), u"\u07FF"},
    {"U+0800", bytes({0xE0, 0xA0, 0x80}), u"\u0800"},
    {"U+D7FF", bytes({0xED, 0x9F, 0xBF}), u"\uD7FF"},
    {"U+E000", bytes({0xEE, 0x80, 0x80}), u"\uE000"},
    {"U+FFFF", bytes({0xEF, 0xBF, 0xBF}), u"\uFFFF"},
    {"U+10000", bytes({0xF0, 0x90, 0x80, 0x80}), {0xD800, 0xDC00}},
    {"U+1F600", bytes({0xF0, 0x9F, 0x98, 0x80}), {0xD83D, 0xDE00}},
    {"U+10FFFF", bytes({0xF4, 0x8F, 0xBF, 0xBF}), {0xDBFF, 0xDFFF}},
    {"byte-order mark at the start", bytes({0xEF, 0xBB, 0xBF, 0x41}), {0xFEFF, 0x0041}},
    {"byte-order mark inside", bytes({0x41, 0xEF, 0xBB, 0xBF}), {0x0041, 0xFEFF}},
    {"mixed widths", bytes({0x41, 0xD0, 0x90, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80, 0x42}),
     {0x0041, 0x0410, 0x20AC, 0xD83D, 0xDE00, 0x0042}},
};

// Each input must fail by every route: overlong forms, stray continuation bytes, cut or broken
// sequences, encoded surrogates (ED A0 80 is U+D800), code points above U+10FFFF and lead bytes F5
// to FF.
const std::pair<const char*, std::string> kInvalid[] = {
    {"overlong zero C0 80", bytes({0xC0, 0x80})},
    {"overlong C1 BF", bytes({0xC1, 0xBF})},
    {"lone continuation 80", bytes({0x80})},
    {"lone continuation BF", bytes({0xBF})},
    {"two-byte letter cut off", bytes({0x41, 0xD0})},
    {"lead byte alone", bytes({0xD0})},
    {"two-byte lead with ascii", bytes({0xD0, 0x41})},
    {"two-byte lead with lead", bytes({0xD0, 0xC0})},
    {"overlong three-byte E0 80 80", bytes({0xE0, 0x80, 0x80})},
    {"overlong three-byte E0 9F BF", bytes({0xE0, 0x9F, 0xBF})},
    {"high surrogate ED A0 80", bytes({0xED, 0xA0, 0x80})},
    {"low surrogate ED BF BF", bytes({0xED, 0xBF, 0xBF})},
    {"three-byte cut off", bytes({0xE2, 0x82})},
    {"three-byte bad second", bytes({0xE2, 0x28, 0xA1})},
    {"three-byte bad third", bytes({0xE2, 0x82, 0x28})},
    {"overlong four-byte F0 8F BF BF", bytes({0xF0, 0x8F, 0xBF, 0xBF})},
    {"four-byte cut off", bytes({0xF0, 0x9F, 0x98})},
    {"four-byte bad last", bytes({0xF0, 0x9F, 0x98, 0x41})},
    {"above U+10FFFF", bytes({0xF4, 0x90, 0x80, 0x80})},
    {"lead F5", bytes({0xF5, 0x80, 0x80, 0x80})},
    {"five-byte form", bytes({0xF8, 0x88, 0x80, 0x80, 0x80})},
    {"byte FE", bytes({0xFE})},
    {"byte FF", bytes({0xFF})},
    {"bad byte after good text", bytes({0xD0, 0x9F, 0xD1, 0x80, 0x41, 0x42, 0xFF})},
    {"continuation after good text", bytes({0x41, 0x42, 0x80})},
};

TEST(U16StringUtf8, WellFormedInputConvertsByEveryRoute) {
    for (const ValidCase& c : kValid) {
        // Only the terminated route is skipped for such input; the other three must keep the zero
        // as a unit.
        const bool hasZero = c.utf8.find('\0') != std::string::npos;
        for (const Route& r : kRoutes) {
            if (r.terminated && hasZero)
                continue;
            SCOPED_TRACE(std::string(c.name) + " via " + r.name);
            // The flag starts false, so the case passes only if the conversion sets it to true.
            bool ok = false;
            const U16String s = r.make(c.utf8, &ok);
            EXPECT_TRUE(ok);
            EXPECT_EQ(hex(s.str()), hex(c.units));
            EXPECT_EQ(s.size(), c.units.size());
            EXPECT_EQ(s.empty(), c.units.empty());
            // The terminator check reads one unit past size(), so the string must keep a zero unit
            // there.
            EXPECT_EQ(s.data()[s.size()], u'\0');
            // without a flag the result is the same
            EXPECT_EQ(r.make(c.utf8, nullptr).str(), c.units);
        }
    }
}

TEST(U16StringUtf8, IllFormedInputFailsByEveryRoute) {
    for (const auto& [name, utf8] : kInvalid) {
        for (const Route& r : kRoutes) {
            SCOPED_TRACE(std::string(name) + " via " + r.name);
            // The flag starts true, so a failure must clear it rather than leave it as it was.
            bool ok = true;
            const U16String s = r.make(utf8, &ok);
            EXPECT_FALSE(ok);
            EXPECT_TRUE(s.empty());
            EXPECT_EQ(s.size(), 0u);
            // Even a failed result gives a readable zero-terminated buffer.
            EXPECT_EQ(s.data()[0], u'\0');
            EXPECT_TRUE(r.make(utf8, nullptr).empty());
        }
    }
}

// The text is 'A', the two bytes of U+0410, then 'B': a count of 3 takes 'A' and both bytes, while
// a count of 2 ends right after the lead byte D0.
TEST(U16StringUtf8, CountedConstructorReadsExactlyTheCount) {
    const std::string text = bytes({0x41, 0xD0, 0x90, 0x42});
    bool ok = false;
    EXPECT_EQ(U16String(text.data(), 3u, &ok).str(), u"A\u0410");
    EXPECT_TRUE(ok);
    // a count that cuts a letter in two fails
    EXPECT_TRUE(U16String(text.data(), 2u, &ok).empty());
    EXPECT_FALSE(ok);
    // The flag was left false by the step before, so success here shows that a zero count sets it
    // back to true.
    EXPECT_TRUE(U16String(text.data(), 0u, &ok).empty());
    EXPECT_TRUE(ok);
}

TEST(U16StringNull, EveryConstructorGivesTheEmptyString) {
    const char16_t* nullUnits = nullptr;
    const char* nullUtf8 = nullptr;
    bool okTerminated = false;
    bool okCounted = false;
    bool okFrom = false;
    // Every null source gives the empty string, whatever count comes with it, and the flags show
    // that null counts as success, not as failure.
    const U16String made[] = {
        U16String(),
        U16String(nullUnits),
        U16String(nullUnits, 5u),
        U16String(nullUtf8, &okTerminated),
        U16String(nullUtf8, 5u, &okCounted),
        U16String::fromString(nullUtf8, 5, &okFrom),
    };
    for (const U16String& s : made) {
        EXPECT_TRUE(s.empty());
        EXPECT_EQ(s.size(), 0u);
        // Asserted rather than expected, so the test stops before the next line reads through a
        // null pointer.
        ASSERT_NE(s.data(), nullptr);
        EXPECT_EQ(s.data()[0], u'\0');
    }
    EXPECT_TRUE(okTerminated);
    EXPECT_TRUE(okCounted);
    EXPECT_TRUE(okFrom);
}

TEST(U16StringUnits, CountedConstructorKeepsZeroUnitsTerminatedOneStops) {
    const char16_t units[] = {0x0041, 0x0000, 0x0042};
    // The counted constructor keeps the zero unit in the middle, so its size is 3.
    const U16String counted(units, 3u);
    EXPECT_EQ(counted.size(), 3u);
    EXPECT_EQ(counted.str(), std::u16string(units, 3));
    EXPECT_EQ(counted.data()[3], u'\0');

    const U16String terminated(units);
    // The terminated constructor stops at the zero unit at index 1.
    EXPECT_EQ(terminated.size(), 1u);
    EXPECT_EQ(terminated.str(), u"A");

    // the counted source needs no terminator of its own
    const char16_t noTerminator[] = {0x0410, 0x0411};
    // The source has no zero unit, so any read past the count would show in the result.
    EXPECT_EQ(U16String(noTerminator, 2u).str(), u"\u0410\u0411");
    EXPECT_TRUE(U16String(noTerminator, 0u).empty());
}

TEST(U16StringToString, GivesBackTheUtf8OfEveryWellFormedCase) {
    for (const ValidCase& c : kValid) {
        SCOPED_TRACE(c.name);
        bool ok = false;
        const std::string back = U16String(c.units.data(), static_cast<unsigned>(c.units.size()))
                                     .toString(&ok);
        EXPECT_TRUE(ok);
        // the result ends before the first zero unit
        EXPECT_EQ(hex(back), hex(c.utf8.substr(0, c.utf8.find('\0'))));
    }
}

TEST(U16StringToString, StopsAtTheFirstZeroUnitButChecksTheRest) {
    struct Case {
        const char* name;
        std::u16string units;
        bool ok;
        std::string utf8;
    };
    // Text after a zero unit is dropped from the output but still checked: a well-formed pair
    // there keeps the result, while an unpaired surrogate anywhere makes it fail with empty
    // output.
    const Case cases[] = {
        {"text after a zero unit", std::u16string(u"A\0B", 3), true, "A"},
        {"zero unit first", std::u16string(u"\0A", 2), true, ""},
        {"pair after a zero unit", {0x0041, 0x0000, 0xD83D, 0xDE00}, true, "A"},
        {"unpaired high after a zero unit", {0x0041, 0x0000, 0xD800}, false, ""},
        {"unpaired low after a zero unit", {0x0000, 0xDFFF}, false, ""},
        {"high surrogate last", {0x0041, 0xD800}, false, ""},
        {"low surrogate alone", {0xDC00}, false, ""},
        {"high followed by ascii", {0xD800, 0x0041}, false, ""},
        {"low before high", {0xDC00, 0xD800}, false, ""},
        {"two highs then a low", {0xD800, 0xD800, 0xDC00}, false, ""},
        {"high followed by zero", {0xD83D, 0x0000, 0xDE00}, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const U16String s(c.units.data(), static_cast<unsigned>(c.units.size()));
        // The flag starts opposite to the expected answer, so leaving it untouched fails the
        // check.
        bool ok = !c.ok;
        EXPECT_EQ(hex(s.toString(&ok)), hex(c.utf8));
        EXPECT_EQ(ok, c.ok);
        // Without a flag the output is the same, empty on failure.
        EXPECT_EQ(s.toString(), c.utf8);
    }
}

TEST(U16StringCompare, IsExactAgainstUtf8Text) {
    const U16String address(u"Address");
    const char16_t withZero[] = {0x0041, 0x0000};
    struct Case {
        const U16String* left;
        const char* right;
        bool equal;
    };
    const U16String empty;
    const U16String cyrillic(u"\u0410\u0434\u0440\u0435\u0441");
    const U16String zeroInside(withZero, 2u);
    const U16String emoji(u"\U0001F600");
    const std::string badUtf8 = bytes({0x41, 0xFF});
    // A null right side counts as the empty text: equal for the empty string, unequal for
    // "Address". zeroInside holds two units (A and zero), so it differs from "A". Ill-formed UTF-8
    // on the right never compares equal.
    const Case cases[] = {
        {&address, "Address", true},
        {&address, "address", false},
        {&address, "Address ", false},
        {&address, "Addres", false},
        {&address, "AAddress", false},
        {&address, "", false},
        {&address, nullptr, false},
        {&empty, "", true},
        {&empty, nullptr, true},
        {&empty, "\xFF", false},
        {&cyrillic, "\xD0\x90\xD0\xB4\xD1\x80\xD0\xB5\xD1\x81", true},
        {&cyrillic, "\xD0\x90\xD0\xB4\xD1\x80\xD0\xB5" "c", false},
        {&zeroInside, "A", false},
        {&emoji, "\xF0\x9F\x98\x80", true},
        {&emoji, "\xF0\x9F\x98\x81", false},
        {&address, badUtf8.c_str(), false},
    };
    for (const Case& c : cases) {
        // A null text is shown as "(null)" so the trace never reads through it.
        SCOPED_TRACE(std::string("\"") + (c.right ? c.right : "(null)") + "\"");
        EXPECT_EQ(*c.left == c.right, c.equal);
    }
}

// pack asks the host for exactly one block of 2 * size + 2 bytes, the units plus a zero unit,
// fills it and frees nothing.
TEST(U16StringPack, CopiesContentAndZeroUnitIntoOneHostBlock) {
    const char16_t withZeros[] = {0x0041, 0x0000, 0x0042};
    const U16String cases[] = {U16String(), U16String("2.67"), U16String(withZeros, 3u),
                               U16String(u"\u0410\u0434\u0440\u0435\u0441\U0001F600")};
    for (const U16String& s : cases) {
        SCOPED_TRACE(hex(s.str()));
        TestMemory memory;
        WCHAR_T* block = s.pack(&memory);
        ASSERT_NE(block, nullptr);
        ASSERT_EQ(memory.requests.size(), 1u);
        EXPECT_EQ(memory.requests[0], 2ul * s.size() + 2);
        // The pointer handed to AllocMemory must already be null before the request.
        EXPECT_TRUE(memory.presetNull[0]);
        EXPECT_EQ(static_cast<void*>(block), memory.blocks[0].get());
        EXPECT_EQ(std::u16string(block, s.size()), s.str());
        EXPECT_EQ(block[s.size()], u'\0');
        EXPECT_EQ(memory.frees, 0);
    }
    TestMemory memory;
    U16String("2.67").pack(&memory);
    // "2.67" has 4 units: 2 * 4 + 2 = 10 bytes.
    EXPECT_EQ(memory.requests, std::vector<unsigned long>{10});
    U16String().pack(&memory);
    // Even the empty string asks for 2 bytes, for its terminator.
    EXPECT_EQ(memory.requests.back(), 2ul);
}

TEST(U16StringPack, GivesNullWhenNoBlockComesAndIgnoresTheAnswer) {
    const U16String s("2.67");
    // No memory manager means no block and a null result.
    EXPECT_EQ(s.pack(nullptr), nullptr);

    TestMemory keepsNull(TestMemory::Mode::KeepNullAnswerTrue);
    // A true answer with no block still gives null, after exactly one request.
    EXPECT_EQ(s.pack(&keepsNull), nullptr);
    EXPECT_EQ(keepsNull.requests.size(), 1u);

    // a block that came with a false answer is used all the same
    TestMemory saysFalse(TestMemory::Mode::GiveAnswerFalse);
    WCHAR_T* block = s.pack(&saysFalse);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::u16string(block), u"2.67");
}

// The variant is prefilled with 0xAB bytes so each field the check reads must have been written.
// The type is VTYPE_PWSTR in every case, and the return follows whether a block came, not the
// manager's answer.
TEST(U16StringPack, PackToVariantFillsTypeCodePointerAndLength) {
    struct Case {
        const char* name;
        TestMemory::Mode mode;
        bool withMemory;
        bool answer;
    };
    const Case cases[] = {
        {"block given", TestMemory::Mode::Give, true, true},
        {"block given, answer false", TestMemory::Mode::GiveAnswerFalse, true, true},
        {"no block", TestMemory::Mode::KeepNullAnswerTrue, true, false},
        {"no memory manager", TestMemory::Mode::Give, false, false},
    };
    const U16String s(u"\u0410\u0434\u0440\u0435\u0441\U0001F600");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestMemory memory(c.mode);
        tVariant var;
        std::memset(&var, 0xAB, sizeof var);
        EXPECT_EQ(s.packToVariant(&var, c.withMemory ? &memory : nullptr), c.answer);
        EXPECT_EQ(var.vt, VTYPE_PWSTR);
        if (c.answer) {
            ASSERT_NE(var.pwstrVal, nullptr);
            EXPECT_EQ(static_cast<void*>(var.pwstrVal), memory.blocks.at(0).get());
            // Five Cyrillic letters of one unit each plus one surrogate pair: 5 + 2 = 7 units.
            EXPECT_EQ(var.wstrLen, 7u);
            // Eight units cover the seven units and the terminator.
            EXPECT_EQ(std::u16string(var.pwstrVal, 8), s.str() + u'\0');
        } else {
            EXPECT_EQ(var.pwstrVal, nullptr);
            EXPECT_EQ(var.wstrLen, 0u);
        }
    }
}

// Large texts of each UTF-8 width, at the bounds the conversions size their results by.
TEST(U16StringLarge, MegabyteTextsRoundTrip) {
    // Each piece is made of whole characters of one width (or of mixed widths), so repeating it
    // never cuts a character.
    const std::pair<const char*, std::string> pieces[] = {
        {"ascii", "Address;"},
        {"two-byte", bytes({0xD0, 0x90, 0xD1, 0x8F})},
        {"three-byte", bytes({0xE2, 0x82, 0xAC, 0xEF, 0xBF, 0xBF})},
        {"four-byte", bytes({0xF0, 0x9F, 0x98, 0x80})},
        {"mixed", "A;" + bytes({0xD0, 0x90, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80})},
    };
    for (const auto& [name, piece] : pieces) {
        SCOPED_TRACE(name);
        std::string text;
        // The text grows by whole pieces until it reaches at least 3 MiB, so it may end a little
        // past that.
        while (text.size() < 3u * 1024 * 1024)
            text += piece;
        bool ok = false;
        const U16String s = U16String::fromString(text, &ok);
        ASSERT_TRUE(ok);
        const std::string back = s.toString(&ok);
        ASSERT_TRUE(ok);
        // Checked as a bool so a mismatch does not print the megabyte texts.
        EXPECT_TRUE(back == text);
    }
}

#if !defined(_WIN32)
// Every Unicode scalar value, against the C library's converter.
TEST(U16StringUtf8, AllScalarValuesAgreeWithIconv) {
    // Skipped when the C library cannot convert from UTF-32LE to both targets.
    if (!qvtest::iconvAvailable("UTF-32LE", "UTF-8") || !qvtest::iconvAvailable("UTF-32LE", "UTF-16LE"))
        GTEST_SKIP() << "iconv has no UTF-32LE conversions";
    std::string utf32;
    // Starts at 1: a zero unit would end toString early and break the round trip.
    for (uint32_t cp = 1; cp <= 0x10FFFF; ++cp) {
        // Surrogate code points are not scalar values, and their UTF-8 forms are among the
        // ill-formed inputs above.
        if (cp >= 0xD800 && cp <= 0xDFFF)
            continue;
        utf32 += qvtest::utf32le(cp);
    }
    std::string utf8;
    std::string utf16;
    ASSERT_TRUE(qvtest::iconvConvert("UTF-32LE", "UTF-8", utf32, utf8));
    ASSERT_TRUE(qvtest::iconvConvert("UTF-32LE", "UTF-16LE", utf32, utf16));
    bool ok = false;
    const U16String s = U16String::fromString(utf8, &ok);
    ASSERT_TRUE(ok);
    // Each UTF-16 unit is two bytes of the reference.
    ASSERT_EQ(s.size() * 2, utf16.size());
    EXPECT_EQ(std::memcmp(s.data(), utf16.data(), utf16.size()), 0);
    const std::string back = s.toString(&ok);
    ASSERT_TRUE(ok);
    // Going back to UTF-8 must reproduce iconv's UTF-8 byte for byte.
    EXPECT_TRUE(back == utf8);
}
#endif

}  // namespace
