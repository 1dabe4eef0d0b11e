// The chain driver: checks, the pool, one seeded task per chain, constraining.
#include "sampler/sampler.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <tuple>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "base/format.hpp"
#include "base/numerics.hpp"
#include "base/random.hpp"
#include "base/size_limit.hpp"
#include "base/stop.hpp"
#include "evaluator/evaluator.hpp"
#include "sampler/hmc.hpp"
#include "sampler/nuts.hpp"
#include "sampler/worker_pool.hpp"

namespace vornak {

// Adds the per-chain divergence counts in chain order; with no chains the total is 0.
std::uint64_t SampleResult::total_divergences() const {
    std::uint64_t total = 0;
    for (const std::uint64_t d : divergences) total += d;
    return total;
}

namespace {

using numerics::all_finite;

// The advice attached to a refused draw-value request, whether the check runs from the settings or
// from the graph.
constexpr std::string_view kDrawHint = "reduce chains or draws, or the number of parameters";

// Clamps to the largest uint64 instead of wrapping, so a size check sees an oversized request
// rather than a small wrapped one; for example, warmup = 2^64 − 1 with draws = 1 gives 2^64 − 1,
// not 0.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// Passes the three dimensions and kDrawValueLimit to check_request_size and returns its error
// message unchanged.
std::expected<void, std::string> check_draw_values(std::uint64_t chains, std::uint64_t draws,
                                                   std::uint64_t values_per_draw) {
    const std::uint64_t dims[] = {chains, draws, values_per_draw};
    if (auto n = check_request_size("sampling", dims, sampler::kDrawValueLimit, kDrawHint); !n)
        return std::unexpected(std::move(n.error()));
    return {};
}

// Coordinate i's name; "<unknown>" past the name list.
std::string param_name(const Graph& graph, std::uint64_t i) {
    return i < graph.param_names.size() ? graph.param_names[i] : std::string("<unknown>");
}

}  // namespace

// Rules run in the order written and the first one that fails is returned, so a config with both
// chains = 0 and a bad step size reports only the chains rule.
std::expected<void, std::string> SamplerConfig::validate() const {
    if (chains == 0 || draws == 0) return std::unexpected("chains and draws must be positive");
    if (warmup == 0) return std::unexpected("warmup must be positive");
    if (!std::isfinite(step_size) || step_size < 0.0)
        return std::unexpected("step_size must be finite and nonnegative");
    // Dual averaging shrinks towards log(10 ε); a tenfold that overflows would make
    // every adapted step infinite and every draw divergent.
    if (!std::isfinite(10.0 * step_size))
        return std::unexpected("step_size is too large: 10 * step_size must be finite");
    // The negated comparisons also refuse NaN, and together they exclude both ends: 0.0 and 1.0
    // fail, 0.8 passes.
    if (!std::isfinite(target_accept) || !(target_accept > 0.0) || !(target_accept < 1.0))
        return std::unexpected("target_accept must be finite and strictly between 0 and 1");
    // Capping at 63 keeps 2^max_tree_depth representable in a uint64_t.
    if (max_tree_depth == 0 || max_tree_depth > 63) return std::unexpected("max_tree_depth must be between 1 and 63");
    if (num_leapfrog_steps == 0) return std::unexpected("num_leapfrog_steps must be positive");
    // Counts one transition record per chain per iteration, warm-up included. The saturating sum
    // makes an overflowing warmup + draws still fail the limit, and sample_bound_with_init relies
    // on this bound when it multiplies chains × (warmup + draws).
    const std::uint64_t records[] = {chains, saturating_add(warmup, draws)};
    if (auto n = check_request_size("sampling's transition records", records,
                                             sampler::kTransitionRecordLimit, "reduce chains, warmup or draws");
        !n)
        return std::unexpected(std::move(n.error()));
    // This check needs no graph, so it uses a fixed per-draw count; checked_initial repeats it
    // with the graph's parameter count plus 3.
    return check_draw_values(chains, draws, 4);
}

// Copies the batch settings one by one. threads = 0 makes each cell run on whatever pool is
// current, which is the batch's, and progress = false keeps cells from opening displays of their
// own.
SamplerConfig BatchSamplerConfig::cell_config() const {
    SamplerConfig c;
    c.chains = chains;
    c.draws = draws;
    c.warmup = warmup;
    c.step_size = step_size;
    c.target_accept = target_accept;
    c.num_leapfrog_steps = num_leapfrog_steps;
    c.max_tree_depth = max_tree_depth;
    c.seed = seed;
    c.threads = 0;
    c.metric = metric;
    c.static_hmc = static_hmc;
    c.progress = false;
    return c;
}


namespace sampler {

std::expected<void, std::string> validate_initial_values(const std::optional<InitialValues>& init,
                                                         std::uint64_t chains, std::uint64_t n_params) {
    // No init means each chain searches for its own start, so there is nothing to check.
    if (!init) return {};
    // Needs exactly one vector per chain, each n_params long and entirely finite. One short or
    // NaN-bearing vector fails the whole set with the same message.
    const bool valid = init->size() == chains && std::ranges::all_of(*init, [&](const std::vector<double>& v) {
                           return v.size() == n_params && all_finite(v);
                       });
    if (!valid) return std::unexpected("init must contain one finite unconstrained parameter vector per chain");
    return {};
}

// Scans every node for a Bernoulli or Poisson log-density and reports those whose value reaches a
// parameter coordinate. Any such hit fails the whole request.
std::expected<void, std::string> reject_discrete_latent_parameters(const Graph& graph) {
    // (parameter name, coordinate, kind word), sorted so the message does not depend
    // on the order the nodes were added in.
    std::vector<std::tuple<std::string, std::uint64_t, std::string_view>> found;
    for (const Node& node : graph.nodes) {
        std::optional<NodeId> value;
        std::string_view kind;
        if (const auto* b = node.op.as<Op::BernoulliLogp>()) {
            value = b->value;
            kind = "Bernoulli";
        } else if (const auto* p = node.op.as<Op::PoissonLogp>()) {
            value = p->value;
            kind = "Poisson";
        }
        if (!value) continue;
        // A value with no reachable parameter is skipped. Only a value tied to a sampled
        // coordinate counts as latent.
        const auto index = graph.reachable_param(*value);
        if (!index) continue;
        found.emplace_back(param_name(graph, *index), *index, kind);
    }
    if (found.empty()) return {};
    // Sorting by name, then coordinate, then kind lets unique drop exact repeats. Two Bernoulli
    // nodes on the same parameter therefore appear once in the list.
    std::ranges::sort(found);
    found.erase(std::unique(found.begin(), found.end()), found.end());
    std::string list;
    for (const auto& [name, index, kind] : found) {
        if (!list.empty()) list += ", ";
        list += fmt::format("'{}' ({})", name, kind);
    }
    return std::unexpected(fmt::format(
        "discrete latent parameter(s) {} cannot be sampled with HMC/NUTS: gradient-based samplers evolve a "
        "continuous state, so a discrete parameter requires marginalisation or a discrete transition kernel. "
        "Bernoulli and Poisson priors are available for prior-predictive simulation only; for discrete "
        "observations use a Bernoulli-logit or Poisson-log observation likelihood instead.",
        list));
}

// Runs from cheapest to costliest: the discrete-parameter scan, the draw-value size check, the
// shape of the init vectors, the binding, and finally an evaluation at each supplied start.
std::expected<void, std::string> checked_initial(const Graph& graph, const DataBinding& binding,
                                                 std::uint64_t chains, std::uint64_t draws,
                                                 const std::optional<InitialValues>& init) {
    if (auto r = reject_discrete_latent_parameters(graph); !r) return r;
    const std::uint64_t p = graph.n_params;
    // The saturating add keeps a huge parameter count from wrapping to a small per-draw size.
    if (auto r = check_draw_values(chains, draws, saturating_add(p, 3)); !r) return r;
    if (auto r = validate_initial_values(init, chains, p); !r) return r;
    if (auto r = binding.validate_for(graph); !r) return std::unexpected(r.error().message());
    if (!init) return {};
    for (const std::vector<double>& x : *init) {
        // Each start gets a fresh evaluator over its own clone of the binding, so one start's
        // evaluation leaves nothing behind for the next.
        auto ev = Evaluator::try_with_binding(graph, binding.clone());
        if (!ev) return std::unexpected(std::move(ev.error()));
        // The gradient is read only after backward. The log density is tested first, so a
        // nonfinite log density is reported even when the gradient is also bad.
        const double logp = ev->forward(graph, x);
        ev->backward(graph, x);
        if (!std::isfinite(logp))
            return std::unexpected(fmt::format("initial log density is not finite at the supplied initialization ({})",
                                               format::decimal(logp)));
        const auto gradient = ev->gradient();
        // Names the first nonfinite gradient coordinate in coordinate order.
        for (std::size_t i = 0; i < gradient.size(); ++i) {
            if (std::isfinite(gradient[i])) continue;
            return std::unexpected(fmt::format(
                "initial gradient for parameter '{}' is not finite at the supplied initialization ({})",
                param_name(graph, i),
                format::decimal(gradient[i])));
        }
    }
    return {};
}


std::expected<std::vector<double>, std::string> search_start(const Graph& graph, const DataBinding& binding,
                                                             std::uint64_t seed, std::uint64_t chain) {
    auto ev = Evaluator::try_with_binding(graph, binding.clone());
    if (!ev) return std::unexpected(std::move(ev.error()));
    // Seeded from the run seed, the init stream tag and the chain index, so a chain's start does
    // not depend on which thread runs it. It also draws from a different stream than the kernel's.
    random::ChaCha8 rng(seeding::chain_seed(seed, kInitStream, chain));
    std::vector<double> x(graph.n_params, 0.0);
    // Evaluates the current x in place and accepts it only if both the log density and every
    // gradient entry are finite.
    const auto usable = [&] {
        const double logp = ev->forward(graph, x);
        ev->backward(graph, x);
        return std::isfinite(logp) && all_finite(ev->gradient());
    };
    for (std::uint64_t attempt = 0; attempt < kStartTries; ++attempt) {
        for (double& xi : x) {
            // A double in [1, 2) from the top 52 bits, then mapped onto [-2, 2).
            const double v = std::bit_cast<double>(0x3FF0000000000000ULL | (rng.next_u64() >> 12));
            // Worked example: v = 1.5 gives −2 + 4 × 0.5 = 0, and v = 1 gives −2. Since v < 2, the
            // result stays below 2.
            xi = -kStartBound + 2.0 * kStartBound * (v - 1.0);
        }
        if (usable()) return x;
    }
    // After kStartTries failed tries, x holds the last random point, so it is reset to the origin
    // before the final attempt.
    std::ranges::fill(x, 0.0);
    if (usable()) return x;
    return std::unexpected(fmt::format(
        "chain {}: no initial point with a finite log density and gradient was found ({} uniform draws on (-{}, "
        "{}) in unconstrained space, then the origin); pass init= with a valid starting point",
        chain, kStartTries, format::decimal(kStartBound), format::decimal(kStartBound)));
}

std::expected<ChainResult, std::string> run_chain(const Graph& graph, const DataBinding& binding,
                                                  const SamplerConfig& config, const InitialValues* init,
                                                  std::uint64_t chain, ProgressState* progress) {
    std::vector<double> start;
    if (init) {
        // Copies the caller's vector for this chain. checked_initial has already confirmed its
        // length and finiteness.
        start = (*init)[chain];
    } else {
        auto found = search_start(graph, binding, config.seed, chain);
        if (!found) return std::unexpected(std::move(found.error()));
        start = std::move(*found);
    }
    // The kernel's stream is seeded per chain under the fit tag, so the draws do not depend on
    // scheduling or thread count.
    random::ChaCha8 rng(seeding::chain_seed(config.seed, kFitStream, chain));
    const KernelSettings settings = KernelSettings::from(config);
    const std::span<const double> s(start);
    // static_hmc picks the fixed-length kernel. Both kernels get their own clone of the binding
    // and the same settings, stream and start.
    if (config.static_hmc)
        return hmc::run_chain_bound_unguarded(graph, binding.clone(), settings, std::move(rng), s, progress);
    return nuts::run_chain_bound_unguarded(graph, binding.clone(), settings, std::move(rng), s, progress);
}

std::expected<ConstrainedDraws, std::string> constrain_chains(const Graph& graph, std::span<ChainResult> chains) {
    const auto& transforms = graph.transforms;
    // Decides only whether an unconstrained copy is kept; every coordinate is still passed through
    // its transform below.
    const bool identity = std::ranges::all_of(
        transforms, [](const ParamTransform& t) { return t.kind == ParamTransform::Kind::Identity; });
    ConstrainedDraws out;
    out.constrained.reserve(chains.size());
    for (const ChainResult& c : chains) {
        auto& chain = out.constrained.emplace_back();
        chain.reserve(c.draws.size());
        for (const std::vector<double>& draw : c.draws) {
            auto& values = chain.emplace_back(draw.size());
            for (std::size_t j = 0; j < draw.size(); ++j) {
                // Coordinates past the transform list are copied as they are. The first nonfinite
                // result fails the whole conversion, naming that coordinate.
                values[j] = j < transforms.size() ? transforms[j].apply(draw[j]) : draw[j];
                if (!std::isfinite(values[j]))
                    return std::unexpected(fmt::format("sampled parameter '{}' is nonfinite after transformation",
                                                       param_name(graph, j)));
            }
        }
    }
    if (!identity) {
        auto raw = std::make_shared<ChainDraws>();
        raw->reserve(chains.size());
        // Moves each chain's draws out, leaving the ChainResults' draws moved-from. With identity
        // transforms nothing is moved and out.unconstrained stays null.
        for (ChainResult& c : chains) raw->push_back(std::move(c.draws));
        out.unconstrained = std::move(raw);
    }
    return out;
}

namespace {

// The result record from the chains' results, in chain order.
std::expected<SampleResult, std::string> collect(const Graph& graph, std::vector<std::optional<ChainResult>>& results) {
    // Every slot must hold a result. sample_checked calls this only when no chain failed and no
    // stop was requested, which is what makes the dereference below valid.
    const std::size_t n_chains = results.size();
    std::vector<ChainResult> chains;
    chains.reserve(n_chains);
    for (auto& r : results) chains.push_back(std::move(*r));
    SampleResult out;
    out.accept_rates.reserve(n_chains);
    out.step_sizes.reserve(n_chains);
    out.divergences.reserve(n_chains);
    out.transitions.reserve(n_chains);
    for (ChainResult& c : chains) {
        out.accept_rates.push_back(c.accept_rate);
        out.step_sizes.push_back(c.step_size);
        out.divergences.push_back(c.divergences);
        out.transitions.push_back(std::move(c.transitions));
    }
    auto constrained = constrain_chains(graph, chains);
    if (!constrained) return std::unexpected(std::move(constrained.error()));
    out.samples = std::move(constrained->constrained);
    out.unconstrained_samples = std::move(constrained->unconstrained);
    out.param_names = graph.param_names.to_vector();
    return out;
}

}  // namespace

// Results are stored by chain index, so their order never depends on which thread finished first.
// The mutex guards the first message, and the atomic lets later chains see a failure without
// taking the lock.
std::expected<SampleResult, std::string> sample_checked(const Graph& graph, const DataBinding& binding,
                                                        const SamplerConfig& config, const InitialValues* init,
                                                        ProgressState* progress) {
    const std::size_t n_chains = static_cast<std::size_t>(config.chains);
    std::vector<std::optional<ChainResult>> results(n_chains);
    std::atomic<bool> failed{false};
    std::mutex error_lock;
    std::optional<std::string> first_error;
    // Keeps only the earliest message recorded in time. Later failures set the flag but do not
    // overwrite it.
    const auto record_failure = [&](std::string message) {
        const std::lock_guard lock(error_lock);
        if (!first_error) first_error = std::move(message);
        failed.store(true);
    };
    // Read on the calling thread and installed by a Scope in every task, so chains running on pool
    // threads observe the caller's stop flag.
    const stop::Flag* stop = stop::current();
    // A grain of 1 with simple_partitioner splits the range down to one chain per task, so chains
    // can spread across all workers.
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, n_chains, 1),
        [&](const tbb::blocked_range<std::size_t>& range) {
            const stop::Scope scope(stop);
            for (std::size_t c = range.begin(); c != range.end(); ++c) {
                // Fail fast: chains not started yet are skipped.
                if (failed.load() || stop::requested()) return;
                // Isolated, so that while this chain waits on its evaluator's parallel
                // products it never runs another chain's body on its own stack.
                tbb::this_task_arena::isolate([&] {
                    try {
                        auto r = run_chain(graph, binding, config, init, c, progress);
                        if (r)
                            results[c] = std::move(*r);
                        else
                            record_failure(std::move(r.error()));
                    } catch (const std::bad_alloc&) {
                        // A chain the machine cannot hold fails the run like any other chain.
                        record_failure(fmt::format(
                            "chain {}: sampling could not allocate memory for the chain's draws and buffers", c));
                    }
                });
            }
        },
        tbb::simple_partitioner());
    // A stop request takes precedence over any chain error, and both are checked before
    // collecting.
    if (stop::requested()) return std::unexpected(std::string(stop::kStoppedMessage));
    if (first_error) return std::unexpected(std::move(*first_error));
    // Collecting allocates the constrained copies, so running out of memory here becomes an error
    // instead of an exception.
    try {
        return collect(graph, results);
    } catch (const std::bad_alloc&) {
        return std::unexpected("sampling could not allocate memory for the constrained draws");
    }
}

std::expected<SampleResult, std::string> sample_bound_with_init(const Graph& graph, DataBinding binding,
                                                                const SamplerConfig& config,
                                                                std::optional<InitialValues> init) {
    // Graph-free settings are checked first, then everything that needs the graph, all before any
    // display, pool or chain exists.
    if (auto r = config.validate(); !r) return std::unexpected(std::move(r.error()));
    if (auto r = checked_initial(graph, binding, config.chains, config.draws, init); !r)
        return std::unexpected(std::move(r.error()));

    // Declared before the display so that the display's final line is written before
    // the pool is released, on every path.
    std::optional<worker_pool::Lease> pool;
    std::shared_ptr<ProgressState> progress;
    std::optional<ProgressGuard> guard;
    if (config.progress) {
        // The settings check bounded chains × (warmup + draws), so this cannot overflow.
        progress = std::make_shared<ProgressState>(config.chains * (config.warmup + config.draws), config.chains);
        guard.emplace(ProgressGuard::spawn(progress));
    }
    // A null pointer tells each chain to search for its own start.
    const InitialValues* starts = init ? &*init : nullptr;
    const auto run = [&] { return sample_checked(graph, binding, config, starts, progress.get()); };
    // With threads = 0 the chains run on the caller's current pool and no lease is taken.
    if (config.threads == 0) return run();

    // The library takes an int, and a huge pool exhausts the machine instead of failing.
    if (config.threads > kMaxThreads)
        return std::unexpected(
            fmt::format("could not build sampler thread pool: {} threads requested, above the limit of {}",
                        config.threads, kMaxThreads));
    // A pool of exactly config.threads threads is leased. A failure to build it is reported with
    // the pool's own message.
    auto lent = worker_pool::lease(config.threads);
    if (!lent) return std::unexpected(fmt::format("could not build sampler thread pool: {}", lent.error()));
    pool.emplace(std::move(*lent));
    // The pool may hand the call to one of its own threads.
    return pool->execute([&, stop = stop::current()] {
        const stop::Scope scope(stop);
        return run();
    });
}

}  // namespace sampler

}  // namespace vornak
