// Forecasting foundations: the iteration plan and size guard with their texts, the
// error and prior types, chain seeding and the parallel runners (same bits on any
// thread count, early stop, no lost errors; the all-chains runner reports the lowest
// failing chain), path splitting and summaries against NumPy, Cholesky and triangular
// solves, and the inverse-gamma conditional draw.
#include <gtest/gtest.h>

#include <boost/math/special_functions/gamma.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "base/random.hpp"
#include "base/seeding.hpp"
#include "base/stop.hpp"
#include "conjugate/bayesian_forecast.hpp"
#include "forecast/common.hpp"
#include "support/arena.hpp"
#include "support/reference.hpp"

// The Gibbs runner must allocate nothing between two sweeps of a chain.
#include "allocation_counter.hpp"

namespace {

using namespace vornak;
namespace fc = forecast_common;
using Error = BayesianForecastError;
using Kind = BayesianForecastError::Kind;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Fixture files live under the build-time data directory.
std::string data_path(const std::string& name) { return std::string(VORNAK_TEST_DATA_DIR) + "/" + name; }

// ---------------------------------------------------------------- schedule and limits

TEST(GibbsSchedule, ChecksRunInOrder) {
    // Each case breaks exactly the check it names while the later values may be invalid too, which
    // pins the order: chains, then draws, then thinning, then overflow of warmup + draws *
    // thinning.
    struct Case { std::uint64_t chains, warmup, draws, thinning; const char* message; };
    const Case cases[] = {
        {0, 0, 0, 0, "number of chains must be positive"},
        {1, 0, 0, 0, "number of posterior draws must be positive"},
        {1, 0, 1, 0, "thinning must be positive"},
        {0, kMax, 1, 1, "number of chains must be positive"},
        {1, kMax, 1, 1, "warmup, draws, and thinning imply too many iterations"},
        {1, 0, 1ULL << 32, 1ULL << 32, "warmup, draws, and thinning imply too many iterations"},
        {1, 1, kMax, 1, "warmup, draws, and thinning imply too many iterations"},
    };
    for (const auto& c : cases) {
        const auto s = GibbsSchedule::create(c.chains, c.warmup, c.draws, c.thinning);
        ASSERT_FALSE(s.has_value()) << c.message;
        EXPECT_EQ(s.error().kind, Kind::InvalidConfiguration);
        // Every message carries the invalid configuration prefix.
        EXPECT_EQ(s.error().message(), std::string("invalid configuration: ") + c.message);
    }
    // The largest plans that fit still build.
    EXPECT_EQ(GibbsSchedule::create(1, kMax - 1, 1, 1)->total(), kMax);
    EXPECT_EQ(GibbsSchedule::create(1, 0, kMax, 1)->total(), kMax);
}

TEST(GibbsSchedule, RetainsTheLastIterationOfEachThinningBlock) {
    // kept lists the iteration indices, counted from 0, whose state is recorded.
    struct Case { std::uint64_t warmup, draws, thinning, total; std::vector<std::uint64_t> kept; };
    const Case cases[] = {
        {0, 1, 1, 1, {0}},
        {3, 4, 2, 11, {4, 6, 8, 10}},
        {2, 3, 1, 5, {2, 3, 4}},
        {0, 2, 3, 6, {2, 5}},
    };
    for (const auto& c : cases) {
        const auto s = GibbsSchedule::create(2, c.warmup, c.draws, c.thinning);
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(s->total(), c.total);
        std::vector<std::uint64_t> kept;
        // Scans three past the end so indices beyond the plan are also asked about; the erase
        // below drops them.
        for (std::uint64_t i = 0; i < s->total() + 3; ++i)
            if (s->retains(i)) kept.push_back(i);
        // Nothing past the plan would be retained by the runner, which stops at total.
        kept.erase(std::remove_if(kept.begin(), kept.end(), [&](auto i) { return i >= s->total(); }), kept.end());
        EXPECT_EQ(kept, c.kept) << c.warmup << " " << c.draws << " " << c.thinning;
    }
}

TEST(GibbsSchedule, FitSizeGuard) {
    const std::string hint =
        "; reduce whichever of its dimensions is large (chains, draws, series length, forecast horizon, or the "
        "model's state, component or group size)";
    const auto s = *GibbsSchedule::create(5, 0, 1'000'000, 1);
    // 5 x 10^6 x 5 = 25,000,000 exactly: at the limit passes.
    EXPECT_TRUE(s.check_fit_size("local-level fit", {5}, {}).has_value());
    EXPECT_TRUE(s.check_fit_size("local-level fit", {5}, {25'000'000}).has_value());

    const auto one = *GibbsSchedule::create(1, 0, 1, 1);
    // One chain and one draw: a per-draw product of 25,000,001 is reported as exceeded and carries
    // that size.
    auto over = one.check_fit_size("local-level fit", {25'000'001}, {});
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().kind, AllocationLimitError::Kind::Exceeded);
    EXPECT_EQ(over.error().size, 25'000'001u);
    EXPECT_EQ(over.error().message(),
              "local-level fit would materialize 25000001 values, above the safety limit of 25 million" + hint);
    // to_forecast_error turns the limit error into an invalid configuration carrying the same
    // text.
    EXPECT_EQ(over.error().to_forecast_error(),
              Error::invalid_configuration(over.error().message()));
    EXPECT_EQ(over.error().to_forecast_error().message(), "invalid configuration: " + over.error().message());

    // Overflow left to right: a later zero does not rescue an overflowed product.
    for (const auto& per_draw : {std::vector<std::uint64_t>{1ULL << 32, 1ULL << 32},
                                 std::vector<std::uint64_t>{1ULL << 63, 4, 0}}) {
        // 2^32 * 2^32 overflows at once; 2^63 * 4 overflows before the trailing zero is reached.
        auto overflow = one.check_fit_size("local-level fit", per_draw, {});
        ASSERT_FALSE(overflow.has_value());
        EXPECT_EQ(overflow.error().kind, AllocationLimitError::Kind::Overflow);
        EXPECT_EQ(overflow.error().message(),
                  "local-level fit size overflows and exceeds the safety limit of 25 million values" + hint);
    }

    // The working product is examined only after the draws pass, with the same label.
    auto working = one.check_fit_size("trend fit", {3}, {kMax, 2});
    ASSERT_FALSE(working.has_value());
    EXPECT_EQ(working.error().kind, AllocationLimitError::Kind::Overflow);
    EXPECT_EQ(working.error().label, "trend fit");
    // Per-draw is checked first, so its exceeded error wins over the working overflow.
    auto both = one.check_fit_size("trend fit", {30'000'000}, {kMax, 2});
    ASSERT_FALSE(both.has_value());
    EXPECT_EQ(both.error().kind, AllocationLimitError::Kind::Exceeded);
    EXPECT_EQ(both.error().size, 30'000'000u);
    // 5,000,001 * 5 = 25,000,005, reported as the working size.
    auto big_working = one.check_fit_size("trend fit", {3}, {5'000'001, 5});
    ASSERT_FALSE(big_working.has_value());
    EXPECT_EQ(big_working.error().size, 25'000'005u);
}

TEST(AllocationLimit, LimitDisplay) {
    struct Case { std::uint64_t limit; const char* shown; };
    // Whole millions display as "N million"; any other limit is shown in digits.
    const Case cases[] = {{25'000'000, "25 million"}, {50'000'000, "50 million"}, {1'000'000, "1 million"},
                          {25'000'001, "25000001"}, {1'500'000, "1500000"}, {999, "999"}};
    for (const auto& c : cases) {
        // The factors multiply to twice the limit, so every case fails with that product in the
        // text.
        const auto e = AllocationLimitError::check("hierarchical posterior", {c.limit, 2}, c.limit);
        ASSERT_FALSE(e.has_value());
        EXPECT_EQ(e.error().message(),
                  fmt::format("hierarchical posterior would materialize {} values, above the safety limit of {}; "
                              "reduce whichever of its dimensions is large (chains, draws, series length, forecast "
                              "horizon, or the model's state, component or group size)",
                              c.limit * 2, c.shown));
    }
    // A product equal to the limit passes and returns the product.
    EXPECT_EQ(AllocationLimitError::check("x", {50'000'000}, 50'000'000).value(), 50'000'000u);
}

TEST(BayesianForecastError, KindsAndDisplay) {
    // The numeric values of the kinds are pinned.
    EXPECT_EQ(static_cast<int>(Kind::InvalidConfiguration), 0);
    EXPECT_EQ(static_cast<int>(Kind::InvalidObservations), 1);
    EXPECT_EQ(static_cast<int>(Kind::NumericalFailure), 2);
    EXPECT_EQ(Error::invalid_configuration("a").message(), "invalid configuration: a");
    EXPECT_EQ(Error::invalid_observations("b").message(), "invalid observations: b");
    EXPECT_EQ(Error::numerical_failure("c").message(), "numerical failure: c");
}

TEST(InverseGammaPrior, ShapeIsCheckedBeforeScale) {
    // Negative zero is rejected as not strictly positive, alongside NaN and both infinities.
    const double bad[] = {0.0, -0.0, -1.0, kNaN, kInf, -kInf};
    for (double v : bad) {
        auto shape = bayesian_forecast::InverseGammaPrior::create(v, 1.0);
        ASSERT_FALSE(shape.has_value()) << v;
        EXPECT_EQ(shape.error(), Error::invalid_configuration("inverse-gamma shape must be finite and strictly positive"));
        auto scale = bayesian_forecast::InverseGammaPrior::create(1.0, v);
        ASSERT_FALSE(scale.has_value()) << v;
        EXPECT_EQ(scale.error(), Error::invalid_configuration("inverse-gamma scale must be finite and strictly positive"));
        // When both are bad the shape message wins, since the shape is checked first.
        auto both = bayesian_forecast::InverseGammaPrior::create(v, v);
        ASSERT_FALSE(both.has_value());
        EXPECT_EQ(both.error().text, "inverse-gamma shape must be finite and strictly positive");
    }
    // The smallest subnormal is accepted for both parameters.
    const auto tiny = bayesian_forecast::InverseGammaPrior::create(5e-324, 5e-324);
    ASSERT_TRUE(tiny.has_value());
    EXPECT_EQ(tiny->shape(), 5e-324);
    // check_variance_prior puts its label before the scale message; shape 2 is valid here, so only
    // the scale fails.
    EXPECT_EQ(bayesian_forecast::check_variance_prior("process-variance prior", 2.0, -0.0).error().message(),
              "invalid configuration: process-variance prior scale must be finite and strictly positive");
}

// ---------------------------------------------------------------- seeds and start values

TEST(ChainSeeds, GoldenValues) {
    // Computed independently from the mixing formulas.
    const std::uint64_t fit = seeding::tag("FIT_LOCL");
    // Golden values: any change to the seed mixing functions or to the tag changes these exactly.
    EXPECT_EQ(seeding::chain_seed(42, fit, 0), 10599309459771762016ULL);
    EXPECT_EQ(seeding::chain_seed(42, fit, 1), 15444363038652302769ULL);
    EXPECT_EQ(seeding::stream_seed(seeding::chain_seed(42, fit, 0), fc::start_tag), 18082987251912795970ULL);
    EXPECT_EQ(fc::start_tag, 0x53544152545F5054ULL);
}

// Replays fixed 64-bit outputs, to pin the exact use of generator output.
struct Replay {
    std::vector<std::uint64_t> outputs;
    std::size_t next = 0;
    std::uint64_t next_u64() { return outputs.at(next++); }
    // The 32-bit output is the low half of the next 64-bit one.
    std::uint32_t next_u32() { return static_cast<std::uint32_t>(next_u64()); }
};

TEST(StartValues, OffsetUsesTheTopMantissaBits) {
    // The offset is -2 + 4 * (x >> 12) / 2^52, so only the top 52 bits matter and the step is
    // 2^-50.
    struct Case { std::uint64_t x; double u; };
    const Case cases[] = {
        {0, -2.0},
        {0xFFFFFFFFFFFFFFFFULL, 2.0 - 0x1p-50},
        {0x8000000000000000ULL, 0.0},
        {0x4000000000000FFFULL, -1.0},  // the low 12 bits are dropped
        {0x0000000000001000ULL, -2.0 + 0x1p-50},
    };
    for (const auto& c : cases) {
        Replay g{{c.x}};
        EXPECT_EQ(fc::uniform_start_offset(g), c.u) << std::hex << c.x;
        // Exactly one generator output is consumed per offset.
        EXPECT_EQ(g.next, 1u);
    }
}

TEST(StartValues, VarianceStartIsTheModeScaledByExpOffset) {
    // Offset 0 gives the mode b / (a + 1) itself; offset -2 gives mode * e^-2.
    Replay zero{{0x8000000000000000ULL}};
    // Mode 2 / (3 + 1) = 0.5 times e^0.
    EXPECT_EQ(fc::variance_start_value(zero, 3.0, 2.0), 0.5);
    Replay low{{0}};
    EXPECT_EQ(fc::variance_start_value(low, 3.0, 2.0), 0.5 * std::exp(-2.0));
    // A mode whose scaled value overflows, or underflows to zero, falls back to the mode.
    Replay high{{0xFFFFFFFFFFFFFFFFULL}};
    // Mode 8.5e307 times about e^2 overflows, so the mode itself is returned.
    EXPECT_EQ(fc::variance_start_value(high, 1.0, 1.7e308), 1.7e308 / 2.0);
    Replay under{{0}};
    // Mode 1e-323 / 2 = 5e-324, the smallest subnormal; times e^-2 it underflows to zero, so the
    // mode is returned.
    EXPECT_EQ(fc::variance_start_value(under, 1.0, 1e-323), 5e-324);
}

// ---------------------------------------------------------------- runners

// A toy Gibbs model: the state is a random walk, each draw records it and the
// iteration; the start function draws `start_offsets` offsets.
struct WalkState {
    double x = 0.0;
    std::uint64_t iteration = 0;
    // Allocation count at the end of the last sweep; -1 until the first sweep ends.
    long allocations_at_exit = -1;
    // Allocations counted from one sweep's end to the next sweep's start, the runner's own work
    // between them.
    long runner_allocations = 0;  // allocations between two sweeps of this chain
};
struct WalkDraw {
    double x;
    std::uint64_t iteration;
    friend bool operator==(const WalkDraw&, const WalkDraw&) = default;
};

// The start function draws start_offsets offsets from the start generator; each sweep adds a
// standard normal from the sweep generator and records the state with its iteration.
auto walk_fit(const GibbsSchedule& s, std::uint64_t seed, int start_offsets = 1) {
    return fc::run_gibbs_chains(
        s, seed, seeding::tag("FIT_TEST"),
        [=](random::ChaCha8& g) -> std::expected<WalkState, Error> {
            WalkState st;
            for (int k = 0; k < start_offsets; ++k) st.x += fc::uniform_start_offset(g);
            return st;
        },
        [](WalkState& st, random::ChaCha8& g) -> std::expected<WalkDraw, Error> {
            // Skipped on the first sweep, when no previous sweep has ended.
            if (st.allocations_at_exit >= 0) st.runner_allocations += vornak_test::t_allocations - st.allocations_at_exit;
            st.x += random::standard_normal(g);
            const WalkDraw d{st.x, st.iteration++};
            st.allocations_at_exit = vornak_test::t_allocations;
            return d;
        });
}

TEST(ChainRunner, DrawsDependOnlyOnTheSeed) {
    // Six chains, warmup 5, 7 draws, thinning 3: total 26 iterations.
    const auto s = *GibbsSchedule::create(6, 5, 7, 3);
    std::expected<std::vector<std::vector<WalkDraw>>, Error> one, many;
    tbb::task_arena(1).execute([&] { one = walk_fit(s, 42); });
    tbb::task_arena(8).execute([&] { many = walk_fit(s, 42); });
    ASSERT_TRUE(one.has_value() && many.has_value());
    ASSERT_EQ(one->size(), 6u);
    for (std::size_t c = 0; c < 6; ++c) {
        ASSERT_EQ((*one)[c].size(), 7u);
        for (std::size_t d = 0; d < 7; ++d) {
            // Compared as bits, so one thread and eight threads must give identical values, not
            // merely close ones.
            EXPECT_EQ(std::bit_cast<std::uint64_t>((*one)[c][d].x), std::bit_cast<std::uint64_t>((*many)[c][d].x));
            // The kept iteration is the last of its block: 5 + 3d + 2.
            EXPECT_EQ((*one)[c][d].iteration, 5 + 3 * d + 2);
        }
    }
    // Chain c is exactly a serial replay of its own two generators.
    for (std::uint64_t c = 0; c < 6; ++c) {
        // Each chain's seed comes from the run seed, the tag and the chain index; its start
        // generator uses a derived stream and its sweep generator the chain seed itself.
        const std::uint64_t cs = seeding::chain_seed(42, seeding::tag("FIT_TEST"), c);
        random::ChaCha8 start(seeding::stream_seed(cs, seeding::tag("START_PT")));
        random::ChaCha8 sweep(cs);
        double x = fc::uniform_start_offset(start);
        std::vector<double> kept;
        for (std::uint64_t i = 0; i < s.total(); ++i) {
            x += random::standard_normal(sweep);
            // The same retains rule selects which states the replay records.
            if (s.retains(i)) kept.push_back(x);
        }
        for (std::size_t d = 0; d < kept.size(); ++d) EXPECT_EQ((*many)[c][d].x, kept[d]);
    }
}

TEST(ChainRunner, StartOffsetsDoNotShiftTheSweepStream) {
    const auto s = *GibbsSchedule::create(3, 0, 20, 1);
    const auto a = walk_fit(s, 7, 1);
    // Five start offsets in place of one change the start generator's use but not the sweep
    // stream.
    const auto b = walk_fit(s, 7, 5);
    ASSERT_TRUE(a.has_value() && b.has_value());
    for (std::size_t c = 0; c < 3; ++c) {
        // The starts differ, so every later value differs by the same shift.
        const double shift = (*b)[c][0].x - (*a)[c][0].x;  // only the start differs
        ASSERT_NE(shift, 0.0);
        for (std::size_t d = 1; d < 20; ++d)
            EXPECT_NEAR((*b)[c][d].x - (*b)[c][d - 1].x, (*a)[c][d].x - (*a)[c][d - 1].x, 1e-12);
    }
}

TEST(ChainRunner, NoAllocationBetweenSweeps) {
    // Two chains, 50 warmup, 200 draws kept every second iteration.
    const auto s = *GibbsSchedule::create(2, 50, 200, 2);
    const auto out = fc::run_gibbs_chains(
        s, 3, seeding::tag("FIT_TEST"), [](random::ChaCha8&) -> std::expected<WalkState, Error> { return WalkState{}; },
        [&](WalkState& st, random::ChaCha8& g) -> std::expected<WalkDraw, Error> {
            if (st.allocations_at_exit >= 0) st.runner_allocations += vornak_test::t_allocations - st.allocations_at_exit;
            st.x += random::standard_normal(g);
            st.allocations_at_exit = vornak_test::t_allocations;
            // Each draw carries the allocations counted so far, so every recorded draw must show
            // zero.
            return WalkDraw{static_cast<double>(st.runner_allocations), st.iteration++};
        });
    ASSERT_TRUE(out.has_value());
    for (const auto& chain : *out)
        for (const auto& d : chain) EXPECT_EQ(d.x, 0.0) << "allocated before iteration " << d.iteration;
}

TEST(ChainRunner, OneChainWithExactlyTheDraws) {
    const auto s = *GibbsSchedule::create(1, 0, 9, 1);
    const auto out = walk_fit(s, 1);
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ(out->front().size(), 9u);
}

TEST(ChainRunner, FailureAtTheFirstSweepStopsUnstartedChains) {
    const auto s = *GibbsSchedule::create(5, 0, 10, 1);
    std::atomic<int> started{0};
    std::expected<std::vector<std::vector<WalkDraw>>, Error> out;
    // On one thread the chains start in order, so the failure happens before any other chain is
    // set up.
    tbb::task_arena(1).execute([&] {
        out = fc::run_gibbs_chains(
            s, 42, seeding::tag("FIT_TEST"),
            [&](random::ChaCha8&) -> std::expected<int, Error> { return started++; },
            [](int& chain, random::ChaCha8&) -> std::expected<WalkDraw, Error> {
                if (chain == 0) return std::unexpected(Error::numerical_failure("chain 0 failed"));
                return WalkDraw{0.0, 0};
            });
    });
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), Error::numerical_failure("chain 0 failed"));
    // Only chain 0's start function ran; no other chain started after the failure.
    EXPECT_EQ(started.load(), 1);
}

TEST(ChainRunner, ALoneFailingChainIsNeverLost) {
    // Chains finishing together contend for the error slot; the only error must win.
    const auto s = *GibbsSchedule::create(16, 0, 50, 1);
    tbb::task_arena arena(8);
    for (int round = 0; round < 50; ++round) {
        // Each round moves the failure to another chain, so every index is tried across the 16
        // chains.
        const std::uint64_t failing = static_cast<std::uint64_t>(round) % 16;
        std::expected<std::vector<std::vector<WalkDraw>>, Error> out;
        arena.execute([&] {
            // run_chains gives each chain its index and its generator; the schedule here only
            // supplies the number of draws.
            out = fc::run_chains(16, 1, seeding::tag("FIT_TEST"),
                                 [&](std::uint64_t c, random::ChaCha8& g) -> std::expected<std::vector<WalkDraw>, Error> {
                                     std::vector<WalkDraw> draws;
                                     for (std::uint64_t i = 0; i < s.draws(); ++i)
                                         draws.push_back({random::standard_normal(g), i});
                                     if (c == failing) return std::unexpected(Error::numerical_failure("lone"));
                                     return draws;
                                 });
        });
        ASSERT_FALSE(out.has_value()) << round;
        // The one failure must be returned, however the chains finish.
        EXPECT_EQ(out.error().text, "lone");
    }
}

TEST(ChainRunner, AllocationFailureReachesTheCaller) {
    const auto s = *GibbsSchedule::create(4, 0, 3, 1);
    auto run = [&] {
        return fc::run_gibbs_chains(
            s, 1, seeding::tag("FIT_TEST"), [](random::ChaCha8&) -> std::expected<int, Error> { return 0; },
            [](int&, random::ChaCha8&) -> std::expected<int, Error> { throw std::bad_alloc(); });
    };
    // An allocation failure leaves the runner as the exception itself and is not turned into an
    // error value.
    EXPECT_THROW(run(), std::bad_alloc);
}

TEST(ChainRunner, ZeroChainsOfAnExactSampler) {
    // Zero chains is a successful, empty result; the chain function is never needed.
    const auto out = fc::run_chains(0, 1, 2, [](std::uint64_t, random::ChaCha8&) -> std::expected<std::vector<int>, Error> {
        return std::vector<int>{1};
    });
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->empty());
}

// ---------------------------------------------------------------- all-chains runner

// A chain of `steps` normal draws that fails at its end when it is chain `late` and at
// once when it is chain `early`; every step it makes is counted per chain.
auto counted_chain(std::uint64_t early, std::uint64_t late, int steps, std::atomic<int>* made) {
    return [=](std::uint64_t c, random::ChaCha8& g) -> std::expected<std::vector<double>, Error> {
        // Fails before making any step.
        if (c == early) return std::unexpected(Error::numerical_failure(fmt::format("chain {} failed", c)));
        std::vector<double> draws;
        for (int i = 0; i < steps; ++i) {
            draws.push_back(random::standard_normal(g));
            ++made[c];
        }
        // Fails after all its steps, so its work is fully counted.
        if (c == late) return std::unexpected(Error::numerical_failure(fmt::format("chain {} failed", c)));
        return draws;
    };
}

TEST(AllChainsRunner, TheLowestFailingChainIsReportedWhateverTheTiming) {
    // Chain 1 fails at once, chain 0 only after a long run: a first-to-fail runner
    // would usually report chain 1 on a wide pool.
    for (const int threads : {1, 8}) {
        tbb::task_arena arena(threads);
        for (int round = 0; round < 20; ++round) {
            std::array<std::atomic<int>, 6> made{};
            std::expected<std::vector<std::vector<double>>, Error> out;
            // Chain 1 fails at once and chain 0 only after 20,000 steps, yet chain 0's error must
            // be the one returned.
            arena.execute([&] { out = fc::run_all_chains(6, 5, seeding::tag("FIT_TEST"), counted_chain(1, 0, 20'000, made.data())); });
            ASSERT_FALSE(out.has_value());
            EXPECT_EQ(out.error().text, "chain 0 failed") << threads << " threads, round " << round;
        }
    }
}

TEST(AllChainsRunner, ChainsAboveAFailedOneRunToTheirEnd) {
    for (const int threads : {1, 8}) {
        std::array<std::atomic<int>, 5> made{};
        std::expected<std::vector<std::vector<double>>, Error> out;
        tbb::task_arena(threads).execute(
            [&] { out = fc::run_all_chains(5, 5, seeding::tag("FIT_TEST"), counted_chain(0, 99, 300, made.data())); });
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().text, "chain 0 failed");
        EXPECT_EQ(made[0].load(), 0);
        // The others still run all 300 steps: this runner does not cut chains short after a
        // failure.
        for (std::size_t c = 1; c < 5; ++c) EXPECT_EQ(made[c].load(), 300) << "chain " << c << ", " << threads << " threads";
    }
}

TEST(AllChainsRunner, OnSuccessEqualsRunChains) {
    auto chain = [](std::uint64_t c, random::ChaCha8& g) -> std::expected<std::vector<double>, Error> {
        // The first value is the chain index, so a chain placed in the wrong position fails the
        // comparison.
        std::vector<double> draws{static_cast<double>(c)};
        for (int i = 0; i < 50; ++i) draws.push_back(random::standard_normal(g));
        return draws;
    };
    // The reference is run_chains on one thread; run_all_chains must match it on one and eight
    // threads.
    const auto reference = vornak_test::in_arena(1, [&] { return fc::run_chains(7, 11, seeding::tag("FIT_TEST"), chain); });
    ASSERT_TRUE(reference.has_value());
    for (const int threads : {1, 8}) {
        const auto every = vornak_test::in_arena(threads, [&] { return fc::run_all_chains(7, 11, seeding::tag("FIT_TEST"), chain); });
        ASSERT_TRUE(every.has_value());
        EXPECT_EQ(*every, *reference) << threads << " threads";
    }
    // Zero chains gives an empty success here too.
    const auto none = fc::run_all_chains(0, 11, 2, chain);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}

// ---------------------------------------------------------------- stopping a run

// Every runner carries the caller's stop flag into its tasks on any pool; once it is
// raised, a chain ends at its next sweep or draw, chains not started do not start, and
// the run reports the model error's stopped value.
TEST(ChainRunners, StopAtTheNextSweepOrDrawOnceTheFlagIsRaised) {
    // Long enough that no runner finishes before the stop request.
    const auto s = *GibbsSchedule::create(6, 0, 1'000'000, 1);
    // Six chains of a million zero draws for simulate_draws.
    const std::vector<std::vector<double>> posterior(6, std::vector<double>(1'000'000, 0.0));
    for (const int threads : {1, 4}) {
        // Re-created for each runner so each starts unraised.
        std::optional<stop::Flag> flag;
        std::atomic<long> steps{0};
        // Raised from inside the run, by whichever chain gets there first.
        const auto step = [&] {
            // The increment is atomic, so exactly one caller sees 100 and raises the flag.
            if (++steps == 100) flag->request();
        };
        const auto gibbs = [&] {
            return fc::run_gibbs_chains(
                s, 1, seeding::tag("FIT_TEST"), [](random::ChaCha8&) -> std::expected<int, Error> { return 0; },
                [&](int&, random::ChaCha8&) -> std::expected<double, Error> {
                    step();
                    return 0.0;
                });
        };
        const auto paths = [&] {
            return fc::simulate_draws(posterior, 1, seeding::tag("FRCST_LL"),
                                      [&](std::uint64_t, const double&, random::ChaCha8&) -> std::expected<int, Error> {
                                          step();
                                          return 0;
                                      });
        };
        const auto every = [&] {
            return fc::run_all_chains(6, 1, seeding::tag("FIT_TEST"),
                                      [&](std::uint64_t, random::ChaCha8&) -> std::expected<int, Error> {
                                          for (;;) {
                                              step();
                                              // This chain checks the flag itself and returns the
                                              // stopped error.
                                              if (stop::requested()) return std::unexpected(Error::stopped());
                                          }
                                      });
        };
        const auto stopped = [&](auto run, const char* name) {
            // Step counts restart for each runner.
            steps = 0;
            flag.emplace();
            const auto out = vornak_test::in_arena(threads, [&] {
                // The scope is set inside the arena task; the runners carry it into their own
                // tasks.
                const stop::Scope scope(&*flag);
                return run();
            });
            ASSERT_FALSE(out.has_value()) << name << ", " << threads << " threads";
            EXPECT_EQ(out.error(), Error::stopped()) << name;
            // Each running chain may finish the step it was in.
            EXPECT_LE(steps.load(), 100 + threads) << name << ", " << threads << " threads";
        };
        stopped(gibbs, "gibbs");
        stopped(paths, "paths");
        stopped(every, "all chains");
    }
}

TEST(ChainRunners, AFlagRaisedBeforeTheRunStartsNoChain) {
    stop::Flag flag;
    flag.request();
    const stop::Scope scope(&flag);
    std::atomic<int> started{0};
    const auto out = fc::run_chains(4, 1, seeding::tag("FIT_TEST"), [&](std::uint64_t, random::ChaCha8&) -> std::expected<int, Error> {
        // A chain that started would raise the count above zero.
        return started++;
    });
    ASSERT_FALSE(out.has_value());
    // The text of Error::stopped, with the numerical failure prefix.
    EXPECT_EQ(out.error().message(), "numerical failure: the run was stopped before it finished");
    EXPECT_EQ(started.load(), 0);
}

// ---------------------------------------------------------------- simulation and splitting

TEST(SimulateDraws, PathsDependOnlyOnTheSeedAndKeepOrder) {
    // Chains of three, two, zero and one draws; the empty chain must give an empty list.
    const std::vector<std::vector<double>> posterior = {{1.0, 2.0, 3.0}, {10.0, 20.0}, {}, {5.0}};
    auto simulate = [&] {
        // The callback gets a draw's position in its chain, the draw and that chain's generator,
        // and returns two paths of four steps.
        return fc::simulate_draws(posterior, 9, seeding::tag("FRCST_LL"),
                                  [](std::uint64_t position, const double& level,
                                     random::ChaCha8& g) -> std::expected<fc::DrawPaths<2>, Error> {
                                      fc::DrawPaths<2> paths{fc::Path(4), fc::Path(4)};
                                      double x = level;
                                      for (std::size_t t = 0; t < 4; ++t) {
                                          x += random::standard_normal(g);
                                          paths[0][t] = x;
                                          // The second path records the position, so the draw
                                          // order can be checked.
                                          paths[1][t] = static_cast<double>(position);
                                      }
                                      return paths;
                                  });
    };
    std::expected<fc::RawForecast<2>, Error> one, many;
    tbb::task_arena(1).execute([&] { one = simulate(); });
    tbb::task_arena(8).execute([&] { many = simulate(); });
    ASSERT_TRUE(one.has_value() && many.has_value());
    // Equal results for one and eight threads.
    EXPECT_EQ(*one, *many);
    ASSERT_EQ(one->size(), 4u);
    EXPECT_TRUE((*one)[2].empty());
    // Chain 1 replays its own forecast generator through its draws in order.
    random::ChaCha8 g(seeding::chain_seed(9, seeding::tag("FRCST_LL"), 1));
    for (std::size_t d = 0; d < 2; ++d) {
        double x = posterior[1][d];
        for (std::size_t t = 0; t < 4; ++t) {
            x += random::standard_normal(g);
            EXPECT_EQ((*one)[1][d][0][t], x);
            EXPECT_EQ((*one)[1][d][1][t], static_cast<double>(d));
        }
    }

    // Position 1 exists in chains 0 and 1; either failure gives the same text.
    const auto failed = fc::simulate_draws(
        posterior, 9, 1, [](std::uint64_t position, const double&, random::ChaCha8&) -> std::expected<fc::DrawPaths<2>, Error> {
            if (position == 1) return std::unexpected(Error::numerical_failure("draw 1"));
            return fc::DrawPaths<2>{};
        });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text, "draw 1");
}

template <std::size_t N>
void check_split() {
    // 2 chains x 3 draws; path k of draw (c, d) holds [c, d, k] and is moved, not copied.
    fc::RawForecast<N> raw(2);
    std::vector<const double*> buffers;
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t d = 0; d < 3; ++d) {
            fc::DrawPaths<N> paths;
            for (std::size_t k = 0; k < N; ++k) {
                // Path k of draw (c, d) holds [c, d, k], so its value shows where it came from.
                paths[k] = {double(c), double(d), double(k)};
                buffers.push_back(paths[k].data());
            }
            raw[c].push_back(std::move(paths));
        }
    // Addresses after the move into raw (small buffers are heap-allocated, so moves keep them).
    buffers.clear();
    for (auto& chain : raw)
        for (auto& draw : chain)
            for (auto& path : draw) buffers.push_back(path.data());
    const auto families = fc::split_paths<N>(std::move(raw));
    for (std::size_t k = 0; k < N; ++k) {
        ASSERT_EQ(families[k].size(), 2u);
        for (std::size_t c = 0; c < 2; ++c) {
            ASSERT_EQ(families[k][c].size(), 3u);
            for (std::size_t d = 0; d < 3; ++d) {
                EXPECT_EQ(families[k][c][d], (fc::Path{double(c), double(d), double(k)}));
                // The same buffer address proves the path was moved, not copied; the index (c * 3
                // + d) * N + k follows the order the addresses were collected in.
                EXPECT_EQ(families[k][c][d].data(), buffers[(c * 3 + d) * N + k]);
            }
        }
    }
}

TEST(SplitPaths, FamiliesInTheModelsOrder) {
    check_split<2>();
    check_split<3>();
    check_split<4>();
    check_split<6>();
}

// ---------------------------------------------------------------- path summaries

struct PathFixture {
    fc::PathFamily family;
    std::vector<double> probabilities;
    // quantiles[k][t] is the reference value for probabilities[k] at step t.
    std::vector<std::vector<double>> quantiles;  // per probability, per step
    std::vector<double> means;
};

std::vector<double> numbers(const std::string& line) {
    std::vector<double> v;
    std::istringstream in(line);
    std::string tok;
    while (in >> tok) v.push_back(std::strtod(tok.c_str(), nullptr));
    return v;
}

// Blank lines and lines starting with '#' are skipped. Then come: chains and draws; one line per
// path, chain by chain; the probability count; one row per probability with the probability then
// one value per step; and a final line of means.
PathFixture read_path_fixture() {
    std::ifstream in(data_path("forecast_paths.txt"));
    EXPECT_TRUE(in.good());
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#') lines.push_back(line);
    PathFixture f;
    std::size_t at = 0;
    // lines.at throws on a short file, so a truncated fixture fails loudly.
    const auto dims = numbers(lines.at(at++));
    const auto chains = static_cast<std::size_t>(dims.at(0));
    const auto draws = static_cast<std::size_t>(dims.at(1));
    f.family.resize(chains);
    for (auto& chain : f.family)
        for (std::size_t d = 0; d < draws; ++d) chain.push_back(numbers(lines.at(at++)));
    const auto count = static_cast<std::size_t>(numbers(lines.at(at++)).at(0));
    for (std::size_t k = 0; k < count; ++k) {
        auto row = numbers(lines.at(at++));
        f.probabilities.push_back(row.front());
        f.quantiles.emplace_back(row.begin() + 1, row.end());
    }
    f.means = numbers(lines.at(at++));
    return f;
}

double ulp_distance(double a, double b) {
    if (a == b) return 0.0;
    // Turns the bit pattern into an integer that increases with the double's value; both zeros map
    // to 0, and adjacent doubles differ by 1.
    auto key = [](double x) {
        const auto bits = std::bit_cast<std::int64_t>(x);
        return bits < 0 ? std::numeric_limits<std::int64_t>::min() - bits : bits;
    };
    // For example 1.0 and the next double up give 1.
    return std::fabs(static_cast<double>(key(a)) - static_cast<double>(key(b)));
}

TEST(PathQuantiles, MatchNumpyLinearQuantiles) {
    const auto f = read_path_fixture();
    const auto q = fc::path_quantiles(f.family, f.probabilities);
    ASSERT_TRUE(q.has_value());
    ASSERT_EQ(q->size(), f.probabilities.size());
    for (std::size_t k = 0; k < q->size(); ++k) {
        // The probability is echoed back unchanged, bit for bit.
        EXPECT_EQ(std::bit_cast<std::uint64_t>((*q)[k].probability), std::bit_cast<std::uint64_t>(f.probabilities[k]));
        ASSERT_EQ((*q)[k].values.size(), f.quantiles[k].size());
        for (std::size_t t = 0; t < f.quantiles[k].size(); ++t)
            EXPECT_LE(ulp_distance((*q)[k].values[t], f.quantiles[k][t]), 1.0)
                << "p=" << f.probabilities[k] << " step " << t << ": " << (*q)[k].values[t] << " vs "
                << f.quantiles[k][t];
    }
}

TEST(PathMeans, MatchExactMeans) {
    const auto f = read_path_fixture();
    const auto means = fc::path_means(f.family);
    ASSERT_TRUE(means.has_value());
    ASSERT_EQ(means->size(), f.means.size());
    // Relative to the largest pooled magnitude: a mean that cancels (step 0) cannot
    // be closer than a few ulps of its terms.
    for (std::size_t t = 0; t < f.means.size(); ++t) {
        double largest = std::fabs(f.means[t]);
        for (const auto& chain : f.family)
            for (const auto& path : chain) largest = std::max(largest, std::fabs(path[t]));
        // Example: means of +1e6 and -1e6 that cancel near zero are allowed an error of about
        // 1e-9.
        EXPECT_NEAR((*means)[t], f.means[t], 1e-15 * largest) << "step " << t;
    }
}

TEST(PathMeans, EdgeCases) {
    // One path: the means are the path itself.
    EXPECT_EQ(fc::path_means({{{1.5, -2.0, 1e300}}}).value(), (std::vector<double>{1.5, -2.0, 1e300}));
    // Deviations from the first value overflow: shift 0, scale 1e308.
    EXPECT_EQ(fc::path_means({{{1e308}}, {{-1e308}}}).value(), std::vector<double>{0.0});
    // A constant step keeps its value exactly, however many paths pool into it.
    const fc::PathFamily constant(3, std::vector<fc::Path>(5, fc::Path{0.1}));
    EXPECT_EQ(fc::path_means(constant).value(), std::vector<double>{0.1});
    EXPECT_EQ(fc::path_means({{{1.0, 2.0}}, {{1.0}}}).error().message(),
              "invalid configuration: forecast paths must all have the same horizon");
    // A NaN is a numerical failure, not a configuration error.
    EXPECT_EQ(fc::path_means({{{kNaN}}}).error().kind, Kind::NumericalFailure);
}

TEST(PathQuantiles, InterpolationForms) {
    struct Case { std::vector<double> pool; double p; double expected; };
    const Case cases[] = {
        {{3.0, 1.0}, 0.5, 2.0},
        {{3.0, 1.0}, 0.25, 1.5},
        {{3.0, 1.0}, 1.0, 3.0},
        {{3.0, 1.0}, 0.0, 1.0},
        {{3.0, 1.0}, -0.0, 1.0},
        {{-1e308, 1e308}, 0.5, 0.0},  // the gap overflows: weighted sum
        {{1e308, -1e308}, 0.75, 0.25 * -1e308 + 0.75 * 1e308},
        {{5.0}, 0.3, 5.0},
        // From the nearer end: hi - (1 - f)(hi - lo) is not lo + f (hi - lo) here.
        {{0.1, 0.7}, 0.7, 0.7 - (1.0 - 0.7) * (0.7 - 0.1)},
        {{0.1, 0.7}, 0.3, 0.1 + 0.3 * (0.7 - 0.1)},
    };
    for (const auto& c : cases) {
        // One chain; each pooled value becomes a one-step path.
        fc::PathFamily family{{}};
        for (double v : c.pool) family[0].push_back({v});
        const double p[] = {c.p};
        const auto q = fc::path_quantiles(family, p);
        ASSERT_TRUE(q.has_value());
        EXPECT_EQ(std::bit_cast<std::uint64_t>(q->at(0).values.at(0)), std::bit_cast<std::uint64_t>(c.expected))
            << c.p << ": " << q->at(0).values.at(0) << " vs " << c.expected;
    }
    // Signed zeros sort by total order: +0.0 is the maximum wherever it was pooled.
    for (const fc::PathFamily& zeros : {fc::PathFamily{{{0.0}, {-0.0}}}, fc::PathFamily{{{-0.0}, {0.0}}}}) {
        const double top[] = {1.0};
        EXPECT_FALSE(std::signbit(fc::path_quantiles(zeros, top)->at(0).values[0]));
    }
}

// A few probabilities select their order statistics, many sort each step's pool: both
// must give, bit for bit, what sorting the pool and interpolating gives.
TEST(PathQuantiles, SelectionAndSortingAgreeWithTheSortedPool) {
    random::ChaCha8 gen(seeding::chain_seed(17, seeding::tag("QUANTILE"), 0));
    // 3 chains of 97 paths: 291 values per step.
    fc::PathFamily family(3);
    for (auto& chain : family)
        for (int d = 0; d < 97; ++d) {
            fc::Path path;
            for (int t = 0; t < 5; ++t) {
                // Ties, both zeros, wide magnitudes, and gaps that overflow.
                const double z = random::standard_normal(gen);
                const double scale[] = {0.0, 1.0, 1e-300, 1e150, 4e307};
                // Step 0 is a rounded z times 0, so only zeros of both signs; step 1 holds rounded
                // ties; steps 2 to 4 span tiny, large and overflowing gaps.
                path.push_back(t == 1 ? std::round(2.0 * z) : (t == 0 ? std::round(z) : z) * scale[t]);
            }
            chain.push_back(std::move(path));
        }
    std::vector<double> many;
    for (int i = 0; i <= 40; ++i) many.push_back(i / 40.0);
    // -0.0 is added to the 41 probabilities from 0 to 1.
    many.push_back(-0.0);
    // Many probabilities at once, like the sorted path; one or two at a time below, like
    // selection.
    const auto sorted = fc::path_quantiles(family, many).value();
    for (std::size_t i = 0; i < many.size(); ++i) {
        const double one[] = {many[i]};
        const double two[] = {many[i], 1.0 - many[i]};
        const auto alone = fc::path_quantiles(family, one).value();
        const auto paired = fc::path_quantiles(family, two).value();
        for (std::size_t t = 0; t < 5; ++t) {
            std::vector<double> pool;
            for (const auto& chain : family)
                for (const auto& path : chain) pool.push_back(path[t]);
            fc::sort_total_order(pool);
            const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
            // The expected bits: sort the pool in total order, then interpolate.
            const std::uint64_t expected = bits(fc::interpolate(pool, many[i]));
            EXPECT_EQ(bits(sorted[i].values[t]), expected) << "p=" << many[i] << " step " << t;
            EXPECT_EQ(bits(alone[0].values[t]), expected) << "p=" << many[i] << " step " << t;
            EXPECT_EQ(bits(paired[0].values[t]), expected) << "p=" << many[i] << " step " << t;
        }
    }
}

TEST(PathSummaries, ValidationOrderAndMessages) {
    const std::string empty = "invalid configuration: forecast must contain at least one non-empty path per chain";
    const std::string horizon = "invalid configuration: forecast paths must all have the same horizon";
    const std::string nonfinite = "numerical failure: forecast contains a non-finite value";
    struct Case { fc::PathFamily family; std::string message; };
    const Case cases[] = {
        {{}, empty},
        {{{{1.0}}, {}}, empty},
        {{{{}, {1.0}}}, empty},
        {{{{kNaN, 1.0, 2.0}}, {{1.0, 2.0, 3.0, 4.0}}}, horizon},
        {{{{1.0, 2.0}}, {{1.0}}, {}}, empty},  // shape checks cover every chain first
        {{{{1.0, kInf}}}, nonfinite},
        {{{{1.0, 2.0}}, {{3.0, -kInf}}}, nonfinite},
    };
    // An invalid probability that is never reached, since the family fails first.
    const double probabilities[] = {kNaN};
    for (const auto& c : cases) {
        EXPECT_EQ(fc::validate_paths(c.family).error().message(), c.message);
        // Family errors come before probability errors.
        EXPECT_EQ(fc::path_quantiles(c.family, probabilities).error().message(), c.message);
    }
    // A valid family returns its horizon.
    EXPECT_EQ(fc::validate_paths({{{1.0, 2.0, 3.0}}}).value(), 3u);
}

TEST(PathQuantiles, ProbabilityChecks) {
    const fc::PathFamily family{{{1.0, 2.0, 3.0}}};
    // The smallest negative subnormal and the next double above 1 are both rejected.
    for (double p : {kNaN, -1e-300, 1.0000000000000002, kInf, -kInf}) {
        const double ps[] = {0.5, p};
        const auto q = fc::path_quantiles(family, ps);
        ASSERT_FALSE(q.has_value()) << p;
        EXPECT_EQ(q.error(), Error::invalid_configuration("quantile probabilities must be finite and between zero and one"));
    }
    // No probabilities gives no quantiles.
    EXPECT_TRUE(fc::path_quantiles(family, {}).value().empty());
    const double ps[] = {0.1, 0.9};
    const auto quantiles = fc::path_quantiles(family, ps);
    // With one path, every quantile equals that path.
    for (const auto& q : quantiles.value()) EXPECT_EQ(q.values, family[0][0]);
}

TEST(CumulativePaths, RunningTotalsAndOverflow) {
    // Running totals per path; empty paths and chains are kept in place.
    EXPECT_EQ(fc::cumulative_paths({{{1.0, 2.0, 3.0}, {}}, {}}).value(),
              (fc::PathFamily{{{1.0, 3.0, 6.0}, {}}, {}}));
    EXPECT_TRUE(fc::cumulative_paths({}).value().empty());
    // 1e308 + 1e308 overflows and NaN propagates; both must be rejected.
    for (const fc::PathFamily& bad : {fc::PathFamily{{{1e308, 1e308}}}, fc::PathFamily{{{1.0}, {kNaN}}}}) {
        const auto c = fc::cumulative_paths(bad);
        ASSERT_FALSE(c.has_value());
        EXPECT_EQ(c.error(), Error::numerical_failure("a cumulative forecast total is not finite"));
    }
}

// ---------------------------------------------------------------- dense helpers

TEST(Cholesky, FactorsAndRefusals) {
    const double s2 = std::sqrt(2.0);
    struct Case { std::vector<double> a; std::size_t n; std::optional<std::vector<double>> factor; };
    // Matrices are row-major n x n; the factor is lower triangular with zeros above the diagonal.
    const Case cases[] = {
        {{4, 2, 2, 3}, 2, std::vector<double>{2, 0, 1, s2}},
        {{4, 99, 2, 3}, 2, std::vector<double>{2, 0, 1, s2}},  // upper triangle ignored
        {{1, 2, 2, 1}, 2, std::nullopt},
        {{kNaN, 0, 0, 1}, 2, std::nullopt},
        {{1, 0, 0, kInf}, 2, std::nullopt},
        {{0}, 1, std::nullopt},
        {{-0.0}, 1, std::nullopt},
        {{5e-324}, 1, std::vector<double>{std::sqrt(5e-324)}},
        {{}, 0, std::vector<double>{}},
    };
    for (const auto& c : cases) EXPECT_EQ(fc::cholesky(c.a, c.n), c.factor);

    std::vector<double> buffer(4, 7.0);
    ASSERT_TRUE(fc::cholesky_into(std::vector<double>{4, 2, 2, 3}, 2, buffer));
    // cholesky_into writes only the lower triangle; the 7 above the diagonal stays.
    EXPECT_EQ(buffer, (std::vector<double>{2, 7, 1, s2}));
    // A failure at the second pivot leaves the partial factor.
    std::vector<double> partial(4, 7.0);
    EXPECT_FALSE(fc::cholesky_into(std::vector<double>{1, 2, 2, 1}, 2, partial));
    // The first column was written before the second pivot failed; the rest keeps its 7s.
    EXPECT_EQ(partial, (std::vector<double>{1, 7, 2, 7}));
    // An output buffer of the wrong size throws, rather than being read or written past its end.
    EXPECT_THROW((void)fc::cholesky_into(std::vector<double>(4), 2, std::span<double>(buffer).first(3)),
                 std::invalid_argument);
}

TEST(Cholesky, SolvesThroughTheFactor) {
    // A 4 x 4 positive-definite system: L L' x = b recovers x.
    const std::vector<double> a = {6, 2, 1, 0.5, 2, 5, 1, 0.25, 1, 1, 4, 1, 0.5, 0.25, 1, 3};
    const std::vector<double> x = {1.0, -2.0, 0.5, 3.0};
    std::vector<double> b(4, 0.0);
    for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t j = 0; j < 4; ++j) b[i] += a[i * 4 + j] * x[j];
    const auto l = fc::cholesky(a, 4);
    ASSERT_TRUE(l.has_value());
    // Forward substitution gives y, then the transposed back substitution gives x.
    const auto y = fc::solve_lower(*l, 4, b);
    // Forward substitution itself: L y = b.
    for (std::size_t i = 0; i < 4; ++i) {
        double r = 0.0;
        for (std::size_t j = 0; j <= i; ++j) r += (*l)[i * 4 + j] * y[j];
        EXPECT_NEAR(r, b[i], 1e-14);
    }
    const auto solved = fc::solve_lower_transpose(*l, 4, y);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(solved[i], x[i], 1e-14);

    // The two-by-two case exactly.
    const auto l2 = *fc::cholesky(std::vector<double>{4, 2, 2, 3}, 2);
    // For b = {8, 7}: y = {4, 3 / sqrt 2}; then x1 = (3 / sqrt 2) / sqrt 2 = 1.5 and x0 = (4 -
    // 1.5) / 2 = 1.25.
    const auto x2 = fc::solve_lower_transpose(l2, 2, fc::solve_lower(l2, 2, std::vector<double>{8, 7}));
    EXPECT_NEAR(x2[0], 1.25, 1e-15);
    EXPECT_NEAR(x2[1], 1.5, 1e-15);
    EXPECT_TRUE(fc::solve_lower_transpose({}, 0, {}).empty());
    // No diagonal test: a zero pivot yields infinities for the callers to catch.
    EXPECT_EQ(fc::solve_lower(std::vector<double>{0.0}, 1, std::vector<double>{1.0})[0], kInf);
}

// ---------------------------------------------------------------- conjugate draws

TEST(InverseGammaConditional, Messages) {
    struct Case { double shape, scale; const char* message; };
    const Case cases[] = {
        {0.0, 1.0, "invalid inverse-gamma conditional (shape=0, scale=1)"},
        {kNaN, 1.0, "invalid inverse-gamma conditional (shape=NaN, scale=1)"},
        {2.0, -1.0, "invalid inverse-gamma conditional (shape=2, scale=-1)"},
        {1.5, -0.0, "invalid inverse-gamma conditional (shape=1.5, scale=-0)"},
        {1e21, kInf, "invalid inverse-gamma conditional (shape=1000000000000000000000, scale=inf)"},
        {1e-7, 5e-324, "inverse-gamma reciprocal scale is unrepresentable"},
    };
    for (const auto& c : cases) {
        const auto source = fc::inverse_gamma_conditional(c.shape, c.scale);
        ASSERT_FALSE(source.has_value()) << c.message;
        EXPECT_EQ(source.error(), Error::numerical_failure(c.message));
    }
    const auto ok = fc::inverse_gamma_conditional(3.0, 4.0);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->shape(), 3.0);
    // The source stores the reciprocal scale: 1 / 4 = 0.25.
    EXPECT_EQ(ok->scale(), 0.25);
}

TEST(InverseGammaConditional, DrawsAreTheSharedGammaRoutine) {
    // Shapes on both sides of 1 and just past it, where gamma samplers often switch method.
    for (double shape : {0.3, 0.999, 1.0, 1.0000001, 2.5, 1000.0})
        for (double scale : {0.5, 3.0, 1e-300}) {
            const auto source = fc::inverse_gamma_conditional(shape, scale);
            ASSERT_TRUE(source.has_value());
            random::ChaCha8 a(17), b(17);
            for (int k = 0; k < 2000; ++k)
                ASSERT_EQ(std::bit_cast<std::uint64_t>(source->draw(a)),
                          std::bit_cast<std::uint64_t>(random::gamma(b, shape, 1.0 / scale)))
                    << shape << " " << scale << " draw " << k;
        }
}

TEST(InverseGammaConditional, CdfReferenceMatchesScipy) {
    // The CDF the sampler test uses, against SciPy's invgamma.cdf.
    std::ifstream in(data_path("invgamma_cdf.csv"));
    ASSERT_TRUE(in.good());
    std::string line;
    // Skips the header.
    std::getline(in, line);
    int rows = 0;
    while (std::getline(in, line)) {
        std::replace(line.begin(), line.end(), ',', ' ');
        const auto v = numbers(line);
        // Columns are shape, scale, x and the expected CDF; P(V <= x) for an inverse gamma is the
        // upper regularized gamma Q(shape, scale / x). The tolerance is relative with a floor of
        // 1e-3.
        EXPECT_NEAR(boost::math::gamma_q(v[0], v[1] / v[2]), v[3], 1e-12 * std::max(v[3], 1e-3)) << line;
        ++rows;
    }
    // Guards against a short file passing with fewer rows.
    EXPECT_EQ(rows, 64);
}

TEST(InverseGammaConditional, VarianceDrawsFollowTheInverseGamma) {
    constexpr std::size_t n = 1'000'000;
    const double scale = 2.0;
    std::uint64_t seed = 2026;
    for (double shape : {0.3, 1.0, 2.5, 1000.0}) {
        const auto source = *fc::inverse_gamma_conditional(shape, scale);
        // A new seed per shape.
        random::ChaCha8 g(seed++);
        std::vector<double> cdf(n);
        // The reciprocal of a draw is the variance; its CDF value should be uniform on [0, 1].
        for (auto& p : cdf) p = boost::math::gamma_q(shape, scale / (1.0 / source.draw(g)));
        // A Kolmogorov-Smirnov p-value above 1e-3 over a million variates.
        EXPECT_GT(vornak_test::ks_p_value(std::move(cdf)), 1e-3) << "shape " << shape;
    }
}

// ---------------------------------------------------------------- minimum data

TEST(RequireFiniteObservations, CountsAndMessages) {
    struct Case { std::vector<double> y; std::uint64_t minimum; const char* message; };
    const Case cases[] = {
        {{kNaN}, 0, "a local-level fit needs at least 1 finite observation; got 0"},
        {{}, 1, "a local-level fit needs at least 1 finite observation; got 0"},
        {{1.0, kNaN, 2.0}, 3, "a local-level fit needs at least 3 finite observations, one per inferred variance (3); got 2"},
        {{kInf, 1.0}, 2, "a local-level fit needs at least 2 finite observations, one per inferred variance (2); got 1"},
    };
    for (const auto& c : cases) {
        const auto r = fc::require_finite_observations(c.y, c.minimum, "local-level");
        ASSERT_FALSE(r.has_value()) << c.message;
        EXPECT_EQ(r.error(), Error::invalid_observations(c.message));
    }
    // Success returns the number of finite values: 3 of 5.
    EXPECT_EQ(fc::require_finite_observations(std::vector<double>{1.0, kNaN, 2.0, -kInf, 3.0}, 3, "x").value(), 3u);
    // Zero counts as finite.
    EXPECT_EQ(fc::require_finite_observations(std::vector<double>{0.0}, 0, "x").value(), 1u);
}

}  // namespace
