// The module's exception types and the conversions of core error values into them.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "graph/param_ref.hpp"
#include "model/spec.hpp"

namespace vornak::bindings::errors {

// Each type is created on first use and lives until the process ends.
PyObject* parameter_error();
PyObject* state_space_error();
PyObject* inference_error();

// Core errors stay values until they reach Python; these turn one into the exception
// to throw, carrying the core's message unchanged as its single argument.
// ModelError::Reference becomes ParameterError, every other kind ValueError.
pybind11::error_already_set model_error(ModelError error);
// A failed reference check becomes ParameterError with its display text.
pybind11::error_already_set param_error(const ParamRefError& error);

struct InferenceError {
    static pybind11::error_already_set new_err(const std::string& message);
};
struct StateSpaceError {
    static pybind11::error_already_set new_err(const std::string& message);
};

// Takes the three types from an already initialised module instead of creating them,
// so that another extension built from the same code raises the very same classes.
void adopt_exception_types(pybind11::handle module);

// Adds ParameterError, StateSpaceError and InferenceError to the module, in that order.
void add_exception_types(pybind11::module_& m);

}  // namespace vornak::bindings::errors
