// Cost of the square-root kernels that every filter step runs: the row orthogonalisation
// of the stacked prediction (n × 2n) and smoothing stacks, and the process-covariance
// factor built once per pass. Each reports its nominal flop rate, so the time per call
// reads against the arithmetic it has to do.
#include "state_space_kernels.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

using namespace vornak::state_space;

std::vector<double> gaussian(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    std::vector<double> v(count);
    for (double& x : v) x = normal(rng);
    return v;
}

// Two projection passes of 2·rows²·cols flops each (a dot product and an update per
// remaining row and pivot, summed over the pivots).
void BM_OrthogonalRows(benchmark::State& state) {
    const auto rows = static_cast<std::size_t>(state.range(0));
    const auto cols = static_cast<std::size_t>(state.range(1));
    const auto m = gaussian(rows * cols, 7);
    FactorScratch scratch;
    scratch.reserve(rows, cols);
    std::vector<double> r(rows * rows), b(rows * cols);
    std::vector<std::size_t> order(rows);
    for (auto _ : state) {
        benchmark::DoNotOptimize(orthogonal_rows_into(m, rows, cols, scratch, r, b, order));
        benchmark::ClobberMemory();
    }
    const double flops = 2.0 * 2.0 * static_cast<double>(rows * rows * cols);
    state.counters["flops_per_call"] = flops;
    state.counters["flop_rate"] = benchmark::Counter(flops, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_OrthogonalRows)->Args({12, 24})->Args({50, 100});

// A pivoted outer-product factorisation: n³/3 multiply-adds, two flops each.
void BM_ProcessRoot(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto m = gaussian(n * n, 11);
    std::vector<double> q(n * n), r(n * n);
    root_covariance_into(m, n, n, q);
    FactorScratch scratch;
    scratch.reserve(n, n);
    for (auto _ : state) {
        benchmark::DoNotOptimize(process_root_into(q, n, scratch, r));
        benchmark::ClobberMemory();
    }
    const double flops = 2.0 * static_cast<double>(n * n * n) / 3.0;
    state.counters["flops_per_call"] = flops;
    state.counters["flop_rate"] = benchmark::Counter(flops, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ProcessRoot)->Arg(50);

}  // namespace

BENCHMARK_MAIN();
