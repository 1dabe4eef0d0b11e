"""The hurdle log-normal model from Python: the model's checks, the two fitting roads
(with and without positive amounts) and their summaries, the forecast's paths and
intervals with the cumulative ones built on request, and the log density of one
observation against SciPy."""

import inspect
import json
from pathlib import Path

import numpy as np
import pytest

import vornak

t = pytest.importorskip("_vornak_test")

NAN, INF = float("nan"), float("inf")
IG = vornak.InverseGammaPrior


def model(**settings):
    return vornak.BayesianHurdleLogNormal(IG(3.0, 0.2), IG(3.0, 0.5), **settings)


def amounts(n=60, seed=4):
    rng = np.random.default_rng(seed)
    level = 1.0 + np.cumsum(rng.normal(0.0, 0.2, n))
    y = np.where(rng.uniform(size=n) < 0.6, np.exp(level + rng.normal(0.0, 0.5, n)), 0.0)
    y[[5, 17]] = NAN
    y[9] = -0.0
    return y


Y = amounts()


@pytest.fixture(scope="module")
def fitted():
    fit = model().fit(Y, chains=2, draws=200, warmup=100, seed=3)
    return fit, fit.forecast(5, seed=8)


# ------------------------------------------------------------------ the model


def test_model_repr_getters_and_signature():
    m = model()
    assert repr(m) == ("BayesianHurdleLogNormal(occurrence_alpha=1, occurrence_beta=1, initial_log_level=0, "
                       "process_variance_upper=1, observation_variance_upper=4)")
    assert (m.process_variance_upper, m.observation_variance_upper) == (1.0, 4.0)
    other = model(occurrence_alpha=0.5, initial_log_level=-1.25, process_variance_upper=0.3)
    assert repr(other) == ("BayesianHurdleLogNormal(occurrence_alpha=0.5, occurrence_beta=1, initial_log_level=-1.25, "
                           "process_variance_upper=0.3, observation_variance_upper=4)")
    cls = vornak.BayesianHurdleLogNormal
    assert cls.__doc__ == ""
    assert str(inspect.signature(cls)) == (
        "(process_variance_prior, observation_variance_prior, occurrence_alpha=1.0, occurrence_beta=1.0, "
        "initial_log_level=0.0, initial_variance=1.0, process_variance_upper=1.0, observation_variance_upper=4.0)")
    assert str(inspect.signature(m.fit)) == "(observations, chains=4, draws=1000, warmup=500, thin=1, seed=42)"


MODEL_ERRORS = {
    "zero alpha": (dict(occurrence_alpha=0.0), vornak.InferenceError,
                   "invalid configuration: occurrence alpha must be finite and positive"),
    "infinite cap": (dict(observation_variance_upper=INF), vornak.InferenceError,
                     "invalid configuration: observation variance upper bound must be finite and positive"),
    "NaN initial level": (dict(initial_log_level=NAN), vornak.InferenceError,
                          "invalid configuration: initial log level must be finite"),
    "shape sum overflows": (dict(occurrence_alpha=1e308, occurrence_beta=1e308), vornak.InferenceError,
                            "invalid configuration: occurrence prior shape sum must be finite"),
    "text alpha": (dict(occurrence_alpha="1"), TypeError, None),
    "prior of another class": (dict(process_variance_prior=(3.0, 0.2)), TypeError,
                               "argument 'process_variance_prior': 'tuple' object cannot be converted to "
                               "'InverseGammaPrior'"),
}


@pytest.mark.parametrize("settings, error, message", MODEL_ERRORS.values(), ids=MODEL_ERRORS.keys())
def test_model_errors(settings, error, message):
    arguments = dict(process_variance_prior=IG(3.0, 0.2), observation_variance_prior=IG(3.0, 0.5)) | settings
    with pytest.raises(error) as info:
        vornak.BayesianHurdleLogNormal(**arguments)
    assert type(info.value) is error
    if message is not None:
        assert info.value.args == (message,)


# ------------------------------------------------------------------ the two roads


def test_a_fit_with_positive_amounts(fitted):
    fit, _ = fitted
    assert (fit.chains, fit.draws, fit.warmup, fit.thin) == (2, 200, 100, 1)
    positive = int(np.sum(Y > 0))
    assert (fit.time_count, fit.observed_count, fit.positive_count) == (60, 58, positive)
    assert fit.severity_informed_by_data is True
    samples = fit.get_samples_2d()
    assert list(samples) == ["payment_probability", "process_variance", "observation_variance", "terminal_log_level"]
    assert all(v.shape == (2, 200) for v in samples.values())
    assert samples["process_variance"].max() <= 1.0 and samples["observation_variance"].max() <= 4.0
    assert fit.sampler_stats == {
        "sampler": "gibbs_ffbs_hurdle_lognormal",
        "chains": 2,
        "draws": 200,
        "divergences": None,
        "acceptance_rate": None,
        "numerical_failures": 0,
        "diagnostic_coverage": "payment probability, variance parameters, and terminal log level",
        "r_hat_method": "rank-normalized folded split",
        "independent_chain_comparison": True,
        "diagnostics_available": True,
        "severity_informed_by_data": True,
        "process_variance_upper": 1.0,
        "observation_variance_upper": 4.0,
    }
    lines = fit.summary().split("\n")
    assert "Sampler: Beta occurrence and conjugate truncated-variance Gibbs/FFBS severity" in lines
    assert [r["name"] for r in fit.diagnostics()] == list(samples)
    assert "object at 0x" in repr(fit)


def test_zeros_only_take_the_prior_road():
    m = model(observation_variance_upper=2.0)
    fit = m.fit([0.0, NAN, -0.0, 0.0], chains=2, draws=50)
    assert (fit.observed_count, fit.positive_count, fit.severity_informed_by_data) == (3, 0, False)
    stats = fit.sampler_stats
    assert stats["sampler"] == "independent_prior_and_beta" and stats["severity_informed_by_data"] is False
    assert list(stats)[-3:] == ["severity_informed_by_data", "process_variance_upper", "observation_variance_upper"]
    assert stats["observation_variance_upper"] == 2.0
    lines = fit.summary().split("\n")
    assert "Sampler: independent Beta and truncated-prior severity draws (no positive observations)" in lines


def test_a_fit_takes_its_own_schedule_and_leaves_the_model_alone():
    m = model()
    fit = m.fit(Y, chains=2, draws=20, warmup=10, thin=2, seed=1)
    assert (fit.chains, fit.draws, fit.warmup, fit.thin) == (2, 20, 10, 2)
    again = m.fit(Y, draws=20, warmup=10)
    assert (again.chains, again.thin) == (4, 1)


FIT_ERRORS = {
    "negative amount": (lambda m: m.fit([1.0, -2.0]), vornak.InferenceError,
                        "invalid observations: hurdle observations must be nonnegative finite values or NaN"),
    "nothing observed": (lambda m: m.fit([NAN, NAN]), vornak.InferenceError,
                         "invalid observations: at least one observed amount (including zero) is required"),
    "no thinning": (lambda m: m.fit(Y, thin=0), vornak.InferenceError, "invalid configuration: thinning must be positive"),
    "text series": (lambda m: m.fit("1, 2"), ValueError, "observations must hold real numbers (float or integer); got str values"),
    "negative draws": (lambda m: m.fit(Y, draws=-5), OverflowError, "argument 'draws': can't convert negative int to unsigned"),
}


@pytest.mark.parametrize("call, error, message", FIT_ERRORS.values(), ids=FIT_ERRORS.keys())
def test_fit_errors(call, error, message):
    with pytest.raises(error) as info:
        call(model())
    assert type(info.value) is error and info.value.args == (message,)


def test_to_arviz(az, fitted):
    fit, _ = fitted
    container = fit.to_arviz()
    tree = hasattr(container, "children")
    posterior = container["posterior"].dataset if tree else container.posterior
    observed = container["observed_data"].dataset if tree else container.observed_data
    assert list(posterior.data_vars) == list(fit.get_samples_2d())
    np.testing.assert_array_equal(observed["y"].values, Y)


# ------------------------------------------------------------------ the forecast


def test_forecast_paths_means_and_intervals(fitted):
    _, forecast = fitted
    assert (forecast.chains, forecast.draws, forecast.steps) == (2, 200, 5)
    assert forecast.uncertainty_kind == "parameter_integrated_posterior_predictive"
    assert forecast.interval_kind == "pointwise_equal_tailed"
    assert type(forecast).mean_samples.__doc__ == "Conditional arithmetic means including probability of no payment."
    observations, means, positive = forecast.observation_samples, forecast.mean_samples, forecast.positive_mean_samples
    assert observations.shape == means.shape == positive.shape == (2, 200, 5)
    p = fitted[0].get_samples_2d()["payment_probability"][..., None]
    np.testing.assert_array_equal(means, p * positive)
    assert np.any(observations == 0.0) and np.all(observations >= 0.0) and np.all(positive > 0.0)

    cumulative = forecast.cumulative_observation_samples
    np.testing.assert_array_equal(cumulative, np.cumsum(observations, axis=2))
    np.testing.assert_array_equal(cumulative[..., -1], observations.sum(axis=2))

    for samples, mean, interval in (
        (observations, forecast.observation_mean, forecast.interval),
        (means, forecast.mean, forecast.mean_interval),
        (cumulative, None, forecast.cumulative_interval),
    ):
        pooled = samples.reshape(-1, 5)
        if mean is not None:
            np.testing.assert_allclose(mean, pooled.mean(axis=0), rtol=1e-13)
        lower, upper = interval(0.8)
        np.testing.assert_allclose(lower, np.quantile(pooled, 0.1, axis=0), rtol=1e-14)
        np.testing.assert_allclose(upper, np.quantile(pooled, 0.9, axis=0), rtol=1e-14)
        assert np.all(lower <= upper)


def test_cumulative_totals_that_overflow_raise():
    # Amounts near 3e307: each one is finite, a few of them summed are not.
    big = vornak.BayesianHurdleLogNormal(IG(3.0, 1e-8), IG(3.0, 1e-8), occurrence_alpha=50.0,
                                         initial_log_level=707.0, initial_variance=1e-4,
                                         process_variance_upper=1e-6, observation_variance_upper=1e-6)
    forecast = big.fit(np.full(20, 3e307), chains=1, draws=20, warmup=20).forecast(12)
    assert np.all(np.isfinite(forecast.observation_samples))
    message = "numerical failure: a cumulative forecast total is not finite"
    for call in (lambda: forecast.cumulative_observation_samples, forecast.cumulative_interval):
        with pytest.raises(vornak.InferenceError) as info:
            call()
        assert info.value.args == (message,)
    forecast.interval()  # the amounts themselves summarise


FORECAST_ERRORS = {
    "no steps": (lambda f: f.forecast(0), vornak.InferenceError,
                 "invalid configuration: positive horizon and nonempty equal-length posterior chains required"),
    "level 0": (lambda f: f.forecast(2).mean_interval(0.0), ValueError,
                "level must be finite and strictly between 0 and 1"),
    "level NaN": (lambda f: f.forecast(2).cumulative_interval(NAN), ValueError,
                  "level must be finite and strictly between 0 and 1"),
}


@pytest.mark.parametrize("call, error, message", FORECAST_ERRORS.values(), ids=FORECAST_ERRORS.keys())
def test_forecast_errors(fitted, call, error, message):
    fit, _ = fitted
    with pytest.raises(error) as info:
        call(fit)
    assert type(info.value) is error and info.value.args == (message,)


# ------------------------------------------------------------------ the log density

LOGP_CASES = json.loads((Path(__file__).parent / "data" / "hurdle_logp.json").read_text())


def test_log_density_matches_scipy():
    y, p, mu, v, want = np.array(LOGP_CASES).T
    got = np.array([vornak.hurdle_lognormal_logp(*row[:4]) for row in LOGP_CASES])
    # Where the terms cancel, no double formula comes closer than a few units in the last
    # place of the largest term, so the tolerance is relative to that term when larger.
    with np.errstate(divide="ignore"):
        log_y = np.where(y > 0, np.log(y), 0.0)
    largest = np.maximum.reduce([np.abs(np.log(p)), np.abs(log_y), (log_y - mu) ** 2 / v, np.abs(want)])
    assert np.all(np.abs(got - want) <= 1e-14 * largest)


def test_log_density_at_zero_and_its_edges():
    for y in (0.0, -0.0):
        for level, variance in ((0.0, 1.0), (-40.0, 1e-6), (300.0, 50.0)):
            assert vornak.hurdle_lognormal_logp(y, 0.3, level, variance) == np.log1p(-0.3)
    assert vornak.hurdle_lognormal_logp(0.0, 1.0, 0.0, 1.0) == -INF
    assert vornak.hurdle_lognormal_logp(2.0, 0.0, 0.0, 1.0) == -INF
    assert str(inspect.signature(vornak.hurdle_lognormal_logp)) == "(y, payment_probability, log_level, log_variance)"


LOGP_REFUSALS = {
    "negative y": (-1.0, 0.5, 0.0, 1.0),
    "infinite y": (INF, 0.5, 0.0, 1.0),
    "probability above one": (1.0, 1.5, 0.0, 1.0),
    "NaN probability": (1.0, NAN, 0.0, 1.0),
    "infinite level": (1.0, 0.5, -INF, 1.0),
    "zero log variance": (1.0, 0.5, 0.0, 0.0),
    "negative probability at zero": (0.0, -0.1, 0.0, 1.0),
}


@pytest.mark.parametrize("arguments", LOGP_REFUSALS.values(), ids=LOGP_REFUSALS.keys())
def test_log_density_refusals(arguments):
    with pytest.raises(vornak.InferenceError) as info:
        vornak.hurdle_lognormal_logp(*arguments)
    assert info.value.args == ("invalid configuration: hurdle density needs nonnegative finite y, probability in "
                               "[0,1], finite log level and positive log variance",)


def test_log_density_arguments_are_floats():
    with pytest.raises(TypeError, match="log_level"):
        vornak.hurdle_lognormal_logp(1.0, 0.5, "0", 1.0)


# ------------------------------------------------------------------ threads


def test_draws_do_not_depend_on_the_number_of_threads():
    m = model()

    def run():
        fit = m.fit(Y, chains=5, draws=30, warmup=20, seed=6)
        return fit.get_samples_2d(), fit.forecast(4, seed=2).observation_samples

    one, four = t.with_thread_limit(1, run), t.with_thread_limit(4, run)
    for name in one[0]:
        np.testing.assert_array_equal(one[0][name], four[0][name])
    np.testing.assert_array_equal(one[1], four[1])


def test_other_python_threads_run_while_fitting_and_forecasting(longest_stall):
    m = model()
    fit, stall, took = longest_stall(lambda: m.fit(np.tile(Y, 8), chains=4, draws=1000))
    assert stall < took / 2, (stall, took)
    _, stall, took = longest_stall(lambda: fit.forecast(400))
    assert stall < took / 2, (stall, took)
