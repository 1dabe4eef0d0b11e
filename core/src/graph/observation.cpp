// Log density and mean of one observation by family.
#include "graph/observation.hpp"

#include <cmath>
#include <limits>

#include "base/format.hpp"
#include "base/numerics.hpp"
#include "graph/negative_binomial.hpp"

namespace vornak::observation {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// Rates whose exponential falls below the smallest normal double are treated as underflowed by the
// Poisson branch and take the closed form there instead of the sampler's log mass.
constexpr double kSmallestNormal = std::numeric_limits<double>::min();  // 2^-1022

// Shared by `positive` and `representable`, which differ only in the error kind they attach to
// this same text.
std::string not_positive_message(std::string_view name, double value) {
    std::string text(name);
    text += " must be finite and positive; got ";
    format::append_decimal(text, value);
    return text;
}

bool finite_positive(double value) { return std::isfinite(value) && value > 0.0; }

// Callers pass finite y and eta, as `log_density` checks first. Each family's dispersion name
// ("sigma" or "alpha") comes from the traits table, so the missing and not-positive messages name
// it.
Result family_log_density(LikelihoodFamily family, double y, double eta, std::optional<double> dispersion) {
    switch (family) {
        case LikelihoodFamily::Normal:
        case LikelihoodFamily::LogNormal: {
            // A missing dispersion is reported before a non-positive one, because
            // `required_positive` runs `required` first.
            const auto sigma = detail::required_positive(family_traits(family).dispersion, dispersion);
            if (!sigma) return sigma;
            double x = y;
            double jacobian = 0.0;
            if (family == LikelihoodFamily::LogNormal) {
                const auto positive_y = positive("LogNormal observation", y);
                if (!positive_y) return positive_y;
                // LogNormal is the Normal density of ln y minus the Jacobian ln y; with y = 1 both
                // x and the Jacobian are 0, so it equals the Normal density at 0.
                x = std::log(y);
                jacobian = x;
            }
            const double z = (x - eta) / *sigma;
            // Worked value: x = eta with sigma = 1 gives z = 0 and the result is just -ln(2 pi)/2,
            // about -0.919.
            return numerics::kNegHalfLog2Pi - std::log(*sigma) - jacobian + z * (z * -0.5);
        }
        case LikelihoodFamily::BernoulliLogit:
            if (y == 1.0) return -numerics::softplus_neg(eta);
            // For y = 0 this is ln(1 - logistic(eta)). Any other value, including 0.5, is rejected
            // as off the support.
            if (y == 0.0) return -numerics::softplus(eta);
            return std::unexpected(ObservationError::invalid("Bernoulli observation must be zero or one"));
        case LikelihoodFamily::ExponentialLog:
            // -0 passes because -0 < 0 is false. The density of rate e^eta is eta - y e^eta, so
            // eta = 0 and y = 1 give -1.
            if (y < 0.0) return std::unexpected(ObservationError::invalid("Exponential observation must be nonnegative"));
            return eta - y * std::exp(eta);
        case LikelihoodFamily::PoissonLog:
        case LikelihoodFamily::NegativeBinomialLog: {
            // One support check covers both count families before either dispersion or rate is
            // examined.
            if (!numerics::is_count(y)) {
                return std::unexpected(ObservationError::invalid("count observation must be a nonnegative integer"));
            }
            if (family == LikelihoodFamily::NegativeBinomialLog) {
                const auto alpha = detail::required_positive(family_traits(family).dispersion, dispersion);
                if (!alpha) return alpha;
                return negative_binomial::log_mass(y, eta, *alpha);
            }
            const double lambda = std::exp(eta);
            // An overflowed rate leaves no mass on any finite count, so the result is -inf rather
            // than an error.
            if (std::isnan(lambda) || std::isinf(lambda)) return kNegInf;
            // An underflowed rate keeps the finite mass y eta - lambda - ln y!
            // rather than the -inf a zero rate would give.
            if (lambda < kSmallestNormal) return y * eta - lambda - numerics::ln_gamma(y + 1.0);
            return count_sampling::log_mass(y, lambda);
        }
    }
    // Reached only for a code outside the enumerators, since every listed family returns inside
    // the switch.
    return std::unexpected(ObservationError::invalid("unknown likelihood family"));
}

}  // namespace

namespace detail {

Result required_positive(std::string_view name, std::optional<double> value) {
    const auto v = required(name, value);
    if (!v) return v;
    return positive(name, *v);
}

// Used when a draw comes out non-finite, or when a LogNormal draw comes out as exactly 0.
ObservationError unrepresentable_draw() {
    return ObservationError::not_representable("simulated observation is not representable");
}

}  // namespace detail

Result required(std::string_view name, std::optional<double> value) {
    if (!value) return std::unexpected(ObservationError::invalid("missing " + std::string(name)));
    return *value;
}

Result positive(std::string_view name, double value) {
    if (!finite_positive(value)) return std::unexpected(ObservationError::invalid(not_positive_message(name, value)));
    return value;
}

Result representable(std::string_view name, double value) {
    if (!finite_positive(value)) {
        return std::unexpected(ObservationError::not_representable(not_positive_message(name, value)));
    }
    return value;
}

Result log_density(LikelihoodFamily family, double y, double eta, std::optional<double> dispersion) {
    // Rejecting non-finite inputs here is what lets `family_log_density` assume finite y and eta.
    if (!std::isfinite(y) || !std::isfinite(eta)) {
        return std::unexpected(ObservationError::invalid("observation and linear predictor must be finite"));
    }
    const auto value = family_log_density(family, y, eta, dispersion);
    // Only NaN is refused here; -inf passes as an impossible observation.
    if (value && std::isnan(*value)) {
        return std::unexpected(ObservationError::not_representable("observation log likelihood is not representable"));
    }
    return value;
}

Result mean(LikelihoodFamily family, double eta, std::optional<double> dispersion) {
    double value = 0.0;
    switch (family) {
        case LikelihoodFamily::Normal: value = eta; break;
        case LikelihoodFamily::BernoulliLogit: value = logistic(eta); break;
        // Rate e^eta, as in the log density, gives mean e^-eta: eta = ln 2 gives 0.5.
        case LikelihoodFamily::ExponentialLog: value = std::exp(-eta); break;
        case LikelihoodFamily::LogNormal: {
            const auto sigma = detail::required_positive(family_traits(family).dispersion, dispersion);
            if (!sigma) return sigma;
            // Mean exp(eta + sigma^2 / 2): eta = 0 and sigma = 1 give e^0.5, about 1.6487.
            value = std::exp(eta + *sigma * (*sigma * 0.5));
            break;
        }
        // The negative binomial mean does not involve alpha, so a missing one is fine.
        case LikelihoodFamily::PoissonLog:
        case LikelihoodFamily::NegativeBinomialLog: value = std::exp(eta); break;
    }
    // Catches exponentials that overflowed to infinity for large eta.
    if (!std::isfinite(value)) {
        return std::unexpected(ObservationError::not_representable("observation mean is not representable"));
    }
    return value;
}

}  // namespace vornak::observation
