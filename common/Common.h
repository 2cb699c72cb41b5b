// Host strings and the file log: the two helpers every part of the add-in builds on.
//
// U16String holds one host text (UTF-16 code units in machine byte order, a zero unit kept after
// the content) and converts it to and from UTF-8.  LogToFile appends one timestamped line per call
// to the log file.  No operation of either lets an exception out: a failed allocation is reported
// like ill-formed text (empty result, ok false) or, in the log, drops the line.
#pragma once

#include "HostInterface.h"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

class U16String {
public:
    U16String() noexcept = default;

    // Copies the units before the first zero unit; null gives the empty string.
    U16String(const char16_t* text) noexcept {
        if (text == nullptr)
            return;
        try {
            s.assign(text);
        } catch (...) {
            release();
        }
    }

    // Copies exactly count units, zero units included; null gives the empty string.
    U16String(const char16_t* text, unsigned count) noexcept {
        if (text == nullptr)
            return;
        try {
            s.assign(text, count);
        } catch (...) {
            release();
        }
    }

    // UTF-8 up to the first zero byte; null gives the empty string with ok true.
    U16String(const char* utf8, bool* ok = nullptr) noexcept {
        assignUtf8(utf8, utf8 != nullptr ? std::strlen(utf8) : 0, ok);
    }

    // Exactly byteCount bytes of UTF-8; a zero byte among them becomes U+0000.
    U16String(const char* utf8, unsigned byteCount, bool* ok = nullptr) noexcept {
        assignUtf8(utf8, byteCount, ok);
    }

    static U16String fromString(const std::string& utf8, bool* ok = nullptr) noexcept {
        return fromString(utf8.data(), utf8.size(), ok);
    }

    static U16String fromString(const char* utf8, size_t byteCount, bool* ok = nullptr) noexcept {
        U16String result;
        result.assignUtf8(utf8, byteCount, ok);
        return result;
    }

    // UTF-8 form of the content before the first zero unit.  The whole content must be
    // well-formed UTF-16, the units after a zero unit included.
    std::string toString(bool* ok = nullptr) const noexcept {
        return toString(s.data(), s.size(), ok);
    }

    // The same for count units read where they lie, without making a U16String of them first;
    // null reads as the empty text.
    static std::string toString(const char16_t* units, size_t count, bool* ok = nullptr) noexcept {
        std::string out;
        bool good = false;
        const size_t length = units != nullptr ? utf8Length(units, count) : 0;
        if (length != kBad) {
            try {
                // Measured first, so the text is written once into memory of its own size.
                out.resize(length);
                if (length != 0)
                    encodeUtf8(units, count, out.data());
                good = true;
            } catch (...) {
            }
        }
        if (!good)
            std::string().swap(out);
        if (ok != nullptr)
            *ok = good;
        return out;
    }

    // Exact comparison with a terminated UTF-8 text; null compares as the empty text, ill-formed
    // text compares unequal.
    bool operator==(const char* utf8) const noexcept {
        const size_t n = utf8 != nullptr ? std::strlen(utf8) : 0;
        const char16_t* mine = s.data();
        const char16_t* const end = mine + s.size();
        const bool complete = decodeUtf8(utf8, n, [&](char16_t unit) {
            if (mine == end || *mine != unit)
                return false;
            ++mine;
            return true;
        });
        return complete && mine == end;
    }

    // Copies the content and its zero unit into a block of the host's memory manager.  Null when
    // there is no manager, when the byte count does not fit 32 bits or when no block came.
    WCHAR_T* pack(IMemoryManager* mm) const noexcept {
        if (mm == nullptr || s.size() >= 2147483647u)
            return nullptr;
        const uint32_t byteCount = static_cast<uint32_t>(s.size() * 2 + 2);
        void* block = nullptr;
        mm->AllocMemory(&block, byteCount);  // its answer means nothing: the pointer decides
        if (block == nullptr)
            return nullptr;
        std::memcpy(block, s.c_str(), byteCount);
        return static_cast<WCHAR_T*>(block);
    }

    // Makes the variant a host text holding a pack copy; false when pack gave no block.
    bool packToVariant(tVariant* var, IMemoryManager* mm) const noexcept {
        if (var == nullptr)
            return false;
        var->vt = VTYPE_PWSTR;
        WCHAR_T* block = pack(mm);
        var->pwstrVal = block;
        var->wstrLen = block != nullptr ? static_cast<uint32_t>(s.size()) : 0;
        return block != nullptr;
    }

    // fromString of exactly byteCount bytes followed by packToVariant, without the U16String
    // between them: the text is decoded straight into the host's block.  *ok tells whether the
    // bytes are well-formed UTF-8; when they are not, the variant is left as it was and the answer
    // is false.  Otherwise the answer and the variant are those of packToVariant.
    static bool packUtf8ToVariant(const char* utf8, size_t byteCount, tVariant* var,
                                  IMemoryManager* mm, bool* ok = nullptr) noexcept {
        if (utf8 == nullptr)
            byteCount = 0;  // null reads as the empty text
        const size_t units = utf16Length(utf8, byteCount);
        if (ok != nullptr)
            *ok = units != kBad;
        if (units == kBad || var == nullptr)
            return false;
        var->vt = VTYPE_PWSTR;
        var->pwstrVal = nullptr;
        var->wstrLen = 0;
        if (mm == nullptr || units >= 2147483647u)
            return false;
        void* block = nullptr;
        mm->AllocMemory(&block, static_cast<uint32_t>(units * 2 + 2));
        if (block == nullptr)
            return false;
        char16_t* const out = static_cast<char16_t*>(block);
        decodeInto(utf8, byteCount, out);
        out[units] = 0;
        var->pwstrVal = static_cast<WCHAR_T*>(block);
        var->wstrLen = static_cast<uint32_t>(units);
        return true;
    }

    const char16_t* data() const noexcept { return s.c_str(); }
    unsigned size() const noexcept { return static_cast<unsigned>(s.size()); }
    bool empty() const noexcept { return s.empty(); }
    const std::u16string& str() const noexcept { return s; }

private:
    static constexpr size_t kBad = static_cast<size_t>(-1);

    void release() noexcept { std::u16string().swap(s); }

    void assignUtf8(const char* utf8, size_t byteCount, bool* ok) noexcept {
        bool good = true;
        if (utf8 != nullptr && byteCount != 0) {
            good = false;
            // Measured first, so the units are written once into memory of their own size.
            const size_t units = utf16Length(utf8, byteCount);
            if (units != kBad) {
                try {
                    s.resize(units);
                    decodeInto(utf8, byteCount, s.data());
                    good = true;
                } catch (...) {
                }
            }
            if (!good)
                release();
        }
        if (ok != nullptr)
            *ok = good;
    }

    // Writes the units of n bytes of UTF-8 that have passed utf16Length to out: well-formed, so
    // nothing is checked again.
    static void decodeInto(const char* utf8, size_t n, char16_t* out) noexcept {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8);
        const unsigned char* const end = p + n;
        while (p != end) {
            const uint32_t b0 = *p;
            if (b0 < 0x80) {
                *out++ = static_cast<char16_t>(b0);
                p += 1;
            } else if (b0 < 0xE0) {
                *out++ = static_cast<char16_t>(((b0 & 0x1F) << 6) | (p[1] & 0x3Fu));
                p += 2;
            } else if (b0 < 0xF0) {
                *out++ = static_cast<char16_t>(((b0 & 0x0F) << 12) | ((p[1] & 0x3Fu) << 6) |
                                               (p[2] & 0x3Fu));
                p += 3;
            } else {
                const uint32_t cp = (((b0 & 0x07) << 18) | ((p[1] & 0x3Fu) << 12) |
                                     ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu)) -
                                    0x10000;
                *out++ = static_cast<char16_t>(0xD800 + (cp >> 10));
                *out++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
                p += 4;
            }
        }
    }

    // The number of UTF-16 units of exactly n bytes of well-formed UTF-8, or kBad.  Runs of ASCII
    // and two-byte forms (Cyrillic text) are measured 16 bytes at a time; the rest is read form by
    // form, in stretches that end before a byte that begins a form, so that each stretch is
    // well-formed exactly when its part of the whole is.
    static size_t utf16Length(const char* text, size_t n) noexcept {
        const unsigned char* const p = reinterpret_cast<const unsigned char*>(text);
        size_t units = 0;
        size_t i = 0;
        while (i < n) {
#if defined(__SSE2__)
            i = twoByteRun(p, i, n, units);
            if (i == n)
                break;
#endif
            size_t j = n - i > 16 ? i + 16 : n;
            while (j < n && (p[j] & 0xC0) == 0x80)
                ++j;
            size_t stretch = 0;
            if (!decodeUtf8(text + i, j - i, [&stretch](char16_t) {
                    ++stretch;
                    return true;
                }))
                return kBad;
            units += stretch;
            i = j;
        }
        return units;
    }

#if defined(__SSE2__)
    // From i, where a form begins, the longest run of whole 16-byte blocks of ASCII and well-formed
    // two-byte forms: adds its units and gives where it ends, again where a form begins.
    static size_t twoByteRun(const unsigned char* p, size_t i, size_t n, size_t& units) noexcept {
        const __m128i zero = _mm_setzero_si128();
        const __m128i leadLowBits = _mm_set1_epi8(0x1E);
        const __m128i lastContinuation = _mm_set1_epi8(static_cast<char>(0xBF));
        __m128i counts = zero;  // bytes that begin a form, per byte lane
        unsigned blocks = 0;
        unsigned carry = 0;  // the block before ended with a lead byte
        while (n - i >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            // Bits 7, 6 and 5 of the 16 bytes.
            const unsigned b7 = static_cast<unsigned>(_mm_movemask_epi8(v));
            const unsigned b6 = static_cast<unsigned>(_mm_movemask_epi8(_mm_slli_epi16(v, 1)));
            const unsigned b5 = static_cast<unsigned>(_mm_movemask_epi8(_mm_slli_epi16(v, 2)));
            const unsigned continuation = b7 & ~b6;
            const unsigned lead = b7 & b6 & ~b5;
            // C0 and C1 begin only overlong forms: bits 1 to 4 clear.
            const unsigned overlong = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, leadLowBits), zero)));
            if ((b7 & b6 & b5) != 0 || (lead & overlong) != 0 ||
                continuation != (((lead << 1) | carry) & 0xFFFFu))
                break;
            // Signed, a byte above BF (as -65) is ASCII or a lead byte.
            counts = _mm_sub_epi8(counts, _mm_cmpgt_epi8(v, lastContinuation));
            carry = lead >> 15;
            i += 16;
            if (++blocks == 255) {
                units += sumOfBytes(counts);
                counts = zero;
                blocks = 0;
            }
        }
        units += sumOfBytes(counts);
        if (carry != 0) {
            // The last lead byte's form is read whole by the caller.
            --i;
            --units;
        }
        return i;
    }

    static size_t sumOfBytes(__m128i counts) noexcept {
        const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
        return static_cast<size_t>(_mm_cvtsi128_si32(sums)) +
               static_cast<size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
    }
#endif

    // Reads well-formed UTF-8 (RFC 3629: shortest forms, no surrogates, at most U+10FFFF) and hands
    // each UTF-16 unit to emit, which answers false to stop.  True when all of the input was read
    // and every unit taken.
    template <class Emit>
    static bool decodeUtf8(const char* text, size_t n, Emit&& emit) noexcept {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
        const unsigned char* const end = p + n;
        while (p != end) {
            const unsigned b0 = *p;
            if (b0 < 0x80) {
                if (!emit(static_cast<char16_t>(b0)))
                    return false;
                ++p;
                continue;
            }
            const size_t left = static_cast<size_t>(end - p);
            uint32_t cp;
            if (b0 >= 0xC2 && b0 <= 0xDF) {
                if (left < 2 || (p[1] & 0xC0) != 0x80)
                    return false;
                cp = ((b0 & 0x1F) << 6) | (p[1] & 0x3F);
                p += 2;
            } else if (b0 >= 0xE0 && b0 <= 0xEF) {
                // The second byte's range excludes overlong forms (E0) and surrogates (ED).
                const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
                const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
                if (left < 3 || p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80)
                    return false;
                cp = ((b0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
                p += 3;
            } else if (b0 >= 0xF0 && b0 <= 0xF4) {
                // The second byte's range excludes overlong forms (F0) and values past U+10FFFF (F4).
                const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
                const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
                if (left < 4 || p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80 ||
                    (p[3] & 0xC0) != 0x80)
                    return false;
                cp = ((b0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) |
                     (p[3] & 0x3F);
                p += 4;
                cp -= 0x10000;
                if (!emit(static_cast<char16_t>(0xD800 + (cp >> 10))) ||
                    !emit(static_cast<char16_t>(0xDC00 + (cp & 0x3FF))))
                    return false;
                continue;
            } else {
                return false;
            }
            if (!emit(static_cast<char16_t>(cp)))
                return false;
        }
        return true;
    }

    // The length in bytes of the UTF-8 form of the units before the first zero unit, or kBad when
    // the n units, those after a zero unit included, are not well-formed UTF-16.  Units that are
    // neither zero nor surrogates are measured 8 at a time; the rest unit by unit.
    static size_t utf8Length(const char16_t* in, size_t n) noexcept {
        size_t bytes = 0;
        size_t stop = 0;  // the length before the first zero unit
        bool stopped = false;
        size_t i = 0;
        while (i < n) {
#if defined(__SSE2__)
            i = plainUnitRun(in, i, n, bytes);
            if (i == n)
                break;
#endif
            const size_t resume = n - i > 8 ? i + 8 : n;
            while (i < resume) {
                const uint32_t u = in[i];
                if (u < 0x80) {
                    if (u == 0 && !stopped) {
                        stop = bytes;
                        stopped = true;
                    }
                    bytes += 1;
                } else if (u < 0x800) {
                    bytes += 2;
                } else if (u < 0xD800 || u > 0xDFFF) {
                    bytes += 3;
                } else {
                    if (u > 0xDBFF || i + 1 == n || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF)
                        return kBad;
                    ++i;
                    bytes += 4;
                }
                ++i;
            }
        }
        return stopped ? stop : bytes;
    }

#if defined(__SSE2__)
    // From i, the longest run of whole 8-unit blocks without zero units and surrogates: adds the
    // bytes of their UTF-8 form and gives where the run ends.
    static size_t plainUnitRun(const char16_t* in, size_t i, size_t n, size_t& bytes) noexcept {
        const __m128i zero = _mm_setzero_si128();
        const __m128i surrogateBits = _mm_set1_epi16(static_cast<short>(0xF800));
        const __m128i surrogate = _mm_set1_epi16(static_cast<short>(0xD800));
        const __m128i lastAscii = _mm_set1_epi16(0x7F);
        const __m128i lastTwoByte = _mm_set1_epi16(0x7FF);
        // Per 16-bit lane, -1 for every unit up to 7F and another -1 for every unit up to 7FF:
        // the bytes the run's units take less than 3 each.
        __m128i fewer = zero;
        size_t blocks = 0;
        size_t pending = 0;  // blocks counted in fewer
        size_t less = 0;
        while (n - i >= 8) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
            const __m128i special =
                _mm_or_si128(_mm_cmpeq_epi16(_mm_and_si128(v, surrogateBits), surrogate),
                             _mm_cmpeq_epi16(v, zero));
            if (_mm_movemask_epi8(special) != 0)
                break;
            fewer = _mm_add_epi16(fewer, _mm_cmpeq_epi16(_mm_subs_epu16(v, lastAscii), zero));
            fewer = _mm_add_epi16(fewer, _mm_cmpeq_epi16(_mm_subs_epu16(v, lastTwoByte), zero));
            i += 8;
            ++blocks;
            // A lane takes at most 2 a block: 8192 blocks stay within 16 bits.
            if (++pending == 8192) {
                less += negatedSum(fewer);
                fewer = zero;
                pending = 0;
            }
        }
        less += negatedSum(fewer);
        bytes += blocks * 24 - less;
        return i;
    }

    // Minus the sum of the eight signed 16-bit lanes, none of them positive.
    static size_t negatedSum(__m128i lanes) noexcept {
        const __m128i pairs = _mm_madd_epi16(lanes, _mm_set1_epi16(-1));
        const __m128i halves = _mm_add_epi32(pairs, _mm_srli_si128(pairs, 8));
        const __m128i all = _mm_add_epi32(halves, _mm_srli_si128(halves, 4));
        return static_cast<size_t>(static_cast<uint32_t>(_mm_cvtsi128_si32(all)));
    }
#endif

    // Writes the UTF-8 form of the units before the first zero unit to out, which has room for
    // the utf8Length of the same units; the units have passed utf8Length.
    static void encodeUtf8(const char16_t* in, size_t n, char* out) noexcept {
        for (size_t i = 0; i < n; ++i) {
            const uint32_t u = in[i];
            if (u < 0x80) {
                if (u == 0)
                    return;
                *out++ = static_cast<char>(u);
            } else if (u < 0x800) {
                *out++ = static_cast<char>(0xC0 | (u >> 6));
                *out++ = static_cast<char>(0x80 | (u & 0x3F));
            } else if (u < 0xD800 || u > 0xDFFF) {
                *out++ = static_cast<char>(0xE0 | (u >> 12));
                *out++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
                *out++ = static_cast<char>(0x80 | (u & 0x3F));
            } else {
                const uint32_t cp = 0x10000 + ((u - 0xD800) << 10) + (in[i + 1] - 0xDC00u);
                ++i;
                *out++ = static_cast<char>(0xF0 | (cp >> 18));
                *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                *out++ = static_cast<char>(0x80 | (cp & 0x3F));
            }
        }
    }

    std::u16string s;
};

// The kinds of value a log line can hold: texts, byte strings, host strings, integers, single raw
// bytes, pointers and the host's capability level.  bool and the wide character types are not
// among them, so a stray one fails to compile instead of being written as a number.
template <class T>
concept LogArgument =
    std::same_as<T, std::string> || std::same_as<T, std::string_view> ||
    std::same_as<T, U16String> || std::same_as<T, AppCapabilities> ||
    std::same_as<T, std::nullptr_t> || std::is_pointer_v<T> ||
    (std::is_array_v<T> && std::same_as<std::remove_cv_t<std::remove_extent_t<T>>, char>) ||
    std::same_as<T, char> || std::same_as<T, signed char> || std::same_as<T, unsigned char> ||
    std::same_as<T, short> || std::same_as<T, int> || std::same_as<T, long> ||
    std::same_as<T, long long> || std::same_as<T, unsigned short> || std::same_as<T, unsigned> ||
    std::same_as<T, unsigned long> || std::same_as<T, unsigned long long>;

class LogToFile {
public:
    // Full path of the log file, built anew on every call.
    static std::string getPath() noexcept;

    // "now": local date and time as "%Y-%m-%d %X"; "date": "%Y-%m-%d"; anything else: "".
    static std::string getCurrentDateTime(const std::string& selector) noexcept;

    // Appends one line: timestamp, tab, the arguments with nothing between them, line end.
    template <LogArgument... Args>
    static void log(const Args&... args) noexcept {
        try {
            const std::string line = formatLine(args...);
            writeLine(getPath(), line);
        } catch (...) {
            // the line is lost, like a line for a file that cannot be opened
        }
    }

    // The same line, appended to the file at path.
    template <LogArgument... Args>
    static void logTo(const std::string& path, const Args&... args) noexcept {
        try {
            writeLine(path, formatLine(args...));
        } catch (...) {
        }
    }

    // Entry-line pieces of a component member: the run-time type name of the object and the
    // operation's name.  Linux: "12CAddInNative" and "Init"; Windows: "class CAddInNative" and
    // "CAddInNative::Init".
    static std::string typeName(const std::type_info& type) noexcept;
    static std::string functionName(const std::type_info& type, const char* func) noexcept;

    template <LogArgument... Args>
    static void logEntry(const std::type_info& type, const char* func, const Args&... args) noexcept {
        try {
            log(typeName(type), "->", functionName(type, func), args...);
        } catch (...) {
        }
    }

    // Size in bytes past which the file is emptied before the next line.
    static constexpr long long kMaxSize = 10485760;

private:
    template <class... Args>
    static std::string formatLine(const Args&... args) {
        std::string line;
        appendTimestamp(line);  // taken before the file is opened
        line.push_back('\t');
        (append(line, args), ...);
#if defined(_WIN32)
        line.append("\r\n", 2);
#else
        line.push_back('\n');
#endif
        return line;
    }

    template <class T>
    static void append(std::string& line, const T& value) {
        if constexpr (std::is_array_v<T>) {
            line.append(value, std::char_traits<char>::length(value));
        } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
            line.append(value.data(), value.size());
        } else if constexpr (std::is_same_v<T, U16String>) {
            appendHostString(line, value);
        } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
            appendPointer(line, 0);
        } else if constexpr (std::is_pointer_v<T>) {
            if constexpr (std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>) {
                if (value != nullptr)
                    line.append(value);
            } else {
                appendPointer(line, reinterpret_cast<uintptr_t>(value));
            }
        } else if constexpr (std::is_same_v<T, char> || std::is_same_v<T, signed char> ||
                             std::is_same_v<T, unsigned char>) {
            line.push_back(static_cast<char>(value));
        } else if constexpr (std::is_enum_v<T> || std::is_signed_v<T>) {
            appendSigned(line, static_cast<long long>(value));
        } else {
            appendUnsigned(line, static_cast<unsigned long long>(value));
        }
    }

    static void appendTimestamp(std::string& line);
    static void appendHostString(std::string& line, const U16String& text);
    static void appendSigned(std::string& line, long long value);
    static void appendUnsigned(std::string& line, unsigned long long value);
    static void appendPointer(std::string& line, uintptr_t value);
    static void writeLine(const std::string& path, const std::string& line) noexcept;
};

// Entry line inside a member of the component:  LOG_ENTRY(", lMethodNum: ", num);
#define LOG_ENTRY(...) LogToFile::logEntry(typeid(*this), __func__ __VA_OPT__(, ) __VA_ARGS__)
