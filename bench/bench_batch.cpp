// Batches and fitted models, each cost as a ratio measured within one run: a batch of
// many small regressions on eight threads against one, and the pointwise
// log-likelihood of a fitted logistic regression against the bare forward
// evaluations at the same draws.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <tbb/task_arena.h>

#include "evaluator/evaluator.hpp"
#include "fit/graph_model.hpp"
#include "fit/model_fit.hpp"
#include "model/compile.hpp"
#include "regression_models.hpp"
#include "sampler/batch.hpp"

using namespace vornak;
using namespace vornak::bench_models;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// CPU seconds of every thread of the process so far: on a busy machine, work that
// does not grow with the pool shows here even when the wall-clock speedup cannot.
double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// y ~ Normal(a + sum_j b_j x_j, s), or BernoulliLogit(a + sum_j b_j x_j), as users declare it.
spec::ModelSpec regression_spec(std::size_t k, LikelihoodFamily family) {
    spec::ModelSpec s;
    s.priors.push_back(PriorSpec::Normal{"a", HyperParam::constant(0), HyperParam::constant(5)});
    MuExpr mu = MuExpr::param("a");
    for (std::size_t j = 0; j < k; ++j) {
        const std::string b = "b" + std::to_string(j);
        s.priors.push_back(PriorSpec::Normal{b, HyperParam::constant(0), HyperParam::constant(2.5)});
        mu = MuExpr::add(MuExpr::param_times_data(b, "x" + std::to_string(j)), std::move(mu));
    }
    std::optional<SigmaSpec> sigma;
    if (family == LikelihoodFamily::Normal) {
        s.priors.push_back(PriorSpec::HalfNormal{"s", HyperParam::constant(2)});
        sigma = SigmaSpec::param("s");
    }
    s.likelihoods.push_back(LikelihoodSpec{family, "y_obs", std::move(mu), sigma, "y"});
    return s;
}

spec::VectorDataMap vectors(const Data& d) {
    spec::VectorDataMap v{{"y", d.y}};
    for (std::size_t j = 0; j < d.k; ++j) v.emplace("x" + std::to_string(j), column(d, j));
    return v;
}

GraphModel model_of(const spec::ModelSpec& s, const Data& d) {
    return std::move(compile::compile(s, vectors(d), {}).value()).into_model(s);
}

DataBinding bind_data(const GraphModel& model, const Data& d, std::string id) {
    DataInputs in;
    for (auto& [k, v] : vectors(d)) in.vectors.emplace(k, make_payload(std::move(v)));
    return DataBinding::bind(model.graph->schema, std::move(in), std::move(id), true, true).value();
}

// 1,000 cells of a 3-parameter regression (20 rows each), 1 chain x (200 + 200),
// on a pool of 8 threads against a pool of 1.
void BM_BatchEightThreads(benchmark::State& state) {
    const spec::ModelSpec s = regression_spec(1, LikelihoodFamily::Normal);
    const GraphModel model = model_of(s, regression_data(20, 1, false, 0));
    std::vector<std::pair<std::string, DatasetOrFailure>> cells;
    for (std::uint64_t i = 0; i < 1000; ++i)
        cells.emplace_back(std::to_string(i), bind_data(model, regression_data(20, 1, false, i + 1), std::to_string(i)));
    BatchSamplerConfig config;
    config.chains = 1;
    config.warmup = 200;
    config.draws = 200;
    config.seed = 3;
    double one = 0.0, eight = 0.0, cpu_one = 0.0, cpu_eight = 0.0;
    for (auto _ : state) {
        for (const std::uint64_t threads : {1, 8}) {
            const auto start = Clock::now();
            const double cpu_start = process_cpu_seconds();
            auto r = model.sample_batch(cells, config, BatchOptions{threads, 64, true, false}, {});
            (threads == 1 ? one : eight) += seconds_since(start);
            (threads == 1 ? cpu_one : cpu_eight) += process_cpu_seconds() - cpu_start;
            if (!r) {
                state.SkipWithError(r.error().message().c_str());
                return;
            }
            benchmark::DoNotOptimize(r);
        }
    }
    state.counters["s/threads=1"] = one / static_cast<double>(state.iterations());
    state.counters["s/threads=8"] = eight / static_cast<double>(state.iterations());
    state.counters["speedup"] = one / eight;
    state.counters["cpu_s/threads=1"] = cpu_one / static_cast<double>(state.iterations());
    state.counters["cpu_s/threads=8"] = cpu_eight / static_cast<double>(state.iterations());
    state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
}

// The log-likelihood of a 4 x 1,000-draw fit of the logistic regression (2,000 rows,
// 10 predictors) on one thread, against 4,000 forward evaluations at the same draws.
void BM_LogLikelihoodVsForward(benchmark::State& state) {
    const Data d = regression_data(2000, 10, true, 1);
    const spec::ModelSpec s = regression_spec(10, LikelihoodFamily::BernoulliLogit);
    const GraphModel model = model_of(s, d);
    std::mt19937_64 rng(4);
    std::normal_distribution<double> normal(0.0, 0.1);
    SampleResult posterior;
    posterior.samples.resize(4);
    for (auto& chain : posterior.samples)
        for (int i = 0; i < 1000; ++i) {
            std::vector<double> x(model.graph->n_params);
            for (double& v : x) v = normal(rng);
            chain.push_back(std::move(x));
        }
    posterior.param_names = model.graph->param_names.to_vector();
    posterior.accept_rates.assign(4, 0.8);
    posterior.step_sizes.assign(4, 0.1);
    posterior.divergences.assign(4, 0);
    posterior.transitions.resize(4);
    const ModelFit fit = ModelFit::create(model, bind_data(model, d, "train"), std::move(posterior)).value();
    const Graph graph = fit.graph();
    tbb::task_arena one(1);
    double ll_time = 0.0, forward_time = 0.0;
    for (auto _ : state) {
        one.execute([&] {
            auto start = Clock::now();
            auto ll = fit.log_likelihood();
            ll_time += seconds_since(start);
            benchmark::DoNotOptimize(ll);

            start = Clock::now();
            auto ev = Evaluator::try_new(graph);
            double sum = 0.0;
            for (const auto& chain : fit.posterior()->samples)
                for (const auto& x : chain) sum += ev->forward(graph, x);
            forward_time += seconds_since(start);
            benchmark::DoNotOptimize(sum);
        });
    }
    state.counters["ms/log_likelihood"] = 1e3 * ll_time / static_cast<double>(state.iterations());
    state.counters["ms/4000_forward"] = 1e3 * forward_time / static_cast<double>(state.iterations());
    state.counters["ratio"] = ll_time / forward_time;
}

}  // namespace

BENCHMARK(BM_BatchEightThreads)->Name("Batch1000/Regression3/threads_1_vs_8")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LogLikelihoodVsForward)->Name("LogLikelihood4x1000/Logistic_N2000_K10/vs_forward")->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
