// The Bayesian local linear trend model: a level drifting by a slope, both random
// walks, observed with noise; fitted by Gibbs sampling with a two-state forward filter
// and backward sampler written entry by entry, then three conjugate variance draws.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "base/random.hpp"
#include "conjugate/bayesian_forecast.hpp"
#include "sampler/diagnostics.hpp"

namespace vornak {

// A trend fit: x_t = (level, slope), x_{t+1} = T x_t + N(0, diag(W_l, W_s)) with
// T = [[1, 1], [0, 1]], observation t seeing level_{t+1} + N(0, V). The interface fills it.
struct LocalLinearTrendConfig {
    std::array<double, 2> initial_mean{};        // m_0 = (level, slope)
    std::array<double, 4> initial_covariance{};  // C_0, row-major (c00, c01, c10, c11)
    bayesian_forecast::InverseGammaParameters level_variance_prior;        // (a_l, b_l)
    bayesian_forecast::InverseGammaParameters slope_variance_prior;        // (a_s, b_s)
    bayesian_forecast::InverseGammaParameters observation_variance_prior;  // (a_V, b_V)
    std::uint64_t chains = 0;
    std::uint64_t warmup = 0;
    std::uint64_t draws = 0;
    std::uint64_t thinning = 0;
    std::uint64_t seed = 0;
};

// One retained draw; five doubles, so a chain's draws form one draws x 5 array.
struct LocalLinearTrendPosteriorDraw {
    double level_variance = 0.0;        // W_l
    double slope_variance = 0.0;        // W_s
    double observation_variance = 0.0;  // V
    double terminal_level = 0.0;        // l_n
    double terminal_slope = 0.0;        // s_n
    friend bool operator==(const LocalLinearTrendPosteriorDraw&, const LocalLinearTrendPosteriorDraw&) = default;
};
static_assert(sizeof(LocalLinearTrendPosteriorDraw) == 5 * sizeof(double));

// Posterior-predictive paths of level, slope and observations.
struct TrendPosteriorPredictiveForecast {
    forecast_common::PathFamily level;        // chains x draws x horizon
    forecast_common::PathFamily slope;        // chains x draws x horizon
    forecast_common::PathFamily observation;  // chains x draws x horizon

    std::uint64_t horizon() const;
    std::expected<std::vector<double>, BayesianForecastError> level_means() const;
    std::expected<std::vector<double>, BayesianForecastError> slope_means() const;
    std::expected<std::vector<double>, BayesianForecastError> observation_means() const;
    std::expected<std::vector<ForecastQuantile>, BayesianForecastError> level_quantiles(
        std::span<const double> probabilities) const;
    std::expected<std::vector<ForecastQuantile>, BayesianForecastError> slope_quantiles(
        std::span<const double> probabilities) const;
    std::expected<std::vector<ForecastQuantile>, BayesianForecastError> observation_quantiles(
        std::span<const double> probabilities) const;
};

class LocalLinearTrendPosterior {
public:
    explicit LocalLinearTrendPosterior(std::vector<std::vector<LocalLinearTrendPosteriorDraw>> chains)
        : chains_(std::move(chains)) {}

    // Chains in chain order, each with its retained draws in retention order.
    const std::vector<std::vector<LocalLinearTrendPosteriorDraw>>& chains() const { return chains_; }

    // Paths of h steps from every draw, chain c seeded by chain_seed(seed, "FRCST_TR", c).
    std::expected<TrendPosteriorPredictiveForecast, BayesianForecastError> forecast(std::uint64_t horizon,
                                                                                   std::uint64_t seed) const;
    // Rows in the order of the draw's fields.
    DiagnosticsReport diagnostics() const;

private:
    std::vector<std::vector<LocalLinearTrendPosteriorDraw>> chains_;
};

namespace bayesian_trend {

using StateMean = std::array<double, 2>;   // (level, slope)
using Covariance = std::array<double, 4>;  // row-major 2 x 2

std::expected<LocalLinearTrendPosterior, BayesianForecastError> fit_bayesian_local_linear_trend(
    std::span<const double> observations, const LocalLinearTrendConfig& config);

// The kind-2 error of a numerical failure.
BayesianForecastError numerical(std::string message);

// "{label} variance must be finite and strictly positive" unless the value is.
std::expected<void, BayesianForecastError> validate_positive(std::string_view label, double value);

// A filter state at time t: finite entries, and a symmetrised covariance with a
// Cholesky factor.
std::expected<void, BayesianForecastError> validate_computed_state(std::string_view label, std::uint64_t t,
                                                                   const StateMean& mean,
                                                                   const Covariance& covariance);

// One draw of N(mean, covariance) from the Cholesky factor of the symmetrised
// covariance: z1 then z2.
std::expected<StateMean, BayesianForecastError> sample_bivariate_normal(const Covariance& covariance,
                                                                        random::ChaCha8& gen, const StateMean& mean);

// Buffers of one chain's state draws for a series of n observations: 14 (n + 1) values.
struct TrendWorkspace {
    std::vector<StateMean> filtered_means;        // m_0 ... m_n
    std::vector<Covariance> filtered_covariances;  // C_0 ... C_n
    std::vector<StateMean> predicted_means;       // a of steps 0 ... n - 1
    std::vector<Covariance> predicted_covariances; // R of steps 0 ... n - 1
    std::vector<StateMean> states;                // the drawn x_0 ... x_n

    explicit TrendWorkspace(std::size_t n)
        : filtered_means(n + 1), filtered_covariances(n + 1), predicted_means(n), predicted_covariances(n),
          states(n + 1) {}
};

// One draw of the states x_0 ... x_n given the variances: forward filter, then
// backward sampling from x_n down.
std::expected<std::vector<StateMean>, BayesianForecastError> sample_states_ffbs(
    std::span<const double> observations, const StateMean& initial_mean, const Covariance& initial_covariance,
    random::ChaCha8& gen, double level_variance, double slope_variance, double observation_variance);
// The same into `work.states`; allocates nothing.
std::expected<void, BayesianForecastError> sample_states_ffbs_into(
    std::span<const double> observations, const StateMean& initial_mean, const Covariance& initial_covariance,
    random::ChaCha8& gen, double level_variance, double slope_variance, double observation_variance,
    TrendWorkspace& work);

// One chain's Gibbs state: the current variances and the buffers every sweep reuses.
// It reads the observations in place; they must outlive it.
class LocalLinearTrendGibbs {
public:
    // The start values, W_l, W_s, then V, from the chain's start generator.
    LocalLinearTrendGibbs(std::span<const double> observations, const LocalLinearTrendConfig& config,
                          std::uint64_t finite_observations, random::ChaCha8& start_gen);

    // States by FFBS, then W_l, W_s and V from their full conditionals.
    std::expected<LocalLinearTrendPosteriorDraw, BayesianForecastError> sweep(random::ChaCha8& gen);

    const TrendWorkspace& workspace() const { return work_; }

private:
    std::span<const double> y_;
    StateMean m0_;                                          // m_0
    Covariance c0_;                                         // C_0, as given
    bayesian_forecast::InverseGammaParameters wl_prior_;  // (a_l, b_l)
    bayesian_forecast::InverseGammaParameters ws_prior_;  // (a_s, b_s)
    bayesian_forecast::InverseGammaParameters v_prior_;   // (a_V, b_V)
    double n_obs_;  // non-NaN observations
    double wl_;     // W_l, the level variance
    double ws_;     // W_s, the slope variance
    double v_;      // V, the observation variance
    TrendWorkspace work_;
};

}  // namespace bayesian_trend

}  // namespace vornak
