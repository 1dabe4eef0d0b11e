// The process-wide store of idle pools and the parallelism limit that covers the lent ones.
#include "sampler/worker_pool.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include <pthread.h>
#include <tbb/global_control.h>
#include <tbb/info.h>

namespace vornak::worker_pool {

namespace {

// Why no pool is dropped. The library frees an arena only once one of its workers has
// looked into it after its last run and found it out of work; an arena dropped before
// that stays allocated for good. Where workers are scarce that is the usual case: with
// two processors one worker serves all arenas, and most arenas are never looked into
// again once their run ends. Building a pool per call, or dropping idle pools past a
// count, then grows the process by 3 to 15 KB a call without bound. A kept pool costs
// about 2.5 KB a place, and the store holds, for each size, only as many pools as runs
// of that size ever ran at once, so a process stops growing once it has used its sizes.

class Store;
Store& store();

class Store {
public:
    Store() {
        // A forked child must not inherit the lock held by another thread of its parent.
        pthread_atfork([] { store().mutex_.lock(); }, [] { store().mutex_.unlock(); },
                       [] { store().mutex_.unlock(); });
    }

    std::expected<std::unique_ptr<tbb::task_arena>, std::string> take(std::uint64_t threads) {
        const std::lock_guard lock(mutex_);
        lent_ += threads;
        try {
            // Raised before the pool is built: a pool built above the limit is cut down
            // for good, with the library's warning.
            fit_limit();
            const auto same = std::ranges::find(idle_, threads, &Idle::threads);
            if (same != idle_.end()) {
                std::unique_ptr<tbb::task_arena> arena = std::move(same->arena);
                idle_.erase(same);
                return arena;
            }
            // Room to keep every pool built, so that giving one back never allocates.
            idle_.reserve(built_ + 1);
            auto arena = std::make_unique<tbb::task_arena>(static_cast<int>(threads));
            arena->initialize();
            ++built_;
            return arena;
        } catch (const std::exception& e) {
            lent_ -= threads;
            fit_limit_quietly();
            return std::unexpected(std::string(e.what()));
        }
    }

    void give_back(std::unique_ptr<tbb::task_arena> arena, std::uint64_t threads) noexcept {
        const std::lock_guard lock(mutex_);
        lent_ -= threads;
        idle_.push_back(Idle{threads, std::move(arena)});
        fit_limit_quietly();
    }

    std::uint64_t built() {
        const std::lock_guard lock(mutex_);
        return built_;
    }

private:
    struct Idle {
        std::uint64_t threads;
        std::unique_ptr<tbb::task_arena> arena;
    };

    // The limit covers every lent pool at once, so that concurrent runs each get all
    // their workers; it never goes below the library's default, which would starve the
    // default pool. The library applies the smallest of all live limits, so there is
    // only ever this one.
    void fit_limit() {
        const std::uint64_t wanted = std::max(lent_, default_);
        if (wanted == limit_value_) return;
        limit_.reset();
        limit_value_ = default_;
        if (wanted > default_) limit_.emplace(tbb::global_control::max_allowed_parallelism, wanted);
        limit_value_ = wanted;
    }

    // Where no failure can be reported: a limit left higher than needed only lets
    // lent pools keep their workers.
    void fit_limit_quietly() noexcept {
        try {
            fit_limit();
        } catch (const std::exception&) {
        }
    }

    std::mutex mutex_;
    std::vector<Idle> idle_;    // longest idle first
    std::uint64_t built_ = 0;  // pools built, lent or idle
    std::uint64_t lent_ = 0;   // places in all lent pools
    const std::uint64_t default_ = static_cast<std::uint64_t>(std::max(1, tbb::info::default_concurrency()));
    std::optional<tbb::global_control> limit_;
    std::uint64_t limit_value_ = default_;  // the parallelism limit now in force
};

// Never destroyed: pools and the limit must not be torn down while the process exits,
// when the library may already be shutting down.
Store& store() {
    static Store* const instance = new Store;
    return *instance;
}

}  // namespace

Lease::~Lease() {
    if (arena_) store().give_back(std::move(arena_), threads_);
}

std::expected<Lease, std::string> lease(std::uint64_t threads) {
    auto arena = store().take(threads);
    if (!arena) return std::unexpected(std::move(arena.error()));
    return Lease(std::move(*arena), threads);
}

std::uint64_t pools_built() { return store().built(); }

}  // namespace vornak::worker_pool
