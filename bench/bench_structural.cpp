// Cost of the structural Gibbs fit. The model is a trend (level and slope) + seasonal
// (period 12, 3 harmonics) + AR(2), D = 10, on n = 500 observations:
// - BM_FfbsCall: one bare sample_states_ffbs_into with kept buffers;
// - BM_StructuralSweep/0 (Gaussian) and /1 (Student-t, ν = 5): one whole Gibbs sweep
//   (FFBS, variance draws and, for Student-t, the weights). Goal: the Gaussian sweep at
//   most 1.25× the FFBS call.
// - BM_StructuralChains/1 and /8: a fit of 8 chains × 40 sweeps on task_arena(1) and
//   task_arena(8), whose posteriors must be identical. Goal: 8 threads at least 6× faster.
// - BM_PeerSweep: the sweep of the peer comparison (local linear trend + trigonometric
//   seasonal of period 12 with 5 harmonics, D = 12) on bench/data/structural_series.csv;
//   bench_structural_peer.py sets it beside statsmodels' simulation smoother.
//   BM_PeerFfbs is the bare sample_states_ffbs_into of that model and series, the share
//   of the sweep spent in the state-space engine.
// - BM_StructuralRowsSweep/E/N and BM_StructuralRowsFfbs/E/N: a level + AR(2) without
//   innovation (φ = 1.45, −0.475) + 16 static regressors near 100, every initial
//   variance 10^E (E = 4), on N = 400 observations simulated once from that model (the
//   series bench_state_space's BM_StructuralRows* cases use): one Gibbs sweep, the
//   per-draw cost of such a fit, beside its bare FFBS call. Goal: the sweep at most
//   1.25× the FFBS call.
// Each sweep case reports ns per sweep and per time step. The bare FFBS cases make one
// untimed call first, so that each timed call is one a sweep makes after its first.
//
// Forecasts and artifacts of the same model:
// - BM_StructuralForecast/1 and /8: 8 chains × 1,000 draws × 24 steps on task_arena(1)
//   and (8), whose paths must be identical. Goal: 8 threads at least 6× faster.
// - BM_PosteriorWrite / BM_PosteriorRead: the JSON document of a posterior of about
//   1,000,000 numbers, beside BM_RawWrite / BM_RawRead, the same numbers as one bare
//   array. Goal: numbers per second within 1.5× of the raw case.
#include <benchmark/benchmark.h>

#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "forecast/common.hpp"
#include "base/json.hpp"
#include "structural/fit.hpp"
#include "structural/forecast.hpp"
#include "structural_rows.hpp"

namespace {

using namespace vornak;
using namespace vornak::structural;

constexpr std::size_t kSteps = 500;

StructuralConfig bench_config(std::optional<double> student_df) {
    const auto ig = VarianceParameter::inverse_gamma;
    return {{Component::trend("trend", ig(2.0, 0.1), ig(2.0, 0.01), {0.0, 0.0}, {10.0, 0.0, 0.0, 1.0}, 1.0).value(),
             Component::seasonal("season", 12.0, 3, ig(2.0, 0.01), 4.0).value(),
             Component::ar("ar", {0.6, -0.2}, ig(2.0, 0.1), {0.0, 0.0}, {1.0, 0.0, 0.0, 1.0}).value()},
            ig(2.0, 0.5),
            student_df};
}

std::vector<double> bench_series() {
    random::ChaCha8 g(2026);
    std::vector<double> y(kSteps);
    double level = 0.0;
    for (std::size_t t = 0; t < kSteps; ++t) {
        level += 0.05 + 0.3 * random::standard_normal(g);
        y[t] = level + 2.0 * std::sin(0.5235987755982988 * static_cast<double>(t)) + random::standard_normal(g);
    }
    return y;
}

StructuralFitOptions bench_options(std::uint64_t chains, std::uint64_t warmup, std::uint64_t draws) {
    StructuralFitOptions o;
    o.chains = chains;
    o.warmup = warmup;
    o.draws = draws;
    o.thin = 1;
    o.seed = 17;
    return o;
}

// Nanoseconds per time step: the inverted rate of steps × 1e-9 per second.
void per_step_counters(benchmark::State& state, std::size_t steps) {
    state.counters["ns_per_step"] =
        benchmark::Counter(static_cast<double>(steps) * 1e-9,
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_FfbsCall(benchmark::State& state) {
    const auto y = bench_series();
    const auto plan = plan_fit(y, std::nullopt, bench_config({}), bench_options(1, 0, 1)).value();
    const auto model = plan.model;
    random::ChaCha8 gen(3);
    state_space::PassWorkspace ws;
    state_space::SquareRootPass pass;
    std::vector<double> path;
    (void)model.sample_states_ffbs_into(y, gen, ws, pass, path);
    for (auto _ : state) {
        if (!model.sample_states_ffbs_into(y, gen, ws, pass, path)) state.SkipWithError("FFBS failed");
        benchmark::DoNotOptimize(path.data());
    }
    per_step_counters(state, kSteps);
}
BENCHMARK(BM_FfbsCall);

// Sweeps of one chain long past its warmup's end, so no draw is kept.
void run_sweeps(benchmark::State& state, const std::vector<double>& y, const StructuralConfig& config) {
    const auto plan = plan_fit(y, std::nullopt, config, bench_options(1, 1'000'000'000, 1)).value();
    random::ChaCha8 start(1), gen(2);
    ChainState chain(plan, start);
    for (int i = 0; i < 20; ++i) (void)chain.sweep(gen);  // settle the variances
    for (auto _ : state) {
        auto draw = chain.sweep(gen);
        if (!draw) state.SkipWithError(draw.error().display().c_str());
        benchmark::DoNotOptimize(draw);
    }
    per_step_counters(state, y.size());
}

void BM_StructuralSweep(benchmark::State& state) {
    const auto y = bench_series();
    run_sweeps(state, y, bench_config(state.range(0) == 0 ? std::nullopt : std::optional<double>(5.0)));
}
BENCHMARK(BM_StructuralSweep)->Arg(0)->Arg(1);

void BM_StructuralChains(benchmark::State& state) {
    const auto y = bench_series();
    const auto config = bench_config({});
    const auto options = bench_options(8, 20, 20);
    static const StructuralPosterior reference = fit(y, std::nullopt, config, options).value();
    tbb::task_arena arena(static_cast<int>(state.range(0)));
    std::optional<StructuralPosterior> posterior;
    for (auto _ : state) {
        posterior.reset();
        arena.execute([&] { posterior.emplace(fit(y, std::nullopt, config, options).value()); });
    }
    if (*posterior != reference) state.SkipWithError("posteriors differ across thread counts");
    state.counters["sweeps"] = 8.0 * 40.0;
}
BENCHMARK(BM_StructuralChains)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

std::vector<double> peer_series() {
    std::ifstream in(std::string(VORNAK_BENCH_DIR) + "/data/structural_series.csv");
    std::string line;
    std::getline(in, line);
    std::vector<double> y;
    while (std::getline(in, line)) y.push_back(std::stod(line));
    return y;
}

// The peer comparison's model on its series.
StructuralConfig peer_config(const std::vector<double>& y) {
    const auto ig = VarianceParameter::inverse_gamma;
    return {{Component::trend("trend", ig(2.0, 0.1), ig(2.0, 0.001), {y[0], 0.0}, {100.0, 0.0, 0.0, 1.0}, 1.0).value(),
             Component::seasonal("season", 12.0, 5, ig(2.0, 0.01), 10.0).value()},
            ig(2.0, 0.5),
            {}};
}

void BM_PeerSweep(benchmark::State& state) {
    const auto y = peer_series();
    if (y.empty()) {
        state.SkipWithError("bench/data/structural_series.csv is missing");
        return;
    }
    run_sweeps(state, y, peer_config(y));
}
BENCHMARK(BM_PeerSweep);

void BM_PeerFfbs(benchmark::State& state) {
    const auto y = peer_series();
    if (y.empty()) {
        state.SkipWithError("bench/data/structural_series.csv is missing");
        return;
    }
    const auto plan = plan_fit(y, std::nullopt, peer_config(y), bench_options(1, 0, 1)).value();
    random::ChaCha8 gen(3);
    state_space::PassWorkspace ws;
    state_space::SquareRootPass pass;
    std::vector<double> path;
    (void)plan.model.sample_states_ffbs_into(y, gen, ws, pass, path);
    for (auto _ : state) {
        if (!plan.model.sample_states_ffbs_into(y, gen, ws, pass, path)) state.SkipWithError("FFBS failed");
        benchmark::DoNotOptimize(path.data());
    }
    per_step_counters(state, y.size());
}
BENCHMARK(BM_PeerFfbs);

using bench_models::kRowsRegressors;

// The first `steps` values of the per-time-rows series, with their design rows.
struct RowsSeries {
    std::vector<std::vector<double>> design;
    std::vector<double> y;
};

RowsSeries rows_series(std::size_t steps) {
    const auto& simulation = bench_models::rows_simulation();
    RowsSeries s;
    s.y.assign(simulation.y.begin(), simulation.y.begin() + static_cast<std::ptrdiff_t>(steps));
    for (std::size_t t = 0; t < steps; ++t) {
        const double* x = simulation.regressors.data() + t * kRowsRegressors;
        s.design.emplace_back(x, x + kRowsRegressors);
    }
    return s;
}

// Every initial variance `p0`; the level's and the noise's variances are drawn, the AR's
// innovation and the coefficients' are fixed at zero.
StructuralConfig rows_config(double p0) {
    const auto ig = VarianceParameter::inverse_gamma;
    const auto none = VarianceParameter::fixed(0.0);
    std::vector<double> coefficient_covariance(kRowsRegressors * kRowsRegressors, 0.0);
    for (std::size_t i = 0; i < kRowsRegressors; ++i) coefficient_covariance[i * kRowsRegressors + i] = p0;
    return {{Component::level("level", ig(2.0, 0.1), 0.0, p0),
             Component::ar("ar", {1.45, -0.475}, none, {0.0, 0.0}, {p0, 0.0, 0.0, p0}).value(),
             Component::regression_component("x", std::vector<double>(kRowsRegressors, 0.0), coefficient_covariance,
                                             std::vector<VarianceParameter>(kRowsRegressors, none))},
            ig(2.0, 1.0),
            {}};
}

// Arguments: the exponent E of every initial variance 10^E, then N.
void BM_StructuralRowsSweep(benchmark::State& state) {
    const auto s = rows_series(static_cast<std::size_t>(state.range(1)));
    const auto config = rows_config(std::pow(10.0, static_cast<double>(state.range(0))));
    const auto plan = plan_fit(s.y, Design(s.design), config, bench_options(1, 1'000'000'000, 1));
    if (!plan) {
        state.SkipWithError(plan.error().display().c_str());
        return;
    }
    random::ChaCha8 start(1), gen(2);
    ChainState chain(*plan, start);
    for (int i = 0; i < 20; ++i) (void)chain.sweep(gen);  // settle the variances
    for (auto _ : state) {
        auto draw = chain.sweep(gen);
        if (!draw) {
            state.SkipWithError(draw.error().display().c_str());
            break;
        }
        benchmark::DoNotOptimize(draw);
    }
    per_step_counters(state, s.y.size());
}
BENCHMARK(BM_StructuralRowsSweep)->Args({4, 400});

void BM_StructuralRowsFfbs(benchmark::State& state) {
    const auto s = rows_series(static_cast<std::size_t>(state.range(1)));
    const auto config = rows_config(std::pow(10.0, static_cast<double>(state.range(0))));
    const auto plan = plan_fit(s.y, Design(s.design), config, bench_options(1, 0, 1));
    if (!plan) {
        state.SkipWithError(plan.error().display().c_str());
        return;
    }
    random::ChaCha8 gen(3);
    state_space::PassWorkspace ws;
    state_space::SquareRootPass pass;
    std::vector<double> path;
    (void)plan->model.sample_states_ffbs_into(s.y, gen, ws, pass, path);
    for (auto _ : state) {
        auto done = plan->model.sample_states_ffbs_into(s.y, gen, ws, pass, path);
        if (!done) {
            state.SkipWithError(done.error().display().c_str());
            break;
        }
        benchmark::DoNotOptimize(path.data());
    }
    per_step_counters(state, s.y.size());
}
BENCHMARK(BM_StructuralRowsFfbs)->Args({4, 400});

// A posterior of `draws` draws per chain: the draws of a short fit, repeated.
StructuralPosterior repeated_posterior(std::uint64_t chains, std::size_t draws) {
    auto p = fit(bench_series(), std::nullopt, bench_config({}), bench_options(chains, 50, 50)).value();
    for (auto& chain : p.chains) {
        chain.reserve(draws);
        for (std::size_t d = chain.size(); d < draws; ++d) chain.push_back(chain[d % 50]);
    }
    return p;
}

void BM_StructuralForecast(benchmark::State& state) {
    static const StructuralPosterior posterior = repeated_posterior(8, 1000);
    static const StructuralPaths reference = posterior.forecast(24, std::nullopt, 5).value();
    tbb::task_arena arena(static_cast<int>(state.range(0)));
    std::optional<StructuralPaths> paths;
    for (auto _ : state) {
        paths.reset();
        arena.execute([&] { paths.emplace(posterior.forecast(24, std::nullopt, 5).value()); });
    }
    if (*paths != reference) state.SkipWithError("paths differ across thread counts");
}
BENCHMARK(BM_StructuralForecast)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// About a million numbers: 4 chains × 11,845 draws × 21 values, and 500 rows of 10.
const StructuralPosterior& artifact_posterior() {
    static const StructuralPosterior p = repeated_posterior(4, 11'845);
    return p;
}

std::vector<double> artifact_numbers() {
    const auto& p = artifact_posterior();
    std::vector<double> out;
    for (const auto& chain : p.chains)
        for (const auto& d : chain) {
            out.insert(out.end(), d.variances.begin(), d.variances.end());
            out.push_back(d.observation_variance);
            out.insert(out.end(), d.terminal_state.begin(), d.terminal_state.end());
        }
    for (const auto& row : p.training_rows) out.insert(out.end(), row.begin(), row.end());
    return out;
}

void BM_PosteriorWrite(benchmark::State& state) {
    const auto& p = artifact_posterior();
    const auto count = static_cast<std::int64_t>(artifact_numbers().size());
    for (auto _ : state) benchmark::DoNotOptimize(p.to_json().value());
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_PosteriorWrite)->Unit(benchmark::kMillisecond);

void BM_PosteriorRead(benchmark::State& state) {
    const std::string text = artifact_posterior().to_json().value();
    const auto count = static_cast<std::int64_t>(artifact_numbers().size());
    for (auto _ : state) benchmark::DoNotOptimize(StructuralPosterior::from_json(text).value());
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_PosteriorRead)->Unit(benchmark::kMillisecond);

void BM_RawWrite(benchmark::State& state) {
    const auto values = artifact_numbers();
    for (auto _ : state) {
        json::Writer w(values.size() * 25);
        w.write_numbers(values);
        benchmark::DoNotOptimize(std::move(w).finish());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
}
BENCHMARK(BM_RawWrite)->Unit(benchmark::kMillisecond);

void BM_RawRead(benchmark::State& state) {
    const auto values = artifact_numbers();
    json::Writer w(values.size() * 25);
    w.write_numbers(values);
    const std::string text = *std::move(w).finish();
    std::vector<double> out;
    for (auto _ : state) {
        out = {};
        json::Reader r(text);
        benchmark::DoNotOptimize(r.read_f64_array(out));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
}
BENCHMARK(BM_RawRead)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
