"""The local-linear-trend classes where they differ from the local-level ones (whose
tests cover what the three families share): the model's checks and getters, and its
forecasts against statsmodels."""

import numpy as np
import pytest

import vornak
from state_families import IG, STATSMODELS_FORECASTS, check_against_statsmodels, concentrated

NAN, INF = float("nan"), float("inf")
PRIORS = dict(level_variance_prior=IG(2, 1), slope_variance_prior=IG(2, 0.5), observation_variance_prior=IG(3, 2))


def test_defaults_getters_and_repr():
    model = vornak.BayesianLocalLinearTrend(**PRIORS)
    assert repr(model) == "BayesianLocalLinearTrend(initial_level=0, initial_slope=0)"
    assert (model.initial_level, model.initial_slope) == (0.0, 0.0)
    covariance = model.initial_covariance
    assert covariance.dtype == np.float64 and covariance.shape == (2, 2)
    np.testing.assert_array_equal(covariance, [[100, 0], [0, 10]])
    assert not np.shares_memory(covariance, model.initial_covariance)
    for name in PRIORS:
        prior = getattr(model, name)
        assert type(prior) is IG and (prior.shape, prior.scale) == (PRIORS[name].shape, PRIORS[name].scale)
        assert prior is not PRIORS[name]
    model = vornak.BayesianLocalLinearTrend(**PRIORS, initial_level=2.5, initial_slope=-0.125,
                                            initial_level_variance=4.0, initial_slope_variance=1.0,
                                            initial_level_slope_covariance=-0.5)
    assert repr(model) == "BayesianLocalLinearTrend(initial_level=2.5, initial_slope=-0.125)"
    np.testing.assert_array_equal(model.initial_covariance, [[4, -0.5], [-0.5, 1]])
    assert vornak.BayesianLocalLinearTrend.__text_signature__ == (
        "(level_variance_prior, slope_variance_prior, observation_variance_prior, initial_level=0.0, "
        "initial_slope=0.0, initial_level_variance=100.0, initial_slope_variance=10.0, "
        "initial_level_slope_covariance=0.0)")
    assert vornak.BayesianLocalLinearTrend.__doc__ == "Bayesian local-linear-trend model with stochastic level and slope."


FINITE = "invalid configuration: initial level and slope must be finite"
VARIANCES = "invalid configuration: initial variances must be finite and positive and covariance must be finite"
DEFINITE = "invalid configuration: initial state covariance must be positive definite"

# (initial_level, initial_slope, initial_level_variance, initial_slope_variance, covariance) -> message or None
CONSTRUCTOR_CASES = {
    "singular covariance": ((0, 0, 1, 1, 1), DEFINITE),
    "covariance 0.99": ((0, 0, 1, 1, 0.99), None),
    "negative covariance at the bound": ((0, 0, 4, 1, -2), DEFINITE),
    "covariance larger than both variances": ((0, 0, 1, 1, 1.5), DEFINITE),
    "huge covariance whose square overflows": ((0, 0, 1e300, 1e300, 1e299), None),
    "subnormal slope variance": ((0, 0, 1, 1e-320, 0), None),
    "negative slope variance": ((0, 0, 1, -1, 0), VARIANCES),
    "zero level variance": ((0, 0, 0, 1, 0), VARIANCES),
    "NaN covariance": ((0, 0, 1, 1, NAN), VARIANCES),
    "infinite covariance": ((0, 0, 1, 1, INF), VARIANCES),
    "infinite slope before invalid variances": ((0, INF, -1, NAN, INF), FINITE),
    "NaN level": ((NAN, 0, 1, 1, 0), FINITE),
}


@pytest.mark.parametrize("values, message", CONSTRUCTOR_CASES.values(), ids=CONSTRUCTOR_CASES.keys())
def test_constructor_checks_in_order(values, message):
    names = ["initial_level", "initial_slope", "initial_level_variance", "initial_slope_variance",
             "initial_level_slope_covariance"]
    arguments = dict(zip(names, values))
    if message is None:
        model = vornak.BayesianLocalLinearTrend(**PRIORS, **arguments)
        assert model.initial_covariance[0, 1] == arguments["initial_level_slope_covariance"]
        return
    with pytest.raises(vornak.InferenceError) as info:
        vornak.BayesianLocalLinearTrend(**PRIORS, **arguments)
    assert info.value.args == (message,)


def test_argument_types_are_checked_before_values():
    with pytest.raises(TypeError, match="^argument 'slope_variance_prior': 'float' object cannot be converted"):
        vornak.BayesianLocalLinearTrend(IG(1, 1), 1.0, IG(1, 1), initial_level=INF)
    with pytest.raises(TypeError, match="^argument 'initial_level_slope_covariance': "):
        vornak.BayesianLocalLinearTrend(**PRIORS, initial_level=INF, initial_level_slope_covariance="0")


def test_a_correlated_initial_state_fits():
    # The core checks the covariance the model keeps: it must accept what the model accepted.
    rng = np.random.default_rng(3)
    y = np.cumsum(0.5 + rng.normal(0.0, 0.2, 30))
    model = vornak.BayesianLocalLinearTrend(**PRIORS, initial_level_variance=1.0, initial_slope_variance=1.0,
                                            initial_level_slope_covariance=0.99)
    fit = model.fit(y, chains=1, draws=10, warmup=10)
    assert fit.get_samples_2d()["terminal_slope"].shape == (1, 10)


def test_forecast_agrees_with_statsmodels():
    case = STATSMODELS_FORECASTS["local_linear_trend"]
    (v, _), (_, s) = case["initial_covariance"]
    model = vornak.BayesianLocalLinearTrend(
        concentrated(case["level_variance"]), concentrated(case["slope_variance"]),
        concentrated(case["observation_variance"]), initial_level=case["initial_mean"][0],
        initial_slope=case["initial_mean"][1], initial_level_variance=v, initial_slope_variance=s)
    fit = model.fit(case["y"], chains=4, draws=750, warmup=100, seed=2)
    check_against_statsmodels(fit.forecast(len(case["mean"]), seed=6), case)
