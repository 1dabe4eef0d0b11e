// Large result lists sized with their pages already backed.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <stdexcept>
#include <vector>

#include <tbb/task_group.h>

namespace vornak::backed_memory {

// Sizes v to n values, for a caller that writes every one of them, with its pages
// already backed: values past its old size are zero, and the old ones are kept only when
// its room already sufficed (they are not copied into new room). A list
// of tens of megabytes touched one 4 KiB page fault at a time, on the one thread that
// fills it, costs about as much as computing its values: large lists are backed by huge
// pages where the system grants them, and the kernel backs them in slices on the pool's
// threads, one request per slice. Where the system takes neither request, the pages are
// backed as they are first written instead. A vector that already holds n values of
// capacity is only resized, so lists kept from call to call cost nothing here.
void resize_backed(std::vector<double>& v, std::size_t n);

// Lists that a loop fills step by step from the front, sized on another thread while it
// runs: zero-filling tens of megabytes (and backing their pages) costs about a third of
// a fast recursion's own time, and need not wait for it. Each list holds per_step values
// per step. reach(t) returns once steps 0 … t of every list hold values and may be
// written; the loop never waits for the other thread to start, since whichever thread
// finds a step missing sizes it. Values written through data() to steps already reached
// are kept; steps never written are zero, or, in a list whose room was kept from an
// earlier use, what that use left there. finish() (or the destructor) returns once every
// list holds all its steps.
class GrowingLists {
   public:
    struct List {
        std::vector<double>* values;
        std::size_t per_step;
    };

    static constexpr std::size_t kMostLists = 4;

    // Reserves every list's room (failing here, before any work, when it cannot) and
    // starts sizing them on the pool. At most kMostLists lists (std::length_error
    // otherwise); lists whose room was kept from an earlier use cost no allocation.
    GrowingLists(std::span<const List> lists, std::size_t steps);
    GrowingLists(const GrowingLists&) = delete;
    GrowingLists& operator=(const GrowingLists&) = delete;
    ~GrowingLists();

    // t must be below the step count: a step past it never comes, and std::out_of_range
    // says so instead of waiting for it.
    void reach(std::size_t t) {
        if (t < ready_.load(std::memory_order_acquire)) return;
        if (t >= steps_) throw std::out_of_range("GrowingLists::reach: the step is past the lists' last");
        grow_to(t + 1);
    }
    void finish();
    // For a loop that gives up and drops its lists: sizing stops at the next slice, and
    // finish() returns without the steps not yet sized (sizing tens of megabytes takes a
    // good part of a second).
    void abandon() { abandoned_.store(true, std::memory_order_relaxed); }

   private:
    void grow_to(std::size_t steps);

    std::array<List, kMostLists> lists_{};
    std::size_t count_ = 0;
    std::size_t steps_;
    std::atomic<std::size_t> ready_{0};  // steps every list holds
    std::atomic<bool> abandoned_{false};
    std::mutex mutex_;                   // held while a list changes size
    std::atomic<std::uint32_t> turns_{0};  // times mutex_ was let go, for threads waiting to size
    tbb::task_group group_;
    bool finished_ = false;
};

}  // namespace vornak::backed_memory
