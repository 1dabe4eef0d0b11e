/*
 * Reads a fitted runoff posterior in three ways, each walking chains in order and then draws in
 * order to build per-draw vectors. diagnostics flattens each draw into named parameters.
 * tail_samples takes the drawn tail of each cohort whose tail was not observed. calendar_samples
 * sums future regular-lag counts into the calendar periods after the valuation.
 */
#include "runoff/posterior.hpp"

#include <string>

#include <fmt/format.h>

#include "forecast/diagnostics.hpp"

namespace vornak {

DiagnosticsReport RunoffPosterior::diagnostics() const {
    // The lag count comes from the first cohort's row, and an empty triangle gives no lag names.
    const std::size_t k = triangle.counts.empty() ? 0 : triangle.counts.front().size();
    std::vector<std::string> names;
    names.reserve(k + 2 * triangle.totals.size());
    for (std::size_t j = 0; j < k; ++j) names.push_back(fmt::format("lag_probability[{}]", j));
    // Only unknown-total cohorts add parameters, an intensity name and then an ultimate name, so
    // the name count is k plus twice the number of such cohorts.
    for (std::size_t i = 0; i < triangle.totals.size(); ++i) {
        if (triangle.totals[i]) continue;
        names.push_back(fmt::format("intensity[{}]", i));
        names.push_back(fmt::format("ultimate[{}]", i));
    }
    ChainDraws values(chains.size());
    for (std::size_t c = 0; c < chains.size(); ++c) {
        values[c].reserve(chains[c].size());
        for (const RunoffDraw& draw : chains[c]) {
            std::vector<double> row;
            row.reserve(names.size());
            row.insert(row.end(), draw.lag_probabilities.begin(), draw.lag_probabilities.end());
            // The sampler sets an intensity exactly where the cohort's total was unknown. Pushing
            // intensity then ultimate for those cohorts, in cohort order, therefore lines each row
            // up with the names built above.
            for (std::size_t i = 0; i < draw.intensities.size(); ++i) {
                if (!draw.intensities[i]) continue;
                row.push_back(*draw.intensities[i]);
                row.push_back(static_cast<double>(draw.ultimates[i]));
            }
            values[c].push_back(std::move(row));
        }
    }
    return forecast_diagnostics::parameter_diagnostics(values, names);
}

std::vector<std::vector<std::vector<std::uint64_t>>> RunoffPosterior::tail_samples() const {
    const std::size_t cohorts = triangle.counts.size();
    std::vector<std::vector<std::vector<std::uint64_t>>> out(chains.size());
    for (std::size_t c = 0; c < chains.size(); ++c) {
        out[c].reserve(chains[c].size());
        for (const RunoffDraw& draw : chains[c]) {
            std::vector<std::uint64_t> tails(cohorts, 0);
            // The tail is the last column. Where the triangle left it unobserved, the draw's
            // filled-in value is taken; otherwise the entry stays 0.
            for (std::size_t i = 0; i < cohorts; ++i)
                if (!triangle.counts[i].back()) tails[i] = draw.row(i).back();
            out[c].push_back(std::move(tails));
        }
    }
    return out;
}

std::expected<std::vector<std::vector<std::vector<std::uint64_t>>>, RunoffError> RunoffPosterior::calendar_samples(
    std::int64_t steps) const {
    std::int64_t last = 0;
    // valuation + steps must fit in int64 so that every requested period can be represented.
    if (steps <= 0 || __builtin_add_overflow(triangle.valuation, steps, &last))
        return std::unexpected(RunoffError::invalid("steps must be positive and fit the integer calendar"));
    const std::uint64_t first_draws = chains.empty() ? 0 : chains.front().size();
    // The size check uses the first chain's draw count as the per-chain length.
    if (auto size = runoff::validate_allocation({chains.size(), first_draws, static_cast<std::uint64_t>(steps)}); !size)
        return std::unexpected(size.error());
    const auto width = static_cast<std::size_t>(steps);
    std::vector<std::vector<std::vector<std::uint64_t>>> out(chains.size());
    for (std::size_t c = 0; c < chains.size(); ++c) {
        out[c].reserve(chains[c].size());
        for (const RunoffDraw& draw : chains[c]) {
            std::vector<std::uint64_t> periods(width, 0);
            for (std::size_t i = 0; i < triangle.counts.size(); ++i) {
                const auto row = draw.row(i);
                // Only regular lags are spread over the calendar. The tail, the row's last entry,
                // is left out here.
                for (std::size_t j = 0; j + 1 < row.size(); ++j) {
                    // origin + j - valuation - 1; a cell whose index leaves the 64-bit
                    // range lies far outside the requested periods anyway.
                    std::int64_t index = 0;
                    // Example: origin 3, lag 2 and valuation 4 give period 5 and index 0, the
                    // first future period. Elapsed cells get negative indices and are dropped by
                    // the range check below.
                    if (__builtin_add_overflow(triangle.origins[i], static_cast<std::int64_t>(j), &index) ||
                        __builtin_sub_overflow(index, triangle.valuation, &index) ||
                        __builtin_sub_overflow(index, std::int64_t{1}, &index))
                        continue;
                    if (index < 0 || index >= steps) continue;
                    auto& entry = periods[static_cast<std::size_t>(index)];
                    // Summing many cohorts' cells into one period can pass 64 bits, and that is
                    // reported as an error rather than wrapped.
                    if (__builtin_add_overflow(entry, row[j], &entry))
                        return std::unexpected(RunoffError::numerical("calendar count overflow"));
                }
            }
            out[c].push_back(std::move(periods));
        }
    }
    return out;
}

}  // namespace vornak
