// A lean terminal for the benchmarks: speaks the terminal's framed protocol over loopback with as
// little work of its own as it can, so that the component's side of an exchange is what is timed.
//
// Uploads (0x10..0x13), the device test and the clear are answered with an empty final reply once
// all their data has arrived; the data is counted and dropped.  A download (0x80, any selector) is
// answered with the table set beforehand.  Every connection is served on a thread of its own, so a
// component's link and a plain client can be connected at the same time.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvbench {

class LeanTerminal {
public:
    explicit LeanTerminal(std::string address, std::uint16_t port = 9004);
    ~LeanTerminal();
    LeanTerminal(const LeanTerminal&) = delete;
    LeanTerminal& operator=(const LeanTerminal&) = delete;

    // Binds, listens and accepts on a thread of its own; throws std::runtime_error when the address
    // cannot be bound.
    void start();
    // Ends every connection and the threads.  The destructor calls it.
    void stop();

    // The UTF-8 table that downloads answer with.  Set it while no download is under way.
    void setTable(std::string utf8);
    const std::string& table() const { return table_; }

    // Data bytes of every upload request received so far.
    std::uint64_t uploadedBytes() const { return uploaded_.load(); }

private:
    void acceptLoop();
    void serve(int fd);

    std::string address_;
    std::uint16_t port_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> clients_;
    std::vector<std::thread> servers_;
    std::string table_;
    std::atomic<std::uint64_t> uploaded_{0};
};

// A plain blocking TCP client on loopback: the baseline's side of the same exchanges.
class PlainClient {
public:
    PlainClient() = default;
    ~PlainClient();
    PlainClient(const PlainClient&) = delete;
    PlainClient& operator=(const PlainClient&) = delete;

    bool connect(const std::string& address, std::uint16_t port = 9004);
    void close();
    // All count bytes, or false.
    bool sendAll(const void* data, std::size_t count);
    bool recvAll(void* buffer, std::size_t count);

private:
    int fd_ = -1;
};

// The five header bytes of a frame.
void putHeader(std::uint8_t* out, std::uint8_t code, std::uint32_t length);
std::uint32_t headerLength(const std::uint8_t* header);

}  // namespace qvbench
