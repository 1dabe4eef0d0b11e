// Checks that keep a model specification consistent before and while it compiles
// (parameter references, observation names, literal values, refusals of what a
// sampler cannot handle) and the placeholder data that lets a specification's
// structure compile without a dataset.
#pragma once

#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/graph.hpp"
#include "graph/param_ref.hpp"
#include "model/spec.hpp"

namespace vornak::validate {

// Values already drawn or displayed, by parameter name (ascending byte order).
using AvailableValues = std::map<std::string, double, std::less<>>;

// The declared parameter names in declaration order and every use of a name.
struct ReferenceSet {
    std::vector<std::string> declared;
    std::vector<ParamReference> references;
};

// Placeholder data: the specification's own data completed with one-value vectors
// and one-row matrices for every key its structure reads.
struct TemplateData {
    spec::VectorDataMap vector_data;
    spec::MatrixDataMap matrix_data;
};

// (field label, parameter name) for each hyperparameter of the prior that names a
// parameter: mu before sigma; HalfNormal's sigma; Exponential's rate.
std::vector<std::pair<std::string, std::string>> prior_hyper_refs(const PriorSpec& prior);

// Prior hyperparameter references (with the prior's index) in declaration order,
// then each likelihood's predictor names and its scale parameter (without index).
ReferenceSet model_reference_set(std::span<const PriorSpec> priors, std::span<const LikelihoodSpec> likelihoods);

// The depth of every likelihood predictor first, then likelihood names (non-empty,
// unique, not a parameter's name), then every parameter reference.
std::expected<void, ModelError> validate_model_references(std::span<const PriorSpec> priors,
                                                          std::span<const LikelihoodSpec> likelihoods);

// A literal becomes a new Const node (every time); a name gives the value node of
// that scalar parameter.
std::expected<NodeId, ModelError> resolve_hyper(const HyperParam& hyper, Graph& graph,
                                                const spec::ScalarValueMap& values);

// A literal gives itself; a name gives the value already available for it.
std::expected<double, ModelError> resolve_hyper_value(const HyperParam& hyper, const AvailableValues& available,
                                                      std::string_view referrer);

std::expected<void, ModelError> validate_finite(std::string_view label, double value);
std::expected<void, ModelError> validate_positive_finite(std::string_view label, double value);

// Every likelihood's observed key gets [1.0] first, then the keys the expressions
// read (likelihood predictors, potentials, deterministics, in order) get [0.0], and
// a matrix multiplying a vector normal of length n a 1 x n matrix of 1.0. Data the
// specification holds is never replaced.
std::expected<TemplateData, ModelError> template_data_for_spec(const spec::ModelSpec& spec);

std::expected<void, ModelError> reject_potentials_for_prior_predictive(std::span<const spec::NamedExpr> potentials);
std::expected<void, ModelError> reject_discrete_priors_for_gradient_sampling(std::span<const PriorSpec> priors);

}  // namespace vornak::validate
