// Shared machinery of the extension module: the rule by which every name is added
// to the module, and the method-descriptor proxy that gives pybind11 callables the
// signatures inspect expects.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace vornak::bindings {

namespace py = pybind11;

// The addition rule: append `name` to the module's __all__ (created empty on first
// use), then set the module attribute of that name.
void add_to_module(py::module_& m, const char* name, py::handle obj);

// Replaces every pybind11 method, static method and property accessor of a finished
// class (call after its last def) with a descriptor without a __self__ capsule, so
// that inspect.signature honours "$self" on the class and on instances and a call
// that does not fit the parameters gets the interpreter's argument errors, then adds
// the class to the module by the addition rule.
void add_class(py::module_& m, py::handle cls);

void wrap_function_into_module(py::module_& m, const char* name, py::handle func);

// Defines a module function and adds it by the addition rule, wrapped in the same
// proxy so that its __qualname__, __module__ and pickling behave like a builtin's.
template <class F, class... Extra>
void add_function(py::module_& m, const char* name, F&& f, const Extra&... extra) {
    py::cpp_function func(std::forward<F>(f), py::name(name), py::scope(m), py::sibling(py::getattr(m, name, py::none())),
                          extra...);
    wrap_function_into_module(m, name, func);
}

// Raises a Python exception of `type` with the single argument `message`.
[[noreturn]] void raise(PyObject* type, const std::string& message);

}  // namespace vornak::bindings
