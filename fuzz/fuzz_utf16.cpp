// Host text to UTF-8: U16String::toString against iconv("UTF-8", "UTF-16LE"), the static
// toString(units, count) against the member one, and the copy into host memory.  The input's bytes are the units in machine order; an odd last byte, when its low
// bit is set, has the host refuse the memory of the copy.
//
// toString must accept exactly what iconv accepts over the whole content: the units after a zero
// unit must be well-formed too, although they are not part of the result.  The result is iconv's
// output up to its first zero byte, which is where the first U+0000 stands (no other character's
// UTF-8 form holds a zero byte).  A high surrogate as the last unit is iconv's cut-off sequence
// (EINVAL) and counts as a refusal, as it does for toString.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Common.h"
#include "Host.h"
#include "Reference.h"
#include "qvhost/MemoryManager.h"

using qvfuzz::hex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t count = size / 2;
    std::vector<char16_t> units(count + 1, 0);  // the extra zero unit ends the terminated form
    if (count != 0)
        std::memcpy(units.data(), data, count * 2);

    const U16String text(units.data(), static_cast<unsigned>(count));
    FUZZ_CHECK(text.size() == count, "U16String(units, %zu) holds %u units", count, text.size());

    bool ok = false;
    const std::string utf8 = text.toString(&ok);
    std::string expected;
    const bool accepted = qvfuzz::referenceUtf16ToUtf8(units.data(), count, expected);
    FUZZ_CHECK(ok == accepted, "toString ok=%d, iconv accepts=%d: %s", ok, accepted,
               hex(data, count * 2).c_str());
    if (ok) {
        expected.resize(strnlen(expected.data(), expected.size()));
        FUZZ_CHECK(utf8 == expected, "toString and iconv differ: %s", hex(data, count * 2).c_str());
    } else {
        FUZZ_CHECK(utf8.empty(), "toString failed but gave %zu bytes", utf8.size());
    }

    // Read where they lie, from a block of exactly count units: the member's answer and bytes.
    {
        const auto exact = std::make_unique<char16_t[]>(count);
        if (count != 0)
            std::memcpy(exact.get(), units.data(), count * 2);
        bool okInPlace = !ok;
        const std::string inPlace = U16String::toString(exact.get(), count, &okInPlace);
        FUZZ_CHECK(okInPlace == ok && inPlace == utf8,
                   "toString(units, count) ok=%d, member ok=%d, %zu and %zu bytes: %s", okInPlace,
                   ok, inPlace.size(), utf8.size(), hex(data, count * 2).c_str());
    }

    // The terminated constructor stops at the first zero unit.
    size_t before = 0;
    while (before < count && units[before] != 0)
        ++before;
    const U16String terminated(units.data());
    FUZZ_CHECK(terminated.str() == std::u16string(units.data(), before),
               "U16String(units) did not stop at the first zero unit");

    // Back to host text: the units before the first zero unit.
    if (ok) {
        bool back = false;
        const U16String again = U16String::fromString(utf8, &back);
        FUZZ_CHECK(back && again.str() == terminated.str(), "round trip changed the text: %s",
                   hex(data, count * 2).c_str());
    }

    // The copy for the host: the content, zero units included, and one zero unit after it.  An odd
    // last byte with its low bit set has the host refuse the memory.
    const bool refuse = size % 2 != 0 && (data[size - 1] & 1u) != 0;
    qvhost::MemoryManager mm;
    mm.refuseAll(refuse);
    tVariant v;
    std::memset(&v, 0xA5, sizeof v);
    const bool packed = text.packToVariant(&v, &mm);
    FUZZ_CHECK(packed == !refuse, "packToVariant answered %d", packed);
    const std::u16string copy = qvfuzz::takeText(mm, v, "packToVariant");
    FUZZ_CHECK(!packed || (v.wstrLen == count && copy == text.str()),
               "packToVariant copied %u of %zu units", v.wstrLen, count);
    FUZZ_CHECK(mm.requests().size() == 1 && mm.requests()[0] == 2 * count + 2,
               "packToVariant asked the host for the wrong size");
    qvfuzz::checkMemoryRules(mm);
    return 0;
}
