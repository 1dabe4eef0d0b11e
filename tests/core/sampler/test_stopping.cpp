// A run asked to stop gives up within steps, whatever runs it: a NUTS trajectory that
// would never end, a static-HMC trajectory of 10^12 steps, chains on a pool of their
// own, and a batch whose cells are still to come. Without a request nothing changes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/stop.hpp"
#include "sampler/batch.hpp"
#include "sampler/sampler.hpp"
#include "sampler_models.hpp"

using namespace vornak;

namespace {

// Runs `run` as a run that another thread asks to stop after `delay`.
template <class Run>
auto stopped_after(std::chrono::milliseconds delay, Run run) {
    stop::Flag flag;
    std::thread stopper([&] {
        std::this_thread::sleep_for(delay);
        flag.request();
    });
    auto result = [&] {
        const stop::Scope scope(&flag);
        return run();
    }();
    stopper.join();
    return result;
}

const std::string kStopped(stop::kStoppedMessage);

SamplerConfig endless(bool static_hmc) {
    SamplerConfig c;
    c.chains = 2;
    c.warmup = 10;
    c.draws = 10;
    c.static_hmc = static_hmc;
    // A step so small that no trajectory turns back before its 2^63 steps, and a
    // static trajectory of 10^12 steps.
    c.step_size = 1e-12;
    c.max_tree_depth = 63;
    c.num_leapfrog_steps = 1'000'000'000'000;
    return c;
}

}  // namespace

TEST(StopRequest, EndsTrajectoriesThatWouldNeverEnd) {
    const Graph g = test_models::iid_normal(3);
    for (const bool hmc : {false, true}) {
        for (const std::uint64_t threads : {0, 2}) {
            SamplerConfig c = endless(hmc);
            c.threads = threads;
            const auto r = stopped_after(std::chrono::milliseconds(50), [&] { return test_models::sample(g, c); });
            ASSERT_FALSE(r.has_value()) << "hmc " << hmc << " threads " << threads;
            EXPECT_EQ(r.error(), kStopped);
        }
    }
}

TEST(StopRequest, BatchSkipsTheCellsStillToCome) {
    const auto g = std::make_shared<const Graph>(test_models::scalar_normal());
    std::vector<BatchCell> cells;
    for (int i = 0; i < 200; ++i) cells.push_back(BatchCell{fmt::format("c{}", i), g, test_models::own_binding(*g), {}});
    BatchSamplerConfig c;
    c.chains = 1;
    c.warmup = 5000;
    c.draws = 5000;
    for (const bool collect : {false, true}) {
        const BatchOptions options{2, 8, collect, false};
        const auto r = stopped_after(std::chrono::milliseconds(20),
                                     [&] { return sampler::sample_batch_cells(cells, c, options); });
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), kStopped);
    }
}

TEST(StopRequest, WithoutARequestTheRunIsUnchanged) {
    const Graph g = test_models::eight_schools();
    SamplerConfig c;
    c.chains = 2;
    c.warmup = 100;
    c.draws = 50;
    const auto plain = test_models::sample(g, c);
    stop::Flag flag;
    const stop::Scope scope(&flag);
    const auto watched = test_models::sample(g, c);
    ASSERT_TRUE(plain.has_value() && watched.has_value());
    EXPECT_EQ(plain->samples, watched->samples);
    EXPECT_EQ(plain->step_sizes, watched->step_sizes);
}
