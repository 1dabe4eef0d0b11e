"""The anchor datasets of the side-by-side benchmark, made from fixed seeds so that
every tool samples the same numbers: logistic regressions (N=2,000 and N=200,000,
K=10), a linear regression (N=10,000, K=5), eight schools, a 50 x 20 varying
intercept and a 100-dimensional standard normal (no data)."""

import numpy as np

EIGHT_SCHOOLS_Y = np.array([28.0, 8.0, -3.0, 7.0, -1.0, 1.0, 18.0, 12.0])
EIGHT_SCHOOLS_SIGMA = np.array([15.0, 10.0, 16.0, 11.0, 9.0, 11.0, 10.0, 18.0])


def logistic(n, k=10, seed=1):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, k))
    beta = rng.normal(0.0, 0.5, k)
    y = (rng.random(n) < 1.0 / (1.0 + np.exp(-(0.3 + x @ beta)))).astype(float)
    return {"X": x, "y": y}


def linear(n=10_000, k=5, seed=2):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, k))
    y = 1.0 + x @ rng.normal(0.0, 1.0, k) + rng.normal(0.0, 0.7, n)
    return {"X": x, "y": y}


def eight_schools():
    return {"y": EIGHT_SCHOOLS_Y.copy(), "sigma": EIGHT_SCHOOLS_SIGMA.copy()}


def varying_intercept(groups=50, per_group=20, seed=4):
    rng = np.random.default_rng(seed)
    g = np.repeat(np.arange(groups), per_group)
    a = rng.normal(1.0, 0.8, groups)
    y = a[g] + rng.normal(0.0, 1.0, groups * per_group)
    return {"g": g, "y": y, "groups": groups}


# name -> (maker, the model's kind for the tools)
ANCHORS = {
    "logistic regression N=2,000 K=10": (lambda: logistic(2_000, seed=1), "logistic"),
    "linear regression N=10,000 K=5": (linear, "linear"),
    "eight schools, non-centred": (eight_schools, "eight_schools"),
    "varying intercept 50x20": (varying_intercept, "varying"),
    "logistic regression N=200,000 K=10": (lambda: logistic(200_000, seed=3), "logistic"),
    "100-dimensional standard normal": (lambda: {}, "normal100"),
}
