// The unload hook is the last of the library's code to run when it is unloaded: the library's
// static destructors, those of its own copy of the C++ runtime among them, have all run before it
// writes its line and gives the runtime's exception pool back.
//
// This program stands between the libraries and the C library's __cxa_finalize, through which a
// shared library's static destructors run, and notes how long the log file was at each call, so
// the test can tell whether the unload line came after them.
#include <dlfcn.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "LifecycleSupport.h"

namespace {

bool g_watching = false;
std::vector<std::uintmax_t> g_logSizeAtFinalize;

std::uintmax_t logSize() {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(qvhost::logFilePath(), error);
    return error ? 0 : size;
}

}  // namespace

// Exported from this program (ENABLE_EXPORTS), so a library's own finalisation reaches it first.
extern "C" __attribute__((visibility("default"))) void __cxa_finalize(void* dso) {
    using Finalize = void (*)(void*);
    static const Finalize next = reinterpret_cast<Finalize>(::dlsym(RTLD_NEXT, "__cxa_finalize"));
    if (g_watching) {
        g_logSizeAtFinalize.push_back(logSize());
    }
    if (next != nullptr) {
        next(dso);
    }
}

namespace lifecycle {
namespace {

constexpr char kUnloaded[] = "<<<<<<<<<<<<<library unloaded-----------";

TEST(LifecycleUnloadOrder, TheUnloadLineComesAfterTheStaticDestructorsOfEveryLoad) {
    FakeBridge bridge;
    for (int round = 0; round < 3; ++round) {
        qvhost::Library library;
        ASSERT_TRUE(library.load(qvtest::addInLibrary())) << library.error();
        {
            // Something for the runtime to tidy: an object made and destroyed as the host does.
            qvhost::Component component(library, nullptr, nullptr);
            ASSERT_TRUE(component.create()) << "round " << round;
        }
        qvhost::LogReader log;
        const std::uintmax_t markAt = logSize();
        g_logSizeAtFinalize.clear();
        g_watching = true;
        library.unload();
        g_watching = false;

        ASSERT_FALSE(g_logSizeAtFinalize.empty())
            << "the library's static destructors did not run through __cxa_finalize";
        const std::string written = log.raw();
        const size_t at = written.find(kUnloaded);
        ASSERT_NE(at, std::string::npos) << written;
        // The line is written whole: its text lies past the file's length at the last finalisation
        // exactly when the line was written after it.  The file is far below its limit, so it was
        // not emptied in between.
        EXPECT_GE(markAt + at, g_logSizeAtFinalize.back())
            << "the unload line was written before the static destructors ran (round " << round
            << ")";
    }
}

}  // namespace
}  // namespace lifecycle
