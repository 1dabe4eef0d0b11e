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
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "base/numerics.hpp"
#include "base/simd_math.hpp"
#include "evaluator/kernels.hpp"
#include "graph/count_sampling.hpp"
#include "graph/likelihood_family.hpp"

namespace vornak::fit::pointwise {

// Per-draw and per-head constants of one head's values.
struct HeadTerms {
    LikelihoodFamily family;
    const double* y;        // observed values
    const double* fixed;    // LogNormal: ln y; PoissonLog: ln Gamma(y + 1); BernoulliLogit: flip(y); else unused
    const double* eta;      // element 0 of the predictor
    std::size_t eta_step;   // 1, or 0 for a scalar predictor
    double sigma = 1.0;     // Normal and LogNormal dispersion
    double head = 0.0;      // Normal and LogNormal: -ln sqrt(2 pi) - ln sigma
};

// The sign a BernoulliLogit value flips its predictor by: -0 for y = 1, +0 for y = 0.
inline double flip(double y) { return y >= 0.5 ? -0.0 : 0.0; }

// The families this path serves; the negative binomial takes the checked path.
constexpr bool served(LikelihoodFamily f) { return f != LikelihoodFamily::NegativeBinomialLog; }

// Observations go in blocks of kBlock through short passes (the exponentials, then
// the values), each a loop of independent two-lane iterations, as the evaluator's
// observation terms run: one pass doing both would chain an exponential's and a
// logarithm's latency per pair. The exponentials are the evaluator's own pass.
constexpr std::size_t kBlock = autodiff::kernels::kObsBlock;

// Nonzero bits in the lanes of a pair whose predictor is not finite (eta - eta is +0
// for a finite eta and NaN otherwise) or whose value is NaN. The flags stay lane
// pairs combined by bits: or-ing comparison results as masks makes GCC normalise
// every lane through general registers.
template <class V>
inline V unserved(V eta, V value) {
    return simd::bits_or(eta - eta, std::bit_cast<V>(value != value));
}

// Where a value loop puts values i and i + 1 of a block: put(i, v) for i = 0, 2, ...
// in order, then finish(m). The plain form stores them.
template <class V>
struct PlainPut {
    double* po;
    void operator()(std::size_t i, V v) const { simd::store(po + i, v); }
    void finish(std::size_t) const {}
};

#if VORNAK_HAVE_SSE2
// The SSE2 forms write around the cache: a draw's values are not read again here,
// and a log-likelihood array is far larger than the caches, so an ordinary store
// would first read each line of it from memory. Stored from the value loops, the
// writes overlap the arithmetic. StreamPut needs po on a 16-byte boundary;
// ShiftedStreamPut takes po 8 bytes past one (a draw's row of an odd-length head)
// and stores pairs realigned by one value, the first and last values alone.
struct StreamPut {
    double* po;
    void operator()(std::size_t i, simd::Sse2Pair v) const { _mm_stream_pd(po + i, v); }
    void finish(std::size_t) const {}
};

struct ShiftedStreamPut {
    double* po;
    simd::Sse2Pair carry{};
    void operator()(std::size_t i, simd::Sse2Pair v) {
        if (i == 0) po[0] = v[0];
        else _mm_stream_pd(po + i - 1, _mm_shuffle_pd(carry, v, 1));
        carry = v;
    }
    void finish(std::size_t m) const { po[m - 1] = carry[1]; }
};
#endif

// out[i] = ln p(y_i | eta_i) for i < n. Returns false when a predictor value is not
// finite or a value is NaN (out is then partly written).
template <class V>
bool head_values(const HeadTerms& t, std::size_t n, double* out) {
    using F = LikelihoodFamily;
    if (t.family == F::NegativeBinomialLog || (t.family == F::BernoulliLogit && !t.fixed)) return false;
    simd::mask_t<V> bad{};
    double e[kBlock];  // a block's exponentials (PoissonLog: then its values)
    // m (even) values from the predictor pe, observed values py and constants pf, to
    // `put`; each loop checks its pairs as it puts them.
    const auto block = [&](auto put, const double* pe, const double* py, const double* pf, std::size_t m) {
        // Kept apart from `bad`, a captured variable, so that it stays in a register
        // across the stores.
        V local = simd::splat<V>(0.0);
        switch (t.family) {
            case F::Normal:
                for (std::size_t i = 0; i < m; i += 2) {
                    const V eta = simd::load<V>(pe + i);
                    const V z = (simd::load<V>(py + i) - eta) / t.sigma;
                    const V v = (simd::splat<V>(t.head) - 0.0) + z * (z * -0.5);
                    put(i, v);
                    local = simd::bits_or(local, unserved(eta, v));
                }
                break;
            case F::LogNormal:
                // pf holds ln y.
                for (std::size_t i = 0; i < m; i += 2) {
                    const V eta = simd::load<V>(pe + i);
                    const V x = simd::load<V>(pf + i);
                    const V z = (x - eta) / t.sigma;
                    const V v = (simd::splat<V>(t.head) - x) + z * (z * -0.5);
                    put(i, v);
                    local = simd::bits_or(local, unserved(eta, v));
                }
                break;
            case F::BernoulliLogit: {
                // -sp(-eta) for y = 1 and -sp(eta) for y = 0, with sp(w) = max(w, 0) +
                // log1p(e^-|w|): numerics::softplus and softplus_neg's operations. pf
                // holds the flips, so w = eta xor flip, and e^-|w| = e^-|eta|. A finite
                // predictor gives a finite value: only the predictor is checked.
                autodiff::kernels::exp_pass<V, true>(pe, e, m, [](V v) { return simd::neg_abs(v); });
                const V zero = simd::splat<V>(0.0);
                for (std::size_t i = 0; i < m; i += 2) {
                    const V eta = simd::load<V>(pe + i);
                    const V w = simd::bits_xor(eta, simd::load<V>(pf + i));
                    const V l = simd::log1p_unit(simd::load<V>(e + i));
                    put(i, -(simd::max_keep(zero, w) + l));
                    local = simd::bits_or(local, eta - eta);
                }
                break;
            }
            case F::ExponentialLog:
                autodiff::kernels::exp_pass<V>(pe, e, m);
                for (std::size_t i = 0; i < m; i += 2) {
                    const V eta = simd::load<V>(pe + i);
                    const V v = eta - simd::load<V>(py + i) * simd::load<V>(e + i);
                    put(i, v);
                    local = simd::bits_or(local, unserved(eta, v));
                }
                break;
            case F::PoissonLog:
                // pf holds ln Gamma(y + 1); the rates come two at a time, the masses one
                // by one, each in place of its rate.
                autodiff::kernels::exp_pass<V>(pe, e, m);
                for (std::size_t i = 0; i < m; ++i) {
                    const double l = e[i];
                    if (std::isnan(l) || std::isinf(l)) e[i] = -std::numeric_limits<double>::infinity();
                    else if (l < std::numeric_limits<double>::min()) e[i] = py[i] * pe[i] - l - pf[i];
                    else e[i] = count_sampling::log_mass(py[i], l);
                }
                for (std::size_t i = 0; i < m; i += 2) {
                    const V v = simd::load<V>(e + i);
                    put(i, v);
                    local = simd::bits_or(local, unserved(simd::load<V>(pe + i), v));
                }
                break;
            case F::NegativeBinomialLog: break;
        }
        put.finish(m);
        bad = bad | std::bit_cast<simd::mask_t<V>>(local);
    };
    // A scalar predictor is spread over a block's worth once.
    double spread[kBlock];
    if (t.eta_step == 0) std::fill_n(spread, kBlock, t.eta[0]);
    const std::size_t whole = n / 2 * 2;
    const auto blocks = [&](auto make_put) {
        for (std::size_t b0 = 0; b0 < whole; b0 += kBlock)
            block(make_put(out + b0), t.eta_step == 0 ? spread : t.eta + b0, t.y + b0, t.fixed ? t.fixed + b0 : t.y + b0,
                  std::min(kBlock, whole - b0));
    };
#if VORNAK_HAVE_SSE2
    if constexpr (std::is_same_v<V, simd::Sse2Pair>) {
        // Blocks start a multiple of kBlock values apart, so all share out's alignment.
        if (reinterpret_cast<std::uintptr_t>(out) % 16 == 0) blocks([](double* po) { return StreamPut{po}; });
        else blocks([](double* po) { return ShiftedStreamPut{po}; });
        // Orders the streamed stores before the stores that follow (the end of a task).
        _mm_sfence();
    } else
#endif
    {
        blocks([](double* po) { return PlainPut<V>{po}; });
    }
    if (whole != n) {
        // The last element with a padded neighbour, through the same operations.
        const double pe[2] = {t.eta[t.eta_step * whole], 0.0};
        const double py[2] = {t.y[whole], t.y[whole]};
        const double pf[2] = {t.fixed ? t.fixed[whole] : 0.0, t.fixed ? t.fixed[whole] : 0.0};
        double po[2];
        block(PlainPut<V>{po}, pe, py, pf, 2);
        out[whole] = po[0];
    }
    return !simd::any(bad);
}

}  // namespace vornak::fit::pointwise
