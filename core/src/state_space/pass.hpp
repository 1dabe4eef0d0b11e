// What the routes of a series (resolution.cpp) set on one square-root pass beyond its
// mode: how it treats a spread its rank cut-offs leave out, and the coordinates it runs
// in; and the internal entry that takes them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "state_space/model.hpp"

namespace vornak::state_space {

struct SchurBasis;

namespace detail {

// What a pass does where an observation would see more of the spread its rank cut-offs
// left out than it resolves (see LeftOut).
enum class LeftOutSpread : std::uint8_t {
    Refuse,               // refuse the series at that observation
    RefuseAtFinerCutoff,  // refuse it there, with every forward cut-off kFinerCutoff times lower
    Accept,               // run on, the spread lost
    AcceptAtFinerCutoff,  // run on with every forward cut-off kFinerCutoff times lower
};

// How much lower the forward orthogonalisations' rank cut-offs sit in a pass that
// checks whether a lost spread moves the answer: at the rounding of the rows themselves.
// Only the forward ones: the backward conditionals choose their directions by the
// balance of their own rounding against the noise (see augmented_backward), and the
// smoother's cut-off only drops what its stack already spans.
inline constexpr double kFinerCutoff = 0x1p-14;

struct PassOptions {
    LeftOutSpread left_out = LeftOutSpread::Refuse;
    // Where the pass runs in the transition's Schur coordinates: U, so that every
    // covariance is rebuilt from the caller's factor U S and each coordinate's spread is
    // judged at its own size (see SchurBasis::resolves).
    const SchurBasis* basis = nullptr;
    // Whether the pass may carry a block beside its factor (see CarriedBlock): a pass that
    // runs again because one came back into view carries none.
    bool carry = true;
};

// square_root_pass_into with options. Where a pass that keeps backward conditionals fails
// in one of them, or keeps no covariance lists to judge, it runs on as the filter would
// and reports what the filter would refuse the series for, its own failure otherwise: a
// caller need not run the filter again to learn it.
Expected<void> run_pass(const LinearGaussianStateSpace& model, std::span<const double> observations, PassMode mode,
                        const PassOptions& options, PassWorkspace& ws, SquareRootPass& out);

// The factor R_Q of the model's Q into ws.process_root, as a pass makes it: a request to
// stop, or a Q no longer positive semidefinite, is its error.
Expected<void> process_root_for(const LinearGaussianStateSpace& model, PassWorkspace& ws);

// What the filter refuses a pass's series for once its recursion has run to the end: a
// log likelihood that is not finite, then the first predicted, then the first filtered
// covariance (or mean) that is not, from the pass's lists or, where it keeps none, from
// its records. Nothing where the filter answers.
std::optional<StateSpaceError> filter_refusal(const SquareRootPass& pass);

}  // namespace detail

}  // namespace vornak::state_space
