// Warm-up adaptation: the window plans, dual averaging, the step-size search and
// the random numbers a window end consumes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "allocation_counter.hpp"
#include "base/random.hpp"
#include "evaluator/evaluator.hpp"
#include "graph/graph.hpp"
#include "sampler/adaptation.hpp"

using namespace vornak;

namespace {

using Windows = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// log density Σ log N(z_i | 0, sigma) over `n` unconstrained coordinates.
Graph normal_graph(std::uint64_t n, double sigma) {
    Graph g;
    const std::uint64_t start = g.add_vector_params_with_transform("z", n, ParamTransform::identity());
    g.vector_normal_logp(start, n, 0.0, sigma);
    return g;
}

Evaluator make_evaluator(const Graph& g) {
    auto ev = Evaluator::try_new(g);
    EXPECT_TRUE(ev.has_value()) << (ev ? "" : ev.error());
    return std::move(*ev);
}

// ---------------------------------------------------------------- window plan

TEST(WindowPlan, MatchesTheWarmupLength) {
    const struct {
        std::uint64_t warmup;
        Windows windows;
    } cases[] = {
        {0, {}},
        {40, {}},
        {41, {{6, 16}}},
        {50, {{7, 25}}},
        // S − (I + 25) = 35 − 34 < 25: the first window is stretched to S.
        {60, {{9, 35}}},
        {100, {{15, 40}, {40, 75}}},
        {500, {{75, 100}, {100, 150}, {150, 250}, {250, 450}}},
        {1000, {{75, 100}, {100, 150}, {150, 250}, {250, 450}, {450, 950}}},
    };
    for (const auto& c : cases) EXPECT_EQ(adaptation::plan_windows(c.warmup), c.windows) << c.warmup;

    // Any length: contiguous, ascending windows ending at the start of the terminal buffer.
    for (const std::uint64_t w : {51u, 77u, 333u, 2024u, 25'000'000u}) {
        const Windows plan = adaptation::plan_windows(w);
        ASSERT_FALSE(plan.empty()) << w;
        for (std::size_t k = 1; k < plan.size(); ++k) EXPECT_EQ(plan[k].first, plan[k - 1].second) << w;
        for (const auto& [start, end] : plan) EXPECT_LT(start, end) << w;
        EXPECT_EQ(plan.back().second, w - std::min<std::uint64_t>(std::max<std::uint64_t>(w / 10, 25), 50)) << w;
    }
}

// ---------------------------------------------------------------- dual averaging

TEST(WarmupAdapter, DualAveragingStepsAndFinalAverage) {
    const Graph g = normal_graph(2, 1.0);
    Evaluator ev = make_evaluator(g);
    MassMatrix mass = MassMatrix::identity(g);
    random::ChaCha8 rng(1);
    std::vector<double> scratch(2), position(2, 0.0);
    // warmup 40 has no windows: only the step size adapts.
    WarmupAdapter adapter(g, 40, MetricKind::Auto, 0.8, 0.5);
    EXPECT_DOUBLE_EQ(adapter.mu(), std::log(5.0));
    EXPECT_DOUBLE_EQ(adapter.log_step_size_bar(), std::log(0.5));

    // First update: η = 1/11, H̄ = (0.8 − 0.3)/11, log ε = μ − √1/0.05·H̄, and the
    // average takes the whole new value (weight 1^−0.75 = 1).
    const double first = adapter.after_transition(0, position, g, ev, mass, rng, scratch, 2, 0.3);
    const double h1 = 0.5 / 11.0;
    const double log_eps1 = std::log(5.0) - 20.0 * h1;
    EXPECT_DOUBLE_EQ(adapter.h_bar(), h1);
    EXPECT_DOUBLE_EQ(first, std::exp(log_eps1));
    EXPECT_DOUBLE_EQ(adapter.log_step_size_bar(), log_eps1);

    // Second update with an acceptance statistic above 1, which counts as 1.
    const double second = adapter.after_transition(1, position, g, ev, mass, rng, scratch, 2, 1.7);
    const double h2 = (1.0 - 1.0 / 12.0) * h1 + (0.8 - 1.0) / 12.0;
    const double log_eps2 = std::log(5.0) - std::sqrt(2.0) / 0.05 * h2;
    const double w2 = std::pow(2.0, -0.75);
    EXPECT_DOUBLE_EQ(adapter.h_bar(), h2);
    EXPECT_DOUBLE_EQ(second, std::exp(log_eps2));
    EXPECT_DOUBLE_EQ(adapter.log_step_size_bar(), w2 * log_eps2 + (1.0 - w2) * log_eps1);

    double step = second;
    for (std::uint64_t i = 2; i < 40; ++i) {
        step = adapter.after_transition(i, position, g, ev, mass, rng, scratch, 2, i % 3 == 0 ? 0.95 : 0.6);
        if (i + 1 < 40) {
            EXPECT_NE(step, std::exp(adapter.log_step_size_bar())) << i;
        }
    }
    // The last warm-up iteration hands over the average, not the last iterate.
    EXPECT_EQ(step, std::exp(adapter.log_step_size_bar()));
    EXPECT_EQ(mass, MassMatrix::identity(g));
    EXPECT_EQ(adapter.iterations_since_restart(), 40u);
}

TEST(WarmupAdapter, StepSizeStaysFiniteWhenDualAveragingRunsAway) {
    // Without parameters no window estimates anything, so nothing restarts dual
    // averaging: every transition accepted against δ = 0.1 drives log ε up by about
    // 18·√m, past the double range after some 1,550 iterations; never accepting against
    // δ = 0.99 drives it below the smallest subnormal.
    const Graph g;
    Evaluator ev = make_evaluator(g);
    MassMatrix mass = MassMatrix::identity(g);
    std::vector<double> scratch, position;
    for (const auto& [accept, delta] : {std::pair{1.0, 0.1}, std::pair{0.0, 0.99}}) {
        random::ChaCha8 rng(1);
        const std::uint64_t warmup = 2000;
        WarmupAdapter adapter(g, warmup, MetricKind::Auto, delta, 1.0);
        double previous = 1.0;
        std::uint64_t kept = 0;  // a constant statistic moves log ε every time, so a repeat is a kept value
        for (std::uint64_t i = 0; i < warmup; ++i) {
            const double step = adapter.after_transition(i, position, g, ev, mass, rng, scratch, 0, accept);
            ASSERT_TRUE(std::isfinite(step) && step > 0.0) << i;
            if (step == previous) ++kept;
            previous = step;
        }
        EXPECT_GT(kept, 100u) << delta;
    }
}

// ---------------------------------------------------------------- window ends and random numbers

TEST(WarmupAdapter, WindowEndsConsumeOnlyTheSearchDraws) {
    const Graph g = normal_graph(3, 2.0);
    Evaluator ev = make_evaluator(g);
    Evaluator replay_ev = make_evaluator(g);
    MassMatrix mass = MassMatrix::identity(g);
    const std::uint64_t warmup = 100;  // windows [15, 40) and [40, 75)
    // α = δ keeps H̄ at 0, so every dual-averaging iterate is exp(μ): 10·ε₀ = 1 at
    // first, ten times the searched step after a window end.
    WarmupAdapter adapter(g, warmup, MetricKind::Diag, 0.8, 0.1);
    ASSERT_EQ(adapter.windows(), (Windows{{15, 40}, {40, 75}}));

    random::ChaCha8 rng(2024), replay(2024);
    random::ChaCha8 positions_rng(99);
    std::vector<double> scratch(3), position(3);
    auto window = MassMatrixAccumulator::for_window(g, MetricKind::Diag, 25);
    StepSizeWorkspace workspace(3);
    std::vector<double> replay_scratch(3);
    double mu = std::log(10.0 * 0.1);

    for (std::uint64_t i = 0; i < warmup; ++i) {
        for (double& x : position) x = 2.0 * random::standard_normal(positions_rng);
        const long before = vornak_test::t_allocations;
        const double step = adapter.after_transition(i, position, g, ev, mass, rng, scratch, 3, 0.8);
        const bool window_end = i + 1 == 40 || i + 1 == 75;
        // Only a window end builds something: the estimate and the next accumulator.
        if (!window_end) {
            EXPECT_EQ(vornak_test::t_allocations, before) << "iteration " << i;
        }
        if (i >= 15 && i < 75) window.update(position);
        if (window_end) {
            // Replayed by hand: the window's estimate, then a search from 10·ε₀ = 1
            // at this position, on a generator at the same point of its stream.
            const MassMatrix expected = window.finalize();
            EXPECT_EQ(mass, expected) << i;
            const double searched = adaptation::find_reasonable_step_size(
                g, replay_ev, position, expected, replay, workspace, replay_scratch, std::exp(mu), 3);
            EXPECT_EQ(step, searched) << i;
            mu = std::log(10.0 * searched);
            EXPECT_EQ(adapter.mu(), mu);
            EXPECT_EQ(adapter.h_bar(), 0.0);
            EXPECT_EQ(adapter.iterations_since_restart(), 0u);
            window = MassMatrixAccumulator::for_window(g, MetricKind::Diag, 35);
        }
        // Every other iteration draws nothing: the two streams stay in step.
        random::ChaCha8 a = rng, b = replay;
        ASSERT_EQ(a.next_u64(), b.next_u64()) << "iteration " << i;
    }
    EXPECT_EQ(adapter.window_index(), 2u);
}

TEST(WarmupAdapter, WindowWithoutEstimateDrawsNothing) {
    // No parameters: the accumulator has no block, so window ends advance the index
    // and leave the mass matrix, dual averaging and the generator untouched.
    const Graph g;
    Evaluator ev = make_evaluator(g);
    MassMatrix mass = MassMatrix::identity(g);
    WarmupAdapter adapter(g, 100, MetricKind::Auto, 0.8, 0.1);
    ASSERT_EQ(adapter.windows().size(), 2u);
    random::ChaCha8 rng(5), untouched(5);
    std::vector<double> none;
    for (std::uint64_t i = 0; i < 100; ++i) {
        adapter.after_transition(i, none, g, ev, mass, rng, none, 0, 0.8);
        if (i == 40) {
            EXPECT_EQ(adapter.iterations_since_restart(), 41u);
        }
    }
    EXPECT_EQ(adapter.window_index(), 2u);
    EXPECT_EQ(rng.next_u64(), untouched.next_u64());
    EXPECT_EQ(mass, MassMatrix::identity(g));
}

TEST(WarmupAdapter, LearnsTheScalesOfAStretchedNormal) {
    // A plain HMC chain (five leapfrog steps a transition) on independent normals with
    // scales 0.1, 1 and 30: warm-up must find variances near the true ones and a
    // step size of order one in the whitened space.
    Graph g;
    const double scales[] = {0.1, 1.0, 30.0};
    for (int k = 0; k < 3; ++k) {
        const NodeId x = g.add_param_with_transform("x" + std::to_string(k), ParamTransform::identity());
        const NodeId mu = g.add_node(Op::Const{0.0});
        const NodeId sigma = g.add_node(Op::Const{scales[k]});
        g.logp_terms.push_back(g.add_node(Op::NormalLogp{x, mu, sigma}));
    }
    Evaluator ev = make_evaluator(g);
    MassMatrix mass = MassMatrix::identity(g);
    random::ChaCha8 rng(77);
    const std::uint64_t warmup = 400;
    WarmupAdapter adapter(g, warmup, MetricKind::Diag, 0.8, 0.0);
    std::vector<double> q(3, 0.0), p0(3), p(3), trial(3), v(3), scratch(3), grad(3);
    double step = adaptation::find_reasonable_step_size(g, ev, q, mass, rng, adapter.workspace(), scratch, 1.0, 3);
    adapter.restart(step);
    double logp = ev.forward(g, q);
    ev.backward(g, q);
    std::copy(ev.gradient().begin(), ev.gradient().end(), grad.begin());

    double accept_sum = 0.0;
    const int draws = 400;
    for (std::uint64_t i = 0; i < warmup + draws; ++i) {
        mass.sample_momentum_into(rng, p0, scratch);
        p = p0;
        trial = q;
        std::vector<double> g1 = grad;
        double l1 = logp;
        for (int s = 0; s < 5; ++s) {
            for (int k = 0; k < 3; ++k) p[k] += step / 2.0 * g1[k];
            mass.velocity_into(p, v, scratch);
            for (int k = 0; k < 3; ++k) trial[k] += step * v[k];
            l1 = ev.forward(g, trial);
            ev.backward(g, trial);
            std::copy(ev.gradient().begin(), ev.gradient().end(), g1.begin());
            for (int k = 0; k < 3; ++k) p[k] += step / 2.0 * g1[k];
        }
        const double dh = (mass.kinetic_energy(p, scratch) - l1) - (mass.kinetic_energy(p0, scratch) - logp);
        const double alpha = std::isfinite(dh) ? std::exp(std::min(-dh, 0.0)) : 0.0;
        if (random::uniform01(rng) < alpha) {
            q = trial;
            grad = g1;
            logp = l1;
        }
        if (i < warmup) {
            step = adapter.after_transition(i, q, g, ev, mass, rng, scratch, 3, alpha);
        } else {
            accept_sum += alpha;
        }
    }
    ASSERT_EQ(mass.blocks().size(), 3u);
    for (int k = 0; k < 3; ++k) {
        const double variance = mass.blocks()[k].values[0];
        const double truth = scales[k] * scales[k];
        EXPECT_GT(variance, truth / 2.5) << k;
        EXPECT_LT(variance, truth * 2.5) << k;
    }
    // In the whitened space a sound step is of order one: neither collapsed nor blown up.
    EXPECT_GT(step, 0.2);
    EXPECT_LT(step, 3.0);
    EXPECT_GT(accept_sum / draws, 0.6);
}

// ---------------------------------------------------------------- step-size search

TEST(StepSizeSearch, ProbeMatchesOneLeapfrogStepByHand) {
    // One coordinate, N(0, 1), mass variance 4: p = z/2, v = 4p.
    const Graph g = normal_graph(1, 1.0);
    Evaluator ev = make_evaluator(g);
    const MassMatrix mass = MassMatrix::from_blocks({MassBlock::diagonal(0, {4.0})});
    StepSizeWorkspace ws(1);
    std::vector<double> scratch(1);
    const std::vector<double> q0 = {0.7};
    ws.gradient[0] = -0.7;
    const double l0 = ev.forward(g, q0);
    random::ChaCha8 rng(31), replay(31);
    const double eps = 0.3;
    const double r = adaptation::probe_log_ratio(g, ev, q0, mass, rng, ws, scratch, l0, eps, 1);

    const double p0 = random::standard_normal(replay) / 2.0;
    double p = p0 + eps / 2.0 * -0.7;
    const double q1 = 0.7 + eps * (4.0 * p);
    p = p + eps / 2.0 * -q1;
    const double expected = (-0.5 * q1 * q1 - 2.0 * p * p) - (-0.5 * 0.49 - 2.0 * p0 * p0);
    EXPECT_NEAR(r, expected, 1e-13);
    EXPECT_EQ(rng.next_u64(), replay.next_u64()) << "one normal per probe";
}

TEST(StepSizeSearch, NonFiniteProbeIsMinusInfinity) {
    const Graph g = normal_graph(2, 1e-200);
    Evaluator ev = make_evaluator(g);
    const MassMatrix mass = MassMatrix::identity(g);
    StepSizeWorkspace ws(2);
    std::vector<double> scratch(2);
    const std::vector<double> q0 = {1e-190, -1e-190};
    const double l0 = ev.forward(g, q0);
    ev.backward(g, q0);
    for (int i = 0; i < 2; ++i) ws.gradient[i] = ev.gradient()[i];
    random::ChaCha8 rng(1);
    EXPECT_EQ(adaptation::probe_log_ratio(g, ev, q0, mass, rng, ws, scratch, l0, 1.0, 2), -kInf);
}

TEST(StepSizeSearch, StartsFromTheClampedGuess) {
    // Equal starts give equal searches: the same result from the same generator state
    // and the same draws taken.
    const Graph g = normal_graph(4, 1.5);
    const MassMatrix mass = MassMatrix::identity(g);
    const std::vector<double> q0 = {0.3, -1.2, 0.8, 2.0};
    const auto search = [&](double guess, random::ChaCha8& rng) {
        Evaluator ev = make_evaluator(g);
        StepSizeWorkspace ws(4);
        std::vector<double> scratch(4);
        return adaptation::find_reasonable_step_size(g, ev, q0, mass, rng, ws, scratch, guess, 4);
    };
    const struct {
        double guess, start;
    } cases[] = {{0.0, 1.0},    {-0.0, 1.0},   {-3.0, 1.0},    {kInf, 1.0},      {-kInf, 1.0},
                 {kNaN, 1.0},   {5000.0, 1000.0}, {1e-300, 1e-10}, {4.9e-324, 1e-10}};
    for (const auto& c : cases) {
        random::ChaCha8 a(8), b(8);
        EXPECT_EQ(search(c.guess, a), search(c.start, b)) << c.guess;
        EXPECT_EQ(a.next_u64(), b.next_u64()) << c.guess;
    }
}

TEST(StepSizeSearch, StaysInsideItsRange) {
    const struct {
        const char* name;
        double sigma, guess, expected;
    } cases[] = {
        // A very wide target accepts every step: doubling stops at the last step below 1000.
        {"wide from 1", 1e200, 1.0, 512.0},
        {"wide from the upper end", 1e200, 1000.0, 1000.0},
        // A very narrow one overflows: halving stops at the last step above 1e-10.
        {"narrow from 1", 1e-200, 1.0, std::ldexp(1.0, -33)},
        {"narrow from the lower end", 1e-200, 1e-10, 1e-10},
    };
    for (const auto& c : cases) {
        const Graph g = normal_graph(2, c.sigma);
        Evaluator ev = make_evaluator(g);
        const MassMatrix mass = MassMatrix::identity(g);
        StepSizeWorkspace ws(2);
        std::vector<double> scratch(2);
        const std::vector<double> q0 = {0.5 * c.sigma, -0.25 * c.sigma};
        random::ChaCha8 rng(3);
        EXPECT_EQ(adaptation::find_reasonable_step_size(g, ev, q0, mass, rng, ws, scratch, c.guess, 2), c.expected)
            << c.name;
    }
}

TEST(StepSizeSearch, ReasonableStepForAUnitNormal) {
    // For N(0, 1) with unit mass a step near 1 gives a log ratio around log ½; the
    // search lands within a few doublings of it and evaluates without allocating.
    const Graph g = normal_graph(10, 1.0);
    Evaluator ev = make_evaluator(g);
    const MassMatrix mass = MassMatrix::identity(g);
    StepSizeWorkspace ws(10);
    std::vector<double> scratch(10), q0(10, 0.5);
    random::ChaCha8 rng(17);
    const long before = vornak_test::t_allocations;
    const double eps = adaptation::find_reasonable_step_size(g, ev, q0, mass, rng, ws, scratch, 0.01, 10);
    EXPECT_EQ(vornak_test::t_allocations, before);
    EXPECT_GT(eps, 0.1);
    EXPECT_LT(eps, 4.0);
}

}  // namespace
