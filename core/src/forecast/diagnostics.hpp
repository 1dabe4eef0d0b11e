// Convergence diagnostics of forecasting posteriors: the general per-parameter table,
// with the convergence columns blanked where the draws cannot inform them.
#pragma once

#include <span>
#include <string>

#include "sampler/diagnostics.hpp"
#include "sampler/sampler.hpp"

namespace vornak::forecast_diagnostics {

// The diagnostics of draws indexed [chain][draw][parameter], without acceptance rates
// or divergences. ess_bulk, ess_tail, r_hat and mcse_mean become NaN for every row when
// there are no chains, and for a parameter when some chain has fewer than 6 draws, when
// one of its values is not finite, or when all its values are equal; ragged draws keep
// the placeholder rows of the general routine. Never fails.
DiagnosticsReport parameter_diagnostics(const ChainDraws& draws, std::span<const std::string> names);

}  // namespace vornak::forecast_diagnostics
