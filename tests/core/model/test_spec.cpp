/*
 * Exercises the MuExpr expression tree and the ModelSpec records built from it: how scalar-ness
 * and parameter names are derived from a tree, how copies, moves and assignment from a subtree
 * behave, and what equality compares. add_chain builds trees hundreds of thousands of levels deep,
 * which check that depth, copying, comparison and destruction work at that size. The counter from
 * allocation_counter.hpp is read around each teardown to check that destroying a tree allocates
 * nothing. The remaining tests cover the 1000-level depth limit and its messages,
 * structure_definition dropping only the data, prior kinds and names, and how ModelError renders
 * its text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "allocation_counter.hpp"
#include "model/spec.hpp"

using namespace vornak;

namespace {

MuExpr P(const char* name) { return MuExpr::param(name); }
MuExpr D(const char* key) { return MuExpr::data(key); }
MuExpr C(double v) { return MuExpr::constant(v); }

// A left-leaning chain of `n` additions: ((x + 1) + 1) + ..., as a loop in user code builds it.
MuExpr add_chain(std::size_t n) {
    // Starting from a data leaf makes the tree non-scalar and gives depth n + 1; for n = 2 the
    // result is (x + 1) + 1, three levels deep.
    MuExpr e = D("x");
    // Moving e into the new node reuses the growing subtree instead of deep-copying it on every
    // step.
    for (std::size_t i = 0; i < n; ++i) e = MuExpr::add(std::move(e), C(1.0));
    return e;
}

}  // namespace

// The table pins the rule. Param and Const leaves are scalar, and Data, Gather, MatVec and
// ParamTimesData leaves are not. Sum makes any operand scalar, and Unary keeps its operand's
// answer. Add or Binary is scalar only when both sides are, so param * data is not scalar while
// param * sum(data) is.
TEST(MuExprScalar, FollowsTheTreeNotTheData) {
    const struct {
        const char* what;
        MuExpr expr;
        bool scalar;
    } cases[] = {
        {"param + const", MuExpr::add(P("a"), C(1.0)), true},
        {"exp(data)", MuExpr::unary(ElementwiseOp::Exp, D("x")), false},
        {"sum(data)", MuExpr::sum(D("x")), true},
        {"gather", MuExpr::gather("b", "g"), false},
        {"param", P("a"), true},
        {"const", C(2.0), true},
        {"param times data", MuExpr::param_times_data("a", "x"), false},
        {"matvec", MuExpr::matvec("b", "X"), false},
        {"log(param)", MuExpr::unary(ElementwiseOp::Log, P("a")), true},
        {"param * data", MuExpr::binary(ElementwiseOp::Mul, P("a"), D("x")), false},
        {"data * param", MuExpr::binary(ElementwiseOp::Mul, D("x"), P("a")), false},
        {"param * sum(data)", MuExpr::binary(ElementwiseOp::Mul, P("a"), MuExpr::sum(D("x"))), true},
        {"data + param", MuExpr::add(D("x"), P("a")), false},
        {"sum(gather) + exp(const)",
         MuExpr::add(MuExpr::sum(MuExpr::gather("b", "g")), MuExpr::unary(ElementwiseOp::Exp, C(0.0))), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expr.is_scalar(), c.scalar) << c.what;
        EXPECT_EQ(c.expr.clone().is_scalar(), c.scalar) << c.what << " (copy)";
    }
}

TEST(MuExprNames, DepthFirstLeftBeforeRightWithRepeats) {
    const MuExpr e =
        MuExpr::binary(ElementwiseOp::Mul, P("a"), MuExpr::add(MuExpr::param_times_data("b", "x"), P("a")));
    // The vector starts non-empty to show that names are appended after existing entries; 'a'
    // appears twice because repeats are kept in visiting order.
    std::vector<std::string> names{"existing"};
    spec::collect_expr_param_names(e, names);
    EXPECT_EQ(names, (std::vector<std::string>{"existing", "a", "b", "a"}));

    // Sums, unary operators, constants and data leaves contribute no names, so the output stays
    // empty.
    const MuExpr data_only = MuExpr::add(MuExpr::sum(D("x")), MuExpr::unary(ElementwiseOp::Neg, C(3.0)));
    std::vector<std::string> none;
    spec::collect_expr_param_names(data_only, none);
    EXPECT_TRUE(none.empty());

    // Gather, MatVec and ParamTimesData each contribute only their parameter name, never their
    // data key.
    const MuExpr leaves = MuExpr::add(MuExpr::add(MuExpr::gather("g", "idx"), MuExpr::matvec("m", "X")),
                                      MuExpr::param_times_data("t", "x"));
    std::vector<std::string> got;
    spec::collect_expr_param_names(leaves, got);
    EXPECT_EQ(got, (std::vector<std::string>{"g", "m", "t"}));
}

TEST(MuExprValue, CopiesAreDeepAndIndependent) {
    MuExpr original = MuExpr::add(MuExpr::binary(ElementwiseOp::Pow, P("a"), C(2.0)), D("x"));
    MuExpr copy = original;
    EXPECT_EQ(copy, original);
    const MuExpr* original_left = original.as<MuExpr::Add>()->left.get();
    // The copy's left child sits at a different address, so the copy owns its own nodes rather
    // than sharing them.
    EXPECT_NE(copy.as<MuExpr::Add>()->left.get(), original_left);

    // Overwriting the copy leaves the original alone.
    copy = C(1.0);
    EXPECT_EQ(original.as<MuExpr::Add>()->left.get(), original_left);
    // Depth counts the nodes on the longest root-to-leaf path: Add, then Pow, then a leaf, giving
    // 3.
    EXPECT_EQ(original.depth(), 3u);
    EXPECT_FALSE(original.is_scalar());

    // Assigning a subtree of an expression to that expression.
    MuExpr self = original;
    // The right-hand side lives inside self. The result is the Pow node alone: two levels deep,
    // and scalar because the data leaf is gone.
    self = *self.as<MuExpr::Add>()->left;
    EXPECT_EQ(self, MuExpr::binary(ElementwiseOp::Pow, P("a"), C(2.0)));
    EXPECT_TRUE(self.is_scalar());
    EXPECT_EQ(self.depth(), 2u);

    // A moved-from expression is the literal 0.
    MuExpr moved = std::move(original);
    // Moving out leaves the constant 0.0 behind, so the source stays a usable scalar expression
    // while the destination keeps all three levels.
    EXPECT_EQ(original, C(0.0));
    EXPECT_TRUE(original.is_scalar());
    EXPECT_EQ(moved.depth(), 3u);
}

// Each pair differs in one thing only: operator, operand order, node kind or data key, and that
// difference alone makes the trees unequal. Identical trees built separately compare equal.
TEST(MuExprValue, EqualityComparesEveryPayload) {
    EXPECT_NE(MuExpr::binary(ElementwiseOp::Sub, P("a"), P("b")), MuExpr::binary(ElementwiseOp::Div, P("a"), P("b")));
    EXPECT_NE(MuExpr::add(P("a"), P("b")), MuExpr::add(P("b"), P("a")));
    EXPECT_NE(MuExpr::gather("b", "g"), MuExpr::matvec("b", "g"));
    EXPECT_NE(MuExpr::param_times_data("a", "x"), MuExpr::param_times_data("a", "y"));
    EXPECT_EQ(MuExpr::sum(MuExpr::unary(ElementwiseOp::Tanh, D("x"))),
              MuExpr::sum(MuExpr::unary(ElementwiseOp::Tanh, D("x"))));
}

TEST(MuExprDepth, DeepChainsBuildCopyCompareAndDieWithoutRecursion) {
    // Far deeper than any call stack could recurse through.
    constexpr std::size_t n = 300'000;
    // The depth, is_scalar, copy, equality and name-collection calls below all run over this
    // 300,001-level tree; the copy is destroyed at the inner block's closing brace.
    MuExpr chain = add_chain(n);
    EXPECT_EQ(chain.depth(), n + 1);
    EXPECT_FALSE(chain.is_scalar());
    {
        MuExpr copy = chain;
        EXPECT_EQ(copy.depth(), n + 1);
        EXPECT_TRUE(copy == chain);
        std::vector<std::string> names;
        spec::collect_expr_param_names(copy, names);
        EXPECT_TRUE(names.empty());
    }
    MuExpr unary_chain = P("a");
    for (std::size_t i = 0; i < n; ++i) unary_chain = MuExpr::unary(ElementwiseOp::Neg, std::move(unary_chain));
    EXPECT_TRUE(unary_chain.is_scalar());
    chain = std::move(unary_chain);  // the old chain is torn down here
    EXPECT_EQ(chain.depth(), n + 1);
}

TEST(MuExprDepth, TearingDownAnyShapeAllocatesNothing) {
    // A destructor cannot report a failed allocation, so tearing a tree down must need
    // none, whatever mix of one- and two-operand nodes leans which way.
    constexpr std::size_t n = 100'000;
    // The lambda takes itself as its first argument so that it can recurse; 14 levels give a full
    // binary tree of 2^14 = 16384 parameter leaves, 15 nodes deep.
    auto balanced = [](auto&& self, int levels) -> MuExpr {
        if (levels == 0) return P("a");
        return MuExpr::binary(ElementwiseOp::Mul, self(self, levels - 1), self(self, levels - 1));
    };
    std::vector<MuExpr> trees;
    trees.push_back(add_chain(n));
    MuExpr right = D("x");
    for (std::size_t i = 0; i < n; ++i) right = MuExpr::add(C(1.0), std::move(right));
    trees.push_back(std::move(right));
    MuExpr zigzag = P("a");
    for (std::size_t i = 0; i < n; ++i) {
        // Cycling through Unary, Binary and Add-over-Sum every three steps mixes one- and
        // two-operand nodes and switches the side the long branch hangs on.
        zigzag = i % 3 == 0   ? MuExpr::unary(ElementwiseOp::Exp, std::move(zigzag))
                 : i % 3 == 1 ? MuExpr::binary(ElementwiseOp::Sub, std::move(zigzag), P("b"))
                              : MuExpr::add(P("c"), MuExpr::sum(std::move(zigzag)));
    }
    trees.push_back(std::move(zigzag));
    trees.push_back(balanced(balanced, 14));
    for (MuExpr& tree : trees) {
        // The counter is read just before and after each teardown, so building the trees above
        // does not count.
        const long before = vornak_test::t_allocations;
        { MuExpr dying = std::move(tree); }
        EXPECT_EQ(vornak_test::t_allocations, before);
    }
}

TEST(MuExprDepth, RefusesExpressionsAboveTheLimit) {
    // add_chain(999) is 1000 levels, exactly the limit, and is accepted; 1202 additions make 1203
    // levels and are refused, with the label passed in placed inside the message.
    EXPECT_TRUE(spec::check_expression_depth(add_chain(999), "likelihood 'y'").has_value());  // 1000 levels
    const auto refused = spec::check_expression_depth(add_chain(1202), "likelihood 'y'");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ModelError::Kind::Invalid);
    EXPECT_EQ(refused.error().message(),
              "expression of likelihood 'y' is nested 1203 levels deep, above the limit of 1000 levels");

    // check_expression_depths reports the first expression over the limit. The likelihood's 11
    // levels pass, while the potential's Sum over a 1001-level chain makes 1002. The 5001-level
    // deterministic is reported only after the potentials are cleared.
    spec::ModelSpec s;
    s.likelihoods.push_back(
        LikelihoodSpec{LikelihoodFamily::Normal, "y", add_chain(10), SigmaSpec::constant(1.0), "y"});
    s.potentials.emplace_back("pot", MuExpr::sum(add_chain(1000)));
    s.deterministics.emplace_back("det", add_chain(5000));
    EXPECT_EQ(spec::check_expression_depths(s).error().message(),
              "expression of potential 'pot' is nested 1002 levels deep, above the limit of 1000 levels");
    s.potentials.clear();
    EXPECT_EQ(spec::check_expression_depths(s).error().message(),
              "expression of deterministic 'det' is nested 5001 levels deep, above the limit of 1000 levels");
}

TEST(ModelSpecRecords, StructureDefinitionDropsOnlyTheData) {
    spec::ModelSpec s;
    s.dimensions = {{"x", "time"}, {"y", "time"}};
    s.priors.push_back(PriorSpec::Normal{"alpha", HyperParam::constant(0.0), HyperParam::constant(10.0)});
    s.priors.push_back(PriorSpec::VectorNormal{"b", 3, 0.0, 1.0});
    s.priors.push_back(PriorSpec::Normal{"theta", HyperParam::param("alpha"), HyperParam::constant(1.0)});
    s.likelihoods.push_back(LikelihoodSpec{LikelihoodFamily::Normal, "y_obs",
                                           MuExpr::add(P("alpha"), MuExpr::matvec("b", "X")), SigmaSpec::param("theta"),
                                           "y"});
    s.potentials.emplace_back("pen", MuExpr::unary(ElementwiseOp::Neg, P("alpha")));
    s.deterministics.emplace_back("twice", MuExpr::binary(ElementwiseOp::Mul, C(2.0), P("alpha")));
    s.vector_data["y"] = {1.0, 2.0};
    s.matrix_data["X"] = MatrixData{{1, 2, 3, 4, 5, 6}, 2, 3};

    // structure_definition keeps dimensions, priors, likelihoods, potentials and deterministics
    // but empties both data maps, so the result differs from s only in its data.
    const spec::ModelSpec structure = s.structure_definition();
    EXPECT_TRUE(structure.vector_data.empty());
    EXPECT_TRUE(structure.matrix_data.empty());
    EXPECT_EQ(structure.dimensions, s.dimensions);
    EXPECT_EQ(structure.priors, s.priors);
    EXPECT_EQ(structure.likelihoods, s.likelihoods);
    EXPECT_EQ(structure.potentials, s.potentials);
    EXPECT_EQ(structure.deterministics, s.deterministics);
    EXPECT_FALSE(structure == s);

    spec::ModelSpec copy = s;
    EXPECT_TRUE(copy == s);
    // Equality looks inside the matrix values, so changing one element of the copy breaks it.
    copy.matrix_data["X"].values[0] = 9.0;
    EXPECT_FALSE(copy == s);
}

TEST(ModelSpecRecords, PriorKindsNamesAndEquality) {
    const std::vector<PriorSpec> priors = {
        PriorSpec::Normal{"a", HyperParam::constant(0), HyperParam::constant(1)},
        PriorSpec::HalfNormal{"b", HyperParam::param("a")},
        PriorSpec::Exponential{"c", HyperParam::constant(1)},
        PriorSpec::LogNormal{"d", HyperParam::constant(0), HyperParam::constant(1)},
        PriorSpec::StudentT{"e", 3, 0, 1},
        PriorSpec::Uniform{"f", 0, 1},
        PriorSpec::Bernoulli{"g", 0.5},
        PriorSpec::Poisson{"h", 2},
        PriorSpec::Gamma{"i", 2, 1},
        PriorSpec::Beta{"j", 2, 2},
        PriorSpec::VectorNormal{"k", 4, 0, 1},
    };
    const char* kinds[] = {"Normal", "HalfNormal", "Exponential", "LogNormal", "StudentT", "Uniform",
                           "Bernoulli", "Poisson", "Gamma", "Beta", "VectorNormal"};
    for (std::size_t i = 0; i < priors.size(); ++i) {
        // kind() follows the order of this list, 0 through 10. The single-letter names 'a' to 'k'
        // let name() be checked from the index alone.
        EXPECT_EQ(static_cast<std::size_t>(priors[i].kind()), i);
        EXPECT_EQ(PriorSpec::kind_name(priors[i].kind()), kinds[i]);
        EXPECT_EQ(priors[i].name(), std::string(1, static_cast<char>('a' + i)));
        EXPECT_EQ(priors[i], PriorSpec(priors[i]));
    }
    // A parameter reference and a constant hyperparameter differ, and Gamma and Beta with the same
    // fields differ by variant alone.
    EXPECT_NE(priors[1], PriorSpec(PriorSpec::HalfNormal{"b", HyperParam::constant(1)}));
    EXPECT_NE(PriorSpec(PriorSpec::Gamma{"x", 2, 1}), PriorSpec(PriorSpec::Beta{"x", 2, 1}));
    EXPECT_EQ(MuExpr::kind_name(MuExpr::Kind::ParamTimesData), "ParamTimesData");
}

TEST(ModelErrorDisplay, IsTheMessageAloneWhateverTheKind) {
    // message() is the text alone, with no kind prefix. This holds both for an Invalid error and
    // for a Reference error built from a duplicate declared at indices 0 and 2.
    const ModelError invalid = ModelError::invalid("uniform bounds must be increasing");
    EXPECT_EQ(invalid.kind, ModelError::Kind::Invalid);
    EXPECT_EQ(invalid.message(), "uniform bounds must be increasing");

    const ModelError ref =
        spec::param_error(ParamRefError{ParamRefError::Duplicate{"a", 0, 2}});
    EXPECT_EQ(ref.kind, ModelError::Kind::Reference);
    EXPECT_EQ(ref.message(),
              "parameter 'a' is declared twice (declarations #0 and #2); references to it would be ambiguous.");
}
