// The sampling engine's costs, each as a ratio measured within one run: what a NUTS
// transition costs beyond its gradient evaluations, how 4 chains scale from one
// thread to four, and draws (and minimum bulk ESS) per second of whole runs on the
// regression models of the evaluator benchmark.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "regression_models.hpp"
#include "sampler/diagnostics.hpp"
#include "sampler/nuts.hpp"
#include "sampler/sampler.hpp"

using namespace vornak;
using namespace vornak::bench_models;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU seconds of every thread of the process so far: the chain-seconds of a run,
// whatever else the machine is doing.
double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

Problem iid_normal_100() {
    Problem p;
    const auto start = p.graph.add_vector_params_with_transform("x", 100, ParamTransform::identity());
    p.graph.vector_normal_logp(start, 100, 0.0, 1.0);
    p.x.assign(100, 0.1);
    return p;
}
Problem logistic() { return columns_model(regression_data(2000, 10, true, 1), LikelihoodFamily::BernoulliLogit); }
Problem linear() { return columns_model(regression_data(10000, 5, false, 2), LikelihoodFamily::Normal); }
Problem varying_intercept() { return varying_intercept_model(50, 20, false); }

// One NUTS chain after 1000 warm-up transitions, ready for draw transitions.
struct WarmChain {
    std::unique_ptr<const Graph> graph;
    std::optional<ChainSetup> setup;
    std::unique_ptr<PointPool> pool;
    PhasePoint current;
    double step_size = 0.0;
    random::ChaCha8 rng{1};
};

WarmChain warm_up(Problem p, MetricKind metric) {
    WarmChain c;
    c.graph = std::make_unique<const Graph>(std::move(p.graph));
    const Graph& g = *c.graph;
    KernelSettings settings;
    settings.warmup = 1000;
    settings.draws = 1;
    settings.metric = metric;
    auto binding = DataBinding::from_graph(g);
    auto setup = nuts::set_up_chain(g, std::move(*binding), settings, c.rng, std::span<const double>(p.x));
    c.setup.emplace(std::move(*setup));
    ChainSetup& s = *c.setup;
    c.pool = std::make_unique<PointPool>(g.n_params);
    c.current = c.pool->take();
    std::ranges::copy(s.position, c.pool->position(c.current).begin());
    std::ranges::copy(s.gradient, c.pool->gradient(c.current).begin());
    c.pool->log_density(c.current) = s.log_density;
    c.step_size = s.step_size;
    for (std::uint64_t i = 0; i < settings.warmup; ++i) {
        const TransitionStats t = nuts::transition(g, s.evaluator, c.current, s.mass, settings.max_tree_depth, c.rng,
                                                   s.scratch, c.step_size, *c.pool);
        c.step_size = s.adapter.after_transition(i, c.pool->position(c.current), g, s.evaluator, s.mass, c.rng,
                                                 s.scratch, s.n_params, t.accept_prob);
    }
    return c;
}

// Time per draw transition over (leapfrog steps x time of one forward and backward
// pass); "overhead" is that ratio minus 1. Each transition is followed by as many
// gradients at the chain's new point as it took steps, so both are timed under the
// same machine load.
template <Problem (*Build)()>
void BM_NutsOverhead(benchmark::State& state) {
    const MetricKind metric = state.range(0) ? MetricKind::Dense : MetricKind::Diag;
    WarmChain c = warm_up(Build(), metric);
    const Graph& g = *c.graph;
    ChainSetup& s = *c.setup;
    std::vector<double> x(g.n_params);
    std::uint64_t steps = 0, transitions = 0;
    double transition_time = 0.0, gradient_time = 0.0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const std::uint64_t taken =
            nuts::transition(g, s.evaluator, c.current, s.mass, 10, c.rng, s.scratch, c.step_size, *c.pool)
                .num_leapfrog_steps;
        transition_time += seconds_since(start);
        steps += taken;
        ++transitions;

        state.PauseTiming();
        std::ranges::copy(c.pool->position(c.current), x.begin());
        const auto grad_start = Clock::now();
        for (std::uint64_t k = 0; k < taken; ++k) {
            x[0] += 1e-9;  // a new point every time, as in a trajectory
            benchmark::DoNotOptimize(s.evaluator.forward(g, x));
            s.evaluator.backward(g, x);
            benchmark::DoNotOptimize(s.evaluator.gradient().data());
        }
        gradient_time += seconds_since(grad_start);
        state.ResumeTiming();
    }
    const double n = static_cast<double>(transitions);
    state.counters["steps/transition"] = static_cast<double>(steps) / n;
    state.counters["us/gradient"] = gradient_time / static_cast<double>(steps) * 1e6;
    state.counters["us/transition"] = transition_time / n * 1e6;
    state.counters["overhead"] = transition_time / gradient_time - 1.0;
    state.counters["step_size"] = c.step_size;
    // 2 or 4: the lane width of the per-step passes on this machine.
    state.counters["lanes"] = static_cast<double>(mass_matrix::kernels::widest_lane_kernels().width);
}

SamplerConfig run_config(std::uint64_t warmup, std::uint64_t draws, std::uint64_t threads) {
    SamplerConfig c;
    c.chains = 4;
    c.warmup = warmup;
    c.draws = draws;
    c.threads = threads;
    c.seed = 7;
    return c;
}

double timed_run(const Problem& p, const SamplerConfig& config) {
    auto binding = DataBinding::from_graph(p.graph);
    const auto start = Clock::now();
    auto r = sampler::sample_bound_with_init(p.graph, std::move(*binding), config, std::nullopt);
    const double elapsed = seconds_since(start);
    benchmark::DoNotOptimize(r);
    return elapsed;
}

// 4 chains on a dedicated pool of 4 threads against a pool of 1, in one run.
void BM_FourChainsFourThreads(benchmark::State& state) {
    const Problem p = logistic();
    double one = 0.0, four = 0.0;
    for (auto _ : state) {
        one += timed_run(p, run_config(300, 300, 1));
        four += timed_run(p, run_config(300, 300, 4));
    }
    state.counters["s/threads=1"] = one / static_cast<double>(state.iterations());
    state.counters["s/threads=4"] = four / static_cast<double>(state.iterations());
    state.counters["speedup"] = one / four;
    state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
}

// A whole run of 4 chains x (1000 warm-up + 1000 draws) on the current pool.
template <Problem (*Build)()>
void BM_Run(benchmark::State& state) {
    const Problem p = Build();
    const SamplerConfig config = run_config(1000, 1000, 0);
    double elapsed = 0.0, cpu = 0.0, min_ess = 0.0;
    for (auto _ : state) {
        auto binding = DataBinding::from_graph(p.graph);
        const auto start = Clock::now();
        const double cpu_start = process_cpu_seconds();
        auto r = sampler::sample_bound_with_init(p.graph, std::move(*binding), config, std::nullopt);
        elapsed += seconds_since(start);
        cpu += process_cpu_seconds() - cpu_start;
        if (!r) {
            state.SkipWithError(r.error().c_str());
            return;
        }
        const DiagnosticsReport report = r->diagnostics();
        min_ess = report.params.empty() ? 0.0 : report.params[0].ess_bulk;
        for (const ParamDiagnostics& d : report.params) min_ess = std::min(min_ess, d.ess_bulk);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["draws/s"] = static_cast<double>(config.chains * config.draws) * runs / elapsed;
    state.counters["chain_s"] = cpu / runs;
    state.counters["min_bulk_ess/chain_s"] = min_ess * runs / cpu;
}

}  // namespace

BENCHMARK(BM_NutsOverhead<iid_normal_100>)->Name("NutsOverhead/IidNormal100/diag")->Arg(0)->MinTime(2.0);
BENCHMARK(BM_NutsOverhead<iid_normal_100>)->Name("NutsOverhead/IidNormal100/dense")->Arg(1)->MinTime(2.0);
BENCHMARK(BM_NutsOverhead<logistic>)->Name("NutsOverhead/Logistic_N2000_K10/diag")->Arg(0)->MinTime(2.0);
BENCHMARK(BM_NutsOverhead<logistic>)->Name("NutsOverhead/Logistic_N2000_K10/dense")->Arg(1)->MinTime(2.0);
BENCHMARK(BM_FourChainsFourThreads)->Name("Chains4/Logistic_N2000_K10/threads_1_vs_4")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Run<logistic>)->Name("Run4x2000/Logistic_N2000_K10")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Run<linear>)->Name("Run4x2000/Linear_N10000_K5")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Run<varying_intercept>)->Name("Run4x2000/VaryingIntercept_50x20_noncentred")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
