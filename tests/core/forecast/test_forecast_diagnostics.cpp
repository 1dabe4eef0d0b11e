// Diagnostics of forecasting posteriors: which rows lose their convergence columns.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "forecast/diagnostics.hpp"
#include "sampler/diagnostics.hpp"

namespace {

using namespace vornak;

constexpr double kInf = std::numeric_limits<double>::infinity();

// chains x draws draws of two parameters: "varying" (normal draws) and "other",
// filled with `other` unless a chain-and-draw override is given.
ChainDraws make_draws(std::size_t chains, std::size_t draws, double other) {
    // Seed 11 is fixed, so every call with the same chain and draw counts yields the same
    // "varying" column, which keeps each case reproducible.
    random::ChaCha8 g(11);
    // Each chain holds its draws, and each draw is a two-value vector whose positions follow
    // kNames.
    ChainDraws out(chains);
    for (auto& chain : out)
        for (std::size_t d = 0; d < draws; ++d) chain.push_back({random::standard_normal(g), other});
    return out;
}

// A row with some NaN and some finite columns is neither blanked nor informative, so the two
// checks together demand all-or-nothing.
bool blanked(const ParamDiagnostics& row) {
    return std::isnan(row.ess_bulk) && std::isnan(row.ess_tail) && std::isnan(row.r_hat) && std::isnan(row.mcse_mean);
}

bool informative(const ParamDiagnostics& row) {
    return std::isfinite(row.ess_bulk) && std::isfinite(row.ess_tail) && std::isfinite(row.r_hat) &&
           std::isfinite(row.mcse_mean);
}

// Index 0 is "varying" and index 1 is "other", matching the position of each value inside a draw.
const std::vector<std::string> kNames = {"varying", "other"};

TEST(ForecastDiagnostics, BlankingRules) {
    struct Case {
        const char* what;
        ChainDraws draws;
        bool varying_blank, other_blank;
    };
    // The draws are taken by value and a modified copy is returned, so `varied` stays intact for
    // the cases after the one that uses it.
    auto with = [](ChainDraws d, std::size_t c, std::size_t k, double v) {
        d[c][k][1] = v;
        return d;
    };
    // A second generator with seed 5 overwrites column 1 with normal draws, so both parameters
    // vary over two chains of 20 draws.
    const ChainDraws varied = [] {
        auto d = make_draws(2, 20, 0.0);
        random::ChaCha8 g(5);
        for (auto& chain : d)
            for (auto& draw : chain) draw[1] = random::standard_normal(g);
        return d;
    }();
    // Chains of five draws, or one chain cut to five, blank both rows. A column that is constant,
    // has -0.0 against 0.0, or holds a single infinity or NaN blanks only that row.
    const Case cases[] = {
        {"five draws per chain", make_draws(2, 5, 0.0), true, true},
        {"one short chain", [] { auto d = make_draws(3, 8, 0.0); d[2].resize(5); return d; }(), true, true},
        {"constant 1.5 over six draws", make_draws(2, 6, 1.5), false, true},
        {"zeros of both signs are equal", with(make_draws(2, 8, 0.0), 1, 3, -0.0), false, true},
        {"one infinite value in chain 1", with(varied, 1, 4, kInf), false, true},
        {"one NaN", with(varied, 0, 0, std::numeric_limits<double>::quiet_NaN()), false, true},
        {"both varying", varied, false, false},
    };
    for (const auto& c : cases) {
        const auto report = forecast_diagnostics::parameter_diagnostics(c.draws, kNames);
        ASSERT_EQ(report.params.size(), 2u) << c.what;
        EXPECT_EQ(report.params[0].name, "varying");
        EXPECT_EQ(blanked(report.params[0]), c.varying_blank) << c.what;
        EXPECT_EQ(blanked(report.params[1]), c.other_blank) << c.what;
        if (!c.varying_blank) {
            EXPECT_TRUE(informative(report.params[0])) << c.what;
        }
        if (!c.other_blank) {
            EXPECT_TRUE(informative(report.params[1])) << c.what;
        }
        // No sampler statistics are supplied, so the expected accept rates are empty and the
        // divergence count is zero.
        EXPECT_TRUE(report.accept_rates.empty());
        EXPECT_EQ(report.total_divergences, 0u);
    }
}

TEST(ForecastDiagnostics, BlankingKeepsTheLocationColumns) {
    const auto draws = make_draws(2, 6, 1.5);
    const auto report = forecast_diagnostics::parameter_diagnostics(draws, kNames);
    // The general report is the reference: a blanked row must still carry its mean, std and HDI
    // bounds unchanged.
    const auto general = diagnostics::compute_diagnostics(draws, kNames, {}, 0);
    const auto& row = report.params[1];
    EXPECT_EQ(row.mean, general.params[1].mean);
    EXPECT_EQ(row.std, general.params[1].std);
    EXPECT_EQ(row.hdi_3, general.params[1].hdi_3);
    EXPECT_EQ(row.hdi_97, general.params[1].hdi_97);
    EXPECT_EQ(row.mean, 1.5);
}

TEST(ForecastDiagnostics, NoChainsAndRaggedDraws) {
    // An empty chain set still yields one row per name, each one blanked.
    const auto none = forecast_diagnostics::parameter_diagnostics({}, kNames);
    ASSERT_EQ(none.params.size(), 2u);
    for (const auto& row : none.params) EXPECT_TRUE(blanked(row));

    // Draws one value longer than the names: the general report, untouched.
    auto ragged = make_draws(2, 4, 1.5);  // short chains would otherwise blank every row
    // An extra 0.0 per draw makes each draw three values wide against two names.
    for (auto& chain : ragged)
        for (auto& draw : chain) draw.push_back(0.0);
    const auto report = forecast_diagnostics::parameter_diagnostics(ragged, kNames);
    const auto general = diagnostics::compute_diagnostics(ragged, kNames, {}, 0);
    ASSERT_EQ(report.params.size(), general.params.size());
    for (std::size_t i = 0; i < report.params.size(); ++i) {
        const auto& a = report.params[i];
        const auto& b = general.params[i];
        // NaN never equals itself, so a pair that is NaN on both sides counts as a match.
        for (auto [x, y] : {std::pair{a.mean, b.mean}, {a.std, b.std}, {a.ess_bulk, b.ess_bulk}, {a.r_hat, b.r_hat}})
            EXPECT_TRUE((std::isnan(x) && std::isnan(y)) || x == y);
    }
}

}  // namespace
