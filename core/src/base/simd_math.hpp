// Two doubles at a time for the per-observation work of the evaluator: the lane-pair
// types, and exponential and log1p on them. Two lane pairs run the same code: SSE2
// registers (the x86-64 baseline) and a portable pair of plain doubles, used where
// SSE2 is missing or when the build sets VORNAK_PORTABLE_SIMD. Every lane of either
// performs the same IEEE operations in the same order whatever its neighbour holds,
// and the build contracts nothing into fused multiply-adds, so both pairs give the
// same bits, on any machine (tests/core/test_simd_twins.cpp compares them). No libm
// call is made here: glibc picks FMA code paths of exp and log by CPU at run time,
// which moves last bits between machines.
//
// e^x uses the classic Cody-Waite reduction e^x = 2^n e^r with |r| <= ln2/2 and a
// rational approximation of e^r carried in two parts. ln(1 + t) for t in [0, 1] uses
// ln(1 + f) = 2 atanh(s), s = f / (2 + f), with f = t below 1/2 and f = (t - 1)/2
// (exact) above, so that |s| <= 1/5, and a polynomial in s^2. Both stay below one
// ulp of error (tests/core/test_evaluator.cpp sweeps them against long double).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "base/inline.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#define VORNAK_HAVE_SSE2 1
#else
#define VORNAK_HAVE_SSE2 0
#endif

namespace vornak::simd {

// Two values of T in plain C++: every operation is the scalar operation on each lane.
template <class T>
struct Pair {
    T lane[2];
    constexpr T operator[](std::size_t i) const { return lane[i]; }
};

template <class T>
constexpr Pair<T> operator+(Pair<T> a, Pair<T> b) { return {a.lane[0] + b.lane[0], a.lane[1] + b.lane[1]}; }
template <class T>
constexpr Pair<T> operator-(Pair<T> a, Pair<T> b) { return {a.lane[0] - b.lane[0], a.lane[1] - b.lane[1]}; }
template <class T>
constexpr Pair<T> operator*(Pair<T> a, Pair<T> b) { return {a.lane[0] * b.lane[0], a.lane[1] * b.lane[1]}; }
template <class T>
constexpr Pair<T> operator/(Pair<T> a, Pair<T> b) { return {a.lane[0] / b.lane[0], a.lane[1] / b.lane[1]}; }
template <class T>
constexpr Pair<T> operator|(Pair<T> a, Pair<T> b) { return {a.lane[0] | b.lane[0], a.lane[1] | b.lane[1]}; }
template <class T>
constexpr Pair<T> operator^(Pair<T> a, Pair<T> b) { return {a.lane[0] ^ b.lane[0], a.lane[1] ^ b.lane[1]}; }
template <class T>
constexpr Pair<T> operator&(Pair<T> a, Pair<T> b) { return {a.lane[0] & b.lane[0], a.lane[1] & b.lane[1]}; }
template <class T>
constexpr Pair<T> operator<<(Pair<T> a, int n) { return {a.lane[0] << n, a.lane[1] << n}; }
template <class T>
constexpr Pair<T> operator-(Pair<T> a) { return {-a.lane[0], -a.lane[1]}; }
template <class T>
constexpr Pair<T> operator~(Pair<T> a) { return {~a.lane[0], ~a.lane[1]}; }
// A scalar operand stands for the pair holding it twice.
template <class T>
constexpr Pair<T> operator+(Pair<T> a, std::type_identity_t<T> b) { return a + Pair<T>{b, b}; }
template <class T>
constexpr Pair<T> operator+(std::type_identity_t<T> a, Pair<T> b) { return Pair<T>{a, a} + b; }
template <class T>
constexpr Pair<T> operator-(Pair<T> a, std::type_identity_t<T> b) { return a - Pair<T>{b, b}; }
template <class T>
constexpr Pair<T> operator-(std::type_identity_t<T> a, Pair<T> b) { return Pair<T>{a, a} - b; }
template <class T>
constexpr Pair<T> operator*(Pair<T> a, std::type_identity_t<T> b) { return a * Pair<T>{b, b}; }
template <class T>
constexpr Pair<T> operator*(std::type_identity_t<T> a, Pair<T> b) { return Pair<T>{a, a} * b; }
template <class T>
constexpr Pair<T> operator/(Pair<T> a, std::type_identity_t<T> b) { return a / Pair<T>{b, b}; }
template <class T>
constexpr Pair<T>& operator+=(Pair<T>& a, Pair<T> b) { return a = a + b; }
// Comparisons give all ones (true) or zero per lane, as vector comparisons do.
constexpr Pair<std::int64_t> operator>=(Pair<double> a, double b) {
    return {a.lane[0] >= b ? -1 : 0, a.lane[1] >= b ? -1 : 0};
}
constexpr Pair<std::int64_t> operator<(Pair<double> a, Pair<double> b) {
    return {a.lane[0] < b.lane[0] ? -1 : 0, a.lane[1] < b.lane[1] ? -1 : 0};
}
constexpr Pair<std::int64_t> operator>(Pair<double> a, Pair<double> b) {
    return {a.lane[0] > b.lane[0] ? -1 : 0, a.lane[1] > b.lane[1] ? -1 : 0};
}
constexpr Pair<std::int64_t> operator!=(Pair<double> a, Pair<double> b) {
    return {a.lane[0] != b.lane[0] ? -1 : 0, a.lane[1] != b.lane[1] ? -1 : 0};
}

// The eight partial sums of lane_sum combined pairwise.
inline double combine_lanes(const double* p) {
    return ((p[0] + p[1]) + (p[2] + p[3])) + ((p[4] + p[5]) + (p[6] + p[7]));
}

// Adds term(i) for i < n into eight interleaved partial sums (element i into partial
// i mod 8), combined pairwise as ((p0 + p1) + (p2 + p3)) + ((p4 + p5) + (p6 + p7)).
// Neighbouring additions overlap instead of queueing on a single chain, and the
// order depends on n alone, never on the vector width the compiler picks.
template <class Term>
inline double lane_sum(std::size_t n, Term&& term) {
    constexpr std::size_t kLanes = 8;
    double p[kLanes] = {-0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0};
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes)
        for (std::size_t l = 0; l < kLanes; ++l) p[l] += term(i + l);
    for (std::size_t l = 0; i < n; ++i, ++l) p[l] += term(i);
    return combine_lanes(p);
}

// The portable lane pair.
using PlainPair = Pair<double>;

#if VORNAK_HAVE_SSE2
// The SSE2 lane pair: one XMM register, with the compiler's vector operators.
typedef double Sse2Pair __attribute__((vector_size(16)));
#endif

// The lane pair the evaluator runs on.
#if VORNAK_HAVE_SSE2 && !defined(VORNAK_PORTABLE_SIMD)
using f64x2 = Sse2Pair;
#else
using f64x2 = PlainPair;
#endif

// The same-shaped integer pairs of a lane pair: raw bits, and comparison results.
template <class V>
struct LaneInts;
template <>
struct LaneInts<PlainPair> {
    using bits = Pair<std::uint64_t>;
    using mask = Pair<std::int64_t>;
};
#if VORNAK_HAVE_SSE2
template <>
struct LaneInts<Sse2Pair> {
    typedef std::uint64_t bits __attribute__((vector_size(16)));
    typedef std::int64_t mask __attribute__((vector_size(16)));
};
#endif
template <class V>
using bits_t = typename LaneInts<V>::bits;
template <class V>
using mask_t = typename LaneInts<V>::mask;

template <class V = f64x2>
inline V splat(double v) { return V{v, v}; }
template <class V = f64x2>
inline V load(const double* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class V>
inline void store(double* p, V v) { std::memcpy(p, &v, sizeof v); }

// Lane groups of any width (the plain pair, the SSE2 pair, four doubles under AVX2)
// for kernels compiled once per width. They move by reference: a wide vector passed by
// value would change the calling convention of code compiled without AVX.
template <class V>
inline constexpr std::size_t kWidth = sizeof(V) / sizeof(double);
template <class V>
VORNAK_FORCE_INLINE inline void load_group(V& v, const double* p) {
    std::memcpy(&v, p, sizeof v);
}
template <class V>
VORNAK_FORCE_INLINE inline void store_group(double* p, const V& v) {
    std::memcpy(p, &v, sizeof v);
}
template <class V>
inline bits_t<V> bits(V v) { return std::bit_cast<bits_t<V>>(v); }
template <class V>
inline V from_bits(bits_t<V> b) { return std::bit_cast<V>(b); }
template <class V>
inline V bits_or(V a, V b) { return from_bits<V>(bits(a) | bits(b)); }
template <class V>
inline V bits_xor(V a, V b) { return from_bits<V>(bits(a) ^ bits(b)); }
template <class V>
inline V bits_and(mask_t<V> m, V a) { return from_bits<V>(std::bit_cast<bits_t<V>>(m) & bits(a)); }
// m ? a : b per lane, by bits.
template <class V>
inline V select(mask_t<V> m, V a, V b) {
    const bits_t<V> keep = std::bit_cast<bits_t<V>>(m);
    return from_bits<V>((keep & bits(a)) | (~keep & bits(b)));
}
// Whether any lane of a comparison result is true.
template <class M>
inline bool any(M m) { return (m[0] | m[1]) != 0; }
// -|v|, by setting the sign bit.
template <class V>
inline V neg_abs(V v) { return bits_or(v, splat<V>(-0.0)); }

// a > b ? a : b and a < b ? a : b: b when either is NaN (MAXPD and MINPD return their
// second operand then), so max_keep(lo, x) clamps x from below and keeps a NaN x.
inline PlainPair max_keep(PlainPair a, PlainPair b) {
    return {a[0] > b[0] ? a[0] : b[0], a[1] > b[1] ? a[1] : b[1]};
}
inline PlainPair min_keep(PlainPair a, PlainPair b) {
    return {a[0] < b[0] ? a[0] : b[0], a[1] < b[1] ? a[1] : b[1]};
}
#if VORNAK_HAVE_SSE2
inline Sse2Pair max_keep(Sse2Pair a, Sse2Pair b) { return _mm_max_pd(a, b); }
inline Sse2Pair min_keep(Sse2Pair a, Sse2Pair b) { return _mm_min_pd(a, b); }
#endif

namespace detail {
constexpr double kShifter = 6755399441055744.0;  // 1.5 * 2^52: adding it rounds to an integer in the low bits
constexpr std::uint64_t kShifterBits = 0x4338000000000000;
constexpr double kLog2e = 1.44269504088896338700e+00;
constexpr double kLn2Hi = 6.93147180369123816490e-01;  // ln 2 with 32 trailing zero bits: n * kLn2Hi is exact
constexpr double kLn2Lo = 1.90821492927058770002e-10;
// e^r = 1 + 2r / (R(r^2) - r) with R(r^2) = 2 + r^2 P(r^2), P minimax on |r| <= ln2/2.
constexpr double kExpP1 = 1.66666666666666019037e-01;
constexpr double kExpP2 = -2.77777777770155933842e-03;
constexpr double kExpP3 = 6.61375632143793436117e-05;
constexpr double kExpP4 = -1.65339022054652515390e-06;
constexpr double kExpP5 = 4.13813679705723846039e-08;
// ln((1 + s)/(1 - s)) = 2s + s z P(z) with z = s^2: P is the Chebyshev fit of
// degree 7 on 0 <= z <= 1/25 (error below 1e-18 in z P(z)); P(0) = 2/3.
constexpr double kLogP0 = 0.6666666666666666;
constexpr double kLogP1 = 0.400000000000078;
constexpr double kLogP2 = 0.2857142856733919;
constexpr double kLogP3 = 0.22222223037807243;
constexpr double kLogP4 = 0.18181738454723026;
constexpr double kLogP5 = 0.15388834677801916;
constexpr double kLogP6 = 0.1321036048513262;
constexpr double kLogP7 = 0.13604015707124079;

// 2^e for integer-valued e in [-1022, 1023] given the bits of e + kShifter.
template <class V>
inline V pow2_from_shifted(bits_t<V> shifted) { return from_bits<V>((shifted + 1023) << 52); }
}  // namespace detail

// y and k with e^x = y 2^n, k the bits of n + kShifter, for x in [-746, 710] or NaN.
template <class V>
struct ExpParts {
    V y;
    V k;
};
template <class V>
inline ExpParts<V> exp_parts(V xc) {
    using namespace detail;
    const V k = xc * kLog2e + kShifter;
    const V n = k - kShifter;  // round(x / ln 2)
    const V hi = xc - n * kLn2Hi;
    const V lo = n * kLn2Lo;
    const V r = hi - lo;
    const V t = r * r;
    const V c = r - t * (kExpP1 + t * (kExpP2 + t * (kExpP3 + t * (kExpP4 + t * kExpP5))));
    return {1.0 - ((lo - (r * c) / (2.0 - c)) - hi), k};
}

// e^x for x in [-746, 710] or NaN; see exp.
template <class V>
inline V exp_in_range(V xc) {
    using namespace detail;
    const auto [y, k] = exp_parts(xc);
    // 2^n as 2^h 2^(n-h) with h = round(n / 2): both factors are normal numbers, the
    // first product is exact, and only the second one rounds (subnormal results).
    const V h = (k - kShifter) * 0.5 + kShifter;
    const bits_t<V> hb = bits(h);
    const bits_t<V> rest = bits(k) - hb + kShifterBits;
    return (y * pow2_from_shifted<V>(hb)) * pow2_from_shifted<V>(rest);
}

// The arguments for which exp_normal_range is exp: 2^n is then a normal number and
// y 2^n one rounded product, as in exp's two-step scaling.
constexpr double kExpNormalLow = -708.0;
constexpr double kExpNormalHigh = 709.0;

// e^x for kExpNormalLow <= x <= kExpNormalHigh or NaN: exp's bits without the clamps
// and with one scaling.
template <class V>
inline V exp_normal_range(V x) {
    const auto [y, k] = exp_parts(x);
    return y * detail::pow2_from_shifted<V>(bits(k));
}

// e^x with an error below one ulp: +0 below about -745.13, +inf above about 709.78,
// NaN for NaN. Subnormal results are rounded once. Beyond the clamps every result
// is 0 or inf; clamping keeps the exponent arithmetic in range.
template <class V>
inline V exp(V x) { return exp_in_range(min_keep(splat<V>(710.0), max_keep(splat<V>(-746.0), x))); }

// ln(1 + t) for 0 <= t <= 1 (NaN for NaN), with an error below one ulp.
template <class V>
inline V log1p_unit(V t) {
    using namespace detail;
    // From 1/2 on, ln(1 + t) = ln 2 + ln(1 + f) with f = (t - 1)/2 = t/2 - 1/2, exact by
    // Sterbenz's lemma; below, f = t. Then ln(1 + f) = f - (f^2/2 - s (f^2/2 + z P(z))),
    // which keeps f itself out of every rounding but the last.
    const mask_t<V> upper = t >= 0.5;
    const V f = select<V>(upper, 0.5 * t - 0.5, t);
    const V k = bits_and(upper, splat<V>(1.0));
    const V hfsq = 0.5 * f * f;
    const V s = f / (2.0 + f);
    const V z = s * s;
    const V p = kLogP4 + z * (kLogP5 + z * (kLogP6 + z * kLogP7));
    const V r = z * (kLogP0 + z * (kLogP1 + z * (kLogP2 + z * (kLogP3 + z * p))));
    return k * kLn2Hi - ((hfsq - (s * (hfsq + r) + k * kLn2Lo)) - f);
}

}  // namespace vornak::simd
