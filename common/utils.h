// UTF-8 to Windows-1251 (Cyrillic) text converter.
#pragma once

#include <cstdint>

// One byte of the Windows-1251 code page with the Unicode code point it stands for.
struct Win1251Letter {
    uint8_t byte;
    int32_t codePoint;
};

// The bytes 0x82 to 0xBF (0x98 is unassigned) in ascending order.  ASCII, 0x80, 0x81 and the
// letters 0xC0 to 0xFF are reached by arithmetic.
extern const Win1251Letter g_letters[61];

// Converts the one- and two-byte characters of a UTF-8 text, read up to count bytes or its first
// zero byte, into Windows-1251 bytes followed by a zero byte.  Positions are compared with the
// count's low 32 bits as a signed number.  output needs one byte more than the bytes read.  False
// on a character the code page lacks or a malformed sequence; the output then holds the bytes
// converted before it, without a terminator.
bool convert_utf8_to_windows1251(const char* input, char* output, uint64_t count);
