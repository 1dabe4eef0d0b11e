// Runs a test body on a thread with a stack of a given size, to show that code stays
// within a fixed stack budget whatever the process's own limit.
#pragma once

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstddef>

namespace vornak::test_support {

// Runs `body` on a thread whose stack holds `bytes`, and waits for it.
template <class F>
void run_with_stack(std::size_t bytes, F body) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
    pthread_t thread;
    const auto run = [](void* f) -> void* {
        (*static_cast<F*>(f))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, run, &body), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

}  // namespace vornak::test_support
