#pragma once
// Rounding rules shared by every subsystem: integers, choices, masks and sample counts round to the
// nearest integer with halves away from zero (std::lround semantics, but clamped before the cast,
// since an out-of-range float-to-int conversion is undefined and `long` is 32-bit on armhf).
#include <cmath>
#include <cstdint>

namespace qm {

inline double nearest(double x) noexcept { return std::round(x); }  // halves away from zero

inline std::int32_t nearestInt(double x) noexcept {
    if (!(x == x)) return 0;  // NaN
    const double r = std::round(x);
    if (r >= 2147483647.0) return 2147483647;
    if (r <= -2147483648.0) return -2147483647 - 1;
    return static_cast<std::int32_t>(r);
}

// Clamped then rounded: the form every reader of an integer-valued float field uses.
inline std::int32_t nearestIntClamped(double x, std::int32_t lo, std::int32_t hi) noexcept {
    const std::int32_t v = nearestInt(x);
    return v < lo ? lo : (v > hi ? hi : v);
}

}  // namespace qm
