// Error texts in a process where no component object has had SetLocale yet: every code reads as
// an unknown one until the first SetLocale of any object, and the table stays in force from then
// on.  The texts are shared by the whole process, so this program holds this one test only.
#include <string>
#include <vector>

#include "TerminalErrors.h"

namespace lifecycle {
namespace {

using qvhost::Component;

using LifecycleLocaleInitial = AddInTest;

TEST_F(LifecycleLocaleInitial, EveryCodeIsUnknownUntilTheFirstSetLocale) {
    ErrorTerminal terminal("127.0.0.41");
    Component& c = makeReady();
    terminal.attach(c);

    log.mark();
    EXPECT_EQ(readLastError(c), (LastError{0, "unknown error 0"}));
    EXPECT_TRUE(log.contains("_errno=0, desc: unknown error 0"));
    for (const int32_t code : {7, 2, 0}) {
        terminal.produce(c, ErrorTerminal::replyFor(code));
        EXPECT_EQ(readLastError(c), (LastError{code, "unknown error " + std::to_string(code)}));
    }
    // A null locale is no SetLocale of a name: nothing changes.
    c.setLocale(nullptr);
    EXPECT_EQ(readLastError(c), (LastError{0, "unknown error 0"}));

    c.setLocale(u"en_US");
    EXPECT_EQ(readLastError(c), (LastError{0, "No error"}));
    terminal.produce(c, ErrorTerminal::replyFor(7));
    EXPECT_EQ(readLastError(c), (LastError{7, "Protocol error"}));
    terminal.produce(c, ErrorTerminal::replyFor(8));
    EXPECT_EQ(readLastError(c), (LastError{8, "unknown error 8"}));

    // Neither Done nor destruction resets the table: a new object reads the texts at once.
    c.done();
    c.destroy();
    Component& next = makeReady();
    EXPECT_EQ(readLastError(next), (LastError{0, "No error"}));
}

}  // namespace
}  // namespace lifecycle
