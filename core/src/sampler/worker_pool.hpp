// Dedicated worker pools of an exact size, lent to one run at a time.
//
// Two traits of oneTBB shape this. An arena larger than the library's parallelism limit
// (by default the processors this process may use) gets fewer workers than asked for,
// and the library says so on standard error; so while pools are lent, the process-wide
// limit is raised to cover every lent pool at once. And a dropped arena often stays
// allocated in the library for good (worker_pool.cpp says when); so no pool is ever
// dropped: a returned one waits, idle, for the next run that asks for its size.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include <tbb/task_arena.h>

namespace vornak::worker_pool {

// One pool lent to one run; it goes back to the idle pools when the lease ends.
class Lease {
public:
    Lease(Lease&& other) noexcept : arena_(std::move(other.arena_)), threads_(other.threads_) {}
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    // Runs `work` on the pool, the calling thread taking one of its places, and returns
    // its result. Parallel work `work` starts runs on the pool's threads.
    template <class Work>
    decltype(auto) execute(Work&& work) {
        return arena_->execute(std::forward<Work>(work));
    }

private:
    friend std::expected<Lease, std::string> lease(std::uint64_t threads);
    Lease(std::unique_ptr<tbb::task_arena> arena, std::uint64_t threads) : arena_(std::move(arena)), threads_(threads) {}

    std::unique_ptr<tbb::task_arena> arena_;
    std::uint64_t threads_;  // places in the pool, the caller's included
};

// A pool of exactly `threads` threads (1 to the int range; the caller bounds it), or the
// library's description of why it could not be had.
std::expected<Lease, std::string> lease(std::uint64_t threads);

// How many pools the process has built so far: one per size for each run of that size
// that ran while all its pools were lent.
std::uint64_t pools_built();

}  // namespace vornak::worker_pool
