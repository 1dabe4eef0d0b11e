// BatchResult reads one cell's shared fit the way FitResult does, without copying a
// draw; batch_sample compiles and binds every model under the interpreter lock and
// then samples them all as one chunk on a pool of one worker per available processor.
#include "sampling/batch.hpp"

#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "fit/graph_model.hpp"
#include "model/builder.hpp"
#include "module.hpp"
#include "sampling/fit_result.hpp"
#include "sampling/generic_results.hpp"
#include "sampling/predictions.hpp"
#include "sampling/sampling.hpp"
#include "toolkit.hpp"

namespace vornak::bindings::batch {

namespace {

// Every statistic, sample reader and count below reads the display posterior;
// transition_diagnostics is the one reader of the raw posterior.
const SampleResult& display(const BatchResult& r) { return *r.fit->display_posterior(); }
const SampleResult& raw(const BatchResult& r) { return *r.fit->posterior(); }

// The chain count is the number of per-chain sample lists, and the draw count is taken from the
// first chain alone, so it is 0 when there are no chains and it relies on every chain being as
// long as the first.
std::uint64_t chain_count(const BatchResult& r) { return display(r).samples.size(); }
std::uint64_t draw_count(const BatchResult& r) {
    const auto& chains = display(r).samples;
    return chains.empty() ? 0 : chains.front().size();
}

// An unweighted mean over chains, 0.0 when no chain reported a rate; for example, rates 0.8 and
// 0.9 give 0.85, whatever each chain's draw count.
double mean_accept_rate(const BatchResult& r) {
    const auto& rates = display(r).accept_rates;
    if (rates.empty()) return 0.0;
    double sum = 0.0;
    for (double rate : rates) sum += rate;
    return sum / static_cast<double>(rates.size());
}

// The means are computed once and paired with the names up to the shorter of the two lists, giving
// text such as "BatchResult(2 chains × 500 draws, mu=0.1234, sigma=1.0000)".
std::string repr(const BatchResult& r) {
    const SampleResult& s = display(r);
    const std::vector<double> means = s.mean();
    std::string params;
    for (std::size_t j = 0; j < s.param_names.size() && j < means.size(); ++j) {
        if (j > 0) params += ", ";
        fmt::format_to(std::back_inserter(params), "{}={:.4f}", s.param_names[j], means[j]);
    }
    return fmt::format("BatchResult({} chains \u00d7 {} draws, {})", chain_count(r), draw_count(r), params);
}

// The type is checked before the cast so that a wrong argument raises a TypeError that names the
// argument, rather than pybind11's own cast error.
const BatchResult& read_batch_result(py::handle value, const char* name) {
    if (!py::isinstance<BatchResult>(value))
        raise(PyExc_TypeError, args::argument_message(name, args::cannot_convert(value, "BatchResult")));
    return value.cast<const BatchResult&>();
}

// Compares who owns the named key's payload in the two training bindings, not the values, so equal
// data held in separate buffers gives False.
bool shares_data(const BatchResult& self, py::handle other, py::handle key) {
    const BatchResult& that = read_batch_result(other, "other");
    const std::string name = args::str(key, "key");
    return self.fit->training_binding().shares_payload_with(that.fit->training_binding(), name);
}

// True only when both the raw and the display posterior are the very same objects; a FitResult
// sharing just one of the two gives False, and anything that is not a FitResult raises TypeError.
bool shares_posterior_with(const BatchResult& self, py::handle fit) {
    const fit_result::FitResult* view = fit_result::as_fit_result(fit);
    if (view == nullptr) raise(PyExc_TypeError, args::argument_message("fit", args::cannot_convert(fit, "FitResult")));
    return view->fit->posterior().get() == self.fit->posterior().get() &&
           view->fit->display_posterior().get() == self.fit->display_posterior().get();
}

}  // namespace

// The new Python object holds another reference to the same ModelFit, so no draw is copied.
py::object make_batch_result(std::shared_ptr<const ModelFit> fit) { return py::cast(BatchResult{std::move(fit)}); }

void add_class(py::module_& m) {
    using py::arg;
    // Registered as final, so Python code cannot subclass BatchResult.
    define_class<BatchResult>(
        m, "BatchResult",
        "One cell of a batch run: a fit whose posterior is shared, never copied,\n"
        "with the `FitResult` its `fit` property returns.",
        [](auto& c) {
            c.def("_shares_data", &shares_data, arg("other"), arg("key"),
                  "_shares_data($self, other, key)\n--\n\n"
                  "Internal regression-test hook: compare immutable payload ownership without exposing addresses.");
            // Compares the two posterior pointers: equal pointers mean one retained tree (1),
            // distinct ones mean two (2).
            c.def(
                "_posterior_allocations",
                [](const BatchResult& r) { return r.fit->posterior().get() == r.fit->display_posterior().get() ? 1 : 2; },
                "_posterior_allocations($self)\n--\n\n"
                "Internal regression-test hook: how many distinct posterior sample trees\n"
                "this cell retains. One when the display layer passes the raw draws\n"
                "through unchanged, two when a parameter is genuinely derived.");
            c.def("_shares_posterior_with", &shares_posterior_with, arg("fit"),
                  "_shares_posterior_with($self, fit)\n--\n\n"
                  "Internal regression-test hook: whether `fit` reuses this cell's retained\n"
                  "posterior rather than holding a copy of it. Compares ownership without\n"
                  "exposing addresses.");
            // Each access builds a new FitResult around the same shared ModelFit pointer.
            c.def_property_readonly("fit", [](const BatchResult& r) { return fit_result::make_fit_result(r.fit); });
            c.def(
                "diagnostics", [](const BatchResult& r) { return generic_results::diagnostics(display(r)); },
                "diagnostics($self)\n--\n\n");
            c.def(
                "summary", [](const BatchResult& r) { return display(r).diagnostics().to_table(); },
                "summary($self)\n--\n\n");
            // Reads the raw posterior, unlike every other reader here.
            c.def(
                "transition_diagnostics",
                [](const BatchResult& r) { return generic_results::transition_diagnostics(raw(r)); },
                "transition_diagnostics($self)\n--\n\n");
            // Forwards to the same predict that FitResult uses, with the cell's whole ModelFit, so
            // both classes predict alike.
            c.def(
                "predict",
                [](const BatchResult& r, py::handle data, py::handle seed, py::handle expected, py::handle sizes) {
                    return fit_result::predict(*r.fit, data, seed, expected, sizes);
                },
                arg("data") = py::none(), arg("seed") = 42, arg("expected") = false, arg("sizes") = py::none(),
                "predict($self, data=None, seed=42, expected=False, sizes=None)\n--\n\n");
            c.def(
                "get_samples_2d", [](const BatchResult& r) { return generic_results::samples_by_chain(display(r)); },
                "get_samples_2d($self)\n--\n\n");
            c.def(
                "mean",
                [](const BatchResult& r) {
                    return generic_results::named_values(display(r).param_names, display(r).mean());
                },
                "mean($self)\n--\n\n");
            c.def(
                "std",
                [](const BatchResult& r) {
                    return generic_results::named_values(display(r).param_names, display(r).std());
                },
                "std($self)\n--\n\n");
            c.def(
                "get_samples", [](const BatchResult& r) { return generic_results::samples_flat(display(r)); },
                "get_samples($self)\n--\n\n");
            // chains, draws and accept_rate come from the helpers above; the per-chain lists below
            // are rebuilt as new Python lists on each access.
            c.def_property_readonly("chains", &chain_count);
            c.def_property_readonly("draws", &draw_count);
            c.def_property_readonly("accept_rate", &mean_accept_rate);
            c.def_property_readonly("accept_rates", [](const BatchResult& r) {
                return generic_results::list_of(display(r).accept_rates);
            });
            c.def_property_readonly("divergences", [](const BatchResult& r) { return display(r).total_divergences(); });
            c.def_property_readonly("divergences_per_chain",
                                    [](const BatchResult& r) {
                                        return generic_results::list_of(display(r).divergences);
                                    });
            c.def("__repr__", &repr);
        },
        py::is_final());
}

// ------------------------------------------------------------------ batch_sample

namespace {

// The processors this process may run on (its affinity mask), 1 when unknown.
std::uint64_t available_processors() {
    // The mask grows until it holds every processor the kernel knows of.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
        // One attempt with a mask sized for `cpus` processors; on EINVAL the loop doubles the size
        // and retries, up to 1 << 20 processors.
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) return 1;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        // Pid 0 asks about the calling thread.
        const int rc = sched_getaffinity(0, size, set);
        const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
        // errno is saved before CPU_FREE so that freeing the mask cannot change the value tested
        // below.
        const int failure = rc == 0 ? 0 : errno;
        CPU_FREE(set);
        // An empty mask still counts as one processor, so the pool never has zero workers.
        if (rc == 0) return count > 0 ? static_cast<std::uint64_t>(count) : 1;
        // Only EINVAL (a mask too small for the kernel) is worth a larger retry; any other failure
        // gives 1 at once.
        if (failure != EINVAL) return 1;
    }
    return 1;
}

// Both members are borrowed: `spec` points into the ModelSpec object inside the caller's tuple,
// which must stay alive as long as the entry.
struct ModelEntry {
    const builder::ModelSpec* spec;
    py::handle data;  // a dict, kept alive by the caller's tuple of entries
};

// Each item must be exactly a (ModelSpec, dict) tuple.
std::vector<ModelEntry> read_models(const py::tuple& items) {
    // Items are checked in order, and the first malformed one raises TypeError under the argument
    // name "models".
    std::vector<ModelEntry> out;
    out.reserve(items.size());
    for (py::handle item : items) {
        if (!PyTuple_Check(item.ptr()))
            raise(PyExc_TypeError, args::argument_message("models", args::cannot_convert(item, "PyTuple")));
        // Borrowed, since the tuple `items` owns the item.
        const auto pair = py::reinterpret_borrow<py::tuple>(item);
        if (pair.size() != 2)
            raise(PyExc_TypeError,
                  args::argument_message(
                      "models", fmt::format("expected a (ModelSpec, dict) pair, got a tuple of {} items", pair.size())));
        // as_model_spec gives nullptr for anything that is not a ModelSpec, which is refused with
        // a TypeError.
        const builder::ModelSpec* spec = builder::as_model_spec(pair[0]);
        if (spec == nullptr)
            raise(PyExc_TypeError, args::argument_message("models", args::cannot_convert(pair[0], "ModelSpec")));
        if (!PyDict_Check(pair[1].ptr()))
            raise(PyExc_TypeError, args::argument_message("models", args::cannot_convert(pair[1], "PyDict")));
        out.push_back(ModelEntry{spec, pair[1]});
    }
    return out;
}

// The caught error's class built with `message` alone, caused by the caught error; or
// nothing when the class cannot be built that way (UnicodeDecodeError takes five
// arguments, a user's class may take none), so that the real error is not replaced by
// an unrelated one. Errors outside Exception (an interrupt) are never rebuilt.
std::optional<py::object> same_class_with(py::error_already_set& caught, const char* prefix) {
    // Outside Exception, an interrupt such as KeyboardInterrupt is left to propagate as it is.
    if (!caught.matches(PyExc_Exception)) return std::nullopt;
    // If str() of the error itself fails, that new error is cleared and the caller rethrows the
    // original.
    PyObject* text = PyObject_Str(caught.value().ptr());
    if (text == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    auto original = py::reinterpret_steal<py::str>(text);
    // The prefix goes before the original text, e.g. "dataset '3': " + "bad shape" gives "dataset
    // '3': bad shape".
    py::str message(fmt::format("{}{}", prefix, original.cast<std::string>()));
    // Calls the error's class with a single argument; a constructor that refuses it has its error
    // cleared, and nothing is returned.
    PyObject* built = PyObject_CallOneArg(caught.type().ptr(), message.ptr());
    if (built == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    auto rebuilt = py::reinterpret_steal<py::object>(built);
    // A constructor may return an object of another type; then the rebuilt object is released and
    // the original error is kept.
    if (!PyObject_TypeCheck(built, reinterpret_cast<PyTypeObject*>(caught.type().ptr()))) return std::nullopt;
    // PyException_SetCause steals a reference, hence inc_ref, so the rebuilt error's __cause__
    // stays valid after `caught` is gone.
    PyException_SetCause(built, caught.value().inc_ref().ptr());
    return rebuilt;
}

// Model i's cell: its checks and compilation with the lock held. A failure there is
// raised for the whole call; a binding that does not validate becomes the cell's text.
ModelBatchCell prepare_cell(std::uint64_t i, const ModelEntry& entry) {
    // Runs with the interpreter lock held, since merging the data reads the Python dict and
    // compiling may raise Python errors.
    const spec::ModelSpec& spec = entry.spec->spec;
    std::optional<CompiledDefinition> definition;
    // Three steps, in order: refuse discrete priors under gradient sampling, merge the entry's
    // dict with the spec's own data, then compile; any Python error here fails the whole batch.
    try {
        builder::reject_discrete_priors_for_gradient_sampling(spec.priors);
        data_input::ParsedData merged = entry.spec->data_with(entry.data, "models");
        definition.emplace(builder::compile_python_model(spec, merged.vectors, merged.matrices));
    } catch (py::error_already_set& caught) {
        // The prefix names the position i in `models`, so the caller learns which entry failed.
        const std::string prefix = fmt::format("dataset '{}': ", i);
        if (auto same = same_class_with(caught, prefix.c_str())) {
            // Sets the rebuilt error as the current Python error, and error_already_set then
            // captures it in place of the caught one.
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(same->ptr())), same->ptr());
            throw py::error_already_set();
        }
        // When no same-class copy can be built, the original error propagates unchanged, without
        // the dataset index.
        throw;
    }
    // A binding that does not validate does not raise: its message becomes the cell's dataset
    // failure text.
    auto binding = DataBinding::from_graph(definition->graph);
    DatasetOrFailure dataset = binding ? DatasetOrFailure(std::move(*binding)) : DatasetOrFailure(binding.error().message());
    // The cell's identifier is the decimal position ("0", "1", ...), and the compiled definition
    // is consumed to build the model.
    return ModelBatchCell{std::to_string(i), std::move(*definition).into_model(spec), std::move(dataset), std::nullopt};
}

// Every argument is converted and checked before any model is compiled, so a bad option fails
// before compilation begins.
py::list batch_sample(py::handle models, py::handle chains, py::handle draws, py::handle warmup, py::handle seed,
                      py::handle sampler, py::handle step_size, py::handle target_accept, py::handle max_tree_depth,
                      py::handle num_leapfrog_steps, py::handle show_progress, py::handle metric) {
    // The tuple `items` keeps each pair alive, and with it the borrowed spec pointers and data
    // handles in `entries`, for the rest of the call.
    const py::tuple items = args::sequence(models, "models");
    const std::vector<ModelEntry> entries = read_models(items);
    const std::uint64_t n_chains = args::u64(chains, "chains");
    const std::uint64_t n_draws = args::u64(draws, "draws");
    const std::uint64_t n_warmup = args::u64(warmup, "warmup");
    const std::uint64_t base_seed = args::u64(seed, "seed");
    const std::string sampler_name = args::str(sampler, "sampler");
    const double step = args::f64(step_size, "step_size");
    const double accept = args::f64(target_accept, "target_accept");
    const std::uint64_t depth = args::u64(max_tree_depth, "max_tree_depth");
    const std::uint64_t leapfrog = args::u64(num_leapfrog_steps, "num_leapfrog_steps");
    const bool progress = args::boolean(show_progress, "show_progress");
    const std::string metric_name = args::str(metric, "metric");

    // Validation of the sampler, the metric and the numeric settings happens here; its message
    // becomes a ValueError.
    auto options = SamplerOptions::batch(sampler_name, metric_name, n_chains, n_draws, n_warmup, base_seed, step, accept,
                                         depth, leapfrog, progress);
    if (!options) raise(PyExc_ValueError, options.error());

    std::vector<ModelBatchCell> cells;
    cells.reserve(entries.size());
    // Signals are checked before each model, so an interrupt can stop a long compilation loop
    // between models.
    for (std::uint64_t i = 0; i < entries.size(); ++i) {
        check_signals();
        cells.push_back(prepare_cell(i, entries[i]));
    }

    // Fields in order: a pool of one worker per available processor, a chunk as large as the whole
    // batch (at least 1, so an empty batch still gets a valid size), failures raised rather than
    // collected, and the position-based seed policy.
    const BatchOptions batch_options{available_processors(), std::max<std::uint64_t>(cells.size(), 1), false, true};
    const BatchSamplerConfig config = options->batch_config();
    // The cells are moved into the native run, which runs under run_interruptible.
    auto sampled = run_interruptible(
        [&] { return native::sample_model_batch(std::move(cells), config, batch_options); });
    // A failure of the batch as a whole, as opposed to one cell, is turned into a model error.
    if (!sampled) throw errors::model_error(std::move(sampled.error()));

    py::list out;
    // The first failed cell raises ValueError with its text, and the results already built for
    // earlier cells are dropped with `out`.
    for (CellFit& cell : *sampled) {
        // Stopping at the first failure leaves no failed cell in a successful run.
        if (!cell) raise(PyExc_ValueError, cell.error());
        // Each fit is moved into its own shared ModelFit, which becomes the one BatchResult that
        // owns it.
        out.append(make_batch_result(std::make_shared<const ModelFit>(std::move(*cell))));
    }
    return out;
}

}  // namespace

// The defaults here are the ones Python sees; default seed 42 and one chain match the docstring.
void add_batch_sample(py::module_& m) {
    using py::arg;
    add_function(m, "batch_sample", &batch_sample, arg("models"), arg("chains") = 1, arg("draws") = 500,
                 arg("warmup") = 300, arg("seed") = 42, arg("sampler") = "nuts", arg("step_size") = 0.0,
                 arg("target_accept") = 0.8, arg("max_tree_depth") = 8, arg("num_leapfrog_steps") = 15,
                 arg("show_progress") = true, arg("metric") = "auto",
                 "batch_sample(models, chains=1, draws=500, warmup=300, seed=42, sampler=\"nuts\", step_size=0.0, "
                 "target_accept=0.8, max_tree_depth=8, num_leapfrog_steps=15, show_progress=True, metric=\"auto\")\n"
                 "--\n\n"
                 "Sample thousands of independent models in parallel on a worker pool of one\n"
                 "worker per available processor.\n\n"
                 "Each entry in `models` is a (ModelSpec, data_dict) pair; the models need\n"
                 "not share a structure. By default each gets 1 NUTS chain for throughput,\n"
                 "but the batch runner can be configured to use multiple chains or\n"
                 "fixed-step HMC when reliability matters more.\n\n"
                 "This runs the same batch path as `CompiledModel.sample_batch` with\n"
                 "seed_policy=\"position_v0\" and errors=\"raise\": model `i` is fitted exactly\n"
                 "as a single fit seeded `seed + (i << 32)`, and the first failure raises\n"
                 "for the whole batch, naming its dataset index.");
}

}  // namespace vornak::bindings::batch
