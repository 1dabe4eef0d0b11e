#include "state_space/carried.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <optional>
#include <type_traits>
#include <vector>

// Boost 1.74's hash derives from std::unary_function, which libc++ 16 removed from C++17 on;
// its configuration says so only for other libraries.
#if defined(_LIBCPP_VERSION) && !defined(BOOST_NO_CXX98_FUNCTION_BASE)
#define BOOST_NO_CXX98_FUNCTION_BASE
#endif
#include <boost/multiprecision/cpp_bin_float.hpp>

#include "base/inline.hpp"

namespace vornak::state_space::detail {

namespace {

std::atomic<bool> carrying{true};
std::atomic<bool> quiet{true};

// ⌊k / 2⌋.
ScaleExponent floor_half(ScaleExponent k) { return k >= 0 ? k / 2 : -((1 - k) / 2); }

// How many powers of two the sum over a block of n coordinates, rows of n entries each,
// may add to its largest term.
ScaleExponent spread_bits(std::size_t n) { return 2 * static_cast<ScaleExponent>(std::bit_width(n)); }

// The largest exponent, in the caller's units, of the largest entry of coordinate j's
// factor row at which the observations see its spread 2^-bits of their noise's or less,
// for a block they see at `seen` (see CarriedBlock::Storage::seen): kNoLimit for a block
// none sees. The one test of whether a block is in view: the bottoms that hand the plain
// steps over, the choice of a block and the check of each step it is carried all take it.
constexpr ScaleExponent kNoLimit = std::numeric_limits<ScaleExponent>::max();
ScaleExponent unseen_limit(ScaleExponent seen, ScaleExponent bits, std::size_t n) {
    return seen == CarriedBlock::kNeverSeen ? kNoLimit : -bits - seen - 1 - spread_bits(n);
}

// 2^(limit − e + 1): the power of two a row's largest entry in exponent e stays below while
// it is within `limit` in the caller's units; infinity for no limit.
double below_limit(ScaleExponent limit, ScaleExponent e) {
    return limit == kNoLimit ? std::numeric_limits<double>::infinity() : times_power_of_two(1.0, limit - e + 1);
}

// A bound above the unit roundoff's share of a sum of `terms` rounded operations on
// non-negative values: the computed sum is at least (1 − γ) times the exact one, γ
// rounded up here.
double gamma_above(std::size_t terms) {
    constexpr double u = 0x1p-53;
    const double k = static_cast<double>(terms) * u;
    return k / (1.0 - k) * (1.0 + 0x1p-50);
}

// ‖|P| + G‖∞ of c × c matrices, P = hi + lo (lo may be null), rounded up: each row's sum of
// c + 2 operations on non-negative terms per entry lies within a factor 1 − γ of the exact
// one. NaN where an entry is.
double norm_above(const double* hi, const double* lo, const double* g, std::size_t c) {
    double norm = 0.0;
    for (std::size_t i = 0; i < c; ++i) {
        double row = 0.0;
        for (std::size_t j = 0; j < c; ++j)
            row += std::abs(hi[i * c + j]) + (lo ? std::abs(lo[i * c + j]) : 0.0) + g[i * c + j];
        // A NaN row ends it: kept as the largest so far, a later row would replace it.
        if (std::isnan(row)) return row;
        norm = std::max(norm, row);
    }
    return norm / (1.0 - gamma_above(c + 2)) * (1.0 + 0x1p-50);
}

// ‖x‖∞ as computed, without a bound on its rounding: for the decision to give up only.
double norm_of(const double* x, std::size_t c) {
    double norm = 0.0;
    for (std::size_t i = 0; i < c; ++i) {
        double row = 0.0;
        for (std::size_t j = 0; j < c; ++j) row += std::abs(x[i * c + j]);
        if (std::isnan(row)) return row;
        norm = std::max(norm, row);
    }
    return norm;
}

// x x (c × c) into `out`, each sum from +0.0 in index order; false where a request to stop
// came first (a large block's product takes a good part of a second).
bool square(const double* x, std::size_t c, double* out, const stop::Flag* flag) {
    for (std::size_t i = 0; i < c; ++i) {
        if (i % 16 == 0 && stop::requested(flag)) return false;
        for (std::size_t j = 0; j < c; ++j) {
            double sum = 0.0;
            for (std::size_t k = 0; k < c; ++k) sum += x[i * c + k] * x[k * c + j];
            out[i * c + j] = sum;
        }
    }
    return true;
}

// a + b and a·b as a value and its exact error (Knuth's sum; Dekker's product, exact for
// factors below 2^996 whose product does not underflow: -ffp-contract=off keeps both so).
struct Exact {
    double value, error;
};
Exact exact_sum(double a, double b) {
    const double s = a + b, v = s - a;
    return {s, (a - (s - v)) + (b - v)};
}
Exact exact_product(double a, double b) {
    constexpr double split = 0x1p27 + 1.0;
    const double p = a * b;
    const double ta = split * a, ah = ta - (ta - a), al = a - ah;
    const double tb = split * b, bh = tb - (tb - b), bl = b - bh;
    return {p, ((ah * bh - p) + ah * bl + al * bh) + al * bl};
}

// (hi + lo)² (c × c, each entry a pair whose |lo| ≤ u|hi|) into out_hi + out_lo, the same
// kind of pair: each entry's products of the high parts exactly, their sum in a pair, and
// the rest (the products' and sums' errors, the cross terms) in one double. Against the
// exact square of hi + lo it errs by at most κ_c = ((c + 2)(c + 4) + 6)u² times
// (|hi| |hi|) and what underflow loses (see decays). False where a request to stop came
// first.
bool square_pairs(const double* hi, const double* lo, std::size_t c, double* out_hi, double* out_lo,
                  const stop::Flag* flag) {
    for (std::size_t i = 0; i < c; ++i) {
        if (i % 4 == 0 && stop::requested(flag)) return false;
        for (std::size_t j = 0; j < c; ++j) {
            double high = 0.0, rest = 0.0;
            for (std::size_t k = 0; k < c; ++k) {
                const double xh = hi[i * c + k], xl = lo[i * c + k], yh = hi[k * c + j], yl = lo[k * c + j];
                const Exact product = exact_product(xh, yh);
                const Exact sum = exact_sum(high, product.value);
                high = sum.value;
                rest += (product.error + sum.error) + (xh * yl + xl * yh);
            }
            const Exact entry = exact_sum(high, rest);
            out_hi[i * c + j] = entry.value;
            out_lo[i * c + j] = entry.error;
        }
    }
    return true;
}

// The bound on the next square's error (see decays), rounded up, into `out`:
//     (|P| G + G (|P| + G) + γ |P| |P|)·widen²  plus what underflow may lose,
// with |P| read from `hi` (|P| ≤ widen·|hi|), each entry a sum of 3c terms of at most
// three operations each; false where a request to stop came first.
bool next_bound(const double* hi, const double* g, std::size_t c, double gamma, double widen, double* out,
                const stop::Flag* flag) {
    const double up = (1.0 + 0x1p-50) * widen * widen / (1.0 - gamma_above(3 * c + 3));
    // Each product of the square and of this sum may lose up to 2^-1074 to underflow, a
    // pair's four more, and a wide square's operations, flushed to zero below 2^-2^30,
    // less than one unit between them.
    const double lost = static_cast<double>(8 * c + 9) * 0x1p-1074;
    for (std::size_t i = 0; i < c; ++i) {
        if (i % 16 == 0 && stop::requested(flag)) return false;
        for (std::size_t j = 0; j < c; ++j) {
            double sum = 0.0;
            for (std::size_t k = 0; k < c; ++k) {
                const double left = std::abs(hi[i * c + k]), right = std::abs(hi[k * c + j]);
                sum += left * g[k * c + j] + g[i * c + k] * (right + g[k * c + j]) + gamma * left * right;
            }
            out[i * c + j] = sum * up + lost;
        }
    }
    return true;
}

// What squaring tells of a block's powers: they fall below 1, they leave the range (or a
// request to stop came first), the bound on their rounding reached a quarter of them (and
// of 1) first, or neither within the squares allowed.
enum class Powers : std::uint8_t { Decay, Leave, Unsure, Slow };

// What the m-th power P = hi + lo (lo may be null) beside its bound `g` tells, if anything
// yet (nothing: square again).
std::optional<Powers> told(const double* hi, const double* lo, const double* g, std::size_t c, int m, int most) {
    const double above = norm_above(hi, lo, g, c);
    if (above < 1.0) return Powers::Decay;
    const double power = norm_of(hi, c), bound = norm_of(g, c);
    if (!(above <= std::numeric_limits<double>::max()) || !(power <= std::numeric_limits<double>::max()))
        return Powers::Leave;
    if (!(bound < 0.25 * std::max(power, 1.0))) return Powers::Unsure;
    if (m == most) return Powers::Slow;
    return std::nullopt;
}

// The squares of `hi` (c × c, overwritten), with `lo` its low parts for squares in pairs
// or null for squares in doubles; `g` (zeroed here) and `spare_hi`, `spare_lo` (in pairs)
// c × c each. At most `most` squares.
Powers square_until_decided(double* hi, double* lo, double* g, double* spare_hi, double* spare_lo, std::size_t c,
                            int most, const stop::Flag* flag) {
    constexpr double u = 0x1p-53;
    const bool pairs = lo != nullptr;
    // A square's error against the exact one, in units of |hi| |hi|.
    const double gamma = pairs ? static_cast<double>((c + 2) * (c + 4) + 6) * (u * u) * (1.0 + 0x1p-40)
                               : gamma_above(c);
    const double widen = pairs ? 1.0 + 0x1p-52 : 1.0;
    std::fill_n(g, c * c, 0.0);
    for (int m = 0; m <= most; ++m) {
        if (const auto powers = told(hi, lo, g, c, m, most)) return *powers;
        if (!next_bound(hi, g, c, gamma, widen, spare_hi, flag)) return Powers::Leave;
        std::swap(g, spare_hi);
        if (pairs) {
            if (!square_pairs(hi, lo, c, spare_hi, spare_lo, flag)) return Powers::Leave;
            std::swap(lo, spare_lo);
        } else if (!square(hi, c, spare_hi, flag)) {
            return Powers::Leave;
        }
        std::swap(hi, spare_hi);
    }
    return Powers::Slow;
}

// The squares of `a` (c × c, left as it is) in binary floating point of `Bits` bits,
// beside the same bound in doubles (see decays): `hi` holds each power's magnitudes
// rounded up to doubles, `g` and `spare` the bound (c × c each). At most `most` squares.
template <unsigned Bits>
Powers square_wide_until_decided(const double* a, std::size_t c, double* hi, double* g, double* spare, int most,
                                 const stop::Flag* flag) {
    using Wide = boost::multiprecision::number<
        boost::multiprecision::backends::cpp_bin_float<Bits, boost::multiprecision::backends::digit_base_2>,
        boost::multiprecision::et_off>;
    // Each operation errs by at most one unit in the last place (faithful rounding at
    // worst), so u = 2^(1 − Bits); γ_c = cu / (1 − cu), rounded up, is normal for c ≥ 3.
    static_assert(Bits <= 1024);
    const double gamma = std::ldexp(static_cast<double>(c) * (1.0 + 0x1p-40), 1 - static_cast<int>(Bits));
    std::vector<Wide> power(a, a + c * c), next(c * c);
    std::fill_n(g, c * c, 0.0);
    for (int m = 0;; ++m) {
        for (std::size_t i = 0; i < c * c; ++i) {
            double d = static_cast<double>(power[i]);
            if (abs(Wide(d)) < abs(power[i])) d = std::nextafter(d, std::copysign(HUGE_VAL, d));
            hi[i] = d;
        }
        if (const auto powers = told(hi, nullptr, g, c, m, most)) return *powers;
        if (!next_bound(hi, g, c, gamma, 1.0, spare, flag)) return Powers::Leave;
        std::swap(g, spare);
        for (std::size_t i = 0; i < c; ++i) {
            if (stop::requested(flag)) return Powers::Leave;
            for (std::size_t j = 0; j < c; ++j) {
                Wide sum = 0;
                for (std::size_t k = 0; k < c; ++k) sum += power[i * c + k] * power[k * c + j];
                next[i * c + j] = sum;
            }
        }
        std::swap(power, next);
    }
}

}  // namespace

bool decays(double* a, std::size_t c, std::span<double* const, 4> work, const stop::Flag* flag) {
    constexpr double u = 0x1p-53;
    // Each bound below is rounded up by this factor, so that its own rounding cannot
    // take it under what it bounds.
    constexpr double up = 1.0 + 0x1p-50;
    if (c == 1) return std::abs(a[0]) < 1.0;
    if (c == 2) {
        // Both roots of λ² − tr·λ + det lie inside where |det| < 1 and |tr| < 1 + det.
        // The computed det errs by at most 2u(|a₀a₃| + |a₁a₂|) (and by a product's
        // underflow), the trace by u|tr|, and each test asks for that much and more.
        const double p = a[0] * a[3], q = a[1] * a[2];
        const double det = p - q, trace = a[0] + a[3];
        const double det_error = 4.0 * u * (std::abs(p) + std::abs(q)) + 0x1p-1020;
        const double trace_error = 2.0 * u * std::abs(trace);
        return std::abs(det) + det_error < 1.0 &&
               (std::abs(trace) + trace_error + det_error) * up + 4.0 * u < 1.0 + det;
    }
    // Some power A^k with ‖A^k‖∞ < 1 bounds every root's k-th power below 1. The powers
    // k = 2^m are made by squaring, P_k beside a bound G_k ≥ |P_k − A^k| entry by entry.
    // With E = P_k − A^k, the square's error P_2k − A^2k is the rounding of P_k P_k, at most
    // γ |P_k| |P_k| (and what underflow loses), plus
    //     P_k P_k − A^k A^k = P_k E + E (P_k − E),   at most |P_k| G_k + G_k (|P_k| + G_k),
    // so that G_2k, that sum rounded up (see next_bound), bounds it again, and
    // ‖A^k‖∞ ≤ ‖|P_k| + G_k‖∞, rounded up (see norm_above). A root of modulus 1 or more
    // keeps ‖A^k‖∞ ≥ ρ(A)^k ≥ 1, and so that bound at 1 or more whatever the squares'
    // rounding: such a block is never judged to decay; rounding only ever tips the verdict
    // toward "may grow". Squares in doubles take γ = γ_c = cu / (1 − cu); squares in pairs
    // of doubles (see square_pairs) err, against the square of the pairs, by
    //   Σ xl·yl, dropped                                       ≤ u² Σ|xh yh|
    //   the cross terms xh·yl + xl·yh, rounded                 ≤ 5u² Σ|xh yh|
    //   the rest's sum of c terms, each below (c + 4)u Σ|xh yh| in all, over c + 2 operations
    //                                                           ≤ (c + 2)(c + 4)u² Σ|xh yh|,
    // the high parts' products and sums being exact: κ_c = ((c + 2)(c + 4) + 6)u², and
    // |P| ≤ (1 + u)|hi|.
    //
    // The bound grows with the computed powers |P_k|, which fall with A^k, not with |A|^k:
    // a companion's |A| has a radius far above 1 (2.76 for roots 0.9e^{±0.3i} and 0.45),
    // and a bound carried by |A|^k reached 2^-10 of 1 before A^k fell below it, so that
    // ordinary autoregressions were judged able to grow. Each square multiplies the bound by
    // some 2‖P_k‖ while the powers' transient lasts: a dense block V D V^-1 of radius 0.99
    // whose eigenvector condition is 1e6 has ‖P_k‖ up to 1e6 over the 11 squares it needs,
    // and its bound grows by 2^200 and more. So the squares run in doubles first; where the
    // bound reached a quarter of the powers (or of 1) before they fell, again in pairs of
    // doubles (κ_c some 2^-100) for blocks of up to kPairsLargest coordinates; and where the
    // pairs' bound did too, in binary floating point of 256 bits and then 1,024 (u = 2^-255,
    // 2^-1023: each operation taken as faithful, one unit in the last place), the bound
    // still in doubles (γ_c of that u; the wide powers' magnitudes rounded up to doubles,
    // and the wide squares' underflow, below 2^-2^30, within the bound's unit of 2^-1074).
    // 256 bits decide the blocks of radius below 0.99 and eigenvector condition up to 1e6
    // drawn (dense, companions of clustered roots, Jordan); 1,024 reach conditions of 1e8.
    // Sixteen wide squares (powers to 2^16) are enough there: those blocks fall below 1 by
    // the 14th, and a block on the circle costs no more than they do (a dense block of 13
    // on the circle took 6 ms, where 24 squares took 46). A power that leaves the range (a
    // root outside, a strongly non-normal block) gives "may grow" at once, and so does a
    // bound that reaches a quarter of the powers in 1,024 bits too. Where one precision ran
    // out of squares instead (roots within some 2^-40 of the circle, or on it), a wider one,
    // allowed fewer, would not decide either: "may grow". Larger blocks square in doubles
    // only, whose cost the stop flag bounds, and so do the wide squares, from row to row (a
    // block of 16 took up to 12 ms).
    constexpr std::size_t kPairsLargest = 16;
    std::copy_n(a, c * c, work[0]);
    const Powers doubles = square_until_decided(work[0], nullptr, work[1], work[2], nullptr, c, 64, flag);
    if (doubles == Powers::Decay || doubles == Powers::Leave || c > kPairsLargest) return doubles == Powers::Decay;
    double original[kPairsLargest * kPairsLargest];
    std::copy_n(a, c * c, original);
    std::fill_n(work[0], c * c, 0.0);
    const Powers pairs = square_until_decided(a, work[0], work[1], work[2], work[3], c, 48, flag);
    if (pairs != Powers::Unsure) return pairs == Powers::Decay;
    for (const auto wide : {square_wide_until_decided<256>, square_wide_until_decided<1024>}) {
        const Powers powers = wide(original, c, work[0], work[1], work[2], 16, flag);
        if (powers != Powers::Unsure) return powers == Powers::Decay;
    }
    return false;
}

namespace {

// Whether the residuals the last orthogonalise of `rows` rows and `cols` columns left out
// at its rank cut-off are all zero, through `scratch` (rows × rows); false where a request
// to stop came first.
bool nothing_left_out(const OrthogonalBuffers& buf, std::size_t rows, std::size_t cols, std::size_t rank,
                      double* scratch, const stop::Flag* flag) {
    std::fill_n(scratch, rows * rows, 0.0);
    return !add_left_out(buf, rows, cols, rank, scratch, rows, flag) && !stop::requested(flag);
}

// The components of T (n × n): a representative of each coordinate's, the smallest of
// them, by union–find over its entries off the diagonal.
void join_components(const double* t, std::size_t n, std::size_t* component) {
    const auto find = [&](std::size_t i) {
        while (component[i] != i) i = component[i] = component[component[i]];
        return i;
    };
    for (std::size_t i = 0; i < n; ++i) component[i] = i;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            if (i != j && t[i * n + j] != 0.0) {
                const std::size_t a = find(i), b = find(j);
                if (a != b) component[std::max(a, b)] = std::min(a, b);
            }
    for (std::size_t i = 0; i < n; ++i) component[i] = find(i);
}

// What the observed values of a series see of each coordinate: the largest |z_j| over
// their rows into `largest` (n), and the smallest noise variance, infinity where no value
// is observed (a missing value sees nothing); nothing where a request to stop came first.
std::optional<double> observed_rows(const LinearGaussianStateSpace& model, std::span<const double> observations,
                                    std::size_t n, double* largest, const stop::Flag* flag) {
    const bool rows_vary = model.observation_rows.has_value();
    const double* rows = rows_vary ? model.observation_rows->values.data() : model.observation.data();
    double least_h = std::numeric_limits<double>::infinity();
    std::fill_n(largest, n, 0.0);
    const auto take_row = [&](const double* row) {
        for (std::size_t j = 0; j < n; ++j) largest[j] = std::max(largest[j], std::abs(row[j]));
    };
    for (std::size_t k = 0; k < observations.size(); ++k) {
        if (k % 4096 == 0 && stop::requested(flag)) return std::nullopt;
        if (std::isnan(observations[k])) continue;
        least_h = std::min(least_h, model.observation_variance_at(k));
        if (rows_vary) take_row(rows + k * n);
        // With a constant row and variance, one observed value tells it all.
        if (!rows_vary && !model.observation_variances) break;
    }
    if (!rows_vary && least_h < std::numeric_limits<double>::infinity()) take_row(rows);
    return least_h;
}

}  // namespace

bool block_carrying() { return carrying.load(std::memory_order_relaxed); }
void set_block_carrying(bool on) { carrying.store(on, std::memory_order_relaxed); }
bool quiet_steps() { return quiet.load(std::memory_order_relaxed); }
void set_quiet_steps(bool on) { quiet.store(on, std::memory_order_relaxed); }

bool CarriedBlock::prepare(const LinearGaussianStateSpace& model, std::span<const double> observations,
                           const double* process_root, bool allowed, const stop::Flag* flag) {
    const std::size_t n = n_;
    state_ = State{.prepared = true};
    count_ = 0;
    block_count_ = 0;
    adding_count_ = 0;
    left_out_ = 0.0;
    created_ = 0.0;
    carried_at_ = 0;
    quiet_ = std::numeric_limits<double>::infinity();
    quiet_bits_ = 0;
    outside_ = false;
    constexpr double bottom = normal_power_of_two(-kScaleWindow), top = normal_power_of_two(kScaleWindow);
    const auto noise_free = [&](std::size_t i) {
        return std::all_of(process_root + i * n, process_root + (i + 1) * n, [](double v) { return v == 0.0; });
    };
    std::fill_n(at_.bottoms, n, bottom);
    // A row of T that may take a row of the window below the predicted rows' floor in one
    // step (see kMinuteRow) hands the plain steps over at once: only the scaled steps plan
    // from the predicted rows. T has no units, so neither has this.
    constexpr double minute = normal_power_of_two(kMinuteRow);
    for (std::size_t i = 0; i < n; ++i) {
        const double largest = largest_magnitude(model.transition.data() + i * n, n);
        if (largest > 0.0 && largest < minute && noise_free(i)) at_.bottoms[i] = std::numeric_limits<double>::infinity();
    }
    if (!allowed || n == 0 || observations.empty()) return true;
    // Most models give every coordinate noise, and none of them ever leaves S.
    bool any_noise_free = false;
    for (std::size_t i = 0; i < n && !any_noise_free; ++i) any_noise_free = noise_free(i);
    if (!any_noise_free) return true;

    const double* t = model.transition.data();
    std::size_t* component = at_.component;
    join_components(t, n, component);
    // What the observed values see of each component, bounded over the series by its
    // coordinates' largest |z_j| against the smallest noise variance.
    double* largest = at_.work;  // n
    const auto least = observed_rows(model, observations, n, largest, flag);
    if (!least) return false;
    const double least_h = *least;
    classify(noise_free);
    // Per component: the largest |z_j| over its coordinates, then what it sees.
    const ScaleExponent half = least_h < std::numeric_limits<double>::infinity() ? floor_half(std::ilogb(least_h)) : 0;
    double* component_largest = at_.scales;  // n, free until a block is taken
    std::fill_n(component_largest, n, 0.0);
    for (std::size_t j = 0; j < n; ++j)
        component_largest[component[j]] = std::max(component_largest[component[j]], largest[j]);
    const std::size_t* kind = at_.kind;
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t r = component[j];
        const double seen_by = component_largest[r];
        at_.seen[j] = seen_by > 0.0 ? ScaleExponent{std::ilogb(seen_by)} + 1 - half : kNeverSeen;
        if (kind[r] == kNotCarried) continue;
        state_.possible = true;
        at_.listed[state_.listed++] = j;
        at_.unseen[j] = unseen_limit(at_.seen[j], kUnseenBits, n);
        // A block no observation sees may leave S at once; one they see once its rows are
        // out of their sight.
        at_.bottoms[j] = std::max(at_.bottoms[j], at_.seen[j] == kNeverSeen ? top : below_limit(at_.unseen[j], 0));
    }
    return true;
}

template <class NoiseFree>
void CarriedBlock::classify(const NoiseFree& noise_free) {
    const std::size_t n = n_;
    const std::size_t* component = at_.component;
    std::size_t* kind = at_.kind;
    std::fill_n(kind, n, std::size_t{kNotCarried});
    for (std::size_t i = 0; i < n; ++i) kind[component[i]] = kUnjudged;
    for (std::size_t i = 0; i < n; ++i)
        if (!noise_free(i)) kind[component[i]] = kNotCarried;
    // The roots of a component of one or two coordinates are judged now; larger ones once
    // they are out of sight (squaring T_JJ costs more than many a pass's steps).
    std::size_t* members = at_.index;
    for (std::size_t r = 0; r < n; ++r) {
        if (component[r] != r || kind[r] == kNotCarried) continue;
        std::size_t c = 0;
        for (std::size_t i = r; i < n && c < 3; ++i)
            if (component[i] == r) members[c++] = i;
        if (c > 2) continue;
        for (std::size_t a = 0; a < c; ++a)
            for (std::size_t b = 0; b < c; ++b)
                at_.transition[a * c + b] = model_transition_[members[a] * n + members[b]];
        // A root of zero takes its coordinate to zero at once, and S's row with it: there is
        // nothing to carry.
        const bool vanishes = c == 1 && at_.transition[0] == 0.0;
        double* const unused[] = {nullptr, nullptr, nullptr, nullptr};
        kind[r] = !vanishes && decays(at_.transition, c, unused, nullptr) ? kDecays : kNotCarried;
    }
}

void CarriedBlock::mark_out_of_sight(const double* scales, const ScaleExponent* e) {
    // Per component: 0 where a row of the step's prediction is in sight (or the block may
    // not be carried), 1 where none is and no predicted row has spread (T_JJ takes it to
    // zero, and the rows of S with it: nothing to win), 2 where none is and some row has.
    // Only the coordinates that may be carried are read. A predicted row j is bounded, in
    // the caller's units, by Σ_b |T_jb| 2^{e_b} |S_b| < m·2^(max_b e(T_jb) + e_b + e(S_b) + 2)
    // over its m terms: the bound only ever delays a block.
    const std::size_t n = n_;
    std::size_t* marks = at_.marks;
    const std::size_t* list = at_.listed;
    const std::size_t listed = state_.listed;
    for (std::size_t a = 0; a < listed; ++a) marks[at_.component[list[a]]] = 1;
    for (std::size_t a = 0; a < listed; ++a) {
        const std::size_t j = list[a], r = at_.component[j];
        if (marks[r] == 0) continue;
        const double* row = model_transition_ + j * n;
        ScaleExponent largest = kNeverSeen;
        std::size_t terms = 0;
        for (std::size_t b = 0; b < n; ++b) {
            if (row[b] == 0.0 || scales[b] == 0.0) continue;
            ++terms;
            largest = std::max(largest, exponent_of(row[b]) + e[b] + exponent_of(scales[b]));
        }
        if (terms == 0) continue;
        // No limit for a block none sees: out of sight whatever its size.
        const bool in_sight = at_.unseen[j] != kNoLimit &&
                              largest + 1 + static_cast<ScaleExponent>(std::bit_width(terms)) > at_.unseen[j];
        marks[r] = in_sight ? 0 : 2;
    }
}

void CarriedBlock::judge_marked(double* stack) {
    // A component of three coordinates or more out of sight for the first time is judged
    // now (see decays), and never tried again where it may grow.
    const std::size_t n = n_;
    std::size_t* marks = at_.marks;
    const std::size_t* list = at_.listed;
    const std::size_t listed = state_.listed;
    bool dropped = false;
    for (std::size_t a = 0; a < listed; ++a) {
        const std::size_t r = at_.component[list[a]];
        if (marks[r] != 2 || at_.kind[r] != kUnjudged) continue;
        std::size_t c = 0;
        for (std::size_t b = a; b < listed; ++b)
            if (at_.component[list[b]] == r) at_.adding[c++] = list[b];
        for (std::size_t i = 0; i < c; ++i)
            for (std::size_t k = 0; k < c; ++k)
                at_.work[i * c + k] = model_transition_[at_.adding[i] * n + at_.adding[k]];
        double* const work[] = {at_.judge, at_.product, stack, stack + c * c};
        at_.kind[r] = decays(at_.work, c, work, stop::current()) ? kDecays : kNotCarried;
        if (at_.kind[r] == kNotCarried) {
            marks[r] = 0;
            dropped = true;
        }
    }
    if (!dropped) return;
    std::size_t kept = 0;
    for (std::size_t a = 0; a < listed; ++a)
        if (at_.kind[at_.component[list[a]]] != kNotCarried) at_.listed[kept++] = list[a];
    state_.listed = kept;
    state_.possible = kept != 0;
}

bool CarriedBlock::uncorrelated(const double* s, const double* scales) {
    // Each row brought near 1 by a power of two, and |s_j · s_i| ≤ 2^-kUncorrelatedBits
    // |s_j| |s_i| for every candidate j and every other row i. The carried rows are zero.
    constexpr double bound = normal_power_of_two(-2 * kUncorrelatedBits);
    const std::size_t n = n_;
    double* rows = at_.work;
    double* norms = at_.saved;
    const stop::Flag* flag = stop::current();
    for (std::size_t i = 0; i < n; ++i) {
        const ScaleExponent shift = scales[i] > 0.0 ? -exponent_of(scales[i]) : 0;
        double sum = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            rows[i * n + k] = times_power_of_two(s[i * n + k], shift);
            sum += rows[i * n + k] * rows[i * n + k];
        }
        norms[i] = sum;
    }
    std::size_t* candidate = at_.marks;
    std::fill_n(candidate, n, std::size_t{0});
    for (std::size_t a = 0; a < adding_count_; ++a) candidate[at_.adding[a]] = 1;
    for (std::size_t a = 0; a < adding_count_; ++a) {
        // A large state's candidates take n² products each.
        if (stop::requested(flag)) return false;
        const std::size_t j = at_.adding[a];
        for (std::size_t i = 0; i < n; ++i) {
            if (candidate[i] != 0) continue;
            double dot = 0.0;
            for (std::size_t k = 0; k < n; ++k) dot += rows[j * n + k] * rows[i * n + k];
            if (!(dot * dot <= bound * norms[j] * norms[i])) return false;
        }
    }
    return true;
}

bool CarriedBlock::choose(std::size_t t, const double* s, const double* scales, const ScaleExponent* e,
                          double* stack) {
    mark_out_of_sight(scales, e);
    judge_marked(stack);
    // The candidates leave together: each only ever decays.
    std::size_t chosen = 0;
    for (std::size_t a = 0; a < state_.listed; ++a) {
        const std::size_t j = at_.listed[a];
        if (at_.marks[at_.component[j]] == 2) at_.adding[chosen++] = j;
    }
    // Nothing out of sight is looked for again at the next step: when a block comes out of
    // sight does not depend on the units, when the scaled steps began does.
    if (chosen == 0 || chosen != state_.tried_count || !std::equal(at_.adding, at_.adding + chosen, at_.tried))
        state_.wait = 1;
    adding_count_ = chosen;
    if (chosen != 0 && uncorrelated(s, scales)) return true;
    wait_after(t);
    return false;
}

void CarriedBlock::wait_after(std::size_t t) {
    state_.tried_count = adding_count_;
    std::copy_n(at_.adding, adding_count_, at_.tried);
    state_.next_try = t + state_.wait;
    state_.wait = std::min(2 * state_.wait, kLongestWait);
    adding_count_ = 0;
}

bool CarriedBlock::take(std::size_t t, double* s, const double* transition, OrthogonalBuffers buf, double* stack,
                        double* r, double* basis, std::size_t* order) {
    const std::size_t n = n_;
    const std::size_t added = adding_count_, before = count_, c = before + added;
    const std::size_t* adding = at_.adding;
    // A large state's orthogonalisations read the flag between pivots.
    const stop::Flag* flag = pivots_read_flag(n) ? stop::current() : nullptr;
    // Its part of T̃ in range: the carried blocks' is, and T̃ joins it to nothing else.
    for (std::size_t a = 0; a < added; ++a)
        for (std::size_t b = 0; b < added; ++b)
            if (!std::isfinite(transition[adding[a] * n + adding[b]])) {
                wait_after(t);
                return false;
            }
    // The orthogonalisations write the rows' scales, which stand for S's until the block
    // is out.
    std::copy_n(buf.scales, n, at_.saved);
    const auto give_up = [&] {
        std::copy_n(at_.saved, n, buf.scales);
        wait_after(t);
        return false;
    };
    // The block's rows, made into an added × added factor, its pivots kept for the
    // correlation it leaves behind.
    double* factor = at_.judge;
    for (std::size_t a = 0; a < added; ++a) std::copy_n(s + adding[a] * n, n, stack + a * n);
    const auto block_rank = orthogonalise<simd::f64x2>(stack, added, n, buf, factor, basis, order, {}, flag);
    if (!block_rank || !nothing_left_out(buf, added, n, *block_rank, at_.work, flag)) return give_up();
    std::size_t* block_order = at_.tried;
    std::copy_n(order, *block_rank, block_order);
    // The other rows without them: their pivots in the first columns, the last c zero.
    std::copy_n(s, n * n, stack);
    for (std::size_t a = 0; a < added; ++a) std::fill_n(stack + adding[a] * n, n, 0.0);
    const auto rank = orthogonalise<simd::f64x2>(stack, n, n, buf, r, basis, order, {}, flag);
    if (!rank || !nothing_left_out(buf, n, n, *rank, at_.work, flag)) return give_up();
    // From here on the take goes through: T̃_JJ's storage is made again below.
    // A correlation that is not a number sends the pass back at its next observed value.
    const double correlation = correlation_left(s, at_.saved, factor, block_order, *block_rank, r, order, *rank,
                                                stack, basis);
    left_out_ = std::isnan(correlation) ? std::numeric_limits<double>::infinity() : left_out_ + correlation;
    if (before == 0) carried_at_ = t;
    for (std::size_t a = 0; a < added; ++a)
        if (at_.seen[adding[a]] != kNeverSeen) created_ = normal_power_of_two(-kReturnBits);
    // The bound at the pass's last step; a bound that is not a number leaves no quiet room.
    const double most = left_out_ + static_cast<double>(steps_ - carried_at_ + 1) * created_;
    const double room = most > 0.0 ? kLeftOutBound / most : most == 0.0 ? std::numeric_limits<double>::infinity() : 0.0;
    quiet_ = room >= 1.0 && quiet_steps() ? room : -std::numeric_limits<double>::infinity();
    // Where no correlation is left out (most = 0) nothing sees the block, and its rows have
    // no bound that the innovation moves.
    quiet_bits_ = room >= 1.0 && room < std::numeric_limits<double>::infinity() ? ScaleExponent{std::ilogb(room)} + 1
                                                                                : ScaleExponent{0};
    std::copy_n(r, n * n, s);
    for (std::size_t i = 0; i < n; ++i) buf.scales[i] = largest_magnitude(s + i * n, n);

    // The carried factor, block-diagonal, its rows in the order of their coordinates: the
    // rows carried already keep their columns, the last `before`, and the block's take the
    // `added` before them. Made in `work` (c × c), the merged coordinates in `marks`.
    std::size_t* merged = at_.marks;
    double* joined_root = at_.work;
    std::fill_n(joined_root, c * c, 0.0);
    for (std::size_t a = 0, old = 0, fresh = 0; a < c; ++a) {
        double* row = joined_root + a * c;
        if (fresh == added || (old < before && at_.index[old] < adding[fresh])) {
            merged[a] = at_.index[old];
            std::copy_n(at_.root + old * before, before, row + added);
            ++old;
        } else {
            merged[a] = adding[fresh];
            std::copy_n(factor + fresh * added, added, row);
            ++fresh;
        }
    }
    std::copy_n(merged, c, at_.index);
    std::copy_n(joined_root, c * c, at_.root);
    count_ = c;
    at_.blocks[2 * block_count_] = t;
    at_.blocks[2 * block_count_ + 1] = added;
    ++block_count_;
    for (std::size_t a = 0; a < c; ++a) at_.limits[a] = unseen_limit(at_.seen[at_.index[a]], kReturnBits, n);
    // In range: the block's part of T̃ was checked above, the carried blocks' when they left,
    // and T̃ joins them to nothing else.
    refresh(transition);
    outside_ = false;
    for (std::size_t a = 0; a < c; ++a) {
        at_.scales[a] = largest_magnitude(at_.root + a * c, c);
        buf.scales[at_.index[a]] = at_.scales[a];
        outside_ = outside_ || outside_window(at_.scales[a]);
    }
    finish_ = c == 1 ? finish_one : c == 2 ? finish_two : finish_more;
    zero_written_ = false;
    state_.tried_count = 0;
    adding_count_ = 0;
    // Its coordinates are no longer candidates.
    std::size_t kept = 0;
    for (std::size_t a = 0; a < state_.listed; ++a)
        if (!std::binary_search(at_.index, at_.index + c, at_.listed[a])) at_.listed[kept++] = at_.listed[a];
    state_.listed = kept;
    state_.possible = kept != 0;
    return true;
}

double CarriedBlock::correlation_left(const double* s, const double* scales, const double* block_factor,
                                      const std::size_t* block_order, std::size_t block_rank,
                                      const double* rest_factor, const std::size_t* rest_order, std::size_t rest_rank,
                                      double* stack, double* basis) {
    // The largest canonical correlation is the spectral norm of R_J⁻¹ S_J S_rᵀ R_r⁻ᵀ over
    // the factors' pivots (R_J R_Jᵀ = S_J S_Jᵀ, R_r R_rᵀ = S_r S_rᵀ), at most its Frobenius
    // norm. Each coordinate's rows (of S and of its factor) are first brought near 1 by one
    // power of two, which leaves every correlation as it is and keeps the products in range.
    // The cross products are sums of the rows' own small terms, so they keep their digits
    // however far below 1 they lie, and the solves carry them at that size: the bound does
    // not stop at the rounding of 1.
    const std::size_t n = n_, added = adding_count_;
    const std::size_t* adding = at_.adding;
    const auto shift = [&](std::size_t i) { return scales[i] > 0.0 ? -exponent_of(scales[i]) : ScaleExponent{0}; };
    double* rows = stack;          // S's rows, shifted, n × n
    double* rest = basis;          // R_r's rows, shifted, n × n
    double* block = at_.transition;  // R_J's rows, shifted, added × added
    double* cross = at_.product;   // S_J S_rᵀ, added × n
    double* solved = at_.work;     // R_r⁻¹ applied to each row of cross, added × rest_rank
    double* column = at_.scales;   // R_J⁻¹ applied to one column of solved
    const stop::Flag* flag = stop::current();
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = 0; k < n; ++k) {
            rows[i * n + k] = times_power_of_two(s[i * n + k], shift(i));
            rest[i * n + k] = times_power_of_two(rest_factor[i * n + k], shift(i));
        }
    for (std::size_t a = 0; a < added; ++a)
        for (std::size_t b = 0; b < added; ++b)
            block[a * added + b] = times_power_of_two(block_factor[a * added + b], shift(adding[a]));
    for (std::size_t a = 0; a < added; ++a) {
        if (stop::requested(flag)) return std::numeric_limits<double>::infinity();
        const double* row = rows + adding[a] * n;
        for (std::size_t i = 0; i < n; ++i) {
            double dot = 0.0;
            for (std::size_t k = 0; k < n; ++k) dot += row[k] * rows[i * n + k];
            cross[a * n + i] = dot;
        }
        // The block's own rows are zero in R_r, and pivot on nothing there.
        double* w = solved + a * rest_rank;
        for (std::size_t k = 0; k < rest_rank; ++k) {
            const double* pivot_row = rest + rest_order[k] * n;
            double sum = cross[a * n + rest_order[k]];
            for (std::size_t m = 0; m < k; ++m) sum -= pivot_row[m] * w[m];
            w[k] = sum / pivot_row[k];
        }
    }
    double sum = 0.0;
    for (std::size_t k = 0; k < rest_rank; ++k) {
        for (std::size_t q = 0; q < block_rank; ++q) {
            const std::size_t a = block_order[q];
            double x = solved[a * rest_rank + k];
            for (std::size_t m = 0; m < q; ++m) x -= block[a * added + m] * column[m];
            column[q] = x / block[a * added + q];
            sum += column[q] * column[q];
        }
    }
    return std::sqrt(sum);
}

bool CarriedBlock::refresh(const double* transition) {
    const std::size_t n = n_, c = count_;
    at_.starts[0] = 0;
    for (std::size_t a = 0; a < c; ++a) {
        std::size_t e = at_.starts[a];
        for (std::size_t b = 0; b < c; ++b) {
            const double v = transition[at_.index[a] * n + at_.index[b]];
            at_.transition[a * c + b] = v;
            if (v != 0.0) at_.columns[e++] = b;
        }
        at_.starts[a + 1] = e;
    }
    // A covariance entry is below c·2^(ilogb(scale_a) + ilogb(scale_b) + 2) in the block's
    // scaled units: with every row below 2^((1021 − bit_width(c)) / 2) in the caller's units
    // none can leave the range, and it rounds to zero in the caller's units where that is at
    // most 2^-1076. Below the lower of that bound and the return's, a row stays carried
    // whatever else holds (see finish_block).
    const ScaleExponent terms = std::bit_width(c);
    for (std::size_t a = 0; a < c; ++a) {
        const ScaleExponent e = after_[at_.index[a]];
        at_.range_below[a] = times_power_of_two(1.0, floor_half(1021 - terms) - e);
        at_.carried_below[a] = std::min(below_limit(at_.limits[a], e + quiet_bits_), at_.range_below[a]);
        at_.zero_below[a] = times_power_of_two(1.0, floor_half(-1078 - terms) - e + 1);
    }
    return all_finite(std::span<const double>(at_.transition, c * c));
}

namespace {

// Ŝ = T̃ S (c × c each) into `predicted`, and its rows' largest entries. The arrays never
// overlap: said so, the compiler keeps a small block's products in registers, where its
// checks of overlap took longer than the products.
template <class Size>
VORNAK_FORCE_INLINE inline void predict_block(Size c, const double* __restrict transition,
                                              const double* __restrict root, double* __restrict predicted,
                                              double* __restrict scales) {
    for (std::size_t a = 0; a < c; ++a) {
        double largest = 0.0;
        for (std::size_t k = 0; k < c; ++k) {
            double sum = 0.0;
            for (std::size_t b = 0; b < c; ++b) sum += transition[a * c + b] * root[b * c + k];
            predicted[a * c + k] = sum;
            largest = std::max(largest, std::abs(sum));
        }
        scales[a] = largest;
    }
}

// The same over T̃'s non-zero entries (see CarriedBlock::Storage::starts), for the larger
// blocks, whose T̃_JJ joins few coordinates (blocks of their own, companions). Each sum
// starts from +0.0 and so never holds -0.0: the products 0·x it leaves out (x finite)
// could change no sum, and the bits are the dense product's. With a stop flag, a request
// seen before a row gives up with false.
inline bool predict_sparse(std::size_t c, const double* __restrict transition, const std::size_t* starts,
                           const std::size_t* columns, const double* __restrict root, double* __restrict predicted,
                           double* __restrict scales, const stop::Flag* flag) {
    for (std::size_t a = 0; a < c; ++a) {
        if (stop::requested(flag)) return false;
        double largest = 0.0;
        const double* row = transition + a * c;
        for (std::size_t k = 0; k < c; ++k) {
            double sum = 0.0;
            for (std::size_t e = starts[a]; e < starts[a + 1]; ++e) sum += row[columns[e]] * root[columns[e] * c + k];
            predicted[a * c + k] = sum;
            largest = std::max(largest, std::abs(sum));
        }
        scales[a] = largest;
    }
    return true;
}

// Covariance entry (a, b) of a carried factor `root` (c × c, rows whose largest entries are
// `scales`) in the caller's units, its rows' exponents e_a and e_b: |sum| <
// c·2^(ilogb(scale_a) + ilogb(scale_b) + 2), and past 2^-1076 there it rounds to a zero of
// its sign, which a decaying block reaches soon after it is carried, and which then takes no
// power of two.
template <class Size>
VORNAK_FORCE_INLINE inline double carried_covariance(const double* root, const double* scales, Size c,
                                                     std::size_t a, std::size_t b, ScaleExponent e_a,
                                                     ScaleExponent e_b) {
    double sum = 0.0;
    for (std::size_t k = 0; k < c; ++k) sum += root[a * c + k] * root[b * c + k];
    if (sum == 0.0) return sum;
    const ScaleExponent k = e_a + e_b;
    const ScaleExponent above =
        k + exponent_of(scales[a]) + exponent_of(scales[b]) + 2 + std::bit_width(std::size_t{c});
    return above <= -1076 ? std::copysign(0.0, sum) : times_power_of_two(sum, k);
}

}  // namespace

template <class Size>
bool CarriedBlock::finish_block(CarriedBlock& d, Size c, std::size_t t, bool reused) {
    Storage& at = d.at_;
    const std::size_t n = d.n_;
    const std::size_t nn = n * n;
    SquareRootPass& out = *d.out_;
    const ScaleExponent* e = d.after_;
    if (d.backward_ && t < out.informed) {
        // x_J given x_{t+1} is x_J's filtered law: the conditional root S_J, in the columns
        // the other rows leave zero.
        double* l = out.conditional_roots.data() + t * 2 * nn;
        for (std::size_t a = 0; a < c; ++a)
            for (std::size_t b = 0; b < c; ++b) l[at.index[a] * 2 * n + (n - c) + b] = at.root[a * c + b];
    }
    // A large block's step takes c³ products and more, and reads the flag between rows:
    // stopped part-way, it leaves its lists so and sends nothing back (the steps, or the
    // pass after them, report the stop).
    const stop::Flag* flag = nullptr;
    if constexpr (std::is_same_v<Size, std::size_t>)
        if (pivots_read_flag(c)) flag = stop::current();
    // S_J ← Ŝ_J: the two arrays trade places.
    if constexpr (std::is_same_v<Size, std::size_t>) {
        if (!predict_sparse(c, at.transition, at.starts, at.columns, at.root, at.product, at.scales, flag))
            return true;
    } else {
        predict_block(c, at.transition, at.root, at.product, at.scales);
    }
    std::swap(at.root, at.product);
    const double* root = at.root;
    const double* block_scales = at.scales;
    // The step's rows, as the observation saw them, against what any quiet innovation may
    // move the block by, in its own standard deviations. One bound per row stands for both
    // the return and the range's top (see refresh); past it, still_carried tells which
    // holds. Where even the largest row's square
    // rounds to zero in the caller's units, so does every entry: each is then written as +0,
    // which a step that repeats the last one finds copied already. A row that is not finite
    // fails `carried` too.
    bool carried = true, all_zero = true, outside = false;
    for (std::size_t a = 0; a < c; ++a) {
        const double scale = block_scales[a];
        if (scale == 0.0) continue;
        carried = carried && scale < at.carried_below[a];
        all_zero = all_zero && scale < at.zero_below[a];
        outside = outside || outside_window(scale);
    }
    d.outside_ = outside;
    const bool written = all_zero && d.zero_written_ && reused;
    d.zero_written_ = all_zero;
    if (d.covariances_ && !written) {
        double* p = out.predicted_covariances.data() + t * nn;
        double* f = out.filtered_covariances.data() + t * nn;
        for (std::size_t a = 0; a < c; ++a) {
            if (stop::requested(flag)) return true;
            for (std::size_t b = 0; b <= a; ++b) {
                const double sum = all_zero ? 0.0
                                            : carried_covariance(root, block_scales, c, a, b, e[at.index[a]],
                                                                 e[at.index[b]]);
                const std::size_t ab = at.index[a] * n + at.index[b], ba = at.index[b] * n + at.index[a];
                p[ab] = p[ba] = f[ab] = f[ba] = sum;
            }
        }
    }
    return carried;
}

bool CarriedBlock::still_carried(std::size_t t, double seen) const {
    // The two checks part (see carried.hpp): the correlation the values have made outlasts
    // the rows' sight, and a transient brings the rows back without any correlation.
    const double left_out = left_out_ + static_cast<double>(t - carried_at_ + 1) * created_;
    if (!(seen * left_out <= kLeftOutBound)) return false;
    const std::size_t c = count_;
    for (std::size_t a = 0; a < c; ++a) {
        const double scale = at_.scales[a];
        if (scale == 0.0) continue;
        // The innovation's reach can underflow the bound to 0, which only sends a pass back.
        if (!(scale < below_limit(at_.limits[a], after_[at_.index[a]]) / seen)) return false;
        if (scale < at_.range_below[a]) continue;
        for (std::size_t b = 0; b < c; ++b)
            if (!std::isfinite(carried_covariance(at_.root, at_.scales, c, a, b, after_[at_.index[a]],
                                                  after_[at_.index[b]])))
                return false;
    }
    return true;
}

bool CarriedBlock::finish_one(CarriedBlock& d, std::size_t t, bool reused) {
    return finish_block(d, Fixed<1>{}, t, reused);
}
bool CarriedBlock::finish_two(CarriedBlock& d, std::size_t t, bool reused) {
    return finish_block(d, Fixed<2>{}, t, reused);
}
bool CarriedBlock::finish_more(CarriedBlock& d, std::size_t t, bool reused) {
    return finish_block(d, d.count_, t, reused);
}

void CarriedBlock::informed(const double* s) const {
    joined(s, out_->informed_root.data());
    if (count_ == 0) return;
    out_->carried_from = at_.blocks[0];
    out_->carried_count = count_;
    out_->carried_blocks.clear();
    for (std::size_t b = 0; b < block_count_; ++b)
        out_->carried_blocks.emplace_back(at_.blocks[2 * b], at_.blocks[2 * b + 1]);
}

void CarriedBlock::joined(const double* s, double* full) const {
    const std::size_t n = n_, c = count_;
    if (full != s) std::copy_n(s, n * n, full);
    for (std::size_t a = 0; a < c; ++a) {
        double* row = full + at_.index[a] * n;
        std::fill_n(row, n - c, 0.0);
        std::copy_n(at_.root + a * c, c, row + (n - c));
    }
}

}  // namespace vornak::state_space::detail
