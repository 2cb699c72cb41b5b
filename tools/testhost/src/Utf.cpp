/*
 * Converts between UTF-8 and UTF-16 strictly, putting U+FFFD in place of each malformed piece and
 * reporting through an optional ok flag whether any replacement happened. utf16 decodes each lead
 * byte with its expected count of continuation bytes and rejects overlong forms, surrogates and
 * values above 0x10FFFF. utf8 joins high and low surrogate pairs and replaces lone surrogates.
 * put16 and put8 each encode one code point for the two directions, and hostText turns a possibly
 * null, zero-terminated host string into a view.
 */
#include "qvhost/Utf.h"

#include <cstdint>

namespace qvhost {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Below 0x10000 a code point is one unit; above that it becomes a surrogate pair. For U+1F600,
// 0xF600 remains after subtracting 0x10000, giving 0xD800+0x3D = 0xD83D and 0xDC00+0x200 = 0xDE00.
void put16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

// Writes one to four bytes depending on the range. U+20AC gives 0xE2 0x82 0xAC.
void put8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

std::u16string utf16(std::string_view utf8, bool* ok) {
    std::u16string out;
    // The output never has more units than the input has bytes: each sequence of one to four bytes
    // yields one unit, or two for four bytes.
    out.reserve(utf8.size());
    bool good = true;
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto lead = static_cast<uint8_t>(utf8[i]);
        std::size_t extra;
        char32_t cp;
        char32_t least;
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1, cp = lead & 0x1F, least = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2, cp = lead & 0x0F, least = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3, cp = lead & 0x07, least = 0x10000;
        } else {
            good = false;
            put16(out, kReplacement);
            ++i;
            continue;
        }
        // taken counts the lead byte plus each continuation byte accepted so far.
        std::size_t taken = 1;
        bool valid = true;
        for (; taken <= extra; ++taken) {
            if (i + taken >= utf8.size()) {
                valid = false;
                break;
            }
            const auto next = static_cast<uint8_t>(utf8[i + taken]);
            if ((next & 0xC0) != 0x80) {
                valid = false;
                break;
            }
            cp = (cp << 6) | (next & 0x3F);
        }
        // E0 80 80 decodes to 0, below 0x800, so it is overlong. ED A0 80 gives surrogate 0xD800,
        // and F4 90 80 80 gives 0x110000; both are rejected.
        if (valid && (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) {
            valid = false;
        }
        // A bad continuation byte is not consumed and is read again as a lead: "E2 41" yields
        // U+FFFD then 'A'.
        if (!valid) {
            good = false;
            put16(out, kReplacement);
            i += taken;  // skip the lead and the continuation bytes that belonged to it
            continue;
        }
        put16(out, cp);
        i += taken;
    }
    if (ok) *ok = good;
    return out;
}

std::string utf8(std::u16string_view text, bool* ok) {
    std::string out;
    out.reserve(text.size() * 2);
    bool good = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        // A high surrogate followed by a low one is one code point: D83D DE00 becomes U+1F600,
        // written as F0 9F 98 80.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            put8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            good = false;
            put8(out, kReplacement);
        } else {
            put8(out, u);
        }
    }
    if (ok) *ok = good;
    return out;
}

// A null pointer gives an empty view; otherwise the length comes from scanning to the zero unit.
std::u16string_view hostText(const char16_t* text) {
    return text ? std::u16string_view(text) : std::u16string_view();
}

}  // namespace qvhost
