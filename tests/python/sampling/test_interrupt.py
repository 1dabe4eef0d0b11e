"""Ctrl-C stops every long native run within a second and leaves the interpreter
usable; without a signal, the runs give the same bits as before."""

import numpy as np
import pytest
from conftest import DIGEST, assert_interrupted_within_a_second

import vornak

MODEL = DIGEST + r"""
import vornak

rng = np.random.default_rng(3)
x = rng.normal(size=12)
y = 1.0 + 0.5 * x + rng.normal(scale=0.3, size=12)
b = vornak.ModelBuilder(data={"x": x, "y": y})
a = b.normal_prior("a", 0.0, 2.0)
s = b.normal_prior("s", 0.0, 1.0)
sigma = b.half_normal_prior("sigma", 1.0)
b.normal_likelihood("y", a + s * b.data("x"), sigma, "y")
b.deterministic("mean_y", (a + s * b.data("x")).sum())
spec = b.build()
cm = b.compile()

def fit_digest(f):
    f = getattr(f, "fit", f)
    return digest([f.get_samples(), f.step_sizes(), f.accept_rates()])

def short_fit():
    return fit_digest(vornak.sample(spec, chains=2, draws=30, warmup=30, seed=3, show_progress=False))
"""

exec(MODEL)  # the same model and helpers in this process

CHILD = MODEL + r"""
import os, signal, sys, threading, time

# A child started where Ctrl-C is ignored (a job run in the background) would inherit
# that; the test stands for a terminal's Ctrl-C, which Python turns into KeyboardInterrupt.
signal.signal(signal.SIGINT, signal.default_int_handler)

def many_draws():
    # Predictions whose every draw reads a long data vector.
    db = vornak.ModelBuilder(data={"v": np.ones(3)})
    m = db.normal_prior("m", 0.0, 1.0)
    db.deterministic("total", (m * db.data("v")).sum())
    fit = db.compile().sample({"v": np.ones(3)}, chains=1, draws=1_000_000, warmup=20, show_progress=False)
    return lambda: fit.deterministics(data={"v": np.ones(1_000_000)})

def big_fit():
    # About 10^8 numbers of artifact text: seconds to write or read.
    b = vornak.ModelBuilder()
    b.vector_normal_prior("z", 100_000)
    return vornak.sample(b.build(), chains=2, draws=250, warmup=10, sampler="hmc", num_leapfrog_steps=1,
                         show_progress=False)

def artifact_text():
    text = big_fit().to_json()
    return lambda: vornak.FitResult.from_json(text)

long = dict(chains=2, draws=10_000_000, warmup=10)
CALLS = {
    "sample": lambda: lambda: vornak.sample(spec, show_progress=True, **long),
    "deep_trees": lambda: lambda: vornak.sample(spec, chains=1, step_size=1e-12, max_tree_depth=63,
                                                show_progress=False),
    "long_hmc": lambda: lambda: vornak.sample(spec, chains=1, sampler="hmc", num_leapfrog_steps=10**12,
                                              show_progress=False),
    "compiled_sample": lambda: lambda: cm.sample({"x": x, "y": y}, show_progress=False, **long),
    "sample_batch": lambda: lambda: cm.sample_batch([{"x": x, "y": y}] * 200_000, show_progress=True),
    "batch_sample": lambda: lambda: vornak.batch_sample([(spec, {})] * 4, show_progress=False, **long),
    "prior_predictive": lambda: lambda: vornak.sample_prior_predictive(spec, n_samples=20_000_000),
    "predictions": many_draws,
    "to_json": lambda: big_fit().to_json,
    "from_json": artifact_text,
}
call = CALLS[sys.argv[1]]()
fired = []

def interrupt():
    fired.append(time.perf_counter())
    os.kill(os.getpid(), signal.SIGINT)

threading.Timer(1.0, interrupt).start()
start = time.perf_counter()
try:
    call()
    print("finished after", time.perf_counter() - start)
except KeyboardInterrupt:
    print("interrupted after", time.perf_counter() - fired[0])
print("short fit", short_fit())
"""

CASES = ["sample", "deep_trees", "long_hmc", "compiled_sample", "sample_batch", "batch_sample", "prior_predictive",
         "predictions", "to_json", "from_json"]


@pytest.fixture(scope="module")
def interrupted(interrupted_runs):
    return interrupted_runs(CHILD, CASES)


@pytest.mark.parametrize("case", CASES)
def test_ctrl_c_stops_the_run_within_a_second(interrupted, case):
    (second,) = assert_interrupted_within_a_second(interrupted, case)
    # The interpreter goes on as in a fresh process.
    assert second == f"short fit {short_fit()}"


@pytest.mark.parametrize("case", ["sample", "sample_batch"])
def test_the_progress_line_is_closed(interrupted, case):
    # A batch stopped while its cells are laid out never opened the line.
    err = interrupted[case].stderr
    if case == "sample" or err:
        assert err.splitlines()[-1].startswith("Sampling"), err[-500:]
        assert err.endswith("\n")


# Digests of results taken before Ctrl-C handling existed: the lock is now released
# around the work in another way, and nothing the work computes may change.
PINNED = {
    "sample": "6bc0525ac012bcef",
    "hmc": "db492f9c3020a0fa",
    "compiled": "6bc0525ac012bcef",
    "sample_batch": "7d4357867de41c0e",
    "batch_sample": "ff5ecc29c558d7d3",
    "prior_predictive": "56f592ccc5d299c6",
    "posterior_predictive": "37bb8d1d1524e4af",
    "predict": "a19a5766a14b1893",
    "log_likelihood": "1d34a62f93bb7fb1",
    "deterministics": "38cb4237f424004e",
}


def test_without_a_signal_results_are_unchanged():
    run = dict(chains=2, draws=40, warmup=60, seed=11, show_progress=False)
    fit = vornak.sample(spec, **run)
    batch = cm.sample_batch([{"x": x, "y": y}, {"x": x[:6], "y": y[:6]}], ids=["a", "b"], chains=2, draws=30,
                            warmup=40, show_progress=False)
    models = [(spec, {}), (spec, {"x": x[:6], "y": y[:6]})]
    got = {
        "sample": fit_digest(fit),
        "hmc": fit_digest(vornak.sample(spec, sampler="hmc", num_leapfrog_steps=7, **run)),
        "compiled": fit_digest(cm.sample({"x": x, "y": y}, **run)),
        "sample_batch": digest([fit_digest(batch.get(i)) for i in ("a", "b")]),
        "batch_sample": digest([fit_digest(r) for r in vornak.batch_sample(models, draws=30, warmup=40,
                                                                           show_progress=False)]),
        "prior_predictive": digest(vornak.sample_prior_predictive(spec, n_samples=50, seed=5)),
        "posterior_predictive": digest(fit.posterior_predictive(n_samples=30, seed=9)),
        "predict": digest(fit.predict(seed=4)),
        "log_likelihood": digest(fit.log_likelihood()),
        "deterministics": digest(fit.deterministics()),
    }
    assert got == PINNED

