/*
 * Builds the computation graph of a log density by appending parameter, data and operation nodes,
 * each node's id being its position in nodes. Parameters take consecutive indices counted by
 * n_params, each with a name and an output transform. Data payloads go into data, observed or
 * matrices, each with a matching schema slot whose index is returned. Terms made through add_term
 * are also listed in logp_terms. structure_only copies everything but the payloads, and
 * with_binding fills them in again from a DataBinding, so one structure can be rebound to new
 * data.
 */
#include "graph.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>

namespace vornak {

// Maps the real line into (lower, upper) with a logistic weight, taken on the side where exp
// cannot overflow: from upper for x >= 0, and from lower otherwise. When the weight is subnormal
// or zero and the width is finite, exp(±x/2) is applied twice so the product with w does not
// underflow too early. For x = -1000 and w = 1e300, the result is lower + e^-500·(e^-500·1e300),
// which is about 5e-135 instead of 0.
double interval_map(double x, double lower, double upper) {
    const double w = upper - lower;
    const bool plain_width = std::isinf(w) || std::isnan(w);
    if (x >= 0.0) {
        const double e = std::exp(-x);
        const double s = e / (e + 1.0);
        if (plain_width || std::isnormal(s)) return upper - w * s;
        const double h = std::exp(-x / 2.0);
        return upper - h * (h * w);
    }
    const double e = std::exp(x);
    const double s = e / (e + 1.0);
    if (plain_width || std::isnormal(s)) return lower + s * w;
    const double h = std::exp(x / 2.0);
    return lower + h * (h * w);
}

// Maps an unconstrained value into the parameter's space according to its kind. The trailing
// return covers a kind value outside the enumerators.
double ParamTransform::apply(double x) const {
    switch (kind) {
        case Kind::Identity: return x;
        case Kind::Exp: return std::exp(x);
        case Kind::Logistic: return vornak::logistic(x);
        case Kind::Interval: return interval_map(x, lower, upper);
    }
    return x;
}

namespace {
// The names are in enumerator order: elementwise_name indexes this table by the op's value, and
// elementwise_from_name converts a match's position back to the op. The order must therefore
// follow ElementwiseOp.
constexpr std::array<std::string_view, kElementwiseOpCount> kElementwiseNames = {
    "Add", "Sub", "Mul", "Div", "Pow", "Neg", "Exp", "Log", "Sigmoid", "Sqrt", "Tanh", "Softplus", "Sin", "Cos",
};
}  // namespace

std::string_view elementwise_name(ElementwiseOp f) { return kElementwiseNames[static_cast<std::size_t>(f)]; }

// A linear, exact-match search. An unknown name gives nullopt.
std::optional<ElementwiseOp> elementwise_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kElementwiseNames.size(); ++i)
        if (kElementwiseNames[i] == name) return static_cast<ElementwiseOp>(i);
    return std::nullopt;
}

// A repeated name points name_index at the newest node, and the earlier node keeps its own name.
NodeId Graph::add_node(Op op, std::optional<std::string> name) {
    const auto id = static_cast<NodeId>(nodes.size());
    if (name) name_index[*name] = id;
    nodes.push_back(Node{std::move(op), std::move(name), id});
    return id;
}

// A scalar parameter takes the next index and a span of length 1. It also gets a Param node that
// refers to that index and is registered under the name.
NodeId Graph::add_param_with_transform(std::string name, ParamTransform transform) {
    const std::uint64_t index = n_params++;
    param_names.push_back(name);
    transforms.push_back(transform);
    spans.push_back(ParamSpan{index, 1});
    return add_node(Op::Param{index}, std::move(name));
}

// Reserves n consecutive indices starting at the current count and names them name[0], name[1],
// and so on. With 3 parameters already present and n = 2, this creates indices 3 and 4, named
// beta[0] and beta[1], and returns 3. No node is added, and n = 0 still records an empty span.
std::uint64_t Graph::add_vector_params_with_transform(std::string_view name, std::uint64_t n,
                                                      ParamTransform transform) {
    const std::uint64_t start = n_params;
    n_params += n;
    spans.push_back(ParamSpan{start, n});
    param_names.reserve(param_names.size() + n);
    transforms.reserve(transforms.size() + n);
    for (std::uint64_t i = 0; i < n; ++i) {
        param_names.push_back(fmt::format("{}[{}]", name, i));
        transforms.push_back(transform);
    }
    return start;
}

// The node's op refers to the vector slot index, not to a node id.
NodeId Graph::add_data(std::string key, std::vector<double> values) {
    const std::uint64_t slot = store_named_data_vec(key, std::move(values));
    return add_node(Op::Data{slot}, std::move(key));
}

// data and schema.vectors grow together, so the returned index addresses both. Each slot gets the
// dimension "obs".
std::uint64_t Graph::store_named_data_vec(std::string key, std::vector<double> values) {
    data.push_back(std::move(values));
    schema.vectors.push_back(DataSlot{std::move(key), "obs", SlotKind::vector()});
    return schema.vectors.size() - 1;
}

// observed and schema.observations grow together in the same way, and the slot's kind carries the
// likelihood label.
std::uint64_t Graph::add_named_obs_data(std::string key, std::string likelihood, std::vector<double> values) {
    observed.push_back(std::move(values));
    schema.observations.push_back(DataSlot{std::move(key), "obs", SlotKind::observation(std::move(likelihood))});
    return schema.observations.size() - 1;
}

// The values are stored with the declared rows and cols, and nothing here checks that rows * cols
// matches their count.
std::uint64_t Graph::store_named_matrix(std::string key, std::vector<double> values, std::uint64_t rows,
                                        std::uint64_t cols) {
    matrices.push_back(MatrixData{std::move(values), rows, cols});
    schema.matrices.push_back(DataSlot{std::move(key), "obs", SlotKind::matrix(cols)});
    return schema.matrices.size() - 1;
}

// The observation, span-prior and guard builders below all go through here, so logp_terms lists
// those terms in creation order.
NodeId Graph::add_term(Op op) {
    const NodeId id = add_node(std::move(op));
    logp_terms.push_back(id);
    return id;
}

NodeId Graph::normal_obs_logp(NodeId predictor, NodeId sigma, std::uint64_t obs_slot) {
    return add_term(Op::ObsLogp{LikelihoodFamily::Normal, predictor, sigma, obs_slot});
}

NodeId Graph::obs_logp_lognormal(NodeId predictor, NodeId sigma, std::uint64_t obs_slot) {
    return add_term(Op::ObsLogp{LikelihoodFamily::LogNormal, predictor, sigma, obs_slot});
}

NodeId Graph::obs_logp_negative_binomial_log(NodeId predictor, NodeId alpha, std::uint64_t obs_slot) {
    return add_term(Op::ObsLogp{LikelihoodFamily::NegativeBinomialLog, predictor, alpha, obs_slot});
}

// A prior over a range of parameter indices, such as the start and length returned by
// add_vector_params_with_transform.
NodeId Graph::vector_normal_logp(std::uint64_t start, std::uint64_t len, double mu, double sigma) {
    return add_term(Op::SpanNormalLogp{ParamSpan{start, len}, mu, sigma});
}

NodeId Graph::positive_support(NodeId node) { return add_term(Op::PositiveGuard{node}); }

// Copies every structural member and leaves data, observed and matrices empty.
Graph Graph::structure_only() const {
    Graph g;
    g.nodes = nodes;
    g.schema = schema;
    g.param_names = param_names;
    g.transforms = transforms;
    g.spans = spans;
    g.logp_terms = logp_terms;
    g.outputs = outputs;
    g.name_index = name_index;
    g.n_params = n_params;
    return g;
}

// Copies each payload's values out of the binding into the same position. Slot i of each kind in
// this schema is therefore taken to mean slot i in the binding.
Graph Graph::with_binding(const DataBinding& binding) const {
    Graph g = structure_only();
    g.data.reserve(binding.vector_payloads().size());
    for (const Payload& p : binding.vector_payloads()) g.data.push_back(*p);
    g.observed.reserve(binding.observation_payloads().size());
    for (const Payload& p : binding.observation_payloads()) g.observed.push_back(*p);
    g.matrices.reserve(binding.matrix_payloads().size());
    for (const MatrixBinding& m : binding.matrix_payloads()) g.matrices.push_back(MatrixData{*m.values, m.rows, m.cols});
    return g;
}

// A depth-first search over dependencies from start. It returns the smallest parameter index
// reached, whether from a Param node or from the first index of a non-empty span, and nullopt when
// none is reached. Ids out of range are skipped, and seen prevents revisiting shared subgraphs.
std::optional<std::uint64_t> Graph::reachable_param(NodeId start) const {
    std::vector<bool> seen(nodes.size(), false);
    std::vector<NodeId> stack{start};
    std::optional<std::uint64_t> best;
    auto contribute = [&](std::uint64_t index) {
        if (!best || index < *best) best = index;
    };
    while (!stack.empty()) {
        const NodeId id = stack.back();
        stack.pop_back();
        if (id >= nodes.size() || seen[id]) continue;
        seen[id] = true;
        const Op& op = nodes[id].op;
        if (const auto* p = op.as<Op::Param>()) contribute(p->index);
        op.visit_dependencies([&](NodeId n) { stack.push_back(n); },
                              [&](ParamSpan s) {
                                  // Op::Param's own span is its index, contributed above.
                                  if (!op.is<Op::Param>() && s.len != 0) contribute(s.start);
                              });
    }
    return best;
}

// Produces one head per ObsLogp node, in node order. The likelihood label comes from the slot's
// observation kind, or else from the node's name. A slot index past the schema falls back to
// dimension "obs", and len is 0 when no observed payload sits at that index, as after
// structure_only.
std::vector<ObservationHead> Graph::observation_heads() const {
    std::vector<ObservationHead> heads;
    for (const Node& node : nodes) {
        const auto* o = node.op.as<Op::ObsLogp>();
        if (!o) continue;
        ObservationHead h;
        h.dispersion = o->dispersion;
        h.predictor = o->predictor;
        h.observed_slot = o->obs_slot;
        h.family = o->family;
        if (o->obs_slot < schema.observations.size()) {
            const DataSlot& slot = schema.observations[o->obs_slot];
            h.dim = slot.dim;
            if (slot.kind.tag == SlotKind::Tag::Observation) h.likelihood = slot.kind.likelihood;
            else if (node.name) h.likelihood = *node.name;
        } else {
            h.dim = "obs";
            if (node.name) h.likelihood = *node.name;
        }
        h.len = o->obs_slot < observed.size() ? observed[o->obs_slot].size() : 0;
        heads.push_back(std::move(h));
    }
    return heads;
}

}  // namespace vornak
