"""The argument readers every Python-facing method converts its arguments with."""

import decimal
import fractions

import numpy as np
import pytest

t = pytest.importorskip("_vornak_test")


class Index:
    def __index__(self):
        return 7


class Real:
    def __float__(self):
        return 2.5


ACCEPTED = [
    ("u64", 5, 5),
    ("u64", 2**64 - 1, 2**64 - 1),
    ("u64", np.uint64(2**64 - 1), 2**64 - 1),
    ("u64", np.int32(3), 3),
    ("u64", Index(), 7),
    ("u64", True, 1),  # bool is an int
    ("i64", -(2**63), -(2**63)),
    ("i64", np.int64(-3), -3),
    ("f64", 1, 1.0),
    ("f64", np.float32(0.5), 0.5),
    ("f64", Real(), 2.5),
    ("f64", Index(), 7.0),
    ("bool", True, True),
    ("bool", False, False),
    ("str", "naïve", "naïve"),
    ("dict", {"a": 1}, {"a": 1}),
    ("sequence", [1, 2], (1, 2)),
    ("sequence", range(3), (0, 1, 2)),
    ("optional_u64", None, None),
    ("optional_u64", 4, 4),
]


@pytest.mark.parametrize("kind, value, expected", ACCEPTED)
def test_accepted(kind, value, expected):
    out = t.read_argument(kind, value, "n")
    assert out == expected and type(out) is type(expected)


REFUSED = [
    ("u64", 1.0, TypeError, "argument 'n': 'float' object cannot be interpreted as an integer"),
    ("u64", "5", TypeError, "argument 'n': 'str' object cannot be interpreted as an integer"),
    ("u64", decimal.Decimal("5.7"), TypeError, "argument 'n': 'decimal.Decimal' object cannot be interpreted as an integer"),
    ("u64", fractions.Fraction(11, 2), TypeError, "argument 'n': 'Fraction' object cannot be interpreted as an integer"),
    ("u64", np.bool_(True), TypeError, "argument 'n': 'numpy.bool' object cannot be interpreted as an integer"),
    ("u64", -1, OverflowError, "argument 'n': can't convert negative int to unsigned"),
    ("u64", np.int64(-3), OverflowError, "argument 'n': can't convert negative int to unsigned"),
    ("u64", 2**64, OverflowError, "argument 'n': int too big to convert"),
    ("optional_u64", -1, OverflowError, "argument 'n': can't convert negative int to unsigned"),
    ("i64", 2**63, OverflowError, None),
    ("i64", 0.5, TypeError, "argument 'n': 'float' object cannot be interpreted as an integer"),
    ("f64", "1.5", TypeError, "argument 'n': must be real number, not str"),
    ("f64", None, TypeError, "argument 'n': must be real number, not NoneType"),
    ("f64", 10**400, OverflowError, "argument 'n': int too large to convert to float"),
    ("bool", 1, TypeError, "argument 'n': 'int' object cannot be converted to 'PyBool'"),
    ("bool", np.bool_(True), TypeError, "argument 'n': 'bool' object cannot be converted to 'PyBool'"),
    ("str", b"x", TypeError, "argument 'n': 'bytes' object cannot be converted to 'PyString'"),
    ("str", None, TypeError, "argument 'n': 'NoneType' object cannot be converted to 'PyString'"),
    ("dict", [("a", 1)], TypeError, "argument 'n': 'list' object cannot be converted to 'PyDict'"),
    ("sequence", "ab", TypeError, "argument 'n': 'str' object cannot be converted to 'PySequence'"),
    ("sequence", 3, TypeError, "argument 'n': 'int' object cannot be converted to 'PySequence'"),
]


@pytest.mark.parametrize("kind, value, error, message", REFUSED)
def test_refused(kind, value, error, message):
    with pytest.raises(error) as info:
        t.read_argument(kind, value, "n")
    assert type(info.value) is error
    if message is not None:
        assert info.value.args == (message,)


def test_conversion_errors_of_user_objects_pass_through():
    class Failing:
        def __index__(self):
            raise ZeroDivisionError("inside __index__")

        def __float__(self):
            raise KeyError("inside __float__")

    with pytest.raises(ZeroDivisionError):
        t.read_argument("u64", Failing(), "n")
    with pytest.raises(KeyError):
        t.read_argument("f64", Failing(), "n")


# A lone surrogate is a str that UTF-8 cannot hold: every string argument, data key
# and JSON text names itself in a ValueError instead of the codec's UnicodeEncodeError.
def _surrogate_cases():
    import vornak

    s = "\ud800"
    b = vornak.ModelBuilder(data={"y": np.array([0.1, 0.2])})
    b.normal_likelihood("y", b.normal_prior("mu", 0.0, 1.0), 1.0, "y")
    spec, cm = b.build(), b.compile()
    fit = vornak.sample(spec, chains=1, draws=10, warmup=10, show_progress=False)
    quick = {"draws": 5, "warmup": 5, "show_progress": False}
    return [
        ("data", "key '\\ud800'", lambda: vornak.ModelBuilder(data={s: [1.0]})),
        ("dims", "key '\\ud800'", lambda: vornak.ModelBuilder(dims={s: "obs"})),
        ("dims", "'\\ud800'", lambda: vornak.ModelBuilder(dims={"y": s})),
        ("name", "'\\ud800'", lambda: vornak.ModelBuilder().normal_prior(s, 0.0, 1.0)),
        ("sampler", "'\\ud800'", lambda: vornak.sample(spec, sampler=s)),
        ("data", "key '\\ud800'", lambda: vornak.sample(spec, data={s: [1.0]})),
        ("data", "key '\\ud800'", lambda: cm.sample({"y": [0.1, 0.2], s: [1.0]})),
        ("id", "'\\ud800'", lambda: cm.bind({"y": [0.1, 0.2]}, id=s)),
        ("ids", "'\\ud800'", lambda: cm.sample_batch([{"y": [0.1, 0.2]}], ids=[s], **quick)),
        ("shared", "key '\\ud800'", lambda: cm.sample_batch([{"y": [0.1, 0.2]}], shared={s: [1.0]}, **quick)),
        ("text", "'\\ud800'", lambda: vornak.FitResult.from_json(s)),
        ("text", "'\\ud800' at index 100", lambda: vornak.CompiledModel.from_json("x" * 100 + s)),
        ("data", "key '\\ud800'", lambda: fit.predict(data={s: [1.0]})),
        ("sizes", "key '\\ud800'", lambda: fit.predict(sizes={s: 3})),
    ]


def test_strings_utf8_cannot_hold_name_their_argument():
    for argument, shown, call in _surrogate_cases():
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == f"argument '{argument}': {shown} is not valid UTF-8"
