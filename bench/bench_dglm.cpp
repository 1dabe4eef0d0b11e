// Cost of the dynamic GLM's block elliptical slice fit, on panels of G = 50 groups,
// T = 100 times and F = 2 features drawn from the model (Poisson, and the hurdle with
// its two components); /0 is the Poisson panel, /1 the same counts under the negative
// binomial, /2 the hurdle.
// - BM_GroupProposalRatio: group-state block updates timed beside bare
//   fill_predictor + group_log_likelihood calls of the same groups, alternating in one
//   loop. `ratio` is the cost of one proposal over one bare evaluation. Goal: <= 1.3.
// - BM_Iteration: one full iteration (every block once), with the likelihood
//   evaluations (proposals) per second.
// - BM_Chains/1 and /8: a fit of 8 chains on task_arena(1) and task_arena(8), whose
//   posteriors must be identical. Goal: 8 threads at least 6x faster.
// - BM_PeerFit: the fit of the peer comparison on bench/data/dglm_poisson_panel.csv
//   (G = 10, T = 100; 4 chains, 1,000 warm-up and 1,000 draws, fixed scales), run once;
//   reports the wall seconds and the minimum bulk ESS over the population intercept,
//   the group intercepts and the terminal states. bench_dglm_peer.py sets it beside PyMC.
// - BM_Forecast/<family>/<threads>: a forecast of 8 chains x 1,000 draws x 50 groups x
//   12 steps from prior draws, on task_arena(1) and task_arena(8), whose arrays must be
//   identical. Goal: 8 threads at least 6x faster.
// - BM_ArtifactWrite and BM_ArtifactRead: the artifact of 4 chains x 250 draws of the
//   G = 50, T = 100, F = 2 layout (about 5.2 million numbers), in numbers per second.
#include <benchmark/benchmark.h>

#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/numerics.hpp"
#include "base/random.hpp"
#include "dynamic_glm/artifact.hpp"
#include "dynamic_glm/fit.hpp"
#include "dynamic_glm/forecast.hpp"
#include "dynamic_glm/likelihood.hpp"
#include "forecast/diagnostics.hpp"
#include "graph/count_sampling.hpp"

namespace {

using namespace vornak;
using namespace vornak::dynamic_glm;

// Panel sizes shared by BenchPanel, prior_posterior and the artifact benchmark: y holds kGroups *
// kTimes = 5,000 values, stored group by group at k * kTimes + t, and x holds twice that, two
// features per cell.
constexpr std::size_t kGroups = 50, kTimes = 100, kFeatures = 2;

// A panel drawn from the model at its own scales.
struct BenchPanel {
    // These scales serve twice: the constructor draws y through them, and likelihood() hands the
    // same config to the likelihood the benchmarks evaluate.
    DynamicGlmConfig config;
    std::vector<double> y, x;
    // The layout has one more coefficient than there are features, and component_count(family)
    // components; the hurdle reads a second component as its occurrence predictor.
    Layout layout;

    // x and a latent vector z come from one ChaCha8 stream seeded 2026, so each family's panel is
    // the same on every run; y is then simulated from the predictors that z implies.
    explicit BenchPanel(Family family)
        : y(kGroups * kTimes),
          x(kGroups * kTimes * kFeatures),
          layout(*Layout::checked(kGroups, kTimes, kFeatures + 1, component_count(family))) {
        config.family = family;
        // Count families start their state at 1.0 on the log scale; the hurdle starts at 0.5.
        config.initial_mean = is_count_family(family) ? 1.0 : 0.5;
        config.occurrence_initial_mean = 0.5;
        config.coefficient_sd = 0.5;
        config.group_sd = 0.3;
        config.process_sd = 0.05;
        config.shared_process_sd = 0.05;
        config.observation_sd = 0.6;
        config.seed = 11;
        random::ChaCha8 g(2026);
        for (double& v : x) v = random::standard_normal(g);
        std::vector<double> z(layout.dimension());
        for (double& v : z) v = random::standard_normal(g);
        // This likelihood is built while y is still all zeros; here it serves only fill_predictor,
        // which turns z into one group's predictor row.
        const PanelLikelihood truth(Panel{y, kGroups, kTimes}, config, layout, features(), std::nullopt);
        std::vector<double> beta(kFeatures + 1), eta(kTimes), occurrence(kTimes);
        for (std::size_t k = 0; k < kGroups; ++k) {
            // beta is scratch; component 0 fills eta, and for the hurdle component 1 fills the
            // occurrence logits of the same group.
            truth.fill_predictor(z, 0, k, beta, eta);
            if (family == Family::HurdleLogNormal) truth.fill_predictor(z, 1, k, beta, occurrence);
            for (std::size_t t = 0; t < kTimes; ++t) {
                double& v = y[k * kTimes + t];
                // Every count family, the negative binomial included, draws Poisson(exp(eta)). The
                // hurdle draws a positive value with probability logistic(occurrence), then
                // exp(eta + 0.6 * noise), where 0.6 matches observation_sd; otherwise it draws 0.
                if (is_count_family(family))
                    v = *count_sampling::poisson(g, std::exp(eta[t]));
                else
                    v = random::uniform01(g) < numerics::logistic(occurrence[t])
                            ? std::exp(eta[t] + 0.6 * random::standard_normal(g))
                            : 0.0;
            }
        }
    }
    FeaturePanel features() const { return FeaturePanel{x, kGroups, kTimes, kFeatures}; }
    // A fresh likelihood over the now simulated y, with the scales and layout that generated it.
    PanelLikelihood likelihood() const {
        return PanelLikelihood(Panel{y, kGroups, kTimes}, config, layout, features(), std::nullopt);
    }
};

// The first benchmark argument is cast straight to Family, so /0, /1 and /2 follow the enum's
// values.
Family family_of(const benchmark::State& state) { return static_cast<Family>(state.range(0)); }

// A chain state settled by a few iterations.
struct Settled {
    std::vector<double> z;
    PanelCache cache;
    std::vector<Block> blocks;
};
// z starts at 0.1 times standard normals and the cache is created from that z; 30 sweeps of every
// block follow, with z and the cache always passed together so the cache keeps matching z. The
// proposal counts are thrown away.
Settled settle(const BenchPanel& panel, const PanelLikelihood& likelihood, random::ChaCha8& gen) {
    std::vector<double> z(panel.layout.dimension());
    for (double& v : z) v = 0.1 * random::standard_normal(gen);
    auto cache = PanelCache::create(likelihood, z);
    auto blocks = panel.layout.blocks();
    for (int i = 0; i < 30; ++i)
        for (const auto& b : blocks) (void)cache.update(likelihood, z, b, gen);
    return {std::move(z), std::move(cache), std::move(blocks)};
}

// The timed blocks are those with a group and kTimes entries, one group's whole state path.
// Updates and bare evaluations alternate within each benchmark iteration, so both see the same
// machine load.
void BM_GroupProposalRatio(benchmark::State& state) {
    const BenchPanel panel(family_of(state));
    const auto likelihood = panel.likelihood();
    random::ChaCha8 gen(3);
    auto s = settle(panel, likelihood, gen);
    std::vector<Block> group_states;
    for (const auto& b : s.blocks)
        if (b.group && b.size() == kTimes) group_states.push_back(b);
    const bool hurdle = panel.config.family == Family::HurdleLogNormal;
    std::vector<double> beta(kFeatures + 1), row(kTimes);
    using Clock = std::chrono::steady_clock;
    // sink collects every bare result, so the compiler cannot drop the evaluations it times.
    double update_ns = 0.0, bare_ns = 0.0, proposals = 0.0, evaluations = 0.0, sink = 0.0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        // Each update returns its number of likelihood proposals, and it moves s.z and the cache,
        // so the bare pass below evaluates the states just reached.
        for (const auto& b : group_states) proposals += static_cast<double>(*s.cache.update(likelihood, s.z, b, gen));
        const auto t1 = Clock::now();
        for (const auto& b : group_states) {
            const std::size_t g = *b.group, c = b.component;
            likelihood.fill_predictor(s.z, c, g, beta, row);
            // The hurdle's group likelihood takes both rows: the freshly filled row for this
            // component, and the other component's row from the cache.
            if (!hurdle)
                sink += likelihood.group_log_likelihood(g, row);
            else if (c == 0)
                sink += likelihood.group_log_likelihood(g, row, s.cache.predictor_row(1, g));
            else
                sink += likelihood.group_log_likelihood(g, s.cache.predictor_row(0, g), row);
            evaluations += 1.0;
        }
        const auto t2 = Clock::now();
        update_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
        bare_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    benchmark::DoNotOptimize(sink);
    state.counters["ns_per_proposal"] = update_ns / proposals;
    state.counters["ns_per_bare_evaluation"] = bare_ns / evaluations;
    state.counters["ratio"] = (update_ns / proposals) / (bare_ns / evaluations);
    // evaluations counts one per block per iteration, which is also the number of updates. For
    // example, 3 iterations over 50 blocks with 450 proposals give 150 evaluations and 3 proposals
    // per update.
    state.counters["proposals_per_update"] = proposals / (evaluations);
}
BENCHMARK(BM_GroupProposalRatio)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// Each benchmark iteration is one sweep over every block. kIsRate divides the total proposals by
// the elapsed time.
void BM_Iteration(benchmark::State& state) {
    const BenchPanel panel(family_of(state));
    const auto likelihood = panel.likelihood();
    random::ChaCha8 gen(5);
    auto s = settle(panel, likelihood, gen);
    double proposals = 0.0;
    for (auto _ : state)
        for (const auto& b : s.blocks) proposals += static_cast<double>(*s.cache.update(likelihood, s.z, b, gen));
    state.counters["evaluations_per_second"] = benchmark::Counter(proposals, benchmark::Counter::kIsRate);
    state.counters["blocks"] = static_cast<double>(s.blocks.size());
}
BENCHMARK(BM_Iteration)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// 8 chains of 20 warm-up plus 20 draws; the iterations counter is 8 * 40 = 320 chain steps.
void BM_Chains(benchmark::State& state) {
    const BenchPanel panel(Family::Poisson);
    auto config = panel.config;
    config.chains = 8;
    config.warmup = 20;
    config.draws = 20;
    const int threads = static_cast<int>(state.range(0));
    tbb::task_arena arena(threads);
    // The static keeps the first finished posterior across both thread counts; /1 is registered
    // first, so the 8-thread fit is compared against it.
    static std::optional<DynamicGlmPosterior> reference;
    for (auto _ : state) {
        std::optional<DynamicGlmPosterior> posterior;
        arena.execute([&] {
            posterior.emplace(
                fit_dynamic_glm(Panel{panel.y, kGroups, kTimes}, panel.features(), std::nullopt, config).value());
        });
        // The comparison and the first copy run with timing paused, so only the fit is measured.
        state.PauseTiming();
        if (!reference) reference = *posterior;
        if (*posterior != *reference) state.SkipWithError("posteriors differ across thread counts");
        state.ResumeTiming();
    }
    state.counters["iterations"] = 8.0 * 40.0;
}
BENCHMARK(BM_Chains)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// The committed peer panel: one group per line.
std::vector<std::vector<double>> peer_panel() {
    // The directory comes from the VORNAK_BENCH_DIR macro. A missing file yields no rows, which
    // BM_PeerFit reports; std::stod throws on a cell that is not a number.
    std::ifstream in(std::string(VORNAK_BENCH_DIR) + "/data/dglm_poisson_panel.csv");
    std::vector<std::vector<double>> rows;
    for (std::string line; std::getline(in, line);) {
        std::stringstream cells(line);
        auto& row = rows.emplace_back();
        for (std::string cell; std::getline(cells, cell, ',');) row.push_back(std::stod(cell));
    }
    return rows;
}

void BM_PeerFit(benchmark::State& state) {
    const auto rows = peer_panel();
    if (rows.empty()) {
        state.SkipWithError("bench/data/dglm_poisson_panel.csv is missing");
        return;
    }
    // T is taken from the first row, and the rows are concatenated group by group, so every row
    // must hold T values for y to line up.
    const std::size_t G = rows.size(), T = rows[0].size();
    std::vector<double> y;
    for (const auto& r : rows) y.insert(y.end(), r.begin(), r.end());
    DynamicGlmConfig config;
    config.family = Family::Poisson;
    config.initial_mean = 1.0;
    config.coefficient_sd = 1.0;
    config.group_sd = 0.5;
    config.process_sd = 0.1;
    config.shared_process_sd = 0.05;
    config.chains = 4;
    config.warmup = 1000;
    config.draws = 1000;
    config.seed = 42;
    double min_ess = 0.0, seconds = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        // The fit has no features, and the observation scale is left at its default.
        const auto posterior = fit_dynamic_glm(Panel{y, G, T}, std::nullopt, std::nullopt, config);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!posterior) {
            state.SkipWithError(posterior.error().message().c_str());
            return;
        }
        // The population intercept, each group's intercept and terminal state.
        ChainDraws draws;
        // Each draw becomes 1 + 2G values; for G = 10 that is 21 columns.
        for (const auto& chain : posterior->chains) {
            auto& out = draws.emplace_back();
            for (const auto& d : chain) {
                std::vector<double> row{d.population_coefficients[0][0]};
                for (std::size_t g = 0; g < G; ++g) {
                    row.push_back(d.coefficients[0][g][0]);
                    row.push_back(d.states[0][g].back());
                }
                out.push_back(std::move(row));
            }
        }
        // The names are all "p" because only the bulk ESS is read; the minimum is seeded with the
        // first parameter.
        const std::vector<std::string> names(draws[0][0].size(), "p");
        const auto report = forecast_diagnostics::parameter_diagnostics(draws, names);
        min_ess = report.params[0].ess_bulk;
        for (const auto& p : report.params) min_ess = std::min(min_ess, p.ess_bulk);
    }
    state.counters["min_ess_bulk"] = min_ess;
    // Iterations(1) means seconds is the time of the single fit.
    state.counters["wall_seconds"] = seconds;
    state.counters["ess_per_second"] = min_ess / seconds;
}
BENCHMARK(BM_PeerFit)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// A posterior of prior draws (decoded standard normal vectors) over `time_count` times.
DynamicGlmPosterior prior_posterior(const DynamicGlmConfig& base, std::uint64_t chains, std::uint64_t draws,
                                    std::size_t time_count) {
    // A posterior assembled without fitting: each draw decodes 0.3 times standard normals through
    // the layout. One likelihood evaluation per chain and kGroups * time_count observations fill
    // the bookkeeping fields.
    auto config = base;
    config.chains = chains;
    config.draws = draws;
    const auto layout = *Layout::checked(kGroups, time_count, kFeatures + 1, component_count(config.family));
    DynamicGlmPosterior p;
    p.config = config;
    p.groups = kGroups;
    p.time_count = time_count;
    p.features = kFeatures;
    p.likelihood_evaluations.assign(chains, 1);
    p.observed_count = kGroups * time_count;
    // A fixed seed, so equal arguments always give the same posterior.
    random::ChaCha8 g(8);
    std::vector<double> z(layout.dimension());
    p.chains.resize(chains);
    for (auto& chain : p.chains)
        for (std::uint64_t d = 0; d < draws; ++d) {
            for (double& v : z) v = 0.3 * random::standard_normal(g);
            chain.push_back(layout.decode(z, config));
        }
    return p;
}

void BM_Forecast(benchmark::State& state) {
    const BenchPanel panel(family_of(state));
    // time_count = 1 keeps the 8,000 draws small, since each holds states for one time only.
    const auto posterior = prior_posterior(panel.config, 8, 1000, 1);
    constexpr std::size_t kSteps = 12;
    std::vector<double> x(kGroups * kSteps * kFeatures);
    random::ChaCha8 g(4);
    for (double& v : x) v = random::standard_normal(g);
    const FeaturePanel exog{x, kGroups, kSteps, kFeatures};
    tbb::task_arena arena(static_cast<int>(state.range(1)));
    // One slot per family, indexed by the first argument, so /1 and /8 of the same family are
    // compared; the first finished run of each family fills its slot.
    static std::optional<DynamicGlmForecast> reference[3];
    auto& first = reference[state.range(0)];
    for (auto _ : state) {
        std::optional<DynamicGlmForecast> f;
        arena.execute([&] { f.emplace(posterior.forecast(kSteps, exog, std::nullopt, 43).value()); });
        state.PauseTiming();
        if (!first)
            first = std::move(f);
        else if (*f != *first)
            state.SkipWithError("forecasts differ across thread counts");
        // The forecast is destroyed while timing is paused, so its freeing is not measured.
        f.reset();
        state.ResumeTiming();
    }
    // 8 * 1,000 * 50 * 12 = 4.8 million cells per iteration; the iteration-invariant rate
    // multiplies this by the iteration count and divides by the elapsed time.
    state.counters["cells_per_second"] =
        benchmark::Counter(8.0 * 1000.0 * kGroups * kSteps, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Forecast)
    ->ArgsProduct({{0, 1, 2}, {1, 8}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

struct SavedBench {
    DynamicGlmPosterior posterior;
    std::vector<double> y;
    std::string text;
    double numbers = 0.0;
};
// Built once, on the first call, outside either benchmark's timed loop, and shared by the write
// and read benchmarks.
const SavedBench& saved_bench() {
    static const SavedBench saved = [] {
        const BenchPanel panel(Family::Poisson);
        SavedBench s{prior_posterior(panel.config, 4, 250, kTimes), panel.y, {}, 0.0};
        s.text = s.posterior.to_json(Panel{s.y, kGroups, kTimes}).value();
        // Per draw, (2 + 1) * (50 + 1) = 153 coefficients plus 50 * 100 = 5,000 states, 5,153 in
        // all; 1,000 draws give 5,153,000, and the 5,000 values of y bring the total to 5,158,000.
        // The count follows this formula, not the text.
        const double per_draw = (kFeatures + 1) * (kGroups + 1) + kGroups * kTimes;
        s.numbers = 4.0 * 250.0 * per_draw + kGroups * kTimes;
        return s;
    }();
    return saved;
}

void BM_ArtifactWrite(benchmark::State& state) {
    const auto& s = saved_bench();
    for (auto _ : state) {
        // Each iteration serializes the whole posterior again; the saved text supplies only the
        // megabytes counter.
        auto text = s.posterior.to_json(Panel{s.y, kGroups, kTimes});
        benchmark::DoNotOptimize(text);
    }
    state.counters["numbers_per_second"] = benchmark::Counter(s.numbers, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["megabytes"] = static_cast<double>(s.text.size()) / 1e6;
}
BENCHMARK(BM_ArtifactWrite)->Unit(benchmark::kMillisecond);

void BM_ArtifactRead(benchmark::State& state) {
    const auto& s = saved_bench();
    for (auto _ : state) {
        // Each iteration parses the text written once by saved_bench.
        auto back = DynamicGlmPosterior::from_json(s.text);
        if (!back) state.SkipWithError(back.error().message().c_str());
        benchmark::DoNotOptimize(back);
    }
    state.counters["numbers_per_second"] = benchmark::Counter(s.numbers, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ArtifactRead)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
