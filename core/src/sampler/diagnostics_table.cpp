// The fixed-width summary table of a diagnostics report: header, nine columns between
// two rules, the sampler line and convergence warnings. Widths count Unicode scalar
// values, so names in any script line up.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "sampler/diagnostics.hpp"

namespace vornak {

namespace {

// The name column plus eight statistics; rule() adds kColumns - 1 separating spaces to the summed
// widths, so this count has to match kHeaders, kMinimumWidths and every row from cells().
constexpr std::size_t kColumns = 9;
// display_names abbreviates only when at least one name is longer than this, and then every longer
// name is cut to exactly this many characters.
constexpr std::size_t kMaxNameChars = 48;
const std::array<std::string, kColumns> kHeaders{"Parameter", "mean",     "std",   "hdi_3%",   "hdi_97%",
                                                 "ess_bulk",  "ess_tail", "r_hat", "mcse_mean"};
// Per-column floors in header order; a column grows past its floor when its header or any of its
// cells has more characters.
constexpr std::array<std::size_t, kColumns> kMinimumWidths{12, 8, 8, 10, 10, 10, 10, 8, 10};

// UTF-8 continuation bytes have the form 10xxxxxx, so keeping the top two bits and comparing with
// 0x80 picks them out; every other byte starts a character.
bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0u) == 0x80u; }

// Characters of UTF-8 text: bytes that start a sequence.
std::size_t char_count(std::string_view text) {
    // Counts lead bytes only, so "é" (two bytes) and "…" (three bytes) each count as one
    // character, which keeps padding aligned for non-ASCII names.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char b) { return !is_continuation(b); }));
}

// Byte offset where character `index` starts (the text's size past the last one).
std::size_t char_offset(std::string_view text, std::size_t index) {
    // Walks the lead bytes and stops at the index-th one; for "aéb", where é takes two bytes,
    // index 2 gives byte offset 3, and an index past the last character gives the size.
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_continuation(text[i])) continue;
        if (seen++ == index) return i;
    }
    return text.size();
}

std::string non_finite(double value) {
    if (std::isnan(value)) return "NaN";
    // Reached only for non-finite values, so anything that is neither NaN nor positive is negative
    // infinity.
    return value > 0 ? "inf" : "-inf";
}

// Fixed point through printf: ties round to even on the binary value, as users'
// other tools print the same numbers.
std::string fixed(double value, int decimals) {
    // Non-finite values skip printf, so the table spells them "NaN", "inf" and "-inf" itself.
    if (!std::isfinite(value)) return non_finite(value);
    // Room for %f of the largest finite double, whose integer part has 309 digits, plus sign,
    // point and the at most six decimals used in this file.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

// Whole numbers for the two ESS columns; any non-finite ESS, infinities included, is shown as
// "NaN".
std::string whole(double value) { return std::isfinite(value) ? fixed(value, 0) : "NaN"; }

// Cells in kHeaders order: four decimals for mean, std, both HDI ends and R-hat, none for the ESS
// columns, six for the Monte Carlo standard error.
std::vector<std::string> cells(const ParamDiagnostics& p, std::string name) {
    return {std::move(name),    fixed(p.mean, 4),  fixed(p.std, 4),   fixed(p.hdi_3, 4),     fixed(p.hdi_97, 4),
            whole(p.ess_bulk), whole(p.ess_tail), fixed(p.r_hat, 4), fixed(p.mcse_mean, 6)};
}

std::string rule(std::span<const std::size_t> widths) {
    // Summed widths plus one space between neighbouring columns; with the minimum widths alone
    // that is 86 + 8 = 94 characters, the length of a rendered row.
    const std::size_t n = std::accumulate(widths.begin(), widths.end(), std::size_t{0}) + kColumns - 1;
    std::string out;
    // Each "─" takes three bytes in UTF-8.
    out.reserve(3 * n);
    for (std::size_t i = 0; i < n; ++i) out += "\u2500";
    return out;
}

// Used when comparing abbreviations, so two names that differ only in trailing spaces count as
// alike.
std::string_view trim_trailing_spaces(std::string_view s) {
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

}  // namespace

namespace diagnostics {

std::string abbreviate(std::string_view name, std::size_t max_chars) {
    // n counts characters, not bytes, so the length test and the cut points agree with char_count.
    const std::size_t n = char_count(name);
    if (n <= max_chars) return std::string(name);
    // With max_chars 48: tail 16, head 31, so head, ellipsis and tail make exactly 48; a
    // 60-character name keeps characters 0 to 30 and 44 to 59.
    const std::size_t tail = max_chars / 3;
    const std::size_t head = max_chars - tail - 1;
    std::string out(name.substr(0, char_offset(name, head)));
    out += "\u2026";
    out += name.substr(char_offset(name, n - tail));
    return out;
}

std::vector<std::string> display_names(std::span<const ParamDiagnostics> params) {
    std::vector<std::string> names;
    for (const auto& p : params) names.push_back(p.name);
    // When every name fits, they come back as they are; otherwise all go through abbreviate, which
    // leaves the short ones unchanged.
    if (std::none_of(names.begin(), names.end(), [](const std::string& s) { return char_count(s) > kMaxNameChars; }))
        return names;
    std::vector<std::string> short_names;
    std::set<std::string_view> seen;
    for (const auto& name : names) {
        short_names.push_back(abbreviate(name, kMaxNameChars));
    }
    // The views in seen point into short_names, which is complete before the first insert and does
    // not grow afterwards, so they stay valid; a single collision returns the whole column to full
    // names.
    for (const auto& s : short_names)
        if (!seen.insert(trim_trailing_spaces(s)).second) return names;  // two would read alike
    return short_names;
}

std::vector<std::size_t> column_widths(std::span<const std::string> headers, std::span<const std::size_t> minimum_widths,
                                       std::span<const std::vector<std::string>> rows) {
    std::vector<std::size_t> widths(headers.size());
    for (std::size_t c = 0; c < headers.size(); ++c) {
        // Every row needs at least as many cells as there are headers; widths are character
        // counts, so multi-byte names do not over-widen a column.
        widths[c] = std::max(minimum_widths[c], char_count(headers[c]));
        for (const auto& row : rows) widths[c] = std::max(widths[c], char_count(row[c]));
    }
    return widths;
}

std::string render_row(std::span<const std::string> cells, std::span<const std::size_t> widths) {
    std::string out;
    for (std::size_t c = 0; c < cells.size(); ++c) {
        // The min keeps the unsigned subtraction at zero when a cell is wider than its width, so
        // an oversized cell is printed whole and pushes the rest of the row right.
        const std::size_t pad = widths[c] - std::min(widths[c], char_count(cells[c]));
        // The first column is left-aligned and the rest right-aligned; width 8 with cell "1.2345"
        // gives the separating space, two pad spaces, then the number.
        if (c > 0) out += ' ';
        if (c > 0) out.append(pad, ' ');
        out += cells[c];
        if (c == 0) out.append(pad, ' ');
    }
    return out;
}

}  // namespace diagnostics

std::string DiagnosticsReport::to_table() const { return to_table_with_sampler(std::nullopt); }

std::string DiagnosticsReport::to_table_with_sampler(std::optional<std::string_view> sampler_line) const {
    // Rows use the display names, while the warnings below read the unabbreviated params.
    const auto names = diagnostics::display_names(params);
    std::vector<std::vector<std::string>> rows;
    rows.reserve(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) rows.push_back(cells(params[i], names[i]));
    // The widths cover the header and every data row, so both rules and all rows have the same
    // character length.
    const auto widths = diagnostics::column_widths(kHeaders, kMinimumWidths, rows);

    std::vector<std::string> lines;
    lines.push_back(fmt::format("{} chains \u00d7 {} draws per chain", chains, draws));
    lines.emplace_back();
    lines.push_back(diagnostics::render_row(kHeaders, widths));
    lines.push_back(rule(widths));
    for (const auto& row : rows) lines.push_back(diagnostics::render_row(row, widths));
    lines.push_back(rule(widths));
    if (sampler_line) {
        lines.emplace_back(*sampler_line);
    } else {
        // An unweighted mean of the per-chain rates; with none given it prints as 0.00.
        const double mean_rate =
            accept_rates.empty() ? 0.0
                                 : std::accumulate(accept_rates.begin(), accept_rates.end(), 0.0) /
                                       static_cast<double>(accept_rates.size());
        lines.push_back(fmt::format("Mean accept rate: {}  \u2502  Divergences: {}", fixed(mean_rate, 2),
                                    total_divergences));
    }
    // The warnings test the values, not the printed cells: an ESS of 399.6 prints as 400.
    if (std::any_of(params.begin(), params.end(), [](const auto& p) { return !std::isfinite(p.r_hat) || p.r_hat > 1.01; }))
        lines.emplace_back("WARNING: Some R-hat values > 1.01; chains may not have converged.");
    if (std::any_of(params.begin(), params.end(), [](const auto& p) { return p.ess_bulk < 400.0 || p.ess_tail < 400.0; }))
        lines.emplace_back("WARNING: Some ESS values < 400; consider increasing draws or tuning.");
    // With the caller's sampler line neither the divergence count nor this warning appears.
    if (!sampler_line && total_divergences > 0)
        lines.push_back(fmt::format("WARNING: {} divergent transitions; results may be unreliable.", total_divergences));
    // Lines are joined by newlines, with none after the last.
    return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace vornak
