// Random streams: seed derivation, the ChaCha generator against published cipher
// vectors and an independent key expansion, the exact output consumption of every
// variate, frozen draws, and goodness of fit of the distributions.
#include "base/random.hpp"
#include "base/seeding.hpp"

#include <gtest/gtest.h>

#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/special_functions/gamma.hpp>
#include <boost/multiprecision/cpp_bin_float.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace {

using namespace vornak;
using random::ChaCha8;

// ---------------------------------------------------------------- seeding

TEST(Seeding, MixIsTheSplitMix64Finaliser) {
    // SplitMix64 started at 0 outputs mix(k * golden) for k = 1, 2, 3.
    struct Case { std::uint64_t in, out; };
    constexpr Case cases[] = {
        {0, 0},
        {0x9e3779b97f4a7c15ULL, 0xe220a8397b1dcdafULL},
        {0x3c6ef372fe94f82aULL, 0x6e789e6aa1b965f4ULL},
        {0xdaa66d2c7ddf743fULL, 0x06c45d188009454fULL},
    };
    for (const auto& c : cases) EXPECT_EQ(seeding::mix(c.in), c.out) << std::hex << c.in;
}

TEST(Seeding, TagReadsEightBytesBigEndian) {
    using namespace std::string_view_literals;
    struct Case { std::string_view text; std::uint64_t value; };
    const Case cases[] = {
        {"FIT_LOCL"sv, 0x4649545F4C4F434CULL},
        {"START_PT"sv, 0x53544152545F5054ULL},
        {"\0ABCDEFG"sv, 0x0041424344454647ULL},   // leading zero byte kept
        {"ABCDEFG\x01"sv, 0x4142434445464701ULL},  // final byte 1
        {"\xff\xff\xff\xff\xff\xff\xff\xff"sv, 0xffffffffffffffffULL},  // bytes are unsigned
    };
    for (const auto& c : cases) EXPECT_EQ(seeding::tag(c.text), c.value);
    static_assert(seeding::tag("PRED_GEN") == 0x505245445F47454EULL);
}

TEST(Seeding, StreamAndChainSeeds) {
    const std::uint64_t fit = seeding::tag("SMPL_FIT");
    // Frozen values, checked against an independent implementation of the formulas.
    EXPECT_EQ(seeding::stream_seed(42, fit), 0x85f555170a360ad8ULL);
    EXPECT_EQ(seeding::chain_seed(42, fit, 3), 0x5fb67154476e2af2ULL);
    // The chain offset wraps modulo 2^64.
    EXPECT_EQ(seeding::chain_seed(7, seeding::tag("FIT_LOCL"), (1ULL << 63) + 5), 0xfc083bdfc09d3fd0ULL);
    for (std::uint64_t seed : {0ULL, 1ULL, 42ULL, ~0ULL})
        EXPECT_EQ(seeding::chain_seed(seed, fit, 0), seeding::stream_seed(seed, fit));
    EXPECT_NE(seeding::chain_seed(42, fit, 1), seeding::chain_seed(42, fit, 2));
    EXPECT_NE(seeding::stream_seed(42, fit), seeding::stream_seed(42, seeding::tag("SMPLINIT")));
}

// ---------------------------------------------------------------- ChaCha

using Block = std::array<std::uint32_t, 16>;
constexpr std::uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

Block state_with(const std::array<std::uint32_t, 8>& key, std::uint32_t w12, std::uint32_t w13,
                 std::uint32_t w14, std::uint32_t w15) {
    Block s{};
    std::copy(std::begin(kSigma), std::end(kSigma), s.begin());
    std::copy(key.begin(), key.end(), s.begin() + 4);
    s[12] = w12; s[13] = w13; s[14] = w14; s[15] = w15;
    return s;
}

TEST(ChaCha, BlockFunctionMatchesPublishedVectors) {
    // RFC 8439 section 2.3.2: key 00 01 .. 1f, block count 1, nonce 00:00:00:09:00:00:00:4a:00:00:00:00.
    const std::array<std::uint32_t, 8> key = {0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c,
                                              0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c};
    const Block rfc = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
                       0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                       0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
    EXPECT_EQ(random::chacha_block(state_with(key, 1, 0x09000000, 0x4a000000, 0), 20), rfc);

    // All-zero key and nonce, blocks 0 and 1 (RFC 8439 appendix A.1 #1 and #2), and
    // the 8-round keystream of the same state (block 0), as little-endian words.
    const std::array<std::uint32_t, 8> zero{};
    const Block c20_0 = {0xade0b876, 0x903df1a0, 0xe56a5d40, 0x28bd8653, 0xb819d2bd, 0x1aed8da0,
                         0xccef36a8, 0xc70d778b, 0x7c5941da, 0x8d485751, 0x3fe02477, 0x374ad8b8,
                         0xf4b8436a, 0x1ca11815, 0x69b687c3, 0x8665eeb2};
    const Block c20_1 = {0xbee7079f, 0x7a385155, 0x7c97ba98, 0x0d082d73, 0xa0290fcb, 0x6965e348,
                         0x3e53c612, 0xed7aee32, 0x7621b729, 0x434ee69c, 0xb03371d5, 0xd539d874,
                         0x281fed31, 0x45fb0a51, 0x1f0ae1ac, 0x6f4d794b};
    const Block c8_0 = {0x2fef003e, 0xd6405f89, 0xe8b85b7f, 0xa1a5091f, 0xc30e842c, 0x3b7f9ace,
                        0x88e11b18, 0x1e1a71ef, 0x72e14c98, 0x416f21b9, 0x6753449f, 0x19566d45,
                        0xa3424a31, 0x01b086da, 0xb8fd7b38, 0x42fe0c0e};
    EXPECT_EQ(random::chacha_block(state_with(zero, 0, 0, 0, 0), 20), c20_0);
    EXPECT_EQ(random::chacha_block(state_with(zero, 1, 0, 0, 0), 20), c20_1);
    EXPECT_EQ(random::chacha_block(state_with(zero, 0, 0, 0, 0), 8), c8_0);
}

// The key expansion recomputed from its definition, independently of the generator.
std::array<std::uint32_t, 8> pcg32_key(std::uint64_t seed) {
    std::array<std::uint32_t, 8> key{};
    std::uint64_t u = seed;
    for (auto& word : key) {
        u = u * 6364136223846793005ULL + 11634580027462260723ULL;
        const auto x = static_cast<std::uint32_t>(((u >> 18) ^ u) >> 27);
        const unsigned r = static_cast<unsigned>(u >> 59);
        word = r == 0 ? x : (x >> r) | (x << (32 - r));
    }
    return key;
}

TEST(ChaCha, GeneratorIsKeyedByPcg32AndCountsBlocksFromZero) {
    for (std::uint64_t seed : {0ULL, 42ULL, 0x0123456789abcdefULL, ~0ULL}) {
        const auto key = pcg32_key(seed);
        ChaCha8 g(seed);
        for (std::uint32_t block = 0; block < 3; ++block) {
            const Block expected = random::chacha_block(state_with(key, block, 0, 0, 0), 8);
            for (std::size_t k = 0; k < 16; ++k)
                ASSERT_EQ(g.next_u32(), expected[k]) << "seed " << seed << " block " << block << " word " << k;
        }
    }
}

TEST(ChaCha, SixtyFourBitOutputsAreConsecutiveWordPairs) {
    // At every offset, including the one where the pair straddles two blocks.
    for (int offset = 0; offset < 18; ++offset) {
        ChaCha8 words(9), pairs(9);
        for (int k = 0; k < offset; ++k) pairs.next_u32();
        std::vector<std::uint32_t> w(offset + 40);
        for (auto& x : w) x = words.next_u32();
        for (int k = 0; k < 20; ++k) {
            const std::uint64_t expected = (std::uint64_t{w[offset + 2 * k + 1]} << 32) | w[offset + 2 * k];
            ASSERT_EQ(pairs.next_u64(), expected) << "offset " << offset << " pair " << k;
        }
    }
}

TEST(ChaCha, FrozenOutputsOfSeed42) {
    const std::uint32_t u32[8] = {0x395d5ba1, 0xae90bfb5, 0x25799188, 0xf3453fc6,
                                  0xc5b6538c, 0x6d71b708, 0x58166752, 0xa09ab2f9};
    const std::uint64_t u64[8] = {0xae90bfb5395d5ba1ULL, 0xf3453fc625799188ULL, 0x6d71b708c5b6538cULL,
                                  0xa09ab2f958166752ULL, 0x49e149d8bcb642b0ULL, 0x2663b45ba45d829eULL,
                                  0x4edbbf0150871314ULL, 0xcdca9b0d2a122884ULL};
    ChaCha8 a(42), b(42);
    for (auto v : u32) EXPECT_EQ(a.next_u32(), v);
    for (auto v : u64) EXPECT_EQ(b.next_u64(), v);
}

// ---------------------------------------------------------------- output consumption

// Plays back fixed outputs; a variate reading past the script or asking for the
// other width fails the test (by throwing, so a rejection loop cannot spin forever).
struct Script {
    std::vector<std::uint64_t> u64;
    std::vector<std::uint32_t> u32;
    std::size_t used64 = 0, used32 = 0;
    std::uint64_t next_u64() {
        if (used64 == u64.size()) throw std::out_of_range("script exhausted (64-bit)");
        return u64[used64++];
    }
    std::uint32_t next_u32() {
        if (used32 == u32.size()) throw std::out_of_range("script exhausted (32-bit)");
        return u32[used32++];
    }
};
static_assert(random::Generator<Script> && random::Generator<ChaCha8>);

// An output whose top 52 bits are `mantissa` and whose low byte is `layer`.
constexpr std::uint64_t attempt(std::uint64_t mantissa, std::uint64_t layer) { return (mantissa << 12) | layer; }
constexpr std::uint64_t kHalf = 1ULL << 51;   // mantissa of the middle of a binade
constexpr std::uint64_t kTop = (1ULL << 52) - 1;
// The 64-bit output whose open uniform is k * 2^-52 + 2^-53.
constexpr std::uint64_t open_bits(std::uint64_t k) { return k << 12; }

// The mantissa bits of the double s + shift, where s lies halfway between
// x[i + 1] / x[i] and 1, so that s * x[i] falls inside the wedge of layer i. The normal
// reads s as a double in [2, 4) minus 3, the exponential as one in [1, 2) minus 1.
std::uint64_t wedge_mantissa(const random::detail::ZigguratTables& t, std::size_t i, double shift) {
    const double s = 0.5 * (1.0 + t.x[i + 1] / t.x[i]);
    return std::bit_cast<std::uint64_t>(s + shift) & kTop;
}

TEST(Uniforms, ExactValuesAtTheEnds) {
    Script s{{0, ~0ULL, 0, ~0ULL, 0xfffULL, 1ULL << 12}, {0x80000000u, 0x7fffffffu}};
    EXPECT_EQ(random::uniform01(s), 0.0);
    EXPECT_EQ(random::uniform01(s), 1.0 - 0x1.0p-53);
    EXPECT_EQ(random::open_uniform(s), 0x1.0p-53);
    EXPECT_EQ(random::open_uniform(s), 1.0 - 0x1.0p-53);
    EXPECT_EQ(random::open_uniform(s), 0x1.0p-53);  // the low 12 bits are ignored
    EXPECT_EQ(random::open_uniform(s), 0x1.0p-52 + 0x1.0p-53);
    EXPECT_TRUE(random::coin(s));
    EXPECT_FALSE(random::coin(s));
    EXPECT_EQ(s.used64, 6u);
}

TEST(Normal, OneOutputPerRectangleDraw) {
    const auto& t = random::detail::normal_ziggurat;
    // Layer 5, s = -0.5 (mantissa 2^50 gives 2.5 - 3): inside the rectangle.
    Script s{{attempt(1ULL << 50, 5)}, {}};
    EXPECT_EQ(random::standard_normal(s), -0.5 * t.x[5]);
    // Layer 7, s = +0.5.
    Script p{{attempt(kHalf + (1ULL << 50), 7)}, {}};
    EXPECT_EQ(random::standard_normal(p), 0.5 * t.x[7]);
    EXPECT_EQ(s.used64 + p.used64, 2u);
}

TEST(Normal, BaseLayerBeyondRDrawsTheTail) {
    constexpr double r = random::detail::normal_r;
    // s close to +-1 in layer 0 puts |x| near x[0] > R. U1 = 2^-1 + 2^-53 (a = ln U1 / R),
    // U2 tiny so that -2 ln U2 >= a^2 accepts at once.
    const std::uint64_t u1 = open_bits(1ULL << 51);  // 0.5 + 2^-53
    const double a = std::log(0.5 + 0x1.0p-53) / r;
    for (bool negative : {false, true}) {
        Script s{{attempt(negative ? 0 : kTop, 0), u1, open_bits(0)}, {}};
        EXPECT_EQ(random::standard_normal(s), negative ? a - r : r - a);
        EXPECT_EQ(s.used64, 3u);
    }
    // A rejected tail trial (U2 close to 1) draws a fresh pair, not a new attempt.
    Script twice{{attempt(kTop, 0), open_bits(0), open_bits(kTop), u1, open_bits(0)}, {}};
    EXPECT_EQ(random::standard_normal(twice), r - a);
    EXPECT_EQ(twice.used64, 5u);
}

TEST(Normal, WedgeTestTakesOneMoreOutput) {
    const auto& t = random::detail::normal_ziggurat;
    // Layer 200 with x in the middle of its wedge, x[201] < x < x[200]. The wedge point
    // f[201] + U (f[200] - f[201]) runs from the top of the layer (U = 0, above f(x):
    // rejected, a new attempt follows) to its bottom (U near 1, below f(x): accepted).
    const std::uint64_t m = wedge_mantissa(t, 200, 3.0);
    const double x = (std::bit_cast<double>(0x4000000000000000ULL | m) - 3.0) * t.x[200];
    ASSERT_TRUE(x > t.x[201] && x < t.x[200]);
    Script accept{{attempt(m, 200), ~0ULL}, {}};
    EXPECT_EQ(random::standard_normal(accept), x);
    EXPECT_EQ(accept.used64, 2u);
    Script reject{{attempt(m, 200), 0, attempt(1ULL << 50, 5)}, {}};
    EXPECT_EQ(random::standard_normal(reject), -0.5 * t.x[5]);
    EXPECT_EQ(reject.used64, 3u);
}

TEST(Exponential, OutputConsumption) {
    const auto& t = random::detail::exponential_ziggurat;
    constexpr double r = random::detail::exponential_r;
    // Rectangle: layer 9, s = 0.5.
    Script rect{{attempt(kHalf, 9)}, {}};
    EXPECT_EQ(random::standard_exponential(rect), 0.5 * t.x[9]);
    // Tail: layer 0 with s near 1, then R - ln U of one open uniform.
    Script tail{{attempt(kTop, 0), open_bits(1ULL << 51)}, {}};
    EXPECT_EQ(random::standard_exponential(tail), r - std::log(0.5 + 0x1.0p-53));
    EXPECT_EQ(tail.used64, 2u);
    // Wedge of layer 100: rejected at the top of the layer (U = 0), accepted near its bottom.
    const std::uint64_t m = wedge_mantissa(t, 100, 1.0);
    const double x = (std::bit_cast<double>(0x3FF0000000000000ULL | m) - 1.0) * t.x[100];
    ASSERT_TRUE(x > t.x[101] && x < t.x[100]);
    Script accept{{attempt(m, 100), ~0ULL}, {}};
    EXPECT_EQ(random::standard_exponential(accept), x);
    Script reject{{attempt(m, 100), 0, attempt(kHalf, 9)}, {}};
    EXPECT_EQ(random::standard_exponential(reject), 0.5 * t.x[9]);
    EXPECT_EQ(reject.used64, 3u);
}

TEST(Gamma, BranchesAndDrawOrder) {
    // Shape 1 is exactly one standard exponential.
    {
        ChaCha8 a(5), b(5);
        for (int k = 0; k < 50; ++k) ASSERT_EQ(random::standard_gamma(a, 1.0), random::standard_exponential(b));
        EXPECT_EQ(a.next_u64(), b.next_u64());
    }
    // Shape below 1: the open uniform u0 comes first, then a draw of shape + 1.
    for (double shape : {0.5, 0.1, 0.999}) {
        ChaCha8 a(6), b(6);
        for (int k = 0; k < 50; ++k) {
            const double u0 = random::open_uniform(b);
            const double y = random::standard_gamma(b, shape + 1.0);
            ASSERT_EQ(random::standard_gamma(a, shape), y * std::pow(u0, 1.0 / shape)) << shape;
        }
        EXPECT_EQ(a.next_u64(), b.next_u64());
    }
    // Marsaglia-Tsang: each accepted trial is one normal then one open uniform; the
    // first trial of this fixed stream is accepted by the squeeze.
    {
        ChaCha8 a(8), b(8);
        const double shape = 3.7, d = shape - 1.0 / 3.0, c = 1.0 / std::sqrt(9.0 * d);
        const double x = random::standard_normal(b);
        const double u = random::open_uniform(b);
        const double v = (1.0 + c * x) * (1.0 + c * x) * (1.0 + c * x);
        ASSERT_GT(1.0 + c * x, 0.0);
        ASSERT_LT(u, 1.0 - 0.0331 * (x * x) * (x * x));
        EXPECT_EQ(random::standard_gamma(a, shape), d * v);
        EXPECT_EQ(a.next_u64(), b.next_u64());
    }
}

// The scale multiplies where the method puts it: (d v) * scale before the power of
// u0 below shape 1, not after it. The two orders round differently, so a seeded
// stream tells them apart.
TEST(Gamma, ScaleEntersBeforeThePowerOfU0) {
    struct Case { double shape, scale; };
    const Case cases[] = {{0.5, 7.38905609893065}, {0.05, 0.1}, {0.3, 3.0}, {1.0, 0.37}, {3.7, 0.37}, {25.0, 1e-3}};
    int orders_differ = 0;
    for (const auto& c : cases) {
        ChaCha8 a(31), b(31);
        for (int k = 0; k < 400; ++k) {
            double expected = 0.0;
            if (c.shape < 1.0) {
                const double u0 = random::open_uniform(b);
                const double y = random::standard_gamma(b, c.shape + 1.0);
                const double power = std::pow(u0, 1.0 / c.shape);
                expected = (y * c.scale) * power;
                orders_differ += (y * power) * c.scale != expected;
            } else if (c.shape == 1.0) {
                expected = c.scale * random::standard_exponential(b);
            } else {
                expected = random::standard_gamma(b, c.shape) * c.scale;
            }
            ASSERT_EQ(random::gamma(a, c.shape, c.scale), expected) << c.shape << " " << c.scale << " draw " << k;
        }
        EXPECT_EQ(a.next_u64(), b.next_u64());
    }
    EXPECT_GT(orders_differ, 0);
}

TEST(Gamma, ShapeWithoutDistributionIsNaNAndDrawsNothing) {
    for (double shape : {0.0, -0.0, -0.5, -1.0, std::nan("")}) {
        Script s{{}, {}};
        EXPECT_TRUE(std::isnan(random::standard_gamma(s, shape))) << shape;
        EXPECT_TRUE(std::isnan(random::gamma(s, shape, 2.0))) << shape;
        EXPECT_EQ(s.used64 + s.used32, 0u);
    }
}

TEST(Variates, FrozenDrawsOfSeed42) {
    ChaCha8 g(42);
    const double normals[] = {0x1.e973e9eb46e17p-2, 0x1.5585a6c98018cp+0, -0x1.afdadf23b8743p-3,
                              0x1.e7c77ced3c827p-2, -0x1.0630bdf4a397ep-1, -0x1.de326c5e9a8abp-1};
    for (double v : normals) EXPECT_EQ(random::standard_normal(g), v);
    ChaCha8 e(42);
    const double exponentials[] = {0x1.c073c9416e404p-1, 0x1.7e72a38483751p+0, 0x1.4da6db557cb8cp-1,
                                   0x1.77fcc3c7cac61p+0, 0x1.4b4f791d03a97p-2, 0x1.94b71246af7e6p-3};
    for (double v : exponentials) EXPECT_EQ(random::standard_exponential(e), v);
    ChaCha8 h(42);
    // Shapes alternate 0.5, 3.7, 0.5, ...
    const double gammas[] = {0x1.86b581216910ep+0, 0x1.14626f76e1575p+2, 0x1.1b39d52c0a544p-7,
                             0x1.1e7b59f106eefp+3, 0x1.62f5cf818b915p-1, 0x1.03f4091ad8f79p+2};
    for (std::size_t k = 0; k < std::size(gammas); ++k)
        EXPECT_EQ(random::standard_gamma(h, k % 2 == 0 ? 0.5 : 3.7), gammas[k]) << k;
}

// FNV-1a over the bit patterns of 20,000 draws: any change to any draw, including the
// rare tail and wedge paths, changes it. The values agree with an independent
// reimplementation of the generator and the variates.
template <class Draw>
std::uint64_t fingerprint(Draw draw) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (int k = 0; k < 20'000; ++k) {
        h ^= std::bit_cast<std::uint64_t>(draw(k));
        h *= 0x100000001b3ULL;
    }
    return h;
}

TEST(Variates, FrozenStreamFingerprints) {
    ChaCha8 a(1), b(2), c(3);
    constexpr double shapes[] = {0.5, 3.7, 0.05, 1.0};
    EXPECT_EQ(fingerprint([&](int) { return random::standard_normal(a); }), 0xde63e1424bc502b1ULL);
    EXPECT_EQ(fingerprint([&](int) { return random::standard_exponential(b); }), 0xe11097b23d6a43d8ULL);
    EXPECT_EQ(fingerprint([&](int k) { return random::standard_gamma(c, shapes[k % 4]); }), 0x24c0593d93ecaa59ULL);
}

// ---------------------------------------------------------------- ziggurat tables

struct TableCase {
    const char* name;
    const random::detail::ZigguratTables* tables;
    double r, v;
    std::function<double(double)> f, f_inverse;
};

class Ziggurat : public ::testing::TestWithParam<TableCase> {};

// The stored tables against the recurrence evaluated at run time, plus the
// defining property: every layer, and the base strip with the tail, has area V.
TEST_P(Ziggurat, TablesFollowTheRecurrence) {
    const auto& c = GetParam();
    const auto& t = *c.tables;
    volatile double r = c.r, v = c.v;  // keep the runtime recomputation at run time
    std::array<double, 257> x{};
    x[0] = v / c.f(r);
    x[1] = r;
    for (std::size_t i = 1; i < 255; ++i) x[i + 1] = c.f_inverse(c.f(x[i]) + v / x[i]);
    for (std::size_t i = 0; i < 256; ++i) {
        EXPECT_NEAR(t.x[i], x[i], 4e-16 * x[i]) << c.name << " x[" << i << "]";
        // The run-time exp is not correctly rounded; the stored constants are.
        EXPECT_NEAR(t.f[i], c.f(t.x[i]), 0x1.0p-53) << c.name << " f[" << i << "]";
    }
    EXPECT_EQ(t.x[256], 0.0);
    EXPECT_EQ(t.f[256], 1.0);
    for (std::size_t i = 1; i < 256; ++i) {
        ASSERT_LT(t.x[i + 1], t.x[i]);
        EXPECT_NEAR(t.x[i] * (t.f[i + 1] - t.f[i]), c.v, 1e-9 * c.v) << c.name << " layer " << i;
    }
    EXPECT_NEAR(t.x[0] * t.f[1], c.v, 1e-12 * c.v);
    // The top layer closes at the mode: the recurrence one step further gives ~0.
    EXPECT_NEAR(c.f(t.x[255]) + c.v / t.x[255], 1.0, 1e-9);
}

namespace {

// exp, log and sqrt of a double rounded once to the nearest double, through 50
// significant digits: what the tables' constants were generated with.
using Wide = boost::multiprecision::cpp_bin_float_50;
double exp_rounded(double x) { return static_cast<double>(boost::multiprecision::exp(Wide(x))); }
double log_rounded(double x) { return static_cast<double>(boost::multiprecision::log(Wide(x))); }
double sqrt_rounded(double x) { return static_cast<double>(boost::multiprecision::sqrt(Wide(x))); }

}  // namespace

// The stored constants are the recurrence's correctly rounded values, bit for bit:
// draws depend on every entry, so no compiler or libm may move one of them.
TEST(ZigguratTables, AreTheCorrectlyRoundedRecurrence) {
    random::detail::ZigguratTables normal, exponential;
    const double nr = random::detail::normal_r, nv = random::detail::normal_v;
    normal.x[0] = nv / exp_rounded(-0.5 * nr * nr);
    normal.x[1] = nr;
    for (std::size_t i = 1; i < 255; ++i) {
        const double fi = exp_rounded(-0.5 * normal.x[i] * normal.x[i]);
        normal.x[i + 1] = sqrt_rounded(-2.0 * log_rounded(fi + nv / normal.x[i]));
    }
    for (std::size_t i = 0; i < 256; ++i) normal.f[i] = exp_rounded(-0.5 * normal.x[i] * normal.x[i]);
    normal.f[256] = 1.0;
    const double er = random::detail::exponential_r, ev = random::detail::exponential_v;
    exponential.x[0] = ev / exp_rounded(-er);
    exponential.x[1] = er;
    for (std::size_t i = 1; i < 255; ++i)
        exponential.x[i + 1] = -log_rounded(exp_rounded(-exponential.x[i]) + ev / exponential.x[i]);
    for (std::size_t i = 0; i < 256; ++i) exponential.f[i] = exp_rounded(-exponential.x[i]);
    exponential.f[256] = 1.0;
    for (std::size_t i = 0; i < 257; ++i) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(random::detail::normal_ziggurat.x[i]),
                  std::bit_cast<std::uint64_t>(normal.x[i])) << "normal x[" << i << "]";
        EXPECT_EQ(std::bit_cast<std::uint64_t>(random::detail::normal_ziggurat.f[i]),
                  std::bit_cast<std::uint64_t>(normal.f[i])) << "normal f[" << i << "]";
        EXPECT_EQ(std::bit_cast<std::uint64_t>(random::detail::exponential_ziggurat.x[i]),
                  std::bit_cast<std::uint64_t>(exponential.x[i])) << "exponential x[" << i << "]";
        EXPECT_EQ(std::bit_cast<std::uint64_t>(random::detail::exponential_ziggurat.f[i]),
                  std::bit_cast<std::uint64_t>(exponential.f[i])) << "exponential f[" << i << "]";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Random, Ziggurat,
    ::testing::Values(
        TableCase{"normal", &random::detail::normal_ziggurat, random::detail::normal_r, random::detail::normal_v,
                  [](double x) { return std::exp(-0.5 * x * x); },
                  [](double y) { return std::sqrt(-2.0 * std::log(y)); }},
        TableCase{"exponential", &random::detail::exponential_ziggurat, random::detail::exponential_r,
                  random::detail::exponential_v, [](double x) { return std::exp(-x); },
                  [](double y) { return -std::log(y); }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- goodness of fit

// Pearson chi-square of probability-integral values against `bins` equal bins;
// fails beyond the 0.9999 quantile (the seed is fixed, so this is not flaky).
void expect_uniform(const std::vector<double>& p, std::size_t bins, const char* what) {
    std::vector<double> counts(bins, 0.0);
    for (double u : p) {
        ASSERT_TRUE(u >= 0.0 && u <= 1.0) << what << " " << u;
        counts[std::min(static_cast<std::size_t>(u * static_cast<double>(bins)), bins - 1)] += 1.0;
    }
    const double expected = static_cast<double>(p.size()) / static_cast<double>(bins);
    double chi2 = 0.0;
    for (double n : counts) chi2 += (n - expected) * (n - expected) / expected;
    const boost::math::chi_squared dist(static_cast<double>(bins - 1));
    EXPECT_LT(chi2, boost::math::quantile(dist, 0.9999)) << what << " (n = " << p.size() << ")";
}

// The ziggurats over 4,000,000 draws each: the whole range by the CDF, and the region
// beyond R, where only the tail sampler produces values, by the conditional survival.
TEST(GoodnessOfFit, ZigguratBodyAndTail) {
    struct Case {
        const char* name;
        std::uint64_t seed;
        double (*draw)(ChaCha8&);
        double (*cdf)(double);
        double r;
        double (*tail_survival)(double);  // P(|X| > |x| given |X| > R)
        std::size_t min_tail;
    };
    const Case cases[] = {
        {"normal", 20240601, [](ChaCha8& g) { return random::standard_normal(g); },
         [](double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); }, random::detail::normal_r,
         [](double z) {
             return std::erfc(std::abs(z) / std::sqrt(2.0)) / std::erfc(random::detail::normal_r / std::sqrt(2.0));
         },
         800},
        {"exponential", 77, [](ChaCha8& g) { return random::standard_exponential(g); },
         [](double x) { return -std::expm1(-x); }, random::detail::exponential_r,
         [](double x) { return std::exp(-(x - random::detail::exponential_r)); },  // memoryless
         1200},
    };
    for (const auto& c : cases) {
        ChaCha8 g(c.seed);
        std::vector<double> body, tail;
        body.reserve(4'000'000);
        for (int k = 0; k < 4'000'000; ++k) {
            const double x = c.draw(g);
            body.push_back(c.cdf(x));
            if (std::abs(x) > c.r) tail.push_back(c.tail_survival(x));
        }
        expect_uniform(body, 1000, c.name);
        ASSERT_GT(tail.size(), c.min_tail) << c.name;
        expect_uniform(tail, 10, (std::string(c.name) + " tail").c_str());
    }
}

TEST(GoodnessOfFit, Gamma) {
    for (double shape : {0.5, 1.0, 3.7, 0.05}) {
        ChaCha8 g(1000 + static_cast<std::uint64_t>(shape * 100));
        std::vector<double> p(400'000);
        for (auto& u : p) u = boost::math::gamma_p(shape, random::standard_gamma(g, shape));
        expect_uniform(p, 500, ("gamma shape " + std::to_string(shape)).c_str());
    }
}

TEST(GoodnessOfFit, UniformsAndCoin) {
    ChaCha8 g(3);
    std::vector<double> a(400'000), b(400'000);
    for (auto& u : a) u = random::uniform01(g);
    for (auto& u : b) u = random::open_uniform(g);
    expect_uniform(a, 1000, "uniform01");
    expect_uniform(b, 1000, "open_uniform");
    int heads = 0;
    for (int k = 0; k < 400'000; ++k) heads += random::coin(g);
    EXPECT_NEAR(heads, 200'000, 4.5 * std::sqrt(100'000.0));
}

}  // namespace
