// The Beta variate: its distribution at shapes that take each of Cheng's two
// algorithms and both orders of the shapes, its mean and variance at shapes up to
// 2^53, the distribution function it is judged by against SciPy, frozen first draws,
// and the refusal of invalid shapes.
#include <gtest/gtest.h>

#include <boost/math/special_functions/beta.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "support/reference.hpp"

namespace {

using vornak::random::BetaSampler;
using vornak::random::ChaCha8;

struct Shapes {
    double a, b;
};
const Shapes kShapes[] = {{0.5, 0.5}, {1.0, 1.0}, {2.0, 3.0}, {0.3, 5.0}, {5.0, 0.3}, {50.0, 60.0}};

TEST(BetaVariate, IbetaMatchesScipy) {
    const auto rows = vornak_test::read_csv_fixture("beta_cdf.csv");
    EXPECT_EQ(rows.size(), 48u);
    for (const auto& v : rows)
        EXPECT_NEAR(boost::math::ibeta(v[0], v[1], v[2]), v[3], 1e-12 * std::max(v[3], 1e-3)) << v[0] << " " << v[2];
}

TEST(BetaVariate, MillionDrawsFollowTheBetaDistribution) {
    for (const auto& s : kShapes) {
        const auto beta = BetaSampler::create(s.a, s.b).value();
        ChaCha8 g(11);
        std::vector<double> cdf(1'000'000);
        for (double& p : cdf) {
            const double x = beta(g);
            ASSERT_TRUE(x >= 0.0 && x <= 1.0) << x;
            p = boost::math::ibeta(s.a, s.b, x);
        }
        EXPECT_GT(vornak_test::ks_p_value(std::move(cdf)), 1e-3) << s.a << ", " << s.b;
    }
}

TEST(BetaVariate, FirstDrawsAreFrozen) {
    // Each trial draws U1 then U2; a change of order, constants or delivery moves these.
    struct Golden {
        double a, b;
        double draws[4];
    };
    const Golden golden[] = {
        {0.5, 0.5, {0.69169641080844768, 0.0019396298555382177, 0.099699215906129707, 0.0096237987836128493}},
        {1, 1, {0.59965578514538587, 0.042222659274811954, 0.2496863947935494, 0.9461608314028519}},
        {2, 3, {0.46481707201485867, 0.079506572072997495, 0.24494237683438158, 0.81321565044380406}},
        {0.3, 5, {0.015364966996852133, 2.7185455182989047e-05, 0.16853750081875851, 0.0011606100922038028}},
        {5, 0.3, {0.98463503300314781, 0.99997281454481712, 0.83146249918124149, 0.99883938990779619}},
        {50, 60, {0.46814040651558408, 0.35319404941867888, 0.41792132518057767, 0.55127469632866766}},
        // Below shapes of 1e12 the acceptance tests keep their published forms.
        {1e11, 3e11, {0.25000019560075892, 0.24999848873671751, 0.24999946732692699, 0.25000138769798252}},
        {5e11, 2, {0.99999999999494915, 0.99999999999934031, 0.9999999999978807, 0.99999999999895017}},
        {0.5, 9e11, {2.4762275630843905e-13, 5.475777514870957e-15, 1.1533180118566048e-12, 5.211360943802618e-14}},
    };
    for (const auto& c : golden) {
        const auto beta = BetaSampler::create(c.a, c.b).value();
        ChaCha8 g(2026);
        for (const double want : c.draws) EXPECT_EQ(beta(g), want) << c.a << ", " << c.b;
    }
}

// Very large shapes, in both algorithms and both orders: the mean and variance of 2M
// draws against the Beta's, mean a / (a + b) and variance ab / ((a + b)^2 (a + b + 1))
// (as SciPy's beta.stats gives them). Moments are taken of whichever of the draw and its
// complement lies near 0, since the other side is a few ulps below 1. The relative
// standard error of a sample variance is sqrt((2 + excess kurtosis) / n): 0.001 for the
// near-normal draws at n = 2M, 0.0026 for the Gamma(1/2)-like tail of BC; the limit of
// five of them is under the 1.8% excess the published acceptance tests give at 1e15.
TEST(BetaVariate, MomentsHoldUpToShapesOf2To53) {
    constexpr double k2to53 = 9007199254740992.0;
    const Shapes table[] = {{1e3, 2e3},     {1e6, 1e6},         {1e11, 3e11},      {1e12, 1e12},
                            {1e14, 1e14},   {1e15, 2e15},       {3e15, 6e15},      {k2to53, k2to53},
                            {k2to53, 3.0},  {1.5, 1e15},        {k2to53, 0.5},     {0.5, 1e15}};
    constexpr int kDraws = 2'000'000;
    for (const auto& s : table) {
        const auto beta = BetaSampler::create(s.a, s.b).value();
        ChaCha8 g(20261215);
        const bool small_is_value = s.a <= s.b;
        const double total = s.a + s.b;
        const double mean = std::fmin(s.a, s.b) / total;
        const double variance = s.a / total * (s.b / total) / (total + 1.0);
        const double ab = s.a * s.b;
        const double excess_kurtosis = 6.0 * ((s.a - s.b) * (s.a - s.b) * (total + 1.0) - ab * (total + 2.0)) /
                                       (ab * (total + 2.0) * (total + 3.0));
        // Shifted by the exact mean, so the sums see only the spread.
        double sum = 0.0, sum2 = 0.0;
        for (int i = 0; i < kDraws; ++i) {
            const auto x = beta.draw(g);
            ASSERT_LE(std::fabs(x.value + x.complement - 1.0), 0x1.0p-52) << x.value;
            const double d = (small_is_value ? x.value : x.complement) - mean;
            sum += d;
            sum2 += d * d;
        }
        const double n = kDraws;
        const double shift = sum / n;
        const double var = (sum2 - n * shift * shift) / (n - 1.0);
        const double var_se = std::sqrt((2.0 + excess_kurtosis) / n);
        EXPECT_NEAR(var / variance, 1.0, 5.0 * var_se) << s.a << ", " << s.b;
        EXPECT_NEAR(shift, 0.0, 5.0 * std::sqrt(variance / n)) << s.a << ", " << s.b;
    }
}

TEST(BetaVariate, TinyShapesStayInTheUnitInterval) {
    // BC's W = a e^V overflows for shapes this small; the draw is its limit.
    const auto beta = BetaSampler::create(0.01, 0.02).value();
    ChaCha8 g(3);
    for (int i = 0; i < 20'000; ++i) {
        const double x = beta(g);
        ASSERT_TRUE(x >= 0.0 && x <= 1.0) << x;
    }
}

TEST(BetaVariate, RefusesInvalidAndExtremeShapes) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const Shapes bad[] = {{0.0, 1.0}, {1.0, -0.0}, {-2.0, 1.0}, {inf, 1.0}, {1.0, std::nan("")}};
    for (const auto& s : bad) {
        const auto made = BetaSampler::create(s.a, s.b);
        ASSERT_FALSE(made.has_value()) << s.a << ", " << s.b;
        EXPECT_EQ(made.error(), "beta shapes must be finite and positive");
    }
    EXPECT_TRUE(BetaSampler::create(1e-300, 1e300).has_value());
    const Shapes extreme[] = {{1e200, 1e200}, {5e-324, 1.0}};
    for (const auto& s : extreme) {
        const auto made = BetaSampler::create(s.a, s.b);
        ASSERT_FALSE(made.has_value()) << s.a << ", " << s.b;
        EXPECT_EQ(made.error(), "beta shapes are too extreme to sample");
    }
}

}  // namespace
