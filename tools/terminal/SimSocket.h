// The few socket calls the terminal simulator makes, behind one small interface, so that a second
// implementation on Windows Sockets only has to provide these functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace termsim::net {

using Handle = std::intptr_t;
inline constexpr Handle kInvalid = -1;

enum class Io { Ok, WouldBlock, Closed, Failed };

// A non-blocking listening TCP socket on the IPv4 address and port (0: the system chooses),
// with SO_REUSEADDR. Gives kInvalid and a message in `error` on failure.
Handle listenTcp(const std::string& address, std::uint16_t port, std::uint16_t& boundPort,
                 std::string& error);
// A pending connection as a non-blocking socket, or kInvalid when there is none.
Handle acceptClient(Handle listener);
// Waits until the socket can be read (or written); >0 ready (hang-up and errors included),
// 0 time-out, <0 failure.
int waitReady(Handle handle, bool forWrite, int timeoutMs);
// Ok with `got` > 0, Closed on an orderly end, WouldBlock, or Failed (reset and the like).
Io recvSome(Handle handle, std::uint8_t* buffer, std::size_t capacity, std::size_t& got);
// Ok with `sent` > 0, WouldBlock, or Failed. Never raises SIGPIPE.
Io sendSome(Handle handle, const std::uint8_t* bytes, std::size_t count, std::size_t& sent);
// Ends the sending side (FIN) and closes.
void closeGraceful(Handle handle);
// Closes with a zero linger time, so the peer gets a reset.
void closeReset(Handle handle);
void closeHandle(Handle handle);

}  // namespace termsim::net
