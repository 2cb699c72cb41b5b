// The independent side of the differential checks: glibc's iconv, and the checks every target
// shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qvfuzz {

// Prints the finding and aborts, so libFuzzer keeps the input that led here.
[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

#define FUZZ_CHECK(condition, ...)       \
    do {                                 \
        if (!(condition))                \
            ::qvfuzz::fail(__VA_ARGS__); \
    } while (0)

// Converts all of in from one character set to another with iconv.  False when iconv refuses any
// part of it: an ill-formed sequence, a sequence cut off by the end, a character the target set
// lacks.  No byte-order mark is read or written for "UTF-16LE".
bool iconvAll(const char* to, const char* from, const void* in, size_t size, std::string& out);

// UTF-8 bytes to UTF-16 units (machine order) and back, through iconvAll.
bool referenceUtf8ToUtf16(const void* in, size_t size, std::u16string& out);
bool referenceUtf16ToUtf8(const char16_t* in, size_t count, std::string& out);

// Hexadecimal digits of bytes, for the messages of a finding (at most the first 64 bytes).
std::string hex(const void* data, size_t size);

}  // namespace qvfuzz
