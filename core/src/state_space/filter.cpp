// The square-root Kalman recursion and the smoother built on its backward conditionals.
// The state covariance is carried as a factor S (P = S Sᵀ) and rebuilt by orthogonalising
// stacked rows, so covariances stay symmetric and positive semidefinite even when the
// process noise is rank-deficient.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "state_space/detail.hpp"
#include "state_space/model.hpp"

namespace vornak::state_space {

namespace {

using Kind = StateSpaceError::Kind;

constexpr double kLogTwoPi = 1.8378770664093453;

using detail::all_finite;
using detail::dot;
using detail::fail;

std::unexpected<StateSpaceError> recursion_failed() {
    return fail(Kind::NumericalFailure, "square-root Kalman recursion failed");
}

std::unexpected<StateSpaceError> non_finite_at(std::string_view what, std::size_t t) {
    return fail(Kind::NumericalFailure, fmt::format("{} at index {} contains a non-finite value", what, t));
}

void fit(std::vector<double>& v, std::size_t n) { v.resize(n); }

// Every entry of L Lᵀ is finite. When the largest |L_ij| is small enough that no sum
// of 2n products can overflow, that follows from L being finite and the product need
// not be formed; otherwise it is formed and examined.
bool root_covariance_finite(std::span<const double> l, std::size_t n, std::size_t cols, std::span<double> buffer) {
    double largest = 0.0;
    for (const double x : l) {
        if (!std::isfinite(x)) return false;
        largest = std::max(largest, std::abs(x));
    }
    if (largest * largest * static_cast<double>(cols) <= std::numeric_limits<double>::max()) return true;
    root_covariance_into(l, n, cols, buffer);
    return all_finite(buffer.subspan(0, n * n));
}

}  // namespace

void PassWorkspace::reserve(std::size_t n) {
    scratch.reserve(n, 3 * n);
    for (auto* v : {&process_root, &root, &predicted_root, &product, &projection, &covariance})
        if (v->size() < n * n) v->resize(n * n);
    for (auto* v : {&stack, &basis})
        if (v->size() < 3 * n * n) v->resize(3 * n * n);
    if (order.size() < n) order.resize(n);
    if (row_sum.size() < 3 * n) row_sum.resize(3 * n);
    if (vector_u.size() < n) vector_u.resize(n);
    if (gain.size() < n) gain.resize(n);
}

Expected<SquareRootPass> LinearGaussianStateSpace::square_root_pass(std::span<const double> observations,
                                                                    PassMode mode) const {
    PassWorkspace ws;
    SquareRootPass out;
    if (auto ok = square_root_pass_into(observations, mode, ws, out); !ok) return std::unexpected(ok.error());
    return out;
}

Expected<void> LinearGaussianStateSpace::square_root_pass_into(std::span<const double> observations, PassMode mode,
                                                               PassWorkspace& ws, SquareRootPass& out) const {
    const std::size_t n = dimension;
    const std::size_t nn = n * n;
    const std::size_t steps = observations.size();
    // Per-time rows and variances are read at every step; a caller that skipped the
    // series check must not read past them.
    if (observation_rows && observation_rows->count != steps)
        return fail(Kind::InvalidDimension, fmt::format("observation row count has {} entries; expected {}",
                                                        observation_rows->count, steps));
    if (observation_variances && observation_variances->size() != steps)
        return fail(Kind::InvalidDimension, fmt::format("observation variance count has {} entries; expected {}",
                                                        observation_variances->size(), steps));

    ws.reserve(n);
    const bool backward = mode != PassMode::Filter;
    const bool covariances = mode != PassMode::Sample;
    out.dimension = n;
    out.steps = steps;
    out.log_likelihood = 0.0;
    fit(out.gains, backward ? steps * nn : 0);
    fit(out.conditional_roots, backward ? steps * 2 * nn : 0);
    fit(out.final_root, nn);
    fit(out.filtered_means, (steps + 1) * n);
    fit(out.predicted_means, steps * n);
    fit(out.predicted_covariances, covariances ? steps * nn : 0);
    fit(out.filtered_covariances, covariances ? steps * nn : 0);

    std::span<double> s(ws.root.data(), nn);
    std::span<double> s_hat(ws.predicted_root.data(), nn);
    std::span<const double> rq(ws.process_root.data(), nn);
    std::fill(s.begin(), s.end(), 0.0);
    if (!forecast_common::cholesky_into(initial_covariance, n, s)) return recursion_failed();
    if (!process_root_into(process_covariance, n, ws.scratch, ws.process_root)) return recursion_failed();
    const auto eye = [&](std::size_t k) { return (k / n == k % n) ? 1.0 : 0.0; };
    bool is_static = true;
    for (std::size_t k = 0; k < nn && is_static; ++k)
        is_static = transition[k] == eye(k) && process_covariance[k] == 0.0;

    std::copy(initial_mean.begin(), initial_mean.end(), out.filtered_means.begin());
    const std::size_t two_n = 2 * n;
    for (std::size_t t = 0; t < steps; ++t) {
        const double* a = out.filtered_means.data() + t * n;
        std::span<double> p(out.predicted_means.data() + t * n, n);
        std::span<double> a_next(out.filtered_means.data() + (t + 1) * n, n);

        // Prediction: [T S | R_Q] has Gram matrix T S Sᵀ Tᵀ + Q.
        mat_vec_into(transition, std::span<const double>(a, n), n, p);
        mat_mul_into(transition, s, n, ws.product);
        double* m = ws.stack.data();
        for (std::size_t i = 0; i < n; ++i) {
            std::copy_n(ws.product.data() + i * n, n, m + i * two_n);
            std::copy_n(rq.data() + i * n, n, m + i * two_n + n);
        }
        const auto rank = orthogonal_rows_into(std::span<const double>(m, n * two_n), n, two_n, ws.scratch, s_hat,
                                               std::span<double>(ws.basis.data(), n * two_n), ws.order);
        if (!rank) return recursion_failed();
        const std::size_t r = *rank;
        const double* b = ws.basis.data();

        if (backward) {
            std::span<double> j_gain(out.gains.data() + t * nn, nn);
            std::span<double> l_root(out.conditional_roots.data() + t * 2 * nn, 2 * nn);
            if (is_static) {
                std::fill(j_gain.begin(), j_gain.end(), 0.0);
                for (std::size_t i = 0; i < n; ++i) j_gain[i * n + i] = 1.0;
                std::fill(l_root.begin(), l_root.end(), 0.0);
            } else {
                // G_ik = Σ_j S_ij B_kj over the columns of B that belong to T S.
                double* g = ws.projection.data();
                for (std::size_t i = 0; i < n; ++i)
                    for (std::size_t k = 0; k < r; ++k) g[i * n + k] = dot(s.data() + i * n, b + k * two_n, n);
                // L = [S | 0] - G B: the covariance of x_t left once x_{t+1} is known.
                double* acc = ws.row_sum.data();
                for (std::size_t i = 0; i < n; ++i) {
                    std::fill_n(acc, two_n, -0.0);
                    for (std::size_t k = 0; k < r; ++k) {
                        const double gik = g[i * n + k];
                        const double* bk = b + k * two_n;
                        for (std::size_t jj = 0; jj < two_n; ++jj) acc[jj] += gik * bk[jj];
                    }
                    double* li = l_root.data() + i * two_n;
                    for (std::size_t jj = 0; jj < n; ++jj) li[jj] = s[i * n + jj] - acc[jj];
                    for (std::size_t jj = n; jj < two_n; ++jj) li[jj] = 0.0 - acc[jj];
                }
                // J Ŝ_r = G by back-substitution over the pivots; directions that got no
                // predicted variance keep a zero gain.
                std::fill(j_gain.begin(), j_gain.end(), 0.0);
                for (std::size_t i = 0; i < n; ++i) {
                    double* ji = j_gain.data() + i * n;
                    for (std::size_t k = r; k-- > 0;) {
                        double sum = -0.0;
                        for (std::size_t mm = k + 1; mm < r; ++mm) sum += s_hat[ws.order[mm] * n + k] * ji[ws.order[mm]];
                        ji[ws.order[k]] = (g[i * n + k] - sum) / s_hat[ws.order[k] * n + k];
                    }
                }
            }
            if (!all_finite(j_gain) || !root_covariance_finite(l_root, n, two_n, ws.covariance))
                return non_finite_at("backward conditional", t);
        }

        std::copy(s_hat.begin(), s_hat.end(), s.begin());
        if (covariances) root_covariance_into(s, n, n, std::span<double>(out.predicted_covariances.data() + t * nn, nn));

        const double y = observations[t];
        if (std::isnan(y)) {
            std::copy(p.begin(), p.end(), a_next.begin());
        } else {
            const auto z = observation_row_at(t);
            const double h = observation_variance_at(t);
            double* u = ws.vector_u.data();
            double* k_gain = ws.gain.data();
            for (std::size_t i = 0; i < n; ++i) {
                double ui = -0.0;
                for (std::size_t jj = 0; jj < n; ++jj) ui += z[jj] * s[jj * n + i];
                u[i] = ui;
            }
            const double f = h + dot(u, u, n);  // innovation variance, at least h > 0
            for (std::size_t i = 0; i < n; ++i) k_gain[i] = dot(s.data() + i * n, u, n) / f;
            const double y_hat = dot(z.data(), p.data(), n);
            const double v = y - y_hat;
            for (std::size_t i = 0; i < n; ++i) a_next[i] = p[i] + v * k_gain[i];

            // [S - k uᵀ | √h k] has Gram matrix P̂ - P̂ z zᵀ P̂ / F.
            const std::size_t cols = n + 1;
            const double root_h = std::sqrt(h);
            for (std::size_t i = 0; i < n; ++i) {
                double* row = m + i * cols;
                for (std::size_t jj = 0; jj < n; ++jj) row[jj] = s[i * n + jj] - k_gain[i] * u[jj];
                row[n] = root_h * k_gain[i];
            }
            if (!orthogonal_rows_into(std::span<const double>(m, n * cols), n, cols, ws.scratch, s,
                                      std::span<double>(ws.basis.data(), n * cols), ws.order))
                return recursion_failed();
            const double standardized = v / std::sqrt(f);
            out.log_likelihood += -0.5 * (std::log(f) + kLogTwoPi + standardized * standardized);
        }

        if (!all_finite(p) || !all_finite(a_next))
            return fail(Kind::NumericalFailure,
                        fmt::format("filtered state mean at index {} contains a non-finite value", t));
        if (covariances) root_covariance_into(s, n, n, std::span<double>(out.filtered_covariances.data() + t * nn, nn));
    }
    std::copy(s.begin(), s.end(), out.final_root.begin());
    return {};
}

Expected<KalmanFilterResult> SquareRootPass::take_filter_result(SquareRootPass&& pass) {
    if (!std::isfinite(pass.log_likelihood))
        return fail(Kind::NumericalFailure, "total log likelihood is not finite");
    const std::size_t n = pass.dimension;
    const std::size_t nn = n * n;
    KalmanFilterResult out;
    out.dimension = n;
    out.steps = pass.steps;
    out.log_likelihood = pass.log_likelihood;
    out.predicted_means = std::move(pass.predicted_means);
    out.predicted_covariances = std::move(pass.predicted_covariances);
    out.filtered_means = std::move(pass.filtered_means);
    out.filtered_means.erase(out.filtered_means.begin(),
                             out.filtered_means.begin() + static_cast<std::ptrdiff_t>(std::min(n, out.filtered_means.size())));
    out.filtered_covariances = std::move(pass.filtered_covariances);

    const auto check = [&](const std::vector<double>& means, const std::vector<double>& covs,
                           std::string_view what) -> Expected<void> {
        const std::size_t count = std::min(n == 0 ? 0 : means.size() / n, nn == 0 ? 0 : covs.size() / nn);
        for (std::size_t t = 0; t < count; ++t) {
            if (!all_finite(std::span<const double>(means.data() + t * n, n)) ||
                !all_finite(std::span<const double>(covs.data() + t * nn, nn)))
                return non_finite_at(what, t);
        }
        return {};
    };
    if (auto ok = check(out.predicted_means, out.predicted_covariances, "predicted state"); !ok)
        return std::unexpected(ok.error());
    if (auto ok = check(out.filtered_means, out.filtered_covariances, "filtered state"); !ok)
        return std::unexpected(ok.error());
    return out;
}

Expected<KalmanFilterResult> LinearGaussianStateSpace::filter(std::span<const double> observations) const {
    if (auto ok = validate_series(observations); !ok) return std::unexpected(ok.error());
    // The predicted and filtered covariance lists: 2·N·n² values.
    if (auto size = AllocationLimitError::check("state-space filter", {2, observations.size(), dimension, dimension});
        !size)
        return std::unexpected(StateSpaceError::from(size.error()));
    auto pass = square_root_pass(observations, PassMode::Filter);
    if (!pass) return std::unexpected(pass.error());
    return SquareRootPass::take_filter_result(std::move(*pass));
}

Expected<KalmanSmootherResult> LinearGaussianStateSpace::smooth(std::span<const double> observations) const {
    if (auto ok = validate_series(observations); !ok) return std::unexpected(ok.error());
    // Two covariance lists, the backward conditionals (three n × n blocks per step) and
    // the smoothed covariances: 6·N·n² values.
    if (auto size = AllocationLimitError::check("state-space smoother", {6, observations.size(), dimension, dimension});
        !size)
        return std::unexpected(StateSpaceError::from(size.error()));
    PassWorkspace ws;
    SquareRootPass pass;
    if (auto ok = square_root_pass_into(observations, PassMode::Smooth, ws, pass); !ok)
        return std::unexpected(ok.error());
    std::vector<double> gains = std::move(pass.gains);
    std::vector<double> roots = std::move(pass.conditional_roots);
    std::vector<double> final_root = std::move(pass.final_root);
    auto filtered = SquareRootPass::take_filter_result(std::move(pass));
    if (!filtered) return std::unexpected(filtered.error());

    KalmanSmootherResult out;
    const std::size_t n = dimension;
    const std::size_t nn = n * n;
    const std::size_t steps = observations.size();
    out.smoothed_means = filtered->filtered_means;
    out.smoothed_covariances = filtered->filtered_covariances;
    out.filter_result = std::move(*filtered);
    if (steps == 0) return out;

    std::span<double> s_s(ws.root.data(), nn);
    std::copy(final_root.begin(), final_root.end(), s_s.begin());
    root_covariance_into(s_s, n, n, std::span<double>(out.smoothed_covariances.data() + (steps - 1) * nn, nn));
    const std::size_t three_n = 3 * n;
    double* diff = ws.vector_u.data();
    double* shift = ws.gain.data();
    for (std::size_t t = steps - 1; t >= 1; --t) {
        const std::span<const double> j_gain(gains.data() + t * nn, nn);
        const double* l_root = roots.data() + t * 2 * nn;
        const double* later = out.smoothed_means.data() + t * n;
        const double* predicted = out.filter_result.predicted_means.data() + t * n;
        for (std::size_t i = 0; i < n; ++i) diff[i] = later[i] - predicted[i];
        mat_vec_into(j_gain, std::span<const double>(diff, n), n, std::span<double>(shift, n));
        double* earlier = out.smoothed_means.data() + (t - 1) * n;
        for (std::size_t i = 0; i < n; ++i) earlier[i] += shift[i];

        // [L | J S_s] has Gram matrix L Lᵀ + J S_s S_sᵀ Jᵀ, the smoothed covariance of x_t.
        mat_mul_into(j_gain, s_s, n, ws.product);
        double* k = ws.stack.data();
        for (std::size_t i = 0; i < n; ++i) {
            std::copy_n(l_root + i * 2 * n, 2 * n, k + i * three_n);
            std::copy_n(ws.product.data() + i * n, n, k + i * three_n + 2 * n);
        }
        if (!orthogonal_rows_into(std::span<const double>(k, n * three_n), n, three_n, ws.scratch, s_s,
                                  std::span<double>(ws.basis.data(), n * three_n), ws.order))
            return fail(Kind::NumericalFailure, "smoothed covariance root failed");
        std::span<double> cov(out.smoothed_covariances.data() + (t - 1) * nn, nn);
        root_covariance_into(s_s, n, n, cov);
        if (!all_finite(std::span<const double>(earlier, n)) || !all_finite(cov))
            return non_finite_at("smoothed state", t - 1);
    }
    return out;
}

}  // namespace vornak::state_space
