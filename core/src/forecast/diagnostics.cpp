// Blanking rules of the forecasting posteriors' diagnostics.
#include "forecast/diagnostics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vornak::forecast_diagnostics {

namespace {

// Fewer draws than this per chain leave too little for split-chain statistics.
constexpr std::size_t kMinimumDraws = 6;

void blank(ParamDiagnostics& row) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    row.ess_bulk = nan;
    row.ess_tail = nan;
    row.r_hat = nan;
    row.mcse_mean = nan;
}

}  // namespace

DiagnosticsReport parameter_diagnostics(const ChainDraws& draws, std::span<const std::string> names) {
    // The general table is computed first, with an empty third argument and 0, and blanking
    // afterwards only overwrites columns, so the rows are those the general routine returns.
    DiagnosticsReport report = diagnostics::compute_diagnostics(draws, names, {}, 0);
    if (draws.empty()) {
        for (auto& row : report.params) blank(row);
        return report;
    }
    // Every draw must hold one value per name. A single ragged draw returns the general table
    // untouched, before any draw[i] below is read.
    const std::size_t width = names.size();
    for (const auto& chain : draws)
        for (const auto& draw : chain)
            if (draw.size() != width) return report;

    // One short chain blanks every parameter: chains of 10 and 5 draws give 5 < 6, so short_chain
    // is true.
    const bool short_chain =
        std::ranges::any_of(draws, [](const auto& chain) { return chain.size() < kMinimumDraws; });
    for (std::size_t i = 0; i < report.params.size(); ++i) {
        bool uninformative = short_chain;
        if (!uninformative) {
            // This is reached only when every chain has at least 6 draws, so the first chain's
            // first draw exists.
            const double first = draws.front().front()[i];
            bool finite = true;
            bool constant = true;
            for (const auto& chain : draws)
                for (const auto& draw : chain) {
                    finite = finite && std::isfinite(draw[i]);
                    // NaN compares unequal to itself and so clears constant, but finite has
                    // already turned false for it.
                    constant = constant && draw[i] == first;
                }
            uninformative = !finite || constant;
        }
        if (uninformative) blank(report.params[i]);
    }
    return report;
}

}  // namespace vornak::forecast_diagnostics
