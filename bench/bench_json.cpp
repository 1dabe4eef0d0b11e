// Writing and reading large arrays of doubles: the cost that dominates saving and
// restoring fits with millions of draws.
#include <benchmark/benchmark.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace {

std::vector<double> random_doubles(std::size_t n) {
    std::vector<double> values;
    values.reserve(n);
    // A xorshift64 generator (shifts 13, 7, 17) starts from a fixed nonzero state, so every run
    // gets the same values.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    while (values.size() < n) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // Draw-like magnitudes: uniform mantissa, exponent near zero.
        const double v = std::bit_cast<double>((state & 0x800FFFFFFFFFFFFFull) | 0x3FF0000000000000ull) - 1.5;
        values.push_back(v);
    }
    return values;
}

void BM_WriteNumbers(benchmark::State& state) {
    const auto values = random_doubles(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        // The writer is constructed and finished inside the timed loop, with an initial capacity
        // of 20 bytes per value.
        vornak::json::Writer w(values.size() * 20);
        w.write_numbers(values);
        auto text = std::move(w).finish();
        benchmark::DoNotOptimize(text);
    }
    // Items are the 1 << 20 doubles per iteration, so the reported rate is in numbers per second.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ReadNumbers(benchmark::State& state) {
    const auto values = random_doubles(static_cast<std::size_t>(state.range(0)));
    vornak::json::Writer w;
    w.write_numbers(values);
    const std::string text = *std::move(w).finish();
    std::vector<double> out;
    out.reserve(values.size());
    for (auto _ : state) {
        // Clearing keeps the reserved capacity, so each pass refills the same storage.
        out.clear();
        vornak::json::Reader r(text);
        auto st = r.read_f64_array(out);
        benchmark::DoNotOptimize(st);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_WriteNumbers)->Arg(1 << 20);
BENCHMARK(BM_ReadNumbers)->Arg(1 << 20);
BENCHMARK_MAIN();
