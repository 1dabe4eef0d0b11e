// The smoother of a validated series: the square-root recursion kept for its backward
// conditionals, then the backward steps from the last state that anything tells, each
// smoothed covariance rebuilt from an orthogonalised factor.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/stop.hpp"
#include "state_space/model.hpp"
#include "state_space/pass.hpp"

namespace vornak::state_space::detail {

// What a caller keeps of a smoother's pass besides the smoothed result: nothing, the
// factor of the last state's covariance (a forecast goes on from it), or that and what
// the state draws read (the backward conditionals, the means, the informed factor).
enum class KeptOfPass : std::uint8_t { Nothing, FinalRoot, Draws };

// The smoother on a validated series: the pass runs on `model`, in the coordinates that
// `options` name, and its results come back in those of `caller` (the same model, or the
// one `model` is the Schur form of). A failure of the pass is what the filter would refuse
// the series for; a failure of the smoother's own products is marked Cause::Product.
Expected<KalmanSmootherResult> smooth_series(const LinearGaussianStateSpace& model,
                                             const LinearGaussianStateSpace& caller,
                                             std::span<const double> observations, const PassOptions& options,
                                             KeptOfPass keep = KeptOfPass::Nothing, SquareRootPass* kept = nullptr);

// The coordinates that no observation sees, now or later, and that nothing couples to the
// others: z_t is zero on them at every observed step, and T, Q and P_0 join them to no
// other coordinate. Their moments given the whole series are their filtered ones, which
// are their predicted ones; the smoother gives them those. The backward steps would reach
// the same in exact arithmetic, but through gains that undo the transition: a mode that
// decays by 0.35 a step, under an initial variance of 1e32, came back 11% off at the
// first steps. Nothing when a request to stop came first.
std::optional<std::vector<bool>> unseen_coordinates(const LinearGaussianStateSpace& model,
                                                    std::span<const double> observations, const stop::Flag* flag);

}  // namespace vornak::state_space::detail
