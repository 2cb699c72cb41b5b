// UTF-8 <-> UTF-16 for the host side: the test host's own conversion, kept apart from the
// library's, so that a fault in one is not mirrored by the other.
#pragma once

#include <string>
#include <string_view>

namespace qvhost {

// UTF-8 to UTF-16.  Ill-formed input (bad lead or continuation byte, overlong form, encoded
// surrogate, value above U+10FFFF, cut-off sequence) gives U+FFFD in its place and sets *ok to
// false; *ok is true otherwise.
std::u16string utf16(std::string_view utf8, bool* ok = nullptr);

// UTF-16 to UTF-8.  A lone surrogate gives U+FFFD in its place and sets *ok to false.
std::string utf8(std::u16string_view text, bool* ok = nullptr);

// A host text up to its zero unit; a null pointer reads as the empty text.
std::u16string_view hostText(const char16_t* text);

}  // namespace qvhost
