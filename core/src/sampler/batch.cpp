// Cell seeds, the executor's checks and pool, and the graph-model batch sampler.
#include "sampler/batch.hpp"

#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "base/size_limit.hpp"

namespace vornak {

namespace forecast_batch {

namespace {

// These are the 64-bit FNV-1a offset basis and prime.
constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

void hash_bytes(std::uint64_t& h, std::string_view bytes) {
    // FNV-1a order is XOR the byte, then multiply. The unsigned char cast keeps bytes above 0x7F
    // from sign-extending into the high bits.
    for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * kFnvPrime;
}

void hash_u64_le(std::uint64_t& h, std::uint64_t v) {
    // Bytes go in low byte first, so the hash does not depend on the host's byte order.
    for (int k = 0; k < 8; ++k) h = (h ^ ((v >> (8 * k)) & 0xFF)) * kFnvPrime;
}

}  // namespace

std::uint64_t stable_cell_seed(std::uint64_t seed, std::string_view id, std::string_view purpose) {
    std::uint64_t h = kFnvOffset;
    // A fixed tag goes in first; changing it, or the order of the fields, changes every cell seed.
    hash_bytes(h, "vornak-cell-v1");
    hash_u64_le(h, seed);
    // The id's length separates the id from the purpose. Without it, id "ab" with purpose "c" and
    // id "a" with purpose "bc" would hash the same bytes.
    hash_u64_le(h, id.size());
    hash_bytes(h, id);
    hash_bytes(h, purpose);
    return h;
}

namespace detail {

std::expected<void, std::string> check_cells(std::span<const std::string_view> ids, std::uint64_t threads,
                                             std::uint64_t chunk_size) {
    // Sizes are checked before ids, so a zero thread count is reported even when ids repeat.
    if (threads == 0 || chunk_size == 0) return std::unexpected("threads and chunk_size must be positive");
    // The set holds views into the caller's ids, and reserving up front avoids rehashing during
    // insertion. An empty id list passes.
    std::unordered_set<std::string_view> seen;
    seen.reserve(ids.size());
    for (const std::string_view id : ids)
        if (!seen.insert(id).second) return std::unexpected("cell IDs must be unique");
    return {};
}

std::expected<worker_pool::Lease, std::string> build_pool(std::uint64_t threads) {
    // The library takes an int, and a huge pool exhausts the machine instead of failing.
    if (threads > sampler::kMaxThreads)
        return std::unexpected(fmt::format("could not build batch worker pool: {} threads requested, above the limit of {}",
                                           threads, sampler::kMaxThreads));
    auto pool = worker_pool::lease(threads);
    if (!pool) return std::unexpected(fmt::format("could not build batch worker pool: {}", pool.error()));
    return std::move(*pool);
}

}  // namespace detail

}  // namespace forecast_batch

namespace sampler {

namespace {

// A cell as the executor sees it: paired with its position.
struct PositionedCell {
    // This is the cell's input index, which the position seed policy mixes into the seed.
    std::uint64_t position = 0;
    BatchCell cell;
};

// a × b, or the largest value when the product passes 64 bits.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    // checked_product yields no value on overflow, so the progress totals pin at the maximum
    // instead of wrapping.
    const std::uint64_t factors[] = {a, b};
    return checked_product(factors).value_or(std::numeric_limits<std::uint64_t>::max());
}

}  // namespace

std::uint64_t batch_cell_seed(std::uint64_t seed, std::uint64_t position, std::string_view id, bool position_seed) {
    // Example: seed 7 at position 2 gives 7 + 2·2^32 = 8589934599.
    if (position_seed) return seed + (position << 32);  // wraps modulo 2^64
    return forecast_batch::stable_cell_seed(seed, id, "fit");
}

std::expected<std::vector<CellSample>, std::string> sample_batch_cells(std::vector<BatchCell> cells,
                                                                       const BatchSamplerConfig& config,
                                                                       const BatchOptions& options) {
    // Settings are checked before the progress display is spawned or any cell is moved.
    if (auto r = config.validate(); !r) return std::unexpected(std::move(r.error()));

    // Declared before the display so that its final line is written on every path.
    std::shared_ptr<ProgressState> progress;
    std::optional<ProgressGuard> guard;
    if (config.progress) {
        const std::uint64_t cell_count = cells.size();
        // Cells whose binding failed count too: the final line then shows they never ran.
        progress = std::make_shared<ProgressState>(
            saturating_mul(saturating_mul(config.chains, cell_count), config.warmup + config.draws),
            saturating_mul(config.chains, cell_count));
        guard.emplace(ProgressGuard::spawn(progress));
    }

    forecast_batch::Cells<PositionedCell> positioned;
    positioned.reserve(cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) {
        // A stop requested while cells are being moved ends the call before any pool is built.
        if (stop::requested()) return std::unexpected(std::string(stop::kStoppedMessage));
        // The id is copied because the whole cell, id included, moves into the payload, and the
        // work still reads cell.id for its seed.
        std::string id = cells[i].id;
        positioned.emplace_back(std::move(id), PositionedCell{i, std::move(cells[i])});
    }

    const auto work = [&](PositionedCell& p) -> CellSample {
        const BatchCell& cell = p.cell;
        SamplerConfig cell_config = config.cell_config();
        cell_config.seed = batch_cell_seed(config.seed, p.position, cell.id, options.position_seed);
        // A cell whose binding failed returns that text as its own failure and never samples.
        if (const auto* failure = std::get_if<std::string>(&cell.binding)) return std::unexpected(*failure);
        const DataBinding binding = std::get<DataBinding>(cell.binding).clone();
        // Initial values are checked against the chain and draw counts before sampling, and a
        // failure becomes the cell's failure text.
        if (auto r = checked_initial(*cell.graph, binding, cell_config.chains, cell_config.draws, cell.init); !r)
            return std::unexpected(std::move(r.error()));
        // progress.get() is null when no display was requested.
        return sample_checked(*cell.graph, binding, cell_config, cell.init ? &*cell.init : nullptr, progress.get());
    };

    // In collecting mode, the work's outcome is already a CellSample, so the executor's result is
    // returned as is.
    if (options.collect)
        return forecast_batch::execute_batch(std::move(positioned), options.threads, options.chunk_size, work);
    auto values = forecast_batch::execute_batch_fail_fast(std::move(positioned), options.threads, options.chunk_size, work);
    if (!values) {
        // A whole-call failure keeps its own message, while a cell failure is prefixed with that
        // cell's id.
        if (const std::string* message = values.error().batch_message()) return std::unexpected(std::move(*message));
        const BatchError::Cell& cell = *values.error().failed_cell();
        return std::unexpected(fmt::format("dataset '{}': {}", cell.id, cell.error));
    }
    std::vector<CellSample> out;
    out.reserve(values->size());
    // Each value becomes a successful CellSample.
    for (SampleResult& r : *values) out.emplace_back(std::move(r));
    return out;
}

}  // namespace sampler

}  // namespace vornak
