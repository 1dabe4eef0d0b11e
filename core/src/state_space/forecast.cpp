// Closed-form forecasts of a fixed-parameter state-space model: state and observation
// moments h steps ahead, their joint covariance across the horizon, the moments of the
// running sums, and equal-tailed Gaussian intervals.
#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "base/size_limit.hpp"
#include "base/stop.hpp"
#include "sampler/diagnostics.hpp"
#include "state_space/detail.hpp"
#include "state_space/model.hpp"
#include "state_space/scales.hpp"

namespace vornak::state_space {

namespace {

using Kind = StateSpaceError::Kind;

using detail::all_finite;
using detail::fail;

std::unexpected<StateSpaceError> cannot_allocate(std::string_view label, std::size_t entries) {
    return fail(Kind::InvalidParameter,
                fmt::format("the {} ({} entries) cannot be allocated; reduce the forecast horizon", label, entries));
}

template <class T>
Expected<void> try_reserve(std::vector<T>& v, std::size_t capacity, std::string_view label, std::size_t shown) {
    try {
        v.reserve(capacity);
    } catch (const std::bad_alloc&) {
        return cannot_allocate(label, shown);
    } catch (const std::length_error&) {
        return cannot_allocate(label, shown);
    }
    return {};
}

// The horizon must be representable, and what it materialises (the h × h joint
// covariance, h state covariances of n × n) must stay within the forecasting size limit:
// under overcommit a huge reservation succeeds and filling it would end the process.
Expected<std::uint64_t> check_horizon(std::uint64_t h, std::uint64_t n) {
    using Factors = std::initializer_list<std::uint64_t>;
    const auto product = [](Factors f) { return checked_product(std::span<const std::uint64_t>(f.begin(), f.size())); };
    if (!product({h, h}) || !product({h, n}) || !product({h, n, n}))
        return fail(Kind::InvalidParameter,
                    fmt::format("a forecast of {} steps is too large to represent; reduce the horizon", h));
    if (auto size = AllocationLimitError::check("state-space forecast", {h, h}); !size)
        return std::unexpected(StateSpaceError::from(size.error()));
    if (auto size = AllocationLimitError::check("state-space forecast", {h, n, n}); !size)
        return std::unexpected(StateSpaceError::from(size.error()));
    return h * h;
}

double dot(std::span<const double> x, std::span<const double> y) { return detail::dot(x.data(), y.data(), x.size()); }

}  // namespace

Expected<std::vector<double>> try_with_capacity(std::size_t capacity, std::string_view label) {
    std::vector<double> v;
    if (auto ok = try_reserve(v, capacity, label, capacity); !ok) return std::unexpected(ok.error());
    return v;
}

Expected<IntervalBounds> gaussian_interval(std::span<const double> means, std::span<const double> variances,
                                           double level) {
    if (!(std::isfinite(level) && level > 0.0 && level < 1.0))
        return fail(Kind::InvalidParameter, "level must be finite and strictly between 0 and 1");
    const double z = diagnostics::inverse_normal_cdf(0.5 * level + 0.5);
    const std::size_t count = std::min(means.size(), variances.size());
    IntervalBounds out;
    out.first.resize(count);
    out.second.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double half_width = z * std::sqrt(variances[i]);
        out.first[i] = means[i] - half_width;
        out.second[i] = means[i] + half_width;
    }
    return out;
}

Expected<IntervalBounds> ForecastResult::observation_interval(double level) const {
    return gaussian_interval(observation_means, observation_variances, level);
}

Expected<IntervalBounds> ForecastResult::cumulative_observation_interval(double level) const {
    return gaussian_interval(cumulative_observation_means, cumulative_observation_variances, level);
}

Expected<ForecastResult> LinearGaussianStateSpace::forecast(std::span<const double> observations,
                                                            std::size_t steps) const {
    if (observation_rows)
        return fail(Kind::InvalidParameter, "future observation rows are required for a time-varying design");
    const auto joint_size = check_horizon(steps, dimension);
    if (!joint_size) return std::unexpected(joint_size.error());
    auto joint = try_with_capacity(*joint_size, "forecast joint observation covariance");
    if (!joint) return std::unexpected(joint.error());
    std::vector<std::span<const double>> rows;
    if (auto ok = try_reserve(rows, steps, "forecast observation rows", steps); !ok) return std::unexpected(ok.error());
    rows.assign(steps, std::span<const double>(observation));
    return forecast_into(observations, rows, std::move(*joint));
}

Expected<ForecastResult> LinearGaussianStateSpace::forecast_with_observation_rows(std::span<const double> observations,
                                                                                  RowSpans rows) const {
    const auto joint_size = check_horizon(rows.size(), dimension);
    if (!joint_size) return std::unexpected(joint_size.error());
    auto joint = try_with_capacity(*joint_size, "forecast joint observation covariance");
    if (!joint) return std::unexpected(joint.error());
    return forecast_into(observations, rows, std::move(*joint));
}

Expected<ForecastResult> LinearGaussianStateSpace::forecast_into(std::span<const double> observations, RowSpans rows,
                                                                 std::vector<double> joint) const {
    const std::size_t h = rows.size();
    const std::size_t n = dimension;
    const std::size_t nn = n * n;
    if (auto ok = validate_rows(n, rows, h); !ok) return std::unexpected(ok.error());
    // The factor S of the last state's covariance goes on with the forecast: the
    // observation variances are h + |Sᵀ z|², sums of squares, where h + zᵀ P z cancels. With
    // unit roots seen through a row the data pin down under little noise, zᵀ P z is 1e9 and
    // more times below |z|² max|P|, P's rounding is of its largest entries' size, and that
    // form lost five digits; S's rounding is of √max|P|, and |Sᵀ z| is the variance's own
    // root, so only the square root of that ratio is lost.
    // Its rows stay in the coordinates the recursion scaled them to (see scales.hpp), and
    // go on being rescaled where they leave the range over the horizon.
    std::vector<double> root;
    std::vector<ScaleExponent> exponents(detail::CoordinateScales::kExponentSlots * n, 0);
    std::vector<ScaleExponent> root_exponents;
    auto filtered = filter_keeping_root(observations, root, root_exponents);
    if (!filtered) return std::unexpected(filtered.error());

    std::vector<double> m(initial_mean);
    if (filtered->steps > 0) {
        const auto last_mean = filtered->filtered_mean(filtered->steps - 1);
        m.assign(last_mean.begin(), last_mean.end());
    }

    ForecastResult out;
    out.dimension = n;
    out.steps = h;
    if (auto ok = try_reserve(out.state_means, h * n, "forecast state means", h); !ok) return std::unexpected(ok.error());
    if (auto ok = try_reserve(out.state_covariances, h * nn, "forecast state covariances", h); !ok)
        return std::unexpected(ok.error());
    if (auto ok = try_reserve(out.observation_means, h, "forecast observation means", h); !ok)
        return std::unexpected(ok.error());
    auto variances = try_with_capacity(h, "forecast observation variances");
    if (!variances) return std::unexpected(variances.error());
    out.observation_variances = std::move(*variances);
    // Per step, Cov(x_s, y_s) = P_s z_s = S_s Sᵀ_s z_s, what the joint covariance is formed from.
    auto loadings = try_with_capacity(h * n, "forecast state-observation covariances");
    if (!loadings) return std::unexpected(loadings.error());

    const stop::Flag* flag = stop::current();
    // A large state's step runs for seconds (n = 1,000: three products of n³): it reads the
    // flag between pivots and between rows too.
    const stop::Flag* inner_flag = n >= 64 ? flag : nullptr;
    constexpr std::size_t kRowBlock = 16;
    const auto stopped = [] { return std::unexpected(StateSpaceError::stopped()); };
    FactorScratch scratch;
    scratch.reserve(n, 2 * n);
    std::vector<double> process(nn);
    // The recursion has just factored the same Q; only a request to stop fails here.
    if (!process_root_into(process_covariance, n, scratch, process, flag)) {
        if (stop::requested(flag)) return stopped();
        return fail(Kind::NumericalFailure,
                    "square-root Kalman recursion failed: process covariance is not positive semidefinite");
    }
    std::vector<double> next_m(n), tp(nn + 2), u(n), stack(2 * nn + 2), basis(2 * nn + 2), transposed(nn + 2),
        lanes(2 * n + 4), p(nn), row_scales(n), scaled_mean(n), scaled_model(2 * nn + n), values(nn);
    std::vector<std::size_t> order(n), columns(nn), starts(n + 1);
    auto scaled = detail::CoordinateScales::over(exponents.data(), scaled_model.data(), n);
    std::span<const double> transition_now(transition), process_now(process);
    // The filter's last exponents are in force from the first step on.
    bool remake = !root_exponents.empty();
    if (remake) {
        scaled.active = true;
        std::copy(root_exponents.begin(), root_exponents.end(), scaled.previous);
    }
    for (std::size_t i = 0; i < n; ++i) row_scales[i] = detail::largest_magnitude(root.data() + i * n, n);
    for (std::size_t s = 0; s < h; ++s) {
        if (stop::requested(flag)) return stopped();
        const auto z = rows[s];
        for (std::size_t i = 0; i < n; ++i) scaled_mean[i] = detail::times_power_of_two(m[i], -scaled.previous[i]);
        const bool change = scaled.plan(row_scales.data(), scaled_mean.data(), n, transition.data(), process.data());
        remake = remake || (scaled.vanishing != 0 && !scaled.vanished_hold(row_scales.data(), scaled_mean.data(), n));
        if (change || scaled.mixed || remake) [[unlikely]] {
            scaled.active = true;
            scaled.make(transition.data(), process.data(), nullptr, n, values.data(), columns.data(), starts.data(),
                        row_scales.data(), scaled_mean.data());
            transition_now = std::span<const double>(scaled.transition, nn);
            process_now = std::span<const double>(scaled.process, nn);
            remake = false;
        }
        mat_vec_into(transition, m, n, next_m);
        m.swap(next_m);
        // The factor advances as the recursion's prediction does: [T S | R_Q] has Gram
        // matrix T S Sᵀ Tᵀ + Q, and its row orthogonalisation is the next S. The state
        // covariance is S Sᵀ, each variance a sum of squares, as good entry by entry as
        // T P Tᵀ + Q (the rounding of either is of its largest entries' size); only sums
        // of its entries weighted by z cancel, and the observation variances are
        // h + |Sᵀ z|² instead.
        for (std::size_t lo = 0; lo < n; lo += kRowBlock) {
            if (stop::requested(inner_flag)) return stopped();
            mat_mul_rows_into(transition_now, root, n, tp, lo, std::min(lo + kRowBlock, n));
        }
        for (std::size_t i = 0; i < n; ++i) {
            std::copy_n(tp.data() + i * n, n, stack.data() + i * 2 * n);
            std::copy_n(process_now.data() + i * n, n, stack.data() + i * 2 * n + n);
        }
        const auto rank = detail::orthogonalise(stack.data(), n, 2 * n, scratch.buffers(), root.data(), basis.data(),
                                                order.data(), detail::NoOmittedColumns{}, inner_flag);
        if (!rank && stop::requested(flag)) return stopped();
        std::copy_n(scratch.buffers().scales, n, row_scales.data());
        detail::transpose_square(root.data(), n, transposed.data());
        for (std::size_t lo = 0; lo < n; lo += kRowBlock) {
            if (stop::requested(inner_flag)) return stopped();
            detail::covariance_of_root_rows(root.data(), transposed.data(), n, lanes.data(), p.data(), lo,
                                            std::min(lo + kRowBlock, n));
        }
        const ScaleExponent* e = scaled.active ? scaled.current : nullptr;
        if (e) [[unlikely]]
            detail::unscale_covariance(p.data(), e, n);
        if (!all_finite(m) || !all_finite(p) || !rank)
            return fail(Kind::NumericalFailure,
                        fmt::format("{} at index {} contains a non-finite value", "forecast state", s));
        const double y_hat = dot(m, z);
        // u = Sᵀ z, each entry summed in index order from -0.0; in scaled coordinates
        // S̃ᵀ z̃ with z̃ = z D, the same sums.
        const double* z_now = z.data();
        if (e) [[unlikely]] {
            scaled.observe(z.data(), n);
            z_now = scaled.observation;
        }
        for (std::size_t j = 0; j < n; ++j) {
            double sum = -0.0;
            for (std::size_t i = 0; i < n; ++i) sum += root[i * n + j] * z_now[i];
            u[j] = sum;
        }
        const double v = observation_variance + dot(u, u);
        if (!std::isfinite(y_hat) || !std::isfinite(v) || !(v > 0.0))
            return fail(Kind::NumericalFailure, fmt::format("forecast observation moments at step {} are invalid", s));
        for (std::size_t i = 0; i < n; ++i) {
            const double loading = detail::dot(root.data() + i * n, u.data(), n);
            loadings->push_back(e ? detail::times_power_of_two(loading, e[i]) : loading);
        }
        if (scaled.mixed) [[unlikely]]
            std::copy_n(scaled.current, n, scaled.previous);
        out.state_means.insert(out.state_means.end(), m.begin(), m.end());
        out.state_covariances.insert(out.state_covariances.end(), p.begin(), p.end());
        out.observation_means.push_back(y_hat);
        out.observation_variances.push_back(v);
    }

    // Cov(y_s, y_k) = z_kᵀ T^{k-s} P_s z_s for k > s, from the loadings P_s z_s = S_s Sᵀ_s z_s
    // as the variances are; the diagonal is the variances themselves.
    joint.assign(h * h, 0.0);
    std::vector<double> b(n), next_b(n);
    for (std::size_t s = 0; s < h; ++s) {
        if (stop::requested(flag)) return std::unexpected(StateSpaceError::stopped());
        std::copy_n(loadings->data() + s * n, n, b.begin());
        joint[s * h + s] = out.observation_variances[s];
        for (std::size_t k = s + 1; k < h; ++k) {
            mat_vec_into(transition, b, n, next_b);
            b.swap(next_b);
            const double cov = dot(b, rows[k]);
            if (!std::isfinite(cov))
                return fail(Kind::NumericalFailure, fmt::format("joint forecast covariance at ({}, {}) is not finite", s, k));
            joint[s * h + k] = cov;
            joint[k * h + s] = cov;
        }
    }
    out.observation_covariance = std::move(joint);

    out.cumulative_observation_means.reserve(h);
    out.cumulative_observation_variances.reserve(h);
    double total = 0.0;
    double sum = 0.0;
    for (std::size_t j = 0; j < h; ++j) {
        sum += out.observation_covariance[j * h + j];
        for (std::size_t k = 0; k < j; ++k) sum += 2.0 * out.observation_covariance[k * h + j];
        total += out.observation_means[j];
        if (!std::isfinite(total) || !std::isfinite(sum) || !(sum > 0.0))
            return fail(Kind::NumericalFailure, fmt::format("cumulative forecast moments through step {} are invalid", j));
        out.cumulative_observation_means.push_back(total);
        out.cumulative_observation_variances.push_back(sum);
    }
    return out;
}

}  // namespace vornak::state_space
