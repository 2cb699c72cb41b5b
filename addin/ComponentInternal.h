// What the component's implementation files share and the host never sees: the method numbers,
// the request and reply codes of the terminal protocol, the error-text lookup, the bridge command
// and the guard that keeps exceptions away from the host.
#pragma once

#include <cstdint>
#include <string>

#include "Common.h"
#include "HostInterface.h"

// ---- Method table (MethodTable.cpp) ------------------------------------------------------------

constexpr long kMethodCount = 14;

enum MethodNum : long {
    eMethGetVersion = 0,
    eMethGetDescription,
    eMethGetLastError,
    eMethGetParameters,
    eMethSetParameter,
    eMethOpen,
    eMethClose,
    eMethDeviceTest,
    eMethGetAdditionalActions,
    eMethDoAdditionalAction,
    eMethUploadTable,
    eMethDownloadTable,
    eMethDownloadTableEx,
    eMethClearTable,
};

inline bool inTable(long num) { return num >= 0 && num < kMethodCount; }

// The English name of a method number of the table.
const char* englishMethodName(long num);

// ---- Error texts (ErrorTexts.cpp) --------------------------------------------------------------

// The text of an error code in the current table; an unlisted code reads "unknown error <code>".
const char* getErrDesc(int32_t code);

// ---- Terminal protocol (TerminalProtocol.cpp) --------------------------------------------------

// Request codes.
enum : uint8_t {
    CMD_UPLOAD_REGULAR = 0x10,
    CMD_UPLOAD_FIRST = 0x11,
    CMD_UPLOAD_LAST = 0x12,
    CMD_UPLOAD_SINGLE = 0x13,
    CMD_DEVICE_TEST = 0x20,
    CMD_CLEAR_TABLE = 0x40,
    CMD_DOWNLOAD_TABLE = 0x80,
};
// Reply codes beside the echo of the request.
enum : uint8_t {
    CMD_ERROR = 0x08,
    CMD_WAIT = 0x54,
};

// ---- Device link (DeviceLink.cpp; windows/Bridge.cpp on Windows) -------------------------------

// Runs one command line of the Android Debug Bridge; true when it ended with status 0.
bool ExecADB(const std::string& folder, const std::string& arguments);

#if defined(_WIN32)
// The bridge folder in the user's temporary directory, with the embedded bridge files
// (windows/Bridge.cpp).
void prepareBridgeFolder(std::string& adbFolder);
void removeBridgeFolder(const std::string& adbFolder);
#endif

// ---- Host calls (AddInNative.cpp and the files above) ------------------------------------------

inline void setBool(tVariant* v, bool value) {
    v->vt = VTYPE_BOOL;
    v->bVal = value;
}

// No exception may reach the host: every entry from the host runs its body through this.
template <class R, class F>
R guarded(R fallback, F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        try {
            LogToFile::log("ERROR, unexpected failure in a host call");
        } catch (...) {
        }
        return fallback;
    }
}
