// Whether the runoff samplers draw from the model's posterior: the exact sampler against
// the closed-form conjugate means, the Gibbs sampler against the exact one on the same
// triangle, the ultimate of a cohort with nothing observed against its negative
// binomial (SciPy bins), and the Gibbs sampler with unknown totals against posterior
// means integrated numerically.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "runoff/fit.hpp"
#include "support/reference.hpp"

namespace {

using namespace vornak;
using Cell = std::optional<std::uint64_t>;
using Row = std::vector<Cell>;
constexpr auto kNone = std::nullopt;

// Valuation 10, K = 4, every total known (the triangle of the hazard test in
// test_runoff_fit.cpp, whose Beta parameters are worked out there by hand).
PaymentTriangle known_triangle() {
    return PaymentTriangle{{Row{10, 5, 3, 2}, Row{12, 6, 4, kNone}, Row{11, 7, kNone, kNone}, Row{6, kNone, kNone, kNone}},
                           {6, 8, 9, 10},
                           {20, 30, 25, 9},
                           10};
}

RunoffConfig config(std::uint64_t draws, std::uint64_t warmup) {
    return RunoffConfig{{1.0, 2.0, 1.5, 0.5}, 2.0, 0.1, draws, warmup, 4, 2024};
}

TEST(RunoffSampler, ExactDrawsMatchTheConjugateMeans) {
    // Hazard v_l ~ Beta(a_l, b_l) independently, p_l = v_l * prod_{m<l} (1 - v_m).
    const double a[] = {40.0, 20.0, 8.5};
    const double b[] = {49.0, 26.0, 10.5};
    std::vector<double> want(4);
    double survive = 1.0;
    for (std::size_t l = 0; l < 3; ++l) {
        want[l] = survive * a[l] / (a[l] + b[l]);
        survive *= b[l] / (a[l] + b[l]);
    }
    want[3] = survive;
    const auto fit = runoff::fit_runoff(known_triangle(), config(2'000, 0));
    ASSERT_TRUE(fit.has_value());
    const auto report = fit->diagnostics();
    ASSERT_EQ(report.params.size(), 4u);
    for (std::size_t l = 0; l < 4; ++l)
        EXPECT_LT(std::fabs(report.params[l].mean - want[l]), 4.0 * report.params[l].mcse_mean) << l;
}

TEST(RunoffSampler, GibbsAgreesWithTheExactSampler) {
    const auto exact = runoff::fit_runoff(known_triangle(), config(2'000, 0));
    const auto gibbs = runoff::detail::fit_runoff_with(known_triangle(), config(3'000, 200), true);
    ASSERT_TRUE(exact.has_value() && gibbs.has_value());
    ASSERT_FALSE(gibbs->all_totals_known);
    const auto e = exact->diagnostics();
    const auto g = gibbs->diagnostics();
    for (std::size_t l = 0; l < 4; ++l) {
        const double se = std::hypot(e.params[l].mcse_mean, g.params[l].mcse_mean);
        EXPECT_LT(std::fabs(e.params[l].mean - g.params[l].mean), 4.0 * se) << l;
    }
}

TEST(RunoffSampler, UnobservedCohortUltimateIsNegativeBinomial) {
    // Nothing observed: lambda ~ Gamma(shape, rate) afresh each iteration and the row
    // sums to Poisson(lambda), whatever p is.
    const auto rows = vornak_test::read_csv_fixture("negative_binomial_bins.csv");
    for (const auto& [shape, rate] : {std::pair{2.0, 0.1}, std::pair{0.7, 0.05}}) {
        const double key[] = {shape, rate};
        const auto bins = vornak_test::count_bins(rows, key);
        auto t = known_triangle();
        t.counts.push_back(Row{kNone, kNone, kNone, kNone});
        t.origins.push_back(14);
        t.totals.push_back(kNone);
        auto c = config(5'000, 10);
        c.total_shape = shape;
        c.total_rate = rate;
        const auto fit = runoff::fit_runoff(t, c);
        ASSERT_TRUE(fit.has_value());
        std::vector<double> ultimates;
        for (const auto& chain : fit->chains)
            for (const auto& draw : chain) ultimates.push_back(static_cast<double>(draw.ultimates[4]));
        EXPECT_GT(vornak_test::chi_square_p_value(ultimates, bins), 1e-3) << shape << ", " << rate;
    }
}

// Valuation 10, K = 2, alpha (1, 1), total prior Gamma(2, rate 0.1):
//   cohort 0, origin 5: closed (8, 3), total unknown
//   cohort 1, origin 10: 5 at lag 0, total unknown
//   cohort 2, origin 10: 2 at lag 0, total unknown
//   cohort 3, origin 11: nothing observed, total unknown
//   cohort 4, origin 10: 4 at lag 0, total 10
// Integrating the intensities out, the posterior of p0 is proportional to
//   p0^(8 + 5 + 2 + 4) (1 - p0)^(3 + 6) (0.1 + p0)^-(2 + 5) (0.1 + p0)^-(2 + 2),
// and given p0, cohort 1's intensity is Gamma(2 + 5, rate 0.1 + p0).
TEST(RunoffSampler, GibbsWithUnknownTotalsMatchesIntegratedMeans) {
    const PaymentTriangle t{{Row{8, 3}, Row{5, kNone}, Row{2, kNone}, Row{kNone, kNone}, Row{4, kNone}},
                            {5, 10, 10, 11, 10},
                            {kNone, kNone, kNone, kNone, 10},
                            10};
    auto log_density = [](double p0) {
        return 19.0 * std::log(p0) + 9.0 * std::log1p(-p0) - 11.0 * std::log(0.1 + p0);
    };
    // Simpson's rule on a fine grid; the density vanishes at both ends.
    constexpr int kIntervals = 20'000;
    double mass = 0.0, p0_mean = 0.0, lambda_mean = 0.0, ultimate_mean = 0.0;
    for (int i = 1; i < kIntervals; ++i) {
        const double p0 = static_cast<double>(i) / kIntervals;
        const double w = (i % 2 ? 4.0 : 2.0) * std::exp(log_density(p0) + 30.0);
        mass += w;
        p0_mean += w * p0;
        lambda_mean += w * 7.0 / (0.1 + p0);
        ultimate_mean += w * (5.0 + 7.0 * (1.0 - p0) / (0.1 + p0));
    }
    p0_mean /= mass;
    lambda_mean /= mass;
    ultimate_mean /= mass;

    const auto fit = runoff::fit_runoff(t, RunoffConfig{{1.0, 1.0}, 2.0, 0.1, 4'000, 200, 4, 11});
    ASSERT_TRUE(fit.has_value());
    const auto report = fit->diagnostics();
    // lag_probability[0..1], then intensity and ultimate of cohorts 0, 1, 2, 3.
    ASSERT_EQ(report.params.size(), 10u);
    ASSERT_EQ(report.params[4].name, "intensity[1]");
    auto within = [&](std::size_t i, double want) {
        EXPECT_LT(std::fabs(report.params[i].mean - want), 4.0 * report.params[i].mcse_mean)
            << report.params[i].name << ": " << report.params[i].mean << " against " << want;
    };
    within(0, p0_mean);
    within(4, lambda_mean);
    within(5, ultimate_mean);
    within(8, 20.0);  // cohort 3: its prior, a Gamma(2, 0.1) intensity
}

}  // namespace
