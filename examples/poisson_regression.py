"""Poisson regression with an exposure offset.

Claim counts of 200 insurance policies, each observed for a different number of years.
The log of the years enters the linear predictor as an offset, a data key added without
a coefficient, so the intercept and the age effect describe claims per policy-year.
"""

import os

import numpy as np

import vornak

# Kept draws per chain (warm-up is half as long); the tests run the example with fewer.
DRAWS = int(os.environ.get("VORNAK_EXAMPLE_DRAWS", "1000"))

rng = np.random.default_rng(2024)
n = 200
age = rng.uniform(18.0, 80.0, size=n)
years = rng.uniform(0.5, 5.0, size=n)
age_std = (age - age.mean()) / age.std()
claims = rng.poisson(np.exp(-1.5 + 0.4 * age_std) * years).astype(float)

b = vornak.ModelBuilder(data={"claims": claims, "age": age_std, "log_years": np.log(years)})
intercept = b.normal_prior("intercept", 0.0, 2.0)
age_effect = b.normal_prior("age_effect", 0.0, 1.0)
b.poisson_log_likelihood("claims_obs", intercept + age_effect * "age" + "log_years", "claims")

fit = vornak.sample(b.build(), draws=DRAWS, warmup=DRAWS // 2, seed=7)
print(fit.summary())

samples = fit.get_samples()
base = np.exp(samples["intercept"])
ratio = np.exp(samples["age_effect"])
print(f"\nclaims per policy-year at the mean age: {base.mean():.3f}")
print(f"rate ratio per standard deviation of age ({age.std():.1f} years): {ratio.mean():.2f}, "
      f"94% interval {np.quantile(ratio, 0.03):.2f} to {np.quantile(ratio, 0.97):.2f}")

# Expected claims of new policies: new predictor data hold every predictor key, the
# offset included; the observed counts are not needed.
new_age = np.array([25.0, 50.0, 75.0])
new_years = np.array([1.0, 3.0, 1.0])
expected = fit.predict(data={"age": (new_age - age.mean()) / age.std(), "log_years": np.log(new_years)},
                       expected=True)["claims_obs"]  # (chain, draw, policy)
print("\nexpected claims of new policies:")
for a, t, e in zip(new_age, new_years, expected.reshape(-1, len(new_age)).T):
    print(f"  age {a:.0f}, {t:.0f} year(s): {e.mean():.2f} (94% interval {np.quantile(e, 0.03):.2f} "
          f"to {np.quantile(e, 0.97):.2f})")
