// Exponential and log1p two doubles at a time in SSE2 registers (the x86-64
// baseline), for the per-observation work of the evaluator. Every lane performs
// the same IEEE operations in the same order whatever its neighbour holds, so a
// result depends neither on where it sits in a block nor on the machine: no libm
// call is made (libm picks FMA code paths by CPU, which moves last bits between
// machines), and the build contracts nothing into fused multiply-adds.
//
// e^x uses the classic Cody-Waite reduction e^x = 2^n e^r with |r| <= ln2/2 and a
// rational approximation of e^r carried in two parts. ln(1 + t) for t in [0, 1] uses
// ln(1 + f) = 2 atanh(s), s = f / (2 + f), with f = t below 1/2 and f = (t - 1)/2
// (exact) above, so that |s| <= 1/5, and a polynomial in s^2. Both stay below one
// ulp of error (tests/core/test_evaluator.cpp sweeps them against long double).
#pragma once

#include <cstdint>
#include <cstring>

#include <emmintrin.h>

namespace vornak::simd {

typedef double f64x2 __attribute__((vector_size(16)));
typedef std::int64_t mask2 __attribute__((vector_size(16)));  // comparison results: all ones or zero
typedef std::uint64_t u64x2 __attribute__((vector_size(16)));

inline f64x2 splat(double v) { return f64x2{v, v}; }
inline f64x2 load(const double* p) {
    f64x2 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store(double* p, f64x2 v) { std::memcpy(p, &v, sizeof v); }
inline u64x2 bits(f64x2 v) { return reinterpret_cast<u64x2>(v); }
inline f64x2 bits_or(f64x2 a, f64x2 b) { return reinterpret_cast<f64x2>(bits(a) | bits(b)); }
inline f64x2 bits_xor(f64x2 a, f64x2 b) { return reinterpret_cast<f64x2>(bits(a) ^ bits(b)); }
inline f64x2 bits_and(mask2 m, f64x2 a) { return reinterpret_cast<f64x2>(m & reinterpret_cast<mask2>(a)); }
// -|v|, by setting the sign bit.
inline f64x2 neg_abs(f64x2 v) { return bits_or(v, splat(-0.0)); }

// a > b ? a : b and a < b ? a : b: b when either is NaN (MAXPD and MINPD return their
// second operand then), so max_keep(lo, x) clamps x from below and keeps a NaN x.
inline f64x2 max_keep(f64x2 a, f64x2 b) { return _mm_max_pd(a, b); }
inline f64x2 min_keep(f64x2 a, f64x2 b) { return _mm_min_pd(a, b); }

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
inline f64x2 pow2_from_shifted(u64x2 shifted) { return reinterpret_cast<f64x2>((shifted + 1023) << 52); }
}  // namespace detail

// y and k with e^x = y 2^n, k the bits of n + kShifter, for x in [-746, 710] or NaN.
struct ExpParts {
    f64x2 y;
    f64x2 k;
};
inline ExpParts exp_parts(f64x2 xc) {
    using namespace detail;
    const f64x2 k = xc * kLog2e + kShifter;
    const f64x2 n = k - kShifter;  // round(x / ln 2)
    const f64x2 hi = xc - n * kLn2Hi;
    const f64x2 lo = n * kLn2Lo;
    const f64x2 r = hi - lo;
    const f64x2 t = r * r;
    const f64x2 c = r - t * (kExpP1 + t * (kExpP2 + t * (kExpP3 + t * (kExpP4 + t * kExpP5))));
    return {1.0 - ((lo - (r * c) / (2.0 - c)) - hi), k};
}

// e^x for x in [-746, 710] or NaN; see exp.
inline f64x2 exp_in_range(f64x2 xc) {
    using namespace detail;
    const auto [y, k] = exp_parts(xc);
    // 2^n as 2^h 2^(n-h) with h = round(n / 2): both factors are normal numbers, the
    // first product is exact, and only the second one rounds (subnormal results).
    const f64x2 h = (k - kShifter) * 0.5 + kShifter;
    const u64x2 hb = reinterpret_cast<u64x2>(h);
    const u64x2 rest = reinterpret_cast<u64x2>(k) - hb + kShifterBits;
    return (y * pow2_from_shifted(hb)) * pow2_from_shifted(rest);
}

// The arguments for which exp_normal_range is exp: 2^n is then a normal number and
// y 2^n one rounded product, as in exp's two-step scaling.
constexpr double kExpNormalLow = -708.0;
constexpr double kExpNormalHigh = 709.0;

// e^x for kExpNormalLow <= x <= kExpNormalHigh or NaN: exp's bits without the clamps
// and with one scaling.
inline f64x2 exp_normal_range(f64x2 x) {
    const auto [y, k] = exp_parts(x);
    return y * detail::pow2_from_shifted(reinterpret_cast<u64x2>(k));
}

// e^x with an error below one ulp: +0 below about -745.13, +inf above about 709.78,
// NaN for NaN. Subnormal results are rounded once. Beyond the clamps every result
// is 0 or inf; clamping keeps the exponent arithmetic in range.
inline f64x2 exp(f64x2 x) { return exp_in_range(min_keep(splat(710.0), max_keep(splat(-746.0), x))); }

// ln(1 + t) for 0 <= t <= 1 (NaN for NaN), with an error below one ulp.
inline f64x2 log1p_unit(f64x2 t) {
    using namespace detail;
    // From 1/2 on, ln(1 + t) = ln 2 + ln(1 + f) with f = (t - 1)/2 = t/2 - 1/2, exact by
    // Sterbenz's lemma; below, f = t. Then ln(1 + f) = f - (f^2/2 - s (f^2/2 + z P(z))),
    // which keeps f itself out of every rounding but the last.
    const mask2 upper = t >= 0.5;
    const f64x2 f = upper ? 0.5 * t - 0.5 : t;
    const f64x2 k = bits_and(upper, splat(1.0));
    const f64x2 hfsq = 0.5 * f * f;
    const f64x2 s = f / (2.0 + f);
    const f64x2 z = s * s;
    const f64x2 p = kLogP4 + z * (kLogP5 + z * (kLogP6 + z * kLogP7));
    const f64x2 r = z * (kLogP0 + z * (kLogP1 + z * (kLogP2 + z * (kLogP3 + z * p))));
    return k * kLn2Hi - ((hfsq - (s * (hfsq + r) + k * kLn2Lo)) - f);
}

}  // namespace vornak::simd
