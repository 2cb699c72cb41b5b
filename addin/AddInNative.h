// The component QVExchange: the driver of a data collection terminal as the host sees it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "Common.h"
#include "HostInterface.h"
#include "SockBase.h"

#define QV_VERSION_TEXT "2.67"

// The one class name, "QVExchange", as static host text.
extern const WCHAR_T* const g_kClassNames;

// Holds the host's memory manager and connection, the socket to the terminal, the stored error
// code and the upload state; every host entry runs its body through guarded, and copying is
// deleted so one object owns the socket and bridge folder that Done shuts down.
class CAddInNative final : public IComponentBase {
public:
    CAddInNative();
#if defined(_WIN32)
    ~CAddInNative();
    // The host's (Microsoft) destructor slot of all three interfaces.
    void* ADDIN_API deletingDestructor(unsigned int flags) override;
#else
    ~CAddInNative() override;
#endif
    CAddInNative(const CAddInNative&) = delete;
    CAddInNative& operator=(const CAddInNative&) = delete;

    // IInitDoneBase
    bool ADDIN_API Init(void* connection) override;
    bool ADDIN_API setMemManager(void* memoryManager) override;
    long ADDIN_API GetInfo() override;
    void ADDIN_API Done() override;

    // ILanguageExtenderBase
    bool ADDIN_API RegisterExtensionAs(WCHAR_T** name) override;
    long ADDIN_API GetNProps() override;
    long ADDIN_API FindProp(const WCHAR_T* name) override;
    const WCHAR_T* ADDIN_API GetPropName(long num, long alias) override;
    bool ADDIN_API GetPropVal(const long num, tVariant* value) override;
    bool ADDIN_API SetPropVal(const long num, tVariant* value) override;
    bool ADDIN_API IsPropReadable(const long num) override;
    bool ADDIN_API IsPropWritable(const long num) override;
    long ADDIN_API GetNMethods() override;
    long ADDIN_API FindMethod(const WCHAR_T* name) override;
    const WCHAR_T* ADDIN_API GetMethodName(const long num, const long alias) override;
    long ADDIN_API GetNParams(const long num) override;
    bool ADDIN_API GetParamDefValue(const long methodNum, const long paramNum,
                                    tVariant* value) override;
    bool ADDIN_API HasRetVal(const long num) override;
    bool ADDIN_API CallAsProc(const long num, tVariant* params, const long count) override;
    bool ADDIN_API CallAsFunc(const long num, tVariant* result, tVariant* params,
                              const long count) override;

    // LocaleBase
    void ADDIN_API SetLocale(const WCHAR_T* locale) override;

    // The device link and one exchange with the terminal.
    bool open();
    bool close();
    // Sends one request and waits for its reply; only when reply and replySize are both non-null
    // and the reply carries data does the caller get a new[] buffer, one byte longer than
    // replySize and zero-terminated, which it must delete[].
    bool sendCommand(uint8_t command, const uint8_t* data, uint32_t size, uint8_t** reply,
                     uint32_t* replySize);

private:
    bool callMethod(long num, tVariant* result, tVariant* params, long count);
    bool allocationFailed(tVariant* result);
    void releaseTextResult(tVariant& result);
    // Logs the code, stores it in lastError, closes the socket and returns false; unsignedCode
    // only changes how the code is logged.
    bool doError(int32_t code, int line, bool unsignedCode = false);
    int32_t wsaCode();
    void resetStatusLine();

    bool getDescription(tVariant* params, tVariant* result);
    bool getLastError(tVariant* params, tVariant* result);
    bool setParameter(tVariant* params);
    bool deviceTest(tVariant* params, tVariant* result);
    bool uploadTable(tVariant* params, tVariant* result);
    bool downloadTable(const uint8_t* selector, uint32_t size, tVariant* params,
                       tVariant* result);
    bool downloadTableEx(tVariant* params, tVariant* result);

    IMemoryManager* memManager;
    void* connection;
    SockBase sock;
    // Read and cleared by GetLastError; after SetLocale codes 0 to 7 have a text, and a terminal's
    // own error code is stored plus 4.
    int32_t lastError;
    std::string address;
    std::string adbFolder;
    // Set to 1 by a first upload and back to 0 only by Open; it decides whether a last upload ends
    // a series or goes out as a single table.
    int32_t uploadStarted;
    std::atomic<int32_t> doneFlag;
};
