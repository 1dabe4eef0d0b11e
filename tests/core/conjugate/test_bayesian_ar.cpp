// Autoregression: check orders and messages of prior, fit and forecast; the closed-form
// posterior against NumPy's dense solve; the exact draws against their inverse-gamma
// and Student-t marginals; chain and thread independence; the recursive forecast.
#include <gtest/gtest.h>

#include <boost/math/distributions/students_t.hpp>
#include <boost/math/special_functions/gamma.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "allocation_counter.hpp"
#include "base/json.hpp"
#include "base/seeding.hpp"
#include "conjugate/bayesian_ar.hpp"
#include "forecast/common.hpp"
#include "support/arena.hpp"
#include "support/reference.hpp"

namespace {

using namespace vornak;
using vornak_test::member;
using vornak_test::numbers;
using bayesian_ar::NormalInverseGammaPrior;
using Kind = BayesianForecastError::Kind;
using Rows = std::vector<std::vector<double>>;

// Infinity and quiet NaN are the non-finite inputs that drive the finiteness checks in the prior,
// fit and forecast cases below.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds a valid prior over k coefficients with zero mean and precision 0.1 on the diagonal;
// value() assumes create succeeds, which these finite, symmetric, definite inputs allow.
NormalInverseGammaPrior prior(std::size_t k, double shape = 2.0, double scale = 1.0) {
    Rows rows(k, std::vector<double>(k, 0.0));
    for (std::size_t i = 0; i < k; ++i) rows[i][i] = 0.1;
    return NormalInverseGammaPrior::create(std::vector<double>(k, 0.0), rows, shape, scale).value();
}

// The prior has p + 1 entries, the intercept plus one per lag; the last field, 42, is the seed, as
// DrawsReplayTheirChainStream shows by passing the same field to chain_seed.
BayesianArConfig config(std::uint64_t p, std::uint64_t chains = 2, std::uint64_t draws = 50) {
    return BayesianArConfig{prior(static_cast<std::size_t>(p + 1)), p, chains, draws, 42};
}

// Twelve finite values: long enough for orders 1 to 3, so checks that need a valid series reach
// their later steps.
const std::vector<double> kSeries = {0.3, 1.1, 0.7, 1.9, 1.2, 0.4, 0.9, 1.6, 1.0, 0.2, 0.8, 1.4};

// One fixture case: the observations, order and prior (m0, lambda0, a0, b0), then the expected
// posterior mean, shape and scale, and the diagonal of the inverse posterior precision used to
// scale the coefficient marginals.
struct Reference {
    std::vector<double> y;
    std::uint64_t p;
    std::vector<double> m0;
    Rows lambda0;
    double a0, b0;
    std::vector<double> mean;
    double shape, scale;
    std::vector<double> inverse_diagonal;
};

// Reads every entry of the fixture's "posteriors" array; the brace initializer fills the fields in
// declaration order, so the member reads must follow that order.
std::vector<Reference> references() {
    std::vector<Reference> out;
    const json::Value document = vornak_test::read_json_fixture("ar_reference.json");
    for (const auto& c : member(document, "posteriors").items) {
        Rows rows;
        for (const auto& row : member(c, "prior_precision").items) rows.push_back(numbers(row));
        out.push_back({numbers(member(c, "observations")), static_cast<std::uint64_t>(member(c, "order").number),
                       numbers(member(c, "prior_mean")), rows, member(c, "prior_shape").number,
                       member(c, "prior_scale").number, numbers(member(c, "posterior_mean")),
                       member(c, "posterior_shape").number, member(c, "posterior_scale").number,
                       numbers(member(c, "precision_inverse_diagonal"))});
    }
    return out;
}

// The fixture's own prior, rebuilt through create so it passes the same validation as any user
// prior.
NormalInverseGammaPrior prior_of(const Reference& r) {
    return NormalInverseGammaPrior::create(r.m0, r.lambda0, r.a0, r.b0).value();
}

// ---------------------------------------------------------------- prior

TEST(ArPrior, ChecksInOrder) {
    struct Case {
        std::vector<double> mean;
        Rows precision;
        double shape, scale;
        std::string message;
    };
    const Rows eye2 = {{1, 0}, {0, 1}};
    // Each case also breaks checks that come later, so only the earliest check can produce its
    // message. The first case has a NaN precision, a negative shape and a negative scale, yet
    // reports the missing lag. The order shown is: length, finite mean, precision shape, finite
    // precision, symmetry, shape, scale, and positive definiteness last. {{1,2},{2,1}} is
    // symmetric with eigenvalues 3 and -1, so only the final check rejects it.
    const Case cases[] = {
        {{0.0}, {{kNaN}}, -1, -1, "coefficient prior must include an intercept and at least one lag"},
        {{}, {}, 1, 1, "coefficient prior must include an intercept and at least one lag"},
        {{0, kInf}, {{1}}, -1, 1, "coefficient prior mean must contain only finite values"},
        {{0, 0, 0}, {{1, 0, 0}, {0, 1, 0}}, -1, 1, "coefficient prior precision must have shape 3 by 3"},
        {{0, 0}, {{1, 0}, {0}}, 1, 1, "coefficient prior precision must have shape 2 by 2"},
        {{0, 0}, {{1, 0}, {0, kNaN}}, -1, 1, "coefficient prior precision must contain only finite values"},
        {{0, 0}, {{1, 0.5}, {0.5000001, 1}}, -1, 1, "coefficient prior precision must be symmetric"},
        {{0, 0}, eye2, 0.0, -1, "variance prior shape must be finite and strictly positive"},
        {{0, 0}, eye2, 1, kInf, "variance prior scale must be finite and strictly positive"},
        {{0, 0}, {{1, 2}, {2, 1}}, 1, 1, "coefficient prior precision must be positive definite"},
    };
    // Every case must fail as InvalidConfiguration with exactly the expected text, so any
    // rewording breaks this loop.
    for (const auto& c : cases) {
        const auto made = NormalInverseGammaPrior::create(c.mean, c.precision, c.shape, c.scale);
        ASSERT_FALSE(made.has_value()) << c.message;
        EXPECT_EQ(made.error().kind, Kind::InvalidConfiguration);
        EXPECT_EQ(made.error().text, c.message);
    }
}

TEST(ArPrior, SymmetryToleranceIsRelativeAndKeepsTheStoredEntries) {
    // Scale max(sqrt(4) sqrt(9), |a_ij|, |a_ji|) = 6: a gap of 5e-12 passes, 7e-12 fails.
    const double a = 1.0;
    // A gap of 5e-12 against a scale of 6 passes. The tolerance times 6 must therefore lie between
    // 5e-12 and 7e-12.
    const auto within = NormalInverseGammaPrior::create({0, 0}, {{4, a}, {a + 5e-12, 9}}, 1, 1);
    ASSERT_TRUE(within.has_value());
    // The stored precision is row-major and keeps both off-diagonal entries as given; neither one
    // is averaged into the other.
    EXPECT_EQ(within->coefficient_precision(), (std::vector<double>{4, a, a + 5e-12, 9}));
    EXPECT_FALSE(NormalInverseGammaPrior::create({0, 0}, {{4, a}, {a + 7e-12, 9}}, 1, 1).has_value());
}

// ---------------------------------------------------------------- fit checks

TEST(ArFit, ChecksInOrder) {
    struct Case {
        const char* what;
        BayesianArConfig config;
        std::vector<double> y;
        Kind kind;
        std::string message;
    };
    const std::vector<double> with_nan = {1.0, 2.0, kNaN, 1.5};
    // Copies the config, applies the edit and returns the copy, so each case starts from a fresh
    // config() and changes only what it names.
    auto with = [](BayesianArConfig c, auto edit) {
        edit(c);
        return c;
    };
    // As with the prior, each case breaks later checks too. Order zero is reported before chains
    // zero. Three observations including a NaN are rejected for length before the NaN is seen.
    // Order 4,294,967,295 gives 2^32 coefficients, whose squared count overflows 64 bits. In the
    // size case, 5 chains times 1,666,667 draws times 3 values per order-1 draw gives 25,000,005,
    // reported before the prior of length 3 fails to match order 1. 2^40 chains times 2^30 draws
    // overflows 64 bits.
    const Case cases[] = {
        {"order zero", with(config(1), [](auto& c) { c.order = 0; c.chains = 0; }), {}, Kind::InvalidConfiguration,
         "AR order must be at least one"},
        {"order overflow", with(config(1), [](auto& c) { c.order = ~std::uint64_t{0}; }), {},
         Kind::InvalidConfiguration, "AR order is too large to represent its coefficients"},
        {"order too wide", with(config(1), [](auto& c) { c.order = 4'294'967'295; }), {}, Kind::InvalidConfiguration,
         "AR coefficient precision dimensions overflow"},
        {"series of p values", config(3), {1.0, kNaN, 2.0}, Kind::InvalidObservations,
         "AR(3) requires more than 3 observations for its conditional likelihood"},
        {"missing value", with(config(2), [](auto& c) { c.chains = 0; }), with_nan, Kind::InvalidObservations,
         "AR observations must all be finite; missing values are not currently supported"},
        {"infinite value", config(1), {1.0, kInf, 2.0}, Kind::InvalidObservations,
         "AR observations must all be finite; missing values are not currently supported"},
        {"chains", with(config(1), [](auto& c) { c.chains = 0; c.draws = 0; }), kSeries, Kind::InvalidConfiguration,
         "number of chains must be positive"},
        {"draws", with(config(1), [](auto& c) { c.draws = 0; }), kSeries, Kind::InvalidConfiguration,
         "number of posterior draws must be positive"},
        {"size before prior", with(config(2), [](auto& c) { c.chains = 5; c.draws = 1'666'667; c.order = 1; }),
         kSeries, Kind::InvalidConfiguration,
         "AR posterior would materialize 25000005 values, above the safety limit of 25 million; reduce whichever of "
         "its dimensions is large (chains, draws, series length, forecast horizon, or the model's state, component "
         "or group size)"},
        {"size overflow", with(config(1), [](auto& c) { c.chains = 1ULL << 40; c.draws = 1ULL << 30; }), kSeries,
         Kind::InvalidConfiguration,
         "AR posterior size overflows and exceeds the safety limit of 25 million values; reduce whichever of its "
         "dimensions is large (chains, draws, series length, forecast horizon, or the model's state, component or "
         "group size)"},
        {"prior of another order", with(config(2), [](auto& c) { c.order = 1; }), kSeries,
         Kind::InvalidConfiguration, "coefficient prior mean must have length 2"},
    };
    for (const auto& c : cases) {
        // Only the first failing check is reported, so kind and text identify which check fired.
        const auto fit = bayesian_ar::fit_bayesian_ar(c.y, c.config);
        ASSERT_FALSE(fit.has_value()) << c.what;
        EXPECT_EQ(fit.error().kind, c.kind) << c.what;
        EXPECT_EQ(fit.error().text, c.message) << c.what;
    }
}

TEST(ArFit, PosteriorFailures) {
    struct Case {
        std::vector<double> y;
        std::vector<double> m0;
        Rows lambda0;
        Kind kind;
        std::string message;
    };
    const Rows eye = {{1, 0}, {0, 1}};
    // With order 1, y = (1e200, 1e200, 1e200) gives rows (1, 1e200) with target 1e200. X'y then
    // holds 1e400 and overflows, and it is reported before X'X, which also overflows. For (1e160,
    // 1, 1), X'y stays at 1e160 while X'X holds 1e320. With the third prior, Lambda0 m0 reaches
    // 1.5e308 + 0.75e308, beyond the largest double.
    const Case cases[] = {
        {{1e200, 1e200, 1e200}, {0, 0}, eye, Kind::NumericalFailure,
         "posterior right-hand side contains a non-finite value"},
        {{1e160, 1.0, 1.0}, {0, 0}, eye, Kind::NumericalFailure, "posterior precision contains a non-finite value"},
        {{1.0, 2.0, 3.0}, {1.5e308, 1.5e308}, {{1, 0.5}, {0.5, 1}}, Kind::NumericalFailure,
         "matrix-vector product contains a non-finite value"},
        // Lambda0 m0 is finite, but m_n lies ~1e308 away from m0.
        {{1.0, 2.0, 3.0}, {1e308, 1e308}, {{1, 0.5}, {0.5, 1}}, Kind::NumericalFailure,
         "prior quadratic form is invalid"},
    };
    for (const auto& c : cases) {
        auto cfg = config(1);
        // The fixed config(1) series settings are kept; only the prior changes, with shape and
        // scale 1.
        cfg.prior = NormalInverseGammaPrior::create(c.m0, c.lambda0, 1, 1).value();
        const auto fit = bayesian_ar::fit_bayesian_ar(c.y, cfg);
        ASSERT_FALSE(fit.has_value()) << c.message;
        EXPECT_EQ(fit.error().kind, c.kind);
        EXPECT_EQ(fit.error().text, c.message);
    }
    // A constant series makes the intercept and lag columns collinear; the prior keeps
    // the posterior precision definite, and a vanishing prior does not.
    auto cfg = config(1);
    cfg.prior = NormalInverseGammaPrior::create({0, 0}, {{1e-300, 0}, {0, 1e-300}}, 1, 1).value();
    // Every row is (1, 2), so X'X is proportional to [[1,2],[2,4]], which is singular. A prior
    // precision of 1e-300 adds too little to make the sum definite.
    const auto fit = bayesian_ar::fit_bayesian_ar(std::vector<double>(6, 2.0), cfg);
    ASSERT_FALSE(fit.has_value());
    // This failure is reported as InvalidConfiguration, not NumericalFailure like the cases above.
    EXPECT_EQ(fit.error(), BayesianForecastError::invalid_configuration("posterior precision must be positive definite"));
}

TEST(ArHelpers, QuadraticFormClampsOnlyRoundoff) {
    // diag(1, -1) in row-major order. The form is x0^2 - x1^2, so the sign of each input below is
    // known exactly.
    const std::vector<double> indefinite = {1, 0, 0, -1};
    EXPECT_EQ(bayesian_ar::quadratic_form(indefinite, std::vector<double>{1, 1}).value(), 0.0);
    // -(0.99e-5)^2 = -9.801e-11 is treated as roundoff and clamped to zero, while -(2e-5)^2 =
    // -4e-10 on the next line is refused.
    EXPECT_EQ(bayesian_ar::quadratic_form(indefinite, std::vector<double>{0, 0.99e-5}).value(), 0.0);  // -0.98e-10
    const auto refused = bayesian_ar::quadratic_form(indefinite, std::vector<double>{0, 2e-5});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), BayesianForecastError::numerical_failure("prior quadratic form is invalid"));
    // [[2,1],[1,3]] at (1,-1) gives 2 - 1 - 1 + 3 = 3, the ordinary unclamped value.
    EXPECT_EQ(bayesian_ar::quadratic_form(std::vector<double>{2, 1, 1, 3}, std::vector<double>{1, -1}).value(), 3.0);
}

// ---------------------------------------------------------------- closed form

TEST(ArPosterior, ClosedFormMatchesTheDenseNormalEquations) {
    // Tolerances are relative to the reference, so a reference mean of exactly zero would require
    // an exact match.
    for (const auto& r : references()) {
        const auto post = bayesian_ar::conjugate_posterior(r.y, r.p, prior_of(r));
        ASSERT_TRUE(post.has_value());
        ASSERT_EQ(post->mean.size(), r.mean.size());
        for (std::size_t i = 0; i < r.mean.size(); ++i)
            EXPECT_NEAR(post->mean[i], r.mean[i], 1e-12 * std::fabs(r.mean[i])) << "p " << r.p << " m_n " << i;
        EXPECT_NEAR(post->shape, r.shape, 1e-12 * r.shape) << r.p;
        EXPECT_NEAR(post->scale, r.scale, 1e-12 * r.scale) << r.p;
    }
}

// Checks that Boost's t CDF, applied to (x - loc) / scale, agrees with the fixture values. The
// 1e-3 floor keeps the tolerance from vanishing for tiny tail probabilities.
TEST(ArPosterior, BoostStudentTMatchesScipy) {
    const json::Value document = vornak_test::read_json_fixture("ar_reference.json");
    for (const auto& c : member(document, "student_t").items) {
        const boost::math::students_t dist(member(c, "df").number);
        const double z = (member(c, "x").number - member(c, "loc").number) / member(c, "scale").number;
        const double want = member(c, "cdf").number;
        EXPECT_NEAR(boost::math::cdf(dist, z), want, 1e-12 * std::max(want, 1e-3)) << member(c, "df").number;
    }
}

// Four chains of 25,000 draws give the 10^5 draws. Each draw is mapped through its marginal CDF,
// so correct draws give uniform values.
TEST(ArPosterior, DrawsFollowTheirMarginals) {
    // 10^5 exact draws: sigma^2 ~ inverse-gamma(a_n, b_n), and beta_j marginally a
    // Student-t with 2 a_n degrees of freedom around m_n[j].
    const auto r = references()[1];
    BayesianArConfig cfg{prior_of(r), r.p, 4, 25'000, 7};
    const auto fit = bayesian_ar::fit_bayesian_ar(r.y, cfg);
    ASSERT_TRUE(fit.has_value());
    const std::size_t k = r.mean.size();
    std::vector<std::vector<double>> cdf(k + 1);
    const boost::math::students_t t(2.0 * r.shape);
    for (const auto& chain : fit->chains) {
        ASSERT_EQ(chain.size(), 25'000u);
        for (const auto& d : chain) {
            // gamma_q(a, b / sigma^2) is the inverse-gamma(a, b) CDF evaluated at sigma^2.
            cdf[k].push_back(boost::math::gamma_q(r.shape, r.scale / d.innovation_variance));
            for (std::size_t j = 0; j < k; ++j) {
                // The marginal scale of coefficient j is sqrt(b_n / a_n times the j-th diagonal of
                // the inverse precision).
                const double scale = std::sqrt(r.scale / r.shape * r.inverse_diagonal[j]);
                cdf[j].push_back(boost::math::cdf(t, (d.coefficients[j] - r.mean[j]) / scale));
            }
        }
    }
    // A KS p-value above 1e-3 per parameter, the variance included at index k, accepts uniformity
    // while keeping false alarms rare across the k + 1 tests.
    for (std::size_t j = 0; j <= k; ++j) EXPECT_GT(vornak_test::ks_p_value(std::move(cdf[j])), 1e-3) << "parameter " << j;
}

TEST(ArPosterior, DrawsReplayTheirChainStream) {
    const auto r = references()[2];  // p + 1 observations: one regression row
    // A single regression row adds one half to the shape: a_n = a0 + n/2 with n = 1.
    EXPECT_EQ(r.shape, r.a0 + 0.5);
    BayesianArConfig cfg{prior_of(r), r.p, 2, 3, 99};
    const auto fit = bayesian_ar::fit_bayesian_ar(r.y, cfg);
    const auto post = bayesian_ar::conjugate_posterior(r.y, r.p, prior_of(r));
    ASSERT_TRUE(fit.has_value() && post.has_value());
    EXPECT_EQ(fit->order, 2u);
    EXPECT_EQ(fit->terminal_observations, (std::vector<double>{-0.25, 2.0}));
    for (std::uint64_t c = 0; c < 2; ++c) {
        // Per chain, the generator is seeded from the seed, the tag and the chain index. For each
        // draw in turn it consumes one variate for the variance and then three normals. Exact
        // equality holds only if the fit consumes the stream in this same order.
        random::ChaCha8 gen(seeding::chain_seed(99, seeding::tag("FIT_AR_P"), c));
        const auto source = forecast_common::inverse_gamma_conditional(post->shape, post->scale).value();
        for (const auto& d : fit->chains[c]) {
            const double variance = 1.0 / source.draw(gen);
            std::vector<double> z(3);
            for (double& v : z) v = random::standard_normal(gen);
            // Solving against the transposed lower factor turns the standard normals into a draw
            // with covariance equal to the inverse posterior precision; the result is scaled by
            // sigma below.
            const auto v = forecast_common::solve_lower_transpose(post->precision_factor, 3, z);
            EXPECT_EQ(d.innovation_variance, variance);
            for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(d.coefficients[i], post->mean[i] + std::sqrt(variance) * v[i]);
        }
    }
}

// Each chain's stream depends only on the seed and its own index. So chains 0 and 1 are the same
// with two or five chains, and also with one or eight threads.
TEST(ArPosterior, ChainsDoNotDependOnTheChainCountOrThreads) {
    auto cfg = config(2, 2, 40);
    const auto two = bayesian_ar::fit_bayesian_ar(kSeries, cfg);
    cfg.chains = 5;
    const auto five = vornak_test::in_arena(1, [&] { return bayesian_ar::fit_bayesian_ar(kSeries, cfg); });
    const auto five_wide = vornak_test::in_arena(8, [&] { return bayesian_ar::fit_bayesian_ar(kSeries, cfg); });
    ASSERT_TRUE(two.has_value() && five.has_value() && five_wide.has_value());
    EXPECT_EQ(two->chains[0], five->chains[0]);
    EXPECT_EQ(two->chains[1], five->chains[1]);
    EXPECT_EQ(five->chains, five_wide->chains);
    // Distinct chain indices must give distinct streams.
    EXPECT_NE(five->chains[2], five->chains[3]);

    // Forecasting must also give the same paths bit for bit whatever the thread count.
    const auto f1 = vornak_test::in_arena(1, [&] { return five->forecast(6, 3); });
    const auto f8 = vornak_test::in_arena(8, [&] { return five->forecast(6, 3); });
    ASSERT_TRUE(f1.has_value() && f8.has_value());
    EXPECT_EQ(f1->observation_paths, f8->observation_paths);
    EXPECT_EQ(f1->conditional_mean_paths, f8->conditional_mean_paths);
}

// Fixed costs cancel in the difference between 2000 and 1000 draws. The extra 1000 draws must cost
// exactly 1000 allocations, one per draw. Counting runs inside a one-thread arena.
TEST(ArPosterior, EachDrawAllocatesOnlyItsCoefficients) {
    auto cfg = config(3, 1, 1000);
    auto count = [&](std::uint64_t draws) {
        cfg.draws = draws;
        return vornak_test::in_arena(1, [&] {
            const long before = vornak_test::t_allocations;
            EXPECT_TRUE(bayesian_ar::fit_bayesian_ar(kSeries, cfg).has_value());
            return vornak_test::t_allocations - before;
        });
    };
    EXPECT_EQ(count(2000) - count(1000), 1000);
}

// ---------------------------------------------------------------- forecast

BayesianArPosterior posterior_of(std::vector<std::vector<BayesianArPosteriorDraw>> chains,
                                 std::vector<double> terminal = {1.0, 2.0}, std::uint64_t order = 2) {
    // Aggregate order is terminal observations, chains, order. The defaults give order 2 with 2.0
    // as the latest observation.
    return BayesianArPosterior{std::move(terminal), std::move(chains), order};
}

// Intercept 0.5, lag-1 coefficient 0.3, lag-2 coefficient -0.2 and variance 0.25: three
// coefficients, matching order 2.
const BayesianArPosteriorDraw kDraw{{0.5, 0.3, -0.2}, 0.25};

TEST(ArForecast, ChecksInOrder) {
    struct Case {
        BayesianArPosterior posterior;
        std::uint64_t horizon;
        Kind kind;
        std::string message;
    };
    // Again each case carries later faults. Horizon zero is reported before order zero. An empty
    // chain list fails the same check as one empty chain. Horizon 2^64 - 2 plus 2 lags overflows
    // 64 bits. Five draws times 2,500,001 steps times two path sets gives 25,000,010. The short
    // draw is second, so every draw is checked, not only the first.
    const Case cases[] = {
        {posterior_of({}, {}, 0), 0, Kind::InvalidConfiguration, "forecast horizon must be positive"},
        {posterior_of({}, {}, 0), 1, Kind::InvalidConfiguration, "AR order must be positive"},
        {posterior_of({}, {1.0}), 1, Kind::InvalidConfiguration,
         "posterior terminal observations must contain one finite value per lag"},
        {posterior_of({}, {1.0, kNaN}), 1, Kind::InvalidConfiguration,
         "posterior terminal observations must contain one finite value per lag"},
        {posterior_of({}), 1, Kind::InvalidConfiguration, "every posterior chain must contain at least one draw"},
        {posterior_of({{kDraw}, {}}), 1, Kind::InvalidConfiguration,
         "every posterior chain must contain at least one draw"},
        {posterior_of({{kDraw}}), ~std::uint64_t{0} - 1, Kind::InvalidConfiguration,
         "AR forecast history length overflows"},
        {posterior_of({std::vector(3, kDraw), std::vector(2, kDraw)}), 2'500'001, Kind::InvalidConfiguration,
         "AR forecast would materialize 25000010 values, above the safety limit of 25 million; reduce whichever of "
         "its dimensions is large (chains, draws, series length, forecast horizon, or the model's state, component "
         "or group size)"},
        {posterior_of({{kDraw, {{0.5, 0.3}, 0.25}}}), 2, Kind::InvalidConfiguration,
         "each posterior draw must contain finite intercept and lag coefficients"},
        {posterior_of({{{{0.5, kInf, 0.0}, 0.25}}}), 2, Kind::InvalidConfiguration,
         "each posterior draw must contain finite intercept and lag coefficients"},
        {posterior_of({{{{0.5, 0.3, 0.1}, 0.0}}}), 2, Kind::InvalidConfiguration,
         "innovation variance must be finite and strictly positive"},
    };
    for (const auto& c : cases) {
        // The second argument, 1, is the forecast seed; every case should fail before any
        // sampling.
        const auto f = c.posterior.forecast(c.horizon, 1);
        ASSERT_FALSE(f.has_value()) << c.message;
        EXPECT_EQ(f.error().kind, c.kind) << c.message;
        EXPECT_EQ(f.error().text, c.message);
    }
    // Chains of different lengths are fine here.
    const auto uneven = posterior_of({std::vector(3, kDraw), {kDraw}}).forecast(2, 1);
    ASSERT_TRUE(uneven.has_value());
    EXPECT_EQ(uneven->observation_paths[1].size(), 1u);
}

// Replays the forecast. Per chain, the stream comes from seed 17, the tag and the chain index,
// with one normal per step, taken draw by draw and then step by step.
TEST(ArForecast, PathsRecurseOnTheGrowingHistory) {
    const BayesianArPosteriorDraw other{{-1.0, 0.9, 0.05}, 2.0};
    const auto posterior = posterior_of({{kDraw, other}, {other}});
    const auto f = posterior.forecast(5, 17);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->horizon(), 5u);
    for (std::size_t c = 0; c < 2; ++c) {
        random::ChaCha8 gen(seeding::chain_seed(17, seeding::tag("FRCST_AR"), c));
        for (std::size_t d = 0; d < posterior.chains[c].size(); ++d) {
            const auto& draw = posterior.chains[c][d];
            std::vector<double> h = {1.0, 2.0};
            for (std::size_t s = 0; s < 5; ++s) {
                double mu = draw.coefficients[0];
                // Coefficient j multiplies the j-th most recent value. For kDraw's first step this
                // gives 0.5 + 0.3 * 2.0 - 0.2 * 1.0 = 0.9.
                mu += draw.coefficients[1] * h[h.size() - 1];
                mu += draw.coefficients[2] * h[h.size() - 2];
                const double y = mu + std::sqrt(draw.innovation_variance) * random::standard_normal(gen);
                EXPECT_EQ(f->conditional_mean_paths[c][d][s], mu);
                EXPECT_EQ(f->observation_paths[c][d][s], y);
                // The simulated value, noise included, joins the history, so later means depend on
                // earlier noise.
                h.push_back(y);
            }
        }
    }
    // The summary methods must equal the shared path helpers applied to the stored paths.
    EXPECT_EQ(f->observation_means().value(), forecast_common::path_means(f->observation_paths).value());
    EXPECT_EQ(f->conditional_mean_means().value(), forecast_common::path_means(f->conditional_mean_paths).value());
    const double ps[] = {0.05, 0.5};
    EXPECT_EQ(f->observation_quantiles(ps).value(), forecast_common::path_quantiles(f->observation_paths, ps).value());
    EXPECT_EQ(f->conditional_mean_quantiles(ps).value(),
              forecast_common::path_quantiles(f->conditional_mean_paths, ps).value());
    // With no chains, or with a single chain holding no draws, the horizon is zero.
    EXPECT_EQ(BayesianArForecast{}.horizon(), 0u);
    EXPECT_EQ((BayesianArForecast{{{}}, {{}}}).horizon(), 0u);
}

TEST(ArForecast, ExplosiveDrawNamesStepChainDrawAndCoefficients) {
    // y_t = 0.1 + 1e3 y_{t-1}: from 2.0 it passes 1e308 after about 102 steps.
    const BayesianArPosteriorDraw stable{{0.0, 0.5}, 1.0};
    // The variance of 1e-300 makes the noise negligible, so values follow about 2 * 1000^s. At
    // step 102 the value is 2e306, and step 103 gives 2e309, past the largest double.
    const BayesianArPosteriorDraw explosive{{0.1, 1000.0}, 1e-300};
    const auto posterior = posterior_of({{stable}, {stable, explosive}}, {2.0}, 1);
    const auto f = posterior.forecast(200, 5);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().kind, Kind::NumericalFailure);
    // The step is counted from 1. Chain and draw are counted from 0: this is the second draw of
    // the second chain.
    EXPECT_EQ(f.error().text,
              "recursive AR forecast left the floating-point range at step 103 of 200 for chain 1, draw 1 "
              "(coefficients [0.1, 1000]); AR posterior draws are not restricted to the stationary region and this "
              "one grows without bound. Shorten the horizon, or remove nonstationary draws or use a prior "
              "concentrated on stationary coefficients before forecasting");
    // At 100 steps the value stays near 2e300, so the same posterior forecasts without error.
    EXPECT_TRUE(posterior.forecast(100, 5).has_value());
}

TEST(ArPosterior, DiagnosticsRows) {
    const auto fit = bayesian_ar::fit_bayesian_ar(kSeries, config(2, 2, 30));
    ASSERT_TRUE(fit.has_value());
    // One row per coefficient, in intercept-then-lag order, followed by the innovation variance.
    const auto report = fit->diagnostics();
    const std::vector<std::string> names = {"intercept", "lag_1", "lag_2", "innovation_variance"};
    ASSERT_EQ(report.params.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(report.params[i].name, names[i]);
    double mean = 0.0;
    for (const auto& chain : fit->chains)
        for (const auto& d : chain) mean += d.coefficients[2] / 60.0;
    EXPECT_NEAR(report.params[2].mean, mean, 1e-12 * std::fabs(mean) + 1e-15);
}

}  // namespace
