#pragma once
// Fractional delay read shared by the modulated and gliding delay lines. For a delay of D samples
// (the sample written D samples before the current one for D whole): k = floor(D), u = D - k; below
// `linearBelow` the read is linear between the samples k and k + 1 back, otherwise the Catmull-Rom cubic
// through the samples k - 1 .. k + 2 back. A delay below `minDelay` (or NaN) counts as `minDelay`.
// tap(n) returns the sample written n samples before the current one.

namespace qm {

inline float catmullRom(float x0, float x1, float x2, float x3, float u) noexcept {
    return x1 + u * ((x2 - x0) * 0.5f + u * ((x0 - 2.5f * x1 + 2.0f * x2 - 0.5f * x3) +
                                              u * ((x3 - x0) * 0.5f + 1.5f * (x1 - x2))));
}

template <class Tap>
inline float readFractional(double delay, double minDelay, double linearBelow, const Tap& tap) noexcept {
    if (!(delay >= minDelay)) delay = minDelay;
    const int k = static_cast<int>(delay);
    const float u = static_cast<float>(delay - k);
    if (delay < linearBelow) {
        const float a = tap(k);
        return a + u * (tap(k + 1) - a);
    }
    return catmullRom(tap(k - 1), tap(k), tap(k + 1), tap(k + 2), u);
}

}  // namespace qm
