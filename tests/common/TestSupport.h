// Helpers shared by the tests of the host strings, the log and the Windows-1251 converter.
#pragma once

#include "Common.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <iconv.h>
#include <unistd.h>
#endif

namespace qvtest {

// A byte string from a list of byte values: bytes({0xD0, 0x90}).
inline std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

inline std::string hex(const std::string& data) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : data) {
        if (!out.empty())
            out.push_back(' ');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    return out;
}

inline std::string hex(const std::u16string& units) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char16_t u : units) {
        if (!out.empty())
            out.push_back(' ');
        for (int shift = 12; shift >= 0; shift -= 4)
            out.push_back(kHex[(u >> shift) & 0xF]);
    }
    return out;
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::filesystem::path& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

#if defined(_WIN32)
inline const std::string kEol = "\r\n";
#else
inline const std::string kEol = "\n";
#endif

// A text nobody else writes into a log: the process id and a random number.
inline std::string uniqueMarker() {
    std::random_device rd;
#if defined(_WIN32)
    const unsigned long long pid = 0;
#else
    const unsigned long long pid = static_cast<unsigned long long>(::getpid());
#endif
    return "#probe-" + std::to_string(pid) + "-" + std::to_string(rd()) + std::to_string(rd());
}

// A fresh directory of its own under the system's temporary directory, removed afterwards.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        const auto base = std::filesystem::temp_directory_path();
        for (int attempt = 0; attempt < 100; ++attempt) {
            auto candidate = base / ("qv-common-" + std::to_string(rd()) + std::to_string(rd()));
            std::error_code ec;
            if (std::filesystem::create_directory(candidate, ec)) {
                dir_ = candidate;
                return;
            }
        }
        ADD_FAILURE() << "no temporary directory could be made";
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return dir_; }

private:
    std::filesystem::path dir_;
};

// Checks that text is the C locale form of a timestamp, "YYYY-MM-DD HH:MM:SS".
inline ::testing::AssertionResult isTimestamp(const std::string& text) {
    static const char kShape[] = "dddd-dd-dd dd:dd:dd";
    if (text.size() != sizeof kShape - 1)
        return ::testing::AssertionFailure() << "timestamp \"" << text << "\" has wrong length";
    for (size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (kShape[i] == 'd' ? !digit : text[i] != kShape[i])
            return ::testing::AssertionFailure() << "timestamp \"" << text << "\" has wrong shape";
    }
    return ::testing::AssertionSuccess();
}

// A host memory manager that hands out blocks it owns (or none) and records every request.
class TestMemory : public IMemoryManager {
public:
    enum class Mode {
        Give,              // gives a block and answers true
        GiveAnswerFalse,   // gives a block but answers false
        KeepNullAnswerTrue,  // leaves the pointer null but answers true
    };

    explicit TestMemory(Mode mode = Mode::Give) : mode_(mode) {}

#if defined(_WIN32)
    void* ADDIN_API deletingDestructor(unsigned int) override { return this; }
#endif

    bool ADDIN_API AllocMemory(void** pMemory, unsigned long ulCountByte) override {
        requests.push_back(ulCountByte);
        presetNull.push_back(*pMemory == nullptr);
        if (mode_ == Mode::KeepNullAnswerTrue)
            return true;
        blocks.push_back(std::make_unique<unsigned char[]>(ulCountByte));
        *pMemory = blocks.back().get();
        return mode_ == Mode::Give;
    }

    void ADDIN_API FreeMemory(void** pMemory) override {
        ++frees;
        *pMemory = nullptr;
    }

    std::vector<unsigned long> requests;
    std::vector<bool> presetNull;
    std::vector<std::unique_ptr<unsigned char[]>> blocks;
    int frees = 0;

private:
    Mode mode_;
};

#if !defined(_WIN32)
// Converts data between two encodings with the C library's iconv, as an independent reference.
// False when the conversion is not available or the input does not convert completely.
inline bool iconvConvert(const char* from, const char* to, const std::string& in, std::string& out) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    out.assign(in.size() * 4 + 16, '\0');
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char* dst = out.data();
    size_t dstLeft = out.size();
    const size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1) || srcLeft != 0)
        return false;
    out.resize(out.size() - dstLeft);
    return true;
}

inline bool iconvAvailable(const char* from, const char* to) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    iconv_close(cd);
    return true;
}

// The UTF-32LE bytes of one code point.
inline std::string utf32le(uint32_t cp) {
    return bytes({static_cast<int>(cp & 0xFF), static_cast<int>((cp >> 8) & 0xFF),
                  static_cast<int>((cp >> 16) & 0xFF), static_cast<int>(cp >> 24)});
}
#endif

}  // namespace qvtest
