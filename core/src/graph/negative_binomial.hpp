// Negative-binomial log mass on the log-mean scale and its gradient, in
// saddle-point form so that large counts, means and dispersions stay accurate.
#pragma once

#include <utility>

namespace vornak::negative_binomial {

// ln P(Y = y) for Y negative binomial with mean e^eta and dispersion alpha
// (variance mu + mu^2 / alpha). -inf when y is not a nonnegative whole number or
// alpha is not finite and positive; eta is not checked (NaN gives NaN).
double log_mass(double y, double eta, double alpha);

// (d/d eta, d/d alpha) of log_mass; (0, 0) for invalid arguments or a non-finite eta.
std::pair<double, double> gradients(double y, double eta, double alpha);

}  // namespace vornak::negative_binomial
