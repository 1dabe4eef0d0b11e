"""The seasonal local-level classes where they differ from the local-level ones (whose
tests cover what the three families share): the period and initial effects, the
constructor that builds the seasonal state-space form, and the fit's period."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest

import vornak
from state_families import FAMILIES, IG

NAN, INF = float("nan"), float("inf")
PRIORS = (IG(2, 1), IG(2, 0.5), IG(3, 2))
LIMIT_TAIL = ("; reduce whichever of its dimensions is large (chains, draws, series length, forecast horizon, or the "
              "model's state, component or group size)")


def test_defaults_getters_and_repr():
    model = vornak.BayesianSeasonalLocalLevel(4, *PRIORS)
    assert repr(model) == "BayesianSeasonalLocalLevel(period=4, initial_level=0)"
    assert model.period == 4 and type(model.period) is int
    effects = model.initial_seasonal_effects
    assert effects.dtype == np.float64 and effects.tolist() == [0.0, 0.0, 0.0, 0.0]
    assert not np.shares_memory(effects, model.initial_seasonal_effects)
    given = np.array([0.5, -1.0, 0.5])
    model = vornak.BayesianSeasonalLocalLevel(3, *PRIORS, initial_level=-2.5, initial_seasonal_effects=given)
    assert repr(model) == "BayesianSeasonalLocalLevel(period=3, initial_level=-2.5)"
    given[0] = 9.0  # the model kept a copy
    assert model.initial_seasonal_effects.tolist() == [0.5, -1.0, 0.5]
    for name in ("level_variance_prior", "initial_level", "initial_level_variance"):
        assert not hasattr(model, name)
    assert vornak.BayesianSeasonalLocalLevel.__text_signature__ == (
        "(period, level_variance_prior, seasonal_variance_prior, observation_variance_prior, initial_level=0.0, "
        "initial_seasonal_effects=None, initial_level_variance=100.0, initial_seasonal_variance=10.0)")
    assert vornak.BayesianSeasonalLocalLevel.__doc__ == (
        "Bayesian structural seasonal local-level model using conjugate Gibbs/FFBS.")


CONSTRUCTOR_ERRORS = {
    "period 1": ((1,), {}, vornak.InferenceError, "invalid parameter: seasonal period must be at least 2"),
    "period 0 with effects": ((0,), dict(initial_seasonal_effects=[]), vornak.InferenceError,
                              "invalid parameter: seasonal period must be at least 2"),
    "effects not summing to zero": ((3,), dict(initial_seasonal_effects=[1, -1, 0.5]), vornak.InferenceError,
                                    "invalid parameter: initial seasonal effects must sum to zero; sum is 0.5"),
    "too few effects": ((3,), dict(initial_seasonal_effects=[1, -1]), vornak.InferenceError,
                        "invalid dimension: initial seasonal effects has 2 entries; expected 3"),
    "non-finite effect": ((2,), dict(initial_seasonal_effects=[NAN, 0]), vornak.InferenceError,
                          "non-finite value: initial seasonal effects must contain only finite values"),
    "infinite initial level": ((2,), dict(initial_level=INF), vornak.InferenceError,
                               "non-finite value: initial mean must contain only finite values"),
    "zero initial level variance": ((2,), dict(initial_level_variance=0.0), vornak.InferenceError,
                                    "invalid variance: initial level variance must be finite and strictly positive"),
    "NaN initial seasonal variance": ((2,), dict(initial_seasonal_variance=NAN), vornak.InferenceError,
                                      "invalid variance: initial seasonal variance must be finite and strictly "
                                      "positive"),
    "observation prior whose mode is zero": ((2, IG(1, 1), IG(1, 1), IG(1e300, 1e-300)), {}, vornak.InferenceError,
                                             "invalid variance: observation variance must be finite and strictly "
                                             "positive"),
    "negative period": ((-4,), {}, OverflowError, "argument 'period': can't convert negative int to unsigned"),
    "float period": ((4.0,), {}, TypeError, "argument 'period': 'float' object cannot be interpreted as an integer"),
    "effects of two dimensions": ((2,), dict(initial_seasonal_effects=[[1, -1]]), ValueError,
                                  "initial_seasonal_effects must be one-dimensional; got 2 dimension(s)"),
    "effects as text": ((2,), dict(initial_seasonal_effects="ab"), ValueError,
                        "initial_seasonal_effects must hold real numbers (float or integer); got str values"),
    # The size of a default cycle is checked before the builder's variance checks.
    "huge period before the variance": ((5001,), dict(initial_level_variance=-1.0), vornak.InferenceError,
                                        "invalid parameter: seasonal state-space matrices would materialize "
                                        "25010001 values, above the safety limit of 25 million" + LIMIT_TAIL),
    "given effects: the variance first": ((5001,), dict(initial_seasonal_effects=np.zeros(5001),
                                                        initial_level_variance=-1.0), vornak.InferenceError,
                                          "invalid variance: initial level variance must be finite and strictly "
                                          "positive"),
}


@pytest.mark.parametrize("positional, keywords, error, message", CONSTRUCTOR_ERRORS.values(),
                         ids=CONSTRUCTOR_ERRORS.keys())
def test_constructor_errors(positional, keywords, error, message):
    arguments = positional + PRIORS[len(positional) - 1:]
    with pytest.raises(error) as info:
        vornak.BayesianSeasonalLocalLevel(*arguments, **keywords)
    assert type(info.value) is error and info.value.args == (message,)


# A period whose default cycle would not fit in memory is refused before any of it is
# made. Run under an address-space limit a little above what the process holds, so that
# a regression fails with MemoryError (or an overcommitted 16 GiB cycle of zeros)
# instead of exhausting the machine.
HUGE_PERIOD_CHILD = textwrap.dedent("""
    import resource, sys, time
    import vornak
    with open("/proc/self/statm") as f:
        held = int(f.read().split()[0]) * resource.getpagesize()
    limit = held + (512 << 20)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    IG = vornak.InverseGammaPrior
    for period in map(int, sys.argv[1:]):
        start = time.perf_counter()
        try:
            vornak.BayesianSeasonalLocalLevel(period, IG(2, 1), IG(2, 1), IG(2, 1))
        except Exception as e:
            print(type(e).__name__, e.args[0], f"{time.perf_counter() - start:.3f}")
        else:
            print("built")
""")


def test_huge_periods_are_refused_before_the_default_cycle_is_made():
    periods = [2**62, 2**31, 5001]
    out = subprocess.run([sys.executable, "-c", HUGE_PERIOD_CHILD, *map(str, periods)], capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    overflow = ("invalid parameter: seasonal state-space matrices size overflows and exceeds the safety limit of "
                "25 million values" + LIMIT_TAIL)
    exceeded = ("invalid parameter: seasonal state-space matrices would materialize {} values, above the safety "
                "limit of 25 million" + LIMIT_TAIL)
    expected = [overflow, exceeded.format(2**62), exceeded.format(5001**2)]
    lines = out.stdout.splitlines()
    assert len(lines) == len(periods), out.stdout
    for line, message in zip(lines, expected):
        kind, rest = line.split(" ", 1)
        text, seconds = rest.rsplit(" ", 1)
        assert (kind, text) == ("InferenceError", message)
        assert float(seconds) < 1.0


# ------------------------------------------------------------------ fits


def test_fit_keeps_the_period_and_the_current_effect_only():
    family = FAMILIES["seasonal"]
    fit = family.make().fit(family.simulate(48, 4), chains=2, draws=20, warmup=20, seed=1)
    assert fit.period == 4
    samples = fit.get_samples_2d()
    assert samples["terminal_seasonal"].shape == (2, 20)
    # The dictionary's two terminal entries are the diagnostics' first two state rows:
    # the level, then the current effect, the first of the effects the report numbers.
    rows = {r["name"]: r for r in fit.diagnostics()}
    assert list(rows) == ["level_variance", "seasonal_variance", "observation_variance", "terminal_level",
                          "terminal_seasonal[0]", "terminal_seasonal[1]", "terminal_seasonal[2]"]
    assert rows["terminal_level"]["mean"] == pytest.approx(samples["terminal_level"].mean(), rel=1e-12)
    assert rows["terminal_seasonal[0]"]["mean"] == pytest.approx(samples["terminal_seasonal"].mean(), rel=1e-12)

    long = vornak.BayesianSeasonalLocalLevel(12, *PRIORS).fit(np.resize(np.arange(12.0) - 5.5, 60), chains=1,
                                                              draws=5, warmup=5)
    assert long.period == 12 and long.get_samples_2d()["terminal_seasonal"].shape == (1, 5)


def test_seasonal_pattern_carries_into_the_forecast():
    family = FAMILIES["seasonal"]
    y = family.simulate(80, 5)  # 80 = 20 whole cycles: the forecast starts the cycle afresh
    forecast = family.make().fit(y, chains=2, draws=200, warmup=100, seed=2).forecast(8, seed=3)
    effects = forecast.seasonal_mean
    np.testing.assert_allclose(effects[:4], [1.5, -0.5, -2.0, 1.0], atol=0.5)
    np.testing.assert_allclose(effects[4:], effects[:4], atol=0.5)
    np.testing.assert_allclose(forecast.observation_mean, forecast.level_mean + effects, atol=0.3)
