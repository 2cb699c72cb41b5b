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

__attribute__((destructor)) void finish() {
    try {
        LogToFile::log("<<<<<<<<<<<<<library unloaded", "-----------");
    } catch (...) {
    }
#if defined(QV_OWN_CXX_RUNTIME)
    // Nothing of the library runs after this hook: without the call every unload would leave the
    // runtime's pool behind in the host's process.
    __gnu_cxx::__freeres();
#endif
}

}  // namespace
#endif
