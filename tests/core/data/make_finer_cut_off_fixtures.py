"""Reference answers for series the comparison of cut-offs answers at the finer cut-offs:
where the recursion that accepts a spread left out and the one whose forward cut-offs sit
2^14 times lower agree on every moment but part in the log likelihood beyond the guide's
precision and beyond what a one-ulp change of the inputs moves it, the finer pass is the
answer (it resolves what it leaves out).

"nine coordinates under a diffuse start of 2e22 h" is a dense block of seven coordinates
(lower-rank noise far below the observation's) that per-time rows pin from initial
variances of 3e21 to 5e23 times the noise, beside a decaying mode (root 0.93, noise of
7e-253) that the second row sees at 6.9e-5 and that feeds a coordinate no row sees through
a coupling of 9.7e5 (so that the transition is far from normal and has no Schur route),
over 284 values of which 56 are missing. The recursion that accepts the spread answered it
7.3e-8 off in the log likelihood and 2.4e-8 of their standard deviation in the filtered
means; the finer one answers it within 2e-12.

The decaying-mode system of units_verdict.json (eight states, four unit roots, a start of
5.7e17 times the noise) is answered the same way: its reference log likelihood is kept
here under that file's name (its inputs stay there). Its moments are ill conditioned (a
one-ulp change of the inputs moves its exact filtered means by up to 1.4e-5 of their
standard deviations), so only its log likelihood is kept.

The references are the covariance-form filter in mpmath at 100 digits from the exact
binary inputs, checked at 140 digits (40 digits of the log likelihood and of each filtered
mean and covariance against its standard deviations); x_0 ~ N(m_0, P_0) is the state one
step before the first value. A one-ulp change of every input of the first system moves its
exact log likelihood by less than 1e-13 of itself and its filtered means by less than 1e-10
of their standard deviations, which the script checks. The filtered moments are kept at the
first 24 values and every tenth after (and the last), as "steps" lists them.

Writes finer_cut_offs.json beside this script; needs numpy and mpmath.
    python3 make_finer_cut_off_fixtures.py"""
import json
import os

import mpmath as mp
import numpy as np

DPS = 100
CHECK_DPS = 140
AGREED_DIGITS = 40
HERE = os.path.dirname(os.path.abspath(__file__))

TRANSITION = [
    '0x1.05f2e782d99a8p-1', '-0x1.9d1d19bb71247p-2', '0x1.b4faa3fe546c0p-2', '0x1.06f46f001e08bp-2',
    '-0x1.6698b7acf9a83p-3', '-0x1.f32f73276791ap-4', '0x1.7e3701a1bd96ap-4', '0x0.0p+0',
    '0x0.0p+0', '-0x1.db85ba564b417p-3', '0x1.92e5d7f2007d9p-1', '-0x1.d21b7681bad4ap-1',
    '-0x1.6dc4b42165683p-2', '0x1.7f874a526c90ep-8', '-0x1.a195dacb0d0f8p-1',
    '-0x1.00e4c097346ecp+0', '0x0.0p+0', '0x0.0p+0', '-0x1.2bb83fbc75515p-4',
    '0x1.4c41f02892109p-3', '-0x1.ab7672a2fd907p-3', '0x1.523bdc6628093p-2',
    '-0x1.9b10bd21bc96dp-3', '0x1.4a395e4618345p-2', '-0x1.a3eb9d21b4356p-3', '0x0.0p+0',
    '0x0.0p+0', '-0x1.2366d394f3869p-2', '-0x1.dbceeda3d0726p-5', '0x1.15912e057e03dp-2',
    '-0x1.29072146d6c66p-8', '-0x1.adbe4d08370f4p-5', '0x1.6447ed09f0d0fp-1',
    '0x1.b2ff0981dd2d0p-3', '0x0.0p+0', '0x0.0p+0', '0x1.395fd4399f2d8p-1', '-0x1.a6d53434b79e8p-1',
    '0x1.1127e19d72f9bp-1', '0x1.1e3c662ca38d9p-1', '-0x1.106ed427880bfp-1', '0x1.8321ebc764b73p-2',
    '0x1.5afdf62632cdbp-6', '0x0.0p+0', '0x0.0p+0', '0x1.21bb698897b90p-3', '0x1.641ddfa1e3d82p-4',
    '0x1.757ce62f83f45p-6', '-0x1.25dfbcf2d87b4p-1', '0x1.1d312e496d529p-2',
    '-0x1.f5645b13447fbp-1', '-0x1.9dca7d57edffdp-4', '0x0.0p+0', '0x0.0p+0',
    '-0x1.0756d8addc943p-2', '-0x1.1d16330070c2ep-2', '-0x1.17dd2836d46c8p+0',
    '-0x1.9a5edbd87dd02p-5', '0x1.fc58bec84224dp-6', '-0x1.5411654f9c90ep-3',
    '-0x1.a47a48a257ce3p-2', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0',
    '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x1.dc504229244ccp-1', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0',
    '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x1.db993da32b804p+19',
    '0x1.66d1e70206942p-1',
]

OBSERVATION = [
    '-0x1.28fc384f928abp-2', '0x1.61391ad525266p+0', '-0x1.03f405c9db404p-4',
    '0x1.1feba6b0d6e8ap-3', '0x0.0p+0', '0x1.94e5bd5783abfp-1', '-0x1.e2d102f9411a4p-3', '0x0.0p+0',
    '0x0.0p+0',
]

PROCESS = [
    '0x1.56db8913ea7bcp-21', '0x1.85ecceb243309p-23', '-0x1.2ed8e15f4fd61p-22',
    '-0x1.f6c66afcd37ecp-23', '-0x1.94c94cde2aa57p-23', '0x1.029618665b726p-21',
    '0x1.12eaa7230ee1cp-22', '0x0.0p+0', '0x0.0p+0', '0x1.85ecceb243309p-23',
    '0x1.a392135b1e734p-22', '-0x1.1aac897c5dcf8p-24', '0x1.d96cf87ff9b3cp-23',
    '-0x1.077445a8af815p-24', '0x1.81eaab4b4ac23p-22', '-0x1.6bf49c8099903p-28', '0x0.0p+0',
    '0x0.0p+0', '-0x1.2ed8e15f4fd61p-22', '-0x1.1aac897c5dcf8p-24', '0x1.d2cfed404dc48p-21',
    '0x1.be34a7a397fbfp-22', '0x1.88049eb6819acp-22', '-0x1.2928830a5781cp-23',
    '-0x1.f58b8822ff719p-24', '0x0.0p+0', '0x0.0p+0', '-0x1.f6c66afcd37ecp-23',
    '0x1.d96cf87ff9b3cp-23', '0x1.be34a7a397fbfp-22', '0x1.0f37ea8bedd03p-20',
    '0x1.95d5a70d290f5p-23', '0x1.eb7998276d58bp-23', '-0x1.73e5e847ffd75p-22', '0x0.0p+0',
    '0x0.0p+0', '-0x1.94c94cde2aa57p-23', '-0x1.077445a8af815p-24', '0x1.88049eb6819acp-22',
    '0x1.95d5a70d290f5p-23', '0x1.ec3e4a60667cbp-21', '-0x1.d2ca34e74fe22p-25',
    '-0x1.aee2af78678f6p-23', '0x0.0p+0', '0x0.0p+0', '0x1.029618665b726p-21',
    '0x1.81eaab4b4ac23p-22', '-0x1.2928830a5781cp-23', '0x1.eb7998276d58bp-23',
    '-0x1.d2ca34e74fe22p-25', '0x1.dc60345bd2578p-21', '-0x1.72ce7e77b018ap-26', '0x0.0p+0',
    '0x0.0p+0', '0x1.12eaa7230ee1cp-22', '-0x1.6bf49c8099903p-28', '-0x1.f58b8822ff719p-24',
    '-0x1.73e5e847ffd75p-22', '-0x1.aee2af78678f6p-23', '-0x1.72ce7e77b018ap-26',
    '0x1.f2228b174ac4dp-23', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0',
    '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x1.3c34db8491b8ep-838', '0x0.0p+0', '0x0.0p+0',
    '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0',
]

INITIAL_MEAN = [
    '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0',
    '0x1.18f7d8aecd054p-10', '0x1.eda7a3235c269p-12',
]

INITIAL_COVARIANCE = [
    '0x1.b88c4c6239979p+76', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0',
    '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x1.8cb4aa367e5eep+76', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0',
    '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x1.b0f8c451864a8p+77',
    '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0',
    '0x0.0p+0', '0x1.ae8a78df1273cp+78', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0',
    '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x1.46594ce8e0c38p+71', '0x0.0p+0', '0x0.0p+0',
    '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0',
    '0x1.bee7470c18251p+77', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0',
    '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x1.70a4e158fb7f9p+74', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0',
    '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x1.0513be47b7a92p-21',
    '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0', '0x0.0p+0',
    '0x0.0p+0', '0x1.0edff23a00dc3p-19',
]

NOISE = '0x1.beeb35e0a3facp+3'

# The two observation rows; the second also sees the decaying mode (coordinate 7).
ROWS = [
    [
        '-0x1.28fc384f928abp-2', '0x1.61391ad525266p+0', '-0x1.03f405c9db404p-4',
        '0x1.1feba6b0d6e8ap-3', '0x0.0p+0', '0x1.94e5bd5783abfp-1', '-0x1.e2d102f9411a4p-3',
        '0x0.0p+0', '0x0.0p+0',
    ],
    [
        '-0x1.28fc384f928abp-2', '0x1.61391ad525266p+0', '-0x1.03f405c9db404p-4',
        '0x1.1feba6b0d6e8ap-3', '0x0.0p+0', '0x1.94e5bd5783abfp-1', '-0x1.e2d102f9411a4p-3',
        '0x1.200b9d3825b0ep-14', '0x0.0p+0',
    ],
]

# Which of the two rows each value is seen through.
ROW_OF = (
    '00000000000000000000111111111111111100000000000000000000000000000000000000000000'
    '00111111111111111111111111111101111111111111111111111111111111000000000000000000'
    '00000000000000000000000000000000000001111111111111111111111110000000000000000000'
    '00000000000001111111111111111111111000000000'
)

Y = [
    '-0x1.783d8ad9ac5c4p+6', '0x1.83d75b01f46e9p+8', '0x1.d648a27701a9ap+7', '0x1.0d7560b69f25fp+7',
    '0x1.2ca30f9e01cc6p+8', '0x1.26ac3d2110a73p+7', '0x1.17c58375e3978p+8', '0x1.30e32e53b6e29p+7',
    'nan', 'nan', 'nan', '0x1.2dd4502d0a2afp+7', 'nan', '0x1.253ed6ac2c786p+7', 'nan',
    '0x1.24a8486ee1c7ap+7', '0x1.0dd33a0dc2eb0p+8', '0x1.15c2537d9dc68p+7', '0x1.0aad5923725cdp+8',
    '0x1.1a06431cc5ed3p+7', '0x1.04f0a8f542338p+8', '0x1.214f5ab94daa7p+7', '0x1.079cd69dcc2d8p+8',
    '0x1.1915bd14b39e3p+7', '0x1.fc97b846cde0ap+7', '0x1.111c9624cd884p+7', 'nan',
    '0x1.1e867415eb4d8p+7', '0x1.fe16b03474005p+7', '0x1.0a9aa628827a2p+7', '0x1.fd60641244bc2p+7',
    '0x1.0f8c20079d41dp+7', '0x1.f1e624c33e5f8p+7', '0x1.145407fd9ab3cp+7', '0x1.f9383c11365cep+7',
    '0x1.101f470da6279p+7', '0x1.e8d2c9ac96457p+7', '0x1.088262d00155bp+7', '0x1.eb83b5c5ec1b7p+7',
    '0x1.f36596f672d75p+6', '0x1.edfb47034beaap+7', '0x1.fe5485dbaf5b4p+6', 'nan',
    '0x1.0ff0f557e9325p+7', '0x1.df45fd8b29ac5p+7', 'nan', '0x1.e7719a2767c25p+7',
    '0x1.d3d7742988ff2p+6', '0x1.ca7cf6b9323f6p+7', '0x1.036b163233748p+7', 'nan', 'nan',
    '0x1.d2fdbb5f3ec8dp+7', '0x1.fd476d148e3a1p+6', '0x1.d3754c17cc810p+7', '0x1.d6a4b9dd66c6dp+6',
    '0x1.bfb397c8bbccbp+7', 'nan', '0x1.c09fb8165326ap+7', '0x1.cc859d0ef0f9cp+6',
    '0x1.ce63277c359b7p+7', 'nan', '0x1.b343508ee0e18p+7', '0x1.d6eccd07b7491p+6',
    '0x1.b56758743b460p+7', '0x1.c7e7ff3f910d0p+6', 'nan', '0x1.b10a07f2ff72ep+6',
    '0x1.b09195ee09501p+7', '0x1.c122683794cebp+6', '0x1.ba5689fc334e0p+7', 'nan',
    '0x1.ac6e98e9dfde1p+7', '0x1.d1dc4ebdf4ecbp+6', '0x1.9f25dcabcd2d9p+7', 'nan',
    '0x1.ac34136b7b82cp+7', 'nan', '0x1.a757bfe5a4771p+7', '0x1.b32ea9929129fp+6', 'nan',
    '0x1.b6d12fabe19e9p+6', '0x1.9a3097ea1f73ap+7', '0x1.a2fb91bc44088p+6', 'nan',
    '0x1.b0bbd7795e2c1p+6', '0x1.90223d3182fe8p+7', 'nan', '0x1.8f82d9d99438bp+7',
    '0x1.9da4bf9bf1891p+6', '0x1.855ea0b0b38f7p+7', '0x1.a2dac6f9b4b87p+6', '0x1.8e930031daf22p+7',
    '0x1.944ecd141048ep+6', '0x1.8d4a5547883a9p+7', '0x1.a9a1c226a4904p+6', '0x1.9242eeab65463p+7',
    'nan', 'nan', '0x1.873ca8745f65bp+6', 'nan', '0x1.9302ebb898d0bp+6', '0x1.8221ea64d98e5p+7',
    '0x1.7dce9ee1fb05bp+6', '0x1.77bb0a3427d37p+7', '0x1.7d0b61b631051p+6', 'nan',
    '0x1.78f46b4e59811p+6', '0x1.6dbef82893170p+7', '0x1.749ccc559b8fap+6', '0x1.74f810c81d579p+7',
    '0x1.72520ac060073p+6', 'nan', '0x1.6b205cd6d6aa9p+6', '0x1.6d95d084963a1p+7',
    '0x1.717785016dab5p+6', '0x1.64e7ac840e62bp+7', '0x1.4d9f48b3c6c33p+6', '0x1.5bb07ff0b6fdep+7',
    '0x1.6596427baecefp+6', '0x1.6bad708683c08p+7', '0x1.75f474f0cfce5p+6', 'nan',
    '0x1.54cac37c7f541p+6', '0x1.599e686076bc0p+7', '0x1.62036095c2709p+6', '0x1.5c4d0d75fb1cfp+7',
    '0x1.5f5bc291f2a80p+6', '0x1.5ba2a6dd6daa9p+7', '0x1.62d48f8040985p+6', 'nan',
    '0x1.56d283427d11fp+6', '0x1.5210defc57ea4p+7', 'nan', '0x1.48dab8f25007dp+7',
    '0x1.60ba01fc36cccp+6', '0x1.55cae2aa3cdb8p+7', 'nan', 'nan', '0x1.49576dc6b6352p+6',
    '0x1.44ec45d14e9a6p+7', '0x1.3cf0e4758f00cp+6', '0x1.43af83e5a8fddp+7', '0x1.487f44373d289p+6',
    '0x1.434ff071bd027p+7', '0x1.53d7c444a3a38p+6', '0x1.3d7e6e9f43147p+7', '0x1.3bef8be6659f8p+6',
    'nan', 'nan', '0x1.3984a28d1b76ep+7', 'nan', '0x1.3336249599ca0p+7', '0x1.3ce2ea58da8f6p+6',
    '0x1.3a14d3db34930p+7', '0x1.381106c187690p+6', '0x1.2f43100b5c0adp+7', '0x1.3410bf7f002f9p+6',
    '0x1.36dc06eaf2067p+7', '0x1.2e90c5ce8b081p+6', '0x1.2fccb741f6325p+7', '0x1.3e2fb04d2486bp+6',
    '0x1.226948af496c2p+7', '0x1.2c677ccee22dfp+6', '0x1.1ee3969dc0980p+7', '0x1.1620c8962e80ep+6',
    '0x1.2bdac082f5137p+7', '0x1.243d0d2f714a9p+6', '0x1.13d42e814dfd7p+7', '0x1.35df681ff3414p+6',
    '0x1.1190c8dec0dd0p+7', 'nan', '0x1.1ffadea2944d6p+7', '0x1.105a461bd1889p+6',
    '0x1.281aa1ac97a23p+7', '0x1.1fa436222b566p+6', 'nan', '0x1.0d317a24c3365p+6',
    '0x1.15bcba437cde0p+7', '0x1.143c6073b3960p+6', 'nan', '0x1.01d1c257e47b4p+6',
    '0x1.22a1251805c53p+7', '0x1.18bfa6c4f1159p+6', 'nan', '0x1.ff122e808b063p+5', 'nan',
    '0x1.06e4d335b2b31p+6', '0x1.103a356dd8ca0p+7', '0x1.10a3b85846969p+6', '0x1.0c1ecc130b4dbp+7',
    '0x1.e304fb2d184c7p+5', '0x1.080a910b93eefp+7', '0x1.023883364b20ap+6', '0x1.012ebe2cd3820p+7',
    '0x1.e91c734dc1108p+5', 'nan', 'nan', '0x1.06ad2c098a772p+7', 'nan', '0x1.0056926cfedc7p+7',
    '0x1.9cd608fe983b2p+5', '0x1.0712beee3abe7p+7', '0x1.ebd50242fefacp+5', 'nan', 'nan', 'nan',
    '0x1.c3cffa581c5a3p+5', '0x1.fafbc8a83d62fp+6', '0x1.edeff1b5e2465p+5', '0x1.e90ba942c09ddp+6',
    '0x1.aeafe8ae481b3p+5', '0x1.e6cedc44aec3ap+6', 'nan', '0x1.dc50466fe20b6p+6',
    '0x1.d2d2d3389a42dp+5', '0x1.e90566281d3c6p+6', '0x1.dc2b65313d4b2p+5', '0x1.c9fcf9143c4bep+6',
    '0x1.003d64306663dp+6', '0x1.cf03f1c2383bfp+6', '0x1.9ab793f20fb90p+5', '0x1.d37aaa0ba91c1p+6',
    '0x1.830ac5b830299p+5', 'nan', '0x1.cea4829f3a713p+5', '0x1.cba5c883e0887p+6',
    '0x1.940a973522d19p+5', 'nan', 'nan', 'nan', '0x1.82d2f319e57d6p+5', '0x1.c9e5a1375c114p+6',
    '0x1.b88d7e907c67fp+5', '0x1.c433ca1f64391p+6', '0x1.8dae16d5c9321p+5', '0x1.e38817465accfp+6',
    '0x1.b04fb9f6c235ap+5', '0x1.affa2de202d5dp+6', '0x1.9810d124f580ep+5', '0x1.a7f0178389134p+6',
    '0x1.6683c539ad4ccp+5', '0x1.974d02c49a52cp+6', '0x1.9fd6aab48e7a1p+5', '0x1.a96c99a0fc1cfp+6',
    '0x1.9ff3e11f6ff23p+5', '0x1.ad1fcd41231bfp+6', '0x1.8788b0e667852p+5', '0x1.b5f853c11205dp+6',
    'nan', '0x1.9b94ea510e271p+6', '0x1.74ac23e3509e7p+5', '0x1.af69fda93099bp+6',
    '0x1.716b018228caap+5', '0x1.b8bc8b3511edap+6', '0x1.68f5f60a72f23p+5', '0x1.ab2bbae345254p+6',
    '0x1.793deea3f42bdp+5', '0x1.994974ffbb6e1p+6', 'nan', '0x1.80755f5e88431p+6',
    '0x1.7a51e6ff4de5dp+5', 'nan', '0x1.75b74093ed49ap+5', '0x1.99e2e1936c41bp+6',
    '0x1.7706470542347p+5', '0x1.8e30530a00268p+6', '0x1.63cb3ce652d3ep+5', '0x1.8be23ad2e3787p+6',
    '0x1.61c48431a4b49p+5', 'nan', '0x1.813c93b80b548p+5', 'nan', '0x1.4847e29e12486p+5',
    '0x1.6e1dceae9f865p+6', 'nan', 'nan', '0x1.5fdf82b35f661p+5', '0x1.84330adb552b0p+6',
    '0x1.5b5384d050bdfp+5', '0x1.58a3435fcfbd4p+6', 'nan', '0x1.6959b5e7feb25p+6',
    '0x1.5621dab3dcba9p+5',
]

# The log likelihood a 166-bit reference gave for this system.
REPORTED_LOG_LIKELIHOOD = '-0x1.7b3b4b79cc787p+9'


def hexes(values):
    return [float('nan') if v == 'nan' else float.fromhex(v) for v in values]


def filtered(n, t, q, h, m0, p0, rows, y, dps):
    """The covariance-form filter: the log likelihood and, per value, the filtered mean and
    covariance (mpf)."""
    with mp.workdps(dps):
        T = [[mp.mpf(t[i * n + j]) for j in range(n)] for i in range(n)]
        Q = [[mp.mpf(q[i * n + j]) for j in range(n)] for i in range(n)]
        P = [[mp.mpf(p0[i * n + j]) for j in range(n)] for i in range(n)]
        a = [mp.mpf(v) for v in m0]
        noise = mp.mpf(h)
        log_two_pi = mp.log(2 * mp.pi)
        log_likelihood = mp.mpf(0)
        means, covariances = [], []
        for step, value in enumerate(y):
            a = [mp.fsum(T[i][j] * a[j] for j in range(n)) for i in range(n)]
            tp = [[mp.fsum(T[i][k] * P[k][j] for k in range(n)) for j in range(n)] for i in range(n)]
            P = [[mp.fsum(tp[i][k] * T[j][k] for k in range(n)) + Q[i][j] for j in range(n)] for i in range(n)]
            if value == value:
                z = [mp.mpf(v) for v in rows[step]]
                pz = [mp.fsum(P[i][j] * z[j] for j in range(n)) for i in range(n)]
                f = mp.fsum(z[i] * pz[i] for i in range(n)) + noise
                e = mp.mpf(value) - mp.fsum(z[i] * a[i] for i in range(n))
                a = [a[i] + pz[i] * e / f for i in range(n)]
                P = [[P[i][j] - pz[i] * pz[j] / f for j in range(n)] for i in range(n)]
                log_likelihood -= (log_two_pi + mp.log(f) + e * e / f) / 2
            means.append(list(a))
            covariances.append([list(row) for row in P])
        return log_likelihood, means, covariances


def worst(first, second, n):
    """The largest difference of two filters' answers: the log likelihood against max(1,
    |ll|), means against their standard deviations, covariances against the product of
    theirs."""
    (la, ma, ca), (lb, mb, cb) = first, second
    with mp.workdps(CHECK_DPS + 20):
        out = abs(la - lb) / max(1, abs(la))
        for mean_a, mean_b, cov_a, cov_b in zip(ma, mb, ca, cb):
            sd = [mp.sqrt(cov_a[i][i]) for i in range(n)]
            for i in range(n):
                out = max(out, abs(mean_a[i] - mean_b[i]) / sd[i])
                for j in range(n):
                    out = max(out, abs(cov_a[i][j] - cov_b[i][j]) / (sd[i] * sd[j]))
        return out


def reference(n, t, q, h, m0, p0, rows, y):
    answer = filtered(n, t, q, h, m0, p0, rows, y, DPS)
    check = filtered(n, t, q, h, m0, p0, rows, y, CHECK_DPS)
    assert worst(answer, check, n) < mp.mpf(10) ** -AGREED_DIGITS
    return answer


def one_ulp(values, rng, away_from_zero=False):
    """Every non-zero finite value moved one ulp (up or down at random, or away from zero)."""
    out = []
    for v in values:
        if v == 0 or v != v:
            out.append(v)
        elif away_from_zero:
            out.append(float(np.nextafter(v, np.copysign(np.inf, v))))
        else:
            out.append(float(np.nextafter(v, np.inf if rng.random() < 0.5 else -np.inf)))
    return out


def check_conditioning(n, t, q, h, m0, p0, rows, y, exact):
    """A one-ulp change of T, the rows, m_0, y, h and the diagonals of Q and P_0 (away from
    zero) moves the exact answer far less than the tests allow."""
    log_likelihood, means, covariances = exact
    rng = np.random.default_rng(2718)
    for _ in range(2):
        diagonal = lambda m: [one_ulp([v], rng, True)[0] if k % (n + 1) == 0 else v for k, v in enumerate(m)]
        moved = filtered(n, one_ulp(t, rng), diagonal(q), one_ulp([h], rng, True)[0], one_ulp(m0, rng), diagonal(p0),
                         [one_ulp(r, rng) for r in rows], one_ulp(y, rng), DPS)
        with mp.workdps(DPS):
            assert abs(moved[0] - log_likelihood) < mp.mpf('1e-13') * abs(log_likelihood)
            for mean_a, mean_b, cov in zip(means, moved[1], covariances):
                for i in range(n):
                    assert abs(mean_a[i] - mean_b[i]) < mp.mpf('1e-10') * mp.sqrt(cov[i][i])


def kept_steps(steps):
    return sorted(set(range(min(24, steps))) | set(range(24, steps, 10)) | {steps - 1})


def diffuse_case():
    n = 9
    t, q, p0 = hexes(TRANSITION), hexes(PROCESS), hexes(INITIAL_COVARIANCE)
    z, m0, h, y = hexes(OBSERVATION), hexes(INITIAL_MEAN), float.fromhex(NOISE), hexes(Y)
    rows = [hexes(ROWS[int(k)]) for k in ''.join(ROW_OF)]
    assert len(rows) == len(y) == 284 and rows[0] == z
    exact = reference(n, t, q, h, m0, p0, rows, y)
    log_likelihood, means, covariances = exact
    assert abs(float(log_likelihood) - float.fromhex(REPORTED_LOG_LIKELIHOOD)) <= 1e-12 * abs(float(log_likelihood))
    check_conditioning(n, t, q, h, m0, p0, rows, y, exact)
    steps = kept_steps(len(y))
    return {
        'n': [n],
        'transition': t,
        'observation': z,
        'process_covariance': q,
        'initial_mean': m0,
        'initial_covariance': p0,
        'observation_variance': [h],
        'observation_rows': [v for row in rows for v in row],
        'y': [None if v != v else v for v in y],
        'log_likelihood': [float(log_likelihood)],
        'steps': steps,
        'filtered_means': [float(means[s][i]) for s in steps for i in range(n)],
        'filtered_covariances': [float(covariances[s][i][j]) for s in steps for i in range(n) for j in range(n)],
    }


def units_verdict_case():
    with open(os.path.join(HERE, 'units_verdict.json')) as f:
        (name, value), = json.load(f).items()
    n = int(value['n'][0])
    y = [float('nan') if v is None else v for v in value['y']]
    rows = [value['observation']] * len(y)
    log_likelihood, _, _ = reference(n, value['transition'], value['process_covariance'],
                                     value['observation_variance'][0], value['initial_mean'],
                                     value['initial_covariance'], rows, y)
    return name, {'log_likelihood': [float(log_likelihood)]}


def main():
    cases = {'nine coordinates under a diffuse start of 2e22 h, a decaying mode feeding an unseen one': diffuse_case()}
    name, case = units_verdict_case()
    cases[name] = case
    with open(os.path.join(HERE, 'finer_cut_offs.json'), 'w') as f:
        json.dump(cases, f, separators=(',', ':'))
        f.write('\n')


if __name__ == '__main__':
    main()
