"""Reference smoothed moments for state-space systems with modes that have no process
noise and decay out of the floating-point range, and for series at extreme units.

A stable root without noise on it (a damped rotation, an autoregressive root) has a
filtered variance that shrinks like |lambda|^(2t): after a few hundred values it is below
the smallest normal number, and the factor's rows a few hundred values later. Four such
systems ("decaying"): a constant beside a damped rotation of modulus 0.206 with per-time
observation rows (N = 956); rotations of modulus 0.45 and 0.12 beside roots -0.999, 1 and
0.74 with per-time rows (N = 478); rotations of modulus 0.29 and 0.33 beside roots 0.37,
0.26 and 1 (N = 523); and a block-diagonal system of six states (N = 993). Their
smoothed means before that point once came back up to 65 standard deviations off, their
covariances wholly wrong. Three further systems ("units") are dense transitions with
roots from 0.03 to 0.998 and no process noise under initial covariances of some 1e22
times observation variances of 1e31 to 1e125: the smoother refused them ("backward
conditional non-finite") where the filter answered. Every system is well conditioned: a
one-ulp change of its inputs moves the exact answer by less than 1e-9 in the units the
tests use.

The moments come from the covariance-form Kalman filter and de Jong's backward recursion
(make_spread_fixtures.row_reference), which carries no state back through the inverse of
a decaying root, in mpmath at 60 digits (120 for the extreme units), checked against a second run at 50
more digits to 40 digits. The JSON keeps every input exactly, the log likelihood, and the smoothed means
and covariances at the steps in "steps" (entry t is the state observed by y_t): every step
of the decaying systems, whose modes change their power-of-two scale wherever their factor
rows leave the engine's window, at steps a sample would pass over, and a sample of steps of
the others; "scale"
holds, per coordinate, the largest smoothed mean or standard deviation over the whole
series, against which the tests measure means whose standard deviation is smaller.

Reads the systems from decaying_mode_systems.json beside this script (inputs as float.hex,
by group) and writes decaying_modes.json beside it. Needs numpy and mpmath.
    python3 make_decaying_mode_fixtures.py
"""

import json
import os

import mpmath as mp
import numpy as np

from make_spread_fixtures import agreed_digits, row_reference

# Digits per group: the series at extreme units start from initial covariances 1e22 times
# the noise, whose cancellations the covariance form carries at their full size.
DPS = {"decaying": 60, "units": 120}
CHECK_EXTRA_DPS = 50
AGREED_DIGITS = 40

STEPS = [0, 1, 2, 3, 5, 8, 13, 20, 35, 60, 100, 160, 230, 300, 400, 500, 700]


def kept_steps(group, steps):
    if group == "decaying":
        return list(range(steps))
    return [t for t in STEPS if t < steps] + [steps - 1]


def from_hex(values):
    return np.array([float.fromhex(v) for v in values])


def system(entry):
    n = entry["n"]
    s = {
        "n": n,
        "transition": from_hex(entry["T"]).reshape(n, n),
        "observation": from_hex(entry["z"]),
        "process_covariance": from_hex(entry["Q"]).reshape(n, n),
        "observation_variance": float.fromhex(entry["h"]),
        "initial_mean": from_hex(entry["m0"]),
        "initial_covariance": from_hex(entry["P0"]).reshape(n, n),
        "y": from_hex(entry["y"]),
    }
    if "rows" in entry:
        s["observation_rows"] = from_hex(entry["rows"]).reshape(-1, n)
    return s


def reference(s, dps):
    steps = len(s["y"])
    rows = s.get("observation_rows")
    if rows is None:
        rows = np.tile(s["observation"], (steps, 1))
    return row_reference(s["transition"], rows, s["process_covariance"], s["observation_variance"],
                         s["initial_mean"], s["initial_covariance"], s["y"], dps)


def listed(a):
    return [None if np.isnan(v) else float(v) for v in np.asarray(a, dtype=float).ravel()]


def one_ulp(s, seed):
    """Every non-zero input moved one ulp up or down at random (Q is zero here)."""
    rng = np.random.default_rng(seed)
    moved = dict(s)
    for key in ("transition", "observation", "initial_mean", "initial_covariance", "y", "observation_rows"):
        if key not in s:
            continue
        a = np.asarray(s[key], dtype=float)
        step = rng.choice([-1.0, 1.0], size=a.shape) * np.spacing(np.abs(a))
        moved[key] = np.where((a != 0) & ~np.isnan(a), a + step, a)
    p0 = np.triu(moved["initial_covariance"])
    moved["initial_covariance"] = p0 + np.triu(p0, 1).T
    moved["observation_variance"] = s["observation_variance"] * (1 + 2.0**-52)
    return moved


def movement(first, second, scale):
    """How far two references lie apart: the log likelihood against max(1, |ll|), means
    against their standard deviation or 1024 ulps of their coordinate's scale, covariances
    against their step's largest entry."""
    (means_a, covs_a, ll_a), (means_b, covs_b, ll_b) = first, second
    worst = abs(float(ll_a - ll_b)) / max(1.0, abs(float(ll_a)))
    floor = [1024 * 2.0**-52 * v for v in scale]
    for ma, mb, ca, cb in zip(means_a, means_b, covs_a, covs_b):
        n = len(ma)
        largest = max(abs(float(ca[i][j])) for i in range(n) for j in range(n))
        for i in range(n):
            unit = max(float(mp.sqrt(max(ca[i][i], 0))), floor[i])
            worst = max(worst, abs(float(ma[i] - mb[i])) / unit)
        worst = max(worst, max(abs(float(ca[i][j] - cb[i][j])) for i in range(n) for j in range(n)) / largest)
    return worst


def make_case(group, s):
    dps = DPS[group]
    means, covs, log_likelihood = reference(s, dps)
    digits = agreed_digits((means, covs, log_likelihood), reference(s, dps + CHECK_EXTRA_DPS))
    assert digits >= AGREED_DIGITS, digits
    n, steps = s["n"], len(s["y"])
    with mp.workdps(dps):
        scale = [max(max(abs(float(m[i])), float(mp.sqrt(max(c[i][i], 0)))) for m, c in zip(means, covs))
                 for i in range(n)]
    moved = movement((means, covs, log_likelihood), reference(one_ulp(s, 2718), dps), scale)
    assert moved <= 1e-9, moved
    kept = kept_steps(group, steps)
    out = {
        "group": group,
        "n": [n],
        "transition": listed(s["transition"]),
        "observation": listed(s["observation"]),
        "process_covariance": listed(s["process_covariance"]),
        "observation_variance": [s["observation_variance"]],
        "initial_mean": listed(s["initial_mean"]),
        "initial_covariance": listed(s["initial_covariance"]),
        "y": listed(s["y"]),
        "log_likelihood": [float(log_likelihood)],
        "steps": kept,
        "smoothed_means": [float(means[t][i]) for t in kept for i in range(n)],
        "smoothed_covariances": [float(covs[t][i][j]) for t in kept for i in range(n) for j in range(n)],
        "scale": scale,
    }
    if "observation_rows" in s:
        out["observation_rows"] = listed(s["observation_rows"])
    return out


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "decaying_mode_systems.json")) as f:
        groups = json.load(f)
    fixtures = {}
    for group in DPS:
        for name, entry in groups[group].items():
            fixtures[name] = make_case(group, system(entry))
            print(name, "done", flush=True)
    with open(os.path.join(here, "decaying_modes.json"), "w") as f:
        json.dump(fixtures, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
