// The runoff model for payment-count triangles from Python: DirichletMultinomialRunoff
// holds the prior and fits a triangle, RunoffFit holds the posterior and hands out its
// draws as NumPy arrays (unsigned counts, float probabilities and intensities), its
// diagnostics and its calendar-period aggregates.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

#include "runoff/posterior.hpp"

namespace vornak::bindings::forecasting::runoff {

namespace py = pybind11;

// The prior: Dirichlet concentrations of the lag probabilities (tail last) and the
// Gamma prior of an unknown cohort's intensity, checked when the model was made.
struct PyRunoff {
    std::vector<double> alpha;
    double total_shape = 0.0;
    double total_rate = 0.0;
};

// A fitted triangle.
struct PyRunoffFit {
    RunoffPosterior posterior;
};

// DirichletMultinomialRunoff, then RunoffFit.
void register_module(py::module_& m);

}  // namespace vornak::bindings::forecasting::runoff
