// qvterminal: the terminal simulator as a program. Serves until SIGTERM or SIGINT, then prints what
// it received.
#include "TerminalSim.h"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

// Printed on stdout for --help, and on stderr after any error.
constexpr const char* kUsage =
    "usage: qvterminal [--bind 127.0.0.1] [--port 9004] [--table-file F] [--selector NAME=FILE]...\n"
    "                  [--ready-file F] [--script ACTIONS]\n"
    "  --table-file F       the \"Default\" table at start, read from F\n"
    "  --selector NAME=FILE the table a download with selector NAME gets (repeatable)\n"
    "  --ready-file F       written with ADDRESS:PORT once listening\n"
    "  --script ACTIONS     answers for the first requests, items separated by ',':\n"
    "      normal | error=CODE[/LEN] | reply=CODE[/DATA] | echo=DATA | truncated=LEN/DATA\n"
    "      | header=J[/LEN] | reset[=DATA] | silent | close | errcut=K[/CODE] | raw=DATA\n"
    "      | rawclose=DATA, each optionally preceded by wait=K[/LEN]+ and delay=MS+;\n"
    "      DATA is text or hex:HHHH...\n";

termsim::Bytes readFile(const std::string& path) {
    // Binary mode keeps the table's bytes exactly, line ends included. A file that cannot be
    // opened throws, and the program exits with 2.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return termsim::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Written under another name and renamed, so whoever waits for the file never reads half of it.
void writeReadyFile(const std::string& path, const std::string& text) {
    const std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text << '\n';
        // Checked after the write, so a failed write is caught as well as a failed open.
        if (!out) {
            throw std::runtime_error("cannot write " + temp);
        }
    }
    // On POSIX, rename replaces an existing file at path in one step.
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        throw std::runtime_error("cannot rename " + temp + " to " + path);
    }
}

std::string hex2(unsigned value) {
    static const char digits[] = "0123456789abcdef";
    // Only the low byte is shown, as two lowercase digits; 128 gives "0x80".
    return std::string{'0', 'x', digits[(value >> 4) & 0xF], digits[value & 0xF]};
}

int run(int argc, char** argv) {
    std::string bind = "127.0.0.1";
    unsigned long port = 9004;
    std::string readyFile;
    std::map<std::string, termsim::Bytes> tables;
    std::vector<termsim::Action> script;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Help counts only if no earlier option has failed. It ends the program without serving.
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
        static const std::set<std::string> withValue{"--bind",     "--port",       "--table-file",
                                                     "--selector", "--ready-file", "--script"};
        // Every known option takes a value, so anything else is refused before the value check.
        if (withValue.count(arg) == 0) {
            throw std::invalid_argument("unknown option " + arg);
        }
        if (i + 1 >= argc) {
            throw std::invalid_argument("missing value after " + arg);
        }
        const std::string value = argv[++i];
        if (arg == "--bind") {
            bind = value;
        } else if (arg == "--port") {
            port = 0;
            for (const char c : value) {
                // Digits accumulate until the value passes 65535. From then on it stays at 65536,
                // which is also what any non-digit gives. So "70000" reaches 70000 and "9a" gives
                // 65536, and both are rejected below.
                port = c >= '0' && c <= '9' && port <= 65535 ? port * 10 + (c - '0') : 65536;
            }
            if (value.empty() || port > 65535) {
                throw std::invalid_argument("bad port " + value);
            }
        } else if (arg == "--table-file") {
            // Repeating the option keeps only the last file.
            tables[std::string(termsim::kDefaultSelector)] = readFile(value);
        } else if (arg == "--selector") {
            const auto eq = value.find('=');
            // The name is everything before the first '='. An empty name or a missing '=' is
            // refused, while "A=b=c" reads the file "b=c" for A.
            if (eq == std::string::npos || eq == 0) {
                throw std::invalid_argument("--selector needs NAME=FILE");
            }
            tables[value.substr(0, eq)] = readFile(value.substr(eq + 1));
        } else if (arg == "--ready-file") {
            readyFile = value;
        } else if (arg == "--script") {
            const auto more = termsim::parseScript(value);
            // Several --script options add their actions in the order given.
            script.insert(script.end(), more.begin(), more.end());
        }
    }

    // The signals are taken by sigwait below; blocked before the server thread starts, so that
    // thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // A ready file left from an earlier run must not announce this one before it listens.
    if (!readyFile.empty()) {
        std::remove(readyFile.c_str());
    }
    termsim::Simulator sim(bind, static_cast<std::uint16_t>(port));
    for (auto& [name, bytes] : tables) {
        sim.setTable(name, std::move(bytes));
    }
    // Tables and script are set before start(), so the very first request already sees them.
    sim.script(script);
    sim.start();

    const std::string where = sim.bindAddress() + ":" + std::to_string(sim.port());
    std::cout << "qvterminal: listening on " << where << std::endl;
    if (!readyFile.empty()) {
        writeReadyFile(readyFile, where);
    }

    int signal = 0;
    // Blocks until SIGTERM or SIGINT arrives. Since both signals are blocked, they do not end the
    // program; they wake it here.
    sigwait(&signals, &signal);
    // stop() ends any open connection and joins the server thread, so the counts printed below are
    // final.
    sim.stop();
    if (!readyFile.empty()) {
        std::remove(readyFile.c_str());
    }

    // std::map keeps the summary lines ordered by request code.
    std::map<unsigned, std::size_t> perCode;
    const auto requests = sim.requests();
    for (const auto& r : requests) {
        ++perCode[r.frame.code];
    }
    std::ostringstream summary;
    summary << "qvterminal: stopped; connections: " << sim.connectionCount()
            << ", requests: " << requests.size() << '\n';
    for (const auto& [code, count] : perCode) {
        summary << "qvterminal: request " << hex2(code) << ": " << count << '\n';
    }
    // Only the "Default" table is reported.
    if (const auto table = sim.table()) {
        summary << "qvterminal: table: " << table->size() << " bytes\n";
    } else {
        summary << "qvterminal: table: none\n";
    }
    std::cout << summary.str() << std::flush;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        // Any failure, from a bad option to a refused bind, exits with 2 after the usage text.
        std::cerr << "qvterminal: " << e.what() << '\n' << kUsage;
        return 2;
    }
}
