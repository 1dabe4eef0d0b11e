// The dynamic GLM artifact: one compact JSON document {version, posterior,
// observations} holding a fitted posterior with its training observations, written
// and read back with every check a fit makes, so another process can restore the fit.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "dynamic_glm/config.hpp"
#include "dynamic_glm/fit.hpp"
#include "forecast/common.hpp"

namespace vornak::dynamic_glm {

inline constexpr std::uint64_t artifact_version = 1;

// A fit as its artifact holds it.
struct Artifact {
    DynamicGlmPosterior posterior;
    std::vector<double> observations;  // [G][T], NaN for a missing cell

    Panel observation_panel() const {
        return Panel{observations, static_cast<std::size_t>(posterior.groups),
                     static_cast<std::size_t>(posterior.time_count)};
    }
};

// Training observations against the posterior they were fitted to: G rows of T values,
// none infinite, as many non-NaN values as the posterior observed, each in the family's
// support. (Exposure is not saved, so the zero-exposure rule is not rechecked.)
std::expected<void, BayesianForecastError> validate_saved_observations(Panel observations,
                                                                       const DynamicGlmPosterior& posterior);

}  // namespace vornak::dynamic_glm
