// Runs a computation on a dedicated pool of a given size, for tests that compare
// results across thread counts.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include <tbb/task_arena.h>

namespace vornak_test {

template <class F>
std::invoke_result_t<F&> in_arena(int threads, F&& f) {
    std::optional<std::invoke_result_t<F&>> out;
    tbb::task_arena(threads).execute([&] { out.emplace(f()); });
    return std::move(*out);
}

}  // namespace vornak_test
