"""Reference smoothed moments for state-space systems whose predicted covariance
collapses in a direction that is not a coordinate axis: autoregressive blocks without
innovation (or with a vanishing one) beside a level, a trend or a seasonal; and for
systems whose initial covariance dwarfs the noise (1e6 to 1e16 against noise variances
down to 1e-12), where the early predictions' pivots fall far below their rows.

The moments come from the covariance-form Kalman filter and Rauch-Tung-Striebel smoother
run in 120-digit arithmetic (mpmath), which needs no factorisation and no rank decision:
every transition here is invertible and the initial covariance positive definite, so
each predicted covariance is positive definite, however small its smallest eigenvalue
(down to about 1e-75 of the largest). Our initial moments describe the state one step
before the first observation; smoothed entry t is the state observed by y_t.

A case whose predicted observation variance exceeds its noise variance more than
2^80-fold at some observed step carries "refused_at" (that step) instead of moments:
the recursion refuses it there. Missing values are null.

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
    """Exact smoothed means and covariances of x_1 … x_N (NaN: missing), or the first
    observed step whose predicted variance exceeds the noise variance more than 2^80-fold."""
    T, Q, Z = mp.matrix(t.tolist()), mp.matrix(q.tolist()), mp.matrix([z.tolist()])
    a, P = mp.matrix(m0.tolist()), mp.matrix(p0.tolist())
    h = mp.mpf(h)
    filtered, predicted = [], []
    for step, value in enumerate(y):
        p_mean = T * a
        p_cov = T * P * T.T + Q
        predicted.append((p_mean, p_cov))
        if np.isnan(value):
            a, P = p_mean, p_cov
        else:
            f = (Z * p_cov * Z.T)[0, 0] + h
            if f > mp.mpf(2) ** 80 * h:
                return step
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
    y = np.asarray(y, dtype=float)
    exact = reference(t, z, q, h, m0, p0, y)
    flat = lambda a: [float(v) for v in np.asarray(a, dtype=float).ravel()]
    out = {
        "n": [n],
        "transition": flat(t),
        "observation": flat(z),
        "process_covariance": flat(q),
        "initial_mean": flat(m0),
        "initial_covariance": flat(p0),
        "observation_variance": [h],
        "y": [None if np.isnan(v) else float(v) for v in y],
    }
    if isinstance(exact, int):
        out["refused_at"] = [exact]
    else:
        out["smoothed_means"], out["smoothed_covariances"] = exact
    return out


def trigonometric(period, harmonic):
    """One harmonic of a trigonometric seasonal: a rotation by 2π·harmonic/period."""
    w = 2 * np.pi * harmonic / period
    return np.array([[np.cos(w), np.sin(w)], [-np.sin(w), np.cos(w)]]), np.array([1.0, 0.0])


def large_initial_covariance_cases(ar2):
    cases = {}
    line = [1.0, 1.3, 1.2, 1.6, 1.5, 1.9]
    for p0 in (1e6, 1e8, 1e12, 1e16):
        for h in (1.0, 1e-4, 1e-8, 1e-12):
            cases[f"trend without innovation, initial variance {p0:g}, noise {h:g}"] = case(
                [trend()], [0, 0], h, [p0, p0], line)
    rng = np.random.default_rng(62)
    steps = 100
    walk = 3 + 0.2 * np.arange(steps) + np.cumsum(rng.normal(0, 1, steps)) + rng.normal(0, 1, steps)
    walk[rng.random(steps) < 0.05] = np.nan
    cases["trend with innovations, initial variance 1e16, missing values"] = case(
        [trend()], [1.0, 1e-4], 1.0, [1e16, 1e16], walk)
    swing = 10 + 3 * np.sin(2 * np.pi * np.arange(60) / 12) + rng.normal(0, 0.5, 60)
    cases["level and period-12 seasonal, initial variance 1e16"] = case(
        [seasonal(12)], [0.1, 0.01] + [0] * 10, 0.25, [1e16] * 12, swing)
    weekly = 5 + 2 * np.cos(2 * np.pi * np.arange(80) / 7) + 2 * 0.85 ** np.arange(80) + rng.normal(0, 0.3, 80)
    cases["level, trigonometric seasonal and AR(2) without innovation, initial variance 1e16"] = case(
        [level(), trigonometric(7, 1), ar2], [0.01, 0, 0, 0, 0], 0.09, [1e16] * 5, weekly)
    t = np.arange(100)
    far = 20 * np.sin(t / 3) + 5 * np.cumsum(rng.normal(0, 1, 100)) + rng.normal(0, 0.01, 100)
    cases["trend and AR(2) without innovation, far from the data"] = case(
        [trend(), ar2], [0, 0, 0, 0], 1e-4, [10, 10, 1, 1], far)
    return cases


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
    cases.update(large_initial_covariance_cases(ar2))

    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "singular_smoother.json")
    with open(path, "w") as f:
        json.dump(cases, f, separators=(",", ":"))
        f.write("\n")


if __name__ == "__main__":
    main()
