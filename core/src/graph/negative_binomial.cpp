// Negative-binomial log mass and gradient. The log mass is written as Stirling
// remainders plus deviance terms T(u) = u - ln(1 + u), which stay accurate where
// a difference of log-gammas would lose every significant digit.
#include "graph/negative_binomial.hpp"

#include <cmath>
#include <limits>

#include "base/numerics.hpp"

namespace vornak::negative_binomial {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

bool valid_arguments(double y, double alpha) {
    if (std::floor(y) != y) return false;                     // also rejects NaN
    if (!(y == 0.0 || (std::isfinite(y) && y > 0.0))) return false;
    return std::isfinite(alpha) && alpha > 0.0;
}

// t = alpha (y - mu) / (alpha + mu), the derivative by eta, given f = eta - ln alpha.
double eta_derivative(double y, double eta, double alpha, double f) {
    const double s = numerics::logistic(-f);  // alpha / (alpha + mu)
    const double mu = std::exp(eta);
    if (std::isfinite(mu)) return (y - mu) * s;
    // mu overflowed: y s - alpha p with p = mu / (alpha + mu).
    return y * s - alpha * numerics::logistic(f);
}

}  // namespace

CountTerms::CountTerms(double y_, double alpha_)
    : y(y_),
      alpha(alpha_),
      valid(valid_arguments(y_, alpha_)),
      log_alpha(0.0),
      log_y(0.0),
      log_ratio(0.0),
      half_log(0.0),
      stirling_ya(0.0),
      stirling_a(0.0),
      stirling_y(0.0) {
    if (!valid) return;
    log_alpha = std::log(alpha);
    if (y == 0.0) return;
    log_y = std::log(y);
    log_ratio = numerics::softplus(log_y - log_alpha);
    half_log = (log_y + numerics::kLog2Pi + log_ratio) * (-0.5);
    stirling_ya = numerics::stirling_remainder(y + alpha);
    stirling_a = numerics::stirling_remainder(alpha);
    stirling_y = numerics::stirling_remainder(y);
}

double log_mass(const CountTerms& k, double eta) {
    if (!k.valid) return kNegInf;
    const double y = k.y, alpha = k.alpha, h = k.log_y, l = k.log_ratio;
    const double f = eta - k.log_alpha;
    const double g = numerics::softplus(f);  // ln(1 + mu / alpha)
    if (y == 0.0) return -(alpha * g);
    // An infinite mean puts no mass on any finite count; the saddle-point terms
    // below would meet inf - inf there.
    if (eta == std::numeric_limits<double>::infinity()) return kNegInf;
    const double t = eta_derivative(y, eta, alpha, f);

    const double u = t / alpha;
    const double a_u = std::fabs(u) < 0.125 ? numerics::log1pmx(u) : std::expm1(l - g) - (l - g);
    const double w = -t / y;
    double a_w;
    if (std::fabs(w) < 0.125) {
        a_w = numerics::log1pmx(w);
    } else {
        const double d = (eta - h) + (l - g);
        a_w = std::expm1(d) - d;
    }
    const double c = (-alpha * a_u - y * a_w) + k.half_log;
    return c + k.stirling_ya - k.stirling_a - k.stirling_y;
}

double log_mass(double y, double eta, double alpha) { return log_mass(CountTerms(y, alpha), eta); }

std::pair<double, double> gradients(double y, double eta, double alpha) {
    if (!valid_arguments(y, alpha) || !std::isfinite(eta)) return {0.0, 0.0};
    const double e = std::log(alpha);
    const double f = eta - e;
    const double t = eta_derivative(y, eta, alpha, f);
    const double l = y == 0.0 ? 0.0 : numerics::softplus(std::log(y) - e);
    const double g = numerics::softplus(f);
    const double u = t / alpha;
    const double o = std::fabs(u) < 0.125 ? numerics::log1pmx(u) : std::expm1(l - g) - (l - g);

    // S = digamma(y + alpha) - digamma(alpha) - ln(1 + y / alpha): shift the
    // argument up to 16 by the recurrence, then the asymptotic series.
    double s = 0.0;
    if (y != 0.0) {
        double c = alpha;
        while (c < 16.0) {
            const double tau = 1.0 / c;
            const double a1 = numerics::log1pmx(tau);
            const double v = 1.0 / (y + c);
            const double a2 = numerics::log1pmx(v);
            s = (a1 - a2) + s;
            c = c + 1.0;
        }
        const double tau = 1.0 / c;
        const double r = tau * tau;
        const double big_e = r * r;
        const double q = std::log1p(y / c);
        double tail = tau * 0.5 * (y / (y + c));
        tail = tail + std::expm1(-2.0 * q) * (r * -0.08333333333333333);
        tail = tail + std::expm1(-4.0 * q) * (big_e * 0.008333333333333333);
        tail = tail + r * big_e * (-0.003968253968253968) * std::expm1(-6.0 * q);
        tail = tail + big_e * big_e * 0.004166666666666667 * std::expm1(-8.0 * q);
        tail = tail + r * (big_e * big_e) * (-0.007575757575757576) * std::expm1(-10.0 * q);
        tail = tail + big_e * (big_e * big_e) * 0.021092796092796094 * std::expm1(-12.0 * q);
        s = s + tail;
    }
    return {t, s - o};
}

}  // namespace vornak::negative_binomial
