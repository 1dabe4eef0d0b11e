/*
 * Checks the Gibbs sampler behind fit and plan_fit for structural models. The tests cover a
 * bit-exact replay of its first sweeps from the state-space and conjugate primitives, independence
 * from thread and chain counts, thinning, allocations in ChainState::sweep, the order and wording
 * of input checks, the conjugate draw distributions, and recovery of known variances from
 * simulated data. The replay helper must use the generator in the same order as the library: FFBS
 * states, then each inferred innovation variance, then the observation variance, then the
 * Student-t weights. Doubles are compared by bit pattern, so any change in arithmetic or draw
 * order is detected.
 */
#include <gtest/gtest.h>

#include <boost/math/special_functions/gamma.hpp>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "allocation_counter.hpp"
#include "base/seeding.hpp"
#include "conjugate/bayesian_regression.hpp"
#include "forecast/common.hpp"
#include "state_space/kernels.hpp"
#include "structural/fit.hpp"
#include "support/arena.hpp"
#include "support/reference.hpp"
#include "support/structural_models.hpp"

using namespace vornak;
using namespace vornak::structural;
using state_space::LinearGaussianStateSpace;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

const std::string& kHint = vornak_test::kSizeHint;
using vornak_test::fixed;
using vornak_test::ig;
using vornak_test::mixed_config;
using vornak_test::short_series;

// Seed defaults to 7. FirstSweepsReplayByHand passes 7 to replay as a literal, so this default
// must stay in step with it.
StructuralFitOptions options(std::uint64_t chains, std::uint64_t warmup, std::uint64_t draws, std::uint64_t thin = 1,
                             std::uint64_t seed = 7) {
    return vornak_test::fit_options(chains, warmup, draws, thin, seed);
}

// Bit patterns make comparisons exact: unlike ==, they tell 0.0 from -0.0 and let a NaN equal
// itself.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// Compares variances, observation variance and terminal state by bits. The optional states member
// is left out, since replay never fills it.
void expect_same_draw(const StructuralDraw& a, const StructuralDraw& b, const std::string& what) {
    ASSERT_EQ(a.variances.size(), b.variances.size()) << what;
    for (std::size_t i = 0; i < a.variances.size(); ++i)
        EXPECT_EQ(bits(a.variances[i]), bits(b.variances[i])) << what << " variance " << i;
    EXPECT_EQ(bits(a.observation_variance), bits(b.observation_variance)) << what;
    ASSERT_EQ(a.terminal_state.size(), b.terminal_state.size()) << what;
    for (std::size_t i = 0; i < a.terminal_state.size(); ++i)
        EXPECT_EQ(bits(a.terminal_state[i]), bits(b.terminal_state[i])) << what << " state " << i;
}

// The first sweeps of one chain rebuilt from the primitives: the dense model and its
// dense T·x, the inverse-gamma draws and random::gamma for the weights.
std::vector<StructuralDraw> replay(const StructuralConfig& config, const std::vector<double>& y, std::uint64_t seed,
                                   std::uint64_t chain, int sweeps) {
    // Observation rows come from the config for n times with no design. The model is rebuilt with
    // one row per time, so FFBS sees the time-varying observation vectors.
    const auto rows = config.observation_rows(y.size(), std::nullopt).value();
    std::vector<std::span<const double>> views(rows.begin(), rows.end());
    auto model = LinearGaussianStateSpace::with_observation_rows(config.template_model().value(), views).value();
    const std::size_t d = model.dimension;
    const std::size_t n = y.size();
    std::vector<VarianceParameter> innovations;
    // Innovations are joined in component order, one variance per state coordinate. The loops
    // below index them by state dimension d, so they assume the two counts match.
    for (const auto& c : config.components) innovations.insert(innovations.end(), c.innovations.begin(), c.innovations.end());

    // Start values come from a generator separate from the sweep generator, so the number of start
    // draws does not shift the sweep stream. Fixed parameters draw nothing from it.
    random::ChaCha8 start = forecast_common::start_generator(seed, seeding::tag("FIT_STRC"), chain);
    const auto start_value = [&](const VarianceParameter& p) {
        if (p.is_fixed()) return p.point_value();
        const auto& g = std::get<VarianceParameter::InverseGamma>(p.value);
        return forecast_common::variance_start_value(start, g.shape, g.scale);
    };
    std::vector<double> v;
    for (const auto& p : innovations) v.push_back(start_value(p));
    double sigma2 = start_value(config.observation_variance);
    // Weights start at 1, so the first Student-t sweep samples states as if the noise were
    // Gaussian with variance sigma2.
    std::vector<double> lambda(n, 1.0);
    std::uint64_t n_obs = 0;
    // Only finite observations count toward the observation-variance conditional, and NaN times
    // are skipped in its residual sum as well.
    for (double obs : y) n_obs += std::isfinite(obs) ? 1 : 0;

    random::ChaCha8 gen(seeding::chain_seed(seed, seeding::tag("FIT_STRC"), chain));
    std::vector<StructuralDraw> out;
    for (int s = 0; s < sweeps; ++s) {
        // Only the diagonal is written. Each coordinate gets its own innovation variance;
        // off-diagonal entries keep the template model's values.
        for (std::size_t i = 0; i < d; ++i) model.process_covariance[i * d + i] = v[i];
        model.observation_variance = sigma2;
        if (config.student_df) {
            std::vector<double> per_time(n);
            // Per-time variance is sigma2 / lambda[t]. For example, sigma2 = 0.5 and lambda = 0.25
            // give 2.0, widening the noise at a time with a large residual.
            for (std::size_t t = 0; t < n; ++t) per_time[t] = sigma2 / lambda[t];
            EXPECT_TRUE(model.set_observation_variances(per_time).has_value());
        }
        // path holds n+1 states. path[0] is the initial state and path[t+1] the state at
        // observation t, which is why residuals read path[t+1] and the terminal state is path[n].
        const auto path = model.sample_states_ffbs(y, gen).value();
        for (std::size_t j = 0; j < d; ++j) {
            if (innovations[j].is_fixed()) continue;
            double ss = 0.0;
            // Each state is compared with the dense transition of its predecessor, for k = 1..n.
            // The count passed on is n even when observations are missing, because a state exists
            // at every time.
            for (std::size_t k = 1; k <= n; ++k) {
                const auto predicted = state_space::mat_vec(model.transition, path[k - 1], d);
                const double e = path[k][j] - predicted[j];
                ss += e * e;
            }
            const auto& g = std::get<VarianceParameter::InverseGamma>(innovations[j].value);
            v[j] = bayesian_regression::draw_variance(n, gen, g.shape, g.scale, ss).value();
        }
        std::vector<double> r(n, 0.0);
        double ss = 0.0;
        for (std::size_t t = 0; t < n; ++t) {
            if (!std::isfinite(y[t])) continue;
            double mu = 0.0;
            for (std::size_t i = 0; i < d; ++i) mu += rows[t][i] * path[t + 1][i];
            r[t] = y[t] - mu;
            // Residuals are weighted by lambda, so under Student-t the sum of squares belongs to
            // the rescaled Gaussian model.
            ss += lambda[t] * (r[t] * r[t]);
        }
        const auto& g = std::get<VarianceParameter::InverseGamma>(config.observation_variance.value);
        // Draw order must match the library: every inferred innovation variance, then sigma2, then
        // the weights, all from gen.
        sigma2 = bayesian_regression::draw_variance(n_obs, gen, g.shape, g.scale, ss).value();
        if (config.student_df) {
            const double nu = *config.student_df;
            for (std::size_t t = 0; t < n; ++t)
                if (std::isfinite(y[t])) lambda[t] = random::gamma(gen, (nu + 1.0) / 2.0, 2.0 / (nu + r[t] * r[t] / sigma2));
        }
        // Replay keeps every sweep, so the fit it is compared with must use zero warmup and
        // thinning 1.
        out.push_back(StructuralDraw{v, sigma2, path[n], std::nullopt});
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------- seed contract

TEST(StructuralFitSeed, FirstSweepsReplayByHand) {
    const auto y = short_series();
    // Both branches are replayed, because Student-t weights add generator draws that shift every
    // later sweep.
    for (std::optional<double> nu : {std::optional<double>{}, std::optional<double>{5.0}}) {
        const auto config = mixed_config(nu);
        // Two chains, no warmup, three kept draws, seed 7. Chain c must equal replay of chain c
        // bit for bit.
        const auto posterior = fit(y, std::nullopt, config, options(2, 0, 3)).value();
        for (std::uint64_t c = 0; c < 2; ++c) {
            const auto expected = replay(config, y, 7, c, 3);
            for (std::size_t s = 0; s < 3; ++s)
                expect_same_draw(posterior.chains[c][s], expected[s],
                                 (nu ? "student-t" : "gaussian") + std::string(" chain ") + std::to_string(c) +
                                     " sweep " + std::to_string(s));
        }
    }
}

TEST(StructuralFitSeed, IndependentOfThreadsAndChainCount) {
    const auto y = short_series();
    for (std::optional<double> nu : {std::optional<double>{}, std::optional<double>{4.0}}) {
        const auto config = mixed_config(nu);
        // The same five-chain fit is run inside arenas of 1 and 8, and the results must be equal.
        const auto one = vornak_test::in_arena(1, [&] { return fit(y, std::nullopt, config, options(5, 3, 4)).value(); });
        const auto eight = vornak_test::in_arena(8, [&] { return fit(y, std::nullopt, config, options(5, 3, 4)).value(); });
        EXPECT_EQ(one, eight);
        // A two-chain fit must reproduce the first two chains of the five-chain fit, so a chain's
        // stream may not depend on how many chains run.
        const auto two = fit(y, std::nullopt, config, options(2, 3, 4)).value();
        ASSERT_EQ(two.chains.size(), 2u);
        EXPECT_EQ(two.chains[0], one.chains[0]);
        EXPECT_EQ(two.chains[1], one.chains[1]);
        // Different chain indices must give different draws.
        EXPECT_NE(one.chains[0], one.chains[1]);
    }
}

TEST(StructuralFitSeed, ThinningKeepsTheScheduledIterations) {
    const auto y = short_series();
    const auto config = mixed_config(3.0);
    // Warmup 2, three draws, thinning 3: 2 + 3·3 = 11 sweeps in all, matching the loop below.
    const auto posterior = fit(y, std::nullopt, config, options(1, 2, 3, 3)).value();
    const auto plan = plan_fit(y, std::nullopt, config, options(1, 2, 3, 3)).value();
    random::ChaCha8 start = forecast_common::start_generator(7, fit_tag, 0);
    random::ChaCha8 gen(seeding::chain_seed(7, fit_tag, 0));
    ChainState chain(plan, start);
    std::vector<StructuralDraw> kept;
    for (int i = 0; i < 11; ++i) {
        auto draw = chain.sweep(gen).value();
        // After warmup sweeps 0 and 1, sweeps 2..10 form three groups of three, and the last of
        // each is kept: 4, 7 and 10. Discarded sweeps return a draw with empty variances.
        EXPECT_EQ(!draw.variances.empty(), i == 4 || i == 7 || i == 10) << i;
        if (!draw.variances.empty()) kept.push_back(std::move(draw));
    }
    EXPECT_EQ(posterior.chains[0], kept);
}

// ---------------------------------------------------------------- hot path

TEST(StructuralFitSweep, LaterSweepsAllocateOnlyTheRetainedDraw) {
    const auto y = short_series();
    for (std::optional<double> nu : {std::optional<double>{}, std::optional<double>{5.0}}) {
        const auto config = mixed_config(nu);
        // With warmup 0 the second sweep is kept; with warmup 10 it is still warmup and is
        // discarded.
        for (std::uint64_t warmup : {0, 10}) {
            const auto plan = plan_fit(y, std::nullopt, config, options(1, warmup, 5)).value();
            random::ChaCha8 start = forecast_common::start_generator(1, fit_tag, 0);
            random::ChaCha8 gen(2);
            ChainState chain(plan, start);
            // The first sweep may allocate while working buffers are built; only the second sweep
            // is counted.
            ASSERT_TRUE(chain.sweep(gen).has_value());
            vornak_test::t_allocations = 0;
            const auto draw = chain.sweep(gen);
            const long allocations = vornak_test::t_allocations;
            ASSERT_TRUE(draw.has_value());
            // A kept draw holds two vectors (variances and terminal state); a discarded one nothing.
            EXPECT_EQ(allocations, warmup == 0 ? 2 : 0) << (nu ? "student-t" : "gaussian");
        }
    }
}

TEST(StructuralFitSweep, StoredStatesEndAtTheTerminalState) {
    const auto y = short_series();
    auto o = options(2, 1, 2);
    o.store_states = true;
    const auto posterior = fit(y, std::nullopt, mixed_config(6.0), o).value();
    for (const auto& chain : posterior.chains)
        for (const auto& draw : chain) {
            ASSERT_TRUE(draw.states.has_value());
            // Stored paths include the initial state, hence n+1 entries, and end at the terminal
            // state.
            ASSERT_EQ(draw.states->size(), y.size() + 1);
            EXPECT_EQ(draw.states->back(), draw.terminal_state);
            EXPECT_EQ(draw.variances[3], 0.3);  // the AR's fixed innovation
            EXPECT_EQ(draw.variances[4], 0.0);  // and its second coordinate's fixed 0
        }
    // Without store_states, draws carry no state path.
    EXPECT_FALSE(fit(y, std::nullopt, mixed_config({}), options(1, 0, 1)).value().chains[0][0].states.has_value());
    EXPECT_EQ(posterior.training_rows.size(), y.size());
}

// ---------------------------------------------------------------- checks

TEST(StructuralFitChecks, OrderAndMessages) {
    const auto config = mixed_config({});
    std::vector<double> y = short_series();
    auto with_inf = y;
    with_inf[3] = kInf;
    const std::vector<double> three_finite{1.0, kNaN, 2.0, 3.0, kNaN};
    auto stored = options(1000, 0, 10000);
    stored.store_states = true;
    // The first two cases also fail later checks (a huge schedule, zero chains), so they show that
    // the infinite-value and finite-count checks run first. mixed_config infers four variances, so
    // three finite values fail. 5,898,240,000 is 2^20 chains × 5,625. The retained count is 1,000
    // chains × 10,000 draws × 140 values.
    const struct {
        const char* what;
        std::vector<double> y;
        StructuralFitOptions options;
        std::string expected;
    } cases[] = {
        {"infinite before sizes", with_inf, options(std::uint64_t{1} << 40, 0, std::uint64_t{1} << 40),
         "invalid parameter: observations may be finite or NaN, but not infinite"},
        {"finite count", three_finite, options(0, 0, 1),
         "invalid parameter: a structural fit needs at least 4 finite observations, one per inferred variance (4); "
         "got 3"},
        {"schedule", y, options(0, 0, 1), "invalid parameter: number of chains must be positive"},
        {"thinning", y, options(1, 0, 1, 0), "invalid parameter: thinning must be positive"},
        {"working state", y, options(std::uint64_t{1} << 20, 0, 1),
         "invalid parameter: structural FFBS working state would materialize 5898240000 values, above the safety "
         "limit of 25 million; " + kHint},
        {"retained", y, stored,
         "invalid parameter: structural posterior would materialize 1400000000 values, above the safety limit of 25 "
         "million; " + kHint},
    };
    // Each case must fail, and its message must match exactly, including the size hint.
    for (const auto& c : cases) {
        const auto r = fit(c.y, std::nullopt, config, c.options);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().display(), c.expected) << c.what;
    }
    // With every variance fixed nothing is inferred, so the requirement drops to one finite
    // observation.
    const StructuralConfig all_fixed{{Component::level("level", fixed(0.1), 0.0, 1.0)}, fixed(1.0), {}};
    const auto none = fit(std::vector<double>{kNaN, kNaN}, std::nullopt, all_fixed, options(1, 0, 1));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().display(), "invalid parameter: a structural fit needs at least 1 finite observation; got 0");
    EXPECT_TRUE(fit(std::vector<double>{kNaN, 2.0}, std::nullopt, all_fixed, options(1, 0, 1)).has_value());
}

TEST(StructuralFitChecks, WorkingStateLimitIsInclusiveAndAllocatesNothingLarge) {
    // One static coefficient without a design: a request that passes every size check
    // stops at the design, after them.
    const StructuralConfig config{{Component::regression_component("x", {0.0}, {1.0}, {fixed(0.0)})}, fixed(1.0), {}};
    // With 4 chains, 25,000,020 is 36 values per observation for 694,445 observations. One fewer
    // gives 24,999,984, within the limit, so that request gets past the size checks and stops at
    // the missing design.
    const std::string design =
        "invalid parameter: design must have one finite row per time and match total regression features";
    const struct {
        std::size_t n;
        std::string expected;
    } cases[] = {
        {694'444, design},
        {694'445, "invalid parameter: structural FFBS working state would materialize 25000020 values, above the "
                  "safety limit of 25 million; " + kHint},
    };
    for (const auto& c : cases) {
        const std::vector<double> y(c.n, 0.5);
        vornak_test::t_largest = 0;
        const auto r = fit(y, std::nullopt, config, options(4, 0, 1));
        // t_largest tracks the largest single allocation. Keeping it under 2^16 shows each request
        // is rejected before any buffer that grows with n is built.
        EXPECT_LT(vornak_test::t_largest, std::size_t{1} << 16) << c.n;
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.expected);
    }
}

// ---------------------------------------------------------------- conjugate draws

TEST(StructuralConjugateDraws, InverseGammaAndWeightsFollowTheirDistributions) {
    constexpr int n = 200'000;
    random::ChaCha8 gen(99);
    // Fixed draws nothing.
    random::ChaCha8 copy = gen;
    // A fixed parameter returns its value and leaves the generator untouched, checked against a
    // copy.
    EXPECT_EQ(fixed(0.25).sample(10, 3.0, gen).value(), 0.25);
    EXPECT_EQ(gen.next_u64(), copy.next_u64());

    // 1/g with g ~ Gamma(a + count/2, scale 1/(b + SS/2)): inverse gamma (4.5, 2.5).
    const auto p = ig(2.0, 1.5);
    std::vector<double> cdf(n);
    // gamma_q(4.5, 2.5/x) is the inverse-gamma(4.5, 2.5) CDF at x. Correct draws therefore map to
    // uniforms, and the KS p-value stays above 1e-3.
    for (auto& u : cdf) u = boost::math::gamma_q(4.5, 2.5 / p.sample(5, 2.0, gen).value());
    EXPECT_GT(vornak_test::ks_p_value(std::move(cdf)), 1e-3);

    // The Student-t weight of ν = 5 and r²/σ² = 0.8: Gamma(3, scale 2/5.8).
    const double theta = 2.0 / 5.8;
    std::vector<double> weights(n);
    // gamma_p(3, x/θ) is the CDF of that gamma, so correct weights again map to uniforms.
    for (auto& u : weights) u = boost::math::gamma_p(3.0, random::gamma(gen, 3.0, theta) / theta);
    EXPECT_GT(vornak_test::ks_p_value(std::move(weights)), 1e-3);

    // A conditional that cannot be formed keeps the conditional's message as a numerical failure.
    const auto failed = ig(1.0, 1.0).sample(0, kInf, gen);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, StateSpaceError::Kind::NumericalFailure);
    EXPECT_EQ(failed.error().message, "invalid inverse-gamma conditional (shape=1, scale=inf)");
}

// ---------------------------------------------------------------- recovery

TEST(StructuralFitRecovery, LevelAndSeasonalVariances) {
    constexpr std::size_t n = 300;
    const double q_level = 0.05, q_season = 0.02, sigma2 = 0.5;
    for (std::optional<double> nu : {std::optional<double>{}, std::optional<double>{5.0}}) {
        // Each noise family gets its own seed.
        random::ChaCha8 g(nu ? 11 : 12);
        // 2π/12: one seasonal harmonic with period 12.
        const double lambda = 6.283185307179586 / 12.0;
        double level = 10.0, s0 = 2.0, s1 = 0.0;
        std::vector<double> y(n);
        for (std::size_t t = 0; t < n; ++t) {
            level += std::sqrt(q_level) * random::standard_normal(g);
            // The seasonal pair rotates by lambda each step, with independent innovations of
            // variance q_season on both coordinates. That is why truth lists q_season twice.
            const double a = std::cos(lambda) * s0 + std::sin(lambda) * s1 + std::sqrt(q_season) * random::standard_normal(g);
            const double b = -std::sin(lambda) * s0 + std::cos(lambda) * s1 + std::sqrt(q_season) * random::standard_normal(g);
            s0 = a;
            s1 = b;
            double noise = random::standard_normal(g);
            // A standard normal divided by the square root of a Gamma(ν/2, scale 2/ν) variate is
            // Student-t noise with ν degrees of freedom.
            if (nu) noise /= std::sqrt(random::gamma(g, *nu / 2.0, 2.0 / *nu));
            y[t] = level + s0 + std::sqrt(sigma2) * noise;
        }
        // The missing values include a run of three, exercising NaN handling in both FFBS and the
        // observation count.
        for (std::size_t t : {5, 6, 7, 100, 101, 250}) y[t] = kNaN;
        const StructuralConfig config{{Component::level("level", ig(2.0, 0.05), 10.0, 10.0),
                                       Component::seasonal("season", 12.0, 1, ig(2.0, 0.05), 4.0).value()},
                                      ig(2.0, 0.5),
                                      nu};
        const auto posterior = fit(y, std::nullopt, config, options(2, 300, 500, 1, 2024)).value();
        const double truth[] = {q_level, q_season, q_season, sigma2};
        for (std::size_t k = 0; k < 4; ++k) {
            double sum = 0.0, sum2 = 0.0, count = 0.0;
            for (const auto& chain : posterior.chains)
                for (const auto& d : chain) {
                    // Indices 0–2 are the level and the two seasonal variances; index 3 maps to
                    // the observation variance.
                    const double v = k < 3 ? d.variances[k] : d.observation_variance;
                    sum += v;
                    sum2 += v * v;
                    ++count;
                }
            const double mean = sum / count;
            const double sd = std::sqrt(sum2 / count - mean * mean);
            // Each posterior mean must lie within four posterior standard deviations of the true
            // value.
            EXPECT_LT(std::fabs(mean - truth[k]), 4.0 * sd)
                << (nu ? "student-t" : "gaussian") << " parameter " << k << " mean " << mean << " sd " << sd;
        }
    }
}
