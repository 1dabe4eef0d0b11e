"""Reference smoothed moments and log likelihoods for state-space systems whose factors
leave out a spread at an orthogonalisation's rank cut-off, and which of them the
recursion must answer and which it must refuse.

The cut-off is relative to each stacked row's scale, so rows far larger than the noise
leave out spreads of the noise's own size. Whether that matters depends on where the
spread lies. The cases marked "answered" leave theirs in directions that no observation,
now or later through the transition, sees more than the recursion resolves, and their
answer is exact: a structural level with an AR(2) block and 8 to 32 regressors at
diffuse starts of 1e12 to 1e17 times the noise (per-time observation rows); a local
level beside a decaying block that the observation row never sees, at 1e22 and 1e32
times the noise, and beside an explosive one (roots 1.2 and 0.5, "explosive_unseen").
Each was refused by the earlier rule, which judged every spread left out against the
noise of the next observation, at the index in "earlier_rule_refused_at". The two with
AR roots 0.95 and 0.5 at 1e17 leave out, in the caller's coordinates, a spread the
observations would see; the recursion answers them in the coordinates of the
transition's ordered Schur form, where each mode is rounded at its own size.

The cases marked "refused" leave out a spread that the observations see: the roots 2 to
9 on a diagonal under an initial variance of 1e16 (the same system as the 40-step one in
singular_smoother.json, which pins its refusal beside the other explosive ones), whose
log likelihood without the refusal came out at -2.3e6 for an exact -641.58; and an AR(2)
block with a double root of 0.999 and an initial variance of 1e24 that reaches the
observation only through a 20-step delay line, whose rounding at 1e12 is carried
undamped to where it is seen: without the refusal its log likelihood was 9.5e-5 off and
its smoothed means 3.4e-4 of their standard deviations, where a one-ulp change of the
inputs moves the exact ones by 1e-11 at most. So are random stable systems whose process
covariance is of rank one (v v', exact in double precision) with coordinates at scales
from 1e-10 to 1e10: the spreads left out there are seen, and without the refusal their
smoothed means came back 6.7e-5 to 4.8e-3 of their standard deviations off and their
covariances up to 1.4e-2 of their largest entry, though their log likelihoods were
exact. Two of rank two (G G', noise down to 1e-22 of the observation's variance) are
answered, to the tolerance of their means in "mean_tolerance": the factor of Q keeps the
positive part of what its eliminations leave at rounding.

The moments come from the covariance-form Kalman filter, smoothed by the Rauch-Tung-
Striebel recursion of make_singular_smoother_fixtures.py where the observation row is
constant and the transition invertible, and otherwise by de Jong's backward recursion,
which inverts no predicted covariance (a delay line's transition is singular) and takes
per-time rows; both run in mpmath at 120 digits (300 for the explosive roots). Every
reference is computed again by de Jong's recursion at 40 more digits and must agree to
50 digits of the log likelihood, of each smoothed mean vector's scale and of each
covariance's largest entry. Every case that is not to be refused is well conditioned: a
one-ulp change of T, of the observation rows, of Q (of its factor, so that its rank
stays) and of the series moves the exact log likelihood by less than 1e-12 of itself,
the smoothed means by less than 1e-9 of their standard deviations and the covariances by
less than 1e-11 of their block's largest entry. For the unseen blocks the script checks that the
log likelihood is the level's alone and that the block's smoothed moments are its
predicted ones, T^k m0 and T^k P0 T^k' + sum_j T^j Q T^j'.

"blocks" lists the groups of coordinates that nothing couples (transition, process and
initial covariances, observation rows); a covariance is judged against the largest entry
of its own block. Initial moments describe the state one step before the first
observation; smoothed entry t is the state observed by y_t.

Writes left_out_spread.json beside this script; the C++ tests read only the JSON.
Needs numpy, scipy and mpmath.
    python3 make_spread_fixtures.py
"""

import json
import os
import time
import zlib

import mpmath as mp
import numpy as np
from scipy.linalg import block_diag, solve_discrete_lyapunov

from make_singular_smoother_fixtures import companion
from make_singular_smoother_fixtures import reference as constant_row_reference

DPS = 120
EXPLOSIVE_DPS = 300
CHECK_EXTRA_DPS = 40
AGREED_DIGITS = 50

# Whether the recursion must answer the level beside an unseen explosive block
# ("answered") or refuse it ("refused").
EXPLOSIVE_UNSEEN_EXPECT = "answered"

# Where the earlier rule refused each case, measured by its filter.
EARLIER_RULE_REFUSED_AT = {
    "structural level, AR(2) roots 0.9 and 0.1, 16 regressors near 100, diffuse 1e13": 7,
    "structural level, AR(2) roots 0.95 and 0.1, 8 regressors near 1000, diffuse 1e12": 8,
    "structural level, AR(2) roots 0.852 and -0.352, 32 regressors near 10, diffuse 1e17": 11,
    "structural level, AR(2) roots 0.95 and 0.5, 16 regressors near 100, diffuse 1e17": 12,
    "structural level, AR(2) roots 0.95 and 0.5, 32 regressors near 10, diffuse 1e17": 11,
    "local level beside an unseen AR(2), initial variance 1e32": 34,
    "local level beside an unseen AR(3), initial variance 1e22": 25,
    "local level beside an unseen explosive AR(2), roots 1.2 and 0.5": 158,
    "rank-one process covariance at mixed scales, seed 305, n = 5": 21,
    "rank-one process covariance at mixed scales, seed 314, n = 7": 24,
    "rank-one process covariance at mixed scales, seed 5, n = 9": 22,
    "rank-one process covariance at mixed scales, seed 1119, n = 11": 6,
    "rank-one process covariance at mixed scales, seed 1225, n = 7": 28,
    "rank-one process covariance at mixed scales, seed 342, n = 10": 23,
    "rank-two process covariance G G' at mixed scales, seed 52, n = 12": 9,
    "rank-two process covariance G G' at mixed scales, seed 161, n = 12": 9,
    "eight explosive roots 2 to 9, initial variance 1e16": 5,
    "AR(2) with a double root of 0.999 through a 20-step delay line, initial variance 1e24": 3,
}


# ---------------------------------------------------------------- references

def mpf_matrix(a):
    return [[v if isinstance(v, mp.mpf) else mp.mpf(float(v)) for v in row] for row in a]


def sparse_rows(t):
    """T's non-zero entries, row by row, as (column, value)."""
    n = t.shape[0]
    return [[(j, mp.mpf(float(t[i, j]))) for j in range(n) if t[i, j] != 0] for i in range(n)]


def sparse_times(rows, a):
    """T A for T given by sparse_rows and a dense A."""
    width = len(a[0])
    zero = mp.mpf(0)
    return [[mp.fsum(v * a[j][c] for j, v in row) if row else zero for c in range(width)] for row in rows]


def times_sparse_transpose(a, rows):
    """A T' for a dense A and T given by sparse_rows."""
    zero = mp.mpf(0)
    return [[mp.fsum(v * ai[j] for j, v in row) if row else zero for row in rows] for ai in a]


def filter_pass(t, rows, q, h, m0, p0, y, dps, keep=True):
    """The covariance-form filter with observation row rows[t] at step t; q may hold
    mpf entries (an exact product of a factor). Returns the log likelihood and, per step,
    the predicted moments with what the smoother needs."""
    n = t.shape[0]
    with mp.workdps(dps):
        T = sparse_rows(t)
        Q = mpf_matrix(q)
        noise = mp.mpf(float(h))
        a = [mp.mpf(float(v)) for v in m0]
        P = mpf_matrix(p0)
        log_two_pi = mp.log(2 * mp.pi)
        log_likelihood = mp.mpf(0)
        steps = []
        for step, value in enumerate(y):
            predicted_mean = [mp.fsum(v * a[j] for j, v in row) if row else mp.mpf(0) for row in T]
            predicted = times_sparse_transpose(sparse_times(T, P), T)
            for i in range(n):
                for k in range(i, n):
                    s = (predicted[i][k] + predicted[k][i]) / 2 + Q[i][k]
                    predicted[i][k] = predicted[k][i] = s
            if np.isnan(value):
                steps.append((predicted_mean, predicted, None) if keep else None)
                a, P = predicted_mean, predicted
                continue
            z = [(j, mp.mpf(float(rows[step][j]))) for j in range(n) if rows[step][j] != 0]
            pz = [mp.fsum(v * predicted[i][j] for j, v in z) for i in range(n)]
            f = mp.fsum(v * pz[j] for j, v in z) + noise
            innovation = mp.mpf(float(value)) - mp.fsum(v * predicted_mean[j] for j, v in z)
            log_likelihood -= (mp.log(f) + log_two_pi + innovation * innovation / f) / 2
            a = [predicted_mean[i] + pz[i] * innovation / f for i in range(n)]
            P = [[predicted[i][k] - pz[i] * pz[k] / f for k in range(n)] for i in range(n)]
            steps.append((predicted_mean, predicted, (z, pz, f, innovation)) if keep else None)
        return log_likelihood, steps


def row_reference(t, rows, q, h, m0, p0, y, dps):
    """Smoothed means and covariances (lists of mpf) and the log likelihood, by de Jong's
    backward recursion r, N over the filter's steps: no predicted covariance is
    inverted, so a singular transition is smoothed too."""
    n = t.shape[0]
    log_likelihood, steps = filter_pass(t, rows, q, h, m0, p0, y, dps)
    with mp.workdps(dps):
        transposed = sparse_rows(t.T)
        r = [mp.mpf(0)] * n
        N = [[mp.mpf(0)] * n for _ in range(n)]
        means, covs = [None] * len(steps), [None] * len(steps)
        for step in range(len(steps) - 1, -1, -1):
            predicted_mean, predicted, observed = steps[step]
            # u = T' r and M = T' N T carry the later steps back across the transition.
            u = [mp.fsum(v * r[j] for j, v in row) if row else mp.mpf(0) for row in transposed]
            M = times_sparse_transpose(sparse_times(transposed, N), transposed)
            if observed is None:
                r, N = u, M
            else:
                z, pz, f, innovation = observed
                gain = [p / f for p in pz]
                gain_u = mp.fsum(gain[i] * u[i] for i in range(n))
                # r = z v / F + (I - z k') u,  N = z z' / F + (I - z k') M (I - k z').
                r = list(u)
                for j, v in z:
                    r[j] += v * (innovation / f - gain_u)
                gain_m = [mp.fsum(gain[i] * M[i][c] for i in range(n)) for c in range(n)]
                gain_m_gain = mp.fsum(gain_m[c] * gain[c] for c in range(n))
                N = [list(row) for row in M]
                for j, v in z:
                    for c in range(n):
                        N[j][c] -= v * gain_m[c]
                        N[c][j] -= v * gain_m[c]
                for j, v in z:
                    for k, w in z:
                        N[j][k] += v * w * (gain_m_gain + 1 / f)
            pn = [[mp.fsum(predicted[i][j] * N[j][c] for j in range(n)) for c in range(n)] for i in range(n)]
            means[step] = [predicted_mean[i] + mp.fsum(predicted[i][j] * r[j] for j in range(n)) for i in range(n)]
            cov = [[predicted[i][c] - mp.fsum(pn[i][j] * predicted[j][c] for j in range(n)) for c in range(n)]
                   for i in range(n)]
            for i in range(n):
                for c in range(i + 1, n):
                    cov[i][c] = cov[c][i] = (cov[i][c] + cov[c][i]) / 2
            covs[step] = cov
        return means, covs, log_likelihood


def agreed_digits(first, second):
    """How many digits two references share: of the log likelihood against max(1, |ll|),
    of each smoothed mean vector against the larger of its largest entry and largest
    standard deviation, of each covariance against its largest entry."""
    (means_a, covs_a, ll_a), (means_b, covs_b, ll_b) = first, second
    with mp.workdps(DPS + 200):
        worst = abs(ll_a - ll_b) / max(1, abs(ll_a))
        for ma, mb, ca, cb in zip(means_a, means_b, covs_a, covs_b):
            n = len(ma)
            largest = max(abs(ca[i][j]) for i in range(n) for j in range(n))
            scale = max(max(abs(v) for v in ma), mp.sqrt(max(ca[i][i] for i in range(n))))
            if scale > 0:
                worst = max(worst, max(abs(ma[i] - mb[i]) for i in range(n)) / scale)
            if largest > 0:
                worst = max(worst, max(abs(ca[i][j] - cb[i][j]) for i in range(n) for j in range(n)) / largest)
        return float("inf") if worst == 0 else float(-mp.log10(worst))


def exact_reference(t, rows, q, h, m0, p0, y, dps):
    """The reference at dps digits, checked against de Jong's recursion at dps + 40."""
    constant = all(np.array_equal(row, rows[0]) for row in rows)
    plain_q = all(not isinstance(v, mp.mpf) for row in q for v in row)
    if constant and plain_q and np.linalg.matrix_rank(t) == t.shape[0]:
        means, covs, log_likelihood = constant_row_reference(t, rows[0], np.asarray(q), h, m0, p0, y, dps)
        with mp.workdps(dps):
            primary = ([[m[i] for i in range(m.rows)] for m in means],
                       [[[c[i, j] for j in range(c.cols)] for i in range(c.rows)] for c in covs], log_likelihood)
    else:
        primary = row_reference(t, rows, q, h, m0, p0, y, dps)
    check = row_reference(t, rows, q, h, m0, p0, y, dps + CHECK_EXTRA_DPS)
    digits = agreed_digits(primary, check)
    assert digits >= AGREED_DIGITS, digits
    return primary, digits


# ---------------------------------------------------------------- conditioning

def one_ulp(a, rng):
    """Every non-zero entry moved one ulp up or down at random."""
    a = np.asarray(a, dtype=float)
    return np.where(a != 0, a + rng.choice([-1.0, 1.0], size=a.shape) * np.spacing(np.abs(a)), a)


def exact_product(factor, dps):
    """G G' in mpf, exactly."""
    with mp.workdps(dps):
        g = [[mp.mpf(float(v)) for v in row] for row in factor]
        return [[mp.fsum(a * b for a, b in zip(gi, gj)) for gj in g] for gi in g]


def doubles(means, covs, log_likelihood):
    return (np.array([[float(v) for v in m] for m in means]),
            np.array([[[float(v) for v in row] for row in c] for c in covs]), float(log_likelihood))


def check_conditioning(name, t, rows, q, factor, h, m0, p0, y, exact, blocks, dps):
    """A one-ulp change of T, the rows, Q (through its factor when it has one) and the
    series moves the exact answer far less than the tests allow."""
    means, covs, log_likelihood = doubles(*exact)
    sd = np.sqrt(np.maximum(np.einsum("tii->ti", covs), 0.0))
    floor = 1e-12 * np.abs(means).max(axis=1, keepdims=True)
    rng = np.random.default_rng(2718)
    for _ in range(2):
        if factor is not None:
            moved_q = exact_product(one_ulp(factor, rng), dps)
        else:
            moved_q = np.triu(one_ulp(q, rng))
            moved_q = moved_q + np.triu(moved_q, 1).T
        moved = doubles(*row_reference(one_ulp(t, rng), one_ulp(rows, rng), moved_q, h, m0, p0, one_ulp(y, rng),
                                       dps))
        assert abs(moved[2] - log_likelihood) <= 1e-12 * abs(log_likelihood), (name, moved[2], log_likelihood)
        mean_moved = np.max(np.abs(moved[0] - means) / np.maximum(sd, floor))
        assert mean_moved <= 1e-9, (name, mean_moved)
        assert covariance_error(moved[1], covs, blocks) <= 1e-11, name


def covariance_error(got, expected, blocks):
    """The largest error of any covariance entry against the largest entry of its block
    (across two blocks, against the geometric mean of theirs)."""
    worst = 0.0
    for g, e in zip(got, expected):
        scale = [np.abs(e[np.ix_(b, b)]).max() for b in blocks]
        for a, ba in enumerate(blocks):
            for c, bc in enumerate(blocks):
                err = np.abs(g[np.ix_(ba, bc)] - e[np.ix_(ba, bc)]).max()
                worst = max(worst, err / np.sqrt(scale[a] * scale[c]))
    return worst


def coupled_blocks(t, rows, q, p0):
    """Groups of coordinates that no transition, covariance or observation row couples."""
    n = t.shape[0]
    parent = list(range(n))

    def find(i):
        while parent[i] != i:
            parent[i] = parent[parent[i]]
            i = parent[i]
        return i

    def join(i, j):
        parent[find(i)] = find(j)

    for m in (t, q, p0):
        for i, j in zip(*np.nonzero(np.asarray(m, dtype=float))):
            join(int(i), int(j))
    for row in rows:
        seen = np.flatnonzero(row)
        for j in seen[1:]:
            join(int(seen[0]), int(j))
    groups = {}
    for i in range(n):
        groups.setdefault(find(i), []).append(i)
    return sorted(groups.values())


# ---------------------------------------------------------------- cases

def make_case(name, t, z, q, h, m0, p0, y, expect, rows=None, factor=None, dps=DPS, mean_tolerance=None):
    """One fixture entry; rows (N x n) replaces the constant row z when given, factor is
    Q's exact factor when Q is of lower rank, and mean_tolerance (in standard deviations)
    replaces the tests' own for the smoothed means of a case answered less closely."""
    t, q, m0, p0, y = (np.asarray(a, dtype=float) for a in (t, q, m0, p0, y))
    every_row = np.asarray(rows, dtype=float) if rows is not None else np.tile(np.asarray(z, dtype=float), (len(y), 1))
    if factor is not None:
        assert exact_product(factor, 2 * DPS) == mpf_matrix(q), name
    exact, digits = exact_reference(t, every_row, q, h, m0, p0, y, dps)
    blocks = coupled_blocks(t, every_row, q, p0)
    if expect != "refused":
        check_conditioning(name, t, every_row, q, factor, h, m0, p0, y, exact, blocks, dps)
    means, covs, log_likelihood = exact
    flat = lambda a: [float(v) for v in np.asarray(a, dtype=float).ravel()]
    out = {
        "n": [t.shape[0]],
        "transition": flat(t),
        "observation": flat(every_row[0]),
        "process_covariance": flat(q),
        "initial_mean": flat(m0),
        "initial_covariance": flat(p0),
        "observation_variance": [float(h)],
        "y": [None if np.isnan(v) else float(v) for v in y],
        "log_likelihood": [float(log_likelihood)],
        "smoothed_means": [float(v) for m in means for v in m],
        "smoothed_covariances": [float(v) for c in covs for row in c for v in row],
        "blocks": [[float(i) for i in b] for b in blocks],
        "expect": expect,
        "reference_digits": [round(min(digits, 999.0), 1)],
    }
    if name in EARLIER_RULE_REFUSED_AT:
        out["earlier_rule_refused_at"] = [EARLIER_RULE_REFUSED_AT[name]]
    if mean_tolerance is not None:
        out["mean_tolerance"] = [mean_tolerance]
    if rows is not None:
        out["observation_rows"] = flat(every_row)
    return out, exact


def ar_from_roots(roots):
    return companion(list(-np.poly(roots)[1:]))


def structural(steps, regressors, scale, diffuse, roots, seed):
    """Level (innovation 0.01) + AR(2) without innovation + static regressors, seen
    through rows (1, 1, 0, x_t) at unit noise from a diffuse start."""
    rng = np.random.default_rng(seed)
    x = scale * (1 + 0.3 * rng.normal(size=(steps, regressors)))
    beta = rng.normal(size=regressors)
    y = 5 + np.cumsum(rng.normal(0, 0.1, steps)) + x @ beta + rng.normal(0, 1, steps)
    n = 3 + regressors
    t = np.eye(n)
    t[1:3, 1:3] = [[roots[0] + roots[1], -roots[0] * roots[1]], [1.0, 0.0]]
    q = np.zeros((n, n))
    q[0, 0] = 0.01
    rows = np.zeros((steps, n))
    rows[:, 0] = 1
    rows[:, 1] = 1
    rows[:, 3:] = x
    return t, rows, q, 1.0, np.zeros(n), diffuse * np.eye(n), y


FORECAST_STEPS = 10


def forecast_reference(t, rows, q, h, m0, p0, y, future_rows, dps):
    """Observation means and variances of the future rows from the exact last filtered
    state: m <- T m, P <- T P T' + Q, then z' m and z' P z + h."""
    _, steps = filter_pass(t, rows, q, h, m0, p0, y, dps)
    n = t.shape[0]
    with mp.workdps(dps):
        predicted_mean, predicted, (z, pz, f, innovation) = steps[-1]
        m = [predicted_mean[i] + pz[i] * innovation / f for i in range(n)]
        P = [[predicted[i][k] - pz[i] * pz[k] / f for k in range(n)] for i in range(n)]
        T, Q = sparse_rows(t), mpf_matrix(q)
        means, variances = [], []
        for row in future_rows:
            m = [mp.fsum(v * m[j] for j, v in r) if r else mp.mpf(0) for r in T]
            P = times_sparse_transpose(sparse_times(T, P), T)
            P = [[P[i][k] + Q[i][k] for k in range(n)] for i in range(n)]
            zs = [mp.mpf(float(v)) for v in row]
            means.append(float(mp.fsum(zs[j] * m[j] for j in range(n))))
            variances.append(float(mp.fsum(zs[i] * P[i][j] * zs[j] for i in range(n) for j in range(n)) + h))
        return means, variances


def structural_cases():
    cases = {}
    for steps, regressors, scale, diffuse, roots, seed, label in (
            (100, 16, 100.0, 1e13, (0.9, 0.1), 4, "16 regressors near 100, diffuse 1e13"),
            (100, 8, 1000.0, 1e12, (0.95, 0.1), 0, "8 regressors near 1000, diffuse 1e12"),
            (30, 32, 10.0, 1e17, (0.852, -0.352), 0, "32 regressors near 10, diffuse 1e17"),
            (100, 16, 100.0, 1e17, (0.95, 0.5), 0, "16 regressors near 100, diffuse 1e17"),
            (100, 32, 10.0, 1e17, (0.95, 0.5), 2, "32 regressors near 10, diffuse 1e17")):
        t, rows, q, h, m0, p0, y = structural(steps, regressors, scale, diffuse, roots, seed)
        name = f"structural level, AR(2) roots {roots[0]:g} and {roots[1]:g}, {label}"
        cases[name], exact = make_case(name, t, rows[0], q, h, m0, p0, y, "answered", rows=rows)
        if roots == (0.95, 0.5):
            # Answered in the transition's Schur coordinates: the forecast goes on from
            # the factor those coordinates give back, over rows drawn apart from the series.
            rng = np.random.default_rng(seed + 1000)
            future = np.zeros((FORECAST_STEPS, t.shape[0]))
            future[:, 0] = future[:, 1] = 1.0
            future[:, 3:] = scale * (1 + 0.3 * rng.normal(size=(FORECAST_STEPS, regressors)))
            means, variances = forecast_reference(t, rows, q, h, m0, p0, y, future, DPS)
            cases[name]["forecast_rows"] = [float(v) for v in future.ravel()]
            cases[name]["forecast_means"] = means
            cases[name]["forecast_variances"] = variances
        if seed == 4:
            # The example the recursion once refused, whose exact value the tests quote.
            assert abs(float(exact[2]) - -495.87314550293806) < 1e-12, float(exact[2])
    return cases


def unseen_block(block, block_p0, block_q, h, steps, seed, block_m0):
    """A local level (innovation 0.5, initial variance 100) seen with noise h beside a
    block that the observation row does not see."""
    p = block.shape[0]
    n = 1 + p
    t = block_diag(np.eye(1), block)
    z = np.zeros(n)
    z[0] = 1.0
    q = np.zeros((n, n))
    q[0, 0] = 0.5
    q[1:, 1:] = block_q
    m0 = np.r_[0.0, block_m0]
    p0 = block_diag(np.array([[100.0]]), block_p0)
    rng = np.random.default_rng(seed)
    y = 3 + np.cumsum(rng.normal(0, np.sqrt(0.5), steps)) + rng.normal(0, np.sqrt(h), steps)
    return t, z, q, h, m0, p0, y


def check_unseen(name, t, z, q, h, m0, p0, y, exact):
    """The level's log likelihood alone; the block's predicted moments; no cross term."""
    means, covs, log_likelihood = exact
    with mp.workdps(DPS):
        level, _ = filter_pass(t[:1, :1], np.ones((len(y), 1)), q[:1, :1], h, m0[:1], p0[:1, :1], y, DPS, keep=False)
        assert abs(level - log_likelihood) <= mp.mpf(10) ** -AGREED_DIGITS * abs(level), name
        T, Q = mp.matrix(t[1:, 1:].tolist()), mp.matrix(q[1:, 1:].tolist())
        mean, cov = mp.matrix(m0[1:].tolist()), mp.matrix(p0[1:, 1:].tolist())
        p = T.rows
        for step in range(len(y)):
            mean, cov = T * mean, T * cov * T.T + Q
            scale = max(abs(cov[i, j]) for i in range(p) for j in range(p))
            tolerance = mp.mpf(10) ** -AGREED_DIGITS * scale
            for i in range(p):
                assert abs(means[step][1 + i] - mean[i]) <= mp.mpf(10) ** -AGREED_DIGITS * mp.sqrt(scale), name
                assert abs(covs[step][0][1 + i]) <= tolerance and abs(covs[step][1 + i][0]) <= tolerance, name
                for j in range(p):
                    assert abs(covs[step][1 + i][1 + j] - cov[i, j]) <= tolerance, name


def unseen_cases():
    cases = {}
    for name, block, block_p0, block_q, h, steps, block_m0 in (
            ("local level beside an unseen AR(2), initial variance 1e32", companion([0.5, 0.3]), 1e32 * np.eye(2),
             np.diag([1.0, 0.0]), 1.0, 60, [1.0, -2.0]),
            ("local level beside an unseen AR(3), initial variance 1e22", ar_from_roots([0.9, 0.6, -0.3]),
             1e22 * np.eye(3), np.diag([1e-6, 0.0, 0.0]), 1.0, 60, [1.0, -2.0, 0.5]),
            ("local level beside an unseen explosive AR(2), roots 1.2 and 0.5", ar_from_roots([1.2, 0.5]),
             100.0 * np.eye(2), np.diag([1e4, 0.0]), 1e6, 500, [1.0, -2.0])):
        t, z, q, h, m0, p0, y = unseen_block(block, block_p0, block_q, h, steps, 1, np.asarray(block_m0))
        explosive = "explosive" in name
        expect = EXPLOSIVE_UNSEEN_EXPECT if explosive else "answered"
        cases[name], exact = make_case(name, t, z, q, h, m0, p0, y, expect)
        check_unseen(name, t, z, q, h, m0, p0, y, exact)
        if explosive:
            cases[name]["explosive_unseen"] = [1.0]
    return cases


def round_bits(a, bits):
    """Each value to `bits` significant bits, so that products of a few are exact."""
    m, e = np.frexp(a)
    return np.ldexp(np.round(m * 2.0 ** bits) / 2.0 ** bits, e)


def mixed_scale_system(seed, rank):
    """A stable random system in coordinates whose scales run from 1e-10 to 1e10: T =
    D A D^-1 for a random A of spectral radius 0.5 to 0.95 (rank one) or 0.05 to 0.3
    (rank two), Q = G G' with G's rows at those scales (26 significant bits for v v',
    8 for G G', so that Q is its exact product in doubles), P0 = diag at the same scales.
    Rank one: z random normal, h 1e-6 to 1e4 times the median stationary variance; rank
    two: z random normal in the coordinates' units (seed 161) or not (seed 52), h 1e-22 to
    1e-16 times the stationary variance of the observation. 30 or 10 values simulated."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(2, 13))
    a = rng.normal(size=(n, n))
    radius = (0.5, 0.95) if rank == 1 else (0.05, 0.3)
    a = a / np.max(np.abs(np.linalg.eigvals(a))) * rng.uniform(*radius)
    if rank == 1:
        g = round_bits(rng.normal(size=n) * 10.0 ** rng.uniform(-10, 10, n), 26)[:, None]
    else:
        scales = 10.0 ** rng.uniform(-10, 10, n)
        g = round_bits(rng.normal(size=(n, 2)) * scales[:, None], 8)
    q = g @ g.T
    d = np.sqrt(np.einsum("ij,ij->i", g, g))
    t = a * d[:, None] / d[None, :]
    z = rng.normal(size=n)
    if rank == 2 and seed == 161:
        z = z / d
    p0 = np.diag(d ** 2 * rng.uniform(0.5, 2.0, n))
    # The stationary covariance D S D, S from the scaled system, where the Lyapunov solve
    # is well conditioned.
    scaled = solve_discrete_lyapunov(a, (g / d[:, None]) @ (g / d[:, None]).T)
    if rank == 1:
        base = np.median(d * np.diag(scaled) * d)
        h = base * 10.0 ** rng.uniform(-6, 4)
    else:
        base = (z * d) @ scaled @ (z * d)
        h = base * 10.0 ** rng.uniform(-22, -16)
    # Four digits: the seeds were picked by what the recursion does with these systems,
    # which must not hang on the last bits of a Lyapunov solve.
    h = float(f"{h:.4g}")
    steps = 30 if rank == 2 else int(rng.choice([10, 30]))
    x = np.sqrt(np.diag(p0)) * rng.normal(size=n)
    y = np.empty(steps)
    for step in range(steps):
        x = t @ x + g @ rng.normal(size=g.shape[1])
        y[step] = z @ x + np.sqrt(h) * rng.normal()
    return t, z, q, h, np.zeros(n), p0, y, g


RANK_ONE_SEEDS = (305, 314, 5, 1119, 1225, 342)
# Refused for the spread their cut-offs leave out (seeds 1225 and 342 by the rule on what
# the observation sees of it alone), answered where a recursion with cut-offs 2^14 times
# lower agrees: their answers are exact to 6.9e-8 and 6.7e-8 of their standard
# deviations. The other four stay refused: their answers move with the cut-off.
RANK_ONE_ANSWERED = (1225, 342)
RANK_TWO_SEEDS = (52, 161)
# The rank-two systems are answered since the factor of Q keeps the positive part of what
# its eliminations leave at rounding; seed 161 (h 1e-22 to 1e-16 of the observation's
# variance, z in the coordinates' units) comes within 1.2e-5 of its standard deviations,
# seed 52 within 4.3e-7 (1.5e-6 in units of 1e-6).
ANSWERED_MEAN_TOLERANCE = {52: 5e-6, 161: 5e-5}


def mixed_scale_cases():
    cases = {}
    for rank, seeds, label in ((1, RANK_ONE_SEEDS, "rank-one process covariance"),
                               (2, RANK_TWO_SEEDS, "rank-two process covariance G G'")):
        for seed in seeds:
            t, z, q, h, m0, p0, y, g = mixed_scale_system(seed, rank)
            name = f"{label} at mixed scales, seed {seed}, n = {t.shape[0]}"
            tolerance = ANSWERED_MEAN_TOLERANCE.get(seed) if rank == 2 else None
            answered = tolerance is not None or (rank == 1 and seed in RANK_ONE_ANSWERED)
            cases[name], _ = make_case(name, t, z, q, h, m0, p0, y, "answered" if answered else "refused",
                                       factor=g, mean_tolerance=tolerance)
    return cases


def rank_one_dense_scaled(seed):
    """A dense stable A of spectral radius 0.5 to 0.95 (T = A itself, or D A D^-1 with D
    the coordinates' scales), a rank-one Q = g g' with g's entries at scales from 1e-10 to
    1e10 (26 significant bits, so that Q is its exact product), z in the coordinates'
    units (z / d), P0 diagonal at those scales, h 1e-6 to 1e4 times the median stationary
    variance, 10 to 40 values simulated; seeded as the precision study's family of that
    name. In the transition's Schur coordinates such a coordinate mixes rows far larger
    than itself, and its variance came back with any sign."""
    rng = np.random.default_rng([zlib.crc32(b"rank1_dense_zscaled"), int(seed)])
    n = int(rng.integers(2, 13))
    a = rng.normal(size=(n, n))
    a = a / np.max(np.abs(np.linalg.eigvals(a))) * rng.uniform(0.5, 0.95)
    scales = 10.0 ** rng.uniform(-10, 10, n)
    g = round_bits(rng.normal(size=n) * scales, 26)[:, None]
    q = g @ g.T
    d = np.sqrt(np.einsum("ij,ij->i", g, g))
    form = str(rng.choice(["similar", "plain"]))
    t = a * d[:, None] / d[None, :] if form == "similar" else a
    z = rng.normal(size=n) / d
    p0 = np.diag(d ** 2 * rng.uniform(0.5, 2.0, n))
    if form == "similar":
        scaled = solve_discrete_lyapunov(a, (g / d[:, None]) @ (g / d[:, None]).T)
        base = float(np.median(d * np.diag(scaled) * d))
    else:
        base = float(np.median(np.abs(np.diag(solve_discrete_lyapunov(a, q)))))
    h = float(f"{base * 10.0 ** rng.uniform(-6, 4):.4g}")
    steps = int(rng.integers(10, 41))
    x = np.sqrt(np.diag(p0)) * rng.normal(size=n)
    y = np.empty(steps)
    for step in range(steps):
        x = t @ x + g @ rng.normal(size=1)
        y[step] = z @ x + np.sqrt(h) * rng.normal()
    return t, z, q, h, np.zeros(n), p0, y, g


# Answered by the build before the route through the Schur coordinates judged each
# coordinate at its own size, with filtered variances of -11.3, -2.1e-3, -6.6e-4 and
# -1.6e-3: refused since.
RANK_ONE_DENSE_SEEDS = (195, 245, 577, 2601)


def dense_cases():
    cases = {}
    for seed in RANK_ONE_DENSE_SEEDS:
        t, z, q, h, m0, p0, y, g = rank_one_dense_scaled(seed)
        name = f"rank-one process covariance at mixed scales, dense transition, seed {seed}, n = {t.shape[0]}"
        cases[name], _ = make_case(name, t, z, q, h, m0, p0, y, "refused", factor=g)
    return cases


def delay_line(coefficients, delay, p0, steps, seed):
    """State (level, a1, a2, d1 ... d_delay): an AR(2) block without innovation, d1 <- a1,
    d_{j+1} <- d_j, observed as level + d_delay with unit noise; the level's innovation is
    0.5; initial variance p0 on the AR block and 1 elsewhere. The series follows the
    model from a level of 2 and an AR block at (5, -3)."""
    n = 3 + delay
    t = np.zeros((n, n))
    t[0, 0] = 1.0
    t[1, 1:3] = coefficients
    t[2, 1] = 1.0
    t[3, 1] = 1.0
    for j in range(1, delay):
        t[3 + j, 2 + j] = 1.0
    z = np.zeros(n)
    z[0] = z[-1] = 1.0
    q = np.zeros((n, n))
    q[0, 0] = 0.5
    initial = np.eye(n)
    initial[1, 1] = initial[2, 2] = p0
    rng = np.random.default_rng(seed)
    x = np.zeros(n)
    x[0], x[1], x[2] = 2.0, 5.0, -3.0
    y = np.empty(steps)
    for step in range(steps):
        x = t @ x
        x[0] += rng.normal(0, np.sqrt(0.5))
        y[step] = z @ x + rng.normal()
    return t, z, q, 1.0, np.zeros(n), initial, y


def refused_cases():
    cases = {}
    name = "eight explosive roots 2 to 9, initial variance 1e16"
    cases[name], exact = make_case(name, np.diag(np.arange(2.0, 10.0)), np.ones(8), np.zeros((8, 8)), 1.0, np.zeros(8),
                                   1e16 * np.eye(8), np.sin(np.arange(40.0)), "refused", dps=EXPLOSIVE_DPS)
    assert abs(float(exact[2]) - -641.58) < 0.01, float(exact[2])
    name = "AR(2) with a double root of 0.999 through a 20-step delay line, initial variance 1e24"
    cases[name], _ = make_case(name, *delay_line([1.998, -0.998001], 20, 1e24, 60, 7), "refused")
    return cases


def main():
    started = time.time()
    cases = {}
    cases.update(structural_cases())
    cases.update(unseen_cases())
    cases.update(mixed_scale_cases())
    cases.update(refused_cases())
    assert set(cases) == set(EARLIER_RULE_REFUSED_AT), set(cases) ^ set(EARLIER_RULE_REFUSED_AT)
    cases.update(dense_cases())
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "left_out_spread.json")
    with open(path, "w") as f:
        json.dump(cases, f, separators=(",", ":"))
        f.write("\n")
    print(f"{len(cases)} cases in {time.time() - started:.0f} s")


if __name__ == "__main__":
    main()
