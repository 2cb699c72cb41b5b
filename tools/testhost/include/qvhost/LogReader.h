// Reads what was written to the add-in's log file since a mark.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvhost {

// "/tmp/1C_qv.log" on Linux; the user's temporary directory (GetTempPathA, which ends in a
// backslash) + "\\1C_qv.log" on Windows, as the library forms it.
std::string logFilePath();

class LogReader {
public:
    // Reads logFilePath(), or another file; marks at once.
    LogReader();
    explicit LogReader(std::string path);

    // Remembers the file's present end: lines() gives what comes after it.
    void mark();
    // The bytes written since the mark.  When the file has shrunk or its content before the mark
    // has changed (it was emptied and written anew), the whole file.
    std::string raw() const;
    // The lines written since the mark, without line end (LF, or CR LF); a last line without a
    // line end is included.
    std::vector<std::string> lines() const;
    // The same lines without their timestamp and tab (a line without a tab is kept whole).
    std::vector<std::string> messages() const;
    // Whether any message since the mark contains the fragment.
    bool contains(std::string_view fragment) const;
    const std::string& path() const { return path_; }

    // The part of one log line behind its first tab.
    static std::string messageOf(std::string_view line);

private:
    std::string path_;
    std::uint64_t markSize_ = 0;
    std::string markTail_;  // the last bytes before the mark, to notice a rewritten file
};

}  // namespace qvhost
