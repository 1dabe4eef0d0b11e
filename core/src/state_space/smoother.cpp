#include "state_space/smoother.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/inline.hpp"
#include "base/stop.hpp"
#include "state_space/detail.hpp"
#include "state_space/pipeline.hpp"
#include "state_space/scales.hpp"
#include "state_space/schur.hpp"
#include "state_space/step_buffers.hpp"

namespace vornak::state_space::detail {

namespace {

using Kind = StateSpaceError::Kind;

// J S_s (n × n) into the stack's columns [l_cols, l_cols + n) for a large state, in blocks
// of rows between which it reads the flag: n³ products, a good part of a second at 1,000
// coordinates. False when asked to stop. Out of line, each on its own lanes, so that a
// small state's steps keep the inlined product as it was.
template <class V>
VORNAK_FORCE_INLINE inline bool j_s_in_blocks(const double* s_s, const double* j_gain, std::size_t n, double* k,
                                              std::size_t l_cols, std::size_t k_cols, const stop::Flag* flag) {
    return combine_rows_each<V>([&](std::size_t j) { return s_s + j * n; }, j_gain, n, n, n, 0.0, n, k + l_cols, k_cols,
                                flag);
}

[[gnu::noinline]] bool j_s_in_blocks_pairs(const double* s_s, const double* j_gain, std::size_t n, double* k,
                                           std::size_t l_cols, std::size_t k_cols, const stop::Flag* flag) {
    return j_s_in_blocks<simd::f64x2>(s_s, j_gain, n, k, l_cols, k_cols, flag);
}
#if VORNAK_WIDE_STATE_LANES
[[gnu::noinline]] __attribute__((target("avx2"))) bool j_s_in_blocks_quads(const double* s_s, const double* j_gain,
                                                                           std::size_t n, double* k,
                                                                           std::size_t l_cols, std::size_t k_cols,
                                                                           const stop::Flag* flag) {
    return j_s_in_blocks<Lanes4>(s_s, j_gain, n, k, l_cols, k_cols, flag);
}
#endif

// The smoother's backward steps t = from … 1, from the factor of x_{from+1}'s smoothed
// covariance in ws.root and its smoothed moments already in place; V is the lane group of
// the orthogonalisations.
//
// The gains arrive in out.smoothed_covariances, and each smoothed covariance takes the
// place of the gain of its own step: a list as large as the result, written over as it
// is used, costs neither a second allocation nor its page faults. Slot t−1 still holds
// J_{t−1} when step t writes there, so that gain moves first to ws.gain_transposed, where
// J_from also waits before the filter's covariance fills its slot.
template <class V>
VORNAK_FORCE_INLINE inline Expected<void> smooth_backward(const std::vector<double>& roots, PassWorkspace& ws,
                                                          KalmanSmootherResult& out, const double* predicted_means,
                                                          std::size_t from, std::size_t& failed_step) {
    const std::size_t n = out.filter_result.dimension;
    const std::size_t nn = n * n;
    std::span<double> s_s(ws.root.data(), nn);
    // The stack [L | J S_s] leaves out the columns of L that belong to R_Q's all-+0.0
    // columns: L is +0.0 there (see run_steps).
    const ProcessColumns process(ws, n);
    const std::size_t l_cols = n + process.count;
    const std::size_t k_cols = l_cols + n;
    const detail::OmittedZeros omitted{process.omitted.at, 3 * n};
    double* diff = ws.vector_u.data();
    double* shift = ws.gain.data();
    const stop::Flag* flag = stop::current();
    // A large state's products read the flag too (see j_s_in_blocks).
    const stop::Flag* rows_flag = pivots_read_flag(n) ? flag : nullptr;
    for (std::size_t t = from; t >= 1; --t) {
        if (stop::requested(flag)) return std::unexpected(StateSpaceError::stopped());
        const std::span<const double> j_gain(ws.gain_transposed.data(), nn);
        const double* l_root = roots.data() + t * 2 * nn;
        const double* later = out.smoothed_means.data() + t * n;
        const double* predicted = predicted_means + t * n;
        for (std::size_t i = 0; i < n; ++i) diff[i] = later[i] - predicted[i];
        mat_vec_into(j_gain, std::span<const double>(diff, n), n, std::span<double>(shift, n));
        double* earlier = out.smoothed_means.data() + (t - 1) * n;
        for (std::size_t i = 0; i < n; ++i) earlier[i] += shift[i];

        // [L | J S_s] has Gram matrix L Lᵀ + J S_s S_sᵀ Jᵀ, the smoothed covariance of x_t.
        // J S_s goes straight into the stack, the entries of a row side by side: mat_mul's
        // sums from +0.0. A row's last lane pair may reach one value into the next row,
        // whose L part is written after.
        double* k = ws.stack.data();
        if (rows_flag) [[unlikely]] {
            bool done;
#if VORNAK_WIDE_STATE_LANES
            if constexpr (!std::is_same_v<V, simd::f64x2>)
                done = j_s_in_blocks_quads(s_s.data(), j_gain.data(), n, k, l_cols, k_cols, rows_flag);
            else
#endif
                done = j_s_in_blocks_pairs(s_s.data(), j_gain.data(), n, k, l_cols, k_cols, rows_flag);
            if (!done) return std::unexpected(StateSpaceError::stopped());
        } else {
            detail::combine_rows_each<V>([&](std::size_t j) { return s_s.data() + j * n; }, j_gain.data(), n, n, n,
                                         0.0, n, k + l_cols, k_cols);
        }
        for (std::size_t i = 0; i < n; ++i) {
            double* row = k + i * k_cols;
            std::copy_n(l_root + i * 2 * n, n, row);
            for (std::size_t e = 0; e < process.count; ++e) row[n + e] = l_root[i * 2 * n + n + process.kept[e]];
        }
        double* const slot = out.smoothed_covariances.data() + (t - 1) * nn;
        std::copy_n(slot, nn, ws.gain_transposed.data());
        if (!detail::orthogonalise<V>(k, n, k_cols, ws.scratch.buffers(), s_s.data(), ws.basis.data(),
                                      ws.order.data(), omitted, rows_flag)) {
            if (stop::requested(flag)) return std::unexpected(StateSpaceError::stopped());
            failed_step = t;
            return fail(Kind::NumericalFailure, fmt::format("smoothed covariance root failed at index {}", t - 1));
        }
        // The factor waits in its slot for smoothed_covariance_steps.
        std::copy_n(s_s.data(), nn, slot);
        if (!all_finite(std::span<const double>(earlier, n))) {
            failed_step = t;
            return non_finite_at("smoothed state", t - 1);
        }
    }
    return {};
}

Expected<void> smooth_backward_pairs(const std::vector<double>& roots, PassWorkspace& ws,
                                     KalmanSmootherResult& out, const double* predicted_means, std::size_t from,
                                     std::size_t& failed_step) {
    return smooth_backward<simd::f64x2>(roots, ws, out, predicted_means, from, failed_step);
}
#if VORNAK_WIDE_STATE_LANES
__attribute__((target("avx2"))) Expected<void> smooth_backward_quads(const std::vector<double>& roots,
                                                                     PassWorkspace& ws, KalmanSmootherResult& out,
                                                                     const double* predicted_means, std::size_t from,
                                                                     std::size_t& failed_step) {
    return smooth_backward<Lanes4>(roots, ws, out, predicted_means, from, failed_step);
}
#endif

// Rebuilds the smoothed covariances of slots [lo, hi) in place from the factors the
// backward steps left there, each in the exponents of its step (the records of `scales`,
// see scales.hpp); raises last_bad to the last slot that is not finite.
template <class V>
VORNAK_FORCE_INLINE inline void smoothed_covariance_steps(double* slots, DeferredScratch& scratch, std::size_t n,
                                                          std::size_t lo, std::size_t hi,
                                                          std::atomic<std::size_t>& last_bad,
                                                          const stop::Flag* flag, const SchurBasis* basis,
                                                          const SquareRootPass& scales) {
    DeferredScratch::Buffers& local = scratch.local(n);
    // A large state's covariance reads the flag between its rows as well.
    const stop::Flag* rows_flag = pivots_read_flag(n) ? flag : nullptr;
    for (std::size_t t = lo; t < hi && !stop::requested(flag); ++t) {
        double* slot = slots + t * n * n;
        if (rows_flag) [[unlikely]]
            rebuild_covariance<V>(slot, n, local, basis, exponents_at(scales, t), rows_flag);
        else
            rebuild_covariance<V>(slot, n, local, basis, exponents_at(scales, t));
        if (!all_finite(std::span<const double>(slot, n * n))) raise_to(last_bad, t);
    }
}

void smoothed_covariance_steps_pairs(double* slots, DeferredScratch& scratch, std::size_t n, std::size_t lo,
                                     std::size_t hi, std::atomic<std::size_t>& last_bad, const stop::Flag* flag,
                                     const SchurBasis* basis, const SquareRootPass& scales) {
    smoothed_covariance_steps<simd::f64x2>(slots, scratch, n, lo, hi, last_bad, flag, basis, scales);
}
#if VORNAK_WIDE_STATE_LANES
__attribute__((target("avx2"))) void smoothed_covariance_steps_quads(double* slots, DeferredScratch& scratch,
                                                                     std::size_t n, std::size_t lo, std::size_t hi,
                                                                     std::atomic<std::size_t>& last_bad,
                                                                     const stop::Flag* flag,
                                                                     const SchurBasis* basis,
                                                                     const SquareRootPass& scales) {
    smoothed_covariance_steps<Lanes4>(slots, scratch, n, lo, hi, last_bad, flag, basis, scales);
}
#endif

// The smoother's backward steps from step `from` (at least 1), their covariances rebuilt
// afterwards on the pool's threads (the steps themselves are a chain), and the first
// failure in the order of the steps, t = from down to 1: a step fails on its factor, then
// on its smoothed moments. The means are those of the pass, in its scaled coordinates.
Expected<void> smooth_backward_steps(const std::vector<double>& roots, PassWorkspace& ws, KalmanSmootherResult& out,
                                     const double* predicted_means, std::size_t from, const SchurBasis* basis,
                                     const SquareRootPass& scales) {
    const std::size_t n = out.filter_result.dimension;
    std::size_t failed_step = 0;  // the backward steps run down to 1
    auto ok = [&] {
#if VORNAK_WIDE_STATE_LANES
        if (recursion_lane_width() >= 4)
            return smooth_backward_quads(roots, ws, out, predicted_means, from, failed_step);
#endif
        return smooth_backward_pairs(roots, ws, out, predicted_means, from, failed_step);
    }();
    const stop::Flag* flag = stop::current();
    if (stop::requested(flag)) return std::unexpected(StateSpaceError::stopped());
    auto part = smoothed_covariance_steps_pairs;
#if VORNAK_WIDE_STATE_LANES
    if (recursion_lane_width() >= 4) part = smoothed_covariance_steps_quads;
#endif
    if (!ws.deferred_scratch) ws.deferred_scratch = std::make_shared<DeferredScratch>();
    // Steps failed_step + 1 … from wrote their factors to slots failed_step … from − 1.
    std::atomic<std::size_t> last_bad{kNoStep};
    if (blocks_on_pool(failed_step, from, flag, [&](std::size_t lo, std::size_t hi) {
            part(out.smoothed_covariances.data(), *ws.deferred_scratch, n, lo, hi, last_bad, flag, basis, scales);
        }))
        return std::unexpected(StateSpaceError::stopped());
    if (const std::size_t slot = last_bad.load(); slot != kNoStep)
        return product_failure(non_finite_at("smoothed state", slot));
    if (!ok) return product_failure(std::unexpected(std::move(ok.error())));
    return ok;
}

// Gives the unseen coordinates (see unseen_coordinates) their filtered moments; false
// when a request to stop came first.
bool keep_unseen_filtered(const LinearGaussianStateSpace& model, std::span<const double> observations,
                          KalmanSmootherResult& out) {
    const std::size_t n = model.dimension;
    const std::size_t nn = n * n;
    const stop::Flag* flag = stop::current();
    const auto unseen = unseen_coordinates(model, observations, flag);
    if (!unseen) return false;
    if (std::none_of(unseen->begin(), unseen->end(), [](bool u) { return u; })) return true;
    const auto& filtered = out.filter_result;
    for (std::size_t t = 0; t < filtered.steps; ++t) {
        if (stop::requested(flag)) return false;
        for (std::size_t i = 0; i < n; ++i) {
            if (!(*unseen)[i]) continue;
            out.smoothed_means[t * n + i] = filtered.filtered_means[t * n + i];
            for (std::size_t j = 0; j < n; ++j) {
                out.smoothed_covariances[t * nn + i * n + j] = filtered.filtered_covariances[t * nn + i * n + j];
                out.smoothed_covariances[t * nn + j * n + i] = filtered.filtered_covariances[t * nn + j * n + i];
            }
        }
    }
    return true;
}


}  // namespace

// A coordinate is seen through any coordinate it is joined to, so the seen ones are those
// reached from the observed ones over the joins. The joins are listed once as rows of
// bits (n² bits), and each seen coordinate's row is read once: O(n²) in all, where
// rescanning every pair until nothing changes cost a pass per link of a chain (O(n³) on
// a delay line seen at its far end: 18 s at 2,000 coordinates).
std::optional<std::vector<bool>> unseen_coordinates(const LinearGaussianStateSpace& model,
                                                    std::span<const double> observations, const stop::Flag* flag) {
    const std::size_t n = model.dimension;
    std::vector<bool> unseen(n, true);
    for (std::size_t t = 0; t < observations.size(); ++t) {
        if (t % 1024 == 0 && stop::requested(flag)) return std::nullopt;
        if (std::isnan(observations[t])) continue;
        const auto z = model.observation_row_at(t);
        for (std::size_t i = 0; i < n; ++i) unseen[i] = unseen[i] && z[i] == 0.0;
        if (!model.observation_rows) break;
    }
    std::vector<std::size_t> pending;  // seen coordinates whose joins are not yet followed
    for (std::size_t i = 0; i < n; ++i)
        if (!unseen[i]) pending.push_back(i);
    if (pending.empty() || pending.size() == n) return unseen;
    // Row j holds bit i where coordinate i is joined to j: T_ij, T_ji, Q_ij or (P_0)_ij is
    // not zero. Q and P_0 are symmetric only to a tolerance, and an entry that is zero on
    // one side alone joins one way.
    const std::size_t words = (n + 63) / 64;
    std::vector<std::uint64_t> joins(n * words, 0);
    const auto join = [&](std::size_t from, std::size_t to) {
        joins[from * words + to / 64] |= std::uint64_t{1} << (to % 64);
    };
    for (std::size_t i = 0; i < n; ++i) {
        if (stop::requested(flag)) return std::nullopt;
        const double* t_row = model.transition.data() + i * n;
        const double* q_row = model.process_covariance.data() + i * n;
        const double* p_row = model.initial_covariance.data() + i * n;
        for (std::size_t j = 0; j < n; ++j) {
            if (t_row[j] != 0.0) {
                join(j, i);
                join(i, j);
            } else if (q_row[j] != 0.0 || p_row[j] != 0.0) {
                join(j, i);
            }
        }
    }
    std::vector<std::uint64_t> open(words, 0);  // the coordinates not yet seen, as bits
    for (std::size_t i = 0; i < n; ++i)
        if (unseen[i]) open[i / 64] |= std::uint64_t{1} << (i % 64);
    while (!pending.empty()) {
        if (stop::requested(flag)) return std::nullopt;
        const std::size_t j = pending.back();
        pending.pop_back();
        for (std::size_t w = 0; w < words; ++w) {
            std::uint64_t reached = joins[j * words + w] & open[w];
            open[w] &= ~reached;
            for (; reached != 0; reached &= reached - 1) {
                const std::size_t i = w * 64 + static_cast<std::size_t>(std::countr_zero(reached));
                unseen[i] = false;
                pending.push_back(i);
            }
        }
    }
    return unseen;
}

Expected<KalmanSmootherResult> smooth_series(const LinearGaussianStateSpace& model,
                                             const LinearGaussianStateSpace& caller,
                                             std::span<const double> observations, const PassOptions& options,
                                             KeptOfPass keep, SquareRootPass* kept) {
    const std::size_t n = model.dimension;
    const std::size_t nn = n * n;
    PassWorkspace ws;
    SquareRootPass pass;
    if (auto ok = run_pass(model, observations, PassMode::Smooth, options, ws, pass); !ok)
        return std::unexpected(std::move(ok.error()));
    if (keep != KeptOfPass::Nothing) {
        kept->dimension = n;
        kept->steps = pass.steps;
        kept->informed = pass.informed;
        kept->final_root = std::move(pass.final_root);
        kept->scale_steps = pass.scale_steps;
        kept->scale_exponents = pass.scale_exponents;
        if (keep == KeptOfPass::Draws) {
            // A copy: the backward steps write the smoothed covariances over the gains.
            kept->gains = pass.gains;
            kept->filtered_means = pass.filtered_means;
            kept->predicted_means = pass.predicted_means;
        }
    }
    std::vector<double> gains = std::move(pass.gains);
    std::vector<double> roots = std::move(pass.conditional_roots);
    std::vector<double> informed_root = std::move(pass.informed_root);
    const std::size_t informed = pass.informed;
    // In scaled coordinates (see scales.hpp) the backward steps run on the pass's own means,
    // which the filter's result gives back in the caller's units; the records say how to
    // bring the smoothed ones there too.
    SquareRootPass scales;
    std::vector<double> scaled_predicted, scaled_filtered;
    if (!pass.scale_steps.empty()) [[unlikely]] {
        scales.dimension = n;
        scales.steps = pass.steps;
        scales.scale_steps = pass.scale_steps;
        scales.scale_exponents = pass.scale_exponents;
        scaled_predicted = pass.predicted_means;
        scaled_filtered.assign(pass.filtered_means.begin() + static_cast<std::ptrdiff_t>(n), pass.filtered_means.end());
    }
    // The filter's own checks: its refusal as it is.
    auto filtered = SquareRootPass::take_filter_result(std::move(pass));
    if (!filtered) return std::unexpected(filtered.error());

    KalmanSmootherResult out;
    out.smoothed_means = scales.scale_steps.empty() ? filtered->filtered_means : std::move(scaled_filtered);
    // N·n² values like the covariance lists; every entry is written over below, from the
    // last informative step on by the filter's covariances, before it by the backward
    // steps (see smooth_backward).
    out.smoothed_covariances = std::move(gains);
    out.filter_result = std::move(*filtered);
    const double* predicted_means =
        scales.scale_steps.empty() ? out.filter_result.predicted_means.data() : scaled_predicted.data();
    // Nothing after the last informative step tells anything more about a state: from its
    // state on, the smoothed moments are the filter's, bit for bit, and the backward steps
    // start there.
    const std::size_t from = informed == 0 ? 0 : informed - 1;
    if (informed > 0)
        std::copy_n(out.smoothed_covariances.data() + from * nn, nn, ws.gain_transposed.data());
    const auto& filtered_covariances = out.filter_result.filtered_covariances;
    std::copy(filtered_covariances.begin() + static_cast<std::ptrdiff_t>(from * nn), filtered_covariances.end(),
              out.smoothed_covariances.begin() + static_cast<std::ptrdiff_t>(from * nn));
    if (informed >= 2) {
        std::copy(informed_root.begin(), informed_root.end(), ws.root.begin());
        // The filter's result is in hand and finite: no refusal of its can stand in here.
        if (auto ok = smooth_backward_steps(roots, ws, out, predicted_means, from, options.basis, scales);
            !ok)
            return std::unexpected(ok.error());
    }
    if (keep == KeptOfPass::Draws) {
        kept->conditional_roots = std::move(roots);
        kept->informed_root = std::move(informed_root);
    }
    if (!scales.scale_steps.empty()) [[unlikely]] {
        // Entry t of the smoothed means is in the exponents of step t.
        unscale_states(scales, out.smoothed_means.data(), 0, out.filter_result.steps);
        for (std::size_t t = 0; t < out.filter_result.steps; ++t)
            if (!all_finite(std::span<const double>(out.smoothed_means.data() + t * n, n)))
                return product_failure(non_finite_at("smoothed state", t));
    }
    // The covariances came back in the caller's coordinates as they were rebuilt; the
    // means follow.
    if (options.basis) {
        const stop::Flag* flag = stop::current();
        const std::span<double> scratch(ws.vector_u.data(), n);
        if (!states_from_schur(*options.basis, out.filter_result.predicted_means, flag, scratch) ||
            !states_from_schur(*options.basis, out.filter_result.filtered_means, flag, scratch) ||
            !states_from_schur(*options.basis, out.smoothed_means, flag, scratch))
            return std::unexpected(StateSpaceError::stopped());
    }
    if (informed >= 2 && !keep_unseen_filtered(caller, observations, out))
        return std::unexpected(StateSpaceError::stopped());
    return out;
}

}  // namespace vornak::state_space::detail
