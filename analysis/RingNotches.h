#pragma once
// Hum and narrow rings of a take, as notches for the chain's notch bank. Both are measured where the
// take holds no voice: the power spectrum of the silent (else the quiet) stretches is averaged, and
// every candidate frequency is judged by its prominence over the spectrum around it. A false notch is
// a hole in the voice, so a ring must be prominent and narrow on two separate measures.
#include <cstdint>
#include <vector>

#include "analysis/TakeAnalysis.h"
#include "engine/NotchBank.h"

namespace qm {

// Up to `maxNotches` notches into `out`, hum notches first; returns how many (0..maxNotches). humHz =
// 50 or 60 when hum notches were placed, else 0. Nothing is found in a take whose silent or quiet
// stretches give fewer than three spectrum windows.
int findRingNotches(const float* samples, std::int64_t count, const std::vector<FrameClass>& classes,
                    std::int32_t hopSize, NotchSpec* out, int maxNotches, float& humHz, double rateHz);

// The summed power |X|^2 of up to 40 periodic-Hann windows of the pauses, as fftSize / 2 + 1 values.
// The size starts at 4096 and doubles while 0.34 x rate exceeds it (16384 at 44.1 and 48 kHz, 32768 at
// 96 kHz). Silent windows are tried first, then quiet ones (no voiced or sibilant frame, every frame
// at most 6 dB above the 10th percentile of the frame levels); each with the full size, then half.
// Returns the number of windows summed: usable when above 2, and then fftSize is the size they have;
// otherwise the count of the last attempt.
int longTermSpectrum(const float* samples, std::int64_t count, const std::vector<FrameClass>& classes,
                     std::int32_t hopSize, std::int32_t& fftSize, std::vector<double>& spectrum, double rateHz);

// A summed power spectrum as peakProminence reads it.
struct ProminenceContext {
    const double* power = nullptr;
    std::int32_t bins = 0;  // fftSize / 2 + 1
    double binHz = 0.0;     // rate / fftSize
};

// How far the largest bin within +-1.2 % of frequencyHz (at least one bin) stands above the median of
// the bins 6..22 Hz around it, in dB (0 when there is no context). refinedHz: that peak's frequency
// from a parabola through the log powers of its neighbours. narrow: the bins two away are both below
// a quarter of the peak's power.
double peakProminence(const ProminenceContext& context, double frequencyHz, double& refinedHz, bool& narrow);

// The notch choice over a long-term spectrum (spectrum.size() bins of binHz each), as findRingNotches
// makes it after measuring the spectrum; the rate sets the highest ring (0.45 x rate, at most 12 kHz).
int placeNotches(const std::vector<double>& spectrum, double binHz, double rateHz, NotchSpec* out, int maxNotches,
                 float& humHz);

// A notch's Q: a bandwidth of 2 % of the target (3 to 12 Hz), narrowed by 10^(-depth / 40) so that a
// deep cut does not spread into the voice: frequencyHz / (clamp(0.02 targetHz, 3, 12) x 10^(-depthDb / 40)).
double notchQ(double frequencyHz, double targetHz, double depthDb);

}  // namespace qm
