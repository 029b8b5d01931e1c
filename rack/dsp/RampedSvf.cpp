/*
 * Evaluates the filter's gain from its coefficients alone, mid-ramp values included, leaving the
 * audio state untouched.
 */
#include "rack/dsp/RampedSvf.h"

#include <cmath>
#include <numbers>

namespace qm {

double RampedSvf::magnitudeDb(double sampleRate, double frequencyHz) const noexcept {
    const double w = std::tan(std::numbers::pi * frequencyHz / sampleRate) / double(current[0]);
    const double k = current[1], m1 = current[2], m2 = current[3];
    const double w2 = w * w;
    // With s = jw, s^2 becomes -w2.
    const double numRe = 1.0 + m2 - w2, numIm = (k + m1) * w;
    const double denRe = 1.0 - w2, denIm = k * w;
    const double num = numRe * numRe + numIm * numIm;
    const double den = denRe * denRe + denIm * denIm;
    // The floors keep the result finite: a zero numerator gives -3000 dB.
    return 10.0 * std::log10(num / (den > 1e-300 ? den : 1e-300) + 1e-300);
}

}  // namespace qm
