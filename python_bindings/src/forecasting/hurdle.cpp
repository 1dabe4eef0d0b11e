// The hurdle log-normal classes: the model with its fit, the fit's summaries and
// forecast, the forecast's paths, means and intervals (cumulative ones built on
// request), and the log density of one observation.
#include "forecasting/hurdle.hpp"

#include <fmt/format.h>

#include <cmath>

#include "base/format.hpp"
#include "forecasting/batch.hpp"
#include "module.hpp"
#include "toolkit.hpp"

namespace vornak::bindings::hurdle {

namespace fs = forecast_support;
using forecast_common::PathFamily;

// ------------------------------------------------------------------ the fit

std::string_view PyHurdleFit::sampler() const {
    // The data test picks the Gibbs/FFBS sampler name or the independent-draws name. summary_line
    // below applies the same test, so the two descriptions always agree for one fit.
    return severity_informed_by_data() ? "gibbs_ffbs_hurdle_lognormal" : "independent_prior_and_beta";
}

// This string is fixed and is the same for both sampler branches. It names the parameters that the
// shared diagnostics and summaries cover.
std::string_view PyHurdleFit::coverage() const {
    return "payment probability, variance parameters, and terminal log level";
}

// The report comes straight from the posterior's own diagnostics, with nothing added at this
// layer.
DiagnosticsReport PyHurdleFit::report() const { return posterior_.diagnostics(); }

// The shape is the number of chains by the draw count of the first chain, so every chain is taken
// to hold as many draws as the first. With no chains it returns {0, 0} without calling front(),
// which would be undefined on an empty vector.
fs::FitShape PyHurdleFit::shape() const {
    const auto& chains = posterior_.chains;
    return {chains.size(), chains.empty() ? 0 : chains.front().size()};
}

// Each parameter name maps to an array of column k taken from every draw, so the order of
// parameter_names must match the order of values inside each draw. For example, with three names
// the dict holds three arrays built from draw[0], draw[1] and draw[2].
py::dict PyHurdleFit::posterior() const {
    const auto& names = HurdleLogNormalPosterior::parameter_names();
    // The samples are held in a local so the draws read by the lambdas stay alive while every
    // array is built.
    const ChainDraws samples = posterior_.parameter_samples();
    py::dict out;
    for (std::size_t k = 0; k < names.size(); ++k)
        out[py::str(names[k])] = fs::draw_array(samples, [k](const std::vector<double>& draw) { return draw[k]; });
    return out;
}

std::string PyHurdleFit::summary_line() const {
    return severity_informed_by_data()
               ? "Sampler: Beta occurrence and conjugate truncated-variance Gibbs/FFBS severity"
               : "Sampler: independent Beta and truncated-prior severity draws (no positive observations)";
}

namespace {

// ------------------------------------------------------------------ the model

PyHurdleLogNormal make_model(py::handle process_prior_arg, py::handle observation_prior_arg, py::handle alpha_arg,
                             py::handle beta_arg, py::handle level_arg, py::handle variance_arg,
                             py::handle process_upper_arg, py::handle observation_upper_arg) {
    // The priors and bounds come from the Python arguments. Each converter gets the argument's
    // Python name so that a conversion error names it.
    HurdleLogNormalConfig c;
    c.process_variance_prior = fs::inverse_gamma_parameters(process_prior_arg, "process_variance_prior");
    c.observation_variance_prior = fs::inverse_gamma_parameters(observation_prior_arg, "observation_variance_prior");
    c.occurrence_alpha = args::f64(alpha_arg, "occurrence_alpha");
    c.occurrence_beta = args::f64(beta_arg, "occurrence_beta");
    c.initial_log_level = args::f64(level_arg, "initial_log_level");
    c.initial_variance = args::f64(variance_arg, "initial_variance");
    c.process_variance_upper = args::f64(process_upper_arg, "process_variance_upper");
    c.observation_variance_upper = args::f64(observation_upper_arg, "observation_variance_upper");
    // These schedule values equal fit()'s Python defaults (4, 1000, 500, 1, 42), so validate()
    // checks a complete configuration. fit() overwrites all five before sampling.
    c.chains = 4;
    c.draws = 1000;
    c.warmup = 500;
    c.thin = 1;
    c.seed = 42;
    // A failed validation is raised as a forecasting error carrying the validator's message, and
    // no model object is built.
    if (auto valid = c.validate(); !valid) throw fs::bayesian_forecast_error(valid.error());
    return PyHurdleLogNormal{c};
}

py::object fit(const PyHurdleLogNormal& model, py::handle observations_arg, py::handle chains_arg,
               py::handle draws_arg, py::handle warmup_arg, py::handle thin_arg, py::handle seed_arg) {
    // The observations are converted into a C++ vector before the sampler runs, because conversion
    // reads Python objects and the sampler runs unlocked.
    std::vector<double> observations = fs::real_vector(observations_arg, "observations");
    // The fit works on a copy of the model's configuration, so the model is left unchanged. The
    // same model can then be fitted again with other schedules.
    HurdleLogNormalConfig config = model.config;
    config.chains = args::u64(chains_arg, "chains");
    config.draws = args::u64(draws_arg, "draws");
    config.warmup = args::u64(warmup_arg, "warmup");
    config.thin = args::u64(thin_arg, "thin");
    config.seed = args::u64(seed_arg, "seed");
    // Only the C++ vector and the configuration copy reach the unlocked section, since every
    // Python argument has already been converted above.
    HurdleLogNormalPosterior posterior =
        fs::unlocked([&] { return vornak::hurdle::fit_hurdle_lognormal(observations, config); });
    // The observations move into the fit only after sampling, which read them by reference. The
    // fit keeps them for to_arviz, and the config it keeps includes this call's schedule.
    return py::cast(PyHurdleFit(std::move(posterior), std::move(observations), config));
}

// Only five fields are shown: the two variance priors, the initial variance and the schedule are
// left out of the repr.
std::string model_repr(const PyHurdleLogNormal& model) {
    const HurdleLogNormalConfig& c = model.config;
    return fmt::format(
        "BayesianHurdleLogNormal(occurrence_alpha={}, occurrence_beta={}, initial_log_level={}, "
        "process_variance_upper={}, observation_variance_upper={})",
        format::decimal(c.occurrence_alpha), format::decimal(c.occurrence_beta), format::decimal(c.initial_log_level),
        format::decimal(c.process_variance_upper), format::decimal(c.observation_variance_upper));
}

// ------------------------------------------------------------------ fit members

py::dict sampler_stats(const PyHurdleFit& fit) {
    // The shared sampler statistics are extended with the data test and the two variance bounds
    // from the fit's configuration.
    py::dict stats = fs::fit_sampler_stats(fit);
    stats["severity_informed_by_data"] = fit.severity_informed_by_data();
    stats["process_variance_upper"] = fit.config().process_variance_upper;
    stats["observation_variance_upper"] = fit.config().observation_variance_upper;
    return stats;
}

py::object forecast(const PyHurdleFit& fit, py::handle steps_arg, py::handle seed_arg) {
    // Both arguments are converted before the unlocked section, which sees only the plain integers
    // and the fit.
    const std::uint64_t steps = args::u64(steps_arg, "steps");
    const std::uint64_t seed = args::u64(seed_arg, "seed");
    // The fit is immutable, so reading it without the lock is safe.
    return py::cast(PyHurdleForecast{fs::unlocked([&] { return fit.core().forecast(steps, seed); })});
}

// ------------------------------------------------------------------ forecast members

fs::PathShape forecast_shape(const PyHurdleForecast& f) { return fs::path_shape(f.paths.observation_paths); }

// The running totals of every observation path; InferenceError when one overflows.
PathFamily cumulative_observations(const PyHurdleForecast& f) {
    // The totals are rebuilt on every call, and nothing is cached. cumulative_paths reports
    // overflow through its error value, which is raised as a forecasting error.
    auto totals = forecast_common::cumulative_paths(f.paths.observation_paths);
    if (!totals) throw fs::bayesian_forecast_error(totals.error());
    return std::move(*totals);
}

py::tuple family_interval(const PathFamily& family, double level) {
    // quantile_interval turns the level into probabilities. This callback only maps those
    // probabilities onto the quantiles of the given path family.
    return fs::quantile_interval(level, [&](std::span<const double> probabilities) {
        return forecast_common::path_quantiles(family, probabilities);
    });
}

// ------------------------------------------------------------------ the density

double logp(py::handle y_arg, py::handle probability_arg, py::handle level_arg, py::handle variance_arg) {
    // Each value is converted under its Python keyword name, so an error names the argument the
    // caller passed.
    const double y = args::f64(y_arg, "y");
    const double probability = args::f64(probability_arg, "payment_probability");
    const double level = args::f64(level_arg, "log_level");
    const double variance = args::f64(variance_arg, "log_variance");
    const auto value = vornak::hurdle::hurdle_lognormal_logp(y, probability, level, variance);
    // An error from the density, such as one raised for inputs it rejects, becomes a forecasting
    // error rather than a returned value.
    if (!value) throw fs::bayesian_forecast_error(value.error());
    return *value;
}

// ------------------------------------------------------------------ classes

constexpr const char* kModelDoc =
    "BayesianHurdleLogNormal(process_variance_prior, observation_variance_prior, occurrence_alpha=1.0, "
    "occurrence_beta=1.0, initial_log_level=0.0, initial_variance=1.0, process_variance_upper=1.0, "
    "observation_variance_upper=4.0)\n--\n\n";

void add_model(py::module_& m) {
    define_class<PyHurdleLogNormal>(
        m, "BayesianHurdleLogNormal", kModelDoc,
        [](auto& c) {
            using M = PyHurdleLogNormal;
            // The batch fitting entry point is attached to the model class with the
            // hurdle-specific text.
            forecast_batch::define_fit_batch(c, forecast_batch::kHurdleFitBatchText);
            // These keyword defaults must stay in step with kModelDoc and with the signature
            // string passed here, since all three state the same values.
            c.def(py::init(&make_model), py::arg("process_variance_prior"), py::arg("observation_variance_prior"),
                  py::arg("occurrence_alpha") = 1.0, py::arg("occurrence_beta") = 1.0,
                  py::arg("initial_log_level") = 0.0, py::arg("initial_variance") = 1.0,
                  py::arg("process_variance_upper") = 1.0, py::arg("observation_variance_upper") = 4.0,
                  "__init__($self, process_variance_prior, observation_variance_prior, occurrence_alpha=1.0, "
                  "occurrence_beta=1.0, initial_log_level=0.0, initial_variance=1.0, process_variance_upper=1.0, "
                  "observation_variance_upper=4.0)\n--\n\n");
            // These defaults repeat the schedule that make_model sets, so a model validated with
            // that schedule is fitted with it unless the caller overrides it.
            c.def("fit", &fit, py::arg("observations"), py::arg("chains") = 4, py::arg("draws") = 1000,
                  py::arg("warmup") = 500, py::arg("thin") = 1, py::arg("seed") = 42,
                  "fit($self, observations, chains=4, draws=1000, warmup=500, thin=1, seed=42)\n--\n\n");
            c.def_property_readonly("process_variance_upper", [](const M& m) { return m.config.process_variance_upper; });
            c.def_property_readonly("observation_variance_upper",
                                    [](const M& m) { return m.config.observation_variance_upper; });
            c.def("__repr__", &model_repr);
        },
        py::is_final());
}

void add_fit(py::module_& m) {
    define_class<PyHurdleFit>(
        m, "BayesianHurdleLogNormalFit", "",
        [](auto& c) {
            using Fit = PyHurdleFit;
            // Each access recomputes shape() from the posterior chains.
            c.def_property_readonly("chains", [](const Fit& f) { return f.shape().chains; });
            c.def_property_readonly("draws", [](const Fit& f) { return f.shape().draws; });
            // The three counts are read directly from the posterior core.
            c.def_property_readonly("time_count", [](const Fit& f) { return f.core().time_count; });
            c.def_property_readonly("observed_count", [](const Fit& f) { return f.core().observed_count; });
            c.def_property_readonly("positive_count", [](const Fit& f) { return f.core().positive_count; });
            c.def_property_readonly("severity_informed_by_data", &Fit::severity_informed_by_data);
            c.def_property_readonly("warmup", [](const Fit& f) { return f.config().warmup; });
            c.def_property_readonly("thin", [](const Fit& f) { return f.config().thin; });
            // get_samples_2d returns the per-parameter dict built by posterior().
            c.def("get_samples_2d", [](const Fit& f) { return f.posterior(); }, "get_samples_2d($self)\n--\n\n");
            c.def("diagnostics", [](const Fit& f) { return fs::fit_diagnostics(f); }, "diagnostics($self)\n--\n\n");
            c.def("summary", [](const Fit& f) { return fs::fit_summary(f); }, "summary($self)\n--\n\n");
            c.def_property_readonly("sampler_stats", &sampler_stats);
            // The forecast seed defaults to 43, unlike the fit's 42.
            c.def("forecast", &forecast, py::arg("steps"), py::arg("seed") = 43,
                  "forecast($self, steps, seed=43)\n--\n\n");
            // The stored observations are handed to the ArviZ conversion together with the fit.
            c.def("to_arviz", [](const Fit& f) { return fs::fit_to_arviz(f, f.observations()); },
                  "to_arviz($self)\n--\n\n");
        },
        py::is_final());
}

void add_forecast(py::module_& m) {
    define_class<PyHurdleForecast>(
        m, "BayesianHurdleLogNormalForecast", "",
        [](auto& c) {
            using F = PyHurdleForecast;
            // Chains, draws and steps all come from the observation paths, so the other path
            // families are taken to share that shape.
            c.def_property_readonly("chains", [](const F& f) { return forecast_shape(f).chains; });
            c.def_property_readonly("draws", [](const F& f) { return forecast_shape(f).draws; });
            c.def_property_readonly("steps", [](const F& f) { return forecast_shape(f).steps; });
            c.def_property_readonly("observation_samples",
                                    [](const F& f) { return fs::path_array(f.paths.observation_paths); });
            c.def_property_readonly(
                "mean_samples", [](const F& f) { return fs::path_array(f.paths.expected_value_paths); },
                "Conditional arithmetic means including probability of no payment.");
            c.def_property_readonly("positive_mean_samples",
                                    [](const F& f) { return fs::path_array(f.paths.positive_mean_paths); });
            // observation_mean averages the simulated observations. In contrast, mean uses the
            // expected-value means, which include the chance of no payment.
            c.def_property_readonly("observation_mean", [](const F& f) {
                return fs::mean_array(forecast_common::path_means(f.paths.observation_paths));
            });
            c.def_property_readonly("mean", [](const F& f) { return fs::mean_array(f.paths.expected_value_means()); });
            // Each access sums the paths again and may raise on overflow.
            c.def_property_readonly("cumulative_observation_samples",
                                    [](const F& f) { return fs::path_array(cumulative_observations(f)); });
            c.def(
                "interval",
                [](const F& f, py::handle level) {
                    return family_interval(f.paths.observation_paths, args::f64(level, "level"));
                },
                py::arg("level") = 0.95, "interval($self, level=0.95)\n--\n\n");
            c.def(
                "mean_interval",
                [](const F& f, py::handle level) {
                    // The mean interval reads quantiles from the expected-value paths through
                    // their own method instead of going through family_interval.
                    return fs::quantile_interval(args::f64(level, "level"),
                                                 [&](auto ps) { return f.paths.expected_value_quantiles(ps); });
                },
                py::arg("level") = 0.95, "mean_interval($self, level=0.95)\n--\n\n");
            c.def(
                "cumulative_interval",
                [](const F& f, py::handle level) {
                    // The level is converted first, so a bad level fails before any cumulative
                    // totals are built.
                    const double value = args::f64(level, "level");
                    return family_interval(cumulative_observations(f), value);
                },
                py::arg("level") = 0.95, "cumulative_interval($self, level=0.95)\n--\n\n");
            // The uncertainty and interval kinds are constant labels that do not depend on the
            // forecast's contents.
            c.def_property_readonly("uncertainty_kind",
                                    [](const F&) { return "parameter_integrated_posterior_predictive"; });
            c.def_property_readonly("interval_kind", [](const F&) { return "pointwise_equal_tailed"; });
        },
        py::is_final());
}

}  // namespace

void register_module(py::module_& m) {
    // The three classes are registered, and the density function is added last under its Python
    // name.
    add_model(m);
    add_fit(m);
    add_forecast(m);
    add_function(m, "hurdle_lognormal_logp", &logp, py::arg("y"), py::arg("payment_probability"),
                 py::arg("log_level"), py::arg("log_variance"),
                 "hurdle_lognormal_logp(y, payment_probability, log_level, log_variance)\n--\n\n");
}

}  // namespace vornak::bindings::hurdle
