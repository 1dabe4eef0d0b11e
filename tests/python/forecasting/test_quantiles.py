"""Quantile and interval requests of the Bayesian forecasts, and _empirical_quantiles,
which applies the same rule to any array of samples."""

import inspect
import math

import numpy as np
import pytest

import vornak

t = pytest.importorskip("_vornak_test")

NAN, INF = float("nan"), float("inf")
rng = np.random.default_rng(11)
PATHS = rng.standard_normal((3, 40, 6)) * np.arange(1.0, 7.0)
POOLED = PATHS.reshape(-1, PATHS.shape[2])

LEVEL_MESSAGE = "level must be finite and strictly between 0 and 1"
PROBABILITY_MESSAGE = "probability must be finite and between zero and one"


# ------------------------------------------------------------------ requests

REFUSED_REQUESTS = [
    ("interval", 0.0, LEVEL_MESSAGE),
    ("interval", -0.0, LEVEL_MESSAGE),
    ("interval", 1.0, LEVEL_MESSAGE),
    ("interval", NAN, LEVEL_MESSAGE),
    ("interval", 1.5, LEVEL_MESSAGE),
    ("interval", INF, LEVEL_MESSAGE),
    ("array", -0.1, PROBABILITY_MESSAGE),
    ("array", 1.1, PROBABILITY_MESSAGE),
    ("array", NAN, PROBABILITY_MESSAGE),
    ("array", -INF, PROBABILITY_MESSAGE),
    # A central interval's two probabilities are checked before the core is asked.
    ("values", 1.5, PROBABILITY_MESSAGE),
    ("values", NAN, PROBABILITY_MESSAGE),
]


@pytest.mark.parametrize("kind, value, message", REFUSED_REQUESTS)
def test_refused_requests(kind, value, message):
    with pytest.raises(ValueError) as info:
        t.quantile_request(kind, value, PATHS.tolist())
    assert type(info.value) is ValueError and info.value.args == (message,)


@pytest.mark.parametrize("p", [0.0, -0.0, 0.025, 0.3, 0.5, 0.975, 1.0])
def test_quantiles_pool_chains_and_draws(p):
    values, asked = t.quantile_request("array", p, PATHS.tolist())
    assert asked == [p] and math.copysign(1.0, asked[0]) == math.copysign(1.0, p)
    np.testing.assert_allclose(values, np.quantile(POOLED, p, axis=0, method="linear"), rtol=1e-15, atol=0)
    assert values.shape == (6,) and type(values.base).__name__ == "PyCapsule"


def test_interval_asks_the_two_tail_probabilities_as_computed():
    (lower, upper), asked = t.quantile_request("interval", 0.95, PATHS.tolist())
    assert asked == [(1 - 0.95) * 0.5, 1.95 * 0.5]
    assert asked[0] != 0.025  # (1 - 0.95) * 0.5 is 0.025000000000000022
    for values, p in ((lower, asked[0]), (upper, asked[1])):
        np.testing.assert_allclose(values, np.quantile(POOLED, p, axis=0, method="linear"), rtol=1e-15, atol=0)


def test_central_interval_of_zero_and_one():
    (lower, upper), asked = t.quantile_request("values", 0.0, PATHS.tolist())
    assert asked == [0.5, 0.5]
    np.testing.assert_array_equal(lower, upper)
    (lower, upper), asked = t.quantile_request("values", 1.0, PATHS.tolist())
    assert asked == [0.0, 1.0]
    np.testing.assert_array_equal(lower, POOLED.min(axis=0))
    np.testing.assert_array_equal(upper, POOLED.max(axis=0))


def test_a_single_draw_is_every_quantile():
    one = PATHS[:1, :1, :]
    for p in (0.0, 0.4, 1.0):
        values, _ = t.quantile_request("array", p, one.tolist())
        np.testing.assert_array_equal(values, one[0, 0])


CORE_FAILURES = {
    "no paths": ([], "invalid configuration: forecast must contain at least one non-empty path per chain"),
    "non-finite path": ([[[1.0, NAN]]], "numerical failure: forecast contains a non-finite value"),
    "paths of two horizons": ([[[1.0], [1.0, 2.0]]], "invalid configuration: forecast paths must all have the same horizon"),
}


@pytest.mark.parametrize("kind", ["array", "interval", "values"])
@pytest.mark.parametrize("paths, message", CORE_FAILURES.values(), ids=CORE_FAILURES.keys())
def test_core_failures_and_wrong_counts_raise_inference_error(kind, paths, message):
    with pytest.raises(vornak.InferenceError) as info:
        t.quantile_request(kind, 0.5, paths)
    assert info.value.args == (message,)
    with pytest.raises(vornak.InferenceError) as info:
        t.quantile_request(kind, 0.5, PATHS.tolist(), extra=True)
    assert info.value.args == ("core returned the wrong number of quantiles",)


def test_means_pool_chains_and_draws():
    means = t.path_means(PATHS.tolist())
    np.testing.assert_allclose(means, PATHS.mean(axis=(0, 1)), rtol=1e-13)
    with pytest.raises(vornak.InferenceError, match="^numerical failure: forecast contains a non-finite value$"):
        t.path_means([[[INF]]])


# ------------------------------------------------------------------ _empirical_quantiles

eq = vornak._empirical_quantiles


def test_empirical_quantiles_match_numpy():
    draws = rng.standard_normal((257, 5)) * [1.0, 1e-300, 1e300, 3.0, 0.5]
    draws[:, 3] = np.round(draws[:, 3])  # many ties
    probabilities = [0.0, 0.01, 0.25, 0.5, 0.9, 1.0]
    out = eq(draws, probabilities)
    assert out.shape == (6, 5) and out.dtype == np.float64 and out.flags.c_contiguous
    np.testing.assert_allclose(out, np.quantile(draws, probabilities, axis=0, method="linear"), rtol=1e-15, atol=0)
    before = draws.copy()
    eq(draws, probabilities)
    np.testing.assert_array_equal(draws, before)  # the input is never reordered


EXACT = {
    "two by two": ([[1, 2], [3, 4]], [0.5], [[2.0, 3.0]]),
    "no probabilities": ([[1, 2], [3, 4]], [], np.zeros((0, 2))),
    "one row": ([[1.0, -2.0, 3.0]], [0.0, 0.3, 1.0], [[1.0, -2.0, 3.0]] * 3),
    "four values at one half": ([[10.0], [0.0], [3.0], [1.0]], [0.5], [[3.0 - 0.5 * (3.0 - 1.0)]]),
    "gap that overflows": ([[1.7e308], [-1.7e308]], [0.25, 0.5], [[0.75 * -1.7e308 + 0.25 * 1.7e308], [0.0]]),
    # By the total order -0.0 sorts before 0.0, so the largest of the two is 0.0.
    "negative zero sorts first": ([[0.0], [-0.0]], [1.0], [[0.0]]),
    "negative zero probability": ([[2.0], [1.0]], [-0.0], [[1.0]]),
    "tuples and ints": (((1, 5), (3, 7), (2, 6)), (0.5, 1), [[2.0, 6.0], [3.0, 7.0]]),
    "no targets": (np.zeros((3, 0)), [0.5], np.zeros((1, 0))),
}


@pytest.mark.parametrize("draws, probabilities, expected", EXACT.values(), ids=EXACT.keys())
def test_empirical_quantiles_exact_cases(draws, probabilities, expected):
    out = eq(draws, probabilities)
    expected = np.asarray(expected, dtype=np.float64)
    assert out.shape == expected.shape
    np.testing.assert_array_equal(out, expected)
    assert np.array_equal(np.signbit(out), np.signbit(expected))


class Unreadable:
    """Draws whose conversion would fail if anything tried it."""

    def __array__(self, *args, **kwargs):
        raise AssertionError("draws read before probabilities were checked")


EMPIRICAL_REFUSALS = {
    "text probabilities": (Unreadable(), "0.5", TypeError, "argument 'probabilities': 'str' object cannot be converted to 'PySequence'"),
    "text in probabilities": (Unreadable(), [0.5, "a"], TypeError, "argument 'probabilities': must be real number, not str"),
    "no samples": ([], [0.5], ValueError, "draws must hold at least one sample"),
    "no rows of a matrix": (np.zeros((0, 3)), [0.5], ValueError, "draws must hold at least one sample"),
    "one-dimensional": ([1.0, 2.0], [0.5], ValueError, "draws must be two-dimensional; got 1 dimension(s)"),
    "NaN": ([[1.0], [NAN]], [0.5], ValueError, "draws must be finite"),
    "infinity": ([[1.0], [-INF]], [0.5], ValueError, "draws must be finite"),
    "probability above one": ([[1.0]], [0.5, 1.1], ValueError, PROBABILITY_MESSAGE),
    "NaN probability": ([[1.0]], [NAN], ValueError, PROBABILITY_MESSAGE),
    "bool draws": ([[True]], [0.5], ValueError, "draws must hold real numbers (float or integer); got bool values (True in a list)"),
}


@pytest.mark.parametrize("draws, probabilities, error, message", EMPIRICAL_REFUSALS.values(), ids=EMPIRICAL_REFUSALS.keys())
def test_empirical_quantiles_refusals(draws, probabilities, error, message):
    with pytest.raises(error) as info:
        eq(draws, probabilities)
    assert type(info.value) is error and info.value.args == (message,)


def test_empirical_quantiles_signature():
    assert eq.__doc__ == (
        "Empirical quantiles of each column of `draws`, shaped `(sample, target)`,\n"
        "returned shaped `(probability, target)`.\n\n"
        "`vornak.evaluation` and `vornak.forecasting` summarize arrays through this\n"
        "so that every interval, native or Python, uses the one core rule."
    )
    assert str(inspect.signature(eq)) == "(draws, probabilities)"
    np.testing.assert_array_equal(eq(probabilities=[1.0], draws=[[1.0], [2.0]]), [[2.0]])
