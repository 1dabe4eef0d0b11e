// The dynamic GLM's chains and the checks of the posterior they produce.
#include "dynamic_glm/fit.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "base/numerics.hpp"
#include "base/random.hpp"
#include "base/stop.hpp"
#include "dynamic_glm/likelihood.hpp"

namespace vornak {

namespace {

using E = BayesianForecastError;

std::unexpected<E> invalid(const char* text) { return std::unexpected(E::invalid_configuration(text)); }

// Any zero, -0.0 included, passes, since -0.0 compares equal to 0.0.
bool all_zero(const std::vector<double>& values) {
    for (const double v : values)
        if (v != 0.0) return false;
    return true;
}

// The shapes, values and zero-scale equalities of one draw.
std::expected<void, E> validate_draw(const DynamicGlmDraw& draw, const DynamicGlmConfig& config, std::size_t C,
                                     std::uint64_t G, std::uint64_t K, std::uint64_t T) {
    if (draw.population_coefficients.size() != C || draw.coefficients.size() != C || draw.states.size() != C)
        return invalid("invalid component count");
    for (std::size_t c = 0; c < C; ++c) {
        const auto& population = draw.population_coefficients[c];
        const auto& coefficients = draw.coefficients[c];
        const auto& states = draw.states[c];
        if (population.size() != K || !numerics::all_finite(population) || coefficients.size() != G ||
            states.size() != G)
            return invalid("invalid population/group shape or values");
        for (std::size_t g = 0; g < G; ++g) {
            if (coefficients[g].size() != K || states[g].size() != T || !numerics::all_finite(coefficients[g]) ||
                !numerics::all_finite(states[g]))
                return invalid("invalid coefficients/state shape or values");
            // Exact equality is required; decode yields it because population + 0.0 * b equals
            // population for any finite b.
            if (config.group_sd == 0.0 && coefficients[g] != population)
                return invalid("zero group_sd requires group coefficients to equal population coefficients");
            if (config.process_sd == 0.0) {
                // When both process scales are zero, the all-zero check runs first, so its message
                // wins over the identical-paths message.
                if (config.shared_process_sd == 0.0 && !all_zero(states[g]))
                    return invalid("zero process scales require identically zero states");
                // With process_sd = 0 every increment is shared, so each group's path must equal
                // group 0's path exactly.
                if (states[g] != states[0])
                    return invalid("zero group process_sd requires identical shared state paths across groups");
            }
        }
    }
    return {};
}

// What one chain hands back.
struct ChainOutput {
    std::vector<DynamicGlmDraw> draws;
    std::uint64_t evaluations = 0;
};

}  // namespace

std::expected<void, BayesianForecastError> DynamicGlmPosterior::validate() const {
    if (auto v = config.validate(); !v) return v;
    // Rejecting the largest features value keeps K = features + 1 from wrapping to 0.
    if (groups == 0 || time_count == 0 || chains.size() != config.chains ||
        likelihood_evaluations.size() != chains.size() || features == std::numeric_limits<std::uint64_t>::max())
        return invalid("invalid posterior dimensions");
    const std::size_t C = dynamic_glm::component_count(config.family);
    const std::uint64_t K = features + 1;
    // Both size limits are applied to the whole stored posterior, states and then coefficients,
    // before any draw is walked, so an oversized claim fails without iterating its vectors.
    if (auto a = dynamic_glm::allocation({groups, time_count, config.chains, config.draws, C}); !a) return a;
    if (auto a = dynamic_glm::allocation({groups, K, config.chains, config.draws, C}); !a) return a;
    for (const auto& chain : chains)
        if (chain.size() != config.draws) return invalid("invalid posterior draw count");
    for (const auto& chain : chains)
        for (const auto& draw : chain)
            if (auto v = validate_draw(draw, config, C, groups, K, time_count); !v) return v;
    return {};
}

namespace dynamic_glm {

std::expected<DynamicGlmPosterior, BayesianForecastError> fit_dynamic_glm(Panel y, const std::optional<FeaturePanel>& exog,
                                                                          const std::optional<Panel>& exposure,
                                                                          const DynamicGlmConfig& config) {
    // The checks run in order: config, training panel, layout overflow, then the size limit on all
    // chains' latent vectors. Each must pass before the next computes sizes from it.
    if (auto v = config.validate(); !v) return std::unexpected(std::move(v.error()));
    auto panel = check_training_panel(y, exog, exposure, config.family);
    if (!panel) return std::unexpected(std::move(panel.error()));
    auto layout = Layout::checked(panel->groups, panel->time_count, panel->features + 1,
                                  component_count(config.family));
    if (!layout) return std::unexpected(std::move(layout.error()));
    const std::size_t D = layout->dimension();
    if (auto a = allocation({config.chains, config.draws, D}); !a) return std::unexpected(std::move(a.error()));
    const std::vector<Block> blocks = layout->blocks();
    const PanelLikelihood likelihood(y, config, *layout, exog, exposure);
    // This cannot overflow here, because validate() has already rejected an overflowing iteration
    // count.
    const std::uint64_t iterations = config.iterations();

    // The chain index is unused; each chain differs only through the generator run_all_chains
    // hands it.
    auto chain = [&](std::uint64_t, random::ChaCha8& gen) -> std::expected<ChainOutput, E> {
        std::vector<double> z(D);
        // Every chain starts near zero, at 0.1 times a standard normal draw in each entry.
        for (double& v : z) v = 0.1 * random::standard_normal(gen);
        // Every accepted proposal mixes finite entries, so z stays finite once it starts so;
        // the updates then check only their own block.
        if (!numerics::all_finite(z))
            return std::unexpected(E::numerical_failure(
                "ESS needs finite states, a nonempty valid block and finite current log likelihood"));
        PanelCache cache = PanelCache::create(likelihood, z);
        if (!std::isfinite(cache.total_log_likelihood()))
            return std::unexpected(E::numerical_failure("initial likelihood is not finite; review data and prior scales"));
        ChainOutput out;
        // Evaluation counting starts at 1, for the likelihood computed when the cache was created;
        // each update then adds its proposal count.
        out.evaluations = 1;
        out.draws.reserve(config.draws);
        const stop::Flag* flag = stop::current();
        for (std::uint64_t i = 0; i < iterations; ++i) {
            for (const Block& block : blocks) {
                // The stop flag is read once per chain and tested before every block update, so a
                // stop request ends the chain within one block update.
                if (stop::requested(flag)) return std::unexpected(E::stopped());
                auto made = cache.update(likelihood, z, block, gen);
                if (!made) return std::unexpected(std::move(made.error()));
                out.evaluations += *made;
            }
            // Draws are kept on every thin-th iteration after warmup. With warmup = 2, thin = 3
            // and draws = 2 there are 8 iterations, and draws are kept at i = 4 and i = 7, which
            // is exactly config.draws.
            if (i >= config.warmup && (i - config.warmup + 1) % config.thin == 0)
                out.draws.push_back(layout->decode(z, config));
        }
        return out;
    };
    auto outputs = forecast_common::run_all_chains(config.chains, config.seed, fit_tag, chain);
    if (!outputs) return std::unexpected(std::move(outputs.error()));

    DynamicGlmPosterior posterior;
    posterior.config = config;
    posterior.groups = panel->groups;
    posterior.time_count = panel->time_count;
    posterior.features = panel->features;
    posterior.observed_count = panel->observed_count;
    posterior.chains.reserve(outputs->size());
    posterior.likelihood_evaluations.reserve(outputs->size());
    for (auto& out : *outputs) {
        posterior.chains.push_back(std::move(out.draws));
        posterior.likelihood_evaluations.push_back(out.evaluations);
    }
    // The assembled posterior goes through the same validate() as any posterior, so a draw that
    // breaks the zero-scale equalities or contains a non-finite value fails the fit instead of
    // being returned.
    if (auto v = posterior.validate(); !v) return std::unexpected(std::move(v.error()));
    return posterior;
}

}  // namespace dynamic_glm

}  // namespace vornak
