#pragma once

// Hot loops force their helpers inline: a small state's step is a few dozen instructions,
// and a call around each helper cost a tenth of them. Under the sanitizers every inlined
// copy is instrumented again, and the forced copies made the state-space recursion alone
// take half an hour to compile there; those builds leave the choice to the compiler. The
// operations are the same either way, and so are the bits.
#if defined(__SANITIZE_ADDRESS__) || defined(VORNAK_NO_FORCED_INLINE)
#define VORNAK_FORCE_INLINE
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define VORNAK_FORCE_INLINE
#endif
#endif
#ifndef VORNAK_FORCE_INLINE
#define VORNAK_FORCE_INLINE [[gnu::always_inline]]
#endif
