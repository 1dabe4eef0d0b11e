"""What the local-level, local-linear-trend and seasonal local-level tests share: one
row per family with its classes, a small model, a simulated series and the names its
fit and forecast show."""

import json
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

import numpy as np

import vornak

IG = vornak.InverseGammaPrior
PERIOD = 4
EFFECTS = [1.5, -0.5, -2.0, 1.0]


@dataclass(frozen=True)
class Family:
    name: str
    model_class: type
    fit_class: type
    forecast_class: type
    make: Callable[[], object]  # a model with priors suited to `simulate`
    simulate: Callable[[int, int], np.ndarray]  # (n, seed) -> series
    variances: tuple  # the posterior's variance keys, in order
    terminals: tuple  # its terminal-state keys
    paths: tuple  # the forecast's path sets
    intervals: tuple  # (method, path set) of its interval methods
    coverage: str
    state_names: tuple  # the inferred variances of a regression on its state


def simulate_level(n, seed):
    rng = np.random.default_rng(seed)
    return 3.0 + np.cumsum(rng.normal(0.0, 0.3, n)) + rng.normal(0.0, 0.5, n)


def simulate_trend(n, seed):
    rng = np.random.default_rng(seed)
    slope = 0.2 + np.cumsum(rng.normal(0.0, 0.02, n))
    return np.cumsum(slope + rng.normal(0.0, 0.2, n)) + rng.normal(0.0, 0.5, n)


def simulate_seasonal(n, seed):
    rng = np.random.default_rng(seed)
    cycle = np.resize(EFFECTS, n)
    return 10.0 + np.cumsum(rng.normal(0.0, 0.2, n)) + cycle + rng.normal(0.0, 0.4, n)


FAMILIES = {
    "local_level": Family(
        "local_level",
        vornak.BayesianLocalLevel,
        vornak.BayesianLocalLevelFit,
        vornak.BayesianForecastResult,
        lambda: vornak.BayesianLocalLevel(IG(2.0, 0.1), IG(2.0, 0.25), initial_mean=3.0),
        simulate_level,
        ("process_variance", "observation_variance"),
        ("terminal_level",),
        ("state", "observation"),
        (("state_interval", "state"), ("interval", "observation")),
        "variance parameters and terminal level; historical states are not retained",
        ("process_variance",),
    ),
    "trend": Family(
        "trend",
        vornak.BayesianLocalLinearTrend,
        vornak.BayesianLocalLinearTrendFit,
        vornak.BayesianTrendForecast,
        lambda: vornak.BayesianLocalLinearTrend(IG(2.0, 0.05), IG(2.0, 0.001), IG(2.0, 0.25)),
        simulate_trend,
        ("level_variance", "slope_variance", "observation_variance"),
        ("terminal_level", "terminal_slope"),
        ("level", "slope", "observation"),
        (("level_interval", "level"), ("slope_interval", "slope"), ("interval", "observation")),
        "variance parameters, terminal level and slope; historical states are not retained",
        ("level_variance", "slope_variance"),
    ),
    "seasonal": Family(
        "seasonal",
        vornak.BayesianSeasonalLocalLevel,
        vornak.BayesianSeasonalLocalLevelFit,
        vornak.BayesianSeasonalForecast,
        lambda: vornak.BayesianSeasonalLocalLevel(PERIOD, IG(2.0, 0.05), IG(2.0, 0.01), IG(2.0, 0.2),
                                                  initial_level=10.0, initial_seasonal_effects=EFFECTS),
        simulate_seasonal,
        ("level_variance", "seasonal_variance", "observation_variance"),
        ("terminal_level", "terminal_seasonal"),
        ("level", "seasonal", "observation", "cumulative_observation"),
        (("interval", "observation"), ("cumulative_interval", "cumulative_observation")),
        "variance parameters and all terminal seasonal state coordinates; historical states are not retained",
        ("level_variance", "seasonal_variance"),
    ),
}


def sd_key(variance):
    return variance.replace("_variance", "_sd")


def posterior_keys(family):
    return [*family.variances, *map(sd_key, family.variances), *family.terminals]


# statsmodels' forecasts of two long series at known variances (make_state_forecasts.py).
STATSMODELS_FORECASTS = json.loads((Path(__file__).parent / "data" / "state_forecasts.json").read_text())


def concentrated(variance):
    """An inverse-gamma prior holding the variance to about 0.1%."""
    strength = 1e6
    return IG(strength, strength * variance)


def check_against_statsmodels(forecast, case):
    """Observation forecasts against statsmodels' at the same variances: per-step mean
    and variance within Monte Carlo error of the pooled draws."""
    pooled = forecast.observation_samples.reshape(-1, forecast.steps)
    count = pooled.shape[0]
    mean, variance = np.array(case["mean"]), np.array(case["variance"])
    assert np.all(np.abs(pooled.mean(axis=0) - mean) < 4 * np.sqrt(variance / count))
    assert np.all(np.abs(pooled.var(axis=0, ddof=1) / variance - 1) < 4 * np.sqrt(2 / (count - 1)))
    # The level carries the mean; the noise averages out.
    state = forecast.state_mean if hasattr(forecast, "state_mean") else forecast.level_mean
    assert np.all(np.abs(state - mean) < 4 * np.sqrt(variance / count))
