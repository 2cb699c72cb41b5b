// Stand-in for the Android Debug Bridge program, for tests of the bridge control.
// Appends its arguments, joined by single blanks, as one line to a record file: the path in the
// environment variable QVADB_RECORD, else "adb.calls" beside the program itself. Exits with the
// status in QVADB_STATUS (a decimal number), else the one in the file "adb.status" beside the
// program, else 0. Prints nothing.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

// The folder of this program, with its separator at the end; empty when it cannot be told.
std::string ownFolder(const char* argv0) {
    std::string path;
#ifdef _WIN32
    char buffer[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
    if (n > 0 && n < sizeof buffer) {
        path.assign(buffer, n);
    }
    const char* separators = "\\/";
#else
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof buffer) {
        path.assign(buffer, static_cast<std::size_t>(n));
    }
    const char* separators = "/";
#endif
    if (path.empty() && argv0) {
        path = argv0;
    }
    const auto cut = path.find_last_of(separators);
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

// A decimal number, possibly signed and beyond the range of int: the exit status is its low bits,
// as an int. Leading and trailing white space is allowed; anything else gives `fallback`.
int parseStatus(const std::string& text, int fallback) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE) {
        return fallback;
    }
    for (; *end; ++end) {
        if (*end != ' ' && *end != '\t' && *end != '\r' && *end != '\n') {
            return fallback;
        }
    }
    return static_cast<int>(static_cast<unsigned long long>(value));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string folder = ownFolder(argc > 0 ? argv[0] : nullptr);

    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) {
            line += ' ';
        }
        line += argv[i];
    }
    line += '\n';
    const char* record = std::getenv("QVADB_RECORD");
    const std::string recordPath = record && *record ? std::string(record) : folder + "adb.calls";
    if (std::FILE* f = std::fopen(recordPath.c_str(), "ab")) {
        std::fwrite(line.data(), 1, line.size(), f);
        std::fclose(f);
    }

    if (const char* status = std::getenv("QVADB_STATUS"); status && *status) {
        return parseStatus(status, 0);
    }
    std::ifstream file(folder + "adb.status", std::ios::binary);
    if (file) {
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        return parseStatus(text, 0);
    }
    return 0;
}
