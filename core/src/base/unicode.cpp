/*
 * Decodes one UTF-8 character at a byte offset, with length 0 for a malformed sequence, and judges
 * printability: printable ASCII directly, the rest by the included table of non-printable ranges.
 */
#include "base/unicode.hpp"

#include <algorithm>
#include <array>

namespace vornak::unicode {

namespace {

struct Range {
    char32_t first;
    char32_t last;
};

#include "base/unicode_table.inc"

}  // namespace

Decoded decode(std::string_view text, std::size_t at) {
    // Bytes past the end read as 0, which fails the continuation test, so a sequence cut off by
    // the end is refused.
    const auto byte = [&](std::size_t k) -> char32_t {
        return at + k < text.size() ? static_cast<unsigned char>(text[at + k]) : 0u;
    };
    const auto cont = [&](std::size_t k) { return (byte(k) & 0xC0u) == 0x80u; };
    const char32_t c = byte(0);
    if (at >= text.size()) return {};
    if (c < 0x80) return {c, 1};
    if (c >= 0xC2 && c <= 0xDF) {
        if (!cont(1)) return {};
        return {(c & 0x1Fu) << 6 | (byte(1) & 0x3Fu), 2};
    }
    // The second byte's range excludes overlong forms, surrogates and values past U+10FFFF.
    if (c >= 0xE0 && c <= 0xEF) {
        // E0 80 80, an overlong U+0000, fails lo = A0; ED A0 80, the surrogate U+D800, fails hi =
        // 9F.
        const char32_t lo = c == 0xE0 ? 0xA0 : 0x80;
        const char32_t hi = c == 0xED ? 0x9F : 0xBF;
        if (byte(1) < lo || byte(1) > hi || !cont(2)) return {};
        return {(c & 0x0Fu) << 12 | (byte(1) & 0x3Fu) << 6 | (byte(2) & 0x3Fu), 3};
    }
    if (c >= 0xF0 && c <= 0xF4) {
        const char32_t lo = c == 0xF0 ? 0x90 : 0x80;
        const char32_t hi = c == 0xF4 ? 0x8F : 0xBF;
        if (byte(1) < lo || byte(1) > hi || !cont(2) || !cont(3)) return {};
        return {(c & 0x07u) << 18 | (byte(1) & 0x3Fu) << 12 | (byte(2) & 0x3Fu) << 6 | (byte(3) & 0x3Fu), 4};
    }
    // Lead bytes 80 to C1 (continuations and overlong two-byte leads) and F5 to FF end here.
    return {};
}

bool is_printable(char32_t code_point) {
    if (code_point >= 0x20 && code_point < 0x7F) return true;
    // The first range ending at or after the code point holds it, if any does.
    const auto it = std::lower_bound(kNotPrintable.begin(), kNotPrintable.end(), code_point,
                                     [](const Range& r, char32_t cp) { return r.last < cp; });
    // lower_bound needs kNotPrintable sorted by last; a range found whose first lies above the
    // code point does not hold it.
    return it == kNotPrintable.end() || code_point < it->first;
}

std::string_view printable_table_version() { return kTableVersion; }

}  // namespace vornak::unicode
