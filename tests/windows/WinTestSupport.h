// Helpers of the Windows tests: the paths of the build (seen through Wine's drive Z:), the user's
// temporary directory and the bridge folder as the library forms them, files, the stand-in bridge's
// record of calls, and a fixture that loads the DLL through the test host.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qvhost/TestHost.h"

namespace wintest {

// A path of the build machine as the Windows program sees it (Wine maps "/" to drive Z:).
inline std::string hostPath(const char* unixPath) { return std::string("Z:") + unixPath; }

inline std::string addInPath() { return hostPath(QV_ADDIN_PATH); }

// The user's temporary directory as GetTempPathA gives it (with its backslash at the end).
inline std::string tempDir() {
    char dir[MAX_PATH + 1] = {};
    const DWORD n = ::GetTempPathA(sizeof dir, dir);
    return std::string(dir, n < sizeof dir ? n : 0);
}

// The bridge folder's path: GetTempFileNameA with the prefix "adb" and the number 1.
inline std::string bridgeFolder() {
    char path[MAX_PATH + 1] = {};
    ::GetTempFileNameA(tempDir().c_str(), "adb", 1, path);
    return path;
}

inline const char* const kBridgeFileNames[] = {"adb.exe", "adbWinApi.dll", "adbWinUsbApi.dll"};

inline std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    return static_cast<bool>(out);
}

inline DWORD attributes(const std::string& path) { return ::GetFileAttributesA(path.c_str()); }
inline bool exists(const std::string& path) { return attributes(path) != INVALID_FILE_ATTRIBUTES; }
inline bool isDirectory(const std::string& path) {
    const DWORD a = attributes(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Whether an empty folder is gone or can be removed within `limit`: the folder that an ended
// process was started in stays busy for a moment under Wine, so an immediate RemoveDirectoryA of
// it may fail there, where it succeeds on Windows.
inline bool removedWithin(const std::string& folder, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (exists(folder) && !::RemoveDirectoryA(folder.c_str())) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Removes the bridge folder and whatever is in it, retrying while Wine still holds it.
inline void removeBridgeFolder() {
    const std::string folder = bridgeFolder();
    for (int attempt = 0; attempt < 100 && exists(folder); ++attempt) {
        if (isDirectory(folder)) {
            for (const char* name : kBridgeFileNames) ::DeleteFileA((folder + "\\" + name).c_str());
            ::RemoveDirectoryA(folder.c_str());
        } else {
            ::DeleteFileA(folder.c_str());
        }
        if (exists(folder)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The record file of the stand-in bridge: each run appends its arguments as one line. The file is
// named in QVADB_RECORD, which the bridge processes inherit; it lies outside the bridge folder so
// that the folder can be removed. The runs are told to exit with status 0 unless a test says
// otherwise.
class BridgeCalls {
public:
    BridgeCalls() : path_(tempDir() + "qv-adb-calls.txt"), record_(path_) {
        clear();
        ::SetEnvironmentVariableA("QVADB_RECORD", path_.c_str());
        ::SetEnvironmentVariableA("QVADB_STATUS", "0");
    }
    ~BridgeCalls() {
        ::SetEnvironmentVariableA("QVADB_RECORD", nullptr);
        ::SetEnvironmentVariableA("QVADB_STATUS", nullptr);
        ::DeleteFileA(path_.c_str());
    }
    BridgeCalls(const BridgeCalls&) = delete;
    BridgeCalls& operator=(const BridgeCalls&) = delete;

    // The exit status of the following bridge runs (nullopt: 0).
    void exitWith(std::optional<long long> status) {
        ::SetEnvironmentVariableA("QVADB_STATUS", std::to_string(status.value_or(0)).c_str());
    }
    // The following bridge runs are told nothing, as in a host's process: no record, no status.
    void untold() {
        ::SetEnvironmentVariableA("QVADB_RECORD", nullptr);
        ::SetEnvironmentVariableA("QVADB_STATUS", nullptr);
    }
    // The arguments of every run since the start or the last clear(), one line each.
    std::vector<std::string> lines() const { return record_.lines(); }
    void clear() {
        ::DeleteFileA(path_.c_str());
        record_.mark();
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    qvhost::LogReader record_;  // reads the lines of any file, from its mark on
};

// Whether `wanted` appear among `messages` in this order (other messages may come between).
inline ::testing::AssertionResult inOrder(const std::vector<std::string>& messages,
                                          const std::vector<std::string>& wanted) {
    std::size_t next = 0;
    for (const std::string& m : messages) {
        if (next < wanted.size() && m == wanted[next]) ++next;
    }
    if (next == wanted.size()) return ::testing::AssertionSuccess();
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    failure << "missing \"" << wanted[next] << "\" (in order) among:";
    for (const std::string& m : messages) failure << "\n  " << m;
    return failure;
}

// A pointer as the Windows log writes it: 16 upper-case hexadecimal digits.
inline std::string hex16(const void* p) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p)));
    return text;
}

// The entry line of a component member in the Windows form.
inline std::string entry(const std::string& member, const std::string& values = "") {
    return "class CAddInNative->CAddInNative::" + member + values;
}

// Loads the DLL through the test host for each test, with the stand-in bridge recording its runs;
// components made with make() are destroyed through DestroyObject before the library is unloaded.
// Each test starts and ends without a bridge folder.
class DllTest : public ::testing::Test {
protected:
    void SetUp() override {
        removeBridgeFolder();
        ASSERT_TRUE(library.load(addInPath())) << library.error();
        log.mark();
    }
    void TearDown() override {
        components.clear();
        library.unload();
        removeBridgeFolder();
    }

    // A component created and set up as the host does (locale "en_US": English error texts).
    qvhost::Component& make() {
        components.push_back(std::make_unique<qvhost::Component>(library, &memory, &connection));
        qvhost::Component& c = *components.back();
        qvhost::HostSetup setup;
        setup.locale = u"en_US";
        EXPECT_TRUE(c.start(setup));
        return c;
    }

    // CallAsFunc of a method by its English name with text parameters; the result in `result`.
    bool call(qvhost::Component& c, const char* method, qvhost::Params& params, tVariant& result) {
        const long num = c.findMethod(std::string_view(method));
        EXPECT_GE(num, 0) << method;
        params.resize(static_cast<std::size_t>(c.nParams(num)));
        result = qvhost::emptyVariant();
        return c.callAsFunc(num, result, params);
    }
    // A method whose variant result is a boolean: that boolean (false when the call failed).
    bool callBool(qvhost::Component& c, const char* method, qvhost::Params params = qvhost::Params()) {
        tVariant result = qvhost::emptyVariant();
        return call(c, method, params, result) && qvhost::boolOf(result);
    }
    // SetParameter("Address", address): its CallAsFunc answer.
    bool setAddress(qvhost::Component& c, const char* address) {
        qvhost::Params params{qvhost::Variant::text(std::string_view("Address")),
                              qvhost::Variant::text(std::string_view(address))};
        tVariant result = qvhost::emptyVariant();
        return call(c, "SetParameter", params, result);
    }

    BridgeCalls bridge;  // first made, last gone: every bridge run of a test is recorded
    qvhost::Library library;
    qvhost::MemoryManager memory;
    qvhost::Connection connection;
    qvhost::LogReader log;
    std::vector<std::unique_ptr<qvhost::Component>> components;
};

}  // namespace wintest
