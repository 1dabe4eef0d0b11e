"""Calls that build a pool of their own run on as many threads as asked, beyond the
processor count too, without a word on standard error and with the draws of one thread."""

import os
import subprocess
import sys

from conftest import DIGEST

CHILD = DIGEST + r"""
import os
import sys
import vornak

threads = int(sys.argv[1])
IG = vornak.InverseGammaPrior
rng = np.random.default_rng(6)
series = [10.0 + np.cumsum(rng.normal(0.0, 0.3, 40)) for _ in range(6)]
ids = [f"cell-{k}" for k in range(6)]
level = vornak.BayesianLocalLevel(IG(2.0, 0.1), IG(2.0, 1.0))
batch = level.fit_batch(series, ids, chains=3, draws=20, warmup=20, threads=threads, chunk_size=4)
forecast = batch.forecast(3, threads=threads, chunk_size=4)

x = rng.normal(size=10)
b = vornak.ModelBuilder(data={"x": x})
b.normal_likelihood("x", b.normal_prior("mu", 0.0, 1.0), 1.0, "x")
compiled = b.compile()
fit = compiled.sample({"x": x}, chains=4, draws=20, warmup=20, threads=threads, show_progress=False)
cells = compiled.sample_batch([{"x": x}, {"x": x[:5]}], ids=["a", "b"], chains=2, draws=20, warmup=20,
                              threads=threads, show_progress=False)
print(digest([[r.get_samples_2d() for r in batch.results], [f.observation_samples for f in forecast.results],
              fit.get_samples(), [cells.get(i).get_samples() for i in ("a", "b")]]))
"""


def run(threads):
    return subprocess.run([sys.executable, "-c", CHILD, str(threads)], capture_output=True, text=True, timeout=120)


def test_twice_the_processors_is_silent_and_gives_the_draws_of_one_thread():
    many = run(2 * len(os.sched_getaffinity(0)))
    one = run(1)
    assert many.returncode == 0, many.stderr[-3000:]
    assert one.returncode == 0, one.stderr[-3000:]
    assert many.stderr == ""
    assert many.stdout == one.stdout
