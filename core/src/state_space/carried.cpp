#include "state_space/carried.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <optional>
#include <type_traits>

namespace vornak::state_space::detail {

namespace {

std::atomic<bool> carrying{true};

// ⌊k / 2⌋.
ScaleExponent floor_half(ScaleExponent k) { return k >= 0 ? k / 2 : -((1 - k) / 2); }

// How many powers of two the sum over a block of n coordinates, rows of n entries each,
// may add to its largest term.
ScaleExponent spread_bits(std::size_t n) { return 2 * static_cast<ScaleExponent>(std::bit_width(n)); }

// The largest exponent, in the caller's units, of the largest entry of coordinate j's
// factor row at which the observations see its spread 2^-bits of their noise's or less,
// for a block they see at `seen` (see CarriedBlock::Storage::seen). The one test of
// whether a block is in view: the bottoms that hand the plain steps over, the choice of
// a block and the check of each step it is carried all take it.
ScaleExponent unseen_limit(ScaleExponent seen, ScaleExponent bits, std::size_t n) {
    return -bits - seen - 1 - spread_bits(n);
}

// The largest exponent, in the caller's units, of the largest entry of a factor row of a
// block of a state of n coordinates at which the block may be carried beside S: out of the
// observations' sight (see unseen_limit) and below the top of the range kept for carried
// blocks.
ScaleExponent carry_limit(ScaleExponent seen, ScaleExponent bits, std::size_t n) {
    const ScaleExponent top = kCarriedRange - spread_bits(n);
    return seen == CarriedBlock::kNeverSeen ? top : std::min(top, unseen_limit(seen, bits, n));
}

// ‖x‖∞ of a c × c matrix, rounded up: each row's sum of magnitudes, a sum of c
// non-negative terms, lies within a factor 1 − γ of the exact one. NaN where an entry is.
double norm_above(const double* x, std::size_t c, double gamma) {
    double norm = 0.0;
    for (std::size_t i = 0; i < c; ++i) {
        double row = 0.0;
        for (std::size_t j = 0; j < c; ++j) row += std::abs(x[i * c + j]);
        if (!(row <= norm)) norm = row;
    }
    return norm / (1.0 - gamma);
}

// x ← x x (c × c) through `work`, each sum from +0.0 in index order; false where a request
// to stop came first (a large block's product takes a good part of a second).
bool square_in_place(double* x, std::size_t c, double* work, const stop::Flag* flag) {
    for (std::size_t i = 0; i < c; ++i) {
        if (i % 16 == 0 && stop::requested(flag)) return false;
        for (std::size_t j = 0; j < c; ++j) {
            double sum = 0.0;
            for (std::size_t k = 0; k < c; ++k) sum += x[i * c + k] * x[k * c + j];
            work[i * c + j] = sum;
        }
    }
    std::copy_n(work, c * c, x);
    return true;
}

}  // namespace

bool decays(double* a, std::size_t c, double* magnitudes, double* work, const stop::Flag* flag) {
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
    // k = 2^m are made by squaring, P beside M ≥ |A|^k / f, with |P − A^k| ≤ e·M entry by
    // entry: a product of c terms errs by γ = cu / (1 − cu) of its terms' magnitudes, so
    //     e' = (e(2f + e) + γ(f + e)²) / (1 − γ),   f' = f² / (1 − γ),
    // and ‖A^k‖∞ ≤ ‖P‖∞ + e‖M‖∞. A root of modulus 1 or more keeps ‖A^k‖∞ ≥ 1, and so
    // that bound at 1 or more, however the squares round: it is never judged to decay.
    // A transient may take both norms far above 1 before they fall (a chain whose feeds
    // are 2^80). Once e passes 2^-10 the rounding may hide what it bounds, and the block
    // is taken to be able to grow, as is one whose powers overflow (a root within some
    // 2^-40 of the circle, a strongly non-normal block beside |A|'s growth).
    const double gamma = static_cast<double>(c) * u / (1.0 - static_cast<double>(c) * u);
    for (std::size_t i = 0; i < c * c; ++i) magnitudes[i] = std::abs(a[i]);
    double e = 0.0, f = 1.0;
    for (int m = 0; m < 64 && e < 0x1p-10; ++m) {
        const double largest = norm_above(magnitudes, c, gamma);
        if (!(largest <= std::numeric_limits<double>::max())) return false;
        if ((norm_above(a, c, gamma) + e * largest * up) * up < 1.0) return true;
        if (!square_in_place(a, c, work, flag) || !square_in_place(magnitudes, c, work, flag)) return false;
        e = (e * (2.0 * f + e) + gamma * (f + e) * (f + e)) / (1.0 - gamma) * up;
        f = f * f / (1.0 - gamma) * up;
    }
    return false;
}

namespace {

// Whether the residuals the last orthogonalise of `rows` rows and `cols` columns left out
// at its rank cut-off are all zero, through `scratch` (rows × rows).
bool nothing_left_out(const OrthogonalBuffers& buf, std::size_t rows, std::size_t cols, std::size_t rank,
                      double* scratch) {
    std::fill_n(scratch, rows * rows, 0.0);
    return !add_left_out(buf, rows, cols, rank, scratch, rows);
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

// CarriedBlock::finish_step for blocks of one, two and more coordinates (see finish_block).
bool finish_one(CarriedBlock& d, std::size_t t, bool reused);
bool finish_two(CarriedBlock& d, std::size_t t, bool reused);
bool finish_more(CarriedBlock& d, std::size_t t, bool reused);

}  // namespace

bool block_carrying() { return carrying.load(std::memory_order_relaxed); }
void set_block_carrying(bool on) { carrying.store(on, std::memory_order_relaxed); }

bool CarriedBlock::prepare(const LinearGaussianStateSpace& model, std::span<const double> observations,
                           const double* process_root, std::size_t n, bool allowed, const stop::Flag* flag) {
    state = State{.prepared = true};
    count = 0;
    block_count = 0;
    adding_count = 0;
    outside = false;
    constexpr double bottom = normal_power_of_two(-kScaleWindow), top = normal_power_of_two(kScaleWindow);
    const auto noise_free = [&](std::size_t i) {
        return std::all_of(process_root + i * n, process_root + (i + 1) * n, [](double v) { return v == 0.0; });
    };
    std::fill_n(at.bottoms, n, bottom);
    // A row of T that may take a row of the window below the predicted rows' floor in one
    // step (see kMinuteRow) hands the plain steps over at once: only the scaled steps plan
    // from the predicted rows. T has no units, so neither has this.
    constexpr double minute = normal_power_of_two(kMinuteRow);
    for (std::size_t i = 0; i < n; ++i) {
        const double largest = largest_magnitude(model.transition.data() + i * n, n);
        if (largest > 0.0 && largest < minute && noise_free(i)) at.bottoms[i] = std::numeric_limits<double>::infinity();
    }
    if (!allowed || n == 0 || observations.empty()) return true;
    // Most models give every coordinate noise, and none of them ever leaves S.
    bool any_noise_free = false;
    for (std::size_t i = 0; i < n && !any_noise_free; ++i) any_noise_free = noise_free(i);
    if (!any_noise_free) return true;

    const double* t = model.transition.data();
    std::size_t* component = at.component;
    join_components(t, n, component);
    // What the observed values see of each component, bounded over the series by its
    // coordinates' largest |z_j| against the smallest noise variance.
    double* largest = at.work;  // n
    const auto least = observed_rows(model, observations, n, largest, flag);
    if (!least) return false;
    const double least_h = *least;
    classify(noise_free);
    // Per component: the largest |z_j| over its coordinates, then what it sees.
    const ScaleExponent half = least_h < std::numeric_limits<double>::infinity() ? floor_half(std::ilogb(least_h)) : 0;
    double* component_largest = at.scales;  // n, free until a block is taken
    std::fill_n(component_largest, n, 0.0);
    for (std::size_t j = 0; j < n; ++j)
        component_largest[component[j]] = std::max(component_largest[component[j]], largest[j]);
    const std::size_t* kind = at.kind;
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t r = component[j];
        const double seen_by = component_largest[r];
        at.seen[j] = seen_by > 0.0 ? ScaleExponent{std::ilogb(seen_by)} + 1 - half : kNeverSeen;
        if (kind[r] == kNotCarried) continue;
        state.possible = true;
        at.listed[state.listed++] = j;
        at.unseen[j] = carry_limit(at.seen[j], kUnseenBits, n);
        // A block no observation sees may leave S at once; one they see once its rows are
        // out of their sight.
        at.bottoms[j] = std::max(at.bottoms[j], at.seen[j] == kNeverSeen
                                                    ? top
                                                    : times_power_of_two(1.0, unseen_limit(at.seen[j], kUnseenBits, n) + 1));
    }
    return true;
}

template <class NoiseFree>
void CarriedBlock::classify(const NoiseFree& noise_free) {
    const std::size_t* component = at.component;
    std::size_t* kind = at.kind;
    std::fill_n(kind, n, std::size_t{kNotCarried});
    for (std::size_t i = 0; i < n; ++i) kind[component[i]] = kUnjudged;
    for (std::size_t i = 0; i < n; ++i)
        if (!noise_free(i)) kind[component[i]] = kNotCarried;
    // The roots of a component of one or two coordinates are judged now; larger ones once
    // they are out of sight (squaring T_JJ costs more than many a pass's steps).
    std::size_t* members = at.index;
    for (std::size_t r = 0; r < n; ++r) {
        if (component[r] != r || kind[r] == kNotCarried) continue;
        std::size_t c = 0;
        for (std::size_t i = r; i < n && c < 3; ++i)
            if (component[i] == r) members[c++] = i;
        if (c > 2) continue;
        for (std::size_t a = 0; a < c; ++a)
            for (std::size_t b = 0; b < c; ++b)
                at.transition[a * c + b] = model_transition[members[a] * n + members[b]];
        // A root of zero takes its coordinate to zero at once, and S's row with it: there is
        // nothing to carry.
        const bool vanishes = c == 1 && at.transition[0] == 0.0;
        kind[r] = !vanishes && decays(at.transition, c, nullptr, nullptr, nullptr) ? kDecays : kNotCarried;
    }
}

void CarriedBlock::mark_out_of_sight(const double* scales, const ScaleExponent* e) {
    // Per component: 0 where a row of the step's prediction is in sight (or the block may
    // not be carried), 1 where none is and no predicted row has spread (T_JJ takes it to
    // zero, and the rows of S with it: nothing to win), 2 where none is and some row has.
    // Only the coordinates that may be carried are read. A predicted row j is bounded, in
    // the caller's units, by Σ_b |T_jb| 2^{e_b} |S_b| < m·2^(max_b e(T_jb) + e_b + e(S_b) + 2)
    // over its m terms: the bound only ever delays a block.
    std::size_t* marks = at.marks;
    const std::size_t* list = at.listed;
    const std::size_t listed = state.listed;
    for (std::size_t a = 0; a < listed; ++a) marks[at.component[list[a]]] = 1;
    for (std::size_t a = 0; a < listed; ++a) {
        const std::size_t j = list[a], r = at.component[j];
        if (marks[r] == 0) continue;
        const double* row = model_transition + j * n;
        ScaleExponent largest = kNeverSeen;
        std::size_t terms = 0;
        for (std::size_t b = 0; b < n; ++b) {
            if (row[b] == 0.0 || scales[b] == 0.0) continue;
            ++terms;
            largest = std::max(largest, exponent_of(row[b]) + e[b] + exponent_of(scales[b]));
        }
        if (terms == 0) continue;
        marks[r] = largest + 1 + static_cast<ScaleExponent>(std::bit_width(terms)) > at.unseen[j] ? 0 : 2;
    }
}

void CarriedBlock::judge_marked() {
    // A component of three coordinates or more out of sight for the first time is judged
    // now (see decays), and never tried again where it may grow.
    std::size_t* marks = at.marks;
    const std::size_t* list = at.listed;
    const std::size_t listed = state.listed;
    bool dropped = false;
    for (std::size_t a = 0; a < listed; ++a) {
        const std::size_t r = at.component[list[a]];
        if (marks[r] != 2 || at.kind[r] != kUnjudged) continue;
        std::size_t c = 0;
        for (std::size_t b = a; b < listed; ++b)
            if (at.component[list[b]] == r) at.adding[c++] = list[b];
        for (std::size_t i = 0; i < c; ++i)
            for (std::size_t k = 0; k < c; ++k)
                at.work[i * c + k] = model_transition[at.adding[i] * n + at.adding[k]];
        at.kind[r] = decays(at.work, c, at.judge, at.product, stop::current()) ? kDecays : kNotCarried;
        if (at.kind[r] == kNotCarried) {
            marks[r] = 0;
            dropped = true;
        }
    }
    if (!dropped) return;
    std::size_t kept = 0;
    for (std::size_t a = 0; a < listed; ++a)
        if (at.kind[at.component[list[a]]] != kNotCarried) at.listed[kept++] = list[a];
    state.listed = kept;
    state.possible = kept != 0;
}

bool CarriedBlock::uncorrelated(const double* s, const double* scales) {
    // Each row brought near 1 by a power of two, and |s_j · s_i| ≤ 2^-60 |s_j| |s_i| for
    // every candidate j and every other row i. The carried rows are zero.
    double* rows = at.work;
    double* norms = at.saved;
    for (std::size_t i = 0; i < n; ++i) {
        const ScaleExponent shift = scales[i] > 0.0 ? -exponent_of(scales[i]) : 0;
        double sum = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            rows[i * n + k] = times_power_of_two(s[i * n + k], shift);
            sum += rows[i * n + k] * rows[i * n + k];
        }
        norms[i] = sum;
    }
    std::size_t* candidate = at.marks;
    std::fill_n(candidate, n, std::size_t{0});
    for (std::size_t a = 0; a < adding_count; ++a) candidate[at.adding[a]] = 1;
    for (std::size_t a = 0; a < adding_count; ++a) {
        const std::size_t j = at.adding[a];
        for (std::size_t i = 0; i < n; ++i) {
            if (candidate[i] != 0) continue;
            double dot = 0.0;
            for (std::size_t k = 0; k < n; ++k) dot += rows[j * n + k] * rows[i * n + k];
            if (!(dot * dot <= 0x1p-120 * norms[j] * norms[i])) return false;
        }
    }
    return true;
}

bool CarriedBlock::choose(std::size_t t, const double* s, const double* scales, const ScaleExponent* e) {
    mark_out_of_sight(scales, e);
    judge_marked();
    // The candidates leave together: each only ever decays.
    std::size_t chosen = 0;
    for (std::size_t a = 0; a < state.listed; ++a) {
        const std::size_t j = at.listed[a];
        if (at.marks[at.component[j]] == 2) at.adding[chosen++] = j;
    }
    // Nothing out of sight is looked for again at the next step: when a block comes out of
    // sight does not depend on the units, when the scaled steps began does.
    if (chosen == 0 || chosen != state.tried_count || !std::equal(at.adding, at.adding + chosen, at.tried))
        state.wait = 1;
    adding_count = chosen;
    if (chosen != 0 && uncorrelated(s, scales)) return true;
    wait_after(t);
    return false;
}

void CarriedBlock::wait_after(std::size_t t) {
    state.tried_count = adding_count;
    std::copy_n(at.adding, adding_count, at.tried);
    state.next_try = t + state.wait;
    state.wait = std::min(2 * state.wait, kLongestWait);
    adding_count = 0;
}

bool CarriedBlock::take(std::size_t t, double* s, std::size_t n, const double* transition, OrthogonalBuffers buf,
                        double* stack, double* r, double* basis, std::size_t* order) {
    const std::size_t added = adding_count, before = count, c = before + added;
    const std::size_t* adding = at.adding;
    // Its part of T̃ in range: the carried blocks' is, and T̃ joins it to nothing else.
    for (std::size_t a = 0; a < added; ++a)
        for (std::size_t b = 0; b < added; ++b)
            if (!std::isfinite(transition[adding[a] * n + adding[b]])) {
                wait_after(t);
                return false;
            }
    // The orthogonalisations write the rows' scales, which stand for S's until the block
    // is out.
    std::copy_n(buf.scales, n, at.saved);
    const auto give_up = [&] {
        std::copy_n(at.saved, n, buf.scales);
        wait_after(t);
        return false;
    };
    // The block's rows, made into an added × added factor.
    double* factor = at.judge;
    for (std::size_t a = 0; a < added; ++a) std::copy_n(s + adding[a] * n, n, stack + a * n);
    const auto block_rank = orthogonalise<simd::f64x2>(stack, added, n, buf, factor, basis, order);
    if (!block_rank || !nothing_left_out(buf, added, n, *block_rank, at.work)) return give_up();
    // The other rows without them: their pivots in the first columns, the last c zero.
    std::copy_n(s, n * n, stack);
    for (std::size_t a = 0; a < added; ++a) std::fill_n(stack + adding[a] * n, n, 0.0);
    const auto rank = orthogonalise<simd::f64x2>(stack, n, n, buf, r, basis, order);
    if (!rank || !nothing_left_out(buf, n, n, *rank, at.work)) return give_up();
    std::copy_n(r, n * n, s);
    for (std::size_t i = 0; i < n; ++i) buf.scales[i] = largest_magnitude(s + i * n, n);

    // The carried factor, block-diagonal, its rows in the order of their coordinates: the
    // rows carried already keep their columns, the last `before`, and the block's take the
    // `added` before them. Made in `work` (c × c), the merged coordinates in `marks`.
    std::size_t* merged = at.marks;
    double* joined_root = at.work;
    std::fill_n(joined_root, c * c, 0.0);
    for (std::size_t a = 0, old = 0, fresh = 0; a < c; ++a) {
        double* row = joined_root + a * c;
        if (fresh == added || (old < before && at.index[old] < adding[fresh])) {
            merged[a] = at.index[old];
            std::copy_n(at.root + old * before, before, row + added);
            ++old;
        } else {
            merged[a] = adding[fresh];
            std::copy_n(factor + fresh * added, added, row);
            ++fresh;
        }
    }
    std::copy_n(merged, c, at.index);
    std::copy_n(joined_root, c * c, at.root);
    count = c;
    at.blocks[2 * block_count] = t;
    at.blocks[2 * block_count + 1] = added;
    ++block_count;
    for (std::size_t a = 0; a < c; ++a) at.limits[a] = carry_limit(at.seen[at.index[a]], kReturnBits, n);
    // In range: the block's part of T̃ was checked above, the carried blocks' when they left,
    // and T̃ joins them to nothing else.
    refresh(transition, n);
    outside = false;
    for (std::size_t a = 0; a < c; ++a) {
        at.scales[a] = largest_magnitude(at.root + a * c, c);
        buf.scales[at.index[a]] = at.scales[a];
        outside = outside || outside_window(at.scales[a]);
    }
    finish = c == 1 ? finish_one : c == 2 ? finish_two : finish_more;
    zero_written = false;
    state.tried_count = 0;
    adding_count = 0;
    // Its coordinates are no longer candidates.
    std::size_t kept = 0;
    for (std::size_t a = 0; a < state.listed; ++a)
        if (!std::binary_search(at.index, at.index + c, at.listed[a])) at.listed[kept++] = at.listed[a];
    state.listed = kept;
    state.possible = kept != 0;
    return true;
}

bool CarriedBlock::refresh(const double* transition, std::size_t n) {
    const std::size_t c = count;
    at.starts[0] = 0;
    for (std::size_t a = 0; a < c; ++a) {
        std::size_t e = at.starts[a];
        for (std::size_t b = 0; b < c; ++b) {
            const double v = transition[at.index[a] * n + at.index[b]];
            at.transition[a * c + b] = v;
            if (v != 0.0) at.columns[e++] = b;
        }
        at.starts[a + 1] = e;
    }
    // A covariance entry is below c·2^(2·ilogb(scale) + 2) in the block's scaled units: it
    // rounds to zero in the caller's units where that is at most 2^-1076.
    const ScaleExponent terms = std::bit_width(c);
    for (std::size_t a = 0; a < c; ++a) {
        const ScaleExponent e = after[at.index[a]];
        at.carried_below[a] = times_power_of_two(1.0, at.limits[a] - e + 1);
        at.zero_below[a] = times_power_of_two(1.0, floor_half(-1078 - terms) - e + 1);
    }
    return all_finite(std::span<const double>(at.transition, c * c));
}

namespace {

// Ŝ = T̃ S (c × c each) into `predicted`, and its rows' largest entries. The arrays never
// overlap: said so, the compiler keeps a small block's products in registers, where its
// checks of overlap took longer than the products.
template <class Size>
[[gnu::always_inline]] inline void predict_block(Size c, const double* __restrict transition,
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
// could change no sum, and the bits are the dense product's.
inline void predict_sparse(std::size_t c, const double* __restrict transition, const std::size_t* starts,
                           const std::size_t* columns, const double* __restrict root, double* __restrict predicted,
                           double* __restrict scales) {
    for (std::size_t a = 0; a < c; ++a) {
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
}

template <class Size>
bool finish_block(CarriedBlock& d, Size c, std::size_t t, bool reused) {
    CarriedBlock::Storage& at = d.at;
    const std::size_t n = d.n;
    const std::size_t nn = n * n;
    SquareRootPass& out = *d.out;
    const ScaleExponent* e = d.after;
    if (d.backward && t < out.informed) {
        // x_J given x_{t+1} is x_J's filtered law: the conditional root S_J, in the columns
        // the other rows leave zero.
        double* l = out.conditional_roots.data() + t * 2 * nn;
        for (std::size_t a = 0; a < c; ++a)
            for (std::size_t b = 0; b < c; ++b) l[at.index[a] * 2 * n + (n - c) + b] = at.root[a * c + b];
    }
    // S_J ← Ŝ_J: the two arrays trade places.
    if constexpr (std::is_same_v<Size, std::size_t>)
        predict_sparse(c, at.transition, at.starts, at.columns, at.root, at.product, at.scales);
    else
        predict_block(c, at.transition, at.root, at.product, at.scales);
    std::swap(at.root, at.product);
    const double* root = at.root;
    const double* block_scales = at.scales;
    // Where even the largest row's square rounds to zero in the caller's units, so does
    // every entry (see below): each is then written as +0, which a step that repeats the
    // last one finds copied already. A row that is not finite fails `carried` too.
    bool carried = true, all_zero = true, outside = false;
    for (std::size_t a = 0; a < c; ++a) {
        const double scale = block_scales[a];
        if (scale == 0.0) continue;
        carried = carried && scale < at.carried_below[a];
        all_zero = all_zero && scale < at.zero_below[a];
        outside = outside || outside_window(scale);
    }
    d.outside = outside;
    const bool written = all_zero && d.zero_written && reused;
    d.zero_written = all_zero;
    if (d.covariances && !written) {
        double* p = out.predicted_covariances.data() + t * nn;
        double* f = out.filtered_covariances.data() + t * nn;
        for (std::size_t a = 0; a < c; ++a)
            for (std::size_t b = 0; b <= a; ++b) {
                double sum = 0.0;
                if (!all_zero) {
                    for (std::size_t k = 0; k < c; ++k) sum += root[a * c + k] * root[b * c + k];
                    // |sum| < c·2^(ilogb(scale_a) + ilogb(scale_b) + 2): past 2^-1076 in the
                    // caller's units it rounds to a zero of its sign, which a decaying block
                    // reaches soon after it is carried, and which then takes no power of two.
                    const ScaleExponent k = e[at.index[a]] + e[at.index[b]];
                    const ScaleExponent above = k + exponent_of(block_scales[a]) + exponent_of(block_scales[b]) + 2 +
                                                std::bit_width(std::size_t{c});
                    if (sum != 0.0) sum = above <= -1076 ? std::copysign(0.0, sum) : times_power_of_two(sum, k);
                }
                const std::size_t ab = at.index[a] * n + at.index[b], ba = at.index[b] * n + at.index[a];
                p[ab] = p[ba] = f[ab] = f[ba] = sum;
            }
    }
    return carried;
}

bool finish_one(CarriedBlock& d, std::size_t t, bool reused) { return finish_block(d, Fixed<1>{}, t, reused); }
bool finish_two(CarriedBlock& d, std::size_t t, bool reused) { return finish_block(d, Fixed<2>{}, t, reused); }
bool finish_more(CarriedBlock& d, std::size_t t, bool reused) { return finish_block(d, d.count, t, reused); }

}  // namespace

void CarriedBlock::informed(const double* s, std::size_t n) const {
    joined(s, n, out->informed_root.data());
    if (count == 0) return;
    out->carried_from = at.blocks[0];
    out->carried_count = count;
    out->carried_blocks.clear();
    for (std::size_t b = 0; b < block_count; ++b) out->carried_blocks.emplace_back(at.blocks[2 * b], at.blocks[2 * b + 1]);
}

void CarriedBlock::joined(const double* s, std::size_t n, double* full) const {
    const std::size_t c = count;
    if (full != s) std::copy_n(s, n * n, full);
    for (std::size_t a = 0; a < c; ++a) {
        double* row = full + at.index[a] * n;
        std::fill_n(row, n - c, 0.0);
        std::copy_n(at.root + a * c, c, row + (n - c));
    }
}

}  // namespace vornak::state_space::detail
