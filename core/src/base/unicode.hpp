// Unicode text as messages show it: UTF-8 decoded one character at a time, and which
// characters print as themselves.
#pragma once

#include <cstddef>
#include <string_view>

namespace vornak::unicode {

// One character of UTF-8 text: its code point and its length in bytes. The length is 0
// when the bytes at that position are not one well-formed sequence: a stray
// continuation byte, a missing one, an overlong form, an encoded surrogate or a value
// above U+10FFFF.
struct Decoded {
    char32_t code_point = 0;
    std::size_t length = 0;
};
Decoded decode(std::string_view text, std::size_t at);

// Whether a character shows as itself, judged as Python's str.isprintable judges it: the
// space and every character outside the categories Other (Cc, Cf, Cs, Co, Cn) and
// Separator (Zs, Zl, Zp). Unassigned code points are not printable.
bool is_printable(char32_t code_point);

// The Unicode version the printability rule follows.
std::string_view printable_table_version();

}  // namespace vornak::unicode
