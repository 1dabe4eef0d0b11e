"""Reference smoothed moments and log likelihoods for state-space systems whose predicted
covariance collapses in a direction that is not a coordinate axis: autoregressive blocks
without innovation (or with a vanishing one) beside a level, a trend or a seasonal; and
for systems whose initial covariance dwarfs the noise (1e6 to 1e16 against noise variances
down to 1e-12), where the early predictions' pivots fall far below their rows.

Two further families probe the ends of that range. Explosive transitions without
innovation (roots 2 to 9 on a diagonal, a scaled rotation, a Jordan block, an explosive
AR(2)) under initial covariances of 1e12 to 1e18: the directions the data have not yet
pinned grow up to 81-fold a step, so each update cancels predicted variances of up to 5e30
down to order one and the smoother inverts predictions that ill-conditioned. And series
that carry no information, decaying systems whose values are all missing or whose
observation row is zero, under initial covariances from 1 to 1e21 times the noise (and
noise down to 1e-21): their smoothed moments are the predicted ones, T^k m0 and
T^k P0 T^k', which this script asserts. Last, runs of missing values at the start, in the
middle and at the end of a series on one of those decaying systems.

The moments come from the covariance-form Kalman filter and Rauch-Tung-Striebel smoother
run in high-precision arithmetic (mpmath: 120 digits, 300 for the explosive systems),
which needs no factorisation and no rank decision: every transition here is invertible
and the initial covariance positive definite, so each predicted covariance is positive
definite, however small its smallest eigenvalue. The log likelihood is the sum over
observed steps of -(ln F + ln 2 pi + v^2 / F) / 2 from the same filter; a zero observation
row is observed all the same (F = h, zero gain). Wherever the process covariance is zero
the script checks it against the closed form y ~ N(H m0, H P0 H' + h I), H's rows
z' T^(t+1). Our initial moments describe the state one step before the first observation;
smoothed entry t is the state observed by y_t.

A case whose predicted observation variance exceeds its noise variance more than
2^80-fold at some observed step carries "refused_at" (that step) instead of moments and
log likelihood: the recursion refuses it there. An explosive case the recursion refuses
because its rows outgrow the noise (see BEYOND_RESOLUTION) carries "beyond_resolution_at"
beside its moments. Missing values are null.

Writes singular_smoother.json beside this script; the C++ tests read only the JSON.
Needs numpy, scipy and mpmath.
    python3 make_singular_smoother_fixtures.py
"""

import json
import os

import mpmath as mp
import numpy as np
from scipy.linalg import block_diag

from make_kalman_fixtures import seasonal_matrices

mp.mp.dps = 120


def companion(coefficients):
    p = len(coefficients)
    t = np.zeros((p, p))
    t[0, :] = coefficients
    for i in range(1, p):
        t[i, i - 1] = 1.0
    return t


def level():
    return np.eye(1), np.array([1.0])


def trend():
    return np.array([[1.0, 1.0], [0.0, 1.0]]), np.array([1.0, 0.0])


def seasonal(period):
    """Level, then period - 1 dummy effects: the new effect is minus the sum of the others."""
    return seasonal_matrices(period)


def reference(t, z, q, h, m0, p0, y, dps=120):
    """Exact smoothed means and covariances of x_1 … x_N (NaN: missing) and the log
    likelihood, as mpmath values, or the first observed step whose predicted variance
    exceeds the noise variance more than 2^80-fold."""
    with mp.workdps(dps):
        T, Q, Z = mp.matrix(t.tolist()), mp.matrix(q.tolist()), mp.matrix([z.tolist()])
        a, P = mp.matrix(m0.tolist()), mp.matrix(p0.tolist())
        h = mp.mpf(h)
        log_two_pi = mp.log(2 * mp.pi)
        log_likelihood = mp.mpf(0)
        filtered, predicted = [], []
        for step, value in enumerate(y):
            p_mean = T * a
            p_cov = T * P * T.T + Q
            predicted.append((p_mean, p_cov))
            if np.isnan(value):
                a, P = p_mean, p_cov
            else:
                f = (Z * p_cov * Z.T)[0, 0] + h
                if f > mp.mpf(2) ** 80 * h:
                    return step
                k = p_cov * Z.T / f
                v = mp.mpf(value) - (Z * p_mean)[0, 0]
                log_likelihood -= (mp.log(f) + log_two_pi + v * v / f) / 2
                a = p_mean + k * v
                P = p_cov - k * f * k.T
                P = (P + P.T) / 2
            filtered.append((a, P))
        means, covs = [None] * len(y), [None] * len(y)
        means[-1], covs[-1] = filtered[-1]
        for i in range(len(y) - 2, -1, -1):
            a_i, p_i = filtered[i]
            p_mean, p_cov = predicted[i + 1]
            gain = p_i * T.T * mp.inverse(p_cov)
            means[i] = a_i + gain * (means[i + 1] - p_mean)
            covs[i] = p_i + gain * (covs[i + 1] - p_cov) * gain.T
        return means, covs, log_likelihood


def flat_moments(means, covs):
    flat_means = [float(v) for m in means for v in m]
    flat_covs = [float(c[r, s]) for c in covs for r in range(c.rows) for s in range(c.cols)]
    return flat_means, flat_covs


def deterministic_log_likelihood(t, z, h, m0, p0, y, dps):
    """The log likelihood of a system without innovation in closed form: the observed
    values are jointly N(H m0, H P0 H' + h I), H's rows z' T^(t+1) at the observed t."""
    with mp.workdps(dps):
        T, Z = mp.matrix(t.tolist()), mp.matrix([z.tolist()])
        m, P = mp.matrix(m0.tolist()), mp.matrix(p0.tolist())
        rows, values = [], []
        power = T
        for value in y:
            if not np.isnan(value):
                rows.append(Z * power)
                values.append(mp.mpf(value))
            power = T * power
        if not rows:
            return mp.mpf(0)
        count = len(rows)
        H = mp.matrix(count, T.rows)
        for r, row in enumerate(rows):
            for c in range(T.cols):
                H[r, c] = row[0, c]
        S = H * P * H.T + mp.mpf(h) * mp.eye(count)
        v = mp.matrix(values) - H * m
        quadratic = (v.T * mp.lu_solve(S, v))[0, 0]
        return -(mp.log(mp.det(S)) + count * mp.log(2 * mp.pi) + quadratic) / 2


def system_case(t, z, q, h, m0, p0, y, dps=120):
    """A case from full matrices: any initial covariance and observation row (zero too)."""
    t, z, q, m0, p0, y = (np.asarray(a, dtype=float) for a in (t, z, q, m0, p0, y))
    exact = reference(t, z, q, h, m0, p0, y, dps)
    flat = lambda a: [float(v) for v in np.asarray(a, dtype=float).ravel()]
    out = {
        "n": [t.shape[0]],
        "transition": flat(t),
        "observation": flat(z),
        "process_covariance": flat(q),
        "initial_mean": flat(m0),
        "initial_covariance": flat(p0),
        "observation_variance": [h],
        "y": [None if np.isnan(v) else float(v) for v in y],
    }
    if isinstance(exact, int):
        out["refused_at"] = [exact]
    else:
        means, covs, log_likelihood = exact
        out["smoothed_means"], out["smoothed_covariances"] = flat_moments(means, covs)
        out["log_likelihood"] = [float(log_likelihood)]
    return out


def case(blocks, variances, h, p0_diag, y, m0=None):
    t = block_diag(*[b[0] for b in blocks])
    z = np.concatenate([b[1] for b in blocks])
    n = t.shape[0]
    m0 = np.zeros(n) if m0 is None else m0
    return system_case(t, z, np.diag(variances), h, m0, np.diag(p0_diag), y)


def trigonometric(period, harmonic):
    """One harmonic of a trigonometric seasonal: a rotation by 2π·harmonic/period."""
    w = 2 * np.pi * harmonic / period
    return np.array([[np.cos(w), np.sin(w)], [-np.sin(w), np.cos(w)]]), np.array([1.0, 0.0])


def large_initial_covariance_cases(ar2):
    cases = {}
    line = [1.0, 1.3, 1.2, 1.6, 1.5, 1.9]
    for p0 in (1e6, 1e8, 1e12, 1e16):
        for h in (1.0, 1e-4, 1e-8, 1e-12):
            cases[f"trend without innovation, initial variance {p0:g}, noise {h:g}"] = case(
                [trend()], [0, 0], h, [p0, p0], line)
    rng = np.random.default_rng(62)
    steps = 100
    walk = 3 + 0.2 * np.arange(steps) + np.cumsum(rng.normal(0, 1, steps)) + rng.normal(0, 1, steps)
    walk[rng.random(steps) < 0.05] = np.nan
    cases["trend with innovations, initial variance 1e16, missing values"] = case(
        [trend()], [1.0, 1e-4], 1.0, [1e16, 1e16], walk)
    swing = 10 + 3 * np.sin(2 * np.pi * np.arange(60) / 12) + rng.normal(0, 0.5, 60)
    cases["level and period-12 seasonal, initial variance 1e16"] = case(
        [seasonal(12)], [0.1, 0.01] + [0] * 10, 0.25, [1e16] * 12, swing)
    weekly = 5 + 2 * np.cos(2 * np.pi * np.arange(80) / 7) + 2 * 0.85 ** np.arange(80) + rng.normal(0, 0.3, 80)
    cases["level, trigonometric seasonal and AR(2) without innovation, initial variance 1e16"] = case(
        [level(), trigonometric(7, 1), ar2], [0.01, 0, 0, 0, 0], 0.09, [1e16] * 5, weekly)
    t = np.arange(100)
    far = 20 * np.sin(t / 3) + 5 * np.cumsum(rng.normal(0, 1, 100)) + rng.normal(0, 0.01, 100)
    cases["trend and AR(2) without innovation, far from the data"] = case(
        [trend(), ar2], [0, 0, 0, 0], 1e-4, [10, 10, 1, 1], far)
    return cases


# Digits for the explosive systems. Their updates lose some 30 digits to cancellation and
# their smoothing as many again to inversion: 300 digits leave a wide margin, and 500 give
# the same doubles.
EXPLOSIVE_DPS = 300

# Digits for the closed-form log likelihood: its joint covariances reach 1e18 * 9^80, to
# which a unit noise must still add.
CLOSED_FORM_DPS = 400


def check_closed_forms(cases):
    """Every log likelihood of a system without innovation against the closed form."""
    for name, out in cases.items():
        if "refused_at" in out or any(out["process_covariance"]):
            continue
        n = out["n"][0]
        t = np.reshape(out["transition"], (n, n))
        p0 = np.reshape(out["initial_covariance"], (n, n))
        y = np.array([np.nan if v is None else v for v in out["y"]])
        exact = float(deterministic_log_likelihood(t, np.array(out["observation"]), out["observation_variance"][0],
                                                   np.array(out["initial_mean"]), p0, y, CLOSED_FORM_DPS))
        got = out["log_likelihood"][0]
        assert abs(got - exact) <= 1e-12 * max(1.0, abs(got)), (name, got, exact)


def explosive_cases():
    """Transitions without innovation whose roots exceed one, under large initial
    covariances: every direction is pinned by the data only after it has grown."""
    cases = {}
    for p0 in (1e12, 1e14, 1e16, 1e18):
        for steps in (20, 40):
            cases[f"eight explosive roots 2 to 9 without innovation, initial variance {p0:g}, {steps} steps"] = (
                np.diag(np.arange(2.0, 10.0)), np.ones(8), p0 * np.eye(8), np.sin(np.arange(steps)))
    w = 0.7
    rotation = 2.5 * np.array([[np.cos(w), -np.sin(w)], [np.sin(w), np.cos(w)]])
    jordan = np.array([[1.5, 1.0, 0.0], [0.0, 1.5, 1.0], [0.0, 0.0, 1.5]])
    wave = np.sin(np.arange(40))
    cases["rotation by 0.7 scaled by 2.5 without innovation, initial variance 1e14"] = (
        rotation, np.array([1.0, 0.0]), 1e14 * np.eye(2), wave)
    cases["Jordan block of 1.5 without innovation, initial variance 1e16"] = (
        jordan, np.array([1.0, 0.0, 0.0]), 1e16 * np.eye(3), wave)
    cases["explosive AR(2) without innovation, initial variance 1e16"] = (
        companion([1.2, 0.3]), np.array([1.0, 0.0]), 1e16 * np.eye(2), wave)
    out = {name: system_case(t, z, np.zeros((t.shape[0],) * 2), 1.0, np.zeros(t.shape[0]), p0, y, EXPLOSIVE_DPS)
           for name, (t, z, p0, y) in cases.items()}
    for name, step in BEYOND_RESOLUTION.items():
        out[name]["beyond_resolution_at"] = [step]
    # The roots 2 to 9 end in means of 1e8 and more, built up through gains that grow
    # ninefold a step, and in variances from 1e-68 to 1e16: a double-precision square-root
    # recursion (a Householder one too) lands within a few 1e-7 of the largest mean and
    # variance, the means within 1e-4 of their own standard deviations at 20 steps,
    # though the exact means move by 1e-16 for a change of one ulp in the series. Their
    # log likelihoods stay within 1e-9.
    for name in out:
        if name.startswith("eight explosive roots"):
            out[name]["tolerance"] = [1e-6]
    return out


# The observations at which the square-root recursion refuses the roots 2 to 9 under the
# two largest initial variances: there its rows outgrow the unit noise so far (some 1e13
# times in the state's units) that an orthogonalisation's rank cut-off, relative to the
# rows, has left out a spread of the noise's own size where the observation sees it. The
# series up to the step before are answered exactly. The exact moments and log likelihood
# stay in the case, for what the refusal stands in for.
BEYOND_RESOLUTION = {
    f"eight explosive roots 2 to 9 without innovation, initial variance {p0:g}, {steps} steps": step
    for p0, step in ((1e16, 6), (1e18, 5)) for steps in (20, 40)
}


# A decaying four-state system without innovation (spectral radius 0.966, a complex pair)
# and a full initial covariance shape, so that nothing lines up with the coordinate axes.
FOUR_STATE = np.array([[-0.2657, 0.1624, -0.0343, -0.1468], [0.0168, 0.3827, 0.2677, -0.0760],
                       [0.2139, -0.8015, 0.3112, 0.3426], [0.7780, 0.0267, 0.3063, 0.9336]])
FOUR_STATE_SHAPE = np.array([[30.78, 0.12, 8.206, -9.507], [0.12, 2.835, -0.9908, 1.63],
                             [8.206, -0.9908, 3.776, -2.309], [-9.507, 1.63, -2.309, 7.321]])


def predicted_moments(t, m0, p0, steps):
    """T^k m0 and T^k P0 T^k' for k = 1 … steps, flat."""
    T, m, P = mp.matrix(t.tolist()), mp.matrix(m0.tolist()), mp.matrix(p0.tolist())
    means, covs = [], []
    for _ in range(steps):
        m, P = T * m, T * P * T.T
        means.append(m)
        covs.append(P)
    return flat_moments(means, covs)


def uninformative_cases(ar3):
    """Series that tell nothing about the state, in either of two ways: every value
    missing, or a zero observation row (observed, so each step still adds the noise's own
    density to the log likelihood). The smoothed moments must stay the predicted ones,
    however large the initial covariance against the noise."""
    steps = 30
    systems = []
    for s in (1.0, 1e7, 1e14, 1e21):
        systems.append((f"four-state decaying system without innovation, {{}}, initial covariance {s:g} times a "
                        f"full matrix, noise 1", FOUR_STATE, np.ones(4), np.zeros(4), s * FOUR_STATE_SHAPE, 1.0))
    systems.append(("four-state decaying system without innovation, {}, initial covariance 1 times a full matrix, "
                    "noise 1e-21", FOUR_STATE, np.ones(4), np.zeros(4), FOUR_STATE_SHAPE, 1e-21))
    systems.append(("four-state decaying system without innovation, {}, initial covariance 1e+07 times a full "
                    "matrix, noise 1, initial mean away from zero", FOUR_STATE, np.ones(4),
                    np.array([1.0, -2.0, 0.5, 3.0]), 1e7 * FOUR_STATE_SHAPE, 1.0))
    for s in (1.0, 1e7, 1e14, 1e21):
        systems.append((f"AR(3) without innovation, {{}}, initial variance {s:g}, noise 1", ar3[0], ar3[1],
                        np.zeros(3), s * np.eye(3), 1.0))
    cases = {}
    for template, t, z, m0, p0, h in systems:
        n = t.shape[0]
        for form, row, y in (("all values missing", z, np.full(steps, np.nan)),
                             ("zero observation row", np.zeros(n), np.zeros(steps))):
            name = template.format(form)
            cases[name] = system_case(t, row, np.zeros((n, n)), h, m0, p0, y)
            means, covs = predicted_moments(t, m0, p0, steps)
            assert cases[name]["smoothed_means"] == means, name
            assert cases[name]["smoothed_covariances"] == covs, name
            density = 0.0 if form == "all values missing" else float(-steps * mp.log(2 * mp.pi * h) / 2)
            assert abs(cases[name]["log_likelihood"][0] - density) <= 1e-14 * abs(density), name
    return cases


def gap_cases():
    """Runs of missing values at the start, in the middle and at the end of a series on the
    four-state system: the smoother must carry the moments across the run both ways."""
    t = np.arange(60)
    data = np.sin(0.3 * t) + 0.1 * np.cos(1.7 * t)
    cases = {}
    for where, start in (("leading", 0), ("middle", 20), ("trailing", 40)):
        y = data.copy()
        y[start:start + 20] = np.nan
        name = f"four-state decaying system without innovation, {where} run of 20 missing values"
        cases[name] = system_case(FOUR_STATE, np.ones(4), np.zeros((4, 4)), 1.0, np.zeros(4), 1e7 * FOUR_STATE_SHAPE, y)
    return cases


def main():
    cases = {}
    steps = 80
    # The series of the structural reproducer: a line, a decaying swing and noise.
    issue_y = 1 + 0.05 * np.arange(steps) + 2 * 0.85 ** np.arange(steps) + np.random.default_rng(11).normal(0, 0.5,
                                                                                                           steps)
    ar2 = (companion([0.5, 0.3]), np.array([1.0, 0.0]))
    ar3 = (companion([0.7, 0.26, -0.072]), np.array([1.0, 0.0, 0.0]))
    cases["trend and AR(2) without innovations"] = case([trend(), ar2], [0, 0, 0, 0], 1.0, [1, 1, 1, 1], issue_y)
    cases["trend and AR(2) without innovations, initial variances 10 and 1"] = case(
        [trend(), ar2], [0, 0, 0, 0], 1.0, [10, 10, 1, 1], issue_y)

    rng = np.random.default_rng(20260415)
    walk = np.cumsum(rng.normal(0, 0.3, steps)) + rng.normal(0, 0.7, steps)
    swing = 3 * np.sin(0.5235987755982988 * np.arange(steps))
    for name, ar, zeros in (("AR(2)", ar2, [0, 0]), ("AR(3)", ar3, [0, 0, 0])):
        cases[f"level and {name} without innovation"] = case([level(), ar], [0.1] + zeros, 0.5, [4] + [1] * len(zeros),
                                                             walk + 2 * 0.8 ** np.arange(steps))
        cases[f"trend and {name} without innovation"] = case([trend(), ar], [0.1, 0.01] + zeros, 0.5,
                                                             [4, 1] + [1] * len(zeros), walk + 0.02 * np.arange(steps))
        cases[f"seasonal and {name} without innovation"] = case([seasonal(4), ar], [0.1, 0.05, 0, 0] + zeros, 0.5,
                                                                [4, 2, 2, 2] + [1] * len(zeros), walk + swing)
    cases["trend and AR(2) with innovation 1e-14"] = case([trend(), ar2], [0, 0, 1e-14, 0], 1.0, [1, 1, 1, 1],
                                                          issue_y)
    cases.update(large_initial_covariance_cases(ar2))
    cases.update(explosive_cases())
    cases.update(uninformative_cases(ar3))
    cases.update(gap_cases())
    check_closed_forms(cases)

    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "singular_smoother.json")
    with open(path, "w") as f:
        json.dump(cases, f, separators=(",", ":"))
        f.write("\n")


if __name__ == "__main__":
    main()
