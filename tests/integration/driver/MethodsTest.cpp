// The driver methods one by one: results, parameters written, the call's own answer, the error
// code afterwards, the log of each path, the host's connection object and its memory manager.
#include <climits>

#include "DriverHarness.h"

namespace driver_test {
namespace {

class DriverMethods : public DriverTest {
protected:
    DriverMethods() : DriverTest(3) {}

    // Stores an error code the way the terminal does: an error reply to ClearTable.
    void storeTerminalError(std::uint32_t terminalCode) {
        // This opens the link, has the terminal answer the next request with an error reply, and
        // makes ClearTable fail so that the code is stored. The failed exchange also leaves the
        // link closed. Because ASSERT_FALSE runs inside a helper, callers must wrap the helper in
        // ASSERT_NO_FATAL_FAILURE to stop on a failure.
        openLink();
        terminal().script(Action::error(terminalCode));
        ASSERT_FALSE(call(kClearTable).answer);
    }
};

// This is the text GetParameters must hand back, compared by isText after conversion from the
// host's UTF-16 text.
constexpr char kSettingsXml[] =
    "<?xml version=\"1.0\" encoding=\"UTF-16\"?><Settings><Page Caption=\"Параметры\"><Group "
    "Caption=\"Параметры подключения\"><Parameter Name=\"Address\" Caption=\"Адрес устройства\" "
    "TypeValue=\"String\" DefaultValue=\"USB\"/></Group></Page></Settings>";
constexpr char kActionsXml[] = "<?xml version=\"1.0\" encoding=\"UTF-16\" ?><Actions></Actions>";

TEST_F(DriverMethods, GetVersionAnswersTheVersionText) {
    const Call c = call(kGetVersion);
    EXPECT_TRUE(c.answer);
    EXPECT_TRUE(isText(c.result, "2.67"));
    // "2.67" is 4 units, and 10 bytes were requested: (4 + 1 terminator) × 2 bytes per unit.
    EXPECT_EQ(c.result.wstrLen, 4u);
    EXPECT_EQ(memory.requests(), std::vector<unsigned long>{10});
    EXPECT_TRUE(logIs(c.log, join({callStart(kGetVersion), {callEnd(kGetVersion)}})));
}

TEST_F(DriverMethods, GetDescriptionFillsItsSevenParameters) {
    Params params(7);
    const Call c = call(kGetDescription, params);
    EXPECT_TRUE(c.answer);
    EXPECT_TRUE(isBool(c.result, true));
    EXPECT_TRUE(isText(params[0], "QVExchange"));
    EXPECT_TRUE(isText(params[1], "Quillvane: Терминалы сбора данных1/ПО QV:Harbinet"))
        << qvhost::describe(params[1]);
    EXPECT_TRUE(isText(params[2], kEquipmentType));
    EXPECT_EQ(params[3].vt, VTYPE_I8);
    EXPECT_EQ(params[3].llVal, 2000);
    EXPECT_TRUE(isBool(params[4], false));
    EXPECT_TRUE(isBool(params[5], true));
    ASSERT_EQ(params[6].vt, VTYPE_PWSTR);
    EXPECT_NE(params[6].pwstrVal, nullptr);
    EXPECT_GT(params[6].wstrLen, 0u);
    // Four blocks were allocated: the texts in slots 0, 1, 2 and 6. Slot 3 holds an integer and
    // slots 4 and 5 hold booleans.
    EXPECT_EQ(newBlocks(), 4u);
    EXPECT_TRUE(logIs(c.log, join({callStart(kGetDescription), {callEnd(kGetDescription)}})));
}

TEST_F(DriverMethods, GetParametersAndGetAdditionalActionsHandBackTheirXml) {
    const std::pair<long, const char*> cases[] = {{kGetParameters, kSettingsXml},
                                                  {kGetAdditionalActions, kActionsXml}};
    for (const auto& [method, xml] : cases) {
        SCOPED_TRACE(methodName(method));
        Params params(1);
        const Call c = call(method, params);
        EXPECT_TRUE(c.answer);
        EXPECT_TRUE(isBool(c.result, true));
        EXPECT_TRUE(isText(params[0], xml)) << qvhost::describe(params[0]);
        EXPECT_TRUE(logIs(c.log, join({callStart(method), {callEnd(method)}})));
    }
}

// Error codes as error replies leave them, with their English and Russian texts.
struct ErrorCase {
    // This is the code the terminal sends in its error reply.
    std::uint32_t terminalCode;
    // This is the code the driver keeps: terminalCode + 4 wrapped to 32 bits and read as signed.
    // For example, 0xFFFFFFFC + 4 wraps to 0 ("No error"), and 0x7FFFFFFC + 4 gives 0x80000000,
    // which reads as INT32_MIN.
    std::int64_t code;
    const char* english;
    const char* russian;
};
// Only the stored codes 0 to 7 have their own texts; any other code gets "unknown error N" in both
// languages.
const ErrorCase kErrorCases[] = {
    {0, 4, "No data", "Нет данных"},
    {1, 5, "No documents for upload", "Нет документов для выгрузки"},
    {2, 6, "Select document for upload", "Не выбран текущий документ на устройстве"},
    {3, 7, "Protocol error", "Ошибка протокола"},
    {0xFFFFFFFCu, 0, "No error", "Нет ошибок"},
    {0xFFFFFFFDu, 1, "Already open", "Уже подключен"},
    {0xFFFFFFFEu, 2, "Network error", "Сетевая ошибка"},
    {0xFFFFFFFFu, 3, "Not connected", "Нет соединения"},
    {4, 8, "unknown error 8", "unknown error 8"},
    {0xFFFFFFFBu, -1, "unknown error -1", "unknown error -1"},
    {0x7FFFFFFCu, INT32_MIN, "unknown error -2147483648", "unknown error -2147483648"},
};

// For each case, GetLastError must return the stored code as an I8 result and write a description
// text into slot 0. A second call must then return 0, which shows that reading the code clears it.
TEST_F(DriverMethods, GetLastErrorHandsOverTheCodeAndClearsIt) {
    for (const ErrorCase& k : kErrorCases) {
        SCOPED_TRACE(k.code);
        ASSERT_NO_FATAL_FAILURE(storeTerminalError(k.terminalCode));
        Params params(1);
        const Call c = call(kGetLastError, params);
        EXPECT_TRUE(c.answer);
        EXPECT_EQ(c.result.vt, VTYPE_I8);
        EXPECT_EQ(c.result.llVal, k.code);
        EXPECT_EQ(params[0].vt, VTYPE_PWSTR);
        // The log quotes the description exactly as it was written into slot 0, converted back to
        // UTF-8 here.
        EXPECT_TRUE(logIs(c.log, join({callStart(kGetLastError),
                                       {"_errno=" + std::to_string(k.code) + ", desc: " +
                                            qvhost::utf8Of(params[0]),
                                        callEnd(kGetLastError)}})));

        Params again(1);
        const Call cleared = call(kGetLastError, again);
        EXPECT_TRUE(cleared.answer);
        EXPECT_EQ(cleared.result.vt, VTYPE_I8);
        EXPECT_EQ(cleared.result.llVal, 0);
        EXPECT_TRUE(logHas(cleared.log, "_errno=0, desc: {any}"));
    }
}

// A locale name that holds the lower-case letters "ru" selects the English texts, any other name
// the Russian ones.
// A Russian locale name (holding "ru") reads the Russian texts, every other name the English ones.
TEST_F(DriverMethods, GetLastErrorTextFollowsTheLocale) {
    // ru_RU expects the Russian texts and en_US the English ones; the bool says whether English is
    // expected.
    const std::pair<const char16_t*, bool> locales[] = {{u"ru_RU", false}, {u"en_US", true}};
    for (const auto& [locale, english] : locales) {
        // The locale stays set for every error case in the inner loop.
        component->setLocale(locale);
        for (const ErrorCase& k : kErrorCases) {
            const char* text = english ? k.english : k.russian;
            SCOPED_TRACE(qvhost::utf8(locale) + ": " + text);
            ASSERT_NO_FATAL_FAILURE(storeTerminalError(k.terminalCode));
            Params params(1);
            const Call c = call(kGetLastError, params);
            EXPECT_TRUE(isText(params[0], text)) << qvhost::describe(params[0]);
            EXPECT_TRUE(logHas(c.log, "_errno=" + std::to_string(k.code) + ", desc: " + text));
            Params again(1);
            call(kGetLastError, again);
            // Once cleared, code 0 is described in the same language as the code before it.
            EXPECT_TRUE(isText(again[0], english ? "No error" : "Нет ошибок"));
        }
    }
}

TEST_F(DriverMethods, SetParameterAcceptsAddressAndEquipmentTypeOnly) {
    struct Case {
        std::string name;
        std::string value;
        bool answer;
        std::vector<std::string> lines;  // between the method line and the end
    };
    const std::string other = loopback(kNobody);
    const Case cases[] = {
        {"Address", host(), true, {"Set address Address, value: " + host()}},
        {"EquipmentType", kEquipmentType, true, {}},
        {"EquipmentType", "Сканер штрихкода", true, {"ERROR, unknown type:Сканер штрихкода"}},
        {"EquipmentType", std::string(kEquipmentType) + " ", true,
         {"ERROR, unknown type:" + std::string(kEquipmentType) + " "}},
        {"EquipmentType", "", true, {"ERROR, unknown type:"}},
        {"address", other, false, {"ERROR, unkown set parameter: address, value:" + other}},
        {"Address ", other, false, {"ERROR, unkown set parameter: Address , value:" + other}},
        {"Адрес", other, false, {"ERROR, unkown set parameter: Адрес, value:" + other}},
        {"", "", false, {"ERROR, unkown set parameter: , value:"}},
    };
    terminal();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name + "=" + k.value);
        const Call c = setParameter(Variant::text(std::string_view(k.name)),
                                    Variant::text(std::string_view(k.value)));
        EXPECT_EQ(c.answer, k.answer);
        // The result is boolean true even when the call's answer is false.
        EXPECT_TRUE(isBool(c.result, true));
        std::vector<std::string> expected = join({callStart(kSetParameter), k.lines});
        // The end line is logged only when the answer is true.
        if (k.answer) expected.push_back(callEnd(kSetParameter));
        EXPECT_TRUE(logIs(c.log, expected));
    }
    // Only the first case stored an address.
    const Call open = call(kOpen);
    EXPECT_TRUE(isBool(open.result, true));
    EXPECT_TRUE(logHas(open.log, "creating socket at address: " + host()));
    EXPECT_TRUE(terminal().waitConnections(1, kWaitLimit));
}

TEST_F(DriverMethods, SetParameterReadsNameAndValueToTheirTerminator) {
    terminal();
    const std::u16string address = qvhost::utf16(host());
    const std::u16string withTail = address + u'\0' + u"9";
    // The lengths given, 2 and 3, are ignored. The whole name "Address" is matched and the address
    // ends at its zero unit, so the "9" after it is not stored.
    const Call c = setParameter(Variant::units(u"Address", 2), Variant::units(withTail, 3));
    EXPECT_TRUE(c.answer);
    EXPECT_TRUE(logHas(c.log, "Set address Address, value: " + host()));
    const Call open = call(kOpen);
    EXPECT_TRUE(isBool(open.result, true));
    EXPECT_TRUE(logHas(open.log, "creating socket at address: " + host()));
}

TEST_F(DriverMethods, OpenConnectsOnceAndKeepsTheErrorCode) {
    ASSERT_NO_FATAL_FAILURE(storeTerminalError(2));  // error code 6, link closed
    // Calls made during setup are dropped, so the counts below cover only the two Open calls.
    connection.clearCalls();

    const Call first = call(kOpen);
    EXPECT_TRUE(first.answer);
    EXPECT_TRUE(isBool(first.result, true));
    EXPECT_TRUE(logIs(first.log, join({callStart(kOpen),
                                       {"12CAddInNative->open", "creating socket at address: " + host(),
                                        callEnd(kOpen)}})));
    EXPECT_TRUE(terminal().waitConnections(2, kWaitLimit));

    // A second Open on an open link logs no socket line and still returns true. The terminal
    // counts two connections: one from storeTerminalError's openLink and one from the first Open.
    const Call again = call(kOpen);
    EXPECT_TRUE(isBool(again.result, true));
    EXPECT_TRUE(logIs(again.log, join({callStart(kOpen), {"12CAddInNative->open", callEnd(kOpen)}})));
    // Each Open resets the status line once, whether or not it connects.
    EXPECT_EQ(connection.resetStatusLineCalls(), 2u);
    EXPECT_EQ(connection.totalCalls(), 2u);
    // Open does not clear the stored code: the 6 from storeTerminalError is still there.
    EXPECT_EQ(takeLastError(), 6);
    EXPECT_TRUE(linkOpen());
    EXPECT_EQ(terminal().connectionCount(), 2u);
}

TEST_F(DriverMethods, OpenThatCannotConnectAnswersFalseAndKeepsTheErrorCode) {
    struct Case {
        std::string address;
        std::string failure;
    };
    // The first address has no listener, so connecting fails with -5. The second name cannot be
    // resolved, so the failure already comes at socket creation with -1.
    const Case cases[] = {
        {loopback(kNobody), "error connect socket: -5, WSA :0"},
        {"no-such-terminal.invalid", "error create socket: -1, WSA :0"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.address);
        ASSERT_NO_FATAL_FAILURE(storeTerminalError(3));  // error code 7, link closed
        setAddress(k.address);
        connection.clearCalls();
        const Call c = call(kOpen);
        // The call itself succeeds (answer true), while its result false reports that the
        // connection failed.
        EXPECT_TRUE(c.answer);
        EXPECT_TRUE(isBool(c.result, false));
        EXPECT_TRUE(logIs(c.log, join({callStart(kOpen),
                                       {"12CAddInNative->open",
                                        "creating socket at address: " + k.address, k.failure,
                                        callEnd(kOpen)}})));
        EXPECT_EQ(connection.resetStatusLineCalls(), 1u);
        EXPECT_EQ(takeLastError(), 7);
        EXPECT_FALSE(linkOpen());
    }
}

TEST_F(DriverMethods, CloseClosesTheLinkAndIsHarmlessWhenClosed) {
    openLink();
    // The second round runs on a closed link and must produce the same log and result.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const Call c = call(kClose);
        EXPECT_TRUE(c.answer);
        EXPECT_TRUE(isBool(c.result, true));
        EXPECT_TRUE(logIs(c.log, join({callStart(kClose), {"12CAddInNative->close", callEnd(kClose)}})));
    }
    expectClosed();
}

TEST_F(DriverMethods, DeviceTestOpensAClosedLinkAndClosesItAgain) {
    terminal();
    setAddress(host());
    // On a closed link, DeviceTest opens a connection, sends a command with no data that expects
    // no reply, and closes again, making exactly one connection.
    const Call c = passingDeviceTest();
    EXPECT_TRUE(logIs(c.log, join({callStart(kDeviceTest),
                                   {"12CAddInNative->open", "creating socket at address: " + host(),
                                    sendCommandLine(0, false, false), "Success command",
                                    "12CAddInNative->close", callEnd(kDeviceTest)}})));
    EXPECT_EQ(connection.resetStatusLineCalls(), 1u);
    EXPECT_EQ(terminal().connectionCount(), 1u);
    EXPECT_EQ(takeLastError(), 0);
    expectClosed();
}

TEST_F(DriverMethods, DeviceTestThatFailsHandsBackTheFailedText) {
    struct Case {
        const char* label;
        bool terminalThere;
        std::uint32_t terminalCode;
        std::int64_t lastError;
        std::vector<std::string> lines;
    };
    const std::string nobody = loopback(kNobody);
    // With no terminal, connecting fails, no close line is logged, and code 5 from
    // storeTerminalError(1) stays. With an error reply, terminal code 2 stores 6 in place of the
    // 5, and the link is closed.
    const Case cases[] = {
        {"no terminal", false, 0, 5,
         {"12CAddInNative->open", "creating socket at address: " + nobody,
          "error connect socket: -5, WSA :0", "ERROR, device test", callEnd(kDeviceTest)}},
        {"error reply", true, 2, 6,
         {"12CAddInNative->open", "creating socket at address: {any}",
          sendCommandLine(0, false, false), "Has Error read: 2", doErrorLine(6, 303, 0),
          "12CAddInNative->close", "ERROR, device test", callEnd(kDeviceTest)}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        ASSERT_NO_FATAL_FAILURE(storeTerminalError(1));  // error code 5
        if (k.terminalThere) {
            terminal().script(Action::error(k.terminalCode));
        } else {
            setAddress(nobody);
        }
        connection.clearCalls();
        Params params(2);
        const Call c = call(kDeviceTest, params);
        EXPECT_TRUE(c.answer);
        EXPECT_TRUE(isBool(c.result, false));
        // Both failures write the same kTestFailed text into slot 0.
        EXPECT_TRUE(isText(params[0], kTestFailed)) << qvhost::describe(params[0]);
        EXPECT_TRUE(logIs(c.log, join({callStart(kDeviceTest), k.lines})));
        EXPECT_EQ(connection.resetStatusLineCalls(), 1u);
        EXPECT_EQ(takeLastError(), k.lastError);
        expectClosed();
    }
}

// Only Open and DeviceTest call the host's connection object, once each, whatever the outcome.
TEST_F(DriverMethods, OnlyOpenAndDeviceTestResetTheStatusLine) {
    openLink();
    // With a Default table in place, both download methods can finish their exchange.
    terminal().setTable("Default", "x");
    for (long num = 0; num < 14; ++num) {
        SCOPED_TRACE(methodName(num));
        // The link is opened again before Close and DeviceTest, so each of them runs on an open
        // link whatever the earlier methods left behind.
        if (num == kClose || num == kDeviceTest) openLink();
        connection.clearCalls();
        Params params(static_cast<std::size_t>(paramCount(num)));
        // These methods get the texts they need to pass their parameter checks, so that each one
        // runs its full path.
        if (num == kSetParameter) {
            params.set(0, Variant::text(std::string_view("EquipmentType")));
            params.set(1, Variant::text(std::string_view(kEquipmentType)));
        } else if (num == kUploadTable) {
            params.set(1, Variant::text(std::string_view("x")));
            params.set(2, Variant::text(std::string_view("regular")));
        } else if (num == kDownloadTableEx) {
            params.set(2, Variant::text(std::string_view("Default")));
        }
        call(num, params);
        const std::size_t expected = (num == kOpen || num == kDeviceTest) ? 1u : 0u;
        EXPECT_EQ(connection.resetStatusLineCalls(), expected);
        EXPECT_EQ(connection.totalCalls(), expected);
    }
}

class DriverNoConnection : public DriverTest {
protected:
    // With false as the second argument, Open and DeviceTest must still work, and the connection
    // object records no calls at all.
    DriverNoConnection() : DriverTest(3, false) {}
};

TEST_F(DriverNoConnection, OpenAndDeviceTestWorkWithoutTheHostsConnection) {
    openLink();
    passingDeviceTest();
    EXPECT_EQ(connection.totalCalls(), 0u);
}

TEST_F(DriverMethods, NumbersWithoutAMethodFail) {
    // kDoAdditionalAction, numbers past the last method, a negative number and both ends of the
    // long range all hit the unknown-method path. Each answers false, leaves slot 0 empty and asks
    // for no memory.
    const long numbers[] = {kDoAdditionalAction, 14, -1, 1000, LONG_MIN, LONG_MAX};
    for (long num : numbers) {
        SCOPED_TRACE(num);
        Params params(1);
        const Call c = call(num, params);
        EXPECT_FALSE(c.answer);
        EXPECT_TRUE(isBool(c.result, true));
        EXPECT_EQ(params[0].vt, VTYPE_EMPTY);
        EXPECT_TRUE(logIs(c.log, join({callStart(num),
                                       {"ERROR, unknown method num:" + std::to_string(num)}})));
    }
    EXPECT_EQ(memory.requests().size(), 0u);
}

TEST_F(DriverMethods, CallAsProcRunsTheMethodAndGivesBackATextResult) {
    struct Case {
        long method;
        bool answer;
        std::size_t frees;      // blocks given back by the component
        std::size_t keptBlocks;  // blocks the host owns afterwards
    };
    // GetVersion's result text is freed by the component itself, since CallAsProc has no result
    // for the host. GetParameters' XML goes into a slot and stays with the host.
    const Case cases[] = {
        {kGetVersion, true, 1, 0},
        {kGetParameters, true, 0, 1},
        {kDoAdditionalAction, false, 0, 0},
        {kClearTable, false, 0, 0},  // the link is closed
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(methodName(k.method));
        memory.clearRecord();
        const std::size_t before = memory.outstanding();
        Params params(static_cast<std::size_t>(paramCount(k.method)));
        // The answer starts as the opposite of the expected value, so the check proves that
        // callProc wrote it.
        bool answer = !k.answer;
        const Call c = callProc(k.method, params, &answer);
        EXPECT_EQ(answer, k.answer);
        ASSERT_GE(c.log.size(), 3u);
        EXPECT_EQ(c.log[0], "12CAddInNative->CallAsProc");
        // Log entries 1 and 2 must be the two start lines of the method, right after the
        // CallAsProc line.
        const std::vector<std::string> rest(c.log.begin() + 1, c.log.begin() + 3);
        EXPECT_TRUE(logIs(rest, callStart(k.method)));
        if (k.answer) {
            EXPECT_EQ(c.log.back(), callEnd(k.method));
        }
        EXPECT_EQ(memory.frees(), k.frees);
        // The component never frees a block that the memory manager did not hand out.
        EXPECT_EQ(memory.foreignFrees(), 0u);
        EXPECT_EQ(memory.outstanding() - before, k.keptBlocks);
    }
}

// The host's memory manager gives nothing: the common path of the methods that hand back text.
TEST_F(DriverMethods, MethodsWhoseTextGetsNoMemoryFail) {
    struct Case {
        long method;
        std::vector<std::string> lines;  // between the method line and the failure line
    };
    const Case cases[] = {
        {kGetVersion, {}},
        {kGetDescription, {}},
        {kGetLastError, {"_errno=6, desc: {any}"}},
        {kGetParameters, {}},
        {kGetAdditionalActions, {}},
        {kDeviceTest,
         {"12CAddInNative->open", "creating socket at address: " + host(),
          sendCommandLine(0, false, false), "Success command", "12CAddInNative->close"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(methodName(k.method));
        // The code 6 is stored before memory is refused, so the setup still gets memory and
        // GetLastError has a code to describe.
        ASSERT_NO_FATAL_FAILURE(storeTerminalError(2));  // error code 6
        memory.refuseAll(true);
        Params params(static_cast<std::size_t>(paramCount(k.method)));
        const Call c = call(k.method, params);
        memory.refuseAll(false);
        EXPECT_FALSE(c.answer);
        EXPECT_TRUE(isBool(c.result, false)) << qvhost::describe(c.result);
        EXPECT_TRUE(logIs(c.log, join({callStart(k.method), k.lines, {"ERROR, allocate memory"}})));
        // The allocation failure replaces the stored 6 with 4.
        EXPECT_EQ(takeLastError(), 4);
    }
}

TEST_F(DriverMethods, GetDescriptionKeepsWhatItWroteBeforeMemoryRanOut) {
    const char* const texts[] = {"QVExchange", "Quillvane: Терминалы сбора данных1/ПО QV:Harbinet",
                                 kEquipmentType};
    // refuseAfter(granted) grants the first granted allocations and refuses the rest. Texts are
    // allocated for slots 0, 1, 2 and then 6. For example, granted=1 gives slot 0 its text, leaves
    // slot 1 as a null PWSTR, and leaves slots 2 to 6 empty. granted=3 writes slots 0 to 5 and
    // fails on slot 6.
    for (std::size_t granted = 0; granted <= 4; ++granted) {
        SCOPED_TRACE(granted);
        memory.refuseAfter(granted);
        Params params(7);
        const Call c = call(kGetDescription, params);
        memory.refuseAll(false);
        const bool complete = granted == 4;
        EXPECT_EQ(c.answer, complete);
        EXPECT_TRUE(isBool(c.result, complete));
        const std::size_t texted = std::min<std::size_t>(granted, 3);
        for (std::size_t i = 0; i < texted; ++i) EXPECT_TRUE(isText(params[i], texts[i])) << i;
        // This is the slot whose allocation was refused: the slot equal to granted while granted
        // is below 3, slot 6 when granted is 3, and 7 (none) when all four allocations are
        // granted.
        const std::size_t failing = granted < 3 ? granted : (complete ? 7 : 6);
        if (granted >= 3) {
            EXPECT_EQ(params[3].vt, VTYPE_I8);
            EXPECT_TRUE(isBool(params[4], false));
            EXPECT_TRUE(isBool(params[5], true));
        }
        if (failing < 7) {
            EXPECT_EQ(params[failing].vt, VTYPE_PWSTR);
            EXPECT_EQ(params[failing].pwstrVal, nullptr);
            EXPECT_EQ(params[failing].wstrLen, 0u);
            // The upper bound is 6 when granted is 3, so no later slot is checked in that case;
            // slot 6 itself is the failing one.
            for (std::size_t i = failing + 1; i < (granted < 3 ? 7u : 6u); ++i) {
                EXPECT_EQ(params[i].vt, VTYPE_EMPTY) << "parameter " << i << " was written";
            }
            EXPECT_EQ(c.log.back(), "ERROR, allocate memory");
            EXPECT_EQ(takeLastError(), 4);
        } else {
            EXPECT_EQ(c.log.back(), callEnd(kGetDescription));
        }
    }
}

// Without memory for the table the download still answers true: result false, error code 4.
TEST_F(DriverMethods, DownloadWithoutMemoryForTheTableReportsFalse) {
    openLink();
    terminal().setTable("Default", "A");
    terminal().setTable("Склад", "B");
    const long methods[] = {kDownloadTable, kDownloadTableEx};
    for (long method : methods) {
        SCOPED_TRACE(methodName(method));
        Params params(static_cast<std::size_t>(paramCount(method)));
        // DownloadTableEx names Склад in its selector slot, so it asks for a different table than
        // DownloadTable does.
        if (method == kDownloadTableEx) params.set(2, Variant::text(std::string_view("Склад")));
        const std::size_t blocks = memory.outstanding();
        memory.refuseAll(true);
        const Call c = call(method, params);
        memory.refuseAll(false);
        EXPECT_TRUE(c.answer);
        EXPECT_TRUE(isBool(c.result, false));
        EXPECT_EQ(params[1].vt, VTYPE_PWSTR);
        EXPECT_EQ(params[1].pwstrVal, nullptr);
        // Unlike the methods that hand back text, a download without memory logs no allocation
        // error and ends with its normal end line.
        EXPECT_FALSE(logHas(c.log, "ERROR, allocate memory"));
        EXPECT_EQ(c.log.back(), callEnd(method));
        // The failed allocation leaves no block behind.
        EXPECT_EQ(memory.outstanding(), blocks);
        EXPECT_EQ(takeLastError(), 4);
    }
    EXPECT_TRUE(linkOpen());
}

}  // namespace
}  // namespace driver_test
