"""Resident size over many calls that each run on a dedicated pool: 2,000 small
BayesianLocalLevel.fit_batch(threads=4) calls and 1,000 CompiledModel.sample(threads=2)
calls, then the loops of a long-lived process that cycles through more pool sizes than
it runs at once: 4,000 fit_batch and 4,000 sample calls with threads = 1 + i % 9, and
again with 1 + i % 16. The process must not grow with the number of calls, whatever the
sizes. Reports the growth over each loop and the growth per call over its second half,
after the first calls have warmed the allocator and built the pools. Goal: flat, well
under 1 KB per call over the second half.

Workers are scarcest with few processors, and a pool the library's workers no longer
visit is where memory could be left behind; so the loops run on every processor this
process may use, and again in a child process restricted to two.
    PYTHONPATH=build/python python3 bench/bench_python_pool_memory.py
"""

import os
import subprocess
import sys

import numpy as np

BATCH_CALLS = 2000
SAMPLE_CALLS = 1000
CYCLING_CALLS = 4000
FEW_PROCESSORS = 2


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
        call(i)
        if i == calls // 2:
            middle = resident_kib()
    end = resident_kib()
    return end - start, (end - middle) * 1024 / (calls - calls // 2 - 1)


def main(argv):
    if argv[1:2] == ["--processors"]:
        # Before the library starts: it sizes its default pool from the processors it may use.
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[: int(argv[2])])
    import vornak

    rng = np.random.default_rng(5)
    series = [10.0 + np.cumsum(rng.normal(0.0, 0.3, 30)) for _ in range(4)]
    ids = ["a", "b", "c", "d"]
    model = vornak.BayesianLocalLevel(vornak.InverseGammaPrior(2.0, 1.0), vornak.InverseGammaPrior(2.0, 1.0))
    batch = lambda i: model.fit_batch(series, ids, chains=1, draws=5, warmup=5, threads=4)

    x = rng.normal(size=10)
    b = vornak.ModelBuilder(data={"x": x})
    mu = b.normal_prior("mu", 0.0, 1.0)
    b.normal_likelihood("x", mu, 1.0, "x")
    compiled = b.compile()
    sample = lambda i: compiled.sample({"x": x}, chains=2, draws=5, warmup=5, threads=2, show_progress=False)

    small = vornak.BayesianLocalLevel(vornak.InverseGammaPrior(2, 0.5), vornak.InverseGammaPrior(2, 0.5))
    y = list(5 + np.cumsum(np.random.default_rng(1).normal(0, 0.3, 30)))

    def cycling_batch(sizes):
        return lambda i: small.fit_batch([y], ["a"], chains=2, draws=20, warmup=10, threads=1 + i % sizes)

    def cycling_sample(sizes):
        return lambda i: compiled.sample({"x": x}, chains=2, draws=5, warmup=5, threads=1 + i % sizes,
                                         show_progress=False)

    loops = [("fit_batch(threads=4)", BATCH_CALLS, batch), ("sample(threads=2)", SAMPLE_CALLS, sample)]
    for sizes in (9, 16):
        loops += [(f"fit_batch(1 + i % {sizes})", CYCLING_CALLS, cycling_batch(sizes)),
                  (f"sample(1 + i % {sizes})", CYCLING_CALLS, cycling_sample(sizes))]

    processors = len(os.sched_getaffinity(0))
    print(f"{processors} processors; resident size at start: {resident_kib()} KiB")
    for name, calls, call in loops:
        total, per_call = growth(calls, call)
        print(f"  {name:21s} x {calls}: {total:6d} KiB in all, {per_call:7.1f} bytes per call over the last "
              f"{calls // 2} calls", flush=True)
    if argv[1:2] != ["--processors"] and processors > FEW_PROCESSORS:
        return subprocess.run([sys.executable, argv[0], "--processors", str(FEW_PROCESSORS)]).returncode
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
