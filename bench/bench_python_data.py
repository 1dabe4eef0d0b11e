"""Cost of converting Python data into float64 values, as ratios to NumPy's own copies
measured in the same run (best of several repeats each)."""

import sys
import timeit

import numpy as np

import _vornak_test as t


def best(fn, number=20, repeat=7):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def main():
    rng = np.random.default_rng(0)
    c_order = rng.standard_normal((1000, 1000))
    f_order = np.asfortranarray(c_order)
    ints = rng.integers(-(2**40), 2**40, size=(1000, 1000), dtype=np.int64)
    floats = list(rng.standard_normal(100_000))

    def numpy_copy(a):
        return lambda: np.array(a, dtype="float64", order="C", copy=True)

    cases = [
        ("10^6 float64, C order", lambda: t.real_numbers(c_order, "x"), numpy_copy(c_order)),
        ("10^6 float64, Fortran order", lambda: t.real_numbers(f_order, "x"), numpy_copy(f_order)),
        ("10^6 int64", lambda: t.real_numbers(ints, "x"), numpy_copy(ints)),
        ("10^5-float list", lambda: t.real_numbers(floats, "x"), lambda: np.asarray(floats)),
    ]
    worst = 0.0
    for name, ours, reference in cases:
        ratio = best(ours) / best(reference)
        worst = max(worst, ratio)
        print(f"{name:32s} real_numbers / numpy = {ratio:5.2f}")
    print(f"worst ratio {worst:.2f} (goal: within 2)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
