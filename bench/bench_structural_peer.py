"""Our structural Gibbs sweep beside statsmodels' simulation smoother, on the same
committed series (bench/data/structural_series.csv, n = 500) and the same components:
a local linear trend and a trigonometric seasonal of period 12 with 5 harmonics
(D = 12). Ours is one whole sweep (FFBS state draw and the variance draws) from the
`bench_structural` binary's BM_PeerSweep case, beside its bare state draw (BM_PeerFfbs);
the peer's is one simulation-smoother state draw at its maximum-likelihood parameters.
Goal: ours at most 0.7x the peer's. The two sides alternate for a few rounds and each
keeps its best (CPU) time, so that a machine shared with other work slows both alike.

statsmodels is a dev-only peer: this script installs nothing and says so when it skips.
    BUILD=build python3 bench/bench_structural_peer.py
"""

import json
import os
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent


ROUNDS = 3


def ours_ns(exe):
    """Nanoseconds per sweep and per bare state draw."""
    out = subprocess.run([str(exe), "--benchmark_filter=BM_Peer(Sweep|Ffbs)$", "--benchmark_format=json"],
                         capture_output=True, text=True, check=True)
    times = {}
    for case in json.loads(out.stdout)["benchmarks"]:
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[case.get("time_unit", "ns")]
        times[case["name"]] = case["cpu_time"] * scale
    return times["BM_PeerSweep"], times["BM_PeerFfbs"]


def main():
    try:
        import numpy as np
        from statsmodels.tsa.statespace.structural import UnobservedComponents
    except ImportError:
        print("bench_structural_peer: statsmodels is not installed; skipping the peer comparison")
        return 0
    exe = Path(os.environ.get("BUILD", HERE.parent / "build")) / "bench_structural"
    if not exe.exists():
        print(f"bench_structural_peer: {exe} is not built; skipping")
        return 0

    y = np.loadtxt(HERE / "data" / "structural_series.csv", skiprows=1)
    model = UnobservedComponents(y, level="local linear trend", freq_seasonal=[{"period": 12, "harmonics": 5}])
    start = time.perf_counter()
    result = model.fit(disp=False)
    mle_seconds = time.perf_counter() - start

    model.update(result.params)
    smoother = model.simulation_smoother()
    smoother.simulate()
    draws = 200
    ours = ffbs = peer_ns = float("inf")
    for _ in range(ROUNDS):
        sweep, state_draw = ours_ns(exe)
        ours, ffbs = min(ours, sweep), min(ffbs, state_draw)
        start = time.process_time()
        for _ in range(draws):
            smoother.simulate()
        peer_ns = min(peer_ns, (time.process_time() - start) / draws * 1e9)

    print(f"series n = {len(y)}, D = 12 (local linear trend + seasonal(12, 5 harmonics)), best of {ROUNDS} rounds")
    print(f"ours:  {ours / 1e3:9.1f} us per Gibbs sweep (state draw and variance draws)")
    print(f"       {ffbs / 1e3:9.1f} us of it the bare state draw")
    print(f"peer:  {peer_ns / 1e3:9.1f} us per statsmodels simulation-smoother draw")
    print(f"ratio: {ours / peer_ns:.3f} (goal <= 0.7)")
    print(f"statsmodels MLE fit: {mle_seconds:.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
