#pragma once
// Storing a double result as float: values beyond the float range are kept at its limit instead of
// becoming inf, so input near the limit cannot turn into inf in a feedback loop, a boost or a cascade.
// NaN passes unchanged (callers keep NaN out of their states).
#include <limits>

namespace qm {

inline float toStorableFloat(double x) noexcept {
    constexpr double kMax = std::numeric_limits<float>::max();
    return static_cast<float>(x > kMax ? kMax : (x < -kMax ? -kMax : x));
}

// x held to lo..hi; NaN passes unchanged.
inline float clampf(float x, float lo, float hi) noexcept { return x < lo ? lo : (x > hi ? hi : x); }

// x held to lo..hi, NaN read as lo.
inline float heldTo(float x, float lo, float hi) noexcept { return x >= lo ? (x <= hi ? x : hi) : lo; }

// v held to 0..1, NaN read as 0 (and -0 as +0): a NaN must not survive into a value cell.
inline float unitClamp(float v) noexcept { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

}  // namespace qm
