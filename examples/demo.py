"""A first model with vornak: eight schools, a hierarchical normal model.

Each school j reports an estimated coaching effect y_j with a known standard error
s_j. The true effects theta_j share a population mean mu and spread tau:

    y_j ~ Normal(theta_j, s_j),  theta_j = mu + tau * z_j,  z_j ~ Normal(0, 1)

Writing theta through standardised z_j (the non-centred form) keeps the sampler
out of the funnel that small tau makes in (theta, tau).
"""

import json
from pathlib import Path

import numpy as np

import vornak

data = json.loads((Path(__file__).parent / "eight_schools.json").read_text())
y = np.array(data["effect"])
s = np.array(data["stderr"])

# A known per-school scale: y_j / s_j ~ Normal(theta_j / s_j, 1) is the same likelihood.
b = vornak.ModelBuilder(data={"y_std": y / s, "inv_s": 1.0 / s, "school": np.arange(8.0)})
mu = b.normal_prior("mu", 0.0, 5.0)
tau = b.half_normal_prior("tau", 5.0)
z = b.vector_normal_prior("z", 8, 0.0, 1.0)
theta = b.deterministic("theta", mu + tau * z["school"])
b.normal_likelihood("y", theta * "inv_s", 1.0, "y_std")

print(f"vornak {vornak.__version__}: sampling eight schools (4 chains, 500 warm-up + 1000 draws)")
# A higher target acceptance takes smaller steps, which the tails of tau need.
fit = vornak.sample(b.build(), seed=2024, target_accept=0.95)  # progress goes to standard error
print(fit.summary())

means = fit.mean()
print(f"posterior mean of mu  = {means['mu']:.2f}")
print(f"posterior mean of tau = {means['tau']:.2f}")
samples = fit.get_samples()  # one array per parameter, the chains joined
z_draws = np.stack([samples[f"z[{j}]"] for j in range(8)], axis=1)
theta_draws = samples["mu"][:, None] + samples["tau"][:, None] * z_draws
for name, value in zip(data["school"], theta_draws.mean(axis=0)):
    print(f"  school {name}: theta = {value:6.2f}")

# The fit saves as one JSON text (model, training data, draws and sampler telemetry)
# and reads back as an equal fit, ready for summaries and new samples of its model.
saved = fit.to_json()
restored = vornak.FitResult.from_json(saved)
print(f"saved the fit as {len(saved):,} characters of JSON and read it back:")
for name in ("mu", "tau"):
    print(f"  reloaded posterior mean of {name} = {restored.mean()[name]:.2f}")
print(f"reloaded means equal the originals: {restored.mean() == means}")

# The same fit in ArviZ: posterior, sampler statistics, observed data and the
# pointwise log-likelihood that LOO needs, on the posterior's (chain, draw) axes.
try:
    import arviz as az
except ImportError:
    print("ArviZ is not installed (pip install arviz); skipping the ArviZ export")
else:
    idata = fit.to_arviz()
    theirs = az.summary(idata, var_names=["mu", "tau"])
    ours = {row["name"]: row for row in fit.diagnostics()}
    print(f"\nThe same draws summarised by vornak and by ArviZ {az.__version__}:")
    columns = [("mean", "mean"), ("std", "sd"), ("hdi_3%", "hdi_3%"), ("hdi_97%", "hdi_97%"),
               ("ess_bulk", "ess_bulk"), ("ess_tail", "ess_tail"), ("r_hat", "r_hat")]
    print(f"{'':12}" + "".join(f"{name:>10}" for name, _ in columns))
    for name in ("mu", "tau"):
        print(f"{name + ' vornak':12}" + "".join(f"{ours[name][key]:10.2f}" for key, _ in columns))
        print(f"{name + ' ArviZ':12}" + "".join(f"{theirs.loc[name, key]:10.2f}" for _, key in columns))
