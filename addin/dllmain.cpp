// Load and unload hooks of the Linux library (the Windows library writes the same lines from its
// DLL entry point).
#include "AddInNative.h"

#if !defined(_WIN32)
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
}

}  // namespace
#endif
