"""The helpers every forecasting class shares: numeric arguments of a fixed rank, draw
and path arrays, the mapping of core errors, and InverseGammaPrior."""

import inspect

import numpy as np
import pytest

import vornak

t = pytest.importorskip("_vornak_test")

NAN, INF = float("nan"), float("inf")


# ------------------------------------------------------------------ argument arrays

masked_clean = np.ma.array([[1.0, 2.0], [3.0, 4.0]], mask=False)

ACCEPTED = {
    "float64": (np.array([1.5, -2.0, NAN, INF]), 1),
    "float32": (np.array([[0.1, 2.0]], dtype=np.float32), 2),
    "float16": (np.array([0.5, 1.5], dtype=np.float16), 1),
    "int64": (np.array([[1, -2], [3, 2**53]], dtype=np.int64), 2),
    "uint64 cube": (np.arange(8, dtype=np.uint64).reshape(2, 2, 2), 3),
    "long double": (np.array([0.5, NAN, 2.0], dtype=np.longdouble), 1),
    "masked array without masked entries": (masked_clean, 2),
    "numbers of mixed kinds": ([1, 2.5, np.int64(3)], 1),
    "nested tuples": (((1, 2), (3, 4)), 2),
    "strided view": (np.arange(24.0).reshape(2, 3, 4)[:, ::2, 1::2], 3),
    "three empty rows": (np.zeros((3, 0)), 2),
}


@pytest.mark.parametrize("value, rank", ACCEPTED.values(), ids=ACCEPTED.keys())
def test_accepted_arrays_keep_values_and_shape(value, rank):
    values, shape = t.real_array(value, "x", rank)
    expected = np.asarray(value, dtype=np.float64)
    assert shape == expected.shape and len(shape) == rank
    np.testing.assert_array_equal(values, expected.ravel())


@pytest.mark.parametrize("rank", [1, 2, 3])
@pytest.mark.parametrize("empty", [[], (), np.array([])], ids=["list", "tuple", "array"])
def test_one_empty_axis_stands_for_every_rank(rank, empty):
    values, shape = t.real_array(empty, "x", rank)
    assert shape == (0,) * rank and values.size == 0


def rank_message(rank, got):
    word = {1: "one", 2: "two", 3: "three"}[rank]
    return f"x must be {word}-dimensional; got {got} dimension(s)"


REFUSED = {
    "scalar for rank 1": (3.0, 1, rank_message(1, 0)),
    "NumPy scalar for rank 2": (np.float64(3.0), 2, rank_message(2, 0)),
    "matrix for rank 1": ([[1, 2]], 1, rank_message(1, 2)),
    "vector for rank 2": ([1, 2], 2, rank_message(2, 1)),
    "matrix for rank 3": (np.zeros((2, 2)), 3, rank_message(3, 2)),
    "empty matrix for rank 1": (np.zeros((0, 0)), 1, rank_message(1, 2)),
    "masked entries": (
        np.ma.array([1.0, 2.0], mask=[False, True]),
        1,
        "x is a masked array with masked entries, and the mask would be ignored; fill them explicitly, for "
        "example with .filled(np.nan) where missing values are allowed",
    ),
    "bool in a list": ([True, 1.0], 1, "x must hold real numbers (float or integer); got bool values (True in a list)"),
    "inexact integer": (
        [2**53 + 1],
        1,
        f"x contains integer {2**53 + 1}, which float64 cannot represent exactly (integers beyond 2**53 are "
        "rounded); convert it to float explicitly if that rounding is acceptable",
    ),
    "str": (["a"], 1, "x must hold real numbers (float or integer); got str values"),
}


@pytest.mark.parametrize("value, rank, message", REFUSED.values(), ids=REFUSED.keys())
def test_refused_arrays(value, rank, message):
    with pytest.raises(ValueError) as info:
        t.real_array(value, "x", rank)
    assert type(info.value) is ValueError and info.value.args == (message,)


def test_conversion_errors_pass_unchanged():
    ragged = [[1.0], [1.0, 2.0]]
    with pytest.raises(ValueError) as conversion:
        t.real_numbers(ragged, "x")
    with pytest.raises(ValueError) as ours:
        t.real_array(ragged, "x", 2)
    assert type(ours.value) is type(conversion.value) and ours.value.args == conversion.value.args


def test_vector_matrix_and_cube_forms():
    assert t.real_vector(np.array([]), "x") == []
    assert t.real_vector([1, 2.5, np.int64(3)], "x") == [1.0, 2.5, 3.0]
    assert t.real_matrix([], "x") == []
    assert t.real_matrix(np.zeros((3, 0)), "x") == [[], [], []]
    assert t.real_matrix(np.asfortranarray([[1.0, 2.0], [3.0, 4.0]]), "x") == [[1.0, 2.0], [3.0, 4.0]]
    assert t.real_cube((), "x") == []
    cube = np.arange(12.0).reshape(2, 3, 2)
    assert t.real_cube(cube, "x") == cube.tolist()
    assert t.real_cube(np.zeros((2, 0, 3)), "x") == [[], []]
    with pytest.raises(ValueError, match=r"^x must be two-dimensional; got 1 dimension\(s\)$"):
        t.real_matrix([1, 2], "x")


# ------------------------------------------------------------------ draw and path arrays

rng = np.random.default_rng(3)
VARIANCES = rng.gamma(2.0, 1.0, size=(3, 5))
VECTORS = rng.standard_normal((3, 5, 4))
PATHS = rng.standard_normal((2, 4, 6))


def is_fresh(array):
    """Owned by the object NumPy keeps as its base, not a view of another array."""
    return (
        array.dtype == np.float64
        and array.flags.c_contiguous
        and array.flags.writeable
        and type(array.base).__name__ == "PyCapsule"
    )


def test_draw_and_path_arrays_lay_out_chain_draw_and_step():
    scalar = t.draw_array(VARIANCES.tolist(), False)
    np.testing.assert_array_equal(scalar, VARIANCES)
    # An `_sd` key takes the square root of each variance while the array is filled.
    np.testing.assert_array_equal(t.draw_array(VARIANCES.tolist(), True), np.sqrt(VARIANCES))
    np.testing.assert_array_equal(t.draw_vector_array(VECTORS.tolist(), 4), VECTORS)
    np.testing.assert_array_equal(t.path_array(PATHS.tolist()), PATHS)
    np.testing.assert_array_equal(t.flat_path_array(PATHS.ravel().tolist(), [2, 4, 3, 2]), PATHS.reshape(2, 4, 3, 2))
    for array in (scalar, t.draw_vector_array(VECTORS.tolist(), 4), t.path_array(PATHS.tolist())):
        assert is_fresh(array)


def test_empty_posteriors_and_forecasts():
    assert t.draw_array([], False).shape == (0, 0)
    assert t.draw_vector_array([], 3).shape == (0, 0, 3)
    assert t.path_array([]).shape == (0, 0, 0)
    assert t.draw_array([[], []], False).shape == (2, 0)
    assert t.path_array([[], []]).shape == (2, 0, 0)
    assert t.path_array([[[], []]]).shape == (1, 2, 0)
    assert t.flat_path_array([], [0, 0, 0]).shape == (0, 0, 0)


def test_arrays_are_new_on_every_access():
    family = t.path_family(PATHS)
    first = t.held_path_array(family)
    assert is_fresh(first)
    first[:] = 0.0
    second = t.held_path_array(family)
    np.testing.assert_array_equal(second, PATHS)
    assert not np.shares_memory(first, second)


RAGGED = {
    "chains of unequal length": (
        lambda: t.draw_array([[1.0, 2.0], [3.0]], False),
        "posterior chain 1 holds 1 draws, chain 0 holds 2; draw arrays need chains of equal length",
    ),
    "a later chain longer": (
        lambda: t.path_array([[[1.0]], [[2.0], [3.0]]]),
        "posterior chain 1 holds 2 draws, chain 0 holds 1; draw arrays need chains of equal length",
    ),
    "a shorter path": (
        lambda: t.path_array([[[1.0, 2.0]], [[3.0]]]),
        "forecast path 0 of chain 1 has 1 steps, the first path has 2; path arrays need paths of equal length",
    ),
    "a longer path": (
        lambda: t.path_array([[[1.0], [2.0, 3.0]]]),
        "forecast path 1 of chain 0 has 2 steps, the first path has 1; path arrays need paths of equal length",
    ),
    "a short vector": (
        lambda: t.draw_vector_array([[[1.0, 2.0], [3.0]]], 2),
        "draw 1 of chain 0 holds 1 values, expected 2",
    ),
    "a long vector": (
        lambda: t.draw_vector_array([[[1.0, 2.0, 3.0]]], 2),
        "draw 0 of chain 0 holds 3 values, expected 2",
    ),
    "a flat buffer of another size": (
        lambda: t.flat_path_array([1.0, 2.0, 3.0], [2, 2, 1]),
        "a forecast buffer of 3 values does not have the shape (2, 2, 1)",
    ),
    "a flat shape that overflows": (
        lambda: t.flat_path_array([], [2**32, 2**32, 2**32, 0]),
        f"a forecast buffer of 0 values does not have the shape ({2**32}, {2**32}, {2**32}, 0)",
    ),
}


@pytest.mark.parametrize("call, message", RAGGED.values(), ids=RAGGED.keys())
def test_ragged_input_is_refused_before_anything_is_copied(call, message):
    with pytest.raises(vornak.InferenceError) as info:
        call()
    assert info.value.args == (message,)


# ------------------------------------------------------------------ errors

FORECAST_KINDS = ["invalid configuration: ", "invalid observations: ", "numerical failure: "]
STATE_SPACE_KINDS = [
    "invalid dimension: ",
    "invalid parameter: ",
    "non-finite value: ",
    "matrix is not symmetric: ",
    "matrix is not positive semidefinite: ",
    "matrix is not positive definite: ",
    "invalid variance: ",
    "numerical failure: ",
]
MAPPERS = (
    [("bayesian_forecast_error", k, p, vornak.InferenceError) for k, p in enumerate(FORECAST_KINDS)]
    + [("inference_error", k, p, vornak.InferenceError) for k, p in enumerate(STATE_SPACE_KINDS)]
    + [("state_space_error", k, p, vornak.StateSpaceError) for k, p in enumerate(STATE_SPACE_KINDS)]
)


@pytest.mark.parametrize("mapper, kind, prefix, exception", MAPPERS)
def test_mappers_raise_the_core_display_text_unchanged(mapper, kind, prefix, exception):
    error, display = t.mapped_error(mapper, kind, "x must be 1")
    assert display == prefix + "x must be 1"
    assert type(error) is exception and isinstance(error, ValueError)
    assert error.args == (display,)


# ------------------------------------------------------------------ InverseGammaPrior

SHAPE_MESSAGE = "invalid configuration: inverse-gamma shape must be finite and strictly positive"
SCALE_MESSAGE = "invalid configuration: inverse-gamma scale must be finite and strictly positive"

PRIOR_ERRORS = {
    "zero shape": ((0, 1), vornak.InferenceError, SHAPE_MESSAGE),
    "negative shape, zero scale": ((-1.0, 0), vornak.InferenceError, SHAPE_MESSAGE),
    "NaN shape, negative scale": ((NAN, -1.0), vornak.InferenceError, SHAPE_MESSAGE),
    "infinite shape, NaN scale": ((INF, NAN), vornak.InferenceError, SHAPE_MESSAGE),
    "zero scale": ((2.0, 0.0), vornak.InferenceError, SCALE_MESSAGE),
    "negative zero scale": ((2.0, -0.0), vornak.InferenceError, SCALE_MESSAGE),
    "infinite scale": ((2.0, INF), vornak.InferenceError, SCALE_MESSAGE),
    "text shape": (("2", 1.0), TypeError, "argument 'shape': must be real number, not str"),
    "text scale": ((2.0, "1"), TypeError, "argument 'scale': must be real number, not str"),
    # Both are converted before either is checked.
    "bad shape, text scale": ((0.0, None), TypeError, "argument 'scale': must be real number, not NoneType"),
    "int beyond float": ((10**400, 1.0), OverflowError, "argument 'shape': int too large to convert to float"),
}


@pytest.mark.parametrize("arguments, error, message", PRIOR_ERRORS.values(), ids=PRIOR_ERRORS.keys())
def test_inverse_gamma_prior_refusals(arguments, error, message):
    with pytest.raises(error) as info:
        vornak.InverseGammaPrior(*arguments)
    assert type(info.value) is error and info.value.args == (message,)


REPRS = [
    ((3, 2), "InverseGammaPrior(shape=3, scale=2)"),
    ((2.0, 0.5), "InverseGammaPrior(shape=2, scale=0.5)"),
    ((1e-7, 1e20), "InverseGammaPrior(shape=0.0000001, scale=100000000000000000000)"),
    ((0.1, 5e-324), "InverseGammaPrior(shape=0.1, scale=0." + "0" * 323 + "5)"),
]


@pytest.mark.parametrize("arguments, text", REPRS)
def test_inverse_gamma_prior_values_and_repr(arguments, text):
    prior = vornak.InverseGammaPrior(*arguments)
    assert (prior.shape, prior.scale) == tuple(float(a) for a in arguments)
    assert type(prior.shape) is float and type(prior.scale) is float
    assert repr(prior) == text
    assert t.inverse_gamma_parameters(prior, "prior") == (prior.shape, prior.scale)


def test_inverse_gamma_prior_class():
    cls = vornak.InverseGammaPrior
    assert cls.__module__ == "vornak" and cls.__name__ == "InverseGammaPrior"
    assert cls.__doc__ == (
        "Inverse-gamma prior for a variance, parameterized by shape and scale.\n"
        "The density is proportional to x^(-shape-1) exp(-scale/x)."
    )
    assert cls.__text_signature__ == "(shape, scale)"
    assert str(inspect.signature(cls)) == "(shape, scale)"
    prior = cls(scale=4.0, shape=1.5)
    assert (prior.shape, prior.scale) == (1.5, 4.0)
    assert not cls.shape.__doc__ and not cls.scale.__doc__
    with pytest.raises(AttributeError):
        prior.shape = 2.0
    with pytest.raises(AttributeError):
        prior.anything = 1
    assert not hasattr(prior, "__dict__")
    # Equality and hashing are those of object.
    assert prior != cls(1.5, 4.0) and hash(prior) == object.__hash__(prior)


def test_prior_arguments_name_the_wanted_class_and_refuse_unbuilt_priors():
    with pytest.raises(TypeError) as info:
        t.inverse_gamma_parameters((1.0, 2.0), "process_variance_prior")
    assert info.value.args == (
        "argument 'process_variance_prior': 'tuple' object cannot be converted to 'InverseGammaPrior'",
    )
    unbuilt = vornak.InverseGammaPrior.__new__(vornak.InverseGammaPrior)
    with pytest.raises(TypeError, match="^InverseGammaPrior object is not initialised"):
        t.inverse_gamma_parameters(unbuilt, "prior")


def test_registration_order():
    names = vornak.__all__
    at = names.index("_empirical_quantiles")
    assert names[at + 1] == "InverseGammaPrior"
    assert at + 1 < names.index("__version__")
