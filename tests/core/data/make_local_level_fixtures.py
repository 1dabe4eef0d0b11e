"""Reference filters and smoothers for the local level and local linear trend tests.

Writes local_level_reference.json beside this file: for each case a series (null
marks a missing observation), the initial state and the fixed variances, and
statsmodels' KalmanFilter results for it: filtered means and variances (the
trend: 2-vectors and row-major 2 x 2 covariances) and smoothed ones.

Our initial state describes the time one step before the first observation, so
statsmodels is initialised with the predicted state of the first time,
initialize_known(T m0, T C0 T' + Q); its filtered and smoothed state t is our
state t + 1. Our state 0 is smoothed here by one further backward step,
J = C0 T' P1^-1, mean m0 + J (s1 - a1), covariance C0 + J (S1 - P1) J'.

Needs statsmodels (pip install statsmodels); run by hand, the JSON is committed.
"""

import json
from pathlib import Path

import numpy as np
from statsmodels.tsa.statespace.kalman_smoother import KalmanSmoother

HERE = Path(__file__).resolve().parent


def series(rng, n, slope=0.0):
    level = np.cumsum(rng.normal(scale=0.7, size=n)) + slope * np.arange(n)
    y = level + rng.normal(scale=1.0, size=n)
    y[[0, 1, 7, 15, 16, 17, n - 2, n - 1]] = np.nan  # leading, inner and trailing gaps
    return y


def run(y, transition, design, state_cov, obs_var, m0, c0):
    k = transition.shape[0]
    ks = KalmanSmoother(k_endog=1, k_states=k)
    ks.bind(y.reshape(1, -1))
    ks.tolerance = 0  # no steady-state shortcut: every step fully updated
    ks["design"] = design.reshape(1, k)
    ks["transition"] = transition
    ks["selection"] = np.eye(k)
    ks["state_cov"] = state_cov
    ks["obs_cov"] = np.array([[obs_var]])
    a1 = transition @ m0
    p1 = transition @ c0 @ transition.T + state_cov
    ks.initialize_known(a1, p1)
    res = ks.smooth()
    filtered = np.column_stack([m0, res.filtered_state])              # k x (n + 1)
    filtered_cov = np.concatenate([c0[:, :, None], res.filtered_state_cov], axis=2)
    s1 = res.smoothed_state[:, 0]
    v1 = res.smoothed_state_cov[:, :, 0]
    j = c0 @ transition.T @ np.linalg.inv(p1)
    s0 = m0 + j @ (s1 - a1)
    v0 = c0 + j @ (v1 - p1) @ j.T
    smoothed = np.column_stack([s0, res.smoothed_state])
    smoothed_cov = np.concatenate([v0[:, :, None], res.smoothed_state_cov], axis=2)
    return filtered, filtered_cov, smoothed, smoothed_cov


def as_list(x):
    return [None if np.isnan(v) else float(v) for v in x]


def local_level_case(y, m0, c0, w, v):
    f, fc, s, sc = run(y, np.eye(1), np.ones(1), np.array([[w]]), v, np.array([m0]), np.array([[c0]]))
    return {
        "observations": as_list(y), "initial_mean": m0, "initial_variance": c0,
        "process_variance": w, "observation_variance": v,
        "filtered_means": f[0].tolist(), "filtered_variances": fc[0, 0].tolist(),
        "smoothed_means": s[0].tolist(), "smoothed_variances": sc[0, 0].tolist(),
    }


def trend_case(y, m0, c0, wl, ws, v):
    t = np.array([[1.0, 1.0], [0.0, 1.0]])
    f, fc, s, sc = run(y, t, np.array([1.0, 0.0]), np.diag([wl, ws]), v, np.array(m0), np.array(c0))
    return {
        "observations": as_list(y), "initial_mean": m0, "initial_covariance": np.array(c0).ravel().tolist(),
        "level_variance": wl, "slope_variance": ws, "observation_variance": v,
        "filtered_means": f.T.ravel().tolist(), "filtered_covariances": fc.transpose(2, 0, 1).ravel().tolist(),
        "smoothed_means": s.T.ravel().tolist(), "smoothed_covariances": sc.transpose(2, 0, 1).ravel().tolist(),
    }


def main():
    rng = np.random.default_rng(22)
    y1 = series(rng, 40)
    y2 = series(rng, 40, slope=0.3)
    out = {
        "local_level": [
            local_level_case(y1, 0.5, 4.0, 0.5, 2.0),     # V >= R and W >= C mostly
            local_level_case(y1, -1.0, 0.01, 0.01, 0.001),  # V < R and W < C mostly
        ],
        "trend": [
            trend_case(y2, [0.0, 0.2], [[4.0, 0.5], [0.5, 1.0]], 0.3, 0.01, 1.5),
            trend_case(y2, [1.0, -0.1], [[0.5, 0.0], [0.0, 0.05]], 0.05, 0.002, 0.2),
        ],
    }
    (HERE / "local_level_reference.json").write_text(json.dumps(out, indent=1) + "\n")


if __name__ == "__main__":
    main()
