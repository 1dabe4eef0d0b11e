"""Cost of CompiledModel.log_density on a logistic regression (N = 100,000, K = 10)
given a BoundModel against the same data given as a dict of NumPy arrays, measured
in one run (best of several repeats each). A BoundModel skips conversion and the
binding checks, and keeps the evaluator its first call sets up, so a call costs about
one forward and backward pass: compare its time with the evaluator's own gradient of
the same size (bench_evaluator, LogisticRegression/N100000_K10/dense_matvec; goal:
within 1.5 times of it)."""

import sys
import timeit

import numpy as np

import vornak

N, K = 100_000, 10


def best(fn, number=10, repeat=7):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def main():
    rng = np.random.default_rng(0)
    X = rng.standard_normal((N, K))
    beta = rng.standard_normal(K) * 0.3
    y = (rng.random(N) < 1.0 / (1.0 + np.exp(-(X @ beta)))).astype(np.float64)

    b = vornak.ModelBuilder()
    w = b.vector_normal_prior("w", K, mu=0.0, sigma=1.0)
    b.bernoulli_logit_likelihood("y", w @ "X", "y")
    model = b.compile()
    data = {"X": X, "y": y}
    bound = model.bind(data)
    position = list(beta)

    assert model.log_density(bound, position)[0] == model.log_density(data, position)[0]
    with_bound = best(lambda: model.log_density(bound, position))
    with_dict = best(lambda: model.log_density(data, position))
    print(f"log_density, BoundModel   {with_bound * 1e3:8.3f} ms")
    print(f"log_density, dict         {with_dict * 1e3:8.3f} ms")
    print(f"dict / BoundModel = {with_dict / with_bound:5.2f} (goal: at least 3)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
