// convert_utf8_to_windows1251 against a model built on iconv("CP1251", "UTF-8").
//
// The model takes the characters the converter is meant to handle, one- and two-byte UTF-8
// characters only: an ASCII byte stands for itself, a first byte C0..DF with a continuation byte
// 80..BF after it is a two-byte character, and iconv gives its Windows-1251 byte or refuses it.
// Anything else fails: a continuation byte where a character begins (80..BF), the first byte of a
// longer form (E0..FF), a first byte whose second byte is no continuation byte, is the zero byte or
// lies at the count.  iconv refuses C0 xx and C1 xx (overlong forms) and U+0098 (the code page's
// one hole), which no entry of the converter's table has either.
//
// The first input byte chooses how the count relates to the text (see Layout); the converter reads
// up to the count or the first zero byte and writes into an area of exactly one byte more than it
// reads, so any byte written past it is an AddressSanitizer finding.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Reference.h"
#include "utils.h"

using qvfuzz::hex;

namespace {

constexpr unsigned char kUntouched = 0xEE;

struct Layout {
    std::vector<char> input;  // what the pointer points to, nothing beyond it
    uint64_t count = 0;
};

// 0: the count is the text's length; the text has no zero byte after it.
// 1: the count runs past the text, which ends in a zero byte.
// 2: any 64-bit count (bytes 1..8, big-endian); the text ends in a zero byte.
// 3: the count stops inside the text (byte 1), which has no zero byte after it.
Layout layout(const uint8_t* data, size_t size) {
    Layout l;
    if (size == 0)
        return l;
    const unsigned mode = data[0] % 4;
    size_t skip = mode == 1 || mode == 3 ? 2 : mode == 2 ? 9 : 1;
    if (skip > size)
        skip = size;
    const char* text = reinterpret_cast<const char*>(data + skip);
    const size_t n = size - skip;
    l.input.assign(text, text + n);
    switch (mode) {
        case 0:
            l.count = n;
            break;
        case 1:
            l.count = n + (size > 1 ? data[1] : 0);
            l.input.push_back('\0');
            break;
        case 2:
            for (size_t i = 1; i < 9 && i < size; ++i)
                l.count = (l.count << 8) | data[i];
            l.input.push_back('\0');
            break;
        default:
            l.count = n != 0 && size > 1 ? data[1] % (n + 1) : 0;
            break;
    }
    return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Layout l = layout(data, size);
    // The bytes the converter reads: up to the count (its low 32 bits, signed) or the zero byte.
    const int32_t limit = static_cast<int32_t>(static_cast<uint32_t>(l.count));
    size_t readable = limit > 0 ? static_cast<size_t>(limit) : 0;
    if (readable > l.input.size())
        readable = l.input.size();
    const auto first = l.input.begin();
    const size_t m =
        static_cast<size_t>(std::find(first, first + static_cast<long>(readable), '\0') - first);
    const auto* in = reinterpret_cast<const unsigned char*>(l.input.data());

    std::string expected;
    bool expectedOk = true;
    for (size_t i = 0; i < m;) {
        const unsigned first = in[i];
        if (first < 0x80) {
            expected.push_back(static_cast<char>(first));
            i += 1;
            continue;
        }
        if (first < 0xC0 || first > 0xDF || i + 1 >= m || (in[i + 1] & 0xC0) != 0x80) {
            expectedOk = false;
            break;
        }
        std::string byte;
        if (!qvfuzz::iconvAll("CP1251", "UTF-8", in + i, 2, byte)) {
            expectedOk = false;
            break;
        }
        FUZZ_CHECK(byte.size() == 1, "iconv gave %zu bytes for one character", byte.size());
        expected += byte;
        i += 2;
    }

    // Heap copies of exactly the right size, so that reading or writing past them is caught.
    char* input = new char[l.input.size()];
    if (!l.input.empty())
        std::memcpy(input, l.input.data(), l.input.size());
    char* output = new char[m + 1];
    std::memset(output, kUntouched, m + 1);
    const bool ok = convert_utf8_to_windows1251(input, output, l.count);

    FUZZ_CHECK(ok == expectedOk, "converter ok=%d, model ok=%d, count=%llu: %s", ok, expectedOk,
               static_cast<unsigned long long>(l.count), hex(in, m).c_str());
    FUZZ_CHECK(std::memcmp(output, expected.data(), expected.size()) == 0,
               "converter and model differ: %s -> %s, model %s", hex(in, m).c_str(),
               hex(output, expected.size()).c_str(), hex(expected.data(), expected.size()).c_str());
    if (ok) {
        FUZZ_CHECK(output[expected.size()] == '\0', "no zero byte after the converted text");
    } else {
        FUZZ_CHECK(static_cast<unsigned char>(output[expected.size()]) == kUntouched,
                   "a failed conversion wrote past the characters converted before the failure");
    }
    for (size_t i = expected.size() + 1; i < m + 1; ++i)
        FUZZ_CHECK(static_cast<unsigned char>(output[i]) == kUntouched,
                   "the converter wrote byte %zu of %zu", i, m + 1);
    delete[] output;
    delete[] input;
    return 0;
}
