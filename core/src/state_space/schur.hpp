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
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/stop.hpp"
#include "state_space/model.hpp"

namespace vornak::state_space {

// R = Uᵀ T U with U orthogonal and R block upper triangular with 1 × 1 and 2 × 2
// diagonal blocks (the latter a complex pair each) whose eigenvalue moduli do not
// increase along the diagonal; both n × n, row-major.
struct OrderedSchur {
    std::vector<double> form;   // R
    std::vector<double> basis;  // U
};

// The ordered form of T, or nothing when it cannot be had to rounding (the Schur
// iteration does not converge, or two blocks of near-equal moduli do not separate) or
// when U is the identity, so that the state is in those coordinates already. A request
// to stop seen between the blocks' exchanges also ends it with nothing.
std::optional<OrderedSchur> ordered_schur(std::span<const double> transition, std::size_t n,
                                          const stop::Flag* flag = nullptr);

// The ordered form of the model's transition where the recursion may run in its
// coordinates instead of refusing a spread left out in the caller's: no root above 1 in
// modulus and a departure from normality (the Frobenius norm of R above its diagonal
// blocks) at most 4 times the largest modulus. Beyond either, random transitions that
// the caller's coordinates refused came back answered but wrong (a stable one of
// eigenvector condition 4e12 with its log likelihood 46 off), while the decaying modes
// beside regressors, a level and static coefficients that need these coordinates stay
// well inside (an AR(2) with roots 0.99 and 0.98 departs by 1.97).
//
// States of more than kLargestSchur coordinates skip this route: the Schur iteration
// reads no stop flag, and it takes about a tenth of a second at 300 coordinates and five
// seconds at 1,000.
std::optional<OrderedSchur> fallback_coordinates(const LinearGaussianStateSpace& model,
                                                 const stop::Flag* flag = nullptr);
inline constexpr std::size_t kLargestSchur = 300;

// The model of c = Uᵀ x: T' = R, rows z U, Q' = Uᵀ Q U, P_0' = Uᵀ P_0 U, m_0' = Uᵀ m_0,
// the same observation variances, written over `out`'s buffers (`scratch` takes n × n
// values). The covariances are exactly symmetric. False when a request to stop came
// first, read between rows: the congruences take some 3n³ products, tens of milliseconds
// at 300 coordinates.
bool in_schur_coordinates(const LinearGaussianStateSpace& model, const OrderedSchur& schur,
                          LinearGaussianStateSpace& out, std::vector<double>& scratch,
                          const stop::Flag* flag = nullptr);

// U as a pass applies it: row by row over its non-zero entries. The modes that U leaves
// alone (a level and static coefficients beside an autoregression) are coordinates of
// their own, whose rows hold one entry.
struct SchurBasis {
    std::size_t n = 0;
    std::vector<double> values;         // U's non-zero entries, row by row
    std::vector<std::size_t> columns;   // their columns
    std::vector<std::size_t> starts;    // row i's entries at [starts[i], starts[i + 1])

    void assign(std::span<const double> u, std::size_t dimension);

    // x = U c for one state of n values (x does not alias c).
    void state(const double* c, double* x) const;

    // G = U F for an n × n factor F whose rows are the Schur coordinates (G does not
    // alias F), and whether every coordinate's spread comes out of it to its own size:
    // row i of G sums the rows of F that U mixes into coordinate i, and keeps their
    // rounding, about ε Σ_k |U_ik| |F_k|. Where that sum exceeds kResolvedMixing times
    // |G_i| the coordinate's variance is a small remainder of far larger ones, which may
    // come back with any sign, and it is not resolved. `norms` holds n values.
    //
    // With `exponents`, F's rows are scaled (row k is 2^{-E_k} times the factor's, see
    // scales.hpp): row i of G is then made, and judged, at the largest exponent among the
    // non-zero rows U mixes into it, which goes to `row_exponents` (n values), so that
    // G's row i is 2^{-row_exponents_i} times U F's.
    bool to_caller(const double* f, double* g, double* norms, const ScaleExponent* exponents = nullptr,
                   ScaleExponent* row_exponents = nullptr) const;
};

// How much larger than a coordinate's own spread the Schur rows mixed into it may be:
// the variance then keeps about 2^-52 · 2 · kResolvedMixing of itself, some 1e-9.
inline constexpr double kResolvedMixing = 0x1p22;

// What the Schur route keeps between the passes of one fit, whose transition does not
// change from draw to draw: the transition's ordered form (or that it has none) and the
// model in its coordinates, whose buffers each call writes over.
struct SchurCache {
    std::vector<double> transition;  // the T the form was made for
    bool made = false;
    std::optional<OrderedSchur> schur;
    SchurBasis basis;
    LinearGaussianStateSpace model;
    std::vector<double> scratch;  // the congruences' working matrix

    // The gated form of model.transition (see fallback_coordinates), made again only for
    // another T; nothing when it has none, or when a request to stop ended its making.
    const OrderedSchur* coordinates(const LinearGaussianStateSpace& model, const stop::Flag* flag);
    // The model in those coordinates (coordinates() must have given a form); null when a
    // request to stop came first.
    const LinearGaussianStateSpace* transformed(const LinearGaussianStateSpace& model, const stop::Flag* flag);
};

// x = U c for each of the flat list's states (n values each), in place, through n values
// of scratch; false when a request to stop came first.
bool states_from_schur(const SchurBasis& basis, std::span<double> states, const stop::Flag* flag,
                       std::span<double> scratch);
// U S for an n × n factor S, in place. With `exponents` (n values, or empty for all 0), S's
// rows are scaled as to_caller takes them and the exponents of U S's rows replace them.
void root_from_schur(const SchurBasis& basis, std::span<double> root, std::vector<ScaleExponent>& exponents);

}  // namespace vornak::state_space
