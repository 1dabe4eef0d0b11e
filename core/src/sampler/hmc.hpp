// Static-trajectory Hamiltonian Monte Carlo: every transition integrates a fixed
// number of leapfrog steps and accepts or rejects the end point with a Metropolis
// test. Set-up, adaptation and results are those of the NUTS kernel.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "base/progress.hpp"
#include "base/random.hpp"
#include "sampler/chain.hpp"

namespace vornak::hmc {

// The Metropolis decision on an energy error ΔH.
struct Decision {
    double accept_prob = 0.0;  // min(1, exp(−ΔH)); 0 for a non-finite ΔH
    bool accepted = false;
    bool divergent = false;    // ΔH above 1000 or not finite
};
// Draws one uniform only when ΔH is finite and at most 1000.
Decision metropolis(double delta_h, random::ChaCha8& rng);

// One chain: set-up, `warmup` adapting transitions, then `draws` recorded ones.
std::expected<ChainResult, std::string> run_chain_bound_unguarded(const Graph& graph, DataBinding binding,
                                                                  const KernelSettings& settings, random::ChaCha8 rng,
                                                                  std::optional<std::span<const double>> start,
                                                                  ProgressState* progress);

}  // namespace vornak::hmc
