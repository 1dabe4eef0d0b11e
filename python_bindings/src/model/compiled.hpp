// CompiledModel, a model compiled once with default data for the keys a call leaves
// out, and BoundModel, a dataset checked once against a compiled structure and then
// reused without converting or checking the Python data again.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "data_input.hpp"
#include "evaluator/evaluator.hpp"
#include "fit/graph_model.hpp"
#include "graph/data.hpp"
#include "graph/graph.hpp"
#include "model/spec.hpp"

namespace vornak::bindings::compiled {

namespace py = pybind11;

using KeySet = std::set<std::string, std::less<>>;

// The evaluator of a BoundModel's log densities, set up by the first call that gets
// as far and reused by the next ones, so that evaluating one dataset again costs one
// forward and backward pass. Calls come one at a time under the interpreter lock;
// the mutex only sends a caller that finds it taken to an evaluator of its own.
struct DensityCache {
    std::mutex busy;
    std::optional<Evaluator> evaluator;  // built on `binding` against `structure`
};

struct PyBoundModel {
    DataBinding binding;                       // payloads shared with every copy
    std::shared_ptr<const Graph> structure;    // the graph the binding was validated against
    std::shared_ptr<DensityCache> density = std::make_shared<DensityCache>();
};

struct PyCompiledModel {
    GraphModel model;    // structure only; its graph may be shared with other compiled models
    DataInputs defaults; // bind defaults (1-D and 2-D data by key), held as shared payloads

    // The body of `bind`: defaults overridden by `data`, bound with the given checks.
    PyBoundModel bind(py::handle data, std::string id, bool strict, bool check_finite) const;
    // A dict or a BoundModel of this structure, with the defaults as shared inputs.
    DataBinding bind_any(py::handle data, std::string id) const;
    // A dict laid over `shared` (and refused when it repeats one of `shared_keys`) or a
    // BoundModel of this structure, whose payloads are shared and whose id is replaced.
    // `argument` names the data in a message about a key UTF-8 cannot hold.
    DataBinding bind_dataset(py::handle data, std::string id, const DataInputs& shared,
                             const KeySet& shared_keys, const char* argument = "data") const;
    // The binding, once `validate_for` accepts it against `graph`.
    static DataBinding validated(DataBinding binding, const Graph& graph);
};

// Lays converted per-call data over `base`: a supplied key replaces the base entry of
// that key whichever kind either side holds, so no key ends up among both vectors and
// matrices; keys not supplied keep the base's payloads, shared and not copied.
DataInputs overlaid(DataInputs base, data_input::ParsedData&& supplied);

// A new CompiledModel object owning `model` and the defaults.
py::object make_compiled_model(GraphModel model, spec::VectorDataMap&& vectors, spec::MatrixDataMap&& matrices);

// The BoundModel inside a Python object, or null when it is not one.
const PyBoundModel* as_bound_model(py::handle value);

// Adds CompiledModel, then BoundModel, to the module.
void add_classes(py::module_& m);

}  // namespace vornak::bindings::compiled
