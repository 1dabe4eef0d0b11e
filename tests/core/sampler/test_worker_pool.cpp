// Dedicated pools: exactly the threads asked for, above the processor count and for
// several callers at once, and without a word on standard error.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <tbb/info.h>
#include <tbb/parallel_for.h>

#include "sampler/worker_pool.hpp"

namespace {

using namespace vornak;

// The distinct threads that run `threads` tasks which each wait until all of them have
// started: as many as the pool has places, up to `threads`. Gives up after 20 s.
std::size_t distinct_threads(worker_pool::Lease& pool, int threads) {
    std::atomic<int> arrived{0};
    std::mutex lock;
    std::set<std::thread::id> seen;
    pool.execute([&] {
        tbb::parallel_for(
            0, threads,
            [&](int) {
                {
                    const std::lock_guard guard(lock);
                    seen.insert(std::this_thread::get_id());
                }
                ++arrived;
                const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (arrived.load() < threads && std::chrono::steady_clock::now() < give_up)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            },
            tbb::simple_partitioner());
    });
    return seen.size();
}

int twice_the_processors() { return 2 * std::max(1, tbb::info::default_concurrency()); }

TEST(WorkerPool, HasExactlyTheThreadsAskedForAboveTheProcessorCount) {
    testing::internal::CaptureStderr();
    for (const int threads : {1, 3, twice_the_processors()}) {
        auto pool = worker_pool::lease(static_cast<std::uint64_t>(threads));
        ASSERT_TRUE(pool.has_value()) << pool.error();
        EXPECT_EQ(distinct_threads(*pool, threads), static_cast<std::size_t>(threads));
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(WorkerPool, ConcurrentCallersEachGetTheirWholePool) {
    const int threads = twice_the_processors();
    testing::internal::CaptureStderr();
    std::vector<std::size_t> found(3, 0);
    std::vector<std::thread> callers;
    for (std::size_t k = 0; k < found.size(); ++k)
        callers.emplace_back([&, k] {
            auto pool = worker_pool::lease(static_cast<std::uint64_t>(threads));
            if (pool) found[k] = distinct_threads(*pool, threads);
        });
    for (auto& caller : callers) caller.join();
    for (const std::size_t n : found) EXPECT_EQ(n, static_cast<std::size_t>(threads));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A long-lived process cycling through more sizes than it runs at once: every run still
// has its own pool of exactly its size, and once each size (and each concurrent run of
// a size) has had a pool, no more are built.
TEST(WorkerPool, ReusesThePoolsOfEachSizeWhateverSizesCameBetween) {
    const std::uint64_t before = worker_pool::pools_built();
    std::uint64_t after_first_round = 0;
    for (int round = 0; round < 2; ++round) {
        for (int threads = 1; threads <= 12; ++threads) {
            auto pool = worker_pool::lease(static_cast<std::uint64_t>(threads));
            ASSERT_TRUE(pool.has_value()) << pool.error();
            EXPECT_EQ(distinct_threads(*pool, threads), static_cast<std::size_t>(threads));
        }
        {
            auto first = worker_pool::lease(3);
            auto second = worker_pool::lease(3);  // lent at the same time: a pool of its own
            ASSERT_TRUE(first.has_value() && second.has_value());
            EXPECT_EQ(distinct_threads(*second, 3), 3U);
        }
        if (round == 0) after_first_round = worker_pool::pools_built();
    }
    EXPECT_LE(after_first_round - before, 13U);
    EXPECT_EQ(worker_pool::pools_built(), after_first_round);
}

}  // namespace
