/*
 * Checks that a payment triangle fits k lag categories before fitting, and turns allocation-limit
 * failures into Invalid runoff errors. Validation walks each cohort's row in lag order. It
 * compares each cell's calendar period with the valuation to decide which cells must be observed.
 * Along the way it sums the observed counts that a known total is checked against.
 */
#include "runoff/triangle.hpp"

#include <fmt/format.h>

#include "forecast/common.hpp"

namespace vornak {

std::expected<void, RunoffError> PaymentTriangle::validate(std::size_t k) const {
    // k counts the tail as its last category, so two is the smallest accepted size.
    if (k < 2) return std::unexpected(RunoffError::invalid("alpha needs at least one regular lag and a final tail category"));
    if (counts.size() != origins.size() || counts.size() != totals.size() || counts.empty())
        return std::unexpected(
            RunoffError::invalid("counts, origins, and totals must have the same nonzero cohort count"));
    for (std::size_t i = 0; i < counts.size(); ++i) {
        const auto& row = counts[i];
        if (row.size() != k)
            return std::unexpected(
                RunoffError::invalid(fmt::format("cohort {}: count columns must match alpha including tail", i)));
        std::uint64_t sum = 0;
        bool closed = true;
        for (std::size_t j = 0; j < k; ++j) {
            std::int64_t period = 0;
            if (__builtin_add_overflow(origins[i], static_cast<std::int64_t>(j), &period))
                return std::unexpected(RunoffError::invalid("origin plus development overflows calendar"));
            // Cell j falls in period origin + j. Example: with origin 2, valuation 4 and k 4, lags
            // 0 to 2 fall in periods 2 to 4 and must be observed, while the tail at period 5 must
            // stay unobserved.
            const bool elapsed = period <= valuation;
            const auto& cell = row[j];
            // Regular cells must be observed exactly when their period has elapsed. The tail may
            // stay unobserved after its period but may not be observed before it.
            if (j + 1 < k) {
                if (cell.has_value() != elapsed)
                    return std::unexpected(RunoffError::invalid(fmt::format(
                        "cohort {}, lag {}: elapsed regular cells must be observed and future cells unobserved", i, j)));
            } else if (cell && !elapsed) {
                return std::unexpected(
                    RunoffError::invalid(fmt::format("cohort {}: tail cannot close before its first possible period", i)));
            }
            if (!cell) {
                // Any unobserved cell, the tail included, leaves the row open.
                closed = false;
                continue;
            }
            if (*cell > runoff::max_exact_count)
                return std::unexpected(RunoffError::invalid("counts must not exceed 2**53 - 1"));
            if (__builtin_add_overflow(sum, *cell, &sum))
                return std::unexpected(RunoffError::invalid("observed count sum overflow"));
        }
        if (sum > runoff::max_exact_count)
            return std::unexpected(RunoffError::invalid("cohort observed total must not exceed 2**53 - 1"));
        if (const auto& total = totals[i]) {
            if (*total > runoff::max_exact_count || *total < sum)
                return std::unexpected(RunoffError::invalid(
                    fmt::format("cohort {}: known total must cover observed counts and be <= 2**53 - 1", i)));
            // A fully observed row has nothing left to draw, so its known total must equal the
            // observed sum.
            if (closed && *total != sum)
                return std::unexpected(
                    RunoffError::invalid(fmt::format("cohort {}: closed row must sum to its known total", i)));
        }
    }
    return {};
}

namespace runoff {

std::expected<std::uint64_t, RunoffError> validate_allocation(std::span<const std::uint64_t> dims) {
    auto checked = AllocationLimitError::check("runoff", dims);
    // The limit error's message is kept, and its kind becomes Invalid.
    if (!checked) return std::unexpected(RunoffError::invalid(checked.error().message()));
    return *checked;
}

}  // namespace runoff

}  // namespace vornak
