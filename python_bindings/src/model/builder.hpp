// ModelBuilder, through which users declare a general model one call at a time
// (priors, likelihoods, potentials, deterministics, data expressions), and ModelSpec,
// the validated snapshot `build` returns. Each declaration is checked on its own and
// either appends one complete record or leaves the builder as it was.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "data_input.hpp"
#include "model/spec.hpp"
#include "toolkit.hpp"

namespace vornak::bindings::builder {

namespace py = pybind11;

// Process-wide source of builder ids; the first builder gets 1, so 0 names none.
extern std::atomic<std::uint64_t> NEXT_MODEL_ID;

struct ModelBuilder {
    spec::ModelSpec spec;  // the model under construction, data included
    std::uint64_t id = 0;  // from NEXT_MODEL_ID
    BorrowFlag borrow;     // declarations exclusive, readers shared
};

// The Python class ModelSpec: a specification frozen by `build`.
struct ModelSpec {
    spec::ModelSpec spec;

    // The specification's data with a per-call dict laid over it.
    data_input::ParsedData data_with(py::handle data, const char* argument = "data") const;
};

// Adds ModelBuilder (then ModelSpec) to the module, creating the types on first use.
void add_model_builder(py::module_& m);
void add_model_spec(py::module_& m);

// The ModelSpec inside a Python object, or null when it is not one.
const ModelSpec* as_model_spec(py::handle value);

// ParameterError for a handle of another builder used in `referrer`.
py::error_already_set foreign_param_error(std::string_view name, std::string_view referrer);

// The compiler's result, or its error raised by the error rule.
CompiledDefinition compile_python_model(const spec::ModelSpec& spec, const spec::VectorDataMap& vectors,
                                        const spec::MatrixDataMap& matrices);

// ValueError naming every Bernoulli and Poisson prior, which gradient samplers cannot draw.
void reject_discrete_priors_for_gradient_sampling(std::span<const PriorSpec> priors);

}  // namespace vornak::bindings::builder
