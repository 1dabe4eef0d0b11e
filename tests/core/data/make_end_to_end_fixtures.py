"""Reference log densities for the end-to-end model test.

Writes end_to_end_models.txt beside this file: for every prior kind, every
likelihood family, a matrix product (with a vector parameter and with a promoted
scalar prior), a group index, a non-centred hierarchical normal, a varying
intercept and eight schools written as users write them (one of them as a
potential), potentials and deterministics, one small model specification in JSON, its dataset, and two points
of the unconstrained parameter space with the log density there.

The log density is built from SciPy's distributions on the constrained values plus
the log-Jacobian of each parameter's transform (log scale: + z; logit scale:
+ log(s (1 - s)); interval (l, u): + log((u - l) s (1 - s))), so it checks the
compiler's lowering and the evaluator's formulas together against an independent
reference. Deterministic outputs are given by their values at each point.

File layout, one record per line:

    case <label>
    model <the model specification in JSON, on one line>
    vector <key> <values...>
    matrix <key> <rows> <cols> <row-major values...>
    point <coordinates...> ; <log density> ; <deterministic values...>
    end

Numbers are written with repr() so they read back exactly. The C++ test
(tests/core/test_end_to_end.cpp) reads the committed file; rerun this script only
to change the cases.
"""

import json
import math
from pathlib import Path

import numpy as np
from scipy import special, stats

HERE = Path(__file__).resolve().parent


def K(v):
    return {"Const": float(v)}


def P(name):
    return {"Param": name}


def D(key):
    return {"Data": key}


def add(a, b):
    return {"Add": [a, b]}


def binary(op, a, b):
    return {"Binary": [op, a, b]}


def unary(op, a):
    return {"Unary": [op, a]}


def pxd(param, key):
    return {"ParamTimesData": {"param_name": param, "data_key": key}}


def matvec(param, key):
    return {"MatVec": {"param_name": param, "data_key": key}}


def gather(param, key):
    return {"Gather": {"param_name": param, "data_key": key}}


def normal(name, mu, sigma):
    return {"Normal": {"name": name, "mu": mu, "sigma": sigma}}


def half_normal(name, sigma):
    return {"HalfNormal": {"name": name, "sigma": K(sigma)}}


def likelihood(family, name, mu_expr, sigma, observed_key):
    return {"family": family, "name": name, "mu_expr": mu_expr, "sigma": sigma, "observed_key": observed_key}


def spec(priors, likelihoods=(), potentials=(), deterministics=()):
    return {
        "dimensions": {},
        "potentials": [list(p) for p in potentials],
        "deterministics": [list(d) for d in deterministics],
        "priors": list(priors),
        "likelihoods": list(likelihoods),
    }


def expit(x):
    return special.expit(x)


def log_logit_jacobian(x):
    s = expit(x)
    return math.log(s * (1.0 - s))


X = np.array([-1.2, -0.5, 0.0, 0.4, 1.1, 1.8])
XM = np.array(
    [
        [1.0, -0.3, 0.5],
        [0.2, 1.1, -0.7],
        [-0.9, 0.4, 0.3],
        [0.6, -1.2, 1.0],
        [1.5, 0.1, -0.2],
        [-0.4, 0.8, 0.9],
    ]
)
XP = np.array([[0.5, 0.2], [0.1, 0.9], [1.0, 0.3], [0.4, 0.4], [0.8, 0.0], [0.2, 1.2]])
G = np.array([0.0, 2.0, 1.0, 1.0, 0.0, 2.0])
Y_REAL = np.array([-1.9, -0.2, 0.45, 1.3, 1.6, 3.1])
Y_BINARY = np.array([0.0, 0.0, 1.0, 0.0, 1.0, 1.0])
Y_COUNT = np.array([0.0, 1.0, 1.0, 3.0, 4.0, 9.0])
Y_POSITIVE = np.array([0.35, 0.8, 1.2, 0.5, 2.6, 4.1])

AB_PRIORS = [normal("a", K(0.0), K(1.0)), normal("b", K(0.0), K(2.0))]


def ab_density(a, b):
    return stats.norm.logpdf(a, 0.0, 1.0) + stats.norm.logpdf(b, 0.0, 2.0)


def half_normal_z(z, scale):
    """Half-normal prior on exp(z) with its log-Jacobian."""
    return stats.halfnorm.logpdf(math.exp(z), scale=scale) + z


CASES = []


def case(label, document, vectors, matrices, points, density, outputs=lambda *x: ()):
    CASES.append((label, document, vectors, matrices, points, density, outputs))


# ---------------------------------------------------------------- every prior kind

case(
    "prior Normal",
    spec([normal("theta", K(0.5), K(2.0))]),
    {},
    {},
    [[-1.3], [2.7]],
    lambda t: stats.norm.logpdf(t, 0.5, 2.0),
)
case(
    "prior HalfNormal",
    spec([half_normal("s", 1.5)]),
    {},
    {},
    [[-0.4], [0.9]],
    lambda z: half_normal_z(z, 1.5),
)
case(
    "prior Exponential",
    spec([{"Exponential": {"name": "lam", "rate": K(2.0)}}]),
    {},
    {},
    [[-1.1], [0.6]],
    lambda z: stats.expon.logpdf(math.exp(z), scale=0.5) + z,
)
case(
    "prior LogNormal",
    spec([{"LogNormal": {"name": "m", "mu": K(0.2), "sigma": K(0.7)}}]),
    {},
    {},
    [[0.1], [-0.8]],
    lambda z: stats.lognorm.logpdf(math.exp(z), 0.7, scale=math.exp(0.2)) + z,
)
case(
    "prior StudentT",
    spec([{"StudentT": {"name": "t", "nu": 4.0, "mu": 1.0, "sigma": 2.0}}]),
    {},
    {},
    [[1.0], [-3.5]],
    lambda t: stats.t.logpdf(t, 4.0, 1.0, 2.0),
)
case(
    "prior Uniform",
    spec([{"Uniform": {"name": "u", "lower": -1.0, "upper": 3.0}}]),
    {},
    {},
    [[0.3], [-2.2]],
    lambda x: stats.uniform.logpdf(-1.0 + 4.0 * expit(x), -1.0, 4.0) + math.log(4.0) + log_logit_jacobian(x),
)
case(
    "prior Bernoulli",
    spec([{"Bernoulli": {"name": "k", "p": 0.3}}]),
    {},
    {},
    [[1.0], [0.0]],
    lambda k: stats.bernoulli.logpmf(k, 0.3),
)
case(
    "prior Poisson",
    spec([{"Poisson": {"name": "c", "lam": 2.5}}]),
    {},
    {},
    [[3.0], [0.0]],
    lambda c: stats.poisson.logpmf(c, 2.5),
)
case(
    "prior Gamma",
    spec([{"Gamma": {"name": "g", "alpha": 2.5, "beta": 1.5}}]),
    {},
    {},
    [[0.4], [-1.2]],
    lambda z: stats.gamma.logpdf(math.exp(z), 2.5, scale=1.0 / 1.5) + z,
)
case(
    "prior Beta",
    spec([{"Beta": {"name": "r", "alpha": 2.0, "beta": 3.0}}]),
    {},
    {},
    [[0.5], [-1.7]],
    lambda x: stats.beta.logpdf(expit(x), 2.0, 3.0) + log_logit_jacobian(x),
)
case(
    "prior VectorNormal",
    spec([{"VectorNormal": {"name": "w", "n": 3, "mu": 0.1, "sigma": 1.2}}]),
    {},
    {},
    [[0.3, -1.0, 2.0], [-0.6, 0.0, 1.4]],
    lambda *w: stats.norm.logpdf(np.array(w), 0.1, 1.2).sum(),
)

# ---------------------------------------------------------------- every likelihood family

LINEAR = add(P("a"), pxd("b", "x"))

case(
    "family Normal",
    spec(AB_PRIORS + [half_normal("s", 1.0)], [likelihood("Normal", "y_obs", LINEAR, P("s"), "y")]),
    {"x": X, "y": Y_REAL},
    {},
    [[0.3, 1.4, math.log(0.8)], [-0.5, 0.6, -0.3]],
    lambda a, b, z: ab_density(a, b)
    + half_normal_z(z, 1.0)
    + stats.norm.logpdf(Y_REAL, a + b * X, math.exp(z)).sum(),
)
case(
    "family BernoulliLogit",
    spec(AB_PRIORS, [likelihood("BernoulliLogit", "y_obs", LINEAR, None, "y")]),
    {"x": X, "y": Y_BINARY},
    {},
    [[0.2, 1.1], [-1.5, -0.4]],
    lambda a, b: ab_density(a, b) + stats.bernoulli.logpmf(Y_BINARY, expit(a + b * X)).sum(),
)
case(
    "family PoissonLog",
    spec(AB_PRIORS, [likelihood("PoissonLog", "y_obs", LINEAR, None, "y")]),
    {"x": X, "y": Y_COUNT},
    {},
    [[0.4, 0.9], [1.2, -0.3]],
    lambda a, b: ab_density(a, b) + stats.poisson.logpmf(Y_COUNT, np.exp(a + b * X)).sum(),
)
# A predictor that does not fold into a linear one: elementwise nodes.
TANH_PREDICTOR = add(P("a"), binary("Mul", P("b"), unary("Tanh", D("x"))))
case(
    "family ExponentialLog",
    spec(AB_PRIORS, [likelihood("ExponentialLog", "y_obs", TANH_PREDICTOR, None, "y")]),
    {"x": X, "y": Y_POSITIVE},
    {},
    [[0.1, 0.5], [-0.7, -1.3]],
    lambda a, b: ab_density(a, b)
    + stats.expon.logpdf(Y_POSITIVE, scale=np.exp(-(a + b * np.tanh(X)))).sum(),
)
case(
    "family LogNormal",
    spec(AB_PRIORS + [half_normal("s", 1.0)], [likelihood("LogNormal", "y_obs", LINEAR, P("s"), "y")]),
    {"x": X, "y": Y_POSITIVE},
    {},
    [[0.05, 0.6, math.log(0.5)], [-0.3, 0.2, 0.4]],
    lambda a, b, z: ab_density(a, b)
    + half_normal_z(z, 1.0)
    + stats.lognorm.logpdf(Y_POSITIVE, math.exp(z), scale=np.exp(a + b * X)).sum(),
)


def negative_binomial(a, b, z):
    alpha = math.exp(z)
    mean = np.exp(a + b * X)
    return (
        ab_density(a, b)
        + stats.gamma.logpdf(alpha, 2.0, scale=1.0 / 0.5)
        + z
        + stats.nbinom.logpmf(Y_COUNT, alpha, alpha / (alpha + mean)).sum()
    )


case(
    "family NegativeBinomialLog",
    spec(
        AB_PRIORS + [{"Gamma": {"name": "phi", "alpha": 2.0, "beta": 0.5}}],
        [likelihood("NegativeBinomialLog", "y_obs", LINEAR, P("phi"), "y")],
    ),
    {"x": X, "y": Y_COUNT},
    {},
    [[0.4, 0.9, math.log(3.0)], [1.0, 0.1, -0.5]],
    negative_binomial,
)

# ---------------------------------------------------------------- predictors and terms


def matrix_product(w0, w1, w2, a, z):
    w = np.array([w0, w1, w2])
    return (
        stats.norm.logpdf(w, 0.0, 1.0).sum()
        + stats.norm.logpdf(a, 0.0, 1.0)
        + half_normal_z(z, 1.0)
        + stats.norm.logpdf(Y_REAL, XM @ w + a, math.exp(z)).sum()
    )


case(
    "matrix product of a vector parameter",
    spec(
        [
            {"VectorNormal": {"name": "w", "n": 3, "mu": 0.0, "sigma": 1.0}},
            normal("a", K(0.0), K(1.0)),
            half_normal("s", 1.0),
        ],
        [likelihood("Normal", "y_obs", add(matvec("w", "X"), P("a")), P("s"), "y")],
    ),
    {"y": Y_REAL},
    {"X": XM},
    [[0.5, -0.2, 1.1, 0.3, math.log(0.9)], [-1.0, 0.7, 0.0, -0.4, 0.2]],
    matrix_product,
)


def promoted_product(z0, z1):
    g = np.exp(np.array([z0, z1]))
    return (stats.gamma.logpdf(g, 2.0, scale=1.0).sum() + z0 + z1) + stats.poisson.logpmf(Y_COUNT, np.exp(XP @ g)).sum()


case(
    "matrix product of a promoted scalar prior",
    spec([{"Gamma": {"name": "g", "alpha": 2.0, "beta": 1.0}}], [likelihood("PoissonLog", "y_obs", matvec("g", "X"), None, "y")]),
    {"y": Y_COUNT},
    {"X": XP},
    [[0.1, 0.4], [-0.6, 0.9]],
    promoted_product,
)


def group_index(u0, u1, u2, z):
    u = np.array([u0, u1, u2])
    return (
        stats.norm.logpdf(u, 0.0, 1.0).sum()
        + half_normal_z(z, 1.0)
        + stats.norm.logpdf(Y_REAL, u[G.astype(int)], math.exp(z)).sum()
    )


case(
    "group index into a vector parameter",
    spec(
        [{"VectorNormal": {"name": "u", "n": 3, "mu": 0.0, "sigma": 1.0}}, half_normal("s", 1.0)],
        [likelihood("Normal", "y_obs", gather("u", "g"), P("s"), "y")],
    ),
    {"g": G, "y": Y_REAL},
    {},
    [[0.2, -0.5, 1.0, math.log(1.3)], [-1.1, 0.4, 0.3, -0.2]],
    group_index,
)


def noncentred(mu_g, log_tau, raw):
    tau = math.exp(log_tau)
    theta = mu_g + tau * raw
    return (
        stats.norm.logpdf(mu_g, 0.0, 1.0)
        + half_normal_z(log_tau, 1.0)
        + stats.norm.logpdf(raw, 0.0, 1.0)
        + stats.norm.logpdf(Y_REAL, theta, 0.5).sum()
    )


case(
    "non-centred hierarchical normal",
    spec(
        [normal("mu_g", K(0.0), K(1.0)), half_normal("tau", 1.0), normal("theta", P("mu_g"), P("tau"))],
        [likelihood("Normal", "y_obs", P("theta"), K(0.5), "y")],
    ),
    {"y": Y_REAL},
    {},
    [[0.3, math.log(0.7), -0.4], [-0.2, 0.5, 1.3]],
    noncentred,
)


def varying_intercept(mu_v, log_tau, e0, e1, e2, log_s):
    tau = math.exp(log_tau)
    eta = np.array([e0, e1, e2])
    return (
        stats.norm.logpdf(mu_v, 0.0, 5.0)
        + half_normal_z(log_tau, 2.0)
        + stats.norm.logpdf(eta, 0.0, 1.0).sum()
        + half_normal_z(log_s, 2.0)
        + stats.norm.logpdf(Y_REAL, mu_v + tau * eta[G.astype(int)], math.exp(log_s)).sum()
    )


# mu + tau * eta[group]: a scalar times a gathered vector, shifted by a scalar.
VARYING_MEAN = add(P("mu"), binary("Mul", P("tau"), gather("eta", "g")))

case(
    "varying intercept, non-centred, through a group index",
    spec(
        [
            normal("mu", K(0.0), K(5.0)),
            half_normal("tau", 2.0),
            {"VectorNormal": {"name": "eta", "n": 3, "mu": 0.0, "sigma": 1.0}},
            half_normal("s", 2.0),
        ],
        [likelihood("Normal", "y_obs", VARYING_MEAN, P("s"), "y")],
    ),
    {"g": G, "y": Y_REAL},
    {},
    [[0.3, math.log(0.8), 0.5, -1.2, 0.9, math.log(1.1)], [-1.4, 0.6, -0.3, 2.1, -0.7, -0.4]],
    varying_intercept,
)

SCHOOL_EFFECTS = np.array([28.0, 8.0, -3.0, 7.0, -1.0, 1.0, 18.0, 12.0])
SCHOOL_SIGMAS = np.array([15.0, 10.0, 16.0, 11.0, 9.0, 11.0, 10.0, 18.0])
SCHOOLS = np.arange(8.0)
SCHOOL_PRIORS = [
    normal("mu", K(0.0), K(5.0)),
    half_normal("tau", 5.0),
    {"VectorNormal": {"name": "theta_tilde", "n": 8, "mu": 0.0, "sigma": 1.0}},
]
SCHOOL_MEAN = add(P("mu"), binary("Mul", P("tau"), gather("theta_tilde", "school")))
SCHOOL_DATA = {"y": SCHOOL_EFFECTS, "sigma_y": SCHOOL_SIGMAS, "y_scaled": SCHOOL_EFFECTS / SCHOOL_SIGMAS, "school": SCHOOLS}
SCHOOL_POINTS = [
    [1.5, math.log(2.0), 0.3, -0.8, 1.1, 0.0, -0.4, 0.6, 1.9, -1.3],
    [-2.0, 1.4, -0.1, 0.7, -1.5, 0.2, 0.9, -0.6, 0.4, 1.2],
]


def school_prior(mu_v, log_tau, theta_tilde):
    return (
        stats.norm.logpdf(mu_v, 0.0, 5.0)
        + half_normal_z(log_tau, 5.0)
        + stats.norm.logpdf(theta_tilde, 0.0, 1.0).sum()
    )


def eight_schools(mu_v, log_tau, *theta_tilde):
    theta = mu_v + math.exp(log_tau) * np.array(theta_tilde)
    return school_prior(mu_v, log_tau, np.array(theta_tilde)) + stats.norm.logpdf(
        SCHOOL_EFFECTS / SCHOOL_SIGMAS, theta / SCHOOL_SIGMAS, 1.0
    ).sum()


def eight_schools_potential(mu_v, log_tau, *theta_tilde):
    theta = mu_v + math.exp(log_tau) * np.array(theta_tilde)
    return school_prior(mu_v, log_tau, np.array(theta_tilde)) - 0.5 * (((SCHOOL_EFFECTS - theta) / SCHOOL_SIGMAS) ** 2).sum()


case(
    "eight schools, non-centred, likelihood on y / sigma",
    spec(
        SCHOOL_PRIORS,
        [likelihood("Normal", "y_obs", binary("Div", SCHOOL_MEAN, D("sigma_y")), K(1.0), "y_scaled")],
    ),
    SCHOOL_DATA,
    {},
    SCHOOL_POINTS,
    eight_schools,
)
case(
    "eight schools, non-centred, likelihood as a potential",
    spec(
        SCHOOL_PRIORS,
        potentials=[
            (
                "y_obs",
                binary(
                    "Mul",
                    K(-0.5),
                    {"Sum": binary("Pow", binary("Div", binary("Sub", D("y"), SCHOOL_MEAN), D("sigma_y")), K(2.0))},
                ),
            )
        ],
    ),
    SCHOOL_DATA,
    {},
    SCHOOL_POINTS,
    eight_schools_potential,
)


def potentials(a, b):
    return (
        ab_density(a, b)
        + stats.norm.logpdf(Y_REAL, a + b * X, 1.0).sum()
        - 0.5 * (a - 1.0) ** 2
        + np.log1p(np.exp(b * X)).sum()
    )


case(
    "potentials",
    spec(
        AB_PRIORS,
        [likelihood("Normal", "y_obs", LINEAR, K(1.0), "y")],
        potentials=[
            ("pull", binary("Mul", K(-0.5), binary("Pow", binary("Sub", P("a"), K(1.0)), K(2.0)))),
            ("soft", {"Sum": unary("Softplus", binary("Mul", P("b"), D("x")))}),
        ],
    ),
    {"x": X, "y": Y_REAL},
    {},
    [[0.4, 1.2], [-0.9, -0.3]],
    potentials,
)
case(
    "deterministics",
    spec(
        AB_PRIORS + [half_normal("s", 1.0)],
        [likelihood("Normal", "y_obs", LINEAR, P("s"), "y")],
        deterministics=[
            ("scaled", binary("Mul", P("b"), unary("Exp", P("a")))),
            ("ratio", binary("Div", P("a"), P("s"))),
        ],
    ),
    {"x": X, "y": Y_REAL},
    {},
    [[0.3, 1.4, math.log(0.8)], [-0.5, 0.6, -0.3]],
    lambda a, b, z: ab_density(a, b)
    + half_normal_z(z, 1.0)
    + stats.norm.logpdf(Y_REAL, a + b * X, math.exp(z)).sum(),
    outputs=lambda a, b, z: (b * math.exp(a), a / math.exp(z)),
)


def fmt(v):
    return repr(float(v))


def main():
    lines = []
    for label, document, vectors, matrices, points, density, outputs in CASES:
        lines.append(f"case {label}")
        lines.append("model " + json.dumps(document, separators=(",", ":")))
        for key, values in vectors.items():
            lines.append(f"vector {key} " + " ".join(fmt(v) for v in values))
        for key, m in matrices.items():
            rows, cols = m.shape
            lines.append(f"matrix {key} {rows} {cols} " + " ".join(fmt(v) for v in m.reshape(-1)))
        for point in points:
            logp = float(density(*point))
            assert math.isfinite(logp), (label, point)
            values = " ".join(fmt(v) for v in outputs(*point))
            lines.append("point " + " ".join(fmt(v) for v in point) + f" ; {fmt(logp)} ; {values}".rstrip())
        lines.append("end")
    (HERE / "end_to_end_models.txt").write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
