// Messages of the forecasting error and the variance-prior checks.
#include "bayesian_forecast.hpp"

#include <fmt/format.h>

namespace vornak {

// Prefixes the text with a phrase for its kind, so an InvalidObservations error with text "x"
// reads "invalid observations: x".
std::string BayesianForecastError::message() const {
    switch (kind) {
        case Kind::InvalidConfiguration: return "invalid configuration: " + text;
        case Kind::InvalidObservations: return "invalid observations: " + text;
        case Kind::NumericalFailure: return "numerical failure: " + text;
    }
    // Reached only by a kind value outside the three enumerators, such as one cast from an
    // unchecked integer; the bare text is returned.
    return text;
}

namespace bayesian_forecast {

// Shape is checked before scale, so when both are bad only the shape is reported.
std::expected<void, BayesianForecastError> check_variance_prior(std::string_view label, double shape, double scale) {
    if (!finite_positive(shape))
        return std::unexpected(BayesianForecastError::invalid_configuration(
            fmt::format("{} shape must be finite and strictly positive", label)));
    if (!finite_positive(scale))
        return std::unexpected(BayesianForecastError::invalid_configuration(
            fmt::format("{} scale must be finite and strictly positive", label)));
    return {};
}

// Errors carry the label "inverse-gamma", as in "inverse-gamma scale must be finite and strictly
// positive".
std::expected<InverseGammaPrior, BayesianForecastError> InverseGammaPrior::create(double shape, double scale) {
    if (auto checked = check_variance_prior("inverse-gamma", shape, scale); !checked)
        return std::unexpected(std::move(checked.error()));
    return InverseGammaPrior(shape, scale);
}

}  // namespace bayesian_forecast

}  // namespace vornak
