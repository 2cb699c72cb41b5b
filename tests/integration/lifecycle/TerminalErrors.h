// Error codes produced the way the component stores them in use: a terminal (the simulator) that
// answers a request with an error reply, read back through GetLastError (method 2).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "LifecycleSupport.h"
#include "TerminalSim.h"

namespace lifecycle {

// A terminal on 127.0.0.N port 9004 whose error replies set a component's error code.
class ErrorTerminal {
public:
    explicit ErrorTerminal(std::string address)
        : address_(std::move(address)), sim_(address_, 9004) {
        sim_.start();
    }

    // SetParameter "Address" on the component: it then connects to this terminal.
    void attach(qvhost::Component& c) {
        qvhost::Params params = qvhost::Params::texts({u"Address", qvhost::utf16(address_)});
        tVariant result = qvhost::emptyVariant();
        EXPECT_TRUE(c.callAsFunc(kSetParameter, result, params));
    }

    // Open, then ClearTable answered with an error reply of `terminalCode`: the component stores
    // terminalCode + 4 (in 32 bits) as its error code.
    void produce(qvhost::Component& c, uint32_t terminalCode) {
        qvhost::Params params(1);
        tVariant result = qvhost::emptyVariant();
        ASSERT_TRUE(c.callAsFunc(kOpen, result, params));
        ASSERT_TRUE(qvhost::boolOf(result)) << "no link to " << address_;
        sim_.script(termsim::Action::error(terminalCode));
        const std::size_t before = sim_.requestCount();
        EXPECT_FALSE(c.callAsFunc(kClearTable, result, params));
        EXPECT_EQ(sim_.requestCount(), before + 1);
        EXPECT_EQ(sim_.scriptLeft(), 0u);
    }

    // The terminal code whose error reply stores `code`.
    static uint32_t replyFor(int32_t code) { return static_cast<uint32_t>(code) - 4u; }

private:
    std::string address_;
    termsim::Simulator sim_;
};

}  // namespace lifecycle
