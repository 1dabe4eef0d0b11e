// Dynamic GLM posteriors forward: named parameters and diagnostics, the forecast's
// checks and family steps with their texts, the draw order replayed by hand for every
// family, the negative-binomial intensity that underflows to 0, the distributions of
// the draws against SciPy tables, the lowest failing chain, no allocation per draw or
// step, and the prior predictive.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/numerics.hpp"
#include "base/random.hpp"
#include "base/seeding.hpp"
#include "dynamic_glm/fit.hpp"
#include "dynamic_glm/forecast.hpp"
#include "graph/count_sampling.hpp"
#include "support/arena.hpp"
#include "support/reference.hpp"

#include "allocation_counter.hpp"

namespace {

using namespace vornak;
using namespace vornak::dynamic_glm;
using Error = BayesianForecastError;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Turns a forecast result into one comparable string, "ok" on success and the error's message
// otherwise, so successes and each kind of failure can sit in the same table of expected texts.
template <class T>
std::string failure(const std::expected<T, Error>& r) {
    return r ? std::string("ok") : r.error().message();
}

// A posterior of `chains` x `draws` copies of one draw over G groups, one training time
// and F features: every component's population and group coefficients equal to `beta`
// (K = F + 1 values) and every state `state`.
DynamicGlmPosterior fixed_posterior(DynamicGlmConfig config, std::size_t chains, std::size_t draws, std::size_t G,
                                    std::size_t F, std::vector<double> beta, double state = 0.0) {
    // The config's chains and draws are overwritten to match the stored chain array; the forecast
    // compares them, which the broken posterior in ChecksRunInOrder relies on.
    config.chains = chains;
    config.draws = draws;
    const std::size_t C = component_count(config.family);
    DynamicGlmDraw d;
    d.population_coefficients.assign(C, beta);
    d.coefficients.assign(C, std::vector<std::vector<double>>(G, beta));
    // Each state series has one entry because time_count is 1, so that entry is also the terminal
    // state every forecast step starts from.
    d.states.assign(C, std::vector<std::vector<double>>(G, std::vector<double>{state}));
    DynamicGlmPosterior p;
    p.config = config;
    p.chains.assign(chains, std::vector<DynamicGlmDraw>(draws, d));
    p.groups = G;
    p.time_count = 1;
    p.features = F;
    // One likelihood evaluation per chain and one observed cell only fill these fields with
    // consistent sizes.
    p.likelihood_evaluations.assign(chains, 1);
    p.observed_count = 1;
    return p;
}

// Gives every family nonzero process, shared process and observation scales; dispersion only
// enters the negative-binomial gamma step, as replay shows.
DynamicGlmConfig family_config(Family family) {
    DynamicGlmConfig c;
    c.family = family;
    c.process_sd = 0.3;
    c.shared_process_sd = 0.2;
    c.observation_sd = 0.6;
    c.dispersion = 2.5;
    return c;
}

// A small fitted posterior with varied draws.
DynamicGlmPosterior fitted(Family family, std::size_t G, std::size_t T, std::size_t F, std::uint64_t chains = 2,
                           std::uint64_t draws = 4) {
    // Three warmup iterations keep the fit short; the draws only need to differ from one another.
    auto config = family_config(family);
    config.chains = chains;
    config.draws = draws;
    config.warmup = 3;
    random::ChaCha8 g(31);
    std::vector<double> y(G * T), x(G * T * F);
    // Count outcomes are floor(9 u), so integers 0 to 8; hurdle outcomes are 0 with probability
    // 0.3 and log-normal otherwise; Gaussian outcomes are standard normal.
    for (double& v : y) v = family == Family::Gaussian ? random::standard_normal(g)
                            : family == Family::HurdleLogNormal ? (random::uniform01(g) < 0.3 ? 0.0 : std::exp(random::standard_normal(g)))
                                                                : std::floor(3.0 * random::uniform01(g) * 3.0);
    for (double& v : x) v = random::standard_normal(g);
    std::optional<FeaturePanel> exog;
    // With F = 0 exog stays empty, so those posteriors are fitted without any feature panel.
    if (F > 0) exog = FeaturePanel{x, G, T, F};
    // value() throws if the fit fails, so a failing fit aborts the calling test instead of handing
    // it a partial posterior.
    return fit_dynamic_glm(Panel{y, G, T}, exog, std::nullopt, config).value();
}

// ---------------------------------------------------------------- named parameters

TEST(DynamicGlmPosterior, ParameterNamesAndSamples) {
    // Poisson with G = 2, T = 3, F = 1 has K = 2: 2 population names plus, per group, 2 betas and
    // 1 terminal state, 2 + 2 × 3 = 8.
    const auto p = fitted(Family::Poisson, 2, 3, 1);
    const std::vector<std::string> expected = {"population_beta[0,0]", "population_beta[0,1]", "beta[0,0,0]",
                                               "beta[0,0,1]",          "terminal_state[0,0]",  "beta[0,1,0]",
                                               "beta[0,1,1]",          "terminal_state[0,1]"};
    EXPECT_EQ(p.parameter_names(), expected);
    const auto samples = p.parameter_samples();
    ASSERT_EQ(samples.size(), 2u);
    for (std::size_t c = 0; c < 2; ++c) {
        ASSERT_EQ(samples[c].size(), 4u);
        for (std::size_t d = 0; d < 4; ++d) {
            const auto& draw = p.chains[c][d];
            // The terminal state is states[..][g][2], the last of the T = 3 time points, and the
            // row follows the name order exactly.
            const std::vector<double> row = {draw.population_coefficients[0][0], draw.population_coefficients[0][1],
                                             draw.coefficients[0][0][0],          draw.coefficients[0][0][1],
                                             draw.states[0][0][2],                draw.coefficients[0][1][0],
                                             draw.coefficients[0][1][1],          draw.states[0][1][2]};
            EXPECT_EQ(samples[c][d], row);
        }
    }
    const auto report = p.diagnostics();
    ASSERT_EQ(report.params.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(report.params[i].name, expected[i]);

    // Two components: C (K + G (K + 1)) names, component 1 after component 0.
    const auto hurdle = fitted(Family::HurdleLogNormal, 3, 2, 0);
    const auto names = hurdle.parameter_names();
    // Hurdle with G = 3 and F = 0 has K = 1, so each component has 1 + 3 × 2 = 7 names and
    // names[7] opens component 1.
    ASSERT_EQ(names.size(), 2u * (1 + 3 * 2));
    EXPECT_EQ(names[7], "population_beta[1,0]");
    EXPECT_EQ(names.back(), "terminal_state[1,2]");
    EXPECT_EQ(hurdle.parameter_samples()[1][3].size(), names.size());
}

// ---------------------------------------------------------------- checks

TEST(DynamicGlmForecast, ChecksRunInOrder) {
    const auto p = fitted(Family::Poisson, 2, 3, 1);
    // x fits 2 groups × 4 steps × 1 feature and e fits 2 × 4; bad_x holds NaNs so a check of exog
    // ahead of steps would change the message.
    const std::vector<double> x(2 * 4 * 1, 0.5), bad_x(3, kNaN), e(2 * 4, 1.0);
    const std::string invalid = "invalid configuration: ";
    // Claiming 5 chains while 2 are stored makes the posterior inconsistent, and that must be
    // reported before the zero steps of the same case.
    auto broken = p;
    broken.config.chains = 5;
    struct Case {
        const char* what;
        std::function<std::expected<DynamicGlmForecast, Error>()> run;
        std::string expected;
    };
    // Each case breaks the check it names and also passes bad input to later checks, so the
    // expected text shows which check runs first: the exog case asks for 3 steps against a 4-time
    // panel, the exposure case passes a transposed 4 × 2 panel.
    const Case cases[] = {
        {"posterior first", [&] { return broken.forecast(0, std::nullopt, std::nullopt, 1); },
         invalid + "invalid posterior dimensions"},
        {"steps before exog", [&] { return p.forecast(0, FeaturePanel{bad_x, 1, 3, 1}, std::nullopt, 1); },
         invalid + "steps must be positive"},
        {"fitted features need exog", [&] { return p.forecast(4, std::nullopt, std::nullopt, 1); },
         invalid + "future exog required for every fitted feature"},
        {"exog of the horizon", [&] { return p.forecast(3, FeaturePanel{x, 2, 4, 1}, std::nullopt, 1); },
         invalid + "exog must have shape [group,time,feature] with finite values"},
        {"exposure of the horizon", [&] { return p.forecast(4, FeaturePanel{x, 2, 4, 1}, Panel{e, 4, 2}, 1); },
         invalid + "exposure must have shape [group,time] with finite nonnegative values"},
        {"fine", [&] { return p.forecast(4, FeaturePanel{x, 2, 4, 1}, Panel{e, 2, 4}, 1); }, "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(c.run()), c.expected) << c.what;

    // Gaussian takes no exposure, so even a well-shaped exposure panel is refused.
    const auto gaussian = fitted(Family::Gaussian, 2, 3, 0);
    EXPECT_EQ(failure(gaussian.forecast(4, std::nullopt, Panel{e, 2, 4}, 1)),
              invalid + "exposure is supported only for count families");
}

TEST(DynamicGlmForecast, HorizonOverTheLimitRefusedBeforeAllocating) {
    const auto p = fitted(Family::Gaussian, 2, 3, 0);  // 2 chains x 4 draws x 2 groups
    // t_largest records the largest single allocation; staying under 4096 bytes shows the horizon
    // is refused before any output vector of 2 × 4 × 2 × 781,251 cells is sized.
    vornak_test::t_largest = 0;
    EXPECT_EQ(failure(p.forecast(781'251, std::nullopt, std::nullopt, 1)),
              "invalid configuration: dynamic GLM would materialize 50000064 values, above the safety limit of 25 "
              "million; reduce whichever of its dimensions is large (chains, draws, series length, forecast horizon, "
              "or the model's state, component or group size)");
    EXPECT_LT(vornak_test::t_largest, 4096u);
}

// ---------------------------------------------------------------- family steps

TEST(DynamicGlmForecast, ZeroExposureGivesMeanAndCountZero) {
    for (const Family family : {Family::Poisson, Family::NegativeBinomial}) {
        // State 0 and intercept 0.7 with no features, so each nonzero exposure e gives the mean
        // exp(0.7 + log e) > 0.
        const auto p = fixed_posterior(family_config(family), 2, 3, 2, 0, {0.7});
        // -0.0 compares equal to 0.0, so it counts as a zero exposure like the others.
        const std::vector<double> e = {0.0, 1.0, 2.0, -0.0, 1.5, 0.0};  // [2][3]
        const auto f = p.forecast(3, std::nullopt, Panel{e, 2, 3}, 9);
        ASSERT_TRUE(f.has_value()) << f.error().message();
        for (std::size_t c = 0; c < 2; ++c)
            for (std::size_t d = 0; d < 3; ++d)
                for (std::size_t g = 0; g < 2; ++g)
                    for (std::size_t s = 0; s < 3; ++s) {
                        const std::size_t i = f->index(c, d, g, s);
                        // The exposure panel is group-major, index g × 3 + s.
                        const bool zero = e[g * 3 + s] == 0.0;
                        EXPECT_EQ(f->mean_samples[i] == 0.0, zero);
                        if (zero) {
                            EXPECT_EQ(f->observation_samples[i], 0.0);
                        }
                    }
        // Single-component families leave both hurdle-only arrays empty.
        EXPECT_TRUE(f->occurrence_samples.empty());
        EXPECT_TRUE(f->positive_mean_samples.empty());
    }
}

TEST(DynamicGlmForecast, SimulationFailures) {
    struct Case {
        const char* what;
        Family family;
        double beta;
        double sigma;
        std::string expected;
    };
    const std::string tail = "; no draws clipped or removed";
    // Each case pushes one step out of range: exp(800) overflows, exp(40) ≈ 2.35e17 exceeds 1e15,
    // exp(-800) underflows to 0, and 0.5 × 2² + 709 = 711 overflows the hurdle's log-normal mean;
    // the Gaussian case overflows once 1e308 times a normal above about 0.1 is added to 1.7e308.
    const Case cases[] = {
        {"NB mean overflows", Family::NegativeBinomial, 800.0, 1.0,
         "numerical failure: Poisson rate outside supported numerical range" + tail},
        {"Poisson rate above 1e15", Family::Poisson, 40.0, 1.0,
         "numerical failure: Poisson rate outside supported numerical range" + tail},
        {"count mean underflows", Family::Poisson, -800.0, 1.0,
         "numerical failure: positive count mean underflowed" + tail},
        {"hurdle mean overflows", Family::HurdleLogNormal, 709.0, 2.0,
         "numerical failure: positive predictive mean overflowed" + tail},
        {"Gaussian overflows", Family::Gaussian, 1.7e308, 1e308, "numerical failure: predictive value overflowed" + tail},
    };
    for (const auto& c : cases) {
        auto config = family_config(c.family);
        config.observation_sd = c.sigma;
        // Zero process scales hold every state at 0, so eta equals the intercept beta at every
        // step of every draw.
        config.process_sd = config.shared_process_sd = 0.0;
        // One chain of 50 identical draws over one group; seed 3 makes which draw fails, and so
        // the message, fixed.
        const auto p = fixed_posterior(config, 1, 50, 1, 0, {c.beta});
        EXPECT_EQ(failure(p.forecast(4, std::nullopt, std::nullopt, 3)), c.expected) << c.what;
    }
}

TEST(DynamicGlmForecast, ZeroProcessScalesKeepTheTerminalState) {
    auto config = family_config(Family::Gaussian);
    config.process_sd = config.shared_process_sd = 0.0;
    // Intercept 0.25, slope -1.5 on one feature, and a state of 0 that the zero scales never move.
    auto p = fixed_posterior(config, 2, 3, 2, 1, {0.25, -1.5});
    const std::vector<double> x = {0.5, -1.0, 2.0, 0.0, 1.0, 3.0};  // [2][3][1]
    const auto f = p.forecast(3, FeaturePanel{x, 2, 3, 1}, std::nullopt, 4);
    ASSERT_TRUE(f.has_value());
    // For g = 0, s = 0 the expected mean is 0.25 + 0.5 × -1.5 = -0.5; exact equality holds because
    // the mean involves no random draw.
    for (std::size_t g = 0; g < 2; ++g)
        for (std::size_t s = 0; s < 3; ++s)
            EXPECT_EQ(f->mean_samples[f->index(1, 2, g, s)], (0.0 + 0.25) + x[g * 3 + s] * -1.5);
}

TEST(DynamicGlmForecast, HurdleArraysAndStreams) {
    const auto hurdle = fitted(Family::HurdleLogNormal, 2, 3, 0);
    const auto f = hurdle.forecast(5, std::nullopt, std::nullopt, 8);
    ASSERT_TRUE(f.has_value());
    // 2 chains × 4 draws × 2 groups × 5 steps = 80 cells in each of the four arrays.
    const std::size_t n = 2 * 4 * 2 * 5;
    EXPECT_EQ(f->mean_samples.size(), n);
    EXPECT_EQ(f->observation_samples.size(), n);
    EXPECT_EQ(f->occurrence_samples.size(), n);
    EXPECT_EQ(f->positive_mean_samples.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
        // Exact equality: the mean is the product of the positive mean and the occurrence
        // probability, computed the same way replay does.
        EXPECT_EQ(f->mean_samples[i], f->positive_mean_samples[i] * f->occurrence_samples[i]);
        // Two comparisons rather than >= 0.0 style negation, so a NaN, failing both, is rejected
        // along with negatives.
        EXPECT_TRUE(f->observation_samples[i] == 0.0 || f->observation_samples[i] > 0.0);
    }
    // The same seed repeats; "FCSTDGLM" and "PPFCDGLM" are different streams.
    EXPECT_EQ(*hurdle.forecast(5, std::nullopt, std::nullopt, 8), *f);
    // The prior-forecast tag gives a different chain seed from the same seed 8, so the
    // observations differ.
    const auto other = hurdle.forecast_in_domain(5, std::nullopt, std::nullopt, 8, prior_forecast_tag);
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(other->observation_samples, f->observation_samples);
    // forecast with no tag equals forecast_in_domain with forecast_tag, so the tag alone selects
    // the stream.
    EXPECT_EQ(*hurdle.forecast_in_domain(5, std::nullopt, std::nullopt, 8, forecast_tag), *f);
}

// ---------------------------------------------------------------- the seed contract

// The forecast written out from its description, the oracle for the draw order.
DynamicGlmForecast replay(const DynamicGlmPosterior& p, std::size_t steps, const std::optional<FeaturePanel>& exog,
                          const std::optional<Panel>& exposure, std::uint64_t seed, std::uint64_t tag) {
    // Each chain gets one generator seeded from seed, tag and chain index; each draw restarts from
    // its terminal states, and each step draws, per component, one shared normal and then one
    // normal per group before any observation draw.
    const std::size_t C = component_count(p.config.family), G = p.groups;
    const double sigma = p.config.observation_sd, r = p.config.dispersion;
    // The outputs start empty and are sized to n cells, with the hurdle arrays only for two
    // components.
    DynamicGlmForecast f{p.chains.size(), p.config.draws, G, steps, {}, {}, {}, {}};
    const std::size_t n = p.chains.size() * p.config.draws * G * steps;
    f.mean_samples.resize(n);
    f.observation_samples.resize(n);
    if (C == 2) {
        f.occurrence_samples.resize(n);
        f.positive_mean_samples.resize(n);
    }
    // eta is state plus intercept b[0] plus each feature at (g, s) times b[1 + j]; without exog
    // only the first two terms remain.
    auto eta_of = [&](double state, const std::vector<double>& b, std::size_t g, std::size_t s) {
        double eta = state + b[0];
        for (std::size_t j = 0; exog && j < exog->features; ++j) eta += exog->cell(g, s)[j] * b[1 + j];
        return eta;
    };
    for (std::size_t c = 0; c < p.chains.size(); ++c) {
        random::ChaCha8 gen(seeding::chain_seed(seed, tag, c));
        for (std::size_t d = 0; d < p.config.draws; ++d) {
            const auto& draw = p.chains[c][d];
            std::vector<std::vector<double>> x(C, std::vector<double>(G));
            for (std::size_t k = 0; k < C; ++k)
                for (std::size_t g = 0; g < G; ++g) x[k][g] = draw.states[k][g].back();
            for (std::size_t s = 0; s < steps; ++s) {
                for (std::size_t k = 0; k < C; ++k) {
                    // u is drawn once per component and step and added to every group scaled by
                    // shared_process_sd; each group then takes its own normal scaled by
                    // process_sd, and both are drawn even when a scale is 0.
                    const double u = random::standard_normal(gen);
                    for (std::size_t g = 0; g < G; ++g)
                        x[k][g] += p.config.shared_process_sd * u + p.config.process_sd * random::standard_normal(gen);
                }
                for (std::size_t g = 0; g < G; ++g) {
                    const std::size_t i = f.index(c, d, g, s);
                    // Component 0's predictor drives the value in every family; component 1 is
                    // read only for the hurdle's occurrence.
                    const double eta = eta_of(x[0][g], draw.coefficients[0][g], g, s);
                    switch (p.config.family) {
                        case Family::Gaussian:
                            f.mean_samples[i] = eta;
                            f.observation_samples[i] = eta + sigma * random::standard_normal(gen);
                            break;
                        case Family::HurdleLogNormal: {
                            const double o = eta_of(x[1][g], draw.coefficients[1][g], g, s);
                            // exp(eta + σ²/2) is the mean of a log-normal whose log has mean eta
                            // and sd σ.
                            const double prob = numerics::logistic(o), q = std::exp(0.5 * sigma * sigma + eta);
                            f.occurrence_samples[i] = prob;
                            f.positive_mean_samples[i] = q;
                            f.mean_samples[i] = q * prob;
                            // The severity normal is drawn only when the uniform falls below prob,
                            // so a zero outcome consumes one number and a positive outcome two.
                            f.observation_samples[i] = random::uniform01(gen) < prob
                                                           ? std::exp(eta + sigma * random::standard_normal(gen))
                                                           : 0.0;
                            break;
                        }
                        default: {
                            const double e = exposure ? exposure->at(g, s) : 1.0;
                            // A zero exposure gives mean 0 without taking log(0) and without
                            // consuming any random number.
                            const double m = e != 0.0 ? std::exp(eta + std::log(e)) : 0.0;
                            double lambda = m;
                            if (p.config.family == Family::NegativeBinomial && m != 0.0)
                                lambda = random::gamma(gen, r, m / r);
                            f.mean_samples[i] = m;
                            // An intensity of exactly 0 gives a count of 0 with no Poisson draw,
                            // the same rule the underflow test below replays.
                            f.observation_samples[i] = lambda == 0.0 ? 0.0 : *count_sampling::poisson(gen, lambda);
                        }
                    }
                }
            }
        }
    }
    return f;
}

TEST(DynamicGlmForecast, DrawOrderReplayedByHandForEveryFamily) {
    for (const Family family : {Family::Poisson, Family::NegativeBinomial, Family::HurdleLogNormal, Family::Gaussian}) {
        // G = 3, T = 4, F = 1 with 2 chains of 3 draws; the forecast covers 2 steps.
        const auto p = fitted(family, 3, 4, 1, 2, 3);
        const std::vector<double> x = [] {
            random::ChaCha8 g(5);
            std::vector<double> v(3 * 2 * 1);
            for (double& a : v) a = random::standard_normal(g);
            return v;
        }();
        std::optional<Panel> exposure;
        // Group-major over 3 groups × 2 steps, so e[2] = 0 is a zero exposure at group 1, step 0.
        const std::vector<double> e = {1.0, 0.5, 0.0, 2.0, 1.0, 3.0};
        if (is_count_family(family)) exposure = Panel{e, 3, 2};
        const FeaturePanel exog{x, 3, 2, 1};
        // One thread and eight threads must give identical output, so each chain's stream cannot
        // depend on scheduling.
        const auto one = vornak_test::in_arena(1, [&] { return p.forecast(2, exog, exposure, 17); });
        const auto eight = vornak_test::in_arena(8, [&] { return p.forecast(2, exog, exposure, 17); });
        ASSERT_TRUE(one.has_value()) << one.error().message();
        EXPECT_EQ(*one, *eight);
        EXPECT_EQ(*one, replay(p, 2, exog, exposure, 17, forecast_tag)) << static_cast<int>(family);
    }
}

TEST(DynamicGlmForecast, UnderflowingGammaIntensityIsACountOfZero) {
    // Dispersion 0.01 at a mean of 1: the shape-0.01 intensity underflows to exactly 0
    // about once in 1,800 cells; each is a count of 0, and the forecast completes.
    auto config = family_config(Family::NegativeBinomial);
    config.dispersion = 0.01;
    // 4 chains × 1000 draws × 5 groups × 10 steps = 200,000 cells, enough that several intensities
    // underflow.
    const auto large = fixed_posterior(config, 4, 1000, 5, 0, {0.0});
    const auto f = large.forecast(10, std::nullopt, std::nullopt, 43);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    const auto zeros = std::count(f->observation_samples.begin(), f->observation_samples.end(), 0.0);
    EXPECT_GT(zeros, 0);
    EXPECT_LT(static_cast<std::size_t>(zeros), f->observation_samples.size());
    // Replayed by hand on a smaller run, at least one intensity was exactly 0.
    config.process_sd = config.shared_process_sd = 0.0;
    const auto small = fixed_posterior(config, 1, 20000, 1, 0, {0.0});
    const auto g = small.forecast(1, std::nullopt, std::nullopt, 7);
    ASSERT_TRUE(g.has_value());
    random::ChaCha8 gen(seeding::chain_seed(7, forecast_tag, 0));
    int underflows = 0;
    for (std::size_t d = 0; d < 20000; ++d) {
        // The shared and the one group's increment for the single step, consumed although their
        // scales are 0.
        random::standard_normal(gen);
        random::standard_normal(gen);
        // With one chain, one group and one step, draw d fills cell d, so the loop walks the
        // output in order.
        const double lambda = random::gamma(gen, 0.01, 1.0 / 0.01);
        const double count = lambda == 0.0 ? 0.0 : *count_sampling::poisson(gen, lambda);
        underflows += lambda == 0.0;
        ASSERT_EQ(g->observation_samples[d], count) << d;
        ASSERT_EQ(g->mean_samples[d], 1.0);
    }
    EXPECT_GT(underflows, 0);
}

// ---------------------------------------------------------------- distributions

// Pearson's statistic of the counts binned 0 .. K - 1 and K onwards.
double chi_square(const std::vector<double>& draws, const std::vector<double>& probabilities) {
    const std::size_t bins = probabilities.size();
    std::vector<double> seen(bins, 0.0);
    // Draws are cast to an index, so they must be nonnegative whole counts; any count at or above
    // bins − 1 falls into the last bin.
    for (const double v : draws) seen[std::min(static_cast<std::size_t>(v), bins - 1)] += 1.0;
    double stat = 0.0;
    for (std::size_t k = 0; k < bins; ++k) {
        const double expected = probabilities[k] * static_cast<double>(draws.size());
        // Each bin adds (observed − expected)² / expected, with expected = probability × number of
        // draws.
        stat += (seen[k] - expected) * (seen[k] - expected) / expected;
    }
    return stat;
}

// The standard normal CDF, Φ(z) = ½ erfc(−z / √2).
double normal_cdf(double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); }

TEST(DynamicGlmForecast, DrawsFollowTheirFamilyAtOneFixedDraw) {
    const auto tables = vornak_test::read_json_fixture("dglm_forecast_tables.json");
    using vornak_test::member;
    // Sample size, mean and dispersion come from the fixture, matching the values its probability
    // tables hold.
    const auto n = static_cast<std::size_t>(member(tables, "draws").number);
    const double m = member(tables, "mean").number, r = member(tables, "dispersion").number;
    auto one_draw = [&](Family family, std::vector<double> beta, double sigma) {
        auto config = family_config(family);
        // Zero scales and state 0 make all n draws share one predictive distribution over one
        // group and one step.
        config.process_sd = config.shared_process_sd = 0.0;
        config.dispersion = r;
        config.observation_sd = sigma;
        return fixed_posterior(config, 1, n, 1, 0, std::move(beta)).forecast(1, std::nullopt, std::nullopt, 2).value();
    };
    for (const auto& [name, family] : {std::pair{"poisson", Family::Poisson}, std::pair{"nbinom", Family::NegativeBinomial}}) {
        // Intercept log m gives the count mean exp(log m) = m; the sigma argument plays no part
        // for count families.
        const auto f = one_draw(family, {std::log(m)}, 1.0);
        const auto& table = member(tables, name);
        const double stat = chi_square(f.observation_samples, vornak_test::numbers(member(table, "probabilities")));
        // The statistic must stay under the table's chi2_999 critical value; the fixed seed 2
        // makes the outcome repeatable.
        EXPECT_LT(stat, member(table, "chi2_999").number) << name;
    }
    {
        const auto f = one_draw(Family::Gaussian, {1.3}, 0.7);
        std::vector<double> cdf;
        // Standardising by mean 1.3 and sd 0.7 maps correct draws to uniforms, which ks_p_value
        // tests.
        for (const double v : f.observation_samples) cdf.push_back(normal_cdf((v - 1.3) / 0.7));
        EXPECT_GT(vornak_test::ks_p_value(cdf), 1e-3);
    }
    {
        // Severity intercept 0.4, occurrence intercept 0.4 as well: p = logistic(0.4).
        const auto f = one_draw(Family::HurdleLogNormal, {0.4}, 0.6);
        // Zeros should number about n(1 − p), and the allowed deviation is four binomial standard
        // deviations, 4 √(n p (1 − p)).
        const double p = numerics::logistic(0.4);
        std::vector<double> cdf;
        double zeros = 0.0;
        for (const double v : f.observation_samples) {
            if (v == 0.0)
                zeros += 1.0;
            else
                cdf.push_back(normal_cdf((std::log(v) - 0.4) / 0.6));
        }
        EXPECT_LT(std::fabs(zeros - n * (1.0 - p)), 4.0 * std::sqrt(n * p * (1.0 - p)));
        EXPECT_GT(vornak_test::ks_p_value(cdf), 1e-3);
    }
}

// ---------------------------------------------------------------- chains

TEST(DynamicGlmForecast, TheLowestFailingChainIsReported) {
    // Chain 0 fails at its third draw, chain 1 at its first.
    auto config = family_config(Family::NegativeBinomial);
    // Three chains of 40 draws over 2 groups; chain 2 keeps every draw valid.
    auto p = fixed_posterior(config, 3, 40, 2, 0, {0.5});
    // exp(800) makes the rate too large, so chain 0 fails with the rate message.
    for (auto& group : p.chains[0][2].coefficients[0]) group[0] = 800.0;
    // exp(-800) underflows, so chain 1 would fail with the underflow message; seeing the rate
    // message shows the lowest chain index wins, not the earliest draw.
    for (auto& group : p.chains[1][0].coefficients[0]) group[0] = -800.0;
    // Five rounds at eight threads give chain 1 chances to fail first in time, and the message
    // must still be chain 0's.
    for (const int threads : {1, 8})
        for (int round = 0; round < 5; ++round) {
            const auto f = vornak_test::in_arena(threads, [&] { return p.forecast(20, std::nullopt, std::nullopt, 1); });
            EXPECT_EQ(failure(f),
                      "numerical failure: Poisson rate outside supported numerical range; no draws clipped or removed")
                << threads;
        }
}

TEST(DynamicGlmForecast, NothingIsAllocatedPerDrawOrStep) {
    // Counts the allocations of one forecast, or returns -1 if it fails, for 2 chains over 3
    // groups.
    auto allocations = [](Family family, std::size_t draws, std::size_t steps) {
        const auto p = fixed_posterior(family_config(family), 2, draws, 3, 0, {0.2});
        return vornak_test::in_arena(1, [&] {
            const long before = vornak_test::t_allocations;
            const auto f = p.forecast(steps, std::nullopt, std::nullopt, 5);
            return f.has_value() ? vornak_test::t_allocations - before : -1L;
        });
    };
    for (const Family family : {Family::Poisson, Family::NegativeBinomial, Family::HurdleLogNormal, Family::Gaussian}) {
        const long small = allocations(family, 5, 3);
        // A positive count shows the counter sees the forecast's allocations at all.
        EXPECT_GT(small, 0);
        // 200 draws × 40 steps allocates exactly as often as 5 × 3, so no allocation grows with
        // draws or steps; the larger outputs still take one allocation each.
        EXPECT_EQ(allocations(family, 200, 40), small) << static_cast<int>(family);
    }
}

// ---------------------------------------------------------------- prior predictive

TEST(DynamicGlmPriorPredictive, ChecksRunInOrder) {
    const std::string invalid = "invalid configuration: ";
    auto config = family_config(Family::HurdleLogNormal);
    config.chains = 1;
    config.draws = 1;
    // x fits 2 groups × 3 steps × 2 features and e fits 2 × 3.
    const std::vector<double> x(2 * 3 * 2, 0.1), e(2 * 3, 1.0);
    auto bad = config;
    bad.coefficient_sd = 0.0;
    // coefficient_sd is checked before the zero groups and steps passed in the same call.
    EXPECT_EQ(failure(prior_predictive(bad, 0, 0, std::nullopt, std::nullopt)),
              invalid + "coefficient_sd must be finite and positive");
    EXPECT_EQ(failure(prior_predictive(config, 0, 3, std::nullopt, std::nullopt)),
              invalid + "groups and steps must be positive");
    EXPECT_EQ(failure(prior_predictive(config, 2, 0, std::nullopt, std::nullopt)),
              invalid + "groups and steps must be positive");
    // An exog panel for 2 groups while 3 groups are asked.
    EXPECT_EQ(failure(prior_predictive(config, 3, 3, FeaturePanel{x, 2, 3, 2}, std::nullopt)),
              invalid + "exog must have shape [group,time,feature] with finite values");
    // The hurdle family refuses exposure even with a correctly shaped panel.
    EXPECT_EQ(failure(prior_predictive(config, 2, 3, FeaturePanel{x, 2, 3, 2}, Panel{e, 2, 3})),
              invalid + "exposure is supported only for count families");
    EXPECT_TRUE(prior_predictive(config, 2, 3, FeaturePanel{x, 2, 3, 2}, std::nullopt).has_value());
    // The panel's size passes at exactly 25,000,000; the latent vector of one time
    // point, 2 (G + 1) C entries, is one step over.
    vornak_test::t_largest = 0;
    // With one chain, one draw and C = 2, the latent vector is 2 × (6,250,000 + 1) × 2 =
    // 25,000,004 entries, four over the limit.
    EXPECT_EQ(failure(prior_predictive(config, 6'250'000, 1, std::nullopt, std::nullopt)),
              invalid + "dynamic GLM would materialize 25000004 values, above the safety limit of 25 million; reduce "
                        "whichever of its dimensions is large (chains, draws, series length, forecast horizon, or the "
                        "model's state, component or group size)");
    // Again the refusal comes before anything near that size is allocated.
    EXPECT_LT(vornak_test::t_largest, 4096u);
}

TEST(DynamicGlmPriorPredictive, PriorDrawsThenOneIncrementPerStep) {
    // Gaussian, so the mean is the linear predictor: intercept plus state.
    auto config = family_config(Family::Gaussian);
    config.chains = 2;
    config.draws = 3;
    // The seed fixed here lets the loop below rebuild both per-chain streams by hand.
    config.seed = 77;
    config.initial_mean = 0.5;
    config.coefficient_sd = 1.5;
    config.group_sd = 0.25;
    const std::size_t G = 2, S = 3;
    const auto f = prior_predictive(config, G, S, std::nullopt, std::nullopt);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    EXPECT_TRUE(f->occurrence_samples.empty());
    // The layout's dimension is the number of standard normals decoded into one prior draw for G
    // groups.
    const auto layout = *Layout::checked(G, 1, 1, 1);
    for (std::size_t c = 0; c < 2; ++c) {
        // Prior parameters and the predictive path come from separate per-chain streams, one under
        // prior_draws_tag and one under prior_forecast_tag.
        random::ChaCha8 prior(seeding::chain_seed(77, prior_draws_tag, c));
        random::ChaCha8 gen(seeding::chain_seed(77, prior_forecast_tag, c));
        for (std::size_t d = 0; d < 3; ++d) {
            std::vector<double> z(layout.dimension());
            // Each draw takes its whole block of normals from the prior stream before decode maps
            // them through the config.
            for (double& v : z) v = random::standard_normal(prior);
            const auto draw = layout.decode(z, config);
            // The state starts at 0 for every draw, not from a decoded value.
            std::vector<double> x(G, 0.0);
            for (std::size_t s = 0; s < S; ++s) {
                const double u = random::standard_normal(gen);
                // 0.2 and 0.3 are shared_process_sd and process_sd from family_config; as in
                // replay, one shared normal, then one normal per group.
                for (std::size_t g = 0; g < G; ++g) x[g] += 0.2 * u + 0.3 * random::standard_normal(gen);
                for (std::size_t g = 0; g < G; ++g) {
                    // The first step already carries one increment from the zero state.
                    EXPECT_EQ(f->mean_samples[f->index(c, d, g, s)], x[g] + draw.coefficients[0][g][0]);
                    // Each group's observation normal, scaled by observation_sd 0.6, is drawn only
                    // after all of the step's increments.
                    EXPECT_EQ(f->observation_samples[f->index(c, d, g, s)],
                              (x[g] + draw.coefficients[0][g][0]) + 0.6 * random::standard_normal(gen));
                }
            }
        }
    }
}

}  // namespace
