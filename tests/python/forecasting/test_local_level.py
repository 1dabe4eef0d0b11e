"""The local-level classes, and what the local-level, local-linear-trend and seasonal
families share (tables over the three families): fit and its schedule, the exog path,
the fit's summaries and posterior dictionary, forecasts, seeds and threads, and the
interpreter lock."""

import inspect

import numpy as np
import pytest

import vornak
from state_families import (FAMILIES, IG, STATSMODELS_FORECASTS, check_against_statsmodels, concentrated,
                            posterior_keys, sd_key)

t = pytest.importorskip("_vornak_test")

NAN, INF = float("nan"), float("inf")
FAMILY_IDS = list(FAMILIES)
SCHEDULE = dict(chains=2, draws=50, warmup=10, thin=3, seed=5)


@pytest.fixture(scope="module", params=FAMILY_IDS)
def fitted(request):
    """(family, series with two gaps, fit on the schedule above, 7-step forecast)."""
    family = FAMILIES[request.param]
    y = family.simulate(60, 1)
    y[[4, 30]] = NAN
    fit = family.make().fit(y, **SCHEDULE)
    return family, y, fit, fit.forecast(7, seed=11)


# ------------------------------------------------------------------ the local-level model


def test_local_level_model_defaults_and_getters():
    process, observation = IG(2, 1), IG(3, 2)
    model = vornak.BayesianLocalLevel(process, observation)
    assert repr(model) == (
        "BayesianLocalLevel(initial_mean=0, initial_variance=100, process_variance_prior=(2, 1), "
        "observation_variance_prior=(3, 2))"
    )
    assert (model.initial_mean, model.initial_variance) == (0.0, 100.0)
    got = model.process_variance_prior
    assert type(got) is IG and (got.shape, got.scale) == (2.0, 1.0)
    assert got is not process and got is not model.process_variance_prior
    assert repr(model.observation_variance_prior) == "InverseGammaPrior(shape=3, scale=2)"
    model = vornak.BayesianLocalLevel(IG(0.5, 1e-3), IG(2, 1), initial_mean=-1.25, initial_variance=1e-7)
    assert repr(model) == (
        "BayesianLocalLevel(initial_mean=-1.25, initial_variance=0.0000001, process_variance_prior=(0.5, 0.001), "
        "observation_variance_prior=(2, 1))"
    )


LOCAL_LEVEL_ERRORS = {
    "zero variance": (dict(initial_variance=0.0), vornak.InferenceError,
                      "invalid configuration: initial variance must be finite and strictly positive"),
    "negative variance": (dict(initial_variance=-1.0), vornak.InferenceError,
                          "invalid configuration: initial variance must be finite and strictly positive"),
    "NaN variance": (dict(initial_variance=NAN), vornak.InferenceError,
                     "invalid configuration: initial variance must be finite and strictly positive"),
    "infinite variance": (dict(initial_variance=INF), vornak.InferenceError,
                          "invalid configuration: initial variance must be finite and strictly positive"),
    "infinite mean before invalid variance": (dict(initial_mean=-INF, initial_variance=NAN), vornak.InferenceError,
                                              "invalid configuration: initial mean must be finite"),
    "text mean before invalid variance": (dict(initial_mean="0", initial_variance=NAN), TypeError,
                                          "argument 'initial_mean': must be real number, not str"),
    "prior of another class": (dict(process_variance_prior=(2.0, 1.0)), TypeError,
                               "argument 'process_variance_prior': 'tuple' object cannot be converted to "
                               "'InverseGammaPrior'"),
}


@pytest.mark.parametrize("changes, error, message", LOCAL_LEVEL_ERRORS.values(), ids=LOCAL_LEVEL_ERRORS.keys())
def test_local_level_constructor_errors(changes, error, message):
    arguments = dict(process_variance_prior=IG(2, 1), observation_variance_prior=IG(2, 1)) | changes
    with pytest.raises(error) as info:
        vornak.BayesianLocalLevel(**arguments)
    assert type(info.value) is error and info.value.args == (message,)


def test_variance_posterior_covers_the_truth():
    rng = np.random.default_rng(2024)
    process, observation = 0.5, 1.0
    y = np.cumsum(rng.normal(0.0, np.sqrt(process), 1500)) + rng.normal(0.0, np.sqrt(observation), 1500)
    fit = vornak.BayesianLocalLevel(IG(2, 1), IG(2, 1)).fit(y, chains=2, draws=400, warmup=200, seed=3)
    samples = fit.get_samples_2d()
    for name, truth in (("process_variance", process), ("observation_variance", observation)):
        draws = samples[name]
        assert abs(draws.mean() - truth) < 4 * draws.std(), name


# ------------------------------------------------------------------ classes of every family

MEMBERS = {
    "local_level": (
        ["initial_mean", "initial_variance", "process_variance_prior", "observation_variance_prior"],
        ["observed_count", "time_count"],
        ["chains", "draws", "steps", "state_samples", "observation_samples", "state_mean", "observation_mean",
         "state_quantile", "observation_quantile", "state_interval", "interval"],
    ),
    "trend": (
        ["initial_level", "initial_slope", "initial_covariance", "level_variance_prior", "slope_variance_prior",
         "observation_variance_prior"],
        ["time_count", "observed_count"],
        ["chains", "draws", "steps", "level_samples", "slope_samples", "observation_samples", "level_mean",
         "slope_mean", "observation_mean", "level_quantile", "slope_quantile", "observation_quantile",
         "level_interval", "slope_interval", "interval"],
    ),
    "seasonal": (
        ["period", "initial_seasonal_effects"],
        ["period", "time_count", "observed_count"],
        ["chains", "draws", "steps", "level_samples", "seasonal_samples", "observation_samples",
         "cumulative_observation_samples", "level_mean", "seasonal_mean", "observation_mean",
         "cumulative_observation_mean", "level_quantile", "seasonal_quantile", "observation_quantile",
         "cumulative_observation_quantile", "interval", "cumulative_interval"],
    ),
}


def members(cls):
    # pybind11 makes every class with __init__ already in its dict, so the constructor's
    # place is not the class's to choose.
    return [n for n in vars(cls) if not n.startswith("__") or n == "__repr__"]


@pytest.mark.parametrize("name", FAMILY_IDS)
def test_member_order_docstrings_and_registration(name):
    family = FAMILIES[name]
    getters, counts, forecast_members = MEMBERS[name]
    assert members(family.model_class) == ["fit_batch", *getters, "fit", "__repr__"]
    assert members(family.fit_class) == [
        "summary", "diagnostics", "sampler_stats", "chains", "draws", *counts, "warmup", "thin", "get_samples_2d",
        "forecast", "to_arviz", "__repr__"]
    assert members(family.forecast_class) == [*forecast_members, "uncertainty_kind", "interval_kind", "__repr__"]

    at = vornak.__all__.index(family.model_class.__name__)
    assert vornak.__all__[at : at + 3] == [c.__name__ for c in (family.model_class, family.fit_class,
                                                                family.forecast_class)]
    assert str(inspect.signature(family.model_class.fit)) == (
        "(self, /, observations, chains=4, draws=1000, warmup=500, thin=1, seed=42, *, exog=None, "
        "coefficient_prior=None)")
    assert str(inspect.signature(family.fit_class.forecast)) == "(self, /, steps, seed=43)"
    assert family.fit_class.summary.__doc__ == "Rank-normalized folded split R-hat, bulk/tail ESS, MCSE and HDIs."
    arviz_text = "Export parameter draws and the fitted observations to ArviZ." if name == "local_level" else None
    assert family.fit_class.to_arviz.__doc__ == arviz_text
    for method, _ in family.intervals:
        assert str(inspect.signature(getattr(family.forecast_class, method))) == "(self, /, level=0.95)"
    for cls in (family.fit_class, family.forecast_class):
        assert cls.__doc__ == "" and cls.__module__ == "vornak"
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
            cls()
    model = family.make()
    with pytest.raises(AttributeError):
        model.anything = 1


def test_registration_order_of_the_three_families():
    names = vornak.__all__
    order = [names.index(c) for c in ("BayesianLocalLevel", "BayesianSeasonalLocalLevel", "BayesianLocalLinearTrend")]
    assert order == sorted(order) and order[0] > names.index("InverseGammaPrior")


def test_local_level_interval_texts():
    assert vornak.BayesianForecastResult.state_interval.__doc__ == (
        "Equal-tailed pointwise posterior interval for the latent state.")
    assert vornak.BayesianForecastResult.interval.__doc__ == (
        "Equal-tailed pointwise posterior-predictive interval for observations.")
    assert vornak.BayesianTrendForecast.interval.__doc__ is None
    assert vornak.BayesianLocalLevel.__text_signature__ == (
        "(process_variance_prior, observation_variance_prior, initial_mean=0.0, initial_variance=100.0)")
    assert vornak.BayesianLocalLevel.__doc__ == (
        "Bayesian scalar Gaussian local-level model fitted with conjugate\n"
        "forward-filtering/backward-sampling Gibbs updates.")


# ------------------------------------------------------------------ fits


def test_fit_schedule_counts_and_posterior(fitted):
    family, y, fit, _ = fitted
    assert type(fit) is family.fit_class
    assert (fit.chains, fit.draws, fit.warmup, fit.thin) == (2, 50, 10, 3)
    assert (fit.time_count, fit.observed_count) == (60, 58)
    samples = fit.get_samples_2d()
    assert list(samples) == posterior_keys(family)
    for values in samples.values():
        assert values.shape == (2, 50) and values.dtype == np.float64 and values.flags.c_contiguous
    for variance in family.variances:
        assert np.all(samples[variance] > 0)
        np.testing.assert_array_equal(samples[sd_key(variance)], np.sqrt(samples[variance]))
    again = fit.get_samples_2d()
    assert not np.shares_memory(again[family.variances[0]], samples[family.variances[0]])
    period = f"period={fit.period}, " if family.name == "seasonal" else ""
    assert repr(fit) == f"{family.fit_class.__name__}({period}chains=2, draws=50, time_count=60, observed_count=58)"


def test_summary_diagnostics_sampler_stats_and_arviz(fitted, az):
    family, y, fit, _ = fitted
    rows = fit.diagnostics()
    samples = fit.get_samples_2d()
    names = [r["name"] for r in rows]
    assert names[: len(family.variances)] == list(family.variances)
    assert names[len(family.variances)] == "terminal_level"
    assert rows[0]["mean"] == pytest.approx(samples[family.variances[0]].mean(), rel=1e-12)
    lines = fit.summary().split("\n")
    assert lines[0] == "2 chains × 50 draws per chain"
    assert "Sampler: conjugate Gibbs/FFBS; acceptance and divergences unavailable" in lines
    assert fit.sampler_stats == {
        "sampler": "conjugate Gibbs/FFBS", "chains": 2, "draws": 50, "divergences": None, "acceptance_rate": None,
        "numerical_failures": 0, "diagnostic_coverage": family.coverage,
        "r_hat_method": "rank-normalized folded split", "independent_chain_comparison": True,
        "diagnostics_available": True,
    }
    container = fit.to_arviz()
    posterior = container["posterior"].dataset if hasattr(container, "children") else container.posterior
    observed = container["observed_data"].dataset if hasattr(container, "children") else container.observed_data
    assert list(posterior.data_vars) == list(samples)
    np.testing.assert_array_equal(posterior[family.variances[0]].values, samples[family.variances[0]])
    np.testing.assert_array_equal(observed["y"].values, y)


@pytest.mark.parametrize("name", FAMILY_IDS)
def test_fit_with_exog_is_a_regression_on_the_state(name):
    family = FAMILIES[name]
    rng = np.random.default_rng(4)
    exog = rng.standard_normal((40, 2))
    y = family.simulate(40, 2) + exog @ [1.0, -0.5]
    prior = vornak.GaussianCoefficientPrior([0.0, 0.0], np.eye(2))
    fit = family.make().fit(y, chains=2, draws=30, warmup=20, seed=1, exog=exog, coefficient_prior=prior)
    assert type(fit) is vornak.BayesianRegressionFit
    assert list(fit.get_samples_2d()) == [*family.state_names, "observation_variance", "coefficients",
                                          "terminal_state"]
    assert (fit.chains, fit.draws, fit.warmup) == (2, 30, 20)
    # Both None is the plain fit.
    plain = family.make().fit(y, chains=1, draws=5, warmup=5, exog=None, coefficient_prior=None)
    assert type(plain) is family.fit_class


EXOG_ERRORS = {
    "coefficient prior without exog": (
        dict(coefficient_prior=vornak.GaussianCoefficientPrior([0.0], [[1.0]])), vornak.InferenceError,
        "coefficient_prior requires exog"),
    "exog without coefficient prior": (dict(exog=np.ones((30, 1))), vornak.InferenceError,
                                       "exog requires an explicit GaussianCoefficientPrior via coefficient_prior"),
    "coefficient prior of another class": (dict(coefficient_prior=IG(1, 1)), TypeError,
                                           "argument 'coefficient_prior': 'InverseGammaPrior' object cannot be "
                                           "converted to 'GaussianCoefficientPrior'"),
    "exog by position": (dict(args=(1, 5, 5, 1, 1, np.ones((30, 1)))), TypeError, None),
}

FIT_ERRORS = {
    "no draws": (dict(draws=0), vornak.InferenceError,
                 "invalid configuration: number of posterior draws must be positive"),
    "no chains": (dict(chains=0), vornak.InferenceError, "invalid configuration: number of chains must be positive"),
    "no thinning": (dict(thin=0), vornak.InferenceError, "invalid configuration: thinning must be positive"),
    "infinite observation": (dict(y=[1.0, INF, 2.0, 3.0]), vornak.InferenceError,
                             "invalid observations: observations may be finite or NaN, but not infinite"),
    "negative draws": (dict(draws=-1), OverflowError, "argument 'draws': can't convert negative int to unsigned"),
    "float chains": (dict(chains=2.0), TypeError,
                     "argument 'chains': 'float' object cannot be interpreted as an integer"),
    "two-dimensional series": (dict(y=[[1.0, 2.0]]), ValueError,
                               "observations must be one-dimensional; got 2 dimension(s)"),
    "text series": (dict(y="1 2 3"), ValueError,
                    "observations must hold real numbers (float or integer); got str values"),
} | EXOG_ERRORS


@pytest.mark.parametrize("name", FAMILY_IDS)
@pytest.mark.parametrize("changes, error, message", FIT_ERRORS.values(), ids=FIT_ERRORS.keys())
def test_fit_errors(name, changes, error, message):
    family = FAMILIES[name]
    changes = dict(changes)
    y = changes.pop("y", family.simulate(30, 3))
    positional = changes.pop("args", None)
    keywords = {} if positional else {"chains": 1, "draws": 5, "warmup": 5} | changes
    with pytest.raises(error) as info:
        family.make().fit(y, *(positional or ()), **keywords)
    assert type(info.value) is error
    if message is not None:
        assert info.value.args == (message,)


@pytest.mark.parametrize("name, minimum", [("local_level", 2), ("trend", 3), ("seasonal", 3)])
def test_too_few_finite_observations(name, minimum):
    family = FAMILIES[name]
    y = [NAN, 1.0] + [NAN] * 3 + [2.0] * (minimum - 2)
    with pytest.raises(vornak.InferenceError, match=rf"needs at least {minimum} finite observations.*; got {minimum - 1}$"):
        family.make().fit(y, chains=1, draws=5, warmup=5)


# ------------------------------------------------------------------ forecasts


def test_forecast_shapes_summaries_and_intervals(fitted):
    family, y, fit, forecast = fitted
    assert type(forecast) is family.forecast_class
    assert (forecast.chains, forecast.draws, forecast.steps) == (2, 50, 7)
    assert repr(forecast) == f"{family.forecast_class.__name__}(chains=2, draws=50, steps=7)"
    assert forecast.uncertainty_kind == "parameter_integrated_posterior_predictive"
    assert forecast.interval_kind == "pointwise_equal_tailed"
    for path in family.paths:
        samples = getattr(forecast, f"{path}_samples")
        assert samples.shape == (2, 50, 7) and samples.dtype == np.float64 and np.all(np.isfinite(samples))
        assert not np.shares_memory(samples, getattr(forecast, f"{path}_samples"))
        pooled = samples.reshape(-1, 7)
        np.testing.assert_allclose(getattr(forecast, f"{path}_mean"), pooled.mean(axis=0), rtol=1e-12, atol=1e-12)
        for p in (0.0, 0.1, 0.5, 1.0):
            np.testing.assert_allclose(getattr(forecast, f"{path}_quantile")(p),
                                       np.quantile(pooled, p, axis=0, method="linear"), rtol=1e-15)
    for method, path in family.intervals:
        pooled = getattr(forecast, f"{path}_samples").reshape(-1, 7)
        for level in (0.95, 0.5):
            lower, upper = getattr(forecast, method)() if level == 0.95 else getattr(forecast, method)(level=level)
            assert lower.shape == upper.shape == (7,) and np.all(lower <= upper)
            np.testing.assert_allclose(lower, np.quantile(pooled, (1 - level) / 2, axis=0), rtol=1e-15)
            np.testing.assert_allclose(upper, np.quantile(pooled, (1 + level) / 2, axis=0), rtol=1e-15)


def test_forecast_starts_from_the_terminal_state(fitted):
    family, _, fit, forecast = fitted
    if family.name == "seasonal":
        np.testing.assert_allclose(forecast.cumulative_observation_samples[..., -1],
                                   forecast.observation_samples.sum(axis=2), rtol=1e-12)
        np.testing.assert_allclose(forecast.cumulative_observation_samples,
                                   np.cumsum(forecast.observation_samples, axis=2), rtol=1e-12)
    # One forecast of the same seed is the same forecast; another seed another.
    again = fit.forecast(7, seed=11)
    other = fit.forecast(7, seed=12)
    path = family.paths[-1]
    np.testing.assert_array_equal(getattr(again, f"{path}_samples"), getattr(forecast, f"{path}_samples"))
    assert not np.array_equal(getattr(other, f"{path}_samples"), getattr(forecast, f"{path}_samples"))
    assert fit.forecast(1).steps == 1


FORECAST_ERRORS = {
    "no steps": (lambda f: f.forecast(0), vornak.InferenceError,
                 "invalid configuration: forecast horizon must be positive"),
    "negative steps": (lambda f: f.forecast(-1), OverflowError, "argument 'steps': can't convert negative int to unsigned"),
    "text seed": (lambda f: f.forecast(3, "1"), TypeError,
                  "argument 'seed': 'str' object cannot be interpreted as an integer"),
    "too many steps": (lambda f: f.forecast(10**6), vornak.InferenceError, None),
    "interval level 1": (lambda f: getattr(f.forecast(3), "interval")(1.0), ValueError,
                         "level must be finite and strictly between 0 and 1"),
    "interval level NaN": (lambda f: getattr(f.forecast(3), "interval")(NAN), ValueError,
                           "level must be finite and strictly between 0 and 1"),
    "quantile 1.5": (lambda f: f.forecast(3).observation_quantile(1.5), ValueError,
                     "probability must be finite and between zero and one"),
}


@pytest.mark.parametrize("call, error, message", FORECAST_ERRORS.values(), ids=FORECAST_ERRORS.keys())
def test_forecast_errors(fitted, call, error, message):
    _, _, fit, _ = fitted
    with pytest.raises(error) as info:
        call(fit)
    assert type(info.value) is error
    if message is not None:
        assert info.value.args == (message,)
    else:
        assert "forecast would materialize" in info.value.args[0]


# ------------------------------------------------------------------ against statsmodels

def test_local_level_forecast_agrees_with_statsmodels():
    case = STATSMODELS_FORECASTS["local_level"]
    model = vornak.BayesianLocalLevel(concentrated(case["level_variance"]), concentrated(case["observation_variance"]),
                                      initial_mean=case["initial_mean"][0],
                                      initial_variance=case["initial_covariance"][0][0])
    fit = model.fit(case["y"], chains=4, draws=750, warmup=100, seed=9)
    check_against_statsmodels(fit.forecast(len(case["mean"]), seed=4), case)


# ------------------------------------------------------------------ threads and the lock


@pytest.mark.parametrize("name", FAMILY_IDS)
def test_draws_do_not_depend_on_the_number_of_threads(name):
    family = FAMILIES[name]
    y = family.simulate(40, 7)

    def run():
        fit = family.make().fit(y, chains=5, draws=20, warmup=10, seed=3)
        forecast = fit.forecast(4, seed=8)
        return fit.get_samples_2d(), [getattr(forecast, f"{p}_samples") for p in family.paths]

    one, several = t.with_thread_limit(1, run), t.with_thread_limit(4, run)
    for key in one[0]:
        np.testing.assert_array_equal(one[0][key], several[0][key])
    for a, b in zip(one[1], several[1]):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("name", FAMILY_IDS)
def test_other_python_threads_run_during_fit_and_forecast(name, longest_stall):
    family = FAMILIES[name]
    y = family.simulate(2000 if name != "seasonal" else 400, 8)
    fit, stall, took = longest_stall(lambda: family.make().fit(y, chains=2, draws=400, warmup=100))
    assert stall < took / 2, (stall, took)
    _, stall, took = longest_stall(lambda: fit.forecast(3000, seed=1))
    assert stall < took / 2, (stall, took)
