/*
 * Provides a host connection that records callbacks instead of acting on them. Each add-in
 * callback adds its Op to a per-op counter and to an ordered history under one mutex. Read and
 * Write answer false; the other bool callbacks answer true. Only the event buffer depth keeps a
 * value that callbacks return. Tests read the counts or history, or clear both.
 */
#include "qvhost/Connection.h"

#include "Platform.h"

namespace qvhost {

#if defined(_WIN32)
// On Windows the deleting-destructor slot forwards `this` and the flags to
// `hostDeletingDestructor`.
void* ADDIN_API Connection::deletingDestructor(unsigned int flags) {
    return hostDeletingDestructor(this, flags);
}
#endif

void Connection::count(Op op) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The Op value is used directly as the counter index, so it must be below kOpCount.
    ++calls_[static_cast<std::size_t>(op)];
    history_.push_back(op);
}

bool ADDIN_API Connection::AddError(unsigned short, const WCHAR_T*, const WCHAR_T*, long) {
    count(Op::AddError);
    return true;
}

bool ADDIN_API Connection::Read(WCHAR_T*, tVariant*, long*, WCHAR_T**) {
    count(Op::Read);
    return false;
}

bool ADDIN_API Connection::Write(WCHAR_T*, tVariant*) {
    count(Op::Write);
    return false;
}

bool ADDIN_API Connection::RegisterProfileAs(WCHAR_T*) {
    count(Op::RegisterProfileAs);
    return true;
}

bool ADDIN_API Connection::SetEventBufferDepth(long depth) {
    count(Op::SetEventBufferDepth);
    // `count` has already released the non-recursive mutex, so it can be locked again here.
    std::lock_guard<std::mutex> lock(mutex_);
    depth_ = depth;
    return true;
}

long ADDIN_API Connection::GetEventBufferDepth() {
    count(Op::GetEventBufferDepth);
    std::lock_guard<std::mutex> lock(mutex_);
    return depth_;
}

bool ADDIN_API Connection::ExternalEvent(WCHAR_T*, WCHAR_T*, WCHAR_T*) {
    count(Op::ExternalEvent);
    return true;
}

void ADDIN_API Connection::CleanEventBuffer() { count(Op::CleanEventBuffer); }

bool ADDIN_API Connection::SetStatusLine(WCHAR_T*) {
    count(Op::SetStatusLine);
    return true;
}

void ADDIN_API Connection::ResetStatusLine() { count(Op::ResetStatusLine); }

std::size_t Connection::calls(Op op) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_[static_cast<std::size_t>(op)];
}

std::size_t Connection::totalCalls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Every recorded call appends exactly one history entry, so the history length is the total.
    return history_.size();
}

std::size_t Connection::resetStatusLineCalls() const { return calls(Op::ResetStatusLine); }

std::vector<Connection::Op> Connection::history() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy taken under the lock, so callers never share the live vector.
    return history_;
}

void Connection::clearCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counters and history are reset together, so `calls` and `totalCalls` stay consistent.
    calls_.fill(0);
    history_.clear();
}

const char* opName(Connection::Op op) {
    // Names follow the Op order, so the Op value indexes this table directly.
    static const char* const kNames[Connection::kOpCount] = {
        "AddError",           "Read",          "Write",         "RegisterProfileAs",
        "SetEventBufferDepth", "GetEventBufferDepth", "ExternalEvent", "CleanEventBuffer",
        "SetStatusLine",      "ResetStatusLine"};
    const auto i = static_cast<std::size_t>(op);
    return i < Connection::kOpCount ? kNames[i] : "?";
}

}  // namespace qvhost
