// Power-of-two scales of the state's coordinates, so that no factor row leaves the
// floating-point range.
//
// A mode without process noise that decays (a damped rotation, an autoregressive root with
// no innovation) has a factor row that shrinks like |λ|^t: after a few hundred values it
// passes below the smallest normal number, its last bits go, and the smoother, which
// carries later states back through gains of 1/λ, carried that loss back to the start of
// the series (a constant beside a rotation of modulus 0.2 came back with smoothed means 5%
// of their standard deviation off at every step before it). The same rows, measured against
// a large one beside them, made gains whose rounding overflowed at large units. So each
// coordinate carries an exponent E_i, x_i = 2^{E_i} x̃_i, and the recursion runs on x̃:
// where a factor row's largest entry leaves [2^-kScaleWindow, 2^kScaleWindow], its
// coordinate's exponent moves by that entry's own, and the step that makes the change runs
// with T̃ = D'⁻¹ T D (D = diag(2^E) before the step, D' after), R̃_Q = D'⁻¹ R_Q and
// z̃ = z D'. Scaling by a power of two is exact, so a series whose rows stay inside the
// window keeps E = 0 and its bits, and one whose rows leave it gets the bits that an
// unbounded exponent range would give; the results leave the range only where they
// themselves do.
//
// What is scaled: a pass's means (entry t of the predicted means and entry t + 1 of the
// filtered means in E_t, the exponents in force at step t), its backward conditionals (J̃_t
// maps x̃_{t+1} in E_t to x̃_t in E_{t−1}) and the factors of the informed and the last
// state (in the exponents of the steps before them); its covariance lists are in the
// caller's units, made so as they are written. A series whose rows all stay inside the
// window never changes coordinates (see run_steps).
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/inline.hpp"
#include "state_space/model.hpp"

namespace vornak::state_space::detail {

// Inside the window every product a step forms (covariances, the gains' rounding across
// rows of different sizes, means against their spread) stays well inside the range.
inline constexpr int kScaleWindow = 400;
// How far beyond the window a mean may sit against its coordinate's spread: a change never
// takes a scaled mean past 2^(kScaleWindow + kMeanHeadroom).
inline constexpr int kMeanHeadroom = 200;
// A step's exponents are planned from the rows at its start, as if T moved a row by little.
// Where T's row (with R_Q's) takes a row far down in one step (a mode without noise that
// decays by 2^-1074 at once), the predicted row would fall below the range and the gain
// S Ŝ⁻¹ leave it: 2^1074 overflowed, or the row rounded to zero, as the units decided. A
// predicted row whose largest entry may lie below 2^kPredictedFloor, where a row at the
// window's top would make a gain beyond the range, takes its exponent from its own bound.
inline constexpr int kPredictedFloor = -(1022 - kScaleWindow);
// A row of T whose entries all lie below 2^kMinuteRow (and R_Q's row zero) may take a row
// of the window there; the plain steps then hand over before the first step.
inline constexpr int kMinuteRow = kPredictedFloor + kScaleWindow;

// Whether a row whose largest entry is `scale` lies outside the window (a zero row does not).
inline bool outside_window(double scale) {
    constexpr double bottom = normal_power_of_two(-kScaleWindow), top = normal_power_of_two(kScaleWindow);
    return scale > 0.0 && (scale < bottom || scale > top);
}

// Whether any of n rows whose largest entries are `scales` lies above the window, or below
// its own bottom (the window's, or higher where its block may leave the factor, see
// CarriedBlock::bottoms).
template <class N>
VORNAK_FORCE_INLINE inline bool outside_window(const double* scales, const double* bottoms, N n) {
    constexpr double top = normal_power_of_two(kScaleWindow);
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) any = any || (scales[i] > 0.0 && (scales[i] < bottoms[i] || scales[i] > top));
    return any;
}

// The exponents in force at step t of a pass (nullptr: every exponent is 0).
inline const ScaleExponent* exponents_at(const SquareRootPass& pass, std::size_t t) {
    const auto& steps = pass.scale_steps;
    const auto after = std::upper_bound(steps.begin(), steps.end(), t);
    if (after == steps.begin()) return nullptr;
    return pass.scale_exponents.data() + static_cast<std::size_t>(after - steps.begin() - 1) * pass.dimension;
}

// x_i ← 2^{E_i} x_i.
inline void unscale_vector(double* x, const ScaleExponent* e, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (e[i] != 0) x[i] = times_power_of_two(x[i], e[i]);
}

// C_ij ← 2^{E_i + E_j} C_ij for a symmetric n × n C. Only the rows and columns of the
// coordinates whose exponent is not 0 move, mostly a few of many: each such entry once.
inline void unscale_covariance(double* c, const ScaleExponent* e, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (e[i] == 0) continue;
        for (std::size_t j = 0; j < n; ++j) {
            // An entry of two scaled coordinates is taken from the first of them.
            if (e[j] != 0 && j < i) continue;
            const double v = times_power_of_two(c[i * n + j], e[i] + e[j]);
            c[i * n + j] = v;
            c[j * n + i] = v;
        }
    }
}

// Row i of an n × cols factor ← 2^{E_i} row i.
inline void unscale_rows(double* s, const ScaleExponent* e, std::size_t n, std::size_t cols) {
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < cols; ++j) s[i * cols + j] = times_power_of_two(s[i * cols + j], e[i]);
}

// x[k·stride] ← 2^e x[k·stride] for k < count, each as times_power_of_two gives it, with
// the test of e's range made once.
inline void unscale_strided(double* x, std::size_t stride, std::size_t count, ScaleExponent e) {
    if (e >= -1022 && e <= 1023) {
        const double power = normal_power_of_two(e);
        for (std::size_t k = 0; k < count; ++k) x[k * stride] *= power;
    } else if (e <= -2099) {
        // Past 2^-2098 every finite value rounds to a zero of its sign (see
        // times_power_of_two_beyond): a coordinate long decayed takes no call.
        for (std::size_t k = 0; k < count; ++k) {
            const double v = x[k * stride];
            x[k * stride] = std::abs(v) <= std::numeric_limits<double>::max() ? std::copysign(0.0, v) : v;
        }
    } else {
        for (std::size_t k = 0; k < count; ++k) x[k * stride] = times_power_of_two(x[k * stride], e);
    }
}

// States first + t of a list (n values each), for the steps t < count, in the caller's
// units, where state first + t is in the exponents of step t: coordinate by coordinate
// over each run of steps alike, so that only the scaled ones are read.
inline void unscale_states(const SquareRootPass& pass, double* states, std::size_t first, std::size_t count) {
    const std::size_t n = pass.dimension;
    for (std::size_t c = 0; c < pass.scale_steps.size() && pass.scale_steps[c] < count; ++c) {
        const std::size_t from = pass.scale_steps[c];
        const std::size_t to = c + 1 < pass.scale_steps.size() ? std::min(pass.scale_steps[c + 1], count) : count;
        const ScaleExponent* e = pass.scale_exponents.data() + c * n;
        for (std::size_t i = 0; i < n; ++i)
            if (e[i] != 0) unscale_strided(states + (first + from) * n + i, n, to - from, e[i]);
    }
}

// The pass's means in the caller's units: predicted entry t and filtered entry t + 1 in
// the exponents of step t.
inline void unscale_means(SquareRootPass& pass) {
    unscale_states(pass, pass.predicted_means.data(), 0, pass.steps);
    unscale_states(pass, pass.filtered_means.data(), 1, pass.steps);
}

// The coordinates a recursion runs in: the exponents before and after the step (`previous`,
// `current`) and the model's T, R_Q and observation row in them. `transition`, `process`
// and `observation` hold n × n, n × n and n values.
struct CoordinateScales {
    // How many n-value slots of exponents `over` lays out: before, after, and which
    // columns T̃ leaves out.
    static constexpr std::size_t kExponentSlots = 3;

    ScaleExponent* previous;
    ScaleExponent* current;
    ScaleExponent* vanished;  // 1 where T̃ leaves out column j (see make), else 0
    double* transition;   // T̃ = D'⁻¹ T D
    double* process;      // R̃_Q = D'⁻¹ R_Q
    double* observation;  // z̃ = z D'
    bool active = false;  // whether an exponent has ever been other than 0
    bool mixed = false;   // whether T̃ spans a change (D ≠ D'), so that the next step makes it again
    std::size_t vanishing = 0;  // how many columns T̃ leaves out

    // The scales over `exponents` (3n values: before, after, left out) and `model`
    // (2n² + n values: T̃, R̃_Q, z̃).
    static CoordinateScales over(ScaleExponent* exponents, double* model, std::size_t n) {
        return {exponents, exponents + n, exponents + 2 * n, model, model + n * n, model + 2 * n * n};
    }

    // Whether coordinate j of a state whose factor rows have largest entries `scales` and
    // whose mean is `mean` is identically zero: no spread and a mean of zero.
    static bool vanishes(const double* scales, const double* mean, std::size_t j) {
        return scales[j] == 0.0 && mean[j] == 0.0;
    }

    // Whether the columns make left out still belong to coordinates that vanish. Where one
    // no longer does, T̃ is made again (its entry then overflows, as the model says it does).
    template <class N>
    bool vanished_hold(const double* scales, const double* mean, N n) const {
        for (std::size_t j = 0; j < n; ++j)
            if (vanished[j] != 0 && !vanishes(scales, mean, j)) return false;
        return true;
    }

    // Plans a change where a row of S (largest entries `scales`) lies outside the window:
    // its exponent moves by that entry's, so that the row comes back to [1, 2), unless that
    // would take the coordinate's scaled mean `mean` far outside the window. Then, where
    // the predicted row may lie below 2^kPredictedFloor in those exponents (see there), its
    // exponent is its bound's, from the model's T and R_Q (n × n each, the caller's), with
    // the same limit for the mean. Whether any exponent changes.
    template <class N>
    VORNAK_FORCE_INLINE bool plan(const double* scales, const double* mean, N n, const double* t,
                                  const double* rq) {
        constexpr double minute = normal_power_of_two(kMinuteRow);
        bool any = false;
        for (std::size_t i = 0; i < n; ++i) {
            current[i] = previous[i];
            const bool outside = outside_window(scales[i]);
            if (outside) {
                int shift = std::ilogb(scales[i]);
                if (shift < 0 && mean[i] != 0.0 && std::isfinite(mean[i]))
                    shift = std::max(shift, std::ilogb(mean[i]) - kScaleWindow - kMeanHeadroom);
                current[i] = previous[i] + shift;
                any = any || shift != 0;
            }
            // Most rows keep their own coordinate, whose term alone bounds them from below
            // (see lowered): inside the window, with T_ii at 2^kMinuteRow or above, at
            // kMinuteRow - kScaleWindow = kPredictedFloor.
            const double tii = t[i * n + i];
            if (scales[i] > 0.0 && !outside && std::abs(tii) >= minute) continue;
            any = lowered(i, scales, mean, n, t, rq) || any;
        }
        return any;
    }

    // Where predicted row i of a state of n coordinates may lie below 2^kPredictedFloor in
    // the exponents planned so far, its exponent becomes its bound's: |Σ_j T_ij 2^{E_j} x̃_j|
    // < n·2^(max_j e(T_ij) + E_j + e(x̃_j) + 2), exponents as exponent_of reads them, with
    // R_Q's row beside it; the same bound over the mean keeps the scaled mean within
    // kMeanHeadroom of the window. Whether it moved.
    [[gnu::noinline]] bool lowered(std::size_t i, const double* scales, const double* mean, std::size_t n,
                                   const double* t, const double* rq) {
        constexpr ScaleExponent kNone = std::numeric_limits<ScaleExponent>::min();
        const ScaleExponent terms = 2 + static_cast<ScaleExponent>(std::bit_width(n));
        // The row's own term, where T keeps the coordinate, bounds it first.
        const double tii = t[i * n + i];
        if (tii != 0.0 && scales[i] > 0.0 &&
            exponent_of(tii) + previous[i] + exponent_of(scales[i]) + terms - current[i] >= kPredictedFloor)
            return false;
        ScaleExponent row = kNone, centre = kNone;
        for (std::size_t j = 0; j < n; ++j) {
            const double tij = t[i * n + j];
            if (rq[i * n + j] != 0.0) row = std::max(row, exponent_of(rq[i * n + j]) + 1);
            if (tij == 0.0) continue;
            if (scales[j] > 0.0) row = std::max(row, exponent_of(tij) + previous[j] + exponent_of(scales[j]) + terms);
            if (mean[j] != 0.0 && std::isfinite(mean[j]))
                centre = std::max(centre, exponent_of(tij) + previous[j] + exponent_of(mean[j]) + terms);
        }
        if (row == kNone || row - current[i] >= kPredictedFloor) return false;
        ScaleExponent e = row;
        if (centre != kNone) e = std::max(e, centre - kScaleWindow - kMeanHeadroom);
        if (e >= current[i]) return false;
        current[i] = e;
        return true;
    }

    // T̃, R̃_Q and (for a constant observation row) z̃ for the exponents before and after
    // the step, and T̃'s non-zero entries row by row into values, columns and starts, for
    // a state at the start of the step whose factor rows have largest entries `scales`
    // and whose scaled mean is `mean`.
    //
    // A coordinate without spread and with a mean of zero (one the transition resets, with
    // no noise: the last of an ARMA model's state without innovation) has no scale of its
    // own, and keeps its exponent while a mode it feeds decays past it; once they are more
    // than 2^1023 apart, T̃'s entry between them overflows and 0·∞ would make the step NaN.
    // That column only ever adds zeros, so T̃ leaves it out there (where the entry is
    // finite it stays, and so do the bits).
    void make(const double* t, const double* rq, const double* z, std::size_t n, double* values,
              std::size_t* columns, std::size_t* starts, const double* scales, const double* mean) {
        std::fill_n(vanished, n, 0);
        vanishing = 0;
        starts[0] = 0;
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t e = starts[i];
            for (std::size_t j = 0; j < n; ++j) {
                double v = times_power_of_two(t[i * n + j], previous[j] - current[i]);
                if (std::isinf(v) && std::isfinite(t[i * n + j]) && vanishes(scales, mean, j)) [[unlikely]] {
                    v = 0.0;
                    if (vanished[j] == 0) ++vanishing;
                    vanished[j] = 1;
                }
                transition[i * n + j] = v;
                process[i * n + j] = times_power_of_two(rq[i * n + j], -current[i]);
                if (v != 0.0) {
                    values[e] = v;
                    columns[e++] = j;
                }
            }
            starts[i + 1] = e;
        }
        if (z) observe(z, n);
        mixed = !std::equal(previous, previous + n, current);
    }

    // z̃ = z D' into `observation`.
    void observe(const double* z, std::size_t n) {
        for (std::size_t j = 0; j < n; ++j) observation[j] = times_power_of_two(z[j], current[j]);
    }
};

// Records that the exponents `e` are in force from step t on.
inline void record_scales(SquareRootPass& out, std::size_t t, const ScaleExponent* e, std::size_t n) {
    out.scale_steps.push_back(t);
    out.scale_exponents.insert(out.scale_exponents.end(), e, e + n);
}

}  // namespace vornak::state_space::detail
