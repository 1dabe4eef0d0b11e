"""Conversion of Python data into float64 values with a shape, and the data dictionaries built on it."""

import numpy as np
import pytest

t = pytest.importorskip("_vornak_test")

M3 = "x must hold real numbers (float or integer); got bool values ({} in a list)"
M7 = "x must hold real numbers (float or integer); got {} values{}"
PANDAS_HINT = "; convert an object array of numbers, such as a pandas object column, with .astype(float) first"


def m4(n, suffix=""):
    return (
        f"x contains integer {n}{suffix}, which float64 cannot represent exactly (integers beyond 2**53 are "
        "rounded); convert it to float explicitly if that rounding is acceptable"
    )


def nested(levels):
    value = [1.0]
    for _ in range(levels - 1):
        value = [value]
    return value


def ragged_message():
    try:
        np.asarray([[1.0], [1.0, 2.0]])
    except ValueError as exc:
        return f"x must be a real numeric array: ValueError: {exc}"
    raise AssertionError("NumPy accepted a ragged list")


self_containing = []
self_containing.append(self_containing)

masked_clean = np.ma.array([1.0, 2.0, 3.0], mask=[False, False, False])
masked_clean.data[1] = 5.0

ACCEPTED = {
    "float": 3.5,
    "float32 scalar": np.float32(3.5),
    "0-d array": np.array(3.5),
    "empty list": [],
    "nested ints": [[1, 2], [3, 4]],
    "tuple": (1, 2.5),
    "column-major": np.asfortranarray([[1.0, 2.0], [3.0, 4.0]]),
    "strided view": np.arange(12.0).reshape(3, 4)[::2, 1::2],
    "2**53": [2**53],
    "python 2**63": [2**63],
    "python -2**63": [-(2**63)],
    "int64 -2**63": np.array([-(2**63), 5], dtype=np.int64),
    "uint64 2**63": np.array([2**63], dtype=np.uint64),
    "53-bit odd parts": np.array([2**60 + 2**8, -(2**60 + 2**8), 2**62 + 2**10], dtype=np.int64),
    "uint64 53-bit odd part": np.array([2**64 - 2**11], dtype=np.uint64),
    "int32": np.array([[1, -2]], dtype=np.int32),
    "float16": np.array([0.5, 1.5], dtype=np.float16),
    "big-endian": np.array([1.0, 2.0], dtype=">f8"),
    "long double specials": np.array([np.nan, np.inf, -np.inf, 0.5], dtype=np.longdouble),
    "arrays in a list": [np.array(1.0), np.float64(2.0), np.int64(3)],
    "masked without masked entries": masked_clean,
    "64 levels": nested(64),
}


@pytest.mark.parametrize("value", ACCEPTED.values(), ids=ACCEPTED.keys())
def test_accepted_values_match_numpy(value):
    values, shape = t.real_numbers(value, "x")
    expected = np.asarray(value, dtype=np.float64)
    assert shape == expected.shape
    np.testing.assert_array_equal(values, expected.ravel(order="C"))
    assert values.dtype == np.float64


REFUSED = {
    "masked entry": (
        np.ma.array([1.0, 2.0], mask=[False, True]),
        "x is a masked array with masked entries, and the mask would be ignored; fill them explicitly, for "
        "example with .filled(np.nan) where missing values are allowed",
    ),
    "65 levels": (nested(65), "x is nested more than 64 lists deep (or contains itself)"),
    "contains itself": (self_containing, "x is nested more than 64 lists deep (or contains itself)"),
    "bool in a list": ([1, True], M3.format("True")),
    "False in a tuple": ((0.5, False), M3.format("False")),
    "nested list examined later first": ([[True], [2**53 + 1]], m4(2**53 + 1)),
    "bool": (True, M7.format("bool", "")),
    "bool array": (np.array([True, False]), M7.format("bool", "")),
    "numpy bool in a list": ([1.0, np.True_], M7.format("bool", "")),
    "2**53 + 1": ([2**53 + 1], m4(2**53 + 1)),
    "python 2**63 - 1": ([2**63 - 1], m4(2**63 - 1)),
    "python 2**64 - 1": ([2**64 - 1], m4(2**64 - 1)),
    "python int beyond float": ([10**400], m4(10**400)),
    "numpy int in a list": ([np.int64(2**53 + 1)], m4(2**53 + 1)),
    "int64 array": (np.array([0, 2**53 + 1]), m4(2**53 + 1, " at flat index 1")),
    "int64 2**63 - 1": (np.array([1, 2, 2**63 - 1], dtype=np.int64), m4(2**63 - 1, " at flat index 2")),
    "54-bit odd part": (np.array([2**60 + 2**7], dtype=np.int64), m4(2**60 + 2**7, " at flat index 0")),
    "negative 54-bit odd part": ([-(2**60 + 2**7)], m4(-(2**60 + 2**7))),
    "uint64 2**64 - 1": (np.array([2**64 - 1], dtype=np.uint64), m4(2**64 - 1, " at flat index 0")),
    "ragged": ([[1.0], [1.0, 2.0]], ragged_message()),
    "str in a list": (["a"], M7.format("str", "")),
    "None in a list": ([None], M7.format("object", PANDAS_HINT)),
    "complex": ([1j], M7.format("complex", "")),
    "bytes": (np.array([b"a"]), M7.format("bytes", "")),
    "datetime": (np.array(["2020-01-01"], dtype="datetime64[D]"), M7.format("datetime64[D]", "")),
}


@pytest.mark.parametrize("value, message", REFUSED.values(), ids=REFUSED.keys())
def test_refused_values(value, message):
    with pytest.raises(ValueError) as info:
        t.real_numbers(value, "x")
    assert type(info.value) is ValueError
    assert info.value.args == (message,)


@pytest.mark.skipif(np.finfo(np.longdouble).nmant <= 52, reason="long double is float64 here")
def test_long_double_with_more_precision_is_refused_at_its_index():
    value = np.array([1.0, 1.0, 3.0], dtype=np.longdouble)
    value[1] += np.finfo(np.longdouble).eps
    with pytest.raises(ValueError, match=r"^x holds a long double at flat index 1 that float64 cannot represent"):
        t.real_numbers(value, "x")


def test_errors_of_the_objects_own_conversion_pass_through():
    class Broken(int):
        def __index__(self):
            raise KeyError("from __index__")

    with pytest.raises(KeyError, match="from __index__"):
        t.real_numbers([Broken(1)], "x")


def test_a_list_changed_by_index_is_converted_as_it_was_scanned():
    data = [0.5]
    inner = [1.0]

    class Sneaky(int):
        def __index__(self):
            data.append(2**53 + 1)
            inner.append(True)
            data.clear()
            return int(self)

    # The inner list is scanned after the top level, so the bool added to it is found.
    with pytest.raises(ValueError, match=r"got bool values \(True in a list\)"):
        t.real_numbers([Sneaky(7), inner], "x")
    data[:] = [Sneaky(7), 2.0]
    values, shape = t.real_numbers(data, "x")
    assert list(values) == [7.0, 2.0] and shape == (2,)


def test_long_lists_and_arrays_take_one_pass():
    values, shape = t.real_numbers(list(np.linspace(0, 1, 100_000)), "x")
    assert shape == (100_000,) and values[-1] == 1.0
    big = np.arange(10**6, dtype=np.int64)
    values, shape = t.real_numbers(big, "x")
    np.testing.assert_array_equal(values, big.astype(np.float64))


# ------------------------------------------------------------------ data dictionaries


def test_data_dict_splits_vectors_and_matrices_and_keeps_values():
    vectors, matrices = t.parse_data_dict({"y": [1, 2, 3], "X": np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]])})
    assert vectors == {"y": [1.0, 2.0, 3.0]}
    assert matrices == {"X": ([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], 3, 2)}


DICT_REFUSALS = {
    "scalar": ({"x": 1.0}, ValueError, "data key 'x' must be a 1-D or 2-D array, got a scalar; wrap a single value in a list"),
    "empty": ({"x": []}, ValueError, "data key 'x' must contain at least one value"),
    "empty matrix": ({"x": np.zeros((0, 3))}, ValueError, "data key 'x' must contain at least one value"),
    "NaN": ({"x": [[1.0, 2.0], [3.0, float("nan")]]}, ValueError, "data key 'x' contains non-finite value NaN at flat index 3"),
    "inf": ({"x": [float("inf")]}, ValueError, "data key 'x' contains non-finite value inf at flat index 0"),
    "-inf": ({"x": [1.0, -float("inf")]}, ValueError, "data key 'x' contains non-finite value -inf at flat index 1"),
    "3-D": ({"x": np.zeros((2, 2, 2))}, ValueError, "data key 'x' must be a 1-D or 2-D array, got 3 dimensions"),
    "int key": ({1: [1.0]}, TypeError, "'int' object cannot be converted to 'PyString'"),
    "labelled conversion": ({"y": [1.0], "z": [True]}, ValueError, "data key 'z' must hold real numbers (float or integer); got bool values (True in a list)"),
}


@pytest.mark.parametrize("d, error, message", DICT_REFUSALS.values(), ids=DICT_REFUSALS.keys())
def test_data_dict_refusals(d, error, message):
    with pytest.raises(error) as info:
        t.parse_data_dict(d)
    assert type(info.value) is error
    assert info.value.args == (message,)


def test_data_dict_changed_during_parsing():
    d = {}

    class Grow(int):
        def __index__(self):
            d["later"] = [1.0]
            return 1

    d["x"] = [Grow(1)]
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        t.parse_data_dict(d)

    d = {"a": None, "b": [1.0]}

    class Swap(int):
        def __index__(self):
            # Same size, but one more entry than the dict held is now ahead of the walk.
            del d["a"]
            d["c"] = [2.0]
            return 1

    d["a"] = [Swap(1)]
    with pytest.raises(RuntimeError, match="^dictionary keys changed during iteration$"):
        t.parse_data_dict(d)


# ------------------------------------------------------------------ key checks and merging


def test_key_checks_name_the_missing_key_and_list_the_available_ones():
    beta = t.param_ref("beta", 1)
    w = t.vector_param_ref("w", 1)
    data = {"y": [1.0], "x": [2.0], "X": [[1.0]]}
    t.validate_data_keys(beta * "x" + w @ "X" + w["x"], "y", data)
    cases = [
        (beta * "x", "z", "observed key 'z' not found in bound data. Available 1-D keys: [x, y]"),
        # The observed key is looked up before the predictor's keys.
        (beta * "q", "z", "observed key 'z' not found in bound data. Available 1-D keys: [x, y]"),
        (beta + "q", "y", "data key 'q' not found in bound data. Available 1-D keys: [x, y]"),
        (w["g"], "y", "data key 'g' not found in bound data. Available 1-D keys: [x, y]"),
        ((w @ "Z").exp() * beta, "y", "matrix key 'Z' not found in bound data. Available 2-D keys: [X]"),
        (w @ "x", "y", "matrix key 'x' not found in bound data. Available 2-D keys: [X]"),
        # Depth first, left operand first: the first missing key is reported.
        (beta * "q" + w @ "Z", None, "data key 'q' not found in bound data. Available 1-D keys: [x, y]"),
        (w @ "Z" + beta * "q", None, "matrix key 'Z' not found in bound data. Available 2-D keys: [X]"),
    ]
    for expr, observed, message in cases:
        with pytest.raises(ValueError) as info:
            t.validate_data_keys(expr, observed, data)
        assert info.value.args == (message,)


def test_matrix_storage_must_match_its_shape():
    t.validate_matrix_storage({"A": ([1.0, 2.0], 1, 2)})
    for bad in [([1.0, 2.0], 2, 2), ([1.0], 2**32, 2**32 + 1)]:
        with pytest.raises(ValueError) as info:
            t.validate_matrix_storage({"A": ([1.0, 2.0], 1, 2), "B": bad})
        assert info.value.args == ("invalid matrix shape for B",)


def test_overrides_replace_a_key_of_either_kind():
    vectors, matrices = t.merge_data_overrides(
        {"x": [[1.0, 2.0]], "y": [1.0], "keep": [3.0]}, {"x": [5.0], "y": [[6.0]]}
    )
    assert vectors == {"keep": [3.0], "x": [5.0]}
    assert matrices == {"y": ([6.0], 1, 1)}
