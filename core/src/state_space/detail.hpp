// Helpers shared by the state-space sources: error construction, finiteness scans, the
// one summation order (index order from -0.0) every sum of products follows, and the
// row orthogonalisation that every recursion step runs, written once for sizes known at
// compile time (the small-state paths, whose loops then unroll) and at run time.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/inline.hpp"
#include "base/numerics.hpp"
#include "base/simd_math.hpp"
#include "base/stop.hpp"
#include "forecast/common.hpp"
#include "state_space/error.hpp"

namespace vornak::state_space::detail {

using numerics::all_finite;

inline std::unexpected<StateSpaceError> fail(StateSpaceError::Kind kind, std::string message) {
    return std::unexpected(StateSpaceError{kind, std::move(message)});
}

// "{label} has {actual} entries; expected {expected}".
inline std::unexpected<StateSpaceError> length_error(std::string_view label, std::uint64_t actual,
                                                     std::uint64_t expected) {
    return fail(StateSpaceError::Kind::InvalidDimension,
                fmt::format("{} has {} entries; expected {}", label, actual, expected));
}

inline bool finite_positive(double v) { return std::isfinite(v) && v > 0.0; }

// 2^k for k in [-1022, 1023].
constexpr double normal_power_of_two(std::int64_t k) {
    return std::bit_cast<double>(static_cast<std::uint64_t>(k + 1023) << 52);
}

// ilogb(x) for a finite x ≠ 0, read from its bits where x is normal (a libm call costs
// several times more, and the scaled coordinates take it at every step they carry).
inline std::int64_t exponent_of(double x) {
    const auto biased = static_cast<std::int64_t>((std::bit_cast<std::uint64_t>(x) >> 52) & 0x7ff);
    return biased != 0 ? biased - 1023 : std::int64_t{std::ilogb(x)};
}

// x·2^k where 2^k is not a normal number. Below the range (the covariances of a scaled
// coordinate far down, at every step) it rounds once, in three products: x to [1, 2) by
// two exact halves of its own exponent, then to 2^1022 times the result, exactly, then
// the one rounding product by 2^-1022. Above it, and for x zero or not finite, libm takes
// k, bounded at ±2200, beyond which every finite x under- or overflows alike.
[[gnu::noinline]] inline double times_power_of_two_beyond(double x, std::int64_t k) {
    if (k < 0 && x != 0.0 && std::isfinite(x)) {
        const std::int64_t e = exponent_of(x);
        // |x·2^k| < 2^(e + k + 1) ≤ 2^-1075, half the smallest subnormal: it rounds to zero.
        if (e + k <= -1076) return std::copysign(0.0, x);
        const double m = x * normal_power_of_two(-e / 2) * normal_power_of_two(-e - (-e / 2));
        return m * normal_power_of_two(e + k + 1022) * 0x1p-1022;
    }
    return std::ldexp(x, static_cast<int>(std::clamp<std::int64_t>(k, -2200, 2200)));
}

// x·2^k, as std::ldexp gives it (rounded once, where the result leaves the normal range),
// by one product where 2^k is a normal number: a libm call costs ten times more, and the
// scaled coordinates (see scales.hpp) take it for every entry they bring back.
inline double times_power_of_two(double x, std::int64_t k) {
    if (k >= -1022 && k <= 1023) [[likely]]
        return x * normal_power_of_two(k);
    return times_power_of_two_beyond(x, k);
}

// A step whose factor's orthogonalisation met a non-finite entry.
inline std::unexpected<StateSpaceError> recursion_failed(std::size_t t) {
    return fail(StateSpaceError::Kind::NumericalFailure, fmt::format("square-root Kalman recursion failed at index {}", t));
}

// A model whose covariances were changed after construction into ones it would refuse.
inline std::unexpected<StateSpaceError> recursion_failed(std::string_view cause) {
    return fail(StateSpaceError::Kind::NumericalFailure, fmt::format("square-root Kalman recursion failed: {}", cause));
}

inline std::unexpected<StateSpaceError> non_finite_at(std::string_view what, std::size_t t) {
    return fail(StateSpaceError::Kind::NumericalFailure, fmt::format("{} at index {} contains a non-finite value", what, t));
}

// `failure`, of an operation's own products, marked so (a request to stop stays one).
inline std::unexpected<StateSpaceError> product_failure(std::unexpected<StateSpaceError> failure) {
    if (!failure.error().is_stop()) failure.error().cause = StateSpaceError::Cause::Product;
    return failure;
}

// Loops over a compile-time number of lane groups run unrolled whole, so that each
// group's running sum stays in a register: kept in memory, every addition would also
// wait for a store and a load, several times the addition's own latency.
#define VORNAK_UNROLL_GROUPS _Pragma("GCC unroll 16")

// Σ_j x_j·y_j over j < len, in index order from -0.0.
VORNAK_FORCE_INLINE inline double dot(const double* x, const double* y, std::size_t len) {
    double s = -0.0;
    for (std::size_t j = 0; j < len; ++j) s += x[j] * y[j];
    return s;
}

// y_i = Σ_j a_ij·x_j in j order from -0.0 (row i at a + i·len) for i < rows: four rows
// at a time, so that their independent sums overlap.
template <class Rows, class Len>
VORNAK_FORCE_INLINE inline void row_dots(const double* a, const double* x, Rows rows, Len len, double* y) {
    std::size_t i = 0;
    for (; i + 4 <= rows; i += 4) {
        const double* a0 = a + i * len;
        double s[4] = {-0.0, -0.0, -0.0, -0.0};
        for (std::size_t j = 0; j < len; ++j) {
            VORNAK_UNROLL_GROUPS
            for (std::size_t v = 0; v < 4; ++v) s[v] += a0[v * len + j] * x[j];
        }
        for (std::size_t v = 0; v < 4; ++v) y[i + v] = s[v];
    }
    for (; i < rows; ++i) y[i] = dot(a + i * len, x, len);
}

// ---- sizes known at compile time or at run time

// A dimension fixed at compile time; loops bounded by it unroll. Arithmetic on it stays
// a compile-time constant through the overloads below.
template <std::size_t K>
using Fixed = std::integral_constant<std::size_t, K>;

inline std::size_t twice(std::size_t n) { return 2 * n; }
template <std::size_t K>
Fixed<2 * K> twice(Fixed<K>) { return {}; }
inline std::size_t plus_one(std::size_t n) { return n + 1; }
template <std::size_t K>
Fixed<K + 1> plus_one(Fixed<K>) { return {}; }

// The rows of a transposed work matrix are handled a lane group at a time (a pair, or
// four on processors with AVX2), each lane its own sum in its own order, so that the
// lanes run side by side without reordering any sum. A work matrix's leading dimension
// is its row count rounded up to whole groups of the widest form.
inline constexpr std::size_t kLanes = 2;
inline constexpr std::size_t kWidestLanes = 4;
inline std::size_t lane_stride(std::size_t rows) { return (rows + kWidestLanes - 1) / kWidestLanes * kWidestLanes; }
template <std::size_t K>
Fixed<(K + kWidestLanes - 1) / kWidestLanes * kWidestLanes> lane_stride(Fixed<K>) { return {}; }

using simd::kWidth;
using simd::load_group;
using simd::store_group;
template <class V>
VORNAK_FORCE_INLINE inline void lanes_splat(V& v, double x) {
    double values[kWidth<V>];
    for (std::size_t i = 0; i < kWidth<V>; ++i) values[i] = x;
    std::memcpy(&v, values, sizeof v);
}

// ---- row orthogonalisation

// √ of each lane.
inline simd::PlainPair pair_sqrt(simd::PlainPair v) { return {std::sqrt(v[0]), std::sqrt(v[1])}; }
#if VORNAK_HAVE_SSE2
inline simd::Sse2Pair pair_sqrt(simd::Sse2Pair v) { return _mm_sqrt_pd(v); }
#endif

// Working storage of one orthogonalisation of a rows × cols matrix, with
// ld = lane_stride(rows): the scaled matrix transposed (cols × ld, column j of the
// matrix at [j·ld, (j + 1)·ld)), the row scales, which row each slot of the transposed
// matrix holds, and per-slot sums (4·ld: squared norms, the two projection
// coefficients, norms).
struct OrthogonalBuffers {
    double* work;
    double* scales;
    std::size_t* slots;
    double* sums;
};

// Up to this many lanes advance together in one pass over the columns, each group in its
// own register, so that their independent sums overlap.
inline constexpr std::size_t kGroupPairs = 8;
inline constexpr std::size_t kGroupLanes = kGroupPairs * kLanes;

// K::template run<V, G>(args…) with G the number of lane groups V that cover `lanes`
// lanes, or as many as kGroupLanes lanes hold when there are more.
template <class K, class V, class... A>
VORNAK_FORCE_INLINE inline void by_groups(std::size_t lanes, A&&... args) {
    constexpr std::size_t w = kWidth<V>;
    constexpr std::size_t most = kGroupLanes / w;
    const std::size_t groups = std::min((lanes + w - 1) / w, most);
    if constexpr (most >= 8) {
        if (groups >= 8) return K::template run<V, 8>(args...);
        if (groups == 7) return K::template run<V, 7>(args...);
        if (groups == 6) return K::template run<V, 6>(args...);
        if (groups == 5) return K::template run<V, 5>(args...);
    }
    switch (groups) {
        case 1: K::template run<V, 1>(args...); break;
        case 2: K::template run<V, 2>(args...); break;
        case 3: K::template run<V, 3>(args...); break;
        default: K::template run<V, 4>(args...); break;
    }
}

// A stack may leave out columns that are +0.0 in every row. Such a column stays +0.0
// through every projection and adds exactly +0.0 to every sum, which changes a sum only
// when it is -0.0 so far, and then to +0.0 for good: adding +0.0 once, where the first
// such column stood, gives every sum its full-width bits. `at` is that position among
// the kept columns; kNone when no column was left out.
struct OmittedZeros {
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t at = kNone;  // where the first left-out column stood among the kept ones
    std::size_t width = 0;   // the full column count, kept and left out
};
// A stack of its full width (compile-time sizes keep their loops whole).
struct NoOmittedColumns {};

// The kept columns before the left-out ones, and whether +0.0 is added after them.
template <class Cols>
VORNAK_FORCE_INLINE inline Cols columns_before(NoOmittedColumns, Cols cols) {
    return cols;
}
template <class Cols>
VORNAK_FORCE_INLINE inline std::size_t columns_before(OmittedZeros omitted, Cols cols) {
    return std::min<std::size_t>(omitted.at, cols);
}
template <class Cols>
VORNAK_FORCE_INLINE inline Cols full_width(NoOmittedColumns, Cols cols) {
    return cols;
}
template <class Cols>
VORNAK_FORCE_INLINE inline std::size_t full_width(OmittedZeros omitted, Cols) {
    return omitted.width;
}
VORNAK_FORCE_INLINE inline bool adds_zero(NoOmittedColumns) { return false; }
VORNAK_FORCE_INLINE inline bool adds_zero(OmittedZeros omitted) { return omitted.at != OmittedZeros::kNone; }

// norm2[v] = Σ_j x_jv² from -0.0 in j order, for the P lane groups V of the transposed
// matrix x (column j at x + j·ld).
struct SquaredNorms {
    template <class V, std::size_t P, class Cols, class Omitted>
    VORNAK_FORCE_INLINE inline static void run(const double* x, std::size_t ld, Cols cols, Omitted omitted,
                                               double* norm2) {
        constexpr std::size_t w = kWidth<V>;
        V acc[P], zero, e;
        VORNAK_UNROLL_GROUPS
        for (std::size_t v = 0; v < P; ++v) lanes_splat(acc[v], -0.0);
        lanes_splat(zero, 0.0);
        const auto split = columns_before(omitted, cols);
        for (std::size_t j = 0; j < split; ++j) {
            VORNAK_UNROLL_GROUPS
            for (std::size_t v = 0; v < P; ++v) {
                load_group(e, x + j * ld + w * v);
                acc[v] += e * e;
            }
        }
        if (adds_zero(omitted)) {
            VORNAK_UNROLL_GROUPS
            for (std::size_t v = 0; v < P; ++v) acc[v] += zero;
            for (std::size_t j = split; j < cols; ++j) {
                VORNAK_UNROLL_GROUPS
                for (std::size_t v = 0; v < P; ++v) {
                    load_group(e, x + j * ld + w * v);
                    acc[v] += e * e;
                }
            }
        }
        VORNAK_UNROLL_GROUPS
        for (std::size_t v = 0; v < P; ++v) store_group(norm2 + w * v, acc[v]);
    }
};

// The two projections of every lane's row against the unit vector q, each coefficient
// summed in j order from -0.0: c1 = ⟨x, q⟩, x ← x − c1 q, c2 = ⟨x, q⟩ summed as the
// entries are made, x ← x − c2 q, and the squared norm of the result as it is made.
struct ProjectTwice {
    // a1 += Σ_{from ≤ j < to} x_j·q_j.
    template <class V, std::size_t P, class To>
    VORNAK_FORCE_INLINE inline static void first(const double* x, std::size_t ld, const double* q,
                                                 std::size_t from, To to, V* a1) {
        constexpr std::size_t w = kWidth<V>;
        V qj, e;
        for (std::size_t j = from; j < to; ++j) {
            lanes_splat(qj, q[j]);
            VORNAK_UNROLL_GROUPS
            for (std::size_t v = 0; v < P; ++v) {
                load_group(e, x + j * ld + w * v);
                a1[v] += e * qj;
            }
        }
    }
    // x_j ← x_j − c·q_j and acc += x_j·(square ? x_j : q_j), for from ≤ j < to.
    template <class V, std::size_t P, bool square, class To>
    VORNAK_FORCE_INLINE inline static void subtract(double* x, std::size_t ld, const double* q, std::size_t from,
                                                    To to, const V* c, V* acc) {
        constexpr std::size_t w = kWidth<V>;
        V qj, e;
        for (std::size_t j = from; j < to; ++j) {
            lanes_splat(qj, q[j]);
            VORNAK_UNROLL_GROUPS
            for (std::size_t v = 0; v < P; ++v) {
                load_group(e, x + j * ld + w * v);
                e = e - c[v] * qj;
                store_group(x + j * ld + w * v, e);
                if constexpr (square)
                    acc[v] += e * e;
                else
                    acc[v] += e * qj;
            }
        }
    }
    template <class V, std::size_t P>
    VORNAK_FORCE_INLINE inline static void add_zero(V* acc) {
        V zero;
        lanes_splat(zero, 0.0);
        VORNAK_UNROLL_GROUPS
        for (std::size_t v = 0; v < P; ++v) acc[v] += zero;
    }

    template <class V, std::size_t P, class Cols, class Omitted>
    VORNAK_FORCE_INLINE inline static void run(double* x, std::size_t ld, Cols cols, Omitted omitted,
                                               const double* q, double* c1, double* c2, double* norm2) {
        constexpr std::size_t w = kWidth<V>;
        V a1[P], a2[P], a3[P];
        VORNAK_UNROLL_GROUPS
        for (std::size_t v = 0; v < P; ++v) {
            lanes_splat(a1[v], -0.0);
            lanes_splat(a2[v], -0.0);
            lanes_splat(a3[v], -0.0);
        }
        const auto split = columns_before(omitted, cols);
        const bool zero = adds_zero(omitted);
        first<V, P>(x, ld, q, 0, split, a1);
        if (zero) {
            add_zero<V, P>(a1);
            first<V, P>(x, ld, q, split, cols, a1);
        }
        subtract<V, P, false>(x, ld, q, 0, split, a1, a2);
        if (zero) {
            add_zero<V, P>(a2);
            subtract<V, P, false>(x, ld, q, split, cols, a1, a2);
        }
        subtract<V, P, true>(x, ld, q, 0, split, a2, a3);
        if (zero) {
            add_zero<V, P>(a3);
            subtract<V, P, true>(x, ld, q, split, cols, a2, a3);
        }
        VORNAK_UNROLL_GROUPS
        for (std::size_t v = 0; v < P; ++v) {
            store_group(c1 + w * v, a1[v]);
            store_group(c2 + w * v, a2[v]);
            store_group(norm2 + w * v, a3[v]);
        }
    }
};

// out_o[v] = start + Σ_{m < len} coef_o[m]·row_at(m)[offset + v] for the P lane pairs
// from out_o, each lane's sum in m order, for M outputs o (coef_o = coef + o·coef_ld,
// out_o = out + o·out_ld) that share the rows: their sums advance side by side.
template <std::size_t M>
struct CombineRows {
    template <std::size_t P, class RowAt, class Len>
    VORNAK_FORCE_INLINE inline static void run(const RowAt& row_at, std::size_t offset, const double* coef,
                                               std::size_t coef_ld, Len len, double start, double* out,
                                               std::size_t out_ld) {
        using Pair = simd::f64x2;
        Pair acc[M][P];
        VORNAK_UNROLL_GROUPS
        for (std::size_t o = 0; o < M; ++o) {
            VORNAK_UNROLL_GROUPS
            for (std::size_t v = 0; v < P; ++v) acc[o][v] = simd::splat(start);
        }
        for (std::size_t mm = 0; mm < len; ++mm) {
            const double* x = row_at(mm) + offset;
            VORNAK_UNROLL_GROUPS
            for (std::size_t o = 0; o < M; ++o) {
                const Pair c = simd::splat(coef[o * coef_ld + mm]);
                VORNAK_UNROLL_GROUPS
                for (std::size_t v = 0; v < P; ++v) acc[o][v] += c * simd::load(x + 2 * v);
            }
        }
        VORNAK_UNROLL_GROUPS
        for (std::size_t o = 0; o < M; ++o) {
            VORNAK_UNROLL_GROUPS
            for (std::size_t v = 0; v < P; ++v) simd::store(out + o * out_ld + 2 * v, acc[o][v]);
        }
    }
};

// CombineRows on Q groups V of four lanes and, when Tail, one pair after them: the same
// lanes and the same sums, fewer instructions.
template <std::size_t M>
struct CombineRowsWide {
    template <class V, std::size_t Q, bool Tail, class RowAt, class Len>
    VORNAK_FORCE_INLINE inline static void run(const RowAt& row_at, std::size_t offset, const double* coef,
                                               std::size_t coef_ld, Len len, double start, double* out,
                                               std::size_t out_ld) {
        using Pair = simd::f64x2;
        constexpr std::size_t w = kWidth<V>;
        V acc[M][Q > 0 ? Q : 1], c, e;
        Pair tail[M];
        VORNAK_UNROLL_GROUPS
        for (std::size_t o = 0; o < M; ++o) {
            tail[o] = simd::splat(start);
            VORNAK_UNROLL_GROUPS
            for (std::size_t v = 0; v < Q; ++v) lanes_splat(acc[o][v], start);
        }
        for (std::size_t mm = 0; mm < len; ++mm) {
            const double* x = row_at(mm) + offset;
            VORNAK_UNROLL_GROUPS
            for (std::size_t o = 0; o < M; ++o) {
                lanes_splat(c, coef[o * coef_ld + mm]);
                VORNAK_UNROLL_GROUPS
                for (std::size_t v = 0; v < Q; ++v) {
                    load_group(e, x + w * v);
                    acc[o][v] += c * e;
                }
                if constexpr (Tail) tail[o] += simd::splat(coef[o * coef_ld + mm]) * simd::load(x + w * Q);
            }
        }
        VORNAK_UNROLL_GROUPS
        for (std::size_t o = 0; o < M; ++o) {
            VORNAK_UNROLL_GROUPS
            for (std::size_t v = 0; v < Q; ++v) store_group(out + o * out_ld + w * v, acc[o][v]);
            if constexpr (Tail) simd::store(out + o * out_ld + w * Q, tail[o]);
        }
    }
};

// out_o[v] = start + Σ_{m < len} coef_o[m]·row_at(m)[v] for v < lanes and the M outputs
// o < M (coef_o = coef + o·coef_ld, out_o = out + o·out_ld), each lane's sum in m order;
// row_at(m) points at whole lane pairs (lanes rounded up to pairs are read, and written
// to out). The lanes of up to kGroupPairs pairs of every output (kGroupPairs / M on
// pairs) advance together, as pairs or, for V of four lanes, as groups of four with a
// pair left over: every lane is its own sum either way, so every grouping gives the same
// bits. Several outputs share each row's loads, and their independent sums overlap.
template <class V, std::size_t M, class RowAt, class Len>
VORNAK_FORCE_INLINE inline void combine_rows_of(const RowAt& row_at, const double* coef, std::size_t coef_ld,
                                                Len len, double start, std::size_t lanes, double* out,
                                                std::size_t out_ld) {
    // Four-lane groups keep each output's sixteen lanes in registers; pairs fewer.
    constexpr std::size_t most_pairs = kWidth<V> == 4 ? kGroupPairs : kGroupPairs / M;
    // The passes run from the last lanes back to the first: an output whose lanes end in
    // half a pair writes one value into the next output's first lane, which the first
    // pass then writes over.
    constexpr std::size_t per_pass = 2 * most_pairs;
    for (std::size_t pass = (lanes + per_pass - 1) / per_pass; pass-- > 0;) {
        const std::size_t s0 = pass * per_pass;
        const std::size_t pairs = std::min((lanes - s0 + kLanes - 1) / kLanes, most_pairs);
        if constexpr (kWidth<V> == 4) {
            using K = CombineRowsWide<M>;
            switch (pairs) {
                case 1: K::template run<V, 0, true>(row_at, s0, coef, coef_ld, len, start, out + s0, out_ld); break;
                case 2: K::template run<V, 1, false>(row_at, s0, coef, coef_ld, len, start, out + s0, out_ld); break;
                case 3: K::template run<V, 1, true>(row_at, s0, coef, coef_ld, len, start, out + s0, out_ld); break;
                case 4: K::template run<V, 2, false>(row_at, s0, coef, coef_ld, len, start, out + s0, out_ld); break;
                case 5: K::template run<V, 2, true>(row_at, s0, coef, coef_ld, len, start, out + s0, out_ld); break;
                case 6: K::template run<V, 3, false>(row_at, s0, coef, coef_ld, len, start, out + s0, out_ld); break;
                case 7: K::template run<V, 3, true>(row_at, s0, coef, coef_ld, len, start, out + s0, out_ld); break;
                default: K::template run<V, 4, false>(row_at, s0, coef, coef_ld, len, start, out + s0, out_ld); break;
            }
        } else {
            using K = CombineRows<M>;
            constexpr auto cap = [](std::size_t p) { return p < most_pairs ? p : most_pairs; };
            switch (pairs) {
                case 1: K::template run<1>(row_at, s0, coef, coef_ld, len, start, out + s0, out_ld); break;
                case 2: K::template run<2>(row_at, s0, coef, coef_ld, len, start, out + s0, out_ld); break;
                case 3: K::template run<3>(row_at, s0, coef, coef_ld, len, start, out + s0, out_ld); break;
                case 4: K::template run<4>(row_at, s0, coef, coef_ld, len, start, out + s0, out_ld); break;
                case 5: K::template run<cap(5)>(row_at, s0, coef, coef_ld, len, start, out + s0, out_ld); break;
                case 6: K::template run<cap(6)>(row_at, s0, coef, coef_ld, len, start, out + s0, out_ld); break;
                case 7: K::template run<cap(7)>(row_at, s0, coef, coef_ld, len, start, out + s0, out_ld); break;
                default: K::template run<most_pairs>(row_at, s0, coef, coef_ld, len, start, out + s0, out_ld); break;
            }
        }
    }
}

// out[v] = start + Σ_{m < len} coef[m]·row_at(m)[v] for v < lanes (combine_rows_of with
// one output).
template <class V = simd::f64x2, class RowAt, class Len>
VORNAK_FORCE_INLINE inline void combine_rows(const RowAt& row_at, const double* coef, Len len, double start,
                                             std::size_t lanes, double* out) {
    combine_rows_of<V, 1>(row_at, coef, 0, len, start, lanes, out, 0);
}

// combine_rows for `count` outputs (coef_o = coef + o·coef_ld, out_o = out + o·out_ld),
// two at a time.
template <class V = simd::f64x2, class RowAt, class Len>
VORNAK_FORCE_INLINE inline void combine_rows_each(const RowAt& row_at, const double* coef, std::size_t coef_ld,
                                                  std::size_t count, Len len, double start, std::size_t lanes,
                                                  double* out, std::size_t out_ld) {
    std::size_t o = 0;
    for (; o + 2 <= count; o += 2)
        combine_rows_of<V, 2>(row_at, coef + o * coef_ld, coef_ld, len, start, lanes, out + o * out_ld, out_ld);
    if (o < count) combine_rows_of<V, 1>(row_at, coef + o * coef_ld, 0, len, start, lanes, out + o * out_ld, 0);
}

// The same with a stop flag (null: none): in blocks of outputs, before each of which it
// reads the flag; each output's sums are its own, so the bits are the same. False when
// asked to stop. For a large state's products, n³ of them.
template <class V = simd::f64x2, class RowAt, class Len>
VORNAK_FORCE_INLINE inline bool combine_rows_each(const RowAt& row_at, const double* coef, std::size_t coef_ld,
                                                  std::size_t count, Len len, double start, std::size_t lanes,
                                                  double* out, std::size_t out_ld, const stop::Flag* flag) {
    if (!flag) {
        combine_rows_each<V>(row_at, coef, coef_ld, count, len, start, lanes, out, out_ld);
        return true;
    }
    constexpr std::size_t kBlock = 16;
    for (std::size_t lo = 0; lo < count; lo += kBlock) {
        if (stop::requested(flag)) return false;
        combine_rows_each<V>(row_at, coef + lo * coef_ld, coef_ld, std::min(kBlock, count - lo), len, start, lanes,
                             out + lo * out_ld, out_ld);
    }
    return true;
}

// P = R Rᵀ (n × n) from a square factor R and its transpose rt (column j of R at
// rt + j·n, readable a lane pair past its end): the entries k ≤ i of row i side by
// side in lanes, each Σ_j R_ij·R_kj in j order from -0.0, written to (i, k) and (k, i).
// These are root_covariance_into's sums, so its bits. `lanes` holds n values and a pair.
// Rows [lo, hi) only: a caller that reads a stop flag between blocks of rows gets the
// same entries.
template <class V = simd::f64x2, class N>
VORNAK_FORCE_INLINE inline void covariance_of_root_rows(const double* r, const double* rt, N n, double* lanes,
                                                        double* p, std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
        combine_rows<V>([&](std::size_t j) { return rt + j * n; }, r + i * n, n, -0.0, i + 1, lanes);
        for (std::size_t k = 0; k <= i; ++k) {
            p[i * n + k] = lanes[k];
            p[k * n + i] = lanes[k];
        }
    }
}
template <class V = simd::f64x2, class N>
VORNAK_FORCE_INLINE inline void covariance_of_root(const double* r, const double* rt, N n, double* lanes,
                                                   double* p) {
    covariance_of_root_rows<V>(r, rt, n, lanes, p, 0, n);
}

// The same, reading `flag` (null: none) between blocks of rows: at 1,000 coordinates the
// product takes a good part of a second. False, with P part-way, when asked to stop.
template <class V = simd::f64x2, class N>
VORNAK_FORCE_INLINE inline bool covariance_of_root(const double* r, const double* rt, N n, double* lanes,
                                                   double* p, const stop::Flag* flag) {
    if (!flag) {
        covariance_of_root_rows<V>(r, rt, n, lanes, p, 0, n);
        return true;
    }
    constexpr std::size_t kRows = 16;
    for (std::size_t lo = 0; lo < n; lo += kRows) {
        if (stop::requested(flag)) return false;
        covariance_of_root_rows<V>(r, rt, n, lanes, p, lo, std::min<std::size_t>(lo + kRows, n));
    }
    return true;
}

// rt = Rᵀ for a square R.
template <class N>
VORNAK_FORCE_INLINE inline void transpose_square(const double* r, N n, double* rt) {
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) rt[j * n + i] = r[i * n + j];
}

// Whether every value is finite: x·0 is NaN exactly for NaN and infinities, and a NaN
// anywhere makes its lane's sum NaN.
VORNAK_FORCE_INLINE inline bool all_finite_pairs(const double* x, std::size_t count) {
    using Pair = simd::f64x2;
    Pair acc0 = simd::splat(0.0), acc1 = simd::splat(0.0);
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        acc0 += simd::load(x + i) * 0.0;
        acc1 += simd::load(x + i + 2) * 0.0;
    }
    double rest = 0.0;
    for (; i < count; ++i) rest += x[i] * 0.0;
    const Pair acc = acc0 + acc1;
    return acc[0] == acc[0] && acc[1] == acc[1] && rest == rest;
}

// The largest |x| of finite values (0 for none); the maximum does not depend on the order.
VORNAK_FORCE_INLINE inline double largest_magnitude(const double* x, std::size_t count) {
    double m[4] = {0.0, 0.0, 0.0, 0.0};
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4)
        for (std::size_t v = 0; v < 4; ++v) m[v] = std::max(m[v], std::abs(x[i + v]));
    for (; i < count; ++i) m[0] = std::max(m[0], std::abs(x[i]));
    return std::max(std::max(m[0], m[1]), std::max(m[2], m[3]));
}

// The rank cut-off of orthogonalise per stacked row and column, relative to the row's
// scale.
inline constexpr double kRankCutoffUnit = 0x1p-46;

// Row Gram–Schmidt of M (rows × cols, row-major) with largest-norm pivoting and a
// second projection pass, into R (rows × rows), B (rows × cols) and the pivot order;
// returns the rank, or nothing when M holds a NaN or an infinity. Every sum of every
// row runs in index order from -0.0 exactly as a row-by-row loop would; the rows
// still to be pivoted sit in slots of a transposed matrix so that the sums of several
// rows advance together. A pivot leaves by moving the last slot into its place, and
// equal norms go to the higher row index: the later row, as in a list kept in order.
//
// M may leave out columns that are +0.0 in every row (`omitted`, see OmittedZeros): R,
// the order and the kept columns of B are then those of the full-width M bit for bit.
//
// V is the lane group the projections run on (see kWidestLanes); every width gives the
// same bits.
//
// With a stop flag, a request seen before a pivot also ends it with nothing: a large
// state's orthogonalisation takes a tenth of a second and more.
//
// A row whose deflated norm is at most (rows + cols)·`cutoff_unit` of its scale is not
// pivoted on (see kRankCutoffUnit).
template <class V = simd::f64x2, class Rows, class Cols, class Omitted = NoOmittedColumns>
VORNAK_FORCE_INLINE inline std::optional<std::size_t> orthogonalise(const double* m, Rows rows, Cols cols,
                                                                    OrthogonalBuffers buf, double* r, double* b,
                                                                    std::size_t* order, Omitted omitted = {},
                                                                    const stop::Flag* flag = nullptr,
                                                                    double cutoff_unit = kRankCutoffUnit) {
    using Pair = simd::f64x2;
    using simd::load;
    using simd::splat;
    using simd::store;
    const auto ld = lane_stride(rows);
    double* __restrict w = buf.work;
    double* __restrict scale = buf.scales;
    std::size_t* __restrict slot = buf.slots;
    double* __restrict norm2 = buf.sums;
    double* __restrict c1 = buf.sums + ld;
    double* __restrict c2 = buf.sums + 2 * ld;
    double* __restrict norm = buf.sums + 3 * ld;

    // Rows scaled to a largest entry of 1, so that the norms and the rank cut-off do not
    // depend on how differently the stacked rows are scaled. The largest magnitude of
    // finite values does not depend on the order it is taken in.
    if (!all_finite_pairs(m, rows * cols)) return std::nullopt;
    for (std::size_t i = 0; i < rows; ++i) scale[i] = largest_magnitude(m + i * cols, cols);
    // A row of zeros keeps scale 0 and stays as it is: it is divided by 1. Two rows at a
    // time, so that the divisions run in pairs.
    for (std::size_t i = 0; i < rows; i += 2) {
        const double* row0 = m + i * cols;
        if (i + 1 < rows) {
            const double* row1 = row0 + cols;
            const Pair d{scale[i] > 0.0 ? scale[i] : 1.0, scale[i + 1] > 0.0 ? scale[i + 1] : 1.0};
            for (std::size_t j = 0; j < cols; ++j) store(w + j * ld + i, Pair{row0[j], row1[j]} / d);
        } else {
            const double d = scale[i] > 0.0 ? scale[i] : 1.0;
            for (std::size_t j = 0; j < cols; ++j) w[j * ld + i] = row0[j] / d;
        }
    }
    for (std::size_t i = 0; i < rows; ++i) slot[i] = i;
    // Slots past the rows only ever feed lanes whose results are dropped.
    for (std::size_t i = rows; i < ld; ++i) {
        for (std::size_t j = 0; j < cols; ++j) w[j * ld + i] = 0.0;
        norm2[i] = c1[i] = c2[i] = 0.0;
    }
    std::fill_n(r, rows * rows, 0.0);

    // The rank cut-off counts the left-out columns too, as the full-width stack would.
    const double threshold = static_cast<double>(rows + full_width(omitted, cols)) * cutoff_unit;
    for (std::size_t s0 = 0; s0 < rows; s0 += kGroupLanes)
        by_groups<SquaredNorms, V>(rows - s0, w + s0, ld, cols, omitted, norm2 + s0);
    std::size_t rank = 0;
    for (std::size_t k = 0; k < rows; ++k) {
        if (stop::requested(flag)) return std::nullopt;
        const std::size_t count = rows - k;
        for (std::size_t v = 0; v < count; v += 2) store(norm + v, pair_sqrt(load(norm2 + v)));
        // Selects without branching: which slot wins is data, and a mispredicted branch
        // per slot would cost more than the comparison.
        std::size_t at = 0;
        auto best_key = forecast_common::total_order_key(norm[0]);
        for (std::size_t s = 1; s < count; ++s) {
            const auto key = forecast_common::total_order_key(norm[s]);
            const bool wins = key > best_key || (key == best_key && slot[s] > slot[at]);
            at = wins ? s : at;
            best_key = wins ? key : best_key;
        }
        const double best = norm[at];
        if (best <= threshold) break;

        double* __restrict q = b + k * cols;
        const Pair best2 = splat(best);
        std::size_t jq = 0;
        for (; jq + 1 < cols; jq += 2) store(q + jq, Pair{w[jq * ld + at], w[(jq + 1) * ld + at]} / best2);
        if (jq < cols) q[jq] = w[jq * ld + at] / best;
        order[rank++] = slot[at];

        // Two projection passes: the second removes what rounding left of the first, which
        // keeps the basis orthonormal when rows are nearly dependent. The second
        // coefficient sums the once-projected entries as they are made, and the next
        // squared norms sum the twice-projected ones: each in index order.
        for (std::size_t s0 = 0; s0 < count; s0 += kGroupLanes)
            by_groups<ProjectTwice, V>(count - s0, w + s0, ld, cols, omitted, q, c1 + s0, c2 + s0, norm2 + s0);
        for (std::size_t s = 0; s < count; ++s) r[slot[s] * rows + k] = (c1[s] + c2[s]) * scale[slot[s]];

        const std::size_t last = count - 1;
        if (at != last) {
            for (std::size_t j = 0; j < cols; ++j) w[j * ld + at] = w[j * ld + last];
            slot[at] = slot[last];
            norm2[at] = norm2[last];
        }
    }
    // The rows of B past the rank; the others hold their q.
    std::fill_n(b + rank * cols, (rows - rank) * cols, 0.0);
    return rank;
}

// Adds to `left` (rows × rows, rows `stride` apart) the covariance E Eᵀ that the last
// orthogonalise of `rows` rows and `cols` kept columns left out at its rank cut-off: E's
// rows are the deflated rows never pivoted on, in the units of M, and zero elsewhere. It
// reads what that call left in buf. Whether any of them is not zero.
//
// Each entry is Σ_j E_aj·E_bj in j order from -0.0, then scaled. Beside a carried block
// nearly every row is left out, and summed one entry at a time over the transposed rows
// (a stride of `rows` per term) a state of 1,000 coordinates took 8 s a step. The sums of a
// tile of entries are kept side by side instead while j runs over the columns, reading the
// rows' entries where they lie together: each entry takes the same terms in the same
// order, so the bits are the entry-by-entry loop's. V is the lane group of the tile's rows.
//
// With a stop flag, a request seen before a band of rows gives up with `left` part-way.
// A few rows left out (a root beside a small state, every step) are summed entry by entry,
// in the same order: the tile's bookkeeping would cost such a step more than its sums.
inline constexpr std::size_t kLeftOutEntryByEntry = 4;

template <class Rows, class Cols>
VORNAK_FORCE_INLINE inline bool add_left_out_entries(const OrthogonalBuffers& buf, Rows rows, Cols cols,
                                                     std::size_t rank, double* left, std::size_t stride) {
    const std::size_t ld = lane_stride(rows);
    const std::size_t count = rows - rank;
    bool any = false;
    for (std::size_t a = 0; a < count; ++a) {
        for (std::size_t b = 0; b <= a; ++b) {
            double sum = -0.0;
            for (std::size_t j = 0; j < cols; ++j) sum += buf.work[j * ld + a] * buf.work[j * ld + b];
            sum *= buf.scales[buf.slots[a]] * buf.scales[buf.slots[b]];
            any = any || sum != 0.0;
            left[buf.slots[a] * stride + buf.slots[b]] += sum;
            if (a != b) left[buf.slots[b] * stride + buf.slots[a]] += sum;
        }
    }
    return any;
}

template <class V = simd::f64x2, class Rows, class Cols>
VORNAK_FORCE_INLINE inline bool add_left_out(const OrthogonalBuffers& buf, Rows rows, Cols cols, std::size_t rank,
                                             double* left, std::size_t stride,
                                             const stop::Flag* flag = nullptr) {
    if (rows - rank <= kLeftOutEntryByEntry) return add_left_out_entries(buf, rows, cols, rank, left, stride);
    constexpr std::size_t w = kWidth<V>;
    // A tile's sums, 8 KB, stay in the first-level cache.
    constexpr std::size_t kTile = 32;
    constexpr std::size_t kGroups = kTile / w;
    const std::size_t ld = lane_stride(rows);
    const std::size_t count = rows - rank;
    const double* __restrict e = buf.work;
    bool any = false;
    V sums[kTile * kGroups];
    V minus_zero, x, y;
    lanes_splat(minus_zero, -0.0);
    for (std::size_t a0 = 0; a0 < count; a0 += kTile) {
        if (stop::requested(flag)) return any;
        const std::size_t a_count = std::min(kTile, count - a0);
        // Entries (a, b) with b ≤ a: the tiles up to the diagonal's, whose row i needs its
        // first i + 1 entries. A row's last group may reach past `count`, never past ld:
        // those lanes are dropped.
        for (std::size_t b0 = 0; b0 <= a0; b0 += kTile) {
            const bool diagonal = b0 == a0;
            const std::size_t b_count = std::min(kTile, count - b0);
            const std::size_t groups = (b_count + w - 1) / w;
            const auto row_groups = [&](std::size_t i) { return diagonal ? i / w + 1 : groups; };
            for (std::size_t i = 0; i < a_count; ++i)
                for (std::size_t g = 0; g < row_groups(i); ++g) sums[i * kGroups + g] = minus_zero;
            for (std::size_t j = 0; j < cols; ++j) {
                const double* row = e + j * ld;
                for (std::size_t i = 0; i < a_count; ++i) {
                    lanes_splat(x, row[a0 + i]);
                    V* s = sums + i * kGroups;
                    for (std::size_t g = 0; g < row_groups(i); ++g) {
                        load_group(y, row + b0 + g * w);
                        s[g] = s[g] + x * y;
                    }
                }
            }
            for (std::size_t i = 0; i < a_count; ++i) {
                const std::size_t a = a0 + i;
                double values[kTile];
                std::memcpy(values, sums + i * kGroups, row_groups(i) * sizeof(V));
                const std::size_t last = diagonal ? i + 1 : b_count;
                for (std::size_t k = 0; k < last; ++k) {
                    const std::size_t b = b0 + k;
                    const double sum = values[k] * (buf.scales[buf.slots[a]] * buf.scales[buf.slots[b]]);
                    any = any || sum != 0.0;
                    left[buf.slots[a] * stride + buf.slots[b]] += sum;
                    if (a != b) left[buf.slots[b] * stride + buf.slots[a]] += sum;
                }
            }
        }
    }
    return any;
}

}  // namespace vornak::state_space::detail
