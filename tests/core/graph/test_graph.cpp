/*
 * Checks the Graph builders, parameter transforms, the elementwise name table, dependency
 * visiting, the reachable-parameter search, data-free copies with rebinding, observation heads and
 * entry-name repeat detection. Each test calls add_* and store_* methods in sequence and then
 * reads the public vectors those calls fill (nodes, spans, param_names, transforms, schema,
 * logp_terms). Call order matters: node ids, parameter indices and slot indices are handed out in
 * the order the builders run. Table-driven tests run every case through the same steps and tag
 * each failure with the case's label.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "graph/graph.hpp"

using namespace vornak;

// Scalar parameters a and b take indices 0 and 1 and nodes 0 and 1. The vector of 3 then starts at
// index 2, so n_params becomes 5 and its span is {start 2, length 3}.
TEST(GraphBuilders, ParametersSpansAndNames) {
    Graph g;
    g.add_param_with_transform("a", ParamTransform::identity());
    g.add_param_with_transform("b", ParamTransform::exp());
    const auto nodes_before = g.nodes.size();
    // The call returns the run's first parameter index: 2, because two scalars came before it.
    EXPECT_EQ(g.add_vector_params_with_transform("beta", 3, ParamTransform::logistic()), 2u);
    EXPECT_EQ(g.nodes.size(), nodes_before) << "a vector parameter adds no node";
    EXPECT_EQ(g.n_params, 5u);
    EXPECT_EQ(g.spans.back(), (ParamSpan{2, 3}));
    EXPECT_EQ(g.param_names, (std::vector<std::string>{"a", "b", "beta[0]", "beta[1]", "beta[2]"}));
    EXPECT_EQ(g.transforms.size(), 5u);
    EXPECT_EQ(g.transforms[4], ParamTransform::logistic());
    // Node 1 is b's Param node, and its index is 1 because no vector run came before b.
    ASSERT_TRUE(g.nodes[1].op.is<Op::Param>());
    EXPECT_EQ(g.nodes[1].op.as<Op::Param>()->index, 1u);
    EXPECT_EQ(g.nodes[1].name, "b");
}

// add_node accepts a repeated name: both nodes keep it, and name_index points to whichever node
// was added last.
TEST(GraphBuilders, LaterNameWinsTheIndex) {
    Graph g;
    const NodeId first = g.add_node(Op::Const{1.0}, "x");
    const NodeId second = g.add_node(Op::Const{2.0}, "x");
    EXPECT_EQ(g.nodes[first].name, "x");
    EXPECT_EQ(g.nodes[second].name, "x");
    EXPECT_EQ(g.name_index.at("x"), second);
    // A node's id equals its position in nodes.
    EXPECT_EQ(g.nodes[second].id, second);
}

// Each store returns the slot's index within its own kind. x and g are vector slots 0 and 1, y is
// observation slot 0 and X is matrix slot 0.
TEST(GraphBuilders, DataSlotsAndTerms) {
    Graph g;
    const NodeId x = g.add_data("x", {1, 2, 3});
    EXPECT_EQ(g.store_named_data_vec("g", {0, 1, 0}), 1u);
    EXPECT_EQ(g.add_named_obs_data("y", "lik", {1, 2, 3}), 0u);
    EXPECT_EQ(g.store_named_matrix("X", {1, 2, 3, 4, 5, 6}, 3, 2), 0u);
    // Slots default to dimension "obs". The matrix kind keeps the column count 2, the last size
    // argument given for the 3 by 2 matrix.
    EXPECT_EQ(g.schema.vectors[0], (DataSlot{"x", "obs", SlotKind::vector()}));
    EXPECT_EQ(g.schema.observations[0], (DataSlot{"y", "obs", SlotKind::observation("lik")}));
    EXPECT_EQ(g.schema.matrices[0], (DataSlot{"X", "obs", SlotKind::matrix(2)}));
    const NodeId sigma = g.add_node(Op::Const{1.0});
    const NodeId term = g.normal_obs_logp(x, sigma, 0);
    const NodeId guard = g.positive_support(sigma);
    const NodeId span = g.vector_normal_logp(0, 0, 0.0, 1.0);
    // Each of the three log-density builders appends its node to logp_terms in call order.
    EXPECT_EQ(g.logp_terms, (std::vector<NodeId>{term, guard, span}));
    EXPECT_FALSE(g.nodes[term].name.has_value());
    EXPECT_EQ(g.nodes[term].op.as<Op::ObsLogp>()->family, LikelihoodFamily::Normal);
}

// Interval(0, 1) maps 0 to the midpoint 0.5.
TEST(ParamTransformApply, IntervalMapFromTheNearerEnd) {
    EXPECT_EQ(ParamTransform::interval(0, 1).apply(0.0), 0.5);
    // e^-750 underflows to 0: the half-exponent product keeps the tiny value.
    const double tiny = ParamTransform::interval(0, 1e300).apply(-750.0);
    EXPECT_GT(tiny, 0.0);
    EXPECT_NEAR(tiny / 1.9e-26, 1.0, 0.01);
    // Mirrored case: with an upper bound of 0, the value is measured from the top end, so it comes
    // out as a tiny negative number instead of rounding to 0.
    const double near_top = ParamTransform::interval(-1e300, 0).apply(750.0);
    EXPECT_LT(near_top, 0.0);
    EXPECT_NEAR(near_top / -1.9e-26, 1.0, 0.01);
    // Large inputs saturate to exactly the bounds, 4 at +1e6 and 2 at -1e6.
    EXPECT_EQ(ParamTransform::interval(2, 4).apply(1e6), 4.0);
    EXPECT_EQ(ParamTransform::interval(2, 4).apply(-1e6), 2.0);
    EXPECT_EQ(ParamTransform::logistic().apply(0.0), 0.5);
    // At -800 the logistic underflows to exactly 0.
    EXPECT_EQ(ParamTransform::logistic().apply(-800.0), 0.0);
    EXPECT_EQ(ParamTransform::exp().apply(0.0), 1.0);
    EXPECT_EQ(ParamTransform::identity().apply(-3.5), -3.5);
    // An infinite width uses the plain product.
    EXPECT_TRUE(std::isnan(ParamTransform::interval(-INFINITY, INFINITY).apply(0.0)));
}

// The names list follows enum order, so index i cast to ElementwiseOp must map to names[i] and
// back again.
TEST(ElementwiseNames, RoundTripInOrder) {
    const char* names[] = {"Add", "Sub", "Mul", "Div", "Pow", "Neg", "Exp",
                           "Log", "Sigmoid", "Sqrt", "Tanh", "Softplus", "Sin", "Cos"};
    for (int i = 0; i < kElementwiseOpCount; ++i) {
        EXPECT_EQ(elementwise_name(static_cast<ElementwiseOp>(i)), names[i]);
        EXPECT_EQ(elementwise_from_name(names[i]), static_cast<ElementwiseOp>(i));
    }
    // The lookup is case-sensitive: "add" matches nothing.
    EXPECT_FALSE(elementwise_from_name("add").has_value());
}

// visit_dependencies reports node operands to the first callback and parameter spans to the
// second. Slot indices such as LinearPredictor's data slots, MatVec's matrix or ObsLogp's
// observation are never reported. A LinearPredictor lists its coefficient nodes 1 and 2 before its
// intercept 9. A Param reports a one-long span.
TEST(VisitDependencies, FieldOrderWithInterceptsLast) {
    struct Case {
        Op op;
        std::vector<NodeId> nodes;
        std::vector<ParamSpan> spans;
    };
    const Case cases[] = {
        {Op::Elementwise{ElementwiseOp::Add, 3, 4}, {3, 4}, {}},
        {Op::Elementwise{ElementwiseOp::Neg, 3, std::nullopt}, {3}, {}},
        {Op::ObsLogp{LikelihoodFamily::Normal, 5, 6, 0}, {5, 6}, {}},
        {Op::Gather{{2, 3}, 7}, {7}, {{2, 3}}},
        {Op::Param{4}, {}, {{4, 1}}},
        {Op::LinearPredictor{9, {1, 2}, {0, 1}}, {1, 2, 9}, {}},
        {Op::MatVec{8, 0, {1, 4}}, {8}, {{1, 4}}},
        {Op::SpanBetaLogp{{0, 2}, 1.0, 1.0}, {}, {{0, 2}}},
        {Op::Const{1.0}, {}, {}},
        {Op::Data{0}, {}, {}},
        {Op::StudentTLogp{1, 2, 3, 4}, {1, 2, 3, 4}, {}},
        {Op::ShiftVector{5, 6}, {5, 6}, {}},
    };
    for (const Case& c : cases) {
        std::vector<NodeId> nodes;
        std::vector<ParamSpan> spans;
        c.op.visit_dependencies([&](NodeId n) { nodes.push_back(n); }, [&](ParamSpan s) { spans.push_back(s); });
        // The op kind identifies which case failed.
        EXPECT_EQ(nodes, c.nodes) << static_cast<int>(c.op.kind());
        EXPECT_EQ(spans, c.spans) << static_cast<int>(c.op.kind());
    }
}

// reachable_param returns the smallest parameter index any path of operands leads to. Here a is
// index 0 and v runs from index 1 to 3.
TEST(ReachableParam, SmallestIndexThroughOperands) {
    Graph g;
    const NodeId a = g.add_param_with_transform("a", ParamTransform::identity());
    const std::uint64_t start = g.add_vector_params_with_transform("v", 3, ParamTransform::identity());
    const NodeId c = g.add_node(Op::Const{2.0});
    const NodeId d = g.add_data("idx", {0.0});
    // Constant and data operands lead to no parameter.
    EXPECT_FALSE(g.reachable_param(g.add_node(Op::Add{c, d})).has_value());
    // A Gather over a zero-length span reaches nothing.
    EXPECT_FALSE(g.reachable_param(g.add_node(Op::Gather{{start, 0}, d})).has_value());
    const NodeId gather = g.add_node(Op::Gather{{start, 3}, d});
    EXPECT_EQ(g.reachable_param(gather), start);
    // Mul reaches index 1 through the gather and index 0 through a, and the smaller one, 0, wins.
    EXPECT_EQ(g.reachable_param(g.add_node(Op::Mul{gather, a})), 0u);
    // An id past the last node yields no value.
    EXPECT_FALSE(g.reachable_param(9999).has_value());
}

// observation_heads gives one head per observation log-density. A head's length comes from the
// bound observed array, and its dispersion is the node passed to normal_obs_logp.
TEST(GraphCopies, StructureOnlyAndWithBinding) {
    Graph g;
    const NodeId x = g.add_data("x", {1, 2});
    g.add_named_obs_data("y", "lik", {3, 4});
    g.store_named_matrix("X", {1, 2, 3, 4}, 2, 2);
    const NodeId s = g.add_node(Op::Const{1.0});
    g.normal_obs_logp(x, s, 0);
    const auto heads = g.observation_heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].len, 2u);
    EXPECT_EQ(heads[0].likelihood, "lik");
    EXPECT_EQ(heads[0].dim, "obs");
    EXPECT_EQ(heads[0].dispersion, s);

    // structure_only keeps the schema and nodes but drops every data array, so the head's length
    // falls to 0.
    const Graph bare = g.structure_only();
    EXPECT_TRUE(bare.data.empty() && bare.observed.empty() && bare.matrices.empty());
    EXPECT_EQ(bare.schema, g.schema);
    EXPECT_EQ(bare.nodes.size(), g.nodes.size());
    EXPECT_EQ(bare.observation_heads()[0].len, 0u);

    // from_graph collects g's arrays keyed by schema slot, and with_binding places them back into
    // a data-free copy.
    auto binding = DataBinding::from_graph(g);
    ASSERT_TRUE(binding.has_value()) << binding.error().message();
    // Bound and bound back, the graph holds the very arrays it started with.
    const Graph rebound = bare.with_binding(*binding);
    EXPECT_EQ(rebound.data, g.data);
    EXPECT_EQ(rebound.observed, g.observed);
    ASSERT_EQ(rebound.matrices.size(), 1u);
    EXPECT_EQ(rebound.matrices[0].values, g.matrices[0].values);
    // Stripping the rebound graph again drops its data and leaves the schema unchanged.
    const Graph again = rebound.structure_only();
    EXPECT_TRUE(again.data.empty());
    EXPECT_EQ(again.schema, g.schema);
}

// heads[0] comes from the PoissonLog node with no dispersion. Its likelihood is the observation
// slot's name only while that slot exists and is of kind Observation. Otherwise the likelihood
// falls back to the node name, or to "" when the node has none. Its dimension is the slot's
// dimension, even for a non-observation kind, or "obs" when the index lies past the schema. Its
// length is 0 when no array backs the slot.
TEST(ObservationHeads, LikelihoodAndDimensionFallBackBeyondTheObservationSlots) {
    struct Case {
        const char* what;
        std::optional<std::string> node_name;
        std::uint64_t slot;
        bool vector_kind_slot;  // the slot at index 0 is not of kind Observation
        const char* likelihood;
        const char* dim;
    };
    const Case cases[] = {
        {"observation slot names the likelihood", "node", 0, false, "lik", "rows"},
        {"slot of another kind falls back to the node's name", "node", 0, true, "node", "rows"},
        {"slot of another kind and no name gives an empty likelihood", std::nullopt, 0, true, "", "rows"},
        {"slot index beyond the schema", "node", 4, false, "node", "obs"},
        {"beyond the schema without a name", std::nullopt, 4, false, "", "obs"},
    };
    for (const Case& c : cases) {
        Graph g;
        const NodeId x = g.add_data("x", {1, 2});
        g.add_named_obs_data("y", "lik", {0, 1});
        // Giving the slot a distinct dimension shows when the head reads it ("rows") and when it
        // uses the default "obs".
        g.schema.observations[0].dim = "rows";
        if (c.vector_kind_slot) g.schema.observations[0].kind = SlotKind::vector();
        const NodeId s = g.add_node(Op::Const{1.0});
        g.add_node(Op::ObsLogp{LikelihoodFamily::PoissonLog, x, std::nullopt, c.slot}, c.node_name);
        // heads[1] comes from this builder, with s as its dispersion and x as its predictor.
        g.obs_logp_negative_binomial_log(x, s, 0);
        const auto heads = g.observation_heads();
        ASSERT_EQ(heads.size(), 2u) << c.what;
        EXPECT_EQ(heads[0].likelihood, c.likelihood) << c.what;
        EXPECT_EQ(heads[0].dim, c.dim) << c.what;
        EXPECT_EQ(heads[0].len, c.slot == 0 ? 2u : 0u) << c.what;
        EXPECT_EQ(heads[0].family, LikelihoodFamily::PoissonLog) << c.what;
        EXPECT_FALSE(heads[0].dispersion.has_value()) << c.what;
        EXPECT_EQ(heads[1].family, LikelihoodFamily::NegativeBinomialLog) << c.what;
        EXPECT_EQ(heads[1].dispersion, s) << c.what;
        EXPECT_EQ(heads[1].predictor, x) << c.what;
    }
}

// A zero-length vector adds no names and no transforms. Vector entries are named "w[i]" when read,
// through to_vector or operator[].
TEST(GraphBuilders, VectorEntryNamesAreFormedOnRead) {
    Graph g;
    g.add_vector_params_with_transform("e", 0, ParamTransform::identity());
    g.add_param_with_transform("a", ParamTransform::identity());
    g.add_vector_params_with_transform("w", 3, ParamTransform::exp());
    g.add_vector_params_with_transform("none", 0, ParamTransform::identity());
    g.add_param_with_transform("b", ParamTransform::identity());
    const std::vector<std::string> all = g.param_names.to_vector();
    EXPECT_EQ(all, (std::vector<std::string>{"a", "w[0]", "w[1]", "w[2]", "b"}));
    ASSERT_EQ(g.param_names.size(), all.size());
    // Indexed reads must agree with to_vector entry for entry.
    for (std::uint64_t i = 0; i < all.size(); ++i) EXPECT_EQ(g.param_names[i], all[i]) << i;
    EXPECT_EQ(g.transforms.size(), all.size());
}

// Each step adds a name or a vector run; `repeat` is the first name met twice.
TEST(EntryNames, FirstRepeatAcrossNamesAndVectorRuns) {
    // A step with vector_len inserts a vector run of that length. A step without it inserts a
    // single name.
    struct Step {
        const char* name;
        std::optional<std::uint64_t> vector_len;
    };
    struct Case {
        const char* label;
        std::vector<Step> steps;
        std::optional<std::string> repeat;
    };
    // Only plain decimal indices inside the run's range clash. Entries inserted before their
    // vector report the lowest clashing index, and nested brackets are matched literally. An empty
    // vector claims no entry.
    const std::vector<Case> cases = {
        {"entry named after the vector", {{"w", 3}, {"w[2]", {}}}, "w[2]"},
        {"past the end", {{"w", 3}, {"w[3]", {}}}, std::nullopt},
        {"not plain decimal", {{"w", 3}, {"w[01]", {}}, {"w[+1]", {}}, {"w[]", {}}, {"w[1", {}}}, std::nullopt},
        {"entries named before the vector: lowest first", {{"w[2]", {}}, {"w[1]", {}}, {"w", 3}}, "w[1]"},
        {"nested brackets", {{"w[0]", 2}, {"w[0][1]", {}}}, "w[0][1]"},
        {"a vector repeated", {{"w", 2}, {"w", 5}}, "w[0]"},
        {"an empty vector holds no entry", {{"w", 0}, {"w[0]", {}}}, std::nullopt},
        {"a plain repeat", {{"a", {}}, {"b", {}}, {"a", {}}}, "a"},
    };
    for (const Case& c : cases) {
        EntryNameSet set;
        std::optional<std::string> repeat;
        for (const Step& s : c.steps) {
            if (s.vector_len) {
                // insert_vector returns the index of the first entry already present, and the full
                // entry name is built from it.
                if (const auto k = set.insert_vector(s.name, *s.vector_len))
                    repeat = std::string(s.name) + "[" + std::to_string(*k) + "]";
            } else if (!set.insert(s.name)) {
                repeat = s.name;
            }
            // Only the first repeat counts, so the later steps are skipped.
            if (repeat) break;
        }
        EXPECT_EQ(repeat, c.repeat) << c.label;
    }
}
