"""Reference values for the dynamic GLM likelihood tests.

Writes dglm_loglik.csv beside this file: one observed cell's log likelihood under
each family, with columns family (0 Poisson, 1 negative binomial, 2 hurdle
log-normal, 3 Gaussian), y, eta (linear predictor), o (occurrence predictor),
exposure (nan when none), dispersion, sigma, expected.

Each expected value is the closed form in 50-digit arithmetic (mpmath), checked
against SciPy: poisson.logpmf(y, e^(eta + ln e)), nbinom.logpmf(y, r, r / (r + mu)),
norm.logpdf(y, eta, sigma), lognorm.logpdf(y, s=sigma, scale=e^eta) +
log_expit(o) for an amount and log_expit(-o) for a zero. Where SciPy evaluates a
rate below the smallest normal double it has already lost the rate's digits
(e^-745 is stored as e^-744.44), so there the check is against
y * lambda - e^lambda - gammaln(y + 1), the same mass on the log scale. The tests
read the committed CSV; rerun this script only to change the case grid.

Also writes dglm_gaussian_posterior.json: a small Gaussian panel (NaN cells as null)
with exog and fixed scales, and the exact posterior mean and standard deviation of
every named parameter. With a Gaussian likelihood every latent quantity is a linear
function of the whitened vector z ~ N(0, I), so the posterior of z is Gaussian with
covariance S = (I + A'A / sigma^2)^-1 and mean S A'(y - b) / sigma^2, A and b the
linear predictor's map from z over the observed cells; the parameters' moments follow
from their own linear maps. The layout of z is the model's: per component, the K
population coefficients, K per group, T shared state increments, T per group.
"""

import json
import math
from pathlib import Path

import mpmath as mp
import numpy as np
from scipy import special, stats

mp.mp.dps = 50

HERE = Path(__file__).resolve().parent
TINY = 2.2250738585072014e-308


def poisson_exact(y, lam):
    lam = mp.mpf(lam)
    return y * lam - mp.exp(lam) - mp.loggamma(y + 1)


def nbinom_exact(y, eta, r):
    mu = mp.exp(mp.mpf(eta))
    r = mp.mpf(r)
    return (mp.loggamma(y + r) - mp.loggamma(r) - mp.loggamma(y + 1) + r * mp.log(r / (r + mu))
            + y * mp.log(mu / (r + mu)))


def log_expit(o):
    o = mp.mpf(o)
    return -mp.log1p(mp.exp(-o))


def hurdle_exact(y, eta, o, sigma):
    if y == 0:
        return log_expit(-o)
    ly = mp.log(mp.mpf(y))
    z = (ly - eta) / mp.mpf(sigma)
    return log_expit(o) - ly - mp.log(mp.mpf(sigma)) - mp.log(2 * mp.pi) / 2 - z * z / 2


def gaussian_exact(y, eta, sigma):
    z = (mp.mpf(y) - eta) / mp.mpf(sigma)
    return -z * z / 2 - mp.log(mp.mpf(sigma)) - mp.log(2 * mp.pi) / 2


def close(a, b, rel=1e-9):
    return a == b or abs(a - b) <= rel * max(1.0, abs(b))


def main():
    rows = []
    nan = float("nan")

    for y in (0, 1, 3, 17, 250):
        for eta in (-3.0, 0.0, 2.5, 10.0):
            for exposure in (nan, 0.25, 40.0):
                lam = eta + (0.0 if math.isnan(exposure) else math.log(exposure))
                exact = float(poisson_exact(y, lam))
                assert close(stats.poisson.logpmf(y, math.exp(lam)), exact), (y, lam)
                rows.append((0, y, eta, 0.0, exposure, 5.0, 1.0, exact))
    # Rates below the smallest normal double, and one that underflows to zero.
    for y in (0, 1, 3):
        for eta in (-709.0, -720.0, -745.0, -800.0):
            exact = float(poisson_exact(y, eta))
            assert math.exp(eta) < TINY
            assert close(y * eta - math.exp(eta) - special.gammaln(y + 1), exact), (y, eta)
            rows.append((0, y, eta, 0.0, nan, 5.0, 1.0, exact))

    for y in (0, 1, 7, 40, 1000):
        for eta in (-2.0, 0.0, 3.0, 8.0):
            for r in (0.5, 5.0, 100.0):
                for exposure in (nan, 3.0):
                    lam = eta + (0.0 if math.isnan(exposure) else math.log(exposure))
                    exact = float(nbinom_exact(y, lam, r))
                    mu = math.exp(lam)
                    assert close(stats.nbinom.logpmf(y, r, r / (r + mu)), exact, 1e-7), (y, lam, r)
                    rows.append((1, y, eta, 0.0, exposure, r, 1.0, exact))

    for y in (0.0, 1e-3, 0.5, 2.0, 150.0):
        for eta in (-1.0, 0.0, 4.0):
            for o in (-800.0, -3.0, 0.0, 1.5, 800.0):
                for sigma in (0.3, 2.0):
                    exact = float(hurdle_exact(y, eta, o, sigma))
                    if y == 0:
                        ref = special.log_expit(-o)
                    else:
                        ref = stats.lognorm.logpdf(y, s=sigma, scale=math.exp(eta)) + special.log_expit(o)
                    assert close(ref, exact), (y, eta, o, sigma)
                    rows.append((2, y, eta, o, nan, 5.0, sigma, exact))

    for y in (-4.0, 0.0, 1.25, 30.0):
        for eta in (-2.0, 0.0, 3.5):
            for sigma in (0.1, 1.0, 7.5):
                exact = float(gaussian_exact(y, eta, sigma))
                assert close(stats.norm.logpdf(y, eta, sigma), exact), (y, eta, sigma)
                rows.append((3, y, eta, 0.0, nan, 5.0, sigma, exact))

    with open(HERE / "dglm_loglik.csv", "w") as f:
        f.write("family,y,eta,o,exposure,dispersion,sigma,expected\n")
        for row in rows:
            f.write(",".join(repr(float(v)) if i else str(v) for i, v in enumerate(row)) + "\n")
    print(f"wrote {len(rows)} cases")


def gaussian_posterior():
    G, T, F = 2, 5, 1
    K = F + 1
    cfg = dict(initial_mean=0.4, coefficient_sd=1.2, group_sd=0.6, process_sd=0.3, shared_process_sd=0.2,
               observation_sd=0.5)
    rng = np.random.default_rng(20240611)
    x = rng.normal(size=(G, T, F))
    D = (T + K) * (G + 1)
    P, S = 0, K * (G + 1)
    B = [K * (g + 1) for g in range(G)]
    W = [S + T * (g + 1) for g in range(G)]

    def predictor_map(g, t):
        a = np.zeros(D)
        a[P] += cfg["coefficient_sd"]
        a[B[g]] += cfg["group_sd"]
        for s_ in range(t + 1):
            a[S + s_] += cfg["shared_process_sd"]
            a[W[g] + s_] += cfg["process_sd"]
        for j in range(F):
            a[P + 1 + j] += x[g, t, j] * cfg["coefficient_sd"]
            a[B[g] + 1 + j] += x[g, t, j] * cfg["group_sd"]
        return a, cfg["initial_mean"]

    z_true = rng.normal(size=D)
    y = np.full((G, T), np.nan)
    rows, offsets, observed = [], [], []
    for g in range(G):
        for t in range(T):
            a, b = predictor_map(g, t)
            y[g, t] = a @ z_true + b + cfg["observation_sd"] * rng.normal()
    y[0, 1] = np.nan
    y[1, 3] = np.nan
    for g in range(G):
        for t in range(T):
            if not np.isnan(y[g, t]):
                a, b = predictor_map(g, t)
                rows.append(a)
                offsets.append(b)
                observed.append(y[g, t])
    A, b, yo = np.array(rows), np.array(offsets), np.array(observed)
    s2 = cfg["observation_sd"] ** 2
    cov = np.linalg.inv(np.eye(D) + A.T @ A / s2)
    mean = cov @ A.T @ (yo - b) / s2

    names, maps, shifts = [], [], []
    for k in range(K):
        m = np.zeros(D)
        m[P + k] = cfg["coefficient_sd"]
        names.append(f"population_beta[0,{k}]")
        maps.append(m)
        shifts.append(cfg["initial_mean"] if k == 0 else 0.0)
    for g in range(G):
        for k in range(K):
            m = np.zeros(D)
            m[P + k] = cfg["coefficient_sd"]
            m[B[g] + k] = cfg["group_sd"]
            names.append(f"beta[0,{g},{k}]")
            maps.append(m)
            shifts.append(cfg["initial_mean"] if k == 0 else 0.0)
        m = np.zeros(D)
        m[S:S + T] = cfg["shared_process_sd"]
        m[W[g]:W[g] + T] = cfg["process_sd"]
        names.append(f"terminal_state[0,{g}]")
        maps.append(m)
        shifts.append(0.0)
    L = np.array(maps)
    post_mean = L @ mean + np.array(shifts)
    post_sd = np.sqrt(np.diag(L @ cov @ L.T))
    doc = dict(config=cfg, groups=G, time_count=T, features=F,
               y=[[None if np.isnan(v) else float(v) for v in row] for row in y],
               exog=[float(v) for v in x.ravel()],
               names=names, mean=[float(v) for v in post_mean], sd=[float(v) for v in post_sd])
    with open(HERE / "dglm_gaussian_posterior.json", "w") as f:
        json.dump(doc, f, indent=1)
        f.write("\n")


def forecast_tables():
    n, m, r = 20000, 3.7, 2.5
    tables = {"draws": n, "mean": m, "dispersion": r}
    for name, dist in (("poisson", stats.poisson(m)), ("nbinom", stats.nbinom(r, r / (r + m)))):
        k = 1
        while dist.sf(k) * n >= 5.0:  # sf(k) = P(X > k) = P(X >= k + 1)
            k += 1
        probabilities = [float(dist.pmf(i)) for i in range(k)] + [float(dist.sf(k - 1))]
        tables[name] = {"probabilities": probabilities, "chi2_999": float(stats.chi2.ppf(0.999, k))}
    with open(HERE / "dglm_forecast_tables.json", "w") as f:
        json.dump(tables, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    np.seterr(all="ignore")
    main()
    gaussian_posterior()
    forecast_tables()
