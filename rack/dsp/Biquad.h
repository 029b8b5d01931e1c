#pragma once
// Second-order section shared by every EQ, cut filter, shelf and crossover of the program.
// Coefficients are normalised by a0: y[n] = b0 x[n] + b1 x[n-1] + b2 x[n-2] - a1 y[n-1] - a2 y[n-2].
// Sections run in transposed direct form II in double precision on float samples; each section's
// output is rounded to float before the next one, so a cascade is reproducible on every target.
#include "rack/dsp/FloatRange.h"

namespace qm {

// One transposed direct form II step: y = b0 x + s1; s1 = b1 x - a1 y + s2; s2 = b2 x - a2 y, for any
// coefficients c with b0..a2 and states in any type whose arithmetic is IEEE double in every lane
// (double, or sections side by side in a vector of doubles). Every runner of a section steps through
// here, so each lane's output and states are bit for bit those of its scalar section.
template <class C, class V>
inline V biquadStep(const C& c, V& s1, V& s2, V x) noexcept {
    const V y = c.b0 * x + s1;
    s1 = c.b1 * x - c.a1 * y + s2;
    s2 = c.b2 * x - c.a2 * y;
    return y;
}

// The same step handing on round(y): the output rounded as the runner stores it or feeds the next section.
template <class C, class V, class Round>
inline auto biquadStep(const C& c, V& s1, V& s2, V x, Round round) noexcept {
    return round(biquadStep(c, s1, s2, x));
}

// A section's coefficients in a runner's lane type (one section per lane).
template <class V>
struct BiquadLanes {
    V b0, b1, b2, a1, a2;
};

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
    double step(const BiquadCoeffs& c, double x) noexcept { return biquadStep(c, s1, s2, x); }

    float process(const BiquadCoeffs& c, float x) noexcept {
        return biquadStep(c, s1, s2, static_cast<double>(x), [](double y) { return static_cast<float>(y); });
    }

    // The same step with its float output held within +-FLT_MAX: a boost or a section's overshoot fed
    // near-full-scale floats would otherwise round to inf and poison every section after it. NaN passes.
    float processBounded(const BiquadCoeffs& c, float x) noexcept {
        return biquadStep(c, s1, s2, static_cast<double>(x), [](double y) { return toStorableFloat(y); });
    }
};

// In place over one channel.
void processBiquad(const BiquadCoeffs& c, BiquadState& state, float* samples, int frames) noexcept;

}  // namespace qm
