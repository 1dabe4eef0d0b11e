// Sampling efficiency as users feel it: the smallest bulk ESS over a model's parameters
// per second of chain time, warm-up included, for 4 chains x (1000 warm-up + 1000
// draws). Chain time is the process's CPU time with the chains on one thread, so the
// figure holds on a busy machine too; three seeds are pooled.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>

#include "regression_models.hpp"
#include "sampler/diagnostics.hpp"
#include "sampler/sampler.hpp"

using namespace vornak;
using namespace vornak::bench_models;

namespace {

double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

Problem logistic() { return columns_model(regression_data(2000, 10, true, 1), LikelihoodFamily::BernoulliLogit); }
Problem linear() { return columns_model(regression_data(10000, 5, false, 2), LikelihoodFamily::Normal); }
Problem varying_intercept() { return varying_intercept_model(50, 20, false); }

template <Problem (*Build)()>
void BM_MinBulkEssPerChainSecond(benchmark::State& state) {
    const Problem p = Build();
    SamplerConfig config;
    config.chains = 4;
    config.warmup = 1000;
    config.draws = 1000;
    config.threads = 1;  // one worker: the process's CPU time is the chains' time
    double cpu = 0.0, ess = 0.0, worst_tail = std::numeric_limits<double>::infinity(), worst_r_hat = 0.0;
    std::uint64_t divergences = 0;
    for (auto _ : state) {
        for (const std::uint64_t seed : {7u, 8u, 9u}) {
            config.seed = seed;
            auto binding = DataBinding::from_graph(p.graph);
            const double start = process_cpu_seconds();
            auto r = sampler::sample_bound_with_init(p.graph, std::move(*binding), config, std::nullopt);
            cpu += process_cpu_seconds() - start;
            if (!r) {
                state.SkipWithError(r.error().c_str());
                return;
            }
            const DiagnosticsReport report = r->diagnostics();
            double min_bulk = std::numeric_limits<double>::infinity();
            for (const ParamDiagnostics& d : report.params) {
                min_bulk = std::fmin(min_bulk, d.ess_bulk);
                worst_tail = std::fmin(worst_tail, d.ess_tail);
                worst_r_hat = std::fmax(worst_r_hat, d.r_hat);
            }
            ess += min_bulk;
            divergences += report.total_divergences;
        }
    }
    state.counters["min_bulk_ess/chain_s"] = ess / cpu;
    state.counters["min_bulk_ess"] = ess / (3.0 * static_cast<double>(state.iterations()));
    state.counters["chain_s/run"] = cpu / (3.0 * static_cast<double>(state.iterations()));
    state.counters["min_tail_ess"] = worst_tail;
    state.counters["max_r_hat"] = worst_r_hat;
    state.counters["divergences"] = static_cast<double>(divergences);
}

}  // namespace

BENCHMARK(BM_MinBulkEssPerChainSecond<logistic>)->Name("EssPerChainSecond/Logistic_N2000_K10")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MinBulkEssPerChainSecond<linear>)->Name("EssPerChainSecond/Linear_N10000_K5")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MinBulkEssPerChainSecond<varying_intercept>)->Name("EssPerChainSecond/VaryingIntercept_50x20_noncentred")->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
