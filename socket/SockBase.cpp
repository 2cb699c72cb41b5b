// The socket class: the operations that are the same in every build. The system calls go through
// socksys (SockSys.h); the connect retry rule, Sleep and GetTickCount are the platform file's, and
// so is the start-up and clean-up of Windows Sockets in the Windows build.
#include "SockBase.h"

#include <cstdlib>
#include <cstring>

#include "Common.h"
#include "SockSys.h"

#if defined(_WIN32)
std::atomic<int32_t> SockBase::wsaInited{0};
#else
int32_t SockBase::wsaInited = 0;
#endif

namespace {

// The number that begins at text, read as strtol reads in base 10, cut to its low 32 bits.
uint32_t readNumber(const char* text) {
    // For example "-1" gives 4294967295, which parseDottedAddress then refuses as above 255.
    return static_cast<uint32_t>(std::strtol(text, nullptr, 10));
}

}  // namespace

uint32_t tickElapsed(uint32_t later, uint32_t earlier) {
    // For example later 5 and earlier 4294967291 give 10, across the wrap.
    return later - earlier;
}

bool parseDottedAddress(const char* text, uint32_t* networkOrder) {
    const int32_t first = static_cast<int32_t>(readNumber(text));
    if (first < 1 || first > 255) {
        return false;
    }
    uint8_t bytes[4] = {static_cast<uint8_t>(first), 0, 0, 0};
    size_t partStart = 0;
    size_t parts = 1;
    for (size_t i = 0; text[i] != '\0'; ++i) {
        if (text[i] != '.') {
            continue;
        }
        // i - partStart is the length of the part that ends at this dot, so "1234.1.1.1" fails at
        // i = 4. The fourth part is never measured, since the function returns at the third dot.
        if (i - partStart > 3) {
            return false;
        }
        const uint32_t value = readNumber(text + i + 1);
        if (value > 255) {
            return false;
        }
        bytes[parts++] = static_cast<uint8_t>(value);
        if (parts == 4) {
            // Bytes in text order are already network order, the first number being the most
            // significant byte.
            std::memcpy(networkOrder, bytes, sizeof bytes);
            return true;
        }
        partStart = i + 1;
    }
    // Fewer than three dots, e.g. "1.2.3", is no address, and create then looks the text up by
    // name.
    return false;
}

void domainFromOfficialName(const char* officialName, char* buffer) {
    buffer[0] = '\0';
    if (officialName == nullptr) {
        return;
    }
    // Capped at NAME_BUF_SIZE - 1 so the terminator fits. "pc.lab.local" gives "lab.local"; "pc."
    // stays "pc." because nothing follows the dot; memmove because source and target overlap.
    const size_t length = strnlen(officialName, SockBase::NAME_BUF_SIZE - 1);
    std::memcpy(buffer, officialName, length);
    buffer[length] = '\0';
    const char* dot = static_cast<const char*>(std::memchr(buffer, '.', length));
    if (dot != nullptr && dot[1] != '\0') {
        const size_t rest = length - static_cast<size_t>(dot + 1 - buffer);
        std::memmove(buffer, dot + 1, rest);
        buffer[rest] = '\0';
    }
}

SockBase::SockBase() = default;

SockBase::~SockBase() {
    LogToFile::log("start delete sock");
    SockBase::close();
    delete[] hostNameBuf;
    delete[] domainNameBuf;
#if defined(_WIN32)
    SockBase::wsaCleanup();
#endif
}

SockHandle SockBase::descriptor() const {
    return socketFd;
}

const sockaddr_in& SockBase::address() const {
    return sockAddr;
}

void SockBase::record(int32_t code) {
    // A zero code always clears; a non-zero one is kept only while none is stored, so after send's
    // SOCK_ERR_SEND a following SOCK_ERR_SEND_SHORT is dropped.
    if (errorCode == 0 || code == 0) {
        errorCode = code;
#if defined(_WIN32)
        // The number the thread's last failed Windows Sockets call left at this moment.
        wsaError = code != 0 ? socksys::lastError() : 0;
#endif
    }
}

void SockBase::setError(int32_t code) {
    record(code);
}

void SockBase::clearError() {
    setError(0);
}

int32_t SockBase::getError() {
    return errorCode;
}

bool SockBase::createInternal(uint32_t /*any*/, uint16_t port, const char* host,
                              const int32_t* protocol, int32_t* type) {
    // A failed close of the previous socket stops create before the error code is cleared.
    if (!close()) {
        return false;
    }
#if defined(_WIN32)
    if (!wsaStartup()) {
        return false;
    }
#endif
    setError(0);
    sockAddr = sockaddr_in{};
    // A null or empty host leaves the zeroed address 0, any interface; a name resolves to the
    // first address of its list.
    if (host != nullptr && host[0] != '\0') {
        uint32_t address = 0;
        if (parseDottedAddress(host, &address)) {
            sockAddr.sin_addr.s_addr = address;
        } else {
            const hostent* entry = gethostbyname(host);
            if (entry == nullptr || entry->h_addr_list == nullptr || entry->h_addr_list[0] == nullptr) {
                record(SOCK_ERR_HOST_NOT_FOUND);
                return false;
            }
            std::memcpy(&sockAddr.sin_addr, entry->h_addr_list[0], sizeof sockAddr.sin_addr);
        }
    }
    sockAddr.sin_family = AF_INET;
    // Protocol 17 (IPPROTO_UDP) selects a datagram socket; any other value gives a stream,
    // whatever type was passed in.
    sockAddr.sin_port = htons(port);
    *type = (*protocol == IPPROTO_UDP) ? SOCK_DGRAM : SOCK_STREAM;
    return true;
}

bool SockBase::create(uint32_t any, uint16_t port, const char* host, bool nonBlockingMode,
                      int32_t protocol, int32_t type) {
    if (!createInternal(any, port, host, &protocol, &type)) {
        return false;
    }
    socketFd = socksys::open(type, protocol);
#if defined(_WIN32)
    socketType = type;
    socketProtocol = protocol;
#endif
    if (socketFd == NO_SOCKET) {
        record(SOCK_ERR_SOCKET);
        return false;
    }
    nonBlocking = nonBlockingMode;
    // When the switch to non-blocking fails the descriptor stays open but created stays false, so
    // bind_s refuses it.
    if (nonBlocking && !socksys::setNonBlocking(socketFd)) {
        record(SOCK_ERR_NONBLOCKING);
        return false;
    }
    created.store(true);
    return true;
}

void SockBase::setSockTimeout(uint32_t connectMs, uint32_t bindMs, uint32_t acceptMs) {
    connectTimeout = connectMs;
    bindTimeout = bindMs;
    acceptTimeout = acceptMs;
}

// The state is reset even when the system close fails; the false answer then makes create stop.
bool SockBase::close() {
    bool closed = true;
    if (socketFd != NO_SOCKET) {
        closed = socksys::close(socketFd);
        socketFd = NO_SOCKET;
    }
    created.store(false);
    nonBlocking = false;
    sockState = STATE_NONE;
    return closed;
}

int32_t SockBase::send(const uint8_t* data, uint32_t length, uint32_t limitMs) {
    if (socketFd == NO_SOCKET) {
        record(SOCK_ERR_SEND_NO_SOCKET);
        return -1;
    }
    std::lock_guard<std::mutex> lock(sendMutex);
    // The send is tried whatever the wait answers; a time-out only records SOCK_ERR_WRITE_WAIT. A
    // limit above 2147483647 turns negative in the cast, and waitReady then returns at once.
    waitForWriteData(static_cast<int32_t>(limitMs));
    const int64_t sent = socksys::send(socketFd, data, length);
    // A failed send closes the socket and also counts as short, but the first code recorded stays;
    // the negative count is returned.
    if (sent < 0) {
        record(SOCK_ERR_SEND);
        close();
    }
    if (sent != static_cast<int64_t>(length)) {
        record(SOCK_ERR_SEND_SHORT);
    }
    return static_cast<int32_t>(sent);
}

int32_t SockBase::recv(uint8_t* buffer, uint32_t length, uint32_t limitMs) {
    if (socketFd == NO_SOCKET) {
        Sleep(1);
        record(SOCK_ERR_RECV_NO_SOCKET);
        return -1;
    }
    std::lock_guard<std::mutex> lock(recvMutex);
    const uint32_t t0 = GetTickCount();
    uint32_t total = 0;
    // Reads until length bytes have come; length 0 returns 0 with no read. The limit counts from
    // the start of the call and is tested before each read, so a limit of 0 records
    // SOCK_ERR_RECV_SHORT at once.
    while (total < length) {
        if (tickElapsed(GetTickCount(), t0) >= limitMs) {
            record(SOCK_ERR_RECV_SHORT);
            break;
        }
        const int64_t got = socksys::recv(socketFd, buffer + total, length - total);
        if (got > 0) {
            total += static_cast<uint32_t>(got);
            continue;
        }
        // A read of 0 bytes is the peer closing: the socket is closed and the short code recorded,
        // though after a failed read SOCK_ERR_RECV stays first. The bytes read so far are still
        // returned.
        if (got < 0) {
            record(SOCK_ERR_RECV);
        }
        close();
        record(SOCK_ERR_RECV_SHORT);
        break;
    }
    return static_cast<int32_t>(total);
}

// One read of whatever has arrived: a negative count closes the socket, while 0 marks the peer's
// close and leaves the socket open.
int32_t SockBase::recvAny(uint8_t* buffer, uint32_t length) {
    if (socketFd == NO_SOCKET) {
        Sleep(1);
        record(SOCK_ERR_RECV_ANY_NO_SOCKET);
        return -1;
    }
    std::lock_guard<std::mutex> lock(recvMutex);
    const int64_t got = socksys::recv(socketFd, buffer, length);
    if (got < 0) {
        record(SOCK_ERR_RECV_ANY);
        close();
    } else if (got == 0) {
        record(SOCK_ERR_RECV_ANY_CLOSED);
    }
    return static_cast<int32_t>(got);
}

bool SockBase::waitReady(bool forWrite, int32_t limitMs, int32_t code) {
    // A negative limit is refused without waiting or recording a code; a wait that fails records
    // nothing either.
    if (socketFd == NO_SOCKET || limitMs < 0) {
        return false;
    }
    switch (socksys::waitReady(socketFd, forWrite, limitMs)) {
    case socksys::Wait::Ready:
        return true;
    case socksys::Wait::TimedOut:
        record(code);
        return false;
    case socksys::Wait::Failed:
        break;
    }
    return false;
}

bool SockBase::waitForWriteData(int32_t limitMs) {
    return waitReady(true, limitMs, SOCK_ERR_WRITE_WAIT);
}

bool SockBase::waitForRecieveData(int32_t limitMs) {
    return waitReady(false, limitMs, SOCK_ERR_READ_WAIT);
}

bool SockBase::bind_s() {
    if (!created.load()) {
        return false;
    }
    const uint32_t t0 = GetTickCount();
    // Retries bind at once, with no pause, until bindTimeout milliseconds have passed since the
    // first try; then the socket is closed.
    for (;;) {
        if (socksys::bind(socketFd, sockAddr)) {
            socksys::afterBind(socketFd, nonBlocking);
            sockState = STATE_BOUND;
            return true;
        }
        if (tickElapsed(GetTickCount(), t0) >= bindTimeout) {
            record(SOCK_ERR_BIND);
            close();
            return false;
        }
    }
}

bool SockBase::listen_s(int32_t backlog) {
    if (socketFd == NO_SOCKET) {
        return false;
    }
    if (!socksys::listen(socketFd, backlog)) {
        record(SOCK_ERR_LISTEN);
        return false;
    }
    sockState = STATE_LISTENING;
    return true;
}

bool SockBase::accept_s(SockHandle listening) {
    if (listening == NO_SOCKET) {
        return false;
    }
    // Closed first because the accepted connection takes this object's descriptor.
    close();
    const uint32_t t0 = GetTickCount();
    for (;;) {
        socketFd = socksys::accept(listening, sockAddr);
        if (socketFd != NO_SOCKET) {
            sockState = STATE_ACCEPTED;
            return true;
        }
        // Only an error the platform calls retryable leads to another try, 10 ms later; the limit
        // is tested after the pause, so acceptTimeout 0 allows one attempt.
        if (!socksys::acceptRetryable(socksys::lastError())) {
            break;
        }
        Sleep(10);
        if (tickElapsed(GetTickCount(), t0) >= acceptTimeout) {
            break;
        }
    }
    record(SOCK_ERR_ACCEPT);
    close();
    return false;
}

bool SockBase::setSockOpt(int32_t level, int32_t name, const void* value, int32_t length) {
    if (socketFd == NO_SOCKET) {
        return false;
    }
    if (!socksys::setOption(socketFd, level, name, value, length)) {
        record(SOCK_ERR_SETSOCKOPT);
        return false;
    }
    return true;
}

bool SockBase::getSockName() {
    if (socketFd == NO_SOCKET) {
        return false;
    }
    // A failed lookup only records SOCK_ERR_GETSOCKNAME; the answer is still true.
    if (!socksys::localAddress(socketFd, sockAddr)) {
        record(SOCK_ERR_GETSOCKNAME);
    }
    return true;
}

bool SockBase::getHostName(char* buffer, int32_t size) {
    if (buffer == nullptr) {
        return false;
    }
    if (!socksys::hostName(buffer, size)) {
        record(SOCK_ERR_HOSTNAME);
        return false;
    }
    return true;
}

hostent* SockBase::getHostInformation(const char* name) {
    if (name == nullptr) {
        // The local host name is read once into hostNameBuf; later calls with null reuse the
        // buffer without reading again, even after a failed first read.
        if (hostNameBuf == nullptr) {
            hostNameBuf = new char[NAME_BUF_SIZE]{};
            const bool read = getHostName(hostNameBuf, static_cast<int32_t>(NAME_BUF_SIZE));
            // Forced in case the name filled the whole buffer without a terminator.
            hostNameBuf[NAME_BUF_SIZE - 1] = '\0';
            if (!read) {
                return nullptr;
            }
        }
        name = hostNameBuf;
    }
    const uint32_t address = static_cast<uint32_t>(inet_addr(name));
    hostent* entry = (address == static_cast<uint32_t>(INADDR_NONE))
                         ? gethostbyname(name)
                         : gethostbyaddr(reinterpret_cast<const char*>(&address), sizeof address, AF_INET);
    if (entry == nullptr) {
        record(SOCK_ERR_HOST_INFO);
    }
    return entry;
}

char* SockBase::getDomainName() {
    if (domainNameBuf != nullptr) {
        return domainNameBuf;
    }
    // Allocated before the lookup, so after a failed first call a later call finds the buffer and
    // returns its empty text instead of null.
    domainNameBuf = new char[NAME_BUF_SIZE]{};
    const hostent* entry = getHostInformation(nullptr);
    if (entry == nullptr) {
        return nullptr;
    }
    domainFromOfficialName(entry->h_name, domainNameBuf);
    return domainNameBuf;
}

bool SockBase::isAlive() {
    return socketFd != NO_SOCKET;
}

// Each state test also needs an open socket; close sets the state back to STATE_NONE.
bool SockBase::bonnected() {
    return isAlive() && sockState == STATE_CONNECTED;
}

bool SockBase::binded() {
    return isAlive() && sockState == STATE_BOUND;
}

bool SockBase::listened() {
    return isAlive() && sockState == STATE_LISTENING;
}

bool SockBase::accepted() {
    return isAlive() && sockState == STATE_ACCEPTED;
}
