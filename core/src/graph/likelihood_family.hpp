// The six observation families a likelihood can name, and one table of what each
// family is: its name, which observed values it accepts, whether it counts, and
// which dispersion it needs. Compile, dataset binding and the evaluator all read
// the table, so a family's rules are written once.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/numerics.hpp"

namespace vornak {

// The code is the family's identity everywhere (graph nodes, specifications, JSON,
// binding checks); codes are dense from 0.
enum class LikelihoodFamily : std::uint8_t {
    Normal = 0,
    BernoulliLogit = 1,
    PoissonLog = 2,
    ExponentialLog = 3,
    LogNormal = 4,
    NegativeBinomialLog = 5,
};

inline constexpr int kLikelihoodFamilyCount = 6;

// The observed values a family accepts; -0 counts as 0 everywhere.
enum class FamilySupport : std::uint8_t {
    Finite,       // every finite value
    Binary,       // exactly 0 or 1
    Count,        // finite, integral, not negative
    NonNegative,  // finite, not negative
    Positive,     // finite, greater than 0
};

inline bool in_support(FamilySupport support, double v) {
    switch (support) {
        case FamilySupport::Finite: return std::isfinite(v);
        case FamilySupport::Binary: return v == 0.0 || v == 1.0;
        case FamilySupport::Count: return numerics::is_count(v);
        case FamilySupport::NonNegative: return std::isfinite(v) && v >= 0.0;
        case FamilySupport::Positive: return std::isfinite(v) && v > 0.0;
    }
    return false;
}

struct FamilyTraits {
    LikelihoodFamily code;
    std::string_view name;   // the family's name in model-specification JSON
    std::string_view label;  // the family as messages about its observed values name it
    FamilySupport support;   // the observed values y the log density accepts
    // The support as the compiler's message words it ("requires {} observed values");
    // empty where the compiler leaves the values to the binding check (Normal), which
    // compile's final shape check runs over the compile-time data with its own wording.
    std::string_view compile_requirement;
    // The same support as the binding check words it.
    std::string_view binding_requirement;
    bool count;                   // y is a whole number and the log mass carries -ln y!
    std::string_view dispersion;  // "sigma" (standard deviation), "alpha" (NB dispersion), or empty: none used
};

inline constexpr std::array<FamilyTraits, kLikelihoodFamilyCount> kFamilyTraits{{
    {LikelihoodFamily::Normal, "Normal", "Normal", FamilySupport::Finite, "", "finite", false, "sigma"},
    {LikelihoodFamily::BernoulliLogit, "BernoulliLogit", "Bernoulli-logit", FamilySupport::Binary, "binary",
     "binary (0 or 1)", false, ""},
    {LikelihoodFamily::PoissonLog, "PoissonLog", "Poisson-log", FamilySupport::Count, "non-negative integer",
     "non-negative integers", true, ""},
    {LikelihoodFamily::ExponentialLog, "ExponentialLog", "Exponential", FamilySupport::NonNegative, "non-negative",
     "non-negative", false, ""},
    {LikelihoodFamily::LogNormal, "LogNormal", "LogNormal", FamilySupport::Positive, "strictly positive",
     "strictly positive", false, "sigma"},
    {LikelihoodFamily::NegativeBinomialLog, "NegativeBinomialLog", "NegativeBinomial", FamilySupport::Count,
     "non-negative integer", "non-negative integers", true, "alpha"},
}};

// The code indexes the table.
static_assert([] {
    for (std::size_t i = 0; i < kFamilyTraits.size(); ++i)
        if (static_cast<std::size_t>(kFamilyTraits[i].code) != i) return false;
    return true;
}());

constexpr const FamilyTraits& family_traits(LikelihoodFamily f) {
    return kFamilyTraits[static_cast<std::size_t>(f)];
}

constexpr std::string_view family_name(LikelihoodFamily f) { return family_traits(f).name; }

// Families whose likelihood needs a dispersion (sigma or alpha).
constexpr bool family_needs_dispersion(LikelihoodFamily f) { return !family_traits(f).dispersion.empty(); }

// Whether y lies in the family's support.
inline bool family_accepts(LikelihoodFamily f, double y) { return in_support(family_traits(f).support, y); }

}  // namespace vornak
