"""ArviZ export of general-model fits, on both ArviZ generations.

Both generations come from the shared `az` fixture (tests/python/conftest.py)."""

import sys
import types

import numpy as np
import pytest

import vornak

QUIET = {"show_progress": False}
# One kept draw per chain is what the test asks for, not a mislabelled axis.
pytestmark = pytest.mark.filterwarnings("ignore:(More chains|Found chain dimension):UserWarning")
GROUPS = ["posterior", "sample_stats", "observed_data", "log_likelihood", "posterior_predictive"]


def group(container, name):
    """A group as an xarray Dataset on either generation."""
    if hasattr(container, "children"):  # DataTree
        return container[name].dataset
    return getattr(container, name)


def group_names(container):
    if hasattr(container, "children"):
        return list(container.children)
    return list(container.groups())


def regression_fit(chains, draws, seed=1, **kwargs):
    rng = np.random.default_rng(seed)
    x = np.linspace(0.0, 1.0, 10)
    y = 1.0 + 2.0 * x + rng.normal(0.0, 0.3, x.size)
    b = vornak.ModelBuilder(data={"y": y, "x": x}, dims={"y": "obs", "x": "obs"})
    a = b.normal_prior("a", 0.0, 5.0)
    slope = b.normal_prior("b", 0.0, 5.0)
    sigma = b.half_normal_prior("sigma", 1.0)
    b.normal_likelihood("y_obs", a + slope * "x", sigma, "y")
    return vornak.sample(b.build(), chains=chains, draws=draws, warmup=100, seed=seed, **QUIET, **kwargs), y


@pytest.fixture(scope="module")
def small():
    return regression_fit(2, 50)


@pytest.fixture(scope="module")
def large():
    return regression_fit(4, 1000)[0]


def test_groups_dims_and_values(az, small):
    fit, y = small
    idata = fit.to_arviz(include_ppc=True)
    assert set(group_names(idata)) == set(GROUPS)
    if az.__version__.startswith("0."):
        assert isinstance(idata, az.InferenceData)
    else:
        import xarray

        assert isinstance(idata, xarray.DataTree) and group_names(idata) == GROUPS
    posterior = group(idata, "posterior")
    assert list(posterior.data_vars) == ["a", "b", "sigma"]
    for name, draws in fit.get_samples_2d().items():
        assert posterior[name].dims == ("chain", "draw")
        np.testing.assert_array_equal(posterior[name].values, draws)
    stats = group(idata, "sample_stats")
    assert list(stats.data_vars) == ["step_size", "diverging"]
    assert stats["diverging"].dtype == bool and stats["diverging"].dims == ("chain", "draw")
    np.testing.assert_array_equal(group(idata, "observed_data")["y_obs"].values, y)
    ll = group(idata, "log_likelihood")["y_obs"]
    assert ll.dims[:2] == ("chain", "draw") and ll.shape == (2, 50, 10)
    np.testing.assert_array_equal(ll.values, fit.log_likelihood()["y_obs"])
    pp = group(idata, "posterior_predictive")["y_obs"]
    assert pp.dims[:2] == ("chain", "draw") and pp.shape == (2, 50, 10)
    np.testing.assert_array_equal(pp["draw"].values, np.arange(50))


def test_post_warmup_step_sizes_and_divergences(az):
    b = vornak.ModelBuilder(data={"y": np.array([0.1, -0.2, 0.05])}, dims={"y": "obs"})
    mu = b.normal_prior("mu", 0.0, 1.0)
    sigma = b.half_normal_prior("sigma", 1.0)
    b.normal_likelihood("y_obs", mu, sigma, "y")
    # A low acceptance target adapts to steps long enough to diverge now and then.
    fit = vornak.sample(b.build(), chains=2, draws=100, warmup=50, target_accept=0.2, seed=1, **QUIET)
    stats = group(fit.to_arviz(), "sample_stats")
    diverging = stats["diverging"].values
    assert diverging.shape == (2, 100)
    assert list(diverging.sum(axis=1)) == fit.divergences()
    assert 0 < diverging.sum() < diverging.size
    # Warm-up transitions, whose step sizes still move, are left out.
    np.testing.assert_array_equal(stats["step_size"].values,
                                  np.repeat(np.array(fit.step_sizes())[:, None], 100, axis=1))


@pytest.mark.parametrize("ppc_samples, per_chain", [(100, 25), (2, 1), (0, 1), (None, 1000)])
def test_thinned_predictive_draws_keep_posterior_coordinates(az, large, ppc_samples, per_chain):
    idata = large.to_arviz(include_ppc=True, ppc_samples=ppc_samples, ppc_seed=11, include_log_likelihood=False)
    pp = group(idata, "posterior_predictive")
    posterior = group(idata, "posterior")
    assert pp["y_obs"].shape == (4, per_chain, 10)
    draws = pp["draw"].values
    assert list(draws) == sorted(set(draws)) and len(draws) == per_chain
    recovered = posterior.sel(draw=pp["draw"])
    np.testing.assert_array_equal(recovered["a"].values, large.get_samples_2d()["a"][:, draws])
    # Each predictive draw comes from its own posterior draw: the simulated noise
    # around that draw's mean is of that draw's scale.
    x = np.linspace(0.0, 1.0, 10)
    mean = recovered["a"].values[..., None] + recovered["b"].values[..., None] * x
    z = (pp["y_obs"].values - mean) / recovered["sigma"].values[..., None]
    assert np.abs(z).max() < 6.0
    again = group(large.to_arviz(include_ppc=True, ppc_samples=ppc_samples, ppc_seed=11,
                                 include_log_likelihood=False), "posterior_predictive")
    np.testing.assert_array_equal(again["y_obs"].values, pp["y_obs"].values)
    assert "log_likelihood" not in group_names(idata)


def test_model_without_likelihoods_exports_posterior_and_sample_stats(az):
    b = vornak.ModelBuilder()
    b.normal_prior("mu", 0.0, 1.0)
    fit = vornak.sample(b.build(), chains=2, draws=20, warmup=20, **QUIET)
    assert set(group_names(fit.to_arviz(include_ppc=True))) == {"posterior", "sample_stats"}


@pytest.mark.filterwarnings("ignore:Estimated shape parameter of Pareto:UserWarning")
def test_loo_runs_on_the_generation_0_export(large):
    az = pytest.importorskip("arviz")
    if not az.__version__.startswith("0."):
        pytest.skip("needs ArviZ 0.x")
    loo = az.loo(large.to_arviz())
    assert np.isfinite(loo.elpd_loo) and loo.n_data_points == 10


class RecordingArviz(types.ModuleType):
    """A stand-in ArviZ that records how from_dict was called."""

    def __init__(self, version):
        super().__init__("arviz")
        self.__version__ = version
        self.calls = []

    def from_dict(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return "container"


@pytest.mark.parametrize("version, generation", [
    ("0.20.3", 0), ("0.17.1", 0), ("1.0.0", 1), ("+1.2", 1), ("1.0.0rc1", 1), ("7", 7),
    ("18446744073709551615.1", 2**64 - 1),
])
def test_generation_decides_the_call_form(monkeypatch, small, version, generation):
    stub = RecordingArviz(version)
    monkeypatch.setitem(sys.modules, "arviz", stub)
    assert small[0].to_arviz() == "container"
    (args, kwargs), = stub.calls
    expected = ["posterior", "sample_stats", "observed_data", "log_likelihood"]
    if generation == 0:
        assert args == () and list(kwargs) == expected
    else:
        assert kwargs == {} and len(args) == 1 and list(args[0]) == expected


@pytest.mark.parametrize("version", ["x.1", "dev", "+", "-1.0", "", "1 .0", "++1", "+-1", str(2**64), "\u0661.0"])
def test_unreadable_versions_are_refused(monkeypatch, small, version):
    stub = RecordingArviz(version)
    monkeypatch.setitem(sys.modules, "arviz", stub)
    with pytest.raises(ValueError) as raised:
        small[0].to_arviz()
    assert str(raised.value) == f"cannot determine the ArviZ API generation from version '{version}'"
    assert stub.calls == []


def test_version_must_be_text_and_missing_arviz_fails_first(monkeypatch, small):
    stub = RecordingArviz("1.0")
    stub.__version__ = 1
    monkeypatch.setitem(sys.modules, "arviz", stub)
    with pytest.raises(TypeError):
        small[0].to_arviz()
    del stub.__version__
    with pytest.raises(AttributeError):
        small[0].to_arviz()
    monkeypatch.setitem(sys.modules, "arviz", None)
    with pytest.raises(ImportError):
        small[0].to_arviz(include_ppc=True)


@pytest.mark.parametrize("kwargs, name", [
    ({"include_ppc": 1}, "include_ppc"), ({"ppc_samples": 1.5}, "ppc_samples"), ({"ppc_seed": "1"}, "ppc_seed"),
    ({"include_log_likelihood": None}, "include_log_likelihood"),
])
def test_argument_types(small, kwargs, name):
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        small[0].to_arviz(**kwargs)
    with pytest.raises(OverflowError):
        small[0].to_arviz(ppc_seed=-1)


def test_signature_and_docstring():
    import inspect

    method = vornak.FitResult.to_arviz
    assert str(inspect.signature(method)) == \
        "(self, /, include_ppc=False, ppc_samples=None, ppc_seed=42, include_log_likelihood=True)"
    doc = method.__doc__
    assert doc.startswith("Convert to ArviZ's version-native inference container.")
    landmarks = ["pip install arviz", "arviz.InferenceData", "xarray.DataTree", "posterior", "sample_stats",
                 "observed_data", "log_likelihood", "posterior_predictive", "(chain, draw, obs)", "LOO/PSIS",
                 "ppc_samples // n_chains", "idata.posterior.sel(draw=idata.posterior_predictive.draw)",
                 "fit.to_arviz()", "az.plot_trace", "az.plot_pair(idata, divergences=True)",
                 "fit.to_arviz(include_ppc=True)", "az.plot_ppc"]
    positions = [doc.index(text) for text in landmarks]
    assert positions == sorted(positions)


@pytest.fixture
def t():
    """The test-only extension; absent from the ArviZ 1.x run, which builds only vornak."""
    return pytest.importorskip("_vornak_test")


def test_diverging_and_step_size_come_from_post_warmup_transitions(t, az, small):
    fit = small[0]  # 2 chains of 50 draws
    # Warm-up transitions first and, in chain 1, interleaved: only the others count.
    chain0 = [(True, True, 9.0)] * 3 + [(False, d == 7, 0.5 + d) for d in range(50)]
    chain1 = [(False, d in (0, 49), 100.0 + d) for d in range(25)] + [(True, True, -1.0)] + \
             [(False, d in (0, 49), 100.0 + d) for d in range(25, 50)]
    stats = group(t.with_transitions(fit, [chain0, chain1]).to_arviz(), "sample_stats")
    expected = np.zeros((2, 50), bool)
    expected[0, 7] = expected[1, 0] = expected[1, 49] = True
    np.testing.assert_array_equal(stats["diverging"].values, expected)
    np.testing.assert_array_equal(stats["step_size"].values, [0.5 + np.arange(50), 100.0 + np.arange(50)])


@pytest.mark.parametrize("chains, message", [
    ([[(False, False, 1.0)] * 50], "Sampler telemetry has 1 chains, but posterior samples have 2 chains"),
    ([[(False, False, 1.0)] * 50] * 3, "Sampler telemetry has 3 chains, but posterior samples have 2 chains"),
    ([[(False, False, 1.0)] * 50, [(False, False, 1.0)] * 49 + [(True, False, 1.0)]],
     "Sampler telemetry for chain 1 has 49 posterior transitions, expected 50"),
    ([[(False, False, 1.0)] * 51, [(False, False, 1.0)] * 50],
     "Sampler telemetry for chain 0 has 51 posterior transitions, expected 50"),
])
def test_telemetry_that_does_not_match_the_draws_is_refused(t, small, chains, message):
    with pytest.raises(ValueError) as raised:
        t.with_transitions(small[0], chains).to_arviz()
    assert str(raised.value) == message
