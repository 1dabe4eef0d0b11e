// CompiledModel and BoundModel: binding datasets to a compiled structure, the log
// density and its gradient, and what a compiled model reports about itself.
#include "model/compiled.hpp"

#include <fmt/format.h>
#include <pybind11/numpy.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "base/format.hpp"
#include "data_input.hpp"
#include "errors.hpp"
#include "model/model_artifact.hpp"
#include "module.hpp"
#include "sampling/batch_fit.hpp"
#include "sampling/fit_result.hpp"
#include "sampling/generic_results.hpp"
#include "sampling/sampling.hpp"
#include "toolkit.hpp"

namespace vornak::bindings::compiled {

namespace {

// Raises a BindError as ValueError with the text the user reads.
[[noreturn]] void bind_failure(const BindError& error) { raise(PyExc_ValueError, error.message()); }

DataBinding bound_or_raise(std::expected<DataBinding, BindError> result) {
    // bind_failure never returns, so the dereference below runs only on success.
    if (!result) bind_failure(result.error());
    return std::move(*result);
}

}  // namespace

// The base is taken by value, so the caller's defaults are left unchanged. A supplied key also
// removes any entry of the other kind: with base matrix "X" and supplied vector "X", the result
// holds only the vector. A key therefore never ends up as both.
DataInputs overlaid(DataInputs base, data_input::ParsedData&& supplied) {
    for (auto& [key, values] : supplied.vectors) {
        if (auto it = base.matrices.find(key); it != base.matrices.end()) base.matrices.erase(it);
        base.vectors.insert_or_assign(key, make_payload(std::move(values)));
    }
    for (auto& [key, matrix] : supplied.matrices) {
        if (auto it = base.vectors.find(key); it != base.vectors.end()) base.vectors.erase(it);
        // The matrix keeps its row and column counts next to its payload.
        base.matrices.insert_or_assign(key, MatrixBinding{make_payload(std::move(matrix.values)), matrix.rows, matrix.cols});
    }
    return base;
}

namespace {

const Graph& graph_of(const PyCompiledModel& m) { return *m.model.graph; }

// Keys of the observation slots, then the vector slots, then the matrix slots.
std::vector<std::string> required_keys(const Graph& graph) {
    const DataSchema& schema = graph.schema;
    std::vector<std::string> keys;
    keys.reserve(schema.observations.size() + schema.vectors.size() + schema.matrices.size());
    // Keys are listed in the order observations, vectors, matrices; both the repr and the
    // required_keys property use this order.
    for (const auto* slots : {&schema.observations, &schema.vectors, &schema.matrices})
        for (const DataSlot& slot : *slots) keys.push_back(slot.key);
    return keys;
}

py::dict dimensions(const Graph& graph) {
    const DataSchema& schema = graph.schema;
    py::dict out;
    for (const auto* slots : {&schema.observations, &schema.vectors, &schema.matrices})
        for (const DataSlot& slot : *slots) out[py::str(slot.key)] = py::str(slot.dim);
    return out;
}

std::string representation(const PyCompiledModel& m) {
    const Graph& graph = graph_of(m);
    std::string keys;
    for (const std::string& key : required_keys(graph)) {
        if (!keys.empty()) keys += ", ";
        keys += format::debug_quoted(key);
    }
    return fmt::format("CompiledModel(params={}, required_keys=[{}])", graph.n_params, keys);
}

py::tuple log_density(const PyCompiledModel& m, py::handle data, py::handle position) {
    // Each element of position must convert to a float; a failure is reported under the label
    // "position".
    const py::tuple items = args::sequence(position, "position");
    std::vector<double> x;
    x.reserve(items.size());
    for (py::handle item : items) x.push_back(args::f64(item, "position"));

    std::expected<GraphModel::LogDensity, ModelError> result;
    const PyBoundModel* bound = as_bound_model(data);
    // The fast path applies only to a BoundModel whose structure pointer equals this model's
    // graph; anything else is bound afresh.
    if (bound && bound->structure == m.model.graph) {
        // Its binding passed validate_for against this very graph when it was bound,
        // and neither can change since: the checks bind_any and log_density would run
        // again must pass, and the dataset id plays no part in the evaluation.
        std::unique_lock lock(bound->density->busy, std::try_to_lock);
        std::optional<Evaluator> own;
        result = native::checked_log_density(*m.model.graph, bound->binding, x,
                                             lock.owns_lock() ? bound->density->evaluator : own);
    } else {
        // Dicts, and BoundModels of another structure, go through bind_any with id "0". The second
        // case raises there.
        const DataBinding binding = m.bind_any(data, "0");
        result = m.model.log_density(binding, x);
    }
    if (!result) throw errors::model_error(std::move(result.error()));
    const auto n = static_cast<py::ssize_t>(result->gradient.size());
    // The gradient is handed to a 1-D array of length n, returned with the log density as a tuple.
    return py::make_tuple(result->log_density, generic_results::adopt(std::move(result->gradient), {n}));
}

}  // namespace

DataBinding PyCompiledModel::validated(DataBinding binding, const Graph& graph) {
    // Every path that produces a DataBinding ends here, so a binding is never returned without
    // passing validate_for against the graph.
    if (auto ok = binding.validate_for(graph); !ok) bind_failure(ok.error());
    return binding;
}

PyBoundModel PyCompiledModel::bind(py::handle data, std::string id, bool strict, bool check_finite) const {
    // Supplied keys override the model's defaults; strict and check_finite come from the caller.
    auto supplied = data_input::parse_data_dict(data);
    DataInputs inputs = overlaid(defaults, std::move(supplied));
    const Graph& graph = graph_of(*this);
    DataBinding binding =
        bound_or_raise(DataBinding::bind(graph.schema, std::move(inputs), std::move(id), strict, check_finite));
    // The BoundModel keeps the shared graph pointer; that is what log_density and bind_dataset
    // compare against later.
    return PyBoundModel{validated(std::move(binding), graph), model.graph};
}

DataBinding PyCompiledModel::bind_any(py::handle data, std::string id) const {
    // The defaults act as shared inputs, with an empty key set, so no supplied key is refused as
    // shared.
    return bind_dataset(data, std::move(id), defaults, {});
}

DataBinding PyCompiledModel::bind_dataset(py::handle data, std::string id, const DataInputs& shared,
                                          const KeySet& shared_keys, const char* argument) const {
    const Graph& graph = graph_of(*this);
    if (const PyBoundModel* bound = as_bound_model(data)) {
        // A BoundModel from another structure is refused, even if its keys would fit.
        if (bound->structure.get() != model.graph.get())
            raise(PyExc_ValueError, "BoundModel belongs to a different CompiledModel");
        // The binding is copied under the new id and validated again against this graph.
        return validated(bound->binding.with_id(std::move(id)), graph);
    }
    if (!PyDict_Check(data.ptr())) raise(PyExc_ValueError, "data must be a dict or a BoundModel from this compiled model");

    auto supplied = data_input::parse_data_dict(data, argument);
    // A key supplied both per dataset and in shared_keys raises an error rather than letting one
    // silently win.
    const auto refuse_shared = [&](const std::string& key) {
        if (shared_keys.contains(key))
            raise(PyExc_ValueError, fmt::format("data key '{}' appears in both shared and per-dataset inputs", key));
    };
    for (const auto& entry : supplied.vectors) refuse_shared(entry.first);
    for (const auto& entry : supplied.matrices) refuse_shared(entry.first);

    DataInputs inputs = overlaid(shared, std::move(supplied));
    // Unlike bind, this path always binds with strict and check_finite both true.
    DataBinding binding = bound_or_raise(DataBinding::bind(graph.schema, std::move(inputs), std::move(id), true, true));
    return validated(std::move(binding), graph);
}

py::object make_compiled_model(GraphModel model, spec::VectorDataMap&& vectors, spec::MatrixDataMap&& matrices) {
    // The data left over from compilation becomes the defaults that later binds build on.
    PyCompiledModel compiled{std::move(model), data_input::data_inputs_from_maps(std::move(vectors), std::move(matrices))};
    return py::cast(std::move(compiled));
}

const PyBoundModel* as_bound_model(py::handle value) {
    // The isinstance test comes first, so the cast cannot fail.
    if (!py::isinstance<PyBoundModel>(value)) return nullptr;
    return &value.cast<const PyBoundModel&>();
}

void add_classes(py::module_& m) {
    using py::arg;
    // Final: Python code cannot make its objects, so a subclass could have none.
    define_class<PyCompiledModel>(
        m, "CompiledModel", nullptr,
        [](auto& cls) {
            cls.def(
                "to_json", [](const PyCompiledModel& c) { return model_artifact::encode(c); },
                "to_json($self)\n--\n\nVersioned declarative artifact; excludes all bound training data and defaults.");
            cls.def_static(
                "from_json", [](py::object text) { return model_artifact::decode(args::str(text, "text")); },
                arg("text"), "from_json(text)\n--\n\n");
            cls.def("log_density", &log_density, arg("data"), arg("position"),
                    "log_density($self, data, position)\n--\n\n"
                    "Evaluate the native graph target and gradient in unconstrained coordinates.");
            cls.def_property_readonly("dimensions", [](const PyCompiledModel& c) { return dimensions(graph_of(c)); });
            cls.def_property_readonly("param_names", [](const PyCompiledModel& c) {
                py::list names;
                const ParamNames& params = graph_of(c).param_names;
                // Names are listed in parameter index order.
                for (std::uint64_t i = 0; i < params.size(); ++i) names.append(py::str(params[i]));
                return names;
            });
            cls.def_property_readonly("required_keys", [](const PyCompiledModel& c) {
                py::list keys;
                for (const std::string& key : required_keys(graph_of(c))) keys.append(py::str(key));
                return keys;
            });
            cls.def_property_readonly(
                "structure_id",
                [](const PyCompiledModel& c) { return reinterpret_cast<std::uintptr_t>(c.model.graph.get()); },
                "Identity of the compiled structure, stable for the life of the process; compiled models with "
                "equal values share one structure.");
            cls.def(
                "bind",
                [](const PyCompiledModel& c, py::object data, py::object id, py::object strict, py::object check_finite) {
                    // All four arguments are converted first, so a type error is raised before any
                    // data is parsed.
                    py::dict d = args::dict(data, "data");
                    std::string text = args::str(id, "id");
                    const bool s = args::boolean(strict, "strict");
                    const bool f = args::boolean(check_finite, "check_finite");
                    return c.bind(d, std::move(text), s, f);
                },
                arg("data"), arg("id") = "0", arg("strict") = true, arg("check_finite") = true,
                "bind($self, data, id=\"0\", strict=True, check_finite=True)\n--\n\n");
            cls.def(
                "sample",
                [](const PyCompiledModel& c, py::object data, py::object chains, py::object draws, py::object warmup,
                   py::object seed, py::object threads, py::object step_size, py::object target_accept,
                   py::object sampler, py::object max_tree_depth, py::object num_leapfrog_steps,
                   py::object show_progress, py::object init, py::object metric) {
                    // The options are checked before the data are looked at.
                    sampling::RunSettings run =
                        sampling::read_run_settings({chains, draws, warmup, seed, threads, step_size, target_accept,
                                                     sampler, max_tree_depth, num_leapfrog_steps, show_progress, init,
                                                     metric});
                    // The data are bound only after the run settings have passed their checks.
                    DataBinding binding = c.bind_any(data, "0");
                    return fit_result::make_fit_result(
                        sampling::sample_model(c.model, std::move(binding), run.config, std::move(run.init)));
                },
                arg("data"), arg("chains") = 4, arg("draws") = 1000, arg("warmup") = 500, arg("seed") = 42,
                arg("threads") = 0, arg("step_size") = 0.0, arg("target_accept") = 0.8, arg("sampler") = "nuts",
                arg("max_tree_depth") = 10, arg("num_leapfrog_steps") = 15, arg("show_progress") = true,
                arg("init") = py::none(), arg("metric") = "auto",
                "sample($self, data, chains=4, draws=1000, warmup=500, seed=42, threads=0, step_size=0.0, "
                "target_accept=0.8, sampler=\"nuts\", max_tree_depth=10, num_leapfrog_steps=15, show_progress=True, "
                "init=None, metric=\"auto\")\n--\n\n");
            cls.def(
                "sample_batch",
                [](const PyCompiledModel& c, py::object datasets, py::object ids, py::object shared, py::object chains,
                   py::object draws, py::object warmup, py::object seed, py::object sampler, py::object step_size,
                   py::object target_accept, py::object max_tree_depth, py::object num_leapfrog_steps,
                   py::object show_progress, py::object threads, py::object chunk_size, py::object errors,
                   py::object seed_policy, py::object init, py::object metric) {
                    // All options are passed through unchanged; checking them is left to
                    // sample_batch.
                    return batch_fit::sample_batch(
                        c, {datasets, ids, shared, chains, draws, warmup, seed, sampler, step_size, target_accept,
                            max_tree_depth, num_leapfrog_steps, show_progress, threads, chunk_size, errors, seed_policy,
                            init, metric});
                },
                arg("datasets"), arg("ids") = py::none(), arg("shared") = py::none(), arg("chains") = 1,
                arg("draws") = 500, arg("warmup") = 300, arg("seed") = 42, arg("sampler") = "nuts",
                arg("step_size") = 0.0, arg("target_accept") = 0.8, arg("max_tree_depth") = 8,
                arg("num_leapfrog_steps") = 15, arg("show_progress") = true, arg("threads") = 1,
                arg("chunk_size") = 64, arg("errors") = "raise", arg("seed_policy") = "cell_id_v1",
                arg("init") = py::none(), arg("metric") = "auto",
                "sample_batch($self, datasets, ids=None, shared=None, chains=1, draws=500, warmup=300, seed=42, "
                "sampler=\"nuts\", step_size=0.0, target_accept=0.8, max_tree_depth=8, num_leapfrog_steps=15, "
                "show_progress=True, threads=1, chunk_size=64, errors=\"raise\", seed_policy=\"cell_id_v1\", "
                "init=None, metric=\"auto\")\n--\n\n");
            define_context(cls);
            cls.def("__repr__", [](const PyCompiledModel& c) { return representation(c); });
        },
        py::is_final());

    define_class<PyBoundModel>(
        m, "BoundModel", nullptr,
        [](auto& cls) {
            // The id given at bind time, or the replacement set by with_id.
            cls.def_property_readonly("id", [](const PyBoundModel& b) { return b.binding.id(); });
            cls.def_property_readonly("n_obs", [](const PyBoundModel& b) { return b.binding.n_obs(); });
            define_context(cls);
        },
        py::is_final());
}

}  // namespace vornak::bindings::compiled
