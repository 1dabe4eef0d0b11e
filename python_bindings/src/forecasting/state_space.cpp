// LinearGaussianStateSpace and its three result classes.
#include "forecasting/state_space.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "forecasting/support.hpp"
#include "module.hpp"
#include "state_space/error.hpp"
#include "state_space/model.hpp"
#include "toolkit.hpp"

namespace vornak::bindings::forecasting::state_space {

namespace core = ::vornak::state_space;
namespace fs = forecast_support;
using Kind = core::StateSpaceError::Kind;

namespace {

// Each wraps one engine value, never changed after it is made.
struct PyLinearGaussianStateSpace {
    // The engine model this Python object holds; every method reads it and none of them changes
    // it.
    core::LinearGaussianStateSpace model;
};
struct PyKalmanFilterResult {
    core::KalmanFilterResult result;
};
struct PyKalmanSmootherResult {
    core::KalmanSmootherResult result;
};
struct PyForecastResult {
    core::ForecastResult result;
};

// Unwraps an engine result. On failure it raises the engine's error through fs::state_space_error,
// so Python sees the engine's kind and message. On success it moves the value out, so no second
// copy of a large result is made.
template <class T>
T made(core::Expected<T>&& value) {
    if (!value) throw fs::state_space_error(value.error());
    return std::move(*value);
}

// Refusals that this layer finds itself are given the same InvalidDimension kind as engine errors.
// This lets Python callers catch one exception type whichever side rejected the input.
[[noreturn]] void invalid_dimension(std::string message) {
    throw fs::state_space_error(core::StateSpaceError{Kind::InvalidDimension, std::move(message)});
}

// A matrix argument with as many entries per row as it has rows, row-major.
struct SquareMatrix {
    // The row count, taken from shape[0]. It is only set after square_matrix has checked that
    // shape[0] equals shape[1].
    std::uint64_t n = 0;
    std::vector<double> values;
};

// Reads a two-dimensional real array and refuses any shape that is not square. For example, a 2×3
// array passed as transition raises "transition must be a square matrix". The argument name is
// used both for the array read and for the message.
SquareMatrix square_matrix(py::handle value, const char* name) {
    fs::RealArray matrix = fs::real_array(value, name, 2);
    if (matrix.shape[0] != matrix.shape[1]) invalid_dimension(fmt::format("{} must be a square matrix", name));
    return {matrix.shape[0], std::move(matrix.values)};
}

// A fresh (…, n[, n]) array copied from the engine's flat storage.
py::array_t<double> copied(const std::vector<double>& values, const std::vector<std::size_t>& shape) {
    // Each call builds a new array. Python code that changes a returned array therefore leaves the
    // stored result as it was.
    return fs::path_array(values, shape);
}

// ------------------------------------------------------------------ the model

PyLinearGaussianStateSpace make_model(py::handle transition_arg, py::handle observation_arg,
                                      py::handle process_covariance_arg, py::handle observation_variance_arg,
                                      py::handle initial_mean_arg, py::handle initial_covariance_arg) {
    // Arguments are read in this order, so when several are bad, the first one read here is the
    // one reported.
    const double observation_variance = args::f64(observation_variance_arg, "observation_variance");
    SquareMatrix transition = square_matrix(transition_arg, "transition");
    SquareMatrix process = square_matrix(process_covariance_arg, "process_covariance");
    SquareMatrix initial = square_matrix(initial_covariance_arg, "initial_covariance");
    // All three square matrices must share the transition's size. For example, a 2×2 transition
    // with a 3×3 process_covariance is refused here, before the engine is called. The lengths of
    // observation and initial_mean are not compared in this function.
    if (process.n != transition.n || initial.n != transition.n)
        invalid_dimension("covariance matrices must match the transition matrix");
    // These two vectors are passed to try_new unchecked; any error try_new reports is raised by
    // made.
    std::vector<double> observation = fs::real_vector(observation_arg, "observation");
    std::vector<double> initial_mean = fs::real_vector(initial_mean_arg, "initial_mean");
    return {made(core::LinearGaussianStateSpace::try_new(transition.n, std::move(transition.values),
                                                         std::move(observation), std::move(process.values),
                                                         std::move(initial_mean), std::move(initial.values),
                                                         observation_variance))};
}

// Converts the four scalars and builds the engine's local-level model. The Python defaults,
// initial_mean=0.0 and initial_variance=1.0, come from the binding below.
PyLinearGaussianStateSpace local_level(py::handle process_variance, py::handle observation_variance,
                                       py::handle initial_mean, py::handle initial_variance) {
    const double q = args::f64(process_variance, "process_variance");
    const double h = args::f64(observation_variance, "observation_variance");
    const double m0 = args::f64(initial_mean, "initial_mean");
    const double p0 = args::f64(initial_variance, "initial_variance");
    return {made(core::LinearGaussianStateSpace::local_level(q, h, m0, p0))};
}

// Seven scalars, converted in order, go straight to the engine constructor. Each one that is not
// given takes the default declared in add_model: 0.0 for the initial level and trend, 1.0 for
// their variances.
PyLinearGaussianStateSpace local_linear_trend(py::handle level_variance, py::handle trend_variance,
                                              py::handle observation_variance, py::handle initial_level,
                                              py::handle initial_trend, py::handle initial_level_variance,
                                              py::handle initial_trend_variance) {
    const double level_q = args::f64(level_variance, "level_variance");
    const double trend_q = args::f64(trend_variance, "trend_variance");
    const double h = args::f64(observation_variance, "observation_variance");
    const double level0 = args::f64(initial_level, "initial_level");
    const double trend0 = args::f64(initial_trend, "initial_trend");
    const double level_p0 = args::f64(initial_level_variance, "initial_level_variance");
    const double trend_p0 = args::f64(initial_trend_variance, "initial_trend_variance");
    return {made(core::LinearGaussianStateSpace::local_linear_trend(level_q, trend_q, h, level0, trend0, level_p0,
                                                                    trend_p0))};
}

PyLinearGaussianStateSpace seasonal_local_level(py::handle period_arg, py::handle level_variance,
                                                py::handle seasonal_variance, py::handle observation_variance,
                                                py::handle initial_level, py::handle effects_arg,
                                                py::handle initial_level_variance,
                                                py::handle initial_seasonal_variance) {
    // The period is read as an unsigned 64-bit value, so a negative period fails during
    // conversion, before any model check.
    const std::uint64_t period = args::u64(period_arg, "period");
    const double level_q = args::f64(level_variance, "level_variance");
    const double seasonal_q = args::f64(seasonal_variance, "seasonal_variance");
    const double h = args::f64(observation_variance, "observation_variance");
    const double level0 = args::f64(initial_level, "initial_level");
    // None stands for "use the default cycle". Any other value must convert to a real vector,
    // which is then passed on without being checked here.
    std::optional<std::vector<double>> effects;
    if (!effects_arg.is_none()) effects = fs::real_vector(effects_arg, "initial_seasonal_effects");
    const double level_p0 = args::f64(initial_level_variance, "initial_level_variance");
    const double seasonal_p0 = args::f64(initial_seasonal_variance, "initial_seasonal_variance");
    if (!effects) {
        // The default cycle has `period` entries: a period no model can have is refused
        // before a cycle that long is made.
        if (auto ok = core::check_seasonal_period(period); !ok) throw fs::state_space_error(ok.error());
        // The default cycle is period zeros; for period 4 it is [0, 0, 0, 0]. A cycle of zeros
        // sums to zero, as seasonal_local_level's docstring requires of a supplied cycle.
        effects.emplace(period, 0.0);
    }
    // Both branches reach this point with effects set, so the dereference always has a value.
    return {made(core::LinearGaussianStateSpace::seasonal_local_level(period, std::move(*effects), level_q, seasonal_q,
                                                                      h, level0, level_p0, seasonal_p0))};
}

// Coefficient, process variance and observation variance go unchanged to the engine's stationary
// AR(1) constructor. Any error it returns is raised by made.
PyLinearGaussianStateSpace stationary_ar1(py::handle coefficient, py::handle process_variance,
                                          py::handle observation_variance) {
    const double phi = args::f64(coefficient, "coefficient");
    const double q = args::f64(process_variance, "process_variance");
    const double h = args::f64(observation_variance, "observation_variance");
    return {made(core::LinearGaussianStateSpace::stationary_ar1(phi, q, h))};
}

// Returns a new model and leaves self as it was. The engine is given a clone of the stored model
// together with row views into rows. Those views stay valid because rows lives until this function
// returns.
PyLinearGaussianStateSpace with_observation_rows(const PyLinearGaussianStateSpace& self, py::handle rows_arg) {
    const fs::RealArray rows = fs::real_array(rows_arg, "observation_rows", 2);
    // Splits the two-dimensional array into one span per row. Each span is one time's observation
    // row.
    const auto spans = fs::row_spans(rows);
    return {made(core::LinearGaussianStateSpace::with_observation_rows(self.model.clone(), spans))};
}

// The engine call runs without the interpreter lock; the model object is immutable and
// the call's own reference keeps it alive, so other threads may use it meanwhile.
template <class Call>
auto unlocked(Call&& call) {
    // The engine result is unwrapped only after the lock has been taken again, because raising a
    // Python exception needs it.
    return made(fs::released(std::forward<Call>(call)));
}

PyKalmanFilterResult filter(const PyLinearGaussianStateSpace& self, py::handle observations_arg) {
    // The observations are copied into a C++ vector while the lock is still held. The unlocked
    // lambda then reads only C++ data, which it captures by reference.
    const std::vector<double> y = fs::real_vector(observations_arg, "observations");
    return {unlocked([&] { return self.model.filter(y); })};
}

PyKalmanSmootherResult smooth(const PyLinearGaussianStateSpace& self, py::handle observations_arg) {
    // Same order as filter: the input is copied under the lock, then the smoother runs without it.
    const std::vector<double> y = fs::real_vector(observations_arg, "observations");
    return {unlocked([&] { return self.model.smooth(y); })};
}

PyForecastResult forecast(const PyLinearGaussianStateSpace& self, py::handle observations_arg, py::handle steps_arg,
                          py::handle rows_arg) {
    // steps is read before observations, so a bad steps value is reported first.
    const std::uint64_t steps = args::u64(steps_arg, "steps");
    const std::vector<double> y = fs::real_vector(observations_arg, "observations");
    // With no future rows given, the engine forecasts using the model's own observation row.
    if (rows_arg.is_none()) return {unlocked([&] { return self.model.forecast(y, steps); })};
    const fs::RealArray rows = fs::real_array(rows_arg, "future_observation_rows", 2);
    // One future row is needed for each step. For example, steps=3 with a 2-row array is refused
    // here. Unlike the other checks in this file, this one raises the module's StateSpaceError
    // directly, with no engine error kind. The width of each row is not checked in this function.
    if (rows.shape[0] != steps) throw errors::StateSpaceError::new_err("future observation row count must equal steps");
    const auto spans = fs::row_spans(rows);
    return {unlocked([&] { return self.model.forecast_with_observation_rows(y, spans); })};
}

// ------------------------------------------------------------------ results

py::tuple interval(core::Expected<core::IntervalBounds>&& bounds) {
    // A failed interval computation raises the engine's error. On success, the first and second
    // bound vectors are moved into a tuple of arrays.
    if (!bounds) throw fs::state_space_error(bounds.error());
    return fs::interval_arrays(std::move(bounds->first), std::move(bounds->second));
}

template <class Interval>
py::tuple checked_interval(py::handle level_arg, Interval&& compute) {
    // The level is converted and checked by fs::check_level before compute runs. The engine is
    // therefore only asked for an interval once the level has passed that check.
    const double level = args::f64(level_arg, "level");
    fs::check_level(level);
    return interval(compute(level));
}

// ------------------------------------------------------------------ classes

constexpr const char* kModelDoc =
    "LinearGaussianStateSpace(transition, observation, process_covariance, observation_variance, initial_mean, "
    "initial_covariance)\n--\n\n"
    "A linear Gaussian state-space model with scalar observations and constant\n"
    "transition and process matrices. Observation rows may vary by time.\n"
    "Initial moments describe the state immediately before the first observation;\n"
    "filtering performs one prediction before updating on observations[0].";

// Registers the model class as final, so Python code cannot subclass it. Each def below passes an
// explicit text signature ending in "--" so that help() shows the argument names.
void add_model(py::module_& m) {
    define_class<PyLinearGaussianStateSpace>(
        m, "LinearGaussianStateSpace", kModelDoc,
        [](auto& c) {
            using M = PyLinearGaussianStateSpace;
            // __init__ is bound to the make_model factory, which returns the wrapper by value. All
            // argument checks and engine errors therefore surface as exceptions during
            // construction.
            c.def(py::init(&make_model), py::arg("transition"), py::arg("observation"), py::arg("process_covariance"),
                  py::arg("observation_variance"), py::arg("initial_mean"), py::arg("initial_covariance"),
                  "__init__($self, transition, observation, process_covariance, observation_variance, initial_mean, "
                  "initial_covariance)\n--\n\n");
            // The 0.0 and 1.0 defaults given here are the only place those defaults are set. The
            // C++ functions themselves require every argument.
            c.def_static("local_level", &local_level, py::arg("process_variance"), py::arg("observation_variance"),
                         py::arg("initial_mean") = 0.0, py::arg("initial_variance") = 1.0,
                         "local_level(process_variance, observation_variance, initial_mean=0.0, "
                         "initial_variance=1.0)\n--\n\n");
            c.def_static("local_linear_trend", &local_linear_trend, py::arg("level_variance"),
                         py::arg("trend_variance"), py::arg("observation_variance"), py::arg("initial_level") = 0.0,
                         py::arg("initial_trend") = 0.0, py::arg("initial_level_variance") = 1.0,
                         py::arg("initial_trend_variance") = 1.0,
                         "local_linear_trend(level_variance, trend_variance, observation_variance, "
                         "initial_level=0.0, initial_trend=0.0, initial_level_variance=1.0, "
                         "initial_trend_variance=1.0)\n--\n\n");
            // The None default for initial_seasonal_effects sends seasonal_local_level down its
            // zero-cycle path.
            c.def_static("seasonal_local_level", &seasonal_local_level, py::arg("period"), py::arg("level_variance"),
                         py::arg("seasonal_variance"), py::arg("observation_variance"),
                         py::arg("initial_level") = 0.0, py::arg("initial_seasonal_effects") = py::none(),
                         py::arg("initial_level_variance") = 1.0, py::arg("initial_seasonal_variance") = 1.0,
                         "seasonal_local_level(period, level_variance, seasonal_variance, observation_variance, "
                         "initial_level=0.0, initial_seasonal_effects=None, initial_level_variance=1.0, "
                         "initial_seasonal_variance=1.0)\n--\n\n"
                         "Construct a local-level model with sum-to-zero dummy seasonality.\n"
                         "`initial_seasonal_effects`, when supplied, is one complete cycle in\n"
                         "forecast order and must sum to zero.");
            c.def_static("stationary_ar1", &stationary_ar1, py::arg("coefficient"), py::arg("process_variance"),
                         py::arg("observation_variance"),
                         "stationary_ar1(coefficient, process_variance, observation_variance)\n--\n\n"
                         "Construct a zero-mean stationary AR(1) latent process observed with\n"
                         "independent Gaussian noise.");
            // Binds the C++ function that clones self's model, so calling it from Python leaves
            // the original model unchanged.
            c.def("with_observation_rows", &with_observation_rows, py::arg("observation_rows"),
                  "with_observation_rows($self, observation_rows)\n--\n\n"
                  "Return a model with a finite observation row for each training time.");
            c.def("filter", &filter, py::arg("observations"), "filter($self, observations)\n--\n\n");
            c.def("smooth", &smooth, py::arg("observations"), "smooth($self, observations)\n--\n\n");
            // kw_only makes future_observation_rows keyword-only, so a third positional argument
            // is refused.
            c.def("forecast", &forecast, py::arg("observations"), py::arg("steps"), py::kw_only(),
                  py::arg("future_observation_rows") = py::none(),
                  "forecast($self, observations, steps, *, future_observation_rows=None)\n--\n\n");
            // The model's dimension, read from the stored engine model on each access.
            c.def_property_readonly("dimension", [](const M& s) { return s.model.dimension; });
        },
        py::is_final());
}

// Per-time lists of a series' filter, as (T, n) means and (T, n, n) covariances.
py::array_t<double> means(const std::vector<double>& values, const core::KalmanFilterResult& f) {
    // Shapes are taken from the filter result. For steps=5 and dimension=2, means come out as (5,
    // 2).
    return copied(values, {f.steps, f.dimension});
}
py::array_t<double> covariances(const std::vector<double>& values, const core::KalmanFilterResult& f) {
    // With the same numbers, covariances come out as (5, 2, 2). Each time step's n×n block is read
    // from the flat vector in row-major order.
    return copied(values, {f.steps, f.dimension, f.dimension});
}

void add_filter_result(py::module_& m) {
    define_class<PyKalmanFilterResult>(
        m, "KalmanFilterResult", "",
        [](auto& c) {
            using R = PyKalmanFilterResult;
            // Every property below builds a new array on each read, so two reads return two
            // separate arrays.
            c.def_property_readonly("predicted_means",
                                    [](const R& r) { return means(r.result.predicted_means, r.result); });
            c.def_property_readonly("predicted_covariances",
                                    [](const R& r) { return covariances(r.result.predicted_covariances, r.result); });
            c.def_property_readonly("filtered_means", [](const R& r) { return means(r.result.filtered_means, r.result); });
            c.def_property_readonly("filtered_covariances",
                                    [](const R& r) { return covariances(r.result.filtered_covariances, r.result); });
            // A plain float; no array is built.
            c.def_property_readonly("log_likelihood", [](const R& r) { return r.result.log_likelihood; });
        },
        py::is_final());
}

void add_smoother_result(py::module_& m) {
    define_class<PyKalmanSmootherResult>(
        m, "KalmanSmootherResult", "",
        [](auto& c) {
            using R = PyKalmanSmootherResult;
            // Returns a reference into the smoother result's embedded filter result, not a copy.
            // Its steps and dimension give the shapes for both the filtered and the smoothed
            // arrays.
            const auto filtered = [](const R& r) -> const core::KalmanFilterResult& { return r.result.filter_result; };
            c.def_property_readonly("filtered_means",
                                    [=](const R& r) { return means(filtered(r).filtered_means, filtered(r)); });
            c.def_property_readonly("filtered_covariances", [=](const R& r) {
                return covariances(filtered(r).filtered_covariances, filtered(r));
            });
            // The smoothed arrays take their shape from the filter result, so they must have the
            // same number of time steps and the same dimension as the filter output.
            c.def_property_readonly("smoothed_means",
                                    [=](const R& r) { return means(r.result.smoothed_means, filtered(r)); });
            c.def_property_readonly("smoothed_covariances",
                                    [=](const R& r) { return covariances(r.result.smoothed_covariances, filtered(r)); });
            // The smoother adds no likelihood of its own; the filter's value is returned.
            c.def_property_readonly("log_likelihood", [=](const R& r) { return filtered(r).log_likelihood; });
        },
        py::is_final());
}

void add_forecast_result(py::module_& m) {
    define_class<PyForecastResult>(
        m, "ForecastResult", "",
        [](auto& c) {
            using R = PyForecastResult;
            // h is the number of observation means.
            const auto h = [](const R& r) { return r.result.observation_means.size(); };
            c.def_property_readonly("state_means", [h](const R& r) {
                return copied(r.result.state_means, {h(r), r.result.dimension});
            });
            c.def_property_readonly("state_covariances", [h](const R& r) {
                return copied(r.result.state_covariances, {h(r), r.result.dimension, r.result.dimension});
            });
            c.def_property_readonly("observation_means",
                                    [h](const R& r) { return copied(r.result.observation_means, {h(r)}); });
            c.def_property_readonly("observation_variances",
                                    [h](const R& r) { return copied(r.result.observation_variances, {h(r)}); });
            c.def_property_readonly(
                "observation_covariance",
                [h](const R& r) { return copied(r.result.observation_covariance, {h(r), h(r)}); },
                "Joint covariance matrix across forecast observations. Off-diagonal\n"
                "entries retain the dependence needed for aggregate forecast intervals.");
            c.def_property_readonly(
                "cumulative_observation_means",
                [h](const R& r) { return copied(r.result.cumulative_observation_means, {h(r)}); },
                "Prefix-sum forecast means. Entry h-1 summarizes observations 1..h.");
            c.def_property_readonly(
                "cumulative_observation_variances",
                [h](const R& r) { return copied(r.result.cumulative_observation_variances, {h(r)}); },
                "Prefix-sum forecast variances including cross-horizon covariance.");
            // A fixed label. It matches the interval docstrings: parameter uncertainty is left
            // out.
            c.def_property_readonly("uncertainty_kind", [](const R&) { return "conditional_fixed_parameters"; });
            c.def(
                "interval",
                [](const R& r, py::handle level) {
                    // The lambda captures r by reference and runs at once inside checked_interval.
                    // The result object therefore outlives the call.
                    return checked_interval(level, [&](double l) { return r.result.observation_interval(l); });
                },
                py::arg("level") = 0.95,
                "interval($self, level=0.95)\n--\n\n"
                "Pointwise Gaussian predictive interval conditional on the fixed model\n"
                "parameters. This does not include parameter-estimation uncertainty.");
            c.def(
                "cumulative_interval",
                [](const R& r, py::handle level) {
                    // Same path as interval: the level is checked first, then the engine's
                    // cumulative bounds are computed and turned into a tuple of arrays.
                    return checked_interval(level,
                                            [&](double l) { return r.result.cumulative_observation_interval(l); });
                },
                py::arg("level") = 0.95,
                "cumulative_interval($self, level=0.95)\n--\n\n"
                "Gaussian predictive intervals for cumulative observations 1..h,\n"
                "conditional on the fixed model parameters.");
        },
        py::is_final());
}

}  // namespace

void register_module(py::module_& m) {
    // Adds the model class and the three result classes to module m.
    add_model(m);
    add_filter_result(m);
    add_smoother_result(m);
    add_forecast_result(m);
}

}  // namespace vornak::bindings::forecasting::state_space
