// The local-level family's model class; its fit and forecast classes are the shared ones.
#include "forecasting/local_level.hpp"

#include <fmt/format.h>

#include <cmath>

#include "base/format.hpp"
#include "toolkit.hpp"

namespace vornak::bindings::local_level {

namespace fs = forecast_support;

namespace {

// Builds the model from Python arguments. Each prior is converted under its own argument name so
// errors name the offending parameter, and the two initial values are checked before the model
// exists. A failed check raises the converted BayesianForecastError. Fields not set here keep the
// defaults of a default-constructed LocalLevelConfig.
PyBayesianLocalLevel make_model(py::handle process_prior_arg, py::handle observation_prior_arg,
                                py::handle initial_mean_arg, py::handle initial_variance_arg) {
    LocalLevelConfig config;
    config.process_variance_prior = fs::inverse_gamma_parameters(process_prior_arg, "process_variance_prior");
    config.observation_variance_prior =
        fs::inverse_gamma_parameters(observation_prior_arg, "observation_variance_prior");
    config.initial_mean = args::f64(initial_mean_arg, "initial_mean");
    config.initial_variance = args::f64(initial_variance_arg, "initial_variance");
    // std::isfinite rejects NaN and both infinities, so only a real number passes as the initial
    // mean.
    if (!std::isfinite(config.initial_mean))
        throw fs::bayesian_forecast_error(BayesianForecastError::invalid_configuration("initial mean must be finite"));
    // Zero is rejected along with negative, NaN and infinite values, as the message states.
    if (!bayesian_forecast::finite_positive(config.initial_variance))
        throw fs::bayesian_forecast_error(
            BayesianForecastError::invalid_configuration("initial variance must be finite and strictly positive"));
    return PyBayesianLocalLevel{config};
}

}  // namespace

void LocalLevelFamily::define_getters(py::class_<Model>& cls) {
    cls.def_property_readonly("initial_mean", [](const Model& m) { return m.config.initial_mean; });
    cls.def_property_readonly("initial_variance", [](const Model& m) { return m.config.initial_variance; });
    // Each prior is stored as raw parameters and handed back through fs::inverse_gamma_prior on
    // every read.
    cls.def_property_readonly("process_variance_prior", [](const Model& m) {
        return fs::inverse_gamma_prior(m.config.process_variance_prior);
    });
    cls.def_property_readonly("observation_variance_prior", [](const Model& m) {
        return fs::inverse_gamma_prior(m.config.observation_variance_prior);
    });
}

void LocalLevelFamily::define_constructor(py::class_<Model>& cls) {
    // The defaults 0.0 and 100.0 must match the text signature in the docstring; the "--" line
    // lets Python read that first line as the signature.
    cls.def(py::init(&make_model), py::arg("process_variance_prior"), py::arg("observation_variance_prior"),
            py::arg("initial_mean") = 0.0, py::arg("initial_variance") = 100.0,
            "__init__($self, process_variance_prior, observation_variance_prior, initial_mean=0.0, "
            "initial_variance=100.0)\n--\n\n");
}

// Every number goes through format::decimal, and each prior is printed as its (shape, scale) pair.
std::string LocalLevelFamily::repr(const Model& model) {
    const LocalLevelConfig& c = model.config;
    using format::decimal;
    return fmt::format(
        "BayesianLocalLevel(initial_mean={}, initial_variance={}, process_variance_prior=({}, {}), "
        "observation_variance_prior=({}, {}))",
        decimal(c.initial_mean), decimal(c.initial_variance), decimal(c.process_variance_prior.shape),
        decimal(c.process_variance_prior.scale), decimal(c.observation_variance_prior.shape),
        decimal(c.observation_variance_prior.scale));
}

// The model, fit and forecast classes all come from the shared state_family template, driven by
// LocalLevelFamily's names, counts, variances, terminals and paths.
void register_module(py::module_& m) { state_family::register_family<LocalLevelFamily>(m); }

}  // namespace vornak::bindings::local_level
