// glibc's iconv as the reference converter.
#include "Reference.h"

#include <iconv.h>

#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

static_assert(std::endian::native == std::endian::little, "UTF-16LE is the machine's unit order");

namespace qvfuzz {

void fail(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::fputs("\n==== FINDING: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputs("\n", stderr);
    va_end(args);
    std::abort();
}

namespace {

// One descriptor for each pair of character sets, opened on first use and reset before each use.
// They stay open until the process ends (the table is never destroyed, so they stay reachable).
iconv_t descriptor(const char* to, const char* from) {
    static auto* open = new std::map<std::pair<std::string, std::string>, iconv_t>;
    const auto key = std::make_pair(std::string(to), std::string(from));
    auto found = open->find(key);
    if (found == open->end()) {
        const iconv_t cd = iconv_open(to, from);
        if (cd == reinterpret_cast<iconv_t>(-1))
            fail("iconv_open(%s, %s) failed", to, from);
        found = open->emplace(key, cd).first;
    }
    iconv(found->second, nullptr, nullptr, nullptr, nullptr);
    return found->second;
}

}  // namespace

bool iconvAll(const char* to, const char* from, const void* in, size_t size, std::string& out) {
    const iconv_t cd = descriptor(to, from);
    // Four output bytes for each input byte bound every conversion used here.
    out.assign(size * 4 + 16, '\0');
    char* inPtr = static_cast<char*>(const_cast<void*>(in));
    size_t inLeft = size;
    char* outPtr = out.data();
    size_t outLeft = out.size();
    if (size != 0 && iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1)) {
        if (errno == E2BIG)
            fail("iconv %s<-%s: output bound too small", to, from);
        out.clear();
        return false;
    }
    // Anything iconv holds back for a shift state would show here.
    if (iconv(cd, nullptr, nullptr, &outPtr, &outLeft) == static_cast<size_t>(-1)) {
        out.clear();
        return false;
    }
    out.resize(out.size() - outLeft);
    return true;
}

bool referenceUtf8ToUtf16(const void* in, size_t size, std::u16string& out) {
    std::string bytes;
    out.clear();
    if (!iconvAll("UTF-16LE", "UTF-8", in, size, bytes))
        return false;
    out.resize(bytes.size() / 2);
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return true;
}

bool referenceUtf16ToUtf8(const char16_t* in, size_t count, std::string& out) {
    return iconvAll("UTF-8", "UTF-16LE", in, count * 2, out);
}

std::string hex(const void* data, size_t size) {
    static const char kDigits[] = "0123456789ABCDEF";
    const auto* p = static_cast<const unsigned char*>(data);
    std::string text;
    for (size_t i = 0; i < size && i < 64; ++i) {
        if (i != 0)
            text.push_back(' ');
        text.push_back(kDigits[p[i] >> 4]);
        text.push_back(kDigits[p[i] & 0xF]);
    }
    if (size > 64)
        text += " ...";
    return text;
}

}  // namespace qvfuzz
