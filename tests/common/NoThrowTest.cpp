// Failed allocations inside the host strings and the log: reported as failures, never thrown.
// The program's allocation functions refuse large requests while a test asks them to.
#include "TestSupport.h"

#include "RefusingAllocator.h"

namespace {

// Refuses every request of at least one megabyte while it lives.
struct RefuseLargeAllocations {
    RefuseLargeAllocations() { qvtest::refuseAllocationsFrom(1024 * 1024); }
    ~RefuseLargeAllocations() { qvtest::refuseAllocationsFrom(static_cast<size_t>(-1)); }
};

TEST(U16StringNoThrow, RefusedAllocationGivesTheEmptyResult) {
    const std::string utf8(2 * 1024 * 1024, 'a');
    const std::u16string units(1024 * 1024, u'a');
    const U16String big(units.data(), static_cast<unsigned>(units.size()));
    ASSERT_EQ(big.size(), units.size());

    RefuseLargeAllocations refuse;
    bool ok = true;
    EXPECT_TRUE(U16String::fromString(utf8, &ok).empty());
    EXPECT_FALSE(ok);
    ok = true;
    EXPECT_TRUE(U16String::fromString(utf8.data(), utf8.size(), &ok).empty());
    EXPECT_FALSE(ok);
    ok = true;
    EXPECT_TRUE(U16String(utf8.c_str(), &ok).empty());
    EXPECT_FALSE(ok);
    ok = true;
    EXPECT_TRUE(U16String(utf8.data(), static_cast<unsigned>(utf8.size()), &ok).empty());
    EXPECT_FALSE(ok);
    EXPECT_TRUE(U16String(units.c_str()).empty());
    EXPECT_TRUE(U16String(units.data(), static_cast<unsigned>(units.size())).empty());
    ok = true;
    EXPECT_EQ(big.toString(&ok), "");
    EXPECT_FALSE(ok);
    EXPECT_FALSE(big == utf8.c_str());  // compares without a copy: 'a' * 2M differs in length

    // small work still succeeds meanwhile
    EXPECT_EQ(U16String::fromString("small", &ok).str(), u"small");
    EXPECT_TRUE(ok);
}

TEST(LogToFileNoThrow, RefusedAllocationDropsTheLine) {
    qvtest::TempDir dir;
    const std::string path = (dir.path() / "qv.log").string();
    const std::string big(2 * 1024 * 1024, 'x');
    {
        RefuseLargeAllocations refuse;
        LogToFile::logTo(path, "big: ", big);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    LogToFile::logTo(path, "after");
    EXPECT_TRUE(std::filesystem::exists(path));
}

}  // namespace
