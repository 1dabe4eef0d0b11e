// The dynamic GLM fit: its checks and their order, retention, the all-missing panel
// that samples the prior, recovery of a simulated Poisson panel, the exact Gaussian
// posterior, chains that do not depend on the pool or the chain count, and the
// posterior's own checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "dynamic_glm/fit.hpp"
#include "forecast/diagnostics.hpp"
#include "graph/count_sampling.hpp"
#include "support/arena.hpp"
#include "support/reference.hpp"

#include "allocation_counter.hpp"

namespace {

using namespace vornak;
using namespace vornak::dynamic_glm;
using Error = BayesianForecastError;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string invalid(const std::string& text) { return "invalid configuration: " + text; }

template <class T>
std::string failure(const std::expected<T, Error>& r) {
    // "ok" on success, the error message otherwise, so every outcome compares as one string.
    return r ? std::string("ok") : r.error().message();
}

// Two chains of 3 kept draws after 2 warm-up iterations with a fixed seed. The chains stay short
// so check-focused tests run fast, and repeated fits match.
DynamicGlmConfig small_config(Family family = Family::Poisson) {
    DynamicGlmConfig c;
    c.family = family;
    c.chains = 2;
    c.draws = 3;
    c.warmup = 2;
    c.thin = 1;
    c.seed = 5;
    return c;
}

// ---------------------------------------------------------------- checks

TEST(DynamicGlmFit, ChecksRunInOrderBeforeAnyChain) {
    // y is a valid 2 × 2 count panel. bad_y has the non-integer count 2.5. e has zero exposure
    // where y holds 2.
    const std::vector<double> y{1, 2, 3, 4}, bad_y{1, 2.5, 3, 4}, x(4, 0.5), e{1, 0, 1, 1};
    auto config = small_config();
    struct Case {
        const char* what;
        std::function<std::expected<DynamicGlmPosterior, Error>()> fit;
        std::string expected;
    };
    const std::string support = invalid(
        "observations must be supported finite values or NaN; counts must be exact nonnegative integers below 2^53");
    auto bad_config = config;
    bad_config.dispersion = -1.0;
    auto gaussian = config;
    gaussian.family = Family::Gaussian;
    // Each case carries a later fault as well, showing an earlier check wins. Panel{y, 0, 0} loses
    // to the bad dispersion. Panel{y, 3, 1} is not rectangular for four values, and that beats the
    // 9 × 9 × 9 exog. A 2 × 1 × 2 exog fails the design before bad_y's 2.5 is checked.
    const Case cases[] = {
        {"configuration before panel", [&] { return fit_dynamic_glm(Panel{y, 0, 0}, std::nullopt, std::nullopt, bad_config); },
         invalid("dispersion must be finite and positive")},
        {"panel before design", [&] { return fit_dynamic_glm(Panel{y, 3, 1}, FeaturePanel{x, 9, 9, 9}, std::nullopt, config); },
         invalid("y must be a nonempty rectangular group-by-time panel")},
        {"design before support", [&] { return fit_dynamic_glm(Panel{bad_y, 2, 2}, FeaturePanel{x, 2, 1, 2}, std::nullopt, config); },
         invalid("exog must have shape [group,time,feature] with finite values")},
        {"exposure for a Gaussian", [&] { return fit_dynamic_glm(Panel{y, 2, 2}, std::nullopt, Panel{e, 2, 2}, gaussian); },
         invalid("exposure is supported only for count families")},
        {"support", [&] { return fit_dynamic_glm(Panel{bad_y, 2, 2}, std::nullopt, std::nullopt, config); }, support},
        {"zero exposure", [&] { return fit_dynamic_glm(Panel{y, 2, 2}, std::nullopt, Panel{e, 2, 2}, config); },
         invalid("positive counts are impossible at zero exposure")},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(c.fit()), c.expected) << c.what;
}

TEST(DynamicGlmFit, RetainedSizeRefusedBeforeAllocating) {
    // G = T = 1 gives D = 4: 6,250,000 draws of one chain reach the limit exactly.
    const std::vector<double> y{1.0};
    auto config = small_config();
    config.chains = 1;
    // Four values per draw over 6,250,001 draws gives 25,000,004, the amount named in the message
    // below.
    config.draws = 6'250'001;
    // The allocation counter is cleared first. Its staying under 4096 after the fit shows the
    // refusal happens before any buffer sized by the draws.
    vornak_test::t_largest = 0;
    const auto refused = fit_dynamic_glm(Panel{y, 1, 1}, std::nullopt, std::nullopt, config);
    EXPECT_EQ(failure(refused),
              invalid("dynamic GLM would materialize 25000004 values, above the safety limit of 25 million; reduce "
                      "whichever of its dimensions is large (chains, draws, series length, forecast horizon, or the "
                      "model's state, component or group size)"));
    EXPECT_LT(vornak_test::t_largest, 4096u);
}

TEST(DynamicGlmFit, UnboundedInitialLikelihoodFailsTheChain) {
    const std::vector<double> y{1e300, 0.0};
    auto config = small_config(Family::Gaussian);
    // A residual of 1e300 over a scale of 1e-10 overflows when squared. The starting
    // log-likelihood is therefore not finite, and the fit reports a numerical failure instead of a
    // configuration error.
    config.observation_sd = 1e-10;
    EXPECT_EQ(failure(fit_dynamic_glm(Panel{y, 1, 2}, std::nullopt, std::nullopt, config)),
              "numerical failure: initial likelihood is not finite; review data and prior scales");
}

// ---------------------------------------------------------------- chains

std::vector<double> counts_panel(std::size_t G, std::size_t T, std::uint64_t seed) {
    random::ChaCha8 g(seed);
    std::vector<double> y(G * T);
    // About one cell in ten is missing. The rest are Poisson(3) counts from the same seeded
    // stream, so each seed gives the same panel.
    for (double& v : y) v = random::uniform01(g) < 0.1 ? kNaN : *count_sampling::poisson(g, 3.0);
    return y;
}

TEST(DynamicGlmFit, RetentionFollowsWarmupAndThinning) {
    const auto y = counts_panel(2, 4, 1);
    auto every = small_config();
    every.warmup = 0;
    every.thin = 1;
    every.draws = 14;
    auto thinned = every;
    // Warm-up 5 plus thin 3 × 3 draws is 14 iterations, the same as the unthinned run. Kept
    // iteration d is 5 + 3(d + 1) - 1, which gives 7, 10 and 13.
    thinned.warmup = 5;
    thinned.thin = 3;
    thinned.draws = 3;
    const auto all = fit_dynamic_glm(Panel{y, 2, 4}, std::nullopt, std::nullopt, every);
    const auto some = fit_dynamic_glm(Panel{y, 2, 4}, std::nullopt, std::nullopt, thinned);
    ASSERT_TRUE(all.has_value() && some.has_value());
    for (std::size_t c = 0; c < 2; ++c) {
        ASSERT_EQ(some->chains[c].size(), 3u);
        // Iterations 7, 10 and 13 are kept.
        for (std::size_t d = 0; d < 3; ++d) EXPECT_EQ(some->chains[c][d], all->chains[c][7 + 3 * d]) << c << " " << d;
    }
    // Warm-up iterations cost evaluations too: both chains ran 14 iterations.
    EXPECT_EQ(some->likelihood_evaluations, all->likelihood_evaluations);
}

TEST(DynamicGlmFit, SameDrawsOnAnyPoolAndChainCount) {
    const auto y = counts_panel(3, 8, 2);
    auto config = small_config(Family::NegativeBinomial);
    config.chains = 5;
    config.draws = 15;
    config.warmup = 10;
    auto fit = [&](const DynamicGlmConfig& c) { return fit_dynamic_glm(Panel{y, 3, 8}, std::nullopt, std::nullopt, c); };
    // The same fit under arenas of size 1 and 8 must give equal posteriors, so results cannot
    // depend on how chains are scheduled.
    const auto one = vornak_test::in_arena(1, [&] { return fit(config); });
    const auto eight = vornak_test::in_arena(8, [&] { return fit(config); });
    ASSERT_TRUE(one.has_value() && eight.has_value());
    EXPECT_EQ(*one, *eight);
    auto fewer = config;
    fewer.chains = 2;
    const auto two = fit(fewer);
    ASSERT_TRUE(two.has_value());
    // A two-chain fit's chains match the first two of the five-chain fit. Each chain's draws
    // depend on the seed and its index, not on the chain count.
    for (std::size_t c = 0; c < 2; ++c) {
        EXPECT_EQ(two->chains[c], one->chains[c]);
        EXPECT_EQ(two->likelihood_evaluations[c], one->likelihood_evaluations[c]);
    }
    // Different chains must still get different streams.
    EXPECT_NE(one->chains[0], one->chains[1]);
}

// Kolmogorov-Smirnov p-value of draws against N(0, variance).
double normal_ks(const std::vector<double>& draws, double variance) {
    std::vector<double> cdf;
    // The normal CDF of v at variance σ² is 0.5·erfc(-v / (σ√2)). Under the right law these values
    // are uniform, which the KS p-value tests.
    for (const double v : draws) cdf.push_back(0.5 * std::erfc(-v / std::sqrt(2.0 * variance)));
    return vornak_test::ks_p_value(cdf);
}

TEST(DynamicGlmFit, AllMissingPanelSamplesThePriorOneProposalPerUpdate) {
    const std::size_t G = 2, T = 3;
    const std::vector<double> y(G * T, kNaN);
    auto config = small_config(Family::HurdleLogNormal);
    config.chains = 4;
    config.draws = 500;
    config.warmup = 20;
    config.thin = 2;
    config.coefficient_sd = config.group_sd = config.process_sd = config.shared_process_sd = 1.0;
    config.initial_mean = config.occurrence_initial_mean = 0.0;
    const auto posterior = fit_dynamic_glm(Panel{y, G, T}, std::nullopt, std::nullopt, config);
    ASSERT_TRUE(posterior.has_value()) << posterior.error().message();
    EXPECT_EQ(posterior->observed_count, 0u);
    // Two components give 2 × (G + 1) × 2 = 12 blocks. Iterations are 20 warm-up plus 500 draws ×
    // thin 2 = 1020.
    const std::uint64_t blocks = 2 * (G + 1) * 2, iterations = 20 + 500 * 2;
    // One evaluation to start, then exactly one per block update: 1 + 1020 × 12 = 12241 per chain.
    // With no data, the first proposal on each ellipse is always accepted.
    for (const auto count : posterior->likelihood_evaluations) EXPECT_EQ(count, 1 + iterations * blocks);
    // Every update moves along a fresh ellipse, so the draws keep the N(0, I) prior:
    // the intercept is z itself, a group coefficient and a first state sum two entries.
    std::vector<double> intercept, coefficient, state;
    for (const auto& chain : posterior->chains)
        for (const auto& d : chain) {
            // With unit scales and zero means, the intercept is one z entry, N(0, 1). A group
            // coefficient adds a second entry, and the first state sums a shared and a group
            // entry, so both have variance 2.
            intercept.push_back(d.population_coefficients[1][0]);
            coefficient.push_back(d.coefficients[0][1][0]);
            state.push_back(d.states[1][0][0]);
        }
    EXPECT_GT(normal_ks(intercept, 1.0), 1e-3);
    EXPECT_GT(normal_ks(coefficient, 2.0), 1e-3);
    EXPECT_GT(normal_ks(state, 2.0), 1e-3);
}

// ---------------------------------------------------------------- recovery

TEST(DynamicGlmFit, RecoversTheInterceptOfASimulatedPoissonPanel) {
    const std::size_t G = 5, T = 30;
    DynamicGlmConfig config = small_config();
    config.initial_mean = 1.5;
    config.coefficient_sd = 1.0;
    config.group_sd = 0.3;
    config.process_sd = 0.05;
    config.shared_process_sd = 0.05;
    config.chains = 2;
    config.draws = 300;
    config.warmup = 300;
    // The truth: a z from the prior, decoded; counts drawn at its rates.
    const auto layout = *Layout::checked(G, T, 1, 1);
    random::ChaCha8 g(99);
    std::vector<double> z(layout.dimension());
    for (double& v : z) v = random::standard_normal(g);
    const auto truth = layout.decode(z, config);
    std::vector<double> y(G * T);
    for (std::size_t k = 0; k < G; ++k)
        for (std::size_t t = 0; t < T; ++t)
            y[k * T + t] = *count_sampling::poisson(g, std::exp(truth.coefficients[0][k][0] + truth.states[0][k][t]));

    const auto posterior = fit_dynamic_glm(Panel{y, G, T}, std::nullopt, std::nullopt, config);
    ASSERT_TRUE(posterior.has_value()) << posterior.error().message();
    std::vector<double> draws;
    for (const auto& chain : posterior->chains)
        for (const auto& d : chain) draws.push_back(d.population_coefficients[0][0]);
    double mean = 0.0, var = 0.0;
    for (const double v : draws) mean += v / draws.size();
    // Sample variance of the pooled draws, with the n - 1 divisor.
    for (const double v : draws) var += (v - mean) * (v - mean) / (draws.size() - 1);
    EXPECT_LT(std::fabs(mean - truth.population_coefficients[0][0]), 4.0 * std::sqrt(var))
        << "posterior " << mean << " +- " << std::sqrt(var) << ", truth " << truth.population_coefficients[0][0];
    // 600 = 300 warm-up + 300 draws at thin 1. With 12 blocks the floor is 7201. Requiring more
    // than that shows some updates needed extra proposals once data were present.
    const std::uint64_t floor = 1 + 600 * layout.blocks().size();
    for (const auto count : posterior->likelihood_evaluations) EXPECT_GT(count, floor);
}

TEST(DynamicGlmFit, GaussianPanelMatchesTheExactPosterior) {
    // The fixture holds the configuration, the panel, the exog, the parameter names, and the exact
    // posterior mean and sd of each named parameter.
    const auto doc = vornak_test::read_json_fixture("dglm_gaussian_posterior.json");
    using vornak_test::member;
    using vornak_test::numbers;
    const auto& cfg = member(doc, "config");
    DynamicGlmConfig config = small_config(Family::Gaussian);
    config.initial_mean = member(cfg, "initial_mean").number;
    config.coefficient_sd = member(cfg, "coefficient_sd").number;
    config.group_sd = member(cfg, "group_sd").number;
    config.process_sd = member(cfg, "process_sd").number;
    config.shared_process_sd = member(cfg, "shared_process_sd").number;
    config.observation_sd = member(cfg, "observation_sd").number;
    config.chains = 4;
    config.draws = 2000;
    config.warmup = 200;
    const auto G = static_cast<std::size_t>(member(doc, "groups").number);
    const auto T = static_cast<std::size_t>(member(doc, "time_count").number);
    const auto F = static_cast<std::size_t>(member(doc, "features").number);
    std::vector<double> y;
    // Rows of y are appended in order, giving the group-major layout Panel expects.
    for (const auto& row : member(doc, "y").items) {
        const auto values = numbers(row);
        y.insert(y.end(), values.begin(), values.end());
    }
    const auto x = numbers(member(doc, "exog"));
    const auto expected_mean = numbers(member(doc, "mean"));
    const auto expected_sd = numbers(member(doc, "sd"));

    const auto posterior = fit_dynamic_glm(Panel{y, G, T}, FeaturePanel{x, G, T, F}, std::nullopt, config);
    ASSERT_TRUE(posterior.has_value()) << posterior.error().message();
    // The named parameters, per draw: population coefficients, then per group its
    // coefficients and terminal state.
    ChainDraws draws;
    // Each row follows the fixture's name order: component 0's population coefficients, then for
    // each group its coefficients and its last state.
    for (const auto& chain : posterior->chains) {
        auto& out = draws.emplace_back();
        for (const auto& d : chain) {
            std::vector<double> row(d.population_coefficients[0]);
            for (std::size_t g = 0; g < G; ++g) {
                row.insert(row.end(), d.coefficients[0][g].begin(), d.coefficients[0][g].end());
                row.push_back(d.states[0][g].back());
            }
            out.push_back(std::move(row));
        }
    }
    std::vector<std::string> names;
    for (const auto& n : member(doc, "names").items) names.push_back(n.text);
    const auto report = forecast_diagnostics::parameter_diagnostics(draws, names);
    ASSERT_EQ(report.params.size(), expected_mean.size());
    for (std::size_t p = 0; p < names.size(); ++p) {
        const auto& row = report.params[p];
        // The mean must fall within 5 Monte Carlo standard errors and the sd within 12% of the
        // exact value. Bulk ESS above 100 keeps these checks meaningful.
        EXPECT_LT(std::fabs(row.mean - expected_mean[p]), 5.0 * row.mcse_mean) << names[p] << " mean " << row.mean;
        EXPECT_NEAR(row.std / expected_sd[p], 1.0, 0.12) << names[p] << " sd " << row.std;
        EXPECT_GT(row.ess_bulk, 100.0) << names[p] << ": too few effective draws to judge";
    }
}

// ---------------------------------------------------------------- the posterior's checks

TEST(DynamicGlmPosterior, ChecksRunInOrder) {
    const std::size_t G = 2, T = 3;
    const std::vector<double> y{1, 2, 0, 3, kNaN, 1}, x(G * T, 0.5);
    auto base_config = small_config(Family::HurdleLogNormal);
    // A valid hurdle fit with one feature and one missing cell is the base that each case below
    // spoils in one way.
    const auto fitted = fit_dynamic_glm(Panel{y, G, T}, FeaturePanel{x, G, T, 1}, std::nullopt, base_config);
    ASSERT_TRUE(fitted.has_value()) << fitted.error().message();
    ASSERT_TRUE(fitted->validate().has_value());
    EXPECT_EQ(fitted->observed_count, 5u);
    EXPECT_EQ(fitted->features, 1u);

    const std::string dims = invalid("invalid posterior dimensions");
    const std::string count = invalid("invalid posterior draw count");
    const std::string components = invalid("invalid component count");
    const std::string population = invalid("invalid population/group shape or values");
    const std::string group = invalid("invalid coefficients/state shape or values");
    struct Case {
        const char* what;
        std::function<void(DynamicGlmPosterior&)> edit;
        std::string expected;
    };
    // Each case spoils a valid posterior. Paired edits show the order: the configuration before
    // dimensions, the retained size before the draws, the draw count before any draw's shape, and
    // draws taken in chain order. A NaN in chain 0's third draw is reported before chain 1's first
    // draw loses its states. 1e308 × 10 overflows to infinity. The last three cases change only a
    // scale. The fitted draws, sampled with nonzero scales, then break the equalities a zero scale
    // demands.
    const Case cases[] = {
        {"configuration first", [](auto& p) { p.config.thin = 0; p.groups = 0; },
         invalid("finite initial means and positive chains/draws/thin required")},
        {"no groups", [](auto& p) { p.groups = 0; }, dims},
        {"no time", [](auto& p) { p.time_count = 0; }, dims},
        {"config.chains differs", [](auto& p) { p.config.chains = 3; }, dims},
        {"an evaluation count short", [](auto& p) { p.likelihood_evaluations.pop_back(); }, dims},
        {"F + 1 unrepresentable", [](auto& p) { p.features = std::numeric_limits<std::uint64_t>::max(); }, dims},
        {"size before draws", [](auto& p) { p.time_count = 3'000'000; p.chains[0].clear(); },
         invalid("dynamic GLM would materialize 72000000 values, above the safety limit of 25 million; reduce "
                 "whichever of its dimensions is large (chains, draws, series length, forecast horizon, or the "
                 "model's state, component or group size)")},
        {"a draw short", [](auto& p) { p.chains[1].pop_back(); }, count},
        {"draw count before shapes", [](auto& p) { p.chains[0][0].states.clear(); p.chains[1].pop_back(); }, count},
        {"a component missing", [](auto& p) { p.chains[1][2].states.pop_back(); }, components},
        {"population too long", [](auto& p) { p.chains[0][1].population_coefficients[1].push_back(0.0); }, population},
        {"population NaN", [](auto& p) { p.chains[0][1].population_coefficients[0][1] = kNaN; }, population},
        {"a group missing", [](auto& p) { p.chains[0][0].coefficients[1].pop_back(); }, population},
        {"group coefficient inf", [](auto& p) { p.chains[1][0].coefficients[0][1][0] = 1e308 * 10; }, group},
        {"state path short", [](auto& p) { p.chains[1][0].states[1][0].pop_back(); }, group},
        {"earlier draw first", [](auto& p) { p.chains[0][2].states[1][0][0] = kNaN; p.chains[1][0].states.clear(); }, group},
        {"group coefficients under group_sd 0", [](auto& p) { p.config.group_sd = 0.0; },
         invalid("zero group_sd requires group coefficients to equal population coefficients")},
        {"states under zero process scales", [](auto& p) { p.config.process_sd = p.config.shared_process_sd = 0.0; },
         invalid("zero process scales require identically zero states")},
        {"paths under process_sd 0", [](auto& p) { p.config.process_sd = 0.0; p.config.shared_process_sd = 0.1; },
         invalid("zero group process_sd requires identical shared state paths across groups")},
    };
    for (const auto& c : cases) {
        // Each case edits its own copy, so the fitted posterior stays valid for the next case.
        DynamicGlmPosterior p = *fitted;
        c.edit(p);
        EXPECT_EQ(failure(p.validate()), c.expected) << c.what;
    }
}

TEST(DynamicGlmPosterior, ZeroScalesFitToExactEqualities) {
    const std::vector<double> y{1.5, 0.0, 2.0, 0.3, kNaN, 4.0};
    // group_sd and process_sd are zero in both runs. The shared scale is either zero too or 0.4.
    for (const double shared : {0.0, 0.4}) {
        auto config = small_config(Family::HurdleLogNormal);
        config.group_sd = 0.0;
        config.process_sd = 0.0;
        config.shared_process_sd = shared;
        const auto posterior = fit_dynamic_glm(Panel{y, 3, 2}, std::nullopt, std::nullopt, config);
        ASSERT_TRUE(posterior.has_value()) << posterior.error().message();
        const auto& d = posterior->chains[1].back();
        for (std::size_t c = 0; c < 2; ++c)
            for (std::size_t g = 0; g < 3; ++g) {
                // The sampler's output must meet the zero-scale equalities exactly, as the
                // posterior's own checks require.
                EXPECT_EQ(d.coefficients[c][g], d.population_coefficients[c]);
                EXPECT_EQ(d.states[c][g], d.states[c][0]);
            }
        // A state is exactly zero only when the shared scale is also zero. At 0.4 the shared walk
        // moves it away from zero.
        EXPECT_EQ(d.states[0][0][1] == 0.0, shared == 0.0);
    }
}

}  // namespace
