// Cost of one hierarchical Gibbs sweep (P = 1,000 programs in G = 20 groups) beside
// the variates it draws alone: P + G + 1 standard normals and three gamma variates.
// The sweep reads only sufficient statistics, so it should cost at most twice that.
#include "conjugate/hierarchical.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "forecast/common.hpp"

namespace {

using namespace vornak;

constexpr std::size_t kPrograms = 1'000;
constexpr std::size_t kGroups = 20;

HierarchicalMeanConfig config() {
    HierarchicalMeanConfig c;
    c.group_variance_prior = {2.0, 1.0};
    c.program_variance_prior = {2.0, 1.0};
    c.observation_variance_prior = {2.0, 1.0};
    c.population_mean_prior = 0.0;
    c.population_variance_prior = 100.0;
    c.chains = 1;
    c.warmup = 0;
    c.draws = 1;
    c.thin = 1;
    c.seed = 42;
    return c;
}

void BM_HierarchicalSweep(benchmark::State& state) {
    random::ChaCha8 g(1);
    std::vector<std::vector<double>> series(kPrograms);
    std::vector<std::uint64_t> groups(kPrograms);
    for (std::size_t i = 0; i < kPrograms; ++i) {
        groups[i] = i % kGroups;
        for (std::size_t t = 0; t < 24; ++t) series[i].push_back(1.0 + random::standard_normal(g));
    }
    const auto c = config();
    const auto inputs = hierarchical::validate_inputs(series, groups, c).value();
    random::ChaCha8 start(2), gen(3);
    auto chain = hierarchical::initial_state(inputs, c, start);
    for (auto _ : state) benchmark::DoNotOptimize(hierarchical::sweep(inputs, c, chain, gen));
}
BENCHMARK(BM_HierarchicalSweep)->Unit(benchmark::kMicrosecond);

// The sweep's variates alone: P + G + 1 normals and three gammas at the sweep's shapes.
void BM_HierarchicalSweepVariates(benchmark::State& state) {
    random::ChaCha8 gen(3);
    const forecast_common::GammaSource v(2.0 + 24'000 / 2.0, 1.0);
    const forecast_common::GammaSource p(2.0 + kPrograms / 2.0, 1.0);
    const forecast_common::GammaSource q(2.0 + kGroups / 2.0, 1.0);
    for (auto _ : state) {
        double sum = 0.0;
        for (std::size_t k = 0; k < kPrograms + kGroups + 1; ++k) sum += random::standard_normal(gen);
        sum += v.draw(gen) + p.draw(gen) + q.draw(gen);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_HierarchicalSweepVariates)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
