"""Expression objects: operators, owners, refusals and class rules."""

import inspect
import math

import numpy as np
import pytest

import vornak

t = pytest.importorskip("_vornak_test")

beta = t.param_ref("beta", 1)
alpha = t.param_ref("alpha", 1)
gamma = t.param_ref("gamma", 2)
theta = t.vector_param_ref("theta", 1)


def P(name):
    return {"Param": name}


def C(value):
    return {"Const": value}


def D(key):
    return {"Data": key}


def B(op, left, right):
    return {"Binary": [op, left, right]}


def U(op, operand):
    return {"Unary": [op, operand]}


def Add(left, right):
    return {"Add": [left, right]}


E = U("Exp", P("beta"))  # the tree of beta.exp()

OPERATORS = {
    "2 * beta": (lambda: 2 * beta, B("Mul", P("beta"), C(2.0))),
    "beta * 2": (lambda: beta * 2, B("Mul", P("beta"), C(2.0))),
    "2 + beta": (lambda: 2 + beta, Add(P("beta"), C(2.0))),
    "beta + 'x'": (lambda: beta + "x", Add(P("beta"), D("x"))),
    "2 - beta": (lambda: 2 - beta, B("Sub", C(2.0), P("beta"))),
    "beta - 2": (lambda: beta - 2, B("Sub", P("beta"), C(2.0))),
    "2 / beta": (lambda: 2 / beta, B("Div", C(2.0), P("beta"))),
    "2 ** beta": (lambda: 2**beta, B("Pow", C(2.0), P("beta"))),
    "beta ** 2": (lambda: pow(beta, 2), B("Pow", P("beta"), C(2.0))),
    "beta * True": (lambda: beta * True, B("Mul", P("beta"), C(1.0))),
    "beta * np.float32": (lambda: beta * np.float32(0.5), B("Mul", P("beta"), C(0.5))),
    "beta * 'x'": (lambda: beta * "x", {"ParamTimesData": {"param_name": "beta", "data_key": "x"}}),
    "'x' * beta": (lambda: "x" * beta, {"ParamTimesData": {"param_name": "beta", "data_key": "x"}}),
    "beta * alpha": (lambda: beta * alpha, B("Mul", P("beta"), P("alpha"))),
    "-beta": (lambda: -beta, U("Neg", P("beta"))),
    "e * 'x'": (lambda: beta.exp() * "x", B("Mul", E, D("x"))),
    "'x' * e": (lambda: "x" * beta.exp(), B("Mul", E, D("x"))),
    "2 * e": (lambda: 2 * beta.exp(), B("Mul", E, C(2.0))),
    "1 - e": (lambda: 1 - beta.exp(), B("Sub", C(1.0), E)),
    "e / 'x'": (lambda: beta.exp() / "x", B("Div", E, D("x"))),
    "'x' / e": (lambda: "x" / beta.exp(), B("Div", D("x"), E)),
    "2 ** e": (lambda: 2 ** beta.exp(), B("Pow", C(2.0), E)),
    "alpha + e": (lambda: alpha + beta.exp(), Add(P("alpha"), E)),
    "e + alpha": (lambda: beta.exp() + alpha, Add(E, P("alpha"))),
    "-e": (lambda: -beta.exp(), U("Neg", E)),
    "in place": (lambda: _in_place(), Add(B("Mul", P("beta"), C(3.0)), C(1.0))),
    "theta['g']": (lambda: theta["g"], {"Gather": {"param_name": "theta", "data_key": "g"}}),
    "beta @ 'X'": (lambda: beta @ "X", {"MatVec": {"param_name": "beta", "data_key": "X"}}),
    "theta @ 'X'": (lambda: theta @ "X", {"MatVec": {"param_name": "theta", "data_key": "X"}}),
    "methods": (
        lambda: beta.log().sqrt().sigmoid().tanh().softplus().sin().cos().sum(),
        {"Sum": U("Cos", U("Sin", U("Softplus", U("Tanh", U("Sigmoid", U("Sqrt", U("Log", P("beta"))))))))},
    ),
    "sum of a vector expression": (lambda: (beta * "x").sum(), {"Sum": {"ParamTimesData": {"param_name": "beta", "data_key": "x"}}}),
}


def _in_place():
    e = beta
    e *= 3
    e += 1
    return e


@pytest.mark.parametrize("build, tree", OPERATORS.values(), ids=OPERATORS.keys())
def test_operator_trees(build, tree):
    e = build()
    assert type(e) is vornak.Expr
    assert t.expr_json(e) == {"owner": 1, "expr": tree}


def test_operands_are_copied_not_shared():
    e = beta + 1
    before = t.expr_json(e)
    f = e * "x"
    g = -e
    assert t.expr_json(e) == before
    assert t.expr_json(f)["expr"] == B("Mul", before["expr"], D("x"))
    assert t.expr_json(g)["expr"] == U("Neg", before["expr"])


def test_owner_rules():
    unowned = t.expr(2.0) * "x"  # made of numbers and data keys alone
    assert t.expr_json(unowned) == {"owner": None, "expr": B("Mul", C(2.0), D("x"))}
    cases = [
        (unowned + gamma, 2),
        (gamma + unowned, 2),
        (1 - unowned, None),
        (unowned.exp() * beta.exp(), 1),
        (2 * gamma + "x", 2),
        (theta["g"] + alpha, 1),
        (gamma @ "X", 2),
    ]
    for e, owner in cases:
        assert t.expr_json(e)["owner"] == owner


MIXING = "expression mixes parameters from two different models (offending parameter: '{}'). Build the whole linear predictor from a single ModelBuilder."
VECTOR = (
    "vector parameter 'theta' has no single value, so it cannot be used directly in arithmetic. Select one "
    "element per observation with theta['group_key'], or take a matrix-vector product with theta @ 'matrix_key'."
)
NOT_AN_OPERAND = "expected a numeric constant, a parameter, an expression, or a data key string (e.g. beta * 'x')"

REFUSALS = {
    "alpha + gamma": (lambda: alpha + gamma, vornak.ParameterError, MIXING.format("alpha")),
    "gamma + alpha": (lambda: gamma + alpha, vornak.ParameterError, MIXING.format("gamma")),
    "(1 + alpha.exp()) + gamma": (lambda: (1 + alpha.exp()) + gamma, vornak.ParameterError, MIXING.format("alpha")),
    "2 - gamma.exp() with alpha": (lambda: alpha - (2 - gamma.exp()), vornak.ParameterError, MIXING.format("alpha")),
    "data first names the parameter": (lambda: ("x" * alpha.exp() + 1) * gamma, vornak.ParameterError, MIXING.format("alpha")),
    "theta + 1": (lambda: theta + 1, vornak.ParameterError, VECTOR),
    "1 + theta": (lambda: 1 + theta, vornak.ParameterError, VECTOR),
    "theta * 'x'": (lambda: theta * "x", vornak.ParameterError, VECTOR),
    "theta / True": (lambda: theta / True, vornak.ParameterError, VECTOR),
    "-theta": (lambda: -theta, vornak.ParameterError, VECTOR),
    "alpha + theta": (lambda: alpha + theta, vornak.ParameterError, VECTOR),
    "theta - alpha.exp()": (lambda: theta - alpha.exp(), vornak.ParameterError, VECTOR),
    "pow(theta, 2, 3)": (lambda: pow(theta, 2, 3), vornak.ParameterError, VECTOR),
    "beta + nan": (lambda: beta + float("nan"), ValueError, "expression constant must be finite"),
    "inf * e": (lambda: math.inf * beta.exp(), ValueError, "expression constant must be finite"),
    "beta + None": (lambda: beta + None, ValueError, NOT_AN_OPERAND),
    "beta + [1.0]": (lambda: beta + [1.0], ValueError, NOT_AN_OPERAND),
    "beta * 10**400": (lambda: beta * 10**400, ValueError, NOT_AN_OPERAND),
    "beta + numpy complex": (lambda: beta + np.complex128(3 + 4j), TypeError,
                             "expression constant must be real number, not numpy.complex128"),
    "e ** 0-d complex array": (lambda: beta.exp() ** np.array(2j), TypeError,
                               "expression constant must be real number, not numpy.ndarray"),
    # NumPy's own operator runs first and hands over the value as Python's complex.
    "numpy complex - beta": (lambda: np.complex128(3 + 4j) - beta, ValueError, NOT_AN_OPERAND),
    "beta + complex": (lambda: beta + 2j, ValueError, NOT_AN_OPERAND),
    "pow(beta, 2, 3)": (lambda: pow(beta, 2, 3), ValueError, "modular power is unsupported"),
    "pow(2, beta, 3)": (lambda: pow(2, beta, 3), ValueError, "modular power is unsupported"),
    "pow(e, 2, 3)": (lambda: pow(beta.exp(), 2, 3), ValueError, "modular power is unsupported"),
    "pow(2, e, 3)": (lambda: pow(2, beta.exp(), 3), ValueError, "modular power is unsupported"),
    "theta[0]": (lambda: theta[0], TypeError, "argument 'data_key': 'int' object cannot be converted to 'PyString'"),
}


@pytest.mark.parametrize("build, error, message", REFUSALS.values(), ids=REFUSALS.keys())
def test_refusals(build, error, message):
    with pytest.raises(error) as info:
        build()
    assert type(info.value) is error
    assert info.value.args == (message,)


UNSUPPORTED = {
    "theta + [1]": lambda: theta + [1],
    "theta * None": lambda: theta * None,
    "'X' @ beta": lambda: "X" @ beta,
    "'X' @ theta": lambda: "X" @ theta,
    "beta @ 3": lambda: beta @ 3,
    "theta @ theta": lambda: theta @ theta,
    "e @ 'X'": lambda: beta.exp() @ "X",
    "beta[0]": lambda: beta["x"],
    "+beta": lambda: +beta,
    "abs(e)": lambda: abs(beta.exp()),
    "beta // 2": lambda: beta // 2,
    "beta < 2": lambda: beta < 2,
}


@pytest.mark.parametrize("build", UNSUPPORTED.values(), ids=UNSUPPORTED.keys())
def test_operators_left_to_python_raise_its_type_error(build):
    with pytest.raises(TypeError) as info:
        build()
    assert not isinstance(info.value, ValueError)


def test_first_param_name():
    b = t.param_ref("b", 1)
    cases = [
        (1.0 + t.expr("x"), "<constant>"),
        ("x" + b, "b"),
        ((1 - t.expr("x")) * b.exp(), "b"),
        (theta["g"] * 2, "theta"),
        (2 * (t.expr(1.0) - theta @ "X"), "theta"),
        # A parameter named like the placeholder reads as a constant, operand by operand.
        (1 - t.param_ref("<constant>", 1) + t.param_ref("z", 1), "z"),
    ]
    for value, name in cases:
        assert t.first_param_name(value) == name


def test_combining_past_the_depth_limit_is_refused():
    e = beta
    for _ in range(999):
        e = e.exp()  # 1000 levels: still accepted
    message = "expression would be nested 1001 levels deep, above the limit of 1000 levels"
    steps = [lambda x: x.exp(), lambda x: -x, lambda x: x.sum(), lambda x: x + 1, lambda x: 2 * x, lambda x: alpha - x]
    for step in steps:
        with pytest.raises(ValueError) as info:
            step(e)
        assert info.value.args == (message,)


CLASS_DOCS = {
    "ParamRef": "A scalar parameter, as returned by a `ModelBuilder` prior.",
    "VectorParamRef": "A vector parameter, from `ModelBuilder.vector_normal_prior`. It has no\n"
    "scalar value: index it by a group column or multiply it into a matrix.",
    "Expr": "Recursive expression tree built on the Python side, compiled to graph\nnodes at sampling time.",
}


@pytest.mark.parametrize("name", CLASS_DOCS)
def test_class_rules(name):
    cls = getattr(vornak, name)
    assert cls.__module__ == "vornak" and cls.__qualname__ == name
    assert cls.__doc__ == CLASS_DOCS[name]
    with pytest.raises(TypeError) as info:
        cls()
    assert info.value.args == (f"No constructor defined for {name}",)
    with pytest.raises(TypeError):
        cls("beta", 1)


METHODS = ["exp", "log", "sqrt", "sigmoid", "tanh", "softplus", "sin", "cos", "sum"]


@pytest.mark.parametrize("obj", [beta, beta.exp()], ids=["ParamRef", "Expr"])
def test_methods_signatures_and_default_object_behaviour(obj):
    cls = type(obj)
    assert [m for m in vars(cls) if m in METHODS] == METHODS
    for name in METHODS:
        assert str(inspect.signature(getattr(cls, name))) == "(self, /)"
        assert str(inspect.signature(getattr(obj, name))) == "()"
        assert getattr(cls, name).__text_signature__ == "($self)"
    assert repr(obj).startswith(f"<vornak.{cls.__name__} object at 0x")
    assert obj == obj and obj != (beta if obj is not beta else beta.exp())
    assert hash(obj) == hash(obj) and bool(obj) is True
    with pytest.raises(AttributeError):
        obj.name
    with pytest.raises(AttributeError):
        obj.extra = 1


def test_matrix_product_has_no_reflected_form():
    assert "__matmul__" in vars(vornak.ParamRef) and "__rmatmul__" not in vars(vornak.ParamRef)
    assert "__matmul__" in vars(vornak.VectorParamRef) and "__rmatmul__" not in vars(vornak.VectorParamRef)
    assert "__matmul__" not in vars(vornak.Expr)
