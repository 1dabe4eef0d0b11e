"""Reference values for the structural model tests.

- "assembled": a level + damped trend + trigonometric seasonal + AR(2) + regression
  model, its matrices laid out here independently of the C++ assembly, filtered by
  statsmodels' KalmanFilter over a series with missing values and time-varying design
  rows. Our initial moments describe the state one step before the first observation,
  so statsmodels is initialised with those of the first observed state: T m0 and
  T P0 T' + Q. Gives the log likelihood and the filtered means.
- "local_level_forecast": the predictive moments of a local level (q = 0.3, noise 0.5)
  whose state is known to be 2.0 one step before the first forecast step, from
  statsmodels' KalmanFilter over missing values.

Needs numpy and statsmodels (from PyPI); the C++ tests read only the JSON.
    python3 make_structural_fixtures.py
"""

import json
import os

import numpy as np
from statsmodels.tsa.statespace.kalman_filter import KalmanFilter

TWO_PI = 6.283185307179586


def block_diag(*blocks):
    n = sum(b.shape[0] for b in blocks)
    out = np.zeros((n, n))
    o = 0
    for b in blocks:
        d = b.shape[0]
        out[o:o + d, o:o + d] = b
        o += d
    return out


def filter_known(t, q, m0, p0, h_var, y, design):
    n = t.shape[0]
    kf = KalmanFilter(k_endog=1, k_states=n, k_posdef=n)
    kf.bind(np.asarray(y, dtype=float).reshape(1, -1))
    kf["design"] = design
    kf["obs_cov"] = np.array([[h_var]])
    kf["transition"] = t
    kf["selection"] = np.eye(n)
    kf["state_cov"] = q
    kf.initialize_known(t @ m0, t @ p0 @ t.T + q)
    return kf.filter()


def assembled(rng):
    # level: innovation InverseGamma(2, 0.9) whose point value is 0.3
    level_t, level_z, level_q = np.eye(1), np.ones(1), [0.3]
    level_m, level_p = np.array([1.0]), np.array([[2.0]])
    delta = 0.9
    trend_t = np.array([[1.0, delta], [0.0, delta]])
    trend_z, trend_q = np.array([1.0, 0.0]), [0.1, 0.01]
    trend_m, trend_p = np.array([0.5, 0.1]), np.array([[1.0, 0.2], [0.2, 0.5]])
    period, harmonics = 12.0, 2
    seas_t = np.zeros((4, 4))
    for j in range(1, harmonics + 1):
        lam = TWO_PI * j / period
        r = 2 * (j - 1)
        seas_t[r:r + 2, r:r + 2] = [[np.cos(lam), np.sin(lam)], [-np.sin(lam), np.cos(lam)]]
    seas_z, seas_q = np.array([1.0, 0.0, 1.0, 0.0]), [0.05] * 4
    seas_m, seas_p = np.zeros(4), 3.0 * np.eye(4)
    ar_t = np.array([[0.5, 0.3], [1.0, 0.0]])
    ar_z, ar_q = np.array([1.0, 0.0]), [0.4, 0.0]
    ar_m, ar_p = np.array([0.2, -0.1]), np.array([[1.5, 0.3], [0.3, 1.5]])
    reg_t, reg_q = np.eye(2), [0.0, 0.02]
    reg_m, reg_p = np.array([0.2, -0.4]), np.array([[2.0, 0.1], [0.1, 1.0]])
    h_var = 0.7

    t = block_diag(level_t, trend_t, seas_t, ar_t, reg_t)
    q = np.diag(level_q + trend_q + seas_q + ar_q + reg_q)
    m0 = np.concatenate([level_m, trend_m, seas_m, ar_m, reg_m])
    p0 = block_diag(level_p, trend_p, seas_p, ar_p, reg_p)
    steps = 60
    exog = rng.normal(size=(steps, 2))
    fixed_row = np.concatenate([level_z, trend_z, seas_z, ar_z])
    rows = np.column_stack([np.tile(fixed_row, (steps, 1)), exog])
    y = 3.0 + np.sin(np.arange(steps) * TWO_PI / 12.0) + exog @ np.array([0.5, -1.0]) + rng.normal(size=steps)
    y[[0, 7, 8, 30, 59]] = np.nan
    design = np.zeros((1, t.shape[0], steps))
    design[0] = rows.T
    res = filter_known(t, q, m0, p0, h_var, y, design)
    return {
        "y": [None if np.isnan(v) else float(v) for v in y],
        "exog": [float(v) for v in exog.ravel()],
        "log_likelihood": float(np.sum(res.llf_obs)),
        "filtered_means": [float(v) for v in res.filtered_state.T.ravel()],
    }


def local_level_forecast():
    q, h_var, level, steps = 0.3, 0.5, 2.0, 6
    res = filter_known(np.eye(1), np.array([[q]]), np.array([level]), np.zeros((1, 1)), h_var,
                       np.full(steps, np.nan), np.ones((1, 1)))
    return {
        "q": q, "observation_variance": h_var, "terminal_level": level,
        "means": [float(v) for v in res.forecasts[0]],
        "variances": [float(v) for v in res.forecasts_error_cov[0, 0]],
    }


def main():
    rng = np.random.default_rng(20261214)
    doc = {"assembled": assembled(rng), "local_level_forecast": local_level_forecast()}
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "structural_fixtures.json")
    with open(path, "w") as f:
        json.dump(doc, f, separators=(",", ":"))
        f.write("\n")


if __name__ == "__main__":
    main()
