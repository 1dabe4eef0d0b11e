"""A model with a potential: Weibull lifetimes with censoring.

Hours to failure of 120 machine parts, watched for 2,000 hours; parts still working then
are censored. No likelihood family is a censored Weibull, so its log-likelihood is
written as an expression over the data and added to the model as a potential: a failed
part contributes the log density, every part the log probability of lasting its hours,
-(hours / scale) ** shape.
"""

import math
import os

import numpy as np

import vornak

# Kept draws per chain (warm-up is half as long); the tests run the example with fewer.
DRAWS = int(os.environ.get("VORNAK_EXAMPLE_DRAWS", "1000"))

rng = np.random.default_rng(3)
lifetime = 1500.0 * rng.weibull(1.8, size=120)
hours = np.minimum(lifetime, 2000.0)
failed = (lifetime <= 2000.0).astype(float)

b = vornak.ModelBuilder(data={"hours": hours, "log_hours": np.log(hours), "failed": failed})
shape = b.log_normal_prior("shape", 0.0, 1.0)
scale = b.log_normal_prior("scale", math.log(1000.0), 1.0)
log_density = shape.log() - scale.log() + (shape - 1.0) * ("log_hours" - scale.log())
log_survival = -(("hours" / scale) ** shape)
b.potential("weibull", ("failed" * log_density + log_survival).sum())
b.deterministic("median_hours", scale * math.log(2.0) ** (1.0 / shape))

fit = vornak.sample(b.build(), draws=DRAWS, warmup=DRAWS // 2, seed=5)
print(fit.summary())
median = fit.deterministics()["median_hours"].ravel()
print(f"\n{int(failed.sum())} of {failed.size} parts failed within 2,000 hours")
print(f"median lifetime: {median.mean():.0f} hours, 94% interval {np.quantile(median, 0.03):.0f} "
      f"to {np.quantile(median, 0.97):.0f}")
