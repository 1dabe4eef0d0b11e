// Bayesian regression of a series on exogenous features whose residual follows a
// structural state (local level, local linear trend, seasonal local level, or any
// model with a constant observation row). The coefficients become static state
// coordinates, so each Gibbs sweep draws state and coefficients jointly by FFBS on the
// augmented model, then the inferred process variances and the observation variance
// from their inverse-gamma conditionals. Also the sine/cosine design of long seasonal
// periods. Every error here is a state-space error.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "conjugate/bayesian_forecast.hpp"
#include "conjugate/bayesian_seasonal.hpp"
#include "conjugate/bayesian_trend.hpp"
#include "sampler/diagnostics.hpp"
#include "state_space/model.hpp"

namespace vornak {

namespace bayesian_regression {

using state_space::StateSpaceError;
template <class T>
using Expected = state_space::Expected<T>;

// The one mapping of a forecasting error into this model's errors: the text is kept, a
// numerical failure stays one and every other kind becomes an invalid parameter.
StateSpaceError to_state_space_error(const BayesianForecastError& error);

// A Gaussian prior on the k coefficients.
struct GaussianCoefficientPrior {
    std::vector<double> mean;        // k prior means
    std::vector<double> covariance;  // k × k, row-major, symmetric positive definite

    // The prior after the checks of a Gaussian prior labelled "coefficient prior".
    static Expected<GaussianCoefficientPrior> create(std::vector<double> mean, std::vector<double> covariance);
};

// Everything a fit needs.
struct RegressionConfig {
    state_space::LinearGaussianStateSpace model;  // the structural model (dimension d); inferred variances are placeholders
    std::vector<std::uint64_t> innovation_indices;                         // state coordinates whose Q[i][i] is inferred
    std::vector<bayesian_forecast::InverseGammaParameters> innovation_priors;  // (shape, scale) of each, aligned
    std::vector<std::string> innovation_names;                             // their parameter names, aligned
    GaussianCoefficientPrior coefficient_prior;
    bayesian_forecast::InverseGammaParameters observation_prior;           // (a_V, b_V)
    std::uint64_t chains = 0;
    std::uint64_t draws = 0;
    std::uint64_t warmup = 0;
    std::uint64_t thinning = 0;
    std::uint64_t seed = 0;
    bool seasonal = false;  // the second state coordinate is a seasonal effect rather than a slope

    static Expected<RegressionConfig> from_local_level(const LocalLevelConfig& config,
                                                       GaussianCoefficientPrior coefficient_prior);
    static Expected<RegressionConfig> from_trend(const LocalLinearTrendConfig& config,
                                                 GaussianCoefficientPrior coefficient_prior);
    static Expected<RegressionConfig> from_seasonal(const SeasonalLocalLevelConfig& config,
                                                    GaussianCoefficientPrior coefficient_prior);
    RegressionConfig clone() const { return *this; }
};

// One retained Gibbs state.
struct RegressionDraw {
    std::vector<double> innovation_variances;  // the inferred process variances, in index order
    std::vector<double> coefficients;          // β, the coefficient coordinates of x_n
    std::vector<double> terminal_state;        // the structural coordinates of x_n
    double observation_variance = 0.0;         // V
    friend bool operator==(const RegressionDraw&, const RegressionDraw&) = default;
};

// Six path families, each chains × draws × horizon.
struct RegressionForecast {
    forecast_common::PathFamily level;                   // first structural coordinate
    forecast_common::PathFamily second_state;            // second structural coordinate, 0 when d = 1
    forecast_common::PathFamily regression;              // f · β
    forecast_common::PathFamily mean;                    // f · β + Z · state
    forecast_common::PathFamily observation;             // mean + √V z
    forecast_common::PathFamily cumulative_observation;  // running totals of the observations
};

struct RegressionPosterior {
    RegressionConfig config;                         // the configuration of the fit
    std::vector<std::vector<RegressionDraw>> chains;  // chain order, draw order

    // Paths over the future rows (one row of k features per step), chain c seeded by
    // chain_seed(seed, "REG_PRED", c).
    Expected<RegressionForecast> forecast(state_space::RowSpans future_rows, std::uint64_t seed) const;
    // Rows: innovation names, "observation_variance", "coefficient[j]", "terminal_state[i]".
    DiagnosticsReport diagnostics() const;
};

// 1 / g for g from the inverse-gamma conditional with shape a + count/2 and scale b + S/2.
Expected<double> draw_variance(std::uint64_t count, random::ChaCha8& gen, double shape, double scale,
                               double sum_of_squares);

Expected<RegressionPosterior> fit_regression(std::span<const double> observations, state_space::RowSpans exogenous_rows,
                                             const RegressionConfig& config);

// One chain's Gibbs state: its copy of the augmented model (the inferred Q entries and V
// overwritten each sweep) with the filter workspace and state path every sweep reuses.
// Reads the observations and configuration in place; they must outlive it.
class RegressionGibbs {
public:
    // Start values for each innovation prior in list order, then for V.
    RegressionGibbs(std::span<const double> observations, const RegressionConfig& config,
                    state_space::LinearGaussianStateSpace augmented, std::uint64_t finite_observations,
                    random::ChaCha8& start_gen);

    std::expected<RegressionDraw, StateSpaceError> sweep(random::ChaCha8& gen);

    // The last drawn path x_0 … x_n of the augmented model, flat.
    const std::vector<double>& path() const { return path_; }

private:
    std::span<const double> y_;
    const RegressionConfig* config_;
    std::uint64_t n_obs_;                    // finite observations
    std::vector<double> variances_;          // v_i, the inferred process variances
    double observation_variance_;            // V
    state_space::LinearGaussianStateSpace model_;
    state_space::PassWorkspace workspace_;
    state_space::SquareRootPass pass_;
    std::vector<double> path_;
};

// ---------------------------------------------------------------- Fourier design

// The number of sine/cosine columns of `harmonics` harmonics of `period`: 2·harmonics,
// one fewer when the last sine would be identically zero (period = 2·harmonics).
Expected<std::uint64_t> fourier_width(std::uint64_t period, std::uint64_t harmonics);

// `count` rows of the design from time index `start` on: per harmonic j, sin θ then
// cos θ with θ = ((j·2π)·τ)/period and τ = (start + i) mod period in [0, period).
struct FourierDesign {
    std::vector<double> values;  // row i at [i·width, (i + 1)·width)
    std::uint64_t rows = 0;
    std::uint64_t width = 0;
};
Expected<FourierDesign> fourier_design(std::uint64_t count, std::uint64_t period, std::uint64_t harmonics,
                                       std::int64_t start);

}  // namespace bayesian_regression

}  // namespace vornak
