// What the three state families share outside their templates.
#include "forecasting/state_family.hpp"

namespace vornak::bindings::state_family {

py::object inverse_gamma_prior(const bayesian_forecast::InverseGammaParameters& prior) {
    auto made = bayesian_forecast::InverseGammaPrior::create(prior.shape, prior.scale);
    if (!made) throw fs::bayesian_forecast_error(made.error());
    return py::cast(fs::PyInverseGammaPrior{*made});
}

}  // namespace vornak::bindings::state_family
