/*
 * Tests the structural layer between component specifications and a state-space model: the
 * builders that turn periods, coefficients and dampings into transition, observation and prior
 * blocks, the ordered validation of a whole configuration, the size limits that refuse oversized
 * requests before any large allocation, and the mapping of a per-time design onto observation
 * rows. Error texts are compared whole, so each check pins both the condition and its wording. The
 * last test assembles every kind of component into one model and matches its filter against
 * reference values read from a fixture.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "allocation_counter.hpp"
#include "structural/config.hpp"
#include "support/reference.hpp"

using namespace vornak;
using namespace vornak::structural;
using Kind = StateSpaceError::Kind;

namespace {

// Used to show that the finiteness checks reject NaN in periods, AR coefficients, dampings,
// degrees of freedom and design rows.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Every size-limit error ends with this text, so rewording it breaks each test below that appends
// it.
const std::string kHint =
    "reduce whichever of its dimensions is large (chains, draws, series length, forecast horizon, or the model's "
    "state, component or group size)";

VarianceParameter fixed(double v) { return VarianceParameter::fixed(v); }
// As checked below, ig(2, 1) has point value 1/3, which is the variance a template model takes
// from it.
VarianceParameter ig(double a, double b) { return VarianceParameter::inverse_gamma(a, b); }

// display() puts the kind's text in front of the message ("invalid parameter: ..."), while
// .message alone does not, as the size-limit checks further down show.
std::string message_of(const StateSpaceError& e) { return e.display(); }

template <class T>
std::string error_text(const Expected<T>& r) {
    // The "<ok>" marker lets one EXPECT_EQ cover both the accepted and the refused cases.
    return r ? std::string("<ok>") : message_of(r.error());
}

// One level with an inverse-gamma innovation, a fixed observation variance of 0.5, and an empty
// last field, meaning no Student-t degrees of freedom.
StructuralConfig level_only() { return {{Component::level("level", ig(2.0, 1.0), 0.0, 1.0)}, fixed(0.5), {}}; }

}  // namespace

// ---------------------------------------------------------------- builders

TEST(StructuralBuilders, SeasonalChecksAndLayout) {
    // 2·6 = 12 is not below the period 12, so the strict inequality refuses it.
    EXPECT_EQ(error_text(Component::seasonal("s", 12.0, 6, fixed(0.1), 1.0)),
              "invalid parameter: seasonality requires finite period > 2*harmonics > 0");
    // Period 2 with one harmonic fails the same way: 2 > 2·1 is false.
    for (double period : {kNaN, std::numeric_limits<double>::infinity(), 2.0})
        EXPECT_EQ(error_text(Component::seasonal("s", period, 1, fixed(0.1), 1.0)),
                  "invalid parameter: seasonality requires finite period > 2*harmonics > 0");
    EXPECT_FALSE(Component::seasonal("s", 12.0, 0, fixed(0.1), 1.0).has_value());

    // 12.5 > 2·6 passes, and each harmonic takes two coordinates, giving dimension 12.
    const auto s = Component::seasonal("s", 12.5, 6, fixed(0.1), 2.0).value();
    ASSERT_EQ(s.dimension(), 12u);
    // Harmonic j rotates by 2π·j/period; coordinates 10 and 11 hold harmonic 6, so this is its
    // angle.
    const double lambda = 6.283185307179586 * 6.0 / 12.5;
    EXPECT_EQ(s.transition[10 * 12 + 10], std::cos(lambda));
    EXPECT_EQ(s.transition[10 * 12 + 11], std::sin(lambda));
    EXPECT_EQ(s.transition[11 * 12 + 10], -std::sin(lambda));
    EXPECT_EQ(s.transition[11 * 12 + 11], std::cos(lambda));
    // The first block is harmonic 1, rotating by 2π/12.5.
    EXPECT_EQ(s.transition[0 * 12 + 1], std::sin(6.283185307179586 / 12.5));
    EXPECT_EQ(s.transition[0 * 12 + 2], 0.0);  // blocks do not touch
    for (std::size_t i = 0; i < 12; ++i) {
        // Only the first coordinate of each pair is observed; every coordinate gets the given
        // prior variance 2.0, a zero mean and the same innovation.
        EXPECT_EQ(s.observation[i], i % 2 == 0 ? 1.0 : 0.0);
        EXPECT_EQ(s.initial_covariance[i * 12 + i], 2.0);
        EXPECT_EQ(s.initial_mean[i], 0.0);
    }
    EXPECT_EQ(s.innovations, std::vector<VarianceParameter>(12, fixed(0.1)));
}

TEST(StructuralBuilders, HugeSeasonalRequestsAreRefusedWithoutAllocating) {
    // The counter records the largest allocation seen, so resetting it here and bounding it at the
    // end shows the refusals happen before any large buffer exists.
    vornak_test::t_largest = 0;
    // 2^40 harmonics are refused as too many before any size product is formed.
    const auto many = Component::seasonal("s", 1e13, std::uint64_t{1} << 40, fixed(0.1), 1.0);
    EXPECT_EQ(error_text(many), "invalid parameter: too many harmonics");
    // 1500 harmonics give dimension 3000, and 27000000 is three times 3000²; an AR of 3000
    // coefficients reaches the same count.
    const auto large = Component::seasonal("s", 1e4, 1500, fixed(0.1), 1.0);
    EXPECT_EQ(error_text(large), "invalid parameter: seasonal component would materialize 27000000 values, above the "
                                 "safety limit of 25 million; " + kHint);
    const auto ar = Component::ar("ar", std::vector<double>(3000, 0.0), fixed(1.0), {}, {});
    EXPECT_EQ(error_text(ar), "invalid parameter: AR component would materialize 27000000 values, above the safety "
                              "limit of 25 million; " + kHint);
    EXPECT_LT(vornak_test::t_largest, std::size_t{1} << 16);
}

TEST(StructuralBuilders, ArStationarityByStepDown) {
    const std::string stable = "<ok>";
    const std::string unstable = "invalid parameter: AR coefficients must define a stable process";
    const std::string bad = "invalid parameter: AR coefficients must be finite and nonempty";
    // {0.5, 0.6} and the unit roots {1.0} and {-1.0} are refused, which puts the boundary itself
    // outside the stable set; empty or NaN coefficients get a separate message.
    const struct {
        std::vector<double> phi;
        std::string expected;
    } cases[] = {
        {{0.5, 0.4}, stable},  {{1.2, -0.3}, stable},  {{0.0}, stable},   {{0.5, 0.6}, unstable},
        {{1.0}, unstable},     {{-1.0}, unstable},     {{}, bad},         {{0.3, kNaN}, bad},
        {{0.2, 0.1, 0.05}, stable}, {{1.5, -0.9, 0.3}, stable}, {{0.5, 0.3, 0.3}, unstable},
    };
    for (const auto& c : cases) {
        const auto p = c.phi.size();
        const auto r = Component::ar("ar", c.phi, fixed(1.0), std::vector<double>(p, 0.0), std::vector<double>(p * p, 0.0));
        EXPECT_EQ(error_text(r), c.expected) << ::testing::PrintToString(c.phi);
    }
    // The test runs on a copy: the component keeps the coefficients it was given.
    const auto ar = Component::ar("ar", {0.5, 0.3, 0.1}, fixed(1.0), {0, 0, 0}, {1, 0, 0, 0, 1, 0, 0, 0, 1}).value();
    // Companion form: the coefficients fill the first row and the ones below the diagonal shift
    // each lag down by one.
    EXPECT_EQ(ar.transition, (std::vector<double>{0.5, 0.3, 0.1, 1, 0, 0, 0, 1, 0}));
    EXPECT_EQ(ar.observation, (std::vector<double>{1, 0, 0}));
    // Only the first coordinate is driven by noise; the lag coordinates get fixed zero
    // innovations.
    EXPECT_EQ(ar.innovations, (std::vector<VarianceParameter>{fixed(1.0), fixed(0.0), fixed(0.0)}));
}

TEST(StructuralBuilders, TrendDamping) {
    // Any damping in (0, 1] is accepted, even 1e-300; zero, anything just above one, NaN and
    // negatives are refused.
    for (double ok : {1.0, 0.5, 1e-300})
        EXPECT_TRUE(Component::trend("t", fixed(1), fixed(1), {0, 0}, {1, 0, 0, 1}, ok).has_value());
    for (double bad : {0.0, 1.0000001, kNaN, -0.5})
        EXPECT_EQ(error_text(Component::trend("t", fixed(1), fixed(1), {0, 0}, {1, 0, 0, 1}, bad)),
                  "invalid parameter: trend damping must lie in (0,1]");
    const auto t = Component::trend("t", fixed(1), fixed(2), {0, 0}, {1, 0, 0, 1}, 0.8).value();
    // Row-major [[1, d], [0, d]]: the level adds the damped slope, and the slope itself decays by
    // d.
    EXPECT_EQ(t.transition, (std::vector<double>{1.0, 0.8, 0.0, 0.8}));
    EXPECT_EQ(t.observation, (std::vector<double>{1.0, 0.0}));
}

// ---------------------------------------------------------------- validation

TEST(StructuralConfigValidate, MessagesInOrder) {
    // validate returns the first failing check. One message covers duplicate names, empty names
    // and an innovation count that differs from the dimension.
    const std::string unique =
        "invalid parameter: components require unique nonempty names, positive dimensions and one variance per "
        "coordinate";
    const std::string variance =
        "invalid parameter: variance requires a finite nonnegative fixed value or positive inverse-gamma shape and "
        "scale";
    const auto level = [](std::string name, VarianceParameter v = fixed(0.1)) {
        return Component::level(std::move(name), v, 0.0, 1.0);
    };
    auto short_trend = Component::trend("trend", fixed(1), fixed(1), {0, 0}, {1, 0, 0, 1}, 1.0).value();
    short_trend.initial_covariance = {1, 0, 0};
    auto no_innovation = level("level");
    no_innovation.innovations.clear();
    const struct {
        const char* what;
        StructuralConfig config;
        std::string expected;
    } cases[] = {
        {"empty", {{}, fixed(1), {}}, "invalid parameter: at least one component is required"},
        {"duplicate", {{level("level"), level("level")}, fixed(1), {}}, unique},
        {"empty name", {{level("")}, fixed(1), {}}, unique},
        {"innovation count", {{no_innovation}, fixed(1), {}}, unique},
        {"inverse-gamma shape 0", {{level("level", ig(0, 1))}, fixed(1), {}}, variance},
        {"negative fixed", {{level("level", fixed(-1e-300))}, fixed(1), {}}, variance},
        {"constructor", {{short_trend}, fixed(1), {}},
         "invalid dimension: initial covariance has 3 entries; expected 4"},
        {"observation zero", {{level("level")}, fixed(0.0), {}}, "invalid parameter: observation variance must be positive"},
        {"observation prior", {{level("level")}, ig(1, 0), {}}, variance},
        {"student 1", {{level("level")}, fixed(1), 1.0},
         "invalid parameter: Student-t degrees of freedom must be finite and greater than one for conditional mean "
         "forecasts"},
        {"student nan", {{level("level")}, fixed(1), kNaN},
         "invalid parameter: Student-t degrees of freedom must be finite and greater than one for conditional mean "
         "forecasts"},
        {"valid", {{level("level", fixed(-0.0)), level("b", ig(1, 1))}, ig(2, 1), 1.0000001}, "<ok>"},
        {"static regression",
         {{Component::regression_component("x", {0, 0}, {1, 0, 0, 1}, {fixed(0), fixed(0)})}, fixed(1), {}},
         "<ok>"},
    };
    for (const auto& c : cases) {
        const auto r = c.config.validate();
        EXPECT_EQ(r ? std::string("<ok>") : r.error().display(), c.expected) << c.what;
    }
}

TEST(StructuralConfigValidate, ComponentSizeIsCheckedBeforeItsMatrices) {
    // 25020004 is four times 2501², so the size is derived from the 2501 innovations before any
    // matrix is built or its shape checked.
    Component huge{"big", {}, {}, std::vector<double>(2501, 0.0), {}, std::vector<VarianceParameter>(2501, fixed(1)), false};
    const StructuralConfig config{{huge}, fixed(1), {}};
    vornak_test::t_largest = 0;
    const auto r = config.validate();
    EXPECT_LT(vornak_test::t_largest, std::size_t{1} << 16);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "structural component would materialize 25020004 values, above the safety limit of 25 "
                                 "million; " + kHint);
}

TEST(StructuralConfig, NamesPriorsAndRows) {
    const StructuralConfig config{{Component::level("level", fixed(0.1), 0.0, 1.0),
                                   Component::seasonal("season", 4.0, 1, ig(2, 1), 1.0).value()},
                                  fixed(1.0),
                                  {}};
    // The level gives one coordinate and a one-harmonic seasonal gives two.
    EXPECT_EQ(config.dimension(), 3u);
    EXPECT_EQ(config.variance_names(),
              (std::vector<std::string>{"level.innovation[0]", "season.innovation[0]", "season.innovation[1]"}));
    const auto priors = config.priors();
    ASSERT_EQ(priors.size(), 3u);
    // priors() refers to the config's own parameters rather than copies, so the addresses match.
    EXPECT_EQ(&priors[1].get(), &config.components[1].innovations[0]);
    EXPECT_EQ(ig(2, 1).point_value(), 1.0 / 3.0);

    const std::vector<std::vector<double>> empty_rows(3);
    // Without regression components each row is the components' observation vectors joined: level
    // 1, then seasonal 1, 0. Empty design rows are accepted, but the design must still have one
    // row per time.
    const auto rows = config.observation_rows(3, empty_rows).value();
    EXPECT_EQ(rows, std::vector<std::vector<double>>(3, {1.0, 1.0, 0.0}));
    EXPECT_EQ(config.observation_rows(0, std::nullopt).value().size(), 0u);
    const std::string design_message =
        "invalid parameter: design must have one finite row per time and match total regression features";
    const std::vector<std::vector<double>> one_column(3, {1.0});
    EXPECT_EQ(error_text(config.observation_rows(3, one_column)), design_message);
    EXPECT_EQ(error_text(config.observation_rows(2, empty_rows)), design_message);
}

TEST(StructuralConfig, RegressionColumnsFollowComponentOrder) {
    const StructuralConfig config{{Component::regression_component("a", {0}, {1}, {fixed(0)}),
                                   Component::level("level", fixed(0.1), 0.0, 1.0),
                                   Component::regression_component("b", {0, 0}, {1, 0, 0, 1}, {fixed(0), fixed(0)})},
                                  fixed(1.0),
                                  {}};
    const std::vector<std::vector<double>> design{{1, 2, 3}, {4, 5, 6}};
    // Design columns go to regression components in component order: "a" takes column 0, the level
    // puts its 1 next, and "b" takes columns 1 and 2, so {1, 2, 3} becomes {1, 1, 2, 3}.
    EXPECT_EQ(config.observation_rows(2, design).value(),
              (std::vector<std::vector<double>>{{1, 1, 2, 3}, {4, 1, 5, 6}}));
    const std::string design_message =
        "invalid parameter: design must have one finite row per time and match total regression features";
    // Once any regression features exist, a missing design is refused, as are non-finite or short
    // rows.
    EXPECT_EQ(error_text(config.observation_rows(2, std::nullopt)), design_message);
    const std::vector<std::vector<double>> with_nan{{1, 2, 3}, {4, kNaN, 6}};
    EXPECT_EQ(error_text(config.observation_rows(2, with_nan)), design_message);
    const std::vector<std::vector<double>> short_row{{1, 2, 3}, {4, 5}};
    EXPECT_EQ(error_text(config.observation_rows(2, short_row)), design_message);
}

TEST(StructuralConfig, BuildChecksTheVarianceCount) {
    const auto config = level_only();
    // The level has one coordinate, so two variances do not match.
    EXPECT_EQ(error_text(config.build(std::vector<double>{0.1, 0.2}, 1.0)),
              "invalid parameter: innovation variance dimension mismatch");
    const auto model = config.template_model().value();
    // The template model takes each prior's point value: 1/3 from ig(2, 1), and 0.5 from the fixed
    // observation variance.
    EXPECT_EQ(model.process_covariance, (std::vector<double>{1.0 / 3.0}));
    EXPECT_EQ(model.observation_variance, 0.5);
    EXPECT_TRUE(model.process_covariance_is_diagonal);
}

TEST(StructuralAllocation, ProductAndOverflow) {
    // 4·1000·1000·6 = 24 million is under the limit; with 7 the product becomes 28 million.
    EXPECT_TRUE(structural::allocation("structural posterior", 4, 1000, 1000, 6).has_value());
    const auto big = structural::allocation("structural posterior", 4, 1000, 1000, 7);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().display(), "invalid parameter: structural posterior would materialize 28000000 values, above "
                                     "the safety limit of 25 million; " + kHint);
    // 2^40·2^20·2^10 = 2^70 does not fit in 64 bits, which gets its own message rather than a
    // wrapped product.
    const auto overflow = structural::allocation("structural posterior", std::uint64_t{1} << 40, 1 << 20, 1 << 10, 1);
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error().message,
              "structural posterior size overflows and exceeds the safety limit of 25 million values; " + kHint);
}

// ---------------------------------------------------------------- assembled model

TEST(StructuralAssembly, FilterMatchesStatsmodels) {
    // The layout of make_structural_fixtures.py, component by component.
    const StructuralConfig config{
        {Component::level("level", ig(2.0, 0.9), 1.0, 2.0),
         Component::trend("trend", fixed(0.1), fixed(0.01), {0.5, 0.1}, {1.0, 0.2, 0.2, 0.5}, 0.9).value(),
         Component::seasonal("season", 12.0, 2, fixed(0.05), 3.0).value(),
         Component::ar("ar", {0.5, 0.3}, fixed(0.4), {0.2, -0.1}, {1.5, 0.3, 0.3, 1.5}).value(),
         Component::regression_component("x", {0.2, -0.4}, {2.0, 0.1, 0.1, 1.0}, {fixed(0.0), fixed(0.02)})},
        fixed(0.7),
        {}};
    const auto doc = vornak_test::read_json_fixture("structural_fixtures.json");
    const auto& ref = vornak_test::member(doc, "assembled");
    const auto y = vornak_test::numbers(vornak_test::member(ref, "y"));
    const auto exog = vornak_test::numbers(vornak_test::member(ref, "exog"));
    std::vector<std::vector<double>> design;
    // The fixture stores the two regressors flattened, two numbers per time.
    for (std::size_t t = 0; t < y.size(); ++t) design.push_back({exog[2 * t], exog[2 * t + 1]});
    const auto rows = config.observation_rows(y.size(), design).value();
    // The model is given views over rows, which stays in scope for the rest of the test.
    std::vector<std::span<const double>> views(rows.begin(), rows.end());
    const auto model =
        state_space::LinearGaussianStateSpace::with_observation_rows(config.template_model().value(), views).value();
    // 1 level + 2 trend + 4 seasonal (two harmonics) + 2 AR + 2 regression = 11.
    ASSERT_EQ(model.dimension, 11u);
    const auto filtered = model.filter(y).value();
    EXPECT_NEAR(filtered.log_likelihood, vornak_test::member(ref, "log_likelihood").number, 1e-9);
    const auto means = vornak_test::numbers(vornak_test::member(ref, "filtered_means"));
    ASSERT_EQ(means.size(), filtered.filtered_means.size());
    for (std::size_t i = 0; i < means.size(); ++i)
        EXPECT_NEAR(filtered.filtered_means[i], means[i], 1e-9 * std::max(1.0, std::fabs(means[i]))) << i;
}
