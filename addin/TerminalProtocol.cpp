// The terminal protocol: one request (a command byte, a 32-bit big-endian length, the data) and
// its reply (the echo of the command, an error code, or keep-waiting headers before either), and
// the failure step that stores the component's error code and closes the link.
#include <memory>
#include <new>

#include "AddInNative.h"
#include "ComponentInternal.h"

namespace {

constexpr uint32_t kNoLimit = 0xFFFFFFFFu;

// Line numbers of the exchange's failure step, one for each failure.
enum ExchangeFailure {
    kNotOpen = 272,
    kSendHeader = 279,
    kSendData = 284,
    kReadHeader = 291,
    kReadErrorCode = 299,
    kErrorReply = 303,
    kNoReplyBuffer = 310,
    kReadData = 316,
    kOtherReply = 328,
};

void putBigEndian(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

uint32_t getBigEndian(const uint8_t* in) {
    return (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) |
           uint32_t{in[3]};
}

}  // namespace

bool CAddInNative::doError(int32_t code, int line, bool unsignedCode) {
    if (unsignedCode) {
        LogToFile::log("DO_ERROR: ", static_cast<uint32_t>(code), ", line: ", line,
                       ", socket error: ", sock.getError(), ", WSA :", wsaCode());
    } else {
        LogToFile::log("DO_ERROR: ", code, ", line: ", line, ", socket error: ", sock.getError(),
                       ", WSA :", wsaCode());
    }
    lastError = code;
    sock.close();
    return false;
}

bool CAddInNative::sendCommand(uint8_t command, const uint8_t* data, uint32_t size,
                               uint8_t** reply, uint32_t* replySize) {
    LOG_ENTRY(", data=", data, ", size=", size, ", reply=", reply, ", replySize=", replySize);
    if (!sock.isAlive()) {
        return doError(2, kNotOpen);
    }

    uint8_t cmd[5];
    cmd[0] = command;
    putBigEndian(cmd + 1, size);
    if (sock.send(cmd, 5, kNoLimit) != 5) {
        LogToFile::log("ERROR Send header: ", sock.getError());
        return doError(2, kSendHeader);
    }
    if (sock.send(data, size, kNoLimit) != static_cast<int32_t>(size)) {
        LogToFile::log("ERROR Send data : ", sock.getError());
        return doError(2, kSendData);
    }

    for (;;) {
        const int32_t got = sock.recv(cmd, 5, kNoLimit);
        if (got != 5) {
            LogToFile::log("ERROR Read cmd ", got, " uint8_ts instead of ", 5UL,
                           ", socket last error: ", sock.getError());
            return doError(2, kReadHeader);
        }
        if (cmd[0] == CMD_ERROR) {
            uint8_t codeBytes[4];
            const int32_t n = sock.recv(codeBytes, 4, kNoLimit);
            if (n != 4) {
                LogToFile::log("ERROR Read errcode ", n, " uint8_ts instead of ", 4UL,
                               ", socket last error: ", sock.getError());
                return doError(2, kReadErrorCode);
            }
            const uint32_t terminalCode = getBigEndian(codeBytes);
            LogToFile::log("Has Error read: ", terminalCode);
            return doError(static_cast<int32_t>(terminalCode + 4u), kErrorReply, true);
        }
        if (cmd[0] != CMD_WAIT) {
            break;
        }
    }

    const uint32_t length = getBigEndian(cmd + 1);
    if (length == 0) {
        if (cmd[0] == command) {
            if (reply != nullptr && replySize != nullptr) {
                *reply = nullptr;
                *replySize = 0;
            }
            LogToFile::log("Success command");
            return true;
        }
    } else {
        LogToFile::log("expected uint8_ts: ", length);
        // The data is read into all but the last byte, which stays 0 so the reply also reads as a
        // terminated text.  The buffer is this step's until it is handed to the caller.
        std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size_t{length} + 1]);
        if (!buffer) {
            LogToFile::log("ERROR, no memory for a reply of uint8_ts: ", length);
            return doError(2, kNoReplyBuffer);
        }
        buffer[length] = 0;
        const int32_t got = sock.recv(buffer.get(), length, kNoLimit);
        if (got < 0) {
            return doError(2, kReadData);
        }
        LogToFile::log("Read uint8_ts: ", got);
        if (cmd[0] == command) {
            if (static_cast<uint32_t>(got) != length) {
                // The terminal stopped before the end of its data: the table is incomplete.
                return doError(2, kReadData);
            }
            if (reply != nullptr && replySize != nullptr) {
                *reply = buffer.release();
                *replySize = length;
            }
            LogToFile::log("Success command");
            return true;
        }
    }

    LogToFile::log("expected command: ", command, ", received: ", cmd[0]);
    // A reply to another command is a protocol failure, whatever code was stored before.
    return doError(7, kOtherReply);
}
