// The Bayesian seasonal local-level model from Python: a random-walk level plus a
// sum-to-zero dummy seasonal of a given period, observed with Gaussian noise,
// inverse-gamma priors on the level, seasonal and observation variances. Classes
// BayesianSeasonalLocalLevel, BayesianSeasonalLocalLevelFit and BayesianSeasonalForecast.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "conjugate/bayesian_seasonal.hpp"
#include "forecasting/state_family.hpp"

namespace vornak::bindings::seasonal {

namespace py = pybind11;

// The model: its core configuration (one cycle of initial effects, the period, the
// initial level and variances, three priors), checked when the model was made by
// building its state-space form; the schedule fields stay unused.
struct PyBayesianSeasonalLocalLevel {
    SeasonalLocalLevelConfig config;

    // The configuration of a batch cell of this model: the stored one with the batch's
    // schedule and seed 0, the runner deriving each cell's seed.
    SeasonalLocalLevelConfig batch_config(std::uint64_t chains, std::uint64_t draws, std::uint64_t warmup,
                                          std::uint64_t thin) const {
        return state_family::with_schedule(config, {chains, draws, warmup, thin, 0});
    }
};

struct SeasonalFamily {
    using Config = SeasonalLocalLevelConfig;
    using Posterior = SeasonalLocalLevelPosterior;
    using Draw = SeasonalLocalLevelPosteriorDraw;
    using Paths = SeasonalPosteriorPredictiveForecast;
    using Model = PyBayesianSeasonalLocalLevel;

    static constexpr const char* kModelName = "BayesianSeasonalLocalLevel";
    static constexpr const char* kModelDoc =
        "BayesianSeasonalLocalLevel(period, level_variance_prior, seasonal_variance_prior, "
        "observation_variance_prior, initial_level=0.0, initial_seasonal_effects=None, "
        "initial_level_variance=100.0, initial_seasonal_variance=10.0)\n--\n\n"
        "Bayesian structural seasonal local-level model using conjugate Gibbs/FFBS.";
    static constexpr const char* kFitName = "BayesianSeasonalLocalLevelFit";
    static constexpr const char* kForecastName = "BayesianSeasonalForecast";
    static constexpr std::string_view kCoverage =
        "variance parameters and all terminal seasonal state coordinates; historical states are not retained";
    static constexpr const char* kToArvizText = "";

    static constexpr std::array kFitCounts = {state_family::FitCount::period, state_family::FitCount::time,
                                              state_family::FitCount::observed};
    static constexpr std::array<state_family::Variance<Draw>, 3> kVariances = {{
        {"level_variance", "level_sd", [](const Draw& d) { return d.level_variance; }},
        {"seasonal_variance", "seasonal_sd", [](const Draw& d) { return d.seasonal_variance; }},
        {"observation_variance", "observation_sd", [](const Draw& d) { return d.observation_variance; }},
    }};
    // The terminal state holds the level, the current effect and the earlier effects;
    // the dictionary keeps the first two (the diagnostics report all of them).
    static constexpr std::array<state_family::Terminal<Draw>, 2> kTerminals = {{
        {"terminal_level", [](const Draw& d) { return d.terminal_state[0]; }},
        {"terminal_seasonal", [](const Draw& d) { return d.terminal_state[1]; }},
    }};
    static constexpr std::array<state_family::PathSet<Paths>, 4> kPaths = {{
        {"level", &Paths::level, &Paths::level_means, &Paths::level_quantiles},
        {"seasonal", &Paths::seasonal, &Paths::seasonal_means, &Paths::seasonal_quantiles},
        {"observation", &Paths::observation, &Paths::observation_means, &Paths::observation_quantiles, "interval"},
        {"cumulative_observation", &Paths::cumulative_observation, &Paths::cumulative_observation_means,
         &Paths::cumulative_observation_quantiles, "cumulative_interval"},
    }};

    static std::expected<Posterior, BayesianForecastError> fit(std::span<const double> observations,
                                                               const Config& config) {
        return bayesian_seasonal::fit_bayesian_seasonal_local_level(observations, config);
    }

    static void define_getters(py::class_<Model>& cls);
    static void define_constructor(py::class_<Model>& cls);
    static std::string repr(const Model& model);
};

using PyBayesianSeasonalLocalLevelFit = state_family::Fit<SeasonalFamily>;
using PyBayesianSeasonalForecast = state_family::Forecast<SeasonalFamily>;

// BayesianSeasonalLocalLevel, BayesianSeasonalLocalLevelFit, BayesianSeasonalForecast.
void register_module(py::module_& m);

}  // namespace vornak::bindings::seasonal
