// Link-time wrappers (-Wl,--wrap=...) around the component's reach into the machine.
#include "Seams.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "Common.h"
#include "Reference.h"

namespace {

// Port 0 lets no connect through, whatever the address; arrayCap starts at SIZE_MAX, which no
// request exceeds, so nothing is capped until capReplyBuffers is called.
std::atomic<uint32_t> allowedAddress{0};
std::atomic<uint16_t> allowedPort{0};
std::atomic<unsigned long> logOpens{0};
std::atomic<size_t> arrayCap{SIZE_MAX};

const std::string& realLogPath() {
    static const std::string path = LogToFile::getPath();
    return path;
}

// Read once on first use; an unset or empty QV_FUZZ_LOG gives /dev/null.
const char* redirectedLogPath() {
    static const std::string path = [] {
        const char* chosen = std::getenv("QV_FUZZ_LOG");
        return std::string(chosen != nullptr && chosen[0] != '\0' ? chosen : "/dev/null");
    }();
    return path.c_str();
}

}  // namespace

extern "C" {

int __real_open(const char* path, int flags, ...);
int __real_system(const char* command);
int __real_connect(int fd, const sockaddr* address, socklen_t length);
// operator new[](size_t, const std::nothrow_t&)
void* __real__ZnamRKSt9nothrow_t(size_t size, const std::nothrow_t& tag) noexcept;

int __wrap_open(const char* path, int flags, ...) {
    mode_t mode = 0;
    // The mode argument exists only when O_CREAT or O_TMPFILE is set; O_TMPFILE is tested for all
    // its bits because they include O_DIRECTORY's. Otherwise 0 is passed on, which open ignores.
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        std::va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    if (path != nullptr && realLogPath() == path) {
        // Counted so that checkLogRedirected can see the log's open passed through here.
        logOpens.fetch_add(1);
        path = redirectedLogPath();
    }
    return __real_open(path, flags, mode);
}

int __wrap_system(const char* command) {
    if (command != nullptr && std::strncmp(command, "adb ", 4) == 0) {
        return 127 << 8;  // what the shell answers for a program it cannot find
    }
    return __real_system(command);
}

int __wrap_connect(int fd, const sockaddr* address, socklen_t length) {
    // Only an IPv4 address of full length can match; any other family, a short length or any peer
    // but the allowed one ends with ECONNREFUSED and no system call. Address and port are compared
    // in host order.
    if (address != nullptr && address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        const uint32_t port = allowedPort.load();
        if (port != 0 && ntohl(in->sin_addr.s_addr) == allowedAddress.load() &&
            ntohs(in->sin_port) == port)
            return __real_connect(fd, address, length);
    }
    errno = ECONNREFUSED;
    return -1;
}

void* __wrap__ZnamRKSt9nothrow_t(size_t size, const std::nothrow_t& tag) noexcept {
    // A request above the cap gets null, as if memory had run out; only smaller requests reach the
    // real operator.
    if (size > arrayCap.load())
        return nullptr;
    return __real__ZnamRKSt9nothrow_t(size, tag);
}

hostent* __wrap_gethostbyname(const char*) {
    // Every name is reported unknown through h_errno, without any lookup.
    h_errno = HOST_NOT_FOUND;
    return nullptr;
}

}  // extern "C"

namespace qvfuzz::seams {

void allowPeer(uint32_t address, uint16_t port) {
    allowedAddress.store(address);
    allowedPort.store(port);
}

void capReplyBuffers(size_t bytes) {
    arrayCap.store(bytes);
}

void checkLogRedirected() {
    // The counter is read before and after one log line: it grows only if writing that line opened
    // the log's path through __wrap_open.
    const unsigned long before = logOpens.load();
    LogToFile::log("fuzz run: the log goes to ", redirectedLogPath());
    FUZZ_CHECK(logOpens.load() > before,
               "the log was not redirected: %s would receive the fuzz run's lines",
               realLogPath().c_str());
}

}  // namespace qvfuzz::seams
