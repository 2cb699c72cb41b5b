// The component: set-up, method table, locale and error texts, the device link, the terminal
// protocol and the fourteen driver methods.
#include "AddInNative.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <new>

#if !defined(_WIN32)
#include <netinet/tcp.h>
#endif

#ifndef QV_WEB_ADDRESS
#define QV_WEB_ADDRESS "https://quillvane.example/harbinet"
#endif

namespace {

constexpr long kMethodCount = 14;

const char* const EN_NAMES[kMethodCount] = {
    "GetVersion",   "GetDescription",       "GetLastError",       "GetParameters",
    "SetParameter", "Open",                 "Close",              "DeviceTest",
    "GetAdditionalActions", "DoAdditionalAction", "UploadTable",  "DownloadTable",
    "DownloadTableEx", "ClearTable",
};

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

const long N_PARAMS[kMethodCount] = {0, 7, 1, 1, 2, 1, 1, 2, 1, 1, 3, 2, 3, 1};

// How many parameters each method actually reads or writes: a host array shorter than this is
// refused before anything is touched.
const long kParamsUsed[kMethodCount] = {0, 7, 1, 1, 2, 0, 0, 1, 1, 0, 3, 2, 3, 0};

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

constexpr int kErrorCount = 8;

const char* const EN_ERRORS[kErrorCount] = {
    "No error",      "Already open", "Network error",           "Not connected",
    "No data",       "No documents for upload", "Select document for upload", "Protocol error",
};

const char* const RU_ERRORS[kErrorCount] = {
    "Нет ошибок",
    "Уже подключен",
    "Сетевая ошибка",
    "Нет соединения",
    "Нет данных",
    "Нет документов для выгрузки",
    "Не выбран текущий документ на устройстве",
    "Ошибка протокола",
};

// The current table of error texts, shared by every component object of the process.  Until the
// first SetLocale no entry may be read, so every code reads as an unlisted one.
std::atomic<const char* const*> ERR{RU_ERRORS};
std::atomic<int32_t> ERR_SIZE{0};

const char* getErrDesc(int32_t code) {
    // The text of an unlisted code is formed per thread, so two hosts threads never share it.
    thread_local char unkErr[255];
    if (code >= 0 && code < ERR_SIZE.load()) {
        return ERR.load()[code];
    }
    std::snprintf(unkErr, sizeof unkErr, "unknown error %d", static_cast<int>(code));
    return unkErr;
}

constexpr const char kDescription[] = "Quillvane: Терминалы сбора данных1/ПО QV:Harbinet";
constexpr const char kEquipmentType[] = "ТерминалСбораДанных";
constexpr const char kSettingsXml[] =
    "<?xml version=\"1.0\" encoding=\"UTF-16\"?><Settings><Page Caption=\"Параметры\">"
    "<Group Caption=\"Параметры подключения\"><Parameter Name=\"Address\" Caption=\"Адрес "
    "устройства\" TypeValue=\"String\" DefaultValue=\"USB\"/></Group></Page></Settings>";
constexpr const char kActionsXml[] =
    "<?xml version=\"1.0\" encoding=\"UTF-16\" ?><Actions></Actions>";
constexpr const char kTestPassed[] = "Устройство найдено и получен отклик";
constexpr const char kTestFailed[] = "Ошибка подключения, устройство не отвечает";
constexpr const char kDefaultSelector[] = "Default";

constexpr uint16_t kPort = 9004;
constexpr uint32_t kNoLimit = 0xFFFFFFFFu;

// Line numbers of the exchange's failure step, one for each failure.
enum ExchangeFailure {
    kNotOpen = 272,
    kSendHeader = 279,
    kSendData = 284,
    kReadHeader = 291,
    kReadErrorCode = 299,
    kErrorReply = 303,
    kNoReplyBuffer = 310,
    kReadData = 316,
    kOtherReply = 328,
};

void setBool(tVariant* v, bool value) {
    v->vt = VTYPE_BOOL;
    v->bVal = value;
}

void putBigEndian(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

uint32_t getBigEndian(const uint8_t* in) {
    return (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) |
           uint32_t{in[3]};
}

bool inTable(long num) { return num >= 0 && num < kMethodCount; }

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

}  // namespace

#if !defined(_WIN32)
bool ExecADB(const std::string& /*folder*/, const std::string& arguments) {
    const std::string commandLine = "adb " + arguments;
    const int status = std::system(commandLine.c_str());
    if (status != 0) {
        LogToFile::log(commandLine, " ERROR exec adb result: ", status, ", commad: ", commandLine);
    }
    return status == 0;
}
#endif

#if defined(_WIN32)
// Windows: the bridge folder in the user's temporary directory, with the embedded bridge files.
void prepareBridgeFolder(std::string& adbFolder);
void removeBridgeFolder(const std::string& adbFolder);
#endif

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
    prepareBridgeFolder(adbFolder);
#endif
}

CAddInNative::~CAddInNative() {
    LOG_ENTRY();
    guarded(0, [&] {
        Done();
        return 0;
    });
    memManager = nullptr;
    connection = nullptr;
}

#if defined(_WIN32)
void* ADDIN_API CAddInNative::deletingDestructor(unsigned int flags) {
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
        connection = pConnection;
        return true;
    });
}

bool ADDIN_API CAddInNative::setMemManager(void* mem) {
    LOG_ENTRY(",", mem);
    return guarded(true, [&] {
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
        if (doneFlag.load() != 0) {
            LogToFile::log("already done");
            return 0;
        }
        doneFlag.store(1);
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
        WCHAR_T* block = U16String(g_kClassNames).pack(memManager);
        if (name != nullptr) {
            *name = block;
        }
        return true;
    });
}

long ADDIN_API CAddInNative::GetNProps() {
    LOG_ENTRY();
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

// ---- ILanguageExtenderBase: method table ---------------------------------------------------------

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
        if (!inTable(num)) {
            return nullptr;
        }
        const U16String methodName(alias != 0 ? RU_NAMES[num] : EN_NAMES[num]);
        LogToFile::logEntry(typeid(*this), function, ", name: ", methodName);
        return methodName.pack(memManager);
    });
}

long ADDIN_API CAddInNative::GetNParams(const long num) {
    LOG_ENTRY(", lMethodNum: ", num);
    return guarded(0L, [&] {
        return inTable(num) ? N_PARAMS[num] : 0L;
    });
}

bool ADDIN_API CAddInNative::GetParamDefValue(const long, const long, tVariant*) {
    LOG_ENTRY();
    return guarded(false, [&] {
        return false;
    });
}

bool ADDIN_API CAddInNative::HasRetVal(const long num) {
    LOG_ENTRY(", lMethodNum: ", num);
    return guarded(true, [&] {
        return true;
    });
}

// ---- LocaleBase ----------------------------------------------------------------------------------

void ADDIN_API CAddInNative::SetLocale(const WCHAR_T* locale) {
    LOG_ENTRY();
    guarded(0, [&] {
        if (locale == nullptr) {
            return 0;
        }
        const U16String name(locale);
        // A Russian locale name ("ru_RU", "ru", ...) holds the two lower-case units "ru".
        const bool russian = name.str().find(u"ru") != std::u16string::npos;
        ERR.store(russian ? RU_ERRORS : EN_ERRORS);
        ERR_SIZE.store(kErrorCount);
        bool ok = false;
        const std::string localeName = name.toString(&ok);
        if (ok) {
            std::setlocale(LC_ALL, localeName.c_str());
        }
        return 0;
    });
}

// ---- The device link -----------------------------------------------------------------------------

bool CAddInNative::open() {
    LOG_ENTRY();
    if (sock.isAlive()) {
        return true;
    }
    std::string host = address;
    if (address == "USB") {
        ExecADB(adbFolder, "start-server");
        ExecADB(adbFolder, "forward --remove-all");
        ExecADB(adbFolder, "forward tcp:9004 tcp:9004");
        host = "127.0.0.1";
    }
    LogToFile::log("creating socket at address: ", host);
    if (!sock.create(0, kPort, host.c_str(), false, 6, 1)) {
        LogToFile::log("error create socket: ", sock.getError(), ", WSA :", wsaCode());
        sock.close();
        return false;
    }
    if (!sock.connect_s()) {
        LogToFile::log("error connect socket: ", sock.getError(), ", WSA :", wsaCode());
        sock.close();
        return false;
    }
    // A request leaves as its header and then its data, in two sends: without this the data of a
    // short request would wait for the terminal's acknowledgement of the header (its delayed-ACK
    // time, some 40 ms).  A refusal changes nothing else, the socket's error code included.
    const int noDelay = 1;
    const int32_t errorBefore = sock.getError();
    if (!sock.setSockOpt(IPPROTO_TCP, TCP_NODELAY, &noDelay,
                         static_cast<int32_t>(sizeof noDelay)) &&
        errorBefore == 0) {
        sock.clearError();
    }
    return true;
}

bool CAddInNative::close() {
    LOG_ENTRY();
    sock.close();
    return true;
}

int32_t CAddInNative::wsaCode() {
#if defined(_WIN32)
    return sock.getWSAError();
#else
    return 0;
#endif
}

// ---- The terminal protocol -----------------------------------------------------------------------

bool CAddInNative::doError(int32_t code, int line, bool unsignedCode) {
    if (unsignedCode) {
        LogToFile::log("DO_ERROR: ", static_cast<uint32_t>(code), ", line: ", line,
                       ", socket error: ", sock.getError(), ", WSA :", wsaCode());
    } else {
        LogToFile::log("DO_ERROR: ", code, ", line: ", line, ", socket error: ", sock.getError(),
                       ", WSA :", wsaCode());
    }
    lastError = code;
    sock.close();
    return false;
}

bool CAddInNative::sendCommand(uint8_t command, const uint8_t* data, uint32_t size,
                               uint8_t** reply, uint32_t* replySize) {
    LOG_ENTRY(", data=", data, ", size=", size, ", reply=", reply, ", replySize=", replySize);
    if (!sock.isAlive()) {
        return doError(2, kNotOpen);
    }

    uint8_t cmd[5];
    cmd[0] = command;
    putBigEndian(cmd + 1, size);
    if (sock.send(cmd, 5, kNoLimit) != 5) {
        LogToFile::log("ERROR Send header: ", sock.getError());
        return doError(2, kSendHeader);
    }
    if (sock.send(data, size, kNoLimit) != static_cast<int32_t>(size)) {
        LogToFile::log("ERROR Send data : ", sock.getError());
        return doError(2, kSendData);
    }

    for (;;) {
        const int32_t got = sock.recv(cmd, 5, kNoLimit);
        if (got != 5) {
            LogToFile::log("ERROR Read cmd ", got, " uint8_ts instead of ", 5UL,
                           ", socket last error: ", sock.getError());
            return doError(2, kReadHeader);
        }
        if (cmd[0] == CMD_ERROR) {
            uint8_t codeBytes[4];
            const int32_t n = sock.recv(codeBytes, 4, kNoLimit);
            if (n != 4) {
                LogToFile::log("ERROR Read errcode ", n, " uint8_ts instead of ", 4UL,
                               ", socket last error: ", sock.getError());
                return doError(2, kReadErrorCode);
            }
            const uint32_t terminalCode = getBigEndian(codeBytes);
            LogToFile::log("Has Error read: ", terminalCode);
            return doError(static_cast<int32_t>(terminalCode + 4u), kErrorReply, true);
        }
        if (cmd[0] != CMD_WAIT) {
            break;
        }
    }

    const uint32_t length = getBigEndian(cmd + 1);
    if (length == 0) {
        if (cmd[0] == command) {
            if (reply != nullptr && replySize != nullptr) {
                *reply = nullptr;
                *replySize = 0;
            }
            LogToFile::log("Success command");
            return true;
        }
    } else {
        LogToFile::log("expected uint8_ts: ", length);
        // The data is read into all but the last byte, which stays 0 so the reply also reads as a
        // terminated text.
        uint8_t* buffer = new (std::nothrow) uint8_t[size_t{length} + 1];
        if (buffer == nullptr) {
            LogToFile::log("ERROR, no memory for a reply of uint8_ts: ", length);
            return doError(2, kNoReplyBuffer);
        }
        buffer[length] = 0;
        const int32_t got = sock.recv(buffer, length, kNoLimit);
        if (got < 0) {
            delete[] buffer;
            return doError(2, kReadData);
        }
        LogToFile::log("Read uint8_ts: ", got);
        if (cmd[0] == command) {
            if (static_cast<uint32_t>(got) != length) {
                // The terminal stopped before the end of its data: the table is incomplete.
                delete[] buffer;
                return doError(2, kReadData);
            }
            if (reply != nullptr && replySize != nullptr) {
                *reply = buffer;
                *replySize = length;
            } else {
                delete[] buffer;
            }
            LogToFile::log("Success command");
            return true;
        }
        delete[] buffer;
    }

    LogToFile::log("expected command: ", command, ", received: ", cmd[0]);
    // A reply to another command is a protocol failure, whatever code was stored before.
    return doError(7, kOtherReply);
}

// ---- The driver methods --------------------------------------------------------------------------

void CAddInNative::resetStatusLine() {
    if (connection != nullptr) {
        static_cast<IAddInDefBase*>(connection)->ResetStatusLine();
    }
}

// Nobody will read the text result of a procedure call: its block goes back to the host.
void CAddInNative::releaseTextResult(tVariant& result) {
    if (result.vt == VTYPE_PWSTR && result.pwstrVal != nullptr && memManager != nullptr) {
        void* block = result.pwstrVal;
        memManager->FreeMemory(&block);
    }
}

bool CAddInNative::allocationFailed(tVariant* result) {
    LogToFile::log("ERROR, allocate memory");
    setBool(result, false);
    lastError = 4;
    return false;
}

bool ADDIN_API CAddInNative::CallAsProc(const long num, tVariant* params, const long count) {
    LOG_ENTRY();
    return guarded(false, [&] {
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
        const char* name = inTable(num) ? EN_NAMES[num] : "(no such method)";
        LogToFile::log(LogToFile::functionName(typeid(*this), function), ", name:", name,
                       ", lMethodNum: ", num);
        tVariant ownResult{};
        if (result == nullptr) {
            result = &ownResult;
        }
        setBool(result, true);
        const bool done = callMethod(num, result, params, count);
        if (result == &ownResult) {
            releaseTextResult(ownResult);
        }
        if (!done) {
            return false;
        }
        LogToFile::log("End CAllAsFunc ", name);
        return true;
    });
}

namespace {

// A parameter that is read as text must hold text: any other type code is refused, and its value
// is never taken as a pointer.
bool isText(const tVariant* params, int index) {
    if (params[index].vt == VTYPE_PWSTR) {
        return true;
    }
    LogToFile::log("ERROR, parameter is not a string: ", index, ", type: ",
                   static_cast<unsigned>(params[index].vt));
    return false;
}

U16String textToTerminator(const tVariant& v) { return U16String(v.pwstrVal); }

U16String textWithLength(const tVariant& v) { return U16String(v.pwstrVal, v.wstrLen); }

}  // namespace

bool CAddInNative::callMethod(long num, tVariant* result, tVariant* params, long count) {
    if (!inTable(num) || num == eMethDoAdditionalAction) {
        LogToFile::log("ERROR, unknown method num:", num);
        return false;
    }
    if (kParamsUsed[num] > 0 && (params == nullptr || count < kParamsUsed[num])) {
        LogToFile::log("ERROR, too few parameters: ", count, ", needed: ", kParamsUsed[num]);
        setBool(result, false);
        return false;
    }

    switch (num) {
        case eMethGetVersion:
            if (!U16String(QV_VERSION_TEXT).packToVariant(result, memManager)) {
                return allocationFailed(result);
            }
            return true;
        case eMethGetDescription:
            return getDescription(params, result);
        case eMethGetLastError:
            return getLastError(params, result);
        case eMethGetParameters:
            if (!U16String(kSettingsXml).packToVariant(&params[0], memManager)) {
                return allocationFailed(result);
            }
            return true;
        case eMethSetParameter:
            return setParameter(params);
        case eMethOpen:
            uploadStarted = 0;
            setBool(result, open());
            resetStatusLine();
            return true;
        case eMethClose:
            setBool(result, close());
            return true;
        case eMethDeviceTest:
            return deviceTest(params, result);
        case eMethGetAdditionalActions:
            if (!U16String(kActionsXml).packToVariant(&params[0], memManager)) {
                return allocationFailed(result);
            }
            return true;
        case eMethUploadTable:
            return uploadTable(params, result);
        case eMethDownloadTable:
            return downloadTable(reinterpret_cast<const uint8_t*>(kDefaultSelector),
                                 sizeof kDefaultSelector - 1, params, result);
        case eMethDownloadTableEx:
            return downloadTableEx(params, result);
        case eMethClearTable: {
            const bool cleared = sendCommand(CMD_CLEAR_TABLE, nullptr, 0, nullptr, nullptr);
            setBool(result, cleared);
            if (cleared) {
                return true;
            }
            LogToFile::log("ERROR, clear table:");
            return false;
        }
        default:
            return false;
    }
}

bool CAddInNative::getDescription(tVariant* params, tVariant* result) {
    if (!U16String(g_kClassNames).packToVariant(&params[0], memManager) ||
        !U16String(kDescription).packToVariant(&params[1], memManager) ||
        !U16String(kEquipmentType).packToVariant(&params[2], memManager)) {
        return allocationFailed(result);
    }
    params[3].vt = VTYPE_I8;
    params[3].llVal = 2000;
    setBool(&params[4], false);
    setBool(&params[5], true);
    if (!U16String(QV_WEB_ADDRESS).packToVariant(&params[6], memManager)) {
        return allocationFailed(result);
    }
    return true;
}

bool CAddInNative::getLastError(tVariant* params, tVariant* result) {
    const int32_t code = lastError;
    const char* text = getErrDesc(code);
    LogToFile::log("_errno=", code, ", desc: ", text);
    if (!U16String(text).packToVariant(&params[0], memManager)) {
        return allocationFailed(result);
    }
    result->vt = VTYPE_I8;
    result->llVal = code;
    lastError = 0;
    return true;
}

bool CAddInNative::setParameter(tVariant* params) {
    if (!isText(params, 0) || !isText(params, 1)) {
        return false;
    }
    const U16String name = textToTerminator(params[0]);
    const U16String value = textToTerminator(params[1]);
    if (name == "Address") {
        LogToFile::log("Set address ", name, ", value: ", value);
        bool ok = false;
        std::string newAddress = value.toString(&ok);
        if (!ok) {
            LogToFile::log("ERROR, address is not valid UTF-16, nothing stored");
            return false;
        }
        address = std::move(newAddress);
        return true;
    }
    if (name == "EquipmentType") {
        if (!(value == kEquipmentType)) {
            LogToFile::log("ERROR, unknown type:", value);
        }
        return true;
    }
    LogToFile::log("ERROR, unkown set parameter: ", name, ", value:", value);
    return false;
}

bool CAddInNative::deviceTest(tVariant* params, tVariant* result) {
    bool passed = false;
    setBool(result, false);
    if (open()) {
        passed = sendCommand(CMD_DEVICE_TEST, nullptr, 0, nullptr, nullptr);
        setBool(result, passed);
        close();
    }
    resetStatusLine();
    if (!passed) {
        LogToFile::log("ERROR, device test");
    }
    if (!U16String(passed ? kTestPassed : kTestFailed).packToVariant(&params[0], memManager)) {
        return allocationFailed(result);
    }
    return true;
}

bool CAddInNative::uploadTable(tVariant* params, tVariant* result) {
    if (!isText(params, 1) || !isText(params, 2)) {
        return false;
    }
    bool ok = false;
    // Converted where the host's text lies: a table may be a hundred megabytes.
    const std::string table = U16String::toString(params[1].pwstrVal, params[1].wstrLen, &ok);
    const U16String mode = textWithLength(params[2]);

    uint8_t command;
    bool first = false;
    if (mode == "first") {
        command = CMD_UPLOAD_FIRST;
        first = true;
    } else if (mode == "last") {
        command = uploadStarted != 0 ? CMD_UPLOAD_LAST : CMD_UPLOAD_SINGLE;
    } else if (mode == "regular") {
        command = CMD_UPLOAD_REGULAR;
    } else {
        LogToFile::log("ERROR, unknown command UploadTable:", mode);
        return false;
    }
    if (!ok) {
        LogToFile::log("ERROR, table text is not valid UTF-16, nothing sent");
        setBool(result, false);
        return false;
    }
    if (table.size() > UINT32_MAX) {
        LogToFile::log("ERROR, table text too long, nothing sent");
        setBool(result, false);
        return false;
    }
    if (first) {
        uploadStarted = 1;
    }
    setBool(result, sendCommand(command, reinterpret_cast<const uint8_t*>(table.data()),
                                static_cast<uint32_t>(table.size()), nullptr, nullptr));
    return true;
}

bool CAddInNative::downloadTable(const uint8_t* selector, uint32_t size, tVariant* params,
                                 tVariant* result) {
    uint8_t* reply = nullptr;
    uint32_t replySize = 0;
    const bool received = sendCommand(CMD_DOWNLOAD_TABLE, selector, size, &reply, &replySize);
    if (!received || replySize == 0) {
        setBool(result, false);
        LogToFile::log("ERROR send command, size:", replySize);
        return false;
    }
    setBool(result, true);
    // Decoded straight into the host's block: a table may be a hundred megabytes.
    bool ok = false;
    const bool packed = U16String::packUtf8ToVariant(reinterpret_cast<const char*>(reply),
                                                     replySize, &params[1], memManager, &ok);
    delete[] reply;
    if (!ok) {
        LogToFile::log("ERROR, reply is not valid UTF-8, size:", replySize);
        setBool(result, false);
        lastError = 7;
        return false;
    }
    if (!packed) {
        setBool(result, false);
        lastError = 4;
    }
    return true;
}

bool CAddInNative::downloadTableEx(tVariant* params, tVariant* result) {
    if (!isText(params, 2)) {
        return false;
    }
    bool ok = false;
    const std::string selector = textWithLength(params[2]).toString(&ok);
    if (!ok) {
        LogToFile::log("ERROR, selector is not valid UTF-16, nothing sent");
        setBool(result, false);
        return false;
    }
    LogToFile::log("Param is ", selector);
    return downloadTable(reinterpret_cast<const uint8_t*>(selector.data()),
                         static_cast<uint32_t>(selector.size()), params, result);
}
