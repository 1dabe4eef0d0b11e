"""One sampling run of an anchor model by each tool: vornak, nutpie, NumPyro, PyMC and
rstan (through Rscript). Each runner returns the draws of every parameter as an
ArviZ InferenceData, the wall seconds of the sampling call alone, and the number of
gradient evaluations where the tool reports it. Building and compiling a model is
done once per process and timed apart (`prepare`); a run takes its numbers of
warm-up iterations and draws per chain, so that the same model can also be run for a
few iterations to measure the tool's fixed cost per call."""

import json
import os
import re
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
        self.version = vornak.__version__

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

    def run(self, model, seed, warmup, draws):
        start = time.perf_counter()
        fit = model.sample({}, chains=CHAINS, draws=draws, warmup=warmup, seed=seed, target_accept=TARGET,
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

    def __init__(self):
        import pymc
        self.version = pymc.__version__

    def prepare(self, kind, data, form):
        return pymc_model(kind, data, form)

    def run(self, model, seed, warmup, draws):
        import pymc as pm
        start = time.perf_counter()
        with model:
            idata = pm.sample(draws=draws, tune=warmup, chains=CHAINS, cores=CHAINS, target_accept=TARGET,
                              random_seed=seed, progressbar=False, compute_convergence_checks=False)
        wall = time.perf_counter() - start
        steps = idata.sample_stats.get("n_steps")
        return idata, wall, (float(steps.sum()) if steps is not None else None)


class Nutpie:
    name = "nutpie"

    def __init__(self):
        import nutpie
        self.version = nutpie.__version__

    def prepare(self, kind, data, form):
        import nutpie
        return nutpie.compile_pymc_model(pymc_model(kind, data, form))

    def run(self, model, seed, warmup, draws):
        import nutpie
        start = time.perf_counter()
        idata = nutpie.sample(model, chains=CHAINS, tune=warmup, draws=draws, target_accept=TARGET, seed=seed,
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
        self.version = numpyro.__version__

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

        # One MCMC per length of run, made on its first call. No warmup() call here: it would
        # leave an adapted state behind, from which every later run() would skip its warm-up.
        def make(warmup, draws):
            return MCMC(NUTS(model, target_accept_prob=TARGET), num_warmup=warmup, num_samples=draws,
                        num_chains=CHAINS, chain_method="parallel", progress_bar=False)
        return make, {}

    def run(self, prepared, seed, warmup, draws):
        import arviz as az
        import jax
        make, made = prepared
        if (warmup, draws) not in made:
            made[(warmup, draws)] = make(warmup, draws)
        mcmc = made[(warmup, draws)]
        start = time.perf_counter()
        mcmc.run(jax.random.PRNGKey(seed), extra_fields=("num_steps",))
        jax.block_until_ready(mcmc.get_samples())
        wall = time.perf_counter() - start
        steps = mcmc.get_extra_fields().get("num_steps")
        return az.from_numpyro(mcmc, log_likelihood=False), wall, (float(np.sum(steps)) if steps is not None else None)


# ---------------------------------------------------------------- rstan

# In the syntax of Debian's rstan 2.21, whose parser refuses `array[N] int y`. The
# regressions come in two forms: the plain likelihood of the linear predictor, and
# ("glm" form) Stan's GLM functions, its fast form of these likelihoods.
STAN_GLM = {
    "logistic": """data { int<lower=0> N; int<lower=0> K; matrix[N, K] X; int<lower=0, upper=1> y[N]; }
parameters { real alpha; vector[K] beta; }
model { alpha ~ normal(0, 2.5); beta ~ normal(0, 2.5); y ~ bernoulli_logit_glm(X, alpha, beta); }
""",
    "linear": """data { int<lower=0> N; int<lower=0> K; matrix[N, K] X; vector[N] y; }
parameters { real alpha; vector[K] beta; real<lower=0> sigma; }
model { alpha ~ normal(0, 5); beta ~ normal(0, 5); sigma ~ normal(0, 2); y ~ normal_id_glm(X, alpha, beta, sigma); }
""",
}
STAN = {
    "logistic": """data { int<lower=0> N; int<lower=0> K; matrix[N, K] X; int<lower=0, upper=1> y[N]; }
parameters { real alpha; vector[K] beta; }
model { alpha ~ normal(0, 2.5); beta ~ normal(0, 2.5); y ~ bernoulli_logit(alpha + X * beta); }
""",
    "linear": """data { int<lower=0> N; int<lower=0> K; matrix[N, K] X; vector[N] y; }
parameters { real alpha; vector[K] beta; real<lower=0> sigma; }
model { alpha ~ normal(0, 5); beta ~ normal(0, 5); sigma ~ normal(0, 2); y ~ normal(alpha + X * beta, sigma); }
""",
    "eight_schools": """data { vector[8] y; vector[8] sigma; }
transformed data { vector[8] y_std = y ./ sigma; }
parameters { real mu; real<lower=0> tau; vector[8] z; }
model { mu ~ normal(0, 5); tau ~ normal(0, 5); z ~ std_normal(); y_std ~ normal((mu + tau * z) ./ sigma, 1); }
""",
    "varying": """data { int<lower=1> N; int<lower=1> G; int<lower=1, upper=G> g[N]; vector[N] y; }
parameters { real mu; real<lower=0> tau; real<lower=0> sigma; vector[G] z; }
model { mu ~ normal(0, 5); tau ~ normal(0, 2); sigma ~ normal(0, 2); z ~ std_normal(); y ~ normal(mu + tau * z[g], sigma); }
""",
    "normal100": """parameters { vector[100] z; }
model { z ~ std_normal(); }
""",
}

# Answers one request per line ("seed warmup draws") on stdin. Its own answers start with
# REPLY, since rstan and its chains may print to the same stdout.
REPLY = "@peers@ "
RSCRIPT = r"""
suppressMessages(library(rstan))
# Debian's r-cran-bh is an empty shell over libboost-dev: point rstan at the system headers.
rstan_options(boost_lib = "/usr/include")
args <- commandArgs(TRUE)
reply <- function(text) { cat("@peers@ ", text, "\n", sep = ""); flush(stdout()) }
one_line <- function(e) gsub("[[:space:]]+", " ", conditionMessage(e))
# auto_write keeps the compiled program beside its source, for the next model of the same program.
model <- tryCatch(stan_model(file = args[1], auto_write = TRUE),
                  error = function(e) { reply(paste("error", one_line(e))); quit(status = 1) })
data <- jsonlite::read_json(args[2], simplifyVector = TRUE)
reply("compiled")
con <- file("stdin"); open(con)
while (length(line <- readLines(con, n = 1)) > 0) {
  req <- as.integer(strsplit(line, " ")[[1]])
  out <- tryCatch({
    t0 <- Sys.time()
    fit <- sampling(model, data = data, chains = 4, iter = req[2] + req[3], warmup = req[2], cores = 4,
                    seed = req[1], control = list(adapt_delta = 0.8), refresh = 0)
    wall <- as.numeric(Sys.time() - t0, units = "secs")
    draws <- as.array(fit)
    steps <- sum(sapply(get_sampler_params(fit, inc_warmup = TRUE), function(s) sum(s[, "n_leapfrog__"])))
    path <- tempfile(fileext = ".json")
    jsonlite::write_json(list(wall = wall, steps = steps, dims = dim(draws), names = dimnames(draws)[[3]],
                              values = as.vector(draws)), path, digits = NA, auto_unbox = TRUE)
    path
  }, error = function(e) paste("error", one_line(e)))
  reply(out)
}
"""


def _stan_message(log_path):
    """The tool's own words from an R log, in one line: the parser's or compiler's
    message without the rules, carets and echoed source lines around it."""
    try:
        with open(log_path) as f:
            lines = f.read().splitlines()
    except OSError:
        return ""
    kept = [ln.strip() for ln in lines
            if ln.strip() and not set(ln.strip()) <= set("-^ ") and not re.match(r"\s*\d+: ", ln)]
    return " ".join(kept)


class RStan:
    name = "rstan"

    def __init__(self):
        check = subprocess.run(["Rscript", "-e", 'library(jsonlite); suppressMessages(library(rstan)); '
                                'cat(as.character(packageVersion("rstan")))'], capture_output=True, text=True)
        if check.returncode != 0:
            raise RuntimeError(" ".join(check.stderr.split()))
        self.version = check.stdout.strip()
        self.dir = tempfile.mkdtemp(prefix="peers-rstan-")
        self.script = os.path.join(self.dir, "run.R")
        with open(self.script, "w") as f:
            f.write(RSCRIPT)
        self.models = 0

    def prepare(self, kind, data, form):
        glm = form == "glm"
        code = os.path.join(self.dir, f"{kind}{'_glm' if glm else ''}.stan")
        if not os.path.exists(code):
            with open(code, "w") as f:
                f.write(STAN_GLM[kind] if glm else STAN[kind])
        if kind in ("logistic", "linear"):
            payload = {"N": len(data["y"]), "K": data["X"].shape[1], "X": data["X"].tolist(),
                       "y": (data["y"].astype(int) if kind == "logistic" else data["y"]).tolist()}
        elif kind == "eight_schools":
            payload = {"y": data["y"].tolist(), "sigma": data["sigma"].tolist()}
        elif kind == "varying":
            payload = {"N": len(data["y"]), "G": data["groups"], "g": (data["g"] + 1).tolist(),
                       "y": data["y"].tolist()}
        else:
            payload = {}
        # One data file per model: two models may share a program (the two logistic regressions).
        self.models += 1
        path = os.path.join(self.dir, f"data{self.models}.json")
        with open(path, "w") as f:
            json.dump(payload, f)
        log = os.path.join(self.dir, f"data{self.models}.log")
        with open(log, "w") as err:
            proc = subprocess.Popen(["Rscript", self.script, code, path], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, stderr=err, text=True)
        prepared = (proc, log)
        answer = self._reply(prepared)
        if answer != "compiled":
            proc.wait()
            raise RuntimeError(answer)
        return prepared

    def _reply(self, prepared):
        proc, log = prepared
        for line in proc.stdout:
            if line.startswith(REPLY):
                answer = line[len(REPLY):].strip()
                if answer.startswith("error "):
                    return answer[len("error "):] + (" | " + _stan_message(log) if "above error" in answer else "")
                return answer
        return "Rscript ended: " + _stan_message(log)[-600:]

    def run(self, prepared, seed, warmup, draws):
        import arviz as az
        proc, _ = prepared
        proc.stdin.write(f"{seed} {warmup} {draws}\n")
        proc.stdin.flush()
        answer = self._reply(prepared)
        if not answer.endswith(".json"):
            raise RuntimeError(answer)
        with open(answer) as f:
            r = json.load(f)
        os.remove(answer)
        iters, chains, params = r["dims"]
        values = np.asarray(r["values"]).reshape((params, chains, iters)).transpose(1, 2, 0)
        posterior = {name: values[:, :, p] for p, name in enumerate(r["names"]) if name != "lp__"}
        return az.from_dict(posterior=posterior), r["wall"], r["steps"]


TOOLS = {"vornak": Vornak, "nutpie": Nutpie, "NumPyro": NumPyro, "PyMC": PyMC, "rstan": RStan}
