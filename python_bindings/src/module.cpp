// Entry of the extension module: PyInit__vornak builds the module once per process
// and adds every name in a fixed order.
#include <atomic>
#include <cstdint>

#include "errors.hpp"
#include "forecasting/ar.hpp"
#include "forecasting/batch.hpp"
#include "forecasting/dynamic_glm.hpp"
#include "forecasting/hierarchical.hpp"
#include "forecasting/hurdle.hpp"
#include "forecasting/local_level.hpp"
#include "forecasting/regression.hpp"
#include "forecasting/runoff.hpp"
#include "forecasting/seasonal.hpp"
#include "forecasting/state_space.hpp"
#include "forecasting/structural.hpp"
#include "forecasting/support.hpp"
#include "forecasting/trend.hpp"
#include "model/builder.hpp"
#include "model/compiled.hpp"
#include "model/expressions.hpp"
#include "module.hpp"
#include "sampling/batch.hpp"
#include "sampling/batch_fit.hpp"
#include "sampling/fit_result.hpp"
#include "sampling/sampling.hpp"
#include "toolkit.hpp"

namespace vornak::bindings {
namespace {

PyModuleDef g_definition = {
    PyModuleDef_HEAD_INIT,
    "_vornak",
    "",
    // 0, not pybind11's -1: with -1 CPython never calls PyInit again and hands out a
    // copy of the module after it is removed from sys.modules; with 0 we are asked
    // each time and return the one cached module.
    0,
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

std::atomic<std::int64_t> g_interpreter{-1};
PyObject* g_module = nullptr;

void initialise(py::module_& m) {
    py::options options;  // scoped: docstrings carry their own signature lines
    options.disable_function_signatures();
    // pybind11 names classes and functions after the scope's __module__.
    m.attr("__module__") = "vornak";

    // The forecasting registrations, in their fixed order: the dynamic GLM classes and
    // functions, then hurdle, regression, structural, runoff, batch, state space,
    // forecast support, hierarchical, local level, seasonal, trend, autoregression.
    forecasting::dynamic_glm::add_classes(m);
    forecasting::dynamic_glm::add_functions(m);
    hurdle::register_module(m);
    regression::register_module(m);
    forecasting::structural::register_module(m);
    forecasting::runoff::register_module(m);
    forecast_batch::register_module(m);
    forecasting::state_space::register_module(m);
    forecast_support::register_module(m);
    hierarchical::register_module(m);
    local_level::register_module(m);
    seasonal::register_module(m);
    trend::register_module(m);
    ar::register_module(m);

    add_to_module(m, "__version__", py::str(VORNAK_VERSION));
    builder::add_model_builder(m);
    builder::add_model_spec(m);
    expressions::add_classes(m);
    fit_result::add_class(m);
    batch::add_class(m);
    compiled::add_classes(m);
    batch_fit::add_class(m);
    errors::add_exception_types(m);
    sampling::add_sample(m);
    batch::add_batch_sample(m);
    sampling::add_sample_prior_predictive(m);

    py::delattr(m, "__module__");
}

}  // namespace
}  // namespace vornak::bindings

extern "C" PYBIND11_EXPORT PyObject* PyInit__vornak() {
    namespace py = pybind11;
    using namespace vornak::bindings;

    // pybind11's shared internals deadlock when a sub-interpreter initialises them,
    // so only the main interpreter may import the module, checked before any pybind11 call.
    PyInterpreterState* state = PyInterpreterState_Get();
    const std::int64_t id = PyInterpreterState_GetID(state);
    if (id == -1) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        return nullptr;
    }
    std::int64_t expected = -1;
    if (state != PyInterpreterState_Main() ||
        (!g_interpreter.compare_exchange_strong(expected, id) && expected != id)) {
        PyErr_SetString(PyExc_ImportError,
                        "vornak does not support sub-interpreters: it can only be imported in the main interpreter");
        return nullptr;
    }
    if (g_module != nullptr) return Py_NewRef(g_module);

    PYBIND11_CHECK_PYTHON_VERSION
    return call_guarded<PyObject*>(nullptr, []() -> PyObject* {
        py::detail::get_internals();
        auto m = py::reinterpret_steal<py::module_>(PyModule_Create(&g_definition));
        if (!m) return nullptr;
        initialise(m);
        g_module = m.release().ptr();
        return Py_NewRef(g_module);
    });
}
