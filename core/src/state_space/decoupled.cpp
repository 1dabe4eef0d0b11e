#include "state_space/decoupled.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "state_space/scales.hpp"

namespace vornak::state_space::detail {

namespace {

// ⌊k / 2⌋.
ScaleExponent floor_half(ScaleExponent k) { return k >= 0 ? k / 2 : -((1 - k) / 2); }

// How many powers of two the sum over a block of n coordinates, rows of n entries each,
// may add to its largest term.
ScaleExponent spread_bits(std::size_t n) { return 2 * static_cast<ScaleExponent>(std::bit_width(n)); }

// LU factors of the c × c matrix a in place, with partial pivoting (rows swapped as
// `pivots` records); false where a pivot is zero or not finite.
template <class Size>
bool lu_in_place(double* a, Size c, std::size_t* pivots) {
    for (std::size_t k = 0; k < c; ++k) {
        std::size_t p = k;
        for (std::size_t i = k + 1; i < c; ++i)
            if (std::abs(a[i * c + k]) > std::abs(a[p * c + k])) p = i;
        pivots[k] = p;
        if (!(std::isfinite(a[p * c + k]) && a[p * c + k] != 0.0)) return false;
        if (p != k)
            for (std::size_t j = 0; j < c; ++j) std::swap(a[k * c + j], a[p * c + j]);
        for (std::size_t i = k + 1; i < c; ++i) {
            const double l = a[i * c + k] / a[k * c + k];
            a[i * c + k] = l;
            for (std::size_t j = k + 1; j < c; ++j) a[i * c + j] -= l * a[k * c + j];
        }
    }
    return true;
}

// x ← A⁻¹ x from the factors lu_in_place left of A.
template <class Size>
void lu_solve(const double* lu, Size c, const std::size_t* pivots, double* x) {
    for (std::size_t i = 0; i < c; ++i) std::swap(x[i], x[pivots[i]]);
    for (std::size_t i = 0; i < c; ++i)
        for (std::size_t j = 0; j < i; ++j) x[i] -= lu[i * c + j] * x[j];
    for (std::size_t i = c; i-- > 0;) {
        for (std::size_t j = i + 1; j < c; ++j) x[i] -= lu[i * c + j] * x[j];
        x[i] /= lu[i * c + i];
    }
}

// Whether the residuals the last orthogonalise of `rows` rows and `cols` columns left out
// at its rank cut-off are all zero, through `scratch` (rows × rows).
bool nothing_left_out(const OrthogonalBuffers& buf, std::size_t rows, std::size_t cols, std::size_t rank,
                      double* scratch) {
    std::fill_n(scratch, rows * rows, 0.0);
    return !add_left_out(buf, rows, cols, rank, scratch, rows);
}

}  // namespace

bool Decoupled::prepare(const LinearGaussianStateSpace& model, std::span<const double> observations,
                        const double* process_root, std::size_t n, bool allowed, const stop::Flag* flag) {
    prepared = true;
    possible = false;
    count = 0;
    chosen = 0;
    constexpr double bottom = normal_power_of_two(-kScaleWindow);
    std::fill_n(bottoms, n, bottom);
    std::fill_n(eligible, n, std::size_t{0});
    if (!allowed || n == 0 || observations.empty()) return true;
    // Most models give every coordinate noise, and none of them ever leaves S.
    const auto noise_free = [&](std::size_t i) {
        return std::all_of(process_root + i * n, process_root + (i + 1) * n, [](double v) { return v == 0.0; });
    };
    bool any_noise_free = false;
    for (std::size_t i = 0; i < n && !any_noise_free; ++i) any_noise_free = noise_free(i);
    if (!any_noise_free) return true;

    // T's components, by union–find over its entries off the diagonal.
    const double* t = model.transition.data();
    const auto find = [&](std::size_t i) {
        while (component[i] != i) i = component[i] = component[component[i]];
        return i;
    };
    for (std::size_t i = 0; i < n; ++i) component[i] = i;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            if (i != j && t[i * n + j] != 0.0) {
                const std::size_t a = find(i), b = find(j);
                if (a != b) component[std::max(a, b)] = std::min(a, b);
            }
    for (std::size_t i = 0; i < n; ++i) component[i] = find(i);

    // What the observations see of each coordinate, bounded over the series by the largest
    // |z_j| against the smallest noise variance.
    const bool varying = model.observation_rows.has_value();
    double* largest = work;  // n
    std::fill_n(largest, n, 0.0);
    double least_h = model.observation_variance_at(0);
    for (std::size_t k = 0; k < observations.size(); ++k) {
        if (k % 4096 == 0 && stop::requested(flag)) return false;
        least_h = std::min(least_h, model.observation_variance_at(k));
        if (varying || k == 0) {
            const auto z = model.observation_row_at(k);
            for (std::size_t j = 0; j < n; ++j) largest[j] = std::max(largest[j], std::abs(z[j]));
        }
        if (!model.observation_variances && !varying) break;
    }
    const ScaleExponent half = floor_half(std::ilogb(least_h));
    for (std::size_t j = 0; j < n; ++j)
        seen[j] = largest[j] > 0.0 ? ScaleExponent{std::ilogb(largest[j])} + 1 - half : kNeverSeen;

    // A component may be carried where none of its coordinates has process noise, some
    // coordinate is seen, and its block of T is invertible.
    std::fill_n(marks, n, std::size_t{1});
    std::fill_n(eligible, n, std::size_t{0});
    for (std::size_t i = 0; i < n; ++i) {
        if (!noise_free(i)) marks[component[i]] = 0;
        if (seen[i] != kNeverSeen) eligible[component[i]] = 1;  // seen, for now
    }
    for (std::size_t r = 0; r < n; ++r) {
        if (component[r] != r || marks[r] == 0 || eligible[r] == 0) {
            marks[r] = 0;
            continue;
        }
        std::size_t c = 0;
        for (std::size_t i = 0; i < n; ++i)
            if (component[i] == r) index[c++] = i;
        for (std::size_t a = 0; a < c; ++a)
            for (std::size_t b = 0; b < c; ++b) work[a * c + b] = t[index[a] * n + index[b]];
        if (!lu_in_place(work, c, pivots)) marks[r] = 0;
    }
    const ScaleExponent spread = spread_bits(n);
    for (std::size_t j = 0; j < n; ++j) {
        eligible[j] = marks[component[j]];
        possible = possible || eligible[j] != 0;
        if (eligible[j] != 0 && seen[j] != kNeverSeen) {
            // ilogb(scale) ≤ limit, where a row's spread is unseen (see decide).
            const ScaleExponent limit = -kUnseenBits - seen[j] - 1 - spread;
            bottoms[j] = std::max(bottom, times_power_of_two(1.0, limit + 1));
        }
    }
    return true;
}

std::size_t Decoupled::decide(const double* s, std::size_t n, const ScaleExponent* e) {
    chosen = 0;
    // Per component: 0 where a coordinate is seen, 1 where none is and no row has spread,
    // 2 where none is and some row has.
    std::fill_n(marks, n, std::size_t{1});
    const ScaleExponent spread = spread_bits(n);
    for (std::size_t j = 0; j < n; ++j) {
        if (eligible[j] == 0) continue;
        const std::size_t r = component[j];
        const double scale = largest_magnitude(s + j * n, n);
        if (scale == 0.0 || marks[r] == 0) continue;
        if (seen[j] != kNeverSeen && seen[j] + e[j] + exponent_of(scale) + 1 + spread > -kUnseenBits)
            marks[r] = 0;
        else
            marks[r] = 2;
    }
    for (std::size_t j = 0; j < n; ++j)
        if (eligible[j] != 0 && marks[component[j]] == 2) index[chosen++] = j;
    if (chosen == 0) return 0;

    // Uncorrelated with the other rows: each row brought to a largest entry in [1, 2) by
    // a power of two, and |s_j · s_i| ≤ 2^-60 |s_j| |s_i|.
    double* rows = work;
    double* norms = scales;  // free until the block is taken
    for (std::size_t i = 0; i < n; ++i) {
        const double scale = largest_magnitude(s + i * n, n);
        const ScaleExponent shift = scale > 0.0 ? -exponent_of(scale) : 0;
        double sum = 0.0;
        for (std::size_t c = 0; c < n; ++c) {
            rows[i * n + c] = times_power_of_two(s[i * n + c], shift);
            sum += rows[i * n + c] * rows[i * n + c];
        }
        norms[i] = sum;
    }
    std::fill_n(marks, n, std::size_t{0});
    for (std::size_t a = 0; a < chosen; ++a) marks[index[a]] = 1;
    for (std::size_t a = 0; a < chosen; ++a) {
        const std::size_t j = index[a];
        for (std::size_t i = 0; i < n; ++i) {
            if (marks[i] != 0) continue;
            double dot = 0.0;
            for (std::size_t c = 0; c < n; ++c) dot += rows[j * n + c] * rows[i * n + c];
            if (dot * dot > 0x1p-120 * norms[j] * norms[i]) {
                chosen = 0;
                return 0;
            }
        }
    }
    return chosen;
}

bool Decoupled::take(double* s, std::size_t n, OrthogonalBuffers buf, double* stack, double* r, double* basis,
                     std::size_t* order) {
    const std::size_t c = chosen;
    // The block's rows, made into a c × c factor.
    for (std::size_t a = 0; a < c; ++a) std::copy_n(s + index[a] * n, n, stack + a * n);
    const auto block_rank = orthogonalise<simd::f64x2>(stack, c, n, buf, root, basis, order);
    if (!block_rank || !nothing_left_out(buf, c, n, *block_rank, work)) return false;
    // The other rows without them: their pivots in the first columns, the last c zero.
    std::copy_n(s, n * n, stack);
    for (std::size_t a = 0; a < c; ++a) std::fill_n(stack + index[a] * n, n, 0.0);
    const auto rank = orthogonalise<simd::f64x2>(stack, n, n, buf, r, basis, order);
    if (!rank || !nothing_left_out(buf, n, n, *rank, work)) return false;
    std::copy_n(r, n * n, s);
    for (std::size_t i = 0; i < n; ++i) buf.scales[i] = largest_magnitude(s + i * n, n);
    for (std::size_t a = 0; a < c; ++a) {
        scales[a] = largest_magnitude(root + a * c, c);
        buf.scales[index[a]] = scales[a];
    }
    count = c;
    return true;
}

bool Decoupled::invert(const double* transition, std::size_t n) {
    const std::size_t c = count;
    for (std::size_t a = 0; a < c; ++a)
        for (std::size_t b = 0; b < c; ++b) work[a * c + b] = transition[index[a] * n + index[b]];
    if (!lu_in_place(work, c, pivots)) return false;
    // Column by column, each kept as a row until the transpose below.
    for (std::size_t k = 0; k < c; ++k) {
        double* x = inverse + k * c;
        std::fill_n(x, c, 0.0);
        x[k] = 1.0;
        lu_solve(work, c, pivots, x);
    }
    for (std::size_t a = 0; a < c; ++a)
        for (std::size_t b = a + 1; b < c; ++b) std::swap(inverse[a * c + b], inverse[b * c + a]);
    return all_finite(std::span<const double>(inverse, c * c));
}

namespace {

// Decoupled::predict for a block of c coordinates, c fixed at compile time for the small
// blocks (a root, a rotation) that most models carry: their loops then unroll.
template <class Size>
void predict_block(Decoupled& d, Size c, const double* transition, std::size_t n, bool covariances, bool backward,
                   const ScaleExponent* e) {
    for (std::size_t a = 0; a < c; ++a) {
        const double* t_row = transition + d.index[a] * n;
        double largest = 0.0;
        for (std::size_t k = 0; k < c; ++k) {
            double sum = 0.0;
            for (std::size_t b = 0; b < c; ++b) sum += t_row[d.index[b]] * d.root[b * c + k];
            d.predicted[a * c + k] = sum;
            largest = std::max(largest, std::abs(sum));
        }
        d.scales[a] = largest;
    }
    if (backward) {
        // G Ŝ = S, row by row through Ŝᵀ's factors.
        for (std::size_t a = 0; a < c; ++a)
            for (std::size_t b = 0; b < c; ++b) d.work[a * c + b] = d.predicted[b * c + a];
        const bool factored = lu_in_place(d.work, c, d.pivots);
        if (factored)
            for (std::size_t a = 0; a < c; ++a) {
                for (std::size_t k = 0; k < c; ++k) d.gain[a * c + k] = d.root[a * c + k];
                lu_solve(d.work, c, d.pivots, d.gain + a * c);
            }
        if (!factored || !all_finite(std::span<const double>(d.gain, c * c))) std::copy_n(d.inverse, c * c, d.gain);
    }
    if (!covariances) return;
    const ScaleExponent terms = std::bit_width(std::size_t{c});
    // Where even the largest row's square rounds to zero in the caller's units, so does
    // every entry (see below).
    bool all_zero = e != nullptr;
    for (std::size_t a = 0; a < c && all_zero; ++a)
        all_zero = d.scales[a] == 0.0 || 2 * (e[d.index[a]] + exponent_of(d.scales[a])) + 2 + terms <= -1076;
    for (std::size_t a = 0; a < c; ++a)
        for (std::size_t b = 0; b <= a; ++b) {
            double sum = 0.0;
            for (std::size_t k = 0; k < c; ++k) sum += d.predicted[a * c + k] * d.predicted[b * c + k];
            if (all_zero) {
                sum = std::copysign(0.0, sum);
            } else if (e && sum != 0.0) {
                // |sum| < c·2^(ilogb(scale_a) + ilogb(scale_b) + 2): past 2^-1076 in the
                // caller's units it rounds to a zero of its sign, which a decaying block
                // reaches soon after it is carried, and which then takes no power of two.
                const ScaleExponent k = e[d.index[a]] + e[d.index[b]];
                const ScaleExponent above = k + exponent_of(d.scales[a]) + exponent_of(d.scales[b]) + 2 + terms;
                sum = above <= -1076 ? std::copysign(0.0, sum) : times_power_of_two(sum, k);
            }
            d.covariance[a * c + b] = sum;
            d.covariance[b * c + a] = sum;
        }
}

}  // namespace

void Decoupled::predict(const double* transition, std::size_t n, bool covariances, bool backward,
                        const ScaleExponent* e) {
    switch (count) {
        case 1: return predict_block(*this, Fixed<1>{}, transition, n, covariances, backward, e);
        case 2: return predict_block(*this, Fixed<2>{}, transition, n, covariances, backward, e);
        default: return predict_block(*this, count, transition, n, covariances, backward, e);
    }
}

namespace {

// Decoupled::advance for a block of c coordinates (see predict_block).
template <class Size>
bool advance_block(Decoupled& d, Size c, std::size_t n, const ScaleExponent* e) {
    for (std::size_t k = 0; k < c * c; ++k) d.root[k] = d.predicted[k];
    const ScaleExponent spread = spread_bits(n);
    bool carried = true;
    for (std::size_t a = 0; a < c; ++a) {
        if (d.scales[a] == 0.0) continue;
        const std::size_t j = d.index[a];
        const ScaleExponent at = (e ? e[j] : 0) + exponent_of(d.scales[a]);
        const bool seen = d.seen[j] != Decoupled::kNeverSeen && d.seen[j] + at + 1 + spread > -kRejoinBits;
        carried = carried && !seen && at + spread <= kCarriedRange;
    }
    return carried;
}

}  // namespace

bool Decoupled::advance(std::size_t n, const ScaleExponent* e) {
    switch (count) {
        case 1: return advance_block(*this, Fixed<1>{}, n, e);
        case 2: return advance_block(*this, Fixed<2>{}, n, e);
        default: return advance_block(*this, count, n, e);
    }
}

void Decoupled::rejoin(double* s, std::size_t n) {
    joined(s, n, s);
    count = 0;
}

void Decoupled::joined(const double* s, std::size_t n, double* full) const {
    const std::size_t c = count;
    if (full != s) std::copy_n(s, n * n, full);
    for (std::size_t a = 0; a < c; ++a) {
        double* row = full + index[a] * n;
        std::fill_n(row, n - c, 0.0);
        std::copy_n(root + a * c, c, row + (n - c));
    }
}

}  // namespace vornak::state_space::detail
