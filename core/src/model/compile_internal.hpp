// The compiler's steps, declared for its own tests: linear-form extraction,
// expression lowering, likelihoods, matrix-product columns, prior lowering and the
// lookup of scalar parameter values. Callers use compile() in compile.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "graph/graph.hpp"
#include "model/compile.hpp"
#include "model/spec.hpp"

namespace vornak::compile {

// A sum of coefficient-times-column terms with at most one intercept.
struct LinearForm {
    struct Term {
        std::string param_name;
        std::string data_key;
        friend bool operator==(const Term&, const Term&) = default;
    };
    // A literal or the name of a scalar parameter.
    using Intercept = std::variant<double, std::string>;

    std::vector<Term> terms;  // tree order, left operand first
    std::optional<Intercept> intercept;
    friend bool operator==(const LinearForm&, const LinearForm&) = default;
};

// The linear form of an expression made only of Add, ParamTimesData and at most one
// Param or Const; nothing for any other shape. The form may have no terms (a lone
// Param or Const), which callers lower by kind instead.
std::optional<LinearForm> try_extract_linear(const MuExpr& expr);

// Adds the nodes, data vectors, slots and matrices computing the expression and
// returns the node of its value. Every occurrence of a data key stores its own copy.
std::expected<NodeId, ModelError> build_mu_expr(Graph& graph, const MuExpr& expr,
                                                const spec::VectorDataMap& vector_data,
                                                const spec::MatrixDataMap& matrix_data,
                                                const spec::VectorParamMap& vector_params,
                                                const spec::ScalarValueMap& scalar_values);

// The node of a likelihood's scale: a new constant, or a scalar parameter's value.
std::expected<NodeId, ModelError> resolve_sigma(const SigmaSpec& sigma, Graph& graph,
                                                const spec::ScalarValueMap& scalar_values);

// Adds a likelihood's predictor, its observed values (checked against the family's
// support) and its observation log-density term.
std::expected<void, ModelError> build_likelihood_into_graph(Graph& graph, const LikelihoodSpec& likelihood,
                                                            const spec::VectorDataMap& vector_data,
                                                            const spec::MatrixDataMap& matrix_data,
                                                            const spec::VectorParamMap& vector_params,
                                                            const spec::ScalarValueMap& scalar_values);

// Parameter name -> column count of the matrix it multiplies, from every MatVec of
// the likelihood predictors, then potentials, then deterministics (the last product
// of a parameter decides).
std::expected<spec::MatvecColumns, ModelError> collect_matvec_params(const spec::ModelSpec& spec,
                                                                     const spec::MatrixDataMap& matrices);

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

}  // namespace vornak::compile
