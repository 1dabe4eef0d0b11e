#include "model/compile.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "distributions.hpp"
#include "model/validate.hpp"

namespace vornak::compile {

namespace {

using detail::Overloaded;

std::unexpected<ModelError> invalid(std::string message) {
    return std::unexpected(ModelError::invalid(std::move(message)));
}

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
    const auto mu_node = validate::resolve_hyper(mu, graph, scalar_values);
    if (!mu_node) return std::unexpected(mu_node.error());
    const auto sigma_node = validate::resolve_hyper(sigma, graph, scalar_values);
    if (!sigma_node) return std::unexpected(sigma_node.error());
    return std::pair{*mu_node, *sigma_node};
}

// n independent normals sharing literal mu and sigma.
void build_vector_normal(const PriorSpec::VectorNormal& p, Graph& graph, spec::VectorParamMap& vector_params) {
    const std::uint64_t start = graph.add_vector_params_with_transform(p.name, p.n, ParamTransform::identity());
    vector_params.insert_or_assign(p.name, ParamSpan{start, p.n});
    graph.vector_normal_logp(start, p.n, p.mu, p.sigma);
}

// A scalar prior used on the right of a matrix product becomes a span of `n` entries
// with the same family applied entrywise; hierarchical and discrete priors cannot.
std::expected<void, ModelError> build_promoted_prior(const PriorSpec& prior, std::uint64_t n, Graph& graph,
                                                     spec::VectorParamMap& vector_params) {
    const std::string& name = prior.name();
    auto declare = [&](ParamTransform transform) {
        const ParamSpan span{graph.add_vector_params_with_transform(name, n, transform), n};
        vector_params.insert_or_assign(name, span);
        return span;
    };
    return std::visit(
        Overloaded{
            [&](const PriorSpec::Normal& p) -> std::expected<void, ModelError> {
                if (p.mu.is_param() || p.sigma.is_param())
                    return invalid(hierarchical_refusal(name, "hierarchical hyperparameters"));
                const ParamSpan span = declare(ParamTransform::identity());
                graph.vector_normal_logp(span.start, span.len, *p.mu.const_value(), *p.sigma.const_value());
                return {};
            },
            [&](const PriorSpec::HalfNormal& p) -> std::expected<void, ModelError> {
                if (p.sigma.is_param()) return invalid(hierarchical_refusal(name, "a hierarchical sigma"));
                add_term(graph, Op::SpanHalfNormalLogp{declare(ParamTransform::exp()), *p.sigma.const_value()});
                return {};
            },
            [&](const PriorSpec::Exponential& p) -> std::expected<void, ModelError> {
                if (p.rate.is_param()) return invalid(hierarchical_refusal(name, "a hierarchical rate"));
                add_term(graph, Op::SpanGammaLogp{declare(ParamTransform::exp()), 1.0, *p.rate.const_value()});
                return {};
            },
            [&](const PriorSpec::LogNormal& p) -> std::expected<void, ModelError> {
                if (p.mu.is_param() || p.sigma.is_param())
                    return invalid(hierarchical_refusal(name, "hierarchical LogNormal hyperparameters"));
                // The normal density of the log values: the Jacobian cancels the 1/x.
                add_term(graph, Op::SpanNormalLogp{declare(ParamTransform::exp()), *p.mu.const_value(),
                                                   *p.sigma.const_value()});
                return {};
            },
            [&](const PriorSpec::StudentT& p) -> std::expected<void, ModelError> {
                add_term(graph, Op::SpanStudentTLogp{declare(ParamTransform::identity()), p.nu, p.mu, p.sigma});
                return {};
            },
            [&](const PriorSpec::Uniform& p) -> std::expected<void, ModelError> {
                add_term(graph, Op::SpanIntervalJacobian{declare(ParamTransform::interval(p.lower, p.upper)),
                                                         p.lower, p.upper});
                return {};
            },
            [&](const PriorSpec::Bernoulli&) -> std::expected<void, ModelError> {
                return invalid(discrete_refusal(name, "Bernoulli"));
            },
            [&](const PriorSpec::Poisson&) -> std::expected<void, ModelError> {
                return invalid(discrete_refusal(name, "Poisson"));
            },
            [&](const PriorSpec::Gamma& p) -> std::expected<void, ModelError> {
                add_term(graph, Op::SpanGammaLogp{declare(ParamTransform::exp()), p.alpha, p.beta});
                return {};
            },
            [&](const PriorSpec::Beta& p) -> std::expected<void, ModelError> {
                add_term(graph, Op::SpanBetaLogp{declare(ParamTransform::logistic()), p.alpha, p.beta});
                return {};
            },
            [&](const PriorSpec::VectorNormal& p) -> std::expected<void, ModelError> {
                build_vector_normal(p, graph, vector_params);  // already a vector of its own length
                return {};
            },
        },
        prior.v);
}

// mu + sigma * z with z a standard-normal entry "{}__raw": the sampler then sees a
// geometry that does not depend on sigma (no funnel).
std::expected<void, ModelError> build_noncentered_normal(const PriorSpec::Normal& prior, Graph& graph,
                                                         spec::ScalarValueMap& scalar_values,
                                                         std::vector<DisplayParamSpec>& display) {
    const std::uint64_t k = graph.n_params;
    const NodeId z = graph.add_param_with_transform(fmt::format("{}__raw", prior.name), ParamTransform::identity());
    const NodeId zero = graph.add_node(Op::Const{0.0});
    const NodeId one = graph.add_node(Op::Const{1.0});
    add_term(graph, Op::NormalLogp{z, zero, one});
    const auto hyper = resolve_mu_sigma(prior.mu, prior.sigma, graph, scalar_values);
    if (!hyper) return std::unexpected(hyper.error());
    const auto [mu, sigma] = *hyper;
    graph.positive_support(sigma);
    const NodeId scaled = graph.add_node(Op::Mul{sigma, z});
    const NodeId value = graph.add_node(Op::Add{mu, scaled});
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
                const NodeId raw = graph.add_param_with_transform(p.name, ParamTransform::logistic());
                const NodeId value = graph.add_node(Op::Sigmoid{raw});
                add_term(graph, Op::SpanBetaLogp{ParamSpan{k, 1}, p.alpha, p.beta});
                return value;
            },
            [&](const PriorSpec::VectorNormal& p) -> Result {
                build_vector_normal(p, graph, vector_params);
                return std::nullopt;
            },
        },
        prior.v);
}

// How each display record gets its value from a draw, resolved once per display
// list so that converting many draws needs no name lookups.
struct DisplayPlan {
    struct Source {
        std::optional<double> literal;
        std::size_t position = 0;  // earlier display value, when not a literal
    };
    struct Step {
        const DisplayParamSpec* record = nullptr;
        std::uint64_t index = 0;  // Raw: the entry; NonCentered: the standardised entry
        bool noncentered = false;
        Source mu, sigma;
        std::optional<ModelError> error;  // an unresolvable hyperparameter, reported when reached
    };
    std::vector<Step> steps;

    explicit DisplayPlan(std::span<const DisplayParamSpec> display) {
        steps.reserve(display.size());
        // The latest record of each name before the current one: a hyperparameter
        // reads the value displayed under that name so far.
        std::unordered_map<std::string_view, std::size_t> latest;
        for (std::size_t j = 0; j < display.size(); ++j) {
            Step step;
            step.record = &display[j];
            if (const auto* raw = display[j].as<DisplayParamSpec::Raw>()) {
                step.index = raw->index;
            } else {
                const auto& nc = *display[j].as<DisplayParamSpec::NonCentered>();
                step.noncentered = true;
                step.index = nc.raw_index;
                auto source = [&](const HyperParam& h) -> std::optional<Source> {
                    if (auto literal = h.const_value()) return Source{literal, 0};
                    if (auto found = latest.find(*h.param_name()); found != latest.end())
                        return Source{std::nullopt, found->second};
                    validate::AvailableValues available;
                    for (const auto& entry : latest) available.emplace(entry.first, 0.0);
                    const std::string label = fmt::format("non-centered parameter '{}'", nc.name);
                    step.error = validate::resolve_hyper_value(h, available, label).error();
                    return std::nullopt;
                };
                if (auto mu = source(nc.mu)) {
                    step.mu = *mu;
                    if (auto sigma = source(nc.sigma)) step.sigma = *sigma;
                }
            }
            latest.insert_or_assign(display[j].name(), j);
            steps.push_back(std::move(step));
        }
    }

    std::expected<void, ModelError> apply(std::span<const double> values, std::vector<double>& out) const {
        out.clear();
        out.reserve(steps.size());
        auto entry = [&](const Step& s) -> std::expected<double, ModelError> {
            if (s.index >= values.size()) {
                return invalid(fmt::format("display parameter '{}' reads entry {} of a draw with {} values",
                                           s.record->name(), s.index, values.size()));
            }
            return values[s.index];
        };
        for (const Step& s : steps) {
            if (s.error) return std::unexpected(*s.error);
            const auto x = entry(s);
            if (!x) return std::unexpected(x.error());
            double value = *x;
            if (s.noncentered) {
                const double mu = s.mu.literal ? *s.mu.literal : out[s.mu.position];
                const double sigma = s.sigma.literal ? *s.sigma.literal : out[s.sigma.position];
                value = mu + sigma * value;
            }
            if (!std::isfinite(value)) {
                return invalid(fmt::format("sampled parameter '{}' is nonfinite after display transformation",
                                           s.record->name()));
            }
            out.push_back(value);
        }
        return {};
    }
};

// Display records that show exactly the sampled entries, in order and by name.
bool shows_sampled_entries(const SampleResult& result, std::span<const DisplayParamSpec> display) {
    if (display.size() != result.param_names.size()) return false;
    for (std::size_t i = 0; i < display.size(); ++i) {
        const auto* raw = display[i].as<DisplayParamSpec::Raw>();
        if (!raw || raw->index != i || raw->name != result.param_names[i]) return false;
    }
    return true;
}

}  // namespace

std::expected<spec::MatvecColumns, ModelError> collect_matvec_params(const spec::ModelSpec& spec,
                                                                     const spec::MatrixDataMap& matrices) {
    spec::MatvecColumns columns;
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

bool should_auto_noncenter(const PriorSpec& prior, const spec::MatvecColumns& matvec_columns) {
    const auto* normal = prior.as<PriorSpec::Normal>();
    return normal && !matvec_columns.contains(normal->name) && (normal->mu.is_param() || normal->sigma.is_param());
}

std::expected<void, ModelError> build_prior_into_graph(const PriorSpec& prior, Graph& graph,
                                                       spec::VectorParamMap& vector_params,
                                                       spec::ScalarValueMap& scalar_values,
                                                       const spec::MatvecColumns& matvec_columns,
                                                       std::vector<DisplayParamSpec>& display) {
    const std::uint64_t k = graph.n_params;
    if (should_auto_noncenter(prior, matvec_columns))
        return build_noncentered_normal(*prior.as<PriorSpec::Normal>(), graph, scalar_values, display);
    const auto promoted = matvec_columns.find(prior.name());
    if (promoted != matvec_columns.end() && !prior.is<PriorSpec::VectorNormal>()) {
        if (auto built = build_promoted_prior(prior, promoted->second, graph, vector_params); !built) return built;
    } else {
        const auto value = build_plain_prior(prior, graph, vector_params, scalar_values);
        if (!value) return std::unexpected(value.error());
        if (*value) scalar_values.insert_or_assign(prior.name(), **value);
    }
    append_raw_display_params(display, graph, k);
    return {};
}

std::expected<NodeId, ModelError> lookup_param_value_node(std::string_view name,
                                                          const spec::ScalarValueMap& scalar_values,
                                                          std::string_view use) {
    if (const auto found = scalar_values.find(name); found != scalar_values.end()) return found->second;
    std::vector<std::string_view> names;
    names.reserve(scalar_values.size());
    for (const auto& entry : scalar_values) names.push_back(entry.first);  // the map keeps byte order
    return std::unexpected(ModelError::reference(
        fmt::format("parameter '{}' used in {} is not a scalar parameter of this model. Scalar parameters: [{}]",
                    name, use, fmt::join(names, ", "))));
}

void append_raw_display_params(std::vector<DisplayParamSpec>& display, const Graph& graph, std::uint64_t first) {
    for (std::uint64_t i = first; i < graph.param_names.size(); ++i)
        display.push_back(DisplayParamSpec::Raw{graph.param_names[i], i});
}

std::expected<std::vector<double>, ModelError> derive_display_draw(std::span<const double> values,
                                                                   std::span<const DisplayParamSpec> display) {
    std::vector<double> out;
    if (auto applied = DisplayPlan(display).apply(values, out); !applied) return std::unexpected(applied.error());
    return out;
}

std::expected<SampleResult, ModelError> derive_display_sample_result(const SampleResult& result,
                                                                     std::span<const DisplayParamSpec> display) {
    const DisplayPlan plan(display);
    SampleResult out;
    out.samples.reserve(result.samples.size());
    for (const auto& chain : result.samples) {
        auto& converted = out.samples.emplace_back();
        converted.reserve(chain.size());
        for (const auto& draw : chain) {
            if (auto applied = plan.apply(draw, converted.emplace_back()); !applied)
                return std::unexpected(applied.error());
        }
    }
    out.param_names.reserve(display.size());
    for (const DisplayParamSpec& d : display) out.param_names.push_back(d.name());
    out.accept_rates = result.accept_rates;
    out.step_sizes = result.step_sizes;
    out.divergences = result.divergences;
    out.transitions = result.transitions;
    out.unconstrained_samples = result.unconstrained_samples;
    return out;
}

std::expected<std::shared_ptr<const SampleResult>, ModelError> display_sample_result(
    std::shared_ptr<const SampleResult> result, std::span<const DisplayParamSpec> display) {
    if (shows_sampled_entries(*result, display)) {
        for (const auto& chain : result->samples) {
            for (const auto& draw : chain) {
                if (std::ranges::all_of(draw, [](double v) { return std::isfinite(v); })) continue;
                // The conversion names the first non-finite entry of this draw.
                if (auto converted = derive_display_draw(draw, display); !converted)
                    return std::unexpected(std::move(converted.error()));
            }
        }
        return result;
    }
    auto converted = derive_display_sample_result(*result, display);
    if (!converted) return std::unexpected(converted.error());
    return std::make_shared<const SampleResult>(std::move(*converted));
}

}  // namespace vornak::compile
