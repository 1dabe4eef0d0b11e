// The standard state-space models of the forecasting families (local level, local linear
// trend, stationary AR(1), local level with a dummy seasonal) and the augmentation of a
// model with static regression coefficients. Each checks its own arguments first and
// then hands its matrices to the general constructor, whose checks apply as well.
#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "base/format.hpp"
#include "base/size_limit.hpp"
#include "state_space/detail.hpp"
#include "state_space/model.hpp"

namespace vornak::state_space {

namespace {

using Kind = StateSpaceError::Kind;
using detail::fail;

using detail::finite_positive;
using detail::length_error;

// The two halves of check_seasonal_period; the builder runs them apart, the cheap
// argument checks between them.
Expected<void> check_period_at_least_two(std::uint64_t period) {
    // A period below 2 is refused: the seasonal model's state holds the level and period − 1
    // seasonal coordinates, so a period of 1 would leave no seasonal part.
    if (period < 2) return fail(Kind::InvalidParameter, "seasonal period must be at least 2");
    return {};
}

// Only asks the allocation limit whether a period × period matrix of doubles is allowed, and
// converts its error to a StateSpaceError; nothing is allocated here.
Expected<void> check_seasonal_matrix_size(std::uint64_t period) {
    if (auto size = AllocationLimitError::check("seasonal state-space matrices", {period, period}); !size)
        return std::unexpected(StateSpaceError::from(size.error()));
    return {};
}

}  // namespace

Expected<void> check_seasonal_period(std::uint64_t period) {
    // The size check runs only after the period is known to be at least 2.
    if (auto ok = check_period_at_least_two(period); !ok) return ok;
    return check_seasonal_matrix_size(period);
}

// Returns the sum of the effects when it is too far from zero, else nothing. An empty span sums to
// -0.0 and passes.
std::optional<double> seasonal_sum_violation(std::span<const double> effects) {
    double sum = -0.0;
    double magnitude = -0.0;
    for (const double e : effects) {
        sum += e;
        magnitude += std::abs(e);
    }
    // The tolerance is relative to the sum of magnitudes, with an absolute floor of 1e-10. For {1,
    // -1 + 3e-10} the sum is 3e-10 and the tolerance about 2e-10, so that sum is returned. A NaN
    // sum fails this comparison and passes, so callers check finiteness first.
    if (std::abs(sum) > 1e-10 * std::max(magnitude, 1.0)) return sum;
    return std::nullopt;
}

Expected<LinearGaussianStateSpace> LinearGaussianStateSpace::local_level(double process_variance,
                                                                         double observation_variance,
                                                                         double initial_mean, double initial_variance) {
    // One coordinate following a random walk (T = 1) that is observed directly (Z = 1). All value
    // checks are left to try_new.
    return try_new(1, {1.0}, {1.0}, {process_variance}, {initial_mean}, {initial_variance}, observation_variance);
}

Expected<LinearGaussianStateSpace> LinearGaussianStateSpace::local_linear_trend(
    double level_variance, double trend_variance, double observation_variance, double initial_level,
    double initial_trend, double initial_level_variance, double initial_trend_variance) {
    // T is [[1, 1], [0, 1]] row by row: the level gains the trend at each step, and the trend
    // carries over. Q and the initial covariance are diagonal, so the two noises start
    // uncorrelated.
    return try_new(2, {1.0, 1.0, 0.0, 1.0}, {1.0, 0.0}, {level_variance, 0.0, 0.0, trend_variance},
                   {initial_level, initial_trend}, {initial_level_variance, 0.0, 0.0, initial_trend_variance},
                   observation_variance);
}

Expected<LinearGaussianStateSpace> LinearGaussianStateSpace::stationary_ar1(double coefficient,
                                                                            double process_variance,
                                                                            double observation_variance) {
    // This check must come first: abs(NaN) >= 1 is false, so a NaN coefficient would get past the
    // stationarity test below.
    if (!std::isfinite(coefficient)) return fail(Kind::NonFiniteValue, "AR(1) coefficient must be finite");
    if (std::abs(coefficient) >= 1.0)
        return fail(Kind::InvalidParameter, "AR(1) coefficient must be strictly between -1 and 1 for stationarity");
    if (!finite_positive(process_variance))
        return fail(Kind::InvalidVariance, "process variance must be finite and strictly positive");
    if (!finite_positive(observation_variance))
        return fail(Kind::InvalidVariance, "observation variance must be finite and strictly positive");
    // The stationary variance is q / (1 − φ²); φ = 0.5 and q = 1 give 4/3. A φ close to ±1 can
    // overflow this to infinity, which the next check catches. The initial mean 0 is the process's
    // stationary mean.
    const double stationary = process_variance / (1.0 - coefficient * coefficient);
    if (!finite_positive(stationary))
        return fail(Kind::InvalidVariance, "stationary state variance must be finite and strictly positive");
    return try_new(1, {coefficient}, {1.0}, {process_variance}, {0.0}, {stationary}, observation_variance);
}

Expected<LinearGaussianStateSpace> LinearGaussianStateSpace::seasonal_local_level(
    std::uint64_t period, std::vector<double> effects, double level_variance, double seasonal_variance,
    double observation_variance, double initial_level, double initial_level_variance,
    double initial_seasonal_variance) {
    // The period is checked before the effects are compared against it, and the matrix size only
    // after every cheap argument check.
    if (auto ok = check_period_at_least_two(period); !ok) return std::unexpected(ok.error());
    if (effects.size() != period) return length_error("initial seasonal effects", effects.size(), period);
    if (auto ok = check_finite("initial seasonal effects", effects); !ok) return std::unexpected(ok.error());
    // Finiteness is checked just above, so a NaN effect cannot slip through the zero-sum test.
    if (const auto sum = seasonal_sum_violation(effects))
        return fail(Kind::InvalidParameter,
                    fmt::format("initial seasonal effects must sum to zero; sum is {}", format::decimal(*sum)));
    const std::pair<std::string_view, double> noise[] = {{"level variance", level_variance},
                                                         {"seasonal variance", seasonal_variance}};
    // Noise variances may be zero, which fixes that component; the negated form also rejects NaN.
    for (const auto& [label, v] : noise)
        if (!(std::isfinite(v) && v >= 0.0))
            return fail(Kind::InvalidVariance, fmt::format("{} must be finite and non-negative", label));
    const std::pair<std::string_view, double> initial[] = {{"initial level variance", initial_level_variance},
                                                           {"initial seasonal variance", initial_seasonal_variance}};
    for (const auto& [label, v] : initial)
        if (!finite_positive(v))
            return fail(Kind::InvalidVariance, fmt::format("{} must be finite and strictly positive", label));
    // Nothing of size s² exists before this check.
    if (auto ok = check_seasonal_matrix_size(period); !ok) return std::unexpected(ok.error());

    // The state is [level, γ_t, γ_{t−1}, …], with s coordinates in all.
    const std::size_t s = period;
    std::vector<double> t(s * s, 0.0);
    std::vector<double> q(s * s, 0.0);
    std::vector<double> p0(s * s, 0.0);
    std::vector<double> z(s, 0.0);
    std::vector<double> m0(s, 0.0);
    t[0] = 1.0;
    // Row 1 makes the next seasonal the negative sum of the previous s − 1 values. For s = 4, T is
    // [[1,0,0,0], [0,-1,-1,-1], [0,1,0,0], [0,0,1,0]].
    for (std::size_t j = 1; j < s; ++j) t[s + j] = -1.0;
    // Rows 2 and later shift the seasonal values down by one place.
    for (std::size_t i = 2; i < s; ++i) t[i * s + i - 1] = 1.0;
    // Each observation is the level plus the current seasonal.
    z[0] = z[1] = 1.0;
    q[0] = level_variance;
    // Only the level and the newest seasonal coordinate receive noise.
    q[s + 1] = seasonal_variance;
    m0[0] = initial_level;
    // The effects are stored newest last, and effects[0] is left out. For s = 4, m0 is [level, e3,
    // e2, e1], and one transition gives −(e1 + e2 + e3), which equals e0 because the effects sum
    // to zero.
    for (std::size_t j = 1; j < s; ++j) m0[j] = effects[s - j];
    p0[0] = initial_level_variance;
    for (std::size_t j = 1; j < s; ++j) p0[j * s + j] = initial_seasonal_variance;
    return try_new(period, std::move(t), std::move(z), std::move(q), std::move(m0), std::move(p0),
                   observation_variance);
}

Expected<LinearGaussianStateSpace> LinearGaussianStateSpace::with_static_regression(
    const LinearGaussianStateSpace& model, RowSpans exogenous_rows, std::span<const double> coefficient_mean,
    std::span<const double> coefficient_covariance) {
    // Models whose observation row varies with time are refused; only the constant row is
    // extended.
    if (model.observation_rows)
        return fail(Kind::InvalidParameter,
                    "static regression augmentation requires a constant structural observation row");
    const std::uint64_t k = coefficient_mean.size();
    if (k == 0) return fail(Kind::InvalidDimension, "coefficient prior must not be empty");
    // checked_product guards k × k against overflow before the covariance length is compared.
    const auto kk = checked_product(std::initializer_list<std::uint64_t>{k, k});
    if (!kk) return fail(Kind::InvalidDimension, "too many coefficients");
    if (coefficient_covariance.size() != *kk)
        return length_error("coefficient covariance", coefficient_covariance.size(), *kk);
    // Each exogenous row must hold exactly k features, one for each coefficient.
    for (const auto& row : exogenous_rows)
        if (row.size() != k) return length_error("exog feature count", row.size(), k);

    const std::size_t n = model.dimension;
    // The augmented state is the n original coordinates followed by the k coefficients.
    const std::size_t a = n + k;
    try {
        std::vector<double> t(a * a, 0.0);
        std::vector<double> q(a * a, 0.0);
        std::vector<double> p0(a * a, 0.0);
        // Copies each n × n matrix into the top-left corner, changing the row stride from n to a.
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) {
                t[i * a + j] = model.transition[i * n + j];
                q[i * a + j] = model.process_covariance[i * n + j];
                p0[i * a + j] = model.initial_covariance[i * n + j];
            }
        // The coefficients follow an identity transition with zero process noise, so they stay
        // static. Their prior covariance fills the bottom-right block, and the zero cross blocks
        // make that prior independent of the original state.
        for (std::size_t i = 0; i < k; ++i) {
            t[(n + i) * a + n + i] = 1.0;
            for (std::size_t j = 0; j < k; ++j) p0[(n + i) * a + n + j] = coefficient_covariance[i * k + j];
        }
        std::vector<double> m0(model.initial_mean);
        m0.insert(m0.end(), coefficient_mean.begin(), coefficient_mean.end());
        std::vector<double> z(model.observation);
        // The constant row gets zeros for the coefficients; the per-time rows built below replace
        // it.
        z.resize(a, 0.0);
        auto augmented =
            try_new(a, std::move(t), std::move(z), std::move(q), std::move(m0), std::move(p0), model.observation_variance);
        if (!augmented) return augmented;

        const std::size_t count = exogenous_rows.size();
        std::vector<double> flat(count * a);
        std::vector<std::span<const double>> rows(count);
        // Row r is [model.observation, x_r], so each observation is z·α + x_r·β. For n = 1 and k =
        // 2 this is [1, x0, x1].
        for (std::size_t r = 0; r < count; ++r) {
            double* row = flat.data() + r * a;
            std::copy(model.observation.begin(), model.observation.end(), row);
            std::copy(exogenous_rows[r].begin(), exogenous_rows[r].end(), row + n);
            rows[r] = std::span<const double>(row, a);
        }
        auto out = with_observation_rows(std::move(*augmented), rows);
        // Per-time observation variances are carried over, since try_new received only the
        // constant variance.
        if (out && model.observation_variances) out->observation_variances = model.observation_variances;
        return out;
    } catch (const std::bad_alloc&) {
        return fail(Kind::InvalidParameter, "static regression model is too large to allocate");
    }
}

}  // namespace vornak::state_space
