// The interpreter's own argument errors for every callable of the module. pybind11
// answers a call that fits no overload with a list of C++ signatures and a repr of
// every argument given (tens of thousands of characters for a batch of series); a
// CPython builtin names the one parameter at fault. The parameters are read once from
// pybind11's function record, and a call that does not fit them is refused before
// pybind11 sees it, worded as the builtins word it.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <vector>

namespace vornak::bindings {

namespace py = pybind11;

class Parameters {
public:
    // The parameters of a pybind11 function, without `self` for a method; `call_name`
    // is what messages call it ("forecast", or the class for a constructor), and
    // `qualified_name` what they call one without parameters ("Fit.summary"), as
    // CPython's builtins of either kind do. Null for a callable pybind11 did not make,
    // one with overloads (pybind11 picks among those) and one taking *args or **kwargs.
    static std::unique_ptr<Parameters> of(py::handle function, std::string call_name,
                                          const std::string& qualified_name);

    // Whether `nargs` positional arguments and the keywords `kwnames` (a tuple of str,
    // or null) fit. When they do not, TypeError is set, for example
    // "local_level() missing required argument 'observation_variance' (pos 2)",
    // "fit_batch() got an unexpected keyword argument 'show_progress'",
    // "forecast() takes at most 3 arguments (4 given)" or
    // "forecast() got multiple values for argument 'steps'".
    bool fit(Py_ssize_t nargs, PyObject* kwnames) const;

private:
    struct Parameter {
        py::object name;  // interned str; none for a parameter without a name
        bool required = true;
    };

    bool refuse(Py_ssize_t nargs, PyObject* kwnames) const;
    // Index of the parameter a keyword names, or -1; positional-only ones have no keyword.
    Py_ssize_t keyword_target(PyObject* keyword) const;

    std::string call_name_;
    std::vector<Parameter> parameters_;
    Py_ssize_t positional_ = 0;       // how many may be given by position
    Py_ssize_t positional_only_ = 0;  // how many of those may not be given by keyword
    // Every required parameter lies below this index: a call of this many or more
    // positional arguments, up to positional_, and no keyword, always fits.
    Py_ssize_t required_end_ = 0;
};

}  // namespace vornak::bindings
