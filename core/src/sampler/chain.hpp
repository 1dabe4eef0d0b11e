// What the chain driver and its two kernels (NUTS and static HMC) share: the
// settings a kernel runs with, the state a chain starts from, the telemetry of one
// transition and the outcome of one chain.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "evaluator/evaluator.hpp"
#include "sampler/adaptation.hpp"
#include "sampler/mass_matrix.hpp"

namespace vornak {

struct SamplerConfig;

// Telemetry of one iteration, warm-up included.
struct TransitionStats {
    std::optional<std::uint64_t> tree_depth;  // absent for static HMC
    double accept_prob = 0.0;
    double energy_error = 0.0;  // may be infinite or NaN
    double step_size = 0.0;
    std::uint64_t num_leapfrog_steps = 0;
    bool is_warmup = false;
    bool accepted = false;
    bool divergent = false;
};

// What a kernel is given besides the graph, the binding, the generator and the start.
struct KernelSettings {
    double step_size = 0.0;                // ε of the first transition; not above 0 asks for a search
    double target_accept = 0.8;            // δ
    std::uint64_t max_tree_depth = 10;     // NUTS only
    std::uint64_t num_leapfrog_steps = 15;  // static HMC only
    std::uint64_t draws = 0;
    std::uint64_t warmup = 0;
    MetricKind metric = MetricKind::Auto;

    static KernelSettings from(const SamplerConfig& config);
};

// The outcome of one chain, as a kernel returns it.
struct ChainResult {
    std::vector<std::vector<double>> draws;    // unconstrained positions of the draw transitions
    std::vector<TransitionStats> transitions;  // every iteration, warm-up first
    double accept_rate = 0.0;                  // NUTS: mean accept_prob of draws; HMC: accepted fraction
    double step_size = 0.0;                    // ε after the last iteration
    std::uint64_t divergences = 0;             // divergent draw transitions
};

// The state a Hamiltonian chain starts from; the same for NUTS and static HMC.
struct ChainSetup {
    Evaluator evaluator;
    std::uint64_t n_params = 0;
    MassMatrix mass;
    WarmupAdapter adapter;
    std::vector<double> scratch;  // per-chain working list of the mass-matrix operations
    std::vector<double> position;  // start position, after any step-size search
    std::vector<double> gradient;  // ∇log π at the start
    double log_density = 0.0;      // log π at the start
    double step_size = 0.0;        // ε of the first transition
};

namespace sampler {

// The kernels' entry check of the start they are given; no start means the origin.
std::expected<std::vector<double>, std::string> kernel_initial_position(std::optional<std::span<const double>> start,
                                                                        std::uint64_t n_params);

}  // namespace sampler

}  // namespace vornak
