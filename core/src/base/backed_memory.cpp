#include "base/backed_memory.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include <tbb/parallel_for.h>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace vornak::backed_memory {

namespace {

constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;  // 2 MiB

// The whole 2 MiB pages inside v's first n values, [begin, end); empty below two huge
// pages, where advice has little to gain.
std::pair<std::uintptr_t, std::uintptr_t> huge_pages_inside(const std::vector<double>& v, std::size_t n) {
    if (n * sizeof(double) < 2 * kHuge) return {0, 0};
    return {(reinterpret_cast<std::uintptr_t>(v.data()) + kHuge - 1) / kHuge * kHuge,
            reinterpret_cast<std::uintptr_t>(v.data() + n) / kHuge * kHuge};
}

// Asks for huge pages over the whole 2 MiB pages inside v's first n values.
void advise_huge(const std::vector<double>& v, std::size_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const auto [begin, end] = huge_pages_inside(v, n);
    if (begin < end) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)v;
    (void)n;
#endif
}

}  // namespace

void resize_backed(std::vector<double>& v, std::size_t n) {
    if (v.capacity() >= n) {
        v.resize(n);
        return;
    }
    // Reallocated before the advice, so that the old values are not copied page by page
    // into memory not yet backed.
    std::vector<double>().swap(v);
    v.reserve(n);
    advise_huge(v, n);
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    constexpr std::uintptr_t kSlice = std::uintptr_t{1} << 22;  // 4 MiB
    const auto [begin, end] = huge_pages_inside(v, n);
    const std::uintptr_t slices = (end - begin + kSlice - 1) / kSlice;
    tbb::parallel_for(std::uintptr_t{0}, slices, [&](std::uintptr_t i) {
        const std::uintptr_t from = begin + i * kSlice;
        madvise(reinterpret_cast<void*>(from), std::min(kSlice, end - from), MADV_POPULATE_WRITE);
    });
#endif
    v.resize(n);
}

GrowingLists::GrowingLists(std::span<const List> lists, std::size_t steps)
    : count_(lists.size()), steps_(steps) {
    if (count_ > kMostLists) throw std::length_error("GrowingLists holds at most four lists");
    std::copy_n(lists.begin(), count_, lists_.begin());
    for (const List& list : std::span(lists_).first(count_)) {
        std::vector<double>& v = *list.values;
        const std::size_t n = steps * list.per_step;
        if (v.capacity() >= n) {
            // Kept from an earlier call: only the values it lacks are written.
            v.resize(std::min(v.size(), n));
            continue;
        }
        std::vector<double>().swap(v);
        v.reserve(n);
        advise_huge(v, n);
    }
    group_.run([this] { grow_to(steps_); });
}

GrowingLists::~GrowingLists() { finish(); }

void GrowingLists::finish() {
    if (finished_) return;
    finished_ = true;
    group_.wait();
    if (!abandoned_.load(std::memory_order_relaxed)) grow_to(steps_);
}

void GrowingLists::grow_to(std::size_t steps) {
    // A few hundred kilobytes at a time, so that the loop seldom waits for a slice.
    constexpr std::size_t kSliceBytes = std::size_t{1} << 18;
    std::size_t per_step = 0;
    for (const List& list : std::span(lists_).first(count_)) per_step += list.per_step;
    const std::size_t slice = std::max<std::size_t>(1, kSliceBytes / std::max<std::size_t>(1, per_step * sizeof(double)));
    for (;;) {
        if (abandoned_.load(std::memory_order_relaxed)) return;
        if (ready_.load(std::memory_order_acquire) >= steps) return;
        const std::uint32_t turn = turns_.load(std::memory_order_acquire);
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) {
            // The thread that holds it sizes the next slice from the front, which may hold
            // the steps wanted: wait for its turn to end rather than for the mutex. The
            // thread that sizes every step took the mutex again slice after slice, and a
            // loop that needed its first step waited for all of them, reading no stop flag
            // (a fifth of a second at 300 coordinates).
            turns_.wait(turn, std::memory_order_acquire);
            continue;
        }
        const std::size_t ready = ready_.load(std::memory_order_relaxed);
        if (ready < steps) {
            const std::size_t next = std::min(steps_, ready + slice);
            // Within the reserved room: no allocation, and the values already there stay.
            for (const List& list : std::span(lists_).first(count_))
                if (list.values->size() < next * list.per_step) list.values->resize(next * list.per_step);
            ready_.store(next, std::memory_order_release);
        }
        lock.unlock();
        // Every turn ends so, whether it sized a slice or not: a thread waiting for it then
        // looks again.
        turns_.fetch_add(1, std::memory_order_release);
        turns_.notify_all();
    }
}

}  // namespace vornak::backed_memory
