// The four functions the host looks up after loading the library.
#include <new>

#include "AddInNative.h"

#if defined(_WIN32)
#define QV_EXPORT __declspec(dllexport)
#else
#define QV_EXPORT __attribute__((visibility("default")))
#endif

namespace {
// The class-name list holds a single name, and GetClassNames hands it out through g_kClassNames.
const WCHAR_T kClassNamesText[] = u"QVExchange";
}
const WCHAR_T* const g_kClassNames = kClassNamesText;

extern "C" {

QV_EXPORT const WCHAR_T* GetClassNames() {
    try {
        LogToFile::log("GetClassNames");
    } catch (...) {
    }
    return g_kClassNames;
}

// A new CAddInNative is made only while *pInterface is still null; a slot that already holds an
// object is left as it is and 0 returned. wsName is logged but not compared, so any name gets the
// same class.
QV_EXPORT long GetClassObject(const WCHAR_T* wsName, IComponentBase** pInterface) {
    try {
        IComponentBase* const held = *pInterface;
        LogToFile::log("GetClassObject", ", wsName:", U16String(wsName), ", pInterface=",
                       pInterface, ", *pInterface=", held);
        if (*pInterface != nullptr) {
            return 0;
        }
        IComponentBase* const object = new CAddInNative;
        *pInterface = object;
        LogToFile::log("GetClassObject", ", return: ", object);
        return 1;
    } catch (...) {
        try {
            LogToFile::log("GetClassObject", ", ERROR, no memory for the component");
        } catch (...) {
        }
        return 0;
    }
}

// An empty slot gives -1. Otherwise the object is deleted and the slot nulled, so a second call
// sees -1 rather than deleting twice.
QV_EXPORT long DestroyObject(IComponentBase** pIntf) {
    try {
        LogToFile::log("DestroyObject", "*pIntf=", *pIntf);
    } catch (...) {
    }
    if (*pIntf == nullptr) {
        return -1;
    }
#if defined(_WIN32)
    // The host's destructor slot, reached through the first interface, as the host itself would.
    static_cast<IInitDoneBase*>(*pIntf)->deletingDestructor(1);
#else
    delete *pIntf;
#endif
    *pIntf = nullptr;
    return 0;
}

// Whatever capabilities the host offers, the component answers with eAppCapabilities1.
QV_EXPORT AppCapabilities SetPlatformCapabilities(const AppCapabilities capabilities) {
    try {
        LogToFile::log("SetPlatformCapabilities", ", capabilities=", capabilities);
    } catch (...) {
    }
    return eAppCapabilities1;
}

}  // extern "C"
