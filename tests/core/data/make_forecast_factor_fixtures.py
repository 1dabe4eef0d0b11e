"""Reference closed-form forecasts for state-space systems whose forecast observation
variance z' P z is many orders of magnitude below |z|^2 max|P|: a local linear trend, five
static coefficients and a stable AR(1) coordinate (seven unit roots in eight states) under a
process covariance G G' of rank two or three, seen through a constant observation row with
noise far below the state variances. Twenty observations pin the combination z' x to the
size of the noise while the directions the row does not see keep their prior variances, so
every forecast step's z' P z is a sum of products 3e9 to 5e10 times larger than itself. Kept
as a covariance, P carries rounding of its largest entries' size and z' P z loses what
the cancellation magnifies: the script asserts that double-precision arithmetic in
covariance form (starting from the exact filtered covariance, rounded) misses the
observation variances by at least 1e-8, while changing the inputs by an ulp moves them by
less than 1e-11. The same system appears again through a dense change of coordinates,
whose transition then mixes every coordinate. Three ordinary systems serve as controls: a
local level, a local linear trend started from a diffuse 1e8 prior, and that trend seen
through future observation rows of its own.

The references come from the covariance-form Kalman filter and forecast in 60-digit
arithmetic (mpmath), which needs no factorisation; the script checks them against 90
digits. Our initial moments describe the state one step before the first observation;
forecast step s is the (s + 1)-th future observation. Per case: the state means and
covariances of each forecast step, the observation means and variances, the joint
covariance Cov(y_s, y_k) = z_s' P_s (T')^(k-s) z_k (+ h when k = s), and the running sums'
variances. "cancellation" holds min over the steps of |z|^2 max|P_s| / z' P_s z.

Writes forecast_factor.json beside this script; the C++ tests read only the JSON.
Needs numpy and mpmath.
    python3 make_forecast_factor_fixtures.py
"""

import json
import os

import mpmath as mp
import numpy as np

STEPS = 20
HORIZON = 10
mp.mp.dps = 60


def forecast_reference(t, z, q, h, m0, p0, y, rows, dps):
    """Filtered then forecast moments at `dps` digits: the means and covariances of the
    forecast states, the observation means, variances and joint covariance, and the exact
    filtered covariance of the last state."""
    with mp.workdps(dps):
        T, Q, Z = mp.matrix(t.tolist()), mp.matrix(q.tolist()), mp.matrix([z.tolist()])
        a, P = mp.matrix(m0.tolist()), mp.matrix(p0.tolist())
        h = mp.mpf(h)
        for value in y:
            a = T * a
            P = T * P * T.T + Q
            if np.isnan(value):
                continue
            f = (Z * P * Z.T)[0, 0] + h
            k = P * Z.T / f
            a = a + k * (mp.mpf(value) - (Z * a)[0, 0])
            P = P - k * f * k.T
            P = (P + P.T) / 2
        filtered = P
        means, covariances = [], []
        for _ in rows:
            a = T * a
            P = T * P * T.T + Q
            means.append(a)
            covariances.append(P)
        zs = [mp.matrix([list(r)]) for r in rows]
        observation_means = [(zs[s] * means[s])[0, 0] for s in range(len(rows))]
        joint = mp.matrix(len(rows), len(rows))
        for s in range(len(rows)):
            c = covariances[s]
            for k in range(s, len(rows)):
                if k > s:
                    c = c * T.T
                value = (zs[s] * c * zs[k].T)[0, 0] + (h if k == s else 0)
                joint[s, k] = joint[k, s] = value
        variances = [joint[s, s] for s in range(len(rows))]
        return means, covariances, observation_means, variances, joint, filtered


def double_covariance_forecast(t, q, h, filtered, rows):
    """Observation variances of the forecast in double precision, covariance form, from the
    exact filtered covariance rounded to double: P <- T P T' + Q, then h + z' P z."""
    p = np.array(filtered.tolist(), dtype=float)
    out = []
    for z in rows:
        p = t @ p @ t.T + q
        p = (p + p.T) / 2
        out.append(h + float(z @ p @ z))
    return out


def one_ulp_apart(rng, *arrays):
    """Each array with every entry moved one ulp up or down at random (zeros kept)."""
    out = []
    for a in arrays:
        a = np.array(a, dtype=float)
        sign = rng.choice([-1.0, 1.0], size=a.shape)
        moved = np.where(a != 0.0, np.nextafter(a, a + sign * np.abs(a)), a)
        out.append(moved)
    return out


def relative(got, want):
    return max(abs(mp.mpf(g) - w) / abs(w) for g, w in zip(got, want))


def case(t, z, q, h, m0, p0, y, future_rows=None, faulty=False):
    t, z, q, m0, p0 = (np.asarray(a, dtype=float) for a in (t, z, q, m0, p0))
    q = (q + q.T) / 2
    p0 = (p0 + p0.T) / 2
    rows = [z] * HORIZON if future_rows is None else [np.asarray(r, dtype=float) for r in future_rows]
    means, covs, y_means, y_vars, joint, filtered = forecast_reference(t, z, q, h, m0, p0, y, rows, 60)
    finer = forecast_reference(t, z, q, h, m0, p0, y, rows, 90)
    assert relative(y_vars, finer[3]) < mp.mpf(10) ** -40
    for s in range(HORIZON):
        for k in range(HORIZON):
            assert abs(joint[s, k] - finer[4][s, k]) < mp.mpf(10) ** -40 * mp.sqrt(y_vars[s] * y_vars[k])

    ratios = []
    for r, c in zip(rows, covs):
        zr = mp.matrix([list(r)])
        largest = max(abs(c[i, j]) for i in range(c.rows) for j in range(c.cols))
        ratios.append(sum(mp.mpf(v) ** 2 for v in r) * largest / (zr * c * zr.T)[0, 0])
    cancellation = min(ratios)

    lost = relative(double_covariance_forecast(t, q, h, filtered, rows), y_vars)
    # The forecast's own conditioning: the inputs one ulp apart (three draws).
    rng = np.random.default_rng(7)
    moved = 0
    for _ in range(3):
        t2, z2, q2, m02, p02, y2 = one_ulp_apart(rng, t, z, q, m0, p0, y)
        q2, p02 = (q2 + q2.T) / 2, (p02 + p02.T) / 2
        rows2 = [z2] * HORIZON if future_rows is None else rows
        moved = max(moved, relative(forecast_reference(t2, z2, q2, h, m02, p02, y2, rows2, 60)[3], y_vars))
    if faulty:
        assert cancellation >= 1e6, cancellation
        assert lost >= 1e-8, lost
    assert moved < 1e-11, moved
    print(f"  cancellation {float(cancellation):.1e}, double covariance form off by {float(lost):.1e}, "
          f"an ulp of the inputs moves by {float(moved):.1e}")

    flat = lambda a: [float(v) for v in np.asarray(a, dtype=float).ravel()]
    n = t.shape[0]
    cumulative = [sum(joint[a, b] for a in range(j + 1) for b in range(j + 1)) for j in range(HORIZON)]
    out = {
        "n": [n],
        "transition": flat(t),
        "observation": flat(z),
        "process_covariance": flat(q),
        "initial_mean": flat(m0),
        "initial_covariance": flat(p0),
        "observation_variance": [float(h)],
        "y": [None if np.isnan(v) else float(v) for v in y],
        "forecast_state_means": [float(m[i]) for m in means for i in range(n)],
        "forecast_state_covariances": [float(c[i, j]) for c in covs for i in range(n) for j in range(n)],
        "forecast_means": [float(v) for v in y_means],
        "forecast_variances": [float(v) for v in y_vars],
        "forecast_joint": [float(joint[s, k]) for s in range(HORIZON) for k in range(HORIZON)],
        "cumulative_variances": [float(v) for v in cumulative],
        "cancellation": [float(cancellation)],
    }
    if future_rows is not None:
        out["future_rows"] = [float(v) for r in rows for v in r]
    return out


def simulate(t, z, g, h, m0, p0, rng, missing=()):
    n = len(m0)
    x = m0 + np.linalg.cholesky(p0) @ rng.normal(size=n)
    y = []
    for _ in range(STEPS):
        x = t @ x + g @ rng.normal(size=g.shape[1])
        y.append(float(z @ x + np.sqrt(h) * rng.normal()))
    for step in missing:
        y[step] = float("nan")
    return np.array(y)


def trend_static_ar(rank, qscale, h, static_variance, seed):
    """State (level, slope, five static coefficients, AR(1) at 0.6): seven unit roots.
    Q = G G' of the given rank at scale qscale, noise variance h."""
    rng = np.random.default_rng(seed)
    n = 8
    t = np.eye(n)
    t[0, 1] = 1.0
    t[7, 7] = 0.6
    z = np.r_[1.0, 0.0, rng.uniform(-1.5, 1.5, 5), 1.0]
    g = np.zeros((n, 3))
    g[:, 0] = [1.0, 0.3, 0, 0, 0, 0, 0, 0.2]
    g[:, 1] = [0, 0, 0, 0.5, 0, 0, 0, 1.0]
    g[:, 2] = [0.4, 0, 0.3, 0, 0, -0.2, 0, 0]
    g = qscale * g[:, :rank]
    p0 = np.diag([1.0, 0.1] + [static_variance] * 5 + [1.0])
    return t, z, g, h, np.zeros(n), p0, rng


def dense_coordinates(t, z, g, p0, seed):
    """The system in the coordinates x' = M x of a well-conditioned dense M."""
    rng = np.random.default_rng(seed)
    n = t.shape[0]
    m = np.eye(n) + 0.3 * rng.normal(size=(n, n)) / np.sqrt(n)
    mi = np.linalg.inv(m)
    return m @ t @ mi, z @ mi, m @ g, m @ p0 @ m.T


def main():
    cases = {}

    t, z, g, h, m0, p0, rng = trend_static_ar(2, 1e-5, 1e-8, 10.0, 11)
    y = simulate(t, z, g, h, m0, p0, rng)
    name = "trend, five static coefficients and an AR(1), Q of rank two"
    print(name)
    cases[name] = case(t, z, g @ g.T, h, m0, p0, y, faulty=True)

    t, z, g, h, m0, p0, rng = trend_static_ar(3, 1e-5, 1e-9, 100.0, 12)
    y = simulate(t, z, g, h, m0, p0, rng, missing=(9,))
    td, zd, gd, p0d = dense_coordinates(t, z, g, p0, 13)
    name = "the same with Q of rank three through dense coordinates"
    print(name)
    cases[name] = case(td, zd, gd @ gd.T, h, m0, p0d, y, faulty=True)

    rng = np.random.default_rng(14)
    t, z, g = np.eye(1), np.ones(1), np.array([[0.7]])
    y = simulate(t, z, g, 1.3, np.zeros(1), np.eye(1) * 2.0, rng)
    name = "local level"
    print(name)
    cases[name] = case(t, z, g @ g.T, 1.3, np.zeros(1), np.eye(1) * 2.0, y)

    rng = np.random.default_rng(15)
    t, z = np.array([[1.0, 1.0], [0.0, 1.0]]), np.array([1.0, 0.0])
    g = np.array([[0.3, 0.0], [0.0, 0.05]])
    y = simulate(t, z, g, 0.5, np.zeros(2), np.eye(2), rng, missing=(4, 5))
    name = "local linear trend from a diffuse 1e8 start"
    print(name)
    cases[name] = case(t, z, g @ g.T, 0.5, np.zeros(2), 1e8 * np.eye(2), y)
    future = [np.array([1.0, 0.5 * k]) for k in range(HORIZON)]
    name = "local linear trend through future observation rows"
    print(name)
    cases[name] = case(t, z, g @ g.T, 0.5, np.zeros(2), 1e8 * np.eye(2), y, future_rows=future)

    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "forecast_factor.json")
    with open(path, "w") as f:
        json.dump(cases, f, separators=(",", ":"))
        f.write("\n")


if __name__ == "__main__":
    main()
