// Exact Poisson counts: the log probability mass, accurate for large counts and
// rates, and (below) an exact Poisson draw for every rate whose counts are
// exactly representable as doubles.
#pragma once

#include <cmath>
#include <cstdint>
#include <expected>
#include <string_view>

#include "base/random.hpp"

namespace vornak {

// Why a Poisson draw could not produce an exact count.
enum class CountSamplingError : std::uint8_t {
    RateOutOfRange,  // the rate is not within [0, 2^53 - 1]
    DrawOutOfRange,  // an accepted count lies above 2^53 - 1
};

// The user-facing message of the error.
std::string_view to_string(CountSamplingError error);

namespace count_sampling {

// Largest count (and rate) for which every whole number is exact: 2^53 - 1.
inline constexpr double kMaxExactCount = 9007199254740991.0;

// ln P(K = k) for K ~ Poisson(lambda); -inf when k is not a nonnegative whole
// number or lambda is negative or not finite. Counts below 16 sum logarithms
// directly; from 16 up the saddle-point form with Stirling's remainder keeps
// full accuracy for huge k and lambda without evaluating any log-gamma.
double log_mass(double k, double lambda);

// An exact Poisson(rate) count. Rates below 10 invert by exponential gaps (one open
// uniform per gap); from 10 up, Hormann's transformed rejection with squeeze (PTRS)
// takes two 64-bit outputs per trial, U first, then V. Rates outside [0, 2^53 - 1]
// fail before anything is drawn; a zero rate returns 0 without drawing.
template <random::Generator G>
std::expected<double, CountSamplingError> poisson(G& gen, double rate);

}  // namespace count_sampling

// ---------------------------------------------------------------- implementation

template <random::Generator G>
std::expected<double, CountSamplingError> count_sampling::poisson(G& gen, double rate) {
    // NaN fails every comparison and so lands here too.
    if (!(rate >= 0.0 && rate <= kMaxExactCount)) return std::unexpected(CountSamplingError::RateOutOfRange);
    if (rate == 0.0) return 0.0;
    if (rate < 10.0) {
        double s = 0.0;
        double k = 0.0;
        for (;;) {
            s = s - std::log(random::open_uniform(gen));
            if (s > rate) return k;
            k = k + 1.0;
        }
    }
    const double b = std::sqrt(rate) * 2.53 + 0.931;
    const double a = b * 0.02483 - 0.059;
    const double inv_alpha = 1.1328 / (b - 3.4) + 1.1239;  // inverse acceptance constant
    const double v_r = -3.6224 / (b - 2.0) + 0.9277;        // squeeze bound on V
    const double log_inv_alpha = std::log(inv_alpha);
    for (;;) {
        // Both outputs are taken before any test so a trial always consumes two.
        const double u = random::open_uniform(gen) - 0.5;
        const double v = random::open_uniform(gen);
        const double us = 0.5 - std::fabs(u);
        const double k = std::floor((rate + u * (b + 2.0 * a / us)) + 0.43);
        if (k < 0.0) continue;
        if (us < 0.013 && v > us) continue;
        const bool accept = (us >= 0.07 && v <= v_r) ||
                            (log_inv_alpha + std::log(v)) - std::log(a / (us * us) + b) <= log_mass(k, rate);
        if (!accept) continue;
        if (k > kMaxExactCount) return std::unexpected(CountSamplingError::DrawOutOfRange);
        return k;
    }
}

}  // namespace vornak
