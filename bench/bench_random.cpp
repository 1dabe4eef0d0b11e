// Cost of the random primitives on the samplers' hot paths: raw generator output,
// and the normal, exponential and gamma variates built on it.
#include "base/random.hpp"

#include <benchmark/benchmark.h>

namespace {

using vornak::random::ChaCha8;

void BM_NextU64(benchmark::State& state) {
    ChaCha8 g(42);
    for (auto _ : state) benchmark::DoNotOptimize(g.next_u64());
}
BENCHMARK(BM_NextU64);

void BM_StandardNormal(benchmark::State& state) {
    ChaCha8 g(42);
    for (auto _ : state) benchmark::DoNotOptimize(vornak::random::standard_normal(g));
}
BENCHMARK(BM_StandardNormal);

void BM_StandardExponential(benchmark::State& state) {
    ChaCha8 g(42);
    for (auto _ : state) benchmark::DoNotOptimize(vornak::random::standard_exponential(g));
}
BENCHMARK(BM_StandardExponential);

// Shapes below 1, at 1 and above 1 take different branches.
void BM_StandardGamma(benchmark::State& state) {
    ChaCha8 g(42);
    const double shape = static_cast<double>(state.range(0)) / 10.0;
    for (auto _ : state) benchmark::DoNotOptimize(vornak::random::standard_gamma(g, shape));
}
BENCHMARK(BM_StandardGamma)->Arg(5)->Arg(10)->Arg(37);

}  // namespace

BENCHMARK_MAIN();
