// The Bayesian local level model: a random walk observed with noise, fitted by Gibbs
// sampling with forward-filtering backward-sampling and conjugate variance draws.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/random.hpp"
#include "forecast/common.hpp"
#include "sampler/diagnostics.hpp"

namespace vornak {

// A local level fit: levels mu_0 ... mu_n with mu_{t+1} = mu_t + N(0, W), observation t
// seeing mu_{t+1} + N(0, V), W and V inverse-gamma a priori. The interface fills it.
struct LocalLevelConfig {
    bayesian_forecast::InverseGammaParameters process_variance_prior;      // (a_W, b_W)
    bayesian_forecast::InverseGammaParameters observation_variance_prior;  // (a_V, b_V)
    double initial_mean = 0.0;                          // m_0
    double initial_variance = 0.0;                      // C_0
    std::uint64_t chains = 0;
    std::uint64_t warmup = 0;
    std::uint64_t draws = 0;
    std::uint64_t thinning = 0;
    std::uint64_t seed = 0;
};

// One retained draw. Three doubles and nothing else, so a chain's draws are one
// contiguous draws x 3 array the bindings can adopt.
struct LocalLevelPosteriorDraw {
    double process_variance = 0.0;      // W
    double observation_variance = 0.0;  // V
    double terminal_level = 0.0;        // mu_n
    friend bool operator==(const LocalLevelPosteriorDraw&, const LocalLevelPosteriorDraw&) = default;
};
static_assert(sizeof(LocalLevelPosteriorDraw) == 3 * sizeof(double));

// Posterior-predictive paths of the level (the state) and of the observations.
struct PosteriorPredictiveForecast {
    forecast_common::PathFamily level;        // chains x draws x horizon
    forecast_common::PathFamily observation;  // chains x draws x horizon

    std::uint64_t horizon() const;
    std::expected<std::vector<double>, BayesianForecastError> state_means() const;
    std::expected<std::vector<double>, BayesianForecastError> observation_means() const;
    std::expected<std::vector<ForecastQuantile>, BayesianForecastError> state_quantiles(
        std::span<const double> probabilities) const;
    std::expected<std::vector<ForecastQuantile>, BayesianForecastError> observation_quantiles(
        std::span<const double> probabilities) const;
};

class LocalLevelPosterior {
public:
    explicit LocalLevelPosterior(std::vector<std::vector<LocalLevelPosteriorDraw>> chains)
        : chains_(std::move(chains)) {}

    // Chains in chain order, each with its retained draws in retention order.
    const std::vector<std::vector<LocalLevelPosteriorDraw>>& chains() const { return chains_; }

    // Paths of h steps from every draw, chain c seeded by chain_seed(seed, "FRCST_LL", c).
    std::expected<PosteriorPredictiveForecast, BayesianForecastError> forecast(std::uint64_t horizon,
                                                                              std::uint64_t seed) const;
    // Rows "process_variance", "observation_variance", "terminal_level".
    DiagnosticsReport diagnostics() const;

private:
    std::vector<std::vector<LocalLevelPosteriorDraw>> chains_;
};

namespace bayesian_forecast {

std::expected<LocalLevelPosterior, BayesianForecastError> fit_bayesian_local_level(std::span<const double> observations,
                                                                                 const LocalLevelConfig& config);

// Filtered means m_0 ... m_n and variances C_0 ... C_n of the level given W and V;
// index 0 holds the initial values. NaN observations predict without updating.
struct LocalLevelFilter {
    std::vector<double> means;      // m_t
    std::vector<double> variances;  // C_t
};
std::expected<LocalLevelFilter, BayesianForecastError> filter_local_level(std::span<const double> observations,
                                                                         double initial_mean,
                                                                         double initial_variance,
                                                                         double process_variance,
                                                                         double observation_variance);
// The same into caller buffers of n + 1 values each; allocates nothing.
std::expected<void, BayesianForecastError> filter_local_level_into(std::span<const double> observations,
                                                                   double initial_mean, double initial_variance,
                                                                   double process_variance,
                                                                   double observation_variance,
                                                                   std::span<double> means,
                                                                   std::span<double> variances);

// One draw of the levels mu_0 ... mu_n given W and V: the filter, then backward sampling
// from mu_n down, one standard normal per level.
std::expected<std::vector<double>, BayesianForecastError> sample_levels_ffbs(std::span<const double> observations,
                                                                            random::ChaCha8& gen,
                                                                            double initial_mean,
                                                                            double initial_variance,
                                                                            double process_variance,
                                                                            double observation_variance);

// Buffers of one chain's level draws, sized once for a series of n observations.
struct LocalLevelWorkspace {
    std::vector<double> means;      // filtered m_t, n + 1
    std::vector<double> variances;  // filtered C_t, n + 1
    std::vector<double> levels;     // the drawn mu_t, n + 1

    explicit LocalLevelWorkspace(std::size_t n) : means(n + 1), variances(n + 1), levels(n + 1) {}
};
// sample_levels_ffbs into `work.levels`; allocates nothing.
std::expected<void, BayesianForecastError> sample_levels_ffbs_into(std::span<const double> observations,
                                                                   random::ChaCha8& gen, double initial_mean,
                                                                   double initial_variance, double process_variance,
                                                                   double observation_variance,
                                                                   LocalLevelWorkspace& work);

// One chain's Gibbs state for a series: the current variances and the buffers every
// sweep reuses, so that a sweep after the first allocates nothing. It reads the
// observations in place; they must outlive it.
class LocalLevelGibbs {
public:
    // The start values, W then V, from the chain's start generator.
    LocalLevelGibbs(std::span<const double> observations, const LocalLevelConfig& config,
                    std::uint64_t finite_observations, random::ChaCha8& start_gen);

    // Levels by FFBS, then W, then V from their full conditionals; the draw (W, V, mu_n).
    std::expected<LocalLevelPosteriorDraw, BayesianForecastError> sweep(random::ChaCha8& gen);

    const LocalLevelWorkspace& workspace() const { return work_; }

private:
    std::span<const double> y_;
    InverseGammaParameters w_prior_;  // (a_W, b_W)
    InverseGammaParameters v_prior_;  // (a_V, b_V)
    double m0_;                       // m_0
    double c0_;                       // C_0
    double n_obs_;                    // non-NaN observations
    double w_;                        // W, the process variance
    double v_;                        // V, the observation variance
    LocalLevelWorkspace work_;
};

}  // namespace bayesian_forecast

}  // namespace vornak
