// Derivation of the 64-bit seeds of independent random streams (one per purpose
// and per chain) from a user's seed. Everything here is pure 64-bit wrapping
// arithmetic, so a seed names the same streams on every machine and thread count.
#pragma once

#include <cstdint>
#include <string_view>

namespace vornak::seeding {

namespace detail {
// Not constexpr on purpose: reaching it during constant evaluation turns a
// mistyped tag literal into a compile error.
inline void tag_must_have_eight_characters() {}
}  // namespace detail

// SplitMix64 finaliser: a bijection on 64-bit values that spreads every input bit
// over the whole output, so nearby seeds give unrelated streams.
constexpr std::uint64_t mix(std::uint64_t z) {
    z ^= z >> 30;
    z *= 0xbf58476d1ce4e5b9ULL;
    z ^= z >> 27;
    z *= 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return z;
}

// A stream tag: eight bytes read as a big-endian number, the first character most
// significant ("FIT_LOCL" is 0x4649545F4C4F434C). Bytes may be non-printing, so pass
// a string_view with an explicit length when the tag holds a zero byte. A tag of
// another length is a programming error: a compile error in constant expressions,
// and at run time the bytes present are read as if zero-padded at the front.
constexpr std::uint64_t tag(std::string_view eight_chars) {
    if (eight_chars.size() != 8) detail::tag_must_have_eight_characters();
    std::uint64_t value = 0;
    const std::size_t n = eight_chars.size() < 8 ? eight_chars.size() : 8;
    for (std::size_t k = 0; k < n; ++k)
        value = (value << 8) | static_cast<unsigned char>(eight_chars[k]);
    return value;
}

// Seed of the stream `tag` of a run seeded with `seed`.
constexpr std::uint64_t stream_seed(std::uint64_t seed, std::uint64_t tag) {
    return mix(mix(mix(seed) ^ tag));
}

// Seed of chain `chain` (0-based) in the stream `tag`; chain 0 gets stream_seed.
// The golden-ratio increment keeps the pre-images of different chains far apart.
constexpr std::uint64_t chain_seed(std::uint64_t seed, std::uint64_t tag, std::uint64_t chain) {
    return mix(mix(mix(seed) ^ tag) + chain * 0x9e3779b97f4a7c15ULL);
}

}  // namespace vornak::seeding
