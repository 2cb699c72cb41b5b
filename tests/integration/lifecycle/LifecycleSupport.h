// Shared pieces of the lifecycle tests: the built library loaded through the test host, the
// stand-in bridge program first on the search path, and the forms the log writes.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "AddInLibrary.h"
#include "qvhost/TestHost.h"

#ifndef QV_ADDIN_PATH
#error "QV_ADDIN_PATH names the built library"
#endif
#ifndef QV_FAKEADB_DIR
#error "QV_FAKEADB_DIR names the folder of the stand-in bridge program"
#endif

namespace lifecycle {

// The type name every entry line of the component begins with (Linux run-time type name).
inline const std::string kType = "12CAddInNative";

// The entry line of a component operation, behind the timestamp: "12CAddInNative->Init" + rest.
inline std::string entry(const std::string& operation, const std::string& rest = "") {
    return kType + "->" + operation + rest;
}

// A pointer as the Linux log writes it: "0x" and lower-case hexadecimal, null as "0".
inline std::string ptr(const void* p) {
    if (p == nullptr) return "0";
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p)));
    return text;
}

// The entry line of setMemManager with the pointer it was given.
inline std::string setMemManagerEntry(const void* p) {
    std::string rest(1, ',');
    rest.append(ptr(p));
    return entry("setMemManager", rest);
}

// The bridge program the library runs is the stand-in: it records its arguments, one line per
// run, in a file of this process, and is told to exit with status 0.
class FakeBridge {
public:
    FakeBridge() {
        record_ = (std::filesystem::temp_directory_path() /
                   ("qv_lifecycle_adb_" + std::to_string(::getpid()) + ".calls"))
                      .string();
        const std::string folder = QV_FAKEADB_DIR;
        const char* old = std::getenv("PATH");
        const std::string path = old != nullptr ? std::string(old) : std::string();
        if (path.rfind(folder + ":", 0) != 0) {
            ::setenv("PATH", (folder + ":" + path).c_str(), 1);
        }
        ::setenv("QVADB_RECORD", record_.c_str(), 1);
        ::setenv("QVADB_STATUS", "0", 1);
        clear();
    }
    ~FakeBridge() {
        std::error_code ignored;
        std::filesystem::remove(record_, ignored);
    }
    FakeBridge(const FakeBridge&) = delete;
    FakeBridge& operator=(const FakeBridge&) = delete;

    // The argument lines of every run since the last clear.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::ifstream in(record_);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    void clear() {
        std::error_code ignored;
        std::filesystem::remove(record_, ignored);
    }

private:
    std::string record_;
};

// Numbers of the driver methods these tests call.
enum : long {
    kGetVersion = 0,
    kGetLastError = 2,
    kSetParameter = 4,
    kOpen = 5,
    kClose = 6,
    kClearTable = 13
};

// The code GetLastError answered and the text it handed over in its parameter.
struct LastError {
    int64_t code = 0;
    std::string text;
    bool operator==(const LastError&) const = default;
};

inline void PrintTo(const LastError& e, std::ostream* os) {
    *os << e.code << " \"" << e.text << "\"";
}

inline LastError readLastError(qvhost::Component& c) {
    qvhost::Params params(1);
    tVariant result = qvhost::emptyVariant();
    EXPECT_TRUE(c.callAsFunc(kGetLastError, result, params));
    EXPECT_EQ(qvhost::typeOf(result), VTYPE_I8);
    EXPECT_EQ(qvhost::typeOf(params[0]), VTYPE_PWSTR);
    return LastError{qvhost::int64Of(result), qvhost::utf8(qvhost::textOf(params[0]))};
}

// A test with the library loaded and a mark set in the log after its load line.  Components made
// through make() are destroyed (through DestroyObject) before the library is unloaded.
class AddInTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(library.load(qvtest::addInLibrary())) << library.error();
        bridge.clear();
        log.mark();
    }

    void TearDown() override {
        components.clear();
        library.unload();
    }

    // A new object created through GetClassObject, not yet set up.
    qvhost::Component& make(qvhost::MemoryManager* mm = nullptr,
                            qvhost::Connection* conn = nullptr) {
        components.push_back(std::make_unique<qvhost::Component>(library, mm ? mm : &memory,
                                                                 conn ? conn : &connection));
        qvhost::Component& c = *components.back();
        EXPECT_TRUE(c.create());
        return c;
    }

    // A new object after Init and setMemManager (no SetLocale).
    qvhost::Component& makeReady() {
        qvhost::Component& c = make();
        qvhost::HostSetup setup;
        setup.steps = {qvhost::Step::Init, qvhost::Step::SetMemManager};
        EXPECT_TRUE(c.setUp(setup));
        return c;
    }

    FakeBridge bridge;
    qvhost::Library library;
    qvhost::MemoryManager memory;
    qvhost::Connection connection;
    qvhost::LogReader log;
    std::vector<std::unique_ptr<qvhost::Component>> components;
};

}  // namespace lifecycle
