// The evaluator's dense products M beta, forward and backward. Products with few
// columns run as linear predictors over a column-major copy; wide ones through
// Eigen, the large among them in a fixed block layout on the pool: every row
// (forward) and every column's dot product (backward) is the same block computation
// whether the blocks run on one thread or many, so results do not depend on the
// pool size.
#include <algorithm>

#include <Eigen/Core>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "evaluator/evaluator.hpp"
#include "evaluator/kernels.hpp"
#include "evaluator/plan.hpp"
#include "evaluator/rules.hpp"

namespace vornak {

using namespace autodiff::detail;
namespace kernels = autodiff::kernels;

namespace {

using RowMajorMap = Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>, 0,
                               Eigen::OuterStride<>>;
using VecMap = Eigen::Map<Eigen::VectorXd>;
using ConstVecMap = Eigen::Map<const Eigen::VectorXd>;

}  // namespace

void Evaluator::run_matvec_forward(Instr& in, const double* x) {
    const MatVecPlan& p = matvec_plans_[in.aux];
    if (p.by_columns) {
        const double* beta = x + in.start;
        if (!in.identity) {
            double* s = scratch_.data() + in.start;
            for (std::size_t j = 0; j < p.cols; ++j) s[j] = transforms_[in.start + j].apply(beta[j]);
            beta = s;
        }
        in.coefs = beta;
        // A fused product is computed inside its observation term's pass.
        if (!in.fused) run_linear_predictor(in, kernels::NoTerm{});
        return;
    }
    double* out = write_[in.self];
    std::fill(out, out + p.rows, in.has_b ? *read_[in.a] : 0.0);
    const double* beta = x + in.start;
    if (!in.identity) {
        double* s = scratch_.data() + in.start;
        for (std::size_t j = 0; j < p.cols; ++j) s[j] = transforms_[in.start + j].apply(beta[j]);
        beta = s;
    }
    const ConstVecMap b(beta, static_cast<Eigen::Index>(p.cols));
    const auto cols = static_cast<Eigen::Index>(p.cols);
    if (!p.blocked) {
        const RowMajorMap m(p.m, static_cast<Eigen::Index>(p.rows), cols, Eigen::OuterStride<>(cols));
        VecMap(out, static_cast<Eigen::Index>(p.rows)).noalias() += m * b;
        return;
    }
    // Fixed row blocks: every row is computed by the same block product whether the
    // blocks run on one thread or many, so results do not depend on the pool size.
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, p.row_blocks), [&](const auto& range) {
        for (std::uint64_t blk = range.begin(); blk != range.end(); ++blk) {
            const std::uint64_t r0 = blk * p.rows_per_block;
            const auto rn = static_cast<Eigen::Index>(std::min(p.rows, r0 + p.rows_per_block) - r0);
            const RowMajorMap m(p.m + r0 * p.cols, rn, cols, Eigen::OuterStride<>(cols));
            VecMap(out + r0, rn).noalias() += m * b;
        }
    });
}

void Evaluator::run_matvec_backward(const Instr& in, const double* x, const double* adj) {
    const MatVecPlan& p = matvec_plans_[in.aux];
    const auto rows = static_cast<Eigen::Index>(p.rows);
    const auto cols = static_cast<Eigen::Index>(p.cols);
    // Identity spans take M^T a straight into the gradient; others go through scratch
    // and the transforms' derivatives.
    if (p.by_columns) {
        // A fused product's dot products were taken by its observation term.
        const double* sums = in.fused ? fused_sums_.data() + in.sums : lane_partials_.data() + 8 * (in.len + 1);
        if (!in.fused)
            kernels::lane_dots<simd::f64x2>(adj, predictor_terms(in), in.len, in.has_b, in.n, lane_partials_.data(),
                                            lane_partials_.data() + 8 * (in.len + 1));
        double* g = gradient_.data() + in.start;
        if (in.identity) {
            for (std::uint64_t j = 0; j < p.cols; ++j) g[j] += sums[j];
        } else {
            // As the product into the zero-filled scratch, then the transforms' derivatives.
            for (std::uint64_t j = 0; j < p.cols; ++j)
                g[j] += (0.0 + sums[j]) *
                        autodiff::detail::transform_derivative(transforms_[in.start + j], x[in.start + j]);
        }
        if (in.has_b)
            if (double* pi = adjoint_[in.a]) *pi += sums[in.len];
        return;
    }
    double* target = in.identity ? gradient_.data() + in.start : scratch_.data() + in.start;
    if (!in.identity) std::fill(target, target + p.cols, 0.0);
    const ConstVecMap a(adj, rows);
    if (!p.blocked) {
        const RowMajorMap m(p.m, rows, cols, Eigen::OuterStride<>(cols));
        VecMap(target, cols).noalias() += m.transpose() * a;
    } else {
        // Fixed column blocks each own a slice of the target.
        tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, p.col_blocks), [&](const auto& range) {
            for (std::uint64_t blk = range.begin(); blk != range.end(); ++blk) {
                const std::uint64_t c0 = blk * p.cols_per_block;
                const auto cn = static_cast<Eigen::Index>(std::min(p.cols, c0 + p.cols_per_block) - c0);
                const RowMajorMap m(p.m + c0, rows, cn, Eigen::OuterStride<>(cols));
                VecMap(target + c0, cn).noalias() += m.transpose() * a;
            }
        });
    }
    if (!in.identity)
        for (std::uint64_t j = 0; j < p.cols; ++j)
            gradient_[in.start + j] +=
                target[j] * autodiff::detail::transform_derivative(transforms_[in.start + j], x[in.start + j]);
    if (in.has_b)
        if (double* pi = adjoint_[in.a]) *pi += kernels::sum_of(adj, p.rows);
}

}  // namespace vornak
