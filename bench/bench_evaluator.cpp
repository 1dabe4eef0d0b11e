// One forward plus backward evaluation (one gradient, as a leapfrog step needs) of
// typical regression models, through data columns and through a dense design
// matrix, beside the two plain dense passes a logistic gradient cannot avoid.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "autodiff.hpp"
#include "graph.hpp"
#include "regression_models.hpp"

using namespace vornak;
using namespace vornak::bench_models;

namespace {

void report(benchmark::State& state, std::size_t n_obs) {
    const auto iters = static_cast<double>(state.iterations());
    state.counters["gradients/s"] = benchmark::Counter(iters, benchmark::Counter::kIsRate);
    state.counters["per_gradient"] =
        benchmark::Counter(iters, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["per_observation"] =
        benchmark::Counter(iters * static_cast<double>(n_obs), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void run_gradient(benchmark::State& state, const Problem& p) {
    auto built = Evaluator::try_new(p.graph);
    if (!built) {
        state.SkipWithError(built.error().c_str());
        return;
    }
    Evaluator& ev = *built;
    std::vector<double> x = p.x;
    for (auto _ : state) {
        x[0] += 1e-9;  // a new point every step, as in a trajectory
        benchmark::DoNotOptimize(ev.forward(p.graph, x));
        ev.backward(p.graph, x);
        benchmark::DoNotOptimize(ev.gradient().data());
        benchmark::ClobberMemory();
    }
    report(state, p.n_obs);
}

// The two dense passes of a logistic gradient done by Eigen alone: X beta and X^T r.
void BM_PlainDensePassesLogistic(benchmark::State& state) {
    const Data d = regression_data(2000, 10, true, 1);
    using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    const Eigen::Map<const RowMajor> X(d.x.data(), 2000, 10);
    Eigen::VectorXd beta = Eigen::VectorXd::Constant(10, 0.1);
    Eigen::VectorXd eta(2000), r = Eigen::VectorXd::Constant(2000, 0.25), grad(10);
    for (auto _ : state) {
        beta[0] += 1e-9;
        eta.noalias() = X * beta;
        grad.noalias() = X.transpose() * r;
        benchmark::DoNotOptimize(eta.data());
        benchmark::DoNotOptimize(grad.data());
        benchmark::ClobberMemory();
    }
    report(state, 2000);
}

// Each model is built once, on first use, and shared by the benchmark's runs.
template <Problem (*Build)()>
void BM_Gradient(benchmark::State& state) {
    static const Problem p = Build();
    run_gradient(state, p);
}

Problem logistic_columns() { return columns_model(regression_data(2000, 10, true, 1), LikelihoodFamily::BernoulliLogit); }
Problem logistic_dense() { return dense_model(regression_data(2000, 10, true, 1), LikelihoodFamily::BernoulliLogit); }
// The size bench_python_model.py evaluates through CompiledModel.log_density.
Problem logistic_dense_large() {
    return dense_model(regression_data(100000, 10, true, 3), LikelihoodFamily::BernoulliLogit);
}
Problem linear_columns() { return columns_model(regression_data(10000, 5, false, 2), LikelihoodFamily::Normal); }
Problem linear_dense() { return dense_model(regression_data(10000, 5, false, 2), LikelihoodFamily::Normal); }
Problem varying_gather() { return varying_intercept_model(50, 20, false); }
Problem varying_dense() { return varying_intercept_model(50, 20, true); }

}  // namespace

BENCHMARK(BM_Gradient<logistic_columns>)->Name("LogisticRegression/N2000_K10/columns");
BENCHMARK(BM_Gradient<logistic_dense>)->Name("LogisticRegression/N2000_K10/dense_matvec");
BENCHMARK(BM_Gradient<logistic_dense_large>)->Name("LogisticRegression/N100000_K10/dense_matvec");
BENCHMARK(BM_PlainDensePassesLogistic)->Name("LogisticRegression/N2000_K10/plain_eigen_Xb_and_XTr");
BENCHMARK(BM_Gradient<linear_columns>)->Name("LinearRegression/N10000_K5/columns");
BENCHMARK(BM_Gradient<linear_dense>)->Name("LinearRegression/N10000_K5/dense_matvec");
BENCHMARK(BM_Gradient<varying_gather>)->Name("VaryingIntercept/50x20/gather");
BENCHMARK(BM_Gradient<varying_dense>)->Name("VaryingIntercept/50x20/dense_matvec");

BENCHMARK_MAIN();
