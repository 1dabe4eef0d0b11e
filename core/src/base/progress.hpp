// The progress display of a sampling run: counters the chains bump after every
// transition, and a reporter thread that redraws one line on a terminal (or writes
// a plain line now and then to a file or pipe) on standard error. The chains pay
// at most two relaxed atomic increments per transition; all formatting happens on
// the reporter thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vornak {

// Shared by the run's owner, the chains and the reporter thread (behind a shared_ptr).
struct ProgressState {
    ProgressState(std::uint64_t total, std::uint64_t chains);
    ProgressState(const ProgressState&) = delete;
    ProgressState& operator=(const ProgressState&) = delete;

    // After every transition; `divergent_draw` for a divergent transition after warm-up.
    void record_transition(bool divergent_draw) noexcept {
        completed.fetch_add(1, std::memory_order_relaxed);
        if (divergent_draw) divergences.fetch_add(1, std::memory_order_relaxed);
    }

    std::chrono::steady_clock::time_point start;  // when the run started
    std::uint64_t total = 0;                      // transitions of the run: chains × (warm-up + draws)
    std::uint64_t chains = 0;                     // chains shown
    // Each counter on its own cache line: many chain threads bump them.
    alignas(64) std::atomic<std::uint64_t> completed{0};    // transitions finished, warm-up included
    alignas(64) std::atomic<std::uint64_t> divergences{0};  // divergent transitions after warm-up
    alignas(64) std::atomic<bool> stop{false};              // set once when the reporter must finish
    // Wakes the reporter from its sleep when the run ends.
    std::mutex wake_mutex;
    std::condition_variable wake;
};

// Runs the reporter thread from `spawn` until destruction, which writes the final line.
class ProgressGuard {
public:
    // Terminal mode when `fd` is a terminal, plain mode otherwise. If the operating
    // system refuses the thread, sampling goes on without a running display and the
    // destructor still writes the final line.
    static ProgressGuard spawn(std::shared_ptr<ProgressState> state, int fd = 2);

    ProgressGuard(ProgressGuard&&) noexcept = default;
    ProgressGuard& operator=(ProgressGuard&&) = delete;
    ProgressGuard(const ProgressGuard&) = delete;
    ProgressGuard& operator=(const ProgressGuard&) = delete;
    // Sets the stop flag, wakes the reporter and waits for its final line.
    ~ProgressGuard() noexcept;

    // Whether the reporter thread is running.
    bool running() const { return thread_.joinable(); }

private:
    ProgressGuard(std::shared_ptr<ProgressState> state, int fd, bool terminal)
        : state_(std::move(state)), fd_(fd), terminal_(terminal) {}

    std::shared_ptr<ProgressState> state_;  // null once moved from
    int fd_ = 2;                            // where the lines go
    bool terminal_ = false;                 // terminal mode (redrawn line) or plain mode
    std::thread thread_;
};

namespace progress {

// Seconds since the state's start.
double elapsed_seconds(const ProgressState& state);

// The line each mode writes for the state's counters after `elapsed` seconds: the
// running form, or the final form once the stop flag is set.
std::string tty_line(const ProgressState& state, double elapsed);
std::string plain_line(const ProgressState& state, double elapsed);

// Write that line to `fd` in one piece; write errors are ignored.
void render_tty(const ProgressState& state, int fd = 2);
void render_plain(const ProgressState& state, int fd = 2);

// "59s", "2:05", "1h02m".
std::string fmt_time(double seconds);
// "1.2k/s", "12.3/s", "0.46/s", "-.--/s".
std::string fmt_speed(double per_second);

}  // namespace progress

}  // namespace vornak
