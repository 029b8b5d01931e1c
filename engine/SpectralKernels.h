#pragma once
// The two detectors of the spectral cleanup that the take analysis reuses on its own instances:
// the peak and smooth envelopes that resonance smoothing compares, and the mouth-click finder.
// Both run on the audio thread inside the engine's stage: nothing allocates, locks or throws.
namespace qm {

class SpectralCleanup;

// Two envelopes (dB) of one power spectrum of the cleanup's size (bins floats):
//   peak: running maxima over +-h bins (h = the harmonic half-width), as dB, averaged over +-h
//         bins again: it rides on the harmonic peaks of a voice;
//   smooth: per 1/24-octave band the mean of peak, then the larger of two running medians over the
//         bands (+-12 bands, and +-the band's own smoothing width), interpolated back to bins.
// A narrow resonance stands out of smooth by its height; a harmonic series alone does not.
// Reads the cleanup's geometry (bands, band positions, widths) and uses its scratch vectors.
void binPeakDb(SpectralCleanup& cleanup, const float* power, float* peakDb, float* smoothDb) noexcept;

// Finds mouth clicks in a sequence of n slice energies (mean squares, any unit) with their peak
// magnitudes, continued by m more slices (next*), and writes one gain per slice (0..1).
//   A click is a run of at most 6 slices above floor x 31.6 (+15 dB) whose largest energy is above
//   floor x 63.1 (+18 dB); its confidence rises from 0 at a crest factor of 8 dB to 1 at 13 dB over
//   its slices (at least three). Its slices are cut toward floor x 3.98 (+6 dB), never below
//   -depthDb, scaled by the confidence; the slices on either side get half the cut in dB.
//   Nothing is cut when depthDb <= 0.05 or either level reaches limitDb.
// Optional (null): peak and nextPeak (confidence 1 without them), state (carries a run that
// reaches the end of the slices into the next call: 1 accepted, 2 rejected), confidence (carried
// with an accepted run; starts at 1 when absent), crestDb (the crest of the last run measured).
// Returns the number of new clicks (a run carried over is not counted again).
int clickGainMask(const float* energy, const float* peak, int n, const float* nextEnergy, const float* nextPeak, int m,
                  float* gains, int* state, float floor, float quietDb, float recentDb, float limitDb, float depthDb,
                  float* confidence, float* crestDb) noexcept;

}  // namespace qm
