#pragma once
// toStorableFloat over whole buffers, for the loops that apply a run of gains. Each value is bit for
// bit what the scalar call gives: on SSE2 two lanes at a time run its operations (the product and the
// limits in double, then one rounding to float); on ARM the float product within float limits, which
// is the same value (below); elsewhere the scalar call itself runs. A plain loop
// of the scalar call does not vectorise: its comparisons may trap, so they stay branches.
#include <cstddef>
#include <limits>

#include "rack/dsp/FloatRange.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace qm {

// x[k] becomes toStorableFloat(double(g[k]) * x[k]).
inline void storableProductInPlace(float* x, const float* g, std::size_t n) noexcept {
    std::size_t k = 0;
#if defined(__SSE2__)
    constexpr double kMax = std::numeric_limits<float>::max();
    const __m128d highest = _mm_set1_pd(kMax), lowest = _mm_set1_pd(-kMax);
    // min(highest, v) and max(lowest, v) return v when v is NaN, as the scalar limits do.
    const auto half = [&](__m128 gains, __m128 values) {
        const __m128d v = _mm_mul_pd(_mm_cvtps_pd(gains), _mm_cvtps_pd(values));
        return _mm_cvtpd_ps(_mm_max_pd(lowest, _mm_min_pd(highest, v)));
    };
    for (; k + 4 <= n; k += 4) {
        const __m128 gains = _mm_loadu_ps(g + k), values = _mm_loadu_ps(x + k);
        const __m128 lo = half(gains, values);
        const __m128 hi = half(_mm_movehl_ps(gains, gains), _mm_movehl_ps(values, values));
        _mm_storeu_ps(x + k, _mm_movelh_ps(lo, hi));
    }
#elif defined(__ARM_NEON)
    // The product of two floats is exact in double, so its one rounding to float is the float product,
    // subnormal results included; a product beyond the float range rounds to the largest float or to
    // inf, which the float limits then hold as the double ones do; NaN (the gain's first, as in the
    // double product) passes both. So the float product within float limits gives the same bits.
    constexpr float kMax = std::numeric_limits<float>::max();
#if defined(__aarch64__)
    const float32x4_t highest = vdupq_n_f32(kMax), lowest = vdupq_n_f32(-kMax);
    for (; k + 4 <= n; k += 4)
        vst1q_f32(x + k, vmaxq_f32(lowest, vminq_f32(highest, vmulq_f32(vld1q_f32(g + k), vld1q_f32(x + k)))));
#else
    // 32-bit NEON flushes subnormals: VFP, one value at a time, without the conversions to double.
    for (; k < n; ++k) {
        const float p = g[k] * x[k];
        x[k] = p > kMax ? kMax : (p < -kMax ? -kMax : p);
    }
#endif
#endif
    for (; k < n; ++k) x[k] = toStorableFloat(static_cast<double>(g[k]) * x[k]);
}

}  // namespace qm
