"""A call that does not fit a callable's parameters is refused with the interpreter's own
argument errors: the parameter is named, no value is echoed and no native type shows.
Integers out of range and arrays too large to copy name their argument too."""

import pathlib
import types

import numpy as np
import pytest

import vornak

IG = vornak.InverseGammaPrior
LGSS = vornak.LinearGaussianStateSpace
V = vornak.VarianceParameter
Y = np.linspace(1.0, 3.0, 12)
NAN = float("nan")
QUICK = dict(chains=1, draws=5, warmup=5)


@pytest.fixture(scope="module")
def o():
    """One object of every class with methods: the rows call into some, the sweeps
    into all. Fits are as small as their families allow."""
    b = vornak.ModelBuilder(data={"y": Y})
    b.normal_likelihood("obs", b.normal_prior("mu", 0.0, 1.0), 1.0, "y")
    compiled = b.compile()
    quiet = dict(chains=1, draws=10, warmup=10, show_progress=False)
    ll = vornak.BayesianLocalLevel(IG(2.0, 1.0), IG(2.0, 1.0))
    fit = ll.fit(Y, **QUICK)
    batch = ll.fit_batch([Y, Y], ["a", "b"], **QUICK)
    coefficients = vornak.GaussianCoefficientPrior([0.0], [[1.0]])
    regression = ll.fit(Y, exog=Y[:, None], coefficient_prior=coefficients, **QUICK)
    families = [
        vornak.BayesianLocalLinearTrend(IG(2, 1), IG(2, 1), IG(2, 1)),
        vornak.BayesianSeasonalLocalLevel(4, IG(2, 1), IG(2, 1), IG(2, 1)),
        vornak.BayesianHurdleLogNormal(IG(3.0, 0.2), IG(3.0, 0.5)),
    ]
    fits = [m.fit(Y, **QUICK) for m in families]
    ar_prior = vornak.NormalInverseGammaPrior([0.0, 0.0], np.eye(2), 3.0, 0.5)
    ar = vornak.BayesianAutoRegression(1, ar_prior)
    hierarchical = vornak.BayesianHierarchicalMean(IG(3.0, 1.0), IG(3.0, 1.0), IG(3.0, 2.0))
    structural = vornak.StructuralModel([vornak.StructuralComponent.level("level", V.fixed(1.0), 0.0, 10.0)],
                                        V.fixed(1.0))
    glm_fit = vornak.BayesianDynamicPoisson().fit([[1.0, 2.0, 0.0, 3.0]], **QUICK)
    runoff = vornak.DirichletMultinomialRunoff([1.0, 1.0])
    lgss = LGSS.local_level(1.0, 1.0)
    objects = [
        b, b.build(), compiled, compiled.bind({"y": Y}), vornak.sample(b.build(), **quiet),
        vornak.batch_sample([(b.build(), {})], **quiet)[0], compiled.sample_batch([{"y": Y}], **quiet),
        ll, fit, fit.forecast(2), batch, batch.forecast(2), coefficients, regression,
        regression.forecast(2, exog=Y[:2, None]), *families, *fits, *(f.forecast(2) for f in fits),
        ar_prior, ar, ar.fit(Y, chains=1, draws=5), ar.fit(Y, chains=1, draws=5).forecast(2),
        hierarchical, hierarchical.fit([Y[:4], Y[4:8]], [0, 1], **QUICK),
        hierarchical.fit([Y[:4], Y[4:8]], [0, 1], **QUICK).forecast(2),
        structural, structural.fit(Y, chains=1, draws=5, warmup=2), structural.prior_predict(2, draws=5),
        vornak.BayesianDynamicPoisson(), glm_fit, glm_fit.forecast(2),
        runoff, runoff.fit([[4.0, NAN], [NAN, NAN]], [0, 1], 0, draws=5, warmup=5, chains=1),
        lgss, lgss.filter(Y), lgss.smooth(Y), lgss.forecast(Y, 2), IG(2.0, 1.0),
    ]
    by_class = {type(x): x for x in objects}
    return types.SimpleNamespace(
        builder=b, spec=b.build(), compiled=compiled, general_fit=by_class[vornak.FitResult], ll=ll, fit=fit,
        forecast=by_class[vornak.BayesianForecastResult], batch=batch, lgss=lgss,
        glm=by_class[vornak.BayesianDynamicGLM], runoff=runoff, all=by_class,
    )


NEG = "can't convert negative int to unsigned"

ROWS = {
    # general model: module functions, constructor, methods, static methods
    "sample missing": (lambda o: vornak.sample(), TypeError, "sample() missing required argument 'model_spec' (pos 1)"),
    "sample keyword": (lambda o: vornak.sample(o.spec, show_progres=False), TypeError,
                       "sample() got an unexpected keyword argument 'show_progres'"),
    "sample chains": (lambda o: vornak.sample(o.spec, chains=-1), OverflowError, f"argument 'chains': {NEG}"),
    "batch_sample count": (lambda o: vornak.batch_sample([], *range(12)), TypeError,
                           "batch_sample() takes at most 12 arguments (13 given)"),
    "prior predictive keyword": (lambda o: vornak.sample_prior_predictive(o.spec, draws=5), TypeError,
                                 "sample_prior_predictive() got an unexpected keyword argument 'draws'"),
    "ModelBuilder count": (lambda o: vornak.ModelBuilder(None, None, None), TypeError,
                           "ModelBuilder() takes at most 2 arguments (3 given)"),
    "normal_prior missing": (lambda o: o.builder.normal_prior("m", 0.0), TypeError,
                             "normal_prior() missing required argument 'sigma' (pos 3)"),
    "vector_normal_prior n": (lambda o: o.builder.vector_normal_prior("w", 2**64), OverflowError,
                              "argument 'n': int too big to convert"),
    "CompiledModel.sample twice": (lambda o: o.compiled.sample({"y": Y}, data={"y": Y}), TypeError,
                                   "sample() got multiple values for argument 'data'"),
    "CompiledModel.from_json": (lambda o: vornak.CompiledModel.from_json(), TypeError,
                                "from_json() missing required argument 'text' (pos 1)"),
    "FitResult.from_json keywords": (lambda o: vornak.FitResult.from_json(text="{}", extra=1), TypeError,
                                     "from_json() takes at most 1 keyword argument (2 given)"),
    "FitResult.summary argument": (lambda o: o.general_fit.summary(1), TypeError,
                                   "FitResult.summary() takes no arguments (1 given)"),
    "FitResult.predict seed": (lambda o: o.general_fit.predict(seed=-1), OverflowError, f"argument 'seed': {NEG}"),
    "FitResult method, other object": (lambda o: vornak.FitResult.summary(o.fit), TypeError,
                                       "descriptor 'summary' for 'vornak.FitResult' objects doesn't apply to a "
                                       "'vornak.BayesianLocalLevelFit' object"),
    # local level, trend, seasonal
    "BayesianLocalLevel missing": (lambda o: vornak.BayesianLocalLevel(), TypeError,
                                   "BayesianLocalLevel() missing required argument 'process_variance_prior' (pos 1)"),
    "fit_batch keyword": (lambda o: o.ll.fit_batch([Y] * 500, [str(i) for i in range(500)], show_progress=True),
                          TypeError, "fit_batch() got an unexpected keyword argument 'show_progress'"),
    "forecast negative": (lambda o: o.fit.forecast(-1), OverflowError, f"argument 'steps': {NEG}"),
    "forecast too big": (lambda o: o.fit.forecast(2**64), OverflowError, "argument 'steps': int too big to convert"),
    "forecast twice": (lambda o: o.fit.forecast(3, steps=3), TypeError,
                       "forecast() got multiple values for argument 'steps'"),
    "summary keyword": (lambda o: o.fit.summary(x=1), TypeError,
                        "BayesianLocalLevelFit.summary() takes no keyword arguments"),
    "unbound summary": (lambda o: vornak.BayesianLocalLevelFit.summary(), TypeError,
                        "unbound method BayesianLocalLevelFit.summary() needs an argument"),
    "state_quantile missing": (lambda o: o.forecast.state_quantile(), TypeError,
                               "state_quantile() missing required argument 'probability' (pos 1)"),
    # The count of all arguments is checked first, as the interpreter's parser does.
    "interval twice": (lambda o: o.forecast.interval(0.9, level=0.9), TypeError,
                       "interval() takes at most 1 argument (2 given)"),
    "fit twice": (lambda o: o.ll.fit(Y, 1, observations=Y), TypeError,
                  "fit() got multiple values for argument 'observations'"),
    "trend missing": (lambda o: vornak.BayesianLocalLinearTrend(IG(2, 1), IG(2, 1)), TypeError,
                      "BayesianLocalLinearTrend() missing required argument 'observation_variance_prior' (pos 3)"),
    "seasonal period": (lambda o: vornak.BayesianSeasonalLocalLevel(-4, IG(2, 1), IG(2, 1), IG(2, 1)),
                        OverflowError, f"argument 'period': {NEG}"),
    # autoregression, regression, hierarchical, hurdle
    "AR missing": (lambda o: vornak.BayesianAutoRegression(1), TypeError,
                   "BayesianAutoRegression() missing required argument 'prior' (pos 2)"),
    "AR alias keywords": (lambda o: vornak.BayesianAR(order=1, prior=None, lags=2), TypeError,
                          "BayesianAutoRegression() takes at most 2 keyword arguments (3 given)"),
    "coefficient prior missing": (lambda o: vornak.GaussianCoefficientPrior([0.0]), TypeError,
                                  "GaussianCoefficientPrior() missing required argument 'covariance' (pos 2)"),
    "fourier_design count": (lambda o: vornak.fourier_design(4, 12, 2, 0, 1), TypeError,
                             "fourier_design() takes at most 4 arguments (5 given)"),
    "hierarchical missing": (lambda o: vornak.BayesianHierarchicalMean(IG(2, 1), IG(2, 1)), TypeError,
                             "BayesianHierarchicalMean() missing required argument 'observation_variance_prior' "
                             "(pos 3)"),
    "hurdle keyword": (lambda o: vornak.BayesianHurdleLogNormal(IG(2, 1), IG(2, 1), occurence_alpha=1.0), TypeError,
                       "BayesianHurdleLogNormal() got an unexpected keyword argument 'occurence_alpha'"),
    "hurdle logp missing": (lambda o: vornak.hurdle_lognormal_logp([1.0], 0.5, 0.0), TypeError,
                            "hurdle_lognormal_logp() missing required argument 'log_variance' (pos 4)"),
    # forecasting batches
    "batch forecast positional": (lambda o: o.batch.forecast(2, 43), TypeError,
                                  "forecast() takes at most 1 positional argument (2 given)"),
    "cell seed": (lambda o: vornak.forecast_cell_seed(2**64, "a"), OverflowError,
                  "argument 'seed': int too big to convert"),
    # structural
    "fixed missing": (lambda o: V.fixed(), TypeError, "fixed() missing required argument 'value' (pos 1)"),
    "trend twice": (lambda o: vornak.StructuralComponent.trend("t", V.fixed(1.0), V.fixed(1.0), [0.0, 0.0],
                                                               [[1.0, 0.0], [0.0, 1.0]], name="u"), TypeError,
                    "trend() got multiple values for argument 'name'"),
    "seasonal harmonics": (lambda o: vornak.StructuralComponent.seasonal("s", 4.0, -1, V.fixed(1.0), 1.0),
                           OverflowError, f"argument 'harmonics': {NEG}"),
    "StructuralModel missing": (lambda o: vornak.StructuralModel(), TypeError,
                                "StructuralModel() missing required argument 'components' (pos 1)"),
    # state space
    "local_level missing": (lambda o: LGSS.local_level(1.0), TypeError,
                            "local_level() missing required argument 'observation_variance' (pos 2)"),
    "keyword-only by position": (lambda o: o.lgss.forecast([1.0], 1, [[1.0]]), TypeError,
                                 "forecast() takes at most 2 positional arguments (3 given)"),
    "state space forecast count": (lambda o: o.lgss.forecast([1.0], 1, [[1.0]], 4), TypeError,
                                   "forecast() takes at most 3 arguments (4 given)"),
    "seasonal_local_level period": (lambda o: LGSS.seasonal_local_level(-4, 1.0, 1.0, 1.0), OverflowError,
                                    f"argument 'period': {NEG}"),
    "LGSS missing": (lambda o: LGSS(), TypeError,
                     "LinearGaussianStateSpace() missing required argument 'transition' (pos 1)"),
    "property of another object": (lambda o: LGSS.dimension.fget(1.0), TypeError,
                                   "descriptor 'dimension' for 'vornak.LinearGaussianStateSpace' objects doesn't "
                                   "apply to a 'float' object"),
    # dynamic GLM and runoff
    "keyword-only factory": (lambda o: vornak.BayesianDynamicPoisson(1.0), TypeError,
                             "BayesianDynamicPoisson() takes no positional arguments"),
    "dynamic GLM positional": (lambda o: vornak.BayesianDynamicGLM("poisson", 0.0), TypeError,
                               "BayesianDynamicGLM() takes at most 1 positional argument (2 given)"),
    "prior_predictive steps": (lambda o: o.glm.prior_predictive(-1), OverflowError, f"argument 'steps': {NEG}"),
    "DynamicGLMFit.from_json": (lambda o: vornak.DynamicGLMFit.from_json(), TypeError,
                                "from_json() missing required argument 'json' (pos 1)"),
    "runoff positional": (lambda o: vornak.DirichletMultinomialRunoff(1.0, 2.0), TypeError,
                          "DirichletMultinomialRunoff() takes at most 1 positional argument (2 given)"),
    "runoff fit missing": (lambda o: o.runoff.fit([[1]], [0]), TypeError,
                           "fit() missing required argument 'valuation' (pos 3)"),
    # forecast support
    "InverseGammaPrior missing": (lambda o: IG(2.0), TypeError,
                                  "InverseGammaPrior() missing required argument 'scale' (pos 2)"),
    "0-d complex array float": (lambda o: IG(np.array(2.0 + 1j), 1.0), TypeError,
                                "argument 'shape': must be real number, not numpy.ndarray"),
    "complex probability array": (lambda o: vornak._empirical_quantiles([[1.0]], np.array([0.5 + 2j])), TypeError,
                                  "argument 'probabilities': must be real number, not numpy.complex128"),
    "complex probability list": (lambda o: vornak._empirical_quantiles([[1.0]], [0.5 + 2j]), TypeError,
                                 "argument 'probabilities': must be real number, not complex"),
}


@pytest.mark.parametrize("call, error, message", ROWS.values(), ids=ROWS.keys())
def test_argument_errors(o, call, error, message):
    with pytest.raises(error) as info:
        call(o)
    assert type(info.value) is error and info.value.args == (message,)


def is_proxy(value):
    return type(value).__name__ == "method_descriptor" and type(value).__module__ == "vornak"


def callables_of(cls):
    """Every method and static method the module's proxies carry on the class."""
    for name, attr in vars(cls).items():
        inner = attr.__func__ if isinstance(attr, staticmethod) else attr
        if is_proxy(inner):
            yield name, isinstance(attr, staticmethod)


def test_every_callable_of_the_module_is_checked():
    """pybind11's own callables would answer with their overload listing: none is left
    in the module or its classes (a class's __new__ is the C API's own refusal)."""
    for name in vornak.__all__:
        target = getattr(vornak, name)
        if not isinstance(target, type):
            assert is_proxy(target) or isinstance(target, str), name
            continue
        for member, attr in vars(target).items():
            inner = attr.__func__ if isinstance(attr, staticmethod) else attr
            inner = inner.fget if isinstance(inner, property) else inner
            if member != "__new__":
                assert type(inner).__name__ not in ("instancemethod", "builtin_function_or_method"), (name, member)


def test_every_callable_refuses_too_many_arguments_in_a_few_words(o):
    """Forty arguments are more than any callable takes: each refuses them with the
    count message, before converting anything."""
    objects = o.all
    calls, uncovered = [], []
    for name in vornak.__all__:
        target = getattr(vornak, name)
        if is_proxy(target):
            calls.append((name, target))
            continue
        if not isinstance(target, type) or name != target.__name__ or issubclass(target, BaseException):
            continue
        if "__init__" in dict(callables_of(target)):
            calls.append((name, target))
        for member, static in callables_of(target):
            if static:
                calls.append((f"{name}.{member}", getattr(target, member)))
            elif member != "__init__":
                if target not in objects:
                    uncovered.append(name)
                    continue
                calls.append((f"{name}.{member}", getattr(objects[target], member)))
    assert not uncovered and len(calls) > 200
    for label, call in calls:
        with pytest.raises(TypeError) as info:
            call(*range(40))
        text = str(info.value)
        assert text.endswith(("arguments (40 given)", "argument (40 given)")), (label, text)
        assert len(text) < 120, (label, text)


def test_every_method_refuses_an_object_of_another_class():
    for name in vornak.__all__:
        cls = getattr(vornak, name)
        if not isinstance(cls, type) or name != cls.__name__:
            continue
        for member, static in callables_of(cls):
            if static or member == "__init__":
                continue
            with pytest.raises(TypeError) as info:
                getattr(cls, member)(1.5)
            assert str(info.value) == (
                f"descriptor '{member}' for 'vornak.{name}' objects doesn't apply to a 'float' object")


def overcommit_refuses_huge_requests():
    path = pathlib.Path("/proc/sys/vm/overcommit_memory")
    return path.exists() and path.read_text().strip() != "1"


HUGE = [
    # 2**62 values need more bytes than any allocation can hold, refused before asking.
    ("int8 beyond any allocation", lambda: np.broadcast_to(np.int8(0), (2**62,)),
     "cannot allocate 32.00 EiB for 4611686018427387904 values"),
    # 8 TiB: refused by the allocator where the kernel refuses obvious overcommits.
    pytest.param("float64, 8 TiB", lambda: np.broadcast_to(0.0, (2**40,)),
                 "cannot allocate 8.00 TiB for 1099511627776 values",
                 marks=pytest.mark.skipif(not overcommit_refuses_huge_requests(),
                                          reason="the kernel grants any allocation")),
]


@pytest.mark.parametrize("kind, values, message", HUGE)
def test_an_array_too_large_to_copy_names_its_argument_and_size(kind, values, message):
    # Zero-stride views: NumPy holds them without memory, their copy cannot be made.
    model = vornak.BayesianLocalLevel(IG(2.0, 1.0), IG(2.0, 1.0))
    with pytest.raises(MemoryError) as info:
        model.fit(values())
    assert info.value.args == (f"argument 'observations': {message}",)
    with pytest.raises(MemoryError) as info:
        vornak.ModelBuilder(data={"y": values()})
    assert info.value.args == (f"data key 'y': {message}",)
