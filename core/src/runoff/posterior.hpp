// The fitted runoff model and what it is read for: convergence diagnostics, the
// remaining tail counts, and future event counts by calendar period.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "runoff/triangle.hpp"
#include "sampler/diagnostics.hpp"

namespace vornak {

// A fitted runoff model: the training triangle and every chain's retained draws.
struct RunoffPosterior {
    PaymentTriangle triangle;                     // the training data, copied
    std::vector<std::vector<RunoffDraw>> chains;  // chain order, then draw order
    bool all_totals_known = false;                // the exact conjugate sampler was used

    // Convergence diagnostics of the lag probabilities, then of each unknown-total
    // cohort's intensity and ultimate.
    DiagnosticsReport diagnostics() const;
    // [chain][draw][cohort]: the drawn tail count, 0 where the tail was observed.
    std::vector<std::vector<std::vector<std::uint64_t>>> tail_samples() const;
    // [chain][draw][s]: the events of regular lags in calendar period valuation + 1 + s,
    // s < steps; the tail is left out.
    std::expected<std::vector<std::vector<std::vector<std::uint64_t>>>, RunoffError> calendar_samples(
        std::int64_t steps) const;
    friend bool operator==(const RunoffPosterior&, const RunoffPosterior&) = default;
};

}  // namespace vornak
