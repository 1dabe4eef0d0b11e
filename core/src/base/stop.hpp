// Stopping a long run early: the thread that waits for the run raises the run's flag
// (on Ctrl-C, say), and the run's workers read it between steps, give up and drop
// their partial work. A worker finds the flag of the run it works for through its
// thread, so code deep inside a run needs no extra argument; whoever hands a run's
// work to a pool carries the flag into each task with a Scope.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace vornak::stop {

class Flag {
public:
    Flag() = default;
    // A flag that counts its reads and is raised from its `raised_at`-th read on (1: the
    // first): a test stops a run at each place where it reads its flag in turn, without a
    // clock. Its state is set from the start, so that reading a flag nobody raised stays
    // one load, and only a set state asks, out of line, whether the count has come.
    explicit Flag(std::uint64_t raised_at) noexcept : requested_(true), raised_at_(raised_at) {}
    Flag(const Flag&) = delete;
    Flag& operator=(const Flag&) = delete;

    void request() noexcept {
        raised_at_.store(0, std::memory_order_relaxed);
        requested_.store(true, std::memory_order_relaxed);
    }
    // Relaxed: a worker that sees the request a step late only stops a step later.
    bool requested() const noexcept { return requested_.load(std::memory_order_relaxed) && counted_read(); }
    // The reads a counting flag has seen, the one that found it raised among them.
    std::uint64_t reads() const noexcept { return reads_.load(std::memory_order_relaxed); }

private:
    // Whether a set state is a request: always, but for a counting flag before its count.
    [[gnu::cold]] bool counted_read() const noexcept;

    std::atomic<bool> requested_{false};
    std::atomic<std::uint64_t> raised_at_{0};  // 0: not counting
    mutable std::atomic<std::uint64_t> reads_{0};
};

// The flag of the run this thread works for; null outside any run that can be stopped.
const Flag* current() noexcept;

// Whether the run `flag` belongs to (null: none) was asked to stop. Loops read
// current() once and ask this at every step: one relaxed load.
inline bool requested(const Flag* flag) noexcept { return flag != nullptr && flag->requested(); }

// Whether the run this thread works for was asked to stop.
inline bool requested() noexcept { return requested(current()); }

// Makes `flag` this thread's flag until the scope ends, then restores the one before.
class Scope {
public:
    explicit Scope(const Flag* flag) noexcept;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    const Flag* previous_;
};

// The failure text of work that stopped on request; the caller that asked for the
// stop reports its own reason instead.
inline constexpr std::string_view kStoppedMessage = "the run was stopped before it finished";

}  // namespace vornak::stop
