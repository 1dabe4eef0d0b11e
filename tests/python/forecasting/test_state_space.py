"""The fixed-parameter linear Gaussian state-space classes: LinearGaussianStateSpace with
its constructors, filter, smoother and closed-form forecasts, and the result classes.
Moments are checked against statsmodels' KalmanSmoother through the committed fixture
of the core tests (tests/core/data/kalman_fixtures.json, made by
make_kalman_fixtures.py beside it)."""

import inspect
import json
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest
from scipy.stats import norm

import vornak

LGSS = vornak.LinearGaussianStateSpace
StateSpaceError = vornak.StateSpaceError
NAN, INF = float("nan"), float("inf")

FIXTURES = json.loads((Path(__file__).resolve().parents[2] / "core" / "data" / "kalman_fixtures.json").read_text())
# The class has no per-time observation variances; that case is the core's alone.
CASES = {name: case for name, case in FIXTURES.items() if name != "interval" and "variances" not in case}
TOLERANCE = dict(rtol=1e-9, atol=1e-9)


def series(case):
    y = np.array(case["y"])
    y[[int(i) for i in case["missing"]]] = NAN
    return y


def model_of(case):
    n = case["n"][0]
    model = LGSS(
        np.reshape(case["transition"], (n, n)),
        case["observation"],
        np.reshape(case["process_covariance"], (n, n)),
        case["observation_variance"][0],
        case["initial_mean"],
        np.reshape(case["initial_covariance"], (n, n)),
    )
    if "rows" in case:
        model = model.with_observation_rows(np.reshape(case["rows"], (-1, n)))
    return model


def forecast_of(model, case):
    n, h = case["n"][0], len(case["forecast_means"])
    if "future_rows" in case:
        return model.forecast(series(case), h, future_observation_rows=np.reshape(case["future_rows"], (h, n)))
    return model.forecast(series(case), h)


def check_moments(model, case):
    n = case["n"][0]
    y = series(case)
    steps = len(y)
    filtered = model.filter(y)
    assert filtered.log_likelihood == pytest.approx(case["log_likelihood"][0], rel=1e-9)
    for key in ("predicted_means", "filtered_means"):
        np.testing.assert_allclose(getattr(filtered, key), np.reshape(case[key], (steps, n)), **TOLERANCE)
    for key in ("predicted_covariances", "filtered_covariances"):
        np.testing.assert_allclose(getattr(filtered, key), np.reshape(case[key], (steps, n, n)), **TOLERANCE)

    smoothed = model.smooth(y)
    assert smoothed.log_likelihood == filtered.log_likelihood
    np.testing.assert_array_equal(smoothed.filtered_means, filtered.filtered_means)
    np.testing.assert_array_equal(smoothed.filtered_covariances, filtered.filtered_covariances)
    np.testing.assert_allclose(smoothed.smoothed_means, np.reshape(case["smoothed_means"], (steps, n)), **TOLERANCE)
    np.testing.assert_allclose(
        smoothed.smoothed_covariances, np.reshape(case["smoothed_covariances"], (steps, n, n)), **TOLERANCE
    )

    forecast = forecast_of(model, case)
    h = len(case["forecast_means"])
    expected = {
        "state_means": np.reshape(case["forecast_state_means"], (h, n)),
        "state_covariances": np.reshape(case["forecast_state_covariances"], (h, n, n)),
        "observation_means": case["forecast_means"],
        "observation_variances": case["forecast_variances"],
        "observation_covariance": np.reshape(case["forecast_joint"], (h, h)),
        "cumulative_observation_means": case["cumulative_means"],
        "cumulative_observation_variances": case["cumulative_variances"],
    }
    for key, value in expected.items():
        np.testing.assert_allclose(getattr(forecast, key), value, **TOLERANCE, err_msg=key)
        assert getattr(forecast, key).shape == np.shape(value)


@pytest.mark.parametrize("name", list(CASES))
def test_moments_match_statsmodels(name):
    check_moments(model_of(CASES[name]), CASES[name])


# The standard constructors build the fixture's matrices.
STANDARD = {
    "local level": lambda: LGSS.local_level(0.3, 0.8, initial_mean=0.5, initial_variance=2.0),
    "local linear trend": lambda: LGSS.local_linear_trend(0.2, 0.01, 1.1, 0.0, 0.1, 3.0, 1.0),
    # State (level, γ_t, γ_t-1, γ_t-2) = (10, 0.5, 0.5, -2): the first cycle is 1, -2, 0.5, 0.5.
    "seasonal period 4": lambda: LGSS.seasonal_local_level(
        4, 0.1, 0.05, 0.3, initial_level=10.0, initial_seasonal_effects=[1.0, -2.0, 0.5, 0.5],
        initial_level_variance=4.0, initial_seasonal_variance=1.0,
    ),
}


@pytest.mark.parametrize("name", list(STANDARD))
def test_standard_constructors_match_statsmodels(name):
    check_moments(STANDARD[name](), CASES[name])


def same_model(a, b, y):
    """Two models filter and forecast a series identically."""
    fa, fb = a.smooth(y), b.smooth(y)
    assert fa.log_likelihood == fb.log_likelihood
    np.testing.assert_array_equal(fa.smoothed_covariances, fb.smoothed_covariances)
    np.testing.assert_array_equal(a.forecast(y, 3).observation_covariance, b.forecast(y, 3).observation_covariance)


def test_defaults_and_dimensions():
    y = np.array([0.3, -0.2, NAN, 1.1, 0.8])
    same_model(LGSS.local_level(1.0, 2.0), LGSS.local_level(1.0, 2.0, initial_mean=0.0, initial_variance=1.0), y)
    same_model(LGSS.local_linear_trend(0.5, 0.1, 2.0), LGSS.local_linear_trend(0.5, 0.1, 2.0, 0.0, 0.0, 1.0, 1.0), y)
    same_model(LGSS.seasonal_local_level(4, 1.0, 1.0, 1.0),
               LGSS.seasonal_local_level(4, 1.0, 1.0, 1.0, 0.0, None, 1.0, 1.0), y)
    same_model(LGSS.seasonal_local_level(4, 1.0, 1.0, 1.0),
               LGSS.seasonal_local_level(4, 1.0, 1.0, 1.0, initial_seasonal_effects=[0.0] * 4), y)
    # The stationary AR(1) starts from its stationary distribution q / (1 - φ²).
    phi, q = 0.7, 0.4
    same_model(LGSS.stationary_ar1(phi, q, 0.3), LGSS([[phi]], [1.0], [[q]], 0.3, [0.0], [[q / (1 - phi**2)]]), y)
    LGSS.seasonal_local_level(4, 1.0, 1.0, 1.0, initial_seasonal_effects=[1.0, -1.0, 1.0, -1.0])
    dims = [LGSS.local_level(1.0, 2.0), LGSS.local_linear_trend(1.0, 1.0, 1.0),
            LGSS.seasonal_local_level(period=4, level_variance=1.0, seasonal_variance=1.0, observation_variance=1.0),
            LGSS.stationary_ar1(0.5, 1.0, 1.0), LGSS(np.eye(3), [1.0, 0.0, 0.0], np.eye(3), 1.0, [0.0] * 3, np.eye(3))]
    assert [m.dimension for m in dims] == [1, 2, 4, 1, 3]
    assert type(dims[0].dimension) is int


def test_result_shapes_and_fresh_copies():
    model = LGSS.local_linear_trend(0.5, 0.1, 2.0)
    y = np.linspace(0.0, 3.0, 7)
    filtered = model.filter(y)
    assert filtered.filtered_means.shape == (7, 2) and filtered.predicted_covariances.shape == (7, 2, 2)
    forecast = model.forecast(y, 4)
    assert forecast.observation_covariance.shape == (4, 4) and forecast.state_covariances.shape == (4, 2, 2)
    np.testing.assert_allclose(forecast.cumulative_observation_means, np.cumsum(forecast.observation_means))
    assert forecast.uncertainty_kind == "conditional_fixed_parameters"
    for obj, key in [(filtered, "filtered_means"), (filtered, "predicted_covariances"),
                     (model.smooth(y), "smoothed_means"), (forecast, "observation_covariance"),
                     (forecast, "cumulative_observation_variances")]:
        first = getattr(obj, key)
        kept = first.copy()
        first[...] = 99.0
        second = getattr(obj, key)
        np.testing.assert_array_equal(second, kept)
        assert second.dtype == np.float64 and second.flags.c_contiguous and second.flags.writeable
    # An empty series filters to empty arrays of the model's width.
    empty = model.filter([])
    assert empty.filtered_means.shape == (0, 2) and empty.log_likelihood == 0.0


# ------------------------------------------------------------------ intervals


# 0.966 puts p at 0.983, where the approximation is least accurate in its upper tail.
@pytest.mark.parametrize("level", [0.001, 0.5, 0.9, 0.95, 0.966, 0.99, 0.999999])
def test_intervals_are_gaussian(level):
    case = CASES["local linear trend"]
    forecast = forecast_of(model_of(case), case)
    z = norm.ppf(0.5 + 0.5 * level)
    for interval, means, variances in [
        (forecast.interval(level), forecast.observation_means, forecast.observation_variances),
        (forecast.cumulative_interval(level=level), forecast.cumulative_observation_means,
         forecast.cumulative_observation_variances),
    ]:
        assert isinstance(interval, tuple) and len(interval) == 2
        lower, upper = interval
        half = z * np.sqrt(variances)
        # Each half width within the normal quantile's published relative error,
        # 1.15e-9, beside the rounding of mean ± half width.
        rounding = 4 * np.finfo(float).eps * np.maximum(np.abs(means), half)
        np.testing.assert_allclose(means - lower, half, rtol=1.15e-9, atol=rounding.max())
        np.testing.assert_allclose(upper - means, half, rtol=1.15e-9, atol=rounding.max())


def test_default_interval_level_and_refused_levels():
    forecast = LGSS.local_level(1.0, 2.0).forecast([0.1, 0.2], 3)
    default, explicit = forecast.interval(), forecast.interval(0.95)
    np.testing.assert_array_equal(default[0], explicit[0])
    assert np.all(default[0] <= default[1])
    np.testing.assert_array_equal(forecast.cumulative_interval()[1], forecast.cumulative_interval(0.95)[1])
    for level in [1.0, 0.0, -0.5, 1.5, NAN, INF, -INF]:
        for method in (forecast.interval, forecast.cumulative_interval):
            with pytest.raises(ValueError) as info:
                method(level)
            assert type(info.value) is ValueError
            assert info.value.args == ("level must be finite and strictly between 0 and 1",)
    with pytest.raises(TypeError, match="level"):
        forecast.interval("0.9")


# ------------------------------------------------------------------ refusals

GOOD = dict(transition=np.eye(2), observation=[1.0, 0.0], process_covariance=np.eye(2), observation_variance=1.0,
            initial_mean=[0.0, 0.0], initial_covariance=np.eye(2))

CONSTRUCTOR_ERRORS = {
    "transition not square": (dict(transition=np.ones((2, 3))), StateSpaceError,
                              "invalid dimension: transition must be a square matrix"),
    "process covariance not square": (dict(process_covariance=np.ones((2, 1))), StateSpaceError,
                                      "invalid dimension: process_covariance must be a square matrix"),
    "initial covariance not square": (dict(initial_covariance=[[1.0, 0.0]]), StateSpaceError,
                                      "invalid dimension: initial_covariance must be a square matrix"),
    "covariances of another size": (dict(process_covariance=np.eye(3)), StateSpaceError,
                                    "invalid dimension: covariance matrices must match the transition matrix"),
    "one-dimensional transition": (dict(transition=[1.0, 0.0]), ValueError,
                                   "transition must be two-dimensional; got 1 dimension(s)"),
    "three-dimensional initial covariance": (dict(initial_covariance=np.ones((2, 2, 1))), ValueError,
                                             "initial_covariance must be two-dimensional; got 3 dimension(s)"),
    "observation of a matrix": (dict(observation=np.eye(2)), ValueError,
                                "observation must be one-dimensional; got 2 dimension(s)"),
    "observation of another length": (dict(observation=[1.0, 0.0, 0.0]), StateSpaceError,
                                      "invalid dimension: observation has 3 entries; expected 2"),
    "initial mean of another length": (dict(initial_mean=[0.0]), StateSpaceError,
                                       "invalid dimension: initial mean has 1 entries; expected 2"),
    "empty matrices": (dict(transition=[], process_covariance=[], initial_covariance=[], observation=[],
                            initial_mean=[]), StateSpaceError, "invalid dimension: latent dimension must be positive"),
    "asymmetric process covariance": (dict(process_covariance=[[1.0, 0.5], [0.0, 1.0]]), StateSpaceError,
                                      None),
    "observation variance zero": (dict(observation_variance=0.0), StateSpaceError,
                                  "invalid variance: observation variance must be finite and strictly positive"),
    "bool values": (dict(transition=[[True, False], [False, True]]), ValueError, None),
    # The observation variance is read first, then the three square matrices in order.
    "variance read before matrices": (dict(observation_variance="1", transition=np.ones((2, 3))), TypeError, None),
    "transition checked before process": (dict(transition=np.ones((2, 3)), process_covariance=np.ones((3, 2))),
                                          StateSpaceError, "invalid dimension: transition must be a square matrix"),
    "square before vectors": (dict(process_covariance=np.eye(3), observation=np.eye(2)), StateSpaceError,
                              "invalid dimension: covariance matrices must match the transition matrix"),
}


@pytest.mark.parametrize("changes, error, message", CONSTRUCTOR_ERRORS.values(), ids=CONSTRUCTOR_ERRORS.keys())
def test_constructor_errors(changes, error, message):
    with pytest.raises(error) as info:
        LGSS(**{**GOOD, **changes})
    if message is not None:
        assert info.value.args == (message,)
    if error is StateSpaceError:
        assert str(info.value).split(": ")[0] in ("invalid dimension", "matrix is not symmetric", "invalid variance")


y3 = [0.1, 0.2, 0.3]
CALL_ERRORS = {
    "four ones are no cycle": (lambda: LGSS.seasonal_local_level(4, 1.0, 1.0, 1.0, initial_seasonal_effects=[1.0] * 4),
                               StateSpaceError, "invalid parameter: initial seasonal effects must sum to zero; sum is 4"),
    "period below two": (lambda: LGSS.seasonal_local_level(1, 1.0, 1.0, 1.0), StateSpaceError,
                         "invalid parameter: seasonal period must be at least 2"),
    "negative period": (lambda: LGSS.seasonal_local_level(-4, 1.0, 1.0, 1.0), OverflowError, None),
    "float period": (lambda: LGSS.seasonal_local_level(4.0, 1.0, 1.0, 1.0), TypeError, None),
    "AR(1) not stationary": (lambda: LGSS.stationary_ar1(1.0, 1.0, 1.0), StateSpaceError,
                             "invalid parameter: AR(1) coefficient must be strictly between -1 and 1 for stationarity"),
    "negative steps": (lambda: LGSS.local_level(1.0, 1.0).forecast(y3, -1), OverflowError, None),
    "future rows of another count": (
        lambda: LGSS.local_level(1.0, 1.0).forecast(y3, 3, future_observation_rows=[[1.0]]), StateSpaceError,
        "future observation row count must equal steps"),
    "future rows of another width": (
        lambda: LGSS.local_level(1.0, 1.0).forecast(y3, 1, future_observation_rows=[[1.0, 2.0]]), StateSpaceError,
        None),
    "future rows positional": (lambda: LGSS.local_level(1.0, 1.0).forecast(y3, 1, [[1.0]]), TypeError, None),
    "time-varying model without future rows": (
        lambda: LGSS.local_level(1.0, 1.0).with_observation_rows([[1.0]] * 3).forecast(y3, 2), StateSpaceError,
        "invalid parameter: future observation rows are required for a time-varying design"),
    "observation rows of another width": (
        lambda: LGSS.local_level(1.0, 1.0).with_observation_rows([[1.0, 2.0]]), StateSpaceError,
        "invalid dimension: observation row has 2 entries; expected 1"),
    "observation rows of another count": (
        lambda: LGSS.local_level(1.0, 1.0).with_observation_rows([[1.0]] * 2).filter(y3), StateSpaceError, None),
    "infinite observation": (lambda: LGSS.local_level(1.0, 1.0).filter([1.0, INF]), StateSpaceError,
                             "non-finite value: observations may contain finite values or NaN for missing values, "
                             "but not infinity"),
    "two-dimensional observations": (lambda: LGSS.local_level(1.0, 1.0).smooth([[1.0]]), ValueError,
                                     "observations must be one-dimensional; got 2 dimension(s)"),
    "missing argument": (lambda: LGSS.local_level(1.0), TypeError, None),
    "initial covariance beyond the noise": (
        lambda: LGSS([[1.0, 1.0], [0.0, 1.0]], [1.0, 0.0], [[0.0, 0.0], [0.0, 0.0]], 1e-12, [0.0, 0.0],
                     [[1e16, 0.0], [0.0, 1e16]]).smooth(y3), StateSpaceError,
        "numerical failure: initial covariance is too large for the observation variance at index 0: the predicted "
        "variance of the observation exceeds it more than 2^80-fold, beyond what the square-root recursion resolves"),
}
# An explosive transition under a large initial covariance: its rows outgrow the unit
# noise until the recursion can no longer resolve it, and every call on the series says so.
EXPLOSIVE = LGSS(np.diag(np.arange(2.0, 10.0)), np.ones(8), np.zeros((8, 8)), 1.0, np.zeros(8), 1e16 * np.eye(8))
for _call in ("filter", "smooth", "forecast"):
    CALL_ERRORS[f"explosive transition beyond the noise, {_call}"] = (
        lambda call=_call: getattr(EXPLOSIVE, call)(np.sin(np.arange(40.0)), *((3,) if call == "forecast" else ())),
        StateSpaceError,
        "numerical failure: predicted state covariance is too large for the observation variance at index 6: the "
        "observation would see more of the spread the square-root recursion leaves out at its rounding than it "
        "resolves")


@pytest.mark.parametrize("call, error, message", CALL_ERRORS.values(), ids=CALL_ERRORS.keys())
def test_call_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    if message is not None:
        assert info.value.args == (message,)


@pytest.mark.parametrize("p0, h", [(1e16, 1.0), (1e8, 1e-8), (1e6, 1e-9), (1e6, 1e-6), (1e16, 1e-4)])
def test_a_diffuse_trend_without_innovation_smooths_to_the_least_squares_line(p0, h):
    # An initial covariance that dwarfs the noise leaves the series alone to fix the line,
    # and every smoothed state lies on its least-squares fit.
    y = [1.0, 1.3, 1.2, 1.6, 1.5, 1.9]
    model = LGSS([[1.0, 1.0], [0.0, 1.0]], [1.0, 0.0], [[0.0, 0.0], [0.0, 0.0]], h, [0.0, 0.0],
                 [[p0, 0.0], [0.0, p0]])
    slope, intercept = np.polyfit(np.arange(6), y, 1)
    got = model.smooth(y).smoothed_means
    want = np.column_stack([intercept + slope * np.arange(6), np.full(6, slope)])
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-9)


def test_an_explosive_transition_is_answered_while_the_recursion_resolves_it():
    # The same system under an initial covariance of 1e14: its log likelihood is the
    # density of y ~ N(0, 1e14 H Hᵀ + I), H[t, i] = (i + 2)^(t + 1), evaluated in 300 digits.
    model = LGSS(np.diag(np.arange(2.0, 10.0)), np.ones(8), np.zeros((8, 8)), 1.0, np.zeros(8), 1e14 * np.eye(8))
    assert model.filter(np.sin(np.arange(40.0))).log_likelihood == pytest.approx(-623.160481158434, rel=1e-9)


@pytest.mark.parametrize("scale", [1e-21, 1.0, 1e21])
@pytest.mark.parametrize("form", ["every value missing", "zero observation row"])
def test_a_series_without_information_smooths_to_the_prediction(scale, form):
    # A decaying system without innovation whose fastest mode collapses: nothing observed
    # tells anything, so the smoothed moments are the predicted ones, which the filtered
    # ones equal.
    t = np.array([[-0.2657, 0.1624, -0.0343, -0.1468], [0.0168, 0.3827, 0.2677, -0.0760],
                  [0.2139, -0.8015, 0.3112, 0.3426], [0.7780, 0.0267, 0.3063, 0.9336]])
    p0 = scale * np.array([[30.78, 0.12, 8.206, -9.507], [0.12, 2.835, -0.9908, 1.63],
                           [8.206, -0.9908, 3.776, -2.309], [-9.507, 1.63, -2.309, 7.321]])
    missing = form == "every value missing"
    model = LGSS(t, np.ones(4) if missing else np.zeros(4), np.zeros((4, 4)), 1.0, np.ones(4), p0)
    smoothed = model.smooth(np.full(30, NAN) if missing else np.zeros(30))
    np.testing.assert_array_equal(smoothed.smoothed_covariances, smoothed.filtered_covariances)
    np.testing.assert_array_equal(smoothed.smoothed_means, smoothed.filtered_means)


def test_after_the_last_value_the_smoothed_moments_are_the_filtered_ones():
    # Nothing after the last value tells anything: from its state on, smoothing changes
    # nothing, bit for bit, while before it the smoothed variances shrink.
    model = LGSS.local_linear_trend(0.1, 0.01, 0.5, initial_level_variance=4.0)
    y = np.r_[np.sin(0.4 * np.arange(30)), np.full(15, NAN)]
    smoothed = model.smooth(y)
    np.testing.assert_array_equal(smoothed.smoothed_means[29:], smoothed.filtered_means[29:])
    np.testing.assert_array_equal(smoothed.smoothed_covariances[29:], smoothed.filtered_covariances[29:])
    assert np.all(smoothed.smoothed_covariances[:29, 0, 0] < smoothed.filtered_covariances[:29, 0, 0])


def covariance_form_log_likelihood(t, z, q, h, m0, p0, y):
    a, p, total = np.asarray(m0, float), np.asarray(p0, float), 0.0
    for value in y:
        a, p = t @ a, t @ p @ t.T + q
        if np.isnan(value):
            continue
        f = z @ p @ z + h
        k = p @ z / f
        v = value - z @ a
        total -= 0.5 * (np.log(2 * np.pi * f) + v * v / f)
        a, p = a + k * v, p - np.outer(k, k) * f
    return total


@pytest.mark.parametrize("theta", [[-0.53, 0.41], [0.9, -0.2], [0.3, 0.3]])
def test_a_process_covariance_of_rank_one_is_filtered(theta):
    # An ARMA(2, 2) in state form: Q = σ² R Rᵀ with R = (1, θ₁, θ₂) has rank one, and its
    # computed eigenvalues scatter around zero at rounding. Accepted by the constructor, it
    # is filtered, smoothed and forecast like any other.
    r = np.r_[1.0, theta]
    t = np.array([[0.5, 1.0, 0.0], [0.2, 0.0, 1.0], [0.0, 0.0, 0.0]])
    q = 3.9 * np.outer(r, r)
    model = LGSS(t, [1.0, 0.0, 0.0], q, 1.0, np.zeros(3), np.eye(3))
    y = [0.3, -1.2, 0.8, NAN, 1.1, -0.4]
    want = covariance_form_log_likelihood(t, np.eye(3)[0], q, 1.0, np.zeros(3), np.eye(3), y)
    assert model.filter(y).log_likelihood == pytest.approx(want, rel=1e-12)
    assert model.smooth(y).log_likelihood == pytest.approx(want, rel=1e-12)
    assert model.forecast(y, 3).observation_variances.shape == (3,)
    model.filter([0.3])
    model.filter([NAN, NAN])


def test_a_clearly_indefinite_process_covariance_is_refused():
    # An eigenvalue of -1e-3 of the matrix's scale is no rounding.
    with pytest.raises(StateSpaceError) as info:
        LGSS(np.eye(2), [1.0, 0.0], [[1.0, 1.001], [1.001, 1.0]], 1.0, np.zeros(2), np.eye(2))
    assert info.value.args == ("matrix is not positive semidefinite: process covariance must be positive semidefinite",)


def test_future_rows_none_is_omitted_and_time_varying_rows_forecast():
    model = LGSS.local_linear_trend(0.5, 0.1, 2.0)
    a, b = model.forecast(y3, 3), model.forecast(y3, 3, future_observation_rows=None)
    np.testing.assert_array_equal(a.observation_covariance, b.observation_covariance)
    # Constant rows given explicitly give the same forecast.
    c = model.forecast(y3, 3, future_observation_rows=[[1.0, 0.0]] * 3)
    np.testing.assert_array_equal(a.observation_means, c.observation_means)
    # with_observation_rows returns a new model; the original keeps its constant row.
    varying = model.with_observation_rows([[1.0, 0.0], [1.0, 1.0], [1.0, 2.0]])
    assert varying is not model and varying.dimension == 2
    model.forecast(y3, 2)
    assert varying.forecast(y3, 1, future_observation_rows=[[1.0, 3.0]]).observation_means.shape == (1,)


# ------------------------------------------------------------------ sizes, memory and the lock

LIMITED = textwrap.dedent(
    """
    import resource, sys, time
    import vornak
    # Room for the interpreter and the module, far too little for any refused size.
    with open("/proc/self/status") as status:
        used = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (used + (512 << 20), resource.RLIM_INFINITY))
    LGSS = vornak.LinearGaussianStateSpace
    y = [0.1, 0.2, 0.3]
    import numpy as np
    n = 500
    big = LGSS(np.eye(n) * 0.5, np.ones(n), np.eye(n), 1.0, np.zeros(n), np.eye(n))
    calls = {
        "period 2**62": lambda: LGSS.seasonal_local_level(2**62, 1.0, 1.0, 1.0),
        "period 2**31": lambda: LGSS.seasonal_local_level(2**31, 1.0, 1.0, 1.0),
        "forecast 10**6 steps": lambda: LGSS.local_level(1.0, 1.0).forecast(y, 10**6),
        "forecast 2**64 - 1 steps": lambda: LGSS.local_level(1.0, 1.0).forecast(y, 2**64 - 1),
        "filter of 2 T n**2 above the limit": lambda: big.filter(np.zeros(60)),
        "smoother of 6 T n**2 above the limit": lambda: big.smooth(np.zeros(20)),
    }
    for name, call in calls.items():
        start = time.perf_counter()
        try:
            call()
        except vornak.StateSpaceError as e:
            print(f"{name}: {time.perf_counter() - start < 1.0}: {e}")
        else:
            print(f"{name}: returned")
    """
)


def test_oversized_requests_are_refused_before_allocating():
    out = subprocess.run([sys.executable, "-c", LIMITED], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    lines = dict(line.split(": ", 1) for line in out.stdout.splitlines())
    limit = "above the safety limit of 25 million"
    for name in ["period 2**62", "period 2**31"]:
        assert lines[name].startswith("True: invalid parameter: seasonal state-space matrices")
    for name, what in [("forecast 10**6 steps", "state-space forecast"),
                       ("filter of 2 T n**2 above the limit", "state-space filter would materialize 30000000 values"),
                       ("smoother of 6 T n**2 above the limit",
                        "state-space smoother would materialize 30000000 values")]:
        assert lines[name].startswith(f"True: invalid parameter: {what}") and limit in lines[name], lines[name]
    assert lines["forecast 2**64 - 1 steps"].startswith("True: invalid parameter: ")


def test_the_lock_is_released_while_smoothing(longest_stall):
    model = LGSS.local_linear_trend(0.5, 0.1, 2.0)
    y = np.cumsum(np.random.default_rng(3).standard_normal(100_000))
    result, stall, duration = longest_stall(lambda: model.smooth(y))
    assert result.smoothed_means.shape == (100_000, 2)
    # Had the smoother held the lock, the ticker would have stalled for all of it.
    assert stall < duration / 2, (stall, duration)


# ------------------------------------------------------------------ the classes


def test_classes_signatures_and_order():
    names = vornak.__all__
    first = names.index("LinearGaussianStateSpace")
    assert names[first:first + 4] == ["LinearGaussianStateSpace", "KalmanFilterResult", "KalmanSmootherResult",
                                      "ForecastResult"]
    assert LGSS.__doc__ == (
        "A linear Gaussian state-space model with scalar observations and constant\n"
        "transition and process matrices. Observation rows may vary by time.\n"
        "Initial moments describe the state immediately before the first observation;\n"
        "filtering performs one prediction before updating on observations[0]."
    )
    signature = "(transition, observation, process_covariance, observation_variance, initial_mean, initial_covariance)"
    assert LGSS.__text_signature__ == signature and str(inspect.signature(LGSS)) == signature
    expected = {
        "local_level": "(process_variance, observation_variance, initial_mean=0.0, initial_variance=1.0)",
        "local_linear_trend": "(level_variance, trend_variance, observation_variance, initial_level=0.0, "
                              "initial_trend=0.0, initial_level_variance=1.0, initial_trend_variance=1.0)",
        "seasonal_local_level": "(period, level_variance, seasonal_variance, observation_variance, "
                                "initial_level=0.0, initial_seasonal_effects=None, initial_level_variance=1.0, "
                                "initial_seasonal_variance=1.0)",
        "stationary_ar1": "(coefficient, process_variance, observation_variance)",
        "with_observation_rows": "(self, /, observation_rows)",
        "filter": "(self, /, observations)",
        "smooth": "(self, /, observations)",
        "forecast": "(self, /, observations, steps, *, future_observation_rows=None)",
    }
    for name, text in expected.items():
        assert str(inspect.signature(getattr(LGSS, name))) == text, name
    assert LGSS.seasonal_local_level.__doc__.startswith("Construct a local-level model with sum-to-zero dummy")
    assert not LGSS.filter.__doc__ and not LGSS.dimension.__doc__
    forecast_cls = vornak.ForecastResult
    assert forecast_cls.observation_covariance.__doc__.startswith("Joint covariance matrix across forecast")
    assert forecast_cls.cumulative_observation_means.__doc__ == (
        "Prefix-sum forecast means. Entry h-1 summarizes observations 1..h.")
    assert str(inspect.signature(forecast_cls.interval)) == "(self, /, level=0.95)"
    for cls in (vornak.KalmanFilterResult, vornak.KalmanSmootherResult, forecast_cls):
        assert cls.__module__ == "vornak" and cls.__doc__ == ""
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
            cls()
    model = LGSS.local_level(1.0, 1.0)
    with pytest.raises(AttributeError):
        model.dimension = 3
    with pytest.raises(AttributeError):
        model.anything = 1
