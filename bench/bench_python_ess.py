"""Sampling efficiency seen from Python: minimum bulk ESS per wall second of one
vornak.sample call (4 chains, 1,000 warm-up + 1,000 draws, default settings, call
overhead included), and minimum bulk ESS per 1,000 gradient evaluations, on fixed
synthetic data made here. Run by `make bench`, not by the tests."""

import time

import numpy as np

import vornak

CHAINS, WARMUP, DRAWS = 4, 1000, 1000


def logistic_regression():
    rng = np.random.default_rng(1)
    n, k = 2000, 10
    x = rng.standard_normal((n, k))
    beta = rng.normal(0.0, 0.5, k)
    y = (rng.random(n) < 1.0 / (1.0 + np.exp(-(0.3 + x @ beta)))).astype(float)
    b = vornak.ModelBuilder(data={"X": x, "y": y})
    alpha = b.normal_prior("alpha", 0.0, 2.5)
    coef = b.vector_normal_prior("beta", k, 0.0, 2.5)
    b.bernoulli_logit_likelihood("y_obs", alpha + coef @ "X", "y")
    return b.build()


def linear_regression():
    rng = np.random.default_rng(2)
    n, k = 10_000, 5
    x = rng.standard_normal((n, k))
    y = 1.0 + x @ rng.normal(0.0, 1.0, k) + rng.normal(0.0, 0.7, n)
    b = vornak.ModelBuilder(data={"X": x, "y": y})
    alpha = b.normal_prior("alpha", 0.0, 5.0)
    coef = b.vector_normal_prior("beta", k, 0.0, 5.0)
    sigma = b.half_normal_prior("sigma", 2.0)
    b.normal_likelihood("y_obs", alpha + coef @ "X", sigma, "y")
    return b.build()


def eight_schools():
    y = np.array([28.0, 8.0, -3.0, 7.0, -1.0, 1.0, 18.0, 12.0])
    s = np.array([15.0, 10.0, 16.0, 11.0, 9.0, 11.0, 10.0, 18.0])
    b = vornak.ModelBuilder(data={"y_std": y / s, "inv_s": 1.0 / s, "school": np.arange(8.0)})
    mu = b.normal_prior("mu", 0.0, 5.0)
    tau = b.half_normal_prior("tau", 5.0)
    z = b.vector_normal_prior("z", 8, 0.0, 1.0)
    b.normal_likelihood("y", (mu + tau * z["school"]) * "inv_s", 1.0, "y_std")
    return b.build()


def varying_intercept():
    rng = np.random.default_rng(4)
    groups, per_group = 50, 20
    g = np.repeat(np.arange(groups), per_group).astype(float)
    a = rng.normal(1.0, 0.8, groups)
    y = a[g.astype(int)] + rng.normal(0.0, 1.0, groups * per_group)
    b = vornak.ModelBuilder(data={"y": y, "g": g})
    mu = b.normal_prior("mu", 0.0, 5.0)
    tau = b.half_normal_prior("tau", 2.0)
    sigma = b.half_normal_prior("sigma", 2.0)
    z = b.vector_normal_prior("z", groups, 0.0, 1.0)
    b.normal_likelihood("y_obs", mu + tau * z["g"], sigma, "y")
    return b.build()


MODELS = [
    ("logistic regression N=2000 K=10", logistic_regression, 3800),
    ("linear regression N=10000 K=5", linear_regression, 4900),
    ("eight schools (non-centred)", eight_schools, 10400),
    ("50 groups x 20 varying intercept", varying_intercept, 1140),
]


def main():
    print(f"{'model':36s} {'min ESS/s':>10s} {'vs peer':>8s} {'ESS/1k grad':>12s} {'wall s':>8s}")
    for name, make, peer in MODELS:
        spec = make()
        vornak.sample(spec, chains=CHAINS, draws=50, warmup=50, show_progress=False)  # warm caches and pool
        start = time.perf_counter()
        fit = vornak.sample(spec, chains=CHAINS, draws=DRAWS, warmup=WARMUP, seed=1, show_progress=False)
        wall = time.perf_counter() - start
        ess = min(d["ess_bulk"] for d in fit.diagnostics() if d["ess_bulk"] is not None)
        gradients = fit.transition_diagnostics()["total_leapfrog_steps"]
        print(f"{name:36s} {ess / wall:10.0f} {ess / wall / peer:7.2f}x {1000 * ess / gradients:12.1f} {wall:8.3f}")
    print("goal: twice the peer's ESS per wall second")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
