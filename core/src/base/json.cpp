/*
 * Writes and reads JSON text. The writer side lays out numbers in shortest round-trip form and
 * escapes strings. Writer records the deepest nesting and any invalid UTF-8, so finish() refuses a
 * document the reader could not read back. Reader is a pull parser over a string_view: peek()
 * classifies the next token by its first byte, and typed read_* calls each consume one value.
 * Containers are walked with begin_array/begin_object, then next_element or next_key plus colon,
 * until one of those returns false. Errors carry the line and column of the byte concerned.
 */
#include "base/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <new>
#include <string>
#include <system_error>

#if !defined(__cpp_lib_to_chars)
#include <clocale>
#include <cstdlib>
#include <locale.h>
#endif

#include <fmt/format.h>

#include "base/format.hpp"
#include "base/unicode.hpp"

namespace vornak::json {

namespace {

// Length of the well-formed UTF-8 sequence starting at text[i], or 0 when the bytes
// there are not one.
std::size_t utf8_sequence(std::string_view text, std::size_t i) { return unicode::decode(text, i).length; }

// ASCII bytes advance one at a time without decoding. Every other byte must start a sequence that
// unicode::decode accepts, or the whole text is refused. An empty text counts as valid.
bool valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = utf8_sequence(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Encodes a code point as one to four bytes, chosen by its range. For example, U+00E9 gives 0xC3
// 0xA9. read_str refuses lone surrogates before it reaches this call.
void append_utf8(std::string& out, std::uint32_t cp) {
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

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a byte that is not a hexadecimal digit in either case, which hex4 in read_str
// reports as an invalid escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The correctly rounded double of a JSON number token; false when its magnitude
// overflows or underflows to zero (the value is then left for the caller to decide).
bool decimal_to_double(const char* first, const char* last, double& value) {
#if defined(__cpp_lib_to_chars)
    // from_chars reports result_out_of_range for both overflow and underflow, and it leaves value
    // unmodified. number_value then decides which of the two happened.
    return std::from_chars(first, last, value).ec == std::errc{};
#else
    // Without a floating-point from_chars (libc++), strtod in the "C" locale on a
    // terminated copy: correctly rounded too, and the copy keeps it from reading on
    // past the token (a following "x" would make "0" a hexadecimal prefix).
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    const std::string copy(first, last);
    const double v = strtod_l(copy.c_str(), nullptr, c_locale);
    // A zero result is treated as out of range as well, so even the token "0" returns false here.
    // number_value then answers with a zero of the token's sign.
    if (v == 0.0 || std::isinf(v)) return false;
    value = v;
    return true;
#endif
}

}  // namespace

// ------------------------------------------------------------------ writer

void append_number(std::string& out, double value) {
    // JSON has no spelling for NaN or the infinities, so these are written as null.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    const format::ShortestDigits d = format::shortest_digits(value);
    const std::string_view digits = d.digits();
    const int n = d.n_digits;
    const int e = d.exponent;
    // Decimal exponents -5 to 15 keep the fixed layout, so 1e15 is written as 1000000000000000.0.
    // Exponents outside that range switch to scientific form, so 1e16 gives 1e+16 and 0.000001
    // gives 1e-6.
    if (e >= -5 && e <= 15) {
        format::append_fixed(out, d);
        if (e >= n - 1) out += ".0";  // integral values keep one digit after the point
        return;
    }
    // Scientific form writes the first digit, then a point and the remaining digits if there are
    // any, then a signed exponent with no padding. Digits "15" with exponent 20 give 1.5e+20.
    if (d.negative) out.push_back('-');
    out.push_back(digits[0]);
    if (n > 1) {
        out.push_back('.');
        out += digits.substr(1);
    }
    out.push_back('e');
    out.push_back(e < 0 ? '-' : '+');
    char buf[8];
    const auto res = std::to_chars(buf, buf + sizeof buf, e < 0 ? -e : e);
    out.append(buf, res.ptr);
}

void append_quoted(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text, run, i - run);
        run = i + 1;
        out.push_back('\\');
        switch (c) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '\b': out.push_back('b'); break;
            case '\t': out.push_back('t'); break;
            case '\n': out.push_back('n'); break;
            case '\f': out.push_back('f'); break;
            case '\r': out.push_back('r'); break;
            default:
                out += "u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
        }
    }
    out.append(text, run, text.size() - run);
    out.push_back('"');
}

// Starts an array or object. The first member gets no comma before it.
void Writer::open(char c) {
    separate();
    out_.push_back(c);
    need_comma_ = false;
    // The deepest level reached is kept so that finish() can compare it with kMaxDepth.
    max_depth_ = std::max(max_depth_, ++depth_);
}

// Writes a member name and its colon. need_comma_ is cleared so that the value which follows gets
// no comma in front.
void Writer::key(std::string_view name) {
    separate();
    // Invalid UTF-8 is still written. The flag makes finish() refuse the whole document instead.
    if (!valid_utf8(name)) bad_utf8_ = true;
    append_quoted(out_, name);
    out_.push_back(':');
    need_comma_ = false;
}

void Writer::write_string(std::string_view text) {
    separate();
    if (!valid_utf8(text)) bad_utf8_ = true;
    append_quoted(out_, text);
}

void Writer::write_number(double value) {
    separate();
    append_number(out_, value);
}

void Writer::write_uint(std::uint64_t value) {
    separate();
    char buf[24];
    // Integers are written exactly from their 64-bit value rather than through a double, so counts
    // above 2^53 keep every digit.
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, res.ptr);
}

void Writer::write_bool(bool value) {
    separate();
    out_ += value ? "true" : "false";
}

void Writer::write_null() {
    separate();
    out_ += "null";
}

// Commas between the numbers are added directly instead of through separate().
void Writer::write_numbers(std::span<const double> values) {
    begin_array();
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out_.push_back(',');
        append_number(out_, values[i]);
    }
    end_array();
}

// Writes null in place of a value nested too deeply to write. The depth that value would have
// reached is still recorded, so finish() reports the document as over the limit.
void Writer::omit_too_deep(std::size_t levels) {
    write_null();
    max_depth_ = std::max(max_depth_, depth_ + levels);
}

// Consumes the writer. Excess depth is reported before invalid UTF-8, so a document with both
// faults gives the depth message.
Result<std::string> Writer::finish() && {
    if (max_depth_ > kMaxDepth)
        return std::unexpected(Error{fmt::format("JSON document would nest {} levels deep, above the limit of {} "
                                                 "levels that can be read back",
                                                 max_depth_, kMaxDepth)});
    if (bad_utf8_) return std::unexpected(Error{"JSON document would hold a string that is not valid UTF-8"});
    return std::move(out_);
}

// ------------------------------------------------------------------ reader: positions and errors

Error Reader::error_ending(std::string_view reason, std::size_t end) const {
    // The position is that of the byte just before `end`: 1-based column on its line.
    // Where no byte of the line has been read (an empty text, or a text ending in a
    // line break) reading stopped at the line's first column, so column 1, never 0.
    end = std::min(end, text_.size());
    const std::string_view head = text_.substr(0, end);
    const std::size_t nl = head.rfind('\n');
    const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    // The line number is one more than the count of line breaks before the line's start. For the
    // text "[\n1x" with end 4, line_start is 2, so the line is 2 and the column is 2, which is the
    // 'x'.
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(head.begin(), head.begin() + line_start, '\n'));
    const std::size_t column = std::max<std::size_t>(end - line_start, 1);
    return Error{fmt::format("{} at line {} column {}", reason, line, column), line, column};
}

// Classifies the next value by its first byte only and leaves pos_ on that byte. A misspelled
// literal such as "tru" still peeks as True; scan_literal then reports the mismatch.
Token Reader::peek() {
    skip_ws();
    if (pos_ >= text_.size()) return Token::End;
    switch (text_[pos_]) {
        case 'n': return Token::Null;
        case 't': return Token::True;
        case 'f': return Token::False;
        case '"': return Token::String;
        case '[': return Token::Array;
        case '{': return Token::Object;
        case '-': return Token::Number;
        default: return is_digit(text_[pos_]) ? Token::Number : Token::Other;
    }
}

// Matches the literal byte by byte. Running out of text gives an EOF error, and a wrong byte gives
// an error at that byte, where pos_ stays.
Status Reader::scan_literal(std::string_view word) {
    for (const char c : word) {
        if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
        if (text_[pos_] != c) return std::unexpected(error_at_next("invalid literal"));
        ++pos_;
    }
    return {};
}

// ------------------------------------------------------------------ reader: numbers

Result<Reader::NumberToken> Reader::scan_number() {
    // Checks the token against the JSON grammar without converting it. The grammar is: an optional
    // minus, then either a single 0 or digits starting with a nonzero digit, then an optional
    // fraction and exponent, each needing at least one digit. Any fraction or exponent clears
    // integral, so 1.0 and 1e2 do not count as integers. On failure, pos_ moves to the offending
    // byte.
    NumberToken t;
    t.begin = pos_;
    const auto at = [&](std::size_t i) { return i < text_.size() ? text_[i] : '\0'; };
    std::size_t i = pos_;
    if (at(i) == '-') {
        t.negative = true;
        ++i;
    }
    if (at(i) == '0') {
        ++i;
        // A leading zero may not be followed by more digits, so "01" is refused at the 1.
        if (is_digit(at(i))) {
            pos_ = i;
            return std::unexpected(error_at_next("invalid number"));
        }
    } else if (is_digit(at(i))) {
        while (is_digit(at(i))) ++i;
    } else {
        pos_ = i;
        // When the text ends where a digit is missing, the error is an EOF error rather than an
        // invalid number.
        return std::unexpected(i >= text_.size() ? error("EOF while parsing a value") : error_at_next("invalid number"));
    }
    if (at(i) == '.') {
        t.integral = false;
        ++i;
        if (!is_digit(at(i))) {
            pos_ = i;
            return std::unexpected(i >= text_.size() ? error("EOF while parsing a value") : error_at_next("invalid number"));
        }
        while (is_digit(at(i))) ++i;
    }
    if (at(i) == 'e' || at(i) == 'E') {
        t.integral = false;
        ++i;
        if (at(i) == '+' || at(i) == '-') ++i;
        if (!is_digit(at(i))) {
            pos_ = i;
            return std::unexpected(i >= text_.size() ? error("EOF while parsing a value") : error_at_next("invalid number"));
        }
        while (is_digit(at(i))) ++i;
    }
    // What follows the token is not checked: "1x" scans as 1 and leaves x for the caller.
    t.end = pos_ = i;
    return t;
}

Result<double> Reader::number_value(const NumberToken& t) const {
    const char* first = text_.data() + t.begin;
    const char* last = text_.data() + t.end;
    double value = 0.0;
    if (decimal_to_double(first, last, value)) return value;
    // Out of range: the value is left untouched, so decide from the decimal exponent of
    // the leading significant digit whether the magnitude overflowed or underflowed.
    const char* p = first + (t.negative ? 1 : 0);
    long long lead = 0;  // exponent of the leading significant digit, before the exponent part
    bool found = false;
    long long int_digits = 0;
    // lead is counted from the first nonzero integer digit, so "0012.5" gives lead 1. If every
    // integer digit is zero, the first nonzero fraction digit sets lead instead, so "0.003" gives
    // -3.
    for (; p < last && is_digit(*p); ++p) {
        if (!found && *p != '0') {
            found = true;
            int_digits = 0;
        }
        if (found) ++int_digits;
    }
    if (found) lead = int_digits - 1;
    if (p < last && *p == '.') {
        long long k = 0;
        for (++p; p < last && is_digit(*p); ++p) {
            ++k;
            if (!found && *p != '0') {
                found = true;
                lead = -k;
            }
        }
    }
    long long exponent = 0;
    if (p < last && (*p == 'e' || *p == 'E')) {
        ++p;
        const bool neg = p < last && *p == '-';
        if (p < last && (*p == '+' || *p == '-')) ++p;
        // The exponent saturates at one billion, so very long exponent strings cannot overflow
        // lead + exponent. scan_number has already ensured that only digits remain here.
        for (; p < last; ++p) exponent = std::min<long long>(exponent * 10 + (*p - '0'), 1'000'000'000);
        if (neg) exponent = -exponent;
    }
    // A leading digit with a positive power means overflow: "1e400" gives 0 + 400. Anything else
    // underflowed, and so does a token made only of zeros, so it becomes zero with the token's
    // sign.
    if (found && lead + exponent > 0) return std::unexpected(error("number out of range"));
    return t.negative ? -0.0 : 0.0;
}

// Integers are quoted as written. Other numbers are shown as their shortest decimal, so 1e2
// appears as floating point `100`.
std::string Reader::describe_number(const NumberToken& t, double value) const {
    if (t.integral) return fmt::format("integer `{}`", text_.substr(t.begin, t.end - t.begin));
    return fmt::format("floating point `{}`", format::decimal(value));
}

// A value that does not start like a number is described by describe_next, giving errors such as:
// invalid type: string "a", expected f64.
Result<double> Reader::read_f64() {
    skip_ws();
    if (pos_ < text_.size() && (text_[pos_] == '-' || is_digit(text_[pos_]))) {
        auto t = scan_number();
        if (!t) return std::unexpected(std::move(t.error()));
        return number_value(*t);
    }
    return std::unexpected(invalid_type("f64"));
}

// A non-integral token is reported as an invalid type, showing its value. An integral token that
// is negative, overflows 64 bits or exceeds max is reported as an invalid value. For example,
// reading -1 as u32 gives: invalid value: integer `-1`, expected u32.
Result<std::uint64_t> Reader::read_unsigned(std::uint64_t max, std::string_view expecting) {
    skip_ws();
    if (pos_ >= text_.size() || !(text_[pos_] == '-' || is_digit(text_[pos_])))
        return std::unexpected(invalid_type(expecting));
    auto t = scan_number();
    if (!t) return std::unexpected(std::move(t.error()));
    if (!t->integral) {
        auto v = number_value(*t);
        if (!v) return std::unexpected(std::move(v.error()));
        return std::unexpected(
            error(fmt::format("invalid type: {}, expected {}", describe_number(*t, *v), expecting)));
    }
    const std::string_view digits = text_.substr(t->begin, t->end - t->begin);
    std::uint64_t value = 0;
    const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (t->negative || res.ec != std::errc{} || value > max)
        return std::unexpected(error(fmt::format("invalid value: integer `{}`, expected {}", digits, expecting)));
    return value;
}

Result<std::uint64_t> Reader::read_u64() { return read_unsigned(UINT64_MAX, "u64"); }

Status read_into(Reader& r, double& out) {
    auto v = r.read_f64();
    if (!v) return std::unexpected(std::move(v.error()));
    out = *v;
    return {};
}

Status read_into(Reader& r, std::uint64_t& out) {
    auto v = r.read_u64();
    if (!v) return std::unexpected(std::move(v.error()));
    out = *v;
    return {};
}

// The cast is exact because read_unsigned has already refused anything above UINT32_MAX.
Result<std::uint32_t> Reader::read_u32() {
    auto v = read_unsigned(UINT32_MAX, "u32");
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<std::uint32_t>(*v);
}

// Appends to out without clearing it first. If an error occurs, the elements read before it remain
// in out.
Status Reader::read_f64_array(std::vector<double>& out) {
    if (auto s = begin_array("a sequence"); !s) return s;
    for (;;) {
        auto more = next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
        auto v = read_f64();
        if (!v) return std::unexpected(std::move(v.error()));
        out.push_back(*v);
    }
}

// ------------------------------------------------------------------ reader: scalars

Result<bool> Reader::read_bool() {
    switch (peek()) {
        case Token::True:
            if (auto s = scan_literal("true"); !s) return std::unexpected(std::move(s.error()));
            return true;
        case Token::False:
            if (auto s = scan_literal("false"); !s) return std::unexpected(std::move(s.error()));
            return false;
        default: return std::unexpected(invalid_type("a boolean"));
    }
}

Status Reader::read_unit() {
    if (peek() == Token::Null) return scan_literal("null");
    return std::unexpected(invalid_type("unit"));
}

// Returns true only when a null was present and consumed. Any other token is left unread and gives
// false rather than an error.
Result<bool> Reader::read_null() {
    if (peek() != Token::Null) return false;
    if (auto s = scan_literal("null"); !s) return std::unexpected(std::move(s.error()));
    return true;
}

// Returns a view into the text while the string holds no escape. Once an escape appears, the
// string is rebuilt in scratch_, so the returned view lasts only until the next read_str call on
// this reader.
Result<std::string_view> Reader::read_str() {
    if (peek() != Token::String) return std::unexpected(invalid_type("a string"));
    ++pos_;  // opening quote
    const std::size_t start = pos_;
    bool escaped = false;
    // Fast path: copy nothing until the first escape.
    for (;;) {
        if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            ++pos_;
            if (!escaped) return text_.substr(start, pos_ - 1 - start);
            return std::string_view(scratch_);
        }
        // Raw control bytes are not allowed inside a JSON string; they must be escaped.
        if (c < 0x20)
            return std::unexpected(error_at_next("control character (\\u0000-\\u001F) found while parsing a string"));
        // Multi-byte characters are checked as whole UTF-8 sequences and copied unchanged.
        if (c >= 0x80) {
            const std::size_t n = utf8_sequence(text_, pos_);
            if (n == 0) return std::unexpected(error_at_next("invalid UTF-8 in string"));
            if (escaped) scratch_.append(text_, pos_, n);
            pos_ += n;
            continue;
        }
        if (c != '\\') {
            if (escaped) scratch_.push_back(static_cast<char>(c));
            ++pos_;
            continue;
        }
        // At the first escape, everything read so far is copied into scratch_. From then on every
        // byte is appended there.
        if (!escaped) {
            escaped = true;
            scratch_.assign(text_, start, pos_ - start);
        }
        ++pos_;
        if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
        const char e = text_[pos_++];
        switch (e) {
            case '"': scratch_.push_back('"'); break;
            case '\\': scratch_.push_back('\\'); break;
            case '/': scratch_.push_back('/'); break;
            case 'b': scratch_.push_back('\b'); break;
            case 'f': scratch_.push_back('\f'); break;
            case 'n': scratch_.push_back('\n'); break;
            case 'r': scratch_.push_back('\r'); break;
            case 't': scratch_.push_back('\t'); break;
            case 'u': {
                const auto hex4 = [&]() -> Result<std::uint32_t> {
                    std::uint32_t v = 0;
                    for (int k = 0; k < 4; ++k) {
                        if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
                        const int h = hex_value(text_[pos_]);
                        if (h < 0) return std::unexpected(error_at_next("invalid escape"));
                        v = v << 4 | static_cast<std::uint32_t>(h);
                        ++pos_;
                    }
                    return v;
                };
                auto cp = hex4();
                if (!cp) return std::unexpected(std::move(cp.error()));
                std::uint32_t code = *cp;
                // A low surrogate cannot open a pair.
                if (code >= 0xDC00 && code <= 0xDFFF)
                    return std::unexpected(error("lone surrogate in hex escape"));
                if (code >= 0xD800 && code <= 0xDBFF) {
                    if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
                        return std::unexpected(error("lone surrogate in hex escape"));
                    pos_ += 2;
                    auto low = hex4();
                    if (!low) return std::unexpected(std::move(low.error()));
                    if (*low < 0xDC00 || *low > 0xDFFF)
                        return std::unexpected(error("lone surrogate in hex escape"));
                    code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
                }
                append_utf8(scratch_, code);
                break;
            }
            // Steps back so the error points at the unknown escape letter rather than the byte
            // after it.
            default: --pos_; return std::unexpected(error_at_next("invalid escape"));
        }
    }
}

Result<std::string> Reader::read_string() {
    auto s = read_str();
    if (!s) return std::unexpected(std::move(s.error()));
    return std::string(*s);
}

// out is assigned, not appended to, and its earlier contents are replaced.
Status Reader::read_string_into(std::string& out) {
    auto s = read_str();
    if (!s) return std::unexpected(std::move(s.error()));
    out.assign(*s);
    return {};
}

// ------------------------------------------------------------------ reader: containers

Status Reader::enter() {
    // Expects peek() to have seen the bracket. Each opened container raises depth_, and nesting
    // past kMaxDepth fails here. first_ is set so that the first next_element or next_key call
    // takes no comma.
    ++pos_;  // the bracket peek() saw
    if (++depth_ > kMaxDepth) return std::unexpected(error("recursion limit exceeded"));
    first_ = true;
    return {};
}

Status Reader::begin_array(std::string_view expecting) {
    if (peek() != Token::Array) return std::unexpected(invalid_type(expecting));
    return enter();
}

Status Reader::begin_object(std::string_view expecting) {
    if (peek() != Token::Object) return std::unexpected(invalid_type(expecting));
    return enter();
}

// Serves callers that have already peeked the object themselves, as begin_variant does.
Status Reader::enter_object() { return enter(); }

// Call this before each element; it returns false once the closing ] is consumed. The first call
// takes no comma. Each later call needs one and refuses a comma directly before ].
Result<bool> Reader::next_element() {
    skip_ws();
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a list"));
    const char c = text_[pos_];
    if (c == ']') {
        ++pos_;
        --depth_;
        // Closing clears first_, so the enclosing container expects a comma before its next
        // member. This works only when each element's value is read in full before the next call.
        first_ = false;
        return false;
    }
    if (first_) {
        first_ = false;
        return true;
    }
    if (c != ',') return std::unexpected(error_at_next("expected `,` or `]`"));
    ++pos_;
    skip_ws();
    // A comma directly before ] is refused here, before any element read can turn it into a
    // different error.
    if (pos_ < text_.size() && text_[pos_] == ']') return std::unexpected(error_at_next("trailing comma"));
    return true;
}

// Works like next_element for objects, and also reads the key. The key's view follows read_str's
// lifetime rule. The caller then calls colon() and reads the value before calling this again.
Result<bool> Reader::next_key(std::string_view& key) {
    skip_ws();
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing an object"));
    char c = text_[pos_];
    if (c == '}') {
        ++pos_;
        --depth_;
        first_ = false;
        return false;
    }
    if (first_) {
        first_ = false;
    } else {
        if (c != ',') return std::unexpected(error_at_next("expected `,` or `}`"));
        ++pos_;
        skip_ws();
        if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing an object"));
        c = text_[pos_];
        if (c == '}') return std::unexpected(error_at_next("trailing comma"));
    }
    // Object keys must be strings, so a bare word or a number in key position is refused at that
    // byte.
    if (c != '"') return std::unexpected(error_at_next("key must be a string"));
    auto k = read_str();
    if (!k) return std::unexpected(std::move(k.error()));
    key = *k;
    return true;
}

Status Reader::colon() {
    skip_ws();
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing an object"));
    if (text_[pos_] != ':') return std::unexpected(error_at_next("expected `:`"));
    ++pos_;
    return {};
}

// Closes an object after its single member, as in the {"name": value} variant form. Anything other
// than } is an error at that byte.
Status Reader::close_single_member_object() {
    skip_ws();
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing an object"));
    if (text_[pos_] != '}') return std::unexpected(error_at_next("expected value"));
    ++pos_;
    --depth_;
    first_ = false;
    return {};
}

// Only whitespace may follow the last value.
Status Reader::finish() {
    skip_ws();
    if (pos_ < text_.size()) return std::unexpected(error_at_next("trailing characters"));
    return {};
}

// ------------------------------------------------------------------ reader: whole values

Value::~Value() {
    // Destroys nested values without recursion. Children are moved into a flat list, and each is
    // emptied before it is destroyed, so destructor depth does not grow with nesting. Values with
    // no children return at once.
    if (items.empty() && members.empty()) return;
    try {
        std::vector<Value> pending;
        const auto adopt = [&](Value& v) {
            for (Value& item : v.items) pending.push_back(std::move(item));
            for (Member& member : v.members) pending.push_back(std::move(member.value));
            v.items.clear();
            v.members.clear();
        };
        adopt(*this);
        while (!pending.empty()) {
            Value next = std::move(pending.back());
            pending.pop_back();
            adopt(next);  // `next` then ends childless
        }
    } catch (const std::bad_alloc&) {
        // No memory for the list: what is left goes the recursive way.
    }
}

// Reads the scalar that starts here, into `slot` unless it is null (skipping).
Status Reader::read_scalar(Value* slot) {
    switch (peek()) {
        // A null leaves the slot as it is.
        case Token::Null: return scan_literal("null");
        case Token::True:
        case Token::False: {
            auto b = read_bool();
            if (!b) return std::unexpected(std::move(b.error()));
            if (slot) {
                slot->kind = Value::Kind::Bool;
                slot->boolean = *b;
            }
            return {};
        }
        case Token::Number: {
            auto x = read_f64();
            if (!x) return std::unexpected(std::move(x.error()));
            if (slot) {
                slot->kind = Value::Kind::Number;
                slot->number = *x;
            }
            return {};
        }
        case Token::String: {
            auto text = read_str();
            if (!text) return std::unexpected(std::move(text.error()));
            if (slot) {
                slot->kind = Value::Kind::String;
                slot->text.assign(*text);
            }
            return {};
        }
        case Token::End: return std::unexpected(error("EOF while parsing a value"));
        case Token::Array:
        case Token::Object:
        // Containers are opened by walk_value, so one reaching this point is reported as an error.
        case Token::Other: break;
    }
    return std::unexpected(error_at_next("expected value"));
}

// Reads a whole value, kept or only checked. The containers still open wait on a heap
// stack, so a value of any depth costs no machine stack; a slot pointer stays valid
// because only the innermost open container grows.
Result<Value> Reader::walk_value(bool keep) {
    struct Open {
        Value* value;  // null when skipping
        bool array;
    };
    std::vector<Open> open;
    Value root;
    // Starts one value. A scalar is read at once, while a container is opened and pushed so that
    // the loop reads its members.
    const auto start = [&](Value* slot) -> Status {
        const Token t = peek();
        if (t != Token::Array && t != Token::Object) return read_scalar(slot);
        const bool array = t == Token::Array;
        if (auto s = array ? begin_array("a sequence") : begin_object("a map"); !s) return s;
        if (slot) slot->kind = array ? Value::Kind::Array : Value::Kind::Object;
        open.push_back({slot, array});
        return {};
    };
    if (auto s = start(keep ? &root : nullptr); !s) return std::unexpected(std::move(s.error()));
    while (!open.empty()) {
        // Copied rather than referenced, because start() below may push onto open and move its
        // storage.
        const Open top = open.back();
        Value* slot = nullptr;
        if (top.array) {
            auto more = next_element();
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) {
                open.pop_back();
                continue;
            }
            if (top.value) slot = &top.value->items.emplace_back();
        } else {
            std::string_view key;
            auto more = next_key(key);
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) {
                open.pop_back();
                continue;
            }
            // The key view may point into scratch_, which the value's own strings overwrite, so
            // the key is copied first.
            if (top.value) slot = &top.value->members.emplace_back(Value::Member{std::string(key), {}}).value;
            if (auto s = colon(); !s) return std::unexpected(std::move(s.error()));
        }
        if (auto s = start(slot); !s) return std::unexpected(std::move(s.error()));
    }
    return root;
}

Result<Value> Reader::read_value() { return walk_value(true); }

// Walks the value without slots, so its syntax and depth are fully checked but nothing is stored.
Status Reader::skip_value() {
    auto v = walk_value(false);
    if (!v) return std::unexpected(std::move(v.error()));
    return {};
}

// Consumes the token it describes; for containers only the opening bracket is consumed. The
// position afterwards is past that token.
Result<std::string> Reader::describe_next() {
    switch (peek()) {
        case Token::Null:
            if (auto s = scan_literal("null"); !s) return std::unexpected(std::move(s.error()));
            return std::string("null");
        case Token::True:
        case Token::False: {
            auto b = read_bool();
            if (!b) return std::unexpected(std::move(b.error()));
            return std::string(*b ? "boolean `true`" : "boolean `false`");
        }
        case Token::Number: {
            auto t = scan_number();
            if (!t) return std::unexpected(std::move(t.error()));
            auto x = number_value(*t);
            if (!x) return std::unexpected(std::move(x.error()));
            return describe_number(*t, *x);
        }
        case Token::String: {
            auto s = read_str();
            if (!s) return std::unexpected(std::move(s.error()));
            return "string " + format::debug_quoted(*s);
        }
        case Token::Array: ++pos_; return std::string("sequence");
        case Token::Object: ++pos_; return std::string("map");
        case Token::End: return std::unexpected(error("EOF while parsing a value"));
        case Token::Other: break;
    }
    return std::unexpected(error_at_next("expected value"));
}

// If the next token is itself malformed, that parse error is returned instead of the type error.
Error Reader::invalid_type(std::string_view expecting) {
    auto found = describe_next();
    if (!found) return std::move(found.error());
    return error(fmt::format("invalid type: {}, expected {}", *found, expecting));
}

// ------------------------------------------------------------------ typed helpers

Result<VariantStart> begin_variant(Reader& r, std::span<const VariantShape> variants) {
    // Accepts a variant either as a bare string, which only unit variants may use, or as a
    // one-member object {"name": value}. For the object form, this reads the name and the colon,
    // and for unit variants also the null. The remaining value and the closing } are left to the
    // caller. The second field is true for the bare-string form.
    const Token t = r.peek();
    if (t == Token::String) {
        auto name = r.read_str();
        if (!name) return std::unexpected(std::move(name.error()));
        const std::size_t i = detail::find_variant(variants, *name);
        if (i == detail::kNotFound) return std::unexpected(r.error(detail::unknown_variant(*name, variants)));
        if (variants[i].form != VariantForm::Unit)
            return std::unexpected(r.error(detail::unit_variant_misuse(variants[i].form)));
        return VariantStart{i, true};
    }
    // Only a string or an object may start a variant. The object is then entered directly, since
    // peek() has already seen its brace.
    if (t != Token::Object)
        return std::unexpected(r.error_at_next(t == Token::End ? "EOF while parsing a value" : "expected value"));
    if (auto s = r.enter_object(); !s) return std::unexpected(std::move(s.error()));
    if (r.peek() != Token::String) return std::unexpected(r.invalid_type("variant identifier"));
    auto name = r.read_str();
    if (!name) return std::unexpected(std::move(name.error()));
    const std::size_t i = detail::find_variant(variants, *name);
    if (i == detail::kNotFound) return std::unexpected(r.error(detail::unknown_variant(*name, variants)));
    if (auto s = r.colon(); !s) return std::unexpected(std::move(s.error()));
    if (variants[i].form == VariantForm::Unit) {
        if (auto s = r.read_unit(); !s) return std::unexpected(std::move(s.error()));
    }
    return VariantStart{i, false};
}

// One name gives `a`, two give `a` or `b`, and more give one of `a`, `b`, `c`.
std::string name_list(std::span<const std::string_view> names) {
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

namespace detail {

// Linear search where the first match wins, returning kNotFound when the name is absent.
// find_variant below does the same over variant names.
std::size_t find_name(std::span<const std::string_view> names, std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
    return kNotFound;
}

std::size_t find_variant(std::span<const VariantShape> variants, std::string_view name) {
    for (std::size_t i = 0; i < variants.size(); ++i)
        if (variants[i].name == name) return i;
    return kNotFound;
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> fields) {
    if (fields.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
    return fmt::format("unknown field `{}`, expected {}", key, name_list(fields));
}

std::string unknown_variant(std::string_view name, std::span<const VariantShape> variants) {
    if (variants.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
    std::vector<std::string_view> names;
    names.reserve(variants.size());
    for (const auto& v : variants) names.push_back(v.name);
    return fmt::format("unknown variant `{}`, expected {}", name, name_list(names));
}

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string invalid_length(std::size_t found, std::string_view expecting) {
    return fmt::format("invalid length {}, expected {}", found, expecting);
}

// Builds the message for a variant given as a bare string when its form needs a value.
std::string unit_variant_misuse(VariantForm form) {
    switch (form) {
        case VariantForm::Newtype: return "invalid type: unit variant, expected newtype variant";
        case VariantForm::Tuple: return "invalid type: unit variant, expected tuple variant";
        case VariantForm::Struct: return "invalid type: unit variant, expected struct variant";
        case VariantForm::Unit: break;
    }
    return "invalid type: unit variant, expected unit variant";
}

// Adds the plural s except for exactly one element: 1 element, 0 elements, 2 elements.
std::string with_elements(std::string_view name, std::size_t n) {
    return fmt::format("{} with {} element{}", name, n, n == 1 ? "" : "s");
}

}  // namespace detail

}  // namespace vornak::json
