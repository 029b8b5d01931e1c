#pragma once
// What detectors and filter states take from a sample: a sample that is not finite counts as 0, and
// magnitudes are limited to 1e15 (300 dB above full scale, far beyond the shell's own 1e5 limit), so
// that squares, float filter states and filter overshoot stay finite whatever the input.
#include <cmath>

namespace qm {

inline constexpr float kSafeSampleLimit = 1e15f;

inline float safeSample(float x) noexcept {
    if (!std::isfinite(x)) return 0.0f;
    return x > kSafeSampleLimit ? kSafeSampleLimit : (x < -kSafeSampleLimit ? -kSafeSampleLimit : x);
}

// Mid signal (left + right) / 2, formed so that it cannot overflow.
inline float safeMid(float left, float right) noexcept { return 0.5f * safeSample(left) + 0.5f * safeSample(right); }

}  // namespace qm
