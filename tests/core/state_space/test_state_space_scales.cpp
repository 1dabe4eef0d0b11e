// The state's coordinates carry power-of-two scales apart from their digits, so that no
// factor row leaves the floating-point range: a mode without process noise that decays
// out of it keeps the smoothed moments before it exact, and no decision depends on the
// units. The references (decaying_modes.json, from make_decaying_mode_fixtures.py) are
// the covariance-form filter and de Jong's backward recursion in 60 to 120 digits.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "state_space/model.hpp"
#include "support/kalman_fixture.hpp"
#include "support/state_space_fixture.hpp"
#include "support/reference.hpp"

using namespace vornak;
using namespace vornak::state_space;
using vornak_test::worst_at_own_scale;

namespace {

struct Case : vornak_test::SystemInputs {
    std::string group;
    double log_likelihood = 0.0;
    std::vector<std::size_t> steps;
    std::vector<double> means, covariances, scale;
};

std::vector<Case> load_cases() {
    using vornak_test::member;
    using vornak_test::numbers;
    std::vector<Case> out;
    const auto doc = vornak_test::read_json_fixture("decaying_modes.json");
    for (const auto& [name, value] : doc.members) {
        const auto field = [&](const char* key) { return numbers(member(value, key)); };
        Case c;
        static_cast<vornak_test::SystemInputs&>(c) = vornak_test::system_inputs(name, value);
        c.group = member(value, "group").text;
        c.log_likelihood = field("log_likelihood")[0];
        for (const double t : field("steps")) c.steps.push_back(static_cast<std::size_t>(t));
        c.means = field("smoothed_means");
        c.covariances = field("smoothed_covariances");
        c.scale = field("scale");
        out.push_back(std::move(c));
    }
    return out;
}

const std::vector<Case>& cases() {
    static const std::vector<Case> all = load_cases();
    return all;
}

// The smoother against the reference at the kept steps (every step of the decaying
// systems): the log likelihood within 1e-12 of max(1, |ll|); each mean within 1e-7 of its
// standard deviation or, where that is smaller, of 1024 ulps of the largest its coordinate
// reaches; each covariance entry within 1e-8 of its step's largest and within 1e-7 of its
// own coordinates' spread, sqrt(P_ii·P_jj) of the reference. The first bound cannot see a
// decaying mode's entries, hundreds of orders of magnitude below the largest beside them:
// read in the exponents of the step after theirs where a row left the window between the
// two, they came back some 2^-400 of what they are, or 0, and passed it. Measured: 1e-15,
// 5.9e-9, 6.6e-10 and 5.5e-9 at the most (the covariances of the decaying modes 4e-14 and
// 2.3e-12, the rest at the early steps of the diffuse starts); before, means up to 65
// standard deviations off and covariances 0.97 of their largest entry. A coordinate whose
// variance the reference holds as 0 (below the range) gives no spread to measure against.
void expect_reference(const Case& c, const KalmanSmootherResult& got) {
    const std::size_t n = c.n, nn = n * n;
    EXPECT_NEAR(got.filter_result.log_likelihood, c.log_likelihood, 1e-12 * std::max(1.0, std::abs(c.log_likelihood)));
    for (std::size_t k = 0; k < c.steps.size(); ++k) {
        const std::size_t t = c.steps[k];
        SCOPED_TRACE(testing::Message() << "step " << t);
        const double* want_cov = c.covariances.data() + k * nn;
        const double* got_cov = got.smoothed_covariances.data() + t * nn;
        double largest = 0.0;
        for (std::size_t e = 0; e < nn; ++e) largest = std::max(largest, std::abs(want_cov[e]));
        for (std::size_t i = 0; i < n; ++i) {
            const double unit =
                std::max(std::sqrt(std::max(want_cov[i * n + i], 0.0)), 1024 * 0x1p-52 * c.scale[i]);
            EXPECT_NEAR(got.smoothed_means[t * n + i], c.means[k * n + i], 1e-7 * unit) << "coordinate " << i;
        }
        for (std::size_t e = 0; e < nn; ++e) EXPECT_NEAR(got_cov[e], want_cov[e], 1e-8 * largest) << "entry " << e;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) {
                const double spread = std::sqrt(want_cov[i * n + i]) * std::sqrt(want_cov[j * n + j]);
                if (spread > 0.0) {
                    EXPECT_NEAR(got_cov[i * n + j], want_cov[i * n + j], 1e-7 * spread) << "entry " << i << ", " << j;
                }
            }
    }
}

// got == 2^(power·k) want bit for bit wherever both are normal numbers: a value that leaves
// the range at one of the two units is not compared.
::testing::AssertionResult rescaled(const std::vector<double>& got, const std::vector<double>& want, int power_k) {
    if (got.size() != want.size()) return ::testing::AssertionFailure() << "sizes differ";
    for (std::size_t i = 0; i < got.size(); ++i) {
        const double back = std::ldexp(got[i], -power_k);
        if (!std::isnormal(got[i]) || !std::isnormal(want[i]) || !std::isnormal(back)) continue;
        if (std::bit_cast<std::uint64_t>(back) != std::bit_cast<std::uint64_t>(want[i]))
            return ::testing::AssertionFailure() << "entry " << i << ": " << back << " against " << want[i];
    }
    return ::testing::AssertionSuccess();
}

std::vector<double> flat(const std::vector<std::vector<double>>& path) {
    std::vector<double> out;
    for (const auto& state : path) out.insert(out.end(), state.begin(), state.end());
    return out;
}

// Systems beside the fixture's, built in place: T = diag(0.9, 0.1) without noise seen
// through (1, 1) (its fast mode leaves the range after some 300 values); a local level; a
// diffuse trend; the roots 2 to 9 under 1e16 times the noise, refused for the spread the
// factor leaves out; a mode without noise fed by a coordinate the transition resets; and
// an AR(2) companion with a process covariance of rank one; a root of 0.5 and a rotation of
// modulus 0.2 without noise beside a level, which leave the factor. (A
// series refused where a result overflows is refused where that happens, which moves with
// the units.)
struct Built {
    const char* name;
    LinearGaussianStateSpace model;
    std::vector<double> y;
};

std::vector<Built> built() {
    std::vector<double> wave(400);
    for (std::size_t t = 0; t < wave.size(); ++t) wave[t] = std::sin(0.37 * static_cast<double>(t)) + 1.0;
    std::vector<Built> out;
    out.push_back({"two decaying modes without noise",
                   *LinearGaussianStateSpace::try_new(2, {0.9, 0, 0, 0.1}, {1, 1}, {0, 0, 0, 0}, {0, 0}, {1, 0, 0, 1},
                                                      1.0),
                   std::vector<double>(342, 1.0)});
    out.push_back({"local level", *LinearGaussianStateSpace::local_level(0.3, 1.0, 0.5, 4.0), wave});
    out.push_back({"diffuse trend", *LinearGaussianStateSpace::local_linear_trend(0.0, 0.0, 1.0, 0, 0, 1e12, 1e12),
                   wave});
    std::vector<double> roots(64, 0.0), diffuse(64, 0.0), sine(40);
    for (std::size_t i = 0; i < 8; ++i) {
        roots[i * 9] = 2.0 + static_cast<double>(i);
        diffuse[i * 9] = 1e16;
    }
    for (std::size_t t = 0; t < sine.size(); ++t) sine[t] = std::sin(static_cast<double>(t));
    out.push_back({"explosive roots, refused", *LinearGaussianStateSpace::try_new(8, roots, std::vector<double>(8, 1.0),
                                                                                   std::vector<double>(64, 0.0),
                                                                                   std::vector<double>(8, 0.0), diffuse,
                                                                                   1.0),
                   sine});
    std::vector<double> long_wave(1500);
    for (std::size_t t = 0; t < long_wave.size(); ++t) long_wave[t] = std::sin(0.61 * static_cast<double>(t));
    out.push_back({"a decaying mode fed by a coordinate the transition resets",
                   *LinearGaussianStateSpace::try_new(2, {0.5, 1, 0, 0}, {1, 0}, {0, 0, 0, 0}, {0, 0}, {1, 0, 0, 1},
                                                      1.0),
                   long_wave});
    out.push_back({"rank-one noise on an AR(2)",
                   *LinearGaussianStateSpace::try_new(2, {1.2, -0.35, 1, 0}, {1, 0}, {1, 0, 0, 0}, {0, 0},
                                                      {2, 0, 0, 2}, 0.5),
                   wave});
    // Modes that leave the factor to be carried beside it, at the same value at any unit.
    out.push_back({"a level beside a root of 0.5 without noise",
                   *LinearGaussianStateSpace::try_new(2, {1, 0, 0, 0.5}, {1, 1}, {0.1, 0, 0, 0}, {0, 0}, {1, 0, 0, 1},
                                                      1.0),
                   long_wave});
    const double c = 0.2 * std::cos(0.7), s = 0.2 * std::sin(0.7);
    out.push_back({"a level beside a rotation of modulus 0.2 without noise",
                   *LinearGaussianStateSpace::try_new(3, {1, 0, 0, 0, c, -s, 0, s, c}, {1, 1, 0},
                                                      {0.1, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0},
                                                      {1, 0, 0, 0, 1, 0, 0, 0, 1}, 1.0),
                   long_wave});
    return out;
}

LinearGaussianStateSpace rescaled_model(const LinearGaussianStateSpace& m, int k) {
    auto scaled = [](std::vector<double> v, int e) {
        for (double& x : v) x = std::ldexp(x, e);
        return v;
    };
    return *LinearGaussianStateSpace::try_new(m.dimension, m.transition, m.observation,
                                              scaled(m.process_covariance, 2 * k), scaled(m.initial_mean, k),
                                              scaled(m.initial_covariance, 2 * k),
                                              std::ldexp(m.observation_variance, 2 * k));
}

// Filter, smoother, forecast (for a constant observation row) and seeded draws at 2^k
// times the units against those at 1: the rescaled answer bit for bit, or the same refusal.
void expect_rescaled(const LinearGaussianStateSpace& base, const std::vector<double>& y,
                     const LinearGaussianStateSpace& model, const std::vector<double>& ys, int k) {
    SCOPED_TRACE(testing::Message() << "2^" << k);
    const auto want = base.smooth(y);
    const auto got = model.smooth(ys);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!want) {
        EXPECT_EQ(got.error().message, want.error().message);
    } else {
        const auto& f = got->filter_result;
        const auto& g = want->filter_result;
        // Each observed value's density moves by 2^-k: ln 2 · k per value, to rounding.
        double observed = 0.0;
        for (const double v : y) observed += std::isnan(v) ? 0.0 : 1.0;
        const double moved = g.log_likelihood - observed * k * std::log(2.0);
        EXPECT_NEAR(f.log_likelihood, moved, 1e-12 * std::max({1.0, std::abs(moved), std::abs(g.log_likelihood)}));
        EXPECT_TRUE(rescaled(f.filtered_means, g.filtered_means, k)) << "filtered means";
        EXPECT_TRUE(rescaled(f.predicted_means, g.predicted_means, k)) << "predicted means";
        EXPECT_TRUE(rescaled(f.filtered_covariances, g.filtered_covariances, 2 * k)) << "filtered covariances";
        EXPECT_TRUE(rescaled(f.predicted_covariances, g.predicted_covariances, 2 * k)) << "predicted covariances";
        EXPECT_TRUE(rescaled(got->smoothed_means, want->smoothed_means, k)) << "smoothed means";
        EXPECT_TRUE(rescaled(got->smoothed_covariances, want->smoothed_covariances, 2 * k)) << "smoothed covariances";
    }
    const auto filtered = model.filter(ys);
    ASSERT_EQ(filtered.has_value(), want.has_value());
    if (!filtered) {
        EXPECT_EQ(filtered.error().message, want.error().message);
    }
    if (!model.observation_rows) {
        const auto forecast = model.forecast(ys, 4);
        const auto forecast_want = base.forecast(y, 4);
        ASSERT_EQ(forecast.has_value(), forecast_want.has_value());
        if (forecast) {
            EXPECT_TRUE(rescaled(forecast->observation_means, forecast_want->observation_means, k));
            EXPECT_TRUE(rescaled(forecast->observation_variances, forecast_want->observation_variances, 2 * k));
            EXPECT_TRUE(rescaled(forecast->state_covariances, forecast_want->state_covariances, 2 * k));
        } else {
            EXPECT_EQ(forecast.error().message, forecast_want.error().message);
        }
    }
    random::ChaCha8 gen(11), gen_want(11);
    const auto drawn = model.sample_states_ffbs(ys, gen);
    const auto drawn_want = base.sample_states_ffbs(y, gen_want);
    ASSERT_EQ(drawn.has_value(), drawn_want.has_value());
    if (drawn) {
        EXPECT_TRUE(rescaled(flat(*drawn), flat(*drawn_want), k)) << "draws";
    } else {
        EXPECT_EQ(drawn.error().message, drawn_want.error().message);
    }
}

constexpr int kPowers[] = {-240, -97, -1, 1, 97, 240};

// A level beside four regression coefficients, seen through per-time rows (1, x_t), under a
// diffuse start with noise on the level alone: five states, which the smoother runs
// through its pipeline. At 2^-420 the coefficients' rows leave the window one by one as the
// diffuse start gives way, the first at step 4, whose backward conditional is an
// ill-conditioned one: it joins two steps whose exponents differ.
Case diffuse_regression() {
    Case c;
    c.name = "level and four regression coefficients under a diffuse start";
    c.n = 5;
    const std::size_t steps = 64;
    c.transition.assign(25, 0.0);
    c.process_covariance.assign(25, 0.0);
    c.initial_covariance.assign(25, 0.0);
    for (std::size_t i = 0; i < 5; ++i) {
        c.transition[i * 6] = 1.0;
        c.initial_covariance[i * 6] = 1e16;
    }
    c.process_covariance[0] = 0.05;
    c.observation = {1, 0, 0, 0, 0};
    c.initial_mean.assign(5, 0.0);
    c.observation_variance = 0.4;
    for (std::size_t t = 0; t < steps; ++t) {
        const double s = static_cast<double>(t);
        c.rows.insert(c.rows.end(), {1.0, std::sin(0.7 * s), std::cos(0.3 * s), 0.5 + std::sin(1.9 * s + 1.0),
                                     static_cast<double>(t % 5) - 2.0});
        c.y.push_back(1.0 + 0.2 * std::sin(0.11 * s) + 0.8 * c.rows[t * 5 + 1] - 0.3 * c.rows[t * 5 + 2] +
                      0.5 * c.rows[t * 5 + 3] + 0.1 * c.rows[t * 5 + 4] + 0.3 * std::cos(2.3 * s));
    }
    return c;
}

}  // namespace

// The four decaying-mode systems and the three at extreme units, smoothed against the
// reference; the filter, the forecast and the draws answer them too.
TEST(CoordinateScales, DecayingModesAreSmoothedToTheReference) {
    ASSERT_EQ(cases().size(), 7u);
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const auto model = c.model();
        const auto smoothed = model.smooth(c.y);
        ASSERT_TRUE(smoothed) << smoothed.error().message;
        expect_reference(c, *smoothed);
        EXPECT_TRUE(model.filter(c.y));
        if (c.rows.empty()) {
            EXPECT_TRUE(model.forecast(c.y, 5));
        }
        random::ChaCha8 gen(3);
        const auto drawn = model.sample_states_ffbs(c.y, gen);
        EXPECT_TRUE(drawn) << drawn.error().message;
    }
}

// The scaled steps take over from the plain ones inside the pipeline of the larger states,
// whose work runs on other threads: the same bits on one thread as on several.
TEST(CoordinateScales, ScaledPassesGiveTheSameBitsOnAnyThreadCount) {
    for (const auto& c : cases()) {
        if (c.n <= 4) continue;
        SCOPED_TRACE(c.name);
        vornak_test::expect_same_bits_on_any_thread_count(c.model(), c.y);
    }
}

// An exact power-of-two change of units (y and m_0 by 2^k; h, Q and P_0 by 2^2k) gives the
// rescaled answer bit for bit, or the same refusal, from 2^-240 to 2^240: the fixture's
// systems (three of them at units of 1e15 to 1e62 already) and the built ones, Q = 0 among
// them, and to 2^±420 the diffuse regression, whose coordinates change exponents inside
// the pipeline's ill-conditioned steps there. The log likelihood moves by k·ln 2 a value,
// to its rounding.
TEST(CoordinateScales, PowerOfTwoUnitsGiveTheRescaledAnswer) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        for (const int k : kPowers) expect_rescaled(c.model(), c.y, c.model(k), c.series(k), k);
    }
    for (const auto& b : built()) {
        SCOPED_TRACE(b.name);
        for (const int k : kPowers) {
            std::vector<double> ys = b.y;
            for (double& v : ys) v = std::ldexp(v, k);
            expect_rescaled(b.model, b.y, rescaled_model(b.model, k), ys, k);
        }
    }
    const Case regression = diffuse_regression();
    SCOPED_TRACE(regression.name);
    for (const int k : {-420, -240, 240, 420})
        expect_rescaled(regression.model(), regression.y, regression.model(k), regression.series(k), k);
}

// A transition that takes a row down by 2^-1074 in one step, without noise: alone, beside
// a level, as a lag's source, fed back through a companion's last column. The step's gain
// is 2^1074 in the caller's units: the smoother and the draws refused at index 0 or 1
// (backward conditional non-finite) where the filter and the forecast answered, and at
// units below 1 answered, the row having rounded to zero. Every operation answers, at
// every power of two alike; the minute entry of 2^-700 beside a row at 2^300 likewise.
TEST(CoordinateScales, AStepThatLeavesTheRangeAtOnceIsAnsweredAtEveryUnit) {
    constexpr double tiny = 0x1p-1074;
    struct System {
        const char* name;
        std::size_t n;
        std::vector<double> t, z, q, m0, p0;
    };
    const System systems[] = {
        {"a root of 2^-1074", 1, {tiny}, {1}, {0}, {0.3}, {1.3}},
        {"a level beside a root of 2^-1074", 2, {1, 0, 0, tiny}, {1, 1}, {1, 0, 0, 0}, {0, 0}, {1, 0, 0, 1}},
        {"a lag of a root of 2^-1074", 2, {tiny, 0, 1, 0}, {1, 0}, {0, 0, 0, 0}, {0.1, -0.2}, {1, 0, 0, 1}},
        {"a companion's last column at 2^-1074", 2, {0.5, 1, tiny, 0}, {1, 1}, {0, 0, 0, 0}, {0.1, -0.2},
         {1, 0, 0, 1}},
        {"a root of 2^-700 beside a level, at 2^300", 2, {1, 0, 0, 0x1.3p-700}, {1, 1}, {0x1p600, 0, 0, 0},
         {0x1.3p299, 0x1.6p299}, {0x1p600, 0, 0, 0x1.bp600}},
    };
    std::vector<double> y(50);
    for (std::size_t k = 0; k < y.size(); ++k) y[k] = std::sin(0.83 * static_cast<double>(k)) + 0.2;
    for (const auto& sys : systems) {
        SCOPED_TRACE(sys.name);
        const bool high = sys.p0[0] > 1.0;
        std::vector<double> ys = y;
        if (high)
            for (double& v : ys) v = std::ldexp(v, 300);
        const double h = high ? 0x1p600 : 1.0;
        const auto model = *LinearGaussianStateSpace::try_new(sys.n, sys.t, sys.z, sys.q, sys.m0, sys.p0, h);
        const auto smoothed = model.smooth(ys);
        ASSERT_TRUE(smoothed) << smoothed.error().message;
        ASSERT_TRUE(model.forecast(ys, 3));
        random::ChaCha8 gen(3);
        const auto drawn = model.sample_states_ffbs(ys, gen);
        ASSERT_TRUE(drawn) << drawn.error().message;
        for (const int k : {-97, -1, 1, 52, 97}) {
            std::vector<double> scaled = ys;
            for (double& v : scaled) v = std::ldexp(v, k);
            expect_rescaled(model, ys, rescaled_model(model, k), scaled, k);
        }
    }
}

// Units that are not a power of two round every input once: the same verdict, and the
// answer to the rounding of the inputs. At 1e40 the smoother once refused T = diag(0.9,
// 0.1) without noise ("backward conditional non-finite") where the filter and the forecast
// answered, and at 1e30 its covariances came back 1.3e-4 off.
TEST(CoordinateScales, OtherUnitsGiveTheSameVerdictAndAnswer) {
    const auto base = built().front();
    const auto want = base.model.smooth(base.y);
    ASSERT_TRUE(want);
    for (const double s : {1e-150, 1e-30, 1e30, 1e40, 1e150}) {
        SCOPED_TRACE(s);
        auto model = *LinearGaussianStateSpace::try_new(2, {0.9, 0, 0, 0.1}, {1, 1}, {0, 0, 0, 0}, {0, 0},
                                                        {s * s, 0, 0, s * s}, s * s);
        std::vector<double> ys(base.y.size(), s);
        ASSERT_TRUE(model.filter(ys));
        ASSERT_TRUE(model.forecast(ys, 3));
        random::ChaCha8 gen(5);
        ASSERT_TRUE(model.sample_states_ffbs(ys, gen));
        const auto got = model.smooth(ys);
        ASSERT_TRUE(got) << got.error().message;
        // In the units of the answer at 1: means against their standard deviation or 1024
        // ulps of the largest their coordinate reaches, covariances against their step's
        // largest entry.
        double reach[2] = {0.0, 0.0};
        for (std::size_t t = 0; t < base.y.size(); ++t)
            for (std::size_t i = 0; i < 2; ++i)
                reach[i] = std::max({reach[i], std::abs(want->smoothed_means[t * 2 + i]),
                                     std::sqrt(want->smoothed_covariances[t * 4 + i * 3])});
        for (std::size_t t = 0; t < base.y.size(); ++t) {
            const double* c = want->smoothed_covariances.data() + t * 4;
            const double largest = std::max({std::abs(c[0]), std::abs(c[1]), std::abs(c[3])});
            // Where a value leaves the range at either unit there is nothing to compare.
            for (std::size_t i = 0; i < 2; ++i) {
                const double mean = got->smoothed_means[t * 2 + i];
                if (!std::isnormal(mean) || !std::isnormal(want->smoothed_means[t * 2 + i])) continue;
                const double unit = std::max(std::sqrt(c[i * 3]), 1024 * 0x1p-52 * reach[i]);
                EXPECT_NEAR(mean / s, want->smoothed_means[t * 2 + i], 1e-9 * unit);
            }
            for (std::size_t e = 0; e < 4; ++e) {
                const double cov = got->smoothed_covariances[t * 4 + e];
                if (!std::isnormal(cov) || !std::isnormal(c[e])) continue;
                EXPECT_NEAR(cov / (s * s), c[e], 1e-9 * largest);
            }
        }
    }
}

// A mode without noise that decays by 0.0087 a step reaches the bottom of the normal
// range after some 150 values, where its factor's row once kept only a few bits: scaled
// to unit size and pivoted on, it made the backward conditional of step 152 non-finite,
// and the smoother refused a series whose exact answer is well conditioned. The row's
// scale is carried apart now; the smoother's answer is that of a long-double
// covariance-form filter and a backward recursion that inverts no predicted covariance.
TEST(CoordinateScales, ADecayingModeBelowTheNormalRangeIsSmoothed) {
    using Real = long double;
    const double root = -0.0087, q = 0.235, h = 0.776;
    const std::vector<double> z = {-0.042, -1.277}, p0 = {1.37e5, 0, 0, 1.53e5};
    const auto model = *LinearGaussianStateSpace::try_new(2, {1, 0, 0, root}, z, {q, 0, 0, 0}, {0, 0}, p0, h);
    std::mt19937_64 rng(5);
    std::normal_distribution<double> normal;
    std::vector<double> y(200);
    double x0 = std::sqrt(p0[0]) * normal(rng), x1 = std::sqrt(p0[3]) * normal(rng);
    for (double& v : y) {
        x0 += std::sqrt(q) * normal(rng);
        x1 *= root;
        v = z[0] * x0 + z[1] * x1 + std::sqrt(h) * normal(rng);
    }
    const auto got = model.smooth(y);
    ASSERT_TRUE(got) << got.error().display();

    // The oracle: predicted moments forward, then r and N backward (de Jong).
    struct Step {
        Real a[2], p[2][2], v, f, k[2];
    };
    std::vector<Step> steps(y.size());
    Real a[2] = {0, 0}, p[2][2] = {{p0[0], 0}, {0, p0[3]}};
    const Real tr[2] = {1, root};
    for (std::size_t t = 0; t < y.size(); ++t) {
        Step& st = steps[t];
        for (int i = 0; i < 2; ++i) {
            st.a[i] = tr[i] * a[i];
            for (int j = 0; j < 2; ++j) st.p[i][j] = tr[i] * p[i][j] * tr[j] + (i == 0 && j == 0 ? q : 0);
        }
        const Real pz[2] = {st.p[0][0] * z[0] + st.p[0][1] * z[1], st.p[1][0] * z[0] + st.p[1][1] * z[1]};
        st.f = z[0] * pz[0] + z[1] * pz[1] + h;
        st.v = y[t] - (z[0] * st.a[0] + z[1] * st.a[1]);
        for (int i = 0; i < 2; ++i) {
            st.k[i] = pz[i] / st.f;
            a[i] = st.a[i] + st.k[i] * st.v;
            for (int j = 0; j < 2; ++j) p[i][j] = st.p[i][j] - pz[i] * pz[j] / st.f;
        }
    }
    Real r[2] = {0, 0}, nn[2][2] = {{0, 0}, {0, 0}};
    for (std::size_t t = y.size(); t-- > 0;) {
        const Step& st = steps[t];
        // u = Tᵀ r, M = Tᵀ N T (T diagonal); r = z v/F + (I − z kᵀ) u, N = z zᵀ/F + (I − z kᵀ) M (I − k zᵀ).
        Real u[2], m[2][2];
        for (int i = 0; i < 2; ++i) {
            u[i] = tr[i] * r[i];
            for (int j = 0; j < 2; ++j) m[i][j] = tr[i] * nn[i][j] * tr[j];
        }
        const Real ku = st.k[0] * u[0] + st.k[1] * u[1];
        Real a_[2][2];  // (I − z kᵀ)
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j) a_[i][j] = (i == j ? 1 : 0) - z[i] * st.k[j];
        for (int i = 0; i < 2; ++i) r[i] = z[i] * st.v / st.f + u[i] - z[i] * ku;
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j) {
                Real sum = z[i] * z[j] / st.f;
                for (int k = 0; k < 2; ++k)
                    for (int l = 0; l < 2; ++l) sum += a_[i][k] * m[k][l] * a_[j][l];
                nn[i][j] = sum;
            }
        for (int i = 0; i < 2; ++i) {
            const Real mean = st.a[i] + st.p[i][0] * r[0] + st.p[i][1] * r[1];
            Real var = st.p[i][i];
            for (int k = 0; k < 2; ++k)
                for (int l = 0; l < 2; ++l) var -= st.p[i][k] * nn[k][l] * st.p[l][i];
            const double sd = std::sqrt(std::max(static_cast<double>(var), 0.0));
            // The decaying coordinate's variance underflows to zero long before its mean.
            ASSERT_NEAR(got->smoothed_means[t * 2 + i], static_cast<double>(mean),
                        1e-9 * sd + 1e-12 * std::abs(static_cast<double>(mean)) + 1e-300)
                << "time " << t << " coordinate " << i;
        }
    }
}

namespace {

// The covariance-form filter and de Jong's r, N backward recursion in long double, for a
// constant observation row: no predicted covariance is inverted, so a state without
// spread is smoothed as well as any other. A missing value (NaN) tells nothing.
struct LongDoubleReference {
    double log_likelihood = 0.0;
    std::vector<double> filtered_means, filtered_covariances, smoothed_means, smoothed_covariances;
};

LongDoubleReference long_double_reference(const LinearGaussianStateSpace& m, const std::vector<double>& y) {
    using Real = long double;
    using Matrix = std::vector<Real>;
    const std::size_t n = m.dimension, nn = n * n, steps = y.size();
    const auto at = [n](Matrix& a, std::size_t i, std::size_t j) -> Real& { return a[i * n + j]; };
    const auto product = [n](const Matrix& a, const Matrix& b, bool transpose_b) {
        Matrix c(n * n, 0.0L);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j)
                for (std::size_t k = 0; k < n; ++k) c[i * n + j] += a[i * n + k] * (transpose_b ? b[j * n + k] : b[k * n + j]);
        return c;
    };
    const Matrix tr(m.transition.begin(), m.transition.end()), q(m.process_covariance.begin(), m.process_covariance.end());
    const std::vector<Real> z(m.observation.begin(), m.observation.end());
    const Real h = m.observation_variance;
    std::vector<Real> a(m.initial_mean.begin(), m.initial_mean.end());
    Matrix p(m.initial_covariance.begin(), m.initial_covariance.end());
    // Per step: the predicted mean and covariance, the innovation, its variance and the gain.
    std::vector<Matrix> predicted(steps), gains(steps);
    std::vector<std::vector<Real>> predicted_means(steps);
    std::vector<Real> innovations(steps), variances(steps);
    LongDoubleReference out;
    Real ll = 0.0L;
    for (std::size_t t = 0; t < steps; ++t) {
        std::vector<Real> ap(n, 0.0L);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t k = 0; k < n; ++k) ap[i] += tr[i * n + k] * a[k];
        Matrix pp = product(product(tr, p, false), tr, true);
        for (std::size_t e = 0; e < nn; ++e) pp[e] += q[e];
        std::vector<Real> pz(n, 0.0L);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t k = 0; k < n; ++k) pz[i] += at(pp, i, k) * z[k];
        Real f = h, fit = 0.0L;
        for (std::size_t i = 0; i < n; ++i) {
            f += z[i] * pz[i];
            fit += z[i] * ap[i];
        }
        const bool observed = !std::isnan(y[t]);
        if (!observed) {
            f = 1.0L;
            std::fill(pz.begin(), pz.end(), 0.0L);
        }
        const Real v = observed ? y[t] - fit : 0.0L;
        if (observed) ll += -0.5L * (std::log(2.0L * 3.14159265358979323846264338327950288L * f) + v * v / f);
        for (std::size_t i = 0; i < n; ++i) {
            a[i] = ap[i] + pz[i] * v / f;
            for (std::size_t j = 0; j < n; ++j) at(p, i, j) = at(pp, i, j) - pz[i] * pz[j] / f;
        }
        predicted_means[t] = ap;
        predicted[t] = pp;
        gains[t] = Matrix(n);
        for (std::size_t i = 0; i < n; ++i) gains[t][i] = pz[i] / f;
        innovations[t] = v;
        variances[t] = f;
        for (std::size_t i = 0; i < n; ++i) out.filtered_means.push_back(static_cast<double>(a[i]));
        for (std::size_t e = 0; e < nn; ++e) out.filtered_covariances.push_back(static_cast<double>(p[e]));
    }
    out.log_likelihood = static_cast<double>(ll);
    out.smoothed_means.assign(steps * n, 0.0);
    out.smoothed_covariances.assign(steps * nn, 0.0);
    std::vector<Real> r(n, 0.0L);
    Matrix big_n(nn, 0.0L);
    for (std::size_t t = steps; t-- > 0;) {
        // L = T (I − k zᵀ); r ← z v/F + Lᵀ r, N ← z zᵀ/F + Lᵀ N L, both now r_{t−1}, N_{t−1}.
        Matrix l(nn);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) {
                Real sum = tr[i * n + j];
                for (std::size_t k = 0; k < n; ++k) sum -= tr[i * n + k] * gains[t][k] * z[j];
                l[i * n + j] = sum;
            }
        const Real seen = std::isnan(y[t]) ? 0.0L : 1.0L;
        std::vector<Real> next(n, 0.0L);
        for (std::size_t i = 0; i < n; ++i) {
            next[i] = seen * z[i] * innovations[t] / variances[t];
            for (std::size_t k = 0; k < n; ++k) next[i] += l[k * n + i] * r[k];
        }
        r = next;
        Matrix ln = product(big_n, l, false);  // N L
        Matrix lt(nn);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) lt[i * n + j] = l[j * n + i];
        big_n = product(lt, ln, false);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) at(big_n, i, j) += seen * z[i] * z[j] / variances[t];
        const Matrix& pp = predicted[t];
        const Matrix pnp = product(product(pp, big_n, false), pp, false);
        for (std::size_t i = 0; i < n; ++i) {
            Real mean = predicted_means[t][i];
            for (std::size_t k = 0; k < n; ++k) mean += pp[i * n + k] * r[k];
            out.smoothed_means[t * n + i] = static_cast<double>(mean);
        }
        for (std::size_t e = 0; e < nn; ++e) out.smoothed_covariances[t * nn + e] = static_cast<double>(pp[e] - pnp[e]);
    }
    return out;
}

// A model started at m_0 = 0, P_0 = I, with unit observation noise.
LinearGaussianStateSpace unit_start(std::size_t n, const std::vector<double>& transition,
                                    const std::vector<double>& observation, const std::vector<double>& process) {
    std::vector<double> eye(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) eye[i * n + i] = 1.0;
    return *LinearGaussianStateSpace::try_new(n, transition, observation, process, std::vector<double>(n, 0.0), eye,
                                              1.0);
}

// Each entry within `tolerance` of max(1, |want|).
::testing::AssertionResult within(const std::vector<double>& got, const std::vector<double>& want, double tolerance) {
    if (got.size() != want.size()) return ::testing::AssertionFailure() << "sizes differ";
    for (std::size_t i = 0; i < got.size(); ++i)
        if (!(std::abs(got[i] - want[i]) <= tolerance * std::max(1.0, std::abs(want[i]))))
            return ::testing::AssertionFailure() << "entry " << i << ": " << got[i] << " against " << want[i];
    return ::testing::AssertionSuccess();
}

}  // namespace

// A coordinate that the transition resets without noise (the last of an ARMA model's state
// without innovation) has no spread and no scale of its own, and kept its exponent while
// the decaying mode it feeds moved down by some 400 at each change: once they were more
// than 2^1023 apart, T̃'s entry between them overflowed and 0·∞ refused the series at
// value 1,203, whose answer is well conditioned and every value of it far inside the
// range. Every operation answers, within 1e-9 of a long-double reference (of the larger of
// 1 and the value), and the draws keep the reset coordinate at zero.
TEST(CoordinateScales, ACoordinateTheTransitionResetsBesideADecayingModeIsAnswered) {
    std::mt19937_64 rng(17);
    std::normal_distribution<double> normal;
    std::vector<double> y(1500);
    for (double& v : y) v = normal(rng);
    const struct {
        const char* name;
        std::size_t n;
        std::vector<double> transition, observation, process;
        std::size_t reset;
    } systems[] = {
        {"a mode fed by a reset coordinate", 2, {0.5, 1, 0, 0}, {1, 0}, {0, 0, 0, 0}, 1},
        {"the same, the coordinates swapped", 2, {0, 0, 1, 0.5}, {0, 1}, {0, 0, 0, 0}, 0},
        {"a level beside them", 3, {1, 0, 0, 0, 0.5, 1, 0, 0, 0}, {1, 1, 0}, {0.1, 0, 0, 0, 0, 0, 0, 0, 0}, 2},
        // Five states: the smoother's backward conditionals are made on the pipeline's threads,
        // and with levels whose noise dwarfs the observation's, each by the joint stack of T̃.
        {"beside two levels and an autoregression",
         5,
         {1, 0, 0, 0, 0, 0, 0.5, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0.9},
         {1, 1, 0, 1, 0.5},
         {1e10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1e10, 0, 0, 0, 0, 0, 0.1},
         2},
    };
    for (const auto& sys : systems) {
        SCOPED_TRACE(sys.name);
        const std::size_t n = sys.n;
        const auto model = unit_start(n, sys.transition, sys.observation, sys.process);
        const auto want = long_double_reference(model, y);
        const auto got = model.smooth(y);
        ASSERT_TRUE(got) << got.error().message;
        const auto& f = got->filter_result;
        EXPECT_NEAR(f.log_likelihood, want.log_likelihood, 1e-9 * std::abs(want.log_likelihood));
        EXPECT_TRUE(within(f.filtered_means, want.filtered_means, 1e-9)) << "filtered means";
        EXPECT_TRUE(within(f.filtered_covariances, want.filtered_covariances, 1e-9)) << "filtered covariances";
        EXPECT_TRUE(within(got->smoothed_means, want.smoothed_means, 1e-9)) << "smoothed means";
        EXPECT_TRUE(within(got->smoothed_covariances, want.smoothed_covariances, 1e-9)) << "smoothed covariances";
        const auto filtered = model.filter(y);
        ASSERT_TRUE(filtered) << filtered.error().message;
        EXPECT_EQ(filtered->log_likelihood, f.log_likelihood);
        // The forecast from the reference's last filtered moments: m ← T m, P ← T P Tᵀ + Q.
        const auto forecast = model.forecast(y, 3);
        ASSERT_TRUE(forecast) << forecast.error().message;
        std::vector<double> m(want.filtered_means.end() - static_cast<std::ptrdiff_t>(n), want.filtered_means.end());
        std::vector<double> p(want.filtered_covariances.end() - static_cast<std::ptrdiff_t>(n * n),
                              want.filtered_covariances.end());
        for (std::size_t s = 0; s < 3; ++s) {
            std::vector<double> next_m(n, 0.0), tp(n * n, 0.0), next_p(sys.process);
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t k = 0; k < n; ++k) {
                    next_m[i] += sys.transition[i * n + k] * m[k];
                    for (std::size_t j = 0; j < n; ++j) tp[i * n + j] += sys.transition[i * n + k] * p[k * n + j];
                }
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = 0; j < n; ++j)
                    for (std::size_t k = 0; k < n; ++k) next_p[i * n + j] += tp[i * n + k] * sys.transition[j * n + k];
            m = next_m;
            p = next_p;
            double mean = 0.0, variance = 1.0;
            for (std::size_t i = 0; i < n; ++i) {
                mean += sys.observation[i] * m[i];
                for (std::size_t j = 0; j < n; ++j) variance += sys.observation[i] * p[i * n + j] * sys.observation[j];
            }
            EXPECT_NEAR(forecast->observation_means[s], mean, 1e-9 * std::max(1.0, std::abs(mean)));
            EXPECT_NEAR(forecast->observation_variances[s], variance, 1e-9 * variance);
        }
        random::ChaCha8 gen(3);
        const auto drawn = model.sample_states_ffbs(y, gen);
        ASSERT_TRUE(drawn) << drawn.error().message;
        for (std::size_t t = 1; t < drawn->size(); ++t) {
            ASSERT_TRUE(std::all_of((*drawn)[t].begin(), (*drawn)[t].end(), [](double v) { return std::isfinite(v); }));
            EXPECT_EQ((*drawn)[t][sys.reset], 0.0) << "state " << t;
        }
    }
}

// A mode without noise, once it decays far below what the observations resolve and its
// correlation with the rest is gone, is carried beside the factor (whose other rows then
// repeat their steps) until it comes into view again: every operation keeps the answer of
// a long-double reference at each coordinate's own scale, and the draws keep the mode's
// deterministic path. The systems: a root of 0.5, a rotation of modulus 0.2 and a root of
// -0.9 beside a level; an autoregression of order two without noise (a block of two that
// T mixes); six states, whose smoother runs the pipeline until the mode leaves and the
// steps go on inline; and a root of 2 seen through 2^-600, which is carried from the
// first value to the last (the observations would see it from about value 450 on).
TEST(CoordinateScales, AModeCarriedBesideTheFactorKeepsTheReferenceAnswer) {
    const double c = 0.2 * std::cos(0.7), s = 0.2 * std::sin(0.7);
    const struct {
        const char* name;
        std::size_t n;
        std::vector<double> transition, observation, process;
        std::size_t steps, mode;
        double root;  // the mode's root, 0 for a block
    } systems[] = {
        {"a root of 0.5", 2, {1, 0, 0, 0.5}, {1, 1}, {0.1, 0, 0, 0}, 1500, 1, 0.5},
        {"a rotation of modulus 0.2", 3, {1, 0, 0, 0, c, -s, 0, s, c}, {1, 1, 0}, {0.1, 0, 0, 0, 0, 0, 0, 0, 0}, 900,
         1, 0.0},
        {"a root of -0.9", 2, {1, 0, 0, -0.9}, {1, 1}, {0.1, 0, 0, 0}, 20000, 1, -0.9},
        {"an autoregression of order two", 3, {1, 0, 0, 0, 1.2, -0.4, 0, 1, 0}, {1, 1, 0},
         {0.1, 0, 0, 0, 0, 0, 0, 0, 0}, 1500, 1, 0.0},
        {"six states",
         6,
         {1, 0, 0, 0, 0, 0, 0, 0.5, 0, 0, 0, 0, 0, 0, 0.9, 0, 0, 0, 0, 0, 0, 0.8, 0, 0, 0, 0, 0, 0, 0.7, 0, 0, 0, 0, 0, 0, 0.6},
         {1, 1, 1, 1, 1, 1},
         {0.1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.2, 0, 0, 0, 0, 0, 0, 0.2, 0, 0, 0, 0, 0, 0, 0.2, 0, 0, 0, 0, 0, 0, 0.2},
         1200, 1, 0.5},
        {"a root of 2 seen through 2^-600", 2, {1, 0, 0, 2}, {1, 0x1p-600}, {0.1, 0, 0, 0}, 300, 1, 2.0},
    };
    for (const auto& sys : systems) {
        SCOPED_TRACE(sys.name);
        const std::size_t n = sys.n;
        std::mt19937_64 rng(29);
        std::normal_distribution<double> normal;
        std::vector<double> y(sys.steps);
        for (double& v : y) v = normal(rng);
        y[sys.steps / 2] = std::numeric_limits<double>::quiet_NaN();
        const auto model = unit_start(n, sys.transition, sys.observation, sys.process);
        const auto want = long_double_reference(model, y);
        const auto got = model.smooth(y);
        ASSERT_TRUE(got) << got.error().message;
        const auto& f = got->filter_result;
        EXPECT_NEAR(f.log_likelihood, want.log_likelihood, 1e-11 * std::abs(want.log_likelihood));
        EXPECT_LE(worst_at_own_scale(f.filtered_means, f.filtered_covariances, want.filtered_means,
                                     want.filtered_covariances, n),
                  1e-12)
            << "filtered";
        EXPECT_LE(worst_at_own_scale(got->smoothed_means, got->smoothed_covariances, want.smoothed_means,
                                     want.smoothed_covariances, n),
                  1e-12)
            << "smoothed";
        const auto filtered = model.filter(y);
        ASSERT_TRUE(filtered) << filtered.error().message;
        EXPECT_EQ(filtered->filtered_covariances, f.filtered_covariances);
        const auto forecast = model.forecast(y, 3);
        ASSERT_TRUE(forecast) << forecast.error().message;
        random::ChaCha8 gen(13);
        const auto drawn = model.sample_states_ffbs(y, gen);
        ASSERT_TRUE(drawn) << drawn.error().message;
        if (sys.root == 0.0) continue;
        // Without noise the mode's draws follow its root from state to state.
        for (std::size_t t = 1; t + 1 < drawn->size(); ++t) {
            const double from = (*drawn)[t][sys.mode], to = (*drawn)[t + 1][sys.mode];
            if (!std::isnormal(from) || !std::isnormal(to)) continue;
            EXPECT_NEAR(to, sys.root * from, 1e-12 * std::abs(to)) << "state " << t;
        }
    }
}

// The six-state system's smoother runs the pipeline on other threads until the mode leaves
// the factor, and inline after: the same bits on any number of threads.
TEST(CoordinateScales, ACarriedModeGivesTheSameBitsOnAnyThreadCount) {
    const std::size_t n = 6;
    std::vector<double> t(n * n, 0.0), q(n * n, 0.0);
    const double roots[n] = {1, 0.5, 0.9, 0.8, 0.7, 0.6}, noise[n] = {0.1, 0, 0.2, 0.2, 0.2, 0.2};
    for (std::size_t i = 0; i < n; ++i) {
        t[i * n + i] = roots[i];
        q[i * n + i] = noise[i];
    }
    std::vector<double> y(3000);
    for (std::size_t k = 0; k < y.size(); ++k) y[k] = std::sin(0.37 * static_cast<double>(k));
    vornak_test::expect_same_bits_on_any_thread_count(unit_start(n, t, std::vector<double>(n, 1.0), q), y);
}

// A mode that decays by 2^-1000 a step moves its exponent by 1,000 at every step; over two
// million values that passed what 32 bits hold, and the filter, the smoother and the
// forecast refused the series at value 2,147,484 where its exact log likelihood is
// −N/2·log 2π (y = 0 and a predicted variance of h plus nothing in range).
TEST(CoordinateScales, ExponentsHoldOverAnySeriesTheSizeLimitAdmits) {
    const std::size_t steps = 2'150'000;
    const auto model = *LinearGaussianStateSpace::try_new(1, {0x1p-1000}, {1}, {0}, {0}, {1}, 1.0);
    const std::vector<double> y(steps, 0.0);
    const double exact = -0.5 * static_cast<double>(steps) * std::log(2.0 * std::numbers::pi);
    const auto filtered = model.filter(y);
    ASSERT_TRUE(filtered) << filtered.error().message;
    // The sum of two million terms carries their rounding.
    EXPECT_NEAR(filtered->log_likelihood, exact, 1e-10 * std::abs(exact));
    const auto smoothed = model.smooth(y);
    ASSERT_TRUE(smoothed) << smoothed.error().message;
    EXPECT_EQ(smoothed->filter_result.log_likelihood, filtered->log_likelihood);
    EXPECT_EQ(smoothed->smoothed_means.back(), 0.0);
    const auto forecast = model.forecast(y, 2);
    ASSERT_TRUE(forecast) << forecast.error().message;
    EXPECT_EQ(forecast->observation_variances, (std::vector<double>{1.0, 1.0}));
    random::ChaCha8 gen(7);
    const auto drawn = model.sample_states_ffbs(y, gen);
    ASSERT_TRUE(drawn) << drawn.error().message;
    EXPECT_TRUE(std::all_of(drawn->begin(), drawn->end(), [](const auto& x) { return std::isfinite(x[0]); }));
}

// The factor rows of this system's eighteen coordinates leave the recursion's window at
// units of 2^95 and stay inside it at 1, so that its coordinates change their exponents at
// one unit and not at the other: the answers are the same bits all the same. (Its
// filtered means once differed in their last bits, thousands of them, between the two.)
TEST(CoordinateScales, RowsThatLeaveTheWindowAtOneUnitOnlyKeepTheBits) {
    const auto doc = vornak_test::read_json_fixture("units_bits.json");
    const auto& [name, value] = doc.members.front();
    const auto base = vornak_test::fixture_model(name, value);
    const auto y = vornak_test::numbers(vornak_test::member(value, "y"));
    for (const int k : {95, 150, -60}) {
        std::vector<double> ys = y;
        for (double& v : ys) v = std::ldexp(v, k);
        expect_rescaled(base, y, rescaled_model(base, k), ys, k);
    }
}

// A carried block whose spread passes 2^480 in the caller's units at one unit and not at
// another, while no value leaves the range at either (its covariances reach some 2^957 at
// 1): carried from the first value at every unit, it gives the same bits. It once went back
// to the factor at 2^480, so that the two units' answers differed in their last bits.
TEST(CoordinateScales, ACarriedBlockPastAnyFixedSizeKeepsTheBits) {
    const auto doc = vornak_test::read_json_fixture("carried_blocks.json");
    const auto c = vornak_test::system_inputs("transient_block_beyond_the_range_top",
                                              vornak_test::member(doc, "transient_block_beyond_the_range_top"));
    for (const int k : {-300, -100, -30, 30}) expect_rescaled(c.model(), c.y, c.model(k), c.series(k), k);
}

// The comparison of cut-offs judges the two log likelihoods against a scale that a change
// of units does not move. Against |ll| itself (which moves by k·ln 2 a value at 2^k) this
// system, whose results all stay far inside the range, was refused at every unit from
// 2^-30 to 2^26 and answered beyond them.
TEST(CoordinateScales, TheComparisonOfCutOffsGivesOneVerdictAtEveryPowerOfTwo) {
    const auto doc = vornak_test::read_json_fixture("units_verdict.json");
    const auto& [name, value] = doc.members.front();
    const auto base = vornak_test::fixture_model(name, value);
    const auto y = vornak_test::numbers(vornak_test::member(value, "y"));
    const auto want = base.smooth(y);
    for (int k = -60; k <= 60; ++k) {
        SCOPED_TRACE(testing::Message() << "2^" << k);
        std::vector<double> ys = y;
        for (double& v : ys) v = std::ldexp(v, k);
        const auto got = rescaled_model(base, k).smooth(ys);
        ASSERT_EQ(got.has_value(), want.has_value());
        if (!got) {
            EXPECT_EQ(got.error().message, want.error().message);
        }
    }
}

// Where the finer cut-offs move the log likelihood alone, by more than the guide's
// precision but less than a one-ulp change of the inputs moves it, the cut-offs' part is
// the inputs' own rounding and the series is answered. A dense 4 × 4 transition without
// noise, seen through one row under a diffuse start of 1.4e16·h, had its two answers
// 1.1e-8 apart (1.5e-10 of |ll + ½ Σ log h_t|) and was refused for it, where a one-ulp
// change of T moves its exact log likelihood by 3e-9 to 2.6e-7; the accepted answer is
// 3.7e-8 off, and at every power of two alike.
TEST(CoordinateScales, ALogLikelihoodTheCutOffsMoveLessThanTheInputsRoundingIsAnswered) {
    const auto doc = vornak_test::read_json_fixture("cut_offs_within_rounding.json");
    const auto& [name, value] = doc.members.front();
    const auto inputs = vornak_test::system_inputs(name, value);
    const double want = vornak_test::numbers(vornak_test::member(value, "log_likelihood"))[0];
    const auto observed = static_cast<double>(
        std::count_if(inputs.y.begin(), inputs.y.end(), [](double v) { return !std::isnan(v); }));
    for (const int k : {-120, 0, 120}) {
        SCOPED_TRACE(testing::Message() << "2^" << k);
        const auto got = inputs.model(k).smooth(inputs.series(k));
        ASSERT_TRUE(got) << got.error().message;
        // Units of 2^k move each observed value's density by −k·ln 2.
        EXPECT_NEAR(got->filter_result.log_likelihood + observed * k * std::numbers::ln2, want, 1e-7);
    }
}

// Where the two runs agree on every moment but their log likelihoods part by more than
// the guide's precision and by more than a one-ulp change of the inputs moves the finer
// one, the spread the accepting run leaves out reaches the log likelihood alone, and the
// run at the finer cut-offs, which resolves what it leaves out, is the answer (references
// from make_finer_cut_off_fixtures.py). Nine coordinates under a diffuse start of 2e22·h,
// a decaying mode feeding an unseen one through 9.7e5 (no Schur route): the accepted answer
// was 7.3e-8 off in the log likelihood and 2.4e-8 of their standard deviations in the
// filtered means, and was refused once the comparison judged against |ll + ½ Σ log h_t|;
// the finer one is within 2e-12 in both. The decaying-mode system of units_verdict.json,
// refused at every power of two before: accepted 1.7e-7 off, finer 3.7e-11, where a
// one-ulp change of its inputs moves the exact value by 6e-11 to 4e-10. Every operation
// takes that route, and at 2^±80 gives the rescaled answer bit for bit (below 2^-92 the
// decaying mode's noise of 7e-253 leaves the range, and the bits may part).
TEST(CoordinateScales, ALogLikelihoodOnlyTheFinerCutOffsResolveIsAnsweredByThem) {
    using vornak_test::member;
    using vornak_test::numbers;
    const auto doc = vornak_test::read_json_fixture("finer_cut_offs.json");
    {
        const auto& [name, value] = doc.members.front();
        SCOPED_TRACE(name);
        const auto inputs = vornak_test::system_inputs(name, value);
        const auto model = inputs.model();
        const std::size_t n = inputs.n;
        const double want = numbers(member(value, "log_likelihood"))[0];
        std::vector<std::size_t> steps;
        for (const double t : numbers(member(value, "steps"))) steps.push_back(static_cast<std::size_t>(t));
        const auto filtered = model.filter(inputs.y);
        ASSERT_TRUE(filtered) << filtered.error().message;
        EXPECT_NEAR(filtered->log_likelihood, want, 1e-11 * std::abs(want));
        EXPECT_LE(worst_at_own_scale(filtered->filtered_means, filtered->filtered_covariances,
                                     numbers(member(value, "filtered_means")),
                                     numbers(member(value, "filtered_covariances")), n, steps),
                  1e-9);
        // The smoother's filter is the filter's, bit for bit; the forecast goes on from its
        // last state.
        const auto smoothed = model.smooth(inputs.y);
        ASSERT_TRUE(smoothed) << smoothed.error().message;
        EXPECT_EQ(smoothed->filter_result.log_likelihood, filtered->log_likelihood);
        EXPECT_EQ(smoothed->filter_result.filtered_means, filtered->filtered_means);
        const std::vector<std::span<const double>> future(3, std::span<const double>(inputs.observation));
        const auto forecast = model.forecast_with_observation_rows(inputs.y, future);
        ASSERT_TRUE(forecast) << forecast.error().message;
        EXPECT_EQ(std::vector<double>(forecast->state_means.begin(), forecast->state_means.begin() + n),
                  mat_vec(model.transition, filtered->filtered_mean(inputs.y.size() - 1), n));
        for (const int k : {-80, 80}) expect_rescaled(model, inputs.y, inputs.model(k), inputs.series(k), k);
    }
    const auto verdict = vornak_test::read_json_fixture("units_verdict.json");
    const auto& [name, value] = verdict.members.front();
    SCOPED_TRACE(name);
    const auto got = vornak_test::fixture_model(name, value).smooth(numbers(member(value, "y")));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_NEAR(got->filter_result.log_likelihood, numbers(member(member(doc, name), "log_likelihood"))[0], 1e-9);
}
