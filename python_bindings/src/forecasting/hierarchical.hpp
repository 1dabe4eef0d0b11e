// The hierarchical Gaussian mean model from Python: a population mean, group means
// around it, program means around their group's and ragged program series around
// their program's, fitted by conjugate Gibbs sampling. Classes
// BayesianHierarchicalMean, BayesianHierarchicalMeanFit and BayesianHierarchicalForecast.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "conjugate/hierarchical.hpp"
#include "forecasting/support.hpp"

namespace vornak::bindings::hierarchical {

namespace py = pybind11;

// The model: the three variance priors and the population mean's prior; the schedule
// fields stay unused until a fit copies the configuration with its own.
struct PyBayesianHierarchicalMean {
    HierarchicalMeanConfig config;
};

// A fitted hierarchical model: the posterior, the names of its programs and groups and
// the configuration of the fit. It offers the shared summaries but is no batch cell.
class PyBayesianHierarchicalMeanFit final : public forecast_support::ForecastFit {
public:
    PyBayesianHierarchicalMeanFit(HierarchicalMeanPosterior posterior, std::vector<std::string> program_names,
                                  std::vector<std::string> group_names, HierarchicalMeanConfig config)
        : posterior_(std::move(posterior)),
          program_names_(std::move(program_names)),
          group_names_(std::move(group_names)),
          config_(config) {}

    const HierarchicalMeanPosterior& core() const { return posterior_; }
    const std::vector<std::string>& program_names() const { return program_names_; }
    const std::vector<std::string>& group_names() const { return group_names_; }
    const HierarchicalMeanConfig& config() const { return config_; }

    std::string_view sampler() const override;
    std::string_view coverage() const override;
    DiagnosticsReport report() const override;
    forecast_support::FitShape shape() const override;
    py::dict posterior() const override;
    std::string summary_line() const override;

private:
    HierarchicalMeanPosterior posterior_;
    std::vector<std::string> program_names_;  // P
    std::vector<std::string> group_names_;    // G
    HierarchicalMeanConfig config_;
};

// A forecast of every program, with the fit's names.
struct PyBayesianHierarchicalForecast {
    HierarchicalMeanForecast paths;
    std::vector<std::string> program_names;
    std::vector<std::string> group_names;
};

// BayesianHierarchicalMean, BayesianHierarchicalMeanFit, BayesianHierarchicalForecast.
void register_module(py::module_& m);

}  // namespace vornak::bindings::hierarchical
