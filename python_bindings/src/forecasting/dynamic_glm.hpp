// The dynamic latent-Gaussian panel model from Python: BayesianDynamicGLM holds a
// configuration and fits or draws from its prior, DynamicGLMFit holds a posterior with
// its training panel, DynamicGLMForecast holds simulated panels and summarises them
// group by group, and one factory function per observation family. The module adds
// them itself, ahead of every forecasting registration.
#pragma once

#include <pybind11/pybind11.h>

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dynamic_glm/artifact.hpp"
#include "dynamic_glm/config.hpp"
#include "dynamic_glm/fit.hpp"
#include "dynamic_glm/forecast.hpp"
#include "forecasting/support.hpp"

namespace vornak::bindings::forecasting::dynamic_glm {

namespace py = pybind11;

// A model: the family, its scale and mean settings and the default schedule.
struct PyDynamicGLM {
    DynamicGlmConfig config;
};

// A fitted model: the posterior and the training panel y as converted, [group][time]
// with NaN for a missing cell.
class PyDynamicGLMFit final : public forecast_support::ForecastFit {
public:
    PyDynamicGLMFit(DynamicGlmPosterior posterior, std::vector<double> observations)
        : posterior_(std::move(posterior)), observations_(std::move(observations)) {}

    const DynamicGlmPosterior& core() const { return posterior_; }
    std::span<const double> observations() const { return observations_; }

    std::string_view sampler() const override;
    std::string_view coverage() const override;
    DiagnosticsReport report() const override;
    // The chains and the configured draws per chain.
    forecast_support::FitShape shape() const override;
    // Parameter name -> (chain, draw) array, in the posterior's name order.
    py::dict posterior() const override;
    std::string summary_line() const override;

private:
    DynamicGlmPosterior posterior_;
    std::vector<double> observations_;
};

// Simulated panels, flat [chain][draw][group][step].
struct PyDynamicGLMForecast {
    DynamicGlmForecast paths;
};

// BayesianDynamicGLM, DynamicGLMFit, DynamicGLMForecast, in this order.
void add_classes(py::module_& m);
// BayesianDynamicPoisson, BayesianDynamicNegativeBinomial,
// BayesianDynamicHurdleLogNormal, BayesianHierarchicalDynamicRegression, in this order.
void add_functions(py::module_& m);

}  // namespace vornak::bindings::forecasting::dynamic_glm
