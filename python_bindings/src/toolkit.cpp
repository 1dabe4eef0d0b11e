// Argument readers, class rules and the borrow guard shared by the module's classes.
#include "toolkit.hpp"

#include <cstring>
#include <string_view>

namespace vornak::bindings {

std::string class_name(PyTypeObject* type) {
    std::string_view full = type->tp_name;
    const auto dot = full.rfind('.');
    return std::string(dot == std::string_view::npos ? full : full.substr(dot + 1));
}

std::string type_name(py::handle value) { return class_name(Py_TYPE(value.ptr())); }

namespace args {

std::string argument_message(const char* name, const std::string& why) {
    return std::string("argument '") + name + "': " + why;
}

namespace {

// Re-raises a pending TypeError with the argument's name in front of its text; any
// other pending error is left to pass through as it is.
[[noreturn]] void rethrow_named(const char* name) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        py::error_already_set original;
        raise(PyExc_TypeError, argument_message(name, py::str(original.value()).cast<std::string>()));
    }
    throw py::error_already_set();
}

bool is_numpy_bool(PyObject* value) {
    if (PyLong_Check(value)) return false;
    // Without numpy imported no value can be one of its booleans.
    PyObject* numpy = PyImport_GetModule(py::str("numpy").ptr());
    if (numpy == nullptr) {
        PyErr_Clear();
        return false;
    }
    auto np = py::reinterpret_steal<py::object>(numpy);
    py::object bool_type = py::getattr(np, "bool_", py::none());
    return !bool_type.is_none() && PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(bool_type.ptr()));
}

py::object index_of(py::handle value, const char* name) {
    // NumPy booleans pass __index__ (with a warning) on older NumPy releases.
    if (is_numpy_bool(value.ptr()))
        raise(PyExc_TypeError, argument_message(name, std::string("'") + Py_TYPE(value.ptr())->tp_name +
                                                          "' object cannot be interpreted as an integer"));
    PyObject* index = PyNumber_Index(value.ptr());
    if (index == nullptr) rethrow_named(name);
    return py::reinterpret_steal<py::object>(index);
}

}  // namespace

std::string cannot_convert(py::handle value, const char* target) {
    return "'" + type_name(value) + "' object cannot be converted to '" + target + "'";
}

std::uint64_t u64(py::handle value, const char* name) {
    py::object index = index_of(value, name);
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) rethrow_named(name);
    return v;
}

std::int64_t i64(py::handle value, const char* name) {
    py::object index = index_of(value, name);
    const long long v = PyLong_AsLongLong(index.ptr());
    if (v == -1 && PyErr_Occurred()) rethrow_named(name);
    return v;
}

double f64(py::handle value, const char* name) {
    const double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred()) rethrow_named(name);
    return v;
}

std::optional<double> try_f64(py::handle value) {
    const double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return std::nullopt;
    }
    return v;
}

bool boolean(py::handle value, const char* name) {
    if (!PyBool_Check(value.ptr())) raise(PyExc_TypeError, argument_message(name, cannot_convert(value, "PyBool")));
    return value.ptr() == Py_True;
}

std::string str(py::handle value, const char* name) {
    if (!PyUnicode_Check(value.ptr())) raise(PyExc_TypeError, argument_message(name, cannot_convert(value, "PyString")));
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (text == nullptr) throw py::error_already_set();  // lone surrogates: UnicodeEncodeError as it is
    return std::string(text, static_cast<std::size_t>(size));
}

py::dict dict(py::handle value, const char* name) {
    if (!PyDict_Check(value.ptr())) raise(PyExc_TypeError, argument_message(name, cannot_convert(value, "PyDict")));
    return py::reinterpret_borrow<py::dict>(value);
}

py::tuple sequence(py::handle value, const char* name) {
    if (PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr()))
        raise(PyExc_TypeError, argument_message(name, cannot_convert(value, "PySequence")));
    PyObject* items = PySequence_Tuple(value.ptr());
    if (items == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::tuple>(items);
}

}  // namespace args

// ------------------------------------------------------------------ class rules
int no_constructor_init(PyObject* self, PyObject*, PyObject*) {
    // type_name of the instance's type: the class the user called.
    PyErr_Format(PyExc_TypeError, "No constructor defined for %s", type_name(self).c_str());
    return -1;
}

PyObject* no_constructor_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyErr_Format(PyExc_TypeError, "No constructor defined for %s", class_name(type).c_str());
    return nullptr;
}

void forbid_constructor(py::handle cls) {
    reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_init = no_constructor_init;
}

// ------------------------------------------------------------------ borrow guard

BorrowFlag::Exclusive::Exclusive(BorrowFlag& flag) : flag_(flag) {
    if (flag.readers_ != 0) raise(PyExc_RuntimeError, "Already borrowed");
    flag.readers_ = -1;
}

BorrowFlag::Shared::Shared(BorrowFlag& flag) : flag_(flag) {
    if (flag.readers_ < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
    ++flag.readers_;
}

}  // namespace vornak::bindings
