/*
 * Reads what a log file has gained since a mark. mark records the file's size and its last bytes,
 * up to kTail of them. raw rereads from where that saved tail began; when the file is now shorter,
 * or those bytes differ, it treats the whole file as new. lines splits the result into lines,
 * messages keeps each line's text after its first tab, and contains searches those messages. A
 * reader marks as soon as it is built, so it sees only later writes.
 */
#include "qvhost/LogReader.h"

#include <fstream>
#include <iterator>
#include <utility>

#include "Platform.h"

namespace qvhost {
namespace {

// Bytes before the mark compared again on reading, to notice a file emptied and refilled past
// the marked size.
constexpr std::size_t kTail = 256;

}  // namespace

// On Windows the directory part is left empty when GetTempPathA fails (n is 0) or needs more room
// than the buffer (n not below its size).
std::string logFilePath() {
#if defined(_WIN32)
    char dir[MAX_PATH + 1] = {};
    const DWORD n = ::GetTempPathA(static_cast<DWORD>(sizeof dir), dir);
    std::string path = n && n < sizeof dir ? std::string(dir, n) : std::string();
    return path + "\\1C_qv.log";
#else
    return "/tmp/1C_qv.log";
#endif
}

LogReader::LogReader() : LogReader(logFilePath()) {}

LogReader::LogReader(std::string path) : path_(std::move(path)) { mark(); }

namespace {

// The file's size, and its bytes from `from` on (all of them when it is smaller than `from`).
std::uint64_t readFrom(const std::string& path, std::uint64_t from, std::string& bytes) {
    // Opening at the end makes tellg the size. A missing or empty file answers 0 with bytes empty,
    // and a start past the end is reset to 0.
    bytes.clear();
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return 0;
    const auto end = in.tellg();
    if (end <= 0) return 0;
    const auto size = static_cast<std::uint64_t>(end);
    if (from > size) from = 0;
    in.seekg(static_cast<std::streamoff>(from));
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return size;
}

}  // namespace

void LogReader::mark() {
    std::uint64_t size = 0;
    {
        std::ifstream in(path_, std::ios::binary | std::ios::ate);
        const auto end = in ? static_cast<std::streamoff>(in.tellg()) : 0;
        size = end > 0 ? static_cast<std::uint64_t>(end) : 0;
    }
    // Keeps the last kTail bytes. A 1000-byte file gives from 744, a 256-byte markTail_ and
    // markSize_ 1000; a 100-byte file gives from 0 and all 100 bytes.
    const std::uint64_t from = size > kTail ? size - kTail : 0;
    readFrom(path_, from, markTail_);
    // markSize_ counts from the bytes actually read, not the size first seen, so anything appended
    // between the two opens counts as before the mark.
    markSize_ = from + markTail_.size();
}

std::string LogReader::raw() const {
    std::string bytes;
    // The offset at which the saved tail began.
    const std::uint64_t tailStart = markSize_ - markTail_.size();
    const std::uint64_t size = readFrom(path_, tailStart, bytes);
    // Example: marked at 1000 and now 1200 bytes long, with bytes 744 to 999 unchanged, the result
    // is the 200 bytes from offset 1000 on.
    if (size < markSize_ || bytes.compare(0, markTail_.size(), markTail_) != 0) {
        // Emptied (and perhaps refilled) since the mark: all of it is new.
        readFrom(path_, 0, bytes);
        return bytes;
    }
    return bytes.substr(markTail_.size());
}

// A last line without '\n' is still returned, and a trailing '\n' adds no empty line. "a\r\nb"
// gives "a" and "b".
std::vector<std::string> LogReader::lines() const {
    const std::string text = raw();
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(std::move(line));
        start = end + 1;
    }
    return out;
}

// Answers the text after the first tab, or the whole line when it has none: "12:00\tstarted" gives
// "started".
std::string LogReader::messageOf(std::string_view line) {
    const std::size_t tab = line.find('\t');
    return std::string(tab == std::string_view::npos ? line : line.substr(tab + 1));
}

std::vector<std::string> LogReader::messages() const {
    std::vector<std::string> out;
    for (const std::string& line : lines()) out.push_back(messageOf(line));
    return out;
}

// Matches substrings of messages only, so the part of a line before its tab is never searched.
bool LogReader::contains(std::string_view fragment) const {
    for (const std::string& m : messages()) {
        if (m.find(fragment) != std::string::npos) return true;
    }
    return false;
}

}  // namespace qvhost
