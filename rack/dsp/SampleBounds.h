#pragma once
// What a detector or a filter state takes in. Real audio never comes near these bounds (the shell
// zeroes samples beyond 1e5); they only keep hostile input from overflowing a squared level or a
// filter's overshoot out of the float range, and keep NaN out of every state that outlives a sample.
#include <cmath>

namespace qm {

// Bound of a sample fed to a detector or filter: 300 dB above full scale, so its square (1e30) and a
// biquad's overshoot stay far inside the float range.
inline constexpr float kSampleBound = 1e15f;

// x held to +-kSampleBound; NaN becomes 0.
inline float boundedSample(float x) noexcept {
    if (x >= -kSampleBound) return x <= kSampleBound ? x : kSampleBound;
    return x < 0.0f ? -kSampleBound : 0.0f;
}

// The input detectors' rule: a sample that is not finite (NaN or +-inf) counts as 0, as if absent,
// rather than as a sample at the bound; the rest is held to +-kSampleBound.
inline float detectorSample(float x) noexcept { return std::isfinite(x) ? boundedSample(x) : 0.0f; }

// Mid signal (left + right) / 2 of two detector samples, formed so that it cannot overflow.
inline float detectorMid(float left, float right) noexcept {
    return 0.5f * detectorSample(left) + 0.5f * detectorSample(right);
}

// Input of a wet path whose filters must stay finite on near-limit floats: held to +-1e30 (+600 dB,
// far above any real signal, so boosts and overshoots stay inside the float range); NaN enters as 0,
// so one bad sample cannot stay in a filter state.
inline float wetPathSample(float x) noexcept {
    if (x >= -1e30f) return x <= 1e30f ? x : 1e30f;
    return x < 0.0f ? -1e30f : 0.0f;
}

// A non-negative level (magnitude or power) held to `bound`; NaN becomes 0.
inline float boundedLevel(float v, float bound) noexcept {
    if (v <= bound) return v;
    return v > bound ? bound : 0.0f;
}

}  // namespace qm
