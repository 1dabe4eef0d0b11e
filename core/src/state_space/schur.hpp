// The state in the coordinates of the transition's ordered real Schur form, where a
// decaying mode is a coordinate of its own rather than a small difference of coordinates
// that a slower mode or a diffuse start keeps large.
//
// In the caller's coordinates the recursion rounds each coordinate of the state at its
// largest part: a mode that decays by 0.5 a step beside one that decays by 0.95 is
// carried at the rounding of the slower one, and the smoother, going back through the
// transition, doubles that rounding at every step (under an initial variance of 1e17 the
// early lags of such an AR(2) came back 4.8e-4 of their standard deviation off). Ordered
// by decreasing modulus, R = Uᵀ T U is block upper triangular with each coordinate fed
// only by modes that fade no slower than its own, so its rounding stays relative to its
// own size.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "state_space/model.hpp"

namespace vornak::state_space {

// Whether `error` is the refusal of a spread that the recursion's rank cut-offs left out
// and an observation would see: the one refusal that the coordinates of the state decide.
bool is_unresolved_spread(const StateSpaceError& error);

// R = Uᵀ T U with U orthogonal and R block upper triangular with 1 × 1 and 2 × 2
// diagonal blocks (the latter a complex pair each) whose eigenvalue moduli do not
// increase along the diagonal; both n × n, row-major.
struct OrderedSchur {
    std::vector<double> form;   // R
    std::vector<double> basis;  // U
};

// The ordered form of T, or nothing when it cannot be had to rounding (the Schur
// iteration does not converge, or two blocks of near-equal moduli do not separate) or
// when U is the identity, so that the state is in those coordinates already.
std::optional<OrderedSchur> ordered_schur(std::span<const double> transition, std::size_t n);

// The ordered form of the model's transition where the recursion may run in its
// coordinates instead of refusing a spread left out in the caller's: no root above 1 in
// modulus and a departure from normality (the Frobenius norm of R above its diagonal
// blocks) at most 4 times the largest modulus. Beyond either, random transitions that
// the caller's coordinates refused came back answered but wrong (a stable one of
// eigenvector condition 4e12 with its log likelihood 46 off), while the decaying modes
// beside regressors, a level and static coefficients that need these coordinates stay
// well inside (an AR(2) with roots 0.99 and 0.98 departs by 1.97).
std::optional<OrderedSchur> fallback_coordinates(const LinearGaussianStateSpace& model);

// The model of c = Uᵀ x: T' = R, rows z U, Q' = Uᵀ Q U, P_0' = Uᵀ P_0 U, m_0' = Uᵀ m_0,
// the same observation variances. The covariances are exactly symmetric.
LinearGaussianStateSpace in_schur_coordinates(const LinearGaussianStateSpace& model, const OrderedSchur& schur);

// x = U c for each of the flat list's states (n values each), in place.
void states_from_schur(std::span<const double> basis, std::size_t n, std::span<double> states);
// U P Uᵀ for each of the flat list's n × n covariances, in place, exactly symmetric.
void covariances_from_schur(std::span<const double> basis, std::size_t n, std::span<double> covariances);
// The filter's four lists of predicted and filtered moments, each as above, in place.
void filter_result_from_schur(std::span<const double> basis, KalmanFilterResult& result);
// U S for an n × n factor S, in place.
void root_from_schur(std::span<const double> basis, std::size_t n, std::span<double> root);

}  // namespace vornak::state_space
