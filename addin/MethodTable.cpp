// The component's method table: the English and Russian names, the parameter counts and return
// flags, and the lookups the host makes before it calls a method.
#include "AddInNative.h"
#include "ComponentInternal.h"

namespace {

// Index i holds the name of method number i in MethodNum's order; FindMethod accepts this name or
// the Russian one at the same index.
const char* const EN_NAMES[kMethodCount] = {
    "GetVersion",   "GetDescription",       "GetLastError",       "GetParameters",
    "SetParameter", "Open",                 "Close",              "DeviceTest",
    "GetAdditionalActions", "DoAdditionalAction", "UploadTable",  "DownloadTable",
    "DownloadTableEx", "ClearTable",
};

// Returned by GetMethodName when alias is nonzero.
const char* const RU_NAMES[kMethodCount] = {
    "ПолучитьНомерВерсии",
    "ПолучитьОписание",
    "ПолучитьОшибку",
    "ПолучитьПараметры",
    "УстановитьПараметр",
    "Подключить",
    "Отключить",
    "ТестУстройства",
    "ПолучитьДополнительныеДействия",
    "ВыполнитьДополнительноеДействие",
    "ВыгрузитьТаблицу",
    "ЗагрузитьТаблицу",
    "ЗагрузитьТаблицуРасш",
    "ОчиститьТаблицу",
};

// The counts the host is told by GetNParams; callMethod checks the host's array against its own
// counts of the parameters each method actually reads.
const long N_PARAMS[kMethodCount] = {0, 7, 1, 1, 2, 1, 1, 2, 1, 1, 3, 2, 3, 1};

}  // namespace

// No range check here: CallAsFunc tests inTable before calling it.
const char* englishMethodName(long num) { return EN_NAMES[num]; }

long ADDIN_API CAddInNative::GetNMethods() {
    LOG_ENTRY();
    return guarded(kMethodCount, [&] {
        return kMethodCount;
    });
}

long ADDIN_API CAddInNative::FindMethod(const WCHAR_T* name) {
    const U16String wanted(name);
    LOG_ENTRY(": ", wanted);
    return guarded(-1L, [&] {
        // The first index whose English or Russian name equals the wanted text is returned; no
        // match gives -1.
        for (long i = 0; i < kMethodCount; ++i) {
            if (wanted == EN_NAMES[i] || wanted == RU_NAMES[i]) {
                LogToFile::log("method found at:", static_cast<int>(i));
                return i;
            }
        }
        LogToFile::log("method not found");
        return -1L;
    });
}

const WCHAR_T* ADDIN_API CAddInNative::GetMethodName(const long num, const long alias) {
    const char* const function = __func__;
    LOG_ENTRY(",lMethodNum: ", num, ",lMethodAlias: ", alias);
    return guarded(static_cast<const WCHAR_T*>(nullptr), [&]() -> const WCHAR_T* {
        // An out-of-range number gives null instead of a name.
        if (!inTable(num)) {
            return nullptr;
        }
        const U16String methodName(alias != 0 ? RU_NAMES[num] : EN_NAMES[num]);
        LogToFile::logEntry(typeid(*this), function, ", name: ", methodName);
        // The name is packed into a block from the host's memory manager and that block is
        // returned to the host.
        return methodName.pack(memManager);
    });
}

long ADDIN_API CAddInNative::GetNParams(const long num) {
    LOG_ENTRY(", lMethodNum: ", num);
    return guarded(0L, [&] {
        // Numbers outside the table report zero parameters.
        return inTable(num) ? N_PARAMS[num] : 0L;
    });
}

bool ADDIN_API CAddInNative::GetParamDefValue(const long, const long, tVariant*) {
    LOG_ENTRY();
    // No parameter has a default value.
    return guarded(false, [&] {
        return false;
    });
}

bool ADDIN_API CAddInNative::HasRetVal(const long num) {
    LOG_ENTRY(", lMethodNum: ", num);
    // Every number, in the table or not, is reported as returning a value.
    return guarded(true, [&] {
        return true;
    });
}
