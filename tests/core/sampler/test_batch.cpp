// The batch executor and cell seeds: checks before any cell runs, results in input
// order whatever the pool and chunking, the stopping rule, and the graph-model batch
// sampler's seed policies.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sampler/batch.hpp"
#include "sampler/sampler.hpp"
#include "sampler_models.hpp"

using namespace vornak;

namespace {

using Outcome = std::expected<std::uint64_t, std::string>;

// Cell ids run "c0", "c1", … and each payload is its own index, so a result can be checked against
// its input position.
forecast_batch::Cells<std::uint64_t> numbered(std::uint64_t n) {
    forecast_batch::Cells<std::uint64_t> cells;
    for (std::uint64_t i = 0; i < n; ++i) cells.emplace_back(fmt::format("c{}", i), i);
    return cells;
}

}  // namespace

TEST(CellSeed, PinnedValueAndWhatItDependsOn) {
    // Pins the exact output for one input, so any change to the hash shows up here; the next two
    // checks show that the batch seed and the purpose word each change the result.
    EXPECT_EQ(forecast_batch::stable_cell_seed(42, "0", "fit"), 8836060606485572025ULL);
    const std::uint64_t base = forecast_batch::stable_cell_seed(42, "ab", "fit");
    EXPECT_NE(base, forecast_batch::stable_cell_seed(43, "ab", "fit"));
    EXPECT_NE(base, forecast_batch::stable_cell_seed(42, "ab", "forecast"));
    // The id's length separates the id from the purpose word that follows it.
    EXPECT_NE(forecast_batch::stable_cell_seed(42, "a", "bfit"), forecast_batch::stable_cell_seed(42, "ab", "fit"));
}

TEST(CellSeed, Policies) {
    const std::uint64_t seed = 1234;
    // position_v0: the first cell runs on the batch seed itself; positions step by 2^32, wrapping.
    EXPECT_EQ(sampler::batch_cell_seed(seed, 0, "x", true), seed);
    // Position 3 adds 3·2^32 = 12,884,901,888 to the batch seed.
    EXPECT_EQ(sampler::batch_cell_seed(seed, 3, "x", true), seed + (std::uint64_t{3} << 32));
    // The addition wraps modulo 2^64: (2^64 − 1) + 2^32 leaves 2^32 − 1, which is 0xFFFFFFFF.
    EXPECT_EQ(sampler::batch_cell_seed(std::numeric_limits<std::uint64_t>::max(), 1, "x", true), 0xFFFFFFFFULL);
    // cell_id_v1: moving a cell keeps its seed, renaming it changes it.
    EXPECT_EQ(sampler::batch_cell_seed(seed, 0, "a", false), forecast_batch::stable_cell_seed(seed, "a", "fit"));
    // Under the id policy the position argument is ignored: index 0 and index 9 give the same seed
    // for the same id.
    EXPECT_EQ(sampler::batch_cell_seed(seed, 0, "a", false), sampler::batch_cell_seed(seed, 9, "a", false));
    EXPECT_NE(sampler::batch_cell_seed(seed, 0, "a", false), sampler::batch_cell_seed(seed, 0, "b", false));
}

// The shared `ran` counter proves that no cell's work starts when the batch itself is refused.
TEST(BatchExecutor, BatchLevelRefusalsComeBeforeAnyCellRuns) {
    std::atomic<int> ran{0};
    const auto work = [&](std::uint64_t&) -> Outcome {
        ++ran;
        return 0;
    };
    auto repeated = numbered(3);
    // Cells 0 and 2 now share the id "c0".
    repeated[2].first = "c0";
    const struct {
        forecast_batch::Cells<std::uint64_t> cells;
        std::uint64_t threads, chunk;
        std::string message;
    } cases[] = {
        {{}, 0, 1, "threads and chunk_size must be positive"},
        {{}, 1, 0, "threads and chunk_size must be positive"},
        {repeated, 0, 1, "threads and chunk_size must be positive"},
        {repeated, 2, 2, "cell IDs must be unique"},
        {numbered(2), 1'000'000, 1, "could not build batch worker pool: 1000000 threads requested, above the limit of 4096"},
    };
    // Both executors must report the same message; the fail-fast one returns it as a batch-level
    // error, reached through batch_message, rather than as a failed cell. The third case shows the
    // thread and chunk check runs before the uniqueness check.
    for (const auto& c : cases) {
        auto collected = forecast_batch::execute_batch(c.cells, c.threads, c.chunk, work);
        ASSERT_FALSE(collected);
        EXPECT_EQ(collected.error(), c.message);
        auto stopped = forecast_batch::execute_batch_fail_fast(c.cells, c.threads, c.chunk, work);
        ASSERT_FALSE(stopped);
        ASSERT_NE(stopped.error().batch_message(), nullptr);
        EXPECT_EQ(*stopped.error().batch_message(), c.message);
    }
    EXPECT_EQ(ran.load(), 0);
    // An empty batch with valid settings succeeds with no results, while the same empty list with
    // zero threads was refused above. The argument checks therefore run even when there is nothing
    // to do.
    EXPECT_EQ(forecast_batch::execute_batch(forecast_batch::Cells<std::uint64_t>{}, 3, 1, work).value().size(), 0u);
    EXPECT_EQ(forecast_batch::execute_batch_fail_fast(forecast_batch::Cells<std::uint64_t>{}, 3, 1, work).value().size(),
              0u);
}

TEST(BatchExecutor, CollectingKeepsInputOrderForEveryPoolAndChunking) {
    const auto work = [](std::uint64_t& i) -> Outcome {
        // Cells 3, 10, 17, 24, 31 and 38 fail. The collecting executor stores these as per-cell
        // errors in their slots and still succeeds overall.
        if (i % 7 == 3) return std::unexpected(fmt::format("cell {} failed", i));
        return i * i;
    };
    for (const std::uint64_t threads : {1, 3, 8}) {
        for (const std::uint64_t chunk : {1, 5, 64}) {
            auto r = forecast_batch::execute_batch(numbered(40), threads, chunk, work);
            ASSERT_TRUE(r);
            ASSERT_EQ(r->size(), 40u);
            for (std::uint64_t i = 0; i < 40; ++i) {
                if (i % 7 == 3)
                    EXPECT_EQ((*r)[i].error(), fmt::format("cell {} failed", i));
                else
                    EXPECT_EQ((*r)[i].value(), i * i);
            }
        }
    }
}

TEST(BatchExecutor, StoppingEndsAtTheFirstFailingChunk) {
    const struct {
        std::uint64_t threads, chunk;
        // The most cells the case allows to have started before the run stops.
        int max_ran;  // cells started at most
    } cases[] = {
        {1, 1, 5}, {4, 1, 5}, {1, 64, 5},  // one cell at a time, or one worker: input order
        {4, 4, 8},                         // the chunk [4, 8) holds the failure; later chunks never run
    };
    for (const auto& c : cases) {
        std::atomic<int> ran{0};
        const auto work = [&](std::uint64_t& i) -> Outcome {
            ++ran;
            // Three cells fail. With four threads and chunks of four, cells 4 and 6 share the
            // chunk [4, 8), while 9 lies in a later chunk.
            if (i == 4 || i == 6 || i == 9) return std::unexpected(fmt::format("bad {}", i));
            return i;
        };
        auto r = forecast_batch::execute_batch_fail_fast(numbered(12), c.threads, c.chunk, work);
        ASSERT_FALSE(r);
        const BatchError::Cell* cell = r.error().failed_cell();
        ASSERT_NE(cell, nullptr);
        // With one cell per chunk or a single worker, cells run in input order, so c4 is the
        // failure reported. With chunks of four, 4 and 6 can finish in either order, so either id
        // may be the one recorded.
        if (c.chunk == 1 || c.threads == 1) {
            EXPECT_EQ(*cell, (BatchError::Cell{"c4", "bad 4"}));
        } else {
            EXPECT_TRUE(cell->id == "c4" || cell->id == "c6") << cell->id;
        }
        EXPECT_LE(ran.load(), c.max_ran);
        // Cells 0 to 4 must all start, because c4 has to run to fail.
        EXPECT_GE(ran.load(), 5);
    }
    // On success the fail-fast executor returns plain values, not per-cell results, in input
    // order.
    auto ok = forecast_batch::execute_batch_fail_fast(numbered(9), 3, 2, [](std::uint64_t& i) -> Outcome { return i + 1; });
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

namespace {

// Cells of the conjugate-normal model, each with its own observations.
struct BatchFixture {
    // Every cell points to this one graph through the shared pointer rather than holding its own
    // copy.
    std::shared_ptr<const Graph> graph = std::make_shared<const Graph>(test_models::conjugate_normal().graph);

    // Adding `shift` to each observation gives every cell its own data set from the same four
    // values.
    DataBinding data(double shift) const {
        DataInputs in;
        std::vector<double> y{1.0, 2.0, 0.5, 1.5};
        for (double& v : y) v += shift;
        in.vectors.emplace("y", make_payload(y));
        return DataBinding::bind(graph->schema, std::move(in), "d", true, true).value();
    }
    std::vector<BatchCell> cells(std::vector<std::string> ids) const {
        std::vector<BatchCell> out;
        for (std::size_t i = 0; i < ids.size(); ++i)
            out.push_back(BatchCell{ids[i], graph, data(static_cast<double>(i)), std::nullopt});
        return out;
    }
};

// Two chains of 40 warm-up and 40 draws keep each cell cheap; seed 99 is the batch seed the
// policies start from.
BatchSamplerConfig small_config() {
    BatchSamplerConfig c;
    c.chains = 2;
    c.draws = 40;
    c.warmup = 40;
    c.seed = 99;
    return c;
}

// The same run as one cell would make alone with the given seed.
SampleResult alone(const BatchFixture& f, const DataBinding& data, std::uint64_t seed) {
    // The single-run configuration comes from the batch one, with only the seed overridden, so any
    // difference in samples comes from the seed.
    SamplerConfig c = small_config().cell_config();
    c.seed = seed;
    return sampler::sample_bound_with_init(*f.graph, data, c, std::nullopt).value();
}

}  // namespace

// The first setting's draws become the reference, and every other pool size and chunking must
// reproduce them exactly.
TEST(BatchSampler, ResultsDoNotDependOnThreadsOrChunking) {
    const BatchFixture f;
    const auto ids = std::vector<std::string>{"a", "b", "c", "d", "e"};
    std::vector<ChainDraws> reference;
    for (const auto& [threads, chunk] : {std::pair{1, 1}, {8, 64}, {8, 1}, {1, 64}, {3, 2}}) {
        // The third field selects collecting (true) or fail-fast (false), and the fourth selects
        // position seeds (true) or id seeds (false), as the calls below show.
        BatchOptions options{static_cast<std::uint64_t>(threads), static_cast<std::uint64_t>(chunk), true, false};
        auto r = sampler::sample_batch_cells(f.cells(ids), small_config(), options);
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(r->size(), ids.size());
        std::vector<ChainDraws> draws;
        for (auto& cell : *r) draws.push_back(cell.value().samples);
        if (reference.empty())
            reference = draws;
        else
            EXPECT_EQ(draws, reference) << threads << " threads, chunks of " << chunk;
    }
}

TEST(BatchSampler, SeedPoliciesMatchSingleRuns) {
    const BatchFixture f;
    const BatchSamplerConfig config = small_config();
    auto by_position = sampler::sample_batch_cells(f.cells({"a", "b"}), config, BatchOptions{2, 64, true, true});
    ASSERT_TRUE(by_position);
    EXPECT_EQ((*by_position)[0]->samples, alone(f, f.data(0), config.seed).samples);
    // The second cell runs on 99 + 2^32, the same seed a lone run given that value would use.
    EXPECT_EQ((*by_position)[1]->samples, alone(f, f.data(1), config.seed + (std::uint64_t{1} << 32)).samples);

    auto by_id = sampler::sample_batch_cells(f.cells({"a", "b"}), config, BatchOptions{2, 64, true, false});
    ASSERT_TRUE(by_id);
    // Under id seeds, cell "b" uses the stable seed of its id with the purpose word "fit".
    EXPECT_EQ((*by_id)[1]->samples, alone(f, f.data(1), forecast_batch::stable_cell_seed(config.seed, "b", "fit")).samples);
}

TEST(BatchSampler, FailedCellsInBothModes) {
    const BatchFixture f;
    std::vector<BatchCell> cells = f.cells({"a", "b", "c"});
    // Replacing the binding with a string marks the cell as having failed to bind, and that text
    // becomes its error.
    cells[1].binding = std::string("missing required observation data key 'y'");
    // A single start for a two-chain run makes this cell fail when it is sampled.
    cells[2].init = sampler::InitialValues{{0.0}};  // one start for two chains

    auto collected = sampler::sample_batch_cells(cells, small_config(), BatchOptions{2, 64, true, false});
    ASSERT_TRUE(collected);
    EXPECT_TRUE((*collected)[0].has_value());
    EXPECT_EQ((*collected)[1].error(), "missing required observation data key 'y'");
    EXPECT_FALSE((*collected)[2].has_value());

    auto stopped = sampler::sample_batch_cells(cells, small_config(), BatchOptions{1, 1, false, false});
    ASSERT_FALSE(stopped);
    // Fail-fast mode stops at the first failing cell and prefixes its id to the message.
    EXPECT_EQ(stopped.error(), "dataset 'b': missing required observation data key 'y'");

    BatchSamplerConfig bad = small_config();
    bad.chains = 0;
    auto refused = sampler::sample_batch_cells(cells, bad, BatchOptions{});
    ASSERT_FALSE(refused);
    // An invalid configuration is refused before any cell runs, and the message is exactly the one
    // from validate.
    EXPECT_EQ(refused.error(), bad.validate().error());
}

// One display for the whole call; a cell that never ran still counts in its total.
TEST(BatchSampler, ProgressTotalCountsCellsThatNeverRan) {
    const BatchFixture f;
    std::vector<BatchCell> cells = f.cells({"a", "b", "c"});
    cells[1].binding = std::string("no data");
    BatchSamplerConfig config = small_config();
    config.progress = true;
    // The progress display writes to stderr, so stderr is captured to read the final line.
    testing::internal::CaptureStderr();
    const auto r = sampler::sample_batch_cells(cells, config, BatchOptions{2, 64, true, false});
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r);
    // 2 chains x 3 cells x (40 + 40) in all, two cells' worth done.
    EXPECT_NE(err.find("Sampling done: 320/480 "), std::string::npos) << err;
}
