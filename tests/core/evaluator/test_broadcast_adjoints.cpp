// The backward rule of an elementwise node with a scalar broadcast against a vector
// (and with two vectors) against the element-by-element rule it replaces: the
// vector's adjoints bit for bit, the scalar's adjoint as the same partials summed in
// lane order, on inputs whose partials are infinite or NaN where an element's
// adjoint is zero. Also the masked adjoints (an operand reaching no parameter)
// against the full pair, and whole graphs where the skipped work must not change the
// gradient.
#include <gtest/gtest.h>

#include <bit>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "evaluator/evaluator.hpp"
#include "evaluator/rules.hpp"
#include "graph/graph.hpp"

using namespace vornak;
using namespace vornak::autodiff::detail;

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNotANumber = std::numeric_limits<double>::quiet_NaN();

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Element adjoints with zeros, vector values with zeros, infinities and NaN: every
// partial a zero adjoint must keep out of the sums appears at some element.
// NaN and infinite adjoints, and products of adjoint and value that overflow and
// underflow (a square's adjoint rescues them), come last.
const std::vector<double> kAdjoints{1.0, 0.0, -2.5, 0.0, 3.0,         1e-300,     0.0,       7.0,
                                    -0.0, 0.5, 2.0,  0.0, 1e300, kNotANumber, -kInfinity, 1e-300};
const std::vector<double> kValues{0.5,  kInfinity, -1.5,  kNotANumber, 2.0, -kInfinity, 0.0,    3.0,
                                  kNotANumber, -0.0, 1e-200, 1e200, 4.0, -3.0,      1e300,     1e-200};
const std::vector<double> kScalars{1.5, 2.0, 0.0, -2.0, kInfinity, -kInfinity, kNotANumber, 1e-200, 1e200};

// Equal bits, or both NaN: which NaN an operation returns when its operands hold
// two of them depends on the operand order the compiler picks, and whether a NaN
// times the constant -1 keeps its sign on whether the product becomes a negation.
bool same(double a, double b) { return bits(a) == bits(b) || (std::isnan(a) && std::isnan(b)); }

// The element-by-element rule: zero adjoints skipped, each operand's partial added
// where it lands; for the scalar the partials are returned in element order.
template <ElementwiseOp F>
void reference(bool scalar_is_a, double s, std::vector<double>& vector_adjoints, std::vector<double>& scalar_partials) {
    for (std::size_t i = 0; i < kAdjoints.size(); ++i) {
        const double g = kAdjoints[i];
        if (g == 0.0) {
            scalar_partials.push_back(-0.0);
            continue;
        }
        const auto [da, db] = scalar_is_a ? ew_adjoints<F>(g, s, kValues[i]) : ew_adjoints<F>(g, kValues[i], s);
        vector_adjoints[i] += scalar_is_a ? db : da;
        scalar_partials.push_back(scalar_is_a ? da : db);
    }
}

// The partials summed into eight interleaved lanes, combined pairwise.
double lane_order_sum(const std::vector<double>& t) {
    double p[8] = {-0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0};
    for (std::size_t i = 0; i < t.size(); ++i) p[i % 8] += t[i];
    return ((p[0] + p[1]) + (p[2] + p[3])) + ((p[4] + p[5]) + (p[6] + p[7]));
}

template <ElementwiseOp F>
void check_function(const std::string& name) {
    const std::size_t n = kAdjoints.size();
    for (const bool scalar_is_a : {true, false}) {
        for (const double s : kScalars) {
            SCOPED_TRACE(name + (scalar_is_a ? " scalar a = " : " scalar b = ") + std::to_string(s));
            std::vector<double> want_vector(n, 0.25);
            std::vector<double> partials;
            reference<F>(scalar_is_a, s, want_vector, partials);
            const double want_scalar = 0.75 + lane_order_sum(partials);

            std::vector<double> got_vector(n, 0.25);
            double got_scalar = 0.75;
            if (scalar_is_a)
                map_backward<F>(n, kAdjoints.data(), 1, &s, 0, kValues.data(), 1, &got_scalar, got_vector.data());
            else
                map_backward<F>(n, kAdjoints.data(), 1, kValues.data(), 1, &s, 0, got_vector.data(), &got_scalar);
            EXPECT_TRUE(same(got_scalar, want_scalar)) << got_scalar << " vs " << want_scalar;
            for (std::size_t i = 0; i < n; ++i)
                EXPECT_TRUE(same(got_vector[i], want_vector[i])) << "element " << i;

            // The scalar's adjoint alone, and the vector's alone, give the same bits.
            std::vector<double> only_vector(n, 0.25);
            double only_scalar = 0.75;
            if (scalar_is_a) {
                map_backward<F>(n, kAdjoints.data(), 1, &s, 0, kValues.data(), 1, &only_scalar, nullptr);
                map_backward<F>(n, kAdjoints.data(), 1, &s, 0, kValues.data(), 1, nullptr, only_vector.data());
            } else {
                map_backward<F>(n, kAdjoints.data(), 1, kValues.data(), 1, &s, 0, nullptr, &only_scalar);
                map_backward<F>(n, kAdjoints.data(), 1, kValues.data(), 1, &s, 0, only_vector.data(), nullptr);
            }
            EXPECT_TRUE(same(only_scalar, want_scalar));
            for (std::size_t i = 0; i < n; ++i) EXPECT_TRUE(same(only_vector[i], want_vector[i])) << "element " << i;
        }
    }
}

// Two vector operands: every element's adjoints by the element rule, zero adjoints
// skipped where the partials are infinite or NaN, with either adjoint alone as well.
template <ElementwiseOp F>
void check_vectors(const std::string& name) {
    SCOPED_TRACE(name);
    const std::size_t n = kAdjoints.size();
    // b runs through kValues backwards, so that every kind of value meets every other.
    const std::vector<double> b(kValues.rbegin(), kValues.rend());
    std::vector<double> want_a(n, 0.25), want_b(n, -0.5);
    for (std::size_t i = 0; i < n; ++i) {
        if (kAdjoints[i] == 0.0) continue;
        const auto [da, db] = ew_adjoints<F>(kAdjoints[i], kValues[i], b[i]);
        want_a[i] += da;
        want_b[i] += db;
    }
    std::vector<double> got_a(n, 0.25), got_b(n, -0.5), only_a(n, 0.25), only_b(n, -0.5);
    map_backward<F>(n, kAdjoints.data(), 1, kValues.data(), 1, b.data(), 1, got_a.data(), got_b.data());
    map_backward<F>(n, kAdjoints.data(), 1, kValues.data(), 1, b.data(), 1, only_a.data(), nullptr);
    map_backward<F>(n, kAdjoints.data(), 1, kValues.data(), 1, b.data(), 1, nullptr, only_b.data());
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(bits(got_a[i]), bits(want_a[i])) << "a, element " << i;
        EXPECT_EQ(bits(got_b[i]), bits(want_b[i])) << "b, element " << i;
        EXPECT_EQ(bits(only_a[i]), bits(want_a[i])) << "a alone, element " << i;
        EXPECT_EQ(bits(only_b[i]), bits(want_b[i])) << "b alone, element " << i;
    }
}

// Each binary function with a scalar against a vector and with two vectors.
TEST(BroadcastAdjoints, ScalarAgainstVectorMatchesTheElementRule) {
    using enum ElementwiseOp;
    const auto both = [](auto F, const char* name) {
        check_function<decltype(F)::value>(name);
        check_vectors<decltype(F)::value>(name);
    };
    both(std::integral_constant<ElementwiseOp, Add>{}, "Add");
    both(std::integral_constant<ElementwiseOp, Sub>{}, "Sub");
    both(std::integral_constant<ElementwiseOp, Mul>{}, "Mul");
    both(std::integral_constant<ElementwiseOp, Div>{}, "Div");
    both(std::integral_constant<ElementwiseOp, Pow>{}, "Pow");
}

TEST(BroadcastAdjoints, MaskedPairKeepsTheWantedAdjointsBits) {
    using enum ElementwiseOp;
    // Includes the inputs where division and power rescue their adjoints.
    const double cases[][3] = {{1.0, 2.0, 3.0},       {1e200, 1e-200, 1e100}, {1e300, 1e-300, 2.0},
                               {2.0, 0.0, 2.0},       {1.0, -1.5, 0.5},        {3.0, kInfinity, 2.0},
                               {1.0, kNotANumber, 2.0}, {1e-300, 1e300, 1e-5},  {1.0, 0.5, -1e5}};
    for (const auto& c : cases) {
        const double g = c[0], a = c[1], b = c[2];
        SCOPED_TRACE(std::to_string(g) + " " + std::to_string(a) + " " + std::to_string(b));
        with_elementwise(Div, [&](auto F) {
            const auto full = ew_adjoints<decltype(F)::value>(g, a, b);
            EXPECT_EQ(bits((ew_adjoints<decltype(F)::value, true, false>(g, a, b).first)), bits(full.first));
            EXPECT_EQ(bits((ew_adjoints<decltype(F)::value, false, true>(g, a, b).second)), bits(full.second));
        });
        with_elementwise(Pow, [&](auto F) {
            const auto full = ew_adjoints<decltype(F)::value>(g, a, b);
            EXPECT_EQ(bits((ew_adjoints<decltype(F)::value, true, false>(g, a, b).first)), bits(full.first));
            EXPECT_EQ(bits((ew_adjoints<decltype(F)::value, false, true>(g, a, b).second)), bits(full.second));
        });
    }
}

// A square's a-adjoint skips pow(a, 1): the library must return a itself, powers of
// two, subnormals and the special values included.
TEST(BroadcastAdjoints, SquareAdjointEqualsTheGeneralPowerForm) {
    std::vector<double> as{1.0, -1.0, 0.5, 3.0, -7.25, 1e-300, 5e-324, -2.2250738585072014e-308, 1e300,
                           0.0, -0.0, kInfinity, -kInfinity, 0.1, 134217727.0, 1.0 / 3.0};
    for (int e = -1074; e <= 1023; e += 7) as.push_back(std::ldexp(1.0, e));
    for (const double a : as) {
        SCOPED_TRACE(a);
        EXPECT_EQ(bits(std::pow(a, 1.0)), bits(a));
        for (const double g : {1.0, -0.5, 1e300}) {
            const double general = g * (2.0 * std::pow(a, 1.0));
            const double got = ew_adjoints<ElementwiseOp::Pow, true, false>(g, a, 2.0).first;
            if (std::isfinite(general) && general != 0.0) {
                EXPECT_EQ(bits(got), bits(general));
            }
        }
    }
}

// Runs a graph whose nodes fuse and the same graph kept node by node at every point:
// the log density, the gradient, and every shared node's values and adjoints agree
// in the sense of `same`.
void expect_same_runs(const Graph& fused_graph, const Graph& separate_graph,
                      const std::vector<std::vector<double>>& points) {
    auto fused = Evaluator::try_new(fused_graph);
    auto separate = Evaluator::try_new(separate_graph);
    ASSERT_TRUE(fused.has_value() && separate.has_value());
    for (const auto& x : points) {
        SCOPED_TRACE(std::to_string(x[0]) + " " + std::to_string(x[1]) + " " + std::to_string(x[2]));
        EXPECT_TRUE(same(fused->forward(fused_graph, x), separate->forward(separate_graph, x)));
        fused->backward(fused_graph, x);
        separate->backward(separate_graph, x);
        for (std::size_t j = 0; j < x.size(); ++j)
            EXPECT_TRUE(same(fused->gradient()[j], separate->gradient()[j])) << "gradient " << j;
        for (NodeId node = 0; node < fused_graph.nodes.size(); ++node) {
            for (std::size_t i = 0; i < std::max<std::uint64_t>(fused->length(node), 1); ++i)
                EXPECT_TRUE(same(fused->vec_elem(node, i), separate->vec_elem(node, i))) << "node " << node;
            EXPECT_TRUE(same(fused->adjoints()[node], separate->adjoints()[node])) << "node " << node;
        }
        const auto fp = fused->packed_adjoints();
        const auto sp = separate->packed_adjoints();
        ASSERT_LE(fp.size(), sp.size());
        for (std::size_t i = 0; i < fp.size(); ++i) EXPECT_TRUE(same(fp[i], sp[i])) << "packed " << i;
    }
}

// mu + s * z[group] in each of its nine spellings (s * G, G * s or Op::ScaleVector,
// then Op::ShiftVector, mu + M or M + mu) runs as one fused instruction; the same
// graph with one more reader of the gather runs the three nodes one by one. Values,
// adjoints and gradient agree bit for bit on points with infinite and NaN values,
// and where zero adjoints meet infinite partials (the weights w have zeros).
TEST(BroadcastAdjoints, FusedAffineGatherMatchesTheNodesOneByOne) {
    enum Scale { ScalarFirst, ScalarSecond, ScaleVector };
    enum Shift { Shifted, AddFirst, AddSecond };
    // Rows of the groups in any order (more than eight, whose partials share lanes, and
    // fewer), and one row per group in group order.
    const std::vector<double> shuffled{0.0, 1.0, 2.0, 1.0, 0.0, 2.0, 2.0, 1.0, 0.0, 1.0};
    const std::vector<double> short_shuffled{2.0, 0.0, 1.0, 1.0, 0.0, 2.0};
    const std::vector<double> in_order{0.0, 1.0, 2.0};
    const auto build = [](Scale scale, Shift shift, bool separate, const std::vector<double>& rows) {
        const std::vector<double> weights{1.0, 0.0, -2.0, 0.5, 0.0, 3.0, 0.0, -1.0, 2.0, 0.0};
        Graph g;
        const NodeId mu = g.add_param_with_transform("mu", ParamTransform::identity());
        const NodeId s = g.add_node(Op::Exp{g.add_param_with_transform("s", ParamTransform::identity())});
        const auto z = g.add_vector_params_with_transform("z", 3, ParamTransform::identity());
        const NodeId group = g.add_data("group", rows);
        const NodeId w = g.add_data("w", std::vector<double>(weights.begin(), weights.begin() + rows.size()));
        const NodeId gathered = g.add_node(Op::Gather{ParamSpan{z, 3}, group});
        NodeId m = 0;
        switch (scale) {
            case ScalarFirst: m = g.add_node(Op::Elementwise{ElementwiseOp::Mul, s, gathered}); break;
            case ScalarSecond: m = g.add_node(Op::Elementwise{ElementwiseOp::Mul, gathered, s}); break;
            case ScaleVector: m = g.add_node(Op::ScaleVector{s, gathered}); break;
        }
        NodeId shifted = 0;
        switch (shift) {
            case Shifted: shifted = g.add_node(Op::ShiftVector{mu, m}); break;
            case AddFirst: shifted = g.add_node(Op::Elementwise{ElementwiseOp::Add, mu, m}); break;
            case AddSecond: shifted = g.add_node(Op::Elementwise{ElementwiseOp::Add, m, mu}); break;
        }
        const NodeId weighted = g.add_node(Op::Elementwise{ElementwiseOp::Mul, shifted, w});
        g.logp_terms.push_back(g.add_node(Op::Sum{weighted}));
        g.logp_terms.push_back(g.add_node(Op::Sum{g.add_node(Op::Elementwise{ElementwiseOp::Mul, s, mu})}));
        if (separate) g.add_node(Op::Sum{gathered});  // a second reader keeps the nodes apart
        return g;
    };
    const std::vector<std::vector<double>> points{
        {0.3, -0.2, 0.7, -1.1, 0.4},         {0.0, 0.0, 0.0, 0.0, 0.0},       {1.0, 800.0, 0.5, -0.5, 2.0},
        {-2.0, -800.0, 1.0, 2.0, 3.0},       {kInfinity, 0.1, 1.0, 2.0, 3.0}, {0.5, 0.1, kInfinity, -1.0, 0.0},
        {0.5, 0.1, -kInfinity, kNotANumber, 1.0}, {kNotANumber, 0.2, 1.0, 0.0, -0.0}, {0.1, kNotANumber, 1.0, 2.0, 3.0},
        {1e300, 700.0, 1e300, -1e300, 1e-300}};
    for (const auto* rows : {&shuffled, &short_shuffled, &in_order}) {
        for (const Scale scale : {ScalarFirst, ScalarSecond, ScaleVector}) {
            for (const Shift shift : {Shifted, AddFirst, AddSecond}) {
                SCOPED_TRACE("scale form " + std::to_string(scale) + ", shift form " + std::to_string(shift) + ", " +
                             std::to_string(rows->size()) + " rows");
                const Graph fused_graph = build(scale, shift, false, *rows);
                const Graph separate_graph = build(scale, shift, true, *rows);
                expect_same_runs(fused_graph, separate_graph, points);
            }
        }
    }
}

// The elementwise steps after mu + s * z[group] and the Normal term or Sum that
// ends them run inside the fused instruction. Each step function in both operand
// orders, against data or a constant, one step or three, with each end, agrees bit
// for bit with the same graph run node by node (one more reader of the gather keeps
// them apart): values, adjoints and gradient, at points with infinite and NaN values
// and where zero data make zero adjoints meet infinite partials. The chains that run
// in one pass (a Normal end after at most a quotient by data) also in every
// spelling of the affine part, with rows in order, shuffled, and fewer than eight.
TEST(BroadcastAdjoints, AffineChainMatchesTheNodesOneByOne) {
    using enum ElementwiseOp;
    struct Step {
        ElementwiseOp f;
        bool chain_first;
        bool vector;  // data with one value per row, else a constant
    };
    enum End { Values, SumEnd, NormalConst, NormalParam, NormalInvalid, NormalTwo };
    enum Scale { ScalarFirst, ScalarSecond, ScaleVector };
    enum Shift { Shifted, AddFirst, AddSecond };
    const std::vector<double> shuffled{0.0, 1.0, 2.0, 1.0, 0.0, 2.0, 2.0, 1.0, 0.0, 1.0};
    const std::vector<double> short_shuffled{2.0, 0.0, 1.0, 1.0, 0.0, 2.0};
    const std::vector<double> in_order{0.0, 1.0, 2.0};
    // A long chain (beyond kAffineFusionMax) fuses only when it runs in one pass.
    const std::vector<double> long_shuffled = [] {
        std::vector<double> rows(150);
        for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<double>((7 * i + i / 5) % 3);
        return rows;
    }();
    std::vector<double> all_data{1.5, 0.0, -2.0, 0.5, 4.0, -0.25, 3.0, 0.0, 2.0, -1.0};
    std::vector<double> all_y{1.0, -2.0, 0.5, 3.0, 0.0, 2.5, -1.0, 1e300, -0.5, 7.0};
    for (std::size_t i = 10; i < long_shuffled.size(); ++i) {
        all_data.push_back(all_data[i % 10] * (1.0 + 0.01 * static_cast<double>(i)));
        all_y.push_back(i % 37 == 0 ? 1e300 : std::sin(static_cast<double>(i)));
    }
    const auto build = [&](const std::vector<Step>& steps, End end, Scale scale, Shift shift,
                           const std::vector<double>& rows, bool separate) {
        const std::vector<double> data(all_data.begin(), all_data.begin() + rows.size());
        Graph g;
        const NodeId mu = g.add_param_with_transform("mu", ParamTransform::identity());
        const NodeId s = g.add_node(Op::Exp{g.add_param_with_transform("s", ParamTransform::identity())});
        const auto z = g.add_vector_params_with_transform("z", 3, ParamTransform::identity());
        const NodeId sigma_raw = g.add_param_with_transform("sigma", ParamTransform::identity());
        const NodeId sigma = g.add_node(Op::Exp{sigma_raw});
        const NodeId group = g.add_data("group", rows);
        const NodeId d = g.add_data("d", data);
        const NodeId c = g.add_node(Op::Const{2.0});
        const NodeId gathered = g.add_node(Op::Gather{ParamSpan{z, 3}, group});
        NodeId m = 0;
        switch (scale) {
            case ScalarFirst: m = g.add_node(Op::Elementwise{Mul, s, gathered}); break;
            case ScalarSecond: m = g.add_node(Op::Elementwise{Mul, gathered, s}); break;
            case ScaleVector: m = g.add_node(Op::ScaleVector{s, gathered}); break;
        }
        NodeId v = 0;
        switch (shift) {
            case Shifted: v = g.add_node(Op::ShiftVector{mu, m}); break;
            case AddFirst: v = g.add_node(Op::Elementwise{Add, mu, m}); break;
            case AddSecond: v = g.add_node(Op::Elementwise{Add, m, mu}); break;
        }
        for (const Step& t : steps) {
            const NodeId other = t.vector ? d : c;
            v = g.add_node(Op::Elementwise{t.f, t.chain_first ? v : other, t.chain_first ? other : v});
        }
        const auto obs = g.add_named_obs_data("y", "lik", std::vector<double>(all_y.begin(), all_y.begin() + rows.size()));
        switch (end) {
            // v * v reads v twice: the chain ends at v's values.
            case Values: g.logp_terms.push_back(g.add_node(Op::Sum{g.add_node(Op::Elementwise{Mul, v, v})})); break;
            case SumEnd: g.logp_terms.push_back(g.add_node(Op::Sum{v})); break;
            case NormalConst: g.logp_terms.push_back(g.normal_obs_logp(v, g.add_node(Op::Const{0.75}), obs)); break;
            case NormalTwo: g.logp_terms.push_back(g.normal_obs_logp(v, g.add_node(Op::Const{2.0}), obs)); break;
            case NormalParam: g.logp_terms.push_back(g.normal_obs_logp(v, sigma, obs)); break;
            case NormalInvalid: g.logp_terms.push_back(g.normal_obs_logp(v, g.add_node(Op::Const{-1.0}), obs)); break;
        }
        g.logp_terms.push_back(g.add_node(Op::Elementwise{Mul, s, sigma_raw}));
        if (separate) g.add_node(Op::Sum{gathered});  // a second reader keeps the nodes apart
        return g;
    };
    std::vector<std::vector<Step>> chains{{}, {{Sub, false, true}, {Div, true, true}, {Pow, true, false}}};
    for (const ElementwiseOp f : {Add, Sub, Mul, Div, Pow})
        for (const bool chain_first : {true, false})
            for (const bool vector : {true, false}) chains.push_back({{f, chain_first, vector}});
    const std::vector<std::vector<double>> points{
        {0.3, -0.2, 0.7, -1.1, 0.4, 0.1},        {0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
        {1.0, 800.0, 0.5, -0.5, 2.0, -3.0},      {-2.0, -800.0, 1.0, 2.0, 3.0, 800.0},
        {kInfinity, 0.1, 1.0, 2.0, 3.0, 0.2},    {0.5, 0.1, kInfinity, -1.0, 0.0, -0.3},
        {0.5, 0.1, -kInfinity, kNotANumber, 1.0, 0.0}, {kNotANumber, 0.2, 1.0, 0.0, -0.0, 1.0},
        {1e300, 700.0, 1e300, -1e300, 1e-300, -800.0},
        // A subnormal scale: the term's adjoint over it leaves the finite range.
        {0.3, -0.2, 0.7, -1.1, 0.4, -740.0}};
    const auto check = [&](const std::vector<Step>& steps, End end, Scale scale, Shift shift,
                           const std::vector<double>& rows) {
        std::string name = "form " + std::to_string(scale) + std::to_string(shift) + ", " +
                           std::to_string(rows.size()) + " rows, end " + std::to_string(end) + ", steps";
        for (const Step& t : steps)
            name += " " + std::string(elementwise_name(t.f)) + (t.chain_first ? "(v, " : "(o, ") +
                    (t.vector ? "data)" : "2)");
        SCOPED_TRACE(name);
        expect_same_runs(build(steps, end, scale, shift, rows, false), build(steps, end, scale, shift, rows, true),
                         points);
    };
    for (const auto* rows : {&shuffled, &long_shuffled})
        for (const auto& steps : chains)
            for (const End end : {Values, SumEnd, NormalConst, NormalTwo, NormalParam, NormalInvalid})
                check(steps, end, ScalarFirst, AddFirst, *rows);
    for (const auto& steps : {std::vector<Step>{}, std::vector<Step>{{Div, true, true}}})
        for (const auto* rows : {&shuffled, &short_shuffled, &in_order, &long_shuffled})
            for (const Scale scale : {ScalarFirst, ScalarSecond, ScaleVector})
                for (const Shift shift : {Shifted, AddFirst, AddSecond})
                    for (const End end : {NormalConst, NormalTwo, NormalParam})
                        check(steps, end, scale, shift, *rows);
}

// A vector node whose adjoints are all zero runs its rule anyway (the zero-adjoint
// rule applies element by element): where its partials are infinite or NaN, nothing
// may reach the gradient. v = f(x, ...) is read only through v * 0; x's gradient is
// the 1 of sum(x) alone, for each elementwise loop: quotients, products, a square,
// a scalar broadcast, one-operand functions and a vector read twice.
TEST(BroadcastAdjoints, ZeroAdjointsOfAWholeNodeLeaveTheGradient) {
    using enum ElementwiseOp;
    enum Form { DivByZeros, DivOfOnes, MulByInfinite, Square, Cube, ScalarTimes, ExpOf, LogOf, SelfProduct, Difference };
    const std::vector<double> x{kInfinity, 0.0, -kInfinity, kNotANumber, 1e300, -0.0, 2.0, 1e-300, -1.0};
    const std::size_t n = x.size();
    for (const Form form : {DivByZeros, DivOfOnes, MulByInfinite, Square, Cube, ScalarTimes, ExpOf, LogOf, SelfProduct,
                            Difference}) {
        SCOPED_TRACE("form " + std::to_string(form));
        Graph g;
        const NodeId mu = g.add_param_with_transform("mu", ParamTransform::identity());
        const auto z = g.add_vector_params_with_transform("z", n, ParamTransform::identity());
        std::vector<double> rows(n);
        for (std::size_t i = 0; i < n; ++i) rows[i] = static_cast<double>(i);
        const NodeId xs = g.add_node(Op::Gather{ParamSpan{z, n}, g.add_data("rows", rows)});
        const NodeId zeros = g.add_data("zeros", std::vector<double>(n, 0.0));
        const NodeId ones = g.add_data("ones", std::vector<double>(n, 1.0));
        std::vector<double> specials(n, kInfinity);
        specials[1] = kNotANumber;
        specials[2] = -kInfinity;
        const NodeId special = g.add_data("specials", specials);
        NodeId v = 0;
        switch (form) {
            case DivByZeros: v = g.add_node(Op::Elementwise{Div, xs, zeros}); break;
            case DivOfOnes: v = g.add_node(Op::Elementwise{Div, ones, xs}); break;
            case MulByInfinite: v = g.add_node(Op::Elementwise{Mul, xs, special}); break;
            case Square: v = g.add_node(Op::Elementwise{Pow, xs, g.add_node(Op::Const{2.0})}); break;
            case Cube: v = g.add_node(Op::Elementwise{Pow, xs, g.add_node(Op::Const{3.0})}); break;
            case ScalarTimes: v = g.add_node(Op::Elementwise{Mul, g.add_node(Op::Exp{mu}), xs}); break;
            case ExpOf: v = g.add_node(Op::Elementwise{Exp, xs, std::nullopt}); break;
            case LogOf: v = g.add_node(Op::Elementwise{Log, xs, std::nullopt}); break;
            case SelfProduct: v = g.add_node(Op::Elementwise{Mul, xs, xs}); break;
            case Difference: v = g.add_node(Op::Elementwise{Sub, special, xs}); break;
        }
        g.logp_terms.push_back(g.add_node(Op::Sum{g.add_node(Op::Elementwise{Mul, v, zeros})}));
        g.logp_terms.push_back(g.add_node(Op::Sum{xs}));
        g.logp_terms.push_back(g.add_node(Op::NormalLogp{mu, g.add_node(Op::Const{0.0}), g.add_node(Op::Const{1.0})}));
        auto ev = Evaluator::try_new(g);
        ASSERT_TRUE(ev.has_value()) << ev.error();
        std::vector<double> point{0.5};
        point.insert(point.end(), x.begin(), x.end());
        ev->forward(g, point);
        ev->backward(g, point);
        EXPECT_EQ(bits(ev->gradient()[0]), bits(-0.5));
        for (std::size_t j = 0; j < n; ++j) EXPECT_EQ(bits(ev->gradient()[1 + j]), bits(1.0)) << "z " << j;
    }
}

// A power-of-two scale divides by multiplying with its reciprocal: the same bits for
// every value, and no reciprocal (0) for any other scale.
TEST(BroadcastAdjoints, ExactReciprocalMatchesDivision) {
    const double values[] = {1.0, -0.0, 0.0, 0.1, -3.7, 1e308, -1e-308, 5e-324, 2.5e-320, 1.7976931348623157e308,
                             kInfinity, -kInfinity, kNotANumber, 123456.789};
    for (const int e : {-1022, -1000, -3, -1, 0, 1, 2, 30, 1000, 1022}) {
        for (const double sign : {1.0, -1.0}) {
            const double s = sign * std::ldexp(1.0, e);
            const double inv = exact_reciprocal(s);
            ASSERT_NE(inv, 0.0) << s;
            for (const double v : values) {
                SCOPED_TRACE(std::to_string(v) + " / 2^" + std::to_string(e));
                if (std::isnan(v)) EXPECT_TRUE(std::isnan(v * inv));
                else EXPECT_EQ(bits(v * inv), bits(v / s));
            }
        }
    }
    for (const double s : {3.0, 0.0, -0.0, 1.5, kInfinity, kNotANumber, std::ldexp(1.0, 1023), std::ldexp(1.0, -1023),
                           5e-324})
        EXPECT_EQ(exact_reciprocal(s), 0.0) << s;
}

// A square is the exact square rounded once (square_exact.csv, from exact rationals):
// the value rule, the loop over a vector with a constant exponent 2 and the public
// form agree with it on every input, subnormal and infinite squares included.
TEST(BroadcastAdjoints, SquareIsTheCorrectlyRoundedValue) {
    std::ifstream f(std::string(VORNAK_TEST_DATA_DIR) + "/square_exact.csv");
    ASSERT_TRUE(f.good());
    std::vector<double> as, want;
    for (std::string line; std::getline(f, line);) {
        const auto comma = line.find(',');
        ASSERT_NE(comma, std::string::npos) << line;
        as.push_back(std::strtod(line.substr(0, comma).c_str(), nullptr));
        want.push_back(std::strtod(line.substr(comma + 1).c_str(), nullptr));
    }
    ASSERT_GT(as.size(), 80u);
    const double two = 2.0;
    std::vector<double> looped(as.size());
    map_forward<ElementwiseOp::Pow>(as.size(), as.data(), 1, &two, 0, looped.data());
    for (std::size_t i = 0; i < as.size(); ++i) {
        SCOPED_TRACE(as[i]);
        const double one = ew_value<ElementwiseOp::Pow>(as[i], 2.0);
        const double pub = autodiff::elementwise_value(ElementwiseOp::Pow, as[i], 2.0);
        if (std::isnan(want[i])) {
            EXPECT_TRUE(std::isnan(one) && std::isnan(looped[i]) && std::isnan(pub));
            continue;
        }
        EXPECT_EQ(bits(one), bits(want[i])) << one << " vs " << want[i];
        EXPECT_EQ(bits(looped[i]), bits(want[i]));
        EXPECT_EQ(bits(pub), bits(want[i]));
    }
    // Other exponents stay with the library.
    EXPECT_EQ(bits(ew_value<ElementwiseOp::Pow>(1.7, 3.0)), bits(std::pow(1.7, 3.0)));
    EXPECT_EQ(bits(ew_value<ElementwiseOp::Pow>(1.7, 2.5)), bits(std::pow(1.7, 2.5)));
}

// sum(((y - (mu + tau * z)) / s) ^ 2) with y, s data and the exponent a constant: the
// work skipped for operands that reach no parameter must leave the gradient as the
// gradient the one written out.
TEST(BroadcastAdjoints, GraphsWithDataOperandsKeepTheirGradient) {
    for (const double divisor : {2.0, -0.25}) {
        SCOPED_TRACE("divisor " + std::to_string(divisor));
        Graph g;
        const NodeId mu = g.add_param_with_transform("mu", ParamTransform::identity());
        const NodeId tau = g.add_node(Op::Exp{g.add_param_with_transform("tau", ParamTransform::exp())});
        const auto z = g.add_vector_params_with_transform("z", 3, ParamTransform::identity());
        const NodeId group = g.add_data("group", {0.0, 1.0, 2.0, 1.0});
        const NodeId y = g.add_data("y", {1.0, -2.0, 0.5, 3.0});
        const NodeId s = g.add_data("s", {1.5, divisor, 0.5, 2.0});
        const NodeId gathered = g.add_node(Op::Gather{ParamSpan{z, 3}, group});
        const NodeId scaled = g.add_node(Op::Elementwise{ElementwiseOp::Mul, tau, gathered});
        const NodeId m = g.add_node(Op::ShiftVector{mu, scaled});
        const NodeId r = g.add_node(Op::Elementwise{ElementwiseOp::Sub, y, m});
        const NodeId q = g.add_node(Op::Elementwise{ElementwiseOp::Div, r, s});
        const NodeId sq = g.add_node(Op::Elementwise{ElementwiseOp::Pow, q, g.add_node(Op::Const{2.0})});
        g.logp_terms.push_back(g.add_node(Op::Elementwise{ElementwiseOp::Mul, g.add_node(Op::Const{-0.5}),
                                                          g.add_node(Op::Sum{sq})}));
        auto ev = Evaluator::try_new(g);
        ASSERT_TRUE(ev.has_value()) << ev.error();
        const std::vector<double> x{0.3, -0.2, 0.7, -1.1, 0.4};
        const double lp = ev->forward(g, x);
        ev->backward(g, x);
        // The gradient written out: d/dm_i = (y_i - m_i) / s_i^2 for the term -0.5 sum(((y - m)/s)^2).
        const double t = std::exp(x[1]);
        const double zs[4] = {x[2], x[3], x[4], x[3]};
        const double ys[4] = {1.0, -2.0, 0.5, 3.0};
        const double ss[4] = {1.5, divisor, 0.5, 2.0};
        double d_mu = 0.0, d_tau = 0.0, want_lp = 0.0;
        double d_z[3] = {0.0, 0.0, 0.0};
        for (int i = 0; i < 4; ++i) {
            const double qi = (ys[i] - (x[0] + t * zs[i])) / ss[i];
            want_lp += -0.5 * qi * qi;
            const double dm = qi / ss[i];
            d_mu += dm;
            d_tau += dm * zs[i] * t;
            d_z[i == 3 ? 1 : i] += dm * t;
        }
        EXPECT_NEAR(lp, want_lp, 1e-12);
        EXPECT_NEAR(ev->gradient()[0], d_mu, 1e-12);
        EXPECT_NEAR(ev->gradient()[1], d_tau, 1e-12);
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(ev->gradient()[2 + j], d_z[j], 1e-12);
    }
}

}  // namespace
