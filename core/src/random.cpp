// ChaCha block function and the generator's seeding and refill; the per-draw paths
// are inline in the header.
#include "random.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vornak::random {

namespace {

constexpr std::uint32_t rotl(std::uint32_t v, int n) { return std::rotl(v, n); }

constexpr void quarter_round(std::array<std::uint32_t, 16>& s, int a, int b, int c, int d) {
    s[a] += s[b]; s[d] = rotl(s[d] ^ s[a], 16);
    s[c] += s[d]; s[b] = rotl(s[b] ^ s[c], 12);
    s[a] += s[b]; s[d] = rotl(s[d] ^ s[a], 8);
    s[c] += s[d]; s[b] = rotl(s[b] ^ s[c], 7);
}

// One output word of PCG32 (XSH RR) from the already advanced state.
constexpr std::uint32_t pcg32_output(std::uint64_t state) {
    const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
    const auto rot = static_cast<int>(state >> 59);
    return std::rotr(xorshifted, rot);
}

#if defined(__SSE2__)
// The 8-round block with the four state rows in SSE2 registers (part of every x86-64
// machine, so no -march is needed): a column round on the rows, then the diagonal
// round after rotating rows 1-3 by one, two and three lanes. Integer arithmetic
// only, so it yields the same words as chacha_block(input, 8), which tests check.
template <int n>
inline __m128i rotl_lanes(__m128i v) {
    return _mm_or_si128(_mm_slli_epi32(v, n), _mm_srli_epi32(v, 32 - n));
}

inline void quarter_round_rows(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
    a = _mm_add_epi32(a, b); d = rotl_lanes<16>(_mm_xor_si128(d, a));
    c = _mm_add_epi32(c, d); b = rotl_lanes<12>(_mm_xor_si128(b, c));
    a = _mm_add_epi32(a, b); d = rotl_lanes<8>(_mm_xor_si128(d, a));
    c = _mm_add_epi32(c, d); b = rotl_lanes<7>(_mm_xor_si128(b, c));
}

void chacha8_block_sse2(const std::array<std::uint32_t, 16>& input, std::array<std::uint32_t, 16>& out) {
    const auto* in = reinterpret_cast<const __m128i*>(input.data());
    const __m128i a0 = _mm_loadu_si128(in), b0 = _mm_loadu_si128(in + 1);
    const __m128i c0 = _mm_loadu_si128(in + 2), d0 = _mm_loadu_si128(in + 3);
    __m128i a = a0, b = b0, c = c0, d = d0;
    for (int r = 0; r < 8; r += 2) {
        quarter_round_rows(a, b, c, d);
        b = _mm_shuffle_epi32(b, 0x39);
        c = _mm_shuffle_epi32(c, 0x4e);
        d = _mm_shuffle_epi32(d, 0x93);
        quarter_round_rows(a, b, c, d);
        b = _mm_shuffle_epi32(b, 0x93);
        c = _mm_shuffle_epi32(c, 0x4e);
        d = _mm_shuffle_epi32(d, 0x39);
    }
    auto* o = reinterpret_cast<__m128i*>(out.data());
    _mm_storeu_si128(o, _mm_add_epi32(a, a0));
    _mm_storeu_si128(o + 1, _mm_add_epi32(b, b0));
    _mm_storeu_si128(o + 2, _mm_add_epi32(c, c0));
    _mm_storeu_si128(o + 3, _mm_add_epi32(d, d0));
}
#endif

}  // namespace

std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 16>& input, int rounds) {
    std::array<std::uint32_t, 16> s = input;
    for (int r = 0; r < rounds; r += 2) {
        quarter_round(s, 0, 4, 8, 12);
        quarter_round(s, 1, 5, 9, 13);
        quarter_round(s, 2, 6, 10, 14);
        quarter_round(s, 3, 7, 11, 15);
        quarter_round(s, 0, 5, 10, 15);
        quarter_round(s, 1, 6, 11, 12);
        quarter_round(s, 2, 7, 8, 13);
        quarter_round(s, 3, 4, 9, 14);
    }
    for (std::size_t k = 0; k < 16; ++k) s[k] += input[k];
    return s;
}

ChaCha8::ChaCha8(std::uint64_t seed) {
    // "expand 32-byte k"
    input_[0] = 0x61707865;
    input_[1] = 0x3320646e;
    input_[2] = 0x79622d32;
    input_[3] = 0x6b206574;
    // The key bytes are the PCG32 words stored little-endian, and ChaCha reads key
    // words little-endian, so each word lands unchanged in its state slot.
    std::uint64_t state = seed;
    for (std::size_t k = 0; k < 8; ++k) {
        state = state * 6364136223846793005ULL + 11634580027462260723ULL;
        input_[4 + k] = pcg32_output(state);
    }
    // Words 12-15 (block counter and stream) start at zero.
}

void ChaCha8::refill() {
#if defined(__SSE2__)
    chacha8_block_sse2(input_, block_);
#else
    block_ = chacha_block(input_, 8);
#endif
    index_ = 0;
    if (++input_[12] == 0) ++input_[13];
}

}  // namespace vornak::random
