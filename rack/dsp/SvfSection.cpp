/*
 * Turns a frequency into a section's tangent, and carries a band-pass to a decimated rate through
 * its two edge frequencies.
 */
#include "rack/dsp/SvfSection.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace qm {

float svfTangent(double frequencyHz, double sampleRate) noexcept {
    // The cap keeps the angle short of tan's pole at pi / 2; at 48 kHz it is 23520 Hz.
    const double f = frequencyHz < 5.0 ? 5.0 : std::min(frequencyHz, 0.49 * sampleRate);
    return static_cast<float>(std::tan(std::numbers::pi * f / sampleRate));
}

SvfSection svfAtLowerRate(const SvfSection& full, double sampleRate, int factor) noexcept {
    SvfSection s;
    s.setTangent(full.g, full.k);
    if (factor == 1) return s;
    // Band-pass edges: their tangents' product is g squared and their difference k g.
    const double pi = std::numbers::pi;
    const double g = full.g, k = full.k;
    // For g = 1, k = 1 the edge tangents come to 0.618 and 1.618: product 1, difference 1.
    const double root = std::sqrt(0.25 * k * k + 1.0);
    const double lowHz = sampleRate / pi * std::atan(g * (root - 0.5 * k));
    const double highHz = sampleRate / pi * std::atan(g * (root + 0.5 * k));
    const double lower = sampleRate / factor;
    // highHz must stay below lower / 2: just past it tanHigh turns negative and the root below
    // gives NaN.
    const double tanLow = std::tan(pi * lowHz / lower), tanHigh = std::tan(pi * highHz / lower);
    const double g2 = std::sqrt(tanLow * tanHigh);
    s.setTangent(static_cast<float>(g2), static_cast<float>((tanHigh - tanLow) / g2));
    return s;
}

}  // namespace qm
