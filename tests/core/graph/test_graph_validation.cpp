/*
 * Checks the exact error text from Graph::validate_shapes and from autodiff::validate_node_lengths
 * and validate_binding_slots. Each table case builds a small graph that breaks one rule and
 * compares the first message returned. Cases that break two rules at once pin down the order of
 * the checks. shape_message and lengths_message turn success into "<ok>", so valid and invalid
 * graphs compare alike. unchecked_binding lets the length checks see data that the graph-level
 * binding checks would refuse first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "graph/graph.hpp"
#include "graph/graph_validation.hpp"

using namespace vornak;

namespace {

// Used as a group index, which must be refused like any non-integer.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Lets a span start near the top of the range so that start plus length overflows.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Returns 0, 1, …, n-1. Most cases need only the count; the values are valid whole numbers.
std::vector<double> iota(std::size_t n) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<double>(i);
    return v;
}

// A binding of the graph's own data that skips the binding's graph checks, so the
// length checks can be reached with data the binding check would refuse first.
DataBinding unchecked_binding(const Graph& g) {
    // Arrays are keyed by their schema slot's key, and positions in data, observed and matrices
    // match the schema lists.
    DataInputs in;
    for (std::size_t i = 0; i < g.data.size(); ++i) in.vectors[g.schema.vectors[i].key] = g.data[i];
    for (std::size_t i = 0; i < g.observed.size(); ++i) in.vectors[g.schema.observations[i].key] = g.observed[i];
    for (std::size_t i = 0; i < g.matrices.size(); ++i) in.matrices[g.schema.matrices[i].key] = g.matrices[i];
    auto b = DataBinding::bind(g.schema, std::move(in), "t", false, false);
    // A failed bind is recorded as a test failure here.
    EXPECT_TRUE(b.has_value());
    return std::move(*b);
}

// validate_shapes reports its error through message(), whereas validate_node_lengths returns the
// text itself.
std::string shape_message(const Graph& g) {
    auto r = g.validate_shapes();
    return r ? std::string("<ok>") : r.error().message();
}

std::string lengths_message(const Graph& g) {
    auto r = autodiff::validate_node_lengths(g, unchecked_binding(g));
    return r ? std::string("<ok>") : r.error();
}

// One validation case: a label, a builder for the graph and the exact expected message.
struct Case {
    const char* what;
    std::function<Graph()> build;
    std::string message;
};

// Adds n constants as nodes 0 to n-1, so later nodes get predictable ids.
Graph scalars(int n) {
    Graph g;
    for (int i = 0; i < n; ++i) g.add_node(Op::Const{1.0});
    return g;
}

}  // namespace

TEST(GraphValidation, EveryMessage) {
    const std::vector<Case> cases = {
        {"node id differs from position",
         [] {
             Graph g = scalars(2);
             // Position 1 now holds id 5.
             g.nodes[1].id = 5;
             return g;
         },
         "node at position 1 carries id 5"},
        {"operand not earlier",
         [] {
             Graph g = scalars(1);
             // Add reads node 1, which is the node itself.
             g.add_node(Op::Add{0, 1});
             return g;
         },
         "node 1 reads node 1, which is not an earlier node"},
        {"bad operand reported before bad span of the same node",
         [] {
             Graph g = scalars(1);
             // Span {5, 3} lies past n_params 0 and node 7 does not exist. The operand error comes
             // first.
             g.add_node(Op::Gather{ParamSpan{5, 3}, 7});
             return g;
         },
         "node 1 reads node 7, which is not an earlier node"},
        {"param index past n_params",
         [] {
             Graph g;
             // n_params is set directly, without adding parameters. Param 3 reads the range 3..4
             // (end exclusive), which lies outside 2.
             g.n_params = 2;
             g.add_node(Op::Param{3});
             return g;
         },
         "node 0 reads parameters 3..4 of 2"},
        {"span end saturates",
         [] {
             Graph g;
             // (kMax - 1) + 5 would wrap, so the reported end stops at kMax instead.
             g.add_node(Op::SpanNormalLogp{ParamSpan{kMax - 1, 5}, 0.0, 1.0});
             return g;
         },
         "node 0 reads parameters 18446744073709551614..18446744073709551615 of 0"},
        {"log-density term past the end",
         [] {
             Graph g = scalars(2);
             // A log-density term past the end uses the same "graph output" message as an output
             // does.
             g.logp_terms.push_back(9);
             return g;
         },
         "graph output refers to node 9, past the last node"},
        {"output past the end",
         [] {
             Graph g = scalars(2);
             g.outputs.emplace_back("o", 2);
             return g;
         },
         "graph output refers to node 2, past the last node"},
        {"likelihood named like a parameter",
         [] {
             Graph g;
             g.add_param_with_transform("mu", ParamTransform::identity());
             // Parameter names, likelihood names and output names share one namespace, so a
             // likelihood named like a parameter clashes.
             g.add_named_obs_data("y", "mu", {1.0});
             return g;
         },
         "output name 'mu' must be unique"},
        {"empty output name",
         [] {
             Graph g = scalars(1);
             // An empty output name is refused with the uniqueness message.
             g.outputs.emplace_back("", 0);
             return g;
         },
         "output name '' must be unique"},
        {"output repeats a likelihood name",
         [] {
             Graph g = scalars(1);
             g.add_named_obs_data("y", "lik", {1.0});
             g.outputs.emplace_back("lik", 0);
             return g;
         },
         "output name 'lik' must be unique"},
        {"elementwise lengths 3 and 5",
         [] {
             Graph g;
             const NodeId a = g.add_data("a", iota(3));
             // The dimensions differ too ("d3" against "obs"), but the length mismatch is reported
             // first.
             g.schema.vectors[0].dim = "d3";
             const NodeId b = g.add_data("b", iota(5));
             g.add_node(Op::Elementwise{ElementwiseOp::Add, a, b});
             return g;
         },
         "expression shape mismatch: lengths 3 and 5"},
        {"add-vectors dimensions differ, first operand's named first",
         [] {
             Graph g;
             const NodeId a = g.add_data("a", iota(3));
             const NodeId b = g.add_data("b", iota(3));
             // Lengths are equal, so the dimensions are compared. The first operand's dimension is
             // named first.
             g.schema.vectors[1].dim = "group";
             g.add_node(Op::AddVectors{a, b});
             return g;
         },
         "expression dimensions 'obs' and 'group' differ"},
        {"group indices from a constant",
         [] {
             Graph g;
             g.add_vector_params_with_transform("z", 4, ParamTransform::identity());
             const NodeId c = g.add_node(Op::Const{1.0});
             // Gather needs a Data node for its indices, so a constant is refused.
             g.add_node(Op::Gather{ParamSpan{0, 4}, c});
             return g;
         },
         "group indices must be data"},
        {"vector operation without elements",
         [] {
             Graph g;
             // No intercept and no terms leave the vector operation with no elements.
             g.add_node(Op::LinearPredictor{std::nullopt, {}, {}});
             return g;
         },
         "vector operation at node 0 has no elements"},
        {"vector read as a scalar",
         [] {
             Graph g;
             const NodeId v = g.add_data("x", iota(3));
             const NodeId s = g.add_node(Op::Const{2.0});
             // Add takes scalars only. Reading a length-3 vector through it is an error, unlike
             // Elementwise.
             g.add_node(Op::Add{s, v});
             return g;
         },
         "node 2 reads node 0 as a scalar, but it is a vector of length 3"},
        {"linear predictor reads intercept before coefficients",
         [] {
             Graph g;
             const NodeId x = g.add_data("x", iota(3));
             const NodeId y = g.add_data("y", iota(3));
             const NodeId c = g.add_node(Op::Const{2.0});
             // The intercept y (node 1) is reported, although x (node 0) is a vector among the
             // coefficients. The intercept is checked first, unlike the visiting order.
             g.add_node(Op::LinearPredictor{y, {c, x}, {0, 0}});
             return g;
         },
         "node 3 reads node 1 as a scalar, but it is a vector of length 3"},
        {"observation and predictor lengths differ",
         [] {
             Graph g;
             const NodeId s = g.add_node(Op::Const{1.0});
             const std::uint64_t slot = g.add_named_obs_data("y", "lik", {1.0, 2.0});
             // The predictor is a scalar of length 0 against 2 observed values.
             g.normal_obs_logp(s, s, slot);
             return g;
         },
         "observation and predictor lengths differ"},
        {"observation and predictor dimensions differ",
         [] {
             Graph g;
             const NodeId x = g.add_data("x", iota(2));
             // Both have length 2, so the check falls to the dimensions: "other" against "obs".
             g.schema.vectors[0].dim = "other";
             const NodeId s = g.add_node(Op::Const{1.0});
             const std::uint64_t slot = g.add_named_obs_data("y", "lik", {1.0, 2.0});
             g.normal_obs_logp(x, s, slot);
             return g;
         },
         "observation and predictor dimensions differ"},
        {"linear predictor data lengths differ",
         [] {
             Graph g;
             // The dimensions also differ, but lengths 3 and 4 are reported first.
             const std::uint64_t c0 = g.store_named_data_vec("x0", iota(3));
             const std::uint64_t c1 = g.store_named_data_vec("x1", iota(4));
             g.schema.vectors[1].dim = "other";
             const NodeId b = g.add_node(Op::Const{1.0});
             g.add_node(Op::LinearPredictor{std::nullopt, {b, b}, {c0, c1}});
             return g;
         },
         "linear predictor data lengths differ"},
        {"linear predictor dimensions differ",
         [] {
             Graph g;
             // Equal lengths of 3 leave the dimension clash as the error.
             const std::uint64_t c0 = g.store_named_data_vec("x0", iota(3));
             const std::uint64_t c1 = g.store_named_data_vec("x1", iota(3));
             g.schema.vectors[1].dim = "other";
             const NodeId b = g.add_node(Op::Const{1.0});
             g.add_node(Op::LinearPredictor{std::nullopt, {b, b}, {c0, c1}});
             return g;
         },
         "linear predictor dimensions differ"},
        {"matrix columns differ from the span",
         [] {
             Graph g;
             const std::uint64_t start = g.add_vector_params_with_transform("b", 3, ParamTransform::identity());
             // The 2 by 2 matrix has 2 columns, but the span holds 3 parameters.
             const std::uint64_t m = g.store_named_matrix("X", iota(4), 2, 2);
             g.add_node(Op::MatVec{std::nullopt, m, ParamSpan{start, 3}});
             return g;
         },
         "matrix shape does not match parameter span"},
        {"log-density term that is a vector",
         [] {
             // Seven scalars come first, so the data vector is node 7.
             Graph g = scalars(7);
             const NodeId v = g.add_data("x", iota(10));
             g.logp_terms.push_back(v);
             return g;
         },
         "log-density term node 7 is a vector of length 10; sum it first"},
        {"uncovered data slot reported before any length",
         [] {
             Graph g;
             // Data slot 1 has no backing array. Coverage is reported before Add reads any vector
             // as a scalar.
             g.add_node(Op::Data{1});
             g.add_node(Op::Add{0, 0});
             return g;
         },
         "binding does not provide every data slot referenced by graph"},
        {"uncovered matrix slot",
         [] {
             Graph g;
             // Matrix slot 0 is read although no matrix was stored.
             g.add_node(Op::MatVec{std::nullopt, 0, ParamSpan{0, 0}});
             return g;
         },
         "binding does not provide every data slot referenced by graph"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Graph g = c.build();
        // The graph is built fresh for each case, so one case's changes cannot reach another.
        EXPECT_EQ(shape_message(g), c.message);
    }
}

// The indices are 0 and c.value against a span of 4: they must be integers in [0, 4).
// Non-integers, negatives, NaN and 4 itself are refused, while -0.0 passes as 0.
TEST(GraphValidation, GroupIndicesMustBeIntegersInsideTheSpan) {
    const struct {
        double value;
        bool ok;
    } cases[] = {{2.5, false}, {-1.0, false}, {kNaN, false}, {4.0, false}, {-0.0, true}, {3.0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        Graph g;
        g.add_vector_params_with_transform("z", 4, ParamTransform::identity());
        const NodeId idx = g.add_data("g", {0.0, c.value});
        g.add_node(Op::Gather{ParamSpan{0, 4}, idx});
        // The values are checked by validate_node_lengths, through a binding that skips the
        // binding checks.
        EXPECT_EQ(lengths_message(g), c.ok ? "<ok>" : "group indices must be integers in [0, 4)");
    }
}

// Scalars have length 0 and vectors their element count. Mul of a scalar and a 5-vector gives 5,
// Neg keeps 5 and Sum drops to 0. BroadcastRows takes the first vector's length 5 because there is
// no observation slot, and ShiftVector keeps its vector operand's 5.
TEST(GraphValidation, LengthsOfAValidGraph) {
    Graph g;
    const NodeId s = g.add_node(Op::Const{1.0});                               // 0
    const NodeId v = g.add_data("x", iota(5));                                 // 1
    const NodeId e = g.add_node(Op::Elementwise{ElementwiseOp::Mul, s, v});    // 2
    const NodeId n = g.add_node(Op::Elementwise{ElementwiseOp::Neg, e, {}});   // 3
    const NodeId t = g.add_node(Op::Sum{n});                                   // 4
    g.add_node(Op::BroadcastRows{t});                                          // 5
    g.add_node(Op::ShiftVector{t, n});                                         // 6
    g.logp_terms.push_back(t);
    auto lengths = autodiff::validate_node_lengths(g, *DataBinding::from_graph(g));
    ASSERT_TRUE(lengths.has_value()) << lengths.error();
    EXPECT_EQ(*lengths, (std::vector<std::uint64_t>{0, 5, 5, 5, 0, 5, 5}));
    // On success validate_shapes returns a count: 5 for this graph.
    EXPECT_EQ(g.validate_shapes(), 5u);
}

TEST(GraphValidation, EmptyGraphPasses) {
    Graph g;
    auto lengths = autodiff::validate_node_lengths(g, *DataBinding::from_graph(g));
    ASSERT_TRUE(lengths.has_value());
    EXPECT_TRUE(lengths->empty());
    // With no nodes the length list is empty, and validate_shapes returns 1.
    EXPECT_EQ(g.validate_shapes(), 1u);
}

// The binding's failure for a non-binary Bernoulli-logit observation is passed through unchanged
// as the shape error.
TEST(GraphValidation, ShapeErrorCarriesBindingFailure) {
    Graph g;
    const NodeId s = g.add_node(Op::Const{1.0});
    const std::uint64_t slot = g.add_named_obs_data("y", "lik", {1.0, 0.5});
    const NodeId x = g.add_data("x", iota(2));
    g.add_node(Op::ObsLogp{LikelihoodFamily::BernoulliLogit, x, std::nullopt, slot});
    (void)s;
    EXPECT_EQ(shape_message(g),
              "Bernoulli-logit likelihood 'lik' requires binary (0 or 1) observed values; found 0.5 at index 1");
}

// validate_binding_slots first compares the schema the binding was made for, then checks that
// every slot read by a node is provided.
TEST(GraphValidation, BindingSlotsRunTheBindingCheckThenCoverage) {
    Graph g;
    g.add_data("x", iota(3));
    const DataBinding own = *DataBinding::from_graph(g);
    EXPECT_TRUE(autodiff::validate_binding_slots(g, own).has_value());

    Graph other = g;
    // Changing a slot's dimension makes the schema unequal to the one the binding carries.
    other.schema.vectors[0].dim = "rows";
    auto mismatch = autodiff::validate_binding_slots(other, own);
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(mismatch.error(), "binding was created for a different data schema");

    // Schema equal, but a node reads a slot the binding lacks.
    Graph wider = g;
    // Data slot 3 lies past the single vector slot the binding holds.
    wider.add_node(Op::Data{3});
    auto uncovered = autodiff::validate_binding_slots(wider, own);
    ASSERT_FALSE(uncovered.has_value());
    EXPECT_EQ(uncovered.error(), "binding does not provide every data slot referenced by graph");
}

namespace {
// A scalar broadcast to the row count, added to a data vector of dimension "obs";
// with `obs_dim`, an observed vector of two values in that dimension comes first.
Graph rows_beside_data(std::vector<double> x_values, std::optional<std::string> obs_dim) {
    Graph g;
    if (obs_dim) {
        g.add_named_obs_data("y", "lik", {1, 2});
        // Gives the observation slot a dimension other than "obs", so a clash with x becomes
        // visible.
        g.schema.observations[0].dim = *obs_dim;
    }
    const NodeId x = g.add_data("x", std::move(x_values));
    const NodeId s = g.add_node(Op::Const{1.0});
    // BroadcastRows takes its length and dimension from the observation slots if there are any,
    // otherwise from the first data vector.
    const NodeId r = g.add_node(Op::BroadcastRows{s});
    g.add_node(Op::AddVectors{r, x});
    return g;
}
}  // namespace

// Each case checks where a vector-producing node gets its length and dimension: BroadcastRows,
// BroadcastObs, MatVec and Gather. The last case checks that a dispersion must be a scalar.
TEST(GraphValidation, LengthsAndDimensionsOfBroadcastsProductsAndGathers) {
    struct DimCase {
        const char* what;
        std::function<Graph()> build;
        std::string message;  // "<ok>" when the graph is valid
    };
    const std::vector<DimCase> cases = {
        {"broadcast rows takes the first observation slot's dimension",
         [] { return rows_beside_data({3, 4}, "rows"); }, "expression dimensions 'rows' and 'obs' differ"},
        {"broadcast rows without observation slots is of dimension obs and the first vector's length",
         [] { return rows_beside_data({3, 4, 5}, std::nullopt); }, "<ok>"},
        {"broadcast to an observed vector takes its slot's dimension",
         [] {
             Graph g;
             const std::uint64_t y = g.add_named_obs_data("y", "lik", {1, 2});
             g.schema.observations[0].dim = "rows";
             const NodeId s = g.add_node(Op::Const{1.0});
             // BroadcastObs takes slot y's length 2 and dimension "rows", so subtracting in either
             // order matches x.
             const NodeId b = g.add_node(Op::BroadcastObs{s, y});
             const NodeId x = g.add_data("x", {3, 4});
             g.schema.vectors[0].dim = "rows";
             g.add_node(Op::Elementwise{ElementwiseOp::Sub, b, x});
             g.add_node(Op::Elementwise{ElementwiseOp::Sub, x, b});
             return g;
         },
         "<ok>"},
        {"a matrix product has the matrix rows and the matrix slot's dimension",
         [] {
             Graph g;
             const std::uint64_t start = g.add_vector_params_with_transform("b", 2, ParamTransform::identity());
             const std::uint64_t m = g.store_named_matrix("X", iota(6), 3, 2);
             g.schema.matrices[0].dim = "units";
             // The product has 3 rows, matching x's length, so only the dimensions "units" and
             // "obs" clash.
             const NodeId mv = g.add_node(Op::MatVec{std::nullopt, m, ParamSpan{start, 2}});
             const NodeId x = g.add_data("x", iota(3));
             g.add_node(Op::AddVectors{mv, x});
             return g;
         },
         "expression dimensions 'units' and 'obs' differ"},
        {"a matrix product's intercept must be a scalar",
         [] {
             Graph g;
             const std::uint64_t start = g.add_vector_params_with_transform("b", 2, ParamTransform::identity());
             const NodeId x = g.add_data("x", iota(3));
             const std::uint64_t m = g.store_named_matrix("X", iota(6), 3, 2);
             // x is node 0 and the MatVec is node 1, since stored matrices and parameters add no
             // node.
             g.add_node(Op::MatVec{x, m, ParamSpan{start, 2}});
             return g;
         },
         "node 1 reads node 0 as a scalar, but it is a vector of length 3"},
        {"a gather takes its index vector's dimension",
         [] {
             Graph g;
             const std::uint64_t start = g.add_vector_params_with_transform("a", 2, ParamTransform::identity());
             const NodeId idx = g.add_data("g", {0, 1, 1});
             g.schema.vectors[0].dim = "groups";
             // The gather takes the index vector's length 3 and its dimension "groups".
             const NodeId gather = g.add_node(Op::Gather{ParamSpan{start, 2}, idx});
             const NodeId x = g.add_data("x", iota(3));
             g.add_node(Op::AddVectors{gather, x});
             return g;
         },
         "expression dimensions 'groups' and 'obs' differ"},
        {"a dispersion must be a scalar",
         [] {
             Graph g;
             const NodeId x = g.add_data("x", iota(2));
             const std::uint64_t y = g.add_named_obs_data("y", "lik", {1, 2});
             // x is a valid vector predictor, but the same x read as the dispersion is refused.
             g.normal_obs_logp(x, x, y);
             return g;
         },
         "node 1 reads node 0 as a scalar, but it is a vector of length 2"},
    };
    for (const DimCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case builds a fresh graph and compares the first message, or "<ok>".
        EXPECT_EQ(shape_message(c.build()), c.message);
    }
}
