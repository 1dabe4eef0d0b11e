// The local linear trend's two-state filter and backward sampler, its Gibbs sweep,
// fit and forecast.
#include "conjugate/bayesian_trend.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "base/seeding.hpp"
#include "forecast/common.hpp"
#include "forecast/diagnostics.hpp"

namespace vornak {

namespace bayesian_trend {

namespace {

using E = BayesianForecastError;
using bayesian_forecast::finite_positive;
// The fit tag is passed to run_gibbs_chains and the forecast tag to simulate_draws, so fitting and
// forecasting with the same seed take their random numbers from separately tagged streams.
constexpr std::uint64_t kFitTag = seeding::tag("FIT_TREN");
constexpr std::uint64_t kForecastTag = seeding::tag("FRCST_TR");

// The factor of [[c00, s], [s, c11]] with s the mean of the off-diagonal entries.
bool symmetrised_factor(const Covariance& c, Covariance& factor) {
    // The two off-diagonal entries are averaged so that an asymmetric matrix can still be
    // factored; for {4, 1, 3, 5} the matrix factored is [[4, 2], [2, 5]].
    const double s = (c[1] + c[2]) * 0.5;
    const Covariance symmetric = {c[0], s, s, c[3]};
    // Cleared before factoring, so any entry cholesky_into leaves unwritten holds zero rather than
    // the caller's earlier contents.
    factor = {0.0, 0.0, 0.0, 0.0};
    return forecast_common::cholesky_into(symmetric, 2, factor);
}

}  // namespace

E numerical(std::string message) { return E::numerical_failure(std::move(message)); }

std::expected<void, E> validate_positive(std::string_view label, double value) {
    if (finite_positive(value)) return {};
    return std::unexpected(numerical(fmt::format("{} variance must be finite and strictly positive", label)));
}

std::expected<void, E> validate_computed_state(std::string_view label, std::uint64_t t, const StateMean& mean,
                                               const Covariance& covariance) {
    // Every entry of the mean and covariance must be finite; positive definiteness is then judged
    // on the symmetrised covariance, so only the average of the two off-diagonal entries matters.
    const bool finite = std::ranges::all_of(mean, [](double x) { return std::isfinite(x); }) &&
                        std::ranges::all_of(covariance, [](double x) { return std::isfinite(x); });
    if (!finite)
        return std::unexpected(numerical(fmt::format("{} state at time {} contains a non-finite value", label, t)));
    Covariance factor;
    if (!symmetrised_factor(covariance, factor))
        return std::unexpected(numerical(fmt::format("{} covariance at time {} is not positive definite", label, t)));
    return {};
}

std::expected<StateMean, E> sample_bivariate_normal(const Covariance& covariance, random::ChaCha8& gen,
                                                    const StateMean& mean) {
    Covariance l;
    // The factor is read as lower triangular in row-major order: l[0] is L00, l[2] is L10 and l[3]
    // is L11.
    if (!symmetrised_factor(covariance, l))
        return std::unexpected(numerical("normal covariance is not positive definite"));
    // Once the factor exists, z1 and z2 are drawn in this order, which fixes how far each draw
    // moves the generator.
    const double z1 = random::standard_normal(gen);
    const double z2 = random::standard_normal(gen);
    const double level = mean[0] + l[0] * z1;
    // Level is m0 + L00 z1 and slope is m1 + L10 z1 + L11 z2; for [[4, 2], [2, 5]], L00 = 2, L10 =
    // 1 and L11 = 2, so z1 = 0.5 and z2 = -1 give level m0 + 1 and slope m1 - 1.5.
    const double slope = (mean[1] + l[2] * z1) + l[3] * z2;
    if (!std::isfinite(level) || !std::isfinite(slope))
        return std::unexpected(numerical("normal simulation produced a non-finite draw"));
    return StateMean{level, slope};
}

std::expected<void, E> sample_states_ffbs_into(std::span<const double> y, const StateMean& m0, const Covariance& c0,
                                               random::ChaCha8& gen, double wl, double ws, double v,
                                               TrendWorkspace& work) {
    const std::size_t n = y.size();
    // The workspace must match this series length exactly: n + 1 filtered and sampled entries,
    // since time 0 is the prior, and n predicted entries. A mismatch throws instead of returning
    // an error.
    if (work.states.size() != n + 1 || work.filtered_means.size() != n + 1 ||
        work.filtered_covariances.size() != n + 1 || work.predicted_means.size() != n ||
        work.predicted_covariances.size() != n)
        throw std::invalid_argument("trend workspace sized for another series length");
    // The variances are checked before any filtering, so an invalid variance returns before the
    // workspace is written.
    if (auto ok = validate_positive("level", wl); !ok) return ok;
    if (auto ok = validate_positive("slope", ws); !ok) return ok;
    if (auto ok = validate_positive("observation", v); !ok) return ok;

    // Forward filter, entry by entry; R01 and R10 are kept apart so that an asymmetric
    // C_0 propagates exactly as given.
    StateMean m = m0;
    Covariance c = c0;
    work.filtered_means[0] = m;
    work.filtered_covariances[0] = c;
    for (std::size_t t = 0; t < n; ++t) {
        // The prediction is a = T m: the level moves by the slope and the slope carries over.
        const StateMean a = {m[0] + m[1], m[1]};
        // R = T C T' + diag(W_l, W_s), expanded entry by entry: r00 = c00 + c01 + c10 + c11 + W_l,
        // r01 = c01 + c11, r10 = c10 + c11 and r11 = c11 + W_s.
        const Covariance r = {c[0] + c[1] + c[2] + c[3] + wl, c[1] + c[3], c[2] + c[3], c[3] + ws};
        if (auto ok = validate_computed_state("predicted", t, a, r); !ok) return ok;
        // A NaN observation counts as missing. The filtered state is then the prediction
        // unchanged, so gaps anywhere in the series only widen the covariance.
        if (std::isnan(y[t])) {
            m = a;
            c = r;
        } else {
            // f is the innovation variance of the observed level; it is checked as finite and
            // positive before it divides.
            const double f = v + r[0];
            if (auto ok = validate_positive("innovation", f); !ok) return ok;
            // C = R - K (r00, r01) with gain K = (r00, r10) / f, simplified to c00 = V r00 / f,
            // c01 = V r01 / f, c10 = V r10 / f and c11 = r11 - r10 r01 / f. The off-diagonal pair
            // is averaged, so every observed step leaves a symmetric C.
            const double off = (v * r[1] / f + v * r[2] / f) * 0.5;
            c = {v * r[0] / f, off, off, r[3] - r[2] * r[1] / f};
            const double e = y[t] - a[0];
            // Mean update a + K e with e = y - a_level; for r00 = 3 and V = 1, f = 4, so the level
            // moves three quarters of the innovation.
            m = {a[0] + e * (r[0] / f), a[1] + e * (r[2] / f)};
        }
        if (auto ok = validate_computed_state("filtered", t, m, c); !ok) return ok;
        // The predicted and filtered values are stored only after both checks pass for step t,
        // because backward sampling reads them.
        work.predicted_means[t] = a;
        work.predicted_covariances[t] = r;
        work.filtered_means[t + 1] = m;
        work.filtered_covariances[t + 1] = c;
    }

    // Backward sampling starts from x_n ~ N(m_n, C_n). Each earlier state is then drawn
    // conditional on the state after it, which is already in work.states.
    auto last = sample_bivariate_normal(work.filtered_covariances[n], gen, work.filtered_means[n]);
    if (!last) return std::unexpected(std::move(last.error()));
    work.states[n] = *last;
    // t runs from n - 1 down to 0. Decrementing inside the condition keeps the unsigned index from
    // wrapping below zero.
    for (std::size_t t = n; t-- > 0;) {
        const Covariance& ct = work.filtered_covariances[t];
        const StateMean& mt = work.filtered_means[t];
        const StateMean& a = work.predicted_means[t];
        Covariance l{};
        // The stored predicted covariance of step t is factored as it is, without symmetrising.
        if (!forecast_common::cholesky_into(work.predicted_covariances[t], 2, l))
            return std::unexpected(numerical("predicted covariance could not be factored"));
        // Gain G = C_t T' R^-1 row by row: R g' = r' through the factor, forward then back.
        auto gain_row = [&l](double r0, double r1) {
            // Forward substitution gives z = r0 / L00. The second forward step and the back step
            // are merged into g1 = ((r1 - L10 z) / L11) / L11, then g0 = (z - L10 g1) / L00.
            const double z = r0 / l[0];
            const double g1 = ((r1 - l[2] * z) / l[3]) / l[3];
            const double g0 = (z - l[2] * g1) / l[0];
            return StateMean{g0, g1};
        };
        // Multiplying by T' adds the second column onto the first, so the rows of C_t T' are (c00
        // + c01, c01) and (c10 + c11, c11).
        const StateMean g0 = gain_row(ct[0] + ct[1], ct[1]);
        const StateMean g1 = gain_row(ct[2] + ct[3], ct[3]);
        const StateMean& next = work.states[t + 1];
        const double d0 = next[0] - a[0];
        const double d1 = next[1] - a[1];
        // The smoothed mean is m_t + G (x_{t+1} - a_t), using the state just drawn for t + 1.
        const StateMean mean = {mt[0] + (g0[0] * d0 + g0[1] * d1), mt[1] + (g1[0] * d0 + g1[1] * d1)};
        // Joseph form A C_t A' + G diag(W_l, W_s) G' with A = I - G T.
        const Covariance am = {1.0 - g0[0], -(g0[0] + g0[1]), -g1[0], 1.0 - g1[0] - g1[1]};
        const Covariance ac = {am[0] * ct[0] + am[1] * ct[2], am[0] * ct[1] + am[1] * ct[3],
                               am[2] * ct[0] + am[3] * ct[2], am[2] * ct[1] + am[3] * ct[3]};
        const double p00 = ac[0] * am[0] + ac[1] * am[1] + (g0[0] * wl * g0[0] + g0[1] * ws * g0[1]);
        const double p01 = ac[0] * am[2] + ac[1] * am[3] + (g0[0] * wl * g1[0] + g0[1] * ws * g1[1]);
        const double p10 = ac[2] * am[0] + ac[3] * am[1] + (g1[0] * wl * g0[0] + g1[1] * ws * g0[1]);
        const double p11 = ac[2] * am[2] + ac[3] * am[3] + (g1[0] * wl * g1[0] + g1[1] * ws * g1[1]);
        // Rounding can make p01 and p10 differ, so they are averaged before sampling.
        const double off = (p01 + p10) * 0.5;
        auto state = sample_bivariate_normal({p00, off, off, p11}, gen, mean);
        if (!state) return std::unexpected(std::move(state.error()));
        work.states[t] = *state;
    }
    return {};
}

std::expected<std::vector<StateMean>, E> sample_states_ffbs(std::span<const double> y, const StateMean& m0,
                                                            const Covariance& c0, random::ChaCha8& gen, double wl,
                                                            double ws, double v) {
    // A fresh workspace is allocated for each call and its states are moved out; the _into form
    // reuses a workspace the caller keeps.
    TrendWorkspace work(y.size());
    if (auto ok = sample_states_ffbs_into(y, m0, c0, gen, wl, ws, v, work); !ok)
        return std::unexpected(std::move(ok.error()));
    return std::move(work.states);
}

// Members are initialised in declaration order, so start_gen is drawn for W_l, then W_s, then V.
// Reordering the member declarations changes the start values for a given seed.
LocalLinearTrendGibbs::LocalLinearTrendGibbs(std::span<const double> observations, const LocalLinearTrendConfig& config,
                                             std::uint64_t finite_observations, random::ChaCha8& start_gen)
    : y_(observations),
      m0_(config.initial_mean),
      c0_(config.initial_covariance),
      wl_prior_(config.level_variance_prior),
      ws_prior_(config.slope_variance_prior),
      v_prior_(config.observation_variance_prior),
      n_obs_(static_cast<double>(finite_observations)),
      wl_(forecast_common::variance_start_value(start_gen, wl_prior_.shape, wl_prior_.scale)),
      ws_(forecast_common::variance_start_value(start_gen, ws_prior_.shape, ws_prior_.scale)),
      v_(forecast_common::variance_start_value(start_gen, v_prior_.shape, v_prior_.scale)),
      work_(observations.size()) {}

std::expected<LocalLinearTrendPosteriorDraw, E> LocalLinearTrendGibbs::sweep(random::ChaCha8& gen) {
    // States are drawn with the previous sweep's variances (the start values on the first sweep),
    // and the variances are then redrawn from those states.
    if (auto ok = sample_states_ffbs_into(y_, m0_, c0_, gen, wl_, ws_, v_, work_); !ok)
        return std::unexpected(std::move(ok.error()));
    const std::size_t n = y_.size();
    const StateMean* x = work_.states.data();
    double s_l = 0.0;
    double s_s = 0.0;
    // These are the residuals of every transition x_{k-1} to x_k: level l_k - l_{k-1} - s_{k-1}
    // and slope s_k - s_{k-1}. Transitions count even where the observation is NaN, so both shapes
    // add n / 2.
    for (std::size_t k = 1; k <= n; ++k) {
        const double dl = (x[k][0] - x[k - 1][0]) - x[k - 1][1];
        const double ds = x[k][1] - x[k - 1][1];
        s_l += dl * dl;
        s_s += ds * ds;
    }
    const double half_n = static_cast<double>(n) * 0.5;
    // Conjugate draw with shape a + n/2 and scale b + S/2; for a_l = 2, b_l = 1, n = 10 and S_l =
    // 4, the shape is 7 and the scale 3.
    const auto wl =
        forecast_common::draw_inverse_gamma_variance(gen, wl_prior_.shape + half_n, s_l * 0.5 + wl_prior_.scale);
    if (!wl) return std::unexpected(wl.error());
    wl_ = *wl;
    const auto ws =
        forecast_common::draw_inverse_gamma_variance(gen, ws_prior_.shape + half_n, s_s * 0.5 + ws_prior_.scale);
    if (!ws) return std::unexpected(ws.error());
    ws_ = *ws;
    double s_y = 0.0;
    // Observation k is compared with x[k + 1] because x[0] is the state before the first
    // observation. NaN observations are skipped, so V's shape adds only n_obs_ / 2.
    for (std::size_t k = 0; k < n; ++k)
        if (!std::isnan(y_[k])) {
            const double d = y_[k] - x[k + 1][0];
            s_y += d * d;
        }
    const auto v =
        forecast_common::draw_inverse_gamma_variance(gen, v_prior_.shape + n_obs_ * 0.5, s_y * 0.5 + v_prior_.scale);
    if (!v) return std::unexpected(v.error());
    v_ = *v;
    // The draw keeps the terminal state x_n, which is where forecast starts each path.
    return LocalLinearTrendPosteriorDraw{wl_, ws_, v_, x[n][0], x[n][1]};
}

std::expected<LocalLinearTrendPosterior, E> fit_bayesian_local_linear_trend(std::span<const double> y,
                                                                            const LocalLinearTrendConfig& config) {
    const auto& m0 = config.initial_mean;
    const auto& c0 = config.initial_covariance;
    // The prior state is checked before any sampling, and these errors report an invalid
    // configuration rather than a numerical failure.
    if (!std::isfinite(m0[0]) || !std::isfinite(m0[1]))
        return std::unexpected(E::invalid_configuration("initial mean must contain only finite values"));
    if (!std::ranges::all_of(c0, [](double x) { return std::isfinite(x); }))
        return std::unexpected(E::invalid_configuration("initial covariance must contain only finite values"));
    // Symmetry is tested relative to scale: the tolerance is 1e-10 times the largest of
    // sqrt(|c00|) sqrt(|c11|), |c01| and |c10|. For c00 = 4, c11 = 9 and off-diagonals 1 and 1 +
    // 1e-9, the tolerance is 6e-10, so the matrix is rejected.
    const double diagonal_scale = std::sqrt(std::fabs(c0[0])) * std::sqrt(std::fabs(c0[3]));
    const double tolerance = 1e-10 * std::max({diagonal_scale, std::fabs(c0[1]), std::fabs(c0[2])});
    if (!(std::fabs(c0[1] - c0[2]) <= tolerance))
        return std::unexpected(E::invalid_configuration("initial covariance must be symmetric"));
    Covariance factor;
    if (!symmetrised_factor(c0, factor))
        return std::unexpected(E::invalid_configuration("initial covariance must be strictly positive definite"));
    // check_state_fit receives the three labelled variance priors and the schedule settings. Its
    // result supplies the schedule and the finite-observation count that feeds V's shape.
    const auto checked = forecast_common::check_state_fit(
        {{"level-variance prior", &config.level_variance_prior},
         {"slope-variance prior", &config.slope_variance_prior},
         {"observation-variance prior", &config.observation_variance_prior}},
        config.chains, config.warmup, config.draws, config.thinning, y, 3, "local-linear-trend");
    if (!checked) return std::unexpected(checked.error());
    const auto& schedule = checked->schedule;
    const std::uint64_t n_obs = checked->finite_observations;
    const std::uint64_t n = y.size();
    // The sizes passed are five doubles per retained draw and a workspace bounded by 14 (n + 1)
    // values, as TrendWorkspace uses.
    if (auto ok = schedule.check_fit_size("local-linear-trend fit", {5}, {n + 1, 14}); !ok)
        return std::unexpected(ok.error().to_forecast_error());

    // Each chain builds its Gibbs state from its own start generator; each sweep call then yields
    // one candidate draw.
    auto chains = forecast_common::run_gibbs_chains(
        schedule, config.seed, kFitTag,
        [&](random::ChaCha8& start_gen) -> std::expected<LocalLinearTrendGibbs, E> {
            return LocalLinearTrendGibbs(y, config, n_obs, start_gen);
        },
        [](LocalLinearTrendGibbs& chain, random::ChaCha8& gen) { return chain.sweep(gen); });
    if (!chains) return std::unexpected(std::move(chains.error()));
    return LocalLinearTrendPosterior(std::move(*chains));
}

}  // namespace bayesian_trend

std::expected<TrendPosteriorPredictiveForecast, BayesianForecastError> LocalLinearTrendPosterior::forecast(
    std::uint64_t h, std::uint64_t seed) const {
    using E = BayesianForecastError;
    using bayesian_trend::numerical;
    using bayesian_trend::validate_positive;
    // The chains and the horizon are checked before any path is simulated.
    if (auto ok = forecast_common::check_forecast_request(chains_, 3, h, "local-linear-trend forecast"); !ok)
        return std::unexpected(std::move(ok.error()));

    const auto steps = static_cast<std::size_t>(h);
    auto raw = forecast_common::simulate_draws(
        chains_, seed, bayesian_trend::kForecastTag,
        [steps](std::uint64_t, const LocalLinearTrendPosteriorDraw& draw,
                random::ChaCha8& gen) -> std::expected<forecast_common::DrawPaths<3>, E> {
            // Draws are validated again because a posterior can also be built from arbitrary
            // chains through its public constructor.
            if (auto ok = validate_positive("level", draw.level_variance); !ok) return std::unexpected(ok.error());
            if (auto ok = validate_positive("slope", draw.slope_variance); !ok) return std::unexpected(ok.error());
            if (auto ok = validate_positive("observation", draw.observation_variance); !ok)
                return std::unexpected(ok.error());
            if (!std::isfinite(draw.terminal_level) || !std::isfinite(draw.terminal_slope))
                return std::unexpected(numerical("posterior terminal state is not finite"));
            const double sd_l = std::sqrt(draw.level_variance);
            const double sd_s = std::sqrt(draw.slope_variance);
            const double sd_v = std::sqrt(draw.observation_variance);
            forecast_common::DrawPaths<3> paths{forecast_common::Path(steps), forecast_common::Path(steps),
                                                forecast_common::Path(steps)};
            double level = draw.terminal_level;
            double slope = draw.terminal_slope;
            for (std::size_t t = 0; t < steps; ++t) {
                // Each step draws three normals in the order level, slope, observation, which
                // fixes the stream each seed produces.
                const double z1 = random::standard_normal(gen);
                const double z2 = random::standard_normal(gen);
                const double z3 = random::standard_normal(gen);
                // The level drifts by the slope of the previous step.
                level = level + (slope + sd_l * z1);
                slope = slope + sd_s * z2;
                // The observation uses the new level, as in the fit, where observation t sees
                // level_{t+1}.
                const double y = level + sd_v * z3;
                // Each step is checked, so a path that overflows stops the forecast with an error
                // rather than storing infinities.
                if (!std::isfinite(level) || !std::isfinite(slope) || !std::isfinite(y))
                    return std::unexpected(numerical("posterior predictive simulation overflowed"));
                paths[0][t] = level;
                paths[1][t] = slope;
                paths[2][t] = y;
            }
            return paths;
        });
    if (!raw) return std::unexpected(std::move(raw.error()));
    // split_paths separates the per-draw triples into the level, slope and observation families.
    auto [level, slope, observation] = forecast_common::split_paths<3>(std::move(*raw));
    return TrendPosteriorPredictiveForecast{std::move(level), std::move(slope), std::move(observation)};
}

DiagnosticsReport LocalLinearTrendPosterior::diagnostics() const {
    static const std::string names[] = {"level_variance", "slope_variance", "observation_variance", "terminal_level",
                                        "terminal_slope"};
    // Each draw becomes a row of five values in the order of the names above.
    ChainDraws draws(chains_.size());
    for (std::size_t c = 0; c < chains_.size(); ++c) {
        draws[c].reserve(chains_[c].size());
        for (const auto& d : chains_[c])
            draws[c].push_back(
                {d.level_variance, d.slope_variance, d.observation_variance, d.terminal_level, d.terminal_slope});
    }
    return forecast_diagnostics::parameter_diagnostics(draws, names);
}

std::uint64_t TrendPosteriorPredictiveForecast::horizon() const {
    // The horizon is read from the first chain's first path; it is 0 when there are no chains or
    // the first chain holds no draws.
    if (observation.empty() || observation.front().empty()) return 0;
    return observation.front().front().size();
}

// This accessor and the five below each apply path_means or path_quantiles to one family, step by
// step across all chains and draws.
std::expected<std::vector<double>, BayesianForecastError> TrendPosteriorPredictiveForecast::level_means() const {
    return forecast_common::path_means(level);
}
std::expected<std::vector<double>, BayesianForecastError> TrendPosteriorPredictiveForecast::slope_means() const {
    return forecast_common::path_means(slope);
}
std::expected<std::vector<double>, BayesianForecastError> TrendPosteriorPredictiveForecast::observation_means() const {
    return forecast_common::path_means(observation);
}
std::expected<std::vector<ForecastQuantile>, BayesianForecastError> TrendPosteriorPredictiveForecast::level_quantiles(
    std::span<const double> probabilities) const {
    return forecast_common::path_quantiles(level, probabilities);
}
std::expected<std::vector<ForecastQuantile>, BayesianForecastError> TrendPosteriorPredictiveForecast::slope_quantiles(
    std::span<const double> probabilities) const {
    return forecast_common::path_quantiles(slope, probabilities);
}
std::expected<std::vector<ForecastQuantile>, BayesianForecastError>
TrendPosteriorPredictiveForecast::observation_quantiles(std::span<const double> probabilities) const {
    return forecast_common::path_quantiles(observation, probabilities);
}

}  // namespace vornak
