// The compiler from a model specification to a validated computation graph: priors
// (entries of the parameter vector, their transforms, value nodes and log-density
// terms, with promotion of scalar priors used on the right of a matrix product and
// automatic non-centring of hierarchical normals), predictor expressions with
// linear predictors folded into one node, likelihood terms, potentials and
// deterministics, and the display records that map sampled parameter vectors to
// the values users see (fit/display.hpp converts draws with them).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "graph/graph.hpp"
#include "model/spec.hpp"

namespace vornak::compile {

using spec::kMaxParameterValues;

// Compiles a specification with the given data (the specification's own data maps
// are not read): literal checks, references, priors, likelihoods, potentials,
// deterministics, dimension names, unique output names, then the graph's shapes.
std::expected<CompiledDefinition, ModelError> compile(const spec::ModelSpec& spec,
                                                      const spec::VectorDataMap& vector_data,
                                                      const spec::MatrixDataMap& matrix_data);

// A normal prior with a hyperparameter that names a parameter, and not promoted to a
// vector, is sampled as mu + sigma * z with z standard normal.
bool should_auto_noncenter(const PriorSpec& prior, const spec::MatvecColumns& matvec_columns);

}  // namespace vornak::compile
