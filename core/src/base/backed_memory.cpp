#include "base/backed_memory.hpp"

#include <algorithm>
#include <cstdint>

#include <tbb/parallel_for.h>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace vornak::backed_memory {

void resize_backed(std::vector<double>& v, std::size_t n) {
    if (v.capacity() >= n) {
        v.resize(n);
        return;
    }
    // Reallocated before the advice, so that the old values are not copied page by page
    // into memory not yet backed.
    std::vector<double>().swap(v);
    v.reserve(n);
#if defined(__linux__)
    // Advice applies to whole pages inside the block; below two huge pages there is
    // little to gain.
    constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;  // 2 MiB
    constexpr std::uintptr_t kSlice = std::uintptr_t{1} << 22;  // 4 MiB
    if (n * sizeof(double) >= 2 * kHuge) {
        const auto begin = (reinterpret_cast<std::uintptr_t>(v.data()) + kHuge - 1) / kHuge * kHuge;
        const auto end = reinterpret_cast<std::uintptr_t>(v.data() + n) / kHuge * kHuge;
#if defined(MADV_HUGEPAGE)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
#if defined(MADV_POPULATE_WRITE)
        const std::uintptr_t slices = (end - begin + kSlice - 1) / kSlice;
        tbb::parallel_for(std::uintptr_t{0}, slices, [&](std::uintptr_t i) {
            const std::uintptr_t from = begin + i * kSlice;
            madvise(reinterpret_cast<void*>(from), std::min(kSlice, end - from), MADV_POPULATE_WRITE);
        });
#endif
    }
#endif
    v.resize(n);
}

}  // namespace vornak::backed_memory
