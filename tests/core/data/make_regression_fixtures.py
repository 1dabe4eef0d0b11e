"""Reference moments for the regression model's closed-form test.

A local level with three static coefficients seen through the rows (1, f_t): the
augmented model of the regression fit. statsmodels' KalmanSmoother filters it with a
time-varying design, and the last filtered mean and covariance are written to
regression_fixtures.json beside this file (null marks a missing observation). Our
initial moments describe the state one step before the first observation, so
statsmodels starts from T m0 and T P0 T' + Q.

Needs numpy and statsmodels (from PyPI); run by hand, the JSON is committed.
    python3 make_regression_fixtures.py
"""

import json
from pathlib import Path

import numpy as np
from statsmodels.tsa.statespace.kalman_smoother import KalmanSmoother

HERE = Path(__file__).resolve().parent


def main():
    rng = np.random.default_rng(20261214)
    n, k = 40, 3
    w, v = 0.05, 0.4
    beta = np.array([1.5, -0.7, 0.3])
    features = rng.normal(size=(n, k))
    level = 2.0 + np.cumsum(rng.normal(scale=np.sqrt(w), size=n))
    y = level + features @ beta + rng.normal(scale=np.sqrt(v), size=n)
    y[[4, 17, 30]] = np.nan

    m0 = np.array([0.0, 0.0, 0.0, 0.0])
    p0 = np.diag([10.0, 4.0, 4.0, 4.0])
    p0[1, 2] = p0[2, 1] = 0.5
    t = np.eye(1 + k)
    q = np.zeros((1 + k, 1 + k))
    q[0, 0] = w
    design = np.zeros((1, 1 + k, n))
    design[0, 0, :] = 1.0
    design[0, 1:, :] = features.T

    ks = KalmanSmoother(k_endog=1, k_states=1 + k, k_posdef=1 + k)
    ks.bind(y.reshape(1, -1))
    ks.tolerance = 0
    ks["design"] = design
    ks["obs_cov"] = np.array([[v]])
    ks["transition"] = t
    ks["selection"] = np.eye(1 + k)
    ks["state_cov"] = q
    ks.initialize_known(t @ m0, t @ p0 @ t.T + q)
    res = ks.filter()

    flat = lambda a: [float(x) for x in np.asarray(a, dtype=float).ravel()]
    out = {
        "level_variance": w,
        "observation_variance": v,
        "initial_level": float(m0[0]),
        "initial_level_variance": float(p0[0, 0]),
        "coefficient_mean": flat(m0[1:]),
        "coefficient_covariance": flat(p0[1:, 1:]),
        "y": [None if np.isnan(x) else float(x) for x in y],
        "features": flat(features),
        "filtered_mean": flat(res.filtered_state[:, -1]),
        "filtered_covariance": flat(res.filtered_state_cov[:, :, -1]),
    }
    with open(HERE / "regression_fixtures.json", "w") as f:
        json.dump(out, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
