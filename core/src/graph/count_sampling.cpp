// Poisson log probability mass (direct sum below 16, saddle point above).
#include "graph/count_sampling.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "base/numerics.hpp"

namespace vornak {

std::string_view to_string(CountSamplingError error) {
    switch (error) {
        case CountSamplingError::RateOutOfRange: return "Poisson rate outside the supported exact-count range";
        case CountSamplingError::DrawOutOfRange: return "Poisson draw exceeds the supported exact-count range";
    }
    return "";
}

namespace count_sampling {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// ln k! for k < 16, each entry summed as ln 2 + ln 3 + ... + ln k in increasing
// order, so the table holds exactly the bits the running sum would give.
const std::array<double, 16>& log_factorials() {
    static const std::array<double, 16> table = [] {
        std::array<double, 16> t{};
        double sum = 0.0;
        for (int k = 2; k < 16; ++k) {
            sum = sum + std::log(static_cast<double>(k));
            t[static_cast<std::size_t>(k)] = sum;
        }
        return t;
    }();
    return table;
}

}  // namespace

double log_mass(double k, double lambda) {
    if (!numerics::is_count(k)) return kNegInf;
    if (!std::isfinite(lambda) || lambda < 0.0) return kNegInf;
    if (lambda == 0.0) return k == 0.0 ? 0.0 : kNegInf;
    if (k == 0.0) return -lambda;
    if (k < 16.0) {
        return k * std::log(lambda) - lambda - log_factorials()[static_cast<std::size_t>(k)];
    }
    const double m = (k - lambda) / lambda;
    double deviance;
    if (std::fabs(m) < 0.125) {
        // (1 + m) ln(1 + m) - m by its series: the logarithm difference would cancel.
        double c = m * m;
        double s = c * 0.5;
        for (int r = 3; r <= 24; ++r) {
            c = c * (-m);
            const double next = s + c / static_cast<double>(r * (r - 1));
            if (next == s) break;
            s = next;
        }
        deviance = lambda * s;
    } else {
        const double q = k / lambda;
        // k / lambda overflows or underflows for extreme pairs; the log difference does not.
        const double ell = (std::isfinite(q) && q > 0.0) ? std::log(q) : std::log(k) - std::log(lambda);
        deviance = (lambda + k * ell) - k;
    }
    return (std::log(k) + numerics::kLog2Pi) * (-0.5) - deviance - numerics::stirling_remainder(k);
}

}  // namespace count_sampling
}  // namespace vornak
