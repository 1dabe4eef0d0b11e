// The six scalar prior builders: the nodes each adds (in order, with operands and
// names), the node it returns, the parameter's transform and span, and the one
// log-density term it registers.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "graph/distributions.hpp"

using namespace vornak;

namespace {

// "#id Kind(operands)" plus " 'name'" for a named node.
std::string describe(const Graph& g, NodeId id) {
    // Builds the text form used in the expected lists, so the format here and in the cases must
    // agree.
    const Node& node = g.nodes[id];
    // Ops not listed print as "other", so an unexpected op kind never matches an expected entry.
    std::string text = std::visit(
        [](const auto& o) -> std::string {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, Op::Param>) return fmt::format("Param[{}]", o.index);
            else if constexpr (std::is_same_v<T, Op::Const>) return fmt::format("Const({})", o.value);
            else if constexpr (std::is_same_v<T, Op::Exp>) return fmt::format("Exp(#{})", o.a);
            else if constexpr (std::is_same_v<T, Op::Interval>)
                return fmt::format("Interval(#{}, {}, {})", o.a, o.lower, o.upper);
            else if constexpr (std::is_same_v<T, Op::NormalLogp>)
                return fmt::format("NormalLogp(#{}, #{}, #{})", o.x, o.mu, o.sigma);
            else if constexpr (std::is_same_v<T, Op::StudentTLogp>)
                return fmt::format("StudentTLogp(#{}, #{}, #{}, #{})", o.x, o.nu, o.mu, o.sigma);
            else if constexpr (std::is_same_v<T, Op::GammaLogp>)
                return fmt::format("GammaLogp(#{}, #{}, #{})", o.z, o.shape, o.rate);
            else if constexpr (std::is_same_v<T, Op::SpanIntervalJacobian>)
                return fmt::format("SpanIntervalJacobian({}+{}, {}, {})", o.span.start, o.span.len, o.lower, o.upper);
            else return "other";
        },
        node.op.v);
    text = fmt::format("#{} {}", id, text);
    // Only named nodes get the quoted suffix; in these cases only the raw parameter node carries
    // one.
    if (node.name) text += fmt::format(" '{}'", *node.name);
    return text;
}

// One builder scenario: setup adds the nodes that the builder's node-id arguments refer to,
// returned is the id of the node the builder hands back, and transform is the one expected for the
// new parameter.
struct BuilderCase {
    const char* label;
    std::function<void(Graph&)> setup;  // nodes and parameters declared before the prior
    std::function<NodeId(Graph&)> build;
    std::vector<std::string> added;  // every node the builder adds, in order
    NodeId returned;
    ParamTransform transform;
};

TEST(PriorTerms, EachBuilderAddsItsParameterValueNodeAndOneTerm) {
    // Adds Const mu as node #0 and Const sigma as node #1, the ids later passed as hyperparameter
    // nodes.
    auto constants = [](double mu, double sigma) {
        return [=](Graph& g) {
            g.add_node(Op::Const{mu});
            g.add_node(Op::Const{sigma});
        };
    };
    // Two leading parameters check the builders away from index 0.
    auto two_params = [](Graph& g) {
        // Each call adds one parameter and one node, so after this nodes #0 and #1 and parameters
        // 0 and 1 are taken, and the builder's parameter becomes Param[2] at node #2.
        g.add_param_with_transform("a", ParamTransform::identity());
        g.add_param_with_transform("b", ParamTransform::identity());
    };
    const std::vector<BuilderCase> cases = {
        {"normal on node hyperparameters", constants(0.0, 1.0),
         [](Graph& g) { return distributions::Normal::prior_with_nodes(g, "theta", 0, 1); },
         {"#2 Param[0] 'theta'", "#3 NormalLogp(#2, #0, #1)"}, 2, ParamTransform::identity()},
        {"Student-t: raw node, three constants, term", two_params,
         [](Graph& g) { return distributions::StudentT::prior(g, "nu_param", 3.0, -1.0, 2.5); },
         {"#2 Param[2] 'nu_param'", "#3 Const(3)", "#4 Const(-1)", "#5 Const(2.5)",
          "#6 StudentTLogp(#2, #3, #4, #5)"},
         2, ParamTransform::identity()},
        {"uniform returns the interval node; its Jacobian spans its own entry", two_params,
         [](Graph& g) { return distributions::Uniform::prior(g, "u", -2.0, 5.0); },
         {"#2 Param[2] 'u'", "#3 Interval(#2, -2, 5)", "#4 SpanIntervalJacobian(2+1, -2, 5)"}, 3,
         ParamTransform::interval(-2.0, 5.0)},
        {"exponential is the gamma density of shape exactly one",
         [&](Graph& g) {
             // Node #2 becomes Const 4, the rate node passed to prior_with_node_rate; the builder
             // then starts at #3.
             two_params(g);
             g.add_node(Op::Const{4.0});
         },
         [](Graph& g) { return distributions::Exponential::prior_with_node_rate(g, "lam", 2); },
         {"#3 Param[2] 'lam'", "#4 Exp(#3)", "#5 Const(1)", "#6 GammaLogp(#3, #5, #2)"}, 4, ParamTransform::exp()},
        {"log-normal puts the normal density on the raw value", constants(0.5, 2.0),
         [](Graph& g) { return distributions::LogNormal::prior_with_nodes(g, "scale", 0, 1); },
         {"#2 Param[0] 'scale'", "#3 Exp(#2)", "#4 NormalLogp(#2, #0, #1)"}, 3, ParamTransform::exp()},
        {"gamma with literal shape and rate", [](Graph&) {},
         [](Graph& g) { return distributions::Gamma::prior(g, "g", 2.5, 0.5); },
         {"#0 Param[0] 'g'", "#1 Exp(#0)", "#2 Const(2.5)", "#3 Const(0.5)", "#4 GammaLogp(#0, #2, #3)"}, 1,
         ParamTransform::exp()},
    };
    for (const BuilderCase& c : cases) {
        SCOPED_TRACE(c.label);
        Graph g;
        c.setup(g);
        // Snapshots the node count, parameter count and term list, so the checks below see only
        // what the builder added.
        const auto first = static_cast<NodeId>(g.nodes.size());
        const std::uint64_t index = g.n_params;
        const std::vector<NodeId> terms_before = g.logp_terms;
        EXPECT_EQ(c.build(g), c.returned);
        std::vector<std::string> added;
        // Lists every node from the first new id to the end, so an extra or missing node shows up
        // as a list mismatch.
        for (NodeId id = first; id < g.nodes.size(); ++id) added.push_back(describe(g, id));
        EXPECT_EQ(added, c.added);
        // One new entry with its own span and transform; the raw node carries its name.
        EXPECT_EQ(g.n_params, index + 1);
        EXPECT_EQ(g.spans.back(), (ParamSpan{index, 1}));
        EXPECT_EQ(g.transforms.size(), index + 1);
        EXPECT_EQ(g.transforms.back(), c.transform);
        // The parameter's name maps to the first added node, the raw Param node, even where the
        // builder returns an Exp or Interval node.
        EXPECT_EQ(g.name_index.at(g.param_names[index]), first);
        // The last node is the one term, registered once.
        std::vector<NodeId> terms = terms_before;
        // The expected terms are the old list plus the last added node, so any second registration
        // fails the comparison.
        terms.push_back(static_cast<NodeId>(g.nodes.size() - 1));
        EXPECT_EQ(g.logp_terms, terms);
    }
}

}  // namespace
