// The variates the runoff samplers are built from: the remaining-count binomial on each
// of its paths against SciPy bins, the choice of path at its thresholds, a given
// complement of the probability, gaps too large for any integer, the stick-breaking
// Dirichlet's marginals and draw order, and the refusals of the Beta draw.
#include <gtest/gtest.h>

#include <boost/math/special_functions/beta.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/binomial.hpp"
#include "base/random.hpp"
#include "runoff/fit.hpp"
#include "support/reference.hpp"

namespace {

using namespace vornak;

TEST(RunoffVariates, RemainingCountBinomialFollowsTheScipyBins) {
    const auto rows = vornak_test::read_csv_fixture("binomial_bins.csv");
    struct Case {
        std::uint64_t n;
        double p;
    };
    // Geometric waiting times, plain and mirrored; the standard binomial mirrored at 2^40.
    const Case cases[] = {{(1ULL << 31) + 5, 2e-9}, {1ULL << 40, 1.0 - 5e-12}, {1ULL << 40, 0.999999999}};
    for (const auto& c : cases) {
        const double key[] = {static_cast<double>(c.n), c.p};
        const auto bins = vornak_test::count_bins(rows, key);
        random::ChaCha8 g(77);
        std::vector<double> draws(100'000);
        for (double& d : draws) {
            const auto k = runoff::remaining_count_binomial(g, c.n, c.p);
            ASSERT_TRUE(k.has_value());
            d = static_cast<double>(*k);
        }
        EXPECT_GT(vornak_test::chi_square_p_value(draws, bins), 1e-3) << c.n << ", " << c.p;
    }
}

// The successes of the geometric path, replayed: one open uniform per gap.
std::uint64_t geometric_by_hand(random::ChaCha8& g, std::uint64_t n, double small) {
    std::uint64_t k = 0;
    std::uint64_t m = n;
    for (;;) {
        const double gap = std::floor(std::log(random::open_uniform(g)) / std::log1p(-small));
        if (gap >= static_cast<double>(m)) return k;
        ++k;
        m -= static_cast<std::uint64_t>(gap) + 1;
        if (m == 0) return k;
    }
}

TEST(RunoffVariates, RemainingCountBinomialChoosesItsPath) {
    constexpr std::uint64_t two31 = 1ULL << 31;
    struct Case {
        std::uint64_t n;
        double pi;
        bool geometric;
    };
    const Case cases[] = {
        {two31 - 1, 3e-9, false},   // below 2^31: always the standard binomial
        {two31, 3e-9, true},        // n pi' = 6.4
        {two31, 1.0 - 3e-9, true},  // mirrored
        {two31, 5e-9, false},       // n pi' = 10.7
        {two31, 0.0, false},        // no probability: the standard binomial's 0
        {two31, 1.0, false},
    };
    for (const auto& c : cases) {
        for (std::uint64_t seed = 0; seed < 20; ++seed) {
            random::ChaCha8 g(seed), twin(seed);
            const std::uint64_t got = runoff::remaining_count_binomial(g, c.n, c.pi).value();
            std::uint64_t want = 0;
            if (c.geometric) {
                const double small = std::min(c.pi, 1.0 - c.pi);
                const std::uint64_t k = geometric_by_hand(twin, c.n, small);
                want = c.pi <= 0.5 ? k : c.n - k;
            } else {
                want = random::binomial(twin, c.n, c.pi).value();
            }
            ASSERT_EQ(got, want) << c.n << ", " << c.pi << ", seed " << seed;
            ASSERT_EQ(g.next_u64(), twin.next_u64()) << c.n << ", " << c.pi;
        }
    }
}

TEST(RunoffVariates, AGivenComplementIsTheProbabilityOfTheFailures) {
    // A hazard a few ulps below 1 carries its complement: 1 - pi would be 3.33e-16 where
    // the complement is 3e-16, 11% apart. On the standard path a complement that is not
    // 1 - pi at all shows which of the two the failures follow.
    struct Case {
        std::uint64_t n;
        double pi, complement;
    };
    const Case cases[] = {{1ULL << 52, 1.0 - 3e-16, 3e-16}, {1000, 0.75, 0.2}};
    for (const auto& c : cases) {
        random::ChaCha8 g(12);
        constexpr int kDraws = 20'000;
        double failures = 0.0;
        for (int i = 0; i < kDraws; ++i)
            failures += static_cast<double>(c.n - runoff::remaining_count_binomial(g, c.n, c.pi, c.complement).value());
        const double n = static_cast<double>(c.n);
        const double mean = n * c.complement;
        EXPECT_NEAR(failures / kDraws, mean, 5.0 * std::sqrt(mean * (1.0 - c.complement) / kDraws)) << c.n;
    }
}

TEST(RunoffVariates, GapsBeyondEveryIntegerEndTheCount) {
    // ln u / ln(1 - pi') reaches 1e300 (and +inf for a subnormal pi'): such a gap is
    // compared with the trials left before it could become an integer.
    for (const double pi : {1e-300, 5e-324}) {
        random::ChaCha8 g(5);
        for (int i = 0; i < 100; ++i) EXPECT_EQ(runoff::remaining_count_binomial(g, 1ULL << 40, pi).value(), 0u);
        random::ChaCha8 h(5);
        for (int i = 0; i < 100; ++i)
            EXPECT_EQ(runoff::remaining_count_binomial(h, 1ULL << 40, 1.0 - pi).value(), 1ULL << 40);
    }
}

TEST(RunoffVariates, RemainingCountBinomialRefusals) {
    random::ChaCha8 g(1);
    for (const std::uint64_t n : {std::uint64_t{10}, std::uint64_t{1} << 40}) {
        const auto bad = runoff::remaining_count_binomial(g, n, std::nan(""));
        ASSERT_FALSE(bad.has_value());
        EXPECT_EQ(bad.error(), RunoffError::numerical("binomial probability must be between 0 and 1"));
    }
    EXPECT_EQ(runoff::remaining_count_binomial(g, 1ULL << 53, 1e-20).error(),
              RunoffError::numerical("binomial trial count must not exceed 2**53 - 1"));
}

TEST(RunoffVariates, DirichletMarginalsAreBetas) {
    const std::vector<double> concentrations = {0.5, 2.0, 3.5, 1.0};
    const double total = 7.0;
    random::ChaCha8 g(31);
    constexpr std::size_t kDraws = 20'000;
    std::vector<std::vector<double>> cdf(concentrations.size(), std::vector<double>(kDraws));
    for (std::size_t d = 0; d < kDraws; ++d) {
        const auto p = runoff::dirichlet(concentrations, g);
        ASSERT_TRUE(p.has_value());
        double sum = 0.0;
        for (std::size_t j = 0; j < p->size(); ++j) {
            sum += (*p)[j];
            cdf[j][d] = boost::math::ibeta(concentrations[j], total - concentrations[j], (*p)[j]);
        }
        ASSERT_NEAR(sum, 1.0, 1e-14);
    }
    for (std::size_t j = 0; j < concentrations.size(); ++j)
        EXPECT_GT(vornak_test::ks_p_value(std::move(cdf[j])), 1e-3) << j;
}

TEST(RunoffVariates, DirichletBreaksTheStickInOrder) {
    // Beta(c_j, c_{j+1} + ... + c_{K-1}) for each j, the later sum from left to right; the
    // stick left is broken by the draw's complement, which below shapes of 1e12 is 1 - v
    // and at 1e15 keeps the digits of a tail of about 1e-15.
    const std::vector<double> small = {0.3, 1.1, 0.7, 2.9, 0.1};
    const std::vector<double> large = {2e15, 1e15, 3.0, 0.5};
    for (const auto& c : {small, large}) {
        random::ChaCha8 g(9), twin(9);
        const auto p = runoff::dirichlet(c, g).value();
        double stick = 1.0;
        for (std::size_t j = 0; j + 1 < c.size(); ++j) {
            double later = 0.0;
            for (std::size_t m = j + 1; m < c.size(); ++m) later += c[m];
            const auto v = random::BetaSampler::create(c[j], later).value().draw(twin);
            if (c[j] < 1e12 && later < 1e12) {
                EXPECT_EQ(v.complement, 1.0 - v.value);
            }
            EXPECT_EQ(p[j], stick * v.value) << j;
            stick = stick * v.complement;
        }
        EXPECT_EQ(p.back(), stick);
        EXPECT_EQ(g.next_u64(), twin.next_u64());
    }
}

TEST(RunoffVariates, BetaDrawRefusalsAreNumerical) {
    random::ChaCha8 g(1);
    EXPECT_EQ(runoff::beta_draw(0.0, 1.0, g).error(), RunoffError::numerical("beta shapes must be finite and positive"));
    EXPECT_EQ(runoff::beta_draw(1e200, 1e200, g).error(),
              RunoffError::numerical("beta shapes are too extreme to sample"));
    const std::vector<double> extreme = {1e200, 1e200, 1.0};
    EXPECT_EQ(runoff::dirichlet(extreme, g).error().message, "beta shapes are too extreme to sample");
}

}  // namespace
