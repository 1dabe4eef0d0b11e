// Lowering of a specification's priors into the computation graph (entries of the
// parameter vector, their transforms, value nodes and log-density terms), with the
// two rules that change a prior's shape: promotion of scalar priors used on the
// right of a matrix product to vectors, and automatic non-centring of hierarchical
// normals. Also the display records that map sampled parameter vectors to the
// values users see, and the conversion of draws to those values.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "graph.hpp"
#include "model/spec.hpp"
#include "sampler.hpp"

namespace vornak::compile {

// Parameter name -> column count of the matrix it multiplies, from every MatVec of
// the likelihood predictors, then potentials, then deterministics (the last product
// of a parameter decides).
std::expected<spec::MatvecColumns, ModelError> collect_matvec_params(const spec::ModelSpec& spec,
                                                                     const spec::MatrixDataMap& matrices);

// A normal prior with a hyperparameter that names a parameter, and not promoted to a
// vector, is sampled as mu + sigma * z with z standard normal.
bool should_auto_noncenter(const PriorSpec& prior, const spec::MatvecColumns& matvec_columns);

// Adds one prior to the graph, records its value node (scalar parameters) or span
// (vector parameters), and appends its display records.
std::expected<void, ModelError> build_prior_into_graph(const PriorSpec& prior, Graph& graph,
                                                       spec::VectorParamMap& vector_params,
                                                       spec::ScalarValueMap& scalar_values,
                                                       const spec::MatvecColumns& matvec_columns,
                                                       std::vector<DisplayParamSpec>& display);

// The value node of a scalar parameter; `use` says where it is used, for the message.
std::expected<NodeId, ModelError> lookup_param_value_node(std::string_view name,
                                                          const spec::ScalarValueMap& scalar_values,
                                                          std::string_view use);

// A Raw display record for every parameter entry from `first` to the graph's last.
void append_raw_display_params(std::vector<DisplayParamSpec>& display, const Graph& graph, std::uint64_t first);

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
