// Sampling from Python: the sampler settings every general-model entry point reads
// and checks the same way, the run with the interpreter lock released, and the
// module-level functions that compile a ModelSpec on every call.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fit/graph_model.hpp"
#include "fit/model_fit.hpp"
#include "graph/data.hpp"
#include "sampler/mass_matrix.hpp"
#include "sampler/sampler.hpp"

namespace vornak::bindings {

namespace py = pybind11;

// Validated sampler settings; with a thread count they become the core's SamplerConfig.
struct SamplerOptions {
    std::uint64_t chains = 4;
    std::uint64_t draws = 1000;
    std::uint64_t warmup = 500;
    double step_size = 0.0;                 // initial ε; 0 lets warm-up search for it
    double target_accept = 0.8;             // δ of dual averaging
    std::uint64_t num_leapfrog_steps = 15;  // L of static HMC
    std::uint64_t max_tree_depth = 10;      // NUTS doublings at most
    std::uint64_t seed = 42;
    MetricKind metric = MetricKind::Auto;
    bool static_hmc = false;
    bool show_progress = true;

    // The first failing check's message. Both samplers' settings are checked whichever
    // one is chosen, and the sampler name last.
    static std::expected<SamplerOptions, std::string> batch(std::string_view sampler, std::string_view metric,
                                                            std::uint64_t chains, std::uint64_t draws,
                                                            std::uint64_t warmup, std::uint64_t seed, double step_size,
                                                            double target_accept, std::uint64_t max_tree_depth,
                                                            std::uint64_t num_leapfrog_steps, bool show_progress);

    SamplerConfig config(std::uint64_t threads) const;
    // The settings every cell of a batch runs with; the batch's pool replaces a thread count.
    BatchSamplerConfig batch_config() const;
};

namespace sampling {

// The arguments of one sampling run as the Python signatures order them:
// chains, draws, warmup, seed, threads, step_size, target_accept, sampler,
// max_tree_depth, num_leapfrog_steps, show_progress, init, metric.
struct RunArguments {
    py::handle chains, draws, warmup, seed, threads, step_size, target_accept, sampler, max_tree_depth,
        num_leapfrog_steps, show_progress, init, metric;
};

struct RunSettings {
    SamplerConfig config;
    std::optional<sampler::InitialValues> init;  // one unconstrained start per chain
};

// Converts every argument in signature order (TypeError naming the argument,
// OverflowError unchanged), then checks the options (ValueError).
RunSettings read_run_settings(const RunArguments& a);

// None, or a sequence (not a str) of per-chain sequences of floats.
std::optional<sampler::InitialValues> read_init(py::handle value);

// GraphModel::sample with the interpreter lock released; its error raised by the
// error rule. The caller's model and binding are moved in, so the chains read nothing
// a Python object owns.
std::shared_ptr<const ModelFit> sample_model(GraphModel model, DataBinding binding, const SamplerConfig& config,
                                             std::optional<sampler::InitialValues> init);

// Adds the function `sample` to the module.
void add_sample(py::module_& m);
// Adds the function `sample_prior_predictive` to the module.
void add_sample_prior_predictive(py::module_& m);

}  // namespace sampling
}  // namespace vornak::bindings
