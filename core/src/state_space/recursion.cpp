// The entry of the square-root recursion: the set-up of a pass (the factors of P₀ and Q,
// the columns of R_Q that take part) and the choice of the path its steps run on:
// compile-time sizes for small states, run-time sizes inline, or the pipeline of
// deferred work (pipeline.hpp) for larger states whose pass keeps covariances.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <type_traits>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "base/stop.hpp"
#include "state_space/detail.hpp"
#include "state_space/model.hpp"
#include "state_space/pass.hpp"
#include "state_space/pipeline.hpp"
#include "state_space/recursion.hpp"
#include "state_space/scales.hpp"
#include "state_space/step_buffers.hpp"

namespace vornak::state_space {

namespace {

using Kind = StateSpaceError::Kind;
using namespace detail;

std::size_t widest_available() {
#if VORNAK_WIDE_STATE_LANES
    static const std::size_t width = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") ? std::size_t{4} : std::size_t{2};
    }();
    return width;
#else
    return 2;
#endif
}

std::atomic<std::size_t> lane_width_cap{detail::kWidestLanes};

}  // namespace

std::size_t recursion_lane_width() {
    return std::min(widest_available(), lane_width_cap.load(std::memory_order_relaxed));
}

void cap_recursion_lane_width(std::size_t width) { lane_width_cap.store(width, std::memory_order_relaxed); }

void PassWorkspace::reserve(std::size_t n) {
    // Two values past every block: lane pairs read and write whole pairs.
    const auto grow = [](auto& v, std::size_t size) {
        if (v.size() < size + 2) v.resize(size + 2);
    };
    scratch.reserve(n, 3 * n);
    for (auto* v : {&process_root, &root, &previous_root, &predicted_root, &product, &projection, &transposed,
                    &gain_transposed, &covariance})
        grow(*v, n * n);
    for (auto* v : {&stack, &basis}) grow(*v, 3 * n * n);
    for (auto* v : {&row_sum}) grow(*v, 3 * n);
    for (auto* v : {&vector_u, &gain}) grow(*v, n);
    grow(transition_values, n * n);
    grow(augmented, 6 * n * n + 4 * n);
    grow(augmented_rows, 3 * n);
    // Δ's rows and vectors run to whole lane groups (see LeftOut).
    grow(left_out, (n + 1) * lane_stride(n));
    grow(left_out_product, std::max<std::size_t>(n, 2) * lane_stride(n));
    grow(left_out_index, 2 * n);
    grow(caller_root, n * n + n);
    if (exponents.size() < (CoordinateScales::kExponentSlots + 1) * n)
        exponents.resize((CoordinateScales::kExponentSlots + 1) * n);
    grow(scaled_model, 2 * n * n + n);
    // A small state's steps keep these on the stack (see LocalBuffers).
    if (n > kLargestFixed) {
        grow(carried, CarriedBlock::values(n));
        if (carried_index.size() < CarriedBlock::indices(n)) carried_index.resize(CarriedBlock::indices(n));
        if (carried_seen.size() < CarriedBlock::exponents(n)) carried_seen.resize(CarriedBlock::exponents(n));
    }
    grow(transition_columns, n * n);
    grow(transition_starts, n + 1);
    grow(order, n);
    if (process_columns.size() < n) process_columns.resize(n);
}

namespace {

template <std::size_t K>
struct LocalBuffers {
    static constexpr std::size_t ld = decltype(detail::lane_stride(Fixed<K>{}))::value;
    static constexpr std::size_t kk = K * K + 2;
    double root[kk], previous_root[kk], predicted_root[kk], product[kk], stack[2 * K * K + 2], basis[2 * K * K + 2];
    std::size_t order[K + 2];
    double projection[kk], transposed[kk], gain_transposed[kk], row_sum[2 * K + 2], vector_u[K + 2], gain[K + 2],
        covariance[kk], transition_values[kk];
    std::size_t transition_columns[kk], transition_starts[K + 3];
    double work[ld * 2 * K], scales[ld], sums[4 * ld];
    std::size_t slots[ld];
    double augmented[6 * K * K + 4 * K];
    std::size_t augmented_rows[3 * K];
    double left_out[(K + 1) * ld], left_out_product[(K < 2 ? 2 : K) * ld];
    std::size_t left_out_index[2 * K + 2];
    ScaleExponent exponents[(CoordinateScales::kExponentSlots + 1) * K];
    double scaled_model[2 * K * K + K + 2];
    double carried[CarriedBlock::values(K) + 2];
    std::size_t carried_index[CarriedBlock::indices(K)];
    ScaleExponent carried_seen[CarriedBlock::exponents(K)];

    StepBuffers view() {
        return {root,       previous_root, predicted_root,   product,
                stack,      basis,         order,            projection,
                transposed, gain_transposed, row_sum,        vector_u,
                gain,       covariance,    transition_values, transition_columns,
                transition_starts, {work, scales, slots, sums}, augmented, augmented_rows,
                left_out,   left_out_product, left_out_index, nullptr, exponents, scaled_model,
                carried,    carried_index, carried_seen};
    }
};

// The flag the products of a state of n coordinates read (see InlineProducts::flag).
template <class N>
const stop::Flag* products_flag(N n) {
    return pivots_read_flag(n) ? stop::current() : nullptr;
}

// The steps on lane pairs, and on four lanes where the processor has AVX2, with their
// products made at once; in scaled coordinates (kScaled) only with run-time sizes.
template <bool kScaled, class N, class Mode>
Expected<void> run_inline_pairs(const LinearGaussianStateSpace& model, std::span<const double> observations,
                                Mode mode, const PassOptions& options, bool is_static, N n,
                                const PassWorkspace& ws, StepBuffers buf, SquareRootPass& out, Handover* handover) {
    const ProcessColumns process(ws, n);
    InlineProducts<simd::f64x2, N> products{out,       buf,      n, mode != PassMode::Filter, mode != PassMode::Sample,
                                            is_static, options.basis, products_flag(n)};
    return run_steps<kScaled, simd::f64x2>(model, observations, mode, options, is_static, n, ws.process_root.data(),
                                           process, buf, out, products, handover);
}
#if VORNAK_WIDE_STATE_LANES
template <bool kScaled, class N, class Mode>
__attribute__((target("avx2"))) Expected<void> run_inline_quads(const LinearGaussianStateSpace& model,
                                                                std::span<const double> observations, Mode mode,
                                                                const PassOptions& options, bool is_static, N n,
                                                                const PassWorkspace& ws, StepBuffers buf,
                                                                SquareRootPass& out, Handover* handover) {
    const ProcessColumns process(ws, n);
    InlineProducts<Lanes4, N> products{out, buf, n, mode != PassMode::Filter, mode != PassMode::Sample, is_static,
                                       options.basis, products_flag(n)};
    return run_steps<kScaled, Lanes4>(model, observations, mode, options, is_static, n, ws.process_root.data(),
                                      process, buf, out, products, handover);
}
#endif
template <bool kScaled = false, class N, class Mode>
Expected<void> run_inline(const LinearGaussianStateSpace& model, std::span<const double> observations, Mode mode,
                          const PassOptions& options, bool is_static, N n, const PassWorkspace& ws, StepBuffers buf,
                          SquareRootPass& out, Handover* handover) {
#if VORNAK_WIDE_STATE_LANES
    // A small state's scaled steps run on lane pairs alone (the same bits): each size and
    // mode of theirs compiled for both lane groups doubled the build of this file.
    if constexpr (!kScaled || std::is_same_v<N, std::size_t>) {
        if (recursion_lane_width() >= 4)
            return run_inline_quads<kScaled>(model, observations, mode, options, is_static, n, ws, buf, out,
                                             handover);
    }
#endif
    return run_inline_pairs<kScaled>(model, observations, mode, options, is_static, n, ws, buf, out, handover);
}

// Whether a pass of a state of size n in this mode leaves work to the pipeline. A
// sampling pass runs inside a Gibbs sweep, on a chain's thread beside the other chains:
// it does its work as it goes (handing it to other threads measured slower there).
bool defers(std::size_t n, PassMode mode) { return n > kLargestFixed && mode != PassMode::Sample; }

// A pass mode known at compile time: a small state's step is a few dozen instructions,
// and the branches on what the mode keeps were a tenth of them.
template <PassMode M>
using ModeConstant = std::integral_constant<PassMode, M>;

template <std::size_t K>
Expected<void> run_fixed(const LinearGaussianStateSpace& model, std::span<const double> observations, PassMode mode,
                         const PassOptions& options, bool is_static, PassWorkspace& ws, SquareRootPass& out,
                         Handover* handover) {
    LocalBuffers<K> local{};
    std::copy_n(ws.root.begin(), K * K, local.root);
    StepBuffers buf = local.view();
    buf.caller_root = ws.caller_root.data();
    buf.finest_noise = ws.finest_noise_kept ? ws.finest_noise.data() : nullptr;
    const auto steps = [&]<bool kScaled>(std::bool_constant<kScaled>) {
        switch (mode) {
            case PassMode::Filter:
                return run_inline<kScaled>(model, observations, ModeConstant<PassMode::Filter>{}, options, is_static,
                                           Fixed<K>{}, ws, buf, out, handover);
            case PassMode::Smooth:
                return run_inline<kScaled>(model, observations, ModeConstant<PassMode::Smooth>{}, options, is_static,
                                           Fixed<K>{}, ws, buf, out, handover);
            case PassMode::Sample:
                break;
        }
        return run_inline<kScaled>(model, observations, ModeConstant<PassMode::Sample>{}, options, is_static,
                                   Fixed<K>{}, ws, buf, out, handover);
    };
    auto ok = steps(std::false_type{});
    // The scaled steps go on from the plain ones' buffers, their sizes as fixed: a scaled
    // step then costs about what a plain one does.
    if (ok && handover->needed) [[unlikely]]
        ok = steps(std::true_type{});
    handover->needed = false;
    return ok;
}

}  // namespace

Expected<SquareRootPass> LinearGaussianStateSpace::square_root_pass(std::span<const double> observations,
                                                                    PassMode mode) const {
    PassWorkspace ws;
    SquareRootPass out;
    if (auto ok = square_root_pass_into(observations, mode, ws, out); !ok) return std::unexpected(ok.error());
    return out;
}

Expected<void> LinearGaussianStateSpace::square_root_pass_into(std::span<const double> observations, PassMode mode,
                                                               PassWorkspace& ws, SquareRootPass& out) const {
    return run_pass(*this, observations, mode, {}, ws, out);
}

Expected<void> detail::continue_inline(const LinearGaussianStateSpace& model, std::span<const double> observations,
                                       PassMode mode, const PassOptions& options, bool is_static, PassWorkspace& ws,
                                       SquareRootPass& out, Handover& handover) {
    return run_inline<true>(model, observations, mode, options, is_static, model.dimension, ws,
                            workspace_buffers(ws), out, &handover);
}

Expected<void> detail::process_root_for(const LinearGaussianStateSpace& model, PassWorkspace& ws) {
    if (process_root_into(model.process_covariance, model.dimension, ws.scratch, ws.process_root, stop::current()))
        return {};
    if (stop::requested()) return std::unexpected(StateSpaceError::stopped());
    return recursion_failed("process covariance is not positive semidefinite");
}

Expected<void> detail::run_pass(const LinearGaussianStateSpace& model, std::span<const double> observations,
                                PassMode mode, const PassOptions& options, PassWorkspace& ws, SquareRootPass& out) {
    const std::size_t n = model.dimension;
    const std::size_t nn = n * n;
    const std::size_t steps = observations.size();
    // Per-time rows and variances are read at every step; a caller that skipped the
    // series check must not read past them.
    if (model.observation_rows && model.observation_rows->count != steps)
        return fail(Kind::InvalidDimension, fmt::format("observation row count has {} entries; expected {}",
                                                        model.observation_rows->count, steps));
    if (model.observation_variances && model.observation_variances->size() != steps)
        return fail(Kind::InvalidDimension, fmt::format("observation variance count has {} entries; expected {}",
                                                        model.observation_variances->size(), steps));

    ws.reserve(n);
    const bool backward = mode != PassMode::Filter;
    const bool covariances = mode != PassMode::Sample;
    out.dimension = n;
    out.steps = steps;
    out.returned = false;
    const NextInformative informative(model, observations);
    out.informed = informative.informed_steps();
    // What each step's backward conditional judges against, where the steps' noises may
    // differ. The list keeps its room from pass to pass and has it wherever rows or
    // variances are given per time, so that a kept workspace allocates in its first pass
    // only, whether a later series' steps share one noise or not (a Student-t fit's first
    // draw sees one variance, its later ones many).
    const bool per_time = backward && informative.per_time();
    if (per_time && ws.finest_noise.size() < steps) ws.finest_noise.resize(steps);
    ws.finest_noise_kept = per_time && informative.needs_finest();
    if (ws.finest_noise_kept) informative.finest_into(ws.finest_noise);
    fit(out.final_root, nn);
    fit(out.informed_root, nn);
    fit(out.filtered_means, (steps + 1) * n);
    fit(out.predicted_means, steps * n);
    // The pipeline sizes its large lists while it runs (see run_deferred).
    if (!defers(n, mode)) {
        fit(out.gains, backward ? steps * nn : 0);
        fit(out.conditional_roots, backward ? steps * 2 * nn : 0);
        fit(out.predicted_covariances, covariances ? steps * nn : 0);
        fit(out.filtered_covariances, covariances ? steps * nn : 0);
    }

    // S starts as the factor of P₀, made again for a second run; a large one reads the flag
    // between its rows (a quarter of a second at 1,000 coordinates).
    const stop::Flag* initial_flag = pivots_read_flag(n) ? stop::current() : nullptr;
    const auto initial_root = [&]() -> Expected<void> {
        std::span<double> s(ws.root.data(), nn);
        std::fill(s.begin(), s.end(), 0.0);
        if (forecast_common::cholesky_into(model.initial_covariance, n, s, initial_flag)) return {};
        if (stop::requested(initial_flag)) return std::unexpected(StateSpaceError::stopped());
        return recursion_failed("initial covariance is not positive definite");
    };
    if (auto ok = initial_root(); !ok) return ok;
    if (auto ok = process_root_for(model, ws); !ok) return ok;
    ws.process_kept = 0;
    ws.process_first_zero = 0;
    ws.process_has_zero_column = false;
    for (std::size_t j = 0; j < n; ++j) {
        bool zero = true;
        for (std::size_t i = 0; i < n && zero; ++i) zero = std::bit_cast<std::uint64_t>(ws.process_root[i * n + j]) == 0;
        if (!zero) {
            ws.process_columns[ws.process_kept++] = j;
        } else if (!ws.process_has_zero_column) {
            ws.process_has_zero_column = true;
            ws.process_first_zero = ws.process_kept;
        }
    }
    const auto eye = [&](std::size_t k) { return (k / n == k % n) ? 1.0 : 0.0; };
    bool is_static = true;
    for (std::size_t k = 0; k < nn && is_static; ++k)
        is_static = model.transition[k] == eye(k) && model.process_covariance[k] == 0.0;
    std::copy(model.initial_mean.begin(), model.initial_mean.end(), out.filtered_means.begin());

    // Small states run with every size a compile-time constant, on stack buffers.
    static_assert(kLargestFixed == 4);
    // Where a factor row leaves the window (see scales.hpp) the plain steps hand over to
    // the scaled ones: a small state's go on with their sizes fixed, in run_fixed; the
    // others with run-time sizes, here; the pipeline's in the pipeline.
    const auto run = [&](const PassOptions& with) -> Expected<void> {
        out.log_likelihood = 0.0;
        out.first_unfinite_predicted = SquareRootPass::kNoStep;
        out.first_unfinite_filtered = SquareRootPass::kNoStep;
        out.scale_steps.clear();
        out.scale_exponents.clear();
        out.carried_from = SquareRootPass::kNoStep;
        out.carried_count = 0;
        out.carried_blocks.clear();
        Handover handover;
        auto ran = [&]() -> Expected<void> {
            switch (n) {
                case 1: return run_fixed<1>(model, observations, mode, with, is_static, ws, out, &handover);
                case 2: return run_fixed<2>(model, observations, mode, with, is_static, ws, out, &handover);
                case 3: return run_fixed<3>(model, observations, mode, with, is_static, ws, out, &handover);
                case 4: return run_fixed<4>(model, observations, mode, with, is_static, ws, out, &handover);
                default:
                    if (defers(n, mode)) return run_deferred(model, observations, mode, with, is_static, ws, out);
                    return run_inline(model, observations, mode, with, is_static, n, ws, workspace_buffers(ws), out,
                                      &handover);
            }
        }();
        if (ran && handover.needed) [[unlikely]]
            ran = run_inline<true>(model, observations, mode, with, is_static, n, ws, workspace_buffers(ws), out,
                                   &handover);
        return ran;
    };
    auto ran = run(options);
    // Once asked to stop, the pass was stopped, whatever it gives: a kernel that reads the
    // flag gives up part-way and leaves its output so (a covariance, the left-out spread, a
    // carried block's lists), and a kernel that can only report a failure (a backward
    // conditional of the last step, say) reports that instead.
    const auto stopped = [] { return std::unexpected(StateSpaceError::stopped()); };
    if (stop::requested()) return stopped();
    // A carried block that came back into view: everything the pass made since it left the
    // factor assumed it out of sight. Running again from the start without carrying gives
    // the answer of a pass that never carries, in at most the time of two.
    if (ran && out.returned) [[unlikely]] {
        PassOptions again = options;
        again.carry = false;
        if (auto ok = initial_root(); !ok) return ok;
        ran = run(again);
        out.returned = true;
    }
    if (stop::requested()) return stopped();
    return ran;
}

namespace {

// Whether the count values from x are all finite, scanned in slices on the pool's threads.
bool finite_on_pool(const double* x, std::size_t count) {
    std::atomic<bool> finite{true};
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, std::size_t{1} << 15), [&](const auto& range) {
        if (!detail::all_finite_pairs(x + range.begin(), range.size())) finite.store(false, std::memory_order_relaxed);
    });
    return finite.load();
}

}  // namespace

std::optional<StateSpaceError> detail::filter_refusal(const SquareRootPass& pass) {
    if (!std::isfinite(pass.log_likelihood))
        return StateSpaceError{Kind::NumericalFailure, "total log likelihood is not finite"};
    const std::size_t n = pass.dimension;
    const std::size_t nn = n * n;
    // Pass records of a list it did not keep: the first step whose covariance is not finite.
    const auto recorded = [&](std::size_t t, std::string_view what) -> std::optional<StateSpaceError> {
        if (t == SquareRootPass::kNoStep) return std::nullopt;
        return non_finite_at(what, t).error();
    };
    // The lists run to N·n² values: scanned whole on the pool's threads first, and step
    // by step only to name the first step that holds a non-finite value.
    const auto scanned = [&](const double* means, std::size_t mean_count, const std::vector<double>& covs,
                             std::string_view what) -> std::optional<StateSpaceError> {
        const std::size_t count = std::min(n == 0 ? 0 : mean_count / n, nn == 0 ? 0 : covs.size() / nn);
        if (finite_on_pool(means, count * n) && finite_on_pool(covs.data(), count * nn)) return std::nullopt;
        for (std::size_t t = 0; t < count; ++t) {
            if (!all_finite(std::span<const double>(means + t * n, n)) ||
                !all_finite(std::span<const double>(covs.data() + t * nn, nn)))
                return non_finite_at(what, t).error();
        }
        return std::nullopt;
    };
    // The filtered means hold the copy of m_0 first.
    const std::size_t skipped = std::min(n, pass.filtered_means.size());
    if (pass.predicted_covariances.empty() && pass.steps > 0) {
        if (auto refused = recorded(pass.first_unfinite_predicted, "predicted state")) return refused;
        return recorded(pass.first_unfinite_filtered, "filtered state");
    }
    if (auto refused = scanned(pass.predicted_means.data(), pass.predicted_means.size(), pass.predicted_covariances,
                               "predicted state"))
        return refused;
    return scanned(pass.filtered_means.data() + skipped, pass.filtered_means.size() - skipped,
                   pass.filtered_covariances, "filtered state");
}

Expected<KalmanFilterResult> SquareRootPass::take_filter_result(SquareRootPass&& pass) {
    // The means in the caller's units; a mean that leaves the range there is refused.
    if (!pass.scale_steps.empty()) [[unlikely]]
        detail::unscale_means(pass);
    if (auto refused = detail::filter_refusal(pass)) return std::unexpected(std::move(*refused));
    const std::size_t n = pass.dimension;
    KalmanFilterResult out;
    out.dimension = n;
    out.steps = pass.steps;
    out.log_likelihood = pass.log_likelihood;
    out.predicted_means = std::move(pass.predicted_means);
    out.predicted_covariances = std::move(pass.predicted_covariances);
    out.filtered_means = std::move(pass.filtered_means);
    out.filtered_means.erase(out.filtered_means.begin(),
                             out.filtered_means.begin() + static_cast<std::ptrdiff_t>(std::min(n, out.filtered_means.size())));
    out.filtered_covariances = std::move(pass.filtered_covariances);
    return out;
}

}  // namespace vornak::state_space
