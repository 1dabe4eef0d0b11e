// Dense square-root kernels of the state-space engine (see the header for the contract).
#include "state_space/kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "forecast/common.hpp"
#include "state_space/detail.hpp"

namespace vornak::state_space {

namespace {

bool total_order_at_least(double a, double b) {
    return forecast_common::total_order_key(a) >= forecast_common::total_order_key(b);
}

void erase_at(std::vector<std::size_t>& list, std::size_t& len, std::size_t at) {
    for (std::size_t i = at + 1; i < len; ++i) list[i - 1] = list[i];
    --len;
}

void grow(std::vector<double>& v, std::size_t n) {
    if (v.size() < n) v.resize(n);
}

// The remainder at the pivots' stop holds the rounding of the eliminations and what Q
// itself has below it, of either sign. Its positive eigen-directions are kept as further
// columns of the factor: a process covariance rounded off a lower rank (or given at scales
// far apart) keeps a variance there that the observations can resolve once its
// coordinates dwarf the noise, and dropping it left the rank-deficient systems at scales
// from 1e-10 to 1e10 off by up to 5e-2 of their standard deviations where keeping it
// comes within their own conditioning. Cyclic Jacobi rotations, whose eigenvectors are
// orthonormal to rounding whatever the spread of the eigenvalues; a rotation needs a
// non-zero entry to pair two coordinates, so one whose remaining row is zero (a
// coordinate without noise) is never rotated and stays without noise exactly. A sweep
// over a large dense remainder takes as long as the eliminations, so the flag is read
// between sweeps; false when it asks to stop.
bool keep_positive_remainder(const double* w, std::size_t n, const double* scales,
                             const std::vector<std::size_t>& remaining, std::size_t m, std::size_t first_column,
                             std::vector<double>& block, std::span<double> r, const stop::Flag* flag) {
    if (m == 0) return true;
    // `block` holds 2·n·n entries (see FactorScratch::reserve), and m ≤ n.
    double* a = block.data();
    double* v = a + m * m;
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < m; ++j) {
            a[i * m + j] = w[remaining[i] * n + remaining[j]];
            v[i * m + j] = i == j ? 1.0 : 0.0;
        }
    for (int sweep = 0; sweep < 64; ++sweep) {
        if (stop::requested(flag)) return false;
        bool rotated = false;
        for (std::size_t p = 0; p < m; ++p)
            for (std::size_t q = p + 1; q < m; ++q) {
                const double apq = a[p * m + q];
                if (apq == 0.0) continue;
                const double app = a[p * m + p];
                const double aqq = a[q * m + q];
                // Below the rounding of both diagonals a rotation would change nothing.
                if (std::abs(apq) <= 0x1p-53 * std::sqrt(std::abs(app) * std::abs(aqq))) {
                    a[p * m + q] = a[q * m + p] = 0.0;
                    continue;
                }
                const double theta = (aqq - app) / (2.0 * apq);
                const double t = std::abs(theta) > 0x1p500
                                     ? 0.5 / theta
                                     : std::copysign(1.0, theta) / (std::abs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0);
                const double sn = t * c;
                for (std::size_t i = 0; i < m; ++i) {
                    if (i == p || i == q) continue;
                    const double aip = a[i * m + p];
                    const double aiq = a[i * m + q];
                    a[i * m + p] = a[p * m + i] = c * aip - sn * aiq;
                    a[i * m + q] = a[q * m + i] = sn * aip + c * aiq;
                }
                a[p * m + p] = app - t * apq;
                a[q * m + q] = aqq + t * apq;
                a[p * m + q] = a[q * m + p] = 0.0;
                for (std::size_t i = 0; i < m; ++i) {
                    const double vip = v[i * m + p];
                    const double viq = v[i * m + q];
                    v[i * m + p] = c * vip - sn * viq;
                    v[i * m + q] = sn * vip + c * viq;
                }
                rotated = true;
            }
        if (!rotated) break;
    }
    std::size_t column = first_column;
    for (std::size_t j = 0; j < m; ++j) {
        const double lambda = a[j * m + j];
        if (!(lambda > 0.0)) continue;
        const double root = std::sqrt(lambda);
        for (std::size_t i = 0; i < m; ++i) r[remaining[i] * n + column] = v[i * m + j] * root * scales[remaining[i]];
        ++column;
    }
    return true;
}

}  // namespace

void FactorScratch::reserve(std::size_t rows, std::size_t cols) {
    const std::size_t ld = detail::lane_stride(rows);
    grow(work, ld * std::max(rows, cols));
    grow(scales, ld);
    grow(sums, 4 * ld);
    // A process covariance's remainder and its eigenvectors, at most rows × rows each.
    grow(remainder, 2 * rows * rows);
    if (positions.size() < ld) positions.resize(ld);
}

detail::OrthogonalBuffers FactorScratch::buffers() {
    return {work.data(), scales.data(), positions.data(), sums.data()};
}

void mat_vec_into(std::span<const double> a, std::span<const double> x, std::size_t n, std::span<double> y) {
    const std::size_t len = std::min(n, x.size());
    for (std::size_t i = 0; i < n; ++i) y[i] = detail::dot(a.data() + i * n, x.data(), len);
}

std::vector<double> mat_vec(std::span<const double> a, std::span<const double> x, std::size_t n) {
    std::vector<double> y(n);
    mat_vec_into(a, x, n, y);
    return y;
}

void root_covariance_into(std::span<const double> r, std::size_t rows, std::size_t cols, std::span<double> p) {
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t k = 0; k <= i; ++k) {
            const double s = detail::dot(r.data() + i * cols, r.data() + k * cols, cols);
            p[i * rows + k] = s;
            p[k * rows + i] = s;
        }
    }
}

std::vector<double> root_covariance(std::span<const double> r, std::size_t rows, std::size_t cols) {
    std::vector<double> p(rows * rows);
    root_covariance_into(r, rows, cols, p);
    return p;
}

std::optional<std::size_t> orthogonal_rows_into(std::span<const double> m, std::size_t rows, std::size_t cols,
                                                FactorScratch& scratch, std::span<double> r, std::span<double> b,
                                                std::span<std::size_t> order) {
    scratch.reserve(rows, cols);
    return detail::orthogonalise(m.data(), rows, cols, scratch.buffers(), r.data(), b.data(), order.data());
}

std::optional<OrthogonalRows> orthogonal_rows(std::span<const double> m, std::size_t rows, std::size_t cols) {
    FactorScratch scratch;
    OrthogonalRows out{std::vector<double>(rows * rows), std::vector<double>(rows * cols),
                       std::vector<std::size_t>(rows)};
    const auto rank = orthogonal_rows_into(m, rows, cols, scratch, out.factor, out.basis, out.order);
    if (!rank) return std::nullopt;
    out.order.resize(*rank);
    return out;
}

bool process_root_into(std::span<const double> q, std::size_t n, FactorScratch& scratch, std::span<double> r,
                       const stop::Flag* flag) {
    scratch.reserve(n, n);
    double* w = scratch.work.data();
    double* s = scratch.scales.data();

    // A negative variance, or a zero one whose coordinate still covaries with another, is
    // not rounding at any scale: no semidefinite matrix has it.
    for (std::size_t i = 0; i < n; ++i) {
        const double qii = q[i * n + i];
        if (qii < 0.0) return false;
        if (qii == 0.0)
            for (std::size_t j = 0; j < n; ++j)
                if (q[i * n + j] != 0.0 || q[j * n + i] != 0.0) return false;
    }

    // Power-of-two scales make the scaling exact while bringing the diagonal near 1.
    for (std::size_t i = 0; i < n; ++i) {
        const double qii = q[i * n + i];
        s[i] = qii > 0.0 ? std::ldexp(1.0, std::ilogb(std::sqrt(qii))) : 1.0;
    }
    // Every entry must stay a number through the scaling and the eliminations: an
    // off-diagonal some 1e154 times its diagonals' scales overflows a product, inf − inf
    // is NaN, and a NaN is neither a pivot at the tolerance nor a remainder above it. No
    // semidefinite matrix gets there: its scaled entries stay below 4 in magnitude. An
    // infinite entry reaches the diagonal of its row at the next elimination that reads it
    // (x² beside x·y), so the pivots and the remainder, read as numbers, see it.
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) w[i * n + j] = q[i * n + j] / s[i] / s[j];

    auto& remaining = scratch.positions;
    std::size_t n_remaining = n;
    for (std::size_t i = 0; i < n; ++i) remaining[i] = i;
    std::fill_n(r.data(), n * n, 0.0);
    const double tolerance = static_cast<double>(n) * 0x1p-44;

    for (std::size_t k = 0; n_remaining > 0; ++k) {
        if (stop::requested(flag)) return false;
        std::size_t pivot_at = 0;
        for (std::size_t at = 1; at < n_remaining; ++at)
            if (total_order_at_least(w[remaining[at] * n + remaining[at]],
                                     w[remaining[pivot_at] * n + remaining[pivot_at]]))
                pivot_at = at;
        const std::size_t p = remaining[pivot_at];
        const double d = w[p * n + p];
        if (!std::isfinite(d)) return false;

        // Once the largest variance left is at the rounding of the eliminations (each
        // coordinate's own variance scaled to about 1), what is left counts as zero. A
        // semidefinite matrix of lower rank, σ² R Rᵀ or G Gᵀ, leaves remainders of either
        // sign there, at most about 2⁻⁵⁰·n over random forms of sizes 2 to 12 with variances
        // from 1e-20 to 1e20; dividing by a positive one made a column of noise and then a
        // negative remainder far beyond it, which refused 8 of 20,000 random ARMA forms.
        if (d <= tolerance) {
            // What is left must be rounding noise.
            for (std::size_t ai = 0; ai < n_remaining; ++ai)
                for (std::size_t bi = 0; bi < n_remaining; ++bi)
                    if (!(std::abs(w[remaining[ai] * n + remaining[bi]]) <= tolerance)) return false;
            return keep_positive_remainder(w, n, s, remaining, n_remaining, k, scratch.remainder, r, flag);
        }

        const double root_d = std::sqrt(d);
        for (std::size_t at = 0; at < n_remaining; ++at) {
            const std::size_t a = remaining[at];
            r[a * n + k] = w[a * n + p] / root_d * s[a];
        }
        erase_at(remaining, n_remaining, pivot_at);

        // W_ab - x·y/d with the rounding error of x·y put back by the fused multiply-adds:
        // the Schur complement of nearly dependent coordinates keeps its leading digits.
        for (std::size_t ai = 0; ai < n_remaining; ++ai) {
            const std::size_t a = remaining[ai];
            const double x = w[a * n + p];
            for (std::size_t bi = 0; bi < n_remaining; ++bi) {
                const std::size_t bb = remaining[bi];
                const double y = w[bb * n + p];
                const double xy = x * y;
                double& wab = w[a * n + bb];
                wab = (std::fma(wab, d, -xy) + std::fma(-x, y, xy)) / d;
            }
        }
    }
    return true;
}

std::optional<std::vector<double>> process_root(std::span<const double> q, std::size_t n) {
    FactorScratch scratch;
    std::vector<double> r(n * n);
    if (!process_root_into(q, n, scratch, r)) return std::nullopt;
    return r;
}

bool positive_semidefinite_factor_into(std::span<const double> a, std::size_t n, FactorScratch& scratch,
                                       std::span<double> f) {
    scratch.reserve(n, n);
    double* c = scratch.work.data();
    double* d = scratch.scales.data();
    const double bound = 1.0 + static_cast<double>(n) * 0x1p-46;

    for (std::size_t i = 0; i < n; ++i) {
        const double aii = a[i * n + i];
        if (!std::isfinite(aii) || aii < 0.0) return false;
        d[i] = std::sqrt(aii);
    }
    // The correlation matrix from the lower triangle: unit diagonal scales keep the
    // factorisation's tolerances meaningful whatever the variances' magnitudes.
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j <= i; ++j) {
            const double aij = a[i * n + j];
            if (!std::isfinite(aij)) return false;
            double cij = 0.0;
            if (d[i] == 0.0 || d[j] == 0.0) {
                if (aij != 0.0) return false;
            } else if (i == j) {
                cij = 1.0;
            } else {
                cij = aij / std::max(d[i], d[j]) / std::min(d[i], d[j]);
            }
            if (!std::isfinite(cij) || std::abs(cij) > bound) return false;
            c[i * n + j] = cij;
            c[j * n + i] = cij;
        }
    }

    std::fill_n(f.data(), n * n, 0.0);
    if (forecast_common::cholesky_into(std::span<const double>(c, n * n), n, f)) {
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) f[i * n + j] *= d[i];
        return true;
    }

    // Singular but semidefinite: pivoted outer products, stopping once what remains is
    // rounding noise.
    std::fill_n(f.data(), n * n, 0.0);
    auto& perm = scratch.positions;
    for (std::size_t i = 0; i < n; ++i) perm[i] = i;
    const double tolerance = static_cast<double>(n) * 0x1p-46;
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t best = k;
        for (std::size_t j = k + 1; j < n; ++j)
            if (total_order_at_least(c[perm[j] * n + perm[j]], c[perm[best] * n + perm[best]])) best = j;
        std::swap(perm[k], perm[best]);
        const std::size_t p = perm[k];
        const double pivot = c[p * n + p];
        if (pivot <= tolerance) {
            for (std::size_t ai = k; ai < n; ++ai)
                for (std::size_t bi = k; bi < n; ++bi)
                    if (!(std::abs(c[perm[ai] * n + perm[bi]]) <= tolerance)) return false;
            break;
        }
        const double root = std::sqrt(pivot);
        for (std::size_t i = k; i < n; ++i) f[perm[i] * n + k] = c[perm[i] * n + p] / root;
        for (std::size_t ai = k + 1; ai < n; ++ai) {
            const std::size_t ra = perm[ai];
            for (std::size_t bi = k + 1; bi < n; ++bi) {
                const std::size_t rb = perm[bi];
                c[ra * n + rb] -= f[ra * n + k] * f[rb * n + k];
            }
        }
    }
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) f[i * n + j] *= d[i];
    return true;
}

std::optional<std::vector<double>> positive_semidefinite_factor(std::span<const double> a, std::size_t n) {
    FactorScratch scratch;
    std::vector<double> f(n * n);
    if (!positive_semidefinite_factor_into(a, n, scratch, f)) return std::nullopt;
    return f;
}

}  // namespace vornak::state_space
