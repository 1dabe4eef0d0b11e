#include "state_space/backward.hpp"

#include <atomic>
#include <limits>

#include "base/inline.hpp"

namespace vornak::state_space::detail {

namespace {
std::atomic<bool> finest_always{false};
}  // namespace

bool finest_list_always() { return finest_always.load(std::memory_order_relaxed); }
void set_finest_list_always(bool on) { finest_always.store(on, std::memory_order_relaxed); }

bool root_covariance_finite(std::span<const double> l, std::size_t n, std::size_t cols, std::span<double> buffer) {
    if (!all_finite_pairs(l.data(), l.size())) return false;
    const double largest = largest_magnitude(l.data(), l.size());
    if (largest * largest * static_cast<double>(cols) <= std::numeric_limits<double>::max()) return true;
    root_covariance_into(l, n, cols, buffer);
    return all_finite(buffer.subspan(0, n * n));
}

namespace {

// row ← row − (row·q) q, twice (the second pass takes what the first left of q's
// direction), over c entries; what was taken. The row and q never overlap: said so, the
// loops keep their registers whatever the function around them holds.
VORNAK_FORCE_INLINE inline double project_out(double* __restrict row, const double* __restrict q, std::size_t c) {
    const double c1 = dot(row, q, c);
    for (std::size_t j = 0; j < c; ++j) row[j] -= c1 * q[j];
    const double c2 = dot(row, q, c);
    for (std::size_t j = 0; j < c; ++j) row[j] -= c2 * q[j];
    return c1 + c2;
}

}  // namespace

bool augmented_backward(std::size_t n, const double* __restrict s, const Augmented& aug, double* __restrict j_gain,
                        double* __restrict l_root) {
    const std::size_t c = 2 * n;
    double* __restrict w = aug.values;                // 2n × 2n
    double* __restrict scale = w + 4 * n * n;         // 2n
    double* __restrict factor = scale + 2 * n;        // n × n: this deflation's Ŝ, by row and pivot
    double* __restrict coefficient = factor + n * n;  // n × n: G
    double* __restrict q = coefficient + n * n;       // 2n
    std::size_t* __restrict remaining = aug.indices;
    std::size_t* __restrict order = aug.indices + n;
    const double* tr = aug.transition;
    for (std::size_t i = 0; i < n; ++i) {
        if (stop::requested(aug.flag)) return false;
        double* top = w + i * c;
        double* bottom = w + (n + i) * c;
        for (std::size_t j = 0; j < n; ++j) {
            // T S as the recursion forms it: from +0.0 in index order.
            double sum = 0.0;
            for (std::size_t e = 0; e < n; ++e) sum += tr[i * n + e] * s[e * n + j];
            top[j] = sum;
            top[n + j] = aug.process_root[i * n + j];
            bottom[j] = s[i * n + j];
            bottom[n + j] = 0.0;
        }
    }
    if (!all_finite(std::span<const double>(w, 2 * n * c))) return false;
    // A coordinate of x_t that the transition copies into coordinate j of x_{t+1} without
    // noise (a slope, a lag) has a lower row equal to upper row j: once row j is pivoted
    // on, it is that coordinate of x_{t+1}, exactly, where the deflation would leave it
    // the rounding of rows that a diffuse start makes 1e8 times larger than what they
    // resolve. (While row j is not pivoted on, the other coordinates are not conditioned
    // on it either, and the deflation's rows are the consistent ones.)
    // In scaled coordinates the two rows are equal once brought to one scale: the lower
    // row's exponent is x_t's, the upper one's x_{t+1}'s.
    std::size_t* __restrict copied = order + n;  // per lower row: the upper row it equals, or n
    const auto same_state = [&](const double* bottom, std::size_t i, const double* top, std::size_t j) {
        if (!aug.lower) return std::equal(bottom, bottom + c, top);
        const ScaleExponent shift = aug.lower[i] - aug.upper[j];
        for (std::size_t k = 0; k < c; ++k)
            if (times_power_of_two(bottom[k], shift) != top[k]) return false;
        return true;
    };
    for (std::size_t i = 0; i < n; ++i) {
        const double* bottom = w + (n + i) * c;
        copied[i] = n;
        const bool zero = std::all_of(bottom, bottom + c, [](double v) { return v == 0.0; });
        for (std::size_t j = 0; j < n && copied[i] == n && !zero; ++j)
            if (same_state(bottom, i, w + j * c, j)) copied[i] = j;
    }
    for (std::size_t i = 0; i < 2 * n; ++i) {
        double* row = w + i * c;
        scale[i] = 0.0;
        for (std::size_t j = 0; j < c; ++j) scale[i] = std::max(scale[i], std::abs(row[j]));
        const double d = scale[i] > 0.0 ? scale[i] : 1.0;
        for (std::size_t j = 0; j < c; ++j) row[j] /= d;
    }
    const auto project = [&](std::size_t row_index) { return project_out(w + row_index * c, q, c) * scale[row_index]; };
    const double threshold = static_cast<double>(n + c) * detail::kRankCutoffUnit;
    // ŝ² ≤ ε·row·σ with ŝ = norm·row: norm²·row ≤ ε·σ.
    const double balance = 0x1p-52 * aug.noise;
    for (std::size_t i = 0; i < n; ++i) remaining[i] = i;
    std::size_t left = n;
    std::size_t rank = 0;
    for (; rank < n; ++rank) {
        if (stop::requested(aug.flag)) return false;
        std::size_t at = left;
        double best = 0.0;
        for (std::size_t a = 0; a < left; ++a) {
            const double* row = w + remaining[a] * c;
            const double norm = std::sqrt(dot(row, row, c));
            // The balance is in the caller's units; a scaled row's own is 2^{E_a} times its scale.
            const double row_balance = aug.upper ? times_power_of_two(balance, -aug.upper[remaining[a]]) : balance;
            if (norm <= threshold || norm * norm * scale[remaining[a]] <= row_balance) continue;
            if (at == left || norm >= best) {
                at = a;
                best = norm;
            }
        }
        if (at == left) break;
        const std::size_t p = remaining[at];
        for (std::size_t j = 0; j < c; ++j) q[j] = w[p * c + j] / best;
        order[rank] = p;
        for (std::size_t a = 0; a < left; ++a) factor[remaining[a] * n + rank] = project(remaining[a]);
        for (std::size_t b = 0; b < n; ++b) coefficient[b * n + rank] = project(n + b);
        for (std::size_t a = at; a + 1 < left; ++a) remaining[a] = remaining[a + 1];
        --left;
    }
    for (std::size_t b = 0; b < n; ++b) {
        if (copied[b] < n && std::find(order, order + rank, copied[b]) == order + rank) copied[b] = n;
        for (std::size_t j = 0; j < c; ++j) l_root[b * c + j] = copied[b] < n ? 0.0 : w[(n + b) * c + j] * scale[n + b];
    }
    // J Ŝ_r = G by back-substitution over the pivots; directions not pivoted on keep a
    // zero gain.
    std::fill_n(j_gain, n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        if (stop::requested(aug.flag)) return false;
        double* row = j_gain + i * n;
        if (copied[i] < n) {
            row[copied[i]] = aug.lower ? times_power_of_two(1.0, aug.upper[copied[i]] - aug.lower[i]) : 1.0;
            continue;
        }
        for (std::size_t k = rank; k-- > 0;) {
            double sum = -0.0;
            for (std::size_t m = k + 1; m < rank; ++m) sum += factor[order[m] * n + k] * row[order[m]];
            row[order[k]] = (coefficient[i * n + k] - sum) / factor[order[k] * n + k];
        }
    }
    return all_finite(std::span<const double>(j_gain, n * n)) &&
           root_covariance_finite(std::span<const double>(l_root, 2 * n * n), n, c,
                                  std::span<double>(factor, n * n));
}

bool conditional_from_basis_pairs(std::size_t n, const double* s, const double* s_hat, const double* b,
                                  const std::size_t* order, std::size_t r, std::size_t pred_cols,
                                  const ProcessColumns& process, const StepBuffers& buf, double* j_gain,
                                  double* l_root, const stop::Flag* flag) {
    return conditional_from_basis<simd::f64x2>(n, s, s_hat, b, order, r, pred_cols, process, buf, j_gain, l_root,
                                               flag);
}
#if VORNAK_WIDE_STATE_LANES
__attribute__((target("avx2"))) bool conditional_from_basis_quads(std::size_t n, const double* s,
                                                                  const double* s_hat, const double* b,
                                                                  const std::size_t* order, std::size_t r,
                                                                  std::size_t pred_cols,
                                                                  const ProcessColumns& process,
                                                                  const StepBuffers& buf, double* j_gain,
                                                                  double* l_root, const stop::Flag* flag) {
    return conditional_from_basis<Lanes4>(n, s, s_hat, b, order, r, pred_cols, process, buf, j_gain, l_root, flag);
}
#endif

}  // namespace vornak::state_space::detail
