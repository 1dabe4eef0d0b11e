/*
 * Turns doubles into their shortest round-trip decimal digits, lays those digits out without an
 * exponent, and quotes text for messages. shortest_digits takes the scientific text that to_chars
 * writes, keeps the mantissa digits and reads the exponent after the 'e'. append_fixed places the
 * decimal point from that exponent. append_decimal and decimal handle NaN and the infinities
 * before that path. debug_quoted steps through the text one UTF-8 sequence at a time and escapes
 * according to the chosen Quoting.
 */
#include "base/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "base/unicode.hpp"

namespace vornak::format {

ShortestDigits shortest_digits(double value) {
    ShortestDigits out;
    // Taken before the zero test, so -0.0 keeps its sign and is laid out as -0.
    out.negative = std::signbit(value);
    if (value == 0.0) {
        out.buf[0] = '0';
        out.n_digits = 1;
        return out;
    }
    // to_chars in scientific form yields the shortest round-trip digits; g++ 12's
    // fixed form would print the exact binary expansion instead.
    char text[32];
    const auto res = std::to_chars(text, text + sizeof text, std::fabs(value), std::chars_format::scientific);
    const char* end = res.ptr;
    // For a finite value, to_chars in scientific form always writes an 'e', so this scan stops
    // inside the text. For example, 1500 gives "1.5e+03".
    const char* e = text;
    while (*e != 'e') ++e;
    // Copies the mantissa without its point, so "1.5e+03" gives "15". Trailing zeros are then
    // trimmed, but at least one digit is kept.
    for (const char* c = text; c != e; ++c)
        if (*c != '.') out.buf[out.n_digits++] = *c;
    while (out.n_digits > 1 && out.buf[out.n_digits - 1] == '0') --out.n_digits;
    int exponent = 0;
    // from_chars refuses a leading '+', so that sign is skipped, while a '-' is read as part of
    // the number. For example, "+03" gives 3.
    std::from_chars(e + 1 + (e[1] == '+'), end, exponent);
    out.exponent = exponent;
    return out;
}

void append_fixed(std::string& out, const ShortestDigits& d) {
    if (d.negative) out.push_back('-');
    const std::string_view digits = d.digits();
    const int n = d.n_digits;
    // For a value below 1, the leading digit sits -exponent places after the point. Digits "1"
    // with exponent -7 give 0.0000001.
    if (d.exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
        out += digits;
    } else if (d.exponent >= n - 1) {
        // For an integral value, zeros pad the digits up to the exponent. Digits "15" with
        // exponent 3 give 1500.
        out += digits;
        out.append(static_cast<std::size_t>(d.exponent - (n - 1)), '0');
    } else {
        // Here the point falls inside the digits. Digits "15" with exponent 0 give 1.5.
        out += digits.substr(0, static_cast<std::size_t>(d.exponent + 1));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(d.exponent + 1));
    }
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
    append_fixed(out, shortest_digits(value));
}

std::string decimal(double value) {
    std::string out;
    append_decimal(out, value);
    return out;
}

namespace {

bool is_control(char32_t code_point) { return code_point < 0x20 || (code_point >= 0x7f && code_point <= 0x9f); }

}  // namespace

std::string debug_quoted(std::string_view text, Quoting quoting) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    char buf[16];
    for (std::size_t i = 0; i < text.size();) {
        const unicode::Decoded d = unicode::decode(text, i);
        // A length of 0 marks a byte that does not start a well-formed UTF-8 sequence. Each such
        // byte is handled on its own.
        if (d.length == 0) {
            if (quoting == Quoting::controls) {
                out.push_back(text[i++]);
                continue;
            }
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(text[i])));
            out += buf;
            ++i;
            continue;
        }
        switch (d.code_point) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                const bool shows = quoting == Quoting::printable ? unicode::is_printable(d.code_point)
                                                                 : !is_control(d.code_point);
                if (shows) {
                    out.append(text.substr(i, d.length));
                } else {
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(d.code_point));
                    out += buf;
                }
        }
        i += d.length;
    }
    out.push_back('"');
    return out;
}

}  // namespace vornak::format
