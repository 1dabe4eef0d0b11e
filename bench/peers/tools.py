"""One sampling run of an anchor model by each tool: vornak, nutpie, NumPyro, PyMC and
rstan (through Rscript). Each runner returns the draws of every parameter as an
ArviZ InferenceData, the wall seconds of the sampling call alone, and the number of
gradient evaluations where the tool reports it. Building and compiling a model is
done once per process and timed apart (`prepare`)."""

import json
import os
import subprocess
import tempfile
import time

import numpy as np

CHAINS, WARMUP, DRAWS, TARGET = 4, 1000, 1000, 0.8


# ---------------------------------------------------------------- vornak

class Vornak:
    name = "vornak"

    def __init__(self):
        import vornak
        self.v = vornak

    def prepare(self, kind, data, form):
        v = self.v
        if kind in ("logistic", "linear"):
            x, y = data["X"], data["y"]
            k = x.shape[1]
            if form == "columns":
                b = v.ModelBuilder(data={"y": y, **{f"x{j}": np.ascontiguousarray(x[:, j]) for j in range(k)}})
            else:
                b = v.ModelBuilder(data={"X": x, "y": y})
            alpha = b.normal_prior("alpha", 0.0, 2.5 if kind == "logistic" else 5.0)
            if form == "columns":
                mean = alpha
                for j in range(k):
                    mean = mean + b.normal_prior(f"b{j}", 0.0, 2.5 if kind == "logistic" else 5.0) * f"x{j}"
            else:
                mean = alpha + b.vector_normal_prior("beta", k, 0.0, 2.5 if kind == "logistic" else 5.0) @ "X"
            if kind == "logistic":
                b.bernoulli_logit_likelihood("y_obs", mean, "y")
            else:
                b.normal_likelihood("y_obs", mean, b.half_normal_prior("sigma", 2.0), "y")
        elif kind == "eight_schools":
            b = v.ModelBuilder(data={"y_std": data["y"] / data["sigma"], "inv_s": 1.0 / data["sigma"],
                                     "school": np.arange(8.0)})
            mu = b.normal_prior("mu", 0.0, 5.0)
            tau = b.half_normal_prior("tau", 5.0)
            z = b.vector_normal_prior("z", 8, 0.0, 1.0)
            b.normal_likelihood("y", (mu + tau * z["school"]) * "inv_s", 1.0, "y_std")
        elif kind == "varying":
            b = v.ModelBuilder(data={"y": data["y"], "g": data["g"].astype(float)})
            mu = b.normal_prior("mu", 0.0, 5.0)
            tau = b.half_normal_prior("tau", 2.0)
            sigma = b.half_normal_prior("sigma", 2.0)
            z = b.vector_normal_prior("z", data["groups"], 0.0, 1.0)
            b.normal_likelihood("y_obs", mu + tau * z["g"], sigma, "y")
        else:
            b = v.ModelBuilder()
            b.vector_normal_prior("z", 100, 0.0, 1.0)
        return b.compile()

    def run(self, model, seed):
        start = time.perf_counter()
        fit = model.sample({}, chains=CHAINS, draws=DRAWS, warmup=WARMUP, seed=seed, target_accept=TARGET,
                           metric="diag", show_progress=False)
        wall = time.perf_counter() - start
        gradients = fit.transition_diagnostics()["total_leapfrog_steps"]
        # Only the posterior: the full export would also hold the pointwise log likelihood,
        # 800 million values (6.4 GB) for the N=200,000 regression, which no ESS needs.
        import arviz as az
        return az.from_dict(posterior=fit.get_samples_2d()), wall, gradients


# ---------------------------------------------------------------- PyMC models (PyMC and nutpie)

def pymc_model(kind, data, form):
    import pymc as pm
    with pm.Model() as m:
        if kind in ("logistic", "linear"):
            x, y = data["X"], data["y"]
            scale = 2.5 if kind == "logistic" else 5.0
            alpha = pm.Normal("alpha", 0.0, scale)
            beta = pm.Normal("beta", 0.0, scale, shape=x.shape[1])
            mean = alpha + pm.math.dot(x, beta)
            if kind == "logistic":
                pm.Bernoulli("y_obs", logit_p=mean, observed=y)
            else:
                pm.Normal("y_obs", mean, pm.HalfNormal("sigma", 2.0), observed=y)
        elif kind == "eight_schools":
            mu = pm.Normal("mu", 0.0, 5.0)
            tau = pm.HalfNormal("tau", 5.0)
            z = pm.Normal("z", 0.0, 1.0, shape=8)
            pm.Normal("y", (mu + tau * z) / data["sigma"], 1.0, observed=data["y"] / data["sigma"])
        elif kind == "varying":
            mu = pm.Normal("mu", 0.0, 5.0)
            tau = pm.HalfNormal("tau", 2.0)
            sigma = pm.HalfNormal("sigma", 2.0)
            z = pm.Normal("z", 0.0, 1.0, shape=data["groups"])
            pm.Normal("y_obs", mu + tau * z[data["g"]], sigma, observed=data["y"])
        else:
            pm.Normal("z", 0.0, 1.0, shape=100)
    return m


class PyMC:
    name = "PyMC"

    def prepare(self, kind, data, form):
        import pymc as pm
        m = pymc_model(kind, data, form)
        with m:  # compiles the logp and gradient functions
            pm.sample(draws=5, tune=5, chains=1, progressbar=False, compute_convergence_checks=False)
        return m

    def run(self, model, seed):
        import pymc as pm
        start = time.perf_counter()
        with model:
            idata = pm.sample(draws=DRAWS, tune=WARMUP, chains=CHAINS, cores=CHAINS, target_accept=TARGET,
                              random_seed=seed, progressbar=False, compute_convergence_checks=False)
        wall = time.perf_counter() - start
        steps = idata.sample_stats.get("n_steps")
        return idata, wall, (float(steps.sum()) if steps is not None else None)


class Nutpie:
    name = "nutpie"

    def prepare(self, kind, data, form):
        import nutpie
        return nutpie.compile_pymc_model(pymc_model(kind, data, form))

    def run(self, model, seed):
        import nutpie
        start = time.perf_counter()
        idata = nutpie.sample(model, chains=CHAINS, tune=WARMUP, draws=DRAWS, target_accept=TARGET, seed=seed,
                              progress_bar=False)
        wall = time.perf_counter() - start
        steps = idata.sample_stats.get("n_steps")
        return idata, wall, (float(steps.sum()) if steps is not None else None)


# ---------------------------------------------------------------- NumPyro

class NumPyro:
    name = "NumPyro"

    def __init__(self):
        import numpyro
        numpyro.set_host_device_count(CHAINS)
        # Double precision as every other tool here computes: JAX defaults to single,
        # which halves its memory traffic and its accuracy alike.
        numpyro.enable_x64()
        import jax  # noqa: F401  (after the device count)

    def prepare(self, kind, data, form):
        import jax.numpy as jnp
        import numpyro
        import numpyro.distributions as dist
        from numpyro.infer import MCMC, NUTS

        def model():
            if kind in ("logistic", "linear"):
                x, y = jnp.asarray(data["X"]), jnp.asarray(data["y"])
                scale = 2.5 if kind == "logistic" else 5.0
                alpha = numpyro.sample("alpha", dist.Normal(0.0, scale))
                beta = numpyro.sample("beta", dist.Normal(0.0, scale).expand([x.shape[1]]))
                mean = alpha + x @ beta
                if kind == "logistic":
                    numpyro.sample("y_obs", dist.Bernoulli(logits=mean), obs=y)
                else:
                    numpyro.sample("y_obs", dist.Normal(mean, numpyro.sample("sigma", dist.HalfNormal(2.0))), obs=y)
            elif kind == "eight_schools":
                mu = numpyro.sample("mu", dist.Normal(0.0, 5.0))
                tau = numpyro.sample("tau", dist.HalfNormal(5.0))
                z = numpyro.sample("z", dist.Normal(0.0, 1.0).expand([8]))
                s = jnp.asarray(data["sigma"])
                numpyro.sample("y", dist.Normal((mu + tau * z) / s, 1.0), obs=jnp.asarray(data["y"]) / s)
            elif kind == "varying":
                mu = numpyro.sample("mu", dist.Normal(0.0, 5.0))
                tau = numpyro.sample("tau", dist.HalfNormal(2.0))
                sigma = numpyro.sample("sigma", dist.HalfNormal(2.0))
                z = numpyro.sample("z", dist.Normal(0.0, 1.0).expand([data["groups"]]))
                numpyro.sample("y_obs", dist.Normal(mu + tau * z[jnp.asarray(data["g"])], sigma),
                               obs=jnp.asarray(data["y"]))
            else:
                numpyro.sample("z", dist.Normal(0.0, 1.0).expand([100]))

        mcmc = MCMC(NUTS(model, target_accept_prob=TARGET), num_warmup=WARMUP, num_samples=DRAWS, num_chains=CHAINS,
                    chain_method="parallel", progress_bar=False)
        import jax
        mcmc.warmup(jax.random.PRNGKey(0), collect_warmup=False)  # compiles; the timed runs start afresh
        return mcmc

    def run(self, mcmc, seed):
        import arviz as az
        import jax
        start = time.perf_counter()
        mcmc.run(jax.random.PRNGKey(seed), extra_fields=("num_steps",))
        jax.block_until_ready(mcmc.get_samples())
        wall = time.perf_counter() - start
        steps = mcmc.get_extra_fields().get("num_steps")
        return az.from_numpyro(mcmc, log_likelihood=False), wall, (float(np.sum(steps)) if steps is not None else None)


# ---------------------------------------------------------------- rstan

STAN = {
    "logistic": """data { int N; int K; matrix[N, K] X; array[N] int y; }
parameters { real alpha; vector[K] beta; }
model { alpha ~ normal(0, 2.5); beta ~ normal(0, 2.5); y ~ bernoulli_logit_glm(X, alpha, beta); }""",
    "linear": """data { int N; int K; matrix[N, K] X; vector[N] y; }
parameters { real alpha; vector[K] beta; real<lower=0> sigma; }
model { alpha ~ normal(0, 5); beta ~ normal(0, 5); sigma ~ normal(0, 2); y ~ normal_id_glm(X, alpha, beta, sigma); }""",
    "eight_schools": """data { vector[8] y; vector[8] sigma; }
parameters { real mu; real<lower=0> tau; vector[8] z; }
model { mu ~ normal(0, 5); tau ~ normal(0, 5); z ~ std_normal(); y ./ sigma ~ normal((mu + tau * z) ./ sigma, 1); }""",
    "varying": """data { int N; int G; array[N] int g; vector[N] y; }
parameters { real mu; real<lower=0> tau; real<lower=0> sigma; vector[G] z; }
model { mu ~ normal(0, 5); tau ~ normal(0, 2); sigma ~ normal(0, 2); z ~ std_normal(); y ~ normal(mu + tau * z[g], sigma); }""",
    "normal100": """parameters { vector[100] z; } model { z ~ std_normal(); }""",
}

RSCRIPT = r"""
suppressMessages(library(rstan))
# Debian's r-cran-bh is an empty shell over libboost-dev: point rstan at the system headers.
rstan_options(boost_lib = "/usr/include")
args <- commandArgs(TRUE)
model <- stan_model(model_code = readLines(args[1]), auto_write = FALSE)
cat("compiled\n")
con <- file("stdin"); open(con)
while (length(line <- readLines(con, n = 1)) > 0) {
  req <- jsonlite::fromJSON(line)
  data <- jsonlite::read_json(req$data, simplifyVector = TRUE)
  t0 <- Sys.time()
  fit <- sampling(model, data = data, chains = 4, iter = 2000, warmup = 1000, cores = 4, seed = req$seed,
                  control = list(adapt_delta = 0.8), refresh = 0)
  wall <- as.numeric(Sys.time() - t0, units = "secs")
  draws <- as.array(fit)
  steps <- sum(sapply(get_sampler_params(fit, inc_warmup = TRUE), function(s) sum(s[, "n_leapfrog__"])))
  out <- tempfile(fileext = ".json")
  jsonlite::write_json(list(wall = wall, steps = steps, dims = dim(draws), names = dimnames(draws)[[3]],
                            values = as.vector(draws)), out, digits = NA)
  cat(out, "\n", sep = ""); flush(stdout())
}
"""


class RStan:
    name = "rstan"

    def __init__(self):
        subprocess.run(["Rscript", "-e", "library(rstan); library(jsonlite)"], check=True, capture_output=True)
        self.dir = tempfile.mkdtemp(prefix="peers-rstan-")

    def prepare(self, kind, data, form):
        code = os.path.join(self.dir, f"{kind}.stan")
        with open(code, "w") as f:
            f.write(STAN[kind])
        script = os.path.join(self.dir, "run.R")
        with open(script, "w") as f:
            f.write(RSCRIPT)
        proc = subprocess.Popen(["Rscript", script, code], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert proc.stdout.readline().strip() == "compiled"
        payload = {"normal100": {}}.get(kind)
        if payload is None:
            if kind in ("logistic", "linear"):
                payload = {"N": len(data["y"]), "K": data["X"].shape[1], "X": data["X"].tolist(),
                           "y": (data["y"].astype(int) if kind == "logistic" else data["y"]).tolist()}
            elif kind == "eight_schools":
                payload = {"y": data["y"].tolist(), "sigma": data["sigma"].tolist()}
            else:
                payload = {"N": len(data["y"]), "G": data["groups"], "g": (data["g"] + 1).tolist(),
                           "y": data["y"].tolist()}
        path = os.path.join(self.dir, f"{kind}.json")
        with open(path, "w") as f:
            json.dump(payload, f)
        return proc, path

    def run(self, prepared, seed):
        import arviz as az
        proc, path = prepared
        proc.stdin.write(json.dumps({"data": path, "seed": seed}) + "\n")
        proc.stdin.flush()
        with open(proc.stdout.readline().strip()) as f:
            r = json.load(f)
        iters, chains, params = r["dims"]
        values = np.asarray(r["values"]).reshape((params, chains, iters)).transpose(1, 2, 0)
        posterior = {name: values[:, :, p] for p, name in enumerate(r["names"]) if name != "lp__"}
        return az.from_dict(posterior=posterior), r["wall"], r["steps"]


TOOLS = {"vornak": Vornak, "nutpie": Nutpie, "NumPyro": NumPyro, "PyMC": PyMC, "rstan": RStan}
