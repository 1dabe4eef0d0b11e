// New data for prediction: a Python data dict turned into the core's DataInputs,
// checked and converted exactly as the data given to the sampling functions.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

#include "graph/data.hpp"

namespace vornak::bindings::prediction_binding {

namespace py = pybind11;

// Nothing for None (predict on the training data); otherwise the dict's 1-D and 2-D
// entries as shared payloads. The ValueError or TypeError of the conversion passes
// through unchanged.
std::optional<DataInputs> prediction_inputs(py::handle data);

}  // namespace vornak::bindings::prediction_binding
