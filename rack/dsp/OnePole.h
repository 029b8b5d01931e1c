#pragma once
// One-pole smoother coefficients: y += (x - y) * k with k = 1 - exp(-1 / (T * rate)) for a time
// constant of T seconds (63 % of a step after T). Computed in double, kept as float. Parameter glides
// run once per control period of 32 samples, so their rate is rate / 32.
#include <cmath>

namespace qm {

inline constexpr int kControlPeriod = 32;

inline float onePoleCoeff(double timeSeconds, double rateHz) noexcept {
    return static_cast<float>(1.0 - std::exp(-1.0 / (timeSeconds * rateHz)));
}

// The same for a time in ms, where a time of 0 or less (or not a number) jumps at once: 1.
inline float onePoleCoeffMs(double timeMs, double rateHz) noexcept {
    return timeMs > 0.0 ? onePoleCoeff(timeMs / 1000.0, rateHz) : 1.0f;
}

// The same coefficient for a value updated once per control period.
inline float onePoleControlCoeff(double timeSeconds, double rateHz, int period = kControlPeriod) noexcept {
    return onePoleCoeff(timeSeconds, rateHz / period);
}

// The pole itself, exp(-1 / (T * rate)), for modules that keep e = p * e + (1 - p) * x.
inline float onePolePole(double timeSeconds, double rateHz) noexcept {
    return static_cast<float>(std::exp(-1.0 / (timeSeconds * rateHz)));
}

}  // namespace qm
