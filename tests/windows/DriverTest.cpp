// The driver methods of the Windows library against the terminal simulator on 127.0.0.1:9004, and
// the Windows Sockets numbers in their failure lines.
#include <chrono>
#include <string>
#include <vector>

#include "TerminalSim.h"
#include "WinTestSupport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class WinDriver : public wintest::DllTest {
protected:
    qvhost::Component& opened() {
        qvhost::Component& c = make();
        EXPECT_TRUE(setAddress(c, "127.0.0.1"));
        EXPECT_TRUE(callBool(c, "Open"));
        return c;
    }
    bool upload(qvhost::Component& c, const char* table, const char* mode) {
        qvhost::Params params(3);
        params.set(1, qvhost::Variant::text(std::string_view(table)));
        params.set(2, qvhost::Variant::text(std::string_view(mode)));
        return callBool(c, "UploadTable", std::move(params));
    }
    // DownloadTable: the table text, or nullopt when the call or its result failed.
    std::optional<std::string> download(qvhost::Component& c) {
        qvhost::Params params(2);
        tVariant result = qvhost::emptyVariant();
        if (!call(c, "DownloadTable", params, result) || !qvhost::boolOf(result)) return std::nullopt;
        return qvhost::utf8Of(params[1]);
    }
    // GetLastError: the code and its text.
    std::pair<int64_t, std::string> lastError(qvhost::Component& c) {
        qvhost::Params params(1);
        tVariant result = qvhost::emptyVariant();
        EXPECT_TRUE(call(c, "GetLastError", params, result));
        return {qvhost::int64Of(result), qvhost::utf8Of(params[0])};
    }

    termsim::Simulator terminal{"127.0.0.1", 9004};
};

TEST_F(WinDriver, TablesTravelBetweenTheHostAndTheTerminal) {
    terminal.start();
    qvhost::Component& c = make();
    ASSERT_TRUE(setAddress(c, "127.0.0.1"));

    qvhost::Params testText(2);
    tVariant result = qvhost::emptyVariant();
    ASSERT_TRUE(call(c, "DeviceTest", testText, result));
    EXPECT_TRUE(qvhost::boolOf(result));
    EXPECT_EQ(qvhost::utf8Of(testText[0]), "Устройство найдено и получен отклик");

    ASSERT_TRUE(callBool(c, "Open"));
    const std::string table = "Артикул;Количество\r\n4601234567890;2\r\n";
    EXPECT_TRUE(upload(c, table.c_str(), "last"));
    EXPECT_EQ(terminal.table(), std::optional<termsim::Bytes>(termsim::toBytes(table)));
    EXPECT_EQ(download(c), std::optional<std::string>(table));
    EXPECT_TRUE(callBool(c, "ClearTable"));

    // An error reply: the terminal's code 0 is stored as 4 and the link is closed.
    EXPECT_EQ(download(c), std::nullopt);
    EXPECT_EQ(lastError(c), (std::pair<int64_t, std::string>{4, "No data"}));
    EXPECT_EQ(download(c), std::nullopt);
    EXPECT_EQ(lastError(c), (std::pair<int64_t, std::string>{2, "Network error"}));
    EXPECT_TRUE(callBool(c, "Close"));
}

TEST_F(WinDriver, AFailedExchangeLogsTheSocketsWindowsSocketsNumber) {
    terminal.start();
    qvhost::Component& c = opened();
    terminal.script(termsim::Action::reset());
    log.mark();
    EXPECT_EQ(download(c), std::nullopt);
    std::vector<std::string> failures;
    for (const std::string& m : log.messages()) {
        if (m.rfind("DO_ERROR: ", 0) == 0) failures.push_back(m);
    }
    // The reset shows in the receive of the reply header as WSAECONNRESET.
    EXPECT_EQ(failures, (std::vector<std::string>{"DO_ERROR: 2, line: 291, socket error: -10, WSA :10054"}));
}

// Where the Linux library fails at the first refused attempt, the Windows library tries again
// until the connect limit of 3000 ms.
TEST_F(WinDriver, OpenWithoutATerminalIsRetriedForThreeSecondsThenLogsTheRefusal) {
    qvhost::Component& c = make();
    ASSERT_TRUE(setAddress(c, "127.0.0.1"));
    log.mark();
    const auto t0 = Clock::now();
    EXPECT_FALSE(callBool(c, "Open"));
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    EXPECT_GE(elapsed.count(), 2980);
    EXPECT_LT(elapsed.count(), 8000);
    EXPECT_TRUE(log.contains("error connect socket: -25, WSA :10061"));
    EXPECT_EQ(connection.resetStatusLineCalls(), 1u);
}

}  // namespace
