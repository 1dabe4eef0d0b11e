// The evaluator's per-observation kernels: fixed-order lane sums, the observation
// terms of every likelihood family with what their backward pass keeps, linear
// predictors and their backward dot products. Each kernel is a template over the
// lane pair V (simd_math.hpp): the evaluator runs simd::f64x2, and a test runs the
// SSE2 and the plain pair on the same inputs and compares bits. Internal to the
// evaluator's source files and to the pointwise log likelihood (fit/pointwise.hpp),
// which computes the same terms.
//
// Every sum adds element i into partial i mod 8 in increasing i and combines the
// partials pairwise, an order that depends on the sizes alone, never on the vector
// width the compiler picks or on threads.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include "base/inline.hpp"
#include "base/simd_math.hpp"
#include "evaluator/instructions.hpp"

namespace vornak::autodiff::kernels {

// The vectorised observation terms run over blocks of kObsBlock observations in
// short passes (exponentials, then logarithms, then terms), each pass a loop of
// independent two-lane iterations; one fused pass would chain a few hundred
// cycles of latency per pair and stall. A block's intermediates stay in L1.
constexpr std::size_t kObsBlock = 256;  // a multiple of 8, so blocks keep lane_sum's lanes
constexpr std::size_t kDotBlock = 512;  // rows per block of the backward dots: 4 KiB of adjoints

using simd::combine_lanes;
using simd::lane_sum;

inline double sum_of(const double* v, std::size_t n) {
    return lane_sum(n, [v](std::size_t i) { return v[i]; });
}

inline double dot_of(const double* __restrict a, const double* __restrict b, std::size_t n) {
    return lane_sum(n, [a, b](std::size_t i) { return a[i] * b[i]; });
}

// ---------------------------------------------------------------- blocks of observations

// One block of observations: the predictor and observed values, copied and
// zero-padded to a whole number of groups of eight for the last, partial block.
struct ObsBlock {
    const double* eta;
    const double* y;
    std::size_t n;   // observations in the block
    std::size_t n8;  // n rounded up to a multiple of 8
};

inline ObsBlock obs_block(const double* eta, const double* y, std::size_t b0, std::size_t n, double* pad) {
    const std::size_t m = std::min(kObsBlock, n - b0);
    const std::size_t m8 = (m + 7) / 8 * 8;
    if (m == m8) return {eta + b0, y + b0, m, m8};
    double* pe = pad;
    double* py = pad + kObsBlock;
    std::copy(eta + b0, eta + b0 + m, pe);
    std::copy(y + b0, y + b0 + m, py);
    std::fill(pe + m, pe + m8, 0.0);
    std::fill(py + m, py + m8, 0.0);
    return {pe, py, m, m8};
}

// Adds a block's terms into eight interleaved partial sums, element i of the
// observations into partial i mod 8, in increasing i: exactly lane_sum's order.
// Padding lanes add -0, which leaves every partial unchanged.
template <class V>
struct LaneSums {
    V acc[4] = {simd::splat<V>(-0.0), simd::splat<V>(-0.0), simd::splat<V>(-0.0), simd::splat<V>(-0.0)};

    void add_block(double* __restrict terms, const ObsBlock& b) {
        std::fill(terms + b.n, terms + b.n8, -0.0);
        for (std::size_t i = 0; i < b.n8; i += 8)
            for (std::size_t j = 0; j < 4; ++j) acc[j] += simd::load<V>(terms + i + 2 * j);
    }
    double total() const {
        double p[8];
        for (std::size_t j = 0; j < 4; ++j) simd::store(p + 2 * j, acc[j]);
        return combine_lanes(p);
    }
};

// out[i] = e^arg(x[i]) for i < n8 (a multiple of 2). The exponentials take the
// short form, and a block with an argument outside its range goes again through
// the full one; both give the same bits where the short form applies. Nonpositive
// arguments (or NaN) need only the lower bound checked.
template <class V, bool Nonpositive, class Arg>
void exp_pass(const double* __restrict x, double* __restrict out, std::size_t n8, const Arg& arg) {
    const V low = simd::splat<V>(simd::kExpNormalLow), high = simd::splat<V>(simd::kExpNormalHigh);
    simd::mask_t<V> outside{};
    for (std::size_t i = 0; i < n8; i += 2) {
        const V a = arg(simd::load<V>(x + i));
        outside = outside | (a < low);
        if constexpr (!Nonpositive) outside = outside | (a > high);
        simd::store(out + i, simd::exp_normal_range(a));
    }
    if (simd::any(outside))
        for (std::size_t i = 0; i < n8; i += 2) simd::store(out + i, simd::exp(arg(simd::load<V>(x + i))));
}

template <class V>
void exp_pass(const double* __restrict x, double* __restrict out, std::size_t n8) {
    exp_pass<V, false>(x, out, n8, [](V v) { return v; });
}

// ---------------------------------------------------------------- observation terms, forward

// The BernoulliLogit terms of observed values 0 and 1 for rows [r0, r1) (r0 a
// multiple of kObsBlock, r1 a multiple of it or the last row), added into `sums`;
// slope[i] receives d term_i / d eta_i (room for the rows rounded up to 8). flip[i]
// is -0 where y = 1 and +0 where y = 0 (padded with +0). With w = -eta for y = 1
// and w = eta for y = 0, the term is -sp(w) = -(log1p(t) + max(w, 0)) with
// t = e^-|eta|, and the slope -+lg(w): bit for bit -sp(-eta) = -(log1p(t) -
// min(eta, 0)) and lg(-eta) for y = 1, without a select per observation. One
// exponential serves both softplus forms and the logistic of either sign. `work`
// holds 4 kObsBlock doubles. Rows taken range by range add into the sums in the
// order of one call over them all.
template <class V>
void bernoulli_binary_rows(const double* eta, const double* flip, std::size_t r0, std::size_t r1, double* slope,
                           double* work, LaneSums<V>& sums) {
    double* const pad = work;
    double* const t = work + 2 * kObsBlock;  // e^-|eta|
    double* const terms = work + 3 * kObsBlock;
    const V zero = simd::splat<V>(0.0), one = simd::splat<V>(1.0), sign = simd::splat<V>(-0.0);
    for (std::size_t b0 = r0; b0 < r1; b0 += kObsBlock) {
        const ObsBlock b = obs_block(eta, flip, b0, r1, pad);
        exp_pass<V, true>(b.eta, t, b.n8, [](V e) { return simd::neg_abs(e); });
        double* const s = slope + b0;
        for (std::size_t i = 0; i < b.n8; i += 2) {
            const V f = simd::load<V>(b.y + i);  // the flips
            const V w = simd::bits_xor(simd::load<V>(b.eta + i), f);
            const V ti = simd::load<V>(t + i);
            const V u = ti + 1.0;
            const V l1p = simd::log1p_unit(ti);
            simd::store(terms + i, -(l1p + simd::max_keep(zero, w)));
            // lg(w) is 1/(t + 1) for w >= 0 and t/(t + 1) below; t <= 1, and a NaN t stays.
            const V d = simd::max_keep(simd::bits_and(w >= 0.0, one), ti) / u;
            simd::store(s + i, simd::bits_xor(d, simd::bits_xor(f, sign)));
        }
        sums.add_block(terms, b);
    }
}

// The sum of the BernoulliLogit terms of every row, as bernoulli_binary_rows.
template <class V>
double bernoulli_binary_terms(const double* eta, const double* flip, std::size_t n, double* slope, double* work) {
    LaneSums<V> sums;
    bernoulli_binary_rows<V>(eta, flip, 0, n, slope, work, sums);
    return sums.total();
}

// Sum of the ExponentialLog terms eta - y e^eta; rate[i] receives e^eta_i (room
// for n rounded up to 8). `work` holds 3 kObsBlock doubles.
template <class V>
double exponential_log_terms(const double* eta, const double* y, std::size_t n, double* rate, double* work) {
    double* const pad = work;
    double* const t = work + 2 * kObsBlock;
    LaneSums<V> sums;
    for (std::size_t b0 = 0; b0 < n; b0 += kObsBlock) {
        const ObsBlock b = obs_block(eta, y, b0, n, pad);
        double* const r = rate + b0;
        exp_pass<V>(b.eta, r, b.n8);
        for (std::size_t i = 0; i < b.n8; i += 2)
            simd::store(t + i, simd::load<V>(b.eta + i) - simd::load<V>(b.y + i) * simd::load<V>(r + i));
        sums.add_block(t, b);
    }
    return sums.total();
}

// out[i] = e^eta_i for i < n (room for n rounded up to 8); the PoissonLog rates.
// `work` holds 2 kObsBlock doubles.
template <class V>
void exp_all(const double* eta, std::size_t n, double* out, double* work) {
    for (std::size_t b0 = 0; b0 < n; b0 += kObsBlock) {
        const ObsBlock b = obs_block(eta, eta, b0, n, work);
        exp_pass<V>(b.eta, out + b0, b.n8);
    }
}

// The Normal term's share of one observation: r = (y - eta) / sigma is kept for the
// backward pass, and r^2 enters the sum.
struct NormalTerm {
    double sigma;
    template <class T>
    T operator()(T eta, T y, T& r) const {
        r = (y - eta) / sigma;
        return r * r;
    }
};

// NormalTerm for a scale whose exact reciprocal inv is known (a power of two): the
// same residuals bit for bit, by a product instead of a division.
struct ReciprocalNormalTerm {
    double inv;
    template <class T>
    T operator()(T eta, T y, T& r) const {
        r = (y - eta) * inv;
        return r * r;
    }
};

// The LogNormal term of one observation given ln y: head - ln y - r^2 / 2 with
// r = (ln y - eta) / sigma kept for the backward pass.
struct LogNormalTerm {
    double sigma;
    double head;  // -ln sigma - ln sqrt(2 pi)
    template <class T>
    T operator()(T eta, T ln_y, T& r) const {
        r = (ln_y - eta) / sigma;
        return (head - ln_y) - 0.5 * (r * r);
    }
};

// ---------------------------------------------------------------- predictors

// The predictor of an observation term, element by element or two at a time: read
// from memory, or computed by a pass of a linear predictor.
template <class V>
struct StoredPredictor {
    using lanes = V;
    const double* eta;
    double one(std::size_t i) const { return eta[i]; }
    V two(std::size_t i) const { return simd::load<V>(eta + i); }
};

// One pass of a linear predictor over W columns: out[i] = (First ? init : out[i]) +
// c[0] x_0[i] + ... + c[W-1] x_{W-1}[i], the columns added one at a time in order.
// Each lane of the two-lane form performs the same operations as the one-element form.
template <class V, int W, bool First>
struct PredictorPass {
    using lanes = V;
    double init;
    double k[W];
    const double* x[W];
    double* out;

    double one(std::size_t i) const {
        double o = First ? init : out[i];
        for (int j = 0; j < W; ++j) o += k[j] * x[j][i];
        out[i] = o;
        return o;
    }
    V two(std::size_t i) const {
        V o = First ? simd::splat<V>(init) : simd::load<V>(out + i);
        for (int j = 0; j < W; ++j) o += simd::splat<V>(k[j]) * simd::load<V>(x[j] + i);
        simd::store(out + i, o);
        return o;
    }
};

// A predictor shifted by a scalar, s + eta (Op::ShiftVector's operand order): the
// inner predictor's values are stored by the inner pass, the shifted ones here.
template <class Inner>
struct ShiftedPredictor {
    using lanes = typename Inner::lanes;
    Inner inner;
    double s;
    double* out;

    double one(std::size_t i) const {
        const double e = s + inner.one(i);
        out[i] = e;
        return e;
    }
    lanes two(std::size_t i) const {
        const lanes e = s + inner.two(i);
        simd::store(out + i, e);
        return e;
    }
};

// Runs a predictor over n elements.
template <class Predictor>
void predictor_only(const Predictor& eta, std::size_t n) {
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) eta.two(i);
    if (i < n) eta.one(i);
}

// The lane_sum of term(eta_i, obs_i, keep_i) over i < n, where term works alike on
// one element and on two (`keep` receives what the backward pass wants). Whole
// groups of eight go two lanes at a time, the rest one at a time; either way each
// element goes through the same operations and into partial i mod 8. The predictor
// and the term come by value: local copies whose address never escapes, so their
// coefficients stay in registers across the stores to keep.
template <class Predictor, class Term>
double paired_terms(Predictor eta, const double* __restrict obs, double* __restrict keep, std::size_t n,
                    Term term) {
    using V = typename Predictor::lanes;
    V acc[4] = {simd::splat<V>(-0.0), simd::splat<V>(-0.0), simd::splat<V>(-0.0), simd::splat<V>(-0.0)};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (std::size_t j = 0; j < 4; ++j) {
            const std::size_t at = i + 2 * j;
            V kept;
            acc[j] += term(eta.two(at), simd::load<V>(obs + at), kept);
            simd::store(keep + at, kept);
        }
    }
    double p[8];
    for (std::size_t j = 0; j < 4; ++j) simd::store(p + 2 * j, acc[j]);
    for (std::size_t l = 0; i < n; ++i, ++l) p[l] += term(eta.one(i), obs[i], keep[i]);
    return combine_lanes(p);
}

// A predictor pass that ends no observation term.
struct NoTerm {};

template <class V, int W, bool First, class Term>
double predictor_pass(double init, const double* c, const double* const* cols, std::size_t n, double* out,
                      const Term& term) {
    PredictorPass<V, W, First> pass{init, {}, {}, out};
    for (int j = 0; j < W; ++j) {
        pass.k[j] = c[j];
        pass.x[j] = cols[j];
    }
    if constexpr (std::is_same_v<Term, NoTerm>) {
        predictor_only(pass, n);
        return 0.0;
    } else {
        return term(pass);
    }
}

// The pass of w columns (at most eight); `term(pass)` runs the last pass together
// with the observation term that alone reads the predictor.
template <class V, bool First, class Term>
double predictor_pass(int w, double init, const double* c, const double* const* cols, std::size_t n, double* out,
                      const Term& term) {
    switch (w) {
        case 1: return predictor_pass<V, 1, First>(init, c, cols, n, out, term);
        case 2: return predictor_pass<V, 2, First>(init, c, cols, n, out, term);
        case 3: return predictor_pass<V, 3, First>(init, c, cols, n, out, term);
        case 4: return predictor_pass<V, 4, First>(init, c, cols, n, out, term);
        case 5: return predictor_pass<V, 5, First>(init, c, cols, n, out, term);
        case 6: return predictor_pass<V, 6, First>(init, c, cols, n, out, term);
        case 7: return predictor_pass<V, 7, First>(init, c, cols, n, out, term);
        default: return predictor_pass<V, 8, First>(init, c, cols, n, out, term);
    }
}

// out = init + sum_t coef(t) column(t) over n rows for t < len, and `term(eta)` run
// on the last pass (NoTerm for none). Up to eight columns per pass over the rows,
// the passes as even as possible; each element still adds its columns one at a
// time in list order.
template <class V, class Coef, class Column, class Term>
double linear_predictor(double init, std::size_t len, std::size_t n, double* out, const Coef& coef,
                        const Column& column, const Term& term) {
    if (len == 0) {
        std::fill(out, out + n, init);
        if constexpr (std::is_same_v<Term, NoTerm>) return 0.0;
        else return term(StoredPredictor<V>{out});
    }
    constexpr std::size_t kMaxColumns = 8;
    const std::size_t passes = (len + kMaxColumns - 1) / kMaxColumns;
    double total = 0.0;
    for (std::size_t pass = 0, t = 0; pass < passes; ++pass) {
        const std::size_t w = (len - t) / (passes - pass);
        double c[kMaxColumns];
        const double* cols[kMaxColumns];
        for (std::size_t j = 0; j < w; ++j) {
            c[j] = coef(t + j);
            cols[j] = column(t + j);
        }
        const int wi = static_cast<int>(w);
        if (pass + 1 < passes) {
            if (t == 0) predictor_pass<V, true>(wi, init, c, cols, n, out, NoTerm{});
            else predictor_pass<V, false>(wi, init, c, cols, n, out, NoTerm{});
        } else {
            total = t == 0 ? predictor_pass<V, true>(wi, init, c, cols, n, out, term)
                           : predictor_pass<V, false>(wi, init, c, cols, n, out, term);
        }
        t += w;
    }
    return total;
}

// ---------------------------------------------------------------- backward

// One element (double) or two neighbouring ones (the lane pair V) of a vector, so
// that a kernel is written once for both widths: each lane performs the
// one-element operations.
template <class T>
struct LaneTag {
    using type = T;
};
template <class T>
inline T load_lanes(const double* p) {
    if constexpr (std::is_same_v<T, double>) return *p;
    else return simd::load<T>(p);
}

// fn(lanes, i) for i in [r0, r1), two at a time and then one.
template <class V, class Fn>
inline void for_lanes(std::size_t r0, std::size_t r1, const Fn& fn) {
    std::size_t i = r0;
    for (; i + 2 <= r1; i += 2) fn(LaneTag<V>{}, i);
    if (i < r1) fn(LaneTag<double>{}, i);
}

// Adds term(lanes, i) for i in [r0, r1) into eight partials p, element i into
// partial i mod 8 in increasing i (r0 a multiple of 8): lane_sum's order, block by
// block. Whole groups of eight go two lanes at a time, the rest one at a time.
template <class V, class Term>
inline void add_lanes(double* p, std::size_t r0, std::size_t r1, const Term& term) {
    V acc[4];
    for (std::size_t j = 0; j < 4; ++j) acc[j] = simd::load<V>(p + 2 * j);
    std::size_t i = r0;
    for (; i + 8 <= r1; i += 8)
        for (std::size_t j = 0; j < 4; ++j) acc[j] += term(LaneTag<V>{}, i + 2 * j);
    for (std::size_t j = 0; j < 4; ++j) simd::store(p + 2 * j, acc[j]);
    for (std::size_t l = 0; i < r1; ++i, ++l) p[l] += term(LaneTag<double>{}, i);
}

template <class T>
inline void store_lanes(double* p, T v) {
    if constexpr (std::is_same_v<T, double>) *p = v;
    else simd::store(p, v);
}
template <class T>
inline T lanes_of(double v) {
    if constexpr (std::is_same_v<T, double>) return v;
    else return simd::splat<T>(v);
}
// v != 0 ? a : b, per lane (NaN counts as non-zero).
template <class T>
inline T if_nonzero(T v, T a, T b) {
    if constexpr (std::is_same_v<T, double>) return v != 0.0 ? a : b;
    else return simd::select<T>(v != simd::splat<T>(0.0), a, b);
}

// pa[i] += v, or pa[i] = 0 + v for adjoints that were not zero-filled: the same bits.
template <bool Assign, class T>
inline void add_adjoint(double* pa, std::size_t i, T v) {
    if constexpr (std::is_same_v<T, double>) {
        pa[i] = (Assign ? 0.0 : pa[i]) + v;
    } else {
        simd::store(pa + i, (Assign ? simd::splat<T>(0.0) : simd::load<T>(pa + i)) + v);
    }
}

// Adds rows [r0, r1) of g[i] * x_t[i] for W columns (and of g[i] itself when Total)
// into eight partials each, as add_lanes: one load of g serves every column.
template <class V, int W, bool Total>
void dot_pass(const double* __restrict g, const detail::LinearTerm* terms, std::size_t r0, std::size_t r1,
              double* __restrict partials) {
    constexpr int R = W + (Total ? 1 : 0);
    const double* __restrict x[W > 0 ? W : 1];
    V acc[R][4];
    for (int t = 0; t < W; ++t) x[t] = terms[t].column;
    for (int t = 0; t < R; ++t)
        for (std::size_t j = 0; j < 4; ++j) acc[t][j] = simd::load<V>(partials + 8 * t + 2 * j);
    std::size_t i = r0;
    for (; i + 8 <= r1; i += 8) {
        for (std::size_t j = 0; j < 4; ++j) {
            const V gj = simd::load<V>(g + i + 2 * j);
            for (int t = 0; t < W; ++t) acc[t][j] += gj * simd::load<V>(x[t] + i + 2 * j);
            if constexpr (Total) acc[W][j] += gj;
        }
    }
    for (int t = 0; t < R; ++t)
        for (std::size_t j = 0; j < 4; ++j) simd::store(partials + 8 * t + 2 * j, acc[t][j]);
    for (std::size_t l = 0; i < r1; ++i, ++l) {
        for (int t = 0; t < W; ++t) partials[8 * t + l] += g[i] * x[t][i];
        if constexpr (Total) partials[8 * W + l] += g[i];
    }
}

// Adds rows [r0, r1) (r0 a multiple of 8) of g[i] * cols[t][i] for every t < k (and
// of g[i] itself as entry k when with_total) into partials 8 t .. 8 t + 7, element i
// into partial i mod 8 in increasing i. Up to four sums share a pass over g.
template <class V>
void lane_dot_rows(const double* __restrict g, const detail::LinearTerm* terms, std::size_t k, bool with_total,
                   std::size_t r0, std::size_t r1, double* __restrict partials) {
    constexpr std::size_t kMaxSums = 4;  // 16 accumulator registers
    const std::size_t rows = k + (with_total ? 1 : 0);
    const std::size_t passes = (rows + kMaxSums - 1) / kMaxSums;
    for (std::size_t pass = 0, t = 0; pass < passes; ++pass) {
        const std::size_t w = (rows - t) / (passes - pass);
        const bool total = with_total && t + w == rows;  // the plain sum rides in the last pass
        const std::size_t cols = w - (total ? 1 : 0);
        double* part = partials + 8 * t;
        const detail::LinearTerm* ts = terms + t;
        switch (cols * 2 + (total ? 1 : 0)) {
            case 1: dot_pass<V, 0, true>(g, ts, r0, r1, part); break;
            case 2: dot_pass<V, 1, false>(g, ts, r0, r1, part); break;
            case 3: dot_pass<V, 1, true>(g, ts, r0, r1, part); break;
            case 4: dot_pass<V, 2, false>(g, ts, r0, r1, part); break;
            case 5: dot_pass<V, 2, true>(g, ts, r0, r1, part); break;
            case 6: dot_pass<V, 3, false>(g, ts, r0, r1, part); break;
            case 7: dot_pass<V, 3, true>(g, ts, r0, r1, part); break;
            default: dot_pass<V, 4, false>(g, ts, r0, r1, part); break;
        }
        t += w;
    }
}

// lane_sum of g[i] * cols[t][i] for every t < k (and of g[i] itself as entry k when
// with_total), in row blocks so that g stays in L1 while the columns stream past.
// Each partial still receives its elements in increasing order, so every result is
// bit for bit the lane_sum of that product. `partials` holds 8 * (k + 1) doubles.
template <class V>
void lane_dots(const double* __restrict g, const detail::LinearTerm* terms, std::size_t k, bool with_total,
               std::size_t n, double* __restrict partials, double* sums) {
    const std::size_t rows = k + (with_total ? 1 : 0);
    std::fill(partials, partials + 8 * rows, -0.0);
    for (std::size_t b0 = 0; b0 < n; b0 += kDotBlock)
        lane_dot_rows<V>(g, terms, k, with_total, b0, std::min(n, b0 + kDotBlock), partials);
    for (std::size_t t = 0; t < rows; ++t) sums[t] = combine_lanes(partials + 8 * t);
}

// The backward passes of the observation terms. `rows(block)` runs block(b0, b1)
// over consecutive row ranges covering every observation (the evaluator takes a
// fused predictor's dot products between them). pa, the predictor's adjoints, is
// null when nothing upstream wants them; `assign` says they were not zero-filled.

// Adds d(lanes, i) to the predictor adjoints of every row.
template <class V, class Rows, class D>
void adjoint_rows(double* pa, bool assign, const Rows& rows, const D& d) {
    rows([&](std::size_t b0, std::size_t b1) {
        for_lanes<V>(b0, b1, [&](auto lanes, std::size_t i) {
            if (assign) add_adjoint<true>(pa, i, d(lanes, i));
            else add_adjoint<false>(pa, i, d(lanes, i));
        });
    });
}

// Normal and LogNormal from the standardised residuals r: adds g r / sigma to the
// predictor adjoints and returns the lane_sum of r^2 - 1 (sigma's adjoint is g times
// that over sigma).
template <class V, class Rows>
double normal_backward(const double* __restrict cache, std::size_t n, double g, double sigma, double* pa, bool assign,
                       const Rows& rows) {
    double spread[8] = {-0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0};
    // One pass over each block adds r^2 - 1 to the spread and d(r) to the adjoints.
    const auto spread_with = [&](const auto& d) {
        const auto term = [&](auto lanes, std::size_t i) {
            const auto r = load_lanes<typename decltype(lanes)::type>(cache + i);
            if (assign) add_adjoint<true>(pa, i, d(r));
            else add_adjoint<false>(pa, i, d(r));
            return r * r - 1.0;
        };
        rows([&](std::size_t b0, std::size_t b1) { add_lanes<V>(spread, b0, b1, term); });
    };
    // g r / sigma as (g / sigma) r: one division per node instead of one per
    // observation, unless g / sigma leaves the finite range.
    const double q = g / sigma;
    if (!pa) {
        add_lanes<V>(spread, 0, n, [cache](auto lanes, std::size_t i) {
            const auto r = load_lanes<typename decltype(lanes)::type>(cache + i);
            return r * r - 1.0;
        });
    } else if (std::isfinite(q)) {
        spread_with([q](auto r) { return decltype(r)(q * r); });
    } else {
        spread_with([g, sigma](auto r) { return decltype(r)(g * r / sigma); });
    }
    return combine_lanes(spread);
}

// BernoulliLogit: g times the slopes kept by the forward pass.
template <class V, class Rows>
void bernoulli_backward(const double* __restrict slope, double g, double* pa, bool assign, const Rows& rows) {
    adjoint_rows<V>(pa, assign, rows, [slope, g](auto lanes, std::size_t i) {
        return g * load_lanes<typename decltype(lanes)::type>(slope + i);
    });
}

// PoissonLog: g (y - lambda) with the rates lambda = e^eta kept by the forward pass.
template <class V, class Rows>
void poisson_backward(const double* __restrict y, const double* __restrict rate, double g, double* pa, bool assign, const Rows& rows) {
    adjoint_rows<V>(pa, assign, rows, [y, rate, g](auto lanes, std::size_t i) {
        using T = typename decltype(lanes)::type;
        return g * (load_lanes<T>(y + i) - load_lanes<T>(rate + i));
    });
}

// ExponentialLog: g (1 - y e^eta) with the rates e^eta kept by the forward pass.
template <class V, class Rows>
void exponential_backward(const double* __restrict y, const double* __restrict rate, double g, double* pa, bool assign,
                          const Rows& rows) {
    adjoint_rows<V>(pa, assign, rows, [y, rate, g](auto lanes, std::size_t i) {
        using T = typename decltype(lanes)::type;
        return g * (1.0 - load_lanes<T>(y + i) * load_lanes<T>(rate + i));
    });
}

// ---------------------------------------------------------------- quotients

// ga[i] += g[i] / b[i] where g[i] is not zero, for i < n: the adjoint of a quotient's
// numerator. Every element divides and a select drops the skipped ones (a zero
// adjoint meeting a zero b would give NaN), so that two elements share a division.
// Adding +0 instead of skipping leaves an adjoint unchanged: one that starts at +0
// never becomes -0. With ScalarDivisor, b is one value dividing every element.
template <class V, bool ScalarDivisor = false>
void quotient_adjoints(const double* __restrict g, const double* __restrict b, double* __restrict ga, std::size_t n) {
    for_lanes<V>(0, n, [&](auto lanes, std::size_t i) {
        using T = typename decltype(lanes)::type;
        const T gi = load_lanes<T>(g + i);
        const T c = gi / (ScalarDivisor ? lanes_of<T>(*b) : load_lanes<T>(b + i));
        store_lanes(ga + i, load_lanes<T>(ga + i) + if_nonzero(gi, c, lanes_of<T>(0.0)));
    });
}

// ---------------------------------------------------------------- sums, differences, products, squares

// The adjoints of a + b, a - b or a * b over vectors, for i < n where g[i] is not
// zero: ga[i] += g[i] and gb[i] += g[i] (+-g[i] for a difference, g[i] b[i] and
// g[i] a[i] for a product), kept where WantA and WantB. Every element is computed,
// two at a time without a branch. Adding a zero g, or subtracting it, leaves an
// adjoint as it is (adjoints start at +0 and only receive additions, so none is -0):
// sums and differences need no select; a product adds +0 in place of g times an
// operand where g is zero (zero times an infinite or NaN operand would give NaN).
// ga and gb may be one array (a node reading one vector twice): a's share is stored
// before b's is loaded, as the element rule adds them.
template <class V, ElementwiseOp F, bool WantA, bool WantB>
void arithmetic_adjoints(const double* __restrict g, const double* __restrict a, const double* __restrict b,
                         double* ga, double* gb, std::size_t n) {
    static_assert(F == ElementwiseOp::Add || F == ElementwiseOp::Sub || F == ElementwiseOp::Mul);
    for_lanes<V>(0, n, [&](auto lanes, std::size_t i) {
        using T = typename decltype(lanes)::type;
        const T gi = load_lanes<T>(g + i);
        if constexpr (WantA) {
            // g times the partial 1 is g itself.
            T da = gi;
            if constexpr (F == ElementwiseOp::Mul) da = if_nonzero(gi, gi * load_lanes<T>(b + i), lanes_of<T>(0.0));
            store_lanes(ga + i, load_lanes<T>(ga + i) + da);
        }
        if constexpr (WantB) {
            const T old = load_lanes<T>(gb + i);
            // Adding g times -1 is subtracting g, which also leaves a NaN g its sign.
            if constexpr (F == ElementwiseOp::Sub)
                store_lanes(gb + i, old - gi);
            else if constexpr (F == ElementwiseOp::Mul)
                store_lanes(gb + i, old + if_nonzero(gi, gi * load_lanes<T>(a + i), lanes_of<T>(0.0)));
            else
                store_lanes(gb + i, old + gi);
        }
    });
}

// The adjoints of s + v, s - v, s * v (ScalarFirst) or v + s, v - s, v * s with a
// scalar s broadcast against a vector v, for i < n where g[i] is not zero: gv[i]
// receives v's share when WantV, and the lane_sum of s's partials (a skipped element
// adding -0) is returned when WantS. Whole groups of eight go two lanes at a time
// into the partials of lane_sum's order, the rest one at a time; selects keep the
// skip exact without a branch. Adding g times -1 is subtracting g, as above.
template <class V, ElementwiseOp F, bool ScalarFirst, bool WantS, bool WantV>
double broadcast_adjoints(const double* __restrict g, double s, const double* __restrict v, double* __restrict gv,
                          std::size_t n) {
    static_assert(F == ElementwiseOp::Add || F == ElementwiseOp::Sub || F == ElementwiseOp::Mul);
    const auto element = [&](auto lanes, std::size_t i, auto& partial) {
        using T = typename decltype(lanes)::type;
        const T gi = load_lanes<T>(g + i);
        if constexpr (WantV) {
            // As in arithmetic_adjoints: a zero g added or subtracted changes nothing.
            const T old = load_lanes<T>(gv + i);
            if constexpr (F == ElementwiseOp::Mul)
                store_lanes(gv + i, old + if_nonzero(gi, gi * s, lanes_of<T>(0.0)));
            else if constexpr (F == ElementwiseOp::Sub && ScalarFirst)
                store_lanes(gv + i, old - gi);
            else
                store_lanes(gv + i, old + gi);
        }
        if constexpr (WantS) {
            if constexpr (F == ElementwiseOp::Sub && !ScalarFirst) {
                // Subtracting +0 for a skipped element adds -0.
                partial = partial - if_nonzero(gi, gi, lanes_of<T>(0.0));
            } else {
                T ds = gi;
                if constexpr (F == ElementwiseOp::Mul) ds = gi * load_lanes<T>(v + i);
                partial = partial + if_nonzero(gi, ds, lanes_of<T>(-0.0));
            }
        }
    };
    double p[8] = {-0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0};
    V acc[4] = {simd::splat<V>(-0.0), simd::splat<V>(-0.0), simd::splat<V>(-0.0), simd::splat<V>(-0.0)};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (std::size_t j = 0; j < 4; ++j) element(LaneTag<V>{}, i + 2 * j, acc[j]);
    for (std::size_t j = 0; j < 4; ++j) simd::store(p + 2 * j, acc[j]);
    for (std::size_t l = 0; i < n; ++i, ++l) element(LaneTag<double>{}, i, p[l]);
    return combine_lanes(p);
}

// ga[i] += g[i] (2 a[i]) where g[i] is not zero, for i < n: the base's adjoints of a
// square a^2, two elements at a time with a select for the zero adjoints. Where that
// product is zero or not finite (and g is not zero) the element rule may rescue it on
// split exponents, so each pair is tested first: 1/c + 0 c is finite for usable
// products c and infinite or NaN for zero, infinite and NaN ones (and for subnormal
// ones, which the rule keeps). From a pair that fails on, the elements go one at a
// time, through rule(g, a), the rule's adjoint for a non-zero g, where needed.
template <class V, class Rule>
void square_adjoints(const double* __restrict g, const double* __restrict a, double* __restrict ga, std::size_t n,
                     const Rule& rule) {
    const V zero = simd::splat<V>(0.0), unit = simd::splat<V>(1.0);
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        const V gi = simd::load<V>(g + i);
        const V c = gi * (2.0 * simd::load<V>(a + i));
        const auto nonzero = gi != zero;
        const V test = simd::bits_and<V>(nonzero, unit / c + c * 0.0);
        if (!std::isfinite(test[0] + test[1])) break;
        const V old = simd::load<V>(ga + i);
        simd::store(ga + i, simd::select<V>(nonzero, old + c, old));
    }
    for (; i < n; ++i) {
        if (g[i] == 0.0) continue;
        const double c = g[i] * (2.0 * a[i]);
        ga[i] += std::isfinite(c) && c != 0.0 ? c : rule(g[i], a[i]);
    }
}

// ---------------------------------------------------------------- affine gathers

// The gather's rule for element i (and i + 1): gs[k[i]] += gg, element by element.
template <bool InOrder, class T>
inline void add_gathered(double* gs, const std::uint64_t* k, std::size_t i, T gg) {
    if constexpr (InOrder) {
        store_lanes(gs + i, load_lanes<T>(gs + i) + gg);
    } else if constexpr (std::is_same_v<T, double>) {
        gs[k[i]] += gg;
    } else {
        gs[k[i]] += gg[0];
        gs[k[i + 1]] += gg[1];
    }
}

// The backward rules of mu + s * x[k] (detail::AffineGatherPlan) for the shift's
// adjoints g: the shift's rule, then the scaling's, then the gather's, element by
// element, with the operations and operand orders of the three nodes' own rules. M's
// and G's adjoints were zero before, as nothing else reads them, so each "adj += c"
// is "0 + c". A broadcast elementwise rule skips an element whose adjoint is zero
// (keeping a 0 * inf partial out of the sum), Op::ShiftVector and Op::ScaleVector do
// not; either way M's adjoint is 0 + g, g times the partial 1 being g itself. The
// gradient entries (gs, the span's) receive G's adjoints in element order, as the
// gather's rule adds them; adding a zero changes no entry (an entry starting at +0
// never becomes -0), so the gather runs even where its rule would have been skipped.
// Returns the lane_sums of the partials for mu and for s.
template <class V, detail::AffineGatherPlan::Scale SF, detail::AffineGatherPlan::Shift HF, bool InOrder>
std::pair<double, double> affine_adjoints(const double* __restrict g, const double* __restrict gathered, double s,
                                          const std::uint64_t* __restrict k, double* __restrict scaled_adj,
                                          double* __restrict gathered_adj, double* __restrict gs, std::size_t n) {
    using S = detail::AffineGatherPlan::Scale;
    using H = detail::AffineGatherPlan::Shift;
    // The partials go through a chunk of kAffineFusionMax (a multiple of 8) at a time
    // and then into eight lanes in element order: lane_sum's order for any n.
    constexpr std::size_t kChunk = autodiff::detail::kAffineFusionMax;
    double mu_parts[kChunk];
    double s_parts[kChunk];
    double mu_lanes[8] = {-0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0};
    double s_lanes[8] = {-0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0};
    for (std::size_t c0 = 0; c0 < n; c0 += kChunk) {
        const std::size_t c1 = std::min(n, c0 + kChunk);
        for_lanes<V>(c0, c1, [&](auto lanes, std::size_t i) {
            using T = typename decltype(lanes)::type;
            const T zero = lanes_of<T>(0.0), neg_zero = lanes_of<T>(-0.0);
            const T gi = load_lanes<T>(g + i);
            // The shift's rule: M's adjoint and mu's partial.
            const T gm = zero + gi;
            if constexpr (HF == H::ShiftVector) store_lanes(mu_parts + (i - c0), gi);
            else store_lanes(mu_parts + (i - c0), if_nonzero(gi, gi, neg_zero));
            store_lanes(scaled_adj + i, gm);
            // The scaling's rule on M's adjoint: G's adjoint and s's partial.
            const T x = load_lanes<T>(gathered + i);
            T gg, s_part;
            if constexpr (SF == S::ScaleVector) {
                gg = zero + s * gm;
                s_part = gm * x;
            } else {
                // Mul's adjoints, of (s, G) or of (G, s): gm * s for G and gm * G for s.
                gg = if_nonzero(gm, zero + gm * s, zero);
                s_part = if_nonzero(gm, gm * x, neg_zero);
            }
            store_lanes(gathered_adj + i, gg);
            store_lanes(s_parts + (i - c0), s_part);
            // The gather's rule.
            add_gathered<InOrder>(gs, k, i, gg);
        });
        for (std::size_t i = c0; i < c1; ++i) {
            mu_lanes[i % 8] += mu_parts[i - c0];
            s_lanes[i % 8] += s_parts[i - c0];
        }
    }
    return {combine_lanes(mu_lanes), combine_lanes(s_lanes)};
}

// ---------------------------------------------------------------- span priors

// A Normal(mu, sigma) prior's adjoints over a span with 1 / sigma = inv exact:
// gs[j] -= g ((x[j] - mu) inv) inv, two entries at a time.
template <class V>
void span_normal_adjoints(const double* x, double* gs, std::size_t n, double g, double mu, double inv) {
    for_lanes<V>(0, n, [&](auto lanes, std::size_t j) {
        using T = typename decltype(lanes)::type;
        store_lanes(gs + j, load_lanes<T>(gs + j) - g * ((load_lanes<T>(x + j) - mu) * inv) * inv);
    });
}

// ---------------------------------------------------------------- hierarchical Normal terms

// The lane_sum of term(lanes, i) for i < n, in add_lanes' (and paired_terms') order.
template <class V, class Term>
VORNAK_FORCE_INLINE inline double lane_terms(std::size_t n, const Term& term) {
    double p[8] = {-0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0};
    add_lanes<V>(p, 0, n, term);
    return combine_lanes(p);
}

// Three such sums at once: term(lanes, i) returns the three terms of element i.
// AnyOrder: the terms may be taken lane pair by lane pair (elements 0, 1, 8, 9, ...
// first), which keeps each sum's additions in order but needs three accumulators
// instead of twelve; only for terms with no effect that depends on the element order.
template <class V, bool AnyOrder, class Term>
VORNAK_FORCE_INLINE inline std::array<double, 3> lane_terms3(std::size_t n, const Term& term) {
    const V z = simd::splat<V>(-0.0);
    double p[3][8];
    const std::size_t whole = n / 8 * 8;
    if constexpr (AnyOrder) {
        for (std::size_t j = 0; j < 4; ++j) {
            V acc[3] = {z, z, z};
            for (std::size_t i = 2 * j; i < whole; i += 8) {
                const auto t = term(LaneTag<V>{}, i);
                for (std::size_t c = 0; c < 3; ++c) acc[c] += t[c];
            }
            for (std::size_t c = 0; c < 3; ++c) simd::store(p[c] + 2 * j, acc[c]);
        }
    } else {
        V acc[3][4] = {{z, z, z, z}, {z, z, z, z}, {z, z, z, z}};
        for (std::size_t i = 0; i < whole; i += 8) {
            for (std::size_t j = 0; j < 4; ++j) {
                const auto t = term(LaneTag<V>{}, i + 2 * j);
                for (std::size_t c = 0; c < 3; ++c) acc[c][j] += t[c];
            }
        }
        for (std::size_t c = 0; c < 3; ++c)
            for (std::size_t j = 0; j < 4; ++j) simd::store(p[c] + 2 * j, acc[c][j]);
    }
    std::size_t i = whole;
    for (std::size_t l = 0; i < n; ++i, ++l) {
        const auto t = term(LaneTag<double>{}, i);
        for (std::size_t c = 0; c < 3; ++c) p[c][l] += t[c];
    }
    return {combine_lanes(p[0]), combine_lanes(p[1]), combine_lanes(p[2])};
}

template <class T>
inline T gather_lanes(const double* xs, const std::uint64_t* k, std::size_t i) {
    if constexpr (std::is_same_v<T, double>) return xs[k[i]];
    else return T{xs[k[i]], xs[k[i + 1]]};
}

// y ~ Normal(eta, sigma) with eta = mu + s * x[k], or eta = (mu + s * x[k]) / d for
// data d (Divide): an affine chain of at most one quotient ending in a Normal term,
// one pass over the elements instead of one per node. Every node's values are stored
// with the operation and operand order of its own rule, the standardised residuals
// are kept in `keep`, and the lane_sum of their squares is returned, as forward_obs
// sums them. Only the product forms of the scaling (s * G, G * s).
template <class V, detail::AffineGatherPlan::Scale SF, detail::AffineGatherPlan::Shift HF, bool InOrder,
          bool Divide, class Term>
double affine_normal_terms(const detail::AffineGatherPlan& p, const double* __restrict xs,
                           const std::uint64_t* __restrict k, const double* __restrict d, double* __restrict q,
                           const double* __restrict y, double* __restrict keep, std::size_t n, Term term) {
    using S = detail::AffineGatherPlan::Scale;
    using H = detail::AffineGatherPlan::Shift;
    static_assert(SF != S::ScaleVector);
    const double s = *p.s, mu = *p.mu;
    double* __restrict gathered = p.gathered;
    double* __restrict scaled = p.scaled;
    double* __restrict shifted = p.shifted;
    return lane_terms<V>(n, [=](auto lanes, std::size_t i) {
        using T = typename decltype(lanes)::type;
        const T gv = InOrder ? load_lanes<T>(xs + i) : gather_lanes<T>(xs, k, i);
        store_lanes(gathered + i, gv);
        const T mv = SF == S::ScalarSecond ? gv * s : s * gv;
        store_lanes(scaled + i, mv);
        T eta = HF == H::ScalarSecond ? mv + mu : mu + mv;
        store_lanes(shifted + i, eta);
        if constexpr (Divide) {
            eta = eta / load_lanes<T>(d + i);
            store_lanes(q + i, eta);
        }
        T r;
        const T sq = term(eta, load_lanes<T>(y + i), r);
        store_lanes(keep + i, r);
        return sq;
    });
}

// The backward rules of the same chain for the Normal term's adjoint g, in one pass:
// the term's (g / sigma) r into eta's adjoints, the quotient's into the shift's, then
// the shift's, the scaling's and the gather's, each element with the operations and
// operand orders of the nodes' own rules (see affine_adjoints; the product forms skip
// a zero adjoint element by element, so the pass needs no test of whole nodes first).
// Every adjoint it writes was zero-filled and has no other writer ("adj += c" is
// "0 + c"); gs receives G's adjoints in element order. Returns the lane_sums of
// r^2 - 1 (sigma's, over g / sigma), of mu's partials and of s's. qg = g / sigma,
// which the caller has checked to be finite.
template <class V, detail::AffineGatherPlan::Scale SF, detail::AffineGatherPlan::Shift HF, bool InOrder,
          bool Divide>
std::array<double, 3> affine_normal_adjoints(const detail::AffineGatherPlan& p, const double* __restrict r,
                                             double qg, const double* __restrict d, double* __restrict q_adj,
                                             const std::uint64_t* __restrict k, double* __restrict gs,
                                             std::size_t n) {
    using H = detail::AffineGatherPlan::Shift;
    const double s = *p.s;
    const double* __restrict gathered = p.gathered;
    double* __restrict shifted_adj = p.shifted_adj;
    double* __restrict scaled_adj = p.scaled_adj;
    double* __restrict gathered_adj = p.gathered_adj;
    // In group order every gradient entry receives one adjoint, so the order of the
    // elements matters to nothing but the three sums. In any other order the pass
    // leaves G's adjoints for gather_adjoints, whose sums per entry keep element order.
    return lane_terms3<V, true>(n, [=](auto lanes, std::size_t i) {
        using T = typename decltype(lanes)::type;
        const T zero = lanes_of<T>(0.0), neg_zero = lanes_of<T>(-0.0);
        const T ri = load_lanes<T>(r + i);
        const T spread = ri * ri - 1.0;
        // The term's rule.
        T gi = zero + qg * ri;
        if constexpr (Divide) {
            // The quotient's rule for its numerator.
            store_lanes(q_adj + i, gi);
            gi = zero + if_nonzero(gi, gi / load_lanes<T>(d + i), zero);
        }
        store_lanes(shifted_adj + i, gi);
        // The shift's rule: M's adjoint and mu's partial.
        const T gm = zero + gi;
        const T mu_part = HF == H::ShiftVector ? gi : if_nonzero(gi, gi, neg_zero);
        store_lanes(scaled_adj + i, gm);
        // The scaling's rule: G's adjoint and s's partial.
        const T gg = if_nonzero(gm, zero + gm * s, zero);
        const T s_part = if_nonzero(gm, gm * load_lanes<T>(gathered + i), neg_zero);
        store_lanes(gathered_adj + i, gg);
        // The gather's rule, here for indices in group order.
        if constexpr (InOrder) add_gathered<true>(gs, k, i, gg);
        return std::array<T, 3>{spread, mu_part, s_part};
    });
}

// The gather's rule gs[k[i]] += gg[i] for every element i in increasing order, entry
// by entry: `order` lists the elements of entry e (stably sorted by index) from
// starts[e] to starts[e + 1], so each entry adds its adjoints in element order, the
// same bits as the rule, while four entries' chains of additions run side by side
// instead of each waiting on the last store to the same entry.
inline void gather_adjoints(const double* __restrict gg, const std::uint32_t* __restrict order,
                            const std::uint64_t* __restrict starts, std::size_t entries, double* __restrict gs) {
    std::size_t e = 0;
    for (; e + 4 <= entries; e += 4) {
        double a[4];
        const std::uint32_t* o[4];
        std::size_t len[4];
        for (std::size_t q = 0; q < 4; ++q) {
            a[q] = gs[e + q];
            o[q] = order + starts[e + q];
            len[q] = starts[e + q + 1] - starts[e + q];
        }
        const std::size_t common = std::min(std::min(len[0], len[1]), std::min(len[2], len[3]));
        for (std::size_t t = 0; t < common; ++t)
            for (std::size_t q = 0; q < 4; ++q) a[q] += gg[o[q][t]];
        for (std::size_t q = 0; q < 4; ++q) {
            for (std::size_t t = common; t < len[q]; ++t) a[q] += gg[o[q][t]];
            gs[e + q] = a[q];
        }
    }
    for (; e < entries; ++e) {
        double a = gs[e];
        for (std::uint64_t j = starts[e]; j < starts[e + 1]; ++j) a += gg[order[j]];
        gs[e] = a;
    }
}

}  // namespace vornak::autodiff::kernels
