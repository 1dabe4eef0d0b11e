"""Hierarchical logistic regression with a group-level deterministic.

Recovery of patients treated at twelve clinics of very different sizes. Each clinic has
its own baseline on the log-odds scale, drawn around a common mean (non-centred:
mu + tau * z), and the patient's severity lowers the odds. A deterministic records each
clinic's baseline recovery probability at every draw: the same expression indexed by a
key that lists the clinics once, on a dimension of its own.
"""

import os

import numpy as np

import vornak

# Kept draws per chain (warm-up is half as long); the tests run the example with fewer.
DRAWS = int(os.environ.get("VORNAK_EXAMPLE_DRAWS", "1000"))

rng = np.random.default_rng(7)
clinics = 12
patients = rng.integers(4, 60, size=clinics)
clinic = np.repeat(np.arange(clinics), patients)
severity = rng.normal(size=clinic.size)
baseline = rng.normal(0.8, 0.6, size=clinics)
recovered = (rng.random(clinic.size) < 1.0 / (1.0 + np.exp(-(baseline[clinic] - 0.9 * severity)))).astype(float)

data = {
    "recovered": recovered,
    "clinic": clinic.astype(float),  # group indices 0 .. 11, one per patient
    "severity": severity,
    "clinic_id": np.arange(clinics, dtype=float),  # each clinic once
}
b = vornak.ModelBuilder(data=data, dims={"clinic_id": "clinic"})
mu = b.normal_prior("mu", 0.0, 1.5)
tau = b.half_normal_prior("tau", 1.0)
z = b.vector_normal_prior("z", clinics)
severity_effect = b.normal_prior("severity_effect", 0.0, 1.0)
b.bernoulli_logit_likelihood("recovered_obs", mu + tau * z["clinic"] + severity_effect * "severity", "recovered")
b.deterministic("clinic_baseline", (mu + tau * z["clinic_id"]).sigmoid())

fit = vornak.sample(b.build(), draws=DRAWS, warmup=DRAWS // 2, seed=11, target_accept=0.9)
rows = fit.summary().splitlines()
print("\n".join(row for row in rows if not row.startswith("z[")))  # the population-level rows

probability = fit.deterministics()["clinic_baseline"]  # (chain, draw, clinic)
probability = probability.reshape(-1, clinics)
print("\nclinic  patients  recovered  baseline probability (94% interval)")
for j in range(clinics):
    p = probability[:, j]
    print(f"{j:6d}  {patients[j]:8d}  {recovered[clinic == j].mean():9.2f}  "
          f"{p.mean():.2f} ({np.quantile(p, 0.03):.2f} to {np.quantile(p, 0.97):.2f})")
print("\nSmall clinics' baselines are pulled towards the common mean; large ones follow their own data.")
