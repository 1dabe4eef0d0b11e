"""Fixtures shared by the Python tests."""

import sys
import threading
import time
import types

import numpy as np
import pytest


@pytest.fixture
def longest_stall():
    """Runs a call while another Python thread ticks every millisecond; returns the
    call's result, the longest gap between ticks during the call and the call's
    duration. A call that held the interpreter lock throughout stalls the ticker
    for all of its duration."""

    def run(call):
        stamps, done = [], threading.Event()

        def tick():
            while not done.is_set():
                stamps.append(time.perf_counter())
                time.sleep(0.001)

        ticker = threading.Thread(target=tick)
        ticker.start()
        time.sleep(0.01)
        start = time.perf_counter()
        result = call()
        end = time.perf_counter()
        done.set()
        ticker.join()
        gaps = np.diff([start] + [s for s in stamps if start <= s <= end] + [end])
        return result, gaps.max(), end - start

    return run


# ArviZ, in each generation the export supports. Generation 0 is the installed ArviZ 0.x
# (InferenceData). Generation 1 (ArviZ 1.x, whose from_dict builds an xarray DataTree)
# needs Python >= 3.12; on older Pythons its from_dict is the one of arviz_base, which
# the fixture presents as module `arviz` with a 1.x version. Where ArviZ 1.x itself is
# installed, the installed module is generation 1 and is used directly.


def _installed():
    try:
        import arviz
    except ImportError:
        return None
    return arviz


def _arviz_base_as_1x():
    try:
        import arviz_base
    except ImportError:
        return None
    module = types.ModuleType("arviz")
    module.__version__ = "1.3.0"
    module.__getattr__ = lambda name: getattr(arviz_base, name)
    return module


def _generations():
    installed = _installed()
    installed_generation = int(installed.__version__.split(".")[0]) if installed else None
    out = []
    if installed_generation == 0:
        out.append(pytest.param(0, id="arviz-0.x"))
    if installed_generation is not None and installed_generation >= 1:
        out.append(pytest.param(1, id="arviz-1.x"))
    elif _arviz_base_as_1x() is not None:
        out.append(pytest.param(1, id="arviz_base-as-1.x"))
    return out or [pytest.param(0, marks=pytest.mark.skip(reason="ArviZ is not installed"))]


@pytest.fixture(params=_generations())
def az(request, monkeypatch):
    installed = _installed()
    if request.param == 0 or int(installed.__version__.split(".")[0]) >= 1:
        return installed
    module = _arviz_base_as_1x()
    monkeypatch.setitem(sys.modules, "arviz", module)
    return module
