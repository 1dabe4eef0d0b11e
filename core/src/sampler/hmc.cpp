// Static HMC transitions and the chain loop.
#include "sampler/hmc.hpp"

#include "sampler/nuts.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/stop.hpp"

namespace vornak::hmc {

Decision metropolis(double delta_h, random::ChaCha8& rng) {
    // A NaN or infinite energy error is rejected and flagged divergent with accept_prob 0, and no
    // uniform is drawn, so the generator stream does not advance.
    if (!std::isfinite(delta_h)) return {0.0, false, true};
    // Capped at 1: ΔH = 0.5 gives about 0.607, and any ΔH ≤ 0 gives 1.
    const double accept_prob = std::exp(std::min(-delta_h, 0.0));
    // Beyond 1000 exp(−ΔH) has already underflowed to 0; the transition is rejected and divergent
    // without drawing a uniform.
    if (delta_h > 1000.0) return {accept_prob, false, true};
    // u = 0 has log u = −∞ and is always accepted.
    const double u = random::uniform01(rng);
    // Accepts with probability min(1, exp(−ΔH)) by comparing log u with −ΔH instead of u with the
    // exponential.
    return {accept_prob, std::log(u) < -delta_h, false};
}

std::expected<ChainResult, std::string> run_chain_bound_unguarded(const Graph& graph, DataBinding binding,
                                                                  const KernelSettings& settings, random::ChaCha8 rng,
                                                                  std::optional<std::span<const double>> start,
                                                                  ProgressState* progress) {
    // A failed set-up is passed on as the error text, before any transition runs.
    auto setup = nuts::set_up_chain(graph, std::move(binding), settings, rng, start);
    if (!setup) return std::unexpected(std::move(setup.error()));
    ChainSetup& s = *setup;
    const std::size_t n = static_cast<std::size_t>(s.n_params);
    const std::uint64_t steps = settings.num_leapfrog_steps;

    ChainResult out;
    out.draws.reserve(static_cast<std::size_t>(settings.draws));
    out.transitions.reserve(static_cast<std::size_t>(settings.warmup + settings.draws));
    // Allocated once and reused by every transition.
    std::vector<double> p0(n), q(n), p(n), v(n), trial_gradient(n);

    double step_size = s.step_size;
    std::uint64_t accepted_draws = 0;
    for (std::uint64_t i = 0; i < settings.warmup + settings.draws; ++i) {
        if (stop::requested()) return std::unexpected(std::string(stop::kStoppedMessage));
        const bool warmup = i < settings.warmup;
        // Taken before warm-up adaptation changes step_size, so the stats record the step this
        // transition actually used.
        const double eps = step_size;
        const double half = eps / 2.0;
        const double k0 = s.mass.sample_momentum_kinetic(rng, p0, s.scratch);
        // The trajectory runs on a copy; s.position changes only when the end point is accepted.
        std::ranges::copy(s.position, q.begin());
        // The opening half kick uses the gradient kept for the current position, so no extra
        // gradient evaluation is needed.
        for (std::size_t k = 0; k < n; ++k) p[k] = p0[k] + half * s.gradient[k];
        double trial_log_density = s.log_density;
        // All L steps run, also once the energy is no longer finite: the cost of a
        // transition is fixed.
        for (std::uint64_t step = 0; step < steps; ++step) {
            // A run asked to stop gives up mid-trajectory; its draws are dropped.
            if (stop::requested()) return std::unexpected(std::string(stop::kStoppedMessage));
            s.mass.velocity_into(p, v, s.scratch);
            for (std::size_t k = 0; k < n; ++k) q[k] += eps * v[k];
            trial_log_density = s.evaluator.forward(graph, q);
            s.evaluator.backward(graph, q);
            const auto g = s.evaluator.gradient();
            std::copy(g.begin(), g.end(), trial_gradient.begin());
            // The last step skips its full kick so the closing half kick completes the leapfrog:
            // with L = 3 the order is half kick, drift, kick, drift, kick, drift, half kick.
            if (step + 1 < steps)
                for (std::size_t k = 0; k < n; ++k) p[k] += eps * trial_gradient[k];
        }
        for (std::size_t k = 0; k < n; ++k) p[k] += half * trial_gradient[k];
        // The Hamiltonian is kinetic energy minus log density; both ends use the same mass matrix.
        const double h0 = k0 - s.log_density;
        const double h1 = s.mass.kinetic_energy(p, s.scratch) - trial_log_density;
        const double delta_h = h1 - h0;
        const Decision d = metropolis(delta_h, rng);
        if (d.accepted) {
            // Swapping instead of copying is enough: q is refilled from the position and
            // trial_gradient rewritten at each step of the next transition.
            s.position.swap(q);
            s.gradient.swap(trial_gradient);
            s.log_density = trial_log_density;
        }
        // Progress counts divergences only among draws, as out.divergences does.
        if (progress) progress->record_transition(d.divergent && !warmup);
        if (warmup) {
            // The adapter gets this transition's accept probability and returns the step size for
            // the next one; during draws the step size stays fixed.
            step_size = s.adapter.after_transition(i, s.position, graph, s.evaluator, s.mass, rng, s.scratch,
                                                   s.n_params, d.accept_prob);
        } else {
            if (d.accepted) ++accepted_draws;
            if (d.divergent) ++out.divergences;
            // The position is recorded after the decision, so a rejected transition repeats the
            // previous draw.
            out.draws.push_back(s.position);
        }
        TransitionStats stats;
        stats.accept_prob = d.accept_prob;
        // The raw ΔH, possibly infinite or NaN, is kept for telemetry.
        stats.energy_error = delta_h;
        stats.step_size = eps;
        stats.num_leapfrog_steps = steps;
        stats.is_warmup = warmup;
        stats.accepted = d.accepted;
        stats.divergent = d.divergent;
        out.transitions.push_back(stats);
    }
    // The fraction of accepted draw transitions; warm-up does not count, and zero draws give 0.
    out.accept_rate = settings.draws > 0 ? static_cast<double>(accepted_draws) / static_cast<double>(settings.draws)
                                         : 0.0;
    out.step_size = step_size;
    return out;
}

}  // namespace vornak::hmc
