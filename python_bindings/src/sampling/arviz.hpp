// Export to ArviZ, imported from Python on demand. Three helpers hide the
// difference between ArviZ generations (0.x builds an InferenceData from keyword
// groups, 1.x a DataTree from one dict); the forecasting fits share them. On top of
// them, FitResult.to_arviz assembles the groups of a general-model fit.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <span>

#include "fit/model_fit.hpp"

namespace vornak::bindings::arviz {

namespace py = pybind11;

// The major version of the imported module: the digits (an optional leading "+"
// allowed) before the first "." of its __version__. TypeError when __version__ is
// not a str; ValueError "cannot determine the ArviZ API generation from version
// '{}'" for anything else that is not an unsigned 64-bit number.
std::uint64_t arviz_api_generation(py::handle arviz);

// arviz.from_dict with each group as a keyword (generation 0) or with the groups
// dict as its one positional argument (later generations).
py::object arviz_from_groups_versioned(py::handle arviz, std::uint64_t generation, py::dict groups);

// Gives the container's posterior-predictive group the posterior draw coordinates
// of the kept draw indices, and stores the group back.
void assign_posterior_predictive_draw_coords(std::uint64_t generation, py::handle container,
                                             std::span<const std::uint64_t> kept);

// The body of FitResult.to_arviz, from its Python arguments.
py::object to_arviz(const ModelFit& fit, py::handle include_ppc, py::handle ppc_samples, py::handle ppc_seed,
                    py::handle include_log_likelihood);

// The docstring of FitResult.to_arviz (signature line included).
extern const char* const kToArvizDoc;

}  // namespace vornak::bindings::arviz
