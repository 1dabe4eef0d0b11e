// Count distributions: log masses against 50-digit reference values, gradients
// against finite differences and digamma, and the exact Poisson draw.
#include <gtest/gtest.h>

#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/special_functions/digamma.hpp>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/numerics.hpp"
#include "base/random.hpp"
#include "graph/count_sampling.hpp"
#include "graph/negative_binomial.hpp"

namespace {

using namespace vornak;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Rows of a numeric CSV fixture (header skipped).
std::vector<std::vector<double>> read_csv(const std::string& name) {
    std::ifstream in(std::string(VORNAK_TEST_DATA_DIR) + "/" + name);
    EXPECT_TRUE(in.good()) << name;
    std::vector<std::vector<double>> rows;
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::vector<double> row;
        std::istringstream fields(line);
        std::string field;
        while (std::getline(fields, field, ',')) row.push_back(std::stod(field));
        rows.push_back(std::move(row));
    }
    return rows;
}

// ---------------------------------------------------------------- numerics

TEST(Numerics, LnGammaTracksTheLibraryLogGammaToLanczosAccuracy) {
    // The six-term approximation is good to about 2e-10 in Gamma's relative
    // error, i.e. 2e-10 absolute in ln Gamma; large arguments add rounding.
    for (double x : {1e-8, 0.01, 0.5, 1.0, 1.5, 2.0, 3.7, 10.0, 15.99, 16.0, 123.4, 1e5, 1e12, 1e300}) {
        const double ref = std::lgamma(x);
        EXPECT_NEAR(numerics::ln_gamma(x), ref, 2e-10 + 1e-14 * std::fabs(ref)) << x;
    }
    EXPECT_EQ(numerics::ln_gamma(0.0), kInf);
    EXPECT_EQ(numerics::ln_gamma(-0.0), kInf);
    EXPECT_EQ(numerics::ln_gamma(-2.5), kInf);
    EXPECT_EQ(numerics::ln_gamma(-kInf), kInf);
    EXPECT_EQ(numerics::ln_gamma(kInf), kInf);
    EXPECT_TRUE(std::isnan(numerics::ln_gamma(kNaN)));
}

TEST(Numerics, StirlingRemainderBothBranchesMatchTheDefinition) {
    // st(n) = ln Gamma(n) - (n - 1/2) ln n + n - ln sqrt(2 pi); both branches
    // must meet the definition, so the switch at 16 leaves no step.
    for (double n : {0.001, 0.5, 1.0, 2.0, 7.5, 15.0, 15.999999, 16.0, 16.5, 40.0, 1e3}) {
        const long double ln = n;
        const long double ref = std::lgamma(ln) - (ln - 0.5L) * std::log(ln) + ln - 0.9189385332046727418L;
        // Below 16 the six-term log-gamma sets the accuracy; above, the series is exact to rounding.
        EXPECT_NEAR(numerics::stirling_remainder(n), static_cast<double>(ref), n < 16.0 ? 3e-10 : 1e-15) << n;
    }
    EXPECT_EQ(numerics::stirling_remainder(kInf), 0.0);
    EXPECT_TRUE(std::isnan(numerics::stirling_remainder(0.0)));
    EXPECT_TRUE(std::isnan(numerics::stirling_remainder(-1.0)));
    EXPECT_TRUE(std::isnan(numerics::stirling_remainder(kNaN)));
}

TEST(Numerics, Log1pmxKeepsRelativeAccuracyWhereTheLogarithmCancels) {
    for (double x : {1e-4, -1e-4, 3e-3, -3e-3, 0.05, -0.05, 0.1249, -0.1249, 0.125, -0.125, 0.5, -0.5, 3.0}) {
        const long double lx = x;
        const long double ref = lx - std::log1p(lx);
        EXPECT_NEAR(numerics::log1pmx(x), static_cast<double>(ref), 1e-14 * static_cast<double>(ref)) << x;
    }
    // Far below the long-double reference's reach: the series' leading terms.
    const double tiny = 1e-9;
    EXPECT_DOUBLE_EQ(numerics::log1pmx(tiny), tiny * tiny / 2 - tiny * tiny * tiny / 3);
    EXPECT_EQ(numerics::log1pmx(0.0), 0.0);
}

TEST(Numerics, SoftplusNeverOverflows) {
    struct Case { double x, expected; };
    const Case cases[] = {
        {0.0, std::log(2.0)}, {1000.0, 1000.0}, {-1000.0, 0.0}, {-40.0, std::exp(-40.0)},
        {2.0, std::log1p(std::exp(2.0))}, {-2.0, std::log1p(std::exp(-2.0))}, {kInf, kInf},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(numerics::softplus(c.x), c.expected) << c.x;
        EXPECT_DOUBLE_EQ(numerics::softplus_neg(-c.x), c.expected) << c.x;
    }
}

// ---------------------------------------------------------------- Poisson log mass

TEST(PoissonLogMass, MatchesHighPrecisionReference) {
    // No log-gamma is involved (direct sum below 16, Stirling series above, whose
    // truncation error at 16 is below 1e-16), so only rounding remains.
    const auto rows = read_csv("counts_poisson_logpmf.csv");
    ASSERT_GT(rows.size(), 100u);
    for (const auto& r : rows) {
        EXPECT_NEAR(count_sampling::log_mass(r[0], r[1]), r[2], 1e-13 * std::max(1.0, std::fabs(r[2])))
            << "k=" << r[0] << " lambda=" << r[1];
    }
}

TEST(PoissonLogMass, EdgeValues) {
    struct Case { double k, lambda, expected; };
    const Case cases[] = {
        {0.0, 2.5, -2.5}, {-0.0, 2.5, -2.5}, {0.0, 0.0, 0.0}, {0.0, -0.0, 0.0}, {3.0, 0.0, -kInf},
        {2.5, 2.0, -kInf}, {-1.0, 2.0, -kInf}, {3.0, -1.0, -kInf}, {3.0, kInf, -kInf}, {0.0, kInf, -kInf},
        {3.0, kNaN, -kInf}, {kNaN, 2.0, -kInf}, {kInf, 2.0, -kInf}, {1.0, 1.0, -1.0},
        // At k = lambda = 16 the deviance series is exactly 0.
        {16.0, 16.0, (std::log(16.0) + numerics::kLog2Pi) * -0.5 - numerics::stirling_remainder(16.0)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(count_sampling::log_mass(c.k, c.lambda), c.expected) << c.k << " " << c.lambda;
    }
}

TEST(PoissonLogMass, BelowSixteenSumsLogarithmsInIncreasingOrder) {
    // k ln lambda - lambda - (ln 2 + ln 3 + ... + ln k), bit for bit: a log-gamma or
    // another summation order moves the last bits.
    for (double lambda : {0.5, 2.0, 30.0, 1e6}) {
        double log_factorial = 0.0;
        for (int k = 1; k < 16; ++k) {
            if (k >= 2) log_factorial = log_factorial + std::log(static_cast<double>(k));
            const double kk = k;
            EXPECT_EQ(count_sampling::log_mass(kk, lambda), kk * std::log(lambda) - lambda - log_factorial)
                << "k=" << k << " lambda=" << lambda;
        }
    }
}

TEST(PoissonLogMass, ContinuousAcrossTheSaddlePointSwitch) {
    // 15 uses the direct sum and 16 the saddle point; the ratio of neighbouring
    // masses must still be lambda / k.
    for (double lambda : {0.7, 15.5, 300.0}) {
        const double step = count_sampling::log_mass(16.0, lambda) - count_sampling::log_mass(15.0, lambda);
        EXPECT_NEAR(step, std::log(lambda / 16.0), 1e-13 * std::max(1.0, std::fabs(step))) << lambda;
    }
}

// ---------------------------------------------------------------- negative binomial

// ln Gamma is replaced by Stirling remainders; those below 16 use the six-term
// log-gamma (about 2e-10 absolute each, three per call), larger values add rounding.
double nb_tolerance(double reference) { return 6e-10 + 1e-13 * std::fabs(reference); }

TEST(NegativeBinomialLogMass, MatchesHighPrecisionReference) {
    const auto rows = read_csv("counts_nbinom_logpmf.csv");
    ASSERT_GT(rows.size(), 500u);
    for (const auto& r : rows) {
        EXPECT_NEAR(negative_binomial::log_mass(r[0], r[1], r[2]), r[3], nb_tolerance(r[3]))
            << "y=" << r[0] << " eta=" << r[1] << " alpha=" << r[2];
    }
}

TEST(NegativeBinomialLogMass, EdgeValues) {
    struct Case { double y, eta, alpha, expected; };
    const Case cases[] = {
        {0.0, 1.3, 2.0, -2.0 * std::log1p(std::exp(1.3) / 2.0)},
        {-0.0, 1.3, 2.0, -2.0 * std::log1p(std::exp(1.3) / 2.0)},
        {0.0, -kInf, 2.0, 0.0},
        {3.0, -kInf, 2.0, -kInf},
        {0.0, kInf, 2.0, -kInf},
        // An infinite mean puts no mass on any count, whichever deviance branch applies.
        {3.0, kInf, 2.0, -kInf},
        {3.0, kInf, 0.1, -kInf},
        // e^800 overflows; the limit is lnG(5) - lnG(2) - lnG(4) + 2 (ln 2 - 800).
        {3.0, 800.0, 2.0, 4.0 * std::log(2.0) - 1600.0},
        {1.5, 0.0, 2.0, -kInf}, {-1.0, 0.0, 2.0, -kInf}, {kInf, 0.0, 2.0, -kInf}, {kNaN, 0.0, 2.0, -kInf},
        {3.0, 0.0, 0.0, -kInf}, {3.0, 0.0, -1.0, -kInf}, {3.0, 0.0, kInf, -kInf}, {3.0, 0.0, kNaN, -kInf},
    };
    for (const auto& c : cases) {
        const double got = negative_binomial::log_mass(c.y, c.eta, c.alpha);
        if (std::isinf(c.expected)) {
            EXPECT_EQ(got, c.expected) << c.y << " " << c.eta << " " << c.alpha;
        } else {
            EXPECT_NEAR(got, c.expected, nb_tolerance(c.expected)) << c.y << " " << c.eta << " " << c.alpha;
        }
    }
    EXPECT_TRUE(std::isnan(negative_binomial::log_mass(3.0, kNaN, 2.0)));
}

struct GradientCase { double y, eta, alpha; };
constexpr GradientCase kGradientCases[] = {
    {0.0, 0.3, 2.0}, {0.0, -4.0, 0.2}, {1.0, 0.0, 1.0}, {3.0, 1.1, 0.05}, {7.0, 2.0, 3.7},
    {20.0, 3.0, 15.5}, {20.0, 3.0, 16.5}, {150.0, 5.0, 40.0}, {2.0, -3.0, 250.0}, {1000.0, 6.9, 0.8},
    {50.0, 2.0, 1e4}, {4.0, 12.0, 5.0},
};

TEST(NegativeBinomialGradients, MatchCentralDifferences) {
    for (const auto& c : kGradientCases) {
        const auto [d_eta, d_alpha] = negative_binomial::gradients(c.y, c.eta, c.alpha);
        const double he = 1e-5;
        const double fd_eta = (negative_binomial::log_mass(c.y, c.eta + he, c.alpha) -
                               negative_binomial::log_mass(c.y, c.eta - he, c.alpha)) / (2 * he);
        const double ha = 1e-5 * c.alpha;
        const double fd_alpha = (negative_binomial::log_mass(c.y, c.eta, c.alpha + ha) -
                                 negative_binomial::log_mass(c.y, c.eta, c.alpha - ha)) / (2 * ha);
        // Truncation error h^2 f'''/6 plus rounding |f| eps / h.
        const double f = std::fabs(negative_binomial::log_mass(c.y, c.eta, c.alpha));
        EXPECT_NEAR(d_eta, fd_eta, 1e-6 * std::max(1.0, std::fabs(d_eta)) + 1e-10 * f / he)
            << c.y << " " << c.eta << " " << c.alpha;
        EXPECT_NEAR(d_alpha, fd_alpha, 1e-6 * std::max(1.0, std::fabs(d_alpha)) + 1e-10 * f / ha)
            << c.y << " " << c.eta << " " << c.alpha;
    }
}

TEST(NegativeBinomialGradients, MatchClosedFormWithDigamma) {
    for (const auto& c : kGradientCases) {
        const double mu = std::exp(c.eta);
        const double a = c.alpha;
        const double d_eta = a * (c.y - mu) / (a + mu);
        const double psi = boost::math::digamma(c.y + a) - boost::math::digamma(a);
        const double d_alpha = psi + std::log(a / (a + mu)) + (mu - c.y) / (a + mu);
        // The closed form itself cancels: scale by the size of its terms.
        const double scale = std::fabs(boost::math::digamma(c.y + a)) + std::fabs(std::log(a / (a + mu))) +
                             std::fabs((mu - c.y) / (a + mu)) + 1.0;
        const auto got = negative_binomial::gradients(c.y, c.eta, c.alpha);
        EXPECT_NEAR(got.first, d_eta, 1e-13 * std::max(1.0, std::fabs(d_eta))) << c.y << " " << c.eta << " " << a;
        EXPECT_NEAR(got.second, d_alpha, 1e-12 * scale) << c.y << " " << c.eta << " " << a;
    }
}

TEST(NegativeBinomialGradients, InvalidArgumentsGiveZero) {
    const GradientCase cases[] = {
        {3.0, kInf, 2.0}, {3.0, -kInf, 2.0}, {3.0, kNaN, 2.0}, {1.5, 0.0, 2.0}, {-1.0, 0.0, 2.0},
        {kInf, 0.0, 2.0}, {3.0, 0.0, 0.0}, {3.0, 0.0, kInf}, {3.0, 0.0, kNaN},
    };
    for (const auto& c : cases) {
        const auto got = negative_binomial::gradients(c.y, c.eta, c.alpha);
        EXPECT_EQ(got.first, 0.0);
        EXPECT_EQ(got.second, 0.0);
    }
}

TEST(NegativeBinomialGradients, OverflowingMeanStaysFinite) {
    // e^eta overflows: d/d eta tends to -alpha, d/d alpha to the digamma difference
    // plus ln(alpha / mu) + 1 -> -inf slowly; both must stay finite numbers.
    const auto [d_eta, d_alpha] = negative_binomial::gradients(3.0, 800.0, 2.0);
    EXPECT_DOUBLE_EQ(d_eta, -2.0);
    const double expected = boost::math::digamma(5.0) - boost::math::digamma(2.0) + std::log(2.0) - 800.0 + 1.0;
    EXPECT_NEAR(d_alpha, expected, 1e-10 * std::fabs(expected));
}

// ---------------------------------------------------------------- Poisson draw

// ChaCha8 that counts the 64-bit outputs taken, to pin down each method's consumption.
struct CountingGenerator {
    random::ChaCha8 inner;
    std::uint64_t u64_calls = 0;
    std::uint64_t u32_calls = 0;
    explicit CountingGenerator(std::uint64_t seed) : inner(seed) {}
    std::uint32_t next_u32() { ++u32_calls; return inner.next_u32(); }
    std::uint64_t next_u64() { ++u64_calls; return inner.next_u64(); }
};

TEST(PoissonDraw, RejectedRatesDrawNothing) {
    const double max_exact = 9007199254740991.0;
    for (double rate : {-1.0, -1e-300, kNaN, kInf, -kInf, max_exact + 1.0}) {
        CountingGenerator g(7);
        const auto r = count_sampling::poisson(g, rate);
        ASSERT_FALSE(r.has_value()) << rate;
        EXPECT_EQ(r.error(), CountSamplingError::RateOutOfRange);
        EXPECT_EQ(to_string(r.error()), "Poisson rate outside the supported exact-count range");
        EXPECT_EQ(g.u64_calls + g.u32_calls, 0u);
    }
    for (double rate : {0.0, -0.0}) {
        CountingGenerator g(7);
        const auto r = count_sampling::poisson(g, rate);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, 0.0);
        EXPECT_FALSE(std::signbit(*r));
        EXPECT_EQ(g.u64_calls + g.u32_calls, 0u);
    }
}

TEST(PoissonDraw, LargestExactRateIsAcceptedAndOversizedDrawsAreReported) {
    // At rate 2^53 - 1 about half of all draws land above the exact range.
    const double max_exact = 9007199254740991.0;
    int accepted = 0;
    int oversized = 0;
    for (std::uint64_t seed = 0; seed < 16; ++seed) {
        random::ChaCha8 g(seed);
        const auto r = count_sampling::poisson(g, max_exact);
        if (r.has_value()) {
            ++accepted;
            EXPECT_LE(*r, max_exact);
            EXPECT_GT(*r, max_exact - 1e9);
        } else {
            ++oversized;
            EXPECT_EQ(r.error(), CountSamplingError::DrawOutOfRange);
            EXPECT_EQ(to_string(r.error()), "Poisson draw exceeds the supported exact-count range");
        }
    }
    EXPECT_GT(accepted, 0);
    EXPECT_GT(oversized, 0);
}

TEST(PoissonDraw, InversionBelowTenRejectionFromTen) {
    // Inversion takes one output per exponential gap, k + 1 in all; every
    // rejection trial takes exactly two.
    CountingGenerator below(11);
    CountingGenerator at(11);
    bool odd_seen = false;
    for (int i = 0; i < 200; ++i) {
        const std::uint64_t before = below.u64_calls;
        const double k = *count_sampling::poisson(below, std::nextafter(10.0, 0.0));
        EXPECT_EQ(below.u64_calls - before, static_cast<std::uint64_t>(k) + 1);

        const std::uint64_t before_at = at.u64_calls;
        ASSERT_TRUE(count_sampling::poisson(at, 10.0).has_value());
        EXPECT_EQ((at.u64_calls - before_at) % 2, 0u);
        odd_seen = odd_seen || (below.u64_calls - before) % 2 == 1;
    }
    EXPECT_TRUE(odd_seen);
    EXPECT_EQ(below.u32_calls + at.u32_calls, 0u);
}

// Plays back fixed 64-bit outputs; reading past the script throws, so a rejection
// loop that asks for more than the case planned fails instead of spinning.
struct ScriptedOutputs {
    std::vector<std::uint64_t> outputs;
    std::size_t used = 0;
    std::uint64_t next_u64() {
        if (used == outputs.size()) throw std::out_of_range("script exhausted");
        return outputs[used++];
    }
    std::uint32_t next_u32() { throw std::logic_error("a Poisson draw reads only 64-bit outputs"); }
};

// The 64-bit output whose open uniform is k 2^-52 + 2^-53.
constexpr std::uint64_t open_bits(std::uint64_t k) { return k << 12; }
constexpr std::uint64_t kMiddle = 1ULL << 51;        // open uniform 0.5 + 2^-53
constexpr std::uint64_t kLast = (1ULL << 52) - 1;    // open uniform 1 - 2^-53
constexpr std::uint64_t kTenth = 450359962737049ULL;  // open uniform just below 0.1
constexpr std::uint64_t kThousandth = 4503599627370ULL;  // open uniform close to 0.001
constexpr std::uint64_t kU045 = 4278419646001971ULL;    // open uniform close to 0.95

TEST(PoissonDraw, RejectionTrialsReadUThenV) {
    struct Case {
        const char* what;
        double rate;
        std::vector<std::uint64_t> outputs;
        double count;
    };
    const Case cases[] = {
        // U = 2^-53 puts k at the rate; V = 0.1 lies under the squeeze bound v_r = 0.778.
        // Read the other way round (U = 0.1 - 0.5, V = 0.5) the same outputs give 85.
        {"squeeze accepts the first trial", 100.0, {open_bits(kMiddle), open_bits(kTenth)}, 100.0},
        // U = -0.5 + 2^-53 leaves us = 2^-53 and sends k far below 0: a new trial,
        // after both outputs of the first one were taken.
        {"k below zero", 10.0, {open_bits(0), open_bits(kTenth), open_bits(kMiddle), open_bits(kTenth)}, 10.0},
        // U = 0.5 - 2^-53 again leaves us = 2^-53, now with a huge k; V = 0.5 > us.
        {"edge of the hat", 10.0, {open_bits(kLast), open_bits(kMiddle), open_bits(kMiddle), open_bits(kTenth)},
         10.0},
        // U = 0.45: us = 0.05 is below the squeeze region and k = 122. With V = 0.001
        // the exact comparison accepts (-12.32 against a log mass of -5.58) ...
        {"exact test accepts", 100.0, {open_bits(kU045), open_bits(kThousandth)}, 122.0},
        // ... with V = 1 - 2^-53 it rejects (-5.41), and the next trial takes over.
        {"exact test rejects", 100.0, {open_bits(kU045), open_bits(kLast), open_bits(kMiddle), open_bits(kTenth)},
         100.0},
    };
    for (const auto& c : cases) {
        ScriptedOutputs g{c.outputs};
        const auto r = count_sampling::poisson(g, c.rate);
        ASSERT_TRUE(r.has_value()) << c.what;
        EXPECT_EQ(*r, c.count) << c.what;
        EXPECT_EQ(g.used, c.outputs.size()) << c.what;
    }
}

TEST(PoissonDraw, InversionSumsExponentialGapsOfOpenUniforms) {
    // The inversion draw is fully determined by the open uniforms it reads.
    for (double rate : {0.5, 3.0, 9.99}) {
        random::ChaCha8 g(5);
        random::ChaCha8 replay(5);
        for (int i = 0; i < 100; ++i) {
            double s = 0.0;
            double k = 0.0;
            for (;;) {
                s = s - std::log(random::open_uniform(replay));
                if (s > rate) break;
                k = k + 1.0;
            }
            EXPECT_EQ(*count_sampling::poisson(g, rate), k);
        }
    }
}

// Pearson chi-square over bins of consecutive counts, each bin holding at least
// 1/60 of the mass; the far tails fold into the outermost bins.
TEST(PoissonDraw, GoodnessOfFit) {
    constexpr int kDraws = 100000;
    for (double rate : {0.5, 9.99, 10.0, 1e3, 1e7}) {
        random::ChaCha8 g(20240601);
        std::vector<double> draws(kDraws);
        for (auto& d : draws) {
            const auto r = count_sampling::poisson(g, rate);
            ASSERT_TRUE(r.has_value());
            d = *r;
        }
        const double sd = std::sqrt(rate);
        const double lo = std::max(0.0, std::floor(rate - 9 * sd - 10));
        const double hi = std::ceil(rate + 9 * sd + 10);
        std::vector<double> upper;  // inclusive upper edge of each bin
        std::vector<double> prob;
        double acc = 0.0;
        double covered = 0.0;
        for (double k = lo; k <= hi; k += 1.0) {
            const double p = std::exp(count_sampling::log_mass(k, rate));
            acc += p;
            covered += p;
            if (acc >= 1.0 / 60) {
                upper.push_back(k);
                prob.push_back(acc);
                acc = 0.0;
            }
        }
        prob.back() += acc + (1.0 - covered);  // the leftover tail mass, below 1e-15
        upper.back() = kInf;
        ASSERT_GE(prob.size(), 3u) << rate;
        std::vector<double> observed(prob.size(), 0.0);
        for (double d : draws) {
            const auto it = std::lower_bound(upper.begin(), upper.end(), d);
            observed[static_cast<std::size_t>(it - upper.begin())] += 1.0;
        }
        double chi2 = 0.0;
        for (std::size_t i = 0; i < prob.size(); ++i) {
            const double expected = prob[i] * kDraws;
            chi2 += (observed[i] - expected) * (observed[i] - expected) / expected;
        }
        const boost::math::chi_squared dist(static_cast<double>(prob.size() - 1));
        EXPECT_LT(chi2, boost::math::quantile(boost::math::complement(dist, 1e-3)))
            << "rate " << rate << " over " << prob.size() << " bins";
    }
}

}  // namespace
