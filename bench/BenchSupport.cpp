/*
 * Builds repeatable Cyrillic goods tables, reads resident-set figures from /proc/self/status to
 * measure peak growth, and gives the baseline's hand-written UTF-16/UTF-8 loops. cyrillicTable
 * formats rows until the text reaches the size asked for, then trims it to that size exactly.
 * PeakMemory resets the kernel's high-water mark through /proc/self/clear_refs and subtracts the
 * resident size taken at the reset. The conversion loops write into buffers the caller provides
 * and return how many bytes or units they wrote.
 */
#include "BenchSupport.h"

#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <fstream>

namespace qvbench {

namespace {

const char* const kNames[] = {
    "Молоко пастеризованное 3,2% 1 л",  "Хлеб ржаной нарезной",
    "Сыр твёрдый «Российский» весовой", "Масло сливочное крестьянское",
    "Яблоки зелёные, Семеренко",        "Гречка ядрица отборная",
    "Чай чёрный байховый листовой",     "Сметана жирностью 20%",
    "Колбаса варёная «Докторская»",     "Огурцы свежие тепличные",
};

const char* const kUnits[] = {"шт", "кг", "упак", "л"};

// Only a line starting with exactly "name:" matches, so a longer field sharing the prefix is
// passed over. The kB figure is multiplied by 1024, so 1234 kB gives 1263616. The result is -1
// when no line matches.
long long statusField(const char* name) {
    std::ifstream in("/proc/self/status");
    const std::size_t n = std::strlen(name);
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, n, name) == 0 && line.size() > n && line[n] == ':') {
            return std::stoll(line.substr(n + 1)) * 1024;  // "VmRSS:   1234 kB"
        }
    }
    return -1;
}

}  // namespace

std::string cyrillicTable(std::size_t bytes) {
    std::string text;
    text.reserve(bytes + 256);
    char row[256];
    // Row i takes its name from i%10 and its unit from (i/10)%4, so the same size always yields
    // the same rows. The loop stops once the text is at least `bytes` long.
    for (unsigned i = 0; text.size() < bytes; ++i) {
        const int n =
            std::snprintf(row, sizeof row, "%08u\t%s\t%s\t%u\t%u,%02u\r\n", i, kNames[i % 10],
                          kUnits[(i / 10) % 4], 1 + i % 97, 10 + (i * 7) % 990, (i * 13) % 100);
        text.append(row, static_cast<std::size_t>(n));
    }
    // Cut back to the size on a row boundary, then fill the rest with ASCII so that no character is
    // split.
    std::size_t cut = text.rfind("\r\n", bytes - 2);
    // cut is the byte after the last whole CR LF ending at or before `bytes`. For example, with
    // bytes 100 and a row ending at 90, cut is 90 and ten '0's are appended.
    cut = cut == std::string::npos ? 0 : cut + 2;
    text.resize(cut);
    text.append(bytes - cut, '0');
    return text;
}

PeakMemory::PeakMemory() {
    std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (f != nullptr) {
        // The mark counts as resettable only if both the write and the close succeed, since the
        // buffered write reaches the file only at fclose.
        available_ = std::fputs("5", f) >= 0;
        available_ = (std::fclose(f) == 0) && available_;
    }
}

void PeakMemory::reset() {
    // Heap memory freed earlier goes back to the system first, so that the new base does not
    // include pages the allocator kept.
    malloc_trim(0);
    if (available_) {
        std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
        if (f != nullptr) {
            std::fputs("5", f);
            std::fclose(f);
        }
    }
    base_ = residentBytes();
}

long long PeakMemory::peak() const {
    if (!available_) return -1;
    const long long hwm = highWaterBytes();
    // Growth is clamped at 0 when the mark is not above the base; a base of 50 MiB and a mark of
    // 48 MiB give 0.
    return hwm > base_ ? hwm - base_ : 0;
}

long long PeakMemory::residentBytes() { return statusField("VmRSS"); }

long long PeakMemory::highWaterBytes() { return statusField("VmHWM"); }

std::size_t plainUtf16ToUtf8(const char16_t* in, std::size_t units, char* out) {
    char* const start = out;
    for (std::size_t i = 0; i < units; ++i) {
        const std::uint32_t u = in[i];
        // A unit takes one, two or three bytes by its range: below 0x80, below 0x800, or any value
        // outside D800–DFFF.
        if (u < 0x80) {
            *out++ = static_cast<char>(u);
        } else if (u < 0x800) {
            *out++ = static_cast<char>(0xC0 | (u >> 6));
            *out++ = static_cast<char>(0x80 | (u & 0x3F));
        } else if (u < 0xD800 || u > 0xDFFF) {
            *out++ = static_cast<char>(0xE0 | (u >> 12));
            *out++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            *out++ = static_cast<char>(0x80 | (u & 0x3F));
        } else {
            // A surrogate takes the next unit as its low half. For example, D83D DE00 gives
            // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is written as four bytes.
            const std::uint32_t cp = 0x10000 + ((u - 0xD800) << 10) + (in[++i] - 0xDC00u);
            *out++ = static_cast<char>(0xF0 | (cp >> 18));
            *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *out++ = static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return static_cast<std::size_t>(out - start);
}

std::size_t plainUtf8ToUtf16(const char* text, std::size_t bytes, char16_t* out) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* const end = p + bytes;
    char16_t* const start = out;
    while (p < end) {
        const unsigned b = *p;
        // The lead byte alone picks the sequence length: below 0x80 one byte, below 0xE0 two,
        // below 0xF0 three, otherwise four.
        if (b < 0x80) {
            *out++ = static_cast<char16_t>(b);
            p += 1;
        } else if (b < 0xE0) {
            *out++ = static_cast<char16_t>(((b & 0x1F) << 6) | (p[1] & 0x3F));
            p += 2;
        } else if (b < 0xF0) {
            *out++ =
                static_cast<char16_t>(((b & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
            p += 3;
        } else {
            // Four-byte sequences become a surrogate pair once 0x10000 is taken off. For example,
            // 0x1F600 leaves 0xF600, which gives D800+0x3D and DC00+0x200.
            const std::uint32_t cp = (((b & 0x07) << 18) | ((p[1] & 0x3F) << 12) |
                                      ((p[2] & 0x3F) << 6) | (p[3] & 0x3F)) -
                                     0x10000;
            *out++ = static_cast<char16_t>(0xD800 + (cp >> 10));
            *out++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
            p += 4;
        }
    }
    return static_cast<std::size_t>(out - start);
}

}  // namespace qvbench
