// Checks of the dynamic GLM's configuration, design and training panel, in the order
// their messages are reported, and the layout of the whitened vector.
#include "dynamic_glm/config.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "base/numerics.hpp"
#include "base/size_limit.hpp"
#include "graph/count_sampling.hpp"

namespace vornak {

namespace {

using E = BayesianForecastError;

// Wraps the message as an invalid-configuration error, ready to return from any function whose
// error type is BayesianForecastError.
std::unexpected<E> invalid(std::string text) { return std::unexpected(E::invalid_configuration(std::move(text))); }

// std::isfinite already rejects NaN and both infinities, so only the sign test is left to decide.
bool finite_positive(double x) { return std::isfinite(x) && x > 0.0; }
// -0.0 passes: it compares equal to 0.
bool finite_nonnegative(double x) { return std::isfinite(x) && x >= 0.0; }

// The product is formed with overflow checking, and an empty result fails the shape rather than
// wrapping to a small size that could match by accident.
bool holds(std::span<const double> values, std::initializer_list<std::uint64_t> shape) {
    const auto n = checked_product(std::span<const std::uint64_t>(shape.begin(), shape.size()));
    return n && *n == values.size();
}

}  // namespace

std::expected<void, BayesianForecastError> DynamicGlmConfig::validate() const {
    const std::pair<const char*, double> positive[] = {
        {"coefficient_sd", coefficient_sd}, {"observation_sd", observation_sd}, {"dispersion", dispersion}};
    // Names are tried in array order and the first failure is reported, so coefficient_sd = 0
    // together with dispersion = -1 reports only coefficient_sd.
    for (const auto& [name, value] : positive)
        if (!finite_positive(value)) return invalid(fmt::format("{} must be finite and positive", name));
    const std::pair<const char*, double> nonnegative[] = {
        {"group_sd", group_sd}, {"process_sd", process_sd}, {"shared_process_sd", shared_process_sd}};
    for (const auto& [name, value] : nonnegative)
        if (!finite_nonnegative(value)) return invalid(fmt::format("{} must be finite and nonnegative", name));
    // warmup is not checked here: zero warmup is allowed and retention starts at the first
    // iteration.
    if (!std::isfinite(initial_mean) || !std::isfinite(occurrence_initial_mean) || chains == 0 || draws == 0 ||
        thin == 0)
        return invalid("finite initial means and positive chains/draws/thin required");
    // iterations() computes the same sum without checks, so this rejects any configuration whose
    // draws * thin + warmup exceeds 2^64 - 1; for example, draws = 2^63 with thin = 2 overflows
    // the product.
    std::uint64_t kept = 0, total = 0;
    if (__builtin_mul_overflow(draws, thin, &kept) || __builtin_add_overflow(kept, warmup, &total))
        return invalid("iteration count overflow");
    return {};
}

namespace dynamic_glm {

bool is_supported_count(double v) { return numerics::is_count(v) && v <= count_sampling::kMaxExactCount; }

bool Panel::shaped() const { return holds(values, {groups, time_count}); }
bool FeaturePanel::shaped() const { return holds(values, {groups, time_count, features}); }

// Only the pass or fail result is kept; the element count the limit check returns is discarded.
std::expected<void, BayesianForecastError> allocation(std::initializer_list<std::uint64_t> sizes) {
    if (auto n = AllocationLimitError::check("dynamic GLM", sizes); !n) return std::unexpected(n.error().to_forecast_error());
    return {};
}

std::expected<void, BayesianForecastError> validate_design(const std::optional<FeaturePanel>& exog,
                                                           const std::optional<Panel>& exposure, std::size_t groups,
                                                           std::size_t time_count, std::size_t features,
                                                           Family family) {
    // The reverse is accepted: exog given with features == 0 passes, provided its own shape
    // matches.
    if (!exog && features > 0) return invalid("future exog required for every fitted feature");
    if (exog) {
        // The panel's stated dimensions must equal the model's, and its span must hold exactly
        // that many values; a matching span with mislabelled dimensions still fails.
        const bool shape = exog->groups == groups && exog->time_count == time_count && exog->features == features &&
                           exog->shaped();
        if (!shape || !numerics::all_finite(exog->values))
            return invalid("exog must have shape [group,time,feature] with finite values");
    }
    // Without exposure, the family does not matter to the design check.
    if (!exposure) return {};
    // The family is checked before the exposure's shape, so a Gaussian fit with badly shaped
    // exposure reports the family message.
    if (!is_count_family(family)) return invalid("exposure is supported only for count families");
    const bool shape = exposure->groups == groups && exposure->time_count == time_count && exposure->shaped();
    if (!shape || !std::ranges::all_of(exposure->values, finite_nonnegative))
        return invalid("exposure must have shape [group,time] with finite nonnegative values");
    return {};
}

std::size_t feature_count(const std::optional<FeaturePanel>& exog) {
    // A panel with zero groups or zero times yields 0 features whatever its features field holds,
    // so validate_design then compares against 0.
    return exog && exog->groups > 0 && exog->time_count > 0 ? exog->features : 0;
}

std::expected<TrainingPanel, BayesianForecastError> check_training_panel(Panel y,
                                                                         const std::optional<FeaturePanel>& exog,
                                                                         const std::optional<Panel>& exposure,
                                                                         Family family) {
    // A span of the wrong length is rejected here, before any at() call indexes into it.
    if (y.groups == 0 || y.time_count == 0 || !y.shaped())
        return invalid("y must be a nonempty rectangular group-by-time panel");
    // The design is checked against y's own dimensions, so exog and exposure must match y cell for
    // cell.
    TrainingPanel panel{y.groups, y.time_count, feature_count(exog), 0};
    if (auto design = validate_design(exog, exposure, panel.groups, panel.time_count, panel.features, family); !design)
        return std::unexpected(std::move(design.error()));

    auto supported = [family](double v) {
        switch (family) {
            case Family::Gaussian: return std::isfinite(v);
            // NaN has already been skipped by the caller; !(v < 0.0) admits -0.0 as well as 0.
            case Family::HurdleLogNormal: return !std::isinf(v) && !(v < 0.0);
            case Family::Poisson:
            case Family::NegativeBinomial: return is_supported_count(v);
        }
        // Reached only for a Family value outside the four named codes, which then counts as
        // unsupported.
        return false;
    };
    for (std::size_t g = 0; g < y.groups; ++g)
        for (std::size_t t = 0; t < y.time_count; ++t) {
            const double v = y.at(g, t);
            // A missing cell skips both the support check and the exposure rule, so NaN at zero
            // exposure is accepted and is not counted as observed.
            if (std::isnan(v)) continue;
            if (!supported(v))
                return invalid(
                    "observations must be supported finite values or NaN; counts must be exact nonnegative "
                    "integers below 2^53");
            // -0.0 compares equal to 0.0, so both zeros are allowed at zero exposure, while y = 3
            // at exposure 0 is rejected.
            if (exposure && v != 0.0 && exposure->at(g, t) == 0.0)
                return invalid("positive counts are impossible at zero exposure");
            ++panel.observed_count;
        }
    return panel;
}

// ---------------------------------------------------------------- layout

std::expected<Layout, BayesianForecastError> Layout::checked(std::uint64_t groups, std::uint64_t time_count,
                                                             std::uint64_t coefficient_count,
                                                             std::uint64_t component_count) {
    std::uint64_t width = 0, rows = 0, segment = 0, dimension = 0;
    // The sizes are built in the order width = T + K, rows = G + 1, segment, dimension. For G = 2,
    // T = 10, K = 3, C = 2 that is 13, 3, 39 and 78. The final comparison matters only where
    // size_t is narrower than 64 bits.
    if (__builtin_add_overflow(time_count, coefficient_count, &width) || __builtin_add_overflow(groups, 1, &rows) ||
        __builtin_mul_overflow(width, rows, &segment) || __builtin_mul_overflow(segment, component_count, &dimension) ||
        dimension > std::numeric_limits<std::size_t>::max())
        return invalid("latent layout dimension overflow");
    // The constructor recomputes the segment in size_t; it cannot wrap, because the larger
    // dimension has already been shown to fit.
    return Layout(groups, time_count, coefficient_count, component_count);
}

std::vector<Block> Layout::blocks() const {
    std::vector<Block> out;
    // The reserve is exactly the number of blocks pushed: two fixed blocks plus 2G group blocks
    // for each component.
    out.reserve(2 * (groups_ + 1) * component_count_);
    const std::size_t k = coefficient_count_, t = time_count_;
    for (std::size_t c = 0; c < component_count_; ++c) {
        // Blocks are pushed in z's storage order, so they tile z without gaps. With G = 2, K = 3,
        // T = 10, component 0 gives [0,3), [3,6), [6,9), [9,19), [19,29) and [29,39).
        out.push_back({std::nullopt, population(c), population(c) + k, c});
        for (std::size_t g = 0; g < groups_; ++g)
            out.push_back({g, group_coefficients(c, g), group_coefficients(c, g) + k, c});
        out.push_back({std::nullopt, shared_states(c), shared_states(c) + t, c});
        for (std::size_t g = 0; g < groups_; ++g) out.push_back({g, group_states(c, g), group_states(c, g) + t, c});
    }
    return out;
}

DynamicGlmDraw Layout::decode(std::span<const double> z, const DynamicGlmConfig& config) const {
    const std::size_t C = component_count_, G = groups_, K = coefficient_count_, T = time_count_;
    DynamicGlmDraw draw;
    draw.population_coefficients.assign(C, std::vector<double>(K));
    draw.coefficients.assign(C, std::vector<std::vector<double>>(G, std::vector<double>(K)));
    draw.states.assign(C, std::vector<std::vector<double>>(G, std::vector<double>(T)));
    for (std::size_t c = 0; c < C; ++c) {
        auto& population = draw.population_coefficients[c];
        const double* p = z.data() + this->population(c);
        for (std::size_t k = 0; k < K; ++k) population[k] = config.coefficient_sd * p[k];
        // The intercept's prior mean is added only after scaling, so coefficient_sd scales the
        // deviation and not the mean; this needs K >= 1.
        population[0] += intercept_mean(config, c);
        const double* shared = z.data() + shared_states(c);
        for (std::size_t g = 0; g < G; ++g) {
            const double* b = z.data() + group_coefficients(c, g);
            auto& coefficients = draw.coefficients[c][g];
            // Each group is centred on the population coefficients, which already include the
            // intercept mean. With group_sd = 0 every group equals the population exactly.
            for (std::size_t k = 0; k < K; ++k) coefficients[k] = population[k] + config.group_sd * b[k];
            const double* w = z.data() + group_states(c, g);
            auto& path = draw.states[c][g];
            double state = 0.0;
            for (std::size_t s = 0; s < T; ++s) {
                // The state path is a running sum of increments, and the shared increment is the
                // same for every group at step s. For example, shared_process_sd = 0.5, process_sd
                // = 0.1, shared = [1, 2] and w = [1, -1] give a path of 0.6, then 1.5.
                state += config.shared_process_sd * shared[s] + config.process_sd * w[s];
                path[s] = state;
            }
        }
    }
    return draw;
}

}  // namespace dynamic_glm

}  // namespace vornak
