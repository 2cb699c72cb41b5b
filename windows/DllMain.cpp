// The entry point of the Windows library: keeps the module handle for the resources and writes the
// load and unload lines.
#include "AddInNative.h"
#include "Bridge.h"

HMODULE g_hModule = nullptr;

namespace {

constexpr const char kLoaded[] = ">>>>>>>>>>>>>>library loaded, ver:";
constexpr const char kBuild[] = QV_VERSION_TEXT ", date : " __DATE__ " " __TIME__ "-----------";

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE hModule, DWORD reason, LPVOID /*reserved*/) {
    g_hModule = hModule;
    try {
        if (reason == DLL_PROCESS_ATTACH) {
            LogToFile::log(kLoaded, kBuild);
        } else if (reason == DLL_PROCESS_DETACH) {
            LogToFile::log("<<<<<<<<<<<<<library unloaded", "-----------");
        }
    } catch (...) {
    }
    return TRUE;
}
