"""vornak.sample: a ModelSpec compiled with its data on every call, sampled with the
interpreter lock released, and the FitResult it returns."""

import inspect
import re

import numpy as np
import pytest

import vornak

QUIET = {"show_progress": False}

# y ~ Normal(mu, 2) with mu ~ Normal(0, 10): the posterior of mu is normal in closed form.
Y = np.random.default_rng(7).normal(1.5, 2.0, 50)


def conjugate_spec(with_data=True, likelihood=True):
    b = vornak.ModelBuilder(data={"y": Y} if with_data else None, dims={"y": "obs"})
    mu = b.normal_prior("mu", 0.0, 10.0)
    if likelihood:
        b.normal_likelihood("y_obs", mu, 2.0, "y")
    return b.build()


def conjugate_posterior_mean():
    precision = 1 / 10.0**2 + len(Y) / 2.0**2
    return (Y.sum() / 2.0**2) / precision


def test_conjugate_normal_mean_within_four_mcse():
    fit = vornak.sample(conjugate_spec(), seed=11, **QUIET)
    (row,) = fit.diagnostics()
    assert abs(row["mean"] - conjugate_posterior_mean()) < 4 * row["mcse_mean"]
    assert fit.mean()["mu"] == pytest.approx(row["mean"])


def test_same_seed_gives_identical_draws_on_any_thread_count():
    runs = [
        vornak.sample(conjugate_spec(), chains=3, draws=100, warmup=100, seed=5, threads=n, **QUIET).get_samples_2d()["mu"]
        for n in (0, 1, 4)
    ]
    np.testing.assert_array_equal(runs[0], runs[1])
    np.testing.assert_array_equal(runs[0], runs[2])
    other = vornak.sample(conjugate_spec(), chains=3, draws=100, warmup=100, seed=6, **QUIET).get_samples_2d()["mu"]
    assert not np.array_equal(runs[0], other)


@pytest.mark.parametrize("threads", [10**7, 2**32, 2**64 - 1])
def test_thread_counts_no_pool_can_have_are_refused(threads):
    with pytest.raises(ValueError, match="^could not build sampler thread pool: "):
        vornak.sample(conjugate_spec(), chains=1, draws=5, warmup=5, threads=threads, **QUIET)


def test_progress_goes_to_file_descriptor_2(capfd):
    vornak.sample(conjugate_spec(), chains=4, warmup=500, draws=1000)
    out, err = capfd.readouterr()
    assert out == ""
    # Not a terminal here: plain lines, the last one the final count.
    assert re.search(r"Sampling done: 6000/6000 \| 0 div \| elapsed [^\n]+\n?$", err), err
    vornak.sample(conjugate_spec(), chains=2, warmup=50, draws=50, show_progress=False)
    assert capfd.readouterr() == ("", "")


def test_signature():
    assert str(inspect.signature(vornak.sample)) == (
        "(model_spec, data=None, chains=4, draws=1000, warmup=500, seed=42, threads=0, step_size=0.0, "
        "target_accept=0.8, sampler='nuts', max_tree_depth=10, num_leapfrog_steps=15, show_progress=True, "
        "init=None, metric='auto')"
    )
    assert not vornak.sample.__doc__
    assert vornak.__all__.index("sample") > vornak.__all__.index("InferenceError")


NO_DATA = "No data provided. Pass data= to sample() or bind it via ModelBuilder(data=...)."


def discrete_spec():
    b = vornak.ModelBuilder()
    b.bernoulli_prior("z", 0.3)
    return b.build()


REFUSED = [
    # Sampler options are checked before the data are looked at.
    (lambda: vornak.sample(conjugate_spec(with_data=False), chains=0), ValueError, "chains must be >= 1"),
    (lambda: vornak.sample(conjugate_spec(with_data=False), metric="Dense", chains=0), ValueError,
     "metric must be 'auto', 'diag' or 'dense', not 'Dense'"),
    (lambda: vornak.sample(conjugate_spec(with_data=False), **QUIET), ValueError, NO_DATA),
    (lambda: vornak.sample(conjugate_spec(with_data=False), data={}, **QUIET), ValueError, NO_DATA),
    (lambda: vornak.sample(discrete_spec(), chains=0), ValueError, "chains must be >= 1"),
    (lambda: vornak.sample(conjugate_spec(), data={"y": [1.0, float("nan")]}, **QUIET), ValueError, "data key 'y'"),
    (lambda: vornak.sample(conjugate_spec(), init=[[0.0]], **QUIET), ValueError, None),
    (lambda: vornak.sample(conjugate_spec(), init=[[0.0, 1.0]] * 4, **QUIET), ValueError, None),
    (lambda: vornak.sample(1), TypeError, "argument 'model_spec': "),
    (lambda: vornak.sample(conjugate_spec(), data=[1.0]), TypeError, "argument 'data': "),
    (lambda: vornak.sample(conjugate_spec(), data=[1.0], chains=0), TypeError, "argument 'data': "),
    (lambda: vornak.sample(conjugate_spec(), chains=-1), OverflowError, None),
    (lambda: vornak.sample(conjugate_spec(), init="0"), TypeError, "argument 'init': "),
]


@pytest.mark.parametrize("call,raised,message", REFUSED)
def test_refusals(call, raised, message):
    with pytest.raises(raised) as e:
        call()
    if message is not None:
        assert str(e.value).startswith(message)


def test_discrete_priors_are_refused():
    with pytest.raises(ValueError, match="z"):
        vornak.sample(discrete_spec(), **QUIET)


def test_model_without_likelihood_samples_without_data():
    fit = vornak.sample(conjugate_spec(with_data=False, likelihood=False), chains=2, draws=200, warmup=200, **QUIET)
    assert fit.get_samples()["mu"].shape == (400,)
    assert fit.metadata["dimensions"] == {}


def test_call_data_replaces_the_specs_own():
    shifted = vornak.sample(conjugate_spec(), data={"y": Y + 100.0}, chains=2, draws=200, warmup=200, **QUIET)
    assert shifted.mean()["mu"] > 90.0


def test_init_starts_each_chain():
    fit = vornak.sample(conjugate_spec(), chains=2, draws=10, warmup=10, init=[[1.0], (2,)], **QUIET)
    assert fit.get_samples_2d()["mu"].shape == (2, 10)


def test_other_python_threads_run_while_chains_sample(longest_stall):
    b = vornak.ModelBuilder()
    b.vector_normal_prior("z", 100, 0.0, 1.0)
    spec = b.build()
    _, stall, took = longest_stall(lambda: vornak.sample(spec, chains=2, draws=8000, warmup=1000, **QUIET))
    # Had the chains held the lock, the ticker would have stalled for the whole run.
    assert stall < took / 2, (stall, took)


@pytest.mark.parametrize("sampler", ["nuts", "hmc"])
def test_step_size_stays_finite_when_warm_up_runs_away(sampler):
    # Without parameters every transition is accepted: against target_accept 0.1 dual
    # averaging grows the step size past the double range within a long warm-up.
    b = vornak.ModelBuilder(data={"y": np.array([0.1, 0.2]), "x": np.array([0.0, 0.1])})
    b.normal_likelihood("y", b.data("x"), 1.0, "y")
    fit = vornak.sample(b.build(), chains=2, draws=20, warmup=2000, target_accept=0.1, sampler=sampler, **QUIET)
    steps = np.asarray(fit.step_sizes())
    assert np.all(np.isfinite(steps)) and np.all(steps > 0)
    text = fit.to_json()
    assert vornak.FitResult.from_json(text).to_json() == text
