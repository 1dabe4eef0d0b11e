// Bayesian autoregression of order p with an intercept under a conjugate
// normal-inverse-gamma prior: a closed-form posterior, independent exact draws per
// chain, and recursive posterior-predictive forecasts.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "base/random.hpp"
#include "conjugate/bayesian_forecast.hpp"
#include "sampler/diagnostics.hpp"

namespace vornak {

namespace bayesian_ar {

// Given sigma^2, the coefficients (intercept, lag_1 ... lag_p) are a priori normal
// with mean m0 and covariance sigma^2 Lambda0^-1; sigma^2 is inverse-gamma(a0, b0).
class NormalInverseGammaPrior {
public:
    // The precision arrives as k rows of k entries; it is kept flat, row-major.
    static std::expected<NormalInverseGammaPrior, BayesianForecastError> create(
        std::vector<double> coefficient_mean, const std::vector<std::vector<double>>& coefficient_precision,
        double variance_shape, double variance_scale);

    std::uint64_t size() const { return mean_.size(); }
    const std::vector<double>& coefficient_mean() const { return mean_; }
    const std::vector<double>& coefficient_precision() const { return precision_; }
    double variance_shape() const { return shape_; }
    double variance_scale() const { return scale_; }

private:
    NormalInverseGammaPrior(std::vector<double> mean, std::vector<double> precision, double shape, double scale)
        : mean_(std::move(mean)), precision_(std::move(precision)), shape_(shape), scale_(scale) {}

    std::vector<double> mean_;       // m0, k entries
    std::vector<double> precision_;  // Lambda0, k x k row-major
    double shape_;                   // a0
    double scale_;                   // b0
};

// The checks of a prior for k coefficients, in the order the construction runs them.
std::expected<void, BayesianForecastError> validate_prior(const NormalInverseGammaPrior& prior, std::uint64_t k);

// x_t = (1, y_{t-1}, ..., y_{t-p}) written into `row` (k entries), for p <= t < n.
void regression_row(std::span<const double> observations, std::uint64_t t, std::uint64_t p, std::span<double> row);

// A v for the k x k row-major A, each entry summed from -0.0 in increasing column.
std::expected<std::vector<double>, BayesianForecastError> matrix_vector_product(std::span<const double> matrix,
                                                                               std::span<const double> v);
// max(v' A v, 0) when finite and not below -1e-10.
std::expected<double, BayesianForecastError> quadratic_form(std::span<const double> matrix,
                                                            std::span<const double> v);
// The Cholesky factor (zeros above the diagonal), or "{label} must be positive definite".
std::expected<std::vector<double>, BayesianForecastError> factor_positive_definite(std::span<const double> matrix,
                                                                                  std::uint64_t k,
                                                                                  std::string_view label);
std::expected<void, BayesianForecastError> ensure_finite_vector(std::string_view label,
                                                                std::span<const double> values);

// The closed-form posterior: sigma^2 ~ inverse-gamma(a_n, b_n) and, given sigma^2, the
// coefficients ~ normal(m_n, sigma^2 Lambda_n^-1) with Lambda_n = L L'.
struct ConjugatePosterior {
    std::vector<double> precision_factor;  // L, k x k row-major, zeros above the diagonal
    std::vector<double> mean;              // m_n
    double shape = 0.0;                    // a_n
    double scale = 0.0;                    // b_n
};
// The update over the regression rows t = p ... n - 1 with its checks; the caller has
// checked the order, the observations and the prior.
std::expected<ConjugatePosterior, BayesianForecastError> conjugate_posterior(std::span<const double> observations,
                                                                             std::uint64_t p,
                                                                             const NormalInverseGammaPrior& prior);

template <random::Generator G>
double standard_normal(G& g) {
    return random::standard_normal(g);
}

}  // namespace bayesian_ar

struct BayesianArConfig {
    bayesian_ar::NormalInverseGammaPrior prior;  // its k must be order + 1
    std::uint64_t order = 0;                     // p
    std::uint64_t chains = 0;
    std::uint64_t draws = 0;  // per chain
    std::uint64_t seed = 0;
};

// One exact posterior draw.
struct BayesianArPosteriorDraw {
    std::vector<double> coefficients;  // intercept, lag_1 ... lag_p
    double innovation_variance = 0.0;  // sigma^2
    friend bool operator==(const BayesianArPosteriorDraw&, const BayesianArPosteriorDraw&) = default;
};

// Recursive paths of the conditional mean and of the simulated observations.
struct BayesianArForecast {
    forecast_common::PathFamily conditional_mean_paths;  // chains x draws x horizon
    forecast_common::PathFamily observation_paths;       // chains x draws x horizon

    std::expected<std::vector<double>, BayesianForecastError> observation_means() const;
    std::expected<std::vector<double>, BayesianForecastError> conditional_mean_means() const;
    std::expected<std::vector<ForecastQuantile>, BayesianForecastError> observation_quantiles(
        std::span<const double> probabilities) const;
    std::expected<std::vector<ForecastQuantile>, BayesianForecastError> conditional_mean_quantiles(
        std::span<const double> probabilities) const;
    // Length of the first observation path; 0 without chains or draws.
    std::uint64_t horizon() const;
};

struct BayesianArPosterior {
    std::vector<double> terminal_observations;                 // y_{n-p} ... y_{n-1}, oldest first
    std::vector<std::vector<BayesianArPosteriorDraw>> chains;  // chain order, then draw order
    std::uint64_t order = 0;                                   // p

    // One path per draw, chain c seeded by chain_seed(seed, "FRCST_AR", c).
    std::expected<BayesianArForecast, BayesianForecastError> forecast(std::uint64_t horizon,
                                                                      std::uint64_t seed) const;
    // Rows "intercept", "lag_1" ... "lag_p", "innovation_variance".
    DiagnosticsReport diagnostics() const;
};

namespace bayesian_ar {

std::expected<BayesianArPosterior, BayesianForecastError> fit_bayesian_ar(std::span<const double> observations,
                                                                        const BayesianArConfig& config);

}  // namespace bayesian_ar

}  // namespace vornak
