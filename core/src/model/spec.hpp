// The declarative description of a general model (parameters with priors,
// likelihoods over predictor expressions, potentials, deterministics and the data
// that came with it), the error of everything that checks or compiles one, and the
// result of compiling it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "graph/graph.hpp"
#include "graph/likelihood_family.hpp"
#include "graph/param_ref.hpp"

namespace vornak {

// The error of specification checks, compilation, display conversion and prior
// predictive sampling. Reference covers parameter names that cannot be resolved;
// every other failure is Invalid. `message()` is the whole user-facing text.
struct ModelError {
    enum class Kind : std::uint8_t { Invalid, Reference };
    Kind kind = Kind::Invalid;
    std::string text;

    static ModelError invalid(std::string message) { return {Kind::Invalid, std::move(message)}; }
    static ModelError reference(std::string message) { return {Kind::Reference, std::move(message)}; }
    const std::string& message() const { return text; }
    friend bool operator==(const ModelError&, const ModelError&) = default;
};

namespace detail {
// Visitor built from lambdas, for std::visit over the record variants.
template <class... Fs> struct Overloaded : Fs... { using Fs::operator()...; };
template <class... Fs> Overloaded(Fs...) -> Overloaded<Fs...>;

// A number given literally or by naming a parameter; the base of HyperParam and
// SigmaSpec, which stay distinct types.
template <class Derived>
struct ConstOrParam {
    struct Const {
        double value = 0.0;
        friend bool operator==(const Const&, const Const&) = default;
    };
    struct Param {
        std::string name;
        friend bool operator==(const Param&, const Param&) = default;
    };
    std::variant<Const, Param> v;

    ConstOrParam() : v(Const{}) {}
    ConstOrParam(Const c) : v(c) {}
    ConstOrParam(Param p) : v(std::move(p)) {}
    static Derived constant(double value) { return Derived(Const{value}); }
    static Derived param(std::string name) { return Derived(Param{std::move(name)}); }

    bool is_param() const { return std::holds_alternative<Param>(v); }
    // The named parameter, or null for a literal.
    const std::string* param_name() const {
        const auto* p = std::get_if<Param>(&v);
        return p ? &p->name : nullptr;
    }
    // The literal, or nothing for a parameter name.
    std::optional<double> const_value() const {
        const auto* c = std::get_if<Const>(&v);
        return c ? std::optional<double>(c->value) : std::nullopt;
    }
    friend bool operator==(const ConstOrParam&, const ConstOrParam&) = default;
};
}  // namespace detail

// A prior's hyperparameter: a literal or the name of an earlier scalar parameter.
struct HyperParam : detail::ConstOrParam<HyperParam> {
    using ConstOrParam::ConstOrParam;
};

// A likelihood's scale (or dispersion): a literal or the name of a scalar parameter.
struct SigmaSpec : detail::ConstOrParam<SigmaSpec> {
    using ConstOrParam::ConstOrParam;
};

// One prior; the alternatives are in kind-index order 0 to 10. Only the
// hyperparameters of Normal, HalfNormal, Exponential and LogNormal can name another
// parameter; every other number is a literal.
struct PriorSpec {
    // Bernoulli takes the values 0 and 1, Poisson the non-negative integers; Gamma's
    // beta is a rate.
    struct Normal { std::string name; HyperParam mu, sigma; };
    struct HalfNormal { std::string name; HyperParam sigma; };
    struct Exponential { std::string name; HyperParam rate; };
    struct LogNormal { std::string name; HyperParam mu, sigma; };
    struct StudentT { std::string name; double nu = 0.0, mu = 0.0, sigma = 0.0; };
    struct Uniform { std::string name; double lower = 0.0, upper = 0.0; };
    struct Bernoulli { std::string name; double p = 0.0; };
    struct Poisson { std::string name; double lam = 0.0; };
    struct Gamma { std::string name; double alpha = 0.0, beta = 0.0; };
    struct Beta { std::string name; double alpha = 0.0, beta = 0.0; };
    struct VectorNormal { std::string name; std::uint64_t n = 0; double mu = 0.0, sigma = 0.0; };

    using Variant = std::variant<Normal, HalfNormal, Exponential, LogNormal, StudentT, Uniform, Bernoulli, Poisson,
                                 Gamma, Beta, VectorNormal>;
    enum class Kind : std::uint8_t {
        Normal, HalfNormal, Exponential, LogNormal, StudentT, Uniform, Bernoulli, Poisson, Gamma, Beta, VectorNormal,
    };
    static constexpr int kKindCount = 11;

    Variant v;

    template <class T>
        requires std::is_constructible_v<Variant, T&&>
    PriorSpec(T&& alt) : v(std::forward<T>(alt)) {}

    Kind kind() const { return static_cast<Kind>(v.index()); }
    // The kind's name without prefix ("Normal", "VectorNormal"), as JSON writes it.
    static std::string_view kind_name(Kind kind);
    const std::string& name() const;
    template <class T> const T* as() const { return std::get_if<T>(&v); }
    template <class T> bool is() const { return std::holds_alternative<T>(v); }

    friend bool operator==(const PriorSpec& a, const PriorSpec& b);
};

// A predictor expression: a tree whose nodes own their operands. Nodes are built
// bottom-up with the factory functions and never change afterwards, so each node
// keeps its depth and whether it is scalar, both fixed at construction. Copies are
// deep; copying, comparing and destroying never recurse, so a chain of any length
// is safe to hold. Everything that walks a tree recursively first refuses trees
// deeper than `kMaxDepth` (see `spec::check_expression_depth`).
//
// Reading: `kind()` and `node()` (a variant of the kind structs below, in
// kind-index order 0 to 9); operands are `std::unique_ptr<MuExpr>` that are never
// null: `std::get<MuExpr::Add>(e.node()).left->kind()`, or `e.as<MuExpr::Add>()`;
// `operands()` lists them in order for generic walks.
class MuExpr {
public:
    using Operand = std::unique_ptr<const MuExpr>;

    struct Data { std::string key; };                                    // the data vector under `key`
    struct Gather { std::string param_name; std::string data_key; };     // vector parameter at group indices
    struct Unary { ElementwiseOp op; Operand operand; };
    struct Binary { ElementwiseOp op; Operand left; Operand right; };  // a scalar broadcasts against a vector
    struct Sum { Operand operand; };                                     // sum of a vector
    struct Const { double value = 0.0; };
    struct ParamTimesData { std::string param_name; std::string data_key; };  // scalar parameter x data vector
    struct Add { Operand left; Operand right; };                         // a scalar broadcasts against a vector
    struct Param { std::string name; };                                  // a scalar parameter's value
    struct MatVec { std::string param_name; std::string data_key; };     // data matrix x vector parameter

    using Variant = std::variant<Data, Gather, Unary, Binary, Sum, Const, ParamTimesData, Add, Param, MatVec>;
    enum class Kind : std::uint8_t { Data, Gather, Unary, Binary, Sum, Const, ParamTimesData, Add, Param, MatVec };
    static constexpr int kKindCount = 10;

    // Expressions nested deeper than this are refused before any recursive walk.
    static constexpr std::uint64_t kMaxDepth = 1000;

    static MuExpr data(std::string key);
    static MuExpr gather(std::string param_name, std::string data_key);
    static MuExpr unary(ElementwiseOp op, MuExpr operand);
    static MuExpr binary(ElementwiseOp op, MuExpr left, MuExpr right);
    static MuExpr sum(MuExpr operand);
    static MuExpr constant(double value);
    static MuExpr param_times_data(std::string param_name, std::string data_key);
    static MuExpr add(MuExpr left, MuExpr right);
    static MuExpr param(std::string name);
    static MuExpr matvec(std::string param_name, std::string data_key);

    // The literal 0.0; also what a moved-from expression holds.
    MuExpr() = default;
    MuExpr(const MuExpr& other);
    MuExpr(MuExpr&& other) noexcept;
    MuExpr& operator=(const MuExpr& other);
    MuExpr& operator=(MuExpr&& other) noexcept;
    ~MuExpr();

    MuExpr clone() const { return *this; }

    Kind kind() const { return static_cast<Kind>(node_.index()); }
    static std::string_view kind_name(Kind kind);
    const Variant& node() const { return node_; }
    template <class T> const T* as() const { return std::get_if<T>(&node_); }
    template <class T> bool is() const { return std::holds_alternative<T>(node_); }

    // Whether the expression yields one value, decided from the tree alone: Sum,
    // Const and Param are scalar; Data, Gather, ParamTimesData and MatVec are not;
    // Unary follows its operand; Binary and Add are scalar when both operands are.
    bool is_scalar() const { return scalar_; }
    // Levels on the longest path from this node to a leaf; a leaf is 1.
    std::uint64_t depth() const { return depth_; }
    // The operands in order (operand, or left then right); null where there is none.
    std::array<const MuExpr*, 2> operands() const;

    friend bool operator==(const MuExpr& a, const MuExpr& b);

private:
    explicit MuExpr(Variant node, bool scalar, std::uint64_t depth)
        : node_(std::move(node)), scalar_(scalar), depth_(depth) {}
    bool has_operands() const;
    void release_operands() noexcept;
    static std::array<Operand*, 2> operand_slots(MuExpr& e);
    static void destroy_detached(Operand root) noexcept;

    Variant node_{Const{0.0}};
    bool scalar_ = true;
    std::uint64_t depth_ = 1;
};

// A likelihood: observed values under `observed_key` modelled by `family` around the
// predictor `mu_expr` (on the family's own scale).
struct LikelihoodSpec {
    LikelihoodFamily family = LikelihoodFamily::Normal;
    std::string name;
    MuExpr mu_expr;
    // Scale of Normal and LogNormal, dispersion alpha of NegativeBinomialLog; the
    // other families ignore it.
    std::optional<SigmaSpec> sigma;
    std::string observed_key;
    friend bool operator==(const LikelihoodSpec&, const LikelihoodSpec&) = default;
};

// How one displayed value comes from a sampled (constrained) parameter vector.
struct DisplayParamSpec {
    // The sampled value at `index`, under `name`.
    struct Raw {
        std::string name;
        std::uint64_t index = 0;
        friend bool operator==(const Raw&, const Raw&) = default;
    };
    // mu + sigma * z for a non-centred normal, z being the sampled value at `raw_index`.
    struct NonCentered {
        std::string name;
        HyperParam mu;
        HyperParam sigma;
        std::uint64_t raw_index = 0;
        friend bool operator==(const NonCentered&, const NonCentered&) = default;
    };
    std::variant<Raw, NonCentered> v;

    template <class T>
        requires std::is_constructible_v<std::variant<Raw, NonCentered>, T&&>
    DisplayParamSpec(T&& alt) : v(std::forward<T>(alt)) {}
    const std::string& name() const;
    template <class T> const T* as() const { return std::get_if<T>(&v); }
    friend bool operator==(const DisplayParamSpec&, const DisplayParamSpec&) = default;
};

namespace spec {

// Data maps keyed by data key; iteration is in ascending byte order of the keys.
using VectorDataMap = std::map<std::string, std::vector<double>, std::less<>>;
using MatrixDataMap = std::map<std::string, MatrixData, std::less<>>;  // row-major values, rows, cols
// Parameter name -> column count of the matrix it multiplies.
using MatvecColumns = std::map<std::string, std::uint64_t, std::less<>>;
// Scalar parameter name -> the node holding its value on its support.
using ScalarValueMap = std::map<std::string, NodeId, std::less<>>;
// Vector parameter name -> its span of the parameter vector.
using VectorParamMap = std::map<std::string, ParamSpan, std::less<>>;

using NamedExpr = std::pair<std::string, MuExpr>;

struct ModelSpec {
    std::map<std::string, std::string, std::less<>> dimensions;  // data key -> dimension name
    std::vector<NamedExpr> potentials;                           // scalar log-density terms
    std::vector<NamedExpr> deterministics;                       // recorded with every draw
    std::vector<PriorSpec> priors;                               // declaration order
    std::vector<LikelihoodSpec> likelihoods;                     // declaration order
    VectorDataMap vector_data;
    MatrixDataMap matrix_data;

    // A deep copy without the two data maps.
    ModelSpec structure_definition() const;
    friend bool operator==(const ModelSpec& a, const ModelSpec& b);
};

// The most values the sampling engine materialises for one request; a model whose
// parameter vector alone would pass it is refused before anything is allocated.
inline constexpr std::uint64_t kMaxParameterValues = 1'000'000'000;

// Refuses a vector parameter (a vector prior's length, or the column count of a
// matrix that promotes a scalar prior) longer than kMaxParameterValues, before a
// crafted or corrupt length is allocated.
std::expected<void, ModelError> check_vector_parameter_length(std::string_view name, std::uint64_t n);

// Refuses a parameter vector of `total` entries above kMaxParameterValues
// (`overflows`: the sum already passed 64 bits) with the "model parameters" message.
std::expected<void, ModelError> check_parameter_total(std::uint64_t total, bool overflows);

// Turns a failed reference check into the Reference kind of ModelError.
ModelError param_error(ParamRefError error);

// Calls `visit(node)` for every node of the tree, depth first, a node before its
// operands and the left operand before the right, without recursion; stops as soon
// as `visit` returns false and then returns false.
template <class F>
bool for_each_node(const MuExpr& root, F&& visit) {
    std::vector<const MuExpr*> pending{&root};
    while (!pending.empty()) {
        const MuExpr* e = pending.back();
        pending.pop_back();
        if (!visit(*e)) return false;
        const auto ops = e->operands();
        if (ops[1]) pending.push_back(ops[1]);
        if (ops[0]) pending.push_back(ops[0]);
    }
    return true;
}

// Appends every parameter name the expression reads, depth first, left operand
// before right, repeats included.
void collect_expr_param_names(const MuExpr& expr, std::vector<std::string>& names);

// Refuses an expression nested deeper than MuExpr::kMaxDepth; `owner` names it in
// the message ("likelihood 'y'", "potential 'p'", "deterministic 'd'").
std::expected<void, ModelError> check_expression_depth(const MuExpr& expr, std::string_view owner);
// The same for every expression of a specification: likelihoods, then potentials,
// then deterministics, each in declaration order.
std::expected<void, ModelError> check_expression_depths(const ModelSpec& spec);

}  // namespace spec

struct GraphModel;

// A specification compiled into a graph, with what is needed to name and display
// its outputs.
struct CompiledDefinition {
    Graph graph;                                   // holds the data it was compiled with
    std::vector<std::string> likelihood_names;     // declaration order
    std::vector<DisplayParamSpec> display_params;  // parameter declaration order
    spec::MatvecColumns matvec_columns;            // parameters used on the right of a matrix product

    // The graph model of `spec` (model/native.hpp): its structure without data, the
    // graph reduced to its structure and shared, the names and display records moved.
    GraphModel into_model(const spec::ModelSpec& spec) &&;
};

}  // namespace vornak
