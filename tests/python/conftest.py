"""Fixtures shared by the Python tests."""

import concurrent.futures
import subprocess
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


class InterruptedRuns(dict):
    """Each case's finished child process by case; `again(case)` runs the case's child once
    more, alone, and keeps that run as the case's."""

    def __init__(self, script, cases):
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            super().__init__(zip(cases, pool.map(self._run_child(script), cases)))
        self._script = script

    @staticmethod
    def _run_child(script):
        return lambda case: subprocess.run([sys.executable, "-c", script, case], capture_output=True, text=True,
                                           timeout=300)

    def again(self, case):
        self[case] = self._run_child(self._script)(case)
        return self[case]


@pytest.fixture(scope="session")
def interrupted_runs():
    """Runs a script in a child process per case (the case its argument), a few at a
    time, and returns an InterruptedRuns of them. The script of a test of Ctrl-C prints
    "interrupted after {seconds}" first: the time from its SIGINT to the KeyboardInterrupt."""
    return InterruptedRuns


# Source of `digest(value)`, for child processes and the tests comparing with them: a
# short hash of the bits of nested dicts, lists, texts and arrays.
DIGEST = r"""
import hashlib
import numpy as np

def digest(value):
    h = hashlib.sha256()
    def feed(v):
        if isinstance(v, dict):
            for k in sorted(v):
                h.update(k.encode())
                feed(v[k])
        elif isinstance(v, str):
            h.update(v.encode())
        elif isinstance(v, (list, tuple)):
            for x in v:
                feed(x)
        else:
            h.update(np.ascontiguousarray(np.asarray(v, dtype=np.float64)).tobytes())
    feed(value)
    return h.hexdigest()[:16]
"""

# A stop is read between draws, steps and sweeps: on a quiet machine KeyboardInterrupt
# comes 0.01 to 0.2 s after the signal, on a loaded one (load 28 to 37 on 8 cores) up to
# 1.34 s, the child's threads waiting for a core. A case whose run misses the second runs
# again alone, up to STOP_RUNS runs in all, and passes when one meets it: load comes and
# goes, while a stop that is never read misses the second on every run, since each
# interrupted call runs on past its signal for 1.65 s (ar_fit on 8 cores at load 12; the
# forecast, to_json and from_json 2.4 to 3.8 s) to minutes. A run past STOP_HARD_BOUND
# fails at once: no load seen has stretched a stop that is read half so far. A bound
# scaled by the time some reference work of the child's takes would need that work's time
# on a quiet machine, which a test cannot know, and would measure the load at another
# moment than the stop's.
STOP_RUNS = 4
STOP_HARD_BOUND = 3.0


def assert_interrupted_within_a_second(runs, case):
    """Some run of the case's child (see STOP_RUNS) exited normally with a first line that
    says KeyboardInterrupt came within a second; returns that run's other lines and leaves
    it as the case's in `runs`."""
    seconds = []
    for attempt in range(STOP_RUNS):
        process = runs.again(case) if attempt else runs[case]
        assert process.returncode == 0, process.stderr[-3000:]
        first, *rest = process.stdout.splitlines()
        word, _, took = first.rpartition(" ")
        assert word == "interrupted after", first
        seconds.append(float(took))
        assert seconds[-1] < STOP_HARD_BOUND, f"{case}: interrupted after {seconds} s"
        if seconds[-1] < 1.0:
            return rest
    pytest.fail(f"{case}: no run interrupted within a second: {seconds} s")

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
