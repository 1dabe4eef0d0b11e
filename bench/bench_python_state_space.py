"""The Kalman filter and smoother from Python beside statsmodels' KalmanSmoother, on the
same matrices, series and outputs: ours is `smooth(y)` and reading `smoothed_means`,
`smoothed_covariances` and `log_likelihood`; the peer's is `smooth()` of a bound
KalmanSmoother asked for the smoothed states and their covariances, and reading them
and `llf`. Local level and local linear trend at T = 10,000 and 100,000; a period-12
seasonal local level at T = 10,000 only (at 100,000 its smoother would hold 6·T·n²
values, above the 25-million-value limit). Best of several repeats each, measured in
one run, the two sides alternating. Goal: ours at most 0.5x the peer's time.

statsmodels is a dev-only peer: this script installs nothing and says so when it skips.
    PYTHONPATH=build/python python3 bench/bench_python_state_space.py
"""

import os
import sys
import timeit

import numpy as np

import vornak

GOAL = 0.5


def seasonal_matrices(period):
    """The dummy-seasonal local level: the level, then period - 1 effects whose new
    value is minus the sum of the others."""
    t = np.zeros((period, period))
    t[0, 0] = 1.0
    t[1, 1:] = -1.0
    for i in range(2, period):
        t[i, i - 1] = 1.0
    z = np.zeros(period)
    z[0] = z[1] = 1.0
    q = np.zeros((period, period))
    q[0, 0], q[1, 1] = 0.1, 0.05
    return t, z, q


def models():
    """(name, transition, observation, process covariance, observation variance,
    initial mean, initial covariance, series lengths)."""
    yield "local level", np.eye(1), np.ones(1), np.array([[0.3]]), 1.0, np.zeros(1), np.eye(1) * 10.0, (10_000, 100_000)
    trend = np.array([[1.0, 1.0], [0.0, 1.0]])
    yield ("local linear trend", trend, np.array([1.0, 0.0]), np.diag([0.2, 0.01]), 1.0, np.zeros(2),
           np.eye(2) * 10.0, (10_000, 100_000))
    t, z, q = seasonal_matrices(12)
    yield "seasonal period 12", t, z, q, 1.0, np.zeros(12), np.eye(12) * 10.0, (10_000,)


def best_alternating(first, second, repeat):
    """Best times of two calls measured in alternation, so that a machine shared with
    other work slows both alike."""
    times = [float("inf"), float("inf")]
    for _ in range(repeat):
        for i, fn in enumerate((first, second)):
            times[i] = min(times[i], timeit.timeit(fn, number=1))
    return times


def main():
    try:
        from statsmodels.tsa.statespace.kalman_smoother import (SMOOTHER_STATE, SMOOTHER_STATE_COV,
                                                                KalmanSmoother)
    except ImportError:
        print("bench_python_state_space: statsmodels is not installed; skipping the peer comparison")
        return 0

    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors")
    rng = np.random.default_rng(0)
    worst = 0.0
    for name, t, z, q, h, m0, p0, lengths in models():
        n = t.shape[0]
        ours_model = vornak.LinearGaussianStateSpace(t, z, q, h, m0, p0)
        for length in lengths:
            y = np.cumsum(rng.normal(0.0, 0.3, length)) + rng.normal(0.0, 1.0, length)

            def ours():
                result = ours_model.smooth(y)
                return result.smoothed_means, result.smoothed_covariances, result.log_likelihood

            # Our initial moments describe the state one step before the first
            # observation; statsmodels' those of the first observed state.
            peer_model = KalmanSmoother(k_endog=1, k_states=n, k_posdef=n)
            peer_model.bind(y.reshape(1, -1))
            peer_model["design"] = z.reshape(1, n)
            peer_model["obs_cov"] = np.array([[h]])
            peer_model["transition"] = t
            peer_model["selection"] = np.eye(n)
            peer_model["state_cov"] = q
            peer_model.initialize_known(t @ m0, t @ p0 @ t.T + q)

            def peer():
                result = peer_model.smooth(smoother_output=SMOOTHER_STATE | SMOOTHER_STATE_COV)
                return result.smoothed_state, result.smoothed_state_cov, result.llf

            means, _, llf = ours()
            peer_means, _, peer_llf = peer()
            agree = np.allclose(means, peer_means.T, rtol=1e-6, atol=1e-6) and abs(llf - peer_llf) < 1e-6 * abs(llf)
            repeat = 3 if length >= 100_000 else 7
            ours_seconds, peer_seconds = best_alternating(ours, peer, repeat)
            ratio = ours_seconds / peer_seconds
            worst = max(worst, ratio)
            print(f"{name:20s} T = {length:>7,}: ours / statsmodels = {ratio:5.2f} (goal: at most {GOAL})"
                  f"{'' if agree else '  RESULTS DIFFER'}")
    print(f"worst ratio {worst:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
