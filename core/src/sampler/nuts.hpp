// The No-U-Turn sampler: one chain of transitions that double a leapfrog trajectory
// in random directions until it turns back on itself, diverges or reaches the depth
// limit, with multinomial selection inside each new subtree and biased progressive
// selection between the trajectory and the subtree. Trajectory points live in a
// per-chain pool, so a transition allocates nothing once the pool has grown.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/progress.hpp"
#include "base/random.hpp"
#include "evaluator/evaluator.hpp"
#include "sampler/adaptation.hpp"
#include "sampler/chain.hpp"
#include "sampler/mass_matrix.hpp"

namespace vornak {

// A point of a trajectory: position q, momentum p, gradient ∇log π(q) and log π(q),
// held as a handle to a block of its chain's PointPool.
struct PhasePoint {
    std::uint32_t slot = 0;
    friend bool operator==(PhasePoint, PhasePoint) = default;
};

// The result of building 2^depth leapfrog steps from a point.
struct Subtree {
    PhasePoint minus;     // the end reached by stepping backward
    PhasePoint plus;      // the end reached by stepping forward
    PhasePoint proposal;  // the point currently selected from the subtree
    double log_weight = 0.0;  // log Σ exp(H0 − H) over the subtree's points; −∞ when all diverged
    std::uint64_t leapfrog_steps = 0;  // steps taken, also the number of acceptance terms summed
    double accept_sum = 0.0;           // Σ min(1, exp(−ΔH)) over the steps
    bool turning = false;
    bool divergent = false;
};

// The free points of one chain. A point may have several holders at once (a single
// step is its subtree's both ends and its proposal); it returns to the free stack
// when its last holder gives it back, so no step copies a point.
class PointPool {
public:
    explicit PointPool(std::uint64_t n_params) : n_(n_params), stride_((n_params + 7) / 8 * 8) {}

    // The most recently freed point, or a new zero-filled one; its contents are the taker's to overwrite.
    PhasePoint take();
    // One more holder of `p`.
    PhasePoint share(PhasePoint p) {
        ++holders_[p.slot];
        return p;
    }
    // One holder fewer; the last one pushes the point onto the free stack.
    void give(PhasePoint p) {
        if (--holders_[p.slot] == 0) free_.push_back(p.slot);
    }
    // Gives the subtree's minus, plus and proposal, in this order.
    void give_tree(const Subtree& t) {
        give(t.minus);
        give(t.plus);
        give(t.proposal);
    }

    std::span<double> position(PhasePoint p) { return {block(p), n_}; }
    std::span<double> momentum(PhasePoint p) { return {block(p) + stride_, n_}; }
    std::span<double> gradient(PhasePoint p) { return {block(p) + 2 * stride_, n_}; }
    double& log_density(PhasePoint p) { return block(p)[3 * stride_]; }
    // K(p) of the point's momentum under the mass matrix it was made with, kept so
    // that the chosen point's energy needs no second pass over its momentum.
    double& kinetic_energy(PhasePoint p) { return block(p)[3 * stride_ + 1]; }

    std::uint64_t n_params() const { return n_; }
    std::size_t points() const { return blocks_.size(); }   // made so far
    std::size_t free_points() const { return free_.size(); }

private:
    // Each list starts a cache line, so the passes' wide loads never straddle two.
    static constexpr std::align_val_t kAlignment{64};
    struct Release {
        void operator()(double* block) const { ::operator delete[](block, kAlignment); }
    };

    double* block(PhasePoint p) { return blocks_[p.slot].get(); }

    std::uint64_t n_;
    std::uint64_t stride_;  // n rounded up to whole cache lines
    std::vector<std::unique_ptr<double[], Release>> blocks_;  // [q | p | ∇log π(q) | log π(q) | K(p)] per point
    std::vector<std::uint32_t> holders_;             // per point
    std::vector<std::uint32_t> free_;                // stack of points without holders
};

// What one leapfrog step's energy error ΔH makes of its point.
struct StepEnergy {
    double log_weight = 0.0;   // −ΔH, or −∞ when divergent
    double accept_term = 0.0;  // min(1, exp(−ΔH)), 0 for an infinite or NaN ΔH
    bool divergent = false;    // ΔH above 1000 or not finite
};
StepEnergy classify_step(double delta_h);

namespace nuts {

// Evaluator, start check, identity mass matrix, adapter, step-size search when the
// configured step is not positive, and the log density and gradient at the start.
std::expected<ChainSetup, std::string> set_up_chain(const Graph& graph, DataBinding binding,
                                                    const KernelSettings& settings, random::ChaCha8& rng,
                                                    std::optional<std::span<const double>> start);

// One NUTS transition from `current` (replaced by the point the chain moves to) with
// step size `step_size`; returns its statistics with is_warmup clear.
TransitionStats transition(const Graph& graph, Evaluator& evaluator, PhasePoint& current, const MassMatrix& mass,
                           std::uint64_t max_tree_depth, random::ChaCha8& rng, std::span<double> scratch,
                           double step_size, PointPool& pool);

// One chain: set-up, `warmup` adapting transitions, then `draws` recorded ones.
std::expected<ChainResult, std::string> run_chain_bound_unguarded(const Graph& graph, DataBinding binding,
                                                                  const KernelSettings& settings, random::ChaCha8 rng,
                                                                  std::optional<std::span<const double>> start,
                                                                  ProgressState* progress);

}  // namespace nuts

}  // namespace vornak
