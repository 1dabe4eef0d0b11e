// Warm-up adaptation of one Hamiltonian chain: dual averaging of the log step size
// toward the target acceptance statistic, mass-matrix windows planned from the
// number of warm-up iterations, and the step-size search run at a chain's start and
// after every mass-matrix update. The search draws momenta from the chain's own
// generator, so where it runs is part of what a seed reproduces.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/random.hpp"
#include "evaluator/evaluator.hpp"
#include "graph/graph.hpp"
#include "sampler/mass_matrix.hpp"

namespace vornak {

// Buffers of one step-size probe, allocated zero-filled once per chain.
struct StepSizeWorkspace {
    std::vector<double> initial_momentum;  // p₀, drawn for the probe
    std::vector<double> momentum;          // p, integrated over the step
    std::vector<double> position;          // q, the trial position
    std::vector<double> gradient;          // ∇ log density at the position being probed

    StepSizeWorkspace() = default;
    explicit StepSizeWorkspace(std::uint64_t n_params);
};

// Dual-averaging constants.
struct DualAveragingSettings {
    double t0 = 10.0;     // iteration offset that damps the first updates
    double gamma = 0.05;  // shrinkage toward μ
    double kappa = 0.75;  // decay exponent of the averaging weight
};

class WarmupAdapter {
public:
    WarmupAdapter() = default;
    // Plans the windows, makes the accumulator for the first window and starts dual
    // averaging at `step_size`: μ = log(10·step_size), log ε̄ = log(step_size).
    WarmupAdapter(const Graph& graph, std::uint64_t warmup, MetricKind metric, double target_accept,
                  double step_size);

    // After warm-up transition i (from 0) with acceptance statistic `accept_stat`
    // and the chain at `position`: updates dual averaging, feeds the window and, at
    // a window end, replaces `mass` and searches a new step size (drawing from `rng`
    // and leaving `evaluator` at the last probed point). Returns the step size of
    // the next transition; after the last warm-up transition, exp(log ε̄).
    double after_transition(std::uint64_t iteration, std::span<const double> position, const Graph& graph,
                            Evaluator& evaluator, MassMatrix& mass, random::ChaCha8& rng, std::span<double> scratch,
                            std::uint64_t n_params, double accept_stat);

    // Restarts dual averaging at ε: μ = log(10·ε), log ε̄ = log ε, H̄ = 0, m = 0.
    void restart(double step_size);

    StepSizeWorkspace& workspace() { return workspace_; }
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& windows() const { return windows_; }
    std::uint64_t window_index() const { return window_index_; }
    double mu() const { return mu_; }
    double log_step_size_bar() const { return log_step_size_bar_; }
    double h_bar() const { return h_bar_; }
    std::uint64_t iterations_since_restart() const { return m_; }

private:
    // The step size dual averaging would hand out when it is a finite positive double;
    // otherwise (exp overflowed to +∞ or underflowed to 0, as a flat target with a low
    // δ drives it) the last one that was.
    double usable(double step_size);

    std::vector<std::pair<std::uint64_t, std::uint64_t>> windows_;  // [start, end) iteration indices
    MassMatrixAccumulator accumulator_;                             // of the current window
    StepSizeWorkspace workspace_;
    std::uint64_t warmup_ = 0;        // number of warm-up iterations
    std::uint64_t window_index_ = 0;  // current window
    double target_accept_ = 0.8;      // δ
    double mu_ = 0.0;                 // μ, log(10·ε) at the last restart
    double log_step_size_bar_ = 0.0;  // log ε̄, running average of log ε
    double h_bar_ = 0.0;              // H̄, running average of δ − α
    std::uint64_t m_ = 0;             // iterations since the last restart
    double last_step_size_ = 0.0;     // the last finite positive ε handed out or restarted at
    MetricKind metric_;
    DualAveragingSettings settings_;
};

namespace adaptation {

// The range every searched step size stays in.
inline constexpr double kMinStepSize = 1e-10;
inline constexpr double kMaxStepSize = 1000.0;

// The planned mass-matrix windows for `warmup` iterations: contiguous, ascending
// [start, end) pairs, possibly none.
std::vector<std::pair<std::uint64_t, std::uint64_t>> plan_windows(std::uint64_t warmup);

// Doubles or halves from `initial_guess` (clamped to [1e-10, 1000]; 1 when not
// positive and finite) until one leapfrog step's log acceptance ratio crosses
// log ½. Evaluates at `position` first, then once per probe.
double find_reasonable_step_size(const Graph& graph, Evaluator& evaluator, std::span<const double> position,
                                 const MassMatrix& mass, random::ChaCha8& rng, StepSizeWorkspace& workspace,
                                 std::span<double> scratch, double initial_guess, std::uint64_t n_params);

// The log acceptance ratio of one leapfrog step of size `step_size` from
// `position` with a fresh momentum; `workspace.gradient` must hold the gradient at
// `position` and `log_density` its log density. −∞ when not finite.
double probe_log_ratio(const Graph& graph, Evaluator& evaluator, std::span<const double> position,
                       const MassMatrix& mass, random::ChaCha8& rng, StepSizeWorkspace& workspace,
                       std::span<double> scratch, double log_density, double step_size, std::uint64_t n_params);

}  // namespace adaptation

}  // namespace vornak
