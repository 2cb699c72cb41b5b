// The library the integration tests load: the file that QV_ADDIN_LIBRARY names when it is set
// (the test command points it at the stripped release library in dist/), otherwise the library of
// this build (QV_ADDIN_PATH).
#pragma once

#include <cstdlib>
#include <string>

#ifndef QV_ADDIN_PATH
#error "QV_ADDIN_PATH names the built library"
#endif

namespace qvtest {

inline std::string addInLibrary() {
    const char* chosen = std::getenv("QV_ADDIN_LIBRARY");
    return chosen != nullptr && *chosen != '\0' ? std::string(chosen) : std::string(QV_ADDIN_PATH);
}

}  // namespace qvtest
