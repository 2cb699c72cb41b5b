// The log of the Windows library: the file in the user's temporary directory, CR LF line ends, the
// readable type and function names, pointers as 16 upper-case digits, the lines of the DLL's entry
// point, and the size limit counted with the CR bytes.
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "WinTestSupport.h"

namespace {

using wintest::entry;
using wintest::hex16;

const std::regex kLoadedLine(
    R"(>>>>>>>>>>>>>>library loaded, ver:2\.67, date : [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} )"
    R"([0-9]{2}:[0-9]{2}:[0-9]{2}-----------)");
const std::string kUnloadedLine = "<<<<<<<<<<<<<library unloaded-----------";

// Each round loads the library, runs and joins one thread, then unloads it. Exactly four messages
// must follow, alternating load and unload lines, so the thread notifications write nothing.
TEST(WinLog, EachLoadAndUnloadWritesOneLineAndThreadNotificationsNothing) {
    qvhost::LogReader log;
    qvhost::Library library;
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(library.load(wintest::addInPath())) << library.error();
        // Starting and joining the thread makes Windows call the DLL's entry point with a thread
        // attach and then a thread detach.
        std::thread([] {}).join();  // a thread attach and a thread detach
        library.unload();
    }
    const std::vector<std::string> messages = log.messages();
    ASSERT_EQ(messages.size(), 4u);
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(std::regex_match(messages[2 * round], kLoadedLine)) << messages[2 * round];
        EXPECT_EQ(messages[2 * round + 1], kUnloadedLine);
    }
}

class WinLogForms : public wintest::DllTest {};

TEST_F(WinLogForms, TheFileLiesInTheTempDirectoryAndItsLinesEndInCrLf) {
    qvhost::LogReader direct(wintest::tempDir() + "1C_qv.log");
    library.GetClassNames();
    make();
    const std::string raw = direct.raw();
    ASSERT_FALSE(raw.empty());
    EXPECT_EQ(raw, log.raw()) << "the library's path with its doubled backslash names the same file";
    // A log line is a timestamp, a tab, text without CR or LF, and CR LF. Each piece is cut at
    // '\n' and matched whole, so a bare LF ending fails the match.
    const std::regex line(R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\t[^\r\n]*\r\n)");
    std::size_t start = 0;
    while (start < raw.size()) {
        const std::size_t end = raw.find('\n', start);
        // A final line without '\n' fails here instead of being skipped.
        ASSERT_NE(end, std::string::npos) << "a line without its end";
        const std::string one = raw.substr(start, end + 1 - start);
        EXPECT_TRUE(std::regex_match(one, line)) << one;
        start = end + 1;
    }
}

TEST_F(WinLogForms, PointersAreSixteenUpperCaseDigitsAndNamesTheReadableForms) {
    IComponentBase* object = nullptr;
    ASSERT_EQ(library.GetClassObject(u"QVExchange", &object), 1);
    ASSERT_TRUE(object->setMemManager(nullptr));
    ASSERT_TRUE(object->Init(nullptr));
    EXPECT_EQ(library.DestroyObject(&object), 0);
    const std::vector<std::string> messages = log.messages();
    ASSERT_GE(messages.size(), 7u);
    // The first line shows the address of the caller's pointer variable and its null value, since
    // nothing has been created yet.
    EXPECT_EQ(messages[0], "GetClassObject, wsName:QVExchange, pInterface=" + hex16(&object) +
                               ", *pInterface=0000000000000000");
    EXPECT_EQ(messages[1], entry("CAddInNative"));
    const std::string created = messages[2];
    ASSERT_EQ(created.rfind("GetClassObject, return: ", 0), 0u) << created;
    // The creation line ends with the new object's address. Its last 16 characters are kept so the
    // DestroyObject line can be matched against the same address.
    const std::string address = created.substr(created.size() - 16);
    EXPECT_TRUE(std::regex_match(address, std::regex("[0-9A-F]{16}"))) << created;
    EXPECT_EQ(messages[3], entry("setMemManager", ",0000000000000000"));
    EXPECT_EQ(messages[4], entry("Init"));
    EXPECT_EQ(messages[5], "DestroyObject*pIntf=" + address);
    EXPECT_EQ(messages[6], entry("~CAddInNative"));
}

// Before a line is written, a file larger than 10,485,760 bytes is emptied; the CR bytes count.
TEST_F(WinLogForms, AFileLargerThanTheLimitIsEmptiedFirst) {
    const std::string path = wintest::tempDir() + "1C_qv.log";
    const struct {
        std::size_t size;
        bool emptied;
    } cases[] = {{10485760, false}, {10485761, true}};
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.size);
        std::string filler(cs.size, 'x');
        // Starting at i = 99 and stepping by 100 puts "\r\n" at bytes 98-99, 198-199 and so on.
        // For 10485760 bytes that gives 104857 full 100-byte lines plus 60 trailing 'x' bytes, and
        // every CR counts toward the size.
        for (std::size_t i = 99; i < filler.size(); i += 100) {
            filler[i - 1] = '\r';
            filler[i] = '\n';
        }
        ASSERT_TRUE(wintest::writeFile(path, filler));
        library.GetClassNames();
        const std::string content = wintest::readFile(path).value_or("");
        // If the file was kept, the new line starts at the old size. If it was emptied, the whole
        // content is that one line.
        const std::string line = content.substr(cs.emptied ? 0 : cs.size);
        EXPECT_TRUE(std::regex_match(line, std::regex(R"([^\r\n]*\tGetClassNames\r\n)"))) << line.size();
        // The content must be exactly the kept bytes (or none) plus the single GetClassNames line.
        EXPECT_EQ(content.size(), (cs.emptied ? 0 : cs.size) + line.size());
    }
    ::DeleteFileA(path.c_str());
}

}  // namespace
