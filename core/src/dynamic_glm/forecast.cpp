// The dynamic GLM posterior's named parameters and diagnostics, its forecasts and the
// prior predictive. The draw order of a forecast step is the seed contract: the state
// increments of every component (one shared normal, then one per group), then each
// group's family draws.
#include "dynamic_glm/forecast.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "base/numerics.hpp"
#include "base/random.hpp"
#include "base/stop.hpp"
#include "forecast/diagnostics.hpp"
#include "graph/count_sampling.hpp"

namespace vornak {

namespace {

using E = BayesianForecastError;
using dynamic_glm::Family;

std::unexpected<E> simulation_failure(std::string_view text) {
    return std::unexpected(E::numerical_failure(std::string(text)));
}

// Largest rate handed to the exact Poisson draw.
constexpr double kMaxPoissonRate = 1e15;

// What one chain hands back: its draws went straight into the forecast's arrays.
struct Simulated {};

// state + b0 + the features of the cell times the other coefficients.
double linear_predictor(double state, const std::vector<double>& coefficients,
                        const std::optional<dynamic_glm::FeaturePanel>& exog, std::size_t group, std::size_t step) {
    // Without exog the result is only state plus intercept. Otherwise feature j is paired with
    // coefficients[1 + j] over the shorter of the two lengths, so with 3 coefficients and 2
    // features both features are used and neither span is read past its end.
    double eta = state + coefficients[0];
    if (!exog) return eta;
    const auto x = exog->cell(group, step);
    const std::size_t J = std::min(coefficients.size() - 1, x.size());
    for (std::size_t j = 0; j < J; ++j) eta += x[j] * coefficients[1 + j];
    return eta;
}

}  // namespace

// ---------------------------------------------------------------- named parameters

std::vector<std::string> DynamicGlmPosterior::parameter_names() const {
    // K counts the intercept plus one slope per feature. The reserve matches the loops: per
    // component, K population names and, per group, K coefficients plus one terminal state. With C
    // = 1, F = 2 and G = 2, K = 3 and 3 + 2 × 4 = 11 names.
    const std::size_t C = dynamic_glm::component_count(config.family), K = features + 1, G = groups;
    std::vector<std::string> names;
    names.reserve(C * (K + G * (K + 1)));
    for (std::size_t c = 0; c < C; ++c) {
        for (std::size_t k = 0; k < K; ++k) names.push_back(fmt::format("population_beta[{},{}]", c, k));
        for (std::size_t g = 0; g < G; ++g) {
            for (std::size_t k = 0; k < K; ++k) names.push_back(fmt::format("beta[{},{},{}]", c, g, k));
            names.push_back(fmt::format("terminal_state[{},{}]", c, g));
        }
    }
    return names;
}

// Each row is built in the same order that parameter_names emits, so entry i of a row belongs to
// name i, and diagnostics pairs them by position. The loop bounds come from each draw's own vector
// sizes.
ChainDraws DynamicGlmPosterior::parameter_samples() const {
    ChainDraws samples(chains.size());
    for (std::size_t ch = 0; ch < chains.size(); ++ch) {
        samples[ch].reserve(chains[ch].size());
        for (const DynamicGlmDraw& d : chains[ch]) {
            auto& row = samples[ch].emplace_back();
            for (std::size_t c = 0; c < d.population_coefficients.size(); ++c) {
                row.insert(row.end(), d.population_coefficients[c].begin(), d.population_coefficients[c].end());
                for (std::size_t g = 0; g < d.coefficients[c].size(); ++g) {
                    row.insert(row.end(), d.coefficients[c][g].begin(), d.coefficients[c][g].end());
                    // back() is the state at the last training time, which is the value named
                    // terminal_state, so every path must be non-empty.
                    row.push_back(d.states[c][g].back());
                }
            }
        }
    }
    return samples;
}

DiagnosticsReport DynamicGlmPosterior::diagnostics() const {
    // Both the samples and the names are rebuilt on every call; nothing is cached.
    return forecast_diagnostics::parameter_diagnostics(parameter_samples(), parameter_names());
}

// ---------------------------------------------------------------- forecasts

std::expected<DynamicGlmForecast, BayesianForecastError> DynamicGlmPosterior::forecast(
    std::uint64_t steps, const std::optional<dynamic_glm::FeaturePanel>& exog,
    const std::optional<dynamic_glm::Panel>& exposure, std::uint64_t seed) const {
    return forecast_in_domain(steps, exog, exposure, seed, dynamic_glm::forecast_tag);
}

std::expected<DynamicGlmForecast, BayesianForecastError> DynamicGlmPosterior::forecast_in_domain(
    std::uint64_t steps, const std::optional<dynamic_glm::FeaturePanel>& exog,
    const std::optional<dynamic_glm::Panel>& exposure, std::uint64_t seed, std::uint64_t tag) const {
    // All checks run before any allocation: the posterior itself, a positive horizon, the shapes
    // of exog and exposure against G, steps and F, and then the size of the output.
    if (auto v = validate(); !v) return std::unexpected(std::move(v.error()));
    if (steps == 0) return std::unexpected(E::invalid_configuration("steps must be positive"));
    if (auto v = dynamic_glm::validate_design(exog, exposure, groups, steps, features, config.family); !v)
        return std::unexpected(std::move(v.error()));
    if (auto v = dynamic_glm::allocation({chains.size(), config.draws, groups, steps, 4}); !v)
        return std::unexpected(std::move(v.error()));

    const Family family = config.family;
    const bool hurdle = family == Family::HurdleLogNormal;
    const std::size_t C = dynamic_glm::component_count(family), G = groups, S = steps;
    DynamicGlmForecast out{chains.size(), config.draws, groups, steps, {}, {}, {}, {}};
    // n is the length of each flat array, with one entry per chain, draw, group and step. The two
    // hurdle arrays stay empty for the other families.
    const std::size_t n = chains.size() * config.draws * G * S;
    out.mean_samples.assign(n, 0.0);
    out.observation_samples.assign(n, 0.0);
    if (hurdle) {
        out.occurrence_samples.assign(n, 0.0);
        out.positive_mean_samples.assign(n, 0.0);
    }
    const double sigma = config.observation_sd, r = config.dispersion;
    const double shared_sd = config.shared_process_sd, process_sd = config.process_sd;

    // A chain writes only entries whose index carries its own ch, so no two chains touch the same
    // cells of out. gen is that chain's own stream, and an empty Simulated marks success.
    auto chain = [&](std::uint64_t ch, random::ChaCha8& gen) -> std::expected<Simulated, E> {
        // Component c's state for group g sits at c·G + g, so the hurdle's occurrence states start
        // at index G.
        std::vector<double> x(C * G);  // the working states [C][G]
        const stop::Flag* flag = stop::current();
        for (std::size_t d = 0; d < chains[ch].size(); ++d) {
            if (stop::requested(flag)) return std::unexpected(E::stopped());
            const DynamicGlmDraw& draw = chains[ch][d];
            // Every draw restarts the walks from its own terminal states, so no draw's forecast
            // depends on another's.
            for (std::size_t c = 0; c < C; ++c)
                for (std::size_t g = 0; g < G; ++g) x[c * G + g] = draw.states[c][g].back();
            // Each step draws all state increments before any family draw: per component one
            // shared normal u for all groups, then one own normal per group. For G = 2 and one
            // component, a step consumes u, v0 and v1 first, and reordering these changes every
            // seeded result.
            for (std::size_t s = 0; s < S; ++s) {
                for (std::size_t c = 0; c < C; ++c) {
                    const double u = random::standard_normal(gen);
                    for (std::size_t g = 0; g < G; ++g) {
                        const double v = random::standard_normal(gen);
                        x[c * G + g] += shared_sd * u + process_sd * v;
                    }
                }
                for (std::size_t g = 0; g < G; ++g) {
                    // Component 0's state and coefficients give eta. It is the log mean for counts
                    // and for the hurdle severity, and the mean itself for the Gaussian.
                    const double eta = linear_predictor(x[g], draw.coefficients[0][g], exog, g, s);
                    double mean = 0.0, observation = 0.0;
                    switch (family) {
                        case Family::Poisson:
                        case Family::NegativeBinomial: {
                            // Without exposure the mean is exp(eta). Zero exposure gives mean 0
                            // without taking log(0), and the intensity path below then yields a
                            // zero count with no draw.
                            const double e = exposure ? exposure->at(g, s) : 1.0;
                            mean = e != 0.0 ? std::exp(eta + std::log(e)) : 0.0;
                            // A positive exposure whose mean came out as 0 means exp underflowed.
                            // This is reported as a failure rather than passed on as a certain
                            // zero count.
                            if (e > 0.0 && mean == 0.0)
                                return simulation_failure("positive count mean underflowed; no draws clipped or removed");
                            double intensity = mean;
                            // The negative binomial is simulated as a Gamma–Poisson mixture: the
                            // intensity has shape r and scale mean/r, whose mean is r × mean/r =
                            // mean. A zero mean skips the Gamma draw and consumes nothing from
                            // gen.
                            if (family == Family::NegativeBinomial && mean != 0.0) {
                                // random::gamma answers a bad shape with NaN and trusts its scale.
                                const double scale = mean / r;
                                if (!(r > 0.0)) return simulation_failure("shape is not positive in gamma distribution");
                                if (!(scale > 0.0)) return simulation_failure("scale is not positive in gamma distribution");
                                intensity = random::gamma(gen, r, scale);
                            }
                            // A small-shape Gamma intensity can underflow to 0 by representation
                            // alone; a Poisson count at a rate below 1e-300 is 0 with probability
                            // 1 - 1e-300, so it is 0 here, without a draw.
                            if (intensity == 0.0) {
                                observation = 0.0;
                            } else if (!(intensity <= kMaxPoissonRate)) {
                                // Also reached when intensity is NaN, because every comparison
                                // with NaN is false.
                                return simulation_failure(
                                    "Poisson rate outside supported numerical range; no draws clipped or removed");
                            } else {
                                // The exact Poisson sampler can fail on its own, and its error
                                // text is passed on unchanged.
                                const auto count = count_sampling::poisson(gen, intensity);
                                if (!count) return simulation_failure(to_string(count.error()));
                                observation = *count;
                            }
                            break;
                        }
                        case Family::Gaussian:
                            mean = eta;
                            // The Gaussian consumes exactly one normal per cell, after the step's
                            // state increments.
                            observation = eta + sigma * random::standard_normal(gen);
                            break;
                        case Family::HurdleLogNormal: {
                            // The occurrence side uses component 1's state x[G + g] and
                            // coefficients, with p = logistic(o). q = exp(eta + sigma²/2) is the
                            // mean of a log-normal with log-mean eta and log-sd sigma, so p·q is
                            // the expected amount with zeros included.
                            const double o = linear_predictor(x[G + g], draw.coefficients[1][g], exog, g, s);
                            const double p = numerics::logistic(o);
                            const double q = std::exp(0.5 * sigma * sigma + eta);
                            mean = q * p;
                            const std::size_t i = out.index(ch, d, g, s);
                            out.occurrence_samples[i] = p;
                            out.positive_mean_samples[i] = q;
                            // One uniform decides occurrence, and the severity normal is drawn
                            // only on occurrence, so the number of draws per cell depends on the
                            // outcome. A non-occurrence leaves the observation at 0.
                            if (random::uniform01(gen) < p) {
                                observation = std::exp(eta + sigma * random::standard_normal(gen));
                                if (observation == 0.0)
                                    return simulation_failure("positive severity underflowed; no draws clipped or removed");
                            }
                            // q is checked whether or not the event occurred, because the
                            // occurrence and positive-mean arrays already hold it.
                            if (!(std::isfinite(q) && q > 0.0))
                                return simulation_failure("positive predictive mean overflowed; no draws clipped or removed");
                            break;
                        }
                    }
                    // This final check covers every family, including a Gaussian eta that is
                    // non-finite.
                    if (!std::isfinite(mean) || !std::isfinite(observation))
                        return simulation_failure("predictive value overflowed; no draws clipped or removed");
                    const std::size_t i = out.index(ch, d, g, s);
                    out.mean_samples[i] = mean;
                    out.observation_samples[i] = observation;
                }
            }
        }
        return Simulated{};
    };
    // run_all_chains gives each chain its stream from seed and tag. On any failure its error is
    // returned and the partly filled out is dropped.
    if (auto done = forecast_common::run_all_chains(chains.size(), seed, tag, chain); !done)
        return std::unexpected(std::move(done.error()));
    return out;
}

// ---------------------------------------------------------------- prior predictive

namespace dynamic_glm {

std::expected<DynamicGlmForecast, BayesianForecastError> prior_predictive(const DynamicGlmConfig& config,
                                                                          std::uint64_t groups, std::uint64_t steps,
                                                                          const std::optional<FeaturePanel>& exog,
                                                                          const std::optional<Panel>& exposure) {
    // The checks cover the configuration, positive counts, the design shapes and the output size.
    // Next comes a layout with a single time point and F + 1 coefficients per component, and then
    // the size of all prior draws given its dimension D.
    if (auto v = config.validate(); !v) return std::unexpected(std::move(v.error()));
    if (groups == 0 || steps == 0) return std::unexpected(E::invalid_configuration("groups and steps must be positive"));
    const std::size_t F = feature_count(exog);
    if (auto v = validate_design(exog, exposure, groups, steps, F, config.family); !v)
        return std::unexpected(std::move(v.error()));
    if (auto v = allocation({config.chains, config.draws, groups, steps, 4}); !v)
        return std::unexpected(std::move(v.error()));
    const auto layout = Layout::checked(groups, 1, std::uint64_t{F} + 1, component_count(config.family));
    if (!layout) return std::unexpected(std::move(layout.error()));
    const std::size_t D = layout->dimension();
    if (auto v = allocation({config.chains, config.draws, D}); !v) return std::unexpected(std::move(v.error()));

    // Prior coefficients from unscaled whitened normals; every state path (one time
    // point) set to 0, so the forecast starts each walk at zero.
    auto chain = [&](std::uint64_t, random::ChaCha8& gen) -> std::expected<std::vector<DynamicGlmDraw>, E> {
        std::vector<DynamicGlmDraw> draws;
        draws.reserve(config.draws);
        std::vector<double> z(D);
        const stop::Flag* flag = stop::current();
        for (std::uint64_t d = 0; d < config.draws; ++d) {
            if (stop::requested(flag)) return std::unexpected(E::stopped());
            // All of z is redrawn for every draw, so each retained draw is its own prior sample.
            // decode then maps it to coefficients and states through the configuration.
            for (double& v : z) v = random::standard_normal(gen);
            DynamicGlmDraw& draw = draws.emplace_back(layout->decode(z, config));
            // The decoded states are overwritten with 0. With one time point per path, back() in
            // the forecast then starts every walk at zero.
            for (auto& component : draw.states)
                for (auto& path : component) std::fill(path.begin(), path.end(), 0.0);
        }
        return draws;
    };
    // The prior draws and the forecast both use config.seed, but under different tags, so the two
    // phases take separate streams.
    auto draws = forecast_common::run_all_chains(config.chains, config.seed, prior_draws_tag, chain);
    if (!draws) return std::unexpected(std::move(draws.error()));

    // This minimal posterior has time_count 1 to match the one-point paths, and no likelihood
    // evaluations and no observed cells, because nothing was fitted.
    DynamicGlmPosterior prior;
    prior.config = config;
    prior.chains = std::move(*draws);
    prior.groups = groups;
    prior.time_count = 1;
    prior.features = F;
    prior.likelihood_evaluations.assign(prior.chains.size(), 0);
    prior.observed_count = 0;
    // forecast_in_domain validates this posterior before it simulates.
    return prior.forecast_in_domain(steps, exog, exposure, config.seed, prior_forecast_tag);
}

}  // namespace dynamic_glm

}  // namespace vornak
