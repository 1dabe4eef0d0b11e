"""The deepest model the builder accepts (expressions nested 1,000 levels) saves and
reads back, as a compiled model and as a fit, also on a small machine stack; a
document nested past the reader's bound is refused with the reader's own message."""

import re
import resource
import subprocess
import sys

import numpy as np
import pytest

import vornak

DEEP = r"""
import numpy as np
import vornak

def deep_model(levels=1000):
    b = vornak.ModelBuilder(data={"y": np.array([0.1, 0.2, 0.3])})
    e = b.normal_prior("a", 0.0, 1.0)
    for _ in range(levels - 1):
        e = e + 0.001
    b.normal_likelihood("y", e, 1.0, "y")
    return b.compile()

def round_trips():
    cm = deep_model()
    fit = cm.sample({"y": np.array([0.1, 0.2, 0.3])}, chains=1, draws=20, warmup=20, show_progress=False)
    out = []
    for cls, obj in ((vornak.CompiledModel, cm), (vornak.FitResult, fit)):
        text = obj.to_json()
        out.append(cls.from_json(text).to_json() == text)
    return out
"""

exec(DEEP)


def test_deepest_model_saves_and_reads_back():
    assert round_trips() == [True, True]


def test_reading_back_needs_no_deep_machine_stack():
    # 1 MiB of stack for the main thread, an eighth of the usual: the whole road from
    # building to reading back fits, the reader itself keeping its nesting on the heap.
    limit = 1024 * 1024
    child = subprocess.run(
        [sys.executable, "-c", DEEP + "print(round_trips())"],
        capture_output=True, text=True, timeout=120,
        preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_STACK, (limit, limit)),
    )
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout == "[True, True]\n"


@pytest.mark.parametrize("cls", [vornak.CompiledModel, vornak.FitResult])
def test_documents_past_the_bound_are_refused(cls):
    cm = deep_model()
    obj = cm if cls is vornak.CompiledModel else cm.sample(
        {"y": np.array([0.1, 0.2, 0.3])}, chains=1, draws=5, warmup=5, show_progress=False)
    text = obj.to_json()
    # The leaf parameter becomes a sum of sums 100 levels deep: past 2048 levels.
    leaf = '{"Param":"a"}'
    assert text.count(leaf) == 1
    deeper = text.replace(leaf, '{"Sum":' * 100 + leaf + "}" * 100)
    with pytest.raises(ValueError, match=r"recursion limit exceeded at line 1 column \d+$"):
        cls.from_json(deeper)
