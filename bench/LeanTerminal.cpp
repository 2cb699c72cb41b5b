/*
 * Serves a loopback terminal for framed requests, each frame a code byte, a four-byte big-endian
 * length and that many payload bytes. start binds and listens, then an acceptor thread spawns one
 * serving thread per connection. stop shuts down the listener and every client socket and joins
 * all threads; mutex_ guards the client and thread lists those threads share. Uploads are added to
 * uploaded_ and acknowledged empty, downloads are answered with table_, and other codes get an
 * error frame. PlainClient is a blocking client over the same send and receive loops.
 */
#include "LeanTerminal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace qvbench {

namespace {

constexpr std::uint8_t kUploadRegular = 0x10;
constexpr std::uint8_t kUploadSingle = 0x13;
constexpr std::uint8_t kDeviceTest = 0x20;
constexpr std::uint8_t kClearTable = 0x40;
constexpr std::uint8_t kDownloadTable = 0x80;
constexpr std::uint8_t kError = 0x08;
constexpr std::uint32_t kErrProtocol = 3;

// What one receive may take at most: large enough that a 100 MB upload is not cut into small
// pieces on this side.
constexpr std::size_t kScratch = 4u << 20;

bool sendAllOn(int fd, const void* data, std::size_t count) {
    const char* p = static_cast<const char*>(data);
    while (count > 0) {
        // With MSG_NOSIGNAL, a peer that has gone away gives an error return instead of a SIGPIPE
        // that would end the process. Partial sends resume where they stopped.
        const ssize_t n = ::send(fd, p, count, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

bool recvAllOn(int fd, void* buffer, std::size_t count) {
    char* p = static_cast<char*>(buffer);
    while (count > 0) {
        const ssize_t n = ::recv(fd, p, count, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the peer closed before count bytes arrived; that, or any error other than
        // EINTR, returns false.
        if (n <= 0) return false;
        p += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

sockaddr_in loopbackAddress(const std::string& address, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    // inet_pton returns 1 only for a dotted IPv4 address; anything else is thrown as an error.
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
        throw std::runtime_error("lean terminal: not an IPv4 address: " + address);
    }
    return sa;
}

}  // namespace

// The length follows the code in big-endian order, so code 0x10 with 300 bytes gives 10 00 00 01
// 2C.
void putHeader(std::uint8_t* out, std::uint8_t code, std::uint32_t length) {
    out[0] = code;
    out[1] = static_cast<std::uint8_t>(length >> 24);
    out[2] = static_cast<std::uint8_t>(length >> 16);
    out[3] = static_cast<std::uint8_t>(length >> 8);
    out[4] = static_cast<std::uint8_t>(length);
}

std::uint32_t headerLength(const std::uint8_t* header) {
    return (std::uint32_t{header[1]} << 24) | (std::uint32_t{header[2]} << 16) |
           (std::uint32_t{header[3]} << 8) | std::uint32_t{header[4]};
}

LeanTerminal::LeanTerminal(std::string address, std::uint16_t port)
    : address_(std::move(address)), port_(port) {}

LeanTerminal::~LeanTerminal() { stop(); }

void LeanTerminal::start() {
    // A running acceptor means start has already run, so a second call does nothing.
    if (acceptor_.joinable()) return;
    const sockaddr_in sa = loopbackAddress(address_, port_);
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        throw std::runtime_error(std::string("lean terminal: socket: ") + std::strerror(errno));
    const int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(s, 8) != 0) {
        const std::string why = std::strerror(errno);
        ::close(s);
        throw std::runtime_error("lean terminal: cannot listen on " + address_ + ":" +
                                 std::to_string(port_) + ": " + why);
    }
    listener_ = s;
    stopping_ = false;
    // stopping_ is cleared before the thread starts, so a terminal that was stopped and started
    // again accepts connections again.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

void LeanTerminal::stop() {
    if (!acceptor_.joinable()) return;
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    listener_ = -1;
    std::vector<std::thread> servers;
    {
        std::lock_guard lock(mutex_);
        // Shutting down each client socket makes its serving thread's recv return. The joins
        // happen outside the lock because each serving thread takes mutex_ to remove itself before
        // it ends.
        for (int fd : clients_) ::shutdown(fd, SHUT_RDWR);
        servers.swap(servers_);
    }
    for (std::thread& t : servers) t.join();
    clients_.clear();
}

void LeanTerminal::setTable(std::string utf8) { table_ = std::move(utf8); }

void LeanTerminal::acceptLoop() {
    while (!stopping_) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;
        }
        std::lock_guard lock(mutex_);
        // Checked again under the lock, so a connection that arrives once stop has begun is closed
        // instead of being given a thread.
        if (stopping_) {
            ::close(fd);
            return;
        }
        clients_.push_back(fd);
        servers_.emplace_back([this, fd] { serve(fd); });
    }
}

void LeanTerminal::serve(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Touched at once, so that its pages do not count as growth during a measured call.
    const std::unique_ptr<char[]> scratch(new char[kScratch]);
    std::memset(scratch.get(), 0, kScratch);
    std::uint8_t header[5];
    while (recvAllOn(fd, header, sizeof header)) {
        const std::uint8_t code = header[0];
        std::uint32_t left = headerLength(header);
        std::string selector;
        // The payload is drained in pieces of up to kScratch bytes. For a download, pieces are
        // kept in selector until it holds 256 bytes or more.
        while (left > 0) {
            const std::size_t want = left < kScratch ? left : kScratch;
            const ssize_t n = ::recv(fd, scratch.get(), want, 0);
            if (n < 0 && errno == EINTR) continue;
            // A closed or failed socket ends the drain early; the reply is still attempted, and if
            // it fails the loop ends.
            if (n <= 0) {
                left = 0;
                break;
            }
            if (code == kDownloadTable && selector.size() < 256) selector.append(scratch.get(), n);
            left -= static_cast<std::uint32_t>(n);
        }
        bool sent = false;
        // Codes 0x10 through 0x13 count as uploads: the declared length is added to uploaded_, and
        // an empty frame of the same code acknowledges it.
        if (code >= kUploadRegular && code <= kUploadSingle) {
            uploaded_ += headerLength(header);
            putHeader(header, code, 0);
            sent = sendAllOn(fd, header, sizeof header);
        } else if (code == kDeviceTest || code == kClearTable) {
            putHeader(header, code, 0);
            sent = sendAllOn(fd, header, sizeof header);
        } else if (code == kDownloadTable) {
            putHeader(header, code, static_cast<std::uint32_t>(table_.size()));
            sent =
                sendAllOn(fd, header, sizeof header) && sendAllOn(fd, table_.data(), table_.size());
        } else {
            // An unknown code gets a 9-byte error frame: code kError, length 4, and kErrProtocol
            // as a big-endian 32-bit payload.
            std::uint8_t error[9];
            putHeader(error, kError, 4);
            error[5] = 0;
            error[6] = 0;
            error[7] = 0;
            error[8] = static_cast<std::uint8_t>(kErrProtocol);
            sent = sendAllOn(fd, error, sizeof error);
        }
        if (!sent) break;
    }
    // The descriptor leaves clients_ under the lock before it is closed, so stop never shuts down
    // a number that has already been reused.
    std::lock_guard lock(mutex_);
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
        if (*it == fd) {
            clients_.erase(it);
            break;
        }
    }
    ::close(fd);
}

PlainClient::~PlainClient() { close(); }

bool PlainClient::connect(const std::string& address, std::uint16_t port) {
    // Any earlier connection is closed first, so a client holds at most one socket.
    close();
    const sockaddr_in sa = loopbackAddress(address, port);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // A failed socket or connect leaves fd_ at -1, so the destructor's close has nothing to close.
    if (fd_ < 0) return false;
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        close();
        return false;
    }
    return true;
}

void PlainClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool PlainClient::sendAll(const void* data, std::size_t count) {
    return sendAllOn(fd_, data, count);
}

bool PlainClient::recvAll(void* buffer, std::size_t count) { return recvAllOn(fd_, buffer, count); }

}  // namespace qvbench
