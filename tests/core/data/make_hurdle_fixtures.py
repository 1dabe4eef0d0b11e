"""Reference values for the Beta variate and the hurdle log-normal tests.

Writes beside this file:
- beta_cdf.csv: SciPy's beta.cdf(x, a, b) at points spread through the bulk and
  tails of each shape pair the Beta sampler test uses.
- hurdle_logp.csv: the log density of one hurdle observation, SciPy's
  lognorm.logpdf(y, s=sqrt(s2), scale=exp(mu)) + log(p) for y > 0 and log1p(-p)
  for y = 0, over a grid of y, p, mu and s2.
- hurdle_truncated_invgamma.csv: the inverse gamma(shape, scale) truncated to
  (0, upper]: the mass it keeps, invgamma.cdf(upper), and its u-quantile,
  invgamma.ppf(u * mass), for caps keeping from most of the mass to 1e-250 of it.

Run by hand; the C++ tests read the committed files and need no Python.
"""

from pathlib import Path

import numpy as np
from scipy import stats

HERE = Path(__file__).resolve().parent

SHAPES = [(0.5, 0.5), (1.0, 1.0), (2.0, 3.0), (0.3, 5.0), (5.0, 0.3), (50.0, 60.0)]


def write_beta():
    lines = ["a,b,x,cdf"]
    for a, b in SHAPES:
        dist = stats.beta(a, b)
        for q in [1e-6, 1e-3, 0.05, 0.3, 0.5, 0.7, 0.95, 0.999]:
            x = float(dist.ppf(q))
            lines.append(f"{a!r},{b!r},{x!r},{float(dist.cdf(x))!r}")
    (HERE / "beta_cdf.csv").write_text("\n".join(lines) + "\n")


def write_logp():
    lines = ["y,p,mu,s2,logp"]
    for y in [0.0, 1e-8, 0.3, 1.0, 2.5, 1e3, 1e12]:
        for p in [1e-6, 0.2, 0.5, 0.97]:
            for mu in [-3.0, 0.0, 1.7]:
                for s2 in [0.01, 1.0, 6.25]:
                    if y == 0.0:
                        value = float(np.log1p(-p))
                    else:
                        value = float(stats.lognorm.logpdf(y, s=np.sqrt(s2), scale=np.exp(mu)) + np.log(p))
                    lines.append(f"{y!r},{p!r},{mu!r},{s2!r},{value!r}")
    (HERE / "hurdle_logp.csv").write_text("\n".join(lines) + "\n")


# (shape, scale, upper): caps from the bulk far into the lower tail of the variance.
TRUNCATIONS = [(3.0, 0.2, 0.1), (42.0, 7.5, 0.08), (42.0, 3.3, 0.0359), (0.4, 2.0, 0.01), (1.0, 1.0, 2e-3),
               (5.0, 1e-3, 2e-6), (200.0, 150.0, 0.25), (2.5, 0.3, 5e-4)]


def write_truncated_invgamma():
    lines = ["shape,scale,upper,mass,u,quantile"]
    for a, b, upper in TRUNCATIONS:
        dist = stats.invgamma(a, scale=b)
        mass = float(dist.cdf(upper))
        for u in [1e-9, 0.01, 0.3, 0.5, 0.9, 0.999999]:
            lines.append(f"{a!r},{b!r},{upper!r},{mass!r},{u!r},{float(dist.ppf(u * mass))!r}")
    (HERE / "hurdle_truncated_invgamma.csv").write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    write_beta()
    write_logp()
    write_truncated_invgamma()
