// The dynamic GLM's fit: chains of block elliptical slice updates over the whitened
// vector z, each retained z decoded into coefficients and state paths, and the
// posterior they make with its checks.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dynamic_glm/config.hpp"
#include "forecast/common.hpp"

namespace vornak {

struct DynamicGlmPosterior {
    DynamicGlmConfig config;                           // a copy of the configuration fitted
    std::vector<std::vector<DynamicGlmDraw>> chains;   // per chain, its retained draws in iteration order
    std::uint64_t groups = 0;                          // G
    std::uint64_t time_count = 0;                      // T
    std::uint64_t features = 0;                        // F
    std::vector<std::uint64_t> likelihood_evaluations; // per chain, warm-up included
    std::uint64_t observed_count = 0;                  // non-missing training cells

    // The configuration, the dimensions and size, the draw counts, then each draw's
    // shapes and values in chain and draw order, with the exact equalities that zero
    // scales imply.
    std::expected<void, BayesianForecastError> validate() const;

    friend bool operator==(const DynamicGlmPosterior&, const DynamicGlmPosterior&) = default;
};

namespace dynamic_glm {

// The stream of the fit's chains.
inline constexpr std::uint64_t fit_tag = seeding::tag("FIT_DGLM");

// Fits the model to y ([G][T], NaN for a missing cell), with optional exog
// ([G][T][F]) and exposure ([G][T], count families). Chains run in parallel on the
// caller's pool; a failed fit reports the lowest-numbered failing chain's error.
std::expected<DynamicGlmPosterior, BayesianForecastError> fit_dynamic_glm(Panel y, const std::optional<FeaturePanel>& exog,
                                                                          const std::optional<Panel>& exposure,
                                                                          const DynamicGlmConfig& config);

}  // namespace dynamic_glm

}  // namespace vornak
