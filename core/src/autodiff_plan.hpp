// The evaluator's compiled plan: one instruction per computing node and the side
// tables of linear predictors, observation terms and dense products. Internal to the
// evaluator's source files; callers see only autodiff.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "autodiff.hpp"

namespace vornak {

struct Evaluator::Instr {
    Op::Kind kind = Op::Kind::Const;
    std::uint8_t sub = 0;    // ElementwiseOp or LikelihoodFamily
    bool has_b = false;      // optional operand present (b, intercept, dispersion)
    bool identity = false;   // every entry of the span is identity-transformed
    bool valid = true;       // the literal parameters are valid
    bool fused = false;      // a predictor computed inside the observation term that alone reads it
    bool want_a = true;      // operand a reaches a parameter, so its adjoint is wanted
    bool want_b = true;      // the same for operand b
    bool packed = false;     // the node's elements are packed values (else one scalar)
    bool const_scale = false;  // the scale operand is a constant: k[0] holds its logarithm
    NodeId self = 0;
    NodeId a = 0, b = 0, c = 0, d = 0;
    std::uint64_t n = 0;      // elements written or read: max(length, 1)
    std::uint64_t start = 0;  // span start or parameter index
    std::uint64_t len = 0;    // span length or number of linear terms
    std::uint64_t aux = 0;    // offset into the kind's side table
    std::uint64_t sums = 0;   // fused linear predictor: offset of its backward dot products in fused_sums_
    double k[6] = {};         // literals and constants derived from them
    double* out = nullptr;    // element 0 of the node's values
    double* adj = nullptr;    // the node's adjoint, or element 0 of its packed adjoints
    double kept = 0.0;        // a scalar the forward pass leaves for the backward pass
};

struct Evaluator::LinearTerm {
    NodeId coef;
    const double* column;
};

struct Evaluator::ObsPlan {
    const double* y;
    std::uint64_t n;
    std::uint64_t cache;  // n per-evaluation values kept from forward for backward
    std::uint64_t fixed;  // n per-observation constants (ln y, ln Gamma(y + 1), sign flips), or unused
    std::uint64_t predictor;  // program index of a fused linear predictor, or kNoInstr
};

struct Evaluator::MatVecPlan {
    const double* m;  // row-major rows x cols
    std::uint64_t rows;
    std::uint64_t cols;
    bool blocked;                 // large enough for the fixed block layout (and the pool)
    std::uint64_t rows_per_block;  // forward, and backward by row blocks
    std::uint64_t row_blocks;
    bool backward_by_columns;     // wide matrices: backward by column blocks, no partials
    std::uint64_t cols_per_block;
    std::uint64_t col_blocks;
    std::uint64_t partials;  // offset into partials_ (row_blocks x cols) for backward by rows
};

namespace autodiff::detail {

constexpr std::uint64_t kNoInstr = ~std::uint64_t{0};
constexpr std::uint64_t kParallelMatVecElements = 100000;
constexpr std::uint64_t kBlockElements = 16384;  // target size of one block of a large product
constexpr std::uint64_t kColumnBlockThreshold = 512;
constexpr std::uint64_t kColumnsPerBlock = 64;

}  // namespace autodiff::detail

}  // namespace vornak
