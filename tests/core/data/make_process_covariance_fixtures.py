"""Reference log likelihoods for state-space models whose process covariance Q is
semidefinite of lower rank, up to rounding: ARMA(p, q) models in their state form
(Q = s2 R R' with R = (1, theta_1, ...)), common-factor forms L L' + diag(d) with some of d
zero, and products G G' of lower rank whose coordinates' variances run from 1e-12 to 1e16.
Such a Q, formed in floating point, has eigenvalues of either sign at the rounding of its
entries. A factorisation that keeps pivoting on a positive remainder at that level divides
by it and meets a negative one far beyond it; the cases marked "earlier_rule_refused" are
the random forms (picked by their seeds) that the earlier stopping rule, emulated here
with exact fused multiply-adds, refused; three of the ARMA forms again with an explosive
AR root of 1.3, which amplifies whatever the factor of Q leaves out. Beside them: the ARMA(2, 2) example whose Q has
eigenvalues -7.1e-16, 2.2e-17 and 5.65, and a Q of full rank whose smallest eigenvalue,
1e-9 of a coordinate's variance, is the only noise an observation sees, at variances
1e16 and 1e-12 side by side: a rank decision that took that for rounding would move the
log likelihood by hundreds.

The log likelihood is the sum over observed steps of -(ln F + ln 2 pi + v^2 / F) / 2 from
the covariance-form Kalman filter in 60-digit arithmetic (mpmath), which needs no
factorisation of Q; the script checks it against 120 digits. The initial moments describe
the state one step before the first observation. Missing values are null.

Writes process_covariance.json beside this script; the C++ tests read only the JSON.
Needs numpy and mpmath.
    python3 make_process_covariance_fixtures.py
"""

import json
import math
import os
from fractions import Fraction

import mpmath as mp
import numpy as np


def fma(a, b, c):
    return float(Fraction(a) * Fraction(b) + Fraction(c))


def earlier_rule_refuses(q):
    """The earlier factorisation of Q: power-of-two diagonal scaling, largest remaining
    variance first (the later on a tie), compensated Schur complements, and pivots while
    that variance is positive; refused when it is not and a remaining entry exceeds
    n 2^-44."""
    n = q.shape[0]
    s = [2.0 ** (math.frexp(math.sqrt(q[i, i]))[1] - 1) if q[i, i] > 0 else 1.0 for i in range(n)]
    w = [[float(q[i, j]) / s[i] / s[j] for j in range(n)] for i in range(n)]
    remaining = list(range(n))
    while remaining:
        at = 0
        for k in range(1, len(remaining)):
            if w[remaining[k]][remaining[k]] >= w[remaining[at]][remaining[at]]:
                at = k
        p = remaining[at]
        d = w[p][p]
        if d <= 0.0:
            return any(abs(w[a][b]) > n * 2.0 ** -44 for a in remaining for b in remaining)
        remaining.pop(at)
        column = {a: w[a][p] for a in remaining}
        for a in remaining:
            for b in remaining:
                x, y = column[a], column[b]
                xy = x * y
                w[a][b] = (fma(w[a][b], d, -xy) + fma(-x, y, xy)) / d
    return False


def log_likelihood(t, z, q, h, m0, p0, y, dps):
    with mp.workdps(dps):
        T, Q, Z = mp.matrix(t.tolist()), mp.matrix(q.tolist()), mp.matrix([z.tolist()])
        a, P = mp.matrix(m0.tolist()), mp.matrix(p0.tolist())
        h = mp.mpf(h)
        total = mp.mpf(0)
        for value in y:
            a = T * a
            P = T * P * T.T + Q
            if np.isnan(value):
                continue
            f = (Z * P * Z.T)[0, 0] + h
            k = P * Z.T / f
            v = mp.mpf(value) - (Z * a)[0, 0]
            total -= (mp.log(f) + mp.log(2 * mp.pi) + v * v / f) / 2
            a = a + k * v
            P = P - k * f * k.T
            P = (P + P.T) / 2
        return total


def simulate(t, z, q, h, m0, p0, steps, rng, missing=()):
    """A series from the model (its noise through an eigenfactor of the clipped Q)."""
    values, vectors = np.linalg.eigh(q)
    root = vectors * np.sqrt(np.clip(values, 0.0, None))
    values0, vectors0 = np.linalg.eigh(p0)
    x = m0 + (vectors0 * np.sqrt(values0)) @ rng.normal(size=len(m0))
    y = []
    for step in range(steps):
        x = t @ x + root @ rng.normal(size=len(m0))
        y.append(float(z @ x + math.sqrt(h) * rng.normal()))
    for step in missing:
        y[step] = float("nan")
    return np.array(y)


def case(t, z, q, h, m0, p0, y):
    t, z, q, m0, p0 = (np.asarray(a, dtype=float) for a in (t, z, q, m0, p0))
    exact = log_likelihood(t, z, q, h, m0, p0, y, 60)
    assert abs(exact - log_likelihood(t, z, q, h, m0, p0, y, 120)) < mp.mpf(10) ** -40 * max(1, abs(exact))
    flat = lambda a: [float(v) for v in np.asarray(a, dtype=float).ravel()]
    return {
        "n": [t.shape[0]],
        "transition": flat(t),
        "observation": flat(z),
        "process_covariance": flat(q),
        "initial_mean": flat(m0),
        "initial_covariance": flat(p0),
        "observation_variance": [h],
        "y": [None if np.isnan(v) else float(v) for v in y],
        "log_likelihood": [float(exact)],
        "earlier_rule_refused": [1.0 if earlier_rule_refuses(q) else 0.0],
    }


def arma_form(seed):
    """s2 R R' and the state form's transition (AR coefficients down the first column, ones
    above the diagonal) of a stationary ARMA model with state size 2 to 8."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(2, 9))
    r = np.r_[1.0, rng.uniform(-0.95, 0.95, n - 1)]
    s2 = float(np.exp(rng.normal(0, 3)))
    q = s2 * np.outer(r, r)
    roots = rng.uniform(-0.9, 0.9, n)
    phi = -np.poly(roots)[1:]
    t = np.zeros((n, n))
    t[:, 0] = phi
    t[np.arange(n - 1), np.arange(1, n)] = 1.0
    z = np.eye(n)[0]
    return t, z, q, s2, rng


def common_factor_form(seed):
    """L L' + diag(d), about half of d zero, beside a transition near 0.7 I."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(2, 9))
    k = int(rng.integers(1, n + 1))
    loadings = rng.normal(size=(n, k))
    q = loadings @ loadings.T
    d = np.where(rng.uniform(size=n) < 0.5, np.exp(rng.normal(size=n)), 0.0)
    q = (q + q.T) / 2 + np.diag(d)
    t = 0.7 * np.eye(n) + 0.1 * rng.normal(size=(n, n)) / math.sqrt(n)
    return t, rng.normal(size=n), q, 1.0, rng


def low_rank_form(seed):
    """G G' of rank below n with rows scaled by e^N(0, 9): variances far apart."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(2, 9))
    k = int(rng.integers(1, n))
    g = rng.normal(size=(n, k))
    scales = np.exp(rng.normal(0, 3, size=n))
    g = g * scales[:, None]
    q = g @ g.T
    q = (q + q.T) / 2
    t = np.diag(rng.uniform(0.3, 0.95, n))
    return t, 1.0 / scales, q, 1.0, rng


def from_form(form, seed, explosive=False):
    t, z, q, scale, rng = form(seed)
    n = t.shape[0]
    if explosive:
        # One AR root at 1.3: the transition amplifies the state along it 1.3-fold a step.
        t[:, 0] = -np.poly(np.r_[1.3, rng.uniform(-0.9, 0.9, n - 1)])[1:]
    p0 = np.diag(np.diag(q) + scale)
    h = 0.5 * scale if form is arma_form else 1.0
    m0 = np.zeros(n)
    y = simulate(t, z, q, h, m0, p0, 40, rng, missing=(7, 8, 21))
    return case(t, z, q, h, m0, p0, y)


def mixed_scales():
    """Coordinates with variances 1e16 and 1e-12 side by side: rank one, and of full rank
    with a Schur complement of 1e-9 of the small coordinate's variance that the observation
    z = (rho sd2 / sd1, -1) isolates, at a noise of its own size."""
    cases = {}
    rng = np.random.default_rng(20261215)
    sd = np.array([1e8, 1e-6])
    for name, epsilon in (("rank one", 0.0), ("Schur complement 1e-9 of the small variance", 1e-9)):
        rho = math.sqrt(1.0 - epsilon)
        q = np.array([[sd[0] ** 2, rho * sd[0] * sd[1]], [rho * sd[0] * sd[1], sd[1] ** 2]])
        z = np.array([rho * sd[1] / sd[0], -1.0])
        h = max(epsilon, 1e-9) * sd[1] ** 2
        t = np.diag([0.5, 0.8])
        m0 = np.zeros(2)
        p0 = np.diag(sd ** 2)
        y = simulate(t, z, q, h, m0, p0, 40, rng)
        cases[f"variances 1e16 and 1e-12, {name}"] = case(t, z, q, h, m0, p0, y)
    # Three coordinates at 1e16, 1 and 1e-12 whose Q = G G' has rank two.
    g = np.array([[1.0, 0.3], [-0.4, 0.9], [0.7, 0.2]]) * np.array([[1e8], [1.0], [1e-6]])
    q = g @ g.T
    q = (q + q.T) / 2
    t = np.diag([0.9, 0.6, 0.3])
    z = np.array([1e-8, 1.0, 1e6])
    p0 = np.diag([1e16, 1.0, 1e-12])
    y = simulate(t, z, q, 1.0, np.zeros(3), p0, 40, rng, missing=(3, 4))
    cases["variances 1e16, 1 and 1e-12, rank two"] = case(t, z, q, 1.0, np.zeros(3), p0, y)
    return cases


# Seeds of the forms above: the first that the earlier rule refused (found by a search over
# seeds 0 to 12,000 of each family), then ordinary ones of several sizes.
ARMA_SEEDS = (2115, 2185, 3104, 5747, 6904, 11087, 1, 2, 3, 4)
COMMON_FACTOR_SEEDS = (10799, 1, 2, 3)
LOW_RANK_SEEDS = (2320, 9724, 1, 2, 3)


def main():
    cases = {}
    r = np.array([1.0, -0.53, 0.41])
    t = np.array([[0.5, 1.0, 0.0], [0.2, 0.0, 1.0], [0.0, 0.0, 0.0]])
    q = 3.9 * np.outer(r, r)
    y = simulate(t, np.eye(3)[0], q, 1.0, np.zeros(3), np.eye(3), 40, np.random.default_rng(69))
    cases["ARMA(2, 2) example"] = case(t, np.eye(3)[0], q, 1.0, np.zeros(3), np.eye(3), y)
    for name, form, seeds in (("ARMA form", arma_form, ARMA_SEEDS),
                              ("common-factor form", common_factor_form, COMMON_FACTOR_SEEDS),
                              ("low-rank form", low_rank_form, LOW_RANK_SEEDS)):
        for seed in seeds:
            c = from_form(form, seed)
            cases[f"{name}, seed {seed}, n = {c['n'][0]}"] = c
    for seed in ARMA_SEEDS[:3]:
        c = from_form(arma_form, seed, explosive=True)
        cases[f"ARMA form with an explosive root, seed {seed}, n = {c['n'][0]}"] = c
    cases.update(mixed_scales())
    refused = sum(c["earlier_rule_refused"][0] for c in cases.values())
    assert refused >= 13, refused
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "process_covariance.json")
    with open(path, "w") as f:
        json.dump(cases, f, separators=(",", ":"))
        f.write("\n")


if __name__ == "__main__":
    main()
