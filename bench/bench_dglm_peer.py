"""Our dynamic GLM fit beside PyMC's NUTS on the same committed Poisson panel
(bench/data/dglm_poisson_panel.csv, G = 10 groups, T = 100 times), the same model and
the same fixed scales: a whitened latent vector z ~ N(0, I) with the population
intercept 1.0 + 1.0 z_P, group intercepts adding 0.5 z_B[g], and random-walk states
summing 0.05 z_S[t] + 0.1 z_W[g, t]; y ~ Poisson(exp(intercept + state)). Both run 4
chains of 1,000 warm-up and 1,000 draws on 4 cores. Ours is the `bench_dglm` binary's
BM_PeerFit case (block elliptical slice sampling); the peer is PyMC's NUTS on the same
whitened form, its compile time excluded and reported. Both report the minimum bulk ESS
(ours from our diagnostics, the peer's from ArviZ) over the population intercept, the
group intercepts and the terminal states, and the wall seconds of sampling.
Goal: ours at least 5x the peer's bulk ESS per second.

PyMC is a dev-only peer: this script installs nothing and says so when it skips. Run it
with a Python that has PyMC and ArviZ, for instance a separate virtual environment:
    BUILD=build <venv>/bin/python bench/bench_dglm_peer.py
"""

import json
import os
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
INITIAL_MEAN, COEFFICIENT_SD, GROUP_SD, PROCESS_SD, SHARED_SD = 1.0, 1.0, 0.5, 0.1, 0.05
CHAINS, WARMUP, DRAWS = 4, 1000, 1000


def ours(exe):
    out = subprocess.run([str(exe), "--benchmark_filter=BM_PeerFit", "--benchmark_format=json"],
                         capture_output=True, text=True, check=True)
    case = json.loads(out.stdout)["benchmarks"][0]
    return case["min_ess_bulk"], case["wall_seconds"]


def peer(y):
    import arviz as az
    import numpy as np
    import pymc as pm
    import pytensor.tensor as pt

    G, T = y.shape
    with pm.Model() as model:
        z_p = pm.Normal("z_p", 0.0, 1.0)
        z_b = pm.Normal("z_b", 0.0, 1.0, shape=G)
        z_s = pm.Normal("z_s", 0.0, 1.0, shape=T)
        z_w = pm.Normal("z_w", 0.0, 1.0, shape=(G, T))
        intercept = pm.Deterministic("population_intercept", INITIAL_MEAN + COEFFICIENT_SD * z_p)
        groups = pm.Deterministic("group_intercept", intercept + GROUP_SD * z_b)
        states = pt.cumsum(SHARED_SD * z_s[None, :] + PROCESS_SD * z_w, axis=1)
        pm.Deterministic("terminal_state", states[:, -1])
        pm.Poisson("y", mu=pt.exp(groups[:, None] + states), observed=y)

    # Compile once outside the timed run: a one-draw run builds and caches the
    # log-density and gradient functions the timed run then reuses.
    start = time.perf_counter()
    with model:
        pm.sample(draws=1, tune=1, chains=1, cores=1, random_seed=1, progressbar=False, compute_convergence_checks=False)
    compile_seconds = time.perf_counter() - start

    start = time.perf_counter()
    with model:
        trace = pm.sample(draws=DRAWS, tune=WARMUP, chains=CHAINS, cores=CHAINS, random_seed=42, progressbar=False,
                          compute_convergence_checks=False)
    seconds = time.perf_counter() - start
    ess = az.ess(trace, var_names=["population_intercept", "group_intercept", "terminal_state"], method="bulk")
    min_ess = min(float(np.min(ess[v].values)) for v in ess.data_vars)
    return min_ess, seconds, compile_seconds


def main():
    try:
        import arviz  # noqa: F401
        import numpy as np
        import pymc  # noqa: F401
    except ImportError:
        print("bench_dglm_peer: PyMC or ArviZ is not installed; skipping the peer comparison")
        return 0
    exe = Path(os.environ.get("BUILD", HERE.parent / "build")) / "bench_dglm"
    if not exe.exists():
        print(f"bench_dglm_peer: {exe} is not built; skipping")
        return 0

    y = np.loadtxt(HERE / "data" / "dglm_poisson_panel.csv", delimiter=",")
    our_ess, our_seconds = ours(exe)
    peer_ess, peer_seconds, compile_seconds = peer(y)
    our_rate, peer_rate = our_ess / our_seconds, peer_ess / peer_seconds
    print(f"panel G = {y.shape[0]}, T = {y.shape[1]}; {CHAINS} chains x ({WARMUP} warm-up + {DRAWS} draws)")
    print(f"ours:  min bulk ESS {our_ess:8.1f} in {our_seconds:7.2f} s = {our_rate:9.1f} ESS/s (block elliptical slice)")
    print(f"peer:  min bulk ESS {peer_ess:8.1f} in {peer_seconds:7.2f} s = {peer_rate:9.1f} ESS/s (PyMC NUTS)")
    print(f"ratio: {our_rate / peer_rate:.3f} (goal >= 5)")
    print(f"PyMC compile and first-run overhead (excluded): {compile_seconds:.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
