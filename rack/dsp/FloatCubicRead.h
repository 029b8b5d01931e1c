#pragma once
// The Catmull-Rom read of a float delay ring in float arithmetic, for lines whose contents are float
// audio: double buys nothing there (the read's own rounding sits some 140 dB under the signal). The
// cubic is written once for a float or a Float4 of four frames, so a frame read alone and a frame
// read in lanes get the same bits.
#include <limits>

#include "rack/dsp/DelayRing.h"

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

// The cubic through the samples floor(d) - 1 .. floor(d) + 2 back (d below 1, or NaN, reads as 1);
// d + 2 must stay below the ring's length.
inline float readCubicFloat(const DelayRing& ring, float delay) noexcept {
    if (!(delay >= 1.0f)) delay = 1.0f;
    const int k = static_cast<int>(delay);
    const float u = delay - static_cast<float>(k);  // exact: the integer part of a float comes off whole
    return storableFloat(cubicFloat(ring.back(k - 1), ring.back(k), ring.back(k + 1), ring.back(k + 2), u));
}

}  // namespace qm
