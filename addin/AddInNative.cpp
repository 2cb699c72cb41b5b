// The component object: construction and destruction, the host's set-up calls (Init,
// setMemManager, GetInfo, Done), registration and properties, and the two call entries with the
// guard that keeps every exception away from the host.  The method table, the error texts, the
// device link, the terminal protocol and the driver methods each have a file of their own.
#include "AddInNative.h"

#include "ComponentInternal.h"

CAddInNative::CAddInNative()
    : memManager(nullptr),
      connection(nullptr),
      sock(),
      lastError(0),
      address(),
      adbFolder(),
      uploadStarted(0),
      doneFlag(0) {
    LOG_ENTRY();
#if defined(_WIN32)
    // On Windows the bridge folder is prepared here and its path kept in adbFolder, which open and
    // Done pass to each bridge command; elsewhere adbFolder stays empty.
    prepareBridgeFolder(adbFolder);
#endif
}

CAddInNative::~CAddInNative() {
    LOG_ENTRY();
    // Done runs again through the guard so no exception leaves the destructor; when the host
    // already called Done, doneFlag makes this second run only log.
    guarded(0, [&] {
        Done();
        return 0;
    });
    memManager = nullptr;
    connection = nullptr;
}

#if defined(_WIN32)
void* ADDIN_API CAddInNative::deletingDestructor(unsigned int flags) {
    // Bit 0 of flags chooses between destroying and freeing the object and only running its
    // destructor; either way the same pointer is returned.
    if (flags & 1u) {
        delete this;
    } else {
        this->~CAddInNative();
    }
    return this;
}
#endif

// ---- IInitDoneBase --------------------------------------------------------------------------

bool ADDIN_API CAddInNative::Init(void* pConnection) {
    LOG_ENTRY();
    return guarded(true, [&] {
        // Kept for resetStatusLine, which casts it to the host's base interface and does nothing
        // while it is still null.
        connection = pConnection;
        return true;
    });
}

bool ADDIN_API CAddInNative::setMemManager(void* mem) {
    LOG_ENTRY(",", mem);
    return guarded(true, [&] {
        // The texts handed to the host here, method names and outputs alike, are packed into
        // blocks from this manager, and releaseTextResult gives them back through it.
        memManager = static_cast<IMemoryManager*>(mem);
        return true;
    });
}

long ADDIN_API CAddInNative::GetInfo() {
    LOG_ENTRY();
    return guarded(2000L, [&] {
        return 2000L;
    });
}

void ADDIN_API CAddInNative::Done() {
    LOG_ENTRY();
    guarded(0, [&] {
        // A second call, from the host or from the destructor, only logs, so the socket and the
        // bridge are shut down once.
        if (doneFlag.load() != 0) {
            LogToFile::log("already done");
            return 0;
        }
        doneFlag.store(1);
        // The socket is closed before the bridge server is killed, and on Windows the folder
        // holding the bridge is removed last, after its final command.
        close();
        ExecADB(adbFolder, "kill-server");
#if defined(_WIN32)
        removeBridgeFolder(adbFolder);
#endif
        return 0;
    });
}

// ---- ILanguageExtenderBase: registration and properties ----------------------------------------

bool ADDIN_API CAddInNative::RegisterExtensionAs(WCHAR_T** name) {
    LOG_ENTRY();
    return guarded(true, [&] {
        // The class-name text is packed into a host block, and the pointer goes out through name
        // only when the host gave one.
        WCHAR_T* block = U16String(g_kClassNames).pack(memManager);
        if (name != nullptr) {
            *name = block;
        }
        return true;
    });
}

long ADDIN_API CAddInNative::GetNProps() {
    LOG_ENTRY();
    // No properties are offered: the count is zero, FindProp answers -1 for every name, and the
    // property calls below answer null or false for any number.
    return guarded(0L, [&] {
        return 0L;
    });
}

long ADDIN_API CAddInNative::FindProp(const WCHAR_T* name) {
    LOG_ENTRY(",", U16String(name));
    return guarded(-1L, [&] {
        return -1L;
    });
}

const WCHAR_T* ADDIN_API CAddInNative::GetPropName(long, long) {
    LOG_ENTRY();
    return guarded(static_cast<const WCHAR_T*>(nullptr), [&] {
        return static_cast<const WCHAR_T*>(nullptr);
    });
}

bool ADDIN_API CAddInNative::GetPropVal(const long, tVariant*) {
    LOG_ENTRY();
    return guarded(false, [&] {
        return false;
    });
}

bool ADDIN_API CAddInNative::SetPropVal(const long, tVariant*) {
    LOG_ENTRY();
    return guarded(false, [&] {
        return false;
    });
}

bool ADDIN_API CAddInNative::IsPropReadable(const long) {
    LOG_ENTRY();
    return guarded(false, [&] {
        return false;
    });
}

bool ADDIN_API CAddInNative::IsPropWritable(const long) {
    LOG_ENTRY();
    return guarded(false, [&] {
        return false;
    });
}

// ---- ILanguageExtenderBase: calls ----------------------------------------------------------------

bool ADDIN_API CAddInNative::CallAsProc(const long num, tVariant* params, const long count) {
    LOG_ENTRY();
    return guarded(false, [&] {
        // A procedure has nowhere to put a result, so a local one is filled and any text block in
        // it goes back to the host at once.
        tVariant result{};
        const bool done = CallAsFunc(num, &result, params, count);
        releaseTextResult(result);
        return done;
    });
}

bool ADDIN_API CAddInNative::CallAsFunc(const long num, tVariant* result, tVariant* params,
                                        const long count) {
    const char* const function = __func__;
    LOG_ENTRY(" start");
    return guarded(false, [&] {
        // An out-of-range number is logged under a placeholder name, since englishMethodName
        // itself does not check the range.
        const char* name = inTable(num) ? englishMethodName(num) : "(no such method)";
        LogToFile::log(LogToFile::functionName(typeid(*this), function), ", name:", name,
                       ", lMethodNum: ", num);
        tVariant ownResult{};
        // A null result from the host is replaced by a local variant, so the methods below can
        // always write to it.
        if (result == nullptr) {
            result = &ownResult;
        }
        // True is the default answer: a method that only fills its outputs, such as GetParameters,
        // leaves it so.
        setBool(result, true);
        const bool done = callMethod(num, result, params, count);
        if (result == &ownResult) {
            releaseTextResult(ownResult);
        }
        // A false from callMethod reaches the host as a failed call; a method can instead return
        // true with a false result, which the host reads as an answer.
        if (!done) {
            return false;
        }
        LogToFile::log("End CAllAsFunc ", name);
        return true;
    });
}
