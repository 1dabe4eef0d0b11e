// The Bayesian seasonal local level model: a random-walk level plus a dummy seasonal of
// period s observed with noise, fitted by Gibbs sampling that draws the whole state path
// by forward filtering and backward sampling on the general state-space engine and then
// the level, seasonal and observation variances from their inverse-gamma conditionals.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "base/random.hpp"
#include "conjugate/bayesian_forecast.hpp"
#include "sampler/diagnostics.hpp"
#include "state_space/model.hpp"

namespace vornak {

// A seasonal fit; the interface fills every field.
struct SeasonalLocalLevelConfig {
    std::vector<double> initial_seasonal_effects;  // e_0 … e_{s-1}, e_j expected at the (j + 1)-th observation
    std::uint64_t period = 0;                       // s ≥ 2
    double initial_level = 0.0;                     // prior mean of the initial level
    double initial_level_variance = 0.0;            // its prior variance
    double initial_seasonal_variance = 0.0;         // prior variance of each initial effect
    bayesian_forecast::InverseGammaParameters level_variance_prior;        // (a_L, b_L)
    bayesian_forecast::InverseGammaParameters seasonal_variance_prior;     // (a_S, b_S)
    bayesian_forecast::InverseGammaParameters observation_variance_prior;  // (a_V, b_V)
    std::uint64_t chains = 0;
    std::uint64_t warmup = 0;
    std::uint64_t draws = 0;
    std::uint64_t thinning = 0;
    std::uint64_t seed = 0;
};

// One retained Gibbs state.
struct SeasonalLocalLevelPosteriorDraw {
    std::vector<double> terminal_state;  // x_n: level, then the s − 1 most recent effects, newest first
    double level_variance = 0.0;         // W_L
    double seasonal_variance = 0.0;      // W_S
    double observation_variance = 0.0;   // V
    friend bool operator==(const SeasonalLocalLevelPosteriorDraw&, const SeasonalLocalLevelPosteriorDraw&) = default;
};

// Posterior-predictive paths, each family chains × draws × horizon.
struct SeasonalPosteriorPredictiveForecast {
    forecast_common::PathFamily level;                   // the level after each step
    forecast_common::PathFamily seasonal;                // the seasonal effect of each step
    forecast_common::PathFamily observation;             // the simulated observations
    forecast_common::PathFamily cumulative_observation;  // their running totals

    std::uint64_t horizon() const;
    std::expected<std::vector<double>, BayesianForecastError> level_means() const;
    std::expected<std::vector<double>, BayesianForecastError> seasonal_means() const;
    std::expected<std::vector<double>, BayesianForecastError> observation_means() const;
    std::expected<std::vector<double>, BayesianForecastError> cumulative_observation_means() const;
    std::expected<std::vector<ForecastQuantile>, BayesianForecastError> level_quantiles(
        std::span<const double> probabilities) const;
    std::expected<std::vector<ForecastQuantile>, BayesianForecastError> seasonal_quantiles(
        std::span<const double> probabilities) const;
    std::expected<std::vector<ForecastQuantile>, BayesianForecastError> observation_quantiles(
        std::span<const double> probabilities) const;
    std::expected<std::vector<ForecastQuantile>, BayesianForecastError> cumulative_observation_quantiles(
        std::span<const double> probabilities) const;
};

class SeasonalLocalLevelPosterior {
public:
    SeasonalLocalLevelPosterior(std::vector<std::vector<SeasonalLocalLevelPosteriorDraw>> chains, std::uint64_t period)
        : chains_(std::move(chains)), period_(period) {}

    // Chains in chain order, each with its retained draws in retention order.
    const std::vector<std::vector<SeasonalLocalLevelPosteriorDraw>>& chains() const { return chains_; }
    std::uint64_t period() const { return period_; }

    // Paths of h steps from every draw, chain c seeded by chain_seed(seed, "SEAS_FCS", c).
    std::expected<SeasonalPosteriorPredictiveForecast, BayesianForecastError> forecast(std::uint64_t horizon,
                                                                                      std::uint64_t seed) const;
    // Rows for the three variances, the terminal level and the s − 1 terminal effects.
    DiagnosticsReport diagnostics() const;

private:
    std::vector<std::vector<SeasonalLocalLevelPosteriorDraw>> chains_;
    std::uint64_t period_;  // s
};

namespace bayesian_seasonal {

std::expected<SeasonalLocalLevelPosterior, BayesianForecastError> fit_bayesian_seasonal_local_level(
    std::span<const double> observations, const SeasonalLocalLevelConfig& config);

// One chain's Gibbs state: its own copy of the working model, whose Q[0][0], Q[1][1] and
// observation variance each sweep overwrites, and the filter workspace and state path
// every sweep reuses. Reads the observations in place; they must outlive it.
class SeasonalGibbs {
public:
    // The start values W_L, W_S, then V, from the chain's start generator.
    SeasonalGibbs(std::span<const double> observations, const SeasonalLocalLevelConfig& config,
                  state_space::LinearGaussianStateSpace model, std::uint64_t finite_observations,
                  random::ChaCha8& start_gen);

    // A state path by FFBS, then W_L, W_S and V from their full conditionals.
    std::expected<SeasonalLocalLevelPosteriorDraw, BayesianForecastError> sweep(random::ChaCha8& gen);

    // The last drawn path x_0 … x_n, flat (state t at [t·s, (t + 1)·s)).
    const std::vector<double>& path() const { return path_; }

private:
    std::span<const double> y_;
    bayesian_forecast::InverseGammaParameters level_prior_;        // (a_L, b_L)
    bayesian_forecast::InverseGammaParameters seasonal_prior_;     // (a_S, b_S)
    bayesian_forecast::InverseGammaParameters observation_prior_;  // (a_V, b_V)
    double n_obs_;                                                 // finite observations
    double level_variance_;                                        // W_L
    double seasonal_variance_;                                     // W_S
    double observation_variance_;                                  // V
    state_space::LinearGaussianStateSpace model_;
    state_space::PassWorkspace workspace_;
    state_space::SquareRootPass pass_;
    std::vector<double> path_;
};

}  // namespace bayesian_seasonal

}  // namespace vornak
