// Scalar numeric kernels: log-gamma, Stirling's remainder and the log1p forms.
#include "base/numerics.hpp"

#include <cmath>
#include <limits>

namespace vornak::numerics {

double ln_gamma(double x) {
    if (std::isnan(x)) return x;
    // The Lanczos form turns into inf - inf at +inf; the limit is +inf.
    if (x <= 0.0 || std::isinf(x)) return std::numeric_limits<double>::infinity();
    // The terms are added in this exact order; reordering changes the last bits.
    double ser = 76.18009172947146 / (x + 1.0);
    ser = ser + 1.000000000190015;
    ser = ser - 86.50532032941678 / (x + 2.0);
    ser = ser + 24.01409824083091 / (x + 3.0);
    ser = ser - 1.231739572450155 / (x + 4.0);
    ser = ser + 0.001208650973866179 / (x + 5.0);
    ser = ser - 5.395239384953e-6 / (x + 6.0);
    return std::log(ser * 2.5066282746310002 / x) - ((x + 5.5) - (x + 0.5) * std::log(x + 5.5));
}

double stirling_remainder(double n) {
    if (n >= 16.0) {
        const double inv = 1.0 / n;
        const double r = inv * inv;
        return inv * (r * (r * (r * (r / 1188.0 - 0.0005952380952380953) + 0.0007936507936507937) -
                           0.002777777777777778) +
                      0.08333333333333333);
    }
    if (!(n > 0.0)) return std::numeric_limits<double>::quiet_NaN();
    return n + (ln_gamma(n) - (n - 0.5) * std::log(n)) + kNegHalfLog2Pi;
}

double log1pmx(double x) {
    if (!(std::fabs(x) < 0.125)) return x - std::log1p(x);
    double c = x * x;
    double s = c * 0.5;
    for (int r = 3; r <= 24; ++r) {
        c = c * (-x);
        const double next = s + c / r;
        if (next == s) break;
        s = next;
    }
    return s;
}

double logistic(double x) {
    if (x >= 0.0) return 1.0 / (std::exp(-x) + 1.0);
    const double e = std::exp(x);
    return e / (e + 1.0);
}

double softplus(double x) {
    if (x > 0.0) return x + std::log1p(std::exp(-x));
    return std::log1p(std::exp(x));
}

double softplus_neg(double x) {
    if (x < 0.0) return std::log1p(std::exp(x)) - x;
    return std::log1p(std::exp(-x));
}

}  // namespace vornak::numerics
