// Exponential and log1p two doubles at a time in SSE2 registers (the x86-64
// baseline), for the per-observation work of the evaluator. Every lane performs
// the same IEEE operations in the same order whatever its neighbour holds, so a
// result depends neither on where it sits in a block nor on the machine: no libm
// call is made (libm picks FMA code paths by CPU, which moves last bits between
// machines), and the build contracts nothing into fused multiply-adds.
//
// The reductions are the classic Cody-Waite ones: e^x = 2^n e^r with |r| <= ln2/2
// and a rational approximation of e^r carried in two parts; ln(1 + f) through
// s = f / (2 + f) and a polynomial in s^2 on sqrt(2)/2 <= 1 + f < sqrt(2). Both stay
// below one ulp of error (tests/core/test_evaluator.cpp sweeps them against long
// double).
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
inline f64x2 bits_or(f64x2 a, f64x2 b) { return reinterpret_cast<f64x2>(reinterpret_cast<u64x2>(a) | reinterpret_cast<u64x2>(b)); }
inline f64x2 bits_xor(f64x2 a, f64x2 b) { return reinterpret_cast<f64x2>(reinterpret_cast<u64x2>(a) ^ reinterpret_cast<u64x2>(b)); }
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
// ln((1 + s)/(1 - s)) = 2s + s R(s^2), R minimax on |s| <= 0.1716.
constexpr double kLogLp1 = 6.666666666666735130e-01;
constexpr double kLogLp2 = 3.999999999940941908e-01;
constexpr double kLogLp3 = 2.857142874366239149e-01;
constexpr double kLogLp4 = 2.222219843214978396e-01;
constexpr double kLogLp5 = 1.818357216161805012e-01;
constexpr double kLogLp6 = 1.531383769920937332e-01;
constexpr double kLogLp7 = 1.479819860511658591e-01;
constexpr double kSqrt2Minus1 = 0.41421356237309503;

// 2^e for integer-valued e in [-1022, 1023] given the bits of e + kShifter.
inline f64x2 pow2_from_shifted(u64x2 shifted) { return reinterpret_cast<f64x2>((shifted + 1023) << 52); }
}  // namespace detail

// e^x for x in [-746, 710] or NaN; see exp.
inline f64x2 exp_in_range(f64x2 xc) {
    using namespace detail;
    const f64x2 k = xc * kLog2e + kShifter;
    const f64x2 n = k - kShifter;  // round(x / ln 2)
    const f64x2 hi = xc - n * kLn2Hi;
    const f64x2 lo = n * kLn2Lo;
    const f64x2 r = hi - lo;
    const f64x2 t = r * r;
    const f64x2 c = r - t * (kExpP1 + t * (kExpP2 + t * (kExpP3 + t * (kExpP4 + t * kExpP5))));
    const f64x2 y = 1.0 - ((lo - (r * c) / (2.0 - c)) - hi);
    // 2^n as 2^h 2^(n-h) with h = round(n / 2): both factors are normal numbers, the
    // first product is exact, and only the second one rounds (subnormal results).
    const f64x2 h = n * 0.5 + kShifter;
    const u64x2 hb = reinterpret_cast<u64x2>(h);
    const u64x2 rest = reinterpret_cast<u64x2>(k) - hb + kShifterBits;
    return (y * pow2_from_shifted(hb)) * pow2_from_shifted(rest);
}

// e^x with an error below one ulp: +0 below about -745.13, +inf above about 709.78,
// NaN for NaN. Subnormal results are rounded once. Beyond the clamps every result
// is 0 or inf; clamping keeps the exponent arithmetic in range.
inline f64x2 exp(f64x2 x) { return exp_in_range(min_keep(splat(710.0), max_keep(splat(-746.0), x))); }

// e^x for x <= 0 or NaN, as exp.
inline f64x2 exp_nonpositive(f64x2 x) { return exp_in_range(max_keep(splat(-746.0), x)); }

// ln(1 + t) for 0 <= t <= 1 (NaN for NaN) given u = 1 + t as the caller computed
// it, with an error below one ulp.
inline f64x2 log1p_unit(f64x2 t, f64x2 u) {
    using namespace detail;
    // Below sqrt(2) - 1 the argument f = t is exact. Above, 1 + t = 2(1 + f) with
    // f = u/2 - 1 exact, and c = t - (u - 1) is the rounding error of u, exact too;
    // ln(1 + t) = ln 2 + ln(1 + f) + c / u, where c / u needs only a few correct bits
    // (|c / u| < 2^-53 against a result above 0.34): 1/u = (1 - f + f^2)/2 to 3%.
    const mask2 big = t >= kSqrt2Minus1;
    const f64x2 half_u = 0.5 * u;
    const f64x2 f = big ? half_u - 1.0 : t;
    const f64x2 k = big ? splat(1.0) : splat(0.0);
    const f64x2 c = big ? (t - (u - 1.0)) * (0.5 * ((1.0 - f) + f * f)) : splat(0.0);
    const f64x2 hfsq = 0.5 * f * f;
    const f64x2 s = f / (2.0 + f);
    const f64x2 z = s * s;
    const f64x2 r =
        z * (kLogLp1 + z * (kLogLp2 + z * (kLogLp3 + z * (kLogLp4 + z * (kLogLp5 + z * (kLogLp6 + z * kLogLp7))))));
    return k * kLn2Hi - ((hfsq - (s * (hfsq + r) + (k * kLn2Lo + c))) - f);
}

}  // namespace vornak::simd
