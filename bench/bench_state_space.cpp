// Cost of the square-root kernels that every filter step runs (the row orthogonalisation
// of the stacked prediction and smoothing stacks, and the process-covariance factor built
// once per pass), each with its nominal flop rate; and of whole recursions on a local level
// (N = 10,000) and a period-12 seasonal model (N = 1,000): a Filter-mode pass (the log
// likelihood), a Sample-mode pass with a kept workspace, and the smoother. Compare
// BM_Smooth with BM_FilterPass (goal: at most 3×) and BM_SamplePass with BM_SmoothPass
// (goal: no more).
//
// State sampling and the Gibbs sweeps built on it, each beside a Filter-mode pass of the
// same model (BM_FilterModePass): BM_SampleStates (FFBS with a kept workspace; local
// level N = 10,000, goal at most 3× the pass), BM_SeasonalSweep (period 12, N = 1,000,
// goal at most 3×) and BM_RegressionSweep (local-level base with k = 5 coefficients,
// N = 1,000, against the pass of the augmented model, model 2; goal at most 3×).
//
// BM_TrendStates/N/V: state paths of a local linear trend (N = 1,000 and 10,000) drawn by
// sample_states_ffbs_into with kept buffers, as a Gibbs sweep draws them, with a constant
// observation variance (V = 0) or one per time (V = 1); it reports draws per second.
// bench_state_space_peer.py sets it beside statsmodels' simulation smoothers on the same
// model and series (goal: at least 2× the Cholesky-factor method's draws per second).
//
// BM_StructuralRows{Filter,Smooth,Forecast,FilterPass,Ffbs}/E/N: the shape a structural
// fit with regressors hands the engine, with per-time observation rows (1, 1, 0, x_t): a
// level (process variance 0.1), an AR(2) without innovation (φ = 1.45, −0.475, roots 0.95
// and 0.5) and 16 static coefficients on regressors near 100, observation variance 1,
// P_0 = 10^E·I, N observations simulated once from the model. Measured: filter, smooth, a
// 10-step forecast_with_observation_rows, a Filter-mode pass with a kept workspace, and
// the structural fit's state draw (sample_states_ffbs_into with kept buffers). E = 6 at
// N = 400 is the ordinary diffuse start; at E = 13 the caller's coordinates still answer,
// at E = 17 the recursion refuses them and filter, smooth, forecast and draw answer in the
// transition's Schur coordinates (the bare pass has no such fallback: refused, it skips),
// each at N = 100, 400 and 1,600. Goals: Smooth at most 3× Filter and Ffbs at most 3×
// FilterPass at the same E and N, and E = 17 at most 2× E = 13 at the same N. A call that
// is refused skips its case with the refusal's text.
//
// BM_DecayingModes{Filter,Smooth,Forecast,Draws}/M/R/N: modes without process noise that
// decay out of the floating-point range, where the coordinates change their power-of-two
// scales and the steps after the hand-over run in scaled coordinates. M = 0: a level
// beside a root R/10 seen through (1, 1) (T = diag(1, R/10), Q = diag(0.1, 0)), N = 6,400
// and 100,000; M = 1: a level beside a rotation of modulus R/10 and angle 0.7 seen through
// (1, 1, 0), N = 1,600 and 100,000; M = 2: six coordinates T = diag(1, R/10, .9, .8, .7,
// .6), Q = diag(.1, 0, .2, .2, .2, .2), N = 100,000; M = 3: M = 0's root seen by no
// observation (z = (1, 0)), N = 6,400. Each model with R = 0 (the same system whose mode is
// gone after one step, whose steps soon repeat) is the yardstick: goal, each operation
// with R = 5 or 2 at most 2× the same with R = 0 at the same N (a forecast is ten steps
// after the filter), the long series included: the mode is carried beside the factor once
// it is out of sight, and what is left is the steps before that and the carried block's
// own step, whose cost per value must not grow with N. Measured in wall time: 1.1 to 1.6×
// at 100,000 values; the short series miss the goal where the full steps before the mode
// leaves weigh most: the rotation over 1,600 values 2.3× (filter), 2.2× (forecast), 1.7×
// (draws), 1.6× (smooth). M = 4: twenty coordinates, twelve of them in blocks without
// noise that decay at different rates (see decaying_model), N = 6,400, against the eight
// noisy ones alone (R = 0): the quiet blocks stay joined to one another until the slowest
// is out of sight, and the steps before that are computed in full with the spread their
// rank cut-offs leave out, and the other rows' steps take thousands of values to repeat
// (measured in wall time: filter 3.5×, smooth 6.5×; no goal).
//
// BM_CarriedBlockGoesBack/carry/N/smooth: a block carried from the first value whose
// transient brings it back into view, so that the pass runs again from the start without
// carrying, against the plain pass (carry = 0) at N = 6,400 and 100,000: goal at most 2×
// (measured: 1.00 to 1.01×, the pass goes back two values in).
//
// Benchmarks that keep a workspace make one untimed call first, so that every timed call
// is one a Gibbs sweep makes after its first (and a single-iteration instruction count
// under callgrind is a steady-state one).
#include "conjugate/bayesian_regression.hpp"
#include "conjugate/bayesian_seasonal.hpp"
#include "state_space/carried.hpp"
#include "state_space/kernels.hpp"
#include "state_space/model.hpp"
#include "structural_rows.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <span>
#include <string>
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
    (void)model.square_root_pass_into(y, mode, ws, pass);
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

constexpr std::size_t kCoefficients = 5;

// The exogenous features of model 2: N = 1,000 rows of five standard normals, flat.
const std::vector<double>& regression_features() {
    static const std::vector<double> features = gaussian(1'000 * kCoefficients, 13);
    return features;
}

std::vector<std::span<const double>> regression_rows() {
    const auto& f = regression_features();
    std::vector<std::span<const double>> rows;
    for (std::size_t i = 0; i < f.size(); i += kCoefficients) rows.emplace_back(f.data() + i, kCoefficients);
    return rows;
}

vornak::state_space::LinearGaussianStateSpace model_of(int which) {
    if (which < 2) return bench_model(which);
    const auto rows = regression_rows();
    std::vector<double> cov(kCoefficients * kCoefficients, 0.0);
    for (std::size_t i = 0; i < kCoefficients; ++i) cov[i * kCoefficients + i] = 4.0;
    return *vornak::state_space::LinearGaussianStateSpace::with_static_regression(
        bench_model(0), rows, std::vector<double>(kCoefficients, 0.0), cov);
}

// Model 2's series: a local level plus the features times (1, -0.5, 0.25, 2, -1).
std::vector<double> series_of(int which) {
    if (which < 2) return bench_series(which);
    std::vector<double> y = bench_series(1);
    const double beta[kCoefficients] = {1.0, -0.5, 0.25, 2.0, -1.0};
    const auto& f = regression_features();
    for (std::size_t t = 0; t < y.size(); ++t)
        for (std::size_t j = 0; j < kCoefficients; ++j) y[t] += f[t * kCoefficients + j] * beta[j];
    return y;
}

void label_of(benchmark::State& state) {
    static const char* labels[] = {"local level N=10000", "seasonal 12 N=1000", "level + 5 coefficients N=1000"};
    state.SetLabel(labels[state.range(0)]);
}

void BM_FilterModePass(benchmark::State& state) {
    const auto model = model_of(static_cast<int>(state.range(0)));
    const auto y = series_of(static_cast<int>(state.range(0)));
    PassWorkspace ws;
    SquareRootPass pass;
    (void)model.square_root_pass_into(y, vornak::state_space::PassMode::Filter, ws, pass);
    for (auto _ : state) {
        benchmark::DoNotOptimize(model.square_root_pass_into(y, vornak::state_space::PassMode::Filter, ws, pass));
        benchmark::ClobberMemory();
    }
    label_of(state);
}
BENCHMARK(BM_FilterModePass)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_SampleStates(benchmark::State& state) {
    const auto model = model_of(static_cast<int>(state.range(0)));
    const auto y = series_of(static_cast<int>(state.range(0)));
    PassWorkspace ws;
    SquareRootPass pass;
    std::vector<double> path;
    vornak::random::ChaCha8 gen(3);
    (void)model.sample_states_ffbs_into(y, gen, ws, pass, path);
    for (auto _ : state) {
        benchmark::DoNotOptimize(model.sample_states_ffbs_into(y, gen, ws, pass, path));
        benchmark::ClobberMemory();
    }
    label_of(state);
}
BENCHMARK(BM_SampleStates)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_SeasonalSweep(benchmark::State& state) {
    const auto y = bench_series(1);
    vornak::SeasonalLocalLevelConfig config;
    config.initial_seasonal_effects.assign(12, 0.0);
    config.period = 12;
    config.initial_level_variance = 4.0;
    config.initial_seasonal_variance = 4.0;
    config.level_variance_prior = {2.0, 0.3};
    config.seasonal_variance_prior = {2.0, 0.15};
    config.observation_variance_prior = {2.0, 1.5};
    vornak::random::ChaCha8 start(1), gen(2);
    vornak::bayesian_seasonal::SeasonalGibbs chain(y, config, bench_model(1), y.size(), start);
    for (auto _ : state) benchmark::DoNotOptimize(chain.sweep(gen));
    state.SetLabel("seasonal 12 N=1000");
}
BENCHMARK(BM_SeasonalSweep)->Unit(benchmark::kMicrosecond);

void BM_RegressionSweep(benchmark::State& state) {
    using namespace vornak::bayesian_regression;
    const auto y = series_of(2);
    vornak::LocalLevelConfig level;
    level.process_variance_prior = {2.0, 0.9};
    level.observation_variance_prior = {2.0, 3.0};
    level.initial_variance = 10.0;
    std::vector<double> cov(kCoefficients * kCoefficients, 0.0);
    for (std::size_t i = 0; i < kCoefficients; ++i) cov[i * kCoefficients + i] = 4.0;
    const auto config = *RegressionConfig::from_local_level(
        level, *GaussianCoefficientPrior::create(std::vector<double>(kCoefficients, 0.0), cov));
    vornak::random::ChaCha8 start(1), gen(2);
    RegressionGibbs chain(y, config, model_of(2), y.size(), start);
    for (auto _ : state) benchmark::DoNotOptimize(chain.sweep(gen));
    state.SetLabel("level + 5 coefficients N=1000");
}
BENCHMARK(BM_RegressionSweep)->Unit(benchmark::kMicrosecond);

// The peer comparison's local linear trend and series; bench_state_space_peer.py builds
// the same ones. The series is a fixed formula, so both sides read the same values
// without a data file. With `varying`, observation t has variance 1 + 0.5 sin(t): no
// two steps are alike, so the filter cannot settle into reusing a step.
vornak::state_space::LinearGaussianStateSpace trend_model(std::size_t steps, bool varying) {
    auto model = *vornak::state_space::LinearGaussianStateSpace::local_linear_trend(0.1, 0.01, 1.0, 0.0, 0.0, 10.0,
                                                                                   1.0);
    if (varying) {
        std::vector<double> variances(steps);
        for (std::size_t i = 0; i < steps; ++i) variances[i] = 1.0 + 0.5 * std::sin(static_cast<double>(i));
        (void)model.set_observation_variances(std::move(variances));
    }
    return model;
}

std::vector<double> trend_series(std::size_t steps) {
    std::vector<double> y(steps);
    for (std::size_t i = 0; i < steps; ++i) {
        const double t = static_cast<double>(i);
        y[i] = 0.002 * t + std::sin(0.05 * t) + 0.7 * std::sin(2.3 * t + 0.4 * std::sin(1.7 * t));
    }
    return y;
}

// Arguments: N, then 1 for per-time observation variances.
void BM_TrendStates(benchmark::State& state) {
    const auto steps = static_cast<std::size_t>(state.range(0));
    const auto model = trend_model(steps, state.range(1) != 0);
    const auto y = trend_series(steps);
    PassWorkspace ws;
    SquareRootPass pass;
    std::vector<double> path;
    vornak::random::ChaCha8 gen(3);
    (void)model.sample_states_ffbs_into(y, gen, ws, pass, path);
    for (auto _ : state) {
        if (!model.sample_states_ffbs_into(y, gen, ws, pass, path)) state.SkipWithError("FFBS failed");
        benchmark::DoNotOptimize(path.data());
        benchmark::ClobberMemory();
    }
    state.counters["draws_per_second"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(state.range(1) != 0 ? "local linear trend, per-time variances" : "local linear trend");
}
BENCHMARK(BM_TrendStates)->ArgsProduct({{1'000, 10'000}, {0, 1}})->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------- per-time observation rows

namespace bench_models = vornak::bench_models;
using bench_models::kRowsHorizon;
using bench_models::kRowsLongest;
using bench_models::kRowsRegressors;
constexpr std::size_t kRowsDimension = 3 + kRowsRegressors;  // level, AR(2), coefficients

// The observation row (1, 1, 0, x_t) of each simulated time, n entries each.
const std::vector<double>& rows_data() {
    static const std::vector<double> rows = [] {
        const auto& regressors = bench_models::rows_simulation().regressors;
        const std::size_t times = kRowsLongest + kRowsHorizon;
        std::vector<double> r(times * kRowsDimension, 0.0);
        for (std::size_t t = 0; t < times; ++t) {
            double* row = r.data() + t * kRowsDimension;
            row[0] = row[1] = 1.0;
            std::copy_n(regressors.data() + t * kRowsRegressors, kRowsRegressors, row + 3);
        }
        return r;
    }();
    return rows;
}

std::vector<std::span<const double>> rows_views(std::size_t first, std::size_t count) {
    const auto& rows = rows_data();
    std::vector<std::span<const double>> views;
    for (std::size_t t = first; t < first + count; ++t)
        views.emplace_back(rows.data() + t * kRowsDimension, kRowsDimension);
    return views;
}

// P_0 = 10^exponent · I over the first `steps` rows.
std::optional<LinearGaussianStateSpace> rows_model(int exponent, std::size_t steps) {
    const std::size_t n = kRowsDimension;
    std::vector<double> t(n * n, 0.0), q(n * n, 0.0), p0(n * n, 0.0);
    t[0] = 1.0;
    t[n + 1] = 1.45;
    t[n + 2] = -0.475;
    t[2 * n + 1] = 1.0;
    for (std::size_t i = 3; i < n; ++i) t[i * n + i] = 1.0;
    q[0] = 0.1;
    const double scale = std::pow(10.0, exponent);
    for (std::size_t i = 0; i < n; ++i) p0[i * n + i] = scale;
    auto base = LinearGaussianStateSpace::try_new(n, t, std::vector<double>(n, 0.0), q, std::vector<double>(n, 0.0),
                                                  p0, 1.0);
    if (!base) return std::nullopt;
    const auto views = rows_views(0, steps);
    auto model = LinearGaussianStateSpace::with_observation_rows(std::move(*base), views);
    if (!model) return std::nullopt;
    return std::move(*model);
}

// Arguments: the exponent E of P_0 = 10^E·I, then N. The model and series are made
// before the timing; `body` runs once per iteration and reports a refusal as its text.
template <class Body>
void run_rows(benchmark::State& state, Body body) {
    const int exponent = static_cast<int>(state.range(0));
    const auto steps = static_cast<std::size_t>(state.range(1));
    state.SetLabel("level + AR(2) + 16 regressors, P0 1e" + std::to_string(exponent) + " N=" + std::to_string(steps));
    const auto model = rows_model(exponent, steps);
    if (!model) {
        state.SkipWithError("model refused");
        return;
    }
    const std::span<const double> y(bench_models::rows_simulation().y.data(), steps);
    body(state, *model, y);
}

void skip_with(benchmark::State& state, const StateSpaceError& error) {
    state.SkipWithError(error.display().c_str());
}

void rows_args(benchmark::internal::Benchmark* b) {
    b->Args({6, 400});
    for (const int exponent : {13, 17})
        for (const int steps : {100, 400, 1'600}) b->Args({exponent, steps});
    b->Unit(benchmark::kMicrosecond);
}

void BM_StructuralRowsFilter(benchmark::State& state) {
    run_rows(state, [](benchmark::State& st, const LinearGaussianStateSpace& model, std::span<const double> y) {
        for (auto _ : st) {
            auto result = model.filter(y);
            if (!result) {
                skip_with(st, result.error());
                break;
            }
            benchmark::DoNotOptimize(result->log_likelihood);
        }
    });
}
BENCHMARK(BM_StructuralRowsFilter)->Apply(rows_args);

void BM_StructuralRowsSmooth(benchmark::State& state) {
    run_rows(state, [](benchmark::State& st, const LinearGaussianStateSpace& model, std::span<const double> y) {
        for (auto _ : st) {
            auto result = model.smooth(y);
            if (!result) {
                skip_with(st, result.error());
                break;
            }
            benchmark::DoNotOptimize(result->smoothed_means.data());
        }
    });
}
BENCHMARK(BM_StructuralRowsSmooth)->Apply(rows_args);

// The rows of the 10 times after the series.
void BM_StructuralRowsForecast(benchmark::State& state) {
    const auto future = rows_views(static_cast<std::size_t>(state.range(1)), kRowsHorizon);
    run_rows(state, [&](benchmark::State& st, const LinearGaussianStateSpace& model, std::span<const double> y) {
        for (auto _ : st) {
            auto result = model.forecast_with_observation_rows(y, future);
            if (!result) {
                skip_with(st, result.error());
                break;
            }
            benchmark::DoNotOptimize(result->observation_variances.data());
        }
    });
}
BENCHMARK(BM_StructuralRowsForecast)->Apply(rows_args);

void BM_StructuralRowsFilterPass(benchmark::State& state) {
    run_rows(state, [](benchmark::State& st, const LinearGaussianStateSpace& model, std::span<const double> y) {
        PassWorkspace ws;
        SquareRootPass pass;
        (void)model.square_root_pass_into(y, PassMode::Filter, ws, pass);
        for (auto _ : st) {
            auto done = model.square_root_pass_into(y, PassMode::Filter, ws, pass);
            if (!done) {
                skip_with(st, done.error());
                break;
            }
            benchmark::DoNotOptimize(pass.log_likelihood);
            benchmark::ClobberMemory();
        }
    });
}
BENCHMARK(BM_StructuralRowsFilterPass)->Apply(rows_args);

void BM_StructuralRowsFfbs(benchmark::State& state) {
    run_rows(state, [](benchmark::State& st, const LinearGaussianStateSpace& model, std::span<const double> y) {
        PassWorkspace ws;
        SquareRootPass pass;
        std::vector<double> path;
        vornak::random::ChaCha8 gen(3);
        (void)model.sample_states_ffbs_into(y, gen, ws, pass, path);
        for (auto _ : st) {
            auto done = model.sample_states_ffbs_into(y, gen, ws, pass, path);
            if (!done) {
                skip_with(st, done.error());
                break;
            }
            benchmark::DoNotOptimize(path.data());
            benchmark::ClobberMemory();
        }
    });
}
BENCHMARK(BM_StructuralRowsFfbs)->Apply(rows_args);

// M as above; root = R/10.
LinearGaussianStateSpace decaying_model(int m, double root) {
    if (m == 0)
        return *LinearGaussianStateSpace::try_new(2, {1, 0, 0, root}, {1, 1}, {0.1, 0, 0, 0}, {0, 0}, {1, 0, 0, 1},
                                                  1.0);
    if (m == 1) {
        const double c = root * std::cos(0.7), s = root * std::sin(0.7);
        return *LinearGaussianStateSpace::try_new(3, {1, 0, 0, 0, c, -s, 0, s, c}, {1, 1, 0},
                                                  {0.1, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0},
                                                  {1, 0, 0, 0, 1, 0, 0, 0, 1}, 1.0);
    }
    if (m == 3)
        return *LinearGaussianStateSpace::try_new(2, {1, 0, 0, root}, {1, 0}, {0.1, 0, 0, 0}, {0, 0}, {1, 0, 0, 1},
                                                  1.0);
    if (m == 4) {
        // Twenty coordinates seen through ones: a level; noise-free roots R/10 + (0, 0.1,
        // 0.2, 0.3, 0.05, 0.25) and rotations of moduli 0.6, 1 and 1.3 times R/10; seven noisy
        // roots 0.3 to 0.9. With R = 0, the eight coordinates without the quiet ones.
        const std::size_t n = root == 0.0 ? 8 : 20;
        if (root == 0.0) {
            std::vector<double> t(n * n, 0.0), q(n * n, 0.0), p0(n * n, 0.0);
            for (std::size_t i = 0; i < n; ++i) {
                t[i * n + i] = i == 0 ? 1.0 : 0.2 + 0.1 * static_cast<double>(i);
                q[i * n + i] = i == 0 ? 0.1 : 0.2;
                p0[i * n + i] = 1.0;
            }
            return *LinearGaussianStateSpace::try_new(n, t, std::vector<double>(n, 1.0), q,
                                                      std::vector<double>(n, 0.0), p0, 1.0);
        }
        std::vector<double> t(n * n, 0.0), q(n * n, 0.0), p0(n * n, 0.0);
        const double quiet[] = {0.0, 0.1, 0.2, 0.3, 0.05, 0.25};
        for (std::size_t i = 0; i < n; ++i) p0[i * n + i] = 1.0;
        t[0] = 1.0;
        q[0] = 0.1;
        for (std::size_t k = 0; k < 6; ++k) t[(1 + k) * n + 1 + k] = root + quiet[k];
        const double moduli[] = {0.6, 1.0, 1.3}, angles[] = {0.4, 0.9, 1.3};
        for (std::size_t k = 0; k < 3; ++k) {
            const std::size_t i = 7 + 2 * k;
            const double c = moduli[k] * root * std::cos(angles[k]), s = moduli[k] * root * std::sin(angles[k]);
            t[i * n + i] = c;
            t[i * n + i + 1] = -s;
            t[(i + 1) * n + i] = s;
            t[(i + 1) * n + i + 1] = c;
        }
        for (std::size_t k = 0; k < 7; ++k) {
            const std::size_t i = 13 + k;
            t[i * n + i] = 0.3 + 0.1 * static_cast<double>(k);
            q[i * n + i] = 0.2;
        }
        return *LinearGaussianStateSpace::try_new(n, t, std::vector<double>(n, 1.0), q, std::vector<double>(n, 0.0),
                                                  p0, 1.0);
    }
    const std::size_t n = 6;
    const double roots[n] = {1, root, 0.9, 0.8, 0.7, 0.6}, noise[n] = {0.1, 0, 0.2, 0.2, 0.2, 0.2};
    std::vector<double> t(n * n, 0.0), q(n * n, 0.0), p0(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        t[i * n + i] = roots[i];
        q[i * n + i] = noise[i];
        p0[i * n + i] = 1.0;
    }
    return *LinearGaussianStateSpace::try_new(n, t, std::vector<double>(n, 1.0), q, std::vector<double>(n, 0.0), p0,
                                              1.0);
}

void decaying_args(benchmark::internal::Benchmark* b) {
    const struct {
        int m;
        std::vector<int> lengths;
    } shapes[] = {{0, {6'400, 100'000}}, {1, {1'600, 100'000}}, {2, {100'000}}, {3, {6'400}}, {4, {6'400}}};
    for (const auto& shape : shapes)
        for (const int steps : shape.lengths)
            for (int r : {0, shape.m == 1 ? 2 : 5}) b->Args({shape.m, r, steps});
    b->Unit(benchmark::kMicrosecond);
}

template <class Call>
void run_decaying(benchmark::State& state, Call call) {
    const int m = static_cast<int>(state.range(0));
    const auto model = decaying_model(m, static_cast<double>(state.range(1)) / 10.0);
    const auto y = gaussian(static_cast<std::size_t>(state.range(2)), 19);
    for (auto _ : state) {
        benchmark::DoNotOptimize(call(model, y));
        benchmark::ClobberMemory();
    }
}

void BM_DecayingModesFilter(benchmark::State& state) {
    run_decaying(state, [](const auto& model, const auto& y) { return model.filter(y).has_value(); });
}
BENCHMARK(BM_DecayingModesFilter)->Apply(decaying_args);

void BM_DecayingModesSmooth(benchmark::State& state) {
    run_decaying(state, [](const auto& model, const auto& y) { return model.smooth(y).has_value(); });
}
BENCHMARK(BM_DecayingModesSmooth)->Apply(decaying_args);

void BM_DecayingModesForecast(benchmark::State& state) {
    run_decaying(state, [](const auto& model, const auto& y) { return model.forecast(y, 10).has_value(); });
}
BENCHMARK(BM_DecayingModesForecast)->Apply(decaying_args);

void BM_DecayingModesDraws(benchmark::State& state) {
    PassWorkspace ws;
    SquareRootPass pass;
    std::vector<double> path;
    vornak::random::ChaCha8 gen(3);
    run_decaying(state, [&](const auto& model, const auto& y) {
        return model.sample_states_ffbs_into(y, gen, ws, pass, path).has_value();
    });
}
BENCHMARK(BM_DecayingModesDraws)->Apply(decaying_args);

// A level beside a chain without noise whose coordinates feed the next 2^80-fold, started
// 2^-295 below the noise: out of sight at the first value, it leaves the factor, and its
// transient brings it back into view two values later, so the pass runs again from the
// start without carrying. C = 1 carries (and goes back), C = 0 runs the plain pass alone.
void BM_CarriedBlockGoesBack(benchmark::State& state) {
    const double feed = 0x1p80, start = 0x1p-590;
    const auto model = *LinearGaussianStateSpace::try_new(
        4, {1, 0, 0, 0, 0, 0.5, feed, 0, 0, 0, 0.5, feed, 0, 0, 0, 0.5}, {1, 1, 0, 0},
        {0.1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0},
        {1, 0, 0, 0, 0, start, 0, 0, 0, 0, start, 0, 0, 0, 0, start}, 1.0);
    const auto y = gaussian(static_cast<std::size_t>(state.range(1)), 19);
    vornak::state_space::detail::set_block_carrying(state.range(0) != 0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(state.range(2) == 0 ? model.filter(y).has_value() : model.smooth(y).has_value());
        benchmark::ClobberMemory();
    }
    vornak::state_space::detail::set_block_carrying(true);
}
BENCHMARK(BM_CarriedBlockGoesBack)
    ->ArgsProduct({{1, 0}, {6'400, 100'000}, {0, 1}})
    ->ArgNames({"carry", "N", "smooth"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
