// The terminal simulator's server: accepts one connection at a time and answers its requests.
#include "SimSocket.h"
#include "TerminalSim.h"

#include <stdexcept>

namespace termsim {

namespace {

// How often the blocking steps look at the stop flag.
constexpr int kPollMs = 20;

}  // namespace

// port_ starts as the requested port. start() replaces it with the port actually bound, which
// differs only when 0 asked the system to choose one.
Simulator::Simulator(std::string bindAddress, std::uint16_t port)
    : address_(std::move(bindAddress)), requestedPort_(port), port_(port) {}

Simulator::~Simulator() { stop(); }

void Simulator::start() {
    // A second start() while already serving returns at once and binds nothing.
    if (thread_.joinable()) {
        return;
    }
    std::string error;
    std::uint16_t bound = 0;
    const net::Handle listener = net::listenTcp(address_, requestedPort_, bound, error);
    if (listener == net::kInvalid) {
        throw std::runtime_error("terminal simulator: " + error);
    }
    listener_ = listener;
    port_ = bound;
    // Cleared before the thread is created, so a simulator started again after stop() does not see
    // the old flag and leave its loop at once.
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
}

void Simulator::stop() {
    if (!thread_.joinable()) {
        return;
    }
    {
        // The flag is set under the mutex because pause() and waitUntil() test it with the mutex
        // held. Without the lock, one of them could test the flag just before it changes and then
        // miss the notification below.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // The listener is closed only after the join, because run() keeps polling it until then.
    thread_.join();
    net::closeHandle(listener_);
    listener_ = net::kInvalid;
}

bool Simulator::running() const { return thread_.joinable() && !stopping_; }

void Simulator::run() {
    while (!stopping_) {
        // The short timeout lets the loop notice stop() within about kPollMs. A timeout or a
        // failed accept just goes round again.
        if (net::waitReady(listener_, false, kPollMs) <= 0) {
            continue;
        }
        const net::Handle client = net::acceptClient(listener_);
        if (client == net::kInvalid) {
            continue;
        }
        std::size_t connection = 0;
        {
            std::lock_guard lock(mutex_);
            // Counting before serving numbers connections from 1, as Request::connection expects.
            // It also lets waitConnections() return while the connection is still being served.
            connection = ++accepted_;
        }
        changed_.notify_all();
        // Serving inline handles one connection at a time. Another client can connect meanwhile,
        // but it is answered only after this serve() returns.
        serve(client, connection);
        {
            std::lock_guard lock(mutex_);
            // Counted however serve() ended: the peer closed, an action closed the connection, or
            // stop() ended it.
            ++ended_;
        }
        changed_.notify_all();
    }
}

void Simulator::serve(net::Handle client, std::size_t connection) {
    // Each connection gets its own reader, so bytes left over from a closed connection never join
    // the next connection's frames.
    FrameReader reader;
    std::uint8_t buffer[64 * 1024];
    for (;;) {
        // Every complete frame already buffered is answered before reading again. Several requests
        // arriving in one packet therefore each get their reply, in order.
        while (auto frame = reader.next()) {
            Action action;
            {
                std::lock_guard lock(mutex_);
                // Recording the request and taking its action under one lock pairs each request
                // with exactly the next queued action. With an empty queue the default Action, of
                // kind Normal, is used.
                requests_.push_back(Request{*frame, connection});
                if (!script_.empty()) {
                    action = std::move(script_.front());
                    script_.pop_front();
                }
            }
            changed_.notify_all();
            if (perform(client, *frame, action) == Outcome::Closed) {
                return;
            }
        }
        // Checked only when no complete frame is left; a stop then ends the connection with a FIN.
        if (stopping_) {
            net::closeGraceful(client);
            return;
        }
        // A zero from waitReady is a timeout. Waking every kPollMs lets the stop check above run.
        if (net::waitReady(client, false, kPollMs) == 0) {
            continue;
        }
        std::size_t got = 0;
        const net::Io io = net::recvSome(client, buffer, sizeof buffer, got);
        if (io == net::Io::WouldBlock) {
            continue;
        }
        // Any other result, such as the peer's close or a failure, ends the connection without a
        // reply.
        if (io != net::Io::Ok) {
            net::closeHandle(client);
            return;
        }
        {
            std::lock_guard lock(mutex_);
            // Raw bytes are recorded before parsing, so received() also holds partial frames and
            // bytes that never form one.
            received_.insert(received_.end(), buffer, buffer + got);
        }
        reader.feed(buffer, got);
    }
}

Simulator::Outcome Simulator::perform(net::Handle client, const Frame& request, const Action& action) {
    using Kind = Action::Kind;
    // A pause cut short by stop() ends the connection before anything is sent.
    if (!pause(action.delay)) {
        net::closeGraceful(client);
        return Outcome::Closed;
    }
    Bytes out;
    // Wait replies go first, in the same buffer as the answer. For waits 3, this adds three 5-byte
    // headers, 15 bytes, ahead of the reply.
    for (std::uint32_t i = 0; i < action.waits; ++i) {
        const Bytes wait = encodeWait(action.waitLength);
        out.insert(out.end(), wait.begin(), wait.end());
    }
    auto append = [&out](const Bytes& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); };
    bool close = false;
    switch (action.kind) {
    case Kind::Normal:
        append(defaultReply(request));
        break;
    case Kind::Error:
        append(encodeError(action.value, action.length));
        break;
    case Kind::Reply:
        // Without a code, the reply takes the request's own code; that is what echo produces.
        append(encodeFrame(action.code.value_or(request.code), action.data));
        break;
    case Kind::Truncated:
        // encode() writes the declared length whatever the data size. For example, length 10 with
        // data "abc" sends 8 bytes, and then the connection closes.
        append(Frame{request.code, action.length, action.data}.encode());
        close = true;
        break;
    case Kind::ShortHeader: {
        const Bytes header = encodeHeader(request.code, action.length);
        // Only the first count bytes of the 5-byte header go out. Count 3 sends the code and two
        // length bytes; count 0 sends only the waits.
        out.insert(out.end(), header.begin(), header.begin() + static_cast<long>(action.count));
        close = true;
        break;
    }
    case Kind::Reset:
    case Kind::Raw:
        append(action.data);
        // Reset always ends with closeReset below. Raw stays open unless closeAfter is set.
        close = action.closeAfter;
        break;
    case Kind::Silent:
    // Both send only the wait replies, if any.
    case Kind::Close:
        break;
    case Kind::ShortError: {
        const Bytes error = encodeError(action.value);
        // The header plus count of the 4 code bytes, so count 2 gives 7 bytes.
        out.insert(out.end(), error.begin(), error.begin() + static_cast<long>(kHeaderSize + action.count));
        close = true;
        break;
    }
    }
    // Everything, waits included, goes out in one sendAll. An empty buffer returns true at once.
    if (!sendAll(client, out)) {
        net::closeHandle(client);
        return Outcome::Closed;
    }
    if (action.kind == Kind::Reset) {
        net::closeReset(client);
        return Outcome::Closed;
    }
    // holdSilent closes the handle itself when the peer goes away. On a release or a stop it
    // leaves the close to the graceful close below.
    if (action.kind == Kind::Silent && holdSilent(client)) {
        return Outcome::Closed;
    }
    if (close || action.kind == Kind::Close || action.kind == Kind::Silent) {
        net::closeGraceful(client);
        return Outcome::Closed;
    }
    return Outcome::KeepOpen;
}

Bytes Simulator::defaultReply(const Frame& request) {
    // The lock is held for the whole update, so tables_ and assembly_ change together with respect
    // to setTable() and table() called from other threads.
    std::lock_guard lock(mutex_);
    const std::string current(kDefaultSelector);
    switch (request.code) {
    case kUploadRegular:
    case kUploadSingle:
        // Whole uploads replace the "Default" table and drop any half-built one, so a later last
        // part starts afresh.
        tables_[current] = request.data;
        assembly_.reset();
        break;
    case kUploadFirst:
        // A first part starts the assembly but leaves the stored table unchanged until a last part
        // arrives.
        assembly_ = request.data;
        break;
    case kUploadLast:
        // Appends to the table under way; one "last" after another keeps appending to it.
        if (!assembly_) {
            // A last part with no first part starts from empty, so "x" alone becomes the whole
            // table.
            assembly_.emplace();
        }
        assembly_->insert(assembly_->end(), request.data.begin(), request.data.end());
        tables_[current] = *assembly_;
        break;
    case kDeviceTest:
        break;
    case kClearTable:
        tables_.erase(current);
        assembly_.reset();
        break;
    case kDownloadTable: {
        // The request's data is the selector name, such as "Goods". Only downloads read tables
        // under names other than "Default".
        const auto it = tables_.find(toText(request.data));
        if (it == tables_.end()) {
            return encodeError(kErrNoData);
        }
        return encodeFrame(request.code, it->second);
    }
    default:
        return encodeError(kErrProtocol);
    }
    // Uploads, device tests and clears are acknowledged with an empty frame carrying the request's
    // code.
    return encodeHeader(request.code, 0);
}

bool Simulator::sendAll(net::Handle client, const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // Lets stop() end a send to a peer that no longer reads; the caller then closes the
        // handle.
        if (stopping_) {
            return false;
        }
        std::size_t sent = 0;
        const net::Io io = net::sendSome(client, bytes.data() + done, bytes.size() - done, sent);
        if (io == net::Io::Failed) {
            return false;
        }
        if (io == net::Io::WouldBlock) {
            // Waits up to kPollMs for room and then tries again. The reported count is added
            // whatever the result was.
            net::waitReady(client, true, kPollMs);
        }
        done += sent;
    }
    return true;
}

bool Simulator::pause(std::chrono::milliseconds duration) {
    if (duration.count() <= 0) {
        return true;
    }
    std::unique_lock lock(mutex_);
    // wait_for returns the predicate's value, which is true when stop() woke it. So this returns
    // true only when the full pause passed without a stop.
    return !changed_.wait_for(lock, duration, [this] { return stopping_.load(); });
}

// Keeps a silent connection open until a release, a stop or the peer's close. Gives true when the
// connection is already closed, false when the caller still has to close it.
bool Simulator::holdSilent(net::Handle client) {
    std::uint8_t buffer[4096];
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            // Each release is used up by one held connection. Releases given earlier carry over to
            // the next silent action.
            if (releases_ > 0) {
                --releases_;
                return false;
            }
            if (stopping_) {
                return false;
            }
        }
        // A poll timeout loops back, so a release or a stop is checked every kPollMs.
        if (net::waitReady(client, false, kPollMs) == 0) {
            continue;
        }
        std::size_t got = 0;
        const net::Io io = net::recvSome(client, buffer, sizeof buffer, got);
        if (io == net::Io::Closed || io == net::Io::Failed) {
            net::closeHandle(client);
            return true;
        }
        if (io == net::Io::Ok) {
            std::lock_guard lock(mutex_);
            // Bytes sent to a silent connection are recorded raw but never parsed into requests.
            received_.insert(received_.end(), buffer, buffer + got);
        }
    }
}

void Simulator::setTable(const std::string& selector, Bytes table) {
    std::lock_guard lock(mutex_);
    tables_[selector] = std::move(table);
}

void Simulator::setTable(const std::string& selector, std::string_view text) {
    setTable(selector, toBytes(text));
}

void Simulator::removeTable(const std::string& selector) {
    std::lock_guard lock(mutex_);
    tables_.erase(selector);
}

std::optional<Bytes> Simulator::table(const std::string& selector) const {
    std::lock_guard lock(mutex_);
    const auto it = tables_.find(selector);
    if (it == tables_.end()) {
        return std::nullopt;
    }
    return it->second;
}

void Simulator::script(Action action) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(action));
}

void Simulator::script(const std::vector<Action>& actions) {
    std::lock_guard lock(mutex_);
    script_.insert(script_.end(), actions.begin(), actions.end());
}

std::size_t Simulator::scriptLeft() const {
    std::lock_guard lock(mutex_);
    return script_.size();
}

void Simulator::clearScript() {
    std::lock_guard lock(mutex_);
    script_.clear();
    // Pending releases are dropped too, so they cannot free a silent action scripted later.
    releases_ = 0;
}

void Simulator::release() {
    std::lock_guard lock(mutex_);
    ++releases_;
}

std::vector<Request> Simulator::requests() const {
    std::lock_guard lock(mutex_);
    // A copy taken under the lock, so the caller can read it while the server keeps recording.
    return requests_;
}

std::size_t Simulator::requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

Bytes Simulator::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::size_t Simulator::connectionCount() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

std::size_t Simulator::endedCount() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

template <class Pred>
bool Simulator::waitUntil(std::chrono::milliseconds timeout, Pred pred) const {
    std::unique_lock lock(mutex_);
    // The predicate runs with the mutex held, and every change to requests_ or the counters is
    // followed by notify_all. The wait therefore wakes as soon as the count is reached; false
    // means the timeout passed first.
    return changed_.wait_for(lock, timeout, pred);
}

bool Simulator::waitRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    return waitUntil(timeout, [&] { return requests_.size() >= count; });
}

bool Simulator::waitConnections(std::size_t count, std::chrono::milliseconds timeout) const {
    return waitUntil(timeout, [&] { return accepted_ >= count; });
}

bool Simulator::waitEnded(std::size_t count, std::chrono::milliseconds timeout) const {
    return waitUntil(timeout, [&] { return ended_ >= count; });
}

void Simulator::clearRecord() {
    // accepted_, ended_, the tables and the script stay as they are.
    std::lock_guard lock(mutex_);
    requests_.clear();
    received_.clear();
}

}  // namespace termsim
