// Parameters of a pybind11 callable and the builtin-style TypeError of a call that
// does not fit them.
#include "argument_errors.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vornak::bindings {

namespace {

// A function pybind11 made is a builtin C function, and its self object is what pybind11 reads
// back as the function_record. Any other callable, or one with no self, yields null.
const py::detail::function_record* record_of(py::handle function) {
    if (!PyCFunction_Check(function.ptr())) return nullptr;
    PyObject* owner = PyCFunction_GET_SELF(function.ptr());
    if (owner == nullptr) return nullptr;
    return py::detail::function_record_ptr_from_PyObject(owner);
}

// Pointer identity catches the interned case cheaply. Otherwise a str keyword is compared by
// value, and a keyword that is not a str never matches.
bool same_name(PyObject* name, PyObject* keyword) {
    // Keywords written in the source arrive interned, as the parameter names are.
    if (name == keyword) return true;
    return PyUnicode_Check(keyword) && PyUnicode_Compare(name, keyword) == 0;
}

// Suffix for the counts in messages: "1 argument" but "0 arguments" or "2 arguments".
const char* plural(Py_ssize_t n) { return n == 1 ? "" : "s"; }

// Sets the TypeError; true, for the refusal it reports.
bool refused(const std::string& message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return true;
}

}  // namespace

// Each argument after self becomes an entry, named when pybind11 recorded a name and required when
// it has no default. Arguments past record->args stay unnamed and required.
std::unique_ptr<Parameters> Parameters::of(py::handle function, std::string call_name,
                                           const std::string& qualified_name) {
    const py::detail::function_record* record = record_of(function);
    // Overloads chain through next, and *args or **kwargs let any count fit. For these, null
    // leaves the checking to pybind11.
    if (record == nullptr || record->next != nullptr || record->has_args || record->has_kwargs) return nullptr;
    const std::size_t first = record->is_method ? 1 : 0;  // pybind11 lists `self` as a method's first argument
    auto out = std::unique_ptr<Parameters>(new Parameters());
    out->call_name_ = std::move(call_name);
    for (std::size_t i = first; i < record->nargs; ++i) {
        Parameter parameter;
        if (i < record->args.size()) {
            const py::detail::argument_record& argument = record->args[i];
            if (argument.name != nullptr && *argument.name != '\0') {
                // Interned so that same_name's identity check usually succeeds. A failed intern
                // leaves the Python error set, and that error is rethrown.
                PyObject* name = PyUnicode_InternFromString(argument.name);
                if (name == nullptr) throw py::error_already_set();
                parameter.name = py::reinterpret_steal<py::object>(name);
            }
            parameter.required = !argument.value;
        }
        out->parameters_.push_back(std::move(parameter));
    }
    const auto count = static_cast<Py_ssize_t>(out->parameters_.size());
    // With no parameters, messages use the qualified name. This matches refuse's count == 0 branch
    // ("takes no arguments").
    if (count == 0) out->call_name_ = qualified_name;
    const auto skipped = static_cast<Py_ssize_t>(first);
    // pybind11's counts include self, so it is subtracted and the result clamped into [0, count].
    // For example, a method with nargs_pos 3 gets positional_ 2.
    out->positional_ = std::clamp<Py_ssize_t>(static_cast<Py_ssize_t>(record->nargs_pos) - skipped, 0, count);
    out->positional_only_ = std::clamp<Py_ssize_t>(static_cast<Py_ssize_t>(record->nargs_pos_only) - skipped, 0, count);
    // A parameter without a name can only be given by position, and so can every one before it.
    for (Py_ssize_t i = 0; i < count; ++i)
        if (!out->parameters_[static_cast<std::size_t>(i)].name) out->positional_only_ = std::max(out->positional_only_, i + 1);
    // required_end_ ends one past the last required parameter. Flags required, optional, required,
    // optional give 3, so 3 or 4 positional arguments fit with no further check.
    for (Py_ssize_t i = 0; i < count; ++i)
        if (out->parameters_[static_cast<std::size_t>(i)].required) out->required_end_ = i + 1;
    return out;
}

// No keywords and a positional count between required_end_ and positional_ is accepted without
// touching any Python object. Every other call goes through refuse, which sets the TypeError
// whenever it returns true.
bool Parameters::fit(Py_ssize_t nargs, PyObject* kwnames) const {
    const bool keywords = kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0;
    if (!keywords && nargs >= required_end_ && nargs <= positional_) return true;
    return !refuse(nargs, kwnames);
}

// The scan starts at positional_only_, so a keyword naming a positional-only parameter finds no
// target. Unnamed parameters are skipped.
Py_ssize_t Parameters::keyword_target(PyObject* keyword) const {
    for (auto i = positional_only_; i < static_cast<Py_ssize_t>(parameters_.size()); ++i) {
        PyObject* name = parameters_[static_cast<std::size_t>(i)].name.ptr();
        if (name != nullptr && same_name(name, keyword)) return i;
    }
    return -1;
}

// The checks in the order of CPython's keyword-argument parser: the count of all
// arguments, then of positional ones, then each parameter in order, then the keywords.
bool Parameters::refuse(Py_ssize_t nargs, PyObject* kwnames) const {
    // kwnames is null for a call without keywords.
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    const auto count = static_cast<Py_ssize_t>(parameters_.size());
    const char* name = call_name_.c_str();
    if (count == 0) {
        if (nkw > 0) return refused(fmt::format("{}() takes no keyword arguments", name));
        if (nargs > 0) return refused(fmt::format("{}() takes no arguments ({} given)", name, nargs));
        return false;
    }
    // Example: count 3, nargs 2 and two keywords gives "takes at most 3 arguments (4 given)". With
    // nargs 0 the word "keyword " is inserted.
    if (nargs + nkw > count)
        return refused(fmt::format("{}() takes at most {} {}argument{} ({} given)", name, count,
                                       nargs == 0 ? "keyword " : "", plural(count), nargs + nkw));
    if (nargs > positional_) {
        if (positional_ == 0) return refused(fmt::format("{}() takes no positional arguments", name));
        return refused(fmt::format("{}() takes at most {} positional argument{} ({} given)", name, positional_,
                                       plural(positional_), nargs));
    }
    // Parameters below nargs were filled by position, so only those from nargs on can be missing.
    for (Py_ssize_t i = nargs; i < count; ++i) {
        const Parameter& parameter = parameters_[static_cast<std::size_t>(i)];
        if (!parameter.required) continue;
        // A required positional-only parameter not reached by position cannot be given by keyword.
        // needed counts the leading required ones, and the message says "exactly" when they are
        // all the parameters.
        if (i < positional_only_) {
            Py_ssize_t needed = 0;
            while (needed < positional_only_ && parameters_[static_cast<std::size_t>(needed)].required) ++needed;
            return refused(fmt::format("{}() takes {} {} positional argument{} ({} given)", name,
                                           needed == count ? "exactly" : "at least", needed, plural(needed), nargs));
        }
        bool given = false;
        // Unnamed parameters were handled above, so this one has a name, and any keyword matching
        // it satisfies it.
        for (Py_ssize_t k = 0; k < nkw && !given; ++k) given = same_name(parameter.name.ptr(), PyTuple_GET_ITEM(kwnames, k));
        if (!given) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%U' (pos %zd)", name,
                         parameter.name.ptr(), i + 1);
            return true;
        }
    }
    // Duplicates are reported before unknown keywords: a keyword whose target lies below nargs was
    // already filled by position.
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        const Py_ssize_t target = keyword_target(keyword);
        if (target >= 0 && target < nargs) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", name, keyword);
            return true;
        }
    }
    // A keyword with no target is unknown, including one naming a positional-only parameter.
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        if (keyword_target(keyword) < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", name, keyword);
            return true;
        }
    }
    // Nothing to refuse, so fit returns true, for example for a call that passes valid keywords.
    return false;
}

}  // namespace vornak::bindings
