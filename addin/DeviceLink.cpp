// The device link: the bridge's command lines (run through the system shell on Linux; the Windows
// library runs its own copy of the bridge, windows/Bridge.cpp), and opening and closing the TCP
// connection to the terminal, directly or through the bridge's port forward for "USB".
#include <cstdlib>

#include "AddInNative.h"
#include "ComponentInternal.h"

#if !defined(_WIN32)
#include <netinet/tcp.h>
#endif

namespace {

constexpr uint16_t kPort = 9004;

}  // namespace

#if !defined(_WIN32)
bool ExecADB(const std::string& /*folder*/, const std::string& arguments) {
    const std::string commandLine = "adb " + arguments;
    const int status = std::system(commandLine.c_str());
    if (status != 0) {
        LogToFile::log(commandLine, " ERROR exec adb result: ", status, ", commad: ", commandLine);
    }
    return status == 0;
}
#endif

bool CAddInNative::open() {
    LOG_ENTRY();
    if (sock.isAlive()) {
        return true;
    }
    std::string host = address;
    if (address == "USB") {
        ExecADB(adbFolder, "start-server");
        ExecADB(adbFolder, "forward --remove-all");
        ExecADB(adbFolder, "forward tcp:9004 tcp:9004");
        host = "127.0.0.1";
    }
    LogToFile::log("creating socket at address: ", host);
    if (!sock.create(0, kPort, host.c_str(), false, 6, 1)) {
        LogToFile::log("error create socket: ", sock.getError(), ", WSA :", wsaCode());
        sock.close();
        return false;
    }
    if (!sock.connect_s()) {
        LogToFile::log("error connect socket: ", sock.getError(), ", WSA :", wsaCode());
        sock.close();
        return false;
    }
    // A request leaves as its header and then its data, in two sends: without this the data of a
    // short request would wait for the terminal's acknowledgement of the header (its delayed-ACK
    // time, some 40 ms).  A refusal changes nothing else, the socket's error code included.
    const int noDelay = 1;
    const int32_t errorBefore = sock.getError();
    if (!sock.setSockOpt(IPPROTO_TCP, TCP_NODELAY, &noDelay,
                         static_cast<int32_t>(sizeof noDelay)) &&
        errorBefore == 0) {
        sock.clearError();
    }
    return true;
}

bool CAddInNative::close() {
    LOG_ENTRY();
    sock.close();
    return true;
}

int32_t CAddInNative::wsaCode() {
#if defined(_WIN32)
    return sock.getWSAError();
#else
    return 0;
#endif
}
