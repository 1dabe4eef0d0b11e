// The values users see of sampled draws: the compiler's display records turn each
// draw of the parameter vector into the displayed parameters (non-centred normals
// shown as mu + sigma * z), resolved once per record list.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "model/spec.hpp"
#include "sampler/sampler.hpp"

namespace vornak::compile {

// The displayed values of one draw of constrained parameter values, in display order.
std::expected<std::vector<double>, ModelError> derive_display_draw(std::span<const double> values,
                                                                   std::span<const DisplayParamSpec> display);

// Every draw converted to displayed values; the sampler's statistics are copied and
// the unconstrained draws shared.
std::expected<SampleResult, ModelError> derive_display_sample_result(const SampleResult& result,
                                                                     std::span<const DisplayParamSpec> display);

// The result itself when its parameters already are the displayed ones (after
// checking every value is finite), otherwise a converted copy.
std::expected<std::shared_ptr<const SampleResult>, ModelError> display_sample_result(
    std::shared_ptr<const SampleResult> result, std::span<const DisplayParamSpec> display);

}  // namespace vornak::compile
