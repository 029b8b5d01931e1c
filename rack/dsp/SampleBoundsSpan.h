#pragma once
// boundedSample over whole buffers, for the detectors that take a run of samples at a time. Each value is
// bit for bit what the scalar call gives: on SSE2 four lanes compare and select; elsewhere the scalar
// call itself runs. A plain loop of the scalar call does not vectorise: its comparisons may
// trap, so they stay branches.
// detectorMids and boundedMids likewise, in float lanes where they exist (x86-64, AArch64); armv7's
// in NEON where the thread flushes subnormals (NEON flushes them, VFP only under flush-to-zero).
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "platform/FloatMode.h"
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
// The bounds' selections on 32-bit ARM: a lane within the bound keeps its bits, a finite one beyond it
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

#if !defined(QM_VECTOR_LANES) && defined(__ARM_NEON)
// armv7: detectorSampleLanes in NEON, the magnitudes compared as integers (the bits of non-negative
// floats order as their values), so no lane depends on how NEON treats subnormals.
inline float32x4_t detectorSampleNeon(float32x4_t v) noexcept {
    const uint32x4_t bits = vreinterpretq_u32_f32(v);
    const uint32x4_t magnitude = vandq_u32(bits, vdupq_n_u32(0x7fffffffu));
    const uint32x4_t bound = vdupq_n_u32(std::bit_cast<std::uint32_t>(kSampleBound));
    const uint32x4_t inside = vcleq_u32(magnitude, bound);
    const uint32x4_t beyond = vandq_u32(vcgtq_u32(magnitude, bound), vcltq_u32(magnitude, vdupq_n_u32(0x7f800000u)));
    const uint32x4_t held = vorrq_u32(vandq_u32(bits, vdupq_n_u32(0x80000000u)), bound);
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
    // armv7 NEON flushes subnormals, VFP only under flush-to-zero: the lanes only where the thread
    // flushes (the audio thread and the workers), where both give the scalar call's bits.
    if ((oxl::readFloatMode() & oxl::flushToZeroBits()) != 0) {
        for (; k + 4 <= n; k += 4) {
            const float32x4_t l = detectorSampleNeon(vld1q_f32(left + k));
            const float32x4_t r = detectorSampleNeon(vld1q_f32(right + k));
            vst1q_f32(out + k, vaddq_f32(vmulq_n_f32(l, 0.5f), vmulq_n_f32(r, 0.5f)));
        }
    }
#endif
    for (; k < n; ++k) out[k] = detectorMid(left[k], right[k]);
}

// detectorMids, and peak raised to the largest |detectorSample| of either channel: the value a
// frame-by-frame std::max gives (the magnitudes compared on their bits, so a subnormal counts as
// itself also where the thread flushes them). peak is not negative.
inline void detectorMidsPeak(const float* left, const float* right, float* out, std::size_t n, float& peak) noexcept {
    std::size_t k = 0;
    std::uint32_t top = std::bit_cast<std::uint32_t>(peak);
#if defined(QM_VECTOR_LANES)
    typedef std::uint32_t Bits4 __attribute__((vector_size(16)));
    const Float4 half = splat4(0.5f);
    Bits4 most = {top, top, top, top};
    for (; k + 4 <= n; k += 4) {
        const Float4 l = detectorSampleLanes(loadLanes<Float4>(left + k));
        const Float4 r = detectorSampleLanes(loadLanes<Float4>(right + k));
        storeLanes(out + k, half * l + half * r);
        const Bits4 ml = (Bits4)l & 0x7fffffffu, mr = (Bits4)r & 0x7fffffffu;
        most = most > ml ? most : ml;
        most = most > mr ? most : mr;
    }
    for (int j = 0; j < 4; ++j) top = std::max(top, most[j]);
#elif defined(__ARM_NEON)
    if ((oxl::readFloatMode() & oxl::flushToZeroBits()) != 0) {
        uint32x4_t most = vdupq_n_u32(top);
        const uint32x4_t magnitude = vdupq_n_u32(0x7fffffffu);
        for (; k + 4 <= n; k += 4) {
            const float32x4_t l = detectorSampleNeon(vld1q_f32(left + k));
            const float32x4_t r = detectorSampleNeon(vld1q_f32(right + k));
            vst1q_f32(out + k, vaddq_f32(vmulq_n_f32(l, 0.5f), vmulq_n_f32(r, 0.5f)));
            most = vmaxq_u32(most, vandq_u32(vreinterpretq_u32_f32(l), magnitude));
            most = vmaxq_u32(most, vandq_u32(vreinterpretq_u32_f32(r), magnitude));
        }
        const uint32x2_t pair = vpmax_u32(vget_low_u32(most), vget_high_u32(most));
        top = std::max(vget_lane_u32(pair, 0), vget_lane_u32(pair, 1));
    }
#endif
    for (; k < n; ++k) {
        const float l = detectorSample(left[k]), r = detectorSample(right[k]);
        out[k] = 0.5f * l + 0.5f * r;
        top = std::max({top, std::bit_cast<std::uint32_t>(std::fabs(l)), std::bit_cast<std::uint32_t>(std::fabs(r))});
    }
    peak = std::bit_cast<float>(top);
}

// out[k] = boundedSample(0.5f * left[k] + 0.5f * right[k]); left may be right, either may be out.
inline void boundedMids(const float* left, const float* right, float* out, std::size_t n) noexcept {
    std::size_t k = 0;
#if defined(QM_VECTOR_LANES)
    const Float4 half = splat4(0.5f);
    for (; k + 4 <= n; k += 4)
        storeLanes(out + k, boundedSampleLanes(half * loadLanes<Float4>(left + k) + half * loadLanes<Float4>(right + k)));
#elif defined(__ARM_NEON)
    if ((oxl::readFloatMode() & oxl::flushToZeroBits()) != 0) {
        for (; k + 4 <= n; k += 4)
            vst1q_f32(out + k, sampleBoundsLanes<false>(vaddq_f32(vmulq_n_f32(vld1q_f32(left + k), 0.5f),
                                                           vmulq_n_f32(vld1q_f32(right + k), 0.5f))));
    }
#endif
    for (; k < n; ++k) out[k] = boundedSample(0.5f * left[k] + 0.5f * right[k]);
}

}  // namespace qm
