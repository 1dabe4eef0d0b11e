// The random-number layer of every sampler: a ChaCha generator with 8 rounds seeded
// from one 64-bit value, and the primitive variates drawn from it (uniforms, coin,
// ziggurat normal and exponential, Marsaglia-Tsang gamma). Seeds reproduce draws
// bit for bit, so every variate consumes generator output in the fixed way its
// comment below describes.
//
// Across machines: the generator's words, the uniforms and the coin are integer work
// and exact scaling, the same bits everywhere. The ziggurats' common path uses only
// the stored tables and IEEE arithmetic, but their tail and wedge tests, and gamma's
// acceptance test (and its power for shapes below 1), call libm's exp, log and pow,
// which glibc picks per CPU at run time. A draw that reaches those is the same bits
// only on machines sharing libm's code path; where an acceptance flips, the draws
// after it move too.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <string_view>

namespace vornak::random {

template <class G>
concept Generator = requires(G& g) {
    { g.next_u32() } -> std::same_as<std::uint32_t>;
    { g.next_u64() } -> std::same_as<std::uint64_t>;
};

// The ChaCha block function on a full 16-word input state with `rounds` rounds
// (even; 8 for the generator, 20 for the cipher): the output is the permuted state
// plus the input, word by word.
std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 16>& input, int rounds);

namespace detail {
// The four blocks of counters c, c + 1, c + 2, c + 3 (c in words 12-13, carried as one
// 64-bit number) written one after another into out (64 words): in SSE2 registers, one
// word of all four blocks per register; false, writing nothing, where the build has
// no SSE2. The plain twin runs chacha_block four times.
bool chacha8_blocks4_sse2(const std::array<std::uint32_t, 16>& input, std::uint32_t* out);
void chacha8_blocks4_plain(const std::array<std::uint32_t, 16>& input, std::uint32_t* out);
}  // namespace detail

// ChaCha with 8 rounds as a random generator: a 256-bit key, a 64-bit block counter
// from 0 in state words 12-13 and stream number 0 in words 14-15. Its output is the
// sequence of 32-bit words of successive blocks, made four blocks at a time (the
// same words as one block at a time, at a quarter of the refills).
class ChaCha8 {
public:
    // The key is eight PCG32 outputs started from `seed`, so any 64-bit value,
    // 0 included, gives a full-entropy key.
    explicit ChaCha8(std::uint64_t seed);

    std::uint32_t next_u32() {
        if (index_ == block_.size()) refill();
        return block_[index_++];
    }

    // Two consecutive 32-bit outputs, the first as the low half; across a refill
    // the low half is the old blocks' last word.
    std::uint64_t next_u64() {
        if (index_ + 2 <= block_.size()) {
            const std::uint64_t lo = block_[index_];
            const std::uint64_t hi = block_[index_ + 1];
            index_ += 2;
            return (hi << 32) | lo;
        }
        const std::uint64_t lo = next_u32();
        const std::uint64_t hi = next_u32();
        return (hi << 32) | lo;
    }

private:
    void refill();

    static constexpr std::uint64_t kBlocksPerRefill = 4;

    std::array<std::uint32_t, 16> input_{};  // constants, key, counter of the next refill's first block, stream
    std::array<std::uint32_t, 16 * kBlocksPerRefill> block_{};  // keystream words of the current blocks
    std::size_t index_ = 16 * kBlocksPerRefill;                  // next unread word of block_
};

// Uniform in [0, 1): the top 53 bits of one 64-bit output, times 2^-53.
template <Generator G>
double uniform01(G& g) {
    return static_cast<double>(g.next_u64() >> 11) * 0x1.0p-53;
}

// Fair coin: the top bit of one 32-bit output (set means true).
template <Generator G>
bool coin(G& g) {
    return (g.next_u32() >> 31) != 0;
}

// Uniform strictly inside (0, 1), safe for logarithms and negative powers: the double
// in [1, 2) whose mantissa is the top 52 bits of one 64-bit output, minus the largest
// double below 1. The subtraction is exact, so the result is k * 2^-52 + 2^-53.
template <Generator G>
double open_uniform(G& g) {
    return std::bit_cast<double>(0x3FF0000000000000ULL | (g.next_u64() >> 12)) - 0.9999999999999999;
}

namespace detail {

// Layer boundaries x[0..256] and density values f[i] = f(x[i]) of a 256-layer
// ziggurat; x[0] = V / f(R) is the width of the base strip that also covers the tail.
struct ZigguratTables {
    std::array<double, 257> x{};
    std::array<double, 257> f{};
};

inline constexpr double normal_r = 3.654152885361009;  // start of the normal tail
inline constexpr double normal_v = 0.00492867323399;   // area of each normal layer
inline constexpr double exponential_r = 7.69711747013104972;
inline constexpr double exponential_v = 0.0039496598225815571993;

// The tables of x[i+1] = f^-1(f(x[i]) + V / x[i]) from x[1] = R, and f[i] = f(x[i]),
// each exp, log and sqrt correctly rounded: exact constants, so that they are the
// same bits on every machine and compiler whatever its libm.
extern const ZigguratTables normal_ziggurat;
extern const ZigguratTables exponential_ziggurat;

// The uniform of a wedge test: the top 53 bits of one 64-bit output, in [0, 1).
inline double wedge_uniform(std::uint64_t bits) {
    return static_cast<double>(bits >> 11) * 0x1.0p-53;
}

// Marsaglia-Tsang for shape d + 1/3 >= 1 with c = 1 / sqrt(9 d): one standard normal
// (redrawn while 1 + c x <= 0), then one open uniform, per trial.
template <Generator G>
double gamma_marsaglia_tsang(G& g, double d, double c);

}  // namespace detail

// Standard normal by the 256-layer ziggurat. One 64-bit output u per attempt: its low
// 8 bits choose the layer i, its top 52 bits the mantissa of a double in [2, 4), which
// minus 3 is the signed uniform s in [-1, 1); x = s * x[i]. Tail draws (base layer,
// |x| >= R) take two open uniforms per trial; a wedge test takes one more output.
template <Generator G>
double standard_normal(G& g) {
    const auto& t = detail::normal_ziggurat;
    constexpr double r = detail::normal_r;
    for (;;) {
        const std::uint64_t u = g.next_u64();
        const std::size_t i = static_cast<std::size_t>(u & 0xFF);
        const double s = std::bit_cast<double>(0x4000000000000000ULL | (u >> 12)) - 3.0;
        const double x = s * t.x[i];
        if (std::abs(x) < t.x[i + 1]) return x;
        if (i == 0) {
            for (;;) {
                const double a = std::log(open_uniform(g)) / r;
                const double b = std::log(open_uniform(g));
                if (-2.0 * b >= a * a) return s >= 0.0 ? r - a : a - r;
            }
        }
        const double v = detail::wedge_uniform(g.next_u64());
        if (t.f[i + 1] + v * (t.f[i] - t.f[i + 1]) < std::exp(-0.5 * x * x)) return x;
    }
}

// Standard exponential by the 256-layer ziggurat of exp(-x), using the normal one's
// bits the same way minus the sign: the low 8 bits of u choose the layer, its top 52
// bits the mantissa of a double in [1, 2), which minus 1 is the uniform s in [0, 1).
// The tail beyond R is R plus a fresh exponential, -ln of one open uniform (the
// density is memoryless, so no rejection loop is needed there).
template <Generator G>
double standard_exponential(G& g) {
    const auto& t = detail::exponential_ziggurat;
    for (;;) {
        const std::uint64_t u = g.next_u64();
        const std::size_t i = static_cast<std::size_t>(u & 0xFF);
        const double s = std::bit_cast<double>(0x3FF0000000000000ULL | (u >> 12)) - 1.0;
        const double x = s * t.x[i];
        if (x < t.x[i + 1]) return x;
        if (i == 0) return detail::exponential_r - std::log(open_uniform(g));
        const double v = detail::wedge_uniform(g.next_u64());
        if (t.f[i + 1] + v * (t.f[i] - t.f[i + 1]) < std::exp(-x)) return x;
    }
}

template <Generator G>
double detail::gamma_marsaglia_tsang(G& g, double d, double c) {
    for (;;) {
        double x = 0.0;
        double v1 = 0.0;
        do {
            x = standard_normal(g);
            v1 = 1.0 + c * x;
        } while (v1 <= 0.0);
        const double v = v1 * v1 * v1;
        const double u = open_uniform(g);
        const double x2 = x * x;
        if (u < 1.0 - 0.0331 * x2 * x2) return d * v;
        if (std::log(u) < 0.5 * x2 + d * (1.0 - v + std::log(v))) return d * v;
    }
}

// Gamma variate with the given shape and scale. The scale enters where the method
// puts it rather than as a factor on a unit-scale draw: shape 1 is scale * E, shape
// above 1 is (d v) * scale, and shape below 1 draws an open uniform u0 first, then
// y = (d v) * scale of shape + 1, and returns y * u0^(1/shape). Scaling the finished
// unit draw instead rounds differently below shape 1 and would change seeded draws.
// A shape that is not above 0 (or NaN) has no distribution: NaN, nothing drawn.
template <Generator G>
double gamma(G& g, double shape, double scale) {
    if (!(shape > 0.0)) return std::numeric_limits<double>::quiet_NaN();
    if (shape == 1.0) return scale * standard_exponential(g);
    if (shape > 1.0) {
        const double d = shape - 1.0 / 3.0;
        return detail::gamma_marsaglia_tsang(g, d, 1.0 / std::sqrt(9.0 * d)) * scale;
    }
    const double inv_shape = 1.0 / shape;
    const double u0 = open_uniform(g);
    // Shape + 1 goes through the same d = shape - 1/3 as a direct call would.
    const double d = (shape + 1.0) - 1.0 / 3.0;
    const double y = detail::gamma_marsaglia_tsang(g, d, 1.0 / std::sqrt(9.0 * d)) * scale;
    return y * std::pow(u0, inv_shape);
}

// Gamma variate with scale 1: the scaled draw with an exact unit scale.
template <Generator G>
double standard_gamma(G& g, double shape) {
    return gamma(g, shape, 1.0);
}

namespace detail {

// e^v - 1 - v without the cancellation of subtracting v from expm1(v) near 0: its
// Taylor series through v^9 / 9! where |v| < 2^-5 (the first term left out is below
// 1e-18 of the sum there).
inline double expm1_minus_x(double v) {
    if (std::abs(v) >= 0x1.0p-5) return std::expm1(v) - v;
    double sum = 1.0 / 362880.0;
    for (const double f : {1.0 / 40320.0, 1.0 / 5040.0, 1.0 / 720.0, 1.0 / 120.0, 1.0 / 24.0, 1.0 / 6.0, 0.5})
        sum = f + v * sum;
    return v * v * sum;
}

// x - ln(1 + x) for x > -1, by its series x^2/2 - x^3/3 + ... through x^12 / 12 where
// |x| < 2^-5, for the same reason.
inline double x_minus_log1p(double x) {
    if (std::abs(x) >= 0x1.0p-5) return x - std::log1p(x);
    double sum = 1.0 / 12.0;
    for (int k = 11; k >= 2; --k) sum = (k % 2 == 0 ? 1.0 : -1.0) / k + x * sum;
    return x * x * sum;
}

// ln(1 + e^x) without overflow for large x.
inline double softplus(double x) { return x > 0.0 ? x + std::log1p(std::exp(-x)) : std::log1p(std::exp(x)); }

}  // namespace detail

// A Beta variate x with its complement 1 - x, each formed from the algorithm's W rather
// than one from the other, so that a draw near 1 keeps the digits of its complement.
struct BetaDraw {
    double value = 0.0;
    double complement = 0.0;
};

// Beta(a, b) variates by Cheng's rejection algorithms (Comm. ACM 21(4), 1978): BB
// when both shapes exceed 1, BC otherwise, constants computed once at construction.
// Both follow the paper as published: each trial draws U1 then U2 (open uniforms, so
// the logarithms are finite); BB works with a = min and b = max of the shapes, BC
// with a = max and b = min, and the delivery W / (b + W) or b / (b + W) depends on
// whether a is the first shape; BC's constants are the paper's decimals. Where BC's
// W = a e^V overflows (tiny shapes), the ratio is delivered as its limit, 1 or 0.
//
// Very large shapes. Written as published, the acceptance tests subtract terms of the
// size of the shapes (BB: a + r - W, and alpha ln(alpha / (b + W)) against r; BC:
// alpha times a logarithm near -V), so their rounding error grows like ulp(a) +
// alpha 2^-53: about half a unit in a log acceptance ratio at 1e15, where the draws'
// variance comes out 1.02 times the Beta's. Once either shape reaches 1e12 the tests
// are evaluated in the algebraically equal forms
//   BB: s = V / beta - ln 4 - a (e^V - 1 - V),  and  r + alpha ln(alpha / (b + W))
//       = s + alpha (q - ln(1 + q))  with  q = a (e^V - 1) / alpha;
//   BC: ln(alpha / (b + W)) + V = ln(1 + b/a) - ln(1 + (b/a) e^-V),
// whose terms are all of order one, and the complement is b / (b + W) (or W / (b + W))
// instead of 1 - x. Below 1e12 the published forms err by a few parts in 1e4 in a log
// acceptance ratio; the variance excess, a few parts in 1e3 at 1e14, scales down with
// that to a few parts in 1e5, far inside any Monte Carlo error. So they are kept
// there, with 1 - x as the complement, and seeded draws there stay bit for bit.
class BetaSampler {
public:
    // Refuses shapes that are not finite and strictly positive, and shapes so extreme
    // that the algorithm's constants overflow.
    static std::expected<BetaSampler, std::string_view> create(double a, double b);

    // Shapes from which the acceptance tests take their cancellation-free forms.
    static constexpr double kLargeShape = 1e12;

    template <Generator G>
    double operator()(G& g) const {
        return draw(g).value;
    }

    template <Generator G>
    BetaDraw draw(G& g) const {
        return deliver(bb_ ? accept_bb(g) : accept_bc(g));
    }

private:
    BetaSampler() = default;

    static constexpr double kLn4 = 1.3862944;  // ln 4 to the paper's digits

    // The accepted W of algorithm BB.
    template <Generator G>
    double accept_bb(G& g) const {
        for (;;) {
            const double u1 = open_uniform(g);
            const double u2 = open_uniform(g);
            const double v = beta_ * std::log(u1 / (1.0 - u1));
            const double w = a_ * std::exp(v);
            const double z = u1 * u1 * u2;
            if (large_) {
                const double s = v / beta_ - kLn4 - a_ * detail::expm1_minus_x(v);
                if (s + 2.609438 >= 5.0 * z) return w;
                const double t = std::log(z);
                if (s > t) return w;
                const double q = a_ * std::expm1(v) / alpha_;
                if (s + alpha_ * detail::x_minus_log1p(q) >= t) return w;
                continue;
            }
            const double r = gamma_ * v - kLn4;
            const double s = a_ + r - w;
            if (s + 2.609438 >= 5.0 * z) return w;
            const double t = std::log(z);
            if (s > t) return w;
            if (r + alpha_ * std::log(alpha_ / (b_ + w)) >= t) return w;
        }
    }

    // The accepted W of algorithm BC.
    template <Generator G>
    double accept_bc(G& g) const {
        for (;;) {
            const double u1 = open_uniform(g);
            const double u2 = open_uniform(g);
            double z = 0.0;
            if (u1 < 0.5) {
                const double y = u1 * u2;
                z = u1 * y;
                if (0.25 * u2 + z - y >= k1_) continue;
            } else {
                z = u1 * u1 * u2;
                if (z <= 0.25) return a_ * std::exp(beta_ * std::log(u1 / (1.0 - u1)));
                if (z >= k2_) continue;
            }
            const double v = beta_ * std::log(u1 / (1.0 - u1));
            const double w = a_ * std::exp(v);
            const double log_ratio = large_ ? log1p_ratio_ - detail::softplus(log_ratio_ - v)
                                            : std::log(alpha_ / (b_ + w)) + v;
            if (alpha_ * log_ratio - kLn4 >= std::log(z)) return w;
        }
    }

    BetaDraw deliver(double w) const {
        if (w == std::numeric_limits<double>::infinity()) return first_is_a_ ? BetaDraw{1.0, 0.0} : BetaDraw{0.0, 1.0};
        if (!large_) {
            const double x = first_is_a_ ? w / (b_ + w) : b_ / (b_ + w);
            return {x, 1.0 - x};
        }
        const double d = b_ + w;
        return first_is_a_ ? BetaDraw{w / d, b_ / d} : BetaDraw{b_ / d, w / d};
    }

    bool bb_ = false;           // both shapes above 1: algorithm BB
    bool first_is_a_ = false;   // the first shape is the a of the algorithm
    bool large_ = false;        // a shape of at least kLargeShape: cancellation-free tests
    double a_ = 0.0;            // BB: min shape; BC: max shape
    double b_ = 0.0;            // BB: max shape; BC: min shape
    double alpha_ = 0.0;        // a + b
    double beta_ = 0.0;         // BB: sqrt((alpha - 2) / (2ab - alpha)); BC: 1 / b
    double gamma_ = 0.0;        // BB: a + 1 / beta
    double k1_ = 0.0;           // BC: bound of the first rejection region
    double k2_ = 0.0;           // BC: bound of the second rejection region
    double log_ratio_ = 0.0;    // BC, large shapes: ln(b / a)
    double log1p_ratio_ = 0.0;  // BC, large shapes: ln(1 + b / a)
};

}  // namespace vornak::random
