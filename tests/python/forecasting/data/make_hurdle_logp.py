"""Writes hurdle_logp.json: the log density of one hurdle log-normal observation from
SciPy, log(p) + lognorm.logpdf(y, s=sqrt(v), scale=exp(mu)) for y > 0 and
log1p(-p) for y = 0, over a grid of y, payment probability p, log level mu and
log-scale variance v.

Run from this folder: python3 make_hurdle_logp.py
"""

import json
from pathlib import Path

import numpy as np
from scipy import stats


def main():
    rows = []
    for y in [0.0, 1e-6, 0.25, 1.0, 3.5, 250.0, 1e9]:
        for p in [1e-4, 0.3, 0.5, 0.99]:
            for mu in [-2.0, 0.0, 0.7, 5.0]:
                for v in [0.04, 1.0, 9.0]:
                    if y == 0.0:
                        value = float(np.log1p(-p))
                    else:
                        value = float(np.log(p) + stats.lognorm.logpdf(y, s=np.sqrt(v), scale=np.exp(mu)))
                    rows.append([y, p, mu, v, value])
    (Path(__file__).resolve().parent / "hurdle_logp.json").write_text(json.dumps(rows) + "\n")


if __name__ == "__main__":
    main()
