// Mass matrices: metric names, the per-step operations against explicit matrix
// algebra and a replayed generator, the window estimate (layout, regularisation,
// shrinkage, the dense-or-diagonal test, the jitter ladder) and its Cholesky.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "allocation_counter.hpp"
#include "base/random.hpp"
#include "sampler/mass_matrix.hpp"

using namespace vornak;

namespace {

// Used to plant non-finite samples, pivots and momenta.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
using Kind = AccumulatorBlock::Kind;

// Reads a p×p matrix stored row by row: entry (i, j) is v[i·p + j].
Eigen::MatrixXd row_major(const std::vector<double>& v, std::size_t p) {
    Eigen::MatrixXd m(p, p);
    for (std::size_t i = 0; i < p; ++i)
        for (std::size_t j = 0; j < p; ++j) m(i, j) = v[i * p + j];
    return m;
}

// Dense block values hold a lower factor L stored row by row, and the covariance it stands for is
// L·Lᵀ; the tests compare against that product.
Eigen::MatrixXd covariance_of(const MassBlock& b) {
    const Eigen::MatrixXd l = row_major(b.values, b.length);
    return l * l.transpose();
}

// Feeds `samples` (one position per entry) to an accumulator over `spans`.
MassMatrix estimate(const std::vector<ParamSpan>& spans, MetricKind metric, std::uint64_t window,
                    const std::vector<std::vector<double>>& samples) {
    // One accumulator over the spans; each position is fed in order, and finalize turns the
    // window's statistics into blocks.
    auto acc = MassMatrixAccumulator::for_spans(spans, metric, window);
    for (const auto& x : samples) acc.update(x);
    return acc.finalize();
}

// n samples of p coordinates: x_k = z_0·shared + z_k·(1 − shared), z iid normal from a seeded generator.
std::vector<std::vector<double>> correlated_samples(std::uint64_t n, std::uint64_t p, double shared,
                                                    std::uint64_t seed) {
    // Each sample draws its common normal before its p own normals, so the seed fixes the stream
    // order. With shared = 0.7, each coordinate has variance 0.49 + 0.09 = 0.58 and any two
    // coordinates share 0.49, a correlation near 0.84.
    random::ChaCha8 rng(seed);
    std::vector<std::vector<double>> out(n, std::vector<double>(p));
    for (auto& x : out) {
        const double common = random::standard_normal(rng);
        for (auto& v : x) v = shared * common + (1.0 - shared) * random::standard_normal(rng);
    }
    return out;
}

// Random walks: each sample is the previous one plus the correlated step.
std::vector<std::vector<double>> walk(std::vector<std::vector<double>> steps) {
    // Prefix sums from the second sample on: sample k becomes the sum of steps 0 through k, so
    // consecutive samples are strongly autocorrelated.
    for (std::size_t k = 1; k < steps.size(); ++k)
        for (std::size_t i = 0; i < steps[k].size(); ++i) steps[k][i] += steps[k - 1][i];
    return steps;
}

// ---------------------------------------------------------------- metric names

TEST(MetricKind, ParsesExactNamesOnly) {
    // "diagonal" is the one alias, and parse matches the whole string, case included.
    const struct {
        const char* text;
        MetricKind kind;
    } accepted[] = {{"auto", MetricKind::Auto}, {"diag", MetricKind::Diag}, {"diagonal", MetricKind::Diag},
                    {"dense", MetricKind::Dense}};
    for (const auto& c : accepted) {
        const auto parsed = MetricKind::parse(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_EQ(*parsed, c.kind) << c.text;
    }
    // Different case, surrounding spaces, the empty string and a longer word are all refused.
    for (const char* text : {"Auto", "DENSE", "Diag", " auto", "dense ", "", "diagonals"}) {
        const auto parsed = MetricKind::parse(text);
        ASSERT_FALSE(parsed.has_value()) << text;
        // The error quotes the input as given.
        EXPECT_EQ(parsed.error(), std::string("metric must be 'auto', 'diag' or 'dense', not '") + text + "'");
    }
}

// ---------------------------------------------------------------- per-step operations

// Scalar s = 2.25 at 0, Diagonal (0.5, 4) at 1..2, Dense 3×3 at 3..5.
MassMatrix mixed_matrix() {
    // The dense factor's rows are (1.5, 0, 0), (−0.4, 0.8, 0) and (0.3, 0.2, 2); six coordinates
    // in all.
    return MassMatrix::from_blocks({
        MassBlock::scalar(0, 2.25),
        MassBlock::diagonal(1, {0.5, 4.0}),
        MassBlock::dense(3, 3, {1.5, 0.0, 0.0, -0.4, 0.8, 0.0, 0.3, 0.2, 2.0}),
    });
}

TEST(MassMatrix, MomentumDrawsOneNormalPerCoordinateBlockByBlock) {
    const MassMatrix m = mixed_matrix();
    ASSERT_EQ(m.dimension(), 6u);
    std::vector<double> p(6), scratch(6);
    random::ChaCha8 rng(7), replay(7);
    // Scalar and diagonal values are variances: the momentum is a standard normal divided by their
    // square root, so it has variance 1/value.
    m.sample_momentum_into(rng, p, scratch);

    std::vector<double> z(6);
    for (double& v : z) v = random::standard_normal(replay);
    // Equal next outputs show that the draw consumed exactly the normals replayed, one per
    // coordinate in block order.
    EXPECT_EQ(rng.next_u64(), replay.next_u64()) << "exactly six normals";

    // 2.25 is a variance, so the momentum is z/1.5.
    EXPECT_EQ(p[0], z[0] / std::sqrt(2.25));
    EXPECT_EQ(p[1], z[1] / std::sqrt(0.5));
    EXPECT_EQ(p[2], z[2] / std::sqrt(4.0));
    // Dense: Lᵀ·p = z, so p ~ N(0, Σ⁻¹) = N(0, M).
    const Eigen::MatrixXd l = row_major(m.blocks()[2].values, 3);
    const Eigen::Vector3d pd(p[3], p[4], p[5]);
    const Eigen::Vector3d back = l.transpose() * pd;
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(back[i], z[3 + i], 1e-14);
    // Back substitution starts from the last coordinate: p_5 = z_5 / L[2][2] exactly.
    EXPECT_EQ(p[5], z[5] / 2.0);

    // The draw that also returns K(p): the same momentum, and the energy's own bits.
    std::vector<double> again(6);
    random::ChaCha8 same(7);
    // The same seed must give the same momentum, and the returned energy must equal a separate
    // kinetic_energy call bit for bit.
    const double k = m.sample_momentum_kinetic(same, again, scratch);
    EXPECT_EQ(again, p);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(k), std::bit_cast<std::uint64_t>(m.kinetic_energy(p, scratch)));
}

TEST(MassMatrix, VelocityAndKineticEnergyMatchExplicitAlgebra) {
    const MassMatrix m = mixed_matrix();
    const std::vector<double> p = {0.7, -1.3, 0.25, 1.1, -0.6, 2.4};
    std::vector<double> v(6), scratch(6);
    m.velocity_into(p, v, scratch);

    // The velocity is the value times the momentum for scalar and diagonal blocks, and Σ·p for a
    // dense block.
    EXPECT_EQ(v[0], 2.25 * 0.7);
    EXPECT_EQ(v[1], 0.5 * -1.3);
    EXPECT_EQ(v[2], 4.0 * 0.25);
    const Eigen::MatrixXd sigma = covariance_of(m.blocks()[2]);
    const Eigen::Vector3d pd(p[3], p[4], p[5]);
    const Eigen::Vector3d vd = sigma * pd;
    // Dense products may round differently from Eigen's, hence a relative tolerance.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(v[3 + i], vd[i], 1e-13 * std::abs(vd[i]));

    // K = ½ pᵀΣp block by block: the first three coordinates give ½(1.1025 + 0.845 + 0.25) =
    // 1.09875.
    const double expected = 0.5 * (2.25 * 0.49 + 0.5 * 1.69 + 4.0 * 0.0625) + 0.5 * pd.dot(sigma * pd);
    EXPECT_NEAR(m.kinetic_energy(p, scratch), expected, 1e-14 * expected);

    // In place: the velocity may overwrite the momentum list.
    std::vector<double> in_place = p;
    // The same vector may be passed as both input and output.
    m.velocity_into(in_place, in_place, scratch);
    EXPECT_EQ(in_place, v);
}

TEST(MassMatrix, DenseOperationsMatchTheirPlainSumsBitForBit) {
    // The plain formulas are the oracle of the interleaved products (every size
    // around the four-wide grouping): products sum in ascending index order, the
    // back substitution from the last index down.
    for (const std::uint64_t p : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 13u}) {
        random::ChaCha8 fill(p);
        std::vector<double> l(p * p, 0.0), momentum(p);
        for (std::uint64_t i = 0; i < p; ++i) {
            // The strict lower entries are scaled normals; each pivot is 1 plus a uniform draw,
            // which keeps the factor invertible.
            for (std::uint64_t j = 0; j < i; ++j) l[i * p + j] = 0.3 * random::standard_normal(fill);
            l[i * p + i] = 1.0 + random::uniform01(fill);
            momentum[i] = random::standard_normal(fill);
        }
        // One scalar block first, so the dense block starts at coordinate 1.
        const MassMatrix m = MassMatrix::from_blocks({MassBlock::scalar(0, 1.0), MassBlock::dense(1, p, l)});
        std::vector<double> full(p + 1, 0.0), v(p + 1), scratch(p + 1);
        // Coordinate 0 keeps momentum 0.
        std::copy(momentum.begin(), momentum.end(), full.begin() + 1);
        m.velocity_into(full, v, scratch);

        std::vector<double> y(p), want(p);
        double squares = 0.0;
        // y = Lᵀ·p, with each sum over j ≥ i taken in ascending j; squares = |y|² = pᵀΣp.
        for (std::uint64_t i = 0; i < p; ++i) {
            double sum = 0.0;
            for (std::uint64_t j = i; j < p; ++j) sum += l[j * p + i] * momentum[j];
            y[i] = sum;
            squares += sum * sum;
        }
        // The velocity Σ·p = L·y, again summed in ascending order.
        for (std::uint64_t i = 0; i < p; ++i) {
            double sum = 0.0;
            for (std::uint64_t j = 0; j <= i; ++j) sum += l[i * p + j] * y[j];
            want[i] = sum;
        }
        for (std::uint64_t i = 0; i < p; ++i) EXPECT_EQ(v[i + 1], want[i]) << "p " << p << " i " << i;
        // The scalar coordinate adds its zero first, then half the dense sum of squares.
        EXPECT_EQ(m.kinetic_energy(full, scratch), 0.0 + 0.5 * squares) << p;

        random::ChaCha8 rng(p + 100), replay(p + 100);
        m.sample_momentum_into(rng, full, scratch);
        std::vector<double> x(p);
        // The scalar block draws first, so its normal is skipped here.
        random::standard_normal(replay);  // the scalar block's normal
        for (double& z : x) z = random::standard_normal(replay);
        // Solves Lᵀx = z in place from the last index down, each inner sum running from high j to
        // low; the dense sampler must match this order bit for bit.
        for (std::uint64_t g = p; g-- > 0;) {
            double sum = 0.0;
            for (std::uint64_t j = p; j-- > g + 1;) sum += l[j * p + g] * x[j];
            x[g] = (x[g] - sum) / l[g * p + g];
        }
        for (std::uint64_t i = 0; i < p; ++i) EXPECT_EQ(full[i + 1], x[i]) << "p " << p << " i " << i;
    }
}

TEST(MassMatrix, FusedLeapfrogHalvesMatchTheSeparateStepsBitForBit) {
    // The leapfrog's half kick and drift, and its closing half kick with the kinetic
    // energy, each in one pass; the separate element-wise steps are the oracle.
    const std::vector<double> factor = {1.5, 0.0, 0.0, -0.4, 0.7, 0.0, 0.25, 0.1, 2.0};  // 3 x 3 lower
    const struct {
        const char* name;
        MassMatrix mass;
        std::size_t n;
    } cases[] = {
        {"scalar, diagonal and dense tiles",
         MassMatrix::from_blocks({MassBlock::scalar(0, 0.3), MassBlock::diagonal(1, {2.0, 0.5, 7.0}),
                                  MassBlock::dense(4, 3, factor), MassBlock::scalar(7, 4.0)}),
         8},
        {"one diagonal", MassMatrix::from_blocks({MassBlock::diagonal(0, {0.9, 1.1, 3.0, 0.2, 5.0})}), 5},
        {"coordinate 1 outside every block",
         MassMatrix::from_blocks({MassBlock::scalar(0, 0.3), MassBlock::diagonal(2, {2.0, 0.5})}), 4},
    };
    for (const auto& c : cases) {
        random::ChaCha8 fill(c.n);
        std::vector<double> q0(c.n), p0(c.n), g0(c.n), fresh(c.n);
        for (std::size_t i = 0; i < c.n; ++i) {
            q0[i] = random::standard_normal(fill);
            p0[i] = random::standard_normal(fill);
            g0[i] = random::standard_normal(fill);
            fresh[i] = random::standard_normal(fill);
        }
        // A negative step is the backward direction of a trajectory.
        for (const double step : {0.37, -0.37}) {
            const double half = step / 2.0;
            // Recycled points hold stale values: the same garbage in both.
            std::vector<double> q(c.n, 9.0), p(c.n, 9.0), g(c.n, 9.0), scratch(c.n);
            std::vector<double> want_q = q, want_p = p, want_g = g;
            // The oracle of kick_drift: a half kick p0 + half·g0, then the velocity of that
            // momentum, then q0 + step·velocity.
            for (std::size_t i = 0; i < c.n; ++i) want_p[i] = p0[i] + half * g0[i];
            c.mass.velocity_into(want_p, want_q, scratch);
            for (std::size_t i = 0; i < c.n; ++i) want_q[i] = q0[i] + step * want_q[i];
            // Writes the new position and the half-kicked momentum from q0, p0 and g0, leaving
            // those inputs untouched.
            c.mass.kick_drift(q0, p0, g0, half, step, q, p, scratch);
            EXPECT_EQ(q, want_q) << c.name;
            EXPECT_EQ(p, want_p) << c.name;

            // The oracle of the closing kick: the fresh gradient is stored, and the momentum is
            // kicked by half of it before the kinetic energy is taken.
            for (std::size_t i = 0; i < c.n; ++i) {
                want_g[i] = fresh[i];
                want_p[i] += half * want_g[i];
            }
            const double want_k = c.mass.kinetic_energy(want_p, scratch);
            // kick_kinetic writes g and p and returns the kinetic energy of the kicked momentum.
            const double k = c.mass.kick_kinetic(fresh, half, g, p, scratch);
            EXPECT_EQ(std::bit_cast<std::uint64_t>(k), std::bit_cast<std::uint64_t>(want_k)) << c.name;
            EXPECT_EQ(p, want_p) << c.name;
            EXPECT_EQ(g, want_g) << c.name;
        }
    }
}

// The closing kick that also makes the U-turn tests of the trajectories ending at its
// point: kick_kinetic followed by uturn is the oracle, over layouts whose diagonal
// blocks start off the groups of eight, in both directions, with up to four tests
// (two fused, the rest in passes of their own) and ends that do and do not turn.
MassMatrix eleven_scalars() {
    std::vector<MassBlock> blocks;
    // Scalar values 0.5, 0.75, …, 3.0 at coordinates 0 to 10, each in a block of its own.
    for (std::uint64_t k = 0; k < 11; ++k) blocks.push_back(MassBlock::scalar(k, 0.5 + 0.25 * static_cast<double>(k)));
    return MassMatrix::from_blocks(std::move(blocks));
}

TEST(MassMatrix, KickWithTurnTestsMatchesKickThenUturnBitForBit) {
    const std::vector<double> factor = {1.5, 0.0, 0.0, -0.4, 0.7, 0.0, 0.25, 0.1, 2.0};  // 3 x 3 lower
    // Lengths 37 and 21 place the diagonal blocks at 2..38 and 42..62, with the dense block at
    // 39..41 and a scalar at 63: 64 coordinates.
    std::vector<double> long_diagonal(37), longer(21);
    for (std::size_t i = 0; i < long_diagonal.size(); ++i) long_diagonal[i] = 0.5 + 0.05 * static_cast<double>(i);
    for (std::size_t i = 0; i < longer.size(); ++i) longer[i] = 2.0 - 0.03 * static_cast<double>(i);
    const struct {
        const char* name;
        MassMatrix mass;
        std::size_t n;
    } cases[] = {
        {"one diagonal of 100", MassMatrix::from_blocks({MassBlock::diagonal(0, std::vector<double>(100, 0.8))}), 100},
        {"scalars, diagonals off the groups of eight, dense",
         MassMatrix::from_blocks({MassBlock::scalar(0, 0.3), MassBlock::scalar(1, 1.7),
                                  MassBlock::diagonal(2, long_diagonal), MassBlock::dense(39, 3, factor),
                                  MassBlock::diagonal(42, longer), MassBlock::scalar(63, 4.0)}),
         64},
        {"coordinate 1 outside every block",
         MassMatrix::from_blocks({MassBlock::scalar(0, 0.3), MassBlock::diagonal(2, {2.0, 0.5})}), 4},
        {"eleven scalars", eleven_scalars(), 11},
    };
    const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
    for (const auto& c : cases) {
        random::ChaCha8 fill(c.n + 5);
        const auto normals = [&](double scale) {
            std::vector<double> v(c.n);
            for (double& x : v) x = scale * random::standard_normal(fill);
            return v;
        };
        // The fill order is fixed: position, starting momentum, fresh gradient, then the four
        // ends.
        const std::vector<double> q = normals(1.0), p_start = normals(1.0), fresh = normals(1.0);
        // Four other ends: near the point's own direction (no turn), opposite (a turn), and two at random.
        std::vector<std::vector<double>> ends_q = {normals(1.0), normals(1.0), normals(3.0), normals(3.0)};
        std::vector<std::vector<double>> ends_p = {p_start, normals(-1.0), normals(1.0), normals(1.0)};
        // The first end sits half a momentum behind the point, so the displacement runs along the
        // point's own momentum.
        for (std::size_t i = 0; i < c.n; ++i) ends_q[0][i] = q[i] - 0.5 * p_start[i];
        for (const bool forward : {true, false}) {
            for (std::size_t m = 0; m <= 4; ++m) {
                SCOPED_TRACE(testing::Message() << c.name << (forward ? ", forward, " : ", backward, ") << m << " tests");
                std::vector<double> scratch(c.n), g(c.n, 9.0), p = p_start;
                std::vector<double> want_g(c.n, 9.0), want_p = p_start;
                // The reference is a plain closing kick on copies, and the turn tests are made
                // against its momentum.
                const double want_k = c.mass.kick_kinetic(fresh, 0.21, want_g, want_p, scratch);
                std::vector<MassMatrix::TurnCheck> checks;
                // The first m ends take part, each with a test of its own; the third field is set
                // to !forward.
                for (std::size_t t = 0; t < m; ++t) checks.push_back({ends_q[t].data(), ends_p[t].data(), !forward});
                const double k = c.mass.kick_kinetic_turns(fresh, 0.21, g, p, q, forward, checks, scratch);
                EXPECT_EQ(bits(k), bits(want_k));
                EXPECT_EQ(p, want_p);
                EXPECT_EQ(g, want_g);
                for (std::size_t t = 0; t < m; ++t) {
                    // Forward, the other end is the minus end and the kicked point the plus end;
                    // backward, the roles swap.
                    const bool want = forward ? c.mass.uturn(ends_q[t], ends_p[t], q, want_p)
                                              : c.mass.uturn(q, want_p, ends_q[t], ends_p[t]);
                    EXPECT_EQ(checks[t].turns, want) << "test " << t;
                }
            }
        }
    }
}

TEST(MassMatrix, UturnUsesMomentaAndIgnoresOneNaNSum) {
    // Diagonal values 1 and 100 make velocities and momenta disagree in the second coordinate.
    const MassMatrix m = MassMatrix::from_blocks({MassBlock::diagonal(0, {1.0, 100.0})});
    // A turn is reported when either end's momentum has a negative dot product with the
    // displacement from minus to plus. In the first case both products are 2. In the momenta case
    // the plus product is (1,1)·(3,−2) = 1, while the velocities (3,−200) would give −197.
    const struct {
        const char* name;
        std::vector<double> minus_q, minus_p, plus_q, plus_p;
        bool turns;
    } cases[] = {
        {"both ends move forward", {0, 0}, {1, 1}, {1, 1}, {1, 1}, false},
        {"plus end turned back", {0, 0}, {1, 1}, {1, 1}, {-1, -1}, true},
        {"minus end points back", {0, 0}, {-1, 0}, {1, 0}, {1, 0}, true},
        // With velocities M⁻¹p the second coordinate would dominate and turn.
        {"momenta, not velocities", {0, 0}, {1, 1}, {1, 1}, {3, -2}, false},
        {"NaN minus sum: plus decides", {0, 0}, {kNaN, 1}, {1, 1}, {-1, -1}, true},
        {"NaN plus sum: minus decides", {0, 0}, {1, 1}, {1, 1}, {kNaN, 1}, false},
        {"both sums NaN", {0, 0}, {kNaN, 1}, {1, 1}, {kNaN, 1}, false},
    };
    // A NaN sum compares false, so it never reports a turn by itself and the other end's sum
    // decides; two NaN sums give no turn.
    for (const auto& c : cases) EXPECT_EQ(m.uturn(c.minus_q, c.minus_p, c.plus_q, c.plus_p), c.turns) << c.name;

    const std::vector<double> q0 = {0, 0}, q1 = {1, 1}, back = {-1, -1};
    // A matrix with no blocks reports no turn, even for ends whose momenta point back.
    EXPECT_FALSE(MassMatrix{}.uturn(q0, back, q1, back)) << "no blocks never turn";
}

// The per-step passes run on lane groups of 2 or 4: the plain pair is the twin of
// every form this machine has (SSE2, AVX2), and it is the plain loop adding
// coordinate k into partial k mod 8, at lengths around the groups of eight and with
// infinite and NaN entries.
TEST(MassMatrix, PerStepPassesTwinsAndLaneOrder) {
    namespace mk = mass_matrix::kernels;
    using Plain = simd::PlainPair;
    using mk::KineticPass;
    // Compares doubles by their bits, which tells −0.0 from 0.0 and keeps NaN comparable.
    const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
    std::vector<const mk::LaneKernels*> forms;
    // lane_kernels gives the form of a width if this machine has it, and null otherwise.
    for (const std::size_t width : {2u, 4u}) {
        if (const mk::LaneKernels* k = mk::lane_kernels(width)) {
            EXPECT_EQ(k->width, width);
            forms.push_back(k);
        }
    }
    ASSERT_FALSE(forms.empty()) << "the two-lane form runs everywhere";
    // The widest form found is the one widest_lane_kernels picks, and no eight-lane form exists.
    EXPECT_EQ(forms.back(), &mk::widest_lane_kernels());
    EXPECT_EQ(mk::lane_kernels(8), nullptr);
    random::ChaCha8 fill(41);
    // Lengths 0, just under, at and over multiples of eight, and a long one.
    for (const std::size_t n : {0u, 1u, 7u, 8u, 9u, 16u, 23u, 100u}) {
        std::vector<double> q0(n), p0(n), q1(n), p1(n), d(n), root(n), fresh(n), p(n);
        for (std::size_t k = 0; k < n; ++k) {
            q0[k] = random::standard_normal(fill);
            // Positions and momenta at scales 1e3 and 1e-3 make the rounding depend on the order
            // of additions.
            q1[k] = random::standard_normal(fill) * 1e3;
            p0[k] = random::standard_normal(fill);
            p1[k] = random::standard_normal(fill) * 1e-3;
            d[k] = 0.5 + random::uniform01(fill);
            root[k] = std::sqrt(d[k]);
            fresh[k] = random::standard_normal(fill);
            p[k] = random::standard_normal(fill);
        }
        // Only lengths above 9 have index 9; the infinity and the NaN then flow into the partial
        // sums of their lanes.
        if (n > 9) {
            p0[3] = kInf;
            p1[9] = kNaN;
        }
        // The plain loops: the order every form must keep.
        double want_a[8], want_b[8], want_k[8], want_s[8];
        // Partials start at −0.0, the additive identity, so a lane that gets no coordinate keeps
        // −0.0 and its sign is compared too.
        std::fill_n(want_a, 8, -0.0);
        std::fill_n(want_b, 8, -0.0);
        std::fill_n(want_k, 8, -0.0);
        std::fill_n(want_s, 8, -0.0);
        std::vector<double> want_p = p, want_g(n), want_scaled = p, want_q(n), want_half(n);
        for (std::size_t k = 0; k < n; ++k) {
            const double delta = q1[k] - q0[k];
            // U-turn partials: a sums (q1 − q0)·p0 and b sums (q1 − q0)·p1, with coordinate k
            // going into lane k mod 8.
            want_a[k % 8] += delta * p0[k];
            want_b[k % 8] += delta * p1[k];
            want_g[k] = fresh[k];
            want_p[k] = want_p[k] + 0.3 * fresh[k];
            // The kinetic term is grouped as d·(p·(p·0.5)); a different grouping could change the
            // last bit.
            want_k[k % 8] += d[k] * (want_p[k] * (want_p[k] * 0.5));
            // The Scale pass divides the momentum by the root of the variance before taking its
            // kinetic term.
            want_scaled[k] = want_scaled[k] / root[k];
            want_s[k % 8] += d[k] * (want_scaled[k] * (want_scaled[k] * 0.5));
            want_half[k] = p0[k] + 0.3 * fresh[k];
            // kick_drift: a half kick with 0.3 and the fresh gradient, then a drift by 0.6 times d
            // times the half-kicked momentum.
            want_q[k] = q0[k] + 0.6 * (d[k] * want_half[k]);
        }

        double a_plain[8], b_plain[8];
        std::fill_n(a_plain, 8, -0.0);
        std::fill_n(b_plain, 8, -0.0);
        // The plain pair must reproduce the plain loop's eight partials exactly.
        mk::uturn_partials<Plain>(q0.data(), p0.data(), q1.data(), p1.data(), n, a_plain, b_plain);
        for (std::size_t l = 0; l < 8; ++l) {
            EXPECT_EQ(bits(a_plain[l]), bits(want_a[l])) << n << " lane " << l;
            EXPECT_EQ(bits(b_plain[l]), bits(want_b[l])) << n << " lane " << l;
        }
        std::vector<double> g_plain(n), kicked = p, scaled = p, drift_q(n, 9.0), drift_p(n, 9.0);
        const double k_plain =
            mk::diagonal_kinetic<Plain, KineticPass::Kick>(d.data(), fresh.data(), 0.3, g_plain.data(), kicked.data(), n);
        // The pass returns the eight lane partials merged by combine_lanes.
        EXPECT_EQ(bits(k_plain), bits(simd::combine_lanes(want_k))) << n;
        EXPECT_EQ(kicked, want_p) << n;
        EXPECT_EQ(g_plain, want_g) << n;
        // The Read pass takes no gradient and changes no momentum; on the kicked momenta it gives
        // the same energy as the Kick pass.
        EXPECT_EQ(bits(mk::diagonal_kinetic<Plain, KineticPass::Read>(d.data(), nullptr, 0.0, nullptr, kicked.data(), n)),
                  bits(k_plain))
            << n;
        const double s_plain =
            mk::diagonal_kinetic<Plain, KineticPass::Scale>(d.data(), root.data(), 0.0, nullptr, scaled.data(), n);
        EXPECT_EQ(bits(s_plain), bits(simd::combine_lanes(want_s))) << n;
        EXPECT_EQ(scaled, want_scaled) << n;
        mk::kick_drift<Plain>(q0.data(), p0.data(), fresh.data(), d.data(), 0.3, 0.6, drift_q.data(), drift_p.data(), n);
        EXPECT_EQ(drift_q, want_q) << n;
        EXPECT_EQ(drift_p, want_half) << n;

        for (const mk::LaneKernels* form : forms) {
            SCOPED_TRACE(testing::Message() << form->width << " lanes, n " << n);
            double a[8], b[8];
            std::fill_n(a, 8, -0.0);
            std::fill_n(b, 8, -0.0);
            // Each wider form must leave the same eight partials, so every form merges the same
            // values.
            form->uturn_partials(q0.data(), p0.data(), q1.data(), p1.data(), n, a, b);
            for (std::size_t l = 0; l < 8; ++l) {
                EXPECT_EQ(bits(a[l]), bits(a_plain[l])) << "lane " << l;
                EXPECT_EQ(bits(b[l]), bits(b_plain[l])) << "lane " << l;
            }
            std::vector<double> g(n), pk = p, ps = p, q(n, 9.0), ph(n, 9.0);
            EXPECT_EQ(bits(form->kick_kinetic(d.data(), fresh.data(), 0.3, g.data(), pk.data(), n)), bits(k_plain));
            EXPECT_EQ(pk, kicked);
            EXPECT_EQ(g, g_plain);
            EXPECT_EQ(bits(form->kinetic(d.data(), pk.data(), n)), bits(k_plain));
            EXPECT_EQ(bits(form->scale_kinetic(d.data(), root.data(), ps.data(), n)), bits(s_plain));
            EXPECT_EQ(ps, scaled);
            form->kick_drift(q0.data(), p0.data(), fresh.data(), d.data(), 0.3, 0.6, q.data(), ph.data(), n);
            EXPECT_EQ(q, drift_q);
            EXPECT_EQ(ph, drift_p);
        }

        // The kick with the U-turn terms of one or two trajectories ending at the new
        // point (q1 its position), in either direction: every form against the plain
        // pair, and the plain pair against the plain loop.
        for (const bool forward : {true, false}) {
            for (const std::size_t checks : {1u, 2u}) {
                SCOPED_TRACE(testing::Message() << "n " << n << (forward ? " forward " : " backward ") << checks);
                // Resets the inputs and partials before each kernel, presetting one partial to
                // 0.25, so the kernel must add onto existing contents rather than overwrite them.
                const auto run = [&](auto&& kernel, std::vector<double>& partials, std::vector<double>& pk,
                                     std::vector<double>& g) {
                    partials.assign(32, -0.0);
                    partials[5] = 0.25;  // partials already holding terms
                    // Each end gets two groups of eight partials: slots 0..15 for the first end,
                    // 16..31 for the second. The second end uses root as its positions, simply as
                    // data.
                    const mk::TurnPartials ends[2] = {{q0.data(), p0.data(), &partials[0], &partials[8]},
                                                      {root.data(), p1.data(), &partials[16], &partials[24]}};
                    pk = p;
                    g.assign(n, 9.0);
                    return kernel(ends);
                };
                std::vector<double> want_parts(32, -0.0), want_pk = p, want_gk(n);
                want_parts[5] = 0.25;
                double want_kin[8] = {-0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0};
                const std::vector<double>* near_q[2] = {&q0, &root};
                const std::vector<double>* near_p[2] = {&p0, &p1};
                for (std::size_t k = 0; k < n; ++k) {
                    want_gk[k] = fresh[k];
                    want_pk[k] = want_pk[k] + 0.3 * fresh[k];
                    want_kin[k % 8] += d[k] * (want_pk[k] * (want_pk[k] * 0.5));
                    for (std::size_t c = 0; c < checks; ++c) {
                        // Forward, the displacement runs from the end to the new point; the end's
                        // momentum goes into the first group and the kicked momentum into the
                        // second. Backward, both the displacement and the roles of the momenta
                        // swap.
                        const double delta = forward ? q1[k] - (*near_q[c])[k] : (*near_q[c])[k] - q1[k];
                        want_parts[16 * c + k % 8] += delta * (forward ? (*near_p[c])[k] : want_pk[k]);
                        want_parts[16 * c + 8 + k % 8] += delta * (forward ? want_pk[k] : (*near_p[c])[k]);
                    }
                }
                std::vector<double> parts_plain, pk_plain, g_plain2;
                const double k_plain2 = run(
                    [&](const mk::TurnPartials* ends) {
                        // The plain pair takes the number of checks and the direction as template
                        // arguments; the forms take them at run time.
                        if (checks == 1)
                            return forward ? mk::kick_kinetic_uturn<Plain, 1, true>(d.data(), fresh.data(), 0.3,
                                                                                    g_plain2.data(), pk_plain.data(),
                                                                                    q1.data(), n, ends)
                                           : mk::kick_kinetic_uturn<Plain, 1, false>(d.data(), fresh.data(), 0.3,
                                                                                     g_plain2.data(), pk_plain.data(),
                                                                                     q1.data(), n, ends);
                        return forward ? mk::kick_kinetic_uturn<Plain, 2, true>(d.data(), fresh.data(), 0.3,
                                                                                g_plain2.data(), pk_plain.data(),
                                                                                q1.data(), n, ends)
                                       : mk::kick_kinetic_uturn<Plain, 2, false>(d.data(), fresh.data(), 0.3,
                                                                                 g_plain2.data(), pk_plain.data(),
                                                                                 q1.data(), n, ends);
                    },
                    parts_plain, pk_plain, g_plain2);
                // The returned energy comes from the kinetic partials alone; the turn terms go
                // only into the slots.
                EXPECT_EQ(bits(k_plain2), bits(simd::combine_lanes(want_kin)));
                EXPECT_EQ(pk_plain, want_pk);
                EXPECT_EQ(g_plain2, want_gk);
                for (std::size_t l = 0; l < 32; ++l) EXPECT_EQ(bits(parts_plain[l]), bits(want_parts[l])) << "partial " << l;
                for (const mk::LaneKernels* form : forms) {
                    std::vector<double> parts, pk, gk;
                    const double kk = run(
                        [&](const mk::TurnPartials* ends) {
                            return form->kick_kinetic_uturn(d.data(), fresh.data(), 0.3, gk.data(), pk.data(), q1.data(),
                                                            n, ends, checks, forward);
                        },
                        parts, pk, gk);
                    EXPECT_EQ(bits(kk), bits(k_plain2)) << form->width << " lanes";
                    EXPECT_EQ(pk, pk_plain) << form->width << " lanes";
                    EXPECT_EQ(gk, g_plain2) << form->width << " lanes";
                    for (std::size_t l = 0; l < 32; ++l)
                        EXPECT_EQ(bits(parts[l]), bits(parts_plain[l])) << form->width << " lanes, partial " << l;
                }
            }
        }
    }
}

TEST(MassMatrix, IdentityHasOneBlockPerSpan) {
    Graph g;
    g.add_param_with_transform("a", ParamTransform::identity());
    g.add_vector_params_with_transform("b", 3, ParamTransform::identity());
    // A scalar parameter gets a scalar block of 1 and a vector span a diagonal block of ones, in
    // span order.
    const MassMatrix m = MassMatrix::identity(g);
    ASSERT_EQ(m.blocks().size(), 2u);
    EXPECT_EQ(m.blocks()[0], MassBlock::scalar(0, 1.0));
    EXPECT_EQ(m.blocks()[1], MassBlock::diagonal(1, {1.0, 1.0, 1.0}));
    EXPECT_EQ(m.dimension(), 4u);
}

TEST(MassMatrix, PerStepOperationsAndUpdatesAllocateNothing) {
    const MassMatrix m = mixed_matrix();
    // Spans of 1, 2 and 3 coordinates under a dense metric with window 50.
    auto acc = MassMatrixAccumulator::for_spans(std::vector<ParamSpan>{{0, 1}, {1, 2}, {3, 3}}, MetricKind::Dense, 50);
    std::vector<double> p(6), v(6), scratch(6), q0(6, 0.0), q1(6, 1.0);
    random::ChaCha8 rng(3);
    // The sink consumes every result, and it must come out finite.
    double sink = 0.0;
    const long before = vornak_test::t_allocations;
    for (int k = 0; k < 20; ++k) {
        m.sample_momentum_into(rng, p, scratch);
        m.velocity_into(p, v, scratch);
        sink += m.kinetic_energy(p, scratch);
        sink += m.uturn(q0, p, q1, v) ? 1.0 : 0.0;
        acc.update(p);
    }
    EXPECT_EQ(vornak_test::t_allocations, before);
    EXPECT_TRUE(std::isfinite(sink));
    // One copy raises the count, showing that the counter was live while it stayed still.
    const std::vector<double> copy = p;  // the counter is live
    EXPECT_GT(vornak_test::t_allocations, before);
}

// ---------------------------------------------------------------- accumulator layout

TEST(MassMatrixAccumulator, LayoutFollowsSpanLengthMetricAndWindow) {
    // The rules these cases show: one coordinate is always Scalar, and Diag is always Diagonal.
    // Auto is Dense, flagged auto_dense, when the window is at least twice the length (20 for 10
    // coordinates, 4 for 2), and Diagonal otherwise. Dense is Dense up to 512 coordinates whatever
    // the window; from 513 on, and at length 0, it is Diagonal.
    const struct {
        std::uint64_t len;
        MetricKind metric;
        std::uint64_t window;
        Kind kind;
        bool auto_dense;
    } cases[] = {
        {1, MetricKind::Dense, 100, Kind::Scalar, false},
        {1, MetricKind::Diag, 100, Kind::Scalar, false},
        {10, MetricKind::Auto, 19, Kind::Diagonal, false},
        {10, MetricKind::Auto, 20, Kind::Dense, true},
        {10, MetricKind::Dense, 3, Kind::Dense, false},
        {10, MetricKind::Diag, 1000, Kind::Diagonal, false},
        {2, MetricKind::Auto, 4, Kind::Dense, true},
        {512, MetricKind::Dense, 10, Kind::Dense, false},
        {513, MetricKind::Dense, 5000, Kind::Diagonal, false},
        {513, MetricKind::Auto, 5000, Kind::Diagonal, false},
        {0, MetricKind::Dense, 10, Kind::Diagonal, false},
    };
    for (const auto& c : cases) {
        const auto acc = MassMatrixAccumulator::for_spans(std::vector<ParamSpan>{{0, c.len}}, c.metric, c.window);
        ASSERT_EQ(acc.blocks().size(), 1u);
        EXPECT_EQ(acc.blocks()[0].kind, c.kind) << "len " << c.len << " window " << c.window;
        EXPECT_EQ(acc.blocks()[0].auto_dense, c.auto_dense) << "len " << c.len << " window " << c.window;
    }
}

// ---------------------------------------------------------------- estimates

TEST(MassMatrixAccumulator, ScalarAndDiagonalEstimates) {
    // The regularised variance is N/(N+5)·s² + 5/(N+5)·1e-3: five samples with variance 2.5 give
    // 0.5·2.5 + 0.5·1e-3 = 1.2505. With no samples it is 1, a single sample counts as variance 1,
    // and a NaN variance falls to 1e-12.
    const struct {
        const char* name;
        std::vector<double> samples;
        double expected;
    } cases[] = {
        {"no samples", {}, 1.0},
        {"one sample counts as variance 1", {3.0}, 1.0 / 6.0 + 5.0 / 6.0 * 1e-3},
        {"zero variance keeps the prior's share", {2.0, 2.0, 2.0, 2.0}, 5.0 / 9.0 * 1e-3},
        {"sample variance 2.5", {1.0, 2.0, 3.0, 4.0, 5.0}, 5.0 / 10.0 * 2.5 + 5.0 / 10.0 * 1e-3},
        {"NaN variance falls to the floor", {1.0, kNaN, 3.0}, 1e-12},
    };
    for (const auto& c : cases) {
        std::vector<std::vector<double>> positions;
        // Coordinate 0 is the scalar block and coordinates 1 and 2 a diagonal one; −x has the same
        // variance as x, and the constant 7 is not checked.
        for (const double x : c.samples) positions.push_back({x, -x, 7.0});
        const MassMatrix m = estimate({{0, 1}, {1, 2}}, MetricKind::Diag, 100, positions);
        ASSERT_EQ(m.blocks().size(), 2u);
        EXPECT_EQ(m.blocks()[0].kind, MassBlock::Kind::Scalar);
        EXPECT_DOUBLE_EQ(m.blocks()[0].values[0], c.expected) << c.name;
        EXPECT_EQ(m.blocks()[1].kind, MassBlock::Kind::Diagonal);
        EXPECT_DOUBLE_EQ(m.blocks()[1].values[0], c.expected) << c.name;
        EXPECT_EQ(m.dimension(), 3u);
    }
}

TEST(MassMatrixAccumulator, DenseMatchesNumPyCovariance) {
    std::ifstream in(std::string(VORNAK_TEST_DATA_DIR) + "/mass_matrix_dense.txt");
    ASSERT_TRUE(in) << "mass_matrix_dense.txt";
    std::vector<std::vector<double>> samples, expected;
    bool reading_expected = false;
    // Rows before the line "expected" are samples, and rows after it the expected covariance.
    for (std::string line; std::getline(in, line);) {
        if (line == "expected") {
            reading_expected = true;
            continue;
        }
        std::istringstream is(line);
        std::vector<double> row;
        for (double x; is >> x;) row.push_back(x);
        (reading_expected ? expected : samples).push_back(row);
    }
    ASSERT_EQ(samples.size(), 12u);
    ASSERT_EQ(expected.size(), 4u);
    {
        // Window 12 matches the 12 samples.
        const MassMatrix m = estimate({{0, 4}}, MetricKind::Dense, 12, samples);
        ASSERT_EQ(m.blocks()[0].kind, MassBlock::Kind::Dense);
        const Eigen::MatrixXd sigma = covariance_of(m.blocks()[0]);
        for (std::size_t i = 0; i < 4; ++i) {
            for (std::size_t j = 0; j < 4; ++j) {
                EXPECT_NEAR(sigma(i, j), expected[i][j], 1e-12 * std::abs(expected[i][j])) << i << "," << j;
                // The strictly upper entries of the stored lower factor must be zero.
                if (j > i) {
                    EXPECT_EQ(m.blocks()[0].values[i * 4 + j], 0.0);
                }
            }
        }
    }
}

TEST(MassMatrixAccumulator, FewSamplesShrinkCorrelations) {
    // 25 samples for 100 coordinates: off-diagonal covariances keep N/(2p) = 0.125.
    const auto samples = correlated_samples(25, 100, 0.7, 11);
    const MassMatrix m = estimate({{0, 100}}, MetricKind::Dense, 25, samples);
    ASSERT_EQ(m.blocks()[0].kind, MassBlock::Kind::Dense);
    const Eigen::MatrixXd sigma = covariance_of(m.blocks()[0]);

    Eigen::MatrixXd x(25, 100);
    for (int k = 0; k < 25; ++k)
        for (int i = 0; i < 100; ++i) x(k, i) = samples[k][i];
    // The sample covariance, with divisor N − 1 = 24.
    const Eigen::MatrixXd centred = x.rowwise() - x.colwise().mean();
    const Eigen::MatrixXd s = centred.transpose() * centred / 24.0;
    // A strided subset of entries keeps the check short.
    for (int i = 0; i < 100; i += 7) {
        for (int j = 0; j < 100; j += 3) {
            // Diagonals get the same 25/30 and 5/30 regularisation as the scalar case;
            // off-diagonals get 25/30 times the 0.125 shrinkage.
            const double want = i == j ? 25.0 / 30.0 * s(i, i) + 5.0 / 30.0 * 1e-3 : 0.125 * 25.0 / 30.0 * s(i, j);
            EXPECT_NEAR(sigma(i, j), want, 1e-12 * (std::abs(want) + 1e-3)) << i << "," << j;
        }
    }
}

TEST(MassMatrixAccumulator, DenseWithFewerThanTwoSamplesIsDiagonalOnes) {
    for (const std::uint64_t n : {0u, 1u}) {
        // With fewer than two samples there is no covariance, and even a dense request gives a
        // diagonal of ones.
        const MassMatrix m = estimate({{0, 3}}, MetricKind::Dense, 10, correlated_samples(n, 3, 0.5, 1));
        EXPECT_EQ(m.blocks()[0], MassBlock::diagonal(0, {1.0, 1.0, 1.0})) << n;
    }
}

TEST(MassMatrixAccumulator, AutoKeepsDenseOnlyForStrongIndependentCorrelation) {
    // With shared = 0.95, each coordinate's variance is 0.9025 + 0.0025 = 0.905, of which 0.9025
    // is shared: a correlation near 0.997.
    const struct {
        const char* name;
        std::vector<std::vector<double>> samples;
        MassBlock::Kind kind;
    } cases[] = {
        {"strongly correlated, independent draws", correlated_samples(200, 6, 0.95, 5), MassBlock::Kind::Dense},
        {"uncorrelated", correlated_samples(200, 6, 0.0, 5), MassBlock::Kind::Diagonal},
        // The same cross-correlation along a random walk: the lag-one autocorrelation
        // (clamped at 0.95) leaves about 5 effective samples for 6 coordinates.
        {"correlated random walk", walk(correlated_samples(200, 6, 0.95, 5)), MassBlock::Kind::Diagonal},
    };
    for (const auto& c : cases) {
        // The window of 200 matches the 200 samples over 6 coordinates.
        const MassMatrix m = estimate({{0, 6}}, MetricKind::Auto, 200, c.samples);
        ASSERT_EQ(m.blocks()[0].kind, c.kind) << c.name;
        if (c.kind == MassBlock::Kind::Diagonal) {
            // Regularised variances of the sample covariance.
            const MassMatrix dense = estimate({{0, 6}}, MetricKind::Dense, 200, c.samples);
            const Eigen::MatrixXd sigma = covariance_of(dense.blocks()[0]);
            for (int i = 0; i < 6; ++i) EXPECT_NEAR(m.blocks()[0].values[i], sigma(i, i), 1e-12 * sigma(i, i)) << c.name;
        }
    }
}

TEST(MassMatrixAccumulator, IdenticalCoordinatesAreDiagonalUnderAutoAndDenseUnderDense) {
    auto samples = correlated_samples(30, 3, 0.3, 9);
    // Coordinate 2 is a copy of coordinate 0, so the sample covariance is singular.
    for (auto& x : samples) x[2] = x[0];
    const MassMatrix automatic = estimate({{0, 3}}, MetricKind::Auto, 30, samples);
    EXPECT_EQ(automatic.blocks()[0].kind, MassBlock::Kind::Diagonal);

    const MassMatrix dense = estimate({{0, 3}}, MetricKind::Dense, 30, samples);
    ASSERT_EQ(dense.blocks()[0].kind, MassBlock::Kind::Dense);
    // The regularisation alone makes the singular covariance factorable.
    const Eigen::MatrixXd sigma = covariance_of(dense.blocks()[0]);
    // With 30 samples, the variance and the copy's covariance differ by exactly the prior's share
    // of 5/35·1e-3.
    EXPECT_NEAR(sigma(0, 0) - sigma(0, 2), 5.0 / 35.0 * 1e-3, 1e-12);
}

TEST(MassMatrixAccumulator, UnfactorableCovarianceFallsBackToIdentity) {
    // Squares of 1e200 overflow: no jitter makes an infinite covariance factorable.
    std::vector<std::vector<double>> samples;
    // Alternating ±1e200 values have squares that overflow to infinity in the variance.
    for (int k = 0; k < 10; ++k) samples.push_back({(k % 2 ? 1e200 : -1e200), 1.0 * k});
    const MassMatrix m = estimate({{0, 2}}, MetricKind::Dense, 10, samples);
    // The fallback is an identity dense factor, still of Dense kind.
    EXPECT_EQ(m.blocks()[0], MassBlock::dense(0, 2, {1.0, 0.0, 0.0, 1.0}));
}

TEST(MassMatrixAccumulator, NearlySingularCovarianceAtLargeScaleStaysDense) {
    // Identical coordinates at scale 1e9: the 1e-3 prior is below the rounding of
    // the variance, so the factor comes from the jitter ladder when rounding leaves
    // no positive pivot; either way it is a dense factor of the estimate, not the identity.
    std::vector<std::vector<double>> samples;
    random::ChaCha8 rng(4);
    for (int k = 0; k < 20; ++k) {
        const double x = 1e9 * random::standard_normal(rng);
        samples.push_back({x, x});
    }
    const MassMatrix m = estimate({{0, 2}}, MetricKind::Dense, 20, samples);
    ASSERT_EQ(m.blocks()[0].kind, MassBlock::Kind::Dense);
    const auto& l = m.blocks()[0].values;
    // Both pivots of the factor are positive.
    EXPECT_GT(l[0], 0.0);
    EXPECT_GT(l[3], 0.0);
    double mean = 0.0, ss = 0.0;
    for (const auto& x : samples) mean += x[0] / 20.0;
    for (const auto& x : samples) ss += (x[0] - mean) * (x[0] - mean);
    // The sample variance scaled by 20/25; the prior's 5/25·1e-3 is far below the tolerance at
    // this scale, and all four entries match it because the two coordinates are identical.
    const double want = 20.0 / 25.0 * ss / 19.0;
    const Eigen::MatrixXd sigma = covariance_of(m.blocks()[0]);
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) EXPECT_NEAR(sigma(i, j), want, 1e-9 * want) << i << "," << j;
}

// ---------------------------------------------------------------- Cholesky

TEST(Cholesky, FactorsOrRefusesByItsPivots) {
    // cholesky_lower_in_place reads the lower triangle, replaces the matrix with its factor, and
    // returns false when a pivot is not positive and finite. Zero pivot: 1 − 1² leaves 0 at the
    // second pivot. Negative pivot: the first pivot is −1. An empty matrix succeeds with nothing
    // to do.
    const struct {
        const char* name;
        std::uint64_t n;
        std::vector<double> a;
        bool ok;
    } cases[] = {
        {"positive definite", 3, {4, 2, -2, 2, 10, 2, -2, 2, 5}, true},
        {"upper triangle ignored", 2, {4, 99, 2, 10}, true},
        {"empty", 0, {}, true},
        {"zero pivot", 2, {1, 1, 1, 1}, false},
        {"negative pivot", 2, {-1, 0, 0, 1}, false},
        {"NaN", 2, {1, 0, kNaN, 1}, false},
        {"infinite", 2, {kInf, 0, 0, 1}, false},
    };
    for (const auto& c : cases) {
        std::vector<double> a = c.a;
        EXPECT_EQ(mass_matrix::cholesky_lower_in_place(a, c.n), c.ok) << c.name;
    }
    std::vector<double> a = {4, 2, -2, 2, 10, 2, -2, 2, 5};
    ASSERT_TRUE(mass_matrix::cholesky_lower_in_place(a, 3));
    // Worked through: L00 = √4 = 2, L10 = 2/2 = 1, L11 = √(10 − 1) = 3, L20 = −2/2 = −1, L21 = (2
    // − (−1)(1))/3 = 1 and L22 = √(5 − 1 − 1) = √3; the upper entries come back zero.
    EXPECT_EQ(a, (std::vector<double>{2, 0, 0, 1, 3, 0, -1, 1, std::sqrt(3.0)}));
}

}  // namespace
