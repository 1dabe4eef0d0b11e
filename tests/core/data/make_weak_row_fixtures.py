"""Reference moments for state-space systems seen weakly through their per-time rows
before a later row sees them: blocks without process noise (an AR(5) alone, two AR(4)
blocks) and a seasonal beside a level and two coefficients, their early rows far below
the noise, from a fault report whose smoothed covariances came back as the filtered ones
(nothing the later values told reached the early states) once the early rows' update fell
below rounding. Each system's inputs are in weak_row_systems.json beside this script
(float.hex; "nan" marks a missing value), with a note saying what it is.

For a state without process noise the smoothed law is the posterior of x_0 as a static
regression, observation t seeing x_{t+1} = T^(t+1) x_0 through row z_t (x_0 ~ N(m0, P0)
is one step before the first observation), pushed through T^(t+1): computed in mpmath at
200 digits and checked against the covariance-form filter and de Jong's backward
recursion (make_spread_fixtures.row_reference) at 120 digits, to 40 digits. The system
with a noisy level has de Jong's recursion at 120 digits, checked at 40 more.

The AR(5) system is also kept for its early rows (t < first_seen) scaled to a largest
entry of 10^-k: a reference for each k of SWEEP, and one for the early rows exactly zero,
which the script checks every k from BEYOND to 300 (and the report's rows of 1e-77) agree
with to 2^-50 at each entry's own scale; the early rows are early_row * float("1e-k").

Kept: the inputs (NaN as null); the steps in "steps" (entry t is the state observed by
y_t); the smoothed means and covariances there.

Writes weak_rows.json beside this script; the C++ tests read only the JSON.
Needs numpy and mpmath.
    python3 make_weak_row_fixtures.py
"""

import json
import os

import mpmath as mp
import numpy as np

from make_spread_fixtures import row_reference

DPS = 200
CHECK_DPS = 120
CHECK_EXTRA_DPS = 40
AGREED_DIGITS = 40
SWEEP = [0, 3, 6, 9, 12, 15, 18]
BEYOND = 21
LAST_K = 300


def from_hex(values):
    return np.array([float("nan") if v.lower() == "nan" else float.fromhex(v) for v in values])


def listed(a):
    return [None if np.isnan(v) else float(v) for v in np.asarray(a, dtype=float).ravel()]


def scaled_rows(early, later, first_seen, steps, k):
    """The early row scaled to a largest entry of 10^-k (None: zero) before first_seen."""
    rows = np.tile(later, (steps, 1))
    rows[:first_seen] = 0.0 if k is None else early * float("1e-%d" % k)
    return rows


def static_reference(t, rows, h, m0, p0, y, dps):
    """Smoothed means and covariances (lists of mpf) of every state of a system without
    process noise, from the posterior of x_0."""
    n = t.shape[0]
    with mp.workdps(dps):
        T = mp.matrix([[mp.mpf(float(v)) for v in row] for row in t])
        information = mp.inverse(mp.matrix([[mp.mpf(float(v)) for v in row] for row in p0]))
        weighted = information * mp.matrix([mp.mpf(float(v)) for v in m0])
        noise = mp.mpf(float(h))
        power = mp.eye(n)
        powers = []
        for step, value in enumerate(y):
            power = T * power
            powers.append(power)
            if np.isnan(value):
                continue
            seen = power.T * mp.matrix([mp.mpf(float(v)) for v in rows[step]])
            information += seen * seen.T / noise
            weighted += seen * (mp.mpf(float(value)) / noise)
        covariance = mp.inverse(information)
        mean = covariance * weighted
        means, covs = [], []
        for power in powers:
            m = power * mean
            c = power * covariance * power.T
            means.append([m[i] for i in range(n)])
            covs.append([[(c[i, j] + c[j, i]) / 2 for j in range(n)] for i in range(n)])
        return means, covs


def own_scale_difference(first, second, kept):
    """The largest difference of two references at each entry's own scale: means against
    the standard deviation, covariance (i, j) against sqrt(P_ii P_jj)."""
    (means_a, covs_a), (means_b, covs_b) = first, second
    worst = mp.mpf(0)
    with mp.workdps(DPS):
        for t in kept:
            n = len(means_a[t])
            sd = [mp.sqrt(covs_b[t][i][i]) for i in range(n)]
            for i in range(n):
                worst = max(worst, abs(means_a[t][i] - means_b[t][i]) / sd[i])
                for j in range(n):
                    worst = max(worst, abs(covs_a[t][i][j] - covs_b[t][i][j]) / (sd[i] * sd[j]))
    return float(worst)


def checked_static(t, rows, q, h, m0, p0, y, kept):
    primary = static_reference(t, rows, h, m0, p0, y, DPS)
    check = row_reference(t, rows, q, h, m0, p0, y, CHECK_DPS)[:2]
    digits = -np.log10(max(own_scale_difference(primary, check, kept), 1e-300))
    assert digits >= AGREED_DIGITS, digits
    return primary


def checked_de_jong(t, rows, q, h, m0, p0, y, kept):
    primary = row_reference(t, rows, q, h, m0, p0, y, CHECK_DPS)[:2]
    check = row_reference(t, rows, q, h, m0, p0, y, CHECK_DPS + CHECK_EXTRA_DPS)[:2]
    digits = -np.log10(max(own_scale_difference(primary, check, kept), 1e-300))
    assert digits >= AGREED_DIGITS, digits
    return primary


def kept_values(reference, kept):
    means, covs = reference
    n = len(means[0])
    return ([float(means[k][i]) for k in kept for i in range(n)],
            [float(covs[k][i][j]) for k in kept for i in range(n) for j in range(n)])


def inputs(entry, rows):
    n = entry["n"]
    return {
        "n": [n],
        "transition": listed(from_hex(entry["T"])),
        "observation": [0.0] * n,
        "process_covariance": listed(from_hex(entry["Q"])),
        "observation_variance": [float.fromhex(entry["h"])],
        "initial_mean": listed(from_hex(entry["m0"])),
        "initial_covariance": listed(from_hex(entry["P0"])),
        "y": listed(from_hex(entry["y"])),
        "observation_rows": listed(rows),
    }


def system(entry):
    n = entry["n"]
    t, q = from_hex(entry["T"]).reshape(n, n), from_hex(entry["Q"]).reshape(n, n)
    p0, m0, y, h = from_hex(entry["P0"]).reshape(n, n), from_hex(entry["m0"]), from_hex(entry["y"]), float.fromhex(entry["h"])
    return t, q, h, m0, p0, y


def ar5_case(entry):
    t, q, h, m0, p0, y = system(entry)
    steps, first_seen = len(y), entry["first_seen"]
    before, later = from_hex(entry["rows_before"]), from_hex(entry["rows_after"])
    early = before / np.max(np.abs(before))
    # Every other state while the rows are weak, each around first_seen, every fifth after.
    kept = sorted(set(range(0, first_seen, 2)) | set(range(first_seen - 4, first_seen + 5))
                  | set(range(first_seen, steps, 5)) | {steps - 1})
    report_rows = np.array([before if s < first_seen else later for s in range(steps)])
    out = inputs(entry, report_rows)
    out.update({"steps": kept, "early_row": listed(early), "first_seen": [first_seen], "sweep": SWEEP,
                "beyond": [BEYOND], "last_k": [LAST_K]})
    for k in SWEEP:
        reference = checked_static(t, scaled_rows(early, later, first_seen, steps, k), q, h, m0, p0, y, kept)
        out["sweep_smoothed_means_%d" % k], out["sweep_smoothed_covariances_%d" % k] = kept_values(reference, kept)
        print("k", k, flush=True)
    zero = checked_static(t, scaled_rows(early, later, first_seen, steps, None), q, h, m0, p0, y, kept)
    out["smoothed_means"], out["smoothed_covariances"] = kept_values(zero, kept)
    every = list(range(steps))
    for k in list(range(BEYOND, LAST_K + 1)) + ["report"]:
        rows = report_rows if k == "report" else scaled_rows(early, later, first_seen, steps, k)
        difference = own_scale_difference(static_reference(t, rows, h, m0, p0, y, DPS), zero, every)
        assert difference <= 2.0 ** -50, (k, difference)
    return out


def rows_case(entry, static):
    t, q, h, m0, p0, y = system(entry)
    n = entry["n"]
    rows = from_hex(entry["rows"]).reshape(len(y), n)
    # Every state of the first 130, where the rows are weak, and every seventh after.
    kept = sorted(set(range(min(len(y), 130))) | set(range(130, len(y), 7)) | {len(y) - 1})
    reference = (checked_static if static else checked_de_jong)(t, rows, q, h, m0, p0, y, kept)
    out = inputs(entry, rows)
    out["steps"] = kept
    out["smoothed_means"], out["smoothed_covariances"] = kept_values(reference, kept)
    return out


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "weak_row_systems.json")) as f:
        systems = json.load(f)
    fixtures = {}
    for name, entry in systems.items():
        if "first_seen" in entry:
            fixtures[name] = ar5_case(entry)
        else:
            fixtures[name] = rows_case(entry, static=not np.any(from_hex(entry["Q"])))
        print(name, "done", flush=True)
    with open(os.path.join(here, "weak_rows.json"), "w") as f:
        json.dump(fixtures, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
