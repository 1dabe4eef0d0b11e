"""Reference smoothed moments for state-space systems whose predicted covariance
collapses in a direction that is not a coordinate axis: autoregressive blocks without
innovation (or with a vanishing one) beside a level, a trend or a seasonal.

The moments come from the covariance-form Kalman filter and Rauch-Tung-Striebel smoother
run in 120-digit arithmetic (mpmath), which needs no factorisation and no rank decision:
every transition here is invertible and the initial covariance positive definite, so
each predicted covariance is positive definite, however small its smallest eigenvalue
(down to about 1e-75 of the largest). Our initial moments describe the state one step
before the first observation; smoothed entry t is the state observed by y_t.

Writes singular_smoother.json beside this script; the C++ tests read only the JSON.
Needs numpy, scipy and mpmath (and statsmodels, which the shared seasonal layout's
module imports).
    python3 make_singular_smoother_fixtures.py
"""

import json
import os

import mpmath as mp
import numpy as np
from scipy.linalg import block_diag

from make_kalman_fixtures import seasonal_matrices

mp.mp.dps = 120


def companion(coefficients):
    p = len(coefficients)
    t = np.zeros((p, p))
    t[0, :] = coefficients
    for i in range(1, p):
        t[i, i - 1] = 1.0
    return t


def level():
    return np.eye(1), np.array([1.0])


def trend():
    return np.array([[1.0, 1.0], [0.0, 1.0]]), np.array([1.0, 0.0])


def seasonal(period):
    """Level, then period - 1 dummy effects: the new effect is minus the sum of the others."""
    return seasonal_matrices(period)


def reference(t, z, q, h, m0, p0, y):
    """Exact smoothed means and covariances of x_1 … x_N."""
    T, Q, Z = mp.matrix(t.tolist()), mp.matrix(q.tolist()), mp.matrix([z.tolist()])
    a, P = mp.matrix(m0.tolist()), mp.matrix(p0.tolist())
    h = mp.mpf(h)
    filtered, predicted = [], []
    for value in y:
        p_mean = T * a
        p_cov = T * P * T.T + Q
        predicted.append((p_mean, p_cov))
        f = (Z * p_cov * Z.T)[0, 0] + h
        k = p_cov * Z.T / f
        a = p_mean + k * (mp.mpf(value) - (Z * p_mean)[0, 0])
        P = p_cov - k * f * k.T
        P = (P + P.T) / 2
        filtered.append((a, P))
    means, covs = [None] * len(y), [None] * len(y)
    means[-1], covs[-1] = filtered[-1]
    for i in range(len(y) - 2, -1, -1):
        a_i, p_i = filtered[i]
        p_mean, p_cov = predicted[i + 1]
        gain = p_i * T.T * mp.inverse(p_cov)
        means[i] = a_i + gain * (means[i + 1] - p_mean)
        covs[i] = p_i + gain * (covs[i + 1] - p_cov) * gain.T
    flat_means = [float(v) for m in means for v in m]
    flat_covs = [float(c[r, s]) for c in covs for r in range(c.rows) for s in range(c.cols)]
    return flat_means, flat_covs


def case(blocks, variances, h, p0_diag, y, m0=None):
    t = block_diag(*[b[0] for b in blocks])
    z = np.concatenate([b[1] for b in blocks])
    n = t.shape[0]
    q = np.diag(variances)
    m0 = np.zeros(n) if m0 is None else np.asarray(m0, dtype=float)
    p0 = np.diag(p0_diag)
    means, covs = reference(t, z, q, h, m0, p0, y)
    flat = lambda a: [float(v) for v in np.asarray(a, dtype=float).ravel()]
    return {
        "n": [n],
        "transition": flat(t),
        "observation": flat(z),
        "process_covariance": flat(q),
        "initial_mean": flat(m0),
        "initial_covariance": flat(p0),
        "observation_variance": [h],
        "y": flat(y),
        "smoothed_means": means,
        "smoothed_covariances": covs,
    }


def main():
    cases = {}
    steps = 80
    # The series of the structural reproducer: a line, a decaying swing and noise.
    issue_y = 1 + 0.05 * np.arange(steps) + 2 * 0.85 ** np.arange(steps) + np.random.default_rng(11).normal(0, 0.5,
                                                                                                           steps)
    ar2 = (companion([0.5, 0.3]), np.array([1.0, 0.0]))
    ar3 = (companion([0.7, 0.26, -0.072]), np.array([1.0, 0.0, 0.0]))
    cases["trend and AR(2) without innovations"] = case([trend(), ar2], [0, 0, 0, 0], 1.0, [1, 1, 1, 1], issue_y)
    cases["trend and AR(2) without innovations, initial variances 10 and 1"] = case(
        [trend(), ar2], [0, 0, 0, 0], 1.0, [10, 10, 1, 1], issue_y)

    rng = np.random.default_rng(20260415)
    walk = np.cumsum(rng.normal(0, 0.3, steps)) + rng.normal(0, 0.7, steps)
    swing = 3 * np.sin(0.5235987755982988 * np.arange(steps))
    for name, ar, zeros in (("AR(2)", ar2, [0, 0]), ("AR(3)", ar3, [0, 0, 0])):
        cases[f"level and {name} without innovation"] = case([level(), ar], [0.1] + zeros, 0.5, [4] + [1] * len(zeros),
                                                             walk + 2 * 0.8 ** np.arange(steps))
        cases[f"trend and {name} without innovation"] = case([trend(), ar], [0.1, 0.01] + zeros, 0.5,
                                                             [4, 1] + [1] * len(zeros), walk + 0.02 * np.arange(steps))
        cases[f"seasonal and {name} without innovation"] = case([seasonal(4), ar], [0.1, 0.05, 0, 0] + zeros, 0.5,
                                                                [4, 2, 2, 2] + [1] * len(zeros), walk + swing)
    cases["trend and AR(2) with innovation 1e-14"] = case([trend(), ar2], [0, 0, 1e-14, 0], 1.0, [1, 1, 1, 1],
                                                          issue_y)

    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "singular_smoother.json")
    with open(path, "w") as f:
        json.dump(cases, f, separators=(",", ":"))
        f.write("\n")


if __name__ == "__main__":
    main()
