// Hurdle log-normal model: configuration, fit and forecast checks in order; the exact
// occurrence posterior of the Gibbs road and the capped priors of the prior-only road;
// the bounded capped draw and the initial variance; the log density against SciPy;
// the forecast's streams and families; thread independence; allocation-free sweeps.
#include <gtest/gtest.h>

#include <boost/math/special_functions/beta.hpp>
#include <boost/math/special_functions/erf.hpp>
#include <boost/math/special_functions/gamma.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "allocation_counter.hpp"
#include "base/seeding.hpp"
#include "conjugate/hurdle.hpp"
#include "support/arena.hpp"
#include "support/reference.hpp"

namespace {

using namespace vornak;
using namespace vornak::hurdle;
using Kind = BayesianForecastError::Kind;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The tag is built from an explicit 8-byte view. The fit combines the config seed with this tag
// through chain_seed to get each chain's generator, and the stream replays below rebuild those
// generators the same way.
const std::uint64_t kFitTag = seeding::tag(std::string_view("HURDFIT\x01", 8));

// Every field passes validation, and the replays below restate these numbers by hand. W has an
// inverse-gamma(3, 0.2) prior capped at 5 and V has inverse-gamma(3, 0.5) capped at 10. Occurrence
// is Beta(2, 3), with m0 = 1 and C0 = 4. There are 2 chains, each keeping 20 draws after 10 warmup
// sweeps.
HurdleLogNormalConfig base_config() {
    HurdleLogNormalConfig c;
    c.process_variance_prior = {3.0, 0.2};
    c.observation_variance_prior = {3.0, 0.5};
    c.occurrence_alpha = 2.0;
    c.occurrence_beta = 3.0;
    c.initial_log_level = 1.0;
    c.initial_variance = 4.0;
    c.process_variance_upper = 5.0;
    c.observation_variance_upper = 10.0;
    c.chains = 2;
    c.draws = 20;
    c.warmup = 10;
    c.thin = 1;
    c.seed = 42;
    return c;
}

// Payments with zeros and gaps: n = 12, j = 10, k = 6.
const std::vector<double> kSeries = {0.0, 3.2, kNaN, 2.5, 0.0, -0.0, 4.1, 3.8, kNaN, 0.0, 2.9, 5.0};

// This is the shared tail of every size-limit message; each expected text prepends what would be
// materialized and the value count.
const std::string kLimitTail =
    " values, above the safety limit of 25 million; reduce whichever of its dimensions is large (chains, draws, "
    "series length, forecast horizon, or the model's state, component or group size)";

// ---------------------------------------------------------------- configuration and fit checks

TEST(HurdleConfig, ChecksInOrder) {
    // Each edit breaks the field under test and also a field checked later, so only the first
    // message may come back. The first case sets alpha to 0 and beta to NaN and expects only the
    // alpha message, which shows alpha is checked before beta.
    struct Case { void (*edit)(HurdleLogNormalConfig&); std::string message; };
    const Case cases[] = {
        {[](auto& c) { c.occurrence_alpha = 0; c.occurrence_beta = kNaN; }, "occurrence alpha must be finite and positive"},
        {[](auto& c) { c.occurrence_beta = kInf; c.initial_variance = 0; }, "occurrence beta must be finite and positive"},
        {[](auto& c) { c.initial_variance = -0.0; c.process_variance_upper = 0; }, "initial variance must be finite and positive"},
        {[](auto& c) { c.process_variance_upper = kNaN; c.observation_variance_upper = -1; },
         "process variance upper bound must be finite and positive"},
        {[](auto& c) { c.observation_variance_upper = kInf; c.initial_log_level = kNaN; },
         "observation variance upper bound must be finite and positive"},
        {[](auto& c) { c.initial_log_level = -kInf; c.occurrence_alpha = 1e308; c.occurrence_beta = 1e308; },
         "initial log level must be finite"},
        {[](auto& c) { c.occurrence_alpha = 1e308; c.occurrence_beta = 1e308; c.process_variance_prior.shape = 0; },
         "occurrence prior shape sum must be finite"},
        {[](auto& c) { c.process_variance_prior.shape = 0; c.observation_variance_prior.scale = 0; },
         "inverse-gamma shape must be finite and strictly positive"},
        {[](auto& c) { c.observation_variance_prior.scale = kInf; c.chains = 0; },
         "inverse-gamma scale must be finite and strictly positive"},
        {[](auto& c) { c.chains = 0; }, "number of chains must be positive"},
        {[](auto& c) { c.thin = 0; }, "thinning must be positive"},
        {[](auto& c) { c.chains = 5; c.draws = 1'250'001; }, "hurdle posterior would materialize 25000020" + kLimitTail},
    };
    // For each case, schedule, validate and fit must all report the identical error, so the three
    // entry points share one ordering of checks.
    for (const auto& c : cases) {
        auto config = base_config();
        c.edit(config);
        const auto plan = config.schedule();
        ASSERT_FALSE(plan.has_value()) << c.message;
        EXPECT_EQ(plan.error(), BayesianForecastError::invalid_configuration(c.message));
        EXPECT_EQ(config.validate().error(), plan.error());
        // The data {-1.0} is itself invalid, so getting the configuration error back shows the
        // data check never ran.
        const auto fit = fit_hurdle_lognormal(std::vector<double>{-1.0}, config);
        EXPECT_EQ(fit.error(), plan.error()) << "the configuration is checked before the data";
    }
    // 5 chains times 1,250,000 draws times 4 parameters is exactly 25,000,000, which is accepted.
    // The case above has one draw more, giving 25,000,020, and fails, so the limit is inclusive.
    auto at_limit = base_config();
    at_limit.chains = 5;
    at_limit.draws = 1'250'000;
    EXPECT_TRUE(at_limit.validate().has_value());
}

TEST(HurdleFit, DataChecksInOrder) {
    // Data errors differ in kind (observations, configuration, numerics), so each case states the
    // kind as well as the text.
    struct Case { std::vector<double> y; void (*edit)(HurdleLogNormalConfig&); Kind kind; std::string message; };
    auto none = [](HurdleLogNormalConfig&) {};
    // Order matters: a negative value is reported even with a NaN after it. A NaN gap is allowed
    // but infinity is not, and all-NaN or empty data has nothing observed. The size case expects
    // 25,000,020, which is 20 values for each of the 1,250,001 time points. With alpha and beta at
    // 1e300 their sum, 2e300, is finite, so the configuration passes and only the beta sampler
    // fails.
    const Case cases[] = {
        {{1.0, -0.5, kNaN}, none, Kind::InvalidObservations,
         "hurdle observations must be nonnegative finite values or NaN"},
        {{kNaN, kInf}, none, Kind::InvalidObservations, "hurdle observations must be nonnegative finite values or NaN"},
        {{kNaN, kNaN}, none, Kind::InvalidObservations, "at least one observed amount (including zero) is required"},
        {{}, none, Kind::InvalidObservations, "at least one observed amount (including zero) is required"},
        {std::vector<double>(1'250'001, 0.0), [](auto& c) { c.chains = 2; }, Kind::InvalidConfiguration,
         "hurdle working state would materialize 25000020" + kLimitTail},
        {{1.0, 0.0}, [](auto& c) { c.occurrence_alpha = 1e300; c.occurrence_beta = 1e300; },
         Kind::NumericalFailure, "beta shapes are too extreme to sample"},
    };
    for (const auto& c : cases) {
        auto config = base_config();
        c.edit(config);
        const auto fit = fit_hurdle_lognormal(c.y, config);
        ASSERT_FALSE(fit.has_value()) << c.message;
        EXPECT_EQ(fit.error().kind, c.kind) << c.message;
        EXPECT_EQ(fit.error().text, c.message);
    }
}

// kSeries has positive amounts, so it takes the Gibbs road. Every retained probability must lie in
// [0,1], and W and V must respect their caps of 5 and 10.
TEST(HurdleFit, CountsAndRoads) {
    const auto gibbs = fit_hurdle_lognormal(kSeries, base_config());
    ASSERT_TRUE(gibbs.has_value());
    EXPECT_EQ(gibbs->time_count, 12u);
    EXPECT_EQ(gibbs->observed_count, 10u);
    EXPECT_EQ(gibbs->positive_count, 6u);  // -0.0 is a zero
    ASSERT_EQ(gibbs->chains.size(), 2u);
    for (const auto& chain : gibbs->chains) {
        ASSERT_EQ(chain.size(), 20u);
        for (const auto& d : chain) {
            EXPECT_TRUE(d.payment_probability >= 0.0 && d.payment_probability <= 1.0);
            EXPECT_LE(d.process_variance, 5.0);
            EXPECT_LE(d.observation_variance, 10.0);
        }
    }
    // With no positive amount the prior-only road is taken. The two zeros, -0.0 included, count as
    // observed and the NaN does not, yet each chain still holds the full 20 draws.
    const auto prior_only = fit_hurdle_lognormal(std::vector<double>{0.0, kNaN, -0.0}, base_config());
    ASSERT_TRUE(prior_only.has_value());
    EXPECT_EQ(prior_only->positive_count, 0u);
    EXPECT_EQ(prior_only->observed_count, 2u);
    EXPECT_EQ(prior_only->chains[1].size(), 20u);
}

// ---------------------------------------------------------------- posterior laws

TEST(HurdleFit, GibbsOccurrenceFollowsItsBetaPosterior) {
    // Four chains of 10,000 draws give 40,000 probability draws for the goodness-of-fit test.
    auto config = base_config();
    config.chains = 4;
    config.draws = 10'000;
    const auto fit = fit_hurdle_lognormal(kSeries, config);
    ASSERT_TRUE(fit.has_value());
    std::vector<double> cdf;
    for (const auto& chain : fit->chains)
        for (const auto& d : chain) cdf.push_back(boost::math::ibeta(2.0 + 6, 3.0 + 4, d.payment_probability));
    // A p-value above 1e-3 keeps random failures rare while still catching a wrong posterior.
    EXPECT_GT(vornak_test::ks_p_value(std::move(cdf)), 1e-3);
}

TEST(HurdleFit, PriorOnlyDrawsFollowTheCappedPriors) {
    // Caps inside the bulk, so the truncation shows: W, V ~ inverse-gamma truncated at
    // the caps, l_n ~ N(m0, n W + C0) given W, and p ~ Beta(alpha, beta + j).
    auto config = base_config();
    // The prior means are 0.2/2 = 0.1 for W and 0.5/2 = 0.25 for V. Caps of 0.1 and 0.3 therefore
    // cut into the main mass.
    config.process_variance_upper = 0.1;
    config.observation_variance_upper = 0.3;
    config.chains = 4;
    config.draws = 10'000;
    // This series has n = 5 and three observed zeros, so p should follow Beta(2, 3 + 3) and the
    // level variance is 5W + 4.
    const std::vector<double> y = {0.0, kNaN, 0.0, 0.0, kNaN};
    const auto fit = fit_hurdle_lognormal(y, config);
    ASSERT_TRUE(fit.has_value());
    // For inverse-gamma(a, b), P(X ≤ x) = Q(a, b/x). Dividing by the same value at the cap gives
    // the distribution function of the truncated law.
    auto truncated = [](double shape, double scale, double cap, double x) {
        return boost::math::gamma_q(shape, scale / x) / boost::math::gamma_q(shape, scale / cap);
    };
    std::vector<double> w, v, level, p;
    for (const auto& chain : fit->chains)
        for (const auto& d : chain) {
            w.push_back(truncated(3.0, 0.2, 0.1, d.process_variance));
            v.push_back(truncated(3.0, 0.5, 0.3, d.observation_variance));
            const double z = (d.terminal_log_level - 1.0) / std::sqrt(5.0 * d.process_variance + 4.0);
            // 0.5·erfc(−z/√2) is the standard normal distribution function at z.
            level.push_back(0.5 * boost::math::erfc(-z / std::sqrt(2.0)));
            p.push_back(boost::math::ibeta(2.0, 3.0 + 3, d.payment_probability));
        }
    EXPECT_GT(vornak_test::ks_p_value(std::move(w)), 1e-3);
    EXPECT_GT(vornak_test::ks_p_value(std::move(v)), 1e-3);
    EXPECT_GT(vornak_test::ks_p_value(std::move(level)), 1e-3);
    EXPECT_GT(vornak_test::ks_p_value(std::move(p)), 1e-3);
}

// The prior-only draws are rebuilt variate by variate from each chain's seed. The order per draw
// is W, V, the level normal and then p, since beta(gen) runs after the three statements above.
TEST(HurdleFit, PriorOnlyDrawsReplayTheirStream) {
    auto config = base_config();
    config.draws = 3;
    const std::vector<double> y = {0.0, kNaN, 0.0};
    const auto fit = fit_hurdle_lognormal(y, config);
    ASSERT_TRUE(fit.has_value());
    // Two observed zeros give Beta(2, 3 + 2).
    const auto beta = random::BetaSampler::create(2.0, 3.0 + 2).value();
    for (std::uint64_t c = 0; c < 2; ++c) {
        random::ChaCha8 gen(seeding::chain_seed(42, kFitTag, c));
        for (const auto& d : fit->chains[c]) {
            const double w = inverse_gamma(gen, 3.0, 0.2, 5.0).value();
            const double v = inverse_gamma(gen, 3.0, 0.5, 10.0).value();
            // With n = 3 the terminal level has variance 3W + C0 = 3W + 4 around m0 = 1.
            const double level = 1.0 + random::standard_normal(gen) * std::sqrt(3.0 * w + 4.0);
            EXPECT_EQ(d, (HurdleLogNormalDraw{beta(gen), w, v, level}));
        }
    }
}

// One warmup sweep plus 3 draws thinned by 2 makes 7 sweeps, and sweeps 2, 4 and 6 are kept. The
// test rebuilds the first sweep by hand and checks it takes no p variate, because it is not
// retained.
TEST(HurdleGibbsChain, ReplaysSweepsAndDrawsPOnlyWhenRetained) {
    auto config = base_config();
    config.warmup = 1;
    config.draws = 3;
    config.thin = 2;
    const auto fit = fit_hurdle_lognormal(kSeries, config);
    ASSERT_TRUE(fit.has_value());
    const auto schedule = config.schedule().value();
    // Beta(8, 7) is the occurrence posterior for kSeries: alpha + 6 positives and beta + 4 zeros.
    const auto beta = random::BetaSampler::create(8.0, 7.0).value();
    // Only positive amounts enter the level model, as logs. Zeros and gaps both become NaN.
    std::vector<double> x(kSeries.size(), kNaN);
    for (std::size_t t = 0; t < x.size(); ++t)
        if (kSeries[t] > 0) x[t] = std::log(kSeries[t]);
    for (std::uint64_t c = 0; c < 2; ++c) {
        const std::uint64_t seed = seeding::chain_seed(42, kFitTag, c);
        // Starting values come from a separate stream derived with stream_seed, so they never
        // consume the sweep generator. The copy lets the test replay them.
        random::ChaCha8 start(seeding::stream_seed(seed, seeding::tag("START_PT")));
        random::ChaCha8 start_copy = start;
        random::ChaCha8 gen(seed);
        random::ChaCha8 replay = gen;
        // 6 is the number of finite log amounts in x.
        auto chain = HurdleGibbs::start(x, config, schedule, 6, beta, start).value();

        // The by-hand replay of the first sweep (not retained: no p drawn).
        const double w0 = initial_variance(start_copy, 3.0, 0.2, 5.0).value();
        const double v0 = initial_variance(start_copy, 3.0, 0.5, 10.0).value();
        bayesian_forecast::LocalLevelWorkspace work(x.size());
        // The forward filter and backward sampler starts from m0 = 1 and C0 = 4. work.levels holds
        // n + 1 states, with levels[0] as the initial state.
        ASSERT_TRUE(bayesian_forecast::sample_levels_ffbs_into(x, replay, 1.0, 4.0, w0, v0, work).has_value());
        double s_w = 0.0, s_v = 0.0;
        // Twelve level increments give the W shape 3 + 12/2. The six observed log amounts give the
        // V shape 3 + 6/2.
        for (std::size_t t = 1; t <= x.size(); ++t) s_w += std::pow(work.levels[t] - work.levels[t - 1], 2);
        for (std::size_t t = 0; t < x.size(); ++t)
            if (!std::isnan(x[t])) s_v += std::pow(x[t] - work.levels[t + 1], 2);
        const double w1 = inverse_gamma(replay, 3.0 + 6.0, 0.2 + s_w / 2.0, 5.0).value();
        const double v1 = inverse_gamma(replay, 3.0 + 3.0, 0.5 + s_v / 2.0, 10.0).value();

        std::vector<HurdleLogNormalDraw> kept;
        for (int i = 0; i < 7; ++i) {
            const auto draw = chain.sweep(gen);
            ASSERT_TRUE(draw.has_value());
            if (i == 0) {
                EXPECT_TRUE(std::isnan(draw->payment_probability));
                EXPECT_EQ(draw->process_variance, w1);
                EXPECT_EQ(draw->observation_variance, v1);
                EXPECT_EQ(draw->terminal_log_level, work.levels.back());
                // Copies are compared so neither generator advances. Equal next words mean the
                // chain consumed exactly the levels, W and V, and nothing more.
                random::ChaCha8 after = replay;
                EXPECT_EQ(after.next_u64(), random::ChaCha8(gen).next_u64()) << "the first sweep drew no p";
            }
            if (i == 2 || i == 4 || i == 6) kept.push_back(*draw);
        }
        EXPECT_EQ(fit->chains[c], kept) << "chain " << c;
    }
}

// The first sweep may allocate its workspace, but each of the next 60 sweeps must allocate
// nothing.
TEST(HurdleGibbsChain, SweepsAllocateNothingAfterTheFirst) {
    const auto config = base_config();
    const auto schedule = config.schedule().value();
    const auto beta = random::BetaSampler::create(8.0, 7.0).value();
    std::vector<double> x(400);
    random::ChaCha8 g(1);
    // Every third value is a gap: 134 of the 400 indices 0..399 are multiples of 3. That leaves
    // 266 finite values, the count passed to start.
    for (std::size_t t = 0; t < x.size(); ++t) x[t] = t % 3 == 0 ? kNaN : 1.0 + 0.3 * random::standard_normal(g);
    random::ChaCha8 start(2), gen(3);
    auto chain = HurdleGibbs::start(x, config, schedule, 266, beta, start).value();
    ASSERT_TRUE(chain.sweep(gen).has_value());
    const long before = vornak_test::t_allocations;
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(chain.sweep(gen).has_value());
    EXPECT_EQ(vornak_test::t_allocations - before, 0);
}

// ---------------------------------------------------------------- caps inside the posterior

// 80 amounts of a hurdle series: p = 0.7, W = 0.05, V = 0.3, the log level from 1.
std::vector<double> simulated_amounts() {
    // Each step draws the level increment, then the observation noise, then the occurrence
    // uniform. The amount is computed even when the step ends up zero.
    random::ChaCha8 g(2024);
    std::vector<double> y(80);
    double level = 1.0;
    for (double& v : y) {
        level += std::sqrt(0.05) * random::standard_normal(g);
        const double amount = std::exp(level + std::sqrt(0.3) * random::standard_normal(g));
        v = random::uniform01(g) < 0.7 ? amount : 0.0;
    }
    return y;
}

// W capped at its uncapped posterior median (about 0.036). A chain may start with W at
// its cap and V far below its prior mode; the first level path is then rough, and the
// capped conditional of W keeps about 1e-9 of its mass, so rejection alone gave up at
// the first sweep in 16 of these 40 seeds.
HurdleLogNormalConfig cap_inside_the_posterior(std::uint64_t seed) {
    // A tight W cap with uniform Beta(1, 1) occurrence and a wide V cap; four chains of 20 warmup
    // and 20 kept sweeps.
    HurdleLogNormalConfig c;
    c.process_variance_prior = {2.0, 0.05};
    c.observation_variance_prior = {2.0, 0.3};
    c.occurrence_alpha = 1.0;
    c.occurrence_beta = 1.0;
    c.initial_log_level = 0.0;
    c.initial_variance = 1.0;
    c.process_variance_upper = 0.036;
    c.observation_variance_upper = 4.0;
    c.chains = 4;
    c.draws = 20;
    c.warmup = 20;
    c.thin = 1;
    c.seed = seed;
    return c;
}

// All 40 seeds must finish, and every retained W must respect the 0.036 cap.
TEST(HurdleFit, CapsInsideThePosteriorNeverEndTheFit) {
    const auto y = simulated_amounts();
    for (std::uint64_t seed = 0; seed < 40; ++seed) {
        const auto fit = fit_hurdle_lognormal(y, cap_inside_the_posterior(seed));
        ASSERT_TRUE(fit.has_value()) << "seed " << seed << ": " << fit.error().text;
        for (const auto& chain : fit->chains)
            for (const auto& d : chain) ASSERT_LE(d.process_variance, 0.036);
    }
}

// FNV-1a over the bytes of every draw, chain by chain.
std::uint64_t draw_hash(const HurdleLogNormalPosterior& posterior) {
    // The draws are hashed through their raw bytes, so any change in a variate, its order or its
    // count changes the result.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const auto& chain : posterior.chains)
        for (const auto& d : chain) {
            unsigned char bytes[sizeof d];
            std::memcpy(bytes, &d, sizeof d);
            for (const unsigned char b : bytes) h = (h ^ b) * 0x100000001b3ULL;
        }
    return h;
}

// These hashes pin the exact draws of three runs: the base Gibbs run, a Gibbs run with caps in the
// bulk, and a prior-only run with the same caps.
TEST(HurdleFit, RunsWhoseRejectionSucceedsKeepTheirDraws) {
    // Frozen before the exact fallback existed: a run whose capped draws all succeed by
    // rejection draws exactly what it drew then, caps in the bulk included.
    auto capped = base_config();
    capped.process_variance_upper = 0.1;
    capped.observation_variance_upper = 0.3;
    EXPECT_EQ(draw_hash(fit_hurdle_lognormal(kSeries, base_config()).value()), 0xe783c62bff0725d3ULL);
    EXPECT_EQ(draw_hash(fit_hurdle_lognormal(kSeries, capped).value()), 0x680c6a6a9817f6c9ULL);
    EXPECT_EQ(draw_hash(fit_hurdle_lognormal(std::vector<double>{0.0, kNaN, 0.0, 0.0, kNaN}, capped).value()),
              0x4ebfee1158c44d86ULL);
}

// ---------------------------------------------------------------- capped draws

// Counts the 64-bit words a variate takes from the generator it wraps.
struct CountingGenerator {
    random::ChaCha8 inner;
    // The counter goes up by one per 32-bit request and by two per 64-bit request, so it counts
    // 32-bit units.
    std::uint64_t words = 0;
    std::uint32_t next_u32() { ++words; return inner.next_u32(); }
    std::uint64_t next_u64() { words += 2; return inner.next_u64(); }
};

TEST(HurdleCappedDraw, ExhaustsAfterExactlyOneHundredThousandGammaDraws) {
    // Shape 50, scale 50: the variance sits near 1, and a cap of 1e-3 keeps less of it
    // than a double can hold, so not even the exact draw can place a value under it.
    CountingGenerator gen{random::ChaCha8(7)};
    // This cap also cannot be built as a truncated law (see the refusal below), so no exact
    // fallback follows the rejections.
    const auto v = inverse_gamma(gen, 50.0, 50.0, 1e-3);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error(), BayesianForecastError::numerical_failure(
                             "upper-truncated inverse-gamma rejection exhausted 100000 attempts (shape=50, scale=50, "
                             "upper=0.001); the fixed cap retains too little conditional mass; review the prior cap "
                             "and data scale"));
    // The reference takes 100,000 uncapped gamma draws from the same seed. Equal counts and equal
    // next words show the failed draw used exactly those and nothing else.
    CountingGenerator reference{random::ChaCha8(7)};
    const auto source = forecast_common::inverse_gamma_conditional(50.0, 50.0).value();
    for (int k = 0; k < 100'000; ++k) source.draw(reference);
    EXPECT_EQ(gen.words, reference.words);
    EXPECT_EQ(gen.inner.next_u64(), reference.inner.next_u64());

    // The same cap inside a fit ends it with that message.
    auto config = base_config();
    // With data {0, 0} the fit takes the prior-only road, and the capped W draw there fails with
    // the same rejection message.
    config.process_variance_upper = 1e-12;
    config.process_variance_prior = {50.0, 50.0};
    config.chains = 1;
    const auto fit = fit_hurdle_lognormal(std::vector<double>{0.0, 0.0}, config);
    ASSERT_FALSE(fit.has_value());
    EXPECT_TRUE(fit.error().text.starts_with("upper-truncated inverse-gamma rejection exhausted 100000 attempts"));
}

TEST(HurdleCappedDraw, AfterOneHundredThousandRejectionsDrawsExactlyByInversion) {
    // The cap keeps 7e-10 of the conditional: rejection gives up, then one uniform
    // places the draw by inverting the truncated distribution function.
    CountingGenerator gen{random::ChaCha8(5)};
    const double v = inverse_gamma(gen, 42.0, 7.5, 0.08).value();
    CountingGenerator replay{random::ChaCha8(5)};
    const auto source = forecast_common::inverse_gamma_conditional(42.0, 7.5).value();
    // Each of the 100,000 rejected candidates is the reciprocal of a gamma draw, and every one
    // lands above 0.08.
    for (int k = 0; k < 100'000; ++k) ASSERT_GT(1.0 / source.draw(replay), 0.08);
    const auto truncated = TruncatedInverseGamma::create(42.0, 7.5, 0.08).value();
    // After the rejections, exactly one open uniform goes through the truncated quantile function.
    // Equal word counts show nothing else is drawn.
    EXPECT_EQ(v, truncated.quantile(random::open_uniform(replay)));
    EXPECT_EQ(gen.words, replay.words);
    EXPECT_LE(v, 0.08);
}

TEST(HurdleCappedDraw, TruncatedQuantilesMatchScipy) {
    // Columns: shape, scale, cap, retained mass, probability, expected quantile. The 48 rows are 8
    // parameter sets at 6 probabilities each.
    const auto rows = vornak_test::read_csv_fixture("hurdle_truncated_invgamma.csv");
    EXPECT_EQ(rows.size(), 8u * 6);
    for (const auto& r : rows) {
        const auto truncated = TruncatedInverseGamma::create(r[0], r[1], r[2]);
        ASSERT_TRUE(truncated.has_value()) << r[0] << " " << r[1] << " " << r[2];
        // Relative tolerances are used: 1e-12 for the mass and 1e-13 for the quantile.
        EXPECT_NEAR(truncated->retained_mass(), r[3], 1e-12 * r[3]) << r[0] << " " << r[1] << " " << r[2];
        EXPECT_NEAR(truncated->quantile(r[4]), r[5], 1e-13 * r[5]) << r[0] << " " << r[1] << " " << r[2] << " " << r[4];
    }
    // No double can carry a mass below the smallest normal one, nor one of invalid arguments.
    EXPECT_FALSE(TruncatedInverseGamma::create(50.0, 50.0, 1e-3).has_value());
    // A zero cap and a NaN shape are refused at creation.
    EXPECT_FALSE(TruncatedInverseGamma::create(3.0, 0.2, 0.0).has_value());
    EXPECT_FALSE(TruncatedInverseGamma::create(kNaN, 0.2, 0.1).has_value());
}

TEST(HurdleCappedDraw, TightCapDrawsFollowTheTruncatedLaw) {
    // The cap keeps 1e-5 of the mass: about a third of the draws come from the exact
    // fallback, the rest from rejection; together they must be the truncated law.
    const double shape = 20.0, scale = 2.0;
    // The cap is chosen so that the retained mass Q(20, 2/0.0444) falls between 1e-6 and 1e-4; the
    // assertion guards that choice.
    const double cap = 0.0444;
    const double mass = boost::math::gamma_q(shape, scale / cap);
    ASSERT_TRUE(mass > 1e-6 && mass < 1e-4) << mass;
    random::ChaCha8 gen(31);
    std::vector<double> cdf;
    for (int i = 0; i < 300; ++i) {
        const double w = inverse_gamma(gen, shape, scale, cap).value();
        ASSERT_LE(w, cap);
        // Dividing by the retained mass turns the truncated distribution function into a uniform
        // value for the test.
        cdf.push_back(boost::math::gamma_q(shape, scale / w) / mass);
    }
    EXPECT_GT(vornak_test::ks_p_value(std::move(cdf)), 1e-3);
}

TEST(HurdleCappedDraw, Failures) {
    struct Case { double shape, scale, upper; std::string message; };
    // Cap checks come before shape checks: 0 and infinity are refused first. A scale of 1e-320 is
    // subnormal, and its reciprocal, 1e320, overflows past the largest double.
    const Case cases[] = {
        {1.0, 1.0, 0.0, "invalid upper-truncated inverse-gamma conditional"},
        {1.0, 1.0, kInf, "invalid upper-truncated inverse-gamma conditional"},
        {-1.0, 1.0, 1.0, "invalid inverse-gamma conditional (shape=-1, scale=1)"},
        {1.0, 1e-320, 1.0, "inverse-gamma reciprocal scale is unrepresentable"},
    };
    for (const auto& c : cases) {
        random::ChaCha8 gen(1);
        const auto v = inverse_gamma(gen, c.shape, c.scale, c.upper);
        ASSERT_FALSE(v.has_value()) << c.message;
        EXPECT_EQ(v.error(), BayesianForecastError::numerical_failure(c.message));
    }
}

TEST(HurdleCappedDraw, InitialVarianceStaysUnderItsCap) {
    struct Case { double shape, scale, upper; };
    const Case cases[] = {{3.0, 0.2, 5.0}, {1.0, 100.0, 0.5}, {0.5, 1e300, 1e-300}, {2.0, 1e-300, 1e300}, {1e-3, 5.0, 2.0}};
    for (const auto& c : cases) {
        random::ChaCha8 gen(12);
        // The centre is the prior mode scale/(shape + 1), but never above half the cap. For (3,
        // 0.2, 5) the mode is 0.05, below 2.5. For (0.5, 1e300, 1e-300) the mode is about 6.7e299,
        // so the centre becomes 5e-301.
        const double centre = std::fmin(c.scale / (c.shape + 1.0), c.upper / 2.0);
        EXPECT_LE(centre, c.upper / 2.0);
        for (int i = 0; i < 2000; ++i) {
            random::ChaCha8 copy = gen;
            const double v = initial_variance(gen, c.shape, c.scale, c.upper).value();
            EXPECT_GT(v, 0.0);
            ASSERT_LE(v, c.upper) << c.shape << " " << c.scale << " " << c.upper;
            // The copy replays the single start offset. A non-finite or zero product falls back to
            // the centre, and the result is clamped to the cap.
            const double raw = centre * std::exp(forecast_common::uniform_start_offset(copy));
            EXPECT_EQ(v, std::fmin(std::isfinite(raw) && raw > 0 ? raw : centre, c.upper));
        }
    }
}

// ---------------------------------------------------------------- log density

TEST(HurdleLogDensity, MatchesScipyOnAGrid) {
    const auto rows = vornak_test::read_csv_fixture("hurdle_logp.csv");
    // Columns: y, probability, log level, log variance, expected log density. The grid has 7·4·3·3
    // = 252 rows.
    EXPECT_EQ(rows.size(), 7u * 4 * 3 * 3);
    for (const auto& v : rows)
        EXPECT_NEAR(hurdle_lognormal_logp(v[0], v[1], v[2], v[3]).value(), v[4], 1e-13 * std::fabs(v[4]))
            << v[0] << " " << v[1] << " " << v[2] << " " << v[3];
}

TEST(HurdleLogDensity, EdgesAndRefusals) {
    // A zero amount depends only on p: log(1 − 0.3), even with extreme level and variance. A zero
    // with p = 0 gives log 1 = 0. A zero with p = 1 gives −∞, and so does a positive amount with p
    // = 0.
    EXPECT_EQ(hurdle_lognormal_logp(0.0, 0.3, 1e300, 1e-300).value(), std::log1p(-0.3));
    EXPECT_EQ(hurdle_lognormal_logp(-0.0, 0.0, 0.0, 1.0).value(), 0.0);
    EXPECT_EQ(hurdle_lognormal_logp(0.0, 1.0, 0.0, 1.0).value(), -kInf);
    EXPECT_EQ(hurdle_lognormal_logp(2.0, 0.0, 0.0, 1.0).value(), -kInf);
    const std::string refusal =
        "hurdle density needs nonnegative finite y, probability in [0,1], finite log level and positive log variance";
    // The last row shows p is checked even when y is zero.
    const double bad[][4] = {{-1.0, 0.5, 0.0, 1.0}, {kInf, 0.5, 0.0, 1.0}, {kNaN, 0.5, 0.0, 1.0},
                             {1.0, 1.5, 0.0, 1.0},  {1.0, kNaN, 0.0, 1.0}, {1.0, 0.5, kInf, 1.0},
                             {1.0, 0.5, 0.0, 0.0},  {1.0, 0.5, 0.0, kInf}, {0.0, -0.1, 0.0, 1.0}};
    for (const auto& b : bad) {
        const auto r = hurdle_lognormal_logp(b[0], b[1], b[2], b[3]);
        ASSERT_FALSE(r.has_value()) << b[0] << " " << b[1] << " " << b[2] << " " << b[3];
        EXPECT_EQ(r.error(), BayesianForecastError::invalid_configuration(refusal));
    }
}

// ---------------------------------------------------------------- forecast

HurdleLogNormalPosterior posterior_of(std::vector<std::size_t> lengths, HurdleLogNormalDraw d = {0.4, 0.05, 0.2, 1.0}) {
    // Each chain holds n copies of one draw. The default is p = 0.4, W = 0.05, V = 0.2 and
    // terminal level 1.
    HurdleLogNormalPosterior posterior;
    for (const std::size_t n : lengths) posterior.chains.emplace_back(n, d);
    return posterior;
}

TEST(HurdleForecast, ChecksInOrder) {
    struct Case { HurdleLogNormalPosterior posterior; std::uint64_t horizon; Kind kind; std::string message; };
    const std::string pre = "positive horizon and nonempty equal-length posterior chains required";
    // A zero horizon, no chains, empty chains and unequal lengths are all refused alike. The size
    // case has 2 chains × 1000 draws × 4167 steps = 8,334,000 values, and 3 path sets make
    // 25,002,000. A level of ±800 makes exp overflow to infinity or underflow to zero.
    const Case cases[] = {
        {posterior_of({2}), 0, Kind::InvalidConfiguration, pre},
        {posterior_of({}), 3, Kind::InvalidConfiguration, pre},
        {posterior_of({0, 0}), 3, Kind::InvalidConfiguration, pre},
        {posterior_of({3, 2}), 3, Kind::InvalidConfiguration, pre},
        {posterior_of({1000, 1000}), 4167, Kind::InvalidConfiguration, "hurdle forecast would materialize 25002000" + kLimitTail},
        {posterior_of({2}, {1.5, 0.05, 0.2, 1.0}), 3, Kind::InvalidConfiguration, "invalid hurdle posterior draw"},
        {posterior_of({2}, {kNaN, 0.05, 0.2, 1.0}), 3, Kind::InvalidConfiguration, "invalid hurdle posterior draw"},
        {posterior_of({2}, {0.5, 0.0, 0.2, 1.0}), 3, Kind::InvalidConfiguration, "invalid hurdle posterior draw"},
        {posterior_of({2}, {0.5, 0.05, kInf, 1.0}), 3, Kind::InvalidConfiguration, "invalid hurdle posterior draw"},
        {posterior_of({2}, {0.5, 0.05, 0.2, kNaN}), 3, Kind::InvalidConfiguration, "invalid hurdle posterior draw"},
        {posterior_of({2}, {0.5, 0.05, 0.2, 800.0}), 3, Kind::NumericalFailure,
         "lognormal forecast overflowed or underflowed; inspect log-scale priors"},
        {posterior_of({2}, {0.5, 0.05, 0.2, -800.0}), 3, Kind::NumericalFailure,
         "lognormal forecast overflowed or underflowed; inspect log-scale priors"},
    };
    for (const auto& c : cases) {
        const auto f = c.posterior.forecast(c.horizon, 1);
        ASSERT_FALSE(f.has_value()) << c.message;
        EXPECT_EQ(f.error().kind, c.kind) << c.message;
        EXPECT_EQ(f.error().text, c.message);
    }
}

// Each forecast step is rebuilt from the seed derived with a different tag. The variates come in
// order: the level normal, the amount normal, then a uniform. The uniform is drawn whether or not
// the step pays.
TEST(HurdleForecast, StepsReplayTheirVariatesAndZeroOnlyTheObservation) {
    const auto posterior = posterior_of({3, 3}, {0.5, 0.05, 0.2, 1.0});
    const std::size_t h = 6;
    const auto f = posterior.forecast(h, 13);
    ASSERT_TRUE(f.has_value());
    int zeros = 0;
    for (std::size_t c = 0; c < 2; ++c) {
        random::ChaCha8 gen(seeding::chain_seed(13, seeding::tag(std::string_view("HURDPRE\x01", 8)), c));
        for (std::size_t d = 0; d < 3; ++d) {
            double level = 1.0;
            for (std::size_t s = 0; s < h; ++s) {
                level = level + std::sqrt(0.05) * random::standard_normal(gen);
                // The positive mean is exp(level + V/2), and V/2 = 0.1 here. The expected value
                // scales that mean by p = 0.5.
                const double mean = std::exp(level + 0.1);
                const double amount = std::exp(level + std::sqrt(0.2) * random::standard_normal(gen));
                // The top 53 bits of a 64-bit word, scaled by 2^-53, give a uniform in [0, 1). The
                // amount is kept when the uniform is below p.
                const double u = static_cast<double>(gen.next_u64() >> 11) * 0x1.0p-53;
                EXPECT_EQ(f->positive_mean_paths[c][d][s], mean);
                EXPECT_EQ(f->expected_value_paths[c][d][s], 0.5 * mean);
                EXPECT_EQ(f->observation_paths[c][d][s], u < 0.5 ? amount : 0.0);
                // A zero observation leaves both mean paths positive, so only the observation path
                // is zeroed.
                if (f->observation_paths[c][d][s] == 0.0) {
                    ++zeros;
                    EXPECT_GT(f->positive_mean_paths[c][d][s], 0.0);
                    EXPECT_GT(f->expected_value_paths[c][d][s], 0.0);
                }
            }
        }
    }
    EXPECT_GT(zeros, 0);
    // The summary helpers must match the shared path reductions applied to the expected-value
    // paths.
    EXPECT_EQ(f->expected_value_means().value(), forecast_common::path_means(f->expected_value_paths).value());
    const double ps[] = {0.1, 0.9};
    EXPECT_EQ(f->expected_value_quantiles(ps).value(),
              forecast_common::path_quantiles(f->expected_value_paths, ps).value());
}

TEST(HurdleFit, SameSeedSameBitsOnAnyThreadCount) {
    auto config = base_config();
    config.chains = 5;
    // Both roads are checked: Gibbs on kSeries and prior-only on the all-zero series.
    for (const auto& y : {kSeries, std::vector<double>{0.0, kNaN, 0.0}}) {
        const auto one = vornak_test::in_arena(1, [&] { return fit_hurdle_lognormal(y, config); });
        const auto many = vornak_test::in_arena(8, [&] { return fit_hurdle_lognormal(y, config); });
        ASSERT_TRUE(one.has_value() && many.has_value());
        // The same bits on 1 and 8 threads show each chain depends only on its own seed. The
        // chains also differ from each other, so the seeds are distinct per chain.
        EXPECT_EQ(one->chains, many->chains);
        EXPECT_NE(one->chains[0], one->chains[1]);
        const auto f1 = vornak_test::in_arena(1, [&] { return one->forecast(4, 3); });
        const auto f8 = vornak_test::in_arena(8, [&] { return many->forecast(4, 3); });
        ASSERT_TRUE(f1.has_value() && f8.has_value());
        EXPECT_EQ(f1->observation_paths, f8->observation_paths);
        EXPECT_EQ(f1->expected_value_paths, f8->expected_value_paths);
    }
}

TEST(HurdlePosterior, ParametersAndDiagnostics) {
    const auto fit = fit_hurdle_lognormal(kSeries, base_config());
    ASSERT_TRUE(fit.has_value());
    // Names and the values in each sample follow one order: probability, W, V, terminal level.
    const auto& names = HurdleLogNormalPosterior::parameter_names();
    EXPECT_EQ(names[0], "payment_probability");
    EXPECT_EQ(names[3], "terminal_log_level");
    const auto samples = fit->parameter_samples();
    const auto& d = fit->chains[1][7];
    EXPECT_EQ(samples[1][7], (std::vector<double>{d.payment_probability, d.process_variance, d.observation_variance,
                                                   d.terminal_log_level}));
    // Diagnostics report one entry per parameter, carrying the same names in the same order.
    const auto report = fit->diagnostics();
    ASSERT_EQ(report.params.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(report.params[i].name, names[i]);
}

}  // namespace
