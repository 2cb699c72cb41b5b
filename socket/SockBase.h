// The IPv4 socket class of the add-in: TCP or UDP behind the abstract interface ISock.
// Every operation answers with a boolean or a byte count; the object keeps a negative error code of
// its own in which the first failure sticks until the code is cleared (clearError, or create).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#endif

#if defined(_WIN32)
using SockHandle = SOCKET;
inline constexpr SockHandle NO_SOCKET = INVALID_SOCKET;
#else
using SockHandle = int32_t;
inline constexpr SockHandle NO_SOCKET = -1;
#endif

// Error codes of the socket class (getError). 0 means no error.
enum SockError : int32_t {
    SOCK_ERR_HOST_NOT_FOUND = -1,   // create: not a dotted address and no host of that name
    SOCK_ERR_SETSOCKOPT = -2,
    SOCK_ERR_GETSOCKNAME = -3,
    SOCK_ERR_SOCKET = -4,           // create: the socket itself could not be made
    SOCK_ERR_CONNECT = -5,
    SOCK_ERR_BIND = -6,
    SOCK_ERR_ACCEPT = -7,
    SOCK_ERR_LISTEN = -8,
    SOCK_ERR_HOSTNAME = -9,
    SOCK_ERR_RECV = -10,
    SOCK_ERR_RECV_ANY = -11,
    SOCK_ERR_SEND = -12,
    SOCK_ERR_RECV_SHORT = -13,      // recv: time limit passed or peer closed before all arrived
    SOCK_ERR_RECV_ANY_CLOSED = -14, // recvAny: the peer closed the connection
    SOCK_ERR_SEND_SHORT = -15,
    SOCK_ERR_RECV_NO_SOCKET = -16,
    SOCK_ERR_RECV_ANY_NO_SOCKET = -17,
    SOCK_ERR_SEND_NO_SOCKET = -18,
    SOCK_ERR_NONBLOCKING = -19,
    SOCK_ERR_WRITE_WAIT = -20,
    SOCK_ERR_READ_WAIT = -21,
    SOCK_ERR_CONNECT_NONBLOCKING = -22,  // Windows: a non-blocking connect failed at once
    SOCK_ERR_CONNECT_WAIT = -23,         // Windows: a connect in progress did not end ready
    SOCK_ERR_CONNECT_NO_BUFFERS = -24,   // Windows: no buffers until the connect limit
    SOCK_ERR_CONNECT_TIMEOUT = -25,
    SOCK_ERR_HOST_INFO = -26,
};

class ISock {
public:
    virtual ~ISock() {}
    virtual bool create(uint32_t any, uint16_t port, const char* host, bool nonBlocking,
                        int32_t protocol, int32_t type) = 0;
    virtual void setSockTimeout(uint32_t connectMs, uint32_t bindMs, uint32_t acceptMs) = 0;
    virtual bool connect_s() = 0;
    virtual bool bind_s() = 0;
    virtual bool accept_s(SockHandle listening) = 0;
    virtual bool listen_s(int32_t backlog) = 0;
    virtual bool close() = 0;
    virtual int32_t recv(uint8_t* buffer, uint32_t length, uint32_t limitMs) = 0;
    virtual int32_t recvAny(uint8_t* buffer, uint32_t length) = 0;
    virtual int32_t send(const uint8_t* data, uint32_t length, uint32_t limitMs) = 0;
    virtual bool waitForWriteData(int32_t limitMs) = 0;
    virtual bool waitForRecieveData(int32_t limitMs) = 0;
    virtual bool setSockOpt(int32_t level, int32_t name, const void* value, int32_t length) = 0;
    virtual bool getSockName() = 0;
    virtual bool getHostName(char* buffer, int32_t size) = 0;
    virtual struct hostent* getHostInformation(const char* name) = 0;
    virtual char* getDomainName() = 0;
    virtual bool isAlive() = 0;
    virtual bool bonnected() = 0;
    virtual bool binded() = 0;
    virtual bool listened() = 0;
    virtual bool accepted() = 0;
    virtual void clearError() = 0;
    virtual int32_t getError() = 0;
#if defined(_WIN32)
    // The Windows Sockets error number saved with the recorded code (0 while none is recorded).
    virtual int32_t getWSAError() = 0;
#endif
    virtual void setError(int32_t code) = 0;
#if defined(_WIN32)
    // Starts Windows Sockets 2.2 for this object (the first user in the process starts them).
    virtual bool wsaStartup() = 0;
    // Ends this object's use of Windows Sockets (the last user in the process cleans them up).
    virtual bool wsaCleanup() = 0;
#endif

protected:
    sockaddr_in sockAddr{};
    int32_t reserved = 0;
    SockHandle socketFd = NO_SOCKET;
};

class SockBase : public ISock {
public:
    // Size of the host-name and domain-name buffers, terminator included.
    static constexpr uint32_t NAME_BUF_SIZE = 256;
#if defined(_WIN32)
    // Set while Windows Sockets are started by the class: from the first user's start-up to the
    // last user's clean-up.
    static std::atomic<int32_t> wsaInited;
#else
    // Windows Sockets start-up flag; the Linux build never sets it.
    static int32_t wsaInited;
#endif

    SockBase();
    ~SockBase() override;
    SockBase(const SockBase&) = delete;
    SockBase& operator=(const SockBase&) = delete;

    bool create(uint32_t any, uint16_t port, const char* host, bool nonBlocking, int32_t protocol,
                int32_t type) override;
    // Closes any open socket, clears the error code and prepares sockAddr from the host text and the
    // port; *type becomes the socket type that *protocol selects (17: datagram, else stream).
    bool createInternal(uint32_t any, uint16_t port, const char* host, const int32_t* protocol,
                        int32_t* type);
    void setSockTimeout(uint32_t connectMs, uint32_t bindMs, uint32_t acceptMs) override;
    bool connect_s() override;
    bool bind_s() override;
    bool accept_s(SockHandle listening) override;
    bool listen_s(int32_t backlog) override;
    bool close() override;
    int32_t recv(uint8_t* buffer, uint32_t length, uint32_t limitMs) override;
    int32_t recvAny(uint8_t* buffer, uint32_t length) override;
    int32_t send(const uint8_t* data, uint32_t length, uint32_t limitMs) override;
    bool waitForWriteData(int32_t limitMs) override;
    bool waitForRecieveData(int32_t limitMs) override;
    bool setSockOpt(int32_t level, int32_t name, const void* value, int32_t length) override;
    bool getSockName() override;
    bool getHostName(char* buffer, int32_t size) override;
    struct hostent* getHostInformation(const char* name) override;
    char* getDomainName() override;
    bool isAlive() override;
    bool bonnected() override;
    bool binded() override;
    bool listened() override;
    bool accepted() override;
    void clearError() override;
    int32_t getError() override;
    void setError(int32_t code) override;
#if defined(_WIN32)
    int32_t getWSAError() override;
    bool wsaStartup() override;
    bool wsaCleanup() override;
#endif

    // The open socket (NO_SOCKET when closed): a server hands its listening descriptor to accept_s
    // of the object that is to hold the connection.
    SockHandle descriptor() const;
    // The address that create, accept_s or getSockName put into the object.
    const sockaddr_in& address() const;

protected:
    enum State : int32_t { STATE_NONE = 0, STATE_CONNECTED = 1, STATE_BOUND = 2, STATE_LISTENING = 3,
                           STATE_ACCEPTED = 4 };

    char* hostNameBuf = nullptr;
    char* domainNameBuf = nullptr;
#if defined(_WIN32)
    int32_t wsaError = 0;
#endif
    int32_t errorCode = 0;
    std::atomic<bool> created{false};
    bool nonBlocking = false;
    std::mutex recvMutex;
    std::mutex sendMutex;
    uint32_t connectTimeout = 3000;
    uint32_t bindTimeout = 3000;
    uint32_t acceptTimeout = 3000;
    int32_t sockState = STATE_NONE;

private:
#if defined(_WIN32)
    // The type and protocol of the socket that create made: a refused connect is tried again on a
    // fresh socket of the same kind.
    int32_t socketType = 0;
    int32_t socketProtocol = 0;
    // Whether this object counts among the users of Windows Sockets (wsaStartup succeeded and no
    // clean-up since).
    bool wsaUser = false;
    // Opens a fresh socket in place of the current one, for the next connect attempt.
    void renewSocket();
#endif
    // Records a failure under the error rule: the first code since the last clearing stays.
    void record(int32_t code);
    // The wait of waitForWriteData and waitForRecieveData; code is recorded on a time-out.
    bool waitReady(bool forWrite, int32_t limitMs, int32_t code);
};

#if !defined(_WIN32)
// Suspends the calling thread for ms milliseconds (nothing for ms <= 0).
void Sleep(int32_t ms);
// Milliseconds of the monotonic clock, modulo 2^32.
uint32_t GetTickCount();
#endif

// later - earlier as an unsigned 32-bit difference: right across the 2^32 wrap of GetTickCount.
// Every time limit of the class compares this with the limit.
uint32_t tickElapsed(uint32_t later, uint32_t earlier);

// Reads text as a dotted IPv4 address by the class's own rules (each number read as strtol reads it
// in base 10; the first 1..255, the others 0..255; at most 3 characters from a part's start to the
// next '.'; four parts, anything after the fourth ignored). True with the address in network byte
// order in *networkOrder; false when the text is not such an address (create then looks it up by
// name). text must not be null.
bool parseDottedAddress(const char* text, uint32_t* networkOrder);

// The domain part of a host's official name, as getDomainName answers it: the text after the first
// '.', or the whole name when it has no '.' or ends at that '.'. Writes at most NAME_BUF_SIZE - 1
// characters and a terminator into buffer, which holds SockBase::NAME_BUF_SIZE characters. A null
// name gives the empty text.
void domainFromOfficialName(const char* officialName, char* buffer);
