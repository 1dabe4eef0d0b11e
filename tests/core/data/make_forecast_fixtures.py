"""Reference values for the forecasting-foundation tests.

Writes beside this file:
- forecast_paths.txt: a random path family (3 chains x 7 draws x 6 steps) with
  ties, signed zeros, a large common offset and heavy tails; NumPy's
  quantile(method="linear") of every step's pooled values at a grid of
  probabilities; and the exact per-step means (rational arithmetic, rounded once).
- invgamma_cdf.csv: SciPy's invgamma.cdf(x, a, scale=b), the distribution of
  the reciprocal of a Gamma(a, scale 1/b) variate, over the shapes the sampler
  test uses and points spread through each distribution's bulk and tails.

The C++ tests read the committed files; rerun this script only to change the cases.
"""

from fractions import Fraction
from pathlib import Path

import numpy as np
from scipy import stats

HERE = Path(__file__).resolve().parent

CHAINS, DRAWS, HORIZON = 3, 7, 6
PROBABILITIES = [0.0, 0.01, 0.025, 0.1, 0.25, 1 / 3, 0.5, 0.6, 0.75, 0.9, 0.975, 0.999, 1.0]


def path_family(rng):
    family = np.empty((CHAINS, DRAWS, HORIZON))
    family[:, :, 0] = rng.normal(size=(CHAINS, DRAWS))
    family[:, :, 1] = 1e6 + 1e-3 * rng.normal(size=(CHAINS, DRAWS))  # cancellation in a naive mean
    family[:, :, 2] = rng.standard_cauchy(size=(CHAINS, DRAWS)) * 1e3
    family[:, :, 3] = np.round(rng.normal(size=(CHAINS, DRAWS)) * 2) / 2  # many ties
    family[:, :, 4] = rng.choice([-0.0, 0.0, 1.5, -2.25], size=(CHAINS, DRAWS))
    family[:, :, 5] = rng.lognormal(sigma=4.0, size=(CHAINS, DRAWS))
    return family


def write_paths():
    family = path_family(np.random.default_rng(20261214))
    pools = family.reshape(CHAINS * DRAWS, HORIZON)
    lines = ["# chains draws horizon", f"{CHAINS} {DRAWS} {HORIZON}", "# paths, chain-major"]
    for path in pools:
        lines.append(" ".join(repr(float(x)) for x in path))
    lines.append("# probability count, then: probability and numpy.quantile(method='linear') per step")
    lines.append(str(len(PROBABILITIES)))
    for p in PROBABILITIES:
        q = np.quantile(pools, p, axis=0, method="linear")
        lines.append(" ".join([repr(float(p))] + [repr(float(v)) for v in q]))
    lines.append("# exact mean per step")
    means = [float(sum(Fraction(float(x)) for x in pools[:, t]) / len(pools)) for t in range(HORIZON)]
    lines.append(" ".join(repr(m) for m in means))
    (HERE / "forecast_paths.txt").write_text("\n".join(lines) + "\n")


def write_invgamma():
    rows = ["shape,scale,x,cdf"]
    for a in [0.3, 1.0, 2.5, 1000.0]:
        for b in [0.5, 3.0]:
            dist = stats.invgamma(a, scale=b)
            for q in [1e-6, 1e-3, 0.05, 0.3, 0.5, 0.7, 0.95, 0.999]:
                x = float(dist.ppf(q))
                rows.append(f"{a!r},{b!r},{x!r},{float(dist.cdf(x))!r}")
    (HERE / "invgamma_cdf.csv").write_text("\n".join(rows) + "\n")


if __name__ == "__main__":
    write_paths()
    write_invgamma()
