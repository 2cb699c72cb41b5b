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
        std::string out;
        bool good = false;
        try {
            // Three bytes per unit bound every form: a surrogate pair (two units) takes four.
            out.resize(s.size() * 3);
            const size_t written = encodeUtf8(s.data(), s.size(), out.data());
            if (written != kBad) {
                out.resize(written);
                good = true;
            }
        } catch (...) {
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
            try {
                // Every unit takes at least one byte, so the byte count bounds the length.
                s.resize(byteCount);
                char16_t* out = s.data();
                if (decodeUtf8(utf8, byteCount, [&out](char16_t unit) {
                        *out++ = unit;
                        return true;
                    })) {
                    s.resize(static_cast<size_t>(out - s.data()));
                    good = true;
                }
            } catch (...) {
            }
            if (!good)
                release();
        }
        if (ok != nullptr)
            *ok = good;
    }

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

    // Writes the UTF-8 form of the units before the first zero unit to out (room for 3 bytes a
    // unit) and checks the rest; the number of bytes written, or kBad for ill-formed UTF-16.
    static size_t encodeUtf8(const char16_t* in, size_t n, char* out) noexcept {
        char* const start = out;
        char* stop = nullptr;  // where the first zero unit's form would begin
        for (size_t i = 0; i < n; ++i) {
            const uint32_t u = in[i];
            if (u < 0x80) {
                if (u == 0 && stop == nullptr)
                    stop = out;
                *out++ = static_cast<char>(u);
            } else if (u < 0x800) {
                *out++ = static_cast<char>(0xC0 | (u >> 6));
                *out++ = static_cast<char>(0x80 | (u & 0x3F));
            } else if (u < 0xD800 || u > 0xDFFF) {
                *out++ = static_cast<char>(0xE0 | (u >> 12));
                *out++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
                *out++ = static_cast<char>(0x80 | (u & 0x3F));
            } else {
                if (u > 0xDBFF || i + 1 == n || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF)
                    return kBad;
                const uint32_t cp = 0x10000 + ((u - 0xD800) << 10) + (in[i + 1] - 0xDC00u);
                ++i;
                *out++ = static_cast<char>(0xF0 | (cp >> 18));
                *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                *out++ = static_cast<char>(0x80 | (cp & 0x3F));
            }
        }
        return static_cast<size_t>((stop != nullptr ? stop : out) - start);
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
