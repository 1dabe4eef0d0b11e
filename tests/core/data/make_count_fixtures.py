"""Reference log masses for the count-distribution tests.

Writes counts_poisson_logpmf.csv and counts_nbinom_logpmf.csv beside this file.
Each value is the closed form evaluated in 50-digit arithmetic (mpmath) and
cross-checked against SciPy's poisson.logpmf / nbinom.logpmf (n = alpha,
p = alpha / (alpha + mu)). SciPy is used only as the check because its
k ln(lambda) - lgamma(k + 1) form cancels catastrophically for large counts
(absolute errors of order 1 at lambda = 1e15). The tests read the committed
CSV files; rerun this script only to change the case grid.
"""

import math
from pathlib import Path

import mpmath as mp
import numpy as np
from scipy import stats

mp.mp.dps = 50

HERE = Path(__file__).resolve().parent


def fmt(x: float) -> str:
    return repr(float(x))


def poisson_cases():
    rates = [1e-300, 1e-8, 0.3, 1.0, 2.5, 9.99, 10.0, 15.5, 16.0, 100.0, 1234.5, 1e6, 1e9, 1e15]
    cases = []
    for lam in rates:
        ks = {0, 1, 2, 3, 7, 15, 16, 17, 25, 100, 1000}
        mode = math.floor(lam)
        sd = math.sqrt(lam)
        for dk in (-5 * sd, -1.5 * sd, -0.2 * sd, 0.0, 0.2 * sd, 1.5 * sd, 5 * sd):
            k = math.floor(mode + dk)
            if k >= 0:
                ks.add(k)
        for k in sorted(ks):
            cases.append((float(k), lam))
    return cases


def nbinom_cases():
    alphas = [1e-3, 0.05, 0.5, 1.0, 3.7, 15.99, 16.0, 50.0, 1e3, 1e6]
    etas = [-20.0, -3.0, -0.5, 0.0, 1.2, 4.0, 9.0]
    ys = [0.0, 1.0, 2.0, 5.0, 15.0, 16.0, 40.0, 1000.0, 1e5]
    return [(y, eta, a) for a in alphas for eta in etas for y in ys]


def check_against_scipy(value, scipy_value, terms):
    """A check of the parameterisation only: SciPy's double-precision forms
    drift from the 50-digit values by up to about 1e-4 of the largest term for
    huge dispersions and counts (1e-8 is typical elsewhere)."""
    if not np.isfinite(scipy_value):
        return
    slack = 1e-3 * max(1.0, sum(abs(t) for t in terms))
    assert abs(value - scipy_value) <= slack, (value, scipy_value, terms)


def main():
    rows = ["k,lambda,logpmf"]
    for k, lam in poisson_cases():
        lm = mp.mpf(lam)
        exact = k * mp.log(lm) - lm - mp.loggamma(k + 1)
        v = float(exact)
        check_against_scipy(v, stats.poisson.logpmf(k, lam), [k * math.log(lam), lam, math.lgamma(k + 1)])
        rows.append(f"{fmt(k)},{fmt(lam)},{fmt(v)}")
    (HERE / "counts_poisson_logpmf.csv").write_text("\n".join(rows) + "\n")

    rows = ["y,eta,alpha,logpmf"]
    for y, eta, a in nbinom_cases():
        mu = mp.exp(mp.mpf(eta))
        am = mp.mpf(a)
        terms = [mp.loggamma(y + am), -mp.loggamma(am), -mp.loggamma(y + 1),
                 am * mp.log(am / (am + mu)), y * mp.log(mu / (am + mu))]
        v = float(mp.fsum(terms))
        ref = stats.nbinom.logpmf(y, a, a / (a + float(mu)))
        check_against_scipy(v, ref, [float(t) for t in terms])
        rows.append(f"{fmt(y)},{fmt(eta)},{fmt(a)},{fmt(v)}")
    (HERE / "counts_nbinom_logpmf.csv").write_text("\n".join(rows) + "\n")


if __name__ == "__main__":
    main()
