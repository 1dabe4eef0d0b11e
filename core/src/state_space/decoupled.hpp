// A block of coordinates that a pass carries beside its factor once nothing else depends
// on it.
//
// A mode without process noise that decays keeps, in scaled coordinates (see scales.hpp),
// a factor row that shrinks at every step, so a pass that holds it never turns steady:
// every step after its first change of scale was computed in full (a local level beside
// a root of 0.5 took 2.8 times the instructions of the build whose rows underflowed to
// zero and then repeated). Such a block, once
//   - joined to no other coordinate by T (T_IJ = T_JI = 0) and free of process noise,
//   - seen by the observations 2^kUnseenBits below their noise at most, and
//   - uncorrelated with the other coordinates to 2^-60 (its factor rows against theirs),
// no longer changes anything the pass makes for the others: the update leaves it alone,
// its spread only moves by T̃_JJ, its backward gain is T̃_JJ⁻¹ and its conditional spread
// is zero. It then leaves the factor S (its rows become zero, so the others' steps can
// repeat) and is carried as a factor S_J of its own, whose covariance goes into the
// pass's lists; the means keep moving through the whole T̃ as before. It rejoins S where
// it comes into view again, at the end of the pass, and in every factor handed out.
// What dropping it costs is below the rounding of the block's own spread: what the
// observations would still tell it (2^-kUnseenBits of its spread per standardised
// innovation) and what it would learn through its correlation with the rest.
//
// Only a block whose T_JJ is invertible: a coordinate the transition resets (the last of
// an ARMA state without innovation) stays in S, and so does its block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "base/stop.hpp"
#include "state_space/detail.hpp"
#include "state_space/model.hpp"

namespace vornak::state_space::detail {

// How far below the observation noise's spread a block's spread, as the observations see
// it, must lie (in powers of two) before the block is carried on its own, and how far it
// may rise again before it rejoins.
inline constexpr ScaleExponent kUnseenBits = 200;
inline constexpr ScaleExponent kRejoinBits = 150;
// Above this power of two a block's spread in the caller's units rejoins the factor,
// whose checks of the covariances' range then see it.
inline constexpr ScaleExponent kCarriedRange = 480;

struct Decoupled {
    static constexpr ScaleExponent kNeverSeen = std::numeric_limits<ScaleExponent>::min();

    // What a pass finds once (see prepare).
    ScaleExponent* seen;     // n: above log2(|z_j| / √h) at every observed step; kNeverSeen where z_j is 0
    std::size_t* eligible;   // n: 1 where coordinate j's component of T may be carried on its own
    std::size_t* component;  // n: a representative of coordinate j's component of T
    // The block carried, and its working storage.
    std::size_t* index;    // its coordinates, ascending
    std::size_t* marks;    // n, working storage
    std::size_t* pivots;   // n, working storage
    double* root;          // S_J, count × count, at the start of the step
    double* predicted;     // Ŝ_J = T̃_JJ S_J
    double* inverse;       // T̃_JJ⁻¹
    double* gain;          // S_J Ŝ_J⁻¹, the block's backward gain (T̃_JJ⁻¹ where Ŝ_J is singular)
    double* covariance;    // Ŝ_J Ŝ_Jᵀ in the caller's units
    double* scales;        // Ŝ_J's rows' largest entries
    double* work;          // n × n
    // n: below these a factor row's largest entry hands the plain steps over to the
    // scaled ones, which may carry its block (see scales.hpp); the window's bottom
    // elsewhere.
    double* bottoms;
    std::size_t count = 0;   // how many coordinates it holds; 0: none is carried
    std::size_t chosen = 0;  // how many decide chose
    bool prepared = false;
    bool possible = false;  // whether any component may ever be carried

    // Over `doubles` (6n² + 2n values), `indices` (5n) and `exponents` (n).
    static Decoupled over(double* doubles, std::size_t* indices, ScaleExponent* exponents, std::size_t n) {
        const std::size_t nn = n * n;
        return {exponents,        indices,          indices + n,          indices + 2 * n,
                indices + 3 * n,  indices + 4 * n,  doubles,              doubles + nn,
                doubles + 2 * nn, doubles + 3 * nn, doubles + 4 * nn,     doubles + 5 * nn,
                doubles + 5 * nn + n, doubles + 6 * nn + n};
    }

    // The components of T that may be carried on their own (no process noise, T_JJ
    // invertible, some coordinate that an observation row sees), what the series'
    // observations see of each coordinate, and the bottoms. Without `allowed` none may.
    // False when a request to stop came first.
    bool prepare(const LinearGaussianStateSpace& model, std::span<const double> observations,
                 const double* process_root, std::size_t n, bool allowed, const stop::Flag* flag);

    // The block that may leave the factor S (n × n, rows in the exponents `e`) now, into
    // index; its size, 0 for none.
    std::size_t decide(const double* s, std::size_t n, const ScaleExponent* e);

    // Takes the block decide chose out of S: S_J from its rows, and the other rows made
    // again without them, their largest entries into `scales` (the block's rows' too).
    // Uses `buf`, `stack` (n × n), `r` (n × n), `basis` (n × n) and `order` (n). False,
    // with S as it was, where either factor would leave a residual out at its rank
    // cut-off.
    bool take(double* s, std::size_t n, OrthogonalBuffers buf, double* stack, double* r, double* basis,
              std::size_t* order);

    // T̃_JJ⁻¹ from the step's T̃ (n × n). False where T̃_JJ is singular or the inverse
    // leaves the range.
    bool invert(const double* transition, std::size_t n);

    // Ŝ_J = T̃_JJ S_J, its rows' largest entries, (with `covariances`) Ŝ_J Ŝ_Jᵀ in the
    // caller's units, the block's coordinates in the exponents `e` (nullptr: all 0), and
    // (with `backward`) the gain. The gain is the ratio of the factors the step made
    // rather than T̃_JJ⁻¹: the smoother then gives back the filter's own spread, where the
    // rounding of T̃_JJ⁻¹ against theirs grew by a few ulps at every step back (2e-13 of a
    // root of -0.9's variance after 1,600 steps).
    void predict(const double* transition, std::size_t n, bool covariances, bool backward, const ScaleExponent* e);

    // S_J ← Ŝ_J once the step is done; false where the block, in the exponents `e` it
    // has now, must rejoin the factor.
    bool advance(std::size_t n, const ScaleExponent* e);

    // Puts S_J back into the rows of S it left (in the last `count` columns, which S's
    // other rows leave zero) and carries nothing further.
    void rejoin(double* s, std::size_t n);

    // S with the block in its rows, into `full`.
    void joined(const double* s, std::size_t n, double* full) const;
};

}  // namespace vornak::state_space::detail
