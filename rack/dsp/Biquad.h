#pragma once
// Second-order section shared by every EQ, cut filter, shelf and crossover of the program.
// Coefficients are normalised by a0: y[n] = b0 x[n] + b1 x[n-1] + b2 x[n-2] - a1 y[n-1] - a2 y[n-2].
// Sections run in transposed direct form II in double precision on float samples; each section's
// output is rounded to float before the next one, so a cascade is reproducible on every target.
#include "rack/dsp/FloatRange.h"

namespace qm {

struct BiquadCoeffs {
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;  // identity by default

    // 10 log10(|N|^2 / max(|D|^2, 1e-300) + 1e-300) at frequencyHz.
    double magnitudeDb(double sampleRate, double frequencyHz) const noexcept;

    // |N|^2 / max(|D|^2, 1e-300) from c = cos^2(w/2), s = sin^2(w/2), t = sin^2(w):
    // |N|^2 = (b0+b1+b2)^2 c + (b0-b1+b2)^2 s - 4 b0 b2 t (same for a with a0 = 1). The DC and Nyquist
    // terms are formed directly, so a zero at either end keeps its digits (the e^-jw sum cancels there).
    double powerRatio(double c, double s, double t) const noexcept;

    bool isIdentity() const noexcept { return b0 == 1.0 && b1 == 0.0 && b2 == 0.0 && a1 == 0.0 && a2 == 0.0; }
};

// Transposed direct form II state of one channel.
struct BiquadState {
    double s1 = 0.0, s2 = 0.0;

    void reset() noexcept { s1 = s2 = 0.0; }

    // One step in double: y = b0 x + s1; s1 = b1 x - a1 y + s2; s2 = b2 x - a2 y.
    double step(const BiquadCoeffs& c, double x) noexcept {
        const double y = c.b0 * x + s1;
        s1 = c.b1 * x - c.a1 * y + s2;
        s2 = c.b2 * x - c.a2 * y;
        return y;
    }

    float process(const BiquadCoeffs& c, float x) noexcept { return static_cast<float>(step(c, x)); }

    // The same step with its float output held within +-FLT_MAX: a boost or a section's overshoot fed
    // near-full-scale floats would otherwise round to inf and poison every section after it. NaN passes.
    float processBounded(const BiquadCoeffs& c, float x) noexcept { return toStorableFloat(step(c, x)); }
};

// In place over one channel.
void processBiquad(const BiquadCoeffs& c, BiquadState& state, float* samples, int frames) noexcept;

}  // namespace qm
