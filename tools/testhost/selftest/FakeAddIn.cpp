// A tiny add-in with the host interface, for checking the test host itself.  It writes down every
// call it gets ("Calls" hands the record back) and has five methods:
//   0 Echo / Эхо (2): [1] becomes a copy of [0] (read with its length); the result is the
//     length as int64; calls the connection's ResetStatusLine.  False when no memory came.
//   1 Fail / Сбой (0): result bool false; the call answers false.
//   2 GetLastError / ПолучитьОшибку (1): [0] becomes "fake error"; the result is int64 7.
//   3 Calls / Вызовы (1): [0] becomes the record of calls so far, which is then cleared.
//   4 Flag / Флаг (1): result bool ([0] equals "yes"); the call answers true.
#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "HostInterface.h"

#if defined(_WIN32)
// C linkage keeps the exported names undecorated, so the host finds GetClassObject or
// FakeLiveObjects by plain name.
#define FAKE_EXPORT extern "C" __declspec(dllexport)
#else
// Default visibility keeps these symbols exported even when the rest is built with hidden
// visibility.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

// A single record for the whole library, shared by every object it creates. It persists while the
// library stays loaded and is emptied only by the method Calls and by FakeResetRecord.
std::u16string g_record;
// Raised by each constructor and lowered by each destructor, so the tests can see whether the host
// destroyed every object it created.
std::atomic<int> g_live{0};

// Entries are separated by commas, with no comma before the first one.
void note(const std::u16string& what) {
    if (!g_record.empty()) g_record += u',';
    g_record += what;
}

// Digits and a minus sign are ASCII, so widening each char gives the right UTF-16 text.
std::u16string number(long long n) {
    const std::string s = std::to_string(n);
    return std::u16string(s.begin(), s.end());
}

// A null name becomes "(null)" in the record, which is how the tests see that create(nullptr)
// passed a null name.
std::u16string text(const WCHAR_T* p) { return p ? std::u16string(p) : u"(null)"; }

struct Method {
    const char16_t* en;
    const char16_t* ru;
    long params;
};
// The array index is the method number. params is the count GetNParams reports, and the host sizes
// its parameter array from it.
const Method kMethods[] = {{u"Echo", u"Эхо", 2},
                           {u"Fail", u"Сбой", 0},
                           {u"GetLastError", u"ПолучитьОшибку", 1},
                           {u"Calls", u"Вызовы", 1},
                           {u"Flag", u"Флаг", 1}};
constexpr long kMethodCount = sizeof kMethods / sizeof kMethods[0];

class FakeComponent final : public IComponentBase {
public:
    FakeComponent() { ++g_live; }
#if defined(_WIN32)
    ~FakeComponent() { --g_live; }
    // Bit 1 of flags asks for the memory to be freed as well; without it only the destructor runs.
    void* ADDIN_API deletingDestructor(unsigned int flags) override {
        if (flags & 1) {
            delete this;
        } else {
            this->~FakeComponent();
        }
        return this;
    }
#else
    ~FakeComponent() override { --g_live; }
#endif

    // The connection is stored for Echo, which calls ResetStatusLine through it.
    bool ADDIN_API Init(void* connection) override {
        connection_ = static_cast<IAddInDefBase*>(connection);
        note(u"Init");
        return true;
    }
    // Until this runs, pack has no manager and returns null. RegisterExtensionAs then hands back a
    // null name, and every method that answers with a text fails.
    bool ADDIN_API setMemManager(void* memory) override {
        memory_ = static_cast<IMemoryManager*>(memory);
        note(u"setMemManager");
        return true;
    }
    long ADDIN_API GetInfo() override {
        note(u"GetInfo");
        return 2000;
    }
    void ADDIN_API Done() override { note(u"Done"); }

    // Answers true even when pack gave null, leaving the name null.
    bool ADDIN_API RegisterExtensionAs(WCHAR_T** name) override {
        note(u"RegisterExtensionAs");
        *name = pack(u"FakeAddIn");
        return true;
    }
    long ADDIN_API GetNProps() override { return 0; }
    long ADDIN_API FindProp(const WCHAR_T*) override { return -1; }
    const WCHAR_T* ADDIN_API GetPropName(long, long) override { return nullptr; }
    bool ADDIN_API GetPropVal(const long, tVariant*) override { return false; }
    bool ADDIN_API SetPropVal(const long, tVariant*) override { return false; }
    bool ADDIN_API IsPropReadable(const long) override { return false; }
    bool ADDIN_API IsPropWritable(const long) override { return false; }
    long ADDIN_API GetNMethods() override { return kMethodCount; }
    // The name is recorded before the search, so failed and empty lookups show up as
    // "FindMethod:Nope" and "FindMethod:". It matches either alias exactly.
    long ADDIN_API FindMethod(const WCHAR_T* name) override {
        const std::u16string n = text(name);
        note(u"FindMethod:" + n);
        for (long i = 0; i < kMethodCount; ++i) {
            if (n == kMethods[i].en || n == kMethods[i].ru) return i;
        }
        return -1;
    }
    // Any nonzero alias gives the Russian name. Each call takes a fresh block from the host's
    // memory manager, and the host is left holding that block.
    const WCHAR_T* ADDIN_API GetMethodName(const long num, const long alias) override {
        if (num < 0 || num >= kMethodCount) return nullptr;
        return pack(alias ? kMethods[num].ru : kMethods[num].en);
    }
    // A number out of range reports 0 parameters.
    long ADDIN_API GetNParams(const long num) override {
        return num >= 0 && num < kMethodCount ? kMethods[num].params : 0;
    }
    bool ADDIN_API GetParamDefValue(const long, const long, tVariant*) override { return false; }
    // Answers true for any number, even one outside the table.
    bool ADDIN_API HasRetVal(const long) override { return true; }
    // The method writes its result into a zeroed local record that is then dropped, so only the
    // answer and the parameters reach the host. The count is recorded but not used: each method
    // reads its parameters at fixed positions.
    bool ADDIN_API CallAsProc(const long num, tVariant* params, const long count) override {
        note(u"CallAsProc:" + number(num) + u"/" + number(count));
        tVariant result;
        std::memset(&result, 0, sizeof result);
        return run(num, &result, params);
    }
    bool ADDIN_API CallAsFunc(const long num, tVariant* result, tVariant* params,
                              const long count) override {
        note(u"CallAsFunc:" + number(num) + u"/" + number(count));
        return run(num, result, params);
    }

    void ADDIN_API SetLocale(const WCHAR_T* locale) override { note(u"SetLocale:" + text(locale)); }

private:
    // Asks for (units + 1) * 2 bytes, so the zero unit is copied too: "FakeAddIn" has 9 units and
    // needs 20 bytes. Returns null when there is no manager or the request was refused.
    WCHAR_T* pack(const std::u16string& s) {
        void* block = nullptr;
        if (!memory_) return nullptr;
        memory_->AllocMemory(&block, static_cast<unsigned long>((s.size() + 1) * 2));
        if (block) std::memcpy(block, s.c_str(), (s.size() + 1) * 2);
        return static_cast<WCHAR_T*>(block);
    }
    // The type is set to a wide text even when no memory came; the length is then 0 and the answer
    // false.
    bool putText(tVariant& v, const std::u16string& s) {
        v.vt = VTYPE_PWSTR;
        v.pwstrVal = pack(s);
        v.wstrLen = v.pwstrVal ? static_cast<uint32_t>(s.size()) : 0;
        return v.pwstrVal != nullptr;
    }
    static void putBool(tVariant& v, bool b) {
        v.vt = VTYPE_BOOL;
        v.bVal = b;
    }
    static void putInt(tVariant& v, int64_t n) {
        v.vt = VTYPE_I8;
        v.llVal = n;
    }
    // Goes by the length field, not by a zero unit. Any other type or a null pointer reads as
    // empty.
    static std::u16string read(const tVariant& v) {
        if (v.vt != VTYPE_PWSTR || !v.pwstrVal) return {};
        return std::u16string(v.pwstrVal, v.wstrLen);
    }

    bool run(long num, tVariant* result, tVariant* params) {
        switch (num) {
            case 0: {
                // ResetStatusLine runs first, so it is counted even when the copy fails. The
                // result is the length in units: "Привет" gives 6, and its copy takes a 14-byte
                // block.
                if (connection_) connection_->ResetStatusLine();
                const std::u16string in = read(params[0]);
                putInt(*result, static_cast<int64_t>(in.size()));
                return putText(params[1], in);
            }
            case 1: putBool(*result, false); return false;
            case 2: putInt(*result, 7); return putText(params[0], u"fake error");
            case 3: {
                // The copy is taken after CallAsFunc has noted this call, so the returned record
                // ends with the call to Calls itself, "CallAsFunc:3/1".
                const std::u16string record = g_record;
                g_record.clear();
                putBool(*result, true);
                return putText(params[0], record);
            }
            // Answers true whatever the parameter is; only the result carries the comparison.
            case 4: putBool(*result, read(params[0]) == u"yes"); return true;
            default: return false;
        }
    }

    IMemoryManager* memory_ = nullptr;
    IAddInDefBase* connection_ = nullptr;
};

}  // namespace

// A static literal, not a block from the memory manager. The host takes the first name before the
// "|".
FAKE_EXPORT const WCHAR_T* GetClassNames() { return u"FakeAddIn|Second"; }

// The name is only recorded. When the variable already holds an object, the answer is 0 and
// nothing new is made. A failed nothrow allocation also gives 0.
FAKE_EXPORT long GetClassObject(const WCHAR_T* name, IComponentBase** object) {
    note(u"GetClassObject:" + text(name));
    if (*object) return 0;
    *object = new (std::nothrow) FakeComponent;
    return *object ? 1 : 0;
}

#if !defined(FAKE_WITHOUT_DESTROY)
// Deletes through the concrete type and nulls the variable, so a second call answers -1.
FAKE_EXPORT long DestroyObject(IComponentBase** object) {
    if (!*object) return -1;
    delete static_cast<FakeComponent*>(*object);
    *object = nullptr;
    return 0;
}

// Answers eAppCapabilities1 whatever it is given. Building with FAKE_WITHOUT_DESTROY leaves out
// this export and DestroyObject, the two names the tests expect the error for
// QV_FAKE_ADDIN_PARTIAL to list.
FAKE_EXPORT AppCapabilities SetPlatformCapabilities(const AppCapabilities capabilities) {
    note(u"SetPlatformCapabilities:" + number(capabilities));
    return eAppCapabilities1;
}
#endif

// Objects alive now, for checking that the host destroys what it creates.
FAKE_EXPORT int FakeLiveObjects() { return g_live.load(); }

// Forgets the record of calls (the library may stay loaded from one test to the next).
FAKE_EXPORT void FakeResetRecord() { g_record.clear(); }
