// Observation families: log densities against SciPy, the exact error texts and
// their order, means, and draws (consumption order and moments).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/numerics.hpp"
#include "base/random.hpp"
#include "graph/observation.hpp"

namespace {

using namespace vornak;
using Kind = ObservationError::Kind;
using F = LikelihoodFamily;

// Non-finite inputs used as bad observations, predictors and dispersions; several error texts
// print them as "inf" and "NaN".
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Stands for "no dispersion given"; families that need sigma or alpha report "missing sigma" or
// "missing alpha" when they get it.
constexpr std::optional<double> kNone = std::nullopt;

// Each CSV row holds the family as an integer, y, eta, the dispersion (NaN when the family takes
// none) and the reference log density. The integer is cast straight to LikelihoodFamily, so the
// enum's numeric values must stay in step with the file.
TEST(ObservationLogDensity, MatchesScipyReference) {
    std::ifstream in(std::string(VORNAK_TEST_DATA_DIR) + "/observation_logpdf.csv");
    ASSERT_TRUE(in.good());
    std::string line;
    // Skips the header row.
    std::getline(in, line);
    int rows = 0;
    while (std::getline(in, line)) {
        // Fields are split on bare commas with no quoting; a short row leaves a field empty and
        // std::stod throws, which fails the test.
        std::istringstream fields(line);
        std::string f, y, eta, disp, ref;
        std::getline(fields, f, ',');
        std::getline(fields, y, ',');
        std::getline(fields, eta, ',');
        std::getline(fields, disp, ',');
        std::getline(fields, ref, ',');
        const auto family = static_cast<F>(std::stoi(f));
        // std::stod parses "nan", and a NaN in this column is turned into kNone below rather than
        // passed as a dispersion.
        const double d = std::stod(disp);
        const auto got = observation::log_density(family, std::stod(y), std::stod(eta),
                                                  std::isnan(d) ? kNone : std::optional<double>(d));
        // Stops at the first row the function refuses, printing the row and the error text.
        ASSERT_TRUE(got.has_value()) << line << ": " << got.error().message();
        const double expected = std::stod(ref);
        // The negative binomial goes through Stirling remainders built on the six-term
        // log-gamma (about 2e-10 absolute each); every other family is exact to rounding.
        const double tol = family == F::NegativeBinomialLog ? 6e-10 + 1e-13 * std::fabs(expected)
                                                            : 1e-13 * std::max(1.0, std::fabs(expected));
        // Outside the negative binomial the tolerance is relative with a floor: an expected value
        // of -40 allows 4e-12, and anything with magnitude below 1 allows 1e-13.
        EXPECT_NEAR(*got, expected, tol) << line;
        ++rows;
    }
    // Guards against a truncated or empty file passing with nothing compared: more than 150 rows
    // must be read.
    EXPECT_GT(rows, 150);
}

// Hand-derived values at the extremes. For Normal with y equal to eta the density is -ln(2 pi)/2 -
// ln sigma; Bernoulli gives -softplus(eta) for y = 0 and -softplus(-eta), about -800 at eta =
// -800, for y = 1; Exponential gives eta - y e^eta, so 0.4 at y = 0; the negative binomial at y =
// 0 gives -alpha log1p(mu / alpha).
TEST(ObservationLogDensity, EdgeValues) {
    struct Case { F family; double y, eta; std::optional<double> disp; double expected; };
    const Case cases[] = {
        {F::Normal, 0.3, 0.3, 1.0, -0.9189385332046727},
        // Positive subnormal scales count as positive.
        {F::Normal, 0.0, 0.0, 5e-324, -0.9189385332046727 - std::log(5e-324)},
        {F::BernoulliLogit, -0.0, 1.7, kNone, -numerics::softplus(1.7)},
        {F::BernoulliLogit, 1.0, -800.0, kNone, -800.0},
        {F::BernoulliLogit, 0.0, 800.0, kNone, -800.0},
        {F::ExponentialLog, -0.0, 0.4, kNone, 0.4},
        // The rate e^-800 underflows to 0: the mass stays finite, y eta - lambda - ln 2!.
        {F::PoissonLog, 2.0, -800.0, kNone, -1600.0 - numerics::ln_gamma(3.0)},
        {F::PoissonLog, 0.0, -800.0, kNone, 0.0 - numerics::ln_gamma(1.0)},
        // The rate e^710 overflows: no mass anywhere, and no error.
        {F::PoissonLog, 2.0, 710.0, kNone, -kInf},
        {F::PoissonLog, -0.0, 1.0, kNone, -std::exp(1.0)},
        {F::NegativeBinomialLog, 0.0, 1.0, 2.0, -2.0 * std::log1p(std::exp(1.0) / 2.0)},
        {F::LogNormal, 1.0, 0.0, 1.0, -0.9189385332046727},
    };
    // EXPECT_DOUBLE_EQ allows only four ULPs, so these closed forms must match the computed path
    // almost to the bit.
    for (const auto& c : cases) {
        const auto got = observation::log_density(c.family, c.y, c.eta, c.disp);
        ASSERT_TRUE(got.has_value()) << family_name(c.family) << " y=" << c.y << ": " << got.error().message();
        EXPECT_DOUBLE_EQ(*got, c.expected) << family_name(c.family) << " y=" << c.y << " eta=" << c.eta;
    }
    // Signed zero must not change a Bernoulli result: -0.0 and 0.0 give exactly the same log
    // density.
    EXPECT_EQ(*observation::log_density(F::BernoulliLogit, -0.0, 1.7, kNone),
              *observation::log_density(F::BernoulliLogit, 0.0, 1.7, kNone));
}

// Shared by the log-density and sampling error tests; the sampling cases leave y at 0 because
// sample takes no observation.
struct ErrorCase {
    F family;
    double y, eta;
    std::optional<double> disp;
    Kind kind;
    const char* message;
};

// Cases run in check order: finiteness of y and eta, then the dispersion (missing before bad
// value), then the family's support for y, then representability. Where a case breaks two rules,
// the text asserted is the earlier check's.
TEST(ObservationLogDensity, ErrorsInCheckOrder) {
    const ErrorCase cases[] = {
        {F::Normal, kNaN, 0.0, 1.0, Kind::InvalidArgument, "observation and linear predictor must be finite"},
        {F::PoissonLog, 1.0, kInf, kNone, Kind::InvalidArgument, "observation and linear predictor must be finite"},
        {F::NegativeBinomialLog, kInf, 0.0, kNone, Kind::InvalidArgument,
         "observation and linear predictor must be finite"},
        {F::Normal, 0.0, 0.0, kNone, Kind::InvalidArgument, "missing sigma"},
        {F::Normal, 0.0, 0.0, 0.0, Kind::InvalidArgument, "sigma must be finite and positive; got 0"},
        {F::Normal, 0.0, 0.0, -0.5, Kind::InvalidArgument, "sigma must be finite and positive; got -0.5"},
        {F::Normal, 0.0, 0.0, kNaN, Kind::InvalidArgument, "sigma must be finite and positive; got NaN"},
        {F::Normal, 0.0, 0.0, kInf, Kind::InvalidArgument, "sigma must be finite and positive; got inf"},
        // A bad sigma is reported before a bad LogNormal observation.
        {F::LogNormal, -1.0, 0.0, kNone, Kind::InvalidArgument, "missing sigma"},
        {F::LogNormal, -1.0, 0.0, 0.0, Kind::InvalidArgument, "sigma must be finite and positive; got 0"},
        {F::LogNormal, -1.5, 0.0, 1.0, Kind::InvalidArgument,
         "LogNormal observation must be finite and positive; got -1.5"},
        {F::LogNormal, 0.0, 0.0, 1.0, Kind::InvalidArgument,
         "LogNormal observation must be finite and positive; got 0"},
        {F::BernoulliLogit, 0.5, 0.0, kNone, Kind::InvalidArgument, "Bernoulli observation must be zero or one"},
        {F::BernoulliLogit, 2.0, 0.0, kNone, Kind::InvalidArgument, "Bernoulli observation must be zero or one"},
        {F::ExponentialLog, -1e-300, 0.0, kNone, Kind::InvalidArgument,
         "Exponential observation must be nonnegative"},
        {F::PoissonLog, -1.0, 0.0, kNone, Kind::InvalidArgument, "count observation must be a nonnegative integer"},
        {F::PoissonLog, 2.5, 0.0, kNone, Kind::InvalidArgument, "count observation must be a nonnegative integer"},
        // A non-integral count is reported before the missing alpha.
        {F::NegativeBinomialLog, 2.5, 0.0, kNone, Kind::InvalidArgument,
         "count observation must be a nonnegative integer"},
        {F::NegativeBinomialLog, 2.0, 0.0, kNone, Kind::InvalidArgument, "missing alpha"},
        {F::NegativeBinomialLog, 2.0, 0.0, -2.0, Kind::InvalidArgument, "alpha must be finite and positive; got -2"},
        // 0 * e^800 is NaN: the density of 0 under an infinite rate has no value.
        {F::ExponentialLog, 0.0, 800.0, kNone, Kind::NotRepresentable,
         "observation log likelihood is not representable"},
    };
    for (const auto& c : cases) {
        const auto got = observation::log_density(c.family, c.y, c.eta, c.disp);
        // gtest evaluates the streamed message only on failure, so *got is read only when the call
        // wrongly succeeded.
        ASSERT_FALSE(got.has_value()) << family_name(c.family) << " y=" << c.y << " gave " << *got;
        EXPECT_EQ(got.error().kind(), c.kind) << c.message;
        EXPECT_EQ(got.error().message(), c.message);
        // to_string must give the bare message, with no prefix naming the kind.
        EXPECT_EQ(to_string(got.error()), c.message);
    }
}

// Normal needs no sigma for its mean, since that is eta itself; LogNormal does, since its mean is
// e^(eta + sigma^2 / 2), which is e^0.5 at eta 0 and sigma 1. Exponential's mean is e^-eta, so eta
// = ln 4 gives 0.25, while eta = -710 needs e^710, beyond double range. Bernoulli at plus or minus
// infinity gives exactly 1 and 0.
TEST(ObservationMean, ValuesAndErrors) {
    struct Case { F family; double eta; std::optional<double> disp; double expected; const char* error; };
    const Case cases[] = {
        {F::Normal, -2.5, kNone, -2.5, nullptr},
        {F::Normal, kInf, 1.0, 0.0, "observation mean is not representable"},
        {F::Normal, kNaN, 1.0, 0.0, "observation mean is not representable"},
        {F::BernoulliLogit, 0.0, kNone, 0.5, nullptr},
        {F::BernoulliLogit, kInf, kNone, 1.0, nullptr},
        {F::BernoulliLogit, -kInf, kNone, 0.0, nullptr},
        {F::ExponentialLog, std::log(4.0), kNone, 0.25, nullptr},
        {F::ExponentialLog, -710.0, kNone, 0.0, "observation mean is not representable"},
        {F::LogNormal, 0.0, 1.0, std::exp(0.5), nullptr},
        {F::LogNormal, 0.0, kNone, 0.0, "missing sigma"},
        {F::LogNormal, 0.0, -1.0, 0.0, "sigma must be finite and positive; got -1"},
        {F::PoissonLog, 1.5, kNone, std::exp(1.5), nullptr},
        {F::PoissonLog, 710.0, kNone, 0.0, "observation mean is not representable"},
        {F::NegativeBinomialLog, 1.5, kNone, std::exp(1.5), nullptr},
    };
    for (const auto& c : cases) {
        const auto got = observation::mean(c.family, c.eta, c.disp);
        if (c.error == nullptr) {
            ASSERT_TRUE(got.has_value()) << family_name(c.family) << " " << got.error().message();
            EXPECT_DOUBLE_EQ(*got, c.expected) << family_name(c.family) << " eta=" << c.eta;
        } else {
            ASSERT_FALSE(got.has_value()) << family_name(c.family) << " eta=" << c.eta;
            EXPECT_EQ(got.error().message(), c.error);
            // The expected kind is read off the message: dispersion errors ("missing ..." or
            // "sigma ...") are InvalidArgument, and every other error here is NotRepresentable.
            const bool invalid = std::string(c.error).starts_with("missing") ||
                                 std::string(c.error).starts_with("sigma");
            EXPECT_EQ(got.error().kind(), invalid ? Kind::InvalidArgument : Kind::NotRepresentable);
        }
    }
}

// Sampling checks eta, then the dispersion, then the rate or scale derived from them. Rates that
// underflow or overflow are NotRepresentable, not InvalidArgument, because the inputs themselves
// were valid. For the negative binomial the gamma scale is e^eta / alpha: e^710 is inf, and e^-745
// / 1e10 underflows to 0.
TEST(ObservationSample, ErrorsAndTheirKinds) {
    const ErrorCase cases[] = {
        {F::Normal, 0, kNaN, 1.0, Kind::InvalidArgument, "linear predictor must be finite"},
        {F::NegativeBinomialLog, 0, -kInf, kNone, Kind::InvalidArgument, "linear predictor must be finite"},
        {F::Normal, 0, 0.0, kNone, Kind::InvalidArgument, "missing sigma"},
        {F::LogNormal, 0, 0.0, 0.0, Kind::InvalidArgument, "sigma must be finite and positive; got 0"},
        {F::NegativeBinomialLog, 0, 0.0, kNone, Kind::InvalidArgument, "missing alpha"},
        {F::NegativeBinomialLog, 0, 0.0, kInf, Kind::InvalidArgument, "alpha must be finite and positive; got inf"},
        {F::PoissonLog, 0, -800.0, kNone, Kind::NotRepresentable, "Poisson rate must be finite and positive; got 0"},
        {F::PoissonLog, 0, 710.0, kNone, Kind::NotRepresentable, "Poisson rate must be finite and positive; got inf"},
        // e^37 is above 2^53 - 1: the exact-count check speaks.
        {F::PoissonLog, 0, 37.0, kNone, Kind::NotRepresentable, "Poisson rate outside the supported exact-count range"},
        {F::ExponentialLog, 0, -800.0, kNone, Kind::NotRepresentable,
         "Exponential rate must be finite and positive; got 0"},
        {F::NegativeBinomialLog, 0, 710.0, 2.0, Kind::NotRepresentable,
         "Gamma scale must be finite and positive; got inf"},
        {F::NegativeBinomialLog, 0, -745.0, 1e10, Kind::NotRepresentable,
         "Gamma scale must be finite and positive; got 0"},
        // e^(-800 + sigma z) underflows to 0 for every plausible z.
        {F::LogNormal, 0, -800.0, 1.0, Kind::NotRepresentable, "simulated observation is not representable"},
    };
    for (const auto& c : cases) {
        // A fresh generator for each case keeps every outcome independent of earlier cases.
        random::ChaCha8 g(3);
        const auto got = observation::sample(c.family, c.eta, c.disp, g);
        ASSERT_FALSE(got.has_value()) << family_name(c.family) << " eta=" << c.eta << " gave " << *got;
        EXPECT_EQ(got.error().kind(), c.kind) << c.message;
        EXPECT_EQ(got.error().message(), c.message);
    }
}

// Each Bernoulli draw takes exactly one 64-bit output, turns it into a uniform and returns 1 when
// the uniform is below logistic(eta), which is 0.5 at eta 0.
TEST(ObservationSample, BernoulliTakesOneOutputAgainstTheLogisticValue) {
    random::ChaCha8 g(17);
    random::ChaCha8 replay(17);
    int ones = 0;
    for (int i = 0; i < 200; ++i) {
        const double y = *observation::sample(F::BernoulliLogit, 0.0, kNone, g);
        // The top 53 bits times 2^-53 give a multiple of 2^-53 in [0, 1).
        const double u = static_cast<double>(replay.next_u64() >> 11) * 0x1.0p-53;
        EXPECT_EQ(y, u < 0.5 ? 1.0 : 0.0);
        ones += y == 1.0;
    }
    // Both outcomes must appear, so a constant result cannot pass.
    EXPECT_GT(ones, 0);
    EXPECT_LT(ones, 200);
    // After 200 draws both streams must stand at the same point, so no draw consumed a second
    // output.
    EXPECT_EQ(g.next_u64(), replay.next_u64());
}

// The negative binomial is drawn as a gamma-Poisson mix: lambda from a gamma with shape alpha and
// scale e^eta / alpha, then a Poisson count with that rate. The replay stream repeats these two
// calls by hand.
TEST(ObservationSample, ZeroGammaDrawSkipsThePoissonDraw) {
    // With alpha = 1e-3 the gamma draw u^(1/alpha) underflows to exactly 0 for
    // about half of all uniforms; those draws are 0 and take no Poisson outputs.
    const double alpha = 1e-3;
    random::ChaCha8 g(23);
    random::ChaCha8 replay(23);
    int zero_gamma = 0;
    for (int i = 0; i < 100; ++i) {
        const double y = *observation::sample(F::NegativeBinomialLog, 2.0, alpha, g);
        const double lambda = random::gamma(replay, alpha, std::exp(2.0) / alpha);
        // A zero rate must give 0 without calling the Poisson sampler, so the replay skips that
        // call too.
        if (lambda == 0.0) {
            ++zero_gamma;
            EXPECT_EQ(y, 0.0);
        } else {
            EXPECT_EQ(y, *count_sampling::poisson(replay, lambda));
        }
        // Checking alignment after every draw catches any output consumed in the zero branch.
        ASSERT_EQ(g.next_u64(), replay.next_u64());
    }
    // Makes sure the zero branch is actually reached, at least 11 times in 100.
    EXPECT_GT(zero_gamma, 10);
}

// Variances come from each family's closed form: Exponential has e^(-2 eta), which is e^0.6 at
// -0.3; LogNormal has (e^(s^2) - 1) e^(2 eta + s^2), with 2 * 0.2 + 0.16 in the exponent; the
// negative binomial has mu + mu^2 / alpha.
TEST(ObservationSample, MomentsMatchEachFamily) {
    struct Case { F family; double eta; std::optional<double> disp; double variance; };
    const double e = std::exp(1.2);
    const Case cases[] = {
        {F::Normal, -0.7, 2.0, 4.0},
        {F::BernoulliLogit, 0.8, kNone, logistic(0.8) * (1.0 - logistic(0.8))},
        {F::PoissonLog, 1.2, kNone, e},
        {F::PoissonLog, 4.5, kNone, std::exp(4.5)},
        {F::ExponentialLog, -0.3, kNone, std::exp(0.6)},
        {F::LogNormal, 0.2, 0.4, std::expm1(0.16) * std::exp(0.4 + 0.16)},
        {F::NegativeBinomialLog, 1.2, 0.7, e + e * e / 0.7},
        {F::NegativeBinomialLog, 3.0, 25.0, std::exp(3.0) + std::exp(6.0) / 25.0},
    };
    constexpr int kDraws = 40000;
    for (const auto& c : cases) {
        // Every case restarts from seed 99, so a failure reproduces alone.
        random::ChaCha8 g(99);
        double sum = 0.0;
        for (int i = 0; i < kDraws; ++i) {
            const auto y = observation::sample(c.family, c.eta, c.disp, g);
            ASSERT_TRUE(y.has_value()) << y.error().message();
            if (c.family == F::PoissonLog || c.family == F::NegativeBinomialLog ||
                c.family == F::BernoulliLogit) {
                // Count and Bernoulli families must return whole numbers.
                ASSERT_EQ(*y, std::floor(*y));
            }
            sum += *y;
        }
        // The target is observation::mean, so this also checks that mean agrees with sample. For
        // Poisson at eta 1.2 the standard error is sqrt(3.32 / 40000), about 0.0091, so the bound
        // is about 0.046.
        const double expected = *observation::mean(c.family, c.eta, c.disp);
        // Five standard errors: a rate/scale mix-up moves the mean by far more.
        EXPECT_NEAR(sum / kDraws, expected, 5.0 * std::sqrt(c.variance / kDraws))
            << family_name(c.family) << " eta=" << c.eta;
    }
}

// Both count-sampling failures become NotRepresentable, each with its own text; the rate text is
// the same one the e^37 Poisson case above expects.
TEST(ObservationError, CountSamplingErrorConvertsToNotRepresentable) {
    const ObservationError rate(CountSamplingError::RateOutOfRange);
    EXPECT_EQ(rate.kind(), Kind::NotRepresentable);
    EXPECT_EQ(rate.message(), "Poisson rate outside the supported exact-count range");
    const ObservationError draw(CountSamplingError::DrawOutOfRange);
    EXPECT_EQ(draw.kind(), Kind::NotRepresentable);
    EXPECT_EQ(draw.message(), "Poisson draw exceeds the supported exact-count range");
}

}  // namespace
