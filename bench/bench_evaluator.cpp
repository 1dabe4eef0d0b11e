// One forward plus backward evaluation (one gradient, as a leapfrog step needs) of
// typical regression models, through data columns and through a dense design
// matrix, beside the two plain dense passes a logistic gradient cannot avoid; and
// models compiled from their JSON specifications, as users write them, each beside
// its reference: the hand-built graph, or a hand-written density and gradient.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "base/json.hpp"
#include "evaluator/evaluator.hpp"
#include "graph/graph.hpp"
#include "model/compile.hpp"
#include "model/spec_json.hpp"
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
    if (p.graph.nodes.empty()) {
        state.SkipWithError("the model specification could not be read or compiled");
        return;
    }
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

// The two dense passes of a regression gradient done by Eigen alone: X beta and X^T r.
void plain_dense_passes(benchmark::State& state, std::size_t n, std::size_t k, bool binary, std::uint64_t seed) {
    const Data d = regression_data(n, k, binary, seed);
    using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    const Eigen::Map<const RowMajor> X(d.x.data(), static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(k));
    Eigen::VectorXd beta = Eigen::VectorXd::Constant(static_cast<Eigen::Index>(k), 0.1);
    Eigen::VectorXd eta(static_cast<Eigen::Index>(n)), r = Eigen::VectorXd::Constant(static_cast<Eigen::Index>(n), 0.25),
        grad(static_cast<Eigen::Index>(k));
    for (auto _ : state) {
        beta[0] += 1e-9;
        eta.noalias() = X * beta;
        grad.noalias() = X.transpose() * r;
        benchmark::DoNotOptimize(eta.data());
        benchmark::DoNotOptimize(grad.data());
        benchmark::ClobberMemory();
    }
    report(state, n);
}
void BM_PlainDensePassesLogistic(benchmark::State& state) { plain_dense_passes(state, 2000, 10, true, 1); }
void BM_PlainDensePassesLinear(benchmark::State& state) { plain_dense_passes(state, 10000, 5, false, 2); }

// The linear regression over N = 10,000 rows for K columns (the state's argument),
// written with data columns, as a dense product, or as the compiler lowers
// alpha + beta @ "X" (a product shifted by the intercept).
enum class RegressionForm { Columns, Dense, Shifted };
template <RegressionForm Form>
void BM_LinearByColumns(benchmark::State& state) {
    const Data d = regression_data(10000, static_cast<std::size_t>(state.range(0)), false, 2);
    const Problem p = Form == RegressionForm::Columns ? columns_model(d, LikelihoodFamily::Normal)
                                                      : dense_model(d, LikelihoodFamily::Normal,
                                                                    Form == RegressionForm::Shifted);
    run_gradient(state, p);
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

// A model specification from bench/, compiled with its dataset; an empty graph when
// the file cannot be read or compiled, which the benchmark reports as an error.
Problem compiled(const std::string& file, const spec::VectorDataMap& data, std::size_t n_obs) {
    std::ifstream in(std::string(VORNAK_BENCH_DIR) + "/" + file);
    std::stringstream text;
    text << in.rdbuf();
    Problem p;
    const auto read = json::read_document(text.str(), [](json::Reader& r) { return spec_json::deserialize(r); });
    if (!read) return p;
    auto model = compile::compile(*read, data, {});
    if (!model) return p;
    p.graph = std::move(model->graph);
    p.x.assign(p.graph.n_params, 0.1);
    p.n_obs = n_obs;
    return p;
}

// mu + tau * eta[group], the same data as the hand-built varying intercept.
Problem varying_compiled() {
    const VaryingData d = varying_intercept_data(50, 20);
    return compiled("varying_intercept.json", {{"group", d.group}, {"y", d.y}}, d.y.size());
}
// The same with the rows sorted by group (each group's rows together), as data often come.
Problem varying_compiled_sorted() {
    VaryingData d = varying_intercept_data(50, 20);
    for (std::size_t i = 0; i < d.group.size(); ++i) d.group[i] = static_cast<double>(i / 20);
    return compiled("varying_intercept.json", {{"group", d.group}, {"y", d.y}}, d.y.size());
}

constexpr std::array<double, 8> kSchoolEffects{28.0, 8.0, -3.0, 7.0, -1.0, 1.0, 18.0, 12.0};
constexpr std::array<double, 8> kSchoolSigmas{15.0, 10.0, 16.0, 11.0, 9.0, 11.0, 10.0, 18.0};

spec::VectorDataMap eight_schools_data() {
    std::vector<double> y(kSchoolEffects.begin(), kSchoolEffects.end());
    std::vector<double> sigma(kSchoolSigmas.begin(), kSchoolSigmas.end());
    std::vector<double> scaled(8), school(8);
    for (std::size_t j = 0; j < 8; ++j) {
        scaled[j] = y[j] / sigma[j];
        school[j] = static_cast<double>(j);
    }
    return {{"y", y}, {"sigma_y", sigma}, {"y_scaled", scaled}, {"school", school}};
}

Problem eight_schools_compiled() { return compiled("eight_schools.json", eight_schools_data(), 8); }
Problem eight_schools_potential() { return compiled("eight_schools_potential.json", eight_schools_data(), 8); }

// The floor for eight schools: its log density and gradient written out by hand,
// x = (mu, ln tau, theta_tilde[8]), priors mu ~ N(0, 5), tau ~ HalfNormal(5) on the
// log scale, theta_tilde ~ N(0, 1), and y_j / sigma_j ~ N((mu + tau theta_tilde_j) / sigma_j, 1).
double eight_schools_by_hand(const double* x, double* grad) {
    constexpr double c = 0.9189385332046727;  // ln sqrt(2 pi)
    const double mu = x[0], z = x[1], tau = std::exp(z);
    double lp = -std::log(5.0) - c - 0.5 * (mu / 5.0) * (mu / 5.0);
    double g_mu = -mu / 25.0;
    const double d = z - std::log(5.0);
    const double q = std::exp(2.0 * d);
    lp += (d - 0.2257913526447274) - 0.5 * q;
    double g_tau = 0.0;
    for (std::size_t j = 0; j < 8; ++j) {
        const double t = x[2 + j];
        const double inv = 1.0 / kSchoolSigmas[j];
        const double r = kSchoolEffects[j] * inv - (mu + tau * t) * inv;
        lp += -0.5 * t * t - 0.5 * r * r - 2.0 * c;
        const double s = r * inv;
        g_mu += s;
        g_tau += s * t;
        grad[2 + j] = -t + s * tau;
    }
    grad[0] = g_mu;
    grad[1] = (1.0 - q) + g_tau * tau;
    return lp;
}

void BM_EightSchoolsByHand(benchmark::State& state) {
    std::array<double, 10> x{}, grad{};
    x.fill(0.1);
    for (auto _ : state) {
        x[0] += 1e-9;
        benchmark::DoNotOptimize(eight_schools_by_hand(x.data(), grad.data()));
        benchmark::DoNotOptimize(grad.data());
        benchmark::ClobberMemory();
    }
    report(state, 8);
}

}  // namespace

BENCHMARK(BM_Gradient<logistic_columns>)->Name("LogisticRegression/N2000_K10/columns");
BENCHMARK(BM_Gradient<logistic_dense>)->Name("LogisticRegression/N2000_K10/dense_matvec");
BENCHMARK(BM_Gradient<logistic_dense_large>)->Name("LogisticRegression/N100000_K10/dense_matvec");
BENCHMARK(BM_PlainDensePassesLogistic)->Name("LogisticRegression/N2000_K10/plain_eigen_Xb_and_XTr");
BENCHMARK(BM_Gradient<linear_columns>)->Name("LinearRegression/N10000_K5/columns");
BENCHMARK(BM_Gradient<linear_dense>)->Name("LinearRegression/N10000_K5/dense_matvec");
BENCHMARK(BM_PlainDensePassesLinear)->Name("LinearRegression/N10000_K5/plain_eigen_Xb_and_XTr");
BENCHMARK(BM_LinearByColumns<RegressionForm::Columns>)->Name("LinearRegression/N10000/columns")->DenseRange(1, 9, 2)->Arg(16)->Arg(32)->Arg(64);
BENCHMARK(BM_LinearByColumns<RegressionForm::Dense>)->Name("LinearRegression/N10000/dense_matvec")->DenseRange(1, 9, 2)->Arg(16)->Arg(32)->Arg(64);
BENCHMARK(BM_LinearByColumns<RegressionForm::Shifted>)->Name("LinearRegression/N10000/alpha_plus_dense_matvec")->DenseRange(1, 9, 2)->Arg(16)->Arg(32)->Arg(64);
BENCHMARK(BM_Gradient<varying_gather>)->Name("VaryingIntercept/50x20/gather");
BENCHMARK(BM_Gradient<varying_dense>)->Name("VaryingIntercept/50x20/dense_matvec");
BENCHMARK(BM_Gradient<varying_compiled>)->Name("VaryingIntercept/50x20/compiled_specification");
BENCHMARK(BM_Gradient<varying_compiled_sorted>)->Name("VaryingIntercept/50x20/compiled_specification_sorted_groups");
BENCHMARK(BM_Gradient<eight_schools_compiled>)->Name("EightSchools/compiled_specification");
BENCHMARK(BM_Gradient<eight_schools_potential>)->Name("EightSchools/compiled_potential_form");
BENCHMARK(BM_EightSchoolsByHand)->Name("EightSchools/hand_written_function");

BENCHMARK_MAIN();
