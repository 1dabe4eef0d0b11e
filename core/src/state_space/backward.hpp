// The backward conditional of one step of the square-root recursion, x_t given x_{t+1}:
// its gain J and conditional root L, made from the prediction's own basis or, where that
// basis is ill-conditioned or dwarfs the noise, from the joint stack of both states; and
// the observation each step judges its directions against.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>

#include "base/inline.hpp"
#include "base/stop.hpp"
#include "state_space/detail.hpp"
#include "state_space/kernels.hpp"
#include "state_space/model.hpp"
#include "state_space/step_buffers.hpp"

namespace vornak::state_space::detail {

// Every entry of L Lᵀ is finite. When the largest |L_ij| is small enough that no sum
// of 2n products can overflow, that follows from L being finite and the product need
// not be formed; otherwise it is formed and examined.
bool root_covariance_finite(std::span<const double> l, std::size_t n, std::size_t cols, std::span<double> buffer);

// Whether a step's backward conditional is made by augmented_backward rather than from
// the prediction's own basis. J solves J Ŝ = G with G = S Bᵀ, and row Gram–Schmidt keeps
// B orthonormal only to about ε over the smallest relative pivot ρ; G, summed from the
// large entries of S, takes that error over ρ once more, so J is off by about ε/ρ². A
// pivot 10⁻⁶ of its row (an initial covariance of 1e12 against unit noise, a seasonal's
// effects not yet told apart) leaves J wrong in its fourth digit, and at 10⁻⁸ wholly.
// Below 2⁻¹⁰ the augmented form is used; above it the error stays below about 1e-10
// (measured against 120-digit references), and such steps keep the plain form's bits.
inline bool ill_conditioned(const double* s_hat, std::size_t n, const double* scales, const std::size_t* order,
                     std::size_t rank) {
    constexpr double kIllConditioned = 0x1p-10;
    for (std::size_t k = 0; k < rank; ++k)
        if (s_hat[order[k] * n + k] <= kIllConditioned * scales[order[k]]) return true;
    return false;
}

// The observation noise of an informative step t (see NextInformative) in the state's
// units, σ = √h_t over the length of its observation row, which is not zero (σ is +∞
// where |z_t|² underflows to zero).
struct ObservationNoise {
    double length2 = 1.0;   // |z_t|²
    double variance = 0.0;  // h_t

    ObservationNoise() = default;
    ObservationNoise(const LinearGaussianStateSpace& model, std::size_t t) {
        const auto z = model.observation_row_at(t);
        length2 = dot(z.data(), z.data(), z.size());
        variance = model.observation_variance_at(t);
    }

    double sigma() const { return std::sqrt(variance) / std::sqrt(length2); }

    // Whether the prediction's rows [T S | R_Q], whose n scales are given, are far larger
    // than the noise (a diffuse start). The plain form makes L by cancellation and leaves
    // a rounding of about ε·|S| in rows whose conditional spread is exactly zero: at an
    // initial variance of 1e16 a slope without innovation moved by 1e-8 along sampled
    // paths. augmented_backward makes such copied rows exact, and a row of S that T
    // copies is a row of the prediction too, whose scales the orthogonalisation has
    // already taken. Below 2¹⁶·σ the rounding stays within about 1e-11 of the noise.
    //
    // With `exponents` the rows are scaled (see scales.hpp): row i's scale is 2^{E_i} times
    // its given one. The same comparison then runs with the rows and the noise brought
    // near 1 by one power of two, which changes no rounding, so that neither square
    // leaves the range.
    template <class N>
    VORNAK_FORCE_INLINE bool dwarfed_by(const double* scales, N n, const ScaleExponent* exponents) const {
        double largest = 0.0;
        if (exponents) [[unlikely]] {
            const int shift = std::ilogb(variance) / 2;
            for (std::size_t i = 0; i < n; ++i)
                largest = std::max(largest, times_power_of_two(scales[i], exponents[i] - shift));
            return largest * largest * length2 >= 0x1p32 * times_power_of_two(variance, -2 * shift);
        }
        for (std::size_t i = 0; i < n; ++i) largest = std::max(largest, scales[i]);
        // largest ≥ 2¹⁶·σ, squared.
        return largest * largest * length2 >= 0x1p32 * variance;
    }
};

// Whether passes make the list of finest noises even where every step has one row and one
// variance, whose next informative step's noise is the finest anyway (see
// NextInformative::needs_finest). Only tests turn it on, to compare the two.
bool finest_list_always();
void set_finest_list_always(bool on);

// The observation that tells how finely x_{t+1} will be resolved, which the backward
// conditional of step t judges its directions against: the finest (smallest σ) of those
// of the steps from t on that tell something, a step telling something when it has a
// value and an observation row that is not zero. Every later value still sees x_{t+1},
// and a direction dropped against a coarser noise loses what a finer later value tells of
// it: judged against the next such step's noise alone, an AR(5) block without noise seen
// through rows of 1e-77 and, from the 85th value on, through rows of 6.5e-3 kept its
// filtered spread wherever the rows were weak (a smoothed variance 3.4e4 times the exact
// one). For a constant row and variance, and so for every step of a model without
// per-time ones, that is step t's own. There is none after the last step that tells
// something.
class NextInformative {
  public:
    // `finest`: per step, the step whose noise is the finest from it on (see finest_into),
    // for a pass over per-time rows or variances; null where every step has one noise.
    NextInformative(const LinearGaussianStateSpace& model, std::span<const double> observations,
                    const std::size_t* finest = nullptr)
        : model_(model),
          observations_(observations),
          finest_(finest),
          varying_(model.observation_rows.has_value()),
          constant_(!model.observation_rows && !model.observation_variances),
          model_row_zero_(all_zero(model.observation)),
          at_(observations.size()) {}

    // Whether step t's observation tells something about x_{t+1}.
    bool informative(std::size_t t) const {
        if (std::isnan(observations_[t])) return false;
        return varying_ ? !all_zero(model_.observation_row_at(t)) : !model_row_zero_;
    }

    // Whether rows or variances are given per time, so that the steps' noises may differ.
    bool per_time() const { return !constant_; }

    // Whether a pass over this series needs the list finest_into makes: not where every
    // step has one row and one variance, whose next informative step's noise is then the
    // finest from it on. The rows are alike where they equal the rows one step later
    // bit for bit, one comparison over the list (a sign of zero apart only costs the list).
    bool needs_finest() const {
        if (constant_) return false;
        if (finest_list_always()) return true;
        const std::size_t steps = observations_.size();
        if (steps < 2) return false;
        const auto shifted_alike = [](const double* values, std::size_t count, std::size_t width) {
            return std::memcmp(values, values + width, (count - width) * sizeof(double)) == 0;
        };
        const std::size_t n = model_.dimension;
        if (varying_ && !shifted_alike(model_.observation_rows->values.data(), steps * n, n)) return true;
        return model_.observation_variances && !shifted_alike(model_.observation_variances->data(), steps, 1);
    }

    // finest[t] for every step: the informative step from t on with the smallest σ, the
    // nearest on a tie; the series' length after the last one. One scan from the end; a
    // step whose row and variance equal the next informative step's has its σ.
    void finest_into(std::span<std::size_t> finest) const {
        const std::size_t steps = observations_.size();
        const std::size_t n = model_.dimension;
        // Row t at rows + t·row_stride, variance t at variances[t·variance_stride].
        const double* rows = varying_ ? model_.observation_rows->values.data() : model_.observation.data();
        const std::size_t row_stride = varying_ ? n : 0;
        const double* variances =
            model_.observation_variances ? model_.observation_variances->data() : &model_.observation_variance;
        const std::size_t variance_stride = model_.observation_variances ? 1 : 0;
        const double* y = observations_.data();
        std::size_t best = steps;
        double best_sigma = 0.0;
        std::size_t later = steps;  // the next informative step
        for (std::size_t t = steps; t-- > 0;) {
            finest[t] = best;
            if (std::isnan(y[t])) continue;
            const double* z = rows + t * row_stride;
            const double h = variances[t * variance_stride];
            if (later < steps && h == variances[later * variance_stride] &&
                std::equal(z, z + n, rows + later * row_stride)) {
                if (best == later) best = t;
            } else {
                if (varying_ ? all_zero({z, n}) : model_row_zero_) continue;
                const double sigma = ObservationNoise(model_, t).sigma();
                if (best == steps || !(sigma > best_sigma)) {
                    best = t;
                    best_sigma = sigma;
                }
            }
            finest[t] = best;
            later = t;
        }
    }

    // The noise step t judges against, or nothing. Steps are asked for in increasing
    // order: without a list the series is scanned once for the next informative step,
    // whose noise is every step's.
    const ObservationNoise* from(std::size_t t) {
        if (finest_) {
            const std::size_t at = finest_[t];
            if (at == observations_.size()) return nullptr;
            if (at != at_) {
                at_ = at;
                noise_ = ObservationNoise(model_, at_);
            }
            return &noise_;
        }
        if (!scanned_ || t > at_) {
            scanned_ = true;
            at_ = t;
            while (at_ < observations_.size() && !informative(at_)) ++at_;
            if (at_ < observations_.size() && !(constant_ && noise_made_)) {
                noise_ = ObservationNoise(model_, at_);
                noise_made_ = true;
            }
        }
        return at_ < observations_.size() ? &noise_ : nullptr;
    }

    // How many steps run up to and including the last that tells something; 0 when none does.
    std::size_t informed_steps() const {
        for (std::size_t t = observations_.size(); t-- > 0;)
            if (informative(t)) return t + 1;
        return 0;
    }

  private:
    static bool all_zero(std::span<const double> z) {
        return std::all_of(z.begin(), z.end(), [](double v) { return v == 0.0; });
    }

    const LinearGaussianStateSpace& model_;
    std::span<const double> observations_;
    const std::size_t* finest_;
    bool varying_;   // per-time rows
    bool constant_;  // neither per-time rows nor per-time variances: one noise for every step
    bool model_row_zero_;
    bool scanned_ = false;
    bool noise_made_ = false;
    std::size_t at_;
    ObservationNoise noise_;
};

// What augmented_backward needs besides the factor S: the model's T and R_Q (n × n), the
// step's noise scale and its working storage (see PassWorkspace::augmented).
struct Augmented {
    const double* transition;
    const double* process_root;
    double noise;
    double* values;        // 6n² + 4n
    std::size_t* indices;  // 3n
    // The exponents of x_t and x_{t+1} in scaled coordinates (see scales.hpp); nullptr
    // when they are all 0.
    const ScaleExponent* lower = nullptr;
    const ScaleExponent* upper = nullptr;
    // The run's, read between rows and pivots: at 300 coordinates one deflation takes a
    // sixth of a second. Null for a state too small to need it (see pivots_read_flag).
    const stop::Flag* flag = nullptr;
};

// The backward conditional of one step from the joint stack
//     [T S | R_Q]   x_{t+1}, whose rows are pivoted on,
//     [S   |  0 ]   x_t, deflated alongside,
// by the orthogonalisation's arithmetic: rows scaled to a largest entry of 1, largest
// norm first (the later row on a tie), two projection passes. The lower rows'
// coefficients are G and what is left of them is L, so G, L and the pivots Ŝ come out of
// one deflation, and J Ŝ_r = G is then solved as accurately as Ŝ itself is known:
// rows deflated along with their regressors are the stable form of a least-squares
// solve, where products with a basis that lost its orthogonality are not.
//
// Which directions of x_{t+1} are conditioned on. Keeping a direction whose spread ŝ is
// tiny costs the backward recursion the rounding its row carries, about ε·row/ŝ of that
// spread, and a deterministic mode that decays (an autoregression without innovation)
// multiplies it by the inverse of its decay at every step further back. Dropping it
// loses what later observations still say about it, about ŝ/σ of its spread, σ being
// the observation noise in the state's units. The two balance at ŝ² = ε·row·σ, and a row
// at or below that (or below the orthogonalisation's own rounding threshold) is not
// pivoted on; it is still deflated by the others. Rejected: a cut-off relative to the
// row alone (pivots below 2⁻²⁴ of it), which drops a trend's level once an initial
// covariance of 1e16 dwarfs unit noise, though that level is then exact to 1e-8 of the
// row; and none at all, which lets the backward recursion multiply the rounding of a
// decaying mode by 1e4 and more. Against 120-digit references, a balance constant from
// 1e-18 to 1e-13 in place of ε keeps every tested system within 1e-7.
//
// False when J or L Lᵀ holds a non-finite value, or when a request to stop came first.
bool augmented_backward(std::size_t n, const double* __restrict s, const Augmented& aug, double* __restrict j_gain,
                        double* __restrict l_root);

// J and L of backward_conditional from the prediction's own basis (see there). With a
// stop flag (a large state's: its products take a good part of a second at 1,000
// coordinates) a request seen between blocks of rows gives up with false, with the bits
// of a run without one.
template <class V, class N, class Cols>
VORNAK_FORCE_INLINE inline bool conditional_from_basis(N n, const double* __restrict s,
                                                       const double* __restrict s_hat, const double* __restrict b,
                                                       const std::size_t* __restrict order, std::size_t r,
                                                       Cols pred_cols, const ProcessColumns& process,
                                                       const StepBuffers& buf, double* j_gain, double* l_root,
                                                       const stop::Flag* flag) {
    using detail::combine_rows;
    using detail::combine_rows_each;
    constexpr std::size_t kBlock = 16;
    const auto two_n = detail::twice(n);
    const std::size_t nn = n * n;
    // G_ik = Σ_j S_ij B_kj over the columns of B that belong to T S, kept as Gᵀ.
    double* __restrict st = buf.transposed;
    double* __restrict gt = buf.projection;
    detail::transpose_square(s, n, st);
    if (!combine_rows_each<V>([&](std::size_t j) { return st + j * n; }, b, pred_cols, r, n, -0.0, n, gt, n, flag))
        return false;
    // L = [S | 0] - G B: the covariance of x_t left once x_{t+1} is known. Each row's
    // sums G_i· B are made in place in L's row, two rows at a time, G row by row
    // (n × r) in the covariance buffer, free until the finiteness check.
    double* __restrict g = buf.covariance;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = 0; k < r; ++k) g[i * r + k] = gt[k * n + i];
    if (!combine_rows_each<V>([&](std::size_t k) { return b + k * pred_cols; }, g, r, n, r, -0.0, pred_cols, l_root,
                              two_n, flag))
        return false;
    double* __restrict process_sum = buf.gain;  // free until the back-substitution
    for (std::size_t i = 0; i < n; ++i) {
        double* li = l_root + i * two_n;
        for (std::size_t jj = 0; jj < n; ++jj) li[jj] = s[i * n + jj] - li[jj];
        if (pred_cols == two_n) {
            for (std::size_t jj = n; jj < two_n; ++jj) li[jj] = 0.0 - li[jj];
        } else {
            // A left-out column's sum is a signed zero, and 0.0 minus it is +0.0.
            for (std::size_t e = 0; e < pred_cols - n; ++e) process_sum[e] = li[n + e];
            for (std::size_t jj = n; jj < two_n; ++jj) li[jj] = 0.0;
            for (std::size_t e = 0; e < pred_cols - n; ++e) li[n + process_column(n, process, e)] = 0.0 - process_sum[e];
        }
    }
    // J Ŝ_r = G by back-substitution over the pivots, all rows of J at once (kept
    // as Jᵀ); directions that got no predicted variance keep a zero gain.
    double* __restrict jt = buf.gain_transposed;
    double* __restrict sum = buf.row_sum;
    double* __restrict coef = buf.gain;
    for (std::size_t i = 0; i < nn; ++i) jt[i] = 0.0;
    for (std::size_t k = r; k-- > 0;) {
        if (flag && k % kBlock == 0 && stop::requested(flag)) return false;
        for (std::size_t mm = k + 1; mm < r; ++mm) coef[mm - k - 1] = s_hat[order[mm] * n + k];
        combine_rows<V>([&](std::size_t e) { return jt + order[k + 1 + e] * n; }, coef, r - k - 1, -0.0, n, sum);
        const double d = s_hat[order[k] * n + k];
        double* col = jt + order[k] * n;
        for (std::size_t i = 0; i < n; ++i) col[i] = (gt[k * n + i] - sum[i]) / d;
    }
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) j_gain[i * n + j] = jt[j * n + i];
    return true;
}

// The same for a large state, which reads `flag`: out of line, each on its own lanes, so
// that a small state's step keeps the inlined products as they were.
bool conditional_from_basis_pairs(std::size_t n, const double* s, const double* s_hat, const double* b,
                                  const std::size_t* order, std::size_t r, std::size_t pred_cols,
                                  const ProcessColumns& process, const StepBuffers& buf, double* j_gain,
                                  double* l_root, const stop::Flag* flag);
#if VORNAK_WIDE_STATE_LANES
bool conditional_from_basis_quads(std::size_t n, const double* s, const double* s_hat, const double* b,
                                  const std::size_t* order, std::size_t r, std::size_t pred_cols,
                                  const ProcessColumns& process, const StepBuffers& buf, double* j_gain,
                                  double* l_root, const stop::Flag* flag);
#endif

// The backward conditional of one step, x_t given x_{t+1}: its gain J (n × n) into
// j_gain and its conditional root L (n × 2n) into l_root, from the factor S of x_t, the
// prediction's factor Ŝ, basis B (n × pred_cols) and its r pivots; or, for an
// ill-conditioned prediction (`augmented` given, see ill_conditioned), from S alone by
// augmented_backward. False when J or L Lᵀ holds a non-finite value, or when a request to
// stop came first (`flag`: a large state's, null otherwise). In scaled coordinates
// (`lower`, `upper`: the exponents of x_t and x_{t+1}) J maps the scaled x_{t+1} to the
// scaled x_t.
template <class V, class N, class Cols>
VORNAK_FORCE_INLINE inline bool backward_conditional(N n, const double* __restrict s, const double* __restrict s_hat,
                                                     const double* __restrict b, const std::size_t* __restrict order,
                                                     std::size_t r, Cols pred_cols, const ProcessColumns& process,
                                                     bool is_static, const StepBuffers& buf, double* j_gain,
                                                     double* l_root, const Augmented* augmented,
                                                     const ScaleExponent* lower = nullptr,
                                                     const ScaleExponent* upper = nullptr,
                                                     const stop::Flag* flag = nullptr) {
    const auto two_n = detail::twice(n);
    const std::size_t nn = n * n;
    if (is_static) {
        std::fill_n(j_gain, nn, 0.0);
        for (std::size_t i = 0; i < n; ++i)
            j_gain[i * n + i] = upper ? times_power_of_two(1.0, upper[i] - lower[i]) : 1.0;
        std::fill_n(l_root, 2 * nn, 0.0);
    } else if (augmented) {
        return augmented_backward(n, s, *augmented, j_gain, l_root);
    } else if (flag) [[unlikely]] {
        bool made;
#if VORNAK_WIDE_STATE_LANES
        if constexpr (!std::is_same_v<V, simd::f64x2>)
            made = conditional_from_basis_quads(n, s, s_hat, b, order, r, pred_cols, process, buf, j_gain, l_root,
                                                flag);
        else
#endif
            made = conditional_from_basis_pairs(n, s, s_hat, b, order, r, pred_cols, process, buf, j_gain, l_root,
                                                flag);
        if (!made) return false;
    } else {
        conditional_from_basis<V>(n, s, s_hat, b, order, r, pred_cols, process, buf, j_gain, l_root, nullptr);
    }
    return detail::all_finite_pairs(j_gain, nn) &&
           root_covariance_finite(std::span<const double>(l_root, 2 * nn), n, two_n,
                                  std::span<double>(buf.covariance, nn));
}


}  // namespace vornak::state_space::detail
