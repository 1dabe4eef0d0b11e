// The hurdle log-normal model's configuration checks, its two fitting roads (Gibbs
// sweeps and prior-only draws), forecast, log density and diagnostics.
#include "conjugate/hurdle.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include <boost/math/special_functions/gamma.hpp>

#include "base/stop.hpp"
#include "forecast/diagnostics.hpp"

namespace vornak {

namespace {

using E = BayesianForecastError;
using bayesian_forecast::finite_positive;

// Both tags end in the byte 0x01, hence the explicit lengths.
constexpr std::uint64_t kFitTag = seeding::tag(std::string_view("HURDFIT\x01", 8));
constexpr std::uint64_t kForecastTag = seeding::tag(std::string_view("HURDPRE\x01", 8));

constexpr double kLn2Pi = 1.8378770664093453;

// Builds the single error used when an occurrence-probability draw falls outside [0,1], whether
// the draw comes from a Gibbs sweep or from the prior-only road.
E probability_out_of_range() {
    return E::numerical_failure(
        "occurrence probability draw is nonfinite or outside [0,1]; rescale extreme Beta concentrations");
}

// NaN fails both comparisons, so a NaN draw counts as out of range.
bool is_probability(double p) { return p >= 0.0 && p <= 1.0; }

}  // namespace

// The checks run in a fixed order and only the first failure is returned. They cover the positive
// fields, the finite log level, the finite shape sum, both inverse-gamma priors, the Gibbs
// schedule, and finally the size of the retained posterior.
std::expected<GibbsSchedule, E> HurdleLogNormalConfig::schedule() const {
    const std::pair<const char*, double> positives[] = {
        {"occurrence alpha", occurrence_alpha},
        {"occurrence beta", occurrence_beta},
        {"initial variance", initial_variance},
        {"process variance upper bound", process_variance_upper},
        {"observation variance upper bound", observation_variance_upper},
    };
    for (const auto& [label, value] : positives)
        if (!finite_positive(value))
            return std::unexpected(E::invalid_configuration(fmt::format("{} must be finite and positive", label)));
    if (!std::isfinite(initial_log_level))
        return std::unexpected(E::invalid_configuration("initial log level must be finite"));
    // Each shape can be finite while their sum overflows, for example two values near the largest
    // double, so the sum needs its own check.
    if (!std::isfinite(occurrence_alpha + occurrence_beta))
        return std::unexpected(E::invalid_configuration("occurrence prior shape sum must be finite"));
    // The prior is created only to run its validation; the object itself is discarded.
    if (auto prior = bayesian_forecast::InverseGammaPrior::create(process_variance_prior.shape,
                                                                  process_variance_prior.scale);
        !prior)
        return std::unexpected(std::move(prior.error()));
    if (auto prior = bayesian_forecast::InverseGammaPrior::create(observation_variance_prior.shape,
                                                                  observation_variance_prior.scale);
        !prior)
        return std::unexpected(std::move(prior.error()));
    auto plan = GibbsSchedule::create(chains, warmup, draws, thin);
    if (!plan) return std::unexpected(std::move(plan.error()));
    // The 4 is the number of values kept per draw (probability, two variances, terminal level), so
    // this bounds chains x draws x 4.
    if (auto size = AllocationLimitError::check("hurdle posterior", {chains, draws, 4}); !size)
        return std::unexpected(size.error().to_forecast_error());
    return *plan;
}

// Runs the full schedule check and keeps only its success or error.
std::expected<void, E> HurdleLogNormalConfig::validate() const {
    if (auto plan = schedule(); !plan) return std::unexpected(std::move(plan.error()));
    return {};
}

namespace hurdle {

namespace {

// Errors as values (NaN or infinity) instead of exceptions; no promotion to long double.
using NoThrow = boost::math::policies::policy<
    boost::math::policies::domain_error<boost::math::policies::errno_on_error>,
    boost::math::policies::pole_error<boost::math::policies::errno_on_error>,
    boost::math::policies::overflow_error<boost::math::policies::errno_on_error>,
    boost::math::policies::evaluation_error<boost::math::policies::errno_on_error>,
    boost::math::policies::promote_double<false>>;

}  // namespace

// The mass is Q(shape, scale/upper), the inverse-gamma probability of a value no larger than
// upper. It must be at least the smallest normal double, and a NaN fails this comparison. That
// guarantees quantile always has a usable nonzero mass to scale by.
std::optional<TruncatedInverseGamma> TruncatedInverseGamma::create(double shape, double scale, double upper) {
    if (!(finite_positive(shape) && finite_positive(scale) && finite_positive(upper))) return std::nullopt;
    const double mass = boost::math::gamma_q(shape, scale / upper, NoThrow());
    if (!(mass >= std::numeric_limits<double>::min() && mass <= 1.0)) return std::nullopt;
    return TruncatedInverseGamma(shape, scale, upper, mass);
}

// Samples the truncated law by inversion. u times mass picks a point in the gamma's upper tail,
// that point is inverted to a gamma value x, and scale/x maps it back. For example, u = 1 gives x
// = scale/upper and the result upper. Smaller u gives a larger x and so a smaller variance. A
// failed inversion yields NaN for the caller to reject.
double TruncatedInverseGamma::quantile(double u) const {
    const double x = boost::math::gamma_q_inv(shape_, u * mass_, NoThrow());
    if (!(std::isfinite(x) && x > 0.0)) return std::numeric_limits<double>::quiet_NaN();
    // x >= scale / upper up to rounding; the cap holds exactly.
    return std::fmin(scale_ / x, upper_);
}

// The process variance is drawn first and the observation variance second from the same start
// generator, so swapping them changes both start values for a given seed. The first failure is
// returned.
std::expected<HurdleGibbs, E> HurdleGibbs::start(std::span<const double> log_amounts,
                                                 const HurdleLogNormalConfig& config, const GibbsSchedule& schedule,
                                                 std::uint64_t positive_count, const random::BetaSampler& occurrence,
                                                 random::ChaCha8& start_gen) {
    const auto w = initial_variance(start_gen, config.process_variance_prior.shape,
                                    config.process_variance_prior.scale, config.process_variance_upper);
    if (!w) return std::unexpected(w.error());
    const auto v = initial_variance(start_gen, config.observation_variance_prior.shape,
                                    config.observation_variance_prior.scale, config.observation_variance_upper);
    if (!v) return std::unexpected(v.error());
    return HurdleGibbs(log_amounts, config, schedule, positive_count, occurrence, *w, *v);
}

// Each sweep draws the levels by forward filtering and backward sampling given the current w and
// v. It then draws w from the level increments, then v from the residuals of observed log amounts,
// and finally p on retained iterations only.
std::expected<HurdleLogNormalDraw, E> HurdleGibbs::sweep(random::ChaCha8& gen) {
    const HurdleLogNormalConfig& c = *config_;
    if (auto ok = bayesian_forecast::sample_levels_ffbs_into(x_, gen, c.initial_log_level, c.initial_variance, w_, v_,
                                                             work_);
        !ok)
        return std::unexpected(std::move(ok.error()));
    const std::size_t n = x_.size();
    // levels holds n + 1 values: index 0 is the initial level and index t + 1 is the level at time
    // t. So x_[t] pairs with level[t + 1], and level[n] is the terminal level returned in the
    // draw.
    const double* level = work_.levels.data();
    double s_w = 0.0;
    // The n + 1 levels give n increments, which is why the shape grows by n / 2.
    for (std::size_t t = 1; t <= n; ++t) {
        const double d = level[t] - level[t - 1];
        s_w += d * d;
    }
    const auto w = inverse_gamma(gen, c.process_variance_prior.shape + static_cast<double>(n) / 2.0,
                                 c.process_variance_prior.scale + s_w / 2.0, c.process_variance_upper);
    if (!w) return std::unexpected(w.error());
    w_ = *w;
    double s_v = 0.0;
    // Zeros and missing values are NaN in x_ and are skipped. Only the positive amounts
    // contribute, matching the shape increase of positive_ / 2.
    for (std::size_t t = 0; t < n; ++t)
        if (!std::isnan(x_[t])) {
            const double d = x_[t] - level[t + 1];
            s_v += d * d;
        }
    const auto v = inverse_gamma(gen, c.observation_variance_prior.shape + positive_ / 2.0,
                                 c.observation_variance_prior.scale + s_v / 2.0, c.observation_variance_upper);
    if (!v) return std::unexpected(v.error());
    v_ = *v;
    // p never enters the sweep, so it is drawn only where the schedule keeps the draw.
    double p = std::numeric_limits<double>::quiet_NaN();
    if (schedule_->retains(iteration_++)) {
        p = (*occurrence_)(gen);
        if (!is_probability(p)) return std::unexpected(probability_out_of_range());
    }
    return HurdleLogNormalDraw{p, w_, v_, level[n]};
}

std::expected<HurdleLogNormalPosterior, E> fit_hurdle_lognormal(std::span<const double> y,
                                                                const HurdleLogNormalConfig& config) {
    const auto schedule = config.schedule();
    if (!schedule) return std::unexpected(schedule.error());
    // NaN marks a missing value; negative or infinite amounts are rejected.
    if (!std::ranges::all_of(y, [](double v) { return std::isnan(v) || (v >= 0.0 && std::isfinite(v)); }))
        return std::unexpected(E::invalid_observations("hurdle observations must be nonnegative finite values or NaN"));
    // observed counts zeros as well as positives. In the next line NaN compares false with 0, so
    // positive counts only amounts above zero.
    const auto observed = static_cast<std::uint64_t>(std::ranges::count_if(y, [](double v) { return !std::isnan(v); }));
    const auto positive = static_cast<std::uint64_t>(std::ranges::count_if(y, [](double v) { return v > 0.0; }));
    if (observed == 0)
        return std::unexpected(E::invalid_observations("at least one observed amount (including zero) is required"));
    const std::uint64_t n = y.size();
    // Bounds the per-chain working state at n x chains x 10 values before anything is allocated.
    if (auto size = AllocationLimitError::check("hurdle working state", {n, config.chains, 10}); !size)
        return std::unexpected(size.error().to_forecast_error());

    // The Beta posterior adds the positive amounts to alpha and the observed zeros to beta. For
    // example, prior (1, 1) and y = {0, 2.5, NaN, 3} give observed 3, positive 2, alpha 3 and beta
    // 2.
    const double alpha = config.occurrence_alpha + static_cast<double>(positive);
    const double beta = config.occurrence_beta + static_cast<double>(observed - positive);
    if (!std::isfinite(alpha) || !std::isfinite(beta) || !std::isfinite(alpha + beta))
        return std::unexpected(E::numerical_failure("occurrence posterior shape arithmetic overflowed"));
    const auto occurrence = random::BetaSampler::create(alpha, beta);
    if (!occurrence) return std::unexpected(E::numerical_failure(std::string(occurrence.error())));

    // Zeros and missing values both become NaN, so the level model treats a zero amount as
    // unobserved and sees only the positive log amounts.
    std::vector<double> log_amounts(y.size());
    for (std::size_t t = 0; t < y.size(); ++t)
        log_amounts[t] = y[t] > 0.0 ? std::log(y[t]) : std::numeric_limits<double>::quiet_NaN();

    std::expected<std::vector<std::vector<HurdleLogNormalDraw>>, E> chains;
    // With no positive amount the level model has no data. So the four parameters are drawn
    // straight from their priors, with no warmup or thinning: config.draws independent draws per
    // chain.
    if (positive > 0) {
        chains = forecast_common::run_gibbs_chains(
            *schedule, config.seed, kFitTag,
            [&](random::ChaCha8& start_gen) {
                return HurdleGibbs::start(log_amounts, config, *schedule, positive, *occurrence, start_gen);
            },
            [](HurdleGibbs& chain, random::ChaCha8& gen) { return chain.sweep(gen); });
    } else {
        const double periods = static_cast<double>(n);
        chains = forecast_common::run_chains(
            config.chains, config.seed, kFitTag,
            [&](std::uint64_t, random::ChaCha8& gen) -> std::expected<std::vector<HurdleLogNormalDraw>, E> {
                std::vector<HurdleLogNormalDraw> draws;
                draws.reserve(static_cast<std::size_t>(config.draws));
                // The stop flag is read once and checked before every draw. A requested stop ends
                // the chain with E::stopped().
                const stop::Flag* flag = stop::current();
                for (std::uint64_t d = 0; d < config.draws; ++d) {
                    if (stop::requested(flag)) return std::unexpected(E::stopped());
                    const auto w = inverse_gamma(gen, config.process_variance_prior.shape,
                                                 config.process_variance_prior.scale, config.process_variance_upper);
                    if (!w) return std::unexpected(w.error());
                    const auto v = inverse_gamma(gen, config.observation_variance_prior.shape,
                                                 config.observation_variance_prior.scale,
                                                 config.observation_variance_upper);
                    if (!v) return std::unexpected(v.error());
                    const double z = normal(gen);
                    // The terminal level is a random walk of n steps of variance w starting from
                    // initial_log_level with variance initial_variance, so it is normal with
                    // variance n*w + initial_variance. For example, n = 4, w = 0.5 and initial
                    // variance 1 give a standard deviation of sqrt(3).
                    const double level = config.initial_log_level + z * std::sqrt(periods * *w + config.initial_variance);
                    if (!std::isfinite(level))
                        return std::unexpected(E::numerical_failure("prior terminal level overflowed"));
                    const double p = (*occurrence)(gen);
                    if (!is_probability(p)) return std::unexpected(probability_out_of_range());
                    draws.push_back({p, *w, *v, level});
                }
                return draws;
            });
    }
    if (!chains) return std::unexpected(std::move(chains.error()));
    // The posterior keeps the series length and both counts alongside the draws.
    return HurdleLogNormalPosterior{std::move(*chains), n, observed, positive};
}

// A zero has probability 1 - p. A positive y has log p plus the log-normal density of y, whose log
// y Jacobian term appears as the subtracted log_y.
std::expected<double, E> hurdle_lognormal_logp(double y, double p, double mu, double s2) {
    if (!(std::isfinite(y) && y >= 0.0) || !(std::isfinite(p) && is_probability(p)) || !std::isfinite(mu) ||
        !finite_positive(s2))
        return std::unexpected(E::invalid_configuration(
            "hurdle density needs nonnegative finite y, probability in [0,1], finite log level and positive log "
            "variance"));
    // log1p keeps precision for small p. With p = 1 it gives -infinity, since a zero is then
    // impossible.
    if (y == 0.0) return std::log1p(-p);
    // With p = 0 a positive amount is impossible, so the result is returned directly instead of
    // taking log(0).
    if (p == 0.0) return -std::numeric_limits<double>::infinity();
    const double log_y = std::log(y);
    const double d = log_y - mu;
    return std::log(p) - log_y - 0.5 * (std::log(s2) + kLn2Pi + d * d / s2);
}

}  // namespace hurdle

// Needs a positive horizon and nonempty chains of equal length. The size check covers three path
// families, each of total draws x horizon values.
std::expected<HurdleLogNormalForecast, E> HurdleLogNormalPosterior::forecast(std::uint64_t horizon,
                                                                             std::uint64_t seed) const {
    const bool unequal = std::ranges::any_of(chains, [&](const auto& c) { return c.size() != chains.front().size(); });
    if (horizon == 0 || chains.empty() || chains.front().empty() || unequal)
        return std::unexpected(
            E::invalid_configuration("positive horizon and nonempty equal-length posterior chains required"));
    std::uint64_t total = 0;
    for (const auto& c : chains) total += c.size();
    if (auto size = AllocationLimitError::check("hurdle forecast", {3, total, horizon}); !size)
        return std::unexpected(size.error().to_forecast_error());

    const auto steps = static_cast<std::size_t>(horizon);
    auto raw = forecast_common::simulate_draws(
        chains, seed, kForecastTag,
        [steps](std::uint64_t, const HurdleLogNormalDraw& draw,
                random::ChaCha8& gen) -> std::expected<forecast_common::DrawPaths<3>, E> {
            const double p = draw.payment_probability;
            if (!is_probability(p) || !std::isfinite(draw.terminal_log_level) ||
                !finite_positive(draw.process_variance) || !finite_positive(draw.observation_variance))
                return std::unexpected(E::invalid_configuration("invalid hurdle posterior draw"));
            // Per step the log level takes one random-walk step. positive_mean = exp(level + v/2)
            // is the log-normal mean. The three paths hold p times that mean, the mean itself, and
            // a simulated amount that is kept when u < p and is zero otherwise.
            const double sd_w = std::sqrt(draw.process_variance);
            const double sd_v = std::sqrt(draw.observation_variance);
            const double half_v = draw.observation_variance / 2.0;
            forecast_common::DrawPaths<3> paths{forecast_common::Path(steps), forecast_common::Path(steps),
                                                forecast_common::Path(steps)};
            double level = draw.terminal_log_level;
            for (std::size_t s = 0; s < steps; ++s) {
                level = level + sd_w * hurdle::normal(gen);
                const double positive_mean = std::exp(level + half_v);
                // The amount noise and the uniform are drawn at every step, even when the outcome
                // is zero. Each step therefore uses exactly three generator values in a fixed
                // order: level noise, amount noise, uniform.
                const double amount = std::exp(level + sd_v * hurdle::normal(gen));
                const double u = random::uniform01(gen);
                // The zero tests catch exp underflowing, so the error fires for both very low and
                // very high log levels.
                if (!std::isfinite(positive_mean) || positive_mean == 0.0 || amount == 0.0 || !std::isfinite(amount))
                    return std::unexpected(
                        E::numerical_failure("lognormal forecast overflowed or underflowed; inspect log-scale priors"));
                paths[0][s] = p * positive_mean;
                paths[1][s] = positive_mean;
                paths[2][s] = u < p ? amount : 0.0;
            }
            return paths;
        });
    if (!raw) return std::unexpected(std::move(raw.error()));
    // split_paths returns the families in the order paths[0], paths[1], paths[2] were filled.
    auto [expected_value, positive_mean, observation] = forecast_common::split_paths<3>(std::move(*raw));
    return HurdleLogNormalForecast{std::move(expected_value), std::move(positive_mean), std::move(observation)};
}

// A function-local static built once. Its order matches the four values written by
// parameter_samples.
const std::array<std::string, 4>& HurdleLogNormalPosterior::parameter_names() {
    static const std::array<std::string, 4> names = {"payment_probability", "process_variance",
                                                     "observation_variance", "terminal_log_level"};
    return names;
}

// Turns each chain's draws into rows of four values in the order of parameter_names, keeping chain
// and draw order.
ChainDraws HurdleLogNormalPosterior::parameter_samples() const {
    ChainDraws draws(chains.size());
    for (std::size_t c = 0; c < chains.size(); ++c) {
        draws[c].reserve(chains[c].size());
        for (const auto& d : chains[c])
            draws[c].push_back({d.payment_probability, d.process_variance, d.observation_variance,
                                d.terminal_log_level});
    }
    return draws;
}

DiagnosticsReport HurdleLogNormalPosterior::diagnostics() const {
    return forecast_diagnostics::parameter_diagnostics(parameter_samples(), parameter_names());
}

// Averages the p times positive-mean paths over all chains and draws, one mean per forecast step.
std::expected<std::vector<double>, E> HurdleLogNormalForecast::expected_value_means() const {
    return forecast_common::path_means(expected_value_paths);
}

// Quantiles come from the same expected-value paths and the given probabilities; any validation of
// those probabilities is left to path_quantiles.
std::expected<std::vector<ForecastQuantile>, E> HurdleLogNormalForecast::expected_value_quantiles(
    std::span<const double> probabilities) const {
    return forecast_common::path_quantiles(expected_value_paths, probabilities);
}

}  // namespace vornak
