/*
 * Implements the specification types: kind-name tables, field-wise equality for priors, and
 * predictor expression trees whose factories record whether each node yields a scalar and how deep
 * it is nested. Copying, moving, comparing and destroying those trees walk them with heap
 * worklists or rotations instead of recursion, so a deeply nested expression costs no call stack;
 * operand_slots and operands give every walk the same view of a node's one or two children. The
 * spec namespace adds structural copies and equality of whole models, size checks on vector
 * parameters and parameter totals, collection of parameter names from expressions, and the depth
 * checks.
 */
#include "model/spec.hpp"

#include <array>
#include <limits>
#include <span>
#include <tuple>

#include <fmt/format.h>

#include "base/size_limit.hpp"

namespace vornak {

namespace {

using detail::Overloaded;

// kind_name indexes this table by the Kind cast to an integer, so the entry at position k must be
// the name of kind k.
constexpr std::array<std::string_view, PriorSpec::kKindCount> kPriorKindNames = {
    "Normal", "HalfNormal", "Exponential", "LogNormal", "StudentT", "Uniform",
    "Bernoulli", "Poisson", "Gamma", "Beta", "VectorNormal",
};

// Indexed by MuExpr::Kind in the same way as the prior names, so entries must follow the kind
// order.
constexpr std::array<std::string_view, MuExpr::kKindCount> kExprKindNames = {
    "Data", "Gather", "Unary", "Binary", "Sum", "Const", "ParamTimesData", "Add", "Param", "MatVec",
};

// Each overload ties one prior's fields into a tuple of references, which operator== compares
// element by element; a field left out here is ignored by equality.
auto prior_fields(const PriorSpec::Normal& p) { return std::tie(p.name, p.mu, p.sigma); }
auto prior_fields(const PriorSpec::HalfNormal& p) { return std::tie(p.name, p.sigma); }
auto prior_fields(const PriorSpec::Exponential& p) { return std::tie(p.name, p.rate); }
auto prior_fields(const PriorSpec::LogNormal& p) { return std::tie(p.name, p.mu, p.sigma); }
auto prior_fields(const PriorSpec::StudentT& p) { return std::tie(p.name, p.nu, p.mu, p.sigma); }
auto prior_fields(const PriorSpec::Uniform& p) { return std::tie(p.name, p.lower, p.upper); }
auto prior_fields(const PriorSpec::Bernoulli& p) { return std::tie(p.name, p.p); }
auto prior_fields(const PriorSpec::Poisson& p) { return std::tie(p.name, p.lam); }
auto prior_fields(const PriorSpec::Gamma& p) { return std::tie(p.name, p.alpha, p.beta); }
auto prior_fields(const PriorSpec::Beta& p) { return std::tie(p.name, p.alpha, p.beta); }
auto prior_fields(const PriorSpec::VectorNormal& p) { return std::tie(p.name, p.n, p.mu, p.sigma); }

// The payload of a node without its operands: kind, operation, names and literal.
bool same_payload(const MuExpr& a, const MuExpr& b) {
    // Only the payload is compared; operands are compared by operator== through its worklist.
    // Because the kinds match, each branch dereferences b.as<T>() without a check. Const compares
    // doubles with ==, so a NaN constant never equals itself and 0.0 equals -0.0.
    if (a.kind() != b.kind()) return false;
    return std::visit(
        Overloaded{
            [&](const MuExpr::Data& x) { return x.key == b.as<MuExpr::Data>()->key; },
            [&](const MuExpr::Gather& x) {
                const auto* y = b.as<MuExpr::Gather>();
                return x.param_name == y->param_name && x.data_key == y->data_key;
            },
            [&](const MuExpr::Unary& x) { return x.op == b.as<MuExpr::Unary>()->op; },
            [&](const MuExpr::Binary& x) { return x.op == b.as<MuExpr::Binary>()->op; },
            [&](const MuExpr::Sum&) { return true; },
            [&](const MuExpr::Const& x) { return x.value == b.as<MuExpr::Const>()->value; },
            [&](const MuExpr::ParamTimesData& x) {
                const auto* y = b.as<MuExpr::ParamTimesData>();
                return x.param_name == y->param_name && x.data_key == y->data_key;
            },
            [&](const MuExpr::Add&) { return true; },
            [&](const MuExpr::Param& x) { return x.name == b.as<MuExpr::Param>()->name; },
            [&](const MuExpr::MatVec& x) {
                const auto* y = b.as<MuExpr::MatVec>();
                return x.param_name == y->param_name && x.data_key == y->data_key;
            },
        },
        a.node());
}

}  // namespace

// ---------------------------------------------------------------- PriorSpec

std::string_view PriorSpec::kind_name(Kind kind) { return kPriorKindNames[static_cast<std::size_t>(kind)]; }

const std::string& PriorSpec::name() const {
    // Every prior alternative has a name field, so one generic lambda serves all of them.
    return std::visit([](const auto& p) -> const std::string& { return p.name; }, v);
}

bool operator==(const PriorSpec& a, const PriorSpec& b) {
    // The index check comes first so that b.as<T>() below matches a's alternative.
    if (a.v.index() != b.v.index()) return false;
    return std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            return prior_fields(x) == prior_fields(*b.as<T>());
        },
        a.v);
}

// ---------------------------------------------------------------- MuExpr

MuExpr MuExpr::data(std::string key) { return MuExpr(Data{std::move(key)}, false, 1); }

// Leaves that read data (Data, Gather, ParamTimesData, MatVec) are non-scalar at depth 1; Const
// and Param are scalar leaves.
MuExpr MuExpr::gather(std::string param_name, std::string data_key) {
    return MuExpr(Gather{std::move(param_name), std::move(data_key)}, false, 1);
}

MuExpr MuExpr::unary(ElementwiseOp op, MuExpr operand) {
    // A unary operation keeps its operand's scalarness and adds one level of depth.
    const bool scalar = operand.scalar_;
    const std::uint64_t depth = operand.depth_ + 1;
    return MuExpr(Unary{op, std::make_unique<const MuExpr>(std::move(operand))}, scalar, depth);
}

MuExpr MuExpr::binary(ElementwiseOp op, MuExpr left, MuExpr right) {
    // Scalar only when both sides are; depth is one above the deeper side, so operands of depth 3
    // and 1 give 4.
    const bool scalar = left.scalar_ && right.scalar_;
    const std::uint64_t depth = std::max(left.depth_, right.depth_) + 1;
    return MuExpr(Binary{op, std::make_unique<const MuExpr>(std::move(left)),
                         std::make_unique<const MuExpr>(std::move(right))},
                  scalar, depth);
}

MuExpr MuExpr::sum(MuExpr operand) {
    const std::uint64_t depth = operand.depth_ + 1;
    // Sum reduces its operand to one value, so it is scalar whatever the operand is.
    return MuExpr(Sum{std::make_unique<const MuExpr>(std::move(operand))}, true, depth);
}

MuExpr MuExpr::constant(double value) { return MuExpr(Const{value}, true, 1); }

MuExpr MuExpr::param_times_data(std::string param_name, std::string data_key) {
    return MuExpr(ParamTimesData{std::move(param_name), std::move(data_key)}, false, 1);
}

MuExpr MuExpr::add(MuExpr left, MuExpr right) {
    // Same scalar and depth rule as binary: an Add of two scalar Params is scalar at depth 2.
    const bool scalar = left.scalar_ && right.scalar_;
    const std::uint64_t depth = std::max(left.depth_, right.depth_) + 1;
    return MuExpr(
        Add{std::make_unique<const MuExpr>(std::move(left)), std::make_unique<const MuExpr>(std::move(right))},
        scalar, depth);
}

MuExpr MuExpr::param(std::string name) { return MuExpr(Param{std::move(name)}, true, 1); }

MuExpr MuExpr::matvec(std::string param_name, std::string data_key) {
    return MuExpr(MatVec{std::move(param_name), std::move(data_key)}, false, 1);
}

std::string_view MuExpr::kind_name(Kind kind) { return kExprKindNames[static_cast<std::size_t>(kind)]; }

// Leaves return two nulls and one-operand nodes a null second entry, so callers test each pointer.
std::array<const MuExpr*, 2> MuExpr::operands() const {
    return std::visit(
        Overloaded{
            [](const Unary& u) { return std::array<const MuExpr*, 2>{u.operand.get(), nullptr}; },
            [](const Sum& s) { return std::array<const MuExpr*, 2>{s.operand.get(), nullptr}; },
            [](const Binary& b) { return std::array<const MuExpr*, 2>{b.left.get(), b.right.get()}; },
            [](const Add& a) { return std::array<const MuExpr*, 2>{a.left.get(), a.right.get()}; },
            [](const auto&) { return std::array<const MuExpr*, 2>{nullptr, nullptr}; },
        },
        node_);
}

bool MuExpr::has_operands() const {
    const auto ops = operands();
    return ops[0] || ops[1];
}

MuExpr::MuExpr(const MuExpr& other) : scalar_(other.scalar_), depth_(other.depth_) {
    // Top-down with a worklist: each node copies its payload and gets placeholder
    // operands that are filled later, so a long chain costs no stack.
    std::vector<std::pair<const MuExpr*, MuExpr*>> pending;
    // Allocates an empty node for the copy, records which source subtree must later fill it, and
    // hands ownership to the parent slot; the raw target pointer stays valid because that slot
    // keeps owning it.
    auto placeholder = [&](const Operand& source) {
        auto target = std::make_unique<MuExpr>();
        pending.emplace_back(source.get(), target.get());
        return Operand(std::move(target));
    };
    auto copy_payload = [&](const MuExpr& src, MuExpr& dst) {
        dst.scalar_ = src.scalar_;
        dst.depth_ = src.depth_;
        dst.node_ = std::visit(
            Overloaded{
                [&](const Unary& u) -> Variant { return Unary{u.op, placeholder(u.operand)}; },
                [&](const Sum& s) -> Variant { return Sum{placeholder(s.operand)}; },
                [&](const Binary& b) -> Variant {
                    // The left placeholder is made in its own statement because the order in which
                    // arguments are evaluated is unspecified; this fixes which subtree is queued
                    // first.
                    Operand left = placeholder(b.left);
                    return Binary{b.op, std::move(left), placeholder(b.right)};
                },
                [&](const Add& a) -> Variant {
                    Operand left = placeholder(a.left);
                    return Add{std::move(left), placeholder(a.right)};
                },
                [](const auto& leaf) -> Variant { return leaf; },
            },
            src.node_);
    };
    // The root's payload goes straight into *this; every other node is filled from the worklist,
    // which holds only nodes whose operands are still placeholders.
    copy_payload(other, *this);
    while (!pending.empty()) {
        const auto [src, dst] = pending.back();
        pending.pop_back();
        copy_payload(*src, *dst);
    }
}

// The moved-from expression becomes a Const 0.0 leaf, so it stays a valid tree and its destructor
// has nothing to release.
MuExpr::MuExpr(MuExpr&& other) noexcept
    : node_(std::move(other.node_)), scalar_(other.scalar_), depth_(other.depth_) {
    other.node_ = Const{0.0};
    other.scalar_ = true;
    other.depth_ = 1;
}

MuExpr& MuExpr::operator=(const MuExpr& other) {
    // Copy first: `other` may be a subtree of this expression.
    MuExpr copy(other);
    *this = std::move(copy);
    return *this;
}

MuExpr& MuExpr::operator=(MuExpr&& other) noexcept {
    // Without this check, moving *this into `old` would also empty `other`, and the assignment
    // would leave a lone constant.
    if (this == &other) return *this;
    // `old` keeps the previous tree alive while `other`'s payload is taken, which matters when
    // `other` is a node inside that tree; that node is left as a Const leaf and dies with `old`.
    MuExpr old(std::move(*this));
    node_ = std::move(other.node_);
    scalar_ = other.scalar_;
    depth_ = other.depth_;
    other.node_ = Const{0.0};
    other.scalar_ = true;
    other.depth_ = 1;
    return *this;  // `old` is torn down here, after the new tree is in place
}

MuExpr::~MuExpr() {
    // Children are released through destroy_detached, so each child's own destructor runs with
    // empty slots and does not recurse.
    if (has_operands()) release_operands();
}

// The operand slots of a node: the first (operand, or left) and the second (right),
// null where the node has none.
std::array<MuExpr::Operand*, 2> MuExpr::operand_slots(MuExpr& e) {
    return std::visit(Overloaded{
                          [](MuExpr::Unary& u) { return std::array<MuExpr::Operand*, 2>{&u.operand, nullptr}; },
                          [](MuExpr::Sum& s) { return std::array<MuExpr::Operand*, 2>{&s.operand, nullptr}; },
                          [](MuExpr::Binary& b) { return std::array<MuExpr::Operand*, 2>{&b.left, &b.right}; },
                          [](MuExpr::Add& a) { return std::array<MuExpr::Operand*, 2>{&a.left, &a.right}; },
                          [](auto&) { return std::array<MuExpr::Operand*, 2>{nullptr, nullptr}; },
                      },
                      e.node_);
}

// Destroys a detached tree by right rotations, so that every node dies with empty
// operand slots: no recursion and no allocation, whatever the tree's shape (a
// destructor has no way to report a failed allocation).
void MuExpr::destroy_detached(Operand root) noexcept {
    // The loop keeps `root` owning all that is left. For Unary(Unary(Data)): the inner Unary is
    // spliced out, leaving Unary(Data); then the Data leaf is reset; then the outer node has no
    // first operand and no second slot, so it is reset and `root` becomes null.
    while (root) {
        auto& node = const_cast<MuExpr&>(*root);  // owned solely by this tree
        const auto [first, second] = operand_slots(node);
        if (first && *first) {
            MuExpr::Operand child = std::move(*first);
            auto& c = const_cast<MuExpr&>(*child);
            const auto [child_first, child_second] = operand_slots(c);
            // For Add(Add(a, b), c) the rotation gives Add(a, Add(b, c)); each rotation moves one
            // node off the left spine, so the loop ends.
            if (child_second) {
                // Rotate: the child's right subtree becomes this node's first operand,
                // and this node becomes the child's right operand.
                *first = std::move(*child_second);
                *child_second = std::move(root);
                root = std::move(child);
            } else if (child_first) {
                // A one-operand child: splice its operand into its place and drop it.
                *first = std::move(*child_first);
                child.reset();
            } else {
                child.reset();  // a leaf
            }
        } else {
            // The right operand is moved out before the node is reset, so the node dies with empty
            // slots and the walk goes on down the right side.
            MuExpr::Operand next = second ? std::move(*second) : nullptr;
            root.reset();  // no operands left
            root = std::move(next);
        }
    }
}

void MuExpr::release_operands() noexcept {
    // Each slot is detached from this node before its subtree is destroyed.
    for (Operand* slot : operand_slots(*this))
        if (slot) destroy_detached(std::move(*slot));
}

bool operator==(const MuExpr& a, const MuExpr& b) {
    // Pairs are pushed only where x has an operand; y has one in the same slot because
    // same_payload already matched the kinds. Scalarness and depth are not compared, since the
    // factories derive them from the tree.
    std::vector<std::pair<const MuExpr*, const MuExpr*>> pending{{&a, &b}};
    while (!pending.empty()) {
        const auto [x, y] = pending.back();
        pending.pop_back();
        if (!same_payload(*x, *y)) return false;
        const auto xs = x->operands();
        const auto ys = y->operands();
        for (std::size_t i = 0; i < 2; ++i)
            if (xs[i]) pending.emplace_back(xs[i], ys[i]);
    }
    return true;
}

// ---------------------------------------------------------------- DisplayParamSpec

const std::string& DisplayParamSpec::name() const {
    // Every display alternative carries a name, read through one generic lambda.
    return std::visit([](const auto& d) -> const std::string& { return d.name; }, v);
}

// ---------------------------------------------------------------- spec

namespace spec {

ModelSpec ModelSpec::structure_definition() const {
    // Copies the structural parts only; vector_data and matrix_data stay as a default ModelSpec
    // has them.
    ModelSpec out;
    out.dimensions = dimensions;
    out.potentials = potentials;
    out.deterministics = deterministics;
    out.priors = priors;
    out.likelihoods = likelihoods;
    return out;
}

bool operator==(const ModelSpec& a, const ModelSpec& b) {
    // Walks both maps in step after the sizes match, so they are equal only when entries pair up
    // in iteration order with the same key, values and shape.
    auto same_matrices = [](const MatrixDataMap& x, const MatrixDataMap& y) {
        if (x.size() != y.size()) return false;
        for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
            if (i->first != j->first || i->second.values != j->second.values || i->second.rows != j->second.rows ||
                i->second.cols != j->second.cols)
                return false;
        }
        return true;
    };
    // Vector data is compared with the map's own ==, matrix data with the helper above.
    return a.dimensions == b.dimensions && a.potentials == b.potentials && a.deterministics == b.deterministics &&
           a.priors == b.priors && a.likelihoods == b.likelihoods && a.vector_data == b.vector_data &&
           same_matrices(a.matrix_data, b.matrix_data);
}

std::expected<void, ModelError> check_vector_parameter_length(std::string_view name, std::uint64_t n) {
    // A single factor n is checked against kMaxParameterValues; a failure becomes an invalid-model
    // error carrying the suggested remedy.
    const auto checked = check_request_size(
        fmt::format("vector parameter '{}'", name), {n}, kMaxParameterValues,
        "declare a shorter vector parameter, or multiply the parameter by a matrix with fewer columns");
    if (!checked) return std::unexpected(ModelError::invalid(checked.error()));
    return {};
}

std::expected<void, ModelError> check_parameter_total(std::uint64_t total, bool overflows) {
    // A sum past 64 bits is handed on as an overflowing product, which gives the
    // overflow form of the message.
    constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
    // A total that fits is passed as total × 1, so the checked product equals the total itself.
    const std::array<std::uint64_t, 2> factors = overflows ? std::array{kAll, kAll} : std::array{total, 1ul};
    const auto checked = check_request_size("model parameters", std::span(factors), kMaxParameterValues,
                                            "declare fewer or shorter parameters");
    if (!checked) return std::unexpected(ModelError::invalid(checked.error()));
    return {};
}

// Turns a parameter-reference error into a reference-kind ModelError with the same message.
ModelError param_error(ParamRefError error) { return ModelError::reference(error.message()); }

void collect_expr_param_names(const MuExpr& expr, std::vector<std::string>& names) {
    // Names are appended in visit order, one per occurrence, so a parameter used twice appears
    // twice.
    for_each_node(expr, [&](const MuExpr& e) {
        std::visit(Overloaded{
                       [&](const MuExpr::Param& p) { names.push_back(p.name); },
                       [&](const MuExpr::Gather& g) { names.push_back(g.param_name); },
                       [&](const MuExpr::ParamTimesData& p) { names.push_back(p.param_name); },
                       [&](const MuExpr::MatVec& m) { names.push_back(m.param_name); },
                       [](const auto&) {},
                   },
                   e.node());
        return true;
    });
}

std::expected<void, ModelError> check_expression_depth(const MuExpr& expr, std::string_view owner) {
    // A depth equal to kMaxDepth is accepted; only deeper expressions fail.
    if (expr.depth() <= MuExpr::kMaxDepth) return {};
    return std::unexpected(ModelError::invalid(fmt::format(
        "expression of {} is nested {} levels deep, above the limit of {} levels", owner, expr.depth(),
        MuExpr::kMaxDepth)));
}

// Checks likelihoods, then potentials, then deterministics, and returns the first failure, naming
// its owner in the message.
std::expected<void, ModelError> check_expression_depths(const ModelSpec& spec) {
    for (const LikelihoodSpec& l : spec.likelihoods) {
        if (auto r = check_expression_depth(l.mu_expr, fmt::format("likelihood '{}'", l.name)); !r) return r;
    }
    for (const auto& [name, expr] : spec.potentials) {
        if (auto r = check_expression_depth(expr, fmt::format("potential '{}'", name)); !r) return r;
    }
    for (const auto& [name, expr] : spec.deterministics) {
        if (auto r = check_expression_depth(expr, fmt::format("deterministic '{}'", name)); !r) return r;
    }
    return {};
}

}  // namespace spec
}  // namespace vornak
