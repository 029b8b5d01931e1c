#pragma once
// The rack's chorus (module 7, "cho_*" rows 64..73): an LFO-modulated delay per channel in four
// characters ("Classic", "Dimension", "Ensemble", "Vintage"), with feedback, a stereo phase spread,
// a band limit on the wet path and an equal-power dry/wet mix whose wet level follows the rack's
// effects level. 20 ms on/off fade, no latency. Settings glide once per 32-frame stretch, the
// stretches starting at each call's first frame.
#include "rack/SuiteSettings.h"
#include "rack/dsp/ActivityRamp.h"
#include "rack/dsp/BandLimit.h"
#include "rack/dsp/DelayRing.h"
#include "rack/dsp/FloatBiquadPair.h"
#include "rack/dsp/StereoBlock.h"

namespace qm::suite {

class Chorus {
public:
    enum Character : int { kClassic = 0, kDimension = 1, kEnsemble = 2, kVintage = 3 };
    static constexpr int kRowOn = 64;
    static constexpr int kRowMode = 65;
    static constexpr int kRowRate = 66;      // Hz
    static constexpr int kRowDepth = 67;     // %
    static constexpr int kRowDelay = 68;     // ms
    static constexpr int kRowFeedback = 69;  // %
    static constexpr int kRowWidth = 70;     // %
    static constexpr int kRowLowCut = 71;    // Hz
    static constexpr int kRowHighCut = 72;   // Hz
    static constexpr int kRowMix = 73;       // %

    ActivityRamp ramp;

    void prepare(double sampleRateHz);
    void applySettings(const SuiteSettings& s, bool enabled) noexcept;
    void reset() noexcept;
    void process(StereoBlock block, int frames) noexcept;
    void setEffectsLevel(float level) noexcept { effectsTarget_ = level; }
    float effectsLevelTarget() const noexcept { return effectsTarget_; }
    int latency() const noexcept { return 0; }

    // Inspection for tests: the largest magnitude any ring received since prepare, the character in
    // use and its gain, the base delay in samples.
    float largestRingInput() const noexcept { return largestRingInput_; }
    int character() const noexcept { return character_; }
    float characterGain() const noexcept { return characterGain_; }
    float baseDelay() const noexcept { return previousBase_; }
    // For tests: off, every stretch reads its taps frame by frame (the reference of the run reads).
    void useRunReads(bool on) noexcept { runReads_ = on; }

private:
    bool off() const noexcept { return ramp.current <= 0.0f && ramp.target <= 0.0f; }
    void processStretch(StereoBlock block, int start, int n, const ActivityRamp::Span& fade) noexcept;
    void tapSums(int c, const float (*reads)[32], int taps, int n, float* wet) const noexcept;

    double sampleRate_ = 48000.0;
    int character_ = kDimension;
    DelayRing ring_[2];
    float effectsCurrent_ = 1.0f, effectsTarget_ = 1.0f, effectsCoeff_ = 1.0f;
    BandLimit band_;
    BiquadState highPassState_[2], lowPassState_[2];
#if defined(QM_FLOAT_BAND_PAIR)
    FloatBandPair floatBand_;  // both channels' high-pass and its states on 32-bit ARM
#endif
    BiquadCoeffs vintageLowPass_;
    BiquadState vintageState_[2];
    GlidedValue mix_, depth_, delay_, feedback_, width_, rate_;
    float mainPhase_ = 0.0f, fastPhase_ = 0.0f;
    float lastWet_[2] = {};
    float settingsCoeff_ = 1.0f;
    int pendingCharacter_ = kDimension;
    float characterGain_ = 1.0f, characterStep_ = 1.0f;
    float previousBase_ = -1.0f;
    float largestRingInput_ = 0.0f;
    bool runReads_ = true;
};

}  // namespace qm::suite
