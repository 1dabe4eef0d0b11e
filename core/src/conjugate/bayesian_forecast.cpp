// The local level model's filter, backward sampler, Gibbs sweep, fit and forecast.
#include "conjugate/bayesian_forecast.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "forecast/common.hpp"
#include "forecast/diagnostics.hpp"

namespace vornak {

// ---------------------------------------------------------------- local level

namespace {

using E = BayesianForecastError;
using bayesian_forecast::finite_positive;
// Passed with the caller's seed to the chain runners; the fit and the forecast use different tags.
constexpr std::uint64_t kFitTag = seeding::tag("FIT_LOCL");
constexpr std::uint64_t kForecastTag = seeding::tag("FRCST_LL");

// Every variance failure is a NumericalFailure with the label in front, as in "process variance
// must be finite and strictly positive".
E variance_failure(std::string_view label) {
    return E::numerical_failure(fmt::format("{} variance must be finite and strictly positive", label));
}

E non_finite_draw() { return E::numerical_failure("normal simulation produced a non-finite draw"); }

}  // namespace

namespace bayesian_forecast {

// Kalman filter of the local level model: means[0] and variances[0] hold the initial state, and
// entry t + 1 the filtered state after observation t. A buffer of the wrong length is a caller's
// mistake and throws; bad variances and non-finite results return errors.
std::expected<void, E> filter_local_level_into(std::span<const double> y, double m0, double c0, double w, double v,
                                               std::span<double> means, std::span<double> variances) {
    if (means.size() != y.size() + 1 || variances.size() != y.size() + 1)
        throw std::invalid_argument("filter buffers must hold one value per observation plus one");
    if (!finite_positive(w)) return std::unexpected(variance_failure("process"));
    if (!finite_positive(v)) return std::unexpected(variance_failure("observation"));
    if (!finite_positive(c0)) return std::unexpected(variance_failure("initial state"));
    if (!std::isfinite(m0)) return std::unexpected(E::numerical_failure("initial level must be finite"));
    double m = m0;
    double c = c0;
    means[0] = m;
    variances[0] = c;
    for (std::size_t t = 0; t < y.size(); ++t) {
        // The predicted state variance R adds W to the last filtered variance; a missing
        // observation leaves the mean and carries R forward as the filtered variance.
        const double r = w + c;
        if (!finite_positive(r)) return std::unexpected(variance_failure("predicted state"));
        // Only NaN marks a missing value; an infinite observation reaches the update and fails the
        // level check below.
        if (std::isnan(y[t])) {
            c = r;
        } else {
            const double f = v + r;
            if (!finite_positive(f)) return std::unexpected(variance_failure("innovation"));
            // The gain is R / F: with C = 1, W = 1 and V = 2, R = 2 and F = 4, so the mean moves
            // halfway to y and C becomes R (V / F) = 1.
            m = m + (y[t] - m) * (r / f);
            // The smaller of V and R goes outside: the ratio of the other to F is then
            // at most 1 and the product cannot overflow before it is scaled down.
            c = v >= r ? r * (v / f) : v * (r / f);
        }
        if (!std::isfinite(m))
            return std::unexpected(E::numerical_failure(fmt::format("filtered level at time {} is not finite", t)));
        if (!finite_positive(c)) return std::unexpected(variance_failure("filtered state"));
        means[t + 1] = m;
        variances[t + 1] = c;
    }
    return {};
}

// Allocates the n + 1 buffers and fills them through the buffer-taking version.
std::expected<LocalLevelFilter, E> filter_local_level(std::span<const double> y, double m0, double c0, double w,
                                                     double v) {
    LocalLevelFilter out{std::vector<double>(y.size() + 1), std::vector<double>(y.size() + 1)};
    if (auto ok = filter_local_level_into(y, m0, c0, w, v, out.means, out.variances); !ok)
        return std::unexpected(std::move(ok.error()));
    return out;
}

// Forward filtering, backward sampling: after filtering, the last level is drawn from normal(m_n,
// C_n), then each earlier level given the one after it from normal(m_t + g (mu_{t+1} - m_t), q),
// with g = C_t / (W + C_t) and q = C_t W / (W + C_t). The workspace's filter buffers are
// overwritten.
std::expected<void, E> sample_levels_ffbs_into(std::span<const double> y, random::ChaCha8& gen, double m0, double c0,
                                               double w, double v, LocalLevelWorkspace& work) {
    if (work.levels.size() != y.size() + 1)
        throw std::invalid_argument("level buffer must hold one value per observation plus one");
    if (auto ok = filter_local_level_into(y, m0, c0, w, v, work.means, work.variances); !ok)
        return std::unexpected(std::move(ok.error()));
    const std::size_t n = y.size();
    const double* m = work.means.data();
    const double* c = work.variances.data();
    double* mu = work.levels.data();
    if (!finite_positive(c[n])) return std::unexpected(variance_failure("normal"));
    mu[n] = m[n] + std::sqrt(c[n]) * random::standard_normal(gen);
    if (!std::isfinite(mu[n])) return std::unexpected(non_finite_draw());
    // t-- > 0 visits n - 1 down to 0 without the unsigned index wrapping.
    for (std::size_t t = n; t-- > 0;) {
        const double total = w + c[t];
        const double gain = c[t] / total;
        // As in the filter the smaller factor stays outside the ratio: C_t = 1 and W = 3 give
        // total 4, gain 0.25 and q = 1 (3 / 4) = 0.75.
        const double q = w >= c[t] ? c[t] * (w / total) : w * gain;
        if (!finite_positive(q)) return std::unexpected(variance_failure("normal"));
        mu[t] = m[t] + gain * (mu[t + 1] - m[t]) + std::sqrt(q) * random::standard_normal(gen);
        if (!std::isfinite(mu[t])) return std::unexpected(non_finite_draw());
    }
    return {};
}

std::expected<std::vector<double>, E> sample_levels_ffbs(std::span<const double> y, random::ChaCha8& gen, double m0,
                                                        double c0, double w, double v) {
    LocalLevelWorkspace work(y.size());
    if (auto ok = sample_levels_ffbs_into(y, gen, m0, c0, w, v, work); !ok)
        return std::unexpected(std::move(ok.error()));
    return std::move(work.levels);
}

// The sampler keeps a span of the observations, not a copy, so the series must outlive it. Start
// values for W and V come from start_gen with each prior's shape and scale.
LocalLevelGibbs::LocalLevelGibbs(std::span<const double> observations, const LocalLevelConfig& config,
                                 std::uint64_t finite_observations, random::ChaCha8& start_gen)
    : y_(observations),
      w_prior_(config.process_variance_prior),
      v_prior_(config.observation_variance_prior),
      m0_(config.initial_mean),
      c0_(config.initial_variance),
      n_obs_(static_cast<double>(finite_observations)),
      w_(forecast_common::variance_start_value(start_gen, w_prior_.shape, w_prior_.scale)),
      v_(forecast_common::variance_start_value(start_gen, v_prior_.shape, v_prior_.scale)),
      work_(observations.size()) {}

// One Gibbs sweep: the levels are drawn given the current W and V, then W given the levels, then V
// given the levels and the observations. The draw returned pairs the new variances with the
// terminal level mu[n] of this sweep.
std::expected<LocalLevelPosteriorDraw, E> LocalLevelGibbs::sweep(random::ChaCha8& gen) {
    if (auto ok = sample_levels_ffbs_into(y_, gen, m0_, c0_, w_, v_, work_); !ok)
        return std::unexpected(std::move(ok.error()));
    const std::size_t n = y_.size();
    const double* mu = work_.levels.data();
    double s_mu = 0.0;
    // The n differences mu[k] - mu[k-1] span the whole path from the initial level on, so W's
    // shape grows by n / 2.
    for (std::size_t k = 1; k <= n; ++k) {
        const double d = mu[k] - mu[k - 1];
        s_mu += d * d;
    }
    // Every time step informs W, missing observations included.
    const auto w = forecast_common::draw_inverse_gamma_variance(gen, w_prior_.shape + static_cast<double>(n) * 0.5,
                                                                s_mu * 0.5 + w_prior_.scale);
    if (!w) return std::unexpected(w.error());
    w_ = *w;
    double s_y = 0.0;
    // mu[k + 1] is the level at observation k; only non-NaN observations contribute, matching the
    // count n_obs_ in V's shape.
    for (std::size_t k = 0; k < n; ++k)
        if (!std::isnan(y_[k])) {
            const double d = y_[k] - mu[k + 1];
            s_y += d * d;
        }
    const auto v =
        forecast_common::draw_inverse_gamma_variance(gen, v_prior_.shape + n_obs_ * 0.5, s_y * 0.5 + v_prior_.scale);
    if (!v) return std::unexpected(v.error());
    v_ = *v;
    return LocalLevelPosteriorDraw{w_, v_, mu[n]};
}

// The initial state is checked here; the priors, chain counts, schedule values and observations go
// to check_state_fit, which returns the schedule and the finite-observation count. Sizes are
// checked before any chain runs.
std::expected<LocalLevelPosterior, E> fit_bayesian_local_level(std::span<const double> y,
                                                               const LocalLevelConfig& config) {
    if (!std::isfinite(config.initial_mean))
        return std::unexpected(E::invalid_configuration("initial mean must be finite"));
    if (!finite_positive(config.initial_variance))
        return std::unexpected(E::invalid_configuration("initial variance must be finite and strictly positive"));
    const auto checked = forecast_common::check_state_fit(
        {{"process-variance prior", &config.process_variance_prior},
         {"observation-variance prior", &config.observation_variance_prior}},
        config.chains, config.warmup, config.draws, config.thinning, y, 2, "local-level");
    if (!checked) return std::unexpected(checked.error());
    const auto& schedule = checked->schedule;
    const std::uint64_t n_obs = checked->finite_observations;
    const std::uint64_t n = y.size();
    if (auto ok = schedule.check_fit_size("local-level fit", {3}, {n + 1, 3}); !ok)
        return std::unexpected(ok.error().to_forecast_error());

    // Each chain builds its sampler from its own start generator and then advances it with sweep,
    // following the schedule.
    auto chains = forecast_common::run_gibbs_chains(
        schedule, config.seed, kFitTag,
        [&](random::ChaCha8& start_gen) -> std::expected<LocalLevelGibbs, E> {
            return LocalLevelGibbs(y, config, n_obs, start_gen);
        },
        [](LocalLevelGibbs& chain, random::ChaCha8& gen) { return chain.sweep(gen); });
    if (!chains) return std::unexpected(std::move(chains.error()));
    return LocalLevelPosterior(std::move(*chains));
}

}  // namespace bayesian_forecast

// Each draw simulates one path: the level takes a random-walk step with standard deviation sqrt(W)
// and the observation adds noise with standard deviation sqrt(V). Two normals are drawn per step,
// the level's first, so this order fixes the stream for a given seed.
std::expected<PosteriorPredictiveForecast, BayesianForecastError> LocalLevelPosterior::forecast(
    std::uint64_t h, std::uint64_t seed) const {
    if (auto ok = forecast_common::check_forecast_request(chains_, 2, h, "local-level forecast"); !ok)
        return std::unexpected(std::move(ok.error()));

    const auto steps = static_cast<std::size_t>(h);
    auto raw = forecast_common::simulate_draws(
        chains_, seed, kForecastTag,
        [steps](std::uint64_t, const LocalLevelPosteriorDraw& draw,
                random::ChaCha8& gen) -> std::expected<forecast_common::DrawPaths<2>, E> {
            // Draws are checked here because a posterior's draws are not rechecked anywhere else
            // before simulation.
            if (!finite_positive(draw.process_variance)) return std::unexpected(variance_failure("process"));
            if (!finite_positive(draw.observation_variance)) return std::unexpected(variance_failure("observation"));
            if (!std::isfinite(draw.terminal_level))
                return std::unexpected(E::numerical_failure("posterior terminal level is not finite"));
            const double sd_w = std::sqrt(draw.process_variance);
            const double sd_v = std::sqrt(draw.observation_variance);
            forecast_common::DrawPaths<2> paths{forecast_common::Path(steps), forecast_common::Path(steps)};
            double level = draw.terminal_level;
            for (std::size_t t = 0; t < steps; ++t) {
                const double z1 = random::standard_normal(gen);
                const double z2 = random::standard_normal(gen);
                level = level + sd_w * z1;
                const double y = level + sd_v * z2;
                if (!std::isfinite(level) || !std::isfinite(y))
                    return std::unexpected(E::numerical_failure("posterior predictive simulation overflowed"));
                // Index 0 holds levels and index 1 observations, the order the split below returns
                // them in.
                paths[0][t] = level;
                paths[1][t] = y;
            }
            return paths;
        });
    if (!raw) return std::unexpected(std::move(raw.error()));
    auto [level, observation] = forecast_common::split_paths<2>(std::move(*raw));
    return PosteriorPredictiveForecast{std::move(level), std::move(observation)};
}

DiagnosticsReport LocalLevelPosterior::diagnostics() const {
    // Names match the order of the three values pushed for each draw.
    static const std::string names[] = {"process_variance", "observation_variance", "terminal_level"};
    ChainDraws draws(chains_.size());
    for (std::size_t c = 0; c < chains_.size(); ++c) {
        draws[c].reserve(chains_[c].size());
        for (const auto& d : chains_[c])
            draws[c].push_back({d.process_variance, d.observation_variance, d.terminal_level});
    }
    return forecast_diagnostics::parameter_diagnostics(draws, names);
}

// forecast makes every path h long, so the first observation path's length stands for all.
std::uint64_t PosteriorPredictiveForecast::horizon() const {
    if (observation.empty() || observation.front().empty()) return 0;
    return observation.front().front().size();
}

std::expected<std::vector<double>, E> PosteriorPredictiveForecast::state_means() const {
    return forecast_common::path_means(level);
}

std::expected<std::vector<double>, E> PosteriorPredictiveForecast::observation_means() const {
    return forecast_common::path_means(observation);
}

std::expected<std::vector<ForecastQuantile>, E> PosteriorPredictiveForecast::state_quantiles(
    std::span<const double> probabilities) const {
    return forecast_common::path_quantiles(level, probabilities);
}

std::expected<std::vector<ForecastQuantile>, E> PosteriorPredictiveForecast::observation_quantiles(
    std::span<const double> probabilities) const {
    return forecast_common::path_quantiles(observation, probabilities);
}

}  // namespace vornak
