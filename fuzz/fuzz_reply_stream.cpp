// The terminal's reply stream as the component reads it.
//
// A fake terminal listens on 127.0.0.77:9004 (the component's port is fixed, so the target has a
// loopback address of its own).  For each input the component opens the link and sends one request;
// the terminal reads the request, answers with the input's bytes and closes its side, so every
// receive of the exchange ends.  The first input byte chooses the request (see Kind); the outcome
// must be the one a model of the protocol predicts from the same bytes: the method's answer and
// result, the error code GetLastError hands over afterwards, the texts written, and the request
// bytes on the wire.
//
// The component allocates a reply's buffer from the header's length before any data arrives, so a
// length field of 0xFFFFFFFF asks for 4 GiB + 1 bytes.  Under AddressSanitizer such an allocation
// costs seconds and trips libFuzzer's malloc limit, so the target caps the component's reply
// buffers at kAllocationCap (Seams.h): a larger request gets no memory, as in a host that has run
// out, and the component takes its own failure path for a reply it cannot hold.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "AddInNative.h"
#include "ComponentInternal.h"
#include "Host.h"
#include "Reference.h"
#include "Seams.h"
#include "qvhost/Connection.h"
#include "qvhost/MemoryManager.h"
#include "qvhost/Variant.h"

using qvfuzz::hex;

namespace {

constexpr uint32_t kTerminalAddress = 0x7F00004Du;  // 127.0.0.77
constexpr char kTerminalText[] = "127.0.0.77";
constexpr uint16_t kPort = 9004;
constexpr int kCloseWaitMs = 5000;
constexpr uint32_t kAllocationCap = 16u << 20;

uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

std::vector<uint8_t> frame(uint8_t code, const std::string& data) {
    std::vector<uint8_t> out{code};
    const auto size = static_cast<uint32_t>(data.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(size >> shift));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// libFuzzer's timer signal (SIGALRM, every -timeout / 2 + 1 seconds) comes with a handler that
// does not restart interrupted calls, and the socket class takes an interrupted receive for a
// failed one (SockBase::recv does not retry EINTR), so an exchange under way at that moment would
// fail at random.  The target has the handler restart them; libFuzzer installs it before the
// first input.
void restartCallsAfterTimerSignal() {
    struct sigaction action {};
    if (::sigaction(SIGALRM, nullptr, &action) == 0 && (action.sa_flags & SA_RESTART) == 0 &&
        action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN) {
        action.sa_flags |= SA_RESTART;
        ::sigaction(SIGALRM, &action, nullptr);
    }
}

// poll that goes on after a signal.
int pollAgain(pollfd* fds, nfds_t count, int timeoutMs) {
    for (;;) {
        const int n = ::poll(fds, count, timeoutMs);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

// ---- the fake terminal --------------------------------------------------------------------------

struct Served {
    bool connected = false;
    bool closedByComponent = false;
    std::vector<uint8_t> request;
};

class Terminal {
public:
    void start() {
        listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(kPort);
        address.sin_addr.s_addr = htonl(kTerminalAddress);
        if (listenFd < 0 ||
            ::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listenFd, 4) != 0 || ::pipe2(stopPipe, O_CLOEXEC) != 0) {
            std::fprintf(stderr,
                         "fuzz_reply_stream: cannot listen on %s:%u (%s); is another run "
                         "of this target going?\n",
                         kTerminalText, kPort, std::strerror(errno));
            std::exit(2);
        }
        // One thread for the whole run: a thread for each input would cost more than the input.
        std::thread([this] { run(); }).detach();
    }

    // Has the terminal's thread serve one connection: read the request, send reply, close.
    void begin(const uint8_t* reply, size_t size) {
        std::lock_guard<std::mutex> lock(mutex);
        job = Job{reply, size};
        finished = false;
        changed.notify_all();
    }

    // Ends the wait for a connection that never came and hands over what was served.
    Served end() {
        const char stop = 1;
        FUZZ_CHECK(::write(stopPipe[1], &stop, 1) == 1, "cannot wake the terminal");
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return finished; });
        char drained;
        pollfd p{stopPipe[0], POLLIN, 0};
        while (pollAgain(&p, 1, 0) == 1 && ::read(stopPipe[0], &drained, 1) == 1) {
        }
        return served;
    }

private:
    static bool readExactly(int fd, std::vector<uint8_t>& into, size_t count) {
        while (count > 0) {
            uint8_t chunk[4096];
            const ssize_t n = ::recv(fd, chunk, count < sizeof chunk ? count : sizeof chunk, 0);
            if (n <= 0)
                return false;
            into.insert(into.end(), chunk, chunk + n);
            count -= static_cast<size_t>(n);
        }
        return true;
    }

    struct Job {
        const uint8_t* reply;
        size_t size;
    };

    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return job.has_value(); });
            const Job current = *job;
            lock.unlock();
            Served result = serve(current.reply, current.size);
            lock.lock();
            served = std::move(result);
            job.reset();
            finished = true;
            changed.notify_all();
        }
    }

    Served serve(const uint8_t* reply, size_t size) {
        Served served;
        pollfd wait[2] = {{listenFd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
        if (pollAgain(wait, 2, -1) <= 0 || (wait[0].revents & POLLIN) == 0)
            return served;
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return served;
        served.connected = true;
        // The request: its header, then as many data bytes as the header gives.
        if (readExactly(fd, served.request, 5))
            readExactly(fd, served.request, be32(served.request.data() + 1));
        // The reply, then the terminal's close of its sending side.
        for (size_t sent = 0; sent < size;) {
            const ssize_t n = ::send(fd, reply + sent, size - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        // Then wait until the component closes the link.
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (pollAgain(&p, 1, kCloseWaitMs) != 1)
                break;
            uint8_t chunk[4096];
            if (::recv(fd, chunk, sizeof chunk, 0) <= 0) {
                served.closedByComponent = true;
                break;
            }
        }
        ::close(fd);
        return served;
    }

    int listenFd = -1;
    int stopPipe[2] = {-1, -1};
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Job> job;
    bool finished = true;
    Served served;
};

// ---- the model of an exchange ------------------------------------------------------------------

struct Exchange {
    bool ok = false;
    int32_t lastError = 0;          // after a failure
    bool orNoBuffer = false;        // the failure may also read 2: no buffer for the length
    const uint8_t* data = nullptr;  // the final reply's data, length bytes
    uint32_t length = 0;
};

// What the terminal's bytes make of a request with the given code: reply codes are tested in the
// order error (0x08), wait (0x54), the request's own code.
Exchange model(uint8_t request, const uint8_t* r, size_t n) {
    Exchange e;
    size_t pos = 0;
    for (;;) {
        if (n - pos < 5) {
            e.lastError = 2;  // a header cut short
            return e;
        }
        const uint8_t code = r[pos];
        const uint32_t length = be32(r + pos + 1);
        pos += 5;
        if (code == CMD_ERROR) {
            // exactly four bytes of the terminal's code follow, whatever the length field says
            e.lastError = n - pos < 4 ? 2 : static_cast<int32_t>(be32(r + pos) + 4u);
            return e;
        }
        if (code == CMD_WAIT)
            continue;  // nothing follows a wait header
        if (code != request) {
            // A reply to another command: a protocol failure, once its data has been read.  A
            // length beyond the allocation cap fails first, for want of a buffer (code 2).
            e.lastError = 7;
            e.orNoBuffer = length >= kAllocationCap;
            return e;
        }
        if (length != 0 && n - pos < length) {
            e.lastError = 2;  // the terminal closed before the data was complete
            return e;
        }
        e.ok = true;
        e.data = r + pos;
        e.length = length;
        return e;
    }
}

// ---- the requests -------------------------------------------------------------------------------

// The first input byte: its value modulo 6 is the kind, the rest chooses a variant.
enum Kind { kDeviceTest, kClear, kUpload, kDownload, kDownloadEx, kDirect, kKinds };

const char16_t kPassed[] = u"Устройство найдено и получен отклик";
const char16_t kFailed[] = u"Ошибка подключения, устройство не отвечает";
const char16_t kTable[] = u"Код;Наименование;Количество\n4600000000017;Молоко 1л;12";
const char16_t* const kSelectors[] = {u"Default", u"", u"Склад №1"};

// The UTF-8 form of a text of the harness, as the request carries it.
std::string utf8(std::u16string_view text) {
    std::string out;
    FUZZ_CHECK(qvfuzz::referenceUtf16ToUtf8(text.data(), text.size(), out), "bad harness text");
    return out;
}

struct Upload {
    const char16_t* mode;
    uint8_t code;  // right after Open, with no "first" before it
};
const Upload kUploads[] = {
    {u"regular", CMD_UPLOAD_REGULAR}, {u"first", CMD_UPLOAD_FIRST}, {u"last", CMD_UPLOAD_SINGLE}};

struct Harness {
    CAddInNative* component = nullptr;
    qvhost::MemoryManager mm;
    qvhost::Connection connection;
    Terminal terminal;

    bool call(long num, tVariant* result, tVariant* params, long count) {
        return component->CallAsFunc(num, result, params, count);
    }

    void open() {
        tVariant result{}, param{};
        FUZZ_CHECK(call(5, &result, &param, 1) && result.vt == VTYPE_BOOL && result.bVal,
                   "Open did not reach the terminal at %s", kTerminalText);
    }

    void closeLink() {
        tVariant result{}, param{};
        FUZZ_CHECK(call(6, &result, &param, 1), "Close failed");
    }

    int64_t takeLastError() {
        tVariant result{}, param{};
        FUZZ_CHECK(call(2, &result, &param, 1), "GetLastError failed");
        FUZZ_CHECK(result.vt == VTYPE_I8, "GetLastError result of type %u", unsigned{result.vt});
        qvfuzz::takeText(mm, param, "GetLastError [0]");
        return result.llVal;
    }
};

Harness& harness() {
    static Harness* h = [] {
        restartCallsAfterTimerSignal();
        qvfuzz::seams::checkLogRedirected();
        qvfuzz::seams::allowPeer(kTerminalAddress, kPort);
        qvfuzz::seams::capReplyBuffers(kAllocationCap);
        auto* made = new Harness;
        // One component for the whole run: made once and never destroyed, like the host's object
        // that lives as long as the equipment is in use.
        made->component = new CAddInNative;
        made->component->Init(&made->connection);
        made->component->setMemManager(&made->mm);
        made->component->SetLocale(u"C");
        tVariant result{};
        qvhost::Params address = qvhost::Params::texts({u"Address", u"127.0.0.77"});
        FUZZ_CHECK(made->component->CallAsFunc(4, &result, address.data(), address.count()),
                   "SetParameter failed");
        made->terminal.start();
        return made;
    }();
    return *h;
}

void checkBool(const tVariant& result, bool expected, const char* what, const uint8_t* data,
               size_t size) {
    FUZZ_CHECK(result.vt == VTYPE_BOOL && result.bVal == expected, "%s: result %s, expected %d: %s",
               what, result.vt == VTYPE_BOOL ? (result.bVal ? "true" : "false") : "not a boolean",
               expected, hex(data, size).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    Harness& h = harness();
    const auto kind = static_cast<Kind>(data[0] % kKinds);
    const unsigned variant = data[0] / kKinds;
    const uint8_t* reply = data + 1;
    size_t replySize = size - 1;
    uint8_t command = 0;
    if (kind == kDirect) {
        command = size > 1 ? data[1] : 0;
        reply = data + 2;
        replySize = size > 1 ? size - 2 : 0;
    }

    std::vector<uint8_t> expectedRequest;
    bool linkClosedByCall = false;  // the call closes the link itself, whatever the exchange gave
    int32_t expectedError = 0;
    Exchange e;
    h.terminal.begin(reply, replySize);
    switch (kind) {
        case kDeviceTest: {
            expectedRequest = frame(CMD_DEVICE_TEST, "");
            e = model(CMD_DEVICE_TEST, reply, replySize);
            tVariant result{}, params[2]{};
            FUZZ_CHECK(h.call(7, &result, params, 2), "DeviceTest failed");
            checkBool(result, e.ok, "DeviceTest", data, size);
            FUZZ_CHECK(
                qvfuzz::takeText(h.mm, params[0], "DeviceTest [0]") == (e.ok ? kPassed : kFailed),
                "DeviceTest wrote the wrong text");
            linkClosedByCall = true;
            break;
        }
        case kClear: {
            expectedRequest = frame(CMD_CLEAR_TABLE, "");
            e = model(CMD_CLEAR_TABLE, reply, replySize);
            h.open();
            tVariant result{}, param{};
            FUZZ_CHECK(h.call(13, &result, &param, 1) == e.ok, "ClearTable answered %d", !e.ok);
            checkBool(result, e.ok, "ClearTable", data, size);
            break;
        }
        case kUpload: {
            const Upload& upload = kUploads[variant % 3];
            expectedRequest = frame(upload.code, utf8(kTable));
            e = model(upload.code, reply, replySize);
            h.open();
            tVariant result{};
            qvhost::Params params = qvhost::Params::texts({u"", kTable, upload.mode});
            FUZZ_CHECK(h.call(10, &result, params.data(), 3), "UploadTable failed");
            checkBool(result, e.ok, "UploadTable", data, size);
            break;
        }
        case kDownload:
        case kDownloadEx: {
            const unsigned which = variant % 3;
            const char16_t* selector = kind == kDownload ? u"Default" : kSelectors[which];
            expectedRequest = frame(CMD_DOWNLOAD_TABLE, utf8(selector));
            e = model(CMD_DOWNLOAD_TABLE, reply, replySize);
            h.open();
            tVariant result{};
            qvhost::Params params(2);
            params.set(2, qvhost::Variant::text(std::u16string_view(selector)));
            std::u16string table;
            const bool decodes =
                e.ok && e.length != 0 && qvfuzz::referenceUtf8ToUtf16(e.data, e.length, table);
            const bool answered = kind == kDownload ? h.call(11, &result, params.data(), 2)
                                                    : h.call(12, &result, params.data(), 3);
            FUZZ_CHECK(answered == decodes, "DownloadTable answered %d: %s", answered,
                       hex(data, size).c_str());
            checkBool(result, decodes, "DownloadTable", data, size);
            if (decodes) {
                FUZZ_CHECK(qvfuzz::takeText(h.mm, params[1], "DownloadTable [1]") == table,
                           "DownloadTable [1] differs from the reply's text: %s",
                           hex(data, size).c_str());
            } else {
                FUZZ_CHECK(params[1].vt == VTYPE_EMPTY, "DownloadTable wrote [1] after a failure");
                if (e.ok && e.length != 0)
                    expectedError = 7;  // a reply that is no UTF-8 text
            }
            break;
        }
        default: {
            expectedRequest = frame(command, "");
            e = model(command, reply, replySize);
            FUZZ_CHECK(h.component->open(), "open did not reach the terminal at %s", kTerminalText);
            const unsigned outs = variant % 4;  // bit 0: the buffer wanted, bit 1: the size wanted
            uint8_t sentinel = 0;
            uint8_t* buffer = &sentinel;
            uint32_t length = 0xDEADBEEFu;
            const bool ok =
                h.component->sendCommand(command, nullptr, 0, (outs & 1u) != 0 ? &buffer : nullptr,
                                         (outs & 2u) != 0 ? &length : nullptr);
            FUZZ_CHECK(ok == e.ok, "sendCommand(0x%02X) answered %d: %s", command, ok,
                       hex(data, size).c_str());
            if (ok && outs == 3) {
                FUZZ_CHECK(length == e.length, "reply size %u, expected %u", length, e.length);
                if (e.length == 0) {
                    FUZZ_CHECK(buffer == nullptr, "empty reply with a buffer");
                } else {
                    FUZZ_CHECK(buffer != nullptr && buffer != &sentinel, "no reply buffer");
                    FUZZ_CHECK(std::memcmp(buffer, e.data, e.length) == 0 && buffer[e.length] == 0,
                               "reply buffer differs from the data sent");
                    delete[] buffer;
                }
            } else {
                FUZZ_CHECK(buffer == &sentinel && length == 0xDEADBEEFu,
                           "sendCommand wrote an out-parameter it should leave alone");
            }
            break;
        }
    }
    if (e.ok && !linkClosedByCall)
        h.closeLink();
    const Served served = h.terminal.end();

    FUZZ_CHECK(served.connected, "the terminal saw no connection");
    FUZZ_CHECK(served.request == expectedRequest, "request on the wire: %s, expected %s",
               hex(served.request.data(), served.request.size()).c_str(),
               hex(expectedRequest.data(), expectedRequest.size()).c_str());
    FUZZ_CHECK(served.closedByComponent, "the component left the link open after the call");
    if (!e.ok)
        expectedError = e.lastError;
    const int64_t code = h.takeLastError();
    FUZZ_CHECK(code == expectedError || (e.orNoBuffer && code == 2),
               "error code %lld, expected %d: %s", static_cast<long long>(code), expectedError,
               hex(data, size).c_str());
    qvfuzz::checkMemoryRules(h.mm);
    FUZZ_CHECK(h.mm.outstanding() == 0, "%zu blocks of host memory not handed over",
               h.mm.outstanding());
    return 0;
}
