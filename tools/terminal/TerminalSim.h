// Stand-in for the data collection terminal: a TCP server that speaks the terminal's framed protocol.
//
// Frame (both directions): 1 byte code, 4 bytes length (big-endian), then the data.
// Replies: the request's own code with data (final), 0x54 'T' wait (nothing follows the header),
// 0x08 error (exactly 4 bytes follow: the terminal's error code, big-endian).
//
// The simulator keeps uploaded tables in memory and answers as the terminal's application does.
// Tests put scripted actions in a queue to get the bad cases (waits, errors, cut frames, resets,
// silence); each request takes the next action, and an empty queue means the default behaviour.
// Everything it receives is recorded, parsed and raw, for checks of the bytes on the wire.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace termsim {

using Bytes = std::vector<std::uint8_t>;

// Frame codes: the requests, then the two replies besides the request's own code.
enum : std::uint8_t {
    kUploadRegular = 0x10,
    kUploadFirst = 0x11,
    kUploadLast = 0x12,
    kUploadSingle = 0x13,
    kDeviceTest = 0x20,
    kClearTable = 0x40,
    kDownloadTable = 0x80,
    kWait = 0x54,
    kError = 0x08,
};

inline constexpr std::size_t kHeaderSize = 5;

// Terminal error codes that the default behaviour sends.
inline constexpr std::uint32_t kErrNoData = 0;
inline constexpr std::uint32_t kErrProtocol = 3;

// Name of the table that uploads fill and that a download of "Default" answers with.
inline constexpr std::string_view kDefaultSelector = "Default";

Bytes toBytes(std::string_view text);
std::string toText(const Bytes& bytes);

void putBE32(std::uint8_t* out, std::uint32_t value);
std::uint32_t getBE32(const std::uint8_t* in);

// One frame whose length field counts its data: every request, and every final reply.
struct Frame {
    std::uint8_t code = 0;
    std::uint32_t length = 0;  // the header's length field as declared
    Bytes data{};

    // A frame whose length field is the size of `data`.
    static Frame make(std::uint8_t code, Bytes data = {});
    // Header (with `length`, whatever the size of `data`) followed by `data`.
    Bytes encode() const;

    bool operator==(const Frame&) const = default;
};

Bytes encodeHeader(std::uint8_t code, std::uint32_t length);
Bytes encodeFrame(std::uint8_t code, const Bytes& data);
// A wait reply: header only; its length field carries any value.
Bytes encodeWait(std::uint32_t lengthField = 0);
// An error reply: header (length field carries any value) and the 4 bytes of the code.
Bytes encodeError(std::uint32_t terminalCode, std::uint32_t lengthField = 4);

// Cuts a stream into frames as they arrive; a frame is given out once its data is complete.
class FrameReader {
public:
    void feed(const std::uint8_t* bytes, std::size_t count);
    std::optional<Frame> next();
    // Bytes received but not yet part of a complete frame.
    std::size_t pending() const { return buffer_.size() - offset_; }

private:
    Bytes buffer_;
    std::size_t offset_ = 0;
};

// All complete frames of a stream; `rest` (when given) receives the count of trailing bytes left over.
std::vector<Frame> parseFrames(const Bytes& stream, std::size_t* rest = nullptr);

// What the simulator does with one request. Every kind may be preceded by a pause and by wait replies.
struct Action {
    enum class Kind {
        Normal,       // the default behaviour
        Error,        // error reply: `value` is the terminal's code, `length` the header's length field
        Reply,        // a frame with `code` (the request's own when empty) and `data`
        Truncated,    // final reply declaring `length` bytes but carrying only `data`, then close
        ShortHeader,  // the first `count` (< 5) bytes of a final reply's header, then close
        Reset,        // send `data`, then reset the connection (RST)
        Silent,       // send nothing; keep the connection until release() or stop(), then close it
        Close,        // close the connection (FIN) as soon as the request has arrived, no reply
        ShortError,   // error header and only `count` (< 4) of the 4 code bytes (of `value`), then close
        Raw,          // exactly `data`, then close when `closeAfter`
    };

    Kind kind = Kind::Normal;
    std::uint32_t waits = 0;       // wait replies sent first
    std::uint32_t waitLength = 0;  // the length field of those wait replies
    std::chrono::milliseconds delay{0};  // pause before the first byte of the answer
    std::optional<std::uint8_t> code{};
    std::uint32_t value = 0;
    std::uint32_t length = 0;
    std::size_t count = 0;
    Bytes data{};
    bool closeAfter = false;

    static Action normal();
    static Action error(std::uint32_t terminalCode, std::uint32_t lengthField = 4);
    static Action reply(std::uint8_t code, Bytes data = {});
    static Action echo(Bytes data);
    static Action truncated(std::uint32_t declaredLength, Bytes sentData);
    static Action shortHeader(std::size_t headerBytes, std::uint32_t lengthField = 0);
    static Action reset(Bytes sentFirst = {});
    static Action silent();
    static Action closeNow();
    static Action shortError(std::size_t codeBytes, std::uint32_t terminalCode = 0);
    static Action raw(Bytes bytes, bool closeAfter = false);

    // Copies of this action preceded by wait replies or by a pause.
    Action withWaits(std::uint32_t count, std::uint32_t lengthField = 0) const;
    Action withDelay(std::chrono::milliseconds pause) const;
};

// Parses a list of actions for the command line, items separated by ',':
//   normal | error=CODE[/LEN] | reply=CODE[/DATA] | echo=DATA | truncated=LEN/DATA | header=J[/LEN]
//   | reset[=DATA] | silent | close | errcut=K[/CODE] | raw=DATA | rawclose=DATA
// each optionally preceded by "wait=K[/LEN]+" and "delay=MS+". Numbers are decimal or 0x-hex;
// DATA is literal text, or "hex:" followed by pairs of hex digits (needed for ',' and other bytes).
// Throws std::invalid_argument naming the faulty item.
std::vector<Action> parseScript(std::string_view text);

// One request as received.
struct Request {
    Frame frame;
    std::size_t connection = 0;  // 1 for the first connection accepted, and so on
};

class Simulator {
public:
    explicit Simulator(std::string bindAddress = "127.0.0.1", std::uint16_t port = 9004);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Binds and listens (SO_REUSEADDR), then serves on a thread of its own. Returns once listening.
    // Throws std::runtime_error when the address cannot be bound.
    void start();
    // Ends the open connection and the thread. Safe to call more than once; the destructor calls it.
    void stop();
    bool running() const;

    const std::string& bindAddress() const { return address_; }
    // The port listened on: the one given, or the one the system chose for port 0.
    std::uint16_t port() const { return port_; }

    // Tables. "Default" is the one that uploads fill and a clear empties; other names answer
    // downloads with that selector.
    void setTable(const std::string& selector, Bytes table);
    void setTable(const std::string& selector, std::string_view text);
    void removeTable(const std::string& selector);
    std::optional<Bytes> table(const std::string& selector = std::string(kDefaultSelector)) const;

    // Script: each request takes the next action; an empty queue gives the default behaviour.
    void script(Action action);
    void script(const std::vector<Action>& actions);
    std::size_t scriptLeft() const;
    void clearScript();
    // Lets one silent connection go (the current one, or the next to come): it is then closed.
    void release();

    // Record of what arrived.
    std::vector<Request> requests() const;
    std::size_t requestCount() const;
    Bytes received() const;  // raw bytes of all connections, in order of arrival
    std::size_t connectionCount() const;  // connections accepted
    std::size_t endedCount() const;       // connections ended, by either side
    bool waitRequests(std::size_t count, std::chrono::milliseconds timeout) const;
    bool waitConnections(std::size_t count, std::chrono::milliseconds timeout) const;
    bool waitEnded(std::size_t count, std::chrono::milliseconds timeout) const;
    // Forgets the requests and raw bytes recorded so far; the connection counts stay.
    void clearRecord();

private:
    enum class Outcome { KeepOpen, Closed };

    void run();
    void serve(std::intptr_t client, std::size_t connection);
    Outcome perform(std::intptr_t client, const Frame& request, const Action& action);
    Bytes defaultReply(const Frame& request);
    bool sendAll(std::intptr_t client, const Bytes& bytes);
    bool pause(std::chrono::milliseconds duration);
    bool holdSilent(std::intptr_t client);
    template <class Pred>
    bool waitUntil(std::chrono::milliseconds timeout, Pred pred) const;

    std::string address_;
    std::uint16_t requestedPort_;
    std::uint16_t port_;
    std::intptr_t listener_ = -1;
    std::thread thread_;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::string, Bytes> tables_;
    std::optional<Bytes> assembly_;  // the table that first/last uploads are putting together
    std::deque<Action> script_;
    std::size_t releases_ = 0;
    std::vector<Request> requests_;
    Bytes received_;
    std::size_t accepted_ = 0;
    std::size_t ended_ = 0;
};

}  // namespace termsim
