"""Sampler settings as every general-model sampling call reads and checks them."""

import math

import pytest

t = pytest.importorskip("_vornak_test")

DEFAULTS = {
    "chains": 4,
    "draws": 1000,
    "warmup": 500,
    "step_size": 0.0,
    "target_accept": 0.8,
    "num_leapfrog_steps": 15,
    "max_tree_depth": 10,
    "seed": 42,
    "threads": 0,
    "metric": "auto",
    "static_hmc": False,
    "progress": True,
    "init": None,
}


def test_defaults_become_the_run_configuration():
    assert t.sampler_options() == DEFAULTS


ACCEPTED = [
    ({"sampler": "HMC"}, {"static_hmc": True}),
    ({"sampler": "hmc"}, {"static_hmc": True}),
    ({"sampler": "NUTS"}, {"static_hmc": False}),
    ({"metric": "diag"}, {"metric": "diag"}),
    ({"metric": "diagonal"}, {"metric": "diag"}),
    ({"metric": "dense"}, {"metric": "dense"}),
    ({"max_tree_depth": 63}, {"max_tree_depth": 63}),
    ({"max_tree_depth": 1}, {"max_tree_depth": 1}),
    ({"target_accept": 0.999}, {"target_accept": 0.999}),
    ({"step_size": 0.25}, {"step_size": 0.25}),
    ({"show_progress": False}, {"progress": False}),
    ({"seed": 2**64 - 1}, {"seed": 2**64 - 1}),
    # Thread counts pass unnarrowed: the core refuses what no pool can have.
    ({"threads": 10**7}, {"threads": 10**7}),
    ({"threads": 2**64 - 1}, {"threads": 2**64 - 1}),
    ({"init": [[0.5, 1], (2, 3.5)]}, {"init": [[0.5, 1.0], [2.0, 3.5]]}),
    ({"init": []}, {"init": []}),
]


@pytest.mark.parametrize("kwargs,changed", ACCEPTED)
def test_accepted_settings(kwargs, changed):
    assert t.sampler_options(**kwargs) == {**DEFAULTS, **changed}


def test_negative_zero_step_size_is_accepted():
    assert math.copysign(1.0, t.sampler_options(step_size=-0.0)["step_size"]) == -1.0


METRIC = "metric must be 'auto', 'diag' or 'dense', not '{}'"
STEP = "step_size must be finite and >= 0 (0 enables adaptation)"
TARGET = "target_accept must be finite and strictly between 0 and 1"
DEPTH = "max_tree_depth must be between 1 and 63"
LEAPFROG = "num_leapfrog_steps must be >= 1"

REFUSED = [
    ({"chains": 0}, "chains must be >= 1"),
    ({"draws": 0}, "draws must be >= 1"),
    ({"warmup": 0}, "warmup must be >= 1"),
    ({"metric": "Dense"}, METRIC.format("Dense")),
    ({"metric": ""}, METRIC.format("")),
    # The metric is checked first, before any count.
    ({"metric": "Dense", "chains": 0, "sampler": "x"}, METRIC.format("Dense")),
    ({"chains": 0, "draws": 0, "warmup": 0}, "chains must be >= 1"),
    ({"draws": 0, "warmup": 0, "step_size": -1.0}, "draws must be >= 1"),
    ({"step_size": float("nan")}, STEP),
    ({"step_size": float("inf")}, STEP),
    ({"step_size": -5e-324}, STEP),
    ({"step_size": -1.0, "target_accept": 2.0}, STEP),
    ({"target_accept": 1.0}, TARGET),
    ({"target_accept": 0.0}, TARGET),
    ({"target_accept": float("nan")}, TARGET),
    ({"target_accept": -0.5, "max_tree_depth": 0}, TARGET),
    ({"max_tree_depth": 0}, DEPTH),
    ({"max_tree_depth": 64}, DEPTH),
    ({"max_tree_depth": 2**64 - 1, "num_leapfrog_steps": 0}, DEPTH),
    # Both samplers' settings are checked whichever runs.
    ({"num_leapfrog_steps": 0, "sampler": "nuts"}, LEAPFROG),
    ({"num_leapfrog_steps": 0, "sampler": "Nuts"}, LEAPFROG),
    ({"sampler": "Nuts"}, "Unknown sampler 'Nuts'. Use 'nuts' or 'hmc'."),
    ({"sampler": "Hmc"}, "Unknown sampler 'Hmc'. Use 'nuts' or 'hmc'."),
    ({"sampler": ""}, "Unknown sampler ''. Use 'nuts' or 'hmc'."),
]


@pytest.mark.parametrize("kwargs,message", REFUSED)
def test_first_failing_check_is_reported(kwargs, message):
    with pytest.raises(ValueError) as e:
        t.sampler_options(**kwargs)
    assert type(e.value) is ValueError
    assert e.value.args == (message,)


TYPE_ERRORS = [
    ({"chains": "4"}, "chains"),
    ({"chains": 4.0}, "chains"),
    ({"draws": None}, "draws"),
    ({"seed": 1.5}, "seed"),
    ({"threads": "0"}, "threads"),
    ({"step_size": "0.1"}, "step_size"),
    ({"target_accept": None}, "target_accept"),
    ({"sampler": None}, "sampler"),
    ({"max_tree_depth": 10.0}, "max_tree_depth"),
    ({"num_leapfrog_steps": "15"}, "num_leapfrog_steps"),
    ({"show_progress": 1}, "show_progress"),
    ({"init": "ab"}, "init"),
    ({"init": [1.0, 2.0]}, "init"),
    ({"init": [["x"]]}, "init"),
    ({"metric": b"auto"}, "metric"),
    # Types are read in signature order, before any value is checked.
    ({"chains": 0, "metric": 3}, "metric"),
    ({"sampler": "bad", "init": "x"}, "init"),
]


@pytest.mark.parametrize("kwargs,name", TYPE_ERRORS)
def test_type_errors_name_the_argument(kwargs, name):
    with pytest.raises(TypeError) as e:
        t.sampler_options(**kwargs)
    assert str(e.value).startswith(f"argument '{name}': ")


@pytest.mark.parametrize("name,value", [("chains", -1), ("seed", 2**64), ("threads", -3), ("max_tree_depth", 2**64)])
def test_out_of_range_integers_raise_overflow_error(name, value):
    with pytest.raises(OverflowError):
        t.sampler_options(**{name: value})
