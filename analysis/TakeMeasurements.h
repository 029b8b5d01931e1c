#pragma once
// Measures the designer applies to a take or to a rendered version of it, on the frame grid and the
// classes of the take's analysis. Each allocates its own work buffers and leaves its inputs unchanged.
#include <cstdint>
#include <vector>

#include "analysis/TakeAnalysis.h"
#include "rack/dsp/Biquad.h"

namespace qm {

// Frame grid of the energies: hop window p covers samples [p x hopSize, p x hopSize + fftSize) clipped
// to the take, one window per frame class; a window's energy is the sum of its squares (accumulated in
// double, kept as float; 0 when empty).
std::vector<float> hopEnergies(const TakeAnalysis& analysis, const float* x, std::int64_t count);

// The ess band is two cascaded cookbook band-passes (0 dB peak, Q 1) at min(0.45 x rate, frequencyHz),
// tuned to 5 Hz below 5 Hz, in double from rest, each section's output rounded to float. This is one
// of them, for a caller that runs them on its own.
BiquadCoeffs essBandSection(double rateHz, float frequencyHz);

// Ess-band energy of every frame of the grid (the take through the ess band, then hopEnergies); all 0
// for an empty take.
std::vector<float> sibBand(const TakeAnalysis& analysis, const float* take, std::int64_t count, double rateHz,
                           float frequencyHz);

// The voice band's typical level: the lower-middle voiced-frame energy in dB of the take through a
// 200 Hz - 5 kHz Butterworth band (two high-pass then two low-pass sections). 0 with 20 voiced frames
// of energy or fewer.
float voiceFrameDb(const TakeAnalysis& analysis, const float* take, std::int64_t count, double rateHz);

// voiceFrameDb and sibBand at frequencyHz of one take, from one pass over it (the same values).
struct VoiceAndEss {
    float voiceDb = 0.0f;
    std::vector<float> essEnergies;
};
VoiceAndEss voiceAndEss(const TakeAnalysis& analysis, const float* take, std::int64_t count, double rateHz,
                        float frequencyHz);

// Esses against the voice: the 95th percentile of the sibilant frames' ess-band energies in dB minus
// voiceFrameDb. -99 without a voice level or with 5 sibilant frames of energy or fewer.
float essVsVoice(const TakeAnalysis& analysis, const float* take, std::int64_t count, double rateHz,
                 float frequencyHz);
// The same from the take's voiceFrameDb and its sibBand energies at the frequency, for a caller that
// already has them.
float essVsVoice(const TakeAnalysis& analysis, float voiceDb, const std::vector<float>& energies);

// Clipped flat tops: runs of two or more samples of one sign within 1.5 % of the take's peak A whose
// magnitudes spread by at most 0.6 % of A. The take counts as clipped with at least 40 such tops
// covering at least 0.03 % of its active samples (rate x activeSeconds); then `levelOut` is 0.995 x
// the median top level, `percentOut` the clipped share in percent and `topsOut` (when given) the
// number of tops. Otherwise both outs are 0 and the result false; also for a take under one second
// or one peaking below 0.05.
bool findFlatTops(const TakeAnalysis& analysis, const float* take, std::int64_t count, float& levelOut,
                  float& percentOut, std::int32_t* topsOut, double rateHz);

}  // namespace qm
