#pragma once
// fastExp2 over whole buffers, for loops that turn a run of levels in dB into gains. Each value
// is bit for bit what the scalar call gives: on SSE2 four lanes run exactly its operations in the same
// order (the last conversion is to a signed integer, which holds every bit pattern it can form: they
// lie between 2^23 and 2^31); elsewhere the scalar call itself runs.
#include <bit>
#include <cstddef>
#include <cstdint>

#include "rack/dsp/FastMath.h"
#include "rack/dsp/WideClones.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qm {

#if defined(QM_WIDE_VECTORS)
// Eight lanes at a time in 256-bit vectors, on processors that have them (the double division, the
// slowest step, then runs four at a time); the same operations in the same order as the four-lane
// loop below, where wideVectorsReady says so. fastExp2Wide turns the first n - n % 8 values and
// returns how many it did, with fastExp2Wide512 where widestVectorsReady says the processor has
// 512-bit vectors (eight divisions in one step, sixteen values a pass), else with fastExp2Wide256.
std::size_t fastExp2Wide(float* p, std::size_t n) noexcept;
std::size_t fastExp2Wide256(float* p, std::size_t n) noexcept;
std::size_t fastExp2Wide512(float* p, std::size_t n) noexcept;
// True on processors with AVX-512F; set once at load (false before then: the 256-bit form, same bits).
extern const bool widestVectorsReady;
#endif

// p[k] becomes fastExp2(p[k]).
inline void fastExp2InPlace(float* p, std::size_t n) noexcept {
    std::size_t k = 0;
#if defined(QM_WIDE_VECTORS)
    if (n >= 8 && wideVectorsReady) k = fastExp2Wide(p, n);
#endif
#if defined(__SSE2__)
    const __m128 lowest = _mm_set1_ps(-126.0f), highest = _mm_set1_ps(126.0f);
    const __m128 one = _mm_set1_ps(1.0f), zero = _mm_setzero_ps();
    const __m128d offset = _mm_set1_pd(121.274055), numerator = _mm_set1_pd(27.728024);
    const __m128d pole = _mm_set1_pd(4.8425255), linear = _mm_set1_pd(1.4901291), mantissa = _mm_set1_pd(8388608.0);
    const auto half = [&](__m128d c, __m128d z) {
        const __m128d sum = _mm_add_pd(_mm_add_pd(c, offset), _mm_div_pd(numerator, _mm_sub_pd(pole, z)));
        return _mm_cvttpd_epi32(_mm_mul_pd(_mm_sub_pd(sum, _mm_mul_pd(linear, z)), mantissa));
    };
    for (const std::size_t whole = n - n % 4; k < whole; k += 4) {
        // max(p, -126) takes -126 for NaN, as the scalar clamp does.
        const __m128 c = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(p + k), lowest), highest);
        const __m128 t = _mm_cvtepi32_ps(_mm_cvttps_epi32(c));
        const __m128 z = _mm_add_ps(_mm_sub_ps(c, t), _mm_and_ps(_mm_cmplt_ps(c, zero), one));
        const __m128i lo = half(_mm_cvtps_pd(c), _mm_cvtps_pd(z));
        const __m128i hi = half(_mm_cvtps_pd(_mm_movehl_ps(c, c)), _mm_cvtps_pd(_mm_movehl_ps(z, z)));
        _mm_storeu_ps(p + k, _mm_castsi128_ps(_mm_unpacklo_epi64(lo, hi)));
    }
#endif
    for (; k < n; ++k) p[k] = fastExp2(p[k]);
}

// db[k] becomes fastPow2(-db[k] * 0.1660964f): the gain of a cut of db[k] dB. The scaling is a loop of
// its own (it vectorises), then the exponent.
inline void cutDbToGainInPlace(float* db, std::size_t n) noexcept {
    for (std::size_t k = 0; k < n; ++k) db[k] = -db[k] * 0.1660964f;
    fastExp2InPlace(db, n);
}

}  // namespace qm
