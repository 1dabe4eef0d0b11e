#!/usr/bin/env python3
"""The cost table of the guide's "Linear Gaussian state space" section, measured.

    make build
    python3 bench/state_space_costs.py            # every row, a few minutes on 4 cores
    python3 bench/state_space_costs.py --lengths 6400 --rows dm,rt,back --counts

Each call (filter or smooth) is counted in instructions under
`valgrind --tool=callgrind`, on one thread, by build/state_space_costs (see
bench/state_space_costs.cpp): counts repeat from run to run, where times do not. Only the
engine's call is counted, not the Python bindings' conversions. Every system is written out
here, so that the table states its models exactly: h = 1, P0 = I, m0 = 0, and
y = numpy.random.default_rng(SEED).standard_normal(N).

The first table sets each model beside the same model with its noise-free roots set to 0
(the mode gone after one step) and beside the model without the mode's coordinates. The
second gives what a pass that goes back costs: the last value of y replaced by an outlier,
against the same series without it. Where the outlier would move a carried block, the
carried run stops at that value and the call runs again from the start without carrying:
the last column adds the carried run and the plain pass (carrying off) with the outlier, as
a bound. "back" says whether the pass went back (from an uncounted second pass); --counts
adds each call's instructions per value and where a block left the factor to be carried.
"""
from __future__ import annotations

import argparse
import concurrent.futures
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
from dataclasses import dataclass

import numpy as np
import scipy.linalg

SEED = 1
LEVEL_VARIANCE = 0.1
NOISY_VARIANCE = 0.2
ANGLE = 0.7


def blockdiag(*blocks):
    return scipy.linalg.block_diag(*[np.atleast_2d(np.asarray(b, float)) for b in blocks])


def rotation(modulus, angle):
    c, s = modulus * math.cos(angle), modulus * math.sin(angle)
    return np.array([[c, -s], [s, c]])


@dataclass
class System:
    T: np.ndarray
    z: np.ndarray
    Q: np.ndarray  # diagonal, as a vector

    @property
    def n(self):
        return self.T.shape[0]


def system(T, z, q):
    return System(np.asarray(T, float), np.asarray(z, float), np.asarray(q, float))


LEVEL = system([[1.0]], [1.0], [LEVEL_VARIANCE])


def twenty(quiet_scale):
    """A level, quiet roots 0.5, 0.6, 0.7, 0.8, 0.55, 0.75 and rotations of moduli 0.3, 0.5,
    0.65 (angles 0.4, 0.9, 1.3), all times quiet_scale, then noisy roots 0.3 to 0.9."""
    roots = [0.5, 0.6, 0.7, 0.8, 0.55, 0.75]
    rotations = [rotation(m * quiet_scale, a) for m, a in ((0.3, 0.4), (0.5, 0.9), (0.65, 1.3))]
    noisy = [0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9]
    T = blockdiag(1.0, *[r * quiet_scale for r in roots], *rotations, *noisy)
    q = [LEVEL_VARIANCE] + [0.0] * 12 + [NOISY_VARIANCE] * 7
    return system(T, np.ones(20), q)


def eight_noisy():
    noisy = [0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9]
    return system(blockdiag(1.0, *noisy), np.ones(8), [LEVEL_VARIANCE] + [NOISY_VARIANCE] * 7)


def reset(root):
    return system([[1, 0, 0], [0, root, 1], [0, 0, 0]], [1, 1, 0], [LEVEL_VARIANCE, 0, 0])


def six(root):
    return system(np.diag([1, root, 0.9, 0.8, 0.7, 0.6]), np.ones(6),
                  [LEVEL_VARIANCE, 0] + [NOISY_VARIANCE] * 4)


SIGHT = 2.0**-300

# Each row: a key, its description, the lengths it is measured at, and its model, the model
# with its noise-free roots set to 0 (None where the table leaves that column empty) and the
# model without the mode's coordinates.
ROWS = [
    ("dm", "a level beside a root of 0.5: T = diag(1, 0.5), Q = diag(0.1, 0), z = (1, 1)",
     (6400, 100000),
     system(np.diag([1, 0.5]), [1, 1], [LEVEL_VARIANCE, 0]),
     system(np.diag([1, 0.0]), [1, 1], [LEVEL_VARIANCE, 0]), LEVEL),
    ("rt", "a level beside a rotation of modulus 0.2 and angle 0.7: T = diag(1, 0.2·[[cos 0.7, −sin 0.7], "
     "[sin 0.7, cos 0.7]]), Q = diag(0.1, 0, 0), z = (1, 1, 0)",
     (6400, 100000),
     system(blockdiag(1.0, rotation(0.2, ANGLE)), [1, 1, 0], [LEVEL_VARIANCE, 0, 0]),
     system(blockdiag(1.0, rotation(0.0, ANGLE)), [1, 1, 0], [LEVEL_VARIANCE, 0, 0]), LEVEL),
    ("unseen", "a level beside a root of 0.5 that no observation sees: T = diag(1, 0.5), Q = diag(0.1, 0), "
     "z = (1, 0)",
     (6400, 100000),
     system(np.diag([1, 0.5]), [1, 0], [LEVEL_VARIANCE, 0]),
     system(np.diag([1, 0.0]), [1, 0], [LEVEL_VARIANCE, 0]), LEVEL),
    ("reset", "a level beside a root of 0.5 fed by a coordinate the transition resets, the reset one unseen: "
     "T = [[1, 0, 0], [0, 0.5, 1], [0, 0, 0]], Q = diag(0.1, 0, 0), z = (1, 1, 0)",
     (6400, 100000), reset(0.5), reset(0.0), LEVEL),
    ("six", "six coordinates: T = diag(1, 0.5, 0.9, 0.8, 0.7, 0.6), Q = diag(0.1, 0, 0.2, 0.2, 0.2, 0.2), "
     "z = (1, …, 1); without the mode: the five others",
     (6400, 100000), six(0.5), six(0.0),
     system(np.diag([1, 0.9, 0.8, 0.7, 0.6]), np.ones(5), [LEVEL_VARIANCE] + [NOISY_VARIANCE] * 4)),
    ("twenty", "twenty coordinates: T = diag(1, 0.5, 0.6, 0.7, 0.8, 0.55, 0.75, R(0.3, 0.4), R(0.5, 0.9), "
     "R(0.65, 1.3), 0.3, 0.4, …, 0.9) with R(m, a) = m·[[cos a, −sin a], [sin a, cos a]], "
     "Q = diag(0.1, 0 (twelve times), 0.2 (seven times)), z = (1, …, 1); without the mode: "
     "the level and the seven noisy roots (at 6,400 values only: the filter of 100,000 would hold more than the "
     "25 million values the safety limit allows)",
     (6400,), twenty(1.0), twenty(0.0), eight_noisy()),
    ("grow", "a level beside a root of 1.02 seen at 2⁻³⁰⁰ (never carried): T = diag(1, 1.02), "
     "Q = diag(0.1, 0), z = (1, 2⁻³⁰⁰)",
     (6400, 100000),
     system(np.diag([1, 1.02]), [1, SIGHT], [LEVEL_VARIANCE, 0]), None, LEVEL),
    ("unit", "a level beside a unit root seen at 2⁻³⁰⁰ (never carried): T = I₂, Q = diag(0.1, 0), "
     "z = (1, 2⁻³⁰⁰)",
     (6400, 100000),
     system(np.eye(2), [1, SIGHT], [LEVEL_VARIANCE, 0]), None, LEVEL),
]

# The pass that goes back: outliers of 2^k (y's own σ is 1) at the last value.
BACK_ROWS = ("dm", "rt")
OUTLIER_POWERS = (30, 60, 500)


def write_system(path, s: System, y):
    n = s.n
    with open(path, "wb") as f:
        f.write(struct.pack("<3Q", n, len(y), 0))
        for a in (s.T, s.z, np.diag(s.Q), np.zeros(n), np.eye(n), [1.0], y):
            f.write(np.ascontiguousarray(np.asarray(a, "<f8")).tobytes())


def count(binary, path, op, carry, workdir, tag):
    out = os.path.join(workdir, tag + ".callgrind")
    cmd = ["valgrind", "--tool=callgrind", "--toggle-collect=state_space_costs_measured",
           f"--callgrind-out-file={out}", binary, path, op] + ([] if carry else ["nocarry"])
    run = subprocess.run(cmd, capture_output=True, text=True)
    if run.returncode == 1 and run.stdout.startswith("refused"):
        os.remove(out)
        return None, {"refused": run.stdout.strip()}
    if run.returncode != 0:
        raise RuntimeError(f"{tag}: {' '.join(cmd)}\n{run.stdout}{run.stderr}")
    total = None
    with open(out) as f:
        for line in f:
            if line.startswith("summary:") or line.startswith("totals:"):
                total = int(line.split()[1])
    os.remove(out)
    info = run.stdout.split()
    fields = dict(zip(info[0::2], info[1::2]))
    return total, fields


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(here, "..", "build"),
                        help="the build directory holding state_space_costs (default: build)")
    parser.add_argument("--lengths", default="6400,100000", help="series lengths, comma-separated")
    parser.add_argument("--rows", default=",".join(r[0] for r in ROWS) + ",back",
                        help="rows to measure, comma-separated: " + ", ".join(r[0] for r in ROWS) + ", back")
    parser.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 1))
    parser.add_argument("--counts", action="store_true", help="also print each call's instructions per value")
    args = parser.parse_args()

    binary = os.path.join(args.build, "state_space_costs")
    if not os.access(binary, os.X_OK):
        sys.exit(f"{binary} not found: run `make build` first (or pass --build)")
    if not shutil.which("valgrind"):
        sys.exit("valgrind not found: apt-get install valgrind")
    lengths = [int(v) for v in args.lengths.split(",")]
    wanted = set(args.rows.split(","))

    workdir = tempfile.mkdtemp(prefix="state_space_costs.")
    jobs = {}  # (row, N, variant, op) -> future
    try:
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            series = {N: np.random.default_rng(SEED).standard_normal(N) for N in lengths}

            def submit(key, s, y, carry=True):
                row, N, variant = key
                path = os.path.join(workdir, f"{row}_{N}_{variant}.bin")
                if not os.path.exists(path):
                    write_system(path, s, y)
                for op in ("filter", "smooth"):
                    tag = f"{row}_{N}_{variant}_{op}"
                    jobs[key + (op,)] = pool.submit(count, binary, path, op, carry, workdir, tag)

            for key, _, row_lengths, model, zero, without in ROWS:
                if key not in wanted:
                    continue
                for N in lengths:
                    if N not in row_lengths:
                        continue
                    for variant, s in (("model", model), ("zero", zero), ("without", without)):
                        if s is not None:
                            submit((key, N, variant), s, series[N])
            if "back" in wanted:
                for key, _, _, model, _, _ in ROWS:
                    if key not in BACK_ROWS:
                        continue
                    for N in lengths:
                        submit((key, N, "model"), model, series[N])
                        for k in OUTLIER_POWERS:
                            y = series[N].copy()
                            y[-1] = 2.0**k
                            submit((key, N, f"out{k}"), model, y)
                        y = series[N].copy()
                        y[-1] = 2.0**OUTLIER_POWERS[-1]
                        submit((key, N, f"out{OUTLIER_POWERS[-1]}plain"), model, y, carry=False)
            results = {k: f.result() for k, f in jobs.items()}
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    def ir(row, N, variant, op):
        return results[(row, N, variant, op)][0]

    def ratio(row, N, variant, against, op):
        a, b = ir(row, N, variant, op), ir(row, N, against, op)
        return "refused" if a is None or b is None else f"{a / b:.2f}"

    def ratios(row, N, variant, against):
        if (row, N, against, "filter") not in results:
            return ""
        return ", ".join(ratio(row, N, variant, against, op) for op in ("filter", "smooth"))

    print(f"Instructions counted by callgrind, one thread; h = 1, P0 = I, m0 = 0, "
          f"y = numpy.random.default_rng({SEED}).standard_normal(N).\n")
    print("| series | values | filter, smooth against the same model with the roots set to 0 "
          "| filter, smooth against the model without the mode's coordinates |")
    print("|---|---|---|---|")
    models = []
    for key, text, row_lengths, *_ in ROWS:
        if key not in wanted:
            continue
        first = True
        for N in lengths:
            if (key, N, "model", "filter") not in results:
                continue
            print(f"| {key if first else ''} | {N:,} | {ratios(key, N, 'model', 'zero')} "
                  f"| {ratios(key, N, 'model', 'without')} |")
            first = False
        models.append(f"- {key}: {text}")
    print("\nThe models (each without the mode: a level, T = 1, Q = 0.1, z = 1, unless stated):")
    print("\n".join(models))

    if "back" in wanted:
        print("\nA pass that goes back: y with its last value replaced by 2^k, against the same series "
              "without the outlier (filter, smooth)")
        print("\n| series | values | outlier | back | filter, smooth | the carried run plus the plain pass |")
        print("|---|---|---|---|---|---|")
        for key in BACK_ROWS:
            for N in lengths:
                if (key, N, "model", "filter") not in results:
                    continue
                for k in OUTLIER_POWERS:
                    back = results[(key, N, f"out{k}", "filter")][1].get("returned", "?")
                    plain = ""
                    if k == OUTLIER_POWERS[-1]:
                        plain = ", ".join(
                            f"{(ir(key, N, 'model', op) + ir(key, N, f'out{k}plain', op)) / ir(key, N, 'model', op):.2f}"
                            for op in ("filter", "smooth"))
                    print(f"| {key} | {N:,} | 2^{k} | {'yes' if back == '1' else 'no'} "
                          f"| {ratios(key, N, f'out{k}', 'model')} | {plain} |")

    if args.counts:
        print("\nInstructions per value (filter, smooth), and what an uncounted pass reports:")
        for (row, N, variant, op), (total, fields) in sorted(results.items()):
            if op != "filter":
                continue
            smooth = results[(row, N, variant, "smooth")][0]
            per_value = " ".join(f"{v / N:9.1f}" if v is not None else "  refused" for v in (total, smooth))
            extra = " ".join(f"{k}={v}" for k, v in fields.items() if k not in ("ll", "refused"))
            print(f"  {row:7s} {N:>7,} {variant:14s} {per_value}  {extra}")


if __name__ == "__main__":
    main()
