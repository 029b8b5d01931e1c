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

}  // namespace qm
