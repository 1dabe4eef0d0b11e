"""ModelBuilder declarations, build and ModelSpec."""

import inspect
import math

import numpy as np
import pytest

import vornak
from vornak import ModelBuilder, ParameterError

t = pytest.importorskip("_vornak_test")


def owner(handle):
    return t.expr_json(handle)["owner"]


def snapshot(b):
    spec = b.build() if _builds(b) else None
    return None if spec is None else (t.spec_json(spec), t.spec_data(spec))


def _builds(b):
    try:
        b.build()
        return True
    except ValueError:
        return False


def C(v):
    return {"Const": v}


def P(name):
    return {"Param": name}


# ------------------------------------------------------------------ a whole model


def full_model():
    b = ModelBuilder(dims={"y": "obs"})
    mu = b.normal_prior("mu", 0.0, 10.0)
    tau = b.half_normal_prior("tau", 2)
    b.exponential_prior("rate", 1.5)
    b.log_normal_prior("ln", mu, tau)
    st = b.student_t_prior("st", 3.0)
    b.uniform_prior("u")
    b.bernoulli_prior("z")
    b.poisson_prior("k", 2.0)
    b.gamma_prior("g", 2.0, 3.0)
    b.beta_prior("be", alpha=1.0, beta=2.0)
    w = b.vector_normal_prior("w", 3)
    x = b.data("x", dim="obs")
    b.normal_likelihood("y1", mu + tau * "x", 1.5, "y")
    b.normal_likelihood("y2", mu, tau, "y")
    b.bernoulli_logit_likelihood("y3", w @ "X", "yb")
    b.poisson_log_likelihood("y4", "x", "yc")
    b.exponential_likelihood("y5", 0.5, "yd")
    b.log_normal_likelihood("y6", w["grp"] + 1, st, "ye")
    b.negative_binomial_likelihood("y7", x * mu, alpha=2.0, observed_key="yf")
    b.potential("pot", (mu * "x").sum())
    b.deterministic("det", mu.exp())
    return b


def likelihood(family, name, mu_expr, sigma, observed_key):
    return {"family": family, "name": name, "mu_expr": mu_expr, "sigma": sigma, "observed_key": observed_key}


FULL_DOCUMENT = {
    "dimensions": {"x": "obs", "y": "obs"},
    "potentials": [["pot", {"Sum": {"ParamTimesData": {"param_name": "mu", "data_key": "x"}}}]],
    "deterministics": [["det", {"Unary": ["Exp", P("mu")]}]],
    "priors": [
        {"Normal": {"name": "mu", "mu": C(0.0), "sigma": C(10.0)}},
        {"HalfNormal": {"name": "tau", "sigma": C(2.0)}},
        {"Exponential": {"name": "rate", "rate": C(1.5)}},
        {"LogNormal": {"name": "ln", "mu": P("mu"), "sigma": P("tau")}},
        {"StudentT": {"name": "st", "nu": 3.0, "mu": 0.0, "sigma": 1.0}},
        {"Uniform": {"name": "u", "lower": 0.0, "upper": 1.0}},
        {"Bernoulli": {"name": "z", "p": 0.5}},
        {"Poisson": {"name": "k", "lam": 2.0}},
        {"Gamma": {"name": "g", "alpha": 2.0, "beta": 3.0}},
        {"Beta": {"name": "be", "alpha": 1.0, "beta": 2.0}},
        {"VectorNormal": {"name": "w", "n": 3, "mu": 0.0, "sigma": 1.0}},
    ],
    "likelihoods": [
        likelihood("Normal", "y1", {"Add": [P("mu"), {"ParamTimesData": {"param_name": "tau", "data_key": "x"}}]}, C(1.5), "y"),
        likelihood("Normal", "y2", P("mu"), P("tau"), "y"),
        likelihood("BernoulliLogit", "y3", {"MatVec": {"param_name": "w", "data_key": "X"}}, None, "yb"),
        likelihood("PoissonLog", "y4", {"Data": "x"}, None, "yc"),
        likelihood("ExponentialLog", "y5", C(0.5), None, "yd"),
        likelihood("LogNormal", "y6", {"Add": [{"Gather": {"param_name": "w", "data_key": "grp"}}, C(1.0)]}, P("st"), "ye"),
        likelihood("NegativeBinomialLog", "y7", {"Binary": ["Mul", {"Data": "x"}, P("mu")]}, C(2.0), "yf"),
    ],
}


def test_a_whole_model_builds_to_the_expected_document():
    b = full_model()
    first, second = b.build(), b.build()
    assert type(first) is vornak.ModelSpec and first is not second
    assert t.spec_json(first) == FULL_DOCUMENT
    assert t.spec_json(second) == FULL_DOCUMENT
    assert t.spec_data(first) == ({}, {})
    b.normal_prior("late", 0.0, 1.0)
    b.deterministic("late_det", 1.0)
    assert t.spec_json(first) == FULL_DOCUMENT
    assert len(t.spec_json(b.build())["priors"]) == 12


def test_with_block_and_handles():
    with ModelBuilder() as b:
        a = b.normal_prior("a", 0.0, 1.0)
        w = b.vector_normal_prior("w", 2)
        assert type(a) is vornak.ParamRef and type(w) is vornak.VectorParamRef
        assert owner(a) == owner(w["g"]) == owner(b.data("x"))
    with pytest.raises(KeyError):
        with b:
            raise KeyError("propagates")
    assert b.__exit__(None, None, None) is False


def test_builder_ids_are_consecutive_across_a_failed_constructor():
    first = owner(ModelBuilder().normal_prior("a", 0, 1))
    with pytest.raises(ValueError):
        ModelBuilder(data={"x": 1.0})
    with pytest.raises(TypeError):
        ModelBuilder(dims={"x": 1})
    assert owner(ModelBuilder().normal_prior("a", 0, 1)) == first + 1
    assert first >= 1


# ------------------------------------------------------------------ construction

CONSTRUCTION = {
    "data not a dict": (dict(data=[1.0]), TypeError, "argument 'data': 'list' object cannot be converted to 'PyDict'"),
    "dims not a dict": (dict(dims="x"), TypeError, "argument 'dims': 'str' object cannot be converted to 'PyDict'"),
    "dims value": (dict(dims={"x": 1}), TypeError, "argument 'dims': 'int' object cannot be converted to 'PyString'"),
    "dims key": (dict(dims={1: "n"}), TypeError, "argument 'dims': 'int' object cannot be converted to 'PyString'"),
    "scalar data": (dict(data={"x": 1.0}), ValueError, "data key 'x' must be a 1-D or 2-D array, got a scalar; wrap a single value in a list"),
}


@pytest.mark.parametrize("kwargs, error, message", CONSTRUCTION.values(), ids=CONSTRUCTION.keys())
def test_construction_refusals(kwargs, error, message):
    with pytest.raises(error) as info:
        ModelBuilder(**kwargs)
    assert type(info.value) is error and info.value.args == (message,)


# ------------------------------------------------------------------ declaration tables

FOREIGN = "parameter '{}' used in {} belongs to a different model. A ParamRef returned by one ModelBuilder cannot be used in another."
TWICE = "parameter 'a' is declared twice (declarations #0 and #1); references to it would be ambiguous."
HYPER = "'{}' must be a float or a ParamRef (e.g. from normal_prior / half_normal_prior)"
other = ModelBuilder()
a_other = other.normal_prior("a", 0.0, 1.0)
s_other = other.half_normal_prior("s", 1.0)
b_other = other.normal_prior("b", 0.0, 1.0)
w_other = other.vector_normal_prior("w", 2)


class Floaty:
    def __float__(self):
        return 0.25


PRIOR_CASES = {
    "sigma 0": (lambda b, h: b.normal_prior("m", 0.0, 0.0), ValueError, "sigma must be > 0"),
    "mu nan": (lambda b, h: b.normal_prior("m", math.nan, 1.0), ValueError, "mu must be finite"),
    "mu before sigma": (lambda b, h: b.normal_prior("m", math.inf, -1.0), ValueError, "mu must be finite"),
    "rate str": (lambda b, h: b.exponential_prior("r", "1"), ValueError, HYPER.format("rate")),
    "rate 0": (lambda b, h: b.exponential_prior("r", 0), ValueError, "rate must be > 0"),
    "huge int hyper": (lambda b, h: b.normal_prior("m", 10**400, 1.0), ValueError, HYPER.format("mu")),
    # NumPy's complex values would convert by dropping the imaginary part; Python's is not a number here.
    "numpy complex sigma": (lambda b, h: b.normal_prior("m", 0.0, np.complex128(1 + 2j)), TypeError,
                            "argument 'sigma': must be real number, not numpy.complex128"),
    "0-d complex array mu": (lambda b, h: b.normal_prior("m", np.array(1 + 2j), 1.0), TypeError,
                             "argument 'mu': must be real number, not numpy.ndarray"),
    "0-d complex array alpha": (lambda b, h: b.gamma_prior("g", np.array(2 - 1j, np.complex64), 1.0), TypeError,
                                "argument 'alpha': must be real number, not numpy.ndarray"),
    "complex mu": (lambda b, h: b.normal_prior("m", 1 + 2j, 1.0), ValueError, HYPER.format("mu")),
    "vector as hyper": (lambda b, h: b.half_normal_prior("h", h["w"]), ValueError, HYPER.format("sigma")),
    "expr as hyper": (lambda b, h: b.log_normal_prior("l", h["q"].exp(), 1.0), ValueError, HYPER.format("mu")),
    "foreign mu": (lambda b, h: b.normal_prior("b", a_other, 1.0), ParameterError, FOREIGN.format("a", "prior 'b' hyperparameter mu")),
    "foreign sigma": (lambda b, h: b.log_normal_prior("b", 0.0, s_other), ParameterError, FOREIGN.format("s", "prior 'b' hyperparameter sigma")),
    "undeclared, suggested": (
        lambda b, h: b.normal_prior("m", t.param_ref("qq", owner(h["q"])), 1.0),
        ParameterError,
        "unknown parameter 'qq' referenced by prior 'm' hyperparameter mu. Did you mean 'q'? Declared parameters: [q, w]",
    ),
    "undeclared": (
        lambda b, h: b.normal_prior("m", t.param_ref("alpha", owner(h["q"])), 1.0),
        ParameterError,
        "unknown parameter 'alpha' referenced by prior 'm' hyperparameter mu. Declared parameters: [q, w]",
    ),
    "nu 0": (lambda b, h: b.student_t_prior("t", 0.0), ValueError, "nu must be > 0"),
    "nu str": (lambda b, h: b.student_t_prior("t", "3"), TypeError, "argument 'nu': must be real number, not str"),
    "sigma converted before nu checked": (lambda b, h: b.student_t_prior("t", 0.0, sigma=None), TypeError, "argument 'sigma': must be real number, not NoneType"),
    "beta -1": (lambda b, h: b.gamma_prior("g", 2.0, -1.0), ValueError, "beta must be > 0"),
    "beta prior alpha nan": (lambda b, h: b.beta_prior("g", math.nan, 1.0), ValueError, "alpha must be finite"),
    "lam 0": (lambda b, h: b.poisson_prior("k", 0.0), ValueError, "lam must be > 0"),
    "lower = upper": (lambda b, h: b.uniform_prior("u", 1.0, 1.0), ValueError, "lower must be less than upper"),
    "uniform width": (lambda b, h: b.uniform_prior("u", -1e308, 1e308), ValueError, "uniform width must be finite"),
    "upper inf": (lambda b, h: b.uniform_prior("u", 0.0, math.inf), ValueError, "upper must be finite"),
    "p 1.5": (lambda b, h: b.bernoulli_prior("z", 1.5), ValueError, "p must be between 0 and 1"),
    "n 0 before sigma": (lambda b, h: b.vector_normal_prior("w", 0, sigma=-1.0), ValueError, "n must be >= 1"),
    "n float": (lambda b, h: b.vector_normal_prior("w", 3.0), TypeError, "argument 'n': 'float' object cannot be interpreted as an integer"),
    "n negative": (lambda b, h: b.vector_normal_prior("w", -1), OverflowError, "argument 'n': can't convert negative int to unsigned"),
    "vector sigma": (lambda b, h: b.vector_normal_prior("w", 3, 0.0, 0.0), ValueError, "sigma must be > 0"),
    "name not str": (lambda b, h: b.half_normal_prior(1, 1.0), TypeError, "argument 'name': 'int' object cannot be converted to 'PyString'"),
}


def assert_refused(b, declare, error, message):
    before = snapshot(b)
    with pytest.raises(error) as info:
        declare(b)
    assert type(info.value) is error
    assert info.value.args == (message,)
    assert snapshot(b) == before


@pytest.mark.parametrize("declare, error, message", PRIOR_CASES.values(), ids=PRIOR_CASES.keys())
def test_prior_refusals(declare, error, message):
    b = ModelBuilder()
    handles = {"q": b.normal_prior("q", 0, 1), "w": b.vector_normal_prior("w", 2)}
    assert_refused(b, lambda b: declare(b, handles), error, message)


def test_prior_values_that_are_accepted():
    b = ModelBuilder()
    a = b.normal_prior("a", -3.0, 1.0)
    b.half_normal_prior("h", a)  # a parameter-valued scale is not tested for sign
    b.normal_prior("n", np.float32(0.5), Floaty())
    b.bernoulli_prior("p0", 0.0)
    b.bernoulli_prior("p1", 1.0)
    b.normal_prior("i", 2, True)
    priors = t.spec_json(b.build())["priors"]
    assert priors[1] == {"HalfNormal": {"name": "h", "sigma": P("a")}}
    assert priors[2] == {"Normal": {"name": "n", "mu": C(0.5), "sigma": C(0.25)}}
    assert [p["Bernoulli"]["p"] for p in priors[3:5]] == [0.0, 1.0]
    assert priors[5] == {"Normal": {"name": "i", "mu": C(2.0), "sigma": C(1.0)}}
    # Names are not examined at declaration; build reports the repeat.
    empty = ModelBuilder()
    empty.normal_prior("", 0.0, 1.0)
    empty.normal_prior("", 0.0, 1.0)
    with pytest.raises(ParameterError, match=r"^parameter '' is declared twice \(declarations #0 and #1\)"):
        empty.build()


def test_duplicate_prior_names_make_every_parameter_hyperparameter_fail():
    b = ModelBuilder()
    a = b.normal_prior("a", 0.0, 1.0)
    c = b.normal_prior("c", 0.0, 1.0)
    b.normal_prior("a", 0.0, 1.0)
    b.normal_prior("numeric", 1.0, 2.0)
    twice = TWICE.replace("#0 and #1", "#0 and #2")
    for declare in [lambda: b.normal_prior("m", a, 1.0), lambda: b.half_normal_prior("h", c)]:
        assert_refused(b, lambda _: declare(), ParameterError, twice)


def test_reentrant_conversion_gets_the_borrow_error_and_the_builder_is_intact():
    b = ModelBuilder()
    b.normal_prior("a", 0.0, 1.0)
    seen = []

    class CallsBack:
        def __init__(self, action):
            self.action = action

        def __float__(self):
            try:
                self.action()
            except RuntimeError as exc:
                seen.append(str(exc))
            return 1.0

    before = t.spec_json(b.build())
    b.normal_prior("m", CallsBack(lambda: b.normal_prior("inner", 0.0, 1.0)), 1.0)
    b.student_t_prior("s", CallsBack(lambda: b.build()))
    b.normal_likelihood("y", "x", CallsBack(lambda: b.data("x")), "y")
    assert seen == ["Already borrowed", "Already mutably borrowed", "Already borrowed"]
    after = t.spec_json(b.build())
    assert [p for p in after["priors"] if p not in before["priors"]] == [
        {"Normal": {"name": "m", "mu": C(1.0), "sigma": C(1.0)}},
        {"StudentT": {"name": "s", "nu": 1.0, "mu": 0.0, "sigma": 1.0}},
    ]

    class Raises:
        def __float__(self):
            b.uniform_prior("inner")
            return 1.0

    # A number-only argument passes the conversion's own error through.
    assert_refused(b, lambda b: b.gamma_prior("g", Raises(), 1.0), RuntimeError, "Already borrowed")


LIKELIHOOD_CASES = {
    "predictor nan": (lambda b: b.normal_likelihood("y", math.nan, 1.0, "y"), ValueError, "mu_expr must be finite"),
    "eta nan": (lambda b: b.poisson_log_likelihood("y", math.nan, "y"), ValueError, "eta_expr must be finite"),
    "predictor None": (
        lambda b: b.bernoulli_logit_likelihood("y", None, "y"),
        ValueError,
        "eta_expr must be an Expr (e.g. beta * 'x'), a ParamRef, or a data key string naming one column (e.g. 'x')",
    ),
    "predictor vector": (
        lambda b: b.log_normal_likelihood("y", w_other, 1.0, "y"),
        ValueError,
        "mu_expr must be an Expr (e.g. beta * 'x'), a ParamRef, or a data key string naming one column (e.g. 'x')",
    ),
    "sigma 0": (lambda b: b.normal_likelihood("y", "x", 0, "y"), ValueError, "sigma must be > 0"),
    "sigma inf": (lambda b: b.log_normal_likelihood("y", "x", math.inf, "y"), ValueError, "sigma must be finite"),
    "alpha str": (lambda b: b.negative_binomial_likelihood("y", "x", "2", "y"), ValueError, "alpha must be a float or a ParamRef (e.g. from half_normal_prior)"),
    "numpy complex sigma": (lambda b: b.normal_likelihood("y", "x", np.complex128(2 - 1j), "y"), TypeError,
                            "argument 'sigma': must be real number, not numpy.complex128"),
    "numpy complex predictor": (lambda b: b.poisson_log_likelihood("y", np.complex64(3 + 4j), "y"), TypeError,
                                "argument 'eta_expr': must be real number, not numpy.complex64"),
    "foreign predictor": (lambda b: b.normal_likelihood("obs", 1 + b_other * "x", 1.0, "y"), ParameterError, FOREIGN.format("b", "the linear predictor of likelihood 'obs'")),
    "foreign sigma": (lambda b: b.normal_likelihood("obs", "x", s_other, "y"), ParameterError, FOREIGN.format("s", "the sigma of likelihood 'obs'")),
    "foreign alpha": (lambda b: b.negative_binomial_likelihood("obs", "x", s_other, "y"), ParameterError, FOREIGN.format("s", "the alpha of likelihood 'obs'")),
    "predictor before scale": (lambda b: b.normal_likelihood("obs", math.nan, "bad", "y"), ValueError, "mu_expr must be finite"),
    "observed_key not str": (lambda b: b.exponential_likelihood("y", None, 3), TypeError, "argument 'observed_key': 'int' object cannot be converted to 'PyString'"),
}


@pytest.mark.parametrize("declare, error, message", LIKELIHOOD_CASES.values(), ids=LIKELIHOOD_CASES.keys())
def test_likelihood_refusals(declare, error, message):
    assert_refused(ModelBuilder(), declare, error, message)


DATA = {"y": [1.0, 2.0], "x": [0.5, 1.5], "X": [[1.0, 2.0], [3.0, 4.0]]}

DATA_CASES = {
    "observed key first": (lambda b, w: b.normal_likelihood("obs", w @ "Z", 1.0, "q"), "observed key 'q' not found in bound data. Available 1-D keys: [x, y]"),
    "predictor key": (lambda b, w: b.poisson_log_likelihood("obs", "z", "y"), "data key 'z' not found in bound data. Available 1-D keys: [x, y]"),
    "matrix key": (lambda b, w: b.exponential_likelihood("obs", w @ "Z", "y"), "matrix key 'Z' not found in bound data. Available 2-D keys: [X]"),
    "potential key": (lambda b, w: b.potential("p", w["g"].sum()), "data key 'g' not found in bound data. Available 1-D keys: [x, y]"),
    "deterministic key": (lambda b, w: b.deterministic("d", "z"), "data key 'z' not found in bound data. Available 1-D keys: [x, y]"),
}


@pytest.mark.parametrize("declare, message", DATA_CASES.values(), ids=DATA_CASES.keys())
def test_data_keys_are_checked_when_the_builder_has_data(declare, message):
    b = ModelBuilder(data=DATA)
    w = b.vector_normal_prior("w", 2)
    assert_refused(b, lambda b: declare(b, w), ValueError, message)
    bare = ModelBuilder()
    declare(bare, bare.vector_normal_prior("w", 2))


def test_a_builder_with_only_matrices_refuses_every_likelihood():
    b = ModelBuilder(data={"X": [[1.0]]})
    assert_refused(b, lambda b: b.exponential_likelihood("y", 1.0, "X"), ValueError,
                   "observed key 'X' not found in bound data. Available 1-D keys: []")


POTENTIAL_CASES = {
    "empty name first": (lambda b, a: b.potential("", None), ValueError, "potential name must not be empty"),
    "not an operand": (lambda b, a: b.potential("p", None), ValueError, "expected a numeric constant, a parameter, an expression, or a data key string (e.g. beta * 'x')"),
    "vector": (lambda b, a: b.potential("p", w_other), ParameterError, "vector parameter 'w' has no single value, so it cannot be used directly in arithmetic. Select one element per observation with w['group_key'], or take a matrix-vector product with w @ 'matrix_key'."),
    "foreign": (lambda b, a: b.potential("p", b_other.exp()), ParameterError, FOREIGN.format("b", "potential")),
    "numpy complex": (lambda b, a: b.potential("p", np.complex128(1 + 2j)), TypeError, "expression constant must be real number, not numpy.complex128"),
    "data key": (lambda b, a: b.potential("p", "x"), ValueError, "potential requires a scalar expression; use .sum()"),
    "param times data": (lambda b, a: b.potential("p", a * "x"), ValueError, "potential requires a scalar expression; use .sum()"),
    "duplicate": (lambda b, a: b.potential("first", a), ValueError, "duplicate potential name"),
    "name not str": (lambda b, a: b.potential(None, a), TypeError, "argument 'name': 'NoneType' object cannot be converted to 'PyString'"),
}


@pytest.mark.parametrize("declare, error, message", POTENTIAL_CASES.values(), ids=POTENTIAL_CASES.keys())
def test_potential_refusals(declare, error, message):
    b = ModelBuilder()
    a = b.normal_prior("a", 0.0, 1.0)
    b.potential("first", a.exp())
    assert_refused(b, lambda b: declare(b, a), error, message)


def test_potentials_accepted():
    b = ModelBuilder()
    a = b.normal_prior("a", 0.0, 1.0)
    b.potential("a", a)  # a potential may share a prior's name
    b.potential("s", (a * "x").sum())
    b.potential("c", 2.5)
    assert [p[0] for p in t.spec_json(b.build())["potentials"]] == ["a", "s", "c"]


DETERMINISTIC_CASES = {
    "empty": (lambda b: b.deterministic("", 1.0), ValueError, "deterministic name must be unique"),
    "prior name": (lambda b: b.deterministic("a", 1.0), ValueError, "deterministic name must be unique"),
    "likelihood name": (lambda b: b.deterministic("y", 1.0), ValueError, "deterministic name must be unique"),
    "deterministic name": (lambda b: b.deterministic("d", 1.0), ValueError, "deterministic name must be unique"),
    "expression before name": (lambda b: b.deterministic("a", math.nan), ValueError, "expression constant must be finite"),
    "foreign": (lambda b: b.deterministic("q", b_other + 1), ParameterError, FOREIGN.format("b", "deterministic")),
}


@pytest.mark.parametrize("declare, error, message", DETERMINISTIC_CASES.values(), ids=DETERMINISTIC_CASES.keys())
def test_deterministic_refusals(declare, error, message):
    b = ModelBuilder()
    a = b.normal_prior("a", 0.0, 1.0)
    b.normal_likelihood("y", a, 1.0, "y")
    b.deterministic("d", a)
    assert_refused(b, declare, error, message)


def test_deterministics_return_expressions_with_the_owner_they_came_with():
    b = ModelBuilder()
    a = b.normal_prior("a", 0.0, 1.0)
    assert owner(b.deterministic("from_key", "x")) is None
    assert owner(b.deterministic("from_number", 2)) is None
    d = b.deterministic("from_param", a * 2)
    assert owner(d) == owner(a)
    assert t.expr_json(d)["expr"] == {"Binary": ["Mul", P("a"), C(2.0)]}
    # An Expr without owner takes the builder of the parameter it meets.
    assert owner(b.deterministic("later", "x") + a) == owner(a)
    # A prior declared later under a deterministic's name is not refused here.
    b.normal_prior("from_key", 0.0, 1.0)


def test_data_declares_dimensions():
    b = ModelBuilder(dims={"a": "n"})
    e = b.data("x", "obs")
    assert t.expr_json(e) == {"owner": owner(b.normal_prior("p", 0, 1)), "expr": {"Data": "x"}}
    b.data("x", dim="rows")
    b.data("x")
    b.data("y")
    assert t.spec_json(b.build())["dimensions"] == {"a": "n", "x": "rows"}
    assert_refused(b, lambda b: b.data("z", 3), TypeError, "argument 'dim': 'int' object cannot be converted to 'PyString'")


# ------------------------------------------------------------------ build

UNDECLARED = "unknown parameter 'sigm' referenced by the scale parameter of likelihood 'y'. Did you mean 'sigma'? Declared parameters: [mu, sigma]"


def two_priors(b):
    return b.normal_prior("mu", 0.0, 1.0), b.half_normal_prior("sigma", 1.0)


BUILD_CASES = {
    "two likelihoods named y": (
        lambda b: [b.normal_likelihood("y", "x", 1.0, "y") for _ in range(2)],
        ValueError, "observation name 'y' must be unique and distinct from parameter names",
    ),
    "likelihood named like a prior": (lambda b: b.normal_likelihood("mu", "x", 1.0, "y"), ValueError, "observation name 'mu' must be unique and distinct from parameter names"),
    "empty likelihood name": (lambda b: b.normal_likelihood("", "x", 1.0, "y"), ValueError, "observation name '' must be unique and distinct from parameter names"),
    "two priors named a": (lambda b: [b.normal_prior("a", 0, 1), b.normal_prior("a", 0, 1)], ParameterError, TWICE.replace("#0 and #1", "#2 and #3")),
    "undeclared scale": (
        lambda b: b.normal_likelihood("y", "x", t.param_ref("sigm", owner(b.data("x"))), "y"), ParameterError, UNDECLARED,
    ),
    "undeclared in predictor": (
        lambda b: b.poisson_log_likelihood("y", t.param_ref("zz", owner(b.data("x"))) * "x", "y"),
        ParameterError, "unknown parameter 'zz' referenced by the linear predictor of likelihood 'y'. Declared parameters: [mu, sigma]",
    ),
}


@pytest.mark.parametrize("declare, error, message", BUILD_CASES.values(), ids=BUILD_CASES.keys())
def test_build_refusals(declare, error, message):
    b = ModelBuilder()
    two_priors(b)
    declare(b)
    with pytest.raises(error) as info:
        b.build()
    assert type(info.value) is error and info.value.args == (message,)


def test_references_resolve_against_priors_declared_so_far():
    b = ModelBuilder()
    late = t.param_ref("late", owner(b.data("x")))
    # At declaration a prior may name only parameters declared before it.
    assert_refused(b, lambda b: b.normal_prior("m", late, 1.0), ParameterError,
                   "unknown parameter 'late' referenced by prior 'm' hyperparameter mu. This model declares no parameters.")
    # Likelihood references carry no declaration index: a later prior resolves them.
    b.normal_likelihood("y", late, 1.0, "y")
    b.normal_prior("late", 0.0, 1.0)
    b.build()
    assert t.spec_json(ModelBuilder().build())["priors"] == []


def test_discrete_priors_are_named_in_declaration_order():
    b = ModelBuilder()
    b.bernoulli_prior("z")
    b.normal_prior("m", 0.0, 1.0)
    b.poisson_prior("k", 1.0)
    spec = b.build()
    with pytest.raises(ValueError) as info:
        t.reject_discrete_priors(spec)
    assert type(info.value) is ValueError
    assert info.value.args == (
        "Discrete prior parameter(s) [z, k] cannot be sampled with HMC/NUTS. Bernoulli and Poisson priors are "
        "currently supported only by sample_prior_predictive(); posterior inference requires continuous "
        "parameters or explicit marginalisation.",
    )


def test_compile_errors_are_mapped_by_kind():
    b = ModelBuilder(data={"y": [1.0, 2.0], "x": [0.5, 1.5]})
    mu = b.normal_prior("mu", 0.0, 1.0)
    b.deterministic("y", mu)
    b.normal_likelihood("y", mu + "x", 1.0, "y")
    error = t.compile_error(b.build())
    assert type(error) is ValueError and error.args == ("deterministic name collides with another output",)
    ok = ModelBuilder(data={"y": [1.0, 2.0], "x": [0.5, 1.5]})
    mu = ok.normal_prior("mu", 0.0, 1.0)
    ok.normal_likelihood("y", mu * "x", 1.0, "y")
    assert t.compile_error(ok.build()) is None


def test_data_with_lays_call_data_over_the_model_data():
    b = ModelBuilder(data={"x": [[1.0, 2.0]], "y": [1.0], "keep": [3.0]})
    spec = b.build()
    assert t.spec_data(spec) == ({"keep": [3.0], "y": [1.0]}, {"x": ([1.0, 2.0], 1, 2)})
    assert t.data_with(spec, None) == t.spec_data(spec)
    assert t.data_with(spec, {"x": [5.0], "y": [[6.0, 7.0]]}) == ({"keep": [3.0], "x": [5.0]}, {"y": ([6.0, 7.0], 1, 2)})
    with pytest.raises(ValueError, match="^data key 'x' must contain at least one value$"):
        t.data_with(spec, {"x": []})
    with pytest.raises(TypeError, match="^'list' object cannot be converted to 'PyDict'$"):
        t.data_with(spec, [("x", [1.0])])
    assert t.spec_data(spec) == ({"keep": [3.0], "y": [1.0]}, {"x": ([1.0, 2.0], 1, 2)})


# ------------------------------------------------------------------ class rules


def test_module_order_and_class_rules():
    names = vornak.__all__
    assert names[names.index("__version__") + 1 : names.index("__version__") + 6] == [
        "ModelBuilder", "ModelSpec", "ParamRef", "VectorParamRef", "Expr",
    ]
    for cls in (ModelBuilder, vornak.ModelSpec):
        assert cls.__module__ == "vornak" and cls.__qualname__ == cls.__name__
    with pytest.raises(TypeError) as info:
        vornak.ModelSpec()
    assert info.value.args == ("No constructor defined for ModelSpec",)
    with pytest.raises(TypeError):
        type("Sub", (vornak.ModelSpec,), {})
    assert not [n for n in vars(vornak.ModelSpec) if not n.startswith("__")]
    assert ModelBuilder.__doc__ == "" and vornak.ModelSpec.__doc__ is None


SIGNATURES = {
    "data": ("(self, /, name, dim=None)", "(name, dim=None)", "Declare a numeric data expression and its observation dimension."),
    "potential": ("(self, /, name, expression)", "(name, expression)", "Add a scalar custom log-density term; reduce vector expressions with sum()."),
    "normal_prior": ("(self, /, name, mu, sigma)", "(name, mu, sigma)", None),
    "student_t_prior": ("(self, /, name, nu, mu=0.0, sigma=1.0)", "(name, nu, mu=0.0, sigma=1.0)", None),
    "vector_normal_prior": ("(self, /, name, n, mu=0.0, sigma=1.0)", "(name, n, mu=0.0, sigma=1.0)", None),
    "negative_binomial_likelihood": ("(self, /, name, eta_expr, alpha, observed_key)", "(name, eta_expr, alpha, observed_key)", None),
    "__exit__": ("(self, /, _exc_type, _exc_value, _traceback)", "(_exc_type, _exc_value, _traceback)", None),
    "build": ("(self, /)", "()", "Finalise the model. Validates every parameter reference up front so an\nunresolvable name fails here rather than mid-sample."),
    "compile": ("(self, /)", "()", "Compile immutable model structure once. Dataset payloads supplied here\nare used only to establish structural matrix widths and as bind defaults."),
}


def test_method_table_docstrings_and_signatures():
    methods = [n for n, v in vars(ModelBuilder).items() if callable(v) and n != "__init__"]
    assert methods == [
        "data", "potential", "deterministic", "__enter__", "__exit__", "normal_prior", "half_normal_prior",
        "exponential_prior", "log_normal_prior", "student_t_prior", "uniform_prior", "bernoulli_prior",
        "poisson_prior", "gamma_prior", "beta_prior", "vector_normal_prior", "normal_likelihood",
        "bernoulli_logit_likelihood", "poisson_log_likelihood", "exponential_likelihood", "log_normal_likelihood",
        "negative_binomial_likelihood", "build", "compile",
    ]
    b = ModelBuilder()
    for name, (on_class, on_instance, doc) in SIGNATURES.items():
        assert str(inspect.signature(getattr(ModelBuilder, name))) == on_class
        assert str(inspect.signature(getattr(b, name))) == on_instance
        assert getattr(ModelBuilder, name).__doc__ == doc
    assert ModelBuilder.__enter__.__doc__ == (
        "Support scoped model construction without changing builder semantics.\n"
        "No ambient builder is installed and exceptions are never suppressed."
    )
    assert str(inspect.signature(ModelBuilder)) == "(data=None, dims=None)"
    assert ModelBuilder.__text_signature__ == "(data=None, dims=None)"
    with pytest.raises(TypeError):
        b.normal_prior("a", 0.0)
    b.normal_prior(sigma=1.0, mu=0.0, name="kw")
