// The terminal simulator seen from a plain client socket: frames, default answers, the record and
// every scripted action; and the qvterminal program.
#include "TerminalSim.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// posix_spawn below passes this environment on to the spawned program.
extern char** environ;

namespace {

using namespace termsim;
using namespace std::chrono_literals;

constexpr auto kLong = 5s;  // guard against a hang; never reached when things work

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// The frame's length field is the size of data, so request(kDownloadTable, "Default") is 12 bytes.
Bytes request(std::uint8_t code, std::string_view data = {}) { return encodeFrame(code, toBytes(data)); }

// How a connection ended, from the client's side.
enum class End { Eof, Reset, Timeout };

class Client {
public:
    Client(const std::string& address, std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // With this receive timeout, a read that gets nothing fails after kLong instead of
        // hanging. readToEnd reports that failure as End::Timeout.
        timeval tv{static_cast<time_t>(kLong.count()), 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
        // A failed connect throws, which fails the test that created the client.
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
        }
    }
    explicit Client(const Simulator& sim) : Client(sim.bindAddress(), sim.port()) {}
    ~Client() { closeNow(); }

    void closeNow() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    void send(const Bytes& bytes) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error rather than a SIGPIPE. The
        // ASSERT leaves only this method; the test goes on with a recorded failure.
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    // Exactly `count` bytes, or fewer when the stream ends first.
    Bytes read(std::size_t count) {
        Bytes out(count);
        std::size_t got = 0;
        while (got < count) {
            const ssize_t r = ::recv(fd_, out.data() + got, count - got, 0);
            // End of stream, a reset and the receive timeout all stop the read, and the shorter
            // result then shows in the comparison.
            if (r <= 0) {
                break;
            }
            got += static_cast<std::size_t>(r);
        }
        out.resize(got);
        return out;
    }

    // Everything up to the end of the stream, and how it ended.
    std::pair<Bytes, End> readToEnd() {
        Bytes out;
        std::uint8_t buf[4096];
        for (;;) {
            const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
            if (r > 0) {
                out.insert(out.end(), buf, buf + r);
                continue;
            }
            if (r == 0) {
                return {out, End::Eof};
            }
            // Any error other than ECONNRESET, including the SO_RCVTIMEO timeout, counts as
            // Timeout.
            return {out, errno == ECONNRESET ? End::Reset : End::Timeout};
        }
    }

    // A device test answered by its echo: the connection is still served.
    void expectServed() {
        send(request(kDeviceTest));
        // The default answer to a device test is a bare header with the request's code and length
        // 0.
        EXPECT_EQ(read(kHeaderSize), encodeHeader(kDeviceTest, 0));
    }

    // Whether anything arrives (or the stream ends) within `wait`.
    bool quietFor(std::chrono::milliseconds wait) {
        pollfd p{fd_, POLLIN, 0};
        // poll returns 0 only when nothing became readable. An end of stream also makes the socket
        // readable, so "quiet" means neither data nor a close.
        return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
    }

private:
    int fd_ = -1;
};

std::unique_ptr<Simulator> started(const std::string& address = "127.0.0.1") {
    // Port 0 lets each test get a free port from the system, so tests do not clash.
    auto sim = std::make_unique<Simulator>(address, 0);
    sim->start();
    return sim;
}

// ---- frames ---------------------------------------------------------------------------------

TEST(TermFrames, HeaderIsCodeAndBigEndianLength) {
    // The length 0x01020304 shows the byte order: most significant byte first, right after the
    // code.
    EXPECT_EQ(encodeHeader(0x80, 0x01020304), (Bytes{0x80, 0x01, 0x02, 0x03, 0x04}));
    EXPECT_EQ(encodeWait(0xA1B2C3D4), (Bytes{0x54, 0xA1, 0xB2, 0xC3, 0xD4}));
    // The length field says 9 while 4 code bytes follow, because the field is written as given.
    EXPECT_EQ(encodeError(0xFFFFFFFE, 9), (Bytes{0x08, 0, 0, 0, 9, 0xFF, 0xFF, 0xFF, 0xFE}));
    EXPECT_EQ(request(kDownloadTable, "Default"),
              (Bytes{0x80, 0, 0, 0, 7, 'D', 'e', 'f', 'a', 'u', 'l', 't'}));
    EXPECT_EQ(getBE32(Bytes{0x89, 0xAB, 0xCD, 0xEF}.data()), 0x89ABCDEFu);
    // A frame may declare more than it carries.
    EXPECT_EQ((Frame{0x20, 10, {'a'}}.encode()), (Bytes{0x20, 0, 0, 0, 10, 'a'}));
}

TEST(TermFrames, StreamCutAnywhereGivesTheSameFrames) {
    const std::vector<Frame> frames{Frame::make(kDeviceTest), Frame::make(kDownloadTable, toBytes("Default")),
                                    Frame::make(kUploadFirst, Bytes(300, 0x5A)), Frame::make(kClearTable)};
    Bytes stream;
    for (const auto& f : frames) {
        const Bytes b = f.encode();
        stream.insert(stream.end(), b.begin(), b.end());
    }
    // Preset to a non-zero value, so the check shows that parseFrames overwrites it.
    std::size_t rest = 99;
    EXPECT_EQ(parseFrames(stream, &rest), frames);
    EXPECT_EQ(rest, 0u);

    // The stream is 327 bytes. Pieces of 1, 3 and 7 split headers as well as data, while 64 cuts
    // only inside the 300 data bytes of the third frame.
    for (const std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{64}}) {
        FrameReader reader;
        std::vector<Frame> got;
        for (std::size_t i = 0; i < stream.size(); i += step) {
            reader.feed(stream.data() + i, std::min(step, stream.size() - i));
            while (auto f = reader.next()) {
                got.push_back(*f);
            }
        }
        EXPECT_EQ(got, frames) << "fed in pieces of " << step;
        EXPECT_EQ(reader.pending(), 0u);
    }

    // Incomplete tails stay pending: a cut header, then a header whose data has not all arrived.
    Bytes partial = cat({request(kDeviceTest), {0x10, 0, 0}});
    // A 5-byte request followed by 3 bytes of the next header gives one frame and leaves 3 bytes
    // over.
    EXPECT_EQ(parseFrames(partial, &rest).size(), 1u);
    EXPECT_EQ(rest, 3u);
    partial = cat({encodeHeader(kUploadRegular, 4), {'a', 'b'}});
    EXPECT_TRUE(parseFrames(partial, &rest).empty());
    // The 5-byte header and 2 of its 4 data bytes all stay pending, 7 bytes in all.
    EXPECT_EQ(rest, 7u);
}

// ---- default behaviour ------------------------------------------------------------------------

TEST(TermDefault, KeepsTablesAsTheTerminalDoes) {
    auto sim = started();
    // A named table set directly. Only downloads with selector "Goods" see it; uploads and clears
    // leave it alone.
    sim->setTable("Goods", std::string_view("id;name"));
    struct Step {
        Bytes request;
        Bytes reply;
        const char* what;
    };
    const Bytes noData = encodeError(kErrNoData);
    // The steps run in order on one connection, and each depends on the tables the earlier ones
    // left.
    const Step steps[] = {
        {request(kDeviceTest), encodeHeader(kDeviceTest, 0), "device test"},
        {request(kDownloadTable, "Default"), noData, "nothing uploaded yet"},
        {request(kUploadRegular, "r1"), encodeHeader(kUploadRegular, 0), "regular upload"},
        {request(kDownloadTable, "Default"), request(kDownloadTable, "r1"), "regular upload kept"},
        {request(kUploadFirst, "f1;"), encodeHeader(kUploadFirst, 0), "first part"},
        {request(kDownloadTable, "Default"), request(kDownloadTable, "r1"), "first part not yet a table"},
        {request(kUploadLast, "l1"), encodeHeader(kUploadLast, 0), "last part"},
        {request(kDownloadTable, "Default"), request(kDownloadTable, "f1;l1"), "first and last joined"},
        {request(kUploadLast, ";l2"), encodeHeader(kUploadLast, 0), "another last part"},
        {request(kDownloadTable, "Default"), request(kDownloadTable, "f1;l1;l2"), "appended again"},
        {request(kUploadSingle, "s1"), encodeHeader(kUploadSingle, 0), "single upload"},
        {request(kDownloadTable, "Default"), request(kDownloadTable, "s1"), "single replaces"},
        {request(kUploadLast, "x"), encodeHeader(kUploadLast, 0), "last without first"},
        {request(kDownloadTable, "Default"), request(kDownloadTable, "x"), "last without first is whole"},
        {request(kDownloadTable, "Goods"), request(kDownloadTable, "id;name"), "named selector"},
        {request(kDownloadTable, "Other"), noData, "unknown selector"},
        {request(kClearTable), encodeHeader(kClearTable, 0), "clear"},
        {request(kDownloadTable, "Default"), noData, "cleared"},
        {request(kDownloadTable, "Goods"), request(kDownloadTable, "id;name"), "named table survives"},
        {request(0x33, "?"), encodeError(kErrProtocol), "unknown request code"},
    };
    Client c(*sim);
    for (const auto& s : steps) {
        c.send(s.request);
        // Reading exactly the expected size keeps the stream aligned for the next step, even when
        // a reply is wrong.
        EXPECT_EQ(c.read(s.reply.size()), s.reply) << s.what;
    }
    // The clear near the end left no "Default" table.
    EXPECT_FALSE(sim->table());
    EXPECT_EQ(sim->table("Goods"), toBytes("id;name"));
}

TEST(TermDefault, RecordsFramesAndRawStreamAcrossReconnects) {
    auto sim = started();
    const Bytes first = cat({request(kUploadRegular, "abc"), request(kDeviceTest)});
    {
        Client c(*sim);
        // Header and data in separate sends, as the driver sends them.
        c.send(encodeHeader(kUploadRegular, 3));
        c.send(toBytes("abc"));
        c.send(request(kDeviceTest));
        // Waiting here makes sure both requests are recorded on connection 1 before the client
        // closes.
        ASSERT_TRUE(sim->waitRequests(2, kLong));
    }
    // serve() runs inline, so waiting for the end makes endedCount 1 certain below, before the
    // second client is served.
    ASSERT_TRUE(sim->waitEnded(1, kLong));
    Client again(*sim);
    again.send(request(kDownloadTable, "Default"));
    // The upload of "abc" from the first connection survives the reconnect: a 5-byte header plus 3
    // bytes.
    EXPECT_EQ(again.read(kHeaderSize + 3), request(kDownloadTable, "abc"));

    const auto reqs = sim->requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].frame, Frame::make(kUploadRegular, toBytes("abc")));
    EXPECT_EQ(reqs[0].connection, 1u);
    EXPECT_EQ(reqs[1].frame, Frame::make(kDeviceTest));
    EXPECT_EQ(reqs[2].frame, Frame::make(kDownloadTable, toBytes("Default")));
    EXPECT_EQ(reqs[2].connection, 2u);
    // The raw record holds the same bytes however the sends were split, across both connections.
    EXPECT_EQ(sim->received(), cat({first, request(kDownloadTable, "Default")}));
    EXPECT_EQ(sim->connectionCount(), 2u);
    EXPECT_EQ(sim->endedCount(), 1u);

    sim->clearRecord();
    EXPECT_EQ(sim->requestCount(), 0u);
    EXPECT_TRUE(sim->received().empty());
    EXPECT_EQ(sim->connectionCount(), 2u);
}

TEST(TermDefault, LargeTablesCrossManyReadsAndWrites) {
    auto sim = started();
    // More than 3 MiB, far beyond the server's 64 KiB receive buffer, so both directions take many
    // partial reads and writes.
    Bytes big(3 * 1024 * 1024 + 17);
    for (std::size_t i = 0; i < big.size(); ++i) {
        // A position-dependent pattern, so a chunk placed at the wrong offset would change the
        // bytes.
        big[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    }
    Client c(*sim);
    c.send(encodeFrame(kUploadFirst, big));
    EXPECT_EQ(c.read(kHeaderSize), encodeHeader(kUploadFirst, 0));
    c.send(encodeFrame(kUploadLast, big));
    EXPECT_EQ(c.read(kHeaderSize), encodeHeader(kUploadLast, 0));
    c.send(request(kDownloadTable, "Default"));
    // The last part is appended to the first, so the table is the data twice.
    const Bytes whole = cat({big, big});
    EXPECT_EQ(c.read(kHeaderSize + whole.size()), encodeFrame(kDownloadTable, whole));
    ASSERT_EQ(sim->requestCount(), 3u);
    EXPECT_EQ(sim->requests()[1].frame.data, big);
}

TEST(TermDefault, ParallelSimulatorsOnOnePortOfDifferentLoopbackAddresses) {
    auto a = started("127.0.0.2");
    // b binds the port the system chose for a, but on another loopback address, so the two
    // listeners do not clash.
    Simulator b("127.0.0.3", a->port());
    b.start();
    b.setTable("Default", std::string_view("B"));
    Client ca(*a), cb(b);
    cb.send(request(kDownloadTable, "Default"));
    EXPECT_EQ(cb.read(kHeaderSize + 1), request(kDownloadTable, "B"));
    ca.send(request(kDownloadTable, "Default"));
    // a has no table, so it answers with a 5-byte header and 4 code bytes.
    EXPECT_EQ(ca.read(9), encodeError(kErrNoData));
}

TEST(TermDefault, StartFailsOnAnAddressInUseOrNoAddress) {
    auto sim = started();
    Simulator clash("127.0.0.1", sim->port());
    // Same address and port as a listening simulator, so the bind fails and start() throws.
    EXPECT_THROW(clash.start(), std::runtime_error);
    Simulator bad("localhost.invalid", 0);
    // A name that cannot be bound also makes start() throw instead of serving.
    EXPECT_THROW(bad.start(), std::runtime_error);
    // Stop, and start again on the same port.
    const auto port = sim->port();
    sim->stop();
    EXPECT_FALSE(sim->running());
    // Once stop() has closed the listener, the same port can be bound again.
    Simulator again("127.0.0.1", port);
    EXPECT_NO_THROW(again.start());
    Client c(again);
    c.expectServed();
}

// ---- scripted actions ------------------------------------------------------------------------

struct ScriptCase {
    const char* name;
    Action action;
    Bytes expected;  // bytes the client receives in answer to a device test
    End end;         // Timeout: the connection is still served afterwards
};

// Gives each instance its name in gtest's failure messages.
void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

class TermScript : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(TermScript, ClientSeesExactlyTheScriptedBytes) {
    const auto& tc = GetParam();
    auto sim = started();
    sim->script(tc.action);
    Client c(*sim);
    c.send(request(kDeviceTest));
    // Cases that keep the connection read just the expected bytes. They then prove the connection
    // is still served by getting a default answer on it.
    if (tc.end == End::Timeout) {
        EXPECT_EQ(c.read(tc.expected.size()), tc.expected);
        c.expectServed();
    } else {
        // Cases that end the connection compare everything up to the end and how it ended. A new
        // client then shows that the server goes on accepting.
        const auto [bytes, end] = c.readToEnd();
        EXPECT_EQ(bytes, tc.expected);
        EXPECT_EQ(end, tc.end);
        // The next connection is served only after serve() for this one returns.
        ASSERT_TRUE(sim->waitEnded(1, kLong));
        Client next(*sim);
        next.expectServed();
    }
    // The single scripted action went to the first request, so every later request got the
    // default.
    EXPECT_EQ(sim->scriptLeft(), 0u);
}

// The default answer to a device test.
const Bytes kEcho = encodeHeader(kDeviceTest, 0);

// Each case answers one device test. Three waits of length 77 give 15 bytes ahead of the 5-byte
// echo. errcut with 2 gives the 5-byte header and 2 code bytes. reset sends a frame declaring 4
// data bytes but carrying 1, then an RST.
INSTANTIATE_TEST_SUITE_P(
    Actions, TermScript,
    ::testing::Values(
        ScriptCase{"waits_then_normal", Action::normal().withWaits(3, 77),
                   cat({encodeWait(77), encodeWait(77), encodeWait(77), kEcho}), End::Timeout},
        ScriptCase{"delayed_normal", Action::normal().withDelay(30ms), kEcho, End::Timeout},
        ScriptCase{"error", Action::error(2), encodeError(2, 4), End::Timeout},
        ScriptCase{"error_any_length_field", Action::error(0xFFFFFFFF, 0x12345678).withWaits(1),
                   cat({encodeWait(0), encodeError(0xFFFFFFFF, 0x12345678)}), End::Timeout},
        ScriptCase{"other_code", Action::reply('A', toBytes("abc")), request('A', "abc"), End::Timeout},
        ScriptCase{"echo_with_data", Action::echo(toBytes("xyz")), request(kDeviceTest, "xyz"), End::Timeout},
        ScriptCase{"truncated_data", Action::truncated(10, toBytes("abc")),
                   cat({encodeHeader(kDeviceTest, 10), toBytes("abc")}), End::Eof},
        ScriptCase{"header_cut_short", Action::shortHeader(3), Bytes{kDeviceTest, 0, 0}, End::Eof},
        ScriptCase{"header_cut_to_nothing", Action::shortHeader(0).withWaits(2),
                   cat({encodeWait(0), encodeWait(0)}), End::Eof},
        ScriptCase{"reset_mid_frame", Action::reset(Bytes{kDeviceTest, 0, 0, 0, 4, 'a'}),
                   Bytes{kDeviceTest, 0, 0, 0, 4, 'a'}, End::Reset},
        ScriptCase{"close_on_request", Action::closeNow(), Bytes{}, End::Eof},
        ScriptCase{"error_code_cut_short", Action::shortError(2, 0x01020304),
                   Bytes{kError, 0, 0, 0, 4, 0x01, 0x02}, End::Eof},
        ScriptCase{"raw_keep_open", Action::raw(Bytes{1, 2, 3}), Bytes{1, 2, 3}, End::Timeout},
        ScriptCase{"raw_then_close", Action::raw(Bytes{kDeviceTest, 0, 0}, true), Bytes{kDeviceTest, 0, 0},
                   End::Eof}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TermScriptQueue, ActionsAreTakenInOrderThenDefault) {
    auto sim = started();
    // The vector form and the single form both append to the queue, so the order is error, reply,
    // then normal with a wait.
    sim->script({Action::error(1), Action::reply(0x41)});
    sim->script(Action::normal().withWaits(1));
    EXPECT_EQ(sim->scriptLeft(), 3u);
    Client c(*sim);
    // The fourth request finds the queue empty and gets the default echo.
    const Bytes expected[] = {encodeError(1), encodeHeader(0x41, 0), cat({encodeWait(0), kEcho}), kEcho};
    for (const auto& e : expected) {
        c.send(request(kDeviceTest));
        EXPECT_EQ(c.read(e.size()), e);
    }
    sim->script(Action::closeNow());
    // Clearing removes the queued close, so the next request is served normally.
    sim->clearScript();
    c.expectServed();
}

TEST(TermScriptQueue, SilentPeerHoldsUntilReleased) {
    auto sim = started();
    sim->script({Action::silent(), Action::silent().withWaits(1)});
    {
        Client c(*sim);
        c.send(request(kDownloadTable, "Default"));
        // Makes sure the silent action has been taken before checking that nothing arrives.
        ASSERT_TRUE(sim->waitRequests(1, kLong));
        EXPECT_TRUE(c.quietFor(100ms));
        // The release ends the held connection with a close and no bytes.
        sim->release();
        const auto [bytes, end] = c.readToEnd();
        EXPECT_TRUE(bytes.empty());
        EXPECT_EQ(end, End::Eof);
    }
    // A release given before the request arrives lets the next silent connection go as well.
    sim->release();
    Client c(*sim);
    c.send(request(kDeviceTest));
    const auto [bytes, end] = c.readToEnd();
    // The second silent action still sends its one wait reply before holding. The earlier release
    // then frees it at once.
    EXPECT_EQ(bytes, encodeWait(0));
    EXPECT_EQ(end, End::Eof);
}

TEST(TermScriptQueue, SilentPeerEndsOnClientCloseAndOnStop) {
    auto sim = started();
    sim->script({Action::silent(), Action::silent()});
    {
        Client c(*sim);
        c.send(request(kDeviceTest));
        ASSERT_TRUE(sim->waitRequests(1, kLong));
    }
    ASSERT_TRUE(sim->waitEnded(1, kLong));
    Client held(*sim);
    held.send(request(kDeviceTest));
    ASSERT_TRUE(sim->waitRequests(2, kLong));
    sim->stop();  // must not hang on the held connection
    // stop() frees the held connection with a graceful close, so the client sees an end of stream
    // rather than a reset.
    EXPECT_EQ(held.readToEnd().second, End::Eof);
}

// ---- script text ------------------------------------------------------------------------------

TEST(TermScriptText, ParsesEveryActionForm) {
    // Fourteen items. The wait= and delay= prefixes apply to the item after the '+', numbers are
    // decimal or 0x-hex, and hex: gives raw bytes.
    const auto actions = parseScript(
        "normal,wait=3/9+error=0x10/7,reply=65/abc,echo=hex:00ff,truncated=10/ab,header=2/5,reset,"
        "reset=hex:2000,silent,close,errcut=3/258,raw=xy,rawclose=hex:41,delay=15+wait=2+normal");
    using K = Action::Kind;
    ASSERT_EQ(actions.size(), 14u);
    EXPECT_EQ(actions[0].kind, K::Normal);
    EXPECT_EQ(actions[1].kind, K::Error);
    // 0x10 read as hex is 16.
    EXPECT_EQ(actions[1].value, 16u);
    EXPECT_EQ(actions[1].length, 7u);
    EXPECT_EQ(actions[1].waits, 3u);
    EXPECT_EQ(actions[1].waitLength, 9u);
    EXPECT_EQ(actions[2].code, std::optional<std::uint8_t>(65));
    EXPECT_EQ(actions[2].data, toBytes("abc"));
    EXPECT_FALSE(actions[3].code);
    EXPECT_EQ(actions[3].data, (Bytes{0x00, 0xFF}));
    EXPECT_EQ(actions[4].kind, K::Truncated);
    EXPECT_EQ(actions[4].length, 10u);
    EXPECT_EQ(actions[4].data, toBytes("ab"));
    EXPECT_EQ(actions[5].kind, K::ShortHeader);
    EXPECT_EQ(actions[5].count, 2u);
    EXPECT_EQ(actions[5].length, 5u);
    EXPECT_TRUE(actions[6].data.empty());
    EXPECT_EQ(actions[7].data, (Bytes{0x20, 0x00}));
    EXPECT_EQ(actions[8].kind, K::Silent);
    EXPECT_EQ(actions[9].kind, K::Close);
    EXPECT_EQ(actions[10].kind, K::ShortError);
    EXPECT_EQ(actions[10].count, 3u);
    EXPECT_EQ(actions[10].value, 258u);
    EXPECT_FALSE(actions[11].closeAfter);
    EXPECT_TRUE(actions[12].closeAfter);
    EXPECT_EQ(actions[12].data, toBytes("A"));
    EXPECT_EQ(actions[13].delay, 15ms);
    EXPECT_EQ(actions[13].waits, 2u);
    // An empty text gives no actions rather than an error.
    EXPECT_TRUE(parseScript("").empty());
}

TEST(TermScriptText, RejectsFaultyItems) {
    // Each item breaks the grammar given with parseScript. The faults are an unknown name, an
    // empty item, a missing or non-numeric value, a number too large for its field, a count
    // outside its range, an odd or bad hex string, a value given to silent, or a prefix with no
    // action after it.
    for (const char* bad : {"nope", "normal,", ",normal", "error", "error=x", "error=0x100000000", "reply=256",
                            "truncated=5", "header=5", "errcut=4", "echo=hex:0", "echo=hex:zz", "silent=1",
                            "wait=2", "wait=a+normal", "delay=1+"}) {
        EXPECT_THROW(parseScript(bad), std::invalid_argument) << bad;
    }
}

// ---- the program ------------------------------------------------------------------------------

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Starts qvterminal with the arguments, its descriptor `fd` opened on `path`.
pid_t spawnTerminal(std::vector<std::string> args, int fd, const std::string& path) {
    // The program path comes from QVTERMINAL_PATH. It is both argv[0] and the path that is
    // spawned.
    args.insert(args.begin(), QVTERMINAL_PATH);
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's descriptor fd is opened on path, truncated, so its stdout or stderr can be read
    // back from the file.
    posix_spawn_file_actions_addopen(&fa, fd, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // -1 when spawning failed; callers assert a positive pid.
    return rc == 0 ? pid : -1;
}

TEST(TermProgram, ServesFilesAndScriptAndSummarisesOnSigterm) {
    namespace fs = std::filesystem;
    // The directory is named after this process's id, so concurrent runs do not share files.
    const fs::path dir = fs::temp_directory_path() / ("qvterminal-test-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "table.txt") << "line1\nline2";
    std::ofstream(dir / "goods.txt") << "g";
    const std::string ready = (dir / "ready").string(), out = (dir / "out.txt").string();
    const std::string table = (dir / "table.txt").string(), goods = "Goods=" + (dir / "goods.txt").string();
    // A stale ready file. The program must remove it before listening, so it is never read as the
    // address.
    std::ofstream(ready) << "stale\n";  // left from an earlier run

    // stdout (descriptor 1) goes to out. The script answers the first request with error 1 and the
    // second with one wait followed by the default answer.
    const pid_t pid = spawnTerminal({"--bind", "127.0.0.1", "--port", "0", "--table-file", table, "--selector",
                                     goods, "--ready-file", ready, "--script", "error=1,wait=1+normal"},
                                    1, out);
    ASSERT_GT(pid, 0);

    std::string where;
    // Polls up to 500 times, 10 ms apart, until the program has written its own ready file.
    for (int i = 0; i < 500 && (where.empty() || where == "stale\n"); ++i) {
        std::this_thread::sleep_for(10ms);
        where = slurp(ready);
    }
    ASSERT_FALSE(where.empty()) << "no ready file";
    // The ready file holds ADDRESS:PORT followed by a newline.
    ASSERT_EQ(where.back(), '\n');
    where.pop_back();
    const auto colon = where.find(':');
    const auto port = static_cast<std::uint16_t>(std::stoi(where.substr(colon + 1)));
    EXPECT_EQ(where.substr(0, colon), "127.0.0.1");
    {
        Client c("127.0.0.1", port);
        c.send(request(kDownloadTable, "Default"));
        EXPECT_EQ(c.read(9), encodeError(1));
        c.send(request(kDownloadTable, "Default"));
        // 21 bytes: one 5-byte wait, then a 5-byte header and the 11 bytes of table.txt as the
        // "Default" table.
        EXPECT_EQ(c.read(21), cat({encodeWait(0), request(kDownloadTable, "line1\nline2")}));
        c.send(request(kDownloadTable, "Goods"));
        // A 5-byte header and the one byte of goods.txt.
        EXPECT_EQ(c.read(6), request(kDownloadTable, "g"));
        c.send(request(kUploadRegular, "new"));
        // The upload replaces "Default" with 3 bytes, the size the summary reports.
        EXPECT_EQ(c.read(5), encodeHeader(kUploadRegular, 0));
    }
    // SIGTERM wakes the program's sigwait. The program then stops, removes the ready file and
    // prints its summary.
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(fs::exists(ready));
    const std::string text = slurp(out);
    EXPECT_NE(text.find("qvterminal: listening on " + where + "\n"), std::string::npos)
        << text;
    // One connection and four requests: three downloads (0x80) and one regular upload (0x10).
    EXPECT_NE(text.find("connections: 1, requests: 4"), std::string::npos) << text;
    EXPECT_NE(text.find("request 0x80: 3"), std::string::npos) << text;
    EXPECT_NE(text.find("request 0x10: 1"), std::string::npos) << text;
    EXPECT_NE(text.find("table: 3 bytes"), std::string::npos) << text;
    fs::remove_all(dir);
}

TEST(TermProgram, RejectsBadCommandLines) {
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{"--port", "70000"}, {"--script", "bogus"}, {"--bogus", "1"}, {"--port"},
          {"--selector", "nofile"}, {"--table-file", "/nonexistent/qv"}}) {
        // stderr (descriptor 2) goes to /dev/null. Each command line must end with status 2
        // without serving.
        const pid_t pid = spawnTerminal(extra, 2, "/dev/null");
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << extra[0];
    }
}

}  // namespace
