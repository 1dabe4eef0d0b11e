// Scalar numeric kernels shared by the count distributions, the observation
// families and the evaluator. Each one follows a fixed evaluation order so that
// log densities, gradients and draws reproduce bit for bit on every machine.
#pragma once

#include <algorithm>
#include <cmath>
#include <span>

namespace vornak::numerics {

// -1/2 ln(2 pi) and ln(2 pi), as the literals every caller must use.
inline constexpr double kNegHalfLog2Pi = -0.9189385332046727;
inline constexpr double kLog2Pi = 1.8378770664093453;

// A whole number of events: finite, integral and not negative (-0 counts as 0).
// Every value finite (true for none).
inline bool all_finite(std::span<const double> values) {
    return std::ranges::all_of(values, [](double v) { return std::isfinite(v); });
}

inline bool is_count(double v) { return std::isfinite(v) && v >= 0.0 && std::trunc(v) == v; }

// Six-coefficient Lanczos log-gamma for x > 0 (about 1e-10 relative accuracy);
// +inf for x <= 0 and for x = +inf, NaN for NaN.
double ln_gamma(double x);

// Stirling's remainder st(n) = ln Gamma(n) - (n - 1/2) ln n + n - ln sqrt(2 pi):
// the five-term series from n >= 16, the six-term log-gamma below. NaN for n <= 0 or NaN.
double stirling_remainder(double n);

// T(x) = x - ln(1 + x). For |x| < 0.125 by its power series, which keeps full
// relative accuracy where the difference of logarithms cancels; elsewhere
// x - log1p(x) directly.
double log1pmx(double x);

// 1 / (1 + e^-x), evaluated on the side where the exponential cannot overflow:
// 1 / (e^-x + 1) when x >= 0, else e^x / (e^x + 1).
double logistic(double x);

// ln(1 + e^x) without overflow: x + log1p(e^-x) when x > 0, else log1p(e^x).
double softplus(double x);

// ln(1 + e^-x), the mirrored form: log1p(e^x) - x when x < 0, else log1p(e^-x).
double softplus_neg(double x);

}  // namespace vornak::numerics
