"""Dynamic regression from Python: the fit a model class runs when given exog (reached
here through _vornak_test), the coefficient prior, the fit and forecast classes with
the summary, diagnostics and ArviZ export every conjugate fit shares, and
fourier_design."""

import inspect
import json
import sys
import types
from pathlib import Path

import numpy as np
import pytest

import vornak

t = pytest.importorskip("_vornak_test")

NAN, INF = float("nan"), float("inf")
BETA = np.array([1.5, -2.0])
PERIOD = 4
EFFECTS = [1.0, -1.0, 0.5, -0.5]


def simulate(state, n=48, seed=5):
    rng = np.random.default_rng(seed)
    exog = rng.standard_normal((n, 2))
    level = 2.0 + np.cumsum(rng.normal(0.0, 0.1, n))
    if state == "trend":
        level += 0.05 * np.arange(n)
    if state == "seasonal":
        level += np.array(EFFECTS * (n // PERIOD))
    return level + exog @ BETA + rng.normal(0.0, 0.3, n), exog


# Per state: the variance priors (each inferred variance, then the observation
# variance), the initial values and the names of the inferred variances.
STATES = {
    "local_level": ([(2.0, 0.05), (2.0, 0.2)], [0.0, 10.0], ["process_variance"]),
    "trend": ([(2.0, 0.05), (2.0, 0.01), (2.0, 0.2)], [0.0, 0.0, 10.0, 1.0], ["level_variance", "slope_variance"]),
    "seasonal": ([(2.0, 0.05), (2.0, 0.05), (2.0, 0.2)], [PERIOD, 0.0, 10.0, 2.0] + [0.0] * PERIOD,
                 ["level_variance", "seasonal_variance"]),
}
PRIOR = vornak.GaussianCoefficientPrior([0.0, 0.0], np.eye(2) * 10.0)


def regression_fit(state, y, exog, prior=PRIOR, schedule=(2, 100, 200, 1, 7), priors=None, initial=None):
    default_priors, default_initial, _ = STATES[state]
    return t.regression_fit(state, y, exog, prior, priors or default_priors, initial or default_initial, schedule)


@pytest.fixture(scope="module", params=list(STATES))
def fitted(request):
    state = request.param
    y, exog = simulate(state)
    y[[3, 17]] = NAN
    fit = regression_fit(state, y, exog)
    future = np.random.default_rng(9).standard_normal((6, 2))
    return state, y, fit, fit.forecast(6, seed=3, exog=future)


# ------------------------------------------------------------------ the fit


def test_coefficients_are_recovered_and_the_posterior_has_its_keys(fitted):
    state, y, fit, _ = fitted
    samples = fit.get_samples_2d()
    names = STATES[state][2]
    dimension = PERIOD if state == "seasonal" else len(names)
    assert list(samples) == names + ["observation_variance", "coefficients", "terminal_state"]
    for name in names + ["observation_variance"]:
        assert samples[name].shape == (2, 200)
    assert samples["coefficients"].shape == (2, 200, 2)
    assert samples["terminal_state"].shape == (2, 200, dimension)
    draws = samples["coefficients"].reshape(-1, 2)
    assert np.all(np.abs(draws.mean(axis=0) - BETA) < 4 * draws.std(axis=0))
    # A new dict of new arrays on every call.
    again = fit.get_samples_2d()
    assert again is not samples and not np.shares_memory(again["coefficients"], samples["coefficients"])
    np.testing.assert_array_equal(again["coefficients"], samples["coefficients"])


def test_fit_getters(fitted):
    _, y, fit, _ = fitted
    assert (fit.chains, fit.draws, fit.warmup, fit.thin) == (2, 200, 100, 1)
    assert fit.time_count == y.size and fit.observed_count == y.size - 2


def test_coefficient_posterior_of_a_static_regression():
    # Level variance pinned near zero and observation variance pinned at the fixture's,
    # the level is a static intercept and the coefficients' posterior is closed-form.
    case = json.loads((Path(__file__).parent / "data" / "static_regression.json").read_text())
    strength = 1e6
    priors = [(strength, strength * 1e-10), (strength, strength * case["observation_variance"])]
    prior = vornak.GaussianCoefficientPrior(case["coefficient_mean"], case["coefficient_covariance"])
    fit = regression_fit("local_level", case["y"], case["exog"], prior, (4, 50, 500, 1, 11), priors,
                         [case["initial_mean"], case["initial_variance"]])
    draws = fit.get_samples_2d()["coefficients"].reshape(-1, 2)
    mean, sd = np.array(case["posterior_mean"]), np.array(case["posterior_sd"])
    assert np.all(np.abs(draws.mean(axis=0) - mean) < 4 * sd / np.sqrt(draws.shape[0]))
    np.testing.assert_allclose(draws.std(axis=0), sd, rtol=0.1)


# ------------------------------------------------------------------ the forecast


def test_paths_add_up(fitted):
    state, _, _, forecast = fitted
    state_part = forecast.level_samples
    if state == "seasonal":  # the observation row sees the level and the current effect
        state_part = state_part + forecast.seasonal_samples
    np.testing.assert_allclose(forecast.mean_samples, forecast.regression_samples + state_part, rtol=1e-14, atol=1e-14)
    observations = forecast.observation_samples
    np.testing.assert_array_equal(forecast.cumulative_observation_samples, np.cumsum(observations, axis=2))


def test_forecast_getters_and_summaries(fitted):
    state, _, _, forecast = fitted
    assert (forecast.chains, forecast.draws, forecast.steps) == (2, 200, 6)
    assert forecast.uncertainty_kind == "parameter_integrated_posterior_predictive"
    assert forecast.interval_kind == "pointwise_equal_tailed"
    samples = [getattr(forecast, name) for name in ("observation_samples", "cumulative_observation_samples",
                                                     "state_samples", "level_samples", "regression_samples",
                                                     "mean_samples")]
    for array in samples:
        assert array.shape == (2, 200, 6) and array.dtype == np.float64 and array.flags.c_contiguous
    np.testing.assert_array_equal(forecast.state_samples, forecast.level_samples)
    assert not np.shares_memory(forecast.level_samples, forecast.level_samples)

    for family, mean, interval, central in (
        ("observation_samples", "observation_mean", "interval", "observation_interval"),
        ("cumulative_observation_samples", "cumulative_observation_mean", "cumulative_interval",
         "cumulative_observation_interval"),
    ):
        pooled = getattr(forecast, family).reshape(-1, 6)
        np.testing.assert_allclose(getattr(forecast, mean), pooled.mean(axis=0), rtol=1e-13)
        quantile = lambda p: np.quantile(pooled, p, axis=0, method="linear")
        for (lower, upper), level in (
            (getattr(forecast, interval)(), 0.95),
            (getattr(forecast, interval)(level=0.5), 0.5),
            (getattr(forecast, central)(), 0.9),
            (getattr(forecast, central)(probability=1), 1.0),
        ):
            np.testing.assert_allclose(lower, quantile((1 - level) * 0.5), rtol=1e-15)
            np.testing.assert_allclose(upper, quantile((1 + level) * 0.5), rtol=1e-15)
        lower, upper = getattr(forecast, central)(0.0)
        np.testing.assert_array_equal(lower, upper)
        np.testing.assert_allclose(lower, quantile(0.5), rtol=1e-14)


def test_component_getters_follow_the_state(fitted):
    state, _, _, forecast = fitted
    if state == "trend":
        assert forecast.slope_samples.shape == (2, 200, 6)
    else:
        with pytest.raises(vornak.InferenceError, match="^model has no slope component$"):
            forecast.slope_samples
    if state == "seasonal":
        assert forecast.seasonal_samples.shape == (2, 200, 6)
    else:
        with pytest.raises(vornak.InferenceError, match="^model has no stochastic seasonal component$"):
            forecast.seasonal_samples


# ------------------------------------------------------------------ errors

Y, X = simulate("local_level", n=30)
FUTURE = np.ones((4, 2))


@pytest.fixture(scope="module")
def small_fit():
    return regression_fit("local_level", Y, X, schedule=(2, 20, 30, 1, 1))


FIT_ERRORS = {
    "no coefficient prior, malformed exog": (
        lambda: regression_fit("local_level", Y, "not an array", prior=None), vornak.InferenceError,
        "exog requires an explicit GaussianCoefficientPrior via coefficient_prior"),
    "no coefficient prior, no exog": (
        lambda: regression_fit("local_level", Y, None, prior=None), vornak.InferenceError,
        "exog requires an explicit GaussianCoefficientPrior via coefficient_prior"),
    "prior of another class": (
        lambda: regression_fit("local_level", Y, X, prior={"mean": [0.0]}), TypeError,
        "argument 'coefficient_prior': 'dict' object cannot be converted to 'GaussianCoefficientPrior'"),
    "one-dimensional exog": (
        lambda: regression_fit("local_level", Y, X[:, 0]), ValueError,
        "exog must be two-dimensional; got 1 dimension(s)"),
    "exog with masked entries": (
        lambda: regression_fit("local_level", Y, np.ma.array(X, mask=X > 1.0)), ValueError,
        "exog is a masked array with masked entries, and the mask would be ignored; fill them explicitly, for "
        "example with .filled(np.nan) where missing values are allowed"),
    "one row short": (
        lambda: regression_fit("local_level", Y, X[:-1]), vornak.InferenceError,
        "invalid parameter: exog must have one row per observation, including missing observations"),
    "infinite observation": (
        lambda: regression_fit("local_level", np.where(np.arange(30) == 4, INF, Y), X), vornak.InferenceError,
        "invalid parameter: observations may be finite or NaN, but not infinite"),
    "no draws": (
        lambda: regression_fit("local_level", Y, X, schedule=(2, 10, 0, 1, 1)), vornak.InferenceError,
        "invalid parameter: number of posterior draws must be positive"),
    "initial effects that do not sum to zero": (
        lambda: regression_fit("seasonal", Y, X, initial=[PERIOD, 0.0, 10.0, 2.0, 1.0, 0.0, 0.0, 0.0]),
        vornak.InferenceError, "invalid parameter: initial seasonal effects must sum to zero; sum is 1"),
}


@pytest.mark.parametrize("call, error, message", FIT_ERRORS.values(), ids=FIT_ERRORS.keys())
def test_fit_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error and info.value.args == (message,)


FORECAST_ERRORS = {
    "no future exog": (lambda f: f.forecast(4), vornak.InferenceError,
                       "future exog is required for regression forecasts"),
    "None as future exog": (lambda f: f.forecast(4, exog=None), vornak.InferenceError,
                            "future exog is required for regression forecasts"),
    "three rows for four steps": (lambda f: f.forecast(4, exog=FUTURE[:3]), vornak.InferenceError,
                                  "future exog row count must equal steps"),
    "another feature count": (lambda f: f.forecast(4, exog=np.ones((4, 3))), vornak.InferenceError,
                              "invalid parameter: future exog must be nonempty, finite, and match training feature "
                              "count/order"),
    "non-finite future exog": (lambda f: f.forecast(4, exog=FUTURE * NAN), vornak.InferenceError,
                               "invalid parameter: future exog must be nonempty, finite, and match training feature "
                               "count/order"),
    "no steps": (lambda f: f.forecast(0, exog=[]), vornak.InferenceError,
                 "invalid parameter: future exog must be nonempty, finite, and match training feature count/order"),
    "text steps": (lambda f: f.forecast("4", exog=FUTURE), TypeError,
                   "argument 'steps': 'str' object cannot be interpreted as an integer"),
    "negative seed": (lambda f: f.forecast(4, -1, exog=FUTURE), OverflowError,
                      "argument 'seed': can't convert negative int to unsigned"),
    "exog given by position": (lambda f: f.forecast(4, 43, FUTURE), TypeError,
                               "forecast() takes at most 2 positional arguments (3 given)"),
    "interval level 1": (lambda f: f.forecast(4, exog=FUTURE).interval(1.0), ValueError,
                         "level must be finite and strictly between 0 and 1"),
    "interval probability 1.5": (lambda f: f.forecast(4, exog=FUTURE).observation_interval(1.5), ValueError,
                                 "probability must be finite and between zero and one"),
    "interval probability -0.5": (lambda f: f.forecast(4, exog=FUTURE).cumulative_observation_interval(-0.5),
                                  ValueError, "probability must be finite and between zero and one"),
}


@pytest.mark.parametrize("call, error, message", FORECAST_ERRORS.values(), ids=FORECAST_ERRORS.keys())
def test_forecast_errors(small_fit, call, error, message):
    with pytest.raises(error) as info:
        call(small_fit)
    assert type(info.value) is error
    if message is not None:
        assert info.value.args == (message,)


# ------------------------------------------------------------------ GaussianCoefficientPrior

PRIOR_ERRORS = {
    "empty mean": (([], []), "invalid dimension: coefficient prior must not be empty"),
    "covariance of another size": (([0.0, 0.0], [[1.0]]),
                                   "invalid dimension: coefficient prior covariance has 1 entries; expected 4"),
    "non-finite mean": (([NAN], [[1.0]]), "non-finite value: coefficient prior mean must contain only finite values"),
    "asymmetric": (([0.0, 0.0], [[1.0, 0.5], [0.0, 1.0]]),
                   "matrix is not symmetric: coefficient prior covariance differs at (1, 0) and (0, 1)"),
    "not positive definite": (([0.0, 0.0], [[1.0, 2.0], [2.0, 1.0]]),
                              "matrix is not positive definite: coefficient prior covariance must be strictly "
                              "positive definite"),
}


@pytest.mark.parametrize("arguments, message", PRIOR_ERRORS.values(), ids=PRIOR_ERRORS.keys())
def test_coefficient_prior_errors(arguments, message):
    with pytest.raises(vornak.InferenceError) as info:
        vornak.GaussianCoefficientPrior(*arguments)
    assert info.value.args == (message,)


def test_coefficient_prior():
    cls = vornak.GaussianCoefficientPrior
    assert cls.__doc__ == "" and cls.__text_signature__ == "(mean, covariance)"
    assert str(inspect.signature(cls)) == "(mean, covariance)"
    prior = cls(covariance=np.array([[2.0, 0.5], [0.5, 1.0]], dtype=np.float32), mean=(1, -1))
    np.testing.assert_array_equal(prior.mean, [1.0, -1.0])
    np.testing.assert_array_equal(prior.covariance, [[2.0, 0.5], [0.5, 1.0]])
    assert prior.covariance.shape == (2, 2) and not np.shares_memory(prior.mean, prior.mean)
    # The rows are joined in order, so a (1, 4) covariance reads as the 2 x 2 matrix.
    np.testing.assert_array_equal(cls([0.0, 0.0], [[2.0, 0.5, 0.5, 1.0]]).covariance, [[2.0, 0.5], [0.5, 1.0]])
    with pytest.raises(ValueError, match=r"^covariance must be two-dimensional; got 1 dimension\(s\)$"):
        cls([0.0], [1.0])
    with pytest.raises(ValueError, match=r"^mean must be one-dimensional; got 0 dimension\(s\)$"):
        cls(0.0, [[1.0]])


# ------------------------------------------------------------------ summaries and export


def test_summary_diagnostics_and_sampler_stats(fitted):
    state, _, fit, _ = fitted
    summary = fit.summary()
    lines = summary.split("\n")
    assert lines[0] == "2 chains × 200 draws per chain"
    assert "Sampler: joint conjugate Gibbs/FFBS; acceptance and divergences unavailable" in lines
    rows = fit.diagnostics()
    names = STATES[state][2] + ["observation_variance", "coefficient[0]", "coefficient[1]"]
    assert [r["name"] for r in rows][: len(names)] == names
    dimension = PERIOD if state == "seasonal" else len(STATES[state][2])
    assert rows[-1]["name"] == f"terminal_state[{dimension - 1}]"
    assert list(rows[0]) == ["name", "mean", "std", "hdi_3%", "hdi_97%", "ess_bulk", "ess_tail", "r_hat", "mcse_mean"]
    draws = fit.get_samples_2d()["observation_variance"]
    assert rows[len(STATES[state][2])]["mean"] == pytest.approx(draws.mean(), rel=1e-12)
    assert fit.sampler_stats == {
        "sampler": "joint conjugate Gibbs/FFBS",
        "chains": 2,
        "draws": 200,
        "divergences": None,
        "acceptance_rate": None,
        "numerical_failures": 0,
        "diagnostic_coverage": "all variance parameters, regression coefficients and terminal structural states; "
        "historical states are not retained",
        "r_hat_method": "rank-normalized folded split",
        "independent_chain_comparison": True,
        "diagnostics_available": True,
    }


def test_chains_of_fewer_than_six_draws_have_no_convergence_columns():
    fit = regression_fit("local_level", Y, X, schedule=(1, 5, 5, 1, 1))
    rows = fit.diagnostics()
    for row in rows:
        assert all(row[key] is None for key in ("ess_bulk", "ess_tail", "r_hat", "mcse_mean"))
        assert row["mean"] is not None
    table = fit.summary().split("\n")
    first_row = table[4].split()
    assert first_row[0] == "process_variance" and first_row[-4:] == ["NaN"] * 4
    stats = fit.sampler_stats
    assert stats["diagnostics_available"] is False and stats["independent_chain_comparison"] is False


def posterior_group(container):
    return container["posterior"].dataset if hasattr(container, "children") else container.posterior


def observed_group(container):
    return container["observed_data"].dataset if hasattr(container, "children") else container.observed_data


def test_to_arviz(az, fitted):
    _, y, fit, _ = fitted
    container = fit.to_arviz()
    posterior = posterior_group(container)
    samples = fit.get_samples_2d()
    assert list(posterior.data_vars) == list(samples)
    for name, values in samples.items():
        assert posterior[name].dims[:2] == ("chain", "draw")
        np.testing.assert_array_equal(posterior[name].values, values)
    observed = observed_group(container)["y"].values
    np.testing.assert_array_equal(observed, y)  # NaN where the series was missing
    assert np.isnan(observed).sum() == 2


def test_to_arviz_with_an_unreadable_version_or_without_arviz(monkeypatch, small_fit):
    stand_in = types.ModuleType("arviz")
    stand_in.__version__ = "dev"
    stand_in.from_dict = lambda *a, **k: pytest.fail("from_dict called")
    monkeypatch.setitem(sys.modules, "arviz", stand_in)
    with pytest.raises(ValueError) as info:
        small_fit.to_arviz()
    assert info.value.args == ("cannot determine the ArviZ API generation from version 'dev'",)
    monkeypatch.setitem(sys.modules, "arviz", None)
    with pytest.raises(ImportError):
        small_fit.to_arviz()


# ------------------------------------------------------------------ threads


def test_draws_do_not_depend_on_the_number_of_threads():
    y, exog = simulate("trend", n=30)

    def run():
        fit = regression_fit("trend", y, exog, schedule=(4, 20, 30, 1, 3))
        forecast = fit.forecast(5, seed=8, exog=np.ones((5, 2)))
        return fit.get_samples_2d(), forecast.observation_samples, forecast.mean_samples

    one, four = t.with_thread_limit(1, run), t.with_thread_limit(4, run)
    for name in one[0]:
        np.testing.assert_array_equal(one[0][name], four[0][name])
    np.testing.assert_array_equal(one[1], four[1])
    np.testing.assert_array_equal(one[2], four[2])


# ------------------------------------------------------------------ Fourier design

DESIGNS = [(12, 12, 3, 0), (9, 7, 3, -5), (5, 4, 2, 2**62), (6, 2, 1, -(2**63)), (3, 365, 5, 100)]


@pytest.mark.parametrize("count, period, harmonics, start", DESIGNS)
def test_fourier_design_against_numpy(count, period, harmonics, start):
    design = vornak.fourier_design(count, period, harmonics, start)
    tau = np.array([(start + i) % period for i in range(count)], dtype=np.float64)
    columns = []
    for k in range(1, harmonics + 1):
        angle = (k * 6.283185307179586) * tau / period
        if 2 * k != period:
            columns.append(np.sin(angle))
        columns.append(np.cos(angle))
    expected = np.column_stack(columns)
    assert design.shape == expected.shape and design.dtype == np.float64 and design.flags.c_contiguous
    np.testing.assert_allclose(design, expected, rtol=0, atol=1e-15)


WIDTH_MESSAGE = "invalid parameter: period must be at least two; harmonics must be between one and floor(period/2)"


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        ((4, 3), ValueError, WIDTH_MESSAGE),
        ((1, 1), ValueError, WIDTH_MESSAGE),
        ((4, 0), ValueError, WIDTH_MESSAGE),
        ((-1, 1), OverflowError, "argument 'period': can't convert negative int to unsigned"),
        ((4, "2"), TypeError, "argument 'harmonics': 'str' object cannot be interpreted as an integer"),
    ],
)
def test_fourier_design_refusals(arguments, error, message):
    with pytest.raises(error) as info:
        vornak.fourier_design(4, *arguments)
    assert type(info.value) is error and info.value.args == (message,)


def test_fourier_design_shapes_and_limits():
    assert vornak.fourier_design(4, 4, 2).shape == (4, 3)
    assert vornak.fourier_design(0, 12, 3).shape == (0, 6)
    with pytest.raises(ValueError, match="^invalid parameter: Fourier design would materialize 30000000 values"):
        vornak.fourier_design(5_000_000, 12, 3)
    with pytest.raises(OverflowError):
        vornak.fourier_design(4, 4, 1, 2**63)
    assert str(inspect.signature(vornak.fourier_design)) == "(count, period, harmonics, start=0)"


# ------------------------------------------------------------------ classes


def test_registration_order_and_class_conventions(small_fit):
    names = vornak.__all__
    at = names.index("GaussianCoefficientPrior")
    assert names[at : at + 4] == ["GaussianCoefficientPrior", "BayesianRegressionFit", "BayesianRegressionForecast",
                                  "fourier_design"]
    assert at + 4 <= names.index("_empirical_quantiles")
    forecast = small_fit.forecast(4, exog=FUTURE)
    for cls, obj in ((vornak.BayesianRegressionFit, small_fit), (vornak.BayesianRegressionForecast, forecast)):
        assert cls.__module__ == "vornak" and cls.__doc__ == ""
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
            cls()
        with pytest.raises(AttributeError):
            obj.anything = 1
        assert "__repr__" not in vars(cls)
    assert str(inspect.signature(vornak.BayesianRegressionFit.forecast)) == "(self, /, steps, seed=43, *, exog=None)"
    assert str(inspect.signature(forecast.observation_interval)) == "(probability=0.9)"
    assert forecast.observation_interval.__doc__ == (
        "Equal-tailed interval holding `probability` of the draws; unlike\n`interval`, zero and one are accepted."
    )
    assert str(inspect.signature(forecast.cumulative_interval)) == "(level=0.95)"
