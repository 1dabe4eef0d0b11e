// The regression model's configurations, fit checks, Gibbs sweep, forecast and
// diagnostics, and the Fourier design.
#include "conjugate/bayesian_regression.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/numerics.hpp"
#include "base/seeding.hpp"
#include "forecast/common.hpp"
#include "forecast/diagnostics.hpp"

namespace vornak::bayesian_regression {

namespace {

using numerics::all_finite;

using Kind = StateSpaceError::Kind;
using bayesian_forecast::InverseGammaParameters;
using state_space::LinearGaussianStateSpace;

// The fit tag starts with a zero byte: "\0REG_FIT".
constexpr std::uint64_t kFitTag = seeding::tag(std::string_view("\0REG_FIT", 8));
// The forecast's counterpart of kFitTag; simulate_draws derives every chain's forecast stream from
// the caller's seed and this tag, so forecast streams are kept apart from the fit's streams.
constexpr std::uint64_t kForecastTag = seeding::tag("REG_PRED");

// Wraps a message as an InvalidParameter error. Every argument check in this file reports through
// it.
std::unexpected<StateSpaceError> invalid(std::string message) {
    return std::unexpected(StateSpaceError{Kind::InvalidParameter, std::move(message)});
}

// Converts a forecast-module error with to_state_space_error so that helpers from that module can
// fail inside functions returning StateSpaceError.
std::unexpected<StateSpaceError> mapped(const BayesianForecastError& error) {
    return std::unexpected(to_state_space_error(error));
}

// Σ_j x_j·y_j over j < len, in index order.
double dot(const double* x, const double* y, std::size_t len) {
    // The sum always runs from index 0 upward, so the same inputs give bit-identical results on
    // every run.
    double s = 0.0;
    for (std::size_t j = 0; j < len; ++j) s += x[j] * y[j];
    return s;
}

// Clamps at the uint64 maximum instead of wrapping. An overflowing count such as n + 1 or k + d
// then reaches the size checks as a huge value, and those checks reject it rather than passing a
// small wrapped number.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// A configuration around `model` with the observation prior, plan and seed of the
// structural configuration it came from.
template <class Structural>
RegressionConfig assemble(const Structural& config, LinearGaussianStateSpace model, std::vector<std::uint64_t> indices,
                          std::vector<InverseGammaParameters> priors, std::vector<std::string> names,
                          GaussianCoefficientPrior coefficient_prior, bool seasonal) {
    // The fields follow RegressionConfig's member order as an aggregate, so the schedule fields go
    // in as chains, draws, warmup, thinning. Reordering either side silently swaps those values.
    return RegressionConfig{std::move(model),
                            std::move(indices),
                            std::move(priors),
                            std::move(names),
                            std::move(coefficient_prior),
                            config.observation_variance_prior,
                            config.chains,
                            config.draws,
                            config.warmup,
                            config.thinning,
                            config.seed,
                            seasonal};
}

}  // namespace

// Only NumericalFailure keeps its kind. Every other forecast error kind becomes InvalidParameter,
// and the text is carried over unchanged.
StateSpaceError to_state_space_error(const BayesianForecastError& error) {
    const Kind kind =
        error.kind == BayesianForecastError::Kind::NumericalFailure ? Kind::NumericalFailure : Kind::InvalidParameter;
    return StateSpaceError{kind, error.text};
}

Expected<GaussianCoefficientPrior> GaussianCoefficientPrior::create(std::vector<double> mean,
                                                                    std::vector<double> covariance) {
    // The mean and covariance are validated together before the prior is built, so a
    // GaussianCoefficientPrior returned from here has already passed validate_gaussian_prior.
    if (auto ok = state_space::validate_gaussian_prior("coefficient prior", mean, covariance); !ok)
        return std::unexpected(std::move(ok.error()));
    return GaussianCoefficientPrior{std::move(mean), std::move(covariance)};
}

Expected<RegressionConfig> RegressionConfig::from_local_level(const LocalLevelConfig& config,
                                                              GaussianCoefficientPrior coefficient_prior) {
    // The model is built with variances of 1.0. Each sweep, and each forecast draw, writes the
    // sampled W into Q's diagonal at index 0 and the sampled V into observation_variance.
    auto model = LinearGaussianStateSpace::local_level(1.0, 1.0, config.initial_mean, config.initial_variance);
    if (!model) return std::unexpected(std::move(model.error()));
    return assemble(config, std::move(*model), {0}, {config.process_variance_prior}, {"process_variance"},
                    std::move(coefficient_prior), false);
}

Expected<RegressionConfig> RegressionConfig::from_trend(const LocalLinearTrendConfig& config,
                                                        GaussianCoefficientPrior coefficient_prior) {
    const auto& m0 = config.initial_mean;
    const auto& c0 = config.initial_covariance;
    // The transition is [[1,1],[0,1]], so the level gains the slope each step and the slope
    // carries over; the observation vector [1,0] sees only the level. The 2x2 initial covariance
    // is copied row-major from c0.
    auto model = LinearGaussianStateSpace::try_new(2, {1.0, 1.0, 0.0, 1.0}, {1.0, 0.0}, state_space::identity(2),
                                                   {m0[0], m0[1]}, {c0[0], c0[1], c0[2], c0[3]}, 1.0);
    if (!model) return std::unexpected(std::move(model.error()));
    // State 0 takes the level variance prior and state 1 takes the slope variance prior. Q starts
    // as the identity, so both entries are diagonal with no cross terms, which the fit's
    // correlation check requires.
    return assemble(config, std::move(*model), {0, 1}, {config.level_variance_prior, config.slope_variance_prior},
                    {"level_variance", "slope_variance"},
                    std::move(coefficient_prior), false);
}

Expected<RegressionConfig> RegressionConfig::from_seasonal(const SeasonalLocalLevelConfig& config,
                                                           GaussianCoefficientPrior coefficient_prior) {
    // Builds the model with all three variances at 1.0; the sampled values for the indexed entries
    // are written over them later.
    auto model = LinearGaussianStateSpace::seasonal_local_level(
        config.period, config.initial_seasonal_effects, 1.0, 1.0, 1.0, config.initial_level,
        config.initial_level_variance, config.initial_seasonal_variance);
    if (!model) return std::unexpected(std::move(model.error()));
    // Index 0 is paired with the level prior and index 1 with the seasonal prior. The final true
    // sets the config's seasonal flag.
    return assemble(config, std::move(*model), {0, 1},
                    {config.level_variance_prior, config.seasonal_variance_prior},
                    {"level_variance", "seasonal_variance"},
                    std::move(coefficient_prior), true);
}

// This is the conjugate inverse-gamma update. For example, shape 2, scale 1, count 10 and sum of
// squares 4 give shape 7 and scale 3. The variance is the reciprocal of the source's draw and must
// be finite and above zero.
Expected<double> draw_variance(std::uint64_t count, random::ChaCha8& gen, double shape, double scale,
                               double sum_of_squares) {
    const auto source = forecast_common::inverse_gamma_conditional(shape + static_cast<double>(count) / 2.0,
                                                                   scale + sum_of_squares / 2.0);
    if (!source) return mapped(source.error());
    const double variance = 1.0 / source->draw(gen);
    if (!bayesian_forecast::finite_positive(variance))
        return std::unexpected(
            StateSpaceError{Kind::NumericalFailure, "sampled variance must be finite and strictly positive"});
    return variance;
}

// ---------------------------------------------------------------- Gibbs sweep

RegressionGibbs::RegressionGibbs(std::span<const double> observations, const RegressionConfig& config,
                                 LinearGaussianStateSpace augmented, std::uint64_t finite_observations,
                                 random::ChaCha8& start_gen)
    : y_(observations), config_(&config), n_obs_(finite_observations), model_(std::move(augmented)) {
    // Start values come from start_gen in a fixed order: each innovation variance in prior order,
    // then the observation variance. Changing that order changes every chain for a given seed.
    variances_.reserve(config.innovation_priors.size());
    for (const auto& prior : config.innovation_priors)
        variances_.push_back(forecast_common::variance_start_value(start_gen, prior.shape, prior.scale));
    observation_variance_ = forecast_common::variance_start_value(start_gen, config.observation_prior.shape,
                                                                  config.observation_prior.scale);
}

// The model's covariance is set first, then the states are sampled, then each innovation variance
// is drawn, then the observation variance. The states drawn in this sweep use the variances from
// the previous sweep. The returned draw holds the variances updated in this sweep together with
// the final state row.
std::expected<RegressionDraw, StateSpaceError> RegressionGibbs::sweep(random::ChaCha8& gen) {
    const auto& base = config_->model;
    const std::size_t d = base.dimension;
    const std::size_t a = model_.dimension;
    // The augmented model appends k coefficient states after the d base states. path_ holds n + 1
    // rows of a values each, and row t is the state at time t.
    const std::size_t k = a - d;
    const auto& indices = config_->innovation_indices;
    // Only diagonal entries of Q change, so the model's diagonal flag stays valid.
    for (std::size_t i = 0; i < indices.size(); ++i) model_.process_covariance[indices[i] * a + indices[i]] = variances_[i];
    model_.observation_variance = observation_variance_;
    if (auto ok = model_.sample_states_ffbs_into(y_, gen, workspace_, pass_, path_); !ok)
        return std::unexpected(std::move(ok.error()));

    // Only the first d base states have innovations here. Each residual compares the state at time
    // t with the base transition row applied to the base part of row t - 1, over t = 1 to n. That
    // makes n residuals, so count is n.
    const std::size_t n = y_.size();
    const double* x = path_.data();
    for (std::size_t i = 0; i < indices.size(); ++i) {
        const std::size_t idx = indices[i];
        const double* row = base.transition.data() + idx * d;
        double ss = 0.0;
        for (std::size_t t = 1; t <= n; ++t) {
            const double e = x[t * a + idx] - dot(row, x + (t - 1) * a, d);
            ss += e * e;
        }
        const auto& prior = config_->innovation_priors[i];
        const auto v = draw_variance(n, gen, prior.shape, prior.scale, ss);
        if (!v) return std::unexpected(v.error());
        variances_[i] = *v;
    }
    double ss_obs = 0.0;
    // Observation t sees the state in row t + 1, matching the local level layout where mu_0 comes
    // before the first observation. NaN observations add nothing and are not counted, which is why
    // n_obs_ is used as the count rather than n.
    for (std::size_t t = 0; t < n; ++t) {
        if (!std::isfinite(y_[t])) continue;
        const double* state = x + (t + 1) * a;
        // Row t of the augmented observation matrix has the base observation in its first d
        // columns and the exog features after them. The residual subtracts both the base signal
        // and the coefficients times those features.
        const double* features = model_.observation_rows->values.data() + t * a + d;
        const double e = (y_[t] - dot(base.observation.data(), state, d)) - dot(state + d, features, k);
        ss_obs += e * e;
    }
    const auto v = draw_variance(n_obs_, gen, config_->observation_prior.shape, config_->observation_prior.scale, ss_obs);
    if (!v) return std::unexpected(v.error());
    observation_variance_ = *v;
    // In the last path row, the first d values form terminal_state and the remaining k values are
    // the coefficients. Coefficients are static states, so every row carries the same coefficient
    // values.
    const double* last = x + n * a;
    return RegressionDraw{variances_, std::vector<double>(last + d, last + a), std::vector<double>(last, last + d),
                          observation_variance_};
}

// ---------------------------------------------------------------- fit

Expected<RegressionPosterior> fit_regression(std::span<const double> y, state_space::RowSpans exog,
                                             const RegressionConfig& config) {
    const std::uint64_t n = y.size();
    const std::uint64_t m = config.innovation_indices.size();
    const auto& base = config.model;
    const std::uint64_t d = base.dimension;
    // NaN marks a missing observation and is allowed, but infinities are rejected outright.
    if (std::ranges::any_of(y, [](double v) { return std::isinf(v); }))
        return invalid("observations may be finite or NaN, but not infinite");
    // At least m + 1 finite observations are required. The count is saturating so that a huge m
    // cannot wrap around to a small requirement.
    const auto n_obs = forecast_common::require_finite_observations(y, saturating_add(m, 1), "regression");
    if (!n_obs) return mapped(n_obs.error());
    // exog needs a row even for NaN observations, because the augmented model indexes observation
    // rows by t.
    if (exog.size() != n) return invalid("exog must have one row per observation, including missing observations");
    const auto schedule = GibbsSchedule::create(config.chains, config.warmup, config.draws, config.thinning);
    if (!schedule) return mapped(schedule.error());
    if (base.observation_variances) return invalid("regression variance inference requires a constant observation variance");
    // Each inferred index must lie inside the base state, and names and priors must pair
    // one-to-one with the indices.
    if (config.innovation_priors.size() != m || config.innovation_names.size() != m ||
        std::ranges::any_of(config.innovation_indices, [d](std::uint64_t i) { return i >= d; }))
        return invalid("innovation indices, priors and names must align");
    // Conjugacy requires each inferred variance to sit alone on Q's diagonal. For example, indices
    // {0, 0} fail as repeated, and index 1 fails when row 1 of Q has a nonzero entry off the
    // diagonal.
    for (std::size_t i = 0; i < m; ++i) {
        const std::uint64_t idx = config.innovation_indices[i];
        const bool repeated = std::find(config.innovation_indices.begin(), config.innovation_indices.begin() + i,
                                        idx) != config.innovation_indices.begin() + i;
        bool correlated = false;
        for (std::uint64_t j = 0; j < d; ++j) correlated = correlated || (j != idx && base.process_covariance[idx * d + j] != 0.0);
        if (repeated || correlated)
            return invalid(
                "inferred innovation indices must be unique and uncorrelated with all other innovations for "
                "inverse-gamma conjugacy");
    }
    for (std::size_t i = 0; i < m; ++i) {
        const auto& prior = config.innovation_priors[i];
        const std::string label = fmt::format("{} prior", config.innovation_names[i]);
        if (auto ok = bayesian_forecast::check_variance_prior(label, prior.shape, prior.scale); !ok)
            return mapped(ok.error());
    }
    if (auto ok = bayesian_forecast::check_variance_prior("observation_variance prior", config.observation_prior.shape,
                                                          config.observation_prior.scale);
        !ok)
        return mapped(ok.error());
    // Each draw stores k coefficients, d terminal states, m innovation variances and one
    // observation variance. The buffer sizes n + 1, k + d, k + d and 3 are passed to the
    // schedule's size check before anything is allocated.
    const std::uint64_t k = config.coefficient_prior.mean.size();
    const std::uint64_t kd = saturating_add(k, d);
    const std::uint64_t per_draw = saturating_add(saturating_add(kd, m), 1);
    if (auto ok = schedule->check_fit_size("regression fit", {per_draw}, {saturating_add(n, 1), kd, kd, 3}); !ok)
        return std::unexpected(StateSpaceError::from(ok.error()));
    auto augmented = LinearGaussianStateSpace::with_static_regression(base, exog, config.coefficient_prior.mean,
                                                                      config.coefficient_prior.covariance);
    if (!augmented) return std::unexpected(std::move(augmented.error()));

    // Each chain constructs its own RegressionGibbs from a copy of *augmented. The chains read y
    // in place and hold a pointer to config, and both outlive this call.
    auto chains = forecast_common::run_gibbs_chains(
        *schedule, config.seed, kFitTag,
        [&](random::ChaCha8& start_gen) -> std::expected<RegressionGibbs, StateSpaceError> {
            return RegressionGibbs(y, config, *augmented, *n_obs, start_gen);
        },
        [](RegressionGibbs& chain, random::ChaCha8& gen) { return chain.sweep(gen); });
    if (!chains) return std::unexpected(std::move(chains.error()));
    return RegressionPosterior{config, std::move(*chains)};
}

// ---------------------------------------------------------------- forecast

Expected<RegressionForecast> RegressionPosterior::forecast(state_space::RowSpans rows, std::uint64_t seed) const {
    // The posterior may have been built outside fit_regression, so the future exog and every
    // draw's shape and values are rechecked before simulating.
    const std::size_t k = config.coefficient_prior.mean.size();
    const std::size_t d = config.model.dimension;
    const std::size_t m = config.innovation_indices.size();
    if (rows.empty() || std::ranges::any_of(rows, [k](std::span<const double> r) { return r.size() != k || !all_finite(r); }))
        return invalid("future exog must be nonempty, finite, and match training feature count/order");
    const auto valid_draw = [&](const RegressionDraw& draw) {
        return draw.coefficients.size() == k && draw.terminal_state.size() == d &&
               draw.innovation_variances.size() == m && all_finite(draw.coefficients) &&
               all_finite(draw.terminal_state) &&
               std::ranges::all_of(draw.innovation_variances, bayesian_forecast::finite_positive) &&
               bayesian_forecast::finite_positive(draw.observation_variance);
    };
    const bool valid = !chains.empty() &&
                       std::ranges::none_of(config.innovation_indices, [d](std::uint64_t i) { return i >= d; }) &&
                       std::ranges::all_of(chains, [&](const auto& chain) {
                           return !chain.empty() && std::ranges::all_of(chain, valid_draw);
                       });
    if (!valid) return invalid("posterior chains must contain finite, dimensionally valid joint draws");
    std::uint64_t total_draws = 0;
    for (const auto& chain : chains) total_draws += chain.size();
    const std::uint64_t h = rows.size();
    // Six path families, one value per draw per horizon step, are checked against the allocation
    // limit before any path is created.
    if (auto ok = AllocationLimitError::check("regression forecast", {6, total_draws, h}); !ok)
        return std::unexpected(StateSpaceError::from(ok.error()));

    auto raw = forecast_common::simulate_draws(
        chains, seed, kForecastTag,
        [&](std::uint64_t, const RegressionDraw& draw,
            random::ChaCha8& gen) -> std::expected<forecast_common::DrawPaths<6>, StateSpaceError> {
            // Each draw simulates with the unaugmented model. The coefficients enter only through
            // r, since the future exog comes from rows rather than from the model.
            LinearGaussianStateSpace model = config.model;
            for (std::size_t i = 0; i < m; ++i) {
                const std::size_t idx = config.innovation_indices[i];
                model.process_covariance[idx * d + idx] = draw.innovation_variances[i];
            }
            model.observation_variance = draw.observation_variance;
            const double sd = std::sqrt(draw.observation_variance);
            std::vector<double> state = draw.terminal_state;
            forecast_common::DrawPaths<6> paths;
            for (auto& path : paths) path.resize(h);
            double total = 0.0;
            // Each step advances the state, then forms r = row·coefficients and mu = r +
            // observation·state, and draws y = mu + sd·z with one standard normal. total
            // accumulates y across the steps.
            for (std::size_t t = 0; t < h; ++t) {
                auto next = model.simulate_transition(state, gen);
                if (!next) return std::unexpected(std::move(next.error()));
                state = std::move(*next);
                const double r = dot(rows[t].data(), draw.coefficients.data(), k);
                const double mu = r + dot(model.observation.data(), state.data(), d);
                const double z = random::standard_normal(gen);
                const double y = mu + sd * z;
                total = total + y;
                // An overflow in the running sum or in any state component fails the whole
                // forecast rather than leaving non-finite values in the paths.
                if (!std::isfinite(total) || !all_finite(state))
                    return std::unexpected(StateSpaceError{Kind::NumericalFailure, "forecast overflowed"});
                paths[0][t] = state[0];
                // A one-dimensional model such as the local level has no second state component,
                // so its second path is all zeros.
                paths[1][t] = d > 1 ? state[1] : 0.0;
                paths[2][t] = r;
                paths[3][t] = mu;
                paths[4][t] = y;
                paths[5][t] = total;
            }
            return paths;
        });
    if (!raw) return std::unexpected(std::move(raw.error()));
    // split_paths returns the families in the same index order as the paths written above: level,
    // second state, regression, mean, observation and cumulative.
    auto [level, second, regression, mean, observation, cumulative] = forecast_common::split_paths<6>(std::move(*raw));
    return RegressionForecast{std::move(level), std::move(second),      std::move(regression),
                              std::move(mean),  std::move(observation), std::move(cumulative)};
}

DiagnosticsReport RegressionPosterior::diagnostics() const {
    // The names are listed in the same order as each draw's values below: innovation variances,
    // observation variance, coefficients, then terminal states. The two orders must change
    // together.
    std::vector<std::string> names = config.innovation_names;
    names.emplace_back("observation_variance");
    for (std::size_t j = 0; j < config.coefficient_prior.mean.size(); ++j)
        names.push_back(fmt::format("coefficient[{}]", j));
    for (std::size_t i = 0; i < config.model.dimension; ++i) names.push_back(fmt::format("terminal_state[{}]", i));
    ChainDraws draws(chains.size());
    for (std::size_t c = 0; c < chains.size(); ++c) {
        draws[c].reserve(chains[c].size());
        for (const auto& d : chains[c]) {
            std::vector<double> values = d.innovation_variances;
            values.push_back(d.observation_variance);
            values.insert(values.end(), d.coefficients.begin(), d.coefficients.end());
            values.insert(values.end(), d.terminal_state.begin(), d.terminal_state.end());
            draws[c].push_back(std::move(values));
        }
    }
    return forecast_diagnostics::parameter_diagnostics(draws, names);
}

// ---------------------------------------------------------------- Fourier design

Expected<std::uint64_t> fourier_width(std::uint64_t period, std::uint64_t harmonics) {
    // The number of harmonics can be at most floor(period / 2). For example, period 7 allows 1 to
    // 3 harmonics, and period 2 allows only 1.
    if (period < 2 || harmonics < 1 || harmonics > period / 2)
        return invalid("period must be at least two; harmonics must be between one and floor(period/2)");
    // When 2·harmonics equals the period, the top harmonic's sine is zero at every integer tau, so
    // that column is dropped. For example, period 12 with harmonics 6 gives 11 columns, and period
    // 7 with harmonics 3 gives 6.
    return 2 * harmonics - (period == 2 * harmonics ? 1 : 0);
}

Expected<FourierDesign> fourier_design(std::uint64_t count, std::uint64_t period, std::uint64_t harmonics,
                                       std::int64_t start) {
    const auto width = fourier_width(period, harmonics);
    if (!width) return std::unexpected(width.error());
    const auto size = AllocationLimitError::check("Fourier design", {*width, count});
    if (!size) return std::unexpected(StateSpaceError::from(size.error()));
    // This constant is 2π.
    constexpr double two_pi = 6.283185307179586;
    FourierDesign out;
    out.rows = count;
    out.width = *width;
    out.values.reserve(*size);
    const double p = static_cast<double>(period);
    // The design is row-major, one row of width values per time step. For each harmonic j, the
    // sine column comes before the cosine column, and the sine is skipped when 2j equals the
    // period.
    for (std::uint64_t i = 0; i < count; ++i) {
        // Exact in 128 bits, so a start near the ends of the 64-bit range keeps its phase.
        __int128 tau = (static_cast<__int128>(start) + static_cast<__int128>(i)) % static_cast<__int128>(period);
        // The C++ remainder takes the sign of the dividend, so negative values are shifted into
        // [0, period). For example, start -1, i 0 and period 7 give -1, which becomes 6.
        if (tau < 0) tau += static_cast<__int128>(period);
        const double tau_value = static_cast<double>(static_cast<std::uint64_t>(tau));
        for (std::uint64_t j = 1; j <= harmonics; ++j) {
            // The phase is j·2π·tau/period, using tau already reduced into [0, period). This keeps
            // the sine and cosine arguments small even for a start far from zero.
            const double theta = ((static_cast<double>(j) * two_pi) * tau_value) / p;
            if (2 * j != period) out.values.push_back(std::sin(theta));
            out.values.push_back(std::cos(theta));
        }
    }
    return out;
}

}  // namespace vornak::bayesian_regression
