/*
 * Checks the human-facing text of the base layer: decimal display of doubles, the request-size
 * limit and its messages, debug quoting under two escaping rules, and the Unicode printability
 * table and UTF-8 decoder that quoting relies on. Each test compares outputs with literal
 * expectations, or reads the output back and compares it with the input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "base/format.hpp"
#include "base/size_limit.hpp"
#include "base/unicode.hpp"

using namespace vornak;

// The digits are the shortest that round-trip, always laid out positionally. 1.5e300 becomes "15"
// followed by 299 zeros, and 5e-324 becomes "0." followed by 323 zeros and a 5. Negative zero
// keeps its sign, and non-finite values print as words.
TEST(DecimalDisplay, LaysOutShortestDigitsWithoutExponent) {
    const struct { double value; std::string text; } cases[] = {
        {2.0, "2"},
        {0.5, "0.5"},
        {-3.0, "-3"},
        {1e-7, "0.0000001"},
        {0.1, "0.1"},
        {123456.0, "123456"},
        {1e16, "10000000000000000"},
        {1.5e300, "15" + std::string(299, '0')},
        {5e-324, "0." + std::string(323, '0') + "5"},
        {0.0, "0"},
        {-0.0, "-0"},
        {2.5, "2.5"},
        {-1234.5678, "-1234.5678"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(format::decimal(c.value), c.text) << c.text;
}

TEST(DecimalDisplay, RoundTripsRandomBitPatterns) {
    // An xorshift walk with shifts 13, 7 and 17 from a fixed seed. Every run sees the same 200000
    // bit patterns, each copied byte for byte into a double.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 200000; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        double v;
        std::memcpy(&v, &state, sizeof v);
        // NaN never compares equal to itself, so only finite patterns can be checked this way.
        if (!std::isfinite(v)) continue;
        const std::string text = format::decimal(v);
        // Reading the text back with strtod must give the exact same double, subnormals written
        // with hundreds of leading zeros included.
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    }
}

TEST(RequestSize, RefusesAboveTheLimitAndOnOverflow) {
    // The dimensions are multiplied. 5 × 5,000,000 = 25,000,000 equals the limit and is accepted
    // as the returned count. 5 × 5,000,001 = 25,000,005 is refused, with the caller's hint
    // appended.
    EXPECT_EQ(check_request_size("draws", {5, 5'000'000}, 25'000'000, "reduce draws").value(), 25'000'000u);
    EXPECT_EQ(check_request_size("draws", {5, 5'000'001}, 25'000'000, "reduce draws").error(),
              "draws would hold 25000005 values, above the safety limit of 25000000; reduce draws");
    // 2^40 × 2^40 = 2^80 does not fit in 64 bits, so the message reports an overflow instead of a
    // count.
    EXPECT_EQ(check_request_size("fit", {1ull << 40, 1ull << 40}, 1'000'000'000, "reduce chains").error(),
              "fit size overflows the safety limit of 1000000000 values; reduce chains");
    // The product of no factors is 1.
    EXPECT_EQ(checked_product({}).value(), 1u);
}

TEST(DebugQuoted, EscapesWhatEachRuleSaysDoesNotShow) {
    // The text, then its literal under the printable rule and under the controls rule.
    const struct {
        std::string_view text;
        std::string_view printable;
        std::string_view controls;
    } cases[] = {
        {"plain", R"("plain")", R"("plain")"},
        {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
        {std::string_view("\t\r\n\0", 4), R"("\t\r\n\0")", R"("\t\r\n\0")"},
        {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")", R"("\u{1}\u{1f}\u{7f}")"},
        {"\xc2\x85", R"("\u{85}")", R"("\u{85}")"},  // NEL, a C1 control
        {"\xc2\xa0", R"("\u{a0}")", "\"\xc2\xa0\""},  // no-break space, a separator
        {"a\xe2\x80\x8b" "b", R"("a\u{200b}b")", "\"a\xe2\x80\x8b" "b\""},  // zero-width space, a format character
        {"\xe2\x80\xa8", R"("\u{2028}")", "\"\xe2\x80\xa8\""},             // line separator
        {"\xcd\xb8", R"("\u{378}")", "\"\xcd\xb8\""},                         // unassigned
        {"\xf3\xa0\x80\x81", R"("\u{e0001}")", "\"\xf3\xa0\x80\x81\""},       // language tag
        {"\xee\x80\x80", R"("\u{e000}")", "\"\xee\x80\x80\""},                 // private use
        {"a b", R"("a b")", R"("a b")"},                                      // the space prints
        {"caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80\"",
         "\"caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80\""},
        {"e\xcc\x81", "\"e\xcc\x81\"", "\"e\xcc\x81\""},  // a combining accent prints
        {"\xff\xc3", R"("\xff\xc3")", "\"\xff\xc3\""},     // bytes that are not UTF-8
        {"\xed\xa0\x80", R"("\xed\xa0\x80")", "\"\xed\xa0\x80\""},  // an encoded surrogate
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format::debug_quoted(c.text, format::Quoting::printable), c.printable) << c.printable;
        EXPECT_EQ(format::debug_quoted(c.text, format::Quoting::controls), c.controls) << c.controls;
        // With no rule given, the quoting matches the controls rule.
        EXPECT_EQ(format::debug_quoted(c.text), c.controls) << c.controls;
    }
}

// Pairs of code points on each side of a table boundary. For example, 0x377 prints, 0x378 and
// 0x379 do not, and 0x37a prints again. Surrogates and U+10FFFF never print.
TEST(Unicode, PrintabilityTableEdges) {
    const struct {
        char32_t code_point;
        bool printable;
    } cases[] = {
        {0x1f, false}, {0x20, true},    {0x7e, true},    {0x7f, false},    {0xa0, false},    {0xa1, true},
        {0xac, true},  {0xad, false},   {0xae, true},    {0x377, true},    {0x378, false},   {0x379, false},
        {0x37a, true}, {0x3000, false}, {0xd800, false}, {0xe0100, true},  {0xe01ef, true},  {0xe01f0, false},
        {0x10ffff, false},
    };
    for (const auto& c : cases) EXPECT_EQ(unicode::is_printable(c.code_point), c.printable) << std::hex << static_cast<std::uint32_t>(c.code_point);
}

TEST(Unicode, DecodesWellFormedSequencesOnly) {
    const struct {
        std::string_view bytes;
        char32_t code_point;
        std::size_t length;
    } cases[] = {
        {"A", U'A', 1},
        {"\xc3\xa9", U'\u00e9', 2},
        {"\xe2\x82\xac", U'\u20ac', 3},
        {"\xf4\x8f\xbf\xbf", U'\U0010ffff', 4},
        {"\xc0\x80", 0, 0},          // overlong
        {"\xe0\x9f\xbf", 0, 0},      // overlong
        {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
        {"\xe2\x82", 0, 0},          // truncated
        {"\x80", 0, 0},               // stray continuation
    };
    for (const auto& c : cases) {
        // Decoding starts at offset 0 and reports length 0 for malformed input: overlong forms,
        // code points above U+10FFFF, truncated sequences and stray continuation bytes.
        const unicode::Decoded d = unicode::decode(c.bytes, 0);
        EXPECT_EQ(d.length, c.length) << c.bytes;
        // The code point is compared only when a sequence was accepted.
        if (c.length != 0) {
            EXPECT_EQ(static_cast<std::uint32_t>(d.code_point), static_cast<std::uint32_t>(c.code_point)) << c.bytes;
        }
    }
}
