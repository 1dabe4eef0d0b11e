/*
 * Checks that a model specification is consistent before it compiles, turns hyperparameters into
 * graph nodes or numbers, and builds placeholder data so a specification's structure compiles
 * without a dataset. validate_model_references checks predictor depth, then observation names,
 * then builds a ReferenceSet through model_reference_set, which reads each prior's named
 * hyperparameters from prior_hyper_refs. template_data_for_spec checks depths and declared sizes,
 * then fills observed keys and walks every expression with visit, adding placeholders only to its
 * own copy of the specification's data. Every failure comes back as a ModelError inside
 * std::expected, not as an exception.
 */
#include "model/validate.hpp"

#include <cmath>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

namespace vornak::validate {

namespace {

using detail::Overloaded;

// Returns std::unexpected so that one call converts into a failed std::expected of any value type.
std::unexpected<ModelError> invalid(std::string message) {
    return std::unexpected(ModelError::invalid(std::move(message)));
}

void add_hyper_ref(std::vector<std::pair<std::string, std::string>>& out, const char* label,
                   const HyperParam& hyper) {
    // Literal hyperparameters have no name and add nothing.
    if (const std::string* name = hyper.param_name()) out.emplace_back(label, *name);
}

// Adds the placeholders one expression needs; the vector lengths are those of the
// vector normal priors. Walks without recursion, so any depth is safe here.
std::expected<void, ModelError> visit(const MuExpr& expr, TemplateData& data,
                                      const std::unordered_map<std::string_view, std::uint64_t>& vector_lengths) {
    // Holds a value until a MatVec node fails; the walk callback then returns false for that node
    // and for every node after it.
    std::expected<void, ModelError> result;
    auto placeholder_vector = [&](const std::string& key) {
        // An existing key, whether the specification's own data or an earlier placeholder, is kept
        // unchanged.
        if (!data.vector_data.contains(key)) data.vector_data.emplace(key, std::vector<double>{0.0});
    };
    spec::for_each_node(expr, [&](const MuExpr& e) {
        std::visit(Overloaded{
                       [&](const MuExpr::Data& d) { placeholder_vector(d.key); },
                       [&](const MuExpr::Gather& g) { placeholder_vector(g.data_key); },
                       [&](const MuExpr::ParamTimesData& p) { placeholder_vector(p.data_key); },
                       [&](const MuExpr::MatVec& m) {
                           // Matrix data already present is kept, and its width is not checked
                           // against the vector here.
                           if (data.matrix_data.contains(m.data_key)) return;
                           const auto n = vector_lengths.find(m.param_name);
                           // Only a vector normal prior gives the column count, so a scalar or
                           // undeclared parameter refuses the matrix.
                           if (n == vector_lengths.end()) {
                               result = invalid(fmt::format(
                                   "cannot compile matrix '{}' without bound data: declare '{}' with "
                                   "vector_normal_prior so its column count is structural",
                                   m.data_key, m.param_name));
                               return;
                           }
                           // The length is checked before an n-wide row is allocated.
                           if (auto checked = spec::check_vector_parameter_length(m.param_name, n->second);
                               !checked) {
                               result = std::unexpected(std::move(checked.error()));
                               return;
                           }
                           // For a vector normal with n = 3, this adds a 1 x 3 matrix of 1.0
                           // values: one row, three columns.
                           data.matrix_data.emplace(m.data_key,
                                                    MatrixData{std::vector<double>(n->second, 1.0), 1, n->second});
                       },
                       [](const auto&) {},
                   },
                   e.node());
        return result.has_value();
    });
    return result;
}

// The declared parameter entries: each vector normal's length (checked on its own
// first), one entry for every other prior; matrices that promote a scalar prior are
// the caller's own data and are counted when the model compiles.
std::expected<void, ModelError> check_declared_sizes(std::span<const PriorSpec> priors) {
    std::uint64_t total = 0;
    bool overflows = false;
    for (const PriorSpec& p : priors) {
        // Every prior that is not a vector normal counts as one entry.
        std::uint64_t len = 1;
        if (const auto* v = p.as<PriorSpec::VectorNormal>()) {
            if (auto checked = spec::check_vector_parameter_length(v->name, v->n); !checked) return checked;
            len = v->n;
        }
        // After an overflow, total holds the wrapped sum and the flag stays set, so
        // check_parameter_total sees it. For example, vectors of length 5 and 5 plus one scalar
        // prior give 11.
        overflows = overflows || __builtin_add_overflow(total, len, &total);
    }
    return spec::check_parameter_total(total, overflows);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> prior_hyper_refs(const PriorSpec& prior) {
    std::vector<std::pair<std::string, std::string>> out;
    std::visit(Overloaded{
                   [&](const PriorSpec::Normal& p) {
                       add_hyper_ref(out, "mu", p.mu);
                       add_hyper_ref(out, "sigma", p.sigma);
                   },
                   [&](const PriorSpec::LogNormal& p) {
                       add_hyper_ref(out, "mu", p.mu);
                       add_hyper_ref(out, "sigma", p.sigma);
                   },
                   [&](const PriorSpec::HalfNormal& p) { add_hyper_ref(out, "sigma", p.sigma); },
                   [&](const PriorSpec::Exponential& p) { add_hyper_ref(out, "rate", p.rate); },
                   [](const auto&) {},
               },
               prior.v);
    return out;
}

ReferenceSet model_reference_set(std::span<const PriorSpec> priors, std::span<const LikelihoodSpec> likelihoods) {
    ReferenceSet set;
    set.declared.reserve(priors.size());
    for (const PriorSpec& p : priors) set.declared.push_back(p.name());
    for (std::size_t i = 0; i < priors.size(); ++i) {
        // Stores the referring prior's index and a label for messages. With priors [a, b] and b =
        // Normal(mu = 'a', sigma = 1.0), this adds {1, "a", "prior 'b' hyperparameter mu"}; the
        // literal sigma adds nothing.
        for (auto& [label, name] : prior_hyper_refs(priors[i])) {
            set.references.push_back(ParamReference{
                i, std::move(name), fmt::format("prior '{}' hyperparameter {}", priors[i].name(), label)});
        }
    }
    std::vector<std::string> names;
    for (const LikelihoodSpec& l : likelihoods) {
        // The buffer is reused for each likelihood, so it must be emptied first.
        names.clear();
        spec::collect_expr_param_names(l.mu_expr, names);
        const std::string predictor = fmt::format("the linear predictor of likelihood '{}'", l.name);
        for (std::string& name : names)
            set.references.push_back(ParamReference{std::nullopt, std::move(name), predictor});
        // The scale is optional, and a literal scale names no parameter.
        if (l.sigma) {
            if (const std::string* name = l.sigma->param_name()) {
                set.references.push_back(ParamReference{
                    std::nullopt, *name, fmt::format("the scale parameter of likelihood '{}'", l.name)});
            }
        }
    }
    return set;
}

std::expected<void, ModelError> validate_model_references(std::span<const PriorSpec> priors,
                                                          std::span<const LikelihoodSpec> likelihoods) {
    // Depth first, as compile() checks it: both entry points then refuse a too-deep
    // predictor with the same message whatever else is wrong.
    for (const LikelihoodSpec& l : likelihoods) {
        if (auto depth = spec::check_expression_depth(l.mu_expr, fmt::format("likelihood '{}'", l.name)); !depth)
            return depth;
    }
    // The views point into the spans' strings, which outlive both sets.
    std::unordered_set<std::string_view> prior_names;
    for (const PriorSpec& p : priors) prior_names.insert(p.name());
    std::unordered_set<std::string_view> seen;
    for (const LikelihoodSpec& l : likelihoods) {
        // Returns at the first offending likelihood. The name is empty, already seen, or equal to
        // a prior's name. Two likelihoods both named 'y' fail at the second.
        if (l.name.empty() || !seen.insert(l.name).second || prior_names.contains(l.name))
            return invalid(
                fmt::format("observation name '{}' must be unique and distinct from parameter names", l.name));
    }
    // References are checked only after the names pass.
    const ReferenceSet set = model_reference_set(priors, likelihoods);
    if (auto checked = param_ref::validate_param_references(set.declared, set.references); !checked)
        return std::unexpected(spec::param_error(std::move(checked.error())));
    return {};
}

std::expected<NodeId, ModelError> resolve_hyper(const HyperParam& hyper, Graph& graph,
                                                const spec::ScalarValueMap& values) {
    const std::string* name = hyper.param_name();
    // A hyperparameter without a name is read as a literal. Each call adds a separate Const node,
    // even for equal values.
    if (!name) return graph.add_node(Op::Const{*hyper.const_value()});
    const auto found = values.find(*name);
    // values holds only the value nodes known to the caller so far, so a name missing from it is a
    // reference error.
    if (found == values.end()) {
        return std::unexpected(ModelError::reference(fmt::format(
            "hyperparameter '{}' has no value node. Declare it before the prior that references it.", *name)));
    }
    return found->second;
}

std::expected<double, ModelError> resolve_hyper_value(const HyperParam& hyper, const AvailableValues& available,
                                                      std::string_view referrer) {
    const std::string* name = hyper.param_name();
    if (!name) return *hyper.const_value();
    const auto found = available.find(*name);
    if (found != available.end()) return found->second;
    // On a miss, the message lists every available name in the map's order.
    std::vector<std::string_view> names;
    names.reserve(available.size());
    for (const auto& entry : available) names.push_back(entry.first);  // the map keeps byte order
    return std::unexpected(ModelError::reference(
        fmt::format("parameter '{}' referenced by {} has no value yet. It must be declared before the parameter that "
                    "depends on it. Available at this point: [{}]",
                    *name, referrer, fmt::join(names, ", "))));
}

std::expected<void, ModelError> validate_finite(std::string_view label, double value) {
    // Rejects NaN and both infinities.
    if (!std::isfinite(value)) return invalid(fmt::format("{} must be finite", label));
    return {};
}

std::expected<void, ModelError> validate_positive_finite(std::string_view label, double value) {
    if (!std::isfinite(value)) return invalid(fmt::format("{} must be finite", label));
    // Zero and negative values fail here, because NaN was already rejected above.
    if (!(value > 0.0)) return invalid(fmt::format("{} must be > 0", label));
    return {};
}

// The function-try-block turns an allocation failure in any step into a ModelError.
std::expected<TemplateData, ModelError> template_data_for_spec(const spec::ModelSpec& spec) try {
    if (auto depth = spec::check_expression_depths(spec); !depth) return std::unexpected(std::move(depth.error()));
    // The placeholder matrices are as wide as the vector parameters they multiply, so
    // a model too large to compile is refused before any of them is made.
    if (auto sizes = check_declared_sizes(spec.priors); !sizes) return std::unexpected(std::move(sizes.error()));
    // The placeholders go into this copy, so the specification itself is left unchanged.
    TemplateData data{spec.vector_data, spec.matrix_data};
    std::unordered_map<std::string_view, std::uint64_t> vector_lengths;
    for (const PriorSpec& p : spec.priors) {
        // If a vector name repeats, its last length is the one used.
        if (const auto* v = p.as<PriorSpec::VectorNormal>()) vector_lengths.insert_or_assign(v->name, v->n);
    }
    // Observed keys first, whatever else reads them: a predictor's 0.0 placeholder
    // would fail the observation checks of families with positive support.
    for (const LikelihoodSpec& l : spec.likelihoods) {
        // Only keys with no data get the one-value placeholder [1.0].
        if (!data.vector_data.contains(l.observed_key))
            data.vector_data.emplace(l.observed_key, std::vector<double>{1.0});
    }
    for (const LikelihoodSpec& l : spec.likelihoods) {
        // Likelihood predictors come first, so a matrix placeholder made here sets the width for
        // later potentials and deterministics.
        if (auto r = visit(l.mu_expr, data, vector_lengths); !r) return std::unexpected(std::move(r.error()));
    }
    // Potentials are walked before deterministics, each in list order.
    for (const auto* list : {&spec.potentials, &spec.deterministics}) {
        for (const auto& [name, expr] : *list) {
            if (auto r = visit(expr, data, vector_lengths); !r) return std::unexpected(std::move(r.error()));
        }
    }
    return data;
} catch (const std::bad_alloc&) {
    // Any bad_alloc from checks, copies or placeholders ends here.
    return invalid("template data could not allocate memory for its placeholder vectors and matrices");
}

std::expected<void, ModelError> reject_potentials_for_prior_predictive(std::span<const spec::NamedExpr> potentials) {
    // A model with no potentials passes.
    if (potentials.empty()) return {};
    return invalid(
        "prior predictive simulation is not defined for models with potentials; custom density terms do not "
        "supply a prior random generator");
}

std::expected<void, ModelError> reject_discrete_priors_for_gradient_sampling(std::span<const PriorSpec> priors) {
    std::vector<std::string_view> discrete;
    for (const PriorSpec& p : priors) {
        // Collects every discrete prior in declaration order so that one error names them all.
        if (p.is<PriorSpec::Bernoulli>() || p.is<PriorSpec::Poisson>()) discrete.push_back(p.name());
    }
    // Models with only continuous priors pass.
    if (discrete.empty()) return {};
    return invalid(fmt::format(
        "Discrete prior parameter(s) [{}] cannot be sampled with HMC/NUTS. Bernoulli and Poisson priors are "
        "currently supported only by sample_prior_predictive(); posterior inference requires continuous "
        "parameters or explicit marginalisation.",
        fmt::join(discrete, ", ")));
}

}  // namespace vornak::validate
