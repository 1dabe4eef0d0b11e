// The square-root Kalman recursion and the smoother built on its backward conditionals.
// The state covariance is carried as a factor S (P = S Sᵀ) and rebuilt by orthogonalising
// stacked rows, so covariances stay symmetric and positive semidefinite even when the
// process noise is rank-deficient.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/task_group.h>

#include "base/backed_memory.hpp"
#include "base/stop.hpp"
#include "state_space/detail.hpp"
#include "state_space/model.hpp"
#include "state_space/schur.hpp"

namespace vornak::state_space {

namespace {

using Kind = StateSpaceError::Kind;

constexpr double kLogTwoPi = 1.8378770664093453;

using detail::all_finite;
using detail::dot;
using detail::fail;

// A step whose factor's orthogonalisation met a non-finite entry.
std::unexpected<StateSpaceError> recursion_failed(std::size_t t) {
    return fail(Kind::NumericalFailure, fmt::format("square-root Kalman recursion failed at index {}", t));
}

// A model whose covariances were changed after construction into ones it would refuse.
std::unexpected<StateSpaceError> recursion_failed(std::string_view cause) {
    return fail(Kind::NumericalFailure, fmt::format("square-root Kalman recursion failed: {}", cause));
}

std::unexpected<StateSpaceError> non_finite_at(std::string_view what, std::size_t t) {
    return fail(Kind::NumericalFailure, fmt::format("{} at index {} contains a non-finite value", what, t));
}

// The largest ratio of an observation's predicted variance F to its noise variance h
// that the update resolves. Its rows S − k uᵀ cancel down to what the noise leaves, and
// keep a rounding of about ε·√F, a variance error of ε²·F against h: beyond 2⁸⁰ that is
// more than 2⁻²⁴ of the noise, and further on the prediction's rank cut-off drops the
// noise altogether (an initial variance of 1e28 against unit noise returned a log
// likelihood 0.4 off). A NaN F fails here too, as the orthogonalisation would.
constexpr double kWidestResolved = 0x1p80;

// The refusal of step t, naming the initial covariance unless the process covariance
// alone puts the observation beyond what the update resolves.
std::unexpected<StateSpaceError> unresolved_noise(const LinearGaussianStateSpace& model, std::size_t t) {
    const auto z = model.observation_row_at(t);
    const std::size_t n = z.size();
    double process = 0.0;
    for (std::size_t i = 0; i < n; ++i) process += z[i] * dot(model.process_covariance.data() + i * n, z.data(), n);
    const double h = model.observation_variance_at(t);
    const bool from_process = !(h + process <= kWidestResolved * h);
    return fail(Kind::NumericalFailure,
                fmt::format("{} is too large for the observation variance at index {}: the predicted variance of "
                            "the observation exceeds it more than 2^80-fold, beyond what the square-root recursion "
                            "resolves",
                            from_process ? "process covariance" : "initial covariance", t));
}

// The refusal of step t when a factor's orthogonalisation leaves out more than observation
// t resolves (see unresolved).
constexpr std::string_view kSpreadOpening = "predicted state covariance is too large for the observation variance";
constexpr std::string_view kSpreadClosing =
    "its largest variances exceed the noise by more than the square-root recursion resolves";

std::unexpected<StateSpaceError> unresolved_spread(std::size_t t) {
    return fail(Kind::NumericalFailure, fmt::format("{} at index {}: {}", kSpreadOpening, t, kSpreadClosing));
}

// The pass's lists run to N·n² values each; see backed_memory.
void fit(std::vector<double>& v, std::size_t n) { backed_memory::resize_backed(v, n); }

// Every entry of L Lᵀ is finite. When the largest |L_ij| is small enough that no sum
// of 2n products can overflow, that follows from L being finite and the product need
// not be formed; otherwise it is formed and examined.
bool root_covariance_finite(std::span<const double> l, std::size_t n, std::size_t cols, std::span<double> buffer) {
    if (!detail::all_finite_pairs(l.data(), l.size())) return false;
    const double largest = detail::largest_magnitude(l.data(), l.size());
    if (largest * largest * static_cast<double>(cols) <= std::numeric_limits<double>::max()) return true;
    root_covariance_into(l, n, cols, buffer);
    return all_finite(buffer.subspan(0, n * n));
}

// Whether a step's backward conditional is made by augmented_backward rather than from
// the prediction's own basis. J solves J Ŝ = G with G = S Bᵀ, and row Gram–Schmidt keeps
// B orthonormal only to about ε over the smallest relative pivot ρ; G, summed from the
// large entries of S, takes that error over ρ once more, so J is off by about ε/ρ². A
// pivot 10⁻⁶ of its row (an initial covariance of 1e12 against unit noise, a seasonal's
// effects not yet told apart) leaves J wrong in its fourth digit, and at 10⁻⁸ wholly.
// Below 2⁻¹⁰ the augmented form is used; above it the error stays below about 1e-10
// (measured against 120-digit references), and such steps keep the plain form's bits.
bool ill_conditioned(const double* s_hat, std::size_t n, const double* scales, const std::size_t* order,
                     std::size_t rank) {
    constexpr double kIllConditioned = 0x1p-10;
    for (std::size_t k = 0; k < rank; ++k)
        if (s_hat[order[k] * n + k] <= kIllConditioned * scales[order[k]]) return true;
    return false;
}

// The observation noise of an informative step t (see NextInformative) in the state's
// units, σ = √h_t over the length of its observation row, which is not zero.
struct ObservationNoise {
    double length2 = 1.0;   // |z_t|²
    double variance = 0.0;  // h_t

    ObservationNoise() = default;
    ObservationNoise(const LinearGaussianStateSpace& model, std::size_t t) {
        const auto z = model.observation_row_at(t);
        length2 = dot(z.data(), z.data(), z.size());
        variance = model.observation_variance_at(t);
    }

    double sigma() const { return std::sqrt(variance) / std::sqrt(length2); }

    // Whether the prediction's rows [T S | R_Q], whose n scales are given, are far larger
    // than the noise (a diffuse start). The plain form makes L by cancellation and leaves
    // a rounding of about ε·|S| in rows whose conditional spread is exactly zero: at an
    // initial variance of 1e16 a slope without innovation moved by 1e-8 along sampled
    // paths. augmented_backward makes such copied rows exact, and a row of S that T
    // copies is a row of the prediction too, whose scales the orthogonalisation has
    // already taken. Below 2¹⁶·σ the rounding stays within about 1e-11 of the noise.
    template <class N>
    [[gnu::always_inline]] bool dwarfed_by(const double* scales, N n) const {
        double largest = 0.0;
        for (std::size_t i = 0; i < n; ++i) largest = std::max(largest, scales[i]);
        // largest ≥ 2¹⁶·σ, squared.
        return largest * largest * length2 >= 0x1p32 * variance;
    }
};

// The observation that tells how finely x_{t+1} will be resolved, which the backward
// conditional of step t judges its directions against: step t's own, or, when step t has
// no value or a zero observation row and so tells nothing, the next step that tells
// something. There is none after the last such step.
class NextInformative {
  public:
    NextInformative(const LinearGaussianStateSpace& model, std::span<const double> observations)
        : model_(model),
          observations_(observations),
          varying_(model.observation_rows.has_value()),
          constant_(!model.observation_rows && !model.observation_variances),
          model_row_zero_(all_zero(model.observation)),
          at_(observations.size()) {}

    // Whether step t's observation tells something about x_{t+1}.
    bool informative(std::size_t t) const {
        if (std::isnan(observations_[t])) return false;
        return varying_ ? !all_zero(model_.observation_row_at(t)) : !model_row_zero_;
    }

    // The noise of the first informative step from t on, or nothing. Steps are asked for
    // in increasing order, so the series is scanned once.
    const ObservationNoise* from(std::size_t t) {
        if (!scanned_ || t > at_) {
            scanned_ = true;
            at_ = t;
            while (at_ < observations_.size() && !informative(at_)) ++at_;
            if (at_ < observations_.size() && !(constant_ && noise_made_)) {
                noise_ = ObservationNoise(model_, at_);
                noise_made_ = true;
            }
        }
        return at_ < observations_.size() ? &noise_ : nullptr;
    }

    // How many steps run up to and including the last that tells something; 0 when none does.
    std::size_t informed_steps() const {
        for (std::size_t t = observations_.size(); t-- > 0;)
            if (informative(t)) return t + 1;
        return 0;
    }

  private:
    static bool all_zero(std::span<const double> z) {
        return std::all_of(z.begin(), z.end(), [](double v) { return v == 0.0; });
    }

    const LinearGaussianStateSpace& model_;
    std::span<const double> observations_;
    bool varying_;   // per-time rows
    bool constant_;  // neither per-time rows nor per-time variances: one noise for every step
    bool model_row_zero_;
    bool scanned_ = false;
    bool noise_made_ = false;
    std::size_t at_;
    ObservationNoise noise_;
};

// The covariance Δ that the orthogonalisations' rank cut-offs have left out of the
// factor, carried on as the recursion would have carried it. A cut-off is relative to
// each row's scale, so a row 1e16 times the noise leaves out spreads of the noise's own
// size: T = diag(2, …, 9) under an initial variance of 1e16 against unit noise left out
// a direction 2.8 times the noise's spread at its sixth observation, which the roots then
// multiplied, and its log likelihood came out at −2.3e6 for an exact −641.58. Such a
// spread matters only through what the observations see of it, now or later: the same
// cut-offs leave out spreads far above the noise in states that no observation sees
// (an autoregression beside a level, under an initial variance of 1e32) or sees only
// through a small coefficient (a decaying mode beside sixteen regressors at 1e13), and
// those answers are exact. So Δ follows the transition, Δ ← T Δ Tᵀ, and each update,
// Δ ← (I − k zᵀ) Δ (I − k zᵀ)ᵀ, which is what a covariance left out ahead of the update
// contributes to the one after it for the gain k used, and an observation is refused
// where zᵀ Δ z exceeds 2⁻³⁰ of its noise variance (see kLeftOutSeen). Δ is only an
// estimate of what was lost, so its own rounding does not matter; it stays zero, and
// costs nothing, wherever the cut-offs leave out only exact zeros, as they do in the
// ordinary and diffuse systems.
//
// Δ counts every residual left out as lost spread, and so overstates the loss where a
// residual is the rounding the factor already carries; but where it is spread, the
// smoothed moments of the states it belongs to lose about its standard deviation, not
// its variance. Against high-precision references: at 2⁻²⁴ (the bound the observation's
// own cancellation is held to, see kWidestResolved) the log likelihood stayed within
// 4e-11 but the early smoothed means of a decaying mode beside a diffuse start came back
// 2.6e-4 of their standard deviation off; at 2⁻³⁰ they stay within 1e-5, while below
// 2⁻³¹ answers exact to 1e-8 are refused (rank-one process covariances at scales from
// 1e-10 to 1e10, and a stable block fed through a delay line to the observation).
constexpr double kLeftOutSeen = 0x1p-30;

struct LeftOut {
    double* covariance;  // Δ, n × n
    double* product;     // T Δ, n × n
    double* seen_part;   // Δ z, n
    bool any = false;    // whether Δ may be other than zero

    // After a prediction whose orthogonalisation (its buffers `rows`, `cols` kept columns)
    // reached rank r: Δ ← T Δ Tᵀ over T's non-zero entries (row i's at [starts[i],
    // starts[i + 1])), plus what it left out; whether observation z of noise variance h
    // (z null for a missing value) sees more of Δ than it resolves. Out of line: the
    // ordinary and diffuse systems never come here, and their steps keep their registers.
    [[gnu::noinline, gnu::cold]] bool after_prediction(std::size_t n, const double* values,
                                                       const std::size_t* columns, const std::size_t* starts,
                                                       const detail::OrthogonalBuffers& rows, std::size_t cols,
                                                       std::size_t r, const double* z, double h) {
        if (any) {
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = 0; j < n; ++j) {
                    double sum = 0.0;
                    for (std::size_t e = starts[i]; e < starts[i + 1]; ++e)
                        sum += values[e] * covariance[columns[e] * n + j];
                    product[i * n + j] = sum;
                }
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = 0; j <= i; ++j) {
                    double sum = 0.0;
                    for (std::size_t e = starts[j]; e < starts[j + 1]; ++e)
                        sum += product[i * n + columns[e]] * values[e];
                    covariance[i * n + j] = sum;
                    covariance[j * n + i] = sum;
                }
        }
        if (r < n) any = detail::add_left_out(rows, n, cols, r, covariance) || any;
        return any && z && !(seen(n, z) <= kLeftOutSeen * h);
    }

    // After the update of an observation z with gain k, whose orthogonalisation (its
    // buffers `rows`, n + 1 columns) reached rank r: Δ ← (I − k zᵀ) Δ (I − k zᵀ)ᵀ, plus
    // what it left out.
    [[gnu::noinline, gnu::cold]] void after_update(std::size_t n, const double* z, const double* k,
                                                   const detail::OrthogonalBuffers& rows, std::size_t r) {
        if (any) {
            // Δ − k gᵀ − g kᵀ + c k kᵀ with g = Δ z and c = zᵀ Δ z; rows and columns of
            // coordinates that the gain does not reach stay as they are.
            const double c = seen(n, z);
            const double* g = seen_part;
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = 0; j < n; ++j)
                    if (k[i] != 0.0 || k[j] != 0.0)
                        covariance[i * n + j] += (c * k[i] * k[j] - k[i] * g[j]) - g[i] * k[j];
        }
        if (r < n) any = detail::add_left_out(rows, n, n + 1, r, covariance) || any;
    }

  private:
    // zᵀ Δ z, what observation z sees of Δ, with Δ z in seen_part. Coordinates that z does
    // not see are left out of the sums: in a block that no observation sees, Δ may grow
    // without bound (or overflow) and still change nothing.
    double seen(std::size_t n, const double* z) const {
        for (std::size_t i = 0; i < n; ++i) {
            double sum = -0.0;
            for (std::size_t j = 0; j < n; ++j)
                if (z[j] != 0.0) sum += covariance[i * n + j] * z[j];
            seen_part[i] = sum;
        }
        double c = -0.0;
        for (std::size_t i = 0; i < n; ++i)
            if (z[i] != 0.0) c += z[i] * seen_part[i];
        return c;
    }
};

// What augmented_backward needs besides the factor S: the model's T and R_Q (n × n), the
// step's noise scale and its working storage (see PassWorkspace::augmented).
struct Augmented {
    const double* transition;
    const double* process_root;
    double noise;
    double* values;        // 6n² + 4n
    std::size_t* indices;  // 3n
};

// The backward conditional of one step from the joint stack
//     [T S | R_Q]   x_{t+1}, whose rows are pivoted on,
//     [S   |  0 ]   x_t, deflated alongside,
// by the orthogonalisation's arithmetic: rows scaled to a largest entry of 1, largest
// norm first (the later row on a tie), two projection passes. The lower rows'
// coefficients are G and what is left of them is L, so G, L and the pivots Ŝ come out of
// one deflation, and J Ŝ_r = G is then solved as accurately as Ŝ itself is known:
// rows deflated along with their regressors are the stable form of a least-squares
// solve, where products with a basis that lost its orthogonality are not.
//
// Which directions of x_{t+1} are conditioned on. Keeping a direction whose spread ŝ is
// tiny costs the backward recursion the rounding its row carries, about ε·row/ŝ of that
// spread, and a deterministic mode that decays (an autoregression without innovation)
// multiplies it by the inverse of its decay at every step further back. Dropping it
// loses what later observations still say about it, about ŝ/σ of its spread, σ being
// the observation noise in the state's units. The two balance at ŝ² = ε·row·σ, and a row
// at or below that (or below the orthogonalisation's own rounding threshold) is not
// pivoted on; it is still deflated by the others. Rejected: a cut-off relative to the
// row alone (pivots below 2⁻²⁴ of it), which drops a trend's level once an initial
// covariance of 1e16 dwarfs unit noise, though that level is then exact to 1e-8 of the
// row; and none at all, which lets the backward recursion multiply the rounding of a
// decaying mode by 1e4 and more. Against 120-digit references, a balance constant from
// 1e-18 to 1e-13 in place of ε keeps every tested system within 1e-7.
//
// False when J or L Lᵀ holds a non-finite value.
bool augmented_backward(std::size_t n, const double* __restrict s, const Augmented& aug, double* __restrict j_gain,
                        double* __restrict l_root) {
    const std::size_t c = 2 * n;
    double* __restrict w = aug.values;                // 2n × 2n
    double* __restrict scale = w + 4 * n * n;         // 2n
    double* __restrict factor = scale + 2 * n;        // n × n: this deflation's Ŝ, by row and pivot
    double* __restrict coefficient = factor + n * n;  // n × n: G
    double* __restrict q = coefficient + n * n;       // 2n
    std::size_t* __restrict remaining = aug.indices;
    std::size_t* __restrict order = aug.indices + n;
    const double* tr = aug.transition;
    for (std::size_t i = 0; i < n; ++i) {
        double* top = w + i * c;
        double* bottom = w + (n + i) * c;
        for (std::size_t j = 0; j < n; ++j) {
            // T S as the recursion forms it: from +0.0 in index order.
            double sum = 0.0;
            for (std::size_t e = 0; e < n; ++e) sum += tr[i * n + e] * s[e * n + j];
            top[j] = sum;
            top[n + j] = aug.process_root[i * n + j];
            bottom[j] = s[i * n + j];
            bottom[n + j] = 0.0;
        }
    }
    if (!all_finite(std::span<const double>(w, 2 * n * c))) return false;
    // A coordinate of x_t that the transition copies into coordinate j of x_{t+1} without
    // noise (a slope, a lag) has a lower row equal to upper row j: once row j is pivoted
    // on, it is that coordinate of x_{t+1}, exactly, where the deflation would leave it
    // the rounding of rows that a diffuse start makes 1e8 times larger than what they
    // resolve. (While row j is not pivoted on, the other coordinates are not conditioned
    // on it either, and the deflation's rows are the consistent ones.)
    std::size_t* __restrict copied = order + n;  // per lower row: the upper row it equals, or n
    for (std::size_t i = 0; i < n; ++i) {
        const double* bottom = w + (n + i) * c;
        copied[i] = n;
        const bool zero = std::all_of(bottom, bottom + c, [](double v) { return v == 0.0; });
        for (std::size_t j = 0; j < n && copied[i] == n && !zero; ++j)
            if (std::equal(bottom, bottom + c, w + j * c)) copied[i] = j;
    }
    for (std::size_t i = 0; i < 2 * n; ++i) {
        double* row = w + i * c;
        scale[i] = 0.0;
        for (std::size_t j = 0; j < c; ++j) scale[i] = std::max(scale[i], std::abs(row[j]));
        const double d = scale[i] > 0.0 ? scale[i] : 1.0;
        for (std::size_t j = 0; j < c; ++j) row[j] /= d;
    }
    const auto project = [&](std::size_t row_index) {
        double* row = w + row_index * c;
        const double c1 = dot(row, q, c);
        for (std::size_t j = 0; j < c; ++j) row[j] -= c1 * q[j];
        const double c2 = dot(row, q, c);
        for (std::size_t j = 0; j < c; ++j) row[j] -= c2 * q[j];
        return (c1 + c2) * scale[row_index];
    };
    const double threshold = static_cast<double>(n + c) * detail::kRankCutoffUnit;
    // ŝ² ≤ ε·row·σ with ŝ = norm·row: norm²·row ≤ ε·σ.
    const double balance = 0x1p-52 * aug.noise;
    for (std::size_t i = 0; i < n; ++i) remaining[i] = i;
    std::size_t left = n;
    std::size_t rank = 0;
    for (; rank < n; ++rank) {
        std::size_t at = left;
        double best = 0.0;
        for (std::size_t a = 0; a < left; ++a) {
            const double* row = w + remaining[a] * c;
            const double norm = std::sqrt(dot(row, row, c));
            if (norm <= threshold || norm * norm * scale[remaining[a]] <= balance) continue;
            if (at == left || norm >= best) {
                at = a;
                best = norm;
            }
        }
        if (at == left) break;
        const std::size_t p = remaining[at];
        for (std::size_t j = 0; j < c; ++j) q[j] = w[p * c + j] / best;
        order[rank] = p;
        for (std::size_t a = 0; a < left; ++a) factor[remaining[a] * n + rank] = project(remaining[a]);
        for (std::size_t b = 0; b < n; ++b) coefficient[b * n + rank] = project(n + b);
        for (std::size_t a = at; a + 1 < left; ++a) remaining[a] = remaining[a + 1];
        --left;
    }
    for (std::size_t b = 0; b < n; ++b) {
        if (copied[b] < n && std::find(order, order + rank, copied[b]) == order + rank) copied[b] = n;
        for (std::size_t j = 0; j < c; ++j) l_root[b * c + j] = copied[b] < n ? 0.0 : w[(n + b) * c + j] * scale[n + b];
    }
    // J Ŝ_r = G by back-substitution over the pivots; directions not pivoted on keep a
    // zero gain.
    std::fill_n(j_gain, n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        double* row = j_gain + i * n;
        if (copied[i] < n) {
            row[copied[i]] = 1.0;
            continue;
        }
        for (std::size_t k = rank; k-- > 0;) {
            double sum = -0.0;
            for (std::size_t m = k + 1; m < rank; ++m) sum += factor[order[m] * n + k] * row[order[m]];
            row[order[k]] = (coefficient[i * n + k] - sum) / factor[order[k] * n + k];
        }
    }
    return all_finite(std::span<const double>(j_gain, n * n)) &&
           root_covariance_finite(std::span<const double>(l_root, 2 * n * n), n, c,
                                  std::span<double>(factor, n * n));
}

#if (defined(__x86_64__) || defined(_M_X64)) && (defined(__GNUC__) || defined(__clang__)) && \
    !defined(VORNAK_PORTABLE_SIMD)
#define VORNAK_WIDE_STATE_LANES 1
// Four lanes under AVX2; only code compiled for AVX2 touches them.
typedef double Lanes4 __attribute__((vector_size(32)));
#else
#define VORNAK_WIDE_STATE_LANES 0
#endif

std::size_t widest_available() {
#if VORNAK_WIDE_STATE_LANES
    static const std::size_t width = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") ? std::size_t{4} : std::size_t{2};
    }();
    return width;
#else
    return 2;
#endif
}

std::atomic<std::size_t> lane_width_cap{detail::kWidestLanes};

// The largest state whose recursion runs with its size fixed at compile time.
constexpr std::size_t kLargestFixed = 4;

// Whether a state's orthogonalisations read the stop flag between pivots as well as
// between steps: from 64 coordinates on, where a step takes a millisecond and more.
inline bool pivots_read_flag(std::size_t n) { return n >= 64; }

}  // namespace

std::size_t recursion_lane_width() {
    return std::min(widest_available(), lane_width_cap.load(std::memory_order_relaxed));
}

void cap_recursion_lane_width(std::size_t width) { lane_width_cap.store(width, std::memory_order_relaxed); }

bool is_unresolved_spread(const StateSpaceError& error) {
    const std::string_view message = error.message;
    return error.kind == Kind::NumericalFailure && message.starts_with(kSpreadOpening) &&
           message.ends_with(kSpreadClosing);
}

void PassWorkspace::reserve(std::size_t n) {
    // Two values past every block: lane pairs read and write whole pairs.
    const auto grow = [](auto& v, std::size_t size) {
        if (v.size() < size + 2) v.resize(size + 2);
    };
    scratch.reserve(n, 3 * n);
    for (auto* v : {&process_root, &root, &previous_root, &predicted_root, &product, &projection, &transposed,
                    &gain_transposed, &covariance, &left_out_product})
        grow(*v, n * n);
    for (auto* v : {&stack, &basis}) grow(*v, 3 * n * n);
    for (auto* v : {&row_sum}) grow(*v, 3 * n);
    for (auto* v : {&vector_u, &gain}) grow(*v, n);
    grow(transition_values, n * n);
    grow(augmented, 6 * n * n + 4 * n);
    grow(augmented_rows, 3 * n);
    grow(left_out, n * n + n);
    grow(transition_columns, n * n);
    grow(transition_starts, n + 1);
    grow(order, n);
    if (process_columns.size() < n) process_columns.resize(n);
}

namespace {

using detail::Fixed;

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
    double* left_out;                 // Δ, n × n, then Δ z, n
    double* left_out_product;         // T Δ, n × n
};

StepBuffers workspace_buffers(PassWorkspace& ws) {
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
            ws.left_out_product.data()};
}

// The same buffers on the stack, for a state dimension known at compile time.
template <std::size_t K>
struct LocalBuffers {
    static constexpr std::size_t ld = decltype(detail::lane_stride(Fixed<K>{}))::value;
    static constexpr std::size_t kk = K * K + 2;
    double root[kk], previous_root[kk], predicted_root[kk], product[kk], stack[2 * K * K + 2], basis[2 * K * K + 2];
    std::size_t order[K + 2];
    double projection[kk], transposed[kk], gain_transposed[kk], row_sum[2 * K + 2], vector_u[K + 2], gain[K + 2],
        covariance[kk], transition_values[kk];
    std::size_t transition_columns[kk], transition_starts[K + 3];
    double work[ld * 2 * K], scales[ld], sums[4 * ld];
    std::size_t slots[ld];
    double augmented[6 * K * K + 4 * K];
    std::size_t augmented_rows[3 * K];
    double left_out[K * K + K], left_out_product[kk];

    StepBuffers view() {
        return {root,       previous_root, predicted_root,   product,
                stack,      basis,         order,            projection,
                transposed, gain_transposed, row_sum,        vector_u,
                gain,       covariance,    transition_values, transition_columns,
                transition_starts, {work, scales, slots, sums}, augmented, augmented_rows,
                left_out,   left_out_product};
    }
};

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

// The backward conditional of one step, x_t given x_{t+1}: its gain J (n × n) into
// j_gain and its conditional root L (n × 2n) into l_root, from the factor S of x_t, the
// prediction's factor Ŝ, basis B (n × pred_cols) and its r pivots; or, for an
// ill-conditioned prediction (`augmented` given, see ill_conditioned), from S alone by
// augmented_backward. False when J or L Lᵀ holds a non-finite value.
template <class V, class N, class Cols>
[[gnu::always_inline]] inline bool backward_conditional(N n, const double* __restrict s, const double* __restrict s_hat,
                                                        const double* __restrict b, const std::size_t* __restrict order,
                                                        std::size_t r, Cols pred_cols, const ProcessColumns& process,
                                                        bool is_static, const StepBuffers& buf, double* j_gain,
                                                        double* l_root, const Augmented* augmented) {
    using detail::combine_rows;
    const auto two_n = detail::twice(n);
    const std::size_t nn = n * n;
    if (is_static) {
        std::fill_n(j_gain, nn, 0.0);
        for (std::size_t i = 0; i < n; ++i) j_gain[i * n + i] = 1.0;
        std::fill_n(l_root, 2 * nn, 0.0);
    } else if (augmented) {
        return augmented_backward(n, s, *augmented, j_gain, l_root);
    } else {
        // G_ik = Σ_j S_ij B_kj over the columns of B that belong to T S, kept as Gᵀ.
        double* __restrict st = buf.transposed;
        double* __restrict gt = buf.projection;
        detail::transpose_square(s, n, st);
        detail::combine_rows_each<V>([&](std::size_t j) { return st + j * n; }, b, pred_cols, r, n, -0.0, n, gt, n);
        // L = [S | 0] - G B: the covariance of x_t left once x_{t+1} is known. Each row's
        // sums G_i· B are made in place in L's row, two rows at a time, G row by row
        // (n × r) in the covariance buffer, free until the finiteness check.
        double* __restrict g = buf.covariance;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t k = 0; k < r; ++k) g[i * r + k] = gt[k * n + i];
        detail::combine_rows_each<V>([&](std::size_t k) { return b + k * pred_cols; }, g, r, n, r, -0.0, pred_cols,
                                     l_root, two_n);
        double* __restrict process_sum = buf.gain;  // free until the back-substitution
        for (std::size_t i = 0; i < n; ++i) {
            double* li = l_root + i * two_n;
            for (std::size_t jj = 0; jj < n; ++jj) li[jj] = s[i * n + jj] - li[jj];
            if (pred_cols == two_n) {
                for (std::size_t jj = n; jj < two_n; ++jj) li[jj] = 0.0 - li[jj];
            } else {
                // A left-out column's sum is a signed zero, and 0.0 minus it is +0.0.
                for (std::size_t e = 0; e < pred_cols - n; ++e) process_sum[e] = li[n + e];
                for (std::size_t jj = n; jj < two_n; ++jj) li[jj] = 0.0;
                for (std::size_t e = 0; e < pred_cols - n; ++e)
                    li[n + process_column(n, process, e)] = 0.0 - process_sum[e];
            }
        }
        // J Ŝ_r = G by back-substitution over the pivots, all rows of J at once (kept
        // as Jᵀ); directions that got no predicted variance keep a zero gain.
        double* __restrict jt = buf.gain_transposed;
        double* __restrict sum = buf.row_sum;
        double* __restrict coef = buf.gain;
        for (std::size_t i = 0; i < nn; ++i) jt[i] = 0.0;
        for (std::size_t k = r; k-- > 0;) {
            for (std::size_t mm = k + 1; mm < r; ++mm) coef[mm - k - 1] = s_hat[order[mm] * n + k];
            combine_rows<V>([&](std::size_t e) { return jt + order[k + 1 + e] * n; }, coef, r - k - 1, -0.0,
                         n, sum);
            const double d = s_hat[order[k] * n + k];
            double* col = jt + order[k] * n;
            for (std::size_t i = 0; i < n; ++i) col[i] = (gt[k * n + i] - sum[i]) / d;
        }
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) j_gain[i * n + j] = jt[j * n + i];
    }
    return detail::all_finite_pairs(j_gain, nn) &&
           root_covariance_finite(std::span<const double>(l_root, 2 * nn), n, two_n,
                                  std::span<double>(buf.covariance, nn));
}

// Steps per block handed on while the recursion runs (see run_general).
constexpr std::size_t kPipelineBlock = 32;

// Work of the recursion that no later step reads: the backward conditionals and the
// covariances rebuilt from factors. Every step's own inputs to it (the factors S and Ŝ,
// the prediction's basis and pivot order) are kept in the slots of the lists it will
// fill, and the work runs on other threads, beside the recursion and after it: the
// recursion itself is a chain of orthogonalisations, one step after the other, that no
// second thread can shorten. The arithmetic of every step is the same, and so are its
// bits, whatever the number of threads.
struct Deferral {
    // Per step n + 1 entries: the number r of pivots the gain solves over, then the pivot
    // order's first r entries; or kReused for a step that reuses the results of the last
    // computed step, then that step.
    std::size_t* orders;
    // The lists the recursion fills, sized on another thread as it reaches their steps.
    backed_memory::GrowingLists* growing;
    // Steps whose records are complete, for the threads that finish them while the
    // recursion runs on (see run_general); it stops advancing at the first reused step,
    // and kEnded is added once the recursion has ended. The threads sleep on it between
    // blocks, woken at each whole block and at the end.
    std::atomic<std::size_t> produced{0};
    static constexpr std::size_t kEnded = std::size_t{1} << 62;
    // Where and in which part of its step the recursion failed, when it did.
    std::size_t failed_step = kNone;
    enum Phase { Prediction, Backward, Update, Means } failed_phase = Prediction;

    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    static constexpr std::size_t kReused = static_cast<std::size_t>(-1);
    // In place of r: the step's backward conditional is made by augmented_backward.
    static constexpr std::size_t kIllConditioned = static_cast<std::size_t>(-2);
};

// Steps t = 0 … N−1 of the recursion, from the factor S of P₀ in buf.root. The sizes are
// either compile-time constants (small states, every loop unrolled) or run-time values;
// the arithmetic, and so every bit, is the same for both.
//
// Everything a step computes from the factor S alone (the prediction factor, the
// backward conditional, the gain and the updated factor) depends on nothing else but the
// constant T and R_Q and on the step's observation row and variance, or on its being
// missing. A time-invariant filter soon maps S onto itself bit for bit; from then on, as
// long as the steps stay alike, those results are the last step's and are reused, and
// only the means are advanced. Reuse copies values computed the same way, so the bits
// are those of the full step.
//
// V is the lane group of the orthogonalisations; each width is compiled in an entry point
// of its own below.
template <class V, class N>
[[gnu::always_inline]] inline Expected<void> run_steps(const LinearGaussianStateSpace& model,
                                                       std::span<const double> observations, PassMode mode,
                                                       bool is_static, N n, const double* rq,
                                                       const ProcessColumns& process, StepBuffers buf,
                                                       SquareRootPass& out, Deferral* defer) {
    using detail::combine_rows;
    using detail::dot;
    const auto update_cols = detail::plus_one(n);
    const auto pred_cols = prediction_width(n, process);
    const auto pred_omitted = prediction_omitted(n, process);
    const std::size_t nn = n * n;
    const bool backward = mode != PassMode::Filter;
    const bool covariances = mode != PassMode::Sample;
    const bool varying = model.observation_rows || model.observation_variances;
    // What the backward conditionals judge directions against (see NextInformative).
    NextInformative next(model, observations);
    const ObservationNoise* noise = nullptr;
    const double* __restrict tr = model.transition.data();
    double* __restrict s = buf.root;
    double* __restrict s_hat = buf.predicted_root;
    double* __restrict m = buf.stack;
    double* __restrict b = buf.basis;
    std::size_t* __restrict order = buf.order;
    double* __restrict u = buf.vector_u;
    double* __restrict k_gain = buf.gain;
    LeftOut left{buf.left_out, buf.left_out_product, buf.left_out + nn};
    std::fill_n(left.covariance, nn, 0.0);
    using LeftOutSpread = LinearGaussianStateSpace::LeftOutSpread;
    const bool refuses_left_out = model.left_out_spread == LeftOutSpread::Refused;
    const double cutoff_unit = model.left_out_spread == LeftOutSpread::KeptAtFinerCutoff
                                   ? detail::kRankCutoffUnit * 0x1p-14
                                   : detail::kRankCutoffUnit;

    // T's non-zero entries: T S sums only those. Its sums start from +0.0, which a
    // product 0·x (x finite) cannot turn into -0.0 or change otherwise, so they are the
    // dense sums bit for bit whenever S is finite; when it is not, the dense product runs.
    std::size_t* starts = buf.transition_starts;
    starts[0] = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t e = starts[i];
        for (std::size_t j = 0; j < n; ++j)
            if (tr[i * n + j] != 0.0) {
                buf.transition_values[e] = tr[i * n + j];
                buf.transition_columns[e++] = j;
            }
        starts[i + 1] = e;
    }

    // What the last step was like, and whether it left S as it found it.
    bool steady = false;
    bool last_missing = false;
    const double* last_z = nullptr;
    double last_h = 0.0;
    double f = 0.0, log_f = 0.0, root_f = 0.0;
    std::size_t last_computed = 0;
    bool pipelined = defer != nullptr;  // whether steps are still handed on as they are made

    std::size_t t = 0;
    // Refused in a step's prediction, before its backward conditional is made.
    const auto refuse_unresolved = [&] {
        if (defer) {
            defer->failed_step = t;
            defer->failed_phase = Deferral::Prediction;
        }
        return unresolved_spread(t);
    };

    const stop::Flag* flag = stop::current();
    // A large state's step takes up to a good part of a second: its orthogonalisations
    // read the flag between pivots too.
    const stop::Flag* large_flag = pivots_read_flag(n) ? flag : nullptr;
    for (; t < observations.size(); ++t) {
        if (stop::requested(flag)) return std::unexpected(StateSpaceError::stopped());
        // The lists' storage does not move while they grow, and only their length changes
        // on the other thread: the steps reached may be written meanwhile.
        if (defer) defer->growing->reach(t);
        const double* a = out.filtered_means.data() + t * n;
        double* p = out.predicted_means.data() + t * n;
        double* a_next = out.filtered_means.data() + (t + 1) * n;
        const double y = observations[t];
        const bool missing = std::isnan(y);
        const double* z = missing ? nullptr : model.observation_row_at(t).data();
        const double h = missing ? 0.0 : model.observation_variance_at(t);
        const bool alike =
            t > 0 && missing == last_missing &&
            (missing || !varying ||
             (std::bit_cast<std::uint64_t>(h) == std::bit_cast<std::uint64_t>(last_h) &&
              std::memcmp(z, last_z, n * sizeof(double)) == 0));
        const bool reuse = steady && alike;
        last_missing = missing;
        last_z = z;
        last_h = h;

        // p = T a over T's non-zero entries. The products 0·a_j left out (a is finite) could
        // only give a sum that ends at zero another sign, so such rows are summed whole.
        for (std::size_t i = 0; i < n; ++i) {
            double sum = -0.0;
            for (std::size_t e = starts[i]; e < starts[i + 1]; ++e)
                sum += buf.transition_values[e] * a[buf.transition_columns[e]];
            p[i] = sum == 0.0 ? dot(tr + i * n, a, n) : sum;
        }

        if (reuse && defer) {
            defer->orders[t * (n + 1)] = Deferral::kReused;
            defer->orders[t * (n + 1) + 1] = last_computed;
            pipelined = false;
        } else if (reuse) {
            // A reused step after the last informative one copies what no reader reads.
            if (backward) {
                std::copy_n(out.gains.data() + (t - 1) * nn, nn, out.gains.data() + t * nn);
                std::copy_n(out.conditional_roots.data() + (t - 1) * 2 * nn, 2 * nn,
                            out.conditional_roots.data() + t * 2 * nn);
            }
            if (covariances)
                std::copy_n(out.predicted_covariances.data() + (t - 1) * nn, nn,
                            out.predicted_covariances.data() + t * nn);
        } else {
            last_computed = t;
            std::copy_n(s, nn, buf.previous_root);
            // The factor after the last step that tells something, at the start of the step
            // after it, which is never reused: that step has no value where the last had one,
            // or another observation row.
            if (t == out.informed) std::copy_n(s, nn, out.informed_root.data());

            // Prediction: [T S | R_Q] has Gram matrix T S Sᵀ Tᵀ + Q.
            double* __restrict ts = buf.product;
            if (detail::all_finite_pairs(s, nn)) {
                for (std::size_t i = 0; i < n; ++i) {
                    const std::size_t* columns = buf.transition_columns + starts[i];
                    combine_rows<V>([&](std::size_t e) { return s + columns[e] * n; }, buf.transition_values + starts[i],
                                 starts[i + 1] - starts[i], 0.0, n, ts + i * n);
                }
            } else {
                for (std::size_t i = 0; i < n; ++i)
                    combine_rows<V>([&](std::size_t j) { return s + j * n; }, tr + i * n, n, 0.0, n, ts + i * n);
            }
            for (std::size_t i = 0; i < n; ++i) {
                for (std::size_t j = 0; j < n; ++j) m[i * pred_cols + j] = ts[i * n + j];
                for (std::size_t e = 0; e < pred_cols - n; ++e)
                    m[i * pred_cols + n + e] = rq[i * n + process_column(n, process, e)];
            }
            const auto rank =
                detail::orthogonalise<V>(m, n, pred_cols, buf.orthogonal, s_hat, b, order, pred_omitted, large_flag,
                                         cutoff_unit);
            if (!rank) {
                if (stop::requested(flag)) return std::unexpected(StateSpaceError::stopped());
                if (defer) {
                    defer->failed_step = t;
                    defer->failed_phase = Deferral::Prediction;
                }
                return recursion_failed(t);
            }
            const std::size_t r = *rank;
            // A sampling pass keeps no covariances, and after the last informative step it
            // makes no backward conditional either, whose own check would meet a covariance
            // that overflows. There the prediction's is checked instead, so that the draws
            // still refuse what the filter refuses (see refusal_of).
            if (!covariances && t >= out.informed &&
                !root_covariance_finite(std::span<const double>(s_hat, nn), n, n,
                                        std::span<double>(buf.covariance, nn)))
                return non_finite_at("predicted state", t);
            if ((r < n || left.any) && left.after_prediction(n, buf.transition_values, buf.transition_columns, starts,
                                                             buf.orthogonal, pred_cols, r, z, h) &&
                refuses_left_out) [[unlikely]]
                return refuse_unresolved();
            // Backward conditionals are made up to the last step that tells something, the
            // last with a next one (see SquareRootPass::informed); those of the steps after it
            // have no reader.
            if (backward) noise = next.from(t);
            const bool conditional = backward && noise;
            const bool ill = conditional && !is_static &&
                             (ill_conditioned(s_hat, n, buf.orthogonal.scales, order, r) ||
                              noise->dwarfed_by(buf.orthogonal.scales, n));
            const double sigma = ill ? noise->sigma() : 0.0;

            if (defer && !conditional) {
                // Not a reused step: its covariances are rebuilt (see DeferredWork::reused).
                defer->orders[t * (n + 1)] = 0;
            } else if (defer) {
                // S is kept in the filtered slot of the step before (see DeferredWork).
                std::copy_n(b, n * pred_cols, out.conditional_roots.data() + t * 2 * nn);
                std::size_t* kept = defer->orders + t * (n + 1);
                if (ill) {
                    // The augmented form makes its own pivots: the slot after the mark holds σ.
                    kept[0] = Deferral::kIllConditioned;
                    kept[1] = std::bit_cast<std::size_t>(sigma);
                } else {
                    kept[0] = r;
                    std::copy_n(order, r, kept + 1);
                }
            } else if (conditional) {
                const Augmented augmented{tr, rq, sigma, buf.augmented, buf.augmented_rows};
                if (!backward_conditional<V>(n, s, s_hat, b, order, r, pred_cols, process, is_static, buf,
                                             out.gains.data() + t * nn, out.conditional_roots.data() + t * 2 * nn,
                                             ill ? &augmented : nullptr))
                    return non_finite_at("backward conditional", t);
            }

            // S ← Ŝ; the old factor's room takes the next step's prediction.
            std::swap(s, s_hat);
            if (defer) {
                if (covariances) std::copy_n(s, nn, out.predicted_covariances.data() + t * nn);
            } else if (covariances) {
                detail::transpose_square(s, n, buf.transposed);
                detail::covariance_of_root<V>(s, buf.transposed, n, buf.row_sum,
                                              out.predicted_covariances.data() + t * nn);
            }

            if (!missing) {
                // u = Sᵀ z, F = h + uᵀu, k = S u / F.
                combine_rows<V>([&](std::size_t j) { return s + j * n; }, z, n, -0.0, n, u);
                f = h + dot(u, u, n);  // innovation variance, at least h > 0
                if (!(f <= kWidestResolved * h)) {
                    if (defer) {
                        defer->failed_step = t;
                        defer->failed_phase = Deferral::Update;
                    }
                    return unresolved_noise(model, t);
                }
                // k_i = Σ_j S_ij·u_j along row i of S, in j order from -0.0: no transposed copy.
                detail::row_dots(s, u, n, n, k_gain);
                for (std::size_t i = 0; i < n; ++i) k_gain[i] /= f;
                log_f = std::log(f);
                root_f = std::sqrt(f);

                // [S - k uᵀ | √h k] has Gram matrix P̂ - P̂ z zᵀ P̂ / F.
                const double root_h = std::sqrt(h);
                for (std::size_t i = 0; i < n; ++i) {
                    double* row = m + i * update_cols;
                    for (std::size_t jj = 0; jj < n; ++jj) row[jj] = s[i * n + jj] - k_gain[i] * u[jj];
                    row[n] = root_h * k_gain[i];
                }
                const auto updated = detail::orthogonalise<V>(m, n, update_cols, buf.orthogonal, s, b, order,
                                                              detail::NoOmittedColumns{}, large_flag, cutoff_unit);
                if (!updated) {
                    if (stop::requested(flag)) return std::unexpected(StateSpaceError::stopped());
                    if (defer) {
                        defer->failed_step = t;
                        defer->failed_phase = Deferral::Update;
                    }
                    return recursion_failed(t);
                }
                if (*updated < n || left.any) [[unlikely]]
                    left.after_update(n, z, k_gain, buf.orthogonal, *updated);
            }
            // A step that carries a left-out covariance is never reused: Δ moves on at every
            // step.
            steady = std::memcmp(s, buf.previous_root, nn * sizeof(double)) == 0 && !left.any;
        }

        if (missing) {
            for (std::size_t i = 0; i < n; ++i) a_next[i] = p[i];
        } else {
            const double y_hat = dot(z, p, n);
            const double v = y - y_hat;
            for (std::size_t i = 0; i < n; ++i) a_next[i] = p[i] + v * k_gain[i];
            const double standardized = v / root_f;
            out.log_likelihood += -0.5 * (log_f + kLogTwoPi + standardized * standardized);
        }

        if (!all_finite(std::span<const double>(p, n)) || !all_finite(std::span<const double>(a_next, n))) {
            if (defer) {
                defer->failed_step = t;
                defer->failed_phase = Deferral::Means;
            }
            return fail(Kind::NumericalFailure,
                        fmt::format("filtered state mean at index {} contains a non-finite value", t));
        }
        if (covariances && defer) {
            if (!reuse) std::copy_n(s, nn, out.filtered_covariances.data() + t * nn);
        }
        if (defer && pipelined) {
            defer->produced.store(t + 1, std::memory_order_release);
            if ((t + 1) % kPipelineBlock == 0) defer->produced.notify_all();
        } else if (covariances && !defer) {
            double* cov = out.filtered_covariances.data() + t * nn;
            if (reuse) {
                std::copy_n(cov - nn, nn, cov);
            } else {
                // After a missing value S is still Ŝ, whose transpose is at hand.
                if (!missing) detail::transpose_square(s, n, buf.transposed);
                detail::covariance_of_root<V>(s, buf.transposed, n, buf.row_sum, cov);
            }
        }
    }
    std::copy_n(s, nn, out.final_root.begin());
    if (out.informed == observations.size()) std::copy_n(s, nn, out.informed_root.begin());
    return {};
}

}  // namespace

// The deferred work's buffers, one set per thread that takes part, kept with the
// workspace, so that a pass with a kept workspace allocates none of them again.
struct DeferredScratch {
    struct Buffers {
        std::size_t n = 0;
        PassWorkspace ws;
        std::vector<double> l_root, transposed, lanes, covariance;
    };
    tbb::enumerable_thread_specific<Buffers> per_thread;

    // This thread's buffers, sized for states of n coordinates.
    Buffers& local(std::size_t n) {
        Buffers& b = per_thread.local();
        if (b.n != n) {
            // Rows are read and written a lane group past their ends.
            b.ws.reserve(n);
            b.l_root.assign(2 * n * n + 4, 0.0);
            b.transposed.assign(n * n + 4, 0.0);
            b.lanes.assign(2 * n + 4, 0.0);
            b.covariance.assign(n * n + 4, 0.0);
            b.n = n;
        }
        return b;
    }
};

namespace {

// What the deferred work of a pass reads and writes (see Deferral).
struct DeferredWork {
    const LinearGaussianStateSpace& model;
    std::size_t n;
    bool is_static;
    bool backward;  // whether the pass keeps backward conditionals (it always keeps covariances)
    const PassWorkspace& ws;
    const Deferral& defer;
    SquareRootPass& out;
    DeferredScratch& scratch;
    const stop::Flag* flag;  // the run's, read between steps

    bool reused(std::size_t t) const { return defer.orders[t * (n + 1)] == Deferral::kReused; }
    // The step whose results a reused step copies.
    std::size_t source(std::size_t t) const { return defer.orders[t * (n + 1) + 1]; }
    // The factor S at the start of computed step t: what the last computed step before
    // it left, which the covariance lists hold in its filtered slot until it is rebuilt.
    const double* factor_before(std::size_t t) const {
        const std::size_t nn = n * n;
        if (t == 0) return ws.initial_root.data();
        return out.filtered_covariances.data() + (reused(t - 1) ? source(t - 1) : t - 1) * nn;
    }
    // The prediction's factor Ŝ of computed step t.
    const double* predicted_factor(std::size_t t) const {
        return out.predicted_covariances.data() + t * n * n;
    }
};

// Lowers first_bad to t unless it is already lower.
void lower_to(std::atomic<std::size_t>& first_bad, std::size_t t) {
    std::size_t seen = first_bad.load(std::memory_order_relaxed);
    while (t < seen && !first_bad.compare_exchange_weak(seen, t, std::memory_order_relaxed)) {
    }
}

// Raises last_bad to t unless it already holds a later step (kNone holds none).
void raise_to(std::atomic<std::size_t>& last_bad, std::size_t t) {
    std::size_t seen = last_bad.load(std::memory_order_relaxed);
    while ((seen == Deferral::kNone || t > seen) &&
           !last_bad.compare_exchange_weak(seen, t, std::memory_order_relaxed)) {
    }
}

// Rebuilds the covariance R Rᵀ in place of the square factor R that `slot` holds, through
// the scratch rows of `local` (see DeferredScratch).
template <class V>
[[gnu::always_inline]] inline void rebuild_covariance(double* slot, std::size_t n, DeferredScratch::Buffers& local) {
    detail::transpose_square(slot, n, local.transposed.data());
    detail::covariance_of_root<V>(slot, local.transposed.data(), n, local.lanes.data(), local.covariance.data());
    std::copy_n(local.covariance.data(), n * n, slot);
}

// body(lo, hi) over blocks of [lo, hi) on the pool's threads, until the run is asked to
// stop; whether it was. Once a stop is seen, no further block starts, and a body that
// reads the flag between its steps may leave its block unfinished.
template <class Body>
bool blocks_on_pool(std::size_t lo, std::size_t hi, const stop::Flag* flag, const Body& body) {
    constexpr std::size_t kGrain = 64;
    std::atomic<bool> stopped{false};
    if (lo < hi)
        tbb::parallel_for(tbb::blocked_range<std::size_t>(lo, hi, kGrain), [&](const auto& range) {
            if (stopped.load(std::memory_order_relaxed) || stop::requested(flag)) {
                stopped.store(true, std::memory_order_relaxed);
                return;
            }
            body(range.begin(), range.end());
        });
    return stopped.load() || stop::requested(flag);
}

// The backward conditionals of the computed steps in [lo, hi); lowers first_bad to the
// first of them that is not finite. V is the lane group, as in run_steps.
template <class V>
[[gnu::always_inline]] inline void backward_steps(const DeferredWork& w, std::size_t lo, std::size_t hi,
                                                  std::atomic<std::size_t>& first_bad) {
    const std::size_t n = w.n;
    const std::size_t nn = n * n;
    const ProcessColumns process(w.ws, n);
    const std::size_t pred_cols = prediction_width(n, process);
    DeferredScratch::Buffers& local = w.scratch.local(n);
    const StepBuffers buf = workspace_buffers(local.ws);
    for (std::size_t t = lo; t < std::min(hi, w.out.informed); ++t) {
        if (stop::requested(w.flag)) return;
        if (w.reused(t)) continue;
        double* slot = w.out.conditional_roots.data() + t * 2 * nn;
        const std::size_t* kept = w.defer.orders + t * (n + 1);
        const bool ill = kept[0] == Deferral::kIllConditioned;
        const Augmented augmented{w.model.transition.data(), w.ws.process_root.data(),
                                  ill ? std::bit_cast<double>(kept[1]) : 0.0, buf.augmented, buf.augmented_rows};
        if (backward_conditional<V>(n, w.factor_before(t), w.predicted_factor(t), slot, kept + 1, ill ? 0 : kept[0],
                                    pred_cols, process, w.is_static, buf, w.out.gains.data() + t * nn,
                                    local.l_root.data(), ill ? &augmented : nullptr))
            std::copy_n(local.l_root.data(), 2 * nn, slot);
        else
            lower_to(first_bad, t);
    }
}

// Rebuilds covariances in place from the factors their slots hold: the predicted slots
// of the computed steps in [lo, hi), and the filtered slots of the computed steps in
// [filtered_lo, filtered_hi).
template <class V>
[[gnu::always_inline]] inline void covariance_steps(const DeferredWork& w, std::size_t lo, std::size_t hi,
                                                    std::size_t filtered_lo, std::size_t filtered_hi) {
    const std::size_t n = w.n;
    const std::size_t nn = n * n;
    DeferredScratch::Buffers& local = w.scratch.local(n);
    for (std::size_t t = lo; t < hi && !stop::requested(w.flag); ++t)
        if (!w.reused(t)) rebuild_covariance<V>(w.out.predicted_covariances.data() + t * nn, n, local);
    for (std::size_t t = filtered_lo; t < filtered_hi && !stop::requested(w.flag); ++t)
        if (!w.reused(t)) rebuild_covariance<V>(w.out.filtered_covariances.data() + t * nn, n, local);
}

// One block [lo, hi) of steps finished while the recursion runs on: the steps are
// computed ones (the hand-on stops at the first reused step), so each needs only its own
// records and the filtered slot of the step before, whose rebuild this block owns.
template <class V>
[[gnu::always_inline]] inline void pipelined_steps(const DeferredWork& w, std::size_t lo, std::size_t hi,
                                                   std::atomic<std::size_t>& first_bad) {
    if (w.backward) backward_steps<V>(w, lo, hi, first_bad);
    covariance_steps<V>(w, lo, hi, lo == 0 ? 0 : lo - 1, hi - 1);
}

using BackwardSteps = void (*)(const DeferredWork&, std::size_t, std::size_t, std::atomic<std::size_t>&);
using CovarianceSteps = void (*)(const DeferredWork&, std::size_t, std::size_t, std::size_t, std::size_t);
using PipelinedSteps = BackwardSteps;

struct DeferredKernels {
    BackwardSteps backward;
    CovarianceSteps covariances;
    PipelinedSteps pipelined;
};

DeferredKernels deferred_kernels() {
#if VORNAK_WIDE_STATE_LANES
    if (recursion_lane_width() >= 4)
        return {[](const DeferredWork& w, std::size_t lo, std::size_t hi, std::atomic<std::size_t>& bad)
                    __attribute__((target("avx2"))) { backward_steps<Lanes4>(w, lo, hi, bad); },
                [](const DeferredWork& w, std::size_t lo, std::size_t hi, std::size_t flo, std::size_t fhi)
                    __attribute__((target("avx2"))) { covariance_steps<Lanes4>(w, lo, hi, flo, fhi); },
                [](const DeferredWork& w, std::size_t lo, std::size_t hi, std::atomic<std::size_t>& bad)
                    __attribute__((target("avx2"))) { pipelined_steps<Lanes4>(w, lo, hi, bad); }};
#endif
    return {[](const DeferredWork& w, std::size_t lo, std::size_t hi, std::atomic<std::size_t>& bad) {
                backward_steps<simd::f64x2>(w, lo, hi, bad);
            },
            [](const DeferredWork& w, std::size_t lo, std::size_t hi, std::size_t flo, std::size_t fhi) {
                covariance_steps<simd::f64x2>(w, lo, hi, flo, fhi);
            },
            [](const DeferredWork& w, std::size_t lo, std::size_t hi, std::atomic<std::size_t>& bad) {
                pipelined_steps<simd::f64x2>(w, lo, hi, bad);
            }};
}

// Finishes blocks of steps as the recursion completes them, in order of claim, until it
// ends; next_block counts the blocks claimed, all of which are finished on return.
void finish_while_running(const DeferredWork& w, const DeferredKernels& kernels, std::atomic<std::size_t>& next_block,
                          std::atomic<std::size_t>& first_bad, const stop::Flag* flag) {
    const std::size_t steps = w.out.steps;
    for (;;) {
        if (stop::requested(flag)) return;
        std::size_t block = next_block.load(std::memory_order_relaxed);
        const std::size_t lo = block * kPipelineBlock;
        const std::size_t hi = std::min(lo + kPipelineBlock, steps);
        if (lo >= steps) return;
        const std::size_t produced = w.defer.produced.load(std::memory_order_acquire);
        if (hi > (produced & ~Deferral::kEnded)) {
            // Once the recursion has ended, what it did not hand on is finished after it,
            // on every thread at once.
            if (produced & Deferral::kEnded) return;
            w.defer.produced.wait(produced, std::memory_order_acquire);
            continue;
        }
        if (!next_block.compare_exchange_weak(block, block + 1, std::memory_order_relaxed)) continue;
        kernels.pipelined(w, lo, hi, first_bad);
    }
}

// The work the recursion left from step `from` on (see Deferral; the steps before it
// were finished while it ran), and the pass's first failure in step order: the
// recursion's own, `forward`, or a backward conditional's before it.
Expected<void> finish_deferred(const DeferredWork& w, const DeferredKernels& kernels, std::size_t from,
                               std::atomic<std::size_t>& first_bad, Expected<void> forward) {
    const stop::Flag* flag = stop::current();
    if (stop::requested(flag)) return std::unexpected(StateSpaceError::stopped());
    const Deferral& defer = w.defer;
    SquareRootPass& out = w.out;
    const std::size_t nn = w.n * w.n;
    const std::size_t steps = out.steps;
    // Steps whose records the recursion wrote: all of them, or those up to its failure,
    // the failing step's own when it failed after its prediction.
    const std::size_t recorded =
        forward ? steps
                : defer.failed_step + (defer.failed_phase >= Deferral::Update ? std::size_t{1} : std::size_t{0});
    const auto stopped = [] { return std::unexpected(StateSpaceError::stopped()); };

    if (w.backward && blocks_on_pool(from, recorded, flag, [&](std::size_t lo, std::size_t hi) {
            kernels.backward(w, lo, hi, first_bad);
        }))
        return stopped();
    if (const std::size_t t = first_bad.load(); t != Deferral::kNone) return non_finite_at("backward conditional", t);
    if (!forward) return forward;
    // The filtered slot of the step before `from` waited for step from's backward
    // conditional.
    if (from > 0) kernels.covariances(w, 0, 0, from - 1, from);
    if (blocks_on_pool(from, steps, flag,
                       [&](std::size_t lo, std::size_t hi) { kernels.covariances(w, lo, hi, lo, hi); }))
        return stopped();
    // A reused step copies the results of the step it reuses, which are final by now.
    if (blocks_on_pool(from, steps, flag, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t t = lo; t < hi; ++t) {
            if (!w.reused(t)) continue;
            const std::size_t source = w.source(t);
            if (w.backward && t < out.informed) {
                std::copy_n(out.gains.data() + source * nn, nn, out.gains.data() + t * nn);
                std::copy_n(out.conditional_roots.data() + source * 2 * nn, 2 * nn,
                            out.conditional_roots.data() + t * 2 * nn);
            }
            std::copy_n(out.predicted_covariances.data() + source * nn, nn, out.predicted_covariances.data() + t * nn);
            std::copy_n(out.filtered_covariances.data() + source * nn, nn, out.filtered_covariances.data() + t * nn);
        }
    }))
        return stopped();
    return {};
}

// The recursion on lane pairs, and on four lanes where the processor has AVX2.
template <class N>
Expected<void> run_steps_pairs(const LinearGaussianStateSpace& model, std::span<const double> observations,
                               PassMode mode, bool is_static, N n, const double* rq, const ProcessColumns& process,
                               StepBuffers buf, SquareRootPass& out, Deferral* defer) {
    return run_steps<simd::f64x2>(model, observations, mode, is_static, n, rq, process, buf, out, defer);
}
#if VORNAK_WIDE_STATE_LANES
template <class N>
__attribute__((target("avx2"))) Expected<void> run_steps_quads(const LinearGaussianStateSpace& model,
                                                               std::span<const double> observations, PassMode mode,
                                                               bool is_static, N n, const double* rq,
                                                               const ProcessColumns& process, StepBuffers buf,
                                                               SquareRootPass& out, Deferral* defer) {
    return run_steps<Lanes4>(model, observations, mode, is_static, n, rq, process, buf, out, defer);
}
#endif
template <class N>
Expected<void> run_steps_widest(const LinearGaussianStateSpace& model, std::span<const double> observations,
                                PassMode mode, bool is_static, N n, const double* rq, const ProcessColumns& process,
                                StepBuffers buf, SquareRootPass& out, Deferral* defer = nullptr) {
#if VORNAK_WIDE_STATE_LANES
    if (recursion_lane_width() >= 4)
        return run_steps_quads(model, observations, mode, is_static, n, rq, process, buf, out, defer);
#endif
    return run_steps_pairs(model, observations, mode, is_static, n, rq, process, buf, out, defer);
}

// Whether a pass of a state of size n in this mode leaves work to finish_deferred. A
// sampling pass runs inside a Gibbs sweep, on a chain's thread beside the other chains:
// it does its work as it goes (handing it to other threads measured slower there).
bool general_defers(std::size_t n, PassMode mode) { return n > kLargestFixed && mode != PassMode::Sample; }

// The recursion of a state too large for the compile-time paths. Only its chain of
// orthogonalisations runs one step after the other; the backward conditionals and the
// covariance rebuilds (see Deferral) are finished block by block on other threads while
// it runs, and what remains after it on every thread at once.
Expected<void> run_general(const LinearGaussianStateSpace& model, std::span<const double> observations,
                           PassMode mode, bool is_static, PassWorkspace& ws, SquareRootPass& out) {
    const std::size_t n = model.dimension;
    const std::size_t nn = n * n;
    const std::size_t steps = observations.size();
    const ProcessColumns process(ws, n);
    if (!general_defers(n, mode))
        return run_steps_widest(model, observations, mode, is_static, n, ws.process_root.data(), process,
                                workspace_buffers(ws), out);
    const bool backward = mode != PassMode::Filter;
    ws.step_orders.resize(steps * (n + 1));
    ws.initial_root.assign(ws.root.begin(), ws.root.begin() + static_cast<std::ptrdiff_t>(nn));
    if (!ws.deferred_scratch) ws.deferred_scratch = std::make_shared<DeferredScratch>();
    // This thread may take part in the work after the recursion: its buffers are made
    // now, on the first pass, so that the ones after it allocate nothing here.
    ws.deferred_scratch->local(n);
    // The recursion writes every list step by step from the front.
    backed_memory::GrowingLists::List lists[backed_memory::GrowingLists::kMostLists];
    std::size_t count = 0;
    lists[count++] = {&out.predicted_covariances, nn};
    lists[count++] = {&out.filtered_covariances, nn};
    if (backward) {
        lists[count++] = {&out.conditional_roots, 2 * nn};
        lists[count++] = {&out.gains, nn};
    } else {
        fit(out.conditional_roots, 0);
        fit(out.gains, 0);
    }
    backed_memory::GrowingLists growing(std::span(lists, count), steps);
    Deferral defer{ws.step_orders.data(), &growing};
    const stop::Flag* flag = stop::current();
    const DeferredWork work{model, n, is_static, backward, ws, defer, out, *ws.deferred_scratch, flag};
    const DeferredKernels kernels = deferred_kernels();
    std::atomic<std::size_t> next_block{0};
    std::atomic<std::size_t> first_bad{Deferral::kNone};
    // Two threads keep up with the recursion; when the pool has none to spare, they start
    // only once it has ended and leave everything to finish_deferred.
    tbb::task_group helpers;
    // Tells the helpers the recursion has ended, however it ends: they sleep until then.
    struct EndSignal {
        Deferral& defer;
        bool sent = false;
        void send() {
            if (sent) return;
            sent = true;
            defer.produced.fetch_add(Deferral::kEnded, std::memory_order_release);
            defer.produced.notify_all();
        }
        ~EndSignal() { send(); }
    } end_signal{defer};
    for (int i = 0; i < 2; ++i)
        helpers.run([&] { finish_while_running(work, kernels, next_block, first_bad, flag); });
    auto forward = run_steps_widest(model, observations, mode, is_static, n, ws.process_root.data(), process,
                                    workspace_buffers(ws), out, &defer);
    end_signal.send();
    helpers.wait();
    // A stopped run drops its lists: the ones not yet sized stay so.
    if (stop::requested(flag)) growing.abandon();
    growing.finish();
    const std::size_t from = std::min(next_block.load() * kPipelineBlock, steps);
    return finish_deferred(work, kernels, from, first_bad, std::move(forward));
}

template <std::size_t K>
Expected<void> run_fixed(const LinearGaussianStateSpace& model, std::span<const double> observations, PassMode mode,
                         bool is_static, const PassWorkspace& ws, SquareRootPass& out) {
    LocalBuffers<K> local{};
    std::copy_n(ws.root.begin(), K * K, local.root);
    return run_steps_widest(model, observations, mode, is_static, Fixed<K>{}, ws.process_root.data(),
                            ProcessColumns(ws, K), local.view(), out);
}

}  // namespace

Expected<SquareRootPass> LinearGaussianStateSpace::square_root_pass(std::span<const double> observations,
                                                                    PassMode mode) const {
    PassWorkspace ws;
    SquareRootPass out;
    if (auto ok = square_root_pass_into(observations, mode, ws, out); !ok) return std::unexpected(ok.error());
    return out;
}

Expected<void> LinearGaussianStateSpace::square_root_pass_into(std::span<const double> observations, PassMode mode,
                                                               PassWorkspace& ws, SquareRootPass& out) const {
    const std::size_t n = dimension;
    const std::size_t nn = n * n;
    const std::size_t steps = observations.size();
    // Per-time rows and variances are read at every step; a caller that skipped the
    // series check must not read past them.
    if (observation_rows && observation_rows->count != steps)
        return fail(Kind::InvalidDimension, fmt::format("observation row count has {} entries; expected {}",
                                                        observation_rows->count, steps));
    if (observation_variances && observation_variances->size() != steps)
        return fail(Kind::InvalidDimension, fmt::format("observation variance count has {} entries; expected {}",
                                                        observation_variances->size(), steps));

    ws.reserve(n);
    const bool backward = mode != PassMode::Filter;
    const bool covariances = mode != PassMode::Sample;
    out.dimension = n;
    out.steps = steps;
    out.log_likelihood = 0.0;
    out.informed = NextInformative(*this, observations).informed_steps();
    fit(out.final_root, nn);
    fit(out.informed_root, nn);
    fit(out.filtered_means, (steps + 1) * n);
    fit(out.predicted_means, steps * n);
    // The general path sizes its large lists while it runs (see run_general).
    if (!general_defers(n, mode)) {
        fit(out.gains, backward ? steps * nn : 0);
        fit(out.conditional_roots, backward ? steps * 2 * nn : 0);
        fit(out.predicted_covariances, covariances ? steps * nn : 0);
        fit(out.filtered_covariances, covariances ? steps * nn : 0);
    }

    std::span<double> s(ws.root.data(), nn);
    std::fill(s.begin(), s.end(), 0.0);
    if (!forecast_common::cholesky_into(initial_covariance, n, s))
        return recursion_failed("initial covariance is not positive definite");
    if (!process_root_into(process_covariance, n, ws.scratch, ws.process_root, stop::current())) {
        if (stop::requested()) return std::unexpected(StateSpaceError::stopped());
        return recursion_failed("process covariance is not positive semidefinite");
    }
    ws.process_kept = 0;
    ws.process_first_zero = 0;
    ws.process_has_zero_column = false;
    for (std::size_t j = 0; j < n; ++j) {
        bool zero = true;
        for (std::size_t i = 0; i < n && zero; ++i) zero = std::bit_cast<std::uint64_t>(ws.process_root[i * n + j]) == 0;
        if (!zero) {
            ws.process_columns[ws.process_kept++] = j;
        } else if (!ws.process_has_zero_column) {
            ws.process_has_zero_column = true;
            ws.process_first_zero = ws.process_kept;
        }
    }
    const auto eye = [&](std::size_t k) { return (k / n == k % n) ? 1.0 : 0.0; };
    bool is_static = true;
    for (std::size_t k = 0; k < nn && is_static; ++k)
        is_static = transition[k] == eye(k) && process_covariance[k] == 0.0;
    std::copy(initial_mean.begin(), initial_mean.end(), out.filtered_means.begin());

    // Small states run with every size a compile-time constant, on stack buffers.
    static_assert(kLargestFixed == 4);
    switch (n) {
        case 1: return run_fixed<1>(*this, observations, mode, is_static, ws, out);
        case 2: return run_fixed<2>(*this, observations, mode, is_static, ws, out);
        case 3: return run_fixed<3>(*this, observations, mode, is_static, ws, out);
        case 4: return run_fixed<4>(*this, observations, mode, is_static, ws, out);
        default:
            return run_general(*this, observations, mode, is_static, ws, out);
    }
}

namespace {

// Whether the count values from x are all finite, scanned in slices on the pool's threads.
bool finite_on_pool(const double* x, std::size_t count) {
    std::atomic<bool> finite{true};
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, std::size_t{1} << 15), [&](const auto& range) {
        if (!detail::all_finite_pairs(x + range.begin(), range.size())) finite.store(false, std::memory_order_relaxed);
    });
    return finite.load();
}

}  // namespace

Expected<KalmanFilterResult> SquareRootPass::take_filter_result(SquareRootPass&& pass) {
    if (!std::isfinite(pass.log_likelihood))
        return fail(Kind::NumericalFailure, "total log likelihood is not finite");
    const std::size_t n = pass.dimension;
    const std::size_t nn = n * n;
    KalmanFilterResult out;
    out.dimension = n;
    out.steps = pass.steps;
    out.log_likelihood = pass.log_likelihood;
    out.predicted_means = std::move(pass.predicted_means);
    out.predicted_covariances = std::move(pass.predicted_covariances);
    out.filtered_means = std::move(pass.filtered_means);
    out.filtered_means.erase(out.filtered_means.begin(),
                             out.filtered_means.begin() + static_cast<std::ptrdiff_t>(std::min(n, out.filtered_means.size())));
    out.filtered_covariances = std::move(pass.filtered_covariances);

    const auto check = [&](const std::vector<double>& means, const std::vector<double>& covs,
                           std::string_view what) -> Expected<void> {
        const std::size_t count = std::min(n == 0 ? 0 : means.size() / n, nn == 0 ? 0 : covs.size() / nn);
        // The lists run to N·n² values: scanned whole on the pool's threads first, and
        // step by step only to name the first step that holds a non-finite value.
        if (finite_on_pool(means.data(), count * n) && finite_on_pool(covs.data(), count * nn)) return {};
        for (std::size_t t = 0; t < count; ++t) {
            if (!all_finite(std::span<const double>(means.data() + t * n, n)) ||
                !all_finite(std::span<const double>(covs.data() + t * nn, nn)))
                return non_finite_at(what, t);
        }
        return {};
    };
    if (auto ok = check(out.predicted_means, out.predicted_covariances, "predicted state"); !ok)
        return std::unexpected(ok.error());
    if (auto ok = check(out.filtered_means, out.filtered_covariances, "filtered state"); !ok)
        return std::unexpected(ok.error());
    return out;
}

Expected<KalmanFilterResult> LinearGaussianStateSpace::filter(std::span<const double> observations) const {
    std::vector<double> final_root;
    return filter_keeping_root(observations, final_root);
}

namespace {

// The filter's recursion over a validated series, in the caller's coordinates or, where
// those leave out a spread the observations see, in the transition's own (see schur.hpp),
// whose basis is then in `schur`; refused there too, the first refusal stands.
Expected<SquareRootPass> filter_pass(const LinearGaussianStateSpace& model, std::span<const double> observations,
                                     std::optional<OrderedSchur>& schur) {
    auto pass = model.square_root_pass(observations, PassMode::Filter);
    if (!pass && is_unresolved_spread(pass.error())) {
        schur = fallback_coordinates(model);
        if (schur) {
            if (auto again = in_schur_coordinates(model, *schur).square_root_pass(observations, PassMode::Filter))
                pass = std::move(again);
            else
                schur.reset();
        }
    }
    return pass;
}

}  // namespace

Expected<KalmanFilterResult> LinearGaussianStateSpace::filter_keeping_root(std::span<const double> observations,
                                                                          std::vector<double>& final_root) const {
    if (auto ok = validate_series(observations); !ok) return std::unexpected(ok.error());
    // The predicted and filtered covariance lists: 2·N·n² values.
    if (auto size = AllocationLimitError::check("state-space filter", {2, observations.size(), dimension, dimension});
        !size)
        return std::unexpected(StateSpaceError::from(size.error()));
    std::optional<OrderedSchur> schur;
    auto pass = filter_pass(*this, observations, schur);
    if (!pass && is_unresolved_spread(pass.error())) {
        auto kept = keeping_left_out_spread(observations);
        if (!kept) return std::unexpected(std::move(kept.error()));
        if (*kept) pass = (*kept)->square_root_pass(observations, PassMode::Filter);
    }
    if (!pass) return std::unexpected(pass.error());
    final_root = std::move(pass->final_root);
    auto result = SquareRootPass::take_filter_result(std::move(*pass));
    if (result && schur) {
        filter_result_from_schur(schur->basis, *result);
        root_from_schur(schur->basis, dimension, final_root);
    }
    return result;
}

namespace {

// The smoother's backward steps t = from … 1, from the factor of x_{from+1}'s smoothed
// covariance in ws.root and its smoothed moments already in place; V is the lane group of
// the orthogonalisations.
//
// The gains arrive in out.smoothed_covariances, and each smoothed covariance takes the
// place of the gain of its own step: a list as large as the result, written over as it
// is used, costs neither a second allocation nor its page faults. Slot t−1 still holds
// J_{t−1} when step t writes there, so that gain moves first to ws.gain_transposed, where
// J_from also waits before the filter's covariance fills its slot.
template <class V>
[[gnu::always_inline]] inline Expected<void> smooth_backward(const std::vector<double>& roots, PassWorkspace& ws,
                                                             KalmanSmootherResult& out, std::size_t from,
                                                             std::size_t& failed_step) {
    const std::size_t n = out.filter_result.dimension;
    const std::size_t nn = n * n;
    std::span<double> s_s(ws.root.data(), nn);
    // The stack [L | J S_s] leaves out the columns of L that belong to R_Q's all-+0.0
    // columns: L is +0.0 there (see run_steps).
    const ProcessColumns process(ws, n);
    const std::size_t l_cols = n + process.count;
    const std::size_t k_cols = l_cols + n;
    const detail::OmittedZeros omitted{process.omitted.at, 3 * n};
    double* diff = ws.vector_u.data();
    double* shift = ws.gain.data();
    const stop::Flag* flag = stop::current();
    for (std::size_t t = from; t >= 1; --t) {
        if (stop::requested(flag)) return std::unexpected(StateSpaceError::stopped());
        const std::span<const double> j_gain(ws.gain_transposed.data(), nn);
        const double* l_root = roots.data() + t * 2 * nn;
        const double* later = out.smoothed_means.data() + t * n;
        const double* predicted = out.filter_result.predicted_means.data() + t * n;
        for (std::size_t i = 0; i < n; ++i) diff[i] = later[i] - predicted[i];
        mat_vec_into(j_gain, std::span<const double>(diff, n), n, std::span<double>(shift, n));
        double* earlier = out.smoothed_means.data() + (t - 1) * n;
        for (std::size_t i = 0; i < n; ++i) earlier[i] += shift[i];

        // [L | J S_s] has Gram matrix L Lᵀ + J S_s S_sᵀ Jᵀ, the smoothed covariance of x_t.
        // J S_s goes straight into the stack, the entries of a row side by side: mat_mul's
        // sums from +0.0. A row's last lane pair may reach one value into the next row,
        // whose L part is written after.
        double* k = ws.stack.data();
        detail::combine_rows_each<V>([&](std::size_t j) { return s_s.data() + j * n; }, j_gain.data(), n, n, n, 0.0, n,
                                     k + l_cols, k_cols);
        for (std::size_t i = 0; i < n; ++i) {
            double* row = k + i * k_cols;
            std::copy_n(l_root + i * 2 * n, n, row);
            for (std::size_t e = 0; e < process.count; ++e) row[n + e] = l_root[i * 2 * n + n + process.kept[e]];
        }
        double* const slot = out.smoothed_covariances.data() + (t - 1) * nn;
        std::copy_n(slot, nn, ws.gain_transposed.data());
        if (!detail::orthogonalise<V>(k, n, k_cols, ws.scratch.buffers(), s_s.data(), ws.basis.data(),
                                      ws.order.data(), omitted, pivots_read_flag(n) ? flag : nullptr)) {
            if (stop::requested(flag)) return std::unexpected(StateSpaceError::stopped());
            failed_step = t;
            return fail(Kind::NumericalFailure, fmt::format("smoothed covariance root failed at index {}", t - 1));
        }
        // The factor waits in its slot for smoothed_covariance_steps.
        std::copy_n(s_s.data(), nn, slot);
        if (!all_finite(std::span<const double>(earlier, n))) {
            failed_step = t;
            return non_finite_at("smoothed state", t - 1);
        }
    }
    return {};
}

Expected<void> smooth_backward_pairs(const std::vector<double>& roots, PassWorkspace& ws,
                                     KalmanSmootherResult& out, std::size_t from, std::size_t& failed_step) {
    return smooth_backward<simd::f64x2>(roots, ws, out, from, failed_step);
}
#if VORNAK_WIDE_STATE_LANES
__attribute__((target("avx2"))) Expected<void> smooth_backward_quads(const std::vector<double>& roots,
                                                                     PassWorkspace& ws, KalmanSmootherResult& out,
                                                                     std::size_t from, std::size_t& failed_step) {
    return smooth_backward<Lanes4>(roots, ws, out, from, failed_step);
}
#endif

// Rebuilds the smoothed covariances of slots [lo, hi) in place from the factors the
// backward steps left there; raises last_bad to the last slot that is not finite.
template <class V>
[[gnu::always_inline]] inline void smoothed_covariance_steps(double* slots, DeferredScratch& scratch, std::size_t n,
                                                             std::size_t lo, std::size_t hi,
                                                             std::atomic<std::size_t>& last_bad,
                                                             const stop::Flag* flag) {
    DeferredScratch::Buffers& local = scratch.local(n);
    for (std::size_t t = lo; t < hi && !stop::requested(flag); ++t) {
        double* slot = slots + t * n * n;
        rebuild_covariance<V>(slot, n, local);
        if (!all_finite(std::span<const double>(slot, n * n))) raise_to(last_bad, t);
    }
}

void smoothed_covariance_steps_pairs(double* slots, DeferredScratch& scratch, std::size_t n, std::size_t lo,
                                     std::size_t hi, std::atomic<std::size_t>& last_bad, const stop::Flag* flag) {
    smoothed_covariance_steps<simd::f64x2>(slots, scratch, n, lo, hi, last_bad, flag);
}
#if VORNAK_WIDE_STATE_LANES
__attribute__((target("avx2"))) void smoothed_covariance_steps_quads(double* slots, DeferredScratch& scratch,
                                                                     std::size_t n, std::size_t lo, std::size_t hi,
                                                                     std::atomic<std::size_t>& last_bad,
                                                                     const stop::Flag* flag) {
    smoothed_covariance_steps<Lanes4>(slots, scratch, n, lo, hi, last_bad, flag);
}
#endif

// The smoother's backward steps from step `from` (at least 1), their covariances rebuilt
// afterwards on the pool's threads (the steps themselves are a chain), and the first
// failure in the order of the steps, t = from down to 1: a step fails on its factor, then
// on its smoothed moments.
Expected<void> smooth_backward_steps(const std::vector<double>& roots, PassWorkspace& ws, KalmanSmootherResult& out,
                                     std::size_t from) {
    const std::size_t n = out.filter_result.dimension;
    std::size_t failed_step = 0;  // the backward steps run down to 1
    auto ok = [&] {
#if VORNAK_WIDE_STATE_LANES
        if (recursion_lane_width() >= 4) return smooth_backward_quads(roots, ws, out, from, failed_step);
#endif
        return smooth_backward_pairs(roots, ws, out, from, failed_step);
    }();
    const stop::Flag* flag = stop::current();
    if (stop::requested(flag)) return std::unexpected(StateSpaceError::stopped());
    auto part = smoothed_covariance_steps_pairs;
#if VORNAK_WIDE_STATE_LANES
    if (recursion_lane_width() >= 4) part = smoothed_covariance_steps_quads;
#endif
    if (!ws.deferred_scratch) ws.deferred_scratch = std::make_shared<DeferredScratch>();
    // Steps failed_step + 1 … from wrote their factors to slots failed_step … from − 1.
    std::atomic<std::size_t> last_bad{Deferral::kNone};
    if (blocks_on_pool(failed_step, from, flag, [&](std::size_t lo, std::size_t hi) {
            part(out.smoothed_covariances.data(), *ws.deferred_scratch, n, lo, hi, last_bad, flag);
        }))
        return std::unexpected(StateSpaceError::stopped());
    if (const std::size_t slot = last_bad.load(); slot != Deferral::kNone) return non_finite_at("smoothed state", slot);
    return ok;
}

// The coordinates that no observation sees, now or later, and that nothing couples to the
// others: z_t is zero on them at every observed step, and T, Q and P_0 join them to no
// other coordinate. Their moments given the whole series are their filtered ones, which
// are their predicted ones. The backward steps would reach the same in exact arithmetic,
// but through gains that undo the transition: a mode that decays by 0.35 a step, under an
// initial variance of 1e32, came back 11% off at the first steps.
std::vector<bool> unseen_coordinates(const LinearGaussianStateSpace& model, std::span<const double> observations) {
    const std::size_t n = model.dimension;
    std::vector<bool> unseen(n, true);
    for (std::size_t t = 0; t < observations.size(); ++t) {
        if (std::isnan(observations[t])) continue;
        const auto z = model.observation_row_at(t);
        for (std::size_t i = 0; i < n; ++i) unseen[i] = unseen[i] && z[i] == 0.0;
        if (!model.observation_rows) break;
    }
    const auto joined = [&](std::size_t i, std::size_t j) {
        return model.transition[i * n + j] != 0.0 || model.transition[j * n + i] != 0.0 ||
               model.process_covariance[i * n + j] != 0.0 || model.initial_covariance[i * n + j] != 0.0;
    };
    // A coordinate joined to a seen one is seen through it.
    for (bool changed = true; changed;) {
        changed = false;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n && unseen[i]; ++j)
                if (!unseen[j] && joined(i, j)) {
                    unseen[i] = false;
                    changed = true;
                }
    }
    return unseen;
}

// Gives the unseen coordinates (see unseen_coordinates) their filtered moments.
void keep_unseen_filtered(const LinearGaussianStateSpace& model, std::span<const double> observations,
                          KalmanSmootherResult& out) {
    const std::size_t n = model.dimension;
    const std::size_t nn = n * n;
    const auto unseen = unseen_coordinates(model, observations);
    if (std::none_of(unseen.begin(), unseen.end(), [](bool u) { return u; })) return;
    const auto& filtered = out.filter_result;
    for (std::size_t t = 0; t < filtered.steps; ++t)
        for (std::size_t i = 0; i < n; ++i) {
            if (!unseen[i]) continue;
            out.smoothed_means[t * n + i] = filtered.filtered_means[t * n + i];
            for (std::size_t j = 0; j < n; ++j) {
                out.smoothed_covariances[t * nn + i * n + j] = filtered.filtered_covariances[t * nn + i * n + j];
                out.smoothed_covariances[t * nn + j * n + i] = filtered.filtered_covariances[t * nn + j * n + i];
            }
        }
}

}  // namespace

StateSpaceError LinearGaussianStateSpace::refusal_of(std::span<const double> observations,
                                                     StateSpaceError own) const {
    // A backward conditional is made within a step before its update, and the filter
    // checks its lists only after the last step: without this the smoother named a
    // backward conditional where the filter refused the same step's observation, or a
    // step later than the one the filter named. The filter runs again only here, on the
    // way out of a failure.
    if (own.kind != Kind::NumericalFailure || own == StateSpaceError::stopped()) return own;
    // The filter's recursion and its checks, without the comparison that may answer a
    // refused series all the same: the caller makes that comparison itself, once.
    std::optional<OrderedSchur> schur;
    auto pass = filter_pass(*this, observations, schur);
    auto filtered = pass ? SquareRootPass::take_filter_result(std::move(*pass))
                         : Expected<KalmanFilterResult>(std::unexpected(std::move(pass.error())));
    if (filtered || filtered.error().kind != Kind::NumericalFailure || filtered.error() == StateSpaceError::stopped())
        return own;
    return std::move(filtered.error());
}

namespace {

// The smoother on a validated series, in the model's own coordinates.
Expected<KalmanSmootherResult> smooth_series(const LinearGaussianStateSpace& model,
                                             std::span<const double> observations) {
    const std::size_t dimension = model.dimension;
    PassWorkspace ws;
    SquareRootPass pass;
    if (auto ok = model.square_root_pass_into(observations, PassMode::Smooth, ws, pass); !ok)
        return std::unexpected(model.refusal_of(observations, std::move(ok.error())));
    std::vector<double> gains = std::move(pass.gains);
    std::vector<double> roots = std::move(pass.conditional_roots);
    std::vector<double> informed_root = std::move(pass.informed_root);
    const std::size_t informed = pass.informed;
    // The filter's own checks: its refusal as it is.
    auto filtered = SquareRootPass::take_filter_result(std::move(pass));
    if (!filtered) return std::unexpected(filtered.error());

    KalmanSmootherResult out;
    const std::size_t n = dimension;
    const std::size_t nn = n * n;
    out.smoothed_means = filtered->filtered_means;
    // N·n² values like the covariance lists; every entry is written over below, from the
    // last informative step on by the filter's covariances, before it by the backward
    // steps (see smooth_backward).
    out.smoothed_covariances = std::move(gains);
    out.filter_result = std::move(*filtered);
    // Nothing after the last informative step tells anything more about a state: from its
    // state on, the smoothed moments are the filter's, bit for bit, and the backward steps
    // start there.
    const std::size_t from = informed == 0 ? 0 : informed - 1;
    if (informed > 0)
        std::copy_n(out.smoothed_covariances.data() + from * nn, nn, ws.gain_transposed.data());
    const auto& filtered_covariances = out.filter_result.filtered_covariances;
    std::copy(filtered_covariances.begin() + static_cast<std::ptrdiff_t>(from * nn), filtered_covariances.end(),
              out.smoothed_covariances.begin() + static_cast<std::ptrdiff_t>(from * nn));
    if (informed < 2) return out;
    std::copy(informed_root.begin(), informed_root.end(), ws.root.begin());
    // The filter's result is in hand and finite: no refusal of its can stand in here.
    if (auto ok = smooth_backward_steps(roots, ws, out, from); !ok) return std::unexpected(ok.error());
    keep_unseen_filtered(model, observations, out);
    return out;
}

}  // namespace

Expected<KalmanSmootherResult> LinearGaussianStateSpace::smooth(std::span<const double> observations) const {
    if (auto ok = validate_series(observations); !ok) return std::unexpected(ok.error());
    // Two covariance lists, the backward conditionals (three n × n blocks per step) and
    // the smoothed covariances: 6·N·n² values.
    if (auto size = AllocationLimitError::check("state-space smoother", {6, observations.size(), dimension, dimension});
        !size)
        return std::unexpected(StateSpaceError::from(size.error()));
    auto out = smooth_series(*this, observations);
    if (out || !is_unresolved_spread(out.error())) return out;
    // As in filter_keeping_root: the transition's coordinates, then the spread kept where
    // it does not move the answer, or the first refusal.
    if (const auto schur = fallback_coordinates(*this)) {
        if (auto again = smooth_series(in_schur_coordinates(*this, *schur), observations)) {
            filter_result_from_schur(schur->basis, again->filter_result);
            states_from_schur(schur->basis, dimension, again->smoothed_means);
            covariances_from_schur(schur->basis, dimension, again->smoothed_covariances);
            return again;
        }
    }
    auto kept = keeping_left_out_spread(observations);
    if (!kept) return std::unexpected(std::move(kept.error()));
    if (!*kept) return out;
    return smooth_series(**kept, observations);
}

namespace {

// Whether b's smoothed moments and log likelihood are a's to the precision the guide
// states for them: log likelihoods within 1e-10 (relative beyond 1), means within 1e-5
// of their standard deviation, or of 1024 ulps of the mean where that is larger, and
// each step's covariances within 2e-7 of the larger of its smoothed and filtered
// largest entries. The filtered moments are held to the same.
bool agree(const KalmanSmootherResult& a, const KalmanSmootherResult& b, std::size_t n) {
    constexpr double kUlps = 1024.0 * std::numeric_limits<double>::epsilon();
    const double la = a.filter_result.log_likelihood, lb = b.filter_result.log_likelihood;
    if (!(std::abs(la - lb) <= 1e-10 * std::max(1.0, std::abs(la)))) return false;
    const std::size_t nn = n * n;
    const std::size_t steps = a.smoothed_means.size() / n;
    const auto moments_agree = [&](const std::vector<double>& ma, const std::vector<double>& mb,
                                   const std::vector<double>& pa, const std::vector<double>& pb,
                                   std::size_t t, double largest) {
        for (std::size_t i = 0; i < n; ++i) {
            const double m = ma[t * n + i];
            const double unit = std::max(std::sqrt(std::max(pa[t * nn + i * n + i], 0.0)), kUlps * std::abs(m));
            if (!(std::abs(m - mb[t * n + i]) <= 1e-5 * unit)) return false;
        }
        for (std::size_t e = 0; e < nn; ++e)
            if (!(std::abs(pa[t * nn + e] - pb[t * nn + e]) <= 2e-7 * largest)) return false;
        return true;
    };
    const auto& fa = a.filter_result;
    const auto& fb = b.filter_result;
    for (std::size_t t = 0; t < steps; ++t) {
        const double largest = std::max(detail::largest_magnitude(a.smoothed_covariances.data() + t * nn, nn),
                                        detail::largest_magnitude(fa.filtered_covariances.data() + t * nn, nn));
        if (!moments_agree(a.smoothed_means, b.smoothed_means, a.smoothed_covariances, b.smoothed_covariances, t,
                           largest) ||
            !moments_agree(fa.filtered_means, fb.filtered_means, fa.filtered_covariances, fb.filtered_covariances, t,
                           largest))
            return false;
    }
    return true;
}

}  // namespace

// The spread that the rank cut-offs leave out (see LeftOut) is judged by what the
// observation sees of it, and that overstates it wherever a residual left out is rounding
// the factor already carries. Over 2,000 random process covariances of rank one and two
// at scales from 1e-10 to 1e10, 36 series were refused for it (besides 63 beyond the
// 2⁸⁰ bound); with the refusal lifted 25 came back exact to 1e-5 of their standard
// deviations and 11 did not, and neither Δ, nor the residuals' size against their rows
// or against the operands that made them, nor the factor's own rounding as the
// observation sees it told the two apart. The answer itself does: a recursion whose
// cut-offs sit 2¹⁴ times lower, at the rounding of the rows themselves, moved 10 of the
// 11 by 3.4e-5 to 2e-3 of their standard deviations (the eleventh, which a one-ulp change
// of its inputs moves by 0.06, not at all) and 23 of the 25 by less than 1e-5 (the other
// two by 1.3e-5 and 2.9e-5). It moved the guarded series by 2e2 standard deviations and
// more (the roots 2 to 9), or their log likelihood by 1e-4 (an unseen block fed to the
// observation through a 20-step delay line). So a series refused for the spread is
// answered where the two recursions agree to the precision the guide states, and stays
// refused otherwise. Cut-offs 16 times lower were not enough: the delay line's spread is
// left out below them too.
Expected<std::optional<LinearGaussianStateSpace>> LinearGaussianStateSpace::keeping_left_out_spread(
    std::span<const double> observations) const {
    // Two smoothers one after the other, the first kept: 12·N·n² values at most.
    if (!AllocationLimitError::check("state-space smoother", {12, observations.size(), dimension, dimension}))
        return std::optional<LinearGaussianStateSpace>{};
    const auto smoothed_with = [&](LeftOutSpread mode) {
        LinearGaussianStateSpace model = *this;
        model.left_out_spread = mode;
        return smooth_series(model, observations);
    };
    auto ordinary = smoothed_with(LeftOutSpread::Kept);
    if (!ordinary && ordinary.error() == StateSpaceError::stopped()) return std::unexpected(ordinary.error());
    if (!ordinary) return std::optional<LinearGaussianStateSpace>{};
    auto lower = smoothed_with(LeftOutSpread::KeptAtFinerCutoff);
    if (!lower && lower.error() == StateSpaceError::stopped()) return std::unexpected(lower.error());
    if (!lower) return std::optional<LinearGaussianStateSpace>{};
    if (!agree(*ordinary, *lower, dimension)) return std::optional<LinearGaussianStateSpace>{};
    LinearGaussianStateSpace kept = *this;
    kept.left_out_spread = LeftOutSpread::Kept;
    return std::optional<LinearGaussianStateSpace>(std::move(kept));
}

}  // namespace vornak::state_space
