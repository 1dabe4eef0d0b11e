// The pointwise log-likelihood of one observation head at one draw, two observations
// at a time: the fitted model's log_likelihood runs it on the lane pair simd::f64x2,
// and a test runs the SSE2 and the plain pair on the same inputs and compares bits.
// It computes what observation::log_density gives for observations that are valid
// for their family and a valid dispersion, with the same operations in the same
// order; the exponentials and log1p of the BernoulliLogit, ExponentialLog and
// PoissonLog terms come from simd_math.hpp, as the evaluator's terms take them, in
// place of one libm call per value (within one ulp of them, and the same bits on
// every machine). Anything else (a non-finite predictor, a NaN value) reports false,
// and the caller takes the checked path, which names the failing observation.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "base/numerics.hpp"
#include "base/simd_math.hpp"
#include "graph/count_sampling.hpp"
#include "graph/likelihood_family.hpp"

namespace vornak::fit::pointwise {

// Per-draw and per-head constants of one head's values.
struct HeadTerms {
    LikelihoodFamily family;
    const double* y;        // observed values
    const double* fixed;    // LogNormal: ln y; PoissonLog: ln Gamma(y + 1); else unused
    const double* eta;      // element 0 of the predictor
    std::size_t eta_step;   // 1, or 0 for a scalar predictor
    double sigma = 1.0;     // Normal and LogNormal dispersion
    double head = 0.0;      // Normal and LogNormal: -ln sqrt(2 pi) - ln sigma
};

// The families this path serves; the negative binomial takes the checked path.
constexpr bool served(LikelihoodFamily f) { return f != LikelihoodFamily::NegativeBinomialLog; }

// Observations go in blocks of kBlock through short passes (the exponentials, then
// the values), each a loop of independent two-lane iterations, as the evaluator's
// observation terms run: one pass doing both would chain an exponential's and a
// logarithm's latency per pair.
constexpr std::size_t kBlock = 256;

// e^a[i] for i < m (even): the short form of the exponential, and the whole block
// again through the full one when an argument lies outside the short form's range;
// both give the same bits where the short form applies.
template <class V>
void exp_block(const double* a, double* out, std::size_t m) {
    const V low = simd::splat<V>(simd::kExpNormalLow), high = simd::splat<V>(simd::kExpNormalHigh);
    simd::mask_t<V> outside{};
    for (std::size_t i = 0; i < m; i += 2) {
        const V v = simd::load<V>(a + i);
        outside = outside | (v < low) | (v > high);
        simd::store(out + i, simd::exp_normal_range(v));
    }
    if (simd::any(outside))
        for (std::size_t i = 0; i < m; i += 2) simd::store(out + i, simd::exp(simd::load<V>(a + i)));
}

// out[i] = ln p(y_i | eta_i) for i < n. Returns false when a predictor value is not
// finite or a value is NaN (out is then partly written).
template <class V>
bool head_values(const HeadTerms& t, std::size_t n, double* out) {
    using F = LikelihoodFamily;
    const V inf = simd::splat<V>(std::numeric_limits<double>::infinity());
    simd::mask_t<V> bad{};
    double arg[kBlock], e[kBlock];  // a block's exponential arguments and exponentials
    // m (even) values from the predictor pe, observed values py and constants pf into po.
    const auto block = [&](const double* pe, const double* py, const double* pf, double* po, std::size_t m) {
        switch (t.family) {
            case F::Normal:
                for (std::size_t i = 0; i < m; i += 2) {
                    const V z = (simd::load<V>(py + i) - simd::load<V>(pe + i)) / t.sigma;
                    simd::store(po + i, (simd::splat<V>(t.head) - 0.0) + z * (z * -0.5));
                }
                break;
            case F::LogNormal:
                // pf holds ln y.
                for (std::size_t i = 0; i < m; i += 2) {
                    const V x = simd::load<V>(pf + i);
                    const V z = (x - simd::load<V>(pe + i)) / t.sigma;
                    simd::store(po + i, (simd::splat<V>(t.head) - x) + z * (z * -0.5));
                }
                break;
            case F::BernoulliLogit:
                // -sp(-eta) for y = 1 and -sp(eta) for y = 0, with sp(w) = max(w, 0) +
                // log1p(e^-|w|): numerics::softplus and softplus_neg's operations.
                for (std::size_t i = 0; i < m; i += 2) {
                    const V eta = simd::load<V>(pe + i);
                    simd::store(arg + i, simd::neg_abs(simd::select<V>(simd::load<V>(py + i) >= 0.5, -eta, eta)));
                }
                exp_block<V>(arg, e, m);
                for (std::size_t i = 0; i < m; i += 2) {
                    const V eta = simd::load<V>(pe + i);
                    const V w = simd::select<V>(simd::load<V>(py + i) >= 0.5, -eta, eta);
                    const V l = simd::log1p_unit(simd::load<V>(e + i));
                    simd::store(po + i, -(simd::max_keep(simd::splat<V>(0.0), w) + l));
                }
                break;
            case F::ExponentialLog:
                exp_block<V>(pe, e, m);
                for (std::size_t i = 0; i < m; i += 2)
                    simd::store(po + i, simd::load<V>(pe + i) - simd::load<V>(py + i) * simd::load<V>(e + i));
                break;
            case F::PoissonLog:
                // pf holds ln Gamma(y + 1); the rates come two at a time, the masses one by one.
                exp_block<V>(pe, e, m);
                for (std::size_t i = 0; i < m; ++i) {
                    const double l = e[i];
                    if (std::isnan(l) || std::isinf(l)) po[i] = -std::numeric_limits<double>::infinity();
                    else if (l < std::numeric_limits<double>::min()) po[i] = py[i] * pe[i] - l - pf[i];
                    else po[i] = count_sampling::log_mass(py[i], l);
                }
                break;
            case F::NegativeBinomialLog: break;
        }
        for (std::size_t i = 0; i < m; i += 2) {
            const V ei = simd::load<V>(pe + i), vi = simd::load<V>(po + i);
            // |eta| < inf fails for the infinities and NaN; v != v holds for NaN.
            bad = bad | ~(simd::max_keep(ei, -ei) < inf) | (vi != vi);
        }
    };
    if (t.family == F::NegativeBinomialLog) return false;
    // A scalar predictor is spread over a block's worth once.
    double spread[kBlock];
    if (t.eta_step == 0) std::fill_n(spread, kBlock, t.eta[0]);
    const std::size_t whole = n / 2 * 2;
    for (std::size_t b0 = 0; b0 < whole; b0 += kBlock) {
        const std::size_t m = std::min(kBlock, whole - b0);
        block(t.eta_step == 0 ? spread : t.eta + b0, t.y + b0, t.fixed ? t.fixed + b0 : t.y + b0, out + b0, m);
    }
    if (whole != n) {
        // The last element with a padded neighbour, through the same operations.
        const double pe[2] = {t.eta[t.eta_step * whole], 0.0};
        const double py[2] = {t.y[whole], t.y[whole]};
        const double pf[2] = {t.fixed ? t.fixed[whole] : 0.0, t.fixed ? t.fixed[whole] : 0.0};
        double po[2];
        block(pe, py, pf, po, 2);
        out[whole] = po[0];
    }
    return !simd::any(bad);
}

}  // namespace vornak::fit::pointwise
