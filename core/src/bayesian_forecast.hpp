// Vocabulary of the conjugate forecasting models: their error with its three kinds,
// the inverse-gamma variance prior and the record of one forecast quantile.
#pragma once

#include <cstdint>
#include <limits>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vornak {

// The error of the conjugate forecasting models. The kind numbers are part of the
// Python interface, hence explicit. `message()` is what the user reads.
struct BayesianForecastError {
    enum class Kind : std::uint8_t {
        InvalidConfiguration = 0,  // arguments, configuration and size limits
        InvalidObservations = 1,   // the observed series
        NumericalFailure = 2,      // sampling and simulation
    };
    Kind kind = Kind::InvalidConfiguration;
    std::string text;  // the message without its kind prefix

    static BayesianForecastError invalid_configuration(std::string text) {
        return {Kind::InvalidConfiguration, std::move(text)};
    }
    static BayesianForecastError invalid_observations(std::string text) {
        return {Kind::InvalidObservations, std::move(text)};
    }
    static BayesianForecastError numerical_failure(std::string text) {
        return {Kind::NumericalFailure, std::move(text)};
    }

    // The kind's prefix followed by the text.
    std::string message() const;
    friend bool operator==(const BayesianForecastError&, const BayesianForecastError&) = default;
};

// One requested quantile of a family of forecast paths.
struct ForecastQuantile {
    double probability = 0.0;   // p in [0, 1], as requested
    std::vector<double> values; // the p-quantile at each forecast step
    friend bool operator==(const ForecastQuantile&, const ForecastQuantile&) = default;
};

namespace bayesian_forecast {

// Not NaN, not infinite and above zero: positive subnormals pass, both zeros fail.
constexpr bool finite_positive(double x) { return x > 0.0 && x < std::numeric_limits<double>::infinity(); }

// The shape and scale of a variance prior labelled `label` ("process-variance prior"),
// shape first; a failure is an InvalidConfiguration naming the label.
std::expected<void, BayesianForecastError> check_variance_prior(std::string_view label, double shape, double scale);

// Variance prior with density proportional to x^(-shape-1) exp(-scale / x).
class InverseGammaPrior {
public:
    static std::expected<InverseGammaPrior, BayesianForecastError> create(double shape, double scale);

    double shape() const { return shape_; }
    double scale() const { return scale_; }

private:
    InverseGammaPrior(double shape, double scale) : shape_(shape), scale_(scale) {}
    double shape_;  // a
    double scale_;  // b
};

}  // namespace bayesian_forecast

}  // namespace vornak
