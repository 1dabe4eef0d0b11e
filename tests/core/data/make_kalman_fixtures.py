"""Reference values for the state-space filter, smoother and forecast tests.

Runs statsmodels' KalmanSmoother on the same models and series and writes
kalman_fixtures.json beside this script. Our initial moments describe the state one
step before the first observation, so statsmodels is initialised with the moments of
the first observed state: T m0 and T P0 T' + Q. Forecasts come from filtering the
series with h missing values appended; their joint and cumulative covariances from the
closed form z_s' P_s (T')^(k-s) z_k (+ H when k = s).

Needs numpy, scipy and statsmodels (from PyPI); the C++ tests read only the JSON.
    python3 make_kalman_fixtures.py
"""

import json
import os

import numpy as np
from scipy.stats import norm


def seasonal_matrices(s):
    t = np.zeros((s, s))
    t[0, 0] = 1.0
    t[1, 1:] = -1.0
    for i in range(2, s):
        t[i, i - 1] = 1.0
    z = np.zeros(s)
    z[0] = z[1] = 1.0
    return t, z


def run_case(name, t, z, q, m0, p0, h_var, y, horizon, rows=None, variances=None, future_rows=None):
    # Imported here, so that the scripts that borrow seasonal_matrices need no statsmodels.
    from statsmodels.tsa.statespace.kalman_smoother import KalmanSmoother

    n = t.shape[0]
    steps = len(y)
    total = steps + horizon
    y_all = np.concatenate([y, np.full(horizon, np.nan)])

    ks = KalmanSmoother(k_endog=1, k_states=n, k_posdef=n)
    ks.bind(y_all.reshape(1, -1))
    if rows is not None:
        design = np.zeros((1, n, total))
        design[0, :, :steps] = rows.T
        future = future_rows if future_rows is not None else np.tile(z, (horizon, 1))
        design[0, :, steps:] = future.T
        ks["design"] = design
    else:
        ks["design"] = z.reshape(1, n)
    if variances is not None:
        obs_cov = np.full((1, 1, total), h_var)
        obs_cov[0, 0, :steps] = variances
        ks["obs_cov"] = obs_cov
    else:
        ks["obs_cov"] = np.array([[h_var]])
    ks["transition"] = t
    ks["selection"] = np.eye(n)
    ks["state_cov"] = q
    ks.initialize_known(t @ m0, t @ p0 @ t.T + q)
    res = ks.smooth()

    llf = float(np.sum(res.llf_obs[:steps]))
    pm = res.predicted_state[:, :steps].T
    pc = np.moveaxis(res.predicted_state_cov[:, :, :steps], 2, 0)
    fm = res.filtered_state[:, :steps].T
    fc = np.moveaxis(res.filtered_state_cov[:, :, :steps], 2, 0)

    # Smoothing over the series alone: the appended missing values change nothing
    # before them for the filter, but the smoother must not see them.
    ks2 = KalmanSmoother(k_endog=1, k_states=n, k_posdef=n)
    ks2.bind(np.asarray(y).reshape(1, -1))
    for key in ("design", "obs_cov"):
        mat = ks[key]
        ks2[key] = mat[:, :, :steps] if mat.ndim == 3 else mat
    ks2["transition"] = t
    ks2["selection"] = np.eye(n)
    ks2["state_cov"] = q
    ks2.initialize_known(t @ m0, t @ p0 @ t.T + q)
    res2 = ks2.smooth()
    sm = res2.smoothed_state.T
    sc = np.moveaxis(res2.smoothed_state_cov, 2, 0)

    f_rows = future_rows if future_rows is not None else np.tile(z, (horizon, 1))
    f_means = res.predicted_state[:, steps:total].T
    f_covs = np.moveaxis(res.predicted_state_cov[:, :, steps:total], 2, 0)
    y_means = np.array([f_rows[s] @ f_means[s] for s in range(horizon)])
    y_vars = np.array([f_rows[s] @ f_covs[s] @ f_rows[s] + h_var for s in range(horizon)])
    joint = np.zeros((horizon, horizon))
    for s in range(horizon):
        c = f_covs[s].copy()
        for k in range(s, horizon):
            if k > s:
                c = c @ t.T
            v = f_rows[s] @ c @ f_rows[k] + (h_var if k == s else 0.0)
            joint[s, k] = joint[k, s] = v
    ones = np.tril(np.ones((horizon, horizon)))
    cum_means = np.cumsum(y_means)
    cum_vars = np.array([ones[j] @ joint @ ones[j] for j in range(horizon)])

    missing = [i for i, v in enumerate(y) if np.isnan(v)]
    flat = lambda a: [float(x) for x in np.asarray(a, dtype=float).ravel()]
    case = {
        "n": [n],
        "transition": flat(t),
        "observation": flat(z),
        "process_covariance": flat(q),
        "initial_mean": flat(m0),
        "initial_covariance": flat(p0),
        "observation_variance": [h_var],
        "y": flat(np.nan_to_num(y, nan=0.0)),
        "missing": [float(i) for i in missing],
        "log_likelihood": [llf],
        "predicted_means": flat(pm),
        "predicted_covariances": flat(pc),
        "filtered_means": flat(fm),
        "filtered_covariances": flat(fc),
        "smoothed_means": flat(sm),
        "smoothed_covariances": flat(sc),
        "forecast_state_means": flat(f_means),
        "forecast_state_covariances": flat(f_covs),
        "forecast_means": flat(y_means),
        "forecast_variances": flat(y_vars),
        "forecast_joint": flat(joint),
        "cumulative_means": flat(cum_means),
        "cumulative_variances": flat(cum_vars),
    }
    if rows is not None:
        case["rows"] = flat(rows)
    if variances is not None:
        case["variances"] = flat(variances)
    if future_rows is not None:
        case["future_rows"] = flat(future_rows)
    return name, case


def main():
    rng = np.random.default_rng(20241214)
    cases = {}

    def add(result):
        cases[result[0]] = result[1]

    y = np.cumsum(rng.normal(size=30)) + rng.normal(scale=0.5, size=30)
    add(run_case("local level", np.eye(1), np.ones(1), np.array([[0.3]]), np.array([0.5]),
                 np.array([[2.0]]), 0.8, y, 5))

    t_trend = np.array([[1.0, 1.0], [0.0, 1.0]])
    y = np.cumsum(np.cumsum(rng.normal(scale=0.1, size=25))) + rng.normal(size=25)
    add(run_case("local linear trend", t_trend, np.array([1.0, 0.0]), np.diag([0.2, 0.01]),
                 np.array([0.0, 0.1]), np.diag([3.0, 1.0]), 1.1, y, 6))

    t_seas, z_seas = seasonal_matrices(4)
    q_seas = np.zeros((4, 4))
    q_seas[0, 0] = 0.1
    q_seas[1, 1] = 0.05
    y = 10 + np.tile([1.0, -2.0, 0.5, 0.5], 8) + rng.normal(scale=0.4, size=32)
    add(run_case("seasonal period 4", t_seas, z_seas, q_seas, np.array([10.0, 0.5, 0.5, -2.0]),
                 np.diag([4.0, 1.0, 1.0, 1.0]), 0.3, y, 8))

    rows = rng.normal(size=(20, 2))
    rows[:, 0] = 1.0
    variances = rng.uniform(0.2, 2.0, size=20)
    future_rows = rng.normal(size=(4, 2))
    y = rows @ np.array([2.0, -1.0]) + rng.normal(size=20) * np.sqrt(variances)
    add(run_case("time-varying rows and variances", np.array([[0.9, 0.0], [0.0, 1.0]]), np.array([1.0, 0.0]),
                 np.array([[0.4, 0.1], [0.1, 0.2]]), np.array([0.0, 0.0]), np.array([[2.0, 0.3], [0.3, 1.5]]),
                 0.7, y, 4, rows=rows, variances=variances, future_rows=future_rows))

    y = np.cumsum(rng.normal(size=24)) + rng.normal(size=24)
    y[[0, 1, 9, 10, 11, 22, 23]] = np.nan
    add(run_case("leading, inner and trailing missing values", t_trend, np.array([1.0, 0.0]),
                 np.diag([0.5, 0.05]), np.array([0.0, 0.0]), np.diag([5.0, 1.0]), 0.9, y, 3))

    y = np.cumsum(np.full(20, 0.3)) + rng.normal(size=20)
    add(run_case("trend without slope noise", t_trend, np.array([1.0, 0.0]), np.diag([0.3, 0.0]),
                 np.array([0.0, 0.0]), np.diag([10.0, 10.0]), 0.5, y, 5))

    rows = np.column_stack([np.ones(15), rng.normal(size=15)])
    y = rows @ np.array([1.5, 0.7]) + rng.normal(scale=0.3, size=15)
    add(run_case("static coefficients", np.eye(2), np.array([1.0, 0.0]), np.zeros((2, 2)), np.array([0.0, 0.0]),
                 np.diag([4.0, 4.0]), 0.09, y, 3, rows=rows, future_rows=rng.normal(size=(3, 2))))

    levels = [0.001, 0.01, 0.05, 0.1, 0.3, 0.5, 0.8, 0.9, 0.95, 0.9515, 0.96, 0.966, 0.975, 0.99, 0.999, 0.999999]
    cases["interval"] = {"levels": levels, "z": [float(norm.ppf(0.5 * lv + 0.5)) for lv in levels]}

    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "kalman_fixtures.json")
    with open(path, "w") as f:
        json.dump(cases, f, separators=(",", ":"))
        f.write("\n")


if __name__ == "__main__":
    main()
