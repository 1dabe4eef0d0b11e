// The graph-model artifact of a CompiledModel: its structure as versioned JSON,
// without the bind defaults or any bound data.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "model/compiled.hpp"

namespace vornak::bindings::model_artifact {

namespace py = pybind11;

// The model's artifact text; a core error raised by the error rule.
std::string encode(const compiled::PyCompiledModel& model);
// A new CompiledModel without defaults, rebuilt from an artifact; discrete priors,
// which no gradient sampler can draw, are refused.
py::object decode(std::string_view text);

}  // namespace vornak::bindings::model_artifact
