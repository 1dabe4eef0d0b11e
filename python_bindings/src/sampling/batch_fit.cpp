// sample_batch converts and checks everything and binds every dataset with the lock
// held, so that the parallel part reads only native data; a dataset that cannot be
// bound or started becomes its cell's failure text instead of failing the call.
#include "sampling/batch_fit.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "data_input.hpp"
#include "errors.hpp"
#include "fit/graph_model.hpp"
#include "module.hpp"
#include "sampling/batch.hpp"
#include "sampling/sampling.hpp"
#include "toolkit.hpp"

namespace vornak::bindings::batch_fit {

namespace {

using InitMap = std::map<std::string, sampler::InitialValues, std::less<>>;

// Starting points and the texts of the entries that did not convert, by identifier.
struct Starts {
    // Starting points by dataset identifier, for the entries that converted.
    InitMap values;
    // Failure text by dataset identifier; such a cell is not bound and fails with this text.
    std::map<std::string, std::string, std::less<>> failures;
};

// An unknown identifier raises for the whole call, but a value that does not convert only marks
// that dataset as failed.
Starts read_starts(const py::dict& init, const std::set<std::string, std::less<>>& known) {
    Starts out;
    // A snapshot of the entries: converting a value may run code that changes the dict.
    const auto entries = py::reinterpret_steal<py::list>(PyDict_Items(init.ptr()));
    if (!entries) throw py::error_already_set();
    for (py::handle entry : entries) {
        const auto pair = py::reinterpret_borrow<py::tuple>(entry);
        py::handle key_object = pair[0], value = pair[1];
        // Keys are converted to identifier strings before being checked against the known ids.
        std::string key = args::key(key_object, "init");
        if (!known.contains(key))
            raise(PyExc_ValueError, fmt::format("initialization supplied for unknown dataset ID '{}'", key));
        try {
            // None is no sequence of starts: refused like any other non-sequence.
            if (value.is_none()) args::sequence(value, "init");
            // insert_or_assign keeps the later entry should two keys give the same identifier.
            out.values.insert_or_assign(key, std::move(*sampling::read_init(value)));
        } catch (py::error_already_set& caught) {
            out.failures.insert_or_assign(std::move(key), "invalid init: " + caught_text(caught));
        }
    }
    return out;
}

// The bind defaults with `shared` laid over them, and the keys `shared` names.
DataInputs base_data(const compiled::PyCompiledModel& model, std::optional<py::dict> shared,
                     compiled::KeySet& shared_keys) {
    // Without `shared`, the model's own defaults are used and `shared_keys` stays empty.
    if (!shared) return model.defaults;
    data_input::ParsedData parsed = data_input::parse_data_dict(*shared, "shared");
    // Vector and matrix keys are both recorded, so that bind_dataset can tell which inputs
    // `shared` supplied.
    for (const auto& entry : parsed.vectors) shared_keys.insert(entry.first);
    for (const auto& entry : parsed.matrices) shared_keys.insert(entry.first);
    // Values from `shared` take the place of the defaults for the same keys.
    return compiled::overlaid(model.defaults, std::move(parsed));
}

}  // namespace

// Each argument is converted and checked with the lock held; only native cells and options reach
// the parallel run.
py::object sample_batch(const compiled::PyCompiledModel& model, const SampleBatchArguments& a) {
    const py::tuple datasets = args::sequence(a.datasets, "datasets");
    auto ids = args::optional(a.ids, "ids", [](py::handle value, const char* name) {
        std::vector<std::string> out;
        for (py::handle item : args::sequence(value, name)) out.push_back(args::str(item, name));
        return out;
    });
    const auto shared = args::optional(a.shared, "shared", args::dict);
    const std::uint64_t chains = args::u64(a.chains, "chains");
    const std::uint64_t draws = args::u64(a.draws, "draws");
    const std::uint64_t warmup = args::u64(a.warmup, "warmup");
    const std::uint64_t seed = args::u64(a.seed, "seed");
    const std::string sampler_name = args::str(a.sampler, "sampler");
    const double step_size = args::f64(a.step_size, "step_size");
    const double target_accept = args::f64(a.target_accept, "target_accept");
    const std::uint64_t max_tree_depth = args::u64(a.max_tree_depth, "max_tree_depth");
    const std::uint64_t num_leapfrog_steps = args::u64(a.num_leapfrog_steps, "num_leapfrog_steps");
    const bool show_progress = args::boolean(a.show_progress, "show_progress");
    // Passed on unnarrowed: the core refuses a pool it cannot build.
    const std::uint64_t threads = args::u64(a.threads, "threads");
    const std::uint64_t chunk_size = args::u64(a.chunk_size, "chunk_size");
    const std::string errors_mode = args::str(a.errors, "errors");
    const std::string seed_policy = args::str(a.seed_policy, "seed_policy");
    const auto init = args::optional(a.init, "init", args::dict);
    const std::string metric = args::str(a.metric, "metric");

    auto options = SamplerOptions::batch(sampler_name, metric, chains, draws, warmup, seed, step_size, target_accept,
                                         max_tree_depth, num_leapfrog_steps, show_progress);
    if (!options) raise(PyExc_ValueError, options.error());
    if (errors_mode != "raise" && errors_mode != "collect")
        raise(PyExc_ValueError, "errors must be 'raise' or 'collect'");
    if (seed_policy != "cell_id_v1" && seed_policy != "position_v0")
        raise(PyExc_ValueError, "seed_policy must be 'cell_id_v1' or 'position_v0'");

    // Without `ids`, each dataset is named by its position: "0", "1", "2", ...
    if (!ids) {
        ids.emplace();
        ids->reserve(datasets.size());
        for (std::size_t i = 0; i < datasets.size(); ++i) ids->push_back(std::to_string(i));
    }
    if (ids->size() != datasets.size()) raise(PyExc_ValueError, "ids length must equal datasets length");
    // The same set of identifiers later checks the keys of `init`.
    std::set<std::string, std::less<>> known;
    for (const std::string& id : *ids)
        if (!known.insert(id).second) raise(PyExc_ValueError, "dataset ids must be unique");

    // Without `init`, there are no starts and no failures.
    Starts starts = init ? read_starts(*init, known) : Starts{};

    compiled::KeySet shared_keys;
    const DataInputs base = base_data(model, shared, shared_keys);

    std::vector<std::pair<std::string, DatasetOrFailure>> cells;
    cells.reserve(datasets.size());
    for (std::size_t i = 0; i < datasets.size(); ++i) {
        check_signals();
        const std::string& id = (*ids)[i];
        // A failed init wins over binding: the dataset is not bound, and its text becomes
        // "ValueError: invalid init: ...".
        if (auto failed = starts.failures.find(id); failed != starts.failures.end()) {
            cells.emplace_back(id, "ValueError: " + failed->second);
            continue;
        }
        try {
            // A binding error becomes that cell's text and does not fail the call.
            cells.emplace_back(id, model.bind_dataset(datasets[i], id, base, shared_keys, "datasets"));
        } catch (py::error_already_set& caught) {
            cells.emplace_back(id, caught_text(caught));
        }
    }

    // The errors mode only decides whether the core collects failures; position_v0 selects
    // position-based seeding, and any other accepted policy selects cell_id_v1.
    const BatchOptions batch_options{threads, chunk_size, errors_mode == "collect", seed_policy == "position_v0"};
    const BatchSamplerConfig config = options->batch_config();
    auto sampled = run_interruptible([&] {
        // The converted starts are moved into the run together with the cells.
        return model.model.sample_batch(std::move(cells), config, batch_options, std::move(starts.values));
    });
    if (!sampled) throw errors::model_error(std::move(sampled.error()));

    // The ids move into the result, and its cells follow the order of the sampled cells: a shared
    // fit for a success, the text for a failure.
    PyBatchFit out{std::move(*ids), {}};
    out.cells.reserve(out.ids.size());
    for (CellFit& cell : *sampled) {
        if (cell) out.cells.emplace_back(std::make_shared<const ModelFit>(std::move(*cell)));
        else out.cells.emplace_back(std::move(cell.error()));
    }
    return py::cast(std::move(out));
}

namespace {

// Null for a successful cell, otherwise its failure text.
const std::string* failure_of(const PyBatchFit::Cell& cell) { return std::get_if<std::string>(&cell); }

// Maps each failed dataset's id to its text, walking only positions present in both lists;
// successful cells are left out.
py::dict failures(const PyBatchFit& b) {
    py::dict out;
    for (std::size_t i = 0; i < b.ids.size() && i < b.cells.size(); ++i)
        if (const std::string* text = failure_of(b.cells[i])) out[py::str(b.ids[i])] = py::str(*text);
    return out;
}

// A failed cell raises ValueError "dataset '<id>': <text>"; a successful one gives a new
// BatchResult sharing the fit.
py::object cell_at(const PyBatchFit& b, std::size_t position) {
    const PyBatchFit::Cell& cell = b.cells[position];
    if (const std::string* text = failure_of(cell))
        raise(PyExc_ValueError, fmt::format("dataset '{}': {}", b.ids[position], *text));
    return batch::make_batch_result(std::get<std::shared_ptr<const ModelFit>>(cell));
}

// Negative indices count from the end as in Python: with 3 cells, -1 gives 2, while -4 gives -1
// and raises IndexError.
py::object item(const PyBatchFit& b, py::handle index) {
    std::int64_t i = args::i64(index, "index");
    const auto n = static_cast<std::int64_t>(b.cells.size());
    if (i < 0) i += n;
    if (i < 0 || i >= n) raise(PyExc_IndexError, "batch index out of range");
    return cell_at(b, static_cast<std::size_t>(i));
}

// A linear search; since ids are unique it finds at most one cell, and an unknown id raises
// ValueError, not KeyError.
py::object get(const PyBatchFit& b, py::handle id) {
    const std::string wanted = args::str(id, "id");
    for (std::size_t i = 0; i < b.ids.size(); ++i)
        if (b.ids[i] == wanted) return cell_at(b, i);
    raise(PyExc_ValueError, fmt::format("unknown dataset ID '{}'", wanted));
}

// Counts the failed cells, e.g. "BatchFit(10 datasets, 2 failed)".
std::string repr(const PyBatchFit& b) {
    std::size_t failed = 0;
    for (const PyBatchFit::Cell& cell : b.cells) failed += failure_of(cell) != nullptr;
    return fmt::format("BatchFit({} datasets, {} failed)", b.cells.size(), failed);
}

}  // namespace

void add_class(py::module_& m) {
    define_class<PyBatchFit>(
        m, "BatchFit", nullptr,
        [](auto& c) {
            // Builds a new list of str on each access.
            c.def_property_readonly("ids", [](const PyBatchFit& b) {
                py::list out;
                for (const std::string& id : b.ids) out.append(py::str(id));
                return out;
            });
            c.def_property_readonly("errors", &failures);
            c.def("get", &get, py::arg("id"), "get($self, id)\n--\n\n");
            define_context(c);
            // The length counts every cell, failed ones included, so it matches the range accepted
            // by indexing.
            c.def("__len__", [](const PyBatchFit& b) { return b.cells.size(); });
            c.def("__getitem__", &item);
            c.def("__repr__", &repr);
        },
        py::is_final());
}

}  // namespace vornak::bindings::batch_fit
