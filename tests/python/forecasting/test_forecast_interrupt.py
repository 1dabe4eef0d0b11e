"""Ctrl-C stops every long forecasting call within a second; the objects the call was
given stay usable and give the same draws again, and the interpreter goes on as in a
fresh process. Without a signal, the draws are those pinned before Ctrl-C handling
reached these calls."""

import numpy as np
import pytest
from conftest import DIGEST, assert_interrupted_within_a_second

import vornak

COMMON = DIGEST + r"""
import vornak

IG = vornak.InverseGammaPrior
SC, VP = vornak.StructuralComponent, vornak.VarianceParameter

rng = np.random.default_rng(3)
y = 10.0 + np.cumsum(rng.normal(0.0, 0.3, 60)) + rng.normal(0.0, 1.0, 60)
level = vornak.BayesianLocalLevel(IG(2.0, 0.1), IG(2.0, 1.0))


def short_run():
    fit = level.fit(y, chains=2, draws=30, warmup=30, seed=3)
    batch = level.fit_batch([y, y[:40]], ["a", "b"], chains=2, draws=20, warmup=20, threads=2)
    return digest([fit.get_samples_2d(), fit.forecast(4, seed=5).observation_samples,
                   batch.forecast(3, threads=2).results[1].observation_samples])
"""

exec(COMMON)  # the same data and helpers in this process

CHILD = COMMON + r"""
import os, signal, sys, threading, time

# A child started where Ctrl-C is ignored (a job run in the background) would inherit
# that; the test stands for a terminal's Ctrl-C, which Python turns into KeyboardInterrupt.
signal.signal(signal.SIGINT, signal.default_int_handler)

# Each case: (the long call, a short call on the same objects). Thin draws make a fit
# as long as wanted; the forecasts, filters and batch forecasts are as long as the
# size limits allow, their cost per value high.
forever = dict(chains=2, draws=100, warmup=10, thin=10**7)
short = dict(chains=2, draws=5, warmup=5)


def fit_case(model, data, samples="get_samples_2d", **extra):
    return (lambda: model.fit(*data, **forever, **extra),
            lambda: getattr(model.fit(*data, **short, **extra), samples)())


def structural(period=None, seasonal_innovation=None):
    components = [SC.level("level", VP.inverse_gamma(2.0, 0.1), 0.0, 10.0)]
    if period:
        components.append(SC.seasonal("seasonal", float(period), period // 2 - 1,
                                      seasonal_innovation or VP.inverse_gamma(2.0, 0.05), 4.0))
    return vornak.StructuralModel(components, VP.inverse_gamma(2.0, 1.0))


def structural_forecast():
    fit = structural(300, VP.fixed(0.05)).fit(y[:8], chains=1, draws=1, warmup=1)
    return lambda: fit.forecast(60_000), lambda: fit.forecast(3).observation_samples


def ar_batch_forecast():
    # Cells of a high order (each forecast step costs a long dot product), shrunk
    # towards zero so that no path leaves the floating-point range.
    p = 140
    model = vornak.BayesianAutoRegression(p, vornak.NormalInverseGammaPrior(np.zeros(p + 1), np.eye(p + 1) * 1e4,
                                                                            3.0, 0.5))
    noise = np.random.default_rng(4).normal(size=150)
    batch = model.fit_batch([noise] * 40, [str(i) for i in range(40)], chains=1, draws=100, threads=4)
    # One forecast is held to about a second by the batch's retained-value limit, which a
    # fast machine could finish before the signal; the signal lands inside one of these.
    return (lambda: [batch.forecast(2000) for _ in range(30)],
            lambda: batch.forecast(2, threads=2).results[0].observation_samples)


def state_space(n, call):
    t = np.eye(n) * 0.5 + np.diag(np.full(n - 1, 0.3), 1)
    m = vornak.LinearGaussianStateSpace(t, np.ones(n), np.eye(n), 1.0, np.zeros(n), np.eye(n))
    return lambda: call(m), lambda: m.filter(np.ones(3)).filtered_means


def state_space_going_back():
    # Beside a level, roots of 0.5 seen at 1e-80 of the noise are carried out of the
    # factor, until the outlier at the fourth value would still move them: the pass goes
    # back and runs the whole series again without carrying, and the signal comes in
    # that second run.
    n = 200
    t = np.diag(np.r_[1.0, np.full(n - 1, 0.5)])
    q = np.zeros((n, n))
    q[0, 0] = 1.0
    m = vornak.LinearGaussianStateSpace(t, np.r_[1.0, np.full(n - 1, 1e-80)], q, 1.0, np.ones(n), np.eye(n))
    y = np.zeros(300)
    y[3] = 1e150
    return lambda: m.filter(y), lambda: m.filter(y[:5]).filtered_means


def dynamic_poisson():
    model = vornak.BayesianDynamicPoisson()
    return (lambda: model.fit(np.ones((3, 30)), **forever),
            lambda: model.fit(np.ones((3, 30)), **short).get_samples())


CASES = {
    "local_level_fit": lambda: fit_case(level, [y]),
    "trend_fit": lambda: fit_case(vornak.BayesianLocalLinearTrend(IG(2.0, 0.5), IG(2.0, 0.1), IG(2.0, 1.0)), [y]),
    "seasonal_fit": lambda: fit_case(vornak.BayesianSeasonalLocalLevel(4, IG(2.0, 0.5), IG(2.0, 0.5), IG(2.0, 1.0)), [y]),
    "regression_fit": lambda: fit_case(level, [y], exog=np.ones((60, 1)),
                                       coefficient_prior=vornak.GaussianCoefficientPrior([0.0], [[1.0]])),
    "ar_fit": lambda: (lambda m: (lambda: m.fit(np.tile(y, 20), chains=2, draws=30_000),
                                  lambda: m.fit(np.tile(y, 20), chains=1, draws=2).get_samples()))(
        vornak.BayesianAutoRegression(400, vornak.NormalInverseGammaPrior(np.zeros(401), np.eye(401), 3.0, 0.5))),
    "hierarchical_fit": lambda: fit_case(vornak.BayesianHierarchicalMean(IG(3.0, 1.0), IG(3.0, 1.0), IG(3.0, 2.0)),
                                         [[y, y[:30]], [0, 0]], samples="get_samples"),
    "hurdle_fit": lambda: fit_case(vornak.BayesianHurdleLogNormal(IG(3.0, 0.2), IG(3.0, 0.5)), [np.abs(y)]),
    "structural_fit": lambda: (lambda m: (lambda: m.fit(y, **forever),
                                          lambda: m.fit(y, **short).get_samples()))(structural()),
    "structural_prior_predict": lambda: (lambda m: (lambda: m.prior_predict(60, draws=1000),
                                                    lambda: m.prior_predict(2, draws=2).observation_samples))(structural(400)),
    "structural_forecast": structural_forecast,
    "dynamic_glm_fit": dynamic_poisson,
    "runoff_fit": lambda: (lambda m, t: (lambda: m.fit(*t, draws=100, warmup=10**10, chains=2),
                                         lambda: m.fit(*t, draws=5, warmup=5, chains=1).ultimate_samples))(
        vornak.DirichletMultinomialRunoff([1.0, 1.0, 1.0]),
        ([[5, 3, 1], [4, 2, float("nan")], [6, float("nan"), float("nan")]], [0, 1, 2], 2, [None] * 3)),
    "fit_batch": lambda: (lambda: level.fit_batch([y] * 4, list("abcd"), threads=2, **forever),
                          lambda: level.fit_batch([y], ["a"], threads=2, **short).results[0].get_samples_2d()),
    "batch_forecast": ar_batch_forecast,
    "state_space_filter": lambda: state_space(400, lambda m: m.filter(np.ones(70))),
    "state_space_smooth": lambda: state_space(400, lambda m: m.smooth(np.ones(25))),
    "state_space_forecast": lambda: state_space(60, lambda m: m.forecast(np.ones(5), 3000)),
    "state_space_going_back": state_space_going_back,
}
long_call, short_call = CASES[sys.argv[1]]()
before = digest(short_call())
fired = []

def interrupt():
    fired.append(time.perf_counter())
    os.kill(os.getpid(), signal.SIGINT)

threading.Timer(1.0, interrupt).start()
try:
    long_call()
    print("finished")
except KeyboardInterrupt:
    print("interrupted after", time.perf_counter() - fired[0])
print("same objects give the same draws", digest(short_call()) == before)
print("short run", short_run())
"""

CASES = ["local_level_fit", "trend_fit", "seasonal_fit", "regression_fit", "ar_fit", "hierarchical_fit", "hurdle_fit",
         "structural_fit", "structural_prior_predict", "structural_forecast", "dynamic_glm_fit", "runoff_fit",
         "fit_batch", "batch_forecast", "state_space_filter", "state_space_smooth", "state_space_forecast",
         "state_space_going_back"]


@pytest.fixture(scope="module")
def interrupted(interrupted_runs):
    return interrupted_runs(CHILD, CASES)


@pytest.mark.parametrize("case", CASES)
def test_ctrl_c_stops_the_call_within_a_second(interrupted, case):
    same, second = assert_interrupted_within_a_second(interrupted, case)
    assert interrupted[case].stderr == ""
    assert same == "same objects give the same draws True"
    assert second == f"short run {short_run()}"


# Digests of results taken before Ctrl-C reached these calls: the lock is now released
# around the work in another way and the workers read the stop flag, and nothing the
# work computes may change.
PINNED = {"local_level": "c4a413adbeff441f", "trend": "68a2aa92c27c85be", "seasonal": "f0b452eb576e1339",
          "regression": "703358239c5d9cdb", "ar": "e86262a709512a14", "hierarchical": "04e818d9c36f2d47",
          "hurdle": "b07851cdbb7e075a", "structural": "a537dc79779e1b6a", "dynamic_glm": "2007ff72bee731cd",
          "runoff": "0901acb0ba03e9b1", "batch": "d7d5b5fc270a5a26", "state_space": "94f51114e38697fe"}


def pinned_results():
    """Small runs of every forecasting call that releases the lock, digested."""
    run = dict(chains=2, draws=20, warmup=20, seed=7)
    state = lambda: vornak.LinearGaussianStateSpace.local_linear_trend(0.1, 0.01, 1.0)
    structural_model = vornak.StructuralModel(
        [SC.level("level", VP.inverse_gamma(2.0, 0.1), 0.0, 10.0),
         SC.seasonal("seasonal", 4.0, 1, VP.inverse_gamma(2.0, 0.05), 4.0)], VP.inverse_gamma(2.0, 1.0))
    structural_fit = structural_model.fit(y, **run)
    poisson = vornak.BayesianDynamicPoisson()
    counts = np.random.default_rng(8).poisson(3.0, (2, 12)).astype(float)
    dglm_fit = poisson.fit(counts, **run)
    ar = vornak.BayesianAutoRegression(2, vornak.NormalInverseGammaPrior(np.zeros(3), np.eye(3), 3.0, 0.5))
    ar_fit = ar.fit(y, chains=2, draws=20, seed=7)
    regression = level.fit(y, exog=np.linspace(0.0, 1.0, 60)[:, None],
                           coefficient_prior=vornak.GaussianCoefficientPrior([0.0], [[1.0]]), **run)
    hierarchical = vornak.BayesianHierarchicalMean(IG(3.0, 1.0), IG(3.0, 1.0), IG(3.0, 2.0)).fit(
        [y[:20], y[20:35], y[35:]], [0, 0, 1], **run)
    hurdle = vornak.BayesianHurdleLogNormal(IG(3.0, 0.2), IG(3.0, 0.5)).fit(np.where(y > 10.0, y, 0.0), **run)
    batches = [level.fit_batch([y, y[:40], y[10:]], ["a", "b", "c"], threads=threads, chunk_size=2, **run)
               for threads in (1, 3)]
    runoff = vornak.DirichletMultinomialRunoff([1.0, 1.0, 1.0]).fit(
        [[5, 3, 1], [4, 2, float("nan")], [6, float("nan"), float("nan")]], [0, 1, 2], 2, [None] * 3, draws=20,
        warmup=20, chains=2, seed=7)
    results = {
        "local_level": level.fit(y, **run).forecast(5, seed=3).observation_samples,
        "trend": vornak.BayesianLocalLinearTrend(IG(2.0, 0.5), IG(2.0, 0.1), IG(2.0, 1.0)).fit(y, **run)
                 .forecast(5).observation_samples,
        "seasonal": vornak.BayesianSeasonalLocalLevel(4, IG(2.0, 0.5), IG(2.0, 0.5), IG(2.0, 1.0)).fit(y, **run)
                    .forecast(5).observation_samples,
        "regression": [regression.get_samples_2d(),
                       regression.forecast(3, exog=np.ones((3, 1))).observation_samples],
        "ar": [ar_fit.get_samples(), ar_fit.forecast(5).observation_samples],
        "hierarchical": [hierarchical.get_samples(), hierarchical.forecast(3).observation_samples],
        "hurdle": [hurdle.get_samples_2d(), hurdle.forecast(4).observation_samples],
        "structural": [structural_fit.get_samples(), structural_fit.forecast(4).observation_samples,
                       structural_model.prior_predict(3, draws=10).observation_samples],
        "dynamic_glm": [dglm_fit.get_samples(), dglm_fit.forecast(3).observation_samples,
                        poisson.prior_predictive(3, groups=2, chains=2, draws=10).observation_samples],
        "runoff": [runoff.ultimate_samples, runoff.calendar_samples(2)],
        "batch": [[[r.get_samples_2d() for r in b.results], [f.observation_samples for f in
                   b.forecast(3, threads=threads, chunk_size=2).results]] for b, threads in zip(batches, (1, 3))],
        "state_space": [state().filter(y).filtered_means, state().smooth(y).smoothed_covariances,
                        state().forecast(y, 4).observation_covariance],
    }
    return {key: digest(value) for key, value in results.items()}


def test_without_a_signal_draws_are_unchanged():
    assert pinned_results() == PINNED
