// Declarations of the 1C:Enterprise Native API as the host process sees it: the variant record,
// the host's memory manager and connection object, and the three interfaces a component implements.
// Written from the binary facts of the host; the asserts below pin every size and offset the host
// relies on, for the platform being built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#if defined(_WIN32)
#define ADDIN_API __stdcall
#else
#define ADDIN_API
#endif

// One host text unit: UTF-16 in machine byte order.  The platform spells it uint16_t on Linux and
// wchar_t on Windows; char16_t has the same size and representation on both.
using WCHAR_T = char16_t;
static_assert(sizeof(WCHAR_T) == 2, "host text unit is 16 bits");

struct HostGuid {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
static_assert(sizeof(HostGuid) == 16 && alignof(HostGuid) == 4, "GUID layout");

// Type codes of the variant record.
enum HostVariantType : uint16_t {
    VTYPE_EMPTY = 0,
    VTYPE_NULL = 1,
    VTYPE_I2 = 2,
    VTYPE_I4 = 3,
    VTYPE_R4 = 4,
    VTYPE_R8 = 5,
    VTYPE_DATE = 6,
    VTYPE_TM = 7,
    VTYPE_PSTR = 8,
    VTYPE_INTERFACE = 9,
    VTYPE_ERROR = 10,
    VTYPE_BOOL = 11,
    VTYPE_VARIANT = 12,
    VTYPE_I1 = 13,
    VTYPE_UI1 = 14,
    VTYPE_UI2 = 15,
    VTYPE_UI4 = 16,
    VTYPE_I8 = 17,
    VTYPE_UI8 = 18,
    VTYPE_INT = 19,
    VTYPE_UINT = 20,
    VTYPE_HRESULT = 21,
    VTYPE_PWSTR = 22,
    VTYPE_BLOB = 23,
    VTYPE_CLSID = 24,
};

struct _tVariant {
    union {
        int8_t i8Val;
        int16_t shortVal;
        int32_t lVal;
        int intVal;
        unsigned int uintVal;
        int64_t llVal;
        uint8_t ui8Val;
        uint16_t ushortVal;
        uint32_t ulVal;
        uint64_t ullVal;
        int32_t errCode;
        float fltVal;
        double dblVal;
        bool bVal;
        char chVal;
        HostGuid IDVal;
        _tVariant* pvarVal;
        struct tm tmVal;
        struct {
            void* pInterfaceVal;
            HostGuid InterfaceID;
        };
        struct {
            char* pstrVal;
            uint32_t strLen;
        };
        struct {
            WCHAR_T* pwstrVal;
            uint32_t wstrLen;
        };
    };
    uint32_t cbElements;
    uint16_t vt;
};
using tVariant = _tVariant;

#if defined(_WIN32)
static_assert(sizeof(struct tm) == 36, "Windows struct tm");
static_assert(offsetof(_tVariant, cbElements) == 40, "variant: cbElements");
static_assert(offsetof(_tVariant, vt) == 44, "variant: vt");
static_assert(sizeof(_tVariant) == 48, "variant size");
#else
static_assert(sizeof(struct tm) == 56, "glibc struct tm");
static_assert(offsetof(_tVariant, cbElements) == 56, "variant: cbElements");
static_assert(offsetof(_tVariant, vt) == 60, "variant: vt");
static_assert(sizeof(_tVariant) == 64, "variant size");
#endif
static_assert(offsetof(_tVariant, bVal) == 0 && offsetof(_tVariant, llVal) == 0 &&
                  offsetof(_tVariant, lVal) == 0 && offsetof(_tVariant, dblVal) == 0,
              "variant: scalar members at 0");
static_assert(offsetof(_tVariant, pwstrVal) == 0 && offsetof(_tVariant, wstrLen) == 8,
              "variant: wide text");
static_assert(offsetof(_tVariant, pstrVal) == 0 && offsetof(_tVariant, strLen) == 8,
              "variant: narrow text");
static_assert(offsetof(_tVariant, pInterfaceVal) == 0 && offsetof(_tVariant, InterfaceID) == 8,
              "variant: interface");

// The first slot of every interface.  The Linux host (GCC, Itanium ABI) has a virtual destructor
// there, which takes two slots.  The Windows host is built with Microsoft's compiler, which gives a
// virtual destructor one slot: a deleting destructor void* (unsigned flags) that destroys the
// object, frees it when bit 0 of flags is set and returns this.  mingw-w64's g++ would give an
// ordinary virtual destructor two slots there too, so the Windows build declares that one slot
// explicitly instead.
#if defined(_WIN32)
#define HOST_INTERFACE_FIRST_SLOT(Name) \
public:                                  \
    virtual void* ADDIN_API deletingDestructor(unsigned int flags) = 0;
#define HOST_FIRST_OPERATION_SLOT 1
#else
#define HOST_INTERFACE_FIRST_SLOT(Name) \
public:                                  \
    virtual ~Name() {}
#define HOST_FIRST_OPERATION_SLOT 2
#endif

class IMemoryManager {
    HOST_INTERFACE_FIRST_SLOT(IMemoryManager)
    virtual bool ADDIN_API AllocMemory(void** pMemory, unsigned long ulCountByte) = 0;
    virtual void ADDIN_API FreeMemory(void** pMemory) = 0;
};

// The host's connection object handed to Init.
class IAddInDefBase {
    HOST_INTERFACE_FIRST_SLOT(IAddInDefBase)
    virtual bool ADDIN_API AddError(unsigned short wcode, const WCHAR_T* source,
                                    const WCHAR_T* descr, long scode) = 0;
    virtual bool ADDIN_API Read(WCHAR_T* propName, tVariant* value, long* errCode,
                                WCHAR_T** errDescriptor) = 0;
    virtual bool ADDIN_API Write(WCHAR_T* propName, tVariant* value) = 0;
    virtual bool ADDIN_API RegisterProfileAs(WCHAR_T* profileName) = 0;
    virtual bool ADDIN_API SetEventBufferDepth(long depth) = 0;
    virtual long ADDIN_API GetEventBufferDepth() = 0;
    virtual bool ADDIN_API ExternalEvent(WCHAR_T* source, WCHAR_T* message, WCHAR_T* data) = 0;
    virtual void ADDIN_API CleanEventBuffer() = 0;
    virtual bool ADDIN_API SetStatusLine(WCHAR_T* statusLine) = 0;
    virtual void ADDIN_API ResetStatusLine() = 0;
};

class IInitDoneBase {
    HOST_INTERFACE_FIRST_SLOT(IInitDoneBase)
    virtual bool ADDIN_API Init(void* connection) = 0;
    virtual bool ADDIN_API setMemManager(void* memoryManager) = 0;
    virtual long ADDIN_API GetInfo() = 0;
    virtual void ADDIN_API Done() = 0;
};

class ILanguageExtenderBase {
    HOST_INTERFACE_FIRST_SLOT(ILanguageExtenderBase)
    virtual bool ADDIN_API RegisterExtensionAs(WCHAR_T** name) = 0;
    virtual long ADDIN_API GetNProps() = 0;
    virtual long ADDIN_API FindProp(const WCHAR_T* name) = 0;
    virtual const WCHAR_T* ADDIN_API GetPropName(long num, long alias) = 0;
    virtual bool ADDIN_API GetPropVal(const long num, tVariant* value) = 0;
    virtual bool ADDIN_API SetPropVal(const long num, tVariant* value) = 0;
    virtual bool ADDIN_API IsPropReadable(const long num) = 0;
    virtual bool ADDIN_API IsPropWritable(const long num) = 0;
    virtual long ADDIN_API GetNMethods() = 0;
    virtual long ADDIN_API FindMethod(const WCHAR_T* name) = 0;
    virtual const WCHAR_T* ADDIN_API GetMethodName(const long num, const long alias) = 0;
    virtual long ADDIN_API GetNParams(const long num) = 0;
    virtual bool ADDIN_API GetParamDefValue(const long methodNum, const long paramNum,
                                            tVariant* value) = 0;
    virtual bool ADDIN_API HasRetVal(const long num) = 0;
    virtual bool ADDIN_API CallAsProc(const long num, tVariant* params, const long count) = 0;
    virtual bool ADDIN_API CallAsFunc(const long num, tVariant* result, tVariant* params,
                                      const long count) = 0;
};

class LocaleBase {
    HOST_INTERFACE_FIRST_SLOT(LocaleBase)
    virtual void ADDIN_API SetLocale(const WCHAR_T* locale) = 0;
};

// The host holds a component as IComponentBase* and reaches the other two interfaces by the
// ordinary base conversion, so the base order fixes their offsets (0, 8, 16) in the object.
class IComponentBase : public IInitDoneBase, public ILanguageExtenderBase, public LocaleBase {
#if !defined(_WIN32)
public:
    virtual ~IComponentBase() {}
#endif
};

enum AppCapabilities : int {
    eAppCapabilitiesInvalid = -1,
    eAppCapabilities1 = 1,
    eAppCapabilities2 = 2,
    eAppCapabilities3 = 3,
    eAppCapabilitiesLast = eAppCapabilities3,
};
static_assert(sizeof(AppCapabilities) == sizeof(int), "AppCapabilities is int-sized");

#if defined(_WIN32)
static_assert(sizeof(long) == 4, "Windows long is 32 bits");
#else
static_assert(sizeof(long) == 8, "Linux long is 64 bits");
#endif

// Slot numbers, counted from the start of each interface's vtable, as the host's compiled code
// indexes them.
namespace host_slots {
constexpr int kInit = HOST_FIRST_OPERATION_SLOT + 0;
constexpr int kSetMemManager = HOST_FIRST_OPERATION_SLOT + 1;
constexpr int kGetInfo = HOST_FIRST_OPERATION_SLOT + 2;
constexpr int kDone = HOST_FIRST_OPERATION_SLOT + 3;
constexpr int kRegisterExtensionAs = HOST_FIRST_OPERATION_SLOT + 0;
constexpr int kGetNMethods = HOST_FIRST_OPERATION_SLOT + 8;
constexpr int kFindMethod = HOST_FIRST_OPERATION_SLOT + 9;
constexpr int kCallAsProc = HOST_FIRST_OPERATION_SLOT + 14;
constexpr int kCallAsFunc = HOST_FIRST_OPERATION_SLOT + 15;
constexpr int kSetLocale = HOST_FIRST_OPERATION_SLOT + 0;
constexpr int kAllocMemory = HOST_FIRST_OPERATION_SLOT + 0;
constexpr int kResetStatusLine = HOST_FIRST_OPERATION_SLOT + 9;
}  // namespace host_slots

// The four functions the library exports with C linkage.
extern "C" {
typedef const WCHAR_T* (*GetClassNamesFn)();
typedef long (*GetClassObjectFn)(const WCHAR_T* name, IComponentBase** object);
typedef long (*DestroyObjectFn)(IComponentBase** object);
typedef AppCapabilities (*SetPlatformCapabilitiesFn)(const AppCapabilities capabilities);
}
