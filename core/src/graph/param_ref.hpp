// Checks that every parameter name a model uses is declared once and before the
// prior that uses it, and words the failure so the user can fix it (with a
// nearest-name suggestion for typos).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vornak {

// One use of a parameter name.
struct ParamReference {
    std::optional<std::uint64_t> declaration_index;  // the referring prior; none for likelihood references
    std::string name;                                // the referenced name
    std::string referrer;                            // where the reference stands, for messages
};

namespace param_ref_error {
struct Unknown {
    std::string name;
    std::string referrer;
    std::vector<std::string> declared;  // declaration order
    std::optional<std::string> suggestion;
};
struct ForwardReference {
    std::string name;
    std::string referrer;
    std::uint64_t declared_index = 0;   // where `name` is declared
    std::uint64_t referrer_index = 0;   // the prior that refers to it
};
struct Duplicate {
    std::string name;
    std::uint64_t first_index = 0;
    std::uint64_t repeat_index = 0;
};
}  // namespace param_ref_error

// A failed reference check; `message()` is the text the user sees.
struct ParamRefError {
    using Unknown = param_ref_error::Unknown;
    using ForwardReference = param_ref_error::ForwardReference;
    using Duplicate = param_ref_error::Duplicate;
    enum class Kind : std::uint8_t { Unknown, ForwardReference, Duplicate };

    std::variant<Unknown, ForwardReference, Duplicate> detail;

    Kind kind() const { return static_cast<Kind>(detail.index()); }
    std::string message() const;
};

namespace param_ref {

// Duplicated declarations first, then each reference in order; the first failure wins.
std::expected<void, ParamRefError> validate_param_references(std::span<const std::string> declared,
                                                             std::span<const ParamReference> references);

// Unit-cost edit distance over Unicode code points of UTF-8 text (a byte that does
// not start a valid sequence counts as one character).
std::size_t levenshtein(std::string_view a, std::string_view b);

}  // namespace param_ref
}  // namespace vornak
