// Host strings read and written where they lie: the static U16String::toString(units, count) and
// U16String::packUtf8ToVariant, against the member conversions (U16String(units, count).toString,
// fromString followed by packToVariant) and against the C library's iconv.  The inputs put their
// special characters at every place around the 16-byte and 8-unit blocks that the conversions
// measure at a time: multi-byte forms, ill-formed bytes, surrogate pairs and zero units on both
// sides of a block edge, and forms that the end of the input cuts off.
#include "TestSupport.h"

#include <iconv.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using qvtest::bytes;
using qvtest::hex;
using qvtest::TestMemory;

namespace {

// One iconv descriptor per direction for the whole program: tens of thousands of inputs are
// converted, and opening a descriptor costs more than converting a short text.
class Iconv {
public:
    Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Iconv() {
        if (valid())
            iconv_close(cd_);
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;

    bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // False when any part of the input is refused, a sequence cut off by the end included.
    bool convert(const void* in, size_t size, std::string& out) {
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        out.assign(size * 2 + 16, '\0');
        char* src = static_cast<char*>(const_cast<void*>(in));
        size_t srcLeft = size;
        char* dst = out.data();
        size_t dstLeft = out.size();
        if (size != 0 && iconv(cd_, &src, &srcLeft, &dst, &dstLeft) == static_cast<size_t>(-1))
            return false;
        if (srcLeft != 0)
            return false;
        out.resize(out.size() - dstLeft);
        return true;
    }

private:
    iconv_t cd_;
};

Iconv& utf8ToUtf16() {
    static Iconv cd("UTF-16LE", "UTF-8");
    return cd;
}

Iconv& utf16ToUtf8() {
    static Iconv cd("UTF-8", "UTF-16LE");
    return cd;
}

// The units of an iconv UTF-16LE result (the machine is little-endian, as the x86-64 build is).
std::u16string unitsOf(const std::string& utf16le) {
    std::u16string units(utf16le.size() / 2, u'\0');
    std::memcpy(units.data(), utf16le.data(), units.size() * 2);
    return units;
}

std::string hex16(const char16_t* units, size_t count) {
    return hex(std::u16string(units, count));
}

// A form or unit sequence put into the runs, and a run of text of about a given length.
template <class Text>
struct Piece {
    const char* name;
    Text text;
};

template <class Text>
struct RunOf {
    const char* name;
    std::function<Text(size_t)> make;
};

// Runs agrees on a copy of the input in a block of exactly its own size, so that a read past its
// end is caught by the sanitizers build.  Reports the first 20 disagreements of a test.
template <class Text>
void checkExact(const Text& input,
                ::testing::AssertionResult (*agrees)(const typename Text::value_type*, size_t),
                int& failures) {
    using Unit = typename Text::value_type;
    auto block = std::make_unique<Unit[]>(input.size());
    std::memcpy(block.get(), input.data(), input.size() * sizeof(Unit));
    const ::testing::AssertionResult r = agrees(block.get(), input.size());
    if (!r && ++failures <= 20)
        ADD_FAILURE() << r.message();
}

template <class Text>
using Check = void (*)(const Text& input, int& failures);

// Every run of length 0 to 40 alone, and with every piece at every offset of it, also inside a
// character of the run, which splits it.  Gives the number of inputs checked.
template <class Text, size_t R, size_t P>
size_t checkEveryPlace(const RunOf<Text> (&runs)[R], const Piece<Text> (&pieces)[P],
                       Check<Text> check, int& failures) {
    size_t checked = 0;
    for (const RunOf<Text>& run : runs) {
        for (size_t length = 0; length <= 40; ++length) {
            const Text base = run.make(length);
            check(base, failures);
            for (const Piece<Text>& piece : pieces) {
                for (size_t at = 0; at <= base.size(); ++at) {
                    check(base.substr(0, at) + piece.text + base.substr(at), failures);
                    ++checked;
                }
            }
        }
    }
    return checked;
}

// Two pieces with up to maxGap characters between them, the first one after from to to filler
// characters, the whole filled up to total: both sides of a block edge hold one of them.
template <class Text, size_t P>
void checkPairsAroundEdges(const Piece<Text> (&pieces)[P], size_t from, size_t to, size_t maxGap,
                           size_t total, Text (*filler)(size_t), Text (*gapFiller)(size_t),
                           Check<Text> check, int& failures) {
    for (const Piece<Text>& first : pieces) {
        for (const Piece<Text>& second : pieces) {
            for (size_t gap = 0; gap <= maxGap; ++gap) {
                for (size_t at = from; at <= to; ++at) {
                    Text t = filler(at) + first.text + gapFiller(gap) + second.text;
                    t += filler(total - std::min(total, t.size()));
                    check(t, failures);
                }
            }
        }
    }
}

// ---- UTF-8 to the host's variant ---------------------------------------------------------------

// Checks packUtf8ToVariant on the first count bytes of data: the same acceptance and units as
// fromString and as iconv, one request of 2 x units + 2 bytes into a null pointer, the block handed
// over with its zero unit; an ill-formed text leaves the variant as it was and asks for nothing.
::testing::AssertionResult utf8Agrees(const char* data, size_t count) {
    const std::string input(data, count);
    std::string reference;
    const bool accepted = utf8ToUtf16().convert(data, count, reference);
    const std::u16string expected = unitsOf(reference);

    bool memberOk = !accepted;
    const U16String member = U16String::fromString(data, count, &memberOk);
    if (memberOk != accepted)
        return ::testing::AssertionFailure()
               << "fromString ok=" << memberOk << ", iconv accepts=" << accepted << ": " << hex(input);
    if (accepted && member.str() != expected)
        return ::testing::AssertionFailure() << "fromString gives " << hex(member.str())
                                             << ", iconv " << hex(expected) << ": " << hex(input);

    TestMemory memory;
    tVariant var;
    std::memset(&var, 0xAB, sizeof var);
    tVariant untouched;
    std::memset(&untouched, 0xAB, sizeof untouched);
    bool ok = !accepted;
    const bool answer = U16String::packUtf8ToVariant(data, count, &var, &memory, &ok);
    if (ok != accepted || answer != accepted)
        return ::testing::AssertionFailure() << "packUtf8ToVariant ok=" << ok << " answer=" << answer
                                             << ", well-formed=" << accepted << ": " << hex(input);
    if (!accepted) {
        if (!memory.requests.empty())
            return ::testing::AssertionFailure() << "ill-formed text asked the host for memory: "
                                                 << hex(input);
        if (std::memcmp(&var, &untouched, sizeof var) != 0)
            return ::testing::AssertionFailure() << "ill-formed text changed the variant: "
                                                 << hex(input);
        return ::testing::AssertionSuccess();
    }

    // What fromString followed by packToVariant gives, with a manager of its own.
    TestMemory memberMemory;
    tVariant memberVar;
    std::memset(&memberVar, 0xAB, sizeof memberVar);
    EXPECT_TRUE(member.packToVariant(&memberVar, &memberMemory));

    if (memory.requests != memberMemory.requests || memory.requests.size() != 1 ||
        memory.requests[0] != 2 * expected.size() + 2 || !memory.presetNull[0])
        return ::testing::AssertionFailure()
               << "asked the host for " << ::testing::PrintToString(memory.requests)
               << " (packToVariant " << ::testing::PrintToString(memberMemory.requests)
               << "): " << hex(input);
    if (var.vt != VTYPE_PWSTR || var.wstrLen != memberVar.wstrLen ||
        static_cast<void*>(var.pwstrVal) != memory.blocks[0].get())
        return ::testing::AssertionFailure() << "variant vt=" << var.vt << " length=" << var.wstrLen
                                             << ": " << hex(input);
    const std::u16string written(var.pwstrVal, var.wstrLen + 1);
    if (written != std::u16string(memberVar.pwstrVal, memberVar.wstrLen + 1))
        return ::testing::AssertionFailure() << "block holds " << hex(written)
                                             << ", packToVariant " << hex(member.str())
                                             << ": " << hex(input);

    // And back: the text before the first zero byte, from the static and the member toString.
    bool backOk = false;
    const std::string back = U16String::toString(member.data(), member.size(), &backOk);
    if (!backOk || back != input.substr(0, input.find('\0')) || back != member.toString())
        return ::testing::AssertionFailure() << "toString gives back " << hex(back) << ": "
                                             << hex(input);
    return ::testing::AssertionSuccess();
}

void checkUtf8Exact(const std::string& input, int& failures) {
    checkExact(input, utf8Agrees, failures);
}

// Forms put into the runs: well-formed ones of every width and the zero byte, then one of each
// kind of ill-formed text.  The cut-off forms fail wherever they stand, as what follows them is
// ASCII, a lead byte or the end of the input.
const Piece<std::string> kUtf8Specials[] = {
    {"Cyrillic letter", bytes({0xD0, 0x90})},
    {"U+0080", bytes({0xC2, 0x80})},
    {"U+07FF", bytes({0xDF, 0xBF})},
    {"euro sign", bytes({0xE2, 0x82, 0xAC})},
    {"byte-order mark", bytes({0xEF, 0xBB, 0xBF})},
    {"U+1F600", bytes({0xF0, 0x9F, 0x98, 0x80})},
    {"U+10FFFF", bytes({0xF4, 0x8F, 0xBF, 0xBF})},
    {"zero byte", bytes({0x00})},
    {"U+007F", bytes({0x7F})},
    {"lone 80", bytes({0x80})},
    {"lone BF", bytes({0xBF})},
    {"overlong C0 80", bytes({0xC0, 0x80})},
    {"overlong C1 BF", bytes({0xC1, 0xBF})},
    {"surrogate ED A0 80", bytes({0xED, 0xA0, 0x80})},
    {"surrogate ED BF BF", bytes({0xED, 0xBF, 0xBF})},
    {"overlong E0 80 80", bytes({0xE0, 0x80, 0x80})},
    {"overlong F0 8F BF BF", bytes({0xF0, 0x8F, 0xBF, 0xBF})},
    {"above U+10FFFF F4 90 80 80", bytes({0xF4, 0x90, 0x80, 0x80})},
    {"lead F5", bytes({0xF5, 0x80, 0x80, 0x80})},
    {"byte FF", bytes({0xFF})},
    {"two-byte lead without continuation", bytes({0xD0})},
    {"three-byte form cut after two", bytes({0xE2, 0x82})},
    {"four-byte form cut after three", bytes({0xF0, 0x9F, 0x98})},
    {"two continuations after a lead", bytes({0xD0, 0x90, 0x90})},
};

// The runs the specials go into: ASCII, Cyrillic letters from the first byte and from the second
// (so their lead bytes fall on both parities of a block edge), and letters of all widths.

std::string asciiRun(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s.push_back(static_cast<char>('a' + i % 26));
    return s;
}

std::string cyrillicRun(size_t n, const char* before = "") {
    std::string s = before;
    for (size_t i = 0; i < n / 2; ++i) {
        const unsigned letter = 0x410 + i % 64;
        s.push_back(static_cast<char>(0xC0 | (letter >> 6)));
        s.push_back(static_cast<char>(0x80 | (letter & 0x3F)));
    }
    return s;
}

const RunOf<std::string> kUtf8Runs[] = {
    {"ASCII", asciiRun},
    {"Cyrillic", [](size_t n) { return cyrillicRun(n); }},
    {"A and Cyrillic", [](size_t n) { return cyrillicRun(n, "A"); }},
    {"ASCII and Cyrillic", [](size_t n) { return asciiRun(n / 2) + cyrillicRun(n - n / 2); }},
    {"all widths",
     [](size_t n) {
         const std::string piece = bytes({0x41, 0xD0, 0xAF, 0xE4, 0xB8, 0xAD, 0xF0, 0x9F, 0x98, 0x80});
         std::string s;
         while (s.size() < n)
             s += piece;
         return s;
     }},
};

TEST(PackUtf8ToVariant, SpecialFormAtEveryPlaceOfEveryRunAgreesWithFromStringAndIconv) {
    ASSERT_TRUE(utf8ToUtf16().valid() && utf16ToUtf8().valid()) << "iconv lacks UTF-16LE";
    int failures = 0;
    const size_t checked = checkEveryPlace(kUtf8Runs, kUtf8Specials, checkUtf8Exact, failures);
    EXPECT_EQ(failures, 0) << "of " << checked << " inputs";
}

TEST(PackUtf8ToVariant, TwoSpecialFormsAroundOneBlockEdge) {
    // The first special ends, and the second begins, at every place near the edges at 16 and 32.
    int failures = 0;
    checkPairsAroundEdges(kUtf8Specials, 10, 34, 3, 40, asciiRun, asciiRun, checkUtf8Exact,
                          failures);
    EXPECT_EQ(failures, 0);
}

TEST(PackUtf8ToVariant, CountThatCutsAFormFailsWithTheRestInMemory) {
    // The bytes after the count are there but not part of the text: a form they would complete is
    // cut off all the same.
    const std::string forms[] = {bytes({0xD0, 0x90}), bytes({0xE2, 0x82, 0xAC}),
                                 bytes({0xF0, 0x9F, 0x98, 0x80})};
    int failures = 0;
    for (const RunOf<std::string>& run : kUtf8Runs) {
        for (size_t length = 0; length <= 40; ++length) {
            for (const std::string& form : forms) {
                const std::string base = run.make(length);
                const std::string whole = base + form + asciiRun(20);
                for (size_t count = base.size(); count <= base.size() + form.size(); ++count) {
                    const ::testing::AssertionResult r = utf8Agrees(whole.data(), count);
                    if (!r && ++failures <= 20)
                        ADD_FAILURE() << r.message();
                    bool ok = true;
                    tVariant var{};
                    TestMemory memory;
                    U16String::packUtf8ToVariant(whole.data(), count, &var, &memory, &ok);
                    const bool wholeForms = count == base.size() || count == base.size() + form.size();
                    EXPECT_EQ(ok, wholeForms) << run.name << " " << length << " count " << count;
                }
            }
        }
    }
    EXPECT_EQ(failures, 0);
}

TEST(PackUtf8ToVariant, LongRunsPastTheCounterLimitsAgree) {
    // The per-lane counters of the 16-byte blocks are summed every 255 blocks (4080 bytes).
    int failures = 0;
    const size_t lengths[] = {4064, 4078, 4079, 4080, 4081, 4082, 4096, 8160, 8162, 65536, 65537};
    const std::string tails[] = {"", bytes({0xD0, 0x90}), bytes({0xF0, 0x9F, 0x98, 0x80}),
                                 bytes({0x80}), bytes({0xD0}), bytes({0x00, 0x41})};
    for (size_t length : lengths) {
        for (const std::string& tail : tails) {
            checkUtf8Exact(asciiRun(length) + tail, failures);
            checkUtf8Exact(cyrillicRun(length) + tail, failures);
            checkUtf8Exact(cyrillicRun(length, "A") + tail, failures);
            checkUtf8Exact(asciiRun(length) + bytes({0xC0, 0x80}) + asciiRun(length), failures);
        }
    }
    EXPECT_EQ(failures, 0);
}

TEST(PackUtf8ToVariant, FollowsTheHostsMemoryManager) {
    struct Case {
        const char* name;
        bool withManager;
        TestMemory::Mode mode;
        bool answer;  // for well-formed text
    };
    const Case managers[] = {
        {"block given", true, TestMemory::Mode::Give, true},
        {"block given, answer false", true, TestMemory::Mode::GiveAnswerFalse, true},
        {"pointer left null, answer true", true, TestMemory::Mode::KeepNullAnswerTrue, false},
        {"no memory manager", false, TestMemory::Mode::Give, false},
    };
    struct Text {
        const char* name;
        const char* data;
        size_t count;
        std::u16string units;  // what a block holds before its zero unit
        bool wellFormed;
    };
    const std::string cyrillic = bytes({0xD0, 0x90, 0xD0, 0xB4, 0xD1, 0x80, 0xD0, 0xB5, 0xD1, 0x81});
    const std::string emoji = bytes({0xF0, 0x9F, 0x98, 0x80});
    const std::string zeroInside = bytes({0x41, 0x00, 0x42});
    const std::string illFormed = bytes({0x41, 0xC0, 0x80});
    const Text texts[] = {
        {"empty", "", 0, u"", true},
        {"2.67", "2.67", 4, u"2.67", true},
        {"Cyrillic", cyrillic.data(), cyrillic.size(), u"\u0410\u0434\u0440\u0435\u0441", true},
        {"U+1F600", emoji.data(), emoji.size(), {0xD83D, 0xDE00}, true},
        {"zero byte inside", zeroInside.data(), zeroInside.size(), std::u16string(u"A\0B", 3), true},
        {"null with count 5", nullptr, 5, u"", true},
        {"ill-formed", illFormed.data(), illFormed.size(), u"", false},
        {"cut off", cyrillic.data(), 3, u"", false},
    };
    for (const Case& m : managers) {
        for (const Text& t : texts) {
            SCOPED_TRACE(std::string(m.name) + ", " + t.name);
            TestMemory memory(m.mode);
            IMemoryManager* mm = m.withManager ? &memory : nullptr;
            tVariant var;
            std::memset(&var, 0xAB, sizeof var);
            tVariant before = var;
            bool ok = !t.wellFormed;
            const bool answer = U16String::packUtf8ToVariant(t.data, t.count, &var, mm, &ok);
            EXPECT_EQ(ok, t.wellFormed);

            // the same through fromString and packToVariant, with a manager of the same kind
            TestMemory memberMemory(m.mode);
            tVariant memberVar;
            std::memset(&memberVar, 0xAB, sizeof memberVar);
            bool memberOk = !t.wellFormed;
            const U16String member = U16String::fromString(t.data, t.count, &memberOk);
            const bool memberAnswer =
                member.packToVariant(&memberVar, m.withManager ? &memberMemory : nullptr);
            EXPECT_EQ(memberOk, ok);

            if (!t.wellFormed) {
                EXPECT_FALSE(answer);
                EXPECT_TRUE(memory.requests.empty());
                EXPECT_EQ(std::memcmp(&var, &before, sizeof var), 0) << "the variant was changed";
                continue;
            }
            EXPECT_EQ(answer, m.answer);
            EXPECT_EQ(answer, memberAnswer);
            EXPECT_EQ(memory.requests, memberMemory.requests);
            if (m.withManager) {
                EXPECT_EQ(memory.requests, std::vector<unsigned long>{2 * t.units.size() + 2});
                EXPECT_EQ(memory.presetNull, std::vector<bool>{true});
            }
            EXPECT_EQ(memory.frees, 0);
            EXPECT_EQ(var.vt, VTYPE_PWSTR);
            EXPECT_EQ(var.vt, memberVar.vt);
            if (m.answer) {
                ASSERT_NE(var.pwstrVal, nullptr);
                EXPECT_EQ(static_cast<void*>(var.pwstrVal), memory.blocks.at(0).get());
                EXPECT_EQ(var.wstrLen, t.units.size());
                EXPECT_EQ(hex(std::u16string(var.pwstrVal, var.wstrLen + 1)),
                          hex(t.units + u'\0'));
                EXPECT_EQ(hex(std::u16string(var.pwstrVal, var.wstrLen + 1)),
                          hex(std::u16string(memberVar.pwstrVal, memberVar.wstrLen + 1)));
            } else {
                EXPECT_EQ(var.pwstrVal, nullptr);
                EXPECT_EQ(var.wstrLen, 0u);
                EXPECT_EQ(memberVar.pwstrVal, nullptr);
                EXPECT_EQ(memberVar.wstrLen, 0u);
            }
            // the flag is optional
            TestMemory again(m.mode);
            tVariant other;
            std::memset(&other, 0xAB, sizeof other);
            EXPECT_EQ(U16String::packUtf8ToVariant(t.data, t.count, &other,
                                                   m.withManager ? &again : nullptr),
                      answer);
        }
    }
}

TEST(PackUtf8ToVariant, NoVariantAsksForNothing) {
    const std::pair<std::string, bool> texts[] = {{"2.67", true}, {bytes({0x41, 0x80}), false}};
    for (const auto& [text, wellFormed] : texts) {
        SCOPED_TRACE(hex(text));
        TestMemory memory;
        bool ok = !wellFormed;
        EXPECT_FALSE(U16String::packUtf8ToVariant(text.data(), text.size(), nullptr, &memory, &ok));
        EXPECT_EQ(ok, wellFormed);
        EXPECT_TRUE(memory.requests.empty());
    }
}

// ---- host text to UTF-8 ------------------------------------------------------------------------

// Checks the static toString on count units: the same acceptance and bytes as the member toString
// of U16String(units, count) and as iconv over the whole content cut at its first zero byte.
::testing::AssertionResult utf16Agrees(const char16_t* units, size_t count) {
    std::string reference;
    const bool accepted = utf16ToUtf8().convert(units, count * 2, reference);
    const std::string expected = accepted ? reference.substr(0, reference.find('\0')) : "";

    bool memberOk = !accepted;
    const std::string member =
        U16String(units, static_cast<unsigned>(count)).toString(&memberOk);
    bool ok = !accepted;
    const std::string result = U16String::toString(units, count, &ok);
    if (ok != accepted || memberOk != accepted)
        return ::testing::AssertionFailure() << "toString ok=" << ok << ", member ok=" << memberOk
                                             << ", iconv accepts=" << accepted << ": "
                                             << hex16(units, count);
    if (result != expected || member != expected)
        return ::testing::AssertionFailure() << "toString gives " << hex(result) << ", member "
                                             << hex(member) << ", iconv " << hex(expected) << ": "
                                             << hex16(units, count);
    if (U16String::toString(units, count) != expected)
        return ::testing::AssertionFailure() << "toString without a flag differs: "
                                             << hex16(units, count);
    return ::testing::AssertionSuccess();
}

void checkUtf16Exact(const std::u16string& units, int& failures) {
    checkExact(units, utf16Agrees, failures);
}

const Piece<std::u16string> kUtf16Specials[] = {
    {"pair U+1F600", {0xD83D, 0xDE00}},
    {"pair U+10FFFF", {0xDBFF, 0xDFFF}},
    {"pair U+10000", {0xD800, 0xDC00}},
    {"lone high", {0xD800}},
    {"lone high DBFF", {0xDBFF}},
    {"lone low", {0xDC00}},
    {"lone low DFFF", {0xDFFF}},
    {"pair reversed", {0xDC00, 0xD800}},
    {"two highs", {0xD83D, 0xD83D}},
    {"zero unit", {0x0000}},
    {"two zero units", {0x0000, 0x0000}},
    {"high before a zero unit", {0xD800, 0x0000}},
    {"zero unit before a lone high", {0x0000, 0xD800}},
    {"zero unit before a lone low", {0x0000, 0xDC00}},
    {"zero unit before a pair", {0x0000, 0xD83D, 0xDE00}},
    {"U+007F", {0x007F}},
    {"U+0080", {0x0080}},
    {"U+07FF", {0x07FF}},
    {"U+0800", {0x0800}},
    {"U+D7FF", {0xD7FF}},
    {"U+E000", {0xE000}},
    {"byte-order mark", {0xFEFF}},
    {"U+FFFF", {0xFFFF}},
};

const RunOf<std::u16string> kUtf16Runs[] = {
    {"ASCII",
     [](size_t n) {
         std::u16string s;
         for (size_t i = 0; i < n; ++i)
             s.push_back(static_cast<char16_t>('a' + i % 26));
         return s;
     }},
    {"Cyrillic",
     [](size_t n) {
         std::u16string s;
         for (size_t i = 0; i < n; ++i)
             s.push_back(static_cast<char16_t>(0x410 + i % 64));
         return s;
     }},
    {"CJK",
     [](size_t n) {
         std::u16string s;
         for (size_t i = 0; i < n; ++i)
             s.push_back(static_cast<char16_t>(0x4E00 + i * 7 % 0x5000));
         return s;
     }},
    {"all widths",
     [](size_t n) {
         const char16_t piece[] = {0x41, 0x42F, 0x4E2D, 0x7F, 0x80, 0x7FF, 0x800, 0xFFFF};
         std::u16string s;
         for (size_t i = 0; i < n; ++i)
             s.push_back(piece[i % 8]);
         return s;
     }},
    {"surrogate pairs",
     [](size_t n) {
         std::u16string s;
         for (size_t i = 0; i < n / 2; ++i) {
             s.push_back(static_cast<char16_t>(0xD83D + i % 3));
             s.push_back(static_cast<char16_t>(0xDC00 + i % 1024));
         }
         return s;
     }},
};

TEST(StaticToString, SpecialUnitsAtEveryPlaceOfEveryRunAgreeWithTheMemberAndIconv) {
    ASSERT_TRUE(utf16ToUtf8().valid()) << "iconv lacks UTF-16LE";
    int failures = 0;
    const size_t checked = checkEveryPlace(kUtf16Runs, kUtf16Specials, checkUtf16Exact, failures);
    EXPECT_EQ(failures, 0) << "of " << checked << " inputs";
}

TEST(StaticToString, ZeroUnitAndSurrogateOnBothSidesOfOneBlockEdge) {
    int failures = 0;
    checkPairsAroundEdges(
        kUtf16Specials, 4, 18, 2, 24, +[](size_t n) { return std::u16string(n, u'x'); },
        +[](size_t n) { return std::u16string(n, u'\u0416'); }, checkUtf16Exact, failures);
    EXPECT_EQ(failures, 0);
}

TEST(StaticToString, CountThatCutsAPairFailsWithTheLowUnitInMemory) {
    int failures = 0;
    for (size_t length = 0; length <= 40; ++length) {
        const std::u16string whole = std::u16string(length, u'\u0430') + u"\U0001F600" + u"tail";
        for (size_t count = length; count <= length + 2; ++count) {
            const ::testing::AssertionResult r = utf16Agrees(whole.data(), count);
            if (!r && ++failures <= 20)
                ADD_FAILURE() << r.message();
            bool ok = false;
            U16String::toString(whole.data(), count, &ok);
            EXPECT_EQ(ok, count != length + 1) << "count " << count;
        }
    }
    EXPECT_EQ(failures, 0);
}

TEST(StaticToString, LongRunsPastTheCounterLimitsAgree) {
    // The per-lane counters of the 8-unit blocks are summed every 8192 blocks (65536 units).
    int failures = 0;
    const size_t lengths[] = {65528, 65535, 65536, 65537, 65544, 131072, 131080};
    const std::u16string tails[] = {u"", u"\U0001F600", {0xD800}, {0x0000, 0x0041}, {0xDC00}};
    for (size_t length : lengths) {
        for (const std::u16string& tail : tails) {
            for (const RunOf<std::u16string>& run : kUtf16Runs)
                checkUtf16Exact(run.make(length) + tail, failures);
        }
    }
    EXPECT_EQ(failures, 0);
}

TEST(StaticToString, NullReadsAsTheEmptyText) {
    for (size_t count : {size_t{0}, size_t{5}}) {
        bool ok = false;
        EXPECT_EQ(U16String::toString(nullptr, count, &ok), "");
        EXPECT_TRUE(ok) << "count " << count;
        EXPECT_EQ(U16String::toString(nullptr, count), "");
    }
}

TEST(StaticToString, ReadsOnlyTheCountedUnits) {
    // what lies after the count, a zero unit or not, is not read
    const char16_t units[] = {0x0041, 0x0042, 0xD800, 0x0043};
    struct Case {
        size_t count;
        bool ok;
        const char* utf8;
    };
    const Case cases[] = {{0, true, ""}, {1, true, "A"}, {2, true, "AB"}, {3, false, ""}};
    for (const Case& c : cases) {
        bool ok = !c.ok;
        EXPECT_EQ(U16String::toString(units, c.count, &ok), c.utf8) << "count " << c.count;
        EXPECT_EQ(ok, c.ok) << "count " << c.count;
    }
}

}  // namespace
