// What a fuzz run lets the component reach.  The target links Seams.cpp and the linker options of
// qv_fuzz_seams, which route the component's calls of open, system, connect and gethostbyname
// through the wrappers here:
// - the log file: opens of the log's path go to $QV_FUZZ_LOG, /dev/null when it is not set, so a
//   run neither fills nor empties the log that the tests read;
// - the bridge: an "adb ..." command line is answered as a failed command and never run;
// - host names: never looked up (no resolver traffic), every name is unknown;
// - connects: only to the one peer the target allows; any other address is refused at once;
// - reply buffers (the component's one array new without exceptions): a request above the cap
//   the target sets gets no memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvfuzz::seams {

// The IPv4 address and port (host order) that connects may reach; 0, 0 allows none.
void allowPeer(uint32_t address, uint16_t port);

// Array allocations without exceptions of more than this many bytes give null; none at the start.
void capReplyBuffers(size_t bytes);

// Writes one log line and fails the run unless it went to the redirected file.
void checkLogRedirected();

}  // namespace qvfuzz::seams
