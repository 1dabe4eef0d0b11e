// The consistency check of a structural posterior, its parameters, their diagnostics
// and the per-component history of the training period.
#include "structural/posterior.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/numerics.hpp"
#include "forecast/common.hpp"
#include "forecast/diagnostics.hpp"

namespace vornak::structural {

namespace {

// Wraps a fixed message as an invalid-parameter error.
std::unexpected<StateSpaceError> fail(std::string_view message) { return std::unexpected(invalid(message)); }

// Compares bit patterns instead of values, so +0.0 and −0.0 count as different. terminal_state
// must be the exact last stored state.
bool same_bits(std::span<const double> a, std::span<const double> b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](double x, double y) {
               return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
           });
}

bool finite_vector_of(std::span<const double> v, std::uint64_t size) {
    return v.size() == size && numerics::all_finite(v);
}

}  // namespace

// Checks the configuration, then shapes, then total sizes, then each draw, and returns only the
// first failure.
Expected<void> StructuralPosterior::validate() const {
    if (auto ok = config.validate(); !ok) return ok;
    const std::uint64_t d = config.dimension();
    const std::uint64_t n = training_rows.size();
    // Fails when there are no chains, when the first chain is empty, or when chains differ in
    // length. Every later loop relies on this rectangular shape.
    const bool dimensions = !chains.empty() && !chains.front().empty() &&
                            std::ranges::all_of(chains, [&](const auto& c) { return c.size() == chains.front().size(); }) &&
                            std::ranges::all_of(training_rows, [&](const auto& row) { return finite_vector_of(row, d); });
    if (!dimensions) return fail("invalid posterior chain or training row dimensions");
    const std::uint64_t draws = chains.front().size();
    if (auto ok = check_size("structural posterior", {3, chains.size(), draws, d}); !ok) return ok;
    // The state-history size check only runs when at least one draw kept its states.
    const bool has_paths = std::ranges::any_of(chains, [](const auto& chain) {
        return std::ranges::any_of(chain, [](const StructuralDraw& draw) { return draw.states.has_value(); });
    });
    if (has_paths) {
        if (auto ok = allocation("structural state history", chains.size(), draws, d, n + 3); !ok) return ok;
    }

    // priors()[i] is the variance specification of state coordinate i, matching the order of
    // draw.variances.
    const auto priors = config.priors();
    const auto* fixed_noise = std::get_if<VarianceParameter::Fixed>(&config.observation_variance.value);
    for (const auto& chain : chains)
        for (const auto& draw : chain) {
            if (!finite_vector_of(draw.terminal_state, d) || draw.variances.size() != d ||
                !bayesian_forecast::finite_positive(draw.observation_variance))
                return fail("invalid posterior state or variance dimensions");
            for (std::size_t i = 0; i < d; ++i) {
                const double v = draw.variances[i];
                const auto* f = std::get_if<VarianceParameter::Fixed>(&priors[i].get().value);
                // A fixed coordinate must equal its fixed value exactly. Any other coordinate must
                // be nonzero, which together with v ≥ 0 makes it strictly positive. Example: with
                // InverseGamma a draw of 0.0 fails, and with Fixed 0.0 only 0.0 passes.
                const bool agrees = f ? v == f->value : v != 0.0;
                if (!(std::isfinite(v) && v >= 0.0 && agrees))
                    return fail("posterior innovation violates variance specification");
            }
            // With fixed noise, every draw's σ² must equal that value bit for bit in value terms.
            if (fixed_noise && draw.observation_variance != fixed_noise->value)
                return fail("posterior noise violates fixed variance specification");
            if (draw.states) {
                const auto& states = *draw.states;
                // A draw's states must hold n + 1 rows of D finite values, and its last row must
                // be terminal_state.
                const bool valid = states.size() == n + 1 &&
                                   std::ranges::all_of(states, [&](const auto& x) { return finite_vector_of(x, d); }) &&
                                   same_bits(states.back(), draw.terminal_state);
                if (!valid) return fail("invalid historical states");
            }
        }
    return {};
}

std::vector<std::string> StructuralPosterior::parameter_names() const {
    std::vector<std::string> names = config.variance_names();
    names.emplace_back("observation_variance");
    for (std::uint64_t j = 0; j < config.dimension(); ++j) names.push_back(fmt::format("terminal_state[{}]", j));
    return names;
}

// Each draw becomes one vector of variances, then σ², then terminal_state, matching
// parameter_names. It does not validate.
ChainDraws StructuralPosterior::parameter_samples() const {
    ChainDraws samples(chains.size());
    for (std::size_t c = 0; c < chains.size(); ++c) {
        samples[c].reserve(chains[c].size());
        for (const auto& draw : chains[c]) {
            std::vector<double> values;
            values.reserve(draw.variances.size() + 1 + draw.terminal_state.size());
            values.insert(values.end(), draw.variances.begin(), draw.variances.end());
            values.push_back(draw.observation_variance);
            values.insert(values.end(), draw.terminal_state.begin(), draw.terminal_state.end());
            samples[c].push_back(std::move(values));
        }
    }
    return samples;
}

DiagnosticsReport StructuralPosterior::diagnostics() const {
    return forecast_diagnostics::parameter_diagnostics(parameter_samples(), parameter_names());
}

Expected<std::vector<double>> StructuralPosterior::historical_components() const {
    // validate guarantees equal chain lengths and rows of D entries, which the indexing below
    // depends on.
    if (auto ok = validate(); !ok) return std::unexpected(std::move(ok.error()));
    for (const auto& chain : chains)
        for (const auto& draw : chain)
            if (!draw.states) return fail("fit with store_states=true to obtain historical components");
    const std::size_t n = training_rows.size();
    const std::size_t count = config.components.size();
    std::vector<double> out;
    // The exact output size is chains × draws × n × C, so the loop never reallocates.
    out.reserve(chains.size() * chains.front().size() * n * count);
    for (const auto& chain : chains)
        for (const auto& draw : chain)
            for (std::size_t t = 0; t < n; ++t) {
                const auto& row = training_rows[t];
                // Index t + 1 is the state at observation time t; index 0, the state before the
                // first observation, is skipped.
                const auto& x = (*draw.states)[t + 1];
                // o is where the current component's coordinates start within the D entries.
                // Example: components of sizes 2 and 1 give row[0]·x[0] + row[1]·x[1], then
                // row[2]·x[2].
                std::size_t o = 0;
                for (const auto& component : config.components) {
                    const std::size_t d = static_cast<std::size_t>(component.dimension());
                    double sum = 0.0;
                    for (std::size_t i = 0; i < d; ++i) sum += row[o + i] * x[o + i];
                    out.push_back(sum);
                    o += d;
                }
            }
    return out;
}

}  // namespace vornak::structural
