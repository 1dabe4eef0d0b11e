/*
 * Checks an evaluator of computation graphs: forward values against a fixture file of
 * independently computed densities, the order in which the total is summed, storage kinds, set-up
 * errors, bit-identical results on one or four threads, between fused and separate predictors and
 * between dense and column forms, allocation-free repeated passes, and the accuracy of the
 * two-lane exp and log1p kernels. Each test builds a Graph, makes an Evaluator through try_new or
 * try_with_binding, calls forward and then backward with a parameter vector, and reads back
 * values, adjoints and the gradient. The allocation tests rely on the test allocator's per-thread
 * counters, t_allocations and t_fail_after.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <new>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "allocation_counter.hpp"
#include "base/simd_math.hpp"
#include "evaluator/evaluator.hpp"
#include "graph/graph.hpp"

using namespace vornak;

namespace {

// Positive infinity, used as an expected value, as an eta to probe, and as the direction in which
// nextafter measures an ulp.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Wraps try_new and reports a set-up error as a non-fatal test failure that carries the
// evaluator's message.
Evaluator make_evaluator(const Graph& g) {
    auto ev = Evaluator::try_new(g);
    EXPECT_TRUE(ev.has_value()) << (ev ? "" : ev.error());
    return std::move(*ev);
}

// ---------------------------------------------------------------- fixture cases

struct FixtureCase {
    // Selects the branch of build_case that turns the inputs into a graph.
    std::string name;
    // Inputs, whose layout depends on the case name; build_case decides which entries become
    // parameters, constants or data.
    std::vector<double> in;
    // Expected value of each element of the checked node; a scalar node has one entry.
    std::vector<double> out;
};

// Splits on whitespace and converts each token with strtod, so "1 -inf 2.5" gives {1, -inf, 2.5};
// a token strtod cannot read becomes 0.
std::vector<double> parse_numbers(const std::string& text) {
    std::vector<double> v;
    std::istringstream is(text);
    std::string tok;
    while (is >> tok) v.push_back(std::strtod(tok.c_str(), nullptr));  // reads inf, -inf and nan too
    return v;
}

// Reads evaluator_forward.txt from the test data directory. Each non-empty line is
// "name;inputs;outputs", split at the first two semicolons, and both number lists go through
// parse_numbers.
std::vector<FixtureCase> read_fixture() {
    std::ifstream f(std::string(VORNAK_TEST_DATA_DIR) + "/evaluator_forward.txt");
    EXPECT_TRUE(f.good());
    std::vector<FixtureCase> cases;
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty()) continue;
        const auto s1 = line.find(';');
        const auto s2 = line.find(';', s1 + 1);
        cases.push_back({line.substr(0, s1), parse_numbers(line.substr(s1 + 1, s2 - s1 - 1)),
                         parse_numbers(line.substr(s2 + 1))});
    }
    return cases;
}

// A built fixture case: the graph, the parameter vector in the order the parameters were added,
// and the node whose elements are compared.
struct Built {
    Graph g;
    std::vector<double> x;
    NodeId node = 0;
};

// Copies v from index from to the end, so tail({a, b, c, d}, 2) is {c, d}.
std::vector<double> tail(const std::vector<double>& v, std::size_t from) { return {v.begin() + from, v.end()}; }

// Appends the value to x in the same call that adds the parameter, so x grows in step with the
// graph's parameters.
NodeId add_param(Built& b, double value, const std::string& name) {
    b.x.push_back(value);
    return b.g.add_param_with_transform(name, ParamTransform::identity());
}

// Adds values.size() parameters under the given transform and appends their unconstrained values
// to x; returns the start index that a ParamSpan needs.
std::uint64_t add_span(Built& b, const std::vector<double>& values, ParamTransform t = ParamTransform::identity()) {
    const std::uint64_t start = b.g.add_vector_params_with_transform("s", values.size(), t);
    b.x.insert(b.x.end(), values.begin(), values.end());
    return start;
}

// Adds the node and registers it as a log-density term, so forward's total includes it.
NodeId term(Built& b, Op op) {
    const NodeId id = b.g.add_node(std::move(op));
    b.g.logp_terms.push_back(id);
    return id;
}

// Maps the fixture names of observation cases to likelihood families. Any other name gives
// nullopt, which lets build_case go on to the remaining branches.
std::optional<LikelihoodFamily> family_of(const std::string& name) {
    static const std::map<std::string, LikelihoodFamily> families = {
        {"obs_normal", LikelihoodFamily::Normal},
        {"obs_bernoulli_logit", LikelihoodFamily::BernoulliLogit},
        {"obs_poisson_log", LikelihoodFamily::PoissonLog},
        {"obs_exponential_log", LikelihoodFamily::ExponentialLog},
        {"obs_lognormal", LikelihoodFamily::LogNormal},
        {"obs_negative_binomial_log", LikelihoodFamily::NegativeBinomialLog},
    };
    const auto it = families.find(name);
    if (it == families.end()) return std::nullopt;
    return it->second;
}

// Turns one fixture line into a graph. Only the inputs whose adjoints matter become parameters;
// the rest become constants, data or op fields.
Built build_case(const FixtureCase& c) {
    Built b;
    Graph& g = b.g;
    const auto& in = c.in;
    const std::string& n = c.name;
    auto cst = [&](double v) { return g.add_node(Op::Const{v}); };
    // Inputs are x, mu and sigma; only x is a parameter.
    if (n == "normal_logp") {
        const NodeId x = add_param(b, in[0], "x");
        b.node = term(b, Op::NormalLogp{x, cst(in[1]), cst(in[2])});
    } else if (n == "half_normal_logp") {
        const NodeId z = add_param(b, in[0], "z");
        b.node = term(b, Op::HalfNormalLogp{z, cst(in[1])});
    } else if (n == "student_t_logp") {
        const NodeId x = add_param(b, in[0], "x");
        b.node = term(b, Op::StudentTLogp{x, cst(in[1]), cst(in[2]), cst(in[3])});
    } else if (n == "bernoulli_logp") {
        // Inputs are the observed value and then the probability, so in[1] is the parameter here.
        const NodeId p = add_param(b, in[1], "p");
        b.node = term(b, Op::BernoulliLogp{cst(in[0]), p});
    } else if (n == "poisson_logp") {
        const NodeId r = add_param(b, in[1], "rate");
        b.node = term(b, Op::PoissonLogp{cst(in[0]), r});
    } else if (n == "gamma_logp") {
        const NodeId z = add_param(b, in[0], "z");
        b.node = term(b, Op::GammaLogp{z, cst(in[1]), cst(in[2])});
    } else if (n == "span_normal") {
        const auto s = add_span(b, tail(in, 2));
        b.node = term(b, Op::SpanNormalLogp{ParamSpan{s, in.size() - 2}, in[0], in[1]});
    } else if (n == "span_half_normal") {
        const auto s = add_span(b, tail(in, 1));
        b.node = term(b, Op::SpanHalfNormalLogp{ParamSpan{s, in.size() - 1}, in[0]});
    } else if (n == "span_student_t") {
        const auto s = add_span(b, tail(in, 3));
        b.node = term(b, Op::SpanStudentTLogp{ParamSpan{s, in.size() - 3}, in[0], in[1], in[2]});
    } else if (n == "span_gamma") {
        const auto s = add_span(b, tail(in, 2));
        b.node = term(b, Op::SpanGammaLogp{ParamSpan{s, in.size() - 2}, in[0], in[1]});
    } else if (n == "span_beta") {
        const auto s = add_span(b, tail(in, 2));
        b.node = term(b, Op::SpanBetaLogp{ParamSpan{s, in.size() - 2}, in[0], in[1]});
    } else if (n == "span_interval_jacobian") {
        const auto s = add_span(b, tail(in, 2));
        b.node = term(b, Op::SpanIntervalJacobian{ParamSpan{s, in.size() - 2}, in[0], in[1]});
    } else if (const auto family = family_of(n)) {
        std::vector<double> eta, y;
        for (std::size_t i = 1; i + 1 < in.size(); i += 2) {
            eta.push_back(in[i]);
            y.push_back(in[i + 1]);
        }
        const auto slot = g.add_named_obs_data("y", "lik", y);
        // The predictor is computed from parameters so that it has adjoints.
        const auto s = add_span(b, eta);
        // The indices 0..n-1 make the Gather reproduce the span in order, so predictor i is
        // eta[i].
        const NodeId idx = g.add_data("idx", [&] {
            std::vector<double> v(eta.size());
            for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i);
            return v;
        }());
        const NodeId pred = g.add_node(Op::Gather{ParamSpan{s, eta.size()}, idx});
        std::optional<NodeId> disp;
        // Families without a dispersion still have a slot in in[0], which is then ignored.
        if (family_needs_dispersion(*family)) disp = add_param(b, in[0], "disp");
        b.node = term(b, Op::ObsLogp{*family, pred, disp, slot});
    } else if (n.starts_with("elementwise_")) {
        // Drops the 12-character prefix "elementwise_" to get the function's name.
        const std::string fname = n.substr(12);
        // Sub_unary builds Sub with no right operand.
        if (fname == "Sub_unary") {
            const NodeId a = add_param(b, in[0], "a");
            b.node = g.add_node(Op::Elementwise{ElementwiseOp::Sub, a, std::nullopt});
        } else {
            const ElementwiseOp f = *elementwise_from_name(fname);
            const NodeId a = add_param(b, in[0], "a");
            std::optional<NodeId> rhs;
            // A second input makes the function binary; a single input leaves it unary.
            if (in.size() > 1) rhs = add_param(b, in[1], "b");
            b.node = g.add_node(Op::Elementwise{f, a, rhs});
        }
    } else if (n == "exp") {
        b.node = g.add_node(Op::Exp{add_param(b, in[0], "a")});
    } else if (n == "sigmoid") {
        b.node = g.add_node(Op::Sigmoid{add_param(b, in[0], "a")});
    } else if (n == "interval") {
        b.node = g.add_node(Op::Interval{add_param(b, in[0], "a"), in[1], in[2]});
    } else if (n == "add") {
        const NodeId a = add_param(b, in[0], "a");
        b.node = g.add_node(Op::Add{a, add_param(b, in[1], "b")});
    } else if (n == "mul") {
        const NodeId a = add_param(b, in[0], "a");
        b.node = g.add_node(Op::Mul{a, add_param(b, in[1], "b")});
    } else if (n == "param") {
        b.node = add_param(b, in[0], "a");
    } else if (n == "const") {
        b.node = cst(in[0]);
    } else if (n == "positive_guard") {
        // The guard reads a constant, so the fixture fixes its value with no parameter involved.
        b.node = term(b, Op::PositiveGuard{cst(in[0])});
    } else if (n == "sum") {
        b.node = g.add_node(Op::Sum{g.add_data("v", in)});
    } else if (n == "broadcast_obs" || n == "broadcast_rows") {
        const NodeId s = add_param(b, in[0], "s");
        // in[1] is the length of the observation vector, filled with zeros. The rows variant does
        // not use this slot, but the graph still has one.
        const auto slot = g.add_named_obs_data("y", "lik", std::vector<double>(static_cast<std::size_t>(in[1]), 0.0));
        b.node = n == "broadcast_obs" ? g.add_node(Op::BroadcastObs{s, slot}) : g.add_node(Op::BroadcastRows{s});
    } else if (n == "scale_vector" || n == "shift_vector") {
        const NodeId s = add_param(b, in[0], "s");
        const NodeId v = g.add_data("v", tail(in, 1));
        b.node = n == "scale_vector" ? g.add_node(Op::ScaleVector{s, v}) : g.add_node(Op::ShiftVector{s, v});
    } else if (n == "add_vectors") {
        // The first three inputs form the left vector and the rest form the right vector.
        const NodeId l = g.add_data("l", {in.begin(), in.begin() + 3});
        const NodeId r = g.add_data("r", {in.begin() + 3, in.end()});
        b.node = g.add_node(Op::AddVectors{l, r});
    } else if (n == "data") {
        b.node = g.add_data("v", in);
    } else if (n == "linear_predictor") {
        std::vector<double> c0, c1;
        // Inputs are the intercept, two coefficients, and then (x0, x1) pairs from index 3 that
        // become the two data columns.
        for (std::size_t i = 3; i + 1 < in.size(); i += 2) {
            c0.push_back(in[i]);
            c1.push_back(in[i + 1]);
        }
        const auto s0 = g.store_named_data_vec("x0", c0);
        const auto s1 = g.store_named_data_vec("x1", c1);
        const NodeId k0 = add_param(b, in[1], "b0");
        const NodeId k1 = add_param(b, in[2], "b1");
        b.node = g.add_node(Op::LinearPredictor{cst(in[0]), {k0, k1}, {s0, s1}});
    } else if (n == "matvec" || n == "matvec_exp") {
        const bool exp = n == "matvec_exp";
        // in[1] and in[2] are the two coefficients. The matvec_exp case stores them under the exp
        // transform and has no intercept.
        const auto s = add_span(b, {in[1], in[2]}, exp ? ParamTransform::exp() : ParamTransform::identity());
        // The remaining inputs are a row-major matrix with two columns, so 7 inputs give (7 - 3) /
        // 2 = 2 rows.
        const auto m = g.store_named_matrix("X", tail(in, 3), (in.size() - 3) / 2, 2);
        std::optional<NodeId> intercept;
        if (!exp) intercept = cst(in[0]);
        b.node = g.add_node(Op::MatVec{intercept, m, ParamSpan{s, 2}});
    } else if (n == "gather" || n == "gather_exp") {
        // The first three inputs are the span the gather reads, optionally exp-transformed; the
        // rest are indices into it.
        const auto s = add_span(b, {in.begin(), in.begin() + 3},
                                n == "gather_exp" ? ParamTransform::exp() : ParamTransform::identity());
        const NodeId idx = g.add_data("g", tail(in, 3));
        b.node = g.add_node(Op::Gather{ParamSpan{s, 3}, idx});
    } else {
        ADD_FAILURE() << "unknown fixture case " << n;
    }
    return b;
}

// Non-finite expectations must match exactly. Infinities are compared by their bits, so the sign
// counts, and any NaN matches any NaN.
bool near_expected(double got, double want) {
    if (std::isinf(want) || std::isnan(want)) return std::bit_cast<std::uint64_t>(got) == std::bit_cast<std::uint64_t>(want) ||
                                                      (std::isnan(want) && std::isnan(got));
    // The six-term log-gamma is accurate to about 1e-10 relative.
    return std::fabs(got - want) <= 1e-9 * std::max(1.0, std::fabs(want));
}

}  // namespace

// Besides checking values, it records every op kind, likelihood family and elementwise function
// the fixture builds, so a kind with no fixture line fails the count checks at the end.
TEST(EvaluatorForward, MatchesIndependentDensitiesForEveryKindAndFamily) {
    const auto cases = read_fixture();
    // Guards against a missing or truncated fixture file, which would otherwise pass with no
    // cases.
    ASSERT_GT(cases.size(), 100u);
    std::set<Op::Kind> kinds;
    std::set<LikelihoodFamily> families;
    std::set<ElementwiseOp> functions;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Built b = build_case(c);
        for (const Node& node : b.g.nodes) {
            kinds.insert(node.op.kind());
            if (const auto* o = node.op.as<Op::ObsLogp>()) families.insert(o->family);
            if (const auto* e = node.op.as<Op::Elementwise>()) functions.insert(e->func);
        }
        Evaluator ev = make_evaluator(b.g);
        const double total = ev.forward(b.g, b.x);
        // A scalar node reports length 0 and is compared as a single element.
        const std::size_t len = std::max<std::uint64_t>(ev.length(b.node), 1);
        ASSERT_EQ(len, c.out.size());
        for (std::size_t i = 0; i < len; ++i)
            EXPECT_PRED2(near_expected, ev.vec_elem(b.node, i), c.out[i]) << "element " << i;
        // The total is compared only when there is exactly one term, because then it is -0 plus
        // that term, which equals the term.
        if (b.g.logp_terms.size() == 1) {
            EXPECT_PRED2(near_expected, total, c.out[0]);
        }
    }
    // Sets drop duplicates, so equal counts mean each kind, family and function occurs at least
    // once.
    EXPECT_EQ(kinds.size(), static_cast<std::size_t>(Op::kKindCount));
    EXPECT_EQ(families.size(), static_cast<std::size_t>(kLikelihoodFamilyCount));
    EXPECT_EQ(functions.size(), static_cast<std::size_t>(kElementwiseOpCount));
}

TEST(EvaluatorForward, TotalIsTheTermsAddedInOrderFromNegativeZero) {
    Graph empty;
    Evaluator e0 = make_evaluator(empty);
    // No terms leaves the total at its starting -0.0. EXPECT_EQ treats -0 and +0 as equal, so
    // signbit is what tells them apart.
    const double none = e0.forward(empty, {});
    EXPECT_EQ(none, 0.0);
    EXPECT_TRUE(std::signbit(none));

    Graph g;
    const NodeId x = g.add_param_with_transform("x", ParamTransform::identity());
    const NodeId zero = g.add_node(Op::Const{0.0});
    const NodeId one = g.add_node(Op::Const{1.0});
    const NodeId t = g.add_node(Op::NormalLogp{x, zero, one});
    // Listing the same node twice counts it twice.
    g.logp_terms = {t, t};
    Evaluator ev = make_evaluator(g);
    const std::vector<double> at{2.0};
    // A standard normal at x = 2 gives -0.5 log(2 pi) - 2 = -0.9189385332046727 - 2, and two terms
    // give twice that. Exact equality holds because -0 + t + t is summed in order.
    EXPECT_EQ(ev.forward(g, at), 2.0 * (-0.9189385332046727 - 2.0));
    EXPECT_EQ(ev.log_density(), 2.0 * (-0.9189385332046727 - 2.0));

    // A minus-infinity term makes the total minus infinity.
    const NodeId bad = g.add_node(Op::Const{0.0});
    // A NormalLogp whose sigma is the constant 0.
    g.logp_terms.push_back(g.add_node(Op::NormalLogp{x, zero, bad}));
    Evaluator ev2 = make_evaluator(g);
    EXPECT_EQ(ev2.forward(g, at), -kInf);
}

TEST(EvaluatorForward, ElementAccessAndStorage) {
    Graph g;
    // The node comments give the storage kind each node is expected to get, which the storage
    // checks below confirm.
    const NodeId s = g.add_param_with_transform("s", ParamTransform::identity());  // scalar
    const NodeId d = g.add_data("v", {1.0, 2.0, 3.0});                            // data, read in place
    const NodeId v = g.add_node(Op::ScaleVector{s, d});                            // packed
    const NodeId sum = g.add_node(Op::Sum{d});
    Evaluator ev = make_evaluator(g);
    ev.forward(g, std::vector<double>{2.5});
    // A scalar answers vec_elem at any index with its one value, so indices past 0 read 2.5 as
    // well.
    for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(ev.vec_elem(s, i), 2.5);
    EXPECT_EQ(ev.vec_elem(d, 2), 3.0);
    // Element 1 of the scaled vector is 2.5 * 2.0 = 5.0.
    EXPECT_EQ(ev.vec_elem(v, 1), 5.0);
    // The sum of the data {1, 2, 3} is 6.
    EXPECT_EQ(ev.value(sum), 6.0);
    EXPECT_EQ(ev.storage(s).kind, NodeStorage::Kind::Scalar);
    EXPECT_EQ(ev.storage(d).kind, NodeStorage::Kind::Data);
    EXPECT_EQ(ev.storage(v).kind, NodeStorage::Kind::Packed);
    EXPECT_EQ(ev.length(v), 3u);
    EXPECT_EQ(ev.param_node(0), s);
    // Callers never pass a vector of the wrong length; it reads as NaN, not past the end.
    EXPECT_TRUE(std::isnan(ev.forward(g, std::vector<double>{1.0, 2.0})));
}

TEST(EvaluatorForward, PoissonObservationEdgeValues) {
    // -0 counts as 0; below the smallest normal rate the direct form stays finite.
    Graph g;
    // Data predictors, so no parameters are needed and forward takes an empty vector.
    const NodeId eta = g.add_data("eta", {0.3, -800.0});
    const auto slot = g.add_named_obs_data("y", "lik", {-0.0, 2.0});
    g.logp_terms.push_back(g.add_node(Op::ObsLogp{LikelihoodFamily::PoissonLog, eta, std::nullopt, slot}));
    Evaluator ev = make_evaluator(g);
    const double lp = ev.forward(g, {});
    // Each observation contributes y eta - e^eta - log(y!). The first, with y = -0 and eta = 0.3,
    // gives -e^0.3. The second gives 2(-800) - e^-800 - log 2, where e^-800 underflows to 0.
    EXPECT_NEAR(lp, -std::exp(0.3) + (2.0 * -800.0 - std::log(2.0)), 1e-9);
}

// Each bad graph must fail in try_new or try_with_binding with exactly the message shown, rather
// than at evaluation time.
TEST(EvaluatorSetup, ReportsBindingAndShapeErrorsAndMissingDispersion) {
    Graph bad_obs;
    const NodeId eta = bad_obs.add_data("eta", {0.0});
    const auto slot = bad_obs.add_named_obs_data("y", "lik", {2.5});
    // An observed value of 2.5 is no count, and the message gives the likelihood's name and the
    // index of the value.
    bad_obs.add_node(Op::ObsLogp{LikelihoodFamily::PoissonLog, eta, std::nullopt, slot});
    auto e1 = Evaluator::try_new(bad_obs);
    ASSERT_FALSE(e1.has_value());
    EXPECT_EQ(e1.error(), "Poisson-log likelihood 'lik' requires non-negative integers observed values; found 2.5 at index 0");

    Graph vector_term;
    // The data vector is node 0 and has length 2, which a log-density term may not have.
    vector_term.logp_terms.push_back(vector_term.add_data("v", {1.0, 2.0}));
    auto e2 = Evaluator::try_new(vector_term);
    ASSERT_FALSE(e2.has_value());
    EXPECT_EQ(e2.error(), "log-density term node 0 is a vector of length 2; sum it first");

    const struct {
        LikelihoodFamily family;
        const char* message;
    } missing[] = {
        {LikelihoodFamily::Normal, "Normal obs logp requires sigma"},
        {LikelihoodFamily::LogNormal, "LogNormal obs logp requires sigma"},
        {LikelihoodFamily::NegativeBinomialLog, "NegativeBinomial obs logp requires alpha"},
    };
    for (const auto& m : missing) {
        Graph g;
        const NodeId p = g.add_data("eta", {0.0});
        const auto s = g.add_named_obs_data("y", "lik", {1.0});
        // The ObsLogp is not a log-density term, yet its missing dispersion is still reported at
        // set-up.
        g.add_node(Op::ObsLogp{m.family, p, std::nullopt, s});
        auto e = Evaluator::try_new(g);
        ASSERT_FALSE(e.has_value());
        EXPECT_EQ(e.error(), m.message);
    }

    // A binding for another schema is refused by the binding check.
    Graph a;
    a.add_data("x", {1.0});
    Graph other = a;
    // The copy differs from a only in the key of its one data vector, which is enough for the
    // binding made from a to be refused.
    other.schema.vectors[0].key = "z";
    auto e3 = Evaluator::try_with_binding(other, *DataBinding::from_graph(a));
    ASSERT_FALSE(e3.has_value());
    EXPECT_EQ(e3.error(), "binding was created for a different data schema");
}

// ---------------------------------------------------------------- dense products

namespace {

// A dense-product model: the graph, parameter values, the MatVec node, its shape and the row-major
// matrix, kept for reference products.
struct DenseModel {
    Graph g;
    std::vector<double> x;
    NodeId product = 0;
    std::uint64_t rows = 0, cols = 0;
    std::vector<double> m;
};

// y ~ Normal(M beta + intercept, 1) with beta either raw or exp-transformed.
DenseModel dense_model(std::uint64_t rows, std::uint64_t cols, ParamTransform t) {
    // Matrix entries are sin(0.37k + 0.1) / 3 in row-major order, and y_i = cos(0.11i). Nothing is
    // random, so the one-thread and four-thread runs see identical inputs.
    DenseModel d;
    d.rows = rows;
    d.cols = cols;
    d.m.resize(rows * cols);
    for (std::size_t k = 0; k < d.m.size(); ++k) d.m[k] = std::sin(0.37 * static_cast<double>(k) + 0.1) / 3.0;
    const auto start = d.g.add_vector_params_with_transform("beta", cols, t);
    const NodeId intercept = d.g.add_param_with_transform("a", ParamTransform::identity());
    const auto slot = d.g.store_named_matrix("X", d.m, rows, cols);
    d.product = d.g.add_node(Op::MatVec{intercept, slot, ParamSpan{start, cols}});
    std::vector<double> y(rows);
    for (std::size_t i = 0; i < rows; ++i) y[i] = std::cos(0.11 * static_cast<double>(i));
    const auto obs = d.g.add_named_obs_data("y", "lik", y);
    const NodeId sigma = d.g.add_node(Op::Const{1.0});
    d.g.normal_obs_logp(d.product, sigma, obs);
    // x holds the cols coefficients first and the intercept at x[cols], in the order the two were
    // added to the graph.
    d.x.resize(cols + 1);
    for (std::size_t j = 0; j < cols; ++j) d.x[j] = 0.05 * std::cos(static_cast<double>(j));
    d.x[cols] = 0.2;
    return d;
}

struct Snapshot {
    double logp;
    std::vector<double> gradient;
    std::vector<double> product;
};

// Builds and runs the evaluator inside an arena of the given size, so its parallel work uses at
// most that many threads.
Snapshot run_in_arena(int threads, const DenseModel& d) {
    Snapshot s{};
    tbb::task_arena arena(threads);
    arena.execute([&] {
        Evaluator ev = make_evaluator(d.g);
        s.logp = ev.forward(d.g, d.x);
        ev.backward(d.g, d.x);
        // The gradient and the product are copied out before the evaluator is destroyed at the end
        // of the lambda.
        s.gradient.assign(ev.gradient().begin(), ev.gradient().end());
        for (std::size_t i = 0; i < d.rows; ++i) s.product.push_back(ev.vec_elem(d.product, i));
    });
    return s;
}

// Compares bit patterns rather than values, so -0 differs from +0 and NaN payloads must match too.
void expect_same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        EXPECT_EQ(std::bit_cast<std::uint64_t>(a[i]), std::bit_cast<std::uint64_t>(b[i])) << "entry " << i;
}

}  // namespace

TEST(EvaluatorMatVec, ParallelProductsGiveTheSameBitsOnOneOrFourThreads) {
    // Tall (by columns, on the calling thread), wide (column blocks on the pool) and
    // exp-transformed coefficients, all above the parallel size of 100,000 elements.
    const struct {
        std::uint64_t rows, cols;
        ParamTransform t;
    } shapes[] = {
        {20000, 7, ParamTransform::identity()},
        {250, 600, ParamTransform::identity()},
        {1000, 130, ParamTransform::exp()},
    };
    for (const auto& sh : shapes) {
        SCOPED_TRACE(sh.rows);
        const DenseModel d = dense_model(sh.rows, sh.cols, sh.t);
        const Snapshot one = run_in_arena(1, d);
        const Snapshot four = run_in_arena(4, d);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(one.logp), std::bit_cast<std::uint64_t>(four.logp));
        expect_same_bits(one.product, four.product);
        expect_same_bits(one.gradient, four.gradient);

        // And both agree with a plain row-by-row product.
        std::vector<double> beta(sh.cols);
        // The reference applies the span's transform itself, so the exp case checks the
        // transformed coefficients.
        for (std::size_t j = 0; j < sh.cols; ++j) beta[j] = sh.t.apply(d.x[j]);
        // Every 97th row is checked against a product that sums in column order from the
        // intercept. The 1e-12 tolerance allows for a different summation order.
        for (std::size_t i = 0; i < sh.rows; i += 97) {
            double s = d.x[sh.cols];
            for (std::size_t j = 0; j < sh.cols; ++j) s += d.m[i * sh.cols + j] * beta[j];
            EXPECT_NEAR(one.product[i], s, 1e-12);
        }
    }
}

TEST(EvaluatorMatVec, EvaluatorsOfOneBindingShareOneColumnCopy) {
    // Chains evaluate one binding; each holding its own copy of a large matrix would
    // multiply the data's memory by the number of chains.
    const DenseModel d = dense_model(300, 4, ParamTransform::identity());
    auto binding = DataBinding::from_graph(d.g);
    ASSERT_TRUE(binding.has_value());
    // A reference into the binding's payload, read after both evaluators are made, to show that
    // their clones reach the same column data.
    const MatrixBinding& m = binding->matrix_payloads().at(0);
    auto first = Evaluator::try_with_binding(d.g, binding->clone());
    auto second = Evaluator::try_with_binding(d.g, binding->clone());
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_TRUE(m.columns->made);  // made by the first evaluator, through its copy of the binding
    const std::vector<double>& copy = m.column_major();
    ASSERT_EQ(copy.size(), 300u * 4u);
    // Column-major index 2 * 300 + 7 (column 2, row 7) must hold row-major entry 7 * 4 + 2.
    EXPECT_EQ(copy[2 * 300 + 7], d.m[7 * 4 + 2]);
    // Both evaluators, each built from a clone of the binding, give the same bits.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(first->forward(d.g, d.x)),
              std::bit_cast<std::uint64_t>(second->forward(d.g, d.x)));
}

TEST(EvaluatorMatVec, IdentitySpansReadParametersDirectlyAndLeaveScratchAlone) {
    // With the identity transform the first three scratch entries stay 0. With exp they hold
    // e^x_j, which is never 0 for these x_j = 0.05 cos(j).
    for (const bool identity : {true, false}) {
        const DenseModel d = dense_model(6, 3, identity ? ParamTransform::identity() : ParamTransform::exp());
        Evaluator ev = make_evaluator(d.g);
        ev.forward(d.g, d.x);
        ev.backward(d.g, d.x);
        const auto scratch = ev.scratch();
        for (std::size_t j = 0; j < 3; ++j) {
            if (identity) EXPECT_EQ(scratch[j], 0.0);
            else EXPECT_NE(scratch[j], 0.0);
        }
    }
}

// ---------------------------------------------------------------- allocation-free passes

// One graph touching the hot kinds: a linear predictor with a logistic likelihood, a
// varying intercept through a gather, a large parallel dense product with a normal
// likelihood, elementwise maths, span priors and fused predictors.
Graph hot_path_graph() {
    // With n = 300, indices i % 7 map rows onto the seven z entries, and yb is 1 on every third
    // row.
    Graph g;
    const std::size_t n = 300;
    std::vector<double> c0(n), c1(n), idx(n), yb(n), yn(n);
    for (std::size_t i = 0; i < n; ++i) {
        c0[i] = std::sin(0.1 * static_cast<double>(i));
        c1[i] = std::cos(0.3 * static_cast<double>(i));
        idx[i] = static_cast<double>(i % 7);
        yb[i] = static_cast<double>(i % 3 == 0);
        yn[i] = 0.5 * c0[i];
    }
    const NodeId b0 = g.add_param_with_transform("b0", ParamTransform::identity());
    const NodeId b1 = g.add_param_with_transform("b1", ParamTransform::identity());
    const NodeId sigma = g.add_param_with_transform("sigma", ParamTransform::exp());
    // sigma is stored under the exp transform and then passed through an Exp node; sigma_v is the
    // scale used by the gathered effect and by both normal likelihoods.
    const NodeId sigma_v = g.add_node(Op::Exp{sigma});
    const auto z = g.add_vector_params_with_transform("z", 7, ParamTransform::identity());
    g.vector_normal_logp(z, 7, 0.0, 1.0);
    const auto s0 = g.store_named_data_vec("c0", c0);
    const auto s1 = g.store_named_data_vec("c1", c1);
    const NodeId gi = g.add_data("g", idx);
    const NodeId gathered = g.add_node(Op::Gather{ParamSpan{z, 7}, gi});
    const NodeId scaled = g.add_node(Op::ScaleVector{sigma_v, gathered});
    const NodeId lp = g.add_node(Op::LinearPredictor{b0, {b1}, {s0}});
    const NodeId eta = g.add_node(Op::Elementwise{ElementwiseOp::Add, lp, scaled});
    const auto ob = g.add_named_obs_data("yb", "bern", yb);
    g.logp_terms.push_back(g.add_node(Op::ObsLogp{LikelihoodFamily::BernoulliLogit, eta, std::nullopt, ob}));
    const NodeId t = g.add_node(Op::Elementwise{ElementwiseOp::Tanh, b1, std::nullopt});
    // A Tanh of b1 serves as the intercept of a second linear predictor, and its sum is a
    // log-density term.
    g.logp_terms.push_back(g.add_node(Op::Sum{g.add_node(Op::LinearPredictor{t, {b0}, {s1}})}));
    // A dense product of 300 x 400 = 120,000 elements runs on the pool.
    const std::size_t cols = 400;
    std::vector<double> m(n * cols);
    for (std::size_t k = 0; k < m.size(); ++k) m[k] = std::sin(0.01 * static_cast<double>(k));
    const auto w = g.add_vector_params_with_transform("w", cols, ParamTransform::identity());
    const auto ms = g.store_named_matrix("M", m, n, cols);
    const NodeId mv = g.add_node(Op::MatVec{std::nullopt, ms, ParamSpan{w, cols}});
    const auto on = g.add_named_obs_data("yn", "norm", yn);
    g.normal_obs_logp(mv, sigma_v, on);
    // Linear predictors read by their observation term alone run fused with it.
    const NodeId fused_normal = g.add_node(Op::LinearPredictor{b1, {b0, sigma_v}, {s0, s1}});
    g.normal_obs_logp(fused_normal, sigma_v, g.add_named_obs_data("yf", "fused_norm", yn));
    // No intercept, so the fused logistic path is covered without one.
    const NodeId fused_logit = g.add_node(Op::LinearPredictor{std::nullopt, {b1}, {s1}});
    g.logp_terms.push_back(g.add_node(Op::ObsLogp{LikelihoodFamily::BernoulliLogit, fused_logit, std::nullopt,
                                                  g.add_named_obs_data("yg", "fused_bern", yb)}));

    return g;
}

// Short hierarchical means, which run as fused chains: one ending in a Normal term on
// data divided by known scales, one in a sum of squares.
Graph hierarchical_chain_graph() {
    // Rows fall into three groups (i % 3), the scales run from 1.0 to 1.7, and y runs from 0 to
    // 2.1 in steps of 0.3.
    Graph g;
    std::vector<double> rows(8), d(8), y(8);
    for (std::size_t i = 0; i < 8; ++i) {
        rows[i] = static_cast<double>(i % 3);
        d[i] = 1.0 + 0.1 * static_cast<double>(i);
        y[i] = 0.3 * static_cast<double>(i);
    }
    const NodeId mu = g.add_param_with_transform("mu", ParamTransform::identity());
    const NodeId tau = g.add_node(Op::Exp{g.add_param_with_transform("tau", ParamTransform::exp())});
    const auto z = g.add_vector_params_with_transform("z", 3, ParamTransform::identity());
    g.vector_normal_logp(z, 3, 0.0, 1.0);
    const NodeId group = g.add_data("group", rows);
    const NodeId scales = g.add_data("d", d);
    const NodeId ys = g.add_data("y", y);
    // Each call builds a new gather, multiply and add, so the two chains below do not share nodes.
    const auto mean = [&] {
        const NodeId gathered = g.add_node(Op::Gather{ParamSpan{z, 3}, group});
        const NodeId scaled = g.add_node(Op::Elementwise{ElementwiseOp::Mul, tau, gathered});
        return g.add_node(Op::Elementwise{ElementwiseOp::Add, mu, scaled});
    };
    // The mean divided elementwise by the known scales, modelled as Normal with sigma 1 against y.
    const NodeId q = g.add_node(Op::Elementwise{ElementwiseOp::Div, mean(), scales});
    g.normal_obs_logp(q, g.add_node(Op::Const{1.0}), g.add_named_obs_data("y_scaled", "lik", y));
    const NodeId r = g.add_node(Op::Elementwise{ElementwiseOp::Sub, ys, mean()});
    // The squared residual of a second mean against y, summed into a log-density term.
    const NodeId sq = g.add_node(Op::Elementwise{ElementwiseOp::Pow, r, g.add_node(Op::Const{2.0})});
    g.logp_terms.push_back(g.add_node(Op::Sum{sq}));
    return g;
}

// Repeated forward and backward passes on g allocate nothing.
void expect_allocation_free_passes(const Graph& g) {
    // On a one-thread arena every block of the parallel product runs on this thread,
    // so the count covers all of the evaluator's work; on the default pool the
    // calling thread's share is counted.
    for (const int threads : {1, 0}) {
        SCOPED_TRACE(threads);
        auto run = [&] {
            // Making the evaluator and the first forward and backward pass happen before the
            // counter is read, so only the repeated passes are counted.
            Evaluator ev = make_evaluator(g);
            std::vector<double> x(g.n_params, 0.01);
            ev.forward(g, x);
            ev.backward(g, x);
            const long before = vornak_test::t_allocations;
            for (int rep = 0; rep < 5; ++rep) {
                // Changing x[0] on each repetition makes the passes recompute rather than see an
                // unchanged input.
                x[0] = 0.1 * rep;
                ev.forward(g, x);
                ev.backward(g, x);
            }
            const long during = vornak_test::t_allocations - before;
            EXPECT_EQ(during, 0);
            EXPECT_TRUE(std::isfinite(ev.log_density()));
        };
        // Zero threads means no arena, so the default pool runs the parallel product.
        if (threads > 0) tbb::task_arena(threads).execute(run);
        else run();
    }
}

TEST(EvaluatorAllocation, ForwardAndBackwardAllocateNothing) {
    expect_allocation_free_passes(hot_path_graph());
    expect_allocation_free_passes(hierarchical_chain_graph());
}

// Counts up k until set-up succeeds with no injected failure, so each allocation set-up makes is
// failed once, in both construction paths.
TEST(EvaluatorAllocation, SetUpAllocationFailureIsAnErrorNamingWhatWasBuilt) {
    // The k-th request of set-up fails, for every k until set-up needs fewer: each
    // failure must come back as an error naming what was being built. With the
    // binding made first, every request is the evaluator's own.
    const Graph g = hot_path_graph();
    std::set<std::string> messages;
    for (const bool bind_first : {false, true}) {
        for (long k = 0;; ++k) {
            // The binding is made before t_fail_after is set, so its own allocations never fail.
            // When bind_first is false it goes unused, and try_new builds its own binding under
            // the injected failure.
            auto binding = DataBinding::from_graph(g);
            ASSERT_TRUE(binding.has_value());
            vornak_test::t_fail_after = k;
            auto ev = bind_first ? Evaluator::try_with_binding(g, std::move(*binding)) : Evaluator::try_new(g);
            // A negative counter after the call means the injected failure fired; otherwise set-up
            // needed fewer than k + 1 allocations and the loop ends.
            const bool failed = vornak_test::t_fail_after < 0;
            // Disables injection before any assertion or string work can allocate.
            vornak_test::t_fail_after = -1;
            if (!failed) {
                EXPECT_TRUE(ev.has_value()) << ev.error();
                break;
            }
            // A request with a fallback (the scratch buffer of a stable sort) may fail
            // and leave set-up whole.
            if (ev) continue;
            EXPECT_NE(ev.error().find(" could not allocate "), std::string::npos) << k << ": " << ev.error();
            messages.insert(ev.error());
        }
    }
    // Across all runs, each of the four set-up stages must have produced at least one error naming
    // it.
    for (const char* stage : {"binding", "the value and adjoint buffers", "the instruction plan",
                              "the observation caches and work buffers"})
        EXPECT_TRUE(std::ranges::any_of(messages, [&](const std::string& m) { return m.find(stage) != m.npos; }))
            << stage;
}

// ---------------------------------------------------------------- two-lane kernels

namespace {

// |got - ref| in units of the ulp of ref rounded to double.
double ulps_from(double got, long double ref) {
    // The ulp is measured upward from |r|, and the difference is taken in long double against the
    // unrounded reference. At r = 1, for example, one ulp is 2^-52.
    const double r = static_cast<double>(ref);
    if (got == r) return 0.0;
    const double ulp = std::nextafter(std::fabs(r), kInf) - std::fabs(r);
    return static_cast<double>(std::fabs(static_cast<long double>(got) - ref) / ulp);
}

// Puts x in both lanes and reads lane 0; lane 1 is checked separately in
// LanesDoNotInfluenceEachOther.
double lane_exp(double x) { return simd::exp(simd::splat(x))[0]; }
double lane_log1p(double t) { return simd::log1p_unit(simd::splat(t))[0]; }

}  // namespace

TEST(SimdMath, ExpStaysWithinOneUlpOfLongDouble) {
    // A dense sweep over the whole finite range (subnormal results included) and a
    // finer one around the reduction interval.
    double worst = 0.0, at = 0.0;
    auto check = [&](double x) {
        const double e = ulps_from(lane_exp(x), expl(static_cast<long double>(x)));
        if (e > worst) worst = e, at = x;
    };
    // A step of 0.00731 gives about 199,000 points, from below the subnormal cut-off up to the
    // overflow edge.
    for (double x = -745.5; x <= 709.75; x += 0.00731) check(x);
    // Fixed seed, so the million points near zero are the same on every run.
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> near(-0.7, 0.7);
    for (int i = 0; i < 1000000; ++i) check(near(rng));
    EXPECT_LT(worst, 1.0) << "at " << at;

    const struct {
        double x, expected;
    } exact[] = {{0.0, 1.0}, {-0.0, 1.0}, {-kInf, 0.0}, {kInf, kInf}, {-745.2, 0.0}, {709.79, kInf},
                 {1e-300, 1.0}, {-745.0, 4.9406564584124654e-324}, {0.6931471805599453, 2.0}};
    for (const auto& c : exact) EXPECT_EQ(lane_exp(c.x), c.expected) << c.x;
    EXPECT_TRUE(std::isnan(lane_exp(std::numeric_limits<double>::quiet_NaN())));
    // The short form without clamps and with one scaling gives the same bits on its range.
    for (double x = simd::kExpNormalLow; x <= simd::kExpNormalHigh; x += 0.0137)
        EXPECT_EQ(simd::exp_normal_range(simd::splat(x))[0], lane_exp(x)) << x;
    // The 0.0137 sweep may step past the upper bound, so both endpoints are checked directly.
    EXPECT_EQ(simd::exp_normal_range(simd::splat(simd::kExpNormalLow))[0], lane_exp(simd::kExpNormalLow));
    EXPECT_EQ(simd::exp_normal_range(simd::splat(simd::kExpNormalHigh))[0], lane_exp(simd::kExpNormalHigh));
}

TEST(SimdMath, Log1pOfUnitIntervalStaysWithinOneUlpOfLongDouble) {
    double worst = 0.0, at = 0.0;
    auto check = [&](double t) {
        const double e = ulps_from(lane_log1p(t), log1pl(static_cast<long double>(t)));
        if (e > worst) worst = e, at = t;
    };
    // 2^20 + 1 evenly spaced points cover [0, 1].
    for (double t = 0.0; t <= 1.0; t += 1.0 / 1048576.0) check(t);
    // e^-|eta| for the predictors of a logistic term: tiny arguments down to subnormals.
    for (double a = 0.0; a < 745.0; a += 0.0013) check(std::exp(-a));
    // Both sides of the switch to the reduced argument at 1/2.
    double t = 0.5;
    // Starts 1000 ulps below 1/2 and walks 2000 ulps upward, crossing the switch point.
    for (int i = 0; i < 1000; ++i) t = std::nextafter(t, 0.0);
    for (int i = 0; i < 2000; ++i, t = std::nextafter(t, 1.0)) check(t);
    EXPECT_LT(worst, 1.0) << "at " << at;

    // log1p(+0) must be +0, not -0.
    EXPECT_EQ(lane_log1p(0.0), 0.0);
    EXPECT_FALSE(std::signbit(lane_log1p(0.0)));
    EXPECT_EQ(lane_log1p(1.0), 0.6931471805599453);
    // Tiny arguments must come back unchanged, down to the smallest subnormal.
    EXPECT_EQ(lane_log1p(1e-300), 1e-300);
    EXPECT_EQ(lane_log1p(4.9406564584124654e-324), 4.9406564584124654e-324);
    EXPECT_TRUE(std::isnan(lane_log1p(std::numeric_limits<double>::quiet_NaN())));
}

TEST(SimdMath, LanesDoNotInfluenceEachOther) {
    const double xs[] = {-800.0, -1.5, -0.0, 0.3, 2.0, 700.0, kInf, std::numeric_limits<double>::quiet_NaN()};
    for (const double a : xs)
        for (const double b : xs) {
            // Every pair of the listed values, including inf and NaN, in two lanes; each lane's
            // bits must equal its single-lane result.
            const simd::f64x2 e = simd::exp(simd::f64x2{a, b});
            EXPECT_EQ(std::bit_cast<std::uint64_t>(e[0]), std::bit_cast<std::uint64_t>(lane_exp(a)));
            EXPECT_EQ(std::bit_cast<std::uint64_t>(e[1]), std::bit_cast<std::uint64_t>(lane_exp(b)));
        }
}

// ---------------------------------------------------------------- observation kernels

namespace {

// The BernoulliLogit term and slope of one observation, form by form: y = 1
// gives -sp(-eta) and lg(-eta), y = 0 gives -sp(eta) and -lg(eta), any other y gives
// y eta - sp(eta) and y - lg(eta), with t = e^-|eta| and log1p(t) from the same
// kernels the evaluator uses.
std::pair<double, double> bernoulli_reference(double eta, double y) {
    const double t = lane_exp(-std::fabs(eta));
    const double l1p = lane_log1p(t);
    // Softplus as max(eta, 0) + log1p(e^-|eta|), which avoids overflow for large |eta|.
    const double sp_pos = eta > 0.0 ? eta + l1p : l1p;   // sp(eta)
    const double sp_neg = eta < 0.0 ? l1p - eta : l1p;   // sp(-eta)
    // The logistic as 1 / (1 + t) for non-negative eta and t / (1 + t) otherwise, so neither form
    // divides by an overflowed exponential.
    const double lg_pos = (eta >= 0.0 ? 1.0 : t) / (t + 1.0);  // lg(eta)
    const double lg_neg = (eta <= 0.0 ? 1.0 : t) / (t + 1.0);  // lg(-eta)
    if (y == 1.0) return {-sp_neg, lg_neg};
    if (y == 0.0) return {-sp_pos, -lg_pos};
    return {y * eta - sp_pos, y - lg_pos};
}

// lane_sum's order: element i into partial i mod 8, partials combined pairwise.
double lane_order_sum(const std::vector<double>& v) {
    // The partials start at -0 so that an empty vector sums to -0, like the evaluator's total.
    // With ten values, p[0] gets v0 + v8 and p[1] gets v1 + v9.
    double p[8] = {-0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0};
    for (std::size_t i = 0; i < v.size(); ++i) p[i % 8] += v[i];
    return ((p[0] + p[1]) + (p[2] + p[3])) + ((p[4] + p[5]) + (p[6] + p[7]));
}

}  // namespace

TEST(EvaluatorObservations, BernoulliLogitTermsAndSlopesFollowTheFormPerValueBitForBit) {
    // The evaluator flips the sign of eta for y = 1 instead of selecting a form per
    // observation; that must give the bits of the form for each value. The predictor is a gather
    // of raw parameters, so each gradient entry is one slope.
    const std::vector<double> etas = {0.0,  -0.0,   1e-300, -1e-300, 0.3,    -0.3, 1.0,    -1.0, 17.5, -17.5,
                                      36.9, -36.9,  40.0,   -40.0,   709.0,  -709.0, 745.5, -745.5, 800.0, -800.0,
                                      kInf, -kInf,  2.5,    -2.5,    0.125};
    {
        Graph g;
        // Each eta appears twice, at even positions with y = 0 and at odd positions with y = 1,
        // giving 50 parameters.
        const std::size_t n = 2 * etas.size();
        const auto s = g.add_vector_params_with_transform("eta", n, ParamTransform::identity());
        std::vector<double> x, y, idx;
        for (std::size_t i = 0; i < n; ++i) {
            x.push_back(etas[i / 2]);
            y.push_back(i % 2 ? 1.0 : 0.0);
            idx.push_back(static_cast<double>(i));
        }
        // Index 7 is odd, so one y = 1 is replaced by -0, which must take the y = 0 form.
        y[7] = -0.0;  // counts as 0
        const NodeId pred = g.add_node(Op::Gather{ParamSpan{s, n}, g.add_data("idx", idx)});
        g.logp_terms.push_back(g.add_node(Op::ObsLogp{LikelihoodFamily::BernoulliLogit, pred, std::nullopt,
                                                      g.add_named_obs_data("y", "lik", y)}));
        Evaluator ev = make_evaluator(g);
        const double lp = ev.forward(g, x);
        ev.backward(g, x);
        std::vector<double> terms;
        for (std::size_t i = 0; i < n; ++i) {
            const auto [term, slope] = bernoulli_reference(x[i], y[i]);
            terms.push_back(term);
            // The expected slope is added to +0, so a negative-zero slope is expected as +0 in the
            // gradient.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(ev.gradient()[i]), std::bit_cast<std::uint64_t>(0.0 + slope))
                << "eta " << x[i] << ", y " << y[i];
        }
        // The total must equal the reference terms summed in lane order.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(lp), std::bit_cast<std::uint64_t>(lane_order_sum(terms)));
    }
}

namespace {

// y ~ family(a + b . columns) with standard normal priors: the predictor is read by
// the observation term alone (fused), or also by a node that is no log-density term
// (not fused; that node changes neither the density nor the gradient). The same
// regression is written with data columns, as a dense product with its intercept, or
// as a dense product shifted by the intercept (the compiler's mu + X beta); the
// coefficients are one vector parameter in the two dense forms, with the same
// parameter order and priors.
enum class Form { Columns, Matrix, ShiftedMatrix };

// The two nodes differ only in the ShiftedMatrix form, where the term reads the shift of the
// product.
struct RegressionGraph {
    Graph g;
    NodeId predictor = 0;  // what the term reads
    NodeId product = 0;    // the linear predictor or the dense product
    NodeId term = 0;
};

RegressionGraph regression_graph(LikelihoodFamily family, std::size_t n, std::size_t k, bool second_reader,
                                 bool counted, Form form = Form::Columns) {
    // Seeded from n and k alone, so two builds with the same n and k draw the same columns and
    // observations whatever the other flags are.
    std::mt19937_64 rng(11 * n + k);
    std::normal_distribution<double> normal;
    RegressionGraph r;
    Graph& g = r.g;
    const NodeId zero = g.add_node(Op::Const{0.0});
    const NodeId one = g.add_node(Op::Const{1.0});
    auto prior = [&](NodeId p) {
        g.logp_terms.push_back(g.add_node(Op::NormalLogp{p, zero, one}));
        return p;
    };
    // Parameters come in the order a, then the coefficients, then the dispersion last when the
    // family has one. The tests rely on this when they set x.back().
    const NodeId a = prior(g.add_param_with_transform("a", ParamTransform::identity()));
    std::vector<NodeId> coefs;
    std::vector<std::uint64_t> cols;
    std::vector<double> matrix(n * k);
    std::uint64_t span = 0;
    if (form != Form::Columns) {
        span = g.add_vector_params_with_transform("b", k, ParamTransform::identity());
        // Param nodes over the span entries give each dense coefficient the same standard normal
        // prior as in the column form.
        for (std::size_t j = 0; j < k; ++j) prior(g.add_node(Op::Param{span + j}));
    }
    for (std::size_t j = 0; j < k; ++j) {
        std::vector<double> c(n);
        for (double& v : c) v = normal(rng);
        // The matrix is filled row-major for every form, so the normal draws run in the same order
        // whichever form is built.
        for (std::size_t i = 0; i < n; ++i) matrix[i * k + j] = c[i];
        if (form == Form::Columns) {
            coefs.push_back(prior(g.add_param_with_transform("b" + std::to_string(j), ParamTransform::identity())));
            cols.push_back(g.store_named_data_vec("x" + std::to_string(j), c));
        }
    }
    switch (form) {
        case Form::Columns: r.product = r.predictor = g.add_node(Op::LinearPredictor{a, coefs, cols}); break;
        case Form::Matrix:
            r.product = r.predictor =
                g.add_node(Op::MatVec{a, g.store_named_matrix("X", matrix, n, k), ParamSpan{span, k}});
            break;
        case Form::ShiftedMatrix:
            r.product = g.add_node(Op::MatVec{std::nullopt, g.store_named_matrix("X", matrix, n, k), ParamSpan{span, k}});
            r.predictor = g.add_node(Op::ShiftVector{a, r.product});
            break;
    }
    std::vector<double> y(n);
    for (std::size_t i = 0; i < n; ++i) {
        // u is drawn for every row, so the number of draws per row does not depend on how the
        // family uses it.
        const double u = std::fabs(normal(rng));
        switch (family) {
            case LikelihoodFamily::BernoulliLogit: y[i] = static_cast<double>(i % 3 == 0); break;
            case LikelihoodFamily::PoissonLog:
            case LikelihoodFamily::NegativeBinomialLog: y[i] = std::floor(3.0 * u); break;
            case LikelihoodFamily::ExponentialLog:
            case LikelihoodFamily::LogNormal: y[i] = 0.05 + u; break;
            default: y[i] = normal(rng);
        }
    }
    std::optional<NodeId> dispersion;
    if (family_needs_dispersion(family))
        dispersion = g.add_node(Op::Exp{g.add_param_with_transform("s", ParamTransform::exp())});
    r.term = g.add_node(Op::ObsLogp{family, r.predictor, dispersion, g.add_named_obs_data("y", "lik", y)});
    // When not counted, the term exists in the graph but is no log-density term.
    if (counted) g.logp_terms.push_back(r.term);
    // A Sum that is no term gives the predictor a second reader, which keeps it from being fused
    // with the observation term.
    if (second_reader) g.add_node(Op::Sum{r.predictor});
    return r;
}

}  // namespace

TEST(EvaluatorObservations, FusedPredictorsGiveTheSameBitsAsSeparateOnes) {
    using F = LikelihoodFamily;
    // 3 forms x 5 families x 3 sizes x 3 widths x counted or not makes 270 graph pairs, each
    // evaluated at 4 points.
    for (const Form form : {Form::Columns, Form::Matrix, Form::ShiftedMatrix}) {
    for (const F family : {F::Normal, F::LogNormal, F::BernoulliLogit, F::PoissonLog, F::ExponentialLog}) {
        for (const std::size_t n : {1u, 13u, 700u}) {
            for (const std::size_t k : {1u, 3u, 10u}) {
                // An observation term that is no log-density term is skipped by the
                // backward pass; the fused predictor's adjoints must still read zero.
                for (const bool counted : {true, false}) {
                    SCOPED_TRACE(std::string(family_name(family)) + " n=" + std::to_string(n) +
                                 " k=" + std::to_string(k) + (counted ? "" : " uncounted") + " form " +
                                 std::to_string(static_cast<int>(form)));
                    const RegressionGraph fused = regression_graph(family, n, k, false, counted, form);
                    const RegressionGraph apart = regression_graph(family, n, k, true, counted, form);
                    Evaluator ef = make_evaluator(fused.g);
                    Evaluator ea = make_evaluator(apart.g);
                    std::mt19937_64 rng(n + k);
                    std::normal_distribution<double> normal;
                    for (int point = 0; point < 4; ++point) {
                        std::vector<double> x(fused.g.n_params);
                        for (double& v : x) v = 0.4 * normal(rng);
                        // A dispersion of e^-800 = 0 is no valid scale: -inf, no gradient through the term.
                        if (point == 3 && family_needs_dispersion(family)) x.back() = -800.0;
                        const double lf = ef.forward(fused.g, x);
                        const double la = ea.forward(apart.g, x);
                        EXPECT_EQ(std::bit_cast<std::uint64_t>(lf), std::bit_cast<std::uint64_t>(la));
                        ef.backward(fused.g, x);
                        ea.backward(apart.g, x);
                        // The gradients must match bit for bit, not merely closely.
                        expect_same_bits({ef.gradient().begin(), ef.gradient().end()},
                                         {ea.gradient().begin(), ea.gradient().end()});
                        for (std::size_t i = 0; i < n; ++i) {
                            // The predictor and product values stored by the fused graph must
                            // match those of the separate one element by element.
                            for (const NodeId node : {fused.predictor, fused.product})
                                EXPECT_EQ(std::bit_cast<std::uint64_t>(ef.vec_elem(node, i)),
                                          std::bit_cast<std::uint64_t>(ea.vec_elem(node, i)));
                            // The product's adjoints are read from the packed buffer at its
                            // storage offset and must match between the two graphs.
                            const std::size_t at = ef.storage(fused.product).index + i;
                            EXPECT_EQ(std::bit_cast<std::uint64_t>(ef.packed_adjoints()[at]),
                                      std::bit_cast<std::uint64_t>(ea.packed_adjoints()[at]));
                        }
                    }
                }
            }
        }
    }
    }
}

// A dense product with fewer than 512 columns, however long, computes what the
// column form of the same regression computes, bit for bit: each row adds its terms
// in column order after the intercept, and the coefficients' gradient sums run in
// lane order. The negative binomial term reads its predictor from memory (no
// fusion), the others fuse. 12,000 x 9 is past the size at which wide products go
// to the pool.
TEST(EvaluatorObservations, DenseProductsGiveTheColumnFormsBits) {
    using F = LikelihoodFamily;
    // Every width is under 512 columns. 12,000 x 9 = 108,000 elements, which is past the parallel
    // threshold.
    const std::pair<std::size_t, std::size_t> shapes[] = {{5, 1},   {5, 5},   {5, 9},   {5, 17},
                                                          {700, 1}, {700, 5}, {700, 9}, {700, 17}, {12000, 9}};
    for (const F family : {F::Normal, F::BernoulliLogit, F::PoissonLog, F::NegativeBinomialLog}) {
        for (const auto& [n, k] : shapes) {
            {
                SCOPED_TRACE(std::string(family_name(family)) + " n=" + std::to_string(n) + " k=" + std::to_string(k));
                // Neither graph has a second reader, so any difference comes from the column form
                // against the dense form alone.
                const RegressionGraph columns = regression_graph(family, n, k, false, true, Form::Columns);
                const RegressionGraph matrix = regression_graph(family, n, k, false, true, Form::Matrix);
                Evaluator ec = make_evaluator(columns.g);
                Evaluator em = make_evaluator(matrix.g);
                std::mt19937_64 rng(3 * n + k);
                std::normal_distribution<double> normal;
                for (int point = 0; point < 3; ++point) {
                    std::vector<double> x(columns.g.n_params);
                    for (double& v : x) v = 0.4 * normal(rng);
                    // Both graphs have the same parameter order and priors, so one x serves for
                    // both and the totals must match in every bit.
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(ec.forward(columns.g, x)),
                              std::bit_cast<std::uint64_t>(em.forward(matrix.g, x)));
                    ec.backward(columns.g, x);
                    em.backward(matrix.g, x);
                    expect_same_bits({ec.gradient().begin(), ec.gradient().end()},
                                     {em.gradient().begin(), em.gradient().end()});
                    // The predictor values must match in every element, along with the gradient.
                    for (std::size_t i = 0; i < n; ++i)
                        EXPECT_EQ(std::bit_cast<std::uint64_t>(ec.vec_elem(columns.predictor, i)),
                                  std::bit_cast<std::uint64_t>(em.vec_elem(matrix.predictor, i)));
                }
            }
        }
    }
}
