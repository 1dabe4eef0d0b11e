// Posterior forecasts and prior prediction of structural models.
#include "structural/forecast.hpp"

#include <cmath>
#include <utility>

#include "base/stop.hpp"
#include "structural/fit.hpp"

namespace vornak::structural {

namespace {

// Wraps the invalid-parameter error as an unexpected value for the returns below.
std::unexpected<StateSpaceError> fail(std::string_view message) { return std::unexpected(invalid(message)); }

}  // namespace

// Paths are laid out slot-major, with slot = chain·draws + draw and step s at slot·steps + s. For
// example, 2 chains × 100 draws × 12 steps give 2400 paths. Callers bound this product with
// check_size before calling.
StructuralPaths sized_paths(std::uint64_t chains, std::uint64_t draws, std::uint64_t steps, std::uint64_t dimension,
                            std::uint64_t component_count) {
    const std::size_t paths = static_cast<std::size_t>(chains * draws * steps);
    StructuralPaths out;
    out.chains = chains;
    out.draws = draws;
    out.steps = steps;
    out.dimension = dimension;
    out.component_count = component_count;
    out.states.resize(paths * dimension);
    out.components.resize(paths * component_count);
    out.means.resize(paths);
    out.observations.resize(paths);
    out.cumulative_observations.resize(paths);
    return out;
}

// Component offsets are rebuilt exactly as in the fit, so block k spans coordinates offsets_[k] up
// to offsets_[k + 1]. `state_` and `next_` are sized D and swapped each step instead of
// reallocated.
DrawSimulator::DrawSimulator(const StructuralConfig& config, state_space::LinearGaussianStateSpace model,
                             std::span<const double> rows, std::uint64_t steps)
    : model_(std::move(model)), rows_(rows), steps_(steps) {
    std::size_t offset = 0;
    for (const auto& c : config.components) {
        offsets_.push_back(offset);
        offset += static_cast<std::size_t>(c.dimension());
    }
    offsets_.push_back(offset);
    // Built from ν/2 and 2/ν; a per-step precision is drawn from it only under Student-t noise.
    if (config.student_df) weight_.emplace(*config.student_df / 2.0, 2.0 / *config.student_df);
    state_.resize(offset);
    next_.resize(offset);
}

Expected<void> DrawSimulator::simulate(const StructuralDraw& draw, random::ChaCha8& gen, StructuralPaths& out,
                                       std::size_t slot) {
    const std::size_t d = state_.size();
    const std::size_t count = offsets_.size() - 1;
    const std::size_t steps = static_cast<std::size_t>(steps_);
    // The model is this simulator's own copy, so writing the draw's variances into it touches no
    // other chain.
    with_variances(model_, draw.variances, draw.observation_variance);
    std::copy(draw.terminal_state.begin(), draw.terminal_state.end(), state_.begin());
    double total = 0.0;
    // A path of a large state can take seconds on its own.
    const stop::Flag* flag = stop::current();
    // Each step advances the state first, then forms the observation from the new state, mirroring
    // y_t = row_t·x_{t+1} in the fit.
    for (std::size_t s = 0; s < steps; ++s) {
        if (stop::requested(flag)) return std::unexpected(StateSpaceError::stopped());
        if (auto ok = model_.simulate_transition_into(state_, gen, next_); !ok) return ok;
        state_.swap(next_);
        const double* row = rows_.data() + s * d;
        // Slot 5 with 12 steps at s = 3 writes index 63 of every per-step array.
        const std::size_t at = slot * steps + s;
        double* contributions = out.components.data() + at * count;
        double mu = 0.0;
        // Each component's contribution uses only its own block of the row and state; their sum is
        // the mean μ.
        for (std::size_t k = 0; k < count; ++k) {
            double c = 0.0;
            for (std::size_t i = offsets_[k]; i < offsets_[k + 1]; ++i) c += row[i] * state_[i];
            contributions[k] = c;
            mu += c;
        }
        double lambda = 1.0;
        if (weight_) {
            lambda = weight_->draw(gen);
            if (!bayesian_forecast::finite_positive(lambda))
                return fail("Student-t predictive precision overflowed or underflowed");
        }
        // Per step, the stream is consumed as transition noise, then λ under Student-t noise, then
        // z; changing this order changes every seeded forecast.
        const double z = random::standard_normal(gen);
        if (!std::isfinite(mu)) return fail("predictive simulation overflowed");
        const double y = mu + std::sqrt(draw.observation_variance / lambda) * z;
        total += y;
        if (!std::isfinite(y) || !std::isfinite(total)) return fail("predictive simulation overflowed");
        std::copy(state_.begin(), state_.end(), out.states.begin() + static_cast<std::ptrdiff_t>(at * d));
        out.means[at] = mu;
        out.observations[at] = y;
        out.cumulative_observations[at] = total;
    }
    return {};
}

Expected<StructuralPaths> StructuralPosterior::forecast(std::uint64_t steps, Design design, std::uint64_t seed) const {
    if (auto ok = validate(); !ok) return std::unexpected(std::move(ok.error()));
    if (steps == 0 || std::ranges::any_of(chains, [](const auto& chain) { return chain.empty(); }))
        return fail("steps and posterior chains must be nonempty");
    const std::uint64_t d = config.dimension();
    const std::uint64_t count = config.components.size();
    const std::uint64_t draws = chains.front().size();
    // Per path step the output holds d states, one contribution per component, and 3 scalars
    // (mean, observation, cumulative observation).
    if (auto ok = check_size("structural forecast", {chains.size(), draws, steps, d + count + 3}); !ok)
        return std::unexpected(std::move(ok.error()));
    // The design must supply one row per forecast step for the regression components.
    const auto rows = config.observation_rows(steps, design);
    if (!rows) return std::unexpected(std::move(rows.error()));
    auto model = config.template_model();
    if (!model) return std::unexpected(std::move(model.error()));

    std::vector<double> flat_rows;
    flat_rows.reserve(static_cast<std::size_t>(steps * d));
    const stop::Flag* flag = stop::current();
    for (const auto& row : *rows) {
        if (stop::requested(flag)) return std::unexpected(StateSpaceError::stopped());
        flat_rows.insert(flat_rows.end(), row.begin(), row.end());
    }
    StructuralPaths out = sized_paths(chains.size(), draws, steps, d, count);
    std::vector<DrawSimulator> simulators;
    simulators.reserve(chains.size());
    // Every chain gets its own simulator and model copy; they all read the one flattened row
    // buffer.
    for (std::size_t c = 0; c < chains.size(); ++c) simulators.emplace_back(config, *model, flat_rows, steps);

    struct Written {};
    auto done = forecast_common::simulate_draws(
        chains, seed, forecast_tag,
        [&](std::uint64_t c, std::uint64_t position, const StructuralDraw& draw,
            random::ChaCha8& gen) -> Expected<Written> {
            // Slot c·draws + position matches the layout of `sized_paths`, so parallel chains
            // write disjoint ranges of `out`.
            if (auto ok = simulators[c].simulate(draw, gen, out, static_cast<std::size_t>(c * draws + position)); !ok)
                return std::unexpected(std::move(ok.error()));
            return Written{};
        });
    if (!done) return std::unexpected(std::move(done.error()));
    return out;
}

Expected<StructuralPaths> StructuralConfig::prior_predict(std::uint64_t steps, Design design, std::uint64_t draws,
                                                          std::uint64_t seed) const {
    if (auto ok = validate(); !ok) return std::unexpected(std::move(ok.error()));
    // Zero draws or steps would produce empty output, so both are refused before any size check.
    if (draws == 0 || steps == 0) return fail("draws and steps must be positive");
    const std::uint64_t d = dimension();
    // Sized for the prior draws themselves, before the paths they feed.
    if (auto ok = check_size("structural prior draws", {3, draws, d}); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = check_size("structural prior predictive", {draws, steps, components.size() + d + 3}); !ok)
        return std::unexpected(std::move(ok.error()));
    const auto model = template_model();
    if (!model) return std::unexpected(std::move(model.error()));

    // This one derived seed drives both the prior draws here and the forecast below.
    const std::uint64_t s = seeding::stream_seed(seed, prior_tag);
    random::ChaCha8 gen(s);
    const auto priors = this->priors();
    std::vector<StructuralDraw> prior_draws;
    prior_draws.reserve(static_cast<std::size_t>(draws));
    const stop::Flag* flag = stop::current();
    for (std::uint64_t k = 0; k < draws; ++k) {
        if (stop::requested(flag)) return std::unexpected(StateSpaceError::stopped());
        StructuralDraw draw;
        draw.variances.reserve(static_cast<std::size_t>(d));
        for (const auto& p : priors) {
            // With zero residuals the conjugate conditional keeps a and b unchanged, so this is a
            // draw from the prior itself; fixed values pass through.
            auto v = p.get().sample(0, 0.0, gen);
            if (!v) return std::unexpected(std::move(v.error()));
            draw.variances.push_back(*v);
        }
        auto noise = observation_variance.sample(0, 0.0, gen);
        if (!noise) return std::unexpected(std::move(noise.error()));
        draw.observation_variance = *noise;
        // The initial state drawn from its prior stands in as the terminal state, so the forecast
        // simulates its steps forward from x_0.
        auto initial = state_space::sample_multivariate_normal("initial covariance", model->initial_mean,
                                                               model->initial_covariance, static_cast<std::size_t>(d), gen);
        if (!initial) return std::unexpected(std::move(initial.error()));
        draw.terminal_state = std::move(*initial);
        prior_draws.push_back(std::move(draw));
    }
    // The draws form a single chain with no training rows; the forecast then runs its own
    // validation on this wrapper.
    StructuralPosterior prior{*this, {std::move(prior_draws)}, {}};
    return prior.forecast(steps, design, s);
}

}  // namespace vornak::structural
