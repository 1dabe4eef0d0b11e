"""Reference moments for state-space systems with a block of coordinates that a pass may
carry beside its factor: a block without process noise that T joins to nothing else, out
of the observations' sight. Each system's inputs are in carried_block_systems.json beside
this script (float.hex; "nan" marks a missing value), with a note saying what it is: an
autoregression of order two without noise beside a level, seen and barely seen, from the
series of a fault report; the same at a unit start; a chain of two modes seen through
2^-300; an AR(2) without innovation alone; an AR(3) without noise beside a level; six
states, whose smoother runs the pipeline until the block leaves; a root of 1.1 seen far
below the noise, which comes back into view and is then seen above the noise; a static
coefficient that the per-time rows see only from the middle of the series on; a slow root
carried into the forecast; and a rotation no observation sees. Their smoothed
covariances once came back wrong by orders of magnitude, or not finite, where the block
is not normal. Then blocks out of sight that an innovation of hundreds of powers of two
still moves (a root seen at 2^-266 beside a level whose data sit near 1e100, a root no
observation sees, correlated with a level at 1e-21 through P0, under a first value of
1e100), whose means a carried block left at their prior's decay; and a pair of roots of
modulus exactly 1 beside a root of 0.3 seen at 2^-300, which rounding once judged to decay.

The moments come from the covariance-form Kalman filter and de Jong's backward recursion
(make_spread_fixtures.row_reference), which carries no state back through the inverse of
a decaying root, in mpmath at 120 digits, checked against a second run at 40 more digits to
40 digits. Kept: the inputs (NaN as null); the log likelihood; the filtered and smoothed means and covariances at
the steps in "steps" (entry t is the state observed by y_t: every step of the first 120,
every seventh after, and the last ten); for a constant observation row, the state means
and covariances and the observation means and variances of a forecast of five steps.

Writes carried_blocks.json beside this script; the C++ tests read only the JSON.
Needs numpy and mpmath.
    python3 make_carried_block_fixtures.py
"""

import json
import os

import mpmath as mp
import numpy as np

from make_spread_fixtures import agreed_digits, filter_pass, mpf_matrix, row_reference, sparse_rows, sparse_times
from make_spread_fixtures import times_sparse_transpose

DPS = 120
CHECK_EXTRA_DPS = 40
AGREED_DIGITS = 40
HORIZON = 5


def from_hex(values):
    return np.array([float("nan") if v.lower() == "nan" else float.fromhex(v) for v in values])


def listed(a):
    return [None if np.isnan(v) else float(v) for v in np.asarray(a, dtype=float).ravel()]


def kept_steps(steps):
    return sorted(set(range(min(steps, 120))) | set(range(120, steps, 7)) | set(range(max(0, steps - 10), steps)))


def filtered(t, rows, q, h, m0, p0, y, dps):
    """The filtered means and covariances of every step (the state observed by y_t after
    its update) and the last ones, from the covariance-form filter."""
    _, steps = filter_pass(t, rows, q, h, m0, p0, y, dps)
    n = t.shape[0]
    means, covs = [], []
    with mp.workdps(dps):
        for predicted_mean, predicted, observed in steps:
            if observed is None:
                means.append(list(predicted_mean))
                covs.append([list(row) for row in predicted])
                continue
            _, pz, f, innovation = observed
            means.append([predicted_mean[i] + pz[i] * innovation / f for i in range(n)])
            covs.append([[predicted[i][k] - pz[i] * pz[k] / f for k in range(n)] for i in range(n)])
    return means, covs


def forecast(t, q, z, h, m, P, dps):
    """Five steps from the last filtered state: m <- T m, P <- T P T' + Q."""
    n = t.shape[0]
    out = {"state_means": [], "state_covariances": [], "observation_means": [], "observation_variances": []}
    with mp.workdps(dps):
        T, Q = sparse_rows(t), mpf_matrix(q)
        zs = [mp.mpf(float(v)) for v in z]
        for _ in range(HORIZON):
            m = [mp.fsum(v * m[j] for j, v in row) if row else mp.mpf(0) for row in T]
            P = times_sparse_transpose(sparse_times(T, P), T)
            P = [[P[i][k] + Q[i][k] for k in range(n)] for i in range(n)]
            out["state_means"] += [float(v) for v in m]
            out["state_covariances"] += [float(P[i][k]) for i in range(n) for k in range(n)]
            out["observation_means"].append(float(mp.fsum(zs[j] * m[j] for j in range(n))))
            out["observation_variances"].append(
                float(mp.fsum(zs[i] * P[i][j] * zs[j] for i in range(n) for j in range(n)) + h))
    return out


def make_case(entry):
    n = entry["n"]
    t = from_hex(entry["T"]).reshape(n, n)
    z = from_hex(entry["z"])
    q = from_hex(entry["Q"]).reshape(n, n)
    h = float.fromhex(entry["h"])
    m0, p0, y = from_hex(entry["m0"]), from_hex(entry["P0"]).reshape(n, n), from_hex(entry["y"])
    rows = from_hex(entry["rows"]).reshape(-1, n) if "rows" in entry else np.tile(z, (len(y), 1))
    smoothed = row_reference(t, rows, q, h, m0, p0, y, DPS)
    digits = agreed_digits(smoothed, row_reference(t, rows, q, h, m0, p0, y, DPS + CHECK_EXTRA_DPS))
    assert digits >= AGREED_DIGITS, digits
    means, covs, log_likelihood = smoothed
    f_means, f_covs = filtered(t, rows, q, h, m0, p0, y, DPS)
    kept = kept_steps(len(y))
    out = {
        "n": [n],
        "transition": listed(t),
        "observation": listed(z),
        "process_covariance": listed(q),
        "observation_variance": [h],
        "initial_mean": listed(m0),
        "initial_covariance": listed(p0),
        "y": listed(y),
        "log_likelihood": [float(log_likelihood)],
        "steps": kept,
        "filtered_means": [float(f_means[k][i]) for k in kept for i in range(n)],
        "filtered_covariances": [float(f_covs[k][i][j]) for k in kept for i in range(n) for j in range(n)],
        "smoothed_means": [float(means[k][i]) for k in kept for i in range(n)],
        "smoothed_covariances": [float(covs[k][i][j]) for k in kept for i in range(n) for j in range(n)],
    }
    if "rows" in entry:
        out["observation_rows"] = listed(rows)
    else:
        out.update(forecast(t, q, z, h, f_means[-1], f_covs[-1], DPS))
    return out


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "carried_block_systems.json")) as f:
        systems = json.load(f)
    fixtures = {}
    for name, entry in systems.items():
        fixtures[name] = make_case(entry)
        print(name, "done", flush=True)
    with open(os.path.join(here, "carried_blocks.json"), "w") as f:
        json.dump(fixtures, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
