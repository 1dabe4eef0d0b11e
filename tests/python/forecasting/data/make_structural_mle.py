"""Writes structural_mle.json: a long series simulated from a local level plus a
trigonometric seasonal (period 7, one harmonic, both seasonal coordinates with the
same innovation variance) observed with Gaussian noise, and statsmodels'
UnobservedComponents maximum-likelihood estimates of the three variances of that
model. The structural fit of the same components should place its posterior variance
means near them.

Needs numpy and statsmodels (from PyPI); the tests read only the JSON.
Run from this folder: python3 make_structural_mle.py
"""

import json
from pathlib import Path

import numpy as np
from statsmodels.tsa.statespace.structural import UnobservedComponents

PERIOD, N = 7.0, 1500
LEVEL_VARIANCE, SEASONAL_VARIANCE, NOISE_VARIANCE = 0.05, 0.02, 1.0


def simulate(rng):
    lam = 2.0 * np.pi / PERIOD
    rotation = np.array([[np.cos(lam), np.sin(lam)], [-np.sin(lam), np.cos(lam)]])
    level, season = 10.0, np.array([2.0, 0.0])
    y = np.empty(N)
    for t in range(N):
        level += rng.normal(0.0, np.sqrt(LEVEL_VARIANCE))
        season = rotation @ season + rng.normal(0.0, np.sqrt(SEASONAL_VARIANCE), 2)
        y[t] = level + season[0] + rng.normal(0.0, np.sqrt(NOISE_VARIANCE))
    return y


def main():
    y = simulate(np.random.default_rng(20250107))
    model = UnobservedComponents(y, level="local level", freq_seasonal=[{"period": PERIOD, "harmonics": 1}])
    result = model.fit(disp=False, maxiter=500)
    params = dict(zip(model.param_names, result.params))
    doc = {
        "period": PERIOD,
        "truth": {"level": LEVEL_VARIANCE, "seasonal": SEASONAL_VARIANCE, "noise": NOISE_VARIANCE},
        "mle": {
            "level": float(params["sigma2.level"]),
            "seasonal": float(params[f"sigma2.freq_seasonal_{PERIOD!r}(1)"]),
            "noise": float(params["sigma2.irregular"]),
        },
        "y": [float(v) for v in y],
    }
    with open(Path(__file__).resolve().parent / "structural_mle.json", "w") as f:
        json.dump(doc, f, separators=(",", ":"))
        f.write("\n")


if __name__ == "__main__":
    main()
