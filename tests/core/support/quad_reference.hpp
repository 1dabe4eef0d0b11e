// The covariance-form Kalman filter and de Jong's backward smoother, which inverts no
// covariance and carries no state back through T⁻¹, in 113-bit floating point: a reference
// that the tests reach for where two of the recursion's paths disagree beyond rounding.
#pragma once

#include <cstddef>
#include <vector>

namespace vornak_test {

struct QuadReference {
    double log_likelihood = 0.0;
    // Per observed state (the one y_t observes), n means and n × n covariances each.
    std::vector<double> filtered_means, filtered_covariances, smoothed_means, smoothed_covariances;
};

// For T, Q, P₀ (n × n), z, m₀ (n), h, per-time rows (N × n; empty: z at every value) and
// the series y (NaN: missing).
QuadReference quad_reference(std::size_t n, const std::vector<double>& t, const std::vector<double>& z,
                             const std::vector<double>& q, const std::vector<double>& m0,
                             const std::vector<double>& p0, double h, const std::vector<double>& rows,
                             const std::vector<double>& y);

}  // namespace vornak_test
