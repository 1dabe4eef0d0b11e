// The batch executor: many independent cells run chunk by chunk on a worker pool of the
// call's own, results kept in input order, either collecting every outcome or
// stopping at the first chunk holding a failure. Each cell's seed depends only on the
// batch seed and the cell's id (or position), never on the pool or the chunking.
// Also the graph-model batch sampler built on it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "base/stop.hpp"
#include "graph/data.hpp"
#include "graph/graph.hpp"
#include "sampler/sampler.hpp"
#include "sampler/worker_pool.hpp"

namespace vornak {

// How a graph-model batch runs.
struct BatchOptions {
    std::uint64_t threads = 1;      // size of the pool built for the call
    std::uint64_t chunk_size = 64;  // cells in flight at once at most
    bool collect = false;           // keep every cell's outcome instead of stopping at the first failure
    bool position_seed = false;     // seed policy "position_v0" instead of "cell_id_v1"
};

// One dataset of a graph-model batch.
struct BatchCell {
    std::string id;
    std::shared_ptr<const Graph> graph;
    std::variant<DataBinding, std::string> binding;  // or the text of the failure that prevented binding
    std::optional<sampler::InitialValues> init;     // per-chain start vectors
};

// The failure of a stopping batch: a message for the whole call, or a failing cell.
struct BatchError {
    struct Cell {
        std::string id;
        std::string error;
        friend bool operator==(const Cell&, const Cell&) = default;
    };
    std::variant<std::string, Cell> failure;

    static BatchError batch(std::string message) { return {std::move(message)}; }
    static BatchError cell(std::string id, std::string error) { return {Cell{std::move(id), std::move(error)}}; }
    const std::string* batch_message() const { return std::get_if<std::string>(&failure); }
    const Cell* failed_cell() const { return std::get_if<Cell>(&failure); }
    friend bool operator==(const BatchError&, const BatchError&) = default;
};

namespace forecast_batch {

// 64-bit FNV-1a over "vornak-cell-v1", the seed and the id's length (8 bytes little-endian
// each), the id's bytes and the purpose word's bytes.
std::uint64_t stable_cell_seed(std::uint64_t seed, std::string_view id, std::string_view purpose);

// A cell: its id and what its work needs.
template <class Payload>
using Cells = std::vector<std::pair<std::string, Payload>>;

namespace detail {

// The checks made before any cell runs, in order: sizes, unique ids.
std::expected<void, std::string> check_cells(std::span<const std::string_view> ids, std::uint64_t threads,
                                             std::uint64_t chunk_size);

// A pool of exactly `threads` workers, or "could not build batch worker pool: {}".
std::expected<worker_pool::Lease, std::string> build_pool(std::uint64_t threads);

// A cell the machine could not hold fails like any other cell.
inline constexpr std::string_view kCellOutOfMemory = "batch cell could not allocate memory for its work";

template <class Payload>
std::expected<worker_pool::Lease, std::string> prepare(const Cells<Payload>& cells, std::uint64_t threads,
                                                       std::uint64_t chunk_size) {
    std::vector<std::string_view> ids;
    ids.reserve(cells.size());
    for (const auto& c : cells) ids.push_back(c.first);
    if (auto r = check_cells(ids, threads, chunk_size); !r) return std::unexpected(std::move(r.error()));
    return build_pool(threads);
}

template <class Work, class Payload>
auto run_cell(Work& work, Payload& payload) -> std::invoke_result_t<Work&, Payload&> {
    try {
        return work(payload);
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string(kCellOutOfMemory));
    }
}

// Runs cells [begin, end) on the current pool: in input order on one worker, else as
// a parallel map. `body(i)` returns false to stop cells not yet started; so does a
// request to stop the run `stop` belongs to.
template <class Body>
void run_chunk(std::size_t begin, std::size_t end, std::uint64_t threads, const stop::Flag* stop, Body&& body) {
    const auto cells = [&](std::size_t first, std::size_t last) {
        const stop::Scope scope(stop);
        for (std::size_t i = first; i < last; ++i)
            if (stop::requested() || !body(i)) return;
    };
    if (threads == 1) return cells(begin, end);
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(begin, end, 1),
        [&](const tbb::blocked_range<std::size_t>& range) { cells(range.begin(), range.end()); },
        tbb::simple_partitioner());
}

// Runs the chunks [0, n) step `chunk_size` in order on `pool` while `more()` holds,
// each through run_chunk, carrying the caller's stop flag into the pool's threads.
template <class More, class Body>
void run_chunks(worker_pool::Lease& pool, std::size_t n, std::uint64_t threads, std::uint64_t chunk_size, More&& more,
                Body&& body) {
    pool.execute([&, stop = stop::current()] {
        for (std::size_t begin = 0; begin < n && more() && !(stop != nullptr && stop->requested());
             begin += chunk_size) {
            const std::size_t end = begin + std::min<std::size_t>(chunk_size, n - begin);
            run_chunk(begin, end, threads, stop, body);
        }
    });
}

}  // namespace detail

// Collecting mode: every cell runs; one outcome per cell in input order, or a message
// for the whole call. `work(payload)` returns std::expected<Value, std::string>.
template <class Payload, class Work>
auto execute_batch(Cells<Payload> cells, std::uint64_t threads, std::uint64_t chunk_size, Work&& work)
    -> std::expected<std::vector<std::invoke_result_t<Work&, Payload&>>, std::string> {
    using Outcome = std::invoke_result_t<Work&, Payload&>;
    auto pool = detail::prepare(cells, threads, chunk_size);
    if (!pool) return std::unexpected(std::move(pool.error()));
    std::vector<std::optional<Outcome>> slots(cells.size());
    detail::run_chunks(
        *pool, cells.size(), threads, chunk_size, [] { return true; },
        [&](std::size_t i) {
            slots[i].emplace(detail::run_cell(work, cells[i].second));
            return true;
        });
    // Cells skipped on a stop have no outcome; the caller that asked for it drops the run.
    if (stop::requested()) return std::unexpected(std::string(stop::kStoppedMessage));
    std::vector<Outcome> out;
    out.reserve(slots.size());
    for (auto& s : slots) out.push_back(std::move(*s));
    return out;
}

// Stopping mode: the first failure recorded in a chunk (in time; in input order on one
// worker) ends the call after that chunk, and earlier values are dropped.
template <class Payload, class Work>
auto execute_batch_fail_fast(Cells<Payload> cells, std::uint64_t threads, std::uint64_t chunk_size, Work&& work)
    -> std::expected<std::vector<typename std::invoke_result_t<Work&, Payload&>::value_type>, BatchError> {
    using Value = typename std::invoke_result_t<Work&, Payload&>::value_type;
    auto pool = detail::prepare(cells, threads, chunk_size);
    if (!pool) return std::unexpected(BatchError::batch(std::move(pool.error())));
    std::vector<std::optional<Value>> slots(cells.size());
    std::atomic<bool> failed{false};
    std::mutex lock;
    std::optional<BatchError> first;
    detail::run_chunks(
        *pool, cells.size(), threads, chunk_size, [&] { return !failed.load(); },
        [&](std::size_t i) {
            if (failed.load()) return false;
            auto r = detail::run_cell(work, cells[i].second);
            if (r) {
                slots[i].emplace(std::move(*r));
                return true;
            }
            const std::lock_guard guard(lock);
            if (!first) first = BatchError::cell(cells[i].first, std::move(r.error()));
            failed.store(true);
            return false;
        });
    if (stop::requested()) return std::unexpected(BatchError::batch(std::string(stop::kStoppedMessage)));
    if (first) return std::unexpected(std::move(*first));
    std::vector<Value> out;
    out.reserve(slots.size());
    for (auto& s : slots) out.push_back(std::move(*s));
    return out;
}

}  // namespace forecast_batch

namespace sampler {

// One outcome per cell: its draws, or its failure text.
using CellSample = std::expected<SampleResult, std::string>;

// The seed of the cell at `position` with id `id` under the batch's seed policy.
std::uint64_t batch_cell_seed(std::uint64_t seed, std::uint64_t position, std::string_view id, bool position_seed);

// Samples every cell with the shared settings on one pool built for the call, with one
// progress display for the whole call. Collecting: one outcome per cell in input order.
// Stopping: every value, or the whole call fails ("dataset '{}': {}" for a cell).
std::expected<std::vector<CellSample>, std::string> sample_batch_cells(std::vector<BatchCell> cells,
                                                                       const BatchSamplerConfig& config,
                                                                       const BatchOptions& options);

}  // namespace sampler

}  // namespace vornak
