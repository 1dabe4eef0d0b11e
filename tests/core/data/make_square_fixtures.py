"""Correctly rounded squares for the evaluator's power with exponent 2.

Writes square_exact.csv beside this file: one line per input, "a,a^2" with a^2 the
exact square of the double a rounded once to the nearest double (ties to even),
computed with Python's exact rationals (int division is correctly rounded,
subnormal results included) and checked against mpmath at 300 bits where the
square is a normal number. The inputs include values where the platform's pow(a, 2)
is known to miss the correctly rounded square, subnormal and overflowing squares
and the special values. The C++ test reads the committed file; rerun this script
only to change the inputs.
"""

from fractions import Fraction
from pathlib import Path
import math
import random

import mpmath

HERE = Path(__file__).resolve().parent

inputs = [
    # pow(a, 2) on glibc 2.36 (x86-64, FMA path) differs from the rounded square here.
    2.4477364614876258, -1.8782474906054261, 0.12306856846269909, 0.049482202365140004,
    1.9333576532488834, -1.7587475432253163,
    1.6508821347658457e-154, 2.6001431284394373e-155, 1.4854052206565713e-154, 1.3703791926828277e-154,
    # Exact squares, the edges of the normal and subnormal ranges, overflow, underflow.
    0.0, -0.0, 1.0, -3.0, 0.5, 134217727.0, 1.0 / 3.0, 0.1, 1e-160, 2.2250738585072014e-308,
    5e-324, 1.4916681462400413e-154, 1.3407807929942596e154, 1.3407807929942597e154, 1e200, -1e300,
    1.7976931348623157e308,
]
rng = random.Random(29)
inputs += [rng.uniform(-1e3, 1e3) for _ in range(40)]
inputs += [math.ldexp(rng.uniform(0.5, 1.0), rng.randint(-560, -500)) for _ in range(20)]


def rounded_square(a: float) -> float:
    exact = Fraction(a) ** 2
    try:
        return float(exact)
    except OverflowError:
        return math.inf


lines = []
for a in inputs:
    sq = rounded_square(a)
    if 2.2250738585072014e-308 <= sq < math.inf:
        with mpmath.workprec(300):
            assert float(mpmath.mpf(a) ** 2) == sq, a
    lines.append(f"{a!r},{sq!r}")
for special in ["inf,inf", "-inf,inf", "nan,nan"]:
    lines.append(special)
(HERE / "square_exact.csv").write_text("\n".join(lines) + "\n")
