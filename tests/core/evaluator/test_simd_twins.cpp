// The SSE2 paths against their portable twins on the same inputs: exp and log1p,
// every observation and elementwise kernel of the evaluator, and the ChaCha8 block.
// Both twins are compiled into this binary, and every output must agree bit for bit;
// a machine without SSE2 has only the portable twin and skips the comparison.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "base/random.hpp"
#include "base/simd_math.hpp"
#include "evaluator/kernels.hpp"
#include "evaluator/rules.hpp"

using namespace vornak;
namespace kernels = autodiff::kernels;

namespace {

using Plain = simd::PlainPair;
#if VORNAK_HAVE_SSE2
using Sse2 = simd::Sse2Pair;
#else
using Sse2 = simd::PlainPair;
#endif

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Same bits, except that a NaN only has to meet a NaN: its sign and payload are not
// part of the promise. Which operand's NaN an operation passes on depends on operand
// order, which the compiler may swap at another optimisation level (at -O1 with the
// sanitizers a plain product gave NaN where the SSE2 one gave -NaN).
void expect_same_bits(const std::vector<double>& plain, const std::vector<double>& sse2, const std::string& what) {
    ASSERT_EQ(plain.size(), sse2.size()) << what;
    for (std::size_t i = 0; i < plain.size(); ++i)
        if (std::bit_cast<std::uint64_t>(plain[i]) != std::bit_cast<std::uint64_t>(sse2[i]) &&
            !(std::isnan(plain[i]) && std::isnan(sse2[i]))) {
            ADD_FAILURE() << what << ": output " << i << " is " << plain[i] << " (plain) and " << sse2[i] << " (SSE2)";
            return;
        }
}

// ---------------------------------------------------------------- exp and log1p

// Arguments in lane pairs: every value in the first lane with its neighbour in the
// second, so that a lane could not borrow from the other unnoticed.
template <class V, class F>
std::vector<double> sweep(const std::vector<double>& args, F f) {
    std::vector<double> out;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        const V r = f(V{args[i], args[i + 1]});
        out.push_back(r[0]);
        out.push_back(r[1]);
    }
    return out;
}

TEST(SimdTwins, ExpAndLog1pSweeps) {
    if (!VORNAK_HAVE_SSE2) GTEST_SKIP() << "no SSE2 twin on this machine";
    std::vector<double> xs = {kNaN, -kInf, kInf, 0.0, -0.0, 1e-300, -1e-300, 4.9406564584124654e-324,
                              -745.2, -745.13, -708.4, 709.78, 709.79, 0.6931471805599453};
    for (double x = -750.0; x <= 712.0; x += 0.00731) xs.push_back(x);
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> near(-0.7, 0.7);
    for (int i = 0; i < 200000; ++i) xs.push_back(near(rng));
    const auto exp_of = [](auto v) { return simd::exp(v); };
    expect_same_bits(sweep<Plain>(xs, exp_of), sweep<Sse2>(xs, exp_of), "exp");

    std::vector<double> inside;
    for (double x = simd::kExpNormalLow; x <= simd::kExpNormalHigh; x += 0.0137) inside.push_back(x);
    const auto short_exp = [](auto v) { return simd::exp_normal_range(v); };
    expect_same_bits(sweep<Plain>(inside, short_exp), sweep<Sse2>(inside, short_exp), "exp_normal_range");

    std::vector<double> ts = {kNaN, 0.0, 1.0, 0.5, std::nextafter(0.5, 0.0), 4.9406564584124654e-324};
    for (double t = 0.0; t <= 1.0; t += 1.0 / 262144.0) ts.push_back(t);
    for (double a = 0.0; a < 745.0; a += 0.0131) ts.push_back(std::exp(-a));
    const auto log1p_of = [](auto v) { return simd::log1p_unit(v); };
    expect_same_bits(sweep<Plain>(ts, log1p_of), sweep<Sse2>(ts, log1p_of), "log1p_unit");
}

// ---------------------------------------------------------------- observation kernels

// One set of random observations and predictors shared by every kernel. n is not a
// multiple of 8 and spans several blocks, so padding and tails are exercised.
struct Inputs {
    static constexpr std::size_t n = 1003;
    static constexpr std::size_t k = 11;  // columns of the linear predictor: passes of 6 and 5
    std::vector<double> eta, y, ln_y, counts, flips, adjoints;
    std::vector<double> coefs;
    std::vector<std::vector<double>> columns;
    std::vector<autodiff::detail::LinearTerm> terms;
    double sigma = 0.7;

    Inputs() {
        std::mt19937_64 rng(5);
        std::normal_distribution<double> normal;
        std::uniform_real_distribution<double> uniform;
        for (std::size_t i = 0; i < n; ++i) {
            // Mostly moderate predictors, with extremes that leave the short exponential's
            // range, signed zeros and tiny values.
            double e = 3.0 * normal(rng);
            if (i % 97 == 3) e = 800.0 * (uniform(rng) - 0.5) * 2.0;
            if (i % 131 == 7) e = i % 2 ? -0.0 : 0.0;
            if (i % 151 == 11) e = 1e-310;
            eta.push_back(e);
            y.push_back(2.0 * normal(rng));
            ln_y.push_back(std::log(std::exp(normal(rng))));
            counts.push_back(std::floor(8.0 * uniform(rng)));
            flips.push_back(uniform(rng) < 0.5 ? -0.0 : 0.0);
            adjoints.push_back(normal(rng));
        }
        for (std::size_t t = 0; t < k; ++t) {
            coefs.push_back(normal(rng));
            columns.emplace_back();
            for (std::size_t i = 0; i < n; ++i) columns.back().push_back(normal(rng));
        }
        for (std::size_t t = 0; t < k; ++t) terms.push_back(autodiff::detail::LinearTerm{0, columns[t].data()});
    }
};

const Inputs& inputs() {
    static const Inputs in;
    return in;
}

constexpr std::size_t padded(std::size_t n) { return (n + 7) / 8 * 8; }

// Every row in one block, as a term without a fused predictor runs.
const auto all_rows = [](const auto& block) { block(std::size_t{0}, Inputs::n); };

// Each kernel as run<V>(inputs), returning every number it produced.
struct NormalForward {
    template <class V>
    static std::vector<double> run(const Inputs& in) {
        std::vector<double> keep(padded(in.n));
        const double sum = kernels::paired_terms(kernels::StoredPredictor<V>{in.eta.data()}, in.y.data(), keep.data(),
                                                 in.n, kernels::NormalTerm{in.sigma});
        keep.push_back(sum);
        return keep;
    }
};

struct LogNormalForward {
    template <class V>
    static std::vector<double> run(const Inputs& in) {
        std::vector<double> keep(padded(in.n));
        const double sum = kernels::paired_terms(kernels::StoredPredictor<V>{in.eta.data()}, in.ln_y.data(),
                                                 keep.data(), in.n, kernels::LogNormalTerm{in.sigma, -0.35});
        keep.push_back(sum);
        return keep;
    }
};

// A linear predictor of eleven columns fused with its Normal term.
struct FusedPredictorForward {
    template <class V>
    static std::vector<double> run(const Inputs& in) {
        std::vector<double> out(in.n), keep(padded(in.n));
        const double sum = kernels::linear_predictor<V>(
            0.25, in.k, in.n, out.data(), [&](std::size_t t) { return in.coefs[t]; },
            [&](std::size_t t) { return in.columns[t].data(); },
            [&](const auto& eta) {
                return kernels::paired_terms(eta, in.y.data(), keep.data(), in.n, kernels::NormalTerm{in.sigma});
            });
        out.insert(out.end(), keep.begin(), keep.end());
        out.push_back(sum);
        return out;
    }
};

// The same with the predictor shifted by a scalar before the term reads it, as a
// dense product and the shift the compiler puts after it run fused.
struct ShiftedPredictorForward {
    template <class V>
    static std::vector<double> run(const Inputs& in) {
        std::vector<double> out(in.n), shifted(in.n), keep(padded(in.n));
        const double sum = kernels::linear_predictor<V>(
            0.0, in.k, in.n, out.data(), [&](std::size_t t) { return in.coefs[t]; },
            [&](std::size_t t) { return in.columns[t].data(); },
            [&](const auto& eta) {
                const kernels::ShiftedPredictor<std::decay_t<decltype(eta)>> shift{eta, -0.7, shifted.data()};
                return kernels::paired_terms(shift, in.y.data(), keep.data(), in.n, kernels::NormalTerm{in.sigma});
            });
        out.insert(out.end(), shifted.begin(), shifted.end());
        out.insert(out.end(), keep.begin(), keep.end());
        out.push_back(sum);
        return out;
    }
};

struct BernoulliForward {
    template <class V>
    static std::vector<double> run(const Inputs& in) {
        std::vector<double> slope(padded(in.n)), work(4 * kernels::kObsBlock);
        const double sum = kernels::bernoulli_binary_terms<V>(in.eta.data(), in.flips.data(), in.n, slope.data(),
                                                               work.data());
        slope.push_back(sum);
        return slope;
    }
};

struct PoissonRates {
    template <class V>
    static std::vector<double> run(const Inputs& in) {
        std::vector<double> rate(padded(in.n)), work(4 * kernels::kObsBlock);
        kernels::exp_all<V>(in.eta.data(), in.n, rate.data(), work.data());
        rate.resize(in.n);
        return rate;
    }
};

struct ExponentialForward {
    template <class V>
    static std::vector<double> run(const Inputs& in) {
        std::vector<double> rate(padded(in.n)), work(4 * kernels::kObsBlock);
        const double sum =
            kernels::exponential_log_terms<V>(in.eta.data(), in.counts.data(), in.n, rate.data(), work.data());
        rate.resize(in.n);
        rate.push_back(sum);
        return rate;
    }
};

// The Normal backward pass from residuals, over adjoints that were zero-filled and
// over ones that were not, with a finite and an overflowing g / sigma, and with no
// adjoints wanted.
struct NormalBackward {
    template <class V>
    static std::vector<double> run(const Inputs& in) {
        std::vector<double> out;
        for (const double g : {1.5, 1e308})
            for (const bool assign : {false, true}) {
                std::vector<double> pa = in.adjoints;
                const double spread =
                    kernels::normal_backward<V>(in.y.data(), in.n, g, in.sigma, pa.data(), assign, all_rows);
                out.insert(out.end(), pa.begin(), pa.end());
                out.push_back(spread);
            }
        out.push_back(kernels::normal_backward<V>(in.y.data(), in.n, 1.5, in.sigma, nullptr, false, all_rows));
        return out;
    }
};

// The rate-based backward passes, and the slopes of BernoulliLogit.
struct RateBackward {
    template <class V>
    static std::vector<double> run(const Inputs& in) {
        std::vector<double> out;
        for (const bool assign : {false, true}) {
            std::vector<double> pa = in.adjoints;
            kernels::bernoulli_backward<V>(in.y.data(), -0.75, pa.data(), assign, all_rows);
            kernels::poisson_backward<V>(in.counts.data(), in.ln_y.data(), 0.5, pa.data(), assign, all_rows);
            kernels::exponential_backward<V>(in.counts.data(), in.ln_y.data(), 2.0, pa.data(), assign, all_rows);
            out.insert(out.end(), pa.begin(), pa.end());
        }
        return out;
    }
};

// A quotient's numerator adjoints, with zero adjoints where the divisor is zero,
// infinite or NaN, and an odd length for the tail; then with one scalar divisor.
struct QuotientBackward {
    template <class V>
    static std::vector<double> run(const Inputs& in) {
        std::vector<double> g = in.adjoints, b = in.y, ga = in.eta;
        for (std::size_t i = 0; i < in.n; i += 4) g[i] = i % 8 ? -0.0 : 0.0;
        for (std::size_t i = 0; i < in.n; i += 6) b[i] = i % 12 == 0 ? 0.0 : kInf;
        for (std::size_t i = 4; i < in.n; i += 8) b[i] = kNaN;
        for (std::size_t i = 5; i < in.n; i += 14) g[i] = kNaN;
        kernels::quotient_adjoints<V>(g.data(), b.data(), ga.data(), in.n);
        // One divisor for every element: moderate, zero, infinite and NaN.
        for (const double d : {1.5, 0.0, kInf, kNaN}) {
            std::vector<double> by_one = in.eta;
            kernels::quotient_adjoints<V, true>(g.data(), &d, by_one.data(), in.n);
            ga.insert(ga.end(), by_one.begin(), by_one.end());
        }
        return ga;
    }
};

// The adjoints of sums, differences and products over vectors, each operand's alone
// and both (also into one array, as for a node reading one vector twice), with zero
// adjoints where the operands are infinite or NaN and NaN and infinite adjoints.
struct ArithmeticBackward {
    template <class V>
    static std::vector<double> run(const Inputs& in) {
        std::vector<double> g = in.adjoints, a = in.eta, b = in.y;
        for (std::size_t i = 0; i < in.n; i += 4) g[i] = i % 8 ? -0.0 : 0.0;
        for (std::size_t i = 0; i < in.n; i += 6) a[i] = i % 12 == 0 ? kInf : kNaN;
        for (std::size_t i = 3; i < in.n; i += 10) b[i] = i % 20 == 3 ? -kInf : kNaN;
        for (std::size_t i = 5; i < in.n; i += 14) g[i] = i % 28 == 5 ? kNaN : -kInf;
        std::vector<double> out;
        const auto run_function = [&](auto f) {
            constexpr ElementwiseOp F = decltype(f)::value;
            std::vector<double> ga(in.n, 0.25), gb(in.n, -0.5), only_a(in.n, 0.25), only_b(in.n, -0.5), one(in.n, 1.0);
            kernels::arithmetic_adjoints<V, F, true, true>(g.data(), a.data(), b.data(), ga.data(), gb.data(), in.n);
            kernels::arithmetic_adjoints<V, F, true, false>(g.data(), a.data(), b.data(), only_a.data(), nullptr, in.n);
            kernels::arithmetic_adjoints<V, F, false, true>(g.data(), a.data(), b.data(), nullptr, only_b.data(), in.n);
            kernels::arithmetic_adjoints<V, F, true, true>(g.data(), a.data(), a.data(), one.data(), one.data(), in.n);
            for (const auto* v : {&ga, &gb, &only_a, &only_b, &one}) out.insert(out.end(), v->begin(), v->end());
        };
        run_function(std::integral_constant<ElementwiseOp, ElementwiseOp::Add>{});
        run_function(std::integral_constant<ElementwiseOp, ElementwiseOp::Sub>{});
        run_function(std::integral_constant<ElementwiseOp, ElementwiseOp::Mul>{});
        return out;
    }
};

// The same three functions with a scalar broadcast against the vector, in either
// place, with either adjoint alone and both, on lengths with and without a tail:
// the vector's adjoints and the scalar's lane sums.
struct BroadcastBackward {
    template <class V>
    static std::vector<double> run(const Inputs& in) {
        std::vector<double> g = in.adjoints, v = in.eta;
        for (std::size_t i = 0; i < in.n; i += 4) g[i] = i % 8 ? -0.0 : 0.0;
        for (std::size_t i = 0; i < in.n; i += 6) v[i] = i % 12 == 0 ? kInf : kNaN;
        for (std::size_t i = 5; i < in.n; i += 14) g[i] = i % 28 == 5 ? kNaN : -kInf;
        std::vector<double> out;
        const auto run_function = [&](auto f) {
            constexpr ElementwiseOp F = decltype(f)::value;
            for (const std::size_t n : {std::size_t{5}, std::size_t{8}, std::size_t{13}, in.n}) {
                for (const double s : {1.5, -0.0, kInf, kNaN}) {
                    std::vector<double> both(n, 0.25), alone(n, 0.25), first(n, 0.25);
                    out.push_back(kernels::broadcast_adjoints<V, F, false, true, true>(g.data(), s, v.data(), both.data(), n));
                    out.push_back(kernels::broadcast_adjoints<V, F, false, true, false>(g.data(), s, v.data(), nullptr, n));
                    kernels::broadcast_adjoints<V, F, false, false, true>(g.data(), s, v.data(), alone.data(), n);
                    out.push_back(kernels::broadcast_adjoints<V, F, true, true, true>(g.data(), s, v.data(), first.data(), n));
                    for (const auto* w : {&both, &alone, &first}) out.insert(out.end(), w->begin(), w->end());
                }
            }
        };
        run_function(std::integral_constant<ElementwiseOp, ElementwiseOp::Add>{});
        run_function(std::integral_constant<ElementwiseOp, ElementwiseOp::Sub>{});
        run_function(std::integral_constant<ElementwiseOp, ElementwiseOp::Mul>{});
        return out;
    }
};

// A square's base adjoints: moderate inputs (the two-lane pass), then inputs whose
// products overflow or underflow (every element through the rule), with zero
// adjoints where the base is infinite or NaN and lengths with and without a tail.
struct SquareBackward {
    template <class V>
    static std::vector<double> run(const Inputs& in) {
        const auto rule = [](double g, double a) {
            return autodiff::detail::ew_adjoints<ElementwiseOp::Pow, true, false>(g, a, 2.0).first;
        };
        std::vector<double> g = in.adjoints, a = in.eta;
        for (std::size_t i = 0; i < in.n; i += 4) g[i] = i % 8 ? -0.0 : 0.0;
        for (std::size_t i = 0; i < in.n; i += 8) a[i] = i % 16 ? kInf : kNaN;
        std::vector<double> extreme_g = g, extreme_a = a;
        extreme_g[9] = 1e300;
        extreme_a[9] = 1e200;  // overflows
        extreme_g[13] = 1e-300;
        extreme_a[13] = 1e-200;  // underflows
        extreme_a[17] = 0.0;
        std::vector<double> out;
        for (const std::size_t n : {std::size_t{7}, std::size_t{8}, std::size_t{16}, in.n}) {
            for (const bool extreme : {false, true}) {
                std::vector<double> ga(n, 0.25);
                kernels::square_adjoints<V>((extreme ? extreme_g : g).data(), (extreme ? extreme_a : a).data(),
                                            ga.data(), n, rule);
                out.insert(out.end(), ga.begin(), ga.end());
            }
        }
        return out;
    }
};

// A Normal span prior's adjoints, for a span with and without a tail, with infinite
// and NaN entries and an infinite adjoint.
struct SpanNormalBackward {
    template <class V>
    static std::vector<double> run(const Inputs& in) {
        std::vector<double> x(in.eta.begin(), in.eta.begin() + 64);
        x[3] = kInf;
        x[10] = kNaN;
        std::vector<double> out;
        for (const std::size_t n : {std::size_t{7}, std::size_t{64}}) {
            for (const double g : {1.0, -0.5, kInf}) {
                std::vector<double> gs(in.adjoints.begin(), in.adjoints.begin() + n);
                kernels::span_normal_adjoints<V>(x.data(), gs.data(), n, g, 0.3, 0.25);
                out.insert(out.end(), gs.begin(), gs.end());
            }
        }
        return out;
    }
};

// Gather indices of 64 rows: in group order, and shuffled over five groups.
std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>> group_orders() {
    std::vector<std::uint64_t> order(64), shuffled(64);
    for (std::size_t i = 0; i < 64; ++i) {
        order[i] = i;
        shuffled[i] = (i * 7) % 5;
    }
    return {order, shuffled};
}

// run_form(scale form, shift form) as compile-time constants for spellings of
// mu + s * x[k] covering every scale and shift form; those with Op::ScaleVector only
// when ScaleVector.
template <bool ScaleVector, class Run>
void affine_forms(const Run& run_form) {
    using Plan = autodiff::detail::AffineGatherPlan;
    using SC = std::integral_constant<Plan::Scale, Plan::Scale::ScalarFirst>;
    using SS = std::integral_constant<Plan::Scale, Plan::Scale::ScalarSecond>;
    using SV = std::integral_constant<Plan::Scale, Plan::Scale::ScaleVector>;
    using HV = std::integral_constant<Plan::Shift, Plan::Shift::ShiftVector>;
    using HF = std::integral_constant<Plan::Shift, Plan::Shift::ScalarFirst>;
    using HS = std::integral_constant<Plan::Shift, Plan::Shift::ScalarSecond>;
    run_form(SC{}, HV{});
    run_form(SC{}, HF{});
    run_form(SS{}, HS{});
    if constexpr (ScaleVector) {
        run_form(SV{}, HV{});
        run_form(SV{}, HS{});
    }
}

// The backward rules of a fused mu + s * x[k] in each form, in group order and
// shuffled, for lengths with and without a tail and above eight (shared lanes), on
// adjoints with zeros where the gathered values are infinite or NaN, and with an
// infinite or NaN scale.
struct AffineBackward {
    template <class V>
    static std::vector<double> run(const Inputs& in) {
        std::vector<double> g(in.adjoints.begin(), in.adjoints.begin() + 64);
        std::vector<double> x(in.eta.begin(), in.eta.begin() + 64);
        for (std::size_t i = 0; i < 64; i += 3) g[i] = i % 2 ? -0.0 : 0.0;
        for (std::size_t i = 0; i < 64; i += 5) x[i] = i % 2 ? kInf : kNaN;
        g[7] = kNaN;
        g[10] = kInf;
        const auto [order, shuffled] = group_orders();
        std::vector<double> out;
        const auto run_form = [&](auto sf, auto hf) {
            for (const std::size_t n : {std::size_t{5}, std::size_t{8}, std::size_t{13}, std::size_t{64}}) {
                for (const double s : {1.5, -0.0, kInf, kNaN}) {
                    std::vector<double> scaled(n), gathered(n), gs(64, 0.5);
                    const auto a = kernels::affine_adjoints<V, decltype(sf)::value, decltype(hf)::value, true>(
                        g.data(), x.data(), s, order.data(), scaled.data(), gathered.data(), gs.data(), n);
                    const auto b = kernels::affine_adjoints<V, decltype(sf)::value, decltype(hf)::value, false>(
                        g.data(), x.data(), s, shuffled.data(), scaled.data(), gathered.data(), gs.data(), n);
                    out.insert(out.end(), {a.first, a.second, b.first, b.second});
                    out.insert(out.end(), scaled.begin(), scaled.end());
                    out.insert(out.end(), gathered.begin(), gathered.end());
                    out.insert(out.end(), gs.begin(), gs.end());
                }
            }
        };
        affine_forms<true>(run_form);
        return out;
    }
};

// A Normal term over (mu + s * x[k]) / d in one pass, forward and backward, in each
// product form, in group order and shuffled, with and without the quotient, for
// lengths with and without a tail and above eight, with infinite and NaN values among
// the gathered parameters and zero divisors (zero adjoints meeting infinite partials).
struct AffineNormal {
    template <class V>
    static std::vector<double> run(const Inputs& in) {
        using Plan = autodiff::detail::AffineGatherPlan;
        std::vector<double> x(in.eta.begin(), in.eta.begin() + 64);
        std::vector<double> d(in.y.begin(), in.y.begin() + 64);
        for (std::size_t i = 0; i < 64; i += 5) x[i] = i % 2 ? kInf : kNaN;
        for (std::size_t i = 1; i < 64; i += 7) d[i] = i % 2 ? 0.0 : -0.0;
        const auto [order, shuffled] = group_orders();
        std::vector<double> out;
        const auto run_form = [&](auto sf, auto hf) {
            constexpr auto SF = decltype(sf)::value;
            constexpr auto HF = decltype(hf)::value;
            for (const std::size_t n : {std::size_t{5}, std::size_t{8}, std::size_t{13}, std::size_t{64}}) {
                for (const bool in_order : {true, false}) {
                    const double s = 1.5, mu = -0.25;
                    std::vector<double> gathered(n), scaled(n), shifted(n), quotient(n), keep(n);
                    std::vector<double> gathered_adj(n), scaled_adj(n), shifted_adj(n), quotient_adj(n);
                    std::vector<double> gs(64, 0.5);
                    Plan p{};
                    p.s = &s;
                    p.mu = &mu;
                    p.gathered = gathered.data();
                    p.scaled = scaled.data();
                    p.shifted = shifted.data();
                    p.gathered_adj = gathered_adj.data();
                    p.scaled_adj = scaled_adj.data();
                    p.shifted_adj = shifted_adj.data();
                    const std::uint64_t* k = in_order ? order.data() : shuffled.data();
                    const auto both = [&](auto divide) {
                        constexpr bool Divide = decltype(divide)::value;
                        const double sum = in_order
                            ? kernels::affine_normal_terms<V, SF, HF, true, Divide>(
                                  p, x.data(), k, d.data(), quotient.data(), in.y.data(), keep.data(), n,
                                  kernels::NormalTerm{0.7})
                            : kernels::affine_normal_terms<V, SF, HF, false, Divide>(
                                  p, x.data(), k, d.data(), quotient.data(), in.y.data(), keep.data(), n,
                                  kernels::ReciprocalNormalTerm{0.5});
                        const auto sums = in_order
                            ? kernels::affine_normal_adjoints<V, SF, HF, true, Divide>(
                                  p, keep.data(), 1.25, d.data(), quotient_adj.data(), k, gs.data(), n)
                            : kernels::affine_normal_adjoints<V, SF, HF, false, Divide>(
                                  p, keep.data(), 1.25, d.data(), quotient_adj.data(), k, gs.data(), n);
                        out.push_back(sum);
                        out.insert(out.end(), sums.begin(), sums.end());
                        for (const auto* v : {&gathered, &scaled, &shifted, &quotient, &keep, &gathered_adj, &scaled_adj,
                                              &shifted_adj, &quotient_adj, &gs})
                            out.insert(out.end(), v->begin(), v->end());
                    };
                    both(std::true_type{});
                    both(std::false_type{});
                }
            }
        };
        affine_forms<false>(run_form);
        return out;
    }
};

// A fused predictor's dot products taken block by block beside its Normal term's
// adjoints, as the evaluator runs them, and the same dots in one call.
struct PredictorDots {
    template <class V>
    static std::vector<double> run(const Inputs& in) {
        std::vector<double> pa(in.n), partials(8 * (in.k + 1), -0.0), sums(in.k + 1);
        const auto blocks = [&](const auto& block) {
            for (std::size_t b0 = 0; b0 < in.n; b0 += kernels::kDotBlock) {
                const std::size_t b1 = std::min(in.n, b0 + kernels::kDotBlock);
                block(b0, b1);
                kernels::lane_dot_rows<V>(pa.data(), in.terms.data(), in.k, true, b0, b1, partials.data());
            }
        };
        std::vector<double> out = {kernels::normal_backward<V>(in.y.data(), in.n, 1.5, in.sigma, pa.data(), true, blocks)};
        out.insert(out.end(), partials.begin(), partials.end());
        kernels::lane_dots<V>(in.adjoints.data(), in.terms.data(), in.k, true, in.n, partials.data(), sums.data());
        out.insert(out.end(), sums.begin(), sums.end());
        return out;
    }
};

struct KernelCase {
    const char* name;
    std::vector<double> (*plain)(const Inputs&);
    std::vector<double> (*sse2)(const Inputs&);
};

void PrintTo(const KernelCase& c, std::ostream* os) { *os << c.name; }

template <class K>
KernelCase kernel_case(const char* name) {
    return {name, &K::template run<Plain>, &K::template run<Sse2>};
}

class SimdTwinKernels : public ::testing::TestWithParam<KernelCase> {};

}  // namespace

TEST_P(SimdTwinKernels, GiveTheSameBits) {
    if (!VORNAK_HAVE_SSE2) GTEST_SKIP() << "no SSE2 twin on this machine";
    const KernelCase& c = GetParam();
    expect_same_bits(c.plain(inputs()), c.sse2(inputs()), c.name);
}

INSTANTIATE_TEST_SUITE_P(Evaluator, SimdTwinKernels,
                         ::testing::Values(kernel_case<NormalForward>("NormalForward"),
                                           kernel_case<LogNormalForward>("LogNormalForward"),
                                           kernel_case<FusedPredictorForward>("FusedPredictorForward"),
                                           kernel_case<BernoulliForward>("BernoulliForward"),
                                           kernel_case<PoissonRates>("PoissonRates"),
                                           kernel_case<ExponentialForward>("ExponentialForward"),
                                           kernel_case<NormalBackward>("NormalBackward"),
                                           kernel_case<RateBackward>("RateBackward"),
                                           kernel_case<QuotientBackward>("QuotientBackward"),
                                           kernel_case<ArithmeticBackward>("ArithmeticBackward"),
                                           kernel_case<BroadcastBackward>("BroadcastBackward"),
                                           kernel_case<SquareBackward>("SquareBackward"),
                                           kernel_case<AffineBackward>("AffineBackward"),
                                           kernel_case<AffineNormal>("AffineNormal"),
                                           kernel_case<ShiftedPredictorForward>("ShiftedPredictorForward"),
                                           kernel_case<SpanNormalBackward>("SpanNormalBackward"),
                                           kernel_case<PredictorDots>("PredictorDots")),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- ChaCha8

TEST(SimdTwins, ChaCha8BlocksThroughBothRefills) {
    std::array<std::uint32_t, 64> sse2{}, plain{};
    if (!random::detail::chacha8_blocks4_sse2({}, sse2.data())) GTEST_SKIP() << "no SSE2 refill on this machine";
    std::mt19937_64 rng(8);
    for (int b = 0; b < 2000; ++b) {
        std::array<std::uint32_t, 16> input{};
        for (auto& w : input) w = static_cast<std::uint32_t>(rng());
        // Counters about to carry into the high word (inside the four blocks or at
        // their first), and the whole 64-bit counter wrapping, as long streams reach them.
        if (b % 50 == 0) input[12] = 0xFFFFFFFF - static_cast<std::uint32_t>(b % 4);
        if (b % 200 == 0) input[13] = 0xFFFFFFFF;
        ASSERT_TRUE(random::detail::chacha8_blocks4_sse2(input, sse2.data()));
        random::detail::chacha8_blocks4_plain(input, plain.data());
        ASSERT_EQ(sse2, plain) << "blocks " << b;
        // The plain twin is the block function four times over.
        std::array<std::uint32_t, 16> state = input;
        for (int k = 0; k < 4; ++k) {
            const auto one = random::chacha_block(state, 8);
            ASSERT_TRUE(std::equal(one.begin(), one.end(), plain.begin() + 16 * k)) << "blocks " << b;
            if (++state[12] == 0) ++state[13];
        }
    }
}
