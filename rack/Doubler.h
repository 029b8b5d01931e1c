#pragma once
// The rack's doubler (module 6, "dbl_*" rows 55..63): one to four delayed, slightly detuned copies
// of the band-limited mono sum, each drifting slowly in pitch, delay and level and placed in the
// stereo field, so the voice sounds double-tracked. The wet level follows the rack's effects level;
// 20 ms on/off fade, no latency. Voices are updated once per 32-frame tick counted across calls.
#include <cstdint>

#include "rack/SuiteSettings.h"
#include "rack/dsp/ActivityRamp.h"
#include "rack/dsp/BandLimit.h"
#include "rack/dsp/DelayPitchShifter.h"
#include "rack/dsp/StereoBlock.h"

namespace qm::suite {

class Doubler {
public:
    static constexpr int kVoices = 4;
    static constexpr int kRowOn = 55;
    static constexpr int kRowVoices = 56;
    static constexpr int kRowDetune = 57;     // cents
    static constexpr int kRowDelay = 58;      // ms, mean delay of voice 0
    static constexpr int kRowVariation = 59;  // %
    static constexpr int kRowWidth = 60;      // %
    static constexpr int kRowLowCut = 61;     // Hz
    static constexpr int kRowHighCut = 62;    // Hz
    static constexpr int kRowMix = 63;        // %

    ActivityRamp ramp;

    void prepare(double sampleRateHz);
    void applySettings(const SuiteSettings& s, bool enabled) noexcept;
    void reset() noexcept;
    void process(StereoBlock block, int frames) noexcept;
    void setEffectsLevel(float level) noexcept { effectsTarget_ = level; }
    float effectsLevelTarget() const noexcept { return effectsTarget_; }
    int latency() const noexcept { return 0; }

    // Inspection for tests.
    float voiceGain(int v) const noexcept { return gain_[v]; }
    float voiceRatio(int v) const noexcept { return ratio_[v]; }
    float voiceDelayTarget(int v) const noexcept { return delayTarget_[v]; }

private:

    void updateVoices() noexcept;
    bool off() const noexcept { return ramp.current <= 0.0f && ramp.target <= 0.0f; }

    double sampleRate_ = 48000.0;
    int voiceCount_ = 1;
    int controlPhase_ = 0;
    float leftGain_[kVoices] = {}, rightGain_[kVoices] = {};
    float delayStart_[kVoices] = {}, delayTarget_[kVoices] = {};
    float ratio_[kVoices] = {1.0f, 1.0f, 1.0f, 1.0f};
    float previousDelay_[kVoices] = {};
    float wetLevel_ = 0.0f;
    bool active_[kVoices] = {};
    DelayPitchShifter shifter_[kVoices];
    float effectsCurrent_ = 1.0f, effectsTarget_ = 1.0f, effectsCoeff_ = 1.0f;
    DriftModulator pitchDrift_[kVoices], delayDrift_[kVoices], levelDrift_[kVoices];
    float gain_[kVoices] = {}, gainTarget_[kVoices] = {};
    GlidedValue mix_, width_, detune_, delay_, variation_;
    BandLimit band_;
    BiquadState highPassState_, lowPassState_;
    float settingsCoeff_ = 1.0f;
};

}  // namespace qm::suite
