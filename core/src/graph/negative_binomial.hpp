// Negative-binomial log mass on the log-mean scale and its gradient, in
// saddle-point form so that large counts, means and dispersions stay accurate.
#pragma once

#include <utility>

namespace vornak::negative_binomial {

// ln P(Y = y) for Y negative binomial with mean e^eta and dispersion alpha
// (variance mu + mu^2 / alpha). -inf when y is not a nonnegative whole number or
// alpha is not finite and positive; eta is not checked (NaN gives NaN).
double log_mass(double y, double eta, double alpha);

// The parts of log_mass that depend only on the count and the dispersion, for callers
// that evaluate one count at many means: log_mass(CountTerms(y, alpha), eta) is
// log_mass(y, eta, alpha) bit for bit.
struct CountTerms {
    CountTerms(double y, double alpha);

    double y;
    double alpha;
    bool valid;          // y a nonnegative whole number, alpha finite and positive
    double log_alpha;    // e = ln alpha
    double log_y;        // h = ln y (y > 0)
    double log_ratio;    // l = ln(1 + y / alpha) (y > 0)
    double half_log;     // (h + ln 2 pi + l) * -1/2 (y > 0)
    double stirling_ya;  // st(y + alpha) (y > 0)
    double stirling_a;   // st(alpha) (y > 0)
    double stirling_y;   // st(y) (y > 0)
};
double log_mass(const CountTerms& terms, double eta);

// (d/d eta, d/d alpha) of log_mass; (0, 0) for invalid arguments or a non-finite eta.
std::pair<double, double> gradients(double y, double eta, double alpha);

}  // namespace vornak::negative_binomial
