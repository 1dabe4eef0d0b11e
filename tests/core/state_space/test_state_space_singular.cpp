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
#include <optional>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "state_space/model.hpp"
#include "support/reference.hpp"

using namespace vornak;
using namespace vornak::state_space;

namespace {

struct SingularCase {
    std::string name;
    LinearGaussianStateSpace model;
    std::vector<double> y;
    std::vector<double> means;        // smoothed means of x_1 … x_N, flat
    std::vector<double> covariances;  // their covariances, flat
    double scale;                     // the largest smoothed |mean| or standard deviation
    double variance_scale;            // the largest smoothed variance
    std::optional<std::size_t> refused_at;  // the observation the recursion refuses, if any
};

std::vector<SingularCase> load_cases() {
    using vornak_test::member;
    using vornak_test::numbers;
    std::vector<SingularCase> out;
    const auto doc = vornak_test::read_json_fixture("singular_smoother.json");
    for (const auto& [name, value] : doc.members) {
        const auto field = [&](const char* key) { return numbers(member(value, key)); };
        const auto n = static_cast<std::size_t>(field("n")[0]);
        auto model = LinearGaussianStateSpace::try_new(n, field("transition"), field("observation"),
                                                       field("process_covariance"), field("initial_mean"),
                                                       field("initial_covariance"), field("observation_variance")[0]);
        if (!model) throw std::runtime_error(name + ": " + model.error().display());
        SingularCase c{name, std::move(*model), field("y"), {}, {}, 0.0, 0.0, std::nullopt};
        const bool refused = std::any_of(value.members.begin(), value.members.end(),
                                         [](const auto& m) { return m.key == "refused_at"; });
        if (refused) {
            c.refused_at = static_cast<std::size_t>(field("refused_at")[0]);
            out.push_back(std::move(c));
            continue;
        }
        c.means = field("smoothed_means");
        c.covariances = field("smoothed_covariances");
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

}  // namespace

// The message of a refusal at observation t.
std::string refusal(std::size_t t) {
    return "initial covariance is too large for the observation variance at index " + std::to_string(t) +
           ": the predicted variance of the observation exceeds it more than 2^80-fold, beyond what the square-root "
           "recursion resolves";
}

TEST(SingularSmoothing, MomentsAgreeWithTheHighPrecisionReference) {
    ASSERT_EQ(cases().size(), 29u);
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const auto got = c.model.smooth(c.y);
        if (c.refused_at) {
            // Refused, not answered wrongly: the filter alone too, whose log likelihood
            // would otherwise be the one that is off.
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().message, refusal(*c.refused_at));
            const auto filtered = c.model.filter(c.y);
            ASSERT_FALSE(filtered.has_value());
            EXPECT_EQ(filtered.error().message, refusal(*c.refused_at));
            continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error().display();
        ASSERT_EQ(got->smoothed_means.size(), c.means.size());
        ASSERT_EQ(got->smoothed_covariances.size(), c.covariances.size());
        for (std::size_t i = 0; i < c.means.size(); ++i)
            ASSERT_NEAR(got->smoothed_means[i], c.means[i], 1e-7 * c.scale) << "mean entry " << i;
        for (std::size_t i = 0; i < c.covariances.size(); ++i)
            ASSERT_NEAR(got->smoothed_covariances[i], c.covariances[i], 1e-7 * c.variance_scale)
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
            if (c.refused_at) {
                ASSERT_FALSE(got.has_value());
                EXPECT_EQ(got.error().message, refusal(*c.refused_at));
                continue;
            }
            ASSERT_TRUE(got.has_value()) << got.error().display();
            for (std::size_t i = 0; i < c.means.size(); ++i)
                ASSERT_NEAR(got->smoothed_means[i], unit * c.means[i], 1e-7 * unit * c.scale) << "mean entry " << i;
            for (std::size_t i = 0; i < c.covariances.size(); ++i)
                ASSERT_NEAR(got->smoothed_covariances[i], unit * unit * c.covariances[i],
                            1e-7 * unit * unit * c.variance_scale)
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
        if (c.refused_at) {
            const auto got = c.model.sample_states_ffbs_into(c.y, gen, ws, pass, path);
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().message, refusal(*c.refused_at));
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
                EXPECT_NEAR(sum[t * n + i] / paths, 0.0, 5.0 * std::sqrt(var_i / paths) + 1e-7 * c.scale)
                    << "time " << t << " coordinate " << i;
                for (std::size_t j = 0; j < n; ++j) {
                    const double var_j = std::max(cov[j * n + j], 0.0);
                    const double se = std::sqrt((var_i * var_j + cov[i * n + j] * cov[i * n + j]) / paths);
                    EXPECT_NEAR(cross[(t * n + i) * n + j] / paths, cov[i * n + j], 5.0 * se + 1e-7 * c.variance_scale)
                        << "time " << t << " entry " << i << ", " << j;
                }
            }
        }
    }
}
