// The hurdle log-normal model of sparse nonnegative amounts: each period pays with a
// Beta-distributed probability, and a paid amount is log-normal around a local level
// on the log scale whose two variances have capped inverse-gamma priors. Fitted by
// Gibbs sampling with the local level's FFBS when some amount is positive, by exact
// prior draws otherwise; forecasts simulate expected, positive-mean and observed amounts.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/format.hpp"
#include "base/random.hpp"
#include "conjugate/bayesian_forecast.hpp"
#include "forecast/common.hpp"
#include "sampler/diagnostics.hpp"
#include "sampler/sampler.hpp"

namespace vornak {

struct HurdleLogNormalConfig {
    bayesian_forecast::InverseGammaParameters process_variance_prior;      // (a_W, b_W)
    bayesian_forecast::InverseGammaParameters observation_variance_prior;  // (a_V, b_V)
    double occurrence_alpha = 0.0;            // alpha of p's Beta prior
    double occurrence_beta = 0.0;             // beta of p's Beta prior
    double initial_log_level = 0.0;           // m0
    double initial_variance = 0.0;            // C0
    double process_variance_upper = 0.0;      // cap of W
    double observation_variance_upper = 0.0;  // cap of V
    std::uint64_t chains = 0;
    std::uint64_t draws = 0;
    std::uint64_t warmup = 0;
    std::uint64_t thin = 0;
    std::uint64_t seed = 0;

    // Every check of the configuration, in order; the iteration plan.
    std::expected<GibbsSchedule, BayesianForecastError> schedule() const;
    std::expected<void, BayesianForecastError> validate() const;
};

// One retained draw, four doubles in the order of the parameter names.
struct HurdleLogNormalDraw {
    double payment_probability = 0.0;   // p
    double process_variance = 0.0;      // W
    double observation_variance = 0.0;  // V
    double terminal_log_level = 0.0;    // l_n
    friend bool operator==(const HurdleLogNormalDraw&, const HurdleLogNormalDraw&) = default;
};
static_assert(sizeof(HurdleLogNormalDraw) == 4 * sizeof(double));

// Three path families, each chains x draws x horizon, read by name.
struct HurdleLogNormalForecast {
    forecast_common::PathFamily expected_value_paths;  // p exp(l + V/2)
    forecast_common::PathFamily positive_mean_paths;   // exp(l + V/2)
    forecast_common::PathFamily observation_paths;     // simulated amounts, 0 without payment

    std::expected<std::vector<double>, BayesianForecastError> expected_value_means() const;
    std::expected<std::vector<ForecastQuantile>, BayesianForecastError> expected_value_quantiles(
        std::span<const double> probabilities) const;
};

struct HurdleLogNormalPosterior {
    std::vector<std::vector<HurdleLogNormalDraw>> chains;  // chain order, then draw order
    std::uint64_t time_count = 0;                          // n
    std::uint64_t observed_count = 0;                      // j, finite observations
    std::uint64_t positive_count = 0;                      // k, positive ones; 0 means prior-only draws

    // Paths of h steps from every draw, chain c seeded by chain_seed(seed, "HURDPRE\x01", c).
    std::expected<HurdleLogNormalForecast, BayesianForecastError> forecast(std::uint64_t horizon,
                                                                           std::uint64_t seed) const;
    static const std::array<std::string, 4>& parameter_names();
    ChainDraws parameter_samples() const;
    DiagnosticsReport diagnostics() const;
};

namespace hurdle {

inline constexpr std::uint64_t max_capped_attempts = 100'000;

template <random::Generator G>
double normal(G& g) {
    return random::standard_normal(g);
}

// The inverse gamma(shape, scale) truncated to (0, upper], drawn exactly by inversion:
// V <= v exactly when the gamma(shape, 1) variate x = scale / V is at least scale / v,
// so the u-quantile solves Q(shape, scale / v) = u Q(shape, scale / upper) with Q the
// regularised upper incomplete gamma, whose upper tail keeps its relative accuracy
// however little mass the cap retains.
class TruncatedInverseGamma {
public:
    // Nothing when the retained mass Q(shape, scale / upper) is below the smallest
    // normal double: no double can then carry u times it.
    static std::optional<TruncatedInverseGamma> create(double shape, double scale, double upper);

    // The u-quantile for u in (0, 1), at most `upper`; NaN when it cannot be computed.
    double quantile(double u) const;
    double retained_mass() const { return mass_; }

private:
    TruncatedInverseGamma(double shape, double scale, double upper, double mass)
        : shape_(shape), scale_(scale), upper_(upper), mass_(mass) {}

    double shape_;  // a
    double scale_;  // b
    double upper_;  // the cap
    double mass_;   // Q(a, b / cap) = P(V <= cap)
};

// 1 / g for g from the inverse-gamma(shape, scale) conditional's gamma source, redrawn
// while above `upper`, at most 100,000 times; after that, an exact draw by inversion.
template <random::Generator G>
std::expected<double, BayesianForecastError> inverse_gamma(G& gen, double shape, double scale, double upper) {
    using E = BayesianForecastError;
    if (!bayesian_forecast::finite_positive(upper))
        return std::unexpected(E::numerical_failure("invalid upper-truncated inverse-gamma conditional"));
    const auto source = forecast_common::inverse_gamma_conditional(shape, scale);
    if (!source) return std::unexpected(source.error());
    for (std::uint64_t attempt = 0; attempt < max_capped_attempts; ++attempt) {
        const double g = source->draw(gen);
        if (!(std::isfinite(g) && g >= 0.0))
            return std::unexpected(E::numerical_failure("inverse-gamma precision draw is nonfinite or negative"));
        const double v = 1.0 / g;
        if (v > upper) continue;
        if (!bayesian_forecast::finite_positive(v))
            return std::unexpected(E::numerical_failure("inverse-gamma draw is nonfinite or nonpositive"));
        return v;
    }
    // A Gibbs chain may start where the capped conditional keeps almost no mass (a
    // variance at its cap, a rough first level path): rather than end the fit, draw
    // from the truncated conditional exactly. Runs that never get here keep their draws.
    if (const auto truncated = TruncatedInverseGamma::create(shape, scale, upper)) {
        const double v = truncated->quantile(random::open_uniform(gen));
        if (bayesian_forecast::finite_positive(v)) return v;
    }
    return std::unexpected(E::numerical_failure(fmt::format(
        "upper-truncated inverse-gamma rejection exhausted {} attempts (shape={}, scale={}, upper={}); the fixed cap "
        "retains too little conditional mass; review the prior cap and data scale",
        max_capped_attempts, format::decimal(shape), format::decimal(scale), format::decimal(upper))));
}

// A start value below the cap: min(prior mode, cap / 2) times exp(u), u on [-2, 2).
template <random::Generator G>
std::expected<double, BayesianForecastError> initial_variance(G& gen, double shape, double scale, double upper) {
    const double u = forecast_common::uniform_start_offset(gen);
    const double centre = std::fmin(scale / (shape + 1.0), upper / 2.0);
    double v = centre * std::exp(u);
    if (!bayesian_forecast::finite_positive(v)) v = centre;
    v = std::fmin(v, upper);
    if (!bayesian_forecast::finite_positive(v))
        return std::unexpected(
            BayesianForecastError::numerical_failure("initial log variance inside its cap is unrepresentable"));
    return v;
}

// One chain's Gibbs state when some amount is positive: W, V, the level buffers and
// the iteration count that says when p is drawn. Reads the log amounts, the
// configuration and the Beta sampler in place; they must outlive it.
class HurdleGibbs {
public:
    static std::expected<HurdleGibbs, BayesianForecastError> start(std::span<const double> log_amounts,
                                                                   const HurdleLogNormalConfig& config,
                                                                   const GibbsSchedule& schedule,
                                                                   std::uint64_t positive_count,
                                                                   const random::BetaSampler& occurrence,
                                                                   random::ChaCha8& start_gen);

    // Levels by FFBS, then W and V by capped draws, then p on retained iterations
    // (elsewhere the draw's p is NaN and the draw is discarded).
    std::expected<HurdleLogNormalDraw, BayesianForecastError> sweep(random::ChaCha8& gen);

    const bayesian_forecast::LocalLevelWorkspace& workspace() const { return work_; }

private:
    HurdleGibbs(std::span<const double> x, const HurdleLogNormalConfig& config, const GibbsSchedule& schedule,
                std::uint64_t k, const random::BetaSampler& occurrence, double w, double v)
        : x_(x), config_(&config), schedule_(&schedule), occurrence_(&occurrence),
          positive_(static_cast<double>(k)), w_(w), v_(v), work_(x.size()) {}

    std::span<const double> x_;                  // log amounts, NaN where nothing was paid
    const HurdleLogNormalConfig* config_;
    const GibbsSchedule* schedule_;
    const random::BetaSampler* occurrence_;      // Beta(alpha + k, beta + j - k)
    double positive_;                            // k
    double w_;                                   // W
    double v_;                                   // V
    std::uint64_t iteration_ = 0;                // the next sweep's index in the schedule
    bayesian_forecast::LocalLevelWorkspace work_;
};

std::expected<HurdleLogNormalPosterior, BayesianForecastError> fit_hurdle_lognormal(
    std::span<const double> observations, const HurdleLogNormalConfig& config);

// Log density of one observation: log1p(-p) at zero, else ln p plus the log-normal
// log density of y with log-scale mean log_level and variance log_variance.
std::expected<double, BayesianForecastError> hurdle_lognormal_logp(double y, double payment_probability,
                                                                   double log_level, double log_variance);

}  // namespace hurdle

}  // namespace vornak
