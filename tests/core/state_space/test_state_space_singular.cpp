// Smoothing and state sampling when a predicted covariance keeps pivots far below their
// rows' scale: autoregressive blocks without innovation beside a level, a trend or a
// seasonal, whose predicted covariances collapse in a direction that is not a coordinate
// axis; and initial covariances that dwarf the noise, whose first predictions are all but
// singular while later observations still inform every direction. The references
// (singular_smoother.json, from make_singular_smoother_fixtures.py) are the
// covariance-form smoother in 120-digit arithmetic; where an observation's predicted
// variance exceeds its noise more than 2^80-fold, the recursion refuses instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "state_space/detail.hpp"
#include "state_space/model.hpp"
#include "support/kalman_fixture.hpp"
#include "support/reference.hpp"

using namespace vornak;
using namespace vornak::state_space;

namespace {

struct SingularCase {
    std::string name;
    LinearGaussianStateSpace model;
    std::vector<double> y;
    std::vector<double> means{};      // smoothed means of x_1 … x_N, flat
    std::vector<double> covariances{};  // their covariances, flat
    double scale = 0.0;               // the largest smoothed |mean| or standard deviation
    double variance_scale = 0.0;      // the largest smoothed variance
    std::optional<std::size_t> refused_at{};  // the observation the recursion refuses, if any
    std::optional<double> log_likelihood{};   // the exact one, where the case has moments
    // An explosive case's observation where the recursion's rows outgrow the noise beyond
    // what it resolves: refused there, though the case has its exact moments.
    std::optional<std::size_t> beyond_resolution_at{};
    bool uninformative = false;  // a series with no value or a zero observation row throughout
    double tolerance = 1e-7;  // of the smoothed moments, relative to scale and variance_scale
};

std::vector<SingularCase> load_cases() {
    using vornak_test::member;
    using vornak_test::numbers;
    std::vector<SingularCase> out;
    const auto doc = vornak_test::read_json_fixture("singular_smoother.json");
    for (const auto& [name, value] : doc.members) {
        const auto field = [&](const char* key) { return numbers(member(value, key)); };
        const auto n = static_cast<std::size_t>(field("n")[0]);
        auto model = vornak_test::fixture_model(name, value);
        SingularCase c{.name = name, .model = std::move(model), .y = field("y")};
        const auto has = [&](const char* key) { return vornak_test::has_member(value, key); };
        c.uninformative = std::all_of(c.y.begin(), c.y.end(), [](double v) { return std::isnan(v); }) ||
                          std::all_of(c.model.observation.begin(), c.model.observation.end(),
                                      [](double v) { return v == 0.0; });
        if (has("tolerance")) c.tolerance = field("tolerance")[0];
        if (has("beyond_resolution_at"))
            c.beyond_resolution_at = static_cast<std::size_t>(field("beyond_resolution_at")[0]);
        if (has("refused_at")) {
            c.refused_at = static_cast<std::size_t>(field("refused_at")[0]);
            out.push_back(std::move(c));
            continue;
        }
        c.means = field("smoothed_means");
        c.covariances = field("smoothed_covariances");
        c.log_likelihood = field("log_likelihood")[0];
        for (const double m : c.means) c.scale = std::max(c.scale, std::abs(m));
        for (std::size_t i = 0; i < c.covariances.size(); i += n * n)
            for (std::size_t j = 0; j < n; ++j) c.variance_scale = std::max(c.variance_scale, c.covariances[i + j * n + j]);
        c.scale = std::max(c.scale, std::sqrt(c.variance_scale));
        out.push_back(std::move(c));
    }
    return out;
}

const std::vector<SingularCase>& cases() {
    static const std::vector<SingularCase> all = load_cases();
    return all;
}

// The message of a refusal at observation t.
std::string refusal(std::size_t t) {
    return "initial covariance is too large for the observation variance at index " + std::to_string(t) +
           ": the predicted variance of the observation exceeds it more than 2^80-fold, beyond what the square-root "
           "recursion resolves";
}

// The message of a refusal at observation t whose rows outgrow the noise.
std::string beyond_resolution(std::size_t t) { return vornak_test::spread_refusal(t); }

// What the recursion refuses the case with, if anything.
std::optional<std::string> expected_refusal(const SingularCase& c) {
    if (c.refused_at) return refusal(*c.refused_at);
    if (c.beyond_resolution_at) return beyond_resolution(*c.beyond_resolution_at);
    return std::nullopt;
}

}  // namespace

TEST(SingularSmoothing, MomentsAgreeWithTheHighPrecisionReference) {
    ASSERT_EQ(cases().size(), 63u);
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const auto got = c.model.smooth(c.y);
        if (const auto message = expected_refusal(c)) {
            // Refused, not answered wrongly: the filter alone too, whose log likelihood
            // would otherwise be the one that is off.
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().message, *message);
            const auto filtered = c.model.filter(c.y);
            ASSERT_FALSE(filtered.has_value());
            EXPECT_EQ(filtered.error().message, *message);
            continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error().display();
        EXPECT_NEAR(got->filter_result.log_likelihood, *c.log_likelihood, 1e-9 * std::max(1.0, std::abs(*c.log_likelihood)));
        ASSERT_EQ(got->smoothed_means.size(), c.means.size());
        ASSERT_EQ(got->smoothed_covariances.size(), c.covariances.size());
        // A series without information keeps the prior: its smoothed moments are the
        // filter's, which hold the predicted ones to 1e-14 of the largest variance.
        const double tolerance = c.uninformative ? 1e-14 : c.tolerance;
        for (std::size_t i = 0; i < c.means.size(); ++i)
            ASSERT_NEAR(got->smoothed_means[i], c.means[i], tolerance * c.scale)
                << "mean entry " << i;
        for (std::size_t i = 0; i < c.covariances.size(); ++i)
            ASSERT_NEAR(got->smoothed_covariances[i], c.covariances[i], tolerance * c.variance_scale)
                << "covariance entry " << i;
    }
}

TEST(SingularSmoothing, EveryCutOffIsBlindToTheUnitsOfTheWholeSystem) {
    // State, series and noise in other units: the moments scale with them, and every
    // decision the recursion makes (which steps take the augmented form, which
    // directions it conditions on, which observations it refuses) with them, down to
    // variances of 1e-12 and up to 1e16 times the fixture's.
    for (const double unit : {1e-6, 1e8}) {
        SCOPED_TRACE(unit);
        for (const auto& c : cases()) {
            SCOPED_TRACE(c.name);
            auto model = c.model;
            for (double& v : model.process_covariance) v *= unit * unit;
            for (double& v : model.initial_covariance) v *= unit * unit;
            for (double& v : model.initial_mean) v *= unit;
            model.observation_variance *= unit * unit;
            std::vector<double> y = c.y;
            for (double& v : y) v *= unit;
            const auto got = model.smooth(y);
            if (const auto message = expected_refusal(c)) {
                ASSERT_FALSE(got.has_value());
                EXPECT_EQ(got.error().message, *message);
                continue;
            }
            ASSERT_TRUE(got.has_value()) << got.error().display();
            const double tolerance = c.uninformative ? 1e-14 : c.tolerance;
            for (std::size_t i = 0; i < c.means.size(); ++i)
                ASSERT_NEAR(got->smoothed_means[i], unit * c.means[i], tolerance * unit * c.scale)
                    << "mean entry " << i;
            for (std::size_t i = 0; i < c.covariances.size(); ++i)
                ASSERT_NEAR(got->smoothed_covariances[i], unit * unit * c.covariances[i],
                            tolerance * unit * unit * c.variance_scale)
                    << "covariance entry " << i;
        }
    }
}

TEST(SingularSmoothing, SampledPathsHaveTheSmoothedMoments) {
    constexpr std::size_t kPaths = 4'000;
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const std::size_t n = c.model.dimension;
        const std::size_t steps = c.y.size();
        // Sums of deviations from the reference mean and of their products, per time.
        std::vector<double> sum(steps * n, 0.0), cross(steps * n * n, 0.0);
        random::ChaCha8 gen(54);
        PassWorkspace ws;
        SquareRootPass pass;
        std::vector<double> path;
        if (const auto message = expected_refusal(c)) {
            const auto got = c.model.sample_states_ffbs_into(c.y, gen, ws, pass, path);
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().message, *message);
            continue;
        }
        for (std::size_t k = 0; k < kPaths; ++k) {
            ASSERT_TRUE(c.model.sample_states_ffbs_into(c.y, gen, ws, pass, path).has_value());
            for (std::size_t t = 0; t < steps; ++t) {
                const double* x = path.data() + (t + 1) * n;  // entry t of the fixture is x_{t+1}
                const double* mean = c.means.data() + t * n;
                for (std::size_t i = 0; i < n; ++i) {
                    const double di = x[i] - mean[i];
                    sum[t * n + i] += di;
                    for (std::size_t j = 0; j < n; ++j) cross[(t * n + i) * n + j] += di * (x[j] - mean[j]);
                }
            }
        }
        const double paths = static_cast<double>(kPaths);
        for (std::size_t t = 0; t < steps; ++t) {
            const double* cov = c.covariances.data() + t * n * n;
            for (std::size_t i = 0; i < n; ++i) {
                // Five standard errors, and the reference's own tolerance for directions
                // whose variance is far below the state's scale.
                const double var_i = std::max(cov[i * n + i], 0.0);
                EXPECT_NEAR(sum[t * n + i] / paths, 0.0, 5.0 * std::sqrt(var_i / paths) + c.tolerance * c.scale)
                    << "time " << t << " coordinate " << i;
                for (std::size_t j = 0; j < n; ++j) {
                    const double var_j = std::max(cov[j * n + j], 0.0);
                    const double se = std::sqrt((var_i * var_j + cov[i * n + j] * cov[i * n + j]) / paths);
                    EXPECT_NEAR(cross[(t * n + i) * n + j] / paths, cov[i * n + j], 5.0 * se + c.tolerance * c.variance_scale)
                        << "time " << t << " entry " << i << ", " << j;
                }
            }
        }
    }
}

// Random systems, decaying, persistent and explosive, with and without process noise,
// under initial covariances from 1e-21 to 1e21 times the noise, observed through series
// that tell nothing: every value missing, or a zero observation row. The smoother must
// give back the predicted moments of the filter, and the state draws must have them.
TEST(SingularSmoothing, SeriesWithoutInformationKeepThePredictedMomentsOfRandomSystems) {
    random::ChaCha8 gen(66);
    constexpr std::size_t kSteps = 30;
    constexpr std::size_t kPaths = 2'000;
    const double scales[] = {1e-21, 1.0, 1e21};
    const double radii[] = {0.6, 1.0, 1.3};
    std::size_t compared = 0;
    for (std::size_t system = 0; system < 18; ++system) {
        const std::size_t n = 2 + system % 6;
        const double initial = scales[system % 3];
        const double radius = radii[(system / 3) % 3];
        SCOPED_TRACE(testing::Message() << "system " << system << ", n " << n << ", initial scale " << initial
                                        << ", T scale " << radius);
        std::vector<double> t(n * n), a(n * n), p0(n * n, 0.0), q(n * n, 0.0), m0(n);
        for (double& v : t) v = radius * random::standard_normal(gen) / std::sqrt(static_cast<double>(n));
        for (double& v : a) v = random::standard_normal(gen);
        for (double& v : m0) v = random::standard_normal(gen) * std::sqrt(initial);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) {
                double sum = i == j ? 1.0 : 0.0;
                for (std::size_t k = 0; k < n; ++k) sum += a[i * n + k] * a[j * n + k];
                p0[i * n + j] = initial * sum;
            }
        // Every other system has noise in its first coordinate only: a rank-one Q.
        if (system % 2 == 1) q[0] = initial;
        for (const bool zero_row : {false, true}) {
            SCOPED_TRACE(zero_row ? "zero observation row" : "every value missing");
            std::vector<double> z(n, zero_row ? 0.0 : 1.0);
            const auto model = LinearGaussianStateSpace::try_new(n, t, z, q, m0, p0, 1.0);
            ASSERT_TRUE(model.has_value()) << model.error().display();
            const std::vector<double> y(kSteps, zero_row ? 0.0 : std::numeric_limits<double>::quiet_NaN());
            const auto got = model->smooth(y);
            ASSERT_TRUE(got.has_value()) << got.error().display();
            // The filter's moments as they are, which an observation through a zero row
            // leaves the predicted ones up to the rounding of its update.
            const auto& predicted = got->filter_result.predicted_covariances;
            const auto& predicted_means = got->filter_result.predicted_means;
            EXPECT_EQ(got->smoothed_means, got->filter_result.filtered_means);
            EXPECT_EQ(got->smoothed_covariances, got->filter_result.filtered_covariances);
            for (std::size_t step = 0; step < kSteps; ++step) {
                const double* want = predicted.data() + step * n * n;
                const double largest = detail::largest_magnitude(want, n * n);
                for (std::size_t i = 0; i < n * n; ++i)
                    ASSERT_NEAR(got->smoothed_covariances[step * n * n + i], want[i], 1e-14 * largest)
                        << "time " << step << " entry " << i;
                for (std::size_t i = 0; i < n; ++i)
                    ASSERT_EQ(got->smoothed_means[step * n + i], predicted_means[step * n + i]) << "time " << step;
            }
            // The draws at the first, a middle and the last time.
            PassWorkspace ws;
            SquareRootPass pass;
            std::vector<double> path;
            const std::size_t times[] = {0, kSteps / 2, kSteps - 1};
            std::vector<double> sum(3 * n, 0.0), cross(3 * n * n, 0.0);
            for (std::size_t k = 0; k < kPaths; ++k) {
                ASSERT_TRUE(model->sample_states_ffbs_into(y, gen, ws, pass, path).has_value());
                for (std::size_t w = 0; w < 3; ++w) {
                    const double* x = path.data() + (times[w] + 1) * n;
                    const double* mean = predicted_means.data() + times[w] * n;
                    for (std::size_t i = 0; i < n; ++i) {
                        sum[w * n + i] += x[i] - mean[i];
                        for (std::size_t j = 0; j < n; ++j)
                            cross[(w * n + i) * n + j] += (x[i] - mean[i]) * (x[j] - mean[j]);
                    }
                }
            }
            const double paths = static_cast<double>(kPaths);
            for (std::size_t w = 0; w < 3; ++w) {
                const double* cov = predicted.data() + times[w] * n * n;
                for (std::size_t i = 0; i < n; ++i) {
                    const double var_i = cov[i * n + i];
                    EXPECT_NEAR(sum[w * n + i] / paths, 0.0, 5.0 * std::sqrt(var_i / paths))
                        << "time " << times[w] << " coordinate " << i;
                    for (std::size_t j = 0; j < n; ++j) {
                        const double var_j = cov[j * n + j];
                        const double se = std::sqrt((var_i * var_j + cov[i * n + j] * cov[i * n + j]) / paths);
                        EXPECT_NEAR(cross[(w * n + i) * n + j] / paths, cov[i * n + j], 5.0 * se)
                            << "time " << times[w] << " entry " << i << ", " << j;
                    }
                }
            }
            ++compared;
        }
    }
    EXPECT_EQ(compared, 36u);
}
