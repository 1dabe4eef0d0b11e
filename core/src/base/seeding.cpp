// Compile-time checks of the seed derivation: the functions are constexpr and
// header-only, so the build itself rejects a change that would rename every
// stream of every saved seed.
#include "base/seeding.hpp"

namespace vornak::seeding {

static_assert(tag("FIT_LOCL") == 0x4649545F4C4F434CULL);
static_assert(tag("START_PT") == 0x53544152545F5054ULL);
static_assert(tag(std::string_view("\0ABCDEFG", 8)) == 0x0041424344454647ULL);
static_assert(mix(0) == 0);
static_assert(chain_seed(42, tag("SMPL_FIT"), 0) == stream_seed(42, tag("SMPL_FIT")));

}  // namespace vornak::seeding
