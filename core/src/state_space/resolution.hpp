// How a series runs: the one decision that the filter, the smoother, the forecast and the
// state draws all go through, so that each takes the same route on the same series.
//
// 1. The caller's coordinates. Where the filter answers there (or refuses for any reason
//    but a spread its factors left out), that is the route.
// 2. Where an observation would see more of such a spread than it resolves, the
//    transition's ordered Schur coordinates (schur.hpp), where each mode is rounded at its
//    own size, when the transition is stable and close to normal: the route where the
//    filter answers there and every coordinate's spread comes back to its own size.
// 3. Else the caller's coordinates with the spread accepted, where a recursion whose
//    forward cut-offs sit kFinerCutoff times lower gives the same smoothed answer to the
//    guide's precision (the spread left out was rounding the factor carries anyway).
// 4. Else, where the two agree on every moment and part in the log likelihood alone, the
//    caller's coordinates at those finer cut-offs, refusing a spread they leave out as
//    route 1 does: the route where the filter answers there.
// 5. Else refused, naming the furthest observation any route reached.
//
// Each step's verdict is the filter's alone, read from the operation's own pass (see
// run_pass): an operation whose own products fail on the route the filter takes reports
// that failure, and no route is tried again to learn a verdict. What an operation
// computed on its route is what it returns.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "base/size_limit.hpp"
#include "base/stop.hpp"
#include "state_space/model.hpp"
#include "state_space/pass.hpp"
#include "state_space/schur.hpp"
#include "state_space/smoother.hpp"

namespace vornak::state_space::detail {

// Whether two log likelihoods agree to the precision the guide states for them, `noise`
// being noise_log_scale of their series, and whether two smoothers' moments do (see
// resolution.cpp).
bool log_likelihoods_agree(double la, double lb, double noise);
bool moments_agree(const KalmanSmootherResult& a, const KalmanSmootherResult& b, std::size_t n);

// ½ Σ log h_t over the observed values. A change of units moves it by as much as it moves
// a log likelihood, the other way, so their sum is a scale the units leave alone.
double noise_log_scale(const LinearGaussianStateSpace& model, std::span<const double> observations);

// How far the log likelihood of a pass at the finer cut-offs moves, from `finer` (its value
// on the inputs as given), when every input is moved by one ulp (zeros and missing values
// aside; variances, and the diagonals of Q and P_0, away from zero), up or down as
// `pattern` draws it: a filter pass on a nudged copy. Zero where that pass fails; its error
// where it was asked to stop.
Expected<double> rounding_movement(const LinearGaussianStateSpace& model, std::span<const double> observations,
                                   double finer, std::uint64_t pattern);

// Whether the route an operation just ran on decides the series: where its filter answers
// there, the operation's result or its own failure, or a request to stop. Otherwise the
// refusal goes on, replaced by the route's own where that names a later observation.
template <class Result>
bool route_decides(const Expected<Result>& again, StateSpaceError& refusal) {
    using Cause = StateSpaceError::Cause;
    if (again || again.error().is_stop() || again.error().cause == Cause::Product) return true;
    if (again.error().cause == Cause::UnresolvedSpread && again.error().step > refusal.step) refusal = again.error();
    return false;
}

// Step 4, where the two smoothers of step 3 agree on every moment but their log
// likelihoods part beyond the guide's precision and beyond what the inputs' rounding moves
// the finer one by: the spread the accepting pass leaves out reaches the log likelihood
// alone, and the finer one leaves out 2^28 times less of it. Where no observation sees
// more of that than route 1 resolves (kLeftOutSeen of its noise), the finer pass is an
// answer by route 1's own rule, its moments those the two agree on. A system of nine
// coordinates under a diffuse start of 2e22·h, whose dense block the observations pin
// while a decaying mode feeds an unseen one through a coupling of 9.7e5 (so no Schur
// route), had its accepted log likelihood 7.3e-8 off (1.6e-10 of |ll + noise|) and its
// filtered means 2.4e-8 of their standard deviation, the finer ones 1.7e-12 and 1.6e-12,
// where a one-ulp change of the inputs moves the exact ones by 6e-12; a decaying-mode
// system of 8 states at 5.7e17·h had its accepted log likelihood 1.7e-7 off and the finer
// one 3.7e-11, where a one-ulp change moves the exact one by 6e-11 to 4e-10.
template <class Operation>
Expected<typename Operation::Result> at_finer_cut_offs(const LinearGaussianStateSpace& model, Operation& op,
                                                       StateSpaceError refusal) {
    auto again = op.run(model, {LeftOutSpread::RefuseAtFinerCutoff, nullptr});
    if (route_decides(again, refusal)) return again;
    return std::unexpected(std::move(refusal));
}

// Steps 3 and 4 for an operation, after `refusal` in the caller's coordinates and, where
// tried, in the Schur ones: the answer of the smoother that accepts the spread, made into
// the operation's result, or the operation's own result at the finer cut-offs, or the
// refusal.
template <class Operation>
Expected<typename Operation::Result> compare_cut_offs(const LinearGaussianStateSpace& model,
                                                      std::span<const double> observations, Operation& op,
                                                      StateSpaceError refusal) {
    const std::size_t steps = observations.size();
    const std::size_t n = model.dimension;
    // The smoother that checks runs first, and its result (three lists of N·n² values)
    // waits beside the pass of the one that is the answer (its gains, its conditional
    // roots, two lists' worth, and its two covariance lists) and, for the draws, the copy
    // of the gains they keep, since the smoother writes its covariances over the gains:
    // 9·N·n² values at the most, once the operation has let go of what its refused routes
    // left it holding. The other order would hold the answer's result and what the draws
    // keep (six lists) beside the checking pass's five.
    if (auto size = AllocationLimitError::check("state-space comparison of rank cut-offs", {9, steps, n, n}); !size)
        return std::unexpected(StateSpaceError::from(size.error()));
    op.release();
    auto finer = smooth_series(model, model, observations, {LeftOutSpread::AcceptAtFinerCutoff, nullptr});
    if (!finer) return std::unexpected(finer.error().is_stop() ? std::move(finer.error()) : std::move(refusal));
    SquareRootPass kept;
    auto accepted = smooth_series(model, model, observations, {LeftOutSpread::Accept, nullptr}, Operation::kKeep, &kept);
    if (!accepted) return std::unexpected(accepted.error().is_stop() ? std::move(accepted.error()) : std::move(refusal));
    if (!moments_agree(*accepted, *finer, n)) return std::unexpected(std::move(refusal));
    const double la = accepted->filter_result.log_likelihood;
    const double lb = finer->filter_result.log_likelihood;
    if (!log_likelihoods_agree(la, lb, noise_log_scale(model, observations))) {
        // The cut-offs moved the log likelihood alone, and by more than the guide's precision;
        // but where a one-ulp change of the inputs moves it further, the answer cannot be
        // held to that precision, and the cut-offs' part is the inputs' own rounding. A dense
        // transition without noise under a diffuse start of 1.4e16·h, whose exact log
        // likelihood a one-ulp change of T moves by 2.8e-9 to 2.6e-7 (20 random patterns,
        // 18 above 8e-9), had its two answers 1.1e-8 apart (1.5e-10 of |ll + noise|), the
        // accepted one 3.7e-8 off and the finer one 4.8e-8, the same at every power of two
        // from 2^-360 to 2^288 (4.8e-10 of |ll + noise|; against |ll|, which the units move,
        // 3.4e-11 at the units given and 1.4e-11 to 2.8e-9 across them); a decaying-mode
        // system whose accepted answer was 1.7e-7 off had them 1.7e-7 apart, where a one-ulp
        // change moves its exact value by 6e-11 to 4e-10 (step 4 answers it). The finer
        // answer's lists give way to the nudged pass's two, so that the 9·N·n² above still
        // holds.
        // One pattern of directions can run along one the answer hardly moves in (one in
        // forty did for that transition): a second is tried before the series is refused.
        *finer = KalmanSmootherResult{};
        bool within = false;
        for (std::uint64_t pattern = 0; pattern < 2 && !within; ++pattern) {
            auto moved = rounding_movement(model, observations, lb, pattern);
            if (!moved) return std::unexpected(std::move(moved.error()));
            within = std::abs(la - lb) <= *moved;
        }
        if (!within) {
            // The finer pass's lists take the room of the two runs compared.
            *accepted = KalmanSmootherResult{};
            kept = SquareRootPass{};
            return at_finer_cut_offs(model, op, std::move(refusal));
        }
    }
    return op.compared(std::move(*accepted), std::move(kept));
}

// The route of a series for an operation, and the operation's result on it. An Operation
// has a Result, `run(model, options)` on a model in the coordinates the options name
// (giving its result in the caller's), kKeep (what it keeps of a smoother's pass),
// `release()` (lets go of what its refused runs left it holding) and
// `compared(smoothed, kept)` for step 3. `cache` keeps the Schur coordinates from call
// to call (a fit's draws share their transition).
template <class Operation>
Expected<typename Operation::Result> resolve(const LinearGaussianStateSpace& model, std::span<const double> observations,
                                             Operation& op, SchurCache& cache) {
    using Cause = StateSpaceError::Cause;
    auto first = op.run(model, PassOptions{});
    if (first || first.error().cause != Cause::UnresolvedSpread) return first;
    StateSpaceError refusal = std::move(first.error());
    const stop::Flag* flag = stop::current();
    if (cache.coordinates(model, flag)) {
        const LinearGaussianStateSpace* transformed = cache.transformed(model, flag);
        if (!transformed) return std::unexpected(StateSpaceError::stopped());
        auto again = op.run(*transformed, {LeftOutSpread::Refuse, &cache.basis});
        if (route_decides(again, refusal)) return again;
    } else if (stop::requested(flag)) {
        return std::unexpected(StateSpaceError::stopped());
    }
    return compare_cut_offs(model, observations, op, std::move(refusal));
}

}  // namespace vornak::state_space::detail
