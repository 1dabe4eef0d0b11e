// The dynamic GLM artifact: a written fit reads back equal and rewrites to the same
// text; every refusal, from the JSON layer or from the checks of the posterior and
// its observations, with its exact text; and nothing written from a refused request.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "dynamic_glm/artifact.hpp"
#include "dynamic_glm/fit.hpp"

namespace {

using namespace vornak;
using namespace vornak::dynamic_glm;
using Error = BayesianForecastError;

// NaN marks a missing cell.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Returns "ok" on success and the error's message otherwise, so each case compares a single
// string.
template <class T>
std::string failure(const std::expected<T, Error>& r) {
    return r ? std::string("ok") : r.error().message();
}

// A fit, the observations it saw, and the text it wrote.
struct Saved {
    DynamicGlmPosterior posterior;
    std::vector<double> y;
    std::string text;
};

// A small fit of G = 2 groups and T = 3 times with one feature and missing cells.
Saved saved(Family family, double group_sd = 0.5) {
    DynamicGlmConfig config;
    config.family = family;
    config.group_sd = group_sd;
    config.chains = 2;
    config.draws = 3;
    config.warmup = 2;
    config.seed = 12;
    // Two rows of three, as the JSON writes them ([[1.0,null,0.0],[3.0,2.0,null]]); two cells are
    // missing, leaving the four observed that observed_count records.
    std::vector<double> y = {1.0, kNaN, 0.0, 3.0, 2.0, kNaN};
    const std::vector<double> x = {0.5, -1.0, 0.25, 2.0, 0.0, -0.5};
    // value() throws if the fit fails, which stops the test at its setup.
    Saved s{fit_dynamic_glm(Panel{y, 2, 3}, FeaturePanel{x, 2, 3, 1}, std::nullopt, config).value(), y, {}};
    s.text = s.posterior.to_json(Panel{s.y, 2, 3}).value();
    return s;
}

// The text with the first `from` after `after` replaced by `to`.
std::string edit(std::string text, const std::string& from, const std::string& to, const std::string& after = "") {
    // With `after` given, the search starts at its first occurrence.
    const std::size_t start = after.empty() ? 0 : text.find(after);
    const std::size_t at = text.find(from, start);
    // A target that is not found throws, so a case can never silently test unedited text.
    if (start == std::string::npos || at == std::string::npos) throw std::runtime_error("no '" + from + "' to edit");
    return text.replace(at, from.size(), to);
}

TEST(DynamicGlmArtifact, RoundTrip) {
    for (const Family family : {Family::Poisson, Family::NegativeBinomial, Family::HurdleLogNormal, Family::Gaussian}) {
        const auto s = saved(family);
        // The output is compact: no spaces and no newlines.
        EXPECT_EQ(s.text.find(' '), std::string::npos);
        EXPECT_EQ(s.text.find('\n'), std::string::npos);
        // rfind at position 0 checks that the text starts with the prefix.
        EXPECT_EQ(s.text.rfind("{\"version\":1,\"posterior\":{\"config\":{\"family\":", 0), 0u);
        // Missing cells are written as null, one array per row.
        EXPECT_NE(s.text.find(",\"observations\":[[1.0,null,0.0],[3.0,2.0,null]]}"), std::string::npos) << s.text;
        const auto back = DynamicGlmPosterior::from_json(s.text);
        ASSERT_TRUE(back.has_value()) << back.error().message();
        EXPECT_EQ(back->posterior, s.posterior);
        ASSERT_EQ(back->observations.size(), s.y.size());
        for (std::size_t i = 0; i < s.y.size(); ++i) {
            // NaN never compares equal, so missing cells are matched with isnan.
            EXPECT_EQ(std::isnan(back->observations[i]), std::isnan(s.y[i]));
            if (!std::isnan(s.y[i])) {
                EXPECT_EQ(back->observations[i], s.y[i]);
            }
        }
        // Rewriting what was read back must reproduce the saved text byte for byte.
        EXPECT_EQ(back->posterior.to_json(back->observation_panel()).value(), s.text);
    }
}

TEST(DynamicGlmArtifact, KeyOrder) {
    const auto s = saved(Family::Poisson);
    std::size_t at = 0;
    // Each search starts one byte past the previous hit, so these keys must appear in this order.
    // "chains" is listed twice: once in the config and once for the posterior's draws.
    for (const char* key : {"\"version\"", "\"posterior\"", "\"config\"", "\"family\"", "\"initial_mean\"",
                            "\"occurrence_initial_mean\"", "\"coefficient_sd\"", "\"group_sd\"", "\"process_sd\"",
                            "\"shared_process_sd\"", "\"observation_sd\"", "\"dispersion\"", "\"chains\"", "\"draws\"",
                            "\"warmup\"", "\"thin\"", "\"seed\"", "\"chains\"", "\"population_coefficients\"",
                            "\"coefficients\"", "\"states\"", "\"groups\"", "\"time_count\"", "\"features\"",
                            "\"likelihood_evaluations\"", "\"observed_count\"", "\"observations\""}) {
        const std::size_t next = s.text.find(key, at);
        ASSERT_NE(next, std::string::npos) << key;
        at = next + 1;
    }
    EXPECT_NE(s.text.find("\"family\":\"Poisson\""), std::string::npos);
    // observed_count closes the posterior object.
    EXPECT_NE(s.text.find("\"observed_count\":4}"), std::string::npos);
}

TEST(DynamicGlmArtifact, RefusalsWithTheirTexts) {
    const auto s = saved(Family::HurdleLogNormal);
    const auto counts = saved(Family::Poisson);
    const auto pooled = saved(Family::Gaussian);
    // Positions past the draws depend on their digits: " at line 1 column N", N the
    // 1-based column of the byte `offset` bytes after `needle` starts.
    auto column = [](const std::string& text, const std::string& needle, std::size_t offset) {
        return " at line 1 column " + std::to_string(text.find(needle) + offset);
    };
    const std::string extra = edit(s.text, "\"groups\":2,", "\"groups\":2,\"extra\":0,");
    const std::string repeated = edit(s.text, "\"groups\":2,", "\"groups\":2,\"groups\":2,");
    const std::string missing = edit(s.text, ",\"observed_count\":4", "");
    // 1e999 exceeds the double range; the Gaussian fit is used because its panel accepts any
    // finite value.
    const std::string huge = edit(pooled.text, "\"observations\":[[1.0,", "\"observations\":[[1e999,");
    const std::string invalid = "invalid configuration: ";
    const std::string mismatch = invalid + "saved observations do not match fitted metadata";
    struct Case {
        const char* what;
        std::string text;
        std::string expected;
    };
    // The version is checked first: with both version 2 and groups 0, only the version message
    // appears. The fixed columns 82, 53 and 259 lie inside the config, before any draws. The
    // trailing-text column is the byte just after the document. Observation and count mismatches
    // share one message.
    const Case cases[] = {
        {"version 2", edit(s.text, "{\"version\":1,", "{\"version\":2,"),
         invalid + "unsupported dynamic GLM artifact version"},
        {"version before the posterior's checks",
         edit(edit(s.text, "{\"version\":1,", "{\"version\":2,"), "\"groups\":2", "\"groups\":0"),
         invalid + "unsupported dynamic GLM artifact version"},
        {"a top-level format key", edit(s.text, "{\"version\":1,", "{\"format\":\"vornak.dglm\",\"version\":1,"),
         invalid + "unknown field `format`, expected one of `version`, `posterior`, `observations` at line 1 column 9"},
        {"an extra key in the posterior", extra,
         invalid + "unknown field `extra`, expected one of `config`, `chains`, `groups`, `time_count`, `features`, "
                   "`likelihood_evaluations`, `observed_count`" + column(extra, "\"extra\"", 7)},
        {"a repeated key", repeated, invalid + "duplicate field `groups`" + column(repeated, "\"groups\":2,\"groups\"", 19)},
        {"a missing key", missing, invalid + "missing field `observed_count`" + column(missing, "]},\"observations\"", 2)},
        {"text after the document", s.text + "{}", invalid + "trailing characters" + column(s.text, "", s.text.size() + 1)},
        {"a null posterior number", edit(s.text, "\"initial_mean\":0.0,", "\"initial_mean\":null,"),
         invalid + "invalid type: null, expected f64 at line 1 column 82"},
        {"an unknown family", edit(s.text, "\"HurdleLogNormal\"", "\"Hurdle\""),
         invalid + "unknown variant `Hurdle`, expected one of `Poisson`, `NegativeBinomial`, `HurdleLogNormal`, "
                   "`Gaussian` at line 1 column 53"},
        {"a negative count", edit(s.text, "\"warmup\":2", "\"warmup\":-2"),
         invalid + "invalid value: integer `-2`, expected u64 at line 1 column 259"},
        {"an observation out of range", huge, invalid + "number out of range" + column(huge, "1e999", 5)},
        {"observed_count off by one", edit(s.text, "\"observed_count\":4", "\"observed_count\":3"), mismatch},
        {"a count panel holding 1.5", edit(counts.text, "\"observations\":[[1.0,", "\"observations\":[[1.5,"), mismatch},
        {"a row too long", edit(s.text, "[3.0,2.0,null]", "[3.0,2.0,null,null]"), mismatch},
        {"a row missing", edit(s.text, ",[3.0,2.0,null]]", "]"), mismatch},
        {"config.chains differs from the chains", edit(s.text, "\"chains\":2,\"draws\"", "\"chains\":3,\"draws\""),
         invalid + "invalid posterior dimensions"},
        {"group coefficients under group_sd 0", edit(s.text, "\"group_sd\":0.5", "\"group_sd\":0"),
         invalid + "zero group_sd requires group coefficients to equal population coefficients"},
        {"an evaluation count missing", edit(s.text, "\"likelihood_evaluations\":[", "\"likelihood_evaluations\":[7,"),
         invalid + "invalid posterior dimensions"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(DynamicGlmPosterior::from_json(c.text)), c.expected) << c.what;
}

TEST(DynamicGlmArtifact, WritingChecksBeforeProducingText) {
    const auto s = saved(Family::Poisson);
    const std::string mismatch = "invalid configuration: saved observations do not match fitted metadata";
    std::vector<double> y = s.y;
    // The same six values as three rows of two do not match the fitted shape.
    EXPECT_EQ(failure(s.posterior.to_json(Panel{y, 3, 2})), mismatch);
    // Only five values, where six are expected.
    EXPECT_EQ(failure(s.posterior.to_json(Panel{std::span<const double>(y).first(5), 2, 3})), mismatch);
    y[0] = std::numeric_limits<double>::infinity();
    EXPECT_EQ(failure(s.posterior.to_json(Panel{y, 2, 3})), mismatch);
    y[0] = kNaN;  // one observed cell fewer than the fit counted
    EXPECT_EQ(failure(s.posterior.to_json(Panel{y, 2, 3})), mismatch);
    // 2.5 is refused as a Poisson observation.
    y[0] = 2.5;
    EXPECT_EQ(failure(s.posterior.to_json(Panel{y, 2, 3})), mismatch);
    // The posterior is checked first.
    auto broken = s.posterior;
    // A chain is removed; the posterior message wins even though the 3 × 2 panel is also wrong.
    broken.chains.pop_back();
    EXPECT_EQ(failure(broken.to_json(Panel{y, 3, 2})), "invalid configuration: invalid posterior dimensions");
}

TEST(DynamicGlmArtifact, SavedObservationSupport) {
    DynamicGlmPosterior p = saved(Family::HurdleLogNormal).posterior;
    // Set to 2 to match the two finite cells in each case.
    p.observed_count = 2;
    const std::string mismatch = "invalid configuration: saved observations do not match fitted metadata";
    struct Case { Family family; std::vector<double> y; bool ok; };
    // −0.0 passes for the hurdle family but −1 does not, while Gaussian takes −1. Poisson accepts
    // 2^53 − 1 but refuses −1. Negative binomial refuses 2^53.
    const Case cases[] = {
        {Family::HurdleLogNormal, {-0.0, 2.5, kNaN, kNaN, kNaN, kNaN}, true},
        {Family::HurdleLogNormal, {-1.0, 2.5, kNaN, kNaN, kNaN, kNaN}, false},
        {Family::Gaussian, {-1.0, 2.5, kNaN, kNaN, kNaN, kNaN}, true},
        {Family::Poisson, {9007199254740991.0, -0.0, kNaN, kNaN, kNaN, kNaN}, true},
        {Family::NegativeBinomial, {9007199254740992.0, 0.0, kNaN, kNaN, kNaN, kNaN}, false},
        {Family::Poisson, {-1.0, 0.0, kNaN, kNaN, kNaN, kNaN}, false},
    };
    for (const auto& c : cases) {
        p.config.family = c.family;
        EXPECT_EQ(failure(validate_saved_observations(Panel{c.y, 2, 3}, p)), c.ok ? "ok" : mismatch)
            << static_cast<int>(c.family) << " " << c.y[0];
    }
}

}  // namespace
