// Convergence diagnostics against ArviZ and a direct NumPy transcription of the
// formulas (tests/core/data/make_diagnostics_fixtures.py), the edge cases of short,
// constant, ragged and non-finite draws, the internal steps, and telemetry aggregates.
#include <gtest/gtest.h>

#include <boost/math/distributions/normal.hpp>
#include <algorithm>
#include <cmath>
#include <complex>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <ranges>
#include <sstream>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "sampler/diagnostics.hpp"

namespace {

using namespace vornak;
using diagnostics::Chains;

// Shorthands for the non-finite values the cases feed in and expect back. NaN never compares equal
// under ==, so expected NaNs are checked with std::isnan or close() instead.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Relative closeness where NaN matches NaN and infinities match themselves.
::testing::AssertionResult close(double actual, double expected, double rel) {
    // Both NaN counts as a match. Without this branch, a NaN reference value such as a blank
    // convergence column could never compare equal.
    if (std::isnan(expected) && std::isnan(actual)) return ::testing::AssertionSuccess();
    if (std::isinf(expected) && actual == expected) return ::testing::AssertionSuccess();
    // The bound is relative to the expected value. For example, close(1.0000000001, 1.0, 1e-9)
    // passes because 1e-10 <= 1e-9. An expected 0, or rel 0, accepts only an exact match.
    if (std::fabs(actual - expected) <= rel * std::fabs(expected)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << actual << " vs expected " << expected << " (rel " << rel << ")";
}

// Flattens rows chain by chain, taking length from the first row; every row is assumed to have
// that length. For example, {{1,2},{3,4}} gives count 2, length 2 and values 1,2,3,4.
Chains chains_of(const std::vector<std::vector<double>>& rows) {
    Chains x;
    x.count = rows.size();
    x.length = rows.empty() ? 0 : rows.front().size();
    for (const auto& r : rows) x.values.insert(x.values.end(), r.begin(), r.end());
    return x;
}

// Draws [chain][draw][parameter] of one parameter.
ChainDraws one_parameter(const std::vector<std::vector<double>>& rows) {
    // Each scalar becomes a one-element draw, so compute_diagnostics sees exactly one parameter.
    ChainDraws draws;
    for (const auto& r : rows) {
        draws.emplace_back();
        for (const double v : r) draws.back().push_back({v});
    }
    return draws;
}

// The order here fixes the column indices j used by arviz_tol, the reference rows and the bit
// comparison across thread counts.
std::vector<double> numbers(const ParamDiagnostics& p) {
    return {p.mean, p.std, p.hdi_3, p.hdi_97, p.ess_bulk, p.ess_tail, p.r_hat, p.mcse_mean};
}

// Runs the full pipeline with no accept rates and zero divergences and returns the single row.
// at(0) throws if no row comes back.
ParamDiagnostics summary(const std::vector<std::vector<double>>& rows) {
    const std::vector<std::string> names{"x"};
    return diagnostics::compute_diagnostics(one_parameter(rows), names, {}, 0).params.at(0);
}

// Generates m autoregressive chains of n draws with coefficient phi. Each chain starts from a
// fresh normal draw. phi 0 gives independent draws, and phi 0.9 gives strongly correlated ones. A
// fixed seed gives identical rows on every run.
std::vector<std::vector<double>> random_chains(std::size_t m, std::size_t n, double phi, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> normal;
    std::vector<std::vector<double>> rows(m, std::vector<double>(n));
    for (auto& row : rows) {
        double v = normal(gen);
        // The chained assignment stores the new state and carries it into the next draw.
        for (double& x : row) x = v = phi * v + normal(gen);
    }
    return rows;
}

// ---------------------------------------------------------------- references

struct ReferenceCase {
    // One chain's draws per line of the draws file, in file order.
    std::vector<std::vector<double>> chains;
    // One vector of eight numbers per source name, in the order that numbers() uses.
    std::map<std::string, std::vector<double>> rows;  // by source
};

// Reads the fixtures from the directory named by VORNAK_TEST_DATA_DIR. Each draws line holds a
// case index, a second field, then one chain's draws. Each reference line holds a case index, a
// source name, then eight values.
std::vector<ReferenceCase> read_reference() {
    const std::string dir = VORNAK_TEST_DATA_DIR;
    std::vector<ReferenceCase> cases;
    std::ifstream draws(dir + "/diagnostics_draws.csv");
    // EXPECT rather than ASSERT, because assertions that return early need a void function. A
    // missing file yields no cases, and the caller's size check then fails.
    EXPECT_TRUE(draws.good());
    std::string line;
    while (std::getline(draws, line)) {
        std::istringstream fields(line);
        std::string field;
        std::getline(fields, field, ',');
        const auto index = std::stoul(field);
        // The second field is read and not used.
        std::getline(fields, field, ',');
        // Growing to the index lets cases arrive in any order. Repeated indices append further
        // chains to the same case.
        if (cases.size() <= index) cases.resize(index + 1);
        cases[index].chains.emplace_back();
        while (std::getline(fields, field, ',')) cases[index].chains.back().push_back(std::stod(field));
    }
    std::ifstream refs(dir + "/diagnostics_reference.csv");
    EXPECT_TRUE(refs.good());
    // Only the reference file has a header line to skip.
    std::getline(refs, line);
    while (std::getline(refs, line)) {
        std::istringstream fields(line);
        std::string field, source;
        std::getline(fields, field, ',');
        const auto index = std::stoul(field);
        std::getline(fields, source, ',');
        std::vector<double> values;
        while (std::getline(fields, field, ',')) values.push_back(std::stod(field));
        // at() throws for a reference row whose index never appeared in the draws file.
        cases.at(index).rows[source] = values;
    }
    return cases;
}

// Every case must match the direct formulas to 1e-9 in all eight columns, NaN matching NaN. Cases
// with an ArviZ row are compared per column with looser tolerances.
TEST(DiagnosticsReference, MatchesArviZAndTheDirectFormulas) {
    const auto cases = read_reference();
    // Guards against an empty or truncated fixture silently passing with nothing compared.
    ASSERT_GE(cases.size(), 20u);
    // mean, std, hdi_3, hdi_97, ess_bulk, ess_tail, r_hat, mcse_mean. ArviZ's normal
    // scores use an exact inverse where ours use Acklam's approximation (1.15e-9).
    const double arviz_tol[] = {1e-12, 1e-12, 0, 0, 1e-7, 1e-10, 1e-7, 1e-10};
    int arviz_rows = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto got = numbers(summary(c.chains));
        const auto& formula = c.rows.at("formula");
        // The 1e-9 bound applies to every column, including the HDI ends.
        for (std::size_t j = 0; j < 8; ++j) EXPECT_TRUE(close(got[j], formula[j], 1e-9)) << "case " << i << " column " << j;
        if (const auto it = c.rows.find("arviz"); it != c.rows.end()) {
            ++arviz_rows;
            for (std::size_t j = 0; j < 8; ++j) {
                if (std::isnan(it->second[j])) continue;  // not compared: HDI, odd-length or one-chain R-hat
                EXPECT_TRUE(close(got[j], it->second[j], arviz_tol[j])) << "case " << i << " column " << j;
            }
        }
    }
    // Ensures the ArviZ comparison actually ran on most cases.
    EXPECT_GE(arviz_rows, 16);
}

// Checks hdi_interval_sorted against a brute-force scan over every window of k sorted values.
TEST(DiagnosticsReference, HdiIsTheNarrowestWindowWithTheLowestStartOnTies) {
    std::mt19937_64 gen(7);
    std::student_t_distribution<double> t3(3.0);
    for (const std::size_t n : {1u, 2u, 3u, 10u, 17u, 50u, 100u, 333u}) {
        std::vector<double> v(n);
        // Rounding to quarters produces many windows of equal width, so the tie rule is exercised.
        for (double& x : v) x = std::round(t3(gen) * 4.0) / 4.0;  // coarse: many equal widths
        std::sort(v.begin(), v.end());
        // Window size is ceil(0.94 n) but at least 1. For example, n = 1 gives 1, n = 2 gives 2, n
        // = 10 gives 10 and n = 100 gives 94.
        const auto k = static_cast<std::size_t>(std::max(1.0, std::ceil(0.94 * static_cast<double>(n))));
        std::size_t best = 0;
        // The strict < keeps the earliest start among equally narrow windows.
        for (std::size_t i = 0; i + k <= n; ++i)
            if (v[i + k - 1] - v[i] < v[best + k - 1] - v[best]) best = i;
        const auto [lo, hi] = diagnostics::hdi_interval_sorted(v, 0.94);
        EXPECT_EQ(lo, v[best]) << n;
        EXPECT_EQ(hi, v[best + k - 1]) << n;
    }
    // Spans: 10 values take all 10; 100 values take 94 (not 95).
    std::vector<double> hundred(100);
    for (std::size_t i = 0; i < 100; ++i) hundred[i] = static_cast<double>(i * i);
    // Gaps between squares grow with i, so the window starting at 0 is narrowest: 0 to 93 squared.
    EXPECT_EQ(diagnostics::hdi_interval_sorted(hundred, 0.94), (std::pair<double, double>{0.0, 93.0 * 93.0}));
    std::vector<double> ten{0, 1, 2, 3, 4, 5, 6, 7, 8, 100};
    // With 10 values the window holds all of them, so the outlier 100 becomes the upper end.
    EXPECT_EQ(diagnostics::hdi_interval_sorted(ten, 0.94), (std::pair<double, double>{0.0, 100.0}));
    // No values yields a NaN pair, not an exception.
    const auto empty = diagnostics::hdi_interval_sorted({}, 0.94);
    EXPECT_TRUE(std::isnan(empty.first) && std::isnan(empty.second));
}

// ---------------------------------------------------------------- edge cases

TEST(Diagnostics, ShortChainsKeepMomentsAndIntervalButNotConvergenceColumns) {
    // Chains of 3 split into halves of one draw, and the convergence columns stay NaN. Chains of 4
    // give halves of two draws, and those columns become finite even with a single chain.
    struct Case {
        const char* what;
        std::vector<std::vector<double>> chains;
        bool convergence;  // ess, r_hat and mcse are formed
    };
    const Case cases[] = {
        {"two chains of 3", {{1.0, 2.5, 0.5}, {2.0, 0.1, 3.0}}, false},
        {"one chain of 4", {{1.0, 2.5, 0.5, 3.5}}, true},
        {"two chains of 4", {{1.0, 2.5, 0.5, 3.5}, {2.0, 0.1, 3.0, -1.0}}, true},
    };
    for (const auto& c : cases) {
        const auto p = summary(c.chains);
        EXPECT_TRUE(std::isfinite(p.mean) && std::isfinite(p.std) && std::isfinite(p.hdi_3) && std::isfinite(p.hdi_97))
            << c.what;
        for (const double v : {p.ess_bulk, p.ess_tail, p.r_hat, p.mcse_mean}) EXPECT_EQ(std::isfinite(v), c.convergence) << c.what;
    }
    // A single draw has a mean and a one-point interval. Its standard deviation is NaN, since the
    // n − 1 divisor is zero.
    const auto single = summary({{4.25}});
    EXPECT_EQ(single.mean, 4.25);
    EXPECT_TRUE(std::isnan(single.std));
    EXPECT_EQ(single.hdi_3, 4.25);
    EXPECT_EQ(single.hdi_97, 4.25);
    EXPECT_TRUE(std::isnan(single.ess_bulk) && std::isnan(single.r_hat));
}

TEST(Diagnostics, ConstantDrawsGiveZeroSpreadAndNoConvergenceStatistics) {
    for (const double value : {0.1, -3.0, 1e300}) {
        // 1e300 checks that a constant stays exact and that its zero spread does not overflow.
        const auto p = summary({{value, value, value, value, value}, {value, value, value, value, value}});
        EXPECT_EQ(p.mean, value);
        EXPECT_EQ(p.std, 0.0);
        EXPECT_EQ(p.hdi_3, value);
        EXPECT_EQ(p.hdi_97, value);
        for (const double v : {p.ess_bulk, p.ess_tail, p.r_hat, p.mcse_mean}) EXPECT_TRUE(std::isnan(v)) << value;
    }
}

TEST(Diagnostics, NonFiniteDrawBlanksOnlyItsParameter) {
    for (const double bad : {kNaN, kInf, -kInf}) {
        auto rows = random_chains(2, 20, 0.2, 3);
        ChainDraws draws;
        for (const auto& r : rows) {
            draws.emplace_back();
            for (const double v : r) draws.back().push_back({v, 2.0 * v});
        }
        // Poisons parameter a in chain 1, draw 7. Parameter b, twice each value, stays finite
        // throughout.
        draws[1][7][0] = bad;
        const std::vector<std::string> names{"a", "b"};
        const auto report = diagnostics::compute_diagnostics(draws, names, {}, 0);
        for (const double v : numbers(report.params[0])) EXPECT_TRUE(std::isnan(v)) << bad;
        EXPECT_EQ(report.params[0].name, "a");
        for (const double v : numbers(report.params[1])) EXPECT_TRUE(std::isfinite(v)) << bad;
    }
}

TEST(Diagnostics, MalformedDrawsGiveNaNRowsAndKeepTheShapeFields) {
    const std::vector<std::string> names{"alpha", "beta"};
    struct Case {
        const char* what;
        ChainDraws draws;
        std::uint64_t chains, draws_per_chain;
    };
    const Case cases[] = {
        {"no chains", {}, 0, 0},
        {"empty first chain", {{}, {}}, 2, 0},
        {"ragged chains", {{{1, 2}, {2, 3}, {3, 1}}, {{1, 2}, {2, 3}}}, 2, 3},
        {"missing value", {{{1, 2}, {2, 3}, {3, 1}}, {{1, 2}, {2}, {3, 1}}}, 2, 3},
        {"extra value", {{{1, 2, 3}, {2, 3, 4}}}, 1, 2},
    };
    for (const auto& c : cases) {
        const std::vector<double> rates{0.8, 0.9};
        // The accept rates and the divergence count must pass through unchanged even when the
        // draws cannot be used.
        const auto report = diagnostics::compute_diagnostics(c.draws, names, rates, 5);
        // Shape fields come from the draws as given: the chain count, and the first chain's length
        // even when later chains are ragged.
        EXPECT_EQ(report.chains, c.chains) << c.what;
        EXPECT_EQ(report.draws, c.draws_per_chain) << c.what;
        EXPECT_EQ(report.accept_rates, rates);
        EXPECT_EQ(report.total_divergences, 5u);
        ASSERT_EQ(report.params.size(), 2u) << c.what;
        for (std::size_t p = 0; p < 2; ++p) {
            EXPECT_EQ(report.params[p].name, names[p]);
            for (const double v : numbers(report.params[p])) EXPECT_TRUE(std::isnan(v)) << c.what;
        }
    }
}

TEST(Diagnostics, SplitChainsConstantAtDifferentValuesHaveInfiniteRHat) {
    EXPECT_EQ(summary({{0, 0, 1, 1}, {2, 2, 3, 3}}).r_hat, kInf);
    // basic_r_hat works on chains as given. Constant chains at different levels have zero
    // within-chain variance and positive between-chain variance, so R-hat is infinite.
    EXPECT_EQ(diagnostics::basic_r_hat(chains_of({{1, 1}, {2, 2}})), kInf);
    // Identical constant chains make both variances zero, and R-hat is NaN.
    EXPECT_TRUE(std::isnan(diagnostics::basic_r_hat(chains_of({{1, 1}, {1, 1}}))));
}

TEST(Diagnostics, MiddleDrawOfOddChainsIsInNoSplitStatistic) {
    auto rows = random_chains(3, 41, 0.5, 11);
    auto moved = rows;
    // Changes only index 20 of each 41-draw chain, the draw that splitting drops.
    for (auto& r : moved) r[20] = r[20] * 3.0 + 1.0;
    const auto a = summary(rows);
    const auto b = summary(moved);
    EXPECT_NE(a.mean, b.mean);
    EXPECT_EQ(a.ess_bulk, b.ess_bulk);
    EXPECT_EQ(a.r_hat, b.r_hat);
    // A fold around the median of all draws (middle ones included) would differ.
    EXPECT_TRUE(std::isfinite(a.r_hat));
}

TEST(Diagnostics, IndicatorConstantOverTheSplitChainsCountsEverySplitDraw) {
    // The smallest and largest draws are middle draws: the 5% indicator is 0 and the
    // 95% indicator 1 on every split draw.
    const auto p = summary({{1.0, 2.0, -50.0, 3.0, 4.0}, {1.5, 2.5, 50.0, 3.5, 4.5}});
    // After the middle draws are dropped, the eight split draws all share one indicator value, so
    // tail ESS equals their count.
    EXPECT_EQ(p.ess_tail, 8.0);
    // Splitting drops the 0, leaving halves of all ones, and the indicator ESS is 4.
    EXPECT_EQ(diagnostics::indicator_ess(chains_of({{1, 1, 0, 1, 1}})), 4.0);
    EXPECT_TRUE(std::isnan(diagnostics::indicator_ess(chains_of({{1, 0, 1}}))));
}

TEST(Diagnostics, ResultsDoNotDependOnTheThreadCount) {
    ChainDraws draws(4, std::vector<std::vector<double>>(300));
    std::vector<std::string> names;
    std::mt19937_64 gen(5);
    std::normal_distribution<double> normal;
    for (int p = 0; p < 37; ++p) names.push_back("p" + std::to_string(p));
    for (auto& chain : draws)
        for (auto& draw : chain)
            for (int p = 0; p < 37; ++p) draw.push_back(normal(gen) * (p + 1));
    DiagnosticsReport one, many;
    // task_arena caps the concurrency at one worker and then at four.
    tbb::task_arena(1).execute([&] { one = diagnostics::compute_diagnostics(draws, names, {}, 0); });
    tbb::task_arena(4).execute([&] { many = diagnostics::compute_diagnostics(draws, names, {}, 0); });
    ASSERT_EQ(one.params.size(), 37u);
    for (std::size_t p = 0; p < 37; ++p) {
        EXPECT_EQ(many.params[p].name, names[p]);
        const auto x = numbers(one.params[p]);
        const auto y = numbers(many.params[p]);
        // Comparing bit patterns also requires NaNs and signed zeros to match, which == would not
        // check.
        for (std::size_t j = 0; j < 8; ++j) EXPECT_EQ(std::bit_cast<std::uint64_t>(x[j]), std::bit_cast<std::uint64_t>(y[j]));
    }
}

// ---------------------------------------------------------------- moments

TEST(ScaledMoments, ShiftsAndScalesBeforeSumming) {
    // Cases for scaled_moments, each giving the expected mean and sample standard deviation (n − 1
    // divisor).
    struct Case {
        std::vector<double> values;
        double mean, std;
    };
    // For ±1e308 the deviations squared overflow a double. The expected std of about 1.414e308 is
    // finite, so the routine must scale before squaring.
    const double big = 1e308;
    const Case cases[] = {
        {{}, kNaN, kNaN},
        {{2.0, kNaN}, kNaN, kNaN},
        {{2.0, kInf}, kNaN, kNaN},
        {{0.7}, 0.7, kNaN},
        {{0.1, 0.1, 0.1}, 0.1, 0.0},                       // constant: exactly its value
        {{1.0, 2.0, 3.0, 4.0}, 2.5, std::sqrt(5.0 / 3.0)},
        {{big, -big}, 0.0, big * std::sqrt(2.0)},           // deviations overflow
        {{1e9 + 1, 1e9 + 2, 1e9 + 3}, 1e9 + 2, 1.0},        // large shift, small spread
    };
    for (const auto& c : cases) {
        // Any non-finite input yields NaN for both moments. A single value gives its mean and a
        // NaN std.
        const auto [mean, sd] = diagnostics::scaled_moments(c.values);
        EXPECT_TRUE(close(mean, c.mean, 1e-15)) << c.values.size();
        EXPECT_TRUE(close(sd, c.std, 1e-15)) << c.values.size();
    }
    // Any re-iterable sequence: a view over the first coordinate of each draw.
    const std::vector<std::vector<double>> draws{{1.0, 9.0}, {2.0, 9.0}, {4.0, 9.0}};
    // Any re-iterable sequence must give the same pair, bit for bit, as a vector holding the same
    // values.
    const auto view = draws | std::views::transform([](const auto& d) { return d[0]; });
    EXPECT_EQ(diagnostics::scaled_moments(view), diagnostics::scaled_moments(std::vector<double>{1.0, 2.0, 4.0}));
}

// ---------------------------------------------------------------- steps

TEST(DiagnosticsSteps, SplitChainsInterleaveHalvesAndDropTheMiddleDraw) {
    // Each chain of 5 becomes halves {1,2} and {4,5}. Halves follow their source chain, in chain
    // order.
    const auto s = diagnostics::split_chains(chains_of({{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}}));
    EXPECT_EQ(s.count, 4u);
    EXPECT_EQ(s.length, 2u);
    EXPECT_EQ(s.values, (std::vector<double>{1, 2, 4, 5, 6, 7, 9, 10}));
    // Chains of one draw leave nothing in either half, so no split chains remain.
    EXPECT_EQ(diagnostics::split_chains(chains_of({{1}, {2}})).count, 0u);
}

TEST(DiagnosticsSteps, RankNormalizeAveragesTiesAndUsesBlomScores) {
    // Ranks run over all draws pooled across chains, and the scores keep each draw's position.
    // Blom's offset gives (rank − 0.375) / (N + 0.25) = (rank − 0.375) / 6.25 here.
    const auto z = diagnostics::rank_normalize(chains_of({{3.0, 1.0, 3.0}, {2.0, 5.0, 3.0}}));
    // Ranks: 1 -> 1, 2 -> 2, the three 3s -> 4, 5 -> 6; N = 6.
    const auto score = [](double rank) { return diagnostics::inverse_normal_cdf((rank - 0.375) / 6.25); };
    // All three 3.0 draws, across both chains, get the same averaged-rank score.
    EXPECT_EQ(z.values, (std::vector<double>{score(4), score(1), score(4), score(2), score(6), score(4)}));
    EXPECT_EQ(z.count, 2u);
}

TEST(DiagnosticsSteps, InverseNormalIsAcklamsApproximationInEveryRegion) {
    // Within the approximation's published relative error, 1.15e-9, in both tails and
    // the centre. One mistyped digit of a tail coefficient stays below 1.2e-9 almost
    // everywhere but reaches 1.4e-9 near p = 0.017 and 0.983, which the table holds.
    const boost::math::normal normal;
    // Covers deep tails down to 1e-300 and points on both sides of 0.02425 and 0.97575, the
    // switching points of Acklam's method.
    for (const double p : {1e-300, 1e-100, 1e-20, 1e-10, 1e-5, 0.001, 0.005, 0.017, 0.02, 0.024249, 0.02425, 0.1, 0.3,
                           0.5, 0.7, 0.9, 0.97575, 0.975751, 0.983, 0.995, 0.999, 0.9999, 0.9999999, 1 - 1e-12}) {
        const double exact = boost::math::quantile(normal, p);
        // The absolute 1e-15 term lets p = 0.5 pass, where the exact quantile is 0 and a pure
        // relative bound would demand an exact match.
        EXPECT_NEAR(diagnostics::inverse_normal_cdf(p), exact, 1.15e-9 * std::fabs(exact) + 1e-15) << p;
    }
    // The endpoints are exact, with 0 and 1 mapping to infinities rather than NaN.
    EXPECT_EQ(diagnostics::inverse_normal_cdf(0.5), 0.0);
    EXPECT_EQ(diagnostics::inverse_normal_cdf(0.0), -kInf);
    EXPECT_EQ(diagnostics::inverse_normal_cdf(1.0), kInf);
    // No refinement step: the approximation's own error is visible.
    EXPECT_NE(diagnostics::inverse_normal_cdf(0.3), boost::math::quantile(normal, 0.3));
}

// Compares the in-place transform with the naive DFT sum for power-of-two sizes, including the
// trivial size 1.
TEST(DiagnosticsSteps, FftMatchesTheDefiningSum) {
    for (const std::size_t f : {1u, 2u, 8u, 64u}) {
        std::vector<double> re(f), im(f);
        for (std::size_t j = 0; j < f; ++j) {
            re[j] = std::sin(1.0 + 0.37 * static_cast<double>(j * j));
            im[j] = std::cos(0.11 * static_cast<double>(j));
        }
        // Reducing j·k modulo f keeps the angle below 2π, so the reference sum loses no accuracy
        // on large products.
        std::vector<std::complex<double>> expected(f);
        for (std::size_t k = 0; k < f; ++k)
            for (std::size_t j = 0; j < f; ++j)
                expected[k] += std::complex<double>(re[j], im[j]) *
                               std::polar(1.0, -2.0 * M_PI * static_cast<double>(j * k % f) / static_cast<double>(f));
        // Twiddle factors are filled once for size f and then passed into the transform.
        std::vector<std::pair<double, double>> twiddles;
        diagnostics::fft_twiddles(f, twiddles);
        diagnostics::fft_in_place(re, im, twiddles);
        for (std::size_t k = 0; k < f; ++k) {
            EXPECT_NEAR(re[k], expected[k].real(), 1e-12 * static_cast<double>(f)) << f << " " << k;
            EXPECT_NEAR(im[k], expected[k].imag(), 1e-12 * static_cast<double>(f)) << f << " " << k;
        }
    }
}

TEST(DiagnosticsSteps, AutocovarianceAgreesBetweenDirectLagsAndTheTransform) {
    // Odd chain counts leave the last chain alone in its transform.
    for (const std::size_t m : {1u, 2u, 3u}) {
        const auto z = chains_of(random_chains(m, 1000, 0.9, 17 + static_cast<unsigned>(m)));
        diagnostics::LazyAutocovariance direct(z);
        // Two objects over the same chains. One is queried only at low lags, and the other has its
        // first query beyond the direct limit.
        diagnostics::LazyAutocovariance all(z);
        EXPECT_EQ(direct.direct_limit(), 44u);
        // The first query beyond the limit sends every lag of this object through the transform,
        // so the later low lags can be checked against direct sums.
        const double far = all.at(500);  // beyond L: every lag through the transform
        std::vector<double> lags;
        for (std::size_t t = 0; t < 44; ++t) lags.push_back(direct.at(t));
        for (std::size_t t = 0; t < 44; ++t) EXPECT_NEAR(all.at(t), lags[t], 1e-12 * lags[0]) << m << " " << t;
        double expected = 0.0;
        for (std::size_t c = 0; c < m; ++c) {
            const auto chain = z.chain(c);
            const double mean = direct.chain_means()[c];
            // The reference is biased. Products use each chain's own mean, and the total is
            // divided by n·m, not (n − t)·m.
            for (std::size_t i = 0; i + 500 < 1000; ++i) expected += (chain[i] - mean) * (chain[i + 500] - mean);
        }
        // The tolerance scales with the lag-0 variance, since the transform's error tracks the
        // signal size.
        EXPECT_NEAR(far, expected / (1000.0 * static_cast<double>(m)), 1e-12 * lags[0]);
    }
    // With no chains, no lags are direct.
    EXPECT_EQ(diagnostics::LazyAutocovariance(Chains{}).direct_limit(), 0u);
}

TEST(DiagnosticsSteps, DirectLagsAreTheDoubleSumInChainThenDrawOrder) {
    // Bit for bit: chains may be summed side by side, but each in draw order and the
    // chain totals added in chain order.
    for (const std::size_t m : {1u, 2u, 4u, 5u, 9u}) {
        const auto z = chains_of(random_chains(m, 60, 0.7, 31 + static_cast<unsigned>(m)));
        diagnostics::LazyAutocovariance gamma(z);
        for (std::size_t t = 0; t < gamma.direct_limit() && t < 60; ++t) {
            double total = 0.0;
            for (std::size_t c = 0; c < m; ++c) {
                const auto chain = z.chain(c);
                const double mean = gamma.chain_means()[c];
                double sum = 0.0;
                for (std::size_t i = 0; i + t < 60; ++i) sum += (chain[i] - mean) * (chain[i + t] - mean);
                total += sum;
            }
            // Exact equality holds only if the sum keeps this order: each chain summed over its
            // draws, then the chain totals added in chain order.
            EXPECT_EQ(gamma.at(t), total / (static_cast<double>(m) * 60.0)) << m << " " << t;
        }
    }
}

TEST(DiagnosticsSteps, EssOfIndependentDrawsIsNearTheirCountAndTauHasAFloor) {
    // Four chains of 2000 independent draws split into 8 of 1000, so the ESS should land near
    // 8000.
    const auto x = diagnostics::split_chains(chains_of(random_chains(4, 2000, 0.0, 23)));
    const double e = diagnostics::ess_split(x);
    EXPECT_GT(e, 6500.0);
    EXPECT_LT(e, 9500.0);
    // Strongly anticorrelated draws hit the floor tau = 1 / log10(m n).
    const auto alternating = diagnostics::split_chains(chains_of({{0, 1, 0, 1, 0, 1, 0, 1, 0, 1.5}, {1, 0, 1, 0, 1, 0, 1, 0, 1, 0}}));
    // Chains of 10 split into 4 of 5, so m·n = 20. Anticorrelation drives tau to its floor, and
    // ESS = 20·log10(20), about 26.0.
    EXPECT_DOUBLE_EQ(diagnostics::ess_split(alternating), 20.0 * std::log10(20.0));
    // Split chains of 2 draws: max_t = -1 and tau = 0, so the floor decides.
    EXPECT_DOUBLE_EQ(diagnostics::ess_split(chains_of({{0, 1}, {3, 2}})), 4.0 * std::log10(4.0));
}

// ---------------------------------------------------------------- telemetry

TEST(TransitionDiagnostics, AggregatesPerChainAndPooled) {
    // Builds TransitionStats positionally. Tree depth is optional, and a missing depth represents
    // a sampler without trees.
    const auto t = [](std::optional<std::uint64_t> depth, double accept, double energy, double step, std::uint64_t leapfrog,
                      bool warmup, bool accepted, bool divergent) {
        return TransitionStats{depth, accept, energy, step, leapfrog, warmup, accepted, divergent};
    };
    const std::vector<std::vector<TransitionStats>> chains{
        {t(3, 0.2, 0.5, 0.1, 7, true, true, true), t(4, 0.9, -2.0, 0.3, 15, false, true, false),
         t(2, 0.7, kNaN, 0.2, 3, false, false, true)},
        {t(std::nullopt, 0.5, 1.0, 0.4, 10, true, false, false)},  // static HMC, warm-up only
        {},
    };
    const auto d = diagnostics::compute_transition_diagnostics(chains);
    ASSERT_EQ(d.chains.size(), 3u);
    const auto& a = d.chains[0];
    EXPECT_EQ(a.transitions, 3u);
    EXPECT_EQ(a.warmup_transitions, 1u);
    EXPECT_EQ(a.draw_transitions, 2u);
    // Only the third transition counts: it is divergent and outside warm-up.
    EXPECT_EQ(a.divergences, 1u);  // the warm-up divergence does not count
    // Of the two accepted flags, only the one outside warm-up is counted.
    EXPECT_EQ(a.accepted_transitions, 1u);
    // (0.9 + 0.7) / 2, the two non-warm-up transitions. The warm-up 0.2 is left out.
    EXPECT_DOUBLE_EQ(a.mean_accept_prob, 0.8);
    // A NaN energy error propagates into the mean.
    EXPECT_TRUE(std::isnan(a.mean_energy_error));
    // The largest |energy error| skips the NaN, giving |−2.0| = 2.
    EXPECT_EQ(a.max_abs_energy_error, 2.0);  // NaN ignored
    EXPECT_DOUBLE_EQ(a.mean_step_size, 0.2);
    EXPECT_EQ(a.max_tree_depth, std::optional<std::uint64_t>(4));
    // Leapfrog steps are summed over every transition, warm-up included: 7 + 15 + 3.
    EXPECT_EQ(a.total_leapfrog_steps, 25u);
    const auto& b = d.chains[1];
    EXPECT_EQ(b.chain, 1u);
    // A chain with only warm-up transitions reports 0 accept probability rather than NaN.
    EXPECT_EQ(b.mean_accept_prob, 0.0);
    EXPECT_EQ(b.mean_energy_error, 1.0);
    // A chain whose only depth is empty reports no maximum depth.
    EXPECT_FALSE(b.max_tree_depth.has_value());
    const auto& c = d.chains[2];
    EXPECT_EQ(c.transitions, 0u);
    // An empty chain reports zeros, not NaN.
    EXPECT_EQ(c.mean_step_size, 0.0);
    EXPECT_EQ(c.max_abs_energy_error, 0.0);
    // Pooled counts add the chains: four transitions, two in warm-up and two outside it.
    EXPECT_EQ(d.total_transitions, 4u);
    EXPECT_EQ(d.total_warmup_transitions, 2u);
    EXPECT_EQ(d.total_draw_transitions, 2u);
    EXPECT_EQ(d.total_divergences, 1u);
    // 25 from chain 0 plus 10 from chain 1.
    EXPECT_EQ(d.total_leapfrog_steps, 35u);
    // The pooled mean covers only the two non-warm-up draws, both in chain 0.
    EXPECT_DOUBLE_EQ(d.mean_accept_prob, 0.8);
    EXPECT_EQ(d.max_abs_energy_error, 2.0);

    // No chains at all still yields zero aggregates.
    const auto none = diagnostics::compute_transition_diagnostics({});
    EXPECT_TRUE(none.chains.empty());
    EXPECT_EQ(none.mean_accept_prob, 0.0);
    EXPECT_EQ(none.mean_energy_error, 0.0);
    EXPECT_EQ(none.max_abs_energy_error, 0.0);
}


// ---------------------------------------------------------------- table

std::string rule(std::size_t n) {
    // Each U+2500 box-drawing character is three bytes in UTF-8, so the string holds 3n bytes but
    // spans n columns.
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "\u2500";
    return out;
}

// Fields are assigned positionally: the name, then the eight statistics in the same order as
// numbers().
ParamDiagnostics row_of(std::string name, std::vector<double> v) {
    return {std::move(name), v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
}

// The header at default column widths. Its 94 columns match the rule lengths in the default tests.
const std::string kHeaderRow =
    "Parameter        mean      std     hdi_3%    hdi_97%   ess_bulk   ess_tail    r_hat  mcse_mean";

TEST(DiagnosticsTable, EmptyReportHasTwoAdjacentRulesAndTheDefaultSamplerLine) {
    const DiagnosticsReport report;
    // With no rows, the two rules are adjacent. No rates give a mean accept rate of 0.00, and the
    // text has no trailing newline.
    const std::string expected = "0 chains \u00d7 0 draws per chain\n\n" + kHeaderRow + "\n" + rule(94) + "\n" + rule(94) +
                                 "\nMean accept rate: 0.00  \u2502  Divergences: 0";
    EXPECT_EQ(report.to_table(), expected);
}

TEST(DiagnosticsTable, CellsWarningsAndWidenedColumns) {
    DiagnosticsReport report;
    report.chains = 4;
    report.draws = 1000;
    report.accept_rates = {0.8, 0.9};
    // With two divergences, the divergence warning line is added.
    report.total_divergences = 2;
    // 1234.5 rounds to even; 399.6 prints as 400 but still warns; -0.00004 keeps its sign.
    report.params = {row_of("mu", {1.23456, 0.5, -0.00004, 2.0, 1234.5, 399.6, 1.0, 0.0123456}),
                     row_of("sigma", {kNaN, kInf, -kInf, 12345678.9, kNaN, kInf, kNaN, 1e-7})};
    // The hdi_97% column widens to fit 12345678.9000, growing the table from 94 to 97 columns.
    // Point columns print 4 decimals and mcse prints 6. ESS cells round to integers, and a
    // non-finite ESS prints NaN. The mean accept rate is (0.8 + 0.9) / 2 = 0.85.
    const std::string expected =
        "4 chains \u00d7 1000 draws per chain\n"
        "\n"
        "Parameter        mean      std     hdi_3%       hdi_97%   ess_bulk   ess_tail    r_hat  mcse_mean\n" +
        rule(97) +
        "\n"
        "mu             1.2346   0.5000    -0.0000        2.0000       1234        400   1.0000   0.012346\n"
        "sigma             NaN      inf       -inf 12345678.9000        NaN        NaN      NaN   0.000000\n" +
        rule(97) +
        "\n"
        "Mean accept rate: 0.85  \u2502  Divergences: 2\n"
        "WARNING: Some R-hat values > 1.01; chains may not have converged.\n"
        "WARNING: Some ESS values < 400; consider increasing draws or tuning.\n"
        "WARNING: 2 divergent transitions; results may be unreliable.";
    EXPECT_EQ(report.to_table(), expected);
}

TEST(DiagnosticsTable, WarningsFollowTheValues) {
    struct Case {
        double ess_bulk, ess_tail, r_hat;
        bool r_hat_warning, ess_warning;
    };
    // R-hat warns above 1.01, and also when NaN or infinite. ESS warns below 400 but not when NaN
    // or infinite.
    const Case cases[] = {
        {400.0, 400.0, 1.01, false, false},
        {400.0, 399.99, 1.0100001, true, true},
        {kNaN, kNaN, kNaN, true, false},  // NaN ESS does not warn; NaN R-hat does
        {kInf, 1e6, kInf, true, false},
    };
    for (const auto& c : cases) {
        DiagnosticsReport report;
        // Only the ESS and R-hat columns vary. The other values are held at ones that trigger
        // neither warning.
        report.params = {row_of("a", {0, 1, 0, 1, c.ess_bulk, c.ess_tail, c.r_hat, 0.1})};
        const auto text = report.to_table();
        EXPECT_EQ(text.find("R-hat values") != std::string::npos, c.r_hat_warning) << c.r_hat;
        EXPECT_EQ(text.find("ESS values") != std::string::npos, c.ess_warning) << c.ess_tail;
        EXPECT_NE(text.back(), '\n');
    }
}

TEST(DiagnosticsTable, CallersSamplerLineReplacesAcceptRateAndDivergenceWarning) {
    DiagnosticsReport report;
    report.chains = 2;
    report.draws = 10;
    report.total_divergences = 3;
    report.params = {row_of("level", {1, 1, 0, 2, 500, 500, 1.0, 0.01})};
    // The caller's line replaces the accept-rate line, and the divergence warning is left out even
    // with 3 divergences.
    const std::string text = report.to_table_with_sampler("Sampler: conjugate Gibbs/FFBS");
    // The table must end with the closing rule followed directly by the caller's line.
    const std::string tail = rule(94) + "\nSampler: conjugate Gibbs/FFBS";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_EQ(text.find("divergent"), std::string::npos);
}

TEST(DiagnosticsTable, LongNamesAreAbbreviatedUnlessTwoWouldReadAlike) {
    // long_a and long_b share the 31-character head and the 16-character tail and differ only in
    // the middle.
    const std::string head(31, 'h');
    const std::string long_a = head + "AAAAAAAAAAAAA" + "0123456789abcdef";  // 60 characters
    const std::string long_b = head + "BBBBBBBBBBBBB" + "0123456789abcdef";  // same head and tail
    // 31 + 1 + 16 = 48 characters. The result keeps the head and tail around a single ellipsis.
    const std::string abbreviated = head + "\u2026" + "0123456789abcdef";
    const auto names_of = [](std::vector<std::string> names) {
        std::vector<ParamDiagnostics> rows;
        for (auto& n : names) rows.push_back(row_of(std::move(n), {0, 0, 0, 0, 0, 0, 0, 0}));
        return diagnostics::display_names(rows);
    };
    EXPECT_EQ(names_of({"mu", long_a}), (std::vector<std::string>{"mu", abbreviated}));
    // Both would abbreviate to the same text, so both stay whole.
    EXPECT_EQ(names_of({long_a, long_b}), (std::vector<std::string>{long_a, long_b}));
    // Short names that differ only by trailing spaces also count as alike.
    EXPECT_EQ(names_of({"alpha", "alpha ", long_a}), (std::vector<std::string>{"alpha", "alpha ", long_a}));
    // Exactly 48 characters fits without abbreviation.
    EXPECT_EQ(names_of({std::string(48, 'x')}), (std::vector<std::string>{std::string(48, 'x')}));

    DiagnosticsReport report;
    report.params = {row_of("mu", {0, 1, 0, 1, 500, 500, 1, 0.1}), row_of(long_a, {0, 1, 0, 1, 500, 500, 1, 0.1})};
    auto lines = report.to_table();
    // When abbreviated, the name column takes its 48-character width.
    EXPECT_NE(lines.find("\n" + abbreviated + " "), std::string::npos);
    // "mu" padded to the 48-character name column, followed by the mean cell.
    EXPECT_NE(lines.find("\nmu" + std::string(46, ' ') + "   0.0000"), std::string::npos);  // column of 48
    report.params[0].name = long_b;
    lines = report.to_table();
    // Without abbreviation, the name column widens to 60, and long_b fills it exactly.
    EXPECT_NE(lines.find("\n" + long_b + "   0.0000"), std::string::npos);  // column of 60
}

TEST(DiagnosticsTable, AbbreviationAndWidthsCountCharactersNotBytes) {
    struct Case {
        std::string name;
        std::size_t max;
        std::string expected;
    };
    // Lengths count code points, not bytes. Each abbreviated result has max characters in all,
    // split as head, ellipsis and tail, with the head about two thirds of the rest.
    const Case cases[] = {
        {"abcdefghij", 10, "abcdefghij"},
        {"abcdefghijk", 10, "abcdef\u2026ijk"},                   // head 6, tail 3
        {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 10, "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},
        {"\u03b1\u03b2\u03b3\u03b4\u03b5\u03b6\u03b7\u03b8\u03b9\u03ba\u03bb", 10, "\u03b1\u03b2\u03b3\u03b4\u03b5\u03b6\u2026\u03b9\u03ba\u03bb"},
        {"a\U0001F600cdefghijkl", 6, "a\U0001F600c\u2026kl"},        // head 3, tail 2
    };
    for (const auto& c : cases) EXPECT_EQ(diagnostics::abbreviate(c.name, c.max), c.expected) << c.name;

    const std::vector<std::string> headers{"\u03bc", "b"};
    const std::vector<std::size_t> minimum{1, 3};
    const std::vector<std::vector<std::string>> rows{{"\u03b1\u03b2", "xy"}, {"a", "\u2212\u2212\u2212\u2212"}};
    // Each width is the largest of the header, the minimum and every cell, counted in code points.
    // Column 0: max(1, 1, 2, 1) = 2. Column 1: max(1, 3, 2, 4) = 4.
    const auto widths = diagnostics::column_widths(headers, minimum, rows);
    EXPECT_EQ(widths, (std::vector<std::size_t>{2, 4}));
    // The first column is left-aligned and the others right-aligned, with one space between cells.
    EXPECT_EQ(diagnostics::render_row(rows[0], widths), "\u03b1\u03b2   xy");
    EXPECT_EQ(diagnostics::render_row(rows[1], widths), "a  \u2212\u2212\u2212\u2212");
}


// ---------------------------------------------------------------- sample results

TEST(SampleResultAccessors, MomentsPerCoordinateAndDiagnosticsWithSummedDivergences) {
    // Values 1..8 pooled over both chains give mean 4.5 and sample variance 42 / 7 = 6. The
    // constant b has std 0.
    SampleResult r;
    r.param_names = {"a", "b"};
    r.samples = {{{1.0, 10.0}, {2.0, 10.0}, {3.0, 10.0}, {4.0, 10.0}}, {{5.0, 10.0}, {6.0, 10.0}, {7.0, 10.0}, {8.0, 10.0}}};
    r.accept_rates = {0.5, 0.7};
    r.divergences = {2, 3};
    r.transitions = {{TransitionStats{2, 0.5, 0.1, 0.2, 3, false, true, true}}, {}};
    EXPECT_EQ(r.mean(), (std::vector<double>{4.5, 10.0}));
    const auto sd = r.std();
    EXPECT_DOUBLE_EQ(sd[0], std::sqrt(6.0));
    EXPECT_EQ(sd[1], 0.0);
    const auto report = r.diagnostics();
    // The report's divergence total sums r.divergences (2 + 3). The telemetry instead counts the
    // one divergent transition it was given.
    EXPECT_EQ(report.total_divergences, 5u);
    EXPECT_EQ(report.accept_rates, r.accept_rates);
    EXPECT_EQ(report.chains, 2u);
    EXPECT_EQ(report.draws, 4u);
    ASSERT_EQ(report.params.size(), 2u);
    EXPECT_EQ(report.params[0].mean, 4.5);
    EXPECT_EQ(report.params[1].name, "b");
    const auto telemetry = r.transition_diagnostics();
    ASSERT_EQ(telemetry.chains.size(), 2u);
    EXPECT_EQ(telemetry.total_divergences, 1u);
}

TEST(SampleResultAccessors, NonRectangularDrawsGiveNaNForEveryCoordinate) {
    // Each shape the pipeline cannot use must give NaN moments for every name.
    const ChainDraws cases[] = {
        {},                                   // no chains
        {{}},                                 // a chain without draws
        {{{1, 2}, {3, 4}}, {{1, 2}}},         // chains of different lengths
        {{{1, 2}, {3}}},                      // a draw with a missing value
    };
    for (const auto& samples : cases) {
        SampleResult r;
        r.param_names = {"a", "b"};
        r.samples = samples;
        // Results are sized by param_names even when there are no draws.
        for (const auto& values : {r.mean(), r.std()}) {
            ASSERT_EQ(values.size(), 2u);
            EXPECT_TRUE(std::isnan(values[0]) && std::isnan(values[1])) << samples.size();
        }
    }
}

}  // namespace
