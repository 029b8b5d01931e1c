/*
 * Designs the mic stage's filters for one sample rate and adds up their gains in dB at a given
 * frequency. The detector offset builds one such curve, reads it at six voice frequencies and
 * averages the results as powers. Each free function makes its own temporary grid cache for the
 * designs, so nothing carries over between calls.
 */
#include "rack/dsp/MicCurve.h"

#include <algorithm>
#include <cmath>
#include "rack/dsp/Constants.h"

namespace qm {

namespace {

using constants::kButterworthQ;
}

MicCurve::MicCurve(const MicStageSettings& s, double sampleRate, double autoLowCutHz, FitGridCache& grids) noexcept
    : sampleRate_(sampleRate), gainDb_(s.gainDb) {
    // The automatic corner replaces the manual one even when it is the lower of the two.
    const double corner = autoLowCutHz > 0.0 && s.autoCut ? autoLowCutHz : s.lowCutHz;
    // A corner of 20.5 Hz or less leaves the filter out, so 20 Hz means no low cut.
    hasLowCut_ = corner > 20.5;
    if (hasLowCut_)
        lowCut_ = designCookbookBiquad(kBiquadHighPass, sampleRate, std::min(corner, 0.4995 * sampleRate), kButterworthQ, 0.0);
    proximity_ = designBiquad(kBiquadLowShelf, sampleRate, 160.0, 0.7, s.proximityDb, grids);
    mud_ = designBiquad(kBiquadPeak, sampleRate, 320.0, 0.9, s.mudDb, grids);
    presence_ = designBiquad(kBiquadPeak, sampleRate, 4200.0, 0.7, s.presenceDb, grids);
    air_ = designBiquad(kBiquadHighShelf, sampleRate, std::min(0.42 * sampleRate, 11000.0), 0.7, s.airDb, grids);
}

// The sections act in series, so their dB values add.
double MicCurve::responseDb(double f) const noexcept {
    double db = gainDb_;
    if (hasLowCut_) db += lowCut_.magnitudeDb(sampleRate_, f);
    return db + proximity_.magnitudeDb(sampleRate_, f) + mud_.magnitudeDb(sampleRate_, f) +
           presence_.magnitudeDb(sampleRate_, f) + air_.magnitudeDb(sampleRate_, f);
}

// Redesigns every filter per call; to sweep many frequencies, keep one MicCurve and call
// responseDb.
double micCurveDb(const MicStageSettings& settings, double sampleRate, double frequencyHz, double autoLowCutHz) noexcept {
    FitGridCache grids;
    return MicCurve(settings, sampleRate, autoLowCutHz, grids).responseDb(frequencyHz);
}

float detectorOffsetDb(const MicStageSettings& mic, const DetectorOffsetInputs& in, double sampleRate,
                       double autoLowCutHz) noexcept {
    if (!in.suiteOn || !in.micOn) return 0.0f;
    static constexpr double kBandHz[6] = {126.0, 316.0, 1000.0, 3162.0, 6708.0, 12000.0};
    static constexpr float kDefaultLevelsDb[6] = {-8.0f, -5.0f, -7.0f, -16.0f, -22.0f, -28.0f};  // typical voice
    FitGridCache grids;
    const MicCurve curve(mic, sampleRate, autoLowCutHz, grids);
    const BiquadCoeffs sidechainHpf = designCookbookBiquad(kBiquadHighPass, sampleRate, in.sidechainHpfHz, kButterworthQ, 0.0);
    const BiquadCoeffs emphasis =
        designBiquad(kBiquadPeak, sampleRate, std::min(0.3 * sampleRate, 4000.0), 0.8, in.emphasisDb, grids);
    const bool measured = in.activeSeconds >= 2.0;
    double sumS = 0.0, sumSU = 0.0;
    for (int i = 0; i < 6; ++i) {
        // Keeps the band below Nyquist: at 16 kHz the 12000 Hz band is read at 6720 Hz.
        const double f = std::min(0.42 * sampleRate, kBandHz[i]);
        const double level = std::clamp(double(measured ? in.bandLevelsDb[i] : kDefaultLevelsDb[i]), -60.0, 6.0);
        const double s = std::pow(10.0, (level + sidechainHpf.magnitudeDb(sampleRate, f) +
                                         emphasis.magnitudeDb(sampleRate, f)) / 10.0);
        const double u = std::pow(10.0, curve.responseDb(f) / 10.0);
        sumS += s;
        sumSU += s * u;
    }
    // A flat +6 dB curve gives 6 dB whatever the weights. NaN sums fail both tests and take the
    // fallback.
    if (sumS > 0.0 && sumSU > 0.0) return static_cast<float>(std::clamp(10.0 * std::log10(sumSU / sumS), -40.0, 60.0));
    return static_cast<float>(mic.gainDb);
}

}  // namespace qm
