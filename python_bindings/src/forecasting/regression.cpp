// The regression fit and forecast, their classes, the coefficient prior and fourier_design.
#include "forecasting/regression.hpp"

#include <cmath>
#include <optional>
#include <string>

#include "module.hpp"
#include "sampling/generic_results.hpp"
#include "toolkit.hpp"

namespace vornak::bindings::regression {

namespace fs = forecast_support;
using bayesian_regression::GaussianCoefficientPrior;
using bayesian_regression::RegressionConfig;
using bayesian_regression::RegressionDraw;
using bayesian_regression::RegressionForecast;
using bayesian_regression::RegressionPosterior;
using forecast_common::PathFamily;

namespace {

// Unwraps the result of a config builder, raising the converted inference error on failure. Taking
// an rvalue lets the config be moved out instead of copied.
RegressionConfig made(state_space::Expected<RegressionConfig>&& config) {
    if (!config) throw fs::inference_error(config.error());
    return std::move(*config);
}

}  // namespace

// None means no prior was given and yields nullptr. Otherwise the pointer refers to the prior held
// by the instance that args::instance returns, not to a copy.
const GaussianCoefficientPrior* coefficient_prior_argument(py::handle value, const char* name) {
    if (value.is_none()) return nullptr;
    return &args::instance<PyGaussianCoefficientPrior>(value, name, "GaussianCoefficientPrior").prior;
}

// The three overloads choose the RegressionConfig builder by the type of the structural config,
// and each result goes through made.
RegressionConfig config(const LocalLevelConfig& state, const GaussianCoefficientPrior& prior) {
    return made(RegressionConfig::from_local_level(state, prior));
}

RegressionConfig config(const LocalLinearTrendConfig& state, const GaussianCoefficientPrior& prior) {
    return made(RegressionConfig::from_trend(state, prior));
}

RegressionConfig config(const SeasonalLocalLevelConfig& state, const GaussianCoefficientPrior& prior) {
    return made(RegressionConfig::from_seasonal(state, prior));
}

// The exog rows are spans into exog's storage, so exog must live until fit_regression returns. The
// sampler runs inside fs::released, off the lock. observations is moved into the fit object only
// after fitting has read it, so this order must be kept.
py::object fit(std::vector<double> observations, py::handle exog_arg, const RegressionConfig& config) {
    const fs::RealArray exog = fs::real_array(exog_arg, "exog", 2);
    const auto rows = fs::row_spans(exog);
    auto posterior = fs::released([&] { return bayesian_regression::fit_regression(observations, rows, config); });
    if (!posterior) throw fs::inference_error(posterior.error());
    return py::cast(PyBayesianRegressionFit(std::move(*posterior), std::move(observations)));
}

// ------------------------------------------------------------------ the fit

std::string_view PyBayesianRegressionFit::sampler() const { return "joint conjugate Gibbs/FFBS"; }

std::string_view PyBayesianRegressionFit::coverage() const {
    return "all variance parameters, regression coefficients and terminal structural states; historical states are "
           "not retained";
}

DiagnosticsReport PyBayesianRegressionFit::report() const { return posterior_.diagnostics(); }

// Draws are counted in the first chain only, so the shape assumes all chains have equal length.
// With no chains the shape is (0, 0).
fs::FitShape PyBayesianRegressionFit::shape() const {
    const auto& chains = posterior_.chains;
    return {chains.size(), chains.empty() ? 0 : chains.front().size()};
}

// Keys are one entry per innovation name, then observation_variance, coefficients and
// terminal_state. Coefficients are as wide as the prior mean, and terminal_state is as wide as the
// model dimension.
py::dict PyBayesianRegressionFit::posterior() const {
    const auto& chains = posterior_.chains;
    const RegressionConfig& config = posterior_.config;
    py::dict out;
    for (std::size_t i = 0; i < config.innovation_names.size(); ++i)
        out[py::str(config.innovation_names[i])] =
            fs::draw_array(chains, [i](const RegressionDraw& d) { return d.innovation_variances[i]; });
    out["observation_variance"] = fs::draw_array(chains, [](const RegressionDraw& d) { return d.observation_variance; });
    out["coefficients"] = fs::draw_vector_array(chains, config.coefficient_prior.mean.size(),
                                                [](const RegressionDraw& d) -> const auto& { return d.coefficients; });
    out["terminal_state"] = fs::draw_vector_array(chains, config.model.dimension,
                                                  [](const RegressionDraw& d) -> const auto& { return d.terminal_state; });
    return out;
}

namespace {

// NaN marks a missing observation, so only non-NaN values count; time_count counts every entry.
std::uint64_t observed_count(const PyBayesianRegressionFit& fit) {
    return static_cast<std::uint64_t>(std::ranges::count_if(fit.observations(), [](double v) { return !std::isnan(v); }));
}

// Steps and seed must be unsigned 64-bit integers. Future exog is required, and its row count must
// equal steps; for example, steps=12 needs an exog of shape (12, k). The result keeps the state
// dimension and the seasonal flag for the component getters.
py::object forecast(const PyBayesianRegressionFit& fit, py::handle steps_arg, py::handle seed_arg, py::handle exog_arg) {
    const std::uint64_t steps = args::u64(steps_arg, "steps");
    const std::uint64_t seed = args::u64(seed_arg, "seed");
    if (exog_arg.is_none()) throw errors::InferenceError::new_err("future exog is required for regression forecasts");
    const fs::RealArray exog = fs::real_array(exog_arg, "exog", 2);
    // Only the row count is checked here; the column count is left to posterior.forecast.
    if (exog.shape[0] != steps) throw errors::InferenceError::new_err("future exog row count must equal steps");
    const auto rows = fs::row_spans(exog);
    const RegressionPosterior& posterior = fit.core();
    // The fit is immutable, so reading it without the lock is safe.
    auto paths = fs::released([&] { return posterior.forecast(rows, seed); });
    if (!paths) throw fs::inference_error(paths.error());
    return py::cast(
        PyBayesianRegressionForecast{std::move(*paths), posterior.config.model.dimension, posterior.config.seasonal});
}

// ------------------------------------------------------------------ the forecast

// The quantile operation over one path family.
auto quantiles_of(const PathFamily& family) {
    // The lambda holds family by reference, so it must be called while that family is alive. Each
    // caller here uses it within the same expression.
    return [&family](std::span<const double> probabilities) {
        return forecast_common::path_quantiles(family, probabilities);
    };
}

// The pointwise interval holding `probability` of the draws; 0 and 1 are accepted.
py::tuple central_interval(const PathFamily& family, py::handle probability_arg) {
    // The tails are split evenly. Probability 0.9 gives quantiles 0.05 and 0.95, probability 1
    // gives 0 and 1, and probability 0 gives 0.5 twice, a zero-width interval at the median.
    const double probability = args::f64(probability_arg, "probability");
    fs::check_probability(probability);
    auto [lower, upper] =
        fs::quantile_values<2>({(1.0 - probability) * 0.5, (1.0 + probability) * 0.5}, quantiles_of(family));
    return fs::interval_arrays(std::move(lower), std::move(upper));
}

py::tuple level_interval(const PathFamily& family, py::handle level_arg) {
    // The level is checked by fs::quantile_interval; per the observation_interval docstring, zero
    // and one are not accepted here.
    return fs::quantile_interval(args::f64(level_arg, "level"), quantiles_of(family));
}

std::uint64_t forecast_draws(const PyBayesianRegressionForecast& f) {
    // Paths are nested as chains, then draws, then steps. The draw count comes from the first
    // chain and is zero when there are no chains.
    return f.paths.observation.empty() ? 0 : f.paths.observation.front().size();
}

std::uint64_t forecast_steps(const PyBayesianRegressionForecast& f) {
    // The draw count is checked first so front() is never called on an empty chain. Steps come
    // from the first draw of the first chain.
    return forecast_draws(f) == 0 ? 0 : f.paths.observation.front().front().size();
}

py::array_t<double> level_samples(const PyBayesianRegressionForecast& f) { return fs::path_array(f.paths.level); }

py::array_t<double> seasonal_samples(const PyBayesianRegressionForecast& f) {
    // second_state holds whichever second component the model has. The seasonal flag says whether
    // it is the seasonal one.
    if (!f.seasonal) throw errors::InferenceError::new_err("model has no stochastic seasonal component");
    return fs::path_array(f.paths.second_state);
}

py::array_t<double> slope_samples(const PyBayesianRegressionForecast& f) {
    // A slope exists only for a non-seasonal model with state dimension 2; any other case raises.
    if (f.seasonal || f.state_dimension != 2) throw errors::InferenceError::new_err("model has no slope component");
    return fs::path_array(f.paths.second_state);
}

// ------------------------------------------------------------------ classes

PyGaussianCoefficientPrior make_coefficient_prior(py::handle mean_arg, py::handle covariance_arg) {
    // The mean must be a real vector. Errors found by GaussianCoefficientPrior::create raise as
    // inference errors.
    std::vector<double> mean = fs::real_vector(mean_arg, "mean");
    // Row after row: the C-order values of the two-dimensional conversion.
    std::vector<double> covariance = std::move(fs::real_array(covariance_arg, "covariance", 2).values);
    auto prior = GaussianCoefficientPrior::create(std::move(mean), std::move(covariance));
    if (!prior) throw fs::inference_error(prior.error());
    return PyGaussianCoefficientPrior{std::move(*prior)};
}

py::array_t<double> fourier_design(py::handle count_arg, py::handle period_arg, py::handle harmonics_arg,
                                   py::handle start_arg) {
    const std::uint64_t count = args::u64(count_arg, "count");
    const std::uint64_t period = args::u64(period_arg, "period");
    const std::uint64_t harmonics = args::u64(harmonics_arg, "harmonics");
    const std::int64_t start = args::i64(start_arg, "start");
    auto design = bayesian_regression::fourier_design(count, period, harmonics, start);
    // A bad design request raises ValueError with the error's display text, not an inference
    // error.
    if (!design) raise(PyExc_ValueError, design.error().display());
    // The design's values move into the returned array, shaped rows by width.
    return generic_results::adopt(std::move(design->values), {static_cast<py::ssize_t>(design->rows),
                                                              static_cast<py::ssize_t>(design->width)});
}

void add_coefficient_prior(py::module_& m) {
    define_class<PyGaussianCoefficientPrior>(
        m, "GaussianCoefficientPrior", "GaussianCoefficientPrior(mean, covariance)\n--\n\n",
        [](auto& c) {
            c.def(py::init(&make_coefficient_prior), py::arg("mean"), py::arg("covariance"),
                  "__init__($self, mean, covariance)\n--\n\n");
            c.def_property_readonly("mean", [](const PyGaussianCoefficientPrior& p) {
                // The prior's mean is copied, so changes to the returned array leave the stored
                // prior unchanged.
                return fs::vector_array(std::vector<double>(p.prior.mean));
            });
            c.def_property_readonly("covariance", [](const PyGaussianCoefficientPrior& p) {
                // The covariance is stored flat, so it is reshaped to k by k, with k taken from
                // the length of the mean.
                const auto k = static_cast<py::ssize_t>(p.prior.mean.size());
                return generic_results::adopt(std::vector<double>(p.prior.covariance), {k, k});
            });
        },
        py::is_final());
}

void add_fit(py::module_& m) {
    define_class<PyBayesianRegressionFit>(
        m, "BayesianRegressionFit", "",
        [](auto& c) {
            using Fit = PyBayesianRegressionFit;
            c.def("summary", [](const Fit& f) { return fs::fit_summary(f); }, "summary($self)\n--\n\n");
            c.def("diagnostics", [](const Fit& f) { return fs::fit_diagnostics(f); }, "diagnostics($self)\n--\n\n");
            c.def_property_readonly("sampler_stats", [](const Fit& f) { return fs::fit_sampler_stats(f); });
            // chains and draws both come from shape(), so they agree with the posterior arrays.
            c.def_property_readonly("chains", [](const Fit& f) { return f.shape().chains; });
            c.def_property_readonly("draws", [](const Fit& f) { return f.shape().draws; });
            c.def_property_readonly("time_count", [](const Fit& f) { return f.observations().size(); });
            c.def_property_readonly("observed_count", &observed_count);
            c.def_property_readonly("warmup", [](const Fit& f) { return f.core().config.warmup; });
            c.def_property_readonly("thin", [](const Fit& f) { return f.core().config.thinning; });
            c.def("get_samples_2d", [](const Fit& f) { return f.posterior(); }, "get_samples_2d($self)\n--\n\n");
            // The default seed is 43. exog is keyword-only, and it defaults to None only so that
            // leaving it out reaches forecast's specific "future exog is required" error.
            c.def("forecast", &forecast, py::arg("steps"), py::arg("seed") = 43, py::kw_only(),
                  py::arg("exog") = py::none(), "forecast($self, steps, seed=43, *, exog=None)\n--\n\n");
            c.def("to_arviz", [](const Fit& f) { return fs::fit_to_arviz(f, f.observations()); },
                  "to_arviz($self)\n--\n\n");
        },
        py::is_final());
}

void add_forecast(py::module_& m) {
    define_class<PyBayesianRegressionForecast>(
        m, "BayesianRegressionForecast", "",
        [](auto& c) {
            using F = PyBayesianRegressionForecast;
            // The chain count is the outer size of the observation paths, matching forecast_draws
            // and forecast_steps.
            c.def_property_readonly("chains", [](const F& f) { return f.paths.observation.size(); });
            c.def_property_readonly("draws", &forecast_draws);
            c.def_property_readonly("steps", &forecast_steps);
            c.def_property_readonly("observation_samples", [](const F& f) { return fs::path_array(f.paths.observation); });
            c.def_property_readonly("cumulative_observation_samples",
                                    [](const F& f) { return fs::path_array(f.paths.cumulative_observation); });
            c.def_property_readonly("state_samples", &level_samples);
            // state_samples and level_samples return the same level paths.
            c.def_property_readonly("level_samples", &level_samples);
            c.def_property_readonly("seasonal_samples", &seasonal_samples);
            c.def_property_readonly("slope_samples", &slope_samples);
            c.def_property_readonly("regression_samples", [](const F& f) { return fs::path_array(f.paths.regression); });
            c.def_property_readonly("mean_samples", [](const F& f) { return fs::path_array(f.paths.mean); });
            c.def_property_readonly("observation_mean", [](const F& f) {
                return fs::mean_array(forecast_common::path_means(f.paths.observation));
            });
            c.def_property_readonly("cumulative_observation_mean", [](const F& f) {
                return fs::mean_array(forecast_common::path_means(f.paths.cumulative_observation));
            });
            // observation_interval takes a probability through central_interval, while interval
            // takes a level through quantile_interval. The two differ in which endpoint values
            // they accept.
            c.def(
                "observation_interval", [](const F& f, py::handle p) { return central_interval(f.paths.observation, p); },
                py::arg("probability") = 0.9,
                "observation_interval($self, probability=0.9)\n--\n\n"
                "Equal-tailed interval holding `probability` of the draws; unlike\n"
                "`interval`, zero and one are accepted.");
            c.def(
                "cumulative_observation_interval",
                [](const F& f, py::handle p) { return central_interval(f.paths.cumulative_observation, p); },
                py::arg("probability") = 0.9, "cumulative_observation_interval($self, probability=0.9)\n--\n\n");
            c.def(
                "interval", [](const F& f, py::handle level) { return level_interval(f.paths.observation, level); },
                py::arg("level") = 0.95, "interval($self, level=0.95)\n--\n\n");
            c.def(
                "cumulative_interval",
                [](const F& f, py::handle level) { return level_interval(f.paths.cumulative_observation, level); },
                py::arg("level") = 0.95, "cumulative_interval($self, level=0.95)\n--\n\n");
            // Both kind properties are fixed strings, independent of the forecast's contents.
            c.def_property_readonly("uncertainty_kind",
                                    [](const F&) { return "parameter_integrated_posterior_predictive"; });
            c.def_property_readonly("interval_kind", [](const F&) { return "pointwise_equal_tailed"; });
        },
        py::is_final());
}

}  // namespace

// The prior class is registered first, then the fit and forecast classes, then fourier_design,
// whose start defaults to 0.
void register_module(py::module_& m) {
    add_coefficient_prior(m);
    add_fit(m);
    add_forecast(m);
    add_function(m, "fourier_design", &fourier_design, py::arg("count"), py::arg("period"), py::arg("harmonics"),
                 py::arg("start") = 0, "fourier_design(count, period, harmonics, start=0)\n--\n\n");
}

}  // namespace vornak::bindings::regression
