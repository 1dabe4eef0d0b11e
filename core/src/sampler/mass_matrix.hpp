// The mass matrix of the Hamiltonian kernels, one block per parameter span, and
// its estimation from the positions of a warm-up window. A block stores the inverse
// mass (the covariance of the positions): momentum draws, velocities, kinetic
// energy and the U-turn test run once or more per leapfrog step and allocate nothing.
#pragma once

#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/inline.hpp"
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
    // The same draw, returning K(p): the bits of kinetic_energy after sample_momentum_into.
    double sample_momentum_kinetic(random::ChaCha8& rng, std::span<double> momentum,
                                   std::span<double> scratch) const;
    // v = M⁻¹·p. `velocity` may be the momentum list itself.
    void velocity_into(std::span<const double> momentum, std::span<double> velocity, std::span<double> scratch) const;
    // K = ½·pᵀ·M⁻¹·p, summed block by block; a diagonal block adds its terms in
    // simd::lane_sum's order (coordinate k of the block into partial k mod 8).
    double kinetic_energy(std::span<const double> momentum, std::span<double> scratch) const;
    // The first half of a leapfrog step in one pass: p = p₀ + h·g₀, then
    // q = q₀ + ε·M⁻¹p. Every entry is the value the separate element-wise steps and
    // velocity_into give, bit for bit; the lists must not overlap.
    void kick_drift(std::span<const double> q0, std::span<const double> p0, std::span<const double> g0, double half,
                    double step, std::span<double> q, std::span<double> p, std::span<double> scratch) const {
        kick_drift_at(q0.data(), p0.data(), g0.data(), half, step, q.data(), p.data(), scratch.data(), p.size());
    }
    // The closing half kick in one pass: g = `gradient`, p = p + h·g; returns K(p),
    // the same bits as kinetic_energy after the separate element-wise steps.
    double kick_kinetic(std::span<const double> gradient, double half, std::span<double> g, std::span<double> p,
                        std::span<double> scratch) const {
        return kick_kinetic_at(gradient.data(), half, g.data(), p.data(), scratch.data(), p.size());
    }
    // A U-turn test waiting for the point a closing kick makes: the trajectory's
    // other end, and whether the trajectory between them turns. No default values: a
    // transition keeps a stack of them that nothing should clear.
    struct TurnCheck {
        const double* position;
        const double* momentum;
        bool turns;
    };
    // kick_kinetic, and for every check the uturn decision on the trajectory from the
    // check's end to the point the kick makes (position `q`, momentum p after the
    // kick), which is the plus end when `forward` and the minus end otherwise: the
    // same bits as kick_kinetic followed by uturn, with the first one or two checks'
    // sums taken in the kick's own pass.
    double kick_kinetic_turns(std::span<const double> gradient, double half, std::span<double> g,
                              std::span<double> p, std::span<const double> q, bool forward,
                              std::span<TurnCheck> checks, std::span<double> scratch) const {
        return kick_kinetic_turns_at(gradient.data(), half, g.data(), p.data(), q.data(), forward, checks.data(),
                                     checks.size(), scratch.data(), p.size());
    }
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
    // The leapfrog halves on raw lists of n entries: a call with many spans would pass
    // them on the stack, where reading each back whole stalls on the two halves just
    // stored.
    void kick_drift_at(const double* q0, const double* p0, const double* g0, double half, double step, double* q,
                       double* p, double* scratch, std::size_t n) const;
    double kick_kinetic_at(const double* gradient, double half, double* g, double* p, double* scratch,
                           std::size_t n) const;
    double kick_kinetic_turns_at(const double* gradient, double half, double* g, double* p, const double* q,
                                 bool forward, TurnCheck* checks, std::size_t count, double* scratch,
                                 std::size_t n) const;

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

// The per-step passes over diagonal coordinates, run on lane groups V of 2 or 4
// doubles (any width dividing 8 would do): simd::f64x2 (or the plain pair)
// everywhere, and on x86-64 machines that have it, a 4-lane AVX2 form chosen at run
// time. Every lane
// performs the same IEEE operations in the same order, nothing is contracted into
// fused multiply-adds, and every sum adds coordinate k into partial k mod 8 in
// increasing k and combines them as simd::combine_lanes (simd::lane_sum's order)
// whatever the width, so all forms give the same bits; a test runs each form the
// machine has against the plain pair. The templates are always inlined, so each
// width is compiled with the instruction set of the entry point that calls it.
namespace kernels {

using simd::kWidth;
using simd::load_group;
using simd::store_group;
// The eight partials of a sum, as 8 / width lane groups, from eight doubles.
template <class V>
VORNAK_FORCE_INLINE inline void load_partials(V (&acc)[8 / kWidth<V>], const double* parts) {
    std::memcpy(acc, parts, sizeof acc);
}

// The lists of a pass never overlap.

// p = p₀ + h·g₀, then q = q₀ + ε·(d·p), element by element over n coordinates.
template <class V>
VORNAK_FORCE_INLINE inline void kick_drift(const double* __restrict q0, const double* __restrict p0,
                                           const double* __restrict g0, const double* __restrict d, double half,
                                           double step, double* __restrict q, double* __restrict p,
                                           std::size_t n) {
    constexpr std::size_t w = kWidth<V>;
    std::size_t k = 0;
    for (; k + w <= n; k += w) {
        V pk, gk, qk, dk;
        load_group(pk, p0 + k);
        load_group(gk, g0 + k);
        pk = pk + half * gk;
        store_group(p + k, pk);
        load_group(qk, q0 + k);
        load_group(dk, d + k);
        qk = qk + step * (dk * pk);
        store_group(q + k, qk);
    }
    for (; k < n; ++k) {
        const double pk = p0[k] + half * g0[k];
        p[k] = pk;
        q[k] = q0[k] + step * (d[k] * pk);
    }
}

// Δ·p⁻ and Δ·p⁺ with Δ = q⁺ − q⁻ over n coordinates, into eight partials each
// (added to what `a` and `b` hold).
template <class V>
VORNAK_FORCE_INLINE inline void uturn_partials(const double* __restrict q0, const double* __restrict p0,
                                               const double* __restrict q1, const double* __restrict p1,
                                               std::size_t n, double* __restrict a, double* __restrict b) {
    constexpr std::size_t w = kWidth<V>;
    constexpr std::size_t groups = 8 / w;
    V pa[groups], pb[groups];
    load_partials<V>(pa, a);
    load_partials<V>(pb, b);
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        for (std::size_t j = 0; j < groups; ++j) {
            const std::size_t at = k + w * j;
            V d, lo, x0, x1;
            load_group(d, q1 + at);
            load_group(lo, q0 + at);
            d = d - lo;
            load_group(x0, p0 + at);
            load_group(x1, p1 + at);
            pa[j] += d * x0;
            pb[j] += d * x1;
        }
    }
    std::memcpy(a, pa, sizeof pa);
    std::memcpy(b, pb, sizeof pb);
    for (std::size_t l = 0; k < n; ++k, ++l) {
        const double d = q1[k] - q0[k];
        a[l] += d * p0[k];
        b[l] += d * p1[k];
    }
}

// What a kinetic pass does to the momentum before it sums d_k·(p_k·(p_k·½)).
enum class KineticPass : std::uint8_t {
    Read,   // nothing
    Kick,   // g_k = fresh_k, then p_k = p_k + half·g_k (the closing half kick of a step)
    Scale,  // p_k = p_k / fresh_k (a standard normal over √d_k: a momentum draw)
};

// Σ d_k·(p_k·(p_k·½)) over n coordinates, after the pass's change to p.
template <class V, KineticPass Pass>
VORNAK_FORCE_INLINE inline double diagonal_kinetic(const double* __restrict d, const double* __restrict fresh,
                                                   double half, double* __restrict g,
                                                   std::conditional_t<Pass == KineticPass::Read, const double*,
                                                                      double*> __restrict p,
                                                   std::size_t n) {
    constexpr std::size_t w = kWidth<V>;
    constexpr std::size_t groups = 8 / w;
    V acc[groups];
    {
        const double zeros[8] = {-0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0};
        load_partials<V>(acc, zeros);
    }
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        for (std::size_t j = 0; j < groups; ++j) {
            const std::size_t at = k + w * j;
            V x, dk;
            load_group(x, p + at);
            if constexpr (Pass == KineticPass::Kick) {
                V gk;
                load_group(gk, fresh + at);
                store_group(g + at, gk);
                x = x + half * gk;
                store_group(p + at, x);
            } else if constexpr (Pass == KineticPass::Scale) {
                V s;
                load_group(s, fresh + at);
                x = x / s;
                store_group(p + at, x);
            }
            load_group(dk, d + at);
            acc[j] += dk * (x * (x * 0.5));
        }
    }
    double parts[8];
    std::memcpy(parts, acc, sizeof parts);
    for (std::size_t l = 0; k < n; ++k, ++l) {
        double x = p[k];
        if constexpr (Pass == KineticPass::Kick) {
            g[k] = fresh[k];
            x = x + half * g[k];
            p[k] = x;
        } else if constexpr (Pass == KineticPass::Scale) {
            x = x / fresh[k];
            p[k] = x;
        }
        parts[l] += d[k] * (x * (x * 0.5));
    }
    return simd::combine_lanes(parts);
}

// The near end of a trajectory whose far end is the point a kick_kinetic_uturn pass
// makes, and the eight partials of each of the trajectory's U-turn sums.
struct TurnPartials {
    const double* q = nullptr;  // the near end's position
    const double* p = nullptr;  // and momentum
    double* minus = nullptr;    // partials of Δ·p⁻
    double* plus = nullptr;     // partials of Δ·p⁺
};

// The Kick pass of diagonal_kinetic, which also adds the terms of the U-turn sums of
// `Checks` trajectories ending at the point it makes (position q, momentum p after
// the kick): stepping forward the point is their plus end and Δ = q − q_near,
// stepping backward their minus end and Δ = q_near − q. The sums run side by side
// with the energy's, each in the order uturn_partials gives it.
template <class V, std::size_t Checks, bool Forward>
VORNAK_FORCE_INLINE inline double kick_kinetic_uturn(const double* __restrict d, const double* __restrict fresh,
                                                     double half, double* __restrict g, double* __restrict p,
                                                     const double* __restrict q, std::size_t n,
                                                     const TurnPartials* ends) {
    static_assert(Checks >= 1);
    constexpr std::size_t w = kWidth<V>;
    constexpr std::size_t groups = 8 / w;
    V acc[groups];
    {
        const double zeros[8] = {-0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0};
        load_partials<V>(acc, zeros);
    }
    const double* near_q[Checks];
    const double* near_p[Checks];
    V pa[Checks][groups], pb[Checks][groups];
    for (std::size_t c = 0; c < Checks; ++c) {
        near_q[c] = ends[c].q;
        near_p[c] = ends[c].p;
        load_partials<V>(pa[c], ends[c].minus);
        load_partials<V>(pb[c], ends[c].plus);
    }
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        for (std::size_t j = 0; j < groups; ++j) {
            const std::size_t at = k + w * j;
            V x, gk, dk, qk;
            load_group(x, p + at);
            load_group(gk, fresh + at);
            store_group(g + at, gk);
            x = x + half * gk;
            store_group(p + at, x);
            load_group(dk, d + at);
            acc[j] += dk * (x * (x * 0.5));
            load_group(qk, q + at);
            for (std::size_t c = 0; c < Checks; ++c) {
                V nq, np;
                load_group(nq, near_q[c] + at);
                load_group(np, near_p[c] + at);
                if constexpr (Forward) {
                    const V delta = qk - nq;
                    pa[c][j] += delta * np;
                    pb[c][j] += delta * x;
                } else {
                    const V delta = nq - qk;
                    pa[c][j] += delta * x;
                    pb[c][j] += delta * np;
                }
            }
        }
    }
    double parts[8];
    std::memcpy(parts, acc, sizeof parts);
    for (std::size_t c = 0; c < Checks; ++c) {
        std::memcpy(ends[c].minus, pa[c], sizeof pa[c]);
        std::memcpy(ends[c].plus, pb[c], sizeof pb[c]);
    }
    for (std::size_t l = 0; k < n; ++k, ++l) {
        g[k] = fresh[k];
        const double x = p[k] + half * g[k];
        p[k] = x;
        parts[l] += d[k] * (x * (x * 0.5));
        for (std::size_t c = 0; c < Checks; ++c) {
            if constexpr (Forward) {
                const double delta = q[k] - near_q[c][k];
                ends[c].minus[l] += delta * near_p[c][k];
                ends[c].plus[l] += delta * x;
            } else {
                const double delta = near_q[c][k] - q[k];
                ends[c].minus[l] += delta * x;
                ends[c].plus[l] += delta * near_p[c][k];
            }
        }
    }
    return simd::combine_lanes(parts);
}

// The passes above at one width, as plain functions.
struct LaneKernels {
    std::size_t width = 2;
    void (*kick_drift)(const double* q0, const double* p0, const double* g0, const double* d, double half,
                       double step, double* q, double* p, std::size_t n) = nullptr;
    void (*uturn_partials)(const double* q0, const double* p0, const double* q1, const double* p1, std::size_t n,
                           double* a, double* b) = nullptr;
    double (*kinetic)(const double* d, const double* p, std::size_t n) = nullptr;
    double (*kick_kinetic)(const double* d, const double* fresh, double half, double* g, double* p,
                           std::size_t n) = nullptr;
    double (*scale_kinetic)(const double* d, const double* sqrt_d, double* p, std::size_t n) = nullptr;
    // kick_kinetic_uturn for 1 or 2 checks; the pass takes `fused_checks` of them at
    // most (more partials than registers would slow it down).
    std::size_t fused_checks = 1;
    double (*kick_kinetic_uturn)(const double* d, const double* fresh, double half, double* g, double* p,
                                 const double* q, std::size_t n, const TurnPartials* ends, std::size_t checks,
                                 bool forward) = nullptr;
};

// The form of `width` lanes (2 or 4); null when this machine or build has none.
const LaneKernels* lane_kernels(std::size_t width);
// The widest form this machine runs; the mass matrices use it.
const LaneKernels& widest_lane_kernels();

}  // namespace kernels

}  // namespace mass_matrix

}  // namespace vornak
