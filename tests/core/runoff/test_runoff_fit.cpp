// Fitting the runoff model: the argument checks in order and before any allocation,
// the exact sampler's hazard posteriors and its handling of warmup, what each kind of
// cohort receives, the numerical failures, the draw order replayed by hand, results
// across pools and chain counts, and the allocations of an iteration.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "allocation_counter.hpp"
#include "base/binomial.hpp"
#include "base/random.hpp"
#include "base/seeding.hpp"
#include "graph/count_sampling.hpp"
#include "runoff/fit.hpp"
#include "support/arena.hpp"

namespace {

using namespace vornak;
using Cell = std::optional<std::uint64_t>;
using Row = std::vector<Cell>;
constexpr auto kNone = std::nullopt;
constexpr std::uint64_t kMax = (std::uint64_t{1} << 53) - 1;

// Valuation 10, K = 4 (three regular lags and the tail):
//   cohort 0, origin 6: closed row, known total 20
//   cohort 1, origin 8: lags 0-2 seen, tail open, known total 30
//   cohort 2, origin 9: lags 0-1 seen, known total 25
//   cohort 3, origin 10: lag 0 seen, known total 9
PaymentTriangle known_triangle() {
    return PaymentTriangle{{Row{10, 5, 3, 2}, Row{12, 6, 4, kNone}, Row{11, 7, kNone, kNone}, Row{6, kNone, kNone, kNone}},
                           {6, 8, 9, 10},
                           {20, 30, 25, 9},
                           10};
}

// The same cohorts with cohort 2's total unknown, and a fifth cohort wholly after the
// valuation with its total unknown.
PaymentTriangle mixed_triangle() {
    auto t = known_triangle();
    t.totals = {20, 30, kNone, 9, kNone};
    t.counts.push_back(Row{kNone, kNone, kNone, kNone});
    t.origins.push_back(12);
    return t;
}

RunoffConfig config(std::uint64_t chains = 2, std::uint64_t draws = 50, std::uint64_t warmup = 20) {
    return RunoffConfig{{1.0, 2.0, 1.5, 0.5}, 2.0, 0.1, draws, warmup, chains, 42};
}

TEST(RunoffFit, ChecksInTheirOrder) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    // Each case also breaks every later check, so only the first one can answer: the
    // triangle is invalid for every case but the last.
    auto bad_triangle = known_triangle();
    bad_triangle.totals[1] = 1;
    const std::string alpha = "alpha must contain at least two finite positive concentrations";
    const std::string totals = "total_shape and total_rate must be finite and positive";
    const std::string sizes = "draws and chains must be positive and draws + warmup must not overflow";
    const std::string limit =
        " values, above the safety limit of 25 million; reduce whichever of its dimensions is large (chains, draws, "
        "series length, forecast horizon, or the model's state, component or group size)";
    const std::vector<double> four = {1.0, 1.0, 1.0, 1.0};
    struct Case {
        const char* what;
        RunoffConfig config;
        std::string message;
    };
    std::vector<Case> cases;
    auto add = [&](const char* what, std::vector<double> a, double shape, double rate, std::uint64_t draws,
                   std::uint64_t warmup, std::uint64_t chains, std::string message) {
        cases.push_back(Case{what, RunoffConfig{std::move(a), shape, rate, draws, warmup, chains, 1}, std::move(message)});
    };
    add("one alpha", {1.0}, 0.0, 0.0, 0, 0, 0, alpha);
    add("zero alpha", {1.0, 0.0, 1.0, 1.0}, 0.0, 0.0, 0, 0, 0, alpha);
    add("nan alpha", {1.0, nan, 1.0, 1.0}, 0.0, 0.0, 0, 0, 0, alpha);
    add("alpha sum overflows", {1e308, 1e308, 1.0, 1.0}, 0.0, 0.0, 0, 0, 0, alpha);
    add("zero shape", four, 0.0, 1.0, 0, 0, 0, totals);
    add("infinite rate", four, 1.0, inf, 0, 0, 0, totals);
    add("nan shape", four, nan, 1.0, 0, 0, 0, totals);
    add("no draws", four, 1.0, 1.0, 0, 0, 1'000'000'000, sizes);
    add("no chains", four, 1.0, 1.0, 1'000'000'000, 0, 0, sizes);
    add("warmup overflows", four, 1.0, 1.0, 1'000'000'000, ~0ULL, 1'000'000'000, sizes);
    add("draws x chains", four, 1.0, 1.0, 5'000'000, 0, 6, "runoff would materialize 30000000" + limit);
    add("triangle", {1.0, 1.0, 1.0}, 1.0, 1.0, 1'000'000, 0, 4, "cohort 0: count columns must match alpha including tail");
    for (const auto& c : cases) {
        vornak_test::t_largest = 0;
        const auto fit = runoff::fit_runoff(bad_triangle, c.config);
        ASSERT_FALSE(fit.has_value()) << c.what;
        EXPECT_EQ(fit.error(), RunoffError::invalid(c.message)) << c.what;
        // Refused before any buffer of the requested size exists.
        EXPECT_LT(vornak_test::t_largest, 1'000u) << c.what;
    }
    // Retained values: 4 chains x 1e6 draws x (4 + 1) cohorts x (4 + 3).
    vornak_test::t_largest = 0;
    const auto retained = runoff::fit_runoff(known_triangle(), RunoffConfig{four, 1.0, 1.0, 1'000'000, 0, 4, 1});
    ASSERT_FALSE(retained.has_value());
    EXPECT_EQ(retained.error(), RunoffError::invalid("runoff would materialize 140000000" + limit));
    EXPECT_LT(vornak_test::t_largest, 1'000u);
    const auto overflow = runoff::fit_runoff(known_triangle(), config(1ULL << 40, 1ULL << 40));
    ASSERT_FALSE(overflow.has_value());
    EXPECT_EQ(overflow.error().message.rfind("runoff size overflows and exceeds the safety limit of 25 million", 0), 0u);
}

TEST(RunoffFit, HazardPosteriorsByHand) {
    // alpha (1, 2, 1.5, 0.5); per regular lag, a adds the events seen there and b the
    // known events after it (D after subtracting that lag's count):
    //   lag 0: a = 1 + 10 + 12 + 11 + 6 = 40,  b = 4 + 10 + 18 + 14 + 3 = 49
    //   lag 1: a = 2 + 5 + 6 + 7 = 20,          b = 2 + 5 + 12 + 7 = 26
    //   lag 2: a = 1.5 + 3 + 4 = 8.5,           b = 0.5 + 2 + 8 = 10.5
    const auto hazards = runoff::known_total_hazard_posterior(known_triangle(), config().alpha);
    ASSERT_TRUE(hazards.has_value());
    const std::vector<runoff::HazardBeta> want = {{40.0, 49.0}, {20.0, 26.0}, {8.5, 10.5}};
    EXPECT_EQ(*hazards, want);
    const std::vector<double> bad_alpha = {1.0, -1.0, 1.0, 1.0};
    EXPECT_EQ(runoff::known_total_hazard_posterior(known_triangle(), bad_alpha).error(),
              RunoffError::invalid("alpha must be finite and positive"));
    EXPECT_EQ(runoff::known_total_hazard_posterior(known_triangle(), std::vector<double>{1.0, 1.0}).error().message,
              "cohort 0: count columns must match alpha including tail");
}

// The first iteration of chain 0, drawn again from the primitives in the stated order.
TEST(RunoffFit, ExactSamplerReplayedByHand) {
    const auto c = config(1, 1, 0);
    const auto fit = runoff::fit_runoff(known_triangle(), c);
    ASSERT_TRUE(fit.has_value());
    ASSERT_TRUE(fit->all_totals_known);
    const RunoffDraw& got = fit->chains.at(0).at(0);

    random::ChaCha8 g(seeding::chain_seed(42, seeding::tag("RUNOFF_F"), 0));
    // The prior draw of p, overwritten but still consuming the generator.
    (void)random::BetaSampler::create(1.0, 4.0).value()(g);
    (void)random::BetaSampler::create(2.0, 2.0).value()(g);
    (void)random::BetaSampler::create(1.5, 0.5).value()(g);
    const double v0 = random::BetaSampler::create(40.0, 49.0).value()(g);
    const double v1 = random::BetaSampler::create(20.0, 26.0).value()(g);
    const double v2 = random::BetaSampler::create(8.5, 10.5).value()(g);
    const double p0 = v0;
    const double p1 = (1.0 - v0) * v1;
    const double p2 = ((1.0 - v0) * (1.0 - v1)) * v2;
    const double p3 = ((1.0 - v0) * (1.0 - v1)) * (1.0 - v2);
    EXPECT_EQ(got.lag_probabilities, (std::vector<double>{p0, p1, p2, p3}));
    // Cohort 1 (R = 8) gets its tail; cohort 2 (R = 7) draws lag 2 with v2; cohort 3
    // (R = 3) draws lags 1 and 2 with v1 and v2.
    const std::uint64_t n22 = random::binomial(g, 7, v2).value();
    const std::uint64_t n31 = random::binomial(g, 3, v1).value();
    const std::uint64_t n32 = random::binomial(g, 3 - n31, v2).value();
    const std::vector<std::uint64_t> rows = {10, 5, 3, 2, 12, 6, 4, 8, 11, 7, n22, 7 - n22, 6, n31, n32, 3 - n31 - n32};
    EXPECT_EQ(got.allocations, rows);
    EXPECT_EQ(got.ultimates, (std::vector<std::uint64_t>{20, 30, 25, 9}));
    EXPECT_EQ(got.intensities, (std::vector<std::optional<double>>(4, kNone)));
    EXPECT_TRUE(std::ranges::equal(got.row(2), std::span<const std::uint64_t>(rows).subspan(8, 4)));
}

TEST(RunoffFit, GibbsSamplerReplayedByHand) {
    const auto c = config(1, 1, 0);
    const auto fit = runoff::fit_runoff(mixed_triangle(), c);
    ASSERT_TRUE(fit.has_value());
    ASSERT_FALSE(fit->all_totals_known);
    const RunoffDraw& got = fit->chains.at(0).at(0);

    random::ChaCha8 g(seeding::chain_seed(42, seeding::tag("RUNOFF_F"), 0));
    std::vector<double> p(4);
    auto stick_break = [&](const std::vector<double>& a) {
        double stick = 1.0;
        for (std::size_t j = 0; j < 3; ++j) {
            double later = 0.0;
            for (std::size_t m = j + 1; m < 4; ++m) later += a[m];
            const double v = random::BetaSampler::create(a[j], later).value()(g);
            p[j] = stick * v;
            stick = stick * (1.0 - v);
        }
        p[3] = stick;
    };
    stick_break(c.alpha);
    std::vector<std::uint64_t> rows = {10, 5, 3, 2, 12, 6, 4, 0, 11, 7, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0};
    std::vector<std::optional<double>> intensities(5, kNone);
    // Cohort 1, known total: the tail takes R = 8 without a draw.
    rows[7] = 8;
    // Unknown totals: the intensity, then one Poisson count per open cell in lag order.
    auto poisson_row = [&](std::size_t i, double observed_mass, double observed_sum) {
        const double lambda = random::gamma(g, 2.0 + observed_sum, 1.0 / (observed_mass + 0.1));
        intensities[i] = lambda;
        for (std::size_t j = 0; j < 4; ++j)
            if (!mixed_triangle().counts[i][j])
                rows[4 * i + j] = static_cast<std::uint64_t>(count_sampling::poisson(g, lambda * p[j]).value());
    };
    poisson_row(2, p[0] + p[1], 18.0);
    // Cohort 3, known total 9 (R = 3): lags 1 and 2 by the conditional probabilities,
    // each denominator summed from its lag to the tail, left to right.
    const std::uint64_t n31 = random::binomial(g, 3, p[1] / ((p[1] + p[2]) + p[3])).value();
    const std::uint64_t n32 = random::binomial(g, 3 - n31, p[2] / (p[2] + p[3])).value();
    rows[13] = n31;
    rows[14] = n32;
    rows[15] = 3 - n31 - n32;
    poisson_row(4, 0.0, 0.0);
    std::vector<double> concentrations = c.alpha;
    for (std::size_t j = 0; j < 4; ++j) {
        double column = 0.0;
        for (std::size_t i = 0; i < 5; ++i) column += static_cast<double>(rows[4 * i + j]);
        concentrations[j] += column;
    }
    stick_break(concentrations);
    EXPECT_EQ(got.allocations, rows);
    EXPECT_EQ(got.intensities, intensities);
    EXPECT_EQ(got.lag_probabilities, p);  // the draw keeps the p drawn after the allocations
}

TEST(RunoffFit, ExactSamplerIgnoresWarmup) {
    const auto short_run = runoff::fit_runoff(known_triangle(), config(2, 30, 0));
    const auto long_run = runoff::fit_runoff(known_triangle(), config(2, 30, 500));
    ASSERT_TRUE(short_run.has_value() && long_run.has_value());
    EXPECT_EQ(*short_run, *long_run);
    EXPECT_EQ(short_run->chains[1].size(), 30u);
    const auto report = short_run->diagnostics();
    ASSERT_EQ(report.params.size(), 4u);
    EXPECT_EQ(report.params[3].name, "lag_probability[3]");
}

TEST(RunoffFit, WhatEachCohortReceives) {
    const auto fit = runoff::fit_runoff(mixed_triangle(), config(2, 40, 10));
    ASSERT_TRUE(fit.has_value());
    const auto tails = fit->tail_samples();
    for (std::size_t c = 0; c < 2; ++c) {
        for (std::size_t d = 0; d < 40; ++d) {
            const RunoffDraw& draw = fit->chains[c][d];
            double sum = 0.0;
            for (double p : draw.lag_probabilities) sum += p;
            EXPECT_NEAR(sum, 1.0, 1e-12);
            // The closed known row keeps its observations and has no tail to come.
            EXPECT_TRUE(std::ranges::equal(draw.row(0), std::vector<std::uint64_t>{10, 5, 3, 2}));
            EXPECT_EQ(tails[c][d][0], 0u);
            // Known totals are met exactly; observed cells are never redrawn.
            EXPECT_EQ(draw.ultimates[1], 30u);
            EXPECT_EQ(draw.row(1)[3], 8u);
            EXPECT_EQ(tails[c][d][1], 8u);
            EXPECT_EQ(draw.row(2)[0], 11u);
            EXPECT_EQ(draw.row(2)[1], 7u);
            EXPECT_EQ(draw.row(3)[0], 6u);
            EXPECT_EQ(draw.ultimates[3], 9u);
            // Unknown totals carry an intensity and an ultimate of their own row.
            for (std::size_t i = 0; i < 5; ++i) {
                EXPECT_EQ(draw.intensities[i].has_value(), i == 2 || i == 4);
                std::uint64_t row_sum = 0;
                for (auto n : draw.row(i)) row_sum += n;
                EXPECT_EQ(draw.ultimates[i], row_sum);
            }
        }
    }
    const auto report = fit->diagnostics();
    ASSERT_EQ(report.params.size(), 8u);
    EXPECT_EQ(report.params[4].name, "intensity[2]");
    EXPECT_EQ(report.params[6].name, "intensity[4]");
    EXPECT_EQ(report.params[7].name, "ultimate[4]");
}

TEST(RunoffFit, ClosedAndExhaustedRowsDrawNothingForThemselves) {
    // A closed row with an unknown total still draws an intensity and keeps its cells;
    // a known total equal to the observed sum leaves nothing to place.
    PaymentTriangle t{{Row{4, 3, 1}, Row{5, 2, kNone}, Row{6, kNone, kNone}}, {7, 9, 10}, {kNone, 7, 6}, 10};
    const auto fit = runoff::fit_runoff(t, RunoffConfig{{1.0, 1.0, 1.0}, 2.0, 0.1, 30, 5, 2, 7});
    ASSERT_TRUE(fit.has_value());
    for (const auto& chain : fit->chains) {
        for (const RunoffDraw& draw : chain) {
            EXPECT_EQ(draw.allocations, (std::vector<std::uint64_t>{4, 3, 1, 5, 2, 0, 6, 0, 0}));
            ASSERT_TRUE(draw.intensities[0].has_value());
            EXPECT_GT(*draw.intensities[0], 0.0);
        }
    }
}

// alpha with vanishing later lags: each stick-break Beta gives exactly 0 or 1, so the
// prior draw of p puts all its mass on one lag.
RunoffConfig degenerate_config(std::uint64_t chains, std::uint64_t seed) {
    return RunoffConfig{{1e-300, 1e-300, 1e-300}, 1e20, 1.0, 5, 0, chains, seed};
}

// Cohort 0 has an unknown total and huge intensity: a positive lag probability on its
// open lags makes the Poisson rate unrepresentable. Cohort 1 has a known total with
// events left: all mass on lag 0 leaves its open lag no probability.
PaymentTriangle degenerate_triangle(std::uint64_t cohort1_total) {
    return PaymentTriangle{{Row{3, kNone, kNone}, Row{3, kNone, kNone}}, {10, 10}, {kNone, cohort1_total}, 10};
}

// Which failure chain c of `seed` meets: its first stick break decides.
std::string expected_failure(std::uint64_t seed, std::uint64_t chain) {
    random::ChaCha8 g(seeding::chain_seed(seed, seeding::tag("RUNOFF_F"), chain));
    const double v0 = random::BetaSampler::create(1e-300, 2e-300).value()(g);
    return v0 == 1.0 ? "unobserved lag probability underflow; use less extreme priors"
                     : "Poisson rate outside the supported exact-count range";
}

TEST(RunoffFit, GibbsUnderflowAndRateFailures) {
    bool saw_underflow = false;
    bool saw_rate = false;
    for (std::uint64_t seed = 0; seed < 12; ++seed) {
        const auto fit = runoff::fit_runoff(degenerate_triangle(4), degenerate_config(1, seed));
        ASSERT_FALSE(fit.has_value());
        EXPECT_EQ(fit.error(), RunoffError::numerical(expected_failure(seed, 0))) << seed;
        saw_underflow = saw_underflow || fit.error().message.starts_with("unobserved");
        saw_rate = saw_rate || fit.error().message.starts_with("Poisson");
    }
    EXPECT_TRUE(saw_underflow && saw_rate);
    // With nothing left to place, the vanished probability is not an error: the open
    // cells get 0 (the seed's chain puts all mass on lag 0).
    std::uint64_t seed = 0;
    while (expected_failure(seed, 0).starts_with("Poisson")) ++seed;
    auto triangle = degenerate_triangle(3);
    triangle.totals[0] = 3;  // no unknown total left: force the Gibbs sampler
    const auto fit = runoff::detail::fit_runoff_with(triangle, degenerate_config(1, seed), true);
    ASSERT_TRUE(fit.has_value()) << fit.error().message;
    EXPECT_EQ(fit->chains[0][0].row(1)[1], 0u);
}

TEST(RunoffFit, LowestNumberedFailingChainIsReported) {
    // Find seeds where chains 0 and 1 fail differently, either way round; the reported
    // failure is chain 0's on one thread and on eight.
    int checked = 0;
    for (std::uint64_t seed = 0; seed < 40 && checked < 4; ++seed) {
        const std::string first = expected_failure(seed, 0);
        if (first == expected_failure(seed, 1)) continue;
        ++checked;
        for (int threads : {1, 8}) {
            const auto fit = vornak_test::in_arena(
                threads, [&] { return runoff::fit_runoff(degenerate_triangle(4), degenerate_config(6, seed)); });
            ASSERT_FALSE(fit.has_value());
            EXPECT_EQ(fit.error().message, first) << seed << " on " << threads;
        }
    }
    EXPECT_EQ(checked, 4);
}

TEST(RunoffFit, UltimateLimits) {
    // Intensity near 1.2e16 over two lags of probability near 1/2: every Poisson count
    // is exact but their sum passes 2^53 - 1.
    PaymentTriangle future{{Row{kNone, kNone}}, {11}, {kNone}, 10};
    const auto above = runoff::fit_runoff(future, RunoffConfig{{1e6, 1e6}, 1.2e16, 1.0, 1, 0, 1, 3});
    ASSERT_FALSE(above.has_value());
    EXPECT_EQ(above.error(), RunoffError::numerical("ultimate count exceeds 2**53 - 1"));
    // 2,100 lags of probability near 1/2100 under an intensity of 1.85e19: each count is
    // below 2^53, their sum leaves 64 bits.
    constexpr std::size_t k = 2100;
    PaymentTriangle wide{{Row(k, kNone)}, {11}, {kNone}, 10};
    const auto overflow = runoff::fit_runoff(wide, RunoffConfig{std::vector<double>(k, 1e9), 1.85e19, 1.0, 1, 0, 1, 3});
    ASSERT_FALSE(overflow.has_value());
    EXPECT_EQ(overflow.error(), RunoffError::numerical("ultimate count overflow"));
}

TEST(RunoffFit, SameDrawsOnAnyPoolAndChainCount) {
    const auto one = vornak_test::in_arena(1, [] { return runoff::fit_runoff(mixed_triangle(), config(6, 30, 10)); });
    const auto eight = vornak_test::in_arena(8, [] { return runoff::fit_runoff(mixed_triangle(), config(6, 30, 10)); });
    ASSERT_TRUE(one.has_value() && eight.has_value());
    EXPECT_EQ(*one, *eight);
    const auto three = runoff::fit_runoff(mixed_triangle(), config(3, 30, 10));
    ASSERT_TRUE(three.has_value());
    for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(three->chains[c], one->chains[c]) << c;
    EXPECT_NE(one->chains[0], one->chains[1]);
    EXPECT_EQ(one->triangle, mixed_triangle());
}

TEST(RunoffFit, AnIterationAllocatesOnlyItsRetainedDraw) {
    // On a one-thread pool the chain runs on this thread, so its allocations are
    // counted here. More warmup allocates nothing more; one more retained draw adds
    // exactly its four lists.
    tbb::task_arena arena(1);
    arena.initialize();
    auto allocations = [&](const PaymentTriangle& t, std::uint64_t draws, std::uint64_t warmup) {
        long count = 0;
        arena.execute([&] {
            const long before = vornak_test::t_allocations;
            const auto fit = runoff::fit_runoff(t, config(1, draws, warmup));
            count = vornak_test::t_allocations - before;
            EXPECT_TRUE(fit.has_value());
        });
        return count;
    };
    for (const auto& t : {known_triangle(), mixed_triangle()}) {
        (void)allocations(t, 5, 0);  // the pool's own first-use bookkeeping
        const long base = allocations(t, 5, 0);
        EXPECT_EQ(allocations(t, 5, 300), base);
        EXPECT_EQ(allocations(t, 6, 0), base + 4);
    }
}

}  // namespace
