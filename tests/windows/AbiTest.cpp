// The binary meeting of the DLL and a host built by Microsoft's compiler: every call goes through
// explicit vtable indices, as the host's compiled code makes it, and the host objects handed to the
// component are hand-made tables of plain functions, not the project's own declarations.
#include <array>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "TerminalSim.h"
#include "WinTestSupport.h"

namespace {

using qvhost::callSlot;
using wintest::entry;
using wintest::hex16;
using wintest::inOrder;

// The host's slot numbers: one slot for the destructor, then the operations in declared order.
constexpr int kDestructor = 0;
constexpr int kInit = 1, kSetMemManager = 2, kGetInfo = 3, kDone = 4;
constexpr int kRegisterExtensionAs = 1, kGetNMethods = 9, kFindMethod = 10, kGetNParams = 12,
              kCallAsFunc = 16;
constexpr int kSetLocale = 1;
constexpr int kAllocMemory = 1, kFreeMemory = 2;
constexpr int kResetStatusLine = 10;
static_assert(host_slots::kInit == kInit && host_slots::kCallAsFunc == kCallAsFunc &&
                  host_slots::kAllocMemory == kAllocMemory &&
                  host_slots::kResetStatusLine == kResetStatusLine,
              "the project's slot numbers are the host's");

// A memory manager laid out as the host's: a pointer to a table of three entries. Only
// AllocMemory may be called by the component.
struct RawMemoryManager;
void* rawMemoryDestructor(RawMemoryManager* self, unsigned);
bool rawAllocMemory(RawMemoryManager* self, void** block, unsigned long bytes);
void rawFreeMemory(RawMemoryManager* self, void**);
const void* const kRawMemoryTable[] = {reinterpret_cast<const void*>(&rawMemoryDestructor),
                                       reinterpret_cast<const void*>(&rawAllocMemory),
                                       reinterpret_cast<const void*>(&rawFreeMemory)};

struct RawMemoryManager {
    const void* const* vtable = kRawMemoryTable;
    int allocations = 0;
    int otherSlots = 0;
    std::vector<void*> blocks;
    ~RawMemoryManager() {
        for (void* b : blocks) std::free(b);
    }
};
void* rawMemoryDestructor(RawMemoryManager* self, unsigned) {
    ++self->otherSlots;
    return self;
}
bool rawAllocMemory(RawMemoryManager* self, void** block, unsigned long bytes) {
    ++self->allocations;
    *block = std::malloc(bytes);
    self->blocks.push_back(*block);
    return *block != nullptr;
}
void rawFreeMemory(RawMemoryManager* self, void**) { ++self->otherSlots; }

// A connection object laid out as the host's: the destructor slot and ten operations, each entry a
// function of its own that counts the calls of its slot.
struct RawConnection;
template <int Slot>
std::intptr_t rawConnectionSlot(RawConnection* self);
template <std::size_t... I>
constexpr std::array<const void*, sizeof...(I)> connectionTable(std::index_sequence<I...>) {
    return {reinterpret_cast<const void*>(&rawConnectionSlot<static_cast<int>(I)>)...};
}
const std::array<const void*, 11> kRawConnectionTable =
    connectionTable(std::make_index_sequence<11>());

struct RawConnection {
    const void* const* vtable = kRawConnectionTable.data();
    std::array<int, 11> calls{};
};
template <int Slot>
std::intptr_t rawConnectionSlot(RawConnection* self) {
    ++self->calls[Slot];
    return 0;
}

class WinHostSlots : public wintest::DllTest {
protected:
    IComponentBase* create() {
        IComponentBase* object = nullptr;
        EXPECT_EQ(library.GetClassObject(u"QVExchange", &object), 1);
        return object;
    }
    // The three interfaces as the host reaches them: the object and its subobjects at 8 and 16.
    static void* initDone(IComponentBase* o) { return o; }
    static void* extender(IComponentBase* o) { return reinterpret_cast<char*>(o) + 8; }
    static void* locale(IComponentBase* o) { return reinterpret_cast<char*>(o) + 16; }

    // CallAsFunc by method name through the raw slots; the variant result in `result`.
    bool callAsFunc(IComponentBase* o, const char16_t* name, tVariant* params, long count,
                    tVariant& result) {
        const long num = callSlot<long>(extender(o), kFindMethod, static_cast<const WCHAR_T*>(name));
        EXPECT_GE(num, 0);
        result = qvhost::emptyVariant();
        return callSlot<bool>(extender(o), kCallAsFunc, num, &result, params, count);
    }

    RawMemoryManager rawMemory;
    RawConnection rawConnection;
};

TEST_F(WinHostSlots, SubobjectsLieAtTheHostsOffsets) {
    IComponentBase* object = create();
    EXPECT_EQ(static_cast<void*>(static_cast<IInitDoneBase*>(object)), initDone(object));
    EXPECT_EQ(static_cast<void*>(static_cast<ILanguageExtenderBase*>(object)), extender(object));
    EXPECT_EQ(static_cast<void*>(static_cast<LocaleBase*>(object)), locale(object));
    EXPECT_EQ(library.DestroyObject(&object), 0);
}

TEST_F(WinHostSlots, EveryOperationAnswersAtItsSlot) {
    IComponentBase* object = create();
    log.mark();
    EXPECT_TRUE(callSlot<bool>(initDone(object), kInit, static_cast<void*>(&rawConnection)));
    EXPECT_TRUE(callSlot<bool>(initDone(object), kSetMemManager, static_cast<void*>(&rawMemory)));
    EXPECT_EQ(callSlot<long>(initDone(object), kGetInfo), 2000);
    WCHAR_T* name = nullptr;
    EXPECT_TRUE(callSlot<bool>(extender(object), kRegisterExtensionAs, &name));
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::u16string(name), u"QVExchange");
    callSlot<void>(locale(object), kSetLocale, static_cast<const WCHAR_T*>(u"en_US"));
    EXPECT_EQ(callSlot<long>(extender(object), kGetNMethods), 14);
    const long open = callSlot<long>(extender(object), kFindMethod,
                                     static_cast<const WCHAR_T*>(u"Подключить"));
    EXPECT_EQ(open, 5);
    EXPECT_EQ(callSlot<long>(extender(object), kGetNParams, open), 1);

    tVariant version = qvhost::emptyVariant();
    ASSERT_TRUE(callAsFunc(object, u"GetVersion", nullptr, 0, version));
    EXPECT_EQ(qvhost::textOf(version), u"2.67");
    callSlot<void>(initDone(object), kDone);

    const std::vector<std::string> messages = log.messages();
    const std::vector<std::string> expected = {
        entry("Init"),
        entry("setMemManager", std::string(",").append(hex16(&rawMemory))),
        entry("GetInfo"),
        entry("RegisterExtensionAs"),
        entry("SetLocale"),
        entry("GetNMethods"),
        entry("FindMethod", ": Подключить"),
        entry("GetNParams", ", lMethodNum: 5"),
        entry("FindMethod", ": GetVersion"),
        entry("CallAsFunc", " start"),
        "CAddInNative::CallAsFunc, name:GetVersion, lMethodNum: 0",
        entry("Done"),
        entry("close")};
    EXPECT_TRUE(inOrder(log.messages(), expected));
    // The name and the version came from the host's allocator, through its slot 1 alone.
    EXPECT_EQ(rawMemory.allocations, 2);
    EXPECT_EQ(rawMemory.otherSlots, 0);
    EXPECT_EQ(library.DestroyObject(&object), 0);
}

TEST_F(WinHostSlots, OpenAndDeviceTestResetTheStatusLineThroughSlotTen) {
    termsim::Simulator terminal("127.0.0.1", 9004);
    terminal.start();
    IComponentBase* object = create();
    ASSERT_TRUE(callSlot<bool>(initDone(object), kInit, static_cast<void*>(&rawConnection)));
    ASSERT_TRUE(callSlot<bool>(initDone(object), kSetMemManager, static_cast<void*>(&rawMemory)));
    callSlot<void>(locale(object), kSetLocale, static_cast<const WCHAR_T*>(u"en_US"));

    qvhost::Params address = qvhost::Params::texts({u"Address", u"127.0.0.1"});
    tVariant result = qvhost::emptyVariant();
    ASSERT_TRUE(callAsFunc(object, u"SetParameter", address.data(), address.count(), result));
    qvhost::Params one(1);
    ASSERT_TRUE(callAsFunc(object, u"Open", one.data(), one.count(), result));
    EXPECT_TRUE(qvhost::boolOf(result));
    qvhost::Params testText(2);
    ASSERT_TRUE(callAsFunc(object, u"DeviceTest", testText.data(), testText.count(), result));
    EXPECT_TRUE(qvhost::boolOf(result));

    std::array<int, 11> expected{};
    expected[kResetStatusLine] = 2;
    EXPECT_EQ(rawConnection.calls, expected);
    EXPECT_EQ(rawMemory.otherSlots, 0);
    EXPECT_EQ(library.DestroyObject(&object), 0);
}

TEST_F(WinHostSlots, TheTestHostsObjectsHaveTheHostsLayout) {
    auto* memoryManager = new qvhost::MemoryManager;
    void* block = nullptr;
    EXPECT_TRUE(callSlot<bool>(static_cast<IMemoryManager*>(memoryManager), kAllocMemory, &block,
                               16ul));
    EXPECT_TRUE(memoryManager->owns(block));
    callSlot<void>(static_cast<IMemoryManager*>(memoryManager), kFreeMemory, &block);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(memoryManager->frees(), 1u);
    // The destructor slot with bit 0 set destroys and frees, and answers the object's address.
    EXPECT_EQ(callSlot<void*>(static_cast<IMemoryManager*>(memoryManager), kDestructor, 1u),
              static_cast<void*>(memoryManager));

    callSlot<void>(static_cast<IAddInDefBase*>(&connection), kResetStatusLine);
    EXPECT_EQ(connection.resetStatusLineCalls(), 1u);
    EXPECT_EQ(connection.totalCalls(), 1u);
}

// Destruction through the host's one destructor slot: by DestroyObject, and by the slot itself
// with bit 0 of the flags set, as the host's own delete would call it.
TEST_F(WinHostSlots, DestructionGoesThroughTheDeletingDestructor) {
    for (const bool throughExport : {true, false}) {
        SCOPED_TRACE(throughExport ? "DestroyObject" : "slot 0 with flags 1");
        IComponentBase* object = create();
        log.mark();
        bridge.clear();
        if (throughExport) {
            EXPECT_EQ(library.DestroyObject(&object), 0);
            EXPECT_EQ(object, nullptr);
        } else {
            EXPECT_EQ(callSlot<void*>(initDone(object), kDestructor, 1u), static_cast<void*>(object));
        }
        EXPECT_TRUE(inOrder(log.messages(),
                            {entry("~CAddInNative"), entry("Done"), entry("close"),
                             "start delete sock"}));
        EXPECT_EQ(bridge.lines(), (std::vector<std::string>{"kill-server"}));
    }
}

}  // namespace
