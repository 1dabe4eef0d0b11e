// The checks of a payment triangle: every message in the order the cohorts, their
// lags and then their totals are examined, the shapes that pass, and the size rule.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "runoff/triangle.hpp"

namespace {

using vornak::PaymentTriangle;
using vornak::RunoffError;
using Cell = std::optional<std::uint64_t>;
using Row = std::vector<Cell>;

// Every count, observed row sum and known total is checked against this bound; kMax itself passes,
// and kMax + 1 is the first value refused.
constexpr std::uint64_t kMax = (std::uint64_t{1} << 53) - 1;
constexpr auto kNone = std::nullopt;

// Three cohorts with origins 8, 9, 10 at valuation 10, two regular lags and the tail:
// the last cohort has seen only lag 0.
PaymentTriangle small_triangle() {
    // At valuation 10 the regular lags of origins 8 and 9 (periods up to 10) are all elapsed and
    // observed, origin 10 has seen only lag 0, and every tail is still open with no known total.
    return PaymentTriangle{{Row{5, 3, kNone}, Row{4, 2, kNone}, Row{6, kNone, kNone}},
                           {8, 9, 10},
                           {kNone, kNone, kNone},
                           10};
}

TEST(RunoffTriangle, AcceptsWellFormedTriangles) {
    // k = 3 is two regular lags plus the tail, so each row must have exactly three cells.
    EXPECT_TRUE(small_triangle().validate(3).has_value());
    // A closed row with its total, an elapsed but open tail, a cohort after the
    // valuation, unsorted and repeated origins, a total equal to the observed sum.
    const PaymentTriangle mixed{{Row{5, 3, 1}, Row{4, 2, kNone}, Row{kNone, kNone, kNone}, Row{1, kNone, kNone}},
                                {7, 5, 12, 10},
                                {9, kNone, 3, 1},
                                10};
    EXPECT_TRUE(mixed.validate(3).has_value());
    // k = 2 leaves one regular lag; a count and total of exactly kMax and a zero count both pass
    // at origin 0, valuation 0.
    const PaymentTriangle extremes{{Row{kMax, kNone}, Row{0, kNone}}, {0, 0}, {kMax, kNone}, 0};
    EXPECT_TRUE(extremes.validate(2).has_value());
}

TEST(RunoffTriangle, MessagesInTheOrderOfTheChecks) {
    struct Case {
        const char* what;
        PaymentTriangle triangle;
        std::size_t k;
        std::string message;
    };
    constexpr std::int64_t i64max = std::numeric_limits<std::int64_t>::max();
    // Each entry fails one check, except the last three, where two checks fail and the expected
    // message shows which runs first.
    const std::vector<Case> cases = {
        {"one column", small_triangle(), 1, "alpha needs at least one regular lag and a final tail category"},
        {"no cohorts", PaymentTriangle{{}, {}, {}, 0}, 3,
         "counts, origins, and totals must have the same nonzero cohort count"},
        {"origins short", PaymentTriangle{{Row{1, kNone, kNone}}, {}, {kNone}, 0}, 3,
         "counts, origins, and totals must have the same nonzero cohort count"},
        {"totals long", PaymentTriangle{{Row{1, kNone, kNone}}, {0}, {kNone, kNone}, 0}, 3,
         "counts, origins, and totals must have the same nonzero cohort count"},
        {"short row", PaymentTriangle{{Row{5, 3, kNone}, Row{4, 2}}, {8, 9}, {kNone, kNone}, 10}, 3,
         "cohort 1: count columns must match alpha including tail"},
        {"calendar overflow", PaymentTriangle{{Row{kNone, kNone, kNone}}, {i64max}, {kNone}, 10}, 3,
         "origin plus development overflows calendar"},
        {"elapsed cell missing", PaymentTriangle{{Row{5, kNone, kNone}}, {8}, {kNone}, 10}, 3,
         "cohort 0, lag 1: elapsed regular cells must be observed and future cells unobserved"},
        {"future cell observed", PaymentTriangle{{Row{5, 3, kNone}, Row{6, 1, kNone}}, {8, 10}, {kNone, kNone}, 10}, 3,
         "cohort 1, lag 1: elapsed regular cells must be observed and future cells unobserved"},
        {"tail too early", PaymentTriangle{{Row{5, 3, 0}}, {9}, {kNone}, 10}, 3,
         "cohort 0: tail cannot close before its first possible period"},
        {"count too large", PaymentTriangle{{Row{kMax + 1, 3, kNone}}, {9}, {kNone}, 10}, 3,
         "counts must not exceed 2**53 - 1"},
        {"row sum too large", PaymentTriangle{{Row{kMax, 1, kNone}}, {9}, {kNone}, 10}, 3,
         "cohort observed total must not exceed 2**53 - 1"},
        {"total below sum", PaymentTriangle{{Row{5, 3, kNone}}, {9}, {7}, 10}, 3,
         "cohort 0: known total must cover observed counts and be <= 2**53 - 1"},
        {"total too large", PaymentTriangle{{Row{5, 3, kNone}}, {9}, {kMax + 1}, 10}, 3,
         "cohort 0: known total must cover observed counts and be <= 2**53 - 1"},
        {"closed row off its total", PaymentTriangle{{Row{5, 3, 1}}, {8}, {10}, 10}, 3,
         "cohort 0: closed row must sum to its known total"},
        // Earlier cohorts, then earlier lags, come first.
        {"cohort order", PaymentTriangle{{Row{5, 3, kNone}, Row{4}}, {9, 9}, {7, kNone}, 10}, 3,
         "cohort 0: known total must cover observed counts and be <= 2**53 - 1"},
        {"lag order", PaymentTriangle{{Row{kMax + 1, kNone, kNone}}, {9}, {kNone}, 10}, 3,
         "counts must not exceed 2**53 - 1"},
        {"mismatch before count", PaymentTriangle{{Row{kNone, kMax + 1, kNone}}, {8}, {kNone}, 10}, 3,
         "cohort 0, lag 0: elapsed regular cells must be observed and future cells unobserved"},
    };
    for (const auto& c : cases) {
        const auto result = c.triangle.validate(c.k);
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_EQ(result.error(), RunoffError::invalid(c.message)) << c.what;
    }
}

TEST(RunoffTriangle, RunningRowSumOverflowIsCaught) {
    // 2,049 cells of 2^53 - 1 pass their own bound but overflow a 64-bit sum.
    constexpr std::size_t k = 2100;
    // Valuation 5000 makes all 2,099 regular lags elapsed and lets the tail close, so only the sum
    // can fail: 2,048 cells give 2^64 - 2,048, the 2,049th passes 2^64.
    PaymentTriangle t{{Row(k, kMax)}, {0}, {kNone}, 5000};
    const auto result = t.validate(k);
    ASSERT_FALSE(result.has_value());
    // The message shows the overflow is reported on its own, even though the row-sum bound is
    // already exceeded after two cells.
    EXPECT_EQ(result.error().message, "observed count sum overflow");
}

TEST(RunoffTriangle, SizeRuleUsesTheForecastingLimit) {
    // The limit is inclusive: 5 x 5,000,000 is exactly 25 million and is returned as the product.
    EXPECT_EQ(vornak::runoff::validate_allocation({5, 5'000'000}).value(), 25'000'000u);
    // 4 x 1,000,000 x 3 x 6 = 72,000,000 values, above the limit.
    const auto over = vornak::runoff::validate_allocation({4, 1'000'000, 3, 6});
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().kind, RunoffError::Kind::Invalid);
    EXPECT_EQ(over.error().display(),
              "runoff would materialize 72000000 values, above the safety limit of 25 million; reduce whichever of its "
              "dimensions is large (chains, draws, series length, forecast horizon, or the model's state, component "
              "or group size)");
    // 2^40 x 2^40 = 2^80 does not fit 64 bits, which gets its own message; rfind at position 0
    // checks only its prefix.
    const auto overflow = vornak::runoff::validate_allocation({1ULL << 40, 1ULL << 40});
    ASSERT_FALSE(overflow.has_value());
    EXPECT_EQ(overflow.error().message.rfind("runoff size overflows and exceeds the safety limit of 25 million values", 0),
              0u);
}

}  // namespace
