"""Cost of handing forecasts to NumPy, as ratios to NumPy's own work on the same sizes
measured in the same run (best of several repeats each)."""

import sys
import timeit

import numpy as np

import _vornak_test as t


def best(fn, number=5, repeat=7):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def main():
    rng = np.random.default_rng(0)
    paths = rng.standard_normal((4, 1000, 1000))
    family = t.path_family(paths)

    cases = [
        ("path_array (4, 1000, 1000)", lambda: t.held_path_array(family), lambda: np.copy(paths), 1.5),
    ]
    for name, ours, reference, goal in cases:
        ratio = best(ours) / best(reference)
        print(f"{name:40s} ours / numpy = {ratio:5.2f} (goal: at most {goal})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
