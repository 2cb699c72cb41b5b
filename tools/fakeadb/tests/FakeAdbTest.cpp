// The stand-in bridge program: what it records and where, the status it exits with, and that it
// says it is no bridge when nothing tells it a status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// POSIX declares environ; run copies the parent's environment from it, entry by entry.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes, so "\r\n" and a missing final newline come back unchanged. A
// file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class FakeAdb : public ::testing::Test {
protected:
    // The folder name carries the process id and the test's name, so parallel test processes and
    // the tests of one process each get their own folder. Removing it first clears anything a
    // crashed earlier run with the same id left behind.
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("qvadb-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    struct Result {
        // Stays -1 when the program could not be started or did not exit normally (a signal, for
        // one).
        int exitCode = -1;
        std::string output;  // standard output and standard error together
    };

    // Runs the program with the arguments and this process's environment, less its QVADB_*
    // variables and with `env` put over it.
    Result run(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env) {
        std::vector<std::string> envText;
        for (char** e = environ; *e; ++e) {
            const std::string_view entry(*e);
            const std::string key(entry.substr(0, entry.find('=')));
            // The key is the text before the first '='. Dropping every inherited QVADB_* variable
            // means a test that leaves one out really runs with it unset. Dropping the keys of
            // `env` keeps each overridden name to one entry.
            if (key.substr(0, 6) != "QVADB_" && env.count(key) == 0) {
                envText.emplace_back(*e);
            }
        }
        for (const auto& [k, v] : env) {
            envText.push_back(k + "=" + v);
        }
        std::vector<std::string> argText{program};
        argText.insert(argText.end(), args.begin(), args.end());
        // The pointers point into the strings held by argText and envText. Those vectors must stay
        // unchanged and alive until posix_spawn has returned.
        auto pointers = [](std::vector<std::string>& v) {
            std::vector<char*> p;
            for (auto& s : v) {
                p.push_back(s.data());
            }
            p.push_back(nullptr);
            return p;
        };
        auto argv = pointers(argText);
        auto envp = pointers(envText);
        const std::string out = (dir_ / "output").string();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The child's descriptor 1 is opened on the output file first, and only then is descriptor
        // 2 duplicated from it. In the other order, standard error would go wherever the test's
        // own standard output goes.
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        pid_t pid = 0;
        Result r;
        // posix_spawn does not search PATH, so `program` must be a path to the file.
        const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            ADD_FAILURE() << "cannot start " << program;
            return r;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // WEXITSTATUS keeps only the low 8 bits, so a status of 257 is read as 1.
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.output = slurp(out);
        return r;
    }

    fs::path dir_;
};

// A copy of the program's message. A change to the wording must be made in both places.
constexpr char kNoBridgeLine[] =
    "adb: this is the stand-in of the project's tests, not the Android Debug Bridge; this build "
    "carries no bridge: rebuild it with QV_PLATFORM_TOOLS_DIR naming a folder of the Android SDK's "
    "platform-tools files\n";

TEST_F(FakeAdb, AppendsOneLinePerCallToTheRecordFileAndIsQuietWhenToldAStatus) {
    const std::string record = (dir_ / "calls.txt").string();
    const std::vector<std::vector<std::string>> calls{
        {"start-server"}, {"forward", "--remove-all"}, {"forward", "tcp:9004", "tcp:9004"}, {}, {"kill-server"}};
    for (const auto& args : calls) {
        const Result r = run(QVADB_FAKE_PATH, args, {{"QVADB_RECORD", record}, {"QVADB_STATUS", "0"}});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.output, "");
    }
    EXPECT_EQ(slurp(record), "start-server\nforward --remove-all\nforward tcp:9004 tcp:9004\n\nkill-server\n");
}

TEST_F(FakeAdb, ExitsWithTheStatusFromTheEnvironmentAndFailsLoudlyWithoutOne) {
    const std::string record = (dir_ / "calls.txt").string();
    // Linux keeps the low 8 bits of the status the program exits with.  A text that is no number
    // tells no status.
    const std::pair<const char*, int> told[] = {{"0", 0},   {"1", 1},   {"7", 7},          {"-1", 255},
                                                {"256", 0}, {"257", 1}, {"4294967298", 2}, {" 3\n", 3}};
    // The program keeps the low bits as an int, and the system then keeps the low 8 bits. "-1"
    // becomes 255, "257" becomes 1, and 4294967298, which is 2^32 + 2, becomes 2. strtoll skips
    // the leading blank of " 3\n", and the trailing newline counts as allowed white space.
    for (const auto& [text, code] : told) {
        const Result r = run(QVADB_FAKE_PATH, {"devices"}, {{"QVADB_RECORD", record}, {"QVADB_STATUS", text}});
        EXPECT_EQ(r.exitCode, code) << "QVADB_STATUS=\"" << text << "\"";
        EXPECT_EQ(r.output, "") << "QVADB_STATUS=\"" << text << "\"";
    }
    // "5x" has text after its digits, "" holds no digits at all, and the long number is beyond
    // long long, so strtoll reports ERANGE.
    for (const char* text : {"x", "5x", "", "99999999999999999999"}) {
        const Result r = run(QVADB_FAKE_PATH, {"devices"}, {{"QVADB_RECORD", record}, {"QVADB_STATUS", text}});
        EXPECT_EQ(r.exitCode, 127) << "QVADB_STATUS=\"" << text << "\"";
        EXPECT_EQ(r.output, kNoBridgeLine) << "QVADB_STATUS=\"" << text << "\"";
    }
    const Result unset = run(QVADB_FAKE_PATH, {"devices"}, {{"QVADB_RECORD", record}});
    EXPECT_EQ(unset.exitCode, 127);
    EXPECT_EQ(unset.output, kNoBridgeLine);
    // Every run was recorded, whatever its status.
    std::string expected;
    // 13 runs: 8 with a status, 4 with a bad status and 1 with none.
    for (int i = 0; i < 13; ++i) expected += "devices\n";
    EXPECT_EQ(slurp(record), expected);
}

TEST_F(FakeAdb, LeavesNothingBesideItselfWhenNobodyAsksForARecord) {
    // As in a bridge folder: the program alone, run with an environment that names nothing.
    const fs::path copy = dir_ / "adb";
    // The copy is named adb so that the shell further down finds it through PATH.
    fs::copy_file(QVADB_FAKE_PATH, copy);
    // "unset" is only a marker. For it, QVADB_RECORD is left out of `env` and run removes any
    // inherited value. For "" the variable is set to empty.
    for (const char* empty : {"unset", ""}) {
        std::map<std::string, std::string> env;
        if (*empty == '\0') env["QVADB_RECORD"] = "";
        const Result r = run(copy.string(), {"kill-server"}, env);
        EXPECT_EQ(r.exitCode, 127);
        EXPECT_EQ(r.output, kNoBridgeLine);
    }
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(dir_)) entries.push_back(e.path().filename().string());
    std::sort(entries.begin(), entries.end());
    // Only the program and run's own output file may be there. No record file was made anywhere in
    // the folder.
    EXPECT_EQ(entries, (std::vector<std::string>{"adb", "output"}));

    // Found through the search path, as the shell finds it.
    const std::string record = (dir_ / "via-path.txt").string();
    const std::string sh = "/bin/sh";
    // The test's folder comes first in PATH, so `adb` resolves to the copy. sh exits with the
    // status of its last command, so the 3 comes through the shell.
    EXPECT_EQ(run(sh, {"-c", "adb forward tcp:9004 tcp:9004"},
                  {{"PATH", dir_.string() + ":/usr/bin:/bin"}, {"QVADB_RECORD", record}, {"QVADB_STATUS", "3"}})
                  .exitCode,
              3);
    EXPECT_EQ(slurp(record), "forward tcp:9004 tcp:9004\n");
}

}  // namespace
