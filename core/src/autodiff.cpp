#include "autodiff.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <type_traits>

#include <Eigen/Core>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "count_sampling.hpp"
#include "graph_validation.hpp"
#include "negative_binomial.hpp"
#include "numerics.hpp"
#include "scaled_products.hpp"
#include "simd_math.hpp"

namespace vornak {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kLnSqrt2Pi = 0.9189385332046727;        // ln sqrt(2 pi)
constexpr double kHalfNormalConst = 0.2257913526447274;  // ln sqrt(2 pi) - ln 2
constexpr double kLnPi = 1.1447298858494002;
constexpr double kZero = 0.0;  // the absent second operand of an elementwise function

// A scale, rate or probability parameter is valid when positive and finite
// (positive subnormals pass).
inline bool valid_scale(double v) { return v > 0.0 && v < kInf; }
inline bool usable(double v) { return std::isfinite(v) && v != 0.0; }

// e^-|u| / (e^-|u| + 1)^2, the logistic derivative on its overflow-free side.
inline double logistic_slope(double u) {
    const double e = std::exp(-std::fabs(u));
    const double q = e + 1.0;
    return e / (q * q);
}

// The logistic function of x given t = e^-|x| (the same exponential both sides use).
inline double logistic_from(double x, double t) { return x >= 0.0 ? 1.0 / (t + 1.0) : t / (t + 1.0); }

// sp(x) and sp(-x) given t = e^-|x| and L = log1p(t); bit-identical to
// numerics::softplus and numerics::softplus_neg, which compute the same exponential.
inline double softplus_from(double x, double lg1p) { return x > 0.0 ? x + lg1p : lg1p; }
inline double softplus_neg_from(double x, double lg1p) { return x < 0.0 ? lg1p - x : lg1p; }

// Student-t constants that depend only on nu and sigma.
struct StudentTConsts {
    bool valid;
    double k;          // ln G((nu+1)/2) - ln G(nu/2) - (ln nu + ln pi)/2 - ln sigma
    double half_nu1;   // (nu + 1) / 2
    double ln_sigma;
    double ln_nu;
    double ln_nu1;     // ln(nu + 1)
};

StudentTConsts student_t_consts(double nu, double sigma) {
    StudentTConsts c{};
    c.valid = valid_scale(nu) && valid_scale(sigma);
    c.half_nu1 = (nu + 1.0) / 2.0;
    c.ln_sigma = std::log(sigma);
    c.ln_nu = std::log(nu);
    c.ln_nu1 = std::log(nu + 1.0);
    c.k = numerics::ln_gamma(c.half_nu1) - numerics::ln_gamma(nu / 2.0) - 0.5 * (c.ln_nu + kLnPi) - c.ln_sigma;
    return c;
}

inline double student_t_logp(const StudentTConsts& c, double x, double mu) {
    if (!c.valid) return -kInf;
    return c.k - c.half_nu1 * numerics::softplus(2.0 * (std::log(std::fabs(x - mu)) - c.ln_sigma) - c.ln_nu);
}

inline double student_t_dx(const StudentTConsts& c, double a, double sp) {
    if (a == 0.0) return 0.0;
    const double mag = std::exp(c.ln_nu1 + std::log(std::fabs(a)) - 2.0 * c.ln_sigma - c.ln_nu - sp);
    if (std::isnan(a)) return kNaN;
    return a > 0.0 ? -mag : mag;
}

inline double student_t_dx_at(const StudentTConsts& c, double x, double mu) {
    const double a = x - mu;
    const double l = 2.0 * (std::log(std::fabs(a)) - c.ln_sigma) - c.ln_nu;
    return student_t_dx(c, a, numerics::softplus(l));
}

// ---------------------------------------------------------------- elementwise rules

template <ElementwiseOp F>
inline double ew_value(double a, double b) {
    using enum ElementwiseOp;
    if constexpr (F == Add) return a + b;
    else if constexpr (F == Sub) return a - b;
    else if constexpr (F == Mul) return a * b;
    else if constexpr (F == Div) return a / b;
    else if constexpr (F == Pow) return std::pow(a, b);
    else if constexpr (F == Neg) return -a;
    else if constexpr (F == Exp) return std::exp(a);
    else if constexpr (F == Log) return std::log(a);
    else if constexpr (F == Sigmoid) return logistic(a);
    else if constexpr (F == Sqrt) return std::sqrt(a);
    else if constexpr (F == Tanh) return std::tanh(a);
    else if constexpr (F == Softplus) return std::max(a, 0.0) + std::log1p(std::exp(-std::fabs(a)));
    else if constexpr (F == Sin) return std::sin(a);
    else return std::cos(a);
}

template <ElementwiseOp F>
inline std::pair<double, double> ew_derivatives(double a, double b) {
    using enum ElementwiseOp;
    if constexpr (F == Add) return {1.0, 1.0};
    else if constexpr (F == Sub) return {1.0, -1.0};
    else if constexpr (F == Mul) return {b, a};
    else if constexpr (F == Div) {
        const double bb = b * b;
        return {1.0 / b, std::isnormal(bb) ? -a / bb : -a / b / b};
    } else if constexpr (F == Pow) {
        const double da = b == 0.0 ? 0.0 : b * std::pow(a, b - 1.0);
        const double db = (a == 0.0 && b > 0.0) ? 0.0 : std::log(a) * std::pow(a, b);
        return {da, db};
    } else if constexpr (F == Neg) return {-1.0, 0.0};
    else if constexpr (F == Exp) return {std::exp(a), 0.0};
    else if constexpr (F == Log) return {1.0 / a, 0.0};
    else if constexpr (F == Sigmoid) return {logistic_slope(a), 0.0};
    else if constexpr (F == Sqrt) return {0.5 / std::sqrt(a), 0.0};
    else if constexpr (F == Tanh) {
        const double q = logistic_slope(2.0 * a);
        if (std::isnormal(q)) return {4.0 * q, 0.0};
        // Far in the tails the squared denominator underflows first; the half
        // exponent keeps the tiny slope representable.
        const double h = std::exp(-std::fabs(a));
        return {(2.0 * h) * (2.0 * h), 0.0};
    } else if constexpr (F == Softplus) return {logistic(a), 0.0};
    else if constexpr (F == Sin) return {std::cos(a), 0.0};
    else return {-std::sin(a), 0.0};
}

template <ElementwiseOp F>
inline std::pair<double, double> ew_adjoints(double g, double a, double b) {
    using enum ElementwiseOp;
    if constexpr (F == Log) {
        return {g / a, 0.0};
    } else if constexpr (F == Div) {
        const double ga = g / b;
        const double bb = b * b;
        const double q = std::isnormal(bb) ? -a / bb : (-a / b) / b;
        double gb = g * q;
        const bool subnormal_quotient = q != 0.0 && !std::isnormal(q) && std::isnormal(gb);
        const bool lost_product = !usable(gb) && usable(g) && usable(a) && usable(b);
        if (subnormal_quotient || lost_product) {
            const double nums[2] = {g, a};
            const double dens[2] = {b, b};
            if (const auto r = numerics::scaled_ratio(nums, dens)) gb = -*r;
        }
        return {ga, gb};
    } else if constexpr (F == Pow) {
        const auto [da, db] = ew_derivatives<Pow>(a, b);
        double ga = g * da;
        double gb = g * db;
        if (!usable(ga) && usable(g) && usable(a) && usable(b)) {
            const double nums[3] = {g, b, std::pow(a, b)};
            const double dens[1] = {a};
            if (const auto r = numerics::scaled_ratio(nums, dens)) ga = *r;
            else if (const auto p = numerics::scaled_power_product(g, b, a, b - 1.0)) ga = *p;
        }
        const double ln_a = std::log(a);
        if (!usable(gb) && usable(g) && usable(a) && usable(ln_a)) {
            const double ab = std::pow(a, b);
            if (usable(ab)) {
                // g * a^b * ln a on split mantissas: no denominators.
                const double nums[3] = {g, ab, ln_a};
                if (const auto r = numerics::scaled_ratio(nums, {})) gb = *r;
            } else if (const auto p = numerics::scaled_power_product(g, ln_a, a, b)) {
                gb = *p;
            }
        }
        return {ga, gb};
    } else {
        const auto [da, db] = ew_derivatives<F>(a, b);
        return {g * da, g * db};
    }
}

// Calls fn(std::integral_constant<ElementwiseOp, F>) for the runtime function f, so
// that loops are compiled once per function instead of switching per element.
template <class Fn>
decltype(auto) with_elementwise(ElementwiseOp f, Fn&& fn) {
    using enum ElementwiseOp;
    switch (f) {
        case Add: return fn(std::integral_constant<ElementwiseOp, Add>{});
        case Sub: return fn(std::integral_constant<ElementwiseOp, Sub>{});
        case Mul: return fn(std::integral_constant<ElementwiseOp, Mul>{});
        case Div: return fn(std::integral_constant<ElementwiseOp, Div>{});
        case Pow: return fn(std::integral_constant<ElementwiseOp, Pow>{});
        case Neg: return fn(std::integral_constant<ElementwiseOp, Neg>{});
        case Exp: return fn(std::integral_constant<ElementwiseOp, Exp>{});
        case Log: return fn(std::integral_constant<ElementwiseOp, Log>{});
        case Sigmoid: return fn(std::integral_constant<ElementwiseOp, Sigmoid>{});
        case Sqrt: return fn(std::integral_constant<ElementwiseOp, Sqrt>{});
        case Tanh: return fn(std::integral_constant<ElementwiseOp, Tanh>{});
        case Softplus: return fn(std::integral_constant<ElementwiseOp, Softplus>{});
        case Sin: return fn(std::integral_constant<ElementwiseOp, Sin>{});
        case Cos: break;
    }
    return fn(std::integral_constant<ElementwiseOp, Cos>{});
}

}  // namespace

// ---------------------------------------------------------------- public local rules

namespace autodiff {

double softplus(double x) { return numerics::softplus(x); }

double student_t_logp_scalar(double x, double nu, double mu, double sigma) {
    return student_t_logp(student_t_consts(nu, sigma), x, mu);
}

StudentTDerivatives student_t_derivatives(double x, double nu, double mu, double sigma) {
    const StudentTConsts c = student_t_consts(nu, sigma);
    const double a = x - mu;
    const double l = 2.0 * (std::log(std::fabs(a)) - c.ln_sigma) - c.ln_nu;
    const double sp = numerics::softplus(l);
    const double w = logistic(l);
    const double core = (nu + 1.0) * w - 1.0;
    StudentTDerivatives d{};
    d.d_x = student_t_dx(c, a, sp);
    d.d_sigma = core / sigma;
    d.d_nu = core * 0.5 / nu + (0.5 * digamma((nu + 1.0) / 2.0) - 0.5 * digamma(nu / 2.0) - 0.5 * sp);
    return d;
}

double digamma(double x) {
    if (std::isnan(x) || x == -kInf) return kNaN;
    if (x == kInf) return kInf;
    if (x <= 0.0) {
        if (x == std::floor(x)) return kNaN;
        return digamma(1.0 - x) - std::numbers::pi / std::tan(std::numbers::pi * x);
    }
    double acc = 0.0;
    while (x < 8.0) {
        acc -= 1.0 / x;
        x += 1.0;
    }
    const double q = 1.0 / (x * x);
    return acc + (std::log(x) - 0.5 / x) - q * (0.08333333333333333 - q * (q / -252.0 + 0.008333333333333333));
}

double elementwise_value(ElementwiseOp f, double a, double b) {
    return with_elementwise(f, [&](auto F) { return ew_value<decltype(F)::value>(a, b); });
}

std::pair<double, double> elementwise_derivatives(ElementwiseOp f, double a, double b) {
    return with_elementwise(f, [&](auto F) { return ew_derivatives<decltype(F)::value>(a, b); });
}

std::pair<double, double> elementwise_adjoints(ElementwiseOp f, double adjoint, double a, double b) {
    return with_elementwise(f, [&](auto F) { return ew_adjoints<decltype(F)::value>(adjoint, a, b); });
}

double transform_derivative(const ParamTransform& t, double x) {
    switch (t.kind) {
        case ParamTransform::Kind::Identity: return 1.0;
        case ParamTransform::Kind::Exp: return std::exp(x);
        case ParamTransform::Kind::Logistic: return logistic_slope(x);
        case ParamTransform::Kind::Interval: {
            const double w = t.upper - t.lower;
            const double d = logistic_slope(x);
            if (std::isinf(w) || std::isnan(w) || std::isnormal(d)) return d * w;
            const double h = std::exp(-std::fabs(x) / 2.0);
            return h * (h * w);
        }
    }
    return 1.0;
}

double interval_adjoint(double adjoint, double v, double lower, double upper) {
    const double w = upper - lower;
    const double d = logistic_slope(v);
    const double h = std::exp(-std::fabs(v) / 2.0);
    const double p = (std::isinf(w) || std::isnan(w) || std::isnormal(d)) ? w * d : h * (w * h);
    if (w != 0.0 && p == 0.0) {
        // The slope times the width underflowed; regroup the product so the
        // adjoint's own magnitude can bring it back into range.
        if (d != 0.0) return (adjoint * w) * d;
        if (usable(adjoint) && std::isfinite(v) && std::isfinite(w)) return w * (h * (adjoint * h));
    }
    return adjoint * p;
}

}  // namespace autodiff

// ---------------------------------------------------------------- compiled program

struct Evaluator::Instr {
    Op::Kind kind = Op::Kind::Const;
    std::uint8_t sub = 0;    // ElementwiseOp or LikelihoodFamily
    bool has_b = false;      // optional operand present (b, intercept, dispersion)
    bool identity = false;   // every entry of the span is identity-transformed
    bool valid = true;       // the literal parameters are valid
    bool fused = false;      // a predictor computed inside the observation term that alone reads it
    NodeId self = 0;
    NodeId a = 0, b = 0, c = 0, d = 0;
    std::uint64_t n = 0;      // elements written or read: max(length, 1)
    std::uint64_t start = 0;  // span start or parameter index
    std::uint64_t len = 0;    // span length or number of linear terms
    std::uint64_t aux = 0;    // offset into the kind's side table
    std::uint64_t sums = 0;   // fused linear predictor: offset of its backward dot products in fused_sums_
    double k[6] = {};         // literals and constants derived from them
};

struct Evaluator::LinearTerm {
    NodeId coef;
    const double* column;
};

struct Evaluator::ObsPlan {
    const double* y;
    std::uint64_t n;
    std::uint64_t cache;  // n per-evaluation values kept from forward for backward
    std::uint64_t fixed;  // n per-observation constants (ln y, ln Gamma(y + 1), sign flips), or unused
    bool binary;          // BernoulliLogit with every observed value 0 or 1
    std::uint64_t predictor;  // program index of a fused linear predictor, or kNoInstr
};

struct Evaluator::MatVecPlan {
    const double* m;  // row-major rows x cols
    std::uint64_t rows;
    std::uint64_t cols;
    bool blocked;                 // large enough for the fixed block layout (and the pool)
    std::uint64_t rows_per_block;  // forward, and backward by row blocks
    std::uint64_t row_blocks;
    bool backward_by_columns;     // wide matrices: backward by column blocks, no partials
    std::uint64_t cols_per_block;
    std::uint64_t col_blocks;
    std::uint64_t partials;  // offset into partials_ (row_blocks x cols) for backward by rows
};

namespace {

constexpr std::uint64_t kNoInstr = ~std::uint64_t{0};
constexpr std::uint64_t kParallelMatVecElements = 100000;
constexpr std::uint64_t kBlockElements = 16384;  // target size of one block of a large product
constexpr std::uint64_t kColumnBlockThreshold = 512;
constexpr std::uint64_t kColumnsPerBlock = 64;
// The vectorised observation terms run over blocks of kObsBlock observations in
// short passes (exponentials, then logarithms, then terms), each pass a loop of
// independent two-lane iterations; one fused pass would chain a few hundred
// cycles of latency per pair and stall. A block's intermediates stay in L1.
constexpr std::size_t kObsBlock = 256;  // a multiple of 8, so blocks keep lane_sum's lanes

using RowMajorMap = Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>, 0,
                               Eigen::OuterStride<>>;
using VecMap = Eigen::Map<Eigen::VectorXd>;
using ConstVecMap = Eigen::Map<const Eigen::VectorXd>;

}  // namespace

Evaluator::Evaluator(DataBinding binding) : binding_(std::move(binding)) {}
Evaluator::Evaluator(Evaluator&&) noexcept = default;
Evaluator& Evaluator::operator=(Evaluator&&) noexcept = default;
Evaluator::~Evaluator() = default;

std::expected<Evaluator, std::string> Evaluator::try_new(const Graph& graph) {
    auto binding = DataBinding::from_graph(graph);
    if (!binding) return std::unexpected(binding.error().message());
    return try_with_binding(graph, std::move(*binding));
}

std::expected<Evaluator, std::string> Evaluator::try_with_binding(const Graph& graph, DataBinding binding) {
    if (auto ok = autodiff::validate_slot_coverage(graph, binding); !ok) return std::unexpected(std::move(ok.error()));
    auto lengths = autodiff::validate_node_lengths(graph, binding);
    if (!lengths) return std::unexpected(std::move(lengths.error()));
    if (auto ok = autodiff::validate_binding_slots(graph, binding); !ok) return std::unexpected(std::move(ok.error()));
    Evaluator ev(std::move(binding));
    ev.lengths_ = std::move(*lengths);
    if (auto err = ev.compile(graph)) return std::unexpected(std::move(*err));
    return ev;
}

std::optional<NodeId> Evaluator::param_node(std::uint64_t index) const {
    if (index >= param_nodes_.size()) return std::nullopt;
    return param_nodes_[index];
}

double Evaluator::vec_elem(NodeId node, std::size_t i) const {
    const NodeStorage& s = storage_[node];
    switch (s.kind) {
        case NodeStorage::Kind::Scalar: return values_[node];
        case NodeStorage::Kind::Data: return (*binding_.vector_payloads()[s.index])[i];
        case NodeStorage::Kind::Packed: return packed_[s.index + i];
    }
    return values_[node];
}

std::optional<std::string> Evaluator::compile(const Graph& graph) {
    const std::size_t n_nodes = graph.nodes.size();
    n_params_ = graph.n_params;

    // Storage: data in place, scalars by id, vectors packed end to end.
    storage_.resize(n_nodes);
    std::uint64_t packed_len = 0;
    for (std::size_t i = 0; i < n_nodes; ++i) {
        const Op& op = graph.nodes[i].op;
        if (const auto* d = op.as<Op::Data>()) storage_[i] = {NodeStorage::Kind::Data, d->slot};
        else if (lengths_[i] == 0) storage_[i] = {NodeStorage::Kind::Scalar, i};
        else {
            storage_[i] = {NodeStorage::Kind::Packed, packed_len};
            packed_len += lengths_[i];
        }
    }
    values_.assign(n_nodes, 0.0);
    adjoints_.assign(n_nodes, 0.0);
    packed_.assign(packed_len, 0.0);
    packed_adjoints_.assign(packed_len, 0.0);
    gradient_.assign(n_params_, 0.0);
    scratch_.assign(n_params_, 0.0);
    param_nodes_.assign(n_params_, std::nullopt);

    transforms_ = graph.transforms;
    read_.resize(n_nodes);
    write_.resize(n_nodes);
    step_.resize(n_nodes);
    adjoint_.resize(n_nodes);
    for (std::size_t i = 0; i < n_nodes; ++i) {
        const NodeStorage& s = storage_[i];
        switch (s.kind) {
            case NodeStorage::Kind::Scalar:
                read_[i] = write_[i] = &values_[i];
                step_[i] = 0;
                adjoint_[i] = &adjoints_[i];
                break;
            case NodeStorage::Kind::Data:
                read_[i] = binding_.vector_payloads()[s.index]->data();
                write_[i] = nullptr;
                step_[i] = 1;
                adjoint_[i] = nullptr;
                break;
            case NodeStorage::Kind::Packed:
                read_[i] = write_[i] = packed_.data() + s.index;
                step_[i] = 1;
                adjoint_[i] = packed_adjoints_.data() + s.index;
                break;
        }
    }

    const auto& vectors = binding_.vector_payloads();
    const auto& observed = binding_.observation_payloads();
    const auto& matrices = binding_.matrix_payloads();
    std::uint64_t cache_len = 0;
    std::uint64_t partials_len = 0;
    std::uint64_t span_buffer_len = 0;
    std::uint64_t lane_partials_len = 0;
    auto all_identity = [&](ParamSpan s) {
        for (std::uint64_t j = s.start; j < s.start + s.len; ++j)
            if (graph.transforms[j].kind != ParamTransform::Kind::Identity) return false;
        return true;
    };

    program_.clear();
    program_.reserve(n_nodes);
    for (std::size_t i = 0; i < n_nodes; ++i) {
        const Op& op = graph.nodes[i].op;
        Instr in;
        in.kind = op.kind();
        in.self = static_cast<NodeId>(i);
        in.n = std::max<std::uint64_t>(lengths_[i], 1);
        // Operand nodes in their documented order: a, b, c, d.
        NodeId operands[4] = {0, 0, 0, 0};
        int n_operands = 0;
        op.visit_dependencies(
            [&](NodeId d) {
                if (n_operands < 4) operands[n_operands++] = d;
            },
            [](ParamSpan) {});
        in.a = operands[0];
        in.b = operands[1];
        in.c = operands[2];
        in.d = operands[3];
        std::optional<std::string> error;
        const bool emit = std::visit(
            [&](const auto& o) -> bool {
                using T = std::decay_t<decltype(o)>;
                if constexpr (std::is_same_v<T, Op::Const>) {
                    values_[i] = o.value;  // never overwritten
                    return false;
                } else if constexpr (std::is_same_v<T, Op::Data>) {
                    return false;
                } else if constexpr (std::is_same_v<T, Op::Elementwise>) {
                    in.sub = static_cast<std::uint8_t>(o.func);
                    in.has_b = o.b.has_value();
                } else if constexpr (std::is_same_v<T, Op::Gather>) {
                    in.start = o.span.start;
                    in.len = o.span.len;
                    in.identity = all_identity(o.span);
                    in.aux = gather_index_.size();
                    // Indices are bound data: convert them once (truncation, negatives and NaN to 0).
                    const std::vector<double>& idx = *vectors[storage_[o.index].index];
                    for (std::uint64_t e = 0; e < lengths_[i]; ++e) {
                        const double v = idx[e];
                        gather_index_.push_back(v > 0.0 ? static_cast<std::uint64_t>(v) : 0);
                    }
                    if (!in.identity && o.span.len <= lengths_[i])
                        span_buffer_len = std::max(span_buffer_len, 2 * o.span.len);
                } else if constexpr (std::is_same_v<T, Op::Sum>) {
                    in.len = std::max<std::uint64_t>(lengths_[o.a], 1);
                } else if constexpr (std::is_same_v<T, Op::Param>) {
                    in.start = o.index;
                    param_nodes_[o.index] = static_cast<NodeId>(i);
                    param_reads_.emplace_back(o.index, static_cast<NodeId>(i));
                } else if constexpr (std::is_same_v<T, Op::Interval>) {
                    in.k[0] = o.lower;
                    in.k[1] = o.upper;
                } else if constexpr (std::is_same_v<T, Op::ObsLogp>) {
                    if (family_needs_dispersion(o.family) && !o.dispersion) {
                        switch (o.family) {
                            case LikelihoodFamily::Normal: error = "Normal obs logp requires sigma"; break;
                            case LikelihoodFamily::LogNormal: error = "LogNormal obs logp requires sigma"; break;
                            default: error = "NegativeBinomial obs logp requires alpha"; break;
                        }
                        return false;
                    }
                    in.sub = static_cast<std::uint8_t>(o.family);
                    in.has_b = o.dispersion.has_value();
                    in.aux = obs_plans_.size();
                    const std::vector<double>& y = *observed[o.obs_slot];
                    // Whole groups of eight: the vectorised terms read and write padding lanes too.
                    const std::uint64_t padded = (y.size() + 7) / 8 * 8;
                    ObsPlan plan{y.data(), y.size(), cache_len, 0, false, kNoInstr};
                    cache_len += padded;
                    if (o.family == LikelihoodFamily::BernoulliLogit)
                        plan.binary = std::all_of(y.begin(), y.end(), [](double v) { return v == 0.0 || v == 1.0; });
                    if (o.family == LikelihoodFamily::LogNormal || o.family == LikelihoodFamily::PoissonLog ||
                        plan.binary) {
                        plan.fixed = cache_len;
                        cache_len += padded;
                    }
                    obs_plans_.push_back(plan);
                } else if constexpr (std::is_same_v<T, Op::LinearPredictor>) {
                    in.has_b = o.intercept.has_value();
                    in.a = o.intercept.value_or(0);
                    in.aux = linear_terms_.size();
                    in.len = o.coefs.size();
                    lane_partials_len = std::max<std::uint64_t>(lane_partials_len, 8 * (in.len + 1) + in.len + 1);
                    for (std::size_t k = 0; k < o.coefs.size(); ++k)
                        linear_terms_.push_back(LinearTerm{o.coefs[k], vectors[o.columns[k]]->data()});
                } else if constexpr (std::is_same_v<T, Op::MatVec>) {
                    in.has_b = o.intercept.has_value();
                    in.a = o.intercept.value_or(0);
                    in.start = o.span.start;
                    in.len = o.span.len;
                    in.identity = all_identity(o.span);
                    in.aux = matvec_plans_.size();
                    const MatrixBinding& mb = matrices[o.matrix_slot];
                    MatVecPlan p{};
                    p.m = mb.values->data();
                    p.rows = mb.rows;
                    p.cols = mb.cols;
                    p.blocked = mb.rows * mb.cols >= kParallelMatVecElements;
                    p.rows_per_block = std::max<std::uint64_t>(1, kBlockElements / p.cols);
                    p.row_blocks = (p.rows + p.rows_per_block - 1) / p.rows_per_block;
                    p.backward_by_columns = p.cols >= kColumnBlockThreshold;
                    p.cols_per_block = kColumnsPerBlock;
                    p.col_blocks = (p.cols + kColumnsPerBlock - 1) / kColumnsPerBlock;
                    p.partials = partials_len;
                    if (p.blocked && !p.backward_by_columns) partials_len += p.row_blocks * p.cols;
                    matvec_plans_.push_back(p);
                } else if constexpr (requires { o.span; }) {
                    // The six span kinds.
                    in.start = o.span.start;
                    in.len = o.span.len;
                    if constexpr (std::is_same_v<T, Op::SpanNormalLogp>) {
                        in.k[0] = o.mu;
                        in.k[1] = o.sigma;
                        in.k[2] = -std::log(o.sigma) - kLnSqrt2Pi;
                    } else if constexpr (std::is_same_v<T, Op::SpanHalfNormalLogp>) {
                        in.valid = valid_scale(o.sigma);
                        in.k[0] = o.sigma;
                        in.k[1] = std::log(o.sigma);
                    } else if constexpr (std::is_same_v<T, Op::SpanStudentTLogp>) {
                        in.k[0] = o.nu;
                        in.k[1] = o.mu;
                        in.k[2] = o.sigma;
                    } else if constexpr (std::is_same_v<T, Op::SpanGammaLogp>) {
                        in.valid = valid_scale(o.shape) && valid_scale(o.rate);
                        in.k[0] = o.shape;
                        in.k[1] = o.rate;
                        in.k[2] = std::log(o.rate);
                        in.k[3] = numerics::ln_gamma(o.shape);
                    } else if constexpr (std::is_same_v<T, Op::SpanBetaLogp>) {
                        in.k[0] = o.alpha;
                        in.k[1] = o.beta;
                        in.k[2] = numerics::ln_gamma(o.alpha + o.beta) - numerics::ln_gamma(o.alpha) -
                                  numerics::ln_gamma(o.beta);
                    } else {
                        static_assert(std::is_same_v<T, Op::SpanIntervalJacobian>);
                        in.valid = o.lower < o.upper && std::isfinite(o.lower) && std::isfinite(o.upper) &&
                                   std::isfinite(o.upper - o.lower);
                    }
                }
                // Every other kind needs only its operand nodes.
                return true;
            },
            op.v);
        if (error) return error;
        if (emit) program_.push_back(in);
    }
    std::stable_sort(param_reads_.begin(), param_reads_.end(),
                     [](const auto& l, const auto& r) { return l.first < r.first; });

    // An observation term whose linear predictor nothing else reads computes the
    // predictor itself (for Normal and LogNormal in the predictor's last pass over the
    // rows, so that the term's division overlaps the predictor's products), and in the
    // backward pass takes the predictor's dot products block by block while the
    // adjoints it has just written are in L1. The predictor still adds those sums to
    // its coefficients at its own place in the sweep, so every adjoint receives its
    // contributions in the same order as without fusion.
    std::uint64_t fused_sums_len = 0;
    std::vector<std::uint32_t> readers(n_nodes, 0);
    for (const Node& node : graph.nodes)
        node.op.visit_dependencies([&](NodeId d) { ++readers[d]; }, [](ParamSpan) {});
    std::vector<std::uint64_t> instr_of(n_nodes, kNoInstr);
    for (std::size_t k = 0; k < program_.size(); ++k) instr_of[program_[k].self] = k;
    for (const Instr& in : program_) {
        if (in.kind != Op::Kind::ObsLogp) continue;
        if (static_cast<LikelihoodFamily>(in.sub) == LikelihoodFamily::NegativeBinomialLog) continue;
        ObsPlan& plan = obs_plans_[in.aux];
        const std::uint64_t k = instr_of[in.a];
        if (k == kNoInstr || program_[k].kind != Op::Kind::LinearPredictor || readers[in.a] != 1 ||
            storage_[in.a].kind != NodeStorage::Kind::Packed || lengths_[in.a] != plan.n)
            continue;
        plan.predictor = k;
        program_[k].fused = true;
        program_[k].sums = fused_sums_len;
        fused_sums_len += program_[k].len + 1;
    }
    fused_sums_.assign(fused_sums_len, 0.0);
    // The backward pass zero-fills every packed adjoint except those of fused
    // predictors, which their observation term writes in full.
    clear_ranges_.clear();
    for (std::size_t i = 0; i < n_nodes; ++i) {
        if (storage_[i].kind != NodeStorage::Kind::Packed) continue;
        if (instr_of[i] != kNoInstr && program_[instr_of[i]].fused) continue;
        const std::uint64_t at = storage_[i].index;
        if (!clear_ranges_.empty() && clear_ranges_.back().first + clear_ranges_.back().second == at)
            clear_ranges_.back().second += lengths_[i];
        else
            clear_ranges_.emplace_back(at, lengths_[i]);
    }
    terms_ = graph.logp_terms;
    cache_.assign(cache_len, 0.0);
    obs_work_.assign(obs_plans_.empty() ? 0 : 4 * kObsBlock, 0.0);
    partials_.assign(partials_len, 0.0);
    span_buffer_.assign(span_buffer_len, 0.0);
    lane_partials_.assign(lane_partials_len, 0.0);

    // Per-observation constants of the bound data.
    for (const Instr& in : program_) {
        if (in.kind != Op::Kind::ObsLogp) continue;
        const ObsPlan& p = obs_plans_[in.aux];
        const auto family = static_cast<LikelihoodFamily>(in.sub);
        double* fixed = cache_.data() + p.fixed;
        for (std::uint64_t i = 0; i < p.n; ++i) {
            const double y = p.y[i];
            if (family == LikelihoodFamily::LogNormal) {
                fixed[i] = std::log(y);
            } else if (family == LikelihoodFamily::PoissonLog) {
                const bool count = std::isfinite(y) && y >= 0.0 && std::trunc(y) == y;
                fixed[i] = count ? numerics::ln_gamma(y + 1.0) : kNaN;  // NaN marks a non-count
            } else if (p.binary) {
                fixed[i] = y == 1.0 ? -0.0 : 0.0;  // the sign flip taking eta to the argument of -sp
            }
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- forward

namespace {

template <ElementwiseOp F>
void map_forward(std::size_t n, const double* a, std::size_t sa, const double* b, std::size_t sb,
                 double* __restrict out) {
    if (sa && sb) {
        for (std::size_t i = 0; i < n; ++i) out[i] = ew_value<F>(a[i], b[i]);
    } else if (sa) {
        const double bv = b[0];
        for (std::size_t i = 0; i < n; ++i) out[i] = ew_value<F>(a[i], bv);
    } else if (sb) {
        const double av = a[0];
        for (std::size_t i = 0; i < n; ++i) out[i] = ew_value<F>(av, b[i]);
    } else {
        const double v = ew_value<F>(a[0], b[0]);
        for (std::size_t i = 0; i < n; ++i) out[i] = v;
    }
}

template <ElementwiseOp F>
void map_backward(std::size_t n, const double* adj, std::size_t sadj, const double* a, std::size_t sa,
                  const double* b, std::size_t sb, double* ga, double* gb) {
    for (std::size_t i = 0; i < n; ++i) {
        const double g = adj[i * sadj];
        // Skipping zero adjoints is part of the rule: it keeps 0 * inf out of the sums.
        if (g == 0.0) continue;
        const auto [da, db] = ew_adjoints<F>(g, a[i * sa], b[i * sb]);
        if (ga) ga[i * sa] += da;
        if (gb) gb[i * sb] += db;
    }
}

// The eight partial sums of lane_sum combined pairwise.
inline double combine_lanes(const double* p) {
    return ((p[0] + p[1]) + (p[2] + p[3])) + ((p[4] + p[5]) + (p[6] + p[7]));
}

// Adds term(i) for i < n into eight interleaved partial sums (element i into partial
// i mod 8), combined pairwise as ((p0 + p1) + (p2 + p3)) + ((p4 + p5) + (p6 + p7)).
// The order depends on n alone, never on the vector width the compiler picks or on
// threads, and neighbouring additions overlap instead of queueing on a single chain.
template <class Term>
inline double lane_sum(std::size_t n, Term&& term) {
    constexpr std::size_t kLanes = 8;
    double p[kLanes] = {-0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0};
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes)
        for (std::size_t l = 0; l < kLanes; ++l) p[l] += term(i + l);
    for (std::size_t l = 0; i < n; ++i, ++l) p[l] += term(i);
    return combine_lanes(p);
}

// One block of observations: the predictor and observed values, copied and
// zero-padded to a whole number of groups of eight for the last, partial block.
struct ObsBlock {
    const double* eta;
    const double* y;
    std::size_t n;   // observations in the block
    std::size_t n8;  // n rounded up to a multiple of 8
};

ObsBlock obs_block(const double* eta, const double* y, std::size_t b0, std::size_t n, double* pad) {
    const std::size_t m = std::min(kObsBlock, n - b0);
    const std::size_t m8 = (m + 7) / 8 * 8;
    if (m == m8) return {eta + b0, y + b0, m, m8};
    double* pe = pad;
    double* py = pad + kObsBlock;
    std::copy(eta + b0, eta + b0 + m, pe);
    std::copy(y + b0, y + b0 + m, py);
    std::fill(pe + m, pe + m8, 0.0);
    std::fill(py + m, py + m8, 0.0);
    return {pe, py, m, m8};
}

// Adds a block's terms into eight interleaved partial sums, element i of the
// observations into partial i mod 8, in increasing i: exactly lane_sum's order.
// Padding lanes add -0, which leaves every partial unchanged.
struct LaneSums {
    simd::f64x2 acc[4] = {simd::splat(-0.0), simd::splat(-0.0), simd::splat(-0.0), simd::splat(-0.0)};

    void add_block(double* __restrict terms, const ObsBlock& b) {
        std::fill(terms + b.n, terms + b.n8, -0.0);
        for (std::size_t i = 0; i < b.n8; i += 8)
            for (std::size_t j = 0; j < 4; ++j) acc[j] += simd::load(terms + i + 2 * j);
    }
    double total() const {
        double p[8];
        for (std::size_t j = 0; j < 4; ++j) simd::store(p + 2 * j, acc[j]);
        return combine_lanes(p);
    }
};

// out[i] = e^arg(x[i]) for i < n8 (a multiple of 2). The exponentials take the
// short form, and a block with an argument outside its range goes again through
// the full one; both give the same bits where the short form applies. Nonpositive
// arguments (or NaN) need only the lower bound checked.
template <bool Nonpositive, class Arg>
void exp_pass(const double* __restrict x, double* __restrict out, std::size_t n8, const Arg& arg) {
    const simd::f64x2 low = simd::splat(simd::kExpNormalLow), high = simd::splat(simd::kExpNormalHigh);
    __m128d outside = _mm_setzero_pd();
    for (std::size_t i = 0; i < n8; i += 2) {
        const simd::f64x2 a = arg(simd::load(x + i));
        outside = _mm_or_pd(outside, _mm_cmplt_pd(a, low));
        if constexpr (!Nonpositive) outside = _mm_or_pd(outside, _mm_cmpgt_pd(a, high));
        simd::store(out + i, simd::exp_normal_range(a));
    }
    if (_mm_movemask_pd(outside) != 0)
        for (std::size_t i = 0; i < n8; i += 2) simd::store(out + i, simd::exp(arg(simd::load(x + i))));
}

void exp_pass(const double* __restrict x, double* __restrict out, std::size_t n8) {
    exp_pass<false>(x, out, n8, [](simd::f64x2 v) { return v; });
}

// Sum of the BernoulliLogit terms of observed values 0 and 1; slope[i] receives
// d term_i / d eta_i (room for n rounded up to 8). flip[i] is -0 where y = 1 and +0
// where y = 0 (padded with +0). With w = -eta for y = 1 and w = eta for y = 0, the
// term is -sp(w) = -(log1p(t) + max(w, 0)) with t = e^-|eta|, and the slope -+lg(w):
// bit for bit the stated -sp(-eta) = -(log1p(t) - min(eta, 0)) and lg(-eta) for
// y = 1, without a select per observation. One exponential serves both softplus
// forms and the logistic of either sign.
double bernoulli_binary_terms(const double* eta, const double* flip, std::size_t n, double* slope, double* work) {
    using simd::f64x2;
    double* const pad = work;
    double* const t = work + 2 * kObsBlock;  // e^-|eta|
    double* const terms = work + 3 * kObsBlock;
    const f64x2 zero = simd::splat(0.0), one = simd::splat(1.0), sign = simd::splat(-0.0);
    LaneSums sums;
    for (std::size_t b0 = 0; b0 < n; b0 += kObsBlock) {
        const ObsBlock b = obs_block(eta, flip, b0, n, pad);
        exp_pass<true>(b.eta, t, b.n8, [](simd::f64x2 e) { return simd::neg_abs(e); });
        double* const s = slope + b0;
        for (std::size_t i = 0; i < b.n8; i += 2) {
            const f64x2 f = simd::load(b.y + i);  // the flips
            const f64x2 w = simd::bits_xor(simd::load(b.eta + i), f);
            const f64x2 ti = simd::load(t + i);
            const f64x2 u = ti + 1.0;
            const f64x2 l1p = simd::log1p_unit(ti);
            simd::store(terms + i, -(l1p + simd::max_keep(zero, w)));
            // lg(w) is 1/(t + 1) for w >= 0 and t/(t + 1) below; t <= 1, and a NaN t stays.
            const f64x2 d = simd::max_keep(simd::bits_and(w >= 0.0, one), ti) / u;
            simd::store(s + i, simd::bits_xor(d, simd::bits_xor(f, sign)));
        }
        sums.add_block(terms, b);
    }
    return sums.total();
}

// Sum of the ExponentialLog terms eta - y e^eta; rate[i] receives e^eta_i (room
// for n rounded up to 8).
double exponential_log_terms(const double* eta, const double* y, std::size_t n, double* rate, double* work) {
    double* const pad = work;
    double* const t = work + 2 * kObsBlock;
    LaneSums sums;
    for (std::size_t b0 = 0; b0 < n; b0 += kObsBlock) {
        const ObsBlock b = obs_block(eta, y, b0, n, pad);
        double* const r = rate + b0;
        exp_pass(b.eta, r, b.n8);
        for (std::size_t i = 0; i < b.n8; i += 2)
            simd::store(t + i, simd::load(b.eta + i) - simd::load(b.y + i) * simd::load(r + i));
        sums.add_block(t, b);
    }
    return sums.total();
}

// out[i] = e^eta_i for i < n (room for n rounded up to 8).
void exp_all(const double* eta, std::size_t n, double* out, double* work) {
    for (std::size_t b0 = 0; b0 < n; b0 += kObsBlock) {
        const ObsBlock b = obs_block(eta, eta, b0, n, work);
        exp_pass(b.eta, out + b0, b.n8);
    }
}

inline double sum_of(const double* v, std::size_t n) {
    return lane_sum(n, [v](std::size_t i) { return v[i]; });
}

inline double dot_of(const double* __restrict a, const double* __restrict b, std::size_t n) {
    return lane_sum(n, [a, b](std::size_t i) { return a[i] * b[i]; });
}

// One element (double) or two neighbouring ones (simd::f64x2) of a vector, so that a
// kernel is written once for both widths: each lane performs the one-element
// operations.
template <int N>
using Lanes = std::integral_constant<int, N>;
template <int N>
using lanes_t = std::conditional_t<N == 2, simd::f64x2, double>;
template <int N>
inline lanes_t<N> load_lanes(const double* p) {
    if constexpr (N == 2) return simd::load(p);
    else return *p;
}

// fn(lanes, i) for i in [r0, r1), two at a time and then one.
template <class Fn>
inline void for_lanes(std::size_t r0, std::size_t r1, const Fn& fn) {
    std::size_t i = r0;
    for (; i + 2 <= r1; i += 2) fn(Lanes<2>{}, i);
    if (i < r1) fn(Lanes<1>{}, i);
}

// Adds term(lanes, i) for i in [r0, r1) into eight partials p, element i into
// partial i mod 8 in increasing i (r0 a multiple of 8): lane_sum's order, block by
// block. Whole groups of eight go two lanes at a time, the rest one at a time.
template <class Term>
inline void add_lanes(double* p, std::size_t r0, std::size_t r1, const Term& term) {
    simd::f64x2 acc[4];
    for (std::size_t j = 0; j < 4; ++j) acc[j] = simd::load(p + 2 * j);
    std::size_t i = r0;
    for (; i + 8 <= r1; i += 8)
        for (std::size_t j = 0; j < 4; ++j) acc[j] += term(Lanes<2>{}, i + 2 * j);
    for (std::size_t j = 0; j < 4; ++j) simd::store(p + 2 * j, acc[j]);
    for (std::size_t l = 0; i < r1; ++i, ++l) p[l] += term(Lanes<1>{}, i);
}

// Adds rows [r0, r1) of g[i] * x_t[i] for W columns (and of g[i] itself when Total)
// into eight partials each, as add_lanes: one load of g serves every column.
template <int W, bool Total>
void dot_pass(const double* __restrict g, const Evaluator::LinearTerm* terms, std::size_t r0, std::size_t r1,
              double* __restrict partials) {
    constexpr int R = W + (Total ? 1 : 0);
    const double* __restrict x[W > 0 ? W : 1];
    simd::f64x2 acc[R][4];
    for (int t = 0; t < W; ++t) x[t] = terms[t].column;
    for (int t = 0; t < R; ++t)
        for (std::size_t j = 0; j < 4; ++j) acc[t][j] = simd::load(partials + 8 * t + 2 * j);
    std::size_t i = r0;
    for (; i + 8 <= r1; i += 8) {
        for (std::size_t j = 0; j < 4; ++j) {
            const simd::f64x2 gj = simd::load(g + i + 2 * j);
            for (int t = 0; t < W; ++t) acc[t][j] += gj * simd::load(x[t] + i + 2 * j);
            if constexpr (Total) acc[W][j] += gj;
        }
    }
    for (int t = 0; t < R; ++t)
        for (std::size_t j = 0; j < 4; ++j) simd::store(partials + 8 * t + 2 * j, acc[t][j]);
    for (std::size_t l = 0; i < r1; ++i, ++l) {
        for (int t = 0; t < W; ++t) partials[8 * t + l] += g[i] * x[t][i];
        if constexpr (Total) partials[8 * W + l] += g[i];
    }
}

// Adds rows [r0, r1) (r0 a multiple of 8) of g[i] * cols[t][i] for every t < k (and
// of g[i] itself as entry k when with_total) into partials 8 t .. 8 t + 7, element i
// into partial i mod 8 in increasing i. Up to four sums share a pass over g.
void lane_dot_rows(const double* __restrict g, const Evaluator::LinearTerm* terms, std::size_t k, bool with_total,
                   std::size_t r0, std::size_t r1, double* __restrict partials) {
    constexpr std::size_t kMaxSums = 4;  // 16 accumulator registers
    const std::size_t rows = k + (with_total ? 1 : 0);
    const std::size_t passes = (rows + kMaxSums - 1) / kMaxSums;
    for (std::size_t pass = 0, t = 0; pass < passes; ++pass) {
        const std::size_t w = (rows - t) / (passes - pass);
        const bool total = with_total && t + w == rows;  // the plain sum rides in the last pass
        const std::size_t cols = w - (total ? 1 : 0);
        double* part = partials + 8 * t;
        const Evaluator::LinearTerm* ts = terms + t;
        switch (cols * 2 + (total ? 1 : 0)) {
            case 1: dot_pass<0, true>(g, ts, r0, r1, part); break;
            case 2: dot_pass<1, false>(g, ts, r0, r1, part); break;
            case 3: dot_pass<1, true>(g, ts, r0, r1, part); break;
            case 4: dot_pass<2, false>(g, ts, r0, r1, part); break;
            case 5: dot_pass<2, true>(g, ts, r0, r1, part); break;
            case 6: dot_pass<3, false>(g, ts, r0, r1, part); break;
            case 7: dot_pass<3, true>(g, ts, r0, r1, part); break;
            default: dot_pass<4, false>(g, ts, r0, r1, part); break;
        }
        t += w;
    }
}

constexpr std::size_t kDotBlock = 512;  // rows per block of the backward dots: 4 KiB of adjoints

// lane_sum of g[i] * cols[t][i] for every t < k (and of g[i] itself as entry k when
// with_total), in row blocks so that g stays in L1 while the columns stream past.
// Each partial still receives its elements in increasing order, so every result is
// bit for bit the lane_sum of that product. `partials` holds 8 * (k + 1) doubles.
void lane_dots(const double* __restrict g, const Evaluator::LinearTerm* terms, std::size_t k, bool with_total,
               std::size_t n, double* __restrict partials, double* sums) {
    const std::size_t rows = k + (with_total ? 1 : 0);
    std::fill(partials, partials + 8 * rows, -0.0);
    for (std::size_t b0 = 0; b0 < n; b0 += kDotBlock)
        lane_dot_rows(g, terms, k, with_total, b0, std::min(n, b0 + kDotBlock), partials);
    for (std::size_t t = 0; t < rows; ++t) sums[t] = combine_lanes(partials + 8 * t);
}

// pa[i] += v, or pa[i] = 0 + v for adjoints that were not zero-filled: the same bits.
template <bool Assign, class V>
inline void add_adjoint(double* pa, std::size_t i, V v) {
    if constexpr (std::is_same_v<V, double>) {
        pa[i] = (Assign ? 0.0 : pa[i]) + v;
    } else {
        simd::store(pa + i, (Assign ? simd::splat(0.0) : simd::load(pa + i)) + v);
    }
}

// The predictor of an observation term, element by element or two at a time: read
// from memory, or computed by a pass of a linear predictor.
struct StoredPredictor {
    const double* eta;
    double one(std::size_t i) const { return eta[i]; }
    simd::f64x2 two(std::size_t i) const { return simd::load(eta + i); }
};

// One pass of a linear predictor over W columns: out[i] = (First ? init : out[i]) +
// c[0] x_0[i] + ... + c[W-1] x_{W-1}[i], the columns added one at a time in order.
// Each lane of the two-lane form performs the same operations as the one-element form.
template <int W, bool First>
struct PredictorPass {
    double init;
    double k[W];
    const double* x[W];
    double* out;

    double one(std::size_t i) const {
        double o = First ? init : out[i];
        for (int j = 0; j < W; ++j) o += k[j] * x[j][i];
        out[i] = o;
        return o;
    }
    simd::f64x2 two(std::size_t i) const {
        simd::f64x2 o = First ? simd::splat(init) : simd::load(out + i);
        for (int j = 0; j < W; ++j) o += simd::splat(k[j]) * simd::load(x[j] + i);
        simd::store(out + i, o);
        return o;
    }
};

// Runs a predictor over n elements.
template <class Predictor>
void predictor_only(const Predictor& eta, std::size_t n) {
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) eta.two(i);
    if (i < n) eta.one(i);
}

// The lane_sum of term(eta_i, obs_i, keep_i) over i < n, where term works alike on
// one element and on two (`keep` receives what the backward pass wants). Whole
// groups of eight go two lanes at a time, the rest one at a time; either way each
// element goes through the same operations and into partial i mod 8.
template <class Predictor, class Term>
double paired_terms(const Predictor& eta, const double* __restrict obs, double* __restrict keep, std::size_t n,
                    Term term) {
    using simd::f64x2;
    f64x2 acc[4] = {simd::splat(-0.0), simd::splat(-0.0), simd::splat(-0.0), simd::splat(-0.0)};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (std::size_t j = 0; j < 4; ++j) {
            const std::size_t at = i + 2 * j;
            f64x2 kept;
            acc[j] += term(eta.two(at), simd::load(obs + at), kept);
            simd::store(keep + at, kept);
        }
    }
    double p[8];
    for (std::size_t j = 0; j < 4; ++j) simd::store(p + 2 * j, acc[j]);
    for (std::size_t l = 0; i < n; ++i, ++l) p[l] += term(eta.one(i), obs[i], keep[i]);
    return combine_lanes(p);
}

// A predictor pass that ends no observation term.
struct NoTerm {};

template <int W, bool First, class Term>
double predictor_pass(double init, const double* c, const double* const* cols, std::size_t n, double* out,
                      const Term& term) {
    PredictorPass<W, First> pass{init, {}, {}, out};
    for (int j = 0; j < W; ++j) {
        pass.k[j] = c[j];
        pass.x[j] = cols[j];
    }
    if constexpr (std::is_same_v<Term, NoTerm>) {
        predictor_only(pass, n);
        return 0.0;
    } else {
        return term(pass);
    }
}

// The pass of w columns (at most eight); `term(pass)` runs the last pass together
// with the observation term that alone reads the predictor.
template <bool First, class Term>
double predictor_pass(int w, double init, const double* c, const double* const* cols, std::size_t n, double* out,
                      const Term& term) {
    switch (w) {
        case 1: return predictor_pass<1, First>(init, c, cols, n, out, term);
        case 2: return predictor_pass<2, First>(init, c, cols, n, out, term);
        case 3: return predictor_pass<3, First>(init, c, cols, n, out, term);
        case 4: return predictor_pass<4, First>(init, c, cols, n, out, term);
        case 5: return predictor_pass<5, First>(init, c, cols, n, out, term);
        case 6: return predictor_pass<6, First>(init, c, cols, n, out, term);
        case 7: return predictor_pass<7, First>(init, c, cols, n, out, term);
        default: return predictor_pass<8, First>(init, c, cols, n, out, term);
    }
}

template <class Term>
double predictor_pass(int w, bool first, double init, const double* c, const double* const* cols, std::size_t n,
                      double* out, const Term& term) {
    return first ? predictor_pass<true>(w, init, c, cols, n, out, term)
                 : predictor_pass<false>(w, init, c, cols, n, out, term);
}

}  // namespace

template <class Term>
double Evaluator::run_linear_predictor(const Instr& in, const Term& term) {
    const LinearTerm* terms = linear_terms_.data() + in.aux;
    const double init = in.has_b ? *read_[in.a] : 0.0;
    double* const out = write_[in.self];
    if (in.len == 0) {
        std::fill(out, out + in.n, init);
        if constexpr (std::is_same_v<Term, NoTerm>) return 0.0;
        else return term(StoredPredictor{out});
    }
    // Up to eight columns per pass over the rows, the passes as even as possible; each
    // element still adds its columns one at a time in list order.
    constexpr std::size_t kMaxColumns = 8;
    const std::size_t passes = (in.len + kMaxColumns - 1) / kMaxColumns;
    double total = 0.0;
    for (std::size_t pass = 0, t = 0; pass < passes; ++pass) {
        const std::size_t w = (in.len - t) / (passes - pass);
        double c[kMaxColumns];
        const double* cols[kMaxColumns];
        for (std::size_t j = 0; j < w; ++j) {
            c[j] = *read_[terms[t + j].coef];
            cols[j] = terms[t + j].column;
        }
        if (pass + 1 < passes) predictor_pass(static_cast<int>(w), t == 0, init, c, cols, in.n, out, NoTerm{});
        else total = predictor_pass(static_cast<int>(w), t == 0, init, c, cols, in.n, out, term);
        t += w;
    }
    return total;
}

double Evaluator::forward(const Graph& /*graph*/, std::span<const double> xs) {
    if (xs.size() != n_params_) {
        log_density_ = kNaN;
        return kNaN;
    }
    const double* x = xs.data();
    for (const Instr& in : program_) {
        double* const out = write_[in.self];
        switch (in.kind) {
            case Op::Kind::Elementwise: {
                const double* pa = read_[in.a];
                const std::size_t sa = step_[in.a];
                const double* pb = in.has_b ? read_[in.b] : &kZero;
                const std::size_t sb = in.has_b ? step_[in.b] : 0;
                with_elementwise(static_cast<ElementwiseOp>(in.sub),
                                 [&](auto F) { map_forward<decltype(F)::value>(in.n, pa, sa, pb, sb, out); });
                break;
            }
            case Op::Kind::Gather: {
                const std::uint64_t* k = gather_index_.data() + in.aux;
                const double* xs0 = x + in.start;
                if (in.identity) {
                    for (std::size_t e = 0; e < in.n; ++e) out[e] = xs0[k[e]];
                } else if (in.len <= in.n) {
                    // Transform each span entry once, however many rows share it.
                    double* t = span_buffer_.data();
                    for (std::size_t j = 0; j < in.len; ++j) t[j] = transforms_[in.start + j].apply(xs0[j]);
                    for (std::size_t e = 0; e < in.n; ++e) out[e] = t[k[e]];
                } else {
                    for (std::size_t e = 0; e < in.n; ++e) out[e] = transforms_[in.start + k[e]].apply(xs0[k[e]]);
                }
                break;
            }
            case Op::Kind::Sum: {
                const double* pa = read_[in.a];
                const std::size_t sa = step_[in.a];
                double total = -0.0;
                for (std::size_t i = 0; i < in.len; ++i) total += pa[i * sa];
                *out = total;
                break;
            }
            case Op::Kind::BroadcastObs:
            case Op::Kind::BroadcastRows: std::fill(out, out + in.n, *read_[in.a]); break;
            case Op::Kind::Param: *out = x[in.start]; break;
            case Op::Kind::Add: *out = *read_[in.a] + *read_[in.b]; break;
            case Op::Kind::Mul: *out = *read_[in.a] * *read_[in.b]; break;
            case Op::Kind::Exp: *out = std::exp(*read_[in.a]); break;
            case Op::Kind::Sigmoid: *out = logistic(*read_[in.a]); break;
            case Op::Kind::Interval: *out = interval_map(*read_[in.a], in.k[0], in.k[1]); break;
            case Op::Kind::ScaleVector: {
                const double s = *read_[in.a];
                const double* v = read_[in.b];
                for (std::size_t i = 0; i < in.n; ++i) out[i] = s * v[i];
                break;
            }
            case Op::Kind::AddVectors:
                with_elementwise(ElementwiseOp::Add, [&](auto F) {
                    map_forward<decltype(F)::value>(in.n, read_[in.a], step_[in.a], read_[in.b], step_[in.b], out);
                });
                break;
            case Op::Kind::ShiftVector: {
                const double s = *read_[in.a];
                const double* v = read_[in.b];
                for (std::size_t i = 0; i < in.n; ++i) out[i] = s + v[i];
                break;
            }
            case Op::Kind::NormalLogp: {
                const double xv = *read_[in.a], mu = *read_[in.b], sigma = *read_[in.c];
                if (!valid_scale(sigma)) {
                    *out = -kInf;
                    break;
                }
                const double z = (xv - mu) / sigma;
                *out = (-std::log(sigma) - kLnSqrt2Pi) + z * (z * -0.5);
                break;
            }
            case Op::Kind::ObsLogp: forward_obs(in); break;
            case Op::Kind::HalfNormalLogp: {
                const double z = *read_[in.a], sigma = *read_[in.b];
                if (!valid_scale(sigma)) {
                    *out = -kInf;
                    break;
                }
                const double d = z - std::log(sigma);
                *out = (d - kHalfNormalConst) - 0.5 * std::exp(2.0 * d);
                break;
            }
            case Op::Kind::StudentTLogp:
                *out = autodiff::student_t_logp_scalar(*read_[in.a], *read_[in.b], *read_[in.c], *read_[in.d]);
                break;
            case Op::Kind::PositiveGuard: *out = valid_scale(*read_[in.a]) ? 0.0 : -kInf; break;
            case Op::Kind::BernoulliLogp: {
                const double v = *read_[in.a], p = *read_[in.b];
                if (!(p >= 0.0 && p <= 1.0)) *out = -kInf;
                else if (v == 1.0) *out = std::log(p);
                else if (v == 0.0) *out = std::log1p(-p);
                else *out = -kInf;
                break;
            }
            case Op::Kind::PoissonLogp: *out = count_sampling::log_mass(*read_[in.a], *read_[in.b]); break;
            case Op::Kind::GammaLogp: {
                const double z = *read_[in.a], alpha = *read_[in.b], beta = *read_[in.c];
                if (!valid_scale(alpha) || !valid_scale(beta)) {
                    *out = -kInf;
                    break;
                }
                const double w = z + std::log(beta);
                *out = alpha * w - numerics::ln_gamma(alpha) - std::exp(w);
                break;
            }
            case Op::Kind::LinearPredictor:
                if (!in.fused) run_linear_predictor(in, NoTerm{});
                break;
            case Op::Kind::MatVec: run_matvec_forward(in, x); break;
            case Op::Kind::SpanNormalLogp: {
                const double mu = in.k[0], sigma = in.k[1], head = in.k[2];
                double sum = 0.0;
                for (std::size_t j = 0; j < in.len; ++j) {
                    const double z = (x[in.start + j] - mu) / sigma;
                    sum += head - 0.5 * (z * z);
                }
                *out = sum;
                break;
            }
            case Op::Kind::SpanHalfNormalLogp: {
                const double ln_sigma = in.k[1];
                double sum = 0.0;
                for (std::size_t j = 0; j < in.len; ++j) {
                    if (!in.valid) {
                        sum += -kInf;
                        continue;
                    }
                    const double d = x[in.start + j] - ln_sigma;
                    sum += (d - kHalfNormalConst) - 0.5 * std::exp(2.0 * d);
                }
                *out = sum;
                break;
            }
            case Op::Kind::SpanStudentTLogp: {
                const StudentTConsts c = student_t_consts(in.k[0], in.k[2]);
                double sum = 0.0;
                for (std::size_t j = 0; j < in.len; ++j) sum += student_t_logp(c, x[in.start + j], in.k[1]);
                *out = sum;
                break;
            }
            case Op::Kind::SpanGammaLogp: {
                const double alpha = in.k[0], ln_beta = in.k[2], lg_alpha = in.k[3];
                double sum = 0.0;
                for (std::size_t j = 0; j < in.len; ++j) {
                    if (!in.valid) {
                        sum += -kInf;
                        continue;
                    }
                    const double w = x[in.start + j] + ln_beta;
                    sum += alpha * w - lg_alpha - std::exp(w);
                }
                *out = sum;
                break;
            }
            case Op::Kind::SpanBetaLogp: {
                const double alpha = in.k[0], beta = in.k[1], head = in.k[2];
                double sum = 0.0;
                for (std::size_t j = 0; j < in.len; ++j) {
                    const double xj = x[in.start + j];
                    const double l1p = std::log1p(std::exp(-std::fabs(xj)));
                    sum += head - alpha * softplus_neg_from(xj, l1p) - beta * softplus_from(xj, l1p);
                }
                *out = sum;
                break;
            }
            case Op::Kind::SpanIntervalJacobian: {
                if (!in.valid) {
                    *out = -kInf;
                    break;
                }
                double sum = 0.0;
                for (std::size_t j = 0; j < in.len; ++j) {
                    const double xj = x[in.start + j];
                    const double l1p = std::log1p(std::exp(-std::fabs(xj)));
                    sum += -(softplus_neg_from(xj, l1p) + softplus_from(xj, l1p));
                }
                *out = sum;
                break;
            }
            case Op::Kind::Const:
            case Op::Kind::Data: break;
        }
    }
    double total = -0.0;
    for (const NodeId t : terms_) total += values_[t];
    log_density_ = total;
    return total;
}

template <class Term>
double Evaluator::obs_terms(const ObsPlan& p, NodeId predictor, const double* obs, const Term& term) {
    double* const keep = cache_.data() + p.cache;
    if (p.predictor == kNoInstr) return paired_terms(StoredPredictor{read_[predictor]}, obs, keep, p.n, term);
    return run_linear_predictor(program_[p.predictor],
                                [&](const auto& eta) { return paired_terms(eta, obs, keep, p.n, term); });
}

void Evaluator::forward_obs(const Instr& in) {
    const ObsPlan& p = obs_plans_[in.aux];
    const double* __restrict eta = read_[in.a];
    const double* __restrict y = p.y;
    const std::size_t n = p.n;
    double* __restrict cache = cache_.data() + p.cache;
    const double* __restrict fixed = cache_.data() + p.fixed;
    double& out = values_[in.self];
    const bool fused = p.predictor != kNoInstr;
    const auto family = static_cast<LikelihoodFamily>(in.sub);
    // Normal and LogNormal terms run inside the predictor's last pass; the others
    // read a predictor computed first.
    if (fused && family != LikelihoodFamily::Normal && family != LikelihoodFamily::LogNormal)
        run_linear_predictor(program_[p.predictor], NoTerm{});
    switch (family) {
        case LikelihoodFamily::Normal: {
            const double sigma = *read_[in.b];
            if (!valid_scale(sigma)) {
                if (fused) run_linear_predictor(program_[p.predictor], NoTerm{});
                out = -kInf;
                return;
            }
            // cache receives the standardised residuals r.
            const auto term = [sigma](auto e, auto yv, auto& r) {
                r = (yv - e) / sigma;
                return r * r;
            };
            const double ss = obs_terms(p, in.a, y, term);
            out = (-std::log(sigma) - kLnSqrt2Pi) * static_cast<double>(n) - 0.5 * ss;
            return;
        }
        case LikelihoodFamily::BernoulliLogit:
            // cache receives each observation's slope d term / d eta for the backward pass.
            if (p.binary) {
                out = bernoulli_binary_terms(eta, fixed, n, cache, obs_work_.data());
                return;
            }
            // With other observed values (the binding checks refuse them), one
            // observation at a time: y = 1 gives -sp(-eta) and lg(-eta), y = 0 gives
            // -sp(eta) and -lg(eta), any other y gives y eta - sp(eta) and y - lg(eta).
            out = lane_sum(n, [&](std::size_t i) {
                const double e = eta[i], yi = y[i];
                const double t = simd::exp(simd::splat(-std::fabs(e)))[0];
                const double l1p = simd::log1p_unit(simd::splat(t))[0];
                const bool one = yi == 1.0;
                const double d = ((one ? e <= 0.0 : e >= 0.0) ? 1.0 : t) / (t + 1.0);
                cache[i] = one ? d : (yi == 0.0 ? -d : yi - d);
                if (one) return -(e < 0.0 ? l1p - e : l1p);
                const double sp = e > 0.0 ? e + l1p : l1p;
                return yi == 0.0 ? -sp : yi * e - sp;
            });
            return;
        case LikelihoodFamily::PoissonLog:
            // cache receives lambda = e^eta; fixed[i] is ln Gamma(y + 1), NaN where y is not a count.
            exp_all(eta, n, cache, obs_work_.data());
            out = lane_sum(n, [&](std::size_t i) {
                const double e = eta[i];
                const double lambda = cache[i];
                if (std::isnan(fixed[i]) || !std::isfinite(e) || !(lambda < kInf)) return -kInf;
                if (lambda < std::numeric_limits<double>::min()) return y[i] * e - lambda - fixed[i];
                return count_sampling::log_mass(y[i], lambda);
            });
            return;
        case LikelihoodFamily::ExponentialLog:
            // cache receives the rate e^eta.
            out = exponential_log_terms(eta, y, n, cache, obs_work_.data());
            return;
        case LikelihoodFamily::LogNormal: {
            const double sigma = *read_[in.b];
            if (!valid_scale(sigma)) {
                if (fused) run_linear_predictor(program_[p.predictor], NoTerm{});
                out = -kInf;
                return;
            }
            // fixed[i] is ln y; cache receives the standardised residuals r.
            const double head = -std::log(sigma) - kLnSqrt2Pi;
            const auto term = [sigma, head](auto e, auto ln_y, auto& r) {
                r = (ln_y - e) / sigma;
                return (head - ln_y) - 0.5 * (r * r);
            };
            out = obs_terms(p, in.a, fixed, term);
            return;
        }
        case LikelihoodFamily::NegativeBinomialLog: {
            const double alpha = *read_[in.b];
            out = lane_sum(n, [&](std::size_t i) { return negative_binomial::log_mass(y[i], eta[i], alpha); });
            return;
        }
    }
}

void Evaluator::run_matvec_forward(const Instr& in, const double* x) {
    const MatVecPlan& p = matvec_plans_[in.aux];
    double* out = write_[in.self];
    std::fill(out, out + p.rows, in.has_b ? *read_[in.a] : 0.0);
    const double* beta = x + in.start;
    if (!in.identity) {
        double* s = scratch_.data() + in.start;
        for (std::size_t j = 0; j < p.cols; ++j) s[j] = transforms_[in.start + j].apply(beta[j]);
        beta = s;
    }
    const ConstVecMap b(beta, static_cast<Eigen::Index>(p.cols));
    const auto cols = static_cast<Eigen::Index>(p.cols);
    if (!p.blocked) {
        const RowMajorMap m(p.m, static_cast<Eigen::Index>(p.rows), cols, Eigen::OuterStride<>(cols));
        VecMap(out, static_cast<Eigen::Index>(p.rows)).noalias() += m * b;
        return;
    }
    // Fixed row blocks: every row is computed by the same block product whether the
    // blocks run on one thread or many, so results do not depend on the pool size.
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, p.row_blocks), [&](const auto& range) {
        for (std::uint64_t blk = range.begin(); blk != range.end(); ++blk) {
            const std::uint64_t r0 = blk * p.rows_per_block;
            const auto rn = static_cast<Eigen::Index>(std::min(p.rows, r0 + p.rows_per_block) - r0);
            const RowMajorMap m(p.m + r0 * p.cols, rn, cols, Eigen::OuterStride<>(cols));
            VecMap(out + r0, rn).noalias() += m * b;
        }
    });
}

// ---------------------------------------------------------------- backward

void Evaluator::backward(const Graph& /*graph*/, std::span<const double> xs) {
    if (xs.size() != n_params_) {
        std::fill(gradient_.begin(), gradient_.end(), kNaN);
        return;
    }
    const double* x = xs.data();
    std::fill(adjoints_.begin(), adjoints_.end(), 0.0);
    for (const auto& [at, len] : clear_ranges_) std::fill_n(packed_adjoints_.begin() + at, len, 0.0);
    std::fill(gradient_.begin(), gradient_.end(), 0.0);
    for (const NodeId t : terms_) adjoints_[t] += 1.0;

    double* const grad = gradient_.data();
    auto add_to = [this](NodeId node, double c) {
        if (double* p = adjoint_[node]) *p += c;
    };

    for (auto it = program_.rbegin(); it != program_.rend(); ++it) {
        const Instr& in = *it;
        const bool packed = storage_[in.self].kind == NodeStorage::Kind::Packed;
        const double* const ga = adjoint_[in.self];  // this node's adjoints: one, or one per element
        const double g = *ga;
        if (packed) {
            if (std::all_of(ga, ga + in.n, [](double v) { return v == 0.0; })) continue;
        } else if (g == 0.0) {
            if (in.kind == Op::Kind::ObsLogp) clear_fused_predictor(obs_plans_[in.aux]);
            continue;
        }
        switch (in.kind) {
            case Op::Kind::Elementwise: {
                const double* pb = in.has_b ? read_[in.b] : &kZero;
                const std::size_t sb = in.has_b ? step_[in.b] : 0;
                double* gb = in.has_b ? adjoint_[in.b] : nullptr;
                with_elementwise(static_cast<ElementwiseOp>(in.sub), [&](auto F) {
                    map_backward<decltype(F)::value>(in.n, ga, packed ? 1 : 0, read_[in.a], step_[in.a], pb, sb,
                                                     adjoint_[in.a], gb);
                });
                break;
            }
            case Op::Kind::Gather: {
                const std::uint64_t* k = gather_index_.data() + in.aux;
                double* gs = grad + in.start;
                if (in.identity) {
                    for (std::size_t e = 0; e < in.n; ++e) gs[k[e]] += ga[e];
                } else if (in.len <= in.n) {
                    double* d = span_buffer_.data() + in.len;
                    for (std::size_t j = 0; j < in.len; ++j)
                        d[j] = autodiff::transform_derivative(transforms_[in.start + j], x[in.start + j]);
                    for (std::size_t e = 0; e < in.n; ++e) gs[k[e]] += ga[e] * d[k[e]];
                } else {
                    for (std::size_t e = 0; e < in.n; ++e)
                        gs[k[e]] += ga[e] * autodiff::transform_derivative(transforms_[in.start + k[e]],
                                                                           x[in.start + k[e]]);
                }
                break;
            }
            case Op::Kind::Sum:
                if (double* pa = adjoint_[in.a]) {
                    const std::size_t sa = step_[in.a];
                    for (std::size_t i = 0; i < in.len; ++i) pa[i * sa] += g;
                }
                break;
            case Op::Kind::BroadcastObs:
            case Op::Kind::BroadcastRows: add_to(in.a, sum_of(ga, in.n)); break;
            case Op::Kind::Add:
                add_to(in.a, g);
                add_to(in.b, g);
                break;
            case Op::Kind::Mul: {
                const double va = *read_[in.a], vb = *read_[in.b];
                add_to(in.a, g * vb);
                add_to(in.b, g * va);
                break;
            }
            case Op::Kind::Exp: add_to(in.a, g * values_[in.self]); break;
            case Op::Kind::Sigmoid: add_to(in.a, g * logistic_slope(*read_[in.a])); break;
            case Op::Kind::Interval:
                add_to(in.a, autodiff::interval_adjoint(g, *read_[in.a], in.k[0], in.k[1]));
                break;
            case Op::Kind::ScaleVector: {
                const double s = *read_[in.a];
                const double* v = read_[in.b];
                if (double* pv = adjoint_[in.b])
                    for (std::size_t i = 0; i < in.n; ++i) pv[i] += s * ga[i];
                add_to(in.a, dot_of(ga, v, in.n));
                break;
            }
            case Op::Kind::AddVectors:
                for (const NodeId operand : {in.a, in.b}) {
                    if (step_[operand] == 0) {
                        add_to(operand, sum_of(ga, in.n));
                    } else if (double* po = adjoint_[operand]) {
                        for (std::size_t i = 0; i < in.n; ++i) po[i] += ga[i];
                    }
                }
                break;
            case Op::Kind::ShiftVector:
                if (double* pv = adjoint_[in.b])
                    for (std::size_t i = 0; i < in.n; ++i) pv[i] += ga[i];
                add_to(in.a, sum_of(ga, in.n));
                break;
            case Op::Kind::NormalLogp: {
                const double xv = *read_[in.a], mu = *read_[in.b], sigma = *read_[in.c];
                if (!valid_scale(sigma)) break;
                const double z = (xv - mu) / sigma;
                add_to(in.a, -(g * z / sigma));
                add_to(in.b, g * z / sigma);
                add_to(in.c, g * (z * z - 1.0) / sigma);
                break;
            }
            case Op::Kind::ObsLogp: backward_obs(in, g); break;
            case Op::Kind::HalfNormalLogp: {
                const double z = *read_[in.a], sigma = *read_[in.b];
                if (!valid_scale(sigma)) break;
                const double q = std::exp(2.0 * (z - std::log(sigma)));
                add_to(in.a, g * (1.0 - q));
                add_to(in.b, g * (q - 1.0) / sigma);
                break;
            }
            case Op::Kind::StudentTLogp: {
                const auto d =
                    autodiff::student_t_derivatives(*read_[in.a], *read_[in.b], *read_[in.c], *read_[in.d]);
                add_to(in.a, g * d.d_x);
                add_to(in.c, -(g * d.d_x));
                add_to(in.d, g * d.d_sigma);
                add_to(in.b, g * d.d_nu);
                break;
            }
            case Op::Kind::BernoulliLogp: {
                const double v = *read_[in.a], p = *read_[in.b];
                double slope = 0.0;
                if (p >= 0.0 && p <= 1.0) {
                    if (v == 1.0) slope = 1.0 / (p == 0.0 ? 0.0 : p);  // -0 counts as +0
                    else if (v == 0.0) slope = -1.0 / (1.0 - p);
                }
                add_to(in.b, g * slope);
                break;
            }
            case Op::Kind::PoissonLogp: {
                const double k = *read_[in.a], lambda = *read_[in.b];
                const bool count = std::isfinite(k) && k >= 0.0 && std::trunc(k) == k;
                double slope = 0.0;
                if (count && lambda >= 0.0 && lambda < kInf) {
                    if (k == 0.0) slope = -1.0;
                    else {
                        const double l = lambda == 0.0 ? 0.0 : lambda;  // -0 counts as +0
                        slope = (k - l) / l;
                    }
                }
                add_to(in.b, g * slope);
                break;
            }
            case Op::Kind::GammaLogp: {
                const double z = *read_[in.a], alpha = *read_[in.b], beta = *read_[in.c];
                if (!valid_scale(alpha) || !valid_scale(beta)) break;
                const double w = z + std::log(beta);
                const double u = std::exp(w);
                add_to(in.a, g * (alpha - u));
                add_to(in.b, g * (w - autodiff::digamma(alpha)));
                add_to(in.c, g * (alpha - u) / beta);
                break;
            }
            case Op::Kind::LinearPredictor: {
                const LinearTerm* terms = linear_terms_.data() + in.aux;
                // A fused predictor's dot products were taken by its observation term.
                double* sums = in.fused ? fused_sums_.data() + in.sums : lane_partials_.data() + 8 * (in.len + 1);
                if (!in.fused) lane_dots(ga, terms, in.len, in.has_b, in.n, lane_partials_.data(), sums);
                for (std::size_t t = 0; t < in.len; ++t) add_to(terms[t].coef, sums[t]);
                if (in.has_b) add_to(in.a, sums[in.len]);
                break;
            }
            case Op::Kind::MatVec: run_matvec_backward(in, x, ga); break;
            case Op::Kind::SpanNormalLogp: {
                const double mu = in.k[0], sigma = in.k[1];
                for (std::size_t j = 0; j < in.len; ++j) {
                    const double z = (x[in.start + j] - mu) / sigma;
                    grad[in.start + j] -= g * z / sigma;
                }
                break;
            }
            case Op::Kind::SpanHalfNormalLogp: {
                const double ln_sigma = in.k[1];
                for (std::size_t j = 0; j < in.len; ++j)
                    grad[in.start + j] += g * (1.0 - std::exp(2.0 * (x[in.start + j] - ln_sigma)));
                break;
            }
            case Op::Kind::SpanStudentTLogp: {
                const StudentTConsts c = student_t_consts(in.k[0], in.k[2]);
                for (std::size_t j = 0; j < in.len; ++j)
                    grad[in.start + j] += g * student_t_dx_at(c, x[in.start + j], in.k[1]);
                break;
            }
            case Op::Kind::SpanGammaLogp: {
                const double alpha = in.k[0], ln_beta = in.k[2];
                for (std::size_t j = 0; j < in.len; ++j)
                    grad[in.start + j] += g * (alpha - std::exp(x[in.start + j] + ln_beta));
                break;
            }
            case Op::Kind::SpanBetaLogp: {
                const double alpha = in.k[0], beta = in.k[1];
                for (std::size_t j = 0; j < in.len; ++j) {
                    const double xj = x[in.start + j];
                    const double t = std::exp(-std::fabs(xj));
                    grad[in.start + j] += g * (alpha * logistic_from(-xj, t) - beta * logistic_from(xj, t));
                }
                break;
            }
            case Op::Kind::SpanIntervalJacobian: {
                if (!in.valid) break;
                for (std::size_t j = 0; j < in.len; ++j) {
                    const double xj = x[in.start + j];
                    grad[in.start + j] += g * (1.0 - 2.0 * logistic_from(xj, std::exp(-std::fabs(xj))));
                }
                break;
            }
            case Op::Kind::Param:
            case Op::Kind::Const:
            case Op::Kind::Data:
            case Op::Kind::PositiveGuard: break;
        }
    }
    // Parameters reached through Op::Param nodes; every such node contributes.
    for (const auto& [index, node] : param_reads_) grad[index] += adjoints_[node];
}

void Evaluator::clear_fused_predictor(const ObsPlan& p) {
    if (p.predictor == kNoInstr) return;
    const Instr& lp = program_[p.predictor];
    std::fill_n(adjoint_[lp.self], lp.n, 0.0);
}

template <class Rows>
void Evaluator::observation_rows(const ObsPlan& p, const Rows& rows) {
    if (p.predictor == kNoInstr) {
        rows(std::size_t{0}, p.n);
        return;
    }
    const Instr& lp = program_[p.predictor];
    const LinearTerm* terms = linear_terms_.data() + lp.aux;
    const double* pa = adjoint_[lp.self];
    double* partials = lane_partials_.data();
    const std::size_t dots = lp.len + (lp.has_b ? 1 : 0);
    std::fill(partials, partials + 8 * dots, -0.0);
    for (std::size_t b0 = 0; b0 < p.n; b0 += kDotBlock) {
        const std::size_t b1 = std::min(p.n, b0 + kDotBlock);
        rows(b0, b1);
        lane_dot_rows(pa, terms, lp.len, lp.has_b, b0, b1, partials);
    }
    double* sums = fused_sums_.data() + lp.sums;
    for (std::size_t t = 0; t < dots; ++t) sums[t] = combine_lanes(partials + 8 * t);
}

void Evaluator::backward_obs(const Instr& in, double g) {
    const ObsPlan& p = obs_plans_[in.aux];
    const double* __restrict y = p.y;
    const std::size_t n = p.n;
    const double* __restrict cache = cache_.data() + p.cache;
    auto add_dispersion = [&](double c) {
        if (double* ps = adjoint_[in.b]) *ps += c;
    };
    const auto family = static_cast<LikelihoodFamily>(in.sub);
    if (family == LikelihoodFamily::NegativeBinomialLog) {
        const double* __restrict eta = read_[in.a];
        double* __restrict pa = storage_[in.a].kind == NodeStorage::Kind::Packed ? adjoint_[in.a] : nullptr;
        const double alpha = *read_[in.b];
        const double sum = lane_sum(n, [&](std::size_t i) {
            const auto [d_eta, d_alpha] = negative_binomial::gradients(y[i], eta[i], alpha);
            if (pa) pa[i] += g * d_eta;
            return d_alpha;
        });
        add_dispersion(g * sum);
        return;
    }
    const bool fused = p.predictor != kNoInstr;
    double* const pa = storage_[in.a].kind == NodeStorage::Kind::Packed ? adjoint_[in.a] : nullptr;
    // Adds the predictor adjoints d(lanes, i) of rows [b0, b1): over a fused
    // predictor's adjoints, which were not zero-filled, as 0 + d.
    auto adjoint_rows = [pa, fused](auto d) {
        return [d, pa, fused](std::size_t b0, std::size_t b1) {
            for_lanes(b0, b1, [&](auto lanes, std::size_t i) {
                if (fused) add_adjoint<true>(pa, i, d(lanes, i));
                else add_adjoint<false>(pa, i, d(lanes, i));
            });
        };
    };
    switch (family) {
        case LikelihoodFamily::Normal:
        case LikelihoodFamily::LogNormal: {
            // cache holds the standardised residuals r of the forward pass.
            const double sigma = *read_[in.b];
            if (!valid_scale(sigma)) {
                clear_fused_predictor(p);
                return;
            }
            // g r / sigma as (g / sigma) r: one division per node instead of one per
            // observation, unless g / sigma leaves the finite range.
            const double q = g / sigma;
            double spread[8] = {-0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0};
            // One pass over each block adds r^2 - 1 to the spread and d(r) to the adjoints.
            const auto spread_with = [&](const auto& d) {
                const auto term = [&](auto lanes, std::size_t i) {
                    const auto r = load_lanes<decltype(lanes)::value>(cache + i);
                    if (fused) add_adjoint<true>(pa, i, d(r));
                    else add_adjoint<false>(pa, i, d(r));
                    return r * r - 1.0;
                };
                observation_rows(p, [&](std::size_t b0, std::size_t b1) { add_lanes(spread, b0, b1, term); });
            };
            if (!pa) {
                add_lanes(spread, 0, n, [cache](auto lanes, std::size_t i) {
                    const auto r = load_lanes<decltype(lanes)::value>(cache + i);
                    return r * r - 1.0;
                });
            } else if (std::isfinite(q)) {
                spread_with([q](auto r) { return decltype(r)(q * r); });
            } else {
                spread_with([g, sigma](auto r) { return decltype(r)(g * r / sigma); });
            }
            add_dispersion(g * (combine_lanes(spread) / sigma));
            return;
        }
        case LikelihoodFamily::BernoulliLogit:
            // cache holds the slopes computed by the forward pass.
            if (pa)
                observation_rows(p, adjoint_rows([cache, g](auto lanes, std::size_t i) {
                                     return g * load_lanes<decltype(lanes)::value>(cache + i);
                                 }));
            return;
        case LikelihoodFamily::PoissonLog:
            // cache holds e^eta.
            if (pa)
                observation_rows(p, adjoint_rows([y, cache, g](auto lanes, std::size_t i) {
                                     constexpr int N = decltype(lanes)::value;
                                     return g * (load_lanes<N>(y + i) - load_lanes<N>(cache + i));
                                 }));
            return;
        case LikelihoodFamily::ExponentialLog:
            // cache holds the rate e^eta.
            if (pa)
                observation_rows(p, adjoint_rows([y, cache, g](auto lanes, std::size_t i) {
                                     constexpr int N = decltype(lanes)::value;
                                     return g * (1.0 - load_lanes<N>(y + i) * load_lanes<N>(cache + i));
                                 }));
            return;
        case LikelihoodFamily::NegativeBinomialLog: return;
    }
}

void Evaluator::run_matvec_backward(const Instr& in, const double* x, const double* adj) {
    const MatVecPlan& p = matvec_plans_[in.aux];
    const auto rows = static_cast<Eigen::Index>(p.rows);
    const auto cols = static_cast<Eigen::Index>(p.cols);
    // Identity spans take M^T a straight into the gradient; others go through scratch
    // and the transforms' derivatives.
    double* target = in.identity ? gradient_.data() + in.start : scratch_.data() + in.start;
    if (!in.identity) std::fill(target, target + p.cols, 0.0);
    const ConstVecMap a(adj, rows);
    if (!p.blocked) {
        const RowMajorMap m(p.m, rows, cols, Eigen::OuterStride<>(cols));
        VecMap(target, cols).noalias() += m.transpose() * a;
    } else if (p.backward_by_columns) {
        // Wide matrices: fixed column blocks each own a slice of the target.
        tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, p.col_blocks), [&](const auto& range) {
            for (std::uint64_t blk = range.begin(); blk != range.end(); ++blk) {
                const std::uint64_t c0 = blk * p.cols_per_block;
                const auto cn = static_cast<Eigen::Index>(std::min(p.cols, c0 + p.cols_per_block) - c0);
                const RowMajorMap m(p.m + c0, rows, cn, Eigen::OuterStride<>(cols));
                VecMap(target + c0, cn).noalias() += m.transpose() * a;
            }
        });
    } else {
        // Tall matrices: fixed row blocks each write a partial product, then the
        // partials are added in block order, whatever thread computed them.
        double* partials = partials_.data() + p.partials;
        tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, p.row_blocks), [&](const auto& range) {
            for (std::uint64_t blk = range.begin(); blk != range.end(); ++blk) {
                const std::uint64_t r0 = blk * p.rows_per_block;
                const auto rn = static_cast<Eigen::Index>(std::min(p.rows, r0 + p.rows_per_block) - r0);
                const RowMajorMap m(p.m + r0 * p.cols, rn, cols, Eigen::OuterStride<>(cols));
                VecMap part(partials + blk * p.cols, cols);
                part.setZero();
                part.noalias() += m.transpose() * ConstVecMap(adj + r0, rn);
            }
        });
        for (std::uint64_t blk = 0; blk < p.row_blocks; ++blk) {
            const double* part = partials + blk * p.cols;
            for (std::uint64_t j = 0; j < p.cols; ++j) target[j] += part[j];
        }
    }
    if (!in.identity)
        for (std::uint64_t j = 0; j < p.cols; ++j)
            gradient_[in.start + j] +=
                target[j] * autodiff::transform_derivative(transforms_[in.start + j], x[in.start + j]);
    if (in.has_b)
        if (double* pi = adjoint_[in.a]) *pi += sum_of(adj, p.rows);
}

}  // namespace vornak
