// Cost of the runoff model's draws and fits:
// - the binomial variate at a thousand and at a trillion trials (BTPE's expected cost
//   does not grow with n: goal, the second costs at most twice the first);
// - a Gibbs fit of 20 cohorts by 12 lags with 8 chains on one thread and on eight,
//   side by side (goal: at least 6 times faster on eight, with identical posteriors);
// - 10 x 10 and 40 x 40 triangles simulated from one generator, fitted by the Gibbs
//   sampler (half the totals unknown) and by the exact one (all known), side by side:
//   draws per second of each, and the scaling exponent ln(t40 / t10) / ln 4 of the
//   time per draw (goal: at most 2.2, the work per draw being linear in the cells).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include <tbb/task_arena.h>

#include "base/binomial.hpp"
#include "base/random.hpp"
#include "graph/count_sampling.hpp"
#include "runoff/fit.hpp"

namespace {

using namespace vornak;

void BM_Binomial(benchmark::State& state) {
    random::ChaCha8 g(42);
    const auto n = static_cast<std::uint64_t>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(random::binomial(g, n, 0.3));
}
BENCHMARK(BM_Binomial)->Arg(1'000)->Arg(1'000'000'000'000);

// A triangle of `cohorts` origins 0, 1, ... at valuation cohorts - 1 with `lags`
// columns (the last the tail): each ultimate Poisson(mean), spread over the lags by
// geometric lag probabilities through sequential binomials. Cohort 0's row is closed
// when the tail has elapsed. With `unknown_every` > 0, every such cohort's total is
// left unknown.
PaymentTriangle simulate(random::ChaCha8& g, std::size_t cohorts, std::size_t lags, double mean,
                         std::size_t unknown_every) {
    std::vector<double> p(lags);
    double left = 1.0;
    for (std::size_t j = 0; j + 1 < lags; ++j) {
        p[j] = left * 0.3;
        left -= p[j];
    }
    p[lags - 1] = left;
    PaymentTriangle t;
    const auto valuation = static_cast<std::int64_t>(cohorts) - 1;
    t.valuation = valuation;
    for (std::size_t i = 0; i < cohorts; ++i) {
        const auto ultimate = static_cast<std::uint64_t>(count_sampling::poisson(g, mean).value());
        std::vector<std::optional<std::uint64_t>> row(lags);
        std::uint64_t remaining = ultimate;
        double mass = 1.0;
        for (std::size_t j = 0; j < lags; ++j) {
            const std::uint64_t n =
                j + 1 == lags ? remaining : random::binomial(g, remaining, std::min(1.0, p[j] / mass)).value();
            remaining -= n;
            mass -= p[j];
            const bool elapsed = static_cast<std::int64_t>(i + j) <= valuation;
            if (elapsed && (j + 1 < lags || i == 0)) row[j] = n;
        }
        t.counts.push_back(std::move(row));
        t.origins.push_back(static_cast<std::int64_t>(i));
        const bool unknown = unknown_every > 0 && i % unknown_every == 1;
        t.totals.push_back(unknown ? std::nullopt : std::optional<std::uint64_t>(ultimate));
    }
    return t;
}

RunoffConfig config(std::size_t lags, std::uint64_t chains, std::uint64_t draws, std::uint64_t warmup) {
    return RunoffConfig{std::vector<double>(lags, 1.0), 2.0, 0.01, draws, warmup, chains, 7};
}

void BM_RunoffGibbsThreads(benchmark::State& state) {
    random::ChaCha8 g(1);
    const PaymentTriangle t = simulate(g, 20, 12, 500.0, 2);
    const RunoffConfig c = config(12, 8, 400, 100);
    tbb::task_arena one(1);
    tbb::task_arena eight(8);
    double t1 = 0.0;
    double t8 = 0.0;
    bool identical = true;
    for (auto _ : state) {
        std::optional<std::expected<RunoffPosterior, RunoffError>> a, b;
        const auto s0 = std::chrono::steady_clock::now();
        one.execute([&] { a.emplace(runoff::fit_runoff(t, c)); });
        const auto s1 = std::chrono::steady_clock::now();
        eight.execute([&] { b.emplace(runoff::fit_runoff(t, c)); });
        const auto s2 = std::chrono::steady_clock::now();
        t1 += std::chrono::duration<double>(s1 - s0).count();
        t8 += std::chrono::duration<double>(s2 - s1).count();
        identical = identical && a->has_value() && b->has_value() && **a == **b;
    }
    if (!identical) state.SkipWithError("posteriors differ between one and eight threads");
    state.counters["ms_1_thread"] = 1e3 * t1 / static_cast<double>(state.iterations());
    state.counters["ms_8_threads"] = 1e3 * t8 / static_cast<double>(state.iterations());
    state.counters["speedup"] = t1 / t8;
}
BENCHMARK(BM_RunoffGibbsThreads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Arg 0: the Gibbs sampler (every other total unknown); 1: the exact sampler.
void BM_RunoffScaling(benchmark::State& state) {
    const bool exact = state.range(0) == 1;
    random::ChaCha8 g(2);
    const PaymentTriangle small = simulate(g, 10, 10, 1'000.0, exact ? 0 : 2);
    const PaymentTriangle large = simulate(g, 40, 40, 1'000.0, exact ? 0 : 2);
    constexpr std::uint64_t kChains = 4;
    constexpr std::uint64_t kDraws = 400;
    const RunoffConfig c10 = config(10, kChains, kDraws, 100);
    const RunoffConfig c40 = config(40, kChains, kDraws, 100);
    tbb::task_arena one(1);
    double t10 = 0.0;
    double t40 = 0.0;
    for (auto _ : state) {
        const auto s0 = std::chrono::steady_clock::now();
        one.execute([&] { benchmark::DoNotOptimize(runoff::fit_runoff(small, c10)); });
        const auto s1 = std::chrono::steady_clock::now();
        one.execute([&] { benchmark::DoNotOptimize(runoff::fit_runoff(large, c40)); });
        const auto s2 = std::chrono::steady_clock::now();
        t10 += std::chrono::duration<double>(s1 - s0).count();
        t40 += std::chrono::duration<double>(s2 - s1).count();
    }
    const double draws = static_cast<double>(state.iterations() * kChains * kDraws);
    state.counters["draws_per_s_10x10"] = draws / t10;
    state.counters["draws_per_s_40x40"] = draws / t40;
    state.counters["exponent"] = std::log(t40 / t10) / std::log(4.0);
}
BENCHMARK(BM_RunoffScaling)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
