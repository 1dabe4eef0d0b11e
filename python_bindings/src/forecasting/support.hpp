// What every forecasting class shares at the Python boundary: numeric arguments as
// float64 arrays of a fixed rank, posterior draws and forecast paths as NumPy arrays
// whose leading axes are (chain, draw), core errors as the module's exceptions,
// quantile and interval requests, the summary, diagnostics and ArviZ export of the
// conjugate fits, and the InverseGammaPrior class.
//
// The core errors and the exception each operation raises:
// - bayesian_forecast_error -> InferenceError: every BayesianForecastError (local level,
//   trend, seasonal, autoregression, hierarchical mean, hurdle, dynamic GLM, quantile
//   requests, InverseGammaPrior).
// - inference_error -> InferenceError: a StateSpaceError of the coefficient prior,
//   regression fits and forecasts, the local-level, trend and seasonal fits and the
//   seasonal constructor, and of structural fits, prior predictions, forecasts,
//   historical components and the structural fit's JSON; any other error with a display
//   text (the runoff model's).
// - state_space_error -> StateSpaceError: the state-space classes and their results;
//   structural components, variance parameters and structural models built, written or
//   read.
// - fourier_design raises ValueError with the display text instead.
//
// Conventions of the forecasting classes: created with define_class; immutable once
// built, no instance dict, nothing cached (every getter builds a new object); the lock
// is held while arguments are converted and checked (in signature order, before any
// value check) and released only around the core call, whose error is mapped after the
// lock is retaken.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "data_input.hpp"
#include "errors.hpp"
#include "forecast/common.hpp"
#include "sampler/diagnostics.hpp"
#include "sampling/generic_results.hpp"
#include "state_space/error.hpp"
#include "toolkit.hpp"

namespace vornak::bindings::forecast_support {

namespace py = pybind11;

// ------------------------------------------------------------------ errors

// Each returns the exception to throw, carrying the core's display text unchanged.
py::error_already_set bayesian_forecast_error(const BayesianForecastError& error);
py::error_already_set state_space_error(const state_space::StateSpaceError& error);
// For a StateSpaceError, or any core error with a display text.
template <class Error>
    requires requires(const Error& e) {
        { e.display() } -> std::convertible_to<std::string>;
    }
py::error_already_set inference_error(const Error& error) {
    return errors::InferenceError::new_err(error.display());
}

// ------------------------------------------------------------------ the lock

// What `call` returns, computed with the interpreter lock released; Ctrl-C stops it
// and raises KeyboardInterrupt (run_interruptible). The call may not touch Python
// objects; its core error is mapped by the caller once the lock is back.
template <class Call>
auto released(Call&& call) -> std::invoke_result_t<Call&> {
    return run_interruptible(call);
}

// Runs a core call that returns std::expected<T, BayesianForecastError> with the
// interpreter lock released, and returns its T once the lock is retaken; its error is
// thrown as InferenceError (bayesian_forecast_error).
template <class Call>
auto unlocked(Call&& call) {
    auto result = released(call);
    if (!result) throw bayesian_forecast_error(result.error());
    return std::move(*result);
}

// ------------------------------------------------------------------ arguments

// A converted argument: values in C order and exactly the rank's number of axes.
using RealArray = data_input::RealNumbers;

// `value` through data_input::real_numbers under `name` (its refusals and NumPy's own
// errors pass unchanged) with exactly `rank` (1, 2 or 3) axes. A lone empty axis ([],
// (), an empty 1-D array) stands for every rank, all its axes 0. Any other rank:
// ValueError "{name} must be {one,two,three}-dimensional; got {} dimension(s)".
RealArray real_array(py::handle value, std::string_view name, std::size_t rank);
std::vector<double> real_vector(py::handle value, std::string_view name);
// Shape (r, c) gives r rows of c values; (3, 0) gives three empty rows.
std::vector<std::vector<double>> real_matrix(py::handle value, std::string_view name);
std::vector<std::vector<std::vector<double>>> real_cube(py::handle value, std::string_view name);
// The rows of a converted matrix as views of its buffer, for the core's RowSpans.
std::vector<std::span<const double>> row_spans(const RealArray& matrix);

// A prior argument: the shape and scale of an InverseGammaPrior, else TypeError
// "argument '{name}': '{type}' object cannot be converted to 'InverseGammaPrior'".
bayesian_forecast::InverseGammaParameters inverse_gamma_parameters(py::handle value, const char* name);
// The other way, for a model's prior getters: a new InverseGammaPrior object of the
// (shape, scale) the model kept from one.
py::object inverse_gamma_prior(const bayesian_forecast::InverseGammaParameters& prior);

// ------------------------------------------------------------------ draw and path arrays

namespace detail {

// InferenceError for input the core never produces; nothing past an end is read.
[[noreturn]] void unequal_chain(std::size_t chain, std::size_t draws, std::size_t expected);
[[noreturn]] void unequal_path(std::size_t chain, std::size_t draw, std::size_t steps, std::size_t expected);
[[noreturn]] void unequal_width(std::size_t chain, std::size_t draw, std::size_t width, std::size_t expected);

// Draws per chain, the same in every chain; 0 without chains.
template <class Draw>
std::size_t common_draws(const std::vector<std::vector<Draw>>& chains) {
    const std::size_t draws = chains.empty() ? 0 : chains.front().size();
    for (std::size_t c = 1; c < chains.size(); ++c)
        if (chains[c].size() != draws) unequal_chain(c, chains[c].size(), draws);
    return draws;
}

// An uninitialised buffer: every result array is written in full exactly once.
inline std::unique_ptr<double[]> buffer(std::size_t count) { return std::unique_ptr<double[]>(new double[count]); }

py::array_t<double> adopt(std::unique_ptr<double[]> values, std::initializer_list<std::size_t> shape);

}  // namespace detail

// (chains, draws): element [c, d] = value(draw d of chain c), e.g. a variance, or the
// square root of one for an `_sd` key.
template <class Draw, class Value>
    requires std::invocable<Value&, const Draw&>
py::array_t<double> draw_array(const std::vector<std::vector<Draw>>& chains, Value value) {
    const std::size_t draws = detail::common_draws(chains);
    auto out = detail::buffer(chains.size() * draws);
    double* at = out.get();
    for (const auto& chain : chains)
        for (const Draw& d : chain) *at++ = static_cast<double>(std::invoke(value, d));
    return detail::adopt(std::move(out), {chains.size(), draws});
}

// (chains, draws, k): row [c, d, :] = the k values row(draw d of chain c) holds
// (a contiguous range, e.g. the draw's coefficient vector).
template <class Draw, class Row>
    requires std::invocable<Row&, const Draw&>
py::array_t<double> draw_vector_array(const std::vector<std::vector<Draw>>& chains, std::size_t k, Row row) {
    const std::size_t draws = detail::common_draws(chains);
    for (std::size_t c = 0; c < chains.size(); ++c)
        for (std::size_t d = 0; d < draws; ++d) {
            const std::size_t width = std::size(std::invoke(row, chains[c][d]));
            if (width != k) detail::unequal_width(c, d, width, k);
        }
    auto out = detail::buffer(chains.size() * draws * k);
    double* at = out.get();
    for (const auto& chain : chains)
        for (const Draw& d : chain) {
            const std::span<const double> values(std::invoke(row, d));
            if (k != 0) std::memcpy(at, values.data(), k * sizeof(double));
            at += k;
        }
    return detail::adopt(std::move(out), {chains.size(), draws, k});
}

// (chains, draws, steps) from a path family, one block copy per path.
py::array_t<double> path_array(const forecast_common::PathFamily& paths);
// InferenceError unless `values` holds exactly the product of `shape` values, checked
// without overflow: what reads a flat buffer by that shape checks it first.
void check_flat_shape(std::span<const double> values, const std::vector<std::size_t>& shape);
// The same from one flat buffer laid out in C order over `shape` (chain, draw, step,
// and any further axes, e.g. [chain][draw][group][step]), in one block copy.
py::array_t<double> path_array(std::span<const double> values, const std::vector<std::size_t>& shape);

// What a forecast reports of its size: chains, draws of the first chain and steps of
// its first path, each 0 where there is none.
struct PathShape {
    std::uint64_t chains = 0;
    std::uint64_t draws = 0;
    std::uint64_t steps = 0;
};
PathShape path_shape(const forecast_common::PathFamily& paths);

// A vector the core made, as a 1-D array that takes it over without a copy.
py::array_t<double> vector_array(std::vector<double>&& values);
// Per-step means (forecast_common::path_means and the forecasts' own means) as a 1-D
// array; an error becomes InferenceError.
py::array_t<double> mean_array(std::expected<std::vector<double>, BayesianForecastError>&& means);

// ------------------------------------------------------------------ quantile requests
// A quantile operation is a callable over one path family of a forecast, taking the
// probabilities (std::span<const double>) and returning
// std::expected<std::vector<ForecastQuantile>, BayesianForecastError>, e.g.
// [&](auto p) { return forecast.observation_quantiles(p); } or
// [&](auto p) { return forecast_common::path_quantiles(family, p); }.

// ValueError "probability must be finite and between zero and one" outside [0, 1].
void check_probability(double probability);
// ValueError "level must be finite and strictly between 0 and 1" outside (0, 1).
void check_level(double level);

namespace detail {

// The value vectors of the answer, or InferenceError for the core's error or, when the
// answer does not hold `expected` quantiles, "core returned the wrong number of quantiles".
std::vector<std::vector<double>> quantile_answer(
    std::expected<std::vector<ForecastQuantile>, BayesianForecastError>&& answer, std::size_t expected);

}  // namespace detail

// The pair as a tuple of two 1-D arrays, each taking over its vector.
py::tuple interval_arrays(std::vector<double>&& lower, std::vector<double>&& upper);

// N probabilities, every one checked before the operation is asked; their value
// vectors in request order.
template <std::size_t N, class Quantiles>
std::array<std::vector<double>, N> quantile_values(const std::array<double, N>& probabilities, Quantiles&& quantiles) {
    for (const double p : probabilities) check_probability(p);
    auto values = detail::quantile_answer(std::invoke(quantiles, std::span<const double>(probabilities)), N);
    std::array<std::vector<double>, N> out;
    for (std::size_t i = 0; i < N; ++i) out[i] = std::move(values[i]);
    return out;
}

// The p-quantile of each step as a 1-D array.
template <class Quantiles>
py::array_t<double> quantile_array(double probability, Quantiles&& quantiles) {
    auto [values] = quantile_values<1>({probability}, std::forward<Quantiles>(quantiles));
    return vector_array(std::move(values));
}

// The central interval holding `level` of the draws: (lower, upper) at the
// probabilities (1 - level) * 0.5 and (1 + level) * 0.5, computed in that form.
template <class Quantiles>
py::tuple quantile_interval(double level, Quantiles&& quantiles) {
    check_level(level);
    auto [lower, upper] = quantile_values<2>({(1.0 - level) * 0.5, (1.0 + level) * 0.5}, std::forward<Quantiles>(quantiles));
    return interval_arrays(std::move(lower), std::move(upper));
}

// ------------------------------------------------------------------ fits

// Chains, and draws of the first chain (0 without chains).
struct FitShape {
    std::uint64_t chains = 0;
    std::uint64_t draws = 0;
};

// What a conjugate forecasting fit offers the shared summary, diagnostics and ArviZ
// export and the batch runner, in this order. Implementations are immutable.
class ForecastFit {
public:
    virtual ~ForecastFit() = default;
    // Fixed text naming the sampler.
    virtual std::string_view sampler() const = 0;
    // Fixed text saying which quantities the posterior retains.
    virtual std::string_view coverage() const = 0;
    // A fresh diagnostics report of the retained draws; never fails.
    virtual DiagnosticsReport report() const = 0;
    virtual FitShape shape() const = 0;
    // A new dict from parameter name to a (chain, draw[, k]) float64 array.
    virtual py::dict posterior() const = 0;
    // The line the summary table shows in place of acceptance and divergences.
    virtual std::string summary_line() const;
};

// The diagnostics table with the fit's summary line.
std::string fit_summary(const ForecastFit& fit);
// One dict per parameter of the report (forecast_diagnostics::diagnostics_list).
py::list fit_diagnostics(const ForecastFit& fit);
// forecast_diagnostics::sampler_stats of the fit's sampler, shape and coverage.
py::dict fit_sampler_stats(const ForecastFit& fit);
// ArviZ's from_dict of {"posterior": the posterior, "observed_data": {"y": a copy of
// the observations, NaN kept}}; arviz is imported first, and its import error, a
// version it cannot read and from_dict's own errors propagate.
py::object fit_to_arviz(const ForecastFit& fit, std::span<const double> observations);
// The same with the observations already an array of any shape (a panel's (group, time)).
py::object fit_to_arviz(const ForecastFit& fit, py::array_t<double> observations);

// ------------------------------------------------------------------ module

// The Python class InverseGammaPrior: a variance prior checked when it is made.
struct PyInverseGammaPrior {
    bayesian_forecast::InverseGammaPrior prior;
};

// The function _empirical_quantiles, then the class InverseGammaPrior.
void register_module(py::module_& m);

}  // namespace vornak::bindings::forecast_support
