#pragma once
// Two adjacent floats in and out of the two lanes of an SSE2 double vector, at any float alignment
// (a float array is only 4-byte aligned: the 64-bit moves go through unaligned types).
#if defined(__SSE2__)
#include <emmintrin.h>

namespace qm {

// The floats at p and p + 1, widened to doubles (exact).
inline __m128d loadFloatPair(const float* p) noexcept {
    return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i_u*>(p))));
}

// The two lanes of v, each rounded to float, to p and p + 1.
inline void storeFloatPair(float* p, __m128d v) noexcept {
    _mm_storel_epi64(reinterpret_cast<__m128i_u*>(p), _mm_castps_si128(_mm_cvtpd_ps(v)));
}

}  // namespace qm
#endif
