// The mass matrix of the Hamiltonian kernels, one block per parameter span, and
// its estimation from the positions of a warm-up window. A block stores the inverse
// mass (the covariance of the positions): momentum draws, velocities, kinetic
// energy and the U-turn test run once or more per leapfrog step and allocate nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/random.hpp"
#include "base/simd_math.hpp"
#include "graph/graph.hpp"

namespace vornak {

// The user's choice of mass-matrix shape. A struct around the enumeration so the
// parser lives under the type's own name (`MetricKind::parse`).
struct MetricKind {
    enum Kind : std::uint8_t { Auto = 0, Diag = 1, Dense = 2 };
    Kind kind = Auto;

    constexpr MetricKind(Kind k = Auto) : kind(k) {}
    // "auto", "diag" or "diagonal", "dense" (exact, case-sensitive).
    static std::expected<MetricKind, std::string> parse(std::string_view text);
    friend constexpr bool operator==(MetricKind, MetricKind) = default;
};

// The inverse mass of one parameter span.
struct MassBlock {
    enum class Kind : std::uint8_t { Scalar = 0, Diagonal = 1, Dense = 2 };
    std::uint64_t start = 0;   // first coordinate of the span
    std::uint64_t length = 0;  // coordinates in the span
    Kind kind = Kind::Scalar;
    // Scalar: {s}, the variance of the coordinate. Diagonal: d_k, one variance per
    // coordinate. Dense: the lower Cholesky factor L of the covariance Σ = L·Lᵀ,
    // row-major length × length, strict upper triangle zero.
    std::vector<double> values;

    static MassBlock scalar(std::uint64_t start, double variance);
    static MassBlock diagonal(std::uint64_t start, std::vector<double> variances);
    static MassBlock dense(std::uint64_t start, std::uint64_t length, std::vector<double> lower_factor);
    friend bool operator==(const MassBlock&, const MassBlock&) = default;
};

class MassMatrix {
public:
    // No blocks: dimension 0, no coordinate is touched and no turn is ever reported.
    MassMatrix() = default;
    // Per span of the graph, Scalar 1 for a single entry and a Diagonal of ones
    // otherwise; the dimension is the graph's parameter count.
    static MassMatrix identity(const Graph& graph);
    // Blocks in span order; the dimension is the largest start + length.
    static MassMatrix from_blocks(std::vector<MassBlock> blocks);

    // Draws p ~ N(0, M): one standard normal per coordinate in coordinate order,
    // block by block. Dense blocks use `scratch` (the parameter count) at their
    // coordinates.
    void sample_momentum_into(random::ChaCha8& rng, std::span<double> momentum, std::span<double> scratch) const;
    // v = M⁻¹·p. `velocity` may be the momentum list itself.
    void velocity_into(std::span<const double> momentum, std::span<double> velocity, std::span<double> scratch) const;
    // K = ½·pᵀ·M⁻¹·p, summed block by block; a diagonal block adds its terms in
    // simd::lane_sum's order (coordinate k of the block into partial k mod 8).
    double kinetic_energy(std::span<const double> momentum, std::span<double> scratch) const;
    // The first half of a leapfrog step in one pass: p = p₀ + h·g₀, then
    // q = q₀ + ε·M⁻¹p. Every entry is the value the separate element-wise steps and
    // velocity_into give, bit for bit; the lists must not overlap.
    void kick_drift(std::span<const double> q0, std::span<const double> p0, std::span<const double> g0, double half,
                    double step, std::span<double> q, std::span<double> p, std::span<double> scratch) const;
    // The closing half kick in one pass: g = `gradient`, p = p + h·g; returns K(p),
    // the same bits as kinetic_energy after the separate element-wise steps.
    double kick_kinetic(std::span<const double> gradient, double half, std::span<double> g, std::span<double> p,
                        std::span<double> scratch) const;
    // True when min(Δ·p⁻, Δ·p⁺) < 0 with Δ = q⁺ − q⁻, over the momenta (not the
    // velocities); a NaN sum leaves the decision to the other one. Both sums run in
    // simd::lane_sum's order over the blocks' coordinates taken in block order.
    bool uturn(std::span<const double> minus_position, std::span<const double> minus_momentum,
               std::span<const double> plus_position, std::span<const double> plus_momentum) const;

    const std::vector<MassBlock>& blocks() const { return blocks_; }
    std::uint64_t dimension() const { return dimension_; }

    friend bool operator==(const MassMatrix& a, const MassMatrix& b) {
        return a.dimension_ == b.dimension_ && a.blocks_ == b.blocks_;
    }

private:
    void build_caches();

    std::vector<MassBlock> blocks_;
    std::uint64_t dimension_ = 0;
    // Per coordinate, the variance of every Scalar and Diagonal block laid out in
    // one list, so the per-step loops read one contiguous array.
    std::vector<double> diagonal_;
    // √d per coordinate of diagonal_: momentum draws divide by it (sqrt is correctly
    // rounded, so caching it changes no bit).
    std::vector<double> sqrt_diagonal_;
    // Per Dense block (in block order), L in column-major order: the column sums of
    // the back substitution and of y = Lᵀ·p then run stride 1.
    std::vector<std::vector<double>> dense_columns_;
    // The blocks tile [0, diagonal_.size()) in order, so one pass over the blocks
    // touches every coordinate exactly once.
    bool tiles_ = false;
};

// One window's running moments for one span.
struct AccumulatorBlock {
    enum class Kind : std::uint8_t { Scalar = 0, Diagonal = 1, Dense = 2 };
    Kind kind = Kind::Scalar;
    std::uint64_t start = 0;   // first coordinate of the span
    std::uint64_t length = 0;  // coordinates p of the span
    std::uint64_t count = 0;   // samples N added so far
    bool auto_dense = false;   // Dense chosen by Auto: kept only if dense_beats_diagonal
    std::vector<double> mean;  // running mean x̄
    // Scalar/Diagonal: Σ (x − x̄)² per coordinate (Welford). Dense: the co-moment
    // Σ (x − x̄_old)(x − x̄_new)ᵀ, row-major p × p, lower triangle with the diagonal.
    std::vector<double> moment;
    std::vector<double> delta;     // Dense: x − x̄ before the update (working list)
    std::vector<double> first;     // Dense: x₁, the window's first sample
    std::vector<double> previous;  // Dense: x_{k−1} − x₁
    std::vector<double> lag_sum;   // Dense: Σ_{k≥2} (x_k − x₁)(x_{k−1} − x₁)

    // Adds one sample: the whole unconstrained vector, read at the span.
    void update(std::span<const double> position);
    // The block estimated from the samples so far.
    MassBlock finalize() const;
};

class MassMatrixAccumulator {
public:
    MassMatrixAccumulator() = default;
    // Empty accumulator for a window of `window_length` planned samples, one block
    // per span of the graph.
    static MassMatrixAccumulator for_window(const Graph& graph, MetricKind metric, std::uint64_t window_length);
    // The same for an explicit span list.
    static MassMatrixAccumulator for_spans(std::span<const ParamSpan> spans, MetricKind metric,
                                           std::uint64_t window_length);

    // Adds one position to every block; allocates nothing.
    void update(std::span<const double> position);
    // The estimated mass matrix; always succeeds.
    MassMatrix finalize() const;

    const std::vector<AccumulatorBlock>& blocks() const { return blocks_; }

private:
    std::vector<AccumulatorBlock> blocks_;
};

namespace mass_matrix {

// Spans longer than this stay diagonal whatever the metric.
inline constexpr std::uint64_t kMaxDenseLength = 512;

// Whether an Auto-chosen dense block is worth keeping: the condition number of the
// sample correlation matrix (power and inverse iteration) must exceed 8 times the
// Marchenko–Pastur edge ratio for p over the effective sample size. `covariance` is
// the full symmetric p × p sample covariance S (row-major); `mean`, `first` and
// `lag_sum` are the block's running lists, n its sample count.
bool dense_beats_diagonal(std::span<const double> covariance, std::uint64_t p, std::uint64_t n,
                          std::span<const double> mean, std::span<const double> first,
                          std::span<const double> lag_sum);

// Lower Cholesky factor of the row-major n × n matrix `a`, in place (the strict
// upper triangle is zeroed). False when a pivot is not positive and finite; `a` is
// then partly overwritten.
bool cholesky_lower_in_place(std::span<double> a, std::uint64_t n);

// The per-step sums over diagonal coordinates, two at a time in the lane pair V
// (simd_math.hpp): the sampler runs simd::f64x2, and a test runs the SSE2 and the
// plain pair on the same inputs and compares bits. Every sum adds coordinate k into
// partial k mod 8 in increasing k and combines them as simd::combine_lanes, which is
// simd::lane_sum's order whatever the lane pair.
namespace kernels {

// Δ·p⁻ and Δ·p⁺ with Δ = q⁺ − q⁻ over n coordinates, into eight partials each
// (added to what `a` and `b` hold).
template <class V>
void uturn_partials(const double* q0, const double* p0, const double* q1, const double* p1, std::size_t n,
                    double* a, double* b) {
    V pa[4], pb[4];
    for (std::size_t j = 0; j < 4; ++j) {
        pa[j] = simd::load<V>(a + 2 * j);
        pb[j] = simd::load<V>(b + 2 * j);
    }
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        for (std::size_t j = 0; j < 4; ++j) {
            const std::size_t at = k + 2 * j;
            const V d = simd::load<V>(q1 + at) - simd::load<V>(q0 + at);
            pa[j] += d * simd::load<V>(p0 + at);
            pb[j] += d * simd::load<V>(p1 + at);
        }
    }
    for (std::size_t j = 0; j < 4; ++j) {
        simd::store(a + 2 * j, pa[j]);
        simd::store(b + 2 * j, pb[j]);
    }
    for (std::size_t l = 0; k < n; ++k, ++l) {
        const double d = q1[k] - q0[k];
        a[l] += d * p0[k];
        b[l] += d * p1[k];
    }
}

// Σ d_k·(p_k·(p_k·½)) over n coordinates; with Kick, first g_k = fresh_k and
// p_k = p_k + half·g_k (the closing half kick of a leapfrog step).
template <class V, bool Kick>
double diagonal_kinetic(const double* d, const double* fresh, double half, double* g,
                        std::conditional_t<Kick, double*, const double*> p, std::size_t n) {
    const auto term = [&](auto x, auto dk) { return dk * (x * (x * 0.5)); };
    V acc[4] = {simd::splat<V>(-0.0), simd::splat<V>(-0.0), simd::splat<V>(-0.0), simd::splat<V>(-0.0)};
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        for (std::size_t j = 0; j < 4; ++j) {
            const std::size_t at = k + 2 * j;
            V x = simd::load<V>(p + at);
            if constexpr (Kick) {
                const V gk = simd::load<V>(fresh + at);
                simd::store(g + at, gk);
                x = x + half * gk;
                simd::store(p + at, x);
            }
            acc[j] += term(x, simd::load<V>(d + at));
        }
    }
    double parts[8];
    for (std::size_t j = 0; j < 4; ++j) simd::store(parts + 2 * j, acc[j]);
    for (std::size_t l = 0; k < n; ++k, ++l) {
        double x = p[k];
        if constexpr (Kick) {
            g[k] = fresh[k];
            x = x + half * g[k];
            p[k] = x;
        }
        parts[l] += term(x, d[k]);
    }
    return simd::combine_lanes(parts);
}

}  // namespace kernels

}  // namespace mass_matrix

}  // namespace vornak
