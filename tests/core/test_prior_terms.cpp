/*
 * Checks the exact graph nodes that each distribution's prior builder appends: their kinds in
 * order, their operand ids, their constants, and the bookkeeping it updates (logp_terms, n_params,
 * spans, transforms and names). Several tests start from a graph that already declares two
 * parameters, so ids, spans and offsets are checked away from zero. The expected ids are
 * positional, so a change in the order a builder appends nodes fails these tests.
 */
#include <gtest/gtest.h>

#include <vector>

#include "distributions.hpp"

using namespace vornak;

namespace {

// Lists the kinds of every node from first to the end, which are the nodes a builder has just
// appended.
std::vector<Op::Kind> kinds_from(const Graph& g, NodeId first) {
    std::vector<Op::Kind> out;
    for (std::size_t i = first; i < g.nodes.size(); ++i) out.push_back(g.nodes[i].op.kind());
    return out;
}

// Declares two leading parameters so that every builder is checked away from index 0.
Graph graph_with_two_params() {
    Graph g;
    g.add_param_with_transform("a", ParamTransform::identity());
    g.add_param_with_transform("b", ParamTransform::identity());
    return g;
}

}  // namespace

TEST(PriorTerms, NormalOnFreshGraph) {
    Graph g;
    const NodeId mu = g.add_node(Op::Const{0.0});
    const NodeId sigma = g.add_node(Op::Const{1.0});
    const NodeId raw = distributions::Normal::prior_with_nodes(g, "theta", mu, sigma);
    // Two constants occupy ids 0 and 1, so the raw parameter gets id 2 and its log-density id 3.
    EXPECT_EQ(raw, 2u);
    EXPECT_EQ(kinds_from(g, raw), (std::vector{Op::Kind::Param, Op::Kind::NormalLogp}));
    EXPECT_EQ(g.nodes[raw].name, "theta");
    // Only the raw parameter carries the prior's name.
    EXPECT_FALSE(g.nodes[raw + 1].name.has_value());
    const auto& t = *g.nodes[raw + 1].op.as<Op::NormalLogp>();
    EXPECT_EQ(t.x, raw);
    EXPECT_EQ(t.mu, mu);
    EXPECT_EQ(t.sigma, sigma);
    EXPECT_EQ(g.logp_terms, std::vector<NodeId>{raw + 1});
    EXPECT_EQ(g.n_params, 1u);
    // The first parameter of a fresh graph takes span {0, 1}.
    EXPECT_EQ(g.spans, (std::vector{ParamSpan{0, 1}}));
    EXPECT_EQ(g.transforms, (std::vector{ParamTransform::identity()}));
}

TEST(PriorTerms, StudentTAddsRawThreeConstantsAndTerm) {
    Graph g = graph_with_two_params();
    // Captured before the call, so the expected ids are relative to where the builder starts.
    const NodeId first = static_cast<NodeId>(g.nodes.size());
    const NodeId raw = distributions::StudentT::prior(g, "nu_param", 3.0, -1.0, 2.5);
    EXPECT_EQ(raw, first);
    EXPECT_EQ(kinds_from(g, first), (std::vector{Op::Kind::Param, Op::Kind::Const, Op::Kind::Const,
                                                 Op::Kind::Const, Op::Kind::StudentTLogp}));
    // The literal arguments become constants in the order nu, mu, sigma.
    EXPECT_EQ(g.nodes[first + 1].op.as<Op::Const>()->value, 3.0);
    EXPECT_EQ(g.nodes[first + 2].op.as<Op::Const>()->value, -1.0);
    EXPECT_EQ(g.nodes[first + 3].op.as<Op::Const>()->value, 2.5);
    const auto& t = *g.nodes[first + 4].op.as<Op::StudentTLogp>();
    EXPECT_EQ(t.x, raw);
    EXPECT_EQ(t.nu, first + 1);
    EXPECT_EQ(t.mu, first + 2);
    EXPECT_EQ(t.sigma, first + 3);
    EXPECT_EQ(g.logp_terms, std::vector<NodeId>{first + 4});
    EXPECT_EQ(g.transforms.back(), ParamTransform::identity());
}

TEST(PriorTerms, UniformAsThirdParameterUsesItsOwnSpanAndReturnsIntervalNode) {
    Graph g = graph_with_two_params();
    const NodeId first = static_cast<NodeId>(g.nodes.size());
    const NodeId value = distributions::Uniform::prior(g, "u", -2.0, 5.0);
    EXPECT_EQ(kinds_from(g, first),
              (std::vector{Op::Kind::Param, Op::Kind::Interval, Op::Kind::SpanIntervalJacobian}));
    // The returned id is the interval-mapped value, not the raw parameter.
    EXPECT_EQ(value, first + 1);
    const auto& iv = *g.nodes[value].op.as<Op::Interval>();
    EXPECT_EQ(iv.a, first);
    EXPECT_EQ(iv.lower, -2.0);
    EXPECT_EQ(iv.upper, 5.0);
    const auto& j = *g.nodes[first + 2].op.as<Op::SpanIntervalJacobian>();
    // The two earlier parameters hold slots 0 and 1, so this parameter's span starts at 2.
    EXPECT_EQ(j.span, (ParamSpan{2, 1}));
    EXPECT_EQ(j.lower, -2.0);
    EXPECT_EQ(j.upper, 5.0);
    EXPECT_EQ(g.logp_terms, std::vector<NodeId>{first + 2});
    EXPECT_EQ(g.transforms.back(), ParamTransform::interval(-2.0, 5.0));
    EXPECT_EQ(g.spans.back(), (ParamSpan{2, 1}));
}

TEST(PriorTerms, ExponentialIsGammaOfShapeExactlyOne) {
    Graph g = graph_with_two_params();
    const NodeId rate = g.add_node(Op::Const{4.0});
    const NodeId first = static_cast<NodeId>(g.nodes.size());
    // The builder adds shape 1 as a constant and reuses the caller's rate node; the gamma term
    // reads the raw node, not the exp value.
    const NodeId value = distributions::Exponential::prior_with_node_rate(g, "lam", rate);
    EXPECT_EQ(kinds_from(g, first),
              (std::vector{Op::Kind::Param, Op::Kind::Exp, Op::Kind::Const, Op::Kind::GammaLogp}));
    EXPECT_EQ(value, first + 1);
    EXPECT_EQ(g.nodes[value].op.as<Op::Exp>()->a, first);
    EXPECT_EQ(g.nodes[first + 2].op.as<Op::Const>()->value, 1.0);
    const auto& t = *g.nodes[first + 3].op.as<Op::GammaLogp>();
    EXPECT_EQ(t.z, first);
    EXPECT_EQ(t.shape, first + 2);
    EXPECT_EQ(t.rate, rate);
    EXPECT_EQ(g.logp_terms, std::vector<NodeId>{first + 3});
    EXPECT_EQ(g.transforms.back(), ParamTransform::exp());
}

TEST(PriorTerms, LogNormalPutsNormalDensityOnRawValue) {
    Graph g;
    const NodeId mu = g.add_node(Op::Const{0.5});
    const NodeId sigma = g.add_node(Op::Const{2.0});
    const NodeId value = distributions::LogNormal::prior_with_nodes(g, "scale", mu, sigma);
    // mu and sigma take ids 0 and 1, so the builder's nodes start at 2: raw 2, exp 3 and the
    // density 4, which is placed on the raw node.
    EXPECT_EQ(kinds_from(g, 2), (std::vector{Op::Kind::Param, Op::Kind::Exp, Op::Kind::NormalLogp}));
    EXPECT_EQ(value, 3u);
    const auto& t = *g.nodes[4].op.as<Op::NormalLogp>();
    EXPECT_EQ(t.x, 2u);
    EXPECT_EQ(t.mu, mu);
    EXPECT_EQ(t.sigma, sigma);
    EXPECT_EQ(g.logp_terms, std::vector<NodeId>{4});
    EXPECT_EQ(g.transforms.back(), ParamTransform::exp());
}

TEST(PriorTerms, GammaUsesLiteralShapeAndRate) {
    Graph g;
    // On an empty graph the raw node is 0, the exp value 1, the shape and rate constants 2 and 3,
    // and the term 4.
    const NodeId value = distributions::Gamma::prior(g, "g", 2.5, 0.5);
    EXPECT_EQ(kinds_from(g, 0), (std::vector{Op::Kind::Param, Op::Kind::Exp, Op::Kind::Const, Op::Kind::Const,
                                             Op::Kind::GammaLogp}));
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(g.nodes[2].op.as<Op::Const>()->value, 2.5);
    EXPECT_EQ(g.nodes[3].op.as<Op::Const>()->value, 0.5);
    const auto& t = *g.nodes[4].op.as<Op::GammaLogp>();
    EXPECT_EQ(t.z, 0u);
    EXPECT_EQ(t.shape, 2u);
    EXPECT_EQ(t.rate, 3u);
    EXPECT_EQ(g.logp_terms, std::vector<NodeId>{4});
    // Only the raw node is named; every node the builders add is unnamed.
    for (std::size_t i = 1; i < g.nodes.size(); ++i) EXPECT_FALSE(g.nodes[i].name.has_value());
    // The name index maps the prior's name to the raw node 0, not to the returned value node 1.
    EXPECT_EQ(g.name_index.at("g"), 0u);
}
