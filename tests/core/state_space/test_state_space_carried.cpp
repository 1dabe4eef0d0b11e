// A block of coordinates without process noise that T joins to nothing else is carried
// beside the factor once it is out of the observations' sight (state_space/decoupled.hpp).
// The references (carried_blocks.json, from make_carried_block_fixtures.py) are the
// covariance-form filter and de Jong's backward recursion in 120 digits, for the systems
// whose smoothed covariances once came back wrong by orders of magnitude or not finite
// (non-normal blocks: AR companions, one mode feeding another), for a pass through the
// pipeline, a growing root that comes back into view, a coefficient the per-time rows see
// only late, and blocks carried into the forecast.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "state_space/decoupled.hpp"
#include "state_space/model.hpp"
#include "state_space/step_buffers.hpp"
#include "support/state_space_fixture.hpp"
#include "support/reference.hpp"

using namespace vornak;
using namespace vornak::state_space;
using vornak_test::worst_at_own_scale;

namespace {

struct Case : vornak_test::SystemInputs {
    double log_likelihood = 0.0;
    std::vector<std::size_t> steps;
    std::vector<double> filtered_means, filtered_covariances, smoothed_means, smoothed_covariances;
    std::vector<double> forecast_state_means, forecast_state_covariances, forecast_means, forecast_variances;
};

std::vector<Case> load_cases() {
    using vornak_test::has_member;
    using vornak_test::member;
    using vornak_test::numbers;
    std::vector<Case> out;
    const auto doc = vornak_test::read_json_fixture("carried_blocks.json");
    for (const auto& [name, value] : doc.members) {
        const auto field = [&](const char* key) { return numbers(member(value, key)); };
        Case c;
        static_cast<vornak_test::SystemInputs&>(c) = vornak_test::system_inputs(name, value);
        c.log_likelihood = field("log_likelihood")[0];
        for (const double t : field("steps")) c.steps.push_back(static_cast<std::size_t>(t));
        c.filtered_means = field("filtered_means");
        c.filtered_covariances = field("filtered_covariances");
        c.smoothed_means = field("smoothed_means");
        c.smoothed_covariances = field("smoothed_covariances");
        if (has_member(value, "state_means")) {
            c.forecast_state_means = field("state_means");
            c.forecast_state_covariances = field("state_covariances");
            c.forecast_means = field("observation_means");
            c.forecast_variances = field("observation_variances");
        }
        out.push_back(std::move(c));
    }
    return out;
}

const std::vector<Case>& cases() {
    static const std::vector<Case> all = load_cases();
    return all;
}

const Case& named(const std::string& name) {
    for (const auto& c : cases())
        if (c.name == name) return c;
    throw std::runtime_error("no case " + name);
}

}  // namespace

// Filter, smoother, forecast and draws of every system against the reference. The
// filtered and smoothed moments and the forecast's are measured at each entry's own
// coordinates' scale; the bound is 1e-9, where the worst measured is 7e-12 (against
// b230d9c's build, 1e-12 to 6e-13 on the systems it answered). Before, the AR(2) beside a
// level came back 0.089 off at its file's start and 0.43 at a unit start, the chain
// through 2^-300 1.8e41 off at 60 values and refused at 300, and the AR(2) alone with a
// smoothed variance 1.76 times its filtered one. The draws of a carried block follow its
// transition from state to state, from the step it left the factor.
TEST(CarriedBlock, EveryOperationKeepsTheReferenceAnswer) {
    ASSERT_EQ(cases().size(), 11u);
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const std::size_t n = c.n, nn = n * n;
        const auto model = c.model();
        const auto got = model.smooth(c.y);
        ASSERT_TRUE(got) << got.error().message;
        const auto& f = got->filter_result;
        EXPECT_NEAR(f.log_likelihood, c.log_likelihood, 1e-10 * std::max(1.0, std::abs(c.log_likelihood)));
        EXPECT_LE(worst_at_own_scale(f.filtered_means, f.filtered_covariances, c.filtered_means,
                                     c.filtered_covariances, n, c.steps),
                  1e-9)
            << "filtered";
        EXPECT_LE(worst_at_own_scale(got->smoothed_means, got->smoothed_covariances, c.smoothed_means,
                                     c.smoothed_covariances, n, c.steps),
                  1e-9)
            << "smoothed";
        const auto filtered = model.filter(c.y);
        ASSERT_TRUE(filtered) << filtered.error().message;
        EXPECT_EQ(filtered->filtered_covariances, f.filtered_covariances);
        EXPECT_EQ(filtered->filtered_means, f.filtered_means);

        if (!c.forecast_means.empty()) {
            const auto forecast = model.forecast(c.y, c.forecast_means.size());
            ASSERT_TRUE(forecast) << forecast.error().message;
            std::vector<std::size_t> horizon(c.forecast_means.size());
            for (std::size_t s = 0; s < horizon.size(); ++s) horizon[s] = s;
            EXPECT_LE(worst_at_own_scale(forecast->state_means, forecast->state_covariances, c.forecast_state_means,
                                         c.forecast_state_covariances, n, horizon),
                      1e-9)
                << "forecast states";
            for (std::size_t s = 0; s < horizon.size(); ++s) {
                const double sd = std::sqrt(c.forecast_variances[s]);
                EXPECT_NEAR(forecast->observation_means[s], c.forecast_means[s], 1e-9 * sd) << "step " << s;
                EXPECT_NEAR(forecast->observation_variances[s], c.forecast_variances[s], 1e-9 * c.forecast_variances[s])
                    << "step " << s;
            }
        }

        // The draws: a carried block's coordinates are those whose rows of the informed
        // state's factor lie in its last columns alone.
        const auto pass = model.square_root_pass(c.y, PassMode::Sample);
        ASSERT_TRUE(pass) << pass.error().message;
        random::ChaCha8 gen(23);
        const auto drawn = model.sample_states_ffbs(c.y, gen);
        ASSERT_TRUE(drawn) << drawn.error().message;
        for (const auto& state : *drawn)
            ASSERT_TRUE(std::all_of(state.begin(), state.end(), [](double v) { return std::isfinite(v); }));
        if (pass->carried_from == SquareRootPass::kNoStep) continue;
        const std::size_t carried = pass->carried_count;
        std::vector<bool> in_block(n, false);
        for (std::size_t i = 0; i < n; ++i) {
            const double* row = pass->informed_root.data() + i * n;
            in_block[i] = std::all_of(row, row + (n - carried), [](double v) { return v == 0.0; }) &&
                          std::any_of(row + (n - carried), row + n, [](double v) { return v != 0.0; });
        }
        ASSERT_EQ(static_cast<std::size_t>(std::count(in_block.begin(), in_block.end(), true)), carried);
        for (std::size_t t = pass->carried_from; t + 1 < drawn->size(); ++t)
            for (std::size_t i = 0; i < n; ++i) {
                if (!in_block[i]) continue;
                double next = 0.0, size = 0.0;
                for (std::size_t j = 0; j < n; ++j) {
                    next += c.transition[i * n + j] * (*drawn)[t][j];
                    size += std::abs(c.transition[i * n + j] * (*drawn)[t][j]);
                }
                if (!std::isnormal(size)) continue;
                EXPECT_NEAR((*drawn)[t + 1][i], next, 1e-12 * size) << "state " << t + 1 << ", coordinate " << i;
            }
        (void)nn;
    }
}

// Which systems carry a block at the state after their last informative value, and from
// which step: a block out of sight from the first value leaves at once (the chain through
// 2^-300, the rotation no observation sees, the slow root), one that decays out of sight
// later (an AR(2) or AR(3) seen at first, the six states' AR(3) through the pipeline); the
// growing root is back in the factor by then, and the coefficient the rows see late never
// leaves it. Read from the pass's record, not from its time.
TEST(CarriedBlock, LeavesTheFactorWhereItShould) {
    const struct {
        const char* name;
        std::size_t count;      // 0: none carried at the end
        bool from_the_start;
    } rows[] = {
        {"lower_chain_unseen", 2, true},
        {"rotation_never_seen", 2, true},
        {"slow_root_unseen", 1, true},
        {"ar2_without_innovation", 2, false},
        {"level_beside_ar2_seen_unit_start", 2, false},
        {"level_beside_ar3", 3, false},
        {"six_states_through_the_pipeline", 3, false},
        {"growing_root_comes_into_view", 0, false},
        {"coefficient_seen_late", 0, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto& c = named(row.name);
        for (const PassMode mode : {PassMode::Filter, PassMode::Smooth, PassMode::Sample}) {
            const auto pass = c.model().square_root_pass(c.y, mode);
            ASSERT_TRUE(pass) << pass.error().message;
            EXPECT_EQ(pass->carried_count, row.count);
            if (row.count == 0) {
                EXPECT_EQ(pass->carried_from, SquareRootPass::kNoStep);
            } else if (row.from_the_start) {
                EXPECT_EQ(pass->carried_from, 0u);
            } else {
                EXPECT_GT(pass->carried_from, 0u);
                EXPECT_LT(pass->carried_from, pass->informed);
            }
        }
    }
    // Two roots that decay leave together; of a root that decays and one that may grow,
    // the growing one leaves first, alone (its conditionals are made again should it come
    // back into view, which the decaying one would not survive), and the decaying one
    // after it rejoins: here not before the end.
    std::vector<double> y(1500);
    for (std::size_t k = 0; k < y.size(); ++k) y[k] = std::sin(0.37 * static_cast<double>(k));
    const struct {
        const char* name;
        double second_root;
        std::size_t count;
    } pairs[] = {{"roots 0.5 and -0.3", -0.3, 2}, {"roots 0.5 and 1", 1.0, 1}};
    for (const auto& pair : pairs) {
        SCOPED_TRACE(pair.name);
        const auto model = *LinearGaussianStateSpace::try_new(
            3, {1, 0, 0, 0, 0.5, 0, 0, 0, pair.second_root}, {1, 0x1p-300, 0x1p-300}, {0.1, 0, 0, 0, 0, 0, 0, 0, 0},
            {0, 0, 0}, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 1.0);
        const auto pass = model.square_root_pass(y, PassMode::Smooth);
        ASSERT_TRUE(pass) << pass.error().message;
        EXPECT_EQ(pass->carried_count, pair.count);
    }
}

// Smoothing only ever adds information: no smoothed variance lies above its filtered one.
// The AR(2) alone had one at 1.76 times it, carried back through T_JJ⁻¹.
TEST(CarriedBlock, SmoothingNeverRaisesAVariance) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const std::size_t n = c.n, nn = n * n;
        const auto got = c.model().smooth(c.y);
        ASSERT_TRUE(got) << got.error().message;
        const auto& filtered = got->filter_result.filtered_covariances;
        for (std::size_t t = 0; t < c.y.size(); ++t)
            for (std::size_t i = 0; i < n; ++i) {
                const double f = filtered[t * nn + i * n + i], s = got->smoothed_covariances[t * nn + i * n + i];
                EXPECT_LE(s, f * (1.0 + 1e-12)) << "state " << t << ", coordinate " << i;
            }
    }
}

// A block whose rows leave a residual at the orthogonalisation's rank cut-off cannot be
// taken out of the factor: the take fails, and S and its rows' scales stay as they were
// (the orthogonalisations had written the block's rows' scales over S's, which the steps
// then read as the other rows').
TEST(CarriedBlock, AFailedTakeLeavesEverythingAsItWas) {
    constexpr std::size_t n = 3;
    PassWorkspace ws;
    ws.reserve(n);
    std::vector<double> values(detail::Decoupled::values(n) + 2);
    std::vector<std::size_t> indices(detail::Decoupled::indices(n));
    std::vector<ScaleExponent> exponents(detail::Decoupled::exponents(n));
    const std::vector<ScaleExponent> after(n, 0);
    SquareRootPass out;
    auto block = detail::Decoupled::over(values.data(), indices.data(), exponents.data(), n);
    block.bind(out, PassMode::Filter, after.data());
    // Coordinates 1 and 2 as the block, their rows 2^-60 apart from parallel.
    block.count = 2;
    block.at.index[0] = 1;
    block.at.index[1] = 2;
    block.at.seen[1] = block.at.seen[2] = detail::Decoupled::kNeverSeen;
    const std::vector<double> root = {1, 0, 0, 0, 1, 0x1p-60, 0, 1, 0};
    std::vector<double> s = root;
    const std::vector<double> eye = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const auto buf = detail::workspace_buffers(ws);
    const std::vector<double> scales = {7, 8, 9};
    std::copy(scales.begin(), scales.end(), buf.orthogonal.scales);
    EXPECT_FALSE(block.take(0, s.data(), n, eye.data(), buf.orthogonal, buf.stack, buf.product, buf.basis,
                            buf.order));
    EXPECT_EQ(block.count, 0u);
    EXPECT_EQ(s, root);
    EXPECT_EQ(std::vector<double>(buf.orthogonal.scales, buf.orthogonal.scales + n), scales);
}
