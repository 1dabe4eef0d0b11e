// Exact Poisson counts: the log probability mass, accurate for large counts and
// rates, and (below) an exact Poisson draw for every rate whose counts are
// exactly representable as doubles.
#pragma once

#include <cstdint>
#include <string_view>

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

}  // namespace count_sampling
}  // namespace vornak
