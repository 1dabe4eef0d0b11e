#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "base/format.hpp"
#include "base/size_limit.hpp"

using namespace vornak;

TEST(DecimalDisplay, LaysOutShortestDigitsWithoutExponent) {
    const struct { double value; std::string text; } cases[] = {
        {2.0, "2"},
        {0.5, "0.5"},
        {-3.0, "-3"},
        {1e-7, "0.0000001"},
        {0.1, "0.1"},
        {123456.0, "123456"},
        {1e16, "10000000000000000"},
        {1.5e300, "15" + std::string(299, '0')},
        {5e-324, "0." + std::string(323, '0') + "5"},
        {0.0, "0"},
        {-0.0, "-0"},
        {2.5, "2.5"},
        {-1234.5678, "-1234.5678"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(format::decimal(c.value), c.text) << c.text;
}

TEST(DecimalDisplay, RoundTripsRandomBitPatterns) {
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 200000; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        double v;
        std::memcpy(&v, &state, sizeof v);
        if (!std::isfinite(v)) continue;
        const std::string text = format::decimal(v);
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    }
}

TEST(RequestSize, RefusesAboveTheLimitAndOnOverflow) {
    EXPECT_EQ(check_request_size("draws", {5, 5'000'000}, 25'000'000, "reduce draws").value(), 25'000'000u);
    EXPECT_EQ(check_request_size("draws", {5, 5'000'001}, 25'000'000, "reduce draws").error(),
              "draws would hold 25000005 values, above the safety limit of 25000000; reduce draws");
    EXPECT_EQ(check_request_size("fit", {1ull << 40, 1ull << 40}, 1'000'000'000, "reduce chains").error(),
              "fit size overflows the safety limit of 1000000000 values; reduce chains");
    EXPECT_EQ(checked_product({}).value(), 1u);
}
