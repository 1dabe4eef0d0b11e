"""CompiledModel.sample_batch over many small datasets with a large shared design
matrix: the share of the call spent converting and binding with the interpreter lock
held, and the speed-up of eight workers over one, as ratios measured in one run."""

import os
import time

import numpy as np

import vornak

DATASETS = 2000
ROWS = 400  # observations per dataset; the shared design matrix is ROWS x 2
SETTINGS = {"chains": 1, "draws": 200, "warmup": 200, "show_progress": False}


def problem():
    rng = np.random.default_rng(7)
    design = rng.standard_normal((ROWS, 2))
    b = vornak.ModelBuilder(data={"X": design, "y": np.zeros(ROWS)})
    alpha = b.normal_prior("alpha", 0.0, 2.0)
    beta = b.vector_normal_prior("beta", 2, 0.0, 2.0)  # alpha, beta[0], beta[1]: three parameters
    b.normal_likelihood("y_obs", alpha + beta @ "X", 1.0, "y")
    model = b.compile()
    coefficients = rng.normal(0.0, 1.0, (DATASETS, 3))
    datasets = [{"y": c[0] + design @ c[1:] + rng.standard_normal(ROWS)} for c in coefficients]
    return model, {"X": design}, datasets


def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def main():
    model, shared, datasets = problem()
    cores = len(os.sched_getaffinity(0))
    run = lambda threads, **kw: model.sample_batch(datasets, shared=shared, threads=threads, **{**SETTINGS, **kw})
    run(8, draws=1, warmup=1)  # warm the pools and NumPy
    # A 1 + 1 iteration batch is the preparation plus a negligible amount of sampling,
    # so it bounds the work done with the lock held.
    preparation = min(timed(lambda: run(8, draws=1, warmup=1)) for _ in range(3))
    eight = timed(lambda: run(8))
    one = timed(lambda: run(1))
    print(f"sample_batch, {DATASETS} datasets x {ROWS} rows, shared {ROWS}x2 matrix, 1 chain, 200 + 200:")
    print(f"  preparation with the lock held: {100 * preparation / eight:.2f}% of the threads=8 call "
          f"({preparation * 1e3:.0f} ms of {eight * 1e3:.0f} ms; goal < 5%)")
    print(f"  threads=8 against threads=1: {one / eight:.2f}x ({one:.2f} s / {eight:.2f} s; goal >= 5x "
          f"with at least 8 cores; {cores} cores available)")


if __name__ == "__main__":
    main()
