#pragma once
// The rack's compressor (module 3, "comp_*" rows 21..38): one band, with the character of one of the
// eight compressorModels (detector, extra knee, attack floor, program-dependent release, harmonic
// colour, a few special curves) on top of threshold, ratio, knee, attack, release, range, make-up and
// mix. 15 ms on/off fade, no latency.
//
// Per frame: side chain m = (L + R) / 2 -> 2nd-order high-pass ("comp_schp") -> optional presence
// bell ("comp_scemph") -> peak or RMS level -> GainCurve -> GainEnvelope -> gain with make-up ->
// colour polynomial on a 4 kHz low-passed copy -> mix and fade.
//
// It also learns: a histogram of the side-chain levels it hears (1 dB bins, weighted in seconds,
// forgetting 1.5 % per counted second) gives an estimate of the average power the current setting
// takes away (the raw make-up); the automatic make-up is that times makeupFactor, which the module
// learns by comparing the K-weighted loudness of its input and output. The histogram keeps learning
// while the module is off (process then only runs the detector), and survives prepare and reset.
#include <cstdint>

#include "data/CompressorModels.h"
#include "rack/dsp/PeakHold.h"
#include "rack/SuiteSettings.h"
#include "rack/dsp/ActivityRamp.h"
#include "rack/dsp/Biquad.h"
#include "rack/dsp/GainComputer.h"
#include "rack/dsp/KWeighting.h"
#include "rack/dsp/StereoBlock.h"

namespace qm::suite {

// The static curve of a model for a ratio, knee and range setting, as the compressor and the
// multiband dynamics both build it: ratio >= 19.95 is a limit (100:1); "Distress" widens the knee by
// 24 / r^0.7; "Vari-Mu" bends exponentially with u = 8 + knee / 2; "FET 76" at the limit setting
// takes 14:1, 8 dB more knee and a detector 3 dB hotter.
GainCurve modelGainCurve(int model, float ratio, float kneeDb, float rangeDb) noexcept;

// The slow envelope of a model: rise over its slowAttackMs, fall over max(slowReleaseMinMs, release ms x
// slowReleaseFactor), share from the auto-release percentage. Attack and release are left alone.
void setModelSlowEnvelope(GainEnvelopeCoeffs& coeffs, const CompressorModel& row, float releaseMs,
                          float autoReleasePercent, double sampleRateHz) noexcept;

class ModelCompressor {
public:
    static constexpr int kBins = 100;  // one-decibel level bins: bin b holds levels [b - 94, b - 93) dB
    static constexpr int kControlFrames = 16;

    // Settings rows ("comp_on", row 21, is read by the rack; 37 and 38 belong to the shell's presets).
    static constexpr int kRowModel = 22;
    static constexpr int kRowThreshold = 23;    // dB
    static constexpr int kRowRatio = 24;        // :1; 20 is a limit
    static constexpr int kRowAttack = 25;       // ms
    static constexpr int kRowRelease = 26;      // ms
    static constexpr int kRowAutoRelease = 27;  // %
    static constexpr int kRowKnee = 28;         // dB
    static constexpr int kRowMakeup = 29;       // dB
    static constexpr int kRowAutoMakeup = 30;   // switch
    static constexpr int kRowMix = 31;          // %
    static constexpr int kRowDetector = 32;     // "Model", "Peak", "RMS"
    static constexpr int kRowKeyLowCut = 33;    // Hz
    static constexpr int kRowKeyPresence = 34;  // dB
    static constexpr int kRowRange = 35;        // dB; 40 sets no limit
    static constexpr int kRowColour = 36;       // %

    // --- learned statistics (read and written by the rack's profile) ------------------------------
    float histogram[kBins] = {};   // seconds of counted signal per bin
    float histogramTotal = 0.0f;
    float makeupFactor = 0.0f;     // learned auto make-up / raw estimate; 0: not learned (default applies)
    float makeupBase = 0.0f;       // the factor when the current settings took effect
    float detectorOffsetDb = 0.0f; // set by the rack: the mic stage's level change on the side chain
    bool learningHold = false;     // set by the rack: freezes the histogram, held level and make-up learning
    PeakHold reductionMaxDb;       // largest final reduction since the rack's meters were collected
    ActivityRamp ramp;             // 15 ms

    // --- settings -------------------------------------------------------------------------------
    // Rows 22..36; enabled = "suite_on" and "comp_on". Switching on from fully off takes every glided
    // value at once and clears the audio state. A change of the settings that shape the reduction
    // restarts the make-up learning from the current factor (the histogram stays).
    void applySettings(const SuiteSettings& settings, bool enabled) noexcept;

    // --- lifecycle ------------------------------------------------------------------------------
    // Rate-dependent steps and filters, the descriptor defaults with the module off, cleared audio
    // state. The learned statistics, the make-up learning and the settings fingerprint survive.
    void prepare(double sampleRateHz) noexcept;
    // Clears the audio state (detectors, envelopes, filters, colour, loudness sums, control counter);
    // glides and learned statistics stay.
    void reset() noexcept;
    // Empties the level statistics (when the engine's chain switches): histogram, time accumulator,
    // held level, auto make-up and raw estimate, make-up learning. makeupFactor stays.
    void clearLevelStatistics() noexcept;
    // bins: the profile's 100 histogram floats. Bins strictly inside (0, 1e9) are taken, the total is
    // their sum; the make-up factor (and its base) only within 0.8..2, else 0.
    void restoreLearned(const float* bins, float makeup) noexcept;

    // --- processing -----------------------------------------------------------------------------
    // In place; any frame count; aliased one-channel blocks allowed. While fully off only the side
    // chain and the histogram run and the audio is untouched.
    void process(StereoBlock block, int frames) noexcept;
    // Side chain and histogram only; the audio is not touched.
    void detect(const float* left, const float* right, int frames) noexcept;
    // Recomputes the auto make-up from the histogram (also run by the rack when the offset moves).
    void estimateMakeup() noexcept;
    int latency() const noexcept { return 0; }

    // --- read-outs ------------------------------------------------------------------------------
    const GainCurve& curve() const noexcept { return curve_; }
    const GainEnvelopeCoeffs& envelopeCoeffs() const noexcept { return envelope_; }
    float thresholdDb() const noexcept { return thresholdDb_; }
    bool rmsDetectorInUse() const noexcept { return rmsInUse_; }
    float autoMakeupDb() const noexcept { return autoMakeupDb_; }
    float rawMakeupDb() const noexcept { return rawMakeupDb_; }
    float makeupDb() const noexcept { return makeupCurrentDb_; }  // make-up in use
    float sideChainLevelDb() const noexcept { return sideChainLevelDb_; }
    float heldLevelDb() const noexcept { return heldLevelDb_; }
    float histogramClockSeconds() const noexcept { return accumulatorSeconds_; }
    std::int64_t learningCount() const noexcept { return learnCount_; }
    double learnedInputEnergy() const noexcept { return learnedInput_; }
    double learnedOutputEnergy() const noexcept { return learnedOutput_; }
    float settingsFingerprint() const noexcept { return fingerprint_; }
    float finalReductionDb() const noexcept { return gain_.finalDb; }

private:
    float sideChain(float mid) noexcept;  // k, after updating the histogram detector
    void countFrame() noexcept;           // control tick of detect
    void controlTick() noexcept;          // control tick of process
    void updateHistogram() noexcept;
    void updateMakeup() noexcept;
    void designSideChain(float lowCutHz, float presenceDb) noexcept;
    void clearAudioState() noexcept;
    float colour(int channel, float wet, float amount) noexcept;
    float colourFrom(int channel, float lowPassed, float wet, float amount) noexcept;
    float defaultMakeupFactor() const noexcept { return rmsInUse_ ? 1.07f : 1.14f; }
    // 32-bit ARM: a run's reductions of its levels (dB) as passes; the frames done (all or none).
    int curveAndEnvelope(const float* levelDb, float* reductionDb, int n, float& largestDb) noexcept;

    double sampleRateHz_ = 48000.0;
    int model_ = 0;
    int detector_ = 0;
    int frameCounter_ = 0;
    float accumulatorSeconds_ = 0.0f;
    bool rmsInUse_ = false;
    bool emphasisOn_ = false;
    bool autoMakeupOn_ = true;

    GainCurve curve_;
    float thresholdDb_ = -20.0f;
    float releaseSettingMs_ = 120.0f;
    float manualMakeupDb_ = 0.0f;
    float autoMakeupDb_ = 0.0f;
    float rawMakeupDb_ = 0.0f;
    float fingerprint_ = 0.0f;

    float inputLoudness_ = 0.0f;   // K-weighted energy of the current control period
    float outputLoudness_ = 0.0f;
    double learnedInput_ = 0.0;    // running energies of the make-up learning
    double learnedOutput_ = 0.0;
    std::int64_t learnCount_ = 0;

    GainEnvelopeCoeffs envelope_;
    float rmsStep_ = 1.0f;
    float histogramStep_ = 1.0f;    // 10 ms
    float glideStep_ = 1.0f;        // 60 ms at the control rate
    float colourSettleStep_ = 1.0f; // 8 ms
    float makeupLearnStep_ = 0.0f;  // 3 s at the control rate: 16 / (3 fs)
    float controlSeconds_ = 0.0f;   // 16 / fs

    float rmsMeanSquare_ = 0.0f;
    float histogramMeanSquare_ = 0.0f;
    GainEnvelope gain_;
    float evenColour_ = 0.0f, oddColour_ = 0.0f;
    float colourSettle_[2] = {};

    bool sideChainDesigned_ = false;
    float designedLowCutHz_ = 0.0f, designedPresenceDb_ = 0.0f;
    float sideChainLevelDb_ = -200.0f;
    float heldLevelDb_ = -200.0f;

    float mixCurrent_ = 1.0f, mixTarget_ = 1.0f;           // 0..1
    float makeupCurrentDb_ = 0.0f, makeupTargetDb_ = 0.0f;
    float colourCurrent_ = 0.0f, colourTarget_ = 0.0f;     // 0..1

    BiquadCoeffs lowCut_, presence_, colourLowPass_;
    BiquadState lowCutState_, presenceState_, colourState_[2];
    KWeighting inputWeighting_, outputWeighting_;
};

}  // namespace qm::suite
