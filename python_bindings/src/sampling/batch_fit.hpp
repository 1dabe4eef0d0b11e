// CompiledModel.sample_batch, one compiled model sampled over many datasets in one
// call, and BatchFit, its cells in request order: a shared fit or a failure text each.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "fit/model_fit.hpp"
#include "model/compiled.hpp"

namespace vornak::bindings::batch_fit {

namespace py = pybind11;

struct PyBatchFit {
    using Cell = std::variant<std::shared_ptr<const ModelFit>, std::string>;  // fit or failure text
    std::vector<std::string> ids;  // request order, unique
    std::vector<Cell> cells;       // one per id
};

// The arguments of `sample_batch` after `self`, in signature order.
struct SampleBatchArguments {
    py::handle datasets, ids, shared, chains, draws, warmup, seed, sampler, step_size, target_accept, max_tree_depth,
        num_leapfrog_steps, show_progress, threads, chunk_size, errors, seed_policy, init, metric;
};

// The body of CompiledModel.sample_batch: a new BatchFit object.
py::object sample_batch(const compiled::PyCompiledModel& model, const SampleBatchArguments& a);

// Adds the class BatchFit to the module.
void add_class(py::module_& m);

}  // namespace vornak::bindings::batch_fit
