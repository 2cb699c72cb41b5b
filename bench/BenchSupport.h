// Pieces shared by the benchmark programs: Cyrillic tables of a given size, the process's memory
// high-water mark, and the plain conversion loops of the baseline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qvbench {

inline constexpr std::size_t kMiB = 1024 * 1024;

// A goods table as the terminal holds it: rows of tab-separated columns (code, Cyrillic name and
// unit, quantity, price), CR LF after each row, exactly `bytes` bytes of UTF-8.  The same size
// always gives the same text.
std::string cyrillicTable(std::size_t bytes);

// The resident-set high-water mark of this process.  reset() returns freed heap memory to the
// system and starts a new high-water mark at the present resident size; peak() is the growth of
// the resident size since then, at its highest.  Without permission to reset the mark (writing
// "5" to /proc/self/clear_refs), available() is false and peak() gives -1.
class PeakMemory {
public:
    PeakMemory();
    void reset();
    long long peak() const;
    bool available() const { return available_; }

    // VmRSS and VmHWM of /proc/self/status, in bytes (-1 when not readable).
    static long long residentBytes();
    static long long highWaterBytes();

private:
    bool available_ = false;
    long long base_ = 0;
};

// The baseline's conversion passes: one straightforward loop each, into memory the caller has
// allocated (3 bytes per unit for UTF-8; one unit per byte for UTF-16).  They read well-formed
// text and check nothing.  The count of bytes or units written.
std::size_t plainUtf16ToUtf8(const char16_t* in, std::size_t units, char* out);
std::size_t plainUtf8ToUtf16(const char* in, std::size_t bytes, char16_t* out);

}  // namespace qvbench
