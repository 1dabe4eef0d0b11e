// CompiledModel to and from its graph-model artifact.
#include "model/model_artifact.hpp"

#include <utility>

#include "errors.hpp"
#include "model/builder.hpp"

namespace vornak::bindings::model_artifact {

// Serialises only the compiled model's graph model; a failure from the core's JSON writer is moved
// into a model error and thrown, so a caller either gets the full text or an exception.
std::string encode(const compiled::PyCompiledModel& model) {
    auto text = model.model.to_json();
    if (!text) throw errors::model_error(std::move(text.error()));
    return std::move(*text);
}

py::object decode(std::string_view text) {
    auto model = GraphModel::from_json(text);
    if (!model) throw errors::model_error(std::move(model.error()));
    // Checked before wrapping, so an artifact with discrete priors never yields a CompiledModel;
    // the two empty arguments give the rebuilt model no defaults and no bound data.
    builder::reject_discrete_priors_for_gradient_sampling(model->definition.priors);
    return compiled::make_compiled_model(std::move(*model), {}, {});
}

}  // namespace vornak::bindings::model_artifact
