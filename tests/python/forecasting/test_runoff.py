"""The runoff model from Python: DirichletMultinomialRunoff (its prior and the checks
of the triangle's arguments) and RunoffFit (its draws as unsigned, float and boolean
arrays, tail and calendar aggregates, diagnostics)."""

import inspect

import numpy as np
import pytest
from scipy import stats

import vornak

NAN = float("nan")
ALPHA = [2.0, 1.5, 1.0, 0.5]  # three regular lags and the tail
# Cohort 0 is closed (its tail observed); the others are open, later ones less developed.
COUNTS = [
    [5.0, 3.0, 1.0, 0.0],
    [6.0, 2.0, 1.0, NAN],
    [4.0, 3.0, NAN, NAN],
    [7.0, NAN, NAN, NAN],
]
ORIGINS, VALUATION = [0, 1, 2, 3], 3
KNOWN = [9, 10, 9, 12]
SMALL = dict(draws=40, warmup=20, chains=2, seed=5)
MODEL_MESSAGE = ("alpha requires at least two finite positive entries; total_shape and total_rate must be finite and "
                 "positive")
COUNTS_MESSAGE = "counts must be nonnegative integers <= 2**53 - 1, or NaN for unobserved cells"


def model():
    return vornak.DirichletMultinomialRunoff(ALPHA)


@pytest.fixture(scope="module")
def gibbs():
    return model().fit(COUNTS, ORIGINS, VALUATION, [None, 10, 9, None], **SMALL)


@pytest.fixture(scope="module")
def exact():
    return model().fit(COUNTS, ORIGINS, VALUATION, KNOWN, **SMALL)


# ------------------------------------------------------------------ the model


@pytest.mark.parametrize("args, kwargs, raised, message", [
    (([1.0],), {}, vornak.InferenceError, MODEL_MESSAGE),
    (([],), {}, vornak.InferenceError, MODEL_MESSAGE),
    (([1.0, 0.0],), {}, vornak.InferenceError, MODEL_MESSAGE),
    (([1.0, -1.0],), {}, vornak.InferenceError, MODEL_MESSAGE),
    (([1.0, NAN],), {}, vornak.InferenceError, MODEL_MESSAGE),
    (([1.0, float("inf")],), {}, vornak.InferenceError, MODEL_MESSAGE),
    (([1e308, 1e308],), {}, vornak.InferenceError, MODEL_MESSAGE),  # the sum overflows
    (([1.0, 1.0],), {"total_shape": 0.0}, vornak.InferenceError, MODEL_MESSAGE),
    (([1.0, 1.0],), {"total_rate": float("inf")}, vornak.InferenceError, MODEL_MESSAGE),
    (([[1.0, 1.0]],), {}, ValueError, "alpha must be one-dimensional; got 2 dimension(s)"),
    ((["a", "b"],), {}, ValueError, "alpha must hold real numbers (float or integer); got str values"),
    (([1.0, 1.0],), {"total_shape": "2"}, TypeError, "total_shape"),
    (([1.0, 1.0], 2.0), {}, TypeError, None),  # the prior settings are keyword-only
])
def test_constructor_refusals(args, kwargs, raised, message):
    with pytest.raises(raised) as info:
        vornak.DirichletMultinomialRunoff(*args, **kwargs)
    if raised is TypeError:
        assert message is None or message in str(info.value)
    else:
        assert str(info.value) == message


def test_one_regular_lag_and_the_tail_is_a_valid_model():
    fit = vornak.DirichletMultinomialRunoff([1.0, 1.0], total_shape=3, total_rate=0.5).fit(
        [[4.0, NAN], [NAN, NAN]], [0, 1], 0, draws=5, warmup=5, chains=1)
    assert fit.allocation_samples.shape == (1, 5, 2, 2)


def test_docstrings_and_signatures():
    cls = vornak.DirichletMultinomialRunoff
    assert cls.__doc__ == (
        "Pooled Dirichlet lag probabilities for integer payment-event counts.\n"
        "The last alpha entry is an unscheduled tail. Unknown ultimate counts use an\n"
        "independent Gamma(total_shape, rate=total_rate) Poisson intensity per cohort.\n"
        "This model does not accept currency as multinomial event counts.")
    assert str(inspect.signature(cls)) == "(alpha, *, total_shape=2.0, total_rate=0.1)"
    assert str(inspect.signature(cls.fit)) == (
        "(self, /, counts, origins, valuation, totals=None, *, draws=1000, warmup=500, chains=4, seed=42)")
    assert cls.fit.__doc__.startswith("Fit incremental counts[cohort, lag], with NaN for future/unobserved cells.\n")
    assert cls.fit.__doc__.endswith("All-known totals use exact independent draws; warmup is ignored in that case.")
    fit = vornak.RunoffFit
    assert fit.__doc__ in (None, "")
    with pytest.raises(TypeError, match="No constructor defined for RunoffFit"):
        fit()
    assert str(inspect.signature(fit.calendar_samples)) == "(self, /, steps)"
    assert fit.calendar_samples.__doc__ == (
        "Aggregate future regular-lag paths at valuation+1,...,valuation+steps.\n"
        "Tail counts and regular cells beyond steps are excluded; use tail_samples\n"
        "and allocation_samples to account for the full reserve.")
    docs = {
        "allocation_samples": "Complete integer allocations, shape (chain, draw, cohort, lag including tail).",
        "lag_probability_samples": "Shared lag probabilities, shape (chain, draw, lag including tail).",
        "ultimate_samples": "Ultimate event counts, shape (chain, draw, cohort).",
        "intensity_samples": "Gamma-Poisson intensity draws; known-total cohorts have NaN, not a parameter.",
        "tail_samples": "Remaining unscheduled tail counts, shape (chain, draw, cohort).",
    }
    for name, doc in docs.items():
        assert getattr(fit, name).__doc__ == doc


# ------------------------------------------------------------------ fit arguments


def counts_with(value):
    counts = [row[:] for row in COUNTS]
    counts[2][1] = value
    return counts


@pytest.mark.parametrize("value", [2.5, -1, -1.0, 2**53, float("inf"), float("-inf"), 1e300])
def test_counts_that_are_not_exact_nonnegative_integers_are_refused(value):
    with pytest.raises(vornak.InferenceError) as info:
        model().fit(counts_with(value), ORIGINS, VALUATION, **SMALL)
    assert str(info.value) == COUNTS_MESSAGE


def test_negative_zero_is_a_zero_count_and_the_largest_exact_count_is_accepted():
    zero = model().fit(counts_with(0.0), ORIGINS, VALUATION, **SMALL)
    negative = model().fit(counts_with(-0.0), ORIGINS, VALUATION, **SMALL)
    np.testing.assert_array_equal(negative.allocation_samples, zero.allocation_samples)
    assert negative.allocation_samples[0, 0, 2, 1] == 0
    largest = 2**53 - 1
    fit = vornak.DirichletMultinomialRunoff([1.0, 1.0]).fit([[float(largest), 0.0]], [0], 5, draws=3, warmup=3,
                                                             chains=1)
    assert fit.ultimate_samples.dtype == np.uint64
    assert np.all(fit.ultimate_samples == largest)


@pytest.mark.parametrize("call, raised, message", [
    # origins, valuation and totals are read before counts, the counts refusal coming last.
    (lambda m: m.fit(counts_with(2.5), "0123", VALUATION), TypeError, "origins"),
    (lambda m: m.fit(counts_with(2.5), ORIGINS, "3"), TypeError, "valuation"),
    (lambda m: m.fit(counts_with(2.5), ORIGINS, VALUATION, "9999"), TypeError, "totals"),
    (lambda m: m.fit(counts_with(2.5), ORIGINS, VALUATION, [1, -1, 2, 3]), OverflowError, None),
    (lambda m: m.fit(counts_with(2.5), ORIGINS, VALUATION, [1.5, 2, 3, 4]), TypeError, "totals"),
    (lambda m: m.fit(counts_with(2.5), ORIGINS, VALUATION, draws=-1), OverflowError, None),
    (lambda m: m.fit(counts_with(2.5), ORIGINS, VALUATION, seed=2**64), OverflowError, None),
    (lambda m: m.fit([1.0, 2.0], ORIGINS, VALUATION), ValueError, "counts must be two-dimensional; got 1 dimension(s)"),
    # Everything else is the core's to check, and raises InferenceError with its message.
    (lambda m: m.fit(COUNTS, ORIGINS[:3], VALUATION), vornak.InferenceError,
     "counts, origins, and totals must have the same nonzero cohort count"),
    (lambda m: m.fit(COUNTS, ORIGINS, VALUATION, KNOWN[:3]), vornak.InferenceError,
     "counts, origins, and totals must have the same nonzero cohort count"),
    (lambda m: m.fit([], [], VALUATION), vornak.InferenceError,
     "counts, origins, and totals must have the same nonzero cohort count"),
    (lambda m: m.fit([row[:3] for row in COUNTS], ORIGINS, VALUATION), vornak.InferenceError,
     "cohort 0: count columns must match alpha including tail"),
    (lambda m: m.fit(COUNTS, ORIGINS, 2), vornak.InferenceError,
     "cohort 0: tail cannot close before its first possible period"),
    (lambda m: m.fit(COUNTS, ORIGINS, VALUATION, [9, 10, 6, 12]), vornak.InferenceError,
     "cohort 2: known total must cover observed counts and be <= 2**53 - 1"),
    (lambda m: m.fit(COUNTS, ORIGINS, VALUATION, draws=0), vornak.InferenceError,
     "draws and chains must be positive and draws + warmup must not overflow"),
])
def test_fit_refusals(call, raised, message):
    with pytest.raises(raised) as info:
        call(model())
    if raised is not OverflowError:
        if raised is TypeError:
            assert message in str(info.value)
        else:
            assert str(info.value) == message


# ------------------------------------------------------------------ the fit


def test_samplers_follow_the_totals(gibbs, exact):
    assert gibbs.sampler == "latent_count_gibbs"  # one unknown total is enough
    assert model().fit(COUNTS, ORIGINS, VALUATION, [None, 10, 9, 12], **SMALL).sampler == "latent_count_gibbs"
    assert exact.sampler == "independent_conjugate"
    # The exact sampler has no warm-up to run.
    no_warmup = model().fit(COUNTS, ORIGINS, VALUATION, KNOWN, **{**SMALL, "warmup": 0})
    np.testing.assert_array_equal(no_warmup.allocation_samples, exact.allocation_samples)
    np.testing.assert_array_equal(no_warmup.lag_probability_samples, exact.lag_probability_samples)


def test_draw_arrays_types_shapes_and_layout(gibbs):
    allocations = gibbs.allocation_samples
    arrays = {
        "allocation_samples": (np.uint64, (2, 40, 4, 4)),
        "lag_probability_samples": (np.float64, (2, 40, 4)),
        "ultimate_samples": (np.uint64, (2, 40, 4)),
        "intensity_samples": (np.float64, (2, 40, 4)),
        "tail_samples": (np.uint64, (2, 40, 4)),
        "observed_mask": (np.bool_, (4, 4)),
    }
    for name, (dtype, shape) in arrays.items():
        array = getattr(gibbs, name)
        assert array.dtype == dtype and array.shape == shape and array.flags.c_contiguous, name
        assert not np.shares_memory(array, getattr(gibbs, name)), name
    mask = gibbs.observed_mask
    np.testing.assert_array_equal(mask, ~np.isnan(COUNTS))
    # Observed cells keep their counts in every draw; the rest are drawn.
    observed = np.where(mask, np.nan_to_num(COUNTS), 0).astype(np.uint64)
    np.testing.assert_array_equal(np.where(mask, allocations, 0), np.broadcast_to(observed, allocations.shape))
    np.testing.assert_array_equal(gibbs.ultimate_samples, allocations.sum(axis=3))
    np.testing.assert_allclose(gibbs.lag_probability_samples.sum(axis=2), 1.0, rtol=1e-12)
    # Known totals fix the ultimates; only unknown cohorts carry an intensity.
    assert np.all(gibbs.ultimate_samples[:, :, 1] == 10) and np.all(gibbs.ultimate_samples[:, :, 2] == 9)
    intensities = gibbs.intensity_samples
    assert np.all(np.isfinite(intensities[:, :, [0, 3]]) & (intensities[:, :, [0, 3]] > 0))
    assert np.all(np.isnan(intensities[:, :, [1, 2]]))
    assert gibbs.origins == ORIGINS and all(type(o) is int for o in gibbs.origins)
    assert gibbs.valuation == VALUATION and type(gibbs.valuation) is int


def test_tail_and_calendar_samples_aggregate_the_allocations(gibbs):
    allocations = gibbs.allocation_samples.astype(np.int64)
    tails = gibbs.tail_samples
    assert np.all(tails[:, :, 0] == 0)  # the closed cohort
    np.testing.assert_array_equal(tails[:, :, 1:], allocations[:, :, 1:, -1])
    steps = 4
    calendar = gibbs.calendar_samples(steps)
    assert calendar.dtype == np.uint64 and calendar.shape == (2, 40, steps)
    expected = np.zeros((2, 40, steps), dtype=np.int64)
    for cohort, origin in enumerate(ORIGINS):
        for lag in range(len(ALPHA) - 1):  # the tail is left out
            step = origin + lag - VALUATION - 1
            if 0 <= step < steps:
                expected[:, :, step] += allocations[:, :, cohort, lag]
    np.testing.assert_array_equal(calendar, expected)


@pytest.mark.parametrize("steps, raised", [
    (0, vornak.InferenceError),
    (2**63, vornak.InferenceError),
    (-1, OverflowError),
    (1.0, TypeError),
])
def test_calendar_steps_refusals(gibbs, steps, raised):
    with pytest.raises(raised) as info:
        gibbs.calendar_samples(steps)
    if steps == 0:
        assert str(info.value) == "steps must be positive and fit the integer calendar"


def test_all_known_totals(exact):
    assert np.all(np.isnan(exact.intensity_samples))
    assert [row["name"] for row in exact.diagnostics()] == [f"lag_probability[{j}]" for j in range(4)]
    np.testing.assert_array_equal(exact.ultimate_samples, np.broadcast_to(KNOWN, (2, 40, 4)))


def test_summary_diagnostics_and_sampler_stats(gibbs, exact, capsys):
    table = gibbs.summary()
    assert capsys.readouterr().out == ""
    assert isinstance(table, str)
    assert table.startswith("2 chains × 40 draws per chain")
    assert "Sampler: latent_count_gibbs" in table
    assert "Sampler: independent_conjugate" in exact.summary()
    names = [row["name"] for row in gibbs.diagnostics()]
    assert names == [f"lag_probability[{j}]" for j in range(4)] + ["intensity[0]", "ultimate[0]", "intensity[3]",
                                                                    "ultimate[3]"]
    stats = gibbs.sampler_stats
    assert stats == {
        "sampler": "latent_count_gibbs", "chains": 2, "draws": 40, "divergences": None, "acceptance_rate": None,
        "numerical_failures": 0,
        "diagnostic_coverage": "shared lag probabilities; unknown cohort intensities and ultimate counts",
        "r_hat_method": "rank-normalized folded split", "independent_chain_comparison": True,
        "diagnostics_available": True,
    }
    assert list(stats) == ["sampler", "chains", "draws", "divergences", "acceptance_rate", "numerical_failures",
                           "diagnostic_coverage", "r_hat_method", "independent_chain_comparison",
                           "diagnostics_available"]


def test_lag_probabilities_keep_the_beta_moments_at_counts_near_the_exact_limit():
    # Known total 3e15: p_0 = v_0 ~ Beta(1 + 1e15, 2 + 2e15) and the tail p_2 = (1 - v_0)(1 - v_1)
    # with v_1 ~ Beta(1 + 2e15, 1), whose complement is about 5e-16. 600,000 draws give
    # the variance of p_0 a relative standard error of sqrt(2 / 600,000) = 0.0018; the
    # product p_2, whose second factor is exponential-like, has one of about 0.0037.
    fit = vornak.DirichletMultinomialRunoff([1, 1, 1]).fit([[1e15, 2e15, 0]], [0], 2, [3 * 10**15], draws=150000,
                                                           chains=4)
    p = fit.lag_probability_samples.reshape(-1, 3)
    v0, v1 = stats.beta(1 + 1e15, 2 + 2e15), stats.beta(1, 1 + 2e15)  # 1 - v_1 ~ Beta(1, 1 + 2e15)
    assert p[:, 0].var() / v0.var() == pytest.approx(1.0, abs=5 * 0.0018)
    assert p[:, 0].mean() == pytest.approx(v0.mean(), rel=5 * np.sqrt(v0.var() / p.shape[0]) / v0.mean())
    tail_mean = (1 - v0.mean()) * v1.mean()
    tail_var = (v0.var() + (1 - v0.mean()) ** 2) * (v1.var() + v1.mean() ** 2) - tail_mean**2
    assert p[:, 2].mean() / tail_mean == pytest.approx(1.0, abs=5 * np.sqrt(tail_var / p.shape[0]) / tail_mean)
    assert p[:, 2].var() / tail_var == pytest.approx(1.0, abs=5 * 0.0037)


def test_a_seed_reproduces_the_draws(gibbs):
    again = model().fit(COUNTS, ORIGINS, VALUATION, [None, 10, 9, None], **SMALL)
    np.testing.assert_array_equal(again.allocation_samples, gibbs.allocation_samples)
    np.testing.assert_array_equal(again.intensity_samples, gibbs.intensity_samples)
    other = model().fit(COUNTS, ORIGINS, VALUATION, [None, 10, 9, None], **{**SMALL, "seed": 6})
    assert not np.array_equal(other.allocation_samples, gibbs.allocation_samples)


def test_other_python_threads_run_while_the_triangle_fits(longest_stall):
    counts = [[5.0, 3.0, 1.0, NAN]] * 16
    _, stall, took = longest_stall(lambda: model().fit(counts, [0] * 16, 2, draws=30000, warmup=0, chains=2))
    assert stall < took / 2, (stall, took)
