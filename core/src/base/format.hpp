// Number layout shared by every message and document the system writes: the
// shortest decimal digits that read back to the same double, laid out either
// without an exponent (messages) or in the JSON notation.
#pragma once

#include <string>
#include <string_view>

namespace vornak::format {

// The shortest round-trip digits of a finite double: value = 0.d1d2d3... x 10^(exponent + 1),
// i.e. `exponent` is the decimal exponent of the leading digit (1.5e3 -> "15", 3).
struct ShortestDigits {
    char buf[24] = {};   // the digits; no leading or trailing zeros, at least one ("0" for zero)
    int n_digits = 0;
    int exponent = 0;
    bool negative = false;

    std::string_view digits() const { return {buf, static_cast<std::size_t>(n_digits)}; }
};

// Allocates nothing: number writers call it once per value of large arrays.
ShortestDigits shortest_digits(double value);

// Appends the digits laid out without exponent, with their sign: no fractional
// part when the value is integral (2, -0.5, 0.0000001, -0).
void append_fixed(std::string& out, const ShortestDigits& d);

// Plain decimal without exponent, fewest round-trip digits, no fractional part when
// integral: 2, 0.5, -3, 0.0000001; NaN, inf and -inf for the non-finite values.
std::string decimal(double value);

// Appends `decimal(value)` to `out` (avoids a temporary in message builders).
void append_decimal(std::string& out, double value);

// Which characters a quoted literal escapes besides `"` and `\`.
enum class Quoting {
    // Control characters only (U+0000 to U+001F, U+007F to U+009F): names inside
    // representations, data-slot texts and JSON messages, which show what the user
    // typed. Bytes that are not well-formed UTF-8 are copied as they are.
    controls,
    // Every character that does not print as itself (unicode::is_printable: controls,
    // format characters such as U+200B, separators other than the space, unassigned
    // code points), and each byte that is not well-formed UTF-8 as \xhh: identifiers in
    // messages, where an invisible difference between two ids must show.
    printable,
};

// Quotes text the way messages and representations show names: inside double quotes,
// a backslash before `"` and `\`; tab, carriage return, line feed and NUL as \t, \r, \n
// and \0; any other character that `quoting` escapes as \u{hex}. Everything else,
// printable non-ASCII text included, is written unchanged.
std::string debug_quoted(std::string_view text, Quoting quoting = Quoting::controls);

}  // namespace vornak::format
