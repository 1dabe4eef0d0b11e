// Mass-matrix blocks, their per-step operations and their estimation from a
// warm-up window (Welford moments, shrinkage, regularisation, a jittered Cholesky).
#include "sampler/mass_matrix.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/simd_math.hpp"

namespace vornak {

namespace {

// Regularisation: the estimate counts as if 5 more samples had variance 1e-3.
constexpr double kPriorSamples = 5.0;
// The variance the regularisation pulls toward; the fewer the samples, the closer an estimate ends
// up to it.
constexpr double kPriorVariance = 1e-3;
// Lower bound on every finalized scalar or diagonal variance, so a constant coordinate still gets
// a positive variance and square root.
constexpr double kVarianceFloor = 1e-12;
// Added to the diagonal, in this order, when the regularised covariance cannot be factored.
constexpr std::array<double, 8> kJitterLadder = {1e-3, 1e-2, 1e-1, 1.0, 10.0, 100.0, 1000.0, 10000.0};
// Fixed round count for both the power and the inverse iteration; there is no convergence test, so
// every block costs the same.
constexpr int kIterationRounds = 100;

// N/(N + 5)·σ² + 5/(N + 5)·1e-3, written as the two weights times their terms.
double regularised(double n, double variance) {
    // N = 20 and σ² = 2 give 0.8·2 + 0.2·1e-3 = 1.6002; N = 1 and σ² = 1 give weights 1/6 and 5/6,
    // about 0.1675.
    return n / (n + kPriorSamples) * variance + kPriorSamples / (n + kPriorSamples) * kPriorVariance;
}

// Scales u to unit length unless its length is zero or not finite.
void normalise(std::vector<double>& u) {
    double norm2 = 0.0;
    for (const double x : u) norm2 += x * x;
    const double norm = std::sqrt(norm2);
    // A zero vector or an overflowing norm leaves u as it is instead of dividing by zero or
    // infinity.
    if (norm2 > 0.0 && std::isfinite(norm)) {
        for (double& x : u) x /= norm;
    }
}

// b must be at least as long as a.
double dot(const std::vector<double>& a, const std::vector<double>& b) {
    double s = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s;
}

}  // namespace

std::expected<MetricKind, std::string> MetricKind::parse(std::string_view text) {
    if (text == "auto") return MetricKind{Auto};
    // Two spellings for the diagonal metric.
    if (text == "diag" || text == "diagonal") return MetricKind{Diag};
    if (text == "dense") return MetricKind{Dense};
    // The message quotes the rejected text.
    return std::unexpected(fmt::format("metric must be 'auto', 'diag' or 'dense', not '{}'", text));
}

// ---------------------------------------------------------------- blocks

MassBlock MassBlock::scalar(std::uint64_t start, double variance) {
    return MassBlock{start, 1, Kind::Scalar, {variance}};
}

// The block length is the number of variances.
MassBlock MassBlock::diagonal(std::uint64_t start, std::vector<double> variances) {
    const std::uint64_t length = variances.size();
    return MassBlock{start, length, Kind::Diagonal, std::move(variances)};
}

// lower_factor holds p·p row-major values of a lower-triangular L; velocities are L·Lᵀ·p, so L·Lᵀ
// plays the part of the inverse mass, the estimated covariance.
MassBlock MassBlock::dense(std::uint64_t start, std::uint64_t length, std::vector<double> lower_factor) {
    return MassBlock{start, length, Kind::Dense, std::move(lower_factor)};
}

MassMatrix MassMatrix::identity(const Graph& graph) {
    std::vector<MassBlock> blocks;
    blocks.reserve(graph.spans.size());
    for (const ParamSpan& span : graph.spans) {
        // One block per parameter span: a length-1 span becomes a scalar block, longer spans
        // diagonal blocks of unit variance.
        if (span.len == 1) {
            blocks.push_back(MassBlock::scalar(span.start, 1.0));
        } else {
            blocks.push_back(MassBlock::diagonal(span.start, std::vector<double>(span.len, 1.0)));
        }
    }
    MassMatrix m = from_blocks(std::move(blocks));
    // Set after from_blocks to the graph's full parameter count, which can exceed the furthest
    // block end, so the caches are rebuilt at that size.
    m.dimension_ = graph.n_params;
    m.build_caches();
    return m;
}

MassMatrix MassMatrix::from_blocks(std::vector<MassBlock> blocks) {
    MassMatrix m;
    m.blocks_ = std::move(blocks);
    // The dimension is the furthest block end; blocks need not start at zero or follow one
    // another.
    for (const MassBlock& b : m.blocks_) m.dimension_ = std::max(m.dimension_, b.start + b.length);
    m.build_caches();
    return m;
}

void MassMatrix::build_caches() {
    // The caches cover both the recorded dimension and every block's coordinates.
    std::uint64_t extent = dimension_;
    for (const MassBlock& b : blocks_) extent = std::max(extent, b.start + b.length);
    // Coordinates of dense blocks and any outside all blocks keep diagonal entry 0.
    diagonal_.assign(extent, 0.0);
    sqrt_diagonal_.assign(extent, 0.0);
    dense_columns_.clear();
    for (const MassBlock& b : blocks_) {
        switch (b.kind) {
            case MassBlock::Kind::Scalar:
                diagonal_[b.start] = b.values[0];
                break;
            case MassBlock::Kind::Diagonal:
                std::copy(b.values.begin(), b.values.end(), diagonal_.begin() + static_cast<std::ptrdiff_t>(b.start));
                break;
            case MassBlock::Kind::Dense: {
                const std::uint64_t p = b.length;
                std::vector<double> cols(p * p);
                for (std::uint64_t i = 0; i < p; ++i)
                    for (std::uint64_t j = 0; j < p; ++j) cols[j * p + i] = b.values[i * p + j];
                // dense_columns_ follows the order of dense blocks in blocks_; each per-step pass
                // walks the blocks in order with its own running dense_index to match them.
                dense_columns_.push_back(std::move(cols));
                break;
            }
        }
    }
    for (std::size_t k = 0; k < extent; ++k) sqrt_diagonal_[k] = std::sqrt(diagonal_[k]);
    std::uint64_t next = 0;
    tiles_ = true;
    // tiles_ holds only if the blocks, in stored order, start at 0, each begins where the previous
    // ended and the last ends at the extent: [0,3),[3,4) with extent 4 tile; [0,3),[4,5) do not.
    // The fast paths rely on it to treat all coordinates as one range.
    for (const MassBlock& b : blocks_) {
        if (b.start != next) tiles_ = false;
        next = b.start + b.length;
    }
    // With no blocks next stays 0, so the empty matrix tiles only an extent of 0.
    tiles_ = tiles_ && next == extent;
}

// ---------------------------------------------------------------- per-step operations

namespace {

// Solves Lᵀ·x = z in place, last coordinate first: x_g = (z_g − Σ_{j>g} L[j][g]·x_j)/L[g][g]
// with each sum taken from j = p − 1 down, so the term of the coordinate solved
// just before comes last. That lets four rows share the known part of their sums
// and finish one after another; every sum keeps its order, whatever the grouping.
inline void back_substitute(const double* cols, std::uint64_t p, double* x) {
    // Column c of L is contiguous, so ca[j] = L[j][a]. Each pass solves rows g−1 down to g−4: with
    // p = 6 one pass solves 5, 4, 3, 2 and the tail loop 1 and 0. Solving Lᵀ·x = z for standard
    // normal z gives x the covariance (L·Lᵀ)⁻¹, the momentum law that goes with velocity L·Lᵀ·p.
    std::uint64_t g = p;  // rows g .. p − 1 are solved
    for (; g >= 4; g -= 4) {
        const std::uint64_t a = g - 1, b = g - 2, c = g - 3, d = g - 4;
        const double* ca = cols + a * p;
        const double* cb = cols + b * p;
        const double* cc = cols + c * p;
        const double* cd = cols + d * p;
        double sa = 0.0, sb = 0.0, sc = 0.0, sd = 0.0;
        // The terms of all rows solved in earlier passes, j from p − 1 down to g, shared by the
        // four rows.
        for (std::uint64_t j = p; j-- > g;) {
            const double xj = x[j];
            sa += ca[j] * xj;
            sb += cb[j] * xj;
            sc += cc[j] * xj;
            sd += cd[j] * xj;
        }
        // Each row, once solved, adds its term to the rows below it, so every sum still runs in
        // descending j.
        x[a] = (x[a] - sa) / ca[a];
        sb += cb[a] * x[a];
        sc += cc[a] * x[a];
        sd += cd[a] * x[a];
        x[b] = (x[b] - sb) / cb[b];
        sc += cc[b] * x[b];
        sd += cd[b] * x[b];
        x[c] = (x[c] - sc) / cc[c];
        sd += cd[c] * x[c];
        x[d] = (x[d] - sd) / cd[d];
    }
    // Fewer than four rows remain.
    while (g-- > 0) {
        const double* col = cols + g * p;
        double sum = 0.0;
        for (std::uint64_t j = p; j-- > g + 1;) sum += col[j] * x[j];
        x[g] = (x[g] - sum) / col[g];
    }
}

// y = Lᵀ·p for one dense block, into y: y_i = Σ_{j≥i} L[j][i]·p_j, each sum in
// ascending j. Four columns run side by side so their dependency chains overlap;
// every sum still adds its terms in the same order, so no bit changes.
inline void transpose_product(const double* cols, std::uint64_t p, const double* momentum, double* y) {
    std::uint64_t i = 0;
    for (; i + 4 <= p; i += 4) {
        // c0..c3 are columns i..i+3 of L, whose nonzero entries start at rows i..i+3.
        const double* c0 = cols + i * p;
        const double* c1 = c0 + p;
        const double* c2 = c1 + p;
        const double* c3 = c2 + p;
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        // The lead-in adds the terms above row i + 3 only to the columns that have them, so the
        // shared loop from i + 3 serves all four.
        s0 += c0[i] * momentum[i];
        s0 += c0[i + 1] * momentum[i + 1];
        s1 += c1[i + 1] * momentum[i + 1];
        s0 += c0[i + 2] * momentum[i + 2];
        s1 += c1[i + 2] * momentum[i + 2];
        s2 += c2[i + 2] * momentum[i + 2];
        for (std::uint64_t j = i + 3; j < p; ++j) {
            const double m = momentum[j];
            s0 += c0[j] * m;
            s1 += c1[j] * m;
            s2 += c2[j] * m;
            s3 += c3[j] * m;
        }
        y[i] = s0;
        y[i + 1] = s1;
        y[i + 2] = s2;
        y[i + 3] = s3;
    }
    // The remaining p mod 4 columns.
    for (; i < p; ++i) {
        const double* col = cols + i * p;
        double sum = 0.0;
        for (std::uint64_t j = i; j < p; ++j) sum += col[j] * momentum[j];
        y[i] = sum;
    }
}

// v = L·y: v_i = Σ_{j≤i} L[i][j]·y_j along row i of the row-major factor, each sum
// in ascending j, four rows side by side as above.
inline void lower_product(const double* rows, std::uint64_t p, const double* y, double* v) {
    std::uint64_t i = 0;
    for (; i + 4 <= p; i += 4) {
        // Rows i..i+3 of L; the shared loop covers the columns up to i, and the lead-out adds the
        // entries up to the diagonal of the three later rows.
        const double* r0 = rows + i * p;
        const double* r1 = r0 + p;
        const double* r2 = r1 + p;
        const double* r3 = r2 + p;
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (std::uint64_t j = 0; j <= i; ++j) {
            const double yj = y[j];
            s0 += r0[j] * yj;
            s1 += r1[j] * yj;
            s2 += r2[j] * yj;
            s3 += r3[j] * yj;
        }
        s1 += r1[i + 1] * y[i + 1];
        s2 += r2[i + 1] * y[i + 1];
        s3 += r3[i + 1] * y[i + 1];
        s2 += r2[i + 2] * y[i + 2];
        s3 += r3[i + 2] * y[i + 2];
        s3 += r3[i + 3] * y[i + 3];
        v[i] = s0;
        v[i + 1] = s1;
        v[i + 2] = s2;
        v[i + 3] = s3;
    }
    // The remaining p mod 4 rows.
    for (; i < p; ++i) {
        const double* row = rows + i * p;
        double sum = 0.0;
        for (std::uint64_t j = 0; j <= i; ++j) sum += row[j] * y[j];
        v[i] = sum;
    }
}

// K = ½·|Lᵀ·p|² of one dense block, with y = Lᵀ·p in `y`.
inline double dense_kinetic(const double* cols, std::uint64_t p, const double* momentum, double* y) {
    // y keeps Lᵀ·p afterwards; callers pass scratch space they no longer need.
    transpose_product(cols, p, momentum, y);
    double block = 0.0;
    for (std::uint64_t i = 0; i < p; ++i) block += y[i] * y[i];
    return 0.5 * block;
}

// The per-step passes at each width. The wide forms exist only on x86-64 (with the
// compiler's target attribute), and a portable build runs the plain pair alone.
#if (defined(__x86_64__) || defined(_M_X64)) && (defined(__GNUC__) || defined(__clang__)) && \
    !defined(VORNAK_PORTABLE_SIMD)
#define VORNAK_WIDE_LANES 1
#else
#define VORNAK_WIDE_LANES 0
#endif

// Instantiates, at vector type V, thin wrappers around the templated kernels and a LaneKernels
// table of them; ATTRIBUTES lets the same wrappers be built for a wider instruction set. The table
// sets one fused turn test for two-lane vectors and two otherwise; kick_kinetic_uturn maps the
// check count and direction to compile-time instances, any count but 1 taking the two-test form.
#define VORNAK_LANE_ENTRY_POINTS(ATTRIBUTES, V)                                                                  \
    ATTRIBUTES void kick_drift(const double* q0, const double* p0, const double* g0, const double* d, double half, \
                               double step, double* q, double* p, std::size_t n) {                              \
        mass_matrix::kernels::kick_drift<V>(q0, p0, g0, d, half, step, q, p, n);                                \
    }                                                                                                            \
    ATTRIBUTES void uturn_partials(const double* q0, const double* p0, const double* q1, const double* p1,      \
                                   std::size_t n, double* a, double* b) {                                       \
        mass_matrix::kernels::uturn_partials<V>(q0, p0, q1, p1, n, a, b);                                        \
    }                                                                                                            \
    ATTRIBUTES double kinetic(const double* d, const double* p, std::size_t n) {                                 \
        return mass_matrix::kernels::diagonal_kinetic<V, mass_matrix::kernels::KineticPass::Read>(              \
            d, nullptr, 0.0, nullptr, p, n);                                                                     \
    }                                                                                                            \
    ATTRIBUTES double kick_kinetic(const double* d, const double* fresh, double half, double* g, double* p,     \
                                   std::size_t n) {                                                              \
        return mass_matrix::kernels::diagonal_kinetic<V, mass_matrix::kernels::KineticPass::Kick>(              \
            d, fresh, half, g, p, n);                                                                            \
    }                                                                                                            \
    ATTRIBUTES double scale_kinetic(const double* d, const double* sqrt_d, double* p, std::size_t n) {           \
        return mass_matrix::kernels::diagonal_kinetic<V, mass_matrix::kernels::KineticPass::Scale>(             \
            d, sqrt_d, 0.0, nullptr, p, n);                                                                      \
    }                                                                                                            \
    ATTRIBUTES double kick_kinetic_uturn(const double* d, const double* fresh, double half, double* g, double* p, \
                                         const double* q, std::size_t n,                                         \
                                         const mass_matrix::kernels::TurnPartials* ends, std::size_t checks,     \
                                         bool forward) {                                                         \
        using mass_matrix::kernels::kick_kinetic_uturn;                                                          \
        if (checks == 1) {                                                                                       \
            return forward ? kick_kinetic_uturn<V, 1, true>(d, fresh, half, g, p, q, n, ends)                    \
                           : kick_kinetic_uturn<V, 1, false>(d, fresh, half, g, p, q, n, ends);                  \
        }                                                                                                        \
        return forward ? kick_kinetic_uturn<V, 2, true>(d, fresh, half, g, p, q, n, ends)                        \
                       : kick_kinetic_uturn<V, 2, false>(d, fresh, half, g, p, q, n, ends);                      \
    }                                                                                                            \
    const mass_matrix::kernels::LaneKernels table{                                                               \
        mass_matrix::kernels::kWidth<V>, kick_drift,      uturn_partials, kinetic, kick_kinetic, scale_kinetic,      \
        mass_matrix::kernels::kWidth<V> == 2 ? 1u : 2u, kick_kinetic_uturn};

namespace lanes2 {
// The two-lane form, built for the baseline target and present in every build.
VORNAK_LANE_ENTRY_POINTS(, simd::f64x2)
}  // namespace lanes2

#if VORNAK_WIDE_LANES
// A GCC/Clang vector-extension type of four doubles, 32 bytes.
typedef double Lanes4 __attribute__((vector_size(32)));
namespace lanes4 {
// target("avx2") builds only these functions for AVX2; they are reached through detect_widest's
// runtime check or lane_kernels, which refuses widths the processor lacks.
VORNAK_LANE_ENTRY_POINTS(__attribute__((target("avx2"))), Lanes4)
}  // namespace lanes4
#endif

#undef VORNAK_LANE_ENTRY_POINTS

// The widest form the processor (and the operating system's saved register state,
// which the compiler's check includes) supports. Not AVX-512: on the Xeon measured,
// its lower clock slowed the gradient evaluations more than the wider passes saved.
const mass_matrix::kernels::LaneKernels& detect_widest() {
#if VORNAK_WIDE_LANES
    // Initialises the data __builtin_cpu_supports reads, which matters if this runs during static
    // initialisation.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return lanes4::table;
#endif
    // Portable builds and processors without AVX2 use the two-lane form.
    return lanes2::table;
}

}  // namespace

namespace mass_matrix::kernels {

const LaneKernels* lane_kernels(std::size_t width) {
    const LaneKernels& widest = widest_lane_kernels();
    // Widths above the detected widest are refused, so width 4 on a processor without AVX2 gives
    // nullptr even though it was compiled.
    if (width > widest.width) return nullptr;
    switch (width) {
        case 2: return &lanes2::table;
#if VORNAK_WIDE_LANES
        case 4: return &lanes4::table;
#endif
        // Widths with no compiled form give nullptr.
        default: return nullptr;
    }
}

const LaneKernels& widest_lane_kernels() {
    // A function-local static: detection runs once on first use, with thread-safe initialisation,
    // and every later call returns the same table.
    static const LaneKernels& widest = detect_widest();
    return widest;
}

}  // namespace mass_matrix::kernels

// The same draws and momentum as sample_momentum_kinetic, with only the energy dropped.
void MassMatrix::sample_momentum_into(random::ChaCha8& rng, std::span<double> momentum,
                                      std::span<double> scratch) const {
    (void)sample_momentum_kinetic(rng, momentum, scratch);
}

double MassMatrix::sample_momentum_kinetic(random::ChaCha8& rng, std::span<double> momentum,
                                           std::span<double> scratch) const {
    const auto& lanes = mass_matrix::kernels::widest_lane_kernels();
    double total = 0.0;
    std::size_t dense_index = 0;
    // One standard normal per block coordinate, blocks in stored order, so the random stream
    // follows the block layout; coordinates outside every block are not written.
    for (const MassBlock& b : blocks_) {
        const std::uint64_t s = b.start;
        const std::uint64_t p = b.length;
        // Dense blocks draw into scratch, since the back substitution and the energy work there;
        // the others draw straight into momentum.
        double* x = b.kind == MassBlock::Kind::Dense ? scratch.data() + s : momentum.data() + s;
        // The normals first, in coordinate order, so the generator's loop runs alone;
        // then one pass over the block scales them and sums the energy.
        for (std::uint64_t k = 0; k < p; ++k) x[k] = random::standard_normal(rng);
        switch (b.kind) {
            case MassBlock::Kind::Scalar: {
                // z/√d, not z·(1/√d): the reciprocal would round differently.
                const double v = x[0] / sqrt_diagonal_[s];
                x[0] = v;
                // The same expression and order as the scalar case of kinetic_energy, so this term
                // equals what kinetic_energy gives for the same momentum.
                total += diagonal_[s] * (v * (v * 0.5));
                break;
            }
            case MassBlock::Kind::Diagonal:
                // Scales each normal by its block's inverse square-root variance and sums the
                // energy in the same pass.
                total += lanes.scale_kinetic(diagonal_.data() + s, sqrt_diagonal_.data() + s, x, p);
                break;
            case MassBlock::Kind::Dense: {
                const double* cols = dense_columns_[dense_index++].data();
                // x becomes L⁻ᵀ·z in place and is copied into momentum; dense_kinetic may then
                // overwrite x with Lᵀ·p, which is needed only for the energy.
                back_substitute(cols, p, x);
                std::copy(x, x + p, momentum.begin() + static_cast<std::ptrdiff_t>(s));
                total += dense_kinetic(cols, p, momentum.data() + s, x);
                break;
            }
        }
    }
    return total;
}

void MassMatrix::velocity_into(std::span<const double> momentum, std::span<double> velocity,
                               std::span<double> scratch) const {
    std::size_t dense_index = 0;
    for (const MassBlock& b : blocks_) {
        const std::uint64_t s = b.start;
        const std::uint64_t p = b.length;
        if (b.kind != MassBlock::Kind::Dense) {
            // Scalar and diagonal blocks: velocity is variance times momentum, coordinate by
            // coordinate.
            for (std::uint64_t k = s; k < s + p; ++k) velocity[k] = diagonal_[k] * momentum[k];
            continue;
        }
        double* y = scratch.data() + s;
        // Dense velocity L·(Lᵀ·p) through y in scratch at the block's offset, so scratch must be
        // as long as the momentum.
        transpose_product(dense_columns_[dense_index++].data(), p, momentum.data() + s, y);
        lower_product(b.values.data(), p, y, velocity.data() + s);
    }
}

double MassMatrix::kinetic_energy(std::span<const double> momentum, std::span<double> scratch) const {
    // Per-block energies summed in block order: d·p²/2 for scalars, the lane kernel for diagonal
    // blocks, ½|Lᵀ·p|² for dense ones.
    double total = 0.0;
    std::size_t dense_index = 0;
    for (const MassBlock& b : blocks_) {
        const std::uint64_t s = b.start;
        const std::uint64_t p = b.length;
        switch (b.kind) {
            case MassBlock::Kind::Scalar: {
                const double x = momentum[s];
                total += diagonal_[s] * (x * (x * 0.5));
                break;
            }
            case MassBlock::Kind::Diagonal: {
                total += mass_matrix::kernels::widest_lane_kernels().kinetic(diagonal_.data() + s,
                                                                             momentum.data() + s, p);
                break;
            }
            case MassBlock::Kind::Dense: {
                total += dense_kinetic(dense_columns_[dense_index++].data(), p, momentum.data() + s,
                                       scratch.data() + s);
                break;
            }
        }
    }
    return total;
}

void MassMatrix::kick_drift_at(const double* q0_data, const double* p0_data, const double* g0_data, double half,
                               double step, double* q_data, double* p_data, double* scratch_data,
                               std::size_t n) const {
    const std::span<const double> q0(q0_data, n), p0(p0_data, n), g0(g0_data, n);
    const std::span<double> q(q_data, n), p(p_data, n), scratch(scratch_data, n);
    // The general path when the blocks do not tile or the caches differ in size from n: kick
    // everything, then take the velocity, using q as the velocity buffer before turning it into
    // the new position.
    if (!tiles_ || diagonal_.size() != n) {
        for (std::size_t i = 0; i < n; ++i) p[i] = p0[i] + half * g0[i];
        velocity_into(p, q, scratch);
        for (std::size_t i = 0; i < n; ++i) q[i] = q0[i] + step * q[i];
        return;
    }
    // The blocks tile the coordinates, so neighbouring scalar and diagonal blocks form
    // one run of element-wise work.
    const auto& lanes = mass_matrix::kernels::widest_lane_kernels();
    // [run, run_end) is the pending stretch of consecutive scalar and diagonal blocks; it grows
    // with each one and goes to lanes.kick_drift in a single call when a dense block or the end is
    // reached.
    std::uint64_t run = 0, run_end = 0;
    const auto drift_run = [&] {
        lanes.kick_drift(q0.data() + run, p0.data() + run, g0.data() + run, diagonal_.data() + run, half, step,
                         q.data() + run, p.data() + run, run_end - run);
    };
    std::size_t dense_index = 0;
    for (const MassBlock& b : blocks_) {
        const std::uint64_t s = b.start;
        const std::uint64_t e = s + b.length;
        // With scalar [0,1), diagonal [1,4), dense [4,6), diagonal [6,9), the stretch [0,4) is
        // flushed at the dense block, the dense block is handled alone, and [6,9) goes at the end.
        if (b.kind != MassBlock::Kind::Dense) {
            run_end = e;
            continue;
        }
        // An empty stretch, as when a dense block comes first or follows another, is a call over
        // zero coordinates.
        drift_run();
        run = run_end = e;
        // Dense block: kick, velocity through scratch into q, then drift.
        for (std::uint64_t k = s; k < e; ++k) p[k] = p0[k] + half * g0[k];
        double* y = scratch.data() + s;
        transpose_product(dense_columns_[dense_index++].data(), b.length, p.data() + s, y);
        lower_product(b.values.data(), b.length, y, q.data() + s);
        for (std::uint64_t k = s; k < e; ++k) q[k] = q0[k] + step * q[k];
    }
    // Because the blocks tile, the last stretch ends at n.
    drift_run();
}

double MassMatrix::kick_kinetic_at(const double* gradient, double half, double* g, double* p, double* scratch,
                                   std::size_t n) const {
    // No position and no tests: only the kick and the energy.
    return kick_kinetic_turns_at(gradient, half, g, p, nullptr, false, nullptr, 0, scratch, n);
}

namespace {

// The U-turn decision on the two sums' partials: fmin drops a NaN operand, so one NaN
// sum leaves the decision to the other.
bool turns_from(const double* minus_partials, const double* plus_partials) {
    // Turning means either sum is negative; with both sums NaN fmin returns NaN and the answer is
    // no turn.
    return std::fmin(simd::combine_lanes(minus_partials), simd::combine_lanes(plus_partials)) < 0.0;
}

}  // namespace

double MassMatrix::kick_kinetic_turns_at(const double* gradient_data, double half, double* g_data, double* p_data,
                                         const double* q_data, bool forward, TurnCheck* checks_data,
                                         std::size_t count, double* scratch_data, std::size_t n) const {
    // No position without tests (kick_kinetic).
    const std::span<const double> gradient(gradient_data, n), q(q_data, q_data ? n : 0);
    const std::span<double> g(g_data, n), p(p_data, n), scratch(scratch_data, n);
    const std::span<TurnCheck> checks(checks_data, count);
    // Forward, the stored state is the minus end and the current point the plus end; backward
    // swaps them.
    const auto decide = [&](TurnCheck& c) {
        const std::span<const double> other_q(c.position, n), other_p(c.momentum, n);
        c.turns = forward ? uturn(other_q, other_p, q, p) : uturn(q, p, other_q, other_p);
    };
    // The general path: kick, full energy, then each test as its own uturn pass on the kicked
    // momentum.
    if (!tiles_ || diagonal_.size() != n) {
        for (std::size_t i = 0; i < n; ++i) {
            g[i] = gradient[i];
            p[i] += half * g[i];
        }
        const double k = kinetic_energy(p, scratch);
        for (TurnCheck& c : checks) decide(c);
        return k;
    }
    // The kick rides along the energy's sums, whose order is that of kinetic_energy, and
    // so do the sums of the first one or two tests over diagonal blocks (any further
    // tests take passes of their own). A test's partials run over all coordinates in
    // order (coordinate k into partial k mod 8, as in uturn), so the coordinates of
    // scalar and dense blocks add their terms in one pass per run of such blocks,
    // before the next diagonal block; and a range starting at coordinate s works on
    // the partials turned by s mod 8, so that its first coordinate is partial 0.
    const auto& lanes = mass_matrix::kernels::widest_lane_kernels();
    // At most lanes.fused_checks tests, 1 for two-lane kernels and 2 otherwise, ride along the
    // passes.
    const std::size_t fused = std::min(checks.size(), lanes.fused_checks);
    double minus[2][8], plus[2][8], turned_minus[2][8], turned_plus[2][8];
    for (std::size_t c = 0; c < fused; ++c) {
        // −0.0, as in uturn: −0.0 + x is exactly x for every x, −0.0 included, so the first term
        // passes through with its sign.
        std::fill_n(minus[c], 8, -0.0);
        std::fill_n(plus[c], 8, -0.0);
    }
    mass_matrix::kernels::TurnPartials ends[2];
    // The tests' ends and partials for the range from s; `settle` turns them back.
    const auto turn_to = [&](std::uint64_t s) {
        // For s = 13, r = 5 and turned[0] = minus[5]; coordinate 13 falls in partial 13 mod 8 = 5,
        // as uturn would place it.
        const std::size_t r = s % 8;
        for (std::size_t c = 0; c < fused; ++c) {
            ends[c] = {checks[c].position + s, checks[c].momentum + s, minus[c], plus[c]};
            // An aligned start lets the kernels use the arrays directly, with nothing to copy
            // back.
            if (r == 0) continue;
            for (std::size_t l = 0; l < 8; ++l) {
                turned_minus[c][l] = minus[c][(r + l) % 8];
                turned_plus[c][l] = plus[c][(r + l) % 8];
            }
            ends[c].minus = turned_minus[c];
            ends[c].plus = turned_plus[c];
        }
    };
    const auto settle = [&](std::uint64_t s) {
        const std::size_t r = s % 8;
        if (r == 0) return;
        for (std::size_t c = 0; c < fused; ++c) {
            for (std::size_t l = 0; l < 8; ++l) {
                minus[c][(r + l) % 8] = turned_minus[c][l];
                plus[c][(r + l) % 8] = turned_plus[c][l];
            }
        }
    };
    // The test terms of the kicked coordinates [run, to) outside diagonal blocks.
    std::uint64_t run = 0;
    const auto flush = [&](std::uint64_t to) {
        // No fused tests, or an empty stretch.
        if (fused == 0 || run == to) return;
        turn_to(run);
        for (std::size_t c = 0; c < fused; ++c) {
            const double* own_q = q.data() + run;
            const double* own_p = p.data() + run;
            if (forward) {
                // The terms use the momentum already kicked for these coordinates.
                lanes.uturn_partials(ends[c].q, ends[c].p, own_q, own_p, to - run, ends[c].minus, ends[c].plus);
            } else {
                lanes.uturn_partials(own_q, own_p, ends[c].q, ends[c].p, to - run, ends[c].minus, ends[c].plus);
            }
        }
        // Copies the rotated partials back after the pass.
        settle(run);
    };
    double total = 0.0;
    std::size_t dense_index = 0;
    for (const MassBlock& b : blocks_) {
        const std::uint64_t s = b.start;
        const std::uint64_t e = s + b.length;
        switch (b.kind) {
            case MassBlock::Kind::Scalar: {
                // Scalar block: kick and energy inline; its test terms wait for the next flush.
                g[s] = gradient[s];
                const double x = p[s] + half * g[s];
                p[s] = x;
                total += diagonal_[s] * (x * (x * 0.5));
                break;
            }
            case MassBlock::Kind::Diagonal: {
                if (fused == 0) {
                    // Without tests a diagonal block takes the plain fused kick-and-energy pass.
                    total += lanes.kick_kinetic(diagonal_.data() + s, gradient.data() + s, half, g.data() + s,
                                                p.data() + s, e - s);
                    break;
                }
                // Flushes the pending non-diagonal coordinates first so every partial still
                // receives its terms in coordinate order, then starts the next stretch after this
                // block.
                flush(s);
                run = e;
                turn_to(s);
                // Kicks, sums the energy and adds the test terms of [s, e) in one pass, on
                // partials rotated for s.
                total += lanes.kick_kinetic_uturn(diagonal_.data() + s, gradient.data() + s, half, g.data() + s,
                                                  p.data() + s, q.data() + s, e - s, ends, fused, forward);
                settle(s);
                break;
            }
            case MassBlock::Kind::Dense: {
                for (std::uint64_t k = s; k < e; ++k) {
                    // Dense block: kick, then energy; its test terms go through the next flush.
                    g[k] = gradient[k];
                    p[k] += half * g[k];
                }
                total += dense_kinetic(dense_columns_[dense_index++].data(), b.length, p.data() + s,
                                       scratch.data() + s);
                break;
            }
        }
    }
    // The final flush covers any non-diagonal coordinates after the last diagonal block.
    flush(n);
    for (std::size_t c = 0; c < fused; ++c) checks[c].turns = turns_from(minus[c], plus[c]);
    // Tests beyond the fused ones take a full uturn pass over the completely kicked momentum.
    for (std::size_t c = fused; c < checks.size(); ++c) decide(checks[c]);
    return total;
}

bool MassMatrix::uturn(std::span<const double> minus_position, std::span<const double> minus_momentum,
                       std::span<const double> plus_position, std::span<const double> plus_momentum) const {
    // Without blocks no U-turn is reported.
    if (blocks_.empty()) return false;
    // Both sums in lane_sum's order over the coordinates of the blocks taken in
    // order (the i-th coordinate visited into partial i mod 8), so that eight
    // additions overlap instead of one chain of a hundred.
    double pa[8] = {-0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0};  // Δ·p⁻
    double pb[8] = {-0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0};  // Δ·p⁺
    const double* q0 = minus_position.data();
    const double* q1 = plus_position.data();
    const double* p0 = minus_momentum.data();
    const double* p1 = plus_momentum.data();
    if (tiles_) {
        // When the blocks tile, one contiguous pass over every coordinate; otherwise the lane
        // index carries on across blocks, so gaps between blocks do not disturb the order.
        mass_matrix::kernels::widest_lane_kernels().uturn_partials(q0, p0, q1, p1, diagonal_.size(), pa, pb);
    } else {
        std::size_t l = 0;
        for (const MassBlock& block : blocks_) {
            for (std::uint64_t k = block.start; k < block.start + block.length; ++k, l = (l + 1) % 8) {
                // Δ = q⁺ − q⁻, dotted with each end's momentum.
                const double d = q1[k] - q0[k];
                pa[l] += d * p0[k];
                pb[l] += d * p1[k];
            }
        }
    }
    return turns_from(pa, pb);
}

// ---------------------------------------------------------------- accumulation

void AccumulatorBlock::update(std::span<const double> position) {
    const double* x = position.data() + start;
    const std::uint64_t k = count;
    // Welford: mean += d/(k+1), moment += d·(x − new mean). Samples 1 then 3: after the first,
    // mean 1 and moment 0; then d = 2, mean 2, moment 2, so variance 2/(2−1) = 2.
    const double weight = static_cast<double>(k + 1);
    if (kind != Kind::Dense) {
        for (std::uint64_t i = 0; i < length; ++i) {
            const double d = x[i] - mean[i];
            mean[i] += d / weight;
            moment[i] += d * (x[i] - mean[i]);
        }
        count = k + 1;
        return;
    }
    const std::uint64_t p = length;
    if (k == 0) {
        // The first sample is the origin of the lag products, keeping them small when values sit
        // far from zero.
        std::copy(x, x + p, first.begin());
    } else {
        // lag_sum adds (x_t − x_0)·(x_{t−1} − x_0) over consecutive samples, the lag-one
        // cross-product that dense_beats_diagonal turns into an autocorrelation.
        for (std::uint64_t i = 0; i < p; ++i) lag_sum[i] += (x[i] - first[i]) * previous[i];
    }
    for (std::uint64_t i = 0; i < p; ++i) previous[i] = x[i] - first[i];
    for (std::uint64_t i = 0; i < p; ++i) {
        // The deviation from the old mean is kept per coordinate because every row of moment needs
        // it.
        delta[i] = x[i] - mean[i];
        mean[i] += delta[i] / weight;
    }
    for (std::uint64_t i = 0; i < p; ++i) {
        double* row = moment.data() + i * p;
        const double di = delta[i];
        // Lower triangle only, row-major, against the updated mean: the Welford cross-product
        // update; finalize mirrors it into a full matrix.
        for (std::uint64_t j = 0; j <= i; ++j) row[j] += di * (x[j] - mean[j]);
    }
    count = k + 1;
}

MassBlock AccumulatorBlock::finalize() const {
    const double n = static_cast<double>(count);
    if (kind != Kind::Dense) {
        std::vector<double> variances(length);
        for (std::uint64_t i = 0; i < length; ++i) {
            // No samples: unit variances.
            if (count == 0) {
                variances[i] = 1.0;
                continue;
            }
            // A single sample uses variance 1 before regularisation: N = 1 gives 1/6 + 5/6·1e-3,
            // about 0.1675.
            const double sample_variance = count >= 2 ? moment[i] / (n - 1.0) : 1.0;
            variances[i] = std::fmax(regularised(n, sample_variance), kVarianceFloor);
        }
        if (kind == Kind::Scalar) return MassBlock::scalar(start, variances[0]);
        return MassBlock::diagonal(start, std::move(variances));
    }

    const std::uint64_t p = length;
    // A dense block with fewer than two samples becomes a unit diagonal block, without
    // regularisation.
    if (count < 2) return MassBlock::diagonal(start, std::vector<double>(p, 1.0));

    std::vector<double> cov(p * p);
    for (std::uint64_t i = 0; i < p; ++i) {
        for (std::uint64_t j = 0; j <= i; ++j) {
            // Sample covariance with divisor N − 1, mirrored to the full symmetric matrix.
            const double v = moment[i * p + j] / (n - 1.0);
            cov[i * p + j] = v;
            cov[j * p + i] = v;
        }
    }
    // An auto block stays dense only if the test prefers it; otherwise its diagonal is regularised
    // and floored as a diagonal block's would be.
    if (auto_dense && !mass_matrix::dense_beats_diagonal(cov, p, count, mean, first, lag_sum)) {
        std::vector<double> variances(p);
        for (std::uint64_t i = 0; i < p; ++i) variances[i] = std::fmax(regularised(n, cov[i * p + i]), kVarianceFloor);
        return MassBlock::diagonal(start, std::move(variances));
    }

    // Too few samples for p coordinates: pull the correlations toward zero.
    const double shrinkage = std::max(0.0, 1.0 - n / (2.0 * static_cast<double>(p)));
    if (shrinkage > 0.0) {
        const double keep = 1.0 - shrinkage;
        for (std::uint64_t i = 0; i < p; ++i)
            for (std::uint64_t j = 0; j < p; ++j)
                if (i != j) cov[i * p + j] *= keep;
    }
    // The weights of regularised() on the whole matrix, with the prior term added to the diagonal
    // only and no variance floor.
    const double weight = n / (n + kPriorSamples);
    const double prior = kPriorSamples / (n + kPriorSamples) * kPriorVariance;
    for (double& v : cov) v *= weight;
    for (std::uint64_t i = 0; i < p; ++i) cov[i * p + i] += prior;

    // Each attempt factors a fresh copy, since a failed Cholesky leaves a partly overwritten
    // matrix; each jitter starts again from cov.
    std::vector<double> factor = cov;
    if (mass_matrix::cholesky_lower_in_place(factor, p)) return MassBlock::dense(start, p, std::move(factor));
    for (const double jitter : kJitterLadder) {
        factor = cov;
        for (std::uint64_t i = 0; i < p; ++i) factor[i * p + i] += jitter;
        if (mass_matrix::cholesky_lower_in_place(factor, p)) return MassBlock::dense(start, p, std::move(factor));
    }
    // When no jitter helps, as with non-finite entries, the factor is the identity.
    std::fill(factor.begin(), factor.end(), 0.0);
    for (std::uint64_t i = 0; i < p; ++i) factor[i * p + i] = 1.0;
    return MassBlock::dense(start, p, std::move(factor));
}

MassMatrixAccumulator MassMatrixAccumulator::for_window(const Graph& graph, MetricKind metric,
                                                        std::uint64_t window_length) {
    return for_spans(graph.spans, metric, window_length);
}

MassMatrixAccumulator MassMatrixAccumulator::for_spans(std::span<const ParamSpan> spans, MetricKind metric,
                                                       std::uint64_t window_length) {
    using Kind = AccumulatorBlock::Kind;
    MassMatrixAccumulator acc;
    acc.blocks_.reserve(spans.size());
    for (const ParamSpan& span : spans) {
        AccumulatorBlock b;
        b.start = span.start;
        b.length = span.len;
        const std::uint64_t p = span.len;
        if (p == 1) {
            b.kind = Kind::Scalar;
        } else if (p >= 2 && p <= mass_matrix::kMaxDenseLength && metric == MetricKind::Dense) {
            b.kind = Kind::Dense;
        } else if (p >= 2 && p <= mass_matrix::kMaxDenseLength && metric == MetricKind::Auto &&
                   window_length / 2 >= p) {
            // N ≥ 2·len without forming 2·len.
            b.kind = Kind::Dense;
            b.auto_dense = true;
        } else {
            b.kind = Kind::Diagonal;
        }
        b.mean.assign(p, 0.0);
        // Dense blocks keep a p×p moment and the lag buffers; the others one moment per
        // coordinate.
        if (b.kind == Kind::Dense) {
            b.moment.assign(p * p, 0.0);
            b.delta.assign(p, 0.0);
            b.first.assign(p, 0.0);
            b.previous.assign(p, 0.0);
            b.lag_sum.assign(p, 0.0);
        } else {
            b.moment.assign(p, 0.0);
        }
        acc.blocks_.push_back(std::move(b));
    }
    return acc;
}

void MassMatrixAccumulator::update(std::span<const double> position) {
    // Each block reads its own coordinates of the same position.
    for (AccumulatorBlock& b : blocks_) b.update(position);
}

MassMatrix MassMatrixAccumulator::finalize() const {
    std::vector<MassBlock> blocks;
    blocks.reserve(blocks_.size());
    for (const AccumulatorBlock& b : blocks_) blocks.push_back(b.finalize());
    // from_blocks sets the dimension to the furthest block end, not to the graph's parameter count
    // as identity does.
    return MassMatrix::from_blocks(std::move(blocks));
}

// ---------------------------------------------------------------- dense or diagonal

namespace mass_matrix {

bool dense_beats_diagonal(std::span<const double> covariance, std::uint64_t p, std::uint64_t n,
                          std::span<const double> mean, std::span<const double> first,
                          std::span<const double> lag_sum) {
    const double count = static_cast<double>(n);
    // Mean lag-one autocorrelation: correlated windows hold fewer independent samples.
    double rho_sum = 0.0;
    std::uint64_t rho_terms = 0;
    for (std::uint64_t k = 0; k < p; ++k) {
        const double variance = covariance[k * p + k];
        if (!(variance > 0.0) || !std::isfinite(variance)) continue;
        const double offset = mean[k] - first[k];
        // lag_sum/(N − 1) minus the squared mean offset estimates the lag-one autocovariance about
        // the mean, both taken from the first sample; over the variance it is an autocorrelation,
        // clamped to [−1, 1]. Coordinates with zero, negative or non-finite variance are skipped.
        const double y = (lag_sum[k] / (count - 1.0) - offset * offset) / variance;
        rho_sum += std::clamp(y, -1.0, 1.0);
        ++rho_terms;
    }
    // The mean autocorrelation is clamped to [0, 0.95]; with no usable coordinate it is 0.
    const double rho = std::clamp(rho_terms == 0 ? 0.0 : rho_sum / static_cast<double>(rho_terms), 0.0, 0.95);
    // N = 100 and ρ = 0.5 give 100·0.5/1.5 ≈ 33.3 effective samples.
    const double n_eff = count * (1.0 - rho) / (1.0 + rho);
    const double ratio = static_cast<double>(p) / n_eff;
    // p must be below the effective sample count; the negated test also rejects a NaN ratio.
    if (!(ratio < 1.0)) return false;

    std::vector<double> r(p);
    for (std::uint64_t k = 0; k < p; ++k) {
        r[k] = 1.0 / std::sqrt(covariance[k * p + k]);
        // A zero variance gives an infinite scale and a negative one NaN; both decide for
        // diagonal.
        if (!std::isfinite(r[k])) return false;
    }
    std::vector<double> corr(p * p);
    for (std::uint64_t i = 0; i < p; ++i)
        for (std::uint64_t j = 0; j < p; ++j) corr[i * p + j] = covariance[i * p + j] * r[i] * r[j];
    std::vector<double> factor = corr;
    // The factor is kept for the inverse iteration; a correlation that cannot be factored decides
    // for diagonal.
    if (!cholesky_lower_in_place(factor, p)) return false;

    const auto start_vector = [p] {
        std::vector<double> u(p);
        // A fixed start 1 + k/p, so the decision is reproducible: p = 4 gives 1, 1.25, 1.5, 1.75.
        for (std::uint64_t k = 0; k < p; ++k) u[k] = 1.0 + static_cast<double>(k) / static_cast<double>(p);
        return u;
    };
    std::vector<double> w(p);

    // λ_max by power iteration.
    std::vector<double> u = start_vector();
    double lambda_max = 0.0;
    for (int round = 0; round < kIterationRounds; ++round) {
        normalise(u);
        for (std::uint64_t i = 0; i < p; ++i) {
            double sum = 0.0;
            for (std::uint64_t j = 0; j < p; ++j) sum += corr[i * p + j] * u[j];
            w[i] = sum;
        }
        // The Rayleigh quotient of unit u; after the last round it estimates λ_max.
        lambda_max = dot(u, w);
        std::swap(u, w);
    }

    // 1/λ_min by inverse iteration through the factor: L·z = u, then Lᵀ·w = z.
    u = start_vector();
    double inverse_lambda_min = 0.0;
    for (int round = 0; round < kIterationRounds; ++round) {
        normalise(u);
        // w first receives z from L·z = u; the backward loop then overwrites w in place from the
        // last row, reading w[i] while it still holds z_i and w[j] for j > i already solved.
        for (std::uint64_t i = 0; i < p; ++i) {
            double sum = 0.0;
            for (std::uint64_t j = 0; j < i; ++j) sum += factor[i * p + j] * w[j];
            w[i] = (u[i] - sum) / factor[i * p + i];
        }
        for (std::uint64_t i = p; i-- > 0;) {
            double sum = 0.0;
            for (std::uint64_t j = i + 1; j < p; ++j) sum += factor[j * p + i] * w[j];
            w[i] = (w[i] - sum) / factor[i * p + i];
        }
        // The Rayleigh quotient of the inverse, whose largest eigenvalue is 1/λ_min.
        inverse_lambda_min = dot(u, w);
        std::swap(u, w);
    }

    const double condition = lambda_max * inverse_lambda_min;
    const double root = std::sqrt(ratio);
    // Dense wins only when the condition number exceeds 8·((1 + √r)/(1 − √r))², where the squared
    // ratio is the eigenvalue spread a sample correlation matrix shows from noise alone at p/n =
    // r; r = 0.25 gives 3, squared 9, threshold 72. A non-finite condition decides for diagonal.
    const double edge_ratio = (1.0 + root) / (1.0 - root);
    return std::isfinite(condition) && condition > 8.0 * (edge_ratio * edge_ratio);
}

// Lower Cholesky of a row-major n×n matrix in place, reading only the lower triangle; returns
// false at the first non-positive or non-finite pivot, leaving a partly overwritten.
bool cholesky_lower_in_place(std::span<double> a, std::uint64_t n) {
    for (std::uint64_t j = 0; j < n; ++j) {
        double* row_j = a.data() + j * n;
        for (std::uint64_t k = 0; k <= j; ++k) {
            const double* row_k = a.data() + k * n;
            double sum = 0.0;
            // Dot product of the already computed parts of rows j and k.
            for (std::uint64_t l = 0; l < k; ++l) sum += row_j[l] * row_k[l];
            const double h = row_j[k] - sum;
            if (k == j) {
                if (!(h > 0.0) || !std::isfinite(h)) return false;
                row_j[j] = std::sqrt(h);
            } else {
                const double pivot = row_k[k];
                if (!(pivot > 0.0) || !std::isfinite(pivot)) return false;
                // The pivot L[k][k] comes from an earlier row, since k < j here.
                row_j[k] = h / pivot;
            }
        }
        // Zeroes the upper part so a holds exactly L.
        for (std::uint64_t k = j + 1; k < n; ++k) row_j[k] = 0.0;
    }
    return true;
}

}  // namespace mass_matrix

}  // namespace vornak
