// The seasonal family's model class; its fit and forecast classes are the shared ones.
#include "forecasting/seasonal.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "base/format.hpp"
#include "state_space/model.hpp"
#include "toolkit.hpp"

namespace vornak::bindings::seasonal {

namespace fs = forecast_support;

namespace {

// The mode of an inverse-gamma distribution is scale / (shape + 1). With shape 2 and scale 3 this
// gives 1.0.
double prior_mode(const bayesian_forecast::InverseGammaParameters& prior) { return prior.scale / (prior.shape + 1.0); }

// The arguments are converted in signature order, and each conversion raises on a bad value before
// the next is read. initial_seasonal_effects stays absent when None is passed.
PyBayesianSeasonalLocalLevel make_model(py::handle period_arg, py::handle level_prior_arg,
                                        py::handle seasonal_prior_arg, py::handle observation_prior_arg,
                                        py::handle initial_level_arg, py::handle effects_arg,
                                        py::handle level_variance_arg, py::handle seasonal_variance_arg) {
    SeasonalLocalLevelConfig config;
    config.period = args::u64(period_arg, "period");
    config.level_variance_prior = fs::inverse_gamma_parameters(level_prior_arg, "level_variance_prior");
    config.seasonal_variance_prior = fs::inverse_gamma_parameters(seasonal_prior_arg, "seasonal_variance_prior");
    config.observation_variance_prior =
        fs::inverse_gamma_parameters(observation_prior_arg, "observation_variance_prior");
    config.initial_level = args::f64(initial_level_arg, "initial_level");
    std::optional<std::vector<double>> effects;
    if (!effects_arg.is_none()) effects = fs::real_vector(effects_arg, "initial_seasonal_effects");
    config.initial_level_variance = args::f64(level_variance_arg, "initial_level_variance");
    config.initial_seasonal_variance = args::f64(seasonal_variance_arg, "initial_seasonal_variance");

    if (!effects) {
        // The default cycle holds `period` zeros: a period no model can have is refused
        // before they are made, or a huge one would exhaust memory making them.
        if (auto ok = state_space::check_seasonal_period(config.period); !ok) throw fs::inference_error(ok.error());
        effects.emplace(config.period, 0.0);
    }
    // The state-space form is built only to check the settings. Prior modes stand in for the three
    // variances, and the built form is then discarded; only the configuration is kept.
    const auto built = state_space::LinearGaussianStateSpace::seasonal_local_level(
        config.period, *effects, prior_mode(config.level_variance_prior), prior_mode(config.seasonal_variance_prior),
        prior_mode(config.observation_variance_prior), config.initial_level, config.initial_level_variance,
        config.initial_seasonal_variance);
    // When the build fails, the model is not made and the build's error is raised.
    if (!built) throw fs::inference_error(built.error());
    // The effects are moved only after the build has read them. Supplied effects are stored as
    // given, and defaults as `period` zeros.
    config.initial_seasonal_effects = std::move(*effects);
    return PyBayesianSeasonalLocalLevel{std::move(config)};
}

}  // namespace

void SeasonalFamily::define_getters(py::class_<Model>& cls) {
    cls.def_property_readonly("period", [](const Model& m) { return m.config.period; });
    cls.def_property_readonly("initial_seasonal_effects", [](const Model& m) {
        // Copies the stored effects, so the returned array owns its own vector and the model's
        // configuration stays intact.
        return fs::vector_array(std::vector<double>(m.config.initial_seasonal_effects));
    });
}

void SeasonalFamily::define_constructor(py::class_<Model>& cls) {
    // The period and the three priors are required. The initial level defaults to 0.0, the level
    // variance to 100.0 and the seasonal variance to 10.0, and no effects means a cycle of zeros.
    cls.def(py::init(&make_model), py::arg("period"), py::arg("level_variance_prior"),
            py::arg("seasonal_variance_prior"), py::arg("observation_variance_prior"), py::arg("initial_level") = 0.0,
            py::arg("initial_seasonal_effects") = py::none(), py::arg("initial_level_variance") = 100.0,
            py::arg("initial_seasonal_variance") = 10.0,
            "__init__($self, period, level_variance_prior, seasonal_variance_prior, observation_variance_prior, "
            "initial_level=0.0, initial_seasonal_effects=None, initial_level_variance=100.0, "
            "initial_seasonal_variance=10.0)\n--\n\n");
}

std::string SeasonalFamily::repr(const Model& model) {
    // The repr shows only the period and the initial level; the level is written by
    // format::decimal.
    return fmt::format("BayesianSeasonalLocalLevel(period={}, initial_level={})", model.config.period,
                       format::decimal(model.config.initial_level));
}

// Registers the model, fit and forecast classes of the seasonal family through the shared
// templates.
void register_module(py::module_& m) { state_family::register_family<SeasonalFamily>(m); }

}  // namespace vornak::bindings::seasonal
