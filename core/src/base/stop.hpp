// Stopping a long run early: the thread that waits for the run raises the run's flag
// (on Ctrl-C, say), and the run's workers read it between steps, give up and drop
// their partial work. A worker finds the flag of the run it works for through its
// thread, so code deep inside a run needs no extra argument; whoever hands a run's
// work to a pool carries the flag into each task with a Scope.
#pragma once

#include <atomic>
#include <string_view>

namespace vornak::stop {

class Flag {
public:
    void request() noexcept { requested_.store(true, std::memory_order_relaxed); }
    // Relaxed: a worker that sees the request a step late only stops a step later.
    bool requested() const noexcept { return requested_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> requested_{false};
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
