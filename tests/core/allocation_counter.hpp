// Replaces the global allocation functions of a test binary with counting ones, so a
// test can prove that a hot path allocates nothing, or measure what a piece of code holds
// at once. Include it from exactly one source file of the binary. Counted per thread: a
// pool's worker threads allocate their own bookkeeping when they first join, which is
// the pool's one-time cost, not the code's.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace vornak_test {
inline thread_local long t_allocations = 0;
// The largest single request, so a test can show that no array of a given size was copied.
inline thread_local std::size_t t_largest = 0;
// When not negative, the number of requests that succeed before one fails, as on a
// machine out of memory (the ones after it succeed again), so a test can show that
// running out of memory anywhere in a piece of code comes back as an error.
inline thread_local long t_fail_after = -1;
// The bytes that live allocations hold, over every thread (a pool's thread may size a
// list that another frees), and the most they held since a test last set g_peak_held to
// g_held: what a piece of code holds at once.
inline std::atomic<std::size_t> g_held{0};
inline std::atomic<std::size_t> g_peak_held{0};
inline void* held(void* p) {
    if (!p) return p;
    const std::size_t size = malloc_usable_size(p);
    const std::size_t now = g_held.fetch_add(size, std::memory_order_relaxed) + size;
    std::size_t peak = g_peak_held.load(std::memory_order_relaxed);
    while (now > peak && !g_peak_held.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
    return p;
}
// Out of line, so the compiler does not pair malloc and free against new and delete.
[[gnu::noinline]] inline void* counted_alloc(std::size_t n, std::size_t align) {
    ++t_allocations;
    if (n > t_largest) t_largest = n;
    if (t_fail_after >= 0 && t_fail_after-- == 0) return nullptr;
    if (align <= alignof(std::max_align_t)) return held(std::malloc(n ? n : 1));
    return held(std::aligned_alloc(align, (n + align - 1) / align * align));
}
[[gnu::noinline]] inline void release(void* p) {
    if (p) g_held.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
    std::free(p);
}
inline void* checked(void* p) {
    if (!p) throw std::bad_alloc();
    return p;
}
}  // namespace vornak_test

void* operator new(std::size_t n) { return vornak_test::checked(vornak_test::counted_alloc(n, 0)); }
void* operator new[](std::size_t n) { return vornak_test::checked(vornak_test::counted_alloc(n, 0)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return vornak_test::counted_alloc(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return vornak_test::counted_alloc(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) {
    return vornak_test::checked(vornak_test::counted_alloc(n, static_cast<std::size_t>(a)));
}
void* operator new[](std::size_t n, std::align_val_t a) {
    return vornak_test::checked(vornak_test::counted_alloc(n, static_cast<std::size_t>(a)));
}
void operator delete(void* p) noexcept { vornak_test::release(p); }
void operator delete[](void* p) noexcept { vornak_test::release(p); }
void operator delete(void* p, std::size_t) noexcept { vornak_test::release(p); }
void operator delete[](void* p, std::size_t) noexcept { vornak_test::release(p); }
void operator delete(void* p, std::align_val_t) noexcept { vornak_test::release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { vornak_test::release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { vornak_test::release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { vornak_test::release(p); }
