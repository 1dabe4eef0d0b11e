/*
 * Tests how data inputs are bound to a schema and checked against a graph: the display text of
 * slot kinds, the order of required keys, edit distance and key suggestions, the exact error each
 * bind check reports, and payload sharing. The helpers at the top build slots and bindings and
 * reduce each result to "ok" or its error message, so every case is a single string comparison.
 * The second half builds small graphs and checks `DataBinding::from_graph` and `validate_for`,
 * including payloads that have no schema slot.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/format.hpp"
#include "graph/data.hpp"
#include "graph/graph.hpp"

using namespace vornak;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Every slot defaults to the "obs" dimension; all slots in one dimension must end up with equal
// lengths, and the "obs" length is what `n_obs` reports.
DataSlot vec(std::string key, std::string dim = "obs") { return {std::move(key), std::move(dim), SlotKind::vector()}; }
// The likelihood name is part of the slot kind, so two observation slots that differ only in that
// name count as different kinds.
DataSlot obs(std::string key, std::string lik, std::string dim = "obs") {
    return {std::move(key), std::move(dim), SlotKind::observation(std::move(lik))};
}
// `cols` is the column count the slot requires; a bound matrix's row count is checked against its
// dimension's length like a vector length.
DataSlot mat(std::string key, std::uint64_t cols, std::string dim = "obs") {
    return {std::move(key), std::move(dim), SlotKind::matrix(cols)};
}
// Rows and cols are passed exactly as given and are never derived from the value count, so cases
// can make them disagree on purpose to reach the shape check.
MatrixBinding matrix(std::vector<double> values, std::uint64_t rows, std::uint64_t cols) {
    return {make_payload(std::move(values)), rows, cols};
}

// Always uses the binding id "d". `strict = false` lets unexpected keys through, and `finite =
// false` skips the non-finite value check.
std::string bind_message(const DataSchema& schema, DataInputs inputs, bool strict = true, bool finite = true) {
    auto r = DataBinding::bind(schema, std::move(inputs), "d", strict, finite);
    return r ? std::string("ok") : r.error().message();
}

}  // namespace

// Quotes and backslashes inside the likelihood name are escaped with a backslash in the text.
// Kinds compare equal only when their likelihood name or column count also matches.
TEST(SlotKindText, DisplayForms) {
    EXPECT_EQ(SlotKind::vector().text(), "Vector");
    EXPECT_EQ(SlotKind::observation("y").text(), "Observation { likelihood: \"y\" }");
    EXPECT_EQ(SlotKind::observation("a\"b\\c").text(), "Observation { likelihood: \"a\\\"b\\\\c\" }");
    EXPECT_EQ(SlotKind::matrix(3).text(), "Matrix { n_cols: 3 }");
    EXPECT_NE(SlotKind::observation("y"), SlotKind::observation("z"));
    EXPECT_NE(SlotKind::matrix(2), SlotKind::matrix(3));
}

// The order is vectors, then observations, then matrices, each group in declaration order. Nothing
// is sorted or deduplicated, so "x" appears twice: once as a vector and once as a matrix.
TEST(RequiredKeys, VectorsThenObservationsThenMatrices) {
    const DataSchema s{{vec("x"), vec("g")}, {obs("y", "lik")}, {mat("X", 2), mat("x", 1)}};
    EXPECT_EQ(s.required_keys(), (std::vector<std::string>{"x", "g", "y", "X", "x"}));
}

// This is plain Levenshtein distance: the swapped letters in "alpah" cost two substitutions, not
// one transposition.
TEST(EditDistance, Levenshtein) {
    EXPECT_EQ(data::edit_distance("", "abc"), 3u);
    EXPECT_EQ(data::edit_distance("abc", ""), 3u);
    EXPECT_EQ(data::edit_distance("alpah", "alpha"), 2u);
    EXPECT_EQ(data::edit_distance("kitten", "sitting"), 3u);
    EXPECT_EQ(data::edit_distance("same", "same"), 0u);
}

// The cases pin down which check wins when several could fire. Missing keys and non-finite values
// are reported for the observation 'y' ahead of the vector 'x'. A key present in the wrong map is
// a kind error, not a missing key. Unexpected keys are checked before emptiness, lengths, shape
// and finiteness.
TEST(Bind, MessagesInTheOrderOfChecks) {
    const DataSchema schema{{vec("x"), vec("z")}, {obs("y", "lik")}, {mat("X", 2)}};
    auto good = [] {
        DataInputs in;
        in.vectors["x"] = make_payload({1, 2, 3});
        in.vectors["z"] = make_payload({4, 5, 6});
        in.vectors["y"] = make_payload({0, 1, 0});
        in.matrices["X"] = matrix({1, 2, 3, 4, 5, 6}, 3, 2);
        return in;
    };
    struct Case {
        const char* what;
        std::function<void(DataInputs&)> edit;
        std::string message;
    };
    // Among the extra keys, 'xx' is reported before 'zeta' because it comes first in byte order.
    // The suggestion is 'X' rather than the closer 'x' because uppercase sorts first and "xx" is
    // within 2 edits of "X".
    const std::vector<Case> cases = {
        {"valid", [](DataInputs&) {}, "ok"},
        {"missing vector", [](DataInputs& in) { in.vectors.erase("x"); }, "missing required Vector data key 'x'"},
        {"missing observation before vector",
         [](DataInputs& in) {
             in.vectors.erase("x");
             in.vectors.erase("y");
         },
         "missing required Observation { likelihood: \"lik\" } data key 'y'"},
        {"observation given as matrix",
         [](DataInputs& in) {
             in.vectors.erase("y");
             in.matrices["y"] = matrix({1, 2, 3}, 3, 1);
         },
         "data key 'y' has kind Matrix { n_cols: 1 }, expected Observation { likelihood: \"lik\" }"},
        {"matrix given as vector",
         [](DataInputs& in) {
             in.matrices.erase("X");
             in.vectors["X"] = make_payload({1, 2});
         },
         "data key 'X' has kind Vector, expected Matrix { n_cols: 2 }"},
        {"missing matrix", [](DataInputs& in) { in.matrices.erase("X"); },
         "missing required Matrix { n_cols: 2 } data key 'X'"},
        {"unexpected keys: smallest reported, suggestion within 2",
         [](DataInputs& in) {
             in.vectors["zeta"] = make_payload({1});
             in.vectors["xx"] = make_payload({1});
         },
         "unexpected data key 'xx'; did you mean 'X'?"},
        {"unexpected key without suggestion", [](DataInputs& in) { in.vectors["omega"] = make_payload({1}); },
         "unexpected data key 'omega'"},
        {"vector key supplied again as matrix", [](DataInputs& in) { in.matrices["x"] = matrix({1}, 1, 1); },
         "unexpected data key 'x'; did you mean 'X'?"},
        {"empty", [](DataInputs& in) { in.vectors["z"] = make_payload({}); }, "data key 'z' must not be empty"},
        {"length mismatch names the first slot of the dimension",
         [](DataInputs& in) { in.vectors["z"] = make_payload({1, 2}); }, "'z' has length 2, expected 3 (from 'y')"},
        {"shape mismatch", [](DataInputs& in) { in.matrices["X"] = matrix({1, 2, 3, 4, 5}, 3, 2); },
         "matrix 'X' declares shape 3x2 but contains 5 values"},
        {"shape overflow",
         [](DataInputs& in) { in.matrices["X"] = matrix({1, 2}, std::uint64_t{1} << 33, std::uint64_t{1} << 33); },
         "matrix 'X' declares shape 8589934592x8589934592 but contains 2 values"},
        {"column mismatch", [](DataInputs& in) { in.matrices["X"] = matrix({1, 2, 3, 4, 5, 6}, 2, 3); },
         "matrix 'X' has 3 columns, expected 2"},
        {"matrix rows against the dimension", [](DataInputs& in) { in.matrices["X"] = matrix({1, 2, 3, 4}, 2, 2); },
         "'X' has length 2, expected 3 (from 'y')"},
        {"non-finite observation before vectors",
         [](DataInputs& in) {
             in.vectors["x"] = make_payload({1, kNaN, 3});
             in.vectors["y"] = make_payload({0, 1, INFINITY});
         },
         "data key 'y' contains non-finite value inf at flat index 2"},
        {"non-finite in matrix", [](DataInputs& in) { in.matrices["X"] = matrix({1, 2, 3, 4, -INFINITY, 6}, 3, 2); },
         "data key 'X' contains non-finite value -inf at flat index 4"},
    };
    // Each case starts from a fresh `good()` copy, so the edits never build on one another.
    for (const Case& c : cases) {
        DataInputs in = good();
        c.edit(in);
        EXPECT_EQ(bind_message(schema, std::move(in)), c.message) << c.what;
    }
}

// For "abdd", the key "abd" is 1 edit away and "ab" is 2, yet 'ab' is suggested. The schema
// declares "abd" first, so byte order decides, not distance and not declaration order.
TEST(Bind, SuggestionIsFirstInByteOrderNotClosest) {
    const DataSchema schema{{vec("alpha"), vec("beta")}, {}, {}};
    DataInputs in;
    in.vectors["alpha"] = make_payload({1});
    in.vectors["beta"] = make_payload({1});
    in.vectors["zeta"] = make_payload({1});
    in.vectors["alpah"] = make_payload({1});
    EXPECT_EQ(bind_message(schema, in), "unexpected data key 'alpah'; did you mean 'alpha'?");
    // "bet" is one edit from "beta" and two from "alpha"... but only "beta" is within 2;
    // "abc" is within 2 of both "ab" and "abd": the byte-order first wins.
    const DataSchema close{{vec("abd"), vec("ab")}, {}, {}};
    DataInputs in2;
    in2.vectors["ab"] = make_payload({1});
    in2.vectors["abd"] = make_payload({1});
    in2.vectors["abdd"] = make_payload({1});
    EXPECT_EQ(bind_message(close, in2), "unexpected data key 'abdd'; did you mean 'ab'?");
}

// With no slot to give a length, `n_obs` is 1. In strict mode an empty schema has nothing to
// suggest, so the message has no hint.
TEST(Bind, EmptySchemaAndNonStrict) {
    DataInputs in;
    in.vectors["anything"] = make_payload({1, 2});
    auto loose = DataBinding::bind(DataSchema{}, in, "d", false, true);
    ASSERT_TRUE(loose.has_value());
    EXPECT_EQ(loose->n_obs(), 1u);
    EXPECT_EQ(bind_message(DataSchema{}, in), "unexpected data key 'anything'");
}

// NaN is printed as "NaN". Turning the finite flag off accepts the same inputs.
TEST(Bind, FinitenessOnlyWhenAsked) {
    const DataSchema schema{{}, {obs("y", "lik")}, {}};
    DataInputs in;
    in.vectors["y"] = make_payload({1, 2, kNaN});
    EXPECT_EQ(bind_message(schema, in), "data key 'y' contains non-finite value NaN at flat index 2");
    EXPECT_EQ(bind_message(schema, in, true, false), "ok");
}

// Here `n_obs` is 4, the length of the "obs" dimension; 'g' (length 2, "grp") and 'X' (5 rows,
// "rows") do not affect it. Binding from `in` and from its copy `kept` yields the same payload
// pointers, so copying `DataInputs` shares arrays rather than duplicating them.
TEST(Bind, NObsAndSharedPayloads) {
    const DataSchema vec_only{{vec("x"), vec("g", "grp")}, {}, {mat("X", 1, "rows")}};
    DataInputs in;
    in.vectors["x"] = make_payload({1, 2, 3, 4});
    in.vectors["g"] = make_payload({1, 2});
    in.matrices["X"] = matrix({1, 2, 3, 4, 5}, 5, 1);
    const DataInputs kept = in;
    auto a = DataBinding::bind(vec_only, in, "a", true, true);
    auto b = DataBinding::bind(vec_only, kept, std::string("b"), true, true);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->n_obs(), 4u);
    for (const char* key : {"x", "g", "X"}) EXPECT_TRUE(a->shares_payload_with(*b, key)) << key;
    EXPECT_FALSE(a->shares_payload_with(*b, "nope"));
    EXPECT_EQ(a->vector_payloads()[0].get(), kept.vectors.at("x").get()) << "binding never copies";
    // A clone keeps the id and points at the same payloads.
    const DataBinding c = a->clone();
    EXPECT_TRUE(c.shares_payload_with(*a, "X"));
    EXPECT_EQ(c.id(), "a");

    const DataSchema matrix_only{{}, {}, {mat("X", 1)}};
    DataInputs m;
    m.matrices["X"] = matrix({1, 2, 3, 4, 5}, 5, 1);
    // With the matrix in the "obs" dimension, its row count of 5 becomes `n_obs`.
    EXPECT_EQ(DataBinding::bind(matrix_only, m, "m", true, true)->n_obs(), 5u);
}

namespace {
// y ~ family(eta) with a group gather: the fixture for the binding-vs-graph checks.
Graph graph_with(LikelihoodFamily family, std::vector<double> y, std::vector<double> groups) {
    // The gather covers 3 parameters, which is why valid group indices lie in [0, 3).
    Graph g;
    const std::uint64_t start = g.add_vector_params_with_transform("a", 3, ParamTransform::identity());
    const NodeId idx = g.add_data("g", std::move(groups));
    const NodeId eta = g.add_node(Op::Gather{{start, 3}, idx});
    // The returned observation slot index is what the `ObsLogp` node refers to.
    const std::uint64_t slot = g.add_named_obs_data("y", "lik", std::move(y));
    const NodeId s = g.add_node(Op::Const{1.0});
    g.add_node(Op::ObsLogp{family, eta, s, slot});
    return g;
}
// Same reduction as `bind_message`: "ok" or the error text.
std::string from_graph_message(const Graph& g) {
    auto r = DataBinding::from_graph(g);
    return r ? std::string("ok") : r.error().message();
}
}  // namespace

// The tested value is always at index 1 of 'g'. -0.0 passes as the integer 0, while 1.5, -1, 3 and
// NaN fail. The value is printed with `format::decimal`.
TEST(ValidateFor, GroupIndices) {
    const struct { double v; bool ok; } cases[] = {{0, true}, {2, true}, {-0.0, true}, {3, false},
                                                   {1.5, false}, {-1, false}, {kNaN, false}};
    for (const auto& c : cases) {
        const Graph g = graph_with(LikelihoodFamily::Normal, {1, 2}, {1, c.v});
        const std::string expected =
            c.ok ? "ok"
                 : "group indices in 'g' must be integers in [0, 3); found " + format::decimal(c.v) + " at index 1";
        EXPECT_EQ(from_graph_message(g), expected) << c.v;
    }
}

// The value under test sits at index 1, after a valid 1. -0.0 counts as binary and as a
// non-negative integer, but not as strictly positive, and it prints as "-0". Infinity is rejected
// as a negative binomial count.
TEST(ValidateFor, ObservedValuesInsideEachFamilysSupport) {
    using F = LikelihoodFamily;
    const struct {
        F family;
        double y;
        const char* message;  // nullptr: accepted
    } cases[] = {
        {F::BernoulliLogit, 0, nullptr},
        {F::BernoulliLogit, 1, nullptr},
        {F::BernoulliLogit, -0.0, nullptr},
        {F::BernoulliLogit, 0.5, "Bernoulli-logit likelihood 'lik' requires binary (0 or 1) observed values; found 0.5 at index 1"},
        {F::PoissonLog, 7, nullptr},
        {F::PoissonLog, -0.0, nullptr},
        {F::PoissonLog, -1, "Poisson-log likelihood 'lik' requires non-negative integers observed values; found -1 at index 1"},
        {F::PoissonLog, 2.5, "Poisson-log likelihood 'lik' requires non-negative integers observed values; found 2.5 at index 1"},
        {F::ExponentialLog, 0, nullptr},
        {F::ExponentialLog, -0.1, "Exponential likelihood 'lik' requires non-negative observed values; found -0.1 at index 1"},
        {F::LogNormal, 0, "LogNormal likelihood 'lik' requires strictly positive observed values; found 0 at index 1"},
        {F::LogNormal, -0.0, "LogNormal likelihood 'lik' requires strictly positive observed values; found -0 at index 1"},
        {F::LogNormal, 1e-300, nullptr},
        {F::NegativeBinomialLog, 3, nullptr},
        {F::NegativeBinomialLog, INFINITY, "NegativeBinomial likelihood 'lik' requires non-negative integers observed values; found inf at index 1"},
        {F::Normal, -5, nullptr},
        {F::Normal, kNaN, "Normal likelihood 'lik' requires finite observed values; found NaN at index 1"},
    };
    for (const auto& c : cases) {
        const Graph g = graph_with(c.family, {1, c.y}, {0, 1});
        EXPECT_EQ(from_graph_message(g), c.message ? c.message : "ok") << static_cast<int>(c.family) << " " << c.y;
    }
}

// The inputs below are identical for both bindings; only the likelihood name in the schema
// differs, and that alone makes `validate_for` reject the first one.
TEST(ValidateFor, SchemaLengthsEmptinessAndShapes) {
    const Graph g = graph_with(LikelihoodFamily::Normal, {1, 2}, {0, 1});
    // A schema that differs only in the likelihood name is a different schema.
    DataSchema renamed = g.schema;
    renamed.observations[0].kind = SlotKind::observation("other");
    DataInputs in;
    in.vectors["g"] = make_payload({0, 1});
    in.vectors["y"] = make_payload({1, 2});
    auto foreign = DataBinding::bind(renamed, in, "f", true, true);
    ASSERT_TRUE(foreign.has_value());
    EXPECT_EQ(foreign->validate_for(g).error().message(), "binding was created for a different data schema");
    auto own = DataBinding::bind(g.schema, in, "f", true, true);
    ASSERT_TRUE(own.has_value());
    EXPECT_TRUE(own->validate_for(g).has_value());

    // Lengths per dimension name the dimension itself in the check against a graph.
    Graph two;
    two.add_data("a", {1, 2, 3, 4, 5});
    two.add_data("b", {1, 2, 3, 4});
    // When checking against a graph, the expected length is attributed to the dimension 'obs', not
    // to a slot key as in `bind`.
    EXPECT_EQ(from_graph_message(two), "'b' has length 4, expected 5 (from 'obs')");

    // A zero-column matrix binds when the slot declares zero columns, but is empty to a graph.
    Graph zero;
    // A 2x0 matrix holds 0 = 2 * 0 values, so it passes the shape check. `bind` accepts it, but
    // `validate_for` treats it as empty.
    zero.store_named_matrix("X", {}, 2, 0);
    DataInputs zin;
    zin.matrices["X"] = matrix({}, 2, 0);
    auto zb = DataBinding::bind(zero.schema, zin, "z", true, true);
    ASSERT_TRUE(zb.has_value());
    EXPECT_EQ(zb->validate_for(zero).error().message(), "data key 'X' must not be empty");

    // A matrix whose values disagree with its shape is labelled by its index.
    Graph bad;
    // Two rows times two columns means 4 values are expected but only 3 are stored. The matrix is
    // named by its slot index, not by its key.
    bad.store_named_matrix("X", {1, 2, 3}, 2, 2);
    EXPECT_EQ(from_graph_message(bad), "matrix 'binding matrix slot 0' declares shape 2x2 but contains 3 values");
}

TEST(Bind, SuggestionOnlyWithinTwoEdits) {
    const DataSchema schema{{vec("abcd")}, {}, {}};
    // "abcde" is one insertion away. The empty string is 4 edits away, yet it is still a valid key
    // and is reported in quotes.
    const struct { const char* extra; const char* message; } cases[] = {
        {"abxy", "unexpected data key 'abxy'; did you mean 'abcd'?"},  // distance 2
        {"axyz", "unexpected data key 'axyz'"},                          // distance 3
        {"abcde", "unexpected data key 'abcde'; did you mean 'abcd'?"},
        {"", "unexpected data key ''"},                                  // distance 4
    };
    for (const auto& c : cases) {
        DataInputs in;
        in.vectors["abcd"] = make_payload({1});
        in.vectors[c.extra] = make_payload({1});
        EXPECT_EQ(bind_message(schema, in), c.message) << c.extra;
    }
}

TEST(ValidateFor, AnySlotDifferenceIsAnotherSchema) {
    Graph g;
    g.add_data("x", {1, 2});
    g.add_named_obs_data("y", "lik", {1, 2});
    g.store_named_matrix("X", {1, 2, 3, 4}, 2, 2);
    const std::vector<std::function<void(DataSchema&)>> edits = {
        [](DataSchema& s) { s.vectors[0].key = "z"; },
        [](DataSchema& s) { s.vectors[0].dim = "rows"; },
        [](DataSchema& s) { s.observations[0].kind = SlotKind::observation("other"); },
        [](DataSchema& s) { s.observations[0].kind = SlotKind::vector(); },
        [](DataSchema& s) { s.matrices[0].kind = SlotKind::matrix(3); },
        [](DataSchema& s) { s.matrices.push_back(mat("W", 1)); },
    };
    const DataBinding own = *DataBinding::from_graph(g);
    ASSERT_TRUE(own.validate_for(g).has_value());
    // Each edit is applied to a fresh copy of `g`. Renaming a key, changing a dimension, changing
    // a kind and adding a slot all make the binding fail with the same schema message.
    for (std::size_t i = 0; i < edits.size(); ++i) {
        Graph other = g;
        edits[i](other.schema);
        auto r = own.validate_for(other);
        ASSERT_FALSE(r.has_value()) << i;
        EXPECT_EQ(r.error().message(), "binding was created for a different data schema") << i;
    }
}

TEST(ValidateFor, PayloadsWithoutASlotAreLabelledByTheirIndex) {
    // A graph holding more data vectors than its schema has slots.
    Graph empty_extra;
    empty_extra.add_data("x", {1, 2});
    // This payload is pushed straight into `data` without adding a schema slot, so messages label
    // it by its index.
    empty_extra.data.push_back(make_payload({}));
    EXPECT_EQ(from_graph_message(empty_extra), "data key 'data vector slot 1' must not be empty");

    Graph gather_extra;
    const std::uint64_t start = gather_extra.add_vector_params_with_transform("a", 2, ParamTransform::identity());
    gather_extra.add_data("x", {1, 2});
    // The value 2 sits at index 1 and lies outside [0, 2) for a gather over two parameters.
    gather_extra.data.push_back(make_payload({0, 2}));
    const NodeId idx = gather_extra.add_node(Op::Data{1});
    gather_extra.add_node(Op::Gather{{start, 2}, idx});
    EXPECT_EQ(from_graph_message(gather_extra),
              "group indices in 'data vector slot 1' must be integers in [0, 2); found 2 at index 1");

    // An observation node past the observed payloads.
    Graph past;
    const NodeId x = past.add_data("x", {1, 2});
    // The observation slot 0 has no observed payload behind it, and this is reported as a schema
    // mismatch.
    past.add_node(Op::ObsLogp{LikelihoodFamily::PoissonLog, x, std::nullopt, 0});
    EXPECT_EQ(from_graph_message(past), "binding was created for a different data schema");
}

// The key is looked up among vector, observation and matrix slots. Sharing means the same array,
// not equal contents, and keys are case-sensitive: "Y" matches nothing, though "X" exists.
TEST(SharesPayload, VectorThenObservationThenMatrixSlots) {
    const DataSchema schema{{vec("x")}, {obs("y", "lik")}, {mat("X", 1)}};
    DataInputs in;
    in.vectors["x"] = make_payload({1, 2});
    in.vectors["y"] = make_payload({0, 1});
    in.matrices["X"] = matrix({1, 2}, 2, 1);
    DataInputs other = in;
    other.vectors["y"] = make_payload({0, 1});  // equal contents, another array
    auto a = DataBinding::bind(schema, in, "a", true, true);
    auto b = DataBinding::bind(schema, other, "b", true, true);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->shares_payload_with(*b, "x"));
    EXPECT_FALSE(a->shares_payload_with(*b, "y")) << "identity, not equal contents";
    EXPECT_TRUE(a->shares_payload_with(*b, "X"));
    EXPECT_FALSE(a->shares_payload_with(*b, "Y"));
}
