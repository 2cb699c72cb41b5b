// The add-in library loaded by path at run time, with its four exported functions.
#pragma once

#include <string>

#include "HostInterface.h"

namespace qvhost {

class Library {
public:
    Library() = default;
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    ~Library();

    // Loads the library and resolves the four exports.  False, with error() telling why, when the
    // file cannot be loaded or any export is missing (the library is then unloaded again).  A
    // path without a directory part is taken relative to the working directory, not searched.
    // A library already loaded is unloaded first.
    bool load(const std::string& path);
    // Unloads the library (nothing when none is loaded) and clears the four pointers.
    void unload();
    bool loaded() const { return handle_ != nullptr; }
    const std::string& error() const { return error_; }
    const std::string& path() const { return path_; }
    // Any exported name, or null.
    void* symbol(const char* name) const;

    // The exports, null while nothing is loaded.
    GetClassNamesFn GetClassNames = nullptr;
    GetClassObjectFn GetClassObject = nullptr;
    DestroyObjectFn DestroyObject = nullptr;
    SetPlatformCapabilitiesFn SetPlatformCapabilities = nullptr;

private:
    void* handle_ = nullptr;
    std::string error_;
    std::string path_;
};

}  // namespace qvhost
