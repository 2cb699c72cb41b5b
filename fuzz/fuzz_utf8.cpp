// UTF-8 to host text: U16String::fromString against iconv("UTF-16LE", "UTF-8"), and
// packUtf8ToVariant, which decodes straight into the host's block, against fromString followed by
// packToVariant, with a memory manager that gives and with one that refuses.
//
// Both sides follow RFC 3629: shortest forms only, no encoded surrogates (ED A0..BF ..), nothing
// above U+10FFFF, no five- or six-byte forms; noncharacters (U+FFFE, U+FFFF, U+FDD0...) and the
// byte-order mark are ordinary characters that stay in the text.  glibc's iconv agrees on every one
// of these points, and a sequence cut off by the end (iconv's EINVAL) counts as a refusal, so the
// acceptance must be the same for every input; there is no deliberate difference.
#include <cstdint>
#include <cstring>
#include <string>

#include "Common.h"
#include "Host.h"
#include "Reference.h"
#include "qvhost/MemoryManager.h"

using qvfuzz::hex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);

    bool ok = false;
    const U16String converted = U16String::fromString(text, size, &ok);
    std::u16string expected;
    const bool accepted = qvfuzz::referenceUtf8ToUtf16(data, size, expected);
    FUZZ_CHECK(ok == accepted, "fromString ok=%d, iconv accepts=%d: %s", ok, accepted,
               hex(data, size).c_str());
    if (!ok) {
        FUZZ_CHECK(converted.empty(), "fromString failed but left %u units", converted.size());
    } else {
        FUZZ_CHECK(converted.str() == expected, "fromString and iconv differ: %s",
                   hex(data, size).c_str());
    }
    FUZZ_CHECK(converted.data()[converted.size()] == 0, "no zero unit after the content");

    // The other ways in give the same result: the std::string form and the counted constructor.
    bool okString = false;
    const U16String fromStd = U16String::fromString(std::string(text, size), &okString);
    FUZZ_CHECK(okString == ok && fromStd.str() == converted.str(),
               "fromString(std::string) differs");
    if (size <= 0xFFFFFFFFu) {
        bool okCounted = false;
        const U16String counted(size != 0 ? text : "", static_cast<unsigned>(size), &okCounted);
        FUZZ_CHECK(okCounted == ok && counted.str() == converted.str(),
                   "U16String(const char*, unsigned) differs");
    }

    // The terminated forms read up to the first zero byte.
    const std::string terminated(text, strnlen(text, size));
    bool okPrefix = false;
    const U16String prefix(terminated.c_str(), &okPrefix);
    std::u16string expectedPrefix;
    const bool prefixAccepted =
        qvfuzz::referenceUtf8ToUtf16(terminated.data(), terminated.size(), expectedPrefix);
    FUZZ_CHECK(okPrefix == prefixAccepted && prefix.str() == expectedPrefix,
               "U16String(const char*) differs from iconv on the text before the zero byte");
    const bool same = prefixAccepted && expectedPrefix == converted.str();
    FUZZ_CHECK((converted == terminated.c_str()) == same,
               "operator== with the text before the zero byte answers %d: %s", !same,
               hex(data, size).c_str());

    // Back to UTF-8: the text before the first zero unit, byte for byte.
    if (ok) {
        bool back = false;
        const std::string utf8 = converted.toString(&back);
        FUZZ_CHECK(back, "toString refused what fromString produced: %s", hex(data, size).c_str());
        FUZZ_CHECK(utf8 == terminated, "round trip changed the text: %s -> %s",
                   hex(data, size).c_str(), hex(utf8.data(), utf8.size()).c_str());
        bool backInPlace = false;
        FUZZ_CHECK(U16String::toString(converted.data(), converted.size(), &backInPlace) == utf8 &&
                       backInPlace,
                   "toString(units, count) differs from the member toString: %s",
                   hex(data, size).c_str());
    }

    // Straight into the host's block: what fromString and packToVariant give; ill-formed text
    // asks for nothing and leaves the variant as it was.
    for (const bool refuse : {false, true}) {
        qvhost::MemoryManager mm;
        mm.refuseAll(refuse);
        tVariant v;
        std::memset(&v, 0xA5, sizeof v);
        tVariant before;
        std::memset(&before, 0xA5, sizeof before);
        bool okInPlace = !ok;
        const bool packed = U16String::packUtf8ToVariant(text, size, &v, &mm, &okInPlace);
        FUZZ_CHECK(okInPlace == ok, "packUtf8ToVariant ok=%d, fromString ok=%d: %s", okInPlace, ok,
                   hex(data, size).c_str());
        if (!ok) {
            FUZZ_CHECK(!packed && mm.requests().empty() && std::memcmp(&v, &before, sizeof v) == 0,
                       "packUtf8ToVariant of ill-formed text answered %d, asked %zu times or "
                       "changed the variant: %s",
                       packed, mm.requests().size(), hex(data, size).c_str());
        } else {
            qvhost::MemoryManager memberMm;
            memberMm.refuseAll(refuse);
            tVariant memberV;
            std::memset(&memberV, 0xA5, sizeof memberV);
            const bool memberPacked = converted.packToVariant(&memberV, &memberMm);
            FUZZ_CHECK(packed == memberPacked && packed == !refuse,
                       "packUtf8ToVariant answered %d, packToVariant %d", packed, memberPacked);
            FUZZ_CHECK(mm.requests() == memberMm.requests(),
                       "packUtf8ToVariant and packToVariant asked the host for different sizes");
            FUZZ_CHECK(v.wstrLen == memberV.wstrLen, "packUtf8ToVariant length %u, packToVariant %u",
                       v.wstrLen, memberV.wstrLen);
            const std::u16string copy = qvfuzz::takeText(mm, v, "packUtf8ToVariant");
            const std::u16string memberCopy = qvfuzz::takeText(memberMm, memberV, "packToVariant");
            FUZZ_CHECK(copy == memberCopy, "packUtf8ToVariant and packToVariant wrote different "
                       "texts: %s", hex(data, size).c_str());
            qvfuzz::checkMemoryRules(memberMm);
        }
        qvfuzz::checkMemoryRules(mm);
    }
    return 0;
}
