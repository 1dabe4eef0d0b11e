/*
 * Checks the state draws and the model builders against reference values, often bit for bit. Exact
 * checks replay the same ChaCha8 stream to pin down which normals a draw uses, in what order, and
 * how many. Statistical checks compare many forward-filtering backward-sampling paths with the
 * fixtures' smoothed or filtered moments, within five standard errors. The rest covers transition
 * simulation, draws from a factor or a covariance, the standard builders' layouts and refusals,
 * and the seasonal size check shared by callers and the builder.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "forecast/common.hpp"
#include "state_space/model.hpp"
#include "support/kalman_fixture.hpp"

using namespace vornak;
using namespace vornak::state_space;
using Kind = StateSpaceError::Kind;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The kind and the whole message must both match; on a kind mismatch the actual message is printed
// for context.
void expect_error(const StateSpaceError& e, Kind kind, const std::string& message) {
    EXPECT_EQ(e.kind, kind) << e.message;
    EXPECT_EQ(e.message, message);
}

// The generator after `count` standard normals from `seed`.
random::ChaCha8 after_normals(std::uint64_t seed, std::size_t count) {
    // Compared by next_u64 with a generator a draw has used; the two agree when that draw took the
    // same count of standard normals from the same seed.
    random::ChaCha8 g(seed);
    for (std::size_t i = 0; i < count; ++i) random::standard_normal(g);
    return g;
}

// The first `count` normals a fresh generator from `seed` yields, so that exact draws can be
// rebuilt by hand.
std::vector<double> normals(std::uint64_t seed, std::size_t count) {
    random::ChaCha8 g(seed);
    std::vector<double> z(count);
    for (double& v : z) v = random::standard_normal(g);
    return z;
}

// Compares doubles by bit pattern, so EXPECT_EQ is exact and tells -0.0 from 0.0.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

}  // namespace

// ---------------------------------------------------------------- FFBS

TEST(StateSampling, PathsFollowTheSmoothingDistribution) {
    // With 20,000 paths the sample mean's standard error is sqrt(var / 20000). The second-moment
    // ratio has sd sqrt(2 / 20000) = 0.01, so its tolerance is 0.05.
    constexpr int paths = 20'000;
    const char* names[] = {"local level", "local linear trend", "seasonal period 4",
                           "time-varying rows and variances", "trend without slope noise",
                           "leading, inner and trailing missing values"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const auto& c = vornak_test::kalman_case(name);
        const auto model = c.model();
        const auto y = c.series();
        const std::size_t n = c.dimension();
        const std::size_t steps = y.size();
        const auto& means = c.at("smoothed_means");
        const auto& covs = c.at("smoothed_covariances");
        // Deviations are taken from the fixture's smoothed mean, not the sample mean, so sum_sq
        // estimates the variance about the true mean.
        std::vector<double> sum(steps * n, 0.0), sum_sq(steps * n, 0.0);
        random::ChaCha8 gen(2024);
        // The workspace, pass and path are reused across all draws, which also exercises the
        // kept-workspace form with state left over from the draw before.
        PassWorkspace ws;
        SquareRootPass pass;
        std::vector<double> path;
        for (int k = 0; k < paths; ++k) {
            ASSERT_TRUE(model.sample_states_ffbs_into(y, gen, ws, pass, path).has_value());
            // The flat path holds x_0 through x_N row-major: one block of n more than the series
            // length.
            ASSERT_EQ(path.size(), (steps + 1) * n);
            // The fixture's time t is the state x_{t+1}.
            for (std::size_t i = 0; i < steps * n; ++i) {
                // The offset n skips x_0, which has no fixture row.
                const double d = path[n + i] - means[i];
                sum[i] += d;
                sum_sq[i] += d * d;
            }
        }
        for (std::size_t t = 0; t < steps; ++t)
            for (std::size_t j = 0; j < n; ++j) {
                const std::size_t i = t * n + j;
                // The diagonal of the fixture's smoothed covariance at time t, coordinate j.
                const double var = covs[t * n * n + j * n + j];
                // The mean deviation, scaled by its standard error, must stay under 5.
                EXPECT_LT(std::fabs(sum[i] / paths) / std::sqrt(var / paths), 5.0) << "time " << t << " coord " << j;
                // The second moment about the true mean has relative sd sqrt(2 / paths).
                EXPECT_NEAR(sum_sq[i] / paths / var, 1.0, 5.0 * std::sqrt(2.0 / paths))
                    << "time " << t << " coord " << j;
            }
    }
}

TEST(StateSampling, DrawsTerminalFirstAndConsumesNPlusTwoNNVariates) {
    for (const char* name : {"local level", "seasonal period 4", "time-varying rows and variances"}) {
        SCOPED_TRACE(name);
        const auto& c = vornak_test::kalman_case(name);
        const auto model = c.model();
        const auto y = c.series();
        const std::size_t n = c.dimension();
        random::ChaCha8 gen(99);
        const auto path = model.sample_states_ffbs(y, gen);
        ASSERT_TRUE(path.has_value());
        ASSERT_EQ(path->size(), y.size() + 1);
        // A draw uses n normals for the terminal state and 2n for each earlier state. For the
        // local level (n = 1) over N values that is 1 + 2N.
        auto replay = after_normals(99, n + 2 * n * y.size());
        EXPECT_EQ(gen.next_u64(), replay.next_u64());

        // The terminal state uses the first n variates: mean a_N + S_N z.
        const auto pass = model.square_root_pass(y, PassMode::Sample);
        ASSERT_TRUE(pass.has_value());
        const auto z = normals(99, n);
        for (std::size_t i = 0; i < n; ++i) {
            // The sum starts from -0.0 in index order, the same order as the draw, so the bits
            // match exactly.
            double s = -0.0;
            for (std::size_t j = 0; j < n; ++j) s += pass->final_root[i * n + j] * z[j];
            // The sample pass stores its filtered means so that block N, the last, is a_N.
            EXPECT_EQ(bits(path->back()[i]), bits(pass->filtered_means[y.size() * n + i] + s));
        }

        // The returning form and the kept-workspace form draw the same bits.
        random::ChaCha8 again(99);
        // A fresh workspace and pass, seeded the same, must reproduce the returning form's path
        // bit for bit.
        PassWorkspace ws;
        SquareRootPass kept;
        std::vector<double> flat;
        ASSERT_TRUE(model.sample_states_ffbs_into(y, again, ws, kept, flat).has_value());
        // The flat form stores state t at offset t·n.
        for (std::size_t t = 0; t <= y.size(); ++t)
            for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(bits(flat[t * n + i]), bits((*path)[t][i]));
    }
}

// A trend beside an AR(2) block whose innovation is fixed at zero, at a level of 1e6,
// whose series ends in ten missing values. After the last value the path continues from
// its state there through the transition and the process noise: n variates per state
// after x_K, drawn after x_K's own n and before the 2n of each earlier state; the AR
// coordinate's lag and the slope, which the transition copies without noise, are copied
// exactly along every draw; and the states there have the filter's moments.
TEST(StateSampling, AfterTheLastValuePathsRunForwardThroughTheTransition) {
    // With s = 1e6, the level and observation variances are (1e4)² = 1e8, and the slope, AR and
    // lag start with variance (1e5)² = 1e10.
    const double s = 1e6, ql = (1e-2 * s) * (1e-2 * s), wide = (0.1 * s) * (0.1 * s);
    // Row-major 4 × 4: the level adds the slope, the slope is copied, AR = 1.2·AR - 0.35·lag, and
    // lag = AR. The AR characteristic roots are 0.7 and 0.5.
    const std::vector<double> t = {1, 1, 0, 0, 0, 1, 0, 0, 0, 0, 1.2, -0.35, 0, 0, 1, 0};
    std::vector<double> q(16, 0.0), p0(16, 0.0);
    q[0] = ql;
    // The level starts at s with variance (1e7)² = 1e14, wide against the data's scale.
    p0[0] = (10 * s) * (10 * s);
    p0[5] = p0[10] = p0[15] = wide;
    // The observation row (1, 0, 1, 0) sees the level plus the AR coordinate. Only the level has
    // process noise.
    const auto model = *LinearGaussianStateSpace::try_new(4, t, {1, 0, 1, 0}, q, {s, 0, 0, 0}, p0, ql);
    constexpr std::size_t kValues = 80, kSteps = 90, n = 4;
    // All 90 entries start missing; only the first 80 get values below.
    std::vector<double> y(kSteps, kNaN);
    random::ChaCha8 noise(80);
    double level = s;
    // The level is a random walk with step sd 1e4, observed with noise of the same sd.
    for (std::size_t k = 0; k < kValues; ++k) {
        level += 1e-2 * s * random::standard_normal(noise);
        y[k] = level + 1e-2 * s * random::standard_normal(noise);
    }

    random::ChaCha8 gen(7);
    const auto first = model.sample_states_ffbs(y, gen);
    ASSERT_TRUE(first.has_value()) << first.error().display();
    // The count is 4 for x_N, plus 4 × 10 for the states after x_K, plus 8 × 80 for the earlier
    // states: 684 normals.
    auto replay = after_normals(7, n + n * (kSteps - kValues) + 2 * n * kValues);
    EXPECT_EQ(gen.next_u64(), replay.next_u64());

    // No value follows x_K, so each later state given the data has the filter's distribution. The
    // filter's moments are therefore the reference there.
    const auto filtered = model.filter(y).value();
    // The filter's block t - 1 holds state x_t, which is why the indices below subtract one.
    const std::size_t times[] = {kValues, kValues + 4, kSteps};  // states x_K, x_{K+4}, x_N
    std::vector<double> sum(3 * n, 0.0), sum_sq(3 * n, 0.0);
    constexpr int kPaths = 4000;
    PassWorkspace ws;
    SquareRootPass pass;
    std::vector<double> path;
    for (int draw = 0; draw < kPaths; ++draw) {
        ASSERT_TRUE(model.sample_states_ffbs_into(y, gen, ws, pass, path).has_value());
        // Checks every step from x_K on: next is x_{k+1}.
        for (std::size_t k = kValues; k < kSteps; ++k) {
            const double* x = path.data() + k * n;
            const double* next = x + n;
            // The lag takes the AR coordinate and the slope is carried over, both without noise,
            // so the bits must be equal.
            ASSERT_EQ(bits(next[3]), bits(x[2])) << "draw " << draw << ", state " << k + 1;
            ASSERT_EQ(bits(next[1]), bits(x[1])) << "draw " << draw << ", state " << k + 1;
        }
        for (std::size_t w = 0; w < 3; ++w)
            for (std::size_t i = 0; i < n; ++i) {
                // The deviation from the filter's mean for the same state.
                const double d = path[times[w] * n + i] - filtered.filtered_means[(times[w] - 1) * n + i];
                sum[w * n + i] += d;
                sum_sq[w * n + i] += d * d;
            }
    }
    for (std::size_t w = 0; w < 3; ++w)
        for (std::size_t i = 0; i < n; ++i) {
            SCOPED_TRACE(testing::Message() << "state " << times[w] << ", coordinate " << i);
            const double var = filtered.filtered_covariances[(times[w] - 1) * n * n + i * n + i];
            // As in the smoothing test: a five-standard-error bound on the mean, and
            // 5·sqrt(2/4000) ≈ 0.11 on the relative second moment.
            EXPECT_LT(std::fabs(sum[w * n + i] / kPaths) / std::sqrt(var / kPaths), 5.0);
            EXPECT_NEAR(sum_sq[w * n + i] / kPaths / var, 1.0, 5.0 * std::sqrt(2.0 / kPaths));
        }
}

TEST(StateSampling, EdgeModelsAndSeries) {
    // Static state: every state equals the terminal draw.
    const auto fixed = LinearGaussianStateSpace::try_new(2, {1, 0, 0, 1}, {1, 0.5}, {0, 0, 0, 0}, {0.3, -1.0},
                                                         {2, 0.4, 0.4, 1}, 0.7);
    ASSERT_TRUE(fixed.has_value());
    // The missing value in the middle shows that a gap does not break the constant path.
    const std::vector<double> y = {1.0, kNaN, 0.2, 3.0, -1.0};
    random::ChaCha8 gen(5);
    const auto path = fixed->sample_states_ffbs(y, gen);
    ASSERT_TRUE(path.has_value());
    for (const auto& state : *path)
        for (std::size_t i = 0; i < 2; ++i) EXPECT_NEAR(state[i], path->back()[i], 1e-12 * std::fabs(path->back()[i]));

    // An empty series draws x_0 from N(m_0, P_0) through the Cholesky factor of P_0.
    random::ChaCha8 g0(8);
    // With no values the path has only x_0.
    const auto one = fixed->sample_states_ffbs({}, g0);
    ASSERT_TRUE(one.has_value());
    ASSERT_EQ(one->size(), 1u);
    // Row-major lower factor of P_0 = [[2, 0.4], [0.4, 1]]: l[1] is 0, and it is still summed so
    // that the order matches the draw.
    const auto l = forecast_common::cholesky(fixed->initial_covariance, 2).value();
    const auto z = normals(8, 2);
    // The noise is summed from -0.0 in index order and then added to m_0; bit equality depends on
    // that order.
    EXPECT_EQ(bits((*one)[0][0]), bits(0.3 + (-0.0 + l[0] * z[0] + l[1] * z[1])));
    EXPECT_EQ(bits((*one)[0][1]), bits(-1.0 + (-0.0 + l[2] * z[0] + l[3] * z[1])));

    // The series check comes first and its error is returned unchanged.
    const std::vector<double> bad = {1.0, kInf};
    // The generator is never reached, since the series is refused before any variate is drawn.
    random::ChaCha8 g1(1);
    const auto refused = fixed->sample_states_ffbs(bad, g1);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, Kind::NonFiniteValue);
}

// ---------------------------------------------------------------- multivariate draws

TEST(StateSampling, FactorDraws) {
    // All variates before use; sums from -0.0, so an empty factor keeps a -0.0 mean.
    const std::vector<double> f = {1.0, 2.0, 0.0, -1.0, 0.5, 3.0};  // 2 × 3
    // Three variates, one per column of the 2 × 3 factor, all drawn before any output is formed.
    random::ChaCha8 gen(3);
    const auto out = sample_from_factor(std::vector<double>{1.0, -2.0}, f, 2, 3, gen);
    ASSERT_TRUE(out.has_value());
    const auto z = normals(3, 3);
    EXPECT_EQ(bits((*out)[0]), bits(1.0 + (-0.0 + 1.0 * z[0] + 2.0 * z[1] + 0.0 * z[2])));
    EXPECT_EQ(bits((*out)[1]), bits(-2.0 + (-0.0 + -1.0 * z[0] + 0.5 * z[1] + 3.0 * z[2])));

    random::ChaCha8 g0(3);
    // A factor with zero columns draws nothing. -0.0 + -0.0 stays -0.0, so the mean keeps its sign
    // bit.
    const auto empty = sample_from_factor(std::vector<double>{-0.0}, {}, 1, 0, g0);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(bits((*empty)[0]), bits(-0.0));

    random::ChaCha8 g1(3);
    // Checked only when z[0] > 1. Then 1e308 + 1e308·z[0] surely exceeds the largest double (about
    // 1.8e308). Other values of z are left unchecked.
    const auto huge = sample_from_factor(std::vector<double>{1e308}, std::vector<double>{1e308}, 1, 1, g1);
    if (z[0] > 1.0) {
        ASSERT_FALSE(huge.has_value());
        expect_error(huge.error(), Kind::NumericalFailure, "FFBS produced a non-finite state draw");
    }
    random::ChaCha8 g2(3);
    // An infinite mean makes the draw non-finite whatever z is.
    const auto inf = sample_from_factor(std::vector<double>{kInf}, std::vector<double>{1.0}, 1, 1, g2);
    ASSERT_FALSE(inf.has_value());
    expect_error(inf.error(), Kind::NumericalFailure, "FFBS produced a non-finite state draw");
}

TEST(StateSampling, MultivariateNormal) {
    const std::vector<double> cov = {4.0, 1.0, 1.0, 2.0};
    const std::vector<double> mean = {1.0, 2.0};
    random::ChaCha8 gen(11);
    // The label only names the matrix in the error messages, as the refusal cases below show.
    const auto out = sample_multivariate_normal("initial covariance", mean, cov, 2, gen);
    ASSERT_TRUE(out.has_value());
    // The reference uses the semidefinite factor, not a Cholesky factor, so the draw must use the
    // same one.
    const auto f = positive_semidefinite_factor(cov, 2).value();
    const auto z = normals(11, 2);
    for (std::size_t i = 0; i < 2; ++i) {
        // Here terms are added straight onto the mean in index order, not summed apart first as in
        // the FFBS draws.
        double v = mean[i];
        for (std::size_t j = 0; j < 2; ++j) v += f[i * 2 + j] * z[j];
        EXPECT_EQ(bits((*out)[i]), bits(v));
    }

    struct Case {
        std::vector<double> mean, cov;
        std::string label, message;
    };
    // [[1, 2], [2, 1]] has eigenvalues 3 and -1. A NaN entry is refused under the same message. An
    // infinite mean with a valid covariance fails only at the draw.
    const Case cases[] = {
        {{0, 0}, {1, 2, 2, 1}, "process covariance", "process covariance is not positive semidefinite"},
        {{0, 0}, {1, kNaN, kNaN, 1}, "initial covariance", "initial covariance is not positive semidefinite"},
        {{kInf, 0}, {1, 0, 0, 1}, "initial covariance", "a draw from the initial covariance produced a non-finite state"},
    };
    for (const auto& c : cases) {
        random::ChaCha8 g(1);
        const auto r = sample_multivariate_normal(c.label, c.mean, c.cov, 2, g);
        ASSERT_FALSE(r.has_value()) << c.message;
        expect_error(r.error(), Kind::NumericalFailure, c.message);
    }
}

TEST(StateSampling, SimulatedTransitions) {
    // Q = diag(4, 0, 9), so the noise scales are 2, 0 and 3. The transition rows are (1, 0.5, 0),
    // (0, 1, 0) and (0.2, 0, 0.9).
    auto model = LinearGaussianStateSpace::try_new(3, {1, 0.5, 0, 0, 1, 0, 0.2, 0, 0.9}, {1, 0, 0},
                                                   {4, 0, 0, 0, 0, 0, 0, 0, 9}, {0, 0, 0}, {1, 0, 0, 0, 1, 0, 0, 0, 1},
                                                   1.0)
                     .value();
    ASSERT_TRUE(model.process_covariance_is_diagonal);
    const std::vector<double> state = {1.0, -2.0, 0.5};
    const auto mean = mat_vec(model.transition, state, 3);

    // One variate per coordinate, in order, scaled by √Q_jj; Q_jj = 0 copies the mean.
    random::ChaCha8 gen(21);
    const auto next = model.simulate_transition(state, gen);
    ASSERT_TRUE(next.has_value());
    const auto z = normals(21, 3);
    EXPECT_EQ(bits((*next)[0]), bits(mean[0] + z[0] * 2.0));
    // z[1] is drawn but unused, because Q_11 = 0. The stream check below confirms all three
    // normals were taken.
    EXPECT_EQ(bits((*next)[1]), bits(mean[1]));
    EXPECT_EQ(bits((*next)[2]), bits(mean[2] + z[2] * 3.0));
    EXPECT_EQ(gen.next_u64(), after_normals(21, 3).next_u64());

    // A Q that is not diagonal goes through process_root's factor, the one the recursions
    // use (largest variance first): mean + F z summed into the mean in index order.
    const auto through_root = [](const LinearGaussianStateSpace& m, const std::vector<double>& x, std::uint64_t seed) {
        // Reference: T x plus the root factor times n fresh normals, accumulated onto the mean in
        // index order.
        const std::size_t n = m.dimension;
        auto expected = mat_vec(m.transition, x, n);
        const auto f = process_root(m.process_covariance, n).value();
        const auto zs = normals(seed, n);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) expected[i] += f[i * n + j] * zs[j];
        return expected;
    };
    auto through_factor = model;
    // Still diagonal, but the flag is forced false. That sends the draw through the factor path,
    // which must match the reference exactly.
    through_factor.process_covariance = {4, 0, 0, 0, 0.25, 0, 0, 0, 9};
    through_factor.process_covariance_is_diagonal = false;
    random::ChaCha8 a(4);
    EXPECT_EQ(through_factor.simulate_transition(state, a).value(), through_root(through_factor, state, 4));
    // Q = [[1, 0.5], [0.5, 2]] is not diagonal, so the constructor leaves the flag false.
    auto correlated = LinearGaussianStateSpace::try_new(2, {1, 0, 0, 1}, {1, 0}, {1, 0.5, 0.5, 2}, {0, 0},
                                                        {1, 0, 0, 1}, 1.0)
                          .value();
    ASSERT_FALSE(correlated.process_covariance_is_diagonal);
    random::ChaCha8 c(6);
    EXPECT_EQ(correlated.simulate_transition(std::vector<double>{1, 2}, c).value(),
              through_root(correlated, {1, 2}, 6));
    // A rank-one Q the constructor accepts (an ARMA(2, 2) in state form) is drawn from too.
    const std::vector<double> r = {1.0, -0.53, 0.41};
    std::vector<double> arma(9);
    // 3.9·r rᵀ has rank one, so Q is singular.
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) arma[i * 3 + j] = 3.9 * r[i] * r[j];
    const auto rank_one =
        LinearGaussianStateSpace::try_new(3, {0.5, 1, 0, 0.2, 0, 1, 0, 0, 0}, {1, 0, 0}, arma, {0, 0, 0},
                                          {1, 0, 0, 0, 1, 0, 0, 0, 1}, 1.0)
            .value();
    random::ChaCha8 d(8);
    EXPECT_EQ(rank_one.simulate_transition(state, d).value(), through_root(rank_one, state, 8));

    struct Case {
        std::vector<double> state;
        Kind kind;
        std::string message;
    };
    // In the last case the state is finite, but T x gives 1.5e308 + 0.5·1e308 = 2e308 in
    // coordinate 0. That overflows, so the refusal names the simulated state.
    const Case cases[] = {
        {{1, 2, 3, 4}, Kind::InvalidDimension, "state has 4 entries; expected 3"},
        {{1, 2}, Kind::InvalidDimension, "state has 2 entries; expected 3"},
        {{1, kNaN, 3}, Kind::NonFiniteValue, "state must contain only finite values"},
        {{1.5e308, 1e308, 0}, Kind::NonFiniteValue, "simulated state must contain only finite values"},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh generator, so one refusal cannot shift another's stream.
        random::ChaCha8 g(1);
        const auto r = model.simulate_transition(c.state, g);
        ASSERT_FALSE(r.has_value()) << c.message;
        expect_error(r.error(), c.kind, c.message);
    }
}

// ---------------------------------------------------------------- builders

TEST(StateSpaceBuilders, Refusals) {
    using M = LinearGaussianStateSpace;
    struct Case {
        Expected<M> model;
        Kind kind;
        std::string message;
    };
    // 25,010,001 = 5001², the matrix entries for period 5001; it exceeds the limit by 10,001.
    const std::string seasonal_limit =
        "seasonal state-space matrices would materialize 25010001 values, above the safety limit of 25 million; reduce "
        "whichever of its dimensions is large (chains, draws, series length, forecast horizon, or the model's state, "
        "component or group size)";
    // Where a case has several bad arguments, the message shows which check runs first. For
    // example, stationary_ar1(-1, NaN, 1) reports the coefficient, and seasonal effects with a NaN
    // are reported before a level variance of -1. stationary_ar1(1 - 1e-9, 1e300, 1) implies a
    // state variance near 1e300 / 2e-9 = 5e308, which is not finite. The refused seasonal sum
    // 1e-9, against the accepted 1e-11 further down, brackets the builder's tolerance.
    const Case cases[] = {
        {M::local_level(-1, 1, 0, 1), Kind::NotPositiveSemidefinite, "process covariance must be positive semidefinite"},
        {M::local_level(1, 1, 0, 0), Kind::NotPositiveDefinite, "initial covariance must be strictly positive definite"},
        {M::local_linear_trend(1, 1, 0, 0, 0, 1, 1), Kind::InvalidVariance,
         "observation variance must be finite and strictly positive"},
        {M::stationary_ar1(1.0, 1, 1), Kind::InvalidParameter,
         "AR(1) coefficient must be strictly between -1 and 1 for stationarity"},
        {M::stationary_ar1(-1.0, kNaN, 1), Kind::InvalidParameter,
         "AR(1) coefficient must be strictly between -1 and 1 for stationarity"},
        {M::stationary_ar1(kNaN, 1, 1), Kind::NonFiniteValue, "AR(1) coefficient must be finite"},
        {M::stationary_ar1(0.5, 0, 1), Kind::InvalidVariance, "process variance must be finite and strictly positive"},
        {M::stationary_ar1(0.5, 1, kInf), Kind::InvalidVariance,
         "observation variance must be finite and strictly positive"},
        {M::stationary_ar1(1 - 1e-9, 1e300, 1), Kind::InvalidVariance,
         "stationary state variance must be finite and strictly positive"},
        {M::seasonal_local_level(1, {}, 1, 1, 1, 0, 1, 1), Kind::InvalidParameter, "seasonal period must be at least 2"},
        {M::seasonal_local_level(4, {1, -1, 0}, 1, 1, 1, 0, 1, 1), Kind::InvalidDimension,
         "initial seasonal effects has 3 entries; expected 4"},
        {M::seasonal_local_level(2, {kNaN, 0}, -1, 1, 1, 0, 1, 1), Kind::NonFiniteValue,
         "initial seasonal effects must contain only finite values"},
        {M::seasonal_local_level(2, {0.5, 0.5}, -1, 1, 1, 0, 1, 1), Kind::InvalidParameter,
         "initial seasonal effects must sum to zero; sum is 1"},
        {M::seasonal_local_level(3, {1e-9, 0, 0}, -1, 1, 1, 0, 1, 1), Kind::InvalidParameter,
         "initial seasonal effects must sum to zero; sum is 0.000000001"},
        {M::seasonal_local_level(2, {1, -1}, -1, 1, 1, 0, 0, 1), Kind::InvalidVariance,
         "level variance must be finite and non-negative"},
        {M::seasonal_local_level(2, {1, -1}, 0, kNaN, 1, 0, 0, 1), Kind::InvalidVariance,
         "seasonal variance must be finite and non-negative"},
        {M::seasonal_local_level(2, {1, -1}, 0, 0, 1, 0, 0, 0), Kind::InvalidVariance,
         "initial level variance must be finite and strictly positive"},
        {M::seasonal_local_level(2, {1, -1}, 0, 0, 1, 0, 1, 0), Kind::InvalidVariance,
         "initial seasonal variance must be finite and strictly positive"},
        {M::seasonal_local_level(5001, std::vector<double>(5001, 0.0), 1, 1, 1, 0, 1, 1), Kind::InvalidParameter,
         seasonal_limit},
        {M::seasonal_local_level(2, {1, -1}, 0, 0, 0, 0, 1, 1), Kind::InvalidVariance,
         "observation variance must be finite and strictly positive"},
        {M::seasonal_local_level(2, {1, -1}, 0, 0, 1, kInf, 1, 1), Kind::NonFiniteValue,
         "initial mean must contain only finite values"},
    };
    // Every builder call must fail, with the exact kind and message.
    for (const auto& c : cases) {
        ASSERT_FALSE(c.model.has_value()) << c.message;
        expect_error(c.model.error(), c.kind, c.message);
    }
}

TEST(StateSpaceBuilders, StandardLayouts) {
    // Arguments in order: level and slope variances, observation variance, initial level and slope
    // means, then initial level and slope variances.
    const auto trend = LinearGaussianStateSpace::local_linear_trend(0.2, 0.01, 1.1, 3, 0.5, 4, 2).value();
    EXPECT_EQ(trend.transition, (std::vector<double>{1, 1, 0, 1}));
    EXPECT_EQ(trend.observation, (std::vector<double>{1, 0}));
    EXPECT_EQ(trend.process_covariance, (std::vector<double>{0.2, 0, 0, 0.01}));
    EXPECT_EQ(trend.initial_mean, (std::vector<double>{3, 0.5}));
    EXPECT_EQ(trend.initial_covariance, (std::vector<double>{4, 0, 0, 2}));
    EXPECT_EQ(trend.observation_variance, 1.1);

    const auto ar = LinearGaussianStateSpace::stationary_ar1(0.5, 3, 2).value();
    EXPECT_EQ(ar.transition, (std::vector<double>{0.5}));
    EXPECT_EQ(ar.initial_mean, (std::vector<double>{0}));
    // The stationary variance is 3 / (1 - 0.5²) = 4. The mean starts at 0.
    EXPECT_EQ(ar.initial_covariance, (std::vector<double>{4}));
    EXPECT_EQ(ar.observation_variance, 2);

    const auto level = LinearGaussianStateSpace::local_level(0.3, 0.8, 0.5, 2).value();
    EXPECT_EQ(level.process_covariance, (std::vector<double>{0.3}));
    EXPECT_EQ(level.initial_mean, (std::vector<double>{0.5}));
}

TEST(StateSpaceBuilders, SeasonalLayout) {
    // Effects are stored newest first without e_0; transitions replay the cycle from e_0.
    const auto m = LinearGaussianStateSpace::seasonal_local_level(4, {1, 2, -1, -2}, 0.1, 0.05, 0.3, 10, 4, 1).value();
    // The level is followed by e_3, e_2, e_1. e_0 is dropped and is recovered by the first
    // transition.
    EXPECT_EQ(m.initial_mean, (std::vector<double>{10, -2, -1, 2}));
    // The seasonal row is the negated sum of the stored effects, from the sum-to-zero rule. The
    // next two rows shift the effects down by one.
    EXPECT_EQ(m.transition, (std::vector<double>{1, 0, 0, 0,  //
                                                 0, -1, -1, -1,  //
                                                 0, 1, 0, 0,  //
                                                 0, 0, 1, 0}));
    EXPECT_EQ(m.observation, (std::vector<double>{1, 1, 0, 0}));
    std::vector<double> q(16, 0.0);
    q[0] = 0.1;
    q[5] = 0.05;
    EXPECT_EQ(m.process_covariance, q);
    std::vector<double> p0(16, 0.0);
    p0[0] = 4;
    p0[5] = p0[10] = p0[15] = 1;
    EXPECT_EQ(m.initial_covariance, p0);
    EXPECT_TRUE(m.process_covariance_is_diagonal);
    auto x = m.initial_mean;
    // First step: -(-2 + -1 + 2) = 1 = e_0. The following steps replay 2, -1 and -2, and then wrap
    // to 1. The level stays 10 because mat_vec adds no noise.
    for (const double expected : {1.0, 2.0, -1.0, -2.0, 1.0}) {
        x = mat_vec(m.transition, x, 4);
        EXPECT_EQ(x[1], expected);
        EXPECT_EQ(x[0], 10.0);
    }
    // The cycle continues across the fixture's reference model too.
    const auto& c = vornak_test::kalman_case("seasonal period 4");
    // The fixture's reference model uses the cycle (1, -2, 0.5, 0.5) with the other arguments the
    // same.
    const auto same = LinearGaussianStateSpace::seasonal_local_level(4, {1, -2, 0.5, 0.5}, 0.1, 0.05, 0.3, 10, 4, 1);
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->initial_mean, c.at("initial_mean"));
    EXPECT_EQ(same->transition, c.at("transition"));

    const auto two = LinearGaussianStateSpace::seasonal_local_level(2, {1, -1}, 0, 0, 1, 0, 1, 1).value();
    // With period 2 the seasonal state flips sign each step. Zero variances are allowed because
    // they need only be non-negative.
    EXPECT_EQ(two.transition, (std::vector<double>{1, 0, 0, -1}));
    EXPECT_EQ(two.process_covariance, (std::vector<double>{0, 0, 0, 0}));
    // A sum of 1e-11 is within the builder's zero-sum tolerance.
    EXPECT_TRUE(LinearGaussianStateSpace::seasonal_local_level(3, {1, -1, 1e-11}, 0, 0, 1, 0, 1, 1).has_value());
}

TEST(StateSpaceBuilders, LargestSeasonalPeriodPassesTheSizeCheck) {
    // Period 5,000 is the last one within the size limit: it reaches the general
    // constructor, which here refuses the observation variance before factoring a
    // 5,000 × 5,000 initial covariance.
    const auto m = LinearGaussianStateSpace::seasonal_local_level(5000, std::vector<double>(5000, 0.0), 1, 1, 0, 0, 1, 1);
    // 5000² = 25,000,000 is not above the limit, so the check passes; the observation variance of
    // 0 is refused instead.
    ASSERT_FALSE(m.has_value());
    expect_error(m.error(), Kind::InvalidVariance, "observation variance must be finite and strictly positive");
}

TEST(StateSpaceBuilders, SeasonalPeriodCheckIsTheBuildersOwn) {
    // The check callers run before making a default cycle of `period` zeros: each period
    // it refuses, the builder refuses with the same error, and each it passes, the builder
    // gets past both of its period checks.
    const auto limit = [](std::uint64_t requested) {
        return fmt::format(
            "seasonal state-space matrices would materialize {} values, above the safety limit of 25 million; reduce "
            "whichever of its dimensions is large (chains, draws, series length, forecast horizon, or the model's "
            "state, component or group size)",
            requested);
    };
    // Used when period² does not fit in 64 bits: 2^32 squared is 2^64. 2^31 squared is 2^62, which
    // fits and so gets the counted message.
    const std::string overflow =
        "seasonal state-space matrices size overflows and exceeds the safety limit of 25 million values; reduce "
        "whichever of its dimensions is large (chains, draws, series length, forecast horizon, or the model's state, "
        "component or group size)";
    struct Case {
        std::uint64_t period;
        std::string message;  // empty: accepted
    };
    const Case cases[] = {
        {0, "seasonal period must be at least 2"},
        {1, "seasonal period must be at least 2"},
        {2, ""},
        {5000, ""},
        {5001, limit(5001ull * 5001ull)},
        {std::uint64_t{1} << 31, limit(std::uint64_t{1} << 62)},
        {std::uint64_t{1} << 32, overflow},
        {std::uint64_t{1} << 62, overflow},
    };
    for (const auto& c : cases) {
        const auto checked = check_seasonal_period(c.period);
        if (c.message.empty()) {
            EXPECT_TRUE(checked.has_value()) << c.period;
            continue;
        }
        ASSERT_FALSE(checked.has_value()) << c.period;
        expect_error(checked.error(), Kind::InvalidParameter, c.message);
        // Only periods under 2 are passed to the builder in the loop, because they take an empty
        // effect list. Period 5001 is built once below, with its own 5001 zeros.
        if (c.period < 2) {
            const auto built = LinearGaussianStateSpace::seasonal_local_level(c.period, {}, 1, 1, 1, 0, 1, 1);
            ASSERT_FALSE(built.has_value());
            EXPECT_EQ(built.error(), checked.error());
        }
    }
    const auto built = LinearGaussianStateSpace::seasonal_local_level(5001, std::vector<double>(5001, 0.0), 1, 1, 1,
                                                                       0, 1, 1);
    ASSERT_FALSE(built.has_value());
    // The builder's size refusal is the checker's own error, so callers and builder report the
    // same thing.
    EXPECT_EQ(built.error(), check_seasonal_period(5001).error());
}

TEST(StateSpaceBuilders, StaticRegression) {
    const auto base = LinearGaussianStateSpace::local_level(0.3, 0.8, 0.5, 2).value();
    // Each row holds one time's regressors. There are three times, so the series is three values
    // long.
    const std::vector<double> f0 = {1, 2}, f1 = {3, -4}, f2 = {0.5, 0};
    const std::span<const double> rows[] = {f0, f1, f2};
    const std::vector<double> mean = {0.1, -0.2};
    const std::vector<double> cov = {1, 0.3, 0.3, 2};
    const auto m = LinearGaussianStateSpace::with_static_regression(base, rows, mean, cov).value();
    EXPECT_EQ(m.dimension, 3u);
    EXPECT_EQ(m.observation, (std::vector<double>{1, 0, 0}));
    EXPECT_EQ(m.transition, (std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
    EXPECT_EQ(m.process_covariance, (std::vector<double>{0.3, 0, 0, 0, 0, 0, 0, 0, 0}));
    // Block-diagonal: the base's initial variance of 2, then the coefficient covariance.
    EXPECT_EQ(m.initial_covariance, (std::vector<double>{2, 0, 0, 0, 1, 0.3, 0, 0.3, 2}));
    EXPECT_EQ(m.initial_mean, (std::vector<double>{0.5, 0.1, -0.2}));
    EXPECT_EQ(m.observation_variance, 0.8);
    ASSERT_TRUE(m.observation_rows.has_value());
    // Per time, 1 for the level followed by that time's regressors. The constant observation (1,
    // 0, 0) is kept beside them.
    EXPECT_EQ(m.observation_rows->values, (std::vector<double>{1, 1, 2, 1, 3, -4, 1, 0.5, 0}));
    EXPECT_FALSE(m.observation_variances.has_value());

    // Per-time variances of the base are copied; the base is not changed.
    auto varying = base;
    // Three variances, one per row.
    ASSERT_TRUE(varying.set_observation_variances({1, 2, 3}).has_value());
    const auto copied = LinearGaussianStateSpace::with_static_regression(varying, rows, mean, cov).value();
    EXPECT_EQ(copied.observation_variances, (std::optional<std::vector<double>>{{1, 2, 3}}));
    EXPECT_EQ(varying.dimension, 1u);
    EXPECT_FALSE(varying.observation_rows.has_value());

    // m already carries per-time rows, so augmenting it again is refused; its error is checked
    // with the cases below.
    const auto with_rows = LinearGaussianStateSpace::with_static_regression(m, rows, {}, {});
    const std::vector<double> short_row = {3};
    // The second time has one regressor against the first's two.
    const std::span<const double> ragged[] = {f0, short_row};
    const std::vector<double> bad_feature = {kNaN, 1};
    const std::span<const double> non_finite[] = {f0, bad_feature};
    struct Case {
        Expected<LinearGaussianStateSpace> model;
        Kind kind;
        std::string message;
    };
    // The asymmetric entries 0.5 and 0.3 sit at (1, 2) and (2, 1) of the augmented state, with the
    // level at index 0. [[1, 2], [2, 1]] is symmetric but not positive definite.
    const Case cases[] = {
        {with_rows, Kind::InvalidParameter,
         "static regression augmentation requires a constant structural observation row"},
        {LinearGaussianStateSpace::with_static_regression(base, rows, {}, {}), Kind::InvalidDimension,
         "coefficient prior must not be empty"},
        {LinearGaussianStateSpace::with_static_regression(base, rows, mean, std::vector<double>{1, 0, 1}),
         Kind::InvalidDimension, "coefficient covariance has 3 entries; expected 4"},
        {LinearGaussianStateSpace::with_static_regression(base, ragged, mean, cov), Kind::InvalidDimension,
         "exog feature count has 1 entries; expected 2"},
        {LinearGaussianStateSpace::with_static_regression(base, rows, std::vector<double>{kNaN, 0}, cov),
         Kind::NonFiniteValue, "initial mean must contain only finite values"},
        {LinearGaussianStateSpace::with_static_regression(base, rows, mean, std::vector<double>{1, 0.5, 0.3, 2}),
         Kind::NotSymmetric, "initial covariance differs at (2, 1) and (1, 2)"},
        {LinearGaussianStateSpace::with_static_regression(base, rows, mean, std::vector<double>{1, 2, 2, 1}),
         Kind::NotPositiveDefinite, "initial covariance must be strictly positive definite"},
        {LinearGaussianStateSpace::with_static_regression(base, non_finite, mean, cov), Kind::NonFiniteValue,
         "observation rows must contain only finite values"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.model.has_value()) << c.message;
        expect_error(c.model.error(), c.kind, c.message);
    }
}
