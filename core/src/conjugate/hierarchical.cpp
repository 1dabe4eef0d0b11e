// The hierarchical mean model's validation and sufficient statistics, start state,
// Gibbs sweep, fit, forecast, rollups and diagnostics.
#include "conjugate/hierarchical.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "base/stop.hpp"
#include "forecast/common.hpp"
#include "forecast/diagnostics.hpp"

namespace vornak {

namespace {

using E = BayesianForecastError;
using bayesian_forecast::finite_positive;

// The fit tag seeds the sweep and start generators and the forecast tag the predictive simulation,
// so the two never share a tagged stream for one seed.
constexpr std::uint64_t kFitTag = seeding::tag("FIT_HIER");
constexpr std::uint64_t kForecastTag = seeding::tag("FRCS_HIE");

}  // namespace

namespace hierarchical {

std::expected<ValidatedInputs, E> validate_inputs(std::span<const std::vector<double>> series,
                                                  std::span<const std::uint64_t> group_index,
                                                  const HierarchicalMeanConfig& config) {
    // Checks run in order: configuration, then schedule, then observations, so the first rule that
    // fails decides the error returned.
    if (!std::isfinite(config.population_mean_prior))
        return std::unexpected(E::invalid_configuration("population mean prior must be finite"));
    if (!finite_positive(config.population_variance_prior))
        return std::unexpected(
            E::invalid_configuration("population variance prior must be finite and strictly positive"));
    const std::pair<const char*, const bayesian_forecast::InverseGammaParameters*> priors[] = {
        {"group-variance prior", &config.group_variance_prior},
        {"program-variance prior", &config.program_variance_prior},
        {"observation-variance prior", &config.observation_variance_prior},
    };
    for (const auto& [label, prior] : priors)
        if (auto ok = bayesian_forecast::check_variance_prior(label, prior->shape, prior->scale); !ok)
            return std::unexpected(std::move(ok.error()));
    // The schedule is built here only to validate it; fit_hierarchical_mean rebuilds it and relies
    // on this check when it calls value().
    if (auto schedule = GibbsSchedule::create(config.chains, config.warmup, config.draws, config.thin); !schedule)
        return std::unexpected(std::move(schedule.error()));

    const std::size_t programs = series.size();
    if (programs == 0) return std::unexpected(E::invalid_observations("at least one program is required"));
    if (group_index.size() != programs)
        return std::unexpected(E::invalid_observations("series and group_index must have the same length"));
    if (std::ranges::any_of(series, [](const std::vector<double>& s) { return s.empty(); }))
        return std::unexpected(E::invalid_observations("every program series must contain at least one position"));
    // NaN marks a missing position; infinities are rejected outright.
    for (const auto& s : series)
        if (std::ranges::any_of(s, [](double y) { return std::isinf(y); }))
            return std::unexpected(E::invalid_observations("observations may be finite or NaN, but not infinite"));

    ValidatedInputs in;
    in.observed_counts.resize(programs);
    in.sums.resize(programs);
    in.within_squares.resize(programs);
    for (std::size_t i = 0; i < programs; ++i) {
        std::uint64_t n = 0;
        // Starting from -0.0, the additive identity, keeps a sum of negative zeros negative;
        // starting from +0.0 would turn it positive.
        double sum = -0.0;
        for (const double y : series[i])
            if (!std::isnan(y)) {
                ++n;
                sum += y;
            }
        // A program with only NaN values has no sample mean to start from and no data for its
        // mean, so it is rejected.
        if (n == 0)
            return std::unexpected(E::invalid_observations("every program must contain at least one finite observation"));
        const double mean = sum / static_cast<double>(n);
        // The second pass sums squares about the program's own mean. The sweep rebuilds the sum of
        // (y - theta)^2 as within_squares + n (mean - theta)^2; for y = {1, 3}, the mean is 2 and
        // within_squares is 2, so theta = 1.5 gives 2 + 2 x 0.25 = 2.5.
        double squares = -0.0;
        for (const double y : series[i])
            if (!std::isnan(y)) squares += (y - mean) * (y - mean);
        in.observed_counts[i] = n;
        in.sums[i] = sum;
        in.within_squares[i] = squares;
        in.total_observations += n;
    }

    // group_index is non-empty here because its length equals programs, which is positive. With no
    // empty group, there are at most as many groups as programs, so any index at or above programs
    // proves a gap.
    const std::uint64_t largest = *std::ranges::max_element(group_index);
    const E not_contiguous = E::invalid_observations("group indices must be contiguous from zero with no empty groups");
    if (largest >= programs) return std::unexpected(not_contiguous);
    const std::size_t groups = static_cast<std::size_t>(largest) + 1;
    // Counting sort: members of each group in increasing program index.
    in.member_offsets.assign(groups + 1, 0);
    // member_offsets[g + 1] first holds the count of group g. The loop below checks each count for
    // zero before turning it into a running total.
    for (const std::uint64_t g : group_index) ++in.member_offsets[g + 1];
    for (std::size_t j = 0; j < groups; ++j) {
        if (in.member_offsets[j + 1] == 0) return std::unexpected(not_contiguous);
        in.member_offsets[j + 1] += in.member_offsets[j];
    }
    in.members.resize(programs);
    std::vector<std::uint64_t> next(in.member_offsets.begin(), in.member_offsets.end() - 1);
    // next[g] is the next free slot of group g. For group_index {1, 0, 1}, the offsets become {0,
    // 1, 3} and members {1, 0, 2}, so group 0 holds program 1 and group 1 holds programs 0 and 2.
    for (std::size_t i = 0; i < programs; ++i) in.members[next[group_index[i]]++] = i;
    in.group_index.assign(group_index.begin(), group_index.end());
    in.group_count = groups;
    return in;
}

// Draws N(a / b, 1 / b), with a the precision-weighted sum and b the total precision; a = 6 and b
// = 2 give mean 3 and variance 0.5.
std::expected<double, E> sample_normal_precision(random::ChaCha8& gen, double a, double b) {
    if (!std::isfinite(a) || !finite_positive(b))
        return std::unexpected(
            E::numerical_failure("normal weighted sum and precision must be finite, with positive precision"));
    const double v = 1.0 / b;
    const double mean = a * v;
    if (!finite_positive(v) || !std::isfinite(mean))
        return std::unexpected(E::numerical_failure("normal conditional moments are not finite"));
    // Exactly one standard normal is drawn per successful call.
    const double x = mean + std::sqrt(v) * hierarchical::standard_normal(gen);
    if (!std::isfinite(x)) return std::unexpected(E::numerical_failure("normal simulation produced a non-finite draw"));
    return x;
}

ChainState initial_state(const ValidatedInputs& in, const HierarchicalMeanConfig& config,
                         random::ChaCha8& start_gen) {
    // start_gen is consumed in a fixed order: the three variances, then one offset per group, then
    // one offset per program.
    ChainState state;
    state.group_variance = forecast_common::variance_start_value(start_gen, config.group_variance_prior.shape,
                                                                 config.group_variance_prior.scale);
    state.program_variance = forecast_common::variance_start_value(start_gen, config.program_variance_prior.shape,
                                                                   config.program_variance_prior.scale);
    state.observation_variance = forecast_common::variance_start_value(
        start_gen, config.observation_variance_prior.shape, config.observation_variance_prior.scale);
    const auto groups = static_cast<std::size_t>(in.group_count);
    const auto programs = static_cast<std::size_t>(in.program_count());
    state.group_means.resize(groups);
    const double group_sd = std::sqrt(state.group_variance);
    for (std::size_t j = 0; j < groups; ++j) {
        double sum = -0.0;
        std::uint64_t count = 0;
        for (std::uint64_t k = in.member_offsets[j]; k < in.member_offsets[j + 1]; ++k) {
            sum += in.sums[in.members[k]];
            count += in.observed_counts[in.members[k]];
        }
        // A group starts at the pooled mean of its members' finite observations, plus an offset
        // scaled by the starting group standard deviation. count is positive because every group
        // has a member and every member has a finite observation.
        state.group_means[j] =
            sum / static_cast<double>(count) + group_sd * forecast_common::uniform_start_offset(start_gen);
    }
    state.program_means.resize(programs);
    const double program_sd = std::sqrt(state.program_variance);
    // Each program starts at its own sample mean plus an offset scaled by the starting program
    // standard deviation.
    for (std::size_t i = 0; i < programs; ++i)
        state.program_means[i] = in.sums[i] / static_cast<double>(in.observed_counts[i]) +
                                 program_sd * forecast_common::uniform_start_offset(start_gen);
    return state;
}

std::expected<void, E> sweep(const ValidatedInputs& in, const HierarchicalMeanConfig& config, ChainState& state,
                             random::ChaCha8& gen) {
    const auto groups = static_cast<std::size_t>(in.group_count);
    const auto programs = static_cast<std::size_t>(in.program_count());
    double* gamma = state.group_means.data();
    double* theta = state.program_means.data();
    // The variances are read once here. The mean draws below therefore use the previous sweep's
    // variances, while the variance draws use the new means.
    const double tau2_g = state.group_variance;
    const double tau2_p = state.program_variance;
    const double sigma2 = state.observation_variance;
    const double tau2_0 = config.population_variance_prior;

    double gamma_sum = -0.0;
    for (std::size_t j = 0; j < groups; ++j) gamma_sum += gamma[j];
    // mu given the group means has precision 1/tau0^2 + G/tau_g^2 and weighted sum mu0/tau0^2 +
    // sum(gamma)/tau_g^2. For mu0 = 0, tau0^2 = 100, tau_g^2 = 1 and gamma = {1, 3}, b = 2.01 and
    // a = 4, so the mean is about 1.99.
    const auto mu = sample_normal_precision(gen, config.population_mean_prior / tau2_0 + gamma_sum / tau2_g,
                                            1.0 / tau2_0 + static_cast<double>(groups) / tau2_g);
    if (!mu) return std::unexpected(mu.error());
    state.population_mean = *mu;

    // Each group mean uses the new mu and the current means of its member programs, found between
    // that group's offsets.
    for (std::size_t j = 0; j < groups; ++j) {
        double theta_sum = -0.0;
        for (std::uint64_t k = in.member_offsets[j]; k < in.member_offsets[j + 1]; ++k)
            theta_sum += theta[in.members[k]];
        const auto g = sample_normal_precision(gen, *mu / tau2_g + theta_sum / tau2_p,
                                               1.0 / tau2_g + static_cast<double>(in.group_size(j)) / tau2_p);
        if (!g) return std::unexpected(g.error());
        gamma[j] = *g;
    }

    // Each program mean combines its group's new mean with its data sum; the more finite
    // observations a program has, the more weight its sample mean gets.
    for (std::size_t i = 0; i < programs; ++i) {
        const auto t = sample_normal_precision(
            gen, gamma[in.group_index[i]] / tau2_p + in.sums[i] / sigma2,
            1.0 / tau2_p + static_cast<double>(in.observed_counts[i]) / sigma2);
        if (!t) return std::unexpected(t.error());
        theta[i] = *t;
    }

    // s_v is the residual sum over every finite observation, built through the within-squares
    // decomposition without rereading the series.
    double s_v = 0.0;
    for (std::size_t i = 0; i < programs; ++i) {
        const double n = static_cast<double>(in.observed_counts[i]);
        const double d = in.sums[i] / n - theta[i];
        s_v += in.within_squares[i] + n * (d * d);
    }
    const auto& v_prior = config.observation_variance_prior;
    const auto v = forecast_common::draw_inverse_gamma_variance(
        gen, v_prior.shape + static_cast<double>(in.total_observations) / 2.0, v_prior.scale + s_v / 2.0);
    if (!v) return std::unexpected(v.error());
    state.observation_variance = *v;

    // Program variance comes from each program mean's deviation from its group's new mean; its
    // shape adds P / 2.
    double s_p = 0.0;
    for (std::size_t i = 0; i < programs; ++i) {
        const double d = theta[i] - gamma[in.group_index[i]];
        s_p += d * d;
    }
    const auto& p_prior = config.program_variance_prior;
    const auto p = forecast_common::draw_inverse_gamma_variance(
        gen, p_prior.shape + static_cast<double>(programs) / 2.0, p_prior.scale + s_p / 2.0);
    if (!p) return std::unexpected(p.error());
    state.program_variance = *p;

    // Group variance comes from the group means' deviations about the new mu; its shape adds G /
    // 2.
    double s_g = 0.0;
    for (std::size_t j = 0; j < groups; ++j) {
        const double d = gamma[j] - *mu;
        s_g += d * d;
    }
    const auto& g_prior = config.group_variance_prior;
    const auto g = forecast_common::draw_inverse_gamma_variance(
        gen, g_prior.shape + static_cast<double>(groups) / 2.0, g_prior.scale + s_g / 2.0);
    if (!g) return std::unexpected(g.error());
    state.group_variance = *g;
    return {};
}

std::expected<void, AllocationLimitError> check_posterior_size(std::uint64_t chains, std::uint64_t draws,
                                                               std::uint64_t programs, std::uint64_t groups) {
    // G <= P, so P + G + 4 cannot wrap. One draw holds G group means, P program means
    // and the four scalars mu, tau^2_g, tau^2_p, sigma^2.
    auto size = AllocationLimitError::check("hierarchical posterior", {chains, draws, programs + groups + 4},
                                            hierarchical_posterior_limit);
    if (!size) return std::unexpected(size.error());
    return {};
}

std::expected<HierarchicalMeanPosterior, E> fit_hierarchical_mean(std::span<const std::vector<double>> series,
                                                                  std::span<const std::uint64_t> group_index,
                                                                  const HierarchicalMeanConfig& config) {
    auto inputs = validate_inputs(series, group_index, config);
    if (!inputs) return std::unexpected(std::move(inputs.error()));
    const ValidatedInputs& in = *inputs;
    // value() cannot fail here because validate_inputs already built this schedule from the same
    // settings.
    const auto schedule = GibbsSchedule::create(config.chains, config.warmup, config.draws, config.thin).value();
    // Each draw is laid out as four scalars, then G group means, then P program means; draw() and
    // diagnostics() read this layout.
    const std::uint64_t per_draw = in.program_count() + in.group_count + 4;
    if (auto size = check_posterior_size(config.chains, config.draws, in.program_count(), in.group_count); !size)
        return std::unexpected(size.error().to_forecast_error());

    // Written out rather than through run_gibbs_chains: retained draws are appended to
    // one flat block per chain, so the sweep itself never builds a draw.
    auto chains = forecast_common::run_chains(
        config.chains, config.seed, kFitTag,
        [&](std::uint64_t c, random::ChaCha8& gen) -> std::expected<std::vector<double>, E> {
            // Start values come from a generator built from the seed, the fit tag and the chain
            // number; it is separate from gen, which drives the sweeps.
            random::ChaCha8 start_gen = forecast_common::start_generator(config.seed, kFitTag, c);
            ChainState state = initial_state(in, config, start_gen);
            std::vector<double> values;
            values.reserve(static_cast<std::size_t>(config.draws * per_draw));
            // The stop flag is checked before every sweep, warmup included, and a stop returns
            // stopped() instead of the chain's values.
            const stop::Flag* flag = stop::current();
            for (std::uint64_t i = 0; i < schedule.total(); ++i) {
                if (stop::requested(flag)) return std::unexpected(E::stopped());
                if (auto ok = sweep(in, config, state, gen); !ok) return std::unexpected(std::move(ok.error()));
                // Every sweep runs, but only the sweeps the schedule retains are appended, each
                // after its sweep completes.
                if (!schedule.retains(i)) continue;
                values.push_back(state.population_mean);
                values.push_back(state.group_variance);
                values.push_back(state.program_variance);
                values.push_back(state.observation_variance);
                values.insert(values.end(), state.group_means.begin(), state.group_means.end());
                values.insert(values.end(), state.program_means.begin(), state.program_means.end());
            }
            return values;
        });
    if (!chains) return std::unexpected(std::move(chains.error()));
    // Lengths are the full series lengths, NaN positions included.
    std::vector<std::uint64_t> lengths;
    lengths.reserve(series.size());
    for (const auto& s : series) lengths.push_back(s.size());
    return HierarchicalMeanPosterior(std::move(*chains), in.group_index, in.observed_counts, in.group_count,
                                     std::move(lengths));
}

}  // namespace hierarchical

HierarchicalMeanPosteriorDraw HierarchicalMeanPosterior::draw(std::uint64_t chain, std::uint64_t position) const {
    // The draw at a position starts at position x stride in the chain's flat block. The spans
    // point into chains_, so the draw stays valid only while this posterior lives.
    const std::size_t stride = static_cast<std::size_t>(draw_size());
    const double* v = chains_[chain].data() + position * stride;
    const auto groups = static_cast<std::size_t>(group_count_);
    return {std::span<const double>(v + 4, groups),
            std::span<const double>(v + 4 + groups, static_cast<std::size_t>(program_count())),
            v[0],
            v[1],
            v[2],
            v[3]};
}

std::expected<HierarchicalMeanForecast, E> HierarchicalMeanPosterior::forecast(std::uint64_t horizon,
                                                                               std::uint64_t seed) const {
    if (horizon == 0) return std::unexpected(E::invalid_configuration("forecast horizon must be positive"));
    const std::uint64_t stride = draw_size();
    // A chain whose block is not whole draws holds a draw of the wrong program count.
    auto draws_in = [&](const std::vector<double>& chain) { return (chain.size() + stride - 1) / stride; };
    if (chains_.empty() || std::ranges::any_of(chains_, [&](const auto& chain) { return draws_in(chain) == 0; }))
        return std::unexpected(E::invalid_configuration("every posterior chain must contain at least one draw"));
    const std::uint64_t draws = draws_in(chains_.front());
    if (std::ranges::any_of(chains_, [&](const auto& chain) { return draws_in(chain) != draws; }))
        return std::unexpected(
            E::invalid_configuration("every posterior chain must contain the same number of draws"));
    const std::uint64_t programs = program_count();
    // The predictive storage of chains x draws x programs x horizon is bounded before any
    // simulation starts.
    if (auto size =
            AllocationLimitError::check("hierarchical forecast", {chains_.size(), draws, programs, horizon});
        !size)
        return std::unexpected(size.error().to_forecast_error());

    using Paths = forecast_common::DrawPaths<2>;
    const auto steps = static_cast<std::size_t>(horizon);
    const auto p = static_cast<std::size_t>(programs);
    auto raw = forecast_common::run_chains(
        chains_.size(), seed, kForecastTag,
        [&](std::uint64_t c, random::ChaCha8& gen) -> std::expected<std::vector<Paths>, E> {
            const auto& values = chains_[c];
            std::vector<Paths> out;
            out.reserve(static_cast<std::size_t>(draws));
            const stop::Flag* flag = stop::current();
            for (std::uint64_t d = 0; d < draws; ++d) {
                if (stop::requested(flag)) return std::unexpected(E::stopped());
                if ((d + 1) * stride > values.size())
                    return std::unexpected(E::numerical_failure("posterior program dimension is inconsistent"));
                const auto draw = this->draw(c, d);
                if (!finite_positive(draw.observation_variance))
                    return std::unexpected(
                        E::numerical_failure("observation variance must be finite and strictly positive"));
                forecast_common::Path observations;
                // A failed reservation is turned into an error instead of an exception leaving the
                // chain worker.
                try {
                    observations.reserve(p * steps);
                } catch (const std::bad_alloc& e) {
                    return std::unexpected(E::invalid_configuration(
                        fmt::format("could not reserve posterior predictive storage: {}", e.what())));
                } catch (const std::length_error& e) {
                    return std::unexpected(E::invalid_configuration(
                        fmt::format("could not reserve posterior predictive storage: {}", e.what())));
                }
                const double sd = std::sqrt(draw.observation_variance);
                // Observations are stored program by program: program i's steps fill positions i x
                // h to i x h + h - 1, which roll_up relies on. Normals are drawn in that same
                // order.
                for (std::size_t i = 0; i < p; ++i) {
                    const double theta = draw.program_means[i];
                    if (!std::isfinite(theta))
                        return std::unexpected(E::numerical_failure("posterior program mean is not finite"));
                    for (std::size_t s = 0; s < steps; ++s) {
                        const double y = theta + sd * hierarchical::standard_normal(gen);
                        if (!std::isfinite(y))
                            return std::unexpected(E::numerical_failure("posterior predictive simulation overflowed"));
                        observations.push_back(y);
                    }
                }
                // The state path of a draw holds its P program means, one value per program rather
                // than per step, since every step is drawn around the same mean.
                out.push_back({forecast_common::Path(draw.program_means.begin(), draw.program_means.end()),
                               std::move(observations)});
            }
            return out;
        });
    if (!raw) return std::unexpected(std::move(raw.error()));
    auto [states, observations] = forecast_common::split_paths<2>(std::move(*raw));
    return HierarchicalMeanForecast{std::move(states), std::move(observations), group_index_, group_count_, horizon};
}

DiagnosticsReport HierarchicalMeanPosterior::diagnostics() const {
    std::vector<std::string> names = {"population_mean", "group_variance", "program_variance",
                                      "observation_variance"};
    // Row names follow the flat layout: four scalars, then group means, then program means.
    names.reserve(static_cast<std::size_t>(draw_size()));
    for (std::uint64_t j = 0; j < group_count_; ++j) names.push_back(fmt::format("group_mean[{}]", j));
    for (std::uint64_t i = 0; i < program_count(); ++i) names.push_back(fmt::format("program_mean[{}]", i));
    const auto stride = static_cast<std::ptrdiff_t>(draw_size());
    ChainDraws draws(chains_.size());
    for (std::size_t c = 0; c < chains_.size(); ++c) {
        const std::uint64_t count = draw_count(c);
        draws[c].reserve(static_cast<std::size_t>(count));
        // Each retained draw is copied as one row of stride values.
        for (std::uint64_t d = 0; d < count; ++d) {
            const auto first = chains_[c].begin() + static_cast<std::ptrdiff_t>(d) * stride;
            draws[c].emplace_back(first, first + stride);
        }
    }
    return forecast_diagnostics::parameter_diagnostics(draws, names);
}

namespace {

// Per draw, the sums of the program paths into `slots` totals of h steps, slot(i)
// receiving program i; programs are added in increasing index.
template <class Slot>
std::expected<forecast_common::PathFamily, E> roll_up(const HierarchicalMeanForecast& f, std::size_t slots,
                                                      Slot slot) {
    // For group_index {1, 0, 1} and h = 2 there are 2 slots: programs 0 and 2 add into sum[2..3]
    // and program 1 into sum[0..1].
    const auto h = static_cast<std::size_t>(f.horizon);
    const std::size_t programs = f.group_index.size();
    forecast_common::PathFamily totals(f.observation_paths.size());
    for (std::size_t c = 0; c < f.observation_paths.size(); ++c) {
        totals[c].reserve(f.observation_paths[c].size());
        for (const auto& y : f.observation_paths[c]) {
            forecast_common::Path sum(slots * h, 0.0);
            for (std::size_t i = 0; i < programs; ++i) {
                double* target = sum.data() + slot(i) * h;
                for (std::size_t s = 0; s < h; ++s) target[s] += y[i * h + s];
            }
            // A sum of finite values can still overflow, so each total is checked before it is
            // kept.
            if (!std::ranges::all_of(sum, [](double x) { return std::isfinite(x); }))
                return std::unexpected(E::numerical_failure("a forecast rollup total is not finite"));
            totals[c].push_back(std::move(sum));
        }
    }
    return totals;
}

}  // namespace

std::expected<forecast_common::PathFamily, E> HierarchicalMeanForecast::group_observation_paths() const {
    // There is one slot per group, and each program adds into the slot of its group.
    return roll_up(*this, static_cast<std::size_t>(group_count),
                   [this](std::size_t i) { return static_cast<std::size_t>(group_index[i]); });
}

std::expected<forecast_common::PathFamily, E> HierarchicalMeanForecast::total_observation_paths() const {
    // A single slot collects every program, giving the total across all programs.
    return roll_up(*this, 1, [](std::size_t) { return std::size_t{0}; });
}

std::uint64_t HierarchicalMeanForecast::draw_count() const {
    // The count is read from the first chain; it is 0 when there are no chains.
    return observation_paths.empty() ? 0 : observation_paths.front().size();
}

std::expected<std::vector<ForecastQuantile>, E> HierarchicalMeanForecast::state_quantiles(
    std::span<const double> probabilities) const {
    return forecast_common::path_quantiles(state_paths, probabilities);
}

std::expected<std::vector<ForecastQuantile>, E> HierarchicalMeanForecast::observation_quantiles(
    std::span<const double> probabilities) const {
    return forecast_common::path_quantiles(observation_paths, probabilities);
}

std::expected<std::vector<double>, E> HierarchicalMeanForecast::state_means_by_program() const {
    return forecast_common::path_means(state_paths);
}

std::expected<std::vector<double>, E> HierarchicalMeanForecast::observation_means() const {
    return forecast_common::path_means(observation_paths);
}

}  // namespace vornak
