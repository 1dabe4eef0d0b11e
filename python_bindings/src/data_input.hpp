// The one road by which Python data enters the system: numbers, nested lists and
// tuples, NumPy arrays and scalars become 64-bit floats in row-major order with a
// shape, and whatever a float64 would not hold exactly is refused with a message
// naming the data. On top of it: data dictionaries, key checks against an
// expression, per-call data laid over a model's own, and the core's DataInputs.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "graph/data.hpp"
#include "model/spec.hpp"

namespace vornak::bindings::data_input {

namespace py = pybind11;

// A converted value: its elements in row-major order and its shape (empty for a scalar).
struct RealNumbers {
    std::vector<double> values;
    std::vector<std::uint64_t> shape;
};

// A parsed data dictionary: 1-D entries and 2-D entries (rows, cols, row-major values).
struct ParsedData {
    spec::VectorDataMap vectors;
    spec::MatrixDataMap matrices;
};

// `label` names the data in every message. ValueError for refused data; errors of
// NumPy and of the object's own conversion methods pass through unchanged. Values too
// many to copy raise MemoryError "argument '{argument}': cannot allocate 8.00 TiB for
// 1099511627776 values", or with `label` in front when no `argument` is named.
RealNumbers real_numbers(py::handle value, std::string_view label, std::string_view argument = {});

// Each value under the label "data key '{key}'"; 1-D values become vectors, 2-D
// values matrices. TypeError for a key that is not a str; ValueError naming
// `argument` for one UTF-8 cannot hold.
ParsedData parse_data_dict(py::handle dict, const char* argument = "data");

// The observed key must be 1-D data, then every key the expression reads must exist
// in the map of its kind.
void validate_data_keys(const MuExpr& expr, std::string_view observed_key, const spec::VectorDataMap& vectors,
                        const spec::MatrixDataMap& matrices);
void validate_expr_keys(const MuExpr& expr, const spec::VectorDataMap& vectors, const spec::MatrixDataMap& matrices);

// Lays per-call data over a model's: a key given here replaces the model's entry of
// that key whichever kind either side holds, so no key ends up in both maps.
void merge_data_overrides(spec::VectorDataMap& base_vectors, spec::MatrixDataMap& base_matrices,
                          spec::VectorDataMap&& override_vectors, spec::MatrixDataMap&& override_matrices);

// The maps as shared payloads; the rvalue form moves each vector into its payload.
DataInputs data_inputs_from_maps(const spec::VectorDataMap& vectors, const spec::MatrixDataMap& matrices);
DataInputs data_inputs_from_maps(spec::VectorDataMap&& vectors, spec::MatrixDataMap&& matrices);

// Every matrix's rows x cols must not overflow and must equal its number of values.
void validate_matrix_storage(const spec::MatrixDataMap& matrices);

// Whether an integer survives the trip through the nearest float64 unchanged. The
// nearest double must lie inside the integer type's range: 2**63 - 1 rounds to 2**63,
// which a saturating conversion would turn silently back into 2**63 - 1.
bool exact_integer(std::int64_t value);
bool exact_integer(std::uint64_t value);

}  // namespace vornak::bindings::data_input
