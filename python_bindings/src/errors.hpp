// The module's exception types and the conversions of core error values into them.
#pragma once

#include <pybind11/pybind11.h>

namespace vornak::bindings::errors {

// Each type is created on first use and lives until the process ends.
PyObject* parameter_error();
PyObject* state_space_error();
PyObject* inference_error();

// Adds ParameterError, StateSpaceError and InferenceError to the module, in that order.
void add_exception_types(pybind11::module_& m);

}  // namespace vornak::bindings::errors
