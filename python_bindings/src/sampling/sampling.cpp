// Sampler settings read from Python arguments and checked in one fixed order, so that
// every sampling entry point reports the same first failure; the run itself with the
// interpreter lock released; and the module function that compiles a ModelSpec per call.
#include "sampling/sampling.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "data_input.hpp"
#include "errors.hpp"
#include "fit/graph_model.hpp"
#include "fit/prior_sampling.hpp"
#include "model/builder.hpp"
#include "model/validate.hpp"
#include "module.hpp"
#include "sampling/fit_result.hpp"
#include "sampling/generic_results.hpp"
#include "toolkit.hpp"

namespace vornak::bindings {

// Checks run in a fixed order and the first failure wins: metric, chains, draws, warmup,
// step_size, target_accept, max_tree_depth, num_leapfrog_steps, then the sampler name. For
// example, sampler="foo" with chains=0 reports the chains message. Both the NUTS and the HMC
// settings are checked whichever sampler is chosen.
std::expected<SamplerOptions, std::string> SamplerOptions::batch(std::string_view sampler, std::string_view metric,
                                                                 std::uint64_t chains, std::uint64_t draws,
                                                                 std::uint64_t warmup, std::uint64_t seed,
                                                                 double step_size, double target_accept,
                                                                 std::uint64_t max_tree_depth,
                                                                 std::uint64_t num_leapfrog_steps, bool show_progress) {
    // The metric is parsed first, so a bad metric name is reported ahead of any count.
    auto kind = MetricKind::parse(metric);
    if (!kind) return std::unexpected(std::move(kind.error()));
    // The counts arrive as unsigned values, and negative Python ints already fail in args::u64
    // with OverflowError. Only zero is left to refuse here.
    if (chains == 0) return std::unexpected("chains must be >= 1");
    if (draws == 0) return std::unexpected("draws must be >= 1");
    if (warmup == 0) return std::unexpected("warmup must be >= 1");
    // -0.0 passes: it compares equal to 0.
    if (!std::isfinite(step_size) || step_size < 0.0)
        return std::unexpected("step_size must be finite and >= 0 (0 enables adaptation)");
    // NaN and infinities fail isfinite. The bounds are exclusive: 0.8 passes, while 0.0 and 1.0
    // both fail.
    if (!std::isfinite(target_accept) || target_accept <= 0.0 || target_accept >= 1.0)
        return std::unexpected("target_accept must be finite and strictly between 0 and 1");
    // The accepted range is 1 through 63 inclusive; 64 and above are refused.
    if (max_tree_depth == 0 || max_tree_depth >= 64) return std::unexpected("max_tree_depth must be between 1 and 63");
    if (num_leapfrog_steps == 0) return std::unexpected("num_leapfrog_steps must be >= 1");
    // Only the all-lower and all-upper spellings are accepted, so "Hmc" or "Nuts" falls through to
    // the unknown-sampler error.
    bool static_hmc = false;
    if (sampler == "hmc" || sampler == "HMC") static_hmc = true;
    else if (sampler != "nuts" && sampler != "NUTS")
        return std::unexpected("Unknown sampler '" + std::string(sampler) + "'. Use 'nuts' or 'hmc'.");
    // This is positional aggregate initialisation, which follows the struct's field order
    // (step_size before target_accept, num_leapfrog_steps before max_tree_depth). Reordering the
    // fields would silently swap values of the same type.
    return SamplerOptions{chains,         draws, warmup, step_size, target_accept, num_leapfrog_steps,
                          max_tree_depth, seed,  *kind,  static_hmc, show_progress};
}

// The thread count is added here without any check. Per read_run_settings, the core itself refuses
// counts no pool can have.
SamplerConfig SamplerOptions::config(std::uint64_t threads) const {
    return SamplerConfig{chains, draws,   warmup, step_size,  target_accept, num_leapfrog_steps,
                         max_tree_depth, seed, threads, metric, static_hmc,    show_progress};
}

// This matches config() but has no thread count.
BatchSamplerConfig SamplerOptions::batch_config() const {
    return BatchSamplerConfig{chains,         draws, warmup, step_size,  target_accept, num_leapfrog_steps,
                              max_tree_depth, seed,  metric, static_hmc, show_progress};
}

namespace sampling {

// None gives nullopt. Any other value must be a non-str sequence of non-str sequences, each
// converted to a tuple and every item read with f64 under the name "init". An empty outer sequence
// gives an empty list rather than nullopt. Neither the chain count nor the coordinate count is
// compared with the model here.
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

// Every argument is converted first, in signature order, and only then is anything validated. So a
// TypeError on metric is raised before a ValueError for chains=0.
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
    // The message from batch becomes a ValueError unchanged.
    if (!options) raise(PyExc_ValueError, options.error());
    return RunSettings{options->config(threads), std::move(init)};
}

// The result is a shared pointer to a const fit, so every Python object that views it shares one
// immutable ModelFit.
std::shared_ptr<const ModelFit> sample_model(GraphModel model, DataBinding binding, const SamplerConfig& config,
                                             std::optional<sampler::InitialValues> init) {
    // Everything the chains read is owned by locals here, and no Python object is made
    // or dropped until the lock is back.
    std::expected<ModelFit, ModelError> fit =
        run_interruptible([&] { return model.sample(std::move(binding), config, std::move(init)); });
    // A sampling failure is turned into a Python exception by errors::model_error only after the
    // lock is back.
    if (!fit) throw errors::model_error(std::move(fit.error()));
    return std::make_shared<const ModelFit>(std::move(*fit));
}

namespace {

// A null pointer from as_model_spec means the value is not a ModelSpec. In that case a TypeError
// reads like "argument 'model_spec': 'int' object cannot be converted to 'ModelSpec'".
const builder::ModelSpec& read_model_spec(py::handle value) {
    const builder::ModelSpec* spec = builder::as_model_spec(value);
    if (spec == nullptr) raise(PyExc_TypeError, args::argument_message("model_spec", args::cannot_convert(value, "ModelSpec")));
    return *spec;
}

// This only type-checks: the dict is read later through spec.data_with. Calling it early makes a
// wrong data type fail before any sampler argument is converted.
void read_data(py::handle data) {
    if (!data.is_none()) args::dict(data, "data");
}

// The steps are: read the spec, type-check data, convert and validate settings, refuse discrete
// priors, merge data, compile, bind, then sample with the lock released. Every Python-side error
// is therefore raised before the costly compile and run.
py::object sample(py::handle model_spec, py::handle data, py::handle chains, py::handle draws, py::handle warmup,
                  py::handle seed, py::handle threads, py::handle step_size, py::handle target_accept,
                  py::handle sampler, py::handle max_tree_depth, py::handle num_leapfrog_steps,
                  py::handle show_progress, py::handle init, py::handle metric) {
    const builder::ModelSpec& spec = read_model_spec(model_spec);
    read_data(data);
    RunSettings run = read_run_settings({chains, draws, warmup, seed, threads, step_size, target_accept, sampler,
                                         max_tree_depth, num_leapfrog_steps, show_progress, init, metric});
    // Discrete priors are refused here, before the data is merged and the model compiled.
    builder::reject_discrete_priors_for_gradient_sampling(spec.spec.priors);
    data_input::ParsedData merged = spec.data_with(data);
    // An empty merge is refused only when the model has likelihoods. A likelihood-free model may
    // sample its priors with no data.
    if (merged.vectors.empty() && merged.matrices.empty() && !spec.spec.likelihoods.empty())
        raise(PyExc_ValueError, "No data provided. Pass data= to sample() or bind it via ModelBuilder(data=...).");
    CompiledDefinition definition = builder::compile_python_model(spec.spec, merged.vectors, merged.matrices);
    // The binding is built from the compiled graph before the definition is consumed by into_model
    // below.
    auto binding = DataBinding::from_graph(definition.graph);
    if (!binding) raise(PyExc_ValueError, binding.error().message());
    GraphModel model = std::move(definition).into_model(spec.spec);
    return fit_result::make_fit_result(
        sample_model(std::move(model), std::move(*binding), run.config, std::move(run.init)));
}

// Hands `values` to NumPy as an (n_samples[, width]) array once it holds exactly that
// many values; a mismatch would let NumPy read past the buffer.
py::array_t<double> prior_array(std::vector<double>&& values, std::string_view name, std::uint64_t n_samples,
                                std::uint64_t width, bool matrix) {
    // For example, n_samples=500 and width=3 expect exactly 1500 values.
    const std::uint64_t expected = n_samples * width;  // the core's size check bounds this product
    if (values.size() != expected)
        raise(PyExc_ValueError, fmt::format("prior predictive values of '{}' hold {} values, expected {} x {}", name,
                                            values.size(), n_samples, width));
    // When matrix is false the array is 1-D, so callers pass width 1 for the size check to agree
    // with the shape.
    std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(n_samples)};
    if (matrix) shape.push_back(static_cast<py::ssize_t>(width));
    return generic_results::adopt(std::move(values), std::move(shape));
}

// The order is: spec, data type, n_samples and seed conversion, the zero check, then refusal of
// potentials, all before compiling. So a non-integer seed is reported ahead of n_samples=0.
py::dict sample_prior_predictive(py::handle model_spec, py::handle data, py::handle n_samples_arg, py::handle seed_arg) {
    const builder::ModelSpec& spec = read_model_spec(model_spec);
    read_data(data);
    const std::uint64_t n_samples = args::u64(n_samples_arg, "n_samples");
    const std::uint64_t seed = args::u64(seed_arg, "seed");
    if (n_samples == 0) raise(PyExc_ValueError, "n_samples must be >= 1");
    if (auto ok = validate::reject_potentials_for_prior_predictive(spec.spec.potentials); !ok)
        throw errors::model_error(std::move(ok.error()));
    data_input::ParsedData merged = spec.data_with(data);
    CompiledDefinition definition = builder::compile_python_model(spec.spec, merged.vectors, merged.matrices);
    // The observation heads are taken from the compiled graph up front; their len gives each
    // likelihood's column count below.
    const std::vector<ObservationHead> heads = definition.graph.observation_heads();

    // The simulation reads only these locals while other Python threads run.
    const std::vector<PriorSpec> priors = spec.spec.priors;
    auto drawn = run_interruptible([&] {
        // The generator is built inside the worker, from the seed alone.
        random::ChaCha8 gen = prior_sampling::stream_generator(seed);
        return prior_sampling::prior_predictive(definition.graph, priors, definition.display_params,
                                                definition.matvec_columns, n_samples, gen);
    });
    if (!drawn) throw errors::model_error(std::move(drawn.error()));
    prior_sampling::PriorPredictive& r = *drawn;

    py::dict out;
    // The loop pairs names with drawn columns up to the shorter of the two lists. Each array takes
    // over its column's vector without a copy.
    for (std::size_t d = 0; d < definition.display_params.size() && d < r.display.size(); ++d) {
        const std::string& name = definition.display_params[d].name();
        out[py::str(name)] = prior_array(std::move(r.display[d]), name, n_samples, 1, false);
    }
    for (std::size_t h = 0; h < heads.size() && h < definition.likelihood_names.size() && h < r.observations.size(); ++h) {
        const std::string& name = definition.likelihood_names[h];
        // Each likelihood gives an (n_samples, len) array; for example, 500 draws of a
        // 20-observation head give shape (500, 20).
        out[py::str(name)] = prior_array(std::move(r.observations[h]), name, n_samples, heads[h].len, true);
    }
    for (std::size_t o = 0; o < definition.graph.outputs.size() && o < r.deterministics.size() &&
                            o < r.deterministic_lengths.size();
         ++o) {
        const std::string& name = definition.graph.outputs[o].first;
        const std::uint64_t len = r.deterministic_lengths[o];
        // A length of 0 marks a scalar deterministic, which becomes a 1-D (n_samples,) array
        // through width 1. A length of 3 gives (n_samples, 3).
        out[py::str(name)] = prior_array(std::move(r.deterministics[o]), name, n_samples, std::max<std::uint64_t>(len, 1),
                                         len > 0);
    }
    return out;
}

// The first line and the "--" separator follow CPython's convention, which lets inspect read the
// signature from the docstring.
constexpr const char* kPriorPredictiveDoc =
    "sample_prior_predictive(model_spec, data=None, n_samples=500, seed=42)\n--\n\n"
    "Draw samples from the **prior predictive** distribution.\n\n"
    "Parameters are drawn from the model priors using their analytic distributions, and a\n"
    "forward pass through the model generates predicted observations. Use this to check\n"
    "whether the priors make sense before fitting.\n\n"
    "A likelihood is not required: without one, the result holds the prior draws of the\n"
    "parameters and of any deterministic quantities, and no predicted observations.\n\n"
    "Models with potentials are refused: a custom density term supplies no prior random\n"
    "generator.\n\n"
    "Parameters\n"
    "----------\n"
    "model_spec : ModelSpec\n"
    "    The model specification from ``builder.build()``.\n"
    "data : dict or None\n"
    "    The same as for ``sample()``; needed for predictor covariates.\n"
    "n_samples : int\n"
    "    Number of prior predictive draws.\n"
    "seed : int\n"
    "    Seed of the random generator.\n\n"
    "Returns\n"
    "-------\n"
    "dict\n"
    "    Parameter name -> 1-D array of n_samples prior samples.\n"
    "    Likelihood name -> 2-D array (n_samples, n_obs) of predicted y.";

}  // namespace

// The defaults here must agree with the signature line in the docstring, since help() shows that
// text, not the registered defaults.
void add_sample(py::module_& m) {
    using py::arg;
    add_function(m, "sample", &sample, arg("model_spec"), arg("data") = py::none(), arg("chains") = 4,
                 arg("draws") = 1000, arg("warmup") = 500, arg("seed") = 42, arg("threads") = 0,
                 arg("step_size") = 0.0, arg("target_accept") = 0.8, arg("sampler") = "nuts",
                 arg("max_tree_depth") = 10, arg("num_leapfrog_steps") = 15, arg("show_progress") = true,
                 arg("init") = py::none(), arg("metric") = "auto",
                 "sample(model_spec, data=None, chains=4, draws=1000, warmup=500, seed=42, threads=0, step_size=0.0, "
                 "target_accept=0.8, sampler=\"nuts\", max_tree_depth=10, num_leapfrog_steps=15, show_progress=True, "
                 "init=None, metric=\"auto\")\n--\n\n");
}

// n_samples defaults to 500 and seed to 42, matching the signature line of kPriorPredictiveDoc.
void add_sample_prior_predictive(py::module_& m) {
    using py::arg;
    add_function(m, "sample_prior_predictive", &sample_prior_predictive, arg("model_spec"), arg("data") = py::none(),
                 arg("n_samples") = 500, arg("seed") = 42, kPriorPredictiveDoc);
}

}  // namespace sampling
}  // namespace vornak::bindings
