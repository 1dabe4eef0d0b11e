// Prediction data from Python, through the same conversion as training data.
#include "sampling/prediction_binding.hpp"

#include <utility>

#include "data_input.hpp"

namespace vornak::bindings::prediction_binding {

std::optional<DataInputs> prediction_inputs(py::handle data) {
    if (data.is_none()) return std::nullopt;
    data_input::ParsedData parsed = data_input::parse_data_dict(data);
    return data_input::data_inputs_from_maps(std::move(parsed.vectors), std::move(parsed.matrices));
}

}  // namespace vornak::bindings::prediction_binding
