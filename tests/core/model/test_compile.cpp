/*
 * Tests the model compiler, which turns a model specification plus vector and matrix data maps
 * into a compiled definition holding a graph, or into a refusal with a kind and a message. Small
 * builders in the anonymous namespace assemble specifications from short pieces, and printers
 * render graph nodes and data slots as strings so that expectations compare as plain text. Most
 * tests start from the three-row regression and its data, apply one change, run compile::compile
 * and compare the outcome string. Others call the internal steps try_extract_linear, build_mu_expr
 * and resolve_sigma directly. The last test reads an example JSON specification and CSV fixtures,
 * then compiles, binds and evaluates it, checking the density and gradient numerically.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "evaluator/evaluator.hpp"
#include "graph/data.hpp"
#include "model/compile_internal.hpp"
#include "model/spec.hpp"
#include "model/spec_json.hpp"
#include "model/validate.hpp"

using namespace vornak;

namespace {

// Fed to the literal checks; the expectations show NaN and infinity are refused as "must be
// finite" or reported by value in observed data.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
using Kind = ModelError::Kind;

// K wraps a literal hyperparameter and N names another parameter. Only literals are range-checked
// by compile, as the case "named hyperparameters are not literal-checked" shows.
HyperParam K(double v) { return HyperParam::constant(v); }
HyperParam N(const char* name) { return HyperParam::param(name); }
// Defaults to a standard normal, with mean 0 and scale 1, both literals.
PriorSpec normal(const char* name, HyperParam mu = K(0), HyperParam sigma = K(1)) {
    return PriorSpec::Normal{name, std::move(mu), std::move(sigma)};
}
// The scale is fixed at the literal 1, so it always passes the literal checks.
PriorSpec half_normal(const char* name) { return PriorSpec::HalfNormal{name, K(1)}; }
// A vector prior of length n with mean 0 and scale 1. The refusal cases show that the fourth field
// is the scale checked for being above 0.
PriorSpec vector_normal(const char* name, std::uint64_t n) { return PriorSpec::VectorNormal{name, n, 0.0, 1.0}; }

// A leaf that names a parameter; it folds as the intercept of a linear form.
MuExpr P(const char* name) { return MuExpr::param(name); }
// A literal leaf; it can also serve as the intercept of a linear form.
MuExpr C(double v) { return MuExpr::constant(v); }
// A leaf reading a vector data key; it adds a data slot when lowered.
MuExpr D(const char* key) { return MuExpr::data(key); }
// A parameter times a data column, the only term shape that try_extract_linear folds into a linear
// predictor.
MuExpr PxD(const char* p, const char* key) { return MuExpr::param_times_data(p, key); }
// Addition is what linear folding walks through; vector plus scalar lowers to a shift, and vector
// plus vector lowers to AddVectors.
MuExpr add(MuExpr a, MuExpr b) { return MuExpr::add(std::move(a), std::move(b)); }
// An elementwise product, which never folds, so its operands are lowered as separate nodes.
MuExpr mul(MuExpr a, MuExpr b) { return MuExpr::binary(ElementwiseOp::Mul, std::move(a), std::move(b)); }

// Defaults to a constant scale of 1, the Normal family and observed key "y". Passing std::nullopt
// leaves the likelihood without a scale, which only scale-free families accept.
LikelihoodSpec likelihood(const char* name, MuExpr mu, std::optional<SigmaSpec> sigma = SigmaSpec::constant(1.0),
                          LikelihoodFamily family = LikelihoodFamily::Normal, const char* observed = "y") {
    return LikelihoodSpec{family, name, std::move(mu), std::move(sigma), observed};
}

// y ~ Normal(b * x + a, s) over three rows, with a, b normal and s half-normal.
spec::ModelSpec regression() {
    spec::ModelSpec s;
    s.priors.push_back(normal("a"));
    s.priors.push_back(normal("b"));
    s.priors.push_back(half_normal("s"));
    // b*x + a matches the linear form, so the predictor becomes one linear-predictor node over the
    // slot of x, and the scale names the half-normal prior s.
    s.likelihoods.push_back(likelihood("y_obs", add(PxD("b", "x"), P("a")), SigmaSpec::param("s")));
    return s;
}

// x and y have three entries each, matching the three observations. z is a spare column. g holds 0
// and 1, used as gather indices into a length-2 vector parameter.
spec::VectorDataMap regression_data() {
    return {{"x", {0.5, 1.0, 1.5}}, {"y", {1.0, 2.0, 2.5}}, {"z", {1.0, 2.0, 3.0}}, {"g", {0.0, 1.0, 1.0}}};
}

// Reduces a result to "ok" or "kind: message". Every kind other than Reference prints as
// "invalid", so a single string checks both the kind and the text.
std::string outcome(const std::expected<CompiledDefinition, ModelError>& r) {
    if (r) return "ok";
    return fmt::format("{}: {}", r.error().kind == Kind::Reference ? "reference" : "invalid", r.error().message());
}

// The expression part of a graph, one node per entry: "Kind(operands)".
std::string expr_node(const Graph& g, NodeId id) {
    // Data slots print with a v prefix, observation slots with o and matrices with m. Operands
    // print as node ids, so an expectation pins the exact wiring of the graph.
    const Op& op = g.nodes[id].op;
    if (const auto* c = op.as<Op::Const>()) return fmt::format("Const({})", c->value);
    if (const auto* p = op.as<Op::Param>()) return fmt::format("Param({})", p->index);
    if (const auto* d = op.as<Op::Data>()) return fmt::format("Data(v{})", d->slot);
    if (const auto* lp = op.as<Op::LinearPredictor>()) {
        // The intercept is an optional node id; "-" marks a predictor built without one.
        std::string intercept = lp->intercept ? std::to_string(*lp->intercept) : "-";
        return fmt::format("Linear([{}] x [v{}] + {})", fmt::join(lp->coefs, ","), fmt::join(lp->columns, ",v"),
                           intercept);
    }
    if (const auto* s = op.as<Op::ShiftVector>()) return fmt::format("Shift({},{})", s->s, s->v);
    if (const auto* a = op.as<Op::AddVectors>()) return fmt::format("AddVectors({},{})", a->a, a->b);
    if (const auto* a = op.as<Op::Add>()) return fmt::format("Add({},{})", a->a, a->b);
    if (const auto* b = op.as<Op::BroadcastObs>()) return fmt::format("Broadcast({},o{})", b->a, b->obs_slot);
    // A second operand is printed only when present, so unary functions show one id and binary
    // functions show two.
    if (const auto* e = op.as<Op::Elementwise>())
        return fmt::format("{}({}{})", elementwise_name(e->func), e->a, e->b ? fmt::format(",{}", *e->b) : "");
    if (const auto* s = op.as<Op::Sum>()) return fmt::format("Sum({})", s->a);
    if (const auto* gt = op.as<Op::Gather>())
        return fmt::format("Gather([{}+{}],{})", gt->span.start, gt->span.len, gt->index);
    if (const auto* m = op.as<Op::MatVec>())
        return fmt::format("MatVec(m{},[{}+{}])", m->matrix_slot, m->span.start, m->span.len);
    if (const auto* o = op.as<Op::ObsLogp>())
        return fmt::format("ObsLogp({},o{}{})", o->predictor, o->obs_slot,
                           o->dispersion ? fmt::format(",{}", *o->dispersion) : "");
    // Kinds without a printer fall back to their numeric kind, so an unexpected op still yields a
    // comparable string.
    return fmt::format("op{}", static_cast<int>(op.kind()));
}

// Prints every node from first to the end as "id:node", joined by spaces. The lowering test passes
// 3 so that its three setup nodes are left out.
std::string nodes_from(const Graph& g, NodeId first) {
    std::vector<std::string> out;
    for (NodeId id = first; id < g.nodes.size(); ++id) out.push_back(fmt::format("{}:{}", id, expr_node(g, id)));
    return fmt::format("{}", fmt::join(out, " "));
}

// Slots as "key@dim", vectors | observations | matrices.
std::string slots(const DataSchema& s) {
    // Each use of a key gets its own slot, so one key can appear several times in a list; the
    // dimension printed is whatever the compiler assigned.
    auto list = [](const std::vector<DataSlot>& slots) {
        std::vector<std::string> out;
        for (const DataSlot& d : slots) out.push_back(d.key + "@" + d.dim);
        return fmt::format("{}", fmt::join(out, ","));
    };
    return fmt::format("{} | {} | {}", list(s.vectors), list(s.observations), list(s.matrices));
}

// Depth counts the data leaf as one level plus depth-1 Sum wrappers, so nested_sum(3) is
// Sum(Sum(x)) and nested_sum(kMaxDepth + 1) sits exactly one level over the limit.
MuExpr nested_sum(std::uint64_t depth) {
    MuExpr e = D("x");
    for (std::uint64_t i = 1; i < depth; ++i) e = MuExpr::sum(std::move(e));
    return e;
}

}  // namespace

// Every refusal of the compile driver, with its kind and text; each case is the
// regression model with one change.
TEST(Compile, RefusalMessages) {
    // change edits the specification, vector data and matrix data in place. expected is the
    // outcome string, "ok" for changes that must compile.
    struct Case {
        const char* what;
        std::function<void(spec::ModelSpec&, spec::VectorDataMap&, spec::MatrixDataMap&)> change;
        std::string expected;
    };
    // Appends the prior after a, b and s, so the literal check for the new prior runs after theirs
    // have passed.
    auto prior = [](PriorSpec p) { return [p](spec::ModelSpec& s, auto&, auto&) { s.priors.push_back(p); }; };
    // Swaps the family of the first likelihood, optionally drops its scale, and replaces y so that
    // the family's value check sees the new observations. Capturing by value gives each case its
    // own copy of y.
    auto family = [](LikelihoodFamily f, std::vector<double> y, bool with_sigma) {
        return [=](spec::ModelSpec& s, spec::VectorDataMap& v, auto&) {
            s.likelihoods[0].family = f;
            if (!with_sigma) s.likelihoods[0].sigma.reset();
            v["y"] = y;
        };
    };
    // Cases are grouped by the stage whose refusal they expect. Where two faults are present at
    // once, the expected message shows which stage runs first: prior literals before the
    // likelihood scale, references before building, and shapes last.
    const Case cases[] = {
        // Literal checks of priors, in declaration order.
        {"normal scale 0", prior(normal("q", K(0), K(0))), "invalid: prior scale/rate must be > 0"},
        {"normal scale NaN", prior(normal("q", K(kNaN), K(kNaN))), "invalid: prior scale/rate must be finite"},
        {"half-normal scale inf", prior(PriorSpec::HalfNormal{"q", K(kInf)}),
         "invalid: prior scale/rate must be finite"},
        {"exponential rate negative", prior(PriorSpec::Exponential{"q", K(-1)}),
         "invalid: prior scale/rate must be > 0"},
        {"log-normal scale 0", prior(PriorSpec::LogNormal{"q", K(0), K(0)}), "invalid: prior scale/rate must be > 0"},
        {"student-t nu first", prior(PriorSpec::StudentT{"q", 0.0, kNaN, -1.0}), "invalid: nu must be > 0"},
        {"student-t sigma", prior(PriorSpec::StudentT{"q", 3.0, 0.0, kNaN}), "invalid: sigma must be finite"},
        {"uniform equal bounds", prior(PriorSpec::Uniform{"q", 1.0, 1.0}),
         "invalid: uniform bounds must be increasing"},
        {"uniform infinite width", prior(PriorSpec::Uniform{"q", -kInf, 0.0}),
         "invalid: uniform width must be finite"},
        {"uniform NaN bound", prior(PriorSpec::Uniform{"q", kNaN, 1.0}), "invalid: uniform width must be finite"},
        {"bernoulli p above 1", prior(PriorSpec::Bernoulli{"q", 1.5}),
         "invalid: Bernoulli probability must be in [0,1]"},
        {"bernoulli p NaN", prior(PriorSpec::Bernoulli{"q", kNaN}),
         "invalid: Bernoulli probability must be in [0,1]"},
        {"poisson rate 0", prior(PriorSpec::Poisson{"q", 0.0}), "invalid: Poisson rate must be > 0"},
        {"gamma alpha", prior(PriorSpec::Gamma{"q", 0.0, kInf}), "invalid: alpha must be > 0"},
        {"beta beta", prior(PriorSpec::Beta{"q", 1.0, kInf}), "invalid: beta must be finite"},
        {"vector length 0", prior(PriorSpec::VectorNormal{"q", 0, 0.0, -1.0}),
         "invalid: vector parameter length must be positive"},
        {"vector sigma", prior(PriorSpec::VectorNormal{"q", 2, kNaN, -1.0}), "invalid: sigma must be > 0"},
        {"named hyperparameters are not literal-checked", prior(normal("q", N("a"), N("s"))), "ok"},
        {"likelihood scale", [](auto& s, auto&, auto&) { s.likelihoods[0].sigma = SigmaSpec::constant(0.0); },
         "invalid: likelihood scale must be > 0"},
        {"prior literals before the likelihood scale",
         [](auto& s, auto&, auto&) {
             // The NaN scale alone would be refused, but the Poisson prior with rate -1 is
             // reported instead, so prior literals are checked before the likelihood scale.
             s.likelihoods[0].sigma = SigmaSpec::constant(kNaN);
             s.priors.push_back(PriorSpec::Poisson{"q", -1.0});
         },
         "invalid: Poisson rate must be > 0"},
        // Potentials.
        {"potential without a name", [](auto& s, auto&, auto&) { s.potentials.emplace_back("", P("a")); },
         "invalid: potentials must have unique names and scalar expressions"},
        {"potential name repeated",
         [](auto& s, auto&, auto&) {
             // A repeated potential name gets the same message as an empty name or a vector-valued
             // potential.
             s.potentials.emplace_back("p", P("a"));
             s.potentials.emplace_back("p", C(1.0));
         },
         "invalid: potentials must have unique names and scalar expressions"},
        {"vector potential", [](auto& s, auto&, auto&) { s.potentials.emplace_back("p", D("x")); },
         "invalid: potentials must have unique names and scalar expressions"},
        // References are checked before anything is built.
        {"unknown parameter in a predictor",
         [](auto& s, auto&, auto&) { s.likelihoods[0].mu_expr = add(PxD("bb", "x"), P("a")); },
         "reference: unknown parameter 'bb' referenced by the linear predictor of likelihood 'y_obs'. Did you mean "
         "'b'? Declared parameters: [a, b, s]"},
        {"likelihood named like a prior", [](auto& s, auto&, auto&) { s.likelihoods[0].name = "a"; },
         "invalid: observation name 'a' must be unique and distinct from parameter names"},
        // Deterministics and output names.
        {"deterministic named like a prior", [](auto& s, auto&, auto&) { s.deterministics.emplace_back("b", P("a")); },
         "invalid: deterministic name collides with another output"},
        {"deterministic named like a likelihood",
         [](auto& s, auto&, auto&) { s.deterministics.emplace_back("y_obs", P("a")); },
         "invalid: deterministic name collides with another output"},
        {"two deterministics with one name",
         [](auto& s, auto&, auto&) {
             // Two deterministics with one name give a message naming the repeated output, unlike
             // a collision with a prior or a likelihood.
             s.deterministics.emplace_back("d", P("a"));
             s.deterministics.emplace_back("d", C(2.0));
         },
         "invalid: output name 'd' is not unique"},
        {"likelihood named like a vector entry",
         [](auto& s, auto&, auto&) {
             // A vector of length 2 reserves the entry names w[0] and w[1], so a likelihood named
             // "w[1]" collides with an entry.
             s.priors.push_back(vector_normal("w", 2));
             s.likelihoods[0].name = "w[1]";
         },
         "invalid: output name 'w[1]' is not unique"},
        {"scalar priors named like entries of a later vector: the lowest entry repeats first",
         [](auto& s, auto&, auto&) {
             // w[3] is declared before w[1], yet the reported name is w[1]. The vector's entries
             // are matched in index order, not in the order the scalar priors were declared.
             s.priors.push_back(normal("w[3]"));
             s.priors.push_back(normal("w[1]"));
             s.priors.push_back(vector_normal("w", 4));
         },
         "invalid: output name 'w[1]' is not unique"},
        {"names past a vector's end or not in plain decimal are other names",
         [](auto& s, auto&, auto&) {
             // Length 2 reserves only w[0] and w[1]. "w[2]" lies past the end, and "w[01]" and
             // "w[-1]" are not plain decimal indices, so none of the three collide.
             s.priors.push_back(vector_normal("w", 2));
             s.deterministics.emplace_back("w[2]", P("a"));
             s.deterministics.emplace_back("w[01]", P("a"));
             s.deterministics.emplace_back("w[-1]", P("a"));
         },
         "ok"},
        {"deterministic named like a raw entry",
         [](auto& s, auto&, auto&) {
             // A prior whose mean names another parameter also reserves the name theta__raw, as
             // the expected collision shows.
             s.priors.push_back(normal("theta", N("a"), K(1)));
             s.deterministics.emplace_back("theta__raw", P("theta"));
         },
         "invalid: output name 'theta__raw' is not unique"},
        // Expressions.
        {"column key missing", [](auto&, auto& v, auto&) { v.erase("x"); }, "invalid: Missing data key: x"},
        {"data key missing", [](auto& s, auto&, auto&) { s.deterministics.emplace_back("d", D("nope")); },
         "invalid: missing data key nope"},
        {"gather of a scalar parameter",
         [](auto& s, auto&, auto&) { s.deterministics.emplace_back("d", MuExpr::gather("a", "g")); },
         "invalid: indexing requires a vector parameter"},
        {"gather index key missing",
         [](auto& s, auto&, auto&) {
             // w is a valid vector parameter, so the refusal can only come from the missing index
             // key.
             s.priors.push_back(vector_normal("w", 2));
             s.deterministics.emplace_back("d", MuExpr::gather("w", "nope"));
         },
         "invalid: missing index key nope"},
        {"matrix product of an undeclared parameter",
         [](auto& s, auto&, auto& m) {
             // A 3 by 2 matrix with six values, so only the undeclared parameter zz is at fault.
             m["X"] = MatrixData{{1, 2, 3, 4, 5, 6}, 3, 2};
             s.deterministics.emplace_back("d", MuExpr::matvec("zz", "X"));
         },
         "invalid: Unknown vector param 'zz' \u2014 did you call vector_normal_prior?"},
        {"matrix key missing",
         [](auto& s, auto&, auto&) { s.likelihoods[0].mu_expr = add(MuExpr::matvec("b", "X"), P("a")); },
         "invalid: Missing matrix key 'X' in data dict"},
        {"vector parameter as a coefficient",
         [](auto& s, auto&, auto&) {
             // A parameter-times-data term needs a scalar coefficient, so a vector there is a
             // reference error listing only the scalar parameters.
             s.priors.push_back(vector_normal("w", 2));
             s.deterministics.emplace_back("d", PxD("w", "x"));
         },
         "reference: parameter 'w' used in a linear predictor is not a scalar parameter of this model. Scalar "
         "parameters: [a, b, s]"},
        {"vector parameter as an intercept",
         [](auto& s, auto&, auto&) {
             // Here the vector appears as the intercept of a foldable sum, which gives its own
             // wording.
             s.priors.push_back(vector_normal("w", 2));
             s.deterministics.emplace_back("d", add(PxD("b", "x"), P("w")));
         },
         "reference: parameter 'w' used in the intercept of a linear predictor is not a scalar parameter of this "
         "model. Scalar parameters: [a, b, s]"},
        {"undeclared parameter in a potential", [](auto& s, auto&, auto&) { s.potentials.emplace_back("p", P("q")); },
         "reference: parameter 'q' used in a linear predictor is not a scalar parameter of this model. Scalar "
         "parameters: [a, b, s]"},
        // Likelihoods.
        {"observed key missing", [](auto&, auto& v, auto&) { v.erase("y"); },
         "invalid: Missing observed data key: y"},
        {"scale naming a vector parameter",
         [](auto& s, auto&, auto&) {
             // The scale must resolve to a scalar parameter, so naming the vector w is refused.
             s.priors.push_back(vector_normal("w", 2));
             s.likelihoods[0].sigma = SigmaSpec::param("w");
         },
         "reference: scale parameter 'w' is not a scalar parameter of this model. Scalar parameters: [a, b, s]"},
        {"normal without sigma", family(LikelihoodFamily::Normal, {1.0, 2.0, 3.0}, false),
         "invalid: Normal likelihood 'y_obs' is missing sigma"},
        {"normal values meet the binding's wording in the shape check",
         family(LikelihoodFamily::Normal, {1.0, kNaN, kInf}, true),
         "invalid: Normal likelihood 'y_obs' requires finite observed values; found NaN at index 1"},
        {"poisson non-integer", family(LikelihoodFamily::PoissonLog, {0.0, 2.0, 3.5}, true),
         "invalid: Poisson-log likelihood 'y_obs' requires non-negative integer observed values; found 3.5 at "
         "index 2"},
        {"poisson negative zero", family(LikelihoodFamily::PoissonLog, {-0.0, 2.0, 3.0}, true), "ok"},
        {"poisson infinite", family(LikelihoodFamily::PoissonLog, {1.0, kInf, 3.0}, true),
         "invalid: Poisson-log likelihood 'y_obs' requires non-negative integer observed values; found inf at "
         "index 1"},
        {"bernoulli 2 first", family(LikelihoodFamily::BernoulliLogit, {2.0, 0.0, 1.0}, true),
         "invalid: Bernoulli-logit likelihood 'y_obs' requires binary observed values; found 2 at index 0"},
        {"bernoulli NaN", family(LikelihoodFamily::BernoulliLogit, {-0.0, 1.0, kNaN}, true),
         "invalid: Bernoulli-logit likelihood 'y_obs' requires binary observed values; found NaN at index 2"},
        {"exponential negative zero", family(LikelihoodFamily::ExponentialLog, {-0.0, 1.0, 2.0}, false), "ok"},
        {"negative binomial negative zero", family(LikelihoodFamily::NegativeBinomialLog, {-0.0, 1.0, 2.0}, true),
         "ok"},
        {"log-normal negative zero is printed with its sign",
         family(LikelihoodFamily::LogNormal, {-0.0, 1.0, 2.0}, true),
         "invalid: LogNormal likelihood 'y_obs' requires strictly positive observed values; found -0 at index 0"},
        {"exponential negative", family(LikelihoodFamily::ExponentialLog, {0.0, -0.25, 1.0}, false),
         "invalid: Exponential likelihood 'y_obs' requires non-negative observed values; found -0.25 at index 1"},
        {"log-normal zero reported before the missing sigma",
         family(LikelihoodFamily::LogNormal, {1.0, 0.0, 2.0}, false),
         "invalid: LogNormal likelihood 'y_obs' requires strictly positive observed values; found 0 at index 1"},
        {"log-normal without sigma", family(LikelihoodFamily::LogNormal, {1.0, 0.5, 2.0}, false),
         "invalid: LogNormal likelihood 'y_obs' is missing sigma"},
        {"negative binomial non-integer", family(LikelihoodFamily::NegativeBinomialLog, {1.0, -1.0, 2.0}, false),
         "invalid: NegativeBinomial likelihood 'y_obs' requires non-negative integer observed values; found -1 at "
         "index 1"},
        {"negative binomial without alpha", family(LikelihoodFamily::NegativeBinomialLog, {1.0, 0.0, 2.0}, false),
         "invalid: NegativeBinomial likelihood 'y_obs' is missing alpha"},
        // Shapes, checked last.
        {"column lengths differ",
         [](auto& s, auto& v, auto&) {
             // x4 has four entries while x has three, and its dimension is set apart so the
             // dimension check does not fire first. The predictor still folds, and the lengths of
             // its columns differ.
             s.likelihoods[0].mu_expr = add(PxD("b", "x"), PxD("a", "x4"));
             s.dimensions["x4"] = "other";
             v["x4"] = {1.0, 2.0, 3.0, 4.0};
         },
         "invalid: linear predictor data lengths differ"},
        {"binding errors of the shape check pass through", [](auto&, auto& v, auto&) { v["x"] = {1.0, 2.0}; },
         "invalid: 'x' has length 2, expected 3 (from 'obs')"},
        {"dimensions differ", [](auto& s, auto&, auto&) { s.dimensions["x"] = "time"; },
         "invalid: observation and predictor dimensions differ"},
    };
    // Each case starts from a fresh regression and fresh data, so changes never carry over, and
    // the what label names the failing case.
    for (const Case& c : cases) {
        spec::ModelSpec s = regression();
        spec::VectorDataMap v = regression_data();
        spec::MatrixDataMap m;
        c.change(s, v, m);
        EXPECT_EQ(outcome(compile::compile(s, v, m)), c.expected) << c.what;
    }
}

// Expressions nested past the limit are refused before anything else is looked at,
// whether they sit in a likelihood, a potential or a deterministic.
TEST(Compile, DeepExpressionsAreRefusedFirst) {
    spec::ModelSpec s = regression();
    s.priors.push_back(PriorSpec::Poisson{"q", -1.0});  // would fail the literal checks
    // Sum wrappers one past kMaxDepth; the refusal reports 1001 levels rather than the literal
    // error of q.
    s.deterministics.emplace_back("deep", nested_sum(MuExpr::kMaxDepth + 1));
    EXPECT_EQ(outcome(compile::compile(s, regression_data(), {})),
              "invalid: expression of deterministic 'deep' is nested 1001 levels deep, above the limit of 1000 levels");

    // At the limit it compiles (and the recursion of the lowering stays bounded).
    s.priors.pop_back();
    // With the bad prior removed, an expression exactly at the limit must compile.
    s.deterministics.back().second = nested_sum(MuExpr::kMaxDepth);
    EXPECT_EQ(outcome(compile::compile(s, regression_data(), {})), "ok");

    // Calling the lowering directly with the deep expression is refused too. The empty graph shows
    // the depth is checked before any node is added.
    Graph g;
    const auto direct = compile::build_mu_expr(g, nested_sum(MuExpr::kMaxDepth + 1), regression_data(), {}, {}, {});
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(g.nodes.size(), 0u);
}

// Lengths that would pass the sampling engine's limit are refused before the graph
// allocates an entry for them: a corrupt specification must not exhaust memory.
TEST(Compile, ParameterCountsAboveTheLimitAreRefusedBeforeAllocation) {
    // The hint closing each refusal of a single oversized vector parameter.
    const std::string hint_vec =
        "declare a shorter vector parameter, or multiply the parameter by a matrix with fewer columns";
    struct Case {
        const char* what;
        std::vector<PriorSpec> priors;
        spec::MatrixDataMap matrices;
        MuExpr deterministic;
        std::string expected;
    };
    // The limit is 1000000000 values. For "vectors together", 600000000 + 400000000 + c + a, b, s
    // gives 1000000004. For the last case, 999999997 + a, b, s reaches 1000000000 exactly, and c
    // brings the total to 1000000001. The wide matrices hold no values: only their column count
    // sets the promoted length.
    const Case cases[] = {
        {"one vector past the limit", {vector_normal("w", 1'000'000'001)}, {}, C(0),
         "invalid: vector parameter 'w' would hold 1000000001 values, above the safety limit of 1000000000; " +
             hint_vec},
        {"the largest length", {vector_normal("w", std::numeric_limits<std::uint64_t>::max())}, {}, C(0),
         "invalid: vector parameter 'w' would hold 18446744073709551615 values, above the safety limit of "
         "1000000000; " + hint_vec},
        {"a scalar promoted by a wide matrix", {normal("u")}, {{"X", MatrixData{{}, 1, 4'000'000'000}}},
         MuExpr::matvec("u", "X"),
         "invalid: vector parameter 'u' would hold 4000000000 values, above the safety limit of 1000000000; " +
             hint_vec},
        {"vectors together past the limit",
         {vector_normal("w", 600'000'000), normal("c"), vector_normal("v", 400'000'000)}, {}, C(0),
         "invalid: model parameters would hold 1000000004 values, above the safety limit of 1000000000; declare "
         "fewer or shorter parameters"},
        // A prior that fails on its own keeps its refusal over the sizes of the priors
        // after it, not over those before it.
        {"a discrete prior promoted by a wide matrix", {PriorSpec::Bernoulli{"u", 0.5}},
         {{"X", MatrixData{{}, 1, 4'000'000'000}}}, MuExpr::matvec("u", "X"),
         "invalid: Parameter 'u' is used with @ but has a Bernoulli prior. Discrete distributions cannot be "
         "auto-promoted to vector params."},
        {"a hierarchical normal promoted by a wide matrix", {normal("u", N("a"), K(1))},
         {{"X", MatrixData{{}, 1, 4'000'000'000}}}, MuExpr::matvec("u", "X"),
         "invalid: Parameter 'u' is used in a matrix multiply (@) but has hierarchical hyperparameters. "
         "Hierarchical vector params are not yet supported."},
        {"an earlier unresolvable hyperparameter", {vector_normal("v", 2), PriorSpec::HalfNormal{"h", N("v")},
                                                    vector_normal("w", 2'000'000'000)},
         {}, C(0),
         "reference: hyperparameter 'v' has no value node. Declare it before the prior that references it."},
        {"an oversized vector before a refused promotion",
         {vector_normal("w", 2'000'000'000), PriorSpec::Bernoulli{"u", 0.5}},
         {{"X", MatrixData{{}, 1, 2}}}, MuExpr::matvec("u", "X"),
         "invalid: vector parameter 'w' would hold 2000000000 values, above the safety limit of 1000000000; " +
             hint_vec},
        {"a scalar after vectors that fill the limit",
         {vector_normal("w", 999'999'997), normal("c")}, {}, C(0),
         "invalid: model parameters would hold 1000000001 values, above the safety limit of 1000000000; declare "
         "fewer or shorter parameters"},
    };
    // Priors are appended after a, b and s, so those three always count toward the total, and d
    // carries each case's deterministic.
    for (const Case& c : cases) {
        spec::ModelSpec s = regression();
        for (const PriorSpec& p : c.priors) s.priors.push_back(p);
        s.deterministics.emplace_back("d", c.deterministic);
        EXPECT_EQ(outcome(compile::compile(s, regression_data(), c.matrices)), c.expected) << c.what;
    }
}

// try_extract_linear returns the parameter and data-key terms in tree order plus at most one
// intercept, either a parameter name or a literal. It returns nullopt when the sum contains a
// second intercept, a bare data leaf, a product of parameters or a matrix product. Repeated terms
// are kept, not merged.
TEST(LinearFolding, ShapesThatFoldAndShapesThatDoNot) {
    using Form = compile::LinearForm;
    struct Case {
        const char* what;
        MuExpr expr;
        std::optional<Form> form;
    };
    const Case cases[] = {
        {"b*x + a", add(PxD("b", "x"), P("a")), Form{{{"b", "x"}}, "a"}},
        {"a + b*x", add(P("a"), PxD("b", "x")), Form{{{"b", "x"}}, "a"}},
        {"terms in tree order with a literal intercept", add(add(PxD("b", "x"), C(1.5)), PxD("c", "z")),
         Form{{{"b", "x"}, {"c", "z"}}, 1.5}},
        {"no intercept", add(PxD("c", "z"), add(PxD("b", "x"), PxD("b", "x"))),
         Form{{{"c", "z"}, {"b", "x"}, {"b", "x"}}, std::nullopt}},
        {"a lone parameter folds without terms", P("a"), Form{{}, "a"}},
        {"a lone literal folds without terms", C(2.0), Form{{}, 2.0}},
        {"two intercepts", add(add(PxD("b", "x"), P("a")), C(1.0)), std::nullopt},
        {"two literal intercepts", add(C(1.0), C(2.0)), std::nullopt},
        {"data leaf", add(PxD("b", "x"), D("z")), std::nullopt},
        {"product of two parameters", add(PxD("b", "x"), mul(P("a"), P("b"))), std::nullopt},
        {"matrix product", add(MuExpr::matvec("w", "X"), P("a")), std::nullopt},
    };
    // Compares whole optional forms, so a case fails if folding succeeds where it should not, or
    // the reverse.
    for (const Case& c : cases) EXPECT_EQ(compile::try_extract_linear(c.expr), c.form) << c.what;
}

// How predictors are lowered: folded sums become one linear-predictor node whose
// columns are slots without nodes; everything else by kind, each subtree tried for
// folding on its own.
TEST(ExpressionLowering, NodesByShape) {
    // nodes lists the nodes added after the three setup nodes, in the printed form of expr_node.
    struct Case {
        const char* what;
        MuExpr expr;
        std::string nodes;  // nodes added after node 2
    };
    // Scalar value nodes: a is node 0, b node 2.
    const Case cases[] = {
        {"b*x + a", add(PxD("b", "x"), P("a")), "3:Linear([2] x [v0] + 0)"},
        {"literal intercept", add(C(0.5), PxD("b", "x")), "3:Const(0.5) 4:Linear([2] x [v0] + 3)"},
        {"(b*x + a) + 1 folds its left operand", add(add(PxD("b", "x"), P("a")), C(1.0)),
         "3:Linear([2] x [v0] + 0) 4:Const(1) 5:Shift(4,3)"},
        {"vector + scalar shifts", add(D("x"), P("a")), "3:Data(v0) 4:Shift(0,3)"},
        {"scalar + scalar adds", add(P("a"), P("b")), "3:Add(0,2)"},
        {"vector + vector", add(D("x"), D("z")), "3:Data(v0) 4:Data(v1) 5:AddVectors(3,4)"},
        {"a key used twice stores two slots", mul(PxD("b", "x"), D("x")),
         "3:Linear([2] x [v0] + -) 4:Data(v1) 5:Mul(3,4)"},
        {"sum of a unary", MuExpr::sum(MuExpr::unary(ElementwiseOp::Exp, D("z"))), "3:Data(v0) 4:Exp(3) 5:Sum(4)"},
        {"a lone parameter adds nothing", P("b"), ""},
    };
    // A Const sits between the two parameters, so a is node 0 and b is node 2. The expected ids
    // show that lowering takes parameter nodes from the scalars map rather than assuming they are
    // consecutive.
    for (const Case& c : cases) {
        Graph g;
        spec::ScalarValueMap scalars;
        scalars["a"] = g.add_param_with_transform("a", ParamTransform::identity());
        g.add_node(Op::Const{1.0});
        scalars["b"] = g.add_param_with_transform("b", ParamTransform::identity());
        // An empty schema, matrices and parameter sets leave only data lookups and the given
        // scalars to resolve.
        const auto node = compile::build_mu_expr(g, c.expr, regression_data(), {}, {}, scalars);
        ASSERT_TRUE(node.has_value()) << c.what << ": " << node.error().message();
        EXPECT_EQ(nodes_from(g, 3), c.nodes) << c.what;
        // The returned node is the last one added. For a lone P("b"), nothing is added and b's own
        // node 2 comes back.
        EXPECT_EQ(*node, c.nodes.empty() ? 2u : g.nodes.size() - 1) << c.what;
    }
}

// The whole driver on one model: scalar predictors are broadcast, families without a
// scale get a bare observation term, potentials become terms, deterministics
// outputs, declared dimensions name every slot of their key and the result carries
// the likelihood names, display records and matrix column counts.
TEST(Compile, DefinitionOfAMixedModel) {
    // Adds a vector w and a scalar u, which the matrix product later promotes to a vector.
    spec::ModelSpec s = regression();
    s.priors.push_back(vector_normal("w", 2));
    s.priors.push_back(normal("u"));
    // A Poisson likelihood without a scale whose predictor is the scalar a, observed from
    // "counts".
    s.likelihoods.push_back(likelihood("k", P("a"), std::nullopt, LikelihoodFamily::PoissonLog, "counts"));
    // u times X, a 3 by 2 matrix, promotes u to two entries. Plus w gathered by g, both sides are
    // vectors, so the predictor lowers to AddVectors.
    s.likelihoods.push_back(
        likelihood("r", add(MuExpr::matvec("u", "X"), MuExpr::gather("w", "g")), SigmaSpec::param("s")));
    // -0.5 * a * a is scalar, as potentials require, and is built from elementwise products.
    s.potentials.emplace_back("pen", mul(C(-0.5), mul(P("a"), P("a"))));
    s.deterministics.emplace_back("fitted", add(PxD("b", "x"), P("a")));
    s.deterministics.emplace_back("ratio", mul(P("b"), MuExpr::sum(D("z"))));
    // Every key used gets a dimension, and z's dimension differs from the rest; the slot strings
    // show each slot of a key taking its declared dimension.
    s.dimensions = {{"x", "row"}, {"y", "row"}, {"X", "row"}, {"g", "row"}, {"counts", "row"}, {"z", "zone"}};
    spec::VectorDataMap v = regression_data();
    v["counts"] = {0.0, 3.0, 1.0};
    spec::MatrixDataMap m{{"X", MatrixData{{1, 0, 0, 1, 1, 1}, 3, 2}}};

    const auto r = compile::compile(s, v, m);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    const Graph& g = r->graph;
    // Likelihood names keep declaration order.
    EXPECT_EQ(r->likelihood_names, (std::vector<std::string>{"y_obs", "k", "r"}));
    EXPECT_EQ(r->matvec_columns, (spec::MatvecColumns{{"u", 2}}));
    // u is expanded into u[0] and u[1] and placed after w's entries, so u[1] is flat parameter 6.
    EXPECT_EQ(g.param_names, (std::vector<std::string>{"a", "b", "s", "w[0]", "w[1]", "u[0]", "u[1]"}));
    ASSERT_EQ(r->display_params.size(), 7u);
    EXPECT_EQ(r->display_params[6], DisplayParamSpec(DisplayParamSpec::Raw{"u[1]", 6}));

    // Slots: the linear column x, gather index g, deterministic columns x and z;
    // observations y, counts, y; the matrix.
    EXPECT_EQ(slots(g.schema), "x@row,g@row,x@row,z@zone | y@row,counts@row,y@row | X@row");

    // The Poisson predictor is the broadcast parameter, with no dispersion.
    const auto heads = g.observation_heads();
    ASSERT_EQ(heads.size(), 3u);
    // heads[1] belongs to k, whose scalar predictor a is broadcast over observation slot 1, the
    // slot of counts.
    const Op& k_predictor = g.nodes[heads[1].predictor].op;
    ASSERT_TRUE(k_predictor.is<Op::BroadcastObs>());
    EXPECT_EQ(k_predictor.as<Op::BroadcastObs>()->obs_slot, 1u);
    EXPECT_EQ(k_predictor.as<Op::BroadcastObs>()->a, r->graph.name_index.at("a"));
    EXPECT_FALSE(heads[1].dispersion.has_value());
    EXPECT_EQ(heads[2].likelihood, "r");
    EXPECT_TRUE(g.nodes[heads[2].predictor].op.is<Op::AddVectors>());

    // The potential is the last term; deterministics are the outputs, in order.
    EXPECT_TRUE(g.nodes[g.logp_terms.back()].op.is<Op::Elementwise>());
    // Deterministics become outputs in declaration order; the folded b*x + a stays a single
    // linear-predictor node.
    ASSERT_EQ(g.outputs.size(), 2u);
    EXPECT_EQ(g.outputs[0].first, "fitted");
    EXPECT_TRUE(g.nodes[g.outputs[0].second].op.is<Op::LinearPredictor>());
    EXPECT_EQ(g.outputs[1].first, "ratio");

    // Compiling is a pure function of its inputs.
    const auto again = compile::compile(s, v, m);
    // A second compile of the same inputs must print the same nodes and display records, with no
    // state carried over from the first call.
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(nodes_from(again->graph, 0), nodes_from(g, 0));
    EXPECT_EQ(again->display_params, r->display_params);
}

// The structure-only copy kept by a graph model has no data of its own: it compiles
// again with data supplied, or with template data, and never reads the data maps of
// the specification it is given.
TEST(Compile, StructureOnlyCopyNeedsDataAgain) {
    spec::ModelSpec s = regression();
    // Data is stored inside the specification, but compile takes data only from its arguments.
    s.vector_data = regression_data();
    // A copy that keeps the model structure but, as the following checks show, gives compile no
    // data of its own.
    const spec::ModelSpec structure = s.structure_definition();

    // The data stored in s is not read, so compiling without arguments fails on the first column
    // key.
    EXPECT_EQ(outcome(compile::compile(s, {}, {})), "invalid: Missing data key: x");
    EXPECT_EQ(outcome(compile::compile(structure, {}, {})), "invalid: Missing data key: x");
    EXPECT_EQ(outcome(compile::compile(structure, s.vector_data, s.matrix_data)), "ok");

    // Builds placeholder data from the structure alone; the schema shows that its keys receive the
    // dimension "obs" and that no matrix slot is needed.
    const auto templ = validate::template_data_for_spec(structure);
    ASSERT_TRUE(templ.has_value()) << templ.error().message();
    const auto r = compile::compile(structure, templ->vector_data, templ->matrix_data);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(slots(r->graph.schema), "x@obs | y@obs | ");
}

// A named scale returns the existing node from the scalars map without adding one, while a
// constant adds a Const node. Names are matched exactly, so "Tau" is a reference error listing the
// scalar names.
TEST(Compile, ScaleResolution) {
    Graph g;
    spec::ScalarValueMap scalars{{"tau", 7}, {"alpha", 3}};
    EXPECT_EQ(compile::resolve_sigma(SigmaSpec::param("tau"), g, scalars).value(), 7u);
    EXPECT_EQ(g.nodes.size(), 0u);
    EXPECT_EQ(compile::resolve_sigma(SigmaSpec::constant(2.5), g, scalars).value(), 0u);
    EXPECT_EQ(expr_node(g, 0), "Const(2.5)");
    const auto missing = compile::resolve_sigma(SigmaSpec::param("Tau"), g, scalars);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), ModelError::reference("scale parameter 'Tau' is not a scalar parameter of this model. "
                                                     "Scalar parameters: [alpha, tau]"));
}

namespace {

// Reads the whole file into a string in one go.
std::string read_file(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Rows of a CSV file with a header line, as numbers.
std::vector<std::vector<double>> read_csv(const char* name) {
    // The first line is a header and is skipped. Each later line is split on commas and converted
    // with std::stod, which throws on a field that is not a number.
    std::ifstream file(std::string(VORNAK_TEST_DATA_DIR) + "/" + name);
    std::vector<std::vector<double>> rows;
    std::string line;
    std::getline(file, line);
    while (std::getline(file, line)) {
        std::vector<double>& row = rows.emplace_back();
        std::stringstream fields(line);
        for (std::string field; std::getline(fields, field, ',');) row.push_back(std::stod(field));
    }
    return rows;
}

}  // namespace

// The example regression (the document the regression example program reads) read
// from JSON, compiled with data, bound and evaluated:
// log density and gradient against SciPy densities with the exponential map's
// log-Jacobian (tests/core/data/make_compile_fixtures.py), and the gradient against
// central differences of the evaluator's own log density.
TEST(CompileEndToEnd, RegressionDensityAndGradient) {
    // The path is relative to the test data directory.
    const std::string document = read_file(std::string(VORNAK_TEST_DATA_DIR) + "/../../../examples/regression.json");
    // The callback deserializes the specification from the JSON reader, and any parse error is
    // reported through spec.error().
    const auto spec = json::read_document(document, [](json::Reader& r) { return spec_json::deserialize(r); });
    ASSERT_TRUE(spec.has_value()) << spec.error().message;

    // Column 0 of each CSV row is x and column 1 is y; the size check pins the fixture at eight
    // rows.
    spec::VectorDataMap data{{"x", {}}, {"y", {}}};
    for (const auto& row : read_csv("compile_regression_data.csv")) {
        data["x"].push_back(row[0]);
        data["y"].push_back(row[1]);
    }
    ASSERT_EQ(data["x"].size(), 8u);
    const auto model = compile::compile(*spec, data, {});
    ASSERT_TRUE(model.has_value()) << model.error().message();
    const Graph& graph = model->graph;
    EXPECT_EQ(graph.param_names, (std::vector<std::string>{"alpha", "beta", "sigma"}));
    EXPECT_EQ(model->likelihood_names, (std::vector<std::string>{"y_obs"}));

    // alpha + beta * x folds into one linear predictor over the slot of x.
    const auto heads = graph.observation_heads();
    ASSERT_EQ(heads.size(), 1u);
    // The predictor head must be a folded linear predictor with one column, whose slot holds key
    // x.
    const auto* linear = graph.nodes[heads[0].predictor].op.as<Op::LinearPredictor>();
    ASSERT_NE(linear, nullptr);
    EXPECT_EQ(linear->columns.size(), 1u);
    EXPECT_EQ(graph.schema.vectors.at(linear->columns[0]).key, "x");

    // The binding is built from the graph's own schema, so the data is the data passed to compile.
    auto binding = DataBinding::from_graph(graph);
    ASSERT_TRUE(binding.has_value()) << binding.error().message();
    auto evaluator = Evaluator::try_with_binding(graph, std::move(*binding));
    ASSERT_TRUE(evaluator.has_value()) << evaluator.error();

    // Each row holds a point in alpha, beta, sigma (columns 0 to 2), its log density (column 3)
    // and the gradient (columns 4 to 6).
    const auto points = read_csv("compile_regression_density.csv");
    ASSERT_EQ(points.size(), 3u);
    for (const auto& row : points) {
        const std::vector<double> x(row.begin(), row.begin() + 3);
        SCOPED_TRACE(fmt::format("at ({})", fmt::join(x, ", ")));
        const double logp = evaluator->forward(graph, x);
        // The tolerance is relative: 1e-12 times the size of the reference log density.
        EXPECT_NEAR(logp, row[3], 1e-12 * std::abs(row[3]));
        evaluator->backward(graph, x);
        const std::vector<double> gradient(evaluator->gradient().begin(), evaluator->gradient().end());
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_NEAR(gradient[i], row[4 + i], 1e-10 * std::max(1.0, std::abs(row[4 + i]))) << "entry " << i;
            // The step grows with the coordinate and is never below 1e-6, so a central difference
            // of the evaluator's own forward pass checks backward independently of the fixtures.
            const double h = 1e-6 * std::max(1.0, std::abs(x[i]));
            std::vector<double> up = x, down = x;
            up[i] += h;
            down[i] -= h;
            const double central = (evaluator->forward(graph, up) - evaluator->forward(graph, down)) / (2.0 * h);
            EXPECT_NEAR(central, gradient[i], 1e-6 * std::max(1.0, std::abs(gradient[i]))) << "entry " << i;
        }
        // The deterministic is evaluated with the point.
        evaluator->forward(graph, x);
        ASSERT_EQ(graph.outputs.size(), 1u);
        // The deterministic is exactly twice beta, which is x[1] in the parameter order checked
        // above, so exact equality is expected.
        EXPECT_EQ(evaluator->value(graph.outputs[0].second), 2.0 * x[1]);
    }
}
