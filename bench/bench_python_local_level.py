"""The whole Bayesian local-level road from Python beside statsmodels' on the same
simulated series (n = 1,000): ours is BayesianLocalLevel.fit (4 chains x 1,000 draws
after the default 500 warm-up iterations) plus a 12-step forecast; the peer's is
UnobservedComponents(y, "local level") maximum-likelihood fit() plus its simulation
smoother run for 4,000 state draws plus its 12-step forecast. Each is timed per
posterior draw (4,000 draws) in the same run, best of a few repeats. Goal: ours at most
0.5x the peer's.

statsmodels is a dev-only peer: this script installs nothing and says so when it skips.
    PYTHONPATH=build/python python3 bench/bench_python_local_level.py
"""

import os
import sys
import time

import numpy as np

import vornak

N = 1000
CHAINS, DRAWS = 4, 1000
STEPS = 12
REPEATS = 3


def series():
    rng = np.random.default_rng(7)
    return 10.0 + np.cumsum(rng.normal(0.0, 0.3, N)) + rng.normal(0.0, 1.0, N)


def best_of(run):
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def ours(y):
    model = vornak.BayesianLocalLevel(vornak.InverseGammaPrior(2.0, 0.1), vornak.InverseGammaPrior(2.0, 1.0))

    def run():
        fit = model.fit(y, chains=CHAINS, draws=DRAWS, seed=1)
        fit.forecast(STEPS, seed=2)

    return run


def peer(y, UnobservedComponents):
    def run():
        model = UnobservedComponents(y, "local level")
        result = model.fit(disp=False)
        model.update(result.params)
        smoother = model.simulation_smoother()
        for _ in range(CHAINS * DRAWS):
            smoother.simulate()
        result.get_forecast(STEPS).predicted_mean

    return run


def main():
    try:
        from statsmodels.tsa.statespace.structural import UnobservedComponents
    except ImportError:
        print("bench_python_local_level: statsmodels is not installed; skipping the peer comparison")
        return 0
    y = series()
    draws = CHAINS * DRAWS
    load = os.getloadavg()[0]
    ours_s = best_of(ours(y))
    peer_s = best_of(peer(y, UnobservedComponents))
    print(f"local level, n = {N}, {CHAINS} chains x {DRAWS} draws, {STEPS}-step forecast "
          f"(load average {load:.1f} on {os.cpu_count()} processors)")
    print(f"ours:  {ours_s / draws * 1e6:8.2f} us per posterior draw (fit and forecast, {ours_s:.3f} s)")
    print(f"peer:  {peer_s / draws * 1e6:8.2f} us per state draw (MLE fit, simulation smoother, forecast, "
          f"{peer_s:.3f} s)")
    print(f"ratio: {ours_s / peer_s:.3f} (goal <= 0.5)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
