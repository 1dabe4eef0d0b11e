"""No object of the module is usable before its native value exists. For every class
the module exports (found at run time, so classes added later are covered too):
Cls.__new__(Cls), then each method and property of the object it made, each in a
process of its own so that a crash fails only its row."""

import concurrent.futures
import inspect
import os
import subprocess
import sys

import pytest

import vornak

CHILD = r"""
import inspect, sys, vornak
name, member, use = sys.argv[1], sys.argv[2], sys.argv[3]
cls = getattr(vornak, name)
try:
    obj = cls.__new__(cls)
except TypeError as e:
    print("refused:", e)
    sys.exit(0)
if member == "-":
    del obj
    print("made")
    sys.exit(0)
try:
    if use == "get":
        getattr(obj, member)
    elif use == "set":
        setattr(obj, member, None)
    else:
        getattr(obj, member)()
except TypeError as e:
    print("TypeError:", e)
except BaseException as e:
    print("other:", type(e).__name__, e)
else:
    print("returned")
del obj
"""


def exported_classes():
    # An alias (BayesianAR) is the class of another exported name, covered under that one.
    return [name for name in vornak.__all__
            if isinstance(getattr(vornak, name), type) and getattr(vornak, name).__name__ == name]


def members(cls):
    """(name, use) of every method and property the module defines on the class;
    __init__ is the constructor, and static methods take no object."""
    out = []
    for name in sorted(dir(cls)):
        owner = next((k for k in cls.__mro__ if name in vars(k)), None)
        if owner is None or owner.__module__ != "vornak" or name in ("__init__", "__new__"):
            continue
        attr = inspect.getattr_static(cls, name)
        if isinstance(attr, property):
            out.append((name, "get"))
            if attr.fset is not None:
                out.append((name, "set"))
        elif isinstance(attr, (staticmethod, classmethod)):
            continue
        elif callable(attr):
            out.append((name, "call"))
    return out


CLASS_ROWS = exported_classes()
MEMBER_ROWS = [(c, m, use) for c in CLASS_ROWS for m, use in members(getattr(vornak, c))]


def run_child(row):
    cls, member, use = row
    return subprocess.run(
        [sys.executable, "-c", CHILD, cls, member, use], capture_output=True, text=True, timeout=120
    )


@pytest.fixture(scope="module")
def outcomes():
    """Every row's finished process, run a few at a time. Members are only called on
    classes whose __new__ made an object; for the others the class row tells."""
    workers = max(2, min(8, os.cpu_count() or 2))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        class_rows = [(c, "-", "-") for c in CLASS_ROWS]
        out = dict(zip(class_rows, pool.map(run_child, class_rows)))
        made = {c for (c, _, _), p in out.items() if p.returncode == 0 and p.stdout.startswith("made")}
        member_rows = [r for r in MEMBER_ROWS if r[0] in made]
        out.update(zip(member_rows, pool.map(run_child, member_rows)))
    return out


def test_every_exported_class_is_covered():
    # The module's classes, exceptions included; a class missing here would go untested.
    for name in ("ModelBuilder", "ModelSpec", "Expr", "FitResult", "BatchResult", "CompiledModel", "BoundModel",
                 "BatchFit", "ParameterError"):
        assert name in CLASS_ROWS
    assert ("ModelBuilder", "build", "call") in MEMBER_ROWS
    assert ("CompiledModel", "param_names", "get") in MEMBER_ROWS


@pytest.mark.parametrize("cls", CLASS_ROWS)
def test_new_refuses_or_makes_an_object(outcomes, cls):
    p = outcomes[(cls, "-", "-")]
    assert p.returncode == 0, p.stderr
    if p.stdout.startswith("refused:"):
        assert p.stdout == f"refused: No constructor defined for {cls}\n"
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls}$"):
            getattr(vornak, cls)()
    else:
        assert p.stdout == "made\n"


@pytest.mark.parametrize("cls,member,use", MEMBER_ROWS, ids=[f"{c}.{m}-{u}" for c, m, u in MEMBER_ROWS])
def test_unbuilt_object_refuses_every_member(outcomes, cls, member, use):
    made = outcomes[(cls, "-", "-")]
    if (cls, member, use) not in outcomes:
        # No object to call it on: Cls.__new__(Cls) refused.
        assert made.stdout.startswith("refused:"), made.stdout
        return
    p = outcomes[(cls, member, use)]
    assert p.returncode == 0, f"process ended with {p.returncode}: {p.stderr[-2000:]}"
    assert p.stdout == f"TypeError: {cls} object is not initialised: create it by calling {cls}()\n"


def test_subclass_objects_follow_the_rule():
    # A Python subclass of a class with a constructor: built by calling it, refused unbuilt.
    sub = type("Sub", (vornak.ModelBuilder,), {})
    sub().build()
    with pytest.raises(TypeError, match=r"^Sub object is not initialised: create it by calling Sub\(\)$"):
        sub.__new__(sub).build()
    # Of a class without one: refused whichever __new__ is reached.
    with pytest.raises(TypeError, match="^No constructor defined for FitResult$"):
        vornak.FitResult.__new__(vornak.ModelBuilder)
    with pytest.raises(TypeError, match="is not safe"):
        object.__new__(vornak.FitResult)
