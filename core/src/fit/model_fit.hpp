// A fitted graph model: the compiled model, its training data and the posterior draws,
// and the evaluation of the model at those draws (pointwise log-likelihood, named
// deterministic quantities, posterior predictive simulation).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/random.hpp"
#include "fit/artifact.hpp"
#include "fit/graph_model.hpp"
#include "graph/data.hpp"
#include "graph/graph.hpp"
#include "model/spec.hpp"
#include "sampler/sampler.hpp"

namespace vornak {

class Evaluator;

// One named deterministic quantity over every draw.
struct DeterministicDraws {
    std::string name;
    std::vector<double> values;  // max(length, 1) values per draw, draws in global order
    std::uint64_t length = 0;    // the output node's length; 0 for a scalar
};

// (chain, draw) of one posterior draw.
using DrawPair = std::pair<std::uint64_t, std::uint64_t>;

// Posterior predictive draws.
struct PredictiveDraws {
    std::vector<DrawPair> draws;               // in simulation order
    std::vector<std::uint64_t> lengths;        // per likelihood (observation-head order): values per draw
    std::vector<std::vector<double>> values;   // per likelihood: lengths[h] values per pair, pairs in order
};

// Predictive draws at the same draw positions of every chain.
struct PredictiveGrid {
    PredictiveDraws draws;
    std::vector<std::uint64_t> positions;  // ascending, shared by every chain
};

using PredictionSizes = std::map<std::string, std::uint64_t, std::less<>>;

class ModelFit {
public:
    // Draws evaluated together on one evaluator by log-likelihood and deterministics.
    static constexpr std::uint64_t kChunkDraws = 64;
    // Most values one evaluation may materialise.
    static constexpr std::uint64_t kValueLimit = 1'000'000'000;

    static std::expected<ModelFit, ModelError> create(GraphModel model, DataBinding training_binding,
                                                      SampleResult posterior);
    static std::expected<ModelFit, ModelError> from_shared(GraphModel model, DataBinding training_binding,
                                                           std::shared_ptr<const SampleResult> posterior);

    // The graph-fit artifact: written as version 2, read as version 1 or 2.
    std::expected<std::string, ModelError> to_json() const;
    static std::expected<ModelFit, ModelError> from_json(std::string_view text);
    // The training binding by data key, in key order.
    std::expected<fit_artifact::TrainingData, ModelError> training() const;
    // The same contents in two maps of the caller's own.
    using TrainingMaps = std::pair<std::unordered_map<std::string, std::vector<double>>,
                                   std::unordered_map<std::string, MatrixData>>;
    std::expected<TrainingMaps, ModelError> training_data() const;

    const GraphModel& model() const { return model_; }
    const DataBinding& training_binding() const { return training_binding_; }
    const std::shared_ptr<const SampleResult>& posterior() const { return posterior_; }
    const std::shared_ptr<const SampleResult>& display_posterior() const { return display_posterior_; }

    // The model graph carrying the training data.
    Graph graph() const;
    // Draws per chain (the first chain's count; 0 without chains).
    std::uint64_t num_draws() const;
    std::uint64_t num_chains() const { return posterior_->samples.size(); }

    // The unconstrained point of one draw: the stored vector when there is one (or the
    // constrained draw when every transform is the identity), else computed into `scratch`.
    std::span<const double> position(std::uint64_t chain, std::uint64_t draw, std::vector<double>& scratch) const;

    // The model graph bound to the training data (nothing given) or to prediction data.
    std::expected<Graph, ModelError> prediction_graph(std::optional<DataInputs> data,
                                                      std::optional<PredictionSizes> sizes) const;

    // Per likelihood, every observation's log density at every draw, draws in global order.
    std::expected<std::vector<std::vector<double>>, ModelError> log_likelihood() const;
    // Every output of `graph` at every draw, in output order.
    std::expected<std::vector<DeterministicDraws>, ModelError> deterministics(const Graph& graph) const;

    // Observations simulated (or their means, when `expected`) over all draws or n of them.
    std::expected<PredictiveDraws, ModelError> posterior_predictive(Graph graph, std::optional<std::uint64_t> n,
                                                                    std::uint64_t seed, bool expected) const;
    // Observations of the training graph simulated at the same draw positions of every chain.
    std::expected<PredictiveGrid, ModelError> posterior_predictive_grid(std::optional<std::uint64_t> n,
                                                                        std::uint64_t seed) const;
    // Simulates the given draws in order with one generator, on the caller's thread.
    std::expected<PredictiveDraws, ModelError> simulate(const Graph& graph, std::vector<DrawPair> pairs, bool expected,
                                                        random::ChaCha8& gen) const;

    // Writes the values of global draw j (chain j / draws, draw j mod draws) after the
    // evaluator ran forward at it; the caller sized the outputs beforehand.
    using DrawStep = std::function<std::expected<void, ModelError>(const Evaluator&, std::uint64_t j)>;
    // Runs `step` over every draw, kChunkDraws draws per task on the current pool with
    // one evaluator per chunk; the first failure recorded is returned.
    // With `predictors_only`, each draw's evaluation leaves out the observation terms
    // (Evaluator::predictors_at): for steps that read predictors and dispersions only.
    std::expected<void, ModelError> evaluate_chunks(const Graph& graph, const DrawStep& step,
                                                    bool predictors_only = false) const;

private:
    ModelFit(GraphModel model, DataBinding training_binding, std::shared_ptr<const SampleResult> posterior,
             std::shared_ptr<const SampleResult> display_posterior);

    GraphModel model_;                                      // shared graph, schema, names, display records
    DataBinding training_binding_;                          // payloads shared
    std::shared_ptr<const SampleResult> posterior_;         // constrained draws [chain][draw][parameter]
    std::shared_ptr<const SampleResult> display_posterior_;  // in display parameters; may be posterior_ itself
    bool identity_transforms_ = true;                       // constrained draws are their own positions
};

namespace fit {

// The stream tag of posterior predictive selection and simulation.
inline constexpr std::uint64_t kPredictiveStream = seeding::tag("PRED_GEN");

// k = min(n, total) indices: all of them in order when k = total (the generator is
// untouched), else the first k of a Fisher-Yates shuffle, sorted ascending.
std::vector<std::uint64_t> select_posterior_draw_indices(std::uint64_t total, std::optional<std::uint64_t> n,
                                                         random::ChaCha8& gen);

// A uniform integer in [0, r) by the widening-multiply method (r > 0): 32-bit outputs
// when r fits in 32 bits, else 64-bit ones.
std::uint64_t bounded_index(std::uint64_t r, random::ChaCha8& gen);

// Every constrained value through the inverse of its transform, value and transform
// paired up to the shorter list.
std::vector<double> constrained_draw_to_raw(std::span<const double> values, std::span<const ParamTransform> transforms);
void constrained_draw_to_raw(std::span<const double> values, std::span<const ParamTransform> transforms,
                             std::vector<double>& out);

}  // namespace fit

}  // namespace vornak
