// Soak: thousands of open / exchange / close cycles through the test host, several component
// objects at once, and many object lifecycles, checking that descriptors and memory stay flat.
//
// Every cycle moves a table of its own (ASCII, Cyrillic, CJK and characters beyond the BMP, of
// random lengths up to some 60 000 units) and checks it against the test host's own conversion,
// and some cycles take the failure paths of the exchange (error replies, cut data, replies to
// another request, resets), where a buffer left behind would show.
//
// QV_SOAK_CYCLES sets the number of cycles of the first test (the others scale with it), for runs
// under valgrind.
#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

#include "TerminalSim.h"
#include "qvhost/TestHost.h"

namespace {

using qvhost::Params;
using qvhost::Variant;
using termsim::Action;

enum Method : long {
    kGetLastError = 2,
    kSetParameter = 4,
    kOpen = 5,
    kClose = 6,
    kDeviceTest = 7,
    kUploadTable = 10,
    kDownloadTable = 11,
    kClearTable = 13,
};

constexpr std::uint8_t kUploadRegular = 0x10;

// Terminals of this program: 127.0.0.92 + n, port 9004 (the benchmarks use 90 and 91).
std::string terminalAddress(int n) { return "127.0.0." + std::to_string(92 + n); }

long cyclesWanted() {
    const char* text = std::getenv("QV_SOAK_CYCLES");
    const long n = text != nullptr ? std::atol(text) : 0;
    return n > 0 ? n : 3000;
}

// Heap and resident-set figures mean something only with the system's allocator: not under the
// sanitizers or valgrind, which bring their own.
bool memoryCountsMean() {
#if defined(QV_SANITIZED)
    return false;
#elif defined(RUNNING_ON_VALGRIND)
    return RUNNING_ON_VALGRIND == 0;
#else
    return true;
#endif
}

std::size_t openDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

long long residentBytes() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    }
    return -1;
}

// What the process holds at one moment.
struct Usage {
    std::size_t descriptors = 0;
    std::size_t hostBlocks = 0;  // blocks of the host's memory manager not given back
    long long heapInUse = 0;     // bytes the allocator has handed out (small and large blocks)
    long long resident = 0;

    // With the blocks outstanding in the host's memory managers given.
    static Usage now(std::initializer_list<const qvhost::MemoryManager*> managers = {}) {
        malloc_trim(0);
        const struct mallinfo2 info = mallinfo2();
        std::size_t blocks = 0;
        for (const qvhost::MemoryManager* m : managers) blocks += m->outstanding();
        return Usage{openDescriptors(), blocks, static_cast<long long>(info.uordblks + info.hblkhd),
                     residentBytes()};
    }
};

// The second reading against the first: descriptors and host blocks exactly, the heap within a
// few pages, the resident set within a generous bound (it also holds pages the allocator keeps).
void expectFlat(const Usage& before, const Usage& after, const std::string& run) {
    std::printf("after %s: descriptors %zu -> %zu, host blocks %zu -> %zu", run.c_str(),
                before.descriptors, after.descriptors, before.hostBlocks, after.hostBlocks);
    if (memoryCountsMean()) {
        std::printf(", heap in use %lld -> %lld, resident %lld -> %lld", before.heapInUse,
                    after.heapInUse, before.resident, after.resident);
    }
    std::printf("\n");
    EXPECT_EQ(after.descriptors, before.descriptors) << "descriptors after " << run;
    EXPECT_EQ(after.hostBlocks, before.hostBlocks) << "host blocks after " << run;
    if (!memoryCountsMean()) return;
    EXPECT_LT(after.heapInUse - before.heapInUse, 64 * 1024)
        << "heap in use grew from " << before.heapInUse << " to " << after.heapInUse << " in "
        << run;
    EXPECT_LT(after.resident - before.resident, 16ll * 1024 * 1024)
        << "resident set grew from " << before.resident << " to " << after.resident << " in "
        << run;
}

// A table of random text: rows of tab-separated cells mixing scripts, without zero units.
std::u16string randomTable(std::mt19937& rng) {
    std::uniform_int_distribution<int> sizeKind(0, 9);
    const int kind = sizeKind(rng);
    const std::size_t units = kind < 6 ? rng() % 400 : kind < 9 ? rng() % 6000 : rng() % 60000;
    std::u16string text;
    text.reserve(units + 1);
    while (text.size() < units) {
        const unsigned pick = rng() % 100;
        if (pick < 30) {
            text.push_back(static_cast<char16_t>(u'0' + rng() % 75));  // digits, letters, signs
        } else if (pick < 85) {
            text.push_back(static_cast<char16_t>(0x0410 + rng() % 64));  // А..я
        } else if (pick < 88) {
            text.push_back(rng() % 2 ? u'Ё' : u'ё');
        } else if (pick < 93) {
            text.push_back(pick % 2 ? u'\t' : u'\n');
        } else if (pick < 97) {
            text.push_back(static_cast<char16_t>(0x4E00 + rng() % 0x5000));  // CJK
        } else {
            const std::uint32_t cp = 0x1F300 + rng() % 0x300;  // pictographs, two units each
            text.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            text.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        }
    }
    return text;
}

// What a cycle does after Open.
enum class Scenario {
    UploadAndDownload,   // regular upload, download, compare
    UploadInParts,       // first and last, download the whole
    WaitsBeforeReplies,  // wait replies before each final one
    DownloadError,       // the terminal answers the download with its error "no data"
    DownloadCut,         // the terminal closes after part of the table
    OtherReply,          // the terminal answers the download with another request's reply
    ResetOnUpload,       // the terminal resets the connection instead of answering the upload
    DeviceTest,          // the device test, which closes the link itself
    Clear,               // clear the table; the download then finds none
};

const Scenario kScenarios[] = {
    Scenario::UploadAndDownload,  Scenario::UploadInParts, Scenario::UploadAndDownload,
    Scenario::WaitsBeforeReplies, Scenario::DownloadError, Scenario::UploadAndDownload,
    Scenario::DownloadCut,        Scenario::OtherReply,    Scenario::UploadAndDownload,
    Scenario::ResetOnUpload,      Scenario::DeviceTest,    Scenario::Clear,
};

// One component object, set up as the platform sets it up, linked to the terminal given.
class Driver {
public:
    Driver(qvhost::Library& library, termsim::Simulator& terminal, unsigned seed)
        : sim_(&terminal), rng_(seed) {
        component_ = std::make_unique<qvhost::Component>(library, &memory, &connection_);
        qvhost::HostSetup setup;
        setup.steps = {qvhost::Step::Init, qvhost::Step::SetMemManager, qvhost::Step::GetInfo};
        EXPECT_TRUE(component_->start(setup));
        const WCHAR_T* name = nullptr;
        EXPECT_TRUE(component_->registerExtensionAs(&name));
        void* block = const_cast<WCHAR_T*>(name);
        memory.FreeMemory(&block);
        component_->setLocale(u"ru_RU");
        Params address = Params::texts({u"Address", qvhost::utf16(terminal.bindAddress())});
        call(kSetParameter, address);
    }

    // A new terminal on the same address.
    void use(termsim::Simulator& terminal) { sim_ = &terminal; }

    // One cycle: Open, the scenario's exchanges with their checks, Close.
    void cycle(long index) {
        const Scenario scenario = kScenarios[index % std::size(kScenarios)];
        SCOPED_TRACE("cycle " + std::to_string(index) + ", scenario " +
                     std::to_string(static_cast<int>(scenario)));
        // The records of the host and the terminal would grow with every call.
        sim_->clearRecord();
        memory.clearRecord();
        connection_.clearCalls();
        Params none(1);
        ASSERT_TRUE(call(kOpen, none) && qvhost::boolOf(result_)) << "Open failed";
        const std::u16string table = randomTable(rng_);
        const std::string tableUtf8 = qvhost::utf8(table);

        switch (scenario) {
            case Scenario::UploadAndDownload:
                upload(table, u"regular", true);
                expectTerminalTable(tableUtf8);
                download(table);
                break;
            case Scenario::UploadInParts: {
                const std::size_t cut = splitPoint(table);
                upload(table.substr(0, cut), u"first", true);
                upload(table.substr(cut), u"last", true);
                expectTerminalTable(tableUtf8);
                download(table);
                break;
            }
            case Scenario::WaitsBeforeReplies:
                sim_->script({Action::normal().withWaits(3), Action::normal().withWaits(2)});
                upload(table, u"regular", true);
                download(table);
                break;
            case Scenario::DownloadError:
                upload(table, u"regular", true);
                sim_->script(Action::error(termsim::kErrNoData));
                downloadFails(4);
                break;
            case Scenario::DownloadCut: {
                upload(table, u"regular", true);
                const termsim::Bytes part(tableUtf8.begin(),
                                          tableUtf8.begin() + tableUtf8.size() / 2);
                sim_->script(
                    Action::truncated(static_cast<std::uint32_t>(tableUtf8.size()) + 1, part));
                downloadFails(2);
                break;
            }
            case Scenario::OtherReply:
                upload(table, u"regular", true);
                sim_->script(Action::reply(kUploadRegular, termsim::toBytes(tableUtf8)));
                downloadFails(std::nullopt);
                break;
            case Scenario::ResetOnUpload:
                sim_->script(Action::reset());
                upload(table, u"regular", false);
                EXPECT_EQ(takeLastError(), 2);
                break;
            case Scenario::DeviceTest: {
                Params params(2);
                EXPECT_TRUE(call(kDeviceTest, params) && qvhost::boolOf(result_));
                giveBack(params[0]);
                break;
            }
            case Scenario::Clear:
                upload(table, u"regular", true);
                EXPECT_TRUE(call(kClearTable, none) && qvhost::boolOf(result_));
                downloadFails(4);
                break;
        }
        EXPECT_TRUE(call(kClose, none));
    }

    qvhost::MemoryManager memory;

private:
    bool call(long num, Params& params) {
        result_ = qvhost::emptyVariant();
        const bool answer = component_->callAsFunc(num, result_, params);
        giveBack(result_);
        return answer;
    }

    // The host owns every text the component hands it: given back at once.
    void giveBack(tVariant& v) {
        if (v.vt == VTYPE_PWSTR && v.pwstrVal != nullptr) {
            void* block = v.pwstrVal;
            memory.FreeMemory(&block);
            v = qvhost::emptyVariant();
        }
    }

    // A point that does not part a surrogate pair.
    std::size_t splitPoint(const std::u16string& table) {
        std::size_t cut = table.empty() ? 0 : rng_() % (table.size() + 1);
        if (cut > 0 && cut < table.size() && table[cut] >= 0xDC00 && table[cut] <= 0xDFFF) ++cut;
        return cut;
    }

    void upload(const std::u16string& table, std::u16string_view mode, bool succeeds) {
        Params params{Variant(), Variant::text(table), Variant::text(mode)};
        EXPECT_TRUE(call(kUploadTable, params));
        EXPECT_EQ(qvhost::boolOf(result_), succeeds) << "UploadTable " << qvhost::utf8(mode);
    }

    void expectTerminalTable(const std::string& utf8) {
        const auto held = sim_->table();
        ASSERT_TRUE(held.has_value());
        EXPECT_TRUE(termsim::toText(*held) == utf8) << "the terminal holds another table";
    }

    void download(const std::u16string& expected) {
        Params params(2);
        const bool answer = call(kDownloadTable, params);
        const bool empty = expected.empty();
        // An empty table comes back as a reply without data: the download then fails.
        EXPECT_EQ(answer, !empty);
        EXPECT_EQ(qvhost::boolOf(result_), !empty);
        if (!empty) {
            EXPECT_TRUE(qvhost::textOf(params[1]) == expected) << "DownloadTable gave another text";
        }
        giveBack(params[1]);
    }

    // A download that fails; the error code it leaves, when one is expected.
    void downloadFails(std::optional<std::int64_t> code) {
        Params params(2);
        EXPECT_FALSE(call(kDownloadTable, params));
        EXPECT_FALSE(qvhost::boolOf(result_));
        giveBack(params[1]);
        const std::int64_t got = takeLastError();
        if (code) {
            EXPECT_EQ(got, *code);
        }
    }

    // GetLastError's code (its result, a number); the call also clears it.
    std::int64_t takeLastError() {
        Params params(1);
        EXPECT_TRUE(call(kGetLastError, params));
        giveBack(params[0]);
        EXPECT_EQ(result_.vt, VTYPE_I8);
        return qvhost::int64Of(result_);
    }

    termsim::Simulator* sim_;
    std::mt19937 rng_;
    qvhost::Connection connection_;
    std::unique_ptr<qvhost::Component> component_;
    tVariant result_ = qvhost::emptyVariant();
};

// Runs f on a thread of its own.  The allocator keeps freed blocks in a cache per thread, which
// the heap figures count as in use; a thread's cache is emptied when it ends.
template <class F>
void onOwnThread(F&& f) {
    std::thread(std::forward<F>(f)).join();
}

// A terminal simulator on terminalAddress(n).  The simulator keeps the last table and buffers that
// have grown to the largest request, so the readings are taken while none is running.
std::unique_ptr<termsim::Simulator> startTerminal(int n) {
    auto sim = std::make_unique<termsim::Simulator>(terminalAddress(n));
    sim->start();
    return sim;
}

class SoakTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Done runs the bridge program: the stand-in, told to succeed and to record nothing.
        const char* old = std::getenv("PATH");
        const std::string path = std::string(QV_FAKEADB_DIR) + ":" + (old != nullptr ? old : "");
        ::setenv("PATH", path.c_str(), 1);
        ::unsetenv("QVADB_RECORD");
        ::setenv("QVADB_STATUS", "0", 1);
    }

    void SetUp() override { ASSERT_TRUE(library.load(QV_ADDIN_PATH)) << library.error(); }
    void TearDown() override { library.unload(); }

    qvhost::Library library;
};

TEST_F(SoakTest, ThousandsOfCyclesOnOneObjectStayFlat) {
    const long cycles = cyclesWanted();
    const long warmUp = cycles / 10 > 24 ? cycles / 10 : 24;
    auto terminal = startTerminal(0);
    Driver driver(library, *terminal, 1);
    onOwnThread([&] {
        for (long i = 0; i < warmUp && !HasFailure(); ++i) driver.cycle(i);
    });
    ASSERT_FALSE(HasFailure());
    terminal.reset();
    const Usage before = Usage::now({&driver.memory});
    terminal = startTerminal(0);
    driver.use(*terminal);
    onOwnThread([&] {
        for (long i = warmUp; i < cycles && !HasFailure(); ++i) driver.cycle(i);
    });
    ASSERT_FALSE(HasFailure());
    terminal.reset();
    expectFlat(before, Usage::now({&driver.memory}), std::to_string(cycles - warmUp) + " cycles");
}

TEST_F(SoakTest, SeveralObjectsOnTheirOwnThreadsStayFlat) {
    constexpr int kObjects = 4;
    constexpr long kWarmUp = 24;
    const long cycles = cyclesWanted() / 5 > kWarmUp ? cyclesWanted() / 5 : kWarmUp;
    std::vector<std::unique_ptr<termsim::Simulator>> terminals;
    std::vector<std::unique_ptr<Driver>> drivers;
    for (int k = 0; k < kObjects; ++k) {
        terminals.push_back(startTerminal(1 + k));
        drivers.push_back(std::make_unique<Driver>(library, *terminals.back(), 100 + k));
    }
    onOwnThread([&] {
        for (auto& d : drivers) {
            for (long i = 0; i < kWarmUp && !HasFailure(); ++i) d->cycle(i);
        }
    });
    ASSERT_FALSE(HasFailure());
    terminals.clear();
    auto usage = [&] {
        return Usage::now(
            {&drivers[0]->memory, &drivers[1]->memory, &drivers[2]->memory, &drivers[3]->memory});
    };
    const Usage before = usage();
    for (int k = 0; k < kObjects; ++k) {
        terminals.push_back(startTerminal(1 + k));
        drivers[k]->use(*terminals.back());
    }

    std::vector<std::thread> threads;
    for (auto& d : drivers) {
        threads.emplace_back([&d, cycles] {
            for (long i = kWarmUp; i < cycles && !::testing::Test::HasFailure(); ++i) d->cycle(i);
        });
    }
    for (std::thread& t : threads) t.join();
    ASSERT_FALSE(HasFailure());
    terminals.clear();
    expectFlat(before, usage(), std::to_string(kObjects * (cycles - kWarmUp)) + " cycles");
}

TEST_F(SoakTest, ObjectLifecyclesStayFlat) {
    constexpr long kWarmUp = 4;
    // Each object's Done runs the bridge program, which takes a while: a hundred are enough.
    const long lifecycles = cyclesWanted() / 30 > 3 * kWarmUp ? cyclesWanted() / 30 : 3 * kWarmUp;
    // Every block an object handed over was given back, the registered name included.
    auto lifecycle = [&](termsim::Simulator& terminal, long i) {
        Driver driver(library, terminal, 200 + static_cast<unsigned>(i));
        driver.cycle(i);
        return driver.memory.outstanding();
    };
    auto terminal = startTerminal(5);
    onOwnThread([&] {
        for (long i = 0; i < kWarmUp && !HasFailure(); ++i) {
            EXPECT_EQ(lifecycle(*terminal, i), 0u) << "lifecycle " << i;
        }
    });
    ASSERT_FALSE(HasFailure());
    terminal.reset();
    const Usage before = Usage::now();
    terminal = startTerminal(5);
    onOwnThread([&] {
        for (long i = kWarmUp; i < lifecycles && !HasFailure(); ++i) {
            EXPECT_EQ(lifecycle(*terminal, i), 0u) << "lifecycle " << i;
        }
    });
    ASSERT_FALSE(HasFailure());
    terminal.reset();
    expectFlat(before, Usage::now(), std::to_string(lifecycles - kWarmUp) + " lifecycles");
}

}  // namespace
