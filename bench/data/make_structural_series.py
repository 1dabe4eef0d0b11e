"""The series of the structural peer benchmark: n = 500 monthly values of a local
linear trend plus a period-12 seasonal pattern and Gaussian noise, one value per line
after the header. Needs numpy.
    python3 make_structural_series.py
"""

from pathlib import Path

import numpy as np


def main():
    rng = np.random.default_rng(500)
    n = 500
    slope = 0.05 + np.cumsum(rng.normal(scale=0.005, size=n))
    level = 10.0 + np.cumsum(slope + rng.normal(scale=0.2, size=n))
    t = np.arange(n)
    seasonal = 2.0 * np.sin(2 * np.pi * t / 12) + 0.7 * np.cos(4 * np.pi * t / 12)
    y = level + seasonal + rng.normal(scale=0.5, size=n)
    lines = ["y"] + [repr(float(v)) for v in y]
    (Path(__file__).resolve().parent / "structural_series.csv").write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
