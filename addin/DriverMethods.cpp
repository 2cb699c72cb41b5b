// The fourteen driver methods: the dispatch from CallAsFunc, the checks of the host's parameters,
// each method's work, and their fixed texts (description, settings XML, actions list, device-test
// answers).
#include <memory>

#include "AddInNative.h"
#include "ComponentInternal.h"

#ifndef QV_WEB_ADDRESS
// Web address text returned as the seventh output of GetDescription; a build may define its own
// before this point.
#define QV_WEB_ADDRESS "https://quillvane.example/harbinet"
#endif

namespace {

// How many parameters each method actually reads or writes: a host array shorter than this is
// refused before anything is touched.
const long kParamsUsed[kMethodCount] = {0, 7, 1, 1, 2, 0, 0, 1, 1, 0, 3, 2, 3, 0};

// The description, equipment type and web address fill GetDescription's outputs; the equipment
// type is also the one value SetParameter expects for EquipmentType.
constexpr const char kDescription[] = "Quillvane: Терминалы сбора данных1/ПО QV:Harbinet";
constexpr const char kEquipmentType[] = "ТерминалСбораДанных";
// The settings page declares a single Address parameter whose default, USB, is the text that open
// treats as a bridge connection.
constexpr const char kSettingsXml[] =
    "<?xml version=\"1.0\" encoding=\"UTF-16\"?><Settings><Page Caption=\"Параметры\">"
    "<Group Caption=\"Параметры подключения\"><Parameter Name=\"Address\" Caption=\"Адрес "
    "устройства\" TypeValue=\"String\" DefaultValue=\"USB\"/></Group></Page></Settings>";
// The actions list is empty, matching callMethod's refusal of DoAdditionalAction.
constexpr const char kActionsXml[] =
    "<?xml version=\"1.0\" encoding=\"UTF-16\" ?><Actions></Actions>";
constexpr const char kTestPassed[] = "Устройство найдено и получен отклик";
constexpr const char kTestFailed[] = "Ошибка подключения, устройство не отвечает";
// Selector sent by DownloadTable; sizeof less one drops the terminator, so seven bytes go out.
constexpr const char kDefaultSelector[] = "Default";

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

// Takes exactly wstrLen units, unlike textToTerminator, which stops at the terminating zero.
U16String textWithLength(const tVariant& v) { return U16String(v.pwstrVal, v.wstrLen); }

}  // namespace

void CAddInNative::resetStatusLine() {
    if (connection != nullptr) {
        static_cast<IAddInDefBase*>(connection)->ResetStatusLine();
    }
}

// Nobody will read the text result of a procedure call: its block goes back to the host.
void CAddInNative::releaseTextResult(tVariant& result) {
    // Only a text with a block and a known manager is freed; a result of any other type is left as
    // it is.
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

bool CAddInNative::callMethod(long num, tVariant* result, tVariant* params, long count) {
    // DoAdditionalAction has a number and names in the table but no work here, so it is refused
    // like an unknown number.
    if (!inTable(num) || num == eMethDoAdditionalAction) {
        LogToFile::log("ERROR, unknown method num:", num);
        return false;
    }
    // Methods that read no parameters pass even with a null array; for the rest, UploadTable for
    // instance needs 3, so a count of 2 is refused with result false before any index is touched.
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
            // The settings text goes to the host's first parameter, not the result, which stays
            // true from CallAsFunc.
            if (!U16String(kSettingsXml).packToVariant(&params[0], memManager)) {
                return allocationFailed(result);
            }
            return true;
        case eMethSetParameter:
            return setParameter(params);
        case eMethOpen:
            // Clearing uploadStarted here makes a later last upload without a first go out as a
            // single table.
            uploadStarted = 0;
            // The link's outcome travels in the result and the call itself succeeds even when open
            // fails, after the host's status line is reset.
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
            // On failure sendCommand has already stored the error code and closed the socket.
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
    // Seven outputs are written, params[0] to params[6], which the count of seven required in
    // callMethod ensures exist.
    if (!U16String(g_kClassNames).packToVariant(&params[0], memManager) ||
        !U16String(kDescription).packToVariant(&params[1], memManager) ||
        !U16String(kEquipmentType).packToVariant(&params[2], memManager)) {
        return allocationFailed(result);
    }
    // Output 3 is a 64-bit integer, and outputs 4 and 5 are booleans fixed at false and true.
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
    // The stored code goes out as the result and, as text, in params[0], then is cleared, so an
    // immediate second call reports 0; an allocation failure instead leaves code 4 stored.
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
    // Both name and value must be texts; a refused call reaches the host as a failed call and
    // changes nothing.
    if (!isText(params, 0) || !isText(params, 1)) {
        return false;
    }
    const U16String name = textToTerminator(params[0]);
    const U16String value = textToTerminator(params[1]);
    if (name == "Address") {
        LogToFile::log("Set address ", name, ", value: ", value);
        bool ok = false;
        std::string newAddress = value.toString(&ok);
        // The previous address is kept when the value cannot be converted.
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
    // The link is opened for the test and closed after it, so a link that was open before the test
    // is closed as well.
    if (open()) {
        passed = sendCommand(CMD_DEVICE_TEST, nullptr, 0, nullptr, nullptr);
        setBool(result, passed);
        close();
    }
    resetStatusLine();
    if (!passed) {
        LogToFile::log("ERROR, device test");
    }
    // The answer text goes to params[0] whether or not the terminal answered.
    if (!U16String(passed ? kTestPassed : kTestFailed).packToVariant(&params[0], memManager)) {
        return allocationFailed(result);
    }
    return true;
}

bool CAddInNative::uploadTable(tVariant* params, tVariant* result) {
    // Only parameters 1 and 2 are read here, the table and the mode; the mode is checked before
    // the table's conversion result is.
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
        // Example: first and then last after Open send CMD_UPLOAD_FIRST and then CMD_UPLOAD_LAST,
        // while last alone after Open sends CMD_UPLOAD_SINGLE; a last does not clear
        // uploadStarted.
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
    // The request header carries the length in 32 bits, so longer data cannot be framed.
    if (table.size() > UINT32_MAX) {
        LogToFile::log("ERROR, table text too long, nothing sent");
        setBool(result, false);
        return false;
    }
    // Marked only after every check passed, so a refused first leaves the series unstarted.
    if (first) {
        uploadStarted = 1;
    }
    // A failed send shows only in the result; the call itself still succeeds, with the error code
    // stored by sendCommand.
    setBool(result, sendCommand(command, reinterpret_cast<const uint8_t*>(table.data()),
                                static_cast<uint32_t>(table.size()), nullptr, nullptr));
    return true;
}

bool CAddInNative::downloadTable(const uint8_t* selector, uint32_t size, tVariant* params,
                                 tVariant* result) {
    uint8_t* received = nullptr;
    uint32_t replySize = 0;
    const bool answered = sendCommand(CMD_DOWNLOAD_TABLE, selector, size, &received, &replySize);
    // The reply buffer is this method's from here on.
    const std::unique_ptr<uint8_t[]> reply(received);
    // An empty reply counts as a failure even when the terminal echoed the command.
    if (!answered || replySize == 0) {
        setBool(result, false);
        LogToFile::log("ERROR send command, size:", replySize);
        return false;
    }
    setBool(result, true);
    // Decoded straight into the host's block: a table may be a hundred megabytes.
    bool ok = false;
    // The table goes to params[1]; ok reports whether the reply was valid UTF-8, packed whether
    // the host block was obtained.
    const bool packed = U16String::packUtf8ToVariant(reinterpret_cast<const char*>(reply.get()),
                                                     replySize, &params[1], memManager, &ok);
    if (!ok) {
        LogToFile::log("ERROR, reply is not valid UTF-8, size:", replySize);
        setBool(result, false);
        lastError = 7;
        return false;
    }
    // A failed allocation leaves the call successful with result false and code 4 stored.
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
    // The selector comes from params[2], taken by its length and converted before it is sent; the
    // table lands in params[1] as for DownloadTable.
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
