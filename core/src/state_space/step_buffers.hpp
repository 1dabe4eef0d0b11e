// What one step of the square-root recursion reads and writes besides the pass's own
// lists, the process factor's columns that take part in the prediction, and the lane
// groups the steps run on. Shared by the recursion, its deferred-work pipeline and the
// smoother.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include "base/backed_memory.hpp"
#include "base/inline.hpp"
#include "state_space/detail.hpp"
#include "state_space/model.hpp"

namespace vornak::state_space::detail {

#if (defined(__x86_64__) || defined(_M_X64)) && (defined(__GNUC__) || defined(__clang__)) && \
    !defined(VORNAK_PORTABLE_SIMD)
#define VORNAK_WIDE_STATE_LANES 1
// Four lanes under AVX2; only code compiled for AVX2 touches them.
typedef double Lanes4 __attribute__((vector_size(32)));
#else
#define VORNAK_WIDE_STATE_LANES 0
#endif

// The largest state whose recursion runs with its size fixed at compile time.
constexpr std::size_t kLargestFixed = 4;

// Whether a state's orthogonalisations read the stop flag between pivots as well as
// between steps: from 64 coordinates on, where a step takes a millisecond and more.
inline bool pivots_read_flag(std::size_t n) { return n >= 64; }

// The pass's lists run to N·n² values each; see backed_memory.
inline void fit(std::vector<double>& v, std::size_t n) { backed_memory::resize_backed(v, n); }

// What one recursion step reads and writes besides the pass's own lists. Every block
// holds two values past its size (see PassWorkspace::reserve).
struct StepBuffers {
    double* root;               // S, n × n
    double* previous_root;      // S at the start of the last fully computed step, n × n
    double* predicted_root;     // Ŝ, n × n
    double* product;            // T S, n × n
    double* stack;              // n × 2n, then n × (n + 1)
    double* basis;              // n × 2n
    std::size_t* order;         // n
    double* projection;         // Gᵀ, r × n
    double* transposed;         // Sᵀ, then Ŝᵀ, n × n
    double* gain_transposed;    // Jᵀ, n × n
    double* row_sum;            // 2n
    double* vector_u;           // n
    double* gain;               // n
    double* covariance;         // n × n
    double* transition_values;  // the non-zero entries of T, row by row
    std::size_t* transition_columns;  // their columns
    std::size_t* transition_starts;   // row i's entries at [starts[i], starts[i + 1])
    detail::OrthogonalBuffers orthogonal;
    double* augmented;                // augmented_backward's storage, 6n² + 4n
    std::size_t* augmented_rows;      // and its indices, 3n
    double* left_out;                 // Δ, n rows of lane_stride(n), then Δ z (see LeftOut)
    double* left_out_product;         // T Δ, as many rows
    std::size_t* left_out_index;      // the coordinates z sees, and the rows of T that move Δ, n each
    double* caller_root = nullptr;    // U S in the Schur coordinates' passes, n × n, then n norms
    // The exponents before and after the step and the columns T̃ leaves out (see
    // CoordinateScales), then U S's rows', n each.
    ScaleExponent* exponents = nullptr;
    double* scaled_model = nullptr;     // T̃ and R̃_Q (n × n each), then z̃ (n), in scaled coordinates
    // A block carried beside S: its storage (see CarriedBlock::over).
    double* carried = nullptr;
    std::size_t* carried_index = nullptr;
    ScaleExponent* carried_seen = nullptr;
    // Per step, the step whose noise its backward conditional judges against (see
    // NextInformative); null where every step has one noise.
    const std::size_t* finest_noise = nullptr;
};

inline StepBuffers workspace_buffers(PassWorkspace& ws) {
    return {ws.root.data(),
            ws.previous_root.data(),
            ws.predicted_root.data(),
            ws.product.data(),
            ws.stack.data(),
            ws.basis.data(),
            ws.order.data(),
            ws.projection.data(),
            ws.transposed.data(),
            ws.gain_transposed.data(),
            ws.row_sum.data(),
            ws.vector_u.data(),
            ws.gain.data(),
            ws.covariance.data(),
            ws.transition_values.data(),
            ws.transition_columns.data(),
            ws.transition_starts.data(),
            ws.scratch.buffers(),
            ws.augmented.data(),
            ws.augmented_rows.data(),
            ws.left_out.data(),
            ws.left_out_product.data(),
            ws.left_out_index.data(),
            ws.caller_root.data(),
            ws.exponents.data(),
            ws.scaled_model.data(),
            ws.carried.data(),
            ws.carried_index.data(),
            ws.carried_seen.data(),
            ws.finest_noise_kept ? ws.finest_noise.data() : nullptr};
}

// The same buffers on the stack, for a state dimension known at compile time.
// R_Q's columns that are +0.0 in every row add nothing to the prediction stack [T S | R_Q]
// but their +0.0 (see detail::OmittedZeros), and the runtime-size path leaves them out:
// a seasonal or structural model with few noisy coordinates has most of them.
struct ProcessColumns {
    const std::size_t* kept;  // the other columns, in order
    std::size_t count;        // how many
    detail::OmittedZeros omitted;

    explicit ProcessColumns(const PassWorkspace& ws, std::size_t n)
        : kept(ws.process_columns.data()),
          count(ws.process_kept),
          omitted{ws.process_has_zero_column ? n + ws.process_first_zero : detail::OmittedZeros::kNone, 2 * n} {}
};

// The prediction stack's width and its left-out columns: compile-time sizes keep the
// full width, so that their loops stay whole.
template <std::size_t K>
Fixed<2 * K> prediction_width(Fixed<K>, const ProcessColumns&) { return {}; }
inline std::size_t prediction_width(std::size_t n, const ProcessColumns& process) { return n + process.count; }
template <std::size_t K>
detail::NoOmittedColumns prediction_omitted(Fixed<K>, const ProcessColumns&) { return {}; }
inline detail::OmittedZeros prediction_omitted(std::size_t, const ProcessColumns& process) { return process.omitted; }
template <std::size_t K>
std::size_t process_column(Fixed<K>, const ProcessColumns&, std::size_t e) { return e; }
inline std::size_t process_column(std::size_t, const ProcessColumns& process, std::size_t e) {
    return process.kept[e];
}

// A recursion step's orthogonalisation: inline for compile-time sizes, whose loops unroll
// into the step; out of line for run-time sizes, so that the step keeps its own registers
// and the orthogonalisation its own (inlined, the Sample passes of such states ran 3%
// more instructions). The four-lane form is compiled for AVX2 like its callers.
template <class Omitted>
[[gnu::noinline]] std::optional<std::size_t> orthogonalise_pairs(const double* m, std::size_t rows,
                                                                 std::size_t cols, OrthogonalBuffers buf, double* r,
                                                                 double* b, std::size_t* order, Omitted omitted,
                                                                 const stop::Flag* flag, double cutoff_unit) {
    return orthogonalise<simd::f64x2>(m, rows, cols, buf, r, b, order, omitted, flag, cutoff_unit);
}
#if VORNAK_WIDE_STATE_LANES
template <class Omitted>
[[gnu::noinline]] __attribute__((target("avx2"))) std::optional<std::size_t> orthogonalise_quads(
    const double* m, std::size_t rows, std::size_t cols, OrthogonalBuffers buf, double* r, double* b,
    std::size_t* order, Omitted omitted, const stop::Flag* flag, double cutoff_unit) {
    return orthogonalise<Lanes4>(m, rows, cols, buf, r, b, order, omitted, flag, cutoff_unit);
}
#endif
template <class V, class Rows, class Cols, class Omitted>
VORNAK_FORCE_INLINE inline std::optional<std::size_t> orthogonalise_step(const double* m, Rows rows, Cols cols,
                                                                         OrthogonalBuffers buf, double* r,
                                                                         double* b, std::size_t* order,
                                                                         Omitted omitted, const stop::Flag* flag,
                                                                         double cutoff_unit) {
    if constexpr (std::is_same_v<Rows, std::size_t>) {
#if VORNAK_WIDE_STATE_LANES
        if constexpr (std::is_same_v<V, Lanes4>)
            return orthogonalise_quads(m, rows, std::size_t{cols}, buf, r, b, order, omitted, flag, cutoff_unit);
        else
#endif
            return orthogonalise_pairs(m, rows, std::size_t{cols}, buf, r, b, order, omitted, flag, cutoff_unit);
    } else {
        return orthogonalise<V>(m, rows, cols, buf, r, b, order, omitted, flag, cutoff_unit);
    }
}

}  // namespace vornak::state_space::detail
