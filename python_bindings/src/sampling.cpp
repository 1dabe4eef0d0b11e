// Sampler settings read from Python arguments and checked in one fixed order, so that
// every sampling entry point reports the same first failure; the run itself with the
// interpreter lock released; and the module function that compiles a ModelSpec per call.
#include "sampling.hpp"

#include <cmath>
#include <memory>
#include <utility>

#include "builder.hpp"
#include "data_input.hpp"
#include "errors.hpp"
#include "fit_result.hpp"
#include "model/native.hpp"
#include "module.hpp"
#include "toolkit.hpp"

namespace vornak::bindings {

// Checks run in a fixed order and the first failure is returned as its message, so every entry
// point that goes through here reports the same first fault: metric, chains, draws, warmup,
// step_size, target_accept, max_tree_depth, num_leapfrog_steps, then the sampler name. The seed
// and show_progress are not checked.
std::expected<SamplerOptions, std::string> SamplerOptions::batch(std::string_view sampler, std::string_view metric,
                                                                 std::uint64_t chains, std::uint64_t draws,
                                                                 std::uint64_t warmup, std::uint64_t seed,
                                                                 double step_size, double target_accept,
                                                                 std::uint64_t max_tree_depth,
                                                                 std::uint64_t num_leapfrog_steps, bool show_progress) {
    // The metric is parsed first, so a bad metric is reported even when a count below is also
    // zero.
    auto kind = MetricKind::parse(metric);
    if (!kind) return std::unexpected(std::move(kind.error()));
    // Zero counts are refused here, but there is no upper bound on chains, draws or warmup.
    if (chains == 0) return std::unexpected("chains must be >= 1");
    if (draws == 0) return std::unexpected("draws must be >= 1");
    if (warmup == 0) return std::unexpected("warmup must be >= 1");
    // -0.0 passes: it compares equal to 0.
    if (!std::isfinite(step_size) || step_size < 0.0)
        return std::unexpected("step_size must be finite and >= 0 (0 enables adaptation)");
    // NaN and infinities fail the isfinite test; the interval is open, so 0.8 passes and both 0.0
    // and 1.0 fail.
    if (!std::isfinite(target_accept) || target_accept <= 0.0 || target_accept >= 1.0)
        return std::unexpected("target_accept must be finite and strictly between 0 and 1");
    // Only depths 1 to 63 are accepted; 0 and 64 both get the same message.
    if (max_tree_depth == 0 || max_tree_depth >= 64) return std::unexpected("max_tree_depth must be between 1 and 63");
    if (num_leapfrog_steps == 0) return std::unexpected("num_leapfrog_steps must be >= 1");
    bool static_hmc = false;
    // Only these four exact spellings are accepted: "Nuts" or "Hmc" fall through to the
    // unknown-sampler error.
    if (sampler == "hmc" || sampler == "HMC") static_hmc = true;
    else if (sampler != "nuts" && sampler != "NUTS")
        return std::unexpected("Unknown sampler '" + std::string(sampler) + "'. Use 'nuts' or 'hmc'.");
    // The thread count is not part of the options; it is supplied later through config().
    return SamplerOptions{chains,         draws, warmup, step_size, target_accept, num_leapfrog_steps,
                          max_tree_depth, seed,  *kind,  static_hmc, show_progress};
}

// Adds the thread count to the checked options, while batch_config below builds the same settings
// without one.
SamplerConfig SamplerOptions::config(std::uint64_t threads) const {
    return SamplerConfig{chains, draws,   warmup, step_size,  target_accept, num_leapfrog_steps,
                         max_tree_depth, seed, threads, metric, static_hmc,    show_progress};
}

BatchSamplerConfig SamplerOptions::batch_config() const {
    return BatchSamplerConfig{chains,         draws, warmup, step_size,  target_accept, num_leapfrog_steps,
                              max_tree_depth, seed,  metric, static_hmc, show_progress};
}

namespace sampling {

// None means the sampler picks its own start points. Otherwise the value is a sequence of chains,
// each a sequence of floats; for example [[0.1, 2.0], [0.3, 1.5]] gives two start vectors of
// length 2. Neither the number of chains nor the vector lengths are compared with anything here.
std::optional<sampler::InitialValues> read_init(py::handle value) {
    if (value.is_none()) return std::nullopt;
    py::tuple chains = args::sequence(value, "init");
    sampler::InitialValues out;
    out.reserve(chains.size());
    for (py::handle chain : chains) {
        py::tuple coordinates = args::sequence(chain, "init");
        std::vector<double>& start = out.emplace_back();
        start.reserve(coordinates.size());
        for (py::handle x : coordinates) start.push_back(args::f64(x, "init"));
    }
    return out;
}

// Each argument is converted in this order, so a wrong type is reported for the first bad argument
// in this order. Value checks come only after every conversion has succeeded.
RunSettings read_run_settings(const RunArguments& a) {
    const std::uint64_t chains = args::u64(a.chains, "chains");
    const std::uint64_t draws = args::u64(a.draws, "draws");
    const std::uint64_t warmup = args::u64(a.warmup, "warmup");
    const std::uint64_t seed = args::u64(a.seed, "seed");
    // Passed on unnarrowed: the core refuses counts no pool can have.
    const std::uint64_t threads = args::u64(a.threads, "threads");
    const double step_size = args::f64(a.step_size, "step_size");
    const double target_accept = args::f64(a.target_accept, "target_accept");
    const std::string sampler_name = args::str(a.sampler, "sampler");
    const std::uint64_t max_tree_depth = args::u64(a.max_tree_depth, "max_tree_depth");
    const std::uint64_t num_leapfrog_steps = args::u64(a.num_leapfrog_steps, "num_leapfrog_steps");
    const bool show_progress = args::boolean(a.show_progress, "show_progress");
    auto init = read_init(a.init);
    const std::string metric = args::str(a.metric, "metric");

    auto options = SamplerOptions::batch(sampler_name, metric, chains, draws, warmup, seed, step_size, target_accept,
                                         max_tree_depth, num_leapfrog_steps, show_progress);
    // Any failed check becomes a Python ValueError carrying the message from batch().
    if (!options) raise(PyExc_ValueError, options.error());
    return RunSettings{options->config(threads), std::move(init)};
}

// The model and binding are taken by value, so the chains only read objects owned by this frame
// while the lock is released.
std::shared_ptr<const ModelFit> sample_model(GraphModel model, DataBinding binding, const SamplerConfig& config,
                                             std::optional<sampler::InitialValues> init) {
    // Everything the chains read is owned by locals here, and no Python object is made
    // or dropped until the lock is back.
    std::optional<std::expected<ModelFit, ModelError>> fit;
    {
        py::gil_scoped_release unlocked;
        // Errors are kept inside the expected value and not thrown here, so no exception leaves
        // the block while the lock is released.
        fit.emplace(model.sample(std::move(binding), config, std::move(init)));
    }
    // Thrown only after the guard has taken the lock back at the end of the block.
    if (!*fit) throw errors::model_error(std::move(fit->error()));
    return std::make_shared<const ModelFit>(std::move(**fit));
}

namespace {

// Returns a reference into the Python object, so it stays valid only while model_spec is alive.
const builder::ModelSpec& read_model_spec(py::handle value) {
    const builder::ModelSpec* spec = builder::as_model_spec(value);
    if (spec == nullptr) raise(PyExc_TypeError, args::argument_message("model_spec", args::cannot_convert(value, "ModelSpec")));
    return *spec;
}

// Only checks the type: a value other than None must be a dict. The result is discarded, and the
// data itself is merged later by data_with.
void read_data(py::handle data) {
    if (!data.is_none()) args::dict(data, "data");
}

py::object sample(py::handle model_spec, py::handle data, py::handle chains, py::handle draws, py::handle warmup,
                  py::handle seed, py::handle threads, py::handle step_size, py::handle target_accept,
                  py::handle sampler, py::handle max_tree_depth, py::handle num_leapfrog_steps,
                  py::handle show_progress, py::handle init, py::handle metric) {
    // All arguments are converted and checked before the priors are checked or the model is
    // compiled, so argument errors come first.
    const builder::ModelSpec& spec = read_model_spec(model_spec);
    read_data(data);
    RunSettings run = read_run_settings({chains, draws, warmup, seed, threads, step_size, target_accept, sampler,
                                         max_tree_depth, num_leapfrog_steps, show_progress, init, metric});
    builder::reject_discrete_priors_for_gradient_sampling(spec.spec.priors);
    data_input::ParsedData merged = spec.data_with(data);
    // Refused only when the spec has likelihoods, so a model with only priors can be sampled
    // without any data.
    if (merged.vectors.empty() && merged.matrices.empty() && !spec.spec.likelihoods.empty())
        raise(PyExc_ValueError, "No data provided. Pass data= to sample() or bind it via ModelBuilder(data=...).");
    CompiledDefinition definition = builder::compile_python_model(spec.spec, merged.vectors, merged.matrices);
    auto binding = DataBinding::from_graph(definition.graph);
    // Building the data binding can fail on the compiled graph; that failure is raised as a
    // ValueError, not as a model error.
    if (!binding) raise(PyExc_ValueError, binding.error().message());
    GraphModel model = std::move(definition).into_model(spec.spec);
    return fit_result::make_fit_result(
        sample_model(std::move(model), std::move(*binding), run.config, std::move(run.init)));
}

}  // namespace

void add_sample(py::module_& m) {
    using py::arg;
    // Function signatures are disabled for the module, so the text signature comes from the
    // docstring's first line and the "--" line that follows it; it must be kept in step with the
    // argument defaults here.
    add_function(m, "sample", &sample, arg("model_spec"), arg("data") = py::none(), arg("chains") = 4,
                 arg("draws") = 1000, arg("warmup") = 500, arg("seed") = 42, arg("threads") = 0,
                 arg("step_size") = 0.0, arg("target_accept") = 0.8, arg("sampler") = "nuts",
                 arg("max_tree_depth") = 10, arg("num_leapfrog_steps") = 15, arg("show_progress") = true,
                 arg("init") = py::none(), arg("metric") = "auto",
                 "sample(model_spec, data=None, chains=4, draws=1000, warmup=500, seed=42, threads=0, step_size=0.0, "
                 "target_accept=0.8, sampler=\"nuts\", max_tree_depth=10, num_leapfrog_steps=15, show_progress=True, "
                 "init=None, metric=\"auto\")\n--\n\n");
}

}  // namespace sampling
}  // namespace vornak::bindings
