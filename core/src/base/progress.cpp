// The progress reporter thread and the four line templates it writes to standard
// error: a redrawn bar on a terminal, a plain line every ten percent or ten seconds
// elsewhere, and a final line when the run ends.
#include "base/progress.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace vornak {

namespace {

using Clock = std::chrono::steady_clock;
// Saturation value for the saturating helpers below, and the cap that keeps the plain-mode
// threshold from wrapping.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Number of cells in the bar; tty_line fills completed × 20 / total of them.
constexpr std::uint64_t kBarWidth = 20;
constexpr auto kTerminalPeriod = std::chrono::milliseconds(100);
constexpr auto kPlainPeriod = std::chrono::milliseconds(500);
constexpr auto kPlainInterval = std::chrono::seconds(10);
constexpr std::uint64_t kPlainStep = 10;  // percentage points between plain lines

// `__builtin_mul_overflow` stores the wrapped product and returns true on overflow, which is then
// replaced by kMax. Without this, completed × 100 or completed × 20 could wrap to a small number
// and show a falsely low percentage or bar.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? kMax : product;
}

// Truncation toward zero that never leaves the range: NaN and negatives give 0,
// values above the range its largest value.
std::uint64_t saturating_u64(double x) {
    // The negated test also catches NaN, which compares false with everything.
    if (!(x > 0.0)) return 0;
    // Compares against 2^64 written as a double, because kMax itself rounds to 2^64 when
    // converted. Casting a double at or above 2^64 to uint64_t is undefined behaviour, so those
    // values must stop here.
    if (x >= 18446744073709551616.0) return kMax;
    return static_cast<std::uint64_t>(x);
}

// A total of 0 gives 0 rather than dividing by zero. For example, 37 of 200 gives 3700 / 200 = 18,
// truncated. If the multiplication saturates, the result is kMax / total, which `figures` clamps
// to 100.
std::uint64_t percent_of(std::uint64_t completed, std::uint64_t total) {
    return total == 0 ? 0 : saturating_mul(completed, 100) / total;
}

// Snapshot of the shared counters and the derived rates for one line, taken once so that every
// field of a line agrees.
struct LineFigures {
    std::uint64_t completed = 0;
    std::uint64_t total = 0;
    std::uint64_t divergences = 0;
    std::uint64_t percent = 0;  // at most 100
    double speed = 0.0;         // transitions per second
    double remaining = 0.0;     // seconds
    bool stopped = false;
};

LineFigures figures(const ProgressState& state, double elapsed) {
    LineFigures f;
    // The stop flag is read first, with acquire. Once it reads true, counter updates that happened
    // before the destructor stored the flag are visible to the relaxed loads that follow.
    f.stopped = state.stop.load(std::memory_order_acquire);
    f.completed = state.completed.load(std::memory_order_relaxed);
    f.divergences = state.divergences.load(std::memory_order_relaxed);
    f.total = state.total;
    // The clamp covers a saturated percent_of and a completed count above total.
    f.percent = std::min<std::uint64_t>(100, percent_of(f.completed, f.total));
    // The first tenth of a second gives no meaningful rate.
    if (elapsed > 0.1) {
        // Example: 500 of 2000 after 10 s gives 50/s and a remaining time of 1500 / 50 = 30 s.
        // With nothing left to do, or a zero rate, remaining stays 0.
        f.speed = static_cast<double>(f.completed) / elapsed;
        if (f.completed < f.total && f.speed > 0.0) f.remaining = static_cast<double>(f.total - f.completed) / f.speed;
    }
    return f;
}

// Loops because write may take only part of the text. EINTR is retried, and any other error or a
// zero-byte write drops the rest of the line.
void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a closed or full descriptor must not disturb sampling
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Picks the line form by mode. It is used for the final line, both by the reporter and by the
// destructor when no thread ran.
void render(const ProgressState& state, int fd, bool terminal) {
    if (terminal) {
        progress::render_tty(state, fd);
    } else {
        progress::render_plain(state, fd);
    }
}

// `state_ptr` is the thread's own copy of the shared_ptr, so the state stays alive as long as the
// reporter runs.
void report(const std::shared_ptr<ProgressState>& state_ptr, int fd, bool terminal) {
    ProgressState& state = *state_ptr;
    auto last_print = Clock::now();
    std::uint64_t last_percent = 0;
    // The predicate makes the wait return at once if stop is already set. Because the destructor
    // sets stop under wake_mutex, a notify sent before this thread starts waiting cannot be lost.
    const auto sleep_for = [&](auto period) {
        std::unique_lock lock(state.wake_mutex);
        state.wake.wait_for(lock, period, [&] { return state.stop.load(std::memory_order_acquire); });
    };
    while (!state.stop.load(std::memory_order_acquire)) {
        // Terminal mode redraws every period without checking progress, since each redraw
        // overwrites the same line.
        if (terminal) {
            progress::render_tty(state, fd);
            sleep_for(kTerminalPeriod);
            continue;
        }
        const std::uint64_t percent =
            percent_of(state.completed.load(std::memory_order_relaxed), state.total);
        const auto now = Clock::now();
        // A line is written after 10 more percentage points or 10 s. Example: with last_percent
        // 20, a reading of 27 waits, but 31 prints. The `min` keeps last_percent + 10 from
        // overflowing.
        if (percent >= std::min(last_percent, kMax - kPlainStep) + kPlainStep || now - last_print >= kPlainInterval) {
            progress::render_plain(state, fd);
            last_print = now;
            // Rounding down to a multiple of 10 keeps the thresholds on tens: a time-triggered
            // line at 34% sets 30, so the next step line comes at 40%.
            last_percent = percent / kPlainStep * kPlainStep;
        }
        sleep_for(kPlainPeriod);
    }
    // The loop leaves only once stop is set, so this call writes the final form of the line.
    render(state, fd, terminal);
}

}  // namespace

// Elapsed time and speed are measured from construction.
ProgressState::ProgressState(std::uint64_t total_transitions, std::uint64_t chain_count)
    : start(Clock::now()), total(total_transitions), chains(chain_count) {}

ProgressGuard ProgressGuard::spawn(std::shared_ptr<ProgressState> state, int fd) {
    // Only a return of exactly 1 from isatty selects terminal mode.
    const bool terminal = ::isatty(fd) == 1;
    // The guard is built before the thread is started. If thread creation throws, the guard still
    // holds the state with a non-joinable thread, and its destructor writes the final line.
    ProgressGuard guard(state, fd, terminal);
    try {
        guard.thread_ = std::thread([state, fd, terminal] {
            // A reader that went away makes write fail with EPIPE instead of raising
            // SIGPIPE at the process.
            sigset_t pipe_signal;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            // pthread_sigmask changes only the calling thread's mask, so SIGPIPE is blocked here
            // without touching the chain threads.
            pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
            // A failing display (say, memory for a line) must not end the process.
            try {
                report(state, fd, terminal);
            } catch (...) {
            }
        });
    } catch (const std::system_error&) {
        // No thread: sampling goes on; the destructor writes the final line.
    }
    // A moved-from guard keeps a null state_, so its destructor returns at once and only the
    // returned guard stops the reporter.
    return guard;
}

ProgressGuard::~ProgressGuard() noexcept {
    if (!state_) return;
    {
        // Storing under the mutex is what lets the reporter's wait predicate see the flag without
        // missing the notify.
        std::lock_guard lock(state_->wake_mutex);
        state_->stop.store(true, std::memory_order_seq_cst);
    }
    state_->wake.notify_all();
    // A joined reporter has already written the final line itself, so the early return prevents a
    // second one.
    if (thread_.joinable()) {
        try {
            thread_.join();
        } catch (...) {
        }
        return;
    }
    try {
        render(*state_, fd_, terminal_);
    } catch (...) {
    }
}

namespace progress {

// Splits the duration into whole seconds plus a nanosecond remainder, so the double keeps
// sub-second detail on long runs.
double elapsed_seconds(const ProgressState& state) {
    const auto since = Clock::now() - state.start;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
    return static_cast<double>(seconds.count()) + static_cast<double>(nanos.count()) / 1e9;
}

std::string tty_line(const ProgressState& state, double elapsed) {
    const LineFigures f = figures(state, elapsed);
    // `min` keeps the bar within its width when completed exceeds total. Example: 37 of 200 gives
    // 740 / 200 = 3 filled cells.
    const std::uint64_t filled = f.total == 0 ? 0 : saturating_mul(std::min(f.completed, f.total), kBarWidth) / f.total;
    std::string bar;
    for (std::uint64_t k = 0; k < kBarWidth; ++k) bar += k < filled ? "\u2501" : "\u254C";
    if (f.stopped) {
        // `\r` returns to the start of the line and `\x1b[K` clears what an older, longer line
        // left behind. Only the final form ends with a newline; the running form leaves the cursor
        // so the next redraw overwrites it.
        return fmt::format("\rSampling {}ch {} {:>3}% {}/{} | {} div | {}\x1b[K\n", state.chains, bar, f.percent,
                           f.completed, f.total, f.divergences, fmt_time(elapsed));
    }
    return fmt::format("\rSampling {}ch {} {:>3}% {}/{} | {} div | {} | ~{}\x1b[K", state.chains, bar, f.percent,
                       f.completed, f.total, f.divergences, fmt_speed(f.speed), fmt_time(f.remaining));
}

std::string plain_line(const ProgressState& state, double elapsed) {
    const LineFigures f = figures(state, elapsed);
    if (f.stopped) {
        return fmt::format("Sampling done: {}/{} | {} div | elapsed {}\n", f.completed, f.total, f.divergences,
                           fmt_time(elapsed));
    }
    return fmt::format("Sampling: {}/{} ({}%) | {} div | {} | ~{} remaining\n", f.completed, f.total, f.percent,
                       f.divergences, fmt_speed(f.speed), fmt_time(f.remaining));
}

void render_tty(const ProgressState& state, int fd) { write_all(fd, tty_line(state, elapsed_seconds(state))); }

void render_plain(const ProgressState& state, int fd) { write_all(fd, plain_line(state, elapsed_seconds(state))); }

std::string fmt_time(double seconds) {
    if (seconds < 60.0) return fmt::format("{:.0f}s", seconds);  // ties to even: 59.5 gives 60s
    if (seconds < 3600.0) {
        // Minutes and seconds: 125 s gives 2 and 5, shown as "2:05".
        return fmt::format("{}:{:02}", saturating_u64(seconds / 60.0), saturating_u64(std::fmod(seconds, 60.0)));
    }
    // NaN lands here and reads 0h00m.
    return fmt::format("{}h{:02}m", saturating_u64(seconds / 3600.0),
                       saturating_u64(std::fmod(seconds, 3600.0) / 60.0));
}

// Zero, negative and NaN rates all fall through to the placeholder.
std::string fmt_speed(double per_second) {
    if (per_second >= 1000.0) return fmt::format("{:.1f}k/s", per_second / 1000.0);
    if (per_second >= 1.0) return fmt::format("{:.1f}/s", per_second);
    if (per_second > 0.0) return fmt::format("{:.2f}/s", per_second);
    return "-.--/s";
}

}  // namespace progress

}  // namespace vornak
