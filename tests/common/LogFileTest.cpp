// The real log file: its path, a line appended to it and the entry lines of component members.
// Other processes may write to the same file meanwhile, so each check finds its own line.
#include "TestSupport.h"

#if defined(_WIN32)
#include <windows.h>
#endif

using qvtest::kEol;

namespace fs = std::filesystem;

class CEntryProbeBase {
public:
    virtual ~CEntryProbeBase() = default;
    virtual void Init(long number, const std::string& marker) = 0;
};

class CEntryProbe : public CEntryProbeBase {
public:
    explicit CEntryProbe(const std::string& marker) { LOG_ENTRY(", probe: ", marker); }
    void Init(long number, const std::string& marker) override {
        LOG_ENTRY(", lMethodNum: ", number, ", probe: ", marker);
    }
    void DoneProbeWithoutValues() { LOG_ENTRY(); }
};

namespace {

// The text after the tab of every line of the log file that contains needle.
std::vector<std::string> linesWith(const std::string& needle) {
    const std::string content = qvtest::readFile(LogToFile::getPath());
    std::vector<std::string> found;
    size_t at = 0;
    // Setting at to the end of the found line means a needle that occurs twice in one line still
    // yields that line once, and a last line without kEol ends the search by moving at to the
    // content size.
    while ((at = content.find(needle, at)) != std::string::npos) {
        // rfind from the match finds the line end before it, so start is the first byte of the
        // matching line, or 0 when the match is on the first line.
        const size_t begin = content.rfind(kEol, at);
        const size_t start = begin == std::string::npos ? 0 : begin + kEol.size();
        const size_t end = content.find(kEol, at);
        const std::string line = content.substr(start, end == std::string::npos ? std::string::npos
                                                                                : end - start);
        // A matching line with no kEol after it, as when the file ends mid-line, fails the test
        // but is still returned if it has a tab.
        EXPECT_NE(end, std::string::npos) << "line without its end: " << line;
        const size_t tab = line.find('\t');
        EXPECT_NE(tab, std::string::npos) << line;
        if (tab != std::string::npos) {
            EXPECT_TRUE(qvtest::isTimestamp(line.substr(0, tab))) << line;
            found.push_back(line.substr(tab + 1));
        }
        at = end == std::string::npos ? content.size() : end;
    }
    return found;
}

TEST(LogToFileRealFile, PathIsTheFixedFileInTheTemporaryDirectory) {
#if defined(_WIN32)
    char dir[260];
    // n is the number of characters copied, so std::string(dir, n) takes the directory without the
    // terminating null.
    const DWORD n = GetTempPathA(sizeof dir, dir);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(LogToFile::getPath(), std::string(dir, n) + "\\1C_qv.log");
#else
    EXPECT_EQ(LogToFile::getPath(), "/tmp/1C_qv.log");
#endif
}

TEST(LogToFileRealFile, LogAppendsOneLine) {
    const std::string marker = qvtest::uniqueMarker();
    LogToFile::log("real file line ", 42, " ", marker);
    // The marker is unique, so lines from other writers cannot match, and a vector of exactly one
    // entry fails on a missing or doubled line.
    EXPECT_EQ(linesWith(marker), std::vector<std::string>{"real file line 42 " + marker});
}

TEST(LogToFileRealFile, EntryLinesNameTheTypeAndTheMember) {
    const std::string marker = qvtest::uniqueMarker();
    CEntryProbe probe(marker);
    CEntryProbeBase& asBase = probe;
    // Calling Init through a base reference checks that the entry line names the overriding member
    // of the dynamic type.
    asBase.Init(7, marker);
#if defined(_WIN32)
    const std::vector<std::string> expected = {
        "class CEntryProbe->CEntryProbe::CEntryProbe, probe: " + marker,
        "class CEntryProbe->CEntryProbe::Init, lMethodNum: 7, probe: " + marker,
    };
    const std::string bare = "class CEntryProbe->CEntryProbe::DoneProbeWithoutValues";
#else
    const std::vector<std::string> expected = {
        "11CEntryProbe->CEntryProbe, probe: " + marker,
        "11CEntryProbe->Init, lMethodNum: 7, probe: " + marker,
    };
    const std::string bare = "11CEntryProbe->DoneProbeWithoutValues";
#endif
    EXPECT_EQ(linesWith(marker), expected);

    // an entry line without values ends right after the member's name
    const size_t before = linesWith(bare).size();
    probe.DoneProbeWithoutValues();
    const std::vector<std::string> after = linesWith(bare);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back(), bare);
    EXPECT_TRUE(after.size() == before + 1 || after.size() == 1);  // 1: the file was just emptied
}

}  // namespace
