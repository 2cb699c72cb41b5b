// The component object: set-up answers, registration, the property answers, Done and the
// destructor with the bridge's shutdown, and the calls through the host's own vtable slots.
#include <clocale>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "LifecycleSupport.h"

namespace lifecycle {
namespace {

using qvhost::Component;
using qvhost::MemoryManager;

using LifecycleComponent = AddInTest;

TEST_F(LifecycleComponent, ConstructionWritesItsEntryLine) {
    IComponentBase* object = nullptr;
    // GetClassObject returns 1 for this class name.
    ASSERT_EQ(library.GetClassObject(u"QVExchange", &object), 1);
    const std::vector<std::string> messages = log.messages();
    // Construction writes three lines, and the second is the constructor's entry.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1], entry("CAddInNative"));
    EXPECT_EQ(library.DestroyObject(&object), 0);
}

// Each call must return true whether it gets a pointer or null, and must write exactly its own
// entry line.
TEST_F(LifecycleComponent, InitAndSetMemManagerKeepAnyPointerAndAnswerTrue) {
    Component& c = make();
    const struct {
        const char* what;
        std::function<bool()> call;
        std::string logged;
    } cases[] = {
        {"Init with the connection",
         [&] { return c.init(static_cast<IAddInDefBase*>(&connection)); }, entry("Init")},
        {"Init with null", [&] { return c.init(nullptr); }, entry("Init")},
        {"setMemManager with the manager",
         [&] { return c.setMemManager(static_cast<IMemoryManager*>(&memory)); },
         setMemManagerEntry(static_cast<IMemoryManager*>(&memory))},
        {"setMemManager with null", [&] { return c.setMemManager(nullptr); },
         entry("setMemManager", ",0")},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        // Marks the log so that `messages()` holds only the lines this call writes.
        log.mark();
        EXPECT_TRUE(cs.call());
        EXPECT_EQ(log.messages(), (std::vector<std::string>{cs.logged}));
    }
}

TEST_F(LifecycleComponent, GetInfoAndGetNMethodsAnswerTheSameBeforeAndAfterSetUp) {
    Component& c = make();
    const struct {
        const char* what;
        std::function<long()> call;
        long answer;
    } cases[] = {
        {"GetInfo", [&] { return c.getInfo(); }, 2000},
        {"GetNMethods", [&] { return c.nMethods(); }, 14},
    };
    // The first pass runs before any set-up. Init and setMemManager run at the end of each pass,
    // so the second pass checks the same answers after set-up.
    for (const char* stage : {"before set-up", "after set-up"}) {
        for (const auto& cs : cases) {
            SCOPED_TRACE(std::string(cs.what) + " " + stage);
            log.mark();
            EXPECT_EQ(cs.call(), cs.answer);
            EXPECT_EQ(log.messages(), (std::vector<std::string>{entry(cs.what)}));
        }
        c.init();
        c.setMemManager();
    }
}

TEST_F(LifecycleComponent, RegisterExtensionAsHandsOverA22ByteBlockOfTheClassName) {
    Component& c = makeReady();
    memory.clearRecord();
    log.mark();
    WCHAR_T* name = nullptr;
    EXPECT_TRUE(c.extender()->RegisterExtensionAs(&name));
    ASSERT_NE(name, nullptr);
    // 22 bytes is 11 UTF-16 units of 2 bytes: the 10 units of the class name plus the zero unit.
    // Exactly one request of that size must be made.
    EXPECT_EQ(memory.requests(), (std::vector<unsigned long>{22}));
    EXPECT_TRUE(memory.owns(name));
    EXPECT_EQ(memory.blockSize(name), 22u);
    EXPECT_EQ(std::memcmp(name, u"QVExchange", 22), 0);  // ten units and the zero unit
    EXPECT_EQ(memory.nonNullRequests(), 0u);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{entry("RegisterExtensionAs")}));
}

TEST_F(LifecycleComponent, RegisterExtensionAsWithoutMemoryGivesNullAndStillTrue) {
    MemoryManager refusing;
    refusing.refuseAll(true);
    // The cases differ in what is asked: the refusing manager gets one request and returns null,
    // while no manager, or one replaced by null, gets no request. In every case the result is a
    // null name and true.
    const struct {
        const char* what;
        std::function<void(Component&)> prepare;
        std::size_t requests;
    } cases[] = {
        {"a refusing manager",
         [&](Component& c) { c.setMemManager(static_cast<IMemoryManager*>(&refusing)); }, 1},
        {"no manager handed", [](Component&) {}, 0},
        {"the manager replaced by null",
         [&](Component& c) {
             c.setMemManager();
             c.setMemManager(nullptr);
         },
         0},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        Component& c = make();
        cs.prepare(c);
        refusing.clearRecord();
        memory.clearRecord();
        log.mark();
        // The sentinel gives `name` a non-null starting value, so a call that left the
        // out-parameter alone would fail the null check.
        int sentinel = 0;
        WCHAR_T* name = reinterpret_cast<WCHAR_T*>(&sentinel);  // overwritten with the null result
        EXPECT_TRUE(c.extender()->RegisterExtensionAs(&name));
        EXPECT_EQ(name, nullptr);
        // The counts of both managers are summed, so one figure covers every case.
        EXPECT_EQ(refusing.requests().size() + memory.requests().size(), cs.requests);
        EXPECT_EQ(log.messages(), (std::vector<std::string>{entry("RegisterExtensionAs")}));
    }
}

TEST_F(LifecycleComponent, ASecondSetMemManagerReplacesTheFirst) {
    MemoryManager second;
    Component& c = makeReady();
    memory.clearRecord();
    EXPECT_TRUE(c.setMemManager(static_cast<IMemoryManager*>(&second)));
    WCHAR_T* name = nullptr;
    EXPECT_TRUE(c.extender()->RegisterExtensionAs(&name));
    // The block comes from the manager set last, and the first manager gets no request.
    EXPECT_TRUE(second.owns(name));
    EXPECT_TRUE(memory.requests().empty());
    c.setMemManager();  // the fixture's manager again, before `second` goes away
}

TEST_F(LifecycleComponent, HasNoPropertiesAndTouchesNothing) {
    Component& c = make();
    ILanguageExtenderBase* ext = c.extender();
    tVariant value;
    // Fills the variant with a byte pattern and keeps a copy, so that any write by the property
    // calls shows up in the memcmp.
    std::memset(&value, 0xA5, sizeof value);
    tVariant untouched;
    std::memcpy(&untouched, &value, sizeof value);
    // A lone low surrogate, which makes the name invalid UTF-16.
    const char16_t badName[] = {u'a', 0xDC00, 0};
    const struct {
        const char* what;
        std::function<void()> call;
        std::string logged;
    } cases[] = {
        {"GetNProps", [&] { EXPECT_EQ(ext->GetNProps(), 0); }, entry("GetNProps")},
        {"FindProp name", [&] { EXPECT_EQ(ext->FindProp(u"Address"), -1); },
         entry("FindProp", ",Address")},
        {"FindProp class name", [&] { EXPECT_EQ(ext->FindProp(u"QVExchange"), -1); },
         entry("FindProp", ",QVExchange")},
        {"FindProp Cyrillic", [&] { EXPECT_EQ(ext->FindProp(u"Адрес"), -1); },
         entry("FindProp", ",Адрес")},
        {"FindProp empty", [&] { EXPECT_EQ(ext->FindProp(u""), -1); }, entry("FindProp", ",")},
        {"FindProp null", [&] { EXPECT_EQ(ext->FindProp(nullptr), -1); }, entry("FindProp", ",")},
        {"GetPropName 0 0", [&] { EXPECT_EQ(ext->GetPropName(0, 0), nullptr); },
         entry("GetPropName")},
        {"GetPropName -1 1", [&] { EXPECT_EQ(ext->GetPropName(-1, 1), nullptr); },
         entry("GetPropName")},
        {"GetPropVal", [&] { EXPECT_FALSE(ext->GetPropVal(0, &value)); }, entry("GetPropVal")},
        {"SetPropVal", [&] { EXPECT_FALSE(ext->SetPropVal(0, &value)); }, entry("SetPropVal")},
        {"IsPropReadable", [&] { EXPECT_FALSE(ext->IsPropReadable(0)); }, entry("IsPropReadable")},
        {"IsPropWritable", [&] { EXPECT_FALSE(ext->IsPropWritable(0)); }, entry("IsPropWritable")},
    };
    memory.clearRecord();
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        log.mark();
        cs.call();
        EXPECT_EQ(log.messages(), (std::vector<std::string>{cs.logged}));
        EXPECT_EQ(std::memcmp(&value, &untouched, sizeof value), 0);
    }
    // A name that is not valid UTF-16 is still answered -1 with the one entry line.
    log.mark();
    EXPECT_EQ(ext->FindProp(badName), -1);
    const std::vector<std::string> messages = log.messages();
    ASSERT_EQ(messages.size(), 1u);
    // Only the prefix is checked, because the text logged after the comma for an invalid name is
    // not fixed here.
    EXPECT_EQ(messages[0].rfind(entry("FindProp", ","), 0), 0u);
    // None of the property calls asked the host for memory.
    EXPECT_TRUE(memory.requests().empty());

    // None of them stored an error code.
    c.init();
    c.setMemManager();
    EXPECT_EQ(readLastError(c).code, 0);
}

// ---- Done and the destructor

// The lines of a DestroyObject on an object whose Done ran (already) or not.
std::vector<std::string> destroyLines(const void* object, bool doneBefore) {
    // Destroy logs the DestroyObject line, the destructor entry, then Done. Done either finds
    // itself already run or closes, and then the socket is deleted.
    std::vector<std::string> lines{"DestroyObject*pIntf=" + ptr(object), entry("~CAddInNative"),
                                   entry("Done")};
    lines.push_back(doneBefore ? "already done" : entry("close"));
    lines.push_back("start delete sock");
    return lines;
}

TEST_F(LifecycleComponent, TheBridgeIsStoppedOnceHoweverOftenDoneIsCalled) {
    // With 0 host Done calls, the destructor's own Done is the first one and stops the bridge.
    // With 1 to 3 calls, only the first stops it, later ones log "already done", and destroy adds
    // no second "kill-server".
    for (int hostDones = 0; hostDones <= 3; ++hostDones) {
        SCOPED_TRACE("host Done calls: " + std::to_string(hostDones));
        Component& c = makeReady();
        // Clears the bridge record so that only this object's calls are counted.
        bridge.clear();
        for (int i = 0; i < hostDones; ++i) {
            log.mark();
            c.done();
            const std::vector<std::string> expected =
                i == 0 ? std::vector<std::string>{entry("Done"), entry("close")}
                       : std::vector<std::string>{entry("Done"), "already done"};
            EXPECT_EQ(log.messages(), expected) << "Done " << i + 1;
            EXPECT_EQ(bridge.calls(), (std::vector<std::string>{"kill-server"}));
        }
        IComponentBase* const object = c.object();
        log.mark();
        EXPECT_EQ(c.destroy(), 0);
        EXPECT_EQ(log.messages(), destroyLines(object, hostDones > 0));
        EXPECT_EQ(bridge.calls(), (std::vector<std::string>{"kill-server"}));
    }
}

TEST_F(LifecycleComponent, EveryNewObjectStopsTheBridgeOnItsFirstDone) {
    Component& first = makeReady();
    Component& second = makeReady();
    first.done();
    EXPECT_EQ(bridge.calls(), (std::vector<std::string>{"kill-server"}));
    second.done();
    EXPECT_EQ(bridge.calls(), (std::vector<std::string>{"kill-server", "kill-server"}));
    first.destroy();
    second.destroy();
    EXPECT_EQ(bridge.calls().size(), 2u);

    // Whether an object stops the bridge is decided for each object, so a third object made after
    // the others were done still stops it once when destroyed, for 3 calls in all.
    Component& third = makeReady();  // made after the others were done
    third.destroy();
    EXPECT_EQ(bridge.calls().size(), 3u);
}

TEST_F(LifecycleComponent, KeepsAnsweringAfterDone) {
    Component& c = makeReady();
    c.done();
    // After Done the object still answers: 2000, 14 methods, ClearTable at index 13, GetVersion at
    // 0, and the version text.
    EXPECT_EQ(c.getInfo(), 2000);
    EXPECT_EQ(c.nMethods(), 14);
    EXPECT_EQ(c.findMethod(std::u16string_view(u"ClearTable")), 13);
    EXPECT_EQ(c.methodName(0, 0), std::u16string(u"GetVersion"));
    const WCHAR_T* name = nullptr;
    EXPECT_TRUE(c.registerExtensionAs(&name));
    EXPECT_EQ(c.answers().registeredName, std::u16string(u"QVExchange"));
    qvhost::Params none;
    tVariant result = qvhost::emptyVariant();
    EXPECT_TRUE(c.callAsFunc(kGetVersion, result, none));
    EXPECT_EQ(qvhost::textOf(result), u"2.67");
}

TEST_F(LifecycleComponent, ANewObjectHasNoAddressSoOpenRunsNoBridgeCommand) {
    Component& c = makeReady();
    qvhost::Params params(1);
    tVariant result = qvhost::emptyVariant();
    log.mark();
    // The result of the Open is ignored; only the bridge calls and the logged address matter here.
    c.callAsFunc(kOpen, result, params);  // whether an empty host connects is not asked here
    EXPECT_TRUE(bridge.calls().empty()) << ::testing::PrintToString(bridge.calls());
    const std::vector<std::string> messages = log.messages();
    bool sawAddress = false;
    for (const std::string& m : messages) {
        if (m.rfind("creating socket at address: ", 0) == 0) {
            // The address is empty, so the line ends right after the colon.
            EXPECT_EQ(m, "creating socket at address: ");
            sawAddress = true;
        }
    }
    EXPECT_TRUE(sawAddress) << ::testing::PrintToString(messages);
    c.callAsFunc(kClose, result, params);
}

// ---- the host's vtable slots

TEST_F(LifecycleComponent, AnswersThroughTheHostsSlotNumbers) {
    // kInit and kSetLocale can both be 2 because they index different vtables.
    static_assert(host_slots::kInit == 2 && host_slots::kCallAsFunc == 17 &&
                  host_slots::kSetLocale == 2);
    Component& c = make();
    IComponentBase* const object = c.object();
    // Each of the three interface subobjects is expected 8 bytes after the previous one; the
    // ASSERTs confirm this before any slot is called through a raw pointer.
    char* const base = reinterpret_cast<char*>(object);
    void* const initDone = base;
    void* const extender = base + 8;
    void* const locale = base + 16;
    ASSERT_EQ(static_cast<void*>(static_cast<IInitDoneBase*>(object)), initDone);
    ASSERT_EQ(static_cast<void*>(static_cast<ILanguageExtenderBase*>(object)), extender);
    ASSERT_EQ(static_cast<void*>(static_cast<LocaleBase*>(object)), locale);

    using qvhost::callSlot;
    WCHAR_T* registered = nullptr;
    tVariant result = qvhost::emptyVariant();
    const struct {
        const char* what;
        std::function<void()> call;
        std::string logged;  // the first line the call writes
    } cases[] = {
        {"Init",
         [&] {
             EXPECT_TRUE(
                 callSlot<bool>(initDone, host_slots::kInit,
                                static_cast<void*>(static_cast<IAddInDefBase*>(&connection))));
         },
         entry("Init")},
        {"setMemManager",
         [&] {
             EXPECT_TRUE(callSlot<bool>(initDone, host_slots::kSetMemManager,
                                        static_cast<void*>(static_cast<IMemoryManager*>(&memory))));
         },
         setMemManagerEntry(static_cast<IMemoryManager*>(&memory))},
        {"GetInfo", [&] { EXPECT_EQ(callSlot<long>(initDone, host_slots::kGetInfo), 2000); },
         entry("GetInfo")},
        {"RegisterExtensionAs",
         [&] {
             EXPECT_TRUE(callSlot<bool>(extender, host_slots::kRegisterExtensionAs, &registered));
             ASSERT_NE(registered, nullptr);
             EXPECT_EQ(std::u16string(registered), u"QVExchange");
         },
         entry("RegisterExtensionAs")},
        {"GetNMethods", [&] { EXPECT_EQ(callSlot<long>(extender, host_slots::kGetNMethods), 14); },
         entry("GetNMethods")},
        {"FindMethod",
         [&] {
             // FindMethod returns index 7 for DeviceTest.
             EXPECT_EQ(callSlot<long>(extender, host_slots::kFindMethod,
                                      static_cast<const WCHAR_T*>(u"DeviceTest")),
                       7);
         },
         entry("FindMethod", ": DeviceTest")},
        {"CallAsFunc GetVersion",
         [&] {
             // Method number, result variant, a null parameter array and a count of 0.
             EXPECT_TRUE(callSlot<bool>(extender, host_slots::kCallAsFunc, long{kGetVersion},
                                        &result, static_cast<tVariant*>(nullptr), 0L));
             EXPECT_EQ(qvhost::textOf(result), u"2.67");
         },
         entry("CallAsFunc", " start")},
        {"SetLocale",
         [&] {
             callSlot<void>(locale, host_slots::kSetLocale, static_cast<const WCHAR_T*>(u"en_US"));
         },
         entry("SetLocale")},
        {"Done", [&] { callSlot<void>(initDone, host_slots::kDone); }, entry("Done")},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        log.mark();
        cs.call();
        const std::vector<std::string> messages = log.messages();
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages[0], cs.logged);
    }
    // The Done case is the only one that stops the bridge, so it is called once.
    EXPECT_EQ(bridge.calls(), (std::vector<std::string>{"kill-server"}));
    // Resets the process-wide locale to "C" after the SetLocale call.
    std::setlocale(LC_ALL, "C");
}

}  // namespace
}  // namespace lifecycle

namespace lifecycle {
namespace {

using LifecycleComponent = AddInTest;

// A text result that nobody can read (a procedure call, or a call without a result variant) is
// handed back to the host's memory manager instead of staying allocated.
TEST_F(LifecycleComponent, TextResultsNobodyReadsGoBackToTheHost) {
    qvhost::Component& c = makeReady();
    ILanguageExtenderBase* extender = c.extender();
    memory.clearRecord();
    // Method 0 is GetVersion; with no result variant its text has nowhere to go.
    EXPECT_TRUE(extender->CallAsFunc(0, nullptr, nullptr, 0)) << "GetVersion without a result";
    EXPECT_TRUE(extender->CallAsProc(0, nullptr, 0)) << "GetVersion as a procedure";
    // Each of the two calls allocates one text from the host's manager, and both are freed, so
    // nothing stays outstanding.
    EXPECT_EQ(2u, memory.allocations());
    EXPECT_EQ(2u, memory.frees());
    EXPECT_EQ(0u, memory.outstanding());
}

}  // namespace
}  // namespace lifecycle
