#pragma once
// The two detectors of the spectral cleanup that the take analysis reuses on its own instances:
// the peak and smooth envelopes that resonance smoothing compares, and the mouth-click finder; and
// the noise estimator's gain.
// Both run on the audio thread inside the engine's stage: nothing allocates, locks or throws.
#include <algorithm>
#include <cmath>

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

// The log-spectral amplitude estimator's gain for the a-priori SNR ratio r = xi / (1 + xi) and
// v = gamma r (gamma the posterior SNR): r exp(E1(v) / 2), E1 by rational fits (a series below 1 with
// v floored at 1e-6, a ratio of quadratics up to 60, 0 beyond: E1(60) < 1e-28).
inline double amplitudeGain(double r, double v) noexcept {
    double e1 = 0.0;
    if (v <= 1.0) {
        const double x = std::max(v, 1e-6);
        e1 = -std::log(x) - 0.5772157 +
             x * (0.99999195 + x * (-0.24991055 + x * (0.05519968 + x * (-0.00976004 + 0.00107857 * x))));
    } else if (v <= 60.0) {
        e1 = std::exp(-v) / v * (v * v + 2.334733 * v + 0.250621) / (v * v + 3.330657 * v + 1.681534);
    }
    return r * std::exp(0.5 * e1);
}

// True where amplitudeGain(r, v) is surely below floor (r in (0, 1), v >= 0, floor > 0), from a bound
// that needs neither log nor exp, so a gain held to the floor takes it unseen:
//   v <= 1: with x = max(v, 1e-6), E1 = -ln x - 0.5772157 + x p(x), where p(x) <= 0.99999195 on (0, 1]
//     (p's higher terms, x (-0.2499 + x (0.0552 - ...)), are negative there), so E1 < -ln x - 0.5772157 + x
//     and G^2 = r^2 e^E1 < 0.56146 r^2 e^x / x <= 0.56146 r^2 (1 + 1.71829 x) / x (e^x lies under its
//     chord on [0, 1]);
//   1 < v <= 60: the ratio of quadratics is below 1 for v > 0 (2.33 v + 0.25 < 3.33 v + 1.68), so
//     E1 < e^-v / v < e^-1 and G < r e^(1 / 2e) = 1.2017 r; beyond 60, G = r.
// The comparisons below use 0.58, 1.72 and 1.25: margins of 3 % and more, far above the few ulps libm and the
// sums err by.
inline bool belowGainFloor(double r, double v, double floor) noexcept {
    if (v > 1.0) return 1.25 * r < floor;
    const double x = std::max(v, 1e-6);
    return 0.58 * r * r * (1.0 + 1.72 * x) < floor * floor * x;
}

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
