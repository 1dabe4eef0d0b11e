// The work of the recursion that no later step reads (the backward conditionals and the
// covariances rebuilt from factors), finished on the pool's threads beside the recursion
// and after it, for states too large for the compile-time paths; and the per-thread
// buffers and pool helpers that the smoother's covariance rebuilds share.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include "base/inline.hpp"
#include "base/stop.hpp"
#include "state_space/detail.hpp"
#include "state_space/model.hpp"
#include "state_space/pass.hpp"
#include "state_space/scales.hpp"
#include "state_space/schur.hpp"

namespace vornak::state_space {

// The deferred work's buffers, one set per thread that takes part, kept with the
// workspace, so that a pass with a kept workspace allocates none of them again.
struct DeferredScratch {
    struct Buffers {
        std::size_t n = 0;
        PassWorkspace ws;
        std::vector<double> l_root, transposed, lanes, covariance;
    };
    tbb::enumerable_thread_specific<Buffers> per_thread;

    // This thread's buffers, sized for states of n coordinates.
    Buffers& local(std::size_t n) {
        Buffers& b = per_thread.local();
        if (b.n != n) {
            // Rows are read and written a lane group past their ends.
            b.ws.reserve(n);
            b.l_root.assign(2 * n * n + 4, 0.0);
            b.transposed.assign(n * n + 4, 0.0);
            b.lanes.assign(2 * n + 4, 0.0);
            b.covariance.assign(n * n + 4, 0.0);
            b.n = n;
        }
        return b;
    }
};

namespace detail {

// No step: a failure not met, a record not made.
inline constexpr std::size_t kNoStep = static_cast<std::size_t>(-1);

// Lowers first_bad to t unless it is already lower.
inline void lower_to(std::atomic<std::size_t>& first_bad, std::size_t t) {
    std::size_t seen = first_bad.load(std::memory_order_relaxed);
    while (t < seen && !first_bad.compare_exchange_weak(seen, t, std::memory_order_relaxed)) {
    }
}

// Raises last_bad to t unless it already holds a later step (kNoStep holds none).
inline void raise_to(std::atomic<std::size_t>& last_bad, std::size_t t) {
    std::size_t seen = last_bad.load(std::memory_order_relaxed);
    while ((seen == kNoStep || t > seen) && !last_bad.compare_exchange_weak(seen, t, std::memory_order_relaxed)) {
    }
}

// Rebuilds the covariance R Rᵀ in place of the square factor R that `slot` holds, through
// the scratch rows of `local` (see DeferredScratch); in the Schur coordinates (`basis`)
// from the caller's factor U R, so that each variance is a sum of squares in the caller's
// coordinates. R's rows are scaled by 2^-exponents where they are given (see scales.hpp);
// the covariance comes back in the caller's units. With a stop flag, a request seen
// between blocks of rows leaves the slot as it was.
template <class V>
VORNAK_FORCE_INLINE inline void rebuild_covariance(double* slot, std::size_t n, DeferredScratch::Buffers& local,
                                                   const SchurBasis* basis, const ScaleExponent* exponents,
                                                   const stop::Flag* flag = nullptr) {
    const double* root = slot;
    const ScaleExponent* rows = exponents;
    if (basis) [[unlikely]] {
        double* caller = local.ws.caller_root.data();
        ScaleExponent* caller_rows =
            exponents ? local.ws.exponents.data() + CoordinateScales::kExponentSlots * n : nullptr;
        basis->to_caller(slot, caller, caller + n * n, exponents, caller_rows);
        root = caller;
        rows = caller_rows;
    }
    transpose_square(root, n, local.transposed.data());
    if (!covariance_of_root<V>(root, local.transposed.data(), n, local.lanes.data(), local.covariance.data(), flag))
        return;
    if (rows) [[unlikely]]
        unscale_covariance(local.covariance.data(), rows, n);
    std::copy_n(local.covariance.data(), n * n, slot);
}

// body(lo, hi) over blocks of [lo, hi) on the pool's threads, until the run is asked to
// stop; whether it was. Once a stop is seen, no further block starts, and a body that
// reads the flag between its steps may leave its block unfinished.
template <class Body>
inline bool blocks_on_pool(std::size_t lo, std::size_t hi, const stop::Flag* flag, const Body& body) {
    constexpr std::size_t kGrain = 64;
    std::atomic<bool> stopped{false};
    if (lo < hi)
        tbb::parallel_for(tbb::blocked_range<std::size_t>(lo, hi, kGrain), [&](const auto& range) {
            if (stopped.load(std::memory_order_relaxed) || stop::requested(flag)) {
                stopped.store(true, std::memory_order_relaxed);
                return;
            }
            body(range.begin(), range.end());
        });
    return stopped.load() || stop::requested(flag);
}

// The recursion of a state too large for the compile-time paths, in a mode that keeps
// covariances: only its chain of orthogonalisations runs one step after the other; the
// backward conditionals and the covariance rebuilds are finished block by block on other
// threads while it runs, and what remains after it on every thread at once.
Expected<void> run_deferred(const LinearGaussianStateSpace& model, std::span<const double> observations,
                            PassMode mode, const PassOptions& options, bool is_static, PassWorkspace& ws,
                            SquareRootPass& out);

}  // namespace detail

}  // namespace vornak::state_space
