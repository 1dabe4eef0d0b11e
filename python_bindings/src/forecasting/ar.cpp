// The autoregression classes: the prior, the model with its fit, the fit's summaries
// and forecast, and the forecast's paths, means, quantiles and intervals.
#include "forecasting/ar.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/format.hpp"
#include "forecasting/batch.hpp"
#include "module.hpp"
#include "sampling/generic_results.hpp"
#include "toolkit.hpp"

namespace vornak::bindings::ar {

namespace fs = forecast_support;
using bayesian_ar::NormalInverseGammaPrior;

// ------------------------------------------------------------------ the fit

std::string_view PyBayesianArFit::sampler() const { return "exact conjugate independent draws"; }

std::string_view PyBayesianArFit::coverage() const { return "coefficients and innovation variance"; }

DiagnosticsReport PyBayesianArFit::report() const { return posterior_.diagnostics(); }

// Reads the draw count from the first chain only, so a posterior with no chains reports 0 chains
// and 0 draws.
fs::FitShape PyBayesianArFit::shape() const {
    const auto& chains = posterior_.chains;
    return {chains.size(), chains.empty() ? 0 : chains.front().size()};
}

// Each call builds new arrays from the chains. The coefficient array has order + 1 entries per
// draw. innovation_sd is the square root of each draw's variance: a variance of 4.0 gives 2.0.
py::dict PyBayesianArFit::posterior() const {
    const auto& chains = posterior_.chains;
    py::dict out;
    out["coefficient"] = fs::draw_vector_array(chains, posterior_.order + 1,
                                               [](const BayesianArPosteriorDraw& d) -> const auto& { return d.coefficients; });
    out["innovation_variance"] = fs::draw_array(chains, [](const BayesianArPosteriorDraw& d) { return d.innovation_variance; });
    out["innovation_sd"] =
        fs::draw_array(chains, [](const BayesianArPosteriorDraw& d) { return std::sqrt(d.innovation_variance); });
    return out;
}

namespace {

// Wraps a text message as the core's invalid-configuration error, which
// fs::bayesian_forecast_error then turns into a Python exception.
BayesianForecastError invalid(std::string text) { return BayesianForecastError::invalid_configuration(std::move(text)); }

// ------------------------------------------------------------------ the prior

PyNormalInverseGammaPrior make_prior(py::handle mean_arg, py::handle precision_arg, py::handle shape_arg,
                                     py::handle scale_arg) {
    // The arguments are converted in this order: shape, scale, mean, precision. A conversion
    // failure in an earlier argument is reported before any later one is looked at.
    const double shape = args::f64(shape_arg, "variance_shape");
    const double scale = args::f64(scale_arg, "variance_scale");
    std::vector<double> mean = fs::real_vector(mean_arg, "coefficient_mean");
    const std::vector<std::vector<double>> precision = fs::real_matrix(precision_arg, "coefficient_precision");
    // create performs the prior's own checks. Only a prior that passes them is wrapped, so every
    // PyNormalInverseGammaPrior holds a validated prior.
    auto prior = NormalInverseGammaPrior::create(std::move(mean), precision, shape, scale);
    if (!prior) throw fs::bayesian_forecast_error(prior.error());
    return PyNormalInverseGammaPrior{std::move(*prior)};
}

// Wraps a copy of the prior in a new Python object each time it is called.
py::object prior_object(const NormalInverseGammaPrior& prior) { return py::cast(PyNormalInverseGammaPrior{prior}); }

std::string prior_repr(const PyNormalInverseGammaPrior& p) {
    return fmt::format("NormalInverseGammaPrior(coefficient_count={}, variance_shape={}, variance_scale={})",
                       p.prior.size(), format::decimal(p.prior.variance_shape()),
                       format::decimal(p.prior.variance_scale()));
}

// ------------------------------------------------------------------ the model

PyBayesianAutoRegression make_model(py::handle order_arg, py::handle prior_arg) {
    // The order is converted and the prior is unwrapped before any of the order checks run, so
    // argument conversion errors are reported first.
    const std::uint64_t order = args::u64(order_arg, "order");
    const NormalInverseGammaPrior& prior =
        args::instance<PyNormalInverseGammaPrior>(prior_arg, "prior", "NormalInverseGammaPrior").prior;
    // Rejects order 0, because an AR model needs at least one lag.
    if (order == 0) throw fs::bayesian_forecast_error(invalid("AR order must be at least one"));
    // order + 1 coefficients must be countable in a machine word.
    if (order == std::numeric_limits<std::size_t>::max())
        throw fs::bayesian_forecast_error(invalid("AR order is too large to represent its coefficients"));
    // The prior must have one entry for the intercept and one per lag. For example, AR(2) needs 3
    // entries, and a 2-entry prior raises with "AR(2) requires 3 coefficient prior entries".
    if (prior.size() != order + 1)
        throw fs::bayesian_forecast_error(invalid(fmt::format(
            "AR({0}) requires {1} coefficient prior entries (intercept plus {0} lags)", order, order + 1)));
    return PyBayesianAutoRegression(order, prior);
}

py::object fit(const PyBayesianAutoRegression& model, py::handle observations_arg, py::handle chains_arg,
               py::handle draws_arg, py::handle seed_arg) {
    // Every argument is converted while the lock is still held. Only the core fit runs with the
    // lock released.
    std::vector<double> observations = fs::real_vector(observations_arg, "observations");
    const std::uint64_t chains = args::u64(chains_arg, "chains");
    const std::uint64_t draws = args::u64(draws_arg, "draws");
    const std::uint64_t seed = args::u64(seed_arg, "seed");
    // The configuration takes a copy of the model's prior, so the fit keeps no link to the model
    // object.
    BayesianArConfig config{model.prior(), model.order(), chains, draws, seed};
    // The unlocked work reads only the local C++ vector and config, and touches no Python objects.
    BayesianArPosterior posterior = fs::unlocked([&] { return bayesian_ar::fit_bayesian_ar(observations, config); });
    // The converted series and the configuration are moved into the fit. time_count,
    // regression_count and to_arviz all read the series stored there.
    return py::cast(PyBayesianArFit(std::move(posterior), std::move(observations), std::move(config)));
}

std::string model_repr(const PyBayesianAutoRegression& model) {
    return fmt::format("BayesianAutoRegression(order={}, coefficient_count={})", model.order(), model.prior().size());
}

// ------------------------------------------------------------------ fit members

py::object forecast(const PyBayesianArFit& fit, py::handle steps_arg, py::handle seed_arg) {
    // steps and seed are converted before the lock is released, so a bad argument raises without
    // starting a forecast.
    const std::uint64_t steps = args::u64(steps_arg, "steps");
    const std::uint64_t seed = args::u64(seed_arg, "seed");
    // The fit is immutable, so reading it without the lock is safe.
    return py::cast(PyBayesianArForecast{fs::unlocked([&] { return fit.core().forecast(steps, seed); })});
}

// time_count is the length of the stored series, not the number of regression rows.
std::string fit_repr(const PyBayesianArFit& fit) {
    const fs::FitShape shape = fit.shape();
    return fmt::format("BayesianARFit(order={}, chains={}, draws={}, time_count={})", fit.core().order, shape.chains,
                       shape.draws, fit.observations().size());
}

// ------------------------------------------------------------------ forecast members

fs::PathShape forecast_shape(const PyBayesianArForecast& f) { return fs::path_shape(f.paths.observation_paths); }

// The shape is taken from the observation paths, which share their dimensions with the
// conditional-mean paths.
std::string forecast_repr(const PyBayesianArForecast& f) {
    const fs::PathShape shape = forecast_shape(f);
    return fmt::format("BayesianARForecast(chains={}, draws={}, steps={})", shape.chains, shape.draws, shape.steps);
}

// ------------------------------------------------------------------ classes

constexpr const char* kPriorDoc =
    "NormalInverseGammaPrior(coefficient_mean, coefficient_precision, variance_shape, variance_scale)\n--\n\n"
    "Conjugate prior for a Gaussian autoregression.\n\n"
    "If beta contains ``[intercept, lag_1, ..., lag_p]``, then\n"
    "``beta | sigma2 ~ Normal(mean, sigma2 * precision^-1)`` and\n"
    "``sigma2 ~ InverseGamma(variance_shape, variance_scale)``.";

// In each docstring, the first line followed by "--" and a blank line is the CPython convention
// that supplies the signature for introspection.
constexpr const char* kModelDoc =
    "BayesianAutoRegression(order, prior)\n--\n\n"
    "Directly observed Gaussian Bayesian AR(p) model.\n\n"
    "This is distinct from ``LinearGaussianStateSpace.stationary_ar1``: the\n"
    "latter is a latent AR(1) observed with separate measurement noise.";

// Every property returns a fresh copy of the prior's data. Changing a returned array does not
// change the prior.
void add_prior(py::module_& m) {
    define_class<PyNormalInverseGammaPrior>(
        m, "NormalInverseGammaPrior", kPriorDoc,
        [](auto& c) {
            using P = PyNormalInverseGammaPrior;
            // py::init with a factory sends the raw handles to make_prior, so conversion messages
            // come from the args helpers, not from pybind11's overload resolution.
            c.def(py::init(&make_prior), py::arg("coefficient_mean"), py::arg("coefficient_precision"),
                  py::arg("variance_shape"), py::arg("variance_scale"),
                  "__init__($self, coefficient_mean, coefficient_precision, variance_shape, variance_scale)\n--\n\n");
            c.def_property_readonly("coefficient_mean", [](const P& p) {
                return fs::vector_array(std::vector<double>(p.prior.coefficient_mean()));
            });
            // The flat precision storage is copied and shaped k by k, where k is the coefficient
            // count. With 3 coefficients, 9 values become a 3×3 array.
            c.def_property_readonly("coefficient_precision", [](const P& p) {
                const auto k = static_cast<py::ssize_t>(p.prior.size());
                return generic_results::adopt(std::vector<double>(p.prior.coefficient_precision()), {k, k});
            });
            c.def_property_readonly("variance_shape", [](const P& p) { return p.prior.variance_shape(); });
            c.def_property_readonly("variance_scale", [](const P& p) { return p.prior.variance_scale(); });
            c.def_property_readonly("coefficient_count", [](const P& p) { return p.prior.size(); });
            c.def("__repr__", &prior_repr);
        },
        py::is_final());
}

// define_fit_batch attaches the batch-fitting method to this class using the autoregression's help
// text.
void add_model(py::module_& m) {
    define_class<PyBayesianAutoRegression>(
        m, "BayesianAutoRegression", kModelDoc,
        [](auto& c) {
            using M = PyBayesianAutoRegression;
            forecast_batch::define_fit_batch(c, forecast_batch::kArFitBatchText);
            c.def(py::init(&make_model), py::arg("order"), py::arg("prior"), "__init__($self, order, prior)\n--\n\n");
            c.def_property_readonly("order", &M::order);
            c.def_property_readonly("prior", [](const M& model) { return prior_object(model.prior()); });
            // The default seed 42 is a fixed value, so a call that gives no seed always produces
            // the same draws.
            c.def("fit", &fit, py::arg("observations"), py::arg("chains") = 4, py::arg("draws") = 1000,
                  py::arg("seed") = 42, "fit($self, observations, chains=4, draws=1000, seed=42)\n--\n\n");
            c.def("__repr__", &model_repr);
        },
        py::is_final());
    // The alias is the very class object, read back from the module.
    add_to_module(m, "BayesianAR", m.attr("BayesianAutoRegression"));
}

// get_samples returns the same dictionary that posterior() builds, with coefficient,
// innovation_variance and innovation_sd.
void add_fit(py::module_& m) {
    define_class<PyBayesianArFit>(
        m, "BayesianARFit", "",
        [](auto& c) {
            using Fit = PyBayesianArFit;
            c.def("summary", [](const Fit& f) { return fs::fit_summary(f); },
                  "summary($self)\n--\n\nRank-normalized folded split R-hat, bulk/tail ESS, MCSE and HDIs.");
            c.def("diagnostics", [](const Fit& f) { return fs::fit_diagnostics(f); }, "diagnostics($self)\n--\n\n");
            c.def_property_readonly("sampler_stats", [](const Fit& f) { return fs::fit_sampler_stats(f); });
            c.def_property_readonly("order", [](const Fit& f) { return f.core().order; });
            c.def_property_readonly("chains", [](const Fit& f) { return f.shape().chains; });
            c.def_property_readonly("draws", [](const Fit& f) { return f.shape().draws; });
            c.def_property_readonly("time_count", [](const Fit& f) { return f.observations().size(); });
            // This is the number of usable regression rows: the first order observations have no
            // full set of lags. For example, 10 observations with order 2 give 8.
            c.def_property_readonly("regression_count",
                                    [](const Fit& f) { return f.observations().size() - f.core().order; });
            c.def_property_readonly("seed", [](const Fit& f) { return f.config().seed; });
            c.def("get_samples", [](const Fit& f) { return f.posterior(); }, "get_samples($self)\n--\n\n");
            // The forecast's default seed, 43, differs from fit's default of 42, so the defaults
            // do not reuse the fit's random stream.
            c.def("forecast", &forecast, py::arg("steps"), py::arg("seed") = 43,
                  "forecast($self, steps, seed=43)\n--\n\n");
            c.def("to_arviz", [](const Fit& f) { return fs::fit_to_arviz(f, f.observations()); },
                  "to_arviz($self)\n--\n\nExport coefficient and innovation-variance draws to ArviZ.");
            c.def("__repr__", &fit_repr);
        },
        py::is_final());
}

// The samples properties return every path. The mean properties return per-step averages. The
// quantile and interval methods hand fs::quantile_array or fs::quantile_interval a callback that
// computes the quantiles they request from the stored paths.
void add_forecast(py::module_& m) {
    define_class<PyBayesianArForecast>(
        m, "BayesianARForecast", "",
        [](auto& c) {
            using F = PyBayesianArForecast;
            c.def_property_readonly("chains", [](const F& f) { return forecast_shape(f).chains; });
            c.def_property_readonly("draws", [](const F& f) { return forecast_shape(f).draws; });
            c.def_property_readonly("steps", [](const F& f) { return forecast_shape(f).steps; });
            c.def_property_readonly("conditional_mean_samples",
                                    [](const F& f) { return fs::path_array(f.paths.conditional_mean_paths); });
            c.def_property_readonly("observation_samples",
                                    [](const F& f) { return fs::path_array(f.paths.observation_paths); });
            c.def_property_readonly("conditional_mean",
                                    [](const F& f) { return fs::mean_array(f.paths.conditional_mean_means()); });
            c.def_property_readonly("observation_mean",
                                    [](const F& f) { return fs::mean_array(f.paths.observation_means()); });
            c.def(
                "conditional_mean_quantile",
                [](const F& f, py::handle p) {
                    // The probability is converted before any quantile is computed, so a
                    // non-numeric argument raises TypeError or ValueError from the converter.
                    return fs::quantile_array(args::f64(p, "probability"),
                                              [&](auto ps) { return f.paths.conditional_mean_quantiles(ps); });
                },
                py::arg("probability"), "conditional_mean_quantile($self, probability)\n--\n\n");
            c.def(
                "observation_quantile",
                [](const F& f, py::handle p) {
                    return fs::quantile_array(args::f64(p, "probability"),
                                              [&](auto ps) { return f.paths.observation_quantiles(ps); });
                },
                py::arg("probability"), "observation_quantile($self, probability)\n--\n\n");
            c.def(
                "conditional_mean_interval",
                [](const F& f, py::handle level) {
                    // The level, 0.95 by default, is passed to fs::quantile_interval, which
                    // chooses the probabilities to request from the callback.
                    return fs::quantile_interval(args::f64(level, "level"),
                                                 [&](auto ps) { return f.paths.conditional_mean_quantiles(ps); });
                },
                py::arg("level") = 0.95,
                "conditional_mean_interval($self, level=0.95)\n--\n\n"
                "Pointwise equal-tailed interval for the recursive conditional mean.");
            c.def(
                "interval",
                [](const F& f, py::handle level) {
                    return fs::quantile_interval(args::f64(level, "level"),
                                                 [&](auto ps) { return f.paths.observation_quantiles(ps); });
                },
                py::arg("level") = 0.95,
                "interval($self, level=0.95)\n--\n\n"
                "Pointwise equal-tailed posterior-predictive interval for future observations.");
            // These two properties are fixed strings describing how the interval was built. They
            // do not depend on the forecast's data.
            c.def_property_readonly("uncertainty_kind",
                                    [](const F&) { return "parameter_integrated_posterior_predictive"; });
            c.def_property_readonly("interval_kind", [](const F&) { return "pointwise_equal_tailed"; });
            c.def("__repr__", &forecast_repr);
        },
        py::is_final());
}

}  // namespace

// The prior's class is registered first, so the model, fit and forecast classes are registered
// after the class they return or accept. The BayesianAR alias is added inside add_model after its
// class exists.
void register_module(py::module_& m) {
    add_prior(m);
    add_model(m);
    add_fit(m);
    add_forecast(m);
}

}  // namespace vornak::bindings::ar
