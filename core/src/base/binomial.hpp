// The standard binomial variate of the random layer, exact for every trial count up
// to 2^53 - 1: inversion when the smaller of the two means is below 10, otherwise
// Kachitvichyanukul and Schmeiser's BTPE (Comm. ACM 31(2), 1988), whose expected cost
// does not grow with n. Both work on doubles, which hold every count in range exactly.
//
// Draw order, part of the seed contract: inversion takes one open uniform per pass
// down the mass function; BTPE takes two open uniforms per trial, the region uniform
// first. Probabilities above 1/2 draw the failures of the mirrored probability.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <expected>
#include <string_view>

#include "base/random.hpp"

namespace vornak::random {

// Largest trial count (and so count) every double in range represents exactly.
inline constexpr std::uint64_t binomial_max_trials = (std::uint64_t{1} << 53) - 1;

// The binomial's refusals.
inline constexpr std::string_view binomial_probability_message = "binomial probability must be between 0 and 1";
inline constexpr std::string_view binomial_trials_message = "binomial trial count must not exceed 2**53 - 1";

namespace detail {

// Inversion from k = 0 for r <= 1/2 and n r < 10: subtract f(0), f(1), ... from one
// uniform until it is exhausted, with f(k) = f(k - 1) (a / k - s). Rounding can leave
// a sliver of the uniform unspent; a pass that walks beyond n r + 10 sqrt(n r q + 1),
// where the remaining mass is below 1e-12, starts again with a fresh uniform.
template <Generator G>
double binomial_inversion(G& g, double n, double r) {
    const double q = 1.0 - r;
    const double s = r / q;
    const double a = (n + 1.0) * s;
    const double f0 = std::exp(n * std::log1p(-r));  // (1 - r)^n without the rounding of 1 - r
    const double bound = std::min(n, n * r + 10.0 * std::sqrt(n * r * q + 1.0));
    for (;;) {
        double u = open_uniform(g);
        double f = f0;
        double k = 0.0;
        while (u > f) {
            u -= f;
            k += 1.0;
            if (k > bound) break;
            f *= a / k - s;
        }
        if (k <= bound) return k;
    }
}

// Stirling's series remainder ln Gamma(x) - (x - 1/2) ln x + x - ln sqrt(2 pi), to 1/x^9.
inline double binomial_stirling_tail(double x) {
    const double x2 = x * x;
    return (13860.0 - (462.0 - (132.0 - (99.0 - 140.0 / x2) / x2) / x2) / x2) / x / 166320.0;
}

// BTPE for r <= 1/2 and n r >= 10: a triangle over the mode, two parallelograms and two
// exponential tails majorise the mass function; a candidate y is accepted by the
// explicit ratio f(y)/f(m) near the mode or in a thin distribution, else by a squeeze
// on ln v and, inside it, Stirling's form of ln f(y)/f(m). The logarithms of ratios
// near 1 are taken by log1p of their exact integer differences: with n up to 2^53 the
// plain quotients would lose about n times the rounding of a ratio.
template <Generator G>
double binomial_btpe(G& g, double n, double r) {
    const double q = 1.0 - r;
    const double nrq = n * r * q;
    const double fm = n * r + r;
    const double m = std::floor(fm);  // the mode
    const double p1 = std::floor(2.195 * std::sqrt(nrq) - 4.6 * q) + 0.5;  // half-width of the triangle
    const double xm = m + 0.5;
    const double xl = xm - p1;
    const double xr = xm + p1;
    const double c = 0.134 + 20.5 / (15.3 + m);
    const double al = (fm - xl) / (fm - xl * r);
    const double lambda_l = al * (1.0 + 0.5 * al);  // left tail's exponential rate
    const double ar = (xr - fm) / (xr * q);
    const double lambda_r = ar * (1.0 + 0.5 * ar);  // right tail's exponential rate
    const double p2 = p1 * (1.0 + c + c);
    const double p3 = p2 + c / lambda_l;
    const double p4 = p3 + c / lambda_r;
    for (;;) {
        const double u = open_uniform(g) * p4;
        double v = open_uniform(g);
        double y = 0.0;
        if (u <= p1) {
            y = std::floor(xm - p1 * v + u);
            if (y >= 0.0 && y <= n) return y;
            continue;
        }
        if (u <= p2) {
            const double x = xl + (u - p1) / c;
            v = v * c + 1.0 - std::fabs(m - x + 0.5) / p1;
            if (v > 1.0) continue;
            y = std::floor(x);
        } else if (u <= p3) {
            y = std::floor(xl + std::log(v) / lambda_l);
            v = v * (u - p2) * lambda_l;
        } else {
            y = std::floor(xr - std::log(v) / lambda_r);
            v = v * (u - p3) * lambda_r;
        }
        if (!(y >= 0.0 && y <= n)) continue;
        const double k = std::fabs(y - m);
        if (k <= 20.0 || k >= nrq / 2.0 - 1.0) {
            const double s = r / q;
            const double a = s * (n + 1.0);
            double f = 1.0;
            if (m < y) {
                for (double i = m + 1.0; i <= y; i += 1.0) f *= a / i - s;
            } else if (m > y) {
                for (double i = y + 1.0; i <= m; i += 1.0) f /= a / i - s;
            }
            if (v <= f) return y;
            continue;
        }
        const double rho = (k / nrq) * ((k * (k / 3.0 + 0.625) + 0.1666666666666) / nrq + 0.5);
        const double t = -k * k / (2.0 * nrq);
        const double log_v = std::log(v);
        if (log_v < t - rho) return y;
        if (log_v > t + rho) continue;
        const double x1 = y + 1.0;
        const double f1 = m + 1.0;
        const double z = n + 1.0 - m;
        const double w = n - y + 1.0;
        const double log_ratio = xm * std::log1p((m - y) / x1) + (n - m + 0.5) * std::log1p((y - m) / w) +
                                 (y - m) * std::log((w * r) / (x1 * q)) + binomial_stirling_tail(f1) +
                                 binomial_stirling_tail(z) - binomial_stirling_tail(x1) -
                                 binomial_stirling_tail(w);
        if (log_v <= log_ratio) return y;
    }
}

}  // namespace detail

// One Binomial(n, p) count. n = 0, p = 0 and p = 1 return without drawing; a p outside
// [0, 1] (NaN included) or an n above 2^53 - 1 is refused before anything is drawn.
template <Generator G>
std::expected<std::uint64_t, std::string_view> binomial(G& g, std::uint64_t n, double p) {
    if (!(p >= 0.0 && p <= 1.0)) return std::unexpected(binomial_probability_message);
    if (n > binomial_max_trials) return std::unexpected(binomial_trials_message);
    if (n == 0 || p == 0.0) return 0;
    if (p == 1.0) return n;
    const bool mirrored = p > 0.5;
    const double r = mirrored ? 1.0 - p : p;  // exact: p is in (1/2, 1)
    const double trials = static_cast<double>(n);
    const double y = trials * r < 10.0 ? detail::binomial_inversion(g, trials, r) : detail::binomial_btpe(g, trials, r);
    // Both methods deliver a whole number in [0, n], so the conversion is exact.
    const auto k = static_cast<std::uint64_t>(y);
    return mirrored ? n - k : k;
}

}  // namespace vornak::random
