/*
 * Computes products and ratios of doubles whose intermediate products would overflow or underflow
 * even though the result fits. Each factor is split into a mantissa in [0.5, 1) and an integer
 * exponent. Mantissas are multiplied as doubles, and exponents are summed in 64 bits.
 * rebuild_product renormalises the mantissa, and rebuild_scaled applies the exponent with one
 * rounding.
 */
#include "base/scaled_products.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vornak::numerics {

namespace {

bool usable(double x) { return std::isfinite(x) && x != 0.0; }

std::int32_t saturating_add(std::int64_t a, std::int64_t b) {
    const std::int64_t s = a + b;
    if (s > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (s < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(s);
}

// Splits an accumulated mantissa product again and rebuilds it with exponent `e`.
double rebuild_product(double m, std::int64_t e) {
    // Re-splitting brings the accumulated mantissa back into [0.5, 1), which the range cutoffs of
    // rebuild_scaled assume.
    const auto [m2, e2] = split_exponent(m);
    return rebuild_scaled(m2, saturating_add(e, e2));
}

}  // namespace

std::pair<double, std::int32_t> split_exponent(double x) {
    if (std::fpclassify(x) == FP_SUBNORMAL) {
        int e = 0;
        // A subnormal is raised by 2^64 and 64 is taken back off the exponent: x = 2^-1074 gives
        // frexp(2^-1010) = 0.5 * 2^-1009, so (0.5, -1073).
        const double m = std::frexp(std::ldexp(x, 64), &e);
        return {m, static_cast<std::int32_t>(e - 64)};
    }
    int e = 0;
    const double m = std::frexp(x, &e);
    return {m, static_cast<std::int32_t>(e)};
}

double rebuild_scaled(double m, std::int32_t e) {
    // With |m| in [0.5, 1), e = 1025 is at least 2^1024, past every double, and e = -1075 is below
    // half the smallest subnormal, so it rounds to zero.
    if (e > 1024) return std::copysign(std::numeric_limits<double>::infinity(), m);
    if (e < -1074) return std::copysign(0.0, m);
    // Each step scales by an exact power of two, so only the last multiplication rounds.
    if (e > -1022) return m * std::ldexp(1.0, std::min(e, 1023)) * std::ldexp(1.0, std::max(e, 1023) - 1023);
    // For e in [-1074, -1022], m * 2^-1021 is an exact normal number, and the factor 2^-53 to 2^-1
    // does the single rounding into the subnormals.
    return m * std::ldexp(1.0, -1021) * std::ldexp(1.0, e + 1021);
}

std::optional<double> scaled_ratio(std::span<const double> numerators, std::span<const double> denominators) {
    for (const double x : numerators)
        if (!usable(x)) return std::nullopt;
    for (const double x : denominators)
        if (!usable(x)) return std::nullopt;
    // With two or three numerators and one or two denominators, m stays inside (1/8, 4), far from
    // overflow or underflow.
    double m = 1.0;
    std::int64_t e = 0;
    bool first = true;
    for (const double x : numerators) {
        const auto [mx, ex] = split_exponent(x);
        m = first ? mx : m * mx;
        first = false;
        e += ex;
    }
    for (const double x : denominators) {
        const auto [mx, ex] = split_exponent(x);
        m = m / mx;
        e -= ex;
    }
    return rebuild_product(m, e);
}

std::optional<double> scaled_power_product(double f1, double f2, double base, double power) {
    if (!(base > 0.0) || !std::isfinite(base) || !std::isfinite(power)) return std::nullopt;
    const double t = power * std::log2(base);
    if (!std::isfinite(t) || std::fabs(t) > 1e9) return std::nullopt;
    if (!usable(f1) || !usable(f2)) return std::nullopt;
    // base^power is 2^t, split as 2^(t-k) in [1, 2) times 2^k, with k added to the exponent; f1 =
    // f2 = 1e-300, base 10, power 600 yields 1 though f1 * f2 alone underflows.
    const double k = std::floor(t);
    const auto [m1, e1] = split_exponent(f1);
    const auto [m2, e2] = split_exponent(f2);
    const double m = (std::exp2(t - k) * m1) * m2;
    // |k| <= 1e9, so it fits a 32-bit exponent without saturating.
    const std::int64_t e = static_cast<std::int64_t>(e1) + e2 + static_cast<std::int32_t>(k);
    return rebuild_product(m, e);
}

}  // namespace vornak::numerics
