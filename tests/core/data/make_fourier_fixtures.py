"""Reference values of the Fourier design: Python's math.sin and math.cos of the same
angles, each computed as ((j * 2pi) * tau) / period in double precision in that order,
with tau = (start + i) mod period taken in [0, period).

Writes fourier_fixtures.json beside this file; run by hand, the JSON is committed.
    python3 make_fourier_fixtures.py
"""

import json
import math
from pathlib import Path

HERE = Path(__file__).resolve().parent
TWO_PI = 6.283185307179586

CASES = [
    # period, harmonics, start, count
    (12, 2, 0, 24),
    (12, 6, -1, 13),
    (7, 3, 1_000_000_007, 10),
    (365, 10, -400, 30),
    (2, 1, 5, 4),
    (52, 26, 9_223_372_036_854_775_800, 10),
    (1_000_003, 4, -9_223_372_036_854_775_807, 5),
]


def design(period, harmonics, start, count):
    values = []
    for i in range(count):
        tau = float((start + i) % period)  # Python's % is already in [0, period)
        for j in range(1, harmonics + 1):
            theta = ((float(j) * TWO_PI) * tau) / float(period)
            if 2 * j != period:
                values.append(math.sin(theta))
            values.append(math.cos(theta))
    return values


def main():
    cases = [
        {"period": p, "harmonics": h, "start": str(s), "count": c, "values": design(p, h, s, c)}
        for p, h, s, c in CASES
    ]
    with open(HERE / "fourier_fixtures.json", "w") as f:
        json.dump(cases, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
