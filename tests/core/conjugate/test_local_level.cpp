// Local level model: the fit's and forecast's check orders and messages, the filter and
// backward sampler against an independent Kalman smoother, the exact posterior of the
// terminal level with nearly fixed variances, reproducibility across thread counts,
// and a Gibbs sweep that allocates nothing.
#include <gtest/gtest.h>

#include <boost/math/special_functions/erf.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "allocation_counter.hpp"
#include "base/json.hpp"
#include "base/seeding.hpp"
#include "conjugate/bayesian_forecast.hpp"
#include "forecast/common.hpp"
#include "support/arena.hpp"
#include "support/reference.hpp"

namespace {

using namespace vornak;
using vornak_test::member;
using vornak_test::numbers;
using namespace vornak::bayesian_forecast;
using Error = BayesianForecastError;
using Kind = BayesianForecastError::Kind;

constexpr double kInf = std::numeric_limits<double>::infinity();
// NaN marks a gap in a series, which the fit and filter skip; infinity is refused as an
// observation, so the two constants test different paths.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------- reference cases

struct Reference {
    // Inputs of one fixture case: observations, then initial mean and variance, process variance
    // and observation variance.
    std::vector<double> y;
    double m0, c0, w, v;
    // Each vector has one more entry than the series, entry 0 being the prior before any
    // observation; the filter test checks this size.
    std::vector<double> filtered_means, filtered_variances, smoothed_means, smoothed_variances;
};

// Reads every case under "local_level" in the JSON fixture; the braced initialiser must list
// members in the struct's declaration order.
std::vector<Reference> references() {
    std::vector<Reference> out;
    const json::Value document = vornak_test::read_json_fixture("local_level_reference.json");
    for (const auto& c : member(document, "local_level").items)
        out.push_back({numbers(member(c, "observations")), member(c, "initial_mean").number,
                       member(c, "initial_variance").number, member(c, "process_variance").number,
                       member(c, "observation_variance").number, numbers(member(c, "filtered_means")),
                       numbers(member(c, "filtered_variances")), numbers(member(c, "smoothed_means")),
                       numbers(member(c, "smoothed_variances"))});
    return out;
}

// Both variance priors are {shape, scale} = {2, 1}. Two chains of 20 kept draws give the 40 draws
// the diagnostics test averages over, and seed 42 is the base seed the chain replay test derives
// its chain seeds from.
LocalLevelConfig base_config() {
    LocalLevelConfig c;
    c.process_variance_prior = {2.0, 1.0};
    c.observation_variance_prior = {2.0, 1.0};
    c.initial_mean = 0.0;
    c.initial_variance = 10.0;
    c.chains = 2;
    c.warmup = 10;
    c.draws = 20;
    c.thinning = 1;
    c.seed = 42;
    return c;
}

// Ten steps with three gaps, so seven observed values; the Gibbs tests pass 7 as the observation
// count.
const std::vector<double> kSeries = {1.0, kNaN, 1.4, 0.9, 2.2, kNaN, 2.5, 3.1, 2.8, kNaN};

// ---------------------------------------------------------------- fit checks

TEST(LocalLevelFit, ChecksInOrder) {
    struct Case {
        const char* what;
        void (*edit)(LocalLevelConfig&);
        std::vector<double> y;
        Kind kind;
        std::string message;
    };
    const std::vector<double> ok = kSeries;
    const std::vector<double> with_inf = {1.0, kInf, 2.0};
    // Each case breaks its target check and also a later one, so the expected message proves which
    // check runs first. For example, a NaN mean with zero variance must report the mean, and zero
    // draws with an infinite observation must report the schedule.
    const Case cases[] = {
        {"initial mean", [](LocalLevelConfig& c) { c.initial_mean = kNaN; c.initial_variance = 0.0; }, ok,
         Kind::InvalidConfiguration, "initial mean must be finite"},
        {"initial variance", [](LocalLevelConfig& c) { c.initial_variance = -0.0; c.process_variance_prior.shape = 0; },
         ok, Kind::InvalidConfiguration, "initial variance must be finite and strictly positive"},
        {"process shape first", [](LocalLevelConfig& c) { c.process_variance_prior = {kInf, -1.0}; }, ok,
         Kind::InvalidConfiguration, "process-variance prior shape must be finite and strictly positive"},
        {"process scale", [](LocalLevelConfig& c) { c.process_variance_prior.scale = 0.0; c.observation_variance_prior.shape = 0; },
         ok, Kind::InvalidConfiguration, "process-variance prior scale must be finite and strictly positive"},
        {"observation shape", [](LocalLevelConfig& c) { c.observation_variance_prior.shape = kNaN; c.chains = 0; }, ok,
         Kind::InvalidConfiguration, "observation-variance prior shape must be finite and strictly positive"},
        {"observation scale", [](LocalLevelConfig& c) { c.observation_variance_prior.scale = -2.0; }, ok,
         Kind::InvalidConfiguration, "observation-variance prior scale must be finite and strictly positive"},
        {"schedule before infinity", [](LocalLevelConfig& c) { c.draws = 0; }, with_inf, Kind::InvalidConfiguration,
         "number of posterior draws must be positive"},
        {"infinite observation", [](LocalLevelConfig&) {}, with_inf, Kind::InvalidObservations,
         "observations may be finite or NaN, but not infinite"},
        {"one finite value", [](LocalLevelConfig&) {}, {kNaN, 3.0, kNaN}, Kind::InvalidObservations,
         "a local-level fit needs at least 2 finite observations, one per inferred variance (2); got 1"},
        {"retained draws", [](LocalLevelConfig& c) { c.chains = 5; c.draws = 1'666'667; }, ok, Kind::InvalidConfiguration,
         "local-level fit would materialize 25000005 values, above the safety limit of 25 million; reduce whichever "
         "of its dimensions is large (chains, draws, series length, forecast horizon, or the model's state, "
         "component or group size)"},
    };
    // Every case starts from the base configuration, so only its own edit and series differ.
    for (const auto& c : cases) {
        auto config = base_config();
        c.edit(config);
        const auto fit = fit_bayesian_local_level(c.y, config);
        ASSERT_FALSE(fit.has_value()) << c.what;
        EXPECT_EQ(fit.error().kind, c.kind) << c.what;
        EXPECT_EQ(fit.error().text, c.message) << c.what;
    }
}

TEST(LocalLevelFit, WorkingSizeBoundary) {
    // 3 (n + 1) <= 25,000,000 holds up to n = 8,333,332. A long series of gaps with
    // two values fits cheaply enough to show the boundary passes.
    auto config = base_config();
    config.chains = 1;
    config.warmup = 0;
    config.draws = 1;
    // The two finite values meet the two-observation minimum; the rest are gaps, which keep the
    // fit itself cheap.
    std::vector<double> y(8'333'332, kNaN);
    y[0] = 1.0;
    y[1] = 2.0;
    EXPECT_TRUE(fit_bayesian_local_level(y, config).has_value());
    // Length 8,333,333 gives 3 × 8,333,334 = 25,000,002, just over the limit.
    y.push_back(kNaN);
    const auto refused = fit_bayesian_local_level(y, config);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, Kind::InvalidConfiguration);
    // Only the prefix is compared; the full advice tail is checked in the ordered-checks test.
    EXPECT_TRUE(refused.error().text.starts_with(
        "local-level fit would materialize 25000002 values, above the safety limit of 25 million;"))
        << refused.error().text;
}

// ---------------------------------------------------------------- filter and sampler

TEST(LocalLevelFilter, MatchesTheReferenceKalmanFilter) {
    // The reference filter is computed independently and stored in the fixture.
    for (const auto& r : references()) {
        const auto f = filter_local_level(r.y, r.m0, r.c0, r.w, r.v);
        ASSERT_TRUE(f.has_value());
        ASSERT_EQ(f->means.size(), r.y.size() + 1);
        for (std::size_t t = 0; t <= r.y.size(); ++t) {
            // Relative tolerance of 1e-12, with the scale floored at 1 so that means near zero are
            // held to an absolute 1e-12.
            EXPECT_NEAR(f->means[t], r.filtered_means[t], 1e-12 * std::max(1.0, std::fabs(r.filtered_means[t]))) << t;
            EXPECT_NEAR(f->variances[t], r.filtered_variances[t], 1e-12 * r.filtered_variances[t]) << t;
        }
    }
}

// Arguments run (y, m0, c0, w, v). The first four cases each break a later parameter as well,
// which shows the order: process variance, observation variance, initial variance, then initial
// level.
TEST(LocalLevelFilter, Failures) {
    const std::vector<double> y = {1.0, 2.0};
    struct Case { std::vector<double> y; double m0, c0, w, v; std::string message; };
    // The last three inputs are finite but overflow inside the recursion. 1e308 + 1e308 makes the
    // predicted variance infinite. 1e308 + 1e308 as innovation variance does the same. y − m =
    // 1e308 − (−1e308) overflows the first filtered level.
    const Case cases[] = {
        {y, kNaN, 0.0, 0.0, 1.0, "process variance must be finite and strictly positive"},
        {y, kNaN, 0.0, 1.0, kInf, "observation variance must be finite and strictly positive"},
        {y, kNaN, -1.0, 1.0, 1.0, "initial state variance must be finite and strictly positive"},
        {y, kInf, 1.0, 1.0, 1.0, "initial level must be finite"},
        {y, 0.0, 1e308, 1e308, 1.0, "predicted state variance must be finite and strictly positive"},
        {y, 0.0, 1e308, 1.0, 1e308, "innovation variance must be finite and strictly positive"},
        {{1e308, -1e308}, -1e308, 1.0, 1.0, 1e-300, "filtered level at time 0 is not finite"},
    };
    for (const auto& c : cases) {
        const auto f = filter_local_level(c.y, c.m0, c.c0, c.w, c.v);
        ASSERT_FALSE(f.has_value()) << c.message;
        // Whole errors are compared, so the kind must be NumericalFailure as well as the text
        // matching.
        EXPECT_EQ(f.error(), Error::numerical_failure(c.message));
    }
}

// The Monte Carlo checks use 20,000 backward-sampled paths per fixture case against the smoothed
// means and variances.
TEST(LocalLevelFfbs, LevelPathsFollowTheSmoothingDistribution) {
    constexpr int paths = 20'000;
    for (const auto& r : references()) {
        const std::size_t n1 = r.y.size() + 1;
        std::vector<double> sum(n1, 0.0), sum_sq(n1, 0.0);
        random::ChaCha8 gen(77);
        // One workspace is reused for all paths; its levels hold n + 1 values, entry 0 being the
        // initial level.
        LocalLevelWorkspace work(r.y.size());
        for (int k = 0; k < paths; ++k) {
            ASSERT_TRUE(sample_levels_ffbs_into(r.y, gen, r.m0, r.c0, r.w, r.v, work).has_value());
            for (std::size_t t = 0; t < n1; ++t) {
                const double d = work.levels[t] - r.smoothed_means[t];
                sum[t] += d;
                sum_sq[t] += d * d;
            }
        }
        for (std::size_t t = 0; t < n1; ++t) {
            const double var = r.smoothed_variances[t];
            const double mean_dev = sum[t] / paths;
            // z-score of the mean deviation, kept under 5 standard errors.
            EXPECT_LT(std::fabs(mean_dev) / std::sqrt(var / paths), 5.0) << "time " << t;
            // Second moment about the true mean: ratio sd is sqrt(2 / paths).
            const double ratio = sum_sq[t] / paths / var;
            // With 20,000 paths the ratio's standard deviation is about 0.01, so the tolerance is
            // 0.05.
            EXPECT_NEAR(ratio, 1.0, 5.0 * std::sqrt(2.0 / paths)) << "time " << t;
        }
    }
    // The returning form draws the same bits as the in-place one.
    const auto all = references();
    const auto& r = all.front();
    // Equal seeds mean both calls consume identical random streams.
    random::ChaCha8 a(5), b(5);
    LocalLevelWorkspace work(r.y.size());
    ASSERT_TRUE(sample_levels_ffbs_into(r.y, a, r.m0, r.c0, r.w, r.v, work).has_value());
    EXPECT_EQ(sample_levels_ffbs(r.y, b, r.m0, r.c0, r.w, r.v).value(), work.levels);
}

TEST(LocalLevelFit, TerminalLevelFollowsTheFilterWithNearlyFixedVariances) {
    // Priors of shape 1e8 pin W and V; the terminal level is then N(m_n, C_n).
    for (const auto& r : references()) {
        auto config = base_config();
        // Shape 1e8 with scale 1e8·w gives an inverse-gamma prior with mean about w and relative
        // spread about 1e-4. The posterior variances then barely move from w and v.
        config.process_variance_prior = {1e8, 1e8 * r.w};
        config.observation_variance_prior = {1e8, 1e8 * r.v};
        config.initial_mean = r.m0;
        config.initial_variance = r.c0;
        config.chains = 4;
        config.warmup = 20;
        config.draws = 5000;
        const auto fit = fit_bayesian_local_level(r.y, config);
        ASSERT_TRUE(fit.has_value());
        const double m = r.filtered_means.back();
        const double s = std::sqrt(r.filtered_variances.back());
        std::vector<double> cdf;
        for (const auto& chain : fit->chains())
            for (const auto& d : chain) cdf.push_back(0.5 * boost::math::erfc(-(d.terminal_level - m) / (s * std::sqrt(2.0))));
        EXPECT_GT(vornak_test::ks_p_value(std::move(cdf)), 1e-3);
    }
}

// ---------------------------------------------------------------- sweeps and chains

TEST(LocalLevelFit, ChainsReplayTheirSweepsAndKeepTheScheduledIterations) {
    auto config = base_config();
    config.chains = 2;
    config.warmup = 1;
    config.draws = 3;
    // One warmup sweep plus three kept draws at thinning 2 makes 1 + 3 × 2 = 7 sweeps per chain.
    config.thinning = 2;
    const auto fit = fit_bayesian_local_level(kSeries, config);
    ASSERT_TRUE(fit.has_value());
    ASSERT_EQ(fit->chains().size(), 2u);
    const std::uint64_t n_obs = 7;
    for (std::uint64_t c = 0; c < 2; ++c) {
        // A chain's seed depends on the base seed, a tag and its index. The starting point is
        // drawn from a separate stream derived from that seed, so it does not consume the sweep
        // generator.
        const std::uint64_t seed = seeding::chain_seed(42, seeding::tag("FIT_LOCL"), c);
        random::ChaCha8 start(seeding::stream_seed(seed, seeding::tag("START_PT")));
        random::ChaCha8 gen(seed);
        // 7 is the number of finite values in the series.
        LocalLevelGibbs chain(kSeries, config, n_obs, start);
        std::vector<LocalLevelPosteriorDraw> kept;
        for (int i = 0; i < 7; ++i) {
            const auto draw = chain.sweep(gen);
            ASSERT_TRUE(draw.has_value());
            // Sweep 0 is the warmup; of the remaining pairs (1, 2), (3, 4), (5, 6), the second of
            // each is kept.
            if (i == 2 || i == 4 || i == 6) kept.push_back(*draw);
        }
        // Equality means the fit's chain ran exactly these sweeps with these seeds and kept
        // exactly these iterations.
        EXPECT_EQ(fit->chains()[c], kept) << "chain " << c;
    }
}

TEST(LocalLevelGibbs, VarianceShapesCountStepsAndObservations) {
    // W's shape counts every step (gaps too), V's only the observed ones: replay one
    // sweep's two conditional draws from a copy of the generator.
    const auto config = base_config();
    // Identical generators let the test recompute the start values, W first and then V, as the
    // constructor draws them.
    random::ChaCha8 start(3), start_copy(3);
    LocalLevelGibbs chain(kSeries, config, 7, start);
    const double w0 = forecast_common::variance_start_value(start_copy, 2.0, 1.0);
    const double v0 = forecast_common::variance_start_value(start_copy, 2.0, 1.0);
    random::ChaCha8 gen(9);
    // The copy is taken before the sweep, so the replay consumes the same bits in the same order:
    // the level path, then W, then V.
    random::ChaCha8 replay = gen;
    const auto draw = chain.sweep(gen);
    ASSERT_TRUE(draw.has_value());

    LocalLevelWorkspace work(kSeries.size());
    // Initial mean 0 and variance 10 come from the base configuration.
    ASSERT_TRUE(sample_levels_ffbs_into(kSeries, replay, 0.0, 10.0, w0, v0, work).has_value());
    EXPECT_EQ(work.levels, chain.workspace().levels);
    double s_mu = 0.0, s_y = 0.0;
    // Sum of squared level increments over all ten steps, gaps included, starting from the initial
    // level at entry 0.
    for (std::size_t k = 1; k <= kSeries.size(); ++k) s_mu += std::pow(work.levels[k] - work.levels[k - 1], 2);
    for (std::size_t k = 0; k < kSeries.size(); ++k)
        if (!std::isnan(kSeries[k])) s_y += std::pow(kSeries[k] - work.levels[k + 1], 2);
    // Shape 2 + 10/2 = 7 and scale 1 + s_mu/2; the variance is the reciprocal of the conditional's
    // draw.
    const double w = 1.0 / forecast_common::inverse_gamma_conditional(2.0 + 10 * 0.5, s_mu * 0.5 + 1.0)->draw(replay);
    // Only the seven observed values count here: shape 2 + 7/2 = 5.5.
    const double v = 1.0 / forecast_common::inverse_gamma_conditional(2.0 + 7 * 0.5, s_y * 0.5 + 1.0)->draw(replay);
    EXPECT_EQ(draw->process_variance, w);
    EXPECT_EQ(draw->observation_variance, v);
    EXPECT_EQ(draw->terminal_level, work.levels.back());
}

TEST(LocalLevelGibbs, SweepsAllocateNothing) {
    const auto config = base_config();
    std::vector<double> y(500);
    random::ChaCha8 g(1);
    // Gaps fall where t % 17 == 3, which happens 30 times in 500 steps, leaving the 470
    // observations passed to the chain.
    for (std::size_t t = 0; t < y.size(); ++t) y[t] = (t % 17 == 3) ? kNaN : std::sin(0.05 * t) + 0.3 * random::standard_normal(g);
    random::ChaCha8 start(2), gen(3);
    LocalLevelGibbs chain(y, config, 470, start);
    // This first sweep lies outside the counted window; only the next 100 sweeps must allocate
    // nothing.
    ASSERT_TRUE(chain.sweep(gen).has_value());
    const long before = vornak_test::t_allocations;
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(chain.sweep(gen).has_value());
    EXPECT_EQ(vornak_test::t_allocations - before, 0);
}

TEST(LocalLevelFit, SameSeedSameBitsOnAnyThreadCount) {
    auto config = base_config();
    config.chains = 6;
    auto fit = [&] { return fit_bayesian_local_level(kSeries, config); };
    // The same fit runs in arenas of 1 and 8 threads; the chains must agree bit for bit.
    const auto one = vornak_test::in_arena(1, fit);
    const auto many = vornak_test::in_arena(8, fit);
    ASSERT_TRUE(one.has_value() && many.has_value());
    EXPECT_EQ(one->chains(), many->chains());

    // Forecasting with horizon 4 and seed 7 must also be independent of the thread count.
    const auto f1 = vornak_test::in_arena(1, [&] { return one->forecast(4, 7); });
    const auto f8 = vornak_test::in_arena(8, [&] { return many->forecast(4, 7); });
    ASSERT_TRUE(f1.has_value() && f8.has_value());
    EXPECT_EQ(f1->level, f8->level);
    EXPECT_EQ(f1->observation, f8->observation);

    config.seed = 43;
    const auto other = fit_bayesian_local_level(kSeries, config);
    ASSERT_TRUE(other.has_value());
    // A different base seed must change every chain, not just some of them.
    for (std::size_t c = 0; c < 6; ++c) EXPECT_NE(other->chains()[c], one->chains()[c]) << c;
}

// ---------------------------------------------------------------- forecast

LocalLevelPosterior posterior_of(std::size_t chains, std::size_t draws, LocalLevelPosteriorDraw d = {0.5, 0.25, 1.0}) {
    return LocalLevelPosterior(std::vector<std::vector<LocalLevelPosteriorDraw>>(chains, std::vector(draws, d)));
}

TEST(LocalLevelForecast, Preconditions) {
    struct Case { LocalLevelPosterior posterior; std::uint64_t h; Kind kind; std::string message; };
    const std::string limit_tail =
        " values, above the safety limit of 25 million; reduce whichever of its dimensions is large (chains, draws, "
        "series length, forecast horizon, or the model's state, component or group size)";
    // A zero horizon is reported before an empty posterior. An empty chain fails even when another
    // chain has draws. The size check runs before the per-draw value checks. 2 × 4 × 1000 × 3126 =
    // 25,008,000 is over the limit, and a horizon of 2^63 overflows the product and gets its own
    // message.
    const Case cases[] = {
        {posterior_of(2, 3), 0, Kind::InvalidConfiguration, "forecast horizon must be positive"},
        {posterior_of(0, 0), 0, Kind::InvalidConfiguration, "forecast horizon must be positive"},
        {posterior_of(0, 0), 3, Kind::InvalidConfiguration, "every posterior chain must contain at least one draw"},
        {LocalLevelPosterior({{{0.5, 0.25, 1.0}}, {}}), 3, Kind::InvalidConfiguration,
         "every posterior chain must contain at least one draw"},
        {posterior_of(4, 1000), 3126, Kind::InvalidConfiguration, "local-level forecast would materialize 25008000" + limit_tail},
        {posterior_of(1, 1), std::uint64_t{1} << 63, Kind::InvalidConfiguration,
         "local-level forecast size overflows and exceeds the safety limit of 25 million values; reduce whichever of "
         "its dimensions is large (chains, draws, series length, forecast horizon, or the model's state, component or "
         "group size)"},
        {posterior_of(2, 2, {0.0, 1.0, 1.0}), 3, Kind::NumericalFailure, "process variance must be finite and strictly positive"},
        {posterior_of(2, 2, {1.0, kNaN, 1.0}), 3, Kind::NumericalFailure, "observation variance must be finite and strictly positive"},
        {posterior_of(2, 2, {1.0, 1.0, kInf}), 3, Kind::NumericalFailure, "posterior terminal level is not finite"},
    };
    for (const auto& c : cases) {
        const auto f = c.posterior.forecast(c.h, 1);
        ASSERT_FALSE(f.has_value()) << c.message;
        EXPECT_EQ(f.error().kind, c.kind) << c.message;
        EXPECT_EQ(f.error().text, c.message);
    }
    // At the limit exactly: 2 x 4,000 x 3,125 = 25,000,000.
    const auto at_limit = posterior_of(4, 1000).forecast(3125, 1);
    ASSERT_TRUE(at_limit.has_value());
    EXPECT_EQ(at_limit->horizon(), 3125u);
}

TEST(LocalLevelForecast, PathsReplayTheForecastStream) {
    // The chains have unequal lengths, two draws and one, which checks that the paths are indexed
    // per chain.
    const LocalLevelPosterior posterior({{{0.5, 0.25, 1.0}, {2.0, 0.1, -3.0}}, {{1.0, 1.0, 0.0}}});
    const auto f = posterior.forecast(5, 11);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->horizon(), 5u);
    for (std::size_t c = 0; c < 2; ++c) {
        // Each chain has its own stream from the forecast seed, a tag and the chain index. Draws
        // within a chain consume it in order.
        random::ChaCha8 gen(seeding::chain_seed(11, seeding::tag("FRCST_LL"), c));
        for (std::size_t d = 0; d < posterior.chains()[c].size(); ++d) {
            const auto& draw = posterior.chains()[c][d];
            double level = draw.terminal_level;
            for (std::size_t t = 0; t < 5; ++t) {
                // Each step takes two normals: z1 moves the level by √W·z1, and z2 adds √V·z2
                // observation noise to the new level.
                const double z1 = random::standard_normal(gen);
                const double z2 = random::standard_normal(gen);
                level = level + std::sqrt(draw.process_variance) * z1;
                EXPECT_EQ(f->level[c][d][t], level);
                EXPECT_EQ(f->observation[c][d][t], level + std::sqrt(draw.observation_variance) * z2);
            }
        }
    }
    // The summaries must equal the shared path-summary helpers applied to the stored paths.
    EXPECT_EQ(f->state_means().value(), forecast_common::path_means(f->level).value());
    EXPECT_EQ(f->observation_means().value(), forecast_common::path_means(f->observation).value());
    const double ps[] = {0.1, 0.5};
    EXPECT_EQ(f->state_quantiles(ps).value(), forecast_common::path_quantiles(f->level, ps).value());
    EXPECT_EQ(f->observation_quantiles(ps).value(), forecast_common::path_quantiles(f->observation, ps).value());
    // A default-constructed forecast holds no steps, so its horizon is 0.
    EXPECT_EQ(PosteriorPredictiveForecast{}.horizon(), 0u);
}

TEST(LocalLevelPosterior, DiagnosticsRows) {
    auto config = base_config();
    const auto fit = fit_bayesian_local_level(kSeries, config);
    ASSERT_TRUE(fit.has_value());
    const auto report = fit->diagnostics();
    // One row per draw field, in the order process variance, observation variance, terminal level.
    ASSERT_EQ(report.params.size(), 3u);
    EXPECT_EQ(report.params[0].name, "process_variance");
    EXPECT_EQ(report.params[1].name, "observation_variance");
    EXPECT_EQ(report.params[2].name, "terminal_level");
    double mean_w = 0.0;
    for (const auto& chain : fit->chains())
        for (const auto& d : chain) mean_w += d.process_variance;
    // 40 is 2 chains × 20 kept draws from the base configuration.
    EXPECT_NEAR(report.params[0].mean, mean_w / 40.0, 1e-12 * mean_w);
    for (const auto& row : report.params) EXPECT_TRUE(std::isfinite(row.r_hat)) << row.name;
}

}  // namespace
