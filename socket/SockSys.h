// The system calls of the socket class, one thin function each, so that SockBase.cpp holds no
// platform code. SockPosix.cpp implements them for Linux; a Windows Sockets file implements the same
// set for the Windows build. Internal to the socket library.
#pragma once

#include "SockBase.h"

namespace socksys {

// Socket of the IPv4 family; NO_SOCKET on failure.
SockHandle open(int32_t type, int32_t protocol);
// Shuts both directions down (result unused) and closes the descriptor; true when the close succeeded.
bool close(SockHandle fd);
// Adds non-blocking mode to the descriptor; false when the system refuses.
bool setNonBlocking(SockHandle fd);

bool bind(SockHandle fd, const sockaddr_in& address);
// After a successful bind: the Windows build returns a non-blocking socket to blocking mode and
// clears nonBlocking; the Linux build leaves both as they are.
void afterBind(SockHandle fd, bool& nonBlocking);
bool listen(SockHandle fd, int32_t backlog);
// The accepted descriptor, or NO_SOCKET; address receives the peer's address.
SockHandle accept(SockHandle listening, sockaddr_in& address);
// Whether a failed accept, with the error number lastError() gave, is tried again.
bool acceptRetryable(int32_t error);

// One system send of the whole buffer; never raises the broken-pipe signal. The count, or -1.
int64_t send(SockHandle fd, const uint8_t* data, uint32_t length);
// One system receive of at most length bytes, without flags. The count, 0 at the peer's close, or -1.
int64_t recv(SockHandle fd, uint8_t* buffer, uint32_t length);

enum class Wait { Ready, TimedOut, Failed };
// Waits at most limitMs (>= 0; 0 only looks) until the descriptor is writable or readable.
Wait waitReady(SockHandle fd, bool forWrite, int32_t limitMs);

bool setOption(SockHandle fd, int32_t level, int32_t name, const void* value, int32_t length);
bool localAddress(SockHandle fd, sockaddr_in& address);

// The own host's name into buffer (size characters); false when the system call fails.
bool hostName(char* buffer, int32_t size);

// The error number of the calling thread's last failed socket call (errno, or WSAGetLastError).
int32_t lastError();

}  // namespace socksys
