/*
 * Turns a sampler configuration into the settings a Hamiltonian kernel runs with, and checks the
 * start position a kernel is given.
 */
#include "sampler/chain.hpp"

#include <fmt/format.h>

#include "base/numerics.hpp"
#include "sampler/sampler.hpp"

namespace vornak {

KernelSettings KernelSettings::from(const SamplerConfig& config) {
    KernelSettings s;
    s.step_size = config.step_size;
    s.target_accept = config.target_accept;
    s.max_tree_depth = config.max_tree_depth;
    s.num_leapfrog_steps = config.num_leapfrog_steps;
    s.draws = config.draws;
    s.warmup = config.warmup;
    s.metric = config.metric;
    return s;
}

namespace sampler {

std::expected<std::vector<double>, std::string> kernel_initial_position(std::optional<std::span<const double>> start,
                                                                        std::uint64_t n_params) {
    // No start means every one of the n_params coordinates begins at 0.
    if (!start) return std::vector<double>(n_params, 0.0);
    // A wrong length is reported before finiteness is checked, with both lengths in the message.
    if (start->size() != n_params)
        return std::unexpected(fmt::format("init must be a finite unconstrained vector of length {}, got length {}",
                                           n_params, start->size()));
    // A single NaN or infinity rejects the whole start.
    if (!numerics::all_finite(*start)) return std::unexpected("init must contain only finite unconstrained values");
    return std::vector<double>(start->begin(), start->end());
}

}  // namespace sampler

}  // namespace vornak
