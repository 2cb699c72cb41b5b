// Stand-in for the Android Debug Bridge program, for tests of the bridge control.  It is no bridge:
// it does only what the environment of the process that runs it asks.
// - QVADB_RECORD names a record file: the arguments, joined by single blanks, are appended to it
//   as one line.  Unset or empty: nothing is recorded, nowhere.
// - QVADB_STATUS gives the exit status (a decimal number; its low bits, as an int).  Unset, empty
//   or not a number: the program says on its standard error that it is no bridge and exits with
//   kNoBridgeStatus, so whatever runs it sees every bridge command fail.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

// What a command line gets from a stand-in that nobody told a status: a failure, the status a
// shell gives for a command it cannot find.
constexpr int kNoBridgeStatus = 127;

constexpr const char kNoBridge[] =
    "adb: this is the stand-in of the project's tests, not the Android Debug Bridge; this build "
    "carries no bridge: rebuild it with QV_PLATFORM_TOOLS_DIR naming a folder of the Android SDK's "
    "platform-tools files\n";

// A decimal number, possibly signed and beyond the range of int: the exit status is its low bits,
// as an int.  Leading and trailing white space is allowed; anything else is no status.
std::optional<int> parseStatus(const char* text) {
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    if (end == text || errno == ERANGE) {
        return std::nullopt;
    }
    for (; *end; ++end) {
        if (*end != ' ' && *end != '\t' && *end != '\r' && *end != '\n') {
            return std::nullopt;
        }
    }
    return static_cast<int>(static_cast<unsigned long long>(value));
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* record = std::getenv("QVADB_RECORD"); record != nullptr && *record != '\0') {
        std::string line;
        for (int i = 1; i < argc; ++i) {
            if (i > 1) {
                line += ' ';
            }
            line += argv[i];
        }
        line += '\n';
        if (std::FILE* f = std::fopen(record, "ab")) {
            std::fwrite(line.data(), 1, line.size(), f);
            std::fclose(f);
        }
    }

    const char* status = std::getenv("QVADB_STATUS");
    if (const std::optional<int> told = status != nullptr ? parseStatus(status) : std::nullopt) {
        return *told;
    }
    std::fputs(kNoBridge, stderr);
    return kNoBridgeStatus;
}
