#pragma once
// Fractional delay read shared by the modulated and gliding delay lines. For a delay of D samples
// (the sample written D samples before the current one for D whole): k = floor(D), u = D - k; below
// `linearBelow` the read is linear between the samples k and k + 1 back, otherwise the Catmull-Rom cubic
// through the samples k - 1 .. k + 2 back. A delay below `minDelay` (or NaN) counts as `minDelay`.
// tap(n) returns the sample written n samples before the current one. The arithmetic runs in double and
// the result is kept within the float range, so lines holding values near the limit stay finite.
#include "rack/dsp/FloatRange.h"

namespace qm {

// The cubic before it is stored; branch-free, so a loop of it over arrays vectorises.
inline double catmullRomSum(double x0, double x1, double x2, double x3, double u) noexcept {
    return x1 + u * ((x2 - x0) * 0.5 + u * ((x0 - 2.5 * x1 + 2.0 * x2 - 0.5 * x3) + u * ((x3 - x0) * 0.5 + 1.5 * (x1 - x2))));
}

inline float catmullRom(double x0, double x1, double x2, double x3, double u) noexcept {
    return toStorableFloat(catmullRomSum(x0, x1, x2, x3, u));
}

template <class Tap>
inline float readFractional(double delay, double minDelay, double linearBelow, const Tap& tap) noexcept {
    if (!(delay >= minDelay)) delay = minDelay;
    const int k = static_cast<int>(delay);
    const double u = delay - k;
    if (delay < linearBelow) {
        const double a = tap(k);
        return toStorableFloat(a + u * (tap(k + 1) - a));
    }
    return catmullRom(tap(k - 1), tap(k), tap(k + 1), tap(k + 2), u);
}

}  // namespace qm

#include "rack/dsp/DelayRing.h"

namespace qm {

// Cubic read of a ring at a fractional delay of at least one sample (the sample just written has
// delay 0): the four samples of delays floor(d) - 1 .. floor(d) + 2 through catmullRom.
inline float readHermite(const DelayRing& ring, double delay) noexcept {
    return readFractional(delay, 1.0, 0.0, [&ring](int n) { return double(ring.back(n)); });
}

}  // namespace qm
