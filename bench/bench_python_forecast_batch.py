"""BayesianLocalLevel.fit_batch over many series: the speed-up of a pool of
min(8, cores) workers over one, measured in one run, with cells per second, and a
check that both pools give the same draws."""

import os
import time

import numpy as np

import vornak

CELLS = 512
LENGTH = 120  # observations per series
SETTINGS = {"chains": 4, "draws": 500}


def problem():
    rng = np.random.default_rng(11)
    level = np.cumsum(rng.normal(0.0, 0.3, (CELLS, LENGTH)), axis=1)
    series = list(10.0 + level + rng.normal(0.0, 0.5, (CELLS, LENGTH)))
    ids = [f"series-{j}" for j in range(CELLS)]
    model = vornak.BayesianLocalLevel(vornak.InverseGammaPrior(2.0, 1.0), vornak.InverseGammaPrior(2.0, 1.0))
    return model, series, ids


def timed(call):
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def main():
    model, series, ids = problem()
    cores = len(os.sched_getaffinity(0))
    threads = min(8, cores)
    run = lambda workers: model.fit_batch(series, ids, threads=workers, **SETTINGS)
    model.fit_batch(series[:threads], ids[:threads], threads=threads, chains=4, draws=10)  # warm the pools and NumPy
    many, many_fit = timed(lambda: run(threads))
    one, one_fit = timed(lambda: run(1))
    same = all(
        np.array_equal(a.get_samples_2d()[key], b.get_samples_2d()[key])
        for a, b in zip(many_fit.results, one_fit.results)
        for key in ("process_variance", "observation_variance", "terminal_level"))
    load = os.getloadavg()[0]
    print(f"fit_batch, {CELLS} local-level cells x {LENGTH} observations, 4 chains x (500 + 500):")
    print(f"  threads={threads} against threads=1: {one / many:.2f}x ({one:.2f} s / {many:.2f} s; goal >= "
          f"{0.75 * threads:.2f}x = 0.75 x threads; {cores} cores available, load average {load:.1f})")
    print(f"  cells per second: {CELLS / many:.0f} with threads={threads}, {CELLS / one:.0f} with threads=1")
    print(f"  identical draws on both pools: {same}")
    if not same:
        raise SystemExit("the draws depend on the pool")


if __name__ == "__main__":
    main()
