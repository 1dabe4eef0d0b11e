// The runoff model's vocabulary: a payment-count triangle (incremental event counts
// per origin cohort and development lag, the last column an open-ended tail), the
// model and schedule settings, one posterior draw, the error, and the checks a
// triangle and a request size must pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/stop.hpp"

namespace vornak {

// A failure of the runoff model; its display text is the message alone.
struct RunoffError {
    enum class Kind : std::uint8_t {
        Invalid = 0,    // arguments, the triangle and size limits
        Numerical = 1,  // failures while drawing
    };
    Kind kind = Kind::Invalid;
    std::string message;

    static RunoffError invalid(std::string message) { return {Kind::Invalid, std::move(message)}; }
    static RunoffError numerical(std::string message) { return {Kind::Numerical, std::move(message)}; }
    // What a run asked to stop reports; whoever asked drops it.
    static RunoffError stopped() { return numerical(std::string(stop::kStoppedMessage)); }

    const std::string& display() const { return message; }
    friend bool operator==(const RunoffError&, const RunoffError&) = default;
};

namespace runoff {
// Largest count, row sum, total and ultimate the model accepts: every one is then a
// whole double.
inline constexpr std::uint64_t max_exact_count = (std::uint64_t{1} << 53) - 1;
}  // namespace runoff

// Incremental event counts of origin cohorts by development lag. Cell (i, j) falls in
// calendar period origins[i] + j and is elapsed when that is at most the valuation;
// column K - 1 holds every event at lag K - 1 or later.
struct PaymentTriangle {
    std::vector<std::vector<std::optional<std::uint64_t>>> counts;  // [cohort][lag]; absent = not observed
    std::vector<std::int64_t> origins;                              // origin period per cohort
    std::vector<std::optional<std::uint64_t>> totals;               // known ultimate per cohort
    std::int64_t valuation = 0;                                     // last elapsed calendar period

    // Every invariant the samplers rely on, for K columns, reported in cohort and lag
    // order; numbers in messages count from 0.
    std::expected<void, RunoffError> validate(std::size_t k) const;
    friend bool operator==(const PaymentTriangle&, const PaymentTriangle&) = default;
};

// The model and schedule; K is the length of alpha. There is no thinning.
struct RunoffConfig {
    std::vector<double> alpha;  // Dirichlet concentrations of the lag probabilities, tail last
    double total_shape = 0.0;   // Gamma shape of an unknown cohort's intensity
    double total_rate = 0.0;    // Gamma rate of an unknown cohort's intensity
    std::uint64_t draws = 0;    // retained draws per chain
    std::uint64_t warmup = 0;   // discarded iterations (Gibbs sampler only)
    std::uint64_t chains = 0;
    std::uint64_t seed = 0;
};

// One retained draw.
struct RunoffDraw {
    std::vector<double> lag_probabilities;        // p, K entries summing to 1, tail last
    std::vector<std::uint64_t> allocations;       // complete rows, cohort-major: cohorts x K
    std::vector<std::uint64_t> ultimates;         // per cohort, the sum of its complete row
    std::vector<std::optional<double>> intensities;  // per cohort, lambda when its total is unknown

    // The complete row of cohort i: observed counts and the counts the draw filled in.
    std::span<const std::uint64_t> row(std::size_t cohort) const {
        const std::size_t k = lag_probabilities.size();
        return std::span<const std::uint64_t>(allocations).subspan(cohort * k, k);
    }
    friend bool operator==(const RunoffDraw&, const RunoffDraw&) = default;
};

namespace runoff {

// The product of the dimensions when it stays within the forecasting size limit; the
// refusal is an Invalid error carrying the size-limit message labelled "runoff".
std::expected<std::uint64_t, RunoffError> validate_allocation(std::span<const std::uint64_t> dims);
inline std::expected<std::uint64_t, RunoffError> validate_allocation(std::initializer_list<std::uint64_t> dims) {
    return validate_allocation(std::span<const std::uint64_t>(dims.begin(), dims.size()));
}

}  // namespace runoff

}  // namespace vornak
