"""CompiledModel.sample, and CompiledModel's structure as JSON."""

import inspect
import json

import numpy as np
import pytest

import vornak

QUIET = {"show_progress": False}
Y = np.random.default_rng(17).normal(-0.5, 2.0, 40)


def conjugate_model():
    b = vornak.ModelBuilder(data={"y": Y})
    mu = b.normal_prior("mu", 0.0, 10.0)
    b.normal_likelihood("y_obs", mu, 2.0, "y")
    return b.compile()


def test_conjugate_normal_mean_within_four_mcse():
    fit = conjugate_model().sample({}, seed=3, **QUIET)
    (row,) = fit.diagnostics()
    precision = 1 / 10.0**2 + len(Y) / 2.0**2
    assert abs(row["mean"] - (Y.sum() / 2.0**2) / precision) < 4 * row["mcse_mean"]


def test_dict_and_bound_model_give_the_same_draws():
    model = conjugate_model()
    kwargs = dict(chains=2, draws=100, warmup=100, seed=8, **QUIET)
    from_dict = model.sample({"y": Y}, **kwargs).get_samples()["mu"]
    from_defaults = model.sample({}, **kwargs).get_samples()["mu"]
    from_bound = model.sample(model.bind({}, id="other"), **kwargs).get_samples()["mu"]
    np.testing.assert_array_equal(from_dict, from_defaults)
    np.testing.assert_array_equal(from_dict, from_bound)
    by_threads = [model.sample({}, threads=n, **kwargs).get_samples()["mu"] for n in (1, 4)]
    for other in by_threads:
        np.testing.assert_array_equal(from_dict, other)


@pytest.mark.parametrize(
    "data,kwargs,raised,message",
    [
        # The sampler options are checked before the data.
        ([1], {"chains": 0}, ValueError, "chains must be >= 1"),
        ({"y": [1.0]}, {"sampler": "Nuts"}, ValueError, "Unknown sampler 'Nuts'. Use 'nuts' or 'hmc'."),
        ([1], {}, ValueError, "data must be a dict or a BoundModel from this compiled model"),
        ({"y": Y, "extra": [1.0]}, {}, ValueError, "unexpected data key 'extra'"),
        ({}, {"threads": 10**7}, ValueError, "could not build sampler thread pool: "),
        ({}, {"init": [[0.0, 1.0]] * 4}, ValueError, None),
        ({}, {"chains": "4"}, TypeError, "argument 'chains': "),
        ({}, {"seed": -1}, OverflowError, None),
    ],
)
def test_refusals(data, kwargs, raised, message):
    with pytest.raises(raised) as e:
        conjugate_model().sample(data, **{**QUIET, **kwargs})
    if message is not None:
        assert str(e.value).startswith(message)


def test_bound_model_of_another_structure_is_refused():
    with pytest.raises(ValueError, match="^BoundModel belongs to a different CompiledModel$"):
        conjugate_model().sample(conjugate_model().bind({}), **QUIET)


def test_sample_signature():
    assert str(inspect.signature(vornak.CompiledModel.sample)) == (
        "(self, /, data, chains=4, draws=1000, warmup=500, seed=42, threads=0, step_size=0.0, target_accept=0.8, "
        "sampler='nuts', max_tree_depth=10, num_leapfrog_steps=15, show_progress=True, init=None, metric='auto')"
    )


def test_json_round_trip_keeps_the_structure_but_no_data():
    model = conjugate_model()
    text = model.to_json()
    assert json.loads(text)["format"] == "vornak.graph-model"
    back = vornak.CompiledModel.from_json(text)
    assert (back.required_keys, back.param_names, back.dimensions) == (
        model.required_keys, model.param_names, model.dimensions)
    assert back.structure_id != model.structure_id
    with pytest.raises(ValueError, match="missing required"):
        back.sample({}, **QUIET)
    fit = back.sample({"y": Y}, chains=1, draws=20, warmup=20, **QUIET)
    assert fit.get_samples()["mu"].shape == (20,)


def test_from_json_refusals():
    artifact = json.loads(conjugate_model().to_json())
    artifact["definition"]["priors"].append({"Bernoulli": {"name": "z", "p": 0.3}})
    with pytest.raises(ValueError, match=r"^Discrete prior parameter\(s\) \[z\] cannot be sampled"):
        vornak.CompiledModel.from_json(json.dumps(artifact))
    with pytest.raises(TypeError, match="^argument 'text': "):
        vornak.CompiledModel.from_json(1)
    with pytest.raises(ValueError, match="^invalid graph model artifact: "):
        vornak.CompiledModel.from_json("{}")
