/*
 * Drives one add-in object through a loaded Library. `start` optionally passes platform
 * capabilities to the library, creates an object, then runs the setup steps in the order
 * `setup.steps` lists them. Each wrapper forwards to the object through the `initDone()`,
 * `extender()` or `locale()` accessors and stores the answer in `answers_`. The tests can read
 * these answers later. The object must be created before any wrapper runs. The destructor releases
 * it through the library while the library is still loaded.
 */
#include "qvhost/Component.h"

#include "qvhost/Utf.h"

namespace qvhost {

// Each Step maps to its display name; a value outside the listed cases falls through to "?".
const char* stepName(Step step) {
    switch (step) {
        case Step::Init: return "Init";
        case Step::SetMemManager: return "setMemManager";
        case Step::GetInfo: return "GetInfo";
        case Step::RegisterExtensionAs: return "RegisterExtensionAs";
        case Step::SetLocale: return "SetLocale";
    }
    return "?";
}

Component::Component(Library& library, MemoryManager* memory, Connection* connection)
    : library_(library), memory_(memory), connection_(connection) {}

Component::~Component() {
    // DestroyObject is a library entry point, so the object is released only while the library is
    // loaded.
    if (object_ && library_.loaded()) destroy();
}

bool Component::start(const HostSetup& setup) {
    if (setup.capabilities && library_.SetPlatformCapabilities) {
        // Capabilities are sent before the object is created, and the library's answer is kept.
        answers_.capabilities = library_.SetPlatformCapabilities(*setup.capabilities);
    }
    // Short-circuit: `setUp` runs only when creation succeeded.
    return create() && setUp(setup);
}

bool Component::create() {
    if (!library_.GetClassNames) return false;
    // Class names come as a '|'-separated list, and only the first is used: "A|B" gives "A". With
    // no '|', find returns npos and substr keeps the whole string.
    const std::u16string_view names = hostText(library_.GetClassNames());
    const std::u16string first(names.substr(0, names.find(u'|')));
    return create(first.c_str());
}

bool Component::create(const char16_t* className) {
    if (!library_.GetClassObject) return false;
    createAnswer_ = library_.GetClassObject(className, &object_);
    // Success needs an answer of exactly 1 and a non-null object; `createAnswer_` keeps the raw
    // answer for inspection.
    return createAnswer_ == 1 && object_ != nullptr;
}

bool Component::setUp(const HostSetup& setup) {
    if (!object_) return false;
    bool good = true;
    // Steps run in list order, and a repeated step runs again. Each call sits left of `&& good`,
    // so every step still runs after an earlier failure. GetInfo and SetLocale never affect the
    // result.
    for (Step step : setup.steps) {
        switch (step) {
            case Step::Init: good = init() && good; break;
            case Step::SetMemManager: good = setMemManager() && good; break;
            case Step::GetInfo: getInfo(); break;
            case Step::RegisterExtensionAs: good = registerExtensionAs() && good; break;
            case Step::SetLocale: setLocale(setup.locale.c_str()); break;
        }
    }
    return good;
}

bool Component::init() {
    // Passes the connection as its IAddInDefBase interface, or null when the component has none.
    return init(connection_ ? static_cast<IAddInDefBase*>(connection_) : nullptr);
}

bool Component::init(void* connection) {
    const bool answer = initDone()->Init(connection);
    answers_.init = answer;
    return answer;
}

bool Component::setMemManager() {
    return setMemManager(memory_ ? static_cast<IMemoryManager*>(memory_) : nullptr);
}

bool Component::setMemManager(void* memory) {
    const bool answer = initDone()->setMemManager(memory);
    answers_.setMemManager = answer;
    return answer;
}

long Component::getInfo() {
    const long answer = initDone()->GetInfo();
    answers_.info = answer;
    return answer;
}

bool Component::registerExtensionAs(const WCHAR_T** name) {
    WCHAR_T* block = nullptr;
    const bool answer = extender()->RegisterExtensionAs(&block);
    answers_.registerExtensionAs = answer;
    // The previous name is cleared first, so a call that yields no block leaves no stale name. The
    // raw block also goes to `name` when the caller gives one.
    answers_.registeredName.reset();
    if (block) answers_.registeredName = std::u16string(block);
    if (name) *name = block;
    return answer;
}

void Component::setLocale(const char16_t* locale) { this->locale()->SetLocale(locale); }

long Component::nMethods() { return extender()->GetNMethods(); }

long Component::findMethod(std::u16string_view name) {
    // A string_view need not be null-terminated, so it is copied to get a terminated buffer.
    const std::u16string terminated(name);
    return findMethodRaw(terminated.c_str());
}

long Component::findMethod(std::string_view utf8Name) { return findMethod(utf16(utf8Name)); }

long Component::findMethodRaw(const WCHAR_T* name) {
    lastLookup_ = extender()->FindMethod(name);
    return lastLookup_;
}

std::optional<std::u16string> Component::methodName(long num, long alias) {
    const WCHAR_T* name = methodNameRaw(num, alias);
    // A null name from the object becomes nullopt instead of a string.
    if (!name) return std::nullopt;
    return std::u16string(name);
}

const WCHAR_T* Component::methodNameRaw(long num, long alias) {
    return extender()->GetMethodName(num, alias);
}

long Component::nParams(long num) { return extender()->GetNParams(num); }

bool Component::hasRetVal(long num) { return extender()->HasRetVal(num); }

bool Component::paramDefValue(long method, long param, tVariant& value) {
    return extender()->GetParamDefValue(method, param, &value);
}

bool Component::callAsFunc(long num, tVariant& result, Params& params) {
    return callAsFunc(num, result, params.data(), params.count());
}

bool Component::callAsFunc(long num, tVariant& result, tVariant* params, long count) {
    return extender()->CallAsFunc(num, &result, params, count);
}

bool Component::callAsFunc(std::u16string_view name, tVariant& result, Params& params) {
    const long num = findMethod(name);
    // A negative index means the lookup failed, so the call is skipped and false is returned.
    return num >= 0 && callAsFunc(num, result, params);
}

bool Component::callAsProc(long num, Params& params) {
    return callAsProc(num, params.data(), params.count());
}

bool Component::callAsProc(long num, tVariant* params, long count) {
    return extender()->CallAsProc(num, params, count);
}

bool Component::callAsProc(std::u16string_view name, Params& params) {
    const long num = findMethod(name);
    return num >= 0 && callAsProc(num, params);
}

void Component::done() { initDone()->Done(); }

long Component::destroy() {
    // -1 signals that the library lacks DestroyObject. Otherwise the address of `object_` is
    // passed so the library can act on the pointer itself.
    if (!library_.DestroyObject) return -1;
    return library_.DestroyObject(&object_);
}

}  // namespace qvhost
