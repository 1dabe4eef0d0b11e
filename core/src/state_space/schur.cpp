#include "state_space/schur.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <Eigen/Dense>
#include <Eigen/Eigenvalues>

#include "state_space/detail.hpp"

namespace vornak::state_space {

namespace {

using Matrix = Eigen::MatrixXd;
using Index = Eigen::Index;

// |λ| of a 1 × 1 block, and of either eigenvalue of a 2 × 2 block's complex pair.
double block_modulus(const Matrix& a, Index k, Index size) {
    if (size == 1) return std::abs(a(k, k));
    return std::sqrt(std::abs(a(k, k) * a(k + 1, k + 1) - a(k, k + 1) * a(k + 1, k)));
}

// Exchanges the adjacent diagonal blocks A11 (p × p, at k) and A22 (q × q, after it) by
// an orthogonal similarity on their rows and columns, carried into U. The columns of
// [−X; I], with A11 X − X A22 = A12, span A22's invariant subspace; an orthogonal basis
// of it put first makes the block below the new diagonal blocks vanish in exact
// arithmetic. Refused, leaving nothing usable, where that block is not at the rounding
// of the two blocks: moduli too close to separate.
bool swap_blocks(Matrix& a, Matrix& u, Index k, Index p, Index q) {
    const Index m = p + q;
    const Matrix sub = a.block(k, k, m, m);
    Matrix sylvester = Matrix::Zero(p * q, p * q);
    Eigen::VectorXd rhs(p * q);
    for (Index j = 0; j < q; ++j)
        for (Index i = 0; i < p; ++i) {
            const Index r = j * p + i;
            for (Index l = 0; l < p; ++l) sylvester(r, j * p + l) += sub(i, l);
            for (Index l = 0; l < q; ++l) sylvester(r, l * p + i) -= sub(p + l, p + j);
            rhs(r) = sub(i, p + j);
        }
    const Eigen::FullPivLU<Matrix> lu(sylvester);
    if (!lu.isInvertible()) return false;
    const Eigen::VectorXd x = lu.solve(rhs);
    if (!x.allFinite()) return false;
    Matrix span(m, q);
    span.setZero();
    for (Index j = 0; j < q; ++j) {
        for (Index i = 0; i < p; ++i) span(i, j) = -x(j * p + i);
        span(p + j, j) = 1.0;
    }
    const Eigen::HouseholderQR<Matrix> qr(span);
    const Matrix rotation = qr.householderQ();
    a.middleRows(k, m) = (rotation.transpose() * a.middleRows(k, m)).eval();
    a.middleCols(k, m) = (a.middleCols(k, m) * rotation).eval();
    u.middleCols(k, m) = (u.middleCols(k, m) * rotation).eval();
    const double tolerance = 10.0 * std::numeric_limits<double>::epsilon() * sub.norm();
    if (!(a.block(k + q, k, p, q).norm() <= tolerance)) return false;
    a.block(k + q, k, p, q).setZero();
    return true;
}

// Σ_k a_k·b_k over k < n with strides, in index order from +0.0, so that an all-zero
// sum is +0.0 as the recursion's zero tests expect.
double strided_dot(const double* a, std::size_t sa, const double* b, std::size_t sb, std::size_t n) {
    double s = 0.0;
    for (std::size_t k = 0; k < n; ++k) s += a[k * sa] * b[k * sb];
    return s;
}

// Uᵀ M U for a symmetric n × n M into out, exactly symmetric, through the n × n scratch
// mu; false when a request to stop came first.
bool congruence_into(std::span<const double> basis, std::size_t n, std::span<const double> m,
                     std::vector<double>& out, std::vector<double>& mu, const stop::Flag* flag) {
    mu.resize(n * n);
    for (std::size_t i = 0; i < n; ++i) {
        if (stop::requested(flag)) return false;
        for (std::size_t j = 0; j < n; ++j) mu[i * n + j] = strided_dot(m.data() + i * n, 1, basis.data() + j, n, n);
    }
    out.resize(n * n);
    for (std::size_t i = 0; i < n; ++i) {
        if (stop::requested(flag)) return false;
        for (std::size_t j = 0; j <= i; ++j)
            out[i * n + j] = out[j * n + i] = strided_dot(basis.data() + i, n, mu.data() + j, n, n);
    }
    return true;
}

// The row z U of a row z.
void row_times_basis(std::span<const double> basis, std::size_t n, std::span<const double> row, double* out) {
    for (std::size_t j = 0; j < n; ++j) out[j] = strided_dot(row.data(), 1, basis.data() + j, n, n);
}

}  // namespace

std::optional<OrderedSchur> ordered_schur(std::span<const double> transition, std::size_t n,
                                          const stop::Flag* flag) {
    const Index size = static_cast<Index>(n);
    Matrix t(size, size);
    for (Index i = 0; i < size; ++i)
        for (Index j = 0; j < size; ++j) t(i, j) = transition[static_cast<std::size_t>(i) * n + static_cast<std::size_t>(j)];
    const Eigen::RealSchur<Matrix> schur(t, true);
    if (schur.info() != Eigen::Success) return std::nullopt;
    Matrix a = schur.matrixT();
    Matrix u = schur.matrixU();
    std::vector<Index> sizes;
    for (Index i = 0; i < size;) {
        const Index s = (i + 1 < size && a(i + 1, i) != 0.0) ? 2 : 1;
        if (s == 1 && i + 1 < size) a(i + 1, i) = 0.0;
        sizes.push_back(s);
        i += s;
    }
    // A stable exchange sort: modes of (near) equal moduli keep their order, and so the
    // coordinates of a block of identical modes (a level beside static regressors) are
    // not mixed. Moduli within a factor 1 + 2⁻²⁶ gain nothing from being separated.
    // Sorting B blocks takes at most B(B − 1)/2 exchanges; an exchange moves the moduli
    // of its blocks only by rounding, far inside that factor, so more than that many
    // means the blocks do not separate, and the form is refused rather than sorted on.
    constexpr double kSeparated = 1.0 + 0x1p-26;
    const std::size_t most_exchanges = sizes.size() * (sizes.size() - 1) / 2;
    std::size_t exchanges = 0;
    for (bool moved = true; moved;) {
        moved = false;
        Index k = 0;
        for (std::size_t b = 0; b + 1 < sizes.size(); ++b) {
            const Index p = sizes[b];
            const Index q = sizes[b + 1];
            if (block_modulus(a, k + p, q) > kSeparated * block_modulus(a, k, p)) {
                if (++exchanges > most_exchanges || stop::requested(flag)) return std::nullopt;
                if (!swap_blocks(a, u, k, p, q)) return std::nullopt;
                std::swap(sizes[b], sizes[b + 1]);
                moved = true;
            }
            k += sizes[b];
        }
    }
    if (u == Matrix::Identity(size, size)) return std::nullopt;
    OrderedSchur out{std::vector<double>(n * n), std::vector<double>(n * n)};
    for (Index i = 0; i < size; ++i)
        for (Index j = 0; j < size; ++j) {
            const std::size_t at = static_cast<std::size_t>(i) * n + static_cast<std::size_t>(j);
            out.form[at] = a(i, j);
            out.basis[at] = u(i, j);
        }
    return out;
}

std::optional<OrderedSchur> fallback_coordinates(const LinearGaussianStateSpace& model, const stop::Flag* flag) {
    const std::size_t n = model.dimension;
    if (n > kLargestSchur) return std::nullopt;
    auto schur = ordered_schur(model.transition, n, flag);
    if (!schur) return schur;
    const auto r = [&](std::size_t i, std::size_t j) { return schur->form[i * n + j]; };
    double largest = 0.0;
    double departure = 0.0;
    for (std::size_t i = 0; i < n;) {
        const std::size_t size = (i + 1 < n && r(i + 1, i) != 0.0) ? 2 : 1;
        const double modulus = size == 1 ? std::abs(r(i, i))
                                         : std::sqrt(std::abs(r(i, i) * r(i + 1, i + 1) - r(i, i + 1) * r(i + 1, i)));
        largest = std::max(largest, modulus);
        for (std::size_t row = i; row < i + size; ++row)
            for (std::size_t col = i + size; col < n; ++col) departure += r(row, col) * r(row, col);
        i += size;
    }
    // A root of 1 comes out of the Schur iteration at its rounding.
    constexpr double kUnitRoot = 1.0 + 0x1p-40;
    if (!(largest <= kUnitRoot) || !(std::sqrt(departure) <= 4.0 * largest)) return std::nullopt;
    return schur;
}

bool in_schur_coordinates(const LinearGaussianStateSpace& model, const OrderedSchur& schur,
                          LinearGaussianStateSpace& out, std::vector<double>& scratch, const stop::Flag* flag) {
    if (stop::requested(flag)) return false;
    const std::size_t n = model.dimension;
    const std::span<const double> u(schur.basis);
    out.dimension = model.dimension;
    out.transition.assign(schur.form.begin(), schur.form.end());
    out.observation.resize(n);
    row_times_basis(u, n, model.observation, out.observation.data());
    if (model.observation_rows) {
        if (!out.observation_rows) out.observation_rows.emplace();
        ObservationRows& rows = *out.observation_rows;
        rows.count = model.observation_rows->count;
        rows.values.resize(rows.count * n);
        for (std::size_t t = 0; t < rows.count; ++t) {
            if (stop::requested(flag)) return false;
            row_times_basis(u, n, model.observation_rows->row(t, n), rows.values.data() + t * n);
        }
    } else {
        out.observation_rows.reset();
    }
    if (model.observation_variances) {
        if (!out.observation_variances) out.observation_variances.emplace();
        out.observation_variances->assign(model.observation_variances->begin(), model.observation_variances->end());
    } else {
        out.observation_variances.reset();
    }
    out.observation_variance = model.observation_variance;
    if (!congruence_into(u, n, model.process_covariance, out.process_covariance, scratch, flag) ||
        !congruence_into(u, n, model.initial_covariance, out.initial_covariance, scratch, flag))
        return false;
    out.initial_mean.resize(n);
    for (std::size_t i = 0; i < n; ++i) out.initial_mean[i] = strided_dot(u.data() + i, n, model.initial_mean.data(), 1, n);
    bool diagonal = true;
    for (std::size_t i = 0; i < n && diagonal; ++i)
        for (std::size_t j = 0; j < n && diagonal; ++j) diagonal = i == j || out.process_covariance[i * n + j] == 0.0;
    out.process_covariance_is_diagonal = diagonal;
    return true;
}

void SchurBasis::assign(std::span<const double> u, std::size_t dimension) {
    n = dimension;
    values.clear();
    columns.clear();
    starts.assign(1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j)
            if (u[i * n + j] != 0.0) {
                values.push_back(u[i * n + j]);
                columns.push_back(j);
            }
        starts.push_back(values.size());
    }
}

void SchurBasis::state(const double* c, double* x) const {
    for (std::size_t i = 0; i < n; ++i) {
        double sum = 0.0;
        for (std::size_t e = starts[i]; e < starts[i + 1]; ++e) sum += values[e] * c[columns[e]];
        x[i] = sum;
    }
}

bool SchurBasis::to_caller(const double* f, double* g, double* norms, const ScaleExponent* exponents,
                           ScaleExponent* row_exponents) const {
    for (std::size_t k = 0; k < n; ++k) norms[k] = std::sqrt(detail::dot(f + k * n, f + k * n, n));
    bool resolved = true;
    for (std::size_t i = 0; i < n; ++i) {
        double* row = g + i * n;
        std::fill_n(row, n, 0.0);
        double mixed = 0.0;
        ScaleExponent top = 0;
        if (exponents) [[unlikely]] {
            // A Schur row that is zero (a coordinate without spread) keeps whatever exponent
            // it last had and adds nothing: at the top it would take the others' digits.
            constexpr ScaleExponent kNone = std::numeric_limits<ScaleExponent>::min();
            top = kNone;
            for (std::size_t e = starts[i]; e < starts[i + 1]; ++e)
                top = std::max(top, norms[columns[e]] != 0.0 ? exponents[columns[e]] : kNone);
            if (top == kNone) top = 0;
            row_exponents[i] = top;
        }
        for (std::size_t e = starts[i]; e < starts[i + 1]; ++e) {
            const double* from = f + columns[e] * n;
            const double u = exponents ? detail::times_power_of_two(values[e], exponents[columns[e]] - top) : values[e];
            for (std::size_t j = 0; j < n; ++j) row[j] += u * from[j];
            mixed += std::abs(u) * norms[columns[e]];
        }
        // A single entry of U (a coordinate U leaves alone) is ±1 times its row: nothing to judge.
        if (starts[i + 1] - starts[i] > 1)
            resolved = resolved && mixed <= kResolvedMixing * std::sqrt(detail::dot(row, row, n));
    }
    return resolved;
}

const OrderedSchur* SchurCache::coordinates(const LinearGaussianStateSpace& of, const stop::Flag* flag) {
    if (!made || transition != of.transition) {
        made = false;
        schur = fallback_coordinates(of, flag);
        if (!schur && stop::requested(flag)) return nullptr;
        transition.assign(of.transition.begin(), of.transition.end());
        if (schur) basis.assign(schur->basis, of.dimension);
        made = true;
    }
    return schur ? &*schur : nullptr;
}

const LinearGaussianStateSpace* SchurCache::transformed(const LinearGaussianStateSpace& of, const stop::Flag* flag) {
    return in_schur_coordinates(of, *schur, model, scratch, flag) ? &model : nullptr;
}

bool states_from_schur(const SchurBasis& basis, std::span<double> states, const stop::Flag* flag,
                       std::span<double> scratch) {
    const std::size_t n = basis.n;
    for (std::size_t at = 0; at + n <= states.size(); at += n) {
        if ((at / n) % 256 == 0 && stop::requested(flag)) return false;
        std::copy_n(states.data() + at, n, scratch.data());
        basis.state(scratch.data(), states.data() + at);
    }
    return true;
}

void root_from_schur(const SchurBasis& basis, std::span<double> root, std::vector<ScaleExponent>& exponents) {
    const std::size_t n = basis.n;
    std::vector<double> s(root.begin(), root.begin() + static_cast<std::ptrdiff_t>(n * n)), norms(n);
    if (exponents.empty()) {
        basis.to_caller(s.data(), root.data(), norms.data());
        return;
    }
    std::vector<ScaleExponent> rows(n);
    basis.to_caller(s.data(), root.data(), norms.data(), exponents.data(), rows.data());
    exponents = std::move(rows);
}

}  // namespace vornak::state_space
