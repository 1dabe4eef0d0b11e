/*
 * Checks the evaluator's reverse-mode gradients. Each test builds a Graph, runs Evaluator::forward
 * and then backward at the same point, and compares gradient() with central finite differences of
 * forward or with hand-derived values. Model adds parameters to the graph and their values to x in
 * the same order, so gradient index j always refers to x[j]. The LocalRules tests call the
 * derivative rules and scaled-product helpers directly at magnitudes where the plain formulas
 * overflow or underflow.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/scaled_products.hpp"
#include "evaluator/evaluator.hpp"
#include "graph/graph.hpp"

using namespace vornak;

namespace {

// Used both as the expected value of a log density outside its support and as the saturated result
// of scaled products.
constexpr double kInf = std::numeric_limits<double>::infinity();

// A graph under construction together with the point it is evaluated at.
struct Model {
    Graph g;
    // Point of evaluation in raw parameter order; param and span append here exactly as many
    // values as they add parameters.
    std::vector<double> x;

    // Adds one raw parameter and returns the node that terms should read. For a non-identity
    // transform this is a node applying that transform's op to the raw parameter, so the densities
    // see the constrained value while the gradient is still taken with respect to the raw one.
    NodeId param(double at, ParamTransform t = ParamTransform::identity()) {
        x.push_back(at);
        // The name uses the size after the push, so successive parameters are named p1, p2 and so
        // on, and each is unique.
        const NodeId raw = g.add_param_with_transform("p" + std::to_string(x.size()), t);
        switch (t.kind) {
            case ParamTransform::Kind::Exp: return g.add_node(Op::Exp{raw});
            case ParamTransform::Kind::Logistic: return g.add_node(Op::Sigmoid{raw});
            case ParamTransform::Kind::Interval: return g.add_node(Op::Interval{raw, t.lower, t.upper});
            case ParamTransform::Kind::Identity: break;
        }
        return raw;
    }
    // Adds at.size() parameters as one block and returns the index of the first, for use in
    // ParamSpan{start, length}. The name is taken before the values are appended, so it stays
    // unique as long as each span is non-empty.
    std::uint64_t span(const std::vector<double>& at, ParamTransform t = ParamTransform::identity()) {
        const std::uint64_t start = g.add_vector_params_with_transform("v" + std::to_string(x.size()), at.size(), t);
        x.insert(x.end(), at.begin(), at.end());
        return start;
    }
    NodeId cst(double v) { return g.add_node(Op::Const{v}); }
    // Registering a node in logp_terms is what makes it contribute to forward's total; a node
    // listed twice is counted twice, as SeedsSkipsAndParameterNodes shows.
    NodeId term(Op op) {
        const NodeId id = g.add_node(std::move(op));
        g.logp_terms.push_back(id);
        return id;
    }
    // A smooth scalar density of a scalar node, so that every node gets a non-trivial adjoint.
    void use_scalar(NodeId s) { term(Op::NormalLogp{s, cst(0.3), cst(1.7)}); }
    // A normal likelihood over a vector node of length n (dimension "obs").
    // Vectors of different lengths need different dimension names.
    void use_vector(NodeId v, std::size_t n, const std::string& dim = "obs") {
        std::vector<double> y(n);
        // Deterministic targets in [-0.4, 0.4], so every run evaluates the same likelihood.
        for (std::size_t i = 0; i < n; ++i) y[i] = 0.4 * std::sin(1.3 * static_cast<double>(i) + 0.2);
        // Counting existing observations before adding one gives fresh names y0/l0, y1/l1 on each
        // call.
        const std::string k = std::to_string(g.observed.size());
        const auto slot = g.add_named_obs_data("y" + k, "l" + k, y);
        // Relies on add_named_obs_data having just appended its schema entry, so back() is this
        // observation.
        g.schema.observations.back().dim = dim;
        g.normal_obs_logp(v, cst(1.3), slot);
    }
    NodeId data(const std::vector<double>& v, const std::string& dim = "obs") {
        // Index vectors for Gather are passed here as doubles too; the dimension is set on the
        // schema entry that was just appended.
        const NodeId id = g.add_data("d" + std::to_string(g.data.size()), v);
        g.schema.vectors.back().dim = dim;
        return id;
    }
};

// Central differences with a step relative to the coordinate: x0 = 0.3 gives h = 1e-6, and x0 =
// 800 gives h = 8e-4. x is taken by value, and each coordinate is restored before the next one is
// perturbed, so only one coordinate differs at a time.
std::vector<double> numeric_gradient(const Graph& g, std::vector<double> x) {
    // Dereferenced without a check; expect_gradient_matches has already asserted that the same
    // graph builds.
    Evaluator ev = *Evaluator::try_new(g);
    std::vector<double> out(x.size());
    for (std::size_t j = 0; j < x.size(); ++j) {
        const double x0 = x[j];
        // Scaling h by |x0| keeps the perturbation above rounding for large coordinates, and the
        // floor of 1 keeps it from vanishing near zero.
        const double h = 1e-6 * std::max(1.0, std::fabs(x0));
        x[j] = x0 + h;
        const double up = ev.forward(g, x);
        x[j] = x0 - h;
        const double down = ev.forward(g, x);
        x[j] = x0;
        out[j] = (up - down) / (2.0 * h);
    }
    return out;
}

void expect_gradient_matches(const Model& m, double tol = 1e-6) {
    // An ASSERT in a void helper returns from the helper only; the calling test records the
    // failure and carries on.
    auto built = Evaluator::try_new(m.g);
    ASSERT_TRUE(built.has_value()) << built.error();
    Evaluator& ev = *built;
    const double lp = ev.forward(m.g, m.x);
    // A non-finite log density would make the differences meaningless, so the comparison is
    // refused outright.
    ASSERT_TRUE(std::isfinite(lp)) << lp;
    ev.backward(m.g, m.x);
    // A separate evaluator is used, so the repeated forward calls cannot overwrite ev's gradient
    // before it is read.
    const auto fd = numeric_gradient(m.g, m.x);
    for (std::size_t j = 0; j < fd.size(); ++j)
        EXPECT_NEAR(ev.gradient()[j], fd[j], tol * std::max(1.0, std::fabs(fd[j]))) << "parameter " << j;
}

// Each builder returns a fresh Model, so no case sees the nodes or parameters of another.
struct GradientCase {
    std::string what;
    std::function<Model()> build;
};

}  // namespace

// Every elementwise function is run at four points, once on scalar operands and once with a vector
// first operand.
TEST(Gradient, EveryElementwiseFunctionAgainstFiniteDifferences) {
    const struct {
        double a, b;
    } points[] = {{0.7, 1.3}, {1.9, -0.6}, {0.35, 2.5}, {-0.8, 3.0}};
    for (int k = 0; k < kElementwiseOpCount; ++k) {
        const auto f = static_cast<ElementwiseOp>(k);
        for (const auto& p : points) {
            // Log, Sqrt and Pow need a positive base, so the point a = -0.8 is skipped for them,
            // leaving three points.
            if ((f == ElementwiseOp::Log || f == ElementwiseOp::Sqrt || f == ElementwiseOp::Pow) && p.a <= 0) continue;
            SCOPED_TRACE(std::string(elementwise_name(f)) + " at " + std::to_string(p.a) + ", " + std::to_string(p.b));
            // Scalar operands, both parameters.
            Model s;
            const NodeId a = s.param(p.a);
            std::optional<NodeId> b;
            // Unary functions get no second operand; the std::nullopt is passed through to
            // Op::Elementwise.
            if (elementwise_is_binary(f)) b = s.param(p.b);
            s.use_scalar(s.g.add_node(Op::Elementwise{f, a, b}));
            expect_gradient_matches(s);
            // A vector operand against a scalar one: the scalar gathers every element's adjoint.
            Model v;
            const NodeId va = v.param(p.a);
            const NodeId col = v.data({1.0, 1.25, 0.5});
            // prod is [va, 1.25 va, 0.5 va], so va's adjoint is the sum of three element adjoints
            // weighted by the column. Because this product is always Mul, the vector-by-scalar Mul
            // rule is exercised for every f as well.
            const NodeId prod = v.g.add_node(Op::Elementwise{ElementwiseOp::Mul, col, va});
            std::optional<NodeId> vb;
            if (elementwise_is_binary(f)) vb = v.param(p.b);
            // The scalar vb stands against the length-3 vector, so vb also gathers three adjoints.
            v.use_vector(v.g.add_node(Op::Elementwise{f, prod, vb}), 3);
            expect_gradient_matches(v);
        }
    }
}

TEST(Gradient, EveryOpKindAgainstFiniteDifferences) {
    // Six row indices into a three-element span, each index appearing twice, so every gathered
    // parameter must receive the sum of two adjoints.
    const auto idx = std::vector<double>{2, 0, 1, 1, 2, 0};
    const std::vector<GradientCase> cases = {
        {"gather identity",
         [&] {
             Model m;
             const auto s = m.span({0.3, -0.8, 1.1});
             m.use_vector(m.g.add_node(Op::Gather{ParamSpan{s, 3}, m.data(idx)}), idx.size());
             return m;
         }},
        {"gather through every transform, spans shorter and longer than the rows",
         [&] {
             Model m;
             // Each transform gets its own pair of spans. Gathering the length-8 span at rows {7,
             // 1, 7} touches only two of its entries, so the other six must come out with a zero
             // gradient. That vector has length 3, so it needs a dimension name other than obs,
             // which is used by the length-6 vectors.
             for (const ParamTransform t : {ParamTransform::exp(), ParamTransform::logistic(),
                                            ParamTransform::interval(-1.0, 4.0)}) {
                 const auto s = m.span({0.3, -0.8, 1.1}, t);
                 m.use_vector(m.g.add_node(Op::Gather{ParamSpan{s, 3}, m.data(idx)}), idx.size());
                 const auto wide = m.span({0.2, 0.1, -0.4, 0.9, 1.4, -1.2, 0.6, 0.5}, t);
                 m.use_vector(m.g.add_node(Op::Gather{ParamSpan{wide, 8}, m.data({7, 1, 7}, "three")}), 3, "three");
             }
             return m;
         }},
        {"sum, broadcasts and scalar arithmetic",
         [] {
             Model m;
             const NodeId a = m.param(0.4), b = m.param(-1.2, ParamTransform::exp());
             const NodeId add = m.g.add_node(Op::Add{a, b});
             // b feeds both add and mul, so its adjoint is the sum along two paths, plus the Exp
             // transform node's rule beneath it.
             const NodeId mul = m.g.add_node(Op::Mul{add, b});
             const NodeId e = m.g.add_node(Op::Exp{mul});
             const NodeId sg = m.g.add_node(Op::Sigmoid{a});
             const NodeId iv = m.g.add_node(Op::Interval{a, -2.0, 3.0});
             m.use_scalar(e);
             m.use_scalar(sg);
             m.use_scalar(iv);
             const auto slot = m.g.add_named_obs_data("y", "lik", {0.1, 0.5, -0.3});
             // The scalar sigmoid node is broadcast over the three observations of slot, so its
             // adjoint sums three residuals.
             const NodeId bo = m.g.add_node(Op::BroadcastObs{sg, slot});
             m.g.normal_obs_logp(bo, m.cst(1.0), slot);
             const NodeId br = m.g.add_node(Op::BroadcastRows{mul});
             m.use_vector(br, 3);
             const NodeId sum = m.g.add_node(Op::Sum{br});
             m.use_scalar(sum);
             // Sum over a scalar node, the degenerate single-element case.
             m.use_scalar(m.g.add_node(Op::Sum{a}));
             return m;
         }},
        {"scale, shift and add vectors",
         [] {
             Model m;
             const NodeId s = m.param(0.7), t = m.param(-0.3);
             const auto z = m.span({0.3, -0.8, 1.1});
             // Gathering with indices 0, 1, 2 makes gz the span itself, so z's adjoints come
             // through both gz's direct use in av and the scale and shift chain.
             const NodeId gz = m.g.add_node(Op::Gather{ParamSpan{z, 3}, m.data({0, 1, 2})});
             const NodeId sv = m.g.add_node(Op::ScaleVector{s, gz});
             const NodeId sh = m.g.add_node(Op::ShiftVector{t, sv});
             const NodeId av = m.g.add_node(Op::AddVectors{sh, gz});
             const NodeId as = m.g.add_node(Op::AddVectors{t, av});  // scalar operand gathers the sum
             const NodeId aa = m.g.add_node(Op::AddVectors{as, as});  // the same node twice
             m.use_vector(aa, 3);
             return m;
         }},
        {"scalar densities",
         [] {
             Model m;
             // The exp transform keeps sigma positive for any raw value, and the same sigma is
             // shared by four terms.
             const NodeId x = m.param(0.9), mu = m.param(-0.2), sigma = m.param(0.3, ParamTransform::exp());
             m.term(Op::NormalLogp{x, mu, sigma});
             m.term(Op::HalfNormalLogp{m.param(0.4), sigma});
             const NodeId nu = m.param(1.2, ParamTransform::exp());
             m.term(Op::StudentTLogp{x, nu, mu, sigma});
             m.term(Op::StudentTLogp{mu, nu, x, sigma});  // negative offset
             const NodeId p = m.param(0.3, ParamTransform::logistic());
             // Outcomes 1 and 0 reach both branches of the Bernoulli density for the same p.
             m.term(Op::BernoulliLogp{m.cst(1.0), p});
             m.term(Op::BernoulliLogp{m.cst(0.0), p});
             const NodeId rate = m.param(1.1, ParamTransform::exp());
             // Counts 4, 0 and 20 cover an ordinary count, the zero count and a count far above
             // the rate.
             m.term(Op::PoissonLogp{m.cst(4.0), rate});
             m.term(Op::PoissonLogp{m.cst(0.0), rate});
             m.term(Op::PoissonLogp{m.cst(20.0), rate});
             const NodeId shape = m.param(0.6, ParamTransform::exp());
             m.term(Op::GammaLogp{m.param(-0.5), shape, rate});
             return m;
         }},
        {"observation families with linear predictors",
         [] {
             Model m;
             const std::vector<double> c0{0.5, -1.0, 0.25, 1.5, -0.4}, c1{1.0, 0.3, -0.7, 0.2, 0.9};
             const auto s0 = m.g.store_named_data_vec("c0", c0);
             const auto s1 = m.g.store_named_data_vec("c1", c1);
             const NodeId b0 = m.param(0.3), b1 = m.param(-0.6), a = m.param(0.1);
             // One predictor feeds all six families below, so b0, b1 and a accumulate adjoints
             // from six likelihoods over the same five rows.
             const NodeId eta = m.g.add_node(Op::LinearPredictor{a, {b0, b1}, {s0, s1}});
             const NodeId disp = m.param(-0.2, ParamTransform::exp());
             const struct {
                 LikelihoodFamily family;
                 std::vector<double> y;
             } obs[] = {
                 {LikelihoodFamily::Normal, {0.2, -0.5, 1.1, 0.4, 0.0}},
                 {LikelihoodFamily::BernoulliLogit, {1, 0, 1, 1, 0}},
                 {LikelihoodFamily::PoissonLog, {0, 3, 1, 7, 2}},
                 {LikelihoodFamily::ExponentialLog, {0.5, 2.0, 0.1, 0.0, 1.3}},
                 {LikelihoodFamily::LogNormal, {0.5, 2.0, 0.1, 3.0, 1.3}},
                 {LikelihoodFamily::NegativeBinomialLog, {0, 3, 1, 7, 20}},
             };
             for (const auto& o : obs) {
                 // Family names keep each slot's names distinct across the loop.
                 const auto slot = m.g.add_named_obs_data("y" + std::string(family_name(o.family)),
                                                          std::string(family_name(o.family)), o.y);
                 std::optional<NodeId> d;
                 // Only families that need a dispersion get disp; the others get std::nullopt.
                 if (family_needs_dispersion(o.family)) d = disp;
                 m.term(Op::ObsLogp{o.family, eta, d, slot});
             }
             return m;
         }},
        {"dense products, small and parallel, raw and transformed",
         [] {
             Model m;
             // Two sizes, each with both transforms: a 4 × 3 matrix, and a 1200 × 100 matrix
             // (120000 values). Each size has its own dimension name, so a matrix and its
             // observations agree on row count.
             for (const std::uint64_t rows : {4u, 1200u}) {
                 for (const ParamTransform t : {ParamTransform::identity(), ParamTransform::exp()}) {
                     const std::uint64_t cols = rows == 4 ? 3 : 100;
                     std::vector<double> vals(rows * cols), start(cols);
                     // Dividing the entries by 10 and starting coefficients near 0.02 keep the
                     // predictor moderate under the exp transform too.
                     for (std::size_t k = 0; k < vals.size(); ++k) vals[k] = std::cos(0.7 * static_cast<double>(k)) / 10.0;
                     for (std::size_t j = 0; j < cols; ++j) start[j] = 0.02 * std::sin(static_cast<double>(j));
                     const auto s = m.span(start, t);
                     const auto mat = m.g.store_named_matrix("M" + std::to_string(m.g.matrices.size()), vals, rows, cols);
                     m.g.schema.matrices.back().dim = "r" + std::to_string(rows);
                     // The first MatVec operand is optional: here it is a parameter node, while
                     // DenseProductOfIdentitySpanIsTransposeTimesAdjoint passes std::nullopt.
                     const NodeId mv = m.g.add_node(Op::MatVec{m.param(0.1), mat, ParamSpan{s, cols}});
                     std::vector<double> y(rows);
                     for (std::size_t i = 0; i < rows; ++i) y[i] = std::sin(static_cast<double>(i));
                     const auto slot = m.g.add_named_obs_data("ym" + std::to_string(m.g.observed.size()),
                                                              "lm" + std::to_string(m.g.observed.size()), y);
                     m.g.schema.observations.back().dim = "r" + std::to_string(rows);
                     m.g.normal_obs_logp(mv, m.cst(1.0), slot);
                 }
             }
             return m;
         }},
        {"span densities",
         [] {
             Model m;
             const std::vector<double> at{0.3, -1.2, 0.8, 2.0};
             // Each density gets its own fresh span at the same values, with constant
             // hyperparameters, so the gradient entries belong to one density each.
             m.term(Op::SpanNormalLogp{ParamSpan{m.span(at), 4}, 0.4, 1.3});
             m.term(Op::SpanHalfNormalLogp{ParamSpan{m.span(at), 4}, 1.7});
             m.term(Op::SpanStudentTLogp{ParamSpan{m.span(at), 4}, 3.5, -0.2, 0.8});
             m.term(Op::SpanGammaLogp{ParamSpan{m.span(at), 4}, 2.5, 0.7});
             m.term(Op::SpanBetaLogp{ParamSpan{m.span(at), 4}, 2.0, 3.5});
             m.term(Op::SpanIntervalJacobian{ParamSpan{m.span(at), 4}, -2.0, 5.0});
             return m;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The model is built inside the trace, so a failure reports which case it came from.
        expect_gradient_matches(c.build());
    }
}

// Exact equality holds here because the Normal term's derivative in x is -(x - 0) / 1², which is
// exactly -2 at x = 2.
TEST(Gradient, SeedsSkipsAndParameterNodes) {
    // The normal term of (raw, 0, 1) at 2 has gradient -2; listed twice it counts twice.
    Graph g;
    const NodeId x = g.add_param_with_transform("x", ParamTransform::identity());
    const NodeId t = g.add_node(Op::NormalLogp{x, g.add_node(Op::Const{0.0}), g.add_node(Op::Const{1.0})});
    g.logp_terms = {t};
    Evaluator ev = *Evaluator::try_new(g);
    const std::vector<double> at{2.0};
    ev.forward(g, at);
    ev.backward(g, at);
    EXPECT_EQ(ev.gradient()[0], -2.0);
    g.logp_terms = {t, t};
    // A new evaluator is built because logp_terms changed after the first one was constructed.
    Evaluator twice = *Evaluator::try_new(g);
    twice.forward(g, at);
    twice.backward(g, at);
    EXPECT_EQ(twice.gradient()[0], -4.0);

    // A positivity guard passes no gradient, also where it is minus infinity.
    Graph guard;
    const NodeId p = guard.add_param_with_transform("p", ParamTransform::identity());
    guard.positive_support(p);
    Evaluator ge = *Evaluator::try_new(guard);
    const std::vector<double> neg{-1.0};
    // At p = -1 the guard makes the total -inf, yet backward must still leave a zero gradient
    // rather than NaN.
    EXPECT_EQ(ge.forward(guard, neg), -kInf);
    ge.backward(guard, neg);
    EXPECT_EQ(ge.gradient()[0], 0.0);

    // A scale of +inf makes the normal term -inf and passes nothing back; without
    // the zero-adjoint skip the exponential's rule would add 0 * inf = NaN.
    Graph skip;
    const NodeId ls = skip.add_param_with_transform("log_sigma", ParamTransform::exp());
    const NodeId sigma = skip.add_node(Op::Exp{ls});
    skip.add_node(Op::Const{0.0});
    // With x and mu the same node the residual is zero, so the scale alone makes the term -inf.
    skip.logp_terms.push_back(skip.add_node(Op::NormalLogp{sigma, sigma, sigma}));
    Evaluator se = *Evaluator::try_new(skip);
    // exp(800) overflows to +inf, since 800 exceeds ln of the largest double (about 709.78).
    const std::vector<double> big{800.0};
    EXPECT_EQ(se.forward(skip, big), -kInf);
    se.backward(skip, big);
    EXPECT_EQ(se.gradient()[0], 0.0);

    // Two Op::Param nodes reading one parameter both pass their adjoints on.
    Graph dup;
    const NodeId a1 = dup.add_param_with_transform("a", ParamTransform::identity());
    // A second Op::Param node that reads parameter 0, so two nodes feed the same gradient entry.
    const NodeId a2 = dup.add_node(Op::Param{0});
    dup.logp_terms.push_back(dup.add_node(Op::Mul{a1, a2}));
    Evaluator de = *Evaluator::try_new(dup);
    const std::vector<double> three{3.0};
    EXPECT_EQ(de.forward(dup, three), 9.0);
    de.backward(dup, three);
    // The product is a1·a2 = 3·3 = 9, and each factor passes back the other's value 3, so the
    // total is 6.
    EXPECT_EQ(de.gradient()[0], 6.0);
    // For parameter 0, param_node reports the later of the two nodes reading it.
    EXPECT_EQ(de.param_node(0), a2);
}

TEST(Gradient, DenseProductOfIdentitySpanIsTransposeTimesAdjoint) {
    // Row-major 3 × 2: the rows are {1, 2}, {3, 4}, {5, 6}, so M b = {0, 0.5, 1} at b = {0.5,
    // -0.25}.
    const std::vector<double> m{1.0, 2.0, 3.0, 4.0, 5.0, 6.0};  // 3 x 2
    Graph g;
    const auto s = g.add_vector_params_with_transform("b", 2, ParamTransform::identity());
    const auto slot = g.store_named_matrix("M", m, 3, 2);
    const NodeId mv = g.add_node(Op::MatVec{std::nullopt, slot, ParamSpan{s, 2}});
    const auto obs = g.add_named_obs_data("y", "lik", {1.0, -1.0, 0.5});
    g.normal_obs_logp(mv, g.add_node(Op::Const{1.0}), obs);
    Evaluator ev = *Evaluator::try_new(g);
    const std::vector<double> b{0.5, -0.25};
    ev.forward(g, b);
    ev.backward(g, b);
    // The normal likelihood's predictor adjoint is the residual y - M b.
    const double r[3] = {1.0 - 0.0, -1.0 - 0.5, 0.5 - 1.0};
    // M transposed times r = {1, -1.5, -0.5} gives -6 and -7. Both are exact in binary, so
    // equality is tested.
    EXPECT_EQ(ev.gradient()[0], 1.0 * r[0] + 3.0 * r[1] + 5.0 * r[2]);
    EXPECT_EQ(ev.gradient()[1], 2.0 * r[0] + 4.0 * r[1] + 6.0 * r[2]);
    // The first two scratch() entries are expected to be zero after backward.
    EXPECT_EQ(ev.scratch()[0], 0.0);
    EXPECT_EQ(ev.scratch()[1], 0.0);
}

// ---------------------------------------------------------------- rescued adjoints and special functions

TEST(LocalRules, DivisionAdjointIsRescuedWhereTheQuotientUnderflows) {
    // -a / (b b) underflows to -0; the regrouped product recovers -1e-200.
    const auto [ga, gb] = autodiff::elementwise_adjoints(ElementwiseOp::Div, 1e200, 1e-200, 1e100);
    // ga = adj / b = 1e200 / 1e100, which is exact.
    EXPECT_EQ(ga, 1e100);
    EXPECT_NEAR(gb, -1e-200, 1e-214);
    // A subnormal quotient keeps few bits; the regrouped product keeps them all.
    const double a = 1e-310, b = 1e5, adj = 1e20;
    const auto [ga2, gb2] = autodiff::elementwise_adjoints(ElementwiseOp::Div, adj, a, b);
    // Scaling a by 1e300 lifts it out of the subnormal range before the division: the scaled value
    // is -1e10 / 1e5 / 1e5 = -1, and scaling back gives -1e-300.
    const double want = -((adj * (a * 1e300)) / b / b) * 1e-300;
    EXPECT_NEAR(gb2, want, 1e-14 * std::fabs(want));
    EXPECT_EQ(ga2, adj / b);
}

TEST(LocalRules, PowerAdjointsAreRescuedWhereTheDerivativeOverflows) {
    // At a base of zero, ln a is -inf; both derivatives are expected to be exactly 0 there.
    const auto [da, db] = autodiff::elementwise_derivatives(ElementwiseOp::Pow, 0.0, 2.0);
    EXPECT_EQ(da, 0.0);
    EXPECT_EQ(db, 0.0);

    const struct {
        double adj, a, b;
    } cases[] = {
        {1e-300, 1e-200, -1.0},  // da overflows, the ratio of split mantissas rescues it
        {1e-300, 1e-200, -2.0},  // a^b overflows too: both go through the power product
        {1e-300, 1e100, 3.08},   // db overflows while a^b is finite: split-mantissa product
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.b);
        const auto [ga, gb] = autodiff::elementwise_adjoints(ElementwiseOp::Pow, c.adj, c.a, c.b);
        // Reference in logarithms: |adj * b * a^(b-1)| and |adj * ln a * a^b|.
        const double log_ga = std::log(c.adj) + std::log(std::fabs(c.b)) + (c.b - 1.0) * std::log(c.a);
        const double log_gb = std::log(c.adj) + std::log(std::fabs(std::log(c.a))) + c.b * std::log(c.a);
        EXPECT_TRUE(std::isfinite(ga));
        EXPECT_TRUE(std::isfinite(gb));
        EXPECT_NEAR(std::log(std::fabs(ga)), log_ga, 1e-12 * std::fabs(log_ga));
        EXPECT_NEAR(std::log(std::fabs(gb)), log_gb, 1e-12 * std::fabs(log_gb));
        // ga's sign follows b, because a^(b-1) is positive; gb's sign follows ln a, which is
        // negative below 1.
        EXPECT_EQ(std::signbit(ga), c.b < 0);
        EXPECT_EQ(std::signbit(gb), c.a < 1.0);
    }
}

TEST(LocalRules, IntervalAndTanhSlopesSurviveUnderflow) {
    // Width 1, v = 800: the logistic slope and the half-exponent product both underflow,
    // but the adjoint 1e300 brings the product back into range.
    const double got = autodiff::interval_adjoint(1e300, 800.0, 0.0, 1.0);
    // ln(1e300) is about 690.8, so the expected value is about e^-109.2, which is well inside the
    // normal range.
    const double want = std::exp(std::log(1e300) - 800.0);
    EXPECT_NEAR(got, want, 1e-12 * want);
    // A tiny width: the direct slope is subnormal and the product regroups.
    const double tiny = autodiff::interval_adjoint(1e300, 720.0, 0.0, 1e-300);
    // e^-720 is about 2.4e-313, a subnormal, hence the looser relative tolerance.
    EXPECT_NEAR(tiny, std::exp(-720.0), 1e-6 * std::exp(-720.0));
    // At v = 0 the logistic slope is 0.25 and the width is 3 - (-1) = 4, so the adjoint is 2 × 4 ×
    // 0.25 = 2, and it is exact.
    EXPECT_EQ(autodiff::interval_adjoint(2.0, 0.0, -1.0, 3.0), 2.0 * 4.0 * 0.25);

    // Far in the tanh tails the slope 4 e^-2|a| is kept through the half exponent.
    const auto [slope, none] = autodiff::elementwise_derivatives(ElementwiseOp::Tanh, 360.0, 0.0);
    EXPECT_GT(slope, 0.0);
    EXPECT_NEAR(slope, 4.0 * std::exp(-720.0), 1e-6 * 4.0 * std::exp(-720.0));
    // Tanh is unary, so the second derivative is expected to be 0.
    EXPECT_EQ(none, 0.0);
}

TEST(LocalRules, ScaledProducts) {
    using numerics::scaled_power_product;
    using numerics::scaled_ratio;
    EXPECT_FALSE(scaled_power_product(1.0, 1.0, 2.0, 2e9).has_value());  // |power log2 base| > 1e9
    // A zero or negative third argument, or a zero first argument, yields no value.
    EXPECT_FALSE(scaled_power_product(1.0, 1.0, 0.0, 2.0).has_value());
    EXPECT_FALSE(scaled_power_product(1.0, 1.0, -2.0, 2.0).has_value());
    EXPECT_FALSE(scaled_power_product(0.0, 1.0, 2.0, 2.0).has_value());
    EXPECT_EQ(scaled_power_product(3.0, 0.5, 2.0, 3.0), 12.0);
    const double n2[2] = {6.0, 5.0}, d1[1] = {3.0}, z2[2] = {0.0, 1.0};
    // 10 = 6 × 5 / 3: the numerator array's entries are multiplied and divided by the
    // denominator's.
    EXPECT_EQ(scaled_ratio(n2, d1), 10.0);
    EXPECT_FALSE(scaled_ratio(z2, d1).has_value());
    // Products beyond the double range saturate to infinities and zeros.
    const double big[3] = {1e300, 1e300, 1e300}, small[1] = {1e-300};
    // A true ratio of 1e900 / 1e-300 is represented as +inf.
    EXPECT_EQ(scaled_ratio(big, small), kInf);
    const double neg_small[2] = {-1e-300, 1e-300}, large[2] = {1e300, 1e300};
    // A ratio of -1e-600 / 1e600 rounds to zero but keeps its negative sign.
    const auto vanished = scaled_ratio(neg_small, large);
    ASSERT_TRUE(vanished.has_value());
    EXPECT_EQ(*vanished, 0.0);
    EXPECT_TRUE(std::signbit(*vanished));
    // A subnormal splits with the exponent lowered, and rebuilds exactly.
    const auto [m, e] = numerics::split_exponent(5e-324);
    // 5e-324 is the smallest subnormal, 2^-1074, which splits into 0.5 × 2^-1073.
    EXPECT_EQ(m, 0.5);
    EXPECT_EQ(e, -1073);
    EXPECT_EQ(numerics::rebuild_scaled(m, e), 5e-324);
    EXPECT_EQ(numerics::rebuild_scaled(0.75, 1025), kInf);
    // 0.75 × 2^1025 is 1.5 × 2^1024 and overflows, while -0.75 × 2^1024 is finite. The expected
    // value is written as a product because 2^1024 itself is not representable.
    EXPECT_EQ(numerics::rebuild_scaled(-0.75, 1024), -0.75 * 0x1p1023 * 2.0);
}

TEST(LocalRules, DigammaAndStudentTDerivatives) {
    // The truncated asymptotic series is good to about 3e-10 at x = 8.
    EXPECT_NEAR(autodiff::digamma(1.0), -0.5772156651, 5e-11);
    EXPECT_NEAR(autodiff::digamma(-0.5), 0.0364899738, 5e-11);
    EXPECT_NEAR(autodiff::digamma(20.5), 2.9958363947076474, 1e-12);
    // -2 is a pole of digamma, and -inf has no limit, so both are expected to give NaN; +inf is
    // expected to give +inf.
    EXPECT_TRUE(std::isnan(autodiff::digamma(-2.0)));
    EXPECT_TRUE(std::isnan(autodiff::digamma(-kInf)));
    EXPECT_EQ(autodiff::digamma(kInf), kInf);

    // Derivatives against central differences of the density itself.
    const struct {
        double x, nu, mu, sigma;
    } pts[] = {{0.7, 3.0, -0.5, 1.3}, {-4.0, 1.5, 0.5, 0.6}, {2.0, 25.0, 2.1, 3.0}};
    for (const auto& p : pts) {
        const auto d = autodiff::student_t_derivatives(p.x, p.nu, p.mu, p.sigma);
        const double h = 1e-6;
        // mu is held at the point's value, so each difference varies only x, nu or sigma.
        auto f = [&](double x, double nu, double sigma) { return autodiff::student_t_logp_scalar(x, nu, p.mu, sigma); };
        EXPECT_NEAR(d.d_x, (f(p.x + h, p.nu, p.sigma) - f(p.x - h, p.nu, p.sigma)) / (2 * h), 1e-7);
        EXPECT_NEAR(d.d_sigma, (f(p.x, p.nu, p.sigma + h) - f(p.x, p.nu, p.sigma - h)) / (2 * h), 1e-7);
        // The six-term log-gamma differs from digamma's integral by ~1e-10 relative.
        EXPECT_NEAR(d.d_nu, (f(p.x, p.nu + h, p.sigma) - f(p.x, p.nu - h, p.sigma)) / (2 * h), 1e-5);
    }
    // At x equal to mu the residual is zero, so the x-derivative is exactly 0.
    EXPECT_EQ(autodiff::student_t_derivatives(1.0, 3.0, 1.0, 2.0).d_x, 0.0);
    // A NaN observation is expected to carry NaN into the derivative.
    EXPECT_TRUE(std::isnan(autodiff::student_t_derivatives(std::nan(""), 3.0, 1.0, 2.0).d_x));
}
