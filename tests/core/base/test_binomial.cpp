// The binomial variate: its distribution on each path (inversion, BTPE, mirrored,
// huge n) against SciPy bins, frozen first draws, refusals, draws made without a
// generator call, and generator use per draw that does not grow with n.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/binomial.hpp"
#include "base/random.hpp"
#include "support/reference.hpp"

namespace {

using vornak::random::binomial;
using vornak::random::ChaCha8;

// A ChaCha8 that counts the 64-bit outputs taken from it.
struct CountingGenerator {
    ChaCha8 inner;
    std::uint64_t taken = 0;
    std::uint32_t next_u32() { return inner.next_u32(); }
    std::uint64_t next_u64() {
        ++taken;
        return inner.next_u64();
    }
};

TEST(BinomialVariate, DrawsFollowTheScipyBins) {
    const auto rows = vornak_test::read_csv_fixture("binomial_bins.csv");
    struct Case {
        std::uint64_t n;
        double p;
    };
    // Inversion, BTPE (explicit ratio and squeeze), huge n by inversion, mirrored BTPE at 2^40.
    const Case cases[] = {{20, 0.3}, {1000, 0.5}, {1'000'000'000, 0.3}, {(1ULL << 31) + 5, 2e-9},
                          {1ULL << 40, 0.999999999}};
    for (const auto& c : cases) {
        const double key[] = {static_cast<double>(c.n), c.p};
        const auto bins = vornak_test::count_bins(rows, key);
        ChaCha8 g(20260214);
        std::vector<double> draws(100'000);
        for (double& d : draws) {
            const auto k = binomial(g, c.n, c.p);
            ASSERT_TRUE(k.has_value());
            ASSERT_LE(*k, c.n);
            d = static_cast<double>(*k);
        }
        EXPECT_GT(vornak_test::chi_square_p_value(draws, bins), 1e-3) << c.n << ", " << c.p;
    }
}

TEST(BinomialVariate, FirstDrawsAreFrozen) {
    // A change of method, threshold, draw order or constants moves these.
    struct Golden {
        std::uint64_t n;
        double p;
        std::uint64_t draws[4];
    };
    const Golden golden[] = {
        {20, 0.3, {6, 5, 3, 4}},
        {20, 0.7, {14, 15, 17, 16}},  // the mirror image of the row above
        {1000, 0.5, {520, 496, 488, 464}},
        {1'000'000'000'000, 0.3, {300000542916, 299999867949, 299999613321, 299999895541}},
        {(1ULL << 53) - 1, 0.999, {8998192051932380, 8998192056350642, 8998192058017408, 8998192056170028}},
    };
    for (const auto& c : golden) {
        ChaCha8 g(2026);
        for (const std::uint64_t want : c.draws) EXPECT_EQ(binomial(g, c.n, c.p).value(), want) << c.n << ", " << c.p;
    }
}

TEST(BinomialVariate, RefusesBadArgumentsWithoutDrawing) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Bad {
        std::uint64_t n;
        double p;
        std::string_view message;
    };
    const Bad bad[] = {
        {10, -0.1, "binomial probability must be between 0 and 1"},
        {10, 1.0000000000000002, "binomial probability must be between 0 and 1"},
        {10, std::nan(""), "binomial probability must be between 0 and 1"},
        {10, inf, "binomial probability must be between 0 and 1"},
        {1ULL << 53, 0.5, "binomial trial count must not exceed 2**53 - 1"},
        {~0ULL, 0.0, "binomial trial count must not exceed 2**53 - 1"},
    };
    for (const auto& b : bad) {
        CountingGenerator g{ChaCha8(1)};
        const auto k = binomial(g, b.n, b.p);
        ASSERT_FALSE(k.has_value()) << b.n << ", " << b.p;
        EXPECT_EQ(k.error(), b.message);
        EXPECT_EQ(g.taken, 0u);
    }
}

TEST(BinomialVariate, CertainOutcomesDrawNothing) {
    struct Certain {
        std::uint64_t n;
        double p;
        std::uint64_t want;
    };
    const Certain cases[] = {{0, 0.3, 0}, {17, 0.0, 0}, {17, -0.0, 0}, {17, 1.0, 17},
                             {(1ULL << 53) - 1, 1.0, (1ULL << 53) - 1}};
    for (const auto& c : cases) {
        CountingGenerator g{ChaCha8(1)};
        EXPECT_EQ(binomial(g, c.n, c.p).value(), c.want);
        EXPECT_EQ(g.taken, 0u);
    }
}

TEST(BinomialVariate, GeneratorUseDoesNotGrowWithTrials) {
    // BTPE accepts most first trials at any n: two outputs per trial, so the mean use
    // per draw stays near 2 from a thousand to a trillion trials.
    for (const std::uint64_t n : {std::uint64_t{1'000}, std::uint64_t{1'000'000'000'000}, std::uint64_t{(1ULL << 53) - 1}}) {
        CountingGenerator g{ChaCha8(7)};
        constexpr int kDraws = 20'000;
        for (int i = 0; i < kDraws; ++i) ASSERT_TRUE(binomial(g, n, 0.3).has_value());
        const double per_draw = static_cast<double>(g.taken) / kDraws;
        EXPECT_LT(per_draw, 2.6) << n;
        EXPECT_GE(per_draw, 2.0) << n;
    }
}

TEST(BinomialVariate, MeanAtTheLargestTrialCount) {
    // Near 2^53 a lost bit in the mode or the acceptance test would shift the mean by
    // many standard errors; the sample mean stays within 4 of them.
    constexpr std::uint64_t n = (1ULL << 53) - 1;
    const double p = 0.25;
    ChaCha8 g(99);
    constexpr int kDraws = 20'000;
    double sum = 0.0;
    for (int i = 0; i < kDraws; ++i) sum += static_cast<double>(binomial(g, n, p).value()) - 0.25 * static_cast<double>(n);
    const double sd = std::sqrt(static_cast<double>(n) * p * (1.0 - p));
    EXPECT_LT(std::fabs(sum / kDraws), 4.0 * sd / std::sqrt(static_cast<double>(kDraws)));
}

}  // namespace
