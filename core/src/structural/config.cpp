// Components, their validation and their assembly into one state-space model.
#include "structural/config.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/numerics.hpp"
#include "base/stop.hpp"
#include "forecast/common.hpp"

namespace vornak::structural {

namespace {

using state_space::LinearGaussianStateSpace;

constexpr std::string_view kVarianceMessage =
    "variance requires a finite nonnegative fixed value or positive inverse-gamma shape and scale";

std::unexpected<StateSpaceError> fail(std::string_view message) { return std::unexpected(invalid(message)); }

// d × d zeros with `diagonal` on the diagonal.
std::vector<double> diagonal_matrix(std::size_t d, double diagonal) {
    std::vector<double> m(d * d, 0.0);
    for (std::size_t i = 0; i < d; ++i) m[i * d + i] = diagonal;
    return m;
}

// The step-down (reverse Levinson) test: the coefficients define a stationary process
// exactly when every partial autocorrelation it peels off lies strictly inside (-1, 1).
bool stationary(std::vector<double> a) {
    std::vector<double> previous(a.size());
    // Each pass reads the last coefficient of the order-m polynomial as its partial
    // autocorrelation, then lowers the order by one. Example: {1.2, -0.5} gives x = -0.5, then
    // a[0] = (1.2 - 0.5·1.2)/0.75 = 0.8, then x = 0.8, so the process is stationary.
    for (std::size_t m = a.size(); m > 0; --m) {
        const double x = a[m - 1];
        // Written as a negated comparison so that a NaN coefficient also fails.
        if (!(std::fabs(x) < 1.0)) return false;
        const double denominator = 1.0 - x * x;
        // The update reads a[m-2-i] while writing a[i], so the old coefficients are copied first;
        // updating in place would read values already overwritten.
        std::copy(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(m - 1), previous.begin());
        for (std::size_t i = 0; i + 1 < m; ++i) a[i] = (previous[i] + x * previous[m - 2 - i]) / denominator;
    }
    return true;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    // An overflowing sum reports the largest value instead of wrapping round to a small one, so a
    // later size check sees it as too large rather than as a small, valid dimension.
    return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

}  // namespace

StateSpaceError invalid(std::string_view message) {
    // Every parameter failure in this file is reported under the InvalidParameter kind.
    return StateSpaceError{StateSpaceError::Kind::InvalidParameter, std::string(message)};
}

Expected<void> check_size(std::string_view label, std::initializer_list<std::uint64_t> factors) {
    // An allocation limit error is converted into the state-space error type, so callers handle a
    // single error type.
    if (auto ok = AllocationLimitError::check(label, factors); !ok)
        return std::unexpected(StateSpaceError::from(ok.error()));
    return {};
}

Expected<void> allocation(std::string_view label, std::uint64_t chains, std::uint64_t draws, std::uint64_t dimension,
                          std::uint64_t multiplier) {
    return check_size(label, {chains, draws, dimension, multiplier});
}

// ---------------------------------------------------------------- variance parameters

double VarianceParameter::point_value() const {
    // A fixed variance is returned as is. An inverse-gamma prior gives its mode, scale/(shape+1);
    // for example, shape 2 and scale 3 give 1.0.
    if (const auto* f = std::get_if<Fixed>(&value)) return f->value;
    const auto& g = std::get<InverseGamma>(value);
    return g.scale / (g.shape + 1.0);
}

Expected<void> VarianceParameter::validate() const {
    // A fixed variance may be zero but must be finite and not negative; an inverse-gamma prior
    // needs finite, strictly positive shape and scale.
    const bool ok = std::visit(
        [](const auto& p) {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, Fixed>)
                return std::isfinite(p.value) && p.value >= 0.0;
            else
                return bayesian_forecast::finite_positive(p.shape) && bayesian_forecast::finite_positive(p.scale);
        },
        value);
    if (!ok) return fail(kVarianceMessage);
    return {};
}

// ---------------------------------------------------------------- builders

Component Component::level(std::string name, VarianceParameter innovation, double initial_mean,
                           double initial_variance) {
    // A scalar random walk: the transition and observation are both 1, and it is not a regression
    // component.
    return Component{std::move(name), {1.0}, {1.0}, {initial_mean}, {initial_variance}, {innovation}, false};
}

Expected<Component> Component::trend(std::string name, VarianceParameter level_innovation,
                                     VarianceParameter slope_innovation, std::vector<double> initial_mean,
                                     std::vector<double> initial_covariance, double damping) {
    // The negated form rejects NaN as well; a damping of 1 keeps the slope undamped.
    if (!(std::isfinite(damping) && damping > 0.0 && damping <= 1.0)) return fail("trend damping must lie in (0,1]");
    // Row-major 2×2 transition: the next level is level + damping·slope, and the next slope is
    // damping·slope. The observation reads only the level. The sizes of the initial moments are
    // not checked here.
    return Component{std::move(name),
                     {1.0, damping, 0.0, damping},
                     {1.0, 0.0},
                     std::move(initial_mean),
                     std::move(initial_covariance),
                     {level_innovation, slope_innovation},
                     false};
}

Expected<Component> Component::seasonal(std::string name, double period, std::uint64_t harmonics,
                                        VarianceParameter innovation, double initial_variance) {
    // Because harmonics < period/2, every frequency 2πj/period stays below π. The isfinite test
    // also rejects an infinite or NaN period.
    if (!(std::isfinite(period) && harmonics >= 1 && 2.0 * static_cast<double>(harmonics) < period))
        return fail("seasonality requires finite period > 2*harmonics > 0");
    std::uint64_t squared = 0;
    // At 2^63 or more, 2·harmonics would wrap, so those counts are refused before the square of
    // the dimension is checked for overflow.
    if (harmonics >= (std::uint64_t{1} << 63) || __builtin_mul_overflow(2 * harmonics, 2 * harmonics, &squared))
        return fail("too many harmonics");
    if (auto ok = check_size("seasonal component", {3, 2 * harmonics, 2 * harmonics}); !ok)
        return std::unexpected(std::move(ok.error()));

    // Each harmonic takes two coordinates, so the dimension is twice the number of harmonics.
    const std::size_t d = static_cast<std::size_t>(2 * harmonics);
    std::vector<double> transition(d * d, 0.0);
    std::vector<double> observation(d, 0.0);
    for (std::size_t j = 1; j <= harmonics; ++j) {
        const double lambda = 6.283185307179586 * static_cast<double>(j) / period;
        const double c = std::cos(lambda);
        const double s = std::sin(lambda);
        // Harmonic j occupies the 2×2 block at row and column 2(j-1).
        const std::size_t r = 2 * (j - 1);
        // The block is a rotation by λ, [c s; -s c]. For period 12 and j = 1, λ = π/6, so c ≈
        // 0.866 and s = 0.5.
        transition[r * d + r] = c;
        transition[r * d + r + 1] = s;
        transition[(r + 1) * d + r] = -s;
        transition[(r + 1) * d + r + 1] = c;
        // Only the first coordinate of each pair is observed; the second carries the rotation.
        observation[r] = 1.0;
    }
    // The mean starts at zero, the covariance is diagonal with the given variance, and every
    // coordinate shares the same innovation variance.
    return Component{std::move(name),
                     std::move(transition),
                     std::move(observation),
                     std::vector<double>(d, 0.0),
                     diagonal_matrix(d, initial_variance),
                     std::vector<VarianceParameter>(d, innovation),
                     false};
}

Expected<Component> Component::ar(std::string name, std::vector<double> coefficients, VarianceParameter innovation,
                                  std::vector<double> initial_mean, std::vector<double> initial_covariance) {
    if (coefficients.empty() || !numerics::all_finite(coefficients))
        return fail("AR coefficients must be finite and nonempty");
    const std::uint64_t p = coefficients.size();
    // The size is checked before the stationarity test, because that test allocates a vector of p
    // values.
    if (auto ok = check_size("AR component", {3, p, p}); !ok) return std::unexpected(std::move(ok.error()));
    if (!stationary(coefficients)) return fail("AR coefficients must define a stable process");

    const std::size_t d = static_cast<std::size_t>(p);
    std::vector<double> transition(d * d, 0.0);
    // Companion form: the first row holds the coefficients and the subdiagonal holds ones. With p
    // = 2 this gives [φ1 φ2; 1 0].
    std::copy(coefficients.begin(), coefficients.end(), transition.begin());
    for (std::size_t i = 1; i < d; ++i) transition[i * d + i - 1] = 1.0;
    std::vector<double> observation(d, 0.0);
    observation[0] = 1.0;
    // Only the first coordinate receives noise; the shifted lags get a fixed zero variance.
    std::vector<VarianceParameter> innovations(d, VarianceParameter::fixed(0.0));
    innovations[0] = innovation;
    return Component{std::move(name),         std::move(transition),         std::move(observation),
                     std::move(initial_mean), std::move(initial_covariance), std::move(innovations),
                     false};
}

Component Component::regression_component(std::string name, std::vector<double> initial_mean,
                                          std::vector<double> initial_covariance,
                                          std::vector<VarianceParameter> innovations) {
    // The dimension is taken from the size of the initial mean. The identity transition keeps the
    // coefficients constant apart from their innovations. The zero observation row is replaced by
    // design values in observation_rows.
    const std::size_t k = initial_mean.size();
    return Component{std::move(name),
                     diagonal_matrix(k, 1.0),
                     std::vector<double>(k, 0.0),
                     std::move(initial_mean),
                     std::move(initial_covariance),
                     std::move(innovations),
                     true};
}

// ---------------------------------------------------------------- configuration

Expected<void> StructuralConfig::validate() const {
    if (components.empty()) return fail("at least one component is required");
    for (std::size_t k = 0; k < components.size(); ++k) {
        const Component& c = components[k];
        const std::uint64_t d = c.dimension();
        // Each name is compared only with the components before it, so any repeat is found once
        // its second occurrence is reached.
        const bool repeated = std::any_of(components.begin(), components.begin() + static_cast<std::ptrdiff_t>(k),
                                          [&](const Component& earlier) { return earlier.name == c.name; });
        if (c.name.empty() || repeated || d == 0 || c.innovations.size() != d)
            return fail("components require unique nonempty names, positive dimensions and one variance per coordinate");
        if (auto ok = check_size("structural component", {4, d, d}); !ok) return ok;
        for (const auto& innovation : c.innovations)
            if (auto ok = innovation.validate(); !ok) return ok;
        // A diagonal Q built from the point values lets try_new check each component's matrices on
        // their own, before they are assembled.
        std::vector<double> q(static_cast<std::size_t>(d * d), 0.0);
        for (std::size_t i = 0; i < d; ++i) q[i * d + i] = c.innovations[i].point_value();
        if (auto model = LinearGaussianStateSpace::try_new(d, c.transition, c.observation, std::move(q), c.initial_mean,
                                                           c.initial_covariance, 1.0);
            !model)
            return std::unexpected(std::move(model.error()));
    }
    // The sum saturates, so a total too large for the type fails this size check instead of
    // passing as a small value.
    const std::uint64_t total = dimension();
    if (auto ok = check_size("structural state", {4, total, total}); !ok) return ok;
    if (auto ok = observation_variance.validate(); !ok) return ok;
    // A fixed variance of zero passes validate() but is refused here, because the observation
    // noise must be strictly positive.
    if (!(observation_variance.point_value() > 0.0)) return fail("observation variance must be positive");
    // Only checked when present; the value must be finite and greater than one.
    if (student_df && !(std::isfinite(*student_df) && *student_df > 1.0))
        return fail("Student-t degrees of freedom must be finite and greater than one for conditional mean forecasts");
    return {};
}

std::uint64_t StructuralConfig::dimension() const {
    std::uint64_t total = 0;
    for (const auto& c : components) total = saturating_add(total, c.dimension());
    return total;
}

std::uint64_t StructuralConfig::regression_width() const {
    std::uint64_t total = 0;
    for (const auto& c : components)
        if (c.regression) total = saturating_add(total, c.dimension());
    return total;
}

std::vector<std::reference_wrapper<const VarianceParameter>> StructuralConfig::priors() const {
    // These are references into the components, in state order; they are valid only while this
    // configuration lives and its components are unchanged.
    std::vector<std::reference_wrapper<const VarianceParameter>> out;
    for (const auto& c : components)
        for (const auto& v : c.innovations) out.emplace_back(v);
    return out;
}

std::vector<std::string> StructuralConfig::variance_names() const {
    std::vector<std::string> names;
    for (const auto& c : components)
        for (std::size_t i = 0; i < c.dimension(); ++i) names.push_back(fmt::format("{}.innovation[{}]", c.name, i));
    return names;
}

Expected<state_space::LinearGaussianStateSpace> StructuralConfig::build(std::span<const double> variances,
                                                                        double observation_variance_value) const {
    // Validation runs again on every build, so a configuration that has since become invalid is
    // refused before any matrix is filled.
    if (auto ok = validate(); !ok) return std::unexpected(std::move(ok.error()));
    const std::size_t n = static_cast<std::size_t>(dimension());
    // One variance per state coordinate, in component order.
    if (variances.size() != n) return fail("innovation variance dimension mismatch");
    std::vector<double> transition(n * n, 0.0);
    std::vector<double> initial_covariance(n * n, 0.0);
    std::vector<double> process_covariance(n * n, 0.0);
    std::vector<double> observation;
    std::vector<double> initial_mean;
    observation.reserve(n);
    initial_mean.reserve(n);
    std::size_t offset = 0;
    for (const auto& c : components) {
        const std::size_t d = static_cast<std::size_t>(c.dimension());
        for (std::size_t i = 0; i < d; ++i)
            for (std::size_t j = 0; j < d; ++j) {
                // Each component is placed as a diagonal block at its offset. The zeros outside
                // the blocks leave the components evolving independently and starting
                // uncorrelated.
                transition[(offset + i) * n + offset + j] = c.transition[i * d + j];
                initial_covariance[(offset + i) * n + offset + j] = c.initial_covariance[i * d + j];
            }
        // Regression components contribute their zero rows here; the design values enter only
        // through observation_rows.
        observation.insert(observation.end(), c.observation.begin(), c.observation.end());
        initial_mean.insert(initial_mean.end(), c.initial_mean.begin(), c.initial_mean.end());
        offset += d;
    }
    // Q is diagonal, with the given variances in component order.
    for (std::size_t i = 0; i < n; ++i) process_covariance[i * n + i] = variances[i];
    return LinearGaussianStateSpace::try_new(n, std::move(transition), std::move(observation),
                                             std::move(process_covariance), std::move(initial_mean),
                                             std::move(initial_covariance), observation_variance_value);
}

Expected<state_space::LinearGaussianStateSpace> StructuralConfig::template_model() const {
    std::vector<double> variances;
    // The point values follow the same order as the variance names, so the template is the model
    // built at every prior's point value.
    for (const auto& c : components)
        for (const auto& v : c.innovations) variances.push_back(v.point_value());
    return build(variances, observation_variance.point_value());
}

Expected<std::vector<std::vector<double>>> StructuralConfig::observation_rows(std::uint64_t time_count,
                                                                               Design design) const {
    const std::uint64_t width = regression_width();
    // Without a design, no component may be a regression component. With one, there must be
    // exactly one finite row per time, each exactly as wide as the total regression width.
    const auto valid_design = [&] {
        if (!design) return width == 0;
        if (design->size() != time_count) return false;
        return std::ranges::all_of(*design, [&](const std::vector<double>& row) {
            return row.size() == width && numerics::all_finite(row);
        });
    };
    if (!valid_design()) return fail("design must have one finite row per time and match total regression features");
    const std::size_t n = static_cast<std::size_t>(dimension());
    std::vector<std::vector<double>> rows(static_cast<std::size_t>(time_count));
    // A forecast far ahead makes many rows (60,000 of 300 coordinates take a tenth of a
    // second, several times that on a loaded machine): a run reads its flag between them.
    const stop::Flag* flag = stop::current();
    for (std::size_t t = 0; t < rows.size(); ++t) {
        // A stop request abandons the rows already built and returns a stopped error.
        if (stop::requested(flag)) return std::unexpected(StateSpaceError::stopped());
        auto& row = rows[t];
        row.reserve(n);
        std::size_t column = 0;
        for (const auto& c : components) {
            // Non-regression components repeat their fixed observation row at every time.
            if (!c.regression) {
                row.insert(row.end(), c.observation.begin(), c.observation.end());
                continue;
            }
            // Regression components take consecutive slices of the design row in component order.
            // With widths 2 and 3, the first takes columns 0 to 1 and the second columns 2 to 4.
            const auto& source = (*design)[t];
            const std::size_t k = static_cast<std::size_t>(c.dimension());
            row.insert(row.end(), source.begin() + static_cast<std::ptrdiff_t>(column),
                       source.begin() + static_cast<std::ptrdiff_t>(column + k));
            column += k;
        }
    }
    return rows;
}

}  // namespace vornak::structural
