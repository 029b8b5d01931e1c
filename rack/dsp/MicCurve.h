#pragma once
// Response of the rack's mic stage (gain, low cut, proximity shelf, mud and presence bells, air shelf)
// and the level change it causes on the voice as the compressor's detector sees it. The suite settings
// record's micCurveDb / detectorOffsetDb read their fields into these inputs and call here.
#include "rack/dsp/Biquad.h"
#include "rack/dsp/BiquadDesign.h"

namespace qm {

// The "mic_*" settings the curve depends on.
struct MicStageSettings {
    double gainDb = 0.0;      // "mic_gain"
    double lowCutHz = 0.0;    // "mic_hpf"
    double proximityDb = 0.0; // "mic_prox": low shelf 160 Hz, Q 0.7
    double mudDb = 0.0;       // "mic_mud": bell 320 Hz, Q 0.9
    double presenceDb = 0.0;  // "mic_pres": bell 4200 Hz, Q 0.7
    double airDb = 0.0;       // "mic_air": high shelf min(0.42 fs, 11 kHz), Q 0.7
    bool autoCut = false;     // "mic_autocut" on (plain value >= 0.5)
};

// The stage's filters designed once, evaluated at any frequency.
class MicCurve {
public:
    // autoLowCutHz: the automatic corner, used instead of "mic_hpf" when above 0 and autoCut is on.
    MicCurve(const MicStageSettings& settings, double sampleRate, double autoLowCutHz, FitGridCache& grids) noexcept;

    double responseDb(double frequencyHz) const noexcept;

private:
    double sampleRate_;
    double gainDb_;
    bool hasLowCut_;
    BiquadCoeffs lowCut_, proximity_, mud_, presence_, air_;
};

double micCurveDb(const MicStageSettings& settings, double sampleRate, double frequencyHz, double autoLowCutHz) noexcept;

// What the detector offset reads besides the mic stage.
struct DetectorOffsetInputs {
    bool suiteOn = false;           // "suite_on"
    bool micOn = false;             // "mic_on"
    double sidechainHpfHz = 0.0;    // "comp_schp"
    double emphasisDb = 0.0;        // "comp_scemph"
    double activeSeconds = 0.0;     // input analyser: seconds of voice measured
    float bandLevelsDb[6] = {};     // input analyser: levels at 126, 316, 1000, 3162, 6708, 12000 Hz
};

// Power-weighted mean of the mic curve over six voice bands, weighted by the voice's band levels (the
// defaults below 2 s of voice) through the detector's side-chain high pass and emphasis bell;
// 0 with the suite or the mic stage off; clamped to -40..60 dB; the mic gain when the sums vanish.
float detectorOffsetDb(const MicStageSettings& mic, const DetectorOffsetInputs& in, double sampleRate,
                       double autoLowCutHz) noexcept;

}  // namespace qm
