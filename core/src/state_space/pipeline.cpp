#include "state_space/pipeline.hpp"

#include <algorithm>
#include <bit>
#include <utility>

#include <tbb/task_group.h>

#include "base/backed_memory.hpp"
#include "base/inline.hpp"
#include "state_space/recursion.hpp"
#include "state_space/step_buffers.hpp"

namespace vornak::state_space::detail {

namespace {

constexpr std::size_t kPipelineBlock = 32;

// Work of the recursion that no later step reads: the backward conditionals and the
// covariances rebuilt from factors. Every step's own inputs to it (the factors S and Ŝ,
// the prediction's basis and pivot order) are kept in the slots of the lists it will
// fill, and the work runs on other threads, beside the recursion and after it: the
// recursion itself is a chain of orthogonalisations, one step after the other, that no
// second thread can shorten. The arithmetic of every step is the same, and so are its
// bits, whatever the number of threads.
struct Deferral {
    // Per step n + 1 entries: the number r of pivots the gain solves over, then the pivot
    // order's first r entries; or kReused for a step that reuses the results of the last
    // computed step, then that step.
    std::size_t* orders;
    // The lists the recursion fills, sized on another thread as it reaches their steps.
    backed_memory::GrowingLists* growing;
    // Steps whose records are complete, for the threads that finish them while the
    // recursion runs on (see run_deferred); it stops advancing at the first reused step,
    // and kEnded is added once the recursion has ended. The threads sleep on it between
    // blocks, woken at each whole block and at the end.
    std::atomic<std::size_t> produced{0};
    static constexpr std::size_t kEnded = std::size_t{1} << 62;

    static constexpr std::size_t kReused = static_cast<std::size_t>(-1);
    // In place of r: the step's backward conditional is made by augmented_backward.
    static constexpr std::size_t kIllConditioned = static_cast<std::size_t>(-2);
    // Per step, how many changes of the coordinates' scales are in force (see scales.hpp):
    // the pass's records of them are reserved whole before the scaled steps start, so that
    // the other threads read the ones made before a step while it appends later ones.
    std::size_t* scale_counts;
    // Whether steps are still handed on as they are made (see DeferredProducts); here, so
    // that the scaled steps that take over from the plain ones see it.
    bool pipelined = true;
};

// The products of a step kept for the pipeline: the step's own inputs to its backward
// conditional and its covariances, in the slots of the lists they will fill.
template <class N>
struct DeferredProducts {
    // A block carried beside S (see CarriedBlock) hands the steps over to the inline ones.
    static constexpr bool kCarriesBlock = false;

    Deferral& defer;
    SquareRootPass& out;
    N n;
    bool covariances;
    std::size_t pred_cols;

    // The lists' storage does not move while they grow, and only their length changes on
    // the other thread: the steps reached may be written meanwhile.
    void reach(std::size_t t) { defer.growing->reach(t); }

    void reused(std::size_t t, std::size_t last_computed) {
        defer.orders[t * (n + 1)] = Deferral::kReused;
        defer.orders[t * (n + 1) + 1] = last_computed;
        defer.scale_counts[t] = out.scale_steps.size();
        defer.pipelined = false;
    }

    template <class Cols>
    bool prediction_made(std::size_t t, bool conditional, const double*, const double*, const double* basis_rows,
                         const std::size_t* order, std::size_t rank, Cols, const ProcessColumns&,
                         const StepBuffers&, const Augmented* augmented, const ScaleExponent*,
                         const ScaleExponent*) {
        std::size_t* kept = defer.orders + t * (n + 1);
        if (!conditional) {
            // Not a reused step: its covariances are rebuilt (see DeferredWork::reused).
            kept[0] = 0;
            return true;
        }
        // S is kept in the filtered slot of the step before (see DeferredWork).
        std::copy_n(basis_rows, n * pred_cols, out.conditional_roots.data() + t * 2 * n * n);
        if (augmented) {
            // The augmented form makes its own pivots: the slot after the mark holds σ.
            kept[0] = Deferral::kIllConditioned;
            kept[1] = std::bit_cast<std::size_t>(augmented->noise);
        } else {
            kept[0] = rank;
            std::copy_n(order, rank, kept + 1);
        }
        return true;
    }

    void predicted(std::size_t t, const double* s, const ScaleExponent*) {
        defer.scale_counts[t] = out.scale_steps.size();
        if (covariances) std::copy_n(s, n * n, out.predicted_covariances.data() + t * n * n);
    }

    void filtered(std::size_t t, const double* s, bool reuse, bool, const ScaleExponent*) {
        if (covariances && !reuse) std::copy_n(s, n * n, out.filtered_covariances.data() + t * n * n);
        if (defer.pipelined) {
            defer.produced.store(t + 1, std::memory_order_release);
            if ((t + 1) % kPipelineBlock == 0) defer.produced.notify_all();
        }
    }
};

// What the deferred work of a pass reads and writes (see Deferral).
struct DeferredWork {
    const LinearGaussianStateSpace& model;
    std::size_t n;
    bool is_static;
    bool backward;  // whether the pass keeps backward conditionals (it always keeps covariances)
    const PassWorkspace& ws;
    const Deferral& defer;
    SquareRootPass& out;
    DeferredScratch& scratch;
    const stop::Flag* flag;   // the run's, read between steps
    const SchurBasis* basis;  // the Schur coordinates' U, whose covariances come from U S

    bool reused(std::size_t t) const { return defer.orders[t * (n + 1)] == Deferral::kReused; }
    // The step whose results a reused step copies.
    std::size_t source(std::size_t t) const { return defer.orders[t * (n + 1) + 1]; }
    // The factor S at the start of computed step t: what the last computed step before
    // it left, which the covariance lists hold in its filtered slot until it is rebuilt.
    const double* factor_before(std::size_t t) const {
        const std::size_t nn = n * n;
        if (t == 0) return ws.initial_root.data();
        return out.filtered_covariances.data() + (reused(t - 1) ? source(t - 1) : t - 1) * nn;
    }
    // The prediction's factor Ŝ of computed step t.
    const double* predicted_factor(std::size_t t) const {
        return out.predicted_covariances.data() + t * n * n;
    }
    // The exponents in force at step t (nullptr: all 0); see Deferral::scale_counts.
    const ScaleExponent* exponents(std::size_t t) const {
        const std::size_t count = defer.scale_counts[t];
        return count == 0 ? nullptr : out.scale_exponents.data() + (count - 1) * n;
    }
};

template <class V>
VORNAK_FORCE_INLINE inline void backward_steps(const DeferredWork& w, std::size_t lo, std::size_t hi,
                                               std::atomic<std::size_t>& first_bad) {
    const std::size_t n = w.n;
    const std::size_t nn = n * n;
    const ProcessColumns process(w.ws, n);
    const std::size_t pred_cols = prediction_width(n, process);
    DeferredScratch::Buffers& local = w.scratch.local(n);
    const StepBuffers buf = workspace_buffers(local.ws);
    for (std::size_t t = lo; t < std::min(hi, w.out.informed); ++t) {
        if (stop::requested(w.flag)) return;
        if (w.reused(t)) continue;
        double* slot = w.out.conditional_roots.data() + t * 2 * nn;
        const std::size_t* kept = w.defer.orders + t * (n + 1);
        const bool ill = kept[0] == Deferral::kIllConditioned;
        // In scaled coordinates the step ran with T and R_Q in them (see scales.hpp).
        const ScaleExponent* upper = w.exponents(t);
        const ScaleExponent* lower = t > 0 ? w.exponents(t - 1) : nullptr;
        const double* transition = w.model.transition.data();
        const double* process_root = w.ws.process_root.data();
        if (upper || lower) [[unlikely]] {
            auto scaled = CoordinateScales::over(buf.exponents, buf.scaled_model, n);
            if (lower) std::copy_n(lower, n, scaled.previous); else std::fill_n(scaled.previous, n, 0);
            if (upper) std::copy_n(upper, n, scaled.current); else std::fill_n(scaled.current, n, 0);
            // Only the joint stack reads T and R_Q.
            if (ill) {
                const double* factor = w.factor_before(t);
                for (std::size_t i = 0; i < n; ++i) buf.orthogonal.scales[i] = largest_magnitude(factor + i * n, n);
                scaled.make(transition, process_root, nullptr, n, buf.transition_values, buf.transition_columns,
                            buf.transition_starts, buf.orthogonal.scales, w.out.filtered_means.data() + t * n);
                transition = scaled.transition;
                process_root = scaled.process;
            }
            lower = scaled.previous;
            upper = scaled.current;
        }
        const Augmented augmented{transition,
                                  process_root,
                                  ill ? std::bit_cast<double>(kept[1]) : 0.0,
                                  buf.augmented,
                                  buf.augmented_rows,
                                  lower,
                                  upper,
                                  pivots_read_flag(n) ? w.flag : nullptr};
        if (backward_conditional<V>(n, w.factor_before(t), w.predicted_factor(t), slot, kept + 1, ill ? 0 : kept[0],
                                    pred_cols, process, w.is_static, buf, w.out.gains.data() + t * nn,
                                    local.l_root.data(), ill ? &augmented : nullptr, lower, upper, augmented.flag))
            std::copy_n(local.l_root.data(), 2 * nn, slot);
        else
            lower_to(first_bad, t);
    }
}

// Rebuilds covariances in place from the factors their slots hold: the predicted slots
// of the computed steps in [lo, hi), and the filtered slots of the computed steps in
// [filtered_lo, filtered_hi).
template <class V>
VORNAK_FORCE_INLINE inline void covariance_steps(const DeferredWork& w, std::size_t lo, std::size_t hi,
                                                 std::size_t filtered_lo, std::size_t filtered_hi) {
    const std::size_t n = w.n;
    const std::size_t nn = n * n;
    DeferredScratch::Buffers& local = w.scratch.local(n);
    const stop::Flag* rows_flag = pivots_read_flag(n) ? w.flag : nullptr;
    for (std::size_t t = lo; t < hi && !stop::requested(w.flag); ++t)
        if (!w.reused(t))
            rebuild_covariance<V>(w.out.predicted_covariances.data() + t * nn, n, local, w.basis, w.exponents(t),
                                  rows_flag);
    for (std::size_t t = filtered_lo; t < filtered_hi && !stop::requested(w.flag); ++t)
        if (!w.reused(t))
            rebuild_covariance<V>(w.out.filtered_covariances.data() + t * nn, n, local, w.basis, w.exponents(t),
                                  rows_flag);
}

// One block [lo, hi) of steps finished while the recursion runs on: the steps are
// computed ones (the hand-on stops at the first reused step), so each needs only its own
// records and the filtered slot of the step before, whose rebuild this block owns.
template <class V>
VORNAK_FORCE_INLINE inline void pipelined_steps(const DeferredWork& w, std::size_t lo, std::size_t hi,
                                                std::atomic<std::size_t>& first_bad) {
    if (w.backward) backward_steps<V>(w, lo, hi, first_bad);
    covariance_steps<V>(w, lo, hi, lo == 0 ? 0 : lo - 1, hi - 1);
}

using BackwardSteps = void (*)(const DeferredWork&, std::size_t, std::size_t, std::atomic<std::size_t>&);
using CovarianceSteps = void (*)(const DeferredWork&, std::size_t, std::size_t, std::size_t, std::size_t);
using PipelinedSteps = BackwardSteps;

struct DeferredKernels {
    BackwardSteps backward;
    CovarianceSteps covariances;
    PipelinedSteps pipelined;
};

DeferredKernels deferred_kernels() {
#if VORNAK_WIDE_STATE_LANES
    if (recursion_lane_width() >= 4)
        return {[](const DeferredWork& w, std::size_t lo, std::size_t hi, std::atomic<std::size_t>& bad)
                    __attribute__((target("avx2"))) { backward_steps<Lanes4>(w, lo, hi, bad); },
                [](const DeferredWork& w, std::size_t lo, std::size_t hi, std::size_t flo, std::size_t fhi)
                    __attribute__((target("avx2"))) { covariance_steps<Lanes4>(w, lo, hi, flo, fhi); },
                [](const DeferredWork& w, std::size_t lo, std::size_t hi, std::atomic<std::size_t>& bad)
                    __attribute__((target("avx2"))) { pipelined_steps<Lanes4>(w, lo, hi, bad); }};
#endif
    return {[](const DeferredWork& w, std::size_t lo, std::size_t hi, std::atomic<std::size_t>& bad) {
                backward_steps<simd::f64x2>(w, lo, hi, bad);
            },
            [](const DeferredWork& w, std::size_t lo, std::size_t hi, std::size_t flo, std::size_t fhi) {
                covariance_steps<simd::f64x2>(w, lo, hi, flo, fhi);
            },
            [](const DeferredWork& w, std::size_t lo, std::size_t hi, std::atomic<std::size_t>& bad) {
                pipelined_steps<simd::f64x2>(w, lo, hi, bad);
            }};
}

// Finishes blocks of steps as the recursion completes them, in order of claim, until it
// ends; next_block counts the blocks claimed, all of which are finished on return.
void finish_while_running(const DeferredWork& w, const DeferredKernels& kernels, std::atomic<std::size_t>& next_block,
                          std::atomic<std::size_t>& first_bad, const stop::Flag* flag) {
    const std::size_t steps = w.out.steps;
    for (;;) {
        if (stop::requested(flag)) return;
        std::size_t block = next_block.load(std::memory_order_relaxed);
        const std::size_t lo = block * kPipelineBlock;
        const std::size_t hi = std::min(lo + kPipelineBlock, steps);
        if (lo >= steps) return;
        const std::size_t produced = w.defer.produced.load(std::memory_order_acquire);
        if (hi > (produced & ~Deferral::kEnded)) {
            // Once the recursion has ended, what it did not hand on is finished after it,
            // on every thread at once.
            if (produced & Deferral::kEnded) return;
            w.defer.produced.wait(produced, std::memory_order_acquire);
            continue;
        }
        if (!next_block.compare_exchange_weak(block, block + 1, std::memory_order_relaxed)) continue;
        kernels.pipelined(w, lo, hi, first_bad);
    }
}

// The work the recursion left from step `from` up to step `end` (see Deferral; the
// steps before `from` were finished while it ran), and the pass's failure: the
// recursion's own, `forward`, which is the filter's; else what the filter would refuse
// the series for, should a backward conditional fail; else that failure, the first in
// step order. Where the steps from `end` on are still to run (see continue_inline), a
// failed backward conditional is left in first_bad for them.
Expected<void> finish_deferred(const DeferredWork& w, const DeferredKernels& kernels, std::size_t from,
                               std::size_t end, std::atomic<std::size_t>& first_bad, Expected<void> forward) {
    const stop::Flag* flag = stop::current();
    if (stop::requested(flag)) return std::unexpected(StateSpaceError::stopped());
    if (!forward) return forward;
    SquareRootPass& out = w.out;
    const std::size_t nn = w.n * w.n;
    const std::size_t steps = end;
    const auto stopped = [] { return std::unexpected(StateSpaceError::stopped()); };

    if (w.backward && blocks_on_pool(from, steps, flag, [&](std::size_t lo, std::size_t hi) {
            kernels.backward(w, lo, hi, first_bad);
        }))
        return stopped();
    // The filtered slot of the step before `from` waited for step from's backward
    // conditional.
    if (from > 0) kernels.covariances(w, 0, 0, from - 1, from);
    if (blocks_on_pool(from, steps, flag,
                       [&](std::size_t lo, std::size_t hi) { kernels.covariances(w, lo, hi, lo, hi); }))
        return stopped();
    // A reused step copies the results of the step it reuses, which are final by now.
    if (blocks_on_pool(from, steps, flag, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t t = lo; t < hi; ++t) {
            if (!w.reused(t)) continue;
            const std::size_t source = w.source(t);
            if (w.backward && t < out.informed) {
                std::copy_n(out.gains.data() + source * nn, nn, out.gains.data() + t * nn);
                std::copy_n(out.conditional_roots.data() + source * 2 * nn, 2 * nn,
                            out.conditional_roots.data() + t * 2 * nn);
            }
            std::copy_n(out.predicted_covariances.data() + source * nn, nn, out.predicted_covariances.data() + t * nn);
            std::copy_n(out.filtered_covariances.data() + source * nn, nn, out.filtered_covariances.data() + t * nn);
        }
    }))
        return stopped();
    if (end < out.steps) return {};
    if (const std::size_t t = first_bad.load(); t != kNoStep) {
        if (auto refused = filter_refusal(out)) return std::unexpected(std::move(*refused));
        return product_failure(non_finite_at("backward conditional", t));
    }
    return {};
}

// The recursion on lane pairs, and on four lanes where the processor has AVX2.
// The recursion on lane pairs, and on four lanes where the processor has AVX2.
template <bool kScaled>
Expected<void> run_steps_pairs(const LinearGaussianStateSpace& model, std::span<const double> observations,
                               PassMode mode, const PassOptions& options, bool is_static, std::size_t n,
                               const double* rq, const ProcessColumns& process, StepBuffers buf, SquareRootPass& out,
                               DeferredProducts<std::size_t>& products, Handover* handover) {
    return run_steps<kScaled, simd::f64x2>(model, observations, mode, options, is_static, n, rq, process, buf, out,
                                           products, handover);
}
#if VORNAK_WIDE_STATE_LANES
template <bool kScaled>
__attribute__((target("avx2"))) Expected<void> run_steps_quads(const LinearGaussianStateSpace& model,
                                                               std::span<const double> observations, PassMode mode,
                                                               const PassOptions& options, bool is_static,
                                                               std::size_t n, const double* rq,
                                                               const ProcessColumns& process, StepBuffers buf,
                                                               SquareRootPass& out,
                                                               DeferredProducts<std::size_t>& products,
                                                               Handover* handover) {
    return run_steps<kScaled, Lanes4>(model, observations, mode, options, is_static, n, rq, process, buf, out,
                                      products, handover);
}
#endif

}  // namespace

Expected<void> run_deferred(const LinearGaussianStateSpace& model, std::span<const double> observations,
                            PassMode mode, const PassOptions& options, bool is_static, PassWorkspace& ws,
                            SquareRootPass& out) {
    const std::size_t n = model.dimension;
    const std::size_t nn = n * n;
    const std::size_t steps = observations.size();
    const ProcessColumns process(ws, n);
    const bool backward = mode != PassMode::Filter;
    ws.step_orders.resize(steps * (n + 1) + steps);
    ws.initial_root.assign(ws.root.begin(), ws.root.begin() + static_cast<std::ptrdiff_t>(nn));
    if (!ws.deferred_scratch) ws.deferred_scratch = std::make_shared<DeferredScratch>();
    // This thread may take part in the work after the recursion: its buffers are made
    // now, on the first pass, so that the ones after it allocate nothing here.
    ws.deferred_scratch->local(n);
    // The recursion writes every list step by step from the front.
    backed_memory::GrowingLists::List lists[backed_memory::GrowingLists::kMostLists];
    std::size_t count = 0;
    lists[count++] = {&out.predicted_covariances, nn};
    lists[count++] = {&out.filtered_covariances, nn};
    if (backward) {
        lists[count++] = {&out.conditional_roots, 2 * nn};
        lists[count++] = {&out.gains, nn};
    } else {
        fit(out.conditional_roots, 0);
        fit(out.gains, 0);
    }
    backed_memory::GrowingLists growing(std::span(lists, count), steps);
    Deferral defer{ws.step_orders.data(), &growing, {}, ws.step_orders.data() + steps * (n + 1)};
    const stop::Flag* flag = stop::current();
    const DeferredWork work{model, n,   is_static, backward, ws, defer, out, *ws.deferred_scratch,
                            flag,  options.basis};
    const DeferredKernels kernels = deferred_kernels();
    std::atomic<std::size_t> next_block{0};
    std::atomic<std::size_t> first_bad{kNoStep};
    // Two threads keep up with the recursion; when the pool has none to spare, they start
    // only once it has ended and leave everything to finish_deferred.
    tbb::task_group helpers;
    // Tells the helpers the recursion has ended, however it ends: they sleep until then.
    struct EndSignal {
        Deferral& defer;
        bool sent = false;
        void send() {
            if (sent) return;
            sent = true;
            defer.produced.fetch_add(Deferral::kEnded, std::memory_order_release);
            defer.produced.notify_all();
        }
        ~EndSignal() { send(); }
    } end_signal{defer};
    for (int i = 0; i < 2; ++i)
        helpers.run([&] { finish_while_running(work, kernels, next_block, first_bad, flag); });
    DeferredProducts<std::size_t> products{defer, out, n, true, prediction_width(n, process)};
    // The plain steps, and where a factor row leaves the window the scaled ones from there
    // (see run_steps), their records reserved whole first.
    Handover handover;
    const auto steps_on = [&]<bool kScaled>(std::bool_constant<kScaled>) {
#if VORNAK_WIDE_STATE_LANES
        if (recursion_lane_width() >= 4)
            return run_steps_quads<kScaled>(model, observations, mode, options, is_static, n, ws.process_root.data(),
                                            process, workspace_buffers(ws), out, products, &handover);
#endif
        return run_steps_pairs<kScaled>(model, observations, mode, options, is_static, n, ws.process_root.data(),
                                        process, workspace_buffers(ws), out, products, &handover);
    };
    auto forward = steps_on(std::false_type{});
    if (forward && handover.needed) [[unlikely]] {
        out.scale_steps.reserve(steps);
        out.scale_exponents.reserve(steps * n);
        forward = steps_on(std::true_type{});
    }
    // Where the scaled steps handed a block over to be carried beside S, the steps from
    // there on run inline, once the work of those before is done.
    const std::size_t end = forward && handover.needed ? handover.t : steps;
    end_signal.send();
    helpers.wait();
    // A stopped run drops its lists: the ones not yet sized stay so.
    if (stop::requested(flag)) growing.abandon();
    growing.finish();
    const std::size_t from = std::min(next_block.load() * kPipelineBlock, end);
    auto finished = finish_deferred(work, kernels, from, end, first_bad, std::move(forward));
    if (!finished || end == steps) return finished;
    // A backward conditional that failed before: the inline steps make none after it.
    if (const std::size_t bad = first_bad.load(); bad != kNoStep) {
        handover.so_far.own_at = bad;
        handover.so_far.own_predicted = false;
    }
    return continue_inline(model, observations, mode, options, is_static, ws, out, handover);
}

}  // namespace vornak::state_space::detail
