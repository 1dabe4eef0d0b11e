"""Reference posteriors for the autoregression tests.

Writes ar_reference.json beside this file:
- "posteriors": for each case a series, the order p and a normal-inverse-gamma
  prior (m0, Lambda0, a0, b0), and the conjugate posterior computed by NumPy from
  the dense normal equations: Lambda_n = Lambda0 + X'X, m_n = solve(Lambda_n,
  Lambda0 m0 + X'y), a_n = a0 + (n - p) / 2, b_n = b0 + (|y - X m_n|^2 +
  (m_n - m0)' Lambda0 (m_n - m0)) / 2, and the diagonal of Lambda_n^-1 (the
  marginal scale of each coefficient).
- "student_t": SciPy's t.cdf(x, df, loc, scale) on a grid, the distribution
  function the sampler tests use for the coefficient marginals.

Run by hand; the JSON is committed and the C++ tests need no Python.
"""

import json
from pathlib import Path

import numpy as np
from scipy import stats

HERE = Path(__file__).resolve().parent


def ar_series(rng, n, coefficients, intercept, sd):
    p = len(coefficients)
    y = list(rng.normal(size=p))
    for _ in range(n - p):
        y.append(intercept + sum(c * y[-j - 1] for j, c in enumerate(coefficients)) + sd * rng.normal())
    return np.array(y)


def posterior(y, p, m0, lam0, a0, b0):
    n = len(y)
    x = np.column_stack([np.ones(n - p)] + [y[p - j:n - j] for j in range(1, p + 1)])
    target = y[p:]
    lam = lam0 + x.T @ x
    m = np.linalg.solve(lam, lam0 @ m0 + x.T @ target)
    resid = target - x @ m
    shift = m - m0
    a_n = a0 + (n - p) / 2
    b_n = b0 + (resid @ resid + shift @ lam0 @ shift) / 2
    return m, a_n, b_n, np.diag(np.linalg.inv(lam))


def case(y, p, m0, lam0, a0, b0):
    m, a_n, b_n, inv_diag = posterior(y, p, m0, lam0, a0, b0)
    return {
        "observations": [float(v) for v in y],
        "order": p,
        "prior_mean": [float(v) for v in m0],
        "prior_precision": [[float(v) for v in row] for row in lam0],
        "prior_shape": a0,
        "prior_scale": b0,
        "posterior_mean": [float(v) for v in m],
        "posterior_shape": float(a_n),
        "posterior_scale": float(b_n),
        "precision_inverse_diagonal": [float(v) for v in inv_diag],
    }


def main():
    rng = np.random.default_rng(20261214)
    cases = []
    y = ar_series(rng, 120, [0.6], 0.5, 1.0)
    cases.append(case(y, 1, np.zeros(2), np.eye(2) * 0.01, 2.0, 1.0))
    y = ar_series(rng, 80, [0.5, -0.3, 0.1], -1.0, 0.5)
    lam0 = np.array([[2.0, 0.3, 0.0, 0.1], [0.3, 1.5, 0.2, 0.0], [0.0, 0.2, 1.0, 0.05], [0.1, 0.0, 0.05, 3.0]])
    cases.append(case(y, 3, np.array([0.2, 0.1, 0.0, -0.1]), lam0, 3.0, 2.0))
    # p + 1 observations: a single regression row.
    y = np.array([1.5, -0.25, 2.0])
    cases.append(case(y, 2, np.array([0.0, 0.5, -0.5]), np.eye(3), 1.5, 0.75))
    # A common offset: the intercept carries most of the mean.
    y = ar_series(rng, 60, [0.3, 0.2], 0.0, 2.0) + 5.0
    cases.append(case(y, 2, np.zeros(3), np.eye(3) * 1e-4, 2.5, 4.0))

    student_t = []
    for df, loc, scale in [(3.0, 0.0, 1.0), (241.0, 0.4, 0.02), (5.5, -2.0, 3.0), (1.0, 1.0, 0.5)]:
        dist = stats.t(df, loc=loc, scale=scale)
        for q in [1e-6, 1e-3, 0.05, 0.3, 0.5, 0.8, 0.99, 1 - 1e-5]:
            x = float(dist.ppf(q))
            student_t.append({"df": df, "loc": loc, "scale": scale, "x": x, "cdf": float(dist.cdf(x))})

    out = {"posteriors": cases, "student_t": student_t}
    (HERE / "ar_reference.json").write_text(json.dumps(out, indent=1) + "\n")


if __name__ == "__main__":
    main()
