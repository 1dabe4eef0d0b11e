/*
 * Turns a model specification and its data into a CompiledDefinition whose Graph holds parameters,
 * log-density terms and outputs. compile wraps compile_steps, which first checks literals,
 * references, matrix-product columns and parameter sizes without touching the graph. It then
 * builds priors, likelihoods, potentials and deterministics in that order, and finishes by
 * checking names and shapes. Priors fill two maps that later steps read: scalar_values gives each
 * scalar parameter's value node and vector_params gives each vector parameter's span, so anything
 * can only refer to priors built before it. A failed allocation is caught in compile and reported
 * through the BuildStep that was current.
 */
#include "model/compile_internal.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/format.hpp"
#include "base/size_limit.hpp"
#include "graph/distributions.hpp"
#include "model/validate.hpp"

namespace vornak::compile {

namespace {

using detail::Overloaded;

// Wraps a message as an invalid-model error so helpers can return it straight from any
// std::expected function.
std::unexpected<ModelError> invalid(std::string message) {
    return std::unexpected(ModelError::invalid(std::move(message)));
}

// A node added here is both stored and counted in the model's log density, whereas plain add_node
// only stores it.
NodeId add_term(Graph& graph, Op op) {
    const NodeId id = graph.add_node(std::move(op));
    graph.logp_terms.push_back(id);
    return id;
}

std::string hierarchical_refusal(std::string_view name, std::string_view what) {
    return fmt::format(
        "Parameter '{}' is used in a matrix multiply (@) but has {}. Hierarchical vector params are not yet "
        "supported.",
        name, what);
}

std::string discrete_refusal(std::string_view name, std::string_view family) {
    return fmt::format(
        "Parameter '{}' is used with @ but has a {} prior. Discrete distributions cannot be auto-promoted to "
        "vector params.",
        name, family);
}

// mu, then sigma: a literal becomes a new Const node, a name its value node.
std::expected<std::pair<NodeId, NodeId>, ModelError> resolve_mu_sigma(const HyperParam& mu, const HyperParam& sigma,
                                                                      Graph& graph,
                                                                      const spec::ScalarValueMap& scalar_values) {
    // mu is resolved before sigma, so literal Const nodes are added in that order and a failing mu
    // is reported even when sigma is also bad.
    const auto mu_node = validate::resolve_hyper(mu, graph, scalar_values);
    if (!mu_node) return std::unexpected(mu_node.error());
    const auto sigma_node = validate::resolve_hyper(sigma, graph, scalar_values);
    if (!sigma_node) return std::unexpected(sigma_node.error());
    return std::pair{*mu_node, *sigma_node};
}

// n independent normals sharing literal mu and sigma.
void build_vector_normal(const PriorSpec::VectorNormal& p, Graph& graph, spec::VectorParamMap& vector_params) {
    // The n entries are stored from start onward, and the span is recorded under the prior's name
    // so MatVec and Gather can find it; insert_or_assign lets a repeated name replace the earlier
    // span.
    const std::uint64_t start = graph.add_vector_params_with_transform(p.name, p.n, ParamTransform::identity());
    vector_params.insert_or_assign(p.name, ParamSpan{start, p.n});
    graph.vector_normal_logp(start, p.n, p.mu, p.sigma);
}

// Why a scalar prior cannot become a vector: a hyperparameter that names a parameter
// would have to be one value per entry, and a discrete prior has no gradient.
std::optional<std::string> promotion_refusal(const PriorSpec& prior) {
    const std::string& name = prior.name();
    // Each branch returns a message only for the case promotion cannot handle; the final generic
    // branch lets every other prior through.
    return std::visit(
        Overloaded{
            [&](const PriorSpec::Normal& p) -> std::optional<std::string> {
                if (p.mu.is_param() || p.sigma.is_param())
                    return hierarchical_refusal(name, "hierarchical hyperparameters");
                return std::nullopt;
            },
            [&](const PriorSpec::HalfNormal& p) -> std::optional<std::string> {
                if (p.sigma.is_param()) return hierarchical_refusal(name, "a hierarchical sigma");
                return std::nullopt;
            },
            [&](const PriorSpec::Exponential& p) -> std::optional<std::string> {
                if (p.rate.is_param()) return hierarchical_refusal(name, "a hierarchical rate");
                return std::nullopt;
            },
            [&](const PriorSpec::LogNormal& p) -> std::optional<std::string> {
                if (p.mu.is_param() || p.sigma.is_param())
                    return hierarchical_refusal(name, "hierarchical LogNormal hyperparameters");
                return std::nullopt;
            },
            [&](const PriorSpec::Bernoulli&) -> std::optional<std::string> {
                return discrete_refusal(name, "Bernoulli");
            },
            [&](const PriorSpec::Poisson&) -> std::optional<std::string> { return discrete_refusal(name, "Poisson"); },
            [](const auto&) -> std::optional<std::string> { return std::nullopt; },
        },
        prior.v);
}

// A scalar prior used on the right of a matrix product becomes a span of `n` entries
// with the same family applied entrywise; hierarchical and discrete priors cannot.
std::expected<void, ModelError> build_promoted_prior(const PriorSpec& prior, std::uint64_t n, Graph& graph,
                                                     spec::VectorParamMap& vector_params) {
    // The refusal check comes first, so the const_value() dereferences below only ever see priors
    // whose hyperparameters are literals.
    if (auto why = promotion_refusal(prior)) return invalid(std::move(*why));
    const std::string& name = prior.name();
    // declare adds n entries sharing one transform and records their span, and each branch then
    // adds one span-wide term over them. With n = 4, a HalfNormal becomes four exp-transformed
    // entries under a single SpanHalfNormalLogp.
    auto declare = [&](ParamTransform transform) {
        const ParamSpan span{graph.add_vector_params_with_transform(name, n, transform), n};
        vector_params.insert_or_assign(name, span);
        return span;
    };
    std::visit(Overloaded{
                   [&](const PriorSpec::Normal& p) {
                       const ParamSpan span = declare(ParamTransform::identity());
                       graph.vector_normal_logp(span.start, span.len, *p.mu.const_value(), *p.sigma.const_value());
                   },
                   [&](const PriorSpec::HalfNormal& p) {
                       add_term(graph, Op::SpanHalfNormalLogp{declare(ParamTransform::exp()), *p.sigma.const_value()});
                   },
                   [&](const PriorSpec::Exponential& p) {
                       // An Exponential with rate r is written as a Gamma with shape 1 and rate r.
                       add_term(graph, Op::SpanGammaLogp{declare(ParamTransform::exp()), 1.0, *p.rate.const_value()});
                   },
                   [&](const PriorSpec::LogNormal& p) {
                       // The normal density of the log values: the Jacobian cancels the 1/x.
                       add_term(graph, Op::SpanNormalLogp{declare(ParamTransform::exp()), *p.mu.const_value(),
                                                          *p.sigma.const_value()});
                   },
                   [&](const PriorSpec::StudentT& p) {
                       add_term(graph,
                                Op::SpanStudentTLogp{declare(ParamTransform::identity()), p.nu, p.mu, p.sigma});
                   },
                   [&](const PriorSpec::Uniform& p) {
                       add_term(graph, Op::SpanIntervalJacobian{declare(ParamTransform::interval(p.lower, p.upper)),
                                                                p.lower, p.upper});
                   },
                   [&](const PriorSpec::Gamma& p) {
                       add_term(graph, Op::SpanGammaLogp{declare(ParamTransform::exp()), p.alpha, p.beta});
                   },
                   [&](const PriorSpec::Beta& p) {
                       add_term(graph, Op::SpanBetaLogp{declare(ParamTransform::logistic()), p.alpha, p.beta});
                   },
                   [&](const PriorSpec::VectorNormal& p) {
                       build_vector_normal(p, graph, vector_params);  // already a vector of its own length
                   },
                   [](const auto&) {},  // refused above
               },
               prior.v);
    return {};
}

// mu + sigma * z with z a standard-normal entry "{}__raw": the sampler then sees a
// geometry that does not depend on sigma (no funnel).
std::expected<void, ModelError> build_noncentered_normal(const PriorSpec::Normal& prior, Graph& graph,
                                                         spec::ScalarValueMap& scalar_values,
                                                         std::vector<DisplayParamSpec>& display) {
    // k is the index the raw entry is about to take; the display record keeps it so results can
    // map that entry back to the prior's name.
    const std::uint64_t k = graph.n_params;
    // The raw entry is the only parameter this prior adds, and the prior's own name ends up naming
    // a derived node rather than a stored entry.
    const NodeId z = graph.add_param_with_transform(fmt::format("{}__raw", prior.name), ParamTransform::identity());
    const NodeId zero = graph.add_node(Op::Const{0.0});
    const NodeId one = graph.add_node(Op::Const{1.0});
    // z gets its standard-normal log density from two fresh constant nodes, 0 and 1.
    add_term(graph, Op::NormalLogp{z, zero, one});
    // Hyperparameters are resolved only after z exists; a name that is not an already built scalar
    // prior makes this prior, and with it the compile, fail.
    const auto hyper = resolve_mu_sigma(prior.mu, prior.sigma, graph, scalar_values);
    if (!hyper) return std::unexpected(hyper.error());
    const auto [mu, sigma] = *hyper;
    graph.positive_support(sigma);
    const NodeId scaled = graph.add_node(Op::Mul{sigma, z});
    const NodeId value = graph.add_node(Op::Add{mu, scaled});
    // Later expressions that name this prior read the mu + sigma * z node, not z.
    scalar_values.insert_or_assign(prior.name, value);
    display.push_back(DisplayParamSpec::NonCentered{prior.name, prior.mu, prior.sigma, k});
    return {};
}

// The scalar (or, for VectorNormal, vector) form of a prior; returns the value node
// of a scalar parameter.
std::expected<std::optional<NodeId>, ModelError> build_plain_prior(const PriorSpec& prior, Graph& graph,
                                                                   spec::VectorParamMap& vector_params,
                                                                   const spec::ScalarValueMap& scalar_values) {
    using Result = std::expected<std::optional<NodeId>, ModelError>;
    // k is the first entry this prior adds; the Beta branch uses it to point a one-entry span at
    // the entry it creates.
    const std::uint64_t k = graph.n_params;
    return std::visit(
        Overloaded{
            [&](const PriorSpec::Normal& p) -> Result {
                const auto hyper = resolve_mu_sigma(p.mu, p.sigma, graph, scalar_values);
                if (!hyper) return std::unexpected(hyper.error());
                return distributions::Normal::prior_with_nodes(graph, p.name, hyper->first, hyper->second);
            },
            [&](const PriorSpec::HalfNormal& p) -> Result {
                const auto sigma = validate::resolve_hyper(p.sigma, graph, scalar_values);
                if (!sigma) return std::unexpected(sigma.error());
                // The stored entry is unconstrained under the exp transform. Exp of it is the
                // positive value that later nodes read, while the log-density term is given the
                // raw node.
                const NodeId raw = graph.add_param_with_transform(p.name, ParamTransform::exp());
                const NodeId value = graph.add_node(Op::Exp{raw});
                add_term(graph, Op::HalfNormalLogp{raw, *sigma});
                return value;
            },
            [&](const PriorSpec::Exponential& p) -> Result {
                const auto rate = validate::resolve_hyper(p.rate, graph, scalar_values);
                if (!rate) return std::unexpected(rate.error());
                return distributions::Exponential::prior_with_node_rate(graph, p.name, *rate);
            },
            [&](const PriorSpec::LogNormal& p) -> Result {
                const auto hyper = resolve_mu_sigma(p.mu, p.sigma, graph, scalar_values);
                if (!hyper) return std::unexpected(hyper.error());
                return distributions::LogNormal::prior_with_nodes(graph, p.name, hyper->first, hyper->second);
            },
            [&](const PriorSpec::StudentT& p) -> Result {
                return distributions::StudentT::prior(graph, p.name, p.nu, p.mu, p.sigma);
            },
            [&](const PriorSpec::Uniform& p) -> Result {
                return distributions::Uniform::prior(graph, p.name, p.lower, p.upper);
            },
            [&](const PriorSpec::Bernoulli& p) -> Result {
                // Bernoulli and Poisson entries get the identity transform, and the raw node
                // itself serves as their value.
                const NodeId raw = graph.add_param_with_transform(p.name, ParamTransform::identity());
                const NodeId prob = graph.add_node(Op::Const{p.p});
                add_term(graph, Op::BernoulliLogp{raw, prob});
                return raw;
            },
            [&](const PriorSpec::Poisson& p) -> Result {
                const NodeId raw = graph.add_param_with_transform(p.name, ParamTransform::identity());
                const NodeId rate = graph.add_node(Op::Const{p.lam});
                add_term(graph, Op::PoissonLogp{raw, rate});
                return raw;
            },
            [&](const PriorSpec::Gamma& p) -> Result {
                return distributions::Gamma::prior(graph, p.name, p.alpha, p.beta);
            },
            [&](const PriorSpec::Beta& p) -> Result {
                // With k the index of the entry about to be added, ParamSpan{k, 1} covers exactly
                // that entry, so the span op used for promoted Beta priors serves the scalar case
                // as well.
                const NodeId raw = graph.add_param_with_transform(p.name, ParamTransform::logistic());
                const NodeId value = graph.add_node(Op::Sigmoid{raw});
                add_term(graph, Op::SpanBetaLogp{ParamSpan{k, 1}, p.alpha, p.beta});
                return value;
            },
            [&](const PriorSpec::VectorNormal& p) -> Result {
                // VectorNormal has no scalar value node; returning nullopt keeps its name out of
                // scalar_values.
                build_vector_normal(p, graph, vector_params);
                return std::nullopt;
            },
        },
        prior.v);
}

// ---------------------------------------------------------------- expressions

// What lowering an expression reads besides the graph it writes to.
struct ExprInputs {
    // Each member is a reference, so an ExprInputs must not outlive the maps it was built from.
    const spec::VectorDataMap& vector_data;
    const spec::MatrixDataMap& matrix_data;
    const spec::VectorParamMap& vector_params;
    const spec::ScalarValueMap& scalar_values;
};

// One Op::LinearPredictor node: coefficients are scalar parameters' value nodes and
// columns are data slots without nodes of their own, so the evaluator can run the
// whole sum as one fused pass over the rows.
std::expected<NodeId, ModelError> build_linear(Graph& graph, const LinearForm& form, const ExprInputs& in) {
    Op::LinearPredictor node;
    node.coefs.reserve(form.terms.size());
    node.columns.reserve(form.terms.size());
    for (const LinearForm::Term& term : form.terms) {
        // Each coefficient must name an already built scalar prior; an unknown name or a vector
        // parameter fails through lookup_param_value_node.
        const auto coef = lookup_param_value_node(term.param_name, in.scalar_values, "a linear predictor");
        if (!coef) return std::unexpected(coef.error());
        const auto column = in.vector_data.find(term.data_key);
        if (column == in.vector_data.end()) return invalid(fmt::format("Missing data key: {}", term.data_key));
        node.coefs.push_back(*coef);
        // The column is stored under its data key, and the node keeps the returned handle rather
        // than a separate data node.
        node.columns.push_back(graph.store_named_data_vec(term.data_key, column->second));
    }
    // The intercept is optional: a literal becomes a new Const node, while a name must resolve to
    // a scalar parameter. For a*x + 2.0 the node holds one coefficient, one column and a Const 2.0
    // intercept.
    if (form.intercept) {
        if (const double* literal = std::get_if<double>(&*form.intercept)) {
            node.intercept = graph.add_node(Op::Const{*literal});
        } else {
            const auto value = lookup_param_value_node(std::get<std::string>(*form.intercept), in.scalar_values,
                                                       "the intercept of a linear predictor");
            if (!value) return std::unexpected(value.error());
            node.intercept = *value;
        }
    }
    return graph.add_node(std::move(node));
}

// Recursion depth is the expression's depth, which callers bound first.
std::expected<NodeId, ModelError> lower_expr(Graph& graph, const MuExpr& expr, const ExprInputs& in) {
    using Result = std::expected<NodeId, ModelError>;
    // A form with no terms, such as a lone parameter or constant, is left to the cases below, so
    // it lowers to its own node rather than to an empty linear predictor.
    if (const auto form = try_extract_linear(expr); form && !form->terms.empty()) return build_linear(graph, *form, in);
    // data_node prefixes the missing key with the caller's text, either "missing data key " or
    // "missing index key ".
    auto data_node = [&](const std::string& key, const char* missing) -> Result {
        const auto values = in.vector_data.find(key);
        if (values == in.vector_data.end()) return invalid(fmt::format("{}{}", missing, key));
        return graph.add_data(key, values->second);
    };
    // The operands are lowered first; b is null for a unary op, which leaves the right side empty.
    auto elementwise = [&](ElementwiseOp op, const MuExpr& a, const MuExpr* b) -> Result {
        const auto left = lower_expr(graph, a, in);
        if (!left) return left;
        std::optional<NodeId> right;
        if (b) {
            const auto r = lower_expr(graph, *b, in);
            if (!r) return r;
            right = *r;
        }
        return graph.add_node(Op::Elementwise{op, *left, right});
    };
    return std::visit(
        Overloaded{
            [&](const MuExpr::Data& d) { return data_node(d.key, "missing data key "); },
            [&](const MuExpr::Gather& g) -> Result {
                // Gather needs the parameter to have a span, which only vector and promoted priors
                // record, and it indexes that span with the named data vector.
                const auto span = in.vector_params.find(g.param_name);
                if (span == in.vector_params.end()) return invalid("indexing requires a vector parameter");
                const auto index = data_node(g.data_key, "missing index key ");
                if (!index) return index;
                return graph.add_node(Op::Gather{span->second, *index});
            },
            [&](const MuExpr::Unary& u) { return elementwise(u.op, *u.operand, nullptr); },
            [&](const MuExpr::Binary& b) { return elementwise(b.op, *b.left, b.right.get()); },
            [&](const MuExpr::Sum& s) -> Result {
                const auto operand = lower_expr(graph, *s.operand, in);
                if (!operand) return operand;
                return graph.add_node(Op::Sum{*operand});
            },
            [&](const MuExpr::Const& c) -> Result { return graph.add_node(Op::Const{c.value}); },
            [&](const MuExpr::ParamTimesData& p) {
                // Always folded above; kept total for clarity.
                return build_linear(graph, LinearForm{{{p.param_name, p.data_key}}, std::nullopt}, in);
            },
            [&](const MuExpr::Add& a) -> Result {
                const auto left = lower_expr(graph, *a.left, in);
                if (!left) return left;
                const auto right = lower_expr(graph, *a.right, in);
                if (!right) return right;
                // Scalar-ness comes from the expressions, not from the lowered nodes. Two scalars
                // add as scalars, a scalar with a vector shifts every entry, and two vectors add
                // entrywise; ShiftVector always takes the scalar first.
                const bool left_scalar = a.left->is_scalar();
                const bool right_scalar = a.right->is_scalar();
                if (left_scalar && right_scalar) return graph.add_node(Op::Add{*left, *right});
                if (left_scalar) return graph.add_node(Op::ShiftVector{*left, *right});
                if (right_scalar) return graph.add_node(Op::ShiftVector{*right, *left});
                return graph.add_node(Op::AddVectors{*left, *right});
            },
            [&](const MuExpr::Param& p) {
                return lookup_param_value_node(p.name, in.scalar_values, "a linear predictor");
            },
            [&](const MuExpr::MatVec& m) -> Result {
                const auto span = in.vector_params.find(m.param_name);
                if (span == in.vector_params.end()) {
                    return invalid(fmt::format("Unknown vector param '{}' \u2014 did you call vector_normal_prior?",
                                               m.param_name));
                }
                const auto matrix = in.matrix_data.find(m.data_key);
                if (matrix == in.matrix_data.end())
                    return invalid(fmt::format("Missing matrix key '{}' in data dict", m.data_key));
                const MatrixData& x = matrix->second;
                const std::uint64_t slot = graph.store_named_matrix(m.data_key, x.values, x.rows, x.cols);
                return graph.add_node(Op::MatVec{std::nullopt, slot, span->second});
            },
        },
        expr.node());
}

// ---------------------------------------------------------------- likelihoods

// The first observed value outside a family's support, reported with its index.
std::expected<void, ModelError> check_observed(const std::vector<double>& values, const FamilyTraits& family,
                                               std::string_view likelihood) {
    // A family with no compile requirement is not checked at all. Otherwise the first
    // out-of-support value is reported: for values {1, -2, 3} under a support excluding negatives,
    // the message names -2 at index 1.
    if (family.compile_requirement.empty()) return {};
    const auto bad = std::ranges::find_if_not(values, [&](double v) { return in_support(family.support, v); });
    if (bad == values.end()) return {};
    return invalid(fmt::format("{} likelihood '{}' requires {} observed values; found {} at index {}", family.label,
                               likelihood, family.compile_requirement, format::decimal(*bad), bad - values.begin()));
}

// ---------------------------------------------------------------- compile driver

// Literal hyperparameters of one prior; names are resolved only when the prior is built.
std::expected<void, ModelError> check_prior_literals(const PriorSpec& prior) {
    using Result = std::expected<void, ModelError>;
    // Only literal hyperparameters can be checked before the graph exists; a name passes here and
    // is resolved when the prior is built.
    auto scale = [](const HyperParam& h) -> Result {
        if (const auto v = h.const_value()) return validate::validate_positive_finite("prior scale/rate", *v);
        return {};
    };
    // both checks a first, so a's label is the one reported when both values are bad.
    auto both = [](const char* a_label, double a, const char* b_label, double b) -> Result {
        if (auto r = validate::validate_positive_finite(a_label, a); !r) return r;
        return validate::validate_positive_finite(b_label, b);
    };
    return std::visit(
        Overloaded{
            [&](const PriorSpec::Normal& p) { return scale(p.sigma); },
            [&](const PriorSpec::HalfNormal& p) { return scale(p.sigma); },
            [&](const PriorSpec::Exponential& p) { return scale(p.rate); },
            [&](const PriorSpec::LogNormal& p) { return scale(p.sigma); },
            [&](const PriorSpec::StudentT& p) { return both("nu", p.nu, "sigma", p.sigma); },
            [&](const PriorSpec::Uniform& p) -> Result {
                if (p.lower >= p.upper) return invalid("uniform bounds must be increasing");
                // A NaN bound passes the comparison above and fails here, through the width.
                return validate::validate_positive_finite("uniform width", p.upper - p.lower);
            },
            [&](const PriorSpec::Bernoulli& p) -> Result {
                // The range test is negated so that a NaN probability is refused as well.
                if (!(p.p >= 0.0 && p.p <= 1.0)) return invalid("Bernoulli probability must be in [0,1]");
                return {};
            },
            [&](const PriorSpec::Poisson& p) { return validate::validate_positive_finite("Poisson rate", p.lam); },
            [&](const PriorSpec::Gamma& p) { return both("alpha", p.alpha, "beta", p.beta); },
            [&](const PriorSpec::Beta& p) { return both("alpha", p.alpha, "beta", p.beta); },
            [&](const PriorSpec::VectorNormal& p) -> Result {
                // A zero length is refused here; an oversized one is left to
                // check_parameter_sizes.
                if (p.n == 0) return invalid("vector parameter length must be positive");
                return validate::validate_positive_finite("sigma", p.sigma);
            },
        },
        prior.v);
}

// Potentials are log-density terms: each needs its own name and one value.
std::expected<void, ModelError> check_potentials(std::span<const spec::NamedExpr> potentials) {
    // The set holds views into the specification's names and lives only for this loop. An empty
    // name, a repeated name and a non-scalar expression all fail with the same message.
    std::unordered_set<std::string_view> seen;
    for (const auto& [name, expr] : potentials) {
        if (name.empty() || !seen.insert(name).second || !expr.is_scalar())
            return invalid("potentials must have unique names and scalar expressions");
    }
    return {};
}

// Whether building the prior fails on its own: a refused promotion, or a
// hyperparameter naming a vector parameter, which has no value node. References are
// already known to name earlier priors.
bool prior_build_fails(const PriorSpec& prior, const spec::MatvecColumns& matvec_columns,
                       const std::unordered_set<std::string_view>& vector_priors) {
    // A scalar prior used in a matrix product fails exactly when its promotion would be refused.
    if (!prior.is<PriorSpec::VectorNormal>() && matvec_columns.contains(prior.name()))
        return promotion_refusal(prior).has_value();
    // A hyperparameter naming a vector prior or a promoted prior has no scalar value node to
    // resolve to.
    for (const auto& [label, name] : validate::prior_hyper_refs(prior))
        if (vector_priors.contains(name) || matvec_columns.contains(name)) return true;
    return false;
}

// Sizes of the parameter vector, checked before any prior is built: a corrupt or
// crafted length (a vector prior's n, or the column count of a matrix promoting a
// scalar prior) must be refused, not allocated. Only the priors built before the
// first one that fails on its own count, so that failure keeps its place in the order.
// The total entry count on success.
std::expected<std::uint64_t, ModelError> check_parameter_sizes(std::span<const PriorSpec> priors,
                                                      const spec::MatvecColumns& matvec_columns) {
    std::unordered_set<std::string_view> vector_priors;
    for (const PriorSpec& prior : priors)
        if (prior.is<PriorSpec::VectorNormal>()) vector_priors.insert(prior.name());
    // Once an addition wraps, total_overflows stays set and check_parameter_total decides the
    // outcome. For example, a VectorNormal with n = 3, a scalar Normal and a scalar prior used
    // with a 4-column matrix give 3 + 1 + 4 = 8 entries.
    std::uint64_t total = 0;
    bool total_overflows = false;
    for (const PriorSpec& prior : priors) {
        // Counting stops at the first prior whose own build fails, so compile still reaches that
        // prior and reports its error; later priors' sizes never count.
        if (prior_build_fails(prior, matvec_columns, vector_priors)) break;
        std::optional<std::uint64_t> len;
        if (const auto* v = prior.as<PriorSpec::VectorNormal>()) len = v->n;
        else if (const auto c = matvec_columns.find(prior.name()); c != matvec_columns.end()) len = c->second;
        // Each vector length is checked on its own before it joins the total.
        if (len)
            if (auto checked = spec::check_vector_parameter_length(prior.name(), *len); !checked)
                return std::unexpected(std::move(checked.error()));
        // A scalar prior counts as one entry; a non-centred normal also adds exactly one, its raw
        // entry.
        total_overflows = total_overflows || __builtin_add_overflow(total, len.value_or(1), &total);
    }
    if (auto checked = spec::check_parameter_total(total, total_overflows); !checked)
        return std::unexpected(std::move(checked.error()));
    return total;
}

// Every slot whose key has a declared dimension takes its name; the others keep "obs".
void name_dimensions(DataSchema& schema, const std::map<std::string, std::string, std::less<>>& dimensions) {
    // The lookup uses each slot's key; a declared dimension whose key has no slot is ignored.
    for (auto* slots : {&schema.vectors, &schema.observations, &schema.matrices}) {
        for (DataSlot& slot : *slots) {
            if (const auto dim = dimensions.find(slot.key); dim != dimensions.end()) slot.dim = dim->second;
        }
    }
}

// Parameter entries, likelihoods and outputs share one namespace in every result.
std::expected<void, ModelError> check_unique_names(const Graph& graph, std::span<const std::string> likelihoods) {
    // A scalar run adds one name, while a vector run of length n adds n indexed names through
    // insert_vector, which reports the index that clashed.
    EntryNameSet seen;
    auto add = [&](std::string_view name) -> std::expected<void, ModelError> {
        if (!seen.insert(name)) return invalid(fmt::format("output name '{}' is not unique", name));
        return {};
    };
    for (const ParamNames::Run& run : graph.param_names.runs()) {
        if (!run.vector) {
            if (auto r = add(run.name); !r) return r;
        } else if (const auto k = seen.insert_vector(run.name, run.len)) {
            return invalid(fmt::format("output name '{}[{}]' is not unique", run.name, *k));
        }
    }
    // Likelihood names and then deterministic outputs join the same set, so a deterministic named
    // like a parameter entry fails here.
    for (const std::string& name : likelihoods)
        if (auto r = add(name); !r) return r;
    for (const auto& output : graph.outputs)
        if (auto r = add(output.first); !r) return r;
    return {};
}

}  // namespace

std::expected<spec::MatvecColumns, ModelError> collect_matvec_params(const spec::ModelSpec& spec,
                                                                     const spec::MatrixDataMap& matrices) {
    // The walk visits likelihood predictors, then potentials, then deterministics, and records the
    // column count of each MatVec's matrix under its parameter. A parameter used with two matrices
    // keeps the count of the later one.
    spec::MatvecColumns columns;
    // The walker's callback can only stop the walk, so the error it met is kept here and moved out
    // once for_each_node reports the stop.
    std::optional<ModelError> error;
    auto walk = [&](const MuExpr& expr) {
        return spec::for_each_node(expr, [&](const MuExpr& e) {
            const auto* m = e.as<MuExpr::MatVec>();
            if (!m) return true;
            const auto matrix = matrices.find(m->data_key);
            if (matrix == matrices.end()) {
                error = ModelError::invalid(fmt::format("Missing matrix key '{}' in data dict", m->data_key));
                return false;
            }
            columns.insert_or_assign(m->param_name, matrix->second.cols);
            return true;
        });
    };
    for (const LikelihoodSpec& l : spec.likelihoods)
        if (!walk(l.mu_expr)) return std::unexpected(std::move(*error));
    for (const auto* list : {&spec.potentials, &spec.deterministics}) {
        for (const auto& [name, expr] : *list)
            if (!walk(expr)) return std::unexpected(std::move(*error));
    }
    return columns;
}

// Only a scalar Normal whose mu or sigma names another parameter is non-centred, and a prior that
// is promoted for a matrix product keeps its promoted form instead.
bool should_auto_noncenter(const PriorSpec& prior, const spec::MatvecColumns& matvec_columns) {
    const auto* normal = prior.as<PriorSpec::Normal>();
    return normal && !matvec_columns.contains(normal->name) && (normal->mu.is_param() || normal->sigma.is_param());
}

std::expected<void, ModelError> build_prior_into_graph(const PriorSpec& prior, Graph& graph,
                                                       spec::VectorParamMap& vector_params,
                                                       spec::ScalarValueMap& scalar_values,
                                                       const spec::MatvecColumns& matvec_columns,
                                                       std::vector<DisplayParamSpec>& display) {
    // k marks where this prior's entries begin, so the raw display records added below cover
    // exactly the entries it adds.
    const std::uint64_t k = graph.n_params;
    // A non-centred prior pushes its own display record and returns before the raw records are
    // appended.
    if (should_auto_noncenter(prior, matvec_columns))
        return build_noncentered_normal(*prior.as<PriorSpec::Normal>(), graph, scalar_values, display);
    const auto promoted = matvec_columns.find(prior.name());
    // A VectorNormal named in a matrix product is already a vector, so it takes the plain path.
    if (promoted != matvec_columns.end() && !prior.is<PriorSpec::VectorNormal>()) {
        if (auto built = build_promoted_prior(prior, promoted->second, graph, vector_params); !built) return built;
    } else {
        const auto value = build_plain_prior(prior, graph, vector_params, scalar_values);
        if (!value) return std::unexpected(value.error());
        // Only scalar priors return a value node, and it is what later expressions resolve the
        // prior's name to.
        if (*value) scalar_values.insert_or_assign(prior.name(), **value);
    }
    append_raw_display_params(display, graph, k);
    return {};
}

std::expected<NodeId, ModelError> lookup_param_value_node(std::string_view name,
                                                          const spec::ScalarValueMap& scalar_values,
                                                          std::string_view use) {
    // On a miss, the error lists every scalar parameter name so the caller can see what does
    // exist.
    if (const auto found = scalar_values.find(name); found != scalar_values.end()) return found->second;
    std::vector<std::string_view> names;
    names.reserve(scalar_values.size());
    for (const auto& entry : scalar_values) names.push_back(entry.first);  // the map keeps byte order
    return std::unexpected(ModelError::reference(
        fmt::format("parameter '{}' used in {} is not a scalar parameter of this model. Scalar parameters: [{}]",
                    name, use, fmt::join(names, ", "))));
}

// Every entry from first to the current end of the names gets a display record under its own name
// and index.
void append_raw_display_params(std::vector<DisplayParamSpec>& display, const Graph& graph, std::uint64_t first) {
    for (std::uint64_t i = first; i < graph.param_names.size(); ++i)
        display.push_back(DisplayParamSpec::Raw{graph.param_names[i], i});
}

// Accepts only a tree of Add nodes whose leaves are ParamTimesData terms plus at most one Param or
// Const leaf, which becomes the intercept. For a*x + b*y + 2.0 the form holds terms (a, x) and (b,
// y) in order with intercept 2.0; a*x + c + d fails at d, and any other node kind fails the whole
// fold.
std::optional<LinearForm> try_extract_linear(const MuExpr& expr) {
    LinearForm form;
    const bool folds = spec::for_each_node(expr, [&](const MuExpr& e) {
        if (e.is<MuExpr::Add>()) return true;  // its operands come next, left first
        if (const auto* t = e.as<MuExpr::ParamTimesData>()) {
            form.terms.push_back({t->param_name, t->data_key});
            return true;
        }
        if (form.intercept) return false;  // a second intercept
        if (const auto* p = e.as<MuExpr::Param>()) form.intercept = p->name;
        else if (const auto* c = e.as<MuExpr::Const>()) form.intercept = c->value;
        else return false;
        return true;
    });
    if (!folds) return std::nullopt;
    return form;
}

std::expected<NodeId, ModelError> build_mu_expr(Graph& graph, const MuExpr& expr,
                                                const spec::VectorDataMap& vector_data,
                                                const spec::MatrixDataMap& matrix_data,
                                                const spec::VectorParamMap& vector_params,
                                                const spec::ScalarValueMap& scalar_values) {
    // The lowering recurses once per level: refuse what compile() would have refused.
    if (auto depth = spec::check_expression_depth(expr, "this predictor"); !depth)
        return std::unexpected(std::move(depth.error()));
    return lower_expr(graph, expr, ExprInputs{vector_data, matrix_data, vector_params, scalar_values});
}

std::expected<NodeId, ModelError> resolve_sigma(const SigmaSpec& sigma, Graph& graph,
                                                const spec::ScalarValueMap& scalar_values) {
    // A SigmaSpec without a parameter name is a literal and becomes a new Const node; a named one
    // must already be a built scalar prior.
    const std::string* name = sigma.param_name();
    if (!name) return graph.add_node(Op::Const{*sigma.const_value()});
    if (const auto found = scalar_values.find(*name); found != scalar_values.end()) return found->second;
    std::vector<std::string_view> names;
    names.reserve(scalar_values.size());
    for (const auto& entry : scalar_values) names.push_back(entry.first);  // the map keeps byte order
    return std::unexpected(ModelError::reference(
        fmt::format("scale parameter '{}' is not a scalar parameter of this model. Scalar parameters: [{}]", *name,
                    fmt::join(names, ", "))));
}

std::expected<void, ModelError> build_likelihood_into_graph(Graph& graph, const LikelihoodSpec& likelihood,
                                                            const spec::VectorDataMap& vector_data,
                                                            const spec::MatrixDataMap& matrix_data,
                                                            const spec::VectorParamMap& vector_params,
                                                            const spec::ScalarValueMap& scalar_values) {
    const std::string& name = likelihood.name;
    // The predictor is lowered before the observed data is looked up, so a bad predictor is
    // reported ahead of a missing observed key.
    auto predictor = build_mu_expr(graph, likelihood.mu_expr, vector_data, matrix_data, vector_params, scalar_values);
    if (!predictor) return std::unexpected(predictor.error());
    const auto observed = vector_data.find(likelihood.observed_key);
    if (observed == vector_data.end())
        return invalid(fmt::format("Missing observed data key: {}", likelihood.observed_key));
    const std::vector<double>& values = observed->second;
    // The observed values are stored under the likelihood's name, and the returned slot ties the
    // broadcast and the log-density term to them.
    const std::uint64_t slot = graph.add_named_obs_data(likelihood.observed_key, name, values);
    // A scalar predictor is broadcast against the observation slot, so every observation is
    // compared with the same value.
    if (likelihood.mu_expr.is_scalar()) predictor = graph.add_node(Op::BroadcastObs{*predictor, slot});

    // The support check comes first, so a likelihood with a bad observation and no
    // scale reports the observation.
    if (static_cast<int>(likelihood.family) >= kLikelihoodFamilyCount)
        return invalid(fmt::format("likelihood '{}' has an unknown family", name));
    // The guard above keeps family_traits limited to the six known family codes.
    const FamilyTraits& family = family_traits(likelihood.family);
    if (auto r = check_observed(values, family, name); !r) return r;
    // BernoulliLogit, PoissonLog and ExponentialLog take one generic term with no scale.
    if (!family_needs_dispersion(likelihood.family)) {
        add_term(graph, Op::ObsLogp{likelihood.family, *predictor, std::nullopt, slot});
        return {};
    }
    // Normal, LogNormal and NegativeBinomialLog need a scale, and a missing one is reported with
    // the family's own dispersion label.
    if (!likelihood.sigma)
        return invalid(fmt::format("{} likelihood '{}' is missing {}", family.label, name, family.dispersion));
    const auto scale = resolve_sigma(*likelihood.sigma, graph, scalar_values);
    if (!scale) return std::unexpected(scale.error());
    switch (likelihood.family) {
        case LikelihoodFamily::Normal: graph.normal_obs_logp(*predictor, *scale, slot); return {};
        case LikelihoodFamily::LogNormal: graph.obs_logp_lognormal(*predictor, *scale, slot); return {};
        default: graph.obs_logp_negative_binomial_log(*predictor, *scale, slot); return {};  // the third with one
    }
}

namespace {

// What the driver is building, for the message when the machine cannot hold it; the
// name views text of the specification, so recording a step allocates nothing.
struct BuildStep {
    // what and name are views, so set must only be given text that outlives the compile, such as
    // string literals or the specification's names.
    std::string_view what = "the model's checks";
    std::optional<std::string_view> name;
    std::optional<std::uint64_t> entries;  // how many parameter entries the step sizes

    // Each call clears entries, so a count recorded for one step never leaks into the next step's
    // message.
    void set(std::string_view w, std::optional<std::string_view> n = std::nullopt) {
        what = w;
        name = n;
        entries.reset();
    }
    // Produces "prior 'beta'" for a named step, "the parameter lists of 12 entries" once a count
    // is set, and the bare label otherwise.
    std::string text() const {
        if (entries) return fmt::format("{} of {} entries", what, *entries);
        return name ? fmt::format("{} '{}'", what, *name) : std::string(what);
    }
};

std::expected<CompiledDefinition, ModelError> compile_steps(const spec::ModelSpec& spec,
                                                            const spec::VectorDataMap& vector_data,
                                                            const spec::MatrixDataMap& matrix_data, BuildStep& step) {
    // Every walk below may recurse once per expression level.
    if (auto depth = spec::check_expression_depths(spec); !depth) return std::unexpected(std::move(depth.error()));

    // Literal checks cover every prior and every likelihood scale before references are checked,
    // so a bad number is reported even when a name is also wrong.
    for (const PriorSpec& prior : spec.priors)
        if (auto r = check_prior_literals(prior); !r) return std::unexpected(std::move(r.error()));
    for (const LikelihoodSpec& l : spec.likelihoods) {
        if (const auto scale = l.sigma ? l.sigma->const_value() : std::nullopt) {
            if (auto r = validate::validate_positive_finite("likelihood scale", *scale); !r)
                return std::unexpected(std::move(r.error()));
        }
    }
    if (auto r = check_potentials(spec.potentials); !r) return std::unexpected(std::move(r.error()));

    CompiledDefinition out;
    Graph& graph = out.graph;
    spec::VectorParamMap vector_params;
    spec::ScalarValueMap scalar_values;

    // After this check, hyperparameter references name earlier priors, which check_parameter_sizes
    // and the builds rely on.
    if (auto r = validate::validate_model_references(spec.priors, spec.likelihoods); !r)
        return std::unexpected(std::move(r.error()));
    // Column counts are gathered before sizes are checked, because a promoted prior's length is
    // its matrix's column count.
    auto matvec_columns = collect_matvec_params(spec, matrix_data);
    if (!matvec_columns) return std::unexpected(std::move(matvec_columns.error()));
    out.matvec_columns = std::move(*matvec_columns);
    // Sizes are refused here, before the first parameter entry is stored.
    const auto entries = check_parameter_sizes(spec.priors, out.matvec_columns);
    if (!entries) return std::unexpected(std::move(entries.error()));
    // Every entry gets one transform and one display record (a non-centred normal's
    // record stands for its raw entry), so both lists are sized once, without the
    // spare capacity of growing them entry by entry.
    step.set("the parameter lists");
    // From here on, a failed allocation is reported together with the entry count being reserved.
    step.entries = *entries;
    graph.transforms.reserve(*entries);
    out.display_params.reserve(*entries);

    // Priors are built in specification order, and each one can only refer to earlier priors
    // through scalar_values and vector_params.
    for (const PriorSpec& prior : spec.priors) {
        step.set("prior", prior.name());
        if (auto r = build_prior_into_graph(prior, graph, vector_params, scalar_values, out.matvec_columns,
                                            out.display_params);
            !r)
            return std::unexpected(std::move(r.error()));
    }
    // Likelihoods come after all priors, so every parameter they name already has its value node
    // or span.
    for (const LikelihoodSpec& l : spec.likelihoods) {
        step.set("likelihood", l.name);
        if (auto r = build_likelihood_into_graph(graph, l, vector_data, matrix_data, vector_params, scalar_values);
            !r)
            return std::unexpected(std::move(r.error()));
    }
    // Potentials and deterministics share one input view; each potential's node is added to the
    // log density directly, with no wrapping term.
    const ExprInputs inputs{vector_data, matrix_data, vector_params, scalar_values};
    for (const auto& [name, expr] : spec.potentials) {
        step.set("potential", name);
        const auto node = lower_expr(graph, expr, inputs);
        if (!node) return std::unexpected(node.error());
        graph.logp_terms.push_back(*node);
    }
    step.set("the output names");
    // A deterministic may not reuse a prior's or a likelihood's name, and this test refuses it
    // before its expression is lowered.
    std::unordered_set<std::string_view> taken;
    for (const PriorSpec& prior : spec.priors) taken.insert(prior.name());
    for (const LikelihoodSpec& l : spec.likelihoods) taken.insert(l.name);
    for (const auto& [name, expr] : spec.deterministics) {
        if (taken.contains(name)) return invalid("deterministic name collides with another output");
        step.set("deterministic", name);
        const auto node = lower_expr(graph, expr, inputs);
        if (!node) return std::unexpected(node.error());
        graph.outputs.emplace_back(name, *node);
    }

    // Dimensions are applied to the schema slots the builds above recorded, and then all output
    // names are checked together.
    step.set("the output names");
    name_dimensions(graph.schema, spec.dimensions);
    out.likelihood_names.reserve(spec.likelihoods.size());
    for (const LikelihoodSpec& l : spec.likelihoods) out.likelihood_names.push_back(l.name);
    if (auto r = check_unique_names(graph, out.likelihood_names); !r) return std::unexpected(std::move(r.error()));
    step.set("the shape check");
    // The shape check runs last, once every node exists, and its message is passed on as an
    // invalid-model error.
    if (const auto shapes = graph.validate_shapes(); !shapes) return invalid(shapes.error().message());
    return out;
}

}  // namespace

std::expected<CompiledDefinition, ModelError> compile(const spec::ModelSpec& spec,
                                                      const spec::VectorDataMap& vector_data,
                                                      const spec::MatrixDataMap& matrix_data) {
    // A model the machine cannot hold is an invalid model like any other: everything
    // built so far is released on the way out and the caller gets the message.
    BuildStep step;
    // Only std::bad_alloc is caught, and the step names what was being built when memory ran out,
    // giving for example "compile could not allocate memory for prior 'beta'".
    try {
        return compile_steps(spec, vector_data, matrix_data, step);
    } catch (const std::bad_alloc&) {
        return invalid(fmt::format("compile could not allocate memory for {}", step.text()));
    }
}

}  // namespace vornak::compile
