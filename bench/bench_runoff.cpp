// Cost of the runoff model's draws: the binomial variate at a thousand and at a
// trillion trials (BTPE's expected cost does not grow with n, so the second should
// cost at most twice the first).
#include <benchmark/benchmark.h>

#include <cstdint>

#include "base/binomial.hpp"
#include "base/random.hpp"

namespace {

using namespace vornak;

void BM_Binomial(benchmark::State& state) {
    random::ChaCha8 g(42);
    const auto n = static_cast<std::uint64_t>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(random::binomial(g, n, 0.3));
}
BENCHMARK(BM_Binomial)->Arg(1'000)->Arg(1'000'000'000'000);

}  // namespace

BENCHMARK_MAIN();
