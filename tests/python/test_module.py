import importlib
import inspect
import re
import subprocess
import sys
import types
from pathlib import Path

import pytest

import vornak
from vornak import _vornak

EXCEPTIONS = {
    "ParameterError": "Raised when a parameter reference in a model cannot be resolved.\n\n"
    "Subclasses ``ValueError`` for backwards compatibility.",
    "StateSpaceError": "Raised when state-space inputs or numerical updates are invalid.",
    "InferenceError": "Raised when a fitted Bayesian model has invalid inputs or a numerical failure.",
}


def test_reimport_returns_the_same_module_object():
    first = importlib.import_module("vornak._vornak")
    del sys.modules["vornak._vornak"]
    second = importlib.import_module("vornak._vornak")
    assert first is second
    assert importlib.reload(second) is first


# The one place the version is written.
VERSION = re.search(
    r'^version = "([0-9.]+)"$', (Path(__file__).resolve().parents[2] / "pyproject.toml").read_text(), re.M
).group(1)


def test_module_doc_and_version():
    assert _vornak.__doc__ == ""
    assert _vornak.__version__ == VERSION
    assert vornak.__version__ == VERSION


def test_all_lists_names_in_order_of_addition():
    names = _vornak.__all__
    first = names.index("ParameterError")
    assert names[first : first + 3] == ["ParameterError", "StateSpaceError", "InferenceError"]
    # Only the module-level sampling functions follow the exception types, in this order.
    functions = ["sample", "batch_sample", "sample_prior_predictive"]
    after = names[first + 3 :]
    assert after == [f for f in functions if f in after]
    assert _vornak.__all__.index("__version__") < _vornak.__all__.index("ParameterError")
    assert len(set(_vornak.__all__)) == len(_vornak.__all__)
    public = [name for name in vars(_vornak) if not name.startswith("__") or name == "__version__"]
    assert public == _vornak.__all__
    assert vornak.__all__ == _vornak.__all__


@pytest.mark.parametrize("name", list(EXCEPTIONS))
def test_exception_types(name):
    exc = getattr(vornak, name)
    assert exc.__bases__ == (ValueError,)
    assert exc.__module__ == "vornak"
    assert exc.__name__ == name
    assert exc.__qualname__ == name
    assert exc.__doc__ == EXCEPTIONS[name]
    err = exc("message text")
    assert err.args == ("message text",)
    assert str(err) == "message text"
    with pytest.raises(ValueError):
        raise err


SUB_INTERPRETER_FIRST = """
import _xxsubinterpreters as interpreters
interp = interpreters.create()
try:
    interpreters.run_string(interp, "import vornak._vornak")
except Exception as exc:
    print("refused:", exc)
else:
    print("imported")
import vornak
print("main:", vornak.__version__)
"""

MAIN_FIRST = "import vornak\n" + SUB_INTERPRETER_FIRST


@pytest.mark.skipif(sys.version_info >= (3, 12), reason="the private sub-interpreter module changed after 3.11")
@pytest.mark.parametrize("code", [MAIN_FIRST, SUB_INTERPRETER_FIRST], ids=["main-first", "sub-first"])
def test_only_the_main_interpreter_imports_the_module(code):
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, timeout=60)
    assert "refused:" in out.stdout
    assert "sub-interpreters" in out.stdout
    assert f"main: {VERSION}" in out.stdout


CORE_ERRORS = [
    ("reference", "ParameterError", "unknown parameter 'b'"),
    ("invalid", "ValueError", "sigma must be > 0"),
    ("param_ref", "ParameterError", "parameter 'a' is declared twice (declarations #0 and #1); references to it would be ambiguous."),
    ("inference", "InferenceError", "numerical failure at draw 3"),
]


@pytest.mark.parametrize("kind, raised, message", CORE_ERRORS)
def test_core_errors_become_exceptions_with_the_message_unchanged(kind, raised, message):
    t = pytest.importorskip("_vornak_test")
    expected = getattr(vornak, raised, ValueError)
    with pytest.raises(ValueError) as info:
        t.raise_core_error(kind, "a" if kind == "param_ref" else message)
    assert type(info.value) is expected
    assert info.value.args == (message,)


# ------------------------------------------------------------------ the forecasting surface


def forecasting_names():
    """Everything the forecasting registrations added: the names before __version__."""
    return _vornak.__all__[: _vornak.__all__.index("__version__")]


def test_bayesian_ar_is_the_autoregression_class_under_a_second_name():
    assert vornak.BayesianAR is vornak.BayesianAutoRegression
    assert vornak.BayesianAR.__name__ == "BayesianAutoRegression"
    names = _vornak.__all__
    assert names.count("BayesianAR") == 1
    assert names.index("BayesianAR") == names.index("BayesianAutoRegression") + 1


@pytest.mark.parametrize("name", [n for n in _vornak.__all__ if n != "__version__"])
def test_every_class_and_function_is_named_within_the_package(name):
    obj = getattr(vornak, name)
    assert obj.__module__ == "vornak"
    if name != "BayesianAR":
        assert obj.__name__ == name and obj.__qualname__ == name


def signature_targets(cls):
    """The constructor (when the class has one) and every method, static ones included.
    A class without one refuses construction through a slot wrapper of its own."""
    if not isinstance(vars(cls).get("__init__", object.__init__), types.WrapperDescriptorType):
        yield "constructor", cls
    for member, attr in vars(cls).items():
        if isinstance(attr, staticmethod):
            yield member, getattr(cls, member)
        elif callable(attr) and not isinstance(attr, type) and not member.startswith("__"):
            yield member, getattr(cls, member)


@pytest.mark.parametrize("name", forecasting_names())
def test_every_forecasting_callable_has_a_signature(name):
    obj = getattr(vornak, name)
    if not isinstance(obj, type):
        assert isinstance(inspect.signature(obj), inspect.Signature)
        return
    targets = list(signature_targets(obj))
    for member, target in targets:
        signature = inspect.signature(target)
        if member != "constructor" and not isinstance(vars(obj)[member], staticmethod):
            # Methods bind to the object: the first parameter is positional-only self.
            first = next(iter(signature.parameters.values()))
            assert (first.name, first.kind) == ("self", inspect.Parameter.POSITIONAL_ONLY), (member, signature)
