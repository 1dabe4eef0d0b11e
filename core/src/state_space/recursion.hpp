// The forward square-root Kalman recursion: the chain of steps that carries a factor S of
// the state covariance (P = S Sᵀ) through every prediction and update, rebuilt by
// orthogonalising stacked rows, so covariances stay symmetric and positive semidefinite
// even when the process noise is rank-deficient.
//
// What a step makes that no later step reads (its backward conditional and the
// covariances rebuilt from its factors) goes to a Products object: InlineProducts makes
// it at once; the pipeline (pipeline.hpp) keeps the step's inputs and makes it on other
// threads. The step itself is the same arithmetic either way.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/inline.hpp"
#include "base/stop.hpp"
#include "state_space/backward.hpp"
#include "state_space/carried.hpp"
#include "state_space/detail.hpp"
#include "state_space/left_out.hpp"
#include "state_space/model.hpp"
#include "state_space/pass.hpp"
#include "state_space/scales.hpp"
#include "state_space/schur.hpp"
#include "state_space/step_buffers.hpp"

namespace vornak::state_space::detail {

inline constexpr double kLogTwoPi = 1.8378770664093453;

// The largest ratio of an observation's predicted variance F to its noise variance h
// that the update resolves. Its rows S − k uᵀ cancel down to what the noise leaves, and
// keep a rounding of about ε·√F, a variance error of ε²·F against h: beyond 2⁸⁰ that is
// more than 2⁻²⁴ of the noise, and further on the prediction's rank cut-off drops the
// noise altogether (an initial variance of 1e28 against unit noise returned a log
// likelihood 0.4 off). A NaN F fails here too, as the orthogonalisation would.
inline constexpr double kWidestResolved = 0x1p80;

// The refusal of step t, naming the initial covariance unless the process covariance
// alone puts the observation beyond what the update resolves.
inline std::unexpected<StateSpaceError> unresolved_noise(const LinearGaussianStateSpace& model, std::size_t t) {
    const auto z = model.observation_row_at(t);
    const std::size_t n = z.size();
    double process = 0.0;
    for (std::size_t i = 0; i < n; ++i) process += z[i] * dot(model.process_covariance.data() + i * n, z.data(), n);
    const double h = model.observation_variance_at(t);
    const bool from_process = !(h + process <= kWidestResolved * h);
    return fail(StateSpaceError::Kind::NumericalFailure,
                fmt::format("{} is too large for the observation variance at index {}: the predicted variance of "
                            "the observation exceeds it more than 2^80-fold, beyond what the square-root recursion "
                            "resolves",
                            from_process ? "process covariance" : "initial covariance", t));
}

// The refusal of step t when observation t would see more of the spread the rank cut-offs
// left out than it resolves (see LeftOut), or, in the transition's Schur coordinates, when
// a coordinate's spread is a remainder of far larger ones (see SchurBasis::to_caller).
inline std::unexpected<StateSpaceError> unresolved_spread(std::size_t t) {
    return std::unexpected(StateSpaceError{
        StateSpaceError::Kind::NumericalFailure,
        fmt::format("predicted state covariance is too large for the observation variance at index {}: the "
                    "observation would see more of the spread the square-root recursion leaves out at its rounding "
                    "than it resolves",
                    t),
        StateSpaceError::Cause::UnresolvedSpread, t});
}

// Whether S Sᵀ is finite for a factor S just orthogonalised from rows whose largest
// entries are `scales`, `cols` entries each: |S_i| ≤ √cols·scale_i, so no entry of S Sᵀ,
// nor any partial sum of one, exceeds cols·max scale². Where that bound is not met the
// covariance is formed and examined. With `exponents` S is scaled (see scales.hpp), and
// the covariance judged is the caller's, D S Sᵀ D.
template <class N>
VORNAK_FORCE_INLINE inline bool covariance_finite(const double* s, N n, const double* scales, std::size_t cols,
                                                  double* buffer, const ScaleExponent* exponents) {
    double largest = 0.0;
    if (exponents) [[unlikely]] {
        for (std::size_t i = 0; i < n; ++i) largest = std::max(largest, times_power_of_two(scales[i], exponents[i]));
    } else {
        for (std::size_t i = 0; i < n; ++i) largest = std::max(largest, scales[i]);
    }
    if (largest * largest * static_cast<double>(cols) <= 0x1p-4 * std::numeric_limits<double>::max()) return true;
    if (!exponents)
        return root_covariance_finite(std::span<const double>(s, n * n), n, n, std::span<double>(buffer, n * n));
    root_covariance_into(std::span<const double>(s, n * n), n, n, std::span<double>(buffer, n * n));
    unscale_covariance(buffer, exponents, n);
    return all_finite(std::span<const double>(buffer, n * n));
}

// The products of a step made at once: the backward conditional into the pass's lists,
// and the covariances rebuilt from their factors. V is the lane group, N the state size.
// The step loop takes it by value, so that its fields stay in registers.
template <class V, class N>
struct InlineProducts {
    // Carries a block beside S (see CarriedBlock).
    static constexpr bool kCarriesBlock = true;

    SquareRootPass& out;
    StepBuffers buf;
    N n;
    bool backward;     // whether the pass keeps backward conditionals
    bool covariances;  // whether it keeps covariance lists
    bool is_static;
    const SchurBasis* basis;  // in the Schur coordinates, covariances come from U S in buf.caller_root
    // The run's, for a large state (see pivots_read_flag), read between blocks of the
    // covariances' rows; null otherwise. A covariance left part-way is never returned: the
    // steps, or the pass after them, report the stop.
    const stop::Flag* flag;

    void reach(std::size_t) {}

    // The flag as the covariances read it: none where the size is a compile-time constant.
    VORNAK_FORCE_INLINE const stop::Flag* rows_flag() const {
        if constexpr (std::is_same_v<N, std::size_t>) return flag;
        return nullptr;
    }

    // A step that reuses the last one's results. After the last informative step it
    // copies what no reader reads.
    VORNAK_FORCE_INLINE void reused(std::size_t t, std::size_t) {
        const std::size_t nn = n * n;
        if (backward) {
            std::copy_n(out.gains.data() + (t - 1) * nn, nn, out.gains.data() + t * nn);
            std::copy_n(out.conditional_roots.data() + (t - 1) * 2 * nn, 2 * nn,
                        out.conditional_roots.data() + t * 2 * nn);
        }
        if (covariances)
            std::copy_n(out.predicted_covariances.data() + (t - 1) * nn, nn, out.predicted_covariances.data() + t * nn);
    }

    // Once step t's prediction is made: its backward conditional, when it has one, from
    // the factor S of x_t, the prediction's factor Ŝ, basis B and its pivots, or from the
    // joint stack (`augmented`, see ill_conditioned). The step's own buffers and process
    // columns come as arguments: held here as copies, they cost a large state's step some
    // 1% more. False when the conditional holds a non-finite value.
    // `lower` and `upper` are the exponents of x_t and x_{t+1} (nullptr: all 0).
    template <class Cols>
    VORNAK_FORCE_INLINE bool prediction_made(std::size_t t, bool conditional, const double* s, const double* s_hat,
                                             const double* basis_rows, const std::size_t* order, std::size_t rank,
                                             Cols pred_cols, const ProcessColumns& process,
                                             const StepBuffers& step, const Augmented* augmented,
                                             const ScaleExponent* lower, const ScaleExponent* upper) {
        if (!conditional) return true;
        const std::size_t nn = n * n;
        return backward_conditional<V>(n, s, s_hat, basis_rows, order, rank, pred_cols, process, is_static, step,
                                       out.gains.data() + t * nn, out.conditional_roots.data() + t * 2 * nn,
                                       augmented, lower, upper, rows_flag());
    }

    // Ŝ, the factor of the predicted covariance, now in s; its rows scaled by 2^-exponents
    // (nullptr: not scaled).
    VORNAK_FORCE_INLINE void predicted(std::size_t t, const double* s, const ScaleExponent* exponents) {
        if (!covariances) return;
        if (basis) s = buf.caller_root;
        transpose_square(s, n, buf.transposed);
        double* cov = out.predicted_covariances.data() + t * n * n;
        if (!covariance_of_root<V>(s, buf.transposed, n, buf.row_sum, cov, rows_flag())) return;
        if (exponents) [[unlikely]]
            unscale_covariance(cov, exponents, n);
    }

    // The filtered factor, now in s; after a missing value S is still Ŝ, whose transpose
    // is at hand.
    VORNAK_FORCE_INLINE void filtered(std::size_t t, const double* s, bool reuse, bool missing,
                                      const ScaleExponent* exponents) {
        if (!covariances) return;
        const std::size_t nn = n * n;
        double* cov = out.filtered_covariances.data() + t * nn;
        if (reuse) {
            std::copy_n(cov - nn, nn, cov);
            return;
        }
        if (basis) s = buf.caller_root;
        if (!missing) transpose_square(s, n, buf.transposed);
        if (!covariance_of_root<V>(s, buf.transposed, n, buf.row_sum, cov, rows_flag())) return;
        if (exponents) [[unlikely]]
            unscale_covariance(cov, exponents, n);
    }
};

// What the steps carry from one to the next besides the factor and its buffers: the
// running log likelihood and the first failures. Plain values: an error is made once, at
// the end.
struct StepsSoFar {
    double log_likelihood = 0.0;
    // The first failure of the step's own products, once the recursion runs on as the
    // filter: its step, and whether a backward conditional or a predicted covariance
    // failed.
    std::size_t own_at = SquareRootPass::kNoStep;
    bool own_predicted = false;
    // What a Sample pass records for the filter's verdict (see SquareRootPass).
    std::size_t unfinite_predicted = SquareRootPass::kNoStep;
    std::size_t unfinite_filtered = SquareRootPass::kNoStep;

    // A Sample pass's record that step t's predicted covariance would not be finite. After
    // the last informative step it makes no backward conditional either, whose own check
    // would meet a covariance that overflows, and there the prediction's fails the pass,
    // so that the draws refuse what the filter refuses.
    void predicted_not_finite(std::size_t t, std::size_t informed) {
        if (unfinite_predicted == SquareRootPass::kNoStep) unfinite_predicted = t;
        if (t >= informed && own_at == SquareRootPass::kNoStep) {
            own_at = t;
            own_predicted = true;
        }
    }

    // The pass's running results into `out` once its steps are done, and its own failure.
    Expected<void> finish(SquareRootPass& out) const {
        out.log_likelihood = log_likelihood;
        out.first_unfinite_predicted = unfinite_predicted;
        out.first_unfinite_filtered = unfinite_filtered;
        if (own_at == SquareRootPass::kNoStep) [[likely]]
            return {};
        if (auto refused = filter_refusal(out)) return std::unexpected(std::move(*refused));
        return product_failure(non_finite_at(own_predicted ? "predicted state" : "backward conditional", own_at));
    }
};

// Where the plain steps (see run_steps) stopped for a change of scales, or the pipeline's
// scaled steps for a block to be carried beside S (see CarriedBlock), with what the steps
// after them go on from: the factor at the start of step t in buf.root, its rows' largest
// entries in buf.orthogonal.scales and the left-out spread in buf.left_out, and these.
struct Handover {
    bool needed = false;
    bool scaled = false;  // from scaled steps, whose coordinates' scales go on
    std::size_t t = 0;
    StepsSoFar so_far;
    bool left_out_any = false;
    CoordinateScales scales{};
    CarriedBlock::State carried;
};

// The left-out spread over its step buffers, its rows on the lane group V.
template <class V, class N>
VORNAK_FORCE_INLINE inline LeftOut left_out_over(const StepBuffers& buf, N n) {
    const std::size_t ld = lane_stride(std::size_t{n});
#if VORNAK_WIDE_STATE_LANES
    constexpr bool wide = std::is_same_v<V, Lanes4>;
#else
    constexpr bool wide = false;
#endif
    return {buf.left_out, buf.left_out_product, buf.left_out + n * ld, buf.left_out_index, ld, wide};
}

// p = T a over T's non-zero entries (see nonzero_entries). The products 0·a_j left out (a
// is finite) could only give a sum that ends at zero another sign, so such rows are summed
// whole, from T's dense rows `t`.
template <class N>
VORNAK_FORCE_INLINE inline void predict_mean(const double* t, N n, const StepBuffers& buf, const double* a,
                                             double* p) {
    const std::size_t* starts = buf.transition_starts;
    for (std::size_t i = 0; i < n; ++i) {
        double sum = -0.0;
        for (std::size_t e = starts[i]; e < starts[i + 1]; ++e)
            sum += buf.transition_values[e] * a[buf.transition_columns[e]];
        p[i] = sum == 0.0 ? dot(t + i * n, a, n) : sum;
    }
}

// The prediction's stack [T S | R_Q] (n × cols, R_Q's kept columns) into m, with T S in
// buf.product: over T's non-zero entries where S is finite, from T's dense rows `t` where
// it is not. Its Gram matrix is T S Sᵀ Tᵀ + Q. With a stop flag (a large state's: a dense T
// of 1,000 coordinates takes seconds here) a request seen between blocks of rows gives
// up with false.
template <class V, class N, class Cols>
VORNAK_FORCE_INLINE inline bool prediction_stack(const double* __restrict s, const double* t, N n,
                                                 const StepBuffers& buf, const double* rq,
                                                 const ProcessColumns& process, Cols cols, double* __restrict m,
                                                 const stop::Flag* flag = nullptr) {
    const std::size_t* starts = buf.transition_starts;
    double* __restrict ts = buf.product;
    constexpr std::size_t kRows = 16;
    if (all_finite_pairs(s, n * n)) {
        for (std::size_t i = 0; i < n; ++i) {
            if (i % kRows == 0 && stop::requested(flag)) return false;
            const std::size_t* columns = buf.transition_columns + starts[i];
            combine_rows<V>([&](std::size_t e) { return s + columns[e] * n; }, buf.transition_values + starts[i],
                            starts[i + 1] - starts[i], 0.0, n, ts + i * n);
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            if (i % kRows == 0 && stop::requested(flag)) return false;
            combine_rows<V>([&](std::size_t j) { return s + j * n; }, t + i * n, n, 0.0, n, ts + i * n);
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) m[i * cols + j] = ts[i * n + j];
        for (std::size_t e = 0; e < cols - n; ++e) m[i * cols + n + e] = rq[i * n + process_column(n, process, e)];
    }
    return true;
}

// The update's stack [S - k uᵀ | √h k] (n × (n + 1)) into m: its Gram matrix is
// P̂ - P̂ z zᵀ P̂ / F.
template <class N>
VORNAK_FORCE_INLINE inline void update_stack(const double* __restrict s, const double* __restrict k,
                                             const double* __restrict u, N n, double h, double* __restrict m) {
    const auto cols = plus_one(n);
    const double root_h = std::sqrt(h);
    for (std::size_t i = 0; i < n; ++i) {
        double* row = m + i * cols;
        for (std::size_t jj = 0; jj < n; ++jj) row[jj] = s[i * n + jj] - k[i] * u[jj];
        row[n] = root_h * k[i];
    }
}

// T's non-zero entries row by row: row i's at [starts[i], starts[i + 1]).
template <class N>
VORNAK_FORCE_INLINE inline void nonzero_entries(const double* t, N n, double* values, std::size_t* columns,
                                                std::size_t* starts) {
    starts[0] = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t e = starts[i];
        for (std::size_t j = 0; j < n; ++j)
            if (t[i * n + j] != 0.0) {
                values[e] = t[i * n + j];
                columns[e++] = j;
            }
        starts[i + 1] = e;
    }
}

// Steps t = 0 … N−1 of the recursion, from the factor S of P₀ in buf.root. The sizes are
// either compile-time constants (small states, every loop unrolled) or run-time values;
// the arithmetic, and so every bit, is the same for both.
//
// Everything a step computes from the factor S alone (the prediction factor, the
// backward conditional, the gain and the updated factor) depends on nothing else but the
// constant T and R_Q and on the step's observation row and variance, or on its being
// missing. A time-invariant filter soon maps S onto itself bit for bit; from then on, as
// long as the steps stay alike, those results are the last step's and are reused, and
// only the means are advanced. Reuse copies values computed the same way, so the bits
// are those of the full step.
//
// V is the lane group of the orthogonalisations; each width is compiled in an entry point
// of its own.
//
// A failure of a step's own products (a backward conditional, or in a Sample pass the
// check of a covariance it does not keep) does not end the recursion: it runs on as the
// filter would, making no further backward conditional, and the pass reports what the
// filter would refuse the series for, its own failure where the filter answers.
//
// kScaled: whether the steps run in scaled coordinates (see scales.hpp). A series whose
// factor rows all stay inside the window, as almost every one does, runs the plain steps,
// which only check the rows at each computed step: where one leaves the window they stop
// there and fill *handover, and the scaled steps, with run-time sizes, go on from it (the
// plain steps' arithmetic is theirs while every exponent is 0). Only the scaled steps
// carry a block beside S (see CarriedBlock): before a step they may take one out, after it
// they finish its part of the step. A carried block that comes back into view ends the
// steps with the pass's `returned` set, and the pass runs again without carrying (see
// run_pass).
template <bool kScaled, class V, class N, class Mode, class Products>
VORNAK_FORCE_INLINE inline Expected<void> run_steps(const LinearGaussianStateSpace& model,
                                                    std::span<const double> observations, Mode mode,
                                                    const PassOptions& options, bool is_static, N n,
                                                    const double* rq, const ProcessColumns& process,
                                                    StepBuffers buf, SquareRootPass& out, Products products,
                                                    Handover* handover) {
    const auto update_cols = plus_one(n);
    const auto pred_cols = prediction_width(n, process);
    const auto pred_omitted = prediction_omitted(n, process);
    const std::size_t nn = n * n;
    const bool backward = mode != PassMode::Filter;
    const bool covariances = mode != PassMode::Sample;
    const bool varying = model.observation_rows || model.observation_variances;
    // What the backward conditionals judge directions against (see NextInformative).
    NextInformative next(model, observations, buf.finest_noise);
    const ObservationNoise* noise = nullptr;
    // T and R_Q as the steps read them: the model's own until a coordinate's scale changes
    // (see scales.hpp), then theirs in the scaled coordinates.
    const double* tr = model.transition.data();
    const double* rq_now = rq;
    double* __restrict s = buf.root;
    double* __restrict s_hat = buf.predicted_root;
    double* __restrict m = buf.stack;
    double* __restrict b = buf.basis;
    std::size_t* __restrict order = buf.order;
    double* __restrict u = buf.vector_u;
    double* __restrict k_gain = buf.gain;
    LeftOut left = left_out_over<V>(buf, n);
    const bool refuses_left_out = options.left_out < LeftOutSpread::Accept;
    const double cutoff_unit = options.left_out == LeftOutSpread::RefuseAtFinerCutoff ||
                                       options.left_out == LeftOutSpread::AcceptAtFinerCutoff
                                   ? kRankCutoffUnit * kFinerCutoff
                                   : kRankCutoffUnit;
    const SchurBasis* schur = options.basis;
    double* caller_norms = buf.caller_root + nn;
    ScaleExponent* caller_exponents = buf.exponents + CoordinateScales::kExponentSlots * n;

    // The coordinates' exponents, all 0 until a factor row leaves the window. The first
    // step judges the rows of P₀'s factor, the later ones those their orthogonalisations
    // last scaled. The block carried beside S, where one is: what may be carried is found
    // once a pass, before its first step.
    auto scaled = CoordinateScales::over(buf.exponents, buf.scaled_model, n);
    CarriedBlock carried = CarriedBlock::over(buf.carried, buf.carried_index, buf.carried_seen, n);
    const bool resumed = kScaled && handover && handover->needed;
    std::size_t t = resumed ? handover->t : 0;
    StepsSoFar so_far{.log_likelihood = out.log_likelihood};
    if (resumed) {
        so_far = handover->so_far;
        left.any = handover->left_out_any;
    } else {
        std::fill_n(left.covariance, n * left.stride, 0.0);
        for (std::size_t i = 0; i < n; ++i) buf.orthogonal.scales[i] = largest_magnitude(s + i * n, n);
    }
    if constexpr (kScaled) {
        if (resumed && handover->scaled)
            scaled = handover->scales;
        else
            std::fill_n(buf.exponents, CoordinateScales::kExponentSlots * n, 0);
        if (scaled.active) {
            tr = scaled.transition;
            rq_now = scaled.process;
        }
    }
    if (handover) handover->needed = false;
    if (!carried.start(model, observations, rq, mode, scaled.current, out,
                       schur == nullptr && options.carry && block_carrying(), resumed ? &handover->carried : nullptr))
        return std::unexpected(StateSpaceError::stopped());

    // T's non-zero entries: T S sums only those. Its sums start from +0.0, which a
    // product 0·x (x finite) cannot turn into -0.0 or change otherwise, so they are the
    // dense sums bit for bit whenever S is finite; when it is not, the dense product runs.
    std::size_t* starts = buf.transition_starts;
    nonzero_entries(tr, n, buf.transition_values, buf.transition_columns, starts);

    // What the last step was like, and whether it left S as it found it.
    bool steady = false;
    bool last_missing = false;
    const double* last_z = nullptr;
    double last_h = 0.0;
    double f = 0.0, log_f = 0.0, root_f = 0.0;
    std::size_t last_computed = 0;

    const stop::Flag* flag = stop::current();
    // A large state's step takes up to a good part of a second: its orthogonalisations
    // read the flag between pivots too.
    const stop::Flag* large_flag = pivots_read_flag(n) ? flag : nullptr;
    left.flag = large_flag;
    // The lists were sized before the pass and do not move; the log likelihood is summed
    // here, in the same order, and stored once.
    const std::size_t steps = observations.size();
    const double* const y_values = observations.data();
    double* const filtered_means = out.filtered_means.data();
    double* const predicted_means = out.predicted_means.data();
    // The sum stays in a register: in so_far the step loop stored it at every value.
    double log_likelihood = so_far.log_likelihood;
    // Stops the steps at step t and leaves what the steps after them go on from.
    const auto hand_over = [&](bool from_scaled) {
        if (s != buf.root) std::copy_n(s, nn, buf.root);
        so_far.log_likelihood = log_likelihood;
        *handover = {true, from_scaled, t, so_far, left.any, scaled, carried.state()};
    };
    for (; t < steps; ++t) {
        if (stop::requested(flag)) return std::unexpected(StateSpaceError::stopped());
        products.reach(t);
        const double* a = filtered_means + t * n;
        double* p = predicted_means + t * n;
        double* a_next = filtered_means + (t + 1) * n;
        const double y = y_values[t];
        const bool missing = std::isnan(y);
        const double* model_z = missing ? nullptr : model.observation_row_at(t).data();
        const double h = missing ? 0.0 : model.observation_variance_at(t);
        const bool alike =
            t > 0 && missing == last_missing &&
            (missing || !varying ||
             (std::bit_cast<std::uint64_t>(h) == std::bit_cast<std::uint64_t>(last_h) &&
              std::memcmp(model_z, last_z, n * sizeof(double)) == 0));
        // A steady step leaves its rows where the last step's check found them.
        bool reuse = steady && alike;
        const ScaleExponent* exponents = nullptr;
        const double* z = model_z;
        // T̃ where this step makes it again (see CarriedBlock::after_step).
        [[maybe_unused]] const double* remade = nullptr;
        if constexpr (kScaled) {
            // A column T̃ left out whose coordinate no longer vanishes needs T̃ made again,
            // and the step with it.
            const bool unvanished = scaled.vanishing != 0 && !scaled.vanished_hold(buf.orthogonal.scales, a, n);
            if (unvanished) [[unlikely]]
                reuse = false;
            // A block that no longer depends on the rest leaves S; the pipeline's steps hand
            // it to the inline ones, which carry it.
            const auto block = carried.before_step<Products::kCarriesBlock>(t, reuse, left.any, s, buf,
                                                                           scaled.current, tr);
            if (block == CarriedBlock::Before::HandsOver) [[unlikely]] {
                hand_over(true);
                return {};
            }
            // The other rows of a steady step stay where the last plan found them.
            if (!reuse || block == CarriedBlock::Before::Plans) {
                const bool change = scaled.plan(buf.orthogonal.scales, a, n, model.transition.data(), rq);
                if (change || scaled.mixed || unvanished) [[unlikely]] {
                    reuse = false;
                    if (change) {
                        record_scales(out, t, scaled.current, n);
                        scaled.active = true;
                        tr = scaled.transition;
                        rq_now = scaled.process;
                    }
                    const double* constant_z = model.observation_rows ? nullptr : model.observation.data();
                    scaled.make(model.transition.data(), rq, constant_z, n, buf.transition_values,
                                buf.transition_columns, starts, buf.orthogonal.scales, a);
                    // The rows of T̃ that are the identity's are not those of T across a change.
                    left.moved = 0;
                    remade = tr;
                }
            }
            exponents = scaled.active ? scaled.current : nullptr;
            if (exponents && z) {
                if (model.observation_rows) scaled.observe(z, n);
                z = scaled.observation;
            }
        } else {
            // A row that leaves the window, or one whose block may leave S (see CarriedBlock),
            // hands the steps over to the scaled ones.
            if (!reuse && carried.hands_over(buf.orthogonal.scales, n)) [[unlikely]] {
                hand_over(false);
                return {};
            }
        }
        // The rows the covariances are rebuilt from: S's, or in the Schur coordinates U S's.
        const ScaleExponent* covariance_exponents = exponents && schur ? caller_exponents : exponents;
        last_missing = missing;
        last_z = model_z;
        last_h = h;

        predict_mean(tr, n, buf, a, p);

        if (reuse) {
            products.reused(t, last_computed);
        } else {
            last_computed = t;
            std::copy_n(s, nn, buf.previous_root);
            if (t == out.informed) carried.informed(s);

            // A size fixed at compile time is small: its stack reads no flag.
            if constexpr (std::is_same_v<N, std::size_t>) {
                if (!prediction_stack<V>(s, tr, n, buf, rq_now, process, pred_cols, m, large_flag))
                    return std::unexpected(StateSpaceError::stopped());
            } else {
                prediction_stack<V>(s, tr, n, buf, rq_now, process, pred_cols, m);
            }
            const auto rank = orthogonalise_step<V>(m, n, pred_cols, buf.orthogonal, s_hat, b, order, pred_omitted,
                                                    large_flag, cutoff_unit);
            if (!rank) {
                if (stop::requested(flag)) return std::unexpected(StateSpaceError::stopped());
                return recursion_failed(t);
            }
            const std::size_t r = *rank;
            // A sampling pass keeps no covariances: it records where the filter's would not
            // be finite.
            if (!covariances && (so_far.unfinite_predicted == SquareRootPass::kNoStep || t >= out.informed) &&
                !covariance_finite(s_hat, n, buf.orthogonal.scales, pred_cols, buf.covariance, exponents))
                [[unlikely]]
                so_far.predicted_not_finite(t, out.informed);
            if ((r < n || left.any) && left.after_prediction(n, buf.transition_values, buf.transition_columns, starts,
                                                             buf.orthogonal, pred_cols, r, z, h) &&
                refuses_left_out) [[unlikely]] {
                return unresolved_spread(t);
            }
            if (schur && !schur->to_caller(s_hat, buf.caller_root, caller_norms, exponents, caller_exponents)) {
                return unresolved_spread(t);
            }
            // Backward conditionals are made up to the last step that tells something, the
            // last with a next one (see SquareRootPass::informed); those of the steps after it
            // have no reader.
            if (backward) noise = next.from(t);
            const bool conditional = backward && noise && so_far.own_at == SquareRootPass::kNoStep;
            const bool ill = conditional && !is_static &&
                             (ill_conditioned(s_hat, n, buf.orthogonal.scales, order, r) ||
                              noise->dwarfed_by(buf.orthogonal.scales, n, exponents));
            const Augmented augmented{tr,
                                      rq_now,
                                      ill ? noise->sigma() : 0.0,
                                      buf.augmented,
                                      buf.augmented_rows,
                                      exponents ? scaled.previous : nullptr,
                                      exponents,
                                      large_flag};
            if (!products.prediction_made(t, conditional, s, s_hat, b, order, r, pred_cols, process, buf,
                                          ill ? &augmented : nullptr, exponents ? scaled.previous : nullptr,
                                          exponents)) [[unlikely]]
                so_far.own_at = t;

            // S ← Ŝ; the old factor's room takes the next step's prediction.
            std::swap(s, s_hat);
            products.predicted(t, s, covariance_exponents);

            if (!missing) {
                // u = Sᵀ z, F = h + uᵀu, k = S u / F.
                combine_rows<V>([&](std::size_t j) { return s + j * n; }, z, n, -0.0, n, u);
                f = h + dot(u, u, n);  // innovation variance, at least h > 0
                if (!(f <= kWidestResolved * h)) {
                    return unresolved_noise(model, t);
                }
                // k_i = Σ_j S_ij·u_j along row i of S, in j order from -0.0: no transposed copy.
                row_dots(s, u, n, n, k_gain);
                for (std::size_t i = 0; i < n; ++i) k_gain[i] /= f;
                log_f = std::log(f);
                root_f = std::sqrt(f);

                update_stack(s, k_gain, u, n, h, m);
                const auto updated = orthogonalise_step<V>(m, n, update_cols, buf.orthogonal, s, b, order,
                                                           NoOmittedColumns{}, large_flag, cutoff_unit);
                if (!updated) {
                    if (stop::requested(flag)) return std::unexpected(StateSpaceError::stopped());
                    return recursion_failed(t);
                }
                if (*updated < n || left.any) [[unlikely]]
                    left.after_update(n, k_gain, buf.orthogonal, *updated);
                if (schur && !schur->to_caller(s, buf.caller_root, caller_norms, exponents, caller_exponents)) {
                    return unresolved_spread(t);
                }
            }
            if (!covariances && so_far.unfinite_filtered == SquareRootPass::kNoStep &&
                (missing ? so_far.unfinite_predicted == t
                         : !covariance_finite(s, n, buf.orthogonal.scales, update_cols, buf.covariance, exponents)))
                [[unlikely]]
                so_far.unfinite_filtered = t;
            // A step that carries a left-out covariance is never reused: Δ moves on at every
            // step; nor is one after a change of scales, whose T̃ spans the change.
            steady = std::memcmp(s, buf.previous_root, nn * sizeof(double)) == 0 && !left.any;
            if constexpr (kScaled) {
                if (scaled.mixed) {
                    steady = false;
                    std::copy_n(scaled.current, std::size_t{n}, scaled.previous);
                }
            }
        }

        // What the observation's update moves by, in standard deviations, negative where no
        // value is observed (see CarriedBlock).
        [[maybe_unused]] double innovation = -1.0;
        if (missing) {
            for (std::size_t i = 0; i < n; ++i) a_next[i] = p[i];
        } else {
            const double y_hat = dot(z, p, n);
            const double v = y - y_hat;
            for (std::size_t i = 0; i < n; ++i) a_next[i] = p[i] + v * k_gain[i];
            const double standardized = v / root_f;
            log_likelihood += -0.5 * (log_f + kLogTwoPi + standardized * standardized);
            if constexpr (kScaled && Products::kCarriesBlock) innovation = std::abs(standardized);
        }

        if (!all_finite(std::span<const double>(p, n)) || !all_finite(std::span<const double>(a_next, n))) {
            return fail(StateSpaceError::Kind::NumericalFailure,
                        fmt::format("filtered state mean at index {} contains a non-finite value", t));
        }
        products.filtered(t, s, reuse, missing, covariance_exponents);
        // The carried block's part of the step; moved by the step, or its covariance out of
        // the range, it sends the pass back.
        if constexpr (kScaled && Products::kCarriesBlock) {
            if (!carried.after_step(t, reuse, remade, innovation)) [[unlikely]] {
                out.returned = true;
                return {};
            }
        }
    }
    carried.finish_pass(s);
    so_far.log_likelihood = log_likelihood;
    return so_far.finish(out);
}

// The steps from handover.t on, with run-time sizes and their products made at once: the
// pipeline's scaled steps hand over to them where a block leaves the factor (see
// CarriedBlock), after the pipeline has finished the work of the steps before.
Expected<void> continue_inline(const LinearGaussianStateSpace& model, std::span<const double> observations,
                               PassMode mode, const PassOptions& options, bool is_static, PassWorkspace& ws,
                               SquareRootPass& out, Handover& handover);

}  // namespace vornak::state_space::detail
