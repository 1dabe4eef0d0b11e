/*
 * Each builder declares one scalar parameter in the graph, adds any literal hyperparameters as
 * constant nodes, and appends exactly one log-density term to the graph's term list through the
 * local add_term helper. For an identity transform the raw parameter node is returned; for the
 * other transforms it is the transformed value node, so callers build on the parameter's own
 * scale.
 */
#include "graph/distributions.hpp"

#include <utility>

namespace vornak::distributions {

namespace {
// Appends the node and also records its id as a log-density term, so the graph sums it into the
// density; returns that id.
NodeId add_term(Graph& graph, Op op) {
    const NodeId id = graph.add_node(std::move(op));
    graph.logp_terms.push_back(id);
    return id;
}
}  // namespace

NodeId Normal::prior_with_nodes(Graph& graph, std::string name, NodeId mu, NodeId sigma) {
    const NodeId raw = graph.add_param_with_transform(std::move(name), ParamTransform::identity());
    add_term(graph, Op::NormalLogp{raw, mu, sigma});
    return raw;
}

NodeId StudentT::prior(Graph& graph, std::string name, double nu, double mu, double sigma) {
    const NodeId raw = graph.add_param_with_transform(std::move(name), ParamTransform::identity());
    // Literal hyperparameters become Const nodes before the term is built, so the term can refer
    // to them by id the same way the node-taking builders do.
    const NodeId nu_node = graph.add_node(Op::Const{nu});
    const NodeId mu_node = graph.add_node(Op::Const{mu});
    const NodeId sigma_node = graph.add_node(Op::Const{sigma});
    add_term(graph, Op::StudentTLogp{raw, nu_node, mu_node, sigma_node});
    return raw;
}

NodeId Uniform::prior(Graph& graph, std::string name, double lower, double upper) {
    // Read before add_param_with_transform increments n_params, so this is the new parameter's own
    // index, the one the Jacobian span below covers.
    const std::uint64_t index = graph.n_params;
    const NodeId raw = graph.add_param_with_transform(std::move(name), ParamTransform::interval(lower, upper));
    const NodeId value = graph.add_node(Op::Interval{raw, lower, upper});
    // The term covers the raw parameter index through a span of length 1; no separate density node
    // is added for the uniform.
    add_term(graph, Op::SpanIntervalJacobian{ParamSpan{index, 1}, lower, upper});
    return value;
}

NodeId Exponential::prior_with_node_rate(Graph& graph, std::string name, NodeId rate) {
    const NodeId raw = graph.add_param_with_transform(std::move(name), ParamTransform::exp());
    const NodeId value = graph.add_node(Op::Exp{raw});
    const NodeId shape = graph.add_node(Op::Const{1.0});
    // The density term is given the raw node, not the e^z node; the e^z node is what callers
    // receive.
    add_term(graph, Op::GammaLogp{raw, shape, rate});
    return value;
}

NodeId LogNormal::prior_with_nodes(Graph& graph, std::string name, NodeId mu, NodeId sigma) {
    const NodeId raw = graph.add_param_with_transform(std::move(name), ParamTransform::exp());
    const NodeId value = graph.add_node(Op::Exp{raw});
    add_term(graph, Op::NormalLogp{raw, mu, sigma});
    return value;
}

NodeId Gamma::prior(Graph& graph, std::string name, double alpha, double beta) {
    const NodeId raw = graph.add_param_with_transform(std::move(name), ParamTransform::exp());
    const NodeId value = graph.add_node(Op::Exp{raw});
    const NodeId shape = graph.add_node(Op::Const{alpha});
    const NodeId rate = graph.add_node(Op::Const{beta});
    add_term(graph, Op::GammaLogp{raw, shape, rate});
    return value;
}

}  // namespace vornak::distributions
