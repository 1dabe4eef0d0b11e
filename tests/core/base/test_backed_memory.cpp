// Lists sized on another thread while a loop fills them from the front keep every value
// the loop wrote, end at their full length, and work whether or not the other thread
// gets to run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include <tbb/global_control.h>

#include "base/backed_memory.hpp"

using vornak::backed_memory::GrowingLists;

namespace {

// Fills steps 0 … steps−1 of two lists (three and five values per step) as a recursion
// would, reaching each step first, and checks what they hold afterwards.
// Steps never written are zero in fresh lists; lists kept from an earlier fill keep
// what they held there (the loops that use them write every step they read).
void fill_and_check(std::vector<double>& a, std::vector<double>& b, std::size_t steps, bool fresh) {
    const GrowingLists::List lists[] = {{&a, 3}, {&b, 5}};
    {
        GrowingLists growing(lists, steps);
        for (std::size_t t = 0; t < steps; ++t) {
            growing.reach(t);
            // Every other step is left as the sizing wrote it.
            if (t % 2 == 1) continue;
            for (std::size_t k = 0; k < 3; ++k) a.data()[t * 3 + k] = static_cast<double>(t + k);
            for (std::size_t k = 0; k < 5; ++k) b.data()[t * 5 + k] = -static_cast<double>(t + k);
        }
        growing.finish();
    }
    ASSERT_EQ(a.size(), steps * 3);
    ASSERT_EQ(b.size(), steps * 5);
    for (std::size_t t = 0; t < steps; ++t) {
        if (t % 2 == 1 && !fresh) continue;
        for (std::size_t k = 0; k < 3; ++k) ASSERT_EQ(a[t * 3 + k], t % 2 ? 0.0 : static_cast<double>(t + k)) << t;
        for (std::size_t k = 0; k < 5; ++k) ASSERT_EQ(b[t * 5 + k], t % 2 ? 0.0 : -static_cast<double>(t + k)) << t;
    }
}

}  // namespace

TEST(GrowingLists, KeepWhatTheLoopWroteAndEndAtFullLength) {
    for (const std::size_t threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        // With one thread the sizing task cannot start before the loop ends: the loop
        // sizes every step itself.
        const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
        std::vector<double> a, b;
        fill_and_check(a, b, 200'000, true);
        // Kept from the call before: a shorter series, then a longer one, in place.
        std::fill(a.begin(), a.end(), 7.0);
        std::fill(b.begin(), b.end(), 7.0);
        a.resize(10);
        fill_and_check(a, b, 1'000, false);
        fill_and_check(a, b, 300'000, false);
        fill_and_check(a, b, 0, false);
    }
}

TEST(GrowingLists, RefuseAStepPastTheirLast) {
    // With one thread the sizing task waits for the end: the refusal cannot come from a
    // task that has sized everything already.
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
    for (const std::size_t steps : {0u, 5u}) {
        SCOPED_TRACE(steps);
        std::vector<double> a;
        const GrowingLists::List lists[] = {{&a, 2}};
        GrowingLists growing(lists, steps);
        if (steps > 0) growing.reach(steps - 1);
        EXPECT_THROW(growing.reach(steps), std::out_of_range);
        EXPECT_THROW(growing.reach(steps + 100), std::out_of_range);
        growing.finish();
        EXPECT_EQ(a.size(), steps * 2);
    }
}
