/*
 * Tests the checks that run on a model specification before it is compiled. Parameter references
 * are checked first for duplicate declarations, then, in list order, for unknown names and for
 * priors that name a parameter not declared before them. Spelling suggestions come from a
 * code-point edit distance. Further tests build the reference set from priors and likelihoods,
 * turn hyperparameters into graph nodes or values, check literals, and fill placeholder data for
 * every key an expression reads. Most tests are tables whose expected messages are compared as
 * exact strings, so any change to wording or to the order of checks shows up here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "graph/param_ref.hpp"
#include "model/spec.hpp"
#include "model/validate.hpp"

using namespace vornak;

namespace {

// Non-finite literals that the finiteness checks must reject, whatever their sign.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Wraps a literal as a constant hyperparameter, which produces no parameter reference.
HyperParam K(double v) { return HyperParam::constant(v); }
// Wraps a name as a hyperparameter, which becomes a reference checked against the declared
// parameters.
HyperParam N(const char* name) { return HyperParam::param(name); }

// Both hyperparameters default to constants, so a prior built with the defaults adds a declaration
// but no references.
PriorSpec normal(const char* name, HyperParam mu = K(0), HyperParam sigma = K(1)) {
    return PriorSpec::Normal{name, std::move(mu), std::move(sigma)};
}

// Defaults give a Normal likelihood observing "y" with a constant scale of 1, so a test only
// supplies the parts it exercises; the argument order differs from the aggregate's field order.
LikelihoodSpec likelihood(const char* name, MuExpr mu, std::optional<SigmaSpec> sigma = SigmaSpec::constant(1.0),
                          const char* observed = "y", LikelihoodFamily family = LikelihoodFamily::Normal) {
    return LikelihoodSpec{family, name, std::move(mu), std::move(sigma), observed};
}

// Maps success to "ok" so that passing and failing cases fit in one table of expected strings.
std::string reference_message(const std::vector<std::string>& declared, const std::vector<ParamReference>& refs) {
    const auto r = param_ref::validate_param_references(declared, refs);
    return r ? std::string("ok") : r.error().message();
}

// The index is the position of the referring prior among the declarations; a reference is accepted
// only when the named parameter sits at a smaller position.
ParamReference prior_ref(std::uint64_t index, const char* name) {
    return ParamReference{index, name, "prior 'p' hyperparameter mu"};
}
// No declaration index, so the name only has to be declared somewhere, at any position.
ParamReference lik_ref(const char* name) {
    return ParamReference{std::nullopt, name, "the linear predictor of likelihood 'y'"};
}

}  // namespace

TEST(ParamReferences, MessagesForEveryFailure) {
    // Each case names what it checks, its declarations, its references in order and the whole
    // expected message. Duplicates are reported before any reference, even an unknown one. For {x,
    // b, b, x}, 'b' is reported, because its second declaration (#2) comes before the second 'x'
    // (#3). A prior naming itself counts as a later declaration, since #0 is not before #0.
    const struct {
        const char* what;
        std::vector<std::string> declared;
        std::vector<ParamReference> refs;
        std::string message;
    } cases[] = {
        {"duplicate before any reference", {"a", "b", "a"}, {lik_ref("zzz")},
         "parameter 'a' is declared twice (declarations #0 and #2); references to it would be ambiguous."},
        {"first duplicate in declaration order", {"x", "b", "b", "x"}, {},
         "parameter 'b' is declared twice (declarations #1 and #2); references to it would be ambiguous."},
        {"later prior", {"a", "b", "c", "tau"}, {prior_ref(1, "tau")},
         "parameter 'tau' is referenced by prior 'p' hyperparameter mu but is declared later (declaration #1 "
         "references declaration #3). Declare 'tau' before the prior that uses it."},
        {"prior naming itself", {"a"}, {prior_ref(0, "a")},
         "parameter 'a' is referenced by prior 'p' hyperparameter mu but is declared later (declaration #0 "
         "references declaration #0). Declare 'a' before the prior that uses it."},
        {"likelihood uses any position", {"a", "b"}, {lik_ref("b"), lik_ref("a"), prior_ref(1, "a")}, "ok"},
        {"unknown with suggestion", {"alpha", "beta"}, {lik_ref("alpga"), lik_ref("beta")},
         "unknown parameter 'alpga' referenced by the linear predictor of likelihood 'y'. Did you mean 'alpha'? "
         "Declared parameters: [alpha, beta]"},
        {"unknown without suggestion", {"beta", "alpha"}, {lik_ref("gamma")},
         "unknown parameter 'gamma' referenced by the linear predictor of likelihood 'y'. Declared parameters: "
         "[beta, alpha]"},
        {"nothing declared", {}, {lik_ref("a")},
         "unknown parameter 'a' referenced by the linear predictor of likelihood 'y'. This model declares no "
         "parameters."},
        {"first failing reference wins", {"a", "b"}, {lik_ref("a"), prior_ref(0, "b"), lik_ref("q")},
         "parameter 'b' is referenced by prior 'p' hyperparameter mu but is declared later (declaration #0 "
         "references declaration #1). Declare 'b' before the prior that uses it."},
    };
    // The description streamed after the check identifies which row failed.
    for (const auto& c : cases) EXPECT_EQ(reference_message(c.declared, c.refs), c.message) << c.what;
}

// The allowed edit distance grows with name length in characters. In these cases, 5 characters
// allow 1 edit, 6 to 8 allow 2, and 9 or more allow 3. A transposition costs two edits. Ties go to
// the parameter declared first.
TEST(ParamReferences, SuggestionThresholdsTiesAndCharacters) {
    // Builds a single unknown likelihood reference and returns the suggested name, with "-"
    // meaning none was offered.
    auto suggestion = [](std::vector<std::string> declared, const char* unknown) -> std::string {
        const auto r = param_ref::validate_param_references(declared, std::vector{lik_ref(unknown)});
        // Reads the Unknown alternative of the error detail, since only that kind carries a
        // suggestion.
        const auto& e = std::get<ParamRefError::Unknown>(r.error().detail);
        return e.suggestion.value_or("-");
    };
    const struct {
        const char* what;
        std::vector<std::string> declared;
        const char* unknown;
        const char* suggested;
    } cases[] = {
        {"5 chars, 1 edit", {"sigma"}, "sigme", "sigma"},
        {"5 chars, transposition is 2 edits", {"sigma"}, "sgima", "-"},
        {"6 chars, transposition within 2", {"sigmas"}, "sgimas", "sigmas"},
        {"8 chars, 3 edits above 2", {"abcdefgh"}, "abcdeXYZ", "-"},
        {"9 chars, 3 edits within 3", {"abcdefghi"}, "abcdefXYZ", "abcdefghi"},
        {"threshold stays 3 for long names", {"abcdefghijklmn"}, "abcdefghijWXYZ", "-"},
        {"1 char", {"b"}, "a", "b"},
        {"least distance wins", {"mu_x", "mu_a"}, "mu_ab", "mu_a"},
        {"earliest wins ties", {"tau", "tan"}, "ta", "tau"},
        {"earliest wins ties (reversed)", {"tan", "tau"}, "ta", "tan"},
        {"accented letter is one character", {"naïve"}, "naive", "naïve"},
        // 5 characters but 9 bytes: the threshold is 1, so two edits are not suggested.
        {"threshold counts characters", {"ééxéé"}, "ééééx", "-"},
        {"4-byte character", {"a😀bc"}, "abc", "a😀bc"},
    };
    // Each row reports its own description when it fails.
    for (const auto& c : cases) EXPECT_EQ(suggestion(c.declared, c.unknown), c.suggested) << c.what;
}

// Distances count code points rather than bytes. For example, "a😀b" to "ab" is one deletion, and
// "kitten" to "sitting" is two substitutions and one insertion, giving 3.
TEST(ParamReferences, LevenshteinCountsCodePoints) {
    const struct {
        const char* a;
        const char* b;
        std::size_t distance;
    } cases[] = {
        {"", "", 0},     {"", "abc", 3},         {"ñandú", "", 5},       {"kitten", "sitting", 3},
        {"naïve", "naive", 1}, {"a😀b", "ab", 1},   {"日本語", "日本", 1}, {"flaw", "lawn", 2},
        {"abc", "abc", 0},
        // Malformed bytes count one each and never match a real character.
        {"a\xff", "a\xfe", 1}, {"\xc3", "\xc3\xa9", 1},
    };
    for (const auto& c : cases) {
        // Each pair is checked in both orders to confirm the distance is symmetric.
        EXPECT_EQ(param_ref::levenshtein(c.a, c.b), c.distance) << c.a << " / " << c.b;
        EXPECT_EQ(param_ref::levenshtein(c.b, c.a), c.distance) << c.b << " / " << c.a;
    }
}

// Declared names follow prior order. References list the priors first, in declaration order and
// within a prior in hyperparameter order, then each likelihood's predictor names in expression
// order and then its scale. Constant hyperparameters add no entry, which is why only 's' and 'r'
// contribute among the priors.
TEST(ModelReferences, ReferenceSetListsPriorsThenLikelihoods) {
    const std::vector<PriorSpec> priors = {
        normal("mu0"),
        PriorSpec::HalfNormal{"tau", K(1)},
        PriorSpec::LogNormal{"s", N("mu0"), N("tau")},
        PriorSpec::Exponential{"r", N("tau")},
        PriorSpec::StudentT{"t", 3, 0, 1},
        PriorSpec::VectorNormal{"b", 2, 0, 1},
    };
    const std::vector<LikelihoodSpec> liks = {
        likelihood("obs", MuExpr::add(MuExpr::param("mu0"), MuExpr::matvec("b", "X")), SigmaSpec::param("s")),
    };
    // The builder only collects names and positions; it reports nothing as an error.
    const validate::ReferenceSet set = validate::model_reference_set(priors, liks);
    // Every prior kind contributes its name, including ones with purely numeric hyperparameters.
    EXPECT_EQ(set.declared, (std::vector<std::string>{"mu0", "tau", "s", "r", "t", "b"}));
    const struct {
        std::optional<std::uint64_t> index;
        const char* name;
        const char* referrer;
    } expected[] = {
        {2, "mu0", "prior 's' hyperparameter mu"},
        {2, "tau", "prior 's' hyperparameter sigma"},
        {3, "tau", "prior 'r' hyperparameter rate"},
        {std::nullopt, "mu0", "the linear predictor of likelihood 'obs'"},
        {std::nullopt, "b", "the linear predictor of likelihood 'obs'"},
        {std::nullopt, "s", "the scale parameter of likelihood 'obs'"},
    };
    // Stops here on a size mismatch, so the indexed loop below never reads past the end.
    ASSERT_EQ(set.references.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(set.references[i].declaration_index, expected[i].index) << i;
        EXPECT_EQ(set.references[i].name, expected[i].name) << i;
        EXPECT_EQ(set.references[i].referrer, expected[i].referrer) << i;
    }
    // A prior whose hyperparameters are both constants yields an empty list.
    EXPECT_TRUE(validate::prior_hyper_refs(normal("c")).empty());
}

// Observation names are checked before references, so the first case reports the clash with prior
// 'a' rather than the unknown 'nope'. Name problems are Kind::Invalid. Unknown names, forward
// references and duplicate priors are Kind::Reference. An empty name is refused, and so is one
// used by two likelihoods.
TEST(ModelReferences, ValidationMessagesAndKinds) {
    using Kind = ModelError::Kind;
    const struct {
        const char* what;
        std::vector<PriorSpec> priors;
        std::vector<LikelihoodSpec> liks;
        Kind kind;
        std::string message;
    } cases[] = {
        {"likelihood named like a prior, before references", {normal("a")},
         {likelihood("a", MuExpr::param("nope"))}, Kind::Invalid,
         "observation name 'a' must be unique and distinct from parameter names"},
        {"empty likelihood name", {}, {likelihood("", MuExpr::constant(0))}, Kind::Invalid,
         "observation name '' must be unique and distinct from parameter names"},
        {"repeated likelihood name", {}, {likelihood("y", MuExpr::constant(0)), likelihood("y", MuExpr::constant(0))},
         Kind::Invalid, "observation name 'y' must be unique and distinct from parameter names"},
        {"forward hyperparameter", {normal("a", N("b")), normal("b")}, {}, Kind::Reference,
         "parameter 'b' is referenced by prior 'a' hyperparameter mu but is declared later (declaration #0 "
         "references declaration #1). Declare 'b' before the prior that uses it."},
        {"unknown scale parameter", {normal("sigma")},
         {likelihood("y", MuExpr::param("sigma"), SigmaSpec::param("sigm"))}, Kind::Reference,
         "unknown parameter 'sigm' referenced by the scale parameter of likelihood 'y'. Did you mean 'sigma'? "
         "Declared parameters: [sigma]"},
        {"unknown predictor parameter", {normal("alpha")},
         {likelihood("y", MuExpr::param_times_data("beta", "x"))}, Kind::Reference,
         "unknown parameter 'beta' referenced by the linear predictor of likelihood 'y'. Declared parameters: "
         "[alpha]"},
        {"duplicate prior", {normal("a"), PriorSpec::HalfNormal{"a", K(1)}}, {}, Kind::Reference,
         "parameter 'a' is declared twice (declarations #0 and #1); references to it would be ambiguous."},
    };
    for (const auto& c : cases) {
        const auto r = validate::validate_model_references(c.priors, c.liks);
        // Stops the case before error() is read on a successful result.
        ASSERT_FALSE(r.has_value()) << c.what;
        EXPECT_EQ(r.error().kind, c.kind) << c.what;
        EXPECT_EQ(r.error().message(), c.message) << c.what;
    }
    // Potentials and deterministics are not examined; likelihoods may use later priors.
    const std::vector<PriorSpec> ok_priors = {normal("a"), normal("b", N("a"))};
    // The predictor names 'b' before 'a', which is allowed because likelihood references carry no
    // declaration index.
    const std::vector<LikelihoodSpec> ok_liks = {likelihood("y", MuExpr::add(MuExpr::param("b"), MuExpr::param("a")))};
    EXPECT_TRUE(validate::validate_model_references(ok_priors, ok_liks).has_value());
}

// The depth check runs before names are looked up. The deep predictor is refused for its nesting
// even though it also references an unknown 'nope'.
TEST(ModelReferences, RefusesTooDeepPredictorsBeforeWalkingThem) {
    MuExpr deep = MuExpr::param("a");
    // Each pass makes the previous tree the left operand of a new product, adding one level. The
    // base param is level 1, so 1500 passes give the 1501 levels in the message.
    for (int i = 0; i < 1500; ++i) deep = MuExpr::binary(ElementwiseOp::Mul, std::move(deep), MuExpr::param("nope"));
    const std::vector<PriorSpec> priors = {normal("a")};
    const std::vector<LikelihoodSpec> liks = {likelihood("y", std::move(deep))};
    const auto r = validate::validate_model_references(priors, liks);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ModelError::Kind::Invalid);
    EXPECT_EQ(r.error().message(),
              "expression of likelihood 'y' is nested 1501 levels deep, above the limit of 1000 levels");

    // The depth comes before the names, as in compile(): a later likelihood named
    // like a prior does not hide it.
    std::vector<LikelihoodSpec> named_badly = liks;
    // Appending a likelihood named like prior 'a' does not change the result, so depth is checked
    // over every likelihood before any name is.
    named_badly.push_back(likelihood("a", MuExpr::param("a")));
    EXPECT_EQ(validate::validate_model_references(priors, named_badly).error().message(),
              "expression of likelihood 'y' is nested 1501 levels deep, above the limit of 1000 levels");
}

// A constant hyperparameter becomes a new Const node on every call, with no reuse. A name resolves
// to the node already mapped for it.
TEST(HyperResolution, NodesAndValues) {
    Graph g;
    const NodeId tau = g.add_param_with_transform("tau", ParamTransform::exp());
    const spec::ScalarValueMap values = {{"tau", tau}};

    const auto c1 = validate::resolve_hyper(K(2.5), g, values);
    const auto c2 = validate::resolve_hyper(K(2.5), g, values);
    ASSERT_TRUE(c1 && c2);
    EXPECT_NE(*c1, *c2);  // a new node every time
    ASSERT_TRUE(g.nodes[*c1].op.is<Op::Const>());
    EXPECT_EQ(g.nodes[*c1].op.as<Op::Const>()->value, 2.5);
    EXPECT_EQ(validate::resolve_hyper(N("tau"), g, values).value(), tau);

    // Records the node count so the test can show that a failed lookup leaves the graph unchanged.
    const std::size_t before = g.nodes.size();
    const auto missing = validate::resolve_hyper(N("b"), g, values);
    ASSERT_FALSE(missing);
    EXPECT_EQ(g.nodes.size(), before);
    EXPECT_EQ(missing.error().kind, ModelError::Kind::Reference);
    EXPECT_EQ(missing.error().message(),
              "hyperparameter 'b' has no value node. Declare it before the prior that references it.");

    // This path resolves to plain numbers rather than graph nodes; the third argument is the
    // referrer text placed into the error message.
    const validate::AvailableValues available = {{"zeta", 1.0}, {"Zed", 2.0}, {"alpha", 3.0}};
    EXPECT_EQ(validate::resolve_hyper_value(K(-1.5), available, "x").value(), -1.5);
    EXPECT_EQ(validate::resolve_hyper_value(N("Zed"), available, "x").value(), 2.0);
    // The error lists the available names in byte order, so "Zed" precedes "alpha" and "zeta".
    const auto absent = validate::resolve_hyper_value(N("tau"), available, "non-centered parameter 'theta'");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().kind, ModelError::Kind::Reference);
    EXPECT_EQ(absent.error().message(),
              "parameter 'tau' referenced by non-centered parameter 'theta' has no value yet. It must be declared "
              "before the parameter that depends on it. Available at this point: [Zed, alpha, zeta]");
    // With nothing available, the list prints as empty brackets.
    EXPECT_EQ(validate::resolve_hyper_value(N("tau"), {}, "x").error().message(),
              "parameter 'tau' referenced by x has no value yet. It must be declared before the parameter that "
              "depends on it. Available at this point: []");
}

// Finiteness is checked before sign, so NaN and both infinities give the finiteness message from
// both functions. Zero, negative zero and negatives fail only the positivity check, while 1e-300
// passes since any value above zero is accepted.
TEST(LiteralChecks, FiniteAndPositive) {
    const struct {
        double value;
        const char* finite;
        const char* positive;
    } cases[] = {
        {1.0, "ok", "ok"},
        {1e-300, "ok", "ok"},
        {0.0, "ok", "prior scale must be > 0"},
        {-0.0, "ok", "prior scale must be > 0"},
        {-2.0, "ok", "prior scale must be > 0"},
        {kNaN, "prior scale must be finite", "prior scale must be finite"},
        {kInf, "prior scale must be finite", "prior scale must be finite"},
        {-kInf, "prior scale must be finite", "prior scale must be finite"},
    };
    // Maps a result to "ok" or its message so one table covers both checks.
    auto text = [](const std::expected<void, ModelError>& r) { return r ? std::string("ok") : r.error().message(); };
    for (const auto& c : cases) {
        EXPECT_EQ(text(validate::validate_finite("prior scale", c.value)), c.finite) << c.value;
        EXPECT_EQ(text(validate::validate_positive_finite("prior scale", c.value)), c.positive) << c.value;
        // Only failures are checked for kind, and each one is expected to be Kind::Invalid.
        if (auto r = validate::validate_positive_finite("prior scale", c.value); !r) {
            EXPECT_EQ(r.error().kind, ModelError::Kind::Invalid);
        }
    }
}

// A vector normal of length 3 multiplied into "X" gives a 1x3 placeholder of ones. The observed
// key "y" gets the single value 1.0.
TEST(TemplateData, FillsMatrixProductsFromVectorNormals) {
    spec::ModelSpec s;
    s.priors.push_back(PriorSpec::VectorNormal{"b", 3, 0, 1});
    s.likelihoods.push_back(likelihood("obs", MuExpr::matvec("b", "X")));
    const auto t = validate::template_data_for_spec(s);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->vector_data, (spec::VectorDataMap{{"y", {1.0}}}));
    ASSERT_EQ(t->matrix_data.size(), 1u);
    const MatrixData& X = t->matrix_data.at("X");
    EXPECT_EQ(X.rows, 1u);
    EXPECT_EQ(X.cols, 3u);
    EXPECT_EQ(X.values, (std::vector<double>{1.0, 1.0, 1.0}));

    // With a scalar prior, the column count of "X" is unknown, so the placeholder cannot be built.
    s.priors[0] = normal("b");
    const auto refused = validate::template_data_for_spec(s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ModelError::Kind::Invalid);
    EXPECT_EQ(refused.error().message(),
              "cannot compile matrix 'X' without bound data: declare 'b' with vector_normal_prior so its column "
              "count is structural");

    // A crafted length is refused before the placeholder matrix is allocated.
    s.priors[0] = PriorSpec::VectorNormal{"b", 1'000'000'001, 0, 1};
    // The length 1,000,000,001 is one above the limit of 1,000,000,000, and the request fails with
    // the size message.
    const auto huge = validate::template_data_for_spec(s);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().message(),
              "vector parameter 'b' would hold 1000000001 values, above the safety limit of 1000000000; declare a "
              "shorter vector parameter, or multiply the parameter by a matrix with fewer columns");
    // Restores the scalar prior so the next step shows that bound matrix data alone is enough.
    s.priors[0] = normal("b");

    // A matrix the specification holds is kept, so the scalar prior is no problem then.
    s.matrix_data["X"] = MatrixData{{1, 2, 3, 4}, 2, 2};
    const auto kept = validate::template_data_for_spec(s);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->matrix_data.at("X").values, (std::vector<double>{1, 2, 3, 4}));
}

// Every key read by likelihoods, potentials or deterministics that has no data gets {0.0},
// including the gather index. Data already in the specification is copied through unchanged. No
// matrix is read, so no matrix placeholder appears.
TEST(TemplateData, PlaceholdersForEveryKeyWithoutReplacingData) {
    spec::ModelSpec s;
    s.priors = {normal("a"), PriorSpec::VectorNormal{"g", 2, 0, 1}};
    s.likelihoods.push_back(likelihood(
        "first",
        MuExpr::add(MuExpr::unary(ElementwiseOp::Exp, MuExpr::data("x")),
                    MuExpr::binary(ElementwiseOp::Mul, MuExpr::gather("g", "idx"),
                                   MuExpr::sum(MuExpr::param_times_data("a", "z")))),
        SigmaSpec::constant(1.0), "y1"));
    s.potentials.emplace_back("pen", MuExpr::sum(MuExpr::data("p")));
    s.deterministics.emplace_back("det", MuExpr::add(MuExpr::data("d"), MuExpr::param("a")));
    s.vector_data["x"] = {5.0, 6.0};
    s.vector_data["y1"] = {7.0};
    const auto t = validate::template_data_for_spec(s);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->vector_data, (spec::VectorDataMap{{"d", {0.0}},
                                                   {"idx", {0.0}},
                                                   {"p", {0.0}},
                                                   {"x", {5.0, 6.0}},
                                                   {"y1", {7.0}},
                                                   {"z", {0.0}}}));
    EXPECT_TRUE(t->matrix_data.empty());
    // The specification itself is untouched.
    EXPECT_EQ(s.vector_data.size(), 2u);

    // The first failure ends the call: a potential's matrix without a vector normal.
    s.potentials.emplace_back("bad", MuExpr::sum(MuExpr::matvec("a", "M")));
    // This deterministic would also fail, but the potential's matrix 'M' is reported first.
    s.deterministics.emplace_back("bad2", MuExpr::matvec("q", "N"));
    EXPECT_EQ(validate::template_data_for_spec(s).error().message(),
              "cannot compile matrix 'M' without bound data: declare 'a' with vector_normal_prior so its column "
              "count is structural");
}

// A key read as a predictor by an earlier likelihood and observed by a later
// LogNormal likelihood must get the observed placeholder, which every family
// accepts, not the predictor's 0.0, which positive-support families refuse.
TEST(TemplateData, ObservedKeysGetTheirPlaceholderWhateverTheDeclarationOrder) {
    // "amount" is read by the first predictor and observed by the second likelihood; "count" is
    // both read and observed by the third. Both get 1.0, as "y" does.
    spec::ModelSpec s;
    s.priors = {normal("a"), PriorSpec::HalfNormal{"s", K(1)}};
    s.likelihoods.push_back(likelihood("first", MuExpr::param_times_data("a", "amount"), SigmaSpec::param("s"), "y"));
    s.likelihoods.push_back(likelihood("second", MuExpr::param("a"), SigmaSpec::param("s"), "amount",
                                       LikelihoodFamily::LogNormal));
    s.likelihoods.push_back(likelihood("third", MuExpr::data("count"), std::nullopt, "count",
                                       LikelihoodFamily::PoissonLog));
    const auto t = validate::template_data_for_spec(s);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->vector_data, (spec::VectorDataMap{{"amount", {1.0}}, {"count", {1.0}}, {"y", {1.0}}}));
}

// 1000 negations over a data leaf make 1001 levels. Unlike validate_model_references, this path
// also walks deterministics and refuses them for depth.
TEST(TemplateData, RefusesTooDeepExpressions) {
    spec::ModelSpec s;
    MuExpr deep = MuExpr::data("x");
    for (int i = 0; i < 1000; ++i) deep = MuExpr::unary(ElementwiseOp::Neg, std::move(deep));
    s.deterministics.emplace_back("det", std::move(deep));
    const auto r = validate::template_data_for_spec(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "expression of deterministic 'det' is nested 1001 levels deep, above the limit of 1000 levels");
}

// An empty potential list passes and a single potential is refused.
TEST(Refusals, PotentialsAndDiscretePriors) {
    std::vector<spec::NamedExpr> potentials;
    EXPECT_TRUE(validate::reject_potentials_for_prior_predictive(potentials));
    potentials.emplace_back("p", MuExpr::constant(1.0));
    const auto pot = validate::reject_potentials_for_prior_predictive(potentials);
    ASSERT_FALSE(pot);
    EXPECT_EQ(pot.error().kind, ModelError::Kind::Invalid);
    EXPECT_EQ(pot.error().message(),
              "prior predictive simulation is not defined for models with potentials; custom density terms do not "
              "supply a prior random generator");

    // Normal and Beta are continuous priors, so this list passes.
    std::vector<PriorSpec> priors = {normal("a"), PriorSpec::Beta{"b", 2, 2}};
    EXPECT_TRUE(validate::reject_discrete_priors_for_gradient_sampling(priors));
    priors.push_back(PriorSpec::Poisson{"count", 3});
    priors.push_back(PriorSpec::Gamma{"g", 2, 1});
    priors.push_back(PriorSpec::Bernoulli{"flag", 0.5});
    // Only Poisson and Bernoulli priors are reported, in declaration order, with the Gamma prior
    // between them left out.
    const auto discrete = validate::reject_discrete_priors_for_gradient_sampling(priors);
    ASSERT_FALSE(discrete);
    EXPECT_EQ(discrete.error().kind, ModelError::Kind::Invalid);
    EXPECT_EQ(discrete.error().message(),
              "Discrete prior parameter(s) [count, flag] cannot be sampled with HMC/NUTS. Bernoulli and Poisson "
              "priors are currently supported only by sample_prior_predictive(); posterior inference requires "
              "continuous parameters or explicit marginalisation.");
}
