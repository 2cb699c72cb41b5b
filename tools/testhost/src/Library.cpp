/*
 * Loads a shared library by path with the platform loader and resolves four named exports into
 * function-pointer members. A load fails if the file won't open or any of the four is absent,
 * leaves nothing loaded, and keeps the reason in error_. unload releases the handle and clears the
 * pointers. The destructor and each new load call unload first, so one Library holds at most one
 * module at a time.
 */
#include "qvhost/Library.h"

#include "Platform.h"
#if !defined(_WIN32)
#include <dlfcn.h>
#endif

namespace qvhost {
namespace {

#if defined(_WIN32)
// Turns the calling thread's last error into "error N: text", with the system text's trailing line
// breaks removed.
std::string systemError() {
    const DWORD code = ::GetLastError();
    char* text = nullptr;
    const DWORD n = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    // FormatMessageA answers the number of characters it wrote, which bounds the copy. When the
    // call fails, n is 0, the message stays empty and the result is just "error N".
    std::string message = n && text ? std::string(text, n) : std::string();
    if (text) ::LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
        message.pop_back();
    }
    return "error " + std::to_string(code) + (message.empty() ? "" : ": " + message);
}
#endif

// Casts a looked-up symbol address to the function pointer type expected for that export.
template <class Fn>
Fn as(void* symbol) {
    return reinterpret_cast<Fn>(symbol);
}

}  // namespace

Library::~Library() { unload(); }

bool Library::load(const std::string& path) {
    // Releasing first means a failed load never leaves an earlier module behind.
    unload();
    error_.clear();
    path_ = path;
#if defined(_WIN32)
    std::string file = path;
    // A bare name becomes a path in the current directory: "addin.dll" turns into ".\\addin.dll".
    // Names holding a slash, backslash or drive colon are left as given.
    if (file.find_first_of("\\/:") == std::string::npos) file = ".\\" + file;
    handle_ = reinterpret_cast<void*>(::LoadLibraryA(file.c_str()));
    if (!handle_) {
        error_ = "cannot load " + path + ": " + systemError();
        return false;
    }
#else
    std::string file = path;
    if (file.find('/') == std::string::npos) file = "./" + file;
    // RTLD_NOW resolves every undefined symbol now, so a missing dependency fails here rather than
    // at a first call. RTLD_LOCAL keeps the module's symbols out of lookups made for libraries
    // loaded later.
    handle_ = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* why = ::dlerror();
        error_ = "cannot load " + path + ": " + (why ? why : "unknown error");
        return false;
    }
#endif
    GetClassNames = as<GetClassNamesFn>(symbol("GetClassNames"));
    GetClassObject = as<GetClassObjectFn>(symbol("GetClassObject"));
    DestroyObject = as<DestroyObjectFn>(symbol("DestroyObject"));
    SetPlatformCapabilities = as<SetPlatformCapabilitiesFn>(symbol("SetPlatformCapabilities"));
    // The names of all absent exports are collected, space-separated, so one message lists them
    // all, e.g. " DestroyObject SetPlatformCapabilities".
    std::string missing;
    if (!GetClassNames) missing += " GetClassNames";
    if (!GetClassObject) missing += " GetClassObject";
    if (!DestroyObject) missing += " DestroyObject";
    if (!SetPlatformCapabilities) missing += " SetPlatformCapabilities";
    if (!missing.empty()) {
        // Releases the module and the pointers already resolved, so a Library that reports failure
        // holds nothing.
        unload();
        error_ = path + " does not export:" + missing;
        return false;
    }
    return true;
}

void Library::unload() {
    if (handle_) {
#if defined(_WIN32)
        ::FreeLibrary(reinterpret_cast<HMODULE>(handle_));
#else
        ::dlclose(handle_);
#endif
        handle_ = nullptr;
    }
    GetClassNames = nullptr;
    GetClassObject = nullptr;
    DestroyObject = nullptr;
    SetPlatformCapabilities = nullptr;
}

// Looks up an export by name in the loaded module. It answers nullptr when nothing is loaded or
// the name isn't exported.
void* Library::symbol(const char* name) const {
    if (!handle_) return nullptr;
#if defined(_WIN32)
    return reinterpret_cast<void*>(::GetProcAddress(reinterpret_cast<HMODULE>(handle_), name));
#else
    return ::dlsym(handle_, name);
#endif
}

}  // namespace qvhost
