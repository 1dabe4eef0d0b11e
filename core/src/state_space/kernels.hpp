// Dense square-root kernels of the state-space engine: the engine carries factors R
// of covariances (P = R Rᵀ) and rebuilds them by orthogonalising stacked rows, so
// every covariance it reports stays symmetric and positive semidefinite.
//
// Plain loops in fixed orders over row-major storage: sums of products start from
// -0.0 and run in index order, because seeded fits reproduce their draws bit for bit
// and another summation order would move them. Each kernel has an `_into` form that
// writes into caller-owned buffers and allocates nothing once its scratch is large
// enough, for recursions that step without allocating; the allocating form is a
// wrapper around it with the same bits.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "base/stop.hpp"

namespace vornak::state_space {

namespace detail {
struct OrthogonalBuffers;
}

// Working storage shared by the factorisations; it only grows. A filter keeps one and
// sizes it once for the largest stack it orthogonalises.
struct FactorScratch {
    std::vector<double> work;            // the matrix being deflated (rows × cols, or transposed)
    std::vector<double> scales;          // per-row (or per-coordinate) scale factors
    std::vector<std::size_t> positions;  // rows still to pivot on, or the pivot permutation
    std::vector<double> sums;            // per-row norms and projection coefficients
    std::vector<double> remainder;       // a process covariance's remainder and its eigenvectors

    // Grows the buffers to hold a rows × cols problem; allocates only when they are smaller.
    void reserve(std::size_t rows, std::size_t cols);
    // The buffers as an orthogonalisation of a reserved size reads them.
    detail::OrthogonalBuffers buffers();
};

// y_i = sum_{j < min(n, len x)} A[i·n + j]·x_j for i < n. A holds at least n·n entries.
std::vector<double> mat_vec(std::span<const double> a, std::span<const double> x, std::size_t n);
// Same, into y (n entries).
void mat_vec_into(std::span<const double> a, std::span<const double> x, std::size_t n, std::span<double> y);

// P = R Rᵀ (rows × rows) from R (rows × cols); both triangles come from one sum, so P is
// exactly symmetric. With cols = 0 every entry is -0.0.
std::vector<double> root_covariance(std::span<const double> r, std::size_t rows, std::size_t cols);
// Same, into p (rows·rows entries).
void root_covariance_into(std::span<const double> r, std::size_t rows, std::size_t cols, std::span<double> p);

// Row Gram–Schmidt of M (rows × cols) with largest-norm pivoting and re-orthogonalisation.
struct OrthogonalRows {
    std::vector<double> factor;       // R, rows × rows: R Rᵀ = M Mᵀ, row order[k] zero beyond column k
    std::vector<double> basis;        // B, rows × cols: its first len(order) rows are orthonormal, M ≈ R B
    std::vector<std::size_t> order;   // order[k]: the row of M that supplied column k; its length is the rank
};

// Absent when M holds a NaN or an infinite entry; a rank-deficient M is not an error.
std::optional<OrthogonalRows> orthogonal_rows(std::span<const double> m, std::size_t rows, std::size_t cols);
// Same into R (rows·rows), B (rows·cols) and order (at least rows entries); returns the
// rank r (the first r entries of order are the pivots), or nothing for a non-finite entry
// (the outputs then hold no result).
std::optional<std::size_t> orthogonal_rows_into(std::span<const double> m, std::size_t rows, std::size_t cols,
                                                FactorScratch& scratch, std::span<double> r, std::span<double> b,
                                                std::span<std::size_t> order);

// Factor R_Q (n × n) of a process covariance Q with R_Q R_Qᵀ = Q: the one factorisation
// of Q, which both accepts a model's Q and runs its recursions. Pivots stop once the
// largest remaining variance is at most n·2⁻⁴⁴ (relative to the power-of-two diagonal
// scaling); the positive eigen-directions of what remains there follow as further
// columns, and the columns after them are zero. Fails for a negative diagonal, a zero
// diagonal whose row or column holds a non-zero entry, an entry that the scaling or an
// elimination takes beyond the finite range, or a remaining entry above n·2⁻⁴⁴ where the
// pivots stop.
std::optional<std::vector<double>> process_root(std::span<const double> q, std::size_t n);
// Same into r (n·n entries); false on failure, and on a request to stop seen on `flag`
// between pivots or between the remainder's sweeps (a large Q takes a tenth of a second).
bool process_root_into(std::span<const double> q, std::size_t n, FactorScratch& scratch, std::span<double> r,
                       const stop::Flag* flag = nullptr);

// Factor F (n × n) with F Fᵀ = A for a symmetric positive semidefinite A, reading only the
// lower triangle; absent for a negative or non-finite diagonal, a non-finite entry, a
// non-zero entry in the row of a zero diagonal, a correlation above 1 + n·2⁻⁴⁶, or a
// pivoted remainder above n·2⁻⁴⁶ when the strict Cholesky factorisation fails.
std::optional<std::vector<double>> positive_semidefinite_factor(std::span<const double> a, std::size_t n);
// Same into f (n·n entries); false when A is not accepted.
bool positive_semidefinite_factor_into(std::span<const double> a, std::size_t n, FactorScratch& scratch,
                                       std::span<double> f);

// The lane group (2 or 4 doubles) the recursions and the smoother orthogonalise with:
// 4 where the processor has AVX2, else 2, at most the cap. Every width gives the same
// bits; tests cap it to compare the forms, never while a recursion runs.
std::size_t recursion_lane_width();
void cap_recursion_lane_width(std::size_t width);

}  // namespace vornak::state_space
