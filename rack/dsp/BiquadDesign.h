#pragma once
// Biquad designers: the audio-EQ cookbook (bilinear transform with prewarping) and a matched design
// for peaks and shelves that follows the analog prototype up to Nyquist (poles by impulse invariance,
// numerator by a least-squares fit of the squared magnitude, exact at DC and at the design frequency).
// designBiquad picks between the two per filter. All in double precision, nothing allocates.
#include <optional>

#include "rack/dsp/Biquad.h"

namespace qm {

// Filter type codes shared by both designers; any code above 4 is a band pass (0 dB peak).
enum BiquadType : int { kBiquadPeak = 0, kBiquadLowShelf = 1, kBiquadHighShelf = 2, kBiquadLowPass = 3,
                        kBiquadHighPass = 4, kBiquadBandPass = 5 };

// Analog peak or shelf H(s) = (num2 s^2 + num1 s + num0) / (den2 s^2 + den1 s + den0), s normalised by
// the design frequency.
struct AnalogPrototype {
    double num0 = 1.0, num1 = 0.0, num2 = 0.0, den0 = 1.0, den1 = 0.0, den2 = 0.0;

    // type 0 peak, 1 low shelf, 2 high shelf; A = 10^(gainDb/40), q raised to at least 0.05.
    static AnalogPrototype make(int type, double q, double gainDb) noexcept;

    // Squared magnitude at x = (Omega/omega0)^2:
    // M(x) = ((num0 - num2 x)^2 + num1^2 x) / max((den0 - den2 x)^2 + den1^2 x, 1e-300).
    double powerAt(double x) const noexcept;
};

// 32 log-spaced fit points from 20 Hz to min(20 kHz, 0.94 pi rad): w_k = w_lo R^(k/31). Per point
// w^2, sin^2(w/2), cos^2(w/2) and sin^2(w) = 4 sin^2(w/2) cos^2(w/2). Costs 32 powers and sines.
struct FitGrid {
    static constexpr int kPoints = 32;
    double rate = 0.0;  // 0: not built
    double w2[kPoints] = {};
    double sinHalf2[kPoints] = {};
    double cosHalf2[kPoints] = {};
    double sin2[kPoints] = {};

    void build(double sampleRate) noexcept;
};

// Four grids keyed by the exact sample rate, replaced round robin. Owned by whoever designs filters
// repeatedly (an EQ, the engine, the designer); never thread_local, since a dlopen'ed plug-in's dynamic
// TLS is allocated on a thread's first access. Not shared between threads.
class FitGridCache {
public:
    const FitGrid& grid(double sampleRate) noexcept;

private:
    FitGrid grids_[4];
    int next_ = 0;
};

// Cookbook biquad: frequency clamped to 5 Hz .. 0.4995 fs, Q raised to 0.05, A = 10^(gainDb/40).
// Pass filters ignore the gain; no identity shortcut.
BiquadCoeffs designCookbookBiquad(int type, double sampleRate, double frequencyHz, double q,
                                  double gainDb) noexcept;

// The designer every peak and shelf goes through. Types other than 0..2 go to the cookbook;
// |gainDb| < 1e-4 gives the identity; at w0 <= 0.1 rad the cookbook is used; above, the matched
// design is kept unless its fit error exceeds the cookbook's by more than 0.01. Never fails.
BiquadCoeffs designBiquad(int type, double sampleRate, double frequencyHz, double q, double gainDb,
                          FitGridCache& grids) noexcept;
// Same result; builds the fit grid on the stack when the matched path needs one (about 32 sines
// and powers extra per design).
BiquadCoeffs designBiquad(int type, double sampleRate, double frequencyHz, double q, double gainDb) noexcept;

// Matched fit at w0 (rad/sample) on grid; empty when no usable numerator exists.
std::optional<BiquadCoeffs> designMatchedBiquad(const AnalogPrototype& prototype, const FitGrid& grid,
                                                double w0) noexcept;

// Largest |log2(digital / analog power)| over the grid and Nyquist (fast log2), or 1e9 as soon as
// either power is not positive.
double biquadFitError(const BiquadCoeffs& c, const FitGrid& grid, double w0,
                      const AnalogPrototype& prototype) noexcept;

}  // namespace qm
