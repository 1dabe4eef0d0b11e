// The smoother of a validated series: the square-root recursion kept for its backward
// conditionals, then the backward steps from the last state that anything tells, each
// smoothed covariance rebuilt from an orthogonalised factor.
#pragma once

#include <span>

#include "state_space/model.hpp"

namespace vornak::state_space::detail {

// The smoother on a validated series, in the model's own coordinates; a failure of its
// pass is reported as the filter would report it (see LinearGaussianStateSpace::refusal_of).
Expected<KalmanSmootherResult> smooth_series(const LinearGaussianStateSpace& model,
                                             std::span<const double> observations);

}  // namespace vornak::state_space::detail
