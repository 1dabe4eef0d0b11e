"""Reference posterior moments of the non-centred eight-schools model for the sampler tests.

Model: mu ~ N(0, 5), tau ~ half-normal(5), theta_tilde_j ~ N(0, 1),
y_j ~ N(mu + tau * theta_tilde_j, sigma_j). The sampler works on (mu, log tau,
theta_tilde); the reference is computed independently of it: theta_tilde is
integrated out analytically (y_j | mu, tau ~ N(mu, sigma_j^2 + tau^2)), the
posterior of (mu, log tau) is integrated with SciPy's adaptive quadrature, and the
moments of theta_tilde_j follow from its conditional normal given (mu, tau, y).

Writes eight_schools_reference.csv beside this file: name, mean and variance of each
unconstrained coordinate, in the sampler's coordinate order (mu, log tau, then
theta_tilde[0..7]). Needs numpy and scipy; the C++ tests read only the CSV.
"""

from pathlib import Path

import numpy as np
from scipy import integrate, stats

Y = np.array([28.0, 8.0, -3.0, 7.0, -1.0, 1.0, 18.0, 12.0])
SIGMA = np.array([15.0, 10.0, 16.0, 11.0, 9.0, 11.0, 10.0, 18.0])
MU_RANGE = (-40.0, 50.0)
LOG_TAU_RANGE = (-25.0, 5.0)


def log_joint(mu, log_tau):
    """log p(mu, log tau | y) + const, theta_tilde integrated out; includes the Jacobian tau."""
    tau = np.exp(log_tau)
    lp = stats.norm.logpdf(mu, 0.0, 5.0)
    lp += stats.halfnorm.logpdf(tau, scale=5.0) + log_tau
    lp += stats.norm.logpdf(Y, mu, np.sqrt(SIGMA**2 + tau**2)).sum()
    return lp


def theta_tilde_moments(mu, log_tau):
    """Conditional mean and second moment of each theta_tilde_j given mu, tau and y."""
    tau = np.exp(log_tau)
    # theta_tilde_j | mu, tau, y is normal: prior N(0, 1), observation y_j - mu = tau theta + e, e ~ N(0, sigma_j^2).
    precision = 1.0 + tau**2 / SIGMA**2
    mean = (tau * (Y - mu) / SIGMA**2) / precision
    return mean, mean**2 + 1.0 / precision


def main():
    shift = log_joint(8.0, 1.5)

    def weight(mu, log_tau):
        return np.exp(log_joint(mu, log_tau) - shift)

    def expect(f):
        value, _ = integrate.dblquad(lambda lt, mu: weight(mu, lt) * f(mu, lt), *MU_RANGE, *LOG_TAU_RANGE,
                                     epsabs=0.0, epsrel=1e-10)
        return value

    z = expect(lambda mu, lt: 1.0)
    rows = []
    for name, f in [("mu", lambda mu, lt: mu), ("tau", lambda mu, lt: lt)]:
        m1 = expect(f) / z
        m2 = expect(lambda mu, lt: f(mu, lt) ** 2) / z
        rows.append((name, m1, m2 - m1 * m1))
    for j in range(8):
        m1 = expect(lambda mu, lt: theta_tilde_moments(mu, lt)[0][j]) / z
        m2 = expect(lambda mu, lt: theta_tilde_moments(mu, lt)[1][j]) / z
        rows.append((f"theta_tilde[{j}]", m1, m2 - m1 * m1))

    out = Path(__file__).with_name("eight_schools_reference.csv")
    with out.open("w") as f:
        f.write("name,mean,variance\n")
        for name, m, v in rows:
            f.write(f"{name},{m!r},{v!r}\n")


if __name__ == "__main__":
    main()
