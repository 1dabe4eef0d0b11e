// The graph-fit artifact: the versioned JSON document a fitted graph model is saved
// in (its model, training data, posterior draws and per-iteration sampler telemetry),
// with the records its reader fills and the checks a read document must pass before
// it becomes a fit again. Documents come from other processes and other people, so
// every value is checked against the rebuilt model down to its log density.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "fit/graph_model.hpp"
#include "graph/graph.hpp"
#include "model/spec.hpp"
#include "sampler/sampler.hpp"

namespace vornak::fit_artifact {

inline constexpr std::string_view kFormat = "vornak.graph-fit";
inline constexpr std::uint32_t kVersion = 2;
inline constexpr std::string_view kCoordinateSpace = "constrained_graph_parameters";

// The energy errors a number cannot carry in JSON.
enum class SpecialEnergyError : std::uint8_t { PositiveInfinity, NegativeInfinity, Nan };
// A finite energy error, or one of the special words.
using EnergyError = std::variant<double, SpecialEnergyError>;

// One iteration's telemetry; members in document order.
struct Transition {
    bool is_warmup = false;
    bool accepted = false;
    double accept_prob = 0.0;  // Metropolis acceptance probability
    EnergyError energy_error = 0.0;
    bool divergent = false;
    double step_size = 0.0;
    std::uint64_t num_leapfrog_steps = 0;
    std::optional<std::uint64_t> tree_depth;  // none for static HMC

    static Transition from_core(const TransitionStats& stats);
    // The sampler's record, after the checks a saved transition must pass.
    std::expected<TransitionStats, ModelError> into_core() const;
};

// The fit's training binding by data key, keys in ascending byte order.
struct TrainingData {
    std::map<std::string, std::vector<double>> vectors;  // vector and observation slots
    std::map<std::string, MatrixData> matrices;          // row-major values, rows, columns
};

// Posterior draws and telemetry; members in document order.
struct Posterior {
    std::string coordinate_space;
    std::vector<std::string> param_names;         // model graph parameter order
    ChainDraws samples;                           // constrained, [chain][draw][entry]
    std::optional<ChainDraws> unconstrained_samples;
    std::vector<double> accept_rates;             // per chain
    std::vector<double> step_sizes;               // per chain, final
    std::vector<std::uint64_t> divergences;       // per chain, draws only
    std::vector<std::vector<Transition>> transitions;  // per chain, warm-up first
};

// The whole document; members in document order.
struct Artifact {
    std::string format;
    std::uint32_t version = 0;
    ModelArtifact model;
    TrainingData training;
    Posterior posterior;
};

// Reads a document into its records (nothing checked beyond the JSON and the value
// forms); the error is the reader's message with its position.
json::Result<Artifact> read(std::string_view text);

// Checks the posterior against the model graph bound to the training data and
// returns it as a sampler result; every failure is "invalid graph fit artifact: ...".
std::expected<SampleResult, ModelError> validate_posterior(Posterior posterior, const Graph& graph,
                                                           std::uint32_t version);

}  // namespace vornak::fit_artifact
