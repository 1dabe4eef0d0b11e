"""Writes state_forecasts.json: for the local level and the local linear trend, a long
series simulated from the model with known variances, and statsmodels'
UnobservedComponents forecast of it at those variances: per step the mean and the
variance of the next observations. A Bayesian fit whose variance priors are
concentrated at the same values forecasts the same distribution, up to Monte Carlo
error.

Our initial state describes the time one step before the first observation, so
statsmodels is initialised with the predicted state of the first time,
initialize_known(T m0, T C0 T' + Q).

Run from this folder: python3 make_state_forecasts.py
"""

import json
from pathlib import Path

import numpy as np
from statsmodels.tsa.statespace.structural import UnobservedComponents

STEPS = 12
N = 300


def local_level(rng):
    level_variance, observation_variance = 0.3, 1.0
    level = 5.0 + np.cumsum(rng.normal(0.0, np.sqrt(level_variance), N))
    y = level + rng.normal(0.0, np.sqrt(observation_variance), N)
    m0, c0 = np.array([0.0]), np.array([[100.0]])
    q = np.diag([level_variance])
    t = np.eye(1)
    model = UnobservedComponents(y, "llevel")
    model.ssm.initialize_known(t @ m0, t @ c0 @ t.T + q)
    params = [observation_variance, level_variance]  # sigma2.irregular, sigma2.level
    return y, {"level_variance": level_variance, "observation_variance": observation_variance,
               "initial_mean": m0.tolist(), "initial_covariance": c0.tolist()}, model, params


def local_linear_trend(rng):
    level_variance, slope_variance, observation_variance = 0.2, 0.01, 0.5
    slope = 0.1 + np.cumsum(rng.normal(0.0, np.sqrt(slope_variance), N))
    level = 2.0 + np.cumsum(slope + rng.normal(0.0, np.sqrt(level_variance), N))
    y = level + rng.normal(0.0, np.sqrt(observation_variance), N)
    m0, c0 = np.array([0.0, 0.0]), np.diag([100.0, 10.0])
    q = np.diag([level_variance, slope_variance])
    t = np.array([[1.0, 1.0], [0.0, 1.0]])
    model = UnobservedComponents(y, "lltrend")
    model.ssm.initialize_known(t @ m0, t @ c0 @ t.T + q)
    params = [observation_variance, level_variance, slope_variance]  # irregular, level, trend
    return y, {"level_variance": level_variance, "slope_variance": slope_variance,
               "observation_variance": observation_variance, "initial_mean": m0.tolist(),
               "initial_covariance": c0.tolist()}, model, params


def main():
    rng = np.random.default_rng(20240917)
    out = {}
    for name, make in (("local_level", local_level), ("local_linear_trend", local_linear_trend)):
        y, truth, model, params = make(rng)
        forecast = model.filter(params).get_forecast(STEPS)
        out[name] = {
            "y": y.tolist(),
            **truth,
            "mean": np.asarray(forecast.predicted_mean).tolist(),
            "variance": np.asarray(forecast.var_pred_mean).tolist(),
        }
    Path(__file__).with_name("state_forecasts.json").write_text(json.dumps(out, indent=1) + "\n")


if __name__ == "__main__":
    main()
