// The Bayesian autoregression from Python: an AR(p) with an intercept observed
// directly, whose normal-inverse-gamma posterior is drawn exactly. Classes
// NormalInverseGammaPrior, BayesianAutoRegression (also BayesianAR), BayesianARFit and
// BayesianARForecast.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "conjugate/bayesian_ar.hpp"
#include "forecasting/support.hpp"

namespace vornak::bindings::ar {

namespace py = pybind11;

// The Python class NormalInverseGammaPrior: checked when it is made.
struct PyNormalInverseGammaPrior {
    bayesian_ar::NormalInverseGammaPrior prior;
};

// The model: the order and its own copy of a prior of order + 1 coefficients.
class PyBayesianAutoRegression {
public:
    PyBayesianAutoRegression(std::uint64_t order, bayesian_ar::NormalInverseGammaPrior prior)
        : order_(order), prior_(std::move(prior)) {}

    std::uint64_t order() const { return order_; }
    const bayesian_ar::NormalInverseGammaPrior& prior() const { return prior_; }

    // The configuration of a batch cell of this model: seed 0, which the batch runner
    // replaces with the cell's own.
    BayesianArConfig batch_config(std::uint64_t chains, std::uint64_t draws) const {
        return BayesianArConfig{prior_, order_, chains, draws, 0};
    }

private:
    std::uint64_t order_;                         // p
    bayesian_ar::NormalInverseGammaPrior prior_;  // p + 1 coefficients
};

// A fitted autoregression: the posterior, the training series as converted and the
// configuration of the fit.
class PyBayesianArFit final : public forecast_support::ForecastFit {
public:
    PyBayesianArFit(BayesianArPosterior posterior, std::vector<double> observations, BayesianArConfig config)
        : posterior_(std::move(posterior)), observations_(std::move(observations)), config_(std::move(config)) {}

    const BayesianArPosterior& core() const { return posterior_; }
    std::span<const double> observations() const { return observations_; }
    const BayesianArConfig& config() const { return config_; }

    std::string_view sampler() const override;
    std::string_view coverage() const override;
    DiagnosticsReport report() const override;
    forecast_support::FitShape shape() const override;
    py::dict posterior() const override;

private:
    BayesianArPosterior posterior_;
    std::vector<double> observations_;
    BayesianArConfig config_;
};

// The conditional-mean and observation paths of a forecast.
struct PyBayesianArForecast {
    BayesianArForecast paths;
};

// NormalInverseGammaPrior, BayesianAutoRegression, the alias BayesianAR, BayesianARFit,
// BayesianARForecast.
void register_module(py::module_& m);

}  // namespace vornak::bindings::ar
