/*
 * Tests how single priors are lowered into a computation graph, read back as compact text. Each
 * case builds priors into a Lowering that already holds a scalar "pre". describe_nodes and
 * describe_entries then render only what was added after that parameter, and the result is
 * compared with the expected strings. describe_display renders the display records the same way.
 * The tests cover centred scalar layouts, hierarchical and non-centred normals, promotion to
 * vector spans when a parameter feeds a matrix product, and refusals that must leave the graph
 * untouched. They also cover matrix-width collection and scalar value lookup.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/format.hpp"
#include "model/compile_internal.hpp"
#include "model/spec.hpp"

using namespace vornak;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Shorthand for a literal hyperparameter, so K(2) stands for a fixed value of 2.
HyperParam K(double v) { return HyperParam::constant(v); }
// Shorthand for a hyperparameter that names another parameter, resolved later through the scalar
// value map.
HyperParam N(const char* name) { return HyperParam::param(name); }

// describe indexes this array by op.kind(), so the names must follow the exact order of Op's kinds
// or every rendered node would carry the wrong name.
constexpr std::array<const char*, Op::kKindCount> kOpNames = {
    "Elementwise", "Gather", "Sum", "BroadcastObs", "Param", "Const", "Data", "Add", "Mul", "Exp", "Sigmoid",
    "Interval", "ScaleVector", "AddVectors", "ShiftVector", "BroadcastRows", "NormalLogp", "ObsLogp",
    "HalfNormalLogp", "StudentTLogp", "PositiveGuard", "BernoulliLogp", "PoissonLogp", "GammaLogp",
    "LinearPredictor", "MatVec", "SpanNormalLogp", "SpanHalfNormalLogp", "SpanStudentTLogp", "SpanGammaLogp",
    "SpanBetaLogp", "SpanIntervalJacobian",
};

// Literals print in their shortest decimal form, so the constant 2 appears as "C2" and 0.5 as
// "C0.5" in the expected strings.
std::string num(double v) { return format::decimal(v); }

// One node as text: "Kind(operands)" with the literals a node carries and the span
// it reads as [start+len]; terms of the log density are marked with '*'.
std::string describe(const Graph& g, NodeId id) {
    // The kind name is read first so that spans can be appended to it before the operand list is
    // closed.
    const Op& op = g.nodes[id].op;
    std::string out = kOpNames[static_cast<std::size_t>(op.kind())];
    // Parameter and constant nodes return early without parentheses: "P1" is the node reading
    // entry 1 and "C3" a constant of 3.
    if (const auto* p = op.as<Op::Param>()) return fmt::format("P{}", p->index);
    if (const auto* c = op.as<Op::Const>()) return fmt::format("C{}", num(c->value));
    std::vector<std::string> parts;
    // Node operands go into parts in dependency order, while a span is appended to the kind name,
    // giving text like "SpanNormalLogp[1+3]" for entries 1 to 3.
    op.visit_dependencies([&](NodeId n) { parts.push_back(std::to_string(n)); },
                          [&](ParamSpan s) { out += fmt::format("[{}+{}]", s.start, s.len); });
    // Literal fields are appended after the node operands, so "Interval(1,-1,2)" reads node 1 with
    // lower bound -1 and upper bound 2.
    std::visit(
        [&](const auto& o) {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, Op::Interval> || std::is_same_v<T, Op::SpanIntervalJacobian>) {
                parts.push_back(num(o.lower));
                parts.push_back(num(o.upper));
            } else if constexpr (std::is_same_v<T, Op::SpanNormalLogp>) {
                parts.push_back(num(o.mu));
                parts.push_back(num(o.sigma));
            } else if constexpr (std::is_same_v<T, Op::SpanHalfNormalLogp>) {
                parts.push_back(num(o.sigma));
            } else if constexpr (std::is_same_v<T, Op::SpanStudentTLogp>) {
                parts.push_back(num(o.nu));
                parts.push_back(num(o.mu));
                parts.push_back(num(o.sigma));
            } else if constexpr (std::is_same_v<T, Op::SpanGammaLogp>) {
                parts.push_back(num(o.shape));
                parts.push_back(num(o.rate));
            } else if constexpr (std::is_same_v<T, Op::SpanBetaLogp>) {
                parts.push_back(num(o.alpha));
                parts.push_back(num(o.beta));
            }
        },
        op.v);
    return fmt::format("{}({})", out, fmt::join(parts, ","));
}

// Nodes from `first` on, as "id:text", terms marked with '*'.
std::string describe_nodes(const Graph& g, NodeId first) {
    std::vector<std::string> nodes;
    for (NodeId id = first; id < g.nodes.size(); ++id) {
        // This is a linear search of logp_terms for each node; it only decides whether the '*'
        // marker is added.
        const bool term = std::find(g.logp_terms.begin(), g.logp_terms.end(), id) != g.logp_terms.end();
        nodes.push_back(fmt::format("{}:{}{}", id, describe(g, id), term ? "*" : ""));
    }
    return fmt::format("{}", fmt::join(nodes, " "));
}

std::string transform_text(const ParamTransform& t) {
    switch (t.kind) {
        case ParamTransform::Kind::Identity: return "id";
        case ParamTransform::Kind::Exp: return "exp";
        case ParamTransform::Kind::Logistic: return "logistic";
        case ParamTransform::Kind::Interval: return fmt::format("interval({},{})", num(t.lower), num(t.upper));
    }
    // Reached only if the kind holds a value outside the four enumerated cases, which keeps every
    // path returning a string.
    return "?";
}

// Entries from `first` on: "name:transform".
std::string describe_entries(const Graph& g, std::uint64_t first) {
    std::vector<std::string> entries;
    for (std::uint64_t i = first; i < g.n_params; ++i)
        entries.push_back(fmt::format("{}:{}", g.param_names[i], transform_text(g.transforms[i])));
    return fmt::format("{}", fmt::join(entries, " "));
}

std::string describe_display(const std::vector<DisplayParamSpec>& display) {
    std::vector<std::string> records;
    for (const DisplayParamSpec& d : display) {
        if (const auto* r = d.as<DisplayParamSpec::Raw>()) {
            records.push_back(fmt::format("raw {}@{}", r->name, r->index));
        } else {
            const auto* nc = d.as<DisplayParamSpec::NonCentered>();
            // A hyperparameter prints as the name of the parameter it refers to, or else as its
            // literal value.
            auto hyper = [](const HyperParam& h) { return h.is_param() ? *h.param_name() : num(*h.const_value()); };
            // For example, "nc theta=pre+2*@2" means theta is shown as pre plus 2 times the raw
            // entry at index 2.
            records.push_back(fmt::format("nc {}={}+{}*@{}", nc->name, hyper(nc->mu), hyper(nc->sigma), nc->raw_index));
        }
    }
    return fmt::format("{}", fmt::join(records, " "));
}

// A compilation in progress, already holding one scalar parameter "pre" (entry 0,
// node 0), so that entry indices and spans of the prior under test start at 1.
struct Lowering {
    // Shared by every build call on this Lowering, so later priors see the nodes and entries of
    // earlier ones.
    Graph graph;
    // Maps a vector parameter's name to its span of entries; build fills it only for vector or
    // promoted priors.
    spec::VectorParamMap vectors;
    // Maps a scalar parameter's name to the node holding its constrained value, which hierarchical
    // hyperparameters read.
    spec::ScalarValueMap scalars;
    // Matrix-product widths per parameter name; a prior listed here is promoted to a vector of
    // that many entries.
    spec::MatvecColumns matvec;
    std::vector<DisplayParamSpec> display;

    Lowering() {
        // Registers "pre" as entry 0 with its value at node 0, so N("pre") resolves to node 0 and
        // the prior under test starts at entry 1.
        scalars["pre"] = graph.add_param_with_transform("pre", ParamTransform::identity());
    }
    std::expected<void, ModelError> build(const PriorSpec& prior) {
        // Passes every map by reference, so consecutive build calls accumulate into one model in
        // the order they are made.
        return compile::build_prior_into_graph(prior, graph, vectors, scalars, matvec, display);
    }
};

struct LayoutCase {
    const char* what;
    PriorSpec prior;
    // The expected describe_nodes text from node 1 on, which excludes the Param node of "pre".
    const char* nodes;    // nodes added after node 0
    const char* entries;  // entries added after entry 0
    // This is the node that readers of the parameter use, which is not always its Param node. For
    // a half-normal it is node 3, Exp(2), rather than the raw node 2.
    std::optional<NodeId> value;  // scalar value node, none for vector parameters
};

void expect_layout(const LayoutCase& c, Lowering& l) {
    SCOPED_TRACE(c.what);
    // A failed build stops the case here, so the layout strings are only checked for priors that
    // lowered.
    ASSERT_TRUE(l.build(c.prior).has_value());
    EXPECT_EQ(describe_nodes(l.graph, 1), c.nodes);
    EXPECT_EQ(describe_entries(l.graph, 1), c.entries);
    const std::string& name = c.prior.name();
    if (c.value) {
        ASSERT_TRUE(l.scalars.contains(name));
        EXPECT_EQ(l.scalars.at(name), *c.value);
        EXPECT_FALSE(l.vectors.contains(name));
    } else {
        EXPECT_FALSE(l.scalars.contains(name));
        ASSERT_TRUE(l.vectors.contains(name));
        // New entries always follow "pre", so a vector normal of length 3 raises n_params to 4 and
        // must own the span {1, 3}.
        EXPECT_EQ(l.vectors.at(name), (ParamSpan{1, l.graph.n_params - 1}));
    }
    // One raw display record per new entry, under the entry's name.
    ASSERT_EQ(l.display.size(), l.graph.n_params - 1);
    for (std::uint64_t i = 1; i < l.graph.n_params; ++i) {
        const auto* raw = l.display[i - 1].as<DisplayParamSpec::Raw>();
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(raw->name, l.graph.param_names[i]);
        EXPECT_EQ(raw->index, i);
    }
}

}  // namespace

// Each case uses a fresh Lowering, so every layout starts at node 1 and entry 1.
TEST(PriorLowering, ScalarPriorLayouts) {
    const LayoutCase cases[] = {
        {"normal", PriorSpec::Normal{"a", K(0.5), K(2)}, "1:C0.5 2:C2 3:P1 4:NormalLogp(3,1,2)*", "a:id", 3},
        {"half-normal", PriorSpec::HalfNormal{"s", K(2)}, "1:C2 2:P1 3:Exp(2) 4:HalfNormalLogp(2,1)*", "s:exp", 3},
        {"exponential", PriorSpec::Exponential{"r", K(3)}, "1:C3 2:P1 3:Exp(2) 4:C1 5:GammaLogp(2,4,1)*", "r:exp", 3},
        {"log-normal", PriorSpec::LogNormal{"l", K(0), K(1)}, "1:C0 2:C1 3:P1 4:Exp(3) 5:NormalLogp(3,1,2)*", "l:exp",
         4},
        {"student-t", PriorSpec::StudentT{"t", 3, 0, 1.5}, "1:P1 2:C3 3:C0 4:C1.5 5:StudentTLogp(1,2,3,4)*", "t:id", 1},
        {"uniform", PriorSpec::Uniform{"u", -1, 2}, "1:P1 2:Interval(1,-1,2) 3:SpanIntervalJacobian[1+1](-1,2)*",
         "u:interval(-1,2)", 2},
        {"bernoulli", PriorSpec::Bernoulli{"b", 0.25}, "1:P1 2:C0.25 3:BernoulliLogp(1,2)*", "b:id", 1},
        {"poisson", PriorSpec::Poisson{"k", 4}, "1:P1 2:C4 3:PoissonLogp(1,2)*", "k:id", 1},
        {"gamma", PriorSpec::Gamma{"g", 2, 3}, "1:P1 2:Exp(1) 3:C2 4:C3 5:GammaLogp(1,3,4)*", "g:exp", 2},
        {"beta", PriorSpec::Beta{"p", 2, 5}, "1:P1 2:Sigmoid(1) 3:SpanBetaLogp[1+1](2,5)*", "p:logistic", 2},
        {"vector normal", PriorSpec::VectorNormal{"v", 3, 0, 2}, "1:SpanNormalLogp[1+3](0,2)*",
         "v[0]:id v[1]:id v[2]:id", std::nullopt},
        // Both hyperparameters literal: centred, even when another prior is hierarchical.
        {"normal naming nothing", PriorSpec::Normal{"c", K(0), K(1)}, "1:C0 2:C1 3:P1 4:NormalLogp(3,1,2)*", "c:id",
         3},
    };
    for (const LayoutCase& c : cases) {
        Lowering l;
        expect_layout(c, l);
    }
}

// The three scales are built in sequence, so each new prior reads the value node that the previous
// one registered.
TEST(PriorLowering, HierarchicalScalesReadTheParameterValueNode) {
    Lowering l;
    ASSERT_TRUE(l.build(PriorSpec::HalfNormal{"tau", K(1)}));  // value node 3
    ASSERT_TRUE(l.build(PriorSpec::HalfNormal{"s", N("tau")}));
    ASSERT_TRUE(l.build(PriorSpec::Exponential{"r", N("s")}));
    ASSERT_TRUE(l.build(PriorSpec::LogNormal{"ln", N("pre"), N("tau")}));
    // s's half-normal reads tau's value node 3, and r's gamma rate reads s's Exp node 6. ln's mean
    // reads pre's node 0 directly.
    EXPECT_EQ(describe_nodes(l.graph, 5),
              "5:P2 6:Exp(5) 7:HalfNormalLogp(5,3)* 8:P3 9:Exp(8) 10:C1 11:GammaLogp(8,10,6)* 12:P4 13:Exp(12) "
              "14:NormalLogp(12,0,3)*");
    EXPECT_EQ(describe_display(l.display), "raw tau@1 raw s@2 raw r@3 raw ln@4");
}

// A normal whose mean or scale names a parameter gets a standard-normal raw entry, with its value
// rebuilt as mu + sigma * raw.
TEST(PriorLowering, HierarchicalNormalIsNonCentred) {
    Lowering l;
    ASSERT_TRUE(l.build(PriorSpec::HalfNormal{"tau", K(1)}));  // nodes 1-4, value node 3, entry 1
    ASSERT_TRUE(l.build(PriorSpec::Normal{"theta", N("pre"), K(2)}));
    // In this trace theta__raw is entry 2 (node 5) with a NormalLogp(0,1) term. The literal scale
    // node 9 gets a PositiveGuard term, and node 12 = pre + 2 * raw.
    EXPECT_EQ(describe_nodes(l.graph, 5),
              "5:P2 6:C0 7:C1 8:NormalLogp(5,6,7)* 9:C2 10:PositiveGuard(9)* 11:Mul(9,5) 12:Add(0,11)");
    EXPECT_EQ(describe_entries(l.graph, 1), "tau:exp theta__raw:id");
    // Later references to theta resolve to the rebuilt value node 12; the raw entry has no scalar
    // value node of its own.
    EXPECT_EQ(l.scalars.at("theta"), 12u);
    EXPECT_FALSE(l.scalars.contains("theta__raw"));

    ASSERT_TRUE(l.build(PriorSpec::Normal{"eta", K(0), N("tau")}));
    // eta's literal mean becomes a fresh C0 at node 17, and its scale reads tau's value node 3,
    // guarded by the term at node 18.
    EXPECT_EQ(describe_nodes(l.graph, 13),
              "13:P3 14:C0 15:C1 16:NormalLogp(13,14,15)* 17:C0 18:PositiveGuard(3)* 19:Mul(3,13) 20:Add(17,19)");
    EXPECT_EQ(describe_display(l.display), "raw tau@1 nc theta=pre+2*@2 nc eta=0+tau*@3");
    EXPECT_EQ(l.display[1], DisplayParamSpec(DisplayParamSpec::NonCentered{"theta", N("pre"), K(2), 2}));
}

// Only a scalar normal with at least one named hyperparameter that does not appear in a matrix
// product is non-centred. This excludes log-normal, half-normal and vector normal priors.
TEST(PriorLowering, AutoNonCentringRule) {
    spec::MatvecColumns matvec{{"w", 3}};
    const struct {
        PriorSpec prior;
        bool noncentered;
    } cases[] = {
        {PriorSpec::Normal{"a", N("m"), K(1)}, true},
        {PriorSpec::Normal{"a", K(0), N("s")}, true},
        {PriorSpec::Normal{"a", N("m"), N("s")}, true},
        {PriorSpec::Normal{"a", K(0), K(1)}, false},
        {PriorSpec::Normal{"w", N("m"), K(1)}, false},  // used in a matrix product
        {PriorSpec::LogNormal{"a", N("m"), K(1)}, false},
        {PriorSpec::HalfNormal{"a", N("s")}, false},
        {PriorSpec::VectorNormal{"a", 2, 0, 1}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compile::should_auto_noncenter(c.prior, matvec), c.noncentered)
            << PriorSpec::kind_name(c.prior.kind());
    }
}

// With w used in a matrix product of width 3, each scalar prior becomes three entries sharing one
// span term. The exponential becomes SpanGammaLogp with shape 1 and rate 3.
TEST(PriorLowering, PromotedPriorLayouts) {
    const LayoutCase cases[] = {
        {"normal", PriorSpec::Normal{"w", K(0), K(2.5)}, "1:SpanNormalLogp[1+3](0,2.5)*", "w[0]:id w[1]:id w[2]:id",
         std::nullopt},
        {"half-normal", PriorSpec::HalfNormal{"w", K(2)}, "1:SpanHalfNormalLogp[1+3](2)*", "w[0]:exp w[1]:exp w[2]:exp",
         std::nullopt},
        {"exponential", PriorSpec::Exponential{"w", K(3)}, "1:SpanGammaLogp[1+3](1,3)*", "w[0]:exp w[1]:exp w[2]:exp",
         std::nullopt},
        {"log-normal", PriorSpec::LogNormal{"w", K(0), K(1)}, "1:SpanNormalLogp[1+3](0,1)*",
         "w[0]:exp w[1]:exp w[2]:exp", std::nullopt},
        {"student-t", PriorSpec::StudentT{"w", 4, 0, 1}, "1:SpanStudentTLogp[1+3](4,0,1)*", "w[0]:id w[1]:id w[2]:id",
         std::nullopt},
        {"uniform", PriorSpec::Uniform{"w", 0, 5}, "1:SpanIntervalJacobian[1+3](0,5)*",
         "w[0]:interval(0,5) w[1]:interval(0,5) w[2]:interval(0,5)", std::nullopt},
        {"gamma", PriorSpec::Gamma{"w", 2, 1}, "1:SpanGammaLogp[1+3](2,1)*", "w[0]:exp w[1]:exp w[2]:exp",
         std::nullopt},
        {"beta", PriorSpec::Beta{"w", 2, 2}, "1:SpanBetaLogp[1+3](2,2)*", "w[0]:logistic w[1]:logistic w[2]:logistic",
         std::nullopt},
        // A vector normal keeps its own length whatever the matrix says.
        {"vector normal", PriorSpec::VectorNormal{"w", 2, 1, 1}, "1:SpanNormalLogp[1+2](1,1)*", "w[0]:id w[1]:id",
         std::nullopt},
    };
    for (const LayoutCase& c : cases) {
        Lowering l;
        l.matvec["w"] = 3;
        expect_layout(c, l);
    }
}

// Refused promotions are checked for leaving no trace: the graph keeps only node 0 and entry 0,
// and no term, display record or span is added.
TEST(PriorLowering, PromotionRefusalsAddNothing) {
    const struct {
        PriorSpec prior;
        const char* message;
    } cases[] = {
        {PriorSpec::Normal{"w", N("pre"), K(1)},
         "Parameter 'w' is used in a matrix multiply (@) but has hierarchical hyperparameters. Hierarchical vector "
         "params are not yet supported."},
        {PriorSpec::Normal{"w", K(0), N("pre")},
         "Parameter 'w' is used in a matrix multiply (@) but has hierarchical hyperparameters. Hierarchical vector "
         "params are not yet supported."},
        {PriorSpec::HalfNormal{"w", N("pre")},
         "Parameter 'w' is used in a matrix multiply (@) but has a hierarchical sigma. Hierarchical vector params "
         "are not yet supported."},
        {PriorSpec::Exponential{"w", N("pre")},
         "Parameter 'w' is used in a matrix multiply (@) but has a hierarchical rate. Hierarchical vector params "
         "are not yet supported."},
        {PriorSpec::LogNormal{"w", N("pre"), K(1)},
         "Parameter 'w' is used in a matrix multiply (@) but has hierarchical LogNormal hyperparameters. "
         "Hierarchical vector params are not yet supported."},
        {PriorSpec::Bernoulli{"w", 0.5},
         "Parameter 'w' is used with @ but has a Bernoulli prior. Discrete distributions cannot be auto-promoted "
         "to vector params."},
        {PriorSpec::Poisson{"w", 2},
         "Parameter 'w' is used with @ but has a Poisson prior. Discrete distributions cannot be auto-promoted to "
         "vector params."},
    };
    for (const auto& c : cases) {
        Lowering l;
        l.matvec["w"] = 3;
        const auto r = l.build(c.prior);
        ASSERT_FALSE(r.has_value()) << c.message;
        EXPECT_EQ(r.error().kind, ModelError::Kind::Invalid);
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_EQ(l.graph.nodes.size(), 1u);
        EXPECT_EQ(l.graph.n_params, 1u);
        EXPECT_TRUE(l.graph.logp_terms.empty());
        EXPECT_TRUE(l.display.empty());
        EXPECT_TRUE(l.vectors.empty());
    }
}

// A vector parameter has a span but no scalar value node, so naming it as a hyperparameter fails
// as a Reference error rather than as an Invalid one.
TEST(PriorLowering, HyperparameterNamingAVectorParameterHasNoValueNode) {
    Lowering l;
    ASSERT_TRUE(l.build(PriorSpec::VectorNormal{"v", 2, 0, 1}));
    for (const PriorSpec& p : {PriorSpec(PriorSpec::Normal{"a", N("v"), K(1)}),
                               PriorSpec(PriorSpec::HalfNormal{"a", N("v")}),
                               PriorSpec(PriorSpec::LogNormal{"a", K(0), N("v")})}) {
        const auto r = l.build(p);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, ModelError::Kind::Reference);
        EXPECT_EQ(r.error().message(),
                  "hyperparameter 'v' has no value node. Declare it before the prior that references it.");
    }
}

// Matrix products are found inside nested unary, binary and sum expressions, and within
// likelihoods, potentials and deterministics alike.
TEST(MatvecColumns, WalkOrderMissingMatricesAndNesting) {
    spec::ModelSpec s;
    s.likelihoods.push_back(LikelihoodSpec{
        LikelihoodFamily::Normal, "y",
        MuExpr::add(MuExpr::param("a"),
                    MuExpr::unary(ElementwiseOp::Exp, MuExpr::binary(ElementwiseOp::Mul, MuExpr::matvec("w", "X"),
                                                                     MuExpr::matvec("u", "Z")))),
        SigmaSpec::constant(1.0), "y"});
    s.potentials.emplace_back("pot", MuExpr::sum(MuExpr::matvec("w", "Y")));
    s.deterministics.emplace_back("det", MuExpr::matvec("w", "X"));
    spec::MatrixDataMap m;
    m["X"] = MatrixData{std::vector<double>(6, 1.0), 2, 3};
    m["Y"] = MatrixData{std::vector<double>(10, 1.0), 2, 5};
    m["Z"] = MatrixData{std::vector<double>(2, 1.0), 1, 2};

    // The deterministic is walked last, so w takes X's width again.
    EXPECT_EQ(compile::collect_matvec_params(s, m).value(), (spec::MatvecColumns{{"u", 2}, {"w", 3}}));
    s.deterministics.clear();
    // Without the deterministic, w keeps the width 5 of Y, which the potential recorded after the
    // likelihood's X.
    EXPECT_EQ(compile::collect_matvec_params(s, m).value(), (spec::MatvecColumns{{"u", 2}, {"w", 5}}));

    m.erase("Z");
    // Any product whose matrix key is absent from the data fails the whole collection with an
    // Invalid error.
    const auto missing = compile::collect_matvec_params(s, m);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, ModelError::Kind::Invalid);
    EXPECT_EQ(missing.error().message(), "Missing matrix key 'Z' in data dict");

    // A promoted prior takes the recorded width.
    m["Z"] = MatrixData{std::vector<double>(2, 1.0), 1, 2};
    Lowering l;
    l.matvec = compile::collect_matvec_params(s, m).value();
    ASSERT_TRUE(l.build(PriorSpec::Normal{"w", K(0), K(1)}));
    // Promoting w now takes the width 5 recorded from Y, giving entries w[0] to w[4].
    EXPECT_EQ(describe_entries(l.graph, 1), "w[0]:id w[1]:id w[2]:id w[3]:id w[4]:id");
}

// Lookup succeeds only for names in the scalar value map. The error lists the known names with the
// capitalised Beta first, as the expected string shows.
TEST(ParamValueLookup, ScalarParametersOnly) {
    spec::ScalarValueMap scalars{{"zeta", 4}, {"Beta", 2}, {"alpha", 7}};
    EXPECT_EQ(compile::lookup_param_value_node("alpha", scalars, "a linear predictor").value(), 7u);
    const auto r = compile::lookup_param_value_node("v", scalars, "the intercept of a linear predictor");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ModelError::Kind::Reference);
    EXPECT_EQ(r.error().message(),
              "parameter 'v' used in the intercept of a linear predictor is not a scalar parameter of this model. "
              "Scalar parameters: [Beta, alpha, zeta]");
}
