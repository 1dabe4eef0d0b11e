// The graph-fit artifact on a 4-chain, 1,000-draw, 100-parameter fit with its
// telemetry: writing against the bare JSON writer on the same numbers, reading
// against the bare reader, and the whole restore (with its per-draw density and
// gradient check) on one thread and on four.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>

#include <tbb/task_arena.h>

#include "base/json.hpp"
#include "fit/artifact.hpp"
#include "fit/model_fit.hpp"
#include "graph/data.hpp"
#include "model/compile.hpp"

namespace {

using namespace vornak;

// kRows by kColumns is the design matrix X; its kColumns weights plus the noise scale s give 100
// parameters. Each chain gets kDraws draws but kWarmup + kDraws transition records.
constexpr std::size_t kChains = 4, kDraws = 1000, kWarmup = 1000, kRows = 20, kColumns = 99;

// y ~ Normal(X w, s): 99 regression weights and a log-scale noise, 100 entries.
ModelFit make_fit() {
    spec::ModelSpec s;
    s.priors = {PriorSpec::VectorNormal{"w", kColumns, 0.0, 1.0},
                PriorSpec::HalfNormal{"s", HyperParam::constant(1.0)}};
    s.likelihoods.push_back(
        LikelihoodSpec{LikelihoodFamily::Normal, "y_obs", MuExpr::matvec("w", "X"), SigmaSpec::param("s"), "y"});
    // A fixed seed means every run builds the same data, draws and document.
    std::mt19937_64 rng(7);
    std::normal_distribution<double> normal;
    MatrixData x{std::vector<double>(kRows * kColumns), kRows, kColumns};
    for (double& v : x.values) v = normal(rng);
    std::vector<double> y(kRows);
    for (double& v : y) v = normal(rng);
    auto compiled = compile::compile(s, {{"y", y}}, {{"X", x}});
    auto binding = DataBinding::from_graph(compiled->graph);
    GraphModel model = std::move(*compiled).into_model(s);
    const Graph& g = *model.graph;

    SampleResult r;
    r.param_names = g.param_names.to_vector();
    ChainDraws positions(kChains);
    for (std::size_t c = 0; c < kChains; ++c) {
        auto& chain = r.samples.emplace_back();
        for (std::size_t d = 0; d < kDraws; ++d) {
            std::vector<double> z(g.n_params), v(g.n_params);
            for (std::size_t j = 0; j < g.n_params; ++j) {
                z[j] = 0.3 * normal(rng);
                // Each draw is made on the unconstrained scale as 0.3 times a standard normal,
                // then mapped through that parameter's transform. The constrained value v and its
                // position z therefore describe the same point.
                v[j] = g.transforms[j].apply(z[j]);
            }
            chain.push_back(std::move(v));
            positions[c].push_back(std::move(z));
        }
        r.accept_rates.push_back(0.8);
        r.step_sizes.push_back(0.1);
        r.divergences.push_back(0);
        auto& ts = r.transitions.emplace_back();
        // This makes 2,000 transition records per chain, and the first 1,000 are flagged as
        // warm-up by i < kWarmup.
        for (std::size_t i = 0; i < kWarmup + kDraws; ++i)
            ts.push_back(TransitionStats{5, 0.9 * std::abs(std::tanh(normal(rng))), 0.2 * normal(rng), 0.1, 31,
                                         i < kWarmup, true, false});
    }
    // The positions are only moved into the shared const pointer once every chain is filled.
    r.unconstrained_samples = std::make_shared<const ChainDraws>(std::move(positions));
    return std::move(*ModelFit::create(std::move(model), std::move(*binding), std::move(r)));
}

const ModelFit& fit() {
    // The function-local static builds the fit once, on first use, so compiling and simulating
    // stay outside every timed loop.
    static const ModelFit f = make_fit();
    return f;
}

const std::string& document() {
    // The document is serialised once, so the read and restore benchmarks all parse the same text.
    static const std::string text = *fit().to_json();
    return text;
}

// The same draw values through the bare writer: the floor of any writer of them.
std::string bare_numbers() {
    const SampleResult& r = *fit().posterior();
    json::Writer out(1 << 20);
    out.begin_array();
    // The constrained samples are written first, then the unconstrained positions. Each is nested
    // as chains, then draws, then a numeric array per draw.
    for (const ChainDraws* draws : {&r.samples, r.unconstrained_samples.get()}) {
        out.begin_array();
        for (const auto& chain : *draws) {
            out.begin_array();
            for (const auto& draw : chain) out.write_numbers(draw);
            out.end_array();
        }
        out.end_array();
    }
    out.end_array();
    return *std::move(out).finish();
}

void BM_WriteArtifact(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(fit().to_json());
    // The size comes from the cached document, outside the loop, so the counter costs nothing per
    // iteration.
    state.counters["bytes"] = static_cast<double>(document().size());
}

void BM_BareWriterSameNumbers(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(bare_numbers());
}

void BM_ReadArtifactRecords(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) benchmark::DoNotOptimize(fit_artifact::read(text));
}

void BM_BareReaderSameNumbers(benchmark::State& state) {
    static const std::string text = bare_numbers();
    for (auto _ : state) {
        // The outer sequence holds the two ChainDraws, and each of their chains is appended to the
        // single vector all. A pass therefore yields 8 chains of 1,000 draws: the constrained 4,
        // then the unconstrained 4.
        auto read = json::read_document(text, [](json::Reader& r) -> json::Result<ChainDraws> {
            ChainDraws all;
            auto s = json::read_seq(r, [&]() {
                return json::read_seq(r, [&]() -> json::Status {
                    auto& chain = all.emplace_back();
                    return json::read_seq(r, [&]() { return r.read_f64_array(chain.emplace_back()); });
                });
            });
            if (!s) return std::unexpected(std::move(s.error()));
            return all;
        });
        benchmark::DoNotOptimize(read);
    }
}

// The whole restore, evaluations included, on a pool of the given size.
void BM_FromJson(benchmark::State& state) {
    const std::string& text = document();
    // The arena caps the restore's parallel work at range(0) threads, here 1 or 4, because
    // from_json runs inside execute.
    tbb::task_arena arena(static_cast<int>(state.range(0)));
    for (auto _ : state) arena.execute([&] { benchmark::DoNotOptimize(ModelFit::from_json(text)); });
}

BENCHMARK(BM_WriteArtifact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareWriterSameNumbers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadArtifactRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareReaderSameNumbers)->Unit(benchmark::kMillisecond);
// Real time is used because with four threads, CPU time on the calling thread alone would
// undercount the restore.
BENCHMARK(BM_FromJson)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
