// Records of a sampling run: the telemetry of one iteration and the draws of every
// chain with the sampler's per-chain statistics.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vornak {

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

// Draws indexed [chain][draw][parameter coordinate].
using ChainDraws = std::vector<std::vector<std::vector<double>>>;

struct DiagnosticsReport;
struct TransitionDiagnostics;

// The result of sampling one dataset.
struct SampleResult {
    // Accessors (diagnostics.hpp completes their result types). Mean and standard
    // deviation of each coordinate over every chain and draw; NaN for every coordinate
    // when the draws are not rectangular.
    std::vector<double> mean() const;
    std::vector<double> std() const;
    DiagnosticsReport diagnostics() const;
    TransitionDiagnostics transition_diagnostics() const;

    ChainDraws samples;                    // constrained draws
    std::vector<std::string> param_names;  // one per coordinate, in coordinate order
    std::vector<double> accept_rates;      // per chain
    std::vector<double> step_sizes;        // per chain, final
    std::vector<std::uint64_t> divergences;  // per chain, draws only
    std::vector<std::vector<TransitionStats>> transitions;  // per chain, warm-up first
    // Present only when some coordinate's transform is not the identity; otherwise
    // the constrained draws are the unconstrained ones.
    std::shared_ptr<const ChainDraws> unconstrained_samples;
};

}  // namespace vornak
