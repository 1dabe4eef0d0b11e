// The six observation families a likelihood can name; the code is the family's
// identity everywhere (graph nodes, specifications, JSON, binding checks).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vornak {

enum class LikelihoodFamily : std::uint8_t {
    Normal = 0,
    BernoulliLogit = 1,
    PoissonLog = 2,
    ExponentialLog = 3,
    LogNormal = 4,
    NegativeBinomialLog = 5,
};

inline constexpr int kLikelihoodFamilyCount = 6;

// The family's name in model-specification JSON: the kind's name without prefix.
constexpr std::string_view family_name(LikelihoodFamily f) {
    switch (f) {
        case LikelihoodFamily::Normal: return "Normal";
        case LikelihoodFamily::BernoulliLogit: return "BernoulliLogit";
        case LikelihoodFamily::PoissonLog: return "PoissonLog";
        case LikelihoodFamily::ExponentialLog: return "ExponentialLog";
        case LikelihoodFamily::LogNormal: return "LogNormal";
        case LikelihoodFamily::NegativeBinomialLog: return "NegativeBinomialLog";
    }
    return "";
}

constexpr std::optional<LikelihoodFamily> family_from_name(std::string_view name) {
    for (int i = 0; i < kLikelihoodFamilyCount; ++i) {
        const auto f = static_cast<LikelihoodFamily>(i);
        if (family_name(f) == name) return f;
    }
    return std::nullopt;
}

// Families whose likelihood needs a dispersion (sigma or alpha).
constexpr bool family_needs_dispersion(LikelihoodFamily f) {
    return f == LikelihoodFamily::Normal || f == LikelihoodFamily::LogNormal ||
           f == LikelihoodFamily::NegativeBinomialLog;
}

}  // namespace vornak
