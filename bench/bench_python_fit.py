"""Cost of FitResult's draw arrays and of the Python layer around a sampling call, as
ratios measured in one run (best of several repeats each)."""

import time
import timeit

import numpy as np

import vornak


def best(fn, number=5, repeat=7):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def draw_arrays():
    b = vornak.ModelBuilder()
    b.vector_normal_prior("z", 200, 0.0, 1.0)
    fit = vornak.sample(b.build(), chains=4, draws=1000, warmup=100, show_progress=False)
    reference = np.random.default_rng(0).standard_normal((4, 1000, 200))
    numpy_time = best(lambda: np.ascontiguousarray(reference.transpose(2, 0, 1)))
    for name, call in [("get_samples_2d", fit.get_samples_2d), ("get_samples", fit.get_samples)]:
        ratio = best(call) / numpy_time
        print(f"{name:16s} 4 x 1000 draws x 200 parameters: {ratio:5.2f} x numpy transpose copy (goal <= 2)")


def call_overhead():
    rng = np.random.default_rng(1)
    n, k = 2000, 10
    x = rng.standard_normal((n, k))
    y = (rng.random(n) < 1.0 / (1.0 + np.exp(-(x @ rng.normal(0.0, 0.5, k))))).astype(float)
    b = vornak.ModelBuilder(data={"X": x, "y": y})
    alpha = b.normal_prior("alpha", 0.0, 2.5)
    beta = b.vector_normal_prior("beta", k, 0.0, 2.5)
    b.bernoulli_logit_likelihood("y_obs", alpha + beta @ "X", "y")
    spec = b.build()
    if hasattr(b, "compile"):
        model = b.compile()
        run, label = (lambda **kw: model.sample({}, show_progress=False, **kw)), "CompiledModel.sample"
    else:
        run, label = (lambda **kw: vornak.sample(spec, show_progress=False, **kw)), "vornak.sample"
    run(draws=1, warmup=1)
    # A 1 + 1 iteration run is almost all the work outside the chains; it bounds it.
    outside = best(lambda: run(draws=1, warmup=1), number=20)
    start = time.perf_counter()
    run()
    full = time.perf_counter() - start
    print(f"{label}: {100 * outside / full:.2f}% of a default 1,000 + 500 run is outside the chains "
          f"({outside * 1e3:.2f} ms of {full * 1e3:.0f} ms; goal <= 3%)")


if __name__ == "__main__":
    draw_arrays()
    call_overhead()
