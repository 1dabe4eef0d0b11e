// Hierarchical mean model: validation order and messages, the posterior size count,
// the start state and sweep replayed from their streams, the Gaussian posterior of the
// means with pinned variances, the forecast's layout, checks and rollups, thread
// independence and a sweep that allocates nothing.
#include <gtest/gtest.h>

#include <boost/math/special_functions/erf.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "allocation_counter.hpp"
#include "base/json.hpp"
#include "base/seeding.hpp"
#include "conjugate/hierarchical.hpp"
#include "forecast/common.hpp"
#include "support/arena.hpp"
#include "support/reference.hpp"

namespace {

using namespace vornak;
using namespace vornak::hierarchical;
using vornak_test::member;
using vornak_test::numbers;
using Kind = BayesianForecastError::Kind;
using Series = std::vector<std::vector<double>>;
using Index = std::vector<std::uint64_t>;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each variance prior is a shape/scale pair. The population mean has a normal prior with mean 0
// and variance 100, which is where the sweep test's precision term 1/100 comes from.
HierarchicalMeanConfig base_config() {
    HierarchicalMeanConfig c;
    c.group_variance_prior = {2.0, 1.0};
    c.program_variance_prior = {2.5, 1.5};
    c.observation_variance_prior = {3.0, 2.0};
    c.population_mean_prior = 0.0;
    c.population_variance_prior = 100.0;
    c.chains = 2;
    c.warmup = 5;
    c.draws = 10;
    c.thin = 1;
    c.seed = 42;
    return c;
}

// Five programs with missing values, whose observed counts are 2, 1, 3, 2 and 2 (10 in all).
// kGroups puts programs 1 and 4 in group 0, programs 0 and 2 in group 1, and program 3 in group 2.
const Series kSeries = {{1.0, 1.5, kNaN}, {2.0}, {0.5, kNaN, 0.7, 0.9}, {3.0, 2.5}, {1.2, 1.1}};
const Index kGroups = {1, 0, 1, 2, 0};

// ---------------------------------------------------------------- validation

TEST(HierarchicalFit, ChecksInOrder) {
    struct Case {
        const char* what;
        void (*edit)(HierarchicalMeanConfig&);
        Series series;
        Index groups;
        Kind kind;
        std::string message;
    };
    auto none = [](HierarchicalMeanConfig&) {};
    // Each case also breaks a later check, so the expected error shows the order, with
    // configuration checks before input checks. E.g. "all missing" uses group 7, past the
    // programs, yet the missing-values error wins; "infinite beside finite" has a program with no
    // finite value, yet the infinity is reported. The size case is 8,333,334 draws × (1 program +
    // 1 group + 4) values = 50,000,004.
    const Case cases[] = {
        {"population mean", [](auto& c) { c.population_mean_prior = kInf; c.population_variance_prior = 0; }, {}, {},
         Kind::InvalidConfiguration, "population mean prior must be finite"},
        {"population variance", [](auto& c) { c.population_variance_prior = -0.0; c.group_variance_prior.shape = 0; },
         {}, {}, Kind::InvalidConfiguration, "population variance prior must be finite and strictly positive"},
        {"group shape", [](auto& c) { c.group_variance_prior = {kNaN, -1}; }, {}, {}, Kind::InvalidConfiguration,
         "group-variance prior shape must be finite and strictly positive"},
        {"group scale", [](auto& c) { c.group_variance_prior.scale = 0; c.program_variance_prior.shape = 0; }, {}, {},
         Kind::InvalidConfiguration, "group-variance prior scale must be finite and strictly positive"},
        {"program shape", [](auto& c) { c.program_variance_prior.shape = kInf; }, {}, {}, Kind::InvalidConfiguration,
         "program-variance prior shape must be finite and strictly positive"},
        {"program scale", [](auto& c) { c.program_variance_prior.scale = -1; c.chains = 0; }, {}, {},
         Kind::InvalidConfiguration, "program-variance prior scale must be finite and strictly positive"},
        {"observation shape", [](auto& c) { c.observation_variance_prior.shape = 0; }, {}, {},
         Kind::InvalidConfiguration, "observation-variance prior shape must be finite and strictly positive"},
        {"observation scale", [](auto& c) { c.observation_variance_prior.scale = kInf; }, {}, {},
         Kind::InvalidConfiguration, "observation-variance prior scale must be finite and strictly positive"},
        {"schedule", [](auto& c) { c.thin = 0; }, {}, {}, Kind::InvalidConfiguration, "thinning must be positive"},
        {"no program", none, {}, {}, Kind::InvalidObservations, "at least one program is required"},
        {"index length", none, {{1.0}, {}}, {0}, Kind::InvalidObservations,
         "series and group_index must have the same length"},
        {"empty program", none, {{1.0}, {}}, {0, 0}, Kind::InvalidObservations,
         "every program series must contain at least one position"},
        {"infinite beside finite", none, {{kNaN, kNaN}, {1.0, -kInf}}, {0, 0}, Kind::InvalidObservations,
         "observations may be finite or NaN, but not infinite"},
        {"all missing", none, {{1.0}, {kNaN, kNaN}}, {0, 7}, Kind::InvalidObservations,
         "every program must contain at least one finite observation"},
        {"index beyond programs", none, {{1.0}, {2.0}}, {0, 2}, Kind::InvalidObservations,
         "group indices must be contiguous from zero with no empty groups"},
        {"empty middle group", none, {{1.0}, {2.0}, {3.0}}, {0, 2, 0}, Kind::InvalidObservations,
         "group indices must be contiguous from zero with no empty groups"},
        {"no group zero", none, {{1.0}, {2.0}}, {1, 1}, Kind::InvalidObservations,
         "group indices must be contiguous from zero with no empty groups"},
        {"posterior size", [](auto& c) { c.chains = 1; c.draws = 8'333'334; }, {{1.0}}, {0},
         Kind::InvalidConfiguration,
         "hierarchical posterior would materialize 50000004 values, above the safety limit of 50 million; reduce "
         "whichever of its dimensions is large (chains, draws, series length, forecast horizon, or the model's "
         "state, component or group size)"},
    };
    // Each case edits a fresh base configuration, and the kind and text are compared separately.
    for (const auto& c : cases) {
        auto config = base_config();
        c.edit(config);
        const auto fit = fit_hierarchical_mean(c.series, c.groups, config);
        ASSERT_FALSE(fit.has_value()) << c.what;
        EXPECT_EQ(fit.error().kind, c.kind) << c.what;
        EXPECT_EQ(fit.error().text, c.message) << c.what;
    }
}

TEST(HierarchicalFit, PosteriorSizeCountsGroupsProgramsAndFourScalars) {
    // One draw of P programs in G groups holds P + G + 4 values.
    struct Case { std::uint64_t chains, draws, programs, groups; bool fits; };
    // The limit is inclusive: 4 × 12,500 × (990 + 6 + 4) is exactly 50,000,000 and fits, while one
    // more group gives 50,050,000. In the last case, 2^32 × 2^32 exceeds 64 bits and must still be
    // refused.
    const Case cases[] = {
        {1, 8'333'333, 1, 1, true},      // 49,999,998
        {1, 8'333'334, 1, 1, false},     // 50,000,004
        {4, 12'500, 990, 6, true},       // exactly 50,000,000
        {4, 12'500, 990, 7, false},      // 50,050,000
        {1ULL << 32, 1ULL << 32, 1, 1, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_posterior_size(c.chains, c.draws, c.programs, c.groups).has_value(), c.fits)
            << c.draws << " " << c.programs << " " << c.groups;
    // The error carries the computed size and the limit as numbers.
    const auto over = check_posterior_size(4, 12'500, 990, 7);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().size, 50'050'000u);
    EXPECT_EQ(over.error().limit, 50'000'000u);
}

TEST(HierarchicalFit, SufficientStatistics) {
    const auto in = validate_inputs(kSeries, kGroups, base_config());
    ASSERT_TRUE(in.has_value());
    // Counts and sums use only finite values, so the NaN gaps change neither.
    EXPECT_EQ(in->observed_counts, (Index{2, 1, 3, 2, 2}));
    EXPECT_EQ(in->sums, (std::vector<double>{2.5, 2.0, 0.5 + 0.7 + 0.9, 5.5, 1.2 + 1.1}));
    EXPECT_EQ(in->within_squares[1], 0.0);  // a single value
    // within_squares is the sum of squared deviations from the program's own mean. {1, 1.5} has
    // mean 1.25 and gives 2 × 0.0625 = 0.125; {0.5, 0.7, 0.9} gives 0.04 + 0 + 0.04 = 0.08.
    EXPECT_DOUBLE_EQ(in->within_squares[0], 0.125);
    EXPECT_DOUBLE_EQ(in->within_squares[2], 0.08);
    EXPECT_EQ(in->group_count, 3u);
    // Groups are stored as offsets into one member list: group j holds members[offsets[j]] up to
    // offsets[j + 1], in ascending program order. So group 0 is {1, 4}, group 1 is {0, 2} and
    // group 2 is {3}.
    EXPECT_EQ(in->member_offsets, (Index{0, 2, 4, 5}));
    EXPECT_EQ(in->members, (Index{1, 4, 0, 2, 3}));
    EXPECT_EQ(in->total_observations, 10u);
}

// ---------------------------------------------------------------- sampler

TEST(HierarchicalSampler, NormalFromCanonicalParameters) {
    struct Case { double a, b; std::string message; };
    // The first three cases fail the input check. The last two pass it but give a mean or variance
    // beyond double range, e.g. 1e300 / 1e-10 = 1e310.
    const Case cases[] = {
        {kNaN, 1.0, "normal weighted sum and precision must be finite, with positive precision"},
        {1.0, 0.0, "normal weighted sum and precision must be finite, with positive precision"},
        {1.0, kInf, "normal weighted sum and precision must be finite, with positive precision"},
        {1.0, 1e-320, "normal conditional moments are not finite"},  // 1 / b overflows
        {1e300, 1e-10, "normal conditional moments are not finite"},
    };
    for (const auto& c : cases) {
        random::ChaCha8 gen(1);
        // untouched is a copy taken before the call. Comparing the next output of each shows that
        // a failed call leaves the generator where it was.
        const random::ChaCha8 untouched = gen;
        const auto x = sample_normal_precision(gen, c.a, c.b);
        ASSERT_FALSE(x.has_value()) << c.message;
        EXPECT_EQ(x.error(), BayesianForecastError::numerical_failure(c.message));
        random::ChaCha8 copy = untouched;
        EXPECT_EQ(gen.next_u64(), copy.next_u64()) << "nothing is drawn before the checks pass";
    }
    random::ChaCha8 gen(3), replay(3);
    // The mean is a / b = 6 / 4 = 1.5 and the sd is 1 / sqrt(4) = 0.5, applied to one standard
    // normal.
    EXPECT_EQ(sample_normal_precision(gen, 6.0, 4.0).value(), 1.5 + 0.5 * random::standard_normal(replay));
}

TEST(HierarchicalSampler, ChainsReplayStartStateAndSweeps) {
    auto config = base_config();
    config.warmup = 2;
    config.draws = 3;
    // With warmup 2, thinning 2 and 3 draws, each chain runs 8 sweeps and keeps those at i = 3, 5
    // and 7.
    config.thin = 2;
    const auto fit = fit_hierarchical_mean(kSeries, kGroups, config);
    const auto in = validate_inputs(kSeries, kGroups, config);
    ASSERT_TRUE(fit.has_value() && in.has_value());
    EXPECT_EQ(fit->group_index(), kGroups);
    EXPECT_EQ(fit->observed_counts(), in->observed_counts);
    EXPECT_EQ(fit->series_lengths(), (Index{3, 1, 4, 2, 2}));
    EXPECT_EQ(fit->group_count(), 3u);
    // One draw holds 5 program means, 3 group means and 4 scalars: 12 values.
    EXPECT_EQ(fit->draw_size(), 5u + 3u + 4u);
    for (std::uint64_t c = 0; c < 2; ++c) {
        ASSERT_EQ(fit->draw_count(c), 3u);
        // Per-chain seeds come from the fit seed, a tag and the chain index. The start stream is
        // derived from that seed with its own tag, and start_copy replays it.
        const std::uint64_t seed = seeding::chain_seed(42, seeding::tag("FIT_HIER"), c);
        random::ChaCha8 start(seeding::stream_seed(seed, seeding::tag("START_PT")));
        random::ChaCha8 start_copy = start;
        random::ChaCha8 gen(seed);
        ChainState state = initial_state(*in, config, start);

        // The start state: three variances, then one offset per group, then per program.
        const double tg = forecast_common::variance_start_value(start_copy, 2.0, 1.0);
        const double tp = forecast_common::variance_start_value(start_copy, 2.5, 1.5);
        const double s2 = forecast_common::variance_start_value(start_copy, 3.0, 2.0);
        EXPECT_EQ(state.group_variance, tg);
        EXPECT_EQ(state.program_variance, tp);
        EXPECT_EQ(state.observation_variance, s2);
        // Each group starts at its pooled mean of finite values. Group 0 (programs 1 and 4) is 2.0
        // + 2.3 over 1 + 2 values, group 1 (programs 0 and 2) is 2.5 + 2.1 over 2 + 3, and group 2
        // is 5.5 / 2. Offsets are drawn for the groups first, then for the programs.
        const double pooled[] = {(2.0 + 2.3) / 3.0, (2.5 + 2.1) / 5.0, 5.5 / 2.0};
        for (std::size_t j = 0; j < 3; ++j)
            EXPECT_EQ(state.group_means[j], pooled[j] + std::sqrt(tg) * forecast_common::uniform_start_offset(start_copy));
        for (std::size_t i = 0; i < 5; ++i)
            EXPECT_EQ(state.program_means[i], in->sums[i] / static_cast<double>(in->observed_counts[i]) +
                                                  std::sqrt(tp) * forecast_common::uniform_start_offset(start_copy));

        std::vector<ChainState> kept;
        for (int i = 0; i < 8; ++i) {
            ASSERT_TRUE(sweep(*in, config, state, gen).has_value());
            // The state is copied after the chosen sweeps, so later sweeps do not change what was
            // kept.
            if (i == 3 || i == 5 || i == 7) kept.push_back(state);
        }
        for (std::size_t d = 0; d < 3; ++d) {
            const auto draw = fit->draw(c, d);
            EXPECT_EQ(draw.population_mean, kept[d].population_mean);
            EXPECT_EQ(draw.group_variance, kept[d].group_variance);
            EXPECT_EQ(draw.program_variance, kept[d].program_variance);
            EXPECT_EQ(draw.observation_variance, kept[d].observation_variance);
            EXPECT_EQ(std::vector(draw.group_means.begin(), draw.group_means.end()), kept[d].group_means);
            EXPECT_EQ(std::vector(draw.program_means.begin(), draw.program_means.end()), kept[d].program_means);
        }
    }
}

TEST(HierarchicalSampler, SweepDrawsEachConditionalInOrder) {
    // One sweep replayed from a copy of its generator, conditional by conditional.
    const auto config = base_config();
    const auto in = validate_inputs(kSeries, kGroups, config).value();
    random::ChaCha8 start(5);
    ChainState state = initial_state(in, config, start);
    const ChainState before = state;
    random::ChaCha8 gen(8), replay(8);
    ASSERT_TRUE(sweep(in, config, state, gen).has_value());

    // Each conditional uses the newest values: mu uses the old group means, and the groups use the
    // new mu with the old program means. The programs then use the new group means, and the
    // variances come last from the new means.
    const double tg = before.group_variance, tp = before.program_variance, s2 = before.observation_variance;
    const double g_sum = before.group_means[0] + before.group_means[1] + before.group_means[2];
    // The precision is the prior's 1/100 plus 3 groups / tg. The weighted sum is the prior mean
    // over its variance plus the group sum over tg.
    const double mu = sample_normal_precision(replay, 0.0 / 100.0 + g_sum / tg, 1.0 / 100.0 + 3.0 / tg).value();
    EXPECT_EQ(state.population_mean, mu);
    // Members of each group, taken from kGroups in ascending program order.
    const std::vector<Index> members = {{1, 4}, {0, 2}, {3}};
    std::vector<double> gamma(3), theta(5);
    for (std::size_t j = 0; j < 3; ++j) {
        double t_sum = -0.0;
        for (auto i : members[j]) t_sum += before.program_means[i];
        gamma[j] = sample_normal_precision(replay, mu / tg + t_sum / tp,
                                           1.0 / tg + static_cast<double>(members[j].size()) / tp).value();
    }
    for (std::size_t i = 0; i < 5; ++i)
        theta[i] = sample_normal_precision(replay, gamma[kGroups[i]] / tp + in.sums[i] / s2,
                                           1.0 / tp + static_cast<double>(in.observed_counts[i]) / s2).value();
    EXPECT_EQ(state.group_means, gamma);
    EXPECT_EQ(state.program_means, theta);
    double s_v = 0.0, s_p = 0.0, s_g = 0.0;
    for (std::size_t i = 0; i < 5; ++i) {
        const double n = static_cast<double>(in.observed_counts[i]);
        // The squared residuals for V are rebuilt from the statistics: within-program squares plus
        // n·(mean − theta)², which equals the sum of (y − theta)² over the finite values.
        s_v += in.within_squares[i] + n * std::pow(in.sums[i] / n - theta[i], 2);
        s_p += std::pow(theta[i] - gamma[kGroups[i]], 2);
    }
    for (std::size_t j = 0; j < 3; ++j) s_g += std::pow(gamma[j] - mu, 2);
    // Variances are drawn observation first, then program, then group. Their shapes add half of
    // the 10 observations, the 5 programs and the 3 groups respectively.
    EXPECT_EQ(state.observation_variance,
              forecast_common::draw_inverse_gamma_variance(replay, 3.0 + 10 / 2.0, 2.0 + s_v / 2.0).value());
    EXPECT_EQ(state.program_variance,
              forecast_common::draw_inverse_gamma_variance(replay, 2.5 + 5 / 2.0, 1.5 + s_p / 2.0).value());
    EXPECT_EQ(state.group_variance,
              forecast_common::draw_inverse_gamma_variance(replay, 2.0 + 3 / 2.0, 1.0 + s_g / 2.0).value());
}

TEST(HierarchicalSampler, SweepsAllocateNothing) {
    const auto config = base_config();
    Series series(300);
    Index groups(300);
    random::ChaCha8 g(4);
    for (std::size_t i = 0; i < series.size(); ++i) {
        groups[i] = i % 12;
        // 300 programs of 5 to 11 positions, each with a NaN at position 2, spread over 12 groups
        // so that every group has members.
        for (std::size_t t = 0; t < 5 + i % 7; ++t) series[i].push_back(t == 2 ? kNaN : random::standard_normal(g));
    }
    const auto in = validate_inputs(series, groups, config).value();
    random::ChaCha8 start(1), gen(2);
    ChainState state = initial_state(in, config, start);
    // Counting starts after the initial state is built, so the expected zero covers only the 50
    // sweeps.
    const long before = vornak_test::t_allocations;
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(sweep(in, config, state, gen).has_value());
    EXPECT_EQ(vornak_test::t_allocations - before, 0);
}

TEST(HierarchicalPosteriorSlow, MeansFollowTheGaussianPosteriorWithPinnedVariances) {
    const json::Value ref = vornak_test::read_json_fixture("hierarchical_reference.json");
    Series series;
    for (const auto& s : member(ref, "series").items) series.push_back(numbers(s));
    Index groups;
    for (const auto& g : member(ref, "group_index").items) groups.push_back(static_cast<std::uint64_t>(g.number));
    const std::vector<double> mean = numbers(member(ref, "mean"));
    const std::vector<double> sd = numbers(member(ref, "sd"));
    auto config = base_config();
    const double pin = 1e8;
    // Shape 1e8 with scale 1e8 times the reference variance puts the inverse-gamma mean, scale /
    // (shape − 1), within about 1e-8 of that variance. The variances are then nearly fixed, so the
    // means follow a Gaussian with the reference mean and sd.
    config.group_variance_prior = {pin, pin * member(ref, "group_variance").number};
    config.program_variance_prior = {pin, pin * member(ref, "program_variance").number};
    config.observation_variance_prior = {pin, pin * member(ref, "observation_variance").number};
    config.population_mean_prior = member(ref, "population_mean_prior").number;
    config.population_variance_prior = member(ref, "population_variance_prior").number;
    config.chains = 4;
    config.warmup = 100;
    config.draws = 5000;
    config.thin = 4;
    const auto fit = fit_hierarchical_mean(series, groups, config);
    ASSERT_TRUE(fit.has_value());
    const std::size_t g = fit->group_count(), p = fit->program_count();
    // The reference lists mu, then the g group means, then the p program means.
    ASSERT_EQ(mean.size(), 1 + g + p);

    // Values of x = (mu, gamma, theta) by chain, in the reference's order.
    auto value = [&](std::size_t c, std::size_t d, std::size_t k) {
        const auto draw = fit->draw(c, d);
        return k == 0 ? draw.population_mean : k <= g ? draw.group_means[k - 1] : draw.program_means[k - 1 - g];
    };
    // KS tests run only on mu and the first program mean. The batch check below covers every
    // component except mu.
    const std::size_t ks_targets[] = {0, 1 + g};  // mu and theta_0
    for (const std::size_t k : ks_targets) {
        std::vector<double> cdf;
        for (std::size_t c = 0; c < 4; ++c)
            for (std::size_t d = 0; d < 5000; ++d)
                cdf.push_back(0.5 * boost::math::erfc(-(value(c, d, k) - mean[k]) / (sd[k] * std::sqrt(2.0))));
        EXPECT_GT(vornak_test::ks_p_value(std::move(cdf)), 1e-3) << "component " << k;
    }
    // Means within 5 Monte Carlo standard errors, the error from 40 batch means so
    // that the chains' autocorrelation counts.
    for (std::size_t k = 1; k < mean.size(); ++k) {
        std::vector<double> batches;
        for (std::size_t c = 0; c < 4; ++c)
            for (std::size_t b = 0; b < 10; ++b) {
                double s = 0.0;
                for (std::size_t d = b * 500; d < (b + 1) * 500; ++d) s += value(c, d, k);
                batches.push_back(s / 500.0);
            }
        double m = 0.0, v = 0.0;
        for (const double x : batches) m += x / 40.0;
        for (const double x : batches) v += (x - m) * (x - m) / 39.0;
        EXPECT_LT(std::fabs(m - mean[k]), 5.0 * std::sqrt(v / 40.0)) << "component " << k;
    }
}

TEST(HierarchicalFit, SameSeedSameBitsOnAnyThreadCount) {
    auto config = base_config();
    config.chains = 5;
    auto fit = [&] { return fit_hierarchical_mean(kSeries, kGroups, config); };
    const auto one = vornak_test::in_arena(1, fit);
    const auto many = vornak_test::in_arena(8, fit);
    ASSERT_TRUE(one.has_value() && many.has_value());
    EXPECT_EQ(one->chains(), many->chains());
    // The chains differ, which shows each chain gets its own seed, so equality across thread
    // counts is not trivial.
    EXPECT_NE(one->chains()[0], one->chains()[1]);
    const auto f1 = vornak_test::in_arena(1, [&] { return one->forecast(3, 9); });
    const auto f8 = vornak_test::in_arena(8, [&] { return many->forecast(3, 9); });
    ASSERT_TRUE(f1.has_value() && f8.has_value());
    EXPECT_EQ(f1->observation_paths, f8->observation_paths);
    EXPECT_EQ(f1->state_paths, f8->state_paths);
}

TEST(HierarchicalPosterior, DiagnosticsRows) {
    const auto fit = fit_hierarchical_mean(kSeries, kGroups, base_config());
    ASSERT_TRUE(fit.has_value());
    const auto report = fit->diagnostics();
    const std::vector<std::string> names = {
        "population_mean", "group_variance", "program_variance", "observation_variance", "group_mean[0]",
        "group_mean[1]",   "group_mean[2]",  "program_mean[0]",  "program_mean[1]",      "program_mean[2]",
        "program_mean[3]", "program_mean[4]"};
    ASSERT_EQ(report.params.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(report.params[i].name, names[i]);
    // Row 10 is program_mean[3] (4 scalars + 3 groups + index 3). Its mean over 2 chains × 10
    // draws is compared with a relative tolerance.
    double theta3 = 0.0;
    for (std::uint64_t c = 0; c < 2; ++c)
        for (std::uint64_t d = 0; d < 10; ++d) theta3 += fit->draw(c, d).program_means[3] / 20.0;
    EXPECT_NEAR(report.params[10].mean, theta3, 1e-12 * std::fabs(theta3));
}

// ---------------------------------------------------------------- forecast

// A posterior of P = 3 programs in G = 2 groups with the given draws per chain.
HierarchicalMeanPosterior posterior_of(std::vector<std::size_t> draws_per_chain, double sigma2 = 0.25,
                                       double theta0 = 1.0) {
    std::vector<std::vector<double>> chains;
    for (const std::size_t n : draws_per_chain) {
        std::vector<double> values;
        for (std::size_t d = 0; d < n; ++d) {
            const double shift = static_cast<double>(d);
            // Each draw has 9 values in the diagnostics order. These are population mean 0.5;
            // group, program and observation variances 1, 2 and sigma2; group means 0 and 3; then
            // program means theta0 + d, 2 − d and −4, so draws differ by their index d.
            for (const double v : {0.5, 1.0, 2.0, sigma2, 0.0, 3.0, theta0 + shift, 2.0 - shift, -4.0})
                values.push_back(v);
        }
        chains.push_back(std::move(values));
    }
    // Group index {0, 1, 0} puts programs 0 and 2 in group 0 and program 1 in group 1.
    return HierarchicalMeanPosterior(std::move(chains), {0, 1, 0}, {2, 2, 2}, 2, {2, 2, 2});
}

TEST(HierarchicalForecast, ChecksInOrder) {
    struct Case { HierarchicalMeanPosterior posterior; std::uint64_t horizon; Kind kind; std::string message; };
    auto ragged = posterior_of({2});
    // Dropping the last value leaves 17, not a multiple of the 9 values per draw, which the
    // forecast reports as an inconsistent program dimension.
    std::vector<std::vector<double>> broken = ragged.chains();
    broken[0].pop_back();
    // The horizon is checked before the chains (horizon 0 with no chains), then empty or unequal
    // chains, then size, then the draw contents. The size case is 2 chains × 2 draws × 3 programs
    // × 2,083,334 steps = 25,000,008.
    const Case cases[] = {
        {posterior_of({}), 0, Kind::InvalidConfiguration, "forecast horizon must be positive"},
        {posterior_of({}), 1, Kind::InvalidConfiguration, "every posterior chain must contain at least one draw"},
        {posterior_of({3, 0}), 1, Kind::InvalidConfiguration, "every posterior chain must contain at least one draw"},
        {posterior_of({10, 9}), 1, Kind::InvalidConfiguration,
         "every posterior chain must contain the same number of draws"},
        {posterior_of({2, 2}), 2'083'334, Kind::InvalidConfiguration,
         "hierarchical forecast would materialize 25000008 values, above the safety limit of 25 million; reduce "
         "whichever of its dimensions is large (chains, draws, series length, forecast horizon, or the model's "
         "state, component or group size)"},
        {HierarchicalMeanPosterior(broken, {0, 1, 0}, {2, 2, 2}, 2, {2, 2, 2}), 2, Kind::NumericalFailure,
         "posterior program dimension is inconsistent"},
        {posterior_of({1, 1}, 0.0), 2, Kind::NumericalFailure, "observation variance must be finite and strictly positive"},
        {posterior_of({1, 1}, 1.0, kNaN), 2, Kind::NumericalFailure, "posterior program mean is not finite"},
    };
    for (const auto& c : cases) {
        const auto f = c.posterior.forecast(c.horizon, 1);
        ASSERT_FALSE(f.has_value()) << c.message;
        EXPECT_EQ(f.error().kind, c.kind) << c.message;
        EXPECT_EQ(f.error().text, c.message);
    }
    // Two chains of 10 draws each pass every check.
    EXPECT_TRUE(posterior_of({10, 10}).forecast(2, 1).has_value());
}

TEST(HierarchicalForecast, ProgramMajorPathsAndRollups) {
    const auto posterior = posterior_of({2, 2});
    const std::size_t h = 4;
    const auto f = posterior.forecast(h, 21);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->draw_count(), 2u);
    EXPECT_EQ(f->horizon, h);
    EXPECT_EQ(f->group_count, 2u);
    EXPECT_EQ(f->group_index, (Index{0, 1, 0}));
    for (std::size_t c = 0; c < 2; ++c) {
        // Each chain's generator is seeded from the forecast seed 21, a tag and the chain index,
        // and is shared by that chain's draws in order.
        random::ChaCha8 gen(seeding::chain_seed(21, seeding::tag("FRCS_HIE"), c));
        for (std::size_t d = 0; d < 2; ++d) {
            const auto draw = posterior.draw(c, d);
            EXPECT_EQ(f->state_paths[c][d], std::vector(draw.program_means.begin(), draw.program_means.end()));
            ASSERT_EQ(f->observation_paths[c][d].size(), 3 * h);
            // Paths are program-major at index i·h + s, and noise is drawn program by program,
            // then step by step. The sd 0.5 comes from sigma2 = 0.25, and the state path is the
            // draw's program means.
            for (std::size_t i = 0; i < 3; ++i)
                for (std::size_t s = 0; s < h; ++s)
                    EXPECT_EQ(f->observation_paths[c][d][i * h + s],
                              draw.program_means[i] + 0.5 * random::standard_normal(gen));
        }
    }
    const auto groups = f->group_observation_paths();
    const auto total = f->total_observation_paths();
    ASSERT_TRUE(groups.has_value() && total.has_value());
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t d = 0; d < 2; ++d) {
            const auto& y = f->observation_paths[c][d];
            ASSERT_EQ((*groups)[c][d].size(), 2 * h);
            ASSERT_EQ((*total)[c][d].size(), h);
            for (std::size_t s = 0; s < h; ++s) {
                // Group rollups are group-major with h steps per group. Group 0 sums programs 0
                // and 2, group 1 is program 1 alone, and the total sums all three.
                EXPECT_EQ((*groups)[c][d][s], 0.0 + y[s] + y[2 * h + s]);
                EXPECT_EQ((*groups)[c][d][h + s], 0.0 + y[h + s]);
                EXPECT_EQ((*total)[c][d][s], 0.0 + y[s] + y[h + s] + y[2 * h + s]);
            }
        }
    const double ps[] = {0.5};
    // The quantile summaries equal the shared path_quantiles applied to the state and observation
    // paths.
    EXPECT_EQ(f->state_quantiles(ps).value(), forecast_common::path_quantiles(f->state_paths, ps).value());
    EXPECT_EQ(f->observation_quantiles(ps).value(), forecast_common::path_quantiles(f->observation_paths, ps).value());
    EXPECT_EQ(f->state_means_by_program().value().size(), 3u);
    EXPECT_EQ(f->observation_means().value().size(), 3 * h);
    // A default forecast has no chains and reports zero draws.
    EXPECT_EQ(HierarchicalMeanForecast{}.draw_count(), 0u);

    // Three values of 1.7e308, at step 0 of every program, make the total 5.1e308 and group 0's
    // sum 3.4e308. Both are beyond double range, so both rollups fail.
    auto overflowing = *f;
    overflowing.observation_paths[1][0][h] = 1.7e308;
    overflowing.observation_paths[1][0][0] = 1.7e308;
    overflowing.observation_paths[1][0][2 * h] = 1.7e308;
    EXPECT_EQ(overflowing.total_observation_paths().error(),
              BayesianForecastError::numerical_failure("a forecast rollup total is not finite"));
    EXPECT_EQ(overflowing.group_observation_paths().error(),
              BayesianForecastError::numerical_failure("a forecast rollup total is not finite"));
}

TEST(HierarchicalForecast, FailedReservationIsAnError) {
    // Each allocation of the forecast fails in turn: the per-draw reservation comes
    // back as its own error, and no failure ends the process.
    const auto posterior = posterior_of({1});
    bool reservation_seen = false;
    // Each k moves the injected failure one allocation later. The loop stops once the reservation
    // error appears, or after 40 tries.
    for (long k = 0; k < 40 && !reservation_seen; ++k) {
        vornak_test::in_arena(1, [&] {
            // The failure point is armed for this attempt only and reset to -1 on both paths, so
            // the checks that follow can allocate normally.
            vornak_test::t_fail_after = k;
            try {
                const auto f = posterior.forecast(3, 1);
                vornak_test::t_fail_after = -1;
                if (!f.has_value()) {
                    EXPECT_EQ(f.error(), BayesianForecastError::invalid_configuration(
                                             "could not reserve posterior predictive storage: std::bad_alloc"));
                    reservation_seen = true;
                }
            } catch (const std::bad_alloc&) {
                vornak_test::t_fail_after = -1;
            }
            return 0;
        });
    }
    EXPECT_TRUE(reservation_seen);
}

}  // namespace
