// The mass matrix's per-step work (momentum draw, velocity, kinetic energy) for 100
// coordinates, diagonal and dense, beside one gradient of the 100-dimensional iid
// normal model. Each metric benchmark also times the gradient in the same run and
// reports the ratio: the kernels' overhead budget is a fraction of one gradient.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "base/random.hpp"
#include "evaluator/evaluator.hpp"
#include "iid_normal_model.hpp"
#include "sampler/mass_matrix.hpp"

using namespace vornak;

namespace {

constexpr std::uint64_t kDim = 100;

// Seconds per forward + backward pass, averaged over enough passes to be stable.
double gradient_seconds(const Graph& g, Evaluator& ev, std::vector<double>& x) {
    constexpr int kPasses = 20000;
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < kPasses; ++k) {
        x[k % kDim] += 1e-9;
        benchmark::DoNotOptimize(ev.forward(g, x));
        ev.backward(g, x);
        benchmark::DoNotOptimize(ev.gradient().data());
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kPasses;
}

MassMatrix metric(bool dense) {
    if (!dense) {
        std::vector<double> d(kDim);
        for (std::uint64_t i = 0; i < kDim; ++i) d[i] = 0.5 + 0.01 * static_cast<double>(i);
        return MassMatrix::from_blocks({MassBlock::diagonal(0, std::move(d))});
    }
    // A well-conditioned lower factor with every entry below the diagonal filled.
    std::vector<double> l(kDim * kDim, 0.0);
    for (std::uint64_t i = 0; i < kDim; ++i) {
        for (std::uint64_t j = 0; j < i; ++j) l[i * kDim + j] = 0.01 / (1.0 + static_cast<double>(i - j));
        l[i * kDim + i] = 1.0 + 0.001 * static_cast<double>(i);
    }
    return MassMatrix::from_blocks({MassBlock::dense(0, kDim, std::move(l))});
}

void BM_Gradient_IidNormal100(benchmark::State& state) {
    const Graph g = bench::iid_normal_graph(kDim);
    auto ev = Evaluator::try_new(g);
    if (!ev) {
        state.SkipWithError(ev.error().c_str());
        return;
    }
    std::vector<double> x(kDim, 0.3);
    for (auto _ : state) {
        benchmark::DoNotOptimize(ev->forward(g, x));
        ev->backward(g, x);
        benchmark::DoNotOptimize(ev->gradient().data());
    }
}
BENCHMARK(BM_Gradient_IidNormal100);

// Arguments: 0 diagonal, 1 dense; 1 to draw a momentum too (once per transition),
// 0 for the per-leapfrog-step pair velocity + kinetic energy alone.
void BM_MetricStep(benchmark::State& state) {
    const bool dense = state.range(0) == 1;
    const bool with_momentum = state.range(1) == 1;
    const MassMatrix m = metric(dense);
    const Graph g = bench::iid_normal_graph(kDim);
    auto ev = Evaluator::try_new(g);
    if (!ev) {
        state.SkipWithError(ev.error().c_str());
        return;
    }
    std::vector<double> x(kDim, 0.3), p(kDim, 0.7), v(kDim), scratch(kDim);
    random::ChaCha8 rng(42);
    const double gradient = gradient_seconds(g, *ev, x);

    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (with_momentum) m.sample_momentum_into(rng, p, scratch);
        m.velocity_into(p, v, scratch);
        benchmark::DoNotOptimize(m.kinetic_energy(p, scratch));
        benchmark::DoNotOptimize(v.data());
    }
    const double per_step =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(state.iterations());
    state.counters["gradient_ns"] = gradient * 1e9;
    state.counters["ratio_to_gradient"] = per_step / gradient;
}
BENCHMARK(BM_MetricStep)
    ->ArgNames({"dense", "momentum"})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({1, 0});

}  // namespace

BENCHMARK_MAIN();
