// The local derivative rules that the evaluator's forward and backward passes share:
// elementwise functions, Student-t pieces, the logistic slope and transform
// derivatives, inline so that the per-element loops of both passes compile them in.
// Internal to the evaluator; evaluator.hpp exposes the public forms.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include "base/numerics.hpp"
#include "base/scaled_products.hpp"
#include "evaluator/kernels.hpp"
#include "graph/graph.hpp"

namespace vornak::autodiff::detail {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kLnSqrt2Pi = 0.9189385332046727;        // ln sqrt(2 pi)
constexpr double kHalfNormalConst = 0.2257913526447274;  // ln sqrt(2 pi) - ln 2
constexpr double kLnPi = 1.1447298858494002;
constexpr double kZero = 0.0;  // the absent second operand of an elementwise function

// A scale, rate or probability parameter is valid when positive and finite
// (positive subnormals pass).
inline bool valid_scale(double v) { return v > 0.0 && v < kInf; }
inline bool usable(double v) { return std::isfinite(v) && v != 0.0; }

// 1/s when s is a power of two whose reciprocal is a normal number, else 0. Then
// v * (1/s) and v / s round the same exact value, so they agree bit for bit for
// every v (infinities, NaN and subnormal results included), and the product is
// the cheaper instruction.
inline double exact_reciprocal(double s) {
    const auto bits = std::bit_cast<std::uint64_t>(s);
    const std::uint64_t biased = (bits >> 52) & 0x7ff;  // s = +-2^(biased - 1023) when the fraction is 0
    const bool power_of_two = (bits & ((std::uint64_t{1} << 52) - 1)) == 0;
    return power_of_two && biased >= 1 && biased <= 2045 ? 1.0 / s : 0.0;
}

// e^-|u| / (e^-|u| + 1)^2, the logistic derivative on its overflow-free side.
inline double logistic_slope(double u) {
    const double e = std::exp(-std::fabs(u));
    const double q = e + 1.0;
    return e / (q * q);
}

// The logistic function of x given t = e^-|x| (the same exponential both sides use).
inline double logistic_from(double x, double t) { return x >= 0.0 ? 1.0 / (t + 1.0) : t / (t + 1.0); }

// sp(x) and sp(-x) given t = e^-|x| and L = log1p(t); bit-identical to
// numerics::softplus and numerics::softplus_neg, which compute the same exponential.
inline double softplus_from(double x, double lg1p) { return x > 0.0 ? x + lg1p : lg1p; }
inline double softplus_neg_from(double x, double lg1p) { return x < 0.0 ? lg1p - x : lg1p; }

// Student-t constants that depend only on nu and sigma.
struct StudentTConsts {
    bool valid;
    double k;          // ln G((nu+1)/2) - ln G(nu/2) - (ln nu + ln pi)/2 - ln sigma
    double half_nu1;   // (nu + 1) / 2
    double ln_sigma;
    double ln_nu;
    double ln_nu1;     // ln(nu + 1)
};

inline StudentTConsts student_t_consts(double nu, double sigma) {
    StudentTConsts c{};
    c.valid = valid_scale(nu) && valid_scale(sigma);
    c.half_nu1 = (nu + 1.0) / 2.0;
    c.ln_sigma = std::log(sigma);
    c.ln_nu = std::log(nu);
    c.ln_nu1 = std::log(nu + 1.0);
    c.k = numerics::ln_gamma(c.half_nu1) - numerics::ln_gamma(nu / 2.0) - 0.5 * (c.ln_nu + kLnPi) - c.ln_sigma;
    return c;
}

inline double student_t_logp(const StudentTConsts& c, double x, double mu) {
    if (!c.valid) return -kInf;
    return c.k - c.half_nu1 * numerics::softplus(2.0 * (std::log(std::fabs(x - mu)) - c.ln_sigma) - c.ln_nu);
}

inline double student_t_dx(const StudentTConsts& c, double a, double sp) {
    if (a == 0.0) return 0.0;
    const double mag = std::exp(c.ln_nu1 + std::log(std::fabs(a)) - 2.0 * c.ln_sigma - c.ln_nu - sp);
    if (std::isnan(a)) return kNaN;
    return a > 0.0 ? -mag : mag;
}

inline double student_t_dx_at(const StudentTConsts& c, double x, double mu) {
    const double a = x - mu;
    const double l = 2.0 * (std::log(std::fabs(a)) - c.ln_sigma) - c.ln_nu;
    return student_t_dx(c, a, numerics::softplus(l));
}

// ---------------------------------------------------------------- elementwise rules

// a^b. A square is a * a, the correctly rounded value, which the library's pow does
// not promise (and on glibc misses in about one case in a thousand); it is also a
// fraction of the cost, and squares are what users' potentials write.
inline double power(double a, double b) { return b == 2.0 ? a * a : std::pow(a, b); }

template <ElementwiseOp F>
inline double ew_value(double a, double b) {
    using enum ElementwiseOp;
    if constexpr (F == Add) return a + b;
    else if constexpr (F == Sub) return a - b;
    else if constexpr (F == Mul) return a * b;
    else if constexpr (F == Div) return a / b;
    else if constexpr (F == Pow) return power(a, b);
    else if constexpr (F == Neg) return -a;
    else if constexpr (F == Exp) return std::exp(a);
    else if constexpr (F == Log) return std::log(a);
    else if constexpr (F == Sigmoid) return logistic(a);
    else if constexpr (F == Sqrt) return std::sqrt(a);
    else if constexpr (F == Tanh) return std::tanh(a);
    else if constexpr (F == Softplus) return std::max(a, 0.0) + std::log1p(std::exp(-std::fabs(a)));
    else if constexpr (F == Sin) return std::sin(a);
    else return std::cos(a);
}

template <ElementwiseOp F>
inline std::pair<double, double> ew_derivatives(double a, double b) {
    using enum ElementwiseOp;
    if constexpr (F == Add) return {1.0, 1.0};
    else if constexpr (F == Sub) return {1.0, -1.0};
    else if constexpr (F == Mul) return {b, a};
    else if constexpr (F == Div) {
        const double bb = b * b;
        return {1.0 / b, std::isnormal(bb) ? -a / bb : -a / b / b};
    } else if constexpr (F == Pow) {
        const double da = b == 0.0 ? 0.0 : b * std::pow(a, b - 1.0);
        const double db = (a == 0.0 && b > 0.0) ? 0.0 : std::log(a) * power(a, b);
        return {da, db};
    } else if constexpr (F == Neg) return {-1.0, 0.0};
    else if constexpr (F == Exp) return {std::exp(a), 0.0};
    else if constexpr (F == Log) return {1.0 / a, 0.0};
    else if constexpr (F == Sigmoid) return {logistic_slope(a), 0.0};
    else if constexpr (F == Sqrt) return {0.5 / std::sqrt(a), 0.0};
    else if constexpr (F == Tanh) {
        const double q = logistic_slope(2.0 * a);
        if (std::isnormal(q)) return {4.0 * q, 0.0};
        // Far in the tails the squared denominator underflows first; the half
        // exponent keeps the tiny slope representable.
        const double h = std::exp(-std::fabs(a));
        return {(2.0 * h) * (2.0 * h), 0.0};
    } else if constexpr (F == Softplus) return {logistic(a), 0.0};
    else if constexpr (F == Sin) return {std::cos(a), 0.0};
    else return {-std::sin(a), 0.0};
}

// The adjoints passed to a and b. WantA and WantB name the ones the caller keeps: an
// operand that reaches no parameter needs none, and for Pow with a constant exponent
// that saves ln(a) a^b per element. A wanted adjoint has the same bits either way.
template <ElementwiseOp F, bool WantA = true, bool WantB = true>
inline std::pair<double, double> ew_adjoints(double g, double a, double b) {
    using enum ElementwiseOp;
    if constexpr (F == Log) {
        return {g / a, 0.0};
    } else if constexpr (F == Div) {
        const double ga = g / b;
        double gb = 0.0;
        if constexpr (WantB) {
            const double bb = b * b;
            const double q = std::isnormal(bb) ? -a / bb : (-a / b) / b;
            gb = g * q;
            const bool subnormal_quotient = q != 0.0 && !std::isnormal(q) && std::isnormal(gb);
            const bool lost_product = !usable(gb) && usable(g) && usable(a) && usable(b);
            if (subnormal_quotient || lost_product) {
                const double nums[2] = {g, a};
                const double dens[2] = {b, b};
                if (const auto r = numerics::scaled_ratio(nums, dens)) gb = -*r;
            }
        }
        return {ga, gb};
    } else if constexpr (F == Pow) {
        double ga = 0.0;
        double gb = 0.0;
        if constexpr (WantA) {
            // pow(a, 1) is a itself (an exact result is returned exactly), so a square
            // skips the library call.
            const double da = b == 0.0 ? 0.0 : b * (b == 2.0 ? a : std::pow(a, b - 1.0));
            ga = g * da;
            if (!usable(ga) && usable(g) && usable(a) && usable(b)) {
                const double nums[3] = {g, b, power(a, b)};
                const double dens[1] = {a};
                if (const auto r = numerics::scaled_ratio(nums, dens)) ga = *r;
                else if (const auto p = numerics::scaled_power_product(g, b, a, b - 1.0)) ga = *p;
            }
        }
        if constexpr (WantB) {
            const double db = (a == 0.0 && b > 0.0) ? 0.0 : std::log(a) * power(a, b);
            gb = g * db;
            const double ln_a = std::log(a);
            if (!usable(gb) && usable(g) && usable(a) && usable(ln_a)) {
                const double ab = power(a, b);
                if (usable(ab)) {
                    // g * a^b * ln a on split mantissas: no denominators.
                    const double nums[3] = {g, ab, ln_a};
                    if (const auto r = numerics::scaled_ratio(nums, {})) gb = *r;
                } else if (const auto p = numerics::scaled_power_product(g, ln_a, a, b)) {
                    gb = *p;
                }
            }
        }
        return {ga, gb};
    } else {
        const auto [da, db] = ew_derivatives<F>(a, b);
        return {g * da, g * db};
    }
}

// Calls fn(std::integral_constant<ElementwiseOp, F>) for the runtime function f, so
// that loops are compiled once per function instead of switching per element.
template <class Fn>
decltype(auto) with_elementwise(ElementwiseOp f, Fn&& fn) {
    using enum ElementwiseOp;
    switch (f) {
        case Add: return fn(std::integral_constant<ElementwiseOp, Add>{});
        case Sub: return fn(std::integral_constant<ElementwiseOp, Sub>{});
        case Mul: return fn(std::integral_constant<ElementwiseOp, Mul>{});
        case Div: return fn(std::integral_constant<ElementwiseOp, Div>{});
        case Pow: return fn(std::integral_constant<ElementwiseOp, Pow>{});
        case Neg: return fn(std::integral_constant<ElementwiseOp, Neg>{});
        case Exp: return fn(std::integral_constant<ElementwiseOp, Exp>{});
        case Log: return fn(std::integral_constant<ElementwiseOp, Log>{});
        case Sigmoid: return fn(std::integral_constant<ElementwiseOp, Sigmoid>{});
        case Sqrt: return fn(std::integral_constant<ElementwiseOp, Sqrt>{});
        case Tanh: return fn(std::integral_constant<ElementwiseOp, Tanh>{});
        case Softplus: return fn(std::integral_constant<ElementwiseOp, Softplus>{});
        case Sin: return fn(std::integral_constant<ElementwiseOp, Sin>{});
        case Cos: break;
    }
    return fn(std::integral_constant<ElementwiseOp, Cos>{});
}


// ---------------------------------------------------------------- elementwise maps

// The base's adjoint of a^2 for a non-zero adjoint g, rescue included.
inline double square_base_adjoint(double g, double a) {
    return ew_adjoints<ElementwiseOp::Pow, true, false>(g, a, 2.0).first;
}

// The loops of an elementwise node with a vector or scalar in each place, picked when
// the plan is built. A value loop writes the node's own buffer, which is neither an
// operand's values nor data, so every loop is restrict-qualified and vectorises
// without run-time alias checks (a and b may be one buffer: both are only read).
template <ElementwiseOp F, bool VectorA, bool VectorB>
void map_values(std::size_t n, const double* __restrict a, const double* __restrict b, double* __restrict out) {
    if constexpr (VectorA && VectorB) {
        for (std::size_t i = 0; i < n; ++i) out[i] = ew_value<F>(a[i], b[i]);
    } else if constexpr (VectorA) {
        const double bv = b[0];
        if constexpr (F == ElementwiseOp::Pow) {
            if (bv == 2.0) {
                for (std::size_t i = 0; i < n; ++i) out[i] = a[i] * a[i];
                return;
            }
        }
        for (std::size_t i = 0; i < n; ++i) out[i] = ew_value<F>(a[i], bv);
    } else if constexpr (VectorB) {
        const double av = a[0];
        for (std::size_t i = 0; i < n; ++i) out[i] = ew_value<F>(av, b[i]);
    } else {
        const double v = ew_value<F>(a[0], b[0]);
        for (std::size_t i = 0; i < n; ++i) out[i] = v;
    }
}

template <ElementwiseOp F>
void map_forward(std::size_t n, const double* a, std::size_t sa, const double* b, std::size_t sb, double* out) {
    if (sa && sb) map_values<F, true, true>(n, a, b, out);
    else if (sa) map_values<F, true, false>(n, a, b, out);
    else if (sb) map_values<F, false, true>(n, a, b, out);
    else map_values<F, false, false>(n, a, b, out);
}

// Which of an elementwise node and its operands step through elements, for the
// backward loops.
enum class EwShape : std::uint8_t {
    Scalar,        // a scalar node of scalars
    Vectors,       // a vector node of two vectors
    ScalarVector,  // a vector node, a scalar a broadcast against a vector b
    VectorScalar,  // a vector node, a vector a against a scalar b (or none)
    Strided,       // anything else, strides read at run time
};

inline EwShape ew_shape(std::size_t sadj, std::size_t sa, std::size_t sb) {
    if (!sadj) return sa || sb ? EwShape::Strided : EwShape::Scalar;
    if (sa && sb) return EwShape::Vectors;
    if (sb) return EwShape::ScalarVector;
    if (sa) return EwShape::VectorScalar;
    return EwShape::Strided;
}

// The adjoints of one elementwise node of shape S into ga and gb (kept where WantA,
// WantB). Skipping zero adjoints is part of the rule: it keeps 0 * inf and 0 * NaN
// partials out of the sums; the branch-free loops compute every element and leave
// the operands' adjoints as they were where the node's is zero. The strides are read
// for Strided only.
template <ElementwiseOp F, bool WantA, bool WantB, EwShape S>
void map_adjoints(std::size_t n, const double* adj, const double* a, const double* b, double* ga, double* gb,
                  std::size_t sadj = 0, std::size_t sa = 0, std::size_t sb = 0) {
    using enum ElementwiseOp;
    if constexpr (S == EwShape::Scalar) {
        const double g = *adj;
        if (g == 0.0) return;
        const auto [da, db] = ew_adjoints<F, WantA, WantB>(g, *a, *b);
        if constexpr (WantA) *ga += da;
        if constexpr (WantB) *gb += db;
    } else if constexpr (S == EwShape::ScalarVector || S == EwShape::VectorScalar) {
        // A scalar broadcast against a vector: the scalar's adjoint is one sum of the
        // element partials in lane_sum's fixed order (a skipped element adds -0, which
        // changes nothing), the vector's adjoints are written element by element.
        if constexpr (F == Div && S == EwShape::VectorScalar && WantA && !WantB) {
            // A vector divided by a scalar that reaches no parameter: as over two vectors.
            kernels::quotient_adjoints<simd::f64x2, true>(adj, b, ga, n);
            return;
        }
        if constexpr (F == Pow && S == EwShape::VectorScalar && WantA && !WantB) {
            // A square's base: two elements at a time, the rare element whose product
            // leaves the usable range through the element rule and its rescue.
            if (*b == 2.0) {
                kernels::square_adjoints<simd::f64x2>(adj, a, ga, n, square_base_adjoint);
                return;
            }
        }
        if constexpr (F == Add || F == Sub || F == Mul) {
            // Partials with no library call and no rescue: two elements at a time.
            using V = simd::f64x2;
            if constexpr (S == EwShape::ScalarVector) {
                const double total = kernels::broadcast_adjoints<V, F, true, WantA, WantB>(adj, *a, b, gb, n);
                if constexpr (WantA) *ga += total;
            } else {
                const double total = kernels::broadcast_adjoints<V, F, false, WantB, WantA>(adj, *b, a, ga, n);
                if constexpr (WantB) *gb += total;
            }
        } else if constexpr (S == EwShape::ScalarVector) {
            const double av = *a;
            double* __restrict gv = gb;
            const double total = kernels::lane_sum(n, [&](std::size_t i) {
                const double g = adj[i];
                if (g == 0.0) return -0.0;
                const auto [da, db] = ew_adjoints<F, WantA, WantB>(g, av, b[i]);
                if constexpr (WantB) gv[i] += db;
                return da;
            });
            if constexpr (WantA) *ga += total;
        } else {
            const double bv = *b;
            double* __restrict gv = ga;
            const double total = kernels::lane_sum(n, [&](std::size_t i) {
                const double g = adj[i];
                if (g == 0.0) return -0.0;
                const auto [da, db] = ew_adjoints<F, WantA, WantB>(g, a[i], bv);
                if constexpr (WantA) gv[i] += da;
                return db;
            });
            if constexpr (WantB) *gb += total;
        }
    } else if constexpr (S == EwShape::Vectors) {
        if constexpr (F == Div && WantA && !WantB) {
            // A quotient's adjoint g / b alone (b is data, or reaches no parameter),
            // two elements per division.
            kernels::quotient_adjoints<simd::f64x2>(adj, b, ga, n);
        } else if constexpr (F == Add || F == Sub || F == Mul) {
            kernels::arithmetic_adjoints<simd::f64x2, F, WantA, WantB>(adj, a, b, ga, gb, n);
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                const double g = adj[i];
                if (g == 0.0) continue;
                const auto [da, db] = ew_adjoints<F, WantA, WantB>(g, a[i], b[i]);
                if constexpr (WantA) ga[i] += da;
                if constexpr (WantB) gb[i] += db;
            }
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            const double g = adj[i * sadj];
            if (g == 0.0) continue;
            const auto [da, db] = ew_adjoints<F, WantA, WantB>(g, a[i * sa], b[i * sb]);
            if constexpr (WantA) ga[i * sa] += da;
            if constexpr (WantB) gb[i * sb] += db;
        }
    }
}

template <ElementwiseOp F, bool WantA, bool WantB>
void map_backward_into(std::size_t n, const double* adj, std::size_t sadj, const double* a, std::size_t sa,
                       const double* b, std::size_t sb, double* ga, double* gb) {
    switch (ew_shape(sadj, sa, sb)) {
        case EwShape::Scalar: map_adjoints<F, WantA, WantB, EwShape::Scalar>(n, adj, a, b, ga, gb); return;
        case EwShape::Vectors: map_adjoints<F, WantA, WantB, EwShape::Vectors>(n, adj, a, b, ga, gb); return;
        case EwShape::ScalarVector:
            map_adjoints<F, WantA, WantB, EwShape::ScalarVector>(n, adj, a, b, ga, gb);
            return;
        case EwShape::VectorScalar:
            map_adjoints<F, WantA, WantB, EwShape::VectorScalar>(n, adj, a, b, ga, gb);
            return;
        case EwShape::Strided:
            map_adjoints<F, WantA, WantB, EwShape::Strided>(n, adj, a, b, ga, gb, sadj, sa, sb);
            return;
    }
}

// The adjoints of one elementwise node into ga and gb; a null pointer marks an
// operand whose adjoint is not wanted (data, or nothing that reaches a parameter).
template <ElementwiseOp F>
void map_backward(std::size_t n, const double* adj, std::size_t sadj, const double* a, std::size_t sa,
                  const double* b, std::size_t sb, double* ga, double* gb) {
    if (ga && gb) map_backward_into<F, true, true>(n, adj, sadj, a, sa, b, sb, ga, gb);
    else if (ga) map_backward_into<F, true, false>(n, adj, sadj, a, sa, b, sb, ga, gb);
    else if (gb) map_backward_into<F, false, true>(n, adj, sadj, a, sa, b, sb, ga, gb);
}

// ---------------------------------------------------------------- elementwise instructions

// A plain elementwise instruction runs through two function pointers set when the
// plan is built: the function, the operand shapes and the wanted adjoints are fixed
// then, so an evaluation pays one indirect call per node and pass.
using ElementwiseRun = void (*)(const Instr&);

template <ElementwiseOp F, bool VectorA, bool VectorB>
void run_values(const Instr& in) {
    map_values<F, VectorA, VectorB>(in.n, in.va, in.vb, in.out);
}

template <ElementwiseOp F, bool WantA, bool WantB, EwShape S>
void run_adjoints(const Instr& in) {
    if constexpr (S == EwShape::Strided)
        map_adjoints<F, WantA, WantB, S>(in.n, in.adj, in.va, in.vb, in.ga, in.gb, in.steps >> 2, in.steps & 1,
                                         (in.steps >> 1) & 1);
    else map_adjoints<F, WantA, WantB, S>(in.n, in.adj, in.va, in.vb, in.ga, in.gb);
}

inline void run_nothing(const Instr&) {}

// A vector squared by a constant exponent 2, known when the plan is built.
inline void run_square_values(const Instr& in) {
    const double* __restrict a = in.va;
    double* __restrict out = in.out;
    for (std::size_t i = 0; i < in.n; ++i) out[i] = a[i] * a[i];
}

inline void run_square_adjoints(const Instr& in) {
    kernels::square_adjoints<simd::f64x2>(in.adj, in.va, in.ga, in.n, square_base_adjoint);
}

// The value and adjoint loops of an elementwise node computing f. sa, sb and sadj say
// whether a, b and the node step through elements (b is absent for a one-operand
// function); want_a and want_b whether the operands' adjoints are wanted; square
// whether b is the constant 2.
inline std::pair<ElementwiseRun, ElementwiseRun> elementwise_runs(ElementwiseOp f, std::size_t sadj, std::size_t sa,
                                                                  std::size_t sb, bool want_a, bool want_b,
                                                                  bool square) {
    using enum ElementwiseOp;
    const EwShape shape = ew_shape(sadj, sa, sb);
    if (f == Pow && square && shape == EwShape::VectorScalar && !want_b)
        return {&run_square_values, want_a ? &run_square_adjoints : &run_nothing};
    return with_elementwise(f, [&](auto fc) -> std::pair<ElementwiseRun, ElementwiseRun> {
        constexpr ElementwiseOp F = decltype(fc)::value;
        constexpr bool binary = F == Add || F == Sub || F == Mul || F == Div || F == Pow;
        const auto backward = [&]<bool WantA, bool WantB>() -> ElementwiseRun {
            switch (shape) {
                case EwShape::Scalar: return &run_adjoints<F, WantA, WantB, EwShape::Scalar>;
                case EwShape::VectorScalar: return &run_adjoints<F, WantA, WantB, EwShape::VectorScalar>;
                case EwShape::Strided: break;
                case EwShape::Vectors:
                    if constexpr (binary) return &run_adjoints<F, WantA, WantB, EwShape::Vectors>;
                    break;
                case EwShape::ScalarVector:
                    if constexpr (binary) return &run_adjoints<F, WantA, WantB, EwShape::ScalarVector>;
                    break;
            }
            return &run_adjoints<F, WantA, WantB, EwShape::Strided>;
        };
        ElementwiseRun values = nullptr;
        ElementwiseRun adjoints = &run_nothing;
        if constexpr (binary) {
            if (sa && sb) values = &run_values<F, true, true>;
            else if (sb) values = &run_values<F, false, true>;
            if (want_a && want_b) adjoints = backward.template operator()<true, true>();
            else if (want_b) adjoints = backward.template operator()<false, true>();
        }
        if (!values) values = sa ? &run_values<F, true, false> : &run_values<F, false, false>;
        if (want_a && !want_b) adjoints = backward.template operator()<true, false>();
        return {values, adjoints};
    });
}

// d/dx of a parameter transform at x.
inline double transform_derivative(const ParamTransform& t, double x) {
    switch (t.kind) {
        case ParamTransform::Kind::Identity: return 1.0;
        case ParamTransform::Kind::Exp: return std::exp(x);
        case ParamTransform::Kind::Logistic: return logistic_slope(x);
        case ParamTransform::Kind::Interval: {
            const double w = t.upper - t.lower;
            const double d = logistic_slope(x);
            if (std::isinf(w) || std::isnan(w) || std::isnormal(d)) return d * w;
            const double h = std::exp(-std::fabs(x) / 2.0);
            return h * (h * w);
        }
    }
    return 1.0;
}

}  // namespace vornak::autodiff::detail
