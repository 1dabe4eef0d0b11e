"""Reference distributions for the prior predictive goodness-of-fit tests.

Writes prior_gof.txt beside this file. Each case names a prior and the SciPy
distribution its displayed draws must follow, with bin edges (the distribution's
deciles rounded to four significant digits, or half-integers for counts), the CDF
at each edge and the 0.999 quantile of the chi-square distribution with
(bins - 1) degrees of freedom. The C++ test bins its draws at these edges and
compares the chi-square statistic with that quantile; it reads only the committed
file, so rerun this script only to change the cases.

Format, one block per case:
    case <name> <critical value>
    edges <e1> ... <ek>
    cdf <F(e1)> ... <F(ek)>
"""

from pathlib import Path

import numpy as np
from scipy import stats

HERE = Path(__file__).resolve().parent

# name -> frozen SciPy distribution of the displayed value.
CONTINUOUS = {
    "normal": stats.norm(1.5, 2.0),
    # t ~ Normal(m, 2) with m ~ Normal(0, 1): marginally Normal(0, sqrt(5)).
    "normal_noncentred": stats.norm(0.0, np.sqrt(5.0)),
    "half_normal": stats.halfnorm(scale=1.5),
    "exponential": stats.expon(scale=0.5),
    "lognormal": stats.lognorm(s=0.75, scale=np.exp(0.5)),
    "student_t_1": stats.t(1.0, loc=0.5, scale=2.0),
    "student_t_4_5": stats.t(4.5, loc=0.0, scale=1.0),
    "uniform": stats.uniform(loc=-1.0, scale=4.0),
    "gamma_small_shape": stats.gamma(0.5, scale=0.5),
    "gamma": stats.gamma(3.0, scale=2.0),
    "beta_small_shapes": stats.beta(0.6, 0.8),
    "beta": stats.beta(2.0, 5.0),
    "vector_normal": stats.norm(-1.0, 0.5),
}
DISCRETE = {
    "bernoulli": (stats.bernoulli(0.3), 1),
    "poisson": (stats.poisson(3.5), 9),
}


def fmt(x: float) -> str:
    return repr(float(x))


def main() -> None:
    lines = []
    for name, dist in CONTINUOUS.items():
        edges = [float(f"{dist.ppf(q / 10):.4g}") for q in range(1, 10)]
        cdf = [dist.cdf(e) for e in edges]
        critical = stats.chi2.ppf(0.999, len(edges))
        lines += [f"case {name} {fmt(critical)}", "edges " + " ".join(map(fmt, edges)),
                  "cdf " + " ".join(map(fmt, cdf))]
    for name, (dist, top) in DISCRETE.items():
        edges = [k + 0.5 for k in range(top)]
        cdf = [dist.cdf(e) for e in edges]
        critical = stats.chi2.ppf(0.999, len(edges))
        lines += [f"case {name} {fmt(critical)}", "edges " + " ".join(map(fmt, edges)),
                  "cdf " + " ".join(map(fmt, cdf))]
    (HERE / "prior_gof.txt").write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
