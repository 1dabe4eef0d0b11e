"""Reference bins for the goodness-of-fit tests of the binomial variates.

Writes binomial_bins.csv beside this file: for each case (n, p) a run of bins of
consecutive counts, each row holding n, p, the bin's inclusive upper count (inf for
the last) and its probability from SciPy's binom.cdf. Bins are cut where the
accumulated mass first reaches 1/60, scanning counts from mean - 9 sd - 10; the mass
below and above the scanned range folds into the first and last bins, so each case's
probabilities sum to 1. The C++ tests read the committed file; rerun this script only
to change the cases.

Cases: the inversion and BTPE paths of the standard binomial, and the two large-n
paths of the runoff model's remaining-count draw, geometric waiting times (2^31 + 5,
2e-9) and a mirrored probability near 1 (2^40, 0.999999999).
"""

import math
from pathlib import Path

from scipy import stats

HERE = Path(__file__).resolve().parent

CASES = [
    (20, 0.3),
    (1000, 0.5),
    (10**9, 0.3),
    (2**31 + 5, 2e-9),
    (2**40, 0.999999999),
]


def bins(n, p):
    dist = stats.binom(n, p)
    mean = n * p
    sd = math.sqrt(n * p * (1.0 - p))
    lo = max(0, math.floor(mean - 9 * sd - 10))
    hi = min(n, math.ceil(mean + 9 * sd + 10))
    rows = []
    previous = dist.cdf(lo - 1) if lo > 0 else 0.0  # mass below the scan joins the first bin
    start_mass = previous
    for k in range(lo, hi + 1):
        c = dist.cdf(k)
        if c - start_mass >= 1.0 / 60:
            rows.append([k, float(c - start_mass)])
            start_mass = c
    rows[-1][1] += float(1.0 - start_mass)  # the leftover upper mass
    return rows


def main():
    lines = ["n,p,upper,probability"]
    for n, p in CASES:
        rows = bins(n, p)
        total = sum(prob for _, prob in rows)
        assert abs(total - 1.0) < 1e-12, (n, p, total)
        assert len(rows) >= 3, (n, p)
        for i, (upper, prob) in enumerate(rows):
            edge = "inf" if i == len(rows) - 1 else str(upper)
            lines.append(f"{n},{p!r},{edge},{prob!r}")
    (HERE / "binomial_bins.csv").write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
