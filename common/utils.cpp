// UTF-8 to Windows-1251 text converter.
#include "utils.h"

const Win1251Letter g_letters[61] = {
    {0x82, 0x201A}, {0x83, 0x0453}, {0x84, 0x201E}, {0x85, 0x2026}, {0x86, 0x2020},
    {0x87, 0x2021}, {0x88, 0x20AC}, {0x89, 0x2030}, {0x8A, 0x0409}, {0x8B, 0x2039},
    {0x8C, 0x040A}, {0x8D, 0x040C}, {0x8E, 0x040B}, {0x8F, 0x040F}, {0x90, 0x0452},
    {0x91, 0x2018}, {0x92, 0x2019}, {0x93, 0x201C}, {0x94, 0x201D}, {0x95, 0x2022},
    {0x96, 0x2013}, {0x97, 0x2014}, {0x99, 0x2122}, {0x9A, 0x0459}, {0x9B, 0x203A},
    {0x9C, 0x045A}, {0x9D, 0x045C}, {0x9E, 0x045B}, {0x9F, 0x045F}, {0xA0, 0x00A0},
    {0xA1, 0x040E}, {0xA2, 0x045E}, {0xA3, 0x0408}, {0xA4, 0x00A4}, {0xA5, 0x0490},
    {0xA6, 0x00A6}, {0xA7, 0x00A7}, {0xA8, 0x0401}, {0xA9, 0x00A9}, {0xAA, 0x0404},
    {0xAB, 0x00AB}, {0xAC, 0x00AC}, {0xAD, 0x00AD}, {0xAE, 0x00AE}, {0xAF, 0x0407},
    {0xB0, 0x00B0}, {0xB1, 0x00B1}, {0xB2, 0x0406}, {0xB3, 0x0456}, {0xB4, 0x0491},
    {0xB5, 0x00B5}, {0xB6, 0x00B6}, {0xB7, 0x00B7}, {0xB8, 0x0451}, {0xB9, 0x2116},
    {0xBA, 0x0454}, {0xBB, 0x00BB}, {0xBC, 0x0458}, {0xBD, 0x0405}, {0xBE, 0x0455},
    {0xBF, 0x0457},
};

namespace {

// The Windows-1251 byte of a code point from a two-byte character; false when there is none.
bool toWin1251(int32_t codePoint, unsigned char& byte) {
    if (codePoint >= 0x410 && codePoint <= 0x44F) {
        byte = static_cast<unsigned char>(codePoint - 0x350);
        return true;
    }
    if (codePoint == 0x402 || codePoint == 0x403) {
        byte = static_cast<unsigned char>(0x80 + (codePoint - 0x402));
        return true;
    }
    for (const Win1251Letter& letter : g_letters) {
        if (letter.codePoint == codePoint) {
            byte = letter.byte;
            return true;
        }
    }
    return false;
}

}  // namespace

bool convert_utf8_to_windows1251(const char* input, char* output, uint64_t count) {
    const unsigned char* in = reinterpret_cast<const unsigned char*>(input);
    const int32_t limit = static_cast<int32_t>(static_cast<uint32_t>(count));
    int32_t i = 0;
    int32_t o = 0;
    // A count that position 0 has already reached (0, or negative in its low 32 bits) reads nothing.
    while (i < limit && in[i] != 0) {
        const unsigned first = in[i];
        if (first < 0x80) {
            output[o] = static_cast<char>(first);
            i += 1;
        } else {
            // Only C0..DF begin a two-byte character: continuation bytes (80..BF) and the starts
            // of longer sequences (E0..FF) cannot be converted.
            if (first < 0xC0 || (first & 0x20) != 0)
                return false;
            if (i + 1 >= limit)
                return false;
            const unsigned second = in[i + 1];
            if ((second & 0xC0) != 0x80)  // also the zero byte
                return false;
            unsigned char byte = 0;
            if (!toWin1251(static_cast<int32_t>(((first & 0x1F) << 6) | (second & 0x3F)), byte))
                return false;
            output[o] = static_cast<char>(byte);
            i += 2;
        }
        o += 1;
    }
    output[o] = '\0';
    return true;
}
