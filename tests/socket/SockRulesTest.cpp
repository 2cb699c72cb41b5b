// The pure rules of the socket class: the dotted-address reading, the domain from an official host
// name, the elapsed-time rule and the clock.
#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "SockBase.h"
#include "SockTestSupport.h"

namespace {

struct DottedCase {
    const char* text;
    const char* address;  // nullptr: not an address, so create looks the text up by name
};

const DottedCase DOTTED_CASES[] = {
    {"127.0.0.1", "127.0.0.1"},
    {"1.2.3.4", "1.2.3.4"},
    {"255.255.255.255", "255.255.255.255"},
    // Only the distance from a part's start to the next '.' is limited; the rest is what the
    // number read gives.
    {"1.2.3.4.5", "1.2.3.4"},
    {"1x.2.3.4", "1.2.3.4"},
    {"001.2.3.4", "1.2.3.4"},
    {"1.2.3.0004", "1.2.3.4"},
    {"1.2.3.4x", "1.2.3.4"},
    {"1.2.3.", "1.2.3.0"},
    {"1...", "1.0.0.0"},
    {" 1.2.3.4", "1.2.3.4"},
    {"1. 2.+3.4", "1.2.3.4"},
    {"1.2.3.4294967297", "1.2.3.1"},  // the low 32 bits of the number count
    {"1.2.3.4294967296", "1.2.3.0"},
    {"0.1.2.3", nullptr},
    {"256.1.1.1", nullptr},
    {"-1.2.3.4", nullptr},
    {"0001.2.3.4", nullptr},
    {"   1.2.3.4", nullptr},
    {"1.2222.3.4", nullptr},
    {"1.256.3.4", nullptr},
    {"1.-1.3.4", nullptr},
    {"1.2.3", nullptr},
    {"1", nullptr},
    {"localhost", nullptr},
    {"x.2.3.4", nullptr},
    {"99999999999.1.1.1", nullptr},
};

class SockDottedAddress : public ::testing::TestWithParam<DottedCase> {};

TEST_P(SockDottedAddress, ReadsTextByTheDottedRules) {
    const DottedCase& c = GetParam();
    uint32_t address = 0xDEADBEEF;
    const bool parsed = parseDottedAddress(c.text, &address);
    if (c.address == nullptr) {
        EXPECT_FALSE(parsed) << c.text;
        return;
    }
    ASSERT_TRUE(parsed) << c.text;
    in_addr expected{};
    ASSERT_EQ(1, inet_pton(AF_INET, c.address, &expected));
    EXPECT_EQ(expected.s_addr, address) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Texts, SockDottedAddress, ::testing::ValuesIn(DOTTED_CASES));

TEST(SockDomainFromOfficialName, TakesTheTextAfterTheFirstDot) {
    const std::string longLabel(300, 'a');
    const struct {
        const char* name;
        std::string domain;
    } cases[] = {
        {"alpha.beta.gamma", "beta.gamma"},
        {"alpha", "alpha"},
        {"alpha.", "alpha."},
        {".alpha", "alpha"},
        {"a..b", ".b"},
        {"", ""},
        {nullptr, ""},
        // At most 255 characters are taken, and the dot is looked for in those alone.
        {longLabel.c_str(), std::string(255, 'a')},
    };
    for (const auto& c : cases) {
        char buffer[SockBase::NAME_BUF_SIZE];
        std::memset(buffer, 'z', sizeof buffer);
        domainFromOfficialName(c.name, buffer);
        EXPECT_EQ(c.domain, std::string(buffer)) << (c.name != nullptr ? c.name : "(null)");
    }
}

TEST(SockDomainFromOfficialName, CutsALongNameBeforeLookingForTheDot) {
    std::string name = "host." + std::string(300, 'd');
    char buffer[SockBase::NAME_BUF_SIZE];
    domainFromOfficialName(name.c_str(), buffer);
    EXPECT_EQ(std::string(255 - 5, 'd'), std::string(buffer));

    name = std::string(255, 'h') + ".domain";  // the dot falls beyond the 255 characters taken
    domainFromOfficialName(name.c_str(), buffer);
    EXPECT_EQ(std::string(255, 'h'), std::string(buffer));
}

TEST(SockTickElapsed, IsTheUnsignedDifferenceAcrossTheWrap) {
    const struct {
        uint32_t later;
        uint32_t earlier;
        uint32_t elapsed;
    } cases[] = {
        {100, 100, 0},
        {3100, 100, 3000},
        {5, 0xFFFFFFFBu, 10},           // the count wrapped between the readings
        {0, 0xFFFFFFFFu, 1},
        {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu},
        {99, 100, 0xFFFFFFFFu},         // a reading that went back looks like a very long time
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.elapsed, tickElapsed(c.later, c.earlier)) << c.later << " - " << c.earlier;
    }
}

uint32_t monotonicMillis() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u +
                                 static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

TEST(SockClock, GetTickCountReadsTheMonotonicClockInMilliseconds) {
    for (int i = 0; i < 100; ++i) {
        const uint32_t before = monotonicMillis();
        const uint32_t tick = GetTickCount();
        const uint32_t after = monotonicMillis();
        ASSERT_LE(tickElapsed(tick, before), tickElapsed(after, before));
    }
}

TEST(SockClock, SleepSuspendsForAtLeastTheGivenTime) {
    const auto start = std::chrono::steady_clock::now();
    const uint32_t t0 = GetTickCount();
    Sleep(30);
    EXPECT_GE(socktest::millisSince(start), 30);
    EXPECT_GE(tickElapsed(GetTickCount(), t0), 29u);
}

TEST(SockClock, SleepReturnsForZeroAndNegativeTimes) {
    const auto start = std::chrono::steady_clock::now();
    Sleep(0);
    Sleep(-1);
    Sleep(INT32_MIN);
    EXPECT_LT(socktest::millisSince(start), 1000);
}

}  // namespace
