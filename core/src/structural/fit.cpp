// The structural Gibbs fit: pre-checks, chain start values and the sweep.
#include "structural/fit.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "conjugate/bayesian_regression.hpp"

namespace vornak::structural {

namespace {

using state_space::LinearGaussianStateSpace;

// Wraps an error from the shared Bayesian forecast helpers as a state-space error, so plan checks
// and schedule creation report in the fit's own error type.
std::unexpected<StateSpaceError> mapped(const BayesianForecastError& error) {
    return std::unexpected(bayesian_regression::to_state_space_error(error));
}

// Σ_i a_i·b_i over i < len, in index order from -0.0: the order of the engine's own
// products, so the residuals below match a dense T·x bit for bit.
double dot(const double* a, const double* b, std::size_t len) {
    // Starting from -0.0 makes the first product enter the sum unchanged, even when it is itself
    // -0.0; an empty block (len 0) yields -0.0.
    double s = -0.0;
    for (std::size_t i = 0; i < len; ++i) s += a[i] * b[i];
    return s;
}

}  // namespace

// A fixed parameter returns before touching `gen`, so it consumes no randomness and later draws in
// the sweep see the same stream position they would if no draw were attempted.
Expected<double> VarianceParameter::sample(std::uint64_t count, double sum_of_squares, random::ChaCha8& gen) const {
    if (const auto* f = std::get_if<Fixed>(&value)) return f->value;
    const auto& g = std::get<InverseGamma>(value);
    return bayesian_regression::draw_variance(count, gen, g.shape, g.scale, sum_of_squares);
}

// Q is n × n row-major, so i·n + i walks the diagonal: for n = 3 the writes land on entries 0, 4
// and 8. `variances` must hold at least n entries.
void with_variances(LinearGaussianStateSpace& model, std::span<const double> variances, double observation_variance) {
    const std::size_t n = static_cast<std::size_t>(model.dimension);
    for (std::size_t i = 0; i < n; ++i) model.process_covariance[i * n + i] = variances[i];
    model.observation_variance = observation_variance;
}

Expected<FitPlan> plan_fit(std::span<const double> y, Design design, const StructuralConfig& config,
                           const StructuralFitOptions& options) {
    // Validation comes first, so the later calls on the configuration (dimension, observation
    // rows, template model) only ever see a consistent one.
    if (auto ok = config.validate(); !ok) return std::unexpected(std::move(ok.error()));
    // NaN marks a missing time and passes; only an infinity is refused.
    if (std::ranges::any_of(y, [](double v) { return std::isinf(v); }))
        return std::unexpected(invalid("observations may be finite or NaN, but not infinite"));
    // Concatenated in component order, so index j lines up with state coordinate j as long as each
    // component has one innovation per coordinate.
    std::vector<VarianceParameter> innovations;
    for (const auto& c : config.components) innovations.insert(innovations.end(), c.innovations.begin(), c.innovations.end());
    // Counts the parameters the sampler draws. For example, an inverse-gamma level, a trend with a
    // fixed level and an inverse-gamma slope, and inverse-gamma noise give 1 + 1 + 1 = 3.
    const std::uint64_t inferred =
        static_cast<std::uint64_t>(std::ranges::count_if(innovations, [](const auto& v) { return !v.is_fixed(); })) +
        (config.observation_variance.is_fixed() ? 0 : 1);
    // Its value, n_obs, becomes the plan's count of finite observations and later serves as the
    // residual count of the noise draw.
    const auto n_obs = forecast_common::require_finite_observations(y, inferred, "structural");
    if (!n_obs) return mapped(n_obs.error());
    auto schedule = GibbsSchedule::create(options.chains, options.warmup, options.draws, options.thin);
    if (!schedule) return mapped(schedule.error());

    // n counts every time, missing ones included, because the state path covers them all.
    const std::uint64_t n = y.size();
    const std::uint64_t d = config.dimension();
    // Each chain's state draws may go through the comparison of rank cut-offs, which
    // holds 9·n·d² values at the most (see compare_cut_offs), and the chains run at once:
    // a fit admitted here is never refused for its size in the middle of a chain.
    if (auto ok = check_size("structural FFBS working state", {9, options.chains, n, d, d}); !ok)
        return std::unexpected(std::move(ok.error()));
    // Each retained draw keeps d variances and the d-entry terminal state. With `store_states` it
    // also keeps n + 1 states of d values each. For 4 chains, 1000 draws, d = 5 and n = 100
    // stored, the check sees 4·1000·5·103 = 2,060,000 values.
    if (auto ok = allocation("structural posterior", options.chains, options.draws, d, options.store_states ? n + 3 : 3);
        !ok)
        return std::unexpected(std::move(ok.error()));

    // n rows of D entries, with the regression components' entries filled from the design columns.
    auto rows = config.observation_rows(n, design);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // Its variances are only point values; every sweep overwrites Q's diagonal and σ² with the
    // chain's current draws.
    auto model = config.template_model();
    if (!model) return std::unexpected(std::move(model.error()));
    std::vector<std::span<const double>> views(rows->begin(), rows->end());
    auto with_rows = LinearGaussianStateSpace::with_observation_rows(std::move(*model), views);
    if (!with_rows) return std::unexpected(std::move(with_rows.error()));

    // The offsets come out as D + 1 entries. For example, a level (1), a trend (2) and a seasonal
    // of 2 harmonics (4) give 0, 1, 3, 7.
    std::vector<std::uint64_t> offsets;
    offsets.reserve(config.components.size() + 1);
    std::uint64_t offset = 0;
    for (const auto& c : config.components) {
        offsets.push_back(offset);
        offset += c.dimension();
    }
    offsets.push_back(offset);
    // The plan keeps `y` only as a span, so the caller's observations must outlive the fit.
    return FitPlan{y,
                   config,
                   *schedule,
                   *n_obs,
                   std::move(*rows),
                   std::move(*with_rows),
                   std::move(innovations),
                   std::move(offsets),
                   options.seed,
                   options.store_states};
}

// ---------------------------------------------------------------- one chain

ChainState::ChainState(const FitPlan& plan, random::ChaCha8& start_gen) : plan_(&plan), model_(plan.model) {
    // A fixed value is taken as is. An inverse-gamma one draws from `start_gen`, first for the
    // innovations in state order and then for the observation variance.
    const auto start = [&](const VarianceParameter& p) {
        if (const auto* f = std::get_if<VarianceParameter::Fixed>(&p.value)) return f->value;
        const auto& g = std::get<VarianceParameter::InverseGamma>(p.value);
        return forecast_common::variance_start_value(start_gen, g.shape, g.scale);
    };
    variances_.reserve(plan.innovations.size());
    for (const auto& p : plan.innovations) variances_.push_back(start(p));
    observation_variance_ = start(plan.config.observation_variance);
    const std::size_t n = plan.observations.size();
    // Unit weights make the first sweep under Student-t noise use σ² itself at every time.
    weights_.assign(n, 1.0);
    residuals_.assign(n, 0.0);
    sums_.assign(variances_.size(), 0.0);
    // Only Student-t noise needs this buffer, which the first sweep hands to the model as its
    // per-time variances.
    if (plan.config.student_df) spare_.assign(n, 0.0);
}

// Coordinate j's residual at step k is x_k[j] minus row j of T applied to x_{k−1}, over the path
// x_0 … x_n. This gives n residuals per coordinate, missing observations or not.
Expected<void> ChainState::draw_state_variances(random::ChaCha8& gen) {
    const FitPlan& plan = *plan_;
    const std::size_t d = static_cast<std::size_t>(model_.dimension);
    const std::size_t n = plan.observations.size();
    const double* x = path_.data();
    const double* t = model_.transition.data();
    std::fill(sums_.begin(), sums_.end(), 0.0);
    // Each residual needs only its own row of T within its block: the entries outside
    // the block are zero and would add nothing to a finite sum.
    for (std::size_t b = 0; b + 1 < plan.block_offsets.size(); ++b) {
        const std::size_t lo = static_cast<std::size_t>(plan.block_offsets[b]);
        const std::size_t hi = static_cast<std::size_t>(plan.block_offsets[b + 1]);
        for (std::size_t j = lo; j < hi; ++j) {
            if (plan.innovations[j].is_fixed()) continue;
            // Row j of the row-major T, starting at column `lo` so that it pairs with the block's
            // slice of the previous state.
            const double* row = t + j * d + lo;
            double ss = 0.0;
            for (std::size_t k = 1; k <= n; ++k) {
                const double e = x[k * d + j] - dot(row, x + (k - 1) * d + lo, hi - lo);
                ss += e * e;
            }
            // Fixed coordinates keep the 0 left by the fill above; their sums are never read.
            sums_[j] = ss;
        }
    }
    // The draws run in a separate loop in coordinate order; that order fixes how `gen` is
    // consumed.
    for (std::size_t j = 0; j < d; ++j) {
        if (plan.innovations[j].is_fixed()) continue;
        // All n transitions contribute, so the count is n, not the number of finite observations.
        auto v = plan.innovations[j].sample(n, sums_[j], gen);
        if (!v) return std::unexpected(std::move(v.error()));
        variances_[j] = *v;
    }
    return {};
}

Expected<void> ChainState::draw_noise(random::ChaCha8& gen) {
    const FitPlan& plan = *plan_;
    const std::size_t d = static_cast<std::size_t>(model_.dimension);
    const auto y = plan.observations;
    const double* x = path_.data();
    double ss = 0.0;
    for (std::size_t t = 0; t < y.size(); ++t) {
        if (!std::isfinite(y[t])) continue;
        // x_{t+1} sits at offset (t + 1)·d, because slot 0 of the path holds the initial state
        // x_0.
        const double r = y[t] - dot(model_.observation_row_at(t).data(), x + (t + 1) * d, d);
        // Entries at missing times stay as they were and are never read by the precision loop
        // below.
        residuals_[t] = r;
        // Each squared residual is weighted by λ_t; under Gaussian noise every λ_t stays 1 and
        // this is the plain sum.
        ss += weights_[t] * (r * r);
    }
    // σ² is drawn before the weights, so every λ_t is conditioned on the new σ².
    auto sigma2 = plan.config.observation_variance.sample(plan.finite_observations, ss, gen);
    if (!sigma2) return std::unexpected(std::move(sigma2.error()));
    observation_variance_ = *sigma2;
    if (!plan.config.student_df) return {};

    const double nu = *plan.config.student_df;
    // λ_t is gamma with shape (ν + 1)/2 and scale θ = 2/(ν + r²/σ²). For ν = 4 and r²/σ² = 1 that
    // gives shape 2.5 and θ = 0.4, for a mean of 1. It also gives dd ≈ 2.1667 and c ≈ 0.2265.
    const double shape = (nu + 1.0) / 2.0;
    // ν > 1 puts the shape above 1, where random::gamma(g, a, θ) is the Marsaglia-Tsang
    // variate of d = a − 1/3 times θ; its constants are computed once per sweep.
    const double dd = shape - 1.0 / 3.0;
    const double c = 1.0 / std::sqrt(9.0 * dd);
    for (std::size_t t = 0; t < y.size(); ++t) {
        if (!std::isfinite(y[t])) continue;
        const double r = residuals_[t];
        const double theta = 2.0 / (nu + r * r / observation_variance_);
        // The negated comparison also catches a NaN θ.
        if (!(theta > 0.0)) return std::unexpected(invalid("invalid Student-t conditional"));
        const double lambda = random::detail::gamma_marsaglia_tsang(gen, dd, c) * theta;
        if (!bayesian_forecast::finite_positive(lambda))
            return std::unexpected(invalid("Student-t precision draw overflowed or underflowed"));
        weights_[t] = lambda;
    }
    return {};
}

Expected<StructuralDraw> ChainState::sweep(random::ChaCha8& gen) {
    const FitPlan& plan = *plan_;
    const auto y = plan.observations;
    // The state draw conditions on the variances and weights of the previous sweep, or on the
    // start values in the first one.
    with_variances(model_, variances_, observation_variance_);
    if (plan.config.student_df) {
        // The model's per-time variances move back and forth through `spare_`, so no
        // sweep after the first allocates them.
        std::vector<double> v = model_.observation_variances ? std::move(*model_.observation_variances)
                                                             : std::move(spare_);
        v.resize(y.size());
        // σ²/λ_t at each time: σ² = 2 with λ_t = 0.5 gives 4. Missing times keep λ_t = 1 and so
        // get σ².
        for (std::size_t t = 0; t < y.size(); ++t) v[t] = observation_variance_ / weights_[t];
        if (auto ok = model_.set_observation_variances(std::move(v)); !ok) return std::unexpected(std::move(ok.error()));
    }
    // Forward filtering and backward sampling write the path x_0 … x_n into `path_`, reusing the
    // chain's workspace and pass buffers.
    if (auto ok = model_.sample_states_ffbs_into(y, gen, workspace_, pass_, path_); !ok)
        return std::unexpected(std::move(ok.error()));
    if (auto ok = draw_state_variances(gen); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = draw_noise(gen); !ok) return std::unexpected(std::move(ok.error()));

    // All random draws happen before this test, so warmup and thinned sweeps consume `gen` exactly
    // as retained ones do. The counter also advances on every sweep.
    if (!plan.schedule.retains(iteration_++)) return StructuralDraw{};
    const std::size_t d = static_cast<std::size_t>(model_.dimension);
    const std::size_t n = y.size();
    const auto state = [&](std::size_t t) {
        return std::vector<double>(path_.begin() + static_cast<std::ptrdiff_t>(t * d),
                                   path_.begin() + static_cast<std::ptrdiff_t>((t + 1) * d));
    };
    // The terminal state x_n is what the forecasts start from.
    StructuralDraw draw{variances_, observation_variance_, state(n), std::nullopt};
    if (plan.store_states) {
        auto& states = draw.states.emplace();
        states.reserve(n + 1);
        for (std::size_t t = 0; t <= n; ++t) states.push_back(state(t));
    }
    return draw;
}

// ---------------------------------------------------------------- fit

Expected<StructuralPosterior> fit(std::span<const double> observations, Design design, const StructuralConfig& config,
                                  const StructuralFitOptions& options) {
    auto plan = plan_fit(observations, design, config, options);
    if (!plan) return std::unexpected(std::move(plan.error()));
    // Every chain keeps a pointer to `*plan`, which lives on this frame until all chains have
    // finished.
    auto chains = forecast_common::run_gibbs_chains(
        plan->schedule, plan->seed, fit_tag,
        [&](random::ChaCha8& start_gen) -> Expected<ChainState> { return ChainState(*plan, start_gen); },
        [](ChainState& chain, random::ChaCha8& gen) { return chain.sweep(gen); });
    if (!chains) return std::unexpected(std::move(chains.error()));
    // The configuration and training rows are moved out only after every chain is done with the
    // plan.
    return StructuralPosterior{std::move(plan->config), std::move(*chains), std::move(plan->training_rows)};
}

}  // namespace vornak::structural
