/*
 * Tests StructuralPosterior::validate, its parameter names and samples, its diagnostics and its
 * reconstruction of historical components. A cached fit with stored state paths (2 chains of 3
 * draws, 5 states, 25 rows) is copied for each case and one field is edited, so each inconsistency
 * is tied to exactly one message. A hand-built posterior checks that the state-history size limit
 * is applied before any state path is examined. Historical components are checked against products
 * of training rows and stored states, and are refused when any draw lacks its path.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "structural/posterior.hpp"
#include "support/structural_models.hpp"

using namespace vornak;
using namespace vornak::structural;
using vornak_test::fixed;
using vornak_test::ig;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A small fit with its state paths: chains 2 × draws 3, D = 5, n = 25.
const StructuralPosterior& stored_fit() {
    // Built once on the first call and shared; every test that edits it takes a copy first.
    static const StructuralPosterior posterior = [] {
        auto o = vornak_test::fit_options(2, 2, 3);
        o.store_states = true;
        return fit(vornak_test::short_series(), std::nullopt, vornak_test::mixed_config({}), o).value();
    }();
    return posterior;
}

std::string validation(const StructuralPosterior& p) {
    const auto r = p.validate();
    // "<ok>" stands for success, so each case compares a single string.
    return r ? std::string("<ok>") : r.error().display();
}

}  // namespace

TEST(StructuralPosteriorValidate, EachInconsistencyHasItsMessage) {
    const std::string dims = "invalid parameter: invalid posterior chain or training row dimensions";
    const std::string draw_dims = "invalid parameter: invalid posterior state or variance dimensions";
    const std::string innovation = "invalid parameter: posterior innovation violates variance specification";
    const std::string history = "invalid parameter: invalid historical states";
    using Edit = std::function<void(StructuralPosterior&)>;
    // Each case applies one edit to a fresh copy of the fit and names the message validate must
    // give.
    const struct {
        const char* what;
        Edit edit;
        std::string expected;
    } cases[] = {
        {"valid", [](StructuralPosterior&) {}, "<ok>"},
        {"configuration", [](StructuralPosterior& p) { p.config.student_df = 1.0; },
         "invalid parameter: Student-t degrees of freedom must be finite and greater than one for conditional mean "
         "forecasts"},
        {"no chains", [](StructuralPosterior& p) { p.chains.clear(); }, dims},
        {"empty first chain", [](StructuralPosterior& p) { p.chains[0].clear(); }, dims},
        {"ragged chains", [](StructuralPosterior& p) { p.chains[1].pop_back(); }, dims},
        {"short training row", [](StructuralPosterior& p) { p.training_rows[3].pop_back(); }, dims},
        {"nan training row", [](StructuralPosterior& p) { p.training_rows[3][0] = kNaN; }, dims},
        {"terminal length", [](StructuralPosterior& p) { p.chains[1][2].terminal_state.pop_back(); }, draw_dims},
        {"terminal nan", [](StructuralPosterior& p) { p.chains[1][2].terminal_state[1] = kNaN; }, draw_dims},
        {"variance count", [](StructuralPosterior& p) { p.chains[0][1].variances.push_back(1.0); }, draw_dims},
        {"noise zero", [](StructuralPosterior& p) { p.chains[0][1].observation_variance = 0.0; }, draw_dims},
        {"fixed innovation changed", [](StructuralPosterior& p) { p.chains[1][0].variances[3] = 0.30000000000000004; },
         innovation},
        {"inferred innovation zero", [](StructuralPosterior& p) { p.chains[1][0].variances[0] = 0.0; }, innovation},
        {"negative", [](StructuralPosterior& p) { p.chains[1][0].variances[1] = -1.0; }, innovation},
        {"fixed noise changed",
         [](StructuralPosterior& p) {
             // The noise is first made fixed at 0.5 in the config and in every draw; otherwise
             // draws that still held sampled noise would be refused before the one changed draw is
             // reached.
             p.config.observation_variance = fixed(0.5);
             for (auto& chain : p.chains)
                 for (auto& d : chain) d.observation_variance = 0.5;
             p.chains[1][1].observation_variance = 0.5000001;
         },
         "invalid parameter: posterior noise violates fixed variance specification"},
        {"last state differs", [](StructuralPosterior& p) { p.chains[0][2].states->back()[2] += 1e-12; }, history},
        {"negative zero last state",
         [](StructuralPosterior& p) {
             p.chains[0][2].terminal_state[4] = 0.0;
             // 0.0 and -0.0 compare equal with ==, yet the draw is refused, so the terminal state
             // and the last stored row are compared bit for bit.
             p.chains[0][2].states->back()[4] = -0.0;
         },
         history},
        {"short path", [](StructuralPosterior& p) { p.chains[0][0].states->pop_back(); }, history},
        {"nan in path", [](StructuralPosterior& p) { (*p.chains[0][0].states)[5][0] = kNaN; }, history},
        {"absent path", [](StructuralPosterior& p) { p.chains[0][0].states.reset(); }, "<ok>"},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case keeps the edits from adding up.
        StructuralPosterior p = stored_fit();
        c.edit(p);
        EXPECT_EQ(validation(p), c.expected) << c.what;
    }
}

TEST(StructuralPosteriorValidate, StateHistoryLimitComesBeforeTheDraws) {
    // 2,600 draws of D = 1 over n = 10,000 would keep 26,007,800 history values; only
    // one draw claims a path, and an empty one: the size is refused before it is read.
    StructuralPosterior p{{{Component::level("level", fixed(0.1), 0.0, 1.0)}, fixed(1.0), {}},
                          {std::vector<StructuralDraw>(2600, StructuralDraw{{0.1}, 1.0, {0.0}, std::nullopt})},
                          std::vector<std::vector<double>>(10'000, std::vector<double>{1.0})};
    // With no draw carrying a path, the history size is never checked.
    EXPECT_EQ(validation(p), "<ok>");
    // The path is empty, so nothing in it could be read; the refusal comes from the claimed size
    // alone.
    p.chains[0][5].states.emplace();
    EXPECT_EQ(validation(p), "invalid parameter: structural state history would materialize 26007800 values, above the "
                             "safety limit of 25 million; " + vornak_test::kSizeHint);
}

TEST(StructuralPosterior, ParametersAndDiagnostics) {
    const StructuralPosterior level{{{Component::level("level", ig(2, 1), 0.0, 1.0)}, ig(2, 1), {}},
                                    {{StructuralDraw{{0.1}, 1.0, {3.0}, std::nullopt}}},
                                    {}};
    // Names run innovation variances by component, then observation_variance, then one
    // terminal_state per state dimension.
    EXPECT_EQ(level.parameter_names(),
              (std::vector<std::string>{"level.innovation[0]", "observation_variance", "terminal_state[0]"}));

    const auto& p = stored_fit();
    const auto names = p.parameter_names();
    // 5 innovation variances, 1 observation variance and 5 terminal states give 11.
    ASSERT_EQ(names.size(), 11u);
    EXPECT_EQ(names[4], "ar.innovation[1]");
    EXPECT_EQ(names[5], "observation_variance");
    EXPECT_EQ(names[10], "terminal_state[4]");
    const auto samples = p.parameter_samples();
    ASSERT_EQ(samples.size(), 2u);
    const auto& draw = p.chains[1][2];
    std::vector<double> expected = draw.variances;
    expected.push_back(draw.observation_variance);
    expected.insert(expected.end(), draw.terminal_state.begin(), draw.terminal_state.end());
    // Samples are indexed by chain and then draw; each draw's vector follows the same order as the
    // names.
    EXPECT_EQ(samples[1][2], expected);

    // Diagnostics need no state paths.
    StructuralPosterior without = p;
    for (auto& chain : without.chains)
        for (auto& d : chain) d.states.reset();
    const auto report = without.diagnostics();
    ASSERT_EQ(report.params.size(), 11u);
    EXPECT_EQ(report.params[3].name, "ar.innovation[0]");
    // 0.3 for every draw, which is what a fixed innovation of 0.3 would produce.
    EXPECT_DOUBLE_EQ(report.params[3].mean, 0.3);
}

TEST(StructuralPosterior, HistoricalComponents) {
    const auto& p = stored_fit();
    const auto history = p.historical_components().value();
    const std::size_t n = p.training_rows.size(), count = 3;
    // Laid out by chain, then draw, then time, then component: 2 chains × 3 draws × n times × 3
    // components.
    ASSERT_EQ(history.size(), 2 * 3 * n * count);
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t d = 0; d < 3; ++d)
            for (std::size_t t = 0; t < n; ++t) {
                // State row t + 1 goes with training row t, so a stored path has n + 1 rows and
                // row 0 comes before the first observation.
                const auto& x = (*p.chains[c][d].states)[t + 1];
                const auto& row = p.training_rows[t];
                // For chain 1, draw 2 and t = 0 the offset is ((1·3 + 2)·n + 0)·3 = 15n.
                const double* h = history.data() + ((c * 3 + d) * n + t) * count;
                // Each component is the dot product of the training row with its own states: state
                // 0 for the first, states 1–2 for the second and states 3–4 for the third.
                EXPECT_EQ(h[0], row[0] * x[0]);
                EXPECT_EQ(h[1], row[1] * x[1] + row[2] * x[2]);
                EXPECT_EQ(h[2], row[3] * x[3] + row[4] * x[4]);
            }
    StructuralPosterior without = p;
    without.chains[1][1].states.reset();
    // One draw without a path is enough to refuse the whole call.
    const auto refused = without.historical_components();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "invalid parameter: fit with store_states=true to obtain historical components");
}
