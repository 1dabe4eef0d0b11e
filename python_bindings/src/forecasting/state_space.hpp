// The fixed-parameter linear Gaussian state-space engine from Python: a model built
// from its matrices or by one of the standard constructors, its Kalman filter and
// smoother, and closed-form forecasts with Gaussian intervals. Nothing is sampled.
//
// The namespace sits under `forecasting` so that inside the bindings the name
// `state_space` keeps meaning the core engine everywhere else.
#pragma once

#include <pybind11/pybind11.h>

namespace vornak::bindings::forecasting::state_space {

namespace py = pybind11;

// LinearGaussianStateSpace, KalmanFilterResult, KalmanSmootherResult, ForecastResult.
void register_module(py::module_& m);

}  // namespace vornak::bindings::forecasting::state_space
