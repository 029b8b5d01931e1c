#pragma once
// Statistics drawn from the take analyser's accumulated spectra and frame lists, and the ToneProfile that
// condenses an analysis. Band curves are a vector of ascending centre frequencies (Hz) with a vector of
// levels (dB) of the same length. Offline, re-entrant; none of them reports an error: too little data
// gives the fixed value each states.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "analysis/TakeAnalysis.h"
#include "analysis/ToneProfile.h"

namespace qm {

// The profile of a valid analysis: its pitch statistics, sibilance and top frequencies and active
// seconds, and its tone spectrum (the voice spectrum when there is none) read at the 52 points. A point
// is marked trustworthy from 0.8 x pitchP10 up to 1.05 x topFrequency and no higher than the last band
// centre. An invalid analysis gives ToneProfile::setDefaults.
ToneProfile toneProfile(const TakeAnalysis& analysis);

// Third-octave band power (dB) around each centre c, from lo = c / 2^(1/6) to hi = c x 2^(1/6), of a
// linear power spectrum with bins binWidthHz apart: the mean power of the bins round(lo / w)..round(hi / w)
// times the band width in bins, (hi - lo) / w, so a band narrower than a bin still reads its share.
// Bins past the spectrum's end are left out; an empty band reads -300 dB (power floored at 1e-30).
std::vector<float> bandEnergies(const std::vector<double>& spectrum, const std::vector<float>& centres,
                                double binWidthHz);

// Level of a band curve at frequencyHz: linear in dB on a log-frequency axis between the two neighbouring
// centres, the end levels held beyond the ends, 0 for an empty curve. Single precision.
float bandLevelAt(const std::vector<float>& centres, const std::vector<float>& levels, float frequencyHz);

// Harmonic envelope of one voiced frame (linear power spectrum of binCount bins), accumulated per band:
// H = trunc(upperHz / f0Hz) harmonics (nothing unless 55 < f0 < 1100 and H >= 2), each read as the
// largest bin within +-0.3 f0 of it into levels (resized to H + 1, dB); every centre from f0 up to below
// H x f0 gets the level interpolated between its two harmonics on a log-frequency axis, added to
// powerSums[band] as power times the harmonics per third octave (c x (2^(1/6) - 2^(-1/6)) / f0), and
// counts[band] + 1.
void harmonicLevels(const double* spectrum, std::size_t binCount, const std::vector<float>& centres,
                    std::vector<double>& levels, std::vector<double>& powerSums, std::vector<std::int32_t>& counts,
                    double binWidthHz, double f0Hz, double upperHz);

// Fills analysis.harmonicSpectrum (bands with at least max(voicedCount / 5, 10) harmonic frames, lifted
// onto the voice scale by the median voice-minus-harmonic difference around 5..12 x the median pitch;
// -200 elsewhere) and analysis.toneSpectrum (the harmonic envelope up to c = 5 x pitch in 400..1000 Hz,
// blended into the voice spectrum up to 1.6 c, the voice spectrum above and where the envelope is
// unknown), from analysis.bandCentres, voiceSpectrum and pitchMedian.
void harmonicOffset(TakeAnalysis& analysis, const std::vector<double>& powerSums,
                    const std::vector<std::int32_t>& counts, std::int32_t voicedCount);

// The cut for a resonance standing excessDb above its surroundings: 0.6 x excess below 7 dB, 0.85 x
// excess from 7 dB, at most 8 dB.
float resonanceDepth(float excessDb);

// Fixed resonances of the voice (out is replaced, at most three): local maxima of the voiced mean
// (linear power per bin) smoothed at 1/24 octave that stand at least 4 dB above the same smoothed at
// 1/2 octave, between 250 Hz and highestHz, no wider than 0.35 x their frequency at half their excess.
// With more than 14 frames in both pitch halves a resonance must also stand 3 dB out in the low-pitch
// and the high-pitch mean (a fixed resonance does not move with the pitch, a harmonic does). Largest
// excess first, none within a third of an octave of one taken.
void resonancePeaks(const std::vector<double>& voicedMean, const std::vector<double>& lowPitchMean,
                    const std::vector<double>& highPitchMean, std::int32_t lowCount, std::int32_t highCount,
                    std::vector<ResonancePeak>& out, double binWidthHz, double highestHz);

// Fractional-octave smoothing of a dB spectrum (out gets one value per bin): bin i >= 1 is the dB of the
// mean power over bins max(floor(i / r), 1)..min(ceil(i r), n - 1), r = 2^(fraction / 2); out[0] =
// out[1]. The window is counted in bins, so the bin width does not enter.
void smoothFractionalOctave(const std::vector<double>& spectrumDb, std::vector<double>& out, double binWidthHz,
                            double fraction);

// Median sibilant minus median voiced frame energy (dB) over the frames present in both vectors; 0 with
// fewer than 3 sibilant or 10 voiced frames.
float essVoiceGap(const std::vector<FrameClass>& classes, const std::vector<float>& energies);

// Median crest factor (dB) of the 100 ms blocks of the take that are at least 70 % voice frames (classes
// and frame grid from analysis); 10 with four such blocks or fewer, no classes, or a take shorter than
// one block.
float medianCrest(const float* samples, std::int64_t count, const TakeAnalysis& analysis, double rateHz);

}  // namespace qm
