// What a runoff posterior is read for, on posteriors written by hand: the parameter
// names and values handed to the diagnostics, tail counts, calendar-period counts with
// their refusals, skipped cells and overflow, and the size rule checked before any
// calendar array exists.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "allocation_counter.hpp"
#include "runoff/posterior.hpp"

namespace {

using vornak::PaymentTriangle;
using vornak::RunoffDraw;
using vornak::RunoffError;
using vornak::RunoffPosterior;
using Cell = std::optional<std::uint64_t>;
using Row = std::vector<Cell>;
constexpr auto kNone = std::nullopt;
using Counts3 = std::vector<std::vector<std::vector<std::uint64_t>>>;

// Valuation 10, K = 3: cohort 0 (origin 8) closed, cohort 1 (origin 9) with lag 1 and
// the tail open and an unknown total, cohort 2 (origin 11) wholly in the future.
PaymentTriangle triangle() {
    return PaymentTriangle{{Row{5, 3, 1}, Row{4, 2, kNone}, Row{kNone, kNone, kNone}}, {8, 9, 11}, {9, kNone, 7}, 10};
}

RunoffDraw draw(double p0, std::vector<std::uint64_t> rows, double intensity) {
    std::vector<std::uint64_t> ultimates;
    for (std::size_t i = 0; i < 3; ++i) ultimates.push_back(rows[3 * i] + rows[3 * i + 1] + rows[3 * i + 2]);
    return RunoffDraw{{p0, 0.3, 0.7 - p0}, std::move(rows), std::move(ultimates), {kNone, intensity, kNone}};
}

RunoffPosterior posterior() {
    std::vector<std::vector<RunoffDraw>> chains(2);
    for (std::size_t c = 0; c < 2; ++c)
        for (std::uint64_t d = 0; d < 8; ++d)
            chains[c].push_back(draw(0.2 + 0.01 * static_cast<double>(d + c),
                                     {5, 3, 1, 4, 2, 7 + d, 2 + c, 3, 2}, 10.0 + static_cast<double>(d * d + c)));
    return RunoffPosterior{triangle(), std::move(chains), false};
}

TEST(RunoffPosterior, DiagnosticsNameLagsThenUnknownCohorts) {
    const auto report = posterior().diagnostics();
    const std::vector<std::string> want = {"lag_probability[0]", "lag_probability[1]", "lag_probability[2]",
                                           "intensity[1]", "ultimate[1]"};
    ASSERT_EQ(report.params.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(report.params[i].name, want[i]);
    // The ultimate of cohort 1 is 4 + 2 + 7 + d: its mean over both chains is 16.5.
    EXPECT_DOUBLE_EQ(report.params[4].mean, 16.5);
    EXPECT_DOUBLE_EQ(report.params[1].mean, 0.3);
}

TEST(RunoffPosterior, TailSamplesAreZeroWhereTheTailWasObserved) {
    const Counts3 tails = posterior().tail_samples();
    ASSERT_EQ(tails.size(), 2u);
    for (std::size_t c = 0; c < 2; ++c) {
        ASSERT_EQ(tails[c].size(), 8u);
        for (std::uint64_t d = 0; d < 8; ++d) EXPECT_EQ(tails[c][d], (std::vector<std::uint64_t>{0, 7 + d, 2})) << c;
    }
}

TEST(RunoffPosterior, CalendarCountsRegularLagsAfterTheValuation) {
    // Period 11: cohort 1's lag 2 is the tail (left out), cohort 2's lag 0 (2 + c);
    // period 12: cohort 2's lag 1 (3); period 13 would be cohort 2's tail.
    const auto calendar = posterior().calendar_samples(4);
    ASSERT_TRUE(calendar.has_value());
    for (std::size_t c = 0; c < 2; ++c)
        for (const auto& periods : (*calendar)[c])
            EXPECT_EQ(periods, (std::vector<std::uint64_t>{2 + c, 3, 0, 0}));
    const auto one = posterior().calendar_samples(1);
    EXPECT_EQ(one.value()[1][0], (std::vector<std::uint64_t>{3}));
}

TEST(RunoffPosterior, CalendarRefusesStepsOutsideTheCalendar) {
    constexpr std::int64_t i64max = std::numeric_limits<std::int64_t>::max();
    auto at_end = posterior();
    at_end.triangle.valuation = i64max - 3;
    const std::pair<RunoffPosterior, std::int64_t> cases[] = {
        {posterior(), 0}, {posterior(), -1}, {posterior(), std::numeric_limits<std::int64_t>::min()}, {at_end, 4}};
    for (const auto& [post, steps] : cases) {
        const auto result = post.calendar_samples(steps);
        ASSERT_FALSE(result.has_value()) << steps;
        EXPECT_EQ(result.error(), RunoffError::invalid("steps must be positive and fit the integer calendar"));
    }
    EXPECT_TRUE(at_end.calendar_samples(3).has_value());
}

TEST(RunoffPosterior, CalendarSkipsCellsWhoseIndexLeavesTheIntegerRange) {
    // Cells at both ends of the 64-bit calendar: where origin + lag - valuation - 1
    // overflows, the cell lies far outside the requested periods and is skipped.
    constexpr std::int64_t i64min = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t i64max = std::numeric_limits<std::int64_t>::max();
    RunoffPosterior post{PaymentTriangle{{Row{1, 1, kNone}, Row{kNone, kNone, kNone}, Row{kNone, kNone, kNone}},
                                         {i64min, i64max - 1, 5},
                                         {kNone, kNone, kNone},
                                         5},
                         {{RunoffDraw{{0.5, 0.3, 0.2}, {1, 1, 9, 4, 4, 9, 6, 8, 9}, {11, 17, 23}, {1.0, 1.0, 1.0}}}},
                         false};
    post.triangle.valuation = i64max - 1;
    // Cohort 0's index overflows downwards, cohort 2 (origin 5) is elapsed, and cohort 1
    // has lag 0 at the valuation and lag 1 at the last period that fits: step 0.
    const auto calendar = post.calendar_samples(1);
    ASSERT_TRUE(calendar.has_value());
    EXPECT_EQ(calendar->at(0).at(0), (std::vector<std::uint64_t>{4}));
    post.triangle.valuation = -2;
    post.triangle.origins = {i64min, i64max - 2, -1};
    // Cohort 1's lag 1 now overflows upwards; cohort 2's lags 0 and 1 (periods -1, 0)
    // are the first two steps.
    EXPECT_EQ(post.calendar_samples(3).value()[0][0], (std::vector<std::uint64_t>{6, 8, 0}));
}

TEST(RunoffPosterior, CalendarCountOverflowIsReported) {
    constexpr std::uint64_t big = std::numeric_limits<std::uint64_t>::max() / 2 + 1;
    RunoffPosterior post{PaymentTriangle{{Row{kNone, kNone}, Row{kNone, kNone}}, {1, 1}, {kNone, kNone}, 0},
                         {{RunoffDraw{{0.5, 0.5}, {big, 0, big, 0}, {big, big}, {1.0, 1.0}}}},
                         false};
    const auto result = post.calendar_samples(1);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), RunoffError::numerical("calendar count overflow"));
}

TEST(RunoffPosterior, CalendarSizeIsRefusedBeforeAllocating) {
    const auto post = posterior();  // 2 chains x 8 draws
    vornak_test::t_largest = 0;
    const auto result = post.calendar_samples(2'000'000);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message.rfind("runoff would materialize 32000000 values", 0), 0u);
    EXPECT_LT(vornak_test::t_largest, 1'000u);
}

}  // namespace
