// The file log: path, timestamp, number forms and the one write of each line.
#include "Common.h"

#include <ctime>

#if defined(_WIN32)
#include <windows.h>

#include <cxxabi.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdlib>
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace {

// Formats the current local time; an empty string when the result does not fit the 80 bytes.
std::string formatNow(const char* format) {
    // The clock is read once, so the date and time in one stamp always come from the same instant.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#if defined(_WIN32)
    // localtime_s reports failure with a nonzero code and localtime_r with a null pointer; either
    // way the stamp is left empty rather than showing a zeroed date.
    if (localtime_s(&local, &now) != 0)
        return std::string();
#else
    if (localtime_r(&now, &local) == nullptr)
        return std::string();
#endif
    char buffer[80];
    const size_t n = std::strftime(buffer, sizeof buffer, format, &local);
    return std::string(buffer, n);
}

#if defined(_WIN32)
// The demangled name of a type ("CAddInNative"); the raw name when it cannot be demangled.
std::string demangled(const std::type_info& type) {
    int status = 0;
    // __cxa_demangle returns a malloc'd buffer, or null with a nonzero status for a name it cannot
    // demangle.
    char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    if (name == nullptr)
        return type.name();
    std::string result;
    // Copying the name may throw; the buffer is freed before the exception goes on, so it never
    // leaks.
    try {
        result = name;
    } catch (...) {
        std::free(name);
        throw;
    }
    std::free(name);
    return result;
}

int openAppend(const std::string& path) {
    // _O_BINARY stops newline translation, so the bytes land as written; _O_NOINHERIT keeps the
    // descriptor out of child processes.
    return _open(path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                 _S_IREAD | _S_IWRITE);
}

int openTruncate(const std::string& path) {
    // Without a create flag this only empties a file that already exists.
    return _open(path.c_str(), _O_WRONLY | _O_TRUNC | _O_BINARY | _O_NOINHERIT);
}

// Seeking to the end yields the file size; on failure it yields -1, which never exceeds kMaxSize,
// so no emptying follows.
long long sizeOf(int fd) { return _lseeki64(fd, 0, SEEK_END); }

void writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        // _write takes an unsigned count and returns an int, so writes go in pieces of at most 1
        // GiB: a 3 GiB buffer takes three calls.
        const unsigned chunk = size > 0x40000000u ? 0x40000000u : static_cast<unsigned>(size);
        const int n = _write(fd, data, chunk);
        if (n <= 0)
            return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void closeFile(int fd) { _close(fd); }
#else
// The file lies in a directory where every user can write: a symbolic link planted at its name
// must not redirect the writes, so neither open follows one.
int openAppend(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
}

int openTruncate(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
}

long long sizeOf(int fd) { return static_cast<long long>(::lseek(fd, 0, SEEK_END)); }

void writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        // A write cut short by a signal before any byte went out is retried.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // a failed write (full disk...) is passed over
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void closeFile(int fd) { ::close(fd); }
#endif

// Decimal digits of a magnitude, written without the locale.
void appendDecimal(std::string& line, unsigned long long value) {
    char digits[20];
    // Digits are filled from the back. Twenty places suffice, since 2^64-1 has 20 digits, and the
    // do-while still writes "0" for zero; 305 gives 5, 0, 3 and appends "305".
    char* p = digits + sizeof digits;
    do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    line.append(p, static_cast<size_t>(digits + sizeof digits - p));
}

}  // namespace

std::string LogToFile::getPath() noexcept {
    try {
#if defined(_WIN32)
        char dir[260];
        // GetTempPathA returns the length written, or the size needed when the buffer is too
        // small; a result of 260 or more therefore means the path did not fit.
        const DWORD n = GetTempPathA(sizeof dir, dir);
        if (n == 0 || n >= sizeof dir)
            dir[0] = '\0';
        return std::string(dir) + "\\" + "1C_qv.log";
#else
        return std::string("/tmp/") + "1C_qv.log";
#endif
    } catch (...) {
        return std::string();
    }
}

std::string LogToFile::getCurrentDateTime(const std::string& selector) noexcept {
    try {
        // Any selector other than these two gives an empty string.
        if (selector == "now")
            return formatNow("%Y-%m-%d %X");
        if (selector == "date")
            return formatNow("%Y-%m-%d");
    } catch (...) {
    }
    return std::string();
}

std::string LogToFile::typeName(const std::type_info& type) noexcept {
    try {
#if defined(_WIN32)
        return "class " + demangled(type);
#else
        // With GCC this is the mangled name, such as "12CAddInNative".
        return type.name();
#endif
    } catch (...) {
        return std::string();
    }
}

std::string LogToFile::functionName(const std::type_info& type, const char* func) noexcept {
    try {
        // A null function name is logged as empty instead of being dereferenced.
        const std::string bare = func != nullptr ? func : "";
#if defined(_WIN32)
        return demangled(type) + "::" + bare;
#else
        (void)type;
        return bare;
#endif
    } catch (...) {
        return std::string();
    }
}

void LogToFile::appendTimestamp(std::string& line) { line += formatNow("%Y-%m-%d %X"); }

void LogToFile::appendHostString(std::string& line, const U16String& text) {
    bool ok = false;
    // When ok comes back false, a placeholder is logged in place of the text.
    const std::string utf8 = text.toString(&ok);
    if (ok)
        line += utf8;
    else
        line += "<invalid UTF-16>";
}

void LogToFile::appendSigned(std::string& line, long long value) {
    if (value < 0) {
        line.push_back('-');
        // Negating in unsigned arithmetic covers LLONG_MIN as well: -9223372036854775808 becomes
        // 9223372036854775808 with no signed overflow.
        appendDecimal(line, 0ull - static_cast<unsigned long long>(value));
    } else {
        appendDecimal(line, static_cast<unsigned long long>(value));
    }
}

void LogToFile::appendUnsigned(std::string& line, unsigned long long value) {
    appendDecimal(line, value);
}

void LogToFile::appendPointer(std::string& line, uintptr_t value) {
#if defined(_WIN32)
    static const char kHex[] = "0123456789ABCDEF";
    char digits[16];
    // Windows form: always 16 uppercase digits, zero-padded, no prefix; 0x1F gives
    // "000000000000001F".
    for (int i = 15; i >= 0; --i) {
        digits[i] = kHex[value & 0xF];
        value >>= 4;
    }
    line.append(digits, sizeof digits);
#else
    // Other platforms: lowercase digits with a 0x prefix and no padding, so 0x1F gives "0x1f" and
    // null gives "0".
    if (value == 0) {
        line.push_back('0');
        return;
    }
    static const char kHex[] = "0123456789abcdef";
    char digits[2 * sizeof(uintptr_t)];
    char* p = digits + sizeof digits;
    while (value != 0) {
        *--p = kHex[value & 0xF];
        value >>= 4;
    }
    line.append("0x", 2);
    line.append(p, static_cast<size_t>(digits + sizeof digits - p));
#endif
}

void LogToFile::writeLine(const std::string& path, const std::string& line) noexcept {
    // The file is opened and closed for every line, so no descriptor stays open between lines.
    int fd = openAppend(path);
    if (fd < 0)
        return;
    if (sizeOf(fd) > kMaxSize) {
        // Empty the file; when that fails the line still goes to the full file, as long as the
        // last open succeeds.
        closeFile(fd);
        const int truncated = openTruncate(path);
        if (truncated >= 0)
            closeFile(truncated);
        // After emptying, the file is reopened for appending because the first descriptor was
        // already closed.
        fd = openAppend(path);
        if (fd < 0)
            return;
    }
    writeAll(fd, line.data(), line.size());
    closeFile(fd);
}
