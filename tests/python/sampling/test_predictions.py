"""FitResult predictions: log-likelihood, predict, posterior predictive draws and
deterministics, checked against SciPy and against the posterior draws themselves."""

import inspect

import numpy as np
import pytest
from scipy import special, stats

import vornak

QUIET = {"show_progress": False}
CHAINS, DRAWS = 2, 40
N = 12
x = np.linspace(-1.0, 1.0, N)


def family_model(family):
    """A model eta = a + b * x of one family with data drawn from it; the SciPy log
    density and the mean of every observation given the posterior draws."""
    rng = np.random.default_rng(7)
    eta = 0.3 + 0.8 * x
    y = {
        "normal": rng.normal(eta, 0.7),
        "log_normal": np.exp(rng.normal(eta, 0.5)),
        "bernoulli_logit": (rng.random(N) < special.expit(eta)).astype(float),
        "poisson_log": rng.poisson(np.exp(eta)).astype(float),
        "exponential": rng.exponential(np.exp(-eta)),
        "negative_binomial": rng.negative_binomial(3.0, 3.0 / (3.0 + np.exp(eta))).astype(float),
    }[family]
    b = vornak.ModelBuilder(data={"y": y, "x": x}, dims={"y": "obs", "x": "obs"})
    a = b.normal_prior("a", 0.0, 2.0)
    slope = b.normal_prior("b", 0.0, 2.0)
    predictor = a + slope * "x"
    if family in ("normal", "log_normal"):
        scale = b.half_normal_prior("s", 2.0)
        getattr(b, f"{family}_likelihood")("y_obs", predictor, scale, "y")
    elif family == "negative_binomial":
        scale = b.exponential_prior("s", 0.5)
        b.negative_binomial_likelihood("y_obs", predictor, scale, "y")
    else:
        getattr(b, f"{family}_likelihood")("y_obs", predictor, "y")
    return b.build(), y


def predictor_draws(fit):
    s = fit.get_samples_2d()
    return s["a"][..., None] + s["b"][..., None] * x, s.get("s", np.zeros_like(s["a"]))[..., None]


def scipy_logpdf(family, y, eta, s):
    return {
        "normal": lambda: stats.norm.logpdf(y, eta, s),
        "log_normal": lambda: stats.lognorm.logpdf(y, s, scale=np.exp(eta)),
        "bernoulli_logit": lambda: stats.bernoulli.logpmf(y, special.expit(eta)),
        "poisson_log": lambda: stats.poisson.logpmf(y, np.exp(eta)),
        "exponential": lambda: stats.expon.logpdf(y, scale=np.exp(-eta)),
        # vornak's dispersion alpha is SciPy's n; the mean e^eta fixes p.
        "negative_binomial": lambda: stats.nbinom.logpmf(y, s, s / (s + np.exp(eta))),
    }[family]()


def family_mean(family, eta, s):
    return {
        "normal": lambda: eta,
        "log_normal": lambda: np.exp(eta + s * s / 2),
        "bernoulli_logit": lambda: special.expit(eta),
        "poisson_log": lambda: np.exp(eta),
        "exponential": lambda: np.exp(-eta),
        "negative_binomial": lambda: np.exp(eta),
    }[family]()


FAMILIES = ["normal", "log_normal", "bernoulli_logit", "poisson_log", "exponential", "negative_binomial"]


@pytest.fixture(scope="module", params=FAMILIES)
def family_fit(request):
    spec, y = family_model(request.param)
    fit = vornak.sample(spec, chains=CHAINS, draws=DRAWS, warmup=60, seed=3, **QUIET)
    return request.param, fit, y


def test_log_likelihood_matches_scipy(family_fit):
    family, fit, y = family_fit
    ll = fit.log_likelihood()
    assert list(ll) == ["y_obs"]
    assert ll["y_obs"].shape == (CHAINS, DRAWS, N) and ll["y_obs"].dtype == np.float64
    eta, s = predictor_draws(fit)
    np.testing.assert_allclose(ll["y_obs"], scipy_logpdf(family, y, eta, s), rtol=1e-12, atol=1e-12)


def test_expected_prediction_is_the_family_mean_and_ignores_the_seed(family_fit):
    family, fit, _ = family_fit
    first = fit.predict(expected=True, seed=1)["y_obs"]
    assert first.shape == (CHAINS, DRAWS, N)
    eta, s = predictor_draws(fit)
    np.testing.assert_allclose(first, family_mean(family, eta, s), rtol=1e-12, atol=1e-15)
    np.testing.assert_array_equal(first, fit.predict(expected=True, seed=2)["y_obs"])


@pytest.fixture(scope="module")
def fit():
    spec, _ = family_model("normal")
    return vornak.sample(spec, chains=CHAINS, draws=DRAWS, warmup=60, seed=3, **QUIET)


def test_simulated_predictions_follow_the_seed(fit):
    a, b, c = (fit.predict(seed=s)["y_obs"] for s in (5, 5, 6))
    np.testing.assert_array_equal(a, b)
    assert not np.array_equal(a, c)
    # Simulated around the means, with noise of the fitted scale.
    eta, s = predictor_draws(fit)
    z = (a - eta) / s
    assert abs(z.mean()) < 0.1 and 0.9 < z.std() < 1.1


def draw_rows(fit, rows):
    """The global draw index of each row of a posterior_predictive(expected=True) result."""
    means = fit.predict(expected=True)["y_obs"].reshape(CHAINS * DRAWS, N)
    return [int(np.flatnonzero((means == row).all(axis=1))[0]) for row in rows]


@pytest.mark.parametrize("n_samples", [None, 0, 1, 17, CHAINS * DRAWS - 1, CHAINS * DRAWS, CHAINS * DRAWS + 5])
def test_posterior_predictive_row_selection(fit, n_samples):
    rows = fit.posterior_predictive(n_samples=n_samples, seed=9, expected=True)["y_obs"]
    total = CHAINS * DRAWS
    expected_rows = total if n_samples is None else min(n_samples, total)
    assert rows.shape == (expected_rows, N)
    picked = draw_rows(fit, rows)
    assert picked == sorted(set(picked))
    if expected_rows == total:
        assert picked == list(range(total))
        # All draws in order: the same simulation as predict with that seed.
        np.testing.assert_array_equal(
            fit.posterior_predictive(n_samples=n_samples, seed=9)["y_obs"],
            fit.predict(seed=9)["y_obs"].reshape(total, N))


def test_subsample_depends_on_the_seed(fit):
    one = draw_rows(fit, fit.posterior_predictive(n_samples=10, seed=1, expected=True)["y_obs"])
    again = draw_rows(fit, fit.posterior_predictive(n_samples=10, seed=1, expected=True)["y_obs"])
    other = draw_rows(fit, fit.posterior_predictive(n_samples=10, seed=2, expected=True)["y_obs"])
    assert one == again and one != other


def test_arrays_are_fresh_and_own_nothing_shared(fit):
    first, second = fit.predict()["y_obs"], fit.predict()["y_obs"]
    for array in (first, fit.log_likelihood()["y_obs"], fit.posterior_predictive()["y_obs"]):
        assert array.flags.c_contiguous and array.dtype == np.float64
        # The core's own buffer, kept alive by the object NumPy holds as base: no copy.
        assert not array.flags.owndata and array.base is not None and array.flags.writeable
    assert not np.shares_memory(first, second)
    first[...] = 0.0
    assert not (fit.predict()["y_obs"] == 0.0).all()


def deterministic_fit():
    b = vornak.ModelBuilder(data={"y": np.sin(x) + x, "x": x}, dims={"y": "obs", "x": "obs"})
    a = b.normal_prior("a", 0.0, 2.0)
    slope = b.normal_prior("b", 0.0, 2.0)
    b.deterministic("double_a", a * 2.0)
    eta = b.deterministic("eta", a + slope * "x")
    b.normal_likelihood("y_obs", eta, 0.5, "y")
    return vornak.sample(b.build(), chains=CHAINS, draws=DRAWS, warmup=60, seed=4, **QUIET)


def test_deterministics_shapes_and_values():
    fit = deterministic_fit()
    s = fit.get_samples_2d()
    d = fit.deterministics()
    assert list(d) == ["double_a", "eta"]
    assert d["double_a"].shape == (CHAINS, DRAWS)
    assert d["eta"].shape == (CHAINS, DRAWS, N)
    np.testing.assert_allclose(d["double_a"], 2.0 * s["a"], rtol=1e-15)
    np.testing.assert_allclose(d["eta"], s["a"][..., None] + s["b"][..., None] * x, rtol=1e-12, atol=1e-15)
    # New predictor data gives the quantities, and the predictions, at the new points.
    new_x = np.array([0.5, 2.0, -3.0])
    d_new = fit.deterministics(data={"x": new_x})
    np.testing.assert_allclose(d_new["eta"], s["a"][..., None] + s["b"][..., None] * new_x, rtol=1e-12, atol=1e-15)
    np.testing.assert_array_equal(fit.predict(data={"x": new_x}, expected=True)["y_obs"], d_new["eta"])


def test_sizes_set_the_length_of_observation_dimensions():
    b = vornak.ModelBuilder(data={"y": x}, dims={"y": "obs"})
    mu = b.normal_prior("mu", 0.0, 2.0)
    b.normal_likelihood("y_obs", mu, 1.0, "y")
    fit = vornak.sample(b.build(), chains=CHAINS, draws=DRAWS, warmup=60, **QUIET)
    out = fit.predict(sizes={"obs": 3}, expected=True)["y_obs"]
    assert out.shape == (CHAINS, DRAWS, 3)
    np.testing.assert_array_equal(out, np.repeat(fit.get_samples_2d()["mu"][..., None], 3, axis=2))
    assert fit.posterior_predictive(sizes={"obs": 5})["y_obs"].shape == (CHAINS * DRAWS, 5)
    with pytest.raises(ValueError, match="^unknown prediction dimension 'time'$"):
        fit.predict(sizes={"time": 3})


@pytest.mark.parametrize(
    "method, kwargs, raised, message",
    [
        ("predict", {"data": [1.0]}, TypeError, "^argument 'data': "),
        ("predict", {"data": [1.0], "seed": -1}, TypeError, "^argument 'data': "),
        ("predict", {"seed": -1}, OverflowError, None),
        ("predict", {"seed": 2**64}, OverflowError, None),
        ("predict", {"seed": 1.0}, TypeError, "^argument 'seed': "),
        ("predict", {"expected": 1}, TypeError, "^argument 'expected': "),
        ("predict", {"sizes": {"obs": -1}}, OverflowError, None),
        ("predict", {"sizes": [("obs", 1)]}, TypeError, "^argument 'sizes': "),
        ("predict", {"sizes": {1: 2}}, TypeError, "^argument 'sizes': "),
        ("predict", {"expected": 1, "sizes": {"obs": -1}}, TypeError, "^argument 'expected': "),
        ("predict", {"data": {"x": [np.nan, 1.0, 2.0]}}, ValueError, "^data key 'x' contains non-finite"),
        ("predict", {"data": {"z": [1.0]}}, ValueError, "^missing prediction data key 'x'$"),
        ("posterior_predictive", {"n_samples": -1}, OverflowError, None),
        ("posterior_predictive", {"n_samples": "3"}, TypeError, "^argument 'n_samples': "),
        ("posterior_predictive", {"data": (1,)}, TypeError, "^argument 'data': "),
        ("deterministics", {"sizes": {"obs": -2}}, OverflowError, None),
        ("deterministics", {"data": 3}, TypeError, "^argument 'data': "),
    ],
)
def test_argument_refusals(fit, method, kwargs, raised, message):
    with pytest.raises(raised, match=message):
        getattr(fit, method)(**kwargs)


def test_oversized_prediction_is_refused_before_allocating(fit):
    with pytest.raises(ValueError, match=r"^prediction would hold 80000000000 values, above the safety limit of "
                                         r"1000000000; reduce"):
        fit.predict(data={"x": x}, sizes={"obs": 10**9})


METHODS = [
    ("predict", "(self, /, data=None, seed=42, expected=False, sizes=None)",
     "Prediction preserving (chain, draw, observation) axes."),
    ("deterministics", "(self, /, data=None, sizes=None)",
     "Named deterministic draws, with (chain, draw[, observation]) axes."),
    ("posterior_predictive", "(self, /, n_samples=None, seed=42, data=None, expected=False, sizes=None)",
     "Draw samples from the posterior predictive distribution.\n\nFor each posterior draw"),
    ("log_likelihood", "(self, /)",
     "Pointwise log-likelihood for each observation in each posterior draw.\n\nReturns a dict of arrays with "
     "shape (chain, draw, obs), one per\nlikelihood. This is the group ArviZ uses for LOO/WAIC workflows."),
]


@pytest.mark.parametrize("name, signature, doc", METHODS)
def test_signatures_and_docstrings(name, signature, doc):
    method = getattr(vornak.FitResult, name)
    assert str(inspect.signature(method)) == signature
    assert method.__doc__.startswith(doc)


def test_method_table_order():
    table = [n for n in vars(vornak.FitResult) if not n.startswith("_")]
    at = table.index("divergences")
    assert table[at:at + 6] == ["divergences", "predict", "deterministics", "metadata", "posterior_predictive",
                                "log_likelihood"]
    assert vornak.FitResult.posterior_predictive.__doc__.endswith(
        "dict[str, ndarray(n_samples, n_obs)]\n    One key per likelihood, named as it was declared.")


def test_other_python_threads_run_while_predicting(longest_stall):
    rng = np.random.default_rng(1)
    b = vornak.ModelBuilder(data={"y": rng.normal(size=2000)}, dims={"y": "obs"})
    b.normal_likelihood("y_obs", b.normal_prior("mu", 0.0, 1.0), 1.0, "y")
    big = vornak.sample(b.build(), chains=4, draws=1000, warmup=50, **QUIET)
    for call in (big.predict, big.log_likelihood, lambda: big.posterior_predictive(n_samples=2000)):
        _, stall, took = longest_stall(call)
        assert stall < took / 2, (stall, took)


t = pytest.importorskip("_vornak_test")


@pytest.mark.parametrize("values, shape, message", [
    (6, (2, 3), None),
    (6, (1, 2, 3), None),
    (0, (0, 2**63), "ShapeError/Overflow: arithmetic overflow"),
    (0, (2**32, 2**32, 0), "ShapeError/Overflow: arithmetic overflow"),
    (5, (2, 3), "ShapeError/IncompatibleShape: incompatible shapes"),
    (7, (1, 2, 3), "ShapeError/IncompatibleShape: incompatible shapes"),
])
def test_flat_values_must_fill_their_shape(values, shape, message):
    flat = list(np.arange(float(values)))
    if message is None:
        np.testing.assert_array_equal(t.shaped(flat, list(shape)), np.reshape(flat, shape))
    else:
        with pytest.raises(ValueError) as raised:
            t.shaped(flat, list(shape))
        assert raised.value.args == (message,)
