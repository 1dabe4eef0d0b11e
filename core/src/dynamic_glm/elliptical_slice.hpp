// Elliptical slice sampling of one block of a vector whose prior is independent
// standard normal: a proposal moves along the ellipse through the current block and a
// fresh normal direction, shrinking its angle bracket until the likelihood clears a
// random threshold. The caller supplies the likelihood of a proposal and commits what
// it computed when the update returns.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>

#include "base/random.hpp"
#include "forecast/common.hpp"

namespace vornak::elliptical_slice {

// Proposals one update may make before it gives up.
inline constexpr std::uint64_t kMaxProposals = 100'000;
inline constexpr double kTwoPi = 6.283185307179586;

// One update of z[start, end). `current` is the log likelihood at the current z;
// `log_likelihood()` evaluates it at z as this function has set it (it may keep what
// it computed for the caller to commit). Draws, in this order: one standard normal per
// block entry, the threshold uniform, the angle uniform, then one shrink uniform per
// rejection. Returns the number of proposals made, z holding the accepted block; on
// failure the block is restored. `saved` and `direction` are scratch of at least the
// block's size. Only the block's own entries are checked for finiteness: the caller
// keeps the rest of z finite.
template <random::Generator G, class LogLikelihood>
std::expected<std::uint64_t, BayesianForecastError> update(G& gen, std::span<double> z, std::size_t start,
                                                           std::size_t end, double current, std::span<double> saved,
                                                           std::span<double> direction,
                                                           LogLikelihood&& log_likelihood) {
    using E = BayesianForecastError;
    bool valid = std::isfinite(current) && start < end && end <= z.size();
    const std::size_t n = valid ? end - start : 0;
    for (std::size_t i = 0; valid && i < n; ++i) valid = std::isfinite(z[start + i]);
    if (!valid)
        return std::unexpected(
            E::numerical_failure("ESS needs finite states, a nonempty valid block and finite current log likelihood"));

    double* block = z.data() + start;
    double* nu = direction.data();
    double* old = saved.data();
    for (std::size_t i = 0; i < n; ++i) nu[i] = random::standard_normal(gen);
    const double u1 = random::uniform01(gen);
    const double u2 = random::uniform01(gen);
    for (std::size_t i = 0; i < n; ++i) old[i] = block[i];

    const double threshold = current + std::log(1.0 - u1);
    double theta = kTwoPi * u2;
    double lo = theta - kTwoPi;
    double hi = theta;
    auto restore = [&] {
        for (std::size_t i = 0; i < n; ++i) block[i] = old[i];
    };
    for (std::uint64_t k = 1;; ++k) {
        const double c = std::cos(theta);
        const double s = std::sin(theta);
        for (std::size_t i = 0; i < n; ++i) block[i] = c * old[i] + s * nu[i];
        const double proposed = log_likelihood();
        // -inf is an ordinary rejection; +inf and NaN mean the likelihood is broken.
        if (std::isnan(proposed) || proposed == std::numeric_limits<double>::infinity()) {
            restore();
            return std::unexpected(E::numerical_failure("ESS likelihood returned NaN or positive infinity"));
        }
        if (proposed >= threshold) return k;
        const double u = random::uniform01(gen);
        if (theta < 0.0)
            lo = theta;
        else
            hi = theta;
        if (k == kMaxProposals) {
            restore();
            return std::unexpected(E::numerical_failure("ESS bracket exhausted; no sample was returned"));
        }
        theta = lo + (hi - lo) * u;
    }
}

}  // namespace vornak::elliptical_slice
