"""Reference values for the evaluator's forward pass.

Writes evaluator_forward.txt beside this file. Every line is one case:

    case name ; inputs separated by blanks ; expected node values separated by blanks

The C++ test (tests/core/test_evaluator.cpp) builds a small graph per case name
from the inputs and compares the evaluated node with the expected values. The
expected values come from SciPy's distributions and NumPy, independently of the
evaluator's formulas: log densities of the constrained value plus the log-Jacobian
of the transform where the node works on a log or logit scale. Values are written
with repr() so they read back exactly. The tests read the committed file; rerun
this script only to change the cases.
"""

from pathlib import Path

import numpy as np
from scipy import special, stats

HERE = Path(__file__).resolve().parent
INF = float("inf")
NAN = float("nan")


def fmt(x) -> str:
    x = float(x)
    if np.isnan(x):
        return "nan"
    if np.isinf(x):
        return "inf" if x > 0 else "-inf"
    return repr(x)


lines = []


def case(name, inputs, outputs):
    outputs = np.atleast_1d(np.asarray(outputs, dtype=float))
    lines.append(f"{name};{' '.join(fmt(v) for v in inputs)};{' '.join(fmt(v) for v in outputs)}")


def log_jacobian_logit(x):
    # log of d/dx logistic(x) = log s + log(1 - s)
    return special.log_expit(x) + special.log_expit(-x)


# ---------------------------------------------------------------- scalar densities

for x, mu, sigma in [(0.3, -1.2, 2.5), (2.0, 0.0, 1.0), (-40.0, 3.0, 0.7), (1.0, 1.0, 1e-3)]:
    case("normal_logp", [x, mu, sigma], stats.norm.logpdf(x, mu, sigma))
for sigma in [0.0, -1.0, NAN, INF]:
    case("normal_logp", [0.5, 0.0, sigma], -INF)

for z, sigma in [(0.2, 1.5), (-3.0, 0.4), (2.5, 10.0)]:
    case("half_normal_logp", [z, sigma], stats.halfnorm.logpdf(np.exp(z), scale=sigma) + z)
case("half_normal_logp", [0.2, 0.0], -INF)

for x, nu, mu, sigma in [(0.7, 3.0, -0.5, 1.3), (12.0, 1.0, 0.0, 2.0), (-2.0, 30.0, 1.0, 0.5), (1.5, 4.5, 1.5, 2.0)]:
    case("student_t_logp", [x, nu, mu, sigma], stats.t.logpdf(x, nu, mu, sigma))
case("student_t_logp", [0.1, -1.0, 0.0, 1.0], -INF)
case("student_t_logp", [0.1, 2.0, 0.0, 0.0], -INF)

for v, p in [(1.0, 0.3), (0.0, 0.3), (1.0, 1.0), (0.0, 0.999)]:
    case("bernoulli_logp", [v, p], stats.bernoulli.logpmf(v, p))
case("bernoulli_logp", [1.0, 1.5], -INF)
case("bernoulli_logp", [1.0, 0.0], -INF)
case("bernoulli_logp", [0.5, 0.4], -INF)

for k, rate in [(0.0, 2.5), (3.0, 2.5), (15.0, 11.0), (40.0, 35.5), (7.0, 0.01)]:
    case("poisson_logp", [k, rate], stats.poisson.logpmf(k, rate))
for k, rate in [(2.5, 1.0), (-1.0, 1.0), (3.0, -1.0)]:
    case("poisson_logp", [k, rate], -INF)

for z, alpha, beta in [(0.4, 2.0, 3.0), (-1.5, 0.5, 0.2), (2.0, 1.0, 1.0)]:
    case("gamma_logp", [z, alpha, beta], stats.gamma.logpdf(np.exp(z), alpha, scale=1.0 / beta) + z)
case("gamma_logp", [0.4, 0.0, 3.0], -INF)
case("gamma_logp", [0.4, 2.0, INF], -INF)

# ---------------------------------------------------------------- span densities

xs = [0.3, -1.7, 2.2, 0.0]
case("span_normal", [0.5, 1.7] + xs, stats.norm.logpdf(xs, 0.5, 1.7).sum())
case("span_half_normal", [1.3] + xs, (stats.halfnorm.logpdf(np.exp(xs), scale=1.3) + xs).sum())
case("span_half_normal", [-1.0] + xs, -INF)
case("span_student_t", [3.5, -0.2, 0.8] + xs, stats.t.logpdf(xs, 3.5, -0.2, 0.8).sum())
case("span_gamma", [2.5, 0.7] + xs, (stats.gamma.logpdf(np.exp(xs), 2.5, scale=1 / 0.7) + xs).sum())
case("span_gamma", [0.0, 0.7] + xs, -INF)
case(
    "span_beta",
    [2.0, 3.5] + xs,
    (stats.beta.logpdf(special.expit(xs), 2.0, 3.5) + log_jacobian_logit(np.array(xs))).sum(),
)
case("span_interval_jacobian", [-2.0, 5.0] + xs, log_jacobian_logit(np.array(xs)).sum())
case("span_interval_jacobian", [1.0, 1.0] + xs, -INF)
case("span_interval_jacobian", [0.0, INF] + xs, -INF)

# ---------------------------------------------------------------- observation families

eta = np.array([0.4, -1.3, 2.1, 0.0, -0.2])
y_real = np.array([0.1, -2.0, 2.5, 0.3, 1.1])
y_binary = np.array([1.0, 0.0, 1.0, 0.0, 1.0])
y_count = np.array([2.0, 0.0, 9.0, 1.0, 17.0])
y_pos = np.array([0.5, 0.1, 3.0, 1.2, 0.9])


def obs(name, disp, eta, y, expected):
    inputs = [disp] + [v for pair in zip(eta, y) for v in pair]
    case(name, inputs, expected)


obs("obs_normal", 0.8, eta, y_real, stats.norm.logpdf(y_real, eta, 0.8).sum())
obs("obs_normal", 0.0, eta, y_real, -INF)
obs("obs_bernoulli_logit", NAN, eta, y_binary, stats.bernoulli.logpmf(y_binary, special.expit(eta)).sum())
obs("obs_poisson_log", NAN, eta, y_count, stats.poisson.logpmf(y_count, np.exp(eta)).sum())
obs("obs_poisson_log", NAN, [-800.0], [2.0], 2.0 * -800.0 - special.gammaln(3.0))
obs("obs_exponential_log", NAN, eta, y_pos, stats.expon.logpdf(y_pos, scale=np.exp(-eta)).sum())
obs("obs_lognormal", 0.6, eta, y_pos, stats.lognorm.logpdf(y_pos, 0.6, scale=np.exp(eta)).sum())
obs("obs_lognormal", -0.6, eta, y_pos, -INF)
alpha = 2.5
mu = np.exp(eta)
obs("obs_negative_binomial_log", alpha, eta, y_count, stats.nbinom.logpmf(y_count, alpha, alpha / (alpha + mu)).sum())

# ---------------------------------------------------------------- elementwise functions

binary = {
    "Add": np.add,
    "Sub": np.subtract,
    "Mul": np.multiply,
    "Div": np.divide,
    "Pow": np.power,
}
unary = {
    "Neg": np.negative,
    "Exp": np.exp,
    "Log": np.log,
    "Sigmoid": special.expit,
    "Sqrt": np.sqrt,
    "Tanh": np.tanh,
    "Softplus": lambda a: np.logaddexp(0.0, a),
    "Sin": np.sin,
    "Cos": np.cos,
}
for name, f in binary.items():
    for a, b in [(1.7, 0.6), (2.5, -1.25), (0.3, 3.0)]:
        case(f"elementwise_{name}", [a, b], f(a, b))
for name, f in unary.items():
    for a in [0.7, 2.3, -0.4, 40.0]:
        if name in ("Log", "Sqrt") and a < 0:
            continue
        case(f"elementwise_{name}", [a], f(a))
# A two-operand function without its second operand reads it as 0.
case("elementwise_Sub_unary", [1.5], 1.5)

# ---------------------------------------------------------------- scalar and vector plumbing

case("exp", [0.75], np.exp(0.75))
case("sigmoid", [-2.2], special.expit(-2.2))
case("interval", [0.4, -1.0, 3.0], -1.0 + 4.0 * special.expit(0.4))
case("interval", [-750.0, 0.0, 1e300], 1e300 * np.exp(-750.0 / 2) * np.exp(-750.0 / 2))
case("add", [1.25, -3.5], 1.25 - 3.5)
case("mul", [1.25, -3.5], 1.25 * -3.5)
case("param", [0.625], 0.625)
case("const", [-7.5], -7.5)
case("positive_guard", [3.0], 0.0)
case("positive_guard", [0.0], -INF)
case("positive_guard", [INF], -INF)
v = np.array([0.5, -1.0, 2.0])
case("sum", list(v), v.sum())
case("broadcast_obs", [1.5, 3.0], [1.5, 1.5, 1.5])
case("broadcast_rows", [1.5, 3.0], [1.5, 1.5, 1.5])
case("scale_vector", [2.0] + list(v), 2.0 * v)
case("shift_vector", [2.0] + list(v), 2.0 + v)
case("add_vectors", list(v) + [0.25, 0.5, 0.75], v + np.array([0.25, 0.5, 0.75]))
case("data", list(v), v)

# linear predictor: intercept, two coefficients, then the two columns row by row
X = np.array([[0.2, 1.0], [-0.5, 2.0], [1.5, -1.0], [0.0, 0.3]])
coef = np.array([0.7, -0.4])
case("linear_predictor", [0.3, *coef, *X.ravel()], 0.3 + X @ coef)
# dense product with an intercept: intercept, then the coefficients (identity
# transforms), then the row-major matrix
case("matvec", [-0.2, *coef, *X.ravel()], -0.2 + X @ coef)
# dense product over exp-transformed coefficients
case("matvec_exp", [0.0, *coef, *X.ravel()], X @ np.exp(coef))
# gather: span entries, then group indices (identity and exp transforms)
z = [0.4, -1.1, 2.0]
g = [2, 0, 0, 1, 2]
case("gather", z + g, np.array(z)[g])
case("gather_exp", z + g, np.exp(np.array(z))[g])

(HERE / "evaluator_forward.txt").write_text("\n".join(lines) + "\n")
print(f"wrote {len(lines)} cases")
