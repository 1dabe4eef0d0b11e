// The records of the evaluator's compiled plan: one instruction per computing node
// and the side tables of linear predictors, observation terms, dense products and
// fused affine chains. The kernels and rules run over them; plan.cpp fills them.
// Internal to the evaluator's source files; callers see only evaluator.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "graph/graph.hpp"

namespace vornak::autodiff::detail {

// Longest gather fused with its scaling and shift unless the chain runs in one pass
// with its Normal term: on short vectors the three instructions cost more than their
// elements, on long ones the separate loops, which the compiler vectorises, are
// faster than the fused one, except in the one pass, which saves whole passes over
// the observations.
constexpr std::uint64_t kAffineFusionMax = 64;

struct Instr {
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
    bool affine = false;       // an affine gather (aux indexes affine_plans_)
    bool in_order = false;     // a gather whose indices are 0, 1, ..., n - 1
    bool by_columns = false;   // a dense product run over a column-major copy as a linear predictor
    NodeId self = 0;
    NodeId a = 0, b = 0, c = 0, d = 0;
    std::uint64_t n = 0;      // elements written or read: max(length, 1)
    std::uint64_t start = 0;  // span start or parameter index
    std::uint64_t len = 0;    // span length or number of linear terms
    std::uint64_t aux = 0;    // offset into the kind's side table
    std::uint64_t sums = 0;   // fused linear predictor: offset of its backward dot products in fused_sums_
                              // (a fused shift: of the sum of its adjoints)
    const double* coefs = nullptr;  // a dense product by columns: its coefficients in this evaluation
    double k[6] = {};         // literals and constants derived from them
    double* out = nullptr;    // element 0 of the node's values
    double* adj = nullptr;    // the node's adjoint, or element 0 of its packed adjoints
    double kept = 0.0;        // a scalar the forward pass leaves for the backward pass
    // A plain (not affine) elementwise node: its value and adjoint loops, picked for its
    // function, operand shapes and wanted adjoints when the plan is built (null otherwise).
    void (*ew_forward)(const Instr&) = nullptr;
    void (*ew_backward)(const Instr&) = nullptr;
    const double* va = nullptr;  // element 0 of a's values
    const double* vb = nullptr;  // element 0 of b's values (a zero without b)
    double* ga = nullptr;        // a's adjoints when wanted, else null
    double* gb = nullptr;        // b's adjoints when wanted, else null
    std::uint8_t steps = 0;      // which step through elements: 1 a, 2 b, 4 the node
};

// mu + s * x[k]: an identity gather G, its product M with a scalar s and M shifted
// by a scalar mu, three consecutive nodes of which G and M have no other reader.
// One instruction runs the three value rules element by element and, in the
// backward pass, the three adjoint rules in the sweep's order, so every value and
// adjoint has the bits of the three separate instructions. Only for vectors of at
// most kAffineFusionMax elements, or for chains that run in one pass.
//
// The same instruction also runs the elementwise steps that follow the shift when
// each combines the value so far, read by nothing else, with an operand that reaches
// no parameter (the data of `(y - m) / sigma_y`, a constant exponent), and the end
// that alone reads the last value: a Normal observation term or a Sum. A short
// hierarchical mean then costs one instruction instead of one per node; each step
// still stores its values and adjoints, and every operation keeps its node's rule.
struct AffineGatherPlan {
    enum class Scale : std::uint8_t { ScalarFirst, ScalarSecond, ScaleVector };  // s * G, G * s, Op::ScaleVector
    enum class Shift : std::uint8_t { ShiftVector, ScalarFirst, ScalarSecond };  // Op::ShiftVector, mu + M, M + mu
    Scale scale_form;
    Shift shift_form;
    std::uint64_t start;   // span start of the gathered parameters
    std::uint64_t index;   // offset of the gather indices in gather_index_
    bool in_order;         // the indices are 0, 1, ..., n - 1
    double* gathered;      // G's values
    double* gathered_adj;  // G's adjoints
    double* scaled;        // M's values
    double* scaled_adj;    // M's adjoints
    const double* s;       // the scale's value
    double* s_adj;         // its adjoint, or null when not wanted
    const double* mu;      // the shift's value
    double* mu_adj;        // its adjoint, or null when not wanted
    double* shifted;       // the shift's values
    double* shifted_adj;   // their adjoints
    std::uint64_t n;       // elements of every vector of the chain
    std::uint64_t steps = 0;    // offset of the chain's steps in chain_steps_
    std::uint64_t n_steps = 0;  // how many follow the shift
    enum class End : std::uint8_t { Values, Sum, Normal };
    End end = End::Values;      // what reads the last value: other nodes, a Sum, a Normal term
    std::uint64_t obs = 0;      // End::Normal: the term's entry in obs_plans_
    // A Normal end after a product scaling and at most a quotient by data: the whole
    // chain runs in one pass over the elements (kernels::affine_normal_terms).
    bool one_pass = false;
    // A one-pass chain whose indices are not in group order: the elements of each
    // gathered entry, entry by entry, in gather_order_ from gather_starts_[starts + e]
    // (entries + 1 offsets), for the gather's adjoints after the pass.
    std::uint64_t starts = 0;
    std::uint64_t entries = 0;
};

// One elementwise step of an affine chain: the value so far combined with an operand
// that reaches no parameter, in the node's own operand order. It runs its node's own
// value and adjoint loops; the chain only saves the sweep's visits.
struct ChainStep {
    ElementwiseOp f;
    bool chain_first;     // the value so far is the first operand
    bool other_vector;    // the other operand has one value per element (else one scalar)
    const double* other;  // the other operand's values
    double* out;          // the step's values
    double* adj;          // their adjoints
    Instr node;           // the step's instruction, with its loops
};

struct LinearTerm {
    NodeId coef;
    const double* column;
};

struct ObsPlan {
    const double* y;
    std::uint64_t n;
    std::uint64_t cache;  // n per-evaluation values kept from forward for backward
    std::uint64_t fixed;  // n per-observation constants (ln y, ln Gamma(y + 1), sign flips), or unused
    std::uint64_t predictor;  // program index of a fused linear predictor, or kNoInstr
    // Program index of an Op::ShiftVector between the fused predictor and the term
    // (scalar + predictor, read by the term alone), or kNoInstr.
    std::uint64_t shift = ~std::uint64_t{0};
    // Set by a forward pass that also took the term's backward at adjoint 1 (the
    // predictor's adjoints and their dot products), row block by row block while the
    // block's columns were at hand; the backward pass then has nothing left to do
    // unless the term's adjoint turns out otherwise.
    bool swept = false;
};

struct MatVecPlan {
    const double* m;  // row-major rows x cols
    std::uint64_t rows;
    std::uint64_t cols;
    // Fewer than kColumnBlockThreshold columns: run as a linear predictor over the
    // matrix's column-major copy, whose columns are linear_terms_[terms .. terms + cols).
    bool by_columns;
    std::uint64_t terms;
    // Wide matrices large enough for the pool: forward by fixed row blocks, backward
    // by fixed column blocks, each owning a slice of the result.
    bool blocked;
    std::uint64_t rows_per_block;
    std::uint64_t row_blocks;
    std::uint64_t cols_per_block;
    std::uint64_t col_blocks;
};

}  // namespace vornak::autodiff::detail
