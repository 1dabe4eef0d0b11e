// Progress display: time and speed texts, the four line templates, and the
// reporter's output through a pipe and a pseudo-terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

#include "base/progress.hpp"

using namespace vornak;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds the 20-cell bar: the first `filled` cells use one glyph and the rest use the other, so
// 25% maps to bar(5) because 0.25 × 20 = 5.
std::string bar(int filled) {
    std::string s;
    for (int k = 0; k < 20; ++k) s += k < filled ? "\u2501" : "\u254C";
    return s;
}

// Builds the state through its constructor, then assigns the counters directly, so the line
// templates can be checked without recording any transitions.
std::shared_ptr<ProgressState> state_with(std::uint64_t total, std::uint64_t chains, std::uint64_t completed,
                                          std::uint64_t divergences) {
    auto s = std::make_shared<ProgressState>(total, chains);
    s->completed = completed;
    s->divergences = divergences;
    return s;
}

// Reads what is available on `fd` until `done(text)` holds or 10 seconds pass.
template <class Done>
std::string read_until(int fd, std::string text, Done done) {
    // The deadline turns a reporter that never writes into a failed test instead of a hung one.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done(text) && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // A 50 ms poll that times out or fails loops back, so both `done` and the deadline are
        // checked again.
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A read of 0 means every write end is closed (end of file), and a negative read is an
        // error; either one stops the loop.
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

// Owns both ends of a pipe, and the destructor closes only the ends that are not yet marked -1.
struct Pipe {
    int read_end = -1, write_end = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        read_end = fds[0];
        write_end = fds[1];
    }
    ~Pipe() {
        if (read_end >= 0) ::close(read_end);
        if (write_end >= 0) ::close(write_end);
    }
    // Everything written, once the write end is closed.
    std::string drain() {
        ::close(write_end);
        // Marked -1 so the destructor does not close this descriptor a second time.
        write_end = -1;
        // The predicate is never true, so reading stops only at end of file or at the 10 s
        // deadline.
        return read_until(read_end, "", [](const std::string&) { return false; });
    }
};

// In these cases, times under a minute round to whole seconds (59.5 gives 60s, but 58.5 gives
// 58s), while the minute and hour forms drop the fraction (125.9 gives 2:05).
TEST(ProgressText, Time) {
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {0.0, "0s"},        {0.05, "0s"},       {59.4, "59s"},       {59.5, "60s"},    {58.5, "58s"},
        {60.0, "1:00"},     {125.9, "2:05"},    {3599.9, "59:59"},   {3600.0, "1h00m"}, {3725.0, "1h02m"},
        {90061.0, "25h01m"}, {kNaN, "0h00m"},   {kInf, "18446744073709551615h00m"},
    };
    for (const auto& c : cases) EXPECT_EQ(progress::fmt_time(c.seconds), c.text) << c.seconds;
}

// Rates of 1000 and up use k with one decimal, rates from 1 use one decimal, and smaller rates use
// two decimals; zero, negative and NaN rates print a placeholder.
TEST(ProgressText, Speed) {
    const struct {
        double per_second;
        const char* text;
    } cases[] = {
        {1234.5, "1.2k/s"}, {1000.0, "1.0k/s"}, {12.34, "12.3/s"}, {1.0, "1.0/s"}, {0.456, "0.46/s"},
        {0.001, "0.00/s"},  {0.0, "-.--/s"},    {-3.0, "-.--/s"},  {kNaN, "-.--/s"},
    };
    for (const auto& c : cases) EXPECT_EQ(progress::fmt_speed(c.per_second), c.text) << c.per_second;
}

// Worked case: 1500 of 6000 done in 30 s gives 50.0/s, and the remaining 4500 at 50/s takes 90 s,
// shown as ~1:30; 25% fills 5 of the 20 cells.
TEST(ProgressLines, RunningAndFinalForms) {
    const struct {
        const char* name;
        std::uint64_t total, completed, divergences;
        double elapsed;
        std::string tty, plain;
    } cases[] = {
        {"a quarter after 30 s", 6000, 1500, 2, 30.0,
         "\rSampling 4ch " + bar(5) + "  25% 1500/6000 | 2 div | 50.0/s | ~1:30\x1b[K",
         "Sampling: 1500/6000 (25%) | 2 div | 50.0/s | ~1:30 remaining\n"},
        {"too early for a rate", 6000, 1500, 0, 0.05,
         "\rSampling 4ch " + bar(5) + "  25% 1500/6000 | 0 div | -.--/s | ~0s\x1b[K",
         "Sampling: 1500/6000 (25%) | 0 div | -.--/s | ~0s remaining\n"},
        {"more than the total", 6000, 7000, 1, 10.0,
         "\rSampling 4ch " + bar(20) + " 100% 7000/6000 | 1 div | 700.0/s | ~0s\x1b[K",
         "Sampling: 7000/6000 (100%) | 1 div | 700.0/s | ~0s remaining\n"},
        {"no transitions planned", 0, 0, 0, 1.0,
         "\rSampling 4ch " + bar(0) + "   0% 0/0 | 0 div | -.--/s | ~0s\x1b[K",
         "Sampling: 0/0 (0%) | 0 div | -.--/s | ~0s remaining\n"},
    };
    for (const auto& c : cases) {
        // Every case uses 4 chains, which shows up as "4ch" in the terminal form.
        auto s = state_with(c.total, 4, c.completed, c.divergences);
        EXPECT_EQ(progress::tty_line(*s, c.elapsed), c.tty) << c.name;
        EXPECT_EQ(progress::plain_line(*s, c.elapsed), c.plain) << c.name;
    }
    auto s = state_with(6000, 4, 1500, 2);
    // Once stop is set, both templates switch to their final form: the terminal line shows elapsed
    // time instead of rate and remaining time and ends with a line feed, and the plain line
    // reports "done" with elapsed 125 s as 2:05.
    s->stop = true;
    EXPECT_EQ(progress::tty_line(*s, 30.0), "\rSampling 4ch " + bar(5) + "  25% 1500/6000 | 2 div | 30s\x1b[K\n");
    EXPECT_EQ(progress::plain_line(*s, 125.0), "Sampling done: 1500/6000 | 2 div | elapsed 2:05\n");
}

TEST(ProgressLines, RenderWritesOneTerminalLineWithoutLineFeedWhileRunning) {
    auto s = state_with(100, 2, 40, 0);
    Pipe pipe;
    progress::render_tty(*s, pipe.write_end);
    s->stop = true;
    progress::render_tty(*s, pipe.write_end);
    const std::string out = pipe.drain();
    // Starts the search at 1 because the running line's own '\r' sits at index 0, so the next '\r'
    // begins the final line.
    const auto second = out.find('\r', 1);
    ASSERT_NE(second, std::string::npos);
    const std::string running = out.substr(0, second), final_line = out.substr(second);
    EXPECT_EQ(running.rfind("\rSampling 2ch ", 0), 0u) << running;
    EXPECT_TRUE(running.ends_with("\x1b[K")) << running;
    EXPECT_EQ(running.find('\n'), std::string::npos);
    EXPECT_TRUE(final_line.ends_with("\x1b[K\n")) << final_line;

    // A closed reader is ignored, not fatal.
    Pipe closed;
    ::close(closed.read_end);
    closed.read_end = -1;
    // With SIGPIPE ignored, writing to a pipe that has no reader fails with an error instead of
    // ending the process; the test passes if render_plain returns.
    std::signal(SIGPIPE, SIG_IGN);
    progress::render_plain(*s, closed.write_end);
}

TEST(ProgressReporter, PipedShortRunWritesOnlyTheFinalLine) {
    Pipe pipe;
    auto s = state_with(600, 4, 0, 0);
    {
        auto guard = ProgressGuard::spawn(s, pipe.write_end);
        EXPECT_TRUE(guard.running());
        // Only the transition recorded with true counts as a divergence, giving "3/600 | 1 div".
        s->record_transition(false);
        s->record_transition(true);
        s->record_transition(false);
    }
    const std::string out = pipe.drain();
    EXPECT_EQ(out.rfind("Sampling done: 3/600 | 1 div | elapsed ", 0), 0u) << out;
    EXPECT_TRUE(out.ends_with("s\n")) << out;
    // The only line feed is the last character, so at 0.5% done no running line was written before
    // the guard's scope ended.
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
}

TEST(ProgressReporter, PlainLineAtTenPercentThenFinalLine) {
    Pipe pipe;
    auto s = state_with(6000, 4, 0, 0);
    {
        auto guard = ProgressGuard::spawn(s, pipe.write_end);
        // 600 of 6000 reaches 10%, which makes the reporter write a plain running line; the read
        // waits for its line feed.
        s->completed = 600;
        const std::string first =
            read_until(pipe.read_end, "", [](const std::string& t) { return t.find('\n') != std::string::npos; });
        EXPECT_EQ(first.rfind("Sampling: 600/6000 (10%) | 0 div | ", 0), 0u) << first;
        EXPECT_TRUE(first.ends_with(" remaining\n")) << first;
    }
    const std::string rest = pipe.drain();
    EXPECT_EQ(rest.rfind("Sampling done: 600/6000 | 0 div | elapsed ", 0), 0u) << rest;
}

TEST(ProgressReporter, TerminalRedrawsInPlaceAndEndsWithOneLineFeed) {
    // A pseudo-terminal makes the reporter's descriptor a terminal, so it uses the in-place redraw
    // form.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) GTEST_SKIP() << "no pseudo-terminal";
    // O_NOCTTY keeps the follower side from becoming the test's controlling terminal.
    const int follower = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(follower, 0);
    auto s = state_with(1000, 1, 250, 0);
    std::string out;
    {
        auto guard = ProgressGuard::spawn(s, follower);
        // Waits for the erase sequence that ends one complete running line.
        out = read_until(master, "", [](const std::string& t) { return t.find("\x1b[K") != std::string::npos; });
    }
    // After the guard goes out of scope, reading continues through the final line's line feed.
    out = read_until(master, out, [](const std::string& t) { return t.find('\n') != std::string::npos; });
    ::close(follower);
    ::close(master);
    // The terminal turns the final line feed into a carriage return and a line feed.
    EXPECT_EQ(out.rfind("\rSampling 1ch " + bar(5) + "  25% 250/1000 | 0 div | ", 0), 0u) << out;
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
    EXPECT_TRUE(out.ends_with("\x1b[K\r\n")) << out;
}

}  // namespace
