// Products and ratios of doubles formed on split mantissas and exponents, so that a
// result representable as a double is found even when a direct product of the
// factors would underflow or overflow on the way (adjoints of division and power).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace vornak::numerics {

// (m, e) with x = m * 2^e and |m| in [0.5, 1), m carrying x's sign; x finite, non-zero.
std::pair<double, std::int32_t> split_exponent(double x);

// m * 2^E rounded once: +-inf above the range, +-0 below the subnormals.
double rebuild_scaled(double m, std::int32_t e);

// The product of the numerators divided by the denominators (two or three
// numerators, one or two denominators); nothing when any input is zero, infinite or NaN.
std::optional<double> scaled_ratio(std::span<const double> numerators, std::span<const double> denominators);

// f1 * f2 * base^power; nothing for a base <= 0, non-finite inputs, zero factors, or
// |power * log2(base)| beyond 1e9.
std::optional<double> scaled_power_product(double f1, double f2, double base, double power);

}  // namespace vornak::numerics
