"""ModelBuilder.compile, CompiledModel and BoundModel."""

import inspect
import json
import math
from pathlib import Path

import numpy as np
import pytest

import vornak
from vornak import BoundModel, CompiledModel, ModelBuilder

t = pytest.importorskip("_vornak_test")

FIXTURE = json.loads(
    (Path(__file__).resolve().parents[2] / "core" / "data" / "compiled_model_density.json").read_text()
)
X = np.array(FIXTURE["X"]["values"]).reshape(FIXTURE["X"]["rows"], FIXTURE["X"]["cols"])
Y = np.array(FIXTURE["y"])
POINT = FIXTURE["points"][0]["position"]


def regression(data=None):
    """mu ~ Normal(1, 3), s ~ HalfNormal(2), w ~ Normal(0.5, 1.5) x 3, y ~ Normal(mu + X w, s)."""
    b = ModelBuilder(data=data, dims={"y": "obs"})
    mu = b.normal_prior("mu", 1.0, 3.0)
    s = b.half_normal_prior("s", 2.0)
    w = b.vector_normal_prior("w", 3, mu=0.5, sigma=1.5)
    b.normal_likelihood("y", mu + w @ "X", s, "y")
    return b


def logp(model, data, point=POINT):
    return model.log_density(data, point)[0]


# ------------------------------------------------------------------ log density


@pytest.mark.parametrize("case", FIXTURE["points"], ids=range(len(FIXTURE["points"])))
def test_log_density_matches_the_reference_and_its_gradient_central_differences(case):
    model = regression().compile()
    assert model.param_names == ["mu", "s", "w[0]", "w[1]", "w[2]"]
    data = {"X": X, "y": Y}
    x = case["position"]
    value, gradient = model.log_density(data, x)
    assert value == pytest.approx(case["logp"], rel=1e-12, abs=0)
    assert isinstance(gradient, np.ndarray) and gradient.dtype == np.float64 and gradient.shape == (len(x),)
    for i in range(len(x)):
        h = 1e-5 * max(1.0, abs(x[i]))
        up, down = list(x), list(x)
        up[i] += h
        down[i] -= h
        numeric = (logp(model, data, up) - logp(model, data, down)) / (2 * h)
        assert gradient[i] == pytest.approx(numeric, rel=1e-6, abs=1e-6)


def test_gradient_array_owns_no_copy_and_outlives_the_call():
    model = regression().compile()
    _, gradient = model.log_density({"X": X, "y": Y}, POINT)
    assert not gradient.flags.owndata and type(gradient.base).__name__ == "PyCapsule"
    view = gradient[1:]
    del gradient
    assert np.isfinite(view).all()


@pytest.mark.parametrize(
    "position",
    [POINT[:-1], POINT + [0.0], [], [math.inf] + POINT[1:], POINT[:-1] + [math.nan], [-math.inf] * len(POINT)],
    ids=["short", "long", "empty", "inf", "nan", "all -inf"],
)
def test_position_must_match_the_finite_parameter_axis(position):
    model = regression().compile()
    with pytest.raises(ValueError) as info:
        model.log_density({"X": X, "y": Y}, position)
    assert info.value.args == ("position must match the finite unconstrained parameter axis",)


# ------------------------------------------------------------------ argument types

BAD_ARGUMENTS = [
    ("bind data list", lambda m: m.bind([("y", Y)]), "data"),
    ("bind data BoundModel", lambda m: m.bind(m.bind({"X": X, "y": Y})), "data"),
    ("bind id", lambda m: m.bind({}, id=0), "id"),
    ("bind strict int", lambda m: m.bind({}, strict=1), "strict"),
    ("bind check_finite None", lambda m: m.bind({}, check_finite=None), "check_finite"),
    ("position str", lambda m: m.log_density({}, "12345"), "position"),
    ("position number", lambda m: m.log_density({}, 1.0), "position"),
    ("position item", lambda m: m.log_density({}, [0.0, "s", 0.0, 0.0, 0.0]), "position"),
    # The position is read before the data is looked at.
    ("position before data", lambda m: m.log_density(5, None), "position"),
]


@pytest.mark.parametrize("call, name", [c[1:] for c in BAD_ARGUMENTS], ids=[c[0] for c in BAD_ARGUMENTS])
def test_wrong_argument_types_name_the_argument(call, name):
    model = regression().compile()
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        call(model)


def test_position_accepts_any_sequence_of_numbers():
    model = regression().compile()
    data = {"X": X, "y": Y}
    expected = logp(model, data)
    assert logp(model, data, tuple(POINT)) == expected
    assert logp(model, data, np.array(POINT)) == expected
    assert logp(model, data, [np.float32(0.5)] * 5) == logp(model, data, [0.5] * 5)


# ------------------------------------------------------------------ binding and defaults


def test_bind_merges_call_data_over_defaults():
    model = regression({"X": X, "y": Y}).compile()
    bare = regression().compile()
    full = logp(bare, {"X": X, "y": Y})
    y2 = Y + 0.5
    assert logp(model, model.bind({})) == full
    assert model.bind({}).n_obs == len(Y)
    assert logp(model, {}) == full
    # A supplied key replaces its default; the others still come from the defaults.
    assert logp(model, {"y": y2}) == logp(bare, {"X": X, "y": y2})
    assert logp(model, model.bind({"y": y2})) == logp(bare, {"X": X, "y": y2})
    short = model.bind({"X": X[:4], "y": Y[:4]})
    assert short.n_obs == 4 and logp(model, short) == logp(bare, {"X": X[:4], "y": Y[:4]})


@pytest.mark.parametrize(
    "data, message",
    [
        # Supplied 1-D data removes the default matrix of its key, and the reverse.
        ({"X": X[:, 0]}, "data key 'X' has kind Vector, expected Matrix { n_cols: 3 }"),
        ({"y": Y.reshape(-1, 1)}, "data key 'y' has kind Matrix { n_cols: 1 }, expected Observation { likelihood: \"y\" }"),
        # Defaults fill what is not supplied, so a shorter y disagrees with the default X.
        ({"y": Y[:4]}, "'X' has length 6, expected 4 (from 'y')"),
        ({"X": X[:, :2]}, "matrix 'X' has 2 columns, expected 3"),
    ],
    ids=["1-D over matrix", "2-D over vector", "default fills", "width"],
)
def test_bind_merge_rule_failures(data, message):
    model = regression({"X": X, "y": Y}).compile()
    for call in (lambda: model.bind(data), lambda: model.log_density(data, POINT)):
        with pytest.raises(ValueError) as info:
            call()
        assert info.value.args == (message,)


def test_strict_counts_default_keys_as_supplied():
    model = regression({"X": X, "y": Y, "unused": [1.0, 2.0]}).compile()
    for call in (lambda: model.bind({}), lambda: model.log_density({}, POINT)):
        with pytest.raises(ValueError, match="^unexpected data key 'unused'"):
            call()
    assert model.bind({}, strict=False).n_obs == len(Y)
    with pytest.raises(ValueError, match="^unexpected data key 'yyy'; did you mean 'y'\\?$"):
        regression({"X": X, "y": Y}).compile().bind({"yyy": Y})


@pytest.mark.parametrize("bad", [math.nan, math.inf])
def test_check_finite_false_still_refuses_non_finite_data(bad):
    model = regression({"X": X, "y": Y}).compile()
    y = Y.copy()
    y[2] = bad
    name = "NaN" if math.isnan(bad) else "inf"
    with pytest.raises(ValueError) as info:
        model.bind({"y": y}, check_finite=False)
    assert info.value.args == (f"data key 'y' contains non-finite value {name} at flat index 2",)


def test_builder_data_becomes_defaults_and_placeholders_do_not():
    with pytest.raises(ValueError, match="^missing required"):
        regression().compile().bind({})
    # The 1 x 3 placeholder fixed the structure only: real data of any row count binds.
    assert regression().compile().bind({"X": X, "y": Y}).n_obs == len(Y)


def test_compiled_model_shares_nothing_with_its_builder():
    b = regression({"X": X, "y": Y})
    model = b.compile()
    b.normal_prior("later", 0.0, 1.0)
    assert model.param_names == ["mu", "s", "w[0]", "w[1]", "w[2]"]
    assert model.bind({}).n_obs == len(Y)


# ------------------------------------------------------------------ BoundModel


def test_bound_model_from_this_structure_is_used_as_bound():
    model = regression().compile()
    bound = model.bind({"X": X, "y": Y}, id="train")
    assert (bound.id, bound.n_obs) == ("train", len(Y))
    assert logp(model, bound) == logp(model, {"X": X, "y": Y})
    # The call's binding shares every payload and carries the id "0".
    used = t.bind_dataset(model, bound, "0")
    assert used.id == "0" and bound.id == "train"
    assert t.shares_payload(used, bound, "X") and t.shares_payload(used, bound, "y")
    assert not t.shares_payload(model.bind({"X": X, "y": Y}), bound, "X")


def logistic():
    """Bernoulli-logit on 25,000 x 4 draws: large enough for the blocked matrix product."""
    rng = np.random.default_rng(3)
    design = rng.standard_normal((25_000, 4))
    outcome = (rng.random(25_000) < 0.4).astype(np.float64)
    b = ModelBuilder()
    w = b.vector_normal_prior("w", 4, mu=0.0, sigma=1.0)
    b.bernoulli_logit_likelihood("y", w @ "X", "y")
    return b.compile(), {"X": design, "y": outcome}, [[0.1, -0.2, 0.3, 0.05], [1.5, 0.0, -0.7, 0.2]]


@pytest.mark.parametrize(
    "case",
    [lambda: (regression().compile(), {"X": X, "y": Y}, [POINT, [p + 0.25 for p in POINT]]), logistic],
    ids=["normal", "logistic"],
)
def test_repeated_bound_evaluation_gives_the_bits_of_a_fresh_one(case):
    # A BoundModel keeps what its first evaluation set up; every later call, after
    # other points and after refused ones, must give what a dict binds afresh.
    model, data, (a, b) = case()
    bound = model.bind(data)
    for point in (a, b, a, b):
        with pytest.raises(ValueError, match="position must match"):
            model.log_density(bound, point[:-1])
        value, gradient = model.log_density(bound, point)
        fresh_value, fresh_gradient = model.log_density(data, point)
        assert math.isfinite(value)
        assert np.float64(value).tobytes() == np.float64(fresh_value).tobytes()
        assert gradient.tobytes() == fresh_gradient.tobytes()


def test_bound_model_of_a_separate_compile_is_refused():
    b = regression()
    first, second = b.compile(), b.compile()
    assert first.structure_id != second.structure_id
    assert first.structure_id == first.structure_id
    bound = first.bind({"X": X, "y": Y})
    with pytest.raises(ValueError) as info:
        second.log_density(bound, POINT)
    assert info.value.args == ("BoundModel belongs to a different CompiledModel",)


@pytest.mark.parametrize("data", [5, None, [("y", 1.0)], "y"])
def test_data_must_be_a_dict_or_a_bound_model(data):
    with pytest.raises(ValueError) as info:
        regression().compile().log_density(data, POINT)
    assert info.value.args == ("data must be a dict or a BoundModel from this compiled model",)


def test_dict_subclass_is_data():
    class Data(dict):
        pass

    model = regression().compile()
    assert logp(model, Data(X=X, y=Y)) == logp(model, {"X": X, "y": Y})


def test_defaults_are_shared_between_bindings():
    model = regression({"X": X, "y": Y}).compile()
    a, b = model.bind({}), model.bind({"y": Y + 1.0})
    assert t.shares_payload(a, b, "X") and not t.shares_payload(a, b, "y")


SHARED_CASES = [
    ("disjoint", {"y": Y}, {"X": X}, ["X"], None),
    ("per-dataset wins over shared", {"X": X, "y": Y}, {"X": X[:, ::-1].copy()}, [], None),
    ("repeated shared key", {"X": X, "y": Y}, {"X": X}, ["X"], "data key 'X' appears in both shared and per-dataset inputs"),
    # 1-D keys are examined before 2-D keys, whatever their names.
    ("1-D first", {"X": X, "y": Y}, {}, ["X", "y"], "data key 'y' appears in both shared and per-dataset inputs"),
]


@pytest.mark.parametrize("data, shared, keys, message", [c[1:] for c in SHARED_CASES], ids=[c[0] for c in SHARED_CASES])
def test_datasets_laid_over_shared_inputs(data, shared, keys, message):
    model = regression().compile()
    if message is None:
        bound = t.bind_dataset(model, data, "d1", shared, keys)
        assert bound.id == "d1"
        assert logp(model, bound) == logp(model, {**shared, **data})
    else:
        with pytest.raises(ValueError) as info:
            t.bind_dataset(model, data, "d1", shared, keys)
        assert info.value.args == (message,)


def test_dataset_binding_is_always_strict():
    model = regression().compile()
    with pytest.raises(ValueError, match="^unexpected data key 'z'"):
        t.bind_dataset(model, {"y": Y, "z": Y}, "d1", {"X": X}, [])
    assert model.bind({"X": X, "y": Y, "z": Y}, strict=False).n_obs == len(Y)


# ------------------------------------------------------------------ compile


COMPILE_FAILURES = [
    (
        "scalar prior times matrix",
        lambda b: b.normal_likelihood("y", b.normal_prior("x", 0.0, 1.0) @ "X", 1.0, "y"),
        "cannot compile matrix 'X' without bound data: declare 'x' with vector_normal_prior so its column count is "
        "structural",
    ),
    (
        "deterministic named like a likelihood",
        lambda b: (b.deterministic("y", b.normal_prior("m", 0.0, 1.0)),
                   b.normal_likelihood("y", "m_data", 1.0, "y")),
        "deterministic name collides with another output",
    ),
    (
        "discrete priors",
        lambda b: (b.bernoulli_prior("z"), b.normal_prior("m", 0.0, 1.0), b.poisson_prior("k", 2.0),
                   b.normal_likelihood("y", "x", 1.0, "y")),
        "Discrete prior parameter(s) [z, k] cannot be sampled with HMC/NUTS. Bernoulli and Poisson priors are "
        "currently supported only by sample_prior_predictive(); posterior inference requires continuous parameters "
        "or explicit marginalisation.",
    ),
]


@pytest.mark.parametrize("declare, message", [c[1:] for c in COMPILE_FAILURES], ids=[c[0] for c in COMPILE_FAILURES])
def test_compile_refusals_that_build_lets_through(declare, message):
    b = ModelBuilder()
    declare(b)
    b.build()
    with pytest.raises(ValueError) as info:
        b.compile()
    assert type(info.value) is ValueError and info.value.args == (message,)


def test_compile_runs_builds_checks_first():
    b = ModelBuilder()
    b.normal_prior("a", 0.0, 1.0)
    b.normal_likelihood("a", "x", 1.0, "y")
    with pytest.raises(ValueError, match="^observation name 'a' must be unique"):
        b.compile()
    # build's checks come before the discrete-prior refusal.
    b.bernoulli_prior("z")
    with pytest.raises(ValueError, match="^observation name 'a' must be unique"):
        b.compile()


def test_parameter_reference_errors_of_compile_raise_parameter_error():
    b = ModelBuilder()
    b.normal_prior("a", 0.0, 1.0)
    b.normal_prior("a", 0.0, 1.0)
    with pytest.raises(vornak.ParameterError, match="declared twice"):
        b.compile()


def test_huge_placeholder_width_is_refused_before_allocating():
    b = ModelBuilder()
    w = b.vector_normal_prior("w", 2**40)
    b.normal_likelihood("y", w @ "X", 1.0, "y")
    with pytest.raises(ValueError, match="above the safety limit"):
        b.compile()


# ------------------------------------------------------------------ what a compiled model reports


def test_keys_and_dimensions_in_slot_order():
    b = ModelBuilder(dims={"y": "rows", "x": "rows", "X": "rows"})
    mu = b.normal_prior("mu", 0.0, 1.0)
    w = b.vector_normal_prior("w", 2)
    b.normal_likelihood("y", mu * "x" + w @ "X", 1.0, "y")
    model = b.compile()
    # Observations, then vectors, then matrices, whatever order the core lists them in.
    assert model.required_keys == ["y", "x", "X"]
    assert model.dimensions == {"y": "rows", "x": "rows", "X": "rows"}
    assert model.param_names == ["mu", "w[0]", "w[1]"]
    assert repr(model) == 'CompiledModel(params=3, required_keys=["y", "x", "X"])'


def test_repr_escapes_keys():
    b = ModelBuilder()
    b.normal_likelihood("obs", b.normal_prior("m", 0.0, 1.0), 1.0, 'a"b\\c\nd')
    assert repr(b.compile()) == 'CompiledModel(params=1, required_keys=["a\\"b\\\\c\\nd"])'
    # Control characters only: a C1 control is escaped, a zero-width space and an accent are not.
    b = ModelBuilder()
    b.normal_likelihood("obs", b.normal_prior("m", 0.0, 1.0), 1.0, "t\tn\x85z\u200bé")
    assert repr(b.compile()) == 'CompiledModel(params=1, required_keys=["t\\tn\\u{85}z\u200bé"])'


def test_repr_of_a_model_without_data_keys():
    b = ModelBuilder()
    m = b.normal_prior("m", 0.0, 1.0)
    b.potential("p", m * 2.0)
    model = b.compile()
    assert repr(model) == "CompiledModel(params=1, required_keys=[])"
    assert model.required_keys == [] and model.dimensions == {}
    value, gradient = model.log_density({}, [0.5])
    assert value == pytest.approx(-0.5 * 0.25 - 0.5 * math.log(2 * math.pi) + 1.0, rel=1e-14)
    assert gradient.tolist() == pytest.approx([-0.5 + 2.0], rel=1e-14)


# ------------------------------------------------------------------ class rules


@pytest.mark.parametrize("cls", [CompiledModel, BoundModel])
def test_classes_have_no_constructor_and_no_docstring(cls):
    with pytest.raises(TypeError) as info:
        cls()
    assert info.value.args == (f"No constructor defined for {cls.__name__}",)
    assert cls.__doc__ is None
    assert cls.__module__ == "vornak"


def test_with_blocks_return_the_object_and_never_suppress():
    model = regression({"X": X, "y": Y}).compile()
    bound = model.bind({})
    for obj in (model, bound):
        with obj as entered:
            assert entered is obj
        assert obj.__exit__(None, None, None) is False
        with pytest.raises(KeyError):
            with obj:
                raise KeyError("passes through")
        with pytest.raises(TypeError):
            obj.__exit__(None, None)


def test_registration_and_method_order():
    names = vornak.__all__
    assert names.index("Expr") < names.index("CompiledModel") == names.index("BoundModel") - 1
    assert names.index("BoundModel") < names.index("ParameterError")
    assert [n for n in vars(CompiledModel) if not n.startswith("__") or n in ("__enter__", "__exit__", "__repr__")] == [
        "to_json", "from_json", "log_density", "dimensions", "param_names", "required_keys", "structure_id", "bind",
        "sample", "sample_batch", "__enter__", "__exit__", "__repr__",
    ]
    assert [n for n in vars(BoundModel) if not n.startswith("__") or n in ("__enter__", "__exit__")] == [
        "id", "n_obs", "__enter__", "__exit__",
    ]
    assert str(inspect.signature(CompiledModel.bind)) == (
        "(self, /, data, id='0', strict=True, check_finite=True)"
    )
