"""Reference values for the convergence-diagnostics tests.

Writes beside this file:
  diagnostics_draws.csv      one line per chain: case, chain, then the draws ("%.7g",
                             read back as the doubles every reference below used);
  diagnostics_reference.csv  one line per (case, source) with the eight statistics.

Two sources:
  arviz    ArviZ from PyPI (az.ess bulk and tail, az.rhat rank, az.mcse mean, NumPy
           mean and std) on AR(1) chains. R-hat is left NaN for odd chain lengths:
           ArviZ folds around the median of all draws, we fold around the median of
           the split draws (the middle draw of an odd chain is in no half).
  formula  the statistics written out directly in NumPy below, for every case,
           including those where ArviZ deliberately differs: one chain (ArviZ gives
           NaN R-hat), odd lengths, constant and near-constant draws (ArviZ gives the
           draw count as ESS), and the HDI of ceil(0.94 N) points (ArviZ spans
           floor(0.94 N) + 1). The normal scores use Acklam's approximation, as the
           C++ code does; ArviZ uses SciPy's exact inverse, hence its looser
           tolerance on bulk ESS and R-hat.

The script also checks that both sources agree where their definitions do. Needs
numpy, scipy and arviz; the C++ tests read only the committed CSV files.
"""

import math
from pathlib import Path

import arviz as az
import numpy as np
from scipy.stats import rankdata

HERE = Path(__file__).resolve().parent
NAN = float("nan")

# ---------------------------------------------------------------- formulas


def acklam(p):
    a = [-3.969683028665376e01, 2.209460984245205e02, -2.759285104469687e02,
         1.383577518672690e02, -3.066479806614716e01, 2.506628277459239e00]
    b = [-5.447609879822406e01, 1.615858368580409e02, -1.556989798598866e02,
         6.680131188771972e01, -1.328068155288572e01]
    c = [-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e00,
         -2.549732539343734e00, 4.374664141464968e00, 2.938163982698783e00]
    d = [7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e00,
         3.754408661907416e00]
    out = np.empty_like(p)
    for i, x in enumerate(p):
        if x < 0.02425:
            q = math.sqrt(-2 * math.log(x))
            out[i] = (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) / (
                (((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1)
        elif x <= 1 - 0.02425:
            q = x - 0.5
            r = q * q
            out[i] = (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q / (
                ((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1)
        else:
            q = math.sqrt(-2 * math.log(1 - x))
            out[i] = -(((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) / (
                (((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1)
    return out


def split(x):
    m, n = x.shape
    if n < 2:
        return np.empty((0, 0))
    half = n // 2
    rows = []
    for c in range(m):
        rows.append(x[c, :half])
        rows.append(x[c, n - half:])
    return np.array(rows)


def rank_normalize(s):
    ranks = rankdata(s, method="average").reshape(s.shape)
    n = s.size
    return acklam(((ranks - 0.375) / (n + 0.25)).ravel()).reshape(s.shape)


def basic_rhat(s):
    m, n = s.shape
    means = s.mean(axis=1)
    b = n / (m - 1) * np.sum((means - means.mean()) ** 2)
    w = np.mean(np.sum((s - means[:, None]) ** 2, axis=1) / (n - 1))
    if w < 1e-30:
        return NAN if b < 1e-30 else math.inf
    return math.sqrt(((n - 1) / n * w + b / n) / w)


def ess_split(s):
    m, n = s.shape
    shift = s.flat[0]
    scale = np.max(np.abs(s - shift))
    z = (s - shift) / (scale if scale > 0 else 1.0)
    means = z.mean(axis=1)
    zc = z - means[:, None]
    gamma = np.array([sum(np.dot(zc[j, : n - t], zc[j, t:]) for j in range(m)) for t in range(n)]) / (m * n)
    mean_var = gamma[0] * n / (n - 1)
    var_plus = gamma[0] + np.sum((means - means.mean()) ** 2) / (m - 1)
    if not (np.isfinite(var_plus) and var_plus > 0):
        return NAN
    rho = np.zeros(n)
    rho[0] = even = 1.0
    rho[1] = odd = 1 - (mean_var - gamma[1]) / var_plus
    t = 1
    while t < n - 3 and even + odd > 0:
        even = 1 - (mean_var - gamma[t + 1]) / var_plus
        odd = 1 - (mean_var - gamma[t + 2]) / var_plus
        if even + odd >= 0:
            rho[t + 1], rho[t + 2] = even, odd
        t += 2
    max_t = t - 2
    if even > 0:
        rho[max_t + 1] = even
    t = 1
    while t <= max_t - 2:
        if rho[t + 1] + rho[t + 2] > rho[t - 1] + rho[t]:
            rho[t + 1] = rho[t + 2] = (rho[t - 1] + rho[t]) / 2
        t += 2
    tau = -1 + 2 * np.sum(rho[: max_t + 1]) + rho[max_t + 1]
    if np.isnan(rho).any():
        return NAN
    tau = max(tau, 1 / math.log10(m * n))
    return m * n / tau


def usable(s):
    return s.shape[0] >= 2 and s.shape[1] >= 2


def quantile(sorted_values, p):
    n = len(sorted_values)
    h = (n - 1) * p
    lo = math.floor(h)
    hi = min(math.ceil(h), n - 1)
    return (1 - (h - lo)) * sorted_values[lo] + (h - lo) * sorted_values[hi]


def indicator_ess(ind):
    s = split(ind)
    if not usable(s):
        return NAN
    if np.all(s == s.flat[0]):
        return float(s.size)
    return ess_split(s)


def ess_tail(x):
    v = np.sort(x.ravel())
    if v[0] == v[-1]:
        return NAN
    return np.fmin(indicator_ess((x <= quantile(v, 0.05)).astype(float)),
                   indicator_ess((x <= quantile(v, 0.95)).astype(float)))


def rhat(x):
    s = split(x)
    if not usable(s):
        return NAN
    bulk = basic_rhat(rank_normalize(s))
    med = quantile(np.sort(s.ravel()), 0.5)
    tail = basic_rhat(rank_normalize(np.abs(s - med)))
    return np.fmax(bulk, tail)


def hdi(sorted_values, prob=0.94):
    n = len(sorted_values)
    k = min(max(math.ceil(prob * n), 1), n)
    widths = sorted_values[k - 1:] - sorted_values[: n - k + 1]
    i = int(np.argmin(widths))  # first of the smallest
    return sorted_values[i], sorted_values[i + k - 1]


def formula_row(x):
    v = x.ravel()
    n = v.size
    shift = v[0]
    scale = np.max(np.abs(v - shift))
    e = scale if scale > 0 else 1.0
    m = np.sum((v - shift) / e) / n
    mean = shift + scale * m
    std = scale * math.sqrt(np.sum(((v - shift) / e - m) ** 2) / (n - 1)) if n > 1 else NAN
    lo, hi = hdi(np.sort(v))
    s = split(x)
    if usable(s):
        e_raw = ess_split(s)
        mcse = std / math.sqrt(e_raw) if e_raw > 0 else NAN
        bulk = ess_split(rank_normalize(s))
    else:
        mcse = bulk = NAN
    return [mean, std, lo, hi, bulk, ess_tail(x), rhat(x), mcse]


def arviz_row(x):
    data = x  # (chain, draw)
    r = float(az.rhat(data, method="rank")) if x.shape[1] % 2 == 0 and x.shape[0] >= 2 else NAN
    return [float(np.mean(x)), float(np.std(x, ddof=1)), NAN, NAN,
            float(az.ess(data, method="bulk")), float(az.ess(data, method="tail")), r,
            float(az.mcse(data, method="mean"))]


# ---------------------------------------------------------------- cases


def ar1(rng, phi, chains, draws):
    x = np.empty((chains, draws))
    for c in range(chains):
        v = rng.normal() / math.sqrt(1 - phi * phi)
        for d in range(draws):
            v = phi * v + rng.normal()
            x[c, d] = v
    return x + 3.0  # away from zero, so that the shift matters


def rounded(x):
    return np.array([[float("%.7g" % v) for v in row] for row in x])


def main():
    rng = np.random.default_rng(20261214)
    cases = []  # (name, draws, compare with arviz)
    for phi in (-0.6, 0.3, 0.8, 0.95):
        for chains, draws in ((4, 1000), (4, 501), (2, 100), (4, 13)):
            cases.append((f"ar1 phi={phi} {chains}x{draws}", rounded(ar1(rng, phi, chains, draws)), True))
    cases.append(("one chain 1x1000", rounded(ar1(rng, 0.5, 1, 1000)), True))
    cases.append(("one chain 1x13", rounded(ar1(rng, 0.5, 1, 13)), False))
    cases.append(("one chain of 4 draws", rounded(ar1(rng, 0.0, 1, 4)), False))
    cases.append(("odd 3x7", rounded(ar1(rng, 0.2, 3, 7)), False))
    cases.append(("constant 4x50", np.full((4, 50), 2.5), False))
    # Distinct doubles within one unit in the last place of each other: ArviZ calls
    # these constant; here they are ranked like any other values.
    ulp = np.spacing(1.0)
    cases.append(("near-constant 4x50", 1.0 + ulp * rng.integers(0, 3, size=(4, 50)), False))
    for n in (1, 2, 10, 17, 100, 1001):
        cases.append((f"hdi 1x{n}", rounded(rng.standard_t(3, size=(1, n))), False))

    with open(HERE / "diagnostics_draws.csv", "w") as draws_file, \
            open(HERE / "diagnostics_reference.csv", "w") as ref_file:
        ref_file.write("case,source,mean,std,hdi_3,hdi_97,ess_bulk,ess_tail,r_hat,mcse_mean\n")
        for i, (name, x, with_arviz) in enumerate(cases):
            for c, row in enumerate(x):
                draws_file.write(f"{i},{c}," + ",".join("%.17g" % v if name.startswith("near") else "%.7g" % v
                                                        for v in row) + "\n")
            formula = formula_row(x)
            ref_file.write(f"{i},formula," + ",".join(repr(float(v)) for v in formula) + "\n")
            if with_arviz:
                ref = arviz_row(x)
                ref_file.write(f"{i},arviz," + ",".join(repr(float(v)) for v in ref) + "\n")
                # The two sources must agree where their definitions do.
                for j in (0, 1, 4, 5, 6, 7):
                    if not math.isnan(ref[j]):
                        assert math.isclose(ref[j], formula[j], rel_tol=1e-7), (name, j, ref[j], formula[j])
            print(name, ["%.6g" % v for v in formula])


if __name__ == "__main__":
    main()
