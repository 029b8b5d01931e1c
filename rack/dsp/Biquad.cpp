#include "rack/dsp/Biquad.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace qm {

double BiquadCoeffs::powerRatio(double c, double s, double t) const noexcept {
    const double np = b0 + b1 + b2, nm = b0 - b1 + b2;
    const double dp = 1.0 + a1 + a2, dm = 1.0 - a1 + a2;
    const double num = np * np * c + nm * nm * s - 4.0 * b0 * b2 * t;
    const double den = dp * dp * c + dm * dm * s - 4.0 * a2 * t;
    return num / std::max(den, 1e-300);
}

double BiquadCoeffs::magnitudeDb(double sampleRate, double frequencyHz) const noexcept {
    const double half = std::numbers::pi * frequencyHz / sampleRate;
    const double sh = std::sin(half), ch = std::cos(half);
    const double s = sh * sh, c = ch * ch;
    // Rounding can take a response zero just below 0; clamp so the log stays finite.
    return 10.0 * std::log10(std::max(powerRatio(c, s, 4.0 * s * c), 0.0) + 1e-300);
}

void processBiquad(const BiquadCoeffs& c, BiquadState& state, float* samples, int frames) noexcept {
    BiquadState s = state;  // locals keep the states in registers
    for (int i = 0; i < frames; ++i) samples[i] = s.process(c, samples[i]);
    state = s;
}

}  // namespace qm
