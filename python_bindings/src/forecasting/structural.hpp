// Structural time-series models from Python: variance parameters, named components
// and the model that assembles them (each checked when it is made, so a model object
// always holds a valid configuration), its Gibbs fit and prior prediction, the fitted
// posterior and the path container of forecasts and prior predictions.
//
// Building, writing and reading components and models raises StateSpaceError; fitting,
// predicting, forecasting and the fit's JSON raise InferenceError. The namespace sits
// under `forecasting` so that inside the bindings the name `structural` keeps meaning
// the core models everywhere else.
#pragma once

#include <pybind11/pybind11.h>

namespace vornak::bindings::forecasting::structural {

namespace py = pybind11;

// VarianceParameter, StructuralComponent, StructuralModel, StructuralFit,
// StructuralForecast.
void register_module(py::module_& m);

}  // namespace vornak::bindings::forecasting::structural
