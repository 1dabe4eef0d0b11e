// Cost of the square-root kernels that every filter step runs (the row orthogonalisation
// of the stacked prediction and smoothing stacks, and the process-covariance factor built
// once per pass), each with its nominal flop rate; and of whole recursions on a local level
// (N = 10,000) and a period-12 seasonal model (N = 1,000): a Filter-mode pass (the log
// likelihood), a Sample-mode pass with a kept workspace, and the smoother. Compare
// BM_Smooth with BM_FilterPass (goal: at most 3×) and BM_SamplePass with BM_SmoothPass
// (goal: no more).
#include "state_space.hpp"
#include "state_space_kernels.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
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

// Model 0: local level; model 1: local level with a dummy seasonal of period 12.
vornak::state_space::LinearGaussianStateSpace bench_model(int which) {
    using vornak::state_space::LinearGaussianStateSpace;
    if (which == 0) return *LinearGaussianStateSpace::try_new(1, {1.0}, {1.0}, {0.3}, {0.0}, {10.0}, 1.0);
    const std::size_t s = 12;
    std::vector<double> t(s * s, 0.0), z(s, 0.0), q(s * s, 0.0), m0(s, 0.0), p0(s * s, 0.0);
    t[0] = 1.0;
    for (std::size_t j = 1; j < s; ++j) t[s + j] = -1.0;
    for (std::size_t i = 2; i < s; ++i) t[i * s + i - 1] = 1.0;
    z[0] = z[1] = 1.0;
    q[0] = 0.1;
    q[s + 1] = 0.05;
    for (std::size_t i = 0; i < s; ++i) p0[i * s + i] = 4.0;
    return *LinearGaussianStateSpace::try_new(s, t, z, q, m0, p0, 0.5);
}

std::vector<double> bench_series(int which) {
    const std::size_t steps = which == 0 ? 10'000 : 1'000;
    std::mt19937_64 rng(5);
    std::normal_distribution<double> normal;
    std::vector<double> y(steps);
    double level = 0.0;
    for (std::size_t i = 0; i < steps; ++i) {
        level += 0.5 * normal(rng);
        y[i] = level + 2.0 * std::sin(static_cast<double>(i % 12)) + normal(rng);
    }
    return y;
}

void label(benchmark::State& state) { state.SetLabel(state.range(0) == 0 ? "local level N=10000" : "seasonal 12 N=1000"); }

void BM_FilterPass(benchmark::State& state) {
    const auto model = bench_model(static_cast<int>(state.range(0)));
    const auto y = bench_series(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(model.filter(y)->log_likelihood);
    label(state);
}
BENCHMARK(BM_FilterPass)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void run_pass(benchmark::State& state, vornak::state_space::PassMode mode) {
    const auto model = bench_model(static_cast<int>(state.range(0)));
    const auto y = bench_series(static_cast<int>(state.range(0)));
    PassWorkspace ws;
    SquareRootPass pass;
    for (auto _ : state) {
        benchmark::DoNotOptimize(model.square_root_pass_into(y, mode, ws, pass));
        benchmark::ClobberMemory();
    }
    label(state);
}

// Kept workspace and pass, as inside a Gibbs sweep.
void BM_SamplePass(benchmark::State& state) { run_pass(state, vornak::state_space::PassMode::Sample); }
BENCHMARK(BM_SamplePass)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_SmoothPass(benchmark::State& state) { run_pass(state, vornak::state_space::PassMode::Smooth); }
BENCHMARK(BM_SmoothPass)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_Smooth(benchmark::State& state) {
    const auto model = bench_model(static_cast<int>(state.range(0)));
    const auto y = bench_series(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(model.smooth(y)->smoothed_means.data());
    label(state);
}
BENCHMARK(BM_Smooth)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
