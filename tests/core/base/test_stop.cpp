// The stop flag a thread works for: none outside a scope, the innermost scope's inside
// nested ones, and each thread its own; and the flag that tests raise at a given read.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "base/stop.hpp"

using namespace vornak;

TEST(StopScope, NestsAndRestores) {
    EXPECT_EQ(stop::current(), nullptr);
    EXPECT_FALSE(stop::requested());
    stop::Flag outer, inner;
    {
        const stop::Scope a(&outer);
        EXPECT_EQ(stop::current(), &outer);
        {
            const stop::Scope b(&inner);
            inner.request();
            EXPECT_TRUE(stop::requested());
        }
        EXPECT_EQ(stop::current(), &outer);
        EXPECT_FALSE(stop::requested());
        // A null scope hides the run's flag, as for work that must not be stopped.
        const stop::Scope none(nullptr);
        EXPECT_FALSE(stop::requested());
    }
    EXPECT_EQ(stop::current(), nullptr);
}

TEST(StopScope, EachThreadHasItsOwn) {
    stop::Flag flag;
    flag.request();
    const stop::Scope scope(&flag);
    bool seen_elsewhere = true;
    std::thread([&] { seen_elsewhere = stop::requested(); }).join();
    EXPECT_FALSE(seen_elsewhere);
    EXPECT_TRUE(stop::requested());
}

// A counting flag stands for a request that comes at its k-th read, so that a test can
// stop a run at each place where it reads its flag in turn; a request raises it at once.
TEST(StopFlag, ACountingFlagIsRaisedFromItsKthRead) {
    for (const std::uint64_t k : {1u, 3u}) {
        const stop::Flag flag(k);
        std::vector<bool> seen;
        for (int i = 0; i < 5; ++i) seen.push_back(stop::requested(&flag));
        for (std::uint64_t i = 0; i < 5; ++i) EXPECT_EQ(seen[i], i + 1 >= k) << "read " << i + 1 << " of " << k;
        EXPECT_EQ(flag.reads(), 5u);
    }
    stop::Flag flag(100);
    EXPECT_FALSE(stop::requested(&flag));
    flag.request();
    EXPECT_TRUE(stop::requested(&flag));
    stop::Flag plain;
    EXPECT_FALSE(stop::requested(&plain));
    EXPECT_EQ(plain.reads(), 0u);
}
