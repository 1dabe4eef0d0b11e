"""Reference bins for the goodness-of-fit tests of the binomial variates and of the
runoff model's ultimate counts.

Writes, beside this file, runs of bins of consecutive counts, each row holding the
case's parameters, the bin's inclusive upper count (inf for the last) and its
probability from SciPy's distribution function. Bins are cut where the accumulated
mass first reaches 1/60, scanning counts from mean - 9 sd - 10; the mass below and
above the scanned range folds into the first and last bins, so each case's
probabilities sum to 1. The C++ tests read the committed files; rerun this script
only to change the cases.

binomial_bins.csv (n, p): the inversion and BTPE paths of the standard binomial, and
the large-n paths of the runoff model's remaining-count draw: geometric waiting times
(2^31 + 5, 2e-9), the same mirrored (2^40, 1 - 5e-12), and a mirrored probability
near 1 with a mean of 1,100 failures (2^40, 0.999999999).

negative_binomial_bins.csv (shape, rate): the ultimate count of a cohort with no
observed cell and an unknown total, Poisson with a Gamma(shape, rate) intensity,
that is SciPy's nbinom(shape, rate / (1 + rate)).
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
    (2**40, 1 - 5e-12),
    (2**40, 0.999999999),
]

NEGBIN_CASES = [
    (2.0, 0.1),
    (0.7, 0.05),
]


def bins(dist, upper_limit):
    mean = dist.mean()
    sd = dist.std()
    lo = max(0, math.floor(mean - 9 * sd - 10))
    hi = min(upper_limit, math.ceil(mean + 9 * sd + 10))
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


def write(name, header, cases, make):
    lines = [header]
    for case in cases:
        dist, upper_limit = make(*case)
        rows = bins(dist, upper_limit)
        total = sum(prob for _, prob in rows)
        assert abs(total - 1.0) < 1e-12, (case, total)
        assert len(rows) >= 3, case
        key = ",".join(repr(v) for v in case)
        for i, (upper, prob) in enumerate(rows):
            edge = "inf" if i == len(rows) - 1 else str(upper)
            lines.append(f"{key},{edge},{prob!r}")
    (HERE / name).write_text("\n".join(lines) + "\n")


def main():
    write("binomial_bins.csv", "n,p,upper,probability", CASES, lambda n, p: (stats.binom(n, p), n))
    write("negative_binomial_bins.csv", "shape,rate,upper,probability", NEGBIN_CASES,
          lambda shape, rate: (stats.nbinom(shape, rate / (1.0 + rate)), 10**9))


if __name__ == "__main__":
    main()
