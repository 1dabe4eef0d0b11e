// The dynamic GLM's fit: chains of block elliptical slice updates over the whitened
// vector z, each retained z decoded into coefficients and state paths, and the
// posterior they make with its checks. Its forecasts are in dynamic_glm/forecast.hpp,
// its artifact in dynamic_glm/artifact.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dynamic_glm/config.hpp"
#include "forecast/common.hpp"
#include "sampler/diagnostics.hpp"
#include "sampler/sampler.hpp"

namespace vornak {

struct DynamicGlmForecast;
namespace dynamic_glm {
struct Artifact;
}  // namespace dynamic_glm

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

    // Named parameters (dynamic_glm/forecast.cpp). Per component: "population_beta[c,k]"
    // for each k, then per group "beta[c,g,k]" for each k and "terminal_state[c,g]".
    std::vector<std::string> parameter_names() const;
    // [chain][draw][parameter] in the order of the names; a terminal state is the last
    // value of its state path.
    ChainDraws parameter_samples() const;
    DiagnosticsReport diagnostics() const;

    // Posterior-predictive panels of `steps` steps from the end of the training times
    // (dynamic_glm/forecast.hpp defines the result), streams tagged "FCSTDGLM"; exog
    // [G][steps][F] is required when F > 0, exposure [G][steps] only for counts.
    std::expected<DynamicGlmForecast, BayesianForecastError> forecast(
        std::uint64_t steps, const std::optional<dynamic_glm::FeaturePanel>& exog,
        const std::optional<dynamic_glm::Panel>& exposure, std::uint64_t seed) const;
    // The same under any stream tag; chain c is seeded by chain_seed(seed, tag, c).
    std::expected<DynamicGlmForecast, BayesianForecastError> forecast_in_domain(
        std::uint64_t steps, const std::optional<dynamic_glm::FeaturePanel>& exog,
        const std::optional<dynamic_glm::Panel>& exposure, std::uint64_t seed, std::uint64_t tag) const;

    // The artifact text of this posterior and its training observations ([G][T], NaN
    // for a missing cell) (dynamic_glm/artifact.cpp); nothing is written unless both
    // pass their checks.
    std::expected<std::string, BayesianForecastError> to_json(dynamic_glm::Panel observations) const;
    // A posterior and its observations read back from an artifact, checked as written.
    static std::expected<dynamic_glm::Artifact, BayesianForecastError> from_json(std::string_view text);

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
