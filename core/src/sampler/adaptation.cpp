// Warm-up adaptation: the window plan, dual averaging of log ε, and the step-size
// search by doubling or halving one-step probes around log ½.
#include "sampler/adaptation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vornak {

namespace {

// The first window is 25 iterations wide, or narrower when the slow phase is shorter than that.
constexpr std::uint64_t kInitialWindow = 25;       // size of the first window
constexpr std::uint64_t kInitialBufferMax = 75;    // initial buffer: at most 75 iterations ...
constexpr std::uint64_t kInitialBufferPercent = 15;  // ... and 15% of warm-up
constexpr std::uint64_t kTerminalBufferMin = 25;   // terminal buffer: 10% of warm-up within [25, 50]
constexpr std::uint64_t kTerminalBufferMax = 50;
constexpr std::uint64_t kMinWindowSamples = 10;    // fewer samples leave the mass matrix as it is
constexpr std::uint64_t kMinRemaining = 25;        // warm-up left after a window for it to count
// Caps the probes of one search, but the range [1e-10, 1000] spans about 2^43, so leaving the
// range ends a search before this cap is reached.
constexpr int kMaxSearchSteps = 64;
const double kLogHalf = std::log(0.5);

}  // namespace

// Every buffer holds one entry per parameter, and probe_log_ratio indexes them up to n_params
// without checking their size.
StepSizeWorkspace::StepSizeWorkspace(std::uint64_t n_params)
    : initial_momentum(n_params, 0.0), momentum(n_params, 0.0), position(n_params, 0.0), gradient(n_params, 0.0) {}

namespace adaptation {

// Example, warmup 1000: the terminal buffer is 50, the slow phase ends at 950 and the initial
// buffer is min(150, 75) = 75. The windows are [75,100), [100,150), [150,250), [250,450) and
// [450,950). The last is stretched because a 400-wide window followed by an 800-wide one would
// overrun 950.
std::vector<std::pair<std::uint64_t, std::uint64_t>> plan_windows(std::uint64_t warmup) {
    const std::uint64_t w = warmup;
    const std::uint64_t terminal = std::min(std::max(w / 10, kTerminalBufferMin), kTerminalBufferMax);
    // This is zero when warm-up is shorter than the terminal buffer, so the subtraction never
    // wraps; for example, warmup 20 gives slow_end 0 and no windows.
    const std::uint64_t slow_end = w < terminal ? 0 : w - terminal;
    // ⌊15·w/100⌋ without forming 15·w.
    const std::uint64_t percent =
        kInitialBufferPercent * (w / 100) + kInitialBufferPercent * (w % 100) / 100;
    const std::uint64_t initial = std::min(percent, kInitialBufferMax);

    std::vector<std::pair<std::uint64_t, std::uint64_t>> windows;
    // The slow phase must hold at least 10 iterations past the initial buffer. Warmup 100 passes
    // (initial 15, slow end 75) and yields [15,40) and [40,75).
    if (slow_end < initial + kMinWindowSamples) return windows;
    std::uint64_t size = std::min(slow_end - initial, kInitialWindow);
    // When fewer than 25 iterations would follow the first window, it takes the whole slow phase
    // instead of leaving a short remainder.
    std::uint64_t end = slow_end - (initial + size) < kInitialWindow ? slow_end : initial + size;
    windows.emplace_back(initial, end);
    while (end != slow_end) {
        // A window is stretched to the end of the slow phase when the one after it
        // (four times its predecessor) would not fit: e + 6·v > S, i.e. v > ⌊(S − e)/6⌋.
        const std::uint64_t next = size > (slow_end - end) / 6 ? slow_end : end + 2 * size;
        windows.emplace_back(end, next);
        // After doubling, size holds the width of the window just added, so the next window
        // doubles it again.
        size *= 2;
        end = next;
    }
    return windows;
}

double probe_log_ratio(const Graph& graph, Evaluator& evaluator, std::span<const double> position,
                       const MassMatrix& mass, random::ChaCha8& rng, StepSizeWorkspace& workspace,
                       std::span<double> scratch, double log_density, double step_size, std::uint64_t n_params) {
    double* p0 = workspace.initial_momentum.data();
    double* p = workspace.momentum.data();
    double* q = workspace.position.data();
    const double* g0 = workspace.gradient.data();
    const std::span<double> p0_list(p0, n_params);
    const std::span<double> p_list(p, n_params);
    const std::span<double> q_list(q, n_params);

    // Draws a fresh momentum into p₀ and returns its kinetic energy; p₀ is not written again, so
    // k0 stays matched to it.
    const double k0 = mass.sample_momentum_kinetic(rng, p0_list, scratch);
    const double half = step_size / 2.0;
    // This is the first half step of the leapfrog: momentum moves by ε/2 along the gradient at the
    // start point.
    for (std::uint64_t i = 0; i < n_params; ++i) p[i] = p0[i] + half * g0[i];
    // q first receives the velocity for p and is then overwritten in place with the trial
    // position, position + ε·v.
    mass.velocity_into(p_list, q_list, scratch);
    for (std::uint64_t i = 0; i < n_params; ++i) q[i] = position[i] + step_size * q[i];

    // Gives the log density and gradient at the trial point, and the evaluator is left there
    // rather than at the start.
    const double l1 = evaluator.forward(graph, q_list);
    evaluator.backward(graph, q_list);
    const std::span<const double> g1 = evaluator.gradient();
    // The second half step uses the new gradient and completes the single leapfrog step.
    for (std::uint64_t i = 0; i < n_params; ++i) p[i] = p[i] + half * g1[i];
    const double k1 = mass.kinetic_energy(p_list, scratch);
    // This is the change in log π − K from the start to the end of the step, which is the log of
    // the Metropolis acceptance ratio.
    const double r = (l1 - k1) - (log_density - k0);
    // NaN and both infinities become −∞, so a positive infinity is also treated as a blown-up
    // step.
    return std::isfinite(r) ? r : -std::numeric_limits<double>::infinity();
}

double find_reasonable_step_size(const Graph& graph, Evaluator& evaluator, std::span<const double> position,
                                 const MassMatrix& mass, random::ChaCha8& rng, StepSizeWorkspace& workspace,
                                 std::span<double> scratch, double initial_guess, std::uint64_t n_params) {
    // The probes run the evaluator again, so the gradient at the start point is copied into the
    // workspace, where probe_log_ratio reads it as g₀.
    const double l0 = evaluator.forward(graph, position);
    evaluator.backward(graph, position);
    const std::span<const double> g0 = evaluator.gradient();
    std::copy(g0.begin(), g0.end(), workspace.gradient.begin());

    const auto outside = [](double e) { return e < kMinStepSize || e > kMaxStepSize; };
    const auto probe = [&](double e) {
        return probe_log_ratio(graph, evaluator, position, mass, rng, workspace, scratch, l0, e, n_params);
    };

    // Example: a guess of 0 or NaN starts the search at 1, and a guess of 5000 starts it at 1000.
    double step = initial_guess > 0.0 && std::isfinite(initial_guess)
                      ? std::clamp(initial_guess, kMinStepSize, kMaxStepSize)
                      : 1.0;
    // Each probe draws a new momentum, so this first ratio settles the search direction once and
    // is not drawn again.
    if (probe(step) > kLogHalf) {
        for (int k = 0; k < kMaxSearchSteps; ++k) {
            const double next = 2.0 * step;
            if (outside(next)) break;
            const double r = probe(next);
            // A step that blows up is never taken: the last finite one is returned.
            if (r == -std::numeric_limits<double>::infinity()) break;
            // The doubled step is kept even when it crosses, so the search returns the first
            // doubling whose ratio is at or below log ½.
            step = next;
            if (r <= kLogHalf) break;
        }
    } else {
        for (int k = 0; k < kMaxSearchSteps; ++k) {
            const double next = step / 2.0;
            if (outside(next)) break;
            // Halving assigns before probing, so the returned step is the first whose ratio
            // exceeds log ½, or the last in range when the range or the cap ends the search. A −∞
            // ratio simply halves again.
            step = next;
            if (probe(next) > kLogHalf) break;
        }
    }
    return step;
}

}  // namespace adaptation

WarmupAdapter::WarmupAdapter(const Graph& graph, std::uint64_t warmup, MetricKind metric, double target_accept,
                             double step_size)
    : windows_(adaptation::plan_windows(warmup)),
      workspace_(graph.n_params),
      warmup_(warmup),
      target_accept_(target_accept),
      metric_(metric) {
    // The width of the first window sizes its accumulator; it is zero when the plan has no
    // windows.
    const std::uint64_t first = windows_.empty() ? 0 : windows_[0].second - windows_[0].first;
    accumulator_ = MassMatrixAccumulator::for_window(graph, metric, first);
    // log(10·ε) as written: a step size whose tenfold overflows is refused before a chain starts.
    mu_ = std::log(10.0 * step_size);
    // These start values need a positive step_size, since the log of zero is −∞ and the log of a
    // negative number is NaN.
    log_step_size_bar_ = std::log(step_size);
    last_step_size_ = step_size;
}

void WarmupAdapter::restart(double step_size) {
    mu_ = std::log(10.0 * step_size);
    log_step_size_bar_ = std::log(step_size);
    // Clearing H̄ and m makes the next update start again with η = 1/(1 + t0).
    h_bar_ = 0.0;
    m_ = 0;
    last_step_size_ = step_size;
}

double WarmupAdapter::usable(double step_size) {
    if (std::isfinite(step_size) && step_size > 0.0) last_step_size_ = step_size;
    return last_step_size_;
}

double WarmupAdapter::after_transition(std::uint64_t iteration, std::span<const double> position, const Graph& graph,
                                       Evaluator& evaluator, MassMatrix& mass, random::ChaCha8& rng,
                                       std::span<double> scratch, std::uint64_t n_params, double accept_stat) {
    // Dual averaging of log ε toward the target acceptance statistic.
    m_ += 1;
    // Example, first update (m = 1, t0 = 10, δ = 0.8, α = 0.3): η = 1/11 and H̄ = 0.0455. Then log
    // ε = μ − 20·0.0455 = μ − 0.91, and with weight 1^−0.75 = 1, log ε̄ takes that same value.
    const double m = static_cast<double>(m_);
    // Acceptance statistics above 1 are capped so they count as full acceptance.
    const double accept = std::min(accept_stat, 1.0);
    const double eta = 1.0 / (m + settings_.t0);
    h_bar_ = (1.0 - eta) * h_bar_ + eta * (target_accept_ - accept);
    // A positive H̄ (accepting less than δ) pulls log ε below μ, and the √m factor strengthens the
    // pull as updates accumulate.
    const double log_step = mu_ - (std::sqrt(m) / settings_.gamma) * h_bar_;
    const double weight = std::pow(m, -settings_.kappa);
    log_step_size_bar_ = weight * log_step + (1.0 - weight) * log_step_size_bar_;
    double step = usable(std::exp(log_step));

    if (window_index_ < windows_.size()) {
        const auto [start, end] = windows_[window_index_];
        // Only iterations inside the current window feed the accumulator; iterations in the
        // buffers do not.
        if (start <= iteration && iteration < end) accumulator_.update(position);
        // At the window's last iteration the mass matrix may be replaced and the next window
        // begins.
        if (iteration + 1 == end) {
            // Estimating needs at least 10 samples in the first block and at least 25 warm-up
            // iterations still to run. The first comparison keeps the unsigned subtraction from
            // wrapping.
            const bool estimate = !accumulator_.blocks().empty() &&
                                  accumulator_.blocks()[0].count >= kMinWindowSamples &&
                                  warmup_ >= iteration + 1 && warmup_ - (iteration + 1) >= kMinRemaining;
            if (estimate) mass = accumulator_.finalize();
            ++window_index_;
            if (window_index_ < windows_.size()) {
                const auto [next_start, next_end] = windows_[window_index_];
                accumulator_ = MassMatrixAccumulator::for_window(graph, metric_, next_end - next_start);
            }
            if (estimate) {
                // The search runs after the new mass is in place, so its probes use the new
                // metric. Its result then restarts dual averaging with μ = log(10·ε).
                step = adaptation::find_reasonable_step_size(graph, evaluator, position, mass, rng, workspace_,
                                                             scratch, step, n_params);
                restart(step);
            }
        }
    }

    // After the last warm-up iteration, the averaged step exp(log ε̄) is returned instead of the
    // last iterate, still filtered through usable.
    if (iteration + 1 == warmup_) return usable(std::exp(log_step_size_bar_));
    return step;
}

}  // namespace vornak
