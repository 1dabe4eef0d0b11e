// The ordered real Schur form the recursion falls back to where a spread it left out in
// the caller's coordinates would be seen: an orthogonal similarity whose diagonal blocks
// come in non-increasing modulus, with modes of equal modulus (a level beside static
// regressors) left unmixed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/Eigenvalues>

#include "state_space/schur.hpp"

using namespace vornak::state_space;

namespace {

using Matrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

Matrix as_matrix(const std::vector<double>& v, std::size_t n) {
    return Eigen::Map<const Matrix>(v.data(), static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
}

// The block of n × n zeros but for `block` at `at` on the diagonal.
std::vector<double> place(std::vector<double> t, std::size_t n, std::size_t at, const Matrix& block) {
    for (Eigen::Index i = 0; i < block.rows(); ++i)
        for (Eigen::Index j = 0; j < block.cols(); ++j)
            t[(at + static_cast<std::size_t>(i)) * n + at + static_cast<std::size_t>(j)] = block(i, j);
    return t;
}

std::vector<double> identity_of(std::size_t n) {
    std::vector<double> t(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) t[i * n + i] = 1.0;
    return t;
}

// V D V⁻¹ for a seeded V with condition number of a few units: a non-normal transition
// with the eigenvalues of the quasi-diagonal D.
std::vector<double> similar_to(const Matrix& d, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    const Eigen::Index n = d.rows();
    Matrix v = Matrix::Identity(n, n);
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index j = 0; j < n; ++j) v(i, j) += 0.4 * normal(rng);
    const Matrix t = v * d * v.inverse();
    return std::vector<double>(t.data(), t.data() + t.size());
}

Matrix rotation_block(double modulus, double angle) {
    Matrix r(2, 2);
    r << modulus * std::cos(angle), -modulus * std::sin(angle), modulus * std::sin(angle), modulus * std::cos(angle);
    return r;
}

std::vector<double> sorted_moduli(const Matrix& t) {
    const Eigen::EigenSolver<Eigen::MatrixXd> solver(Eigen::MatrixXd(t), false);
    std::vector<double> out;
    for (Eigen::Index i = 0; i < t.rows(); ++i) out.push_back(std::abs(solver.eigenvalues()(i)));
    std::sort(out.begin(), out.end(), std::greater<>());
    return out;
}

struct Case {
    std::string name;
    std::size_t n;
    std::vector<double> t;
};

std::vector<Case> ordered_cases() {
    std::vector<Case> out;
    Matrix ar(2, 2);
    ar << 1.45, -0.475, 1.0, 0.0;  // roots 0.95 and 0.5
    out.push_back({"AR(2), roots 0.95 and 0.5", 2, place(std::vector<double>(4, 0.0), 2, 0, ar)});
    Matrix ar_rising(2, 2);
    ar_rising << 0.6, 0.16, 1.0, 0.0;  // roots 0.8 and -0.2
    out.push_back({"level, AR(2) and three static coefficients", 6, place(identity_of(6), 6, 1, ar_rising)});
    Matrix mixed = Matrix::Zero(5, 5);
    mixed.block(0, 0, 2, 2) = rotation_block(0.6, 0.7);
    mixed(2, 2) = 0.99;
    mixed.block(3, 3, 2, 2) = rotation_block(0.95, 2.1);
    out.push_back({"complex pairs beside a real root, non-normal", 5, similar_to(mixed, 3)});
    Matrix spread = Matrix::Zero(8, 8);
    spread.block(0, 0, 2, 2) = rotation_block(0.3, 0.4);
    spread(2, 2) = -0.9;
    spread(3, 3) = 0.1;
    spread.block(4, 4, 2, 2) = rotation_block(1.2, 1.0);
    spread(6, 6) = 0.5;
    spread(7, 7) = 1.05;
    out.push_back({"explosive and decaying modes of both kinds, non-normal", 8, similar_to(spread, 8)});
    return out;
}

}  // namespace

// R = Uᵀ T U to rounding, U orthogonal, R zero below its diagonal blocks, the blocks'
// moduli those of T in non-increasing order.
TEST(OrderedSchur, IsAnOrthogonalSimilarityWithModesInDecreasingModulus) {
    for (const Case& c : ordered_cases()) {
        SCOPED_TRACE(c.name);
        const auto schur = ordered_schur(c.t, c.n);
        ASSERT_TRUE(schur.has_value());
        const Matrix t = as_matrix(c.t, c.n);
        const Matrix r = as_matrix(schur->form, c.n);
        const Matrix u = as_matrix(schur->basis, c.n);
        const auto n = static_cast<Eigen::Index>(c.n);
        EXPECT_LE((u.transpose() * u - Matrix::Identity(n, n)).norm(), 1e-14 * static_cast<double>(n));
        EXPECT_LE((u.transpose() * t * u - r).norm(), 1e-14 * static_cast<double>(n) * t.norm());
        std::vector<double> moduli;
        for (Eigen::Index i = 0; i < n;) {
            const bool pair = i + 1 < n && r(i + 1, i) != 0.0;
            const Eigen::Index size = pair ? 2 : 1;
            for (Eigen::Index row = i + size; row < n; ++row)
                for (Eigen::Index col = i; col < i + size; ++col) EXPECT_EQ(r(row, col), 0.0) << row << ", " << col;
            const double modulus = pair ? std::sqrt(std::abs(r.block(i, i, 2, 2).determinant())) : std::abs(r(i, i));
            for (Eigen::Index k = 0; k < size; ++k) moduli.push_back(modulus);
            i += size;
        }
        for (std::size_t k = 1; k < moduli.size(); ++k) EXPECT_LE(moduli[k], moduli[k - 1] * (1 + 1e-12)) << k;
        const auto expected = sorted_moduli(t);
        for (std::size_t k = 0; k < moduli.size(); ++k) EXPECT_NEAR(moduli[k], expected[k], 1e-12) << k;
    }
}

// A level and static coefficients share the modulus 1: they are moved past the decaying
// block as they are, each still one coordinate of the caller's (up to its sign), so that
// the rows that see them see the same values.
TEST(OrderedSchur, ModesOfEqualModulusStayUnmixed) {
    const Case c = ordered_cases()[1];
    const auto schur = ordered_schur(c.t, c.n);
    ASSERT_TRUE(schur.has_value());
    const Matrix u = as_matrix(schur->basis, c.n);
    for (const Eigen::Index original : {0, 3, 4, 5}) {
        Eigen::Index nonzero = 0;
        for (Eigen::Index j = 0; j < u.cols(); ++j)
            if (u(original, j) != 0.0) {
                ++nonzero;
                EXPECT_EQ(std::abs(u(original, j)), 1.0);
            }
        EXPECT_EQ(nonzero, 1) << "coordinate " << original;
    }
}

// Nothing to gain: a transition already triangular in decreasing order, the identity,
// and moduli within rounding of each other, which no exchange could separate.
TEST(OrderedSchur, NoneWhereTheCoordinatesAreTheFormsAlready) {
    const std::vector<std::pair<std::string, std::vector<double>>> rows = {
        {"upper triangular, decreasing", {3.0, 1.0, 0.5, 0.0, 2.0, 4.0, 0.0, 0.0, 1.0}},
        {"identity", identity_of(3)},
        {"moduli 1 and 1 + 1e-12", {1.0, 0.0, 0.0, 0.0, 1.0 + 1e-12, 0.0, 0.0, 0.0, 0.5}},
    };
    for (const auto& [name, t] : rows) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(ordered_schur(t, 3).has_value());
    }
}

// The recursion falls back to these coordinates only for transitions without an
// explosive root and near normal: there a decaying mode beside a level and regressors is
// resolved; beyond, random transitions refused in the caller's coordinates came back
// answered but wrong.
TEST(OrderedSchur, FallbackOnlyForStableNearNormalTransitions) {
    const auto model_with = [](std::vector<double> t, std::size_t n) {
        LinearGaussianStateSpace m;
        m.dimension = n;
        m.transition = std::move(t);
        return m;
    };
    const auto cases = ordered_cases();
    EXPECT_TRUE(fallback_coordinates(model_with(cases[0].t, 2)).has_value()) << cases[0].name;
    EXPECT_TRUE(fallback_coordinates(model_with(cases[1].t, 6)).has_value()) << cases[1].name;
    EXPECT_FALSE(fallback_coordinates(model_with(cases[3].t, 8)).has_value()) << cases[3].name;
    // Stable, eigenvalues 0.9 and 0.5, but an off-diagonal of 50: a departure of 55 times
    // the largest modulus.
    EXPECT_FALSE(fallback_coordinates(model_with({0.5, 0.0, 50.0, 0.9}, 2)).has_value());
    // The same modes joined by 1: a departure of about 1.1.
    EXPECT_TRUE(fallback_coordinates(model_with({0.5, 0.0, 1.0, 0.9}, 2)).has_value());
}

// The gate at its two thresholds, from either side: the departure (here the coupling b of
// the modes 0.9 and 0.5, which the exchange keeps) against 4 times the largest modulus,
// and the largest modulus against 1 + 2^-40, where a unit root comes out of the Schur
// iteration at its rounding.
TEST(OrderedSchur, GateAtItsThresholds) {
    const auto model_with = [](std::vector<double> t) {
        LinearGaussianStateSpace m;
        m.dimension = 2;
        m.transition = std::move(t);
        return m;
    };
    const double limit = 4.0 * 0.9;
    struct Row {
        const char* name;
        std::vector<double> t;
        bool gated;
    };
    const Row rows[] = {
        {"departure just below 4 × 0.9", {0.5, 0.0, limit * (1.0 - 1e-9), 0.9}, true},
        {"departure just above 4 × 0.9", {0.5, 0.0, limit * (1.0 + 1e-9), 0.9}, false},
        {"a unit root at its rounding", {0.5, 0.0, 1.0, 1.0 + 0x1p-44}, true},
        {"a root just beyond the unit root's rounding", {0.5, 0.0, 1.0, 1.0 + 0x1p-36}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(fallback_coordinates(model_with(row.t)).has_value(), row.gated);
    }
    // The same coupled modes among others of modulus 0.9, in 300 coordinates and in 301:
    // beyond 300 the Schur iteration, which no stop request interrupts, is not run.
    for (const std::size_t n : {std::size_t{300}, std::size_t{301}}) {
        LinearGaussianStateSpace m;
        m.dimension = n;
        m.transition.assign(n * n, 0.0);
        for (std::size_t i = 0; i < n; ++i) m.transition[i * n + i] = 0.9;
        m.transition[0] = 0.5;
        m.transition[n] = 1.0;
        EXPECT_EQ(fallback_coordinates(m).has_value(), n <= kLargestSchur) << n << " coordinates";
    }
}
