/*
 * Turns doubles into decimal text with the fewest digits that read back to the same value, and
 * escapes strings for debug output. shortest_digits splits a value into its sign, a digit string
 * without trailing zeros and the base-10 exponent of the first digit. append_decimal lays these
 * out in plain positional notation, never with an exponent, and decimal wraps that in a new
 * string.
 */
#include "format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace vornak::format {

ShortestDigits shortest_digits(double value) {
    ShortestDigits out;
    // signbit keeps the sign of -0.0, so it comes out as "-0".
    out.negative = std::signbit(value);
    if (value == 0.0) {
        out.digits = "0";
        return out;
    }
    // to_chars in scientific form yields the shortest round-trip digits; g++ 12's
    // fixed form would print the exact binary expansion instead.
    char buf[32];
    const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
    const std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
    // Scientific text such as 1.25e-03 always has an 'e'. The characters before it, without the
    // point, give digits 125, and the text after it gives exponent -3.
    const std::size_t e = text.find('e');
    for (std::size_t i = 0; i < e; ++i)
        if (text[i] != '.') out.digits.push_back(text[i]);
    while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
    int exponent = 0;
    // A leading '+' is skipped because from_chars does not accept one, while a '-' is parsed as
    // part of the number.
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exponent);
    out.exponent = exponent;
    return out;
}

void append_decimal(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value > 0 ? "inf" : "-inf";
        return;
    }
    const ShortestDigits d = shortest_digits(value);
    if (d.negative) out.push_back('-');
    const int n = static_cast<int>(d.digits.size());
    // Digits 125 with exponent -3 give "0." plus two zeros plus 125, which is 0.00125.
    if (d.exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
        out += d.digits;
    } else if (d.exponent >= n - 1) {
        out += d.digits;
        out.append(static_cast<std::size_t>(d.exponent - (n - 1)), '0');
    } else {
        out.append(d.digits, 0, static_cast<std::size_t>(d.exponent + 1));
        out.push_back('.');
        out.append(d.digits, static_cast<std::size_t>(d.exponent + 1));
    }
}

std::string decimal(double value) {
    std::string out;
    append_decimal(out, value);
    return out;
}

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                    out += buf;
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace vornak::format
