"""Cost of handing forecasts to NumPy, as ratios to NumPy's own work on the same sizes
measured in the same run (best of several repeats each)."""

import sys
import timeit

import numpy as np

import vornak
import _vornak_test as t


def best(fn, number=5, repeat=7):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def main():
    rng = np.random.default_rng(0)
    paths = rng.standard_normal((4, 1000, 1000))
    family = t.path_family(paths)

    # A regression forecast of 4 chains x 1000 draws x 200 steps.
    n = 40
    exog = rng.standard_normal((n, 2))
    y = np.cumsum(rng.normal(0.0, 0.1, n)) + exog @ [1.0, -1.0] + rng.normal(0.0, 0.3, n)
    prior = vornak.GaussianCoefficientPrior([0.0, 0.0], np.eye(2) * 10.0)
    fit = t.regression_fit("local_level", y, exog, prior, [(2.0, 0.1), (2.0, 0.1)], [0.0, 10.0], (4, 100, 1000, 1, 1))
    forecast = fit.forecast(200, exog=rng.standard_normal((200, 2)))
    observations = forecast.observation_samples

    # A dynamic GLM panel forecast of 4 chains x 1000 draws x 50 groups x 12 steps.
    panel = vornak.BayesianDynamicGLM().prior_predictive(12, groups=50, chains=4, draws=1000, seed=1)
    pooled = panel.observation_samples.reshape(4000, 50 * 12)

    cases = [
        ("path_array (4, 1000, 1000)", lambda: t.held_path_array(family), lambda: np.copy(paths), 1.5),
        (
            "interval() of (4, 1000, 200)",
            forecast.interval,
            lambda: np.quantile(observations.reshape(-1, 200), [0.025, 0.975], axis=0, method="linear"),
            1.5,
        ),
        (
            "panel interval() of (4, 1000, 50, 12)",
            panel.interval,
            lambda: np.quantile(pooled, [0.025, 0.975], axis=0, method="linear"),
            2.0,
        ),
    ]
    for name, ours, reference, goal in cases:
        ratio = best(ours) / best(reference)
        print(f"{name:40s} ours / numpy = {ratio:5.2f} (goal: at most {goal})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
