"""Reference log density and gradient for the end-to-end compile test.

The model is the regression document of the compile test: alpha ~ Normal(0, 10),
beta ~ Normal(0, 2.5), sigma ~ HalfNormal(1), y ~ Normal(alpha + beta * x, sigma).
The sampler works on the unconstrained vector (alpha, beta, log sigma), so the log
density there is the SciPy log densities at sigma = exp(log sigma) plus the
log-Jacobian log sigma of the exponential map.

Writes compile_regression_data.csv (the dataset: x, y) and
compile_regression_density.csv (one row per point: the point, the log density and
its gradient). The gradient is the closed form below, checked here against central
differences of the SciPy log density. The tests read the committed files; rerun this
script only to change the dataset or the points.
"""

import math
from pathlib import Path

import numpy as np
from scipy import stats

HERE = Path(__file__).resolve().parent

X = np.array([-1.5, -0.75, -0.2, 0.0, 0.4, 1.1, 1.6, 2.3])
Y = np.array([-2.1, -0.9, 0.35, 0.6, 1.3, 2.05, 3.4, 4.1])

POINTS = [
    (0.3, 1.4, math.log(0.8)),
    (-2.0, 0.25, -1.3),
    (5.5, -3.0, 1.7),
]


def log_density(alpha, beta, log_sigma):
    sigma = math.exp(log_sigma)
    return (
        stats.norm.logpdf(alpha, 0.0, 10.0)
        + stats.norm.logpdf(beta, 0.0, 2.5)
        + stats.halfnorm.logpdf(sigma, scale=1.0)
        + log_sigma
        + stats.norm.logpdf(Y, alpha + beta * X, sigma).sum()
    )


def gradient(alpha, beta, log_sigma):
    sigma2 = math.exp(2.0 * log_sigma)
    r = Y - (alpha + beta * X)
    return (
        -alpha / 100.0 + r.sum() / sigma2,
        -beta / 6.25 + (r * X).sum() / sigma2,
        (1.0 - sigma2) + (-len(Y) + (r * r).sum() / sigma2),
    )


def central_difference(point, i, h=1e-5):
    up, down = list(point), list(point)
    up[i] += h
    down[i] -= h
    return (log_density(*up) - log_density(*down)) / (2.0 * h)


def fmt(v):
    return repr(float(v))


def main():
    with open(HERE / "compile_regression_data.csv", "w") as f:
        f.write("x,y\n")
        for x, y in zip(X, Y):
            f.write(f"{fmt(x)},{fmt(y)}\n")
    with open(HERE / "compile_regression_density.csv", "w") as f:
        f.write("alpha,beta,log_sigma,logp,d_alpha,d_beta,d_log_sigma\n")
        for point in POINTS:
            grad = gradient(*point)
            for i, g in enumerate(grad):
                fd = central_difference(point, i)
                assert abs(fd - g) <= 1e-6 * max(1.0, abs(g)), (point, i, fd, g)
            values = [*point, log_density(*point), *grad]
            f.write(",".join(fmt(v) for v in values) + "\n")


if __name__ == "__main__":
    main()
