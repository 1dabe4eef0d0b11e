"""Reference values for the count-distribution and observation-family tests.

Writes counts_poisson_logpmf.csv and counts_nbinom_logpmf.csv beside this file.
Each value is the closed form evaluated in 50-digit arithmetic (mpmath) and
cross-checked against SciPy's poisson.logpmf / nbinom.logpmf (n = alpha,
p = alpha / (alpha + mu)). SciPy is used only as the check because its
k ln(lambda) - lgamma(k + 1) form cancels catastrophically for large counts
(absolute errors of order 1 at lambda = 1e15). The tests read the committed
CSV files; rerun this script only to change the case grid.

Also writes observation_logpdf.csv: one observed value's log density under each
observation family (family code, y, linear predictor eta, dispersion or nan,
log density) from SciPy's distributions at moderate arguments, where SciPy is
accurate to a few units in the last place.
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


def observation_rows():
    rows = []
    for eta in (-1.3, 0.0, 0.7, 2.4):
        for sigma in (0.05, 1.0, 3.5):
            for y in (-2.0, 0.0, 0.6, 1.9, 11.0):
                rows.append((0, y, eta, sigma, stats.norm.logpdf(y, loc=eta, scale=sigma)))
                if y > 0:
                    rows.append((4, y, eta, sigma, stats.lognorm.logpdf(y, s=sigma, scale=math.exp(eta))))
        p = 1.0 / (1.0 + math.exp(-eta))
        for y in (0.0, 1.0):
            rows.append((1, y, eta, math.nan, stats.bernoulli.logpmf(y, p)))
        for y in (0.0, 1.0, 4.0, 30.0):
            rows.append((2, y, eta, math.nan, stats.poisson.logpmf(y, math.exp(eta))))
            for alpha in (0.3, 2.0, 40.0):
                mu = math.exp(eta)
                rows.append((5, y, eta, alpha, stats.nbinom.logpmf(y, alpha, alpha / (alpha + mu))))
        for y in (0.0, 0.25, 3.0):
            rows.append((3, y, eta, math.nan, stats.expon.logpdf(y, scale=math.exp(-eta))))
    for eta in (-30.0, 30.0):
        for y in (0.0, 1.0):
            rows.append((1, y, eta, math.nan, float(mp.log(bernoulli_p(y, eta)))))
    return rows


def bernoulli_p(y, eta):
    p1 = 1 / (1 + mp.exp(-mp.mpf(eta)))
    return p1 if y == 1.0 else 1 - p1


def write_observation_fixture():
    lines = ["family,y,eta,dispersion,logpdf"]
    for family, y, eta, disp, value in observation_rows():
        lines.append(f"{family},{fmt(y)},{fmt(eta)},{fmt(disp)},{fmt(value)}")
    (HERE / "observation_logpdf.csv").write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    write_observation_fixture()
    main()
