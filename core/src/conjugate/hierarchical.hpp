// The hierarchical mean model: program means pooled into group means pooled into a
// population mean, three inverse-gamma variances, fitted by Gibbs sampling over the
// programs' sufficient statistics; forecasts draw each program's mean plus noise and
// roll the programs up by group and in total.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "base/random.hpp"
#include "conjugate/bayesian_forecast.hpp"
#include "forecast/common.hpp"
#include "sampler/diagnostics.hpp"

namespace vornak {

// Values the hierarchical posterior may hold: twice the other forecasting fits' limit.
inline constexpr std::uint64_t hierarchical_posterior_limit = 50'000'000;

struct HierarchicalMeanConfig {
    bayesian_forecast::InverseGammaParameters group_variance_prior;        // (a_g, b_g) of tau^2_g
    bayesian_forecast::InverseGammaParameters program_variance_prior;      // (a_p, b_p) of tau^2_p
    bayesian_forecast::InverseGammaParameters observation_variance_prior;  // (a_V, b_V) of sigma^2
    double population_mean_prior = 0.0;      // mu_0
    double population_variance_prior = 0.0;  // tau_0^2
    std::uint64_t chains = 0;
    std::uint64_t warmup = 0;
    std::uint64_t draws = 0;
    std::uint64_t thin = 0;
    std::uint64_t seed = 0;
};

// One retained sweep, read in place from the posterior's storage.
struct HierarchicalMeanPosteriorDraw {
    std::span<const double> group_means;    // gamma_0 ... gamma_{G-1}
    std::span<const double> program_means;  // theta_0 ... theta_{P-1}
    double population_mean = 0.0;           // mu
    double group_variance = 0.0;            // tau^2_g
    double program_variance = 0.0;          // tau^2_p
    double observation_variance = 0.0;      // sigma^2
};

// Forecast of every program: its mean per draw and its simulated observations.
struct HierarchicalMeanForecast {
    forecast_common::PathFamily state_paths;        // [chain][draw] -> the P program means
    forecast_common::PathFamily observation_paths;  // [chain][draw] -> P x horizon, program-major
    std::vector<std::uint64_t> group_index;         // g(i), P entries
    std::uint64_t group_count = 0;                  // G
    std::uint64_t horizon = 0;

    // Draws in the first chain; 0 without chains.
    std::uint64_t draw_count() const;
    std::expected<std::vector<ForecastQuantile>, BayesianForecastError> state_quantiles(
        std::span<const double> probabilities) const;
    std::expected<std::vector<ForecastQuantile>, BayesianForecastError> observation_quantiles(
        std::span<const double> probabilities) const;
    std::expected<std::vector<double>, BayesianForecastError> state_means_by_program() const;
    std::expected<std::vector<double>, BayesianForecastError> observation_means() const;
    // Per chain and draw, G x horizon group totals (group-major), or horizon totals.
    std::expected<forecast_common::PathFamily, BayesianForecastError> group_observation_paths() const;
    std::expected<forecast_common::PathFamily, BayesianForecastError> total_observation_paths() const;
};

// The fit. Chain c's retained draws are stored flat, draw after draw, each as the
// P + G + 4 values mu, tau^2_g, tau^2_p, sigma^2, gamma_0 ... gamma_{G-1},
// theta_0 ... theta_{P-1}: the diagnostics' order, and one block the bindings can adopt.
class HierarchicalMeanPosterior {
public:
    HierarchicalMeanPosterior(std::vector<std::vector<double>> chains, std::vector<std::uint64_t> group_index,
                              std::vector<std::uint64_t> observed_counts, std::uint64_t group_count,
                              std::vector<std::uint64_t> series_lengths)
        : chains_(std::move(chains)),
          group_index_(std::move(group_index)),
          observed_counts_(std::move(observed_counts)),
          series_lengths_(std::move(series_lengths)),
          group_count_(group_count) {}

    // Values of one draw: P + G + 4.
    std::uint64_t draw_size() const { return program_count() + group_count_ + 4; }
    std::uint64_t chain_count() const { return chains_.size(); }
    // Whole draws held by chain c.
    std::uint64_t draw_count(std::uint64_t chain) const { return chains_[chain].size() / draw_size(); }
    HierarchicalMeanPosteriorDraw draw(std::uint64_t chain, std::uint64_t position) const;

    const std::vector<std::vector<double>>& chains() const { return chains_; }
    const std::vector<std::uint64_t>& group_index() const { return group_index_; }
    const std::vector<std::uint64_t>& observed_counts() const { return observed_counts_; }
    // Positions of each program's series, missing values included.
    const std::vector<std::uint64_t>& series_lengths() const { return series_lengths_; }
    std::uint64_t program_count() const { return group_index_.size(); }
    std::uint64_t group_count() const { return group_count_; }

    // Paths of h steps for every program, chain c seeded by chain_seed(seed, "FRCS_HIE", c).
    std::expected<HierarchicalMeanForecast, BayesianForecastError> forecast(std::uint64_t horizon,
                                                                            std::uint64_t seed) const;
    // Rows "population_mean", "group_variance", "program_variance", "observation_variance",
    // "group_mean[j]", "program_mean[i]".
    DiagnosticsReport diagnostics() const;

private:
    std::vector<std::vector<double>> chains_;     // per chain, draws x (P + G + 4)
    std::vector<std::uint64_t> group_index_;      // g(i)
    std::vector<std::uint64_t> observed_counts_;  // n_i
    std::vector<std::uint64_t> series_lengths_;   // positions of series i
    std::uint64_t group_count_;                   // G
};

namespace hierarchical {

// What a sweep needs of the data, computed once per fit and shared by every chain.
struct ValidatedInputs {
    std::vector<std::uint64_t> observed_counts;  // n_i
    std::vector<double> sums;                    // s_i, from -0.0 in position order
    std::vector<double> within_squares;          // W_i = sum (y - s_i / n_i)^2
    std::vector<std::uint64_t> group_index;      // g(i)
    std::vector<std::uint64_t> member_offsets;   // group j's members are members[offsets[j] .. offsets[j+1])
    std::vector<std::uint64_t> members;          // program indices, by group, increasing within a group
    std::uint64_t group_count = 0;               // G
    std::uint64_t total_observations = 0;        // N = sum n_i

    std::uint64_t program_count() const { return group_index.size(); }
    std::uint64_t group_size(std::uint64_t j) const { return member_offsets[j + 1] - member_offsets[j]; }
};

// Every check of a fit but the size limit, in order (priors, schedule, data), and the
// sufficient statistics.
std::expected<ValidatedInputs, BayesianForecastError> validate_inputs(std::span<const std::vector<double>> series,
                                                                      std::span<const std::uint64_t> group_index,
                                                                      const HierarchicalMeanConfig& config);

// One chain's current values; the vectors are sized once, so sweeps allocate nothing.
struct ChainState {
    double population_mean = 0.0;       // mu
    std::vector<double> group_means;    // gamma_j
    std::vector<double> program_means;  // theta_i
    double group_variance = 0.0;        // tau^2_g
    double program_variance = 0.0;      // tau^2_p
    double observation_variance = 0.0;  // sigma^2
};

// The start state from the chain's start generator: tau^2_g, tau^2_p, sigma^2, then
// one offset per group, then one per program.
ChainState initial_state(const ValidatedInputs& inputs, const HierarchicalMeanConfig& config,
                         random::ChaCha8& start_gen);

// One Gibbs sweep: mu, every gamma_j, every theta_i, then sigma^2, tau^2_p and tau^2_g.
std::expected<void, BayesianForecastError> sweep(const ValidatedInputs& inputs, const HierarchicalMeanConfig& config,
                                                 ChainState& state, random::ChaCha8& gen);

// Retained values chains x draws x (P + G + 4) within the hierarchical limit.
std::expected<void, AllocationLimitError> check_posterior_size(std::uint64_t chains, std::uint64_t draws,
                                                               std::uint64_t programs, std::uint64_t groups);

std::expected<HierarchicalMeanPosterior, BayesianForecastError> fit_hierarchical_mean(
    std::span<const std::vector<double>> series, std::span<const std::uint64_t> group_index,
    const HierarchicalMeanConfig& config);

// A normal draw from its canonical parameters: mean a / b, precision b.
std::expected<double, BayesianForecastError> sample_normal_precision(random::ChaCha8& gen, double weighted_sum,
                                                                     double precision);

template <random::Generator G>
double standard_normal(G& g) {
    return random::standard_normal(g);
}

}  // namespace hierarchical

}  // namespace vornak
