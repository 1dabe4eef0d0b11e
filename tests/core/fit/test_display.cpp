// Display records applied to draws: non-centred values, the first non-finite value
// named, and results shared when they already show the sampled entries.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "fit/display.hpp"
#include "model/spec.hpp"
#include "sampler/sampler.hpp"

using namespace vornak;

namespace {

// Quiet NaN placed in raw slots to make a value non-finite before or after the display step.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// K gives a fixed hyperparameter value; N refers by name to a record's derived value, which must
// already be computed when it is used.
HyperParam K(double v) { return HyperParam::constant(v); }
HyperParam N(const char* name) { return HyperParam::param(name); }

// Builds a result from the given names and draws, with per-chain telemetry that differs by chain
// (accept rate 0.8 + 0.01 * c, divergences equal to the chain index) so a conversion that drops or
// reorders it is caught.
SampleResult sample_result(std::vector<std::string> names, ChainDraws draws) {
    SampleResult r;
    r.param_names = std::move(names);
    r.samples = std::move(draws);
    for (std::size_t c = 0; c < r.samples.size(); ++c) {
        r.accept_rates.push_back(0.8 + 0.01 * static_cast<double>(c));
        r.step_sizes.push_back(0.5);
        r.divergences.push_back(c);
        r.transitions.push_back({TransitionStats{3, 0.9, 0.1, 0.5, 7, false, true, false}});
    }
    return r;
}

}  // namespace

TEST(DisplayDraws, NonCentredValuesAndFailures) {
    const std::vector<DisplayParamSpec> display = {
        DisplayParamSpec::Raw{"mu0", 0},
        DisplayParamSpec::Raw{"tau", 1},
        DisplayParamSpec::NonCentered{"theta", N("mu0"), N("tau"), 2},
        DisplayParamSpec::NonCentered{"eta", K(1), K(0.5), 3},
    };
    // Raw records copy their slot; non-centred records compute loc + scale * z: theta = 0.5 + 2.0
    // * -1.5 = -2.5 and eta = 1 + 0.5 * 4.0 = 3.0.
    const std::vector<double> draw = {0.5, 2.0, -1.5, 4.0};
    EXPECT_EQ(compile::derive_display_draw(draw, display).value(), (std::vector<double>{0.5, 2.0, -2.5, 3.0}));

    // sigma * z overflows.
    const std::vector<double> huge = {0.0, 1e300, 1e300, 0.0};
    // tau = 1e300 times z = 1e300 overflows to infinity, so theta fails while eta (1 + 0.5 * 0)
    // would still be finite.
    const auto overflow = compile::derive_display_draw(huge, display);
    ASSERT_FALSE(overflow.has_value());
    EXPECT_EQ(overflow.error().kind, ModelError::Kind::Invalid);
    EXPECT_EQ(overflow.error().message(), "sampled parameter 'theta' is nonfinite after display transformation");

    // A raw value that is not finite is named before anything after it.
    const std::vector<double> nan_tau = {0.0, kNaN, 1.0, 1.0};
    EXPECT_EQ(compile::derive_display_draw(nan_tau, display).error().message(),
              "sampled parameter 'tau' is nonfinite after display transformation");

    // A hyperparameter must name an earlier record.
    const std::vector<DisplayParamSpec> forward = {
        DisplayParamSpec::Raw{"b", 0},
        DisplayParamSpec::Raw{"a", 1},
        DisplayParamSpec::NonCentered{"theta", K(0), N("tau"), 2},
        DisplayParamSpec::Raw{"tau", 3},
    };
    // theta's scale names tau, which only a later record defines, so the error is a Reference one;
    // the available list reads [a, b] although the records declare b before a.
    const auto unresolved = compile::derive_display_draw(draw, forward);
    ASSERT_FALSE(unresolved.has_value());
    EXPECT_EQ(unresolved.error().kind, ModelError::Kind::Reference);
    EXPECT_EQ(unresolved.error().message(),
              "parameter 'tau' referenced by non-centered parameter 'theta' has no value yet. It must be declared "
              "before the parameter that depends on it. Available at this point: [a, b]");
    // ... but an earlier non-finite value is reported first.
    const std::vector<double> nan_first = {kNaN, 0.0, 0.0, 0.0};
    EXPECT_EQ(compile::derive_display_draw(nan_first, forward).error().message(),
              "sampled parameter 'b' is nonfinite after display transformation");
}

TEST(DisplayResults, SharedWhenAlreadyDisplayedConvertedOtherwise) {
    const std::vector<DisplayParamSpec> plain = {DisplayParamSpec::Raw{"a", 0}, DisplayParamSpec::Raw{"b", 1}};
    // The result's names and slot order already match the plain records.
    auto shared = std::make_shared<const SampleResult>(
        sample_result({"a", "b"}, {{{1.0, 2.0}, {3.0, 4.0}}, {{5.0, 6.0}, {7.0, 8.0}}}));
    // When the records are plain copies in the same order and names, the input pointer itself
    // comes back and no new result is built.
    const auto same = compile::display_sample_result(shared, plain);
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->get(), shared.get());

    // The first non-finite value in chain and draw order is named.
    auto with_inf = std::make_shared<const SampleResult>(sample_result(
        {"a", "b"}, {{{1.0, 2.0}, {3.0, 4.0}}, {{5.0, std::numeric_limits<double>::infinity()}, {kNaN, 8.0}}}));
    EXPECT_EQ(compile::display_sample_result(with_inf, plain).error().message(),
              "sampled parameter 'b' is nonfinite after display transformation");

    // Records that differ in name or order force a conversion.
    const std::vector<DisplayParamSpec> renamed = {DisplayParamSpec::Raw{"a", 0}, DisplayParamSpec::Raw{"c", 1}};
    // Only the name differs, so a new result is built with the record names and the same draw
    // values.
    const auto copy = compile::display_sample_result(shared, renamed);
    ASSERT_TRUE(copy.has_value());
    EXPECT_NE(copy->get(), shared.get());
    EXPECT_EQ((*copy)->param_names, (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ((*copy)->samples, shared->samples);
}

TEST(DisplayResults, NonCentredConversionKeepsTelemetryAndSharesUnconstrainedDraws) {
    const std::vector<DisplayParamSpec> display = {DisplayParamSpec::Raw{"tau", 0},
                                                   DisplayParamSpec::NonCentered{"theta", K(1), N("tau"), 1}};
    // theta__raw holds z and theta = 1 + tau * z: chain 0 gives 1 + 2 * 0.5 = 2 and 1 + 3 * -1 =
    // -2, chain 1 gives 1 + 0.5 * 2 = 2 and 1 + 1 * 0 = 1.
    SampleResult raw = sample_result({"tau", "theta__raw"}, {{{2.0, 0.5}, {3.0, -1.0}}, {{0.5, 2.0}, {1.0, 0.0}}});
    raw.unconstrained_samples = std::make_shared<const ChainDraws>(
        ChainDraws{{{std::log(2.0), 0.5}, {std::log(3.0), -1.0}}, {{std::log(0.5), 2.0}, {0.0, 0.0}}});
    auto shared = std::make_shared<const SampleResult>(raw);

    const auto converted = compile::display_sample_result(shared, display);
    ASSERT_TRUE(converted.has_value());
    const SampleResult& out = **converted;
    EXPECT_EQ(out.param_names, (std::vector<std::string>{"tau", "theta"}));
    EXPECT_EQ(out.samples, (ChainDraws{{{2.0, 2.0}, {3.0, -2.0}}, {{0.5, 2.0}, {1.0, 1.0}}}));
    EXPECT_EQ(out.accept_rates, raw.accept_rates);
    EXPECT_EQ(out.step_sizes, raw.step_sizes);
    EXPECT_EQ(out.divergences, raw.divergences);
    ASSERT_EQ(out.transitions.size(), 2u);
    // Seven leapfrog steps come from the helper's transition and show the chain 1 record was
    // carried across.
    EXPECT_EQ(out.transitions[1][0].num_leapfrog_steps, 7u);
    EXPECT_EQ(out.unconstrained_samples.get(), shared->unconstrained_samples.get());

    // One failing draw fails the whole conversion.
    SampleResult bad = raw;
    // tau = 1e308 times z = 1e308 overflows theta at chain 1 draw 1; the by-value entry point
    // reports it just as the shared one would.
    bad.samples[1][1] = {1e308, 1e308};
    EXPECT_EQ(compile::derive_display_sample_result(bad, display).error().message(),
              "sampled parameter 'theta' is nonfinite after display transformation");
}
