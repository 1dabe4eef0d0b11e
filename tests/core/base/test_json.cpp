/*
 * Exercises the JSON writer and reader in both directions. It covers number and string text, the
 * Writer's comma placement and its refusal of documents that cannot be read back, and the reader's
 * error messages with line and column. It also covers depth limits and stack use, number rounding
 * and exact unsigned reads. Last come the record, variant, tuple, sequence and map helpers built
 * on Reader. The anonymous-namespace helpers reduce a read_document call to one error string, so
 * each case is a single comparison. Point and the Shape variants drive read_record and
 * read_variant as a user type would.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "support/small_stack.hpp"

using namespace vornak;
using json::Reader;
using json::Status;
using json::Writer;

namespace {

// The string starts empty, so the result is exactly the text append_number writes.
std::string number_text(double v) {
    std::string out;
    json::append_number(out, v);
    return out;
}

std::string quote(std::string_view s) {
    std::string out;
    json::append_quoted(out, s);
    return out;
}

// The full error text of reading `text` with `read`, or "" on success.
template <class F>
std::string read_error(std::string_view text, F read) {
    // The whole message, position included, or "" on success, so acceptance and refusal are
    // checked with the same EXPECT_EQ.
    auto r = json::read_document(text, [&](Reader& reader) -> Status { return read(reader); });
    return r ? std::string() : r.error().message;
}

// A named function, so it can be passed both to read_error and to std::function alongside lambdas.
Status skip(Reader& r) { return r.skip_value(); }

// Keeps only success or the error of a value read.
template <class T>
Status status(const json::Result<T>& r) {
    // Drops the value so that typed reads fit the Status-returning callbacks that read_document,
    // read_record and read_variant take.
    if (!r) return std::unexpected(r.error());
    return {};
}

// Depth d gives d opening brackets then d closing ones, 2d characters in all.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

using test_support::run_with_stack;

}  // namespace

// ------------------------------------------------------------------ writer

TEST(JsonNumbers, UsePlainNotationForLeadingExponentsMinus5To15AndScientificElsewhere) {
    // Plain notation is used when the decimal exponent of the leading digit lies in -5 to 15. 1e-6
    // and 1e16 are the first values written in scientific form. Integral values keep ".0", and
    // positive exponents carry a "+". NaN and both infinities become null, because JSON has no
    // number form for them.
    const struct { double value; const char* text; } cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {10.0, "10.0"},
        {0.5, "0.5"},
        {-2.25, "-2.25"},
        {0.00001, "0.00001"},
        {0.000012, "0.000012"},
        {1e-6, "1e-6"},
        {2.5e-7, "2.5e-7"},
        {1e15, "1000000000000000.0"},
        {1.5e15, "1500000000000000.0"},
        {9.999999999999998e15, "9999999999999998.0"},
        {1e16, "1e+16"},
        {1.5e300, "1.5e+300"},
        {1e-300, "1e-300"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {-1.7976931348623157e308, "-1.7976931348623157e+308"},
        {0.1, "0.1"},
        {123456.789, "123456.789"},
        {1.0 / 3.0, "0.3333333333333333"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(number_text(c.value), c.text) << c.text;
}

TEST(JsonNumbers, RandomFiniteBitPatternsReadBackIdentically) {
    // The same xorshift walk, collected into one array document of 100000 finite values.
    std::uint64_t state = 0x2545F4914F6CDD1Dull;
    std::string doc = "[";
    std::vector<double> written;
    for (int i = 0; written.size() < 100000; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        const double v = std::bit_cast<double>(state);
        if (!std::isfinite(v)) continue;
        if (!written.empty()) doc.push_back(',');
        json::append_number(doc, v);
        written.push_back(v);
    }
    doc.push_back(']');
    std::vector<double> read;
    // read_f64_array reads the whole array into the vector.
    auto st = json::read_document(doc, [&](Reader& r) { return r.read_f64_array(read); });
    ASSERT_TRUE(st) << st.error().message;
    ASSERT_EQ(read.size(), written.size());
    // Bit patterns are compared rather than values, so -0.0 read back as 0.0 would fail.
    for (std::size_t i = 0; i < read.size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint64_t>(read[i]), std::bit_cast<std::uint64_t>(written[i])) << i;
}

TEST(JsonStrings, EscapeOnlyQuoteBackslashAndControlBytes) {
    EXPECT_EQ(quote("plain"), "\"plain\"");
    // The slash is not escaped. Only quote and backslash get a backslash.
    EXPECT_EQ(quote("a\"b\\c/d"), "\"a\\\"b\\\\c/d\"");
    EXPECT_EQ(quote("\b\t\n\f\r"), "\"\\b\\t\\n\\f\\r\"");
    EXPECT_EQ(quote(std::string_view("\x00\x01\x1f\x7f", 4)), "\"\\u0000\\u0001\\u001f\x7f\"");
    EXPECT_EQ(quote("\xce\xbc-\xe2\x82\xac"), "\"\xce\xbc-\xe2\x82\xac\"");  // written as UTF-8
}

TEST(JsonStrings, EveryByteAndNonAsciiTextRoundTrips) {
    std::string all;
    // All 128 ASCII bytes, NUL included, followed by UTF-8 sequences of two, three and four bytes.
    // Quoting and reading back must return the same bytes.
    for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
    all += "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80";  // é, 日, an emoji
    auto r = json::read_document(quote(all), [](Reader& reader) { return reader.read_string(); });
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, all);
}

TEST(JsonWriter, SeparatesMembersAndElementsWithSingleCommas) {
    // The calls follow the document's structure without any separators. The expected text shows
    // one comma between siblings, none after a key or before a closing bracket, the full 64-bit
    // maximum from write_uint, and NaN inside write_numbers written as null.
    Writer w;
    w.begin_object();
    w.key("a");
    w.begin_array();
    w.write_uint(18446744073709551615ull);
    w.write_bool(true);
    w.write_null();
    w.begin_object();
    w.end_object();
    w.write_numbers(std::vector<double>{1.0, std::nan(""), -0.0});
    w.end_array();
    w.key("b\n");
    w.write_string("x");
    w.key("c");
    w.begin_array();
    w.end_array();
    w.end_object();
    // finish takes the Writer as an rvalue and returns either the text or an error. The invalid
    // string further down surfaces only through this result.
    auto text = std::move(w).finish();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"a":[18446744073709551615,true,null,{},[1.0,null,-0.0]],"b\n":"x","c":[]})");
}

TEST(JsonWriter, RefusesDocumentsTheReaderCannotReadBack) {
    for (const std::size_t depth : {std::size_t{127}, std::size_t{128}, std::size_t{2048}, std::size_t{2049}}) {
        Writer w;
        for (std::size_t i = 0; i < depth; ++i) w.begin_array();
        for (std::size_t i = 0; i < depth; ++i) w.end_array();
        auto text = std::move(w).finish();
        // Text is produced only up to kMaxDepth, 2048 levels, and each accepted document must read
        // back. At 2049 the message names the depth.
        if (depth <= json::kMaxDepth) {
            ASSERT_TRUE(text);
            EXPECT_TRUE(json::read_document(*text, skip));
        } else {
            ASSERT_FALSE(text);
            EXPECT_EQ(text.error().message, "JSON document would nest " + std::to_string(depth) +
                                                " levels deep, above the limit of 2048 levels that can be read back");
        }
    }
    Writer w;
    w.begin_object();
    w.key("name");
    // The byte 0xff cannot start a UTF-8 sequence. The reader would refuse it, so finish refuses
    // the document.
    w.write_string("bad \xff byte");
    w.end_object();
    auto text = std::move(w).finish();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message, "JSON document would hold a string that is not valid UTF-8");
}

// ------------------------------------------------------------------ reader

TEST(JsonReader, AcceptsNestingTo2048LevelsAndRefuses2049) {
    // Each level adds the five characters {"a": around the number 1.
    const auto objects = [](int depth) {
        std::string s;
        for (int i = 0; i < depth; ++i) s += "{\"a\":";
        return s + "1" + std::string(depth, '}');
    };
    const auto value = [](Reader& r) { return status(r.read_value()); };
    // skip_value and read_value must enforce the limit identically, at the same position.
    for (const auto& read : {std::function<Status(Reader&)>(skip), std::function<Status(Reader&)>(value)}) {
        EXPECT_EQ(read_error(nested_arrays(2048), read), "");
        EXPECT_EQ(read_error(objects(2048), read), "");
        // With arrays, the 2049th bracket is character 2049, where the limit trips.
        EXPECT_EQ(read_error(nested_arrays(2049), read), "recursion limit exceeded at line 1 column 2049");
        // The 2049th brace sits at column 5 × 2048 + 1 = 10241, so the limit trips as that
        // container opens.
        EXPECT_EQ(read_error(objects(2049), read), "recursion limit exceeded at line 1 column 10241");
    }
}

TEST(JsonReader, WholeValuesOfAnyDepthCostNoMachineStack) {
    // On a thread with 64 KiB of stack: a recursion of 2048 levels would overflow it.
    const std::string deep = [] {
        std::string s;
        for (int i = 0; i < 1024; ++i) s += "{\"k\":[";
        s += "true";
        for (int i = 0; i < 1024; ++i) s += "]}";
        return s;
    }();
    std::string skipped, kept;
    json::Value value;
    // Both skipping and building a Value must finish inside a 64 KiB stack, so neither can spend
    // one machine frame per level.
    run_with_stack(64 * 1024, [&] {
        skipped = read_error(deep, skip);
        auto r = json::read_document(deep, [](Reader& reader) { return reader.read_value(); });
        kept = r ? "" : r.error().message;
        if (r) value = std::move(*r);
    });
    EXPECT_EQ(skipped, "");
    EXPECT_EQ(kept, "");
    const json::Value* v = &value;
    // The walk down the 1024 pairs is a loop, so the check itself uses no recursion.
    for (int i = 0; i < 1024; ++i) {
        ASSERT_EQ(v->kind, json::Value::Kind::Object);
        ASSERT_EQ(v->members.size(), 1u);
        EXPECT_EQ(v->members[0].key, "k");
        ASSERT_EQ(v->members[0].value.items.size(), 1u);
        v = &v->members[0].value.items[0];
    }
    EXPECT_EQ(v->kind, json::Value::Kind::Bool);
    EXPECT_TRUE(v->boolean);
    // The deep Value is replaced on the small stack too, so releasing it must also fit in 64 KiB.
    run_with_stack(64 * 1024, [&] { value = json::Value(); });
}

TEST(JsonReader, SyntaxErrorsNameTheProblemAndItsPosition) {
    // Lines count from 1, and each newline starts a new line. In "[1 2]" the column is the 2 that
    // stands where a separator belongs. "[01]" fails at the second digit, and "nul" runs out of
    // input while "nulL" fails at the wrong letter. "+1" is refused because a plus sign cannot
    // start a value. Numbers too large to represent are reported at their last digit.
    const struct { const char* text; const char* message; } cases[] = {
        {"", "EOF while parsing a value at line 1 column 1"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1] x", "trailing characters at line 1 column 5"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"[}", "expected value at line 1 column 2"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulL", "invalid literal at line 1 column 4"},
        {"[01]", "invalid number at line 1 column 3"},
        {"-x", "invalid number at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"+1", "expected value at line 1 column 1"},
        {"1e400", "number out of range at line 1 column 5"},
        {"-1.5e309", "number out of range at line 1 column 8"},
        {"\"a\\x\"", "invalid escape at line 1 column 4"},
        {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"[\n  1,\n  x]", "expected value at line 3 column 3"},
        {"[1,\n", "EOF while parsing a value at line 2 column 1"},
        {"[1\n", "EOF while parsing a list at line 2 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.text, skip), c.message) << c.text;
}

TEST(JsonReader, RefusesInvalidUtf8AndLoneSurrogates) {
    const struct { std::string text; const char* message; } cases[] = {
        {"\"\xff\"", "invalid UTF-8 in string at line 1 column 2"},
        {"\"ab\xc3\"", "invalid UTF-8 in string at line 1 column 4"},          // truncated sequence
        {"\"\xc0\xaf\"", "invalid UTF-8 in string at line 1 column 2"},        // overlong '/'
        {"\"\xed\xa0\x80\"", "invalid UTF-8 in string at line 1 column 2"},    // encoded surrogate
        {"\"\xf4\x90\x80\x80\"", "invalid UTF-8 in string at line 1 column 2"},// above U+10FFFF
        {"\"\\ud800\"", "lone surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800x\"", "lone surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800\\u0041\"", "lone surrogate in hex escape at line 1 column 13"},
        {"\"\\udc00\"", "lone surrogate in hex escape at line 1 column 7"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.text, skip), c.message) << c.text;

    auto pair = json::read_document("\"\\ud83d\\ude00\\u00e9\\u0000\"", [](Reader& r) { return r.read_string(); });
    ASSERT_TRUE(pair) << pair.error().message;
    EXPECT_EQ(*pair, std::string("\xf0\x9f\x98\x80\xc3\xa9\0", 7));
}

TEST(JsonReader, NumbersAreCorrectlyRoundedAndUnderflowToSignedZero) {
    // 9007199254740993 lies halfway between 2^53 and 2^53 + 2, so it rounds to the even one, 2^53.
    // Magnitudes below half the smallest subnormal underflow to a zero carrying the input's sign.
    // The long literal checks that hundreds of leading zeros still scale correctly through the
    // exponent.
    const struct { const char* text; double value; } cases[] = {
        {"2", 2.0},
        {"-0", -0.0},
        {"0.1", 0.1},
        {"1E2", 100.0},
        {"18446744073709551617", 18446744073709551616.0},
        {"9007199254740993", 9007199254740992.0},  // ties to even
        {"2.4703282292062328e-324", 5e-324},       // just above half the smallest subnormal
        {"2.4703282292062327e-324", 0.0},
        {"1e-400", 0.0},
        {"-1e-400", -0.0},
        {"0.000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000001e5",
         0.0},
        {"1.7976931348623158e308", 1.7976931348623157e308},  // rounds down to the largest double
    };
    for (const auto& c : cases) {
        auto v = json::read_document(c.text, [](Reader& r) { return r.read_f64(); });
        ASSERT_TRUE(v) << c.text << ": " << v.error().message;
        // Bit comparison, so that -0.0 and 0.0 stay distinct.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(*v), std::bit_cast<std::uint64_t>(c.value)) << c.text;
    }
    // This value is past the midpoint between the largest double and 2^1024, so it is refused,
    // while ...158e308 rounds down.
    EXPECT_EQ(read_error("1.7976931348623159e308", [](Reader& r) { return status(r.read_f64()); }),
              "number out of range at line 1 column 22");
}

TEST(JsonReader, UnsignedIntegersAreExact) {
    // The unary plus turns each captureless lambda into a function pointer, so the conditional
    // c.wide ? u64 : u32 has one type.
    const auto u64 = +[](Reader& r) { return status(r.read_u64()); };
    const auto u32 = +[](Reader& r) { return status(r.read_u32()); };
    auto max = json::read_document("18446744073709551615", [](Reader& r) { return r.read_u64(); });
    ASSERT_TRUE(max);
    EXPECT_EQ(*max, UINT64_MAX);
    auto m32 = json::read_document(" 4294967295 ", [](Reader& r) { return r.read_u32(); });
    ASSERT_TRUE(m32);
    EXPECT_EQ(*m32, UINT32_MAX);
    // Only integer text is accepted. 3.0 and 3e0 are refused as floating point even though their
    // values are whole, and such values print in plain form as "3". Values that do not fit,
    // including negatives, are reported as invalid values, not invalid types.
    const struct { const char* text; bool wide; const char* message; } cases[] = {
        {"18446744073709551616", true, "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 20"},
        {"-1", true, "invalid value: integer `-1`, expected u64 at line 1 column 2"},
        {"2.5", true, "invalid type: floating point `2.5`, expected u64 at line 1 column 3"},
        {"3.0", true, "invalid type: floating point `3`, expected u64 at line 1 column 3"},
        {"3e0", true, "invalid type: floating point `3`, expected u64 at line 1 column 3"},
        {"\"7\"", true, "invalid type: string \"7\", expected u64 at line 1 column 3"},
        {"null", true, "invalid type: null, expected u64 at line 1 column 4"},
        {"4294967296", false, "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
        {"true", false, "invalid type: boolean `true`, expected u32 at line 1 column 4"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.text, c.wide ? u64 : u32), c.message) << c.text;
}

TEST(JsonReader, InvalidTypeDescribesTheValueFound) {
    const auto f64 = [](Reader& r) { return status(r.read_f64()); };
    const auto str = +[](Reader& r) { return status(r.read_string()); };
    // The position is the opening bracket for an array or object and the last character for a
    // scalar. A floating value prints positionally, so 1e-7 appears as 0.0000001.
    const struct { const char* text; bool number; const char* message; } cases[] = {
        {"null", true, "invalid type: null, expected f64 at line 1 column 4"},
        {"\"a\\\"b\"", true, "invalid type: string \"a\\\"b\", expected f64 at line 1 column 6"},
        {"[1]", true, "invalid type: sequence, expected f64 at line 1 column 1"},
        {" {}", true, "invalid type: map, expected f64 at line 1 column 2"},
        {"false", false, "invalid type: boolean `false`, expected a string at line 1 column 5"},
        {"-12", false, "invalid type: integer `-12`, expected a string at line 1 column 3"},
        {"1e-7", false, "invalid type: floating point `0.0000001`, expected a string at line 1 column 4"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.text, c.number ? f64 : str), c.message) << c.text;
}

TEST(JsonReader, ReadsWholeValues) {
    // Duplicate keys are kept as separate members in document order, not merged.
    auto v = json::read_document(R"( {"a":[1,"x",null,true],"a":{}} )", [](Reader& r) { return r.read_value(); });
    ASSERT_TRUE(v) << v.error().message;
    ASSERT_EQ(v->kind, json::Value::Kind::Object);
    ASSERT_EQ(v->members.size(), 2u);
    const json::Value& arr = v->members[0].value;
    ASSERT_EQ(arr.items.size(), 4u);
    EXPECT_EQ(arr.items[0].number, 1.0);
    EXPECT_EQ(arr.items[1].text, "x");
    EXPECT_EQ(arr.items[2].kind, json::Value::Kind::Null);
    EXPECT_TRUE(arr.items[3].boolean);
    EXPECT_EQ(v->members[1].value.kind, json::Value::Kind::Object);
}

// ------------------------------------------------------------------ typed helpers

namespace {

struct Point {
    std::string name;
    double x = 0.0;
    std::optional<std::uint64_t> tag;
};

// The order fixes each field's position in the array form and the index passed to the field
// callback.
constexpr std::string_view kPointFields[] = {"name", "x", "tag"};

Status read_point(Reader& r, Point& p) {
    // The mask 0b100 marks the third field, tag, as one the object form may leave out. name and x
    // are reported missing when absent. The array form still needs all three elements.
    const json::RecordShape shape{"struct Point", kPointFields, 0b100};
    // The callback receives the index of each member's field in document order and must read that
    // member's value itself.
    return json::read_record(r, shape, [&](std::size_t i) -> Status {
        switch (i) {
            case 0: return r.read_string_into(p.name);
            case 1: {
                auto x = r.read_f64();
                if (!x) return std::unexpected(x.error());
                p.x = *x;
                return {};
            }
            default: {
                // read_null consumes a null and reports true; otherwise nothing is consumed and
                // the number is read. An explicit null therefore leaves tag empty.
                auto null = r.read_null();
                if (!null) return std::unexpected(null.error());
                if (*null) return {};
                auto t = r.read_u64();
                if (!t) return std::unexpected(t.error());
                p.tag = *t;
                return {};
            }
        }
    });
}

// Shape { Dot, Circle(f64), Segment(f64, f64), Box { w, h } }
constexpr json::VariantShape kShapeVariants[] = {
    {"Dot", json::VariantForm::Unit},
    {"Circle", json::VariantForm::Newtype},
    {"Segment", json::VariantForm::Tuple},
    {"Box", json::VariantForm::Struct},
};
// Field names for the struct variant Box, in the order used by its array form.
constexpr std::string_view kBoxFields[] = {"w", "h"};

Status read_shape(Reader& r, std::string& out) {
    // A variant is either a bare string naming a unit variant or a single-member object from a
    // name to its payload. The callback gets the index of the named variant and reads the payload
    // according to that variant's form.
    return json::read_variant(r, kShapeVariants, [&](std::size_t i) -> Status {
        out = kShapeVariants[i].name;
        // Each number read appends ":" and its integer part, so out records the values in reading
        // order, whatever their field.
        const auto number = [&](std::size_t) -> Status {
            auto v = r.read_f64();
            if (v) out += ":" + std::to_string(int(*v));
            return status(v);
        };
        switch (i) {
            case 0: return {};
            case 1: return number(0);
            // The first description goes into wrong-type messages and the second into wrong-length
            // ones, for example "invalid length 1, expected tuple variant Shape::Segment with 2
            // elements".
            case 2: return json::read_tuple(r, "tuple variant Shape::Segment", "tuple variant Shape::Segment with 2 elements", 2, number);
            // Box, like Point, accepts either the object form or the array form. No mask is given,
            // so both w and h are required.
            default: return json::read_record(r, {"struct variant Shape::Box", kBoxFields}, number);
        }
    });
}

}  // namespace

TEST(JsonRecords, AcceptMembersInAnyOrderOrTheArrayForm) {
    // The members may come in any order. The optional tag may be null, x may be written 2, 2.0 or
    // 2e0, and the array form may contain spaces.
    for (const char* text : {R"({"name":"p","x":2})", R"({"x":2,"name":"p"})", R"({"tag":null,"x":2.0,"name":"p"})",
                             R"(["p",2,null])", R"( [ "p" , 2e0 , null ] )"}) {
        Point p;
        auto st = json::read_document(text, [&](Reader& r) { return read_point(r, p); });
        ASSERT_TRUE(st) << text << ": " << st.error().message;
        EXPECT_EQ(p.name, "p");
        EXPECT_EQ(p.x, 2.0);
        EXPECT_FALSE(p.tag);
    }
    Point p;
    ASSERT_TRUE(json::read_document(R"({"tag":7,"name":"q","x":-1})", [&](Reader& r) { return read_point(r, p); }));
    EXPECT_EQ(p.tag, 7u);
}

TEST(JsonRecords, RefuseUnknownDuplicateAndMissingFieldsAndWrongLengths) {
    // Errors are reported at the token where reading stopped. A missing field is reported at the
    // closing brace, naming the first absent field in declaration order. An array that is too
    // short fails at its ], and a fourth element counts as trailing characters at that element.
    const struct { const char* text; const char* message; } cases[] = {
        {R"({"name":"p","y":1})", "unknown field `y`, expected one of `name`, `x`, `tag` at line 1 column 15"},
        {R"({"name":"p","name":"q"})", "duplicate field `name` at line 1 column 18"},
        {R"({"x":1})", "missing field `name` at line 1 column 7"},
        {R"({})", "missing field `name` at line 1 column 2"},
        {R"({"name":"p"})", "missing field `x` at line 1 column 12"},
        {R"(["p"])", "invalid length 1, expected struct Point with 3 elements at line 1 column 5"},
        {R"(["p",1])", "invalid length 2, expected struct Point with 3 elements at line 1 column 7"},
        {R"(["p",1,null,4])", "trailing characters at line 1 column 13"},
        {R"("p")", "invalid type: string \"p\", expected struct Point at line 1 column 3"},
        {R"({"name":"p","x":null})", "invalid type: null, expected f64 at line 1 column 20"},
        {R"({"name":"p","x":1,"tag":-2})", "invalid value: integer `-2`, expected u64 at line 1 column 26"},
    };
    for (const auto& c : cases) {
        Point p;
        EXPECT_EQ(read_error(c.text, [&](Reader& r) { return read_point(r, p); }), c.message) << c.text;
    }
}

TEST(JsonVariants, ReadBareUnitNamesAndSingleMemberObjects) {
    // {"h":2,"w":1} gives Box:2:1 because values are recorded in the order they are read, not by
    // field.
    const struct { const char* text; const char* value; } cases[] = {
        {R"("Dot")", "Dot"},
        {R"({"Dot":null})", "Dot"},
        {R"({"Circle":3})", "Circle:3"},
        {R"({ "Segment" : [1, 2] })", "Segment:1:2"},
        {R"({"Box":{"h":2,"w":1}})", "Box:2:1"},  // values in reading order
        {R"({"Box":[1,2]})", "Box:1:2"},
    };
    for (const auto& c : cases) {
        std::string out;
        auto st = json::read_document(c.text, [&](Reader& r) { return read_shape(r, out); });
        ASSERT_TRUE(st) << c.text << ": " << st.error().message;
        EXPECT_EQ(out, c.value);
    }
}

TEST(JsonVariants, RefuseUnknownNamesMisusedFormsAndSecondMembers) {
    const struct { const char* text; const char* message; } cases[] = {
        {R"("Star")", "unknown variant `Star`, expected one of `Dot`, `Circle`, `Segment`, `Box` at line 1 column 6"},
        {R"({"Star":1})", "unknown variant `Star`, expected one of `Dot`, `Circle`, `Segment`, `Box` at line 1 column 7"},
        {R"("Circle")", "invalid type: unit variant, expected newtype variant at line 1 column 8"},
        {R"("Segment")", "invalid type: unit variant, expected tuple variant at line 1 column 9"},
        {R"("Box")", "invalid type: unit variant, expected struct variant at line 1 column 5"},
        {R"({"Dot":1})", "invalid type: integer `1`, expected unit at line 1 column 8"},
        {R"({"Circle":1,"Dot":null})", "expected value at line 1 column 12"},
        {R"({"Segment":{"a":1}})", "invalid type: map, expected tuple variant Shape::Segment at line 1 column 12"},
        {R"({"Segment":[1]})", "invalid length 1, expected tuple variant Shape::Segment with 2 elements at line 1 column 14"},
        {R"({"Segment":[1,2,3]})", "trailing characters at line 1 column 17"},
        {R"({"Box":{"w":1}})", "missing field `h` at line 1 column 14"},
        {R"({"Box":{"w":1,"d":1}})", "unknown field `d`, expected `w` or `h` at line 1 column 17"},
        {R"({"Box":5})", "invalid type: integer `5`, expected struct variant Shape::Box at line 1 column 8"},
        {R"({})", "expected value at line 1 column 2"},
        {R"(5)", "expected value at line 1 column 1"},
        {R"(null)", "expected value at line 1 column 1"},
        {R"({"Circle":1)", "EOF while parsing an object at line 1 column 11"},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(read_error(c.text, [&](Reader& r) { return read_shape(r, out); }), c.message) << c.text;
    }
}

TEST(JsonSequences, TuplesMapsAndSequencesNameTheirExpectations) {
    const auto pair = [](Reader& r) {
        // The two descriptions are the same here, so both wrong-type and wrong-length messages
        // name "a tuple of size 2".
        return json::read_tuple(r, "a tuple of size 2", "a tuple of size 2", 2, [&](std::size_t) { return r.skip_value(); });
    };
    EXPECT_EQ(read_error("[1]", pair), "invalid length 1, expected a tuple of size 2 at line 1 column 3");
    EXPECT_EQ(read_error("{}", pair), "invalid type: map, expected a tuple of size 2 at line 1 column 1");
    const auto seq = [](Reader& r) { return json::read_seq(r, [&] { return r.skip_value(); }); };
    EXPECT_EQ(read_error("[[],{}]", seq), "");
    EXPECT_EQ(read_error("\"x\"", seq), "invalid type: string \"x\", expected a sequence at line 1 column 3");
    std::vector<std::pair<std::string, std::string>> entries;
    const auto map = [&](Reader& r) {
        // Keys reach the callback unescaped ("a\n" with a real newline), and duplicate keys are
        // passed through in order, both of them.
        return json::read_map(r, [&](std::string_view key) {
            std::string k(key);
            auto v = r.read_string();
            if (v) entries.emplace_back(k, *v);
            return status(v);
        });
    };
    EXPECT_EQ(read_error(R"({"a\n":"x","a\n":"y"})", map), "");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1], (std::pair<std::string, std::string>("a\n", "y")));
    EXPECT_EQ(read_error("[]", map), "invalid type: sequence, expected a map at line 1 column 1");
    // A single name is just backticked, with no "one of" or "or".
    EXPECT_EQ(json::name_list(std::vector<std::string_view>{"a"}), "`a`");
}
