// Dynamic GLM settings and shapes: the configuration, design and training-panel
// checks with their texts and order, the size rule, and the layout of z with its
// blocks and decoding.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "dynamic_glm/config.hpp"
#include "dynamic_glm/likelihood.hpp"


namespace {

using namespace vornak;
using namespace vornak::dynamic_glm;
using Error = BayesianForecastError;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Every configuration error these tests expect carries this prefix, so each expected text is built
// from it and compared whole.
std::string invalid(const std::string& text) { return "invalid configuration: " + text; }

template <class T>
std::string failure(const std::expected<T, Error>& r) {
    // Turns a result into one string, "ok" on success and the error's message otherwise, so a
    // passing case and each failing case are checked by the same EXPECT_EQ.
    return r ? std::string("ok") : r.error().message();
}

// ---------------------------------------------------------------- configuration

TEST(DynamicGlmConfig, ChecksInOrder) {
    // Each case starts from a default configuration, applies one edit, and names the full message
    // that validate must return first.
    struct Case {
        const char* what;
        std::function<void(DynamicGlmConfig&)> edit;
        std::string expected;  // "ok" when the configuration passes
    };
    const std::string pos = " must be finite and positive", nonneg = " must be finite and nonnegative";
    // One message is shared by the initial-mean checks and the chains/draws/thin checks, so these
    // cases do not tell those checks apart.
    const std::string counts = invalid("finite initial means and positive chains/draws/thin required");
    // 5e-324 is finite and above zero, so it passes. -0.0 passes the nonnegative check. The
    // iteration total is warmup plus draws times thin. 2^63 draws times thin 2 is 2^64, which
    // overflows uint64. 2^63 plus a warmup of 2^63 also reaches 2^64. A warmup of 2^63 - 1 stops
    // at 2^64 - 1, the largest total that fits. The last three cases fix the order: dispersion
    // before group_sd, group_sd before the count checks, and the count checks before the overflow
    // check.
    const Case cases[] = {
        {"defaults", [](auto&) {}, "ok"},
        {"subnormal coefficient_sd", [](auto& c) { c.coefficient_sd = 5e-324; }, "ok"},
        {"group_sd -0.0", [](auto& c) { c.group_sd = -0.0; }, "ok"},
        {"all process scales zero", [](auto& c) { c.process_sd = c.shared_process_sd = c.group_sd = 0.0; }, "ok"},
        {"coefficient_sd 0", [](auto& c) { c.coefficient_sd = 0.0; }, invalid("coefficient_sd" + pos)},
        {"observation_sd inf", [](auto& c) { c.observation_sd = kInf; }, invalid("observation_sd" + pos)},
        {"dispersion 0", [](auto& c) { c.dispersion = 0.0; }, invalid("dispersion" + pos)},
        {"dispersion NaN", [](auto& c) { c.dispersion = kNaN; }, invalid("dispersion" + pos)},
        {"group_sd -1", [](auto& c) { c.group_sd = -1.0; }, invalid("group_sd" + nonneg)},
        {"process_sd NaN", [](auto& c) { c.process_sd = kNaN; }, invalid("process_sd" + nonneg)},
        {"shared_process_sd -inf", [](auto& c) { c.shared_process_sd = -kInf; }, invalid("shared_process_sd" + nonneg)},
        {"initial_mean NaN", [](auto& c) { c.initial_mean = kNaN; }, counts},
        {"occurrence_initial_mean inf", [](auto& c) { c.occurrence_initial_mean = kInf; }, counts},
        {"chains 0", [](auto& c) { c.chains = 0; }, counts},
        {"draws 0", [](auto& c) { c.draws = 0; }, counts},
        {"thin 0", [](auto& c) { c.thin = 0; }, counts},
        {"draws 2^63, thin 2", [](auto& c) { c.draws = 1ULL << 63; c.thin = 2; }, invalid("iteration count overflow")},
        {"warmup tips the total over",
         [](auto& c) { c.draws = 1ULL << 63; c.thin = 1; c.warmup = 1ULL << 63; }, invalid("iteration count overflow")},
        {"largest total", [](auto& c) { c.draws = 1ULL << 63; c.thin = 1; c.warmup = (1ULL << 63) - 1; }, "ok"},
        // First failure wins, in the order of the checks.
        {"dispersion and group_sd", [](auto& c) { c.dispersion = -1; c.group_sd = -1; }, invalid("dispersion" + pos)},
        {"group_sd and chains", [](auto& c) { c.group_sd = kNaN; c.chains = 0; }, invalid("group_sd" + nonneg)},
        {"chains and overflow", [](auto& c) { c.chains = 0; c.draws = 1ULL << 63; c.thin = 4; }, counts},
    };
    // A fresh default configuration for each case keeps one case's edit out of the next.
    for (const auto& c : cases) {
        DynamicGlmConfig config;
        c.edit(config);
        EXPECT_EQ(failure(config.validate()), c.expected) << c.what;
    }
}

TEST(DynamicGlmConfig, FamiliesAndComponents) {
    // The enum values are pinned to 0 through 3. Only HurdleLogNormal has two components. Only
    // Poisson and NegativeBinomial are count families.
    EXPECT_EQ(static_cast<int>(Family::Poisson), 0);
    EXPECT_EQ(static_cast<int>(Family::NegativeBinomial), 1);
    EXPECT_EQ(static_cast<int>(Family::HurdleLogNormal), 2);
    EXPECT_EQ(static_cast<int>(Family::Gaussian), 3);
    for (const Family f : {Family::Poisson, Family::NegativeBinomial, Family::HurdleLogNormal, Family::Gaussian}) {
        EXPECT_EQ(component_count(f), f == Family::HurdleLogNormal ? 2u : 1u);
        EXPECT_EQ(is_count_family(f), f == Family::Poisson || f == Family::NegativeBinomial);
    }
}

TEST(DynamicGlmConfig, SizeRule) {
    const std::string hint =
        "; reduce whichever of its dimensions is large (chains, draws, series length, forecast horizon, or the "
        "model's state, component or group size)";
    // Both products are exactly 25,000,000: 5 × 5,000,000, and 4 × 1000 × 50 × 25 × 5. So the
    // limit is inclusive.
    EXPECT_TRUE(allocation({5, 5'000'000}).has_value());
    EXPECT_TRUE(allocation({4, 1000, 50, 25, 5}).has_value());
    // 5 × 5,000,001 = 25,000,005, one step past the limit, and the message reports that product.
    EXPECT_EQ(failure(allocation({5, 5'000'001})),
              invalid("dynamic GLM would materialize 25000005 values, above the safety limit of 25 million" + hint));
    // 2^40 × 2^30 overflows before the trailing zero is reached. Overflow is reported even though
    // the full product would be zero.
    EXPECT_EQ(failure(allocation({1ULL << 40, 1ULL << 30, 0})),
              invalid("dynamic GLM size overflows and exceeds the safety limit of 25 million values" + hint));
}

// ---------------------------------------------------------------- design and training panel

TEST(DynamicGlmDesign, ChecksInOrder) {
    // x6 is a [group, time, feature] panel of 2 × 3 × 1 values. e6 is a 2 × 3 exposure panel. Each
    // copy below spoils one cell. The -0.0 copy must still pass as nonnegative.
    const std::vector<double> x6(2 * 3 * 1, 0.5), e6(2 * 3, 1.0);
    std::vector<double> x_nan = x6, e_neg = e6, e_nan = e6, e_negzero = e6;
    x_nan[4] = kNaN;
    e_neg[5] = -1.0;
    e_nan[0] = kNaN;
    e_negzero[2] = -0.0;
    const FeaturePanel exog{x6, 2, 3, 1};
    const Panel exposure{e6, 2, 3};
    struct Case {
        const char* what;
        std::optional<FeaturePanel> exog;
        std::optional<Panel> exposure;
        std::size_t features;
        Family family;
        std::string expected;
    };
    // These four texts are the whole set of design failures. A case's position among them shows
    // which check fired.
    const std::string need_exog = invalid("future exog required for every fitted feature");
    const std::string bad_exog = invalid("exog must have shape [group,time,feature] with finite values");
    const std::string count_only = invalid("exposure is supported only for count families");
    const std::string bad_exposure = invalid("exposure must have shape [group,time] with finite nonnegative values");
    // Shapes are checked against the groups and times passed to validate_design, not just against
    // the value count. {x6, 3, 2, 1} and {x6, 2, 1, 3} both hold six values and still fail. An
    // exog given when zero features were fitted fails too. The family is checked before the
    // exposure's shape, since a well-shaped Gaussian exposure still gets count_only. Exog faults
    // are reported before exposure faults.
    const Case cases[] = {
        {"nothing", std::nullopt, std::nullopt, 0, Family::Gaussian, "ok"},
        {"both", exog, exposure, 1, Family::Poisson, "ok"},
        {"features without exog", std::nullopt, exposure, 2, Family::Poisson, need_exog},
        {"wrong groups", FeaturePanel{x6, 3, 2, 1}, std::nullopt, 1, Family::Poisson, bad_exog},
        {"wrong features", FeaturePanel{x6, 2, 1, 3}, std::nullopt, 1, Family::Poisson, bad_exog},
        {"exog where none was fitted", FeaturePanel{x6, 2, 3, 1}, std::nullopt, 0, Family::Poisson, bad_exog},
        {"values short of the shape", FeaturePanel{x6, 2, 3, 2}, std::nullopt, 2, Family::Poisson, bad_exog},
        {"NaN feature", FeaturePanel{x_nan, 2, 3, 1}, std::nullopt, 1, Family::Poisson, bad_exog},
        {"exog before exposure", FeaturePanel{x_nan, 2, 3, 1}, Panel{e_neg, 2, 3}, 1, Family::Poisson, bad_exog},
        {"Gaussian exposure of the right shape", exog, exposure, 1, Family::Gaussian, count_only},
        {"hurdle exposure", exog, exposure, 1, Family::HurdleLogNormal, count_only},
        {"negative exposure", exog, Panel{e_neg, 2, 3}, 1, Family::NegativeBinomial, bad_exposure},
        {"NaN exposure", exog, Panel{e_nan, 2, 3}, 1, Family::Poisson, bad_exposure},
        {"-0.0 exposure", exog, Panel{e_negzero, 2, 3}, 1, Family::Poisson, "ok"},
        {"exposure of another shape", exog, Panel{e6, 3, 2}, 1, Family::Poisson, bad_exposure},
    };
    // Every case checks its design against 2 groups and 3 times.
    for (const auto& c : cases)
        EXPECT_EQ(failure(validate_design(c.exog, c.exposure, 2, 3, c.features, c.family)), c.expected) << c.what;
}

TEST(DynamicGlmTrainingPanel, ShapeSupportAndExposure) {
    const std::string rectangular = invalid("y must be a nonempty rectangular group-by-time panel");
    const std::string support = invalid(
        "observations must be supported finite values or NaN; counts must be exact nonnegative integers below 2^53");
    const std::string zero_exposure = invalid("positive counts are impossible at zero exposure");
    struct Case {
        const char* what;
        std::vector<double> y;
        std::size_t groups, time_count;
        Family family;
        std::optional<std::vector<double>> exposure;
        std::string expected;
        std::uint64_t observed = 0;
    };
    // 2^53 - 1 is the largest count accepted. One more is rejected, matching "below 2^53" in the
    // message.
    const double max_exact = 9007199254740991.0;
    // The last field is the expected number of non-NaN cells. NaN marks a missing cell and never
    // fails support. -0.0 counts as a zero count, and an exposure of -0.0 counts as zero exposure.
    // A zero count, or a missing cell, at zero exposure is accepted. The hurdle family takes any
    // finite nonnegative value. Gaussian takes any finite value.
    const Case cases[] = {
        {"one cell", {2.0}, 1, 1, Family::Poisson, std::nullopt, "ok", 1},
        {"no groups", {}, 0, 3, Family::Poisson, std::nullopt, rectangular},
        {"no time", {}, 2, 0, Family::Poisson, std::nullopt, rectangular},
        {"ragged values", {1, 2, 3}, 2, 2, Family::Poisson, std::nullopt, rectangular},
        {"count 2.5", {1, 2.5}, 1, 2, Family::Poisson, std::nullopt, support},
        {"count -1", {-1, 2}, 1, 2, Family::NegativeBinomial, std::nullopt, support},
        {"count 2^53", {max_exact + 1.0}, 1, 1, Family::Poisson, std::nullopt, support},
        {"count inf", {kInf}, 1, 1, Family::Poisson, std::nullopt, support},
        {"count 2^53 - 1 and -0.0", {max_exact, -0.0, kNaN}, 1, 3, Family::Poisson, std::nullopt, "ok", 2},
        {"hurdle -0.0 and 2.5", {-0.0, 2.5, kNaN, kNaN}, 2, 2, Family::HurdleLogNormal, std::nullopt, "ok", 2},
        {"hurdle -1", {0.0, -1.0}, 1, 2, Family::HurdleLogNormal, std::nullopt, support},
        {"hurdle inf", {kInf}, 1, 1, Family::HurdleLogNormal, std::nullopt, support},
        {"Gaussian -inf", {1.0, -kInf}, 1, 2, Family::Gaussian, std::nullopt, support},
        {"Gaussian any finite", {-3.5, 1e300}, 2, 1, Family::Gaussian, std::nullopt, "ok", 2},
        {"all missing", {kNaN, kNaN}, 2, 1, Family::Gaussian, std::nullopt, "ok", 0},
        {"count 0 at exposure 0", {0.0, 4.0}, 1, 2, Family::Poisson, std::vector<double>{0.0, 2.0}, "ok", 2},
        {"count 3 at exposure 0", {1.0, 3.0}, 1, 2, Family::NegativeBinomial, std::vector<double>{1.0, -0.0},
         zero_exposure},
        {"missing at exposure 0", {kNaN, 3.0}, 1, 2, Family::Poisson, std::vector<double>{0.0, 1.0}, "ok", 1},
        // Cells are checked in order: the first bad cell decides the message.
        {"exposure fault before support fault", {3.0, 2.5}, 1, 2, Family::Poisson, std::vector<double>{0.0, 1.0},
         zero_exposure},
        {"support fault before exposure fault", {2.5, 3.0}, 1, 2, Family::Poisson, std::vector<double>{1.0, 0.0},
         support},
        // The design is checked before the cells.
        {"design before support", {2.5}, 1, 1, Family::Gaussian, std::vector<double>{1.0},
         invalid("exposure is supported only for count families")},
    };
    for (const auto& c : cases) {
        std::optional<Panel> exposure;
        // An exposure panel is built only when the case gives one, with the same shape as y.
        if (c.exposure) exposure = Panel{*c.exposure, c.groups, c.time_count};
        const auto panel = check_training_panel(Panel{c.y, c.groups, c.time_count}, std::nullopt, exposure, c.family);
        EXPECT_EQ(failure(panel), c.expected) << c.what;
        // On success, the panel reports its non-NaN cell count and echoes the group and time sizes
        // it was given.
        if (panel) {
            EXPECT_EQ(panel->observed_count, c.observed) << c.what;
            EXPECT_EQ(panel->groups, c.groups);
            EXPECT_EQ(panel->time_count, c.time_count);
        }
    }
}

TEST(DynamicGlmTrainingPanel, FeaturesComeFromTheFirstCell) {
    const std::vector<double> y(2 * 3, 1.0), x(2 * 3 * 2, 0.25);
    // The panel's feature count is taken from the exog: 2 features here, and 0 without an exog.
    EXPECT_EQ(check_training_panel(Panel{y, 2, 3}, FeaturePanel{x, 2, 3, 2}, std::nullopt, Family::Poisson)->features, 2u);
    EXPECT_EQ(check_training_panel(Panel{y, 2, 3}, std::nullopt, std::nullopt, Family::Poisson)->features, 0u);
    // An exog without cells implies no feature, and then fails the design for its shape.
    EXPECT_EQ(feature_count(FeaturePanel{{}, 0, 0, 0}), 0u);
    // An empty exog yields zero features. Its presence with zero fitted features then fails the
    // design, as in the design case "exog where none was fitted".
    EXPECT_EQ(failure(check_training_panel(Panel{y, 2, 3}, FeaturePanel{{}, 0, 0, 0}, std::nullopt, Family::Poisson)),
              invalid("exog must have shape [group,time,feature] with finite values"));
}

// ---------------------------------------------------------------- layout

TEST(DynamicGlmLayout, SmallestPanel) {
    // With G = T = K = C = 1, the dimension (T + K)(G + 1)C is 2 × 2 × 1 = 4, in four blocks of
    // one entry each.
    const auto layout = Layout::checked(1, 1, 1, 1);
    ASSERT_TRUE(layout.has_value());
    EXPECT_EQ(layout->dimension(), 4u);
    const auto blocks = layout->blocks();
    ASSERT_EQ(blocks.size(), 4u);
    // Each block reads {group, start, end, component}. The order is the population coefficients,
    // group 0's coefficients, the shared states, then group 0's states.
    const std::vector<Block> expected = {
        {std::nullopt, 0, 1, 0}, {0, 1, 2, 0}, {std::nullopt, 2, 3, 0}, {0, 3, 4, 0}};
    EXPECT_EQ(blocks, expected);
}

TEST(DynamicGlmLayout, BlocksCoverZOnceInListOrder) {
    struct Case { std::size_t G, T, K, C; };
    // For {3, 4, 2, 2} the dimension is (4 + 2) × 4 × 2 = 48, in 2 × 4 × 2 = 16 blocks.
    for (const auto& s : {Case{3, 4, 2, 2}, Case{1, 7, 3, 1}, Case{5, 1, 1, 2}}) {
        const auto layout = *Layout::checked(s.G, s.T, s.K, s.C);
        EXPECT_EQ(layout.dimension(), (s.T + s.K) * (s.G + 1) * s.C);
        const auto blocks = layout.blocks();
        ASSERT_EQ(blocks.size(), 2 * (s.G + 1) * s.C);
        std::size_t next = 0, i = 0;
        for (std::size_t c = 0; c < s.C; ++c) {
            // Takes the next block in list order and checks it starts where the previous one
            // ended. This proves the blocks tile z without gaps or overlap.
            auto expect = [&](std::optional<std::size_t> group, std::size_t length) {
                const Block& b = blocks[i++];
                EXPECT_EQ(b.start, next);
                EXPECT_EQ(b.size(), length);
                EXPECT_EQ(b.group, group);
                EXPECT_EQ(b.component, c);
                next = b.end;
            };
            // Within each component the order is: the population block of K, G group blocks of K,
            // the shared state block of T, then G group state blocks of T.
            expect(std::nullopt, s.K);
            for (std::size_t g = 0; g < s.G; ++g) expect(g, s.K);
            expect(std::nullopt, s.T);
            for (std::size_t g = 0; g < s.G; ++g) expect(g, s.T);
        }
        EXPECT_EQ(next, layout.dimension());
    }
}

TEST(DynamicGlmLayout, DimensionOverflow) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::string overflow = invalid("latent layout dimension overflow");
    // Here G + 1 = 2^32 + 1 and T + K = 2^32, so their product exceeds 2^64.
    EXPECT_EQ(failure(Layout::checked(1ULL << 32, 1ULL << 31, 1ULL << 31, 1)), overflow);
    // T + K = 2^62 + 1 times G + 1 = 2 gives 2^63 + 2, which fits. Multiplying by C = 2 then
    // passes 2^64.
    EXPECT_EQ(failure(Layout::checked(1, 1ULL << 62, 1, 2)), overflow);  // fits before the component factor
    // G + 1 and T + K themselves overflow at the maximum, and that is reported rather than
    // wrapped.
    EXPECT_EQ(failure(Layout::checked(max, 1, 1, 1)), overflow);
    EXPECT_EQ(failure(Layout::checked(1, max, 1, 1)), overflow);
    // T + K = 2^62, times 2 groups-plus-one, times 1 component, gives 2^63, which fits.
    EXPECT_TRUE(Layout::checked(1, (1ULL << 62) - 1, 1, 1).has_value());
}

// Builds a two-component hurdle configuration whose intercept means differ by component (0.75 and
// -1.25). This shows which mean each component's decode uses.
DynamicGlmConfig scales(double group_sd, double process_sd, double shared_sd) {
    DynamicGlmConfig c;
    c.family = Family::HurdleLogNormal;
    c.initial_mean = 0.75;
    c.occurrence_initial_mean = -1.25;
    c.coefficient_sd = 1.5;
    c.group_sd = group_sd;
    c.process_sd = process_sd;
    c.shared_process_sd = shared_sd;
    return c;
}

std::vector<double> normal_z(std::size_t n, std::uint64_t seed) {
    // A fixed ChaCha8 seed makes z identical on every run, so decoded values can be compared with
    // exact equality.
    random::ChaCha8 g(seed);
    std::vector<double> z(n);
    for (double& v : z) v = random::standard_normal(g);
    return z;
}

TEST(DynamicGlmLayout, DecodeFollowsTheScales) {
    const std::size_t G = 3, T = 5, K = 3, C = 2;
    const auto layout = *Layout::checked(G, T, K, C);
    const auto z = normal_z(layout.dimension(), 7);
    const auto config = scales(0.5, 0.2, 0.3);
    // EXPECT_EQ below demands bit-identical results. The expected values must use the same
    // operations in the same order as decode.
    const auto d = layout.decode(z, config);
    ASSERT_EQ(d.population_coefficients.size(), C);
    for (std::size_t c = 0; c < C; ++c) {
        const double* p = z.data() + layout.population(c);
        for (std::size_t k = 0; k < K; ++k) {
            // Only coefficient 0, the intercept, gets a mean: initial_mean for component 0 and
            // occurrence_initial_mean for component 1. Each population coefficient is
            // coefficient_sd times its z entry plus that mean.
            const double mean = k == 0 ? (c == 0 ? 0.75 : -1.25) : 0.0;
            EXPECT_EQ(d.population_coefficients[c][k], 1.5 * p[k] + mean);
        }
        for (std::size_t g = 0; g < G; ++g) {
            const double* b = z.data() + layout.group_coefficients(c, g);
            for (std::size_t k = 0; k < K; ++k)
                EXPECT_EQ(d.coefficients[c][g][k], d.population_coefficients[c][k] + 0.5 * b[k]);
            double state = 0.0;
            for (std::size_t t = 0; t < T; ++t) {
                // A state is a running sum. Each step adds shared_process_sd times the component's
                // shared z entry and process_sd times the group's z entry. At t = 0 the state is
                // 0.3·z_shared[0] + 0.2·z_group[0].
                state += 0.3 * z[layout.shared_states(c) + t] + 0.2 * z[layout.group_states(c, g) + t];
                EXPECT_EQ(d.states[c][g][t], state);
            }
        }
    }
}

TEST(DynamicGlmLayout, ZeroScalesGiveExactEqualities) {
    const std::size_t G = 4, T = 6, K = 2, C = 2;
    const auto layout = *Layout::checked(G, T, K, C);
    const auto z = normal_z(layout.dimension(), 11);
    // group_sd = 0: every group's coefficients are the population's.
    auto d = layout.decode(z, scales(0.0, 0.2, 0.3));
    // With group_sd 0 the group term vanishes, so equality is exact, not approximate.
    for (std::size_t c = 0; c < C; ++c)
        for (std::size_t g = 0; g < G; ++g) EXPECT_EQ(d.coefficients[c][g], d.population_coefficients[c]);
    // process_sd = 0: the groups of a component share one path.
    d = layout.decode(z, scales(0.5, 0.0, 0.3));
    // With process_sd 0 only the shared walk remains, and it is common to all groups of a
    // component.
    for (std::size_t c = 0; c < C; ++c)
        for (std::size_t g = 1; g < G; ++g) EXPECT_EQ(d.states[c][g], d.states[c][0]);
    // Each component has its own shared state block, so its path differs from the other
    // component's.
    EXPECT_NE(d.states[0][0], d.states[1][0]);
    // Both process scales 0: every state is 0.
    d = layout.decode(z, scales(0.5, 0.0, 0.0));
    // With both process scales zero, every increment is 0.0 times a z entry, so each state stays
    // exactly 0.
    for (const auto& component : d.states)
        for (const auto& path : component)
            for (const double s : path) EXPECT_EQ(s, 0.0);
}

TEST(DynamicGlmLayout, PredictorIsTheDecodedLinearPredictor) {
    // K = F + 1 because coefficient 0 is the intercept and coefficients 1..F multiply the
    // features.
    const std::size_t G = 3, T = 4, F = 2, K = F + 1;
    const auto layout = *Layout::checked(G, T, K, 2);
    const auto z = normal_z(layout.dimension(), 3);
    const auto x = normal_z(G * T * F, 4);
    const std::vector<double> y(G * T, 1.0);
    const auto config = scales(0.5, 0.2, 0.3);
    const FeaturePanel exog{x, G, T, F};
    // y is all ones only so the likelihood can be built. fill_predictor reads z, the layout and
    // the exog.
    const PanelLikelihood likelihood(Panel{y, G, T}, config, layout, exog, std::nullopt);
    const auto d = layout.decode(z, config);
    std::vector<double> beta(K), eta(T);
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t g = 0; g < G; ++g) {
            // Writes component c, group g's coefficients into beta (length K) and its T linear
            // predictors into eta, both caller-owned buffers.
            likelihood.fill_predictor(z, c, g, beta, eta);
            EXPECT_EQ(beta, d.coefficients[c][g]);
            for (std::size_t t = 0; t < T; ++t) {
                double expected = d.coefficients[c][g][0] + d.states[c][g][t];
                // exog is row-major [group, time, feature], so feature j of cell (g, t) sits at
                // (g·T + t)·F + j.
                for (std::size_t j = 0; j < F; ++j) expected += x[(g * T + t) * F + j] * d.coefficients[c][g][1 + j];
                EXPECT_EQ(eta[t], expected) << c << " " << g << " " << t;
            }
        }
}

}  // namespace
