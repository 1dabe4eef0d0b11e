"""FitResult: a read-only view of one sampling run."""

import inspect
import json
import math
import re

import numpy as np
import pytest

import vornak

QUIET = {"show_progress": False}
rng = np.random.default_rng(3)


def two_parameter_fit(**kwargs):
    y = rng.normal(2.0, 1.5, 50)
    b = vornak.ModelBuilder(data={"y": y}, dims={"y": "obs"})
    mu = b.normal_prior("mu", 0.0, 10.0)
    sigma = b.half_normal_prior("sigma", 5.0)
    b.normal_likelihood("y_obs", mu, sigma, "y")
    return vornak.sample(b.build(), **{**QUIET, **kwargs})


@pytest.fixture(scope="module")
def fit():
    return two_parameter_fit(chains=4, draws=1000, warmup=200, seed=1)


METHODS = [
    ("to_json", "Versioned JSON including bound training data, stored graph draws, and sampler telemetry."),
    ("get_samples", ""),
    ("get_samples_2d", ""),
    ("mean", ""),
    ("std", ""),
    ("accept_rates", ""),
    ("summary", "Print a formatted diagnostics table (R-hat, ESS, MCSE, HDI, divergences)."),
    ("diagnostics", "Return per-parameter diagnostics as a list of dicts."),
    ("transition_diagnostics", "Structured sampler telemetry, including integrator work and tree depth."),
    ("step_sizes", "Per-chain adapted step sizes."),
    ("divergences", "Per-chain divergence counts."),
]


def test_class_rules_and_method_table():
    with pytest.raises(TypeError, match="^No constructor defined for FitResult$"):
        vornak.FitResult()
    assert vornak.FitResult.__module__ == "vornak"
    table = [n for n in vars(vornak.FitResult) if not n.startswith("_")]
    assert table[:3] == ["to_json", "from_json", "model"]
    assert [n for n in table if n in dict(METHODS)] == [n for n, _ in METHODS]
    assert table.index("divergences") < table.index("metadata")
    assert str(inspect.signature(vornak.FitResult.from_json)) == "(text)"
    assert not vornak.FitResult.from_json.__doc__
    assert isinstance(vornak.FitResult.model, property)
    assert vornak.FitResult.model.__doc__ == (
        "Declarative compiled model with the fitted training data available as bind defaults.")
    for name, doc in METHODS:
        method = getattr(vornak.FitResult, name)
        assert method.__text_signature__ == "($self)"
        assert (method.__doc__ or "") == doc
        assert str(inspect.signature(method)) == "(self, /)"
    assert isinstance(vornak.FitResult.metadata, property)


def test_repr_layout(fit):
    text = repr(fit)
    lines = text.split("\n")
    assert lines[0] == "vornak FitResult (4 chains \u00d7 1000 draws)"
    assert [l.split(":")[0] for l in lines[1:]] == ["  mu", "  sigma"]
    means, stds = fit.mean(), fit.std()
    for line, name in zip(lines[1:], ["mu", "sigma"]):
        assert line == f"  {name}: mean={means[name]:.4f}, std={stds[name]:.4f}"
    assert not text.endswith("\n")


def test_repr_writes_nan_for_an_undefined_std():
    one = two_parameter_fit(chains=1, draws=1, warmup=1)
    assert re.fullmatch(r"vornak FitResult \(1 chains × 1 draws\)\n  mu: mean=-?\d+\.\d{4}, std=NaN\n"
                        r"  sigma: mean=\d+\.\d{4}, std=NaN", repr(one)), repr(one)


def test_summary_returns_the_table_and_prints_nothing(fit, capfd):
    text = fit.summary()
    assert capfd.readouterr() == ("", "")
    assert text.startswith("4 chains × 1000 draws per chain")
    assert re.search(r"^mu\s", text, re.M) and re.search(r"^sigma\s", text, re.M)
    assert "Divergences: 0" in text


def test_metadata(fit):
    meta = fit.metadata
    assert list(meta) == ["kernel", "chains", "draws", "prediction_axes", "dimensions"]
    assert meta["kernel"] == "graph_mcmc"
    assert (meta["chains"], meta["draws"]) == (4, 1000)
    assert meta["prediction_axes"] == ("chain", "draw", "observation")
    assert meta["dimensions"] == {"obs": 50}
    assert fit.metadata is not meta


def test_samples_and_per_chain_lists(fit):
    flat, by_chain = fit.get_samples(), fit.get_samples_2d()
    assert list(flat) == list(by_chain) == ["mu", "sigma"]
    for name in flat:
        assert flat[name].shape == (4000,) and by_chain[name].shape == (4, 1000)
        np.testing.assert_array_equal(by_chain[name].reshape(-1), flat[name])
        assert fit.mean()[name] == pytest.approx(flat[name].mean(), rel=1e-12)
        assert fit.std()[name] == pytest.approx(flat[name].std(ddof=1), rel=1e-10)
    assert (flat["sigma"] > 0).all()
    assert len(fit.accept_rates()) == len(fit.step_sizes()) == len(fit.divergences()) == 4
    assert all(type(d) is int for d in fit.divergences())
    assert all(0 < a <= 1 for a in fit.accept_rates()) and all(s > 0 for s in fit.step_sizes())
    # Nothing is cached: every call builds new objects.
    assert fit.get_samples()["mu"] is not flat["mu"]


def test_transition_counts(fit):
    t = fit.transition_diagnostics()
    assert (t["total_transitions"], t["total_warmup_transitions"], t["total_draw_transitions"]) == (4800, 800, 4000)
    assert [c["chain"] for c in t["chains"]] == [0, 1, 2, 3]
    assert all(1 <= c["max_tree_depth"] <= 10 for c in t["chains"])
    assert [d["name"] for d in fit.diagnostics()] == ["mu", "sigma"]


def test_static_hmc_records_no_tree_depth():
    fit = two_parameter_fit(chains=2, draws=50, warmup=50, sampler="hmc", num_leapfrog_steps=5)
    assert [c["max_tree_depth"] for c in fit.transition_diagnostics()["chains"]] == [None, None]
    assert sum(c["total_leapfrog_steps"] for c in fit.transition_diagnostics()["chains"]) == 2 * 100 * 5


def test_non_centred_parameter_is_shown_in_its_natural_scale():
    # theta ~ Normal(mu, tau) is sampled as a standard normal and shown as mu + tau * z.
    y = rng.normal(10.0, 1.0, 30)
    b = vornak.ModelBuilder(data={"y": y})
    mu = b.normal_prior("mu", 10.0, 1.0)
    tau = b.half_normal_prior("tau", 0.1)
    theta = b.normal_prior("theta", mu, tau)
    b.normal_likelihood("y_obs", theta, 1.0, "y")
    fit = vornak.sample(b.build(), chains=2, draws=300, warmup=300, seed=4, **QUIET)
    samples = fit.get_samples()
    assert list(samples) == ["mu", "tau", "theta"]
    assert abs(samples["theta"].mean() - 10.0) < 1.0
    t = fit.transition_diagnostics()
    assert len(t["chains"]) == fit.metadata["chains"] == len(fit.step_sizes()) == 2
    assert t["total_transitions"] == 2 * 600


def assert_same_fit(a, b):
    assert list(a.get_samples()) == list(b.get_samples())
    for name, draws in a.get_samples_2d().items():
        np.testing.assert_array_equal(draws, b.get_samples_2d()[name])
    assert a.mean() == b.mean() and a.std() == b.std()
    assert a.step_sizes() == b.step_sizes()
    assert a.divergences() == b.divergences()
    assert a.accept_rates() == b.accept_rates()
    assert a.transition_diagnostics() == b.transition_diagnostics()
    assert a.metadata == b.metadata
    assert repr(a) == repr(b)


def test_json_round_trip_gives_the_same_fit(fit):
    text = fit.to_json()
    document = json.loads(text)
    assert (document["format"], document["version"]) == ("vornak.graph-fit", 2)
    back = vornak.FitResult.from_json(text)
    assert type(back) is vornak.FitResult
    assert_same_fit(fit, back)
    assert back.to_json() == text


def test_json_round_trip_of_a_non_centred_fit():
    y = rng.normal(10.0, 1.0, 30)
    b = vornak.ModelBuilder(data={"y": y})
    mu = b.normal_prior("mu", 10.0, 1.0)
    tau = b.half_normal_prior("tau", 0.1)
    b.normal_likelihood("y_obs", b.normal_prior("theta", mu, tau), 1.0, "y")
    fit = vornak.sample(b.build(), chains=2, draws=100, warmup=100, seed=4, **QUIET)
    assert_same_fit(fit, vornak.FitResult.from_json(fit.to_json()))


def test_other_python_threads_run_while_the_artifact_is_written_and_read(longest_stall):
    b = vornak.ModelBuilder()
    b.vector_normal_prior("z", 100, 0.0, 1.0)
    big = vornak.sample(b.build(), chains=4, draws=2000, warmup=100, **QUIET)
    text, stall, took = longest_stall(big.to_json)
    assert stall < took / 2, (stall, took)
    back, stall, took = longest_stall(lambda: vornak.FitResult.from_json(text))
    assert stall < took / 2, (stall, took)
    assert back.step_sizes() == big.step_sizes()


def test_from_json_refusals(fit):
    with pytest.raises(TypeError, match="^argument 'text': "):
        vornak.FitResult.from_json(1)
    with pytest.raises(ValueError, match="^invalid graph fit artifact: "):
        vornak.FitResult.from_json("{}")
    document = json.loads(fit.to_json())
    document["posterior"]["samples"][0][0][1] = -1.0  # sigma outside its support
    with pytest.raises(ValueError, match="^invalid graph fit artifact: "):
        vornak.FitResult.from_json(json.dumps(document))


def test_model_is_a_new_compiled_model_on_the_fitted_structure(fit):
    first, second = fit.model, fit.model
    assert type(first) is vornak.CompiledModel and first is not second
    assert first.structure_id == second.structure_id
    assert first.param_names == ["mu", "sigma"]
    # A BoundModel of one read belongs to the structure every read shares.
    bound = first.bind({})
    assert bound.n_obs == 50
    # The training data are the defaults: the same call samples the same draws.
    again = second.sample(bound, chains=4, draws=1000, warmup=200, seed=1, **QUIET)
    for name, draws in fit.get_samples_2d().items():
        np.testing.assert_array_equal(draws, again.get_samples_2d()[name])


def test_model_of_a_restored_fit_carries_vector_and_matrix_training_data():
    x = rng.standard_normal((20, 2))
    b = vornak.ModelBuilder(data={"X": x, "y": x @ [1.0, -1.0] + rng.normal(0.0, 0.5, 20)})
    w = b.vector_normal_prior("w", 2, 0.0, 2.0)
    b.normal_likelihood("y_obs", w @ "X", 0.5, "y")
    kwargs = dict(chains=2, draws=30, warmup=30, seed=6, **QUIET)
    fit = vornak.sample(b.build(), **kwargs)
    model = vornak.FitResult.from_json(fit.to_json()).model
    assert model.bind({}).n_obs == 20
    with pytest.raises(ValueError, match="unexpected data key 'extra'"):
        model.bind({"extra": [1.0]})
    again = model.sample({}, **kwargs)
    for name, draws in fit.get_samples_2d().items():
        np.testing.assert_array_equal(draws, again.get_samples_2d()[name])
