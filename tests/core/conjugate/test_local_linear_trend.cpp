// Local linear trend model: check orders and messages of fit and forecast, the
// two-state filter and backward sampler against an independent Kalman smoother, the
// exact terminal-state posterior with nearly fixed variances, reproducibility, the
// forecast's use of the previous step's slope and an allocation-free sweep.
#include <gtest/gtest.h>

#include <boost/math/special_functions/erf.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "allocation_counter.hpp"
#include "base/seeding.hpp"
#include "conjugate/bayesian_trend.hpp"
#include "forecast/common.hpp"
#include "support/arena.hpp"
#include "support/reference.hpp"

namespace {

using namespace vornak;
using namespace vornak::bayesian_trend;
using vornak_test::member;
using vornak_test::numbers;
using Error = BayesianForecastError;
using Kind = BayesianForecastError::Kind;

// Infinity and NaN build inputs each check must refuse; NaN also marks a missing observation in a
// series.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One case from the fixture's "trend" array, flattened so that time t's mean sits at indices 2t
// and 2t+1 and its covariance at 4t to 4t+3, with 4t and 4t+3 the level and slope variances.
struct Reference {
    std::vector<double> y;
    StateMean m0;
    Covariance c0;
    double wl, ws, v;
    // The means hold n+1 pairs and the covariances n+1 quadruples: entry 0 is the state at time 0
    // and each later entry follows one observation, which is why the loops below run t up to
    // y.size() inclusive.
    std::vector<double> filtered_means, filtered_covariances, smoothed_means, smoothed_covariances;
};

// Re-reads the fixture on every call; the initial covariance is taken as four numbers in the same
// order as Covariance.
std::vector<Reference> references() {
    const auto document = vornak_test::read_json_fixture("local_level_reference.json");
    std::vector<Reference> out;
    for (const auto& c : member(document, "trend").items) {
        const auto m0 = numbers(member(c, "initial_mean"));
        const auto c0 = numbers(member(c, "initial_covariance"));
        out.push_back({numbers(member(c, "observations")), {m0[0], m0[1]}, {c0[0], c0[1], c0[2], c0[3]},
                       member(c, "level_variance").number, member(c, "slope_variance").number,
                       member(c, "observation_variance").number, numbers(member(c, "filtered_means")),
                       numbers(member(c, "filtered_covariances")), numbers(member(c, "smoothed_means")),
                       numbers(member(c, "smoothed_covariances"))});
    }
    return out;
}

// A configuration that passes every fit check, so each case below breaks only what it edits.
LocalLinearTrendConfig base_config() {
    LocalLinearTrendConfig c;
    c.initial_mean = {0.0, 0.0};
    c.initial_covariance = {10.0, 0.0, 0.0, 1.0};
    c.level_variance_prior = {2.0, 1.0};
    c.slope_variance_prior = {2.0, 0.1};
    c.observation_variance_prior = {2.0, 1.0};
    // Two chains of 10 warmup and 20 kept draws keep each fit quick.
    c.chains = 2;
    c.warmup = 10;
    c.draws = 20;
    c.thinning = 1;
    c.seed = 42;
    return c;
}

// Seven finite values among ten, with gaps in the middle and at the end, so the minimum of three
// finite values is met and the filter also steps over missing data.
const std::vector<double> kSeries = {1.0, kNaN, 1.4, 1.9, 2.2, kNaN, 3.5, 4.1, 4.8, kNaN};

// ---------------------------------------------------------------- fit checks

TEST(TrendFit, ChecksInOrder) {
    // A field edit, a series, and the error kind and exact text the fit must return.
    struct Case {
        const char* what;
        void (*edit)(LocalLinearTrendConfig&);
        std::vector<double> y;
        Kind kind;
        std::string message;
    };
    const std::vector<double> ok = kSeries;
    // Cases follow the fit's check order. Several break two things at once, and the expected text
    // names the earlier check: "mean" also spoils the covariance, and "schedule before infinity"
    // pairs thinning 0 with an infinite observation, so the configuration is checked before the
    // observations. The last case gives 2 finite values where 3 are needed.
    const Case cases[] = {
        {"mean", [](LocalLinearTrendConfig& c) { c.initial_mean[1] = kInf; c.initial_covariance[0] = kNaN; }, ok,
         Kind::InvalidConfiguration, "initial mean must contain only finite values"},
        {"covariance finite", [](LocalLinearTrendConfig& c) { c.initial_covariance[3] = kNaN; c.initial_covariance[1] = 5; },
         ok, Kind::InvalidConfiguration, "initial covariance must contain only finite values"},
        {"symmetric", [](LocalLinearTrendConfig& c) { c.initial_covariance = {100, 1, 0, 10}; }, ok,
         Kind::InvalidConfiguration, "initial covariance must be symmetric"},
        {"positive definite", [](LocalLinearTrendConfig& c) { c.initial_covariance = {1, 2, 2, 1}; c.chains = 0; }, ok,
         Kind::InvalidConfiguration, "initial covariance must be strictly positive definite"},
        {"level shape", [](LocalLinearTrendConfig& c) { c.level_variance_prior.shape = 0; c.slope_variance_prior.shape = 0; },
         ok, Kind::InvalidConfiguration, "level-variance prior shape must be finite and strictly positive"},
        {"level scale", [](LocalLinearTrendConfig& c) { c.level_variance_prior.scale = kInf; }, ok,
         Kind::InvalidConfiguration, "level-variance prior scale must be finite and strictly positive"},
        {"slope shape", [](LocalLinearTrendConfig& c) { c.slope_variance_prior.shape = -1; c.observation_variance_prior.shape = 0; },
         ok, Kind::InvalidConfiguration, "slope-variance prior shape must be finite and strictly positive"},
        {"slope scale", [](LocalLinearTrendConfig& c) { c.slope_variance_prior.scale = -0.0; }, ok,
         Kind::InvalidConfiguration, "slope-variance prior scale must be finite and strictly positive"},
        {"observation shape", [](LocalLinearTrendConfig& c) { c.observation_variance_prior.shape = kNaN; }, ok,
         Kind::InvalidConfiguration, "observation-variance prior shape must be finite and strictly positive"},
        {"observation scale", [](LocalLinearTrendConfig& c) { c.observation_variance_prior.scale = 0; c.thinning = 0; }, ok,
         Kind::InvalidConfiguration, "observation-variance prior scale must be finite and strictly positive"},
        {"schedule before infinity", [](LocalLinearTrendConfig& c) { c.thinning = 0; }, {1.0, -kInf, 2.0, 3.0},
         Kind::InvalidConfiguration, "thinning must be positive"},
        {"infinite observation", [](LocalLinearTrendConfig&) {}, {1.0, -kInf, 2.0, 3.0}, Kind::InvalidObservations,
         "observations may be finite or NaN, but not infinite"},
        {"two finite values", [](LocalLinearTrendConfig&) {}, {1.0, kNaN, 2.0}, Kind::InvalidObservations,
         "a local-linear-trend fit needs at least 3 finite observations, one per inferred variance (3); got 2"},
    };
    // Each case starts from a fresh base configuration, so edits never carry over.
    for (const auto& c : cases) {
        auto config = base_config();
        c.edit(config);
        const auto fit = fit_bayesian_local_linear_trend(c.y, config);
        ASSERT_FALSE(fit.has_value()) << c.what;
        EXPECT_EQ(fit.error().kind, c.kind) << c.what;
        EXPECT_EQ(fit.error().text, c.message) << c.what;
    }
}

TEST(TrendFit, NearlySymmetricCovarianceIsUsedAsGiven) {
    // 1e-9 <= 1e-10 * sqrt(100 * 10): accepted, and the filter sees the asymmetric C_0.
    auto config = base_config();
    config.initial_covariance = {100, 1e-9, 0, 10};
    ASSERT_TRUE(fit_bayesian_local_linear_trend(kSeries, config).has_value());
    // Same seed for both runs, so any difference in the results comes from the covariance alone.
    random::ChaCha8 a(4), b(4);
    TrendWorkspace as_given(kSeries.size()), mirrored(kSeries.size());
    // The numbers after the generator are the level, slope and observation variances (1, 0.1, 1),
    // in the same order as the Reference fields wl, ws, v.
    ASSERT_TRUE(sample_states_ffbs_into(kSeries, {0, 0}, {100, 1e-9, 0, 10}, a, 1, 0.1, 1, as_given).has_value());
    ASSERT_TRUE(sample_states_ffbs_into(kSeries, {0, 0}, {100, 1e-9, 1e-9, 10}, b, 1, 0.1, 1, mirrored).has_value());
    // R01 = c01 + c11 and R10 = c10 + c11 stay apart.
    EXPECT_EQ(as_given.predicted_covariances[0][1], 1e-9 + 10.0);
    // Index 2 is R10 = c10 + c11 = 0 + 10. The exact equality shows c01 and c10 are not averaged
    // before prediction.
    EXPECT_EQ(as_given.predicted_covariances[0][2], 10.0);
    // The filtered state after the first observation differs from the mirrored run, so the
    // asymmetry reaches the filter.
    EXPECT_NE(as_given.filtered_means[1], mirrored.filtered_means[1]);
}

TEST(TrendFit, WorkingSizeBoundary) {
    // 14 (n + 1) <= 25,000,000 up to n = 1,785,713.
    auto config = base_config();
    // One chain, no warmup and one draw, so the series length alone drives the count.
    config.chains = 1;
    config.warmup = 0;
    config.draws = 1;
    // For n = 1,785,713, 14 × 1,785,714 = 24,999,996, just under the limit.
    std::vector<double> y(1'785'713, kNaN);
    // Three finite values are the minimum; everything else is missing.
    y[0] = 1.0;
    y[5] = 2.0;
    y[9] = 2.5;
    EXPECT_TRUE(fit_bayesian_local_linear_trend(y, config).has_value());
    // One more entry gives 14 × 1,785,715 = 25,000,010, the count the message names.
    y.push_back(kNaN);
    const auto refused = fit_bayesian_local_linear_trend(y, config);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, Kind::InvalidConfiguration);
    // Only the start of the message is compared; the rest of the text says what to reduce.
    EXPECT_TRUE(refused.error().text.starts_with(
        "local-linear-trend fit would materialize 25000010 values, above the safety limit of 25 million;"))
        << refused.error().text;
}

// ---------------------------------------------------------------- filter and sampler

TEST(TrendFilter, MatchesTheReferenceKalmanFilter) {
    // Each case runs with its known variances. The 1e-12 match against a fixed reference requires
    // the filtered values not to depend on the generator's draws.
    for (const auto& r : references()) {
        random::ChaCha8 gen(1);
        TrendWorkspace work(r.y.size());
        ASSERT_TRUE(sample_states_ffbs_into(r.y, r.m0, r.c0, gen, r.wl, r.ws, r.v, work).has_value());
        for (std::size_t t = 0; t <= r.y.size(); ++t) {
            for (std::size_t i = 0; i < 2; ++i) {
                const double ref = r.filtered_means[2 * t + i];
                // Relative tolerance of 1e-12, floored at an absolute 1e-12 for values near zero.
                EXPECT_NEAR(work.filtered_means[t][i], ref, 1e-12 * std::max(1.0, std::fabs(ref))) << t << " " << i;
            }
            // All four entries share the scale sqrt(C00 · C11), so near-zero off-diagonals are
            // judged against the size of the diagonals.
            const double scale = std::sqrt(r.filtered_covariances[4 * t] * r.filtered_covariances[4 * t + 3]);
            for (std::size_t i = 0; i < 4; ++i)
                EXPECT_NEAR(work.filtered_covariances[t][i], r.filtered_covariances[4 * t + i], 1e-12 * scale)
                    << t << " " << i;
        }
    }
}

TEST(TrendFfbs, StatePathsFollowTheSmoothingDistribution) {
    constexpr int paths = 20'000;
    for (const auto& r : references()) {
        const std::size_t n1 = r.y.size() + 1;
        // Running sums, per time and component, of each path's deviation from the reference
        // smoothed mean and of its square.
        std::vector<double> sum(2 * n1, 0.0), sum_sq(2 * n1, 0.0);
        random::ChaCha8 gen(78);
        TrendWorkspace work(r.y.size());
        for (int k = 0; k < paths; ++k) {
            ASSERT_TRUE(sample_states_ffbs_into(r.y, r.m0, r.c0, gen, r.wl, r.ws, r.v, work).has_value());
            for (std::size_t t = 0; t < n1; ++t)
                for (std::size_t i = 0; i < 2; ++i) {
                    // Deviations are measured from the true smoothed mean, so sum measures bias
                    // and sum_sq the variance about that mean.
                    const double d = work.states[t][i] - r.smoothed_means[2 * t + i];
                    sum[2 * t + i] += d;
                    sum_sq[2 * t + i] += d * d;
                }
        }
        for (std::size_t t = 0; t < n1; ++t)
            for (std::size_t i = 0; i < 2; ++i) {
                // The index 4t + 3i picks the diagonal entry: 4t for the level and 4t + 3 for the
                // slope.
                const double var = r.smoothed_covariances[4 * t + 3 * i];
                // The mean deviation must stay under 5 standard errors, where one standard error
                // is sqrt(var / 20,000).
                EXPECT_LT(std::fabs(sum[2 * t + i] / paths) / std::sqrt(var / paths), 5.0) << t << " " << i;
                // For normal draws the second moment over the variance is 1, with a standard error
                // of sqrt(2 / 20,000) = 0.01, so the allowed band is ±0.05.
                EXPECT_NEAR(sum_sq[2 * t + i] / paths / var, 1.0, 5.0 * std::sqrt(2.0 / paths)) << t << " " << i;
            }
    }
    // From equal seeds, the allocating sample_states_ffbs must return exactly the states the _into
    // form writes.
    const auto all = references();
    const auto& r = all.front();
    random::ChaCha8 a(5), b(5);
    TrendWorkspace work(r.y.size());
    ASSERT_TRUE(sample_states_ffbs_into(r.y, r.m0, r.c0, a, r.wl, r.ws, r.v, work).has_value());
    EXPECT_EQ(sample_states_ffbs(r.y, r.m0, r.c0, b, r.wl, r.ws, r.v).value(), work.states);
}

TEST(TrendFfbs, NumericalFailures) {
    const std::vector<double> y = {1.0, 2.0, 3.0};
    // A state prior, the three variances, and the numerical-failure text expected.
    struct Case { StateMean m0; Covariance c0; double wl, ws, v; std::string message; };
    // The variances are checked level, slope, observation: the first two cases also spoil the
    // later variances. A NaN prior mean fails at the time-0 prediction. Unit diagonals with
    // off-diagonal 5 are not positive definite. The innovation variance about 1e308 + 1e308
    // overflows. Level plus slope of 1e308 + 1e308 overflows the predicted mean.
    const Case cases[] = {
        {{0, 0}, {1, 0, 0, 1}, 0.0, kNaN, kNaN, "level variance must be finite and strictly positive"},
        {{0, 0}, {1, 0, 0, 1}, 1.0, kInf, kNaN, "slope variance must be finite and strictly positive"},
        {{0, 0}, {1, 0, 0, 1}, 1.0, 1.0, -1.0, "observation variance must be finite and strictly positive"},
        {{kNaN, 0}, {1, 0, 0, 1}, 1.0, 1.0, 1.0, "predicted state at time 0 contains a non-finite value"},
        {{0, 0}, {1, 5, 5, 1}, 1.0, 1.0, 1.0, "predicted covariance at time 0 is not positive definite"},
        {{0, 0}, {1e308, 0, 0, 1}, 1.0, 1.0, 1e308, "innovation variance must be finite and strictly positive"},
        {{1e308, 1e308}, {1, 0, 0, 1}, 1.0, 1.0, 1.0, "predicted state at time 0 contains a non-finite value"},
    };
    // A fresh generator per case; the error must equal numerical_failure built from the same text.
    for (const auto& c : cases) {
        random::ChaCha8 gen(1);
        const auto states = sample_states_ffbs(y, c.m0, c.c0, gen, c.wl, c.ws, c.v);
        ASSERT_FALSE(states.has_value()) << c.message;
        EXPECT_EQ(states.error(), Error::numerical_failure(c.message));
    }
    random::ChaCha8 gen(1);
    // Unit diagonals with off-diagonal 2 give determinant 1 − 4 = −3, so the factorisation fails.
    EXPECT_EQ(sample_bivariate_normal({1, 2, 2, 1}, gen, {0, 0}).error().text, "normal covariance is not positive definite");
    // Index 2 is infinite: the check covers the covariance too, and the text reports the time
    // given.
    EXPECT_EQ(validate_computed_state("filtered", 4, {0, 0}, {1, 0, kInf, 1}).error().text,
              "filtered state at time 4 contains a non-finite value");
    EXPECT_EQ(numerical("x"), Error::numerical_failure("x"));
    // The smallest subnormal double passes, since the check only asks for finite and strictly
    // positive.
    EXPECT_TRUE(validate_positive("level", 5e-324).has_value());
}

TEST(TrendFfbs, BivariateNormalUsesTheSymmetrisedFactor) {
    // cov [[4, 1], [3, 5]] is read as [[4, 2], [2, 5]]: L = [[2, 0], [1, 2]].
    random::ChaCha8 a(9), b(9);
    const auto x = sample_bivariate_normal({4, 1, 3, 5}, a, {10, -1});
    ASSERT_TRUE(x.has_value());
    const double z1 = random::standard_normal(b);
    const double z2 = random::standard_normal(b);
    // First component: the mean plus L00 · z1 = 10 + 2 · z1.
    EXPECT_EQ((*x)[0], 10 + 2 * z1);
    // Second component: the mean plus L10 · z1 plus L11 · z2. The brackets keep the same order of
    // operations, so exact equality holds.
    EXPECT_EQ((*x)[1], (-1 + 1 * z1) + 2 * z2);
}

TEST(TrendFit, TerminalStateFollowsTheFilterWithNearlyFixedVariances) {
    for (const auto& r : references()) {
        auto config = base_config();
        config.initial_mean = r.m0;
        config.initial_covariance = r.c0;
        // Shape 1e8 with scale 1e8 times the reference value pins each variance tightly at that
        // value, so the terminal state should follow the filter's final distribution.
        config.level_variance_prior = {1e8, 1e8 * r.wl};
        config.slope_variance_prior = {1e8, 1e8 * r.ws};
        config.observation_variance_prior = {1e8, 1e8 * r.v};
        // Four chains of 5000 draws give 20,000 terminal draws.
        config.chains = 4;
        config.warmup = 20;
        config.draws = 5000;
        const auto fit = fit_bayesian_local_linear_trend(r.y, config);
        ASSERT_TRUE(fit.has_value());
        const std::size_t n = r.y.size();
        // Index 2n (and 4n for the covariance) is the state after the last observation.
        const double mean[] = {r.filtered_means[2 * n], r.filtered_means[2 * n + 1]};
        const double sd[] = {std::sqrt(r.filtered_covariances[4 * n]), std::sqrt(r.filtered_covariances[4 * n + 3])};
        std::vector<double> level_cdf, slope_cdf;
        // The normal CDF written with erfc; if the draws follow the filter, the transformed values
        // are uniform.
        auto cdf = [](double x, double m, double s) { return 0.5 * boost::math::erfc(-(x - m) / (s * std::sqrt(2.0))); };
        for (const auto& chain : fit->chains())
            for (const auto& d : chain) {
                level_cdf.push_back(cdf(d.terminal_level, mean[0], sd[0]));
                slope_cdf.push_back(cdf(d.terminal_slope, mean[1], sd[1]));
            }
        // The p-value must exceed 1e-3 for the level and the slope alike.
        EXPECT_GT(vornak_test::ks_p_value(std::move(level_cdf)), 1e-3);
        EXPECT_GT(vornak_test::ks_p_value(std::move(slope_cdf)), 1e-3);
    }
}

// ---------------------------------------------------------------- sweeps and chains

TEST(TrendFit, ChainsReplayTheirSweepsAndKeepTheScheduledIterations) {
    auto config = base_config();
    // Warmup 1 plus 3 draws at thinning 2 makes 7 sweeps, matching the 7 given to the chain and
    // the loop below.
    config.chains = 2;
    config.warmup = 1;
    config.draws = 3;
    config.thinning = 2;
    const auto fit = fit_bayesian_local_linear_trend(kSeries, config);
    ASSERT_TRUE(fit.has_value());
    for (std::uint64_t c = 0; c < 2; ++c) {
        // Rebuilds each chain's seed from the fit seed 42, the tag and the chain index, and its
        // start from a separate stream, so the replay lines up bit for bit.
        const std::uint64_t seed = seeding::chain_seed(42, seeding::tag("FIT_TREN"), c);
        random::ChaCha8 start(seeding::stream_seed(seed, seeding::tag("START_PT")));
        random::ChaCha8 gen(seed);
        LocalLinearTrendGibbs chain(kSeries, config, 7, start);
        std::vector<LocalLinearTrendPosteriorDraw> kept;
        for (int i = 0; i < 7; ++i) {
            const auto draw = chain.sweep(gen);
            ASSERT_TRUE(draw.has_value());
            // Keeps sweeps 2, 4 and 6: sweep 0 is the warmup, then every second sweep, giving the
            // 3 draws.
            if (i % 2 == 0 && i > 0) kept.push_back(*draw);
        }
        // The fit's chain must hold exactly these draws, in order.
        EXPECT_EQ(fit->chains()[c], kept) << "chain " << c;
    }
}

TEST(TrendGibbs, SweepsAllocateNothing) {
    const auto config = base_config();
    std::vector<double> y(400);
    random::ChaCha8 g(1);
    // 400 points: every 13th from index 5 is missing, and the rest are a 0.05-per-step trend plus
    // noise with standard deviation 0.3.
    for (std::size_t t = 0; t < y.size(); ++t) y[t] = (t % 13 == 5) ? kNaN : 0.05 * t + 0.3 * random::standard_normal(g);
    random::ChaCha8 start(2), gen(3);
    LocalLinearTrendGibbs chain(y, config, 369, start);
    // The first sweep runs before the baseline is taken, so only the next 100 sweeps are counted.
    ASSERT_TRUE(chain.sweep(gen).has_value());
    const long before = vornak_test::t_allocations;
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(chain.sweep(gen).has_value());
    // t_allocations counts this thread's allocations only.
    EXPECT_EQ(vornak_test::t_allocations - before, 0);
}

TEST(TrendFit, SameSeedSameBitsOnAnyThreadCount) {
    auto config = base_config();
    config.chains = 5;
    auto fit = [&] { return fit_bayesian_local_linear_trend(kSeries, config); };
    // The same fit under arenas of 1 and 8 threads must give bitwise-equal chains.
    const auto one = vornak_test::in_arena(1, fit);
    const auto many = vornak_test::in_arena(8, fit);
    ASSERT_TRUE(one.has_value() && many.has_value());
    EXPECT_EQ(one->chains(), many->chains());
    // Horizon 6 with forecast seed 3; the paths must match bit for bit across thread counts.
    const auto f1 = vornak_test::in_arena(1, [&] { return one->forecast(6, 3); });
    const auto f8 = vornak_test::in_arena(8, [&] { return many->forecast(6, 3); });
    ASSERT_TRUE(f1.has_value() && f8.has_value());
    EXPECT_EQ(f1->level, f8->level);
    EXPECT_EQ(f1->slope, f8->slope);
    EXPECT_EQ(f1->observation, f8->observation);
    // Seed 41 must change every one of the five chains.
    config.seed = 41;
    const auto other = fit_bayesian_local_linear_trend(kSeries, config);
    ASSERT_TRUE(other.has_value());
    for (std::size_t c = 0; c < 5; ++c) EXPECT_NE(other->chains()[c], one->chains()[c]) << c;

    // The report lists five parameters in a fixed order: the three variances, then the terminal
    // level and slope.
    const auto report = one->diagnostics();
    const char* names[] = {"level_variance", "slope_variance", "observation_variance", "terminal_level", "terminal_slope"};
    ASSERT_EQ(report.params.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(report.params[i].name, names[i]);
}

// ---------------------------------------------------------------- forecast

LocalLinearTrendPosterior posterior_of(std::size_t chains, std::size_t draws,
                                       LocalLinearTrendPosteriorDraw d = {0.5, 0.1, 0.25, 1.0, 0.2}) {
    // chains × draws copies of one draw. The fields are ordered level variance, slope variance,
    // observation variance, terminal level, terminal slope.
    return LocalLinearTrendPosterior(std::vector<std::vector<LocalLinearTrendPosteriorDraw>>(chains, std::vector(draws, d)));
}

TEST(TrendForecast, Preconditions) {
    struct Case { LocalLinearTrendPosterior posterior; std::uint64_t h; Kind kind; std::string message; };
    // The horizon is checked before the chains (0 chains with h = 0), then empty chains. Next the
    // size limit: 3 × 4 × 1000 × 2084 = 25,008,000. Then each draw field in order. Last, 1e308 +
    // 1e308 overflows the level on the first step.
    const Case cases[] = {
        {posterior_of(0, 0), 0, Kind::InvalidConfiguration, "forecast horizon must be positive"},
        {posterior_of(2, 0), 2, Kind::InvalidConfiguration, "every posterior chain must contain at least one draw"},
        {posterior_of(4, 1000), 2084, Kind::InvalidConfiguration,
         "local-linear-trend forecast would materialize 25008000 values, above the safety limit of 25 million; reduce "
         "whichever of its dimensions is large (chains, draws, series length, forecast horizon, or the model's state, "
         "component or group size)"},
        {posterior_of(1, 1, {kNaN, 1, 1, 0, 0}), 2, Kind::NumericalFailure, "level variance must be finite and strictly positive"},
        {posterior_of(1, 1, {1, 0, 1, 0, 0}), 2, Kind::NumericalFailure, "slope variance must be finite and strictly positive"},
        {posterior_of(1, 1, {1, 1, kInf, 0, 0}), 2, Kind::NumericalFailure, "observation variance must be finite and strictly positive"},
        {posterior_of(1, 1, {1, 1, 1, 0, kNaN}), 2, Kind::NumericalFailure, "posterior terminal state is not finite"},
        {posterior_of(1, 1, {1, 1, 1, 1e308, 1e308}), 2, Kind::NumericalFailure, "posterior predictive simulation overflowed"},
    };
    for (const auto& c : cases) {
        // The second argument is the forecast seed.
        const auto f = c.posterior.forecast(c.h, 1);
        ASSERT_FALSE(f.has_value()) << c.message;
        EXPECT_EQ(f.error().kind, c.kind) << c.message;
        EXPECT_EQ(f.error().text, c.message);
    }
    // 3 x 4,000 x 2,083 = 24,996,000 passes.
    const auto at_limit = posterior_of(4, 1000).forecast(2083, 1);
    ASSERT_TRUE(at_limit.has_value());
    EXPECT_EQ(at_limit->horizon(), 2083u);
}

TEST(TrendForecast, LevelMovesWithThePreviousSlope) {
    // One chain of two draws, the second with a negative terminal slope.
    const LocalLinearTrendPosterior posterior({{{0.5, 0.1, 0.25, 1.0, 0.2}, {1.0, 0.3, 2.0, -3.0, -1.0}}});
    const auto f = posterior.forecast(4, 12);
    ASSERT_TRUE(f.has_value());
    // Rebuilds chain 0's forecast stream from seed 12 and the forecast tag.
    random::ChaCha8 gen(seeding::chain_seed(12, seeding::tag("FRCST_TR"), 0));
    // Both draws consume one generator: all four steps of draw 0, then draw 1.
    for (std::size_t d = 0; d < 2; ++d) {
        const auto& draw = posterior.chains()[0][d];
        double level = draw.terminal_level;
        double slope = draw.terminal_slope;
        for (std::size_t t = 0; t < 4; ++t) {
            // Three normals per step, in this order: level noise, slope noise, observation noise.
            const double z1 = random::standard_normal(gen);
            const double z2 = random::standard_normal(gen);
            const double z3 = random::standard_normal(gen);
            // The level moves by the slope from before this step's update. For draw 0's first
            // step: 1.0 + (0.2 + √0.5 · z1).
            level = level + (slope + std::sqrt(draw.level_variance) * z1);
            slope = slope + std::sqrt(draw.slope_variance) * z2;
            EXPECT_EQ(f->level[0][d][t], level);
            EXPECT_EQ(f->slope[0][d][t], slope);
            // The observation is the new level plus noise with sd √0.25 = 0.5.
            EXPECT_EQ(f->observation[0][d][t], level + std::sqrt(draw.observation_variance) * z3);
        }
    }
    const double ps[] = {0.5};
    // Each summary must equal the shared path helper exactly.
    EXPECT_EQ(f->level_means().value(), forecast_common::path_means(f->level).value());
    EXPECT_EQ(f->slope_means().value(), forecast_common::path_means(f->slope).value());
    EXPECT_EQ(f->observation_means().value(), forecast_common::path_means(f->observation).value());
    EXPECT_EQ(f->level_quantiles(ps).value(), forecast_common::path_quantiles(f->level, ps).value());
    EXPECT_EQ(f->slope_quantiles(ps).value(), forecast_common::path_quantiles(f->slope, ps).value());
    EXPECT_EQ(f->observation_quantiles(ps).value(), forecast_common::path_quantiles(f->observation, ps).value());
    EXPECT_EQ(f->horizon(), 4u);
    // A default-constructed forecast has horizon 0.
    EXPECT_EQ(TrendPosteriorPredictiveForecast{}.horizon(), 0u);
}

}  // namespace
