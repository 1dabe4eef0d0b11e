// The hurdle log-normal model from Python, for sparse nonnegative amounts: each period
// pays with a Beta-distributed probability, and a paid amount is log-normal around a
// local level on the log scale. Classes BayesianHurdleLogNormal,
// BayesianHurdleLogNormalFit and BayesianHurdleLogNormalForecast, and the function
// hurdle_lognormal_logp.
#pragma once

#include <pybind11/pybind11.h>

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "conjugate/hurdle.hpp"
#include "forecasting/support.hpp"

namespace vornak::bindings::hurdle {

namespace py = pybind11;

// The model: its core configuration with the default schedule (4 chains, 1000 draws,
// 500 warm-up, thinning 1, seed 42), checked when the model was made. A fit or batch
// cell copies it with its own schedule; the stored one never changes.
struct PyHurdleLogNormal {
    HurdleLogNormalConfig config;
};

// A fitted hurdle model: the posterior, the training series as converted (NaN kept)
// and the configuration of the fit, its schedule included.
class PyHurdleFit final : public forecast_support::ForecastFit {
public:
    PyHurdleFit(HurdleLogNormalPosterior posterior, std::vector<double> observations, HurdleLogNormalConfig config)
        : posterior_(std::move(posterior)), observations_(std::move(observations)), config_(config) {}

    const HurdleLogNormalPosterior& core() const { return posterior_; }
    std::span<const double> observations() const { return observations_; }
    const HurdleLogNormalConfig& config() const { return config_; }
    // Some amount was positive, so the severity draws were informed by data.
    bool severity_informed_by_data() const { return posterior_.positive_count > 0; }

    std::string_view sampler() const override;
    std::string_view coverage() const override;
    DiagnosticsReport report() const override;
    forecast_support::FitShape shape() const override;
    py::dict posterior() const override;
    std::string summary_line() const override;

private:
    HurdleLogNormalPosterior posterior_;
    std::vector<double> observations_;
    HurdleLogNormalConfig config_;
};

// The expected-value, positive-mean and observation paths of a forecast.
struct PyHurdleForecast {
    HurdleLogNormalForecast paths;
};

// BayesianHurdleLogNormal, BayesianHurdleLogNormalFit, BayesianHurdleLogNormalForecast,
// then the function hurdle_lognormal_logp.
void register_module(py::module_& m);

}  // namespace vornak::bindings::hurdle
