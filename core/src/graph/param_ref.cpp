/*
 * Checks parameter declarations and the references to them, and turns the first failure into
 * user-facing text. `validate_param_references` maps each name to its first declaration index,
 * reporting any repeat at once. It then resolves each reference against that map. An unknown name
 * carries the declared list and a nearest-name suggestion from a code-point edit distance; a prior
 * referring to a declaration at or after its own index is a forward reference.
 * `ParamRefError::message` words whichever variant alternative was produced.
 */
#include "graph/param_ref.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "base/edit_distance.hpp"
#include "base/unicode.hpp"

namespace vornak {

namespace {

// Code points of UTF-8 text. A malformed byte becomes one character of its own,
// mapped into the surrogate range so it never equals a valid code point.
std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    // Code points never outnumber bytes, so the byte count is an upper bound.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const unicode::Decoded d = unicode::decode(text, i);
        if (d.length == 0) {
            // Each malformed byte advances one position, so decoding resumes at the next byte;
            // byte 0xFF becomes 0xDCFF.
            out.push_back(0xDC00u + static_cast<unsigned char>(text[i]));
            i += 1;
        } else {
            out.push_back(d.code_point);
            i += d.length;
        }
    }
    return out;
}

std::string join(const std::vector<std::string>& names) { return fmt::format("{}", fmt::join(names, ", ")); }

// Nearest declared name within the typo threshold; the earliest wins ties.
std::optional<std::string> suggest(std::string_view unknown, std::span<const std::string> declared) {
    // The threshold is counted in code points: n = 2 gives 1, n = 9 gives 3, and n = 30 stays
    // capped at 3.
    const std::size_t n = code_points(unknown).size();
    const std::size_t threshold = std::min<std::size_t>(3, std::max<std::size_t>(1, n / 3));
    std::optional<std::string> best;
    // Starting one past the threshold admits only names within it. The strict comparison keeps the
    // earliest name among equal distances.
    std::size_t best_distance = threshold + 1;
    for (const std::string& name : declared) {
        const std::size_t d = param_ref::levenshtein(unknown, name);
        if (d < best_distance) {
            best_distance = d;
            best = name;
        }
    }
    return best;
}

}  // namespace

std::string ParamRefError::message() const {
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, Unknown>) {
                std::string out = fmt::format("unknown parameter '{}' referenced by {}.", e.name, e.referrer);
                if (e.suggestion) out += fmt::format(" Did you mean '{}'?", *e.suggestion);
                // An empty declared list gets its own sentence instead of an empty bracket list.
                if (e.declared.empty()) out += " This model declares no parameters.";
                else out += fmt::format(" Declared parameters: [{}]", join(e.declared));
                return out;
            } else if constexpr (std::is_same_v<T, ForwardReference>) {
                return fmt::format(
                    "parameter '{}' is referenced by {} but is declared later (declaration #{} references "
                    "declaration #{}). Declare '{}' before the prior that uses it.",
                    e.name, e.referrer, e.referrer_index, e.declared_index, e.name);
            } else {
                return fmt::format(
                    "parameter '{}' is declared twice (declarations #{} and #{}); references to it would be "
                    "ambiguous.",
                    e.name, e.first_index, e.repeat_index);
            }
        },
        detail);
}

namespace param_ref {

std::expected<void, ParamRefError> validate_param_references(std::span<const std::string> declared,
                                                             std::span<const ParamReference> references) {
    // First index of every name; a name met again is the duplicate to report.
    std::unordered_map<std::string_view, std::uint64_t> first_index;
    first_index.reserve(declared.size());
    for (std::size_t i = 0; i < declared.size(); ++i) {
        const auto [it, inserted] = first_index.emplace(declared[i], i);
        // `it->second` is the first index and `i` the repeat, matching the Duplicate fields.
        if (!inserted) return std::unexpected(ParamRefError{ParamRefError::Duplicate{declared[i], it->second, i}});
    }
    for (const ParamReference& ref : references) {
        const auto found = first_index.find(ref.name);
        if (found == first_index.end()) {
            return std::unexpected(ParamRefError{ParamRefError::Unknown{
                ref.name, ref.referrer, std::vector<std::string>(declared.begin(), declared.end()),
                suggest(ref.name, declared)}});
        }
        const std::uint64_t index = found->second;
        // Likelihood references carry no index and are never forward. The >= makes a prior that
        // refers to its own declaration (index 2 referenced by prior 2) a forward reference.
        if (ref.declaration_index && index >= *ref.declaration_index) {
            return std::unexpected(ParamRefError{
                ParamRefError::ForwardReference{ref.name, ref.referrer, index, *ref.declaration_index}});
        }
    }
    return {};
}

std::size_t levenshtein(std::string_view a, std::string_view b) {
    // Comparing code points makes a multi-byte character cost one edit, not one per byte.
    return levenshtein_distance(code_points(a), code_points(b));
}

}  // namespace param_ref
}  // namespace vornak
