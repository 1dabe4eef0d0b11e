/*
 * Tests for regression on top of the local-level, local-linear-trend and seasonal state-space
 * bases: building the configuration, the order of the fit's input checks, one Gibbs sweep, chain
 * scheduling and seeding, thread-count independence, coefficient recovery, forecasting and
 * diagnostics, and the Fourier feature design. Helpers in the anonymous namespace build small
 * priors, base configurations and a simulated series with three features and two missing values.
 * Several tests rebuild a result by hand: they copy a ChaCha8 generator and replay the same draws
 * in the same order, then compare with exact equality. Errors are checked by kind and by the exact
 * message text.
 */
#include <gtest/gtest.h>

#include <boost/math/special_functions/erf.hpp>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "allocation_counter.hpp"
#include "base/seeding.hpp"
#include "conjugate/bayesian_regression.hpp"
#include "forecast/common.hpp"
#include "support/arena.hpp"
#include "support/reference.hpp"

using namespace vornak;
using namespace vornak::bayesian_regression;
using Kind = StateSpaceError::Kind;
using state_space::LinearGaussianStateSpace;

namespace {

// NaN marks a missing observation, which the fit accepts; an infinity is refused.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Appended to every size-limit message; the tests compare whole messages, so this text must match
// the library's wording exactly.
const std::string kHint =
    "reduce whichever of its dimensions is large (chains, draws, series length, forecast horizon, or the model's "
    "state, component or group size)";

// Rows of `width` values laid out flat, as spans.
std::vector<std::span<const double>> rows_of(const std::vector<double>& flat, std::size_t width) {
    // The spans borrow from `flat`, so `flat` must outlive the rows; a temporary is enough only
    // within one full expression.
    std::vector<std::span<const double>> rows;
    // The condition `i + width <= size` drops a trailing partial row, so 5 values of width 2 give
    // 2 rows.
    for (std::size_t i = 0; i + width <= flat.size(); i += width) rows.emplace_back(flat.data() + i, width);
    return rows;
}

// Zero mean and covariance `variance`·I, stored k×k row-major, so k = 2 fills indices 0 and 3; the
// recovery test passes 100 for a weak prior.
GaussianCoefficientPrior prior(std::size_t k, double variance = 4.0) {
    std::vector<double> cov(k * k, 0.0);
    for (std::size_t i = 0; i < k; ++i) cov[i * k + i] = variance;
    return GaussianCoefficientPrior::create(std::vector<double>(k, 0.0), std::move(cov)).value();
}

// Each prior pair is {shape, scale}; the test below reads `scale` back as the second value. Seed
// 42 is also the base of the hand-built chain seeds further down.
LocalLevelConfig level_config() {
    LocalLevelConfig c;
    c.process_variance_prior = {2.0, 0.1};
    c.observation_variance_prior = {2.0, 0.5};
    c.initial_mean = 0.0;
    c.initial_variance = 10.0;
    c.chains = 2;
    c.warmup = 20;
    c.draws = 30;
    c.thinning = 1;
    c.seed = 42;
    return c;
}

LocalLinearTrendConfig trend_config() {
    LocalLinearTrendConfig c;
    c.initial_mean = {0.0, 0.0};
    // Row-major 2×2 covariance of (level, slope): variance 10 for the level and 1 for the slope.
    c.initial_covariance = {10.0, 0.0, 0.0, 1.0};
    c.level_variance_prior = {2.0, 0.05};
    c.slope_variance_prior = {2.0, 0.001};
    c.observation_variance_prior = {2.0, 0.5};
    c.chains = 2;
    c.warmup = 20;
    c.draws = 30;
    c.thinning = 1;
    c.seed = 42;
    return c;
}

SeasonalLocalLevelConfig seasonal_config() {
    SeasonalLocalLevelConfig c;
    // One initial effect per season, so the vector's length matches `period` = 4.
    c.initial_seasonal_effects = {0, 0, 0, 0};
    c.period = 4;
    c.initial_level = 0.0;
    c.initial_level_variance = 10.0;
    c.initial_seasonal_variance = 4.0;
    c.level_variance_prior = {2.0, 0.05};
    c.seasonal_variance_prior = {2.0, 0.01};
    c.observation_variance_prior = {2.0, 0.5};
    c.chains = 2;
    c.warmup = 20;
    c.draws = 30;
    c.thinning = 1;
    c.seed = 42;
    return c;
}

// A series y_t = structure_t + f_t·β + noise with k = 3 features, two values missing.
struct Simulated {
    std::vector<double> y;
    // Row-major: feature j of step t sits at t·3 + j.
    std::vector<double> features;  // n × 3
};
// `structure` 0 is a random-walk level, 1 adds a slope of 0.05 per step, and 2 adds a four-step
// cycle. Each step draws three features, then one level shock (sd 0.1), then the observation noise
// (sd 0.3), so a given seed always gives the same series.
Simulated simulate(std::size_t n, const std::vector<double>& beta, int structure, std::uint64_t seed) {
    random::ChaCha8 g(seed);
    Simulated s;
    s.y.resize(n);
    s.features.resize(n * 3);
    double level = 1.0, slope = 0.05;
    const double cycle[] = {1.5, -0.5, 0.5, -1.5};
    for (std::size_t t = 0; t < n; ++t) {
        for (std::size_t j = 0; j < 3; ++j) s.features[t * 3 + j] = random::standard_normal(g);
        level += (structure == 1 ? slope : 0.0) + 0.1 * random::standard_normal(g);
        double x = level + (structure == 2 ? cycle[t % 4] : 0.0);
        for (std::size_t j = 0; j < 3; ++j) x += s.features[t * 3 + j] * beta[j];
        s.y[t] = x + 0.3 * random::standard_normal(g);
    }
    // Indices 5 and n − 3 become missing, so n must exceed 5; with n = 12 the gaps are at 5 and 9.
    // The features keep every row.
    s.y[5] = kNaN;
    s.y[n - 3] = kNaN;
    return s;
}

// On a kind mismatch, the streamed message shows which error was actually returned.
void expect_error(const StateSpaceError& e, Kind kind, const std::string& message) {
    EXPECT_EQ(e.kind, kind) << e.message;
    EXPECT_EQ(e.message, message);
}

}  // namespace

// ---------------------------------------------------------------- configurations

TEST(RegressionConfig, BuiltFromTheStructuralConfigurations) {
    const auto level = RegressionConfig::from_local_level(level_config(), prior(2)).value();
    // The base model's dimension counts only the structural state; the coefficients are added
    // later by `with_static_regression`.
    EXPECT_EQ(level.model.dimension, 1u);
    EXPECT_EQ(level.model.initial_covariance, (std::vector<double>{10.0}));
    EXPECT_EQ(level.innovation_indices, (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(level.innovation_names, (std::vector<std::string>{"process_variance"}));
    EXPECT_EQ(level.innovation_priors[0].scale, 0.1);
    EXPECT_EQ(level.observation_prior.scale, 0.5);
    EXPECT_FALSE(level.seasonal);

    auto trend_cfg = trend_config();
    // The off-diagonal 0.5 must survive into the model's initial covariance, while the process
    // covariance starts as the identity.
    trend_cfg.initial_covariance = {10.0, 0.5, 0.5, 1.0};
    const auto trend = RegressionConfig::from_trend(trend_cfg, prior(2)).value();
    EXPECT_EQ(trend.model.process_covariance, (std::vector<double>{1, 0, 0, 1}));
    EXPECT_EQ(trend.model.initial_covariance, (std::vector<double>{10.0, 0.5, 0.5, 1.0}));
    EXPECT_EQ(trend.innovation_names, (std::vector<std::string>{"level_variance", "slope_variance"}));

    const auto seasonal = RegressionConfig::from_seasonal(seasonal_config(), prior(1)).value();
    EXPECT_EQ(seasonal.model.dimension, 4u);
    EXPECT_EQ(seasonal.innovation_indices, (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(seasonal.innovation_names, (std::vector<std::string>{"level_variance", "seasonal_variance"}));
    EXPECT_TRUE(seasonal.seasonal);
    // The copy must carry the same transition matrix as the original.
    const auto copy = seasonal.clone();
    EXPECT_EQ(copy.model.transition, seasonal.model.transition);

    // A failing model is returned as its own error.
    auto bad_level = level_config();
    // A zero initial variance is reported with the base model's own error, not a
    // regression-specific one.
    bad_level.initial_variance = 0;
    expect_error(RegressionConfig::from_local_level(bad_level, prior(1)).error(), Kind::NotPositiveDefinite,
                 "initial covariance must be strictly positive definite");
    auto bad_seasonal = seasonal_config();
    bad_seasonal.period = 1;
    expect_error(RegressionConfig::from_seasonal(bad_seasonal, prior(1)).error(), Kind::InvalidParameter,
                 "seasonal period must be at least 2");

    expect_error(GaussianCoefficientPrior::create({}, {}).error(), Kind::InvalidDimension,
                 "coefficient prior must not be empty");
    // The matrix {1, 2, 2, 1} has determinant 1 − 4 = −3, so it is symmetric but not positive
    // definite.
    expect_error(GaussianCoefficientPrior::create({0, 0}, {1, 2, 2, 1}).error(), Kind::NotPositiveDefinite,
                 "coefficient prior covariance must be strictly positive definite");
}

// ---------------------------------------------------------------- fit checks

TEST(RegressionFit, ChecksInOrder) {
    // Each case injects several faults into one fresh configuration and data set; only the first
    // check reached may report, so the expected message pins down the order of the checks.
    struct Case {
        std::function<void(RegressionConfig&, std::vector<double>&, std::vector<double>&)> change;
        Kind kind;
        std::string message;
    };
    // Twelve steps on the plain level base, with values 5 and 9 missing and a 12×3 feature block.
    const auto y0 = simulate(12, {1, 0, 0}, 0, 1);
    using Y = std::vector<double>;
    // In order: the infinity beats the short exog and the zero chains. One finite value is fewer
    // than the two inferred variances (process and observation). Five observations with four rows
    // beats zero chains. Zero chains beats the non-constant observation variance. That variance
    // beats the out-of-range index 3. Index 1 is outside a one-state model.
    const Case cases[] = {
        {[](RegressionConfig& c, Y& y, Y& x) { y[0] = kInf; x.resize(3); c.chains = 0; }, Kind::InvalidParameter,
         "observations may be finite or NaN, but not infinite"},
        {[](RegressionConfig&, Y& y, Y& x) { y.assign(12, kNaN); y[3] = 1; x.resize(3); }, Kind::InvalidParameter,
         "a regression fit needs at least 2 finite observations, one per inferred variance (2); got 1"},
        {[](RegressionConfig& c, Y& y, Y& x) { y.resize(5); x.resize(4 * 3); c.chains = 0; }, Kind::InvalidParameter,
         "exog must have one row per observation, including missing observations"},
        {[](RegressionConfig& c, Y&, Y&) { c.chains = 0; (void)c.model.set_observation_variances(Y(12, 1.0)); },
         Kind::InvalidParameter, "number of chains must be positive"},
        {[](RegressionConfig& c, Y&, Y&) { (void)c.model.set_observation_variances(Y(12, 1.0)); c.innovation_indices = {3}; },
         Kind::InvalidParameter, "regression variance inference requires a constant observation variance"},
        {[](RegressionConfig& c, Y&, Y&) { c.innovation_indices = {1}; }, Kind::InvalidParameter,
         "innovation indices, priors and names must align"},
        {[](RegressionConfig& c, Y&, Y&) { c.innovation_names.push_back("x"); }, Kind::InvalidParameter,
         "innovation indices, priors and names must align"},
        {[](RegressionConfig& c, Y&, Y&) {
             // A duplicated index with lengths kept aligned reaches the uniqueness check.
             c.innovation_indices = {0, 0};
             c.innovation_priors.push_back({0.0, 1.0});
             c.innovation_names.push_back("again");
         },
         Kind::InvalidParameter,
         "inferred innovation indices must be unique and uncorrelated with all other innovations for inverse-gamma "
         "conjugacy"},
        {[](RegressionConfig& c, Y&, Y&) { c.innovation_priors[0].shape = 0; c.observation_prior.scale = 0; },
         Kind::InvalidParameter, "process_variance prior shape must be finite and strictly positive"},
        {[](RegressionConfig& c, Y&, Y&) { c.observation_prior.scale = -1; c.chains = 1; c.draws = 6'000'000; },
         Kind::InvalidParameter, "observation_variance prior scale must be finite and strictly positive"},
        // k + d + m + 1 = 6 values per draw.
        {[](RegressionConfig& c, Y&, Y&) { c.chains = 1; c.draws = 4'166'667; c.coefficient_prior.mean[0] = kNaN; },
         Kind::InvalidParameter,
         "regression fit would materialize 25000002 values, above the safety limit of 25 million; " + kHint},
        {[](RegressionConfig& c, Y&, Y&) { c.coefficient_prior = {}; }, Kind::InvalidDimension,
         "coefficient prior must not be empty"},
        {[](RegressionConfig& c, Y&, Y& x) { x[4] = kNaN; c.coefficient_prior.mean[0] = kNaN; }, Kind::NonFiniteValue,
         "initial mean must contain only finite values"},
    };
    for (const auto& c : cases) {
        // Rebuilt for each case so that no change leaks into the next; three coefficients match
        // the feature width.
        auto config = RegressionConfig::from_local_level(level_config(), prior(3)).value();
        auto y = y0.y;
        auto x = y0.features;
        c.change(config, y, x);
        // Rows are built after `change`, so resizing `x` changes the row count seen by the fit.
        const auto rows = rows_of(x, 3);
        const auto fit = fit_regression(y, rows, config);
        ASSERT_FALSE(fit.has_value()) << c.message;
        expect_error(fit.error(), c.kind, c.message);
    }

    // Correlated innovations: index 0 of a model with Q[0][1] = 0.1.
    auto config = RegressionConfig::from_trend(trend_config(), prior(3)).value();
    // Q[0][1] = 0.1 correlates the level with the slope, so inferring only the level variance is
    // refused.
    config.model.process_covariance = {1, 0.1, 0.1, 1};
    config.innovation_indices = {0};
    // Trimming priors and names to one entry keeps the lengths aligned, so the correlation check
    // is reached.
    config.innovation_priors.resize(1);
    config.innovation_names.resize(1);
    const auto rows = rows_of(y0.features, 3);
    expect_error(fit_regression(y0.y, rows, config).error(), Kind::InvalidParameter,
                 "inferred innovation indices must be unique and uncorrelated with all other innovations for "
                 "inverse-gamma conjugacy");
    // Index 2 on two states fails the alignment, before any uniqueness test.
    config.innovation_indices = {2};
    expect_error(fit_regression(y0.y, rows, config).error(), Kind::InvalidParameter,
                 "innovation indices, priors and names must align");
    // A trend base needs three finite values.
    auto trend = RegressionConfig::from_trend(trend_config(), prior(3)).value();
    // The trend base infers three variances (level, slope, observation), and only two values are
    // finite.
    std::vector<double> two(12, kNaN);
    two[1] = 1;
    two[7] = 2;
    const auto short_fit = fit_regression(two, rows, trend);
    expect_error(short_fit.error(), Kind::InvalidParameter,
                 "a regression fit needs at least 3 finite observations, one per inferred variance (3); got 2");
    // A level prior named level_variance labels its message with that name.
    trend.innovation_priors[0].shape = 0;
    expect_error(fit_regression(y0.y, rows, trend).error(), Kind::InvalidParameter,
                 "level_variance prior shape must be finite and strictly positive");
}

// ---------------------------------------------------------------- sweeps and chains

TEST(RegressionGibbs, SweepReplaysStateThenInnovationsThenObservationVariance) {
    const auto config = RegressionConfig::from_trend(trend_config(), prior(2)).value();
    const auto sim = simulate(25, {1, -1, 0.5}, 1, 3);
    // Only the first two simulated features are kept, to match the two-coefficient prior.
    std::vector<double> x2(25 * 2);
    for (std::size_t t = 0; t < 25; ++t) x2[t * 2] = sim.features[t * 3], x2[t * 2 + 1] = sim.features[t * 3 + 1];
    const auto rows = rows_of(x2, 2);
    // The augmented state is (level, slope, β0, β1), with the coefficients appended as static
    // states.
    auto augmented =
        LinearGaussianStateSpace::with_static_regression(config.model, rows, config.coefficient_prior.mean,
                                                         config.coefficient_prior.covariance)
            .value();
    // Both generators start from seed 4, so `start_copy` replays the starting variances that the
    // chain's constructor draws; 23 is the finite count (25 minus the two gaps).
    random::ChaCha8 start(4), start_copy(4);
    RegressionGibbs chain(sim.y, config, augmented, 23, start);
    // Starting values are drawn in the order level, slope, observation; the replay below relies on
    // that order.
    const double wl = forecast_common::variance_start_value(start_copy, 2.0, 0.05);
    const double ws = forecast_common::variance_start_value(start_copy, 2.0, 0.001);
    const double v = forecast_common::variance_start_value(start_copy, 2.0, 0.5);
    random::ChaCha8 gen(10);
    // A copy taken before the sweep, so the state draw and the three variance draws can be redone
    // from the same stream.
    random::ChaCha8 replay = gen;
    const auto draw = chain.sweep(gen);
    ASSERT_TRUE(draw.has_value());

    // In the 4×4 row-major covariance, index 5 = 1·4 + 1 is the slope's diagonal entry.
    augmented.process_covariance[0] = wl;
    augmented.process_covariance[5] = ws;
    augmented.observation_variance = v;
    // The path holds n + 1 states: entry 0 is the initial state, and observation t pairs with
    // path[t + 1].
    const auto path = augmented.sample_states_ffbs(sim.y, replay).value();
    double ss_l = 0, ss_s = 0, ss_v = 0;
    for (std::size_t t = 1; t < path.size(); ++t) {
        const auto& p = path[t - 1];
        // The trend transition maps the level to level + slope and keeps the slope, giving these
        // one-step residuals.
        ss_l += std::pow(path[t][0] - (p[0] + p[1]), 2);
        ss_s += std::pow(path[t][1] - (0.0 * p[0] + p[1]), 2);
    }
    for (std::size_t t = 0; t < 25; ++t)
        if (!std::isnan(sim.y[t])) {
            const auto& s = path[t + 1];
            // Observation residual: y minus the level and minus the regression on the two kept
            // features; missing steps add nothing.
            ss_v += std::pow((sim.y[t] - (s[0] + 0.0 * s[1])) - (s[2] * x2[t * 2] + s[3] * x2[t * 2 + 1]), 2);
        }
    // The innovation draws use 25 transitions and the observation draw uses the 23 finite values,
    // taken from the stream in the order level, slope, observation.
    const double w_l = draw_variance(25, replay, 2.0, 0.05, ss_l).value();
    const double w_s = draw_variance(25, replay, 2.0, 0.001, ss_s).value();
    const double w_v = draw_variance(23, replay, 2.0, 0.5, ss_v).value();
    EXPECT_EQ(draw->innovation_variances, (std::vector<double>{w_l, w_s}));
    EXPECT_EQ(draw->observation_variance, w_v);
    // The last path state is split into the two structural states and the two coefficients.
    EXPECT_EQ(draw->terminal_state, (std::vector<double>{path.back()[0], path.back()[1]}));
    EXPECT_EQ(draw->coefficients, (std::vector<double>{path.back()[2], path.back()[3]}));

    // A sweep after the first allocates only the retained draw's three vectors.
    const long before = vornak_test::t_allocations;
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(chain.sweep(gen).has_value());
    EXPECT_EQ(vornak_test::t_allocations - before, 300);
}

TEST(RegressionFit, ChainsKeepTheScheduledIterationsUnderTheZeroByteTag) {
    auto config = RegressionConfig::from_local_level(level_config(), prior(3)).value();
    // With no warmup, 3 draws and thinning 2, the chain runs 6 sweeps and keeps sweeps 1, 3 and 5
    // (zero-based).
    config.warmup = 0;
    config.draws = 3;
    config.thinning = 2;
    const auto sim = simulate(15, {1, 2, 3}, 0, 5);
    const auto rows = rows_of(sim.features, 3);
    const auto fit = fit_regression(sim.y, rows, config);
    ASSERT_TRUE(fit.has_value());
    const auto augmented = LinearGaussianStateSpace::with_static_regression(
                               config.model, rows, config.coefficient_prior.mean, config.coefficient_prior.covariance)
                               .value();
    // The fit's fixed tag for deriving chain seeds; chain c seeds from (42, tag, c).
    const std::uint64_t tag = 0x005245475F464954ULL;
    for (std::uint64_t c = 0; c < 2; ++c) {
        const std::uint64_t seed = seeding::chain_seed(42, tag, c);
        // Starting values come from a stream of their own, derived from the chain seed, so they do
        // not use the sweep generator.
        random::ChaCha8 start(seeding::stream_seed(seed, seeding::tag("START_PT")));
        random::ChaCha8 gen(seed);
        // 13 finite observations: 15 minus the gaps at 5 and 12.
        RegressionGibbs chain(sim.y, config, augmented, 13, start);
        std::vector<RegressionDraw> kept;
        for (int i = 0; i < 6; ++i) {
            auto draw = chain.sweep(gen);
            ASSERT_TRUE(draw.has_value());
            if (i % 2 == 1) kept.push_back(std::move(*draw));
        }
        EXPECT_EQ(fit->chains[c], kept) << "chain " << c;
    }
}

TEST(RegressionFit, SameSeedSameBitsOnAnyThreadCount) {
    auto config = RegressionConfig::from_trend(trend_config(), prior(3)).value();
    config.chains = 6;
    const auto sim = simulate(20, {1, 2, 3}, 1, 6);
    const auto rows = rows_of(sim.features, 3);
    auto fit = [&] { return fit_regression(sim.y, rows, config); };
    // One fit runs with one worker and one with eight; the chains and the forecasts must agree bit
    // for bit.
    const auto one = vornak_test::in_arena(1, fit);
    const auto many = vornak_test::in_arena(8, fit);
    ASSERT_TRUE(one.has_value() && many.has_value());
    EXPECT_EQ(one->chains, many->chains);
    // Three future steps of three features each; the forecasts below use seed 7.
    const std::vector<double> future = {0.1, 0.2, 0.3, -1, 0, 1, 2, 2, 2};
    const auto future_rows = rows_of(future, 3);
    const auto f1 = vornak_test::in_arena(1, [&] { return one->forecast(future_rows, 7); });
    const auto f8 = vornak_test::in_arena(8, [&] { return many->forecast(future_rows, 7); });
    ASSERT_TRUE(f1.has_value() && f8.has_value());
    EXPECT_EQ(f1->observation, f8->observation);
    EXPECT_EQ(f1->cumulative_observation, f8->cumulative_observation);
    EXPECT_EQ(f1->second_state, f8->second_state);
}

TEST(RegressionFit, RecoversTheCoefficientsOnEveryBase) {
    const std::vector<double> beta = {1.5, -2.0, 0.7};
    for (int structure = 0; structure < 3; ++structure) {
        SCOPED_TRACE(structure);
        // 160 steps, with the simulated structure matching the base chosen below (0 level, 1
        // trend, 2 seasonal).
        const auto sim = simulate(160, beta, structure, 10 + structure);
        const auto rows = rows_of(sim.features, 3);
        auto config = structure == 0   ? RegressionConfig::from_local_level(level_config(), prior(3, 100)).value()
                      : structure == 1 ? RegressionConfig::from_trend(trend_config(), prior(3, 100)).value()
                                       : RegressionConfig::from_seasonal(seasonal_config(), prior(3, 100)).value();
        config.chains = 2;
        config.warmup = 100;
        config.draws = 300;
        const auto fit = fit_regression(sim.y, rows, config);
        ASSERT_TRUE(fit.has_value()) << fit.error().display();
        for (std::size_t j = 0; j < 3; ++j) {
            double sum = 0, sum_sq = 0, count = 0;
            for (const auto& chain : fit->chains)
                for (const auto& d : chain) {
                    sum += d.coefficients[j];
                    sum_sq += d.coefficients[j] * d.coefficients[j];
                    ++count;
                }
            const double mean = sum / count;
            // Population standard deviation of the pooled draws, from E[x²] − mean².
            const double sd = std::sqrt(sum_sq / count - mean * mean);
            // The true value must lie within four posterior standard deviations of the posterior
            // mean.
            EXPECT_LT(std::fabs(mean - beta[j]), 4.0 * sd) << "coefficient " << j << " mean " << mean << " sd " << sd;
        }
    }
}

TEST(RegressionFitSlow, CoefficientsFollowTheFilterWithNearlyFixedVariances) {
    // Priors of shape 1e8 pin W and V; the terminal coefficients are then the Gaussian of
    // the reference filter's last moments of the augmented model.
    const auto doc = vornak_test::read_json_fixture("regression_fixtures.json");
    const auto number = [&](const char* key) { return vornak_test::member(doc, key).number; };
    const auto y = vornak_test::numbers(vornak_test::member(doc, "y"));
    const auto features = vornak_test::numbers(vornak_test::member(doc, "features"));
    // The filtered moments describe the augmented state (level, β0, β1, β2), so the covariance is
    // 4×4 and coefficient j is at state 1 + j.
    const auto mean = vornak_test::numbers(vornak_test::member(doc, "filtered_mean"));
    const auto cov = vornak_test::numbers(vornak_test::member(doc, "filtered_covariance"));
    LocalLevelConfig level = level_config();
    level.initial_mean = number("initial_level");
    level.initial_variance = number("initial_level_variance");
    // An inverse-gamma prior with shape 1e8 and scale 1e8·w has mean scale/(shape − 1) ≈ w and is
    // very narrow, so the variance stays close to the fixture's value.
    level.process_variance_prior = {1e8, 1e8 * number("level_variance")};
    level.observation_variance_prior = {1e8, 1e8 * number("observation_variance")};
    level.chains = 4;
    level.warmup = 10;
    level.draws = 2500;
    auto coefficient_prior =
        GaussianCoefficientPrior::create(vornak_test::numbers(vornak_test::member(doc, "coefficient_mean")),
                                         vornak_test::numbers(vornak_test::member(doc, "coefficient_covariance")))
            .value();
    const auto config = RegressionConfig::from_local_level(level, std::move(coefficient_prior)).value();
    const auto rows = rows_of(features, 3);
    const auto fit = fit_regression(y, rows, config);
    ASSERT_TRUE(fit.has_value());
    for (std::size_t j = 0; j < 3; ++j) {
        const double m = mean[1 + j];
        // Diagonal entry of the 4×4 covariance: (1 + j)·4 + (1 + j), which is 5 for j = 0.
        const double sd = std::sqrt(cov[(1 + j) * 4 + 1 + j]);
        double sum = 0.0, count = 0.0;
        std::vector<double> cdf;
        for (const auto& chain : fit->chains)
            for (const auto& d : chain) {
                sum += d.coefficients[j];
                ++count;
                // The normal CDF Φ((x − m)/sd) written as 0.5·erfc(−(x − m)/(sd·√2)), for the
                // Kolmogorov–Smirnov test.
                cdf.push_back(0.5 * boost::math::erfc(-(d.coefficients[j] - m) / (sd * std::sqrt(2.0))));
            }
        // The sample mean is scored against the filter's mean using a standard error of sd/√count,
        // which treats the pooled draws as independent.
        EXPECT_LT(std::fabs(sum / count - m) / (sd / std::sqrt(count)), 5.0) << "coefficient " << j;
        if (j == 0) {
            EXPECT_GT(vornak_test::ks_p_value(std::move(cdf)), 1e-3);
        }
    }
}

// ---------------------------------------------------------------- forecast

TEST(RegressionForecast, Checks) {
    const auto config = RegressionConfig::from_local_level(level_config(), prior(2)).value();
    // Field order, as used throughout: innovation variances, coefficients, terminal state,
    // observation variance.
    const RegressionDraw good{{0.1}, {1.0, -1.0}, {2.0}, 0.5};
    const auto posterior = [&](std::vector<std::vector<RegressionDraw>> chains) {
        return RegressionPosterior{config, std::move(chains)};
    };
    // Two future steps of width 2; `wide` has three columns for two coefficients, and `nan_rows`
    // holds one non-finite row.
    const std::vector<double> ok_rows = {1, 2, 3, 4};
    const std::vector<double> wide = {1, 2, 3};
    const std::vector<double> nan_rows = {1, kNaN};
    const std::string future = "future exog must be nonempty, finite, and match training feature count/order";
    const std::string draws = "posterior chains must contain finite, dimensionally valid joint draws";
    // The corrupted draw comes after a valid one, so the check must scan past the first draw of
    // the chain.
    auto bad = [&](auto change) {
        RegressionDraw d = good;
        change(d);
        return posterior({{good, d}});
    };
    auto outside = posterior({{good}});
    // Index 1 lies outside the one-state local-level model, so even a valid draw is refused.
    outside.config.innovation_indices = {1};
    struct Case {
        RegressionPosterior posterior;
        std::vector<double> rows;
        std::size_t width;
        std::string message;
    };
    // The future-row errors are reported even with an empty posterior, so they are checked before
    // the draws; an empty posterior or an empty chain fails the draw check.
    const Case cases[] = {
        {posterior({}), {}, 2, future},
        {posterior({}), wide, 3, future},
        {posterior({}), nan_rows, 2, future},
        {posterior({}), ok_rows, 2, draws},
        {posterior({{good}, {}}), ok_rows, 2, draws},
        {outside, ok_rows, 2, draws},
        {bad([](RegressionDraw& d) { d.coefficients.pop_back(); }), ok_rows, 2, draws},
        {bad([](RegressionDraw& d) { d.terminal_state.push_back(0); }), ok_rows, 2, draws},
        {bad([](RegressionDraw& d) { d.innovation_variances.clear(); }), ok_rows, 2, draws},
        {bad([](RegressionDraw& d) { d.coefficients[1] = kInf; }), ok_rows, 2, draws},
        {bad([](RegressionDraw& d) { d.terminal_state[0] = kNaN; }), ok_rows, 2, draws},
        {bad([](RegressionDraw& d) { d.innovation_variances[0] = 0; }), ok_rows, 2, draws},
        {bad([](RegressionDraw& d) { d.observation_variance = kNaN; }), ok_rows, 2, draws},
    };
    for (const auto& c : cases) {
        const auto rows = rows_of(c.rows, c.width);
        const auto f = c.posterior.forecast(rows, 1);
        ASSERT_FALSE(f.has_value()) << c.message;
        expect_error(f.error(), Kind::InvalidParameter, c.message);
    }
    // Coefficients of 1e308 on the row {1, 1} give a regression term of 2e308, which is not finite
    // as a double.
    const auto overflow = posterior({{RegressionDraw{{1e-300}, {1e308, 1e308}, {1e308}, 1e-300}}});
    const std::vector<double> big = {1.0, 1.0};
    expect_error(overflow.forecast(rows_of(big, 2), 1).error(), Kind::NumericalFailure, "forecast overflowed");
}

TEST(RegressionForecast, SizeBoundary) {
    // 6·D·h with D = 2: h = 2,083,333 gives 24,999,996 and passes, one more step fails.
    const auto config = RegressionConfig::from_local_level(level_config(), prior(1)).value();
    const RegressionDraw d{{0.1}, {1.0}, {2.0}, 0.5};
    const RegressionPosterior posterior{config, {{d}, {d}}};
    // 2,083,334 rows × 6 × 2 = 25,000,008, which is over the limit; dropping one row gives
    // 24,999,996.
    std::vector<double> rows(2'083'334, 0.5);
    const auto refused = posterior.forecast(rows_of(rows, 1), 1);
    expect_error(refused.error(), Kind::InvalidParameter,
                 "regression forecast would materialize 25000008 values, above the safety limit of 25 million; " + kHint);
    rows.pop_back();
    const auto passed = posterior.forecast(rows_of(rows, 1), 1);
    ASSERT_TRUE(passed.has_value()) << passed.error().display();
    // Results are indexed [chain][draw][step], so chain 1's only draw holds every step.
    EXPECT_EQ(passed->observation[1][0].size(), 2'083'333u);
}

TEST(RegressionForecast, PathsReplayTheForecastStream) {
    // Trend base: family 1 is the simulated slope; one normal per step after the transition.
    const auto config = RegressionConfig::from_trend(trend_config(), prior(2)).value();
    // Level 3 and slope 0.2 to start, with innovation sds √0.04 = 0.2 and √0.01 = 0.1 and an
    // observation sd of √0.25 = 0.5.
    const RegressionDraw d{{0.04, 0.01}, {1.0, -0.5}, {3.0, 0.2}, 0.25};
    const RegressionPosterior posterior{config, {{d, d}}};
    const std::vector<double> future = {1, 2, 0.5, 0.5, -1, 0};
    const auto rows = rows_of(future, 2);
    const auto f = posterior.forecast(rows, 9);
    ASSERT_TRUE(f.has_value());
    // Forecast seed 9 with the forecast tag gives chain 0's stream; both draws of the chain read
    // it one after the other.
    random::ChaCha8 gen(seeding::chain_seed(9, seeding::tag("REG_PRED"), 0));
    for (std::size_t k = 0; k < 2; ++k) {
        double level = 3.0, slope = 0.2, total = 0.0;
        for (std::size_t t = 0; t < 3; ++t) {
            // Each step reads two state normals and then one observation normal, in that order.
            const double z1 = random::standard_normal(gen);
            const double z2 = random::standard_normal(gen);
            // The new level uses the old slope, so it is computed before the slope is overwritten.
            const double next_level = (level + slope) + z1 * std::sqrt(0.04);
            slope = (0.0 * level + slope) + z2 * std::sqrt(0.01);
            level = next_level;
            // The regression term is row t times the draw's coefficients (1, −0.5).
            const double r = future[t * 2] * 1.0 + future[t * 2 + 1] * -0.5;
            const double mu = r + (level + 0.0 * slope);
            const double y = mu + 0.5 * random::standard_normal(gen);
            total += y;
            EXPECT_EQ(f->level[0][k][t], level);
            EXPECT_EQ(f->second_state[0][k][t], slope);
            EXPECT_EQ(f->regression[0][k][t], r);
            EXPECT_EQ(f->mean[0][k][t], mu);
            EXPECT_EQ(f->observation[0][k][t], y);
            EXPECT_EQ(f->cumulative_observation[0][k][t], total);
        }
    }
    // Local-level base: family 1 is zero; with one step the running total is the observation.
    const auto level_cfg = RegressionConfig::from_local_level(level_config(), prior(2)).value();
    // One draw with two coefficients on the row {1, 1}, forecast for a single step.
    const RegressionPosterior level_post{level_cfg, {{RegressionDraw{{0.1}, {1.0, 2.0}, {0.5}, 0.3}}}};
    const auto one = level_post.forecast(rows_of(std::vector<double>{1, 1}, 2), 3);
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->second_state[0][0], (std::vector<double>{0.0}));
    EXPECT_EQ(one->cumulative_observation, one->observation);
}

TEST(RegressionPosterior, DiagnosticsNames) {
    const auto config = RegressionConfig::from_trend(trend_config(), prior(2)).value();
    const RegressionDraw d{{0.04, 0.01}, {1.0, -0.5}, {3.0, 0.2}, 0.25};
    // Eight identical draws in one chain, so every mean equals the draw's value.
    const RegressionPosterior posterior{config, {std::vector<RegressionDraw>(8, d)}};
    std::vector<std::string> names;
    const auto report = posterior.diagnostics();
    for (const auto& p : report.params) names.push_back(p.name);
    // Parameters are listed as innovation variances, then the observation variance, then the
    // coefficients, then the terminal state.
    EXPECT_EQ(names, (std::vector<std::string>{"level_variance", "slope_variance", "observation_variance",
                                                "coefficient[0]", "coefficient[1]", "terminal_state[0]",
                                                "terminal_state[1]"}));
    // Entry 4 is coefficient[1] = −0.5, and entry 6 is terminal_state[1] = 0.2.
    EXPECT_NEAR(report.params[4].mean, -0.5, 1e-15);
    EXPECT_NEAR(report.params[6].mean, 0.2, 1e-15);
}

// ---------------------------------------------------------------- Fourier design

TEST(FourierDesign, WidthsAndRefusals) {
    struct Width {
        std::uint64_t period, harmonics, width;
    };
    // The width is 2·harmonics, minus one when harmonics = period/2: (12, 6) gives 11, (2, 1)
    // gives 1, while the odd period 7 keeps 6.
    for (const auto& w : {Width{12, 2, 4}, Width{12, 6, 11}, Width{2, 1, 1}, Width{7, 3, 6}})
        EXPECT_EQ(fourier_width(w.period, w.harmonics).value(), w.width) << w.period << " " << w.harmonics;
    const std::string message = "period must be at least two; harmonics must be between one and floor(period/2)";
    struct Refused {
        std::uint64_t period, harmonics;
    };
    // Harmonics must lie in 1..floor(period/2), so (12, 7) and (3, 2) fail as well as the periods
    // below two.
    for (const auto& r : {Refused{1, 1}, Refused{0, 0}, Refused{12, 0}, Refused{12, 7}, Refused{3, 2}}) {
        expect_error(fourier_width(r.period, r.harmonics).error(), Kind::InvalidParameter, message);
        expect_error(fourier_design(1, r.period, r.harmonics, 0).error(), Kind::InvalidParameter, message);
    }
    // A count of zero is accepted and yields no values.
    EXPECT_EQ(fourier_design(0, 12, 2, 5).value().values.size(), 0u);
    // (6, 3) has width 2·3 − 1 = 5, so 5,000,001 rows give 25,000,005 values.
    expect_error(fourier_design(5'000'001, 6, 3, 0).error(), Kind::InvalidParameter,
                 "Fourier design would materialize 25000005 values, above the safety limit of 25 million; " + kHint);
    // The count × width product overflows 64 bits and gets a message of its own.
    expect_error(fourier_design(std::numeric_limits<std::uint64_t>::max(), 6, 3, 0).error(), Kind::InvalidParameter,
                 "Fourier design size overflows and exceeds the safety limit of 25 million values; " + kHint);
    // Exactly 25,000,000 values is still allowed.
    const auto largest = fourier_design(5'000'000, 6, 3, 0);
    ASSERT_TRUE(largest.has_value());
    EXPECT_EQ(largest->values.size(), 25'000'000u);
    EXPECT_EQ(largest->width, 5u);
}

TEST(FourierDesign, RowsFollowThePhase) {
    // start -1 begins at τ = 11; start 12 repeats start 0; row 0 of start 0 is (0, 1, 0, 1).
    const auto from_zero = fourier_design(12, 12, 2, 0).value();
    // Start 12 is one full period after start 0, so the rows must match.
    const auto from_twelve = fourier_design(12, 12, 2, 12).value();
    const auto from_minus_one = fourier_design(2, 12, 2, -1).value();
    EXPECT_EQ(from_zero.values, from_twelve.values);
    EXPECT_EQ(std::vector<double>(from_zero.values.begin(), from_zero.values.begin() + 4),
              (std::vector<double>{0, 1, 0, 1}));
    // Both rows of start −1 equal rows 11 (values 44..47) and 0 of start 0, so the phase wraps
    // around the period.
    EXPECT_EQ(std::vector<double>(from_minus_one.values.begin(), from_minus_one.values.begin() + 4),
              std::vector<double>(from_zero.values.begin() + 44, from_zero.values.begin() + 48));
    EXPECT_EQ(std::vector<double>(from_minus_one.values.begin() + 4, from_minus_one.values.end()),
              std::vector<double>(from_zero.values.begin(), from_zero.values.begin() + 4));
    // Period 2 keeps only the cosine: 1, -1, 1, ...
    EXPECT_EQ(fourier_design(4, 2, 1, 0).value().values, (std::vector<double>{1, -1, 1, -1}));
}

TEST(FourierDesign, ValuesAgreeWithTheReference) {
    const auto doc = vornak_test::read_json_fixture("fourier_fixtures.json");
    ASSERT_GE(doc.items.size(), 7u);
    for (const auto& c : doc.items) {
        const auto period = static_cast<std::uint64_t>(vornak_test::member(c, "period").number);
        const auto harmonics = static_cast<std::uint64_t>(vornak_test::member(c, "harmonics").number);
        const auto count = static_cast<std::uint64_t>(vornak_test::member(c, "count").number);
        // The start is read as text and parsed as a signed 64-bit integer, so it never passes
        // through a double.
        const std::int64_t start = std::stoll(vornak_test::member(c, "start").text);
        const auto want = vornak_test::numbers(vornak_test::member(c, "values"));
        SCOPED_TRACE(testing::Message() << period << " " << harmonics << " " << start);
        const auto got = fourier_design(count, period, harmonics, start);
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(got->values.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            // For doubles of the same sign, the integer bit patterns are ordered, and adjacent
            // representable values differ by 1 in them.
            const auto a = std::bit_cast<std::int64_t>(got->values[i]);
            const auto b = std::bit_cast<std::int64_t>(want[i]);
            // Within one unit in the last place (values of equal sign, or both zero).
            EXPECT_TRUE(got->values[i] == want[i] || ((a < 0) == (b < 0) && std::abs(a - b) <= 1))
                << "entry " << i << ": " << got->values[i] << " vs " << want[i];
        }
    }
}
