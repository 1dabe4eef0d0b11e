"""Resident size over many calls that each run on a dedicated pool: 2,000 small
BayesianLocalLevel.fit_batch(threads=4) calls and 1,000 CompiledModel.sample(threads=2)
calls. Every call asks for a pool of its own size; the process must not grow with the
number of calls. Reports the growth over each loop and the growth per call over its
second half, after the first calls have warmed the allocator. Goal: flat, well under
1 KB per call over the second half.
    PYTHONPATH=build/python python3 bench/bench_python_pool_memory.py
"""

import sys

import numpy as np

import vornak

BATCH_CALLS = 2000
SAMPLE_CALLS = 1000


def resident_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS in /proc/self/status")


def growth(calls, call):
    """KiB over the loop, and bytes per call between its middle and its end."""
    start = resident_kib()
    middle = None
    for i in range(calls):
        call()
        if i == calls // 2:
            middle = resident_kib()
    end = resident_kib()
    return end - start, (end - middle) * 1024 / (calls - calls // 2 - 1)


def main():
    rng = np.random.default_rng(5)
    series = [10.0 + np.cumsum(rng.normal(0.0, 0.3, 30)) for _ in range(4)]
    ids = ["a", "b", "c", "d"]
    model = vornak.BayesianLocalLevel(vornak.InverseGammaPrior(2.0, 1.0), vornak.InverseGammaPrior(2.0, 1.0))
    batch = lambda: model.fit_batch(series, ids, chains=1, draws=5, warmup=5, threads=4)

    x = rng.normal(size=10)
    b = vornak.ModelBuilder(data={"x": x})
    mu = b.normal_prior("mu", 0.0, 1.0)
    b.normal_likelihood("x", mu, 1.0, "x")
    compiled = b.compile()
    sample = lambda: compiled.sample({"x": x}, chains=2, draws=5, warmup=5, threads=2, show_progress=False)

    print(f"resident size at start: {resident_kib()} KiB")
    for name, calls, call in [("fit_batch(threads=4)", BATCH_CALLS, batch), ("sample(threads=2)", SAMPLE_CALLS, sample)]:
        total, per_call = growth(calls, call)
        print(f"  {name:21s} x {calls}: {total:6d} KiB in all, {per_call:7.1f} bytes per call over the last "
              f"{calls // 2} calls")
    return 0


if __name__ == "__main__":
    sys.exit(main())
