// The seasonal local level's fit checks, Gibbs sweep, forecast and diagnostics.
#include "conjugate/bayesian_seasonal.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/seeding.hpp"
#include "conjugate/bayesian_trend.hpp"
#include "forecast/common.hpp"
#include "forecast/diagnostics.hpp"

namespace vornak {

namespace {

using E = BayesianForecastError;
using bayesian_forecast::InverseGammaParameters;
using state_space::LinearGaussianStateSpace;
// Tag that makes the fit's per-chain seeds differ from the forecast's, which use kForecastTag
// below, for the same user seed.
constexpr std::uint64_t kFitTag = seeding::tag("SEAS_FIT");
constexpr std::uint64_t kForecastTag = seeding::tag("SEAS_FCS");

// Wraps a message as an invalid-configuration error so the checks below can return it directly.
std::unexpected<E> configuration(std::string text) { return std::unexpected(E::invalid_configuration(std::move(text))); }

// Mode of an inverse-gamma prior, b / (a + 1); for shape 2 and scale 3 it is 1.
double prior_mode(const InverseGammaParameters& prior) { return prior.scale / (prior.shape + 1.0); }

}  // namespace

namespace bayesian_seasonal {

// Members are initialised in declaration order, so start_gen is drawn for W_L, then W_S, then V.
// Reordering the field declarations would change which start value each variance gets for a given
// seed.
SeasonalGibbs::SeasonalGibbs(std::span<const double> observations, const SeasonalLocalLevelConfig& config,
                             LinearGaussianStateSpace model, std::uint64_t finite_observations,
                             random::ChaCha8& start_gen)
    : y_(observations),
      level_prior_(config.level_variance_prior),
      seasonal_prior_(config.seasonal_variance_prior),
      observation_prior_(config.observation_variance_prior),
      n_obs_(static_cast<double>(finite_observations)),
      level_variance_(forecast_common::variance_start_value(start_gen, level_prior_.shape, level_prior_.scale)),
      seasonal_variance_(
          forecast_common::variance_start_value(start_gen, seasonal_prior_.shape, seasonal_prior_.scale)),
      observation_variance_(
          forecast_common::variance_start_value(start_gen, observation_prior_.shape, observation_prior_.scale)),
      model_(std::move(model)) {}

std::expected<SeasonalLocalLevelPosteriorDraw, E> SeasonalGibbs::sweep(random::ChaCha8& gen) {
    // The state holds the level plus s − 1 effects, so the dimension equals the period.
    const std::size_t s = model_.dimension;
    // Only diagonal entries of Q change, so the model's diagonal flag stays true.
    model_.process_covariance[0] = level_variance_;
    // Q is flat and row-major, so index s + 1 is Q[1][1], the seasonal innovation variance.
    model_.process_covariance[s + 1] = seasonal_variance_;
    model_.observation_variance = observation_variance_;
    // Filters with the variances just written and fills path_ with x_0 … x_n. This is n + 1 states
    // of s values each, and the buffers are reused across sweeps.
    if (auto ok = model_.sample_states_ffbs_into(y_, gen, workspace_, pass_, path_); !ok)
        return std::unexpected(bayesian_trend::numerical(fmt::format("seasonal FFBS failed: {}", ok.error().display())));

    // n counts every observation, finite or not, because each time step has a state transition
    // even when its observation is missing.
    const std::size_t n = y_.size();
    const double* x = path_.data();
    double ss_level = 0.0;
    double ss_seasonal = 0.0;
    // State t is at offset t·s, so transition t runs from x_{t−1} to x_t.
    for (std::size_t t = 1; t <= n; ++t) {
        const double* now = x + t * s;
        const double* before = x + (t - 1) * s;
        const double dl = now[0] - before[0];
        ss_level += dl * dl;
        // The new effect minus its expectation, −(sum of the s − 1 previous effects).
        double previous = 0.0;
        for (std::size_t j = 1; j < s; ++j) previous += before[j];
        // For example, with s = 4 and previous effects 1, −0.5 and −0.3, the expected new effect
        // is −0.2. A drawn now[1] of −0.1 gives ds = 0.1.
        const double ds = now[1] + previous;
        ss_seasonal += ds * ds;
    }
    // Each of the n transitions adds one squared innovation to each variance, so both state shapes
    // grow by n/2.
    const double half_n = static_cast<double>(n) / 2.0;
    // Variances are drawn from gen in the order level, seasonal, observation. Changing this order
    // changes every chain for a fixed seed.
    const auto wl = forecast_common::draw_inverse_gamma_variance(gen, level_prior_.shape + half_n,
                                                                 level_prior_.scale + ss_level / 2.0);
    if (!wl) return std::unexpected(wl.error());
    level_variance_ = *wl;
    const auto ws = forecast_common::draw_inverse_gamma_variance(gen, seasonal_prior_.shape + half_n,
                                                                 seasonal_prior_.scale + ss_seasonal / 2.0);
    if (!ws) return std::unexpected(ws.error());
    seasonal_variance_ = *ws;
    // Only finite observations contribute. Observation t is paired with state t + 1, and the
    // observation row adds the level and the current effect.
    double ss_obs = 0.0;
    for (std::size_t t = 0; t < n; ++t)
        if (std::isfinite(y_[t])) {
            const double* state = x + (t + 1) * s;
            const double d = y_[t] - state[0] - state[1];
            ss_obs += d * d;
        }
    // The shape grows by the finite count n_obs_, which matches the number of terms in ss_obs.
    const auto v = forecast_common::draw_inverse_gamma_variance(gen, observation_prior_.shape + n_obs_ / 2.0,
                                                                observation_prior_.scale + ss_obs / 2.0);
    if (!v) return std::unexpected(v.error());
    observation_variance_ = *v;
    // The draw keeps x_n, the last s values of the path, together with the freshly drawn
    // variances.
    return SeasonalLocalLevelPosteriorDraw{std::vector<double>(x + n * s, x + (n + 1) * s), level_variance_,
                                           seasonal_variance_, observation_variance_};
}

std::expected<SeasonalLocalLevelPosterior, E> fit_bayesian_seasonal_local_level(std::span<const double> y,
                                                                                const SeasonalLocalLevelConfig& config) {
    const std::uint64_t s = config.period;
    const auto& effects = config.initial_seasonal_effects;
    if (s < 2) return configuration("seasonal period must be at least 2");
    if (effects.size() != s)
        return configuration(fmt::format("initial seasonal effects have {} entries; expected {}", effects.size(), s));
    // Finiteness is checked before the sum-to-zero test so that the sum is only taken over finite
    // effects.
    if (!std::isfinite(config.initial_level) || !std::ranges::all_of(effects, [](double e) { return std::isfinite(e); }))
        return configuration("initial level and seasonal effects must be finite");
    if (state_space::seasonal_sum_violation(effects)) return configuration("initial seasonal effects must sum to zero");
    if (!bayesian_forecast::finite_positive(config.initial_level_variance))
        return configuration("initial level variance must be finite and strictly positive");
    if (!bayesian_forecast::finite_positive(config.initial_seasonal_variance))
        return configuration("initial seasonal variance must be finite and strictly positive");
    // Checks the three priors and the sampling schedule. It returns the schedule and the count of
    // finite observations that sweeps use for V's shape.
    const auto checked = forecast_common::check_state_fit(
        {{"level-variance prior", &config.level_variance_prior},
         {"seasonal-variance prior", &config.seasonal_variance_prior},
         {"observation-variance prior", &config.observation_variance_prior}},
        config.chains, config.warmup, config.draws, config.thinning, y, 3, "seasonal local-level");
    if (!checked) return std::unexpected(checked.error());
    const auto& schedule = checked->schedule;
    const std::uint64_t n_obs = checked->finite_observations;
    const std::uint64_t n = y.size();
    if (auto ok = schedule.check_fit_size("seasonal fit", {s + 3}, {n + 1, s, s, 3}); !ok)
        return std::unexpected(ok.error().to_forecast_error());

    // The prior modes only fill the model's variances. Every sweep overwrites Q[0][0], Q[1][1] and
    // V before filtering, so they never reach a draw.
    auto model = LinearGaussianStateSpace::seasonal_local_level(
        s, effects, prior_mode(config.level_variance_prior), prior_mode(config.seasonal_variance_prior),
        prior_mode(config.observation_variance_prior), config.initial_level, config.initial_level_variance,
        config.initial_seasonal_variance);
    if (!model)
        return std::unexpected(
            bayesian_trend::numerical(fmt::format("could not build seasonal state model: {}", model.error().display())));

    // Each chain builds its own SeasonalGibbs from a copy of *model and its start generator, then
    // calls sweep once per iteration of the schedule.
    auto chains = forecast_common::run_gibbs_chains(
        schedule, config.seed, kFitTag,
        [&](random::ChaCha8& start_gen) -> std::expected<SeasonalGibbs, E> {
            return SeasonalGibbs(y, config, *model, n_obs, start_gen);
        },
        [](SeasonalGibbs& chain, random::ChaCha8& gen) { return chain.sweep(gen); });
    if (!chains) return std::unexpected(std::move(chains.error()));
    // The period is kept so that forecast and diagnostics can size the terminal state.
    return SeasonalLocalLevelPosterior(std::move(*chains), s);
}

}  // namespace bayesian_seasonal

std::expected<SeasonalPosteriorPredictiveForecast, BayesianForecastError> SeasonalLocalLevelPosterior::forecast(
    std::uint64_t h, std::uint64_t seed) const {
    using bayesian_trend::numerical;
    using bayesian_trend::validate_positive;
    if (h == 0) return configuration("forecast horizon must be positive");
    // The constructor is public, so a posterior may not come from a fit; the period and chains are
    // checked again here.
    if (period_ <= 1 || chains_.empty() ||
        std::ranges::any_of(chains_, [](const auto& chain) { return chain.empty(); }))
        return configuration("posterior must contain a valid period and non-empty chains");
    std::uint64_t total_draws = 0;
    for (const auto& chain : chains_) total_draws += chain.size();
    // Guards the allocation of four path families, each total_draws × h, before any simulation.
    if (auto ok = AllocationLimitError::check("seasonal forecast", {4, total_draws, h}); !ok)
        return std::unexpected(ok.error().to_forecast_error());

    const auto steps = static_cast<std::size_t>(h);
    const std::size_t s = period_;
    // Runs the lambda once per retained draw, with a generator per chain derived from seed,
    // kForecastTag and the chain index.
    auto raw = forecast_common::simulate_draws(
        chains_, seed, kForecastTag,
        [steps, s](std::uint64_t, const SeasonalLocalLevelPosteriorDraw& draw,
                   random::ChaCha8& gen) -> std::expected<forecast_common::DrawPaths<4>, E> {
            // A stored draw is re-validated because the posterior can be built from arbitrary
            // chains.
            if (auto ok = validate_positive("level", draw.level_variance); !ok) return std::unexpected(ok.error());
            if (auto ok = validate_positive("seasonal", draw.seasonal_variance); !ok)
                return std::unexpected(ok.error());
            if (auto ok = validate_positive("observation", draw.observation_variance); !ok)
                return std::unexpected(ok.error());
            if (draw.terminal_state.size() != s ||
                !std::ranges::all_of(draw.terminal_state, [](double x) { return std::isfinite(x); }))
                return std::unexpected(numerical("posterior terminal seasonal state is invalid"));
            const double sd_level = std::sqrt(draw.level_variance);
            const double sd_seasonal = std::sqrt(draw.seasonal_variance);
            const double sd_obs = std::sqrt(draw.observation_variance);
            // q is advanced in place. q[0] is the level, and q[1 … s−1] are the effects, newest
            // first.
            std::vector<double> q = draw.terminal_state;
            forecast_common::DrawPaths<4> paths{forecast_common::Path(steps), forecast_common::Path(steps),
                                                forecast_common::Path(steps), forecast_common::Path(steps)};
            double total = 0.0;
            for (std::size_t t = 0; t < steps; ++t) {
                // Each step draws z1, z2 and z3 in that order. Reordering them changes every path
                // for a fixed seed.
                const double z1 = random::standard_normal(gen);
                // c sums the s − 1 current effects before the shift below overwrites them. The new
                // effect is −c plus noise, so any s consecutive effects sum to zero up to that
                // noise.
                double c = q[1];
                for (std::size_t j = 2; j < s; ++j) c += q[j];
                const double z2 = random::standard_normal(gen);
                const double level = q[0] + sd_level * z1;
                // Effects move one place older, and the oldest is dropped. Copying from the top
                // down reads each value before it is overwritten. When s = 2 the loop does not
                // run.
                for (std::size_t j = s - 1; j >= 2; --j) q[j] = q[j - 1];
                q[0] = level;
                // For example, with s = 3 and q = [L, 0.4, −0.1], c = 0.3, so the new effect is
                // −0.3 + noise and q becomes [L', effect, 0.4].
                const double effect = sd_seasonal * z2 - c;
                q[1] = effect;
                const double z3 = random::standard_normal(gen);
                const double y = level + effect + sd_obs * z3;
                // Both the observation and the running total are checked before storing, so an
                // overflow in either fails the whole forecast.
                if (!std::isfinite(y) || !std::isfinite(total + y))
                    return std::unexpected(numerical("seasonal forecast simulation overflowed"));
                total = total + y;
                paths[0][t] = level;
                paths[1][t] = effect;
                paths[2][t] = y;
                paths[3][t] = total;
            }
            return paths;
        });
    if (!raw) return std::unexpected(std::move(raw.error()));
    // Splits the four per-draw paths into four families, each chains × draws × horizon.
    auto [level, seasonal, observation, cumulative] = forecast_common::split_paths<4>(std::move(*raw));
    return SeasonalPosteriorPredictiveForecast{std::move(level), std::move(seasonal), std::move(observation),
                                               std::move(cumulative)};
}

DiagnosticsReport SeasonalLocalLevelPosterior::diagnostics() const {
    std::vector<std::string> names = {"level_variance", "seasonal_variance", "observation_variance", "terminal_level"};
    // j + 1 < period_ yields s − 1 effect names, so there are s + 3 names in all. This matches the
    // three variances plus the s terminal-state values in each row.
    for (std::uint64_t j = 0; j + 1 < period_; ++j) names.push_back(fmt::format("terminal_seasonal[{}]", j));
    ChainDraws draws(chains_.size());
    for (std::size_t c = 0; c < chains_.size(); ++c) {
        draws[c].reserve(chains_[c].size());
        for (const auto& d : chains_[c]) {
            std::vector<double> values = {d.level_variance, d.seasonal_variance, d.observation_variance};
            values.insert(values.end(), d.terminal_state.begin(), d.terminal_state.end());
            draws[c].push_back(std::move(values));
        }
    }
    return forecast_diagnostics::parameter_diagnostics(draws, names);
}

std::uint64_t SeasonalPosteriorPredictiveForecast::horizon() const {
    // The horizon is read from the first path of the first chain, and an empty forecast reports 0.
    if (observation.empty() || observation.front().empty()) return 0;
    return observation.front().front().size();
}

std::expected<std::vector<double>, BayesianForecastError> SeasonalPosteriorPredictiveForecast::level_means() const {
    // The means and quantiles below delegate to forecast_common, one family each, and return its
    // errors unchanged.
    return forecast_common::path_means(level);
}
std::expected<std::vector<double>, BayesianForecastError> SeasonalPosteriorPredictiveForecast::seasonal_means() const {
    return forecast_common::path_means(seasonal);
}
std::expected<std::vector<double>, BayesianForecastError> SeasonalPosteriorPredictiveForecast::observation_means()
    const {
    return forecast_common::path_means(observation);
}
std::expected<std::vector<double>, BayesianForecastError>
SeasonalPosteriorPredictiveForecast::cumulative_observation_means() const {
    return forecast_common::path_means(cumulative_observation);
}
std::expected<std::vector<ForecastQuantile>, BayesianForecastError> SeasonalPosteriorPredictiveForecast::level_quantiles(
    std::span<const double> probabilities) const {
    return forecast_common::path_quantiles(level, probabilities);
}
std::expected<std::vector<ForecastQuantile>, BayesianForecastError>
SeasonalPosteriorPredictiveForecast::seasonal_quantiles(std::span<const double> probabilities) const {
    return forecast_common::path_quantiles(seasonal, probabilities);
}
std::expected<std::vector<ForecastQuantile>, BayesianForecastError>
SeasonalPosteriorPredictiveForecast::observation_quantiles(std::span<const double> probabilities) const {
    return forecast_common::path_quantiles(observation, probabilities);
}
std::expected<std::vector<ForecastQuantile>, BayesianForecastError>
SeasonalPosteriorPredictiveForecast::cumulative_observation_quantiles(std::span<const double> probabilities) const {
    return forecast_common::path_quantiles(cumulative_observation, probabilities);
}

}  // namespace vornak
