// The fitted graph model: construction checks, draw positions, prediction graphs and
// the chunked evaluation of log-likelihoods, deterministics and predictive draws.
#include "fit/model_fit.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>
#include <new>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include "base/backed_memory.hpp"
#include "base/size_limit.hpp"
#include "base/stop.hpp"
#include "evaluator/evaluator.hpp"
#include "fit/display.hpp"
#include "fit/pointwise.hpp"
#include "graph/observation.hpp"
#include "model/compile.hpp"

namespace vornak {

namespace {

// Wraps a message as the invalid-model error used for every failure in this file.
ModelError invalid(std::string message) { return ModelError::invalid(std::move(message)); }

constexpr std::string_view kSizeHint = "reduce the draws used, the number of observations or the prediction sizes";
// The value saturating arithmetic stops at; a saturated count stands for any count too large for
// 64 bits.
constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

// a × b, or the largest value when the product passes 64 bits.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    // Example: 2^32 × 2^32 does not fit 64 bits, so the result is the largest value instead of a
    // wrapped small number.
    const std::uint64_t factors[] = {a, b};
    return checked_product(factors).value_or(std::numeric_limits<std::uint64_t>::max());
}

// Example: (max − 1) + 5 gives max, not 3.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kSaturated - b ? kSaturated : a + b; }

// The request-size rule on a count of values given as two (saturated) factors.
std::expected<void, ModelError> check_values(std::string_view what, std::uint64_t first, std::uint64_t second) {
    // Saturated factors are passed as they are, and any refusal carries kSizeHint as its advice.
    if (auto r = check_request_size(what, {first, second}, ModelFit::kValueLimit, kSizeHint); !r)
        return std::unexpected(invalid(std::move(r.error())));
    return {};
}

// Saturating, so many long heads cannot wrap the count below the value limit.
std::uint64_t observation_total(const std::vector<ObservationHead>& heads) {
    std::uint64_t total = 0;
    for (const ObservationHead& h : heads) total = saturating_add(total, h.len);
    return total;
}

// Whether observation::log_density accepts y for the family whatever the predictor
// and dispersion (the families of the two-at-a-time path).
bool pointwise_valid(LikelihoodFamily family, double y) {
    if (!std::isfinite(y)) return false;
    switch (family) {
        case LikelihoodFamily::Normal: return true;
        case LikelihoodFamily::LogNormal: return y > 0.0;
        case LikelihoodFamily::BernoulliLogit: return y == 0.0 || y == 1.0;
        case LikelihoodFamily::ExponentialLog: return y >= 0.0;
        case LikelihoodFamily::PoissonLog: return numerics::is_count(y);
        case LikelihoodFamily::NegativeBinomialLog: return false;
    }
    // Reached only for a family value outside the listed cases.
    return false;
}

// Reads the evaluator's current value, so it must follow forward or predictors_at for the draw in
// question; nullopt when the head has no dispersion node.
std::optional<double> dispersion_of(const Evaluator& ev, const ObservationHead& head) {
    if (!head.dispersion) return std::nullopt;
    return ev.value(*head.dispersion);
}

// Every chain holds as many draws as the first, and every draw (and stored position)
// one value per parameter, so that draws can be addressed by (chain, draw).
bool rectangular(const SampleResult& s, std::uint64_t n_params) {
    const std::size_t draws = s.samples.empty() ? 0 : s.samples.front().size();
    for (const auto& chain : s.samples) {
        if (chain.size() != draws) return false;
        for (const auto& d : chain)
            if (d.size() != n_params) return false;
    }
    // Stored unconstrained draws must match the constrained ones chain for chain and draw for
    // draw, since position() reads them with the same indices.
    if (const auto& u = s.unconstrained_samples) {
        if (u->size() != s.samples.size()) return false;
        for (const auto& chain : *u) {
            if (chain.size() != draws) return false;
            for (const auto& d : chain)
                if (d.size() != n_params) return false;
        }
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------- construction

ModelFit::ModelFit(GraphModel model, DataBinding training_binding, std::shared_ptr<const SampleResult> posterior,
                   std::shared_ptr<const SampleResult> display_posterior)
    : model_(std::move(model)),
      training_binding_(std::move(training_binding)),
      posterior_(std::move(posterior)),
      display_posterior_(std::move(display_posterior)) {
    // Cleared by the first non-identity transform; while it stays set, position() hands out
    // constrained draws directly without conversion.
    for (const ParamTransform& t : model_.graph->transforms)
        identity_transforms_ = identity_transforms_ && t.kind == ParamTransform::Kind::Identity;
}

// Puts the posterior behind a shared pointer and runs the same checks as from_shared.
std::expected<ModelFit, ModelError> ModelFit::create(GraphModel model, DataBinding training_binding,
                                                     SampleResult posterior) {
    return from_shared(std::move(model), std::move(training_binding),
                       std::make_shared<const SampleResult>(std::move(posterior)));
}

// Checks run in this order: parameter names and order, rectangular draws, binding against the
// graph, then the display posterior, which is the same pointer when no conversion is needed.
std::expected<ModelFit, ModelError> ModelFit::from_shared(GraphModel model, DataBinding training_binding,
                                                          std::shared_ptr<const SampleResult> posterior) {
    const Graph& graph = *model.graph;
    if (!(graph.param_names == posterior->param_names))
        return std::unexpected(invalid("posterior parameter names/order differ from the model"));
    if (!rectangular(*posterior, graph.n_params))
        return std::unexpected(
            invalid("posterior chains must hold the same number of draws, each with one value per parameter"));
    if (auto r = training_binding.validate_for(graph); !r) return std::unexpected(invalid(r.error().message()));
    auto display = compile::display_sample_result(posterior, model.display_params);
    if (!display) return std::unexpected(std::move(display.error()));
    return ModelFit(std::move(model), std::move(training_binding), std::move(posterior), std::move(*display));
}

// ---------------------------------------------------------------- reading draws

Graph ModelFit::graph() const { return model_.graph->with_binding(training_binding_); }

// The first chain's count stands for every chain, which from_shared's rectangular check
// guarantees.
std::uint64_t ModelFit::num_draws() const {
    return posterior_->samples.empty() ? 0 : posterior_->samples.front().size();
}

// Precondition: chain and draw are in range; nothing is checked here. Stored unconstrained draws
// are preferred; otherwise constrained values are used directly when every transform is the
// identity, or else converted into scratch, and the returned span then stays valid only until
// scratch is reused.
std::span<const double> ModelFit::position(std::uint64_t chain, std::uint64_t draw,
                                           std::vector<double>& scratch) const {
    if (const auto& stored = posterior_->unconstrained_samples) return (*stored)[chain][draw];
    const std::vector<double>& values = posterior_->samples[chain][draw];
    if (identity_transforms_) return values;
    fit::constrained_draw_to_raw(values, model_.graph->transforms, scratch);
    return scratch;
}

// ---------------------------------------------------------------- graphs

std::expected<Graph, ModelError> ModelFit::prediction_graph(std::optional<DataInputs> data,
                                                            std::optional<PredictionSizes> sizes) const {
    // Rebinds the training data on each call, so the result can be changed without touching the
    // model.
    Graph graph = this->graph();
    if (sizes) {
        // Floored at 1 so sizes are still checked on an empty posterior. Example: 4 chains × 1000
        // draws and a size of 500 checks 4000 × 500 values.
        const std::uint64_t draws = std::max<std::uint64_t>(saturating_mul(num_chains(), num_draws()), 1);
        for (const auto& [dim, size] : *sizes)
            if (auto r = check_values("prediction", draws, size); !r) return std::unexpected(std::move(r.error()));
    }
    // Prediction inputs are bound on the training-bound graph, whose observed lengths serve as
    // defaults for dimensions the inputs leave open.
    if (data || sizes)
        return native::bind_prediction(graph, data ? std::move(*data) : DataInputs{},
                                       sizes ? std::move(*sizes) : PredictionSizes{});
    // With no prediction inputs the training graph itself is returned after a shape check.
    if (auto r = graph.validate_shapes(); !r) return std::unexpected(invalid(r.error().message()));
    return graph;
}

// ---------------------------------------------------------------- chunked evaluation

std::expected<void, ModelError> ModelFit::evaluate_chunks(const Graph& graph, const DrawStep& step,
                                                          bool predictors_only) const {
    // Chunks are ceiling divisions of chains × draws. Example: 130 draws with a chunk size of 64
    // give 3 chunks, covering 0–63, 64–127 and 128–129.
    const std::uint64_t draws = num_draws();
    const std::uint64_t total = num_chains() * draws;
    const std::uint64_t chunks = (total + kChunkDraws - 1) / kChunkDraws;
    // Only the first error is kept, under the mutex; the flag lets chunks not yet started return
    // without working.
    std::atomic<bool> failed{false};
    std::mutex lock;
    std::optional<ModelError> first;
    const auto record = [&](ModelError e) {
        const std::lock_guard guard(lock);
        if (!first) first = std::move(e);
        failed.store(true);
    };
    const auto run_chunk = [&](std::uint64_t c) {
        // Each chunk builds its own evaluator and scratch, so chunks running at once share no
        // mutable state.
        auto ev = Evaluator::try_new(graph);
        if (!ev) return record(invalid(std::move(ev.error())));
        std::vector<double> scratch;
        const std::uint64_t end = std::min(total, (c + 1) * kChunkDraws);
        for (std::uint64_t j = c * kChunkDraws; j < end; ++j) {
            if (stop::requested()) return record(invalid(std::string(stop::kStoppedMessage)));
            // The global index is split as chain = j / draws and draw = j % draws; with zero draws
            // there are no chunks, so no division by zero happens.
            const std::span<const double> x = position(j / draws, j % draws, scratch);
            if (predictors_only) ev->predictors_at(graph, x);
            else ev->forward(graph, x);
            // Steps from different chunks run concurrently, so a step must write only the slots of
            // its own index j.
            if (auto r = step(*ev, j); !r) return record(std::move(r.error()));
        }
    };
    // Captured on the calling thread and installed in each task, so stop::requested() inside a
    // chunk sees the caller's stop flag.
    const stop::Flag* stop = stop::current();
    // Grain size 1 with simple_partitioner splits down to single-chunk ranges, so each chunk is a
    // separate task.
    tbb::parallel_for(
        tbb::blocked_range<std::uint64_t>(0, chunks, 1),
        [&](const tbb::blocked_range<std::uint64_t>& range) {
            const stop::Scope scope(stop);
            for (std::uint64_t c = range.begin(); c != range.end(); ++c) {
                // Checked before each chunk; chunks already running end at their own next stop
                // check or failure.
                if (failed.load()) return;
                // Isolated, so that a chunk waiting on its evaluator's parallel products
                // never runs another chunk on its own stack.
                tbb::this_task_arena::isolate([&] {
                    try {
                        run_chunk(c);
                    } catch (const std::bad_alloc&) {
                        record(invalid("fit evaluation could not allocate memory for a chunk's evaluator"));
                    }
                });
            }
        },
        tbb::simple_partitioner());
    // Returned only after every task has ended, so no task still writes into the step's output.
    if (first) return std::unexpected(std::move(*first));
    return {};
}

// Values are laid out per head, draw-major: draw j, observation i sits at j × len + i. The total
// is checked against the value limit before anything is allocated.
std::expected<std::vector<std::vector<double>>, ModelError> ModelFit::log_likelihood() const {
    auto graph = prediction_graph(std::nullopt, std::nullopt);
    if (!graph) return std::unexpected(std::move(graph.error()));
    const std::vector<ObservationHead> heads = graph->observation_heads();
    const std::uint64_t total = saturating_mul(num_chains(), num_draws());
    if (auto r = check_values("log-likelihood", total, observation_total(heads)); !r)
        return std::unexpected(std::move(r.error()));
    try {
        std::vector<std::vector<double>> out(heads.size());
        for (std::size_t h = 0; h < heads.size(); ++h) backed_memory::resize_backed(out[h], total * heads[h].len);
        // With an empty posterior every head's vector stays empty and no evaluator is built.
        if (total == 0) return out;
        const Graph& g = *graph;
        // Heads whose observed values are all valid for their family run two values at
        // a time with the per-observation constants taken once; a draw they cannot
        // serve (a predictor or dispersion out of range) takes the checked path below.
        std::vector<std::vector<double>> fixed(heads.size());
        std::vector<std::uint8_t> fast(heads.size(), 0);
        for (std::size_t h = 0; h < heads.size(); ++h) {
            const LikelihoodFamily family = heads[h].family;
            const std::vector<double>& y = *g.observed[heads[h].observed_slot];
            // Skipped when the family has no two-at-a-time path or the observed vector is shorter
            // than the head; such heads always take the checked path.
            if (!fit::pointwise::served(family) || y.size() < heads[h].len) continue;
            fast[h] = std::all_of(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(heads[h].len),
                                  [&](double v) { return pointwise_valid(family, v); });
            if (!fast[h]) continue;
            // Per-observation constants taken once: log y for LogNormal, lnΓ(y + 1) for
            // PoissonLog, flip(y) for BernoulliLogit; other families keep an empty list, passed on
            // as a null pointer.
            if (family == LikelihoodFamily::LogNormal)
                for (std::uint64_t i = 0; i < heads[h].len; ++i) fixed[h].push_back(std::log(y[i]));
            if (family == LikelihoodFamily::PoissonLog)
                for (std::uint64_t i = 0; i < heads[h].len; ++i) fixed[h].push_back(numerics::ln_gamma(y[i] + 1.0));
            if (family == LikelihoodFamily::BernoulliLogit)
                for (std::uint64_t i = 0; i < heads[h].len; ++i) fixed[h].push_back(fit::pointwise::flip(y[i]));
        }
        const auto step = [&](const Evaluator& ev, std::uint64_t j) -> std::expected<void, ModelError> {
            for (std::size_t h = 0; h < heads.size(); ++h) {
                const ObservationHead& head = heads[h];
                const std::optional<double> dispersion = dispersion_of(ev, head);
                const std::vector<double>& observed = *g.observed[head.observed_slot];
                double* values = out[h].data() + j * head.len;
                if (fast[h]) {
                    const Evaluator::Elements eta = ev.elements(head.predictor);
                    fit::pointwise::HeadTerms terms{head.family, observed.data(),
                                                    fixed[h].empty() ? nullptr : fixed[h].data(), eta.first, eta.step};
                    const bool scaled =
                        head.family == LikelihoodFamily::Normal || head.family == LikelihoodFamily::LogNormal;
                    // Normal and LogNormal need a finite positive dispersion for the fast path.
                    // Example: sigma = 0 sends the draw to the checked path, which then gets
                    // observation::log_density's verdict.
                    const bool usable = !scaled || (dispersion && std::isfinite(*dispersion) && *dispersion > 0.0);
                    if (usable) {
                        if (scaled) {
                            terms.sigma = *dispersion;
                            // The per-draw constant −½·log(2π) − log σ shared by every observation
                            // of this head.
                            terms.head = numerics::kNegHalfLog2Pi - std::log(*dispersion);
                        }
                        // A false return means this draw could not be served; the checked loop
                        // below then rewrites every value of the head.
                        if (fit::pointwise::head_values<simd::f64x2>(terms, head.len, values)) continue;
                    }
                }
                // The first observation refused by observation::log_density ends the step, and
                // with it the whole evaluation.
                for (std::uint64_t i = 0; i < head.len; ++i) {
                    auto lp = observation::log_density(head.family, observed[i], ev.vec_elem(head.predictor, i),
                                                       dispersion);
                    if (!lp) return std::unexpected(invalid(lp.error().message()));
                    values[i] = *lp;
                }
            }
            return {};
        };
        // The step reads predictors and dispersions alone: the draws' evaluations leave
        // out the observation terms, whose work per observation the step does itself.
        if (auto r = evaluate_chunks(g, step, true); !r) return std::unexpected(std::move(r.error()));
        return out;
    } catch (const std::bad_alloc&) {
        return std::unexpected(invalid("log-likelihood could not allocate memory for its values"));
    }
}

// The probe evaluator is built only to learn each output's length; a length-0 output still takes
// one slot per draw, filled from element 0.
std::expected<std::vector<DeterministicDraws>, ModelError> ModelFit::deterministics(const Graph& graph) const {
    auto probe = Evaluator::try_new(graph);
    if (!probe) return std::unexpected(invalid(std::move(probe.error())));
    const std::uint64_t total = saturating_mul(num_chains(), num_draws());
    std::uint64_t per_draw = 0;
    for (const auto& [name, node] : graph.outputs)
        per_draw = saturating_add(per_draw, std::max<std::uint64_t>(probe->length(node), 1));
    if (auto r = check_values("deterministics", total, per_draw); !r) return std::unexpected(std::move(r.error()));
    try {
        std::vector<DeterministicDraws> out;
        out.reserve(graph.outputs.size());
        for (const auto& [name, node] : graph.outputs) {
            const std::uint64_t length = probe->length(node);
            // Each output's values are draw-major: draw j, element e sits at j × width + e.
            out.push_back(DeterministicDraws{name, std::vector<double>(total * std::max<std::uint64_t>(length, 1)), length});
        }
        // Releases the probe's evaluator before the chunks, each of which builds its own.
        probe = std::unexpected(std::string());  // the chunks build their own
        const auto step = [&](const Evaluator& ev, std::uint64_t j) -> std::expected<void, ModelError> {
            for (std::size_t k = 0; k < out.size(); ++k) {
                // out was filled in graph.outputs order, so index k names the same output in both.
                const NodeId node = graph.outputs[k].second;
                const std::uint64_t width = std::max<std::uint64_t>(out[k].length, 1);
                double* values = out[k].values.data() + j * width;
                for (std::uint64_t e = 0; e < width; ++e) values[e] = ev.vec_elem(node, e);
            }
            return {};
        };
        // Runs the full forward pass, not the predictors-only one, since outputs can be any node.
        if (auto r = evaluate_chunks(graph, step); !r) return std::unexpected(std::move(r.error()));
        const std::uint64_t draws = std::max<std::uint64_t>(num_draws(), 1);
        for (const DeterministicDraws& d : out) {
            const auto bad = std::find_if(d.values.begin(), d.values.end(), [](double v) { return !std::isfinite(v); });
            if (bad == d.values.end()) continue;
            // Scans the whole output for its first nonfinite value and turns its index into a
            // draw. Example: width 3, 1000 draws, bad value at 3017 gives g = 1005, i.e. chain 1,
            // draw 5.
            const std::uint64_t g = static_cast<std::uint64_t>(bad - d.values.begin()) / std::max<std::uint64_t>(d.length, 1);
            return std::unexpected(
                invalid(fmt::format("deterministic '{}' is nonfinite at chain {}, draw {}", d.name, g / draws, g % draws)));
        }
        return out;
    } catch (const std::bad_alloc&) {
        return std::unexpected(invalid("deterministics could not allocate memory for their values"));
    }
}

// ---------------------------------------------------------------- prediction

std::expected<PredictiveDraws, ModelError> ModelFit::posterior_predictive(Graph graph, std::optional<std::uint64_t> n,
                                                                          std::uint64_t seed, bool expected) const {
    // Seeded from the seed and the predictive stream, so one seed gives the same draw selection
    // and the same simulated values.
    random::ChaCha8 gen(seeding::stream_seed(seed, fit::kPredictiveStream));
    try {
        std::vector<DrawPair> pairs;
        // All (chain, draw) pairs in chain-major order; selected indices are ranks in this list.
        for (std::uint64_t c = 0; c < num_chains(); ++c)
            for (std::uint64_t d = 0; d < posterior_->samples[c].size(); ++d) pairs.emplace_back(c, d);
        const std::vector<std::uint64_t> indices = fit::select_posterior_draw_indices(pairs.size(), n, gen);
        std::vector<DrawPair> selected;
        selected.reserve(indices.size());
        for (const std::uint64_t i : indices) selected.push_back(pairs[i]);
        // The same generator continues into simulation, so the selection draws come first in the
        // random stream.
        return simulate(graph, std::move(selected), expected, gen);
    } catch (const std::bad_alloc&) {
        return std::unexpected(invalid("posterior prediction could not allocate memory for its draw list"));
    }
}

// The same draw positions are used in every chain. Example: n = 10, 4 chains, 1000 draws give 2
// positions per chain and 8 pairs; without n every draw is used.
std::expected<PredictiveGrid, ModelError> ModelFit::posterior_predictive_grid(std::optional<std::uint64_t> n,
                                                                              std::uint64_t seed) const {
    auto graph = prediction_graph(std::nullopt, std::nullopt);
    if (!graph) return std::unexpected(std::move(graph.error()));
    random::ChaCha8 gen(seeding::stream_seed(seed, fit::kPredictiveStream));
    const std::uint64_t chains = num_chains();
    const std::uint64_t draws = num_draws();
    std::uint64_t per_chain = draws;
    // The chain divisor is floored at 1 so a posterior with no chains does not divide by zero.
    if (n) per_chain = std::min(draws, std::max<std::uint64_t>(*n / std::max<std::uint64_t>(chains, 1), 1));
    PredictiveGrid grid;
    grid.positions = fit::select_posterior_draw_indices(draws, per_chain, gen);
    std::vector<DrawPair> pairs;
    pairs.reserve(chains * grid.positions.size());
    for (std::uint64_t c = 0; c < chains; ++c)
        for (const std::uint64_t d : grid.positions) pairs.emplace_back(c, d);
    // Always sampled, never expected values.
    auto draws_out = simulate(*graph, std::move(pairs), false, gen);
    if (!draws_out) return std::unexpected(std::move(draws_out.error()));
    grid.draws = std::move(*draws_out);
    return grid;
}

std::expected<PredictiveDraws, ModelError> ModelFit::simulate(const Graph& graph, std::vector<DrawPair> pairs,
                                                              bool expected, random::ChaCha8& gen) const {
    // Runs on one evaluator in pair order, not in chunks, so the random stream is consumed in a
    // fixed order.
    const std::vector<ObservationHead> heads = graph.observation_heads();
    if (auto r = check_values("posterior prediction", pairs.size(), observation_total(heads)); !r)
        return std::unexpected(std::move(r.error()));
    // Every pair is checked before any evaluation, so a bad pair fails the call without partial
    // work.
    for (const auto& [chain, draw] : pairs)
        if (chain >= num_chains() || draw >= posterior_->samples[chain].size())
            return std::unexpected(invalid(fmt::format("posterior draw (chain {}, draw {}) does not exist", chain, draw)));
    auto ev = Evaluator::try_new(graph);
    if (!ev) return std::unexpected(invalid(std::move(ev.error())));
    try {
        PredictiveDraws out;
        out.lengths.reserve(heads.size());
        out.values.resize(heads.size());
        for (std::size_t h = 0; h < heads.size(); ++h) {
            out.lengths.push_back(heads[h].len);
            out.values[h].resize(pairs.size() * heads[h].len);
        }
        std::vector<double> scratch;
        for (std::size_t p = 0; p < pairs.size(); ++p) {
            if (stop::requested()) return std::unexpected(invalid(std::string(stop::kStoppedMessage)));
            ev->forward(graph, position(pairs[p].first, pairs[p].second, scratch));
            for (std::size_t h = 0; h < heads.size(); ++h) {
                const ObservationHead& head = heads[h];
                const std::optional<double> dispersion = dispersion_of(*ev, head);
                double* values = out.values[h].data() + p * head.len;
                for (std::uint64_t i = 0; i < head.len; ++i) {
                    const double eta = ev->vec_elem(head.predictor, i);
                    // Expected values leave the generator untouched; sampling draws from it in
                    // pair, head and observation order.
                    auto v = expected ? observation::mean(head.family, eta, dispersion)
                                      : observation::sample(head.family, eta, dispersion, gen);
                    if (!v) return std::unexpected(invalid(v.error().message()));
                    values[i] = *v;
                }
            }
        }
        // The pairs are stored in the same order as the values, so row p of each head belongs to
        // draws[p].
        out.draws = std::move(pairs);
        return out;
    } catch (const std::bad_alloc&) {
        return std::unexpected(invalid("posterior prediction could not allocate memory for its values"));
    }
}

// ---------------------------------------------------------------- helpers

namespace fit {

// Returns a uniform integer in [0, r); r must be at least 1. The random word times r puts the
// result in the high bits, and draws whose low bits pass the zone are rejected and redrawn.
// Example: r = 3 gives zone 0xBFFFFFFF; a draw of 0x80000000 makes 0x180000000, low bits
// 0x80000000 pass, result 1.
std::uint64_t bounded_index(std::uint64_t r, random::ChaCha8& gen) {
    if (r <= 0xFFFFFFFFULL) {
        const auto r32 = static_cast<std::uint32_t>(r);
        const std::uint32_t zone = (r32 << std::countl_zero(r32)) - 1;
        for (;;) {
            const std::uint64_t m = std::uint64_t{gen.next_u32()} * r32;
            if (static_cast<std::uint32_t>(m) <= zone) return m >> 32;
        }
    }
    // Ranges above 32 bits use 64-bit draws and a 128-bit product in the same way.
    const std::uint64_t zone = (r << std::countl_zero(r)) - 1;
    for (;;) {
        const unsigned __int128 m = static_cast<unsigned __int128>(gen.next_u64()) * r;
        if (static_cast<std::uint64_t>(m) <= zone) return static_cast<std::uint64_t>(m >> 64);
    }
}

// Takes n distinct indices in ascending order, or all of them when n is absent or exceeds total;
// returning all of them uses no random numbers. Example: total 5, n 2 gives two distinct indices
// sorted.
std::vector<std::uint64_t> select_posterior_draw_indices(std::uint64_t total, std::optional<std::uint64_t> n,
                                                         random::ChaCha8& gen) {
    const std::uint64_t k = n && *n <= total ? *n : total;
    std::vector<std::uint64_t> indices(total);
    for (std::uint64_t i = 0; i < total; ++i) indices[i] = i;
    if (k == total) return indices;
    // Shuffles from the top down over the whole list, so total − 1 random numbers are used even
    // when few indices are kept.
    for (std::uint64_t p = total - 1; p >= 1; --p) std::swap(indices[p], indices[bounded_index(p + 1, gen)]);
    indices.resize(k);
    std::sort(indices.begin(), indices.end());
    return indices;
}

// Inverts the parameter transforms: Exp takes log x, Logistic takes logit x, Interval takes the
// logit of x rescaled to its bounds. Example: Interval [0, 10] with x = 5 gives u = 0.5 and 0.
// Only the first min(values, transforms) entries are written.
void constrained_draw_to_raw(std::span<const double> values, std::span<const ParamTransform> transforms,
                             std::vector<double>& out) {
    const std::size_t n = std::min(values.size(), transforms.size());
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double x = values[i];
        const ParamTransform& t = transforms[i];
        switch (t.kind) {
            case ParamTransform::Kind::Identity: out[i] = x; break;
            case ParamTransform::Kind::Exp: out[i] = std::log(x); break;
            case ParamTransform::Kind::Logistic: out[i] = std::log(x) - std::log1p(-x); break;
            case ParamTransform::Kind::Interval: {
                const double u = (x - t.lower) / (t.upper - t.lower);
                out[i] = std::log(u) - std::log1p(-u);
                break;
            }
        }
    }
}

// Same conversion into a new vector.
std::vector<double> constrained_draw_to_raw(std::span<const double> values, std::span<const ParamTransform> transforms) {
    std::vector<double> out;
    constrained_draw_to_raw(values, transforms, out);
    return out;
}

}  // namespace fit

}  // namespace vornak
