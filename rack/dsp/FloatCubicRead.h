#pragma once
// The Catmull-Rom read of a float delay ring in float arithmetic, for lines whose contents are float
// audio: double buys nothing there (the read's own rounding sits some 140 dB under the signal). The
// cubic is written once for a float or a Float4 of four frames, so a frame read alone and a frame
// read in lanes get the same bits.
#include <cstdint>
#include <limits>

#include "rack/dsp/DelayRing.h"
#include "rack/dsp/VectorLanes.h"

namespace qm {

template <class T>
inline T cubicFloat(T x0, T x1, T x2, T x3, T u) noexcept {
    return x1 + u * ((x2 - x0) * 0.5f + u * ((x0 - 2.5f * x1 + 2.0f * x2 - 0.5f * x3) + u * ((x3 - x0) * 0.5f + 1.5f * (x1 - x2))));
}

// Within +-FLT_MAX, so a feedback loop near the limit stays finite; NaN passes.
inline float storableFloat(float y) noexcept {
    constexpr float kMax = std::numeric_limits<float>::max();
    return y > kMax ? kMax : (y < -kMax ? -kMax : y);
}

// storableFloat in each lane.
#if defined(__ARM_NEON) && !defined(__aarch64__)
// GCC writes NEON's float comparisons as vector comparisons and runs those lane by lane on 32-bit
// ARM; minimum and maximum stay NEON instructions (and pass NaN, as the comparisons do).
inline Float4 storableLanes(Float4 y) noexcept {
    constexpr float kMax = std::numeric_limits<float>::max();
    return vminq_f32(vmaxq_f32(y.v, vdupq_n_f32(-kMax)), vdupq_n_f32(kMax));
}
#else
inline Float4 storableLanes(Float4 y) noexcept {
    constexpr float kMax = std::numeric_limits<float>::max();
    return y > kMax ? Float4{} + kMax : (y < -kMax ? Float4{} - kMax : y);
}
#endif

// Four consecutive frames' readCubicFloat of a ring's samples, the same bits: lane j reads delay[j]
// back from frame j's newest sample, which sits at index first + j (before masking). A modulated read
// moves by well under a sample a frame, so the four whole delays mostly agree: the four frames' sixteen
// samples are then seven neighbours in the ring, four overlapping vector loads in place of a gather.
#if defined(__ARM_NEON)
inline float32x4_t neonLanes(Float4 x) noexcept {
#if defined(__aarch64__)
    return x;
#else
    return x.v;
#endif
}

// Lanes at least 1 (+inf too; NaN not). On armv7 GCC runs NEON's float comparisons lane by lane, so
// there the bits are compared as integers: the floats from 1 to +inf are those from 0x3F800000 to
// 0x7F800000.
inline uint32x4_t atLeastOneLanes(float32x4_t x) noexcept {
#if defined(__aarch64__)
    return vcgeq_f32(x, vdupq_n_f32(1.0f));
#else
    const int32x4_t b = vreinterpretq_s32_f32(x);
    return vandq_u32(vcgeq_s32(b, vdupq_n_s32(0x3F800000)), vcleq_s32(b, vdupq_n_s32(0x7F800000)));
#endif
}

// Lanes below 0 (-0 and NaN not): as integers, the floats from -0 exclusive to -inf are those above
// 0x80000000 up to 0xFF800000.
inline uint32x4_t negativeLanes(float32x4_t x) noexcept {
#if defined(__aarch64__)
    return vcltq_f32(x, vdupq_n_f32(0.0f));
#else
    const uint32x4_t b = vreinterpretq_u32_f32(x);
    return vandq_u32(vcgtq_u32(b, vdupq_n_u32(0x80000000u)), vcleq_u32(b, vdupq_n_u32(0xFF800000u)));
#endif
}

inline Float4 readCubicLanes(const float* buffer, int mask, int first, Float4 delay) noexcept {
    const float32x4_t one = vdupq_n_f32(1.0f);
    float32x4_t d = neonLanes(delay);
    d = vbslq_f32(atLeastOneLanes(d), d, one);  // NaN reads as 1
    const int32x4_t k = vcvtq_s32_f32(d);
    const Float4 u = vsubq_f32(d, vcvtq_f32_s32(k));
    const int k0 = vgetq_lane_s32(k, 0);
    const uint32x4_t same = vceqq_s32(k, vdupq_n_s32(k0));
#if defined(__aarch64__)
    const bool whole = vminvq_u32(same) != 0;
#else
    const uint32x2_t pairs = vand_u32(vget_low_u32(same), vget_high_u32(same));
    const bool whole = vget_lane_u32(vpmin_u32(pairs, pairs), 0) != 0;
#endif
    const int lo = (first - k0 - 2) & mask;
    Float4 t0, t1, t2, t3;
    if (whole && lo + 6 <= mask) {
        const float* p = buffer + lo;
        t3 = vld1q_f32(p);
        t2 = vld1q_f32(p + 1);
        t1 = vld1q_f32(p + 2);
        t0 = vld1q_f32(p + 3);
    } else {
        alignas(16) std::int32_t ks[4];
        alignas(16) float t[4][4];
        vst1q_s32(ks, k);
        for (int j = 0; j < 4; ++j) {
            const int at = first + j - ks[j];
            t[0][j] = buffer[(at + 1) & mask];
            t[1][j] = buffer[at & mask];
            t[2][j] = buffer[(at - 1) & mask];
            t[3][j] = buffer[(at - 2) & mask];
        }
        t0 = vld1q_f32(t[0]);
        t1 = vld1q_f32(t[1]);
        t2 = vld1q_f32(t[2]);
        t3 = vld1q_f32(t[3]);
    }
    return storableLanes(cubicFloat(t0, t1, t2, t3, u));
}
#else
inline Float4 readCubicLanes(const float* buffer, int mask, int first, Float4 delay) noexcept {
    typedef std::int32_t Int4 __attribute__((vector_size(16)));
    const Float4 d = delay >= 1.0f ? delay : Float4{} + 1.0f;  // NaN fails the comparison
    const Int4 k = __builtin_convertvector(d, Int4);
    const Float4 u = d - __builtin_convertvector(k, Float4);
    const int k0 = k[0];
    const int lo = (first - k0 - 2) & mask;
    Float4 t0, t1, t2, t3;
    if (k[1] == k0 && k[2] == k0 && k[3] == k0 && lo + 6 <= mask) {
        const float* p = buffer + lo;
        t3 = loadLanes<Float4>(p);
        t2 = loadLanes<Float4>(p + 1);
        t1 = loadLanes<Float4>(p + 2);
        t0 = loadLanes<Float4>(p + 3);
    } else {
        for (int j = 0; j < 4; ++j) {
            const int at = first + j - k[j];
            t0[j] = buffer[(at + 1) & mask];
            t1[j] = buffer[at & mask];
            t2[j] = buffer[(at - 1) & mask];
            t3[j] = buffer[(at - 2) & mask];
        }
    }
    return storableLanes(cubicFloat(t0, t1, t2, t3, u));
}
#endif

// The cubic through the samples floor(d) - 1 .. floor(d) + 2 back (d below 1, or NaN, reads as 1);
// d + 2 must stay below the ring's length.
inline float readCubicFloat(const DelayRing& ring, float delay) noexcept {
    if (!(delay >= 1.0f)) delay = 1.0f;
    const int k = static_cast<int>(delay);
    const float u = delay - static_cast<float>(k);  // exact: the integer part of a float comes off whole
    return storableFloat(cubicFloat(ring.back(k - 1), ring.back(k), ring.back(k + 1), ring.back(k + 2), u));
}

}  // namespace qm
