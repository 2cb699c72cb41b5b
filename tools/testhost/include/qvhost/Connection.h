// The host's connection object handed to Init: all ten operations, each counted.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <vector>

#include "HostInterface.h"

namespace qvhost {

class Connection final : public IAddInDefBase {
public:
    // The operations in the order of the interface.
    enum class Op {
        AddError,
        Read,
        Write,
        RegisterProfileAs,
        SetEventBufferDepth,
        GetEventBufferDepth,
        ExternalEvent,
        CleanEventBuffer,
        SetStatusLine,
        ResetStatusLine,
    };
    static constexpr std::size_t kOpCount = 10;

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
#if defined(_WIN32)
    ~Connection() = default;
    void* ADDIN_API deletingDestructor(unsigned int flags) override;
#else
    ~Connection() override = default;
#endif

    // Answers: AddError, RegisterProfileAs, SetEventBufferDepth, ExternalEvent and SetStatusLine
    // true; Read and Write false (the host keeps no profile); GetEventBufferDepth the last depth
    // set (1 at the start).
    bool ADDIN_API AddError(unsigned short wcode, const WCHAR_T* source, const WCHAR_T* descr,
                            long scode) override;
    bool ADDIN_API Read(WCHAR_T* propName, tVariant* value, long* errCode,
                        WCHAR_T** errDescriptor) override;
    bool ADDIN_API Write(WCHAR_T* propName, tVariant* value) override;
    bool ADDIN_API RegisterProfileAs(WCHAR_T* profileName) override;
    bool ADDIN_API SetEventBufferDepth(long depth) override;
    long ADDIN_API GetEventBufferDepth() override;
    bool ADDIN_API ExternalEvent(WCHAR_T* source, WCHAR_T* message, WCHAR_T* data) override;
    void ADDIN_API CleanEventBuffer() override;
    bool ADDIN_API SetStatusLine(WCHAR_T* statusLine) override;
    void ADDIN_API ResetStatusLine() override;

    std::size_t calls(Op op) const;
    std::size_t totalCalls() const;
    std::size_t resetStatusLineCalls() const;
    // Every call in the order it came.
    std::vector<Op> history() const;
    void clearCalls();

private:
    void count(Op op);

    mutable std::mutex mutex_;
    std::array<std::size_t, kOpCount> calls_{};
    std::vector<Op> history_;
    long depth_ = 1;
};

const char* opName(Connection::Op op);

}  // namespace qvhost
