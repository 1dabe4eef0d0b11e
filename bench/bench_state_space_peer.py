"""Our state-path draws beside statsmodels' simulation smoothers, on the same local
linear trend (level variance 0.1, trend variance 0.01, initial state (0, 0) with
variances 10 and 1) and the same series of N = 1,000 and 10,000 values, once with
observation variance 1 and once with variance 1 + 0.5 sin(t) at time t. Ours is the
`bench_state_space` binary's BM_TrendStates case (sample_states_ffbs_into with kept
buffers, as inside a Gibbs sweep); the peer's are one `simulate()` of its
Cholesky-factor (CFA) simulation smoother, which refactors the banded posterior
precision on every draw, and of its default simulation smoother. statsmodels starts
from the state of the first observation, so it is initialised with T m0 and
T P0 T' + Q, our moments of that state. Goal: ours at least 2x the CFA smoother's
draws per second.

The two sides alternate for a few rounds and each keeps its best time, so that a
machine shared with other work slows both alike. statsmodels is a dev-only peer: this
script installs nothing and says so when it skips.
    BUILD=build python3 bench/bench_state_space_peer.py
"""

import json
import os
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
LEVEL_VAR, TREND_VAR, OBS_VAR = 0.1, 0.01, 1.0
M0, P0 = (0.0, 0.0), (10.0, 1.0)
SIZES = (1_000, 10_000)
ROUNDS = 3


def series(n, np):
    # The formula of trend_series in bench_state_space.cpp.
    t = np.arange(n, dtype=float)
    return 0.002 * t + np.sin(0.05 * t) + 0.7 * np.sin(2.3 * t + 0.4 * np.sin(1.7 * t))


def ours_seconds(exe):
    out = subprocess.run([str(exe), "--benchmark_filter=BM_TrendStates/", "--benchmark_format=json",
                          "--benchmark_min_time=0.5"],
                         capture_output=True, text=True, check=True)
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    times = {}
    for case in json.loads(out.stdout)["benchmarks"]:
        _, n, varying = case["name"].split("/")
        times[(int(n), varying == "1")] = case["cpu_time"] * scale[case.get("time_unit", "ns")]
    return times


def peer_model(n, varying, np, sm):
    model = sm.tsa.statespace.MLEModel(series(n, np), k_states=2)
    transition = np.array([[1.0, 1.0], [0.0, 1.0]])
    state_cov = np.diag([LEVEL_VAR, TREND_VAR])
    model["design"] = np.array([[1.0, 0.0]])
    if varying:
        # The variances of trend_model in bench_state_space.cpp.
        model["obs_cov"] = (OBS_VAR + 0.5 * np.sin(np.arange(n, dtype=float))).reshape(1, 1, n)
    else:
        model["obs_cov"] = np.array([[OBS_VAR]])
    model["transition"] = transition
    model["selection"] = np.eye(2)
    model["state_cov"] = state_cov
    model.ssm.initialize_known(transition @ np.array(M0), transition @ np.diag(P0) @ transition.T + state_cov)
    return model


def peer_seconds(model, method, draws):
    smoother = model.simulation_smoother(method=method) if method else model.simulation_smoother()
    smoother.simulate()
    start = time.process_time()
    for _ in range(draws):
        smoother.simulate()
    return (time.process_time() - start) / draws


def main():
    try:
        import numpy as np
        import statsmodels.api as sm
    except ImportError:
        print("bench_state_space_peer: statsmodels is not installed; skipping the peer comparison")
        return 0
    exe = Path(os.environ.get("BUILD", HERE.parent / "build")) / "bench_state_space"
    if not exe.exists():
        print(f"bench_state_space_peer: {exe} is not built; skipping")
        return 0

    cases = [(n, varying) for varying in (False, True) for n in SIZES]
    models = {case: peer_model(*case, np, sm) for case in cases}
    best = {}
    for _ in range(ROUNDS):
        for case, seconds in ours_seconds(exe).items():
            best[("ours",) + case] = min(best.get(("ours",) + case, float("inf")), seconds)
        for case in cases:
            draws = max(5, 200_000 // case[0])
            for method in ("cfa", None):
                key = (method or "default",) + case
                best[key] = min(best.get(key, float("inf")), peer_seconds(models[case], method, draws))

    print(f"local linear trend state draws, best of {ROUNDS} alternating rounds (CPU time)")
    for n, varying in cases:
        ours, cfa, default = (best[(who, n, varying)] for who in ("ours", "cfa", "default"))
        kind = "per-time variances" if varying else "constant variance "
        print(f"N = {n:6d}, {kind}: ours {1 / ours:9.1f} draws/s, statsmodels cfa {1 / cfa:9.1f}, "
              f"default {1 / default:9.1f}; ours/cfa {cfa / ours:.2f}x (goal >= 2), "
              f"ours/default {default / ours:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
