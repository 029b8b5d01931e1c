#include "rack/dsp/Biquad.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace qm {

namespace {
// |c0 + c1 e^-jw + c2 e^-2jw|^2 written in phi = sin^2(w/2) (exact rearrangement, no cancellation
// of the DC term against the cos terms).
double powerAt(double c0, double c1, double c2, double phi) noexcept {
    const double s = c0 + c1 + c2;
    return s * s - 4.0 * (c0 * c1 + 4.0 * c0 * c2 + c1 * c2) * phi + 16.0 * c0 * c2 * phi * phi;
}
}  // namespace

double BiquadCoeffs::magnitudeDb(double sampleRate, double frequencyHz) const noexcept {
    const double w = 2.0 * std::numbers::pi * frequencyHz / sampleRate;
    const double sh = std::sin(0.5 * w);
    const double phi = sh * sh;
    const double num = std::max(powerAt(b0, b1, b2, phi), 0.0);  // rounding can dip a zero below 0
    const double den = std::max(powerAt(1.0, a1, a2, phi), 1e-300);
    return 10.0 * std::log10(num / den + 1e-300);
}

void processBiquad(const BiquadCoeffs& c, BiquadState& state, float* samples, int frames) noexcept {
    BiquadState s = state;  // locals keep the states in registers
    for (int i = 0; i < frames; ++i) samples[i] = s.process(c, samples[i]);
    state = s;
}

}  // namespace qm
