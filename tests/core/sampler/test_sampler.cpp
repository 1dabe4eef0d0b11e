/*
 * Tests for the sampler front end. They cover the order in which configuration rules reject
 * settings, the pinned per-chain seed streams, the search for a starting point, the graph and
 * start-vector checks run before sampling, and the mapping of draws to constrained space.
 * End-to-end runs check the result's shapes, that results are bit-identical across thread counts,
 * the cap on pool size, and the single final progress line. Most tests go through the `quick`
 * helper, which sets small chain, warm-up and draw counts so that full runs stay fast.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "base/seeding.hpp"
#include "sampler/nuts.hpp"
#include "sampler/sampler.hpp"
#include "sampler_models.hpp"

using namespace vornak;
using namespace vornak::test_models;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The largest 64-bit count, used to push products and sums of chains, warmup and draws past any
// limit.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Small runs by default: 2 chains of 30 warm-up and 20 kept transitions, so full samplings finish
// quickly.
SamplerConfig quick(std::uint64_t chains = 2, std::uint64_t warmup = 30, std::uint64_t draws = 20) {
    SamplerConfig c;
    c.chains = chains;
    c.warmup = warmup;
    c.draws = draws;
    return c;
}

// Turns a result into text so that a test can compare it with an expected message: a success reads
// "<sampled>", which matches no error and makes a failure print readably.
std::string error_of(const std::expected<SampleResult, std::string>& r) { return r ? "<sampled>" : r.error(); }

// ---------------------------------------------------------------- settings

struct ConfigCase {
    const char* name;
    std::function<void(SamplerConfig&)> change;
    const char* message;  // empty: accepted
};

// Cases are checked one at a time from default settings. Cases that change two fields pin which
// rule fires first: chain and draw counts, then warmup, then the step size, then target_accept,
// then tree depth, then leapfrog steps.
TEST(SamplerConfig, RulesInOrder) {
    const std::vector<ConfigCase> cases = {
        {"defaults", [](SamplerConfig&) {}, ""},
        {"no chains", [](SamplerConfig& c) { c.chains = 0; }, "chains and draws must be positive"},
        {"no draws", [](SamplerConfig& c) { c.draws = 0; }, "chains and draws must be positive"},
        {"no chains before no warmup", [](SamplerConfig& c) { c.chains = 0; c.warmup = 0; },
         "chains and draws must be positive"},
        {"no warmup", [](SamplerConfig& c) { c.warmup = 0; }, "warmup must be positive"},
        {"negative zero step", [](SamplerConfig& c) { c.step_size = -0.0; }, ""},
        {"negative step", [](SamplerConfig& c) { c.step_size = -1e-300; }, "step_size must be finite and nonnegative"},
        {"infinite step", [](SamplerConfig& c) { c.step_size = kInf; }, "step_size must be finite and nonnegative"},
        {"NaN step", [](SamplerConfig& c) { c.step_size = kNaN; }, "step_size must be finite and nonnegative"},
        {"large finite step", [](SamplerConfig& c) { c.step_size = 1.7e307; }, ""},
        {"step whose tenfold overflows", [](SamplerConfig& c) { c.step_size = 1.8e307; },
         "step_size is too large: 10 * step_size must be finite"},
        {"largest double step", [](SamplerConfig& c) { c.step_size = std::numeric_limits<double>::max(); },
         "step_size is too large: 10 * step_size must be finite"},
        {"huge step before bad target", [](SamplerConfig& c) { c.step_size = 1e308; c.target_accept = 0.0; },
         "step_size is too large: 10 * step_size must be finite"},
        {"NaN step before bad target", [](SamplerConfig& c) { c.step_size = kNaN; c.target_accept = 0.0; },
         "step_size must be finite and nonnegative"},
        {"target 0", [](SamplerConfig& c) { c.target_accept = 0.0; }, "target_accept must be finite and strictly between 0 and 1"},
        {"target 1", [](SamplerConfig& c) { c.target_accept = 1.0; }, "target_accept must be finite and strictly between 0 and 1"},
        {"target NaN", [](SamplerConfig& c) { c.target_accept = kNaN; }, "target_accept must be finite and strictly between 0 and 1"},
        {"target inf", [](SamplerConfig& c) { c.target_accept = kInf; }, "target_accept must be finite and strictly between 0 and 1"},
        {"target subnormal", [](SamplerConfig& c) { c.target_accept = std::numeric_limits<double>::denorm_min(); }, ""},
        {"target just below 1", [](SamplerConfig& c) { c.target_accept = std::nextafter(1.0, 0.0); }, ""},
        {"depth 0", [](SamplerConfig& c) { c.max_tree_depth = 0; }, "max_tree_depth must be between 1 and 63"},
        {"depth 63", [](SamplerConfig& c) { c.max_tree_depth = 63; }, ""},
        {"depth 64 under HMC", [](SamplerConfig& c) { c.max_tree_depth = 64; c.static_hmc = true; },
         "max_tree_depth must be between 1 and 63"},
        {"depth before leapfrog", [](SamplerConfig& c) { c.max_tree_depth = 64; c.num_leapfrog_steps = 0; },
         "max_tree_depth must be between 1 and 63"},
        {"no leapfrog steps under NUTS", [](SamplerConfig& c) { c.num_leapfrog_steps = 0; },
         "num_leapfrog_steps must be positive"},
        {"transition records at the limit", [](SamplerConfig& c) { c.chains = 5; c.warmup = 1; c.draws = 4'999'999; }, ""},
        {"one transition record too many", [](SamplerConfig& c) { c.chains = 5; c.warmup = 1; c.draws = 5'000'000; },
         "sampling's transition records would hold 25000005 values, above the safety limit of 25000000; reduce "
         "chains, warmup or draws"},
        {"transition records overflow", [](SamplerConfig& c) { c.chains = kMax; c.draws = 3; },
         "sampling's transition records size overflows the safety limit of 25000000 values; reduce chains, "
         "warmup or draws"},
        {"warmup plus draws saturates", [](SamplerConfig& c) { c.chains = 1; c.warmup = kMax; c.draws = kMax; },
         "sampling's transition records would hold 18446744073709551615 values, above the safety limit of "
         "25000000; reduce chains, warmup or draws"},
    };
    // Each case starts from a fresh default config, so only its own change is tested.
    for (const ConfigCase& k : cases) {
        SamplerConfig c;
        k.change(c);
        const auto r = c.validate();
        // An empty expected message means the settings must be accepted.
        if (std::string(k.message).empty())
            EXPECT_TRUE(r.has_value()) << k.name << ": " << r.error();
        else
            EXPECT_EQ(r ? "<accepted>" : r.error(), k.message) << k.name;
    }
}

// A batch cell runs with threads 0 and with progress off, whatever the batch asked for. Chains,
// kernel and metric are copied through unchanged.
TEST(SamplerConfig, BatchCellsRunOnTheCurrentPoolWithoutDisplay) {
    BatchSamplerConfig b;
    b.chains = 3;
    b.progress = true;
    b.static_hmc = true;
    b.metric = MetricKind::Dense;
    const SamplerConfig c = b.cell_config();
    EXPECT_EQ(c.threads, 0u);
    EXPECT_FALSE(c.progress);
    EXPECT_EQ(c.chains, 3u);
    EXPECT_TRUE(c.static_hmc);
    EXPECT_EQ(c.metric, MetricKind::Dense);
}

// ---------------------------------------------------------------- seeds

TEST(SamplerSeeds, FitStreamOfChainsZeroAndOne) {
    // Chain 0's seed equals the stream seed itself, and chain 1's differs. The pinned values fail
    // if seed derivation changes.
    EXPECT_EQ(seeding::stream_seed(42, sampler::kFitStream), 9652714933782448856ULL);
    EXPECT_EQ(seeding::chain_seed(42, sampler::kFitStream, 0), 9652714933782448856ULL);
    EXPECT_EQ(seeding::chain_seed(42, sampler::kFitStream, 1), 3640615882375388953ULL);
}

// The driver hands chain c the "SMPL_FIT" generator of chain c: chain 1 of a run is
// the kernel run alone on that seed from the searched start.
TEST(SamplerSeeds, ChainRunsOnItsOwnStreams) {
    // Three independent normal coordinates make a quick, well-behaved target.
    const Graph g = iid_normal(3);
    SamplerConfig c = quick(2);
    c.seed = 42;
    const auto run = sample(g, c);
    ASSERT_TRUE(run) << run.error();

    // Repeats the driver's start search for chain 1 with the same seed, so the lone kernel run
    // below starts where the driver's chain 1 started.
    const auto start = sampler::search_start(g, own_binding(g), 42, 1);
    ASSERT_TRUE(start);
    // The generator is seeded with chain 1's pinned seed from the test above. The draws and step
    // size must then match the driver's chain 1 exactly.
    auto alone = nuts::run_chain_bound_unguarded(g, own_binding(g), KernelSettings::from(c),
                                                 random::ChaCha8(3640615882375388953ULL),
                                                 std::span<const double>(*start), nullptr);
    ASSERT_TRUE(alone);
    EXPECT_EQ(run->samples[1], alone->draws);
    EXPECT_EQ(run->step_sizes[1], alone->step_size);
}

// ---------------------------------------------------------------- start search

TEST(StartSearch, FirstTryIsTheMantissaDrawOfTheInitStream) {
    const Graph g = iid_normal(3);
    const auto start = sampler::search_start(g, own_binding(g), 7, 2);
    ASSERT_TRUE(start);
    // The start search draws from its own "SMPLINIT" stream, keyed by seed and chain index, apart
    // from the fit stream.
    random::ChaCha8 rng(seeding::chain_seed(7, seeding::tag("SMPLINIT"), 2));
    for (const double x : *start) {
        // OR-ing the top 52 random bits into the bit pattern of 1.0 gives a double in [1, 2).
        const double v = std::bit_cast<double>(0x3FF0000000000000ULL | (rng.next_u64() >> 12));
        // Maps [1, 2) onto [-2, 2). For example, v = 1.25 gives -2 + 4 * 0.25 = -1.
        EXPECT_EQ(x, -2.0 + 4.0 * (v - 1.0));
    }
}

TEST(StartSearch, FallsBackToTheOriginThenFails) {
    const Graph only_origin = needle();
    // The uniform tries find no valid point here, but the origin does, so the search returns a
    // single zero.
    const auto origin = sampler::search_start(only_origin, own_binding(only_origin), 1, 0);
    ASSERT_TRUE(origin) << origin.error();
    EXPECT_EQ(*origin, std::vector<double>{0.0});

    const Graph g = nowhere();
    // With no valid point anywhere, the error names the chain index passed in, here 3.
    const auto none = sampler::search_start(g, own_binding(g), 1, 3);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(),
              "chain 3: no initial point with a finite log density and gradient was found (100 uniform draws on "
              "(-2, 2) in unconstrained space, then the origin); pass init= with a valid starting point");
}

TEST(StartSearch, FailedChainFailsTheRunWithTheFirstRecordedMessage) {
    SamplerConfig c = quick(4);
    c.threads = 1;  // one worker: chain 0 fails first and the others are skipped
    // Only the "chain 0: " prefix is compared; the rest is the start-search message.
    EXPECT_EQ(error_of(sample(nowhere(), c)).substr(0, 9), "chain 0: ");
}

// ---------------------------------------------------------------- graph checks

TEST(DiscreteLatent, SortedDeduplicatedTriples) {
    Graph g;
    // b is added before a so that the sorted output order (a then b) differs from the order the
    // parameters were added.
    const NodeId b = g.add_param_with_transform("b", ParamTransform::identity());
    const NodeId a = g.add_param_with_transform("a", ParamTransform::identity());
    const NodeId half = constant(g, 0.5);
    g.add_node(Op::BernoulliLogp{b, half});
    // b feeds a second Bernoulli term through Exp. It must still be listed once.
    g.add_node(Op::BernoulliLogp{g.add_node(Op::Exp{b}), half});  // reaches b again
    g.add_node(Op::PoissonLogp{a, constant(g, 2.0)});
    // A parameter used only as a Poisson rate is not a discrete latent value and is not flagged.
    g.add_node(Op::PoissonLogp{constant(g, 1.0), a});  // the rate is no latent discrete value
    const auto r = sampler::reject_discrete_latent_parameters(g);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "discrete latent parameter(s) 'a' (Poisson), 'b' (Bernoulli) cannot be sampled with HMC/NUTS: "
              "gradient-based samplers evolve a continuous state, so a discrete parameter requires "
              "marginalisation or a discrete transition kernel. Bernoulli and Poisson priors are available for "
              "prior-predictive simulation only; for discrete observations use a Bernoulli-logit or Poisson-log "
              "observation likelihood instead.");
    // A coordinate outside the name list is named "<unknown>".
    Graph unnamed;
    // Parameter 4 has no name entry, so the message falls back to "<unknown>".
    unnamed.add_node(Op::BernoulliLogp{unnamed.add_node(Op::Param{4}), constant(unnamed, 0.5)});
    const auto u = sampler::reject_discrete_latent_parameters(unnamed);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().substr(0, 50), "discrete latent parameter(s) '<unknown>' (Bernoull");
    // A purely continuous model passes.
    EXPECT_TRUE(sampler::reject_discrete_latent_parameters(iid_normal(2)));
}

TEST(GraphChecks, DrawLimitWithTheRealParameterCount) {
    const Graph g = iid_normal(40);  // 43 values per draw
    // One chain of 24,000,000 draws at 43 values each is 1,032,000,000 values, which is over the
    // 1e9 limit. With 23,000,000 draws it is 989,000,000, which is accepted.
    const auto r = sampler::checked_initial(g, own_binding(g), 1, 24'000'000, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "sampling would hold 1032000000 values, above the safety limit of 1000000000; reduce chains or "
              "draws, or the number of parameters");
    EXPECT_TRUE(sampler::checked_initial(g, own_binding(g), 1, 23'000'000, std::nullopt));
}

TEST(GraphChecks, StartVectors) {
    // Every malformed start below gets this single shape message, whether a vector is missing,
    // short, NaN or infinite.
    const std::string shape = "init must contain one finite unconstrained parameter vector per chain";
    const Graph g = iid_normal(2);
    const std::vector<std::pair<const char*, sampler::InitialValues>> bad = {
        {"one vector too few", {{0.0, 0.0}}},
        {"one value short", {{0.0, 0.0}, {0.0}}},
        {"a NaN entry", {{0.0, 0.0}, {kNaN, 0.0}}},
        {"an infinite entry", {{0.0, -kInf}, {0.0, 0.0}}},
    };
    for (const auto& [name, init] : bad) {
        EXPECT_EQ(error_of(sample(g, quick(2), init)), shape) << name;
    }
    // Two finite vectors of length 2, one per chain, are accepted.
    EXPECT_TRUE(sample(g, quick(2), sampler::InitialValues{{0.5, -0.5}, {1.0, 1.0}}));

    const Graph guarded = needle();
    // Supplied starts are checked for a finite log density. At 1.0 the needle model gives -inf.
    EXPECT_EQ(error_of(sample(guarded, quick(1), sampler::InitialValues{{1.0}})),
              "initial log density is not finite at the supplied initialization (-inf)");

    // sqrt(x) at 0: a finite log density with an infinite slope.
    Graph root;
    const NodeId x = root.add_param_with_transform("x", ParamTransform::identity());
    // The sqrt node itself is the log-density term, so at x = 0 the density is finite but the
    // gradient is infinite. This shows that the gradient is checked separately.
    root.logp_terms.push_back(root.add_node(Op::Elementwise{ElementwiseOp::Sqrt, x, std::nullopt}));
    EXPECT_EQ(error_of(sample(root, quick(1), sampler::InitialValues{{0.0}})),
              "initial gradient for parameter 'x' is not finite at the supplied initialization (inf)");
}

TEST(KernelStart, LengthAndFiniteness) {
    const std::vector<double> two = {1.0, 2.0};
    const std::vector<double> nan = {1.0, kNaN};
    // No init gives a zero vector of the requested length.
    EXPECT_EQ(*sampler::kernel_initial_position(std::nullopt, 3), std::vector<double>(3, 0.0));
    EXPECT_EQ(*sampler::kernel_initial_position(std::span<const double>(two), 2), two);
    EXPECT_EQ(sampler::kernel_initial_position(std::span<const double>(two), 3).error(),
              "init must be a finite unconstrained vector of length 3, got length 2");
    EXPECT_EQ(sampler::kernel_initial_position(std::span<const double>(nan), 2).error(),
              "init must contain only finite unconstrained values");
}

// ---------------------------------------------------------------- constraining

TEST(Constrain, UnconstrainedDrawsOnlyWithATransform) {
    // Two chains with two one-dimensional draws each. The draws are reset before each call below.
    std::vector<ChainResult> chains(2);
    chains[0].draws = {{0.0}, {1.0}};
    chains[1].draws = {{-1.0}, {2.0}};
    const Graph identity = scalar_normal();
    auto plain = sampler::constrain_chains(identity, chains);
    ASSERT_TRUE(plain);
    // Under an identity transform no separate unconstrained copy is kept.
    EXPECT_EQ(plain->unconstrained, nullptr);
    EXPECT_EQ(plain->constrained[1][0], std::vector<double>{-1.0});

    chains[0].draws = {{0.0}, {1.0}};
    chains[1].draws = {{-1.0}, {2.0}};
    const Graph positive = positive_scale();
    auto scaled = sampler::constrain_chains(positive, chains);
    ASSERT_TRUE(scaled);
    ASSERT_NE(scaled->unconstrained, nullptr);
    // With a positive transform both copies are kept. Unconstrained 2.0 becomes exp(2.0) on the
    // constrained side.
    EXPECT_EQ((*scaled->unconstrained)[1][1], std::vector<double>{2.0});
    EXPECT_EQ(scaled->constrained[1][1], std::vector<double>{std::exp(2.0)});

    chains[0].draws = {{0.0}, {800.0}};  // e^800 overflows
    // Only chain 0 is passed. Its draw at 800 overflows exp, and the error names the parameter.
    const auto overflow = sampler::constrain_chains(positive, std::span<ChainResult>(chains.data(), 1));
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error(), "sampled parameter 'sigma' is nonfinite after transformation");
}

// ---------------------------------------------------------------- runs

TEST(SampleRun, ShapesNamesAndTelemetry) {
    const Graph g = positive_scale();
    // 3 chains, 25 warm-up and 15 draws, so each chain has 40 transition records. Index 24 is the
    // last warm-up record and 25 is the first kept draw.
    SamplerConfig c = quick(3, 25, 15);
    const auto r = sample(g, c);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->samples.size(), 3u);
    ASSERT_NE(r->unconstrained_samples, nullptr);
    EXPECT_EQ(r->param_names, std::vector<std::string>{"sigma"});
    for (std::size_t chain = 0; chain < 3; ++chain) {
        ASSERT_EQ(r->samples[chain].size(), 15u);
        ASSERT_EQ(r->transitions[chain].size(), 40u);
        EXPECT_TRUE(r->transitions[chain][24].is_warmup);
        EXPECT_FALSE(r->transitions[chain][25].is_warmup);
        for (std::size_t d = 0; d < 15; ++d)
            EXPECT_EQ(r->samples[chain][d][0], std::exp((*r->unconstrained_samples)[chain][d][0]));
    }
    EXPECT_EQ(r->accept_rates.size(), 3u);
    EXPECT_EQ(r->step_sizes.size(), 3u);
    EXPECT_EQ(r->total_divergences(), r->divergences[0] + r->divergences[1] + r->divergences[2]);
    const auto plain = sample(iid_normal(2), c);
    ASSERT_TRUE(plain);
    // An identity-transformed model has no unconstrained copy in the result.
    EXPECT_EQ(plain->unconstrained_samples, nullptr);
}

TEST(SampleRun, ParameterFreeGraph) {
    Graph g;
    // The only log-density term uses constants, so there is no parameter to sample.
    g.logp_terms.push_back(g.add_node(Op::NormalLogp{constant(g, 0.5), constant(g, 0.0), constant(g, 1.0)}));
    for (const bool hmc : {false, true}) {
        SamplerConfig c = quick(2, 5, 4);
        c.static_hmc = hmc;
        const auto r = sample(g, c);
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(r->samples.size(), 2u);
        ASSERT_EQ(r->samples[1].size(), 4u);
        // Both kernels still produce the requested draw count, and each draw is an empty vector.
        EXPECT_TRUE(r->samples[1][3].empty());
    }
}

// Chains depend only on the seed, the chain index and the stream: the same bits on
// any pool and in every run.
TEST(SampleRun, SameBitsOnAnyThreadCount) {
    const Graph g = eight_schools();
    for (const bool hmc : {false, true}) {
        SamplerConfig c = quick(4, 60, 40);
        c.static_hmc = hmc;
        c.seed = 2024;
        std::vector<SampleResult> runs;
        // Thread count 0 appears twice, so run-to-run repeatability on the same pool is checked as
        // well as agreement across pool sizes.
        for (const std::uint64_t threads : {0, 1, 8, 0}) {
            c.threads = threads;
            auto r = sample(g, c);
            ASSERT_TRUE(r) << r.error();
            runs.push_back(std::move(*r));
        }
        for (std::size_t k = 1; k < runs.size(); ++k) {
            EXPECT_EQ(runs[k].samples, runs[0].samples);
            EXPECT_EQ(runs[k].step_sizes, runs[0].step_sizes);
            for (std::size_t chain = 0; chain < 4; ++chain) {
                const auto& a = runs[0].transitions[chain];
                const auto& b = runs[k].transitions[chain];
                ASSERT_EQ(a.size(), b.size());
                for (std::size_t i = 0; i < a.size(); ++i) {
                    // The acceptance statistics are compared by bit pattern, so even the last bit
                    // must agree; NaN compares equal to NaN, and -0.0 differs from 0.0.
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(a[i].accept_prob), std::bit_cast<std::uint64_t>(b[i].accept_prob));
                    EXPECT_EQ(a[i].num_leapfrog_steps, b[i].num_leapfrog_steps);
                }
            }
        }
    }
}

TEST(SampleRun, ThreadCountsAboveTheCapAreRefused) {
    // 4097 is one above the cap. 2^32 and the 64-bit maximum check that large requests are refused
    // and reported with the value as given.
    for (const std::uint64_t threads : {std::uint64_t{4097}, std::uint64_t{1} << 32, kMax}) {
        SamplerConfig c = quick(1);
        c.threads = threads;
        EXPECT_EQ(error_of(sample(iid_normal(1), c)),
                  fmt::format("could not build sampler thread pool: {} threads requested, above the limit of 4096",
                              threads));
    }
}

// The display's final line is written once, after a failed chain or pool too.
TEST(SampleRun, ProgressLineAfterAFailedRun) {
    struct Case {
        const char* name;
        Graph graph;
        std::uint64_t threads;
    };
    // One run fails in the start search and one fails when building the pool (5000 threads is
    // above the 4096 cap). Each covers a separate failure path with progress on.
    const Case cases[] = {{"no start point", nowhere(), 0}, {"pool refused", iid_normal(1), 5000}};
    for (const Case& k : cases) {
        SamplerConfig c = quick(2);
        c.progress = true;
        c.threads = k.threads;
        testing::internal::CaptureStderr();
        const auto r = sample(k.graph, c);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(r) << k.name;
        std::size_t finals = 0;
        // Counts every occurrence of the final line in the captured standard error. Exactly one is
        // allowed.
        for (std::size_t at = err.find("Sampling done"); at != std::string::npos;
             at = err.find("Sampling done", at + 1))
            ++finals;
        EXPECT_EQ(finals, 1u) << k.name << ": " << err;
    }
}

}  // namespace
