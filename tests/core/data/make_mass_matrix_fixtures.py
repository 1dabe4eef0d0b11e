"""Reference covariance for the dense mass-matrix estimate.

Writes mass_matrix_dense.txt beside this file: a window of correlated positions
(one sample per line, four coordinates) drawn with NumPy, then a line "expected"
followed by the four rows of N/(N + 5) * S + 5/(N + 5) * 1e-3 * I, where S is
NumPy's unbiased sample covariance (numpy.cov) of the window. With N = 12 >= 2p
no shrinkage applies, so the estimated factor L must satisfy L L^T = that matrix.
The test reads the committed file; rerun this script only to change the window.
"""

from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent

rng = np.random.default_rng(20261214)
p, n = 4, 12
mix = np.array([[1.0, 0.0, 0.0, 0.0],
                [0.8, 0.6, 0.0, 0.0],
                [-0.5, 0.3, 0.9, 0.0],
                [0.1, -0.2, 0.4, 2.0]])
samples = rng.standard_normal((n, p)) @ mix.T + np.array([3.0, -1.0, 0.5, 10.0])
cov = np.cov(samples, rowvar=False, ddof=1)
expected = n / (n + 5) * cov + 5 / (n + 5) * 1e-3 * np.eye(p)

with open(HERE / "mass_matrix_dense.txt", "w") as f:
    for row in samples:
        f.write(" ".join(repr(float(x)) for x in row) + "\n")
    f.write("expected\n")
    for row in expected:
        f.write(" ".join(repr(float(x)) for x in row) + "\n")
