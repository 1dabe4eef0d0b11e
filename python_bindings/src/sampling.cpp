// Sampler settings read from Python arguments and checked in one fixed order, so that
// every sampling entry point reports the same first failure.
#include "sampling.hpp"

#include <cmath>
#include <utility>

#include "module.hpp"
#include "toolkit.hpp"

namespace vornak::bindings {

std::expected<SamplerOptions, std::string> SamplerOptions::batch(std::string_view sampler, std::string_view metric,
                                                                 std::uint64_t chains, std::uint64_t draws,
                                                                 std::uint64_t warmup, std::uint64_t seed,
                                                                 double step_size, double target_accept,
                                                                 std::uint64_t max_tree_depth,
                                                                 std::uint64_t num_leapfrog_steps, bool show_progress) {
    auto kind = MetricKind::parse(metric);
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (chains == 0) return std::unexpected("chains must be >= 1");
    if (draws == 0) return std::unexpected("draws must be >= 1");
    if (warmup == 0) return std::unexpected("warmup must be >= 1");
    // -0.0 passes: it compares equal to 0.
    if (!std::isfinite(step_size) || step_size < 0.0)
        return std::unexpected("step_size must be finite and >= 0 (0 enables adaptation)");
    if (!std::isfinite(target_accept) || target_accept <= 0.0 || target_accept >= 1.0)
        return std::unexpected("target_accept must be finite and strictly between 0 and 1");
    if (max_tree_depth == 0 || max_tree_depth >= 64) return std::unexpected("max_tree_depth must be between 1 and 63");
    if (num_leapfrog_steps == 0) return std::unexpected("num_leapfrog_steps must be >= 1");
    bool static_hmc = false;
    if (sampler == "hmc" || sampler == "HMC") static_hmc = true;
    else if (sampler != "nuts" && sampler != "NUTS")
        return std::unexpected("Unknown sampler '" + std::string(sampler) + "'. Use 'nuts' or 'hmc'.");
    return SamplerOptions{chains,         draws, warmup, step_size, target_accept, num_leapfrog_steps,
                          max_tree_depth, seed,  *kind,  static_hmc, show_progress};
}

SamplerConfig SamplerOptions::config(std::uint64_t threads) const {
    return SamplerConfig{chains, draws,   warmup, step_size,  target_accept, num_leapfrog_steps,
                         max_tree_depth, seed, threads, metric, static_hmc,    show_progress};
}

namespace sampling {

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
    if (!options) raise(PyExc_ValueError, options.error());
    return RunSettings{options->config(threads), std::move(init)};
}

}  // namespace sampling
}  // namespace vornak::bindings
