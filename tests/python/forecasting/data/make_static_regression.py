"""Writes static_regression.json: a series from a static regression with an intercept,
and the exact Gaussian posterior of (intercept, coefficients) for a known observation
variance. A dynamic regression whose level variance is pinned near zero and whose
observation variance is pinned at that value has the same coefficient posterior.

Run from this folder: python3 make_static_regression.py
"""

import json
from pathlib import Path

import numpy as np


def main():
    rng = np.random.default_rng(20240611)
    n, k = 40, 2
    exog = rng.standard_normal((n, k))
    variance = 0.25
    y = 1.0 + exog @ np.array([0.8, -1.2]) + rng.normal(0.0, np.sqrt(variance), n)

    # Prior: intercept ~ N(m0, c0) (the level one step before the first observation),
    # coefficients ~ N(mean, covariance).
    m0, c0 = 0.0, 4.0
    mean = np.array([0.5, 0.0])
    covariance = np.array([[2.0, 0.3], [0.3, 1.0]])

    design = np.column_stack([np.ones(n), exog])
    prior_mean = np.concatenate([[m0], mean])
    prior_precision = np.zeros((k + 1, k + 1))
    prior_precision[0, 0] = 1.0 / c0
    prior_precision[1:, 1:] = np.linalg.inv(covariance)
    precision = prior_precision + design.T @ design / variance
    posterior_covariance = np.linalg.inv(precision)
    posterior_mean = posterior_covariance @ (prior_precision @ prior_mean + design.T @ y / variance)

    out = {
        "y": y.tolist(),
        "exog": exog.tolist(),
        "observation_variance": variance,
        "initial_mean": m0,
        "initial_variance": c0,
        "coefficient_mean": mean.tolist(),
        "coefficient_covariance": covariance.tolist(),
        "posterior_mean": posterior_mean[1:].tolist(),
        "posterior_sd": np.sqrt(np.diag(posterior_covariance)[1:]).tolist(),
    }
    Path(__file__).with_name("static_regression.json").write_text(json.dumps(out, indent=1) + "\n")


if __name__ == "__main__":
    main()
