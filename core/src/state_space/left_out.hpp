// The covariance Δ that the recursion's rank cut-offs leave out of its factor, carried on
// through the transition and the updates, and the refusal of an observation that would see
// more of it than it resolves.
#pragma once

#include <cstddef>

#include "base/inline.hpp"
#include "state_space/detail.hpp"

namespace vornak::state_space::detail {

// The covariance Δ that the orthogonalisations' rank cut-offs have left out of the
// factor, carried on as the recursion would have carried it. A cut-off is relative to
// each row's scale, so a row 1e16 times the noise leaves out spreads of the noise's own
// size: T = diag(2, …, 9) under an initial variance of 1e16 against unit noise left out
// a direction 2.8 times the noise's spread at its sixth observation, which the roots then
// multiplied, and its log likelihood came out at −2.3e6 for an exact −641.58. Such a
// spread matters only through what the observations see of it, now or later: the same
// cut-offs leave out spreads far above the noise in states that no observation sees
// (an autoregression beside a level, under an initial variance of 1e32) or sees only
// through a small coefficient (a decaying mode beside sixteen regressors at 1e13), and
// those answers are exact. So Δ follows the transition, Δ ← T Δ Tᵀ, and each update,
// Δ ← (I − k zᵀ) Δ (I − k zᵀ)ᵀ, which is what a covariance left out ahead of the update
// contributes to the one after it for the gain k used, and an observation is refused
// where zᵀ Δ z exceeds 2⁻³⁰ of its noise variance (see kLeftOutSeen). Δ is only an
// estimate of what was lost, so its own rounding does not matter; it stays zero, and
// costs nothing, wherever the cut-offs leave out only exact zeros, as they do in the
// ordinary and diffuse systems.
//
// Δ counts every residual left out as lost spread, and so overstates the loss where a
// residual is the rounding the factor already carries; but where it is spread, the
// smoothed moments of the states it belongs to lose about its standard deviation, not
// its variance. Against high-precision references: at 2⁻²⁴ (the bound the observation's
// own cancellation is held to, see kWidestResolved) the log likelihood stayed within
// 4e-11 but the early smoothed means of a decaying mode beside a diffuse start came back
// 2.6e-4 of their standard deviation off; at 2⁻³⁰ they stay within 1e-5, while below
// 2⁻³¹ answers exact to 1e-8 are refused (rank-one process covariances at scales from
// 1e-10 to 1e10, and a stable block fed through a delay line to the observation).
constexpr double kLeftOutSeen = 0x1p-30;

struct LeftOut {
    // Rows of Δ and the vectors beside it run to a whole number of four-lane groups, so
    // that the row kernels have no scalar tails; what they leave in the padding is never
    // read into an entry.
    double* covariance;         // Δ, n × stride, exactly symmetric
    double* product;            // T Δ, n × stride; w and k, stride each
    double* seen_part;          // g = Δ z, stride
    std::size_t* indices;       // the coordinates z sees, n; then the rows of T that move Δ, n
    std::size_t stride;         // lane_stride(n)
    bool wide;                  // whether its rows run on four lanes (the recursion's own lane group)
    bool any = false;           // whether Δ may be other than zero
    std::size_t moved = 0;      // how many rows of T are not those of the identity, once Δ is carried
    double seen_variance = 0.0; // c = zᵀ Δ z of the prediction just checked, with g, for its update
    // The run's, for a large state (see pivots_read_flag), null otherwise: beside a carried
    // block most of the factor's rows are left out, and Δ's products run over all of them.
    // A request seen between rows leaves Δ part-way; the pass then reports the stop.
    const stop::Flag* flag = nullptr;

    // After a prediction whose orthogonalisation (its buffers `rows`, `cols` kept columns)
    // reached rank r: Δ ← T Δ Tᵀ over T's non-zero entries (row i's at [starts[i],
    // starts[i + 1])), plus what it left out; whether observation z of noise variance h
    // (z null for a missing value) sees more of Δ than it resolves. Out of line: the
    // ordinary and diffuse systems never come here, and their steps keep their registers.
    [[gnu::noinline, gnu::cold]] bool after_prediction(std::size_t n, const double* values,
                                                       const std::size_t* columns, const std::size_t* starts,
                                                       const OrthogonalBuffers& rows, std::size_t cols,
                                                       std::size_t r, const double* z, double h);

    // After the update of the observation the last after_prediction checked, with gain k,
    // whose orthogonalisation (its buffers `rows`, n + 1 columns) reached rank r:
    // Δ ← (I − k zᵀ) Δ (I − k zᵀ)ᵀ, plus what it left out.
    [[gnu::noinline, gnu::cold]] void after_update(std::size_t n, const double* k, const OrthogonalBuffers& rows,
                                                   std::size_t r);

  private:
    // zᵀ Δ z, what observation z sees of Δ, with Δ z in seen_part. Coordinates that z does
    // not see are left out of the sums: in a block that no observation sees, Δ may grow
    // without bound (or overflow) and still change nothing.
    double seen(std::size_t n, const double* z);
    // Δ += what the orthogonalisation (its buffers `rows`, `cols` kept columns) left out at
    // rank r, on the lanes of the recursion (see add_left_out); whether any of it is not zero.
    // Inlined where the two steps call it, so that a small state's few rows cost what their
    // sums do.
    VORNAK_FORCE_INLINE inline bool add_left_out_rows(const OrthogonalBuffers& rows, std::size_t n,
                                                      std::size_t cols, std::size_t r);
    // Δ ← T Δ Tᵀ.
    void transition(std::size_t n, const double* values, const std::size_t* columns, const std::size_t* starts);
};

}  // namespace vornak::state_space::detail
