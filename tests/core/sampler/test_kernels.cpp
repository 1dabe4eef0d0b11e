// The NUTS and static HMC kernels: trajectory edge cases, random-number order
// against a plain copy-based NUTS written here as the oracle, Metropolis decisions,
// and no allocation per transition once the point pool has grown.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "allocation_counter.hpp"
#include "sampler/hmc.hpp"
#include "sampler/nuts.hpp"
#include "sampler_models.hpp"

using namespace vornak;
using namespace vornak::test_models;

namespace {

// Infinite and NaN energy errors are the edge cases fed to the step classification and to the
// Metropolis decision below.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Binds the graph to its own data; a failed binding is recorded as a test failure through
// EXPECT_TRUE rather than stopping the test.
Evaluator evaluator_for(const Graph& g) {
    auto ev = Evaluator::try_with_binding(g, own_binding(g));
    EXPECT_TRUE(ev.has_value());
    return std::move(*ev);
}

// A chain's state in a pool, at position x.
struct PoolState {
    // The pool owns every phase point's storage; current is the handle of the chain's point, and
    // scratch is the work vector of n_params doubles that the kernel and the mass matrix take.
    PointPool pool;
    PhasePoint current;
    std::vector<double> scratch;

    PoolState(const Graph& g, Evaluator& ev, std::vector<double> x) : pool(g.n_params), scratch(g.n_params) {
        // The start point is filled the way the oracle fills its own: position, then forward for
        // the log density, then backward and a copy of the evaluator's gradient, so both chains
        // begin from the same bits.
        current = pool.take();
        std::ranges::copy(x, pool.position(current).begin());
        pool.log_density(current) = ev.forward(g, x);
        ev.backward(g, x);
        std::ranges::copy(ev.gradient(), pool.gradient(current).begin());
    }
    // Copies the position out of the pool, so the returned vector stays valid after the point is
    // recycled.
    std::vector<double> position() { return {pool.position(current).begin(), pool.position(current).end()}; }
};

// ---------------------------------------------------------------- pool and energies

TEST(PointPool, RecyclesInPushOrderAndKeepsSharedPoints) {
    // A pool of two coordinates; each take() from an empty free list creates a point, which
    // points() counts.
    PointPool pool(2);
    const PhasePoint a = pool.take();
    const PhasePoint b = pool.take();
    const PhasePoint c = pool.take();
    EXPECT_EQ(pool.points(), 3u);
    // A freshly created point starts with a zero position.
    for (const double v : pool.position(c)) EXPECT_EQ(v, 0.0);
    // give_tree returns all three handles of a subtree at once, and the free list is last in,
    // first out.
    pool.give_tree(Subtree{a, b, c});
    // Pushed minus, plus, proposal: the proposal comes back first.
    EXPECT_EQ(pool.take(), c);
    EXPECT_EQ(pool.take(), b);
    EXPECT_EQ(pool.take(), a);
    // Reusing the three freed points created none.
    EXPECT_EQ(pool.points(), 3u);

    // A point given back by one of two holders stays taken.
    const PhasePoint shared = pool.share(a);
    pool.give(a);
    EXPECT_EQ(pool.free_points(), 0u);
    pool.give(shared);
    EXPECT_EQ(pool.take(), a);
}

// classify_step turns an energy error ΔH into the log weight, the acceptance term and the
// divergence flag that the oracle's leaf below computes by hand.
TEST(StepEnergy, DivergenceAndAcceptanceTerms) {
    struct Case {
        double delta_h;
        double log_weight;
        double accept;
        bool divergent;
    };
    // The divergence threshold is ΔH > 1000: exactly 1000 is ordinary, and the next double above
    // it diverges.
    const double just_above = std::nextafter(1000.0, kInf);
    // Ordinary steps get log weight −ΔH and acceptance min(1, e^−ΔH). Divergent ones get weight
    // −∞; a finite divergent ΔH still keeps e^−ΔH as its acceptance term, while ±∞ and NaN give 0.
    // −∞ counts as divergent even though the energy fell.
    const Case cases[] = {
        {0.0, 0.0, 1.0, false},
        {-3.0, 3.0, 1.0, false},  // energy fell: weight above the start's, acceptance capped at 1
        {2.0, -2.0, std::exp(-2.0), false},
        {1000.0, -1000.0, std::exp(-1000.0), false},
        {just_above, -kInf, std::exp(-just_above), true},
        {kInf, -kInf, 0.0, true},
        {kNaN, -kInf, 0.0, true},
        {-kInf, -kInf, 0.0, true},
    };
    for (const Case& k : cases) {
        const StepEnergy e = classify_step(k.delta_h);
        EXPECT_EQ(e.log_weight, k.log_weight) << k.delta_h;
        EXPECT_EQ(e.accept_term, k.accept) << k.delta_h;
        EXPECT_EQ(e.divergent, k.divergent) << k.delta_h;
    }
}

// ---------------------------------------------------------------- NUTS trajectories

TEST(NutsTransition, DepthLimitWithoutTurning) {
    const Graph g = iid_normal(2);
    Evaluator ev = evaluator_for(g);
    PoolState s(g, ev, {0.3, -0.2});
    const MassMatrix mass = MassMatrix::identity(g);
    random::ChaCha8 rng(5);
    // The pool, the chain point and the generator carry over from one depth to the next.
    for (const std::uint64_t depth : {1u, 3u, 5u}) {
        // Steps of 0.001 cover far less than the half period of the oscillator: no U-turn.
        const TransitionStats t = nuts::transition(g, ev, s.current, mass, depth, rng, s.scratch, 0.001, s.pool);
        EXPECT_EQ(t.tree_depth, depth);
        // Each doubling adds a subtree as long as the tree so far, so depth d costs 1 + 2 + … +
        // 2^(d−1) = 2^d − 1 steps: 7 at depth 3, 31 at depth 5.
        EXPECT_EQ(t.num_leapfrog_steps, (std::uint64_t{1} << depth) - 1);
        EXPECT_FALSE(t.divergent);
        EXPECT_TRUE(t.accepted);
    }
}

TEST(NutsTransition, DivergentFirstLeafKeepsTheStart) {
    // With step 0.5 from 0, the first leapfrog step of this model diverges, so each transition
    // stops after one doubling.
    const Graph g = needle();
    Evaluator ev = evaluator_for(g);
    PoolState s(g, ev, {0.0});
    const MassMatrix mass = MassMatrix::identity(g);
    random::ChaCha8 rng(11);
    for (int k = 0; k < 5; ++k) {
        const TransitionStats t = nuts::transition(g, ev, s.current, mass, 10, rng, s.scratch, 0.5, s.pool);
        EXPECT_TRUE(t.divergent);
        EXPECT_FALSE(t.accepted);
        EXPECT_EQ(t.tree_depth, 1u);
        EXPECT_EQ(t.num_leapfrog_steps, 1u);
        // The proposal stays the start point with its drawn momentum, whose energy is the initial
        // Hamiltonian, so the error is exactly zero.
        EXPECT_EQ(t.energy_error, 0.0);
        EXPECT_EQ(t.accept_prob, 0.0);  // the leaf's energy error is +inf
        EXPECT_EQ(s.position(), std::vector<double>{0.0});
    }
}

// ---------------------------------------------------------------- the oracle

// A plain NUTS with value-type points, copied wherever the pool shares: the pooled
// kernel must give the same bits, so no point is recycled while still in use and the
// random numbers are drawn in the same order.
struct Point {
    // q is the position, p the momentum and g the gradient of the log density at q.
    std::vector<double> q, p, g;
    double log_density = 0.0;
};
struct Tree {
    // minus and plus are the two ends of a subtree and proposal the point it offers; log_weight is
    // the log of its summed e^−ΔH weights, and accept the sum of its leaves' acceptance terms.
    Point minus, plus, proposal;
    double log_weight = 0.0;
    std::uint64_t steps = 0;
    double accept = 0.0;
    bool turning = false, divergent = false;
};

struct Oracle {
    const Graph& graph;
    Evaluator& ev;
    const MassMatrix& mass;
    random::ChaCha8& rng;
    std::vector<double> scratch;

    // Log of e^a + e^b, shifted by the larger argument so neither exponential overflows. Both −∞
    // must be caught first, because −∞ − (−∞) is NaN. log_sum(0, 0) = log 2.
    static double log_sum(double a, double b) {
        if (a == -kInf && b == -kInf) return -kInf;
        const double m = std::max(a, b);
        return m + std::log(std::exp(a - m) + std::exp(b - m));
    }
    // The argument order matters: minus end first, plus end second.
    bool turns(const Point& minus, const Point& plus) {
        return mass.uturn(minus.q, minus.p, plus.q, plus.p);
    }
    // One leapfrog step: a half kick with the old gradient, a drift by the velocity the mass
    // matrix gives, then log density and gradient at the new position, then a half kick with the
    // new gradient. ΔH is the new kinetic energy minus the log density, minus the start's h0.
    Tree leaf(const Point& from, double eps, double h0) {
        Point x = from;
        for (std::size_t i = 0; i < x.p.size(); ++i) x.p[i] += eps / 2 * from.g[i];
        std::vector<double> v(x.p.size());
        mass.velocity_into(x.p, v, scratch);
        for (std::size_t i = 0; i < x.q.size(); ++i) x.q[i] = from.q[i] + eps * v[i];
        x.log_density = ev.forward(graph, x.q);
        ev.backward(graph, x.q);
        x.g.assign(ev.gradient().begin(), ev.gradient().end());
        for (std::size_t i = 0; i < x.p.size(); ++i) x.p[i] += eps / 2 * x.g[i];
        const double dh = mass.kinetic_energy(x.p, scratch) - x.log_density - h0;
        // A leaf is its own minus end, plus end and proposal.
        Tree t{x, x, x};
        t.steps = 1;
        // Same rule as classify_step: finite and at most 1000 is ordinary.
        if (std::isfinite(dh) && dh <= 1000) {
            t.log_weight = -dh;
            t.accept = std::min(1.0, std::exp(-dh));
        } else {
            t.divergent = true;
            t.log_weight = -kInf;
            // A finite ΔH above 1000 keeps e^−ΔH as its acceptance term, which the transition's
            // mean accept probability still counts.
            t.accept = dh == kInf || std::isnan(dh) || dh == -kInf ? 0.0 : std::exp(-dh);
        }
        return t;
    }
    Tree build(const Point& from, std::uint64_t depth, double eps, double h0) {
        // Depth 0 is one step; depth d is two subtrees of depth d−1, 2^d steps in all.
        if (depth == 0) return leaf(from, eps, h0);
        Tree t1 = build(from, depth - 1, eps, h0);
        // A divergent or turning first half ends the subtree without building the second half or
        // drawing a uniform, which keeps the generator's order equal to the kernel's.
        if (t1.divergent || t1.turning) return t1;
        // The sign of eps gives the direction: forward continues from the plus end, backward from
        // the minus end.
        Tree t2 = build(eps > 0 ? t1.plus : t1.minus, depth - 1, eps, h0);
        Tree out = t1;
        out.steps = t1.steps + t2.steps;
        out.accept = t1.accept + t2.accept;
        // A divergent second half still adds its steps and acceptance, but its points, weight and
        // proposal are dropped, and no uniform is drawn.
        if (t2.divergent) {
            out.divergent = true;
            return out;
        }
        out.log_weight = log_sum(t1.log_weight, t2.log_weight);
        // b is the second half's share of the combined weight, so the proposal is drawn in
        // proportion to weight: equal weights give b = 0.5. A −∞ weight gives b = 0 without
        // computing exp of −∞ minus −∞; the uniform is still drawn.
        const double b = t2.log_weight == -kInf ? 0.0 : std::exp(t2.log_weight - out.log_weight);
        out.proposal = random::uniform01(rng) < b ? t2.proposal : t1.proposal;
        // Only the end in the direction of travel moves; the other end stays t1's.
        if (eps > 0)
            out.plus = t2.plus;
        else
            out.minus = t2.minus;
        // The subtree turns if its second half turned or its two outer ends now do.
        out.turning = t2.turning || turns(out.minus, out.plus);
        return out;
    }
    TransitionStats transition(Point& current, std::uint64_t max_depth, double eps) {
        // The momentum is the first draw of each transition; after it, the loop draws one 32-bit
        // direction per doubling, and the subtrees draw their uniforms.
        mass.sample_momentum_into(rng, current.p, scratch);
        const double h0 = mass.kinetic_energy(current.p, scratch) - current.log_density;
        Point minus = current, plus = current, proposal = current;
        // w starts at 0, the log weight of the start point, whose ΔH is 0.
        double w = 0.0, accept = 0.0;
        std::uint64_t steps = 0, depth = 0;
        bool divergent = false;
        for (std::uint64_t j = 0; j < max_depth; ++j) {
            // The top bit of a 32-bit draw picks the direction.
            const bool forward = (rng.next_u32() >> 31) != 0;
            Tree sub = build(forward ? plus : minus, j, forward ? eps : -eps, h0);
            // depth is set before the breaks, so a divergent or turning subtree still counts
            // toward tree_depth, and its steps toward num_leapfrog_steps.
            depth = j + 1;
            accept += sub.accept;
            steps += sub.steps;
            if (sub.divergent) {
                divergent = true;
                break;
            }
            // A turning subtree is discarded: its proposal is not considered and no uniform is
            // drawn.
            if (sub.turning) break;
            // The new subtree's proposal replaces the current one with probability min(1, e^(sub −
            // w)), which favours later subtrees: a subtree as heavy as the whole trajectory so far
            // is always taken.
            const double a = sub.log_weight == -kInf ? 0.0 : std::exp(std::min(sub.log_weight - w, 0.0));
            if (random::uniform01(rng) < a) proposal = sub.proposal;
            w = log_sum(w, sub.log_weight);
            (forward ? plus : minus) = forward ? sub.plus : sub.minus;
            // After the end is extended, the whole trajectory is tested for a U-turn between its
            // outer ends.
            if (turns(minus, plus)) break;
        }
        TransitionStats t;
        t.tree_depth = depth;
        t.num_leapfrog_steps = steps;
        // The mean acceptance term over all steps, capped at 1; there are zero steps only when
        // max_depth is 0.
        t.accept_prob = steps ? std::min(accept / static_cast<double>(steps), 1.0) : 0.0;
        // The energy error of the chosen point against h0, which is zero when the start is kept.
        t.energy_error = (mass.kinetic_energy(proposal.p, scratch) - proposal.log_density) - h0;
        t.divergent = divergent;
        // Accepted here means the transition did not diverge, even when the start is kept.
        t.accepted = !divergent;
        current = proposal;
        return t;
    }
};

// Doubles are compared by their bits, so the two kernels must agree on the sign of zero and on NaN
// bits as well as on values.
void expect_same(const TransitionStats& a, const TransitionStats& b, int k) {
    EXPECT_EQ(a.tree_depth, b.tree_depth) << k;
    EXPECT_EQ(a.num_leapfrog_steps, b.num_leapfrog_steps) << k;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a.accept_prob), std::bit_cast<std::uint64_t>(b.accept_prob)) << k;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a.energy_error), std::bit_cast<std::uint64_t>(b.energy_error)) << k;
    EXPECT_EQ(a.divergent, b.divergent) << k;
}

TEST(NutsTransition, MatchesThePlainOracleBitForBit) {
    struct Case {
        const char* name;
        Graph graph;
        MassMatrix mass;
        double eps;
        std::uint64_t max_depth;
    };
    const Graph schools = eight_schools();
    std::vector<double> variances(8);
    // Variances 0.5, 0.75, …, 2.25 for the diagonal block over coordinates 2 to 9.
    for (std::size_t i = 0; i < 8; ++i) variances[i] = 0.5 + 0.25 * static_cast<double>(i);
    // The row-major lower factor [[2, 0], [0.6, 0.5]]; dense block values are a factor of the
    // covariance.
    const std::vector<double> factor = {2.0, 0.0, 0.6, 0.5};  // dense 2 x 2 lower factor
    std::vector<Case> cases;
    cases.push_back({"identity, small steps", schools, MassMatrix::identity(schools), 0.05, 10});
    cases.push_back({"identity, large steps diverge", schools, MassMatrix::identity(schools), 3.0, 10});
    // Coordinates 0 and 1 get scalar blocks and the eight from 2 a diagonal block, with max depth
    // 3 so that trees stop at the limit.
    cases.push_back({"blocks, depth limit 3", schools,
                     MassMatrix::from_blocks({MassBlock::scalar(0, 4.0), MassBlock::scalar(1, 0.3),
                                              MassBlock::diagonal(2, variances)}),
                     0.4, 3});
    const Graph pair = iid_normal(2);
    cases.push_back({"dense block", pair, MassMatrix::from_blocks({MassBlock::dense(0, 2, factor)}), 0.3, 10});

    for (const Case& c : cases) {
        const Graph& g = c.graph;
        Evaluator ev = evaluator_for(g);
        // Each side has its own evaluator, so neither sees the other's state.
        Evaluator oracle_ev = evaluator_for(g);
        std::vector<double> x0(g.n_params);
        // Start positions −0.3, −0.2, −0.1, … by coordinate.
        for (std::size_t i = 0; i < x0.size(); ++i) x0[i] = 0.1 * static_cast<double>(i) - 0.3;
        PoolState s(g, ev, x0);
        // Both generators get the same seed; each transition must consume their outputs in the
        // same order for the draws to stay equal.
        random::ChaCha8 rng(99);
        random::ChaCha8 oracle_rng(99);
        Oracle oracle{g, oracle_ev, c.mass, oracle_rng, std::vector<double>(g.n_params)};
        // The oracle's momentum starts at zero and is overwritten by the first draw; the gradient
        // is filled below.
        Point current{x0, std::vector<double>(g.n_params), {}, oracle_ev.forward(g, x0)};
        oracle_ev.backward(g, x0);
        current.g.assign(oracle_ev.gradient().begin(), oracle_ev.gradient().end());
        bool diverged = false, deep = false;
        for (int k = 0; k < 150; ++k) {
            const TransitionStats a = nuts::transition(g, ev, s.current, c.mass, c.max_depth, rng, s.scratch, c.eps, s.pool);
            const TransitionStats b = oracle.transition(current, c.max_depth, c.eps);
            expect_same(a, b, k);
            // ASSERT ends the case at the first mismatch, since every later transition would
            // differ too.
            ASSERT_EQ(s.position(), current.q) << c.name << " transition " << k;
            diverged |= a.divergent;
            deep |= a.tree_depth >= 3u;
        }
        // Equal next outputs after 150 transitions show that both sides consumed the same number
        // of draws.
        EXPECT_EQ(rng.next_u64(), oracle_rng.next_u64()) << c.name;
        // A case that never diverges and never reaches depth 3 would not test the branches this
        // comparison is for.
        EXPECT_TRUE(diverged || deep) << c.name << ": the case exercises neither divergences nor deep trees";
    }
}

// ---------------------------------------------------------------- whole chains

KernelSettings settings(std::uint64_t warmup, std::uint64_t draws, double step_size = 0.0) {
    // Fields not set here keep KernelSettings' defaults.
    KernelSettings s;
    s.warmup = warmup;
    s.draws = draws;
    s.step_size = step_size;
    return s;
}

// Recovers the momentum of one leapfrog step of a standard normal from its two
// positions, and the energy error the step must have had.
double one_step_energy_error(double q0, double q1, double eps) {
    // For a standard normal the gradient is −q; with unit mass, q1 = q0 + eps(p0 − eps·q0/2),
    // which solves for p0, and the closing half kick gives p1. Example: q0 = 0, q1 = 0.1 and eps =
    // 0.1 give p0 = 1, p1 = 0.995 and an error of 0.0000125.
    const double p0 = (q1 - q0 + eps * eps / 2 * q0) / eps;
    const double p1 = p0 - eps / 2 * (q0 + q1);
    return (p1 * p1 + q1 * q1) / 2 - (p0 * p0 + q0 * q0) / 2;
}

TEST(Kernels, OneLeapfrogStepPerTransition) {
    const Graph g = scalar_normal();
    for (const bool hmc : {false, true}) {
        KernelSettings s = settings(40, 200);  // too short for a mass-matrix window: M stays the identity
        s.max_tree_depth = 1;
        s.num_leapfrog_steps = 1;
        auto r = hmc ? hmc::run_chain_bound_unguarded(g, own_binding(g), s, random::ChaCha8(3), std::nullopt, nullptr)
                     : nuts::run_chain_bound_unguarded(g, own_binding(g), s, random::ChaCha8(3), std::nullopt, nullptr);
        ASSERT_TRUE(r) << r.error();
        std::size_t moves = 0;
        for (std::size_t d = 0; d < r->draws.size(); ++d) {
            // Warmup transitions come first in the list, so draw d belongs to transition 40 + d.
            const TransitionStats& t = r->transitions[40 + d];
            EXPECT_EQ(t.num_leapfrog_steps, 1u);
            EXPECT_EQ(t.tree_depth, hmc ? std::nullopt : std::optional<std::uint64_t>(1));
            // A repeated draw may be a rejection, whose momentum cannot be recovered from the
            // positions, so only moves are checked.
            if (d == 0 || r->draws[d] == r->draws[d - 1]) continue;
            ++moves;
            EXPECT_NEAR(t.energy_error, one_step_energy_error(r->draws[d - 1][0], r->draws[d][0], t.step_size), 1e-9);
        }
        EXPECT_GT(moves, 100u);
    }
}

TEST(Kernels, WarmupDivergencesAreNotCounted) {
    const Graph g = iid_normal(4);
    for (const bool hmc : {false, true}) {
        // 260 = 60 warmup + 200 draws, the completed count checked below.
        ProgressState progress(260, 1);
        // A first step of 50 diverges until adaptation shrinks it.
        const KernelSettings s = settings(60, 200, 50.0);
        auto r = hmc ? hmc::run_chain_bound_unguarded(g, own_binding(g), s, random::ChaCha8(8), std::nullopt, &progress)
                     : nuts::run_chain_bound_unguarded(g, own_binding(g), s, random::ChaCha8(8), std::nullopt, &progress);
        ASSERT_TRUE(r) << r.error();
        std::uint64_t warm = 0, draws = 0;
        // Splits the divergences between warmup and sampling transitions.
        for (const TransitionStats& t : r->transitions) (t.is_warmup ? warm : draws) += t.divergent;
        EXPECT_GT(warm, 0u);
        // Only sampling divergences reach the result and the progress counter.
        EXPECT_EQ(r->divergences, draws);
        EXPECT_EQ(progress.divergences.load(), draws);
        EXPECT_EQ(progress.completed.load(), 260u);
    }
}

TEST(Kernels, AcceptRates) {
    const Graph g = iid_normal(3);
    const KernelSettings s = settings(100, 300);
    auto nuts_run = nuts::run_chain_bound_unguarded(g, own_binding(g), s, random::ChaCha8(4), std::nullopt, nullptr);
    auto hmc_run = hmc::run_chain_bound_unguarded(g, own_binding(g), s, random::ChaCha8(4), std::nullopt, nullptr);
    ASSERT_TRUE(nuts_run && hmc_run);
    double mean_prob = 0.0, accepted = 0.0;
    // Indices 100 to 399 are the 300 sampling transitions after the 100 of warmup.
    for (std::size_t i = 100; i < 400; ++i) {
        mean_prob += nuts_run->transitions[i].accept_prob;
        accepted += hmc_run->transitions[i].accepted ? 1.0 : 0.0;
    }
    // Exact equality holds only if the result sums accept_prob in the same ascending order.
    EXPECT_EQ(nuts_run->accept_rate, mean_prob / 300.0);  // NUTS: the mean statistic
    EXPECT_EQ(hmc_run->accept_rate, accepted / 300.0);    // HMC: the accepted fraction
    EXPECT_EQ(nuts_run->step_size, nuts_run->transitions.back().step_size);
}

// ---------------------------------------------------------------- pinned draws

// FNV-1a over the bits of every draw and every transition's energy error and step
// size: a change of any operation's order in the kernels, the mass matrix or the
// generator moves it. The values were taken from the kernels as they are; a change
// that must alter them states the new order and pins the new values here.
std::uint64_t fingerprint(const ChainResult& r) {
    // The 64-bit FNV-1a offset basis and prime; each double is fed in as its eight bytes, lowest
    // first.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    const auto mix = [&](double v) {
        const auto bits = std::bit_cast<std::uint64_t>(v);
        for (int b = 0; b < 64; b += 8) h = (h ^ ((bits >> b) & 0xFF)) * 0x100000001b3ULL;
    };
    // Draws come first, then for each transition the energy error before the step size; any
    // reordering changes the hash.
    for (const auto& d : r.draws)
        for (const double v : d) mix(v);
    for (const TransitionStats& t : r.transitions) {
        mix(t.energy_error);
        mix(t.step_size);
    }
    return h;
}

// y ~ Normal(mu + X beta, 1) over 30 rows and 3 columns, as the compiler lowers a
// dense product (a shift by the intercept after it).
Graph dense_regression() {
    Graph g;
    // An intercept and three coefficients, all untransformed, with standard normal priors on the
    // coefficients.
    const NodeId mu = g.add_param_with_transform("mu", ParamTransform::identity());
    const auto beta = g.add_vector_params_with_transform("beta", 3, ParamTransform::identity());
    g.vector_normal_logp(beta, 3, 0.0, 1.0);
    std::vector<double> x(90), y(30);
    for (std::size_t i = 0; i < 30; ++i) {
        // X is row-major 30 by 3 with entries sin(7i + j); y follows intercept 0.5 and
        // coefficients 1, 0 and −0.3, plus a cosine term.
        for (std::size_t j = 0; j < 3; ++j) x[i * 3 + j] = std::sin(static_cast<double>(7 * i + j));
        y[i] = 0.5 + x[i * 3] - 0.3 * x[i * 3 + 2] + 0.2 * std::cos(static_cast<double>(i));
    }
    // X·beta as a matrix-vector node, then the intercept added to every row, then a unit-sd normal
    // likelihood of y.
    const NodeId product = g.add_node(Op::MatVec{std::nullopt, g.store_named_matrix("X", x, 30, 3), ParamSpan{beta, 3}});
    const NodeId eta = g.add_node(Op::ShiftVector{mu, product});
    g.normal_obs_logp(eta, constant(g, 1.0), g.add_named_obs_data("y", "y", y));
    return g;
}

TEST(Kernels, PinnedDraws) {
    struct Case {
        const char* name;
        Graph graph;
        bool hmc;
        MetricKind metric;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {"NUTS, eight schools, diagonal", eight_schools(), false, MetricKind::Diag, 0xb3d2d7588defa08eULL},
        {"NUTS, 12 normals, dense", iid_normal(12), false, MetricKind::Dense, 0x1c2611f645356d92ULL},
        {"HMC, eight schools, auto", eight_schools(), true, MetricKind::Auto, 0xe03f01ca2e091c45ULL},
        {"NUTS, dense regression, diagonal", dense_regression(), false, MetricKind::Diag, 0x3b622a6ba2989144ULL},
    };
    for (const Case& c : cases) {
        // 150 warmup transitions and 60 draws; num_leapfrog_steps sets the length of the static
        // HMC trajectory.
        KernelSettings s = settings(150, 60);
        s.metric = c.metric;
        s.num_leapfrog_steps = 7;
        const Graph& g = c.graph;
        auto r = c.hmc ? hmc::run_chain_bound_unguarded(g, own_binding(g), s, random::ChaCha8(17), std::nullopt, nullptr)
                       : nuts::run_chain_bound_unguarded(g, own_binding(g), s, random::ChaCha8(17), std::nullopt, nullptr);
        ASSERT_TRUE(r) << r.error();
        // On a mismatch the actual fingerprint is printed in hex for pinning.
        EXPECT_EQ(fingerprint(*r), c.expected) << c.name << ": 0x" << std::hex << fingerprint(*r);
    }
}

// ---------------------------------------------------------------- static HMC decisions

TEST(HmcDecision, UniformDrawnOnlyForAnOrdinaryEnergyError) {
    // draws says whether metropolis should consume one uniform; divergent cases must leave the
    // generator untouched.
    struct Case {
        double delta_h;
        bool draws;
        bool divergent;
    };
    // The same 1000 threshold as classify_step: 1001, ±∞ and NaN diverge without a draw, and
    // exactly 1000 is still ordinary.
    const Case cases[] = {{1001.0, false, true}, {kInf, false, true}, {kNaN, false, true}, {-kInf, false, true},
                          {700.0, true, false},  {1000.0, true, false}, {-3.0, true, false}};
    for (const Case& k : cases) {
        // copy replays the same stream, to check how many outputs metropolis took.
        random::ChaCha8 rng(21), copy(21);
        const hmc::Decision d = hmc::metropolis(k.delta_h, rng);
        EXPECT_EQ(d.divergent, k.divergent) << k.delta_h;
        if (!k.draws) {
            EXPECT_FALSE(d.accepted) << k.delta_h;
            EXPECT_EQ(rng.next_u64(), copy.next_u64()) << k.delta_h << ": the generator moved";
        } else {
            const double u = random::uniform01(copy);
            // Acceptance is log u < −ΔH on the single uniform drawn.
            EXPECT_EQ(d.accepted, std::log(u) < -k.delta_h) << k.delta_h;
            EXPECT_EQ(rng.next_u64(), copy.next_u64()) << k.delta_h;
        }
        // The accept probability is min(1, e^−ΔH) for a finite ΔH, including the divergent 1001,
        // and 0 for ±∞ and NaN.
        EXPECT_EQ(d.accept_prob, std::isfinite(k.delta_h) ? std::min(1.0, std::exp(-k.delta_h)) : 0.0) << k.delta_h;
    }
    random::ChaCha8 rng(1);
    EXPECT_EQ(hmc::metropolis(1001.0, rng).accept_prob, 0.0);  // exp(-1001) underflows
    // ΔH = −3 is always accepted, since log u is at most 0 and 0 < 3.
    EXPECT_TRUE(hmc::metropolis(-3.0, rng).accepted);
}

TEST(HmcChain, DivergentTransitionsStayPut) {
    const Graph g = needle();
    // 5 warmup and 20 sampling transitions at a fixed first step of 0.5, from which this model
    // diverges every time.
    KernelSettings s = settings(5, 20, 0.5);
    s.num_leapfrog_steps = 4;
    auto r = hmc::run_chain_bound_unguarded(g, own_binding(g), s, random::ChaCha8(2), std::nullopt, nullptr);
    ASSERT_TRUE(r) << r.error();
    // Every divergent transition keeps the start at 0.
    for (const auto& d : r->draws) EXPECT_EQ(d, std::vector<double>{0.0});
    for (const TransitionStats& t : r->transitions) {
        EXPECT_TRUE(t.divergent);
        EXPECT_FALSE(t.accepted);
        EXPECT_EQ(t.accept_prob, 0.0);
        EXPECT_FALSE(std::isfinite(t.energy_error));
        // Static HMC reports its full trajectory length even when it diverges, and it has no tree
        // depth.
        EXPECT_EQ(t.num_leapfrog_steps, 4u);
        EXPECT_FALSE(t.tree_depth);
    }
    // Only the 20 sampling divergences are counted.
    EXPECT_EQ(r->divergences, 20u);
    EXPECT_EQ(r->accept_rate, 0.0);
}

// ---------------------------------------------------------------- allocations

TEST(NutsTransition, AllocatesNothingOnceThePoolHasGrown) {
    const Graph g = eight_schools();
    Evaluator ev = evaluator_for(g);
    // Every parameter starts at 0.1.
    PoolState s(g, ev, std::vector<double>(g.n_params, 0.1));
    const MassMatrix mass = MassMatrix::identity(g);
    random::ChaCha8 rng(1);
    // Small steps run every trajectory to the depth limit, so the first transition
    // grows the pool to its largest size.
    for (int k = 0; k < 5; ++k) nuts::transition(g, ev, s.current, mass, 6, rng, s.scratch, 0.01, s.pool);
    // The counter is read before and after; the transitions in between must create no pool point
    // and no vector.
    const long before = vornak_test::t_allocations;
    std::uint64_t steps = 0;
    for (int k = 0; k < 100; ++k) {
        const double eps = k % 2 ? 0.01 : 0.3;  // deep and shallow trajectories alike
        steps += nuts::transition(g, ev, s.current, mass, 6, rng, s.scratch, eps, s.pool).num_leapfrog_steps;
    }
    EXPECT_EQ(vornak_test::t_allocations - before, 0);
    // 100 transitions of at most 63 steps each; more than 3000 steps shows that many of them
    // reached the depth limit while the counter was being checked.
    EXPECT_GT(steps, 3000u);
}

// A static-HMC chain allocates its buffers once: each further draw costs exactly the
// copy of the recorded position.
TEST(HmcChain, EachFurtherDrawAllocatesOnlyItsCopy) {
    const Graph g = eight_schools();
    const auto allocations = [&](std::uint64_t draws) {
        // The binding is built before the count starts; its clone, made inside the call, is
        // counted the same way in both runs.
        const DataBinding binding = own_binding(g);
        const long before = vornak_test::t_allocations;
        auto r = hmc::run_chain_bound_unguarded(g, binding.clone(), settings(150, draws), random::ChaCha8(6),
                                                std::nullopt, nullptr);
        EXPECT_TRUE(r);
        return vornak_test::t_allocations - before;
    };
    // Runs of 300 and 100 draws differ only by 200 draws, so all per-chain allocations cancel and
    // one allocation per draw remains.
    EXPECT_EQ(allocations(300) - allocations(100), 200);
}

}  // namespace
