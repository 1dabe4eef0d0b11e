// NUTS transitions: trajectory doubling, subtree building and the chain loop.
#include "sampler/nuts.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "base/stop.hpp"

namespace vornak {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// An energy error above this ends the trajectory as divergent.
constexpr double kMaxEnergyError = 1000.0;

// log(e^a + e^b) about the larger operand (a NaN operand ignored); −∞ when both are.
double log_add_exp(double a, double b) {
    if (a == kNegInf && b == kNegInf) return kNegInf;
    const double m = std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b);
    // e^0 is exactly 1: the larger term needs no call.
    const auto exp_from_max = [m](double x) { return x - m == 0.0 ? 1.0 : std::exp(x - m); };
    return m + std::log(exp_from_max(a) + exp_from_max(b));
}

void evaluate_into(const Graph& graph, Evaluator& evaluator, std::span<const double> x, std::span<double> gradient,
                   double& log_density) {
    log_density = evaluator.forward(graph, x);
    evaluator.backward(graph, x);
    const auto g = evaluator.gradient();
    std::copy(g.begin(), g.end(), gradient.begin());
}

// What every step of one trajectory shares. Its U-turn tests wait on a stack: a
// merge of two subtrees tests the trajectory from the first one's near end to the
// second one's far end, which is the last point the second one makes, so the near
// end is pushed before the second subtree is built and that subtree's last leaf
// takes the tests of every entry pushed for it in its own closing pass. A test so
// made early reads the same points as it would at the merge, and a merge reads it
// only when the second subtree ran to its end (neither turning nor divergent).
struct Trajectory {
    const Graph& graph;
    Evaluator& evaluator;
    const MassMatrix& mass;
    random::ChaCha8& rng;
    std::span<double> scratch;
    PointPool& pool;
    MassMatrix::TurnCheck* checks;  // the stack, one entry per enclosing merge at most
    double step = 0.0;              // signed
    double h0 = 0.0;
};

// One leapfrog step from `start`; its closing pass makes the tests of checks [base, top).
Subtree leaf(Trajectory& tr, PhasePoint start, std::size_t base, std::size_t top) {
    PointPool& pool = tr.pool;
    const PhasePoint point = pool.take();
    const auto q0 = pool.position(start);
    const auto p0 = pool.momentum(start);
    const auto g0 = pool.gradient(start);
    const auto q = pool.position(point);
    const auto p = pool.momentum(point);
    const auto g = pool.gradient(point);
    const double half = tr.step / 2.0;
    tr.mass.kick_drift(q0, p0, g0, half, tr.step, q, p, tr.scratch);
    double& log_density = pool.log_density(point);
    log_density = tr.evaluator.forward(tr.graph, q);
    tr.evaluator.backward(tr.graph, q);
    double& kinetic = pool.kinetic_energy(point);
    kinetic = tr.mass.kick_kinetic_turns(tr.evaluator.gradient(), half, g, p, q, tr.step > 0.0,
                                         std::span(tr.checks + base, top - base), tr.scratch);
    const StepEnergy e = classify_step(kinetic - log_density - tr.h0);

    Subtree t;
    t.minus = point;
    t.plus = pool.share(point);
    t.proposal = pool.share(point);
    t.log_weight = e.log_weight;
    t.leapfrog_steps = 1;
    t.accept_sum = e.accept_term;
    t.divergent = e.divergent;
    return t;
}

// 2^depth leapfrog steps from `start` (not given away); the last one makes the tests
// of checks [base, top).
Subtree build_subtree(Trajectory& tr, PhasePoint start, std::uint64_t depth, std::size_t base, std::size_t top) {
    if (depth == 0) return leaf(tr, start, base, top);
    PointPool& pool = tr.pool;

    Subtree t1 = build_subtree(tr, start, depth - 1, top, top);
    // A run asked to stop ends its trajectory as a divergence would; its draws are dropped.
    if (stop::requested()) t1.divergent = true;
    if (t1.divergent || t1.turning) return t1;
    const bool forward = tr.step > 0.0;
    const PhasePoint from = forward ? t1.plus : t1.minus;
    const PhasePoint near = forward ? t1.minus : t1.plus;
    tr.checks[top] = {pool.position(near).data(), pool.momentum(near).data(), false};
    Subtree t2 = build_subtree(tr, from, depth - 1, base, top + 1);

    Subtree out;
    out.leapfrog_steps = t1.leapfrog_steps + t2.leapfrog_steps;
    out.accept_sum = t1.accept_sum + t2.accept_sum;
    if (t2.divergent) {
        pool.give_tree(t2);
        out.minus = t1.minus;
        out.plus = t1.plus;
        out.proposal = t1.proposal;
        out.log_weight = t1.log_weight;
        out.divergent = true;
        return out;
    }

    out.log_weight = log_add_exp(t1.log_weight, t2.log_weight);
    // Multinomial selection: t2's proposal with probability w2 / (w1 + w2). The
    // uniform is drawn even when that probability is 0, to keep the stream aligned.
    const double b = t2.log_weight == kNegInf ? 0.0 : std::exp(t2.log_weight - out.log_weight);
    if (random::uniform01(tr.rng) < b) {
        out.proposal = t2.proposal;
        pool.give(t1.proposal);
    } else {
        out.proposal = t1.proposal;
        pool.give(t2.proposal);
    }
    if (forward) {
        out.minus = t1.minus;
        out.plus = t2.plus;
        pool.give(t1.plus);
        pool.give(t2.minus);
    } else {
        out.minus = t2.minus;
        out.plus = t1.plus;
        pool.give(t1.minus);
        pool.give(t2.plus);
    }
    // The test from t1's near end to t2's far end, made by t2's last leaf.
    out.turning = t2.turning || tr.checks[top].turns;
    return out;
}

}  // namespace

PhasePoint PointPool::take() {
    if (!free_.empty()) {
        const std::uint32_t slot = free_.back();
        free_.pop_back();
        holders_[slot] = 1;
        return PhasePoint{slot};
    }
    const std::size_t size = static_cast<std::size_t>(3 * stride_ + 2);
    std::unique_ptr<double[], Release> block(static_cast<double*>(::operator new[](size * sizeof(double), kAlignment)));
    std::fill_n(block.get(), size, 0.0);
    blocks_.push_back(std::move(block));
    holders_.push_back(1);
    // The free stack can hold every point, so giving one back never allocates.
    free_.reserve(blocks_.size());
    return PhasePoint{static_cast<std::uint32_t>(blocks_.size() - 1)};
}

StepEnergy classify_step(double delta_h) {
    if (delta_h > kMaxEnergyError)
        return {kNegInf, std::isinf(delta_h) ? 0.0 : std::exp(std::min(-delta_h, 0.0)), true};
    // e^0 is exactly 1: a step that lowered the energy needs no call.
    if (std::isfinite(delta_h)) return {-delta_h, delta_h <= 0.0 ? 1.0 : std::exp(-delta_h), false};
    return {kNegInf, 0.0, true};
}

namespace nuts {

std::expected<ChainSetup, std::string> set_up_chain(const Graph& graph, DataBinding binding,
                                                    const KernelSettings& settings, random::ChaCha8& rng,
                                                    std::optional<std::span<const double>> start) {
    auto evaluator = Evaluator::try_with_binding(graph, std::move(binding));
    if (!evaluator) return std::unexpected(std::move(evaluator.error()));
    const std::uint64_t n = graph.n_params;
    auto position = sampler::kernel_initial_position(start, n);
    if (!position) return std::unexpected(std::move(position.error()));

    ChainSetup s{std::move(*evaluator),
                 n,
                 MassMatrix::identity(graph),
                 WarmupAdapter(graph, settings.warmup, settings.metric, settings.target_accept, settings.step_size),
                 std::vector<double>(n, 0.0),
                 std::move(*position),
                 std::vector<double>(n, 0.0),
                 0.0,
                 settings.step_size};
    if (!(settings.step_size > 0.0)) {
        s.step_size = adaptation::find_reasonable_step_size(graph, s.evaluator, s.position, s.mass, rng,
                                                            s.adapter.workspace(), s.scratch, 1.0, n);
        s.adapter.restart(s.step_size);
    }
    evaluate_into(graph, s.evaluator, s.position, s.gradient, s.log_density);
    return s;
}

TransitionStats transition(const Graph& graph, Evaluator& evaluator, PhasePoint& current, const MassMatrix& mass,
                           std::uint64_t max_tree_depth, random::ChaCha8& rng, std::span<double> scratch,
                           double step_size, PointPool& pool) {
    const auto p0 = pool.momentum(current);
    pool.kinetic_energy(current) = mass.sample_momentum_kinetic(rng, p0, scratch);
    const double h0 = pool.kinetic_energy(current) - pool.log_density(current);

    // The start is both ends of the trajectory and its first proposal.
    PhasePoint minus = pool.share(current);
    PhasePoint plus = pool.share(current);
    PhasePoint proposal = pool.share(current);
    double log_weight = 0.0;  // the start point has weight exp(0)
    double accept_sum = 0.0;
    std::uint64_t steps = 0;
    std::uint64_t depth = 0;
    bool divergent = false;

    // A doubling at depth j stacks at most j + 1 tests; 64 doublings are past any
    // run's reach (the settings allow 63).
    std::array<MassMatrix::TurnCheck, 64> checks;
    Trajectory tr{graph, evaluator, mass, rng, scratch, pool, checks.data()};
    tr.h0 = h0;
    const std::uint64_t depth_limit = std::min<std::uint64_t>(max_tree_depth, checks.size());
    for (std::uint64_t j = 0; j < depth_limit; ++j) {
        const bool forward = random::coin(rng);
        tr.step = forward ? step_size : -step_size;
        // The test of the whole trajectory after this doubling, from its other end to
        // the new subtree's far end.
        const PhasePoint other = forward ? minus : plus;
        checks[0] = {pool.position(other).data(), pool.momentum(other).data(), false};
        Subtree sub = build_subtree(tr, forward ? plus : minus, j, 0, 1);
        depth = j + 1;
        accept_sum += sub.accept_sum;
        steps += sub.leapfrog_steps;
        if (sub.divergent) {
            pool.give_tree(sub);
            divergent = true;
            break;
        }
        if (sub.turning) {
            pool.give_tree(sub);
            break;
        }
        // Biased progressive selection favours the new subtree; the uniform is drawn
        // even when its probability is 0. A heavier subtree needs no call: e^0 is exactly 1.
        const double gain = sub.log_weight - log_weight;
        const double a = sub.log_weight == kNegInf ? 0.0 : gain >= 0.0 ? 1.0 : std::exp(gain);
        if (random::uniform01(rng) < a) {
            pool.give(proposal);
            proposal = sub.proposal;
        } else {
            pool.give(sub.proposal);
        }
        log_weight = log_add_exp(log_weight, sub.log_weight);
        if (forward) {
            pool.give(plus);
            plus = sub.plus;
            pool.give(sub.minus);
        } else {
            pool.give(minus);
            minus = sub.minus;
            pool.give(sub.plus);
        }
        if (checks[0].turns) break;
    }
    pool.give(minus);
    pool.give(plus);

    const double kinetic = pool.kinetic_energy(proposal);
    TransitionStats stats;
    stats.tree_depth = depth;
    stats.accept_prob = steps > 0 ? std::min(accept_sum / static_cast<double>(steps), 1.0) : 0.0;
    stats.energy_error = (kinetic - pool.log_density(proposal)) - h0;
    stats.step_size = step_size;
    stats.num_leapfrog_steps = steps;
    stats.accepted = !divergent;
    stats.divergent = divergent;
    pool.give(current);
    current = proposal;
    return stats;
}

std::expected<ChainResult, std::string> run_chain_bound_unguarded(const Graph& graph, DataBinding binding,
                                                                  const KernelSettings& settings, random::ChaCha8 rng,
                                                                  std::optional<std::span<const double>> start,
                                                                  ProgressState* progress) {
    auto setup = set_up_chain(graph, std::move(binding), settings, rng, start);
    if (!setup) return std::unexpected(std::move(setup.error()));
    ChainSetup& s = *setup;
    const std::uint64_t n = s.n_params;

    ChainResult out;
    out.draws.reserve(static_cast<std::size_t>(settings.draws));
    out.transitions.reserve(static_cast<std::size_t>(settings.warmup + settings.draws));
    PointPool pool(n);
    PhasePoint current = pool.take();
    std::ranges::copy(s.position, pool.position(current).begin());
    std::ranges::copy(s.gradient, pool.gradient(current).begin());
    pool.log_density(current) = s.log_density;

    double step_size = s.step_size;
    double accept_sum = 0.0;
    for (std::uint64_t i = 0; i < settings.warmup + settings.draws; ++i) {
        if (stop::requested()) return std::unexpected(std::string(stop::kStoppedMessage));
        const bool warmup = i < settings.warmup;
        TransitionStats stats = transition(graph, s.evaluator, current, s.mass, settings.max_tree_depth, rng,
                                           s.scratch, step_size, pool);
        stats.is_warmup = warmup;
        const auto position = pool.position(current);
        if (warmup) {
            if (progress) progress->record_transition(false);
            step_size = s.adapter.after_transition(i, position, graph, s.evaluator, s.mass, rng, s.scratch, n,
                                                   stats.accept_prob);
        } else {
            if (stats.divergent) ++out.divergences;
            if (progress) progress->record_transition(stats.divergent);
            out.draws.emplace_back(position.begin(), position.end());
            accept_sum += stats.accept_prob;
        }
        out.transitions.push_back(stats);
    }
    pool.give(current);
    out.accept_rate = settings.draws > 0 ? accept_sum / static_cast<double>(settings.draws) : 0.0;
    out.step_size = step_size;
    return out;
}

}  // namespace nuts

}  // namespace vornak
