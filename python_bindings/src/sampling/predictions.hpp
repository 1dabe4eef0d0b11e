// Predictions from a fitted graph model as NumPy arrays: predict, posterior
// predictive draws, pointwise log-likelihood and deterministic quantities. The
// bodies take the shared ModelFit rather than a Python object, so every class that
// views a fit (FitResult, BatchResult) gives the same answers, and to_arviz reuses
// the log-likelihood layout.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include "fit/model_fit.hpp"
#include "graph/data.hpp"

namespace vornak::bindings::fit_result {

namespace py = pybind11;

enum class ShapeErrorKind { IncompatibleShape, Overflow };

// ValueError "ShapeError/IncompatibleShape: incompatible shapes" when flat values do
// not fill the shape computed for them, "ShapeError/Overflow: arithmetic overflow"
// when that shape's size does not fit.
py::error_already_set shape_error(ShapeErrorKind kind);

// The values, taken over without a copy, as a C-contiguous array of `shape`; the
// shape errors above when they do not fit it.
py::array_t<double> shaped(std::vector<double>&& values, std::initializer_list<std::uint64_t> shape);

// The arguments of predict, converted in signature order; the data dict last becomes
// the core's prediction inputs.
struct PredictArguments {
    std::optional<DataInputs> data;        // none: the training data (unless sizes are given)
    std::uint64_t seed = 42;               // base seed of the "PRED_GEN" stream
    bool expected = false;                 // observation means instead of simulated values
    std::optional<PredictionSizes> sizes;  // dimension name -> prediction length
};
PredictArguments read_predict_arguments(py::handle data, py::handle seed, py::handle expected, py::handle sizes);

// The body of FitResult.predict and BatchResult.predict: every posterior draw in
// order, one (chains, draws, observations) array per likelihood in declaration order.
// The interpreter lock is released around the core work; `fit` must stay alive
// (the calling Python object holds it).
py::dict predict(const ModelFit& fit, PredictArguments arguments);
// Converts the Python arguments, then predicts.
py::dict predict(const ModelFit& fit, py::handle data, py::handle seed, py::handle expected, py::handle sizes);

// likelihood name -> (chains, draws, observations), from ModelFit::log_likelihood's
// lists, which the arrays take over.
py::dict log_likelihood_dict(const ModelFit& fit, std::vector<std::vector<double>>&& values);

// The other prediction methods, from their Python arguments.
py::dict posterior_predictive(const ModelFit& fit, py::handle n_samples, py::handle seed, py::handle data,
                              py::handle expected, py::handle sizes);
py::dict log_likelihood(const ModelFit& fit);
py::dict deterministics(const ModelFit& fit, py::handle data, py::handle sizes);

// Docstrings of the FitResult methods (signature line included).
extern const char* const kPredictDoc;
extern const char* const kPosteriorPredictiveDoc;
extern const char* const kLogLikelihoodDoc;
extern const char* const kDeterministicsDoc;

}  // namespace vornak::bindings::fit_result
