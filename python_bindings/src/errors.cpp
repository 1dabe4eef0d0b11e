/*
 * Lazily creates three exception classes derived from ValueError, each kept in a file-level cell
 * that holds a strong reference for the life of the process. The accessors fill a cell on first
 * call through create_once. adopt_exception_types instead fills the cells with classes read from
 * an existing module. Each conversion sets Python's error indicator to one of these types and then
 * captures it as an error_already_set for the caller to throw.
 */
#include "errors.hpp"

#include <utility>

#include "module.hpp"

namespace vornak::bindings::errors {

namespace {

// Creates the class only while the cell is still null, so every later call returns the same
// object. If creation fails, the pending Python error is cleared and replaced by a SystemError
// that names the class.
PyObject* create_once(PyObject*& cell, const char* qualified_name, const char* doc) {
    if (cell == nullptr) {
        cell = PyErr_NewExceptionWithDoc(qualified_name, doc, PyExc_ValueError, nullptr);
        if (cell == nullptr) {
            PyErr_Clear();
            raise(PyExc_SystemError, std::string("Failed to initialize new exception type. (") + qualified_name + ")");
        }
    }
    return cell;
}

PyObject* g_parameter_error = nullptr;
PyObject* g_state_space_error = nullptr;
PyObject* g_inference_error = nullptr;

}  // namespace

PyObject* parameter_error() {
    return create_once(g_parameter_error, "vornak.ParameterError",
                       "Raised when a parameter reference in a model cannot be resolved.\n\n"
                       "Subclasses ``ValueError`` for backwards compatibility.");
}

PyObject* state_space_error() {
    return create_once(g_state_space_error, "vornak.StateSpaceError",
                       "Raised when state-space inputs or numerical updates are invalid.");
}

PyObject* inference_error() {
    return create_once(g_inference_error, "vornak.InferenceError",
                       "Raised when a fitted Bayesian model has invalid inputs or a numerical failure.");
}

namespace {
// The error indicator has to be set before error_already_set is constructed, because the
// constructor captures whatever error is pending at that moment.
pybind11::error_already_set pending(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    return pybind11::error_already_set();
}
}  // namespace

pybind11::error_already_set model_error(ModelError error) {
    return pending(error.kind == ModelError::Kind::Reference ? parameter_error() : PyExc_ValueError, error.message());
}

pybind11::error_already_set param_error(const ParamRefError& error) { return pending(parameter_error(), error.message()); }

pybind11::error_already_set InferenceError::new_err(const std::string& message) {
    return pending(inference_error(), message);
}

pybind11::error_already_set StateSpaceError::new_err(const std::string& message) {
    return pending(state_space_error(), message);
}

// release() hands the reference from the attribute lookup over to the cell, replacing whatever the
// cell held. An attribute that is not an exception class raises TypeError, and the cells still to
// be processed are left unchanged.
void adopt_exception_types(pybind11::handle module) {
    for (auto [cell, name] : {std::pair{&g_parameter_error, "ParameterError"}, std::pair{&g_state_space_error, "StateSpaceError"},
                              std::pair{&g_inference_error, "InferenceError"}}) {
        pybind11::object type = module.attr(name);
        if (!PyExceptionClass_Check(type.ptr())) raise(PyExc_TypeError, std::string(name) + " is not an exception class");
        *cell = type.release().ptr();
    }
}

// Calling the accessors here creates any type that no earlier call has created.
void add_exception_types(pybind11::module_& m) {
    add_to_module(m, "ParameterError", parameter_error());
    add_to_module(m, "StateSpaceError", state_space_error());
    add_to_module(m, "InferenceError", inference_error());
}

}  // namespace vornak::bindings::errors
