// BatchResult, the Python view of one successful batch cell, and batch_sample, which
// runs many independent models as the cells of one batch with the lock released.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "fit/model_fit.hpp"

namespace vornak::bindings::batch {

namespace py = pybind11;

struct BatchResult {
    std::shared_ptr<const ModelFit> fit;  // shared with its BatchFit and every FitResult made from it
};

// A new BatchResult object sharing `fit`.
py::object make_batch_result(std::shared_ptr<const ModelFit> fit);

// Adds the class BatchResult to the module.
void add_class(py::module_& m);

// Adds the function batch_sample to the module.
void add_batch_sample(py::module_& m);

}  // namespace vornak::bindings::batch
