// The JSON layer shared by every document the system saves: a compact streaming
// writer with the pinned number notation, and a strict pull reader that reports
// positions, keeps no document tree and reads records field by field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornak::json {

// Deepest nesting of arrays and objects the reader accepts; the writer refuses to
// produce anything deeper, so every saved document can be read back. A model's
// expressions nest up to 1,000 levels and take two JSON levels each, inside a
// document's few levels of its own. The reader's own recursion (whole values, skipped
// values) uses an explicit stack, so this bounds memory, not the machine stack.
inline constexpr std::size_t kMaxDepth = 2048;

struct Error {
    std::string message;  // the display text; reader errors end " at line {} column {}"
    std::size_t line = 0;    // 1-based; 0 for writer errors
    std::size_t column = 0;  // 1-based byte on the line; 0 for writer errors
};

using Status = std::expected<void, Error>;
template <class T>
using Result = std::expected<T, Error>;

// ------------------------------------------------------------------ writer

class Writer {
public:
    explicit Writer(std::size_t reserve = 128) { out_.reserve(reserve); }

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    // Writes the member's key and colon (and the separating comma when needed).
    void key(std::string_view name);

    void write_string(std::string_view text);
    // Shortest round-trip digits; `null` for NaN and the infinities.
    void write_number(double value);
    void write_uint(std::uint64_t value);
    void write_bool(bool value);
    void write_null();
    // An array of numbers.
    void write_numbers(std::span<const double> values);

    // Stands in for a value nested `levels` deep that is too deep to be read back, so
    // the caller need not walk it: writes `null` and makes finish() refuse the document.
    void omit_too_deep(std::size_t levels);

    // The text so far (for callers that splice their own output).
    const std::string& text() const { return out_; }
    // The document, or why it cannot be read back (too deep, invalid UTF-8).
    Result<std::string> finish() &&;

private:
    void separate() {
        if (need_comma_) out_.push_back(',');
        need_comma_ = true;
    }
    void open(char c);
    void close(char c) {
        out_.push_back(c);
        --depth_;
        need_comma_ = true;
    }

    std::string out_;
    std::size_t depth_ = 0;
    std::size_t max_depth_ = 0;
    bool need_comma_ = false;
    bool bad_utf8_ = false;
};

// Appends `value` in the document notation: plain with at least one fractional digit
// when the leading digit's decimal exponent is in [-5, 15], otherwise d.ddde±x.
// Non-finite values are appended as `null`.
void append_number(std::string& out, double value);
// Appends `text` as a quoted JSON string (escaping `"`, `\` and control bytes only).
void append_quoted(std::string& out, std::string_view text);

// ------------------------------------------------------------------ reader

// What the next value is, judged from its first byte.
enum class Token : std::uint8_t { Null, False, True, Number, String, Array, Object, End, Other };

// One value read whole, for the few places that must look at a value before
// deciding how to interpret it (untagged alternatives). Large data never goes here.
struct Value {
    enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    double number = 0.0;
    std::string text;
    std::vector<Value> items;
    // A pair<string, Value> here would name a class template over Value while Value is
    // still incomplete, which libc++ refuses; a member type declared now and defined
    // below is allowed in a vector.
    struct Member;
    std::vector<Member> members;

    Value() = default;
    Value(const Value&) = default;
    Value(Value&&) noexcept = default;
    Value& operator=(const Value&) = default;
    Value& operator=(Value&&) noexcept = default;
    // Takes the children apart on a heap list, so a deep value's end does not recurse.
    ~Value();
};

struct Value::Member {
    std::string key;
    Value value;
};

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Skips white space and classifies the next value without consuming it.
    Token peek();

    Result<double> read_f64();
    Result<std::uint64_t> read_u64();
    Result<std::uint32_t> read_u32();
    Result<bool> read_bool();
    Result<std::string> read_string();
    Status read_string_into(std::string& out);
    // The string's contents; valid until the next read.
    Result<std::string_view> read_str();
    // `null`, refused with "expected unit" otherwise.
    Status read_unit();
    // Consumes a `null` and returns true; returns false (consuming nothing) for any other value.
    Result<bool> read_null();
    Result<Value> read_value();
    Status skip_value();

    // Arrays: begin_array, then next_element before every element until it returns false.
    Status begin_array(std::string_view expecting);
    Result<bool> next_element();
    // An array of numbers (expected "a sequence"), appended to `out`.
    Status read_f64_array(std::vector<double>& out);

    // Objects: begin_object, then next_key (and colon) before every member value until
    // next_key returns false. The key view is valid until the next read.
    Status begin_object(std::string_view expecting);
    Result<bool> next_key(std::string_view& key);
    Status colon();

    // Low level for tagged values: opens an object whose `{` peek() has seen, and
    // closes it after its single member, refusing a second member with "expected value".
    Status enter_object();
    Status close_single_member_object();

    // Nothing but white space may follow the top-level value.
    Status finish();

    // An error at the last byte read, with the position suffix.
    Error error(std::string_view reason) const { return error_ending(reason, pos_); }
    // An error at the next unread byte.
    Error error_at_next(std::string_view reason) const {
        return error_ending(reason, pos_ < text_.size() ? pos_ + 1 : pos_);
    }
    // "invalid type: {found}, expected {expecting}" describing the next value (a
    // malformed value gives its own syntax error instead).
    Error invalid_type(std::string_view expecting);

    std::size_t depth() const { return depth_; }

private:
    struct NumberToken {
        std::size_t begin = 0, end = 0;
        bool negative = false;
        bool integral = true;  // no fraction and no exponent
    };

    Error error_ending(std::string_view reason, std::size_t end) const;
    void skip_ws() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
            ++pos_;
        }
    }
    Status enter();
    Result<NumberToken> scan_number();
    Result<double> number_value(const NumberToken& t) const;
    Status scan_literal(std::string_view word);
    Result<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expecting);
    std::string describe_number(const NumberToken& t, double value) const;
    Result<std::string> describe_next();
    Status read_scalar(Value* slot);
    Result<Value> walk_value(bool keep);

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    bool first_ = false;  // no element or member read yet in the container just opened
    std::string scratch_;
};

// Reads one top-level document with `read` and refuses anything after it.
template <class F>
auto read_document(std::string_view text, F&& read) -> decltype(read(std::declval<Reader&>())) {
    Reader r(text);
    auto result = read(r);
    if (!result) return result;
    if (auto end = r.finish(); !end) return std::unexpected(std::move(end.error()));
    return result;
}

// ------------------------------------------------------------------ typed helpers

// Names as messages list them: `a`; `a` or `b`; one of `a`, `b`, `c`.
std::string name_list(std::span<const std::string_view> names);

// A record: an object whose members may come in any order, or an array of the field
// values in declaration order. `name` is the expectation text ("struct DataSlot").
struct RecordShape {
    std::string_view name;
    std::span<const std::string_view> fields;  // declaration order, at most 64
    std::uint64_t optional = 0;                // bit i: field i may be absent
};

// Externally tagged variants: a unit variant may be a bare string; every variant may
// be an object with the single member {"Name": value}.
enum class VariantForm : std::uint8_t { Unit, Newtype, Tuple, Struct };
struct VariantShape {
    std::string_view name;
    VariantForm form;
};

namespace detail {
inline constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);
std::size_t find_name(std::span<const std::string_view> names, std::string_view name);
std::size_t find_variant(std::span<const VariantShape> variants, std::string_view name);
std::string unknown_field(std::string_view key, std::span<const std::string_view> fields);
std::string unknown_variant(std::string_view name, std::span<const VariantShape> variants);
std::string duplicate_field(std::string_view key);
std::string missing_field(std::string_view key);
std::string invalid_length(std::size_t found, std::string_view expecting);
std::string unit_variant_misuse(VariantForm form);
std::string with_elements(std::string_view name, std::size_t n);
}  // namespace detail

// Reads a record; `read_field(i)` reads the value of field i. Unknown and duplicate
// members are refused at their key, the first missing required field at the end.
template <class F>
Status read_record(Reader& r, const RecordShape& shape, F&& read_field) {
    const std::size_t n = shape.fields.size();
    if (r.peek() == Token::Array) {
        if (auto s = r.begin_array(shape.name); !s) return s;
        for (std::size_t i = 0; i < n; ++i) {
            auto more = r.next_element();
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) return std::unexpected(r.error(detail::invalid_length(i, detail::with_elements(shape.name, n))));
            if (auto s = read_field(i); !s) return s;
        }
        auto more = r.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (*more) return std::unexpected(r.error_at_next("trailing characters"));
        return {};
    }
    if (auto s = r.begin_object(shape.name); !s) return s;
    std::uint64_t seen = 0;
    std::string_view key;
    for (;;) {
        auto more = r.next_key(key);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        const std::size_t i = detail::find_name(shape.fields, key);
        if (i == detail::kNotFound) return std::unexpected(r.error(detail::unknown_field(key, shape.fields)));
        if (seen >> i & 1u) return std::unexpected(r.error(detail::duplicate_field(key)));
        seen |= std::uint64_t{1} << i;
        if (auto s = r.colon(); !s) return s;
        if (auto s = read_field(i); !s) return s;
    }
    for (std::size_t i = 0; i < n; ++i)
        if (!(seen >> i & 1u) && !(shape.optional >> i & 1u))
            return std::unexpected(r.error(detail::missing_field(shape.fields[i])));
    return {};
}

// The opening of an externally tagged value, up to its variant's value: the variant's
// index, and whether it came as a bare string (a unit variant, with nothing to close).
// A unit variant's `null` in the object form is read here.
struct VariantStart {
    std::size_t index = 0;
    bool bare = false;
};
Result<VariantStart> begin_variant(Reader& r, std::span<const VariantShape> variants);

// Reads an externally tagged value; `read_variant(i)` reads variant i's value (nothing
// for a unit variant, whose object form takes `null` and is read here).
template <class F>
Status read_variant(Reader& r, std::span<const VariantShape> variants, F&& read_variant_value) {
    auto start = begin_variant(r, variants);
    if (!start) return std::unexpected(std::move(start.error()));
    if (auto s = read_variant_value(start->index); !s) return s;
    return start->bare ? Status{} : r.close_single_member_object();
}

// Reads an array of exactly `n` elements; `type_text` names the expectation in
// "invalid type" errors and `length_text` in "invalid length" errors.
template <class F>
Status read_tuple(Reader& r, std::string_view type_text, std::string_view length_text, std::size_t n,
                  F&& read_element) {
    if (auto s = r.begin_array(type_text); !s) return s;
    for (std::size_t i = 0; i < n; ++i) {
        auto more = r.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return std::unexpected(r.error(detail::invalid_length(i, length_text)));
        if (auto s = read_element(i); !s) return s;
    }
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (*more) return std::unexpected(r.error_at_next("trailing characters"));
    return {};
}

// A number, or an unsigned 64-bit integer, read into a record's field.
Status read_into(Reader& r, double& out);
Status read_into(Reader& r, std::uint64_t& out);

// Reads an array of any length ("a sequence"); `read_element()` reads one element.
template <class F>
Status read_seq(Reader& r, F&& read_element) {
    if (auto s = r.begin_array("a sequence"); !s) return s;
    for (;;) {
        auto more = r.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
        if (auto s = read_element(); !s) return s;
    }
}

// Reads an object with free keys ("a map"); `read_entry(key)` reads the value of one
// member (the key view is valid until it reads).
template <class F>
Status read_map(Reader& r, F&& read_entry) {
    if (auto s = r.begin_object("a map"); !s) return s;
    std::string_view key;
    for (;;) {
        auto more = r.next_key(key);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
        if (auto s = r.colon(); !s) return s;
        if (auto s = read_entry(key); !s) return s;
    }
}

}  // namespace vornak::json
