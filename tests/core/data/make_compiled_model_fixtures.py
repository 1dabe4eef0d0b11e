"""Reference log densities for CompiledModel.log_density (tests/python/test_compiled.py).

The model: mu ~ Normal(1, 3), s ~ HalfNormal(2), w ~ Normal(0.5, 1.5) entrywise
(length 3), y ~ Normal(mu + X w, s). The coordinates are unconstrained, in the
order the parameters are declared: (mu, log s, w[0], w[1], w[2]). The log density
there is the sum of the SciPy log densities at s = exp(log s) plus the log-Jacobian
log s of the exponential map.

Writes compiled_model_density.json: the dataset (X row-major with its shape, y), and
per point its coordinates and log density. The tests read the committed file; rerun
this script only to change the dataset or the points.
"""

import json
import math
from pathlib import Path

import numpy as np
from scipy import stats

HERE = Path(__file__).resolve().parent

X = np.array(
    [
        [0.3, -1.2, 0.8],
        [1.5, 0.4, -0.6],
        [-0.7, 2.1, 0.05],
        [0.0, -0.35, 1.9],
        [2.2, 0.9, -1.4],
        [-1.6, -0.25, 0.6],
    ]
)
Y = np.array([0.9, 2.4, -1.1, 3.05, 1.75, -0.4])

POINTS = [
    [0.2, math.log(1.3), 0.5, -0.4, 1.1],
    [-1.5, -0.8, 2.0, 0.1, -0.3],
    [3.0, 1.2, -1.0, 0.75, 0.0],
]


def log_density(point):
    mu, log_s, *w = point
    s = math.exp(log_s)
    w = np.array(w)
    return float(
        stats.norm.logpdf(mu, 1.0, 3.0)
        + stats.halfnorm.logpdf(s, scale=2.0)
        + log_s
        + stats.norm.logpdf(w, 0.5, 1.5).sum()
        + stats.norm.logpdf(Y, mu + X @ w, s).sum()
    )


def main():
    document = {
        "X": {"rows": X.shape[0], "cols": X.shape[1], "values": [float(v) for v in X.ravel()]},
        "y": [float(v) for v in Y],
        "points": [{"position": p, "logp": log_density(p)} for p in POINTS],
    }
    (HERE / "compiled_model_density.json").write_text(json.dumps(document, indent=1) + "\n")


if __name__ == "__main__":
    main()
