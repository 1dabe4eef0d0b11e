"""Reference pointwise log-likelihoods for the fitted-model tests.

Writes fit_log_likelihood.csv beside this file: for each observation family, the
model y ~ family(a + b * x, s) (s only for the families with a dispersion) at a
small posterior of 2 chains x 2 draws, one row per (family, chain, draw,
observation) with SciPy's log density. The draws, x and y are written here and
repeated in test_model_fit.cpp. Moderate arguments only, where SciPy is accurate
to a few units in the last place. Rerun only to change the grid.
"""

import math
from pathlib import Path

from scipy import stats

HERE = Path(__file__).resolve().parent

X = [-1.0, 0.5, 2.0]
# (a, b, s) per (chain, draw), chain-major.
DRAWS = [[(0.2, 0.5, 0.8), (-0.1, 0.3, 1.3)], [(0.4, -0.2, 0.5), (0.0, 0.1, 2.0)]]
Y = {
    0: [-0.7, 1.1, 2.5],  # Normal
    1: [0.0, 1.0, 1.0],  # BernoulliLogit
    2: [0.0, 3.0, 1.0],  # PoissonLog
    3: [0.4, 2.2, 0.9],  # ExponentialLog
    4: [0.3, 1.7, 4.0],  # LogNormal
    5: [0.0, 4.0, 2.0],  # NegativeBinomialLog
}


def logpdf(family, y, eta, s):
    if family == 0:
        return stats.norm.logpdf(y, loc=eta, scale=s)
    if family == 1:
        return stats.bernoulli.logpmf(y, 1.0 / (1.0 + math.exp(-eta)))
    if family == 2:
        return stats.poisson.logpmf(y, math.exp(eta))
    if family == 3:
        return stats.expon.logpdf(y, scale=math.exp(-eta))
    if family == 4:
        return stats.lognorm.logpdf(y, s=s, scale=math.exp(eta))
    mu = math.exp(eta)
    return stats.nbinom.logpmf(y, s, s / (s + mu))


def main():
    lines = ["family,chain,draw,obs,logpdf"]
    for family, ys in Y.items():
        for chain, draws in enumerate(DRAWS):
            for draw, (a, b, s) in enumerate(draws):
                for i, (x, y) in enumerate(zip(X, ys)):
                    eta = a + b * x
                    lines.append(f"{family},{chain},{draw},{i},{float(logpdf(family, y, eta, s))!r}")
    (HERE / "fit_log_likelihood.csv").write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
