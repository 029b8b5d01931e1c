#pragma once
// Numeric constants that several subsystems share, each written once. A .cpp brings the ones it uses
// into its own scope with a using-declaration.
#include <limits>
#include <numbers>

namespace qm::constants {

inline constexpr double kPi = std::numbers::pi;
inline constexpr double kTwoPi = 2.0 * std::numbers::pi;
// The cookbook filters' Butterworth Q as written in their designs: alpha = sin(w) / 1.4142.
inline constexpr double kButterworthQ = 0.7071;
inline constexpr float kDbToLog2 = 0.1660964f;     // log2(10) / 20
inline constexpr float kCentToRatio = 5.7779e-4f;  // 2^(1/1200) - 1: ratio per cent, near unison
inline constexpr float kFloatMax = std::numeric_limits<float>::max();
inline constexpr double kSixthOctave = 1.1224620483093730;  // 2^(1/6): half a third-octave band
inline constexpr double kLufsOffset = -0.691;  // the K-weighting's 1 kHz gain brought back to 0 dB

}  // namespace qm::constants
