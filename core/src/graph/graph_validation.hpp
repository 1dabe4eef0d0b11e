// Structural checks of a graph against the dataset it will be evaluated on: slot
// coverage, topology, unique output names, node lengths and dimension names, and
// scalar operands. After they pass, evaluation indexes every list without tests.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "graph/data.hpp"
#include "graph/graph.hpp"

namespace vornak {

namespace autodiff {

// Every vector, observation and matrix slot index the nodes read has a payload.
std::expected<void, std::string> validate_slot_coverage(const Graph& graph, const DataBinding& binding);

// Topology, output names, then the length of every node (0 for a scalar), indexed
// by node id; lengths of data come from the binding.
std::expected<std::vector<std::uint64_t>, std::string> validate_node_lengths(const Graph& graph,
                                                                              const DataBinding& binding);

// The binding's own checks against the graph, then slot coverage again.
std::expected<void, std::string> validate_binding_slots(const Graph& graph, const DataBinding& binding);

}  // namespace autodiff
}  // namespace vornak
