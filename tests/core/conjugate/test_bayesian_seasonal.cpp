/*
 * Tests the seasonal local-level Gibbs fit and its forecast by rebuilding expected results from
 * the same ChaCha8 streams the library uses, so most comparisons are exact equality rather than
 * tolerances. Helpers supply a base configuration, a synthetic period-4 series with two missing
 * values, and posteriors made of one repeated draw. The fit tests cover validation order and
 * messages, the materialized-size limit, one sweep replayed by hand, per-chain seeding and
 * thinning, allocations per sweep, thread-count independence and agreement with a reference Kalman
 * filter. The forecast tests cover its checks, a hand replay of every path and the diagnostics
 * rows.
 */
#include <gtest/gtest.h>

#include <boost/math/special_functions/erf.hpp>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "allocation_counter.hpp"
#include "base/seeding.hpp"
#include "conjugate/bayesian_seasonal.hpp"
#include "forecast/common.hpp"
#include "support/arena.hpp"
#include "support/kalman_fixture.hpp"
#include "support/reference.hpp"

using namespace vornak;
using namespace vornak::bayesian_seasonal;
using Error = BayesianForecastError;
using Draw = SeasonalLocalLevelPosteriorDraw;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Suffix that every size-limit message ends with, for both the fit and the forecast, so the
// expected texts below concatenate it.
const std::string kHint =
    "reduce whichever of its dimensions is large (chains, draws, series length, forecast horizon, or the model's "
    "state, component or group size)";

// Effects 1, 2, -1, -2 have one entry per period and sum to zero, as validation requires. Each
// variance prior is a shape/scale pair. Two chains of 10 kept draws after 5 warmup sweeps keep the
// fits small.
SeasonalLocalLevelConfig base_config() {
    SeasonalLocalLevelConfig c;
    c.initial_seasonal_effects = {1, 2, -1, -2};
    c.period = 4;
    c.initial_level = 0.0;
    c.initial_level_variance = 10.0;
    c.initial_seasonal_variance = 2.0;
    c.level_variance_prior = {2.0, 0.5};
    c.seasonal_variance_prior = {2.0, 0.2};
    c.observation_variance_prior = {2.0, 1.0};
    c.chains = 2;
    c.warmup = 5;
    c.draws = 10;
    c.thinning = 1;
    c.seed = 42;
    return c;
}

// The level is a random walk from 3 with step sd 0.1, plus the cycle effect for t mod 4 and noise
// with sd 0.5. n must exceed 3 because y[3] is overwritten. Setting positions 3 and n/2 to NaN
// leaves n - 2 finite values, e.g. 22 of 24.
std::vector<double> seasonal_series(std::size_t n, std::uint64_t seed) {
    random::ChaCha8 g(seed);
    const double cycle[] = {1.0, 2.0, -1.0, -2.0};
    std::vector<double> y(n);
    double level = 3.0;
    for (std::size_t t = 0; t < n; ++t) {
        level += 0.1 * random::standard_normal(g);
        y[t] = level + cycle[t % 4] + 0.5 * random::standard_normal(g);
    }
    y[3] = kNaN;
    y[n / 2] = kNaN;
    return y;
}

// Every draw of every chain is the same, so a forecast's inputs are known exactly. chains = 0 or
// draws = 0 gives the empty posteriors that the checks reject.
SeasonalLocalLevelPosterior posterior_of(std::size_t chains, std::size_t draws, const Draw& d, std::uint64_t period) {
    return SeasonalLocalLevelPosterior(std::vector<std::vector<Draw>>(chains, std::vector<Draw>(draws, d)), period);
}

}  // namespace

// ---------------------------------------------------------------- checks

TEST(SeasonalFit, ChecksInOrder) {
    using Cfg = SeasonalLocalLevelConfig;
    const auto y = seasonal_series(24, 1);
    struct Case {
        std::function<void(Cfg&)> change;
        std::vector<double> y;
        Error error;
    };
    const auto config = [](std::string t) { return Error::invalid_configuration(std::move(t)); };
    std::vector<double> sparse(10, kNaN);
    sparse[2] = 1.0;
    sparse[7] = 2.0;
    // infinite keeps sparse's two finite values and adds an infinity at position 4. A case using
    // it therefore shows that the infinity is reported before the too-few-values error.
    std::vector<double> infinite = sparse;
    infinite[4] = kInf;
    // Each case breaks the check it expects and at least one later check too, so the reported
    // error shows which check runs first; e.g. the first case also sets chains to 0 and a NaN
    // level, yet the period error wins. The size case is 1 chain × 3,571,429 draws × 7 values
    // (three variances and a four-element state) = 25,000,003. In the last case, the scale 5e-324
    // halved by shape + 1 = 2 rounds to zero, so the working model rejects its observation
    // variance.
    const Case cases[] = {
        {[](Cfg& c) { c.period = 1; c.initial_seasonal_effects = {}; c.chains = 0; c.initial_level = kNaN; }, y,
         config("seasonal period must be at least 2")},
        {[](Cfg& c) { c.initial_seasonal_effects = {1, -1, 0}; c.initial_level = kNaN; }, y,
         config("initial seasonal effects have 3 entries; expected 4")},
        {[](Cfg& c) { c.initial_level = kNaN; c.initial_seasonal_effects = {1, 1, 1, 1}; }, y,
         config("initial level and seasonal effects must be finite")},
        {[](Cfg& c) { c.initial_seasonal_effects = {1, kInf, 1, 1}; }, y,
         config("initial level and seasonal effects must be finite")},
        {[](Cfg& c) { c.initial_seasonal_effects = {1, 1, 1, 1}; c.initial_level_variance = 0; }, y,
         config("initial seasonal effects must sum to zero")},
        {[](Cfg& c) { c.initial_level_variance = 0; c.initial_seasonal_variance = 0; }, y,
         config("initial level variance must be finite and strictly positive")},
        {[](Cfg& c) { c.initial_seasonal_variance = kNaN; c.level_variance_prior.shape = 0; }, y,
         config("initial seasonal variance must be finite and strictly positive")},
        {[](Cfg& c) { c.level_variance_prior.shape = 0; c.seasonal_variance_prior.shape = 0; }, y,
         config("level-variance prior shape must be finite and strictly positive")},
        {[](Cfg& c) { c.seasonal_variance_prior.scale = kInf; c.observation_variance_prior.shape = 0; }, y,
         config("seasonal-variance prior scale must be finite and strictly positive")},
        {[](Cfg& c) { c.observation_variance_prior.shape = kNaN; c.chains = 0; }, y,
         config("observation-variance prior shape must be finite and strictly positive")},
        {[](Cfg& c) { c.chains = 0; }, infinite, config("number of chains must be positive")},
        {[](Cfg&) {}, infinite, Error::invalid_observations("observations may be finite or NaN, but not infinite")},
        {[](Cfg&) {}, sparse,
         Error::invalid_observations(
             "a seasonal local-level fit needs at least 3 finite observations, one per inferred variance (3); got 2")},
        {[](Cfg& c) { c.chains = 1; c.draws = 3'571'429; }, y,
         config("seasonal fit would materialize 25000003 values, above the safety limit of 25 million; " + kHint)},
        {[](Cfg& c) { c.observation_variance_prior = {1.0, 5e-324}; }, y,
         Error::numerical_failure("could not build seasonal state model: invalid variance: observation variance must "
                                  "be finite and strictly positive")},
    };
    // Each case starts from a fresh base configuration, so edits never carry over between cases.
    for (const auto& c : cases) {
        auto cfg = base_config();
        c.change(cfg);
        const auto fit = fit_bayesian_seasonal_local_level(c.y, cfg);
        ASSERT_FALSE(fit.has_value()) << c.error.text;
        EXPECT_EQ(fit.error(), c.error);
    }
}

TEST(SeasonalFit, WorkingSizeCountsMissingValues) {
    // (n + 1)·s·s·3 with s = 4 is 48 (n + 1): n = 520,832 fits, one more does not.
    auto cfg = base_config();
    cfg.chains = 1;
    cfg.draws = 1;
    cfg.warmup = 0;
    std::vector<double> y(520'833, kNaN);
    // Only three values are finite, the minimum for three variances. The observation checks
    // therefore pass, and the size check, which counts every position including NaNs, is the one
    // that fails.
    y[0] = y[1] = y[2] = 1.0;
    const auto fit = fit_bayesian_seasonal_local_level(y, cfg);
    ASSERT_FALSE(fit.has_value());
    EXPECT_EQ(fit.error(), Error::invalid_configuration("seasonal fit would materialize 25000032 values, above the "
                                                        "safety limit of 25 million; " + kHint));
}

// ---------------------------------------------------------------- sweeps and chains

TEST(SeasonalGibbs, SweepDrawsThePathThenTheThreeVariances) {
    // Replays one sweep: FFBS on the working model with the start values written into
    // Q[0][0], Q[1][1] and V, then W_L, W_S and V from their conditionals in that order.
    const auto cfg = base_config();
    // Thirty values with NaN at positions 3 and 15 leave 28 finite ones, the count passed to the
    // chain below.
    const auto y = seasonal_series(30, 2);
    // Each variance is the prior's scale / (shape + 1) (0.5/3, 0.2/3, 1.0/3 with shape 2). This
    // matches the working model the fit builds, as the chain-replay test below also relies on.
    auto model = state_space::LinearGaussianStateSpace::seasonal_local_level(4, cfg.initial_seasonal_effects, 0.5 / 3,
                                                                              0.2 / 3, 1.0 / 3, 0, 10, 2)
                     .value();
    // start_copy is an identical stream, so drawing three start values from it in the order W_L,
    // W_S, V reproduces what the chain's constructor drew from start.
    random::ChaCha8 start(3), start_copy(3);
    SeasonalGibbs chain(y, cfg, model, 28, start);
    const double wl = forecast_common::variance_start_value(start_copy, 2.0, 0.5);
    const double ws = forecast_common::variance_start_value(start_copy, 2.0, 0.2);
    const double v = forecast_common::variance_start_value(start_copy, 2.0, 1.0);
    random::ChaCha8 gen(9);
    // replay is a copy of gen taken before the sweep, so FFBS and the three inverse-gamma draws
    // below consume the same random numbers in the same order.
    random::ChaCha8 replay = gen;
    const auto draw = chain.sweep(gen);
    ASSERT_TRUE(draw.has_value());

    // The covariance is a row-major 4×4 array, so index 0 is Q[0][0] (level) and index 5 is
    // Q[1][1] (the newest seasonal effect).
    model.process_covariance[0] = wl;
    model.process_covariance[5] = ws;
    model.observation_variance = v;
    const auto path = model.sample_states_ffbs(y, replay).value();
    double ss_l = 0, ss_s = 0, ss_v = 0;
    // The path has n + 1 states, the first being the initial state, so observation t pairs with
    // path[t + 1]. The seasonal disturbance is the new effect plus the three previous effects,
    // because the transition sets the new effect to minus their sum.
    for (std::size_t t = 1; t < path.size(); ++t) {
        ss_l += std::pow(path[t][0] - path[t - 1][0], 2);
        ss_s += std::pow(path[t][1] + (path[t - 1][1] + path[t - 1][2] + path[t - 1][3]), 2);
    }
    // Only finite observations enter the residual sum for V, matching its shape term of 28 / 2.
    for (std::size_t t = 0; t < y.size(); ++t)
        if (!std::isnan(y[t])) ss_v += std::pow(y[t] - path[t + 1][0] - path[t + 1][1], 2);
    // Shapes: n/2 = 15 for the state variances (missing values count), 28/2 for V.
    const double w_l = forecast_common::draw_inverse_gamma_variance(replay, 2.0 + 15, 0.5 + ss_l / 2).value();
    const double w_s = forecast_common::draw_inverse_gamma_variance(replay, 2.0 + 15, 0.2 + ss_s / 2).value();
    const double w_v = forecast_common::draw_inverse_gamma_variance(replay, 2.0 + 14, 1.0 + ss_v / 2).value();
    // EXPECT_EQ compares doubles bit for bit, so any change in draw order or in the arithmetic of
    // the sums fails here.
    EXPECT_EQ(draw->level_variance, w_l);
    EXPECT_EQ(draw->seasonal_variance, w_s);
    EXPECT_EQ(draw->observation_variance, w_v);
    EXPECT_EQ(draw->terminal_state, path.back());
}

// With warmup 0, thinning 2 and 3 draws, each chain runs six sweeps and keeps the second, fourth
// and sixth (i = 1, 3, 5).
TEST(SeasonalFit, ChainsReplayTheirSweepsAndKeepTheScheduledIterations) {
    auto cfg = base_config();
    cfg.warmup = 0;
    cfg.draws = 3;
    cfg.thinning = 2;
    const auto y = seasonal_series(20, 4);
    const auto fit = fit_bayesian_seasonal_local_level(y, cfg);
    ASSERT_TRUE(fit.has_value());
    EXPECT_EQ(fit->period(), 4u);
    const auto model = state_space::LinearGaussianStateSpace::seasonal_local_level(4, cfg.initial_seasonal_effects,
                                                                                    0.5 / 3, 0.2 / 3, 1.0 / 3, 0, 10, 2)
                           .value();
    for (std::uint64_t c = 0; c < 2; ++c) {
        // Each chain's main stream is derived from the fit seed, a tag and the chain number. Its
        // start-value stream comes from that seed with a second tag. 18 is the finite count of the
        // 20 values.
        const std::uint64_t seed = seeding::chain_seed(42, seeding::tag("SEAS_FIT"), c);
        random::ChaCha8 start(seeding::stream_seed(seed, seeding::tag("START_PT")));
        random::ChaCha8 gen(seed);
        SeasonalGibbs chain(y, cfg, model, 18, start);
        std::vector<Draw> kept;
        for (int i = 0; i < 6; ++i) {
            auto draw = chain.sweep(gen);
            ASSERT_TRUE(draw.has_value());
            if (i % 2 == 1) kept.push_back(std::move(*draw));
        }
        EXPECT_EQ(fit->chains()[c], kept) << "chain " << c;
    }
}

TEST(SeasonalGibbs, SweepsAllocateOnlyTheRetainedTerminalState) {
    const auto cfg = base_config();
    const auto y = seasonal_series(300, 5);
    const auto model = state_space::LinearGaussianStateSpace::seasonal_local_level(4, cfg.initial_seasonal_effects,
                                                                                    0.1, 0.1, 0.3, 0, 10, 2)
                           .value();
    random::ChaCha8 start(2), gen(3);
    SeasonalGibbs chain(y, cfg, model, 298, start);
    // The first sweep runs before counting starts, so any one-time buffer growth is excluded.
    // After that, each of the 100 sweeps accounts for exactly one allocation.
    ASSERT_TRUE(chain.sweep(gen).has_value());
    const long before = vornak_test::t_allocations;
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(chain.sweep(gen).has_value());
    EXPECT_EQ(vornak_test::t_allocations - before, 100);
}

// in_arena runs the call with 1 and then 8 threads. Six chains give the work something to split,
// and both the fits and the forecasts must match bit for bit.
TEST(SeasonalFit, SameSeedSameBitsOnAnyThreadCount) {
    auto cfg = base_config();
    cfg.chains = 6;
    const auto y = seasonal_series(24, 6);
    auto fit = [&] { return fit_bayesian_seasonal_local_level(y, cfg); };
    const auto one = vornak_test::in_arena(1, fit);
    const auto many = vornak_test::in_arena(8, fit);
    ASSERT_TRUE(one.has_value() && many.has_value());
    EXPECT_EQ(one->chains(), many->chains());
    const auto f1 = vornak_test::in_arena(1, [&] { return one->forecast(5, 7); });
    const auto f8 = vornak_test::in_arena(8, [&] { return many->forecast(5, 7); });
    ASSERT_TRUE(f1.has_value() && f8.has_value());
    EXPECT_EQ(f1->level, f8->level);
    EXPECT_EQ(f1->seasonal, f8->seasonal);
    EXPECT_EQ(f1->observation, f8->observation);
    EXPECT_EQ(f1->cumulative_observation, f8->cumulative_observation);
}

TEST(SeasonalFitSlow, TerminalStateFollowsTheFilterWithNearlyFixedVariances) {
    // Priors of shape 1e8 pin the variances at the fixture's values; the terminal state
    // is then N(a_N, P_N) of the reference filter.
    const auto& c = vornak_test::kalman_case("seasonal period 4");
    const auto y = c.series();
    auto cfg = base_config();
    cfg.initial_seasonal_effects = {1, -2, 0.5, 0.5};
    cfg.initial_level = 10;
    cfg.initial_level_variance = 4;
    cfg.initial_seasonal_variance = 1;
    cfg.level_variance_prior = {1e8, 1e8 * 0.1};
    cfg.seasonal_variance_prior = {1e8, 1e8 * 0.05};
    cfg.observation_variance_prior = {1e8, 1e8 * 0.3};
    cfg.chains = 4;
    cfg.warmup = 10;
    cfg.draws = 2500;
    const auto fit = fit_bayesian_seasonal_local_level(y, cfg);
    ASSERT_TRUE(fit.has_value());
    const std::size_t steps = y.size();
    const auto& means = c.at("filtered_means");
    const auto& covs = c.at("filtered_covariances");
    // Reference means are stored flat with 4 values per step and covariances with 16, so these
    // point at the last step's filtered mean and covariance.
    const double* m = means.data() + (steps - 1) * 4;
    const double* p = covs.data() + (steps - 1) * 16;
    std::vector<std::vector<double>> values(4);
    for (const auto& chain : fit->chains())
        for (const auto& d : chain)
            for (std::size_t j = 0; j < 4; ++j) values[j].push_back(d.terminal_state[j]);
    for (std::size_t j = 0; j < 4; ++j) {
        const double sd = std::sqrt(p[j * 4 + j]);
        double sum = 0.0;
        std::vector<double> cdf;
        for (const double v : values[j]) {
            sum += v;
            // Normal CDF of each draw under N(m_j, P_jj), computed via erfc; these values are
            // uniform if the marginal matches.
            cdf.push_back(0.5 * boost::math::erfc(-(v - m[j]) / (sd * std::sqrt(2.0))));
        }
        const double count = static_cast<double>(values[j].size());
        // Treats the 4 × 2500 = 10,000 draws as independent, so the standard error is sd /
        // sqrt(count), and allows a gap of up to 5 of them.
        EXPECT_LT(std::fabs(sum / count - m[j]) / (sd / std::sqrt(count)), 5.0) << "coordinate " << j;
        // Kolmogorov–Smirnov tests run only on the level and the newest seasonal effect
        // (coordinates 0 and 1); the other two coordinates are only mean-checked.
        if (j < 2) {
            EXPECT_GT(vornak_test::ks_p_value(std::move(cdf)), 1e-3) << "coordinate " << j;
        }
    }
}

// ---------------------------------------------------------------- forecast

TEST(SeasonalForecast, Checks) {
    // Draw fields are the terminal state, then the level, seasonal and observation variances. A
    // three-element state makes these draws fit period 3.
    const Draw good{{1, 0.5, -0.5}, 0.1, 0.2, 0.3};
    struct Case {
        SeasonalLocalLevelPosterior posterior;
        std::uint64_t horizon;
        Error error;
    };
    Draw zero_level = good;
    zero_level.level_variance = 0;
    Draw nan_seasonal = good;
    nan_seasonal.seasonal_variance = kNaN;
    Draw bad_obs = good;
    bad_obs.observation_variance = -1;
    // bad_obs breaks both the level and the observation variance, and the level error is the one
    // reported, so the level variance is checked first.
    bad_obs.level_variance = 0;
    Draw short_state = good;
    short_state.terminal_state = {1, 0.5};
    Draw nan_state = good;
    nan_state.terminal_state = {1, kNaN, 0};
    // With period 2 and state {1.7e308, -1.7e308}, the next effect is minus the last, about
    // 1.7e308. Level plus effect then overflows to infinity in the observation.
    Draw overflow{{1.7e308, -1.7e308}, 1e-300, 1e-300, 1e-300};
    // Size case: 1 chain × 2 draws × 3,125,001 steps × 4 series (level, seasonal, observation,
    // cumulative) = 25,000,008. A horizon of 2^62 times 4 exceeds 64 bits and gets its own
    // overflow message.
    const Case cases[] = {
        {posterior_of(1, 1, good, 3), 0, Error::invalid_configuration("forecast horizon must be positive")},
        {posterior_of(1, 1, good, 1), 1,
         Error::invalid_configuration("posterior must contain a valid period and non-empty chains")},
        {posterior_of(0, 0, good, 3), 1,
         Error::invalid_configuration("posterior must contain a valid period and non-empty chains")},
        {posterior_of(2, 0, good, 3), 1,
         Error::invalid_configuration("posterior must contain a valid period and non-empty chains")},
        {posterior_of(1, 2, good, 3), 3'125'001,
         Error::invalid_configuration("seasonal forecast would materialize 25000008 values, above the safety limit of "
                                      "25 million; " + kHint)},
        {posterior_of(1, 1, good, 3), std::uint64_t{1} << 62,
         Error::invalid_configuration("seasonal forecast size overflows and exceeds the safety limit of 25 million "
                                      "values; " + kHint)},
        {posterior_of(1, 1, bad_obs, 3), 1,
         Error::numerical_failure("level variance must be finite and strictly positive")},
        {posterior_of(1, 1, nan_seasonal, 3), 1,
         Error::numerical_failure("seasonal variance must be finite and strictly positive")},
        {posterior_of(1, 1, short_state, 3), 1, Error::numerical_failure("posterior terminal seasonal state is invalid")},
        {posterior_of(1, 1, nan_state, 3), 1, Error::numerical_failure("posterior terminal seasonal state is invalid")},
        {posterior_of(1, 1, overflow, 2), 1, Error::numerical_failure("seasonal forecast simulation overflowed")},
    };
    // Every case forecasts with seed 1, so only the posterior and horizon decide the error.
    for (const auto& c : cases) {
        const auto f = c.posterior.forecast(c.horizon, 1);
        ASSERT_FALSE(f.has_value()) << c.error.text;
        EXPECT_EQ(f.error(), c.error);
    }
}

TEST(SeasonalForecast, PathsReplayTheForecastStream) {
    // The standard deviations are the square roots of the draw's variances: 0.2, 0.1 and 0.3.
    const Draw d{{5.0, 0.5, -0.25, 1.0}, 0.04, 0.01, 0.09};
    const auto posterior = posterior_of(2, 2, d, 4);
    const auto f = posterior.forecast(6, 11);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->horizon(), 6u);
    for (std::uint64_t c = 0; c < 2; ++c) {
        // Each chain has its own generator, seeded from the forecast seed, a tag and the chain
        // index. Its draws share it in order, so draw k = 1 continues where k = 0 stopped.
        random::ChaCha8 gen(seeding::chain_seed(11, seeding::tag("SEAS_FCS"), c));
        for (std::size_t k = 0; k < 2; ++k) {
            std::vector<double> q = d.terminal_state;
            double total = 0.0;
            for (std::size_t t = 0; t < 6; ++t) {
                // Three normals per step, in this order: level shock, seasonal shock, observation
                // noise.
                const double z1 = random::standard_normal(gen);
                const double z2 = random::standard_normal(gen);
                const double z3 = random::standard_normal(gen);
                const double sum = q[1] + q[2] + q[3];
                const double level = q[0] + 0.2 * z1;
                // The new effect is its shock minus the sum of the last period - 1 effects, and
                // the state shifts so the oldest effect drops out. E.g. from {5, 0.5, -0.25, 1}
                // the new effect has mean -(0.5 - 0.25 + 1) = -1.25.
                const double effect = 0.1 * z2 - sum;
                q = {level, effect, q[1], q[2]};
                const double y = level + effect + 0.3 * z3;
                total += y;
                EXPECT_EQ(f->level[c][k][t], level);
                EXPECT_EQ(f->seasonal[c][k][t], effect);
                EXPECT_EQ(f->observation[c][k][t], y);
                EXPECT_EQ(f->cumulative_observation[c][k][t], total);
            }
        }
    }
    // The summaries only need to succeed and give one mean per step; their values are not checked
    // here.
    const auto means = f->cumulative_observation_means();
    ASSERT_TRUE(means.has_value());
    EXPECT_EQ(means->size(), 6u);
    const auto q = f->seasonal_quantiles(std::vector<double>{0.5});
    ASSERT_TRUE(q.has_value());

    // Period 2: the effect flips sign when the seasonal variance is tiny.
    const auto two = posterior_of(1, 1, Draw{{0.0, 3.0}, 1e-30, 1e-30, 1e-30}, 2).forecast(3, 1);
    ASSERT_TRUE(two.has_value());
    // With state {0, 3}, each effect is minus the previous one, -3, 3, -3, up to noise of sd
    // 1e-15.
    EXPECT_NEAR(two->seasonal[0][0][0], -3.0, 1e-12);
    EXPECT_NEAR(two->seasonal[0][0][1], 3.0, 1e-12);
    EXPECT_NEAR(two->seasonal[0][0][2], -3.0, 1e-12);
    const auto h1 = posterior_of(1, 3, d, 4).forecast(1, 2);
    ASSERT_TRUE(h1.has_value());
    // With one step, the running total is just the first observation.
    EXPECT_EQ(h1->cumulative_observation, h1->observation);
}

TEST(SeasonalPosterior, DiagnosticsRows) {
    const Draw d{{5.0, 0.5, -0.25, 1.0}, 0.04, 0.01, 0.09};
    const auto report = posterior_of(2, 8, d, 4).diagnostics();
    std::vector<std::string> names;
    for (const auto& row : report.params) names.push_back(row.name);
    EXPECT_EQ(names, (std::vector<std::string>{"level_variance", "seasonal_variance", "observation_variance",
                                                "terminal_level", "terminal_seasonal[0]", "terminal_seasonal[1]",
                                                "terminal_seasonal[2]"}));
    // Rows follow the order above, so row 4 is state[1] = 0.5 and row 1 is the seasonal variance
    // 0.01. Identical draws make each mean exact up to rounding.
    EXPECT_NEAR(report.params[4].mean, 0.5, 1e-15);
    EXPECT_NEAR(report.params[1].mean, 0.01, 1e-15);
}
