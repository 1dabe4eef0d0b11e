"""The hierarchical mean model from Python: the model's checks, the fit's checks of
programs, groups and names, ragged series with gaps, the posterior's arrays and
summaries, and the forecast's arrays by program, group and total with their means,
quantiles and intervals."""

import inspect

import numpy as np
import pytest

import vornak

t = pytest.importorskip("_vornak_test")

NAN, INF = float("nan"), float("inf")
IG = vornak.InverseGammaPrior


def model(**settings):
    return vornak.BayesianHierarchicalMean(IG(3.0, 1.0), IG(3.0, 1.0), IG(3.0, 2.0), **settings)


# Five ragged programs in two groups, with gaps.
SERIES = [
    [1.0, 1.4, NAN, 0.8, 1.1],
    [2.0, 1.7],
    [1.5, NAN, 1.2, 1.9, 1.3, 1.6, NAN],
    [4.0, 4.4, 3.7],
    [5.1, NAN, 4.6, 4.9],
]
GROUPS = [0, 0, 0, 1, 1]


@pytest.fixture(scope="module")
def fitted():
    fit = model().fit(SERIES, GROUPS, program_names=list("abcde"), chains=2, draws=300, warmup=100, seed=4)
    return fit, fit.forecast(4, seed=6)


# ------------------------------------------------------------------ the model


def test_model_repr_getters_and_signature():
    m = model()
    assert repr(m) == ("BayesianHierarchicalMean(population_mean_prior=0, population_variance_prior=100, "
                       "group_variance_prior=(3, 1), program_variance_prior=(3, 1), observation_variance_prior=(3, 2))")
    assert (m.population_mean_prior, m.population_variance_prior) == (0.0, 100.0)
    prior = m.observation_variance_prior
    assert isinstance(prior, IG) and (prior.shape, prior.scale) == (3.0, 2.0)
    assert m.group_variance_prior is not m.group_variance_prior
    cls = vornak.BayesianHierarchicalMean
    assert cls.__doc__.startswith("Joint population -> group -> program Gaussian partial-pooling model.")
    assert str(inspect.signature(cls)) == ("(group_variance_prior, program_variance_prior, observation_variance_prior, "
                                           "population_mean_prior=0.0, population_variance_prior=100.0)")


MODEL_ERRORS = {
    "zero population variance": (dict(population_variance_prior=0.0), vornak.InferenceError,
                                 "invalid configuration: population variance prior must be finite and strictly "
                                 "positive"),
    "infinite population variance": (dict(population_variance_prior=INF), vornak.InferenceError,
                                     "invalid configuration: population variance prior must be finite and strictly "
                                     "positive"),
    "NaN population mean": (dict(population_mean_prior=NAN), vornak.InferenceError,
                            "invalid configuration: population mean prior must be finite"),
    "prior of another class": (dict(program_variance_prior=2.0), TypeError,
                               "argument 'program_variance_prior': 'float' object cannot be converted to "
                               "'InverseGammaPrior'"),
}


@pytest.mark.parametrize("settings, error, message", MODEL_ERRORS.values(), ids=MODEL_ERRORS.keys())
def test_model_errors(settings, error, message):
    arguments = dict(group_variance_prior=IG(3.0, 1.0), program_variance_prior=IG(3.0, 1.0),
                     observation_variance_prior=IG(3.0, 2.0)) | settings
    with pytest.raises(error) as info:
        vornak.BayesianHierarchicalMean(**arguments)
    assert type(info.value) is error and info.value.args == (message,)


# ------------------------------------------------------------------ the fit's checks

THREE = [[1.0, 2.0], [2.0, 3.0], [3.0, 4.0]]
CONTIGUITY = "group indices must be contiguous from zero with no empty groups"

FIT_ERRORS = {
    "an empty group": (dict(group_index=[0, 2, 2]), vornak.InferenceError, CONTIGUITY),
    "a group beyond the programs": (dict(group_index=[0, 0, 3]), vornak.InferenceError, CONTIGUITY),
    "an enormous group": (dict(group_index=[0, 2**63, 0]), vornak.InferenceError, CONTIGUITY),
    "a short index": (dict(group_index=[0, 0]), vornak.InferenceError,
                      "series and group_index must have the same length"),
    "a negative group": (dict(group_index=[0, -1, 0]), OverflowError, "argument 'group_index': can't convert negative int to unsigned"),
    "two names for three programs": (dict(program_names=["a", "b"]), vornak.InferenceError,
                                     "program_names must contain exactly 3 entries"),
    "repeated program names": (dict(program_names=["a", "b", "a"]), vornak.InferenceError,
                               "program_names entries must be unique"),
    "three names for two groups": (dict(group_names=["g", "h", "i"]), vornak.InferenceError,
                                   "group_names must contain exactly 2 entries"),
    "repeated group names": (dict(group_names=["g", "g"]), vornak.InferenceError, "group_names entries must be unique"),
    # The index is checked before the names, the program names before the group names.
    "a short index and bad names": (dict(group_index=[0], program_names=["a"]), vornak.InferenceError,
                                    "series and group_index must have the same length"),
    "bad names of both kinds": (dict(program_names=["a", "a", "b"], group_names=["g"]), vornak.InferenceError,
                                "program_names entries must be unique"),
    "a single string of names": (dict(program_names="abc"), TypeError, None),
    "a name that is not a string": (dict(group_names=["g", 1]), TypeError, None),
    "an item that is not a series": (dict(series=[[1.0], "x", [2.0]]), ValueError,
                                     "series[1] must hold real numbers (float or integer); got str values"),
    "an item of two dimensions": (dict(series=[[1.0], [[2.0]], [3.0]]), ValueError,
                                  "series[1] must be one-dimensional; got 2 dimension(s)"),
    "series that cannot be iterated": (dict(series=3), TypeError, None),
    "an infinite value": (dict(series=[[1.0], [INF], [2.0]]), vornak.InferenceError,
                          "invalid observations: observations may be finite or NaN, but not infinite"),
    "no program": (dict(series=[], group_index=[]), vornak.InferenceError,
                   "invalid observations: at least one program is required"),
}


@pytest.mark.parametrize("settings, error, message", FIT_ERRORS.values(), ids=FIT_ERRORS.keys())
def test_fit_errors(settings, error, message):
    arguments = dict(series=THREE, group_index=[0, 0, 1], chains=1, draws=5, warmup=5) | settings
    with pytest.raises(error) as info:
        model().fit(**arguments)
    assert type(info.value) is error
    if message is not None:
        assert info.value.args == (message,)


def test_default_names_and_any_iterable_of_series():
    fit = model().fit(np.array(THREE), [0, 0, 1], chains=1, draws=5, warmup=5)
    assert fit.program_names == ["program_0", "program_1", "program_2"]
    assert fit.group_names == ["group_0", "group_1"]
    from_generator = model().fit((row for row in THREE), (0, 0, 1), group_names=("low", "high"), chains=1, draws=5,
                                 warmup=5)
    assert from_generator.group_names == ["low", "high"] and from_generator.time_counts == [2, 2, 2]


# ------------------------------------------------------------------ the fit


def test_ragged_series_with_gaps(fitted):
    fit, _ = fitted
    assert fit.time_counts == [5, 2, 7, 3, 4]
    assert fit.observed_counts == [4, 2, 5, 3, 3]
    assert fit.total_observed_count == 17
    assert (fit.chains, fit.draws, fit.warmup, fit.thin) == (2, 300, 100, 1)
    assert (fit.program_count, fit.group_count, fit.group_index) == (5, 2, GROUPS)
    assert fit.program_names == list("abcde") and fit.group_names == ["group_0", "group_1"]
    assert fit.inference_method == "conjugate_gibbs"
    assert repr(fit) == "BayesianHierarchicalMeanFit(chains=2, draws=300, programs=5, groups=2, observations=17)"
    assert not hasattr(fit, "to_arviz")


def test_posterior_arrays(fitted):
    fit, _ = fitted
    samples = fit.get_samples()
    assert list(samples) == ["population_mean", "group_variance", "program_variance", "observation_variance",
                             "group_sd", "program_sd", "observation_sd", "group_mean", "program_mean"]
    for level in ("group", "program", "observation"):
        assert samples[f"{level}_variance"].shape == (2, 300)
        np.testing.assert_array_equal(samples[f"{level}_sd"], np.sqrt(samples[f"{level}_variance"]))
    assert samples["group_mean"].shape == (2, 300, 2) and samples["program_mean"].shape == (2, 300, 5)
    # The two groups sit far apart, and each program mean near its data.
    program_means = samples["program_mean"].mean(axis=(0, 1))
    np.testing.assert_allclose(program_means, [np.nanmean(s) for s in SERIES], atol=0.35)
    assert samples["group_mean"][..., 1].mean() - samples["group_mean"][..., 0].mean() > 2.0


def test_summaries(fitted):
    fit, _ = fitted
    lines = fit.summary().split("\n")
    assert lines[0] == "2 chains × 300 draws per chain"
    assert "Sampler: conjugate Gibbs (acceptance and divergences unavailable)" in lines
    names = [r["name"] for r in fit.diagnostics()]
    assert names == ["population_mean", "group_variance", "program_variance", "observation_variance", "group_mean[0]",
                     "group_mean[1]"] + [f"program_mean[{i}]" for i in range(5)]
    stats = fit.sampler_stats
    assert (stats["sampler"], stats["diagnostic_coverage"]) == ("conjugate Gibbs", "all retained hierarchical parameters")


# ------------------------------------------------------------------ the forecast


def test_forecast_arrays_add_up(fitted):
    fit, forecast = fitted
    assert (forecast.chains, forecast.draws, forecast.program_count, forecast.group_count, forecast.steps) == (
        2, 300, 5, 2, 4)
    assert repr(forecast) == "BayesianHierarchicalForecast(chains=2, draws=300, programs=5, groups=2, steps=4)"
    assert (forecast.group_index, forecast.program_names, forecast.group_names) == (
        GROUPS, list("abcde"), ["group_0", "group_1"])
    states, observations = forecast.state_samples, forecast.observation_samples
    assert states.shape == observations.shape == (2, 300, 5, 4)
    np.testing.assert_array_equal(states, np.broadcast_to(states[..., :1], states.shape))
    # The expected level of a program is the draw's program mean.
    np.testing.assert_array_equal(states[..., 0], fit.get_samples()["program_mean"])
    groups = forecast.group_observation_samples
    assert groups.shape == (2, 300, 2, 4)
    np.testing.assert_allclose(groups[:, :, 0], observations[:, :, :3].sum(axis=2), rtol=1e-13)
    np.testing.assert_allclose(groups[:, :, 1], observations[:, :, 3:].sum(axis=2), rtol=1e-13)
    totals = forecast.total_observation_samples
    assert totals.shape == (2, 300, 4)
    np.testing.assert_allclose(totals, observations.sum(axis=2), rtol=1e-13)
    assert forecast.uncertainty_kind == "parameter_integrated_posterior_predictive"
    assert forecast.interval_kind == "pointwise_equal_tailed"
    cls = type(forecast)
    assert cls.group_observation_samples.__doc__ == "Draw-wise group totals indexed `(chain, draw, group, step)`."
    assert cls.state_interval.__doc__ == ("Pointwise equal-tailed interval for each program's expected level,\n"
                                          "repeated over steps.")


def test_forecast_means_quantiles_and_intervals(fitted):
    _, forecast = fitted
    states = forecast.state_samples.reshape(-1, 5, 4)
    observations = forecast.observation_samples.reshape(-1, 5, 4)
    np.testing.assert_allclose(forecast.state_mean, states.mean(axis=0), rtol=1e-13)
    np.testing.assert_allclose(forecast.observation_mean, observations.mean(axis=0), rtol=1e-13)
    np.testing.assert_allclose(forecast.state_quantile(0.2), np.quantile(states, 0.2, axis=0), rtol=1e-14)
    np.testing.assert_allclose(forecast.observation_quantile(0.7), np.quantile(observations, 0.7, axis=0), rtol=1e-14)
    for interval, pooled in ((forecast.interval, observations), (forecast.state_interval, states)):
        lower, upper = interval(0.5)
        assert lower.shape == upper.shape == (5, 4) and np.all(lower <= upper)
        np.testing.assert_allclose(lower, np.quantile(pooled, 0.25, axis=0), rtol=1e-14)
        np.testing.assert_allclose(upper, np.quantile(pooled, 0.75, axis=0), rtol=1e-14)
    lower, upper = forecast.state_interval(0.5)
    np.testing.assert_array_equal(lower, np.broadcast_to(lower[:, :1], lower.shape))
    np.testing.assert_array_equal(upper, np.broadcast_to(upper[:, :1], upper.shape))


FORECAST_ERRORS = {
    "no steps": (lambda fit, f: fit.forecast(0), vornak.InferenceError,
                 "invalid configuration: forecast horizon must be positive"),
    "level 1": (lambda fit, f: f.interval(1.0), ValueError, "level must be finite and strictly between 0 and 1"),
    "state level 0": (lambda fit, f: f.state_interval(0.0), ValueError,
                      "level must be finite and strictly between 0 and 1"),
    "probability -0.1": (lambda fit, f: f.observation_quantile(-0.1), ValueError,
                         "probability must be finite and between zero and one"),
    "state probability NaN": (lambda fit, f: f.state_quantile(NAN), ValueError,
                              "probability must be finite and between zero and one"),
}


@pytest.mark.parametrize("call, error, message", FORECAST_ERRORS.values(), ids=FORECAST_ERRORS.keys())
def test_forecast_errors(fitted, call, error, message):
    with pytest.raises(error) as info:
        call(*fitted)
    assert type(info.value) is error and info.value.args == (message,)


# ------------------------------------------------------------------ threads


def test_draws_do_not_depend_on_the_number_of_threads():
    def run():
        fit = model().fit(SERIES, GROUPS, chains=5, draws=30, warmup=10, seed=9)
        return fit.get_samples()["program_mean"], fit.forecast(3, seed=1).observation_samples

    one, four = t.with_thread_limit(1, run), t.with_thread_limit(4, run)
    np.testing.assert_array_equal(one[0], four[0])
    np.testing.assert_array_equal(one[1], four[1])


def test_other_python_threads_run_while_fitting_and_forecasting(longest_stall):
    m = model()
    _, stall, took = longest_stall(lambda: m.fit(SERIES, GROUPS, chains=4, draws=100_000))
    assert stall < took / 2, (stall, took)
    fit = m.fit(SERIES, GROUPS, chains=4, draws=10_000)
    # Long enough (tens of milliseconds) that one scheduling delay of the ticker is not half of it.
    _, stall, took = longest_stall(lambda: fit.forecast(100))
    assert stall < took / 2, (stall, took)
