// ChaCha block function, the generator's seeding and refill, and the ziggurat
// tables; the per-draw paths are inline in the header. The refill makes four blocks
// at a time, in SSE2 registers on x86-64 and through the plain block function
// elsewhere (or with VORNAK_PORTABLE_SIMD): integer arithmetic only, so both give
// the same words.
#include "base/random.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
// `__SSE2__` is predefined by the compiler when SSE2 code generation is enabled.
#define VORNAK_CHACHA_SSE2 1
#else
#define VORNAK_CHACHA_SSE2 0
#endif

namespace vornak::random {

namespace {

// Thin wrapper over std::rotl, kept constexpr so the scalar rounds stay constexpr.
constexpr std::uint32_t rotl(std::uint32_t v, int n) { return std::rotl(v, n); }

// The ChaCha quarter round on four state words chosen by index: add, xor, then rotate by 16, 12, 8
// and 7. The operation order matters, because each line uses the word updated by the line before.
constexpr void quarter_round(std::array<std::uint32_t, 16>& s, int a, int b, int c, int d) {
    s[a] += s[b]; s[d] = rotl(s[d] ^ s[a], 16);
    s[c] += s[d]; s[b] = rotl(s[b] ^ s[c], 12);
    s[a] += s[b]; s[d] = rotl(s[d] ^ s[a], 8);
    s[c] += s[d]; s[b] = rotl(s[b] ^ s[c], 7);
}

// One output word of PCG32 (XSH RR) from the already advanced state.
constexpr std::uint32_t pcg32_output(std::uint64_t state) {
    // XSH RR output: xor the state with itself shifted right by 18, take bits 27 through 58 as a
    // 32-bit word, and rotate right by the top five bits (state >> 59, so 0 to 31).
    const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
    const auto rot = static_cast<int>(state >> 59);
    return std::rotr(xorshifted, rot);
}

#if VORNAK_CHACHA_SSE2
// SSE2 is part of every x86-64 machine, so no -march is needed.
template <int n>
inline __m128i rotl_lanes(__m128i v) {
    // SSE2 has no lane rotate, so the rotate is built from a left shift by n ORed with a right
    // shift by 32 − n. This is valid only for n between 1 and 31; the rounds use 16, 12, 8 and 7.
    return _mm_or_si128(_mm_slli_epi32(v, n), _mm_srli_epi32(v, 32 - n));
}

// Four consecutive blocks at once, one state word of all four per register (block b
// in lane b): the rounds need no shuffles, and a transpose at the end lays the
// blocks out one after another, each the words chacha_block gives.
inline void quarter_round_lanes(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
    // The same add, xor and rotate sequence as quarter_round, applied to the four lanes at once.
    a = _mm_add_epi32(a, b); d = rotl_lanes<16>(_mm_xor_si128(d, a));
    c = _mm_add_epi32(c, d); b = rotl_lanes<12>(_mm_xor_si128(b, c));
    a = _mm_add_epi32(a, b); d = rotl_lanes<8>(_mm_xor_si128(d, a));
    c = _mm_add_epi32(c, d); b = rotl_lanes<7>(_mm_xor_si128(b, c));
}

// Writes 64 words to `out`, which needs no particular alignment because every store is unaligned.
// Each input word is first broadcast to all four lanes.
void blocks4_sse2(const std::array<std::uint32_t, 16>& input, std::uint32_t* out) {
    __m128i x0[16];
    for (int k = 0; k < 16; ++k) x0[k] = _mm_set1_epi32(static_cast<int>(input[k]));
    // The 64-bit block counter of words 12-13, one more per lane.
    const std::uint64_t counter = input[12] | (std::uint64_t{input[13]} << 32);
    std::uint32_t lo[4], hi[4];
    for (int b = 0; b < 4; ++b) {
        lo[b] = static_cast<std::uint32_t>(counter + b);
        hi[b] = static_cast<std::uint32_t>((counter + b) >> 32);
    }
    x0[12] = _mm_setr_epi32(static_cast<int>(lo[0]), static_cast<int>(lo[1]), static_cast<int>(lo[2]),
                            static_cast<int>(lo[3]));
    x0[13] = _mm_setr_epi32(static_cast<int>(hi[0]), static_cast<int>(hi[1]), static_cast<int>(hi[2]),
                            static_cast<int>(hi[3]));
    // The rounds work on a copy, because x0 is needed again for the final addition.
    __m128i x[16];
    for (int k = 0; k < 16; ++k) x[k] = x0[k];
    // Each pass is one column round and one diagonal round. Stepping r by 2 up to 8 gives eight
    // rounds, the same as chacha_block(state, 8).
    for (int r = 0; r < 8; r += 2) {
        quarter_round_lanes(x[0], x[4], x[8], x[12]);
        quarter_round_lanes(x[1], x[5], x[9], x[13]);
        quarter_round_lanes(x[2], x[6], x[10], x[14]);
        quarter_round_lanes(x[3], x[7], x[11], x[15]);
        quarter_round_lanes(x[0], x[5], x[10], x[15]);
        quarter_round_lanes(x[1], x[6], x[11], x[12]);
        quarter_round_lanes(x[2], x[7], x[8], x[13]);
        quarter_round_lanes(x[3], x[4], x[9], x[14]);
    }
    // After the feed-forward addition, registers k to k + 3 hold words k to k + 3 of all four
    // blocks, one block per lane. The two unpack stages transpose them so each block's four words
    // become contiguous.
    for (int k = 0; k < 16; k += 4) {
        const __m128i a = _mm_add_epi32(x[k], x0[k]);
        const __m128i b = _mm_add_epi32(x[k + 1], x0[k + 1]);
        const __m128i c = _mm_add_epi32(x[k + 2], x0[k + 2]);
        const __m128i d = _mm_add_epi32(x[k + 3], x0[k + 3]);
        // Words k .. k + 3 of blocks 0 .. 3.
        const __m128i ab_lo = _mm_unpacklo_epi32(a, b), ab_hi = _mm_unpackhi_epi32(a, b);
        const __m128i cd_lo = _mm_unpacklo_epi32(c, d), cd_hi = _mm_unpackhi_epi32(c, d);
        // Adding 4 to an `__m128i` pointer moves 16 words, so block b's words k to k + 3 land at
        // out + 16·b + k.
        auto* o = reinterpret_cast<__m128i*>(out + k);
        _mm_storeu_si128(o, _mm_unpacklo_epi64(ab_lo, cd_lo));       // block 0
        _mm_storeu_si128(o + 4, _mm_unpackhi_epi64(ab_lo, cd_lo));   // block 1
        _mm_storeu_si128(o + 8, _mm_unpacklo_epi64(ab_hi, cd_hi));   // block 2
        _mm_storeu_si128(o + 12, _mm_unpackhi_epi64(ab_hi, cd_hi));  // block 3
    }
}
#endif

}  // namespace

// Without SSE2 it writes nothing and returns false, so callers can tell whether the lane path
// exists in this build.
bool detail::chacha8_blocks4_sse2(const std::array<std::uint32_t, 16>& input, std::uint32_t* out) {
#if VORNAK_CHACHA_SSE2
    blocks4_sse2(input, out);
    return true;
#else
    (void)input;
    (void)out;
    return false;
#endif
}

// Produces the same 64-word layout as the SSE2 path: block b at out + 16·b, with the counter in
// words 12–13 advanced with carry between blocks.
void detail::chacha8_blocks4_plain(const std::array<std::uint32_t, 16>& input, std::uint32_t* out) {
    std::array<std::uint32_t, 16> state = input;
    for (int b = 0; b < 4; ++b) {
        const std::array<std::uint32_t, 16> words = chacha_block(state, 8);
        std::copy(words.begin(), words.end(), out + 16 * b);
        if (++state[12] == 0) ++state[13];
    }
}

// Runs rounds in pairs, so an odd count rounds up: 7 runs the same eight rounds as 8.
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
    // The rounds alone are invertible, so adding the input words keeps an output block from being
    // run backwards to its input state.
    for (std::size_t k = 0; k < 16; ++k) s[k] += input[k];
    return s;
}

// The 64-bit seed goes through an LCG, and each of its eight successive states yields one 32-bit
// key word, so equal seeds give equal keys.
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
        // The LCG step works modulo 2^64 through unsigned wraparound. The state is advanced before
        // the output, which is what pcg32_output expects.
        state = state * 6364136223846793005ULL + 11634580027462260723ULL;
        input_[4 + k] = pcg32_output(state);
    }
    // Words 12-15 (block counter and stream) start at zero.
}

// Both paths write four consecutive blocks starting at the current counter. VORNAK_PORTABLE_SIMD
// forces the plain path even where SSE2 exists, and the words are the same either way.
void ChaCha8::refill() {
#if VORNAK_CHACHA_SSE2 && !defined(VORNAK_PORTABLE_SIMD)
    blocks4_sse2(input_, block_.data());
#else
    detail::chacha8_blocks4_plain(input_, block_.data());
#endif
    // Resetting the index makes the next draws read from the first new word.
    index_ = 0;
    // The counter spans words 12 and 13 as one 64-bit number, low word first. It must advance by
    // as many blocks as were just written, or the next refill would repeat or skip blocks.
    const std::uint64_t counter = (input_[12] | (std::uint64_t{input_[13]} << 32)) + kBlocksPerRefill;
    input_[12] = static_cast<std::uint32_t>(counter);
    input_[13] = static_cast<std::uint32_t>(counter >> 32);
}

// Generated once from the recurrence with correctly rounded exp, log and sqrt (the
// compiler's own constant folding); tests/core/test_random.cpp recomputes every entry
// that way in high precision and compares bits.
namespace detail {
// Two arrays of hex float literals, so every entry is an exact double with no decimal rounding.
// The first array falls to zero at its end, and the second rises to one at its end.
const ZigguratTables normal_ziggurat = {
    {{
      0x1.f493b78164498p+1, 0x1.d3bb48209ad33p+1, 0x1.b981f3878f995p+1, 0x1.a8fdc7894718cp+1,
      0x1.9cbee014050dfp+1, 0x1.92ee0946f3d1ap+1, 0x1.8ab0fbfaa7412p+1, 0x1.839030529e9c6p+1,
      0x1.7d42df4d6c5c3p+1, 0x1.779955608fd5bp+1, 0x1.72728f05f70d7p+1, 0x1.6db6b8d09d896p+1,
      0x1.69540be9fdbedp+1, 0x1.653ce7b0060dfp+1, 0x1.61669cf86140fp+1, 0x1.5dc8a243ac693p+1,
      0x1.5a5c08b718342p+1, 0x1.571b1a94ad95ap+1, 0x1.54011523a7359p+1, 0x1.5109f53e9a131p+1,
      0x1.4e3250dcd7dccp+1, 0x1.4b7739d6b4eccp+1, 0x1.48d62759c383dp+1, 0x1.464ce44a72e74p+1,
      0x1.43d98155452d1p+1, 0x1.417a49cb9d9f6p+1, 0x1.3f2dbaa60e871p+1, 0x1.3cf27b316f883p+1,
      0x1.3ac7570ae7cb8p+1, 0x1.38ab3925634a9p+1, 0x1.369d27a339bc1p+1, 0x1.349c405ae0606p+1,
      0x1.32a7b5e6897e9p+1, 0x1.30becd256a217p+1, 0x1.2ee0db1a96c02p+1, 0x1.2d0d43196ce88p+1,
      0x1.2b4375329fd27p+1, 0x1.2982ecd770131p+1, 0x1.27cb2faa84bcbp+1, 0x1.261bcc7764b62p+1,
      0x1.24745a4ac8e8bp+1, 0x1.22d477a6fc63bp+1, 0x1.213bc9d04beb3p+1, 0x1.1fa9fc2e2cb18p+1,
      0x1.1e1ebfbe4a036p+1, 0x1.1c99ca9719877p+1, 0x1.1b1ad777f2157p+1, 0x1.19a1a564edd5ap+1,
      0x1.182df74d203f5p+1, 0x1.16bf93b9de06ep+1, 0x1.1556448601f9dp+1, 0x1.13f1d69c3fab5p+1,
      0x1.129219bbb4e64p+1, 0x1.1136e04206156p+1, 0x1.0fdffefa690b2p+1, 0x1.0e8d4cf115675p+1,
      0x1.0d3ea34aa2df9p+1, 0x1.0bf3dd1eec4f7p+1, 0x1.0aacd7571b15ap+1, 0x1.0969708e892dp+1,
      0x1.082988f631e79p+1, 0x1.06ed023a716bp+1, 0x1.05b3bf6ada3acp+1, 0x1.047da4e3ee5dbp+1,
      0x1.034a983a8f2a6p+1, 0x1.021a8028fb929p+1, 0x1.00ed447d3903dp+1, 0x1.ff859c118d567p+0,
      0x1.fd360d22fc6aep+0, 0x1.faebb187101b4p+0, 0x1.f8a6604897644p+0, 0x1.f665f20c8dff6p+0,
      0x1.f42a40fb72bc7p+0, 0x1.f1f328ac23146p+0, 0x1.efc086101ca9bp+0, 0x1.ed923761084f7p+0,
      0x1.eb681c0f74c9p+0, 0x1.e94214b2a9c5cp+0, 0x1.e72002f97db41p+0, 0x1.e501c99c1ae6fp+0,
      0x1.e2e74c4ea23a7p+0, 0x1.e0d06fb49ae98p+0, 0x1.debd195520a7ep+0, 0x1.dcad2f8fc252p+0,
      0x1.daa0999204a4dp+0, 0x1.d8973f4d7d74dp+0, 0x1.d691096e7cc94p+0, 0x1.d48de1533a181p+0,
      0x1.d28db1037ca23p+0, 0x1.d0906328b6a39p+0, 0x1.ce95e3068bacap+0, 0x1.cc9e1c73bb0eap+0,
      0x1.caa8fbd367ccdp+0, 0x1.c8b66e0eb8p+0, 0x1.c6c6608ec60b5p+0, 0x1.c4d8c136de693p+0,
      0x1.c2ed7e5f05369p+0, 0x1.c10486cebefa2p+0, 0x1.bf1dc9b81874ap+0, 0x1.bd3936b2e992ep+0,
      0x1.bb56bdb84fdbep+0, 0x1.b9764f1e5cf51p+0, 0x1.b797db93f6101p+0, 0x1.b5bb541ce14a1p+0,
      0x1.b3e0aa0dfe361p+0, 0x1.b207cf09a6f7ep+0, 0x1.b030b4fc378p+0, 0x1.ae5b4e18b89dep+0,
      0x1.ac878cd5acc36p+0, 0x1.aab563e9fc731p+0, 0x1.a8e4c64a00726p+0, 0x1.a715a724a7f4dp+0,
      0x1.a547f9e0b90efp+0, 0x1.a37bb21a29d81p+0, 0x1.a1b0c39f90b75p+0, 0x1.9fe7226faa6eap+0,
      0x1.9e1ec2b6f486dp+0, 0x1.9c5798cd5ad43p+0, 0x1.9a919933f6d92p+0, 0x1.98ccb892dfdbfp+0,
      0x1.9708ebb70a936p+0, 0x1.954627903758cp+0, 0x1.9384612eeddb8p+0, 0x1.91c38dc2855bcp+0,
      0x1.9003a297387bcp+0, 0x1.8e44951443c0ap+0, 0x1.8c865aba0de35p+0, 0x1.8ac8e92059192p+0,
      0x1.890c35f47c831p+0, 0x1.875036f7a4f7ep+0, 0x1.8594e1fd1c628p+0, 0x1.83da2ce896f32p+0,
      0x1.82200dac85645p+0, 0x1.80667a486b99ep+0, 0x1.7ead68c73ae15p+0, 0x1.7cf4cf3daf1d9p+0,
      0x1.7b3ca3c8ae294p+0, 0x1.7984dc8ba8bcbp+0, 0x1.77cd6faefc22dp+0, 0x1.7616535e540adp+0,
      0x1.745f7dc70bc13p+0, 0x1.72a8e5168e1a6p+0, 0x1.70f27f78b3573p+0, 0x1.6f3c43161c483p+0,
      0x1.6d86261289f28p+0, 0x1.6bd01e8b30f36p+0, 0x1.6a1a229507dcfp+0, 0x1.6864283b0fbf7p+0,
      0x1.66ae257c960d3p+0, 0x1.64f8104b6f00cp+0, 0x1.6341de8a27a41p+0, 0x1.618b860a2e8ffp+0,
      0x1.5fd4fc89f270fp+0, 0x1.5e1e37b2f5545p+0, 0x1.5c672d17d3b48p+0, 0x1.5aafd2323e2fbp+0,
      0x1.58f81c60e4c4cp+0, 0x1.574000e552644p+0, 0x1.558774e1b7925p+0, 0x1.53ce6d56a2c3dp+0,
      0x1.5214df20a50d8p+0, 0x1.505abef5e1a6dp+0, 0x1.4ea0016386a9cp+0, 0x1.4ce49acb2d5fdp+0,
      0x1.4b287f6020506p+0, 0x1.496ba3248525ep+0, 0x1.47adf9e6685eap+0, 0x1.45ef773ca8993p+0,
      0x1.44300e83bf25ap+0, 0x1.426fb2da63591p+0, 0x1.40ae571e05f24p+0, 0x1.3eebede721aacp+0,
      0x1.3d2869855dd8p+0, 0x1.3b63bbfb7fc17p+0, 0x1.399dd6fb270e9p+0, 0x1.37d6abe05165dp+0,
      0x1.360e2baca1034p+0, 0x1.3444470261b6ap+0, 0x1.3278ee1f4755fp+0, 0x1.30ac10d6e0469p+0,
      0x1.2edd9e8cb647fp+0, 0x1.2d0d862e172a1p+0, 0x1.2b3bb62b7e88p+0, 0x1.29681c7199017p+0,
      0x1.2792a661d8bcdp+0, 0x1.25bb40ca92399p+0, 0x1.23e1d7de97a07p+0, 0x1.2206572c47d17p+0,
      0x1.2028a9940561p+0, 0x1.1e48b93e088dcp+0, 0x1.1c666f8f7deb3p+0, 0x1.1a81b51ee20a3p+0,
      0x1.189a71a788c7ep+0, 0x1.16b08bfc3d191p+0, 0x1.14c3e9f8e41d8p+0, 0x1.12d470730bf74p+0,
      0x1.10e203294c4bdp+0, 0x1.0eec84b15b64dp+0, 0x1.0cf3d664b796dp+0, 0x1.0af7d84bc0d06p+0,
      0x1.08f8690719efdp+0, 0x1.06f565b7249f9p+0, 0x1.04eea9e164ed4p+0, 0x1.02e40f5393759p+0,
      0x1.00d56e041db89p+0, 0x1.fd8537df97991p-1, 0x1.f956d9e87202bp-1, 0x1.f51f654d83c88p-1,
      0x1.f0de784efa595p-1, 0x1.ec93abdf8c395p-1, 0x1.e83e93379ad08p-1, 0x1.e3debb5d2292dp-1,
      0x1.df73aa9f0ae8dp-1, 0x1.dafce0022edeep-1, 0x1.d679d29e3510dp-1, 0x1.d1e9f0e7fe5f7p-1,
      0x1.cd4c9fe7151cap-1, 0x1.c8a13a531630bp-1, 0x1.c3e70f95872ep-1, 0x1.bf1d62abea23bp-1,
      0x1.ba4368e51bb3p-1, 0x1.b5584874191dap-1, 0x1.b05b16d127fd5p-1, 0x1.ab4ad6e0f24bap-1,
      0x1.a62676d76d6f5p-1, 0x1.a0eccdca3ab98p-1, 0x1.9b9c98e37c43bp-1, 0x1.96347822b1818p-1,
      0x1.90b2ea94dc2a8p-1, 0x1.8b1649e7a632cp-1, 0x1.855cc5341f023p-1, 0x1.7f845ad45d397p-1,
      0x1.798ad10b200fp-1, 0x1.736dad345c6b6p-1, 0x1.6d2a291feca73p-1, 0x1.66bd261a2377ep-1,
      0x1.60231cfd82f9bp-1, 0x1.59580a70673c9p-1, 0x1.5257562196c1cp-1, 0x1.4b1bb363c898dp-1,
      0x1.439ef8dfe170ap-1, 0x1.3bd9ec1a11c06p-1, 0x1.33c3fc055e9edp-1, 0x1.2b52e38621b3p-1,
      0x1.227a28f78456ap-1, 0x1.192a6973f450ap-1, 0x1.0f5053b004b4ep-1, 0x1.04d32278c832ep-1,
      0x1.f32482d4807a6p-2, 0x1.dac2f5a6f312p-2, 0x1.c004d2f328d93p-2, 0x1.a230c2e46389ep-2,
      0x1.801fce827fac5p-2, 0x1.57cb9383ae55p-2, 0x1.250af3c200a69p-2, 0x1.b8d0be3d69918p-3,
      0x0p+0,
    }},
    {{
      0x1.f4a946f0d1e27p-12, 0x1.4a605b6b9f70fp-10, 0x1.55f9f43c1d644p-9, 0x1.08a1f03b0d9d6p-8,
      0x1.69ea8d90cf658p-8, 0x1.ce160f8ecbd47p-8, 0x1.1a5922995660bp-7, 0x1.4eb96421b129fp-7,
      0x1.841040d8df3cap-7, 0x1.ba48d274febdcp-7, 0x1.f152a4f734696p-7, 0x1.1490334606b67p-6,
      0x1.30d388daba032p-6, 0x1.4d6eaf2fbf966p-6, 0x1.6a5daf40c0f87p-6, 0x1.879d1b6011823p-6,
      0x1.a529f4e234a42p-6, 0x1.c301983cd6ea9p-6, 0x1.e121adb82f964p-6, 0x1.ff881d7191a2cp-6,
      0x1.0f1982e96be0fp-5, 0x1.1e9059f1fac92p-5, 0x1.2e27ce83e3a4fp-5, 0x1.3ddf2ce993869p-5,
      0x1.4db5d0e1174f2p-5, 0x1.5dab23cf2ff69p-5, 0x1.6dbe9b39926p-5, 0x1.7defb77af80c9p-5,
      0x1.8e3e02a691375p-5, 0x1.9ea90f929b758p-5, 0x1.af3079038c597p-5, 0x1.bfd3e0f289491p-5,
      0x1.d092efeae600ap-5, 0x1.e16d547b2c47cp-5, 0x1.f262c2b6ce583p-5, 0x1.01b979e31226fp-4,
      0x1.0a4ed2c15d631p-4, 0x1.12f14d0f259e6p-4, 0x1.1ba0cbe97ce08p-4, 0x1.245d344dd546p-4,
      0x1.2d266cf9b7a28p-4, 0x1.35fc5e4d989dp-4, 0x1.3edef2326e83cp-4, 0x1.47ce1401b7223p-4,
      0x1.50c9b06fa7e17p-4, 0x1.59d1b5774bb6bp-4, 0x1.62e612485a445p-4, 0x1.6c06b7369a3e7p-4,
      0x1.753395aaa6d7fp-4, 0x1.7e6ca013f4e4dp-4, 0x1.87b1c9dbf893ep-4, 0x1.9103075a50413p-4,
      0x1.9a604dc9dc0fep-4, 0x1.a3c9933eacaf5p-4, 0x1.ad3ece9cb6128p-4, 0x1.b6bff78f34fb7p-4,
      0x1.c04d0680b802cp-4, 0x1.c9e5f493be6bdp-4, 0x1.d38abb9be0731p-4, 0x1.dd3b561776082p-4,
      0x1.e6f7bf29b1feap-4, 0x1.f0bff29528b67p-4, 0x1.fa93ecb6ba232p-4, 0x1.0239d5406be88p-3,
      0x1.072f94bb9023dp-3, 0x1.0c2b33d524dd1p-3, 0x1.112cb1da2b434p-3, 0x1.16340e5a87443p-3,
      0x1.1b4149275c58ap-3, 0x1.20546251885e5p-3, 0x1.256d5a283a9d2p-3, 0x1.2a8c3137a53a6p-3,
      0x1.2fb0e847c7863p-3, 0x1.34db805b4fafap-3, 0x1.3a0bfaae928d4p-3, 0x1.3f4258b69841p-3,
      0x1.447e9c203c9b4p-3, 0x1.49c0c6cf6238ep-3, 0x1.4f08dade376a4p-3, 0x1.5456da9c8c09dp-3,
      0x1.59aac88f3775cp-3, 0x1.5f04a76f8df6fp-3, 0x1.64647a2ae4e9cp-3, 0x1.69ca43e2250e8p-3,
      0x1.6f3607e96a72fp-3, 0x1.74a7c9c7b1751p-3, 0x1.7a1f8d3690665p-3, 0x1.7f9d5621fd65p-3,
      0x1.852128a8200bp-3, 0x1.8aab09192e973p-3, 0x1.903afbf756425p-3, 0x1.95d105f6ae788p-3,
      0x1.9b6d2bfd36b63p-3, 0x1.a10f7322decf1p-3, 0x1.a6b7e0b1996dfp-3, 0x1.ac667a2578a1bp-3,
      0x1.b21b452cd4505p-3, 0x1.b7d647a87a72bp-3, 0x1.bd9787abe8fdep-3, 0x1.c35f0b7d91641p-3,
      0x1.c92cd99725a1p-3, 0x1.cf00f8a5eec4bp-3, 0x1.d4db6f8b2cf92p-3, 0x1.dabc455c81015p-3,
      0x1.e0a381645f35fp-3, 0x1.e6912b228c089p-3, 0x1.ec854a4ca21c2p-3, 0x1.f27fe6cea202ap-3,
      0x1.f88108cb8bb6bp-3, 0x1.fe88b89e01ed8p-3, 0x1.024b7f6c7baf9p-2, 0x1.0555f22433149p-2,
      0x1.0863b8f908b9bp-2, 0x1.0b74d88b28c36p-2, 0x1.0e8955987541ap-2, 0x1.11a134fcf6f75p-2,
      0x1.14bc7bb353ab8p-2, 0x1.17db2ed54a239p-2, 0x1.1afd539c33ea1p-2, 0x1.1e22ef618d06bp-2,
      0x1.214c079f81cf7p-2, 0x1.2478a1f182fe8p-2, 0x1.27a8c414e0385p-2, 0x1.2adc73e96934ep-2,
      0x1.2e13b77215be5p-2, 0x1.314e94d5b4bbep-2, 0x1.348d125fa283fp-2, 0x1.37cf368086b2cp-2,
      0x1.3b1507cf19c77p-2, 0x1.3e5e8d08f2cbbp-2, 0x1.41abcd135d515p-2, 0x1.44fccefc38117p-2,
      0x1.485199fadc80dp-2, 0x1.4baa35710fafep-2, 0x1.4f06a8ebfcd13p-2, 0x1.5266fc2539c94p-2,
      0x1.55cb3703d62d1p-2, 0x1.5933619d751bcp-2, 0x1.5c9f843772671p-2, 0x1.600fa74813828p-2,
      0x1.6383d377c4babp-2, 0x1.66fc11a2633afp-2, 0x1.6a786ad894727p-2, 0x1.6df8e8612b6ecp-2,
      0x1.717d93ba9cccdp-2, 0x1.7506769c81eafp-2, 0x1.78939af92c0f3p-2, 0x1.7c250aff484p-2,
      0x1.7fbad11b949adp-2, 0x1.8354f7faa7fc5p-2, 0x1.86f38a8accdf4p-2, 0x1.8a9693fdf061cp-2,
      0x1.8e3e1fcba6703p-2, 0x1.91ea39b34426p-2, 0x1.959aedbe1183bp-2, 0x1.9950484193ad3p-2,
      0x1.9d0a55e1f0f53p-2, 0x1.a0c923947011ep-2, 0x1.a48cbea213e9ep-2, 0x1.a85534aa55844p-2,
      0x1.ac2293a5fdbd7p-2, 0x1.aff4e9ea20806p-2, 0x1.b3cc462b3b5fcp-2, 0x1.b7a8b780798dp-2,
      0x1.bb8a4d671f4cdp-2, 0x1.bf7117c61f2dep-2, 0x1.c35d26f1db70fp-2, 0x1.c74e8bb0163b2p-2,
      0x1.cb45573c135cbp-2, 0x1.cf419b4aeea8ep-2, 0x1.d3436a102a142p-2, 0x1.d74ad6427709cp-2,
      0x1.db57f320beac8p-2, 0x1.df6ad4776cfd2p-2, 0x1.e3838ea603307p-2, 0x1.e7a236a4f5d07p-2,
      0x1.ebc6e20bdba59p-2, 0x1.eff1a717f2c62p-2, 0x1.f4229cb30199p-2, 0x1.f859da7a9a13dp-2,
      0x1.fc9778c7c5ff1p-2, 0x1.006dc85b91cdep-1, 0x1.02931e18bd539p-1, 0x1.04bbcafa69335p-1,
      0x1.06e7dccf09138p-1, 0x1.091761d99b381p-1, 0x1.0b4a68d7130b1p-1, 0x1.0d81010419aaap-1,
      0x1.0fbb3a232b228p-1, 0x1.11f924831795cp-1, 0x1.143ad105f04d3p-1, 0x1.168051286962ap-1,
      0x1.18c9b709b99bdp-1, 0x1.1b17157402fa1p-1, 0x1.1d687fe54f92p-1, 0x1.1fbe0a992f702p-1,
      0x1.2217ca9305a04p-1, 0x1.2475d5a913eccp-1, 0x1.26d8429056971p-1, 0x1.293f28e9432dbp-1,
      0x1.2baaa14d7fc57p-1, 0x1.2e1ac55eaa449p-1, 0x1.308fafd64a29fp-1, 0x1.33097c970a541p-1,
      0x1.358848bf5bd57p-1, 0x1.380c32bda6eadp-1, 0x1.3a955a6633c57p-1, 0x1.3d23e10afa266p-1,
      0x1.3fb7e9958cdc7p-1, 0x1.425198a35d3b3p-1, 0x1.44f114a49abddp-1, 0x1.479685fdfc714p-1,
      0x1.4a42172dccb23p-1, 0x1.4cf3f4f49c91ep-1, 0x1.4fac4e8213283p-1, 0x1.526b55a65eabbp-1,
      0x1.55313f08e1e03p-1, 0x1.57fe4264d0f3p-1, 0x1.5ad29acc8e01cp-1, 0x1.5dae86f4b84fep-1,
      0x1.609249880ae0ap-1, 0x1.637e2985595dfp-1, 0x1.667272a936f1ep-1, 0x1.696f75e51c96bp-1,
      0x1.6c7589e63eb25p-1, 0x1.6f850baeb0dfbp-1, 0x1.729e5f44002a7p-1, 0x1.75c1f0771708dp-1,
      0x1.78f033ca14bc9p-1, 0x1.7c29a779d0627p-1, 0x1.7f6ed4b218395p-1, 0x1.82c050f577355p-1,
      0x1.861ebfc3863d6p-1, 0x1.898ad48bb899ap-1, 0x1.8d0554fe6b8dcp-1, 0x1.908f1bd322352p-1,
      0x1.94291c21c3052p-1, 0x1.97d4657623514p-1, 0x1.9b9228d24c563p-1, 0x1.9f63bee65e399p-1,
      0x1.a34aafdf6780cp-1, 0x1.a748bd5519883p-1, 0x1.ab5fef17af9c6p-1, 0x1.af92a3f6dc413p-1,
      0x1.b3e3a8235bfdap-1, 0x1.b85653a90e04p-1, 0x1.bceeb4ee2d08dp-1, 0x1.c1b1cd9efb947p-1,
      0x1.c6a5eceaa82b8p-1, 0x1.cbd33a8a84602p-1, 0x1.d144978a24289p-1, 0x1.d70920658fa12p-1,
      0x1.dd36fa70635f9p-1, 0x1.e3f11e0296bb2p-1, 0x1.eb7545b6e5a2dp-1, 0x1.f446ac97c0265p-1,
      0x1p+0,
    }}};
// Same layout as the normal tables: the first array ends in zero and the second ends in one.
const ZigguratTables exponential_ziggurat = {
    {{
      0x1.164ec94bf5dc3p+3, 0x1.ec9d9297ebb83p+2, 0x1.bc39e51da71fcp+2, 0x1.9e9dc0d487b85p+2,
      0x1.8939fe6f2ed19p+2, 0x1.78750d6eac62fp+2, 0x1.6aa676d4bbf72p+2, 0x1.5ee7ae17313d2p+2,
      0x1.54ad83ccf73f5p+2, 0x1.4b9d7cd4751dp+2, 0x1.4379766e41361p+2, 0x1.3c14ec7c8b86p+2,
      0x1.354ee27ccf75dp+2, 0x1.2f0e38a4411fp+2, 0x1.293f5ae49aaa5p+2, 0x1.23d2bb659919fp+2,
      0x1.1ebbca0c9fa7cp+2, 0x1.19f03bcb3c2d6p+2, 0x1.156786775442ap+2, 0x1.111a8034392a6p+2,
      0x1.0d031785d48ap+2, 0x1.091c1cdcba54ep+2, 0x1.056118bf58eefp+2, 0x1.01ce2b362ec2ep+2,
      0x1.fcbfe43f6c6e6p+1, 0x1.f626e9791f7a7p+1, 0x1.efcc26750ea4ap+1, 0x1.e9aaf2af383c1p+1,
      0x1.e3bf26e19096p+1, 0x1.de050af4ef19fp+1, 0x1.d87946fec3becp+1, 0x1.d318d6b2738c5p+1,
      0x1.cde0fecf2a97fp+1, 0x1.c8cf442c8c8f3p+1, 0x1.c3e1641c2e0a6p+1, 0x1.bf154de4bef76p+1,
      0x1.ba691d276da5dp+1, 0x1.b5db15091ea0ep+1, 0x1.b1699c003b608p+1, 0x1.ad13382d845c3p+1,
      0x1.a8d68c2ad86e8p+1, 0x1.a4b2543e84c3ap+1, 0x1.a0a563e49f177p+1, 0x1.9caea3a24d9e9p+1,
      0x1.98cd0f18d1ad7p+1, 0x1.94ffb34fc2a0dp+1, 0x1.9145ad2f37543p+1, 0x1.8d9e2823b3695p+1,
      0x1.8a085ce695baap+1, 0x1.8683906687341p+1, 0x1.830f12cc0bec3p+1, 0x1.7faa3e96e1412p+1,
      0x1.7c5477d1476d3p+1, 0x1.790d2b56b71f9p+1, 0x1.75d3ce2bd71c3p+1, 0x1.72a7dce5cd218p+1,
      0x1.6f88db1f42507p+1, 0x1.6c7652f9a7b1ep+1, 0x1.696fd4a9748eep+1, 0x1.6674f60c3f431p+1,
      0x1.63855247b2e93p+1, 0x1.60a0897081877p+1, 0x1.5dc640388bd9cp+1, 0x1.5af61fa38e106p+1,
      0x1.582fd4c1b446p+1, 0x1.5573106f8a759p+1, 0x1.52bf871acaab1p+1, 0x1.5014f08b99508p+1,
      0x1.4d7307b1cb127p+1, 0x1.4ad98a75da14cp+1, 0x1.4848398d39432p+1, 0x1.45bed851bc92cp+1,
      0x1.433d2c9bd42f8p+1, 0x1.40c2fe9f5eeadp+1, 0x1.3e5018caddecfp+1, 0x1.3be447a8d8b83p+1,
      0x1.397f59c345143p+1, 0x1.37211f88ca856p+1, 0x1.34c96b33bc965p+1, 0x1.327810b2aa7cfp+1,
      0x1.302ce59265964p+1, 0x1.2de7c0e962d7p+1, 0x1.2ba87b445db5p+1, 0x1.296eee942532bp+1,
      0x1.273af61c7daa6p+1, 0x1.250c6e6403bbap+1, 0x1.22e33524fe55p+1, 0x1.20bf293f0f4a2p+1,
      0x1.1ea02aa9b3371p+1, 0x1.1c861a6782a5bp+1, 0x1.1a70da7a27821p+1, 0x1.18604dd6fae9ep+1,
      0x1.1654585c404c1p+1, 0x1.144cdec6f3a2cp+1, 0x1.1249c6a92154bp+1, 0x1.104af660befcfp+1,
      0x1.0e50550efcfb8p+1, 0x1.0c59ca900947p+1, 0x1.0a673f733c81ap+1, 0x1.08789cf3aad0fp+1,
      0x1.068dccf1126dbp+1, 0x1.04a6b9e9224a3p+1, 0x1.02c34ef11391bp+1, 0x1.00e377af911d5p+1,
      0x1.fe0e40add09d9p+0, 0x1.fa5c6b3efe1e6p+0, 0x1.f6b1498515ed1p+0, 0x1.f30cb6ea0bc81p+0,
      0x1.ef6e8fc5b9169p+0, 0x1.ebd6b154a767ap+0, 0x1.e844f9af42381p+0, 0x1.e4b947c16a454p+0,
      0x1.e1337b426509dp+0, 0x1.ddb374ad23581p+0, 0x1.da391538da50cp+0, 0x1.d6c43ed1ea401p+0,
      0x1.d354d4130f2bp+0, 0x1.cfeab83ed7182p+0, 0x1.cc85cf395a56ep+0, 0x1.c925fd82323fep+0,
      0x1.c5cb282eab1a7p+0, 0x1.c27534e42e02fp+0, 0x1.bf2409d2dfd87p+0, 0x1.bbd78db072612p+0,
      0x1.b88fa7b324fb7p+0, 0x1.b54c3f8cf2543p+0, 0x1.b20d3d66e8bb6p+0, 0x1.aed289dcaadp+0,
      0x1.ab9c0df81657bp+0, 0x1.a869b32d0f31p+0, 0x1.a53b63556c691p+0, 0x1.a21108ad0592ep+0,
      0x1.9eea8dcdde952p+0, 0x1.9bc7ddac7035ep+0, 0x1.98a8e3940bbf5p+0, 0x1.958d8b235828bp+0,
      0x1.9275c048e73e2p+0, 0x1.8f616f3fe1514p+0, 0x1.8c50848cc6095p+0, 0x1.8942ecfa40f55p+0,
      0x1.86389596108e8p+0, 0x1.83316badfe62bp+0, 0x1.802d5ccce7278p+0, 0x1.7d2c56b7d17f9p+0,
      0x1.7a2e476b1240cp+0, 0x1.77331d177d131p+0, 0x1.743ac61fa041dp+0, 0x1.714531150a9fcp+0,
      0x1.6e524cb59a609p+0, 0x1.6b6207e8d3ce1p+0, 0x1.687451bd3ebfp+0, 0x1.65891965c9b8ep+0,
      0x1.62a04e3731a2fp+0, 0x1.5fb9dfa56cf28p+0, 0x1.5cd5bd4119336p+0, 0x1.59f3d6b4e9cfap+0,
      0x1.57141bc316f27p+0, 0x1.54367c42cb5f9p+0, 0x1.515ae81d900fcp+0, 0x1.4e814f4cb45ebp+0,
      0x1.4ba9a1d6b18a5p+0, 0x1.48d3cfcc883c4p+0, 0x1.45ffc94716ca7p+0, 0x1.432d7e6466cdp+0,
      0x1.405cdf44f09c4p+0, 0x1.3d8ddc08d336ep+0, 0x1.3ac064ccfeffcp+0, 0x1.37f469a851aefp+0,
      0x1.3529daa8a1bap+0, 0x1.3260a7cfb7611p+0, 0x1.2f98c1103172p+0, 0x1.2cd2164a53b5dp+0,
      0x1.2a0c9748bcda9p+0, 0x1.274833bd0189fp+0, 0x1.2484db3c2a329p+0, 0x1.21c27d3b10e04p+0,
      0x1.1f01090a9c4ep+0, 0x1.1c406dd3d5281p+0, 0x1.19809a93d2394p+0, 0x1.16c17e1777ff9p+0,
      0x1.140306f707dbcp+0, 0x1.114523917ac13p+0, 0x1.0e87c207a2f64p+0, 0x1.0bcad03710135p+0,
      0x1.090e3bb4b007p+0, 0x1.0651f1c7276f5p+0, 0x1.0395df60db15fp+0, 0x1.00d9f119a3cd6p+0,
      0x1.fc3c26504a99cp-1, 0x1.f6c462b57febp-1, 0x1.f14c6e2029499p-1, 0x1.ebd41e5e21b5dp-1,
      0x1.e65b483cf103ep-1, 0x1.e0e1bf77c31f8p-1, 0x1.db6756a42905p-1, 0x1.d5ebdf1d86b87p-1,
      0x1.d06f28ef0e6f4p-1, 0x1.caf102bc25ad4p-1, 0x1.c57139a70d298p-1, 0x1.bfef99359fe92p-1,
      0x1.ba6beb33f8f83p-1, 0x1.b4e5f794c9795p-1, 0x1.af5d844f224c2p-1, 0x1.a9d255396d25bp-1,
      0x1.a4442be148844p-1, 0x1.9eb2c75ff03b8p-1, 0x1.991de42ad1332p-1, 0x1.93853bdfda23dp-1,
      0x1.8de8850d0c523p-1, 0x1.884772f2be1e5p-1, 0x1.82a1b53fed593p-1, 0x1.7cf6f7c7e816cp-1,
      0x1.7746e2307796dp-1, 0x1.71911797990b5p-1, 0x1.6bd5362faa93ep-1, 0x1.6612d6d0c68dap-1,
      0x1.60498c7dd2ec8p-1, 0x1.5a78e3db8bef6p-1, 0x1.54a0629786f47p-1, 0x1.4ebf86bcd0b8dp-1,
      0x1.48d5c5f35e70cp-1, 0x1.42e28ca706742p-1, 0x1.3ce53d121629ap-1, 0x1.36dd2e26d81fbp-1,
      0x1.30c9aa526da45p-1, 0x1.2aa9ee1236804p-1, 0x1.247d26538ff28p-1, 0x1.1e426e93e49e1p-1,
      0x1.17f8ceb4bdf9bp-1, 0x1.119f38749f5aap-1, 0x1.0b348479b80f7p-1, 0x1.04b76ed6a7553p-1,
      0x1.fc4d25d683201p-2, 0x1.ef00ccf5f4fa3p-2, 0x1.e186678f17352p-2, 0x1.d3da24df17c2dp-2,
      0x1.c5f7bd78c3f7fp-2, 0x1.b7da5dddda3b9p-2, 0x1.a97c8be5d51f8p-2, 0x1.9ad80552237c7p-2,
      0x1.8be5954d36063p-2, 0x1.7c9cdda17d00ep-2, 0x1.6cf40f0a72bb2p-2, 0x1.5cdf89d024ab7p-2,
      0x1.4c515c60bfe16p-2, 0x1.3b388fe3d6ebdp-2, 0x1.2980290da2625p-2, 0x1.170db24d6f662p-2,
      0x1.03bf049c65c2dp-2, 0x1.decd8b76dbd7bp-3, 0x1.b38d1ef79b7aep-3, 0x1.85090fbc27a5ep-3,
      0x1.522e6e54a2a4ep-3, 0x1.19335a95b8d8ep-3, 0x1.ad6b2495b4cc6p-4, 0x1.0589d8b5d408fp-4,
      0x0p+0,
    }},
    {{
      0x1.5e5d3f59d0549p-13, 0x1.dc31c329f0b48p-12, 0x1.fb20af78dfcb7p-11, 0x1.92bb5540c3e26p-10,
      0x1.1946ba8e1a326p-9, 0x1.6d888f3a1fefep-9, 0x1.c58b381cd4b11p-9, 0x1.1073d69574045p-8,
      0x1.3fa97cee32301p-8, 0x1.7049f37ec3627p-8, 0x1.a23e9d497483bp-8, 0x1.d5751fa745dcdp-8,
      0x1.04ef2295fd7fbp-7, 0x1.1fb69edb37672p-7, 0x1.3b0b8c1516f63p-7, 0x1.56e930be416ccp-7,
      0x1.734b6e6aa74f7p-7, 0x1.902ea688fa7bbp-7, 0x1.ad8fa5542c92dp-7, 0x1.cb6b9146e275ap-7,
      0x1.e9bfdde89c7cep-7, 0x1.04452091e02eep-6, 0x1.13e4554725f5dp-6, 0x1.23bc9e1b93a3p-6,
      0x1.33cd225315d82p-6, 0x1.44151ce87f0bdp-6, 0x1.5493da6ab025p-6, 0x1.6548b72a24077p-6,
      0x1.76331da87fc96p-6, 0x1.8752853ec9968p-6, 0x1.98a670f132a49p-6, 0x1.aa2e6e6924e9cp-6,
      0x1.bbea150fa5871p-6, 0x1.cdd9054331b0fp-6, 0x1.dffae7a51746dp-6, 0x1.f24f6c7af9895p-6,
      0x1.026b2590dfafp-5, 0x1.0bc7a0c7cd654p-5, 0x1.153d09f19b3a5p-5, 0x1.1ecb45ff312d7p-5,
      0x1.28723c956c00fp-5, 0x1.3231d7e3f14b1p-5, 0x1.3c0a047ff1901p-5, 0x1.45fab14266b1bp-5,
      0x1.5003cf296c5eep-5, 0x1.5a25513c5d2cdp-5, 0x1.645f2c726a043p-5, 0x1.6eb1579b6af53p-5,
      0x1.791bcb4ab08ap-5, 0x1.839e81c3a396dp-5, 0x1.8e3976e80776ep-5, 0x1.98eca827b7c4dp-5,
      0x1.a3b81471bf138p-5, 0x1.ae9bbc26a8083p-5, 0x1.b997a10bed984p-5, 0x1.c4abc640721e8p-5,
      0x1.cfd83031e7949p-5, 0x1.db1ce4931581p-5, 0x1.e679ea52eb2e7p-5, 0x1.f1ef49944e838p-5,
      0x1.fd7d0ba69967cp-5, 0x1.04919d7f5c81ap-4, 0x1.0a70f19871b3fp-4, 0x1.105c88756ca53p-4,
      0x1.165468f755395p-4, 0x1.1c589a86fa342p-4, 0x1.22692512c9d8dp-4, 0x1.2886110ce0571p-4,
      0x1.2eaf676948dd1p-4, 0x1.34e5319c6e718p-4, 0x1.3b277999b9f9fp-4, 0x1.417649d25b10fp-4,
      0x1.47d1ad343985cp-4, 0x1.4e39af290d929p-4, 0x1.54ae5b959d037p-4, 0x1.5b2fbed91bb4p-4,
      0x1.61bde5ccadef8p-4, 0x1.6858ddc30b621p-4, 0x1.6f00b488416b8p-4, 0x1.75b5786193c21p-4,
      0x1.7c77380d7a6f5p-4, 0x1.834602c3bc4bbp-4, 0x1.8a21e835a533dp-4, 0x1.910af88e574bap-4,
      0x1.9801447336b7p-4, 0x1.9f04dd046f428p-4, 0x1.a615d3dd938b6p-4, 0x1.ad343b1655463p-4,
      0x1.b460254356546p-4, 0x1.bb99a5771268cp-4, 0x1.c2e0cf42e10adp-4, 0x1.ca35b6b80fd56p-4,
      0x1.d198706914dd5p-4, 0x1.d909116ad9396p-4, 0x1.e087af561baf8p-4, 0x1.e8146048eb9c9p-4,
      0x1.efaf3ae83c339p-4, 0x1.f758566190412p-4, 0x1.ff0fca6cbea8bp-4, 0x1.036ad7a6e7f04p-3,
      0x1.07550eeb7a5bfp-3, 0x1.0b4697b54b62fp-3, 0x1.0f3f7efec171fp-3, 0x1.133fd20c9712ep-3,
      0x1.17479e6f0ae77p-3, 0x1.1b56f2031d665p-3, 0x1.1f6ddaf3dca63p-3, 0x1.238c67bbbe876p-3,
      0x1.27b2a7260993ep-3, 0x1.2be0a8504cf32p-3, 0x1.30167aabe7d6cp-3, 0x1.34542dffa0cadp-3,
      0x1.3899d2694d5c7p-3, 0x1.3ce7785f8a903p-3, 0x1.413d30b386a97p-3, 0x1.459b0c92dccc3p-3,
      0x1.4a011d8983093p-3, 0x1.4e6f7583cb6f7p-3, 0x1.52e626d078c46p-3, 0x1.57654422e78f1p-3,
      0x1.5bece0954c2b2p-3, 0x1.607d0fab06a2ep-3, 0x1.6515e5530d1a9p-3, 0x1.69b775ea6da26p-3,
      0x1.6e61d63ee84e9p-3, 0x1.73151b91a2838p-3, 0x1.77d15b99f46fdp-3, 0x1.7c96ac8851badp-3,
      0x1.816525094e7e4p-3, 0x1.863cdc48c1af8p-3, 0x1.8b1de9f5062d3p-3, 0x1.900866425bb78p-3,
      0x1.94fc69ee6929fp-3, 0x1.99fa0e43e1621p-3, 0x1.9f016d1e4c51p-3, 0x1.a412a0edf5cbap-3,
      0x1.a92dc4bc03c47p-3, 0x1.ae52f42eb5b0ap-3, 0x1.b3824b8dcef3cp-3, 0x1.b8bbe7c72e4a3p-3,
      0x1.bdffe67394433p-3, 0x1.c34e65db9afecp-3, 0x1.c8a784fce17ffp-3, 0x1.ce0b638f6d09bp-3,
      0x1.d37a220b431fap-3, 0x1.d8f3e1ae3eeb6p-3, 0x1.de78c48224f37p-3, 0x1.e408ed62f83a4p-3,
      0x1.e9a48005940efp-3, 0x1.ef4ba0fe8e098p-3, 0x1.f4fe75c963e7bp-3, 0x1.fabd24cff9351p-3,
      0x1.0043eab934769p-2, 0x1.032f580797c2bp-2, 0x1.0620ef05d90d1p-2, 0x1.0918c4ee93e12p-2,
      0x1.0c16ef88f5332p-2, 0x1.0f1b852d9a66bp-2, 0x1.12269ccba9fb9p-2, 0x1.15384dee291eep-2,
      0x1.1850b0c191981p-2, 0x1.1b6fde19abc59p-2, 0x1.1e95ef77b09dap-2, 0x1.21c2ff10b7effp-2,
      0x1.24f727d4776fdp-2, 0x1.2832857457628p-2, 0x1.2b75346ae2263p-2, 0x1.2ebf520394271p-2,
      0x1.3210fc6312436p-2, 0x1.356a528fcd0ddp-2, 0x1.38cb747b17defp-2, 0x1.3c34830abb285p-2,
      0x1.3fa5a0230a14fp-2, 0x1.431eeeb1841e2p-2, 0x1.46a092b80beefp-2, 0x1.4a2ab158bdad4p-2,
      0x1.4dbd70e26f92p-2, 0x1.5158f8dde89f7p-2, 0x1.54fd721bda3e9p-2, 0x1.58ab06c3aa9f1p-2,
      0x1.5c61e2631ee6fp-2, 0x1.602231fef5879p-2, 0x1.63ec2424827e7p-2, 0x1.67bfe8fc60da1p-2,
      0x1.6b9db25e4e99fp-2, 0x1.6f85b3e649ea1p-2, 0x1.7378230b08deep-2, 0x1.77753735e72e7p-2,
      0x1.7b7d29dc68022p-2, 0x1.7f90369b6ce5dp-2, 0x1.83ae9b544613dp-2, 0x1.87d8984bc3f9p-2,
      0x1.8c0e704b75d3ep-2, 0x1.905068c545d09p-2, 0x1.949ec9f9a8115p-2, 0x1.98f9df2097badp-2,
      0x1.9d61f695a3797p-2, 0x1.a1d76207521f9p-2, 0x1.a65a76aa30145p-2, 0x1.aaeb8d6fdf6ebp-2,
      0x1.af8b03428ef65p-2, 0x1.b439394548075p-2, 0x1.b8f6951990b8ep-2, 0x1.bdc3812aeeebbp-2,
      0x1.c2a06d00ea588p-2, 0x1.c78dcd983fb66p-2, 0x1.cc8c1dc40e098p-2, 0x1.d19bde97e1a11p-2,
      0x1.d6bd97db9ed8p-2, 0x1.dbf1d88a72112p-2, 0x1.e139375e13802p-2, 0x1.e6945367dd357p-2,
      0x1.ec03d4b969d96p-2, 0x1.f1886d1eb4253p-2, 0x1.f722d8ebfc6p-2, 0x1.fcd3dfe21457cp-2,
      0x1.014e2b160f327p-1, 0x1.043e8ebd2654bp-1, 0x1.073b931ee3b8p-1, 0x1.0a45b8854d02dp-1,
      0x1.0d5d8812b1e2ep-1, 0x1.108394a1cc39p-1, 0x1.13b87bc33169fp-1, 0x1.16fce6dce6ff2p-1,
      0x1.1a518c71e3b29p-1, 0x1.1db7319877b8dp-1, 0x1.212eaba813eccp-1, 0x1.24b8e228c50a6p-1,
      0x1.2856d111132cp-1, 0x1.2c098b61f4f27p-1, 0x1.2fd23e345da61p-1, 0x1.33b23450e631bp-1,
      0x1.37aada708dddcp-1, 0x1.3bbdc44e1d116p-1, 0x1.3fecb2bb18b82p-1, 0x1.44399afa8e128p-1,
      0x1.48a6afb8ee06cp-1, 0x1.4d366c151f8b2p-1, 0x1.51eba1578899ep-1, 0x1.56c9882da8777p-1,
      0x1.5bd3d694cac79p-1, 0x1.610edc1a7af6ap-1, 0x1.667fa6d4f5c0ap-1, 0x1.6c2c3498418cap-1,
      0x1.721bb5ba94b67p-1, 0x1.7856e9b09d483p-1, 0x1.7ee8a2d24312bp-1, 0x1.85de87806c5bdp-1,
      0x1.8d4a376d3d235p-1, 0x1.95431c455aa3fp-1, 0x1.9de9715556da1p-1, 0x1.a76baa562faeep-1,
      0x1.b210f0ee67f32p-1, 0x1.be5007beb7b31p-1, 0x1.cd0a65081fffcp-1, 0x1.e0545e5881147p-1,
      0x1p+0,
    }}};
}  // namespace detail

// The single negated test rejects NaN along with zero, negative and infinite shapes.
std::expected<BetaSampler, std::string_view> BetaSampler::create(double a0, double b0) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    if (!(a0 > 0.0 && a0 < inf && b0 > 0.0 && b0 < inf)) return std::unexpected("beta shapes must be finite and positive");
    BetaSampler s;
    // Selects the set of constants used when both shapes exceed 1; any shape at or below 1 takes
    // the other branch.
    s.bb_ = a0 > 1.0 && b0 > 1.0;
    if (s.bb_) {
        // Here a_ is the smaller shape. Example with a0 = 2 and b0 = 3: alpha is 5, beta is sqrt(3
        // / (12 − 5)) ≈ 0.655, and gamma is 2 + 1/0.655 ≈ 3.53. With both shapes above 1, alpha −
        // 2 and 2ab − alpha are both positive, so the root is real.
        s.a_ = std::fmin(a0, b0);
        s.b_ = std::fmax(a0, b0);
        s.alpha_ = s.a_ + s.b_;
        s.beta_ = std::sqrt((s.alpha_ - 2.0) / (2.0 * s.a_ * s.b_ - s.alpha_));
        s.gamma_ = s.a_ + 1.0 / s.beta_;
    } else {
        // In this branch the roles swap, and a_ is the larger shape. Example with a0 = 0.5 and b0
        // = 2: a_ is 2, b_ is 0.5, beta is 2 and delta is 2.5. That gives k1 ≈ 0.0868 / 3.22 ≈
        // 0.027 and k2 = 0.25 + 0.6 × 0.5 = 0.55. Since a_ ≥ b_, the product a_·beta_ is at least
        // 1, which keeps k1's denominator positive.
        s.a_ = std::fmax(a0, b0);
        s.b_ = std::fmin(a0, b0);
        s.alpha_ = s.a_ + s.b_;
        s.beta_ = 1.0 / s.b_;
        const double delta = 1.0 + s.a_ - s.b_;
        s.k1_ = delta * (0.0138889 + 0.0416667 * s.b_) / (s.a_ * s.beta_ - 0.777778);
        s.k2_ = 0.25 + (0.5 + 0.25 / delta) * s.b_;
    }
    // True when a_ took the first shape. With equal shapes it is true in both branches.
    s.first_is_a_ = s.a_ == a0;
    // Set from the larger shape; the two logarithms below are computed only for large shapes
    // outside the both-above-1 branch.
    s.large_ = std::fmax(a0, b0) >= kLargeShape;
    if (s.large_ && !s.bb_) {
        // Outside that branch b_ ≤ a_, so the ratio is at most 1 and its logarithm is zero or
        // negative.
        s.log_ratio_ = std::log(s.b_ / s.a_);
        s.log1p_ratio_ = std::log1p(s.b_ / s.a_);
    }
    // Shapes near the top of the double range overflow the constants, and a rejection
    // loop over NaN or infinite constants would never accept.
    const bool usable = s.alpha_ < inf && s.beta_ > 0.0 && s.beta_ < inf &&
                        (s.bb_ ? s.gamma_ < inf : std::isfinite(s.k1_) && std::isfinite(s.k2_));
    // Every returned sampler has passed this check, so finite inputs that overflow the constants
    // fail here rather than in the draw.
    if (!usable) return std::unexpected("beta shapes are too extreme to sample");
    return s;
}

}  // namespace vornak::random
