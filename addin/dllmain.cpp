// Load and unload hooks of the Linux library (the Windows library writes the same lines from its
// DLL entry point).
#include "AddInNative.h"

#if !defined(_WIN32)
#if defined(QV_OWN_CXX_RUNTIME)
// The library carries its own copy of the C++ runtime, whose exception-handling pool is given back
// only through this call.
namespace __gnu_cxx {
void __freeres();
}
#endif

namespace {

constexpr const char kLoaded[] = ">>>>>>>>>>>>>>library loaded, ver:";
constexpr const char kBuild[] = QV_VERSION_TEXT ", date : " __DATE__ " " __TIME__ "-----------";

__attribute__((constructor)) void start() {
    try {
        LogToFile::log(kLoaded, kBuild);
    } catch (...) {
    }
}

// The unload hook runs last of everything the library runs when it is unloaded or the process
// ends.  The library's static destructors, those of the linked-in C++ runtime among them, are run
// through __cxa_finalize from the start-up files' own unprioritised finalisation entry, which comes
// after every other unprioritised hook and before every prioritised one (at the process's end they
// have run even earlier, from exit).  This hook is prioritised, so the runtime's pool is given back
// only when nothing of the library that could use it is left to run.  Nothing of the hook itself
// relies on an object with a destructor.
__attribute__((destructor(101))) void finish() {
    try {
        LogToFile::log("<<<<<<<<<<<<<library unloaded", "-----------");
    } catch (...) {
    }
#if defined(QV_OWN_CXX_RUNTIME)
    // Without the call every unload would leave the runtime's pool behind in the host's process.
    __gnu_cxx::__freeres();
#endif
}

}  // namespace
#endif
