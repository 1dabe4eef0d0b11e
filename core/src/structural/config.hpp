// Structural time-series models: named components (level, damped trend, trigonometric
// seasonal, fixed-coefficient autoregression, regression on exogenous columns), each a
// small linear Gaussian block with its own initial-state prior and one variance
// parameter per state coordinate, and their assembly into one state-space model with a
// scalar observation per time. Every error is a state-space error.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/random.hpp"
#include "state_space/error.hpp"
#include "state_space/model.hpp"

namespace vornak {

namespace structural {

using state_space::StateSpaceError;
template <class T>
using Expected = state_space::Expected<T>;

// Exogenous rows of the regression components, one row per time; absent when the model
// has none.
using Design = std::optional<std::span<const std::vector<double>>>;

// The invalid-parameter error carrying `message`.
StateSpaceError invalid(std::string_view message);

// The product of `factors` at most the forecasting limit, each multiplication checked for
// overflow; a refusal carries the size error's text under `label` (static text). Runs
// before anything of that size is allocated.
Expected<void> check_size(std::string_view label, std::initializer_list<std::uint64_t> factors);

// The retained-size check: chains × draws × dimension × multiplier values at most the
// forecasting limit, each multiplication checked for overflow; a refusal carries the
// size error's text under `label` (static text).
Expected<void> allocation(std::string_view label, std::uint64_t chains, std::uint64_t draws,
                          std::uint64_t dimension, std::uint64_t multiplier);

// The variance of one state coordinate's innovation, or of the observation noise.
struct VarianceParameter {
    // No default member initializers: the variant below value-initialises its first
    // case, and an initializer would keep the nested types from being default
    // constructible before the enclosing class is complete.
    struct Fixed {
        double value;  // the known variance
        friend bool operator==(const Fixed&, const Fixed&) = default;
    };
    struct InverseGamma {
        double shape;  // a
        double scale;  // b
        friend bool operator==(const InverseGamma&, const InverseGamma&) = default;
    };
    std::variant<Fixed, InverseGamma> value;

    static VarianceParameter fixed(double v) { return {Fixed{v}}; }
    static VarianceParameter inverse_gamma(double shape, double scale) { return {InverseGamma{shape, scale}}; }

    bool is_fixed() const { return std::holds_alternative<Fixed>(value); }
    // The fixed value, or the prior mode b / (a + 1): the variance wherever one number
    // stands in without sampling.
    double point_value() const;
    // A fixed value finite and ≥ 0, or a shape and scale finite and > 0.
    Expected<void> validate() const;
    // The conjugate draw given `count` residuals whose squares sum to `sum_of_squares`:
    // the fixed value without touching `gen`, else 1 / g with g from the inverse-gamma
    // conditional of a + count/2 and b + sum_of_squares/2. (Defined with the fit.)
    Expected<double> sample(std::uint64_t count, double sum_of_squares, random::ChaCha8& gen) const;

    friend bool operator==(const VarianceParameter&, const VarianceParameter&) = default;
};

// One named block of the state. Matrices are row-major.
struct Component {
    std::string name;                             // unique and nonempty within a configuration
    std::vector<double> transition;               // d × d: row i gives state i at the next time
    std::vector<double> observation;              // d: contribution to the observation row (zeros for regression)
    std::vector<double> initial_mean;             // d; its length is the block's dimension d
    std::vector<double> initial_covariance;       // d × d
    std::vector<VarianceParameter> innovations;   // d: the variance of each coordinate's innovation
    bool regression = false;                      // its observation row comes from the design

    std::uint64_t dimension() const { return initial_mean.size(); }

    // The random walk.
    static Component level(std::string name, VarianceParameter innovation, double initial_mean,
                           double initial_variance);
    // Level and slope: the level moves by δ·slope and the slope decays by δ, δ in (0, 1].
    static Expected<Component> trend(std::string name, VarianceParameter level_innovation,
                                     VarianceParameter slope_innovation, std::vector<double> initial_mean,
                                     std::vector<double> initial_covariance, double damping);
    // h rotation pairs at the frequencies 2π·j / period, j = 1 … h, observed through
    // their first coordinate.
    static Expected<Component> seasonal(std::string name, double period, std::uint64_t harmonics,
                                        VarianceParameter innovation, double initial_variance);
    // A stationary AR(p) with fixed coefficients φ1 … φp in companion form; only the
    // first coordinate has an innovation.
    static Expected<Component> ar(std::string name, std::vector<double> coefficients, VarianceParameter innovation,
                                  std::vector<double> initial_mean, std::vector<double> initial_covariance);
    // k coefficients on design columns; a static coefficient has innovation Fixed 0.
    static Component regression_component(std::string name, std::vector<double> initial_mean,
                                          std::vector<double> initial_covariance,
                                          std::vector<VarianceParameter> innovations);

    friend bool operator==(const Component&, const Component&) = default;
};

struct StructuralPaths;

// A whole model: components in state order, the observation noise, and its family.
struct StructuralConfig {
    std::vector<Component> components;
    VarianceParameter observation_variance;
    std::optional<double> student_df;  // absent: Gaussian noise; present: Student-t with ν degrees of freedom

    // The first inconsistency: components, sizes, variance parameters, noise.
    Expected<void> validate() const;
    // D, the total state dimension.
    std::uint64_t dimension() const;
    // The innovation parameters of every state coordinate, in state order.
    std::vector<std::reference_wrapper<const VarianceParameter>> priors() const;
    // "{component}.innovation[{i}]" per state coordinate, in state order.
    std::vector<std::string> variance_names() const;
    // The number of regression columns the design must supply.
    std::uint64_t regression_width() const;
    // The assembled model with the process variances on the diagonal of Q.
    Expected<state_space::LinearGaussianStateSpace> build(std::span<const double> variances,
                                                          double observation_variance) const;
    // `build` with the point values of every variance parameter.
    Expected<state_space::LinearGaussianStateSpace> template_model() const;
    // One observation row of D entries per time: the components' own rows, with each
    // regression component's entries taken from the next columns of the design row.
    Expected<std::vector<std::vector<double>>> observation_rows(std::uint64_t time_count, Design design) const;

    // Paths of `draws` prior draws (variances and initial states from the priors),
    // simulated `steps` steps ahead as one chain, seeded by stream_seed(seed, "PRIOR_ST").
    // (Defined with the forecasts.)
    Expected<StructuralPaths> prior_predict(std::uint64_t steps, Design design, std::uint64_t draws,
                                            std::uint64_t seed) const;

    // The model document and its reader. (Defined with the JSON artifacts.)
    Expected<std::string> to_json() const;
    static Expected<StructuralConfig> from_json(std::string_view text);

    friend bool operator==(const StructuralConfig&, const StructuralConfig&) = default;
};

}  // namespace structural

using structural::Component;
using structural::StructuralConfig;

}  // namespace vornak
