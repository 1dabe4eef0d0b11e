/*
 * Checks forecasting from structural posteriors and prior prediction. The tests cover the order of
 * argument checks, how the output families relate (means sum the components, cumulative
 * observations are running sums per path), a bit-exact replay of one simulated step, thread-count
 * independence, allocation-free steps in DrawSimulator, local-level moments against fixture
 * values, and how prior_predict builds its draws and seeds its paths. Outputs are laid out path by
 * path, where path = chain·draws + draw, and each path holds its steps in order.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "allocation_counter.hpp"
#include "base/seeding.hpp"
#include "structural/forecast.hpp"
#include "support/arena.hpp"
#include "support/reference.hpp"
#include "support/structural_models.hpp"

using namespace vornak;
using namespace vornak::structural;
using state_space::LinearGaussianStateSpace;
using vornak_test::fixed;
using vornak_test::ig;

namespace {

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// Function-local statics fit each posterior once, on first use, and share it across tests: 3
// chains × 4 kept draws = 12 paths.
const StructuralPosterior& fitted(std::optional<double> nu) {
    static const StructuralPosterior gaussian =
        fit(vornak_test::short_series(), std::nullopt, vornak_test::mixed_config({}), vornak_test::fit_options(3, 5, 4))
            .value();
    static const StructuralPosterior student =
        fit(vornak_test::short_series(), std::nullopt, vornak_test::mixed_config(4.0), vornak_test::fit_options(3, 5, 4))
            .value();
    return nu ? student : gaussian;
}

// A level and a regression on two columns, for design checks.
StructuralPosterior with_regression() {
    // The state has dimension 3: one for the level plus two coefficients, with innovations fixed
    // at 0 and 0.01 and identity initial covariance.
    const StructuralConfig config{{Component::level("level", ig(2, 0.1), 0.0, 1.0),
                                   Component::regression_component("x", {0, 0}, {1, 0, 0, 1}, {fixed(0), fixed(0.01)})},
                                  fixed(0.5),
                                  {}};
    const std::vector<double> y{1.0, 2.0, 1.5, 3.0};
    const std::vector<std::vector<double>> design{{1, 0}, {0, 1}, {1, 1}, {2, 0}};
    return fit(y, design, config, vornak_test::fit_options(2, 0, 2)).value();
}

// Maps success to a marker, so failures and unexpected successes both show as text in EXPECT_EQ.
std::string error_text(const Expected<StructuralPaths>& r) { return r ? "<ok>" : r.error().display(); }

}  // namespace

TEST(StructuralForecast, ChecksInOrder) {
    const auto& p = fitted({});
    EXPECT_EQ(error_text(p.forecast(0, std::nullopt, 1)), "invalid parameter: steps and posterior chains must be nonempty");
    StructuralPosterior invalid = p;
    // Index 3 is a fixed innovation in mixed_config, so 1.0 breaks its spec. This message appears
    // even with steps 0, so the posterior is validated before steps are checked.
    invalid.chains[0][0].variances[3] = 1.0;
    EXPECT_EQ(error_text(invalid.forecast(0, std::nullopt, 1)),
              "invalid parameter: posterior innovation violates variance specification");
    vornak_test::t_largest = 0;
    // 132,000,000 = 12 paths × 1,000,000 steps × 11 values per step: five states, three
    // components, and the mean, observation and cumulative observation.
    EXPECT_EQ(error_text(p.forecast(1'000'000, std::nullopt, 1)),
              "invalid parameter: structural forecast would materialize 132000000 values, above the safety limit of 25 "
              "million; " + vornak_test::kSizeHint);
    // The rejection happens before any large buffer is allocated.
    EXPECT_LT(vornak_test::t_largest, std::size_t{1} << 16);

    const auto r = with_regression();
    const std::string design = "invalid parameter: design must have one finite row per time and match total regression features";
    // The regression needs one design row per forecast step. No rows or two rows fail for three
    // steps; three rows pass.
    EXPECT_EQ(error_text(r.forecast(3, std::nullopt, 1)), design);
    const std::vector<std::vector<double>> two_rows{{1, 0}, {0, 1}};
    EXPECT_EQ(error_text(r.forecast(3, two_rows, 1)), design);
    const std::vector<std::vector<double>> three_rows{{1, 0}, {0, 1}, {1, 1}};
    const auto paths = r.forecast(3, three_rows, 1).value();
    EXPECT_EQ(paths.component_count, 2u);
    EXPECT_EQ(paths.dimension, 3u);
}

TEST(StructuralForecast, FamiliesAddUp) {
    const auto& p = fitted({});
    const auto paths = p.forecast(6, std::nullopt, 11).value();
    ASSERT_EQ(paths.chains, 3u);
    ASSERT_EQ(paths.draws, 4u);
    ASSERT_EQ(paths.steps, 6u);
    // 3 chains × 4 draws × 6 steps, with 5 states and 3 components per step.
    ASSERT_EQ(paths.states.size(), 3u * 4 * 6 * 5);
    ASSERT_EQ(paths.components.size(), 3u * 4 * 6 * 3);
    for (std::size_t path = 0; path < 12; ++path) {
        double total = 0.0;
        for (std::size_t s = 0; s < 6; ++s) {
            // Entry (path, step) sits at path·6 + step.
            const std::size_t at = path * 6 + s;
            const double* c = paths.components.data() + at * 3;
            const double* x = paths.states.data() + at * 5;
            // Exact equality: means must be the plain sum of the components in this order.
            EXPECT_EQ(paths.means[at], c[0] + c[1] + c[2]);
            EXPECT_EQ(c[1], x[1] + 0.0 * x[2]);  // the seasonal pair is observed through its first coordinate
            total += paths.observations[at];
            // total restarts at each path, so cumulative observations do not carry across paths.
            EXPECT_EQ(paths.cumulative_observations[at], total);
        }
    }
}

TEST(StructuralForecast, OneStepReplaysByHand) {
    for (std::optional<double> nu : {std::optional<double>{}, std::optional<double>{4.0}}) {
        const auto& p = fitted(nu);
        const auto paths = p.forecast(2, std::nullopt, 5).value();
        // Chain 1: its generator simulates draw 0, then draw 1; check draw 1's first step.
        random::ChaCha8 gen(seeding::chain_seed(5, seeding::tag("FRCST_ST"), 1));
        auto model = p.config.template_model().value();
        std::vector<double> state;
        double y = 0.0;
        // Draws of one chain share its generator in sequence, so both steps of draw 0 must be
        // replayed before draw 1's first step.
        for (std::size_t d = 0; d < 2; ++d) {
            const auto& draw = p.chains[1][d];
            // Each draw sets its own innovation variances on the diagonal and starts from its
            // terminal state.
            for (std::size_t i = 0; i < 5; ++i) model.process_covariance[i * 5 + i] = draw.variances[i];
            state = draw.terminal_state;
            for (std::size_t s = 0; s < 2; ++s) {
                state = model.simulate_transition(state, gen).value();
                // The mean reads state coordinates 0, 1 and 3, matching the observation row
                // 1,1,0,1,0 used below.
                const double mu = state[0] + state[1] + state[3];
                // Under Student-t the weight is drawn before the normal and divides the
                // observation variance. The library must use the generator in this order.
                const double lambda = nu ? random::gamma(gen, *nu / 2.0, 2.0 / *nu) : 1.0;
                const double z = random::standard_normal(gen);
                const double value = mu + std::sqrt(draw.observation_variance / lambda) * z;
                if (d == 1 && s == 0) y = value;
                if (d == 1 && s == 0) break;
            }
        }
        // Chain 1, draw 1, step 0, with 4 draws and 2 steps: (1·4 + 1)·2 = 10.
        const std::size_t at = (1 * 4 + 1) * 2;
        for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(bits(paths.states[at * 5 + i]), bits(state[i])) << i;
        EXPECT_EQ(bits(paths.observations[at]), bits(y)) << (nu ? "student-t" : "gaussian");
    }
}

TEST(StructuralForecast, SameSeedSameBitsOnAnyThreadCount) {
    const auto& p = fitted(4.0);
    const auto one = vornak_test::in_arena(1, [&] { return p.forecast(7, std::nullopt, 3).value(); });
    const auto eight = vornak_test::in_arena(8, [&] { return p.forecast(7, std::nullopt, 3).value(); });
    EXPECT_EQ(one, eight);
    // A different seed must change the output.
    EXPECT_NE(one, p.forecast(7, std::nullopt, 4).value());
}

TEST(StructuralForecast, StepsAllocateNothing) {
    const auto& p = fitted(4.0);
    const auto model = p.config.template_model().value();
    // The observation row 1,1,0,1,0, once for each of the three steps.
    const std::vector<double> rows = {1, 1, 0, 1, 0, 1, 1, 0, 1, 0, 1, 1, 0, 1, 0};
    DrawSimulator simulator(p.config, model, rows, 3);
    auto out = sized_paths(1, 2, 3, 5, 3);
    random::ChaCha8 gen(8);
    // The first simulation may allocate; the second, into the same out, must allocate nothing.
    ASSERT_TRUE(simulator.simulate(p.chains[0][0], gen, out, 0).has_value());
    vornak_test::t_allocations = 0;
    ASSERT_TRUE(simulator.simulate(p.chains[0][1], gen, out, 1).has_value());
    EXPECT_EQ(vornak_test::t_allocations, 0);
}

TEST(StructuralForecast, LocalLevelMomentsMatchStatsmodels) {
    const auto doc = vornak_test::read_json_fixture("structural_fixtures.json");
    const auto& ref = vornak_test::member(doc, "local_level_forecast");
    const double q = vornak_test::member(ref, "q").number;
    const double sigma2 = vornak_test::member(ref, "observation_variance").number;
    const double level = vornak_test::member(ref, "terminal_level").number;
    const auto means = vornak_test::numbers(vornak_test::member(ref, "means"));
    const auto variances = vornak_test::numbers(vornak_test::member(ref, "variances"));
    const std::size_t steps = means.size();
    constexpr std::size_t draws = 20'000;
    // 20,000 identical draws with fixed q and σ² make each path an independent sample of the same
    // local-level forecast.
    const StructuralPosterior p{{{Component::level("level", fixed(q), 0.0, 1.0)}, fixed(sigma2), {}},
                                {std::vector<StructuralDraw>(draws, StructuralDraw{{q}, sigma2, {level}, std::nullopt})},
                                {}};
    const auto paths = p.forecast(steps, std::nullopt, 2024).value();
    for (std::size_t s = 0; s < steps; ++s) {
        // The fixture's variance at step s+1 is (s+1)·q + σ²: level variance grows by q each step,
        // plus the observation noise.
        EXPECT_NEAR(variances[s], (s + 1) * q + sigma2, 1e-12);
        double sum = 0.0, sum2 = 0.0;
        for (std::size_t d = 0; d < draws; ++d) {
            // One chain, so draw d's step s sits at d·steps + s.
            const double y = paths.observations[d * steps + s];
            sum += y;
            sum2 += y * y;
        }
        const double mean = sum / draws;
        const double variance = sum2 / draws - mean * mean;
        // The mean tolerance is four standard errors, sqrt(variance / N).
        EXPECT_NEAR(mean, means[s], 4.0 * std::sqrt(variances[s] / draws)) << s;
        // The sample variance of normal draws has standard error σ²·sqrt(2 / (N − 1)).
        EXPECT_NEAR(variance, variances[s], 4.0 * variances[s] * std::sqrt(2.0 / (draws - 1))) << s;
    }
}

TEST(StructuralPriorPredict, DrawsStepsAndStreams) {
    const auto config = vornak_test::mixed_config(3.0);
    // Arguments are steps, design, draws, seed. The first call has zero draws, the second zero
    // steps.
    EXPECT_EQ(error_text(config.prior_predict(3, std::nullopt, 0, 1)), "invalid parameter: draws and steps must be positive");
    EXPECT_EQ(error_text(config.prior_predict(0, std::nullopt, 1, 1)), "invalid parameter: draws and steps must be positive");
    // 2,000,000 draws give 30,000,000 values, 15 per prior draw.
    EXPECT_EQ(error_text(config.prior_predict(1, std::nullopt, 2'000'000, 1)),
              "invalid parameter: structural prior draws would materialize 30000000 values, above the safety limit of "
              "25 million; " + vornak_test::kSizeHint);
    // 3 draws × 1,000,000 steps × 11 values per step = 33,000,000.
    EXPECT_EQ(error_text(config.prior_predict(1'000'000, std::nullopt, 3, 1)),
              "invalid parameter: structural prior predictive would materialize 33000000 values, above the safety "
              "limit of 25 million; " + vornak_test::kSizeHint);

    const auto one = config.prior_predict(4, std::nullopt, 1, 9).value();
    EXPECT_EQ(one.chains, 1u);
    EXPECT_EQ(one.draws, 1u);
    EXPECT_EQ(one.observations.size(), 4u);

    // The draws come from one generator of stream_seed(seed, "PRIOR_ST") in order, and
    // the paths from the forecast of that one-chain posterior with the same stream seed.
    const auto paths = config.prior_predict(4, std::nullopt, 3, 9).value();
    EXPECT_EQ(paths, config.prior_predict(4, std::nullopt, 3, 9).value());
    const std::uint64_t s = seeding::stream_seed(9, seeding::tag("PRIOR_ST"));
    random::ChaCha8 gen(s);
    const auto model = config.template_model().value();
    std::vector<StructuralDraw> draws;
    for (int k = 0; k < 3; ++k) {
        StructuralDraw draw;
        // Each prior is sampled with count 0 and SS 0, so an inverse-gamma keeps its prior shape
        // and scale. The observation variance comes next, then the initial state, all from one
        // generator in this order.
        for (const auto& p : config.priors()) draw.variances.push_back(p.get().sample(0, 0.0, gen).value());
        draw.observation_variance = config.observation_variance.sample(0, 0.0, gen).value();
        draw.terminal_state =
            state_space::sample_multivariate_normal("initial covariance", model.initial_mean, model.initial_covariance, 5, gen)
                .value();
        draws.push_back(std::move(draw));
    }
    const StructuralPosterior prior{config, {draws}, {}};
    EXPECT_EQ(paths, prior.forecast(4, std::nullopt, s).value());
    // The path simulation is seeded by s, not by the seed itself.
    EXPECT_NE(paths, prior.forecast(4, std::nullopt, 9).value());
}
