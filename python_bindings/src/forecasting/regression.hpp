// Dynamic regression from Python: a local-level, local-linear-trend or seasonal state
// plus a static regression on exogenous features. The model classes fit it when their
// `fit` receives exog, and the batch runner builds the same configuration for its
// regression cells; here are the fit itself, the coefficient prior, the fit and
// forecast classes, and the Fourier design of seasonal regressors.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "conjugate/bayesian_regression.hpp"
#include "errors.hpp"
#include "forecasting/support.hpp"

namespace vornak::bindings::regression {

namespace py = pybind11;

// The Python class GaussianCoefficientPrior.
struct PyGaussianCoefficientPrior {
    bayesian_regression::GaussianCoefficientPrior prior;
};

// A `coefficient_prior` argument: None gives nothing; anything but a
// GaussianCoefficientPrior raises TypeError naming the argument.
const bayesian_regression::GaussianCoefficientPrior* coefficient_prior_argument(py::handle value, const char* name);

// The regression configuration over a model class's own settings (the state-space form
// with placeholder variances, innovation indices, priors and names, seasonal flag,
// observation prior and schedule) with `prior`. The settings were checked when the
// model was made; a failure of the state-space build still raises InferenceError.
bayesian_regression::RegressionConfig config(const LocalLevelConfig& state,
                                             const bayesian_regression::GaussianCoefficientPrior& prior);
bayesian_regression::RegressionConfig config(const LocalLinearTrendConfig& state,
                                             const bayesian_regression::GaussianCoefficientPrior& prior);
bayesian_regression::RegressionConfig config(const SeasonalLocalLevelConfig& state,
                                             const bayesian_regression::GaussianCoefficientPrior& prior);

// The fit of a configuration: exog converted as a two-dimensional "exog" argument, the
// lock released around the core fit, a core failure raised as InferenceError; a new
// BayesianRegressionFit.
py::object fit(std::vector<double> observations, py::handle exog, const bayesian_regression::RegressionConfig& config);

inline constexpr std::string_view kMissingCoefficientPrior =
    "exog requires an explicit GaussianCoefficientPrior via coefficient_prior";

// What a model class's `fit` calls with exog: without a coefficient prior InferenceError
// "exog requires an explicit GaussianCoefficientPrior via coefficient_prior", before
// exog or the state is looked at; otherwise the fit of config(state, *prior).
template <class StateSettings>
py::object fit(std::vector<double> observations, py::handle exog,
               const bayesian_regression::GaussianCoefficientPrior* prior, const StateSettings& state) {
    if (prior == nullptr) throw errors::InferenceError::new_err(std::string(kMissingCoefficientPrior));
    return fit(std::move(observations), exog, config(state, *prior));
}

// A fitted dynamic regression: the core posterior (with its configuration) and the
// training series as converted (NaN marks a missing value).
class PyBayesianRegressionFit final : public forecast_support::ForecastFit {
public:
    PyBayesianRegressionFit(bayesian_regression::RegressionPosterior posterior, std::vector<double> observations)
        : posterior_(std::move(posterior)), observations_(std::move(observations)) {}

    const bayesian_regression::RegressionPosterior& core() const { return posterior_; }
    std::span<const double> observations() const { return observations_; }

    std::string_view sampler() const override;
    std::string_view coverage() const override;
    DiagnosticsReport report() const override;
    forecast_support::FitShape shape() const override;
    py::dict posterior() const override;

private:
    bayesian_regression::RegressionPosterior posterior_;
    std::vector<double> observations_;
};

// The paths of a regression forecast and what its getters need of the fit.
struct PyBayesianRegressionForecast {
    bayesian_regression::RegressionForecast paths;
    std::uint64_t state_dimension = 0;
    bool seasonal = false;
};

// GaussianCoefficientPrior, BayesianRegressionFit, BayesianRegressionForecast, then the
// function fourier_design.
void register_module(py::module_& m);

}  // namespace vornak::bindings::regression
