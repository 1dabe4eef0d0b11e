"""The dynamic latent-Gaussian panel model from Python: BayesianDynamicGLM and its
factory functions, DynamicGLMFit (draws, states, diagnostics, JSON, ArviZ) and
DynamicGLMForecast with its per-group summaries."""

import inspect
import io
import contextlib

import numpy as np
import pytest

import vornak

NAN = float("nan")
G, T, STEPS = 3, 24, 5
SETTINGS = dict(initial_mean=0.5, occurrence_initial_mean=-0.5, coefficient_sd=0.8, group_sd=0.3, process_sd=0.05,
                shared_process_sd=0.02, observation_sd=0.7, dispersion=4.0)
FACTORIES = [
    ("BayesianDynamicPoisson", "poisson"),
    ("BayesianDynamicNegativeBinomial", "negative_binomial"),
    ("BayesianDynamicHurdleLogNormal", "hurdle_lognormal"),
    ("BayesianHierarchicalDynamicRegression", "gaussian"),
]
SMALL = dict(chains=2, draws=60, warmup=60)


def panel(seed=1):
    rng = np.random.default_rng(seed)
    exog = rng.standard_normal((G, T, 1))
    exposure = rng.uniform(0.5, 2.0, (G, T))
    rate = exposure * np.exp(0.8 + 0.4 * exog[..., 0])
    y = rng.poisson(rate).astype(float)
    y[1, 4] = NAN
    return y, exog, exposure


@pytest.fixture(scope="module")
def fitted():
    y, exog, exposure = panel()
    fit = vornak.BayesianDynamicGLM().fit(y, exog=exog, exposure=exposure, seed=7, **SMALL)
    rng = np.random.default_rng(2)
    future = fit.forecast(STEPS, exog=rng.standard_normal((G, STEPS, 1)), exposure=np.ones((G, STEPS)), seed=3)
    return y, fit, future


@pytest.fixture(scope="module")
def hurdle():
    rng = np.random.default_rng(4)
    y = np.where(rng.random((2, 16)) < 0.4, 0.0, rng.lognormal(0.0, 0.5, (2, 16)))
    fit = vornak.BayesianDynamicHurdleLogNormal().fit(y, chains=2, draws=30, warmup=30, seed=2)
    return fit, fit.forecast(3)


# ------------------------------------------------------------------ the model


def prior_draws(model):
    return model.prior_predictive(3, groups=2, chains=2, draws=20, seed=5).observation_samples


def test_the_default_model_is_poisson():
    np.testing.assert_array_equal(prior_draws(vornak.BayesianDynamicGLM()),
                                  prior_draws(vornak.BayesianDynamicGLM("poisson")))


@pytest.mark.parametrize("name, family", FACTORIES)
def test_each_factory_is_the_constructor_with_its_family(name, family):
    factory = getattr(vornak, name)
    made = factory(**SETTINGS)
    assert type(made) is vornak.BayesianDynamicGLM
    np.testing.assert_array_equal(prior_draws(made), prior_draws(vornak.BayesianDynamicGLM(family, **SETTINGS)))
    # The keywords reach the configuration: the defaults draw something else.
    assert not np.array_equal(prior_draws(made), prior_draws(factory()))
    assert inspect.signature(factory) == inspect.signature(vornak.BayesianDynamicPoisson)
    assert str(inspect.signature(factory)).startswith("(*, initial_mean=0.0, ")
    with pytest.raises(TypeError):
        factory(0.0)


def test_hurdle_settings_reach_the_fit():
    fit = vornak.BayesianDynamicHurdleLogNormal(**SETTINGS).fit([[0.0, 1.5, 0.0, 2.0]], chains=1, draws=5, warmup=5)
    fixed = fit.sampler_stats["fixed_parameters"]
    assert list(fixed.items()) == [(k, SETTINGS[k]) for k in
                                   ("coefficient_sd", "group_sd", "process_sd", "shared_process_sd", "observation_sd",
                                    "dispersion")]


CONSTRUCTOR_ERRORS = [
    (("Poisson",), {}, vornak.InferenceError,
     "family must be poisson, negative_binomial, hurdle_lognormal, or gaussian"),
    (("binomial",), {}, vornak.InferenceError,
     "family must be poisson, negative_binomial, hurdle_lognormal, or gaussian"),
    ((), {"coefficient_sd": 0.0}, vornak.InferenceError,
     "invalid configuration: coefficient_sd must be finite and positive"),
    ((), {"process_sd": -0.1}, vornak.InferenceError,
     "invalid configuration: process_sd must be finite and nonnegative"),
    ((), {"initial_mean": float("inf")}, vornak.InferenceError,
     "invalid configuration: finite initial means and positive chains/draws/thin required"),
    ((1,), {}, TypeError, "family"),
    # Settings are converted before the family is matched.
    (("Poisson",), {"dispersion": "5"}, TypeError, "dispersion"),
]


@pytest.mark.parametrize("args, kwargs, raised, message", CONSTRUCTOR_ERRORS)
def test_constructor_refusals(args, kwargs, raised, message):
    with pytest.raises(raised) as info:
        vornak.BayesianDynamicGLM(*args, **kwargs)
    if raised is TypeError:
        assert message in str(info.value)
    else:
        assert str(info.value) == message


def test_model_docstrings_and_signatures():
    cls = vornak.BayesianDynamicGLM
    assert cls.__doc__ == (
        "Latent-Gaussian dynamic panel model with block elliptical slice inference.\n"
        "Each input keeps a group axis, including a single series: y=[[...]].\n"
        "Scales and NB dispersion are fixed; regression coefficients and state paths\n"
        "are inferred jointly. The design automatically includes an intercept.")
    assert str(inspect.signature(cls)) == (
        "(family='poisson', *, initial_mean=0.0, occurrence_initial_mean=0.0, coefficient_sd=1.0, group_sd=0.5, "
        "process_sd=0.1, shared_process_sd=0.0, observation_sd=1.0, dispersion=5.0)")
    assert str(inspect.signature(cls.fit)) == (
        "(self, /, y, *, exog=None, exposure=None, chains=4, draws=1000, warmup=1000, thin=1, seed=42)")
    assert str(inspect.signature(cls().prior_predictive)) == (
        "(steps, *, groups=1, exog=None, exposure=None, chains=1, draws=1000, seed=42)")
    for name in ("DynamicGLMFit", "DynamicGLMForecast"):
        assert getattr(vornak, name).__doc__ in (None, "")
        with pytest.raises(TypeError, match=f"No constructor defined for {name}"):
            getattr(vornak, name)()


FIT_ERRORS = [
    # A single series keeps its group axis.
    (lambda m: m.fit([1.0, 2.0, 3.0]), ValueError, "y must be two-dimensional; got 1 dimension(s)"),
    (lambda m: m.fit([[1.0, 2.0]], exog=[[1.0, 2.0]]), ValueError,
     "exog must be three-dimensional; got 2 dimension(s)"),
    (lambda m: m.fit([[1.0, 2.0]], exposure=[1.0, 2.0]), ValueError,
     "exposure must be two-dimensional; got 1 dimension(s)"),
    # The schedule is converted before y.
    (lambda m: m.fit("not a panel", chains=-1), OverflowError, None),
    (lambda m: m.fit([[1.0, 2.0]], thin=0), vornak.InferenceError,
     "invalid configuration: finite initial means and positive chains/draws/thin required"),
    (lambda m: m.fit([[1.0, 2.5]], chains=1, draws=5, warmup=5), vornak.InferenceError,
     "invalid configuration: observations must be supported finite values or NaN; counts must be exact nonnegative "
     "integers below 2^53"),
    (lambda m: vornak.BayesianHierarchicalDynamicRegression().fit([[1.0, 2.0]], exposure=[[1.0, 1.0]]),
     vornak.InferenceError, "invalid configuration: exposure is supported only for count families"),
    (lambda m: m.prior_predictive(0), vornak.InferenceError, "invalid configuration: groups and steps must be positive"),
    (lambda m: m.prior_predictive(2, groups=-1), OverflowError, None),
]


@pytest.mark.parametrize("call, raised, message", FIT_ERRORS)
def test_fit_and_prior_predictive_refusals(call, raised, message):
    with pytest.raises(raised) as info:
        call(vornak.BayesianDynamicGLM())
    if raised is not OverflowError:  # the interpreter's own wording
        assert str(info.value) == message


def test_prior_predictive_shapes_and_seed():
    model = vornak.BayesianDynamicGLM("gaussian")
    first = model.prior_predictive(4, groups=3, chains=2, draws=7, seed=9)
    assert (first.chains, first.draws, first.groups, first.steps) == (2, 7, 3, 4)
    assert first.observation_samples.shape == (2, 7, 3, 4)
    np.testing.assert_array_equal(first.mean_samples, model.prior_predictive(4, groups=3, chains=2, draws=7,
                                                                             seed=9).mean_samples)


def test_other_python_threads_run_while_the_panel_fits(longest_stall):
    y, exog, exposure = panel()
    model = vornak.BayesianDynamicGLM()
    _, stall, took = longest_stall(lambda: model.fit(y, exog=exog, exposure=exposure, chains=2, draws=1500,
                                                     warmup=500))
    assert stall < took / 2, (stall, took)


# ------------------------------------------------------------------ the fit


def test_fit_sizes_and_draws(fitted):
    y, fit, _ = fitted
    assert (fit.chains, fit.draws, fit.groups, fit.observed_count) == (2, 60, G, G * T - 1)
    names = fit.param_names
    # Per component: the population coefficients, then each group's coefficients and terminal state.
    assert names[:5] == ["population_beta[0,0]", "population_beta[0,1]", "beta[0,0,0]", "beta[0,0,1]",
                         "terminal_state[0,0]"]
    assert len(names) == 2 + G * 3
    by_chain, joined = fit.get_samples_2d(), fit.get_samples()
    assert list(by_chain) == names and list(joined) == names
    for name in names:
        assert by_chain[name].shape == (2, 60) and by_chain[name].dtype == np.float64
        np.testing.assert_array_equal(joined[name], by_chain[name].reshape(-1))
    states = fit.state_samples()
    assert states.shape == (2, 60, G, T)
    np.testing.assert_array_equal(states[:, :, 1, -1], by_chain["terminal_state[0,1]"])
    np.testing.assert_array_equal(fit.state_samples(component=0), states)
    assert not np.shares_memory(fit.state_samples(), states)


@pytest.mark.parametrize("component, raised, message", [
    (1, vornak.InferenceError, "invalid component index 1; this model has 1 state component(s)"),
    (2**64 - 1, vornak.InferenceError,
     "invalid component index 18446744073709551615; this model has 1 state component(s)"),
    (2**64, OverflowError, None),
    (-1, OverflowError, None),
])
def test_state_component_is_checked_first(fitted, component, raised, message):
    _, fit, _ = fitted
    with pytest.raises(raised) as info:
        fit.state_samples(component)
    if raised is vornak.InferenceError:
        assert str(info.value) == message


def test_summary_diagnostics_and_sampler_stats(fitted):
    _, fit, _ = fitted
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        table = fit.summary()
    assert out.getvalue() == ""
    assert table.startswith("2 chains × 60 draws per chain")
    assert "Sampler: block elliptical slice (latent Gaussian prior); scales and dispersion fixed" in table
    rows = fit.diagnostics()
    assert [r["name"] for r in rows] == fit.param_names
    assert list(rows[0]) == ["name", "mean", "std", "hdi_3%", "hdi_97%", "ess_bulk", "ess_tail", "r_hat", "mcse_mean"]
    stats = fit.sampler_stats
    assert list(stats) == ["sampler", "chains", "draws", "divergences", "acceptance_rate", "numerical_failures",
                           "diagnostic_coverage", "r_hat_method", "independent_chain_comparison",
                           "diagnostics_available", "likelihood_evaluations", "likelihood_evaluations_include_warmup",
                           "fixed_parameters", "joint_group_draws"]
    assert stats["sampler"] == "block_elliptical_slice"
    assert (stats["chains"], stats["draws"]) == (2, 60)
    assert stats["diagnostic_coverage"] == (
        "population and group coefficients and terminal states; not every historical state")
    assert len(stats["likelihood_evaluations"]) == 2 and all(n > 120 for n in stats["likelihood_evaluations"])
    assert stats["likelihood_evaluations_include_warmup"] is True and stats["joint_group_draws"] is True
    assert stats["fixed_parameters"] == {"coefficient_sd": 1.0, "group_sd": 0.5, "process_sd": 0.1,
                                         "shared_process_sd": 0.0, "observation_sd": 1.0, "dispersion": 5.0}


def test_json_round_trip_keeps_the_fit(fitted):
    _, fit, _ = fitted
    text = fit.to_json()
    back = vornak.DynamicGLMFit.from_json(text)
    assert type(back) is vornak.DynamicGLMFit
    assert back.param_names == fit.param_names
    assert (back.chains, back.draws, back.groups, back.observed_count) == (fit.chains, fit.draws, fit.groups,
                                                                           fit.observed_count)
    assert back.diagnostics() == fit.diagnostics()
    # The observations (NaN kept) and every draw are written again unchanged.
    assert back.to_json() == text
    np.testing.assert_array_equal(back.state_samples(), fit.state_samples())
    np.testing.assert_array_equal(back.forecast(2, exog=np.zeros((G, 2, 1)), exposure=np.ones((G, 2))).mean_samples,
                                  fit.forecast(2, exog=np.zeros((G, 2, 1)), exposure=np.ones((G, 2))).mean_samples)


@pytest.mark.parametrize("text, raised, message", [
    ("{}", vornak.InferenceError, "invalid configuration: missing field `version` at line 1 column 2"),
    ("not json", vornak.InferenceError, "invalid configuration: invalid literal at line 1 column 2"),
    (b"{}", TypeError, "argument 'json'"),
])
def test_from_json_refusals(text, raised, message):
    with pytest.raises(raised) as info:
        vornak.DynamicGLMFit.from_json(text)
    assert str(info.value).startswith(message)


def test_to_arviz(fitted, az):
    y, fit, _ = fitted
    data = fit.to_arviz()
    posterior, observed = data["posterior"], data["observed_data"]
    for name in fit.param_names:
        np.testing.assert_array_equal(np.asarray(posterior[name]), fit.get_samples_2d()[name])
    np.testing.assert_array_equal(np.asarray(observed["y"]), y)  # NaN kept


# ------------------------------------------------------------------ the forecast


def test_forecast_sizes_and_arrays(fitted):
    _, _, future = fitted
    assert (future.chains, future.draws, future.groups, future.steps) == (2, 60, G, STEPS)
    for name in ("mean_samples", "observation_samples"):
        array = getattr(future, name)
        assert array.shape == (2, 60, G, STEPS) and array.dtype == np.float64 and array.flags.c_contiguous
        assert not np.shares_memory(array, getattr(future, name))
    assert future.occurrence_samples is None and future.positive_mean_samples is None
    assert future.interval_kind == "pointwise_equal_tailed"
    assert future.uncertainty_kind == "parameter_integrated_posterior_predictive_conditional_on_fixed_scales"
    observations = future.observation_samples
    assert np.all(observations == np.round(observations)) and np.all(observations >= 0)


@pytest.mark.parametrize("samples, mean, interval", [("observation_samples", "observation_mean", "interval"),
                                                      ("mean_samples", "mean", "mean_interval")])
def test_group_summaries_are_numpys(fitted, samples, mean, interval):
    _, _, future = fitted
    pooled = getattr(future, samples).transpose(2, 0, 1, 3).reshape(G, -1, STEPS)
    np.testing.assert_allclose(getattr(future, mean), pooled.mean(axis=1), rtol=1e-13)
    for call, level in ((lambda: getattr(future, interval)(), 0.95),
                        (lambda: getattr(future, interval)(level=0.5), 0.5),
                        (lambda: getattr(future, interval)(0.999), 0.999)):
        lower, upper = call()
        assert lower.shape == upper.shape == (G, STEPS)
        for g in range(G):
            expected = np.quantile(pooled[g], [(1 - level) / 2, (1 + level) / 2], axis=0, method="linear")
            np.testing.assert_allclose(lower[g], expected[0], rtol=1e-15)
            np.testing.assert_allclose(upper[g], expected[1], rtol=1e-15)


@pytest.mark.parametrize("level", [0.0, 1.0, -0.5, 2.0, float("nan")])
def test_interval_levels_outside_zero_one_are_refused(fitted, level):
    _, _, future = fitted
    for method in (future.interval, future.mean_interval):
        with pytest.raises(ValueError, match="^level must be finite and strictly between 0 and 1$"):
            method(level)


def test_aggregate_sums_the_groups_of_each_draw(fitted):
    _, _, future = fitted
    aggregate = future.aggregate_observation_samples
    assert aggregate.shape == (2, 60, STEPS)
    np.testing.assert_array_equal(aggregate, future.observation_samples.sum(axis=2))
    assert type(future).aggregate_observation_samples.__doc__ == (
        "Sum groups within each aligned posterior draw, preserving dependence.")


FORECAST_ERRORS = [
    (lambda f: f.forecast(0, exog=np.zeros((G, 1, 1)), exposure=np.ones((G, 1))), vornak.InferenceError,
     "invalid configuration: steps must be positive"),
    (lambda f: f.forecast(0, seed=-1), OverflowError, None),
    (lambda f: f.forecast(2, exog=np.zeros((G, 2))), ValueError, "exog must be three-dimensional; got 2 dimension(s)"),
    (lambda f: f.forecast(2), vornak.InferenceError, "invalid configuration: future exog required for every fitted feature"),
]


@pytest.mark.parametrize("call, raised, message", FORECAST_ERRORS)
def test_forecast_refusals(fitted, call, raised, message):
    _, fit, _ = fitted
    with pytest.raises(raised) as info:
        call(fit)
    if raised is not OverflowError:
        assert str(info.value) == message


def test_forecast_is_reproducible_from_its_seed(fitted):
    _, fit, future = fitted
    rng = np.random.default_rng(2)
    again = fit.forecast(STEPS, exog=rng.standard_normal((G, STEPS, 1)), exposure=np.ones((G, STEPS)), seed=3)
    np.testing.assert_array_equal(again.observation_samples, future.observation_samples)


# ------------------------------------------------------------------ the hurdle family


def test_hurdle_has_two_components_and_occurrence_panels(hurdle):
    fit, future = hurdle
    assert fit.state_samples(1).shape == (2, 30, 2, 16)
    with pytest.raises(vornak.InferenceError, match=r"^invalid component index 2; this model has 2 state component"):
        fit.state_samples(2)
    assert fit.param_names[-1] == "terminal_state[1,1]"
    occurrence, positive = future.occurrence_samples, future.positive_mean_samples
    assert occurrence.shape == positive.shape == (2, 30, 2, 3)
    assert np.all((occurrence >= 0) & (occurrence <= 1)) and np.all(positive > 0)
    np.testing.assert_allclose(future.mean_samples, occurrence * positive, rtol=1e-12)
