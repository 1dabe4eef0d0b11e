// Closed-form forecasts whose observation variance z' P z is far below |z|² max|P|: seven
// unit roots in eight states under a process covariance of rank two or three, a constant
// observation row and noise far below the state variances, so that every forecast step's
// z' P z is a sum of products 3e9 to 5e10 times larger than itself; in the system's own
// coordinates and through a dense change of them. A covariance carried in double
// precision loses what that cancellation magnifies (5e-8 and 6e-5 of the variances here,
// while an ulp of the inputs moves them by 3e-15); a factor of it does not. Beside them,
// three ordinary systems as controls. The references (forecast_factor.json, from
// make_forecast_factor_fixtures.py) are the covariance-form filter and forecast in 60-digit
// arithmetic.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "state_space/detail.hpp"
#include "state_space/model.hpp"
#include "support/kalman_fixture.hpp"
#include "support/reference.hpp"

using namespace vornak;
using namespace vornak::state_space;

namespace {

struct FactorCase {
    std::string name;
    LinearGaussianStateSpace model;
    std::vector<double> y;
    std::vector<double> future_rows;  // h × n, or empty for the constant row
    std::vector<double> state_means, state_covariances, means, variances, joint, cumulative;
    double cancellation = 0.0;  // min over the steps of |z|² max|P_s| / z' P_s z
};

std::vector<FactorCase> load_cases() {
    using vornak_test::member;
    using vornak_test::numbers;
    std::vector<FactorCase> out;
    const auto doc = vornak_test::read_json_fixture("forecast_factor.json");
    for (const auto& [name, value] : doc.members) {
        const auto field = [&](const char* key) { return numbers(member(value, key)); };
        const auto has = [&](const char* key) { return vornak_test::has_member(value, key); };
        auto model = vornak_test::fixture_model(name, value);
        out.push_back({.name = name,
                       .model = std::move(model),
                       .y = field("y"),
                       .future_rows = has("future_rows") ? field("future_rows") : std::vector<double>{},
                       .state_means = field("forecast_state_means"),
                       .state_covariances = field("forecast_state_covariances"),
                       .means = field("forecast_means"),
                       .variances = field("forecast_variances"),
                       .joint = field("forecast_joint"),
                       .cumulative = field("cumulative_variances"),
                       .cancellation = field("cancellation")[0]});
    }
    return out;
}

const std::vector<FactorCase>& cases() {
    static const std::vector<FactorCase> all = load_cases();
    return all;
}

Expected<ForecastResult> forecast_of(const FactorCase& c) {
    const std::size_t n = c.model.dimension;
    if (c.future_rows.empty()) return c.model.forecast(c.y, c.variances.size());
    std::vector<std::span<const double>> rows;
    for (std::size_t s = 0; s < c.variances.size(); ++s) rows.emplace_back(c.future_rows.data() + s * n, n);
    return c.model.forecast_with_observation_rows(c.y, rows);
}

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

}  // namespace

TEST(StateSpaceForecastFactor, MomentsAgreeWithTheHighPrecisionReference) {
    ASSERT_EQ(cases().size(), 5u);
    std::size_t cancelling = 0;
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        cancelling += c.cancellation >= 1e6;
        const auto got = forecast_of(c);
        ASSERT_TRUE(got.has_value()) << got.error().display();
        const std::size_t h = c.variances.size();
        const std::size_t n = c.model.dimension;
        ASSERT_EQ(got->observation_variances.size(), h);
        ASSERT_EQ(got->state_covariances.size(), h * n * n);
        for (std::size_t s = 0; s < h; ++s) {
            const double sd = std::sqrt(c.variances[s]);
            // The variance itself, whatever the cancellation in z' P z.
            EXPECT_NEAR(got->observation_variances[s], c.variances[s], 1e-10 * c.variances[s]) << "variance " << s;
            // z' m cancels as z' P z does, |z| |m| up to 3e4 times the forecast's standard
            // deviation: an ulp of the inputs moves it by up to 7e-11 of that.
            EXPECT_NEAR(got->observation_means[s], c.means[s], 1e-9 * sd) << "mean " << s;
            // The state moments, entry by entry. The means of the directions the row does
            // not see come from gains that divide by the small predicted variance: an ulp of
            // the dense system's inputs moves them by 2e-10 of the step's scale. The
            // covariances are good to the rounding of their step's largest entry (3e-15),
            // carried through thirty steps of filter and forecast.
            double largest = 0.0, mean_scale = 0.0;
            for (std::size_t k = 0; k < n * n; ++k) largest = std::max(largest, std::abs(c.state_covariances[s * n * n + k]));
            for (std::size_t k = 0; k < n; ++k) mean_scale = std::max(mean_scale, std::abs(c.state_means[s * n + k]));
            mean_scale = std::max(mean_scale, std::sqrt(largest));
            for (std::size_t k = 0; k < n; ++k)
                EXPECT_NEAR(got->state_means[s * n + k], c.state_means[s * n + k], 1e-9 * mean_scale)
                    << "state mean " << s << ", " << k;
            for (std::size_t k = 0; k < n * n; ++k)
                EXPECT_NEAR(got->state_covariances[s * n * n + k], c.state_covariances[s * n * n + k], 1e-12 * largest)
                    << "state covariance " << s << ", " << k;
            // Cov(y_s, y_k) is at most √(v_s v_k); it is good to the variances' accuracy on
            // that scale, and its diagonal is the variances themselves.
            for (std::size_t k = 0; k < h; ++k) {
                const double scale = sd * std::sqrt(c.variances[k]);
                EXPECT_NEAR(got->observation_covariance[s * h + k], c.joint[s * h + k], 1e-10 * scale)
                    << "joint (" << s << ", " << k << ")";
                EXPECT_EQ(bits(got->observation_covariance[s * h + k]), bits(got->observation_covariance[k * h + s]));
            }
            EXPECT_EQ(bits(got->observation_covariance[s * h + s]), bits(got->observation_variances[s]))
                << "joint diagonal " << s;
            // The running sum's variance, on the scale of its terms' standard deviations.
            double spread = 0.0;
            for (std::size_t k = 0; k <= s; ++k) spread += std::sqrt(c.variances[k]);
            EXPECT_NEAR(got->cumulative_observation_variances[s], c.cumulative[s], 1e-10 * spread * spread)
                << "cumulative variance " << s;
        }
    }
    EXPECT_EQ(cancelling, 2u);
}

