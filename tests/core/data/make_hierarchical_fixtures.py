"""Reference posterior for the hierarchical mean tests.

Writes hierarchical_reference.json beside this file: program series (null marks a
missing value), their groups, the population prior (mu0, tau0^2) and three fixed
variances (group tau_g^2, program tau_p^2, observation sigma^2). With the variances
fixed, x = (mu, gamma_0 .. gamma_{G-1}, theta_0 .. theta_{P-1}) is Gaussian with
precision Q and linear term b built from the sufficient statistics:
  mu:        1/tau0^2, mu0/tau0^2
  gamma_j:   (gamma_j - mu)^2 / tau_g^2
  theta_i:   (theta_i - gamma_g(i))^2 / tau_p^2
  data:      n_i/sigma^2 on theta_i^2, s_i/sigma^2 linear,
and NumPy's dense solve gives the posterior mean Q^-1 b and standard deviations
sqrt(diag Q^-1).

Run by hand; the JSON is committed and the C++ tests need no Python.
"""

import json
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent


def main():
    rng = np.random.default_rng(20261215)
    group_index = [0, 1, 0, 2, 1, 2, 2]
    lengths = [4, 6, 3, 8, 5, 2, 7]
    mu0, tau0_sq = 1.0, 25.0
    tau_g_sq, tau_p_sq, sigma_sq = 4.0, 1.0, 2.0
    gamma = 3.0 + np.sqrt(tau_g_sq) * rng.normal(size=3)
    series = []
    for i, n in enumerate(lengths):
        theta = gamma[group_index[i]] + np.sqrt(tau_p_sq) * rng.normal()
        y = theta + np.sqrt(sigma_sq) * rng.normal(size=n)
        if n > 3:
            y[1] = np.nan
        series.append(y)

    g, p = 3, len(series)
    size = 1 + g + p
    q = np.zeros((size, size))
    b = np.zeros(size)
    q[0, 0] += 1 / tau0_sq
    b[0] += mu0 / tau0_sq
    for j in range(g):
        a = 1 + j
        q[a, a] += 1 / tau_g_sq
        q[0, 0] += 1 / tau_g_sq
        q[0, a] -= 1 / tau_g_sq
        q[a, 0] -= 1 / tau_g_sq
    for i in range(p):
        t, a = 1 + g + i, 1 + group_index[i]
        q[t, t] += 1 / tau_p_sq
        q[a, a] += 1 / tau_p_sq
        q[t, a] -= 1 / tau_p_sq
        q[a, t] -= 1 / tau_p_sq
        finite = series[i][~np.isnan(series[i])]
        q[t, t] += len(finite) / sigma_sq
        b[t] += finite.sum() / sigma_sq
    cov = np.linalg.inv(q)
    mean = np.linalg.solve(q, b)

    out = {
        "series": [[None if np.isnan(v) else float(v) for v in s] for s in series],
        "group_index": group_index,
        "population_mean_prior": mu0,
        "population_variance_prior": tau0_sq,
        "group_variance": tau_g_sq,
        "program_variance": tau_p_sq,
        "observation_variance": sigma_sq,
        "mean": [float(v) for v in mean],
        "sd": [float(v) for v in np.sqrt(np.diag(cov))],
    }
    (HERE / "hierarchical_reference.json").write_text(json.dumps(out, indent=1) + "\n")


if __name__ == "__main__":
    main()
