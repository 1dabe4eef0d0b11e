// The local-linear-trend family's model class; its fit and forecast classes are the
// shared ones.
#include "forecasting/trend.hpp"

#include <fmt/format.h>

#include <cmath>

#include "base/format.hpp"
#include "sampling/generic_results.hpp"
#include "toolkit.hpp"

namespace vornak::bindings::trend {

namespace fs = forecast_support;

namespace {

// Raises the InferenceError that an invalid-configuration BayesianForecastError maps to, carrying
// `text`. It never returns, so make_model stops at the first failed check.
[[noreturn]] void refuse(const char* text) {
    throw fs::bayesian_forecast_error(BayesianForecastError::invalid_configuration(text));
}

// All eight arguments are converted before any value is checked: first the three priors, where
// anything but an InverseGammaPrior raises TypeError, then the five numbers. A wrong type is
// therefore reported ahead of a bad value.
PyBayesianLocalLinearTrend make_model(py::handle level_prior_arg, py::handle slope_prior_arg,
                                      py::handle observation_prior_arg, py::handle level_arg, py::handle slope_arg,
                                      py::handle level_variance_arg, py::handle slope_variance_arg,
                                      py::handle covariance_arg) {
    LocalLinearTrendConfig config;
    config.level_variance_prior = fs::inverse_gamma_parameters(level_prior_arg, "level_variance_prior");
    config.slope_variance_prior = fs::inverse_gamma_parameters(slope_prior_arg, "slope_variance_prior");
    config.observation_variance_prior =
        fs::inverse_gamma_parameters(observation_prior_arg, "observation_variance_prior");
    const double level = args::f64(level_arg, "initial_level");
    const double slope = args::f64(slope_arg, "initial_slope");
    const double v = args::f64(level_variance_arg, "initial_level_variance");
    const double s = args::f64(slope_variance_arg, "initial_slope_variance");
    const double c = args::f64(covariance_arg, "initial_level_slope_covariance");

    using bayesian_forecast::finite_positive;
    // The checks run in a fixed order: finite level and slope, then finite positive variances and
    // a finite covariance, then positive definiteness. The last step may divide by √v only because
    // v > 0 is already known here.
    if (!(std::isfinite(level) && std::isfinite(slope))) refuse("initial level and slope must be finite");
    if (!(finite_positive(v) && finite_positive(s) && std::isfinite(c)))
        refuse("initial variances must be finite and positive and covariance must be finite");
    // The Schur complement of the level variance; c / √v rather than c² / v, which
    // overflows for covariances the matrix can hold.
    const double r = c / std::sqrt(v);
    // With v > 0, the matrix [[v, c], [c, s]] is positive definite exactly when s − c²/v > 0. For
    // example, v = 100, s = 10 and c = 30 give r = 3 and 10 − 9 = 1, which is accepted. With c =
    // 40, r = 4 and 10 − 16 = −6, which is refused.
    if (!finite_positive(s - r * r)) refuse("initial state covariance must be positive definite");

    config.initial_mean = {level, slope};
    // The covariance is stored row-major as [[v, c], [c, s]]. The initial_covariance getter reads
    // these four values back in this order as shape (2, 2).
    config.initial_covariance = {v, c, c, s};
    return PyBayesianLocalLinearTrend{config};
}

}  // namespace

void TrendFamily::define_getters(py::class_<Model>& cls) {
    cls.def_property_readonly("initial_level", [](const Model& m) { return m.config.initial_mean[0]; });
    cls.def_property_readonly("initial_slope", [](const Model& m) { return m.config.initial_mean[1]; });
    cls.def_property_readonly("initial_covariance", [](const Model& m) {
        const auto& c = m.config.initial_covariance;
        // The four stored entries are copied into a new vector, so each access returns a fresh
        // array and never a view of the model's config.
        return generic_results::adopt(std::vector<double>(c.begin(), c.end()), {2, 2});
    });
    cls.def_property_readonly("level_variance_prior", [](const Model& m) {
        return fs::inverse_gamma_prior(m.config.level_variance_prior);
    });
    cls.def_property_readonly("slope_variance_prior", [](const Model& m) {
        return fs::inverse_gamma_prior(m.config.slope_variance_prior);
    });
    cls.def_property_readonly("observation_variance_prior", [](const Model& m) {
        return fs::inverse_gamma_prior(m.config.observation_variance_prior);
    });
}

void TrendFamily::define_constructor(py::class_<Model>& cls) {
    // The default initial state (variances 100 and 10, covariance 0) passes every check, since 10
    // − 0 > 0. The trailing "\n--\n\n" marks the first docstring line as the text signature Python
    // reports.
    cls.def(py::init(&make_model), py::arg("level_variance_prior"), py::arg("slope_variance_prior"),
            py::arg("observation_variance_prior"), py::arg("initial_level") = 0.0, py::arg("initial_slope") = 0.0,
            py::arg("initial_level_variance") = 100.0, py::arg("initial_slope_variance") = 10.0,
            py::arg("initial_level_slope_covariance") = 0.0,
            "__init__($self, level_variance_prior, slope_variance_prior, observation_variance_prior, "
            "initial_level=0.0, initial_slope=0.0, initial_level_variance=100.0, initial_slope_variance=10.0, "
            "initial_level_slope_covariance=0.0)\n--\n\n");
}

std::string TrendFamily::repr(const Model& model) {
    // Only the initial level and slope are shown, each written with format::decimal.
    return fmt::format("BayesianLocalLinearTrend(initial_level={}, initial_slope={})",
                       format::decimal(model.config.initial_mean[0]), format::decimal(model.config.initial_mean[1]));
}

void register_module(py::module_& m) { state_family::register_family<TrendFamily>(m); }

}  // namespace vornak::bindings::trend
