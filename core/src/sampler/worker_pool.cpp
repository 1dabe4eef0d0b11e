// The process-wide store of idle pools and the parallelism limit that covers the lent ones.
#include "sampler/worker_pool.hpp"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include <pthread.h>
#include <tbb/global_control.h>
#include <tbb/info.h>

namespace vornak::worker_pool {

namespace {

// Idle pools kept for later runs; past this many the longest idle one is dropped, so a
// caller cycling through many sizes cannot pile them up.
constexpr std::size_t kIdleLimit = 8;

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
            auto arena = std::make_unique<tbb::task_arena>(static_cast<int>(threads));
            arena->initialize();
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
        try {
            idle_.push_back(Idle{threads, std::move(arena)});
            if (idle_.size() > kIdleLimit) idle_.erase(idle_.begin());
        } catch (const std::exception&) {
            // No room to keep it: the pool is dropped instead.
        }
        fit_limit_quietly();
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
    std::vector<Idle> idle_;  // longest idle first
    std::uint64_t lent_ = 0;  // places in all lent pools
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

}  // namespace vornak::worker_pool
