// The stop flag a thread works for: none outside a scope, the innermost scope's inside
// nested ones, and each thread its own.
#include <gtest/gtest.h>

#include <thread>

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
