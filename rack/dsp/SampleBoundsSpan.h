#pragma once
// boundedSample over whole buffers, for the detectors that take a run of samples at a time. Each value is
// bit for bit what the scalar call gives: on SSE2 four lanes compare and select; elsewhere the scalar
// call itself runs. A plain loop of the scalar call does not vectorise: its comparisons may
// trap, so they stay branches.
// detectorMids and boundedMids likewise, in float lanes (x86-64 and AArch64 as vector types, 32-bit ARM
// in NEON, whose lanes flush subnormals as the audio thread's scalar code then does).
#include <cstddef>

#include "rack/dsp/SampleBounds.h"
#include "rack/dsp/VectorLanes.h"
#if defined(__ARM_NEON) && !defined(__aarch64__)
#include "rack/dsp/NeonCompare.h"
#endif

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qm {

// out[k] = boundedSample(in[k]); in may be out.
inline void boundedSamples(const float* in, float* out, std::size_t n) noexcept {
    std::size_t k = 0;
#if defined(__SSE2__)
    const __m128 highest = _mm_set1_ps(kSampleBound), lowest = _mm_set1_ps(-kSampleBound);
    for (; k + 4 <= n; k += 4) {
        // Selects by mask, not min and max: those would return a subnormal as 0 when denormals are read as
        // zero, where the scalar call returns it as it is. A NaN lane matches no mask: 0.
        const __m128 v = _mm_loadu_ps(in + k);
        const __m128 inside = _mm_and_ps(_mm_cmple_ps(v, highest), _mm_cmpge_ps(v, lowest));
        const __m128 held = _mm_or_ps(_mm_and_ps(_mm_cmpgt_ps(v, highest), highest),
                                      _mm_and_ps(_mm_cmplt_ps(v, lowest), lowest));
        _mm_storeu_ps(out + k, _mm_or_ps(_mm_and_ps(inside, v), held));
    }
#endif
    for (; k < n; ++k) out[k] = boundedSample(in[k]);
}

#if defined(QM_VECTOR_LANES)
typedef int SampleBoundsMask4 __attribute__((vector_size(16)));

// detectorSample of each lane by masks on the bits: a lane within the bound passes as it is
// (subnormals and -0 included), a finite one beyond it becomes the bound with its sign, and NaN and
// infinities become +0, as the scalar call's branches give.
inline Float4 detectorSampleLanes(Float4 v) noexcept {
    const auto bits = (SampleBoundsMask4)v;
    const Float4 magnitude = (Float4)(bits & 0x7fffffff);
    const SampleBoundsMask4 inside = magnitude <= splat4(kSampleBound);
    const SampleBoundsMask4 beyond = (magnitude > splat4(kSampleBound)) & (magnitude < splat4(HUGE_VALF));
    const SampleBoundsMask4 held = (bits & static_cast<int>(0x80000000u)) | (SampleBoundsMask4)splat4(kSampleBound);
    return (Float4)((inside & bits) | (beyond & held));
}

// boundedSample of each lane, as detectorSampleLanes but infinities held to the bound with their sign.
inline Float4 boundedSampleLanes(Float4 v) noexcept {
    const auto bits = (SampleBoundsMask4)v;
    const Float4 magnitude = (Float4)(bits & 0x7fffffff);
    const SampleBoundsMask4 inside = magnitude <= splat4(kSampleBound);
    const SampleBoundsMask4 beyond = magnitude > splat4(kSampleBound);
    const SampleBoundsMask4 held = (bits & static_cast<int>(0x80000000u)) | (SampleBoundsMask4)splat4(kSampleBound);
    return (Float4)((inside & bits) | (beyond & held));
}
#endif

#if defined(__ARM_NEON) && !defined(__aarch64__)
// The same selections on 32-bit ARM: a lane within the bound keeps its bits, a finite one beyond it
// becomes the bound with its sign (an infinity too when `finiteOnly` is false), NaN becomes +0.
template <bool kFiniteOnly>
inline float32x4_t sampleBoundsLanes(float32x4_t v) noexcept {
    const uint32x4_t bits = vreinterpretq_u32_f32(v);
    const float32x4_t magnitude = vreinterpretq_f32_u32(vandq_u32(bits, vdupq_n_u32(0x7fffffffu)));
    const float32x4_t bound = vdupq_n_f32(kSampleBound);
    const uint32x4_t inside = neonGreaterOrEqual(bound, magnitude);
    uint32x4_t beyond = neonGreater(magnitude, bound);
    if constexpr (kFiniteOnly) beyond = vandq_u32(beyond, neonGreater(vdupq_n_f32(HUGE_VALF), magnitude));
    const uint32x4_t held = vorrq_u32(vandq_u32(bits, vdupq_n_u32(0x80000000u)), vreinterpretq_u32_f32(bound));
    return vreinterpretq_f32_u32(vorrq_u32(vandq_u32(inside, bits), vandq_u32(beyond, held)));
}
#endif

// out[k] = detectorMid(left[k], right[k]); left may be right, either may be out.
inline void detectorMids(const float* left, const float* right, float* out, std::size_t n) noexcept {
    std::size_t k = 0;
#if defined(QM_VECTOR_LANES)
    const Float4 half = splat4(0.5f);
    for (; k + 4 <= n; k += 4) {
        const Float4 l = detectorSampleLanes(loadLanes<Float4>(left + k));
        const Float4 r = detectorSampleLanes(loadLanes<Float4>(right + k));
        storeLanes(out + k, half * l + half * r);
    }
#elif defined(__ARM_NEON)
    for (; k + 4 <= n; k += 4) {
        const float32x4_t l = sampleBoundsLanes<true>(vld1q_f32(left + k));
        const float32x4_t r = sampleBoundsLanes<true>(vld1q_f32(right + k));
        vst1q_f32(out + k, vaddq_f32(vmulq_n_f32(l, 0.5f), vmulq_n_f32(r, 0.5f)));
    }
#endif
    for (; k < n; ++k) out[k] = detectorMid(left[k], right[k]);
}

// out[k] = boundedSample(0.5f * left[k] + 0.5f * right[k]); left may be right, either may be out.
inline void boundedMids(const float* left, const float* right, float* out, std::size_t n) noexcept {
    std::size_t k = 0;
#if defined(QM_VECTOR_LANES)
    const Float4 half = splat4(0.5f);
    for (; k + 4 <= n; k += 4)
        storeLanes(out + k, boundedSampleLanes(half * loadLanes<Float4>(left + k) + half * loadLanes<Float4>(right + k)));
#elif defined(__ARM_NEON)
    for (; k + 4 <= n; k += 4)
        vst1q_f32(out + k, sampleBoundsLanes<false>(
                               vaddq_f32(vmulq_n_f32(vld1q_f32(left + k), 0.5f), vmulq_n_f32(vld1q_f32(right + k), 0.5f))));
#endif
    for (; k < n; ++k) out[k] = boundedSample(0.5f * left[k] + 0.5f * right[k]);
}

}  // namespace qm
