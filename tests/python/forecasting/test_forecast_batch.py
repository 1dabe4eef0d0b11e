"""Forecasting batches: fit_batch on the five batch-capable model classes, batch
forecasts, cell access and cell seeds. Every cell must be the family's ordinary fit or
forecast with the cell's seed, whatever the pool or the chunking; a cell's problem stays
the cell's, and the batch-level refusals come before anything runs."""

import inspect
import re
import time
import unicodedata

import numpy as np
import pytest

import vornak

t = pytest.importorskip("_vornak_test")

NAN = float("nan")
IG = vornak.InverseGammaPrior
SCHEDULE = dict(chains=2, draws=30, warmup=20, thin=2)
AR_SCHEDULE = dict(chains=2, draws=30)
BATCH_LIMIT = "batch retained-value limit exceeded (25,000,000); submit smaller caller-managed chunks"
CELL_LIMIT = "allocation limit exceeded (25,000,000 scalar values); reduce draws, horizon or cell chunk size"
HURDLE_EXOG = "hurdle exog is unsupported: occurrence is static and severity has no exogenous features"


def series(n=40, seed=1):
    rng = np.random.default_rng(seed)
    return 10.0 + np.cumsum(rng.normal(0.0, 0.3, n)) + rng.normal(0.0, 0.5, n)


def amounts(n=36, seed=1):
    rng = np.random.default_rng(seed)
    return np.where(rng.random(n) < 0.6, rng.lognormal(2.0, 0.3, n), 0.0)


def local_level():
    return vornak.BayesianLocalLevel(IG(2.0, 1.0), IG(2.0, 1.0))


def trend():
    return vornak.BayesianLocalLinearTrend(IG(2.0, 0.5), IG(2.0, 0.1), IG(2.0, 1.0))


def seasonal(period=4):
    return vornak.BayesianSeasonalLocalLevel(period, IG(2.0, 0.5), IG(2.0, 0.5), IG(2.0, 1.0))


def autoregression():
    return vornak.BayesianAutoRegression(2, vornak.NormalInverseGammaPrior(np.zeros(3), np.eye(3), 3.0, 0.5))


def hurdle():
    return vornak.BayesianHurdleLogNormal(IG(3.0, 0.02), IG(3.0, 0.1), initial_log_level=2.0)


# name: (model factory, series factory, fit schedule)
FAMILIES = {
    "local level": (local_level, series, SCHEDULE),
    "trend": (trend, series, SCHEDULE),
    "seasonal": (seasonal, series, SCHEDULE),
    "autoregression": (autoregression, series, AR_SCHEDULE),
    "hurdle": (hurdle, amounts, SCHEDULE),
}
BATCH_CLASSES = [vornak.BayesianLocalLevel, vornak.BayesianLocalLinearTrend, vornak.BayesianSeasonalLocalLevel,
                 vornak.BayesianAutoRegression, vornak.BayesianHurdleLogNormal]
PRIOR = vornak.GaussianCoefficientPrior([0.0, 0.0], np.eye(2) * 10.0)


def features(rows, seed=4):
    return np.random.default_rng(seed).standard_normal((rows, 2))


def draws(fit):
    """The posterior dictionary of any batch-capable fit."""
    return fit.get_samples() if isinstance(fit, vornak.BayesianARFit) else fit.get_samples_2d()


def assert_same_draws(a, b):
    assert type(a) is type(b)
    da, db = draws(a), draws(b)
    assert list(da) == list(db)
    for key in da:
        np.testing.assert_array_equal(da[key], db[key], err_msg=key)


def assert_same_paths(a, b):
    assert type(a) is type(b)
    np.testing.assert_array_equal(a.observation_samples, b.observation_samples)


# ------------------------------------------------------------------ cell seeds


def test_forecast_cell_seed():
    assert vornak.forecast_cell_seed(42, "0") == 8836060606485572025
    assert vornak.forecast_cell_seed(42, "a") == vornak.forecast_cell_seed(42, "a", "fit")
    assert vornak.forecast_cell_seed(42, "a", "forecast") != vornak.forecast_cell_seed(42, "a")
    assert vornak.forecast_cell_seed(2**64 - 1, "") != vornak.forecast_cell_seed(0, "")
    for arguments, error, message in [
        ((42, "a", "Fit"), ValueError, "domain must be 'fit' or 'forecast'"),
        ((42, "a", "prior"), ValueError, "domain must be 'fit' or 'forecast'"),
        ((-1, "a"), OverflowError, None),
        ((42, 7), TypeError, "argument 'cell_id': "),
        ((42, "a", None), TypeError, "argument 'domain': "),
    ]:
        with pytest.raises(error) as caught:
            vornak.forecast_cell_seed(*arguments)
        if message is not None:
            assert str(caught.value).startswith(message)
    assert str(inspect.signature(vornak.forecast_cell_seed)) == "(seed, cell_id, domain='fit')"
    assert vornak.forecast_cell_seed.__doc__ == "Stable seed for reproducing one independent cell using the ordinary fit API."


# ------------------------------------------------------------------ cells are the ordinary API


@pytest.mark.parametrize("family", list(FAMILIES))
def test_each_cell_is_the_family_fit_and_forecast_with_the_cell_seed(family):
    make, data, schedule = FAMILIES[family]
    model = make()
    ids = ["north", "south", "0"]
    ys = [data(40, seed) for seed in (1, 2, 3)]
    batch = model.fit_batch(ys, ids, seed=7, **schedule)
    assert len(batch) == 3 and batch.ids == ids and batch.errors == {}
    forecast = batch.forecast(5, seed=11)
    assert forecast.ids == ids and forecast.errors == {} and len(forecast) == 3
    for cell_id, y, cell, paths in zip(ids, ys, batch.results, forecast.results):
        own = model.fit(y, seed=vornak.forecast_cell_seed(7, cell_id), **schedule)
        assert_same_draws(cell, own)
        assert_same_draws(batch[cell_id], own)
        own_paths = own.forecast(5, seed=vornak.forecast_cell_seed(11, cell_id, "forecast"))
        assert_same_paths(paths, own_paths)
        assert_same_paths(forecast[cell_id], own_paths)


def test_mixed_cells_are_their_models_fits():
    """A local-level batch whose models name other families, and regression cells on a
    local-level and a seasonal state."""
    ids = ["ll", "hurdle", "ar", "seasonal", "reg", "sreg"]
    ys = [series(40, 1), amounts(40, 2), series(40, 3), series(40, 4), series(40, 5), series(40, 6)]
    ys[4][[3, 9]] = NAN
    models = [None, hurdle(), autoregression(), seasonal(), None, seasonal()]
    exog = [None, None, None, None, features(40, 1), features(40, 2)]
    priors = [None, None, None, None, PRIOR, PRIOR]
    batch = local_level().fit_batch(ys, ids, models=models, exog=exog, coefficient_priors=priors, seed=3,
                                    **SCHEDULE)
    assert batch.errors == {}
    future = [None, None, None, None, features(6, 7), features(6, 8)]
    forecast = batch.forecast(6, exog=future, seed=5)
    assert forecast.errors == {}
    owners = [local_level(), *models[1:4], local_level(), models[5]]
    for j, cell_id in enumerate(ids):
        seed = vornak.forecast_cell_seed(3, cell_id)
        if cell_id == "ar":
            own = owners[j].fit(ys[j], seed=seed, chains=2, draws=30)
        elif exog[j] is not None:
            own = owners[j].fit(ys[j], seed=seed, **SCHEDULE, exog=exog[j], coefficient_prior=PRIOR)
        else:
            own = owners[j].fit(ys[j], seed=seed, **SCHEDULE)
        assert_same_draws(batch[cell_id], own)
        forecast_seed = vornak.forecast_cell_seed(5, cell_id, "forecast")
        own_paths = (own.forecast(6, seed=forecast_seed) if future[j] is None
                     else own.forecast(6, seed=forecast_seed, exog=future[j]))
        assert_same_paths(forecast[cell_id], own_paths)
    assert type(batch["reg"]) is vornak.BayesianRegressionFit
    assert type(forecast["sreg"]) is vornak.BayesianRegressionForecast
    assert type(forecast["hurdle"]) is vornak.BayesianHurdleLogNormalForecast


def test_results_do_not_depend_on_threads_or_chunking():
    ids = [f"cell-{j}" for j in range(9)]
    ys = [series(30, j) for j in range(9)]
    models = [None, hurdle(), trend(), None, seasonal(), autoregression(), None, trend(), None]
    ys[1] = amounts(30, 1)

    def run(threads, chunk_size):
        batch = local_level().fit_batch(ys, ids, models=models, seed=9, threads=threads, chunk_size=chunk_size,
                                        **SCHEDULE)
        return batch, batch.forecast(4, seed=2, threads=threads, chunk_size=chunk_size)

    reference, reference_paths = run(1, 64)
    for threads, chunk_size in [(4, 64), (1, 1), (4, 1), (3, 2)]:
        batch, paths = run(threads, chunk_size)
        for a, b in zip(batch.results, reference.results):
            assert_same_draws(a, b)
        for a, b in zip(paths.results, reference_paths.results):
            assert_same_paths(a, b)


def test_the_interpreter_lock_is_released_while_cells_run(longest_stall):
    ys = [series(120, j) for j in range(48)]
    ids = [str(j) for j in range(48)]
    batch, stall, duration = longest_stall(lambda: local_level().fit_batch(ys, ids, chains=2, threads=2))
    assert len(batch) == 48
    assert stall < max(0.5 * duration, 0.05)


# ------------------------------------------------------------------ sizes


def test_batch_retention_limit_counts_each_local_level_cell_as_n_plus_chains_draws_three():
    """2065 cells of 100 observations (100 + 4 × 1000 × 3 = 12,100 each) and one of 1,500
    sum to exactly 25,000,000; a single further observation tips the batch over. The
    cells hold one finite value, so each fails at once in the core when the batch runs."""
    few = np.full(100, NAN)
    few[0] = 1.0
    filler = np.full(1500, NAN)
    filler[0] = 1.0
    ids = [str(j) for j in range(2066)]
    batch = local_level().fit_batch([few] * 2065 + [filler], ids, chains=4, draws=1000, errors="collect",
                                    chunk_size=1024)
    assert len(batch.errors) == 2066
    assert batch.errors["0"].startswith("invalid observations: a local-level fit needs at least 2 finite")
    with pytest.raises(ValueError, match=f"^{re.escape(BATCH_LIMIT)}$"):
        local_level().fit_batch([few] * 2065 + [np.append(filler, NAN)], ids, chains=4, draws=1000,
                                errors="collect")


def test_retention_limit_for_one_cell_and_for_forecasts():
    # 8 × chains × (n + 1) × period² above the limit: the cell fails, alone.
    batch = local_level().fit_batch([series(40), series(40)], ["big", "ok"], models=[seasonal(200), None],
                                    errors="collect", **SCHEDULE)
    assert batch.errors == {"big": CELL_LIMIT}
    assert batch["ok"].draws == 30
    # Each cell's forecast holds 2 × 30 × 150,000 × 3 = 27,000,000 values: its own failure.
    alone = batch.forecast(150_000, errors="collect")
    assert alone.errors == {"big": CELL_LIMIT, "ok": CELL_LIMIT}
    three = local_level().fit_batch([series(40, j) for j in range(3)], ["a", "b", "c"], **SCHEDULE)
    # 3 × 2 × 30 × 50,000 × 3 = 27,000,000 in all: refused before any cell runs.
    with pytest.raises(ValueError, match=f"^{re.escape(BATCH_LIMIT)}$"):
        three.forecast(50_000)


# ------------------------------------------------------------------ cell errors and batch errors

UNBUILT = vornak.BayesianLocalLevel.__new__(vornak.BayesianLocalLevel)

# id: (observations, models entry, exog entry, coefficient prior entry, the cell's text)
CELL_PROBLEMS = {
    "two-dimensional": ([[1.0, 2.0], [3.0, 4.0]], None, None, None,
                        "observations must be one-dimensional; got 2 dimension(s)"),
    "float model": (series(), 1.5, None, None,
                    "invalid configuration: models entries must be forecasting models or None"),
    "unbuilt model": (series(), UNBUILT, None, None, None),
    "hurdle with exog": (amounts(40), hurdle(), features(40), PRIOR, HURDLE_EXOG),
    "hurdle with a prior only": (amounts(40), hurdle(), None, PRIOR, HURDLE_EXOG),
    "exog without prior": (series(), None, features(40), None,
                           "exog and coefficient_priors must both be supplied for a regression cell"),
    "prior without exog": (series(), None, None, PRIOR,
                           "exog and coefficient_priors must both be supplied for a regression cell"),
    "bad exog": (series(), None, [[[1.0]]], PRIOR, "exog must be two-dimensional; got 3 dimension(s)"),
    "bad prior": (series(), None, features(40), 3.0,
                  "invalid coefficient prior: TypeError: 'float' object cannot be converted to "
                  "'GaussianCoefficientPrior'"),
    "autoregression with exog": (series(), autoregression(), features(40), PRIOR,
                                 "exog is supported for local-level, seasonal and trend models"),
    "too few values": ([1.0, NAN, NAN], None, None, None,
                       "invalid observations: a local-level fit needs at least 2 finite observations, one per "
                       "inferred variance (2); got 1"),
    "wrong exog rows": (series(), None, features(39), PRIOR,
                        "invalid parameter: exog must have one row per observation, including missing observations"),
}


def problem_batch(errors, threads=1):
    ids = ["fine"] + list(CELL_PROBLEMS) + ["also fine"]
    rows = [(series(), None, None, None)] + [p[:4] for p in CELL_PROBLEMS.values()] + [(series(), None, None, None)]
    return local_level().fit_batch([r[0] for r in rows], ids, models=[r[1] for r in rows],
                                   exog=[r[2] for r in rows], coefficient_priors=[r[3] for r in rows],
                                   errors=errors, threads=threads, **SCHEDULE)


def test_collect_keeps_every_cells_problem():
    batch = problem_batch("collect")
    expected = {cell_id: p[4] for cell_id, p in CELL_PROBLEMS.items()}
    expected["unbuilt model"] = ("BayesianLocalLevel object is not initialised: create it by calling "
                                 "BayesianLocalLevel()")
    assert batch.errors == expected
    assert list(batch.errors) == list(CELL_PROBLEMS)  # request order
    assert [r is None for r in batch.results] == [False] + [True] * len(CELL_PROBLEMS) + [False]
    assert batch["also fine"].draws == 30
    with pytest.raises(vornak.InferenceError, match='^cell "bad prior": invalid coefficient prior: TypeError: '):
        batch["bad prior"]
    diagnostics = batch.diagnostics()
    assert list(diagnostics) == batch.ids
    assert [d is None for d in diagnostics.values()] == [r is None for r in batch.results]
    assert [row["name"] for row in diagnostics["fine"]] == ["process_variance", "observation_variance",
                                                            "terminal_level"]


@pytest.mark.parametrize("threads", [1, 3])
def test_raise_stops_at_a_failing_cell(threads):
    """One worker reports the first failing cell in input order; more report one of the
    chunk's failing cells."""
    with pytest.raises(vornak.InferenceError) as caught:
        problem_batch("raise", threads=threads)
    if threads == 1:
        assert str(caught.value) == 'cell "two-dimensional": observations must be one-dimensional; got 2 dimension(s)'
    else:
        collected = problem_batch("collect")
        assert str(caught.value) in {f"cell {quoted(i)}: {text}" for i, text in collected.errors.items()}


def test_autoregression_batches_refuse_warmup_and_thin_they_cannot_use():
    model = autoregression()
    ys = [series(40, 1), series(40, 2)]
    message = ("warmup and thin do not apply to BayesianAutoRegression cells, whose posterior draws are exact and "
               "independent; leave them at 500 and 1")
    for schedule in [dict(warmup=100), dict(thin=2), dict(warmup=0, thin=3)]:
        with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
            model.fit_batch(ys, ["a", "b"], chains=2, draws=20, **schedule)
    # A Gibbs-sampled cell takes them; the autoregression cell ignores them.
    batch = model.fit_batch(ys, ["a", "b"], models=[local_level(), None], chains=2, draws=20, warmup=100, thin=2)
    assert batch["a"].warmup == 100 and batch["a"].thin == 2
    assert_same_draws(batch["b"], model.fit(ys[1], chains=2, draws=20, seed=vornak.forecast_cell_seed(42, "b")))
    # Cells that could not be prepared do not count.
    failed = model.fit_batch([[[1.0]]], ["x"], warmup=100, errors="collect")
    assert failed.errors == {"x": "observations must be one-dimensional; got 2 dimension(s)"}


class Recorded:
    """An observation series that records that it was converted."""

    converted = []

    def __init__(self, values):
        self.values = values

    def __array__(self, dtype=None, copy=None):
        Recorded.converted.append(self)
        return np.asarray(self.values, dtype=dtype)


@pytest.mark.parametrize(
    "call,error,message",
    [
        (lambda m: m.fit_batch([series()], ["a"], errors="Raise"), ValueError, "errors must be 'raise' or 'collect'"),
        (lambda m: m.fit_batch([series()], ["a", "b"]), ValueError, "ids and observations must have the same length"),
        (lambda m: m.fit_batch([series()], ["a"], models=[]), ValueError, "models must have one entry per cell"),
        (lambda m: m.fit_batch([series()], ["a"], exog=[None, None]), ValueError, "exog must have one entry per cell"),
        (lambda m: m.fit_batch([series()], ["a"], coefficient_priors=iter([])), ValueError,
         "coefficient_priors must have one entry per cell"),
        (lambda m: m.fit_batch([series()], ["a"], threads=0), ValueError, "threads and chunk_size must be positive"),
        (lambda m: m.fit_batch([], [], threads=0), ValueError, "threads and chunk_size must be positive"),
        (lambda m: m.fit_batch([series()], ["a"], chunk_size=0), ValueError, "threads and chunk_size must be positive"),
        (lambda m: m.fit_batch([series()], ["a"], threads=10**7), ValueError, "could not build batch worker pool: "),
        (lambda m: m.fit_batch([series()], ["a"], threads=2**64 - 1), ValueError,
         "could not build batch worker pool: "),
        (lambda m: m.fit_batch([series()], ["a"], threads=2**64), OverflowError, None),
        (lambda m: m.fit_batch([series()], ["a"], chains=-1), OverflowError, None),
        (lambda m: m.fit_batch([series()], "a"), TypeError, "argument 'ids': "),
        (lambda m: m.fit_batch([series()], [1]), TypeError, "argument 'ids': "),
        (lambda m: m.fit_batch(5, ["a"]), TypeError, "'int' object is not iterable"),
        (lambda m: m.fit_batch([series()], ["a"], models=5), TypeError, "'int' object is not iterable"),
        (lambda m: m.fit_batch([series()], ["a"], errors=None), TypeError, "argument 'errors': "),
        (lambda m: m.fit_batch([series()], ["a"], 4), TypeError, None),
    ],
)
def test_fit_batch_refusals(call, error, message):
    with pytest.raises(error) as caught:
        call(local_level())
    if message is not None:
        assert str(caught.value).startswith(message)


def test_duplicate_ids_are_refused_after_every_cell_was_prepared():
    Recorded.converted = []
    ys = [Recorded(series(20, j)) for j in range(3)]
    with pytest.raises(ValueError, match="^cell IDs must be unique$"):
        local_level().fit_batch(ys, ["a", "b", "a"], **SCHEDULE)
    assert Recorded.converted == ys


def test_an_empty_batch():
    batch = local_level().fit_batch(iter([]), [], errors="collect")
    assert (len(batch), batch.ids, batch.results, batch.errors, batch.diagnostics()) == (0, [], [], {}, {})
    forecast = batch.forecast(3)
    assert (len(forecast), forecast.ids, forecast.results, forecast.errors) == (0, [], [], {})
    with pytest.raises(ValueError, match="^threads and chunk_size must be positive$"):
        batch.forecast(3, chunk_size=0)


@pytest.mark.parametrize("threads", [10**7, 2**64 - 1])
def test_the_worker_pool_is_bounded(threads):
    started = time.perf_counter()
    with pytest.raises(ValueError, match="^could not build batch worker pool: .*above the limit of 4096$"):
        local_level().fit_batch([series()], ["a"], threads=threads, **SCHEDULE)
    batch = local_level().fit_batch([series()], ["a"], **SCHEDULE)
    with pytest.raises(ValueError, match="^could not build batch worker pool: .*above the limit of 4096$"):
        batch.forecast(3, threads=threads)
    assert time.perf_counter() - started < 10.0


# ------------------------------------------------------------------ forecasts


@pytest.fixture(scope="module")
def fitted():
    """A collected batch: a local-level cell, a regression cell, a hurdle cell and a
    cell whose fit failed."""
    ids = ["level", "regression", "hurdle", "failed"]
    ys = [series(40, 1), series(40, 2), amounts(40, 3), [1.0, NAN]]
    return local_level().fit_batch(ys, ids, models=[None, None, hurdle(), None],
                                   exog=[None, features(40), None, None],
                                   coefficient_priors=[None, PRIOR, None, None], errors="collect", **SCHEDULE)


FIT_FAILURE = ("invalid observations: a local-level fit needs at least 2 finite observations, one per inferred "
               "variance (2); got 1")


@pytest.mark.parametrize(
    "exog,expected",
    [
        (None, {"regression": "future exog is required for regression forecasts", "failed": FIT_FAILURE}),
        ([None, features(5), None, None], {"failed": FIT_FAILURE}),
        ([features(5), features(5), features(5), features(5)],
         {"level": "future exog was supplied to a fit without regression", "hurdle": HURDLE_EXOG,
          "failed": FIT_FAILURE}),
        ([None, features(4), None, None], {"regression": "future exog row count must equal steps",
                                           "failed": FIT_FAILURE}),
        ([None, [1.0, 2.0], [[1.0]], None],
         {"regression": "future exog must be two-dimensional; got 1 dimension(s)",
          "hurdle": HURDLE_EXOG,
          "failed": FIT_FAILURE}),
        ([None, features(5) * np.inf, None, None],
         {"regression": "invalid parameter: future exog must be nonempty, finite, and match training feature "
                        "count/order", "failed": FIT_FAILURE}),
    ],
)
def test_forecast_exog_rules(fitted, exog, expected):
    forecast = fitted.forecast(5, exog=exog, errors="collect")
    assert forecast.errors == expected
    assert [r is None for r in forecast.results] == [cell_id in expected for cell_id in fitted.ids]


def test_forecast_failures_in_raise_mode_and_refusals(fitted):
    with pytest.raises(vornak.InferenceError, match='^cell "regression": future exog is required'):
        fitted.forecast(5)
    good = fitted.forecast(5, exog=[None, features(5), None, None], errors="collect")
    with pytest.raises(vornak.InferenceError, match=f'^cell "failed": {re.escape(FIT_FAILURE)}'):
        fitted.forecast(5, exog=[None, features(5), None, None])
    assert good["level"].steps == 5
    zero = fitted.forecast(0, exog=[None, np.zeros((0, 2)), None, None], errors="collect")
    assert zero.errors["level"] == "invalid configuration: forecast horizon must be positive"
    assert zero.errors["hurdle"] == ("invalid configuration: positive horizon and nonempty equal-length posterior "
                                     "chains required")
    for call, error, message in [
        (lambda: fitted.forecast(5, errors="all"), ValueError, "errors must be 'raise' or 'collect'"),
        (lambda: fitted.forecast(5, exog=[None]), ValueError, "exog must have one entry per cell"),
        (lambda: fitted.forecast(5, threads=0), ValueError, "threads and chunk_size must be positive"),
        (lambda: fitted.forecast(-1), OverflowError, None),
        (lambda: fitted.forecast(5, 43), TypeError, None),
    ]:
        with pytest.raises(error) as caught:
            call()
        if message is not None:
            assert str(caught.value).startswith(message)


# ------------------------------------------------------------------ cell access


def test_cell_access(fitted):
    with pytest.raises(KeyError) as caught:
        fitted["nowhere"]
    assert caught.value.args == ("nowhere",)
    with pytest.raises(TypeError, match="^argument 'id': "):
        fitted[0]
    with pytest.raises(TypeError):
        iter(fitted)
    with pytest.raises(TypeError):
        list(fitted)
    with pytest.raises(vornak.InferenceError, match=f'^cell "failed": {re.escape(FIT_FAILURE)}$'):
        fitted["failed"]
    first, second = fitted.results, fitted.results
    assert first[0] is not second[0] and fitted["level"] is not fitted["level"]
    assert_same_draws(first[0], second[0])
    assert first[3] is None and fitted.errors == {"failed": FIT_FAILURE}
    ids = fitted.ids
    ids.append("x")
    assert fitted.ids == ["level", "regression", "hurdle", "failed"]
    forecast = fitted.forecast(3, exog=[None, features(3), None, None], errors="collect")
    with pytest.raises(KeyError):
        forecast["nowhere"]
    with pytest.raises(TypeError):
        iter(forecast)
    assert forecast["level"] is not forecast["level"]
    np.testing.assert_array_equal(forecast.results[1].observation_samples, forecast["regression"].observation_samples)
    for cls in (vornak.ForecastBatchFit, vornak.ForecastBatchForecast):
        with pytest.raises(TypeError):
            cls()
    assert vornak.ForecastBatchFit.__doc__ == ("Results preserve requested cell order; failed cells have None in "
                                               "`results`.")


def quoted(text):
    """The quoted literal of an id, by the rule the messages follow."""
    escapes = {'"': '\\"', "\\": "\\\\", "\t": "\\t", "\r": "\\r", "\n": "\\n", "\0": "\\0"}
    return '"' + "".join(escapes.get(c) or (c if c.isprintable() else f"\\u{{{ord(c):x}}}") for c in text) + '"'


@pytest.mark.parametrize(
    "cell_id,literal",
    [
        ('say "hi"', r'"say \"hi\""'),
        ("back\\slash", r'"back\\slash"'),
        ("tab\there", r'"tab\there"'),
        ("nul\0", r'"nul\0"'),
        ("line\r\n", r'"line\r\n"'),
        ("next\x85line", r'"next\u{85}line"'),
        ("zero\u200bwidth", r'"zero\u{200b}width"'),
        ("bell\x07", r'"bell\u{7}"'),
        ("café 東京 ✓", '"café 東京 ✓"'),
    ],
)
def test_failed_cells_name_their_id_as_a_quoted_literal(cell_id, literal):
    assert quoted(cell_id) == literal
    expected = f"cell {literal}: invalid configuration: models entries must be forecasting models or None"
    with pytest.raises(vornak.InferenceError) as caught:
        local_level().fit_batch([series()], [cell_id], models=[1.5])
    assert str(caught.value) == expected
    batch = local_level().fit_batch([series()], [cell_id], models=[1.5], errors="collect")
    with pytest.raises(vornak.InferenceError) as caught:
        batch[cell_id]
    assert str(caught.value) == expected


def test_quoting_follows_python_printability_for_every_character():
    if unicodedata.unidata_version != t.unicode_table_version():
        pytest.skip("this Python's Unicode database differs from the module's")
    every = "".join(chr(c) for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF)
    with pytest.raises(vornak.InferenceError) as caught:
        local_level().fit_batch([series()], [every], models=[1.5])
    assert str(caught.value) == (f"cell {quoted(every)}: invalid configuration: models entries must be forecasting "
                                 "models or None")


# ------------------------------------------------------------------ the methods


def test_fit_batch_heads_each_model_class_with_its_docstring():
    common = "Fit independent ragged cells on one bounded native worker pool."
    texts = {
        vornak.BayesianAutoRegression: common + (
            "\n\nAR posterior draws are exact and independent, so `warmup` and `thin`\n"
            "only reach Gibbs-sampled cells named in `models`; a batch with no such\n"
            "cell refuses values other than the defaults instead of ignoring them."),
        vornak.BayesianHurdleLogNormal: (
            "Fit independent sparse-amount cells with stable IDs on one native worker pool.\n"
            "Optional models permit per-cell priors and mixed forecasting model families.\n"
            "Hurdle cells do not support exog; regression cells in a mixed batch may use it."),
    }
    for cls in BATCH_CLASSES:
        methods = [name for name, value in vars(cls).items() if callable(value) and not name.startswith("__")]
        assert methods[0] == "fit_batch", cls
        assert cls.fit_batch.__doc__ == texts.get(cls, common)
        assert str(inspect.signature(cls.fit_batch)) == (
            "(self, /, observations, ids, *, models=None, exog=None, coefficient_priors=None, chains=4, draws=1000, "
            "warmup=500, thin=1, seed=42, threads=1, chunk_size=64, errors='raise')")
    assert str(inspect.signature(vornak.ForecastBatchFit.forecast)) == (
        "(self, /, steps, *, exog=None, seed=43, threads=1, chunk_size=64, errors='raise')")
    names = vornak.__all__
    assert names.index("forecast_cell_seed") + 1 == names.index("ForecastBatchFit")
    assert names.index("ForecastBatchFit") + 1 == names.index("ForecastBatchForecast")
