// Per-observation operations of the six likelihood families: the log density of
// one observed value, the mean of an observation and a random draw of one. Fitted
// models use them for pointwise log-likelihoods, expected values and predictive
// draws; the evaluator sums whole observed vectors itself.
#pragma once

#include <cmath>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/random.hpp"
#include "graph/count_sampling.hpp"
#include "graph/graph.hpp"
#include "graph/likelihood_family.hpp"

namespace vornak {

// Why an observation could not be evaluated or drawn; `message()` is the user's text.
struct ObservationError {
    enum class Kind : std::uint8_t {
        InvalidArgument,   // missing or bad dispersion, observation off the support, non-finite input
        NotRepresentable,  // a computed rate, scale, density, mean or draw that is not finite
    };

    ObservationError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    // A failed exact count is an unrepresentable draw with the count's own message.
    ObservationError(CountSamplingError error) : kind_(Kind::NotRepresentable), message_(to_string(error)) {}

    static ObservationError invalid(std::string message) { return {Kind::InvalidArgument, std::move(message)}; }
    static ObservationError not_representable(std::string message) {
        return {Kind::NotRepresentable, std::move(message)};
    }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }

private:
    Kind kind_;
    std::string message_;
};

inline const std::string& to_string(const ObservationError& error) { return error.message(); }

namespace observation {

using Result = std::expected<double, ObservationError>;

// The value, or "missing {name}" (invalid).
Result required(std::string_view name, std::optional<double> value);
// The value when finite and above 0 (subnormals count), else
// "{name} must be finite and positive; got {value}" (invalid).
Result positive(std::string_view name, double value);
// As `positive`, but a failure is of the not-representable kind: for quantities
// the draw computes rather than receives.
Result representable(std::string_view name, double value);

// ln p(y | eta, dispersion); -inf is a valid result (an impossible observation
// under a finite model, or an overflowing Poisson rate).
Result log_density(LikelihoodFamily family, double y, double eta, std::optional<double> dispersion);

// E[y | eta, dispersion]; eta itself is not checked, only the resulting mean.
Result mean(LikelihoodFamily family, double eta, std::optional<double> dispersion);

// One observation drawn from the family; counts and binary values are whole
// numbers held as doubles. Generator outputs are consumed in a fixed order:
// one standard normal (Normal, LogNormal), one 64-bit output (BernoulliLogit),
// one exact Poisson draw (PoissonLog), one standard exponential (ExponentialLog),
// one gamma of shape alpha and scale e^eta / alpha and then, unless it is 0, one
// Poisson draw (NegativeBinomialLog).
template <random::Generator G>
Result sample(LikelihoodFamily family, double eta, std::optional<double> dispersion, G& gen);

namespace detail {
// The dispersion named `name`, required and finite positive (both invalid failures).
Result required_positive(std::string_view name, std::optional<double> value);
ObservationError unrepresentable_draw();

// An exact Poisson count at a computed rate, which must be finite and positive.
template <random::Generator G>
Result poisson_count(double rate, G& gen) {
    const auto checked = representable("Poisson rate", rate);
    if (!checked) return checked;
    const auto count = count_sampling::poisson(gen, *checked);
    if (!count) return std::unexpected(ObservationError(count.error()));
    return *count;
}
}  // namespace detail

// ---------------------------------------------------------------- implementation

template <random::Generator G>
Result sample(LikelihoodFamily family, double eta, std::optional<double> dispersion, G& gen) {
    if (!std::isfinite(eta)) return std::unexpected(ObservationError::invalid("linear predictor must be finite"));
    double y = 0.0;
    switch (family) {
        case LikelihoodFamily::Normal:
        case LikelihoodFamily::LogNormal: {
            const auto sigma = detail::required_positive(family_traits(family).dispersion, dispersion);
            if (!sigma) return sigma;
            y = eta + *sigma * random::standard_normal(gen);
            if (family == LikelihoodFamily::LogNormal) y = std::exp(y);
            break;
        }
        case LikelihoodFamily::BernoulliLogit:
            y = random::uniform01(gen) < logistic(eta) ? 1.0 : 0.0;
            break;
        case LikelihoodFamily::PoissonLog: {
            const auto count = detail::poisson_count(std::exp(eta), gen);
            if (!count) return count;
            y = *count;
            break;
        }
        case LikelihoodFamily::ExponentialLog: {
            const auto rate = representable("Exponential rate", std::exp(eta));
            if (!rate) return rate;
            y = (1.0 / *rate) * random::standard_exponential(gen);
            break;
        }
        case LikelihoodFamily::NegativeBinomialLog: {
            const auto alpha = detail::required_positive(family_traits(family).dispersion, dispersion);
            if (!alpha) return alpha;
            const auto scale = representable("Gamma scale", std::exp(eta) / *alpha);
            if (!scale) return scale;
            // Gamma-Poisson mixture; a gamma draw of exactly 0 is a zero count
            // and must not reach the Poisson draw, which would refuse the rate.
            const double lambda = random::gamma(gen, *alpha, *scale);
            if (lambda == 0.0) {
                y = 0.0;
                break;
            }
            const auto count = detail::poisson_count(lambda, gen);
            if (!count) return count;
            y = *count;
            break;
        }
    }
    if (!std::isfinite(y) || (family == LikelihoodFamily::LogNormal && y == 0.0)) {
        return std::unexpected(detail::unrepresentable_draw());
    }
    return y;
}

}  // namespace observation
}  // namespace vornak
