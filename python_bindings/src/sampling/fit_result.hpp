// FitResult: the Python view of one sampling run, a thin immutable handle on a
// shared ModelFit that computes every answer on request and never copies draws.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "fit/model_fit.hpp"

namespace vornak::bindings::fit_result {

namespace py = pybind11;

struct FitResult {
    std::shared_ptr<const ModelFit> fit;  // shared with batch results and other views
};

// A new FitResult object viewing `fit`.
py::object make_fit_result(std::shared_ptr<const ModelFit> fit);

// The fit inside a Python object, or null when it is not a FitResult.
const FitResult* as_fit_result(py::handle value);

// Adds the class FitResult to the module.
void add_class(py::module_& m);

}  // namespace vornak::bindings::fit_result
