#pragma once
// Estimates of what the chain does to the level of a voice, made without rendering the voice: the
// response of one EQ band or cut, the K-weighting curve, the K-weighted level change of a tone curve when
// a set of EQ bands changes, the level change of the saturation over a level histogram, and the energy
// of the reverb's and the delay's impulse responses. Used by the default design, the state upgrade and
// the settings composer; every function is finite for any finite input.
#include <atomic>
#include <cstdint>

#include "analysis/ToneProfile.h"
#include "engine/ChainSettings.h"

namespace qm {

// Butterworth cut of n second-order cookbook sections (n = 1 below 18 dB/oct, 2 below 30, 3 below 42,
// else 4), high-pass for a low cut, low-pass for a high cut: the sum of the sections' magnitudes in dB.
double cutResponseDb(bool lowCut, double sampleRateHz, double cornerHz, double slopeDbPerOct,
                     double frequencyHz) noexcept;

// Magnitude in dB of the BS.1770 K-weighting (shelf and high-pass) with its published 48 kHz coefficients,
// whatever rate the caller runs at: about +0.69 dB at 1 kHz, +4 dB at 10 kHz.
double kWeightDb(double frequencyHz) noexcept;

// Level change in dB over a tone profile or target when the masked bands (bit k: band k of `bandCount`)
// go from `from` to `to`: sum over the points i up to 0.45 x rate of 10^((L_i + w_i) / 10) x the bands'
// power response, to over from. Points below 2 kHz whose mark is 0 are skipped; w is the K-weighting when
// asked. Curve levels are held to +-300 dB.
float curveLevelChange(const ToneProfile& curve, const EqBandSpec* from, const EqBandSpec* to, int bandCount,
                       std::uint32_t bandMask, bool kWeighted, double sampleRateHz) noexcept;

// Level change in dB of the saturation stage (type 0..2, drive, mix) over the block's level histogram
// (floats 181-220): the power of the stage's output for a full-scale swing at each bin's amplitude over
// the power of its input, from the saturator's own curve. 0 when mix <= 0; -0.6 x drive x mix for an
// empty histogram.
float saturationLevelChange(const ChainSettings& block, int type, float drive, float mix) noexcept;

// Energy in dB of the reverb return's K-weighted stereo impulse response at 48 kHz: the send filters and
// the plate as the chain's returns set them, rendered for min(pre + 1.3 x decay + 0.3 s, 7 s).
float reverbResponse(float size, float decayS, float preDelayMs, float lowCutHz, float highCutHz,
                     float damping) noexcept;
// Energy in dB of the delay return's K-weighted stereo impulse response at 48 kHz: 0.25 s echoes with
// the given feedback, cross-feed and feedback-path corners, rendered for 4 s.
float delayResponse(float feedback, float crossFeedback, float lowCutHz, float highCutHz) noexcept;
// Both responses are pure functions of their arguments (a non-finite argument reads as the returns'
// default) and remember their latest results, keyed by the exact argument bits, in a small process-wide
// table: a repeated call, such as every rebuild's default design, costs a look-up instead of a render.
// The table's lock is only ever tried; a caller that finds it busy renders.

// What the response renders have done in this process (tests and benchmarks read it).
struct ResponseRenderStats {
    std::atomic<std::int64_t> renders{0};             // reverb and delay renders run (table misses)
    std::atomic<std::int64_t> lastReverbSamples{0};   // length of the latest reverb render
};
const ResponseRenderStats& responseRenderStats() noexcept;

}  // namespace qm
