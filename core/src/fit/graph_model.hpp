// The graph model: a compiled model's structure without any dataset, which binds
// datasets, evaluates its log density, samples one dataset or many, and saves and
// restores itself as the versioned graph-model artifact (JSON).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "evaluator/evaluator.hpp"
#include "graph/data.hpp"
#include "graph/graph.hpp"
#include "model/spec.hpp"
#include "sampler/batch.hpp"
#include "sampler/sampler.hpp"

namespace vornak {

class ModelFit;

// The graph-model artifact, fields in document order.
struct ModelArtifact {
    static constexpr std::string_view kFormat = "vornak.graph-model";
    static constexpr std::uint32_t kVersion = 1;

    std::string format;
    std::uint32_t version = 0;
    spec::ModelSpec definition;  // structure only: no data maps
    DataSchema schema;           // the data contract: vectors, observations, matrices

    // Refuses an artifact whose parameters (a vector prior counting its length, any
    // other prior 1) or any matrix's columns exceed `limit`, before it is rebuilt.
    std::expected<void, ModelError> validate_parameter_limit(std::uint64_t limit) const;

    // The artifact as a JSON object, and back (also as a member of a larger document).
    void write(json::Writer& out) const;
    static json::Result<ModelArtifact> read(json::Reader& in);
};

// A cell of a graph-model batch before it is bound to a model: its id and its
// dataset, or the text of the failure that prevented binding.
using DatasetOrFailure = std::variant<DataBinding, std::string>;

// One sampled cell of a batch: a fit, or the cell's failure text.
using CellFit = std::expected<ModelFit, std::string>;

// A compiled model as the rest of the system holds it. Copies share the graph; no
// operation changes the model.
struct GraphModel {
    struct LogDensity {
        double log_density = 0.0;      // log p(x) up to a constant, at the unconstrained point x
        std::vector<double> gradient;  // d log p / dx, one entry per coordinate
    };

    spec::ModelSpec definition;                    // the specification without its data maps
    std::vector<std::string> likelihood_names;     // declaration order
    std::vector<DisplayParamSpec> display_params;  // parameter declaration order
    std::shared_ptr<const Graph> graph;            // structure only; its schema is the data contract

    ModelArtifact artifact() const;
    std::expected<std::string, ModelError> to_json() const;
    static std::expected<GraphModel, ModelError> from_artifact(ModelArtifact artifact);
    static std::expected<GraphModel, ModelError> from_json(std::string_view text);

    std::expected<LogDensity, ModelError> log_density(const DataBinding& binding,
                                                      std::span<const double> position) const;

    // Samples one dataset; every sampler failure is the invalid-model case.
    std::expected<ModelFit, ModelError> sample(DataBinding binding, const SamplerConfig& config,
                                               std::optional<sampler::InitialValues> init) const;

    // Samples many datasets of this model; `init` maps cell ids to per-chain starts.
    std::expected<std::vector<CellFit>, ModelError> sample_batch(
        std::vector<std::pair<std::string, DatasetOrFailure>> cells, const BatchSamplerConfig& config,
        const BatchOptions& options, std::map<std::string, sampler::InitialValues, std::less<>> init) const;
};

// One dataset of a model batch.
struct ModelBatchCell {
    std::string id;
    GraphModel model;  // shares the graph
    DatasetOrFailure binding;
    std::optional<sampler::InitialValues> init;
};

namespace native {

// Largest column count of one matrix slot of an artifact's schema.
inline constexpr std::uint64_t kMaxArtifactMatrixColumns = 1'000'000;

// Samples independent cells, each with its own model, on one dedicated pool.
std::expected<std::vector<CellFit>, ModelError> sample_model_batch(std::vector<ModelBatchCell> cells,
                                                                   const BatchSamplerConfig& config,
                                                                   const BatchOptions& options);

// The log density and gradient at `position` of `graph` on `binding`, which must have
// passed `DataBinding::validate_for` against `graph`: the position check, then an
// evaluator on the binding itself (its payloads read in place, never copied). The
// evaluator is built into `evaluator` when that is empty and reused when not, so a
// caller evaluating one dataset again and again sets it up once; an evaluator
// carries nothing over between evaluations, so a kept one gives the bits of a new
// one. Nothing is kept when the call fails.
std::expected<GraphModel::LogDensity, ModelError> checked_log_density(const Graph& graph, const DataBinding& binding,
                                                                      std::span<const double> position,
                                                                      std::optional<Evaluator>& evaluator);

// Binds prediction data to a graph carrying a dataset (whose observed lengths are the
// defaults of observation dimensions the data and sizes leave open).
std::expected<Graph, ModelError> bind_prediction(const Graph& graph, DataInputs data,
                                                 std::map<std::string, std::uint64_t, std::less<>> sizes);

}  // namespace native

}  // namespace vornak
