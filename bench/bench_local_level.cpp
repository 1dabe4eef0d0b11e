// Cost of the local level's Gibbs sweep (FFBS plus the two variance draws) against one
// filter pass over the same series, and of a whole fit on one and on four workers.
#include "conjugate/bayesian_forecast.hpp"

#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <vector>

namespace {

using namespace vornak;
using namespace vornak::bayesian_forecast;

std::vector<double> series(std::size_t n) {
    random::ChaCha8 g(1);
    std::vector<double> y(n);
    double level = 0.0;
    for (std::size_t t = 0; t < n; ++t) {
        level += 0.3 * random::standard_normal(g);
        y[t] = (t % 50 == 7) ? std::nan("") : level + random::standard_normal(g);
    }
    return y;
}

LocalLevelConfig config(std::uint64_t chains, std::uint64_t draws) {
    LocalLevelConfig c;
    c.process_variance_prior = {2.0, 0.1};
    c.observation_variance_prior = {2.0, 1.0};
    c.initial_mean = 0.0;
    c.initial_variance = 10.0;
    c.chains = chains;
    c.warmup = 0;
    c.draws = draws;
    c.thinning = 1;
    c.seed = 42;
    return c;
}

void BM_LocalLevelFilter(benchmark::State& state) {
    const auto y = series(static_cast<std::size_t>(state.range(0)));
    std::vector<double> m(y.size() + 1), c(y.size() + 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(filter_local_level_into(y, 0.0, 10.0, 0.09, 1.0, m, c));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LocalLevelFilter)->Arg(10'000)->Unit(benchmark::kMicrosecond);

void BM_LocalLevelSweep(benchmark::State& state) {
    const auto y = series(static_cast<std::size_t>(state.range(0)));
    random::ChaCha8 start(2), gen(3);
    LocalLevelGibbs chain(y, config(1, 1), y.size() - y.size() / 50, start);
    for (auto _ : state) benchmark::DoNotOptimize(chain.sweep(gen));
}
BENCHMARK(BM_LocalLevelSweep)->Arg(10'000)->Unit(benchmark::kMicrosecond);

// Four chains of 1,000 draws at n = 1,000 on an arena of the given size.
void BM_LocalLevelFit(benchmark::State& state) {
    const auto y = series(1'000);
    const auto c = config(4, 1'000);
    tbb::task_arena arena(static_cast<int>(state.range(0)));
    for (auto _ : state) arena.execute([&] { benchmark::DoNotOptimize(fit_bayesian_local_level(y, c)); });
}
BENCHMARK(BM_LocalLevelFit)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
