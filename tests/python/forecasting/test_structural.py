"""Structural time-series models from Python: variance parameters, components and
models (StateSpaceError where they are built, written or read), the Gibbs fit, prior
prediction and forecasts, and the fit and forecast classes (InferenceError)."""

import inspect
import json
from pathlib import Path

import numpy as np
import pytest

import vornak

VP = vornak.VarianceParameter
SC = vornak.StructuralComponent
SM = vornak.StructuralModel
StateSpaceError, InferenceError = vornak.StateSpaceError, vornak.InferenceError

VARIANCE_MESSAGE = ("invalid parameter: variance requires a finite nonnegative fixed value or positive inverse-gamma "
                    "shape and scale")
NAMES_MESSAGE = ("invalid parameter: components require unique nonempty names, positive dimensions and one variance "
                 "per coordinate")
DESIGN_MESSAGE = "invalid parameter: design must have one finite row per time and match total regression features"


def level(name="level", innovation=None, mean=0.0, variance=10.0):
    return SC.level(name, innovation or VP.inverse_gamma(2.0, 0.1), mean, variance)


def seasonal(name="seasonal", period=4.0, harmonics=1):
    return SC.seasonal(name, period, harmonics, VP.inverse_gamma(2.0, 0.05), 4.0)


def components_of(model):
    return json.loads(model.to_json())["model"]["components"]


def simulated(n=40, seed=1):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    return 5.0 + np.cumsum(rng.normal(0.0, 0.2, n)) + 1.5 * np.cos(2 * np.pi * t / 4) + rng.normal(0.0, 0.5, n)


# ------------------------------------------------------------------ variance parameters and components


def test_variance_parameters():
    assert components_of(SM([level(innovation=VP.fixed(0.0))], VP.fixed(1.0)))[0]["innovations"] == [{"Fixed": 0.0}]
    ig = components_of(SM([level(innovation=VP.inverse_gamma(shape=3.0, scale=0.5))], VP.fixed(1.0)))[0]
    assert ig["innovations"] == [{"InverseGamma": {"shape": 3.0, "scale": 0.5}}]
    for call in [lambda: VP.fixed(-1.0), lambda: VP.inverse_gamma(0.0, 1.0), lambda: VP.fixed(float("nan")),
                 lambda: VP.inverse_gamma(1.0, float("inf"))]:
        with pytest.raises(StateSpaceError) as info:
            call()
        assert info.value.args == (VARIANCE_MESSAGE,)
    with pytest.raises(TypeError, match="^argument 'value': "):
        VP.fixed("1.0")
    with pytest.raises(TypeError, match="^No constructor defined for VarianceParameter$"):
        VP()
    assert VP.__doc__ == "An explicit fixed variance or independent inverse-gamma prior (shape, scale)."


def test_component_builders():
    # Without innovations every regression coefficient is static (Fixed 0.0).
    regression = SC.regression("x", [0.0, 0.0], np.eye(2))
    assert regression.name == "x"
    doc = components_of(SM([level(), regression], VP.fixed(1.0)))
    assert doc[1]["innovations"] == [{"Fixed": 0.0}, {"Fixed": 0.0}] and doc[1]["regression"] is True
    dynamic = SC.regression("x", [0.0], [[1.0]], innovations=[VP.inverse_gamma(2.0, 0.1)])
    assert components_of(SM([dynamic], VP.fixed(1.0)))[0]["innovations"] == [{"InverseGamma": {"shape": 2.0,
                                                                                               "scale": 0.1}}]
    # The damping defaults to 1: the level moves by the whole slope.
    trend = SC.trend("trend", VP.fixed(0.1), VP.fixed(0.01), [0.0, 0.0], np.eye(2))
    assert components_of(SM([trend], VP.fixed(1.0)))[0]["transition"] == [1.0, 1.0, 0.0, 1.0]
    damped = SC.trend("trend", VP.fixed(0.1), VP.fixed(0.01), [0.0, 0.0], np.eye(2), damping=0.5)
    assert components_of(SM([damped], VP.fixed(1.0)))[0]["transition"] == [1.0, 0.5, 0.0, 0.5]
    ar = SC.ar("ar", [0.5, 0.2], VP.fixed(1.0), [0.0, 0.0], np.eye(2))
    assert components_of(SM([ar], VP.fixed(1.0)))[0]["transition"] == [0.5, 0.2, 1.0, 0.0]
    model = SM([level(), trend, seasonal(period=12.0, harmonics=2), ar, regression], VP.fixed(1.0))
    assert model.dimension == 1 + 2 + 4 + 2 + 2
    assert model.component_names == ["level", "trend", "seasonal", "ar", "x"]


level_ig = VP.inverse_gamma(2.0, 0.1)
COMPONENT_ERRORS = {
    "regression with one innovation for two coefficients": (
        lambda: SC.regression("x", [0.0, 0.0], np.eye(2), innovations=[level_ig]), StateSpaceError, NAMES_MESSAGE),
    "trend covariance of another size": (
        lambda: SC.trend("t", level_ig, level_ig, [0.0, 0.0], np.eye(3)), StateSpaceError,
        "initial covariance must be square and match initial mean"),
    "trend covariance not square": (
        lambda: SC.trend("t", level_ig, level_ig, [0.0, 0.0], np.ones((2, 1))), StateSpaceError,
        "initial covariance must be square and match initial mean"),
    "trend damping zero": (
        lambda: SC.trend("t", level_ig, level_ig, [0.0, 0.0], np.eye(2), damping=0.0), StateSpaceError,
        "invalid parameter: trend damping must lie in (0,1]"),
    "level without a name": (lambda: SC.level("", level_ig, 0.0, 1.0), StateSpaceError, NAMES_MESSAGE),
    "seasonal of 6 harmonics in 12": (
        lambda: SC.seasonal("s", 12.0, 6, level_ig, 1.0), StateSpaceError,
        "invalid parameter: seasonality requires finite period > 2*harmonics > 0"),
    "seasonal with negative harmonics": (lambda: SC.seasonal("s", 12.0, -1, level_ig, 1.0), OverflowError, None),
    "seasonal with float harmonics": (lambda: SC.seasonal("s", 12.0, 1.0, level_ig, 1.0), TypeError, None),
    "level variance zero": (lambda: SC.level("l", level_ig, 0.0, 0.0), StateSpaceError,
                            "matrix is not positive definite: initial covariance must be strictly positive definite"),
    "asymmetric covariance": (
        lambda: SC.ar("a", [0.5, 0.1], level_ig, [0.0, 0.0], [[1.0, 0.5], [0.0, 1.0]]), StateSpaceError, None),
    "nonstationary AR": (lambda: SC.ar("a", [1.5], level_ig, [0.0], [[1.0]]), StateSpaceError,
                         "invalid parameter: AR coefficients must define a stable process"),
    "AR mean of another order": (lambda: SC.ar("a", [0.5, 0.1], level_ig, [0.0], [[1.0]]), StateSpaceError,
                                 NAMES_MESSAGE),
    # ar converts initial_mean, initial_covariance, then coefficients, then checks the matrix.
    "AR covariance converted before coefficients": (
        lambda: SC.ar("a", [[0.5]], level_ig, [0.0], [1.0]), ValueError,
        "initial_covariance must be two-dimensional; got 1 dimension(s)"),
    "AR coefficients converted before the matrix check": (
        lambda: SC.ar("a", [[0.5]], level_ig, [0.0], np.eye(2)), ValueError,
        "coefficients must be one-dimensional; got 2 dimension(s)"),
    "name not a str": (lambda: SC.level(1, level_ig, 0.0, 1.0), TypeError, None),
    "innovation of another type": (
        lambda: SC.level("l", 1.0, 0.0, 1.0), TypeError,
        "argument 'innovation': 'float' object cannot be converted to 'VarianceParameter'"),
    "innovations a str": (lambda: SC.regression("x", [0.0], [[1.0]], innovations="ab"), TypeError, None),
    "innovations holding a float": (
        lambda: SC.regression("x", [0.0], [[1.0]], innovations=[0.1]), TypeError,
        "argument 'innovations': 'float' object cannot be converted to 'VarianceParameter'"),
}


@pytest.mark.parametrize("call, error, message", COMPONENT_ERRORS.values(), ids=COMPONENT_ERRORS.keys())
def test_component_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    if message is not None:
        assert info.value.args == (message,)


MODEL_ERRORS = {
    "the same component twice": (lambda c: SM([c, c], VP.fixed(1.0)), StateSpaceError, NAMES_MESSAGE),
    "no component": (lambda c: SM([], VP.fixed(1.0)), StateSpaceError,
                     "invalid parameter: at least one component is required"),
    "observation variance zero": (lambda c: SM([c], VP.fixed(0.0)), StateSpaceError,
                                  "invalid parameter: observation variance must be positive"),
    "student_df 1": (lambda c: SM([c], VP.fixed(1.0), student_df=1.0), StateSpaceError,
                     "invalid parameter: Student-t degrees of freedom must be finite and greater than one for "
                     "conditional mean forecasts"),
    "components a str": (lambda c: SM("level", VP.fixed(1.0)), TypeError, None),
    "a component of another type": (
        lambda c: SM([c, VP.fixed(1.0)], VP.fixed(1.0)), TypeError,
        "argument 'components': 'VarianceParameter' object cannot be converted to 'StructuralComponent'"),
    "observation variance a float": (lambda c: SM([c], 1.0), TypeError, None),
    "student_df a str": (lambda c: SM([c], VP.fixed(1.0), student_df="5"), TypeError, None),
}


@pytest.mark.parametrize("call, error, message", MODEL_ERRORS.values(), ids=MODEL_ERRORS.keys())
def test_model_errors(call, error, message):
    with pytest.raises(error) as info:
        call(level())
    if message is not None:
        assert info.value.args == (message,)


def test_model_json_round_trip_and_refusals():
    model = SM((level(), seasonal(period=7.0, harmonics=2)), VP.inverse_gamma(2.0, 0.5), student_df=5.0)
    again = SM.from_json(model.to_json())
    assert again.component_names == ["level", "seasonal"] and again.dimension == 5
    assert again.to_json() == model.to_json()
    assert json.loads(model.to_json())["format"] == "vornak.structural.model"
    fit = SM([level()], VP.fixed(1.0)).fit(simulated(10), chains=1, draws=5, warmup=2)
    with pytest.raises(StateSpaceError):
        SM.from_json(fit.to_json())
    with pytest.raises(StateSpaceError, match="^invalid parameter: "):
        SM.from_json("{}")
    with pytest.raises(TypeError):
        SM.from_json(b"{}")


# ------------------------------------------------------------------ fits


@pytest.fixture(scope="module")
def default_fit():
    y = simulated()
    y[[5, 17]] = np.nan
    model = SM([level(mean=5.0), seasonal()], VP.inverse_gamma(2.0, 0.5))
    return model, y, model.fit(y)


@pytest.fixture(scope="module")
def stored_fit():
    y = simulated(30, seed=2)
    model = SM([level(mean=5.0), seasonal()], VP.inverse_gamma(2.0, 0.5), student_df=6.0)
    return model, y, model.fit(y, chains=2, draws=50, warmup=20, seed=7, store_states=True)


def test_default_fit_shapes_and_draws(default_fit):
    model, y, fit = default_fit
    d = model.dimension
    assert (fit.chains, fit.draws) == (4, 1000)
    names = ["level.innovation[0]", "seasonal.innovation[0]", "seasonal.innovation[1]", "observation_variance",
             "terminal_state[0]", "terminal_state[1]", "terminal_state[2]"]
    assert fit.param_names == names
    joined, by_chain = fit.get_samples(), fit.get_samples_2d()
    assert list(joined) == names and list(by_chain) == names
    for name in names:
        assert joined[name].shape == (4000,) and by_chain[name].shape == (4, 1000)
        np.testing.assert_array_equal(joined[name], by_chain[name].reshape(-1))
    variances = fit.variance_draws
    assert variances.shape == (4, 1000, d + 1)
    assert fit.variance_names == names[:d + 1]
    for j, name in enumerate(names[:d + 1]):
        np.testing.assert_array_equal(variances[..., j], by_chain[name])
    terminal = fit.terminal_states
    assert terminal.shape == (4, 1000, d)
    for j in range(d):
        np.testing.assert_array_equal(terminal[..., j], by_chain[f"terminal_state[{j}]"])
    assert fit.component_names == ["level", "seasonal"]
    assert fit.model.to_json() == model.to_json() and fit.model is not fit.model
    # Without stored states the history is refused, the rest still works.
    with pytest.raises(InferenceError) as info:
        fit.states
    assert info.value.args == ("fit with store_states=True",)
    with pytest.raises(InferenceError, match="fit with store_states=true to obtain historical components$"):
        fit.historical_components
    assert [row["name"] for row in fit.diagnostics()] == names


def test_summary_and_sampler_stats(default_fit, stored_fit):
    _, _, gaussian = default_fit
    _, _, student = stored_fit
    lines = gaussian.summary().split("\n")
    assert lines[0] == "4 chains × 1000 draws per chain"
    assert "Sampler: conjugate Gibbs/FFBS" in lines
    assert "Sampler: Gibbs/FFBS with Student-t Gamma precision updates" in student.summary().split("\n")
    stats = gaussian.sampler_stats
    assert stats == {
        "sampler": "gibbs_ffbs_structural", "chains": 4, "draws": 1000, "divergences": None,
        "acceptance_rate": None, "numerical_failures": 0,
        "diagnostic_coverage": "innovation/noise variances and terminal states; not every historical state or "
                               "Student-t precision",
        "r_hat_method": "rank-normalized folded split", "independent_chain_comparison": True,
        "diagnostics_available": True, "student_df": None,
    }
    assert list(stats)[-1] == "student_df"
    stats = student.sampler_stats
    assert stats["sampler"] == "gibbs_ffbs_student_t" and stats["student_df"] == 6.0
    assert type(stats["student_df"]) is float


def test_stored_states_and_historical_components(stored_fit):
    model, y, fit = stored_fit
    n, d = len(y), model.dimension
    states = fit.states
    assert states.shape == (2, 50, n + 1, d)
    np.testing.assert_array_equal(states[:, :, n], fit.terminal_states)
    history = fit.historical_components
    assert history.shape == (2, 50, n, 2)
    # Each component's share is its observation row times its states: the level, and
    # the first coordinate of the seasonal pair.
    np.testing.assert_allclose(history[..., 0], states[:, :, 1:, 0], rtol=0, atol=0)
    np.testing.assert_allclose(history[..., 1], states[:, :, 1:, 1], rtol=0, atol=0)
    assert states is not fit.states and not np.shares_memory(fit.states, fit.states)


def test_forecasts(default_fit):
    _, _, fit = default_fit
    forecast = fit.forecast(6)
    assert (forecast.chains, forecast.draws, forecast.steps) == (4, 1000, 6)
    assert forecast.component_names == ["level", "seasonal"]
    assert forecast.uncertainty_kind == "parameter_integrated_posterior_predictive"
    means, observations = forecast.mean_paths, forecast.observation_paths
    assert means.shape == (4, 1000, 6)
    np.testing.assert_array_equal(means, forecast.mean_samples)
    np.testing.assert_array_equal(observations, forecast.observation_samples)
    np.testing.assert_allclose(forecast.cumulative_observation_paths, np.cumsum(observations, axis=2), rtol=1e-12)
    components = forecast.component_paths
    assert components.shape == (4, 1000, 6, 2) and forecast.state_paths.shape == (4, 1000, 6, 3)
    np.testing.assert_allclose(components.sum(axis=-1), means, rtol=1e-12, atol=1e-12)
    np.testing.assert_array_equal(components[..., 0], forecast.state_paths[..., 0])
    # The seed fixes the paths; another seed gives others.
    np.testing.assert_array_equal(fit.forecast(6, seed=43).observation_paths, observations)
    assert not np.array_equal(fit.forecast(6, seed=44).observation_paths, observations)
    assert not np.shares_memory(forecast.mean_paths, forecast.mean_paths)


def test_prior_predict():
    model = SM([level(mean=1.0), seasonal()], VP.inverse_gamma(2.0, 0.5))
    first = model.prior_predict(5, draws=10)
    assert (first.chains, first.draws, first.steps) == (1, 10, 5)
    assert first.state_paths.shape == (1, 10, 5, 3) and first.component_names == ["level", "seasonal"]
    again = model.prior_predict(5, draws=10)
    for key in ("mean_paths", "observation_paths", "cumulative_observation_paths", "state_paths", "component_paths"):
        np.testing.assert_array_equal(getattr(first, key), getattr(again, key))
    assert not np.array_equal(model.prior_predict(5, draws=10, seed=1).observation_paths, first.observation_paths)
    assert model.prior_predict(2).draws == 1000


def test_regression_components_need_their_design():
    rng = np.random.default_rng(4)
    exog = rng.standard_normal((30, 2))
    y = 1.0 + exog @ [2.0, -1.0] + rng.normal(0.0, 0.3, 30)
    model = SM([level(mean=1.0), SC.regression("x", [0.0, 0.0], np.eye(2) * 10.0)], VP.inverse_gamma(2.0, 0.1))
    fit = model.fit(y, exog=exog, chains=2, draws=200, warmup=100)
    coefficients = fit.terminal_states[..., 1:].reshape(-1, 2)
    assert np.all(np.abs(coefficients.mean(axis=0) - [2.0, -1.0]) < 0.3)
    forecast = fit.forecast(3, exog=rng.standard_normal((3, 2)))
    assert forecast.component_paths.shape == (2, 200, 3, 2)
    for call in [lambda: fit.forecast(3), lambda: model.fit(y, chains=1, draws=5, warmup=0),
                 lambda: fit.forecast(3, exog=np.ones((2, 2))), lambda: model.prior_predict(3)]:
        with pytest.raises(InferenceError) as info:
            call()
        assert info.value.args == (DESIGN_MESSAGE,)
    assert model.prior_predict(3, exog=np.ones((3, 2)), draws=4).mean_paths.shape == (1, 4, 3)


FIT_ERRORS = {
    "zero chains": (lambda m, y: m.fit(y, chains=0), InferenceError, None),
    "infinite observation": (lambda m, y: m.fit([1.0, float("inf")], chains=1, draws=5), InferenceError, None),
    "negative draws": (lambda m, y: m.fit(y, draws=-1), OverflowError, None),
    "store_states an int": (lambda m, y: m.fit(y, store_states=1), TypeError, None),
    "chains positional": (lambda m, y: m.fit(y, 4), TypeError, None),
    "two-dimensional observations": (lambda m, y: m.fit([[1.0]]), ValueError,
                                     "observations must be one-dimensional; got 2 dimension(s)"),
    "one-dimensional exog": (lambda m, y: m.fit(y, exog=[1.0]), ValueError,
                             "exog must be two-dimensional; got 1 dimension(s)"),
    "settings read before observations": (lambda m, y: m.fit([[1.0]], chains=-1), OverflowError, None),
    "zero forecast steps": (lambda m, y: m.prior_predict(0), InferenceError, None),
    "prior of zero draws": (lambda m, y: m.prior_predict(3, draws=0), InferenceError, None),
}


@pytest.mark.parametrize("call, error, message", FIT_ERRORS.values(), ids=FIT_ERRORS.keys())
def test_fit_errors(call, error, message):
    with pytest.raises(error) as info:
        call(SM([level()], VP.fixed(1.0)), simulated(10))
    if message is not None:
        assert info.value.args == (message,)


def test_forecast_of_zero_steps_is_refused(default_fit):
    with pytest.raises(InferenceError):
        default_fit[2].forecast(0)


def test_fit_json_round_trip(stored_fit):
    _, _, fit = stored_fit
    text = fit.to_json()
    assert json.loads(text)["format"] == "vornak.structural"
    again = vornak.StructuralFit.from_json(text)
    assert (again.param_names, again.chains, again.draws) == (fit.param_names, fit.chains, fit.draws)
    np.testing.assert_array_equal(again.states, fit.states)
    a, b = fit.forecast(4, seed=9), again.forecast(4, seed=9)
    for key in ("observation_paths", "state_paths", "component_paths"):
        assert getattr(a, key).tobytes() == getattr(b, key).tobytes()
    assert again.to_json() == text
    with pytest.raises(InferenceError):
        vornak.StructuralFit.from_json(fit.model.to_json())
    with pytest.raises(InferenceError):
        vornak.StructuralFit.from_json("[1, 2]")


# ------------------------------------------------------------------ against statsmodels


def test_posterior_variances_agree_with_statsmodels_mle():
    doc = json.loads((Path(__file__).resolve().parent / "data" / "structural_mle.json").read_text())
    y = np.array(doc["y"])
    model = SM([SC.level("level", VP.inverse_gamma(1.0, 0.01), y[0], 100.0),
                SC.seasonal("seasonal", doc["period"], 1, VP.inverse_gamma(1.0, 0.01), 10.0)],
               VP.inverse_gamma(1.0, 1.0))
    fit = model.fit(y, chains=2, draws=300, warmup=150, seed=11)
    draws = fit.variance_draws.reshape(-1, 4)
    # statsmodels gives the seasonal pair one variance; each of ours has its own, and
    # the data pin down their sum far better than the split, so their mean is compared.
    quantities = {
        "level": draws[:, 0],
        "seasonal": draws[:, 1:3].mean(axis=1),
        "noise": draws[:, 3],
    }
    for name, values in quantities.items():
        mean, sd = values.mean(), values.std()
        assert abs(mean - doc["mle"][name]) < 4 * sd, (name, mean, sd, doc["mle"][name])


def test_zero_innovation_ar_block_beside_a_trend_gives_the_exact_posterior():
    # Without innovations the states are fixed by x[-1] ~ N(0, P0), so given σ² the series
    # is N(0, X P0 Xᵀ + σ² I) with row t of X the observation row times T^(t+1), and the
    # posterior of σ² is one-dimensional: its mean is a quadrature.
    f0 = VP.fixed(0.0)
    p0 = np.diag([10.0, 10.0, 1.0, 1.0])
    model = SM([SC.trend("t", f0, f0, [0, 0], p0[:2, :2]), SC.ar("ar", [0.5, 0.3], f0, [0, 0], p0[2:, 2:])],
               VP.inverse_gamma(2.0, 0.5))
    n = 80
    y = 1 + 0.05 * np.arange(n) + 2 * 0.85 ** np.arange(n) + np.random.default_rng(11).normal(0, 0.5, n)
    transition = np.zeros((4, 4))
    transition[:2, :2] = [[1.0, 1.0], [0.0, 1.0]]
    transition[2:, 2:] = [[0.5, 0.3], [1.0, 0.0]]
    rows, power = [], np.eye(4)
    for _ in range(n):
        power = transition @ power
        rows.append(np.array([1.0, 0.0, 1.0, 0.0]) @ power)
    x = np.array(rows)
    values, vectors = np.linalg.eigh(x @ p0 @ x.T)
    projected = vectors.T @ y
    sigma2 = np.exp(np.linspace(np.log(0.02), np.log(2.0), 4001))
    log_post = np.array([-0.5 * np.sum(np.log(values + s) + projected ** 2 / (values + s)) for s in sigma2])
    log_post += -3.0 * np.log(sigma2) - 0.5 / sigma2 + np.log(sigma2)  # IG(2, 0.5) prior, on a log grid
    weights = np.exp(log_post - log_post.max())
    exact = np.sum(weights * sigma2) / np.sum(weights)
    assert abs(exact - 0.1947) < 5e-4

    fit = model.fit(y, chains=2, draws=1000, warmup=200, store_states=True, seed=1)
    row = next(r for r in fit.diagnostics() if r["name"] == "observation_variance")
    draws = fit.get_samples()["observation_variance"]
    assert abs(draws.mean() - exact) < 4 * row["mcse_mean"] + 1e-3, (draws.mean(), row["mcse_mean"], exact)
    # The AR coordinates of the first state are constrained by the prior N(0, I) at least.
    assert np.all(fit.states[:, :, 0, 2:].reshape(-1, 2).std(axis=0) < 1.0)


def test_a_diffuse_initial_covariance_gives_the_posterior_of_a_moderate_one():
    # An initial covariance of 1e16 dwarfs the noise; the exact posteriors under it and
    # under 1e6 differ by about 1e-7, far below the Monte Carlo error.
    t = np.arange(1, 31)
    rng = np.random.default_rng(8)
    y = 3 + 0.2 * t + np.cumsum(np.sqrt(0.05) * rng.normal(size=30)) + np.sqrt(0.5) * rng.normal(size=30)
    fits = {}
    for p0 in (1e6, 1e16):
        model = SM([SC.trend("trend", VP.inverse_gamma(2.0, 0.1), VP.fixed(0.0), [0.0, 0.0], [[p0, 0.0], [0.0, p0]])],
                   VP.inverse_gamma(2.0, 0.5))
        fits[p0] = model.fit(y, seed=21, store_states=True)
    rows = {p0: {r["name"]: r for r in fit.diagnostics()} for p0, fit in fits.items()}
    for name in ("trend.innovation[0]", "observation_variance", "terminal_state[0]", "terminal_state[1]"):
        a, b = rows[1e6][name], rows[1e16][name]
        assert abs(a["mean"] - b["mean"]) < 4 * np.hypot(a["mcse_mean"], b["mcse_mean"]), (name, a, b)
    # The slope has no innovation: every sampled path keeps it constant.
    for p0, fit in fits.items():
        slope = fit.states[..., 1]
        moved = np.abs(slope - slope[..., :1]).max(axis=2)
        assert np.all(moved <= 1e-9 * np.abs(slope).max(axis=2)), (p0, moved.max())


def test_a_zero_innovation_ar_lag_is_copied_exactly_after_the_last_value():
    # The transition copies the AR coordinate into its lag without noise, so along every
    # draw the lag equals the coordinate one step before, at a level of 1e6 too, and after
    # the last value, where the path runs forward from its state there.
    s = 1e6
    ql = (1e-2 * s) ** 2
    rng = np.random.default_rng(0)
    y = s + np.cumsum(1e-2 * s * rng.normal(size=80)) + 1e-2 * s * rng.normal(size=80)
    y = np.r_[y, np.full(10, np.nan)]
    f = VP.fixed
    model = SM([SC.trend("t", f(ql), f(0.0), [s, 0.0], [[(10 * s) ** 2, 0.0], [0.0, (0.1 * s) ** 2]]),
                SC.ar("a", [1.2, -0.35], f(0.0), [0.0, 0.0], [[(0.1 * s) ** 2, 0.0], [0.0, (0.1 * s) ** 2]])], f(ql))
    states = model.fit(y, chains=1, draws=500, warmup=10, seed=7, store_states=True).states[0]
    np.testing.assert_array_equal(states[:, 81:, 3], states[:, 80:-1, 2])
    np.testing.assert_array_equal(states[:, 81:, 1], states[:, 80:-1, 1])


# ------------------------------------------------------------------ the lock and the classes


def test_the_lock_is_released_while_fitting_and_forecasting(longest_stall):
    y = simulated(2000, seed=5)
    model = SM([level(mean=5.0), seasonal()], VP.inverse_gamma(2.0, 0.5))
    # Had a call held the lock, the ticker would have stalled for all of it.
    fit, stall, duration = longest_stall(lambda: model.fit(y, chains=2, draws=100, warmup=50))
    assert stall < duration / 2, (stall, duration)
    forecast, stall, duration = longest_stall(lambda: fit.forecast(3000))
    assert stall < duration / 2, (stall, duration)


def test_classes_and_signatures():
    names = vornak.__all__
    first = names.index("VarianceParameter")
    assert names[first:first + 5] == ["VarianceParameter", "StructuralComponent", "StructuralModel", "StructuralFit",
                                      "StructuralForecast"]
    assert SC.__doc__ == "A named additive component with a proper initial Gaussian state prior."
    assert SM.__doc__ == "" and str(inspect.signature(SM)) == "(components, observation_variance, student_df=None)"
    expected = {
        (SC, "trend"): "(name, level_innovation, slope_innovation, initial_mean, initial_covariance, damping=1.0)",
        (SC, "regression"): "(name, initial_mean, initial_covariance, innovations=None)",
        (SC, "ar"): "(name, coefficients, innovation, initial_mean, initial_covariance)",
        (SM, "fit"): "(self, /, observations, *, exog=None, chains=4, draws=1000, warmup=500, thin=1, seed=42, "
                     "store_states=False)",
        (SM, "prior_predict"): "(self, /, steps, *, exog=None, draws=1000, seed=43)",
        (SM, "from_json"): "(value)",
        (vornak.StructuralFit, "forecast"): "(self, /, steps, *, exog=None, seed=43)",
        (vornak.StructuralFit, "from_json"): "(value)",
    }
    for (cls, name), text in expected.items():
        assert str(inspect.signature(getattr(cls, name))) == text, name
    assert SC.regression.__doc__ == ("innovations=None makes all coefficients static; provide one variance per\n"
                                     "coefficient to allow dynamic coefficients. Exog columns follow component order.")
    assert vornak.StructuralFit.variance_draws.__doc__ == "Variance draws, shape (chain, draw, state_dimension+1)."
    assert vornak.StructuralFit.states.__doc__ == "Historical states include x[-1] at index zero."
    for cls in (VP, SC, vornak.StructuralFit, vornak.StructuralForecast):
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
            cls()
