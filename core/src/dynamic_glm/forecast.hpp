// Posterior-predictive panels of the dynamic GLM: the random-walk states continue
// from the end of the training times, the coefficients stay at their drawn values and
// each family draws one observation per group and step; started from prior
// coefficients and zero states, the same simulation is the prior predictive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "dynamic_glm/config.hpp"
#include "dynamic_glm/fit.hpp"
#include "forecast/common.hpp"

namespace vornak {

// Simulated panels, each array flat in [chain][draw][group][step] order.
struct DynamicGlmForecast {
    std::uint64_t chains = 0;
    std::uint64_t draws = 0;  // per chain
    std::uint64_t groups = 0;
    std::uint64_t steps = 0;
    // Counts: the expected count after exposure; Gaussian: the linear predictor;
    // hurdle: occurrence probability x positive mean.
    std::vector<double> mean_samples;
    std::vector<double> observation_samples;
    std::vector<double> occurrence_samples;     // hurdle only (else empty): the occurrence probability
    std::vector<double> positive_mean_samples;  // hurdle only (else empty): the mean amount given occurrence

    std::size_t index(std::uint64_t chain, std::uint64_t draw, std::uint64_t group, std::uint64_t step) const {
        return static_cast<std::size_t>(((chain * draws + draw) * groups + group) * steps + step);
    }

    friend bool operator==(const DynamicGlmForecast&, const DynamicGlmForecast&) = default;
};

namespace dynamic_glm {

// The streams of posterior forecasts, prior draws and prior forecasts.
inline constexpr std::uint64_t forecast_tag = seeding::tag("FCSTDGLM");
inline constexpr std::uint64_t prior_draws_tag = seeding::tag("PRIRDGLM");
inline constexpr std::uint64_t prior_forecast_tag = seeding::tag("PPFCDGLM");

// The prior predictive of `groups` groups over `steps` steps: per chain and draw, the
// coefficients of one whitened normal vector with zero states (stream "PRIRDGLM"),
// then their forecast under the configuration's seed (stream "PPFCDGLM").
std::expected<DynamicGlmForecast, BayesianForecastError> prior_predictive(const DynamicGlmConfig& config,
                                                                          std::uint64_t groups, std::uint64_t steps,
                                                                          const std::optional<FeaturePanel>& exog,
                                                                          const std::optional<Panel>& exposure);

}  // namespace dynamic_glm

}  // namespace vornak
