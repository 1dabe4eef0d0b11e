// The chain driver: sampler settings and their checks, the records of a sampling run,
// and the run itself, which turns a graph bound to one dataset into constrained draws
// from seeded chains running in parallel, with the same bits on any thread count.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/progress.hpp"
#include "base/seeding.hpp"
#include "graph/data.hpp"
#include "graph/graph.hpp"
#include "sampler/chain.hpp"
#include "sampler/mass_matrix.hpp"

namespace vornak {

// Draws indexed [chain][draw][parameter coordinate].
using ChainDraws = std::vector<std::vector<std::vector<double>>>;

struct DiagnosticsReport;
struct TransitionDiagnostics;

// The result of sampling one dataset.
struct SampleResult {
    // Accessors (diagnostics.hpp completes their result types). Mean and standard
    // deviation of each coordinate over every chain and draw; NaN for every coordinate
    // when the draws are not rectangular.
    std::vector<double> mean() const;
    std::vector<double> std() const;
    DiagnosticsReport diagnostics() const;
    TransitionDiagnostics transition_diagnostics() const;
    // Divergent draw transitions over all chains.
    std::uint64_t total_divergences() const;

    ChainDraws samples;                    // constrained draws
    std::vector<std::string> param_names;  // one per coordinate, in coordinate order
    std::vector<double> accept_rates;      // per chain
    std::vector<double> step_sizes;        // per chain, final
    std::vector<std::uint64_t> divergences;  // per chain, draws only
    std::vector<std::vector<TransitionStats>> transitions;  // per chain, warm-up first
    // Present only when some coordinate's transform is not the identity; otherwise
    // the constrained draws are the unconstrained ones.
    std::shared_ptr<const ChainDraws> unconstrained_samples;
};

// The settings of one sampling run.
struct SamplerConfig {
    std::uint64_t chains = 4;               // independent chains
    std::uint64_t draws = 1000;             // retained draws per chain
    std::uint64_t warmup = 500;             // adapting iterations per chain, not retained
    double step_size = 0.0;                 // initial leapfrog step ε; 0 asks for a search
    double target_accept = 0.8;             // δ, the acceptance statistic dual averaging aims at
    std::uint64_t num_leapfrog_steps = 15;  // L of a static-HMC trajectory
    std::uint64_t max_tree_depth = 10;      // NUTS doublings per transition at most
    std::uint64_t seed = 42;                // base seed of every random stream of the run
    std::uint64_t threads = 0;              // 0: the current pool; n: a pool of n threads for the call
    MetricKind metric = MetricKind::Auto;   // mass-matrix choice
    bool static_hmc = false;                // static HMC instead of NUTS
    bool progress = false;                  // progress display on standard error

    // The first failing rule's message: the settings, then the two size limits that
    // need no graph.
    std::expected<void, std::string> validate() const;
};

// The settings of every cell of a batch: the cells run on the batch's own pool.
struct BatchSamplerConfig {
    std::uint64_t chains = 4;
    std::uint64_t draws = 1000;
    std::uint64_t warmup = 500;
    double step_size = 0.0;
    double target_accept = 0.8;
    std::uint64_t num_leapfrog_steps = 15;
    std::uint64_t max_tree_depth = 10;
    std::uint64_t seed = 42;
    MetricKind metric = MetricKind::Auto;
    bool static_hmc = false;
    bool progress = false;  // one display for the whole batch, never one per cell

    // The settings one cell runs with: the current pool and no display of its own.
    SamplerConfig cell_config() const;
    std::expected<void, std::string> validate() const { return cell_config().validate(); }
};

namespace sampler {

// Start vectors given by the caller, one per chain.
using InitialValues = std::vector<std::vector<double>>;

// Threads a dedicated pool may have; larger requests are refused before building one.
inline constexpr std::uint64_t kMaxThreads = 4096;
// Tries of the start-point search before it falls back to the origin.
inline constexpr std::uint64_t kStartTries = 100;
// Start coordinates are drawn on [-kStartBound, kStartBound).
inline constexpr double kStartBound = 2.0;

// Stream tags: the start-point search, and everything a kernel draws.
inline constexpr std::uint64_t kInitStream = seeding::tag("SMPLINIT");
inline constexpr std::uint64_t kFitStream = seeding::tag("SMPL_FIT");

inline constexpr std::uint64_t kTransitionRecordLimit = 25'000'000;
inline constexpr std::uint64_t kDrawValueLimit = 1'000'000'000;

// The single-dataset entry point: every check, the progress display, the pool, the chains.
std::expected<SampleResult, std::string> sample_bound_with_init(const Graph& graph, DataBinding binding,
                                                                const SamplerConfig& config,
                                                                std::optional<InitialValues> init);

// Every check that needs the graph, done before any chain starts.
std::expected<void, std::string> checked_initial(const Graph& graph, const DataBinding& binding,
                                                 std::uint64_t chains, std::uint64_t draws,
                                                 const std::optional<InitialValues>& init);

// Runs the chains of a request that passed every check on the current pool.
std::expected<SampleResult, std::string> sample_checked(const Graph& graph, const DataBinding& binding,
                                                        const SamplerConfig& config, const InitialValues* init,
                                                        ProgressState* progress);

std::expected<void, std::string> validate_initial_values(const std::optional<InitialValues>& init,
                                                         std::uint64_t chains, std::uint64_t n_params);

std::expected<void, std::string> reject_discrete_latent_parameters(const Graph& graph);

struct ConstrainedDraws {
    ChainDraws constrained;
    std::shared_ptr<const ChainDraws> unconstrained;  // absent when every transform is the identity
};
// Maps the chains' unconstrained draws through the graph's transforms; the draws are
// moved out of `chains` (into the shared unconstrained copy, or as the constrained
// draws themselves when every transform is the identity).
std::expected<ConstrainedDraws, std::string> constrain_chains(const Graph& graph, std::span<ChainResult> chains);

// A start for chain `chain` with finite log density and gradient: uniform tries on
// [-2, 2)^n from the chain's "SMPLINIT" stream, then the origin.
std::expected<std::vector<double>, std::string> search_start(const Graph& graph, const DataBinding& binding,
                                                             std::uint64_t seed, std::uint64_t chain);

// The work of one chain: its start, then its kernel on its "SMPL_FIT" stream.
std::expected<ChainResult, std::string> run_chain(const Graph& graph, const DataBinding& binding,
                                                  const SamplerConfig& config, const InitialValues* init,
                                                  std::uint64_t chain, ProgressState* progress);

}  // namespace sampler

}  // namespace vornak
