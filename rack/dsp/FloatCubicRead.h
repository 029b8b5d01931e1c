#pragma once
// The Catmull-Rom read of a float delay ring in float arithmetic, for lines whose contents are float
// audio: double buys nothing there (the read's own rounding sits some 140 dB under the signal). The
// cubic is written once for a float or a Float4 of four frames, so a frame read alone and a frame
// read in lanes get the same bits.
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

// The cubic through the samples floor(d) - 1 .. floor(d) + 2 back (d below 1, or NaN, reads as 1);
// d + 2 must stay below the ring's length.
inline float readCubicFloat(const DelayRing& ring, float delay) noexcept {
    if (!(delay >= 1.0f)) delay = 1.0f;
    const int k = static_cast<int>(delay);
    const float u = delay - static_cast<float>(k);  // exact: the integer part of a float comes off whole
    return storableFloat(cubicFloat(ring.back(k - 1), ring.back(k), ring.back(k + 1), ring.back(k + 2), u));
}

}  // namespace qm
