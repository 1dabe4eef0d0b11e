// The linear Gaussian state-space model with a latent state of dimension n and scalar
// observations, validated once at construction so that the filter, smoother, forecaster
// and state sampler can read its fields without checking them again:
//   x_0 ~ N(m_0, P_0),  x_t = T x_{t-1} + η_t, η_t ~ N(0, Q),  y_t = Z_t x_t + ε_t, ε_t ~ N(0, V_t).
// Observation t (counted from 0) belongs to state x_{t+1}; per-time row or variance t to
// observation t.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/random.hpp"
#include "forecast/common.hpp"
#include "state_space/error.hpp"
#include "state_space/kernels.hpp"

namespace vornak::state_space {

// Ragged rows as given by a caller, before they are checked and flattened.
using RowSpans = std::span<const std::span<const double>>;

// Per-time observation rows Z_t, one row of n entries per time, flattened.
struct ObservationRows {
    std::vector<double> values;  // Z_t at [t·n, (t + 1)·n) for t < count
    std::size_t count = 0;       // number of times the rows cover

    std::span<const double> row(std::size_t t, std::size_t n) const { return {values.data() + t * n, n}; }
};

// Which optional products a square-root pass keeps: Filter none; Smooth the backward
// conditionals and both covariance lists; Sample the backward conditionals only.
enum class PassMode : std::uint8_t { Filter, Smooth, Sample };

// Filtered and predicted moments of a series of N observations; entry t of every list
// belongs to observation t, that is to the state x_{t+1}. Lists are flat: vectors of n
// entries and n × n row-major matrices, one after the other. Covariances are exactly
// symmetric.
struct KalmanFilterResult {
    std::size_t dimension = 0;                  // n
    std::size_t steps = 0;                      // N
    std::vector<double> predicted_means;        // E[x_{t+1} | y_0 … y_{t-1}], N × n
    std::vector<double> predicted_covariances;  // Cov(x_{t+1} | y_0 … y_{t-1}), N × n × n
    std::vector<double> filtered_means;         // E[x_{t+1} | y_0 … y_t], N × n
    std::vector<double> filtered_covariances;   // Cov(x_{t+1} | y_0 … y_t), N × n × n
    double log_likelihood = 0.0;                // Σ_t log p(y_t | y_0 … y_{t-1}) over observed y_t

    std::span<const double> filtered_mean(std::size_t t) const { return vec(filtered_means, t); }
    std::span<const double> filtered_covariance(std::size_t t) const { return mat(filtered_covariances, t); }

private:
    std::span<const double> vec(const std::vector<double>& v, std::size_t t) const {
        return {v.data() + t * dimension, dimension};
    }
    std::span<const double> mat(const std::vector<double>& v, std::size_t t) const {
        return {v.data() + t * dimension * dimension, dimension * dimension};
    }
};

// Smoothed moments given the whole series, beside the filter's.
struct KalmanSmootherResult {
    KalmanFilterResult filter_result;
    std::vector<double> smoothed_means;        // E[x_{t+1} | y_0 … y_{N-1}], N × n
    std::vector<double> smoothed_covariances;  // Cov(x_{t+1} | y_0 … y_{N-1}), N × n × n
};

// The exponent of a coordinate's power-of-two scale (see state_space/scales.hpp). A mode
// that decays by 2^-500 a step moves it by 500 a step: 64 bits hold that over any series
// the size limit admits, where 32 wrapped after some four million such steps.
using ScaleExponent = std::int64_t;

// One square-root recursion over N observations. The backward conditional of step t,
// x_t | x_{t+1} ~ N(a_t + J_t (x_{t+1} - p_t), L_t L_tᵀ), is kept flat: gain t at t·n²,
// root t at t·2n², for the steps t < informed only. From the last step that tells
// something (a value whose observation row is not zero) on, no later value informs a
// state: its filtered moments are the smoothed ones, and the states after it follow
// from it through the transition alone, with no conditional to make.
struct SquareRootPass {
    std::size_t dimension = 0;                  // n
    std::size_t steps = 0;                      // N
    std::size_t informed = 0;                   // 1 + the last step that tells something, 0 if none does
    std::vector<double> gains;                  // J_t (n × n), Smooth and Sample modes, t < informed
    std::vector<double> conditional_roots;      // L_t (n × 2n), Smooth and Sample modes, t < informed
    std::vector<double> final_root;             // S_N: factor of Cov(x_N | all observations), scaled as step N − 1
    std::vector<double> informed_root;          // factor of Cov(x_informed | all observations)
    std::vector<double> filtered_means;         // a_0 = m_0, a_{t+1} = E[x_{t+1} | y_0 … y_t]: (N + 1) × n
    std::vector<double> predicted_means;        // p_t = E[x_{t+1} | y_0 … y_{t-1}]: N × n
    std::vector<double> predicted_covariances;  // N × n × n, empty in Sample mode
    std::vector<double> filtered_covariances;   // N × n × n, empty in Sample mode
    double log_likelihood = 0.0;
    // Steps whose predicted or filtered covariance would not be finite, first of each, in
    // a Sample pass, which builds no covariance list: what the filter would refuse the
    // series for, should a draw from it fail.
    std::size_t first_unfinite_predicted = kNoStep;
    std::size_t first_unfinite_filtered = kNoStep;
    static constexpr std::size_t kNoStep = static_cast<std::size_t>(-1);
    // The power-of-two scales of the coordinates (see state_space/scales.hpp): from step
    // scale_steps[c] on, x_i = 2^{E_i} x̃_i with E the c-th n values of scale_exponents.
    // Both are empty where no factor row ever left the range the recursion keeps rows in,
    // as for any series whose scales stay within some 1e-120 to 1e120: every list then
    // holds the caller's units. Otherwise the means, the backward conditionals and the
    // informed and final factors are scaled; the covariance lists never are.
    std::vector<std::size_t> scale_steps;
    std::vector<ScaleExponent> scale_exponents;
    // The blocks carried beside the factor at the state after the last informative step
    // (see state_space/carried.hpp): the step the first left the factor at and how many
    // coordinates they hold, kNoStep and 0 where none is; and per block, in the order they
    // left, its step and size. Their rows of informed_root, and of the conditional roots
    // from the step each left on, hold their factors in the last columns, each block's
    // just before those of the blocks that left before it.
    std::size_t carried_from = kNoStep;
    std::size_t carried_count = 0;
    std::vector<std::pair<std::size_t, std::size_t>> carried_blocks;

    // How many of the last columns of step t's conditional root hold carried blocks: those
    // of the blocks that left the factor at step t or before.
    std::size_t carried_columns(std::size_t t) const {
        std::size_t columns = 0;
        for (const auto& [step, size] : carried_blocks) columns += step <= t ? size : 0;
        return columns;
    }
    // Whether a block it carried came back into view, so that the pass ran again from the
    // start without carrying any: its results are then those of that second run.
    bool returned = false;

    // Moves the four lists and the log likelihood out, dropping the copy of m_0, with the
    // means in the caller's units, after checking that everything is finite.
    static Expected<KalmanFilterResult> take_filter_result(SquareRootPass&& pass);
};

// Equal-tailed Gaussian bounds: one (lower, upper) list pair.
using IntervalBounds = std::pair<std::vector<double>, std::vector<double>>;

// Closed-form moments of h future observations and their states; step s is the
// (s + 1)-th future observation. Matrices are flat and exactly symmetric.
struct ForecastResult {
    std::size_t dimension = 0;                             // n
    std::size_t steps = 0;                                 // h
    std::vector<double> state_means;                       // mean of the state observed at step s, h × n
    std::vector<double> state_covariances;                 // its covariance, h × n × n
    std::vector<double> observation_means;                 // ŷ_s, h
    std::vector<double> observation_variances;             // Var y_s, h, each finite and > 0
    std::vector<double> observation_covariance;            // Cov(y_s, y_k), h × h; its diagonal is the variances
    std::vector<double> cumulative_observation_means;      // ŷ_0 + … + ŷ_j, h
    std::vector<double> cumulative_observation_variances;  // Var(y_0 + … + y_j) with every cross covariance, h

    Expected<IntervalBounds> observation_interval(double level) const;
    Expected<IntervalBounds> cumulative_observation_interval(double level) const;
};

// mean_i ∓ z·√variance_i with z the standard normal quantile of 0.5·level + 0.5, for
// i below the shorter list; the level must be finite and strictly between 0 and 1.
Expected<IntervalBounds> gaussian_interval(std::span<const double> means, std::span<const double> variances,
                                           double level);

// An empty list with room for `capacity` values, or an invalid-parameter error naming
// `label` when the memory cannot be had.
Expected<std::vector<double>> try_with_capacity(std::size_t capacity, std::string_view label);

// The per-step buffers of a square-root pass. A caller that keeps one across passes of
// the same model runs every pass after the first without allocating.
struct DeferredScratch;
struct SchurCache;

struct PassWorkspace {
    FactorScratch scratch;                // the orthogonalisations' working storage
    std::vector<double> process_root;     // R_Q, n × n
    std::vector<double> root;             // S: factor of the current state covariance, n × n
    std::vector<double> previous_root;    // S before the last fully computed step, n × n
    std::vector<double> predicted_root;   // Ŝ, n × n
    std::vector<double> product;          // T S, or J S_s while smoothing, n × n
    std::vector<double> stack;            // the rows being orthogonalised, up to n × 3n
    std::vector<double> basis;            // B, up to n × 3n
    std::vector<std::size_t> order;       // pivot order, n
    std::vector<double> projection;       // G = S Bᵀ restricted to the pivots, kept transposed, n × n
    std::vector<double> transposed;       // Sᵀ, n × n
    std::vector<double> gain_transposed;  // Jᵀ while it is solved for, n × n
    std::vector<double> row_sum;          // Σ_k G_ik B_k, 2n; after a pass, a draw's variates and a carried block's, 3n
    std::vector<double> vector_u;         // u = Sᵀ z, n
    std::vector<double> gain;             // k = S u / F, n
    std::vector<double> covariance;       // L Lᵀ when its entries might overflow, n × n
    std::vector<double> augmented;        // the backward conditional's joint stack and its parts, 6n² + 4n
    std::vector<std::size_t> augmented_rows;  // its rows still to pivot on, its pivot order and copied rows, 3n
    std::vector<double> left_out;             // Δ: the covariance the rank cut-offs left out, carried on; Δ z
    std::vector<double> left_out_product;     // T Δ while it is carried
    std::vector<std::size_t> left_out_index;  // the coordinates an observation sees; the rows of T that move Δ: n each
    std::vector<double> transition_values;        // T's non-zero entries, row by row
    std::vector<std::size_t> transition_columns;  // their columns
    std::vector<std::size_t> transition_starts;   // where each row's entries start, n + 1
    std::vector<std::size_t> process_columns;     // R_Q's columns that are not +0.0 in every row, in order
    std::size_t process_kept = 0;                 // how many of them there are
    std::size_t process_first_zero = 0;           // how many of them precede the first all-+0.0 column (or all)
    bool process_has_zero_column = false;         // whether R_Q has an all-+0.0 column
    std::vector<std::size_t> step_orders;         // per step, what its deferred work needs (pipeline.cpp)
    std::vector<std::size_t> finest_noise;        // per step, the step whose noise it judges against (see NextInformative)
    bool finest_noise_kept = false;               // whether this pass keeps that list: not where every step has one noise
    std::vector<double> initial_root;             // the factor of P_0, kept for that work
    std::shared_ptr<DeferredScratch> deferred_scratch;  // that work's buffers, per thread
    std::vector<double> caller_root;              // U S: a factor in the caller's coordinates, n × n; and n norms
    std::vector<ScaleExponent> exponents;          // the coordinates' exponents before and after a step; U S's rows'
    std::vector<double> scaled_model;             // T̃ and R̃_Q (n × n each) and z̃ (n) in the scaled coordinates
    std::vector<double> carried;                  // the blocks carried beside S, and their storage: 5n² + 6n
    std::vector<std::size_t> carried_index;       // their coordinates and working indices, n² + 11n + 1
    std::vector<ScaleExponent> carried_seen;      // what the observations see of each coordinate, n; its limits, 2n
    std::shared_ptr<SchurCache> schur_cache;      // the transition's Schur coordinates, kept from pass to pass

    void reserve(std::size_t n);
};

struct LinearGaussianStateSpace {
    std::vector<double> transition;          // T, n × n row-major
    std::vector<double> observation;         // Z, the constant observation row (n)
    std::vector<double> process_covariance;  // Q, n × n, symmetric positive semidefinite
    std::vector<double> initial_mean;        // m_0, mean of the state one step before the first observation
    std::vector<double> initial_covariance;  // P_0, n × n, symmetric positive definite
    std::optional<ObservationRows> observation_rows;         // Z_t; absent for a constant design
    std::optional<std::vector<double>> observation_variances;  // V_t; absent for a constant variance
    std::uint64_t dimension = 0;             // n ≥ 1
    double observation_variance = 1.0;       // V, finite and > 0
    bool process_covariance_is_diagonal = false;  // no off-diagonal entry of Q is non-zero

    // Validates every matrix in a fixed order and returns the first failure; the model
    // takes the lists over and has neither per-time rows nor per-time variances.
    static Expected<LinearGaussianStateSpace> try_new(std::uint64_t dimension, std::vector<double> transition,
                                                      std::vector<double> observation,
                                                      std::vector<double> process_covariance,
                                                      std::vector<double> initial_mean,
                                                      std::vector<double> initial_covariance,
                                                      double observation_variance);

    // The model with its per-time observation rows replaced; each row must hold n finite
    // entries. Their number is checked against a series later, by validate_series.
    static Expected<LinearGaussianStateSpace> with_observation_rows(LinearGaussianStateSpace model,
                                                                    RowSpans rows);

    // Replaces the per-time variances when every one is finite and > 0; otherwise the
    // model keeps the ones it had.
    Expected<void> set_observation_variances(std::vector<double> variances);

    // expected_count rows of `dimension` finite entries each.
    static Expected<void> validate_rows(std::uint64_t dimension, RowSpans rows, std::uint64_t expected_count);

    // The checks of a series before filtering: no infinity (NaN marks a missing value),
    // and per-time rows and variances, when present, one per observation.
    Expected<void> validate_series(std::span<const double> observations) const;

    LinearGaussianStateSpace clone() const { return *this; }

    // Predicted and filtered moments and the log likelihood of a series (NaN = missing).
    Expected<KalmanFilterResult> filter(std::span<const double> observations) const;
    // Same, with the recursion's factor of the last state's covariance (of P_0 for an
    // empty series) in `final_root`.
    Expected<KalmanFilterResult> filter_keeping_root(std::span<const double> observations,
                                                     std::vector<double>& final_root) const;
    // Same, with the factor's rows left scaled by powers of two (row i is 2^-E_i times the
    // factor's, see state_space/scales.hpp) and the n exponents E in `root_exponents`, or
    // that list empty where they are all 0: a factor whose rows have left the range keeps
    // its digits.
    Expected<KalmanFilterResult> filter_keeping_root(std::span<const double> observations,
                                                     std::vector<double>& final_root,
                                                     std::vector<ScaleExponent>& root_exponents) const;
    // The filter's result with the smoothed moments of every state.
    Expected<KalmanSmootherResult> smooth(std::span<const double> observations) const;

    // One square-root recursion; callers validate the series first.
    Expected<SquareRootPass> square_root_pass(std::span<const double> observations, PassMode mode) const;
    // Same into a kept workspace and pass, whose buffers are reused.
    Expected<void> square_root_pass_into(std::span<const double> observations, PassMode mode, PassWorkspace& ws,
                                         SquareRootPass& out) const;

    // Filters the series, then propagates the last filtered state `steps` steps ahead
    // with the constant observation row. Refused for a model with per-time rows.
    Expected<ForecastResult> forecast(std::span<const double> observations, std::size_t steps) const;
    // Same with one observation row of n finite values per future step.
    Expected<ForecastResult> forecast_with_observation_rows(std::span<const double> observations,
                                                            RowSpans rows) const;
    // The shared body; `joint` is an empty list with room for h² values.
    Expected<ForecastResult> forecast_into(std::span<const double> observations, RowSpans rows,
                                           std::vector<double> joint) const;

    // ---- state sampling

    // A draw of x_0 … x_N given the series (forward filtering, backward sampling), with
    // K = SquareRootPass::informed: x_K from its filtered moments with n variates, then
    // x_{K+1} … x_N forward through the transition and the process noise with n each,
    // then x_{K−1} … x_0 from their backward conditionals with 2n each. A series whose
    // last value tells something (K = N) takes n + 2nN variates.
    Expected<std::vector<std::vector<double>>> sample_states_ffbs(std::span<const double> observations,
                                                                  random::ChaCha8& gen) const;
    // Same into a kept workspace, pass and path (N + 1 states of n values, flat, state t
    // at [t·n, (t + 1)·n)); once they are sized a call allocates nothing.
    Expected<void> sample_states_ffbs_into(std::span<const double> observations, random::ChaCha8& gen,
                                           PassWorkspace& ws, SquareRootPass& pass, std::vector<double>& path) const;

    // x' = T x + η, η ~ N(0, Q): one variate per coordinate when Q is diagonal, else a
    // draw through process_root's factor of Q, which is refactored on every call.
    Expected<std::vector<double>> simulate_transition(std::span<const double> state, random::ChaCha8& gen) const;
    // Same into `out` (n entries, not aliasing `state`) with the same variates and bits;
    // with a diagonal Q it allocates nothing.
    Expected<void> simulate_transition_into(std::span<const double> state, random::ChaCha8& gen,
                                            std::span<double> out) const;

    // ---- standard models

    // The random walk observed with noise.
    static Expected<LinearGaussianStateSpace> local_level(double process_variance, double observation_variance,
                                                          double initial_mean, double initial_variance);
    // State (level, trend): the level drifts by the trend, both random walks.
    static Expected<LinearGaussianStateSpace> local_linear_trend(double level_variance, double trend_variance,
                                                                 double observation_variance, double initial_level,
                                                                 double initial_trend, double initial_level_variance,
                                                                 double initial_trend_variance);
    // A zero-mean AR(1) latent value started from its stationary distribution.
    static Expected<LinearGaussianStateSpace> stationary_ar1(double coefficient, double process_variance,
                                                             double observation_variance);
    // State (level, γ_t, γ_{t-1}, …, γ_{t-s+2}): the new effect is minus the sum of the
    // s − 1 before it plus noise. Effects e_0 … e_{s-1} give the cycle expected from the
    // first observation on; they are stored reversed without e_0, which the first
    // transition rebuilds.
    static Expected<LinearGaussianStateSpace> seasonal_local_level(
        std::uint64_t period, std::vector<double> initial_seasonal_effects, double level_variance,
        double seasonal_variance, double observation_variance, double initial_level, double initial_level_variance,
        double initial_seasonal_variance);
    // The model with k static coefficients appended to its state (no process noise), seen
    // through the rows (Z, f_t), one exogenous row f_t per observation time. `model` must
    // have a constant observation row; it is not changed.
    static Expected<LinearGaussianStateSpace> with_static_regression(const LinearGaussianStateSpace& model,
                                                                     RowSpans exogenous_rows,
                                                                     std::span<const double> coefficient_mean,
                                                                     std::span<const double> coefficient_covariance);

    // z_t: the per-time row of observation t, or the constant row.
    std::span<const double> observation_row_at(std::size_t t) const {
        return observation_rows ? observation_rows->row(t, dimension) : std::span<const double>(observation);
    }
    // h_t: the per-time variance of observation t, or the constant one.
    double observation_variance_at(std::size_t t) const {
        return observation_variances ? (*observation_variances)[t] : observation_variance;
    }
};

// Fails with "{label} must contain only finite values" at the first NaN or infinity.
Expected<void> check_finite(std::string_view label, std::span<const double> values);

// The n × n matrix is symmetric up to 1e-10 relative to max(√|a_ii|·√|a_jj|, |a_ij|, |a_ji|);
// the first offending pair in row-major order of the lower triangle is reported.
Expected<void> check_symmetric(std::string_view label, std::span<const double> values, std::uint64_t dimension);

// A Gaussian prior given by k means and a k × k covariance: non-empty, matching sizes,
// finite, symmetric and positive definite.
Expected<void> validate_gaussian_prior(std::string_view label, std::span<const double> mean,
                                       std::span<const double> covariance);

// mean + F z for F (rows × cols, row-major) and cols fresh standard normals z, all drawn
// before any is used; each sum runs in index order from -0.0.
Expected<std::vector<double>> sample_from_factor(std::span<const double> mean, std::span<const double> factor,
                                                 std::size_t rows, std::size_t cols, random::ChaCha8& gen);
// Same into out (rows values) with the variates in z (at least cols values); out may not
// alias the factor or z.
Expected<void> sample_from_factor_into(std::span<const double> mean, std::span<const double> factor,
                                       std::size_t rows, std::size_t cols, random::ChaCha8& gen, std::span<double> z,
                                       std::span<double> out);

// mean + F z with F Fᵀ = covariance from the tolerant semidefinite factor; `label` names
// the covariance in messages ("process covariance").
Expected<std::vector<double>> sample_multivariate_normal(std::string_view label, std::span<const double> mean,
                                                         std::span<const double> covariance, std::size_t n,
                                                         random::ChaCha8& gen);

// A seasonal period the seasonal builder can take: at least 2 ("seasonal period must be
// at least 2"), and its s × s matrices within the size limit ("seasonal state-space
// matrices"). Callers that make a default cycle of `period` effects check it first, so
// that no cycle is allocated for a period no model can have.
Expected<void> check_seasonal_period(std::uint64_t period);

// The sum of a cycle of seasonal effects (from -0.0, in index order) when its magnitude
// exceeds 1e-10 × max(sum of magnitudes, 1); nothing when the effects sum to zero.
std::optional<double> seasonal_sum_violation(std::span<const double> effects);

// left · right for n × n matrices, each entry summed over j ascending from zero.
std::vector<double> mat_mul(std::span<const double> left, std::span<const double> right, std::size_t n);
// Same into out (n·n entries, not aliasing the inputs).
void mat_mul_into(std::span<const double> left, std::span<const double> right, std::size_t n,
                  std::span<double> out);
// Rows [lo, hi) of the same, for a caller that reads a stop flag between blocks of rows.
void mat_mul_rows_into(std::span<const double> left, std::span<const double> right, std::size_t n,
                       std::span<double> out, std::size_t lo, std::size_t hi);

// left · rightᵀ for n × n matrices, each entry summed over k ascending from zero.
std::vector<double> mat_mul_transpose_right(std::span<const double> left, std::span<const double> right,
                                            std::size_t n);
// Same into out (n·n entries, not aliasing the inputs).
void mat_mul_transpose_right_into(std::span<const double> left, std::span<const double> right, std::size_t n,
                                  std::span<double> out);

// The n × n identity.
std::vector<double> identity(std::size_t n);

}  // namespace vornak::state_space
