#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "allocation_counter.hpp"
#include "state_space/detail.hpp"
#include "state_space/kernels.hpp"

using namespace vornak::state_space;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A dense row-major matrix with the shape it was made with.
struct Matrix {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<double> v;
    std::string kind;
};

// M Mᵀ by the textbook triple loop: the oracle the factors must reproduce.
std::vector<double> gram(const std::vector<double>& m, std::size_t rows, std::size_t cols) {
    std::vector<double> g(rows * rows, 0.0);
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t k = 0; k < rows; ++k)
            for (std::size_t j = 0; j < cols; ++j) g[i * rows + k] += m[i * cols + j] * m[k * cols + j];
    return g;
}

// Every entry of `got` within `tol` of `want`, entry (i, k) measured against
// sqrt(want_ii · want_kk): rows of very different scales are each held to their own.
void expect_reproduces(const std::vector<double>& got, const std::vector<double>& want, std::size_t n, double tol,
                       const std::string& what) {
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = 0; k < n; ++k) {
            const double unit = std::sqrt(want[i * n + i]) * std::sqrt(want[k * n + k]);
            ASSERT_LE(std::abs(got[i * n + k] - want[i * n + k]), tol * unit)
                << what << " entry (" << i << ", " << k << ") " << got[i * n + k] << " vs " << want[i * n + k];
        }
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
    return true;
}

// Seeded stacks covering the shapes the filter and smoother orthogonalise, full rank and
// rank-deficient (repeated rows, zero rows, products of thin factors), and rows scaled by
// 1e-150 and 1e150 in one stack. `rank` is the known rank, or -1 when it is generic.
struct Case {
    Matrix m;
    int rank = -1;
};

std::vector<Case> random_cases() {
    std::mt19937_64 rng(20240611);
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int> dim(1, 12);
    auto fill = [&](std::size_t rows, std::size_t cols) {
        std::vector<double> v(rows * cols);
        for (double& x : v) x = normal(rng);
        return v;
    };
    std::vector<Case> cases;
    for (int rep = 0; rep < 60; ++rep) {
        const std::size_t rows = dim(rng);
        const std::size_t cols = rows * (1 + rep % 3);  // square, n × 2n, n × 3n stacks
        cases.push_back({{rows, cols, fill(rows, cols), "dense"}});

        // Thin product U V with U rows × k, V k × cols.
        const std::size_t k = 1 + rng() % rows;
        const auto u = fill(rows, k), w = fill(k, cols);
        std::vector<double> thin(rows * cols, 0.0);
        for (std::size_t i = 0; i < rows; ++i)
            for (std::size_t l = 0; l < k; ++l)
                for (std::size_t j = 0; j < cols; ++j) thin[i * cols + j] += u[i * k + l] * w[l * cols + j];
        cases.push_back({{rows, cols, thin, "thin product"}, static_cast<int>(std::min(k, cols))});

        // Repeated (and rescaled) rows plus a zero row.
        auto rep_m = fill(rows + 2, cols);
        const std::size_t src = rng() % rows;
        for (std::size_t j = 0; j < cols; ++j) {
            rep_m[rows * cols + j] = -3.0 * rep_m[src * cols + j];
            rep_m[(rows + 1) * cols + j] = 0.0;
        }
        cases.push_back({{rows + 2, cols, rep_m, "repeated and zero rows"},
                         static_cast<int>(std::min(rows, cols))});

        // Rows of wildly different magnitude.
        auto scaled = fill(rows, cols);
        for (std::size_t i = 0; i < rows; ++i) {
            const double s = (i % 3 == 0) ? 1e-150 : (i % 3 == 1 ? 1e150 : 1.0);
            for (std::size_t j = 0; j < cols; ++j) scaled[i * cols + j] *= s;
        }
        cases.push_back({{rows, cols, scaled, "badly scaled"}});

        // Badly scaled and rank-deficient at once.
        auto both = thin;
        for (std::size_t i = 0; i < rows; ++i)
            for (std::size_t j = 0; j < cols; ++j) both[i * cols + j] *= (i % 2 == 0) ? 1e150 : 1e-150;
        cases.push_back({{rows, cols, both, "scaled thin product"}, static_cast<int>(std::min(k, cols))});
    }
    return cases;
}

const std::vector<Case>& cases() {
    static const std::vector<Case> all = random_cases();
    return all;
}

}  // namespace

// ---------------------------------------------------------------- orthogonal_rows

TEST(OrthogonalRows, FactorsReproduceTheGramMatrixOnSeededStacks) {
    for (const auto& [m, rank] : cases()) {
        SCOPED_TRACE(m.kind + " " + std::to_string(m.rows) + " x " + std::to_string(m.cols));
        const auto res = orthogonal_rows(m.v, m.rows, m.cols);
        ASSERT_TRUE(res.has_value());
        const std::size_t r = res->order.size();
        if (rank >= 0) {
            EXPECT_EQ(r, static_cast<std::size_t>(rank));
        }

        expect_reproduces(gram(res->factor, m.rows, m.rows), gram(m.v, m.rows, m.cols), m.rows, 1e-12, "R Rᵀ");

        // Lower triangular under the pivot permutation, positive pivots, no column beyond the rank.
        std::vector<bool> seen(m.rows, false);
        for (std::size_t k = 0; k < r; ++k) {
            const std::size_t p = res->order[k];
            ASSERT_LT(p, m.rows);
            EXPECT_FALSE(seen[p]);
            seen[p] = true;
            EXPECT_GT(res->factor[p * m.rows + k], 0.0);
            for (std::size_t j = k + 1; j < m.rows; ++j) EXPECT_EQ(res->factor[p * m.rows + j], 0.0);
        }
        for (std::size_t i = 0; i < m.rows; ++i)
            for (std::size_t j = r; j < m.rows; ++j) EXPECT_EQ(res->factor[i * m.rows + j], 0.0);

        // The first r basis rows are orthonormal, the others zero.
        for (std::size_t a = 0; a < m.rows; ++a)
            for (std::size_t b = 0; b < m.rows; ++b) {
                double s = 0.0;
                for (std::size_t j = 0; j < m.cols; ++j) s += res->basis[a * m.cols + j] * res->basis[b * m.cols + j];
                const double want = (a == b && a < r) ? 1.0 : 0.0;
                EXPECT_NEAR(s, want, 1e-12) << a << ", " << b;
            }

        // M ≈ R B, each row against its own largest entry.
        for (std::size_t i = 0; i < m.rows; ++i) {
            double scale = 0.0;
            for (std::size_t j = 0; j < m.cols; ++j) scale = std::max(scale, std::abs(m.v[i * m.cols + j]));
            for (std::size_t j = 0; j < m.cols; ++j) {
                double s = 0.0;
                for (std::size_t k = 0; k < m.rows; ++k) s += res->factor[i * m.rows + k] * res->basis[k * m.cols + j];
                EXPECT_LE(std::abs(s - m.v[i * m.cols + j]), 1e-11 * scale) << i << ", " << j;
            }
        }
    }
}

TEST(OrthogonalRows, EdgeCases) {
    {
        SCOPED_TRACE("zero matrix: zero factor, no pivot");
        const auto res = orthogonal_rows(std::vector<double>(6, 0.0), 2, 3);
        ASSERT_TRUE(res);
        EXPECT_TRUE(res->order.empty());
        EXPECT_EQ(res->factor, std::vector<double>(4, 0.0));
        EXPECT_EQ(res->basis, std::vector<double>(6, 0.0));
    }
    {
        SCOPED_TRACE("two equal rows: rank 1, the later row pivots");
        const auto res = orthogonal_rows(std::vector<double>{1, 2, 2, 1, 2, 2}, 2, 3);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->order, std::vector<std::size_t>{1});
        EXPECT_DOUBLE_EQ(res->factor[0], 3.0);
        EXPECT_DOUBLE_EQ(res->factor[2], 3.0);
    }
    {
        SCOPED_TRACE("negative zeros are zero rows");
        const auto res = orthogonal_rows(std::vector<double>{-0.0, -0.0, 3.0, 4.0}, 2, 2);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->order, std::vector<std::size_t>{1});
        EXPECT_EQ(res->factor[0], 0.0);
        EXPECT_NEAR(res->factor[2], 5.0, 1e-15);
    }
    {
        SCOPED_TRACE("no rows, no columns");
        const auto none = orthogonal_rows({}, 0, 4);
        ASSERT_TRUE(none);
        EXPECT_TRUE(none->factor.empty() && none->order.empty());
        const auto empty_rows = orthogonal_rows({}, 3, 0);
        ASSERT_TRUE(empty_rows);
        EXPECT_TRUE(empty_rows->order.empty());
        EXPECT_EQ(empty_rows->factor, std::vector<double>(9, 0.0));
    }
    for (const double bad : {kInf, -kInf, kNaN}) {
        SCOPED_TRACE(bad);
        // Otherwise perfectly conditioned: the non-finite entry alone makes it absent.
        EXPECT_FALSE(orthogonal_rows(std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, bad}, 3, 3));
    }
}

// The rank cut-off sits at (rows + cols)·2⁻⁴⁶ of the scaled rows: a deviation of 1e-10
// is a direction of its own, one of 1e-14 is rounding. Nearly dependent rows must still
// give an orthonormal basis, which one projection pass alone does not.
TEST(OrthogonalRows, NearlyDependentRowsAndTheRankCutOff) {
    struct Row {
        double gap;
        std::size_t rank;
    };
    for (const auto& [gap, want_rank] : {Row{1e-6, 3}, Row{1e-10, 3}, Row{1e-14, 1}, Row{1e-15, 1}}) {
        SCOPED_TRACE(gap);
        const std::vector<double> m = {1, 0, 0, 1, gap, 0, 1, gap, gap};
        const auto res = orthogonal_rows(m, 3, 3);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->order.size(), want_rank);
        const std::size_t r = res->order.size();
        for (std::size_t a = 0; a < r; ++a)
            for (std::size_t b = 0; b < r; ++b) {
                double s = 0.0;
                for (std::size_t j = 0; j < 3; ++j) s += res->basis[a * 3 + j] * res->basis[b * 3 + j];
                EXPECT_NEAR(s, a == b ? 1.0 : 0.0, 1e-12) << a << ", " << b;
            }
        expect_reproduces(gram(res->factor, 3, 3), gram(m, 3, 3), 3, 1e-12, "R Rᵀ");
    }
}

// ---------------------------------------------------------------- process_root

TEST(ProcessRoot, ReproducesSemidefiniteMatricesOnSeededCases) {
    for (const auto& [m, rank] : cases()) {
        SCOPED_TRACE(m.kind + " " + std::to_string(m.rows) + " x " + std::to_string(m.cols));
        const auto q = gram(m.v, m.rows, m.cols);
        const auto root = process_root(q, m.rows);
        ASSERT_TRUE(root.has_value());
        expect_reproduces(gram(*root, m.rows, m.rows), q, m.rows, 1e-12, "R_Q R_Qᵀ");
    }
}

TEST(ProcessRoot, EdgeCases) {
    struct Row {
        const char* name;
        std::size_t n;
        std::vector<double> q;
        std::optional<std::vector<double>> want;
    };
    const double r34 = std::sqrt(0.75);
    const std::vector<Row> rows = {
        {"zero matrix", 2, {0, 0, 0, 0}, std::vector<double>{0, 0, 0, 0}},
        {"diag(4, 0): one nonzero column", 2, {4, 0, 0, 0}, std::vector<double>{2, 0, 0, 0}},
        {"negative zeros", 2, {-0.0, -0.0, -0.0, 9}, std::vector<double>{0, 0, 3, 0}},
        // Equal diagonals: the higher index pivots first, so row 1 has a single entry.
        {"tie goes to the higher index", 2, {1, 0.5, 0.5, 1}, std::vector<double>{0.5, r34, 1, 0}},
        {"indefinite", 2, {1, 2, 2, 1}, std::nullopt},
        {"negative diagonal", 2, {-1, 0, 0, 1}, std::nullopt},
        {"empty", 0, {}, std::vector<double>{}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto got = process_root(row.q, row.n);
        ASSERT_EQ(got.has_value(), row.want.has_value());
        if (got) {
            ASSERT_EQ(got->size(), row.want->size());
            for (std::size_t i = 0; i < got->size(); ++i) EXPECT_NEAR((*got)[i], (*row.want)[i], 1e-15) << i;
        }
    }
}

// Scaling by powers of two keeps huge and tiny variances exact where they are decoupled.
TEST(ProcessRoot, PowerOfTwoScalingIsExact) {
    const std::vector<double> q = {0x1p-1000, 0, 0, 0x1p+1000};
    const auto root = process_root(q, 2);
    ASSERT_TRUE(root);
    EXPECT_EQ(*root, (std::vector<double>{0, 0x1p-500, 0x1p+500, 0}));
}

// Nearly collinear coordinates: the Schur complement 1 - x² with x = 1 - 3·2⁻³⁰ is
// 6·2⁻³⁰ - 9·2⁻⁶⁰ exactly; a plain x·x loses the last term, a relative error of 1e-9.
TEST(ProcessRoot, SchurComplementKeepsTheRoundingOfTheProduct) {
    const double x = 1.0 - 3.0 * 0x1p-30;
    const auto root = process_root(std::vector<double>{1, x, x, 1}, 2);
    ASSERT_TRUE(root);
    // Equal diagonals: coordinate 1 pivots first, coordinate 0 carries the complement.
    const double complement = (*root)[1] * (*root)[1];
    const double exact = 6.0 * 0x1p-30 - 9.0 * 0x1p-60;
    EXPECT_NEAR(complement, exact, 1e-15 * exact);
}

// A variance that Q keeps below the eliminations' stop, here det Q = δ = 2⁻⁴⁸ between two
// nearly collinear coordinates (all entries exact), stays in the factor instead of being
// dropped as rounding; a coordinate without noise beside it stays exactly without.
TEST(ProcessRoot, KeepsAPositiveRemainderBelowTheStop) {
    const double a = 1.0 - 0x1p-10;
    const double delta = 0x1p-48;
    const std::vector<double> q = {1, a, 0, a, a * a + delta, 0, 0, 0, 0};
    const auto root = process_root(q, 3);
    ASSERT_TRUE(root);
    const auto& r = *root;
    // Coordinate 1 pivots first (its scaled variance is the larger); coordinate 0 carries
    // the remainder δ / (a² + δ) in column 1, so det of the leading 2 × 2 of R Rᵀ is δ.
    EXPECT_EQ(r[1 * 3 + 1], 0.0);
    const double det = r[0 * 3 + 1] * r[1 * 3 + 0];
    EXPECT_NEAR(det * det, delta, 1e-12 * delta);
    for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(std::bit_cast<std::uint64_t>(r[2 * 3 + j]), 0u) << j;
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(r[i * 3 + 2], 0.0) << i;
}

// ---------------------------------------------------------------- positive_semidefinite_factor

TEST(PositiveSemidefiniteFactor, ReproducesSemidefiniteMatricesOnSeededCases) {
    std::mt19937_64 rng(99);
    for (const auto& [m, rank] : cases()) {
        SCOPED_TRACE(m.kind + " " + std::to_string(m.rows) + " x " + std::to_string(m.cols));
        const auto a = gram(m.v, m.rows, m.cols);
        const auto f = positive_semidefinite_factor(a, m.rows);
        ASSERT_TRUE(f.has_value());
        expect_reproduces(gram(*f, m.rows, m.rows), a, m.rows, 1e-12, "F Fᵀ");
        // The upper triangle is never read.
        auto scrambled = a;
        for (std::size_t i = 0; i < m.rows; ++i)
            for (std::size_t j = i + 1; j < m.rows; ++j) scrambled[i * m.rows + j] = (rng() % 2) ? kNaN : -1e300;
        const auto g = positive_semidefinite_factor(scrambled, m.rows);
        ASSERT_TRUE(g.has_value());
        EXPECT_TRUE(same_bits(*f, *g));
    }
}

TEST(PositiveSemidefiniteFactor, EdgeCases) {
    struct Row {
        const char* name;
        std::size_t n;
        std::vector<double> a;
        bool accepted;
    };
    const double near_one = 1.0 + 1e-15;
    const std::vector<Row> rows = {
        {"positive definite", 2, {4, 2, 2, 3}, true},
        {"singular, through the pivoted fallback", 2, {1, 1, 1, 1}, true},
        {"correlation rounded just above 1", 2, {1, near_one, near_one, 1}, true},
        {"zero matrix", 3, std::vector<double>(9, 0.0), true},
        {"negative zero diagonal, upper triangle ignored", 2, {-0.0, 5, 0, 1}, true},
        {"indefinite", 2, {1, 2, 2, 1}, false},
        {"correlation clearly above 1", 2, {1, 1 + 1e-10, 1 + 1e-10, 1}, false},
        {"a zero diagonal needs an exactly zero row", 2, {0, 1e-300, 1e-300, 1}, false},
        {"negative diagonal", 2, {-1e-300, 0, 0, 1}, false},
        {"NaN diagonal", 2, {kNaN, 0, 0, 1}, false},
        {"infinite off-diagonal", 2, {1, 0, kInf, 1}, false},
        {"empty", 0, {}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto f = positive_semidefinite_factor(row.a, row.n);
        ASSERT_EQ(f.has_value(), row.accepted);
        if (!f) continue;
        const auto p = gram(*f, row.n, row.n);
        for (std::size_t i = 0; i < row.n; ++i)
            for (std::size_t j = 0; j <= i; ++j) EXPECT_NEAR(p[i * row.n + j], row.a[i * row.n + j], 1e-14);
    }

    // Strict Cholesky first: a lower-triangular factor scaled back by the standard deviations.
    const auto chol = positive_semidefinite_factor(std::vector<double>{4, 2, 2, 3}, 2);
    ASSERT_TRUE(chol);
    EXPECT_EQ((*chol)[1], 0.0);
    EXPECT_DOUBLE_EQ((*chol)[0], 2.0);
    EXPECT_DOUBLE_EQ((*chol)[2], 1.0);
    EXPECT_DOUBLE_EQ((*chol)[3], std::sqrt(2.0));

    // The fallback pivots on the largest remaining diagonal, ties going to the later
    // position: coordinate 2 first, then 1 before 0.
    const auto pivoted = positive_semidefinite_factor(std::vector<double>{1, 1, 0, 1, 1, 0, 0, 0, 1}, 3);
    ASSERT_TRUE(pivoted);
    EXPECT_EQ(*pivoted, (std::vector<double>{0, 1, 0, 0, 1, 0, 1, 0, 0}));
}

// ---------------------------------------------------------------- mat_vec and root_covariance

TEST(MatVec, StopsAtTheShorterOfTheDimensionAndTheVector) {
    const std::vector<double> a = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(mat_vec(a, std::vector<double>{1, 1, 1}, 3), (std::vector<double>{6, 15, 24}));
    EXPECT_EQ(mat_vec(a, std::vector<double>{1, 1}, 3), (std::vector<double>{3, 9, 15}));
    EXPECT_EQ(mat_vec(a, std::vector<double>{1, 1, 1, 100}, 3), (std::vector<double>{6, 15, 24}));
    const auto empty = mat_vec(a, {}, 3);
    ASSERT_EQ(empty.size(), 3u);
    for (const double y : empty) EXPECT_TRUE(y == 0.0 && std::signbit(y));
}

TEST(RootCovariance, ExactlySymmetricAndNegativeZeroWithoutColumns) {
    for (const auto& [m, rank] : cases()) {
        const auto p = root_covariance(m.v, m.rows, m.cols);
        for (std::size_t i = 0; i < m.rows; ++i)
            for (std::size_t k = 0; k < m.rows; ++k)
                ASSERT_EQ(std::bit_cast<std::uint64_t>(p[i * m.rows + k]),
                          std::bit_cast<std::uint64_t>(p[k * m.rows + i]));
        expect_reproduces(p, gram(m.v, m.rows, m.cols), m.rows, 1e-14, "R Rᵀ");
    }
    const auto p = root_covariance({}, 2, 0);
    ASSERT_EQ(p.size(), 4u);
    for (const double x : p) EXPECT_TRUE(x == 0.0 && std::signbit(x));
}

// ---------------------------------------------------------------- the _into forms

// One scratch and one set of output buffers reused across every case, left dirty from
// the previous one: the in-place forms must not depend on what the buffers held.
TEST(KernelsInto, SameBitsAsTheAllocatingFormsWithReusedBuffers) {
    FactorScratch scratch;
    std::vector<double> r, b, p, y;
    std::vector<std::size_t> order;
    for (const auto& [m, rank] : cases()) {
        SCOPED_TRACE(m.kind);
        r.assign(m.rows * m.rows, kNaN);
        b.assign(m.rows * m.cols, kNaN);
        order.assign(m.rows, 999);
        const auto want = orthogonal_rows(m.v, m.rows, m.cols);
        const auto got_rank = orthogonal_rows_into(m.v, m.rows, m.cols, scratch, r, b, order);
        ASSERT_TRUE(want && got_rank);
        ASSERT_EQ(*got_rank, want->order.size());
        EXPECT_TRUE(same_bits(r, want->factor));
        EXPECT_TRUE(same_bits(b, want->basis));
        EXPECT_TRUE(std::equal(want->order.begin(), want->order.end(), order.begin()));

        const auto q = gram(m.v, m.rows, m.cols);
        r.assign(m.rows * m.rows, kNaN);
        ASSERT_TRUE(process_root_into(q, m.rows, scratch, r));
        EXPECT_TRUE(same_bits(r, *process_root(q, m.rows)));

        p.assign(m.rows * m.rows, kNaN);
        root_covariance_into(m.v, m.rows, m.cols, p);
        EXPECT_TRUE(same_bits(p, root_covariance(m.v, m.rows, m.cols)));

        r.assign(m.rows * m.rows, kNaN);
        ASSERT_TRUE(positive_semidefinite_factor_into(q, m.rows, scratch, r));
        EXPECT_TRUE(same_bits(r, *positive_semidefinite_factor(q, m.rows)));

        y.assign(m.rows, kNaN);
        mat_vec_into(q, m.v, m.rows, y);
        EXPECT_TRUE(same_bits(y, mat_vec(q, m.v, m.rows)));
    }
}

TEST(KernelsInto, AllocateNothingOnceTheScratchIsSized) {
    const std::size_t n = 6;
    FactorScratch scratch;
    scratch.reserve(n, 3 * n);
    std::vector<double> r(n * n), b(n * 3 * n), p(n * n), y(n);
    std::vector<std::size_t> order(n);
    const auto& all = cases();
    const long before = vornak_test::t_allocations;
    for (const auto& [m, rank] : all) {
        if (m.rows > n || m.cols > 3 * n) continue;
        const std::span<double> rr(r.data(), m.rows * m.rows), bb(b.data(), m.rows * m.cols);
        ASSERT_TRUE(orthogonal_rows_into(m.v, m.rows, m.cols, scratch, rr, bb, order));
        root_covariance_into(m.v, m.rows, m.cols, p);
        ASSERT_TRUE(process_root_into(p, m.rows, scratch, rr));
        ASSERT_TRUE(positive_semidefinite_factor_into(p, m.rows, scratch, rr));
        mat_vec_into(p, m.v, m.rows, y);
    }
    EXPECT_EQ(vornak_test::t_allocations - before, 0);
}

// The scaled coordinates bring values back by powers of two far below the range at every
// step: the products that do so round once, as libm's ldexp does, for every x (normal,
// subnormal, zero, infinite, NaN) and every exponent, 64 bits wide.
TEST(TimesPowerOfTwo, RoundsAsLdexpDoes) {
    std::mt19937_64 rng(41);
    std::uniform_int_distribution<std::int64_t> exponent(-3300, 3300);
    const auto same = [](double got, double want) {
        return std::bit_cast<std::uint64_t>(got) == std::bit_cast<std::uint64_t>(want) ||
               (std::isnan(got) && std::isnan(want));
    };
    const auto reference = [](double x, std::int64_t k) {
        return std::ldexp(x, static_cast<int>(std::clamp<std::int64_t>(k, -5000, 5000)));
    };
    std::vector<double> xs = {0.0, -0.0, 1.0, -1.5, 0x1.fffffffffffffp+1023, 0x1p-1022, 0x1p-1074, -0x1.8p-1073,
                              0x1.fffffffffffffp-1023, std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
    for (int i = 0; i < 20000; ++i) {
        // Random bit patterns reach every binade, subnormals among them.
        const double x = std::bit_cast<double>(rng());
        if (std::isfinite(x)) xs.push_back(x);
    }
    std::vector<std::int64_t> ks = {-1022, -1023, -1074, -1075, -1076, -2098, -2099, -2200, -2201, 1023, 1024, 2200,
                                    std::int64_t{-1} << 40, std::int64_t{1} << 40};
    for (const double x : xs) {
        for (int j = 0; j < 8; ++j) ks.push_back(exponent(rng));
        for (const std::int64_t k : ks)
            ASSERT_TRUE(same(detail::times_power_of_two(x, k), reference(x, k))) << x << " · 2^" << k;
        ks.resize(14);
    }
    // Half the smallest subnormal and just above it: the tie rounds to even, zero.
    EXPECT_EQ(detail::times_power_of_two(1.0, -1075), 0.0);
    EXPECT_EQ(detail::times_power_of_two(0x1.0000000000001p0, -1075), 0x1p-1074);
    EXPECT_EQ(detail::times_power_of_two(0x1.8p0, -1074), 0x1p-1073);
}
