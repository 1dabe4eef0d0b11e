// The Bayesian local-linear-trend model from Python: a level drifting by a slope, both
// Gaussian random walks, observed with Gaussian noise, inverse-gamma priors on the
// three variances. Classes BayesianLocalLinearTrend, BayesianLocalLinearTrendFit and
// BayesianTrendForecast.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "conjugate/bayesian_trend.hpp"
#include "forecasting/state_family.hpp"

namespace vornak::bindings::trend {

namespace py = pybind11;

// The model: its core configuration (initial mean, 2 × 2 initial covariance, three
// priors), checked when the model was made; the schedule fields stay unused.
struct PyBayesianLocalLinearTrend {
    LocalLinearTrendConfig config;
};

// Parameter bundle for the state_family::Fit and state_family::Forecast templates instantiated
// below. Its aliases name the core config, posterior, per-draw and forecast types, and its static
// tables tell those templates which fields to expose and under which Python names.
struct TrendFamily {
    using Config = LocalLinearTrendConfig;
    using Posterior = LocalLinearTrendPosterior;
    using Draw = LocalLinearTrendPosteriorDraw;
    using Paths = TrendPosteriorPredictiveForecast;
    using Model = PyBayesianLocalLinearTrend;

    static constexpr const char* kModelName = "BayesianLocalLinearTrend";
    static constexpr const char* kModelDoc =
        "BayesianLocalLinearTrend(level_variance_prior, slope_variance_prior, observation_variance_prior, "
        "initial_level=0.0, initial_slope=0.0, initial_level_variance=100.0, initial_slope_variance=10.0, "
        "initial_level_slope_covariance=0.0)\n--\n\n"
        "Bayesian local-linear-trend model with stochastic level and slope.";
    static constexpr const char* kFitName = "BayesianLocalLinearTrendFit";
    static constexpr const char* kForecastName = "BayesianTrendForecast";
    // Describes what each posterior draw holds: only the final level and slope are kept, not the
    // per-step states of the fitted history.
    static constexpr std::string_view kCoverage =
        "variance parameters, terminal level and slope; historical states are not retained";
    static constexpr const char* kToArvizText = "";

    static constexpr std::array kFitCounts = {state_family::FitCount::time, state_family::FitCount::observed};
    // One entry per variance in a draw, in the order level, slope, observation. Each gives the
    // variance's name, the name of its standard deviation, and an accessor that reads the variance
    // from a Draw.
    static constexpr std::array<state_family::Variance<Draw>, 3> kVariances = {{
        {"level_variance", "level_sd", [](const Draw& d) { return d.level_variance; }},
        {"slope_variance", "slope_sd", [](const Draw& d) { return d.slope_variance; }},
        {"observation_variance", "observation_sd", [](const Draw& d) { return d.observation_variance; }},
    }};
    // The two end-of-series states that each draw carries, each read by its accessor.
    static constexpr std::array<state_family::Terminal<Draw>, 2> kTerminals = {{
        {"terminal_level", [](const Draw& d) { return d.terminal_level; }},
        {"terminal_slope", [](const Draw& d) { return d.terminal_slope; }},
    }};
    // Each entry ties a forecast quantity to three member pointers of the forecast result (sampled
    // paths, their means, their quantiles) and to the name of its interval. The observation entry
    // uses the plain name "interval".
    static constexpr std::array<state_family::PathSet<Paths>, 3> kPaths = {{
        {"level", &Paths::level, &Paths::level_means, &Paths::level_quantiles, "level_interval"},
        {"slope", &Paths::slope, &Paths::slope_means, &Paths::slope_quantiles, "slope_interval"},
        {"observation", &Paths::observation, &Paths::observation_means, &Paths::observation_quantiles, "interval"},
    }};

    // Passes the observations and config straight to the core fitter. A failure comes back as the
    // BayesianForecastError value; nothing is thrown here.
    static std::expected<Posterior, BayesianForecastError> fit(std::span<const double> observations,
                                                               const Config& config) {
        return bayesian_trend::fit_bayesian_local_linear_trend(observations, config);
    }

    static void define_getters(py::class_<Model>& cls);
    static void define_constructor(py::class_<Model>& cls);
    static std::string repr(const Model& model);
};

using PyBayesianLocalLinearTrendFit = state_family::Fit<TrendFamily>;
using PyBayesianTrendForecast = state_family::Forecast<TrendFamily>;

// BayesianLocalLinearTrend, BayesianLocalLinearTrendFit, BayesianTrendForecast.
void register_module(py::module_& m);

}  // namespace vornak::bindings::trend
