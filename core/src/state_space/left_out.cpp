#include "state_space/left_out.hpp"

#include <algorithm>

#include "base/inline.hpp"
#include "base/simd_math.hpp"
#include "state_space/kernels.hpp"
#include "state_space/step_buffers.hpp"

namespace vornak::state_space::detail {

namespace {

// y_j += a·x_j for j < n, a lane group at a time.
template <class V>
VORNAK_FORCE_INLINE inline void add_scaled(double a, const double* __restrict x, double* __restrict y,
                                           std::size_t n) {
    constexpr std::size_t w = kWidth<V>;
    V pa, xj, yj;
    lanes_splat(pa, a);
    std::size_t j = 0;
    for (; j + w <= n; j += w) {
        load_group(xj, x + j);
        load_group(yj, y + j);
        yj = yj + pa * xj;
        store_group(y + j, yj);
    }
    for (; j < n; ++j) y[j] += a * x[j];
}

// y_j += (a·u_j + v_j·b) for j < n, a lane group at a time.
template <class V>
VORNAK_FORCE_INLINE inline void add_pair(double a, const double* __restrict u, const double* __restrict v,
                                         double b, double* __restrict y, std::size_t n) {
    constexpr std::size_t w = kWidth<V>;
    V pa, pb, uj, vj, yj;
    lanes_splat(pa, a);
    lanes_splat(pb, b);
    std::size_t j = 0;
    for (; j + w <= n; j += w) {
        load_group(uj, u + j);
        load_group(vj, v + j);
        load_group(yj, y + j);
        yj = yj + (pa * uj + vj * pb);
        store_group(y + j, yj);
    }
    for (; j < n; ++j) y[j] += a * u[j] + v[j] * b;
}

// g = Σ_e z_{c_e} Δ_{c_e}· from -0.0 over the count seen coordinates c_e.
// Rows are `ld` apart and run to ld.
template <class V>
VORNAK_FORCE_INLINE inline void seen_rows(const double* delta, const double* z, const std::size_t* seen,
                                          std::size_t count, double* g, std::size_t ld) {
    std::fill_n(g, ld, -0.0);
    for (std::size_t e = 0; e < count; ++e) add_scaled<V>(z[seen[e]], delta + seen[e] * ld, g, ld);
}

// Δ_i· += k_i w + w_i k for the rows the gain reaches; Δ_ij += w_i k_j over the reached
// columns j of the other rows. Rows are `ld` apart, and k and w run to ld.
template <class V>
VORNAK_FORCE_INLINE inline void update_rows(double* delta, const double* k, const double* w,
                                            const std::size_t* reached, std::size_t count, std::size_t n,
                                            std::size_t ld) {
    for (std::size_t i = 0; i < n; ++i) {
        double* __restrict row = delta + i * ld;
        if (k[i] != 0.0) {
            add_pair<V>(k[i], w, k, w[i], row, ld);
        } else {
            for (std::size_t e = 0; e < count; ++e) row[reached[e]] += w[i] * k[reached[e]];
        }
    }
}

// Y = T Δ on the moved rows (rows `ld` apart, running to ld).
template <class V>
VORNAK_FORCE_INLINE inline void moved_rows(const double* delta, const double* values, const std::size_t* columns,
                                           const std::size_t* starts, const std::size_t* rows, std::size_t moved,
                                           double* y, std::size_t ld) {
    for (std::size_t a = 0; a < moved; ++a) {
        const std::size_t i = rows[a];
        double* __restrict out = y + a * ld;
        std::fill_n(out, ld, 0.0);
        for (std::size_t e = starts[i]; e < starts[i + 1]; ++e) add_scaled<V>(values[e], delta + columns[e] * ld, out, ld);
    }
}

void moved_rows_pairs(const double* delta, const double* values, const std::size_t* columns, const std::size_t* starts,
                      const std::size_t* rows, std::size_t moved, double* y, std::size_t ld) {
    moved_rows<simd::f64x2>(delta, values, columns, starts, rows, moved, y, ld);
}
void seen_rows_pairs(const double* delta, const double* z, const std::size_t* seen, std::size_t count, double* g,
                     std::size_t ld) {
    seen_rows<simd::f64x2>(delta, z, seen, count, g, ld);
}
void update_rows_pairs(double* delta, const double* k, const double* w, const std::size_t* reached, std::size_t count,
                       std::size_t n, std::size_t ld) {
    update_rows<simd::f64x2>(delta, k, w, reached, count, n, ld);
}
#if VORNAK_WIDE_STATE_LANES
__attribute__((target("avx2"))) void moved_rows_quads(const double* delta, const double* values,
                                                      const std::size_t* columns, const std::size_t* starts,
                                                      const std::size_t* rows, std::size_t moved, double* y,
                                                      std::size_t ld) {
    moved_rows<Lanes4>(delta, values, columns, starts, rows, moved, y, ld);
}
__attribute__((target("avx2"))) void seen_rows_quads(const double* delta, const double* z, const std::size_t* seen,
                                                     std::size_t count, double* g, std::size_t ld) {
    seen_rows<Lanes4>(delta, z, seen, count, g, ld);
}
__attribute__((target("avx2"))) void update_rows_quads(double* delta, const double* k, const double* w,
                                                       const std::size_t* reached, std::size_t count, std::size_t n,
                                                       std::size_t ld) {
    update_rows<Lanes4>(delta, k, w, reached, count, n, ld);
}
#endif

// Once a decaying mode falls below the cut-offs (an autoregression without innovation
// beside a level, after some fifty values) Δ is carried at every step for good, so its
// cost is every step's. Each entry is its own sum, in the same order whatever lane width
// the compiler runs the rows with, so the bits do not depend on it; the rows of T that
// are those of the identity (a level, static coefficients) leave theirs as they are.

// Δ ← T Δ Tᵀ on the rows `rows` of T that move it (`moved` of them). With kReadsFlag (a
// large state's, see LeftOut::flag) Y = T Δ is made in blocks of rows and the flag read
// before each block and each row of T Δ Tᵀ; a small state's steps, which come here at every
// value beside a decaying mode, keep the loops without them. The sums are the same.
template <bool kReadsFlag>
VORNAK_FORCE_INLINE inline void transition_rows(const LeftOut& left, std::size_t n, const double* values,
                                                const std::size_t* columns, const std::size_t* starts,
                                                const std::size_t* rows, std::size_t moved) {
    const std::size_t ld = left.stride;
    double* __restrict delta = left.covariance;
    double* __restrict y = left.product;
    // Y = T Δ on the moved rows, over T's non-zero entries, each sum from +0.0 in their
    // order; the other rows of T Δ are Δ's own.
    const std::size_t block = kReadsFlag ? 16 : moved;
    for (std::size_t lo = 0; lo < moved; lo += block) {
        if constexpr (kReadsFlag)
            if (stop::requested(left.flag)) return;
        const std::size_t count = std::min(block, moved - lo);
#if VORNAK_WIDE_STATE_LANES
        if (left.wide) {
            moved_rows_quads(delta, values, columns, starts, rows + lo, count, y + lo * ld, ld);
        } else
#endif
            if constexpr (kReadsFlag)
                moved_rows_pairs(delta, values, columns, starts, rows + lo, count, y + lo * ld, ld);
            else
                moved_rows<simd::f64x2>(delta, values, columns, starts, rows + lo, count, y + lo * ld, ld);
    }
    // T Δ Tᵀ: (T Δ Tᵀ)_ij = Σ_e T_{i,c_e} (T Δ)_{j,c_e}, which is Y_ij itself where row j of
    // T is the identity's. Both entries of a pair take the one sum.
    for (std::size_t a = 0; a < moved; ++a) {
        const std::size_t i = rows[a];
        const double* ya = y + a * ld;
        for (std::size_t j = 0; j < n; ++j) delta[i * ld + j] = delta[j * ld + i] = ya[j];
    }
    for (std::size_t a = 0; a < moved; ++a) {
        if constexpr (kReadsFlag)
            if (stop::requested(left.flag)) return;
        const std::size_t i = rows[a];
        for (std::size_t b = 0; b <= a; ++b) {
            const std::size_t j = rows[b];
            const double* yb = y + b * ld;
            double sum = 0.0;
            for (std::size_t e = starts[i]; e < starts[i + 1]; ++e) sum += values[e] * yb[columns[e]];
            delta[i * ld + j] = delta[j * ld + i] = sum;
        }
    }
}

}  // namespace

// The tiled sums of many rows left out, on each lane width. Outside the anonymous namespace:
// LeftOut's steps are cold, and a file-local function that only they call is judged cold
// too and compiled for size, which took a 20-coordinate state's sums 12% more instructions.
bool left_out_pairs(const OrthogonalBuffers& rows, std::size_t n, std::size_t cols, std::size_t r, double* delta,
                    std::size_t ld, const stop::Flag* flag) {
    return add_left_out<simd::f64x2>(rows, n, cols, r, delta, ld, flag);
}
#if VORNAK_WIDE_STATE_LANES
__attribute__((target("avx2"))) bool left_out_quads(const OrthogonalBuffers& rows, std::size_t n, std::size_t cols,
                                                    std::size_t r, double* delta, std::size_t ld,
                                                    const stop::Flag* flag) {
    return add_left_out<Lanes4>(rows, n, cols, r, delta, ld, flag);
}
#endif

void LeftOut::transition(std::size_t n, const double* values, const std::size_t* columns, const std::size_t* starts) {
    std::size_t* rows = indices + n;
    if (moved == 0) {
        for (std::size_t i = 0; i < n; ++i)
            if (!(starts[i + 1] == starts[i] + 1 && columns[starts[i]] == i && values[starts[i]] == 1.0))
                rows[moved++] = i;
        // A transition with no such row leaves Δ as it is; mark it counted.
        if (moved == 0) moved = n + 1;
    }
    if (moved > n) return;
    if (flag) [[unlikely]]
        transition_rows<true>(*this, n, values, columns, starts, rows, moved);
    else
        transition_rows<false>(*this, n, values, columns, starts, rows, moved);
}

// A few rows left out (the rank a small state's steps reach beside a decaying mode, at
// every value) are summed here, entry by entry, as the callers' own code; more go to the
// tiled sums on the recursion's lanes, out of line, which read the flag.
VORNAK_FORCE_INLINE inline bool LeftOut::add_left_out_rows(const OrthogonalBuffers& rows, std::size_t n,
                                                          std::size_t cols, std::size_t r) {
    if (n - r <= kLeftOutEntryByEntry) [[likely]]
        return add_left_out_entries(rows, n, cols, r, covariance, stride);
#if VORNAK_WIDE_STATE_LANES
    if (wide) return left_out_quads(rows, n, cols, r, covariance, stride, flag);
#endif
    return left_out_pairs(rows, n, cols, r, covariance, stride, flag);
}

bool LeftOut::after_prediction(std::size_t n, const double* values, const std::size_t* columns,
                               const std::size_t* starts, const OrthogonalBuffers& rows, std::size_t cols,
                               std::size_t r, const double* z, double h) {
    if (any) transition(n, values, columns, starts);
    if (r < n) any = add_left_out_rows(rows, n, cols, r) || any;
    if (!any || !z) return false;
    seen_variance = seen(n, z);
    return !(seen_variance <= kLeftOutSeen * h);
}

void LeftOut::after_update(std::size_t n, const double* k, const OrthogonalBuffers& rows, std::size_t r) {
    if (any) {
        // Δ − k gᵀ − g kᵀ + c k kᵀ = Δ + k wᵀ + w kᵀ with w = (c/2) k − g, g = Δ z and
        // c = zᵀ Δ z as the prediction's check left them (Δ has not moved since). Entry
        // (i, j) adds k_i w_j + w_i k_j and entry (j, i) the same two products the other way
        // round, which floating-point addition adds alike: Δ stays exactly symmetric. An
        // entry of two coordinates that the gain does not reach stays as it is.
        const double half = 0.5 * seen_variance;
        const std::size_t ld = stride;
        double* __restrict w = product;
        double* __restrict kk = product + ld;  // k, with the padding's zeros
        std::size_t* reached = indices;  // the seen coordinates are no longer needed
        std::size_t count = 0;
        for (std::size_t j = 0; j < n; ++j) {
            kk[j] = k[j];
            w[j] = half * k[j] - seen_part[j];
            if (k[j] != 0.0) reached[count++] = j;
        }
        std::fill(w + n, kk, 0.0);
        std::fill(kk + n, kk + ld, 0.0);
#if VORNAK_WIDE_STATE_LANES
        if (wide) {
            update_rows_quads(covariance, kk, w, reached, count, n, ld);
        } else
#endif
            update_rows_pairs(covariance, kk, w, reached, count, n, ld);
    }
    if (r < n) any = add_left_out_rows(rows, n, n + 1, r) || any;
}

double LeftOut::seen(std::size_t n, const double* z) {
    // g = Δ z = Σ_j z_j Δ_j· over the coordinates z sees, each g_i summed in j order from
    // -0.0: Δ is symmetric, so its rows are its columns.
    std::size_t count = 0;
    for (std::size_t j = 0; j < n; ++j)
        if (z[j] != 0.0) indices[count++] = j;
    double* __restrict g = seen_part;
#if VORNAK_WIDE_STATE_LANES
    if (wide) {
        seen_rows_quads(covariance, z, indices, count, g, stride);
    } else
#endif
        seen_rows_pairs(covariance, z, indices, count, g, stride);
    double c = -0.0;
    for (std::size_t e = 0; e < count; ++e) c += z[indices[e]] * g[indices[e]];
    return c;
}

}  // namespace vornak::state_space::detail
