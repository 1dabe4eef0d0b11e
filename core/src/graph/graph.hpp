// The computation graph of a general model: nodes applying operations to earlier
// nodes, to entries of the unconstrained parameter vector, to literals and to the
// data the graph carries. Built once by the compiler, then shared read-only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "base/numerics.hpp"
#include "graph/data.hpp"
#include "graph/likelihood_family.hpp"

namespace vornak {

using NodeId = std::uint32_t;

struct ParamSpan {
    std::uint64_t start = 0;
    std::uint64_t len = 0;
    friend bool operator==(const ParamSpan&, const ParamSpan&) = default;
};

struct MatrixData {
    std::vector<double> values;  // row-major
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
};

struct ParamTransform {
    enum class Kind : std::uint8_t { Identity, Exp, Logistic, Interval };
    Kind kind = Kind::Identity;
    double lower = 0.0;  // Interval only
    double upper = 0.0;

    static ParamTransform identity() { return {}; }
    static ParamTransform exp() { return {Kind::Exp, 0.0, 0.0}; }
    static ParamTransform logistic() { return {Kind::Logistic, 0.0, 0.0}; }
    static ParamTransform interval(double lower, double upper) { return {Kind::Interval, lower, upper}; }

    double apply(double x) const;
    friend bool operator==(const ParamTransform&, const ParamTransform&) = default;
};

// The interval map from the nearer end, with a half-exponent fallback where the
// logistic weight underflows (so wide intervals keep their tiny values).
double interval_map(double x, double lower, double upper);
using numerics::logistic;

enum class ElementwiseOp : std::uint8_t {
    Add, Sub, Mul, Div, Pow, Neg, Exp, Log, Sigmoid, Sqrt, Tanh, Softplus, Sin, Cos,
};
inline constexpr int kElementwiseOpCount = 14;
std::string_view elementwise_name(ElementwiseOp f);
std::optional<ElementwiseOp> elementwise_from_name(std::string_view name);
// True for the functions of two operands.
constexpr bool elementwise_is_binary(ElementwiseOp f) { return f <= ElementwiseOp::Pow; }

struct Op {
    struct Elementwise { ElementwiseOp func; NodeId a; std::optional<NodeId> b; };
    struct Gather { ParamSpan span; NodeId index; };
    struct Sum { NodeId a; };
    struct BroadcastObs { NodeId a; std::uint64_t obs_slot; };
    struct Param { std::uint64_t index; };
    struct Const { double value; };
    struct Data { std::uint64_t slot; };
    struct Add { NodeId a, b; };
    struct Mul { NodeId a, b; };
    struct Exp { NodeId a; };
    struct Sigmoid { NodeId a; };
    struct Interval { NodeId a; double lower, upper; };
    struct ScaleVector { NodeId s, v; };
    struct AddVectors { NodeId a, b; };
    struct ShiftVector { NodeId s, v; };
    struct BroadcastRows { NodeId a; };
    struct NormalLogp { NodeId x, mu, sigma; };
    struct ObsLogp {
        LikelihoodFamily family;
        NodeId predictor;
        std::optional<NodeId> dispersion;
        std::uint64_t obs_slot;
    };
    struct HalfNormalLogp { NodeId z, sigma; };
    struct StudentTLogp { NodeId x, nu, mu, sigma; };
    struct PositiveGuard { NodeId a; };
    struct BernoulliLogp { NodeId value, prob; };
    struct PoissonLogp { NodeId value, rate; };
    struct GammaLogp { NodeId z, shape, rate; };
    struct LinearPredictor {
        std::optional<NodeId> intercept;
        std::vector<NodeId> coefs;
        std::vector<std::uint64_t> columns;  // vector slot per coefficient
    };
    struct MatVec { std::optional<NodeId> intercept; std::uint64_t matrix_slot; ParamSpan span; };
    struct SpanNormalLogp { ParamSpan span; double mu, sigma; };
    struct SpanHalfNormalLogp { ParamSpan span; double sigma; };
    struct SpanStudentTLogp { ParamSpan span; double nu, mu, sigma; };
    struct SpanGammaLogp { ParamSpan span; double shape, rate; };
    struct SpanBetaLogp { ParamSpan span; double alpha, beta; };
    struct SpanIntervalJacobian { ParamSpan span; double lower, upper; };

    // The alternatives are in the order of the kind numbers 0 to 31.
    using Variant = std::variant<Elementwise, Gather, Sum, BroadcastObs, Param, Const, Data, Add, Mul, Exp, Sigmoid,
                                 Interval, ScaleVector, AddVectors, ShiftVector, BroadcastRows, NormalLogp, ObsLogp,
                                 HalfNormalLogp, StudentTLogp, PositiveGuard, BernoulliLogp, PoissonLogp, GammaLogp,
                                 LinearPredictor, MatVec, SpanNormalLogp, SpanHalfNormalLogp, SpanStudentTLogp,
                                 SpanGammaLogp, SpanBetaLogp, SpanIntervalJacobian>;
    enum class Kind : std::uint8_t {
        Elementwise, Gather, Sum, BroadcastObs, Param, Const, Data, Add, Mul, Exp, Sigmoid, Interval, ScaleVector,
        AddVectors, ShiftVector, BroadcastRows, NormalLogp, ObsLogp, HalfNormalLogp, StudentTLogp, PositiveGuard,
        BernoulliLogp, PoissonLogp, GammaLogp, LinearPredictor, MatVec, SpanNormalLogp, SpanHalfNormalLogp,
        SpanStudentTLogp, SpanGammaLogp, SpanBetaLogp, SpanIntervalJacobian,
    };
    static constexpr int kKindCount = 32;

    Variant v;

    template <class T>
        requires std::is_constructible_v<Variant, T&&>
    Op(T&& alt) : v(std::forward<T>(alt)) {}

    Kind kind() const { return static_cast<Kind>(v.index()); }
    template <class T> const T* as() const { return std::get_if<T>(&v); }
    template <class T> bool is() const { return std::holds_alternative<T>(v); }

    // Calls `node(NodeId)` for every operand node and `span(ParamSpan)` for every
    // parameter span the op reads, in field order, except that a linear predictor's
    // intercept comes after its coefficients and a matrix product's span before its
    // intercept; graph checks report the first bad operand in this order.
    template <class NodeFn, class SpanFn>
    void visit_dependencies(NodeFn&& node, SpanFn&& span) const;
};

struct Node {
    Op op;
    std::optional<std::string> name;
    NodeId id = 0;
};

// The names of the parameter entries in coordinate order. A scalar entry keeps its
// own name; the entries of a vector parameter are "{name}[{i}]", formed only when
// read, so a vector of any length costs one record instead of one string per entry.
class ParamNames {
public:
    struct Run {
        std::string name;         // the entry's name, or the vector parameter's
        std::uint64_t start = 0;  // first coordinate
        std::uint64_t len = 1;    // number of entries
        bool vector = false;      // entries are name[0] .. name[len - 1]
        friend bool operator==(const Run&, const Run&) = default;
    };

    void push_scalar(std::string name);
    void push_vector(std::string name, std::uint64_t n);

    std::uint64_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // The name of coordinate i < size().
    std::string operator[](std::uint64_t i) const;
    // Every name, formed: meant for small graphs.
    std::vector<std::string> to_vector() const;
    const std::vector<Run>& runs() const { return runs_; }

    friend bool operator==(const ParamNames&, const ParamNames&) = default;
    friend bool operator==(const ParamNames& a, const std::vector<std::string>& b) { return a.to_vector() == b; }

private:
    std::vector<Run> runs_;
    std::uint64_t size_ = 0;
};

// Finds the first name met a second time in a sequence of names and vector runs,
// without forming the runs' entry names: a name "v[k]" (k in plain decimal) is an
// entry of the vector run v when k is below its length.
class EntryNameSet {
public:
    // False when the name was met before, as a name or as an entry of a run.
    bool insert(std::string_view name);
    // Records the entries name[0] .. name[n - 1]; the first of them met before, if any.
    std::optional<std::uint64_t> insert_vector(std::string_view name, std::uint64_t n);

private:
    std::unordered_set<std::string_view> names_;
    std::unordered_map<std::string_view, std::uint64_t> runs_;                // vector name -> length
    std::unordered_map<std::string_view, std::set<std::uint64_t>> indexed_;  // "v[k]" names: v -> the k
};

struct ObservationHead {
    std::optional<NodeId> dispersion;
    std::string likelihood;
    std::string dim;
    NodeId predictor = 0;
    std::uint64_t observed_slot = 0;
    std::uint64_t len = 0;
    LikelihoodFamily family = LikelihoodFamily::Normal;
};

// A graph that fails its shape check; the message is the whole display text.
class GraphShapeError {
public:
    explicit GraphShapeError(std::string message) : message_(std::move(message)) {}
    const std::string& message() const { return message_; }
    friend bool operator==(const GraphShapeError&, const GraphShapeError&) = default;

private:
    std::string message_;
};

class Graph {
public:
    std::vector<Node> nodes;
    // The data the graph carries, in slot order, as shared immutable arrays: a graph
    // bound to a dataset reads the binding's own payloads, and copies share them.
    std::vector<Payload> data;
    std::vector<Payload> observed;
    std::vector<MatrixBinding> matrices;
    DataSchema schema;
    ParamNames param_names;
    std::vector<ParamTransform> transforms;
    std::vector<ParamSpan> spans;
    std::vector<NodeId> logp_terms;
    std::vector<std::pair<std::string, NodeId>> outputs;
    std::unordered_map<std::string, NodeId> name_index;
    std::uint64_t n_params = 0;

    NodeId add_node(Op op, std::optional<std::string> name = std::nullopt);
    NodeId add_param_with_transform(std::string name, ParamTransform transform);
    std::uint64_t add_vector_params_with_transform(std::string_view name, std::uint64_t n, ParamTransform transform);
    NodeId add_data(std::string key, std::vector<double> values);
    std::uint64_t store_named_data_vec(std::string key, std::vector<double> values);
    std::uint64_t add_named_obs_data(std::string key, std::string likelihood, std::vector<double> values);
    std::uint64_t store_named_matrix(std::string key, std::vector<double> values, std::uint64_t rows,
                                     std::uint64_t cols);
    NodeId normal_obs_logp(NodeId predictor, NodeId sigma, std::uint64_t obs_slot);
    NodeId obs_logp_lognormal(NodeId predictor, NodeId sigma, std::uint64_t obs_slot);
    NodeId obs_logp_negative_binomial_log(NodeId predictor, NodeId alpha, std::uint64_t obs_slot);
    NodeId vector_normal_logp(std::uint64_t start, std::uint64_t len, double mu, double sigma);
    NodeId positive_support(NodeId node);

    Graph structure_only() const;
    Graph with_binding(const DataBinding& binding) const;
    std::optional<std::uint64_t> reachable_param(NodeId node) const;
    std::vector<ObservationHead> observation_heads() const;
    // Checks the graph against its own data; the row count of that data on success.
    std::expected<std::uint64_t, GraphShapeError> validate_shapes() const;

private:
    NodeId add_term(Op op);
};

template <class NodeFn, class SpanFn>
void Op::visit_dependencies(NodeFn&& node, SpanFn&& span) const {
    std::visit(
        [&](const auto& o) {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, Elementwise>) {
                node(o.a);
                if (o.b) node(*o.b);
            } else if constexpr (std::is_same_v<T, ObsLogp>) {
                node(o.predictor);
                if (o.dispersion) node(*o.dispersion);
            } else if constexpr (std::is_same_v<T, Gather>) {
                span(o.span);
                node(o.index);
            } else if constexpr (std::is_same_v<T, Param>) {
                span(ParamSpan{o.index, 1});
            } else if constexpr (std::is_same_v<T, LinearPredictor>) {
                for (const NodeId c : o.coefs) node(c);
                if (o.intercept) node(*o.intercept);
            } else if constexpr (std::is_same_v<T, MatVec>) {
                span(o.span);
                if (o.intercept) node(*o.intercept);
            } else if constexpr (std::is_same_v<T, SpanNormalLogp> || std::is_same_v<T, SpanHalfNormalLogp> ||
                                 std::is_same_v<T, SpanStudentTLogp> || std::is_same_v<T, SpanGammaLogp> ||
                                 std::is_same_v<T, SpanBetaLogp> || std::is_same_v<T, SpanIntervalJacobian>) {
                span(o.span);
            } else if constexpr (std::is_same_v<T, Const> || std::is_same_v<T, Data>) {
            } else if constexpr (std::is_same_v<T, Sum> || std::is_same_v<T, BroadcastObs> || std::is_same_v<T, Exp> ||
                                 std::is_same_v<T, Sigmoid> || std::is_same_v<T, Interval> ||
                                 std::is_same_v<T, BroadcastRows> || std::is_same_v<T, PositiveGuard>) {
                node(o.a);
            } else if constexpr (std::is_same_v<T, Add> || std::is_same_v<T, Mul> || std::is_same_v<T, AddVectors>) {
                node(o.a);
                node(o.b);
            } else if constexpr (std::is_same_v<T, ScaleVector> || std::is_same_v<T, ShiftVector>) {
                node(o.s);
                node(o.v);
            } else if constexpr (std::is_same_v<T, NormalLogp>) {
                node(o.x);
                node(o.mu);
                node(o.sigma);
            } else if constexpr (std::is_same_v<T, HalfNormalLogp>) {
                node(o.z);
                node(o.sigma);
            } else if constexpr (std::is_same_v<T, StudentTLogp>) {
                node(o.x);
                node(o.nu);
                node(o.mu);
                node(o.sigma);
            } else if constexpr (std::is_same_v<T, BernoulliLogp>) {
                node(o.value);
                node(o.prob);
            } else if constexpr (std::is_same_v<T, PoissonLogp>) {
                node(o.value);
                node(o.rate);
            } else if constexpr (std::is_same_v<T, GammaLogp>) {
                node(o.z);
                node(o.shape);
                node(o.rate);
            } else {
                static_assert(sizeof(T) == 0, "every op kind must list its dependencies");
            }
        },
        v);
}

}  // namespace vornak
