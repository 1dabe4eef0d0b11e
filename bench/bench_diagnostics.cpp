// Cost of the convergence diagnostics: one parameter of 4 x 1,000 draws measured
// against one sort of its 4,000 values, a wide posterior (1,000 parameters) and long
// chains (100,000 draws, autocovariances through the transform), on 1 and 4 threads.
#include "sampler/diagnostics.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

namespace {

using namespace vornak;

// AR(1) draws [chain][draw][parameter], parameter p with coefficient phi.
ChainDraws ar1_draws(std::size_t chains, std::size_t draws, std::size_t params, double phi) {
    std::mt19937_64 gen(99);
    std::normal_distribution<double> normal;
    ChainDraws out(chains, std::vector<std::vector<double>>(draws, std::vector<double>(params)));
    for (std::size_t c = 0; c < chains; ++c)
        for (std::size_t p = 0; p < params; ++p) {
            double v = normal(gen);
            for (std::size_t d = 0; d < draws; ++d) out[c][d][p] = v = phi * v + normal(gen);
        }
    return out;
}

std::vector<std::string> names_of(std::size_t params) {
    std::vector<std::string> names;
    for (std::size_t p = 0; p < params; ++p) names.push_back("theta[" + std::to_string(p) + "]");
    return names;
}

// One parameter's diagnostics and one sort of its pooled values, timed alternately in
// the same run; the counter ratio_to_sort is the goal's measure (below 15).
void BM_ParameterVersusSort(benchmark::State& state) {
    const auto draws = ar1_draws(4, 1000, 1, 0.5);
    diagnostics::Chains x;
    x.count = 4;
    x.length = 1000;
    for (const auto& chain : draws)
        for (const auto& d : chain) x.values.push_back(d[0]);
    using clock = std::chrono::steady_clock;
    clock::duration diag{}, sort{};
    std::vector<double> pooled;
    for (auto _ : state) {
        auto t0 = clock::now();
        benchmark::DoNotOptimize(diagnostics::parameter_diagnostics("theta", x));
        auto t1 = clock::now();
        pooled = x.values;
        std::sort(pooled.begin(), pooled.end());
        benchmark::DoNotOptimize(pooled.data());
        auto t2 = clock::now();
        diag += t1 - t0;
        sort += t2 - t1;
    }
    state.counters["ratio_to_sort"] = std::chrono::duration<double>(diag).count() / std::chrono::duration<double>(sort).count();
    state.counters["sort_us"] = std::chrono::duration<double, std::micro>(sort).count() / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ParameterVersusSort);

// compute_diagnostics on a pool of range(0) threads; per_param is the wall time per parameter.
void run_report(benchmark::State& state, const ChainDraws& draws, std::size_t params) {
    const auto names = names_of(params);
    tbb::task_arena arena(static_cast<int>(state.range(0)));
    for (auto _ : state)
        arena.execute([&] { benchmark::DoNotOptimize(diagnostics::compute_diagnostics(draws, names, {}, 0)); });
    state.counters["per_param"] = benchmark::Counter(
        static_cast<double>(params), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Wide_4x1000x1000(benchmark::State& state) {
    static const auto draws = ar1_draws(4, 1000, 1000, 0.5);
    run_report(state, draws, 1000);
}
BENCHMARK(BM_Wide_4x1000x1000)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Long_4x100000x10(benchmark::State& state) {
    static const auto draws = ar1_draws(4, 100000, 10, 0.97);
    run_report(state, draws, 10);
}
BENCHMARK(BM_Long_4x100000x10)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
