// One component object driven the way the platform drives it: created through GetClassObject,
// set up through IInitDoneBase, ILanguageExtenderBase and LocaleBase, called by method name or
// number, destroyed through DestroyObject.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HostInterface.h"
#include "qvhost/Connection.h"
#include "qvhost/Library.h"
#include "qvhost/MemoryManager.h"
#include "qvhost/Variant.h"

namespace qvhost {

// The set-up calls after creation, run in the order listed.
enum class Step { Init, SetMemManager, GetInfo, RegisterExtensionAs, SetLocale };
const char* stepName(Step step);

struct HostSetup {
    // SetPlatformCapabilities with this level before the object is created (none: not called).
    std::optional<AppCapabilities> capabilities = eAppCapabilities3;
    std::vector<Step> steps{Step::Init, Step::SetMemManager, Step::GetInfo,
                            Step::RegisterExtensionAs, Step::SetLocale};
    std::u16string locale = u"ru_RU";
};

// What the set-up calls answered.
struct SetupAnswers {
    std::optional<AppCapabilities> capabilities;
    std::optional<bool> init;
    std::optional<bool> setMemManager;
    std::optional<long> info;
    std::optional<bool> registerExtensionAs;
    // The name block RegisterExtensionAs handed back (nullopt when null or not called).
    std::optional<std::u16string> registeredName;
};

class Component {
public:
    // The host's memory manager and connection may be null: then null is handed to the object.
    Component(Library& library, MemoryManager* memory, Connection* connection);
    Component(const Component&) = delete;
    Component& operator=(const Component&) = delete;
    // Destroys a live object through DestroyObject (while the library is loaded).
    ~Component();

    // Capabilities (as set up), creation with the first class name of GetClassNames, then the
    // set-up steps.  True when the object was made and every set-up call answered true.
    bool start(const HostSetup& setup = HostSetup());

    // GetClassObject with the first name of GetClassNames (names are separated by '|').
    bool create();
    // GetClassObject with this name (null passes a null name).  True when it answered 1 and
    // the variable holds an object.
    bool create(const char16_t* className);
    long createAnswer() const { return createAnswer_; }
    // Runs the steps in order.  True when every boolean answer was true.
    bool setUp(const HostSetup& setup = HostSetup());
    const SetupAnswers& answers() const { return answers_; }

    // Single set-up calls.  The no-argument forms hand over this host's own objects.
    bool init();
    bool init(void* connection);
    bool setMemManager();
    bool setMemManager(void* memory);
    long getInfo();
    // RegisterExtensionAs; *name receives the variable's value afterwards.
    bool registerExtensionAs(const WCHAR_T** name = nullptr);
    void setLocale(const char16_t* locale);

    // Method table.
    long nMethods();
    long findMethod(std::u16string_view name);
    long findMethod(std::string_view utf8Name);
    long findMethodRaw(const WCHAR_T* name);
    // GetMethodName's text (nullopt for a null answer).
    std::optional<std::u16string> methodName(long num, long alias);
    const WCHAR_T* methodNameRaw(long num, long alias);
    long nParams(long num);
    bool hasRetVal(long num);
    bool paramDefValue(long method, long param, tVariant& value);

    // Calls.  By name: looked up with FindMethod first; a name that is not found (-1) makes no
    // call and answers false (lastLookup() tells).  The parameter count is params.count().
    bool callAsFunc(long num, tVariant& result, Params& params);
    bool callAsFunc(long num, tVariant& result, tVariant* params, long count);
    bool callAsFunc(std::u16string_view name, tVariant& result, Params& params);
    bool callAsProc(long num, Params& params);
    bool callAsProc(long num, tVariant* params, long count);
    bool callAsProc(std::u16string_view name, Params& params);
    long lastLookup() const { return lastLookup_; }

    void done();
    // DestroyObject on the host's variable (also when it holds null); its answer.
    long destroy();

    bool alive() const { return object_ != nullptr; }
    IComponentBase* object() const { return object_; }
    // The host's variable for the object, for calling the exports on it directly.
    IComponentBase** variable() { return &object_; }
    IInitDoneBase* initDone() const { return object_; }
    ILanguageExtenderBase* extender() const { return object_; }
    LocaleBase* locale() const { return object_; }
    Library& library() const { return library_; }
    MemoryManager* memory() const { return memory_; }
    Connection* connection() const { return connection_; }

private:
    Library& library_;
    MemoryManager* memory_;
    Connection* connection_;
    IComponentBase* object_ = nullptr;
    long createAnswer_ = 0;
    long lastLookup_ = -1;
    SetupAnswers answers_;
};

}  // namespace qvhost
