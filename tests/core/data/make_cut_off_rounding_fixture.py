"""A dense 4 x 4 transition without noise, seen through one row under a diffuse start
(P_0 = 1.4e16 h), 16 values of which 8 are missing: the comparison of cut-offs moves its log
likelihood by less than a one-ulp change of T does. The reference is the covariance-form
filter in 120 digits from the exact binary inputs; x_0 ~ N(m_0, P_0) one step before the
first value. Writes cut_offs_within_rounding.json beside this script; needs mpmath.
    python3 make_cut_off_rounding_fixture.py"""
import json
import os

import mpmath as mp

mp.mp.dps = 120
H = float.fromhex
T = [H(v) for v in (
    '-0x1.47b8d36a429aep+3', '0x1.d73e2183dd299p+0', '-0x1.6f6ae2db56246p+3', '0x1.ba65ec74a9ebdp+2',
    '0x1.69b036a1cca2ep+4', '-0x1.e6c810d9d2c22p+2', '0x1.c7d6a30574e68p+4', '-0x1.017e9fd951b57p+4',
    '0x1.5cbb4b9737c49p+5', '-0x1.d40941636765fp-2', '0x1.536d21c3f856cp+5', '-0x1.b9d4583eb066ap+4',
    '0x1.7027370c63a5ep+3', '-0x1.0f4864ca27417p+6', '0x1.1b7a3bfe425e3p+6', '-0x1.789589a31fdfep+4')]
z = [H(v) for v in ('0x1.1049c60a59ca9p+0', '0x1.7df462758a06fp+0', '0x1.3b540f670b648p-2', '-0x1.8d4dd013da1f0p-3')]
h = H('0x1.df6f7758b5a8cp+360')
p0 = H('0x1.6f92bb941b1edp+414')
y = [H(v) for v in (
    '0x1.22211be345527p+185', '0x1.afeed46a03330p+190', '0x1.bed5ea1eb2f77p+190', '0x1.bd3296c2d8f86p+190',
    '0x1.bab08d48d3f61p+190', '0x1.b7e146cb7287ep+190', '0x1.b6345a913e207p+190')] + [float('nan')] * 8 + [
    H('0x1.9f183c1ef63d1p+190')]
n = 4


def log_likelihood():
    Tm = mp.matrix([[mp.mpf(T[i * n + j]) for j in range(n)] for i in range(n)])
    zm = mp.matrix([mp.mpf(v) for v in z])
    P = mp.eye(n) * mp.mpf(p0)
    a = mp.matrix([0] * n)
    ll = mp.mpf(0)
    for v in y:
        a = Tm * a
        P = Tm * P * Tm.T
        if v != v:
            continue
        F = (zm.T * P * zm)[0] + mp.mpf(h)
        e = mp.mpf(v) - (zm.T * a)[0]
        k = P * zm / F
        a = a + k * e
        P = P - k * (zm.T * P)
        ll -= (mp.log(2 * mp.pi) + mp.log(F) + e * e / F) / 2
    return float(ll)


case = {
    'n': [n], 'transition': T, 'observation': z, 'process_covariance': [0.0] * (n * n),
    'observation_variance': [h], 'initial_mean': [0.0] * n,
    'initial_covariance': [p0 if i == j else 0.0 for i in range(n) for j in range(n)],
    'y': [None if v != v else v for v in y], 'log_likelihood': [log_likelihood()],
}
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'cut_offs_within_rounding.json'), 'w') as f:
    json.dump({'a dense transition without noise under a diffuse start of 1.4e16 times the noise': case}, f, indent=1)
    f.write('\n')
