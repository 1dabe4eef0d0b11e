"""Writes dglm_poisson_panel.csv beside this file: a Poisson panel of G = 10 groups
observed at T = 100 times, one group per line, drawn from the dynamic GLM itself at
the scales the peer comparison fixes (bench/bench_dglm_peer.py and the bench_dglm
binary's BM_PeerFit): intercept mean 1.0, coefficient_sd 1.0, group_sd 0.5,
process_sd 0.1, shared_process_sd 0.05, no features. Rerun only to change the panel.
"""

from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
G, T = 10, 100
INITIAL_MEAN, COEFFICIENT_SD, GROUP_SD, PROCESS_SD, SHARED_SD = 1.0, 1.0, 0.5, 0.1, 0.05


def main():
    rng = np.random.default_rng(1906)
    intercept = INITIAL_MEAN + COEFFICIENT_SD * rng.normal()
    groups = intercept + GROUP_SD * rng.normal(size=G)
    shared = SHARED_SD * rng.normal(size=T)
    states = np.cumsum(shared[None, :] + PROCESS_SD * rng.normal(size=(G, T)), axis=1)
    y = rng.poisson(np.exp(groups[:, None] + states))
    with open(HERE / "dglm_poisson_panel.csv", "w") as f:
        for row in y:
            f.write(",".join(str(int(v)) for v in row) + "\n")


if __name__ == "__main__":
    main()
