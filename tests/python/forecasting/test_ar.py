"""The Bayesian autoregression from Python: the normal-inverse-gamma prior, the model's
checks and its alias, the exact posterior against its closed form, the fit's summaries
and the forecast's paths, means, quantiles and intervals."""

import inspect

import numpy as np
import pytest

import vornak

t = pytest.importorskip("_vornak_test")

NAN, INF = float("nan"), float("inf")


def prior(k=2, mean=None, precision=None, shape=3.0, scale=0.5):
    mean = np.zeros(k) if mean is None else mean
    precision = np.eye(k) if precision is None else precision
    return vornak.NormalInverseGammaPrior(mean, precision, shape, scale)


def simulate(n=80, seed=3):
    rng = np.random.default_rng(seed)
    y = np.zeros(n)
    for i in range(2, n):
        y[i] = 0.5 + 0.6 * y[i - 1] - 0.2 * y[i - 2] + rng.normal(0.0, 0.7)
    return y


Y = simulate()


@pytest.fixture(scope="module")
def ar2():
    model = vornak.BayesianAutoRegression(2, prior(3))
    fit = model.fit(Y, chains=2, draws=300, seed=5)
    return model, fit, fit.forecast(6, seed=9)


# ------------------------------------------------------------------ the prior


def test_prior_getters_and_repr():
    cls = vornak.NormalInverseGammaPrior
    assert cls.__text_signature__ == "(coefficient_mean, coefficient_precision, variance_shape, variance_scale)"
    assert cls.__doc__.startswith("Conjugate prior for a Gaussian autoregression.\n\nIf beta contains")
    p = cls(coefficient_mean=(1, -1), coefficient_precision=[[2.0, 0.5], [0.5, 1.0]], variance_shape=2.0,
            variance_scale=0.5)
    assert repr(p) == "NormalInverseGammaPrior(coefficient_count=2, variance_shape=2, variance_scale=0.5)"
    np.testing.assert_array_equal(p.coefficient_mean, [1.0, -1.0])
    np.testing.assert_array_equal(p.coefficient_precision, [[2.0, 0.5], [0.5, 1.0]])
    assert (p.coefficient_count, p.variance_shape, p.variance_scale) == (2, 2.0, 0.5)
    assert not np.shares_memory(p.coefficient_precision, p.coefficient_precision)


PRIOR_ERRORS = {
    "one mean entry": (([0.0], [[1.0]], 2.0, 1.0), vornak.InferenceError,
                       "invalid configuration: coefficient prior must include an intercept and at least one lag"),
    "non-finite mean": (([0.0, NAN], np.eye(2), 2.0, 1.0), vornak.InferenceError,
                        "invalid configuration: coefficient prior mean must contain only finite values"),
    "asymmetric precision": (([0.0, 0.0], [[1.0, 0.5], [0.0, 1.0]], 2.0, 1.0), vornak.InferenceError,
                             "invalid configuration: coefficient prior precision must be symmetric"),
    "indefinite precision": (([0.0, 0.0], [[1.0, 2.0], [2.0, 1.0]], 2.0, 1.0), vornak.InferenceError,
                             "invalid configuration: coefficient prior precision must be positive definite"),
    "zero shape": (([0.0, 0.0], np.eye(2), 0.0, 1.0), vornak.InferenceError,
                   "invalid configuration: variance prior shape must be finite and strictly positive"),
    "one-dimensional precision": (([0.0, 0.0], [1.0, 1.0], 2.0, 1.0), ValueError,
                                  "coefficient_precision must be two-dimensional; got 1 dimension(s)"),
    # The two floats are read before the arrays.
    "text shape and a bad mean": (("x", np.eye(2), "2", 1.0), TypeError, None),
}


@pytest.mark.parametrize("arguments, error, message", PRIOR_ERRORS.values(), ids=PRIOR_ERRORS.keys())
def test_prior_errors(arguments, error, message):
    with pytest.raises(error) as info:
        vornak.NormalInverseGammaPrior(*arguments)
    assert type(info.value) is error
    if message is not None:
        assert info.value.args == (message,)
    else:
        assert "variance_shape" in str(info.value)


# ------------------------------------------------------------------ the model

MODEL_ERRORS = {
    "two entries for AR(2)": ((2, prior(2)), vornak.InferenceError,
                              "invalid configuration: AR(2) requires 3 coefficient prior entries (intercept plus 2 lags)"),
    "order 0 with two entries": ((0, prior(2)), vornak.InferenceError,
                                 "invalid configuration: AR order must be at least one"),
    "order 0 with three entries": ((0, prior(3)), vornak.InferenceError,
                                   "invalid configuration: AR order must be at least one"),
    "largest order": ((2**64 - 1, prior(2)), vornak.InferenceError,
                      "invalid configuration: AR order is too large to represent its coefficients"),
    "negative order": ((-1, prior(2)), OverflowError, "argument 'order': can't convert negative int to unsigned"),
    "float order": ((1.0, prior(2)), TypeError, None),
    "prior of another class": ((1, vornak.InverseGammaPrior(2.0, 1.0)), TypeError,
                               "argument 'prior': 'InverseGammaPrior' object cannot be converted to "
                               "'NormalInverseGammaPrior'"),
}


@pytest.mark.parametrize("arguments, error, message", MODEL_ERRORS.values(), ids=MODEL_ERRORS.keys())
def test_model_errors(arguments, error, message):
    with pytest.raises(error) as info:
        vornak.BayesianAutoRegression(*arguments)
    assert type(info.value) is error
    if message is not None:
        assert info.value.args == (message,)


def test_model_alias_and_getters():
    assert vornak.BayesianAR is vornak.BayesianAutoRegression
    assert vornak.BayesianAR.__name__ == "BayesianAutoRegression"
    names = vornak.__all__
    ar_names = ["NormalInverseGammaPrior", "BayesianAutoRegression", "BayesianAR", "BayesianARFit", "BayesianARForecast"]
    start = names.index("NormalInverseGammaPrior")
    assert names[start : start + 5] == ar_names and names[start + 5] == "__version__"
    model = vornak.BayesianAR(1, prior(2, mean=[0.5, 0.1], shape=2.0))
    assert type(model).__name__ == "BayesianAutoRegression"
    assert repr(model) == "BayesianAutoRegression(order=1, coefficient_count=2)"
    assert model.order == 1
    copy = model.prior
    assert isinstance(copy, vornak.NormalInverseGammaPrior) and copy is not model.prior
    np.testing.assert_array_equal(copy.coefficient_mean, [0.5, 0.1])
    assert str(inspect.signature(vornak.BayesianAutoRegression)) == "(order, prior)"
    assert str(inspect.signature(model.fit)) == "(observations, chains=4, draws=1000, seed=42)"


# ------------------------------------------------------------------ the fit


def test_fit_shapes_and_getters():
    y = Y[:30]
    fit = vornak.BayesianAR(1, prior(2)).fit(y, chains=2, draws=10, seed=7)
    assert (fit.chains, fit.draws, fit.seed, fit.order, fit.time_count, fit.regression_count) == (2, 10, 7, 1, 30, 29)
    assert repr(fit) == "BayesianARFit(order=1, chains=2, draws=10, time_count=30)"
    samples = fit.get_samples()
    assert list(samples) == ["coefficient", "innovation_variance", "innovation_sd"]
    assert samples["coefficient"].shape == (2, 10, 2)
    assert samples["innovation_variance"].shape == samples["innovation_sd"].shape == (2, 10)
    np.testing.assert_array_equal(samples["innovation_sd"], np.sqrt(samples["innovation_variance"]))
    assert fit.sampler_stats["sampler"] == "exact conjugate independent draws"
    assert fit.sampler_stats["diagnostic_coverage"] == "coefficients and innovation variance"


def test_posterior_means_match_the_closed_form(ar2):
    _, fit, _ = ar2
    # The normal-inverse-gamma update over the rows t = p ... n - 1.
    p, m0, lam0, a0, b0 = 2, np.zeros(3), np.eye(3), 3.0, 0.5
    X = np.column_stack([np.ones(len(Y) - p)] + [Y[p - j : len(Y) - j] for j in range(1, p + 1)])
    target = Y[p:]
    lam = lam0 + X.T @ X
    mean = np.linalg.solve(lam, lam0 @ m0 + X.T @ target)
    a = a0 + len(target) / 2
    b = b0 + 0.5 * (target @ target + m0 @ lam0 @ m0 - mean @ lam @ mean)
    samples = fit.get_samples()
    beta = samples["coefficient"].reshape(-1, 3)
    sigma2 = samples["innovation_variance"].ravel()
    # Exact, independent draws: the Monte Carlo error of a mean is sd / sqrt(N).
    n = beta.shape[0]
    assert np.all(np.abs(beta.mean(axis=0) - mean) < 4 * beta.std(axis=0) / np.sqrt(n))
    assert abs(sigma2.mean() - b / (a - 1)) < 4 * sigma2.std() / np.sqrt(n)
    np.testing.assert_allclose(beta.std(axis=0), np.sqrt(np.diag(np.linalg.inv(lam)) * b / (a - 1)), rtol=0.15)


def test_summary_and_diagnostics(ar2):
    _, fit, _ = ar2
    lines = fit.summary().split("\n")
    assert lines[0] == "2 chains × 300 draws per chain"
    assert "Sampler: exact conjugate independent draws; acceptance and divergences unavailable" in lines
    rows = fit.diagnostics()
    assert [r["name"] for r in rows] == ["intercept", "lag_1", "lag_2", "innovation_variance"]
    assert rows[1]["mean"] == pytest.approx(fit.get_samples()["coefficient"][:, :, 1].mean(), rel=1e-12)


FIT_ERRORS = {
    "too short": (lambda m: m.fit([1.0, 2.0]), vornak.InferenceError,
                  "invalid observations: AR(2) requires more than 2 observations for its conditional likelihood"),
    "missing value": (lambda m: m.fit([1.0, NAN, 2.0, 3.0]), vornak.InferenceError,
                      "invalid observations: AR observations must all be finite; missing values are not currently "
                      "supported"),
    "no chains": (lambda m: m.fit(Y, chains=0), vornak.InferenceError,
                  "invalid configuration: number of chains must be positive"),
    "two-dimensional series": (lambda m: m.fit([[1.0, 2.0]]), ValueError,
                               "observations must be one-dimensional; got 2 dimension(s)"),
    "negative seed": (lambda m: m.fit(Y, seed=-1), OverflowError, "argument 'seed': can't convert negative int to unsigned"),
}


@pytest.mark.parametrize("call, error, message", FIT_ERRORS.values(), ids=FIT_ERRORS.keys())
def test_fit_errors(ar2, call, error, message):
    model, _, _ = ar2
    with pytest.raises(error) as info:
        call(model)
    assert type(info.value) is error and info.value.args == (message,)


def test_to_arviz(az, ar2):
    _, fit, _ = ar2
    container = fit.to_arviz()
    posterior = container["posterior"].dataset if hasattr(container, "children") else container.posterior
    assert list(posterior.data_vars) == ["coefficient", "innovation_variance", "innovation_sd"]
    np.testing.assert_array_equal(posterior["coefficient"].values, fit.get_samples()["coefficient"])


# ------------------------------------------------------------------ the forecast


def test_forecast_shapes_means_and_intervals(ar2):
    _, _, forecast = ar2
    assert (forecast.chains, forecast.draws, forecast.steps) == (2, 300, 6)
    assert repr(forecast) == "BayesianARForecast(chains=2, draws=300, steps=6)"
    assert forecast.uncertainty_kind == "parameter_integrated_posterior_predictive"
    assert forecast.interval_kind == "pointwise_equal_tailed"
    for family, mean, quantile, interval in (
        ("observation_samples", "observation_mean", "observation_quantile", "interval"),
        ("conditional_mean_samples", "conditional_mean", "conditional_mean_quantile", "conditional_mean_interval"),
    ):
        samples = getattr(forecast, family)
        assert samples.shape == (2, 300, 6)
        pooled = samples.reshape(-1, 6)
        np.testing.assert_allclose(getattr(forecast, mean), pooled.mean(axis=0), rtol=1e-13)
        np.testing.assert_allclose(getattr(forecast, quantile)(0.3), np.quantile(pooled, 0.3, axis=0), rtol=1e-14)
        lower, upper = getattr(forecast, interval)(level=0.8)
        np.testing.assert_allclose(lower, np.quantile(pooled, 0.1, axis=0), rtol=1e-14)
        np.testing.assert_allclose(upper, np.quantile(pooled, 0.9, axis=0), rtol=1e-14)
        assert np.all(lower <= upper)
    # The conditional mean of the first step is the draw's own linear predictor.
    beta = ar2[1].get_samples()["coefficient"]
    first = beta[..., 0] + beta[..., 1] * Y[-1] + beta[..., 2] * Y[-2]
    np.testing.assert_allclose(forecast.conditional_mean_samples[..., 0], first, rtol=1e-12)


FORECAST_ERRORS = {
    "no steps": (lambda f: f.forecast(0), vornak.InferenceError,
                 "invalid configuration: forecast horizon must be positive"),
    "level 1": (lambda f: f.forecast(2).interval(1.0), ValueError,
                "level must be finite and strictly between 0 and 1"),
    "probability above one": (lambda f: f.forecast(2).conditional_mean_quantile(1.5), ValueError,
                              "probability must be finite and between zero and one"),
    "text steps": (lambda f: f.forecast("2"), TypeError,
                   "argument 'steps': 'str' object cannot be interpreted as an integer"),
}


@pytest.mark.parametrize("call, error, message", FORECAST_ERRORS.values(), ids=FORECAST_ERRORS.keys())
def test_forecast_errors(ar2, call, error, message):
    _, fit, _ = ar2
    with pytest.raises(error) as info:
        call(fit)
    assert type(info.value) is error and info.value.args == (message,)


# ------------------------------------------------------------------ threads


def test_draws_do_not_depend_on_the_number_of_threads():
    model = vornak.BayesianAR(2, prior(3))

    def run():
        fit = model.fit(Y, chains=5, draws=40, seed=11)
        return fit.get_samples()["coefficient"], fit.forecast(4, seed=2).observation_samples

    one, four = t.with_thread_limit(1, run), t.with_thread_limit(4, run)
    np.testing.assert_array_equal(one[0], four[0])
    np.testing.assert_array_equal(one[1], four[1])


def test_other_python_threads_run_while_fitting_and_forecasting(longest_stall):
    model = vornak.BayesianAR(2, prior(3))
    _, stall, took = longest_stall(lambda: model.fit(Y, chains=4, draws=150_000))
    assert stall < took / 2, (stall, took)
    fit = model.fit(Y, chains=4, draws=10_000)
    _, stall, took = longest_stall(lambda: fit.forecast(40))
    assert stall < took / 2, (stall, took)
