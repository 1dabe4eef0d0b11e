// The Bayesian local-level model from Python: a random-walk level observed with
// Gaussian noise, inverse-gamma priors on both variances, fitted by conjugate Gibbs
// sampling with forward filtering and backward sampling. Classes BayesianLocalLevel,
// BayesianLocalLevelFit and BayesianForecastResult.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "conjugate/bayesian_forecast.hpp"
#include "forecasting/state_family.hpp"

namespace vornak::bindings::local_level {

namespace py = pybind11;

// The model: its core configuration, checked when the model was made; the schedule
// fields stay unused until a fit or batch cell copies it with its own schedule.
struct PyBayesianLocalLevel {
    LocalLevelConfig config;
};

struct LocalLevelFamily {
    using Config = LocalLevelConfig;
    using Posterior = LocalLevelPosterior;
    using Draw = LocalLevelPosteriorDraw;
    using Paths = PosteriorPredictiveForecast;
    using Model = PyBayesianLocalLevel;

    static constexpr const char* kModelName = "BayesianLocalLevel";
    static constexpr const char* kModelDoc =
        "BayesianLocalLevel(process_variance_prior, observation_variance_prior, initial_mean=0.0, "
        "initial_variance=100.0)\n--\n\n"
        "Bayesian scalar Gaussian local-level model fitted with conjugate\n"
        "forward-filtering/backward-sampling Gibbs updates.";
    static constexpr const char* kFitName = "BayesianLocalLevelFit";
    static constexpr const char* kForecastName = "BayesianForecastResult";
    static constexpr std::string_view kCoverage =
        "variance parameters and terminal level; historical states are not retained";
    static constexpr const char* kToArvizText = "Export parameter draws and the fitted observations to ArviZ.";

    static constexpr std::array kFitCounts = {state_family::FitCount::observed, state_family::FitCount::time};
    static constexpr std::array<state_family::Variance<Draw>, 2> kVariances = {{
        {"process_variance", "process_sd", [](const Draw& d) { return d.process_variance; }},
        {"observation_variance", "observation_sd", [](const Draw& d) { return d.observation_variance; }},
    }};
    static constexpr std::array<state_family::Terminal<Draw>, 1> kTerminals = {{
        {"terminal_level", [](const Draw& d) { return d.terminal_level; }},
    }};
    static constexpr std::array<state_family::PathSet<Paths>, 2> kPaths = {{
        {"state", &Paths::level, &Paths::state_means, &Paths::state_quantiles, "state_interval",
         "Equal-tailed pointwise posterior interval for the latent state."},
        {"observation", &Paths::observation, &Paths::observation_means, &Paths::observation_quantiles, "interval",
         "Equal-tailed pointwise posterior-predictive interval for observations."},
    }};

    static std::expected<Posterior, BayesianForecastError> fit(std::span<const double> observations,
                                                               const Config& config) {
        return bayesian_forecast::fit_bayesian_local_level(observations, config);
    }

    static void define_getters(py::class_<Model>& cls);
    static void define_constructor(py::class_<Model>& cls);
    static std::string repr(const Model& model);
};

using PyBayesianLocalLevelFit = state_family::Fit<LocalLevelFamily>;
using PyBayesianForecastResult = state_family::Forecast<LocalLevelFamily>;

// BayesianLocalLevel, BayesianLocalLevelFit, BayesianForecastResult.
void register_module(py::module_& m);

}  // namespace vornak::bindings::local_level
