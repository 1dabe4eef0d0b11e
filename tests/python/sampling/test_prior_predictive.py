"""vornak.sample_prior_predictive: parameters drawn from their priors, deterministic
quantities evaluated and observations simulated, returned as a dict of arrays."""

import inspect

import numpy as np
import pytest
from scipy import stats

import vornak

N = 4000

# (declaration, the SciPy distribution of the prior named "x"); hyperparameters chosen
# away from the defaults so that a swapped or ignored argument shows.
CONTINUOUS = {
    "normal": (lambda b: b.normal_prior("x", 1.5, 0.7), stats.norm(loc=1.5, scale=0.7)),
    "half_normal": (lambda b: b.half_normal_prior("x", 2.5), stats.halfnorm(scale=2.5)),
    "exponential": (lambda b: b.exponential_prior("x", 4.0), stats.expon(scale=1 / 4.0)),
    "log_normal": (lambda b: b.log_normal_prior("x", 0.5, 0.3), stats.lognorm(s=0.3, scale=np.exp(0.5))),
    "student_t": (lambda b: b.student_t_prior("x", 3.0, -1.0, 2.0), stats.t(df=3.0, loc=-1.0, scale=2.0)),
    "uniform": (lambda b: b.uniform_prior("x", -2.0, 5.0), stats.uniform(loc=-2.0, scale=7.0)),
    "gamma": (lambda b: b.gamma_prior("x", 2.5, 4.0), stats.gamma(a=2.5, scale=1 / 4.0)),
    "gamma_small_shape": (lambda b: b.gamma_prior("x", 0.3, 1.0), stats.gamma(a=0.3, scale=1.0)),
    "beta": (lambda b: b.beta_prior("x", 2.0, 5.0), stats.beta(2.0, 5.0)),
    "vector_normal": (lambda b: b.vector_normal_prior("x", 1, 3.0, 0.5), stats.norm(loc=3.0, scale=0.5)),
}


def prior_draws(declare, n=N, seed=42):
    b = vornak.ModelBuilder()
    declare(b)
    return vornak.sample_prior_predictive(b.build(), n_samples=n, seed=seed)


@pytest.mark.parametrize("declare,dist", CONTINUOUS.values(), ids=CONTINUOUS.keys())
def test_each_prior_kind_follows_its_distribution(declare, dist):
    draws = prior_draws(declare)
    (values,) = draws.values()
    assert values.shape == (N,) and values.dtype == np.float64
    assert stats.kstest(values, dist.cdf).pvalue > 1e-3


def test_non_centred_normal_is_drawn_in_its_natural_scale():
    # theta ~ Normal(mu, 2) with mu ~ Normal(1, 1): theta ~ Normal(1, sqrt(5)) marginally.
    def declare(b):
        mu = b.normal_prior("mu", 1.0, 1.0)
        b.normal_prior("theta", mu, 2.0)

    draws = prior_draws(declare)
    assert list(draws) == ["mu", "theta"]
    assert stats.kstest(draws["theta"], stats.norm(loc=1.0, scale=np.sqrt(5.0)).cdf).pvalue > 1e-3
    # Not independent of mu: theta - mu is the N(0, 2) part.
    assert stats.kstest(draws["theta"] - draws["mu"], stats.norm(scale=2.0).cdf).pvalue > 1e-3


def test_bernoulli_and_poisson_frequencies():
    def declare(b):
        b.bernoulli_prior("z", 0.3)
        b.poisson_prior("k", 2.5)

    draws = prior_draws(declare)
    z, k = draws["z"], draws["k"]
    assert set(np.unique(z)) <= {0.0, 1.0}
    assert abs(z.mean() - 0.3) < 4 * np.sqrt(0.3 * 0.7 / N)
    assert np.array_equal(k, np.round(k)) and k.min() >= 0
    counts = np.bincount(k.astype(int), minlength=8)[:8].astype(float)
    counts[-1] = N - counts[:-1].sum()  # the last bin collects 7 and above
    expected = stats.poisson(2.5).pmf(np.arange(8)) * N
    expected[-1] = N - expected[:-1].sum()
    assert stats.chisquare(counts, expected).pvalue > 1e-3


X = np.linspace(-1.0, 1.0, 10)
G = np.arange(10) % 2


def regression_spec(likelihood=True, potential=False):
    b = vornak.ModelBuilder(data={"x": X, "g": G.astype(float), "y": np.zeros(10)},
                            dims={"x": "obs", "g": "obs", "y": "obs"})
    a = b.normal_prior("a", 0.0, 1.0)
    s = b.half_normal_prior("s", 1.0)
    w = b.vector_normal_prior("w", 2, 0.0, 1.0)
    if likelihood:
        b.normal_likelihood("y_obs", a + w["g"] * "x", s, "y")
    b.deterministic("twice_a", a * 2.0)
    b.deterministic("line", a + w["g"] * "x")
    if potential:
        b.potential("pot", a * 0.0)
    return b.build()


def test_keys_order_and_shapes():
    draws = vornak.sample_prior_predictive(regression_spec(), n_samples=500)
    # Displayed parameters, then likelihoods, then deterministic quantities.
    assert list(draws) == ["a", "s", "w[0]", "w[1]", "y_obs", "twice_a", "line"]
    shapes = {k: v.shape for k, v in draws.items()}
    assert shapes == {"a": (500,), "s": (500,), "w[0]": (500,), "w[1]": (500,), "y_obs": (500, 10),
                      "twice_a": (500,), "line": (500, 10)}
    assert all(v.dtype == np.float64 and v.flags.c_contiguous for v in draws.values())
    np.testing.assert_allclose(draws["twice_a"], 2.0 * draws["a"], rtol=1e-12)
    w = np.stack([draws["w[0]"], draws["w[1]"]], axis=1)
    np.testing.assert_allclose(draws["line"], draws["a"][:, None] + w[:, G] * X, rtol=1e-12, atol=1e-12)
    # y_obs is simulated around the line with scale s.
    resid = (draws["y_obs"] - draws["line"]) / draws["s"][:, None]
    assert stats.kstest(resid.ravel(), stats.norm.cdf).pvalue > 1e-3


def test_single_parameter_single_likelihood_edge_case():
    b = vornak.ModelBuilder(data={"y": np.zeros(10)})
    mu = b.normal_prior("mu", 0.0, 1.0)
    b.normal_likelihood("y", mu, 1.0, "y")
    draws = vornak.sample_prior_predictive(b.build(), n_samples=500)
    assert list(draws) == ["mu", "y"]
    assert draws["mu"].shape == (500,) and draws["y"].shape == (500, 10)


def test_without_a_likelihood_only_parameters_and_deterministics():
    draws = vornak.sample_prior_predictive(regression_spec(likelihood=False), n_samples=3)
    assert list(draws) == ["a", "s", "w[0]", "w[1]", "twice_a", "line"]
    b = vornak.ModelBuilder()
    b.normal_prior("mu", 0.0, 1.0)
    assert list(vornak.sample_prior_predictive(b.build(), n_samples=1)) == ["mu"]


def test_the_same_seed_gives_identical_dicts():
    first = vornak.sample_prior_predictive(regression_spec(), n_samples=50, seed=9)
    again = vornak.sample_prior_predictive(regression_spec(), n_samples=50, seed=9)
    other = vornak.sample_prior_predictive(regression_spec(), n_samples=50, seed=10)
    assert list(first) == list(again)
    for key in first:
        np.testing.assert_array_equal(first[key], again[key])
    assert not np.array_equal(first["a"], other["a"])
    # The extreme seeds are ordinary seeds.
    for seed in (0, 2**64 - 1):
        assert vornak.sample_prior_predictive(regression_spec(), n_samples=2, seed=seed)["a"].shape == (2,)


def test_data_argument_replaces_the_specs_covariates():
    draws = vornak.sample_prior_predictive(regression_spec(), data={"x": np.full(10, 3.0)}, n_samples=20)
    w = np.stack([draws["w[0]"], draws["w[1]"]], axis=1)
    np.testing.assert_allclose(draws["line"], draws["a"][:, None] + 3.0 * w[:, G], rtol=1e-12)


POTENTIALS = ("prior predictive simulation is not defined for models with potentials; custom density terms do not "
              "supply a prior random generator")

REFUSED = {
    "zero samples": (lambda: vornak.sample_prior_predictive(regression_spec(), n_samples=0), ValueError,
                     "n_samples must be >= 1"),
    "zero samples before potentials": (
        lambda: vornak.sample_prior_predictive(regression_spec(potential=True), n_samples=0), ValueError,
        "n_samples must be >= 1"),
    "potentials": (lambda: vornak.sample_prior_predictive(regression_spec(potential=True)), ValueError, POTENTIALS),
    "model_spec type": (lambda: vornak.sample_prior_predictive(1), TypeError, "argument 'model_spec': "),
    "data type": (lambda: vornak.sample_prior_predictive(regression_spec(), data=[1.0]), TypeError,
                  "argument 'data': "),
    "data type before n_samples": (lambda: vornak.sample_prior_predictive(regression_spec(), data=[1.0], n_samples=0),
                                   TypeError, "argument 'data': "),
    "n_samples type": (lambda: vornak.sample_prior_predictive(regression_spec(), n_samples=1.5), TypeError,
                       "argument 'n_samples': "),
    "seed type": (lambda: vornak.sample_prior_predictive(regression_spec(), seed="1"), TypeError, "argument 'seed': "),
    "negative n_samples": (lambda: vornak.sample_prior_predictive(regression_spec(), n_samples=-1), OverflowError,
                           None),
    "seed too large": (lambda: vornak.sample_prior_predictive(regression_spec(), seed=2**64), OverflowError, None),
    "oversized request": (lambda: vornak.sample_prior_predictive(regression_spec(), n_samples=10**9), ValueError,
                          "prior predictive sampling"),
    "bad data": (lambda: vornak.sample_prior_predictive(regression_spec(), data={"x": [1.0, float("nan")]}), ValueError,
                 "data key 'x'"),
}


@pytest.mark.parametrize("call,raised,message", REFUSED.values(), ids=REFUSED.keys())
def test_refusals(call, raised, message):
    with pytest.raises(raised) as e:
        call()
    if message is not None:
        assert str(e.value).startswith(message), str(e.value)
    assert len(e.value.args) == 1


def test_signature_and_docstring():
    f = vornak.sample_prior_predictive
    assert str(inspect.signature(f)) == "(model_spec, data=None, n_samples=500, seed=42)"
    assert f.__doc__.startswith("Draw samples from the **prior predictive** distribution.\n\n")
    sections = [f.__doc__.index(s) for s in ("analytic", "likelihood is not required", "potentials",
                                              "Parameters\n----------", "Returns\n-------")]
    assert sections == sorted(sections)
    for name in ("model_spec : ModelSpec", "data : dict or None", "n_samples : int", "seed : int"):
        assert name in f.__doc__
    assert vornak.__all__[-1] == "sample_prior_predictive"


def test_other_python_threads_run_while_drawing(longest_stall):
    b = vornak.ModelBuilder(data={"y": np.zeros(10)})
    b.normal_likelihood("y", b.normal_prior("mu", 0.0, 1.0), 1.0, "y")
    spec = b.build()
    draws, stall, took = longest_stall(lambda: vornak.sample_prior_predictive(spec, n_samples=200_000))
    assert draws["y"].shape == (200_000, 10)
    assert stall < took / 2, (stall, took)


def test_arrays_own_their_memory_without_a_copy():
    draws = vornak.sample_prior_predictive(regression_spec(), n_samples=5)
    for v in draws.values():
        # The array views the core's buffer, kept alive by the object NumPy holds as base.
        assert not v.flags.owndata and v.base is not None
        assert v.flags.writeable
