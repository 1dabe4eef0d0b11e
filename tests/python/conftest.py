"""Fixtures shared by the Python tests."""

import threading
import time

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
